/*
 * Drives a watchdog through one open descriptor. open() settles whether the node takes ioctl calls
 * or records lines, and request() and writeMagic() follow that choice, so open() has to come
 * first; without it they throw EBADF. System call failures are thrown as std::system_error with
 * the errno value, except in the destructor.
 */
#include "lib/Linux/watchDog/WatchDog.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/common/host/HostPath.h"

namespace Linux {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// True when a fake host tree is in use and `path` lies below its root.
bool underFakeHostRoot(const std::string& path) {
    // Closing slashes are cut so that "/srv/fake/" and "/srv/fake" compare alike; the slash test
    // below then keeps "/srv/fake2/x" out. A path with "/../" is refused, as it could lead out of
    // the root despite its prefix.
    std::string root = HostPath::root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root == "/") return false;
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/' &&
           path.find("/../") == std::string::npos;
}

}  // namespace

// Calls ::close directly, because close() can throw. It does not send the magic character; a
// caller that wants it sent has to call writeMagic() first.
WatchDogDevice::~WatchDogDevice() {
    if (fd_ >= 0) ::close(fd_);
}

void WatchDogDevice::open(const std::string& path) {
    if (fd_ >= 0) close();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(errno, "open " + path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Saved before ::close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        fail(err, "stat " + path);
    }
    if (!S_ISCHR(st.st_mode) && !(S_ISREG(st.st_mode) && underFakeHostRoot(path))) {
        ::close(fd);
        fail(ENODEV, path + " is not a device");
    }
    recordFile_ = S_ISREG(st.st_mode);
    // New records go after those of earlier runs; without the seek they would overwrite the file
    // from its start.
    if (recordFile_ && ::lseek(fd, 0, SEEK_END) < 0) {
        const int err = errno;
        ::close(fd);
        fail(err, "seek " + path);
    }
    fd_ = fd;
}

void WatchDogDevice::writeAll(const std::string& bytes) {
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done, and a call interrupted
    // by a signal is repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "write watchdog");
        }
        done += static_cast<size_t>(n);
    }
}

int WatchDogDevice::request(unsigned long req, int32_t* arg, const std::string& record) {
    if (fd_ < 0) fail(EBADF, record);
    if (recordFile_) {
        writeAll(record + "\n");
        return 0;
    }
    const int r = arg ? ::ioctl(fd_, req, arg) : ::ioctl(fd_, req, 0);
    if (r < 0) fail(errno, record);
    return r;
}

int WatchDogDevice::setOptions(int32_t option) {
    int32_t v = option;
    return request(WDIOC_SETOPTIONS, &v, "WDIOC_SETOPTIONS " + std::to_string(option));
}

int WatchDogDevice::setTimeout(int32_t seconds) {
    // A local copy, because the kernel may write the timeout it really set back through the
    // pointer.
    int32_t v = seconds;
    return request(WDIOC_SETTIMEOUT, &v, "WDIOC_SETTIMEOUT " + std::to_string(seconds));
}

int WatchDogDevice::keepAlive() { return request(WDIOC_KEEPALIVE, nullptr, "WDIOC_KEEPALIVE"); }

void WatchDogDevice::writeMagic() {
    if (fd_ < 0) fail(EBADF, "write watchdog");
    writeAll(recordFile_ ? "MAGIC V\n" : "V");
}

void WatchDogDevice::close() {
    // The fields are reset before the descriptor is closed, so the object counts as closed even
    // when ::close fails, and the number is not closed a second time.
    const int fd = fd_;
    fd_ = -1;
    recordFile_ = false;
    if (fd >= 0 && ::close(fd) != 0) fail(errno, "close watchdog");
}

}  // namespace Linux

void registerWatchDogClasses(ClassRegistry& registry) {
    registry.add<Linux::WatchDog>("lib.Linux.watchDog.WatchDog.WatchDog");
    ::WatchDog::setDeviceFactory([] { return std::make_unique<Linux::WatchDogDevice>(); });
}
