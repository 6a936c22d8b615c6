/*
 * Builds a slow block device in stages: it spawns a FUSE server on a temporary directory, waits
 * for the disk image to appear there and attaches a loop device to that image. A stage that fails
 * returns early from the constructor and leaves device_ empty, and the destructor undoes only what
 * was reached. An optional thread keeps the device busy with reads until it is told to stop.
 */
#include "tests/support/SlowLoopDevice.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/StrUtil.h"

extern char** environ;

std::string SlowLoopDevice::unavailable(const std::string& serverPath) {
    if (::geteuid() != 0) return "loop devices need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
    if (::access(serverPath.c_str(), X_OK) != 0) return "the FUSE disk image server is not built";
    if (CommandManage::execCommand({"losetup", "--version"})[0] != 0) return "no losetup";
    return "";
}

SlowLoopDevice::SlowLoopDevice(const std::string& serverPath, int delayMs) : mnt_("olvu_slowdisk") {
    const std::string dir = mnt_.str();
    const std::string delay = std::to_string(delayMs);
    const char* argv[] = {serverPath.c_str(), dir.c_str(), "4", delay.c_str(), nullptr};
    if (posix_spawn(&server_, serverPath.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        server_ = -1;
        return;
    }
    const std::string image = mnt_.file("disk.img");
    // Polls up to 200 times, 25 ms apart, so the server gets about 5 s to mount and show the
    // image.
    for (int i = 0; i < 200 && !std::filesystem::exists(image); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(image)) return;
    Json out = CommandManage::execCommand({"losetup", "--find", "--show", "--", image});
    if (out[0] != 0) return;
    device_ = text::strip(out[1].get<std::string>());
}

SlowLoopDevice::~SlowLoopDevice() {
    // The load thread goes first, as its open descriptor would keep the loop device in use; the
    // loop device goes before the server that backs its image.
    stopLoad();
    if (!device_.empty()) CommandManage::execCommand({"losetup", "-d", device_});
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        int status = 0;
        ::waitpid(server_, &status, 0);
    }
    // The server unmounts on SIGTERM; make sure of it before the directory goes.
    CommandManage::execCommand({"fusermount3", "-u", "-q", mnt_.str()});
}

// In "/dev/loop7" the last slash is at 4, so the name starts at 5; an empty device_ gives npos +
// 1, which is 0, and so an empty name.
std::string SlowLoopDevice::name() const { return device_.substr(device_.rfind('/') + 1); }

void SlowLoopDevice::startLoad() {
    if (device_.empty() || load_.joinable()) return;
    stop_ = false;
    load_ = std::thread([this] {
        int fd = ::open(device_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0) return;
        void* buf = nullptr;
        // O_DIRECT wants buffer, offset and length aligned, and 4096 is used for all three.
        if (posix_memalign(&buf, 4096, 4096) != 0) {
            ::close(fd);
            return;
        }
        off_t off = 0;
        while (!stop_) {
            if (::pread(fd, buf, 4096, off) < 0) break;
            // Wraps at 4 MiB: after 1024 reads the offset is 4194304 and becomes 0 again.
            off = (off + 4096) % (4 << 20);
        }
        std::free(buf);
        ::close(fd);
    });
}

void SlowLoopDevice::stopLoad() {
    stop_ = true;
    if (load_.joinable()) load_.join();
}
