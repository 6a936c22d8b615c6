#pragma once
// A real slow disk for tests: a loop device over the disk image of the FUSE
// stand-in sim/slowdisk, whose every request waits a set time. Everything it
// made (server, mount, loop device, load thread) is undone in the destructor,
// also after a failed assertion. device() is empty when it could not be made.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

class SlowLoopDevice {
public:
    // Why a test cannot use one here, or "" when it can (root, /dev/fuse,
    // /dev/loop-control, losetup and the server program).
    static std::string unavailable(const std::string& serverPath);

    SlowLoopDevice(const std::string& serverPath, int delayMs);
    ~SlowLoopDevice();
    SlowLoopDevice(const SlowLoopDevice&) = delete;
    SlowLoopDevice& operator=(const SlowLoopDevice&) = delete;

    const std::string& device() const { return device_; }  // "/dev/loopN"
    std::string name() const;                              // "loopN"

    // Reads distinct blocks one after another (bypassing the cache) until stopped.
    void startLoad();
    void stopLoad();

private:
    TempDir mnt_;
    pid_t server_ = -1;
    std::string device_;
    std::thread load_;
    std::atomic<bool> stop_{false};
};
