/*
 * Starts a program as leader of its own process group, collects its output and ends it. waitLine
 * alone reads the pipe, so transcript and indexOf know just what it has taken in. waitExit and
 * waitEnd reap the program and set reaped_, after which signal and signalGroup do nothing, as the
 * process id may then belong to another process.
 */
#include "tests/support/GroupProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The comparison includes the "=", so an extra PATH=/x replaces the inherited PATH while
        // PATHEXT=1 does not.
        for (const auto& x : extra) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    return env;
}

GroupProcess::GroupProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           bool withStderr) {
    int fds[2];
    // On failure pid_ and out_ stay -1: waitLine then answers false and waitEnd true. The
    // close-on-exec flag does not pass to the dup2 copies, so the program keeps just its standard
    // streams.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made here: between fork and exec it
    // calls only what is safe in the child of a threaded process (a lock that
    // another test thread held at the fork, the allocator's, would stay
    // taken there for good).
    std::vector<std::string> envText = environmentWith(env);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (auto& a : argText) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        if (withStderr) dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Set in both parent and child, so the group exists whichever of them runs first.
    setpgid(pid_, pid_);
    // While the parent held a write end, read would not report the end of the output.
    close(fds[1]);
    out_ = fds[0];
}

GroupProcess::~GroupProcess() {
    if (pid_ > 0 && !reaped_) {
        // A clean stop first: what the program started may run in process
        // groups of their own and is ended by the program.
        kill(pid_, SIGTERM);
        waitEnd(std::chrono::seconds(30));
    }
    if (pid_ > 0) {
        // Also done after a reaped exit, since other members of the group may outlive its leader.
        kill(-pid_, SIGKILL);
        if (!reaped_) waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool GroupProcess::waitLine(const std::string& prefix, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl;
        // Lines already buffered are checked before the deadline. A matched line is consumed, so
        // the next call searches from the line after it.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            lines_.push_back(line);
            if (line.rfind(prefix, 0) == 0) return true;
        }
        if (std::chrono::steady_clock::now() >= end || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        // The short poll lets the loop check the deadline again while the program is silent.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void GroupProcess::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void GroupProcess::signalGroup(int sig) {
    if (pid_ > 0 && !reaped_) kill(-pid_, sig);
}

// Blocks without a limit. After waitEnd has seen the end it answers -1, because waitEnd discards
// the status; call this one when the code matters.
int GroupProcess::waitExit() {
    int status = 0;
    if (pid_ <= 0 || reaped_) return -1;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool GroupProcess::waitEnd(std::chrono::seconds timeout) {
    if (pid_ <= 0 || reaped_) return true;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        usleep(50000);
    }
    return false;
}

std::string GroupProcess::transcript() const {
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    // Adds the unfinished last line, which waitLine never compares with a prefix.
    return s + pending_;
}

int GroupProcess::indexOf(const std::string& prefix) const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
}
