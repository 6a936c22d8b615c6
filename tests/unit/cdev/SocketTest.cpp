/*
 * Tests the daemon's socket helpers over real loopback connections: binding with retries,
 * connecting, receiving into multi-part buffers, sending all parts, finding the owner of a peer
 * and decoding addresses. Most connections come from tcpPair, whose two ends belong to the test
 * process, while the owner test forks a child that runs as another user. Ports are passed to the
 * helpers in network byte order.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/wait.h>

#include "CdevTestUtil.h"
#include "FwdPeer.h"
#include "tests/support/Loopback.h"

using namespace cdevtest;

namespace {

// A connected loopback pair: [0] the client end, [1] the accepted end.
std::pair<int, int> tcpPair() {
    // One thread is enough, as the kernel completes the connect from the listen queue before
    // accept is called. Closing the listener afterwards does not affect the accepted connection.
    uint16_t port;
    int l = listenLoopback(&port);
    int c = connect_to_local_port(htons(port), 1);
    int s = accept(l, nullptr, nullptr);
    close(l);
    return {c, s};
}

}  // namespace

TEST(cdevSocket, BindRetriesRaiseThePort) {
    LogCapture log;
    uint16_t p;
    int taken1 = listenLoopback(&p);
    // find p+1 free or taken: take it too if we can
    int taken2 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p + 1);
    if (bind(taken2, (sockaddr *)&a, sizeof(a)) != 0) GTEST_SKIP() << "port above an ephemeral one is busy";
    listen(taken2, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(p);
    // Ports p and p+1 are both held, so two binds fail and the third try gets p+2. The port in
    // addr is raised in place, which is how the caller learns the final one.
    int fd = init_socket_server(&addr, 3);
    if (fd < 0) GTEST_SKIP() << "port p+2 is busy";
    EXPECT_EQ(ntohs(addr.sin_port), p + 2);
    std::string t = log.text();
    size_t n = 0;
    for (size_t pos = 0; (pos = t.find("ERROR on binding, error code: ", pos)) != std::string::npos; pos++) n++;
    EXPECT_EQ(n, 2u);
    close(fd);
    addr.sin_port = htons(p);
    // With no retries allowed, the first busy port is already a failure.
    EXPECT_EQ(init_socket_server(&addr, 0), -1);
    close(taken1);
    close(taken2);
}

TEST(cdevSocket, TcpDataRecvKeepsHeaderRoom) {
    LogCapture log;
    int saved = BUFSIZE;
    BUFSIZE = 1024;
    auto [c, s] = tcpPair();
    common_io_buf *b = alloc_common_io_buf(1);
    // 992 is 1024 less the 32 bytes kept free for a header, so the data fills the first part
    // exactly. The receive moves on to a second part, finds nothing more and leaves it with length
    // 0.
    std::vector<uint8_t> data(992, 0x5a);
    ASSERT_TRUE(fwd::sendAll(c, data.data(), data.size()));
    poll_one_fd(s, 1000);
    EXPECT_EQ(tcp_data_recv(s, b), 992);
    EXPECT_EQ(b->total, 992);
    EXPECT_EQ(b->iov_cnt, 2u);
    // The part's length includes the header room while total counts only the data, which starts at
    // offset 32.
    EXPECT_EQ(b->iov[0].iov_len, 1024u);
    EXPECT_EQ(b->iov[1].iov_len, 0u);
    EXPECT_EQ(((uint8_t *)b->iov[0].iov_base)[32], 0x5a);
    EXPECT_TRUE(log.has("No more data, done."));

    // more than 128 parts hold: the rest stays for the next read
    std::vector<uint8_t> big(200000, 0x11);
    // Sending needs its own thread, since it can block until the loop below drains the socket. A
    // default capture does not cover structured bindings in C++17, hence the explicit copy of c.
    std::thread w([&, c = c] { fwd::sendAll(c, big.data(), big.size()); });
    int64_t got = 0;
    while (got < (int64_t)big.size()) {
        poll_one_fd(s, 1000);
        int64_t n = tcp_data_recv(s, b);
        // All 128 parts full less the header room make 131040 bytes, the most one call returns, so
        // 200000 bytes take at least two calls.
        if (n == 128 * 1024 - 32) {
            EXPECT_EQ(b->iov_cnt, 128u);
        }
        ASSERT_GT(n, 0);
        got += n;
    }
    w.join();
    EXPECT_EQ(got, (int64_t)big.size());

    close(c);
    poll_one_fd(s, 1000);
    EXPECT_EQ(tcp_data_recv(s, b), 0);
    EXPECT_EQ(b->iov_cnt, 1u);
    close(s);
    free_common_io_buf(b);
    BUFSIZE = saved;
}

TEST(cdevSocket, ResetPeerReadsAsZero) {
    LogCapture log;
    auto [c, s] = tcpPair();
    // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
    // ending it in order.
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ASSERT_EQ(write(s, "x", 1), 1);  // unread data on c makes close send a reset
    usleep(10000);
    close(c);
    common_io_buf *b = alloc_common_io_buf(1);
    poll_one_fd(s, 1000);
    // A reset gives the same 0 as an orderly close, so callers need only one path for a peer that
    // is gone. Only the log tells them apart.
    EXPECT_EQ(tcp_data_recv(s, b), 0);
    EXPECT_TRUE(log.has("reset by peer, shutdown now."));
    free_common_io_buf(b);
    close(s);
}

TEST(cdevSocket, ConnectToLocalPort) {
    LogCapture log;
    uint16_t port;
    int l = listenLoopback(&port);
    close(l);  // nothing listens now
    EXPECT_EQ(connect_to_local_port(htons(port), 1), -1);
    EXPECT_TRUE(log.has("Failed to connect to server, error code: "));
    // Connecting a datagram socket only records the address and sends nothing, so it succeeds with
    // nobody listening.
    int u = connect_to_local_port(htons(port), 0);
    EXPECT_GE(u, 0);
    close(u);
}

TEST(cdevSocket, ForwardMessageFastSendsEveryPart) {
    auto [c, s] = tcpPair();
    std::vector<uint8_t> a(1000, 1), b(300000, 2);
    iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    std::vector<uint8_t> got;
    // The reader runs alongside because 301000 bytes may not fit the socket buffers, and the
    // sender would then wait for ever.
    std::thread r([&, fd = s] { got = fwd::recvExact(fd, a.size() + b.size(), 5000); });
    EXPECT_EQ(forward_message_fast(c, iov, 2), (ssize_t)(a.size() + b.size()));
    r.join();
    ASSERT_EQ(got.size(), a.size() + b.size());
    EXPECT_EQ(got[999], 1);
    EXPECT_EQ(got[1000], 2);
    close(c);
    close(s);
}

TEST(cdevSocket, PeerOwnerDecidesAdmission) {
    uint16_t port;
    int l = listenLoopback(&port);
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    pid_t pid = fork();
    if (pid == 0) {
        // The group must change first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) _exit(3);
        char c;
        (void)!read(fd, &c, 1);  // until the parent closes
        // _exit ends the child without running the exit handlers it inherited from the test
        // process.
        _exit(0);
    }
    int s = accept(l, nullptr, nullptr);
    uid_t uid = 12345;
    EXPECT_EQ(cdev_peer_uid(s, &uid), 0);
    EXPECT_EQ(uid, nobody->pw_uid);
    uid_t saved = g_service_uid;
    // 4242 is not the peer's uid, so it is refused. The same connection is admitted once the
    // service uid matches.
    g_service_uid = 4242;
    EXPECT_FALSE(cdev_peer_allowed(s));
    g_service_uid = nobody->pw_uid;
    EXPECT_TRUE(cdev_peer_allowed(s));
    g_service_uid = saved;
    // Must come before waitpid: the child sits in read until this end is closed.
    close(s);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // our own connection: root
    auto [c, s2] = tcpPair();
    EXPECT_EQ(cdev_peer_uid(s2, &uid), 0);
    EXPECT_EQ(uid, getuid());
    close(c);
    close(s2);
    close(l);
}

// The text is an address, a slash and a port from 1 to 65535. A host name, a missing port and an
// overlong address all give -1.
TEST(cdevSocket, DecodeAddr) {
    sockaddr_storage ss;
    EXPECT_EQ(decode_addr("127.0.0.1/8080", &ss), 0);
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(ntohs(sock_addr_get_port_be((sockaddr *)&ss)), 8080);
    EXPECT_EQ(sock_addr_get_size((sockaddr *)&ss), 16u);
    EXPECT_EQ(decode_addr("::1/22", &ss), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(sock_addr_get_size((sockaddr *)&ss), 28u);
    sock_addr_inc_port((sockaddr *)&ss);
    EXPECT_EQ(ntohs(sock_addr_get_port_be((sockaddr *)&ss)), 23);
    for (const char *bad : {"127.0.0.1", "127.0.0.1/0", "127.0.0.1/65536", "nohost/80", "",
                            "0000000000000000000000000000000000000000000000000000/1"})
        EXPECT_EQ(decode_addr(bad, &ss), -1) << bad;
}
