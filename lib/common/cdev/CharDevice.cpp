#include "lib/common/cdev/CharDevice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// A lock whose wait can end at a deadline, built on a mutex and a condition
// variable (the thread checker does not follow the timed lock of the
// standard library, which it reads as an unlock of a free mutex).
class DeadlineLock {
public:
    void lock() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !held_; });
        held_ = true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> g(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

struct CdevState {
    std::atomic<int> fd{-1};
    std::mutex pathMutex;
    std::string devPath;
    std::atomic<bool> readError{false};
    std::atomic<bool> keepRunning{false};
    std::mutex mutex;  // the reply table
    std::map<int, Frame> recvDict;
    // One exchange at a time; a sender that gives up when the device comes
    // too late waits for it only until then.
    DeadlineLock sendMutex;
    int nextSEQ = 0;
    // A SEQ whose frame went without its reply (timed out, or given up by
    // its sender) is not drawn again until its late reply has come or this
    // much time has passed (steady clock, under sendMutex): a late reply is
    // then never taken for a later frame under the same SEQ, which its
    // command byte alone cannot tell apart (the OEM reads share one).
    std::array<std::chrono::steady_clock::time_point, 64> seqAwaitsUntil{};
    bool noSeqFree = false;  // said once until a SEQ is free again
    // The BMC left an exchange unanswered and has not answered one since
    // (under sendMutex), and since when (monotonic seconds).
    bool silent = false;
    double silentSince = 0;
    std::atomic<double> lastErrorReportTime{-1e300};  // monotonic; never yet
    std::mutex threadsMutex;  // service start and stop
    std::thread reader;
    std::thread manager;
    Interrupt stop;
    std::mutex ioMutex;
    std::shared_ptr<CharDeviceIo> io = std::make_shared<CharDeviceIo>();
};

CdevState& cdevSt() {
    static CdevState* s = new CdevState();  // outlives every detached thread
    return *s;
}

// The frame sent under `seq` went without its reply (under the send lock).
void awaitLateReply(int seq) {
    cdevSt().seqAwaitsUntil[static_cast<size_t>(seq & 63)] =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(CharDevice::LATE_REPLY_SECONDS));
}


}  // namespace

Json frameJson(const Frame& f) {
    Json a = Json::array();
    for (auto b : f) a.push_back(static_cast<int>(b));
    return a;
}

Json frameJson(const std::optional<Frame>& f) { return f ? frameJson(*f) : Json(nullptr); }

const MethodTable& CharDevice::methods() const {
    static const MethodTable t = MethodTable::inherit(BaseLibClass::methods())
                                     .request("startRequest", &CharDevice::startRequest, 0, 4)
                                     .request("stopRequest", &CharDevice::stopRequest, 0, 4);
    return t;
}

void CharDevice::setIo(std::shared_ptr<CharDeviceIo> io) {
    std::lock_guard<std::mutex> g(cdevSt().ioMutex);
    cdevSt().io = io ? std::move(io) : std::make_shared<CharDeviceIo>();
}

std::shared_ptr<CharDeviceIo> CharDevice::io() {
    std::lock_guard<std::mutex> g(cdevSt().ioMutex);
    return cdevSt().io;
}

bool CharDevice::keepRunning() { return cdevSt().keepRunning.load(); }
bool CharDevice::isOpen() { return cdevSt().fd.load() >= 0; }
int CharDevice::currentFd() { return cdevSt().fd.load(); }
void CharDevice::setReadError(bool flag) { cdevSt().readError = flag; }
bool CharDevice::readError() { return cdevSt().readError.load(); }

std::string CharDevice::devPath() {
    std::lock_guard<std::mutex> g(cdevSt().pathMutex);
    return cdevSt().devPath;
}

