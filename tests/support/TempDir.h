#pragma once
// A fresh directory under /tmp for one test, removed with everything in it
// (read-only parts included) when the object goes.
#include <filesystem>
#include <string>

class TempDir {
public:
    // The directory is "/tmp/<prefix>_XXXXXX" as mkdtemp makes it; throws
    // when it cannot be made.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string str() const { return dir_.string(); }
    // The path of `rel` inside the directory.
    std::string file(const std::string& rel) const { return str() + "/" + rel; }
    // Writes `content` to `rel`, making its parent directories.
    void write(const std::string& rel, const std::string& content) const;
    // The content of `rel` ("" when it cannot be read).
    std::string read(const std::string& rel) const;

private:
    std::filesystem::path dir_;
};
