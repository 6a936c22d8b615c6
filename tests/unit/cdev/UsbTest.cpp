/*
 * Checks how messages are cut into tokened, numbered slices for the USB device and put together
 * again, with sockets in place of the device. Outgoing messages go through write_iov_to_usb and
 * are taken off the far end with readPacket. Incoming ones are built by hand with sendSlice,
 * queued, and then read back through read_iov_from_usb into a common_io_buf. The device descriptor
 * and the table of device calls are globals, which the last test replaces to make writes fail.
 */
#include <errno.h>

#include <cstring>

#include "CdevTestUtil.h"
#include "FwdPeer.h"

using namespace cdevtest;
using fwd::Bytes;

namespace {

// The transport is reset on both sides of a test because g_cdev_fd and g_dev_ops outlive it. The
// write failure test leaves its own open function in place and relies on this.
class cdevUsb : public ::testing::Test {
protected:
    void SetUp() override { resetTransport(); }
    void TearDown() override { resetTransport(); }
};

// Takes one packet written by the host side. The buffer is twice the packet size so that an
// overlong packet shows up as a wrong length instead of being cut to the right one. MSG_DONTWAIT
// turns a missing packet into a failed check rather than a hang.
packet_node_header readPacket(int fd, Bytes *payload = nullptr) {
    uint8_t pkt[USB_PACKET_SIZE * 2];
    ssize_t n = recv(fd, pkt, sizeof(pkt), MSG_DONTWAIT);
    EXPECT_EQ(n, USB_PACKET_SIZE);
    packet_node_header h;
    std::memcpy(&h, pkt, sizeof(h));
    // Packets in this direction carry no start flag, so the data follows the 12 header bytes
    // directly. The packet has a fixed size, so cut_packet_len is what separates data from
    // filling.
    if (payload) payload->assign(pkt + 12, pkt + 12 + h.cut_packet_len);
    return h;
}

// Builds a packet as flagOffset zero bytes, the flag FF FF, the 12-byte header and the data. With
// offset 9 and 40 data bytes that makes 9 + 2 + 12 + 40 = 63 bytes. A cutLen other than UINT32_MAX
// puts a false length into the header.
void sendSlice(int fd, uint32_t token, uint32_t number, const Bytes &data, size_t flagOffset = 0,
               uint32_t cutLen = UINT32_MAX) {
    Bytes pkt(flagOffset + 2 + 12 + data.size(), 0);
    pkt[flagOffset] = pkt[flagOffset + 1] = 0xFF;
    packet_node_header h{token, number, cutLen == UINT32_MAX ? (uint32_t)data.size() : cutLen};
    std::memcpy(pkt.data() + flagOffset + 2, &h, sizeof(h));
    std::memcpy(pkt.data() + flagOffset + 14, data.data(), data.size());
    // ASSERT_EQ leaves this helper only; the calling test is marked failed but runs on.
    ASSERT_EQ(send(fd, pkt.data(), pkt.size(), 0), (ssize_t)pkt.size());
}

Bytes gather(const common_io_buf *m) {
    Bytes out;
    for (uint64_t i = 0; i < m->iov_cnt; i++) {
        auto *p = (const uint8_t *)m->iov[i].iov_base;
        out.insert(out.end(), p, p + m->iov[i].iov_len);
    }
    return out;
}

}  // namespace

TEST_F(cdevUsb, FillPacketNodeHeader) {
    struct Case {
        uint64_t index, count;
        // The token follows from the position: 3 for a slice that is alone (a count of 0 is
        // treated like 1), 1 for the first of several, 0 for a middle one and 2 for the last.
        uint32_t number, token;
    } cases[] = {{0, 1, 0, 3}, {0, 0, 0, 3}, {0, 3, 0, 1}, {1, 3, 1, 0}, {2, 3, 2, 2}};
    for (const auto &c : cases) {
        packet_node_header h{};
        fill_packet_node_header(&h, c.index, c.count, 77, c.number);
        EXPECT_EQ(h.token, c.token);
        EXPECT_EQ(h.number, c.number);
        EXPECT_EQ(h.cut_packet_len, 77u);
    }
}

TEST_F(cdevUsb, MessageWriteSlices) {
    DevicePair dev;
    Bytes hdr(32, 0xAB);
    iovec one[1] = {{hdr.data(), hdr.size()}};
    EXPECT_EQ(write_iov_to_usb(one, 1), 32);
    auto h = readPacket(dev.bmc());
    EXPECT_EQ(h.token, 3u);
    EXPECT_EQ(h.number, 0u);
    EXPECT_EQ(h.cut_packet_len, 32u);

    Bytes a(450, 1), b(450, 2), c(450, 3);
    iovec three[3] = {{a.data(), 450}, {b.data(), 450}, {c.data(), 450}};
    // One iovec becomes one packet, and the result counts data without headers: 3 * 450 = 1350.
    EXPECT_EQ(write_iov_to_usb(three, 3), 1350);
    uint32_t tokens[3] = {1, 0, 2};
    for (uint32_t i = 0; i < 3; i++) {
        Bytes p;
        auto s = readPacket(dev.bmc(), &p);
        EXPECT_EQ(s.token, tokens[i]);
        EXPECT_EQ(s.number, i);
        EXPECT_EQ(p, Bytes(450, (uint8_t)(i + 1)));
    }
    // 450 bytes fit into a slice and 451 do not. With a count of 0 the oversized element is not
    // looked at and the answer is 0.
    Bytes big(451);
    iovec tooBig[1] = {{big.data(), big.size()}};
    EXPECT_EQ(write_iov_to_usb(tooBig, 1), -1);
    EXPECT_EQ(write_iov_to_usb(tooBig, 0), 0);
}