void CharDevice::resetForTest() {
    auto& s = cdevSt();
    {
        std::lock_guard<DeadlineLock> g(s.sendMutex);
        s.nextSEQ = 0;
        s.seqAwaitsUntil.fill({});
        s.noSeqFree = false;
        s.silent = false;
        s.silentSince = 0;
    }
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.recvDict.clear();
    }
    s.readError = false;
    s.lastErrorReportTime = -1e300;
}

void CharDevice::setNextSEQ(int seq) {
    std::lock_guard<DeadlineLock> g(cdevSt().sendMutex);
    cdevSt().nextSEQ = seq & 63;
}

size_t CharDevice::pendingReplies() {
    std::lock_guard<std::mutex> g(cdevSt().mutex);
    return cdevSt().recvDict.size();
}

Frame CharDevice::formatTokenToIntList(const std::string& hex) { return bmcframe::hexBytes(hex); }

bool CharDevice::reportError() {
    double now = Clock::get()->monotonic();
    if (now - cdevSt().lastErrorReportTime.load() > cdevErrorReportInterval) {
        cdevSt().lastErrorReportTime = now;
        return true;
    }
    return false;
}

int CharDevice::generateNewSEQ() {
    auto& s = cdevSt();
    const auto now = std::chrono::steady_clock::now();
    for (int tries = 0; tries < 64; ++tries) {
        int seq = s.nextSEQ;
        s.nextSEQ = seq >= 63 ? 0 : seq + 1;
        auto& until = s.seqAwaitsUntil[static_cast<size_t>(seq)];
        if (until > now) {
            // Its late reply has come: the SEQ is free again (the reply is
            // removed before the send, as any stale one).
            std::lock_guard<std::mutex> g(s.mutex);
            if (!s.recvDict.count(seq)) continue;
        }
        until = {};
        return seq;
    }
    return -1;
}

void CharDevice::noteAnswered(bool answered) {
    auto& s = cdevSt();
    double now = Clock::get()->monotonic();
    if (!answered && !s.silent) {
        s.silent = true;
        s.silentSince = now;
        LOG_WARNING(logger(), "Vemo stopped answering over the character device.");
    } else if (answered && s.silent) {
        s.silent = false;
        LOG_INFO(logger(), text::format("Vemo answers again over the character device (silent for %.0f s).",
                                        std::max(0.0, now - s.silentSince)));
    }
}

