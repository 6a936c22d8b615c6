// Shared start-up of the relay stand-ins: bind the listen port, then leave
// the caller (the control script) with the relay's process id on standard
// output while the relay serves on in the background.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace relay {

inline bool parsePort(const char* s, uint16_t* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < 1 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// A socket of `type` bound to 127.0.0.1:port, or -1.
inline int bindLocal(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Forks: the parent prints the child's process id and exits 0; the child
// returns with its standard streams on /dev/null in a session of its own.
inline void detach() {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        std::printf("%d\n", static_cast<int>(pid));
        std::fflush(stdout);
        _exit(0);
    }
    setsid();
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        if (nul > 2) close(nul);
    }
    signal(SIGPIPE, SIG_IGN);
}

// The relay's log, "log/<program>.log" of the install root whose "bin" holds
// the program, opened once at the start; -1 when it cannot be.
inline int& logFd() {
    static int fd = -1;
    return fd;
}

inline void openLog() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string name = path.substr(slash + 1);
    path.erase(slash);
    const size_t up = path.rfind('/');
    if (up == std::string::npos) return;
    path.erase(up);
    path += "/log/" + name + ".log";
    logFd() = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
}

// One line "<local time> <text>". The agent's log housekeeping copies and
// empties the file under an exclusive lock: a line lands before or after
// that, never in between.
inline void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void logLine(const char* fmt, ...) {
    const int fd = logFd();
    if (fd < 0) return;
    char line[512];
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    size_t n = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &tmv);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    if (m < 0) return;
    n = std::min(sizeof line - 2, n + static_cast<size_t>(m));
    line[n++] = '\n';
    const bool locked = flock(fd, LOCK_SH) == 0;
    ssize_t w = write(fd, line, n);
    (void)w;
    if (locked) flock(fd, LOCK_UN);
}

struct Ports {
    uint16_t listen, forward, request;
};

// The whole start of a relay: "<listen port> <forward port> <request port>"
// from the command line, the listen socket of `type`, then detach. Exits
// with 2 on a bad command line and 1 when the port cannot be bound.
inline int start(int argc, char** argv, int type, Ports* ports) {
    if (argc != 4 || !parsePort(argv[1], &ports->listen) || !parsePort(argv[2], &ports->forward) ||
        !parsePort(argv[3], &ports->request)) {
        std::fprintf(stderr, "usage: %s <listen port> <forward port> <request port>\n", argv[0]);
        std::exit(2);
    }
    int fd = bindLocal(type, ports->listen);
    if (fd < 0) {
        std::perror("bind");
        std::exit(1);
    }
    openLog();
    detach();
    logLine("%s start, listen port %u, forward port %u, request port %u.", argv[0], ports->listen, ports->forward,
            ports->request);
    return fd;
}

}  // namespace relay
