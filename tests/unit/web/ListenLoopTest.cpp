// The listening loop of the Redfish service: an accept that fails for a
// passing cause leaves the service answering; any other end of the loop is
// an end of the process with a failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "tests/unit/web/AppScope.h"

namespace listenloop {

// Waits (in real time) until `cond` holds; false after about 20 s.
bool within20s(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// The system call that the thread `tid` of this process waits in, or -1
// while it runs.
long syscallOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;
    return nr;
}

// The wait of a listening thread for its next connection.
bool waitsForAConnection(pid_t tid) {
    static const std::set<long> waits = {SYS_accept, SYS_accept4, SYS_poll, SYS_ppoll, SYS_select, SYS_pselect6};
    return waits.count(syscallOf(tid)) > 0;
}

// A connection to the loopback port, or -1.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The service over plain HTTP on a free loopback port, its listening loop on
// a thread of its own.
struct Service {
    AppScope scope;
    RfServer server{scope.app, nullptr};
    int port = -1;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    std::thread serving;
    Service() {
        port = server.bind("127.0.0.1", 0);
        serving = std::thread([this] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            server.listen();
            ended = true;
        });
    }
    ~Service() {
        server.stop();
        serving.join();
    }
    // A request that needs nothing of the monitor but its token check.
    bool answers() {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        auto res = client.Get("/redfish", httplib::Headers{{"X-Auth-Token", "good-token"}});
        return res && res->status == 200;
    }
};

std::atomic<int> g_signalsTaken{0};
void takeSignal(int) { g_signalsTaken.fetch_add(1); }

}  // namespace listenloop

using namespace listenloop;

// A signal whose handler does not ask for restarted calls (a debugger's call
// into the process interrupts the same way) reaches the listening thread
// while it waits for a connection: the wait is taken up again.
TEST(webListenLoop, ASignalDuringTheWaitForAConnectionLeavesTheServiceAnswering) {
    struct sigaction take {}, before {};
    take.sa_handler = takeSignal;
    sigemptyset(&take.sa_mask);
    take.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR2, &take, &before), 0);
    {
        Service s;
        ASSERT_GT(s.port, 0);
        ASSERT_TRUE(s.answers());
        ASSERT_TRUE(within20s([&] { return s.tid != 0 && waitsForAConnection(s.tid); }));
        const int taken = g_signalsTaken;
        ASSERT_EQ(pthread_kill(s.serving.native_handle(), SIGUSR2), 0);
        ASSERT_TRUE(within20s([&] { return g_signalsTaken > taken; }));
        EXPECT_TRUE(s.answers());
        EXPECT_FALSE(s.ended);
    }
    sigaction(SIGUSR2, &before, nullptr);
}

// Accepts that fail, planted: for a passing cause (the connection is taken
// at the next try, or a later one after a back-off while descriptors, buffers
// or memory run out) the service goes on answering; for any other the loop
// ends with the accept's error.
TEST(webListenLoop, FailedAcceptsGoOnOrEndTheLoopByTheirCause) {
    struct Case {
        int err;
        bool ends;
    };
    const Case table[] = {
        {EINTR, false},    {ECONNABORTED, false}, {EPROTO, false},      {EPERM, false},   {ENETDOWN, false},
        {EHOSTUNREACH, false}, {ENETUNREACH, false}, {EOPNOTSUPP, false}, {EMFILE, false}, {ENFILE, false},
        {ENOBUFS, false},  {ENOMEM, false},       {EBADF, true},        {EINVAL, true},   {ENOTSOCK, true},
        {EFAULT, true},
    };
    for (const auto& c : table) {
        auto failOnce = std::make_shared<std::atomic<bool>>(true);
        RfConnection::setAcceptForTest([failOnce, err = c.err](int listenFd) {
            if (failOnce->exchange(false)) {
                errno = err;
                return -1;
            }
            return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        });
        {
            Service s;
            ASSERT_GT(s.port, 0);
            if (!c.ends) {
                EXPECT_TRUE(s.answers()) << std::strerror(c.err);
                EXPECT_TRUE(s.answers()) << std::strerror(c.err);
                EXPECT_FALSE(s.ended) << std::strerror(c.err);
            } else {
                int fd = connectTo(s.port);
                EXPECT_GE(fd, 0);
                EXPECT_TRUE(within20s([&] { return s.ended.load(); })) << std::strerror(c.err);
                if (fd >= 0) close(fd);
            }
        }
        RfConnection::setAcceptForTest(nullptr);
    }
}

// How the loop ended is told: by the stop, or by the failure with its error.
TEST(webListenLoop, TheLoopTellsHowItEnded) {
    AppScope scope;
    RfServer stopped(scope.app, nullptr);
    ASSERT_GT(stopped.bind("127.0.0.1", 0), 0);
    RfConnection::ListenEnd byStop;
    std::thread serving([&] { byStop = stopped.listen(); });
    stopped.stop();
    serving.join();
    EXPECT_TRUE(byStop.stopped);

    RfConnection::setAcceptForTest([](int) {
        errno = EBADF;
        return -1;
    });
    RfServer failing(scope.app, nullptr);
    const int port = failing.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    RfConnection::ListenEnd byFailure;
    std::thread failingLoop([&] { byFailure = failing.listen(); });
    int fd = connectTo(port);
    failingLoop.join();
    if (fd >= 0) close(fd);
    RfConnection::setAcceptForTest(nullptr);
    EXPECT_FALSE(byFailure.stopped);
    EXPECT_EQ(byFailure.error, EBADF);
    EXPECT_EQ(byFailure.reason, std::strerror(EBADF));
}

// The service of the process ends only on a stop: a loop that ends
// otherwise ends the process with status 1 and says why on its output.
TEST(webListenLoop, ALoopThatEndsWithoutAStopEndsTheProcessWithAFailure) {
    AppScope scope;
    const std::string ipBefore = RedfishGlobals::getHttpIPAddr();
    const int portBefore = RedfishGlobals::getHttpPort();
    const bool httpsBefore = RedfishGlobals::getHttpsFlag();
    int port = -1;
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(fd);
    }
    RedfishGlobals::setHttpIPAddr("127.0.0.1");
    RedfishGlobals::setHttpPort(port);
    RedfishGlobals::setHttpsFlag(false);
    RfConnection::setAcceptForTest([](int) {
        errno = EINVAL;
        return -1;
    });
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    auto versions = RfResource::loadVersions(kShippedTemplates);
    std::atomic<int> code{-1};
    testing::internal::CaptureStdout();
    std::thread process([&] {
        try {
            RedfishURIs::rfApi_OlvuServer(root, versions, nullptr, "127.0.0.1", port);
            code = 0;
        } catch (const RedfishStartupExit& e) {
            code = e.code;
        }
    });
    // The first connection meets the failure.
    int fd = -1;
    EXPECT_TRUE(within20s([&] { return code != -1 || (fd = connectTo(port)) >= 0; }));
    process.join();
    const std::string out = testing::internal::GetCapturedStdout();
    if (fd >= 0) close(fd);
    RfConnection::setAcceptForTest(nullptr);
    RedfishGlobals::setHttpIPAddr(ipBefore);
    RedfishGlobals::setHttpPort(portBefore);
    RedfishGlobals::setHttpsFlag(httpsBefore);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "[" + std::to_string(EINVAL) + ", 'Redfish server stopped accepting connections. " +
                       std::strerror(EINVAL) + ".']\n\n");
}
