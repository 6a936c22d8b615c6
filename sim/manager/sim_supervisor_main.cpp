// Stand-in of the outside supervisor of the agent: starts the monitor and the
// Redfish process of an install root, drives the monitor's timers over the
// local socket, watches its heartbeat and stops everything in order.
//
//   sim_supervisor <install root> [--heartbeat <seconds>] [--ready-timeout <seconds>]
//                  [--stop-bound <seconds>]
//
// Start: the monitor, its timers in the background (runStartTimersThread),
// the Redfish process while the timers' first passes run, then, once the
// timer start has completed, the AfterTimer services. Standard output
// carries one line per step, prefixed "supervisor: "; once all that is done
// and the Redfish service accepts connections it prints
//   supervisor: ready <address>:<port>
// SIGINT or SIGTERM stop the agent: stopTimers, then the Redfish process,
// then the monitor (PlatformProc stopChild once stopTimers has stopped its
// socket server, else doExit over the socket; then its process group). The
// supervisor exits 0 after a clean stop, 1 when the agent could not start.
//
// Children run in their own process groups with a cleaned environment
// (PATH, LANG, and the test and sanitizer settings that are set) and only
// the standard descriptors.
//
// The record of the run, for tests: every fault of the agent's processes is
// a line "supervisor: fault: <what>" and a line of <root>/run/supervisor.record:
// a process that ended while it should run (a crash, a sanitizer's abort),
// each restart, a process that ended on the stop with an exit code other
// than 0 or by a signal other than the stop's, one that had to be killed
// because it did not end on the stop's SIGTERM (or the monitor on
// stopChild/doExit), a stopTimers that did not answer success, a stop that
// outlasted its bound (--stop-bound, 60 s), a wait of the agent's own stop
// that ended at its bound (its logs say so: log/*.log and the service
// user's log/service_user/*.log, read as the report spool is, below), a
// forwarding daemon that ended
// while the agent ran without the control script stopping it, and each
// sanitizer report of the run. The forwarders are found by the program they
// run (/proc/<pid>/exe), never by their command lines. The sanitizers' reports of every process the
// supervisor starts (and of what those start) go to files in the report
// spool <root>/run/sanitizer/; the log_path of each sanitizer setting given
// is replaced by it. The run's processes write there as root and as the
// service user (Olvu_user of config/Olvu.ini: the Redfish process and the
// forwarding daemon drop to it), so the spool belongs to root and the
// service user's group, mode 1770: no other user can enter it. A group that
// another user belongs to (a shared primary group such as "users") would
// open it to that user too: the spool then stays root's alone (0700), and
// says so. At the end
// the supervisor reads through the spool's descriptor only regular files
// with one link of those two users, without following a link or waiting on
// a FIFO, and the first 64 KiB of each; any other entry is a fault, unread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/kcmp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/BoundedCopy.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/process/Process.h"
#include "lib/common/text/StrUtil.h"
#include "sim/manager/ProcFiles.h"
#include "sim/manager/ThreadStacks.h"

