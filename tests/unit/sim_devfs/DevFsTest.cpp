/*
 * Tests device files that a FUSE mount serves from a temporary directory, seen from both ends at
 * once. The test body plays the host program with plain open, read, write, poll and epoll calls,
 * and plays the far end through the device objects, which push messages to the host and pop those
 * it wrote. The fixture mounts a fresh file system with four devices per test and skips the test
 * where FUSE cannot be used. Cases about waiting put the blocking call in a second thread, then
 * push a message, remove the device, send a signal or stop the file system.
 */
#include "sim/devfs/DevFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using sim::devfs::Bytes;
using sim::devfs::DevFs;
using sim::devfs::DeviceOptions;
using sim::devfs::ReadMode;

// Byte i is i * 7 + seed modulo 256, so pattern(3, 5) is 5, 12, 19. Two seeds that differ modulo
// 256 give buffers that differ in every byte.
Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// The spaces around the path make it match a whole field of the mount table: /tmp/a is not found
// in a line for /tmp/ab.
bool isMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + path + " ") != std::string::npos) return true;
  return false;
}

class simDevFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!DevFs::available(&reason)) GTEST_SKIP() << reason;
    // mkdtemp writes the final name into this array, so it must not be a string literal.
    char tmpl[] = "/tmp/sim_devfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs_ = std::make_unique<DevFs>(dir_);
    dev_ = fs_->addDevice({"net_cdev"});
    split_ = fs_->addDevice({"lcd1"});
    trunc_ = fs_->addDevice({"trunc", ReadMode::Truncate});
    big_ = fs_->addDevice({"toobig", ReadMode::TooBig});
    std::string err;
    if (!fs_->start(&err)) {
      // TearDown still runs after a skip. With fs_ null it calls no stop(), while dir_ stays set
      // and is still checked for a leftover mount.
      fs_.reset();
      rmdir(dir_.c_str());
      GTEST_SKIP() << "FUSE mount not possible here: " << err;
    }
  }
  // Also runs after a test that has itself called stop(), so stop() has to bear a second call.
  // rmdir removes only an empty directory, hence the unmount comes first.
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (fs_) fs_->stop();
    if (!dir_.empty()) {
      EXPECT_FALSE(isMounted(dir_));
      rmdir(dir_.c_str());
    }
  }
  // A failed open is not recorded and returns -1 with errno as open left it, so callers can print
  // or check it.
  int openDev(const std::string& name, int flags = O_RDWR) {
    int fd = ::open((dir_ + "/" + name).c_str(), flags);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // Forgets the descriptor before closing it: otherwise TearDown would close the same number
  // again, which a later open may have been given.
  void closeFd(int fd) {
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    close(fd);
  }

  std::string dir_;
  std::unique_ptr<DevFs> fs_;
  std::shared_ptr<sim::devfs::Device> dev_, split_, trunc_, big_;
  std::vector<int> fds_;
};

TEST_F(simDevFs, FilesAppearInTheMount) {
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/net_cdev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(stat((dir_ + "/absent").c_str(), &st), 0);
  std::set<std::string> names;
  // directory_iterator leaves out "." and "..", so the set must equal the device names exactly.
  for (auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"net_cdev", "lcd1", "trunc", "toobig"}));
  EXPECT_EQ(dev_->path(), dir_ + "/net_cdev");
}

TEST_F(simDevFs, EveryWriteAndReadIsOneMessage) {
  // The agent opens the device read-write, append and exclusive.
  int fd = openDev("net_cdev", O_RDWR | O_APPEND | O_EXCL);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Sizes lie on and around 256, 1024 and 4096; the largest shows that a 128 KiB write still
  // arrives as one message.
  for (size_t size : {1u, 2u, 5u, 255u, 256u, 1023u, 1024u, 1025u, 4095u, 4096u, 131072u}) {
    SCOPED_TRACE(size);
    Bytes out = pattern(size, static_cast<uint8_t>(size));
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(size));
    // The time limit turns a lost message into a failure instead of a hang.
    auto got = dev_->popFromHost(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, out);

    // The seed is one more than that of the written data, so getting the written bytes back would
    // not pass.
    Bytes in = pattern(size, static_cast<uint8_t>(size + 1));
    dev_->pushToHost(in);
    // 100 spare bytes let the read return more than the message if the device ever joined or
    // padded messages.
    Bytes buf(size + 100);
    ASSERT_EQ(read(fd, buf.data(), buf.size()), static_cast<ssize_t>(size));
    buf.resize(size);
    EXPECT_EQ(buf, in);
  }
  // Two queued messages come out by two reads, in order.
  dev_->pushToHost({1, 2, 3});
  dev_->pushToHost({4, 5});
  uint8_t buf[255];
  // The buffer has room for both messages (3 + 2 bytes), yet a read must stop at the end of the
  // first.
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 3);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 2);
  EXPECT_EQ(buf[0], 4);
}

