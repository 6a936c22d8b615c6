#include "lib/common/cdev/Register.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/RedfishClient/BmcKeyPin.h"
#include "lib/common/RedfishClient/ClassREST.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// One registration at the BMC, from its reply to its end.
struct RegSession {
    Interrupt ended;
};

// The registration that the calling thread works for (after-registration
// work, alert subscription); none for every other thread.
thread_local std::shared_ptr<RegSession> tlSession;

struct SessionScope {
    explicit SessionScope(std::shared_ptr<RegSession> s) { tlSession = std::move(s); }
    ~SessionScope() { tlSession.reset(); }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;
};

// A helper thread of the registration whose end can be waited for until a
// deadline: the stop waits for each at most until its own deadline and
// leaves one that has not ended to end by itself (what it uses lives for
// the process, and it sends nothing once the stop has begun).
struct Worker {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    std::thread thread;
    std::shared_ptr<Done> done;

    bool joinable() const { return thread.joinable(); }
    std::thread::id get_id() const { return thread.get_id(); }
    void join() {
        if (thread.joinable()) thread.join();
        done.reset();
    }
    // Joins the thread when it ends before `deadline`; true when it did (or
    // none ran), false when it was left running.
    bool joinUntil(std::chrono::steady_clock::time_point deadline) {
        if (!thread.joinable()) return true;
        if (done) {
            std::unique_lock<std::mutex> lk(done->m);
            if (!done->cv.wait_until(lk, deadline, [this] { return done->done; })) {
                lk.unlock();
                thread.detach();
                done.reset();
                return false;
            }
        }
        join();
        return true;
    }
};

std::optional<Worker> tryStartWorker(std::function<void()> body) {
    auto done = std::make_shared<Worker::Done>();
    auto t = threads::tryStart([body = std::move(body), done] {
        try {
            body();
        } catch (...) {
            LOG_EXCEPTION(logger(), "Registration helper thread failed.");
        }
        {
            std::lock_guard<std::mutex> g(done->m);
            done->done = true;
        }
        done->cv.notify_all();
    });
    if (!t) return std::nullopt;
    Worker w;
    w.thread = std::move(*t);
    w.done = std::move(done);
    return w;
}

struct RegState {
    std::atomic<bool> keepRunning{false};
    std::mutex mutex;  // address, network type, white list, hooks, threads
    std::vector<uint8_t> ipArray;
    std::atomic<bool> isIpv4{true};
    std::atomic<int> portNum{0};
    std::atomic<bool> isHttps{false};
    std::atomic<bool> registered{false};
    std::atomic<int> heartStatus{0};
    std::optional<std::pair<std::string, std::string>> whiteURLInfo;
    std::string networkType;
    std::atomic<int> BMCHttpPort{40443};
    std::atomic<int> BMCHttpPortMapped{40443};
    RegisterHooks hooks;
    Interrupt stop;
    // The registration thread reopens the requests to the BMC under this
    // lock, and only while the service runs; the service stop closes them
    // under it. The thread's frames are dropped once they have the device
    // when the service no longer runs (sendCmd's dropIf), so none follows
    // the stop's unregistration, and the stop never waits behind them for
    // more than its own frame's wait.
    std::mutex frameMutex;
    std::mutex threadsMutex;
    Worker regThread;
    Worker afterThread;
    std::atomic<bool> afterRunning{false};
    Worker alertThread;
    std::atomic<bool> alertRunning{false};
    Worker unregThread;
    // The registration that is current (under mutex): every successful
    // registration begins one, an unregistration or the service stop ends
    // it. The threads of a registration send nothing once it has ended.
    std::shared_ptr<RegSession> session;
    // The registration whose after-registration work / alert subscription is
    // still to be done (under threadsMutex): a running worker takes it up
    // when it is done with the one before.
    std::shared_ptr<RegSession> afterWanted;
    std::shared_ptr<RegSession> alertWanted;
    // Moving the forward of the BMC's HTTPS port to the port a registration
    // named: off the registration thread, so the heartbeats keep their pace.
    Worker followThread;  // under threadsMutex
    std::mutex followMutex;
    std::condition_variable followCv;
    bool followBusy = false;  // under followMutex
};

RegState& regSt() {
    static RegState* s = new RegState();
    return *s;
}

// The wait before the next registration attempt; 0: the standard 30 s.
std::atomic<double> g_retrySecondsForTest{0};

struct ServiceCheck {
    std::mutex mutex;
    std::function<bool(std::string*)> check;
};

ServiceCheck& serviceCheckSt() {
    static ServiceCheck* s = new ServiceCheck();
    return *s;
}

// Connects to address:port (IPv4 or IPv6, `scope` for a link-local IPv6
// address) within `timeoutMs`; "" when a connection was made, else why not.
std::string tryConnect(const std::vector<uint8_t>& address, int port, unsigned scope, int timeoutMs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.size() == 4) {
        auto& in = reinterpret_cast<sockaddr_in&>(ss);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in.sin_addr, address.data(), 4);
        len = sizeof in;
    } else if (address.size() == 16) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in6.sin6_addr, address.data(), 16);
        in6.sin6_scope_id = scope;
        len = sizeof in6;
    } else {
        return "no address";
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string why;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, timeoutMs);
            int err = 0;
            socklen_t elen = sizeof err;
            if (n <= 0)
                why = "no answer";
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
                why = std::strerror(err ? err : errno);
        }
    }
    ::close(fd);
    return why;
}


bool wait(double seconds) { return Clock::get()->waitFor(seconds, &regSt().stop); }

// Drops a frame of the registration thread that gets the device after the
// service stop began.
bool serviceStopped() { return !regSt().keepRunning.load(); }


