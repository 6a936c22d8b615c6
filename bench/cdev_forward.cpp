// Forwarding benchmark of cdev_agent: throughput and round-trip latency of a
// TCP connection carried through the daemon and the simulated device (cdev
// and USB mode), next to a direct loopback connection to the same echo
// server. Runs the staged daemon; must run as root.
//
//   build/sim/fwd/cdev_forward_bench [megabytes] [round_trips]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FwdPeer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fwd::Bytes;

namespace {

// Holds mbps in MiB (2^20 bytes) per second and rttUs in microseconds per one-byte exchange. Each
// stays 0 until its phase of measure() completes.
struct Result {
    double mbps = 0;
    double rttUs = 0;
};

// A byte pipe to the echo server: either a direct socket or a BMC connection.
struct Pipe {
    virtual ~Pipe() = default;
    virtual bool send(const Bytes &b) = 0;
    virtual Bytes recvExact(size_t n) = 0;
};

// Owns the descriptor: the destructor closes it, so whoever passed it in must not.
struct SocketPipe : Pipe {
    int fd;
    explicit SocketPipe(int f) : fd(f) {}
    ~SocketPipe() override { close(fd); }
    bool send(const Bytes &b) override { return fwd::sendAll(fd, b.data(), b.size()); }
    Bytes recvExact(size_t n) override { return fwd::recvExact(fd, n, 20000); }
};

// Shares the connection and closes it on destruction, which in throughDaemon() happens before
// bmc.stop() because the pipe's block ends first.
struct ConnPipe : Pipe {
    std::shared_ptr<fwd::Conn> c;
    explicit ConnPipe(std::shared_ptr<fwd::Conn> x) : c(std::move(x)) {}
    ~ConnPipe() override { c->close(); }
    bool send(const Bytes &b) override { return c->send(b); }
    Bytes recvExact(size_t n) override { return c->recvExact(n, 20000); }
};

// Times latency first, then throughput, over the same open pipe. A timed trip without its one-byte
// reply ends the run with both figures at 0.
Result measure(Pipe &p, size_t megabytes, int trips) {
    Result r;
    Bytes one{'x'};
    for (int i = 0; i < 5; i++) {  // warm up
        p.send(one);
        p.recvExact(1);
    }
    auto t0 = Clock::now();
    for (int i = 0; i < trips; i++) {
        p.send(one);
        if (p.recvExact(1).size() != 1) return r;
    }
    // Mean over all trips: 200 trips taking 10,000 us together give 50 us.
    r.rttUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / trips;

    // 64 megabytes are 67,108,864 bytes, or 2048 blocks. A MiB is exactly 32 blocks, so the writer
    // sends neither more nor less than the reader waits for.
    size_t total = megabytes << 20, chunk = 32 * 1024;
    Bytes block(chunk, 0x5a);
    t0 = Clock::now();
    // The echo returns while data is still going out, so writing has its own thread: sending
    // everything before reading could fill the buffers both ways and stall both ends.
    std::thread writer([&] {
        for (size_t sent = 0; sent < total; sent += chunk) p.send(block);
    });
    size_t got = 0;
    while (got < total) {
        Bytes b = p.recvExact(std::min(chunk, total - got));
        if (b.empty()) break;
        got += b.size();
    }
    writer.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Echoed bytes count once although they travel out and back: 64 MiB returned in 0.5 s gives
    // 128.
    r.mbps = got / s / (1 << 20);
    return r;
}

// Binds with sin_port left at 0, so the kernel picks the port, and getsockname() reads back which
// one.
uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) return -1;
    // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
    // acknowledged.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

bool throughDaemon(fwd::Mode mode, fwd::EchoServer &echo, size_t mb, int trips, Result &out) {
    char tmpl[] = "/tmp/cdev_bench_XXXXXX";
    fs::path root = mkdtemp(tmpl);
    fs::create_directories(root / "dev");
    std::string dev = mode == fwd::Mode::Cdev ? "/dev/net_cdev" : "/dev/lcd1";
    fwd::FwdBmc bmc(mode);
    // The leading slash is cut because joining an absolute path with / would discard root and name
    // the real /dev.
    bool ok = bmc.serveSocket((root / dev.substr(1)).string());
    pid_t pid = ok ? fork() : -1;
    if (pid == 0) {
        std::string bin = std::string(OLVU_STAGE_DIR) + "/bin/cdev_agent";
        std::string env = "CDEV_HOST_ROOT=" + root.string();
        std::string port = std::to_string(freePort());
        if (chdir(root.c_str()) != 0) _exit(1);
        char *argv[] = {bin.data(), dev.data(), port.data(), nullptr};
        // The daemon gets this one variable as its whole environment, and inherits nothing else
        // from the caller's.
        char *envp[] = {env.data(), nullptr};
        execve(argv[0], argv, envp);
        _exit(1);
    }
    if (pid > 0 && bmc.waitInit(5000)) {
        if (auto c = bmc.connectTcp(echo.port())) {
            ConnPipe p(c);
            out = measure(p, mb, trips);
        } else {
            ok = false;
        }
    } else {
        ok = false;
    }
    // Cleanup runs on success and failure alike. Waiting for the daemon reaps it and ensures it
    // has exited before its host root is deleted.
    bmc.stop();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (getuid() != 0) {
        std::fprintf(stderr, "run as root: the daemon must start as root\n");
        return 1;
    }
    // Writing to a closed connection then returns an error instead of killing the benchmark. An
    // ignored signal stays ignored across execve(), so the daemon starts with this setting too.
    signal(SIGPIPE, SIG_IGN);
    size_t mb = argc > 1 ? std::stoul(argv[1]) : 64;
    int trips = argc > 2 ? std::stoi(argv[2]) : 200;
    fwd::EchoServer echo;
    SocketPipe direct(connectLoopback(echo.port()));
    Result base = measure(direct, mb, trips);
    std::printf("%-22s %12s %14s %10s %10s\n", "path", "MiB/s", "round trip us", "tput x", "rtt x");
    std::printf("%-22s %12.1f %14.1f %10s %10s\n", "direct loopback", base.mbps, base.rttUs, "1.00", "1.00");
    for (auto mode : {fwd::Mode::Cdev, fwd::Mode::Usb}) {
        Result r;
        const char *name = mode == fwd::Mode::Cdev ? "cdev_agent cdev mode" : "cdev_agent USB mode";
        if (!throughDaemon(mode, echo, mb, trips, r)) {
            std::printf("%-22s failed\n", name);
            continue;
        }
        std::printf("%-22s %12.1f %14.1f %10.3f %10.1f\n", name, r.mbps, r.rttUs, r.mbps / base.mbps,
                    r.rttUs / base.rttUs);
    }
    return 0;
}
