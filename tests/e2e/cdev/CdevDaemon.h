// Runs the real cdev_agent binary from the staged install root against a
// simulated device: CDEV_HOST_ROOT points the daemon at a temporary host
// tree whose "/dev/net_cdev" or "/dev/lcd1" is a SOCK_SEQPACKET socket
// served by the BMC peer, and whose "/opt/olvu/config/Olvu.ini" names the
// service user.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FwdPeer.h"
#include "tests/support/Loopback.h"
#include "tests/support/RootTools.h"
#include "tests/support/TestFiles.h"

namespace cdeve2e {

namespace fs = std::filesystem;

class Daemon {
public:
    fs::path root;     // host tree
    fs::path workDir;  // holds ./log
    pid_t pid = -1;
    std::string stderrPath;

    Daemon() {
        char tmpl[] = "/tmp/cdev_e2e_XXXXXX";
        root = mkdtemp(tmpl);
        chmod(root.c_str(), 0755);
        fs::create_directories(root / "dev");
        fs::create_directories(root / "opt/olvu/config");
        fs::create_directories(root / "work/log");
        workDir = root / "work";
        stderrPath = (root / "stderr.txt").string();
    }
    ~Daemon() {
        stop();
        fs::remove_all(root);
    }
    void setUser(const std::string &user) {
        std::ofstream(root / "opt/olvu/config/Olvu.ini") << "[Olvu_System]\nOlvu_user=" << user << "\n";
    }
    std::string logText() const { return readFile(workDir / "log/cdev_agent.log"); }
    std::string stderrText() const { return readFile(stderrPath); }

    // Starts the daemon; asUid other than 0 runs it as that user.
    bool start(std::vector<std::string> args, bool debug = true, uid_t asUid = 0) {
        std::string bin = std::string(OLVU_STAGE_DIR) + "/bin/cdev_agent";
        std::vector<std::string> all{bin};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string rootEnv = "CDEV_HOST_ROOT=" + root.string();
        std::vector<char *> envp{rootEnv.data(), (char *)"PATH=/usr/bin:/bin"};
        if (debug) envp.push_back((char *)"DEBUG_NETWORK=1");
        // The sanitizers' settings of the test run reach the daemon too.
        std::vector<std::string> sanitizer;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char *v = getenv(name)) sanitizer.push_back(std::string(name) + "=" + v);
        }
        for (auto &e : sanitizer) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Opened while still root and run from that descriptor: a user other
        // than root need not reach the build tree (a checkout in root's home
        // is closed to it), only run the file itself.
        int exe = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
        if (exe < 0) return false;
        pid = fork();
        if (pid < 0) {
            close(exe);
            return false;
        }
        if (pid == 0) {
            if (chdir(workDir.c_str()) != 0) _exit(99);
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            if (asUid != 0 && setuid(asUid) != 0) _exit(98);
            fexecve(exe, argv.data(), envp.data());
            _exit(97);
        }
        close(exe);
        return true;
    }
    // Exit status once the daemon ended within timeoutMs, else -1.
    int waitExit(int timeoutMs = 5000) {
        for (int i = 0; i < timeoutMs / 10; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    int stop(int sig = SIGTERM) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int rc = waitExit(5000);
        if (rc < 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        return rc;
    }
    std::string comm() const { return readFile("/proc/" + std::to_string(pid) + "/comm"); }
    // The port the daemon listens on, read from its process name.
    uint16_t waitPort(int timeoutMs = 5000) const {
        for (int i = 0; i < timeoutMs / 10; i++) {
            std::string c = comm();
            if (c.rfind("cdev.", 0) == 0) return (uint16_t)std::stoi(c.substr(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Waits until the daemon accepts connections: it drops privileges first
    // and only then listens on its port.
    bool waitUid(uid_t uid, int timeoutMs = 5000) const {
        for (int i = 0; i < timeoutMs / 10; i++) {
            std::string st = readFile("/proc/" + std::to_string(pid) + "/status");
            auto pos = st.find("\nUid:\t");
            if (pos != std::string::npos && std::stoul(st.substr(pos + 6)) == uid && listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether the port in the process name is in the LISTEN state.
    bool listening() const {
        std::string c = comm();
        if (c.rfind("cdev.", 0) != 0) return false;
        unsigned want = (unsigned)std::stoi(c.substr(5));
        std::istringstream in(readFile("/proc/net/tcp"));
        std::string line;
        while (std::getline(in, line)) {
            unsigned addr, port, state;
            if (sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X", &addr, &port, &state) == 3 && port == want &&
                state == 0x0A)
                return true;
        }
        return false;
    }
    std::string statusField(const std::string &name) const {
        std::string st = readFile("/proc/" + std::to_string(pid) + "/status");
        auto pos = st.find("\n" + name + ":\t");
        if (pos == std::string::npos) return "";
        auto end = st.find('\n', pos + 1);
        return st.substr(pos + name.size() + 3, end - pos - name.size() - 3);
    }
};

}  // namespace cdeve2e