std::optional<Frame> CharDevice::sendCmd(Frame data, bool needWait, double timeout, double startTime,
                                         bool newSEQ, const std::function<bool()>& dropIf,
                                         const std::function<bool()>& abandonIf) {
    auto& s = cdevSt();
    if (s.fd.load() < 0) {
        LOG_DEBUG(logger(), "Char device is not opened.");
        return std::nullopt;
    }
    if (data.size() < 4) {
        LOG_ERROR(logger(), text::format("Trying to send invalid data: %s", text::pyRepr(frameJson(data)).c_str()));
        return std::nullopt;
    }
    try {
        auto clock = Clock::get();
        auto canceled = [&] {
            const double elapsed = clock->monotonic() - startTime;
            LOG_INFO_NOSYSLOG(logger(), text::format("Send command canceled(%s/%s).",
                                                     text::pyStr(Json(elapsed)).c_str(),
                                                     text::pyStr(Json(timeout)).c_str()));
        };
        auto abandoned = [&] {
            if (!abandonIf || !abandonIf()) return false;
            LOG_DEBUG(logger(), "Send command abandoned by its sender.");
            return true;
        };
        if (abandoned()) return std::nullopt;
        std::unique_lock<DeadlineLock> sendLock(s.sendMutex, std::defer_lock);
        if (startTime != 0 || abandonIf) {
            // Given up when the device is not free before `timeout` seconds
            // since `startTime` have passed: the wait for it ends then, behind
            // however many exchanges that wait out their replies. A sender
            // that may abandon the exchange waits in steps and asks between.
            using Steady = std::chrono::steady_clock;
            const double left = startTime != 0 ? timeout - (clock->monotonic() - startTime) : 0;
            if (startTime != 0 && left <= 0) {
                canceled();
                return std::nullopt;
            }
            const auto due = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                 std::chrono::duration<double>(std::max(left, 0.0)));
            for (;;) {
                auto step = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(POLL_INTERVAL));
                if (startTime != 0) step = abandonIf ? std::min(step, due - Steady::now()) : due - Steady::now();
                if (sendLock.try_lock_for(std::max(step, Steady::duration::zero()))) break;
                if (!abandonIf || (startTime != 0 && Steady::now() >= due)) {
                    canceled();
                    return std::nullopt;
                }
                if (abandoned()) return std::nullopt;
            }
        } else {
            sendLock.lock();
        }
        if (dropIf && dropIf()) {
            LOG_DEBUG(logger(), "Send command dropped by its sender.");
            return std::nullopt;
        }
        if (abandoned()) return std::nullopt;
        if (startTime != 0 && clock->monotonic() - startTime > timeout) {
            canceled();
            return std::nullopt;
        }
        int seq = data[3];
        if (newSEQ) {
            seq = generateNewSEQ();
            if (seq < 0) {
                if (!s.noSeqFree)
                    LOG_WARNING(logger(), "No SEQ is free: every one awaits the late reply of a frame that went "
                                          "without it; nothing is sent until one is.");
                s.noSeqFree = true;
                return std::nullopt;
            }
            s.noSeqFree = false;
            data[3] = static_cast<uint8_t>(seq);
            std::lock_guard<std::mutex> g(s.mutex);
            auto it = s.recvDict.find(seq);
            if (it != s.recvDict.end()) {
                // Only the header: a reply may carry a BMC token.
                Frame header(it->second.begin(), it->second.begin() + std::min<size_t>(it->second.size(), 6));
                LOG_DEBUG(logger(), text::format("Remove previous result of %s before sending.",
                                                 text::pyRepr(frameJson(header)).c_str()));
                s.recvDict.erase(it);
            }
        }
        int fd = s.fd.load();
        if (fd < 0) {
            // No device (yet): said once by the start and the re-opener, not
            // at every exchange.
            LOG_DEBUG(logger(), "Char device is not opened, nothing sent.");
            return std::nullopt;
        }
        bool sent = io()->write(fd, data);
        if (!sent) {
            // The frame itself is never logged: the token answer carries the
            // agent token.
            LOG_ERROR(logger(), text::format("Failed to send data, message: %s",
                                             text::pyRepr(pair(400, "Send data failed")).c_str()));
            return std::nullopt;
        }
        if (!needWait) return std::nullopt;
        // Polls every 0.05 s up to a deadline on the monotonic clock: a
        // poll that oversleeps (a loaded host) does not stretch the wait.
        const double deadline = clock->monotonic() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(s.mutex);
                auto it = s.recvDict.find(seq);
                if (it != s.recvDict.end()) {
                    Frame reply = std::move(it->second);
                    s.recvDict.erase(it);
                    // A reply names the command it answers: one of another
                    // command is the late answer to an earlier frame that
                    // drew this SEQ and was given up, not this frame's.
                    if (reply.size() >= 5 && data.size() >= 5 && reply[4] != data[4]) {
                        LOG_DEBUG(logger(), text::format("Drop a reply to command 0x%02x under SEQ %d, sent command "
                                                         "0x%02x.",
                                                         reply[4], seq, data[4]));
                        continue;
                    }
                    noteAnswered(true);
                    return reply;
                }
            }
            const double left = deadline - clock->monotonic();
            if (left <= 0) break;
            if (abandoned()) {
                if (newSEQ) awaitLateReply(seq);
                return std::nullopt;
            }
            clock->waitFor(std::min(POLL_INTERVAL, left));
        }
        if (newSEQ) awaitLateReply(seq);
        noteAnswered(false);
        return Frame{};
    } catch (...) {
        LOG_DEBUG(logger(), "Encounted exception while sending data.");
        return std::nullopt;
    }
}

