#include "lib/Linux/cdev/CharDevice.h"
#include "lib/Linux/cdev/NetworkService.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bin/AgentContext.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/eventSubscribe/Subscribe.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ClientWatch.h"
#include "lib/common/time/Clock.h"
#include "lib/common/transfer/FileTransfer.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {


// Device nodes under /dev go through the host-path resolver; other paths
// (a test's device files) are used as they are.
std::string hostPath(const std::string& path) {
    if (path.rfind("/dev/", 0) == 0) return HostPath::get(path);
    return path;
}

}  // namespace

namespace Linux {

CharDeviceIo::CharDeviceIo() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CharDeviceIo::~CharDeviceIo() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::optional<int> CharDeviceIo::open(const std::string& path) {
    if (openHook_) return openHook_(path);
    std::string p = hostPath(path);
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
    int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR(logger(), text::format("Open char device failed. %s", std::strerror(errno)));
        return std::nullopt;
    }
    return fd;
}

void CharDeviceIo::beginUse(int fd) {
    std::lock_guard<std::mutex> g(useMutex_);
    ++inUse_[fd];
}

void CharDeviceIo::endUse(int fd) {
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> g(useMutex_);
        auto it = inUse_.find(fd);
        if (it != inUse_.end() && --it->second <= 0) {
            inUse_.erase(it);
            closeNow = closePending_.erase(fd) > 0;
        }
    }
    if (closeNow && ::close(fd) != 0)
        LOG_ERROR(logger(), text::format("Close char device failed. %s", std::strerror(errno)));
}

bool CharDeviceIo::close(int fd) {
    if (fd < 0) return true;
    {
        std::lock_guard<std::mutex> g(useMutex_);
        if (inUse_.count(fd)) {
            // The reader closes it when its wait or read ends; wake it.
            closePending_.insert(fd);
            wake();
            return true;
        }
    }
    if (::close(fd) != 0) {
        LOG_ERROR(logger(), text::format("Close char device failed. %s", std::strerror(errno)));
        return false;
    }
    return true;
}

void CharDeviceIo::wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

bool CharDeviceIo::waitDataReady(int fd) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        LOG_ERROR(logger(), "Char device read error");
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDNORM;
    ev.data.fd = fd;
    bool ready = false;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int err = errno;
        ::close(ep);
        if (err == EPERM) {
            // A device without poll: it is read without waiting first.
            LOG_INFO(logger(), "The char device cannot be polled, it is read directly.");
            pollable_ = false;
            return true;
        }
        LOG_ERROR(logger(), text::format("Char device read error: %s", std::strerror(err)));
        return false;
    }
    if (wakeFd_ >= 0) {
        epoll_event wev{};
        wev.events = EPOLLIN;
        wev.data.fd = wakeFd_;
        epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd_, &wev);
    }
    while (::CharDevice::keepRunning() && ::CharDevice::currentFd() == fd) {
        epoll_event events[2];
        int n = epoll_wait(ep, events, 2, 1000);
        if (n < 0) {
            if (errno != EINTR) LOG_ERROR(logger(), text::format("Char device read error: %s", std::strerror(errno)));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == fd) ready = true;
            if (events[i].data.fd == wakeFd_) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof(v));
            }
        }
        if (ready) break;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(ep);
    return ready;
}

std::optional<Frame> CharDeviceIo::usb_read(int fd) {
    Frame buf(::CharDevice::IPMI_READ_LEN);
    for (int i = 0; i < 3; ++i) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) return Frame(buf.begin(), buf.begin() + n);
        if (n < 0) {
            if (::CharDevice::reportError())
                LOG_ERROR(logger(), text::format("Failed to read char device, %s.", std::strerror(errno)));
            return std::nullopt;
        }
    }
    return Frame{};
}

std::optional<Frame> CharDeviceIo::read(int fd) {
    InUse use(*this, fd);
    // Closed (or being closed) before it was marked: not ours to use.
    if (::CharDevice::currentFd() != fd) return Frame{};
    // A read that waits inside the device would hold the file's position
    // lock against the writes of the frames (a device file that is not a
    // stream): the data is waited for first where the device allows it,
    // which also lets the reader see the stop.
    if (::Register::getNetworkType() == ::Register::NetworkTypeUSB) {
        if (pollable_.load() && !waitDataReady(fd)) return Frame{};
        return usb_read(fd);
    }
    if (!waitDataReady(fd)) return Frame{};
    Frame buf(::CharDevice::IPMI_READ_LEN);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
        if (::CharDevice::reportError())
            LOG_ERROR(logger(), text::format("Failed to read char device, %s.", std::strerror(errno)));
        return std::nullopt;
    }
    return Frame(buf.begin(), buf.begin() + n);
}

