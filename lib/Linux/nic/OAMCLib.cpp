#include "lib/Linux/nic/OAMCLib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/StrUtil.h"

namespace {

NamedLogger& libLog() { return Logger::getCommonLogger(); }

constexpr const char* LIB_PATH = "lib64/libtrevo.so";

using LogInitFn = int (*)();
using IdxFn = int (*)(uint32_t);
using Idx2Fn = int (*)(uint32_t, uint32_t);
using Idx3Fn = int (*)(uint32_t, uint32_t, uint32_t);
using RecordFn = int (*)(uint32_t, void*);

struct Binding {
    std::mutex initMutex;  // opening
    std::mutex libLock;    // every library call
    void* handle = nullptr;
};

Binding& binding() {
    static Binding b;
    return b;
}

void* libTrevoGetHandle() {
    std::lock_guard<std::mutex> g(binding().initMutex);
    return binding().handle;
}

// The function of that name, or null with the loader's text in `why`.
void* symbolOf(void* handle, const char* name, std::string& why) {
    ::dlerror();
    void* f = ::dlsym(handle, name);
    if (!f) {
        const char* e = ::dlerror();
        why = e ? e : std::string("undefined symbol: ") + name;
    }
    return f;
}

// One setter call under the library lock: 1 without a library; the code of
// the call; 1 when the function cannot be found (logged).
template <class Fn, class... Args>
int callSetter(const char* name, Args... args) {
    void* h = libTrevoGetHandle();
    if (!h) return 1;
    std::lock_guard<std::mutex> g(binding().libLock);
    std::string why;
    void* f = symbolOf(h, name, why);
    if (!f) {
        LOG_ERROR(libLog(), text::format("Failed to call %s: %s.", name, why.c_str()));
        return 1;
    }
    return reinterpret_cast<Fn>(f)(args...);
}

// One getter call: the code and the record bytes (null code when the call
// could not be made).
template <size_t N>
std::optional<int> callGetter(const char* name, uint32_t idx, std::array<uint8_t, N>& rec) {
    void* h = libTrevoGetHandle();
    if (!h) return std::nullopt;
    std::lock_guard<std::mutex> g(binding().libLock);
    std::string why;
    void* f = symbolOf(h, name, why);
    if (!f) {
        LOG_ERROR(libLog(), text::format("Failed to call %s: %s.", name, why.c_str()));
        return std::nullopt;
    }
    rec.fill(0);
    return reinterpret_cast<RecordFn>(f)(idx, rec.data());
}

uint32_t u32At(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t u64At(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string num(long long v) { return std::to_string(v); }

}  // namespace

Json OAMCLib::OAMCLibInit() {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.initMutex);
    if (b.handle) return Json::array({200, "OAM library is already initialized."});
    const std::string path = CommonMethods::joinRoot(LIB_PATH);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Json::array({200, "OK."});
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        LOG_ERROR(libLog(), text::format("OAM library init failed: %s", e ? e : path.c_str()));
        return Json::array({400, "OAM library init failed."});
    }
    b.handle = h;
    LOG_DEBUG(libLog(), text::format("OAM library handle: %p.", h));
    // The library's own log set-up; a failure there is logged and ignored.
    std::string why;
    if (void* f = symbolOf(h, "oam_api_log_init", why)) {
        reinterpret_cast<LogInitFn>(f)();
    } else {
        LOG_ERROR(libLog(), text::format("Failed to init OAM log. %s", why.c_str()));
    }
    return Json::array({200, "OK."});
}

void OAMCLib::OAMCLibExit() {}

bool OAMCLib::isLoaded() { return libTrevoGetHandle() != nullptr; }

int OAMCLib::libTrevoRegister(uint32_t idx) {
    int ret = callSetter<IdxFn>("oam_api_eth_port_register", idx);
    if (ret != 0 && isLoaded())
        LOG_ERROR(libLog(), text::format("Failed to register, interface index:%s, result:%s.", num(idx).c_str(),
                                         num(ret).c_str()));
    return ret;
}

int OAMCLib::libTrevoUnregister(uint32_t idx) {
    int ret = callSetter<IdxFn>("oam_api_port_unregister", idx);
    if (ret != 0 && isLoaded())
        LOG_ERROR(libLog(), text::format("Failed to unregister, interface index:%s, result:%s.", num(idx).c_str(),
                                         num(ret).c_str()));
    return ret;
}

int OAMCLib::libTrevoSetDiscoveryConfig(uint32_t idx, uint32_t sendInterval, uint32_t lostTime) {
    int ret = callSetter<Idx3Fn>("oam_api_set_discovery_time_config", idx, sendInterval, lostTime);
    if (ret != 0 && isLoaded())
        LOG_ERROR(libLog(),
                  text::format("Failed to set discovery info, idx:%s, ret:%s.", num(idx).c_str(), num(ret).c_str()));
    return ret;
}

int OAMCLib::libTrevoSetDiscoveryActiveMode(uint32_t idx, uint32_t mode) {
    int ret = callSetter<Idx2Fn>("oam_api_set_mode_by_port", idx, mode);
    if (ret != 0 && isLoaded())
        LOG_ERROR(libLog(),
                  text::format("Failed to set discovery mode, idx:%s, ret:%s.", num(idx).c_str(), num(ret).c_str()));
    return ret;
}

int OAMCLib::libTrevoEnableDiscovery(uint32_t idx, uint32_t enable) {
    int ret = callSetter<Idx2Fn>("oam_api_set_enable_by_port", idx, enable);
    if (ret != 0 && isLoaded())
        LOG_ERROR(libLog(),
                  text::format("Failed to enable discovery, idx:%s, ret:%s.", num(idx).c_str(), num(ret).c_str()));
    return ret;
}

std::optional<OAMCLib::DiscoveryInfo> OAMCLib::libTrevoGetDiscoveryInfo(uint32_t idx) {
    std::array<uint8_t, DISCOVERY_INFO_SIZE> rec{};
    auto ret = callGetter("oam_api_get_discovery_info", idx, rec);
    if (!ret) return std::nullopt;
    if (*ret != 0) {
        LOG_ERROR(libLog(),
                  text::format("Failed to get discovery info, idx:%s, ret:%s.", num(idx).c_str(), num(*ret).c_str()));
        return std::nullopt;
    }
    DiscoveryInfo info;
    info.discoveryState = u32At(rec.data() + DISCOVERY_STATE_OFF);
    info.pktState = u32At(rec.data() + PKT_STATE_OFF);
    info.lostLinkAlarmState = u32At(rec.data() + LOST_LINK_ALARM_STATE_OFF);
    return info;
}

std::optional<OAMCLib::StatisticInfo> OAMCLib::libTrevoGetStatisticInfo(uint32_t idx) {
    std::array<uint8_t, STATISTIC_INFO_SIZE> rec{};
    auto ret = callGetter("oam_api_get_statistic_info", idx, rec);
    if (!ret) return std::nullopt;
    if (*ret != 0) {
        LOG_ERROR(libLog(),
                  text::format("Failed to get statistic info, idx:%s, ret:%s.", num(idx).c_str(), num(*ret).c_str()));
        return std::nullopt;
    }
    StatisticInfo counters{};
    for (size_t i = 0; i < STATISTIC_COUNTERS; ++i) counters[i] = u64At(rec.data() + 8 * i);
    return counters;
}

void OAMCLib::resetForTest() {
    auto& b = binding();
    std::lock_guard<std::mutex> l(b.libLock);
    std::lock_guard<std::mutex> g(b.initMutex);
    if (b.handle) ::dlclose(b.handle);
    b.handle = nullptr;
}
