/*
 * Drives a running cdev_agent between a simulated BMC and local sockets and compares what comes
 * out with what went in, for TCP and UDP. Traffic starts from either end: the BMC peer opens a
 * connection to a local port, or a local client connects to the daemon's own port and names the
 * BMC port it wants. The fixture brings up the device socket, the daemon and the link in that
 * order and repeats its tests for both device modes. The lost-slice case stands apart with its own
 * daemon, as it applies to the USB mode alone.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <random>

#include "CdevDaemon.h"

using namespace cdeve2e;
using fwd::Bytes;

namespace {

// The same size and seed give the same bytes on each call, so a failure can be repeated. Callers
// vary the seed so that bytes from another connection or size do not pass the comparison.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

// Returns -1 when no connection arrives in time or poll fails, so a missing connection cannot hang
// the test. The caller closes the returned descriptor.
int acceptWithin(int l, int ms) {
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept(l, nullptr, nullptr);
}

// Sizes around the part, header and slice boundaries of both modes.
const std::vector<size_t> kSizes = {1,    31,   32,   33,    417,   418,   419,   449,    450,    451,
                                    900,  991,  992,  993,   1023,  1024,  1025,  2048,   57567,  57568,
                                    57569, 57600, 131039, 131040, 131041, 131072, 300000};

}  // namespace

class cdevForward : public ::testing::TestWithParam<fwd::Mode> {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the daemon must be started as root";
        const passwd *user = testServiceUser();
        if (user == nullptr) GTEST_SKIP() << "cannot create the test user " << kTestUser;
        daemon = std::make_unique<Daemon>();
        daemon->setUser(user->pw_name);
        bmc = std::make_unique<fwd::FwdBmc>(GetParam());
        std::string dev = GetParam() == fwd::Mode::Cdev ? "/dev/net_cdev" : "/dev/lcd1";
        // The leading slash is cut because joining an absolute path to a filesystem path discards
        // the left side: root / "/dev/lcd1" would name the real device. The socket is served
        // before the daemon starts, so the device is there to open.
        ASSERT_TRUE(bmc->serveSocket((daemon->root / dev.substr(1)).string()));
        ASSERT_TRUE(daemon->start({dev, std::to_string(freeLoopbackPort())}, false));
        port = daemon->waitPort();
        ASSERT_NE(port, 0);
        // The port appears in the process name before the daemon necessarily listens on it, so
        // waitPort alone is not enough: a test connecting at once could be refused.
        ASSERT_TRUE(daemon->waitUid(user->pw_uid));
        ASSERT_TRUE(bmc->waitInit(5000));
    }
    // Runs even when SetUp skipped or failed half way, hence the null checks. An exit status of 0
    // means the daemon ended by itself on SIGTERM; death by that signal would give 128 + 15 = 143,
    // and a timeout -1.
    void TearDown() override {
        if (bmc) bmc->stop();
        if (daemon) {
            EXPECT_EQ(daemon->stop(), 0);
        }
    }
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<fwd::FwdBmc> bmc;
    uint16_t port = 0;
};

TEST_P(cdevForward, BmcToLocalEchoServerEverySize) {
    fwd::EchoServer echo;
    auto c = bmc->connectTcp(echo.port());
    ASSERT_NE(c, nullptr);
    for (size_t n : kSizes) {
        Bytes out = pattern(n, (unsigned)n);
        ASSERT_TRUE(c->send(out));
        Bytes back = c->recvExact(n, 10000);
        ASSERT_EQ(back.size(), n) << "size " << n;
        EXPECT_TRUE(back == out) << "size " << n;
    }
    c->close();
}

TEST_P(cdevForward, LocalRelayToBmcEchoEverySize) {
    bmc->serveEcho(7001);
    fwd::MsgHeader ans;
    int fd = fwd::relayTcpConnect(port, 7001, 8000, &ans);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ans.type, fwd::kConnectResponse);
    EXPECT_NE(ans.local_link_id, 0u);
    for (size_t n : kSizes) {
        Bytes out = pattern(n, (unsigned)n + 1);
        // Sending runs beside receiving because the echo comes back while data is still going out:
        // with 300000 bytes, full socket buffers could block a sender that nobody reads from. The
        // join precedes the assertions, since leaving the scope with a joinable thread would
        // terminate the program.
        std::thread w([&] { fwd::sendAll(fd, out.data(), out.size()); });
        Bytes back = fwd::recvExact(fd, n, 10000);
        w.join();
        ASSERT_EQ(back.size(), n) << "size " << n;
        EXPECT_TRUE(back == out) << "size " << n;
    }
    close(fd);
}

TEST_P(cdevForward, ManyConnectionsAtOnce) {
    fwd::EchoServer echo;
    bmc->serveEcho(7002);
    constexpr int kEach = 8;
    // Counts the workers that finished all three rounds. A worker that fails just returns, so the
    // total falls short of 2 * 8 = 16.
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kEach; i++) {
        ts.emplace_back([&, i] {
            auto c = bmc->connectTcp(echo.port(), 10000);
            if (!c) return;
            // Each worker has its own length and seed, here 5000 to 11979 bytes with seeds 0 to 7,
            // so data delivered to the wrong connection is noticed.
            Bytes out = pattern(5000 + i * 997, i);
            for (int r = 0; r < 3; r++) {
                if (!c->send(out) || c->recvExact(out.size(), 10000) != out) return;
            }
            c->close();
            ok++;
        });
        ts.emplace_back([&, i] {
            int fd = fwd::relayTcpConnect(port, 7002, 10000);
            if (fd < 0) return;
            Bytes out = pattern(3000 + i * 1013, 100 + i);
            for (int r = 0; r < 3; r++) {
                if (!fwd::sendAll(fd, out.data(), out.size()) || fwd::recvExact(fd, out.size(), 10000) != out) {
                    close(fd);
                    return;
                }
            }
            close(fd);
            ok++;
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(ok.load(), 2 * kEach);
}

TEST_P(cdevForward, UdpBothWays) {
    uint16_t up;
    int u = fwd::udpBind(&up);
    for (size_t n : {1u, 100u, 450u, 1400u}) {
        Bytes out = pattern(n, 7);
        ASSERT_TRUE(bmc->sendUdp(up, out));
        pollfd p{u, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        // Larger than any datagram sent here, so one recv must yield the whole payload; a split or
        // truncated one fails the comparison.
        Bytes in(65536);
        ssize_t r = recv(u, in.data(), in.size(), 0);
        in.resize(r < 0 ? 0 : r);
        EXPECT_EQ(in, out);
    }
    close(u);

    bmc->serveUdpEcho(7003);
    for (size_t n : {1u, 500u, 4000u}) {
        Bytes out = pattern(n, 9);
        auto back = fwd::relayUdp(port, 7003, out);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, out);
    }
}

TEST_P(cdevForward, ClosesFromEitherSide) {
    uint16_t lp;
    int l = listenLoopback(&lp);
    // BMC-opened connection, closed by the BMC
    auto c = bmc->connectTcp(lp);
    ASSERT_NE(c, nullptr);
    int s = acceptWithin(l, 5000);
    ASSERT_GE(s, 0);
    c->close();
    EXPECT_TRUE(fwd::recvExact(s, 1, 5000).empty());
    close(s);
    // BMC-opened connection, closed by the local side
    c = bmc->connectTcp(lp);
    ASSERT_NE(c, nullptr);
    s = acceptWithin(l, 5000);
    close(s);
    EXPECT_TRUE(c->waitClosed(5000));
    close(l);

    // local relay connection, closed locally
    bmc->listenTcp(7004);
    int fd = fwd::relayTcpConnect(port, 7004);
    ASSERT_GE(fd, 0);
    auto b = bmc->acceptTcp(7004);
    ASSERT_NE(b, nullptr);
    close(fd);
    EXPECT_TRUE(b->waitClosed(5000));
    // local relay connection, closed by the BMC
    fd = fwd::relayTcpConnect(port, 7004);
    ASSERT_GE(fd, 0);
    b = bmc->acceptTcp(7004);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->send("bye"));
    b->close();
    // Asks for one byte more than the three sent, so the call has to run into the close and would
    // also reveal stray data after "bye".
    Bytes got = fwd::recvExact(fd, 4, 5000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    close(fd);
}

TEST_P(cdevForward, RefusedRequests) {
    // BMC asks for a local port where nothing listens
    uint16_t lp;
    // Binding and closing at once yields a port number that was just free, so nothing should be
    // listening there.
    close(listenLoopback(&lp));
    uint16_t ret = 0;
    EXPECT_EQ(bmc->connectTcp(lp, 5000, &ret), nullptr);
    EXPECT_EQ(ret, 1);
    // local client asks for a BMC port without a service: closed without an answer
    EXPECT_EQ(fwd::relayTcpConnect(port, 7999, 8000), -1);
}

INSTANTIATE_TEST_SUITE_P(Modes, cdevForward, ::testing::Values(fwd::Mode::Cdev, fwd::Mode::Usb),
                         [](const auto &info) { return info.param == fwd::Mode::Cdev ? "Cdev" : "Usb"; });

TEST(cdevForwardUsb, LostSliceRecovers) {
    if (getuid() != 0) GTEST_SKIP() << "the daemon must be started as root";
    const passwd *user = testServiceUser();
    if (user == nullptr) GTEST_SKIP() << "cannot create the test user " << kTestUser;
    Daemon d;
    d.setUser(user->pw_name);
    fwd::FwdBmc bmc(fwd::Mode::Usb);
    ASSERT_TRUE(bmc.serveSocket((d.root / "dev/lcd1").string()));
    // Debug keeps its default of true here, unlike in the fixture, because this test reads the
    // daemon's log.
    ASSERT_TRUE(d.start({"/dev/lcd1", std::to_string(freeLoopbackPort())}));
    ASSERT_NE(d.waitPort(), 0);
    ASSERT_TRUE(bmc.waitInit(5000));
    uint16_t lp;
    int l = listenLoopback(&lp);
    auto c = bmc.connectTcp(lp);
    ASSERT_NE(c, nullptr);
    int s = acceptWithin(l, 5000);
    ASSERT_GE(s, 0);
    // Set before the send it affects. The index counts from zero, so 1 picks the second of the
    // three slices.
    bmc.transport().dropNextSlice(1);
    ASSERT_TRUE(c->send(pattern(1200, 1)));  // three slices, the middle one lost
    ASSERT_TRUE(c->send("after"));
    // The first five bytes to arrive must be "after": nothing of the damaged 1200-byte message may
    // reach the local socket, and the connection must survive the loss.
    Bytes got = fwd::recvExact(s, 5, 5000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "after");
    EXPECT_NE(d.logText().find("recv: new message starts"), std::string::npos);
    close(s);
    close(l);
    c->close();
    bmc.stop();
    EXPECT_EQ(d.stop(), 0);
}
