#pragma once
// A program started in its own process group with its standard output on a
// pipe that the test reads line by line (the supervisor stand-in, the local
// run script). When the object goes, the program gets SIGTERM (a clean stop
// of what it runs) and up to 30 s to end; then its whole group is killed.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The test's environment with `extra` ("NAME=value") set over it, for a
// child's exec (made before the fork).
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

class GroupProcess {
public:
    // `argv[0]` is the program's path; `env` entries ("NAME=value") are added
    // to the test's environment; `withStderr` sends standard error to the
    // same pipe.
    GroupProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool withStderr = false);
    ~GroupProcess();
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    // Reads output until a line starting with `prefix` comes (true) or the
    // output ends or the (generous) time-out passes (false).
    bool waitLine(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(120));
    void signal(int sig);
    // To the whole process group, as a terminal sends Ctrl-C (SIGINT) to
    // the program it runs in the foreground.
    void signalGroup(int sig);
    pid_t pid() const { return pid_; }
    // Exit code once the program ended (-1 when it did not exit).
    int waitExit();
    // Waits up to `timeout` for the program to end; true when it did.
    bool waitEnd(std::chrono::seconds timeout);
    // The lines read so far.
    std::string transcript() const;
    // Index of the first line read that starts with `prefix`, or -1.
    int indexOf(const std::string& prefix) const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
};
