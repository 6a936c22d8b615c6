// The device reader when the device goes away (the driver unloads, the BMC
// side closes): it backs off instead of spinning, logs the loss once and
// reads again once the device opens again.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CdevTestUtil.h"

using namespace cdevtest;

namespace {

std::atomic<int> g_readerOpens{0};
std::atomic<int> g_readerOpenFd{-1};  // handed out by the next open, -1: the open fails
int readerOpen(const char *) {
    ++g_readerOpens;
    int fd = g_readerOpenFd.exchange(-1);
    if (fd < 0) errno = ENOENT;
    return fd;
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class cdevReader : public ::testing::Test {
protected:
    void SetUp() override {
        resetTransport();
        cdev_reader_reset();
        useCdevMode();
        g_readerOpens = 0;
        g_readerOpenFd = -1;
    }
    void TearDown() override {
        if (g_cdev_fd >= 0) {
            cdev_dev_detach(g_cdev_fd);
            close(g_cdev_fd);
            g_cdev_fd = -1;
        }
        for (int fd : owned) close(fd);
        cdev_reader_reset();
        resetTransport();
    }
    // A device whose BMC end is `*bmc`; the daemon's end becomes the device.
    int newDevice(int *bmc) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        cdev_dev_attach_seqpacket(sv[0]);
        *bmc = sv[1];
        owned.push_back(sv[1]);
        return sv[0];
    }
    // Runs the reader's passes for `ms` of wall time (or until `until`).
    template <class Pred>
    void readFor(int ms, Pred until) {
        common_io_buf *buf = nullptr;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !until()) (void)read_thread_once(&buf);
        free_common_io_buf(buf);
    }
    std::vector<int> owned;
};

}  // namespace

TEST_F(cdevReader, AGoneDeviceIsLoggedOnceAndRetriedWithBackOffUntilItIsBack) {
    LogCapture log;
    g_dev_ops.open = readerOpen;
    int bmc = -1;
    g_cdev_fd = newDevice(&bmc);
    // The BMC side goes away: every read of the device now fails (ENODEV).
    close(bmc);
    owned.clear();
    readFor(700, [] { return false; });
    EXPECT_TRUE(cdev_device_gone());
    EXPECT_EQ(g_cdev_fd, -1);
    // One line for the loss, none per try; the opens are spaced out
    // (100, 200, 400 ms ...), not tried every few milliseconds.
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "error code: 19"), 1u) << text;
    EXPECT_EQ(countOf(text, "Failed to open"), 0u) << text;
    EXPECT_GE(g_readerOpens.load(), 1);
    EXPECT_LE(g_readerOpens.load(), 4);

    // The device comes back: it is opened and read again.
    int bmc2 = -1;
    g_readerOpenFd = newDevice(&bmc2);
    readFor(10000, [] { return !cdev_device_gone(); });
    ASSERT_FALSE(cdev_device_gone());
    EXPECT_GE(g_cdev_fd, 0);
    EXPECT_TRUE(log.has("The device is back, reading it again."));
    uint8_t msg[MSG_HEADER_LEN] = {};
    ASSERT_EQ(send(bmc2, msg, sizeof(msg), 0), (ssize_t)sizeof(msg));
    common_io_buf *buf = nullptr;
    int got = -1;
    for (int i = 0; i < 50 && got != 0; ++i) got = read_thread_once(&buf);
    free_common_io_buf(buf);
    EXPECT_EQ(got, 0);
}
