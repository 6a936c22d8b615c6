#pragma once
// Where a process stands: the backtrace of each of its threads, taken with
// the debugger when the machine has one ("gdb -batch -p <pid>"), for a
// start-up that did not end in time. Empty when no debugger could run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/manager/ProcFiles.h"

extern char** environ;

namespace sim {

inline std::string threadStacks(pid_t pid, int maxLines = 400) {
    if (pid <= 0) return "";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string target = std::to_string(pid);
    const char* argv[] = {"gdb", "-batch", "-nx", "-p", target.c_str(), "-ex", "thread apply all bt", nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return "";
    }
    // The debugger gets 30 s; what it printed by then is kept.
    std::string out;
    int lines = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        for (ssize_t i = 0; i < n && lines < maxLines; ++i) {
            out += buf[i];
            if (buf[i] == '\n') ++lines;
        }
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return out;
}

// What the kernel says of each thread of a process, read from /proc without
// attaching to it (a process already being traced, by a sanitizer's leak
// check for one, refuses the debugger): its name, state, where it sleeps in
// the kernel and who traces it. One line a thread.
inline std::string taskStates(pid_t pid) {
    namespace fs = std::filesystem;
    std::string out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
        auto readFirst = [](const fs::path& p) {
            std::ifstream in(p);
            std::string l;
            std::getline(in, l);
            return l;
        };
        const auto stat = statFields(e.path());
        const std::string state = stat.size() > 3 ? stat[3] : "?";
        std::string tracer = "0";
        std::ifstream status(e.path() / "status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("TracerPid:", 0) == 0) tracer = l.substr(l.find_first_not_of(" \t", 10));
        // The kernel's own stack of the thread (root may read it): its top
        // frames say what a thread that does not stop is waiting in.
        std::string kernel;
        std::ifstream stack(e.path() / "stack");
        int frames = 0;
        for (std::string l; frames < 6 && std::getline(stack, l); ++frames) {
            const auto sp = l.find(' ');
            kernel += (frames ? " < " : "") + (sp == std::string::npos ? l : l.substr(sp + 1));
        }
        out += e.path().filename().string() + " " + readFirst(e.path() / "comm") + " state " + state + " wchan " +
               readFirst(e.path() / "wchan") + " tracer " + tracer + (kernel.empty() ? "" : " kernel " + kernel) + "\n";
    }
    return out;
}

// True when the output of threadStacks() holds at least one frame: the
// debugger could attach (where the kernel refuses, it prints only why).
inline bool hasFrames(const std::string& stacks) {
    return stacks.rfind("#0 ", 0) == 0 || stacks.find("\n#0 ") != std::string::npos;
}

// Whether this process may attach a debugger to a process it did not start
// (a sibling, as the supervisor's debugger is to the monitor): the kernel's
// ptrace restriction (0: same user, 1: descendants only, 2: admin only, 3:
// never) and, for 1 and 2, CAP_SYS_PTRACE.
inline bool mayTraceSiblings() {
    int scope = 0;
    if (std::ifstream in("/proc/sys/kernel/yama/ptrace_scope"); in) in >> scope;
    if (scope == 0) return true;
    if (scope >= 3) return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        unsigned long long caps = 0;
        std::istringstream(line.substr(7)) >> std::hex >> caps;
        return (caps >> 19) & 1;  // CAP_SYS_PTRACE
    }
    return false;
}

}  // namespace sim
