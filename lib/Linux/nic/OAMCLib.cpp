/*
 * Loads the link-detection library at run time and wraps its C functions in typed calls.
 * OAMCLibInit opens it and stores the handle in one process-wide OamBinding; until then setters
 * answer 1 and getters nothing. Each port call goes through callSetter or callGetter, which fetch
 * the handle, take libLock, look the function up by name and log a nonzero result. Getters receive
 * a raw byte record, from which the fields are copied at fixed offsets.
 */
#include "lib/Linux/nic/OAMCLib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace {


// Relative to the install root, which OAMCLibInit puts in front.
constexpr const char* OAM_LIB_PATH = "lib64/libtrevo.so";

using OamLogInitFn = int (*)();
using IdxFn = int (*)(uint32_t);
using Idx2Fn = int (*)(uint32_t, uint32_t);
using Idx3Fn = int (*)(uint32_t, uint32_t, uint32_t);
using RecordFn = int (*)(uint32_t, void*);

// initMutex guards handle; libLock keeps port calls from overlapping. Where both are held, in
// resetForTest, libLock is taken first, so code that holds initMutex must not wait for libLock.
struct OamBinding {
    std::mutex initMutex;  // opening
    std::mutex libLock;    // every library call
    void* handle = nullptr;
};

OamBinding& oamBinding() {
    static OamBinding b;
    return b;
}

// The lock ends with the return, so callers do not hold initMutex while they wait for libLock or
// run a library function.
void* libTrevoGetHandle() {
    std::lock_guard<std::mutex> g(oamBinding().initMutex);
    return oamBinding().handle;
}

// The function of that name, or null with the loader's text in `why`.
void* symbolOf(void* handle, const char* name, std::string& why) {
    ::dlerror();
    // The dlerror() call before this drops any older message, so the text read below belongs to
    // this lookup.
    void* f = ::dlsym(handle, name);
    if (!f) {
        const char* e = ::dlerror();
        // dlerror() can return null here, when the symbol exists but its value is null; hence the
        // fallback text.
        why = e ? e : std::string("undefined symbol: ") + name;
    }
    return f;
}

// The failure texts have %s for both index and code, so numbers must be passed as strings.
std::string oamNum(long long v) { return std::to_string(v); }

// One setter call under the library lock: 1 without a library or when the
// function cannot be found (logged); otherwise the library's code, logged
// with `failText` (index, code) when nonzero.
template <class Fn, class... Args>
int callSetter(const char* name, const char* failText, uint32_t idx, Args... args) {
    void* h = libTrevoGetHandle();
    if (!h) return 1;
    std::lock_guard<std::mutex> g(oamBinding().libLock);
    std::string why;
    void* f = symbolOf(h, name, why);
    if (!f) {
        LOG_ERROR(libLog(), text::format("Failed to call %s: %s.", name, why.c_str()));
        return 1;
    }
    // The compiler cannot check this cast. Fn must match the C function's real signature, and args
    // must supply exactly what Fn takes after the index: none for IdxFn, two for Idx3Fn.
    const int ret = reinterpret_cast<Fn>(f)(idx, args...);
    if (ret != 0) LOG_ERROR(libLog(), text::format(failText, oamNum(idx).c_str(), oamNum(ret).c_str()));
    return ret;
}

// One getter call: true when the library filled the record and answered 0
// (a nonzero code is logged with `failText`).
template <size_t N>
bool callGetter(const char* name, const char* failText, uint32_t idx, std::array<uint8_t, N>& rec) {
    void* h = libTrevoGetHandle();
    if (!h) return false;
    std::lock_guard<std::mutex> g(oamBinding().libLock);
    std::string why;
    void* f = symbolOf(h, name, why);
    if (!f) {
        LOG_ERROR(libLog(), text::format("Failed to call %s: %s.", name, why.c_str()));
        return false;
    }
    rec.fill(0);
    // The library gets a bare pointer and no length, so N must cover the whole record it writes.
    const int ret = reinterpret_cast<RecordFn>(f)(idx, rec.data());
    if (ret != 0) LOG_ERROR(libLog(), text::format(failText, oamNum(idx).c_str(), oamNum(ret).c_str()));
    return ret == 0;
}

// Copies bytes instead of casting the pointer, because a byte buffer promises no alignment for
// wider types. The value is taken in the machine's own byte order.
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

}  // namespace

