#pragma once
// Helpers for end-to-end tests that run installed programs: a copy of the
// staged install root in a temporary directory, key edits in its
// configuration files, free loopback ports, and one started program whose
// standard output the test reads.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/Loopback.h"

// Whether the staged install root holds `relative` (e.g. "bin/Monitor").
bool isStaged(const std::string& relative);

// Copies the staged install root to a fresh directory in the temporary
// directory and returns it. Its name is `name` + "_" + the process id, and
// with `perTest` also "_" + the running test's name.
std::filesystem::path copyStagedRoot(const std::string& name, bool perTest = true);

// Sets "key=value" lines of an ini file; keys it does not have are appended.
void setIniValues(const std::filesystem::path& ini, const std::map<std::string, std::string>& values);

// One run of a program of an install root, started with standard input from
// /dev/null and standard output to a pipe. The process is killed when this
// object goes, unless it was already reaped.
class InstalledProcess {
public:
    InstalledProcess(const std::filesystem::path& root, const std::string& program);
    ~InstalledProcess();
    InstalledProcess(const InstalledProcess&) = delete;
    InstalledProcess& operator=(const InstalledProcess&) = delete;

    // Standard output up to the empty line that ends the start-up result, or
    // to the end of the output; a start that takes longer than `limit` gives
    // what was read with a note of the limit.
    std::string readStartLine(std::chrono::seconds limit = std::chrono::seconds(120));
    // Standard output to its end.
    std::string readAll();
    // Closes the reading end of the output pipe.
    void closeOutput();
    // Exit code once the process ended by itself (-1 when it did not exit).
    int waitExit();
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};
