/*
 * Opens a shared library under the install root, resolves four entry points in it and wraps three
 * of them as calls that fill fixed-size byte records. The state is one process-wide Binding: the
 * first load() decides the outcome, and later calls repeat it until resetForTest() clears it. The
 * wrappers call load() themselves, so callers need no set-up step; when the library cannot be used
 * they return a code of -1 or a record the library never filled. The mutex covers loading, not the
 * library calls made afterwards.
 */
#include "lib/Linux/nic/SffCLib.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace SffCLib {

namespace {


using LogInitFn = int (*)();
using EthGetAllInfoFn = int (*)(void*);
using SffGetDevTypeFn = int (*)(const char*, const char*, char*, uint32_t);
using SffGetAllInfoFn = int (*)(const char*, const char*, void*);

// "tried" tells a failed load from one not yet attempted. "handle" is set only once all four
// symbols have resolved, so a non-null handle means the three stored pointers can be called.
struct Binding {
    std::mutex mutex;
    bool tried = false;
    std::string error;
    void* handle = nullptr;
    EthGetAllInfoFn ethGetAllInfo = nullptr;
    SffGetDevTypeFn sffGetDevType = nullptr;
    SffGetAllInfoFn sffGetAllInfo = nullptr;
};

Binding& binding() {
    static Binding b;
    return b;
}

constexpr const char* LIB_PATH = "lib64/libsenka.so";

}  // namespace

template <size_t N>
uint32_t Record<N>::u32(size_t at) const {
    // The bytes are copied because a cast pointer into a byte array would break aliasing rules.
    // The caller must keep at + 4 within N.
    uint32_t v = 0;
    std::memcpy(&v, raw.data() + at, sizeof v);
    return v;
}

template <size_t N>
double Record<N>::f64(size_t at) const {
    double v = 0;
    std::memcpy(&v, raw.data() + at, sizeof v);
    return v;
}

template <size_t N>
std::optional<std::string> Record<N>::text(size_t at, size_t len) const {
    std::vector<int> bytes;
    // The signed cast turns 0x80 and above into negative values, 0x80 itself into -128. The second
    // bound stops a field that would run past the record.
    for (size_t i = at; i < at + len && i < N; ++i) bytes.push_back(static_cast<int8_t>(raw[i]));
    return CommonMethods::arrayToStr(bytes);
}

// The member templates are defined in this source file, so other files can link only against the
// sizes instantiated here.
template struct Record<off::PORT_SIZE>;
template struct Record<off::INFO_SIZE>;
template struct Record<SFF_LONG_STRING_LEN>;

bool load(std::string* error) {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.mutex);
    if (!b.tried) {
        b.tried = true;
        const std::string path = CommonMethods::joinRoot(LIB_PATH);
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = ::dlerror();
            b.error = e ? e : ("cannot open " + path);
        } else {
            auto logInit = reinterpret_cast<LogInitFn>(::dlsym(h, "log_init"));
            b.ethGetAllInfo = reinterpret_cast<EthGetAllInfoFn>(::dlsym(h, "eth_get_all_info"));
            b.sffGetDevType = reinterpret_cast<SffGetDevTypeFn>(::dlsym(h, "sff_get_dev_type"));
            b.sffGetAllInfo = reinterpret_cast<SffGetAllInfoFn>(::dlsym(h, "sff_get_all_info"));
            if (!logInit || !b.ethGetAllInfo || !b.sffGetDevType || !b.sffGetAllInfo) {
                b.error = path + ": undefined symbol (log_init, eth_get_all_info, sff_get_dev_type or "
                                 "sff_get_all_info)";
                ::dlclose(h);
                // The pointers lead into the library just closed, so they must not outlive it.
                b.ethGetAllInfo = nullptr;
                b.sffGetDevType = nullptr;
                b.sffGetAllInfo = nullptr;
            } else {
                b.handle = h;
                logInit();  // its result is not examined
            }
        }
        if (!b.handle)
            LOG_ERROR(libLog(), text::format("Failed to load the transceiver library: %s.", b.error.c_str()));
    }
    if (error) *error = b.error;
    return b.handle != nullptr;
}

bool loaded() {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.mutex);
    return b.handle != nullptr;
}

EthPortInfoStr libEthPortGetAllInfo(const std::string& name) {
    EthPortInfoStr rec;
    // At most 15 bytes are copied into the 16-byte field; the zeroed record supplies the
    // terminating zero.
    std::memcpy(rec.raw.data() + off::PORT_DEV_NAME, name.data(), std::min(name.size(), DEV_NAME_LEN - 1));
    if (!load()) return rec;
    int code = binding().ethGetAllInfo(rec.raw.data());
    if (code != 0)
        LOG_DEBUG(libLog(), text::format("%s eth_get_all_info failed, result:%d.", name.c_str(), code));
    return rec;
}

std::pair<int, std::optional<std::string>> libSenkaGetType(const std::string& name, const std::string& driver) {
    Record<SFF_LONG_STRING_LEN> buf;
    if (!load()) return {-1, std::nullopt};
    int code = binding().sffGetDevType(driver.c_str(), name.c_str(), reinterpret_cast<char*>(buf.raw.data()),
                                       static_cast<uint32_t>(SFF_LONG_STRING_LEN));
    return {code, buf.text(0, SFF_LONG_STRING_LEN)};
}

std::pair<int, SffInfoStruct> libSenkaGetInfo(const std::string& name, const std::string& driver) {
    SffInfoStruct rec;
    if (!load()) return {-1, rec};
    int code = binding().sffGetAllInfo(driver.c_str(), name.c_str(), rec.raw.data());
    return {code, rec};
}

void resetForTest() {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.mutex);
    if (b.handle) ::dlclose(b.handle);
    b.handle = nullptr;
    b.tried = false;
    b.error.clear();
    b.ethGetAllInfo = nullptr;
    b.sffGetDevType = nullptr;
    b.sffGetAllInfo = nullptr;
}

}  // namespace SffCLib