namespace {

std::mutex g_outMutex;
// The record file and the sanitizer report directory of the run: its path
// (for the children's settings), its descriptor and the users whose files
// in it are read.
std::string g_recordFile;
std::string g_reportDir;
int g_reportDirFd = -1;
std::vector<uid_t> g_reportOwners;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_outMutex);
    std::fputs(("supervisor: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// One fault of the run: said, and appended to the record file.
void fault(const std::string& what) {
    say("fault: " + what);
    if (g_recordFile.empty()) return;
    std::lock_guard<std::mutex> g(g_outMutex);
    std::ofstream(g_recordFile, std::ios::app) << what << "\n";
}

// Where a process that did not end in time stands, said before it is
// killed: each thread's state in the kernel, then its backtraces.
void sayStacks(pid_t pid, const std::string& who) {
    say("the " + who + "'s threads (" + std::to_string(pid) + ") in the kernel:");
    for (const auto& l : text::split(sim::taskStates(pid), "\n"))
        if (!l.empty()) say("  " + l);
    const std::string stacks = sim::threadStacks(pid);
    say(stacks.empty()              ? "no debugger to show the " + who + "'s threads"
        : sim::hasFrames(stacks) ? "the " + who + "'s threads:"
                                 : "the debugger could not show the " + who + "'s threads:");
    for (const auto& l : text::split(stacks, "\n"))
        if (!l.empty()) say("  " + l);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long long statusField(long long pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string want = std::string(key) + ":";
    for (std::string l; std::getline(in, l);)
        if (l.rfind(want, 0) == 0) return std::atoll(l.c_str() + want.size());
    return 0;
}

// The sanitizer builds run a leak check as a process ends: a clone of the
// process (no program of its own, and its memory) stops it under ptrace and
// reads its memory. On a busy CPU that takes longer than a stop's grace, and
// it is an end under way, not a hang; the clone is no process of its own
// either. The clone is known by the memory it shares with its parent and by
// the signal it gives its parent when it ends (none), from the moment it
// exists: before it has attached (which on a busy CPU can take seconds) the
// process it checks shows no tracer yet. A child of posix_spawn or vfork
// also shares its parent's memory until its exec, but it ends with SIGCHLD.
bool sharesMemory(long long a, long long b) {
    return syscall(SYS_kcmp, static_cast<pid_t>(a), static_cast<pid_t>(b), KCMP_VM, 0, 0) == 0;
}
std::vector<std::string> statFields(long long pid) { return sim::statFields("/proc/" + std::to_string(pid)); }
// The parent of `pid` when `pid` is such a clone of it, else 0.
long long cloneParentOf(long long pid) {
    const auto f = statFields(pid);
    if (f.size() <= 38 || f[38] != "0") return 0;
    const long long parent = std::atoll(f[4].c_str());
    return parent > 1 && sharesMemory(pid, parent) ? parent : 0;
}
bool isLeakChecker(long long pid) {
    if (cloneParentOf(pid) != 0) return true;
    const long long parent = statusField(pid, "PPid");
    return parent > 1 && statusField(parent, "TracerPid") == pid;
}
bool leakCheckUnderWay(long long pid) {
    const long long tracer = statusField(pid, "TracerPid");
    if (tracer > 0 && statusField(tracer, "PPid") == pid) return true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string other = e.path().filename().string();
        if (text::isDigits(other) && cloneParentOf(std::stoll(other)) == pid) return true;
    }
    return false;
}
// How long a leak check under way may add to a stop's grace.
constexpr double kLeakCheckSeconds = 60;
// What a process that should not be there does to the given others, for a
// record: whom of them it traces and whose memory it shares (a leak
// check's clone does both to the process it checks).
std::string relationsTo(long long pid, const std::vector<long long>& others) {
    std::string out;
    for (long long other : others) {
        if (other == pid) continue;
        if (statusField(other, "TracerPid") == pid) out += "; it traces " + std::to_string(other);
        if (sharesMemory(pid, other))
            out += "; it shares the memory of " + std::to_string(other);
    }
    return out;
}

// ------------------------------------------------------------------ settings

struct Settings {
    std::string root;
    double heartbeat = 5;
    double readyTimeout = 120;
    long long socketPort = 8091;
    std::string httpIp = "127.0.0.1";
    // Where the Redfish process may listen, in the order looked at: the
    // found one becomes httpIp.
    std::vector<std::string> httpIps{"127.0.0.1"};
    int httpPort = 8090;
    bool reducePort = false;
    // The bound of a stop (stopTimers, the processes, the forwarders): one
    // that takes longer is a fault of the run.
    double stopBound = 60;
};

std::string iniValue(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (text::lower(text::strip(line.substr(0, eq))) == text::lower(key)) return text::strip(line.substr(eq + 1));
    }
    return "";
}

void loadSettings(Settings& s) {
    std::string ini = s.root + "/config/Olvu.ini";
    std::string v = iniValue(ini, "Olvu_socket_port");
    if (text::isDigits(v) && v.size() <= 5) s.socketPort = std::stoll(v);
    v = iniValue(ini, "Olvu_http_server_port");
    if (text::isDigits(v) && v.size() <= 5) s.httpPort = std::stoi(v);
    s.reducePort = text::lower(iniValue(ini, "Olvu_support_reduce_listen_port")) == "true";
    // On a virtual Ethernet link the Redfish process listens on the
    // configured address, otherwise on loopback; while the mode is chosen
    // automatically it may be either.
    s.httpIp = "127.0.0.1";
    s.httpIps = {"127.0.0.1"};
    const std::string type = text::lower(iniValue(ini, "Olvu_network_type"));
    const std::string ip = iniValue(ini, "Olvu_http_server_ip");
    if (!ip.empty() && ip != "127.0.0.1" && (type == "veth" || type == "auto")) {
        if (type == "veth") s.httpIps = {ip};
        else s.httpIps.insert(s.httpIps.begin(), ip);
        s.httpIp = s.httpIps.front();
    }
}

// ------------------------------------------------------------------ children

// Test settings passed on to the agent: OLVU_TEST_MODELS (the fake models),
// CDEV_HOST_ROOT (the host tree of the forwarding daemon, which the monitor
// starts through the control script) and OLVU_TEST_PATH (directories of fake
// host tools, put before the standard PATH); for the demo host of the local
// run OLVU_HOST_ROOT (the host tree the agent serves) and OLVU_SIM_FIXTURES
// (fixtures of the library stand-ins).
// Sanitizer options with their reports sent to the run's report directory
// (files <tool>.<pid>): the log_path given is dropped, the other options kept.
std::string withReportDir(const std::string& options, const std::string& variable) {
    std::string out;
    for (const std::string& o : text::split(text::replaceAll(options, " ", ":"), ":")) {
        if (o.empty() || o.rfind("log_path=", 0) == 0) continue;
        out += o + ":";
    }
    if (g_reportDir.empty()) return out.empty() ? out : out.substr(0, out.size() - 1);
    std::string tool = text::lower(variable.substr(0, variable.find('_')));
    return out + "log_path=" + g_reportDir + "/" + tool;
}

std::vector<std::string> cleanEnvironment() {
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* extra = std::getenv("OLVU_TEST_PATH"); extra && *extra) path = std::string(extra) + ":" + path;
    std::vector<std::string> env = {"PATH=" + path, "LANG=C"};
    for (const char* name : {"OLVU_TEST_MODELS", "CDEV_HOST_ROOT", "OLVU_HOST_ROOT", "OLVU_SIM_FIXTURES", "LSAN_OPTIONS"}) {
        const char* v = std::getenv(name);
        if (v) env.push_back(std::string(name) + "=" + v);
    }
    // Only the settings that are given: one made up here would name its own
    // report file, and in a build with two sanitizers in one runtime the
    // setting read last sets the file of both.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* v = std::getenv(name);
        if (v) env.push_back(std::string(name) + "=" + withReportDir(v, name));
    }
    return env;
}