bool CharDeviceIo::write(int fd, const Frame& data) {
    InUse use(*this, fd);
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
        if (!::CharDevice::readError())
            LOG_ERROR(logger(), text::format("char device disappear. need reopen %s", std::strerror(errno)));
        ::CharDevice::setReadError(true);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- model

const MethodTable& CharDevice::methods() const {
    static const MethodTable t = MethodTable::inherit(::CharDevice::methods())
                                     .request("startRequest", &CharDevice::startRequest, 0, 4)
                                     .read("getAllInfo", &CharDevice::getAllInfo, 0, 4);
    return t;
}

void CharDevice::installIo() {
    if (!dynamic_cast<Linux::CharDeviceIo*>(io().get())) setIo(std::make_shared<Linux::CharDeviceIo>());
}

Json CharDevice::startRequest(const CallArgs& args) {
    installIo();
    return startService(args.data);
}

Json CharDevice::getAllInfo(const CallArgs& args) {
    Json word = args.items.empty() ? Json() : args.items[0];
    if (word != "send") return pair(404, text::format("no handler for request [%s].", text::pyRepr(word).c_str()));
    if (args.items.size() < 3 || !args.items[1].is_number_integer() || !args.items[2].is_array())
        return pair(400, "invalid parameter.");
    Frame bytes;
    for (const auto& b : args.items[2]) {
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
            return pair(400, "invalid parameter.");
        bytes.push_back(static_cast<uint8_t>(b.get<int>()));
    }
    if (!io()->write(args.items[1].get<int>(), bytes)) return pair(400, "Send data failed");
    return pair(200, "OK");
}

}  // namespace Linux

// ---------------------------------------------------------------- wiring

namespace {

class CharDeviceLink : public BmcLink {
public:
    // The models' frames (a request's device name and labels among them)
    // give up when the device is not free within their reply time: behind a
    // silent BMC every exchange ahead waits out its own, and the request's
    // thread would outlive the client that gave up on it. A frame made
    // while answering a client (clientwatch) is abandoned as soon as that
    // client has gone: not sent, or no longer waited for.
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) override {
        const int client = clientwatch::current();
        std::function<bool()> clientGone;
        if (client >= 0) clientGone = [client] { return clientwatch::gone(client); };
        return ::CharDevice::sendCmd(frame, true, LINK_FRAME_SECONDS, Clock::get()->monotonic(), true, {},
                                     clientGone);
    }
};

class RegisterBmcClient : public BmcRedfishClient {
public:
    bool refreshToken() override { return ::Register::refreshToken(); }
    Json getRegInfo() override { return ::RegInfo::getRegInfo(); }
    std::optional<BmcHttpReply> request(const std::string& method, const std::string& host, const std::string& port,
                                        const std::string& url, const std::string& token, const Json& body,
                                        double timeoutSeconds) override {
        ClassREST rest;
        rest.token = token;
        return rest.request(method, {host, port}, url, std::nullopt, body, timeoutSeconds);
    }
    bool cutOnPurpose() override { return ClassREST::cutOnPurpose(); }
};

}  // namespace

void registerBmcLinkClasses(ClassRegistry& registry) {
    registry.add<Linux::CharDevice>("lib.Linux.cdev.CharDevice.CharDevice");
    registry.add<ProductInfo>("lib.common.productInfo.ProductInfo.ProductInfo");
    registry.add<Linux::Register>("lib.Linux.cdev.Register.Register");
    registry.add<Linux::RegInfo>("lib.Linux.cdev.RegInfo.RegInfo");
    registerNetworkServiceClasses(registry);
}

void wireBmcLink(AgentContext& ctx) {
    Linux::CharDevice::installIo();
    // Every OEM frame carries the vendor number the vendor identity knows:
    // also the device-name and slot-label frames of the resource base class.
    BaseLibClass::setVendorIpmiCmdFiller([](std::vector<uint8_t>& frame, size_t start, size_t end) {
        frame = ProductInfo::replaceVendorIpmiCmd(std::move(frame), static_cast<long>(start), static_cast<long>(end));
    });
    ctx.bmcLink = std::make_shared<CharDeviceLink>();
    ctx.bmcClient = std::make_shared<RegisterBmcClient>();
    ctx.eventSink = std::make_shared<BmcEventSink>();
    // The agent's subscriptions at the BMC's event service: the handlers of
    // what the BMC posts back, and the registration's subscribing.
    ctx.subscriptions = std::make_shared<SubscribeService>();
    Subscribe::wireRegistration();
    // File transfers map their server's port through the BMC.
    FileTransfer::setPortMapper(std::make_shared<BmcPortMapper>());
}