void joinIfDone(Worker& t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// Joins a thread outside the lock that guards it (the thread may need that
// lock on its way out).
void joinOutside(Worker& t) {
    Worker taken;
    {
        std::lock_guard<std::mutex> g(regSt().threadsMutex);
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) taken = std::move(t);
    }
    taken.join();
}

// The same, waiting at most until `deadline`; a thread that has not ended
// by then is logged and left to end by itself.
void joinOutside(Worker& t, std::chrono::steady_clock::time_point deadline, const char* what) {
    Worker taken;
    {
        std::lock_guard<std::mutex> g(regSt().threadsMutex);
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) taken = std::move(t);
    }
    if (!taken.joinUntil(deadline))
        LOG_WARNING(logger(), text::format("The %s thread is still running, the stop goes on.", what));
}

std::shared_ptr<RegSession> beginSession() {
    auto session = std::make_shared<RegSession>();
    std::lock_guard<std::mutex> g(regSt().mutex);
    regSt().session = session;
    return session;
}

void wakePortFollowWaits();

void endSession() {
    std::shared_ptr<RegSession> session;
    {
        std::lock_guard<std::mutex> g(regSt().mutex);
        session = std::move(regSt().session);
    }
    if (session) session->ended.trigger();
    wakePortFollowWaits();
}

// The end of a registration on the BMC's offline or initial state, before
// its unregistration frame: no HTTPS request to the BMC starts from here on
// and one under way is cut (the event posts too, which look at no
// registration), and the BMC's address and event subscription are cleared.
// Requests open again with the next registration.
void quietBeforeUnregistration() {
    ClassREST::closeRequests();
    RegInfo::setBmcReginfo("", "", 0);
    BaseLibAdapter::setEventReportConf(nullptr);
}

// Waits for the move of the forward to the BMC's new HTTPS port, at most
// FOLLOW_WAIT_SECONDS and not past the end of the calling thread's
// registration (or the service stop).
void waitPortFollow() {
    auto session = tlSession;
    std::unique_lock<std::mutex> lk(regSt().followMutex);
    bool done = regSt().followCv.wait_for(lk, std::chrono::duration<double>(Register::FOLLOW_WAIT_SECONDS), [&] {
        return !regSt().followBusy || regSt().stop.triggered() || (session && session->ended.triggered());
    });
    if (!done)
        LOG_WARNING(logger(), text::format("The forward of the BMC port did not move within %.0f s.",
                                                         Register::FOLLOW_WAIT_SECONDS));
}

// Wakes a waitPortFollow to look at the registration's end again.
void wakePortFollowWaits() {
    { std::lock_guard<std::mutex> g(regSt().followMutex); }
    regSt().followCv.notify_all();
}


}  // namespace

// ------------------------------------------------------------------ state

const MethodTable& Register::methods() const {
    static const MethodTable t = MethodTable::inherit(BaseLibClass::methods())
                                     .request("startRequest", &Register::startRequest, 0, 4)
                                     .request("stopRequest", &Register::stopRequest, 0, 4)
                                     .call("isVethMode", &Register::isVethModeCall, 0, 4);
    return t;
}

bool Register::keepRunning() { return regSt().keepRunning.load(); }
bool Register::sessionEnded() { return tlSession && tlSession->ended.triggered(); }
// The stop ends the session's waits too.
bool Register::sessionWait(double seconds) {
    auto session = tlSession;
    return Clock::get()->waitFor(seconds, session ? &session->ended : &regSt().stop);
}
bool Register::stopping() { return regSt().stop.triggered(); }
bool Register::registered() { return regSt().registered.load(); }
int Register::heartStatus() { return regSt().heartStatus.load(); }
int Register::BMCHttpPort() { return regSt().BMCHttpPort.load(); }
int Register::BMCHttpPortMapped() { return regSt().BMCHttpPortMapped.load(); }
void Register::setBMCHttpPortMapped(int port) { regSt().BMCHttpPortMapped = port; }
void Register::setBMCHttpPort(int port) { regSt().BMCHttpPort = port; }
bool Register::getHttpsFlag() { return regSt().isHttps.load(); }
int Register::getOlvuPortNum() { return regSt().portNum.load(); }

std::vector<uint8_t> Register::getOlvuIpArray() {
    std::lock_guard<std::mutex> g(regSt().mutex);
    return regSt().ipArray;
}

std::string Register::getNetworkType() {
    std::lock_guard<std::mutex> g(regSt().mutex);
    return regSt().networkType;
}

void Register::setNetworkType(const std::string& type) {
    std::lock_guard<std::mutex> g(regSt().mutex);
    regSt().networkType = type;
}

std::optional<bool> Register::isVethMode() {
    std::string t = getNetworkType();
    if (t == NetworkTypeVeth) return true;
    if (t == NetworkTypeCdev || t == NetworkTypeUSB) return false;
    LOG_DEBUG(logger(), "Current network type is unknown.");
    return std::nullopt;
}

Json Register::isVethModeCall(const CallArgs&) {
    auto v = isVethMode();
    return v ? Json(*v) : Json(nullptr);
}

void Register::setHooks(RegisterHooks hooks) {
    std::lock_guard<std::mutex> g(regSt().mutex);
    regSt().hooks = std::move(hooks);
}

RegisterHooks Register::hooks() {
    std::lock_guard<std::mutex> g(regSt().mutex);
    return regSt().hooks;
}

void Register::setRetrySecondsForTest(double seconds) { g_retrySecondsForTest = seconds; }

void Register::reset() {
    auto& s = regSt();
    std::lock_guard<std::mutex> g(s.mutex);
    s.registered = false;
    s.heartStatus = 0;
    s.whiteURLInfo.reset();
    s.networkType.clear();
    s.BMCHttpPort = 40443;
    s.BMCHttpPortMapped = 40443;
    s.hooks = RegisterHooks{};
    s.stop.reset();
    s.session.reset();
    resetNetworkMode();
    ClassREST::openRequests();
}

