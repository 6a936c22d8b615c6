/*
 * Loads a disk library at run time with dlopen, finds its C functions by name and runs the
 * controller and disk queries in detached threads with a time limit. A query method looks its
 * function up, packs the call into a lambda that owns its data and hands it through callRecord,
 * limitedCall or pchCall to runWorker, which waits for the answer or gives a failure value. All
 * instances share one process-wide state: the handle, the library lock, the table of workers and
 * the outcome of disk_init. The library lock is held for the whole wait, so calls enter one at a
 * time, except that a worker whose limit ran out goes on alone and makes clashing calls answer
 * busy. Constructing a DiskCLib loads the library; libDiskInit is a separate step.
 */
#include "lib/common/raidAndDisk/DiskCLib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

using namespace disklib;

namespace {


// One worker of a library call: `done` fires when it ends.
struct WorkerState {
    virtual ~WorkerState() = default;
    Interrupt done;
    // Set after the value is stored, so a thread that reads true here may also read the value. The
    // waiter decides by this flag and not by how its wait ended.
    std::atomic<bool> finished{false};
    std::string function;
};

// Owned jointly by the worker thread and the worker table, so it stays valid when the caller gives
// up and returns.
template <class R>
struct WorkerSlot : WorkerState {
    // Stays empty when the body threw; runWorker then answers CALL_FAILED. For a direct-disk call
    // R is itself an optional, so an empty inner value means the body ran and found nothing.
    std::optional<R> value;
};

// State shared by every DiskCLib instance. Where locks nest, the library lock is taken first and
// handleMutex or PchDiskThreadMapMutex after it; taking them the other way round could deadlock
// with a running call.
struct BindingState {
    // Guards libdisk and loadTried only. It is held for a lookup or for loading, not during a
    // query, so getHandle does not wait behind a slow disk.
    std::mutex handleMutex;
    void* libdisk = nullptr;
    // Set before the first attempt, so a failed load is not repeated by the next constructor.
    bool loadTried = false;
    // null until the first disk_init call returned, then its last outcome.
    std::optional<bool> islibDiskInitOK;
    std::mutex mutexStorelibCmd;  // the library lock
    // Total of failed disk_init calls. A success does not set it back; only resetForTest does.
    int curInitFailedCnt = 0;
    // Busy workers by key: a device path, "ad:<id>" for a controller, or
    // "lib" for calls that name no controller. A null entry holds the place.
    std::mutex PchDiskThreadMapMutex;
    std::map<std::string, std::shared_ptr<WorkerState>> PchDiskThreadMap;
    // Limits and pause are in seconds. They are atomic because they are read without the library
    // lock, for instance as arguments before the lock is taken.
    std::atomic<double> pchWait{60};
    std::atomic<double> ctrlWait{60};
    std::atomic<double> initPause{3};
};

// The object is allocated once and never deleted: a detached worker may still run while static
// objects are being destroyed at exit.
BindingState& bindingSt() {
    static BindingState* s = new BindingState();  // outlives detached workers
    return *s;
}

// The "ad:" prefix is what runWorker tests to tell controller keys from device paths, so both
// places must change together. Controller 2 gives "ad:2".
std::string adKey(uint32_t adId) { return "ad:" + std::to_string(adId); }
const char* const LIB_KEY = "lib";

// The file and its directory are owned by root and writable by nobody else.
// A symbolic link (a versioned library installed with a link) is followed
// when the link and its directory pass these checks: its target must pass
// them as well.
bool trustedFile(const std::string& path, std::string* why) {
    struct stat fs{}, ds{};
    // lstat describes the link itself; stat would follow it, and the link branch below could not
    // be reached.
    if (::lstat(path.c_str(), &fs) != 0) {
        *why = "cannot stat " + path;
        return false;
    }
    if (S_ISLNK(fs.st_mode)) {
        const std::string dir = std::filesystem::path(path).parent_path().string();
        // Only the owner of a link is checked, since the permission bits of a link carry no
        // meaning on Linux. What matters is who may replace it, which the check of its directory
        // covers.
        if (fs.st_uid != 0) {
            *why = path + " is not owned by root";
            return false;
        }
        if (::stat(dir.c_str(), &ds) != 0 || ds.st_uid != 0 || (ds.st_mode & (S_IWGRP | S_IWOTH))) {
            *why = dir + " is not a directory that only root can change";
            return false;
        }
        // With a null second argument realpath allocates the answer, so it is freed once copied.
        // It resolves the whole chain of links, so the recursive call normally lands on the
        // regular-file checks and goes no deeper.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            *why = "cannot resolve " + path;
            return false;
        }
        const std::string target(real);
        ::free(real);
        return trustedFile(target, why);
    }
    if (!S_ISREG(fs.st_mode)) {
        *why = path + " is not a regular file";
        return false;
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (::stat(dir.c_str(), &ds) != 0) {
        *why = "cannot stat " + dir;
        return false;
    }
    // The file comes before its directory, so `why` names the file when both fail. A directory
    // with mode 0775 is refused even if root owns it: 0775 & 0022 leaves 0020, the group write
    // bit.
    for (const auto& [p, s] : {std::pair<std::string, struct stat>{path, fs}, {dir, ds}}) {
        if (s.st_uid != 0) {
            *why = p + " is not owned by root";
            return false;
        }
        if (s.st_mode & (S_IWGRP | S_IWOTH)) {
            *why = p + " is writable by group or others";
            return false;
        }
    }
    return true;
}

// stat follows links, so a link whose target is gone counts as absent and the search goes on to
// the next candidate.
bool libFileExists(const std::string& path) {
    struct stat s{};
    return ::stat(path.c_str(), &s) == 0;
}

// The library's functions take signed ints. callRecord also builds the function's type from its
// argument types, so ids must pass through here to give the right signature.
int asInt(uint32_t v) { return static_cast<int>(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Self-test texts
// ---------------------------------------------------------------------------

std::optional<std::string> DiskCLib::selfTestResultSATA(int code) {
    switch (code) {
        case 0: return "Completed without error";
        case 4: return "Completed: unknown failure";
        case 5: return "Completed: electrical failure";
        case 6: return "Completed: servo/seek failure";
        case 7: return "Completed: read failure";
        case 8: return "Completed: handling damage";
        default: return std::nullopt;
    }
}

// Directly attached disks share the SATA table.
std::optional<std::string> DiskCLib::selfTestResultPCH(int code) { return selfTestResultSATA(code); }

// The same code means something else here than in the SATA table: 7 is a read failure there and a
// failed segment here. The caller must therefore pick the table by drive type.
std::optional<std::string> DiskCLib::selfTestResultSAS(int code) {
    switch (code) {
        case 0: return "Completed without error";
        case 4: return "Completed, segment failed";
        case 5: return "Failed in first segment";
        case 6: return "Failed in second segment";
        case 7: return "Failed in segment -->";
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Loading and state
// ---------------------------------------------------------------------------

double DiskCLib::PchDiskThreadWaitTime() { return bindingSt().pchWait.load(); }
double DiskCLib::CtrlCallWaitTime() { return bindingSt().ctrlWait.load(); }

// Takes effect from the next call on; a call already waiting keeps the limit it started with.
void DiskCLib::setWaitTimesForTest(double pchSeconds, double ctrlSeconds) {
    bindingSt().pchWait = pchSeconds;
    bindingSt().ctrlWait = ctrlSeconds;
}

void DiskCLib::setInitPauseForTest(double seconds) { bindingSt().initPause = seconds; }

// Forgets the table of workers but stops none of them: a worker that still runs keeps its own slot
// alive. A call made afterwards no longer sees it as busy.
void DiskCLib::resetForTest() {
    auto& s = bindingSt();
    {
        // Released before the library lock is taken, because libDiskInit looks up a symbol, and so
        // takes handleMutex, while it holds the library lock.
        std::lock_guard<std::mutex> g(s.handleMutex);
        s.libdisk = nullptr;  // stays loaded; a later load takes it again
        s.loadTried = false;
    }
    std::lock_guard<std::mutex> lib(s.mutexStorelibCmd);
    s.islibDiskInitOK.reset();
    s.curInitFailedCnt = 0;
    std::lock_guard<std::mutex> g(s.PchDiskThreadMapMutex);
    s.PchDiskThreadMap.clear();
    s.pchWait = 60;
    s.ctrlWait = 60;
    s.initPause = 3;
}

// Waits for the library lock, so it can block for as long as a running call is allowed to take.
int DiskCLib::initFailedCountForTest() {
    std::lock_guard<std::mutex> lib(bindingSt().mutexStorelibCmd);
    return bindingSt().curInitFailedCnt;
}

// Three answers: JSON null before any recorded outcome, then true or false for the last one.
Json DiskCLib::initStateForTest() {
    std::lock_guard<std::mutex> lib(bindingSt().mutexStorelibCmd);
    return bindingSt().islibDiskInitOK ? Json(*bindingSt().islibDiskInitOK) : Json(nullptr);
}

// Returns the path to load and, when timeoutType is not null, the timeout type that goes with it.
// An install root that is empty or relative gives an empty path and leaves *timeoutType untouched.
std::string DiskCLib::findLibrary(int* timeoutType) {
    const std::string root = CommonMethods::getProjectAbsolutePath();
    if (root.empty() || root[0] != '/') return "";
    std::string chosen;
    int type = TIMEOUT_TYPE_LIB;
    // The suffix is the outer loop, so it outranks the directory: the order is lib64 .so, lib .so,
    // lib64 .dll, lib .dll. A .so in lib therefore wins over a .dll in lib64, and only a .so
    // selects TIMEOUT_TYPE_APP.
    for (const auto& [suffix, t] : {std::pair<const char*, int>{".so", TIMEOUT_TYPE_APP}, {".dll", TIMEOUT_TYPE_LIB}}) {
        for (const char* dir : {"lib64", "lib"}) {
            const std::string path = CommonMethods::joinRoot(std::string(dir) + "/" + LIB_NAME + suffix);
            if (libFileExists(path)) {
                chosen = path;
                type = t;
                break;
            }
        }
        // The inner break leaves only the directory loop; without this check a .dll found later
        // would replace the .so.
        if (!chosen.empty()) break;
    }
    // With no candidate present a path is still returned, so loadLibrary can report which file it
    // could not stat.
    if (chosen.empty()) chosen = CommonMethods::joinRoot(std::string("lib64/") + LIB_NAME + ".dll");
    if (timeoutType) *timeoutType = type;
    return chosen;
}

// Makes one attempt per process. A failure is logged and leaves libdisk null; after that symbol()
// throws and directSymbol() answers null.
void DiskCLib::loadLibrary() {
    auto& s = bindingSt();
    std::lock_guard<std::mutex> g(s.handleMutex);
    if (s.libdisk || s.loadTried) return;
    s.loadTried = true;
    int type = TIMEOUT_TYPE_LIB;
    const std::string path = findLibrary(&type);
    std::string why;
    // The file is checked before dlopen because loading a library already runs its initialisers in
    // this process.
    if (path.empty() || !trustedFile(path, &why)) {
        if (path.empty()) why = "the install root is not an absolute path";
        LOG_ERROR(libLog(), "Failed to load library.");
        LOG_DEBUG(libLog(), text::format("Library refused: %s.", why.c_str()));
        return;
    }
    // RTLD_NOW makes an unresolved dependency fail here, where it is logged, and not at some later
    // call. RTLD_LOCAL keeps the library's names from being used to resolve other libraries.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        LOG_ERROR(libLog(), std::string("Failed to load library.\n") + (err ? err : ""));
        return;
    }
    s.libdisk = handle;
    if (isExistStorelib()) {
        using Fn = int (*)(int);
        // Uses dlsym directly because symbol() would lock handleMutex, which this method already
        // holds and which is not recursive. A library without this function is accepted as it is.
        if (auto fn = reinterpret_cast<Fn>(::dlsym(handle, "disk_set_timeout_type"))) fn(type);
    }
}

// Can be constructed repeatedly at little cost, since later instances find the load already tried.
// It does not throw when the load fails; getHandle() then gives null.
DiskCLib::DiskCLib() { loadLibrary(); }

void* DiskCLib::getHandle() const {
    std::lock_guard<std::mutex> g(bindingSt().handleMutex);
    return bindingSt().libdisk;
}

// Throws when the library is not loaded or lacks the function. Callers evaluate it on their own
// thread before a worker starts, so the exception reaches them and is not turned into a failure
// code.
void* DiskCLib::symbol(const char* name) {
    void* handle;
    {
        // The lock covers only the copy of the pointer. Using it afterwards works because nothing
        // in this code calls dlclose.
        std::lock_guard<std::mutex> g(bindingSt().handleMutex);
        handle = bindingSt().libdisk;
    }
    if (!handle) throw std::runtime_error("The disk library is not loaded.");
    void* fn = ::dlsym(handle, name);
    if (!fn) throw std::runtime_error(std::string("The disk library has no function ") + name + ".");
    return fn;
}

// Matches "storelib" anywhere in a name, so versioned files and directories count too. A directory
// that cannot be opened is skipped.
bool DiskCLib::isExistStorelib() {
    for (const char* dir : {"lib64", "lib"}) {
        std::error_code ec;
        std::filesystem::directory_iterator it(CommonMethods::joinRoot(dir), ec);
        if (ec) continue;
        for (const auto& entry : it) {
            if (text::contains(entry.path().filename().string(), "storelib")) return true;
        }
    }
    return false;
}

// True only when the parking directory is found and no other entry of lib64 or lib has storelib in
// its name. One such entry settles the answer as false at once, even after the parking directory
// was seen.
bool DiskCLib::isStorelibParked() {
    bool parked = false;
    for (const char* dir : {"lib64", "lib"}) {
        std::error_code ec;
        std::filesystem::directory_iterator it(CommonMethods::joinRoot(dir), ec);
        if (ec) continue;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            // Compared by its exact name before the search for "storelib", so the parking
            // directory is not itself taken for a storelib file.
            if (name == STORELIB_PARKING_DIR)
                parked = true;
            else if (text::contains(name, "storelib"))
                return false;
        }
    }
    return parked;
}

// Must run before disk_init so that the value is already in the environment; libDiskInit sees to
// that. The 1 passed to setenv replaces a value that already exists.
void DiskCLib::initStorelibEnv() {
    // Always the agent's own directory: a value inherited from whoever
    // started the agent could point storelib at another configuration.
    const std::string dir = CommonMethods::joinRoot("config");
    ::setenv(STORELIB_ENV, dir.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Calls with a time limit
// ---------------------------------------------------------------------------

namespace {

// Runs `body` in a detached worker, the caller holding the library lock.
template <class R>
R runWorker(const std::string& key, const char* fnName, double limit, const std::function<R(int)>& failure,
            std::function<R()> body) {
    auto& s = bindingSt();
    {
        std::lock_guard<std::mutex> g(s.PchDiskThreadMapMutex);
        // A controller call whose limit ran out may still be inside the
        // library: no call of any controller enters it at the same time.
        const auto isControllerKey = [](const std::string& k) { return k == LIB_KEY || k.rfind("ad:", 0) == 0; };
        // Suppose a call on "ad:0" ran past its limit. Until it ends, "ad:1" and "lib" get
        // CALL_BUSY here, while "/dev/sda" goes ahead. A stuck "/dev/sda" in turn blocks only its
        // own key.
        if (isControllerKey(key)) {
            for (const auto& [other, worker] : s.PchDiskThreadMap) {
                // The call's own key is left to the lookup below. Finished workers remain in the
                // table until their key is used again, so they have to be passed over.
                if (other == key || !isControllerKey(other) || !worker || worker->finished) continue;
                LOG_DEBUG(libLog(), text::format("call disk %s function %s is still running, skip %s.", other.c_str(),
                                                 worker->function.c_str(), fnName));
                return failure(DiskCLib::CALL_BUSY);
            }
        }
        auto it = s.PchDiskThreadMap.find(key);
        if (it != s.PchDiskThreadMap.end()) {
            if (!it->second) {
                LOG_INFO(libLog(), "The other thread holds the place, ignore it.");
            } else if (!it->second->finished) {
                LOG_DEBUG(libLog(), text::format("call disk %s function %s is still running, skip it.", key.c_str(),
                                                 it->second->function.c_str()));
                return failure(DiskCLib::CALL_BUSY);
            }
        }
        // Drops the finished worker of the previous call with this key and reserves the place
        // until the new slot is entered.
        s.PchDiskThreadMap[key] = nullptr;
    }
    auto slot = std::make_shared<WorkerSlot<R>>();
    slot->function = fnName;
    {
        // The thread holds its own reference to the slot and its own copy of the body, because
        // this function may return long before the thread ends.
        const bool started = threads::tryStartDetached([slot, body = std::move(body)]() {
            try {
                slot->value = body();
            } catch (const std::exception& e) {
                LOG_DEBUG(libLog(), text::format("Disk library call %s failed: %s", slot->function.c_str(), e.what()));
            } catch (...) {
            }
            // Must come before the trigger: a waiter woken first could find the flag still false
            // and report a timeout for a call that had ended.
            slot->finished = true;
            slot->done.trigger();
        });
        if (!started) {
            std::lock_guard<std::mutex> g(s.PchDiskThreadMapMutex);
            // Gives the reserved place back, as no worker will ever fill it.
            s.PchDiskThreadMap.erase(key);
            LOG_ERROR(libLog(), text::format("Failed to start the worker of %s: no thread could be started", fnName));
            return failure(DiskCLib::CALL_FAILED);
        }
    }
    {
        std::lock_guard<std::mutex> g(s.PchDiskThreadMapMutex);
        auto& entry = s.PchDiskThreadMap[key];
        if (entry) {
            LOG_ERROR(libLog(), text::format("The other thread %s takes my place, continuing.", entry->function.c_str()));
        }
        // From here on a later call can find this worker, see whether it has finished and name its
        // function in the log.
        entry = slot;
    }
    Clock::get()->waitFor(limit, &slot->done);
    // Tests the flag, so an answer that arrives just as the limit runs out is still used. The slot
    // stays in the table and keeps later calls with this key away until the worker ends.
    if (!slot->finished) {
        LOG_INFO(libLog(), text::format("call disk %s function %s timeout.", key.c_str(), fnName));
        return failure(DiskCLib::CALL_TIMEOUT);
    }
    if (!slot->value) return failure(DiskCLib::CALL_FAILED);
    // Moving the value out is allowed because the worker has finished; later calls read only the
    // flag and the function name of this slot.
    return std::move(*slot->value);
}

}  // namespace

// Takes the library lock itself, so it must not be called by code that already holds it. Busy,
// failed start, exception and timeout all give the same `failure` value, so the caller cannot tell
// them apart; recordCall keeps the code.
template <class R>
R DiskCLib::limitedCall(const std::string& key, const char* fnName, double limit, R failure,
                        std::function<R()> body) {
    std::lock_guard<std::mutex> lib(bindingSt().mutexStorelibCmd);
    return runWorker<R>(key, fnName, limit, [failure](int) { return failure; }, std::move(body));
}

namespace {

// A controller call answering [result, record]: the binding's own result
// code stands in when the call did not reach or leave the library.
template <class Rec>
DiskLibResult<Rec> recordCall(const std::string& key, const char* fnName, double limit, std::mutex& lib,
                              std::function<DiskLibResult<Rec>()> body) {
    // Covers the wait as well as the call, as in limitedCall.
    std::lock_guard<std::mutex> g(lib);
    return runWorker<DiskLibResult<Rec>>(
        key, fnName, limit,
        [](int code) {
            DiskLibResult<Rec> r;
            // Only the result is set, so the record holds nothing read from a disk; callers must
            // look at the result first.
            r.result = code;
            return r;
        },
        std::move(body));
}

// One controller call of the shape fn(int..., Rec*) answering [result, record];
// `prefill` sets every byte of the record to 0xFF first.
template <class Rec, class... A>
DiskLibResult<Rec> callRecord(void* sym, const std::string& key, const char* fnName, bool prefill, A... args) {
    auto fn = reinterpret_cast<int (*)(A..., Rec*)>(sym);
    return recordCall<Rec>(key, fnName, bindingSt().ctrlWait.load(), bindingSt().mutexStorelibCmd, [fn, prefill, args...]() {
        // The record lives in the worker, so a library call that ends after the limit still writes
        // into valid memory.
        DiskLibResult<Rec> r;
        // Fields the library leaves alone then read as all ones, for example 255 in a byte, and
        // can be told from a real 0.
        if (prefill) std::memset(static_cast<void*>(&r.record), 0xFF, sizeof(r.record));
        r.result = fn(args..., &r.record);
        return r;
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation and clean-up
// ---------------------------------------------------------------------------

int DiskCLib::libGetProcessLibCommand() {
    using Fn = int (*)();
    auto fn = reinterpret_cast<Fn>(symbol("get_processLib_command"));
    return fn() != 0 ? 1 : 0;
}

int DiskCLib::libDiskSetTimeoutType(int timeoutType) {
    using Fn = int (*)(int);
    return reinterpret_cast<Fn>(symbol("disk_set_timeout_type"))(timeoutType);
}

// Runs disk_init and records its outcome. It gives false when storelib or the library is absent,
// when an earlier controller call is still running, or once too many attempts have failed. It can
// be called again after a failure.
bool DiskCLib::libDiskInit(bool registerAEN, bool isMainProcess) {
    if (!isExistStorelib()) return false;
    if (!getHandle()) return false;
    auto& s = bindingSt();
    try {
        // Success without calling disk_init, so the recorded outcome and the failure count stay as
        // they are. A caller that asks for AEN always goes on to the real call.
        if (libGetProcessLibCommand() != 0 && !registerAEN) return true;
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to initialize DiskCLib,message: %s", e.what()));
        return false;
    }
    bool firstCall;
    {
        std::lock_guard<std::mutex> lib(s.mutexStorelibCmd);
        // Read under the lock, which is then released for the environment change and taken again
        // below. The outcome may change in between, so it is not relied on after this step except
        // to set the environment.
        firstCall = !s.islibDiskInitOK.has_value();
    }
    if (firstCall) initStorelibEnv();

    std::lock_guard<std::mutex> lib(s.mutexStorelibCmd);
    // Created unlocked and taken only for the main process registering AEN. It is then held,
    // together with the library lock, through the pause and the disk_init call.
    std::unique_lock<std::mutex> initLock(CommonMethods::getStorelibInitLock(), std::defer_lock);
    if (registerAEN && isMainProcess) {
        initLock.lock();
        Clock::get()->waitFor(s.initPause.load());
    }
    // The comparison is strict: with a maximum of 3 the fourth failure is still counted, and
    // disk_init is no longer called once the count is 4.
    if (s.curInitFailedCnt > maxInitFailedCnt) return false;
    using Fn = int (*)(int, const char*);
    int result;
    try {
        auto fn = reinterpret_cast<Fn>(symbol("disk_init"));
        const std::string root = CommonMethods::getProjectAbsolutePath();
        const int aen = registerAEN ? 1 : 0;
        // Calls runWorker directly because the library lock is already held; limitedCall would try
        // to lock it a second time and hang. The root is copied into the lambda, so its c_str()
        // stays valid after a timeout.
        result = runWorker<int>(
            LIB_KEY, "disk_init", s.ctrlWait.load(), [](int code) { return code; },
            [fn, root, aen]() { return fn(aen, root.c_str()); });
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to initialize DiskCLib,message: %s", e.what()));
        return false;
    }
    // Tested before the general check for failure, so a call that was turned away neither raises
    // the count nor changes the recorded outcome.
    if (result == CALL_BUSY) return false;  // an earlier init still runs: nothing was called
    if (result < 0) {
        ++s.curInitFailedCnt;
        // Logs only when the outcome changes, on the first failure or after a success; repeated
        // failures just raise the count.
        if (!s.islibDiskInitOK || *s.islibDiskInitOK) {
            s.islibDiskInitOK = false;
            if (isStorelibParked())
                LOG_INFO(libLog(), text::format("DiskCLib is not initialized (result: %d): storelib is parked in "
                                                "lib64/%s, as this host has no RAID controller.",
                                                result, STORELIB_PARKING_DIR));
            else
                LOG_ERROR(libLog(), text::format("Failed to initialize DiskCLib, result: %d.", result));
        }
        return false;
    }
    if (!s.islibDiskInitOK || !*s.islibDiskInitOK) {
        s.islibDiskInitOK = true;
        LOG_INFO_NOSYSLOG(libLog(), "DiskCLib initialize successfully.");
    }
    return true;
}

// Does nothing when no library is loaded. The result of disk_cleanup is dropped, so a busy or
// timed-out clean-up goes unreported, and neither the handle nor the recorded init outcome is
// reset.
void DiskCLib::libDiskCleanUp() {
    if (!getHandle()) return;
    using Fn = int (*)();
    auto fn = reinterpret_cast<Fn>(symbol("disk_cleanup"));
    limitedCall<int>(LIB_KEY, "disk_cleanup", CtrlCallWaitTime(), CALL_FAILED, [fn]() { return fn(); });
}

// ---------------------------------------------------------------------------
// Controllers and their drives
// ---------------------------------------------------------------------------

#define DISKLIB_FN(name, ...) reinterpret_cast<int (*)(__VA_ARGS__)>(symbol(name))

// Uses LIB_KEY because it names no controller, so it is turned away while any controller call is
// still running. Like the other getters without a try block, it throws when symbol() finds no
// function.
DiskLibResult<DISK_ADAPTOR_MAP_S> DiskCLib::libDiskGetAdMap() {
    return callRecord<DISK_ADAPTOR_MAP_S>(symbol("disk_get_ad_map"), LIB_KEY, "disk_get_ad_map", false);
}

DiskLibResult<DISK_ADAPTOR_INFO_S> DiskCLib::libDiskGetAdInfo(uint32_t adId) {
    return callRecord<DISK_ADAPTOR_INFO_S>(symbol("disk_get_ad_info"), adKey(adId), "disk_get_ad_info", false, asInt(adId));
}

// Prefilled with 0xFF, so fields the library does not set can be told from zeros.
DiskLibResult<DISK_ADAPTOR_PCI_INFO_S> DiskCLib::libDiskGetAdPciInfo(uint32_t adId) {
    return callRecord<DISK_ADAPTOR_PCI_INFO_S>(symbol("disk_get_ad_pci_info"), adKey(adId), "disk_get_ad_pci_info", true, asInt(adId));
}

DiskLibResult<MR_DRV_DRIVER_VERSION_S> DiskCLib::libDiskGetAdDriverVersion(uint32_t adId) {
    return callRecord<MR_DRV_DRIVER_VERSION_S>(symbol("disk_get_ad_driver_version"), adKey(adId), "disk_get_ad_driver_version", false, asInt(adId));
}

// Also catches the exception of symbol(), so a library without this function looks the same as a
// controller that gave no battery data.
std::optional<DISK_BATTERY_INFO_S> DiskCLib::libDiskGetBatteryInfo(uint32_t adId) {
    try {
        auto r = callRecord<DISK_BATTERY_INFO_S>(symbol("disk_get_battery_info"), adKey(adId), "disk_get_battery_info",
                                                 false, asInt(adId));
        if (r.result < 0) {
            LOG_DEBUG(libLog(), text::format("Failed to get ad %u battery info, result: %d.", adId, r.result));
            return std::nullopt;
        }
        return r.record;
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to get ad %u battery info: %s", adId, e.what()));
        return std::nullopt;
    }
}

// Only a negative result counts as failure. A missing function still throws, unlike in
// libDiskGetBatteryInfo.
std::optional<DISK_PD_MAP_S> DiskCLib::libDiskGetPdMap(uint32_t adId) {
    auto r = callRecord<DISK_PD_MAP_S>(symbol("disk_get_pd_map"), adKey(adId), "disk_get_pd_map", false, asInt(adId));
    if (r.result < 0) {
        LOG_DEBUG(libLog(), text::format("Failed to get ad %u pd map, result: %d.", adId, r.result));
        return std::nullopt;
    }
    return r.record;
}

std::optional<DISK_LD_MAP_S> DiskCLib::libDiskGetLdMap(uint32_t adId) {
    auto r = callRecord<DISK_LD_MAP_S>(symbol("disk_get_ld_map"), adKey(adId), "disk_get_ld_map", true, asInt(adId));
    if (r.result < 0) return std::nullopt;
    return r.record;
}

// Nothing means either that the call failed or that the function could not be found; only the
// second case is logged.
std::optional<DISK_PD_INFO_S> DiskCLib::libDiskGetPdInfo(uint32_t adId, uint32_t pdId) {
    try {
        auto r = callRecord<DISK_PD_INFO_S>(symbol("disk_get_pd_info"), adKey(adId), "disk_get_pd_info", false,
                                            asInt(adId), asInt(pdId));
        if (r.result < 0) return std::nullopt;
        return r.record;
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to get ad %u pd %u info: %s", adId, pdId, e.what()));
        return std::nullopt;
    }
}

std::optional<DISK_PD_ALARM_INFO_S> DiskCLib::libDiskGetPdAlarmInfo(uint32_t adId, uint32_t pdId) {
    try {
        auto r = callRecord<DISK_PD_ALARM_INFO_S>(symbol("disk_get_pd_alarm_info"), adKey(adId),
                                                  "disk_get_pd_alarm_info", false, asInt(adId), asInt(pdId));
        if (r.result < 0) return std::nullopt;
        return r.record;
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to get ad %u pd %u alarm info: %s", adId, pdId, e.what()));
        return std::nullopt;
    }
}

std::optional<DISK_LD_INFO_S> DiskCLib::libDiskGetLdInfo(uint32_t adId, uint32_t ldId) {
    auto r = callRecord<DISK_LD_INFO_S>(symbol("disk_get_ld_info"), adKey(adId), "disk_get_ld_info", true, asInt(adId),
                                        asInt(ldId));
    if (r.result < 0) return std::nullopt;
    return r.record;
}

// Stricter than the neighbouring getters: a positive result is treated as failure too.
std::optional<DISK_ARRAY_INFO> DiskCLib::libDiskGetArrayInfo(uint32_t adId, uint32_t arrayId) {
    auto r = callRecord<DISK_ARRAY_INFO>(symbol("disk_get_array_info"), adKey(adId), "disk_get_array_info", false,
                                         asInt(adId), asInt(arrayId));
    if (r.result != 0) return std::nullopt;
    return r.record;
}

DiskLibResult<DISK_LD_DISTRIBUTION_S> DiskCLib::libDiskGetLdDistribution(uint32_t adId, uint32_t ldId) {
    return callRecord<DISK_LD_DISTRIBUTION_S>(symbol("disk_get_ld_distribution"), adKey(adId), "disk_get_ld_distribution", false, asInt(adId), asInt(ldId));
}

// Does not use callRecord, because the function wants a buffer and its size. When the call ran,
// the record is 64 bytes long whatever the result, with zeros where nothing was written; when it
// did not run, the record holds no product id.
DiskLibResult<std::vector<uint8_t>> DiskCLib::libDiskGetSataPdProductId(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_get_sata_pd_product_id", int, int, char*, int);
    return recordCall<std::vector<uint8_t>>(adKey(adId), "disk_get_sata_pd_product_id", CtrlCallWaitTime(),
                                            bindingSt().mutexStorelibCmd, [fn, adId, pdId]() {
                                                DiskLibResult<std::vector<uint8_t>> r;
                                                r.record.assign(64, 0);
                                                r.result = fn(asInt(adId), asInt(pdId),
                                                              reinterpret_cast<char*>(r.record.data()), 64);
                                                return r;
                                            });
}

// -1 covers every kind of failure and cannot be a rate, since the library writes an unsigned
// 16-bit value from 0 to 65535.
int DiskCLib::libDiskGetPdRotateRate(uint32_t ctrlId, uint32_t devId) {
    auto fn = DISKLIB_FN("disk_get_pd_rotate_rate", int, int, uint16_t*);
    return limitedCall<int>(adKey(ctrlId), "disk_get_pd_rotate_rate", CtrlCallWaitTime(), -1,
                            [fn, ctrlId, devId]() {
                                uint16_t v = 0;
                                int result = fn(asInt(ctrlId), asInt(devId), &v);
                                return result == 0 ? static_cast<int>(v) : -1;
                            });
}

// An answer of 0 is a value of its own, distinct from nothing, which stands for a negative result
// or a call that did not complete.
std::optional<uint32_t> DiskCLib::libDiskGetPdPrediction(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_get_pd_prediction", int, int, uint32_t*);
    return limitedCall<std::optional<uint32_t>>(adKey(adId), "disk_get_pd_prediction", CtrlCallWaitTime(),
                                                std::nullopt, [fn, adId, pdId]() -> std::optional<uint32_t> {
                                                    uint32_t v = 0;
                                                    if (fn(asInt(adId), asInt(pdId), &v) < 0) return std::nullopt;
                                                    return v;
                                                });
}

// The first field tells the cases apart: 1 when an id is missing and no call is made, CALL_TIMEOUT
// when the call gave no answer for whatever reason, otherwise the library's own result. The two
// sense bytes are 0 in the first two cases.
DiskSenseKey DiskCLib::libStorelibScsiGetSmart(std::optional<uint32_t> adId, std::optional<uint32_t> pdId) {
    if (!adId || !pdId) {
        LOG_ERROR_NOSYSLOG(libLog(), "The controller id or the drive id is missing.");
        return DiskSenseKey{1, 0, 0};
    }
    auto fn = DISKLIB_FN("disk_get_pd_smart_sense_key", int, int, uint8_t*, uint8_t*);
    const uint32_t ad = *adId, pd = *pdId;
    DiskSenseKey failed{CALL_TIMEOUT, 0, 0};
    return limitedCall<DiskSenseKey>(adKey(ad), "disk_get_pd_smart_sense_key", CtrlCallWaitTime(), failed,
                                     [fn, ad, pd]() {
                                         uint8_t asc = 0, ascq = 0;
                                         int result = fn(asInt(ad), asInt(pd), &asc, &ascq);
                                         return DiskSenseKey{result, asc, ascq};
                                     });
}

// Tells only whether the library has a text for this pair; the text itself is not returned. A call
// that did not complete gives false as well.
bool DiskCLib::libStorelibScsiGetIeString(int asc, int ascq) {
    using Fn = const char* (*)(int, int);
    auto fn = reinterpret_cast<Fn>(symbol("disk_get_pd_smart_ie_string"));
    return limitedCall<bool>(LIB_KEY, "disk_get_pd_smart_ie_string", CtrlCallWaitTime(), false,
                             [fn, asc, ascq]() { return fn(asc, ascq) != nullptr; });
}

namespace {

// The status code of a self-test query, or nothing when the call did not
// answer 0.
constexpr int NO_STATUS = INT32_MIN;

}  // namespace

std::optional<std::string> DiskCLib::libGetSataPdLastSelfTestStatus(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_get_sata_self_test_result", int, int, int32_t*);
    int status = limitedCall<int>(adKey(adId), "disk_get_sata_self_test_result", CtrlCallWaitTime(), NO_STATUS,
                                  [fn, adId, pdId]() {
                                      // Starts at -1, which no table lists, so a library that
                                      // answers 0 without writing a status yields nothing.
                                      // Starting at 0 would read as a completed test.
                                      int32_t v = -1;
                                      return fn(asInt(adId), asInt(pdId), &v) == 0 ? v : NO_STATUS;
                                  });
    // Nothing can mean a failed query or a status without a text. NO_STATUS lies outside the table
    // too, but testing it first keeps the two cases apart in the code.
    return status == NO_STATUS ? std::nullopt : selfTestResultSATA(status);
}

// Same steps as the SATA query, but the status is read with the SAS table.
std::optional<std::string> DiskCLib::libGetScsiLastSelfTestStatus(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_get_scsi_self_test_result", int, int, int32_t*);
    int status = limitedCall<int>(adKey(adId), "disk_get_scsi_self_test_result", CtrlCallWaitTime(), NO_STATUS,
                                  [fn, adId, pdId]() {
                                      int32_t v = -1;
                                      return fn(asInt(adId), asInt(pdId), &v) == 0 ? v : NO_STATUS;
                                  });
    return status == NO_STATUS ? std::nullopt : selfTestResultSAS(status);
}

// A failure of the call is logged and gives false, but a missing function throws;
// libStorelibCtrlPdLocateLedOff catches that case as well.
bool DiskCLib::libStorelibCtrlPdLocateLedOn(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_set_pd_locate_led_on", int, int, int);
    int result = limitedCall<int>(adKey(adId), "disk_set_pd_locate_led_on", CtrlCallWaitTime(), CALL_TIMEOUT,
                                  [fn, adId, pdId]() { return fn(asInt(adId), asInt(pdId), 0); });
    if (result != 0) LOG_DEBUG(libLog(), text::format("Failed to turn on the locate LED, result: %d.", result));
    return result == 0;
}

// The lookup of the function is inside the try block, so this method reports every failure it
// meets there as a warning and false.
bool DiskCLib::libStorelibCtrlPdLocateLedOff(uint32_t adId, uint32_t pdId) {
    int result;
    try {
        auto fn = DISKLIB_FN("disk_set_pd_locate_led_off", int, int);
        result = limitedCall<int>(adKey(adId), "disk_set_pd_locate_led_off", CtrlCallWaitTime(), CALL_TIMEOUT,
                                  [fn, adId, pdId]() { return fn(asInt(adId), asInt(pdId)); });
    } catch (const std::exception& e) {
        LOG_WARNING(libLog(), text::format("Failed to turn off the locate LED: %s", e.what()));
        return false;
    }
    if (result != 0) LOG_WARNING(libLog(), text::format("Failed to turn off the locate LED, result: %d.", result));
    return result == 0;
}

namespace {

// The worker works on its own copies of the caller's buffers, so a worker
// that outlives its wait never writes into memory the caller has freed.
DiskPassthruInfo passthru(const std::function<int(SCSI_CDB_PASSTHROUGH_S*)>& call, std::vector<uint8_t> cdb,
                          bool withCdb, std::shared_ptr<std::vector<uint8_t>> buf, uint32_t bufLen) {
    SCSI_CDB_PASSTHROUGH_S rec{};
    // The extent log call sends no command bytes; a null pointer goes together with length 0.
    rec.CDB = withCdb ? cdb.data() : nullptr;
    rec.CDBLen = withCdb ? static_cast<uint32_t>(cdb.size()) : 0;
    rec.Buffer = buf->data();
    rec.BufLen = bufLen;
    DiskPassthruInfo info;
    info.result = call(&rec);
    // BufLen is read back after the call, so MaxSize shows whatever length the library left there,
    // which may differ from the one passed in.
    info.MaxSize = rec.BufLen;
    info.Result = rec.Result;
    info.Truncated = rec.Truncated;
    info.SCSIStatus = rec.SCSIStatus;
    return info;
}

}  // namespace

// Works on a copy of buf that is at least bufLen bytes long. After a completed call the copy goes
// back into buf, whose size does not change; when the call gave no answer, buf is left as it was.
DiskPassthruInfo DiskCLib::libStorelibSendPassthruCmd(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& cdb,
                                                      std::vector<uint8_t>& buf, uint32_t bufLen) {
    auto fn = DISKLIB_FN("disk_scsi_send_passthru_cmd", int, int, SCSI_CDB_PASSTHROUGH_S*);
    // The library never writes more than the buffer holds.
    auto copy = std::make_shared<std::vector<uint8_t>>(buf);
    // With 16 bytes in buf and a bufLen of 512 the copy grows to 512, so the library has the room
    // it was promised.
    if (copy->size() < bufLen) copy->resize(bufLen, 0);
    DiskPassthruInfo failed;
    failed.result = CALL_TIMEOUT;
    auto info = limitedCall<DiskPassthruInfo>(
        adKey(adId), "disk_scsi_send_passthru_cmd", CtrlCallWaitTime(), failed, [fn, adId, pdId, cdb, copy, bufLen]() {
            return passthru([&](SCSI_CDB_PASSTHROUGH_S* r) { return fn(asInt(adId), asInt(pdId), r); }, cdb, true,
                            copy, bufLen);
        });
    // Copies back as many bytes as buf holds, 16 in that example, and the other 496 are dropped.
    // After a timeout the copy must not be read, as the worker may still be writing to it.
    if (info.result != CALL_TIMEOUT) std::copy(copy->begin(), copy->begin() + buf.size(), buf.begin());
    return info;
}

// Passes the size of buf as the length, so the copy needs no growing and goes back whole.
DiskPassthruInfo DiskCLib::libStorelibGetExtentErrorLog(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& buf,
                                                        uint32_t blockSize) {
    auto fn = DISKLIB_FN("disk_get_extent_error_log", int, int, SCSI_CDB_PASSTHROUGH_S*, int);
    auto copy = std::make_shared<std::vector<uint8_t>>(buf);
    const uint32_t size = static_cast<uint32_t>(buf.size());
    DiskPassthruInfo failed;
    failed.result = CALL_TIMEOUT;
    auto info = limitedCall<DiskPassthruInfo>(
        adKey(adId), "disk_get_extent_error_log", CtrlCallWaitTime(), failed, [fn, adId, pdId, copy, size, blockSize]() {
            return passthru(
                [&](SCSI_CDB_PASSTHROUGH_S* r) { return fn(asInt(adId), asInt(pdId), r, asInt(blockSize)); }, {}, false,
                copy, size);
        });
    if (info.result != CALL_TIMEOUT) std::copy(copy->begin(), copy->end(), buf.begin());
    return info;
}

DiskLibResult<SL_EVENT_DETAIL_T> DiskCLib::libDiskGetSingleEvent() {
    return callRecord<SL_EVENT_DETAIL_T>(symbol("disk_get_single_event"), LIB_KEY, "disk_get_single_event", false);
}

// The full result is returned even on failure, so the caller has to check it; the log line is only
// an aid.
DiskLibResult<AD_PHY_ERR_COUNTERS_S> DiskCLib::libDiskGetAdPhyErrorInfo(uint32_t adId) {
    auto r = callRecord<AD_PHY_ERR_COUNTERS_S>(symbol("disk_get_ad_phy_link"), adKey(adId), "disk_get_ad_phy_link",
                                               false, asInt(adId));
    if (r.result < 0) LOG_DEBUG(libLog(), text::format("Failed to get ad %u phy errors, result: %d.", adId, r.result));
    return r;
}

DiskLibResult<EX_PHYLIST_S> DiskCLib::libDiskGetExpanderMap(uint32_t adId) {
    auto r = callRecord<EX_PHYLIST_S>(symbol("disk_get_ad_ex_info"), adKey(adId), "disk_get_ad_ex_info", false,
                                      asInt(adId));
    LOG_DEBUG(libLog(), text::format("Expander map of ad %u, result: %d.", adId, r.result));
    return r;
}

DiskLibResult<EX_PHYS_ERR_COUNTER_S> DiskCLib::libDiskGetExpanderPhyInfo(uint32_t adId, uint32_t exId) {
    auto r = callRecord<EX_PHYS_ERR_COUNTER_S>(symbol("disk_get_ad_ex_phy_link"), adKey(adId),
                                               "disk_get_ad_ex_phy_link", false, asInt(adId), asInt(exId));
    LOG_DEBUG(libLog(), text::format("Expander %u phys of ad %u, result: %d.", exId, adId, r.result));
    return r;
}

// Returns the library's result unchanged, or CALL_TIMEOUT when the call gave no answer.
int DiskCLib::libDiskPrintfPdSmartInfo(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_printf_pd_smart_info", int, int);
    int r = limitedCall<int>(adKey(adId), "disk_printf_pd_smart_info", CtrlCallWaitTime(), CALL_TIMEOUT,
                             [fn, adId, pdId]() { return fn(asInt(adId), asInt(pdId)); });
    if (r < 0) LOG_DEBUG(libLog(), text::format("Failed to print pd smart info, result: %d.", r));
    return r;
}

int DiskCLib::libDiskPrintfSoftRaidPdSmartInfo(uint32_t adId, uint32_t pdId) {
    auto fn = DISKLIB_FN("disk_printf_soft_raid_pd_smart_info", int, int);
    int r = limitedCall<int>(adKey(adId), "disk_printf_soft_raid_pd_smart_info", CtrlCallWaitTime(), CALL_TIMEOUT,
                             [fn, adId, pdId]() { return fn(asInt(adId), asInt(pdId)); });
    if (r < 0) LOG_DEBUG(libLog(), text::format("Failed to print soft raid pd smart info, result: %d.", r));
    return r;
}

// ---------------------------------------------------------------------------
// Directly attached disks
// ---------------------------------------------------------------------------

namespace {

// Runs a direct-disk worker under the library lock; nothing when the library
// is not loaded, the device is busy or the wait ran out.
// A direct-disk function of the library, or null when it is not loaded
// (direct-disk reads then answer nothing).
void* directSymbol(const char* name) {
    std::lock_guard<std::mutex> g(bindingSt().handleMutex);
    return bindingSt().libdisk ? ::dlsym(bindingSt().libdisk, name) : nullptr;
}

// The key is the device path, so a stuck disk turns away only calls for that same path. It uses
// the longer-lived pchWait setting and not ctrlWait, and every failure code becomes an empty
// answer.
template <class R>
std::optional<R> pchCall(const std::string& device, const char* fnName, std::function<std::optional<R>()> body) {
    std::lock_guard<std::mutex> lib(bindingSt().mutexStorelibCmd);
    return runWorker<std::optional<R>>(
        device, fnName, bindingSt().pchWait.load(), [](int) { return std::optional<R>(); }, std::move(body));
}

}  // namespace

std::optional<int> DiskCLib::libDiskGetDirectPdRotate(const std::string& device) {
    void* sym = directSymbol("disk_get_direct_pd_rotate");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, uint16_t*)>(sym);
    // The name given here appears only in log messages and is not looked up in the library, so it
    // may differ from the symbol above.
    return pchCall<int>(device, "libDiskGetDirectPdRotate2", [fn, device]() -> std::optional<int> {
        uint16_t v = 0;
        if (fn(device.c_str(), &v) < 0) return std::nullopt;
        // In ATA and SCSI a rotation rate of 1 marks a medium that does not rotate, and it is
        // answered as 0. Other values pass unchanged, so 7200 stays 7200.
        return v == 1 ? 0 : static_cast<int>(v);
    });
}

std::optional<uint8_t> DiskCLib::libDiskGetDirectPdState(const std::string& device) {
    void* sym = directSymbol("disk_get_direct_pd_state");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, uint8_t*)>(sym);
    return pchCall<uint8_t>(device, "libDiskGetDirectPdState2", [fn, device]() -> std::optional<uint8_t> {
        uint8_t v = 0;
        int result = fn(device.c_str(), &v);
        if (result != 0) {
            // A failed read says nothing about the disk: no state at all
            // rather than the zero byte, which reads as a healthy disk.
            LOG_DEBUG(libLog(), text::format("Failed to get %s state, result: %d.", device.c_str(), result));
            return std::nullopt;
        }
        return v;
    });
}

// The record starts zeroed, so fields the library does not set read as 0. It is handed over only
// when the result is exactly 0.
std::optional<DISK_PD_DIRECT_INFO_S> DiskCLib::libDiskGetDirectPdInfo(const std::string& device) {
    void* sym = directSymbol("disk_get_direct_pd_info");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, DISK_PD_DIRECT_INFO_S*)>(sym);
    return pchCall<DISK_PD_DIRECT_INFO_S>(device, "libDiskGetDirectPdInfo2",
                                          [fn, device]() -> std::optional<DISK_PD_DIRECT_INFO_S> {
                                              DISK_PD_DIRECT_INFO_S rec{};
                                              int result = fn(device.c_str(), &rec);
                                              if (result != 0) {
                                                  LOG_DEBUG(libLog(), text::format("Failed to get %s info, result: %d.",
                                                                                   device.c_str(), result));
                                                  return std::nullopt;
                                              }
                                              return rec;
                                          });
}

std::optional<uint32_t> DiskCLib::libDiskGetDirectPdSmart(const std::string& device) {
    void* sym = directSymbol("disk_get_direct_pd_smart");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, uint32_t*)>(sym);
    return pchCall<uint32_t>(device, "libDiskGetDirectPdSmart2", [fn, device]() -> std::optional<uint32_t> {
        uint32_t v = 0;
        int result = fn(device.c_str(), &v);
        // Only negative results are failures here; the state and info queries refuse positive ones
        // as well.
        if (result < 0) {
            LOG_DEBUG(libLog(), text::format("Failed to get %s smart, result: %d.", device.c_str(), result));
            return std::nullopt;
        }
        return v;
    });
}

std::optional<std::string> DiskCLib::libGetDirectPdSelfTestStatus(const std::string& device) {
    void* sym = directSymbol("disk_get_direct_pd_self_test");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, int32_t*)>(sym);
    return pchCall<std::string>(device, "libGetDirectPdSelfTestStatus2", [fn, device]() -> std::optional<std::string> {
        int32_t status = 0;
        if (fn(device.c_str(), &status) != 0) return std::nullopt;
        // A status the table does not know also gives nothing, just like a failed call.
        return selfTestResultPCH(status);
    });
}

std::optional<int> DiskCLib::libDiskPrintfDirectPdSmartInfo(const std::string& device,
                                                            const DISK_PD_DIRECT_INFO_S& pdInfo) {
    void* sym = directSymbol("disk_printf_direct_pd_smart_info");
    if (!sym) return std::nullopt;
    auto fn = reinterpret_cast<int (*)(const char*, DISK_PD_DIRECT_INFO_S*)>(sym);
    return pchCall<int>(device, "libDiskPrintfDirectPdSmartInfo2", [fn, device, pdInfo]() -> std::optional<int> {
        // The library takes a pointer it could write through, while the captured record is const
        // in the lambda. The caller's pdInfo is thus neither changed nor needed after a timeout.
        DISK_PD_DIRECT_INFO_S copy = pdInfo;
        // A negative result is passed on as a value; nothing is returned only when the function is
        // missing or the call did not complete.
        return fn(device.c_str(), &copy);
    });
}

#undef DISKLIB_FN
