#pragma once
// Internal helpers of the shared operations.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/common/text/Json.h"

namespace commondetail {

// Whether a value fits a declared type: the integer kinds are one type, and
// a float accepts an integer.
inline bool typeAccepts(Json::value_t want, const Json& v) {
    using T = Json::value_t;
    switch (want) {
        case T::number_integer:
        case T::number_unsigned:
            return v.is_number_integer();
        case T::number_float:
            return v.is_number();
        default:
            return v.type() == want;
    }
}

// The whole file, or nothing when it does not exist. Throws
// std::runtime_error when it exists but cannot be read.
inline std::optional<std::string> readOptionalFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("Cannot read " + path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path + ".");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + path + ".");
    return buf.str();
}

}  // namespace commondetail