class Child {
public:
    Child(std::string name, std::string exe) : name_(std::move(name)), exe_(std::move(exe)) {}
    ~Child() { kill(SIGKILL); }

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Starts the program with its standard output on a pipe.
    bool start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD, SIGXFSZ}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        std::vector<std::string> env = cleanEnvironment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = exe_;
        char* argv[] = {exe.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe_.c_str(), &fa, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            say(name_ + ": cannot start " + exe_ + ": " + std::strerror(rc));
            return false;
        }
        pid_ = pid;
        out_ = fds[0];
        reaped_ = false;
        endedByKill_ = false;
        return true;
    }

    // Standard output up to the empty line that ends a start-up result, up
    // to the end of the output, or until the time-out.
    std::string readStartLine(double timeout) {
        std::string text;
        auto begin = Clock::now();
        while (text.find("\n\n") == std::string::npos && secondsSince(begin) < timeout) {
            pollfd p{out_, POLLIN, 0};
            int n = ::poll(&p, 1, 200);
            if (n <= 0) continue;
            char buf[512];
            ssize_t got = ::read(out_, buf, sizeof(buf));
            if (got <= 0) break;
            text.append(buf, static_cast<size_t>(got));
        }
        return text_strip(text);
    }

    // Whatever the process writes later (a start-up failure of the Redfish
    // process) is passed on, line by line.
    void forwardOutput() {
        int fd = out_;
        out_ = -1;
        std::string name = name_;
        std::thread([fd, name] {
            std::string pending;
            char buf[512];
            ssize_t got;
            while ((got = ::read(fd, buf, sizeof(buf))) > 0) {
                pending.append(buf, static_cast<size_t>(got));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!text::strip(line).empty()) say(name + " says: " + line);
                }
            }
            close(fd);
        }).detach();
    }

    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        return r == 0;
    }

    // Waits up to `timeout` seconds for the process to end.
    bool waitEnd(double timeout) {
        auto begin = Clock::now();
        while (running()) {
            if (secondsSince(begin) >= timeout) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Ended on the stop as a process should: exit code 0, or the signal the
    // stop ends it with (`stopSignal`).
    bool endedCleanly(int stopSignal) const {
        if (!reaped_) return false;
        if (WIFEXITED(status_)) return WEXITSTATUS(status_) == 0;
        return WIFSIGNALED(status_) && WTERMSIG(status_) == stopSignal;
    }
    bool started() const { return pid_ > 0; }

    std::string exitText() const {
        if (!reaped_) return "running";
        if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
        return "ended";
    }

    // Signals the whole process group (the program and what it started).
    void kill(int sig) {
        if (pid_ <= 0) return;
        if (!reaped_) ::kill(pid_, sig);
        ::kill(-pid_, sig);
        if (sig == SIGKILL) {
            if (!reaped_) {
                int status = 0;
                waitpid(pid_, &status, 0);
                reaped_ = true;
                status_ = status;
            }
            if (out_ >= 0) close(out_);
            out_ = -1;
        }
    }

    // SIGTERM, then SIGKILL after the grace time, which is a fault of the
    // run; the group is always killed.
    void end(double grace) {
        if (pid_ <= 0) return;
        kill(SIGTERM);
        bool ended = waitEnd(grace);
        if (!ended && !reaped_ && leakCheckUnderWay(pid_)) {
            // Held open while the check runs, and 5 s after it (the process
            // still has its exit to run then), up to kLeakCheckSeconds.
            say(name_ + " runs its leak check at its end; waiting for it");
            const auto from = Clock::now();
            auto checked = from;
            while (!(ended = waitEnd(0.25)) && secondsSince(from) < kLeakCheckSeconds) {
                if (leakCheckUnderWay(pid_)) checked = Clock::now();
                else if (secondsSince(checked) >= 5) break;
            }
        }
        if (!ended) {
            if (!reaped_) sayStacks(pid_, name_);
            fault(name_ + " did not end on SIGTERM within " + std::to_string(static_cast<int>(grace)) +
                  " s, killed");
            endedByKill_ = true;
        }
        kill(SIGKILL);
    }
    // Whether the stop had to fall back to SIGKILL (the fault is recorded).
    bool endedByKill() const { return endedByKill_; }

private:
    static std::string text_strip(const std::string& s) { return text::strip(s); }

    std::string name_, exe_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = true;
    int status_ = 0;
    bool endedByKill_ = false;
};

// ------------------------------------------------------------------ socket

Json call(const std::string& method) {
    SocketModel m;
    m.method = method;
    return Client::sendMsg(m.getSocketInfo());
}

std::string shown(const Json& reply) {
    if (reply.is_array() && reply.size() > 1) {
        if (reply[0] == 0) return reply[1].is_string() ? reply[1].get<std::string>() : text::jsonDumps(reply[1]);
    }
    return text::pyRepr(reply);
}

bool connectSocket(const Settings& s) {
    Client::reset();
    Json r = Client::initClient(s.socketPort, 30);
    if (!r.is_array() || r[0] != 0) {
        say("socket client: " + text::pyRepr(r));
        return false;
    }
    return true;
}

bool portAccepts(const std::string& ip, int port) {
    sockaddr_storage st{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&st);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&st);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a4);
    } else if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a6);
    } else {
        return false;
    }
    int fd = socket(st.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&st), len) == 0;
    close(fd);
    return ok;
}

// ------------------------------------------------------------------ the agent

