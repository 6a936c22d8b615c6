#include "tests/support/RootTools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/StrUtil.h"

int runQuiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const char* systemIpTool() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

bool waitForLocalAddress(const std::string& address, std::chrono::milliseconds limit) {
    const char* ip = systemIpTool();
    const auto due = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Json r = CommandManage::execCommand({ip, "-6", "route", "show", "table", "local", address});
        if (r[0] != 0) return false;  // no tool, or it refused: waiting will not help
        if (!r[1].get<std::string>().empty()) return true;
        if (std::chrono::steady_clock::now() >= due) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Processes whose real uid is `uid`.
std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename();
        if (!text::isDigits(pid)) continue;
        std::ifstream in(e.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (!text::startsWith(line, "Uid:")) continue;
            auto f = text::split(line);
            if (f.size() > 1 && f[1] == std::to_string(uid)) out.push_back(static_cast<pid_t>(std::stol(pid)));
            break;
        }
    }
    return out;
}

// userdel refuses while a process of the account still runs and while
// another run holds the lock of the account files: it is tried again for a
// while. Processes still running as a test account when it goes (such as the
// session processes of a server that a test stopped) are what the tests left
// behind, and are ended first; the account belongs to one test process only.
void deleteAccount(const std::string& name) {
    const passwd* pw = getpwnam(name.c_str());
    if (!pw) return;
    uid_t uid = pw->pw_uid;
    for (int i = 0; i < 100; ++i) {
        int rc = runQuiet({"userdel", name});
        if (rc == 0 || rc == 6) return;  // 6: no such account
        if (rc == 8)                     // in use
            for (pid_t p : processesOf(uid)) kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

struct Account {
    std::string name, dir, shell;
    passwd pw{};
};

// The accounts this process made; removed when it ends (a forked child that
// exits leaves them to its parent).
class Accounts {
public:
    ~Accounts() { removeAll(); }
    const passwd* get(const std::string& base, const std::string& home) {
        std::lock_guard<std::mutex> g(m_);
        if (auto it = made_.find(base); it != made_.end()) return &it->second->pw;
        if (getuid() != 0) return nullptr;
        sweep(base);
        std::string name = base + "-" + std::to_string(getpid());
        // Tried again while another run holds the lock of the account files.
        for (int i = 0; i < 100 && !getpwnam(name.c_str()); ++i) {
            if (runQuiet({"useradd", "--system", "--no-create-home", "--home-dir", home, "--shell",
                          "/usr/sbin/nologin", "--password", "!", name}) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const passwd* pw = getpwnam(name.c_str());
        if (!pw) return nullptr;
        auto a = std::make_unique<Account>();
        a->name = pw->pw_name;
        a->dir = pw->pw_dir;
        a->shell = pw->pw_shell;
        a->pw = *pw;
        a->pw.pw_name = a->name.data();
        a->pw.pw_dir = a->dir.data();
        a->pw.pw_shell = a->shell.data();
        a->pw.pw_passwd = const_cast<char*>("x");
        a->pw.pw_gecos = const_cast<char*>("");
        const passwd* out = &a->pw;
        made_.emplace(base, std::move(a));
        return out;
    }
    void removeAll() {
        std::lock_guard<std::mutex> g(m_);
        if (getpid() != owner_) return;
        for (auto& [base, a] : made_) deleteAccount(a->name);
        made_.clear();
    }

private:
    // Accounts "<base>-<pid>" whose process is gone.
    static void sweep(const std::string& base) {
        std::vector<std::string> stale;
        setpwent();
        while (passwd* pw = getpwent()) {
            std::string name = pw->pw_name;
            if (!text::startsWith(name, base + "-")) continue;
            auto pid = text::parseDigits(name.substr(base.size() + 1));
            if (!pid || *pid <= 0 || *pid > 0x7fffffff) continue;
            if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        endpwent();
        for (const auto& n : stale) deleteAccount(n);
    }

    std::mutex m_;
    pid_t owner_ = getpid();
    std::map<std::string, std::unique_ptr<Account>> made_;
};

Accounts& accounts() {
    static Accounts a;
    return a;
}

}  // namespace

const passwd* testAccount(const std::string& base, const std::string& home) { return accounts().get(base, home); }

void removeTestAccounts() { accounts().removeAll(); }

const passwd* testServiceUser() { return testAccount(kTestUser); }
