/*
 * Tests the transport between daemon and device: choosing the mode from the device path, writing
 * and reading whole messages, the queue of received messages and the header helpers. Received
 * messages wait in g_p_recv_msg_list until read_cdev_iov fetches them by link id, a flush drops
 * them or the collector finds them too old or malformed. All of this lives in globals, so the
 * fixture resets the transport before and after each test.
 */
#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

#include "CdevTestUtil.h"

using namespace cdevtest;

namespace {

std::vector<std::string> g_opened;
// Returns a real descriptor whose other end is already closed, enough for setup but not for
// traffic.
int fakeOpen(const char *path) {
    g_opened.push_back(path);
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    close(sv[1]);
    return sv[0];
}

// Allocates with parts of 1024 bytes whatever mode is set, so a length up to that fits. len only
// sets the recorded lengths: the header is written in full even when a test asks for 31 bytes to
// get a malformed message.
common_io_buf *makeMsg(uint32_t link, size_t len = MSG_HEADER_LEN) {
    int saved = BUFSIZE;
    BUFSIZE = 1024;
    common_io_buf *m = alloc_common_io_buf(1);
    BUFSIZE = saved;
    m->iov[0].iov_len = len;
    m->iov_cnt = 1;
    m->total = (int64_t)len;
    get_msg_header(m)->local_link_id = link;
    return m;
}

class cdevTransport : public ::testing::Test {
protected:
    void SetUp() override { resetTransport(); }
    void TearDown() override { resetTransport(); }
};

}  // namespace

TEST_F(cdevTransport, DevicePathSelectsMode) {
    LogCapture log;
    g_dev_ops.open = fakeOpen;
    g_opened.clear();
    EXPECT_FALSE(setup_char_device("/dev/net_cdev0", 0));
    EXPECT_FALSE(setup_char_device("/dev/lcd10", 0));
    EXPECT_FALSE(setup_char_device("/tmp/whatever", 0));
    // The rejected paths never reached open: the name has to match in full, so net_cdev0 and lcd10
    // do not pass for net_cdev and lcd1.
    EXPECT_TRUE(g_opened.empty());
    EXPECT_TRUE(log.has("Failed to open /dev/net_cdev0, error code: "));
    EXPECT_TRUE(setup_char_device("/dev/lcd1", 0));
    EXPECT_EQ(BUFSIZE, 450);
    EXPECT_EQ(g_connect_mode, 1);
    // The next setup stores a new descriptor in g_cdev_fd, so the first is closed while it is
    // still known.
    close(g_cdev_fd);
    EXPECT_TRUE(setup_char_device("/dev/net_cdev", 0));
    EXPECT_EQ(BUFSIZE, 1024);
    EXPECT_EQ(g_connect_mode, 0);
    EXPECT_NE(g_send_buf, nullptr);
    EXPECT_EQ(g_write_iov_func, write_cdev_iov);
    ASSERT_EQ(g_opened.size(), 2u);
    EXPECT_EQ(g_opened[1], "/dev/net_cdev");
    EXPECT_TRUE(log.has("Open /dev/net_cdev successfully, fd: "));
}

TEST_F(cdevTransport, FailedOpenLoggedOncePerOutage) {
    LogCapture log;
    g_dev_ops.open = [](const char *) { errno = ENOENT; return -1; };
    EXPECT_FALSE(setup_char_device("/dev/lcd1", 0));
    EXPECT_FALSE(setup_char_device("/dev/lcd1", 0));
    std::string t = log.text();
    // The first and the last match are at the same place, so the second failure added no line.
    EXPECT_EQ(t.find("Failed to open /dev/lcd1"), t.rfind("Failed to open /dev/lcd1"));
    EXPECT_FALSE(g_record_log);
}