void Register::setServiceCheck(std::function<bool(std::string*)> check) {
    std::lock_guard<std::mutex> g(serviceCheckSt().mutex);
    serviceCheckSt().check = std::move(check);
}

bool Register::serviceAnswers(std::string* why) {
    std::function<bool(std::string*)> check;
    {
        std::lock_guard<std::mutex> g(serviceCheckSt().mutex);
        check = serviceCheckSt().check;
    }
    if (check) return check(why);
    // The Redfish process listens on the configured address in veth mode,
    // and on 127.0.0.1 in every other mode (the BMC reaches it through the
    // forwarding daemon, which connects there).
    std::vector<uint8_t> address = {127, 0, 0, 1};
    if (isVethMode().value_or(false)) address = getOlvuIpArray();
    const int port = getOlvuPortNum();
    unsigned scope = 0;
    if (address.size() == 16) {
        Json nic = BaseLibAdapter::getOlvuNicInfo();
        if (nic.is_array() && !nic.empty() && nic[0].is_string())
            scope = if_nametoindex(nic[0].get<std::string>().c_str());
    }
    std::string error = tryConnect(address, port, scope, 1000);
    if (error.empty()) return true;
    if (why) {
        char shown[INET6_ADDRSTRLEN] = "?";
        inet_ntop(address.size() == 16 ? AF_INET6 : AF_INET, address.data(), shown, sizeof shown);
        *why = text::format("%s port %d: %s", shown, port, error.c_str());
    }
    return false;
}

void Register::joinHelpers() {
    auto& s = regSt();
    joinOutside(s.followThread);
    joinOutside(s.afterThread);
    joinOutside(s.alertThread);
    joinOutside(s.unregThread);
}

// ------------------------------------------------------------ addresses

std::vector<uint8_t> Register::ip4strToList(const std::string& textIn) {
    auto parts = text::split(textIn, ".");
    std::vector<uint8_t> out;
    bool ok = parts.size() == 4;
    for (const auto& p : parts) {
        if (!ok) break;
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
            ok = false;
            break;
        }
        int v = std::stoi(p);
        if (v > 255) {
            ok = false;
            break;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    if (!ok) {
        LOG_ERROR(logger(), text::format("IPv4 address [%s] is invalid.", textIn.c_str()));
        return {};
    }
    return out;
}

std::vector<uint8_t> Register::ip6strToList(const std::string& textIn) {
    size_t first = textIn.find("::");
    if (first != std::string::npos && textIn.find("::", first + 1) != std::string::npos) return {};
    std::vector<std::string> groups;
    bool ok = true;
    if (first != std::string::npos) {
        std::string before = textIn.substr(0, first), after = textIn.substr(first + 2);
        auto b = before.empty() ? std::vector<std::string>{"0"} : text::split(before, ":");
        auto a = after.empty() ? std::vector<std::string>{"0"} : text::split(after, ":");
        if (b.size() + a.size() > 8) {
            ok = false;
        } else {
            groups = b;
            for (size_t i = b.size() + a.size(); i < 8; ++i) groups.push_back("0");
            groups.insert(groups.end(), a.begin(), a.end());
        }
    } else {
        groups = text::split(textIn, ":");
        if (groups.size() != 8) ok = false;
    }
    std::vector<uint8_t> out;
    if (ok) {
        for (const auto& gtext : groups) {
            if (gtext.empty() || gtext.size() > 4 ||
                gtext.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                ok = false;
                break;
            }
            int v = std::stoi(gtext, nullptr, 16);
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v & 0xFF));
        }
    }
    if (!ok || out.size() != 16) {
        LOG_ERROR(logger(), text::format("IPv6 address [%s] is invalid.", textIn.c_str()));
        return {};
    }
    return out;
}