// Compares what becomes of a message that does not fit the read buffer. By default the rest comes
// with the next reads: 2500 gives 1024, 1024 and 452. Truncate drops the remaining 1476 bytes, and
// TooBig fails the read.
TEST_F(simDevFs, ShortReadBuffers) {
  struct Case {
    const char* device;
    size_t message;
    std::vector<ssize_t> reads;  // results of successive 1024-byte reads
  };
  const std::vector<Case> cases = {
      {"lcd1", 2500, {1024, 1024, 452}},
      {"lcd1", 2048, {1024, 1024, 0}},  // the empty read ends the message
      {"lcd1", 100, {100}},
      {"trunc", 2500, {1024}},
      {"toobig", 100, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.message));
    // Non-blocking, so that the read after the last expected one reports EAGAIN rather than
    // waiting.
    int fd = openDev(c.device, O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Bytes msg = pattern(c.message);
    fs_->device(c.device)->pushToHost(msg);
    Bytes got;
    for (ssize_t expect : c.reads) {
      uint8_t buf[1024];
      ssize_t n = read(fd, buf, sizeof(buf));
      // Must be fatal: with n at -1 the insert below would get an end before its start.
      ASSERT_EQ(n, expect);
      got.insert(got.end(), buf, buf + n);
    }
    // Compares only the bytes received, so for Truncate it checks the first 1024 of 2500.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), msg.begin()));
    uint8_t buf[1024];
    // Shows that nothing is left over, neither a dropped tail nor a second end marker.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    closeFd(fd);
  }
  // A message larger than the buffer on a TooBig device stays queued.
  int fd = openDev("toobig");
  ASSERT_GE(fd, 0);
  big_->pushToHost(pattern(300));
  uint8_t small[255];
  EXPECT_EQ(read(fd, small, sizeof(small)), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  uint8_t large[512];
  // The same 300 bytes that did not fit into 255 are delivered once the buffer is large enough.
  EXPECT_EQ(read(fd, large, sizeof(large)), 300);
}

TEST_F(simDevFs, NonBlockingReadGivesEagain) {
  int fd = openDev("net_cdev", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  uint8_t buf[255];
  EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The failed read leaves the descriptor usable: the next message arrives through it.
  dev_->pushToHost({9});
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 1);
}

TEST_F(simDevFs, BlockingReadWaitsForTheBmc) {
  int fd = openDev("net_cdev");
  ASSERT_GE(fd, 0);
  // read never returns -2, so this value means "not returned yet".
  std::atomic<ssize_t> result{-2};
  Bytes got(255);
  std::thread reader([&] { result = read(fd, got.data(), got.size()); });
  // The reader is parked in the file system until a message comes.
  while (dev_->openCount() == 0) std::this_thread::yield();
  // A pushed message stays queued until it is read, so the outcome is the same whether or not the
  // reader has blocked yet.
  dev_->pushToHost({0x01, 0x04, 0xC4, 0x07, 0x01, 0x00});
  reader.join();
  EXPECT_EQ(result.load(), 6);
  EXPECT_EQ(got[3], 0x07);
}

TEST_F(simDevFs, PollAndEpollReportReadable) {
  int fd = openDev("net_cdev");
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);  // POLLOUT is always there
  EXPECT_FALSE(p.revents & POLLIN);
  EXPECT_TRUE(p.revents & POLLOUT);

  // A poll that waits is woken by a message.
  std::thread waiter([&] {
    struct pollfd q = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, -1), 1);
    EXPECT_TRUE(q.revents & POLLIN);
  });
  // Gives the waiter time to enter poll. If it comes later, it finds the message already queued
  // and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev_->pushToHost({1, 2, 3, 4, 5});
  waiter.join();

  uint8_t buf[255];
  // Empties the queue, since the epoll part below starts by expecting nothing to read.
  ASSERT_EQ(read(fd, buf, sizeof(buf)), 5);

  // epoll, as the agent waits for input: EPOLLIN | EPOLLRDNORM.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDNORM;
  ev.data.fd = fd;
  // Linux refuses with EPERM a file that has no poll support, as regular files on disk have none;
  // success here depends on the file system offering it.
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0) << strerror(errno);
  struct epoll_event out[1];
  EXPECT_EQ(epoll_wait(ep, out, 1, 0), 0);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev_->pushToHost({7, 7, 7, 7, 7, 7});
  });
  ASSERT_EQ(epoll_wait(ep, out, 1, -1), 1);
  EXPECT_TRUE(out[0].events & EPOLLIN);
  waker.join();
  // Level-triggered: still readable until read.
  EXPECT_EQ(epoll_wait(ep, out, 1, 0), 1);
  ASSERT_EQ(read(fd, buf, sizeof(buf)), 6);
  EXPECT_EQ(epoll_wait(ep, out, 1, 0), 0);
  close(ep);
}