TEST_F(cdevUsb, ReadReassemblesAndChecksSlices) {
    LogCapture log;
    DevicePair dev;
    common_io_buf *m = alloc_common_io_buf(1);
    // flag at offset 9 is found, at 10 it is not
    sendSlice(dev.bmc(), 3, 0, Bytes(40, 0x10), 10);
    sendSlice(dev.bmc(), 3, 0, Bytes(40, 0x11), 9);
    EXPECT_EQ(read_iov_from_usb(g_cdev_fd, m), 40);
    EXPECT_EQ(gather(m), Bytes(40, 0x11));
    EXPECT_TRUE(log.has("recv: cannot find node start flag"));

    // wrong first slices, then slices 0 and 1, a refused 3, then 2
    sendSlice(dev.bmc(), 1, 1, Bytes(450, 1));
    // Number 0 is right here, but token 0 marks a middle slice and cannot open a message.
    sendSlice(dev.bmc(), 0, 0, Bytes(450, 1));
    // The header claims 451 bytes while 450 are carried.
    sendSlice(dev.bmc(), 1, 0, Bytes(450, 1), 0, 451);
    sendSlice(dev.bmc(), 1, 0, Bytes(450, 1));
    sendSlice(dev.bmc(), 0, 1, Bytes(450, 2));
    sendSlice(dev.bmc(), 0, 1, Bytes(450, 2));  // a repetition is not stored twice
    // Slice 2 is due, so number 3 is dropped, yet slices 0 and 1 are kept and the message can
    // still be completed.
    sendSlice(dev.bmc(), 2, 3, Bytes(10, 4));
    sendSlice(dev.bmc(), 2, 2, Bytes(10, 3));
    // The buffer still holds the 40 bytes of the first read. The total of 450 + 450 + 10 = 910
    // shows that a new read replaces them.
    EXPECT_EQ(read_iov_from_usb(g_cdev_fd, m), 910);
    EXPECT_EQ(m->iov_cnt, 3u);
    Bytes want(450, 1);
    want.insert(want.end(), 450, 2);
    want.insert(want.end(), 10, 3);
    EXPECT_EQ(gather(m), want);
    for (const char *line : {"recv: first slice: wrong number", "recv: first slice: token 0 is wrong",
                             "recv: wrong cut_packet_len", "recv: middle slice: wrong number"})
        EXPECT_TRUE(log.has(line)) << line;
    free_common_io_buf(m);
}

TEST_F(cdevUsb, NewFirstSliceAfterLostSliceStartsOver) {
    LogCapture log;
    DevicePair dev;
    common_io_buf *m = alloc_common_io_buf(1);
    sendSlice(dev.bmc(), 1, 0, Bytes(450, 1));
    // slice 1 lost; the last one is refused
    sendSlice(dev.bmc(), 2, 2, Bytes(20, 3));
    // the next message arrives whole
    sendSlice(dev.bmc(), 3, 0, Bytes(32, 9));
    // Token 3 opens a complete message, so the 450 bytes gathered before are thrown away: 32, not
    // 482.
    EXPECT_EQ(read_iov_from_usb(g_cdev_fd, m), 32);
    EXPECT_EQ(gather(m), Bytes(32, 9));
    EXPECT_TRUE(log.has("recv: new message starts"));
    free_common_io_buf(m);
}

TEST_F(cdevUsb, FullMessageStopsAt128Parts) {
    DevicePair dev;
    common_io_buf *m = alloc_common_io_buf(1);
    Bytes msg(128 * 450 + 100, 5);
    for (auto &pkt : fwd::sliceForHost(msg)) send(dev.bmc(), pkt.data(), pkt.size(), 0);
    // The message has 57700 bytes, but the read ends at 128 parts with 57600; the remaining 100
    // are not in the result.
    EXPECT_EQ(read_iov_from_usb(g_cdev_fd, m), 128 * 450);
    EXPECT_EQ(m->iov_cnt, 128u);
    free_common_io_buf(m);
}

namespace {
int g_writeCalls, g_openCalls;
int g_sv[2] = {-1, -1};
ssize_t failingWrite(int, const void *, size_t) {
    g_writeCalls++;
    errno = ENODEV;
    return -1;
}
// Plays the device node: the caller gets one end of a new socket pair, and g_sv keeps the latest
// pair so that the test can close the far end.
int reopen(const char *path) {
    g_openCalls++;
    EXPECT_STREQ(path, "/dev/lcd1");
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, g_sv);
    return g_sv[0];
}
}  // namespace

TEST_F(cdevUsb, WriteFailureReopensDeviceAndRetries) {
    LogCapture log;
    g_writeCalls = g_openCalls = 0;
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    g_cdev_fd = sv[0];
    g_dev_ops.write = failingWrite;
    g_dev_ops.open = reopen;
    Bytes hdr(32, 1);
    iovec one[1] = {{hdr.data(), hdr.size()}};
    EXPECT_LT(write_iov_to_usb(one, 1), 0);
    // One first try and ten repetitions. The device is reopened after the last failure too, so a
    // usable descriptor is left behind, which the second half of this test needs.
    EXPECT_EQ(g_writeCalls, 11);
    EXPECT_EQ(g_openCalls, 11);
    EXPECT_TRUE(log.has("send: Failed to write usb, ret: -1, errno: 19 g_cdev_fd\xef\xbc\x9a"));
    // with a working write the reopened device carries the packet
    g_dev_ops.write = cdev_default_dev_ops.write;
    EXPECT_EQ(write_iov_to_usb(one, 1), 32);
    close(sv[1]);
    close(g_sv[1]);
}