bool Register::initOlvuConfig() {
    std::optional<std::string> ip, port, https;
    try {
        ip = CommonMethods::getConfigValue(SECTION_NAME, OPTION_IP);
        port = CommonMethods::getConfigValue(SECTION_NAME, OPTION_PORT);
        https = CommonMethods::getConfigValue(SECTION_NAME, OPTION_HTTPS);
    } catch (...) {
        LOG_EXCEPTION(logger(), text::format("Failed to open file [%s].",
                                             CommonMethods::joinRoot("config/Olvu.ini").c_str()));
        return false;
    }
    if (!ip || !port || !https) return false;
    auto& s = regSt();
    std::vector<uint8_t> arr;
    if (ip->find(':') != std::string::npos) {
        arr = ip6strToList(*ip);
        s.isIpv4 = false;
    } else {
        arr = ip4strToList(*ip);
        s.isIpv4 = true;
    }
    int portNum = 0;
    if (!port->empty() && port->size() <= 5 && port->find_first_not_of("0123456789") == std::string::npos)
        portNum = std::stoi(*port);
    s.isHttps = text::lower(*https) == "true";
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.ipArray = arr;
    }
    s.portNum = portNum;
    if (arr.empty() || portNum == 0) {
        LOG_ERROR(logger(), text::format("Olvu IP or port is invalid (%s/%s).", text::pyRepr(Json(*ip)).c_str(),
                                         text::pyRepr(Json(*port)).c_str()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- frames

Frame Register::smsIdFrame() {
    Frame f = {0x01, 0x0C, 0x18, 0x00, 0x58, 0xCA, 0x4F, 0x6C, 0x76, 0x75, 0x00, 0x00, 0x00, 0x00};
    if (getNetworkType() == NetworkTypeUSB) f.insert(f.end(), 2, 0x00);
    return f;
}

Frame Register::regFrame(bool reg) {
    auto ip = getOlvuIpArray();
    std::string type = getNetworkType();
    uint8_t flags = 0;
    if (ip.size() > 4) flags |= 0x01;
    if (getHttpsFlag()) flags |= 0x02;
    if (type != NetworkTypeVeth && type != NetworkTypeUSB) flags |= 0x04;
    if (type == NetworkTypeUSB) flags |= 0x08;
    return regFrame(reg, flags, ip, getOlvuPortNum());
}

Frame Register::regFrame(bool reg, uint8_t flags, const std::vector<uint8_t>& ip, int port) {
    Frame f(37, 0x00);
    f[0] = 0x01;
    f[1] = 0x23;
    f[2] = 0x18;
    f[4] = 0x58;
    f[5] = 0xC4;
    f[6] = 0x01;
    f[10] = reg ? 0x01 : 0x00;
    f[11] = flags;
    for (size_t i = 0; i < ip.size() && i < 16; ++i) f[12 + i] = ip[i];
    f[28] = static_cast<uint8_t>((port >> 8) & 0xFF);
    f[29] = static_cast<uint8_t>(port & 0xFF);
    return f;
}

Frame Register::heartbeatFrame() {
    return heartbeatFrame(static_cast<uint8_t>(RegInfo::getBmcSwID()),
                          static_cast<uint8_t>(RegInfo::getRestfulState()));
}

Frame Register::heartbeatFrame(uint8_t swId, uint8_t offline) {
    Frame f(37, 0x00);
    f[0] = 0x01;
    f[1] = 0x23;
    f[2] = 0x18;
    f[4] = 0x58;
    f[5] = 0xC5;
    f[6] = swId;
    f[7] = 0x01;
    f[10] = offline;
    return f;
}

Frame Register::tokenReqFrame() {
    const auto& v = productInfo::kMakerVendorIpmi;
    Frame f(30, 0x00);
    f[0] = 0x01;
    f[1] = 0x1F;
    f[2] = 0xC0;
    f[4] = 0x94;
    f[5] = v[0];
    f[6] = v[1];
    f[7] = v[2];
    f[8] = 0x39;
    f[9] = 0x04;
    f[10] = 0x01;
    if (getNetworkType() == NetworkTypeUSB) f.insert(f.end(), 3, 0x00);
    return ProductInfo::replaceVendorIpmiCmd(std::move(f), 5, 8);
}

// --------------------------------------------------------------- replies

bool Register::checkSmsIdResp(const std::optional<Frame>& reply) {
    if (!reply || reply->size() < 8) {
        LOG_ERROR(logger(), "SMS ID response is invalid.");
        return false;
    }
    if (int code = *bmcframe::completion(*reply); code != 0) {
        LOG_ERROR(logger(), text::format("SMS ID response is invalid, code:%d.", code));
        return false;
    }
    auto id = bmcframe::textFrom(*reply, 7);
    if (!id) {
        LOG_ERROR(logger(), "SMS ID response is invalid.");
        return false;
    }
    RegInfo::setBmcSmsID(*id);
    LOG_INFO(logger(), text::format("SMS ID is [%s]", id->c_str()));
    return true;
}

std::optional<Frame> Register::sendRegCmd(bool reg, double startTime, const std::function<bool()>& dropIf) {
    Frame f = regFrame(reg);
    auto veth = isVethMode();
    LOG_INFO(logger(), text::format("regCmd[11]: %d, veth mode: %s.", f[11],
                                    text::pyRepr(veth ? Json(*veth) : Json(nullptr)).c_str()));
    return CharDevice::sendCmd(std::move(f), true, startTime != 0 ? STOP_FRAME_SECONDS : 5, startTime, true, dropIf);
}

bool Register::processRegReply(const std::optional<Frame>& reply) { return processRegReply(reply, nullptr); }

bool Register::processRegReply(const std::optional<Frame>& reply, std::optional<int>* followFrom) {
    try {
        auto r = reply ? bmcframe::regReply(*reply) : std::nullopt;
        if (!r) {
            LOG_INFO(logger(), text::format("register reply is invalid :[%s].", text::pyRepr(frameJson(reply)).c_str()));
            return false;
        }
        if (isVethMode().value_or(false)) {
            bool agentV6 = !regSt().isIpv4.load();
            if (agentV6 && !r->ipv6) {
                LOG_ERROR(logger(), text::format("Register failed, Olvu is IPv6, not match to Vemo IP reply:[%s].",
                                                 text::pyRepr(frameJson(reply)).c_str()));
                return false;
            }
            if (!agentV6 && r->ipv6) {
                LOG_ERROR(logger(), text::format("Register failed, Olvu is IPv4, not match to Vemo IP reply:[%s].",
                                                 text::pyRepr(frameJson(reply)).c_str()));
                return false;
            }
        } else {
            LOG_DEBUG(logger(), "skip Vemo IP mode check.");
        }
        if (r->code != 0) return false;
        std::string address = r->address;
        int port = r->port;
        int oldPort = regSt().BMCHttpPort.exchange(port);
        LOG_INFO(logger(), text::format("Olvu register to Vemo successfully(%s/%d).", address.c_str(), port));
        if (!isVethMode().value_or(false)) {
            const bool moving = port != oldPort && followFrom;
            if (port != oldPort) {
                if (followFrom)
                    *followFrom = oldPort;
                else
                    followBmcHttpPort(oldPort);
            }
            if (moving) {
                // The BMC is reached once the forward listens for its new
                // port (startPortFollow): until then only the software id,
                // which the heartbeats carry, is known.
                RegInfo::setBmcReginfo("", "", r->swId);
                return true;
            }
            address = "127.0.0.1";
            port = BMCHttpPortMapped();
            LOG_INFO(logger(), text::format("Map Vemo to %s/%d", address.c_str(), port));
        }
        RegInfo::setBmcReginfo(address, std::to_string(port), r->swId);
        return true;
    } catch (...) {
        LOG_EXCEPTION(logger(), "parse reply failed.");
        return false;
    }
}

std::tuple<bool, int, int> Register::checkHeartbeatResp(const std::optional<Frame>& reply) {
    auto h = reply ? bmcframe::heartbeat(*reply) : std::nullopt;
    if (!h) return {false, 0, 0};
    return {true, h->bmcState, h->redfishState};
}

bool Register::unregister(int attempts, double startTime) {
    for (int i = 0; i < attempts; ++i) {
        auto reply = sendRegCmd(false, startTime);
        if (reply && reply->size() > 5 && (*reply)[5] == 0) {
            LOG_INFO(logger(), "Olvu unregister to Vemo successfully.");
            return true;
        }
        if (!reply || reply->size() <= 5) LOG_ERROR(logger(), "Olvu unregister to Vemo failed.");
    }
    return false;
}

bool Register::checkIdleState(bool answered, int bmcState, int redfishState, double* waitSeconds) {
    auto& s = regSt();
    if (!answered) {
        if (s.heartStatus.load() == 1) {
            LOG_ERROR(logger(), "Heart beat is missed.");
            s.heartStatus = 0;
        }
        return false;
    }
    if (redfishState == 1) {
        s.registered = false;
        s.heartStatus = 0;
        RegInfo::setVEMORegInfo(false, true);
        LOG_INFO(logger(), "Vemo is in offline status, register after 5 minutes.");
        endSession();
        quietBeforeUnregistration();
        unregister(3);
        if (waitSeconds) *waitSeconds = 300;
        return true;
    }
    if (bmcState == 0) {
        s.registered = false;
        s.heartStatus = 0;
        RegInfo::setVEMORegInfo(false, false);
        LOG_INFO(logger(), "Vemo is in initial status, register again.");
        endSession();
        quietBeforeUnregistration();
        unregister(3);
        return true;
    }
    if (s.heartStatus.load() == 0) {
        LOG_INFO(logger(), "Heart beat is recovered.");
        s.heartStatus = 1;
    }
    return false;
}

// ----------------------------------------------------------------- token

// The registration's end is checked again once the request has the device:
// an unregistration sent meanwhile is never followed by this thread's request.
std::optional<Frame> Register::sendTokenReq() {
    return CharDevice::sendCmd(tokenReqFrame(), true, 5, 0, true, [] { return sessionEnded(); });
}

bool Register::checkTokenResp(const std::optional<Frame>& reply) {
    if (!reply || reply->size() < 41) {
        LOG_ERROR(logger(), "Token response is invalid.");
        return false;
    }
    auto token = bmcframe::tokenReply(*reply, ProductInfo::currentVendorIpmi());
    if (!token) {
        const Frame& r = *reply;
        Json code = Json::array({r[5], r[6], r[7], r[8]});
        LOG_ERROR(logger(), text::format("Token response is invalid, code:%s.", text::pyRepr(code).c_str()));
        return false;
    }
    RegInfo::setBmcToken(*token);
    return true;
}

bool Register::refreshToken() {
    // A thread of an ended registration asks the BMC for nothing.
    if (sessionEnded()) {
        LOG_DEBUG(logger(), "The registration has ended, no BMC token requested.");
        return false;
    }
    auto reply = sendTokenReq();
    if (!reply) return false;
    return checkTokenResp(reply);
}

// ------------------------------------------------------------ white list

std::pair<std::string, std::string> Register::getWhiteURLList() {
    {
        std::lock_guard<std::mutex> g(regSt().mutex);
        if (regSt().whiteURLInfo) return *regSt().whiteURLInfo;
    }
    std::string dest = "/redfish/v1/_SmsID/URIWhiteList";
    std::vector<std::string> patterns = {
        "^/redfish/v1/_SmsID/UpdateService(?!(.*(/\\.).*|.*(/%2e).*)).*$",
        "^/redfish/v1/_SmsID/TaskService(?!(.*(/\\.).*|.*(/%2e).*)).*$"};
    try {
        auto doc = JsonFile::load(CommonMethods::joinRoot("lib/common/config/WhiteURLList.ini"));
        if (doc && doc->is_object() && (*doc)["destURL"].is_string() && (*doc)["whiteList"].is_array()) {
            std::vector<std::string> list;
            for (const auto& p : (*doc)["whiteList"])
                if (p.is_string()) list.push_back(p.get<std::string>());
            dest = (*doc)["destURL"].get<std::string>();
            patterns = list;
        }
    } catch (...) {
        LOG_EXCEPTION(logger(), "Failed to read the URL white list file.");
    }
    std::string sms = RegInfo::getRegInfo()["VemoSmsID"].get<std::string>();
    auto replaceSms = [&](std::string t) {
        size_t pos = 0;
        while ((pos = t.find("/_SmsID", pos)) != std::string::npos) {
            t.replace(pos, 7, sms);
            pos += sms.size();
        }
        return t;
    };
    std::string body = "[";
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string p = replaceSms(patterns[i]), escaped;
        for (char c : p) {
            if (c == '\\') escaped += '\\';
            escaped += c;
        }
        if (i) body += ", ";
        body += "'" + escaped + "'";
    }
    body += "]";
    std::pair<std::string, std::string> info{replaceSms(dest), body};
    std::lock_guard<std::mutex> g(regSt().mutex);
    regSt().whiteURLInfo = info;
    return info;
}

bool Register::postURLWhiteListReq() {
    auto [path, body] = getWhiteURLList();
    Json reg = RegInfo::getRegInfo();
    ClassREST rest;
    rest.token = reg["VemoToken"].get<std::string>();
    auto resp = rest.request("POST", {reg["VemoIpStr"].get<std::string>(), reg["VemoPortStr"].get<std::string>()},
                             path, std::nullopt, Json(body), 10);
    if (!resp) {
        LOG_DEBUG(logger(), "Vemo did not respond.");
        return false;
    }
    LOG_DEBUG(logger(), text::format("URL white list response: %ld %s", resp->status, resp->body.c_str()));
    return resp->status == 201;
}

namespace {

// The BMC's [address, port] as the registration holds it.
std::vector<std::string> regBmcAddress() {
    Json reg = RegInfo::getRegInfo();
    auto field = [&reg](const char* key) {
        return reg.is_object() && reg[key].is_string() ? reg[key].get<std::string>() : std::string();
    };
    return {field("VemoIpStr"), field("VemoPortStr")};
}

}  // namespace

bool Register::waitRequestReady(double seconds) {
    auto clock = Clock::get();
    const double deadline = clock->monotonic() + seconds;
    std::optional<std::string> missing;
    for (;;) {
        missing = ClassREST::notReady(regBmcAddress());
        if (!missing) return true;
        const double left = deadline - clock->monotonic();
        if (left <= 0) break;
        if (sessionWait(std::min(0.5, left)) || !keepRunning()) return false;
    }
    LOG_INFO(logger(), text::format("No request to the BMC can go after %.0f s: %s.", seconds, missing->c_str()));
    return false;
}

void Register::registerURLWhiteList() {
    LOG_INFO_NOSYSLOG(logger(), "Register URL list ...");
    int passes = 0;
    double readyWait = FIRST_PASS_READY_SECONDS;
    while (regSt().keepRunning.load() && !sessionEnded()) {
        ++passes;
        try {
            // A pass asks the BMC for a token only when its request can go
            // (else the token is spent on nothing); the wait for that is
            // the pass's pause.
            const bool ready = waitRequestReady(readyWait);
            readyWait = PASS_SECONDS;
            if (!ready) {
                if (sessionEnded() || !keepRunning()) return;
                if (passes > 10) {
                    LOG_INFO(logger(), "Register URL list failed.");
                    return;
                }
                continue;
            }
            if (!refreshToken()) {
                if (sessionWait(PASS_SECONDS)) return;
                continue;
            }
            if (!registered() || sessionEnded()) {
                LOG_INFO(logger(), "Register URL list canceled.");
                return;
            }
            if (postURLWhiteListReq()) {
                LOG_INFO(logger(), "Register URL list successfully.");
                return;
            }
            if (passes > 10) {
                LOG_INFO(logger(), "Register URL list failed.");
                return;
            }
        } catch (...) {
            LOG_EXCEPTION(logger(), "Register URL list exception.");
        }
        if (sessionWait(PASS_SECONDS)) return;
    }
}

// ---------------------------------------------------------------- threads

void Register::actionAfterRegister() {
    try {
        // The forward of the BMC's HTTPS port is moved first, when the
        // registration named another port.
        waitPortFollow();
        registerURLWhiteList();
        if (!registered() || !keepRunning() || sessionEnded()) return;
        auto h = hooks();
        const bool subscriptionsRead = !h.subscribeAfterRegister || h.subscribeAfterRegister();
        if (sessionEnded()) return;
        // The BMC's subscriptions could not be read: an alert subscription
        // now could be a second one for the agent's destination.
        if (!subscriptionsRead) return;
        if (h.isNeedAlertSubscribe && h.isNeedAlertSubscribe()) {
            auto& s = regSt();
            std::lock_guard<std::mutex> g(s.threadsMutex);
            s.alertWanted = tlSession;
            if (!s.alertRunning.load()) {
                joinIfDone(s.alertThread);
                // Set before the thread starts (it clears the flag under this
                // lock when it ends); cleared again when it cannot start.
                s.alertRunning = true;
                struct NotStarted {
                    bool armed = true;
                    ~NotStarted() {
                        if (armed) regSt().alertRunning = false;
                    }
                } guard;
                auto alert = tryStartWorker([] {
                    for (;;) {
                        std::shared_ptr<RegSession> session;
                        {
                            std::lock_guard<std::mutex> lk(regSt().threadsMutex);
                            session = std::move(regSt().alertWanted);
                            if (!session) {
                                regSt().alertRunning = false;
                                return;
                            }
                        }
                        SessionScope scope(session);
                        subscribeVemoAlert();
                    }
                });
                if (alert) {
                    s.alertThread = std::move(*alert);
                    guard.armed = false;
                } else {
                    LOG_ERROR(logger(), "Failed to start the alert subscription thread.");
                }
            }
        }
    } catch (...) {
        LOG_EXCEPTION(logger(), "After registration work failed.");
    }
}

void Register::subscribeVemoAlert() {
    try {
        if (sessionEnded() || !keepRunning()) return;
        auto h = hooks();
        // Alerts are taken, and subscribed, only once the health events are
        // read: a failed read counts as a failed attempt and is read again
        // at the next.
        bool healthRead = false;
        bool done = false;
        for (int i = 0; i < 3 && keepRunning() && !sessionEnded(); ++i) {
            if (!healthRead) {
                healthRead = !h.handleHealthEvent || h.handleHealthEvent();
                if (healthRead && h.setDoneGetBMCAlert) h.setDoneGetBMCAlert(true);
            }
            if (healthRead && h.postAlertSubscribe && h.postAlertSubscribe()) {
                LOG_INFO(logger(), "Subscribe to Vemo event resources successfully.");
                done = true;
                break;
            }
            if (sessionWait(60)) break;
        }
        if (sessionEnded() || !keepRunning()) {
            // The registration ended: the next one subscribes again.
            LOG_INFO(logger(), "Alert subscription canceled, the registration has ended.");
        } else if (!done) {
            LOG_ERROR(logger(), "Failed to subscribe Vemo event resources.");
        }
    } catch (...) {
        LOG_EXCEPTION(logger(), "Alert subscription failed.");
    }
}

void Register::actionAfterUnRegister() {
    try {
        auto h = hooks();
        if (h.setDoneGetBMCAlert) h.setDoneGetBMCAlert(false);
        RegInfo::setBmcReginfo("", "", 0);
        BaseLibAdapter::setEventReportConf(nullptr);
    } catch (...) {
        LOG_EXCEPTION(logger(), "After unregistration work failed.");
    }
}

void Register::cdevRegister() {
    auto& s = regSt();
    s.keepRunning = true;
    while (s.keepRunning.load()) {
        try {
            // A device missing at the start: the vendor number is learnt
            // once it is there, before the first frame that carries it.
            ProductInfo::retryVendorIpmiId();
            if (checkSmsIdResp(CharDevice::sendCmd(smsIdFrame(), true, 5, 0, true, serviceStopped))) break;
        } catch (...) {
            LOG_EXCEPTION(logger(), "request SMS ID exit unexpected.");
        }
        if (wait(1)) break;
    }
    // Whether the wait for the Redfish service has been logged (once per
    // wait, and once when it ends).
    bool serviceWaitLogged = false;
    while (s.keepRunning.load()) {
        double waitSeconds = 5;
        try {
            if (!s.registered.load()) {
                const double retry = g_retrySecondsForTest.load();
                waitSeconds = std::isfinite(retry) && retry > 0 ? retry : 30;
                auto before = isVethMode();
                if (isAutoMode() || networkSetupPending()) {
                    if (isAutoMode())
                        setupService(false, true, true, std::nullopt, true);
                    else
                        retryNetworkSetup();
                    if (isVethMode() != before) {
                        RegInfo::setRestartRedfishInfo(true);
                        wait(5);
                    }
                }
                // Without the forward of its port the BMC could not reach the
                // agent, nor the agent the BMC, and nothing would set it up
                // once registered: the next attempt tries it again first.
                if (networkForwardPending()) {
                    LOG_INFO(logger(), "The forward of the BMC port did not start: the registration waits for it.");
                    if (wait(waitSeconds)) break;
                    continue;
                }
                // The BMC learns the port only once the service answers on
                // it: it subscribes as soon as it is told.
                std::string why;
                if (!serviceAnswers(&why)) {
                    if (!serviceWaitLogged)
                        LOG_INFO(logger(), "The Redfish service does not answer yet (" + why +
                                               "): the registration waits for it.");
                    serviceWaitLogged = true;
                    if (wait(SERVICE_CHECK_SECONDS)) break;
                    continue;
                }
                if (serviceWaitLogged) LOG_INFO(logger(), "The Redfish service answers, registering.");
                serviceWaitLogged = false;
                if (!s.keepRunning.load()) break;
                std::optional<Frame> reply = sendRegCmd(true, 0, serviceStopped);
                std::optional<int> followFrom;
                bool ok = processRegReply(reply, &followFrom);
                // A stop came during the exchange: it has unregistered.
                if (!s.keepRunning.load()) break;
                // The BMC's certificate key may be pinned anew from here on.
                if (ok) BmcKeyPin::allowNewPin();
                if (ok) {
                    // Requests to the BMC go out again (closed by an earlier
                    // unregistration); never after the stop's closing.
                    std::lock_guard<std::mutex> g(s.frameMutex);
                    if (!s.keepRunning.load()) break;
                    ClassREST::openRequests();
                }
                s.registered = ok;
                if (ok) {
                    waitSeconds = 5;
                    RegInfo::setVEMORegInfo(true, false);
                    auto session = beginSession();
                    std::lock_guard<std::mutex> g(s.threadsMutex);
                    if (followFrom) startPortFollow(*followFrom);
                    s.afterWanted = session;
                    if (!s.afterRunning.load()) {
                        joinIfDone(s.afterThread);
                        s.afterRunning = true;
                        struct NotStarted {
                            bool armed = true;
                            ~NotStarted() {
                                if (armed) regSt().afterRunning = false;
                            }
                        } guard;
                        auto after = tryStartWorker([] {
                            for (;;) {
                                std::shared_ptr<RegSession> next;
                                {
                                    std::lock_guard<std::mutex> lk(regSt().threadsMutex);
                                    next = std::move(regSt().afterWanted);
                                    if (!next) {
                                        regSt().afterRunning = false;
                                        return;
                                    }
                                }
                                SessionScope scope(next);
                                actionAfterRegister();
                            }
                        });
                        if (after) {
                            s.afterThread = std::move(*after);
                            guard.armed = false;
                        } else {
                            LOG_ERROR(logger(), "Failed to start the after registration thread.");
                        }
                    }
                }
            } else {
                if (!s.keepRunning.load()) break;
                std::optional<Frame> reply = CharDevice::sendCmd(heartbeatFrame(), true, 5, 0, true, serviceStopped);
                auto [answered, bmcState, redfishState] = checkHeartbeatResp(reply);
                if (checkIdleState(answered, bmcState, redfishState, &waitSeconds)) {
                    BmcKeyPin::forbidNewPin();
                    if (waitSeconds != 300) waitSeconds = 30;
                    std::lock_guard<std::mutex> g(s.threadsMutex);
                    joinIfDone(s.unregThread);
                    if (auto t = tryStartWorker(&Register::actionAfterUnRegister))
                        s.unregThread = std::move(*t);
                    else
                        LOG_ERROR(logger(), "Failed to start the after unregistration thread.");
                }
            }
        } catch (...) {
            LOG_EXCEPTION(logger(), "Register exit unexpected.");
        }
        if (wait(waitSeconds)) break;
    }
}

// --------------------------------------------------------------- service

Json Register::startService(const Json& requestData) {
    LOG_DEBUG(logger(), text::format("Starting char device, requestData:%s.", text::pyStr(requestData).c_str()));
    if (!CharDevice::keepRunning()) {
        LOG_ERROR(logger(), "Char device is not running, no need to register.");
        return pair(400, "Char device is not running, no need to register.");
    }
    if (!initOlvuConfig()) {
        LOG_ERROR(logger(), "Can not read IP/port from configuration file.");
        return pair(400, "Can not read IP/port from configuration file.");
    }
    // The network mode, while nothing else has decided it: the configured one.
    if (getNetworkType().empty()) {
        try {
            auto type = CommonMethods::getConfigValue(SECTION_NAME, OPTION_NETWORK_TYPE);
            if (type && (*type == NetworkTypeVeth || *type == NetworkTypeCdev || *type == NetworkTypeUSB))
                setNetworkType(*type);
        } catch (...) {
            LOG_EXCEPTION(logger(), "Failed to read the network type.");
        }
    }
    auto& s = regSt();
    std::lock_guard<std::mutex> g(s.threadsMutex);
    if (s.regThread.joinable()) {
        if (s.keepRunning.load()) return pair(200, "OK");
        s.regThread.join();
    }
    s.stop.reset();
    ClassREST::openRequests();
    s.keepRunning = true;
    auto t = tryStartWorker([] {
        try {
            cdevRegister();
        } catch (...) {
            LOG_EXCEPTION(logger(), "Register exit unexpected.");
        }
    });
    if (!t) {
        s.keepRunning = false;
        LOG_ERROR(logger(), "Failed to start the register thread.");
        return pair(400, "Failed to start the register thread.");
    }
    s.regThread = std::move(*t);
    return pair(200, "OK");
}

Json Register::stopService(const Json& requestData) {
    auto& s = regSt();
    // Every wait for the threads is bounded: a thread still in a frame
    // exchange or an outside command (the move of the port forward) is left
    // to end by itself.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(STOP_JOIN_SECONDS));
    const double stopBegan = Clock::get()->monotonic();
    if (s.keepRunning.exchange(false)) {
        s.stop.trigger();
        // The threads of the registration send nothing more, and no HTTPS
        // request to the BMC starts (one under way is cut) before the
        // unregistration goes out: nothing follows it.
        endSession();
        LOG_DEBUG(logger(), text::format("Register send unregister command. requestData:%s.",
                                         text::pyStr(requestData).c_str()));
        // Requests are closed under the frame lock, which the
        // registration's reopening also takes.
        {
            std::lock_guard<std::mutex> g(s.frameMutex);
            ClassREST::closeRequests();
        }
        // Unregister before waiting for the registration thread and the
        // move of the BMC's port forward: the BMC hears of the stop at once.
        // The device may be held by exchanges that each wait out their
        // reply time (a silent BMC): the unregistration is given up when the
        // device is not free within STOP_FRAME_SECONDS of the stop's start.
        unregister(1, stopBegan);
        BmcKeyPin::forbidNewPin();
        // The registration thread first: it starts the helpers.
        joinOutside(s.regThread, deadline, "registration");
        joinOutside(s.followThread, deadline, "port forward");
        s.registered = false;
        s.heartStatus = 0;
        // The link set-up is undone only where initNetworkMode did it.
        if (networkModeInitialised()) setupService(std::nullopt, false, false, true, false);
    }
    joinOutside(s.regThread, deadline, "registration");
    joinOutside(s.followThread, deadline, "port forward");
    joinOutside(s.afterThread, deadline, "after registration");
    joinOutside(s.alertThread, deadline, "alert subscription");
    joinOutside(s.unregThread, deadline, "after unregistration");
    RegInfo::cancelTimer();
    LOG_DEBUG(logger(), "Register stopped.");
    return pair(200, "OK");
}

void Register::startPortFollow(int oldPort) {
    auto& s = regSt();
    // Called under threadsMutex; a move still under way ends first.
    joinIfDone(s.followThread);
    std::shared_ptr<RegSession> session;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        session = s.session;
    }
    {
        std::lock_guard<std::mutex> g(s.followMutex);
        s.followBusy = true;
    }
    try {
        auto t = tryStartWorker([oldPort, session] {
            try {
                followBmcHttpPort(oldPort);
                // The BMC is reached through the port the forward now listens
                // on (the old one when the move failed), unless the
                // registration ended meanwhile.
                // Checked and published under the lock that ends a
                // registration: an unregistration that clears the address
                // comes wholly before or after this.
                std::lock_guard<std::mutex> g(regSt().mutex);
                if (session && regSt().session == session && !session->ended.triggered()) {
                    const int mapped = BMCHttpPortMapped();
                    LOG_INFO(logger(), text::format("Map Vemo to %s/%d", "127.0.0.1", mapped));
                    RegInfo::setBmcReginfo("127.0.0.1", std::to_string(mapped), RegInfo::getBmcSwID());
                }
            } catch (...) {
                LOG_EXCEPTION(logger(), "Failed to move the forward of the BMC port.");
            }
            {
                std::lock_guard<std::mutex> g(regSt().followMutex);
                regSt().followBusy = false;
            }
            regSt().followCv.notify_all();
        });
        if (!t) throw std::runtime_error("no thread could be started");
        s.followThread = std::move(*t);
    } catch (...) {
        LOG_EXCEPTION(logger(), "Failed to start moving the forward of the BMC port.");
        {
            std::lock_guard<std::mutex> g(s.followMutex);
            s.followBusy = false;
        }
        s.followCv.notify_all();
    }
}

Json Register::startRequest(const CallArgs& args) { return startService(args.data); }
Json Register::stopRequest(const CallArgs& args) { return stopService(args.data); }