Json OAMCLib::OAMCLibInit() {
    auto& b = oamBinding();
    // Held to the end, so that two starts at once cannot both open the library.
    std::lock_guard<std::mutex> g(b.initMutex);
    if (b.handle) return Json::array({200, "OAM library is already initialized."});
    const std::string path = CommonMethods::joinRoot(OAM_LIB_PATH);
    struct stat st {};
    // A missing file is not an error. The handle stays null, so a later call looks again and can
    // pick up a library installed in the meantime.
    if (::stat(path.c_str(), &st) != 0) return Json::array({200, "OK."});
    // RTLD_NOW makes a library with unresolved symbols fail here and not in the middle of a later
    // call. RTLD_LOCAL keeps its names out of the process's global symbols; they are reached
    // through the handle.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        LOG_ERROR(libLog(), text::format("OAM library init failed: %s", e ? e : path.c_str()));
        return Json::array({400, "OAM library init failed."});
    }
    // Set before the log set-up, whose outcome does not decide whether the library can be used.
    b.handle = h;
    LOG_DEBUG(libLog(), text::format("OAM library handle: %p.", h));
    // The library's own log set-up; a failure there is logged and ignored.
    std::string why;
    if (void* f = symbolOf(h, "oam_api_log_init", why)) {
        reinterpret_cast<OamLogInitFn>(f)();
    } else {
        LOG_ERROR(libLog(), text::format("Failed to init OAM log. %s", why.c_str()));
    }
    return Json::array({200, "OK."});
}

void OAMCLib::OAMCLibExit() {}

// Can be false even after a successful OAMCLibInit, since a missing file also answers 200.
bool OAMCLib::isLoaded() { return libTrevoGetHandle() != nullptr; }

int OAMCLib::libTrevoRegister(uint32_t idx) {
    return callSetter<IdxFn>("oam_api_eth_port_register", "Failed to register, interface index:%s, result:%s.", idx);
}

int OAMCLib::libTrevoUnregister(uint32_t idx) {
    return callSetter<IdxFn>("oam_api_port_unregister", "Failed to unregister, interface index:%s, result:%s.", idx);
}

int OAMCLib::libTrevoSetDiscoveryConfig(uint32_t idx, uint32_t sendInterval, uint32_t lostTime) {
    return callSetter<Idx3Fn>("oam_api_set_discovery_time_config", "Failed to set discovery info, idx:%s, ret:%s.",
                              idx, sendInterval, lostTime);
}

int OAMCLib::libTrevoSetDiscoveryActiveMode(uint32_t idx, uint32_t mode) {
    return callSetter<Idx2Fn>("oam_api_set_mode_by_port", "Failed to set discovery mode, idx:%s, ret:%s.", idx, mode);
}

int OAMCLib::libTrevoEnableDiscovery(uint32_t idx, uint32_t enable) {
    return callSetter<Idx2Fn>("oam_api_set_enable_by_port", "Failed to enable discovery, idx:%s, ret:%s.", idx,
                              enable);
}

std::optional<OAMCLib::DiscoveryInfo> OAMCLib::libTrevoGetDiscoveryInfo(uint32_t idx) {
    std::array<uint8_t, DISCOVERY_INFO_SIZE> rec{};
    if (!callGetter("oam_api_get_discovery_info", "Failed to get discovery info, idx:%s, ret:%s.", idx, rec))
        return std::nullopt;
    DiscoveryInfo info;
    // Three neighbouring 4-byte fields at 20, 24 and 28; the last one ends at 32, the size of the
    // record.
    info.discoveryState = u32At(rec.data() + DISCOVERY_STATE_OFF);
    info.pktState = u32At(rec.data() + PKT_STATE_OFF);
    info.lostLinkAlarmState = u32At(rec.data() + LOST_LINK_ALARM_STATE_OFF);
    return info;
}

std::optional<OAMCLib::StatisticInfo> OAMCLib::libTrevoGetStatisticInfo(uint32_t idx) {
    std::array<uint8_t, STATISTIC_INFO_SIZE> rec{};
    if (!callGetter("oam_api_get_statistic_info", "Failed to get statistic info, idx:%s, ret:%s.", idx, rec))
        return std::nullopt;
    StatisticInfo counters{};
    // The record is nothing but 8-byte counters: 9 * 8 = 72 bytes, the last one starting at byte
    // 64.
    for (size_t i = 0; i < STATISTIC_COUNTERS; ++i) counters[i] = u64At(rec.data() + 8 * i);
    return counters;
}

void OAMCLib::resetForTest() {
    auto& b = oamBinding();
    // Waits for a library call under way, which holds this lock, before the library is closed.
    std::lock_guard<std::mutex> l(b.libLock);
    std::lock_guard<std::mutex> g(b.initMutex);
    if (b.handle) ::dlclose(b.handle);
    b.handle = nullptr;
}
