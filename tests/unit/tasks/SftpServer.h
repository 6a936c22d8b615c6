#pragma once
// A real OpenSSH server for the SFTP tests: loopback (or another local
// address given to start(), IPv4 or IPv6), an ephemeral port, its
// own configuration and host key in a temporary directory, password login
// for a test account "olvusftp-<pid>" (no login shell, random password,
// removed when the test process ends). Killed and removed in stop().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/Loopback.h"
#include "tests/support/RootTools.h"

extern char** environ;

class SftpServer {
public:
    // The base of the account's name.
    static constexpr const char* USER = "olvusftp";

    // Empty text when started; otherwise the reason it cannot run here.
    std::string start(const std::string& listenAddress = "127.0.0.1") {
        address = listenAddress;
        if (::geteuid() != 0) return "needs root to create the test user and run sshd";
        for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/sbin/useradd", "/usr/sbin/usermod"}) {
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        }
        char tmpl[] = "/tmp/olvu_sshd_XXXXXX";
        if (!::mkdtemp(tmpl)) return "no temporary directory";
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        // The account (no login shell: the SFTP subsystem runs inside sshd)
        // with a random password, its home in this server's directory.
        const passwd* pw = testAccount(USER, dir);
        if (!pw) return "cannot create the test user";
        user = pw->pw_name;
        unsigned char rnd[12];  // 24 hex digits: callers cap passwords at 32 characters
        if (RAND_bytes(rnd, sizeof rnd) != 1) return "no random password";
        password.clear();
        for (unsigned char c : rnd) password += text::format("%02x", c);
        Json hash = CommandManage::execCommand({"openssl", "passwd", "-6", password});
        if (hash[0] != 0) return "cannot hash the password";
        // The session processes of the server before (this account's) may
        // still be ending, and usermod refuses an account in use: a few tries.
        Json mod;
        for (int i = 0; i < 100; ++i) {
            mod = CommandManage::execCommand(
                {"/usr/sbin/usermod", "-p", text::strip(hash[1].get<std::string>()), "-d", dir, user});
            if (mod[0] == 0 || mod[1].get<std::string>().find("currently used by process") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (mod[0] != 0) return "usermod failed: " + mod[1].get<std::string>();
        if (!makeKey(dir + "/hostkey")) return "ssh-keygen failed";
        std::string hostKeys = "HostKey " + dir + "/hostkey\n";
        for (const std::string& type : extraKeyTypes) {
            if (!makeKey(dir + "/hostkey_" + type, type)) return "ssh-keygen failed for " + type;
            hostKeys += "HostKey " + dir + "/hostkey_" + type + "\n";
        }
        std::filesystem::create_directories(dir + "/remote");
        uid = pw->pw_uid;
        ::chown((dir + "/remote").c_str(), pw->pw_uid, pw->pw_gid);
        std::filesystem::create_directories("/run/sshd");
        port = freeLoopbackPort();
        std::ofstream(dir + "/sshd_config") << "Port " << port << "\n"
                                            << "ListenAddress " << address << "\n"
                                            << hostKeys
                                            << "PidFile " << dir << "/sshd.pid\n"
                                            << "UsePAM no\nPasswordAuthentication yes\n"
                                            << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                                            << "PermitRootLogin no\nStrictModes no\nMaxAuthTries 6\n"
                                            << "AllowUsers " << user << "\n"
                                            << "LogLevel VERBOSE\nSubsystem sftp internal-sftp\n";
        std::string cfg = dir + "/sshd_config", logf = dir + "/sshd.log";
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", logf.c_str(), nullptr};
        // In a process group of its own: the stop ends the session processes
        // it forks too, which would otherwise write into the directory while
        // it is removed.
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setpgroup(&attr, 0);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ);
        ::posix_spawnattr_destroy(&attr);
        if (spawned != 0) {
            pid = -1;
            return "cannot start sshd";
        }
        for (int i = 0; i < 500; ++i) {
            if (canConnect()) return "";
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return "sshd ended: " + log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "sshd does not listen: " + log();
    }

    void stop() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
            // Its session processes end with it (killed after 2 s).
            for (int i = 0; i < 200 && ::kill(-pid, 0) == 0; ++i) {
                if (i == 100) ::kill(-pid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid = -1;
        }
        if (!dir.empty()) {
            // The child sshd started for a connection has a session of its
            // own and may still be ending: it can write its log into the
            // directory while it is removed. Removed again until it is gone
            // (at most 2 s).
            std::error_code ec;
            for (int i = 0; i < 100; ++i) {
                std::filesystem::remove_all(dir, ec);
                if (!std::filesystem::exists(dir, ec)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            dir.clear();
        }
    }

    // The known-hosts line of this server's key.
    std::string knownHostsLine() const { return "[" + address + "]:" + std::to_string(port) + " " + read(dir + "/hostkey.pub"); }
    // The known-hosts line of this server's key of one of `extraKeyTypes`.
    std::string knownHostsLineOf(const std::string& type) const {
        return "[" + address + "]:" + std::to_string(port) + " " + read(dir + "/hostkey_" + type + ".pub");
    }
    // A line for this server with some other key.
    std::string otherKeyLine(const std::string& type = "ed25519") {
        makeKey(dir + "/otherkey_" + type, type);
        return "[" + address + "]:" + std::to_string(port) + " " + read(dir + "/otherkey_" + type + ".pub");
    }
    std::string log() const { return read(dir + "/sshd.log"); }
    int count(const std::string& needle) const {
        std::string l = log();
        int n = 0;
        for (size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
        return n;
    }
    // Connections of clients, leaving out the start-up probe (which sshd may
    // log late on a busy machine).
    int clientConnections() const {
        std::string probe = "Connection from " + address + " port " + std::to_string(probePort) + " ";
        return count("Connection from") - count(probe);
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Host key types ("ecdsa", "rsa") the server has besides its ed25519
    // key, which it prefers; set before start().
    std::vector<std::string> extraKeyTypes;
    std::string dir;
    std::string address;  // the address it listens on
    std::string user;  // the account's name: USER and the process id
    std::string password;
    int port = 0;
    uid_t uid = 0;
    pid_t pid = -1;

private:
    static bool makeKey(const std::string& path, const std::string& type = "ed25519") {
        return CommandManage::execCommand({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", path})[0] == 0;
    }
    bool canConnect() {
        sockaddr_storage sa{};
        socklen_t saLen = 0;
        if (address.find(':') != std::string::npos) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(static_cast<uint16_t>(port));
            if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return false;
            saLen = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(static_cast<uint16_t>(port));
            if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return false;
            saLen = sizeof *a4;
        }
        int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen) == 0;
        if (ok) {
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
            probePort = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        }
        ::close(fd);
        return ok;
    }
    int probePort = 0;
};
