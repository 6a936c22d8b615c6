#pragma once
#include <atomic>
// Linux layer of the BMC character device: open, read (epoll readiness wait;
// plain blocking reads in USB mode), write and close of the device node, and
// the model entry "send".
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/common/cdev/CharDevice.h"
#include "lib/common/cdev/Register.h"
#include "lib/Linux/cdev/Register.h"

namespace Linux {

class CharDeviceIo : public ::CharDeviceIo {
public:
    CharDeviceIo();
    ~CharDeviceIo() override;
    std::optional<int> open(const std::string& path) override;
    bool close(int fd) override;
    std::optional<Frame> read(int fd) override;
    bool write(int fd, const Frame& data) override;
    void wake() override;

    bool waitDataReady(int fd);
    std::optional<Frame> usb_read(int fd);

    // Test seam: opens something else in place of the device node (for
    // example one end of a SOCK_SEQPACKET socket pair).
    using OpenHook = std::function<std::optional<int>(const std::string& path)>;
    void setOpenHook(OpenHook hook) { openHook_ = std::move(hook); }

private:
    // The reader marks the descriptor it waits on or reads from; a close of
    // a descriptor in use is left to the reader, which closes it when its
    // wait or read ends, so that no descriptor number is closed (and maybe
    // reused) under a running epoll_ctl or read.
    void beginUse(int fd);
    void endUse(int fd);
    // Marks fd in use for one read or write, from construction to the end
    // of the scope.
    struct InUse {
        InUse(CharDeviceIo& io, int fd) : io_(io), fd_(fd) { io_.beginUse(fd_); }
        ~InUse() { io_.endUse(fd_); }
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        CharDeviceIo& io_;
        int fd_;
    };

    int wakeFd_ = -1;
    // False once the device refused to be waited on (a driver without poll):
    // its reads then block as they come.
    std::atomic<bool> pollable_{true};
    OpenHook openHook_;
    std::mutex useMutex_;
    std::map<int, int> inUse_;       // descriptor -> readers using it
    std::set<int> closePending_;     // closed while in use
};

class CharDevice : public ::CharDevice {
public:
    const MethodTable& methods() const override;
    // Installs the Linux device I/O (unless one is installed already).
    static void installIo();
    Json startRequest(const CallArgs& args);
    // "send", descriptor, bytes: writes the bytes to the descriptor.
    Json getAllInfo(const CallArgs& args);
};

}  // namespace Linux

class ClassRegistry;
class AgentContext;
// Registers the models CharDevice, ProductInfo, Register and RegInfo.
void registerBmcLinkClasses(ClassRegistry& registry);
// Wires the engine's BMC link, BMC Redfish client and event sink to the
// character device, the registration state and the event reports; the
// subscriptions at the BMC and the port mapping of file transfers.
void wireBmcLink(AgentContext& ctx);
// A frame sent through the engine's BMC link waits at most this long for
// the device (else it is not sent and the link answers nothing), then at
// most this long for its reply.
inline constexpr double LINK_FRAME_SECONDS = 5;
