/*
 * Reads, writes and inspects files for the tests; stream errors are not reported, so a missing
 * file reads as an empty string.
 */
#include "tests/support/TestFiles.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content, bool append) {
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << content;
}

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the set-id and sticky bits too: 0100540 becomes 0540.
    return st.st_mode & 07777;
}

void writeScript(const std::filesystem::path& p, const std::string& body) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}