TEST_F(cdevTransport, CdevWriteWholeMessageOrNothing) {
    LogCapture log;
    useCdevMode();
    DevicePair dev;
    // 130072 + 1000 bytes make 131072, exactly the limit. The single byte in c takes the total to
    // 131073, and then nothing at all is sent, as the empty receive shows.
    std::vector<uint8_t> a(131072 - 1000, 7), b(1000, 8), c(1, 9);
    iovec ok[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(write_cdev_iov(ok, 2), 131072);
    std::vector<uint8_t> in(200000);
    EXPECT_EQ(recv(dev.bmc(), in.data(), in.size(), MSG_DONTWAIT), 131072);
    iovec big[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), 1}};
    EXPECT_EQ(write_cdev_iov(big, 3), -E2BIG);
    EXPECT_TRUE(log.has("too large message, current size is 131073"));
    EXPECT_EQ(recv(dev.bmc(), in.data(), in.size(), MSG_DONTWAIT), -1);
    uint8_t *saved = g_send_buf;
    // Without the send buffer a write fails with -ENOMEM. The pointer is put back afterwards so
    // that the buffer is not lost.
    g_send_buf = nullptr;
    EXPECT_EQ(write_cdev_iov(ok, 1), -ENOMEM);
    g_send_buf = saved;
}

TEST_F(cdevTransport, CdevReadSplitsIntoParts) {
    useCdevMode();
    DevicePair dev;
    // The sizes lie around the part size of 1024: 1025 needs a second part for one byte, and 5000
    // takes four full parts and one of 904.
    for (size_t size : {32u, 1023u, 1024u, 1025u, 5000u, 131072u}) {
        std::vector<uint8_t> out(size);
        for (size_t i = 0; i < size; i++) out[i] = (uint8_t)(i * 7);
        ASSERT_EQ(send(dev.bmc(), out.data(), out.size(), 0), (ssize_t)size);
        common_io_buf *m = alloc_common_io_buf(1);
        EXPECT_EQ(cdev_buf_recv_iov(g_cdev_fd, m), (int64_t)size);
        std::vector<uint8_t> got;
        for (uint64_t i = 0; i < m->iov_cnt; i++) {
            auto *p = (uint8_t *)m->iov[i].iov_base;
            got.insert(got.end(), p, p + m->iov[i].iov_len);
        }
        EXPECT_EQ(got, out) << size;
        // This size fills all 128 parts, so the receive stops before it has seen the end of the
        // message. It takes one more call, which returns 0, to get past it.
        if (size == 131072) {
            EXPECT_EQ(m->iov_cnt, 128u);
            common_io_buf *e = alloc_common_io_buf(1);
            EXPECT_EQ(cdev_buf_recv_iov(g_cdev_fd, e), 0);  // the end of that message
            free_common_io_buf(e);
        }
        free_common_io_buf(m);
    }
}

TEST_F(cdevTransport, QueueOrderReuseAndFlush) {
    LogCapture log;
    common_io_buf *other = makeMsg(9);
    common_io_buf *first = makeMsg(5), *second = makeMsg(5);
    // One byte short of the 32 byte header, so it stays in the queue but is skipped by every read
    // for link 5.
    common_io_buf *bad = makeMsg(5, 31);
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, other), 0);
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, bad), 0);
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, first), 0);
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, second), 0);
    EXPECT_EQ(read_cdev_iov(5), first);
    EXPECT_EQ(read_cdev_iov(5), second);
    EXPECT_EQ(read_cdev_iov(5), nullptr);  // the malformed one is never returned
    EXPECT_TRUE(log.has("invalid iov,iov 1/31."));
    // an emptied entry is reused at the tail: arrival order holds
    common_io_buf *third = makeMsg(9);
    // Reading first and second emptied their entries but left them in the list, so adding third
    // does not make it longer.
    int before = g_list_length;
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, third), 0);
    EXPECT_EQ(g_list_length, before);
    EXPECT_EQ(read_cdev_iov(9), other);
    EXPECT_EQ(read_cdev_iov(9), third);
    // A message that has been read belongs to the caller, who has to free it.
    free_common_io_buf(first);
    free_common_io_buf(second);
    free_common_io_buf(other);
    free_common_io_buf(third);
    // flush
    for (int i = 0; i < 3; i++) enqueue_msg(&g_p_recv_msg_list, makeMsg(77));
    common_io_buf *keep = makeMsg(78);
    enqueue_msg(&g_p_recv_msg_list, keep);
    cdev_flush_old_link_msg(77);
    EXPECT_TRUE(log.has("Flushed 3 link msg in total"));
    EXPECT_EQ(read_cdev_iov(78), keep);
    free_common_io_buf(keep);
    // the collector frees the malformed message
    EXPECT_EQ(garbage_collect_once(monotonic_seconds()), 1);
}

