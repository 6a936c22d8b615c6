#pragma once
// Shared by the library stand-ins: their JSON fixture (the file named by an
// environment variable, else a file of $OLVU_SIM_FIXTURES; read again at
// every call, so tests and demos may change it while the library is loaded)
// and their call log (one line per call appended to the file named by an
// environment variable, when set).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace simfixture {

inline std::string path(const char* fixtureEnv, const char* fileName) {
    if (const char* p = std::getenv(fixtureEnv); p && *p) return p;
    if (const char* d = std::getenv("OLVU_SIM_FIXTURES"); d && *d) return std::string(d) + "/" + fileName;
    return "";
}

// The fixture's object, or {} when there is none or it is not an object.
inline nlohmann::json load(const char* fixtureEnv, const char* fileName) {
    const std::string p = path(fixtureEnv, fileName);
    if (p.empty()) return nlohmann::json::object();
    std::ifstream in(p);
    if (!in) return nlohmann::json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

inline void logLine(const char* logEnv, const std::string& line) {
    const char* p = std::getenv(logEnv);
    if (!p || !*p) return;
    if (FILE* f = std::fopen(p, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace simfixture