bool CharDevice::tryHandleTokenReq(const Frame& frame) {
    auto seqOf = bmcframe::tokenRequestSeq(frame, ProductInfo::currentVendorIpmi());
    if (!seqOf) return false;
    LOG_DEBUG(logger(), "Handle token request.");
    uint8_t seq = *seqOf;
    double receivedAt = Clock::get()->monotonic();
    // The reader never sends: a sender waiting for its reply holds the send
    // lock while the reader must go on filing replies.
    const bool started = threads::tryStartDetached([seq, receivedAt] {
        try {
            sendTokenResp(seq, receivedAt);
        } catch (...) {
            LOG_EXCEPTION(logger(), "Token response failed.");
        }
    });
    // Unanswered, the BMC asks again.
    if (!started) LOG_ERROR(logger(), "Token response failed: no thread could be started.");
    return true;
}

void CharDevice::sendTokenResp(uint8_t seq, double receivedAt) {
    Json token = BaseLibAdapter::getOlvuToken();
    if (!token.is_string() || token.get<std::string>().empty()) return;
    Frame tokenBytes = formatTokenToIntList(token.get<std::string>());
    if (tokenBytes.size() != 32) {
        LOG_ERROR(logger(), "Agent token has an unexpected form, no token answer sent.");
        return;
    }
    auto vendor = ProductInfo::currentVendorIpmi();
    Frame resp = {0x01, 0x29, 0xC4, seq, 0x94, 0x00, vendor[0], vendor[1], vendor[2]};
    resp.insert(resp.end(), tokenBytes.begin(), tokenBytes.end());
    sendCmd(std::move(resp), false, 1, receivedAt, false);
}

void CharDevice::readThread() {
    auto& s = cdevSt();
    while (s.keepRunning.load()) {
        int fd = s.fd.load();
        try {
            if (fd < 0) {
                LOG_DEBUG(logger(), "Char device is not opened.");
                Clock::get()->waitFor(1, &s.stop);
                continue;
            }
            auto data = io()->read(fd);
            if (data && !data->empty()) {
                if (data->size() < IPMI_CMD_MIN_LEN) {
                    LOG_ERROR(logger(), text::format("Data too short for response header: %s.",
                                                     text::pyRepr(frameJson(*data)).c_str()));
                    continue;
                }
                if (tryHandleTokenReq(*data)) continue;
                std::lock_guard<std::mutex> g(s.mutex);
                s.recvDict[(*data)[3]] = *data;
            } else if (!s.readError.load()) {
                LOG_DEBUG(logger(), "Could not read data");
            }
            Clock::get()->waitFor(0.05, &s.stop);
        } catch (...) {
            LOG_EXCEPTION(logger(), text::format("Read thread exception(fd:%d).", fd));
        }
    }
}

void CharDevice::openThread() {
    auto& s = cdevSt();
    // A device that was missing at the start has been reported by it.
    bool reportedFailure = s.fd.load() < 0;
    try {
        while (s.keepRunning.load()) {
            try {
                if (s.readError.load() && s.fd.load() >= 0) {
                    LOG_ERROR(logger(), "Reader thread failed, try reopen character device ...");
                    io()->close(s.fd.exchange(-1));
                }
                if (s.fd.load() < 0) {
                    auto fd = io()->open(devPath());
                    if (!fd) {
                        if (!reportedFailure)
                            LOG_INFO_NOSYSLOG(logger(), "Failed to open character device, keep trying...");
                        reportedFailure = true;
                    } else {
                        s.fd = *fd;
                        reportedFailure = false;
                        LOG_INFO(logger(), "Character device open successfully.");
                        s.readError = false;
                    }
                }
            } catch (...) {
                LOG_EXCEPTION(logger(), "Open thread exception.");
            }
            Clock::get()->waitFor(10, &s.stop);
        }
    } catch (...) {
        LOG_EXCEPTION(logger(), "Open thread exception.");
    }
    int fd = s.fd.exchange(-1);
    if (fd >= 0) io()->close(fd);
    LOG_INFO(logger(), "Character device close successfully.");
}