TEST_F(cdevTransport, QueueFullFailsAndReportsOnce) {
    LogCapture log;
    std::vector<common_io_buf *> msgs;
    int room = MAX_LIST_LENGTH;
    for (int i = 0; i < room; i++) {
        common_io_buf *m = makeMsg(1000 + i);
        ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, m), 0);
        msgs.push_back(m);
    }
    EXPECT_EQ(g_list_length, MAX_LIST_LENGTH);
    common_io_buf *extra = makeMsg(1);
    EXPECT_EQ(enqueue_msg(&g_p_recv_msg_list, extra), -1);
    // A failed enqueue leaves the message with the caller, so it can be tried again and must be
    // freed here.
    EXPECT_EQ(enqueue_msg(&g_p_recv_msg_list, extra), -1);
    std::string t = log.text();
    EXPECT_NE(t.find("message list reached max length"), std::string::npos);
    EXPECT_EQ(t.find("message list reached max length"), t.rfind("message list reached max length"));
    free_common_io_buf(extra);
    // nothing is freed before its time, everything after
    time_t oldest = monotonic_seconds(), newest = 0;
    for (msg_list_entry *e = g_p_recv_msg_list; e != nullptr; e = e->next) {
        oldest = std::min(oldest, e->enqueue_time);
        newest = std::max(newest, e->enqueue_time);
    }
    // A message exactly MSG_TIMEOUT old is kept, one second more and it goes. Using the oldest and
    // newest times allows for a clock that ticked while the queue was filled.
    EXPECT_EQ(garbage_collect_once(oldest + MSG_TIMEOUT), 0);
    EXPECT_EQ(garbage_collect_once(newest + MSG_TIMEOUT + 1), MAX_LIST_LENGTH);
}

TEST_F(cdevTransport, HeaderHelpers) {
    LogCapture log;
    EXPECT_EQ(sizeof(msg_header), 32u);
    EXPECT_FALSE(is_check_connection_response(nullptr));
    EXPECT_TRUE(log.has("Invalid header found, bye!"));
    msg_header h{};
    h.type = MSG_CONNECT_RESPONSE;
    EXPECT_TRUE(is_check_connection_response(&h));
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    node *n = alloc_node(sv[0], -1);
    // The request is built in the node's io_buf, so a node without one cannot send it.
    EXPECT_EQ(send_connection_request(n, sv[0], htons(443), 1), -1);
    EXPECT_TRUE(log.has("Insufficient buf for connection request."));
    n->io_buf = makeMsg(0, 1024);
    EXPECT_EQ(send_connection_request(n, sv[0], htons(443), 1), 0);
    msg_header got{};
    ASSERT_EQ(read(sv[1], &got, sizeof(got)), 32);
    EXPECT_EQ(got.source, 1);
    EXPECT_EQ(ntohs(got.port), 443);
    EXPECT_EQ(got.protocol, 1);
    EXPECT_EQ(got.type, 0);
    h.local_link_id = 0xabcdef;
    // The answer's link id lands in the header of the node's own buffer.
    EXPECT_EQ(copy_connection_response_header(n, &h), 0);
    EXPECT_EQ(get_msg_header(n->io_buf)->local_link_id, 0xabcdefu);
    EXPECT_EQ(copy_connection_response_header(n, nullptr), -1);
    free_node(n);
    close(sv[1]);
}

// A message's age is measured on the monotonic clock: a step of the wall
// clock neither keeps stale messages for as long as the step nor drops new
// ones early.
TEST_F(cdevTransport, MessagesExpireOnTheMonotonicClock) {
    common_io_buf *m = makeMsg(4242);
    ASSERT_EQ(enqueue_msg(&g_p_recv_msg_list, m), 0);
    const time_t now = monotonic_seconds();
    // The collector takes the time as an argument, so expiry can be tested by passing a later time
    // instead of waiting.
    EXPECT_EQ(garbage_collect_once(now), 0);
    EXPECT_EQ(garbage_collect_once(now + MSG_TIMEOUT + 2), 1);
    EXPECT_EQ(read_cdev_iov(4242), nullptr);
}