std::uintmax_t logSize(const std::string& file) {
    std::error_code ec;
    auto n = std::filesystem::file_size(file, ec);
    return ec ? 0 : n;
}

// Whether the log has, after byte `from`, the line that ends a stop of the
// timers.
bool logSaysAfter(const std::string& file, std::uintmax_t from) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(from));
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return tail.find("Stop timer end.") != std::string::npos || tail.find("Stop timer failed.") != std::string::npos;
}

// The users whose logs are read for the stop's bounds: root and the
// service user (Olvu_user).
std::vector<uid_t> g_logOwners;

// Calls `each(<path in the root>, <descriptor>)` for each of the agent's
// logs: log/*.log and those of the service user's directory
// log/service_user/*.log. The service user can write there, so each is
// opened through its directory's descriptor as the report spool's entries
// are (never through a link, never waiting on a FIFO, only a regular file
// with one link of root or the service user); with `sayRefused` each that is
// not taken is said in one line.
template <class Each>
void forEachLog(const std::string& root, bool sayRefused, Each each) {
    UniqueFd log(SafeDir::openDirNoFollow(root + "/log"));
    if (log.get() < 0) return;
    for (const std::string sub : {"", "service_user"}) {
        UniqueFd dir(SafeDir::openDirAt(log.get(), sub));
        if (dir.get() < 0) continue;
        for (const auto& name : SafeDir::names(dir.get())) {
            if (name.size() <= 4 || !text::endsWith(name, ".log")) continue;
            const std::string path = "log/" + (sub.empty() ? "" : sub + "/") + name;
            std::string why;
            UniqueFd fd(BoundedCopy::openOwnedAt(dir.get(), name, g_logOwners, why));
            if (fd.get() >= 0) each(path, fd.get());
            else if (sayRefused) say(path + " not read for the stop's bounds: it " + why);
        }
    }
}

// The sizes of the agent's logs, to read what a stop added to them.
std::map<std::string, std::uintmax_t> logSizes(const std::string& root) {
    std::map<std::string, std::uintmax_t> sizes;
    forEachLog(root, false, [&](const std::string& path, int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) sizes[path] = static_cast<std::uintmax_t>(st.st_size);
    });
    return sizes;
}

