#pragma once
// Linux class of the model "watchDog" and its device layer: the kernel's
// watchdog interface through ioctl on the device node.
#include <memory>
#include <string>

#include "lib/common/watchDog/WatchDog.h"

namespace Linux {

class WatchDog : public ::WatchDog {
public:
    WatchDog() = default;
};

// The device node of the Linux watchdog interface. A character device gets
// the ioctl requests. A regular file in its place is the stand-in node of a
// fake host tree (the demo host, end-to-end tests): each request is appended
// to it as one line ("WDIOC_SETOPTIONS 2", "WDIOC_SETTIMEOUT 900",
// "WDIOC_KEEPALIVE", "MAGIC V") and answered with success. A regular file is
// taken only when a fake host root is in use (HostPath's root is not "/",
// as OLVU_HOST_ROOT sets it) and the file lies below it: on a real host
// such a file protects nothing, so it is refused like any other kind of
// node (ENODEV).
class WatchDogDevice : public ::WatchDogDevice {
public:
    ~WatchDogDevice() override;
    void open(const std::string& path) override;
    int setOptions(int32_t option) override;
    int setTimeout(int32_t seconds) override;
    int keepAlive() override;
    void writeMagic() override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }

private:
    int request(unsigned long req, int32_t* arg, const std::string& record);
    void writeAll(const std::string& bytes);
    int fd_ = -1;
    bool recordFile_ = false;
};

}  // namespace Linux

class ClassRegistry;
// Registers the model "watchDog" and makes the Linux device layer the
// watchdog's device.
void registerWatchDogClasses(ClassRegistry& registry);