// All openers share one queue per device: b reads first and gets the older message, 10, and a gets
// 20. openCount() falls as files are closed, while openedTotal() keeps counting: 2 opens, then 1
// more, make 3.
TEST_F(simDevFs, SeveralOpenersAndReopen) {
  int a = openDev("net_cdev");
  int b = openDev("net_cdev");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(dev_->openCount(), 2u);
  uint8_t one = 1, two = 2;
  ASSERT_EQ(write(a, &one, 1), 1);
  ASSERT_EQ(write(b, &two, 1), 1);
  EXPECT_EQ(dev_->popFromHost(std::chrono::seconds(5)), Bytes{1});
  EXPECT_EQ(dev_->popFromHost(std::chrono::seconds(5)), Bytes{2});
  dev_->pushToHost({10});
  dev_->pushToHost({20});
  uint8_t buf[16];
  ASSERT_EQ(read(b, buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 10);
  ASSERT_EQ(read(a, buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 20);
  closeFd(a);
  closeFd(b);
  // Release reaches the file system after close returns.
  while (dev_->openCount() != 0) std::this_thread::yield();
  int c = openDev("net_cdev");
  ASSERT_GE(c, 0);
  EXPECT_EQ(dev_->openedTotal(), 3u);
  dev_->pushToHost({30});
  ASSERT_EQ(read(c, buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 30);
}

TEST_F(simDevFs, DeviceCanVanishAndReturn) {
  int fd = openDev("net_cdev");
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> result{-2};
  std::atomic<int> readErr{0};
  std::thread reader([&] {
    uint8_t buf[255];
    result = read(fd, buf, sizeof(buf));
    // errno belongs to the thread, so the reader has to save its own for the test body.
    readErr = errno;
  });
  while (dev_->openCount() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Removal must wake the read that is already waiting. Afterwards a descriptor still held gets
  // ENODEV, while opening the name gets ENOENT.
  dev_->setPresent(false);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(readErr.load(), ENODEV);
  uint8_t byte = 1;
  EXPECT_EQ(write(fd, &byte, 1), -1);
  EXPECT_EQ(errno, ENODEV);
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  // poll reports POLLERR even though only POLLIN was asked for.
  EXPECT_TRUE(p.revents & POLLERR);
  EXPECT_LT(::open(dev_->path().c_str(), O_RDWR), 0);
  EXPECT_EQ(errno, ENOENT);
  dev_->setPresent(true);
  int again = openDev("net_cdev");
  ASSERT_GE(again, 0);
  EXPECT_EQ(write(again, &byte, 1), 1);
}

// Empty but needed: an ignored signal would not interrupt the read, and the default action of
// SIGUSR1 ends the process.
void onUsr1(int) {}

TEST_F(simDevFs, SignalInterruptsABlockedRead) {
  struct sigaction sa {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: the read returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  int fd = openDev("net_cdev");
  ASSERT_GE(fd, 0);
  std::atomic<bool> started{false};
  std::atomic<ssize_t> result{-2};
  std::atomic<int> readErr{0};
  std::thread reader([&] {
    started = true;
    uint8_t buf[255];
    result = read(fd, buf, sizeof(buf));
    readErr = errno;
  });
  while (!started) std::this_thread::yield();
  // Repeat until the read has returned: a signal that lands before the
  // read call is simply absorbed.
  while (result.load() == -2) {
    // The handle stays valid even if the thread has just ended, because it is joined only after
    // this loop.
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(readErr.load(), EINTR);
  // Signal actions belong to the whole process, so the old one is put back for later tests.
  sigaction(SIGUSR1, &old, nullptr);
  // The device goes on working.
  dev_->pushToHost({1});
  uint8_t buf[8];
  // The interrupted read must not swallow the next message: it goes to this read.
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 1);
}

TEST_F(simDevFs, StopFailsBlockedReadersAndUnmounts) {
  int fd = openDev("net_cdev");
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> result{-2};
  std::thread reader([&] {
    uint8_t buf[255];
    result = read(fd, buf, sizeof(buf));
  });
  while (dev_->openCount() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stops while a descriptor is open and a read is waiting; the mount must go all the same, and
  // the old descriptor must fail from then on.
  fs_->stop();
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(isMounted(dir_));
  uint8_t byte = 1;
  EXPECT_EQ(write(fd, &byte, 1), -1);
}

}  // namespace