// The lines the agent's logs gained since `before` (at most the last 4 MiB
// of each) in which a wait of its stop says it ended at its bound: the
// monitor's waits for the timer start and the timers' passes and the
// registration's joins of its threads ("..., the stop goes on."), the
// control script's time-out ("... did not end within ...").
std::vector<std::string> stopBoundLines(const std::string& root, const std::map<std::string, std::uintmax_t>& before) {
    constexpr std::uintmax_t kMostRead = 4u << 20;
    std::vector<std::string> lines;
    forEachLog(root, true, [&](const std::string& path, int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        auto at = before.find(path);
        std::uintmax_t from = at == before.end() || at->second > size ? 0 : at->second;
        if (size - from > kMostRead) from = size - kMostRead;
        std::string added(static_cast<size_t>(size - from), '\0');
        size_t got = 0;
        while (got < added.size()) {
            const ssize_t n = ::pread(fd, added.data() + got, added.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        added.resize(got);
        for (const auto& line : text::split(added, "\n")) {
            if (line.find("the stop goes on.") != std::string::npos || line.find(" did not end within ") != std::string::npos)
                lines.push_back(text::strip(line));
        }
    });
    return lines;
}

class Agent {
public:
    // The address the Redfish process was found on.
    const std::string& httpIp() const { return s_.httpIp; }

    explicit Agent(const Settings& s)
        : s_(s), monitor_("monitor", s.root + "/bin/Monitor"), redfish_("redfish", s.root + "/bin/Olvu_RedfishMain") {}

    // A start that did not end in time: the end of the monitor's log and
    // the backtraces of its threads, so that the run shows where it stood.
    void sayWhereItStands(pid_t pid) {
        say("monitor gave no start result within " + std::to_string(static_cast<int>(s_.readyTimeout)) +
            " s; the end of log/common.log:");
        std::ifstream in(s_.root + "/log/common.log");
        std::vector<std::string> tail;
        for (std::string l; std::getline(in, l);) {
            tail.push_back(l);
            if (tail.size() > 40) tail.erase(tail.begin());
        }
        for (const auto& l : tail) say("  " + l);
        sayStacks(pid, "monitor");
    }

    bool startMonitor() {
        if (!monitor_.start()) return false;
        const auto begin = Clock::now();
        std::string line = monitor_.readStartLine(s_.readyTimeout);
        say("monitor start result: " + line);
        if (text::replaceAll(line, " ", "") != "[0,'OK']") {
            if (secondsSince(begin) >= s_.readyTimeout && monitor_.running()) sayWhereItStands(monitor_.pid());
            monitor_.waitEnd(5);
            say("monitor did not start (" + monitor_.exitText() + ")");
            monitor_.kill(SIGKILL);
            return false;
        }
        monitor_.forwardOutput();
        if (!connectSocket(s_)) return false;
        // The timers start in the background: their first passes (paced
        // reads of every model) run while the Redfish process starts.
        Json r = call("runStartTimersThread");
        say("runStartTimersThread: " + shown(r));
        return r.is_array() && r[0] == 0;
    }

    // Waits for the timer start to complete, then starts the AfterTimer
    // services.
    bool finishTimers() {
        auto begin = Clock::now();
        Json r;
        for (;;) {
            r = call("checkStartTimersThread");
            if (shown(r) != "[2, 'thread is running']") break;
            if (secondsSince(begin) >= s_.readyTimeout || !monitor_.running()) {
                say("the timer start did not complete in time");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        say("startTimers: " + shown(r));
        if (shown(r).rfind("[0, ", 0) != 0) return false;
        r = call("startAfterTimer");
        say("startAfterTimer: " + shown(r));
        return r.is_array() && r[0] == 0;
    }

    bool startRedfish() {
        if (!redfish_.start()) return false;
        redfish_.forwardOutput();
        auto begin = Clock::now();
        while (secondsSince(begin) < s_.readyTimeout) {
            if (!redfish_.running()) {
                say("redfish process ended at start (" + redfish_.exitText() + ")");
                return false;
            }
            for (const auto& ip : s_.httpIps) {
                if (!portAccepts(ip, s_.httpPort)) continue;
                s_.httpIp = ip;
                say("redfish process serves on " + s_.httpIp + ":" + std::to_string(s_.httpPort));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        say("redfish process did not start listening in time");
        return false;
    }

    // Reduced-port mode: the Redfish process carries the engine and starts
    // its own timers; no socket to drive.
    bool startReduced() { return startRedfish(); }

    bool start() {
        if (s_.reducePort) return startReduced();
        return startMonitor() && startRedfish() && finishTimers();
    }

    // One heartbeat poll; acts on the restart flags and on processes that
    // ended. False when the agent cannot be brought back.
    bool heartbeat() {
        watchForwarders();
        if (s_.reducePort) {
            if (!redfish_.running()) {
                fault("redfish process ended (" + redfish_.exitText() + "), restarting it");
                return startRedfish();
            }
            return true;
        }
        if (!monitor_.running()) {
            fault("monitor ended (" + monitor_.exitText() + "), restarting the agent");
            return restartAll();
        }
        Json r = call("socketHeartBeat");
        Json beat = r.is_array() && r.size() > 1 ? r[1] : Json();
        if (beat.is_string()) beat = Json::parse(beat.get<std::string>(), nullptr, false);
        if (!beat.is_object()) {
            say("socketHeartBeat: " + text::pyRepr(r));
            return true;
        }
        if (beat.value("restartMonitor", false) == true) {
            fault("heartbeat asks to restart the monitor");
            return restartAll();
        }
        if (beat.value("restartRedfish", false) == true) {
            fault("heartbeat asks to restart the redfish process");
            redfish_.end(5);
            return startRedfish();
        }
        if (!redfish_.running()) {
            fault("redfish process ended (" + redfish_.exitText() + "), restarting it");
            return startRedfish();
        }
        return true;
    }

    bool restartAll() {
        stop();
        return start();
    }

    // How a process ended on the stop; one that had ended before it, or
    // ended with a failure or by another signal than `stopSignal`, is a
    // fault (one that had to be killed is one already).
    static void judgeStop(Child& c, bool wasRunning, int stopSignal) {
        if (!c.started()) return;
        if (!wasRunning)
            fault(c.name() + " had ended before the stop (" + c.exitText() + ")");
        else if (!c.endedByKill() && !c.endedCleanly(stopSignal))
            fault(c.name() + " ended on the stop with " + c.exitText());
    }

    // The stop in order, held to its bound: a stop that outlasts it is a
    // fault of the run, and so is each wait of the agent's own stop that
    // ended at its bound (its log says so).
    void stop() {
        const auto begin = Clock::now();
        const auto logs = logSizes(s_.root);
        stopInOrder();
        const double took = secondsSince(begin);
        if (took > s_.stopBound)
            fault("the stop took " + std::to_string(static_cast<int>(took)) + " s (bound " +
                  std::to_string(static_cast<int>(s_.stopBound)) + " s)");
        for (const auto& line : stopBoundLines(s_.root, logs)) fault("the stop ended a wait at its bound: " + line);
    }

    // The Redfish process's end in a stop: SIGTERM, its group killed, and
    // the program no longer running.
    void endRedfish(bool ran) {
        redfish_.end(5);
        awaitKilled(s_.root + "/bin/Olvu_RedfishMain", "redfish");
        judgeStop(redfish_, ran, SIGTERM);
    }

    // stopTimers, then the Redfish process, then the monitor.
    void stopInOrder() {
        watchForwarders();
        const bool redfishRan = redfish_.running();
        const bool monitorRan = monitor_.running();
        if (s_.reducePort) {
            if (redfish_.running()) {
                // The process stops its own timers (and with them the
                // services: the registration's goodbye to the BMC among
                // them); it stays up, so its log tells when the stop ended.
                const std::string log = s_.root + "/log/common.log";
                const auto from = logSize(log);
                redfish_.kill(SIGUSR1);
                auto begin = Clock::now();
                while (redfish_.running() && secondsSince(begin) < 30 && !logSaysAfter(log, from)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (redfish_.running() && !logSaysAfter(log, from))
                    fault("redfish did not stop its timers on SIGUSR1 within 30 s");
            }
            endRedfish(redfishRan);
            stopForwarders();
            return;
        }
        // A completed stop also stops the monitor's socket server: no request
        // reaches the monitor after it.
        bool socketStopped = false;
        const char* monitorKilled = nullptr;
        if (monitor_.running()) {
            Json r = call("stopTimers");
            say("stopTimers: " + shown(r));
            // The monitor's own answer, in printed form: [0, '...'] on success.
            socketStopped = r.is_array() && r.size() > 1 && r[0] == 0 && text::startsWith(shown(r), "[0, ");
            if (!socketStopped) fault("stopTimers did not answer success: " + text::pyRepr(r));
        }
        endRedfish(redfishRan);
        if (monitor_.running() && socketStopped) {
            // PlatformProc in this process: stopChild kills the processes
            // that run the monitor's program (never this one).
            say("ending the monitor through stopChild");
            if (!Process::stopChild(getpid(), s_.root + "/bin/Monitor") || !monitor_.waitEnd(5))
                monitorKilled = "stopChild";
        } else if (monitor_.running()) {
            SocketModel m;
            m.method = "libRESTfulGetInterface";
            m.modelName = "PlatformProc";
            m.requestType = "GET";
            m.item1 = "doExit";
            Client::sendMsg(m.getSocketInfo());  // the monitor ends without answering
            if (!monitor_.waitEnd(5)) monitorKilled = "doExit";
        }
        if (monitorKilled) fault(std::string("monitor did not end on ") + monitorKilled + " within 5 s, killed");
        monitor_.kill(SIGKILL);
        // stopChild kills every process whose command line names the
        // monitor's program and waits for none of them.
        awaitKilled(s_.root + "/bin/Monitor", "monitor");
        Client::reset();
        say("monitor " + monitor_.exitText());
        // PlatformProc ends the monitor by SIGKILL.
        if (!monitorKilled) judgeStop(monitor_, monitorRan, SIGKILL);
        stopForwarders();
    }

    // The processes running the program `path` of the install root, found
    // by what they run, never by what their command line names: a process
    // whose executable is that file, or, for a script ("#!<interpreter>"),
    // whose executable is that interpreter with the script as its first
    // argument (as the kernel starts a script).
    static std::vector<long long> processesOf(const std::string& path) {
        namespace fs = std::filesystem;
        if (access(path.c_str(), X_OK) != 0) return {};
        std::error_code ec;
        const fs::path exe = fs::canonical(path, ec);
        if (ec) return {};
        fs::path interpreter;
        {
            std::ifstream in(path, std::ios::binary);
            std::string first;
            std::getline(in, first);
            if (first.rfind("#!", 0) == 0) {
                std::string prog = text::strip(first.substr(2));
                prog = prog.substr(0, prog.find_first_of(" \t"));
                interpreter = fs::canonical(prog, ec);
                if (ec) interpreter.clear();
            }
        }
        std::vector<long long> pids;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            if (!text::isDigits(pid)) continue;
            // The process runs while any of its threads does: its main
            // thread may have ended while another still ends, e.g. in a read
            // that the device's server has yet to answer.
            const auto [program, thread] = sim::runningProgram(e.path());
            if (program.empty()) continue;
            std::string running = program.string();
            // A program replaced on disk while it runs.
            const std::string deleted = " (deleted)";
            if (text::endsWith(running, deleted)) running.resize(running.size() - deleted.size());
            bool runs = running == exe.string();
            if (!runs && !interpreter.empty() && running == interpreter.string()) {
                std::ifstream cmdline(thread / "cmdline", std::ios::binary);
                std::string arg0, arg1;
                std::getline(cmdline, arg0, '\0');
                std::getline(cmdline, arg1, '\0');
                runs = arg1 == path || arg1 == exe.string();
            }
            if (runs && !isLeakChecker(std::stoll(pid))) pids.push_back(std::stoll(pid));
        }
        return pids;
    }

    // "<pid> <command line>" of a process's parent, for a record (init's
    // when the process that started it has ended since).
    static std::string parentOf(pid_t pid) {
        const auto f = statFields(pid);
        const long long ppid = f.size() > 4 ? std::atoll(f[4].c_str()) : 0;
        std::string cmd = sim::readProcFile("/proc/" + std::to_string(ppid) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        return std::to_string(ppid) + " " + text::strip(cmd);
    }

    // A kill is done when the kernel has ended the process, not when the
    // signal is sent: the stop waits for that (bounded) for every process
    // of the program `path` it killed, so nothing it killed outlives its end
    // (on a busy machine a killed process with many threads takes a while).
    void awaitKilled(const std::string& path, const std::string& name) {
        const auto killed = Clock::now();
        while (!processesOf(path).empty() && secondsSince(killed) < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!processesOf(path).empty()) fault(name + " still ran 5 s after SIGKILL");
    }

    // The forwarders that the agent started through the control script
    // outlive the processes that started them: they are ended by path, by
    // SIGTERM (the forwarding daemon's stop sequence, which runs its leak
    // check in the sanitizer builds); one still running 5 s later (more while
    // its leak check runs) is killed, a fault of the run.
    void stopForwarders() {
        for (const char* prog : {"/bin/cdev_agent", "/bin/tcp_relay", "/bin/udp_relay"}) {
            const std::string path = s_.root + prog;
            auto pids = processesOf(path);
            if (pids.empty()) continue;
            for (long long pid : pids) ::kill(static_cast<pid_t>(pid), SIGTERM);
            say(std::string("SIGTERM to ") + (prog + 5));
            const auto sent = Clock::now();
            // The grace is 5 s; while every one left runs its leak check it
            // is held open (up to kLeakCheckSeconds more), and it ends 5 s
            // after the check: the process still has its exit to run then.
            double grace = 5;
            bool said = false;
            // What is judged after the grace is the look that ended it.
            std::vector<long long> left;
            for (;;) {
                left = processesOf(path);
                if (left.empty()) break;
                if (std::all_of(left.begin(), left.end(), leakCheckUnderWay)) {
                    if (!said && secondsSince(sent) >= 5) {
                        say(std::string(prog + 5) + " runs its leak check at its end; waiting for it");
                        said = true;
                    }
                    grace = std::min(5 + kLeakCheckSeconds, std::max(grace, secondsSince(sent) + 5));
                }
                if (secondsSince(sent) >= grace) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!left.empty()) {
                // One that was not there at the SIGTERM was started during
                // the stop (by a run of the control script the agent left
                // behind): another fault than a stop that hangs.
                for (long long pid : left) {
                    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                        fault(std::string(prog + 5) + " (pid " + std::to_string(pid) +
                              ") was started during the stop, by " + parentOf(static_cast<pid_t>(pid)) +
                              relationsTo(pid, left));
                    } else {
                        sayStacks(static_cast<pid_t>(pid), prog + 5);
                        fault(std::string(prog + 5) + " did not end on SIGTERM within " + text::format("%.0f", grace) +
                              " s, killed");
                    }
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                }
                awaitKilled(path, prog + 5);
            } else {
                say(std::string(prog + 5) + " ended " + text::format("%.2f", secondsSince(sent)) + " s after SIGTERM");
            }
        }
        daemons_.clear();
    }

    // The forwarding daemon runs while the agent runs: one that ended
    // without the control script stopping it (a crash, which the monitor's
    // check then answers with a new daemon) is a fault of the run.
    void watchForwarders() {
        const auto now = processesOf(s_.root + "/bin/cdev_agent");
        const std::string stoppedFile = managerStateDir() + "/cdev_agent.stopped";
        for (long long pid : daemons_) {
            if (std::find(now.begin(), now.end(), pid) != now.end()) continue;
            bool stopped = false;
            std::ifstream in(stoppedFile);
            for (std::string l; std::getline(in, l);) stopped = stopped || text::strip(l) == std::to_string(pid);
            if (!stopped) fault("cdev_agent (pid " + std::to_string(pid) + ") ended while the agent ran");
        }
        // Said once per daemon, so that a watcher knows from when its end
        // counts.
        for (long long pid : now)
            if (std::find(daemons_.begin(), daemons_.end(), pid) == daemons_.end())
                say("cdev_agent (pid " + std::to_string(pid) + ") is watched");
        daemons_ = now;
    }

    // The control script's state directory (sim/manager/manager).
    std::string managerStateDir() const {
        const char* dir = std::getenv("MANAGER_STATE_DIR");
        return dir && *dir ? dir : s_.root + "/log/manager";
    }

private:
    Settings s_;
    Child monitor_;
    Child redfish_;
    std::vector<long long> daemons_;  // the forwarding daemons seen at the last heartbeat
};

// A user other than `user` (uid `uid`) and root that belongs to group
// `gid`: a listed member of any group entry with that gid (the group
// database may hold several under other names), a member or administrator
// of such a group in the shadow group file (a member listed only there gets
// the group with sg, without a password; an administrator may add itself),
// or a user whose primary group it is; "" when there is none. A listed
// member with no account counts as another.
std::string otherGroupMember(gid_t gid, const std::string& user, uid_t uid) {
    std::vector<std::string> listed;
    std::vector<std::string> names;
    ::setgrent();
    while (const group* gr = ::getgrent())
        if (gr->gr_gid == gid) {
            names.emplace_back(gr->gr_name);
            for (char** m = gr->gr_mem; m && *m; ++m) listed.emplace_back(*m);
        }
    ::endgrent();
    ::setsgent();
    while (const sgrp* sg = ::getsgent())
        if (sg->sg_namp && std::find(names.begin(), names.end(), sg->sg_namp) != names.end()) {
            for (char** m = sg->sg_mem; m && *m; ++m) listed.emplace_back(*m);
            for (char** m = sg->sg_adm; m && *m; ++m) listed.emplace_back(*m);
        }
    ::endsgent();
    for (const auto& name : listed) {
        if (name == user) continue;
        const passwd* p = ::getpwnam(name.c_str());
        if (!p || p->pw_uid != 0) return name;
    }
    std::string found;
    ::setpwent();
    while (const passwd* p = ::getpwent())
        if (p->pw_gid == gid && p->pw_uid != uid && p->pw_uid != 0) {
            found = p->pw_name;
            break;
        }
    ::endpwent();
    return found;
}

// The report spool <root>/run/sanitizer, made (or taken over) below the
// root-only <root>/run and opened without following a link: it belongs to
// this process's user (root) and the service user's group, mode 1770, so
// that the processes that drop to the service user can write their reports
// and no other user can enter it. It is opened to that group only when
// nobody but the service user and root belongs to it; otherwise it stays
// root's alone (0700) and the line says why. False, with the reason said,
// when it cannot be had; the run then goes on without it.
bool openReportSpool(const std::string& root, const std::string& serviceUser) {
    const std::string dir = root + "/run/sanitizer";
    auto refuse = [&](const std::string& why) {
        say("no sanitizer report spool: " + dir + " " + why);
        return false;
    };
    ::mkdir((root + "/run").c_str(), 0755);
    UniqueFd run(SafeDir::openDirNoFollow(root + "/run"));
    if (run.get() < 0) return refuse(std::string("cannot be made (") + std::strerror(errno) + ")");
    if (std::string why = SafeDir::rootOnlyProblem(run.get()); !why.empty())
        return refuse("lies in a directory that is " + why);
    if (::mkdirat(run.get(), "sanitizer", 0700) != 0 && errno != EEXIST)
        return refuse(std::string("cannot be made (") + std::strerror(errno) + ")");
    UniqueFd spool(SafeDir::openDirAt(run.get(), "sanitizer"));
    if (spool.get() < 0) return refuse(std::string("cannot be opened (") + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(spool.get(), &st) != 0 || st.st_uid != ::geteuid())
        return refuse("does not belong to uid " + std::to_string(::geteuid()));
    g_reportOwners = {::geteuid()};
    mode_t mode = 0700;
    const passwd* pw = serviceUser.empty() ? nullptr : ::getpwnam(serviceUser.c_str());
    if (pw && pw->pw_uid != ::geteuid()) {
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        auto closed = [&](const std::string& why) {
            say("the sanitizer report spool " + dir + " is not open to the service user " + serviceUser + ": " + why +
                "; its processes' reports are not collected");
        };
        if (const std::string other = otherGroupMember(gid, serviceUser, uid); !other.empty())
            closed("its group (gid " + std::to_string(gid) + ") has another member, " + other);
        else if (::fchown(spool.get(), static_cast<uid_t>(-1), gid) != 0)
            closed(std::strerror(errno));
        else {
            g_reportOwners.push_back(uid);
            mode = 01770;
        }
    }
    if (::fchmod(spool.get(), mode) != 0)
        return refuse(std::string("cannot be closed to others (") + std::strerror(errno) + ")");
    g_reportDir = dir;
    // Kept open for the run's end (close-on-exec: no child gets it).
    g_reportDirFd = ::fcntl(spool.get(), F_DUPFD_CLOEXEC, 0);
    return g_reportDirFd >= 0;
}

// Every sanitizer report of the run is a fault; the start of its text is
// said too. An entry that is no report of the run's users is a fault, unread.
// At most MAX_REPORTS_READ entries are read and said one by one: the service
// user can fill the spool, and the stop must not take longer for it; the
// rest are one fault that counts them.
constexpr size_t MAX_REPORTS_READ = 64;

void reportSanitizerFiles() {
    if (g_reportDirFd < 0) return;
    const auto names = SafeDir::names(g_reportDirFd);
    if (names.size() > MAX_REPORTS_READ)
        fault(std::to_string(names.size() - MAX_REPORTS_READ) + " more entries in the sanitizer report spool " +
              g_reportDir + ", not read");
    size_t taken = 0;
    for (const auto& name : names) {
        if (taken++ == MAX_REPORTS_READ) break;
        const std::string path = g_reportDir + "/" + name;
        std::string text;
        const std::string why = BoundedCopy::readHeadAt(g_reportDirFd, name, g_reportOwners, 65536, text);
        if (!why.empty()) {
            fault("sanitizer report " + path + " not read: it " + why);
            continue;
        }
        fault("sanitizer report " + path);
        int n = 0;
        for (const auto& line : text::split(text, "\n"))
            if (n++ < 200) say("  " + line);
    }
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s <install root> [--heartbeat <seconds>] [--ready-timeout <seconds>] [--stop-bound <seconds>]\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);
    Settings s;
    s.root = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--heartbeat" || a == "--ready-timeout" || a == "--stop-bound") && i + 1 < argc) {
            char* end = nullptr;
            double v = std::strtod(argv[++i], &end);
            if (!end || *end || !(v > 0)) return usage(argv[0]);
            (a == "--heartbeat" ? s.heartbeat : a == "--ready-timeout" ? s.readyTimeout : s.stopBound) = v;
        } else {
            return usage(argv[0]);
        }
    }
    char real[PATH_MAX];
    if (!realpath(s.root.c_str(), real)) {
        std::fprintf(stderr, "sim_supervisor: no install root at %s\n", s.root.c_str());
        return 2;
    }
    s.root = real;
    for (const char* prog : {"/bin/Monitor", "/bin/Olvu_RedfishMain"}) {
        if (access((s.root + prog).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "sim_supervisor: %s%s is missing; the agent's processes are not built.\n",
                         s.root.c_str(), prog);
            return 3;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // INT and TERM are taken synchronously by the main loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CommonMethods::setProjectAbsolutePath(s.root);
    loadSettings(s);
    const std::string serviceUser = iniValue(s.root + "/config/Olvu.ini", "Olvu_user");
    openReportSpool(s.root, serviceUser);
    g_logOwners = {::geteuid()};
    if (const passwd* pw = serviceUser.empty() ? nullptr : ::getpwnam(serviceUser.c_str())) g_logOwners.push_back(pw->pw_uid);
    g_recordFile = s.root + "/run/supervisor.record";

    int rc = 0;
    {
        Agent agent(s);
        if (!agent.start()) {
            say("the agent did not start");
            agent.stop();
            return 1;
        }
        say("ready " + agent.httpIp() + ":" + std::to_string(s.httpPort));
        for (;;) {
            timespec wait{};
            wait.tv_sec = static_cast<time_t>(s.heartbeat);
            wait.tv_nsec = static_cast<long>((s.heartbeat - static_cast<double>(wait.tv_sec)) * 1e9);
            int sig = sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) {
                say(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
                break;
            }
            if (!agent.heartbeat()) {
                say("the agent could not be restarted");
                rc = 1;
                break;
            }
        }
        agent.stop();
    }
    reportSanitizerFiles();
    say("stopped");
    return rc;
}
