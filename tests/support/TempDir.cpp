/*
 * Makes a uniquely named directory under /tmp, hands reads and writes inside it to the shared file
 * helpers, and removes the whole tree at the end.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <stdexcept>
#include <vector>

#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    dir_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights come first: an ordinary user cannot remove entries from a read-only directory.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(file(rel)).parent_path());
    writeFile(file(rel), content);
}

std::string TempDir::read(const std::string& rel) const { return readFile(file(rel)); }