Json CharDevice::startService(const Json& requestData) {
    auto& s = cdevSt();
    LOG_INFO(logger(), "Starting char device");
    std::lock_guard<std::mutex> g(s.threadsMutex);
    try {
        auto type = CommonMethods::getConfigValue("Olvu_System", "Olvu_network_type");
        auto path = CommonMethods::getConfigValue("Olvu_System", "Olvu_cdev");
        if (type && *type == Register::NetworkTypeUSB) {
            Register::setNetworkType(Register::NetworkTypeUSB);
            path = CommonMethods::getConfigValue("Olvu_System", "Olvu_usb");
        }
        if (!path) throw std::runtime_error("device path is not configured");
        {
            std::lock_guard<std::mutex> pg(s.pathMutex);
            s.devPath = *path;
        }
        if (s.fd.load() < 0) {
            auto fd = io()->open(*path);
            if (fd) {
                s.fd = *fd;
            } else {
                // A host whose link device is missing (or not there yet)
                // still starts: the re-opener tries every 10 s and the
                // services that send frames wait for it.
                LOG_ERROR(logger(), text::format("Char device open failed: %s is not available, trying again every "
                                                 "10 s.",
                                                 path->c_str()));
            }
        }
        // A second start while the threads run starts no second set.
        if (s.keepRunning.load() && s.reader.joinable()) return pair(200, "Start char device thread successfully.");
        s.stop.reset();
        s.readError = false;
        {
            std::lock_guard<DeadlineLock> sg(s.sendMutex);
            s.silent = false;
        }
        s.keepRunning = true;
        auto manager = threads::tryStart(&CharDevice::openThread);
        auto reader = manager ? threads::tryStart(&CharDevice::readThread) : std::nullopt;
        if (!reader) {
            // Neither runs: the re-opener that did start is stopped again.
            s.keepRunning = false;
            s.stop.trigger();
            io()->wake();
            if (manager) manager->join();
            LOG_ERROR(logger(), "Char device start failed: no thread could be started.");
            return pair(400, "Start char device failed.");
        }
        s.manager = std::move(*manager);
        s.reader = std::move(*reader);
        return pair(200, "Start char device thread successfully.");
    } catch (...) {
        LOG_ERROR(logger(), text::format("Char device start failed, requestData:%s.", text::pyStr(requestData).c_str()));
        return pair(400, "Start char device failed.");
    }
}

Json CharDevice::stopService(const Json& requestData) {
    auto& s = cdevSt();
    LOG_INFO_NOSYSLOG(logger(), text::format("Trying to stop char device, request data: %s.",
                                             text::pyStr(requestData).c_str()));
    std::lock_guard<std::mutex> g(s.threadsMutex);
    s.keepRunning = false;
    s.stop.trigger();
    io()->wake();
    if (!s.reader.joinable()) return pair(200, "Char device already stopped.");
    // The reader ends after its current wait or read, the re-opener at once
    // (its wait is interrupted); it closes the device.
    // In USB mode the reader blocks in its read until data comes: it is let
    // go and ends after that read.
    bool usb = Register::getNetworkType() == Register::NetworkTypeUSB;
    for (std::thread* t : {&s.reader, &s.manager}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id() || (usb && t == &s.reader))
            t->detach();
        else
            t->join();
    }
    return pair(200, "Stop char device successfully.");
}

Json CharDevice::startRequest(const CallArgs& args) { return startService(args.data); }
Json CharDevice::stopRequest(const CallArgs& args) { return stopService(args.data); }
