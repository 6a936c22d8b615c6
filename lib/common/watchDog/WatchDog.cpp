/*
 * Arms, feeds and disarms the Linux watchdog device from one background thread, and lets requests
 * read and change its settings. Requests and the thread meet in one process-wide WatchDogState: a
 * PATCH is validated, written to the settings file, put into that state under a new change number,
 * and then waits until the thread publishes a result for that number. The thread takes the
 * settings, feeds the device, polls once a second for changes, and disarms the device when it
 * ends. A new thread first joins the one before it, so two of them do not work on the device at
 * once. Where both locks are needed, patchMutex is taken before the state mutex.
 */
#include "lib/common/watchDog/WatchDog.h"

#include <glob.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {

Json watchDogOkPair() { return pair(200, "OK"); }

const char* const PARAM_NAMES[] = {"Enable", "TimeOut", "FeedTime"};

// A whole number for a setting: integers only (no booleans, no fractions).
bool watchDogIsWholeNumber(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Callers check watchDogIsWholeNumber first. An unsigned value above INT64_MAX is held at
// INT64_MAX instead of wrapping to a negative one: 18446744073709551615 would become -1, but this
// way it stays huge and the range checks refuse it as too large.
long long asLong(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<long long>(u);
    }
    return v.get<long long>();
}

std::string watchDogBoolText(bool b) { return b ? "True" : "False"; }

// Shared by the request threads and the feed thread. The state mutex covers the settings, the
// flags, the thread pointer, the outcome and the factory. It must not be held while joining a feed
// thread, because that thread needs it to finish.
struct WatchDogState {
    std::mutex mutex;
    WatchDogInfo info;
    // Says that a feed thread will still pick up new settings, not that a thread exists: it is
    // cleared as soon as the thread decides to end, while it may still be disarming the device.
    bool FeedThreadIsRun = false;
    // Set once a PATCH or an arming service start has got past the parameter check. From then on a
    // PATCH has to carry an If-Match tag.
    bool watchdogInitSuccess = false;
    std::shared_ptr<WatchDogFeed> feedThread;
    Interrupt wake;
    // Results of applied changes.
    std::condition_variable outcomeCv;
    // The change number that outcome belongs to; 0 until a first result is published.
    uint64_t outcomeSeq = 0;
    Json outcome;
    WatchDogDeviceFactory factory;
    // Serialises PATCHes and the service start, so that the entity tag a
    // request was checked against is still the current one when its change
    // lands: of two requests carrying the same tag, one changes the settings
    // and the other finds its tag stale. Held until the change is current
    // (not while the feed thread applies it to the device).
    std::mutex patchMutex;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
WatchDogState& watchDogState() {
    static WatchDogState s;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// WatchDogResource
// ---------------------------------------------------------------------------

std::mutex& WatchDogResource::watchDogConfMutex() { return watchDogState().mutex; }

void WatchDogResource::setFeedThreadStatus(bool running) {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    watchDogState().FeedThreadIsRun = running;
}

bool WatchDogResource::getFeedThreadStatus() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    return watchDogState().FeedThreadIsRun;
}

void WatchDogResource::setWatchdogInitStatus(bool done) {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    watchDogState().watchdogInitSuccess = done;
}

bool WatchDogResource::getWatchdogInitStatus() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    return watchDogState().watchdogInitSuccess;
}

// Leaves changeSeq and the stored file alone, so no request waits for this and the next service
// start still finds what was stored. The wake-up makes a sleeping feed thread look at the flag
// now.
void WatchDogResource::setWatchDogDisable() {
    {
        std::lock_guard<std::mutex> g(watchDogState().mutex);
        watchDogState().info.WatchDogEnable = false;
    }
    watchDogState().wake.trigger();
}

// Only a call with change set gets a new number, which the caller passes to waitOutcome. The feed
// thread is not woken here: checkWatchDogStatus does that itself once it has made sure that a
// thread is running.
uint64_t WatchDogResource::setWatchdogInfo(bool enable, long long timeOut, long long feedTime, bool change) {
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(watchDogState().mutex);
        WatchDogInfo& i = watchDogState().info;
        i.WatchDogEnable = enable;
        i.WatchDogTimeOut = timeOut;
        i.WatchDogFeedTime = feedTime;
        i.watchDogConfHasChange = change;
        if (change) ++i.changeSeq;
        seq = i.changeSeq;
    }
    return seq;
}

WatchDogInfo WatchDogResource::getWatchdogInfo() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    return watchDogState().info;
}

void WatchDogResource::setWatchDogConfChange(bool change) {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    watchDogState().info.watchDogConfHasChange = change;
}

// Copying the settings and clearing the pending flag under one lock means that a change stored
// just afterwards sets the flag again and is not lost. The copy keeps the flag as it was, which
// tells run() whether to program the time-out and publish a result.
WatchDogInfo WatchDogResource::takeWatchdogInfo() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    WatchDogInfo copy = watchDogState().info;
    watchDogState().info.watchDogConfHasChange = false;
    watchDogState().wake.reset();
    return copy;
}

// Looks without taking: the pending flag stays set, so that run() leaves its wait and takes the
// change through takeWatchdogInfo. A wake-up left over from a change already taken would otherwise
// cut the one-second waits short.
WatchDogInfo WatchDogResource::pollWatchdogInfo() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    // Nothing pending: a wake-up from before this point is spent.
    if (!watchDogState().info.watchDogConfHasChange && watchDogState().info.WatchDogEnable) watchDogState().wake.reset();
    return watchDogState().info;
}

Interrupt& WatchDogResource::wake() { return watchDogState().wake; }

std::shared_ptr<WatchDogFeed> WatchDogResource::feedThread() {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    return watchDogState().feedThread;
}

// A result for a number already answered is dropped. If change 3 fails to feed, 400 is published
// for 3; the disarming that follows publishes 3 again and is ignored, so the waiting request sees
// the failure.
void WatchDogResource::publishOutcome(uint64_t seq, const Json& result) {
    {
        std::lock_guard<std::mutex> g(watchDogState().mutex);
        // The first result of a change counts (a failed feed, not the
        // disarming that follows it).
        if (seq <= watchDogState().outcomeSeq) return;
        watchDogState().outcomeSeq = seq;
        watchDogState().outcome = result;
    }
    watchDogState().outcomeCv.notify_all();
}

// Returns when a result for this change or a later one is there, so the answer can belong to a
// later change. Null means that the time ran out first.
Json WatchDogResource::waitOutcome(uint64_t seq, double seconds) {
    std::unique_lock<std::mutex> g(watchDogState().mutex);
    const bool got = watchDogState().outcomeCv.wait_for(g, std::chrono::duration<double>(seconds),
                                                [seq] { return watchDogState().outcomeSeq >= seq; });
    return got ? watchDogState().outcome : Json(nullptr);
}

void WatchDogResource::resetForTest() {
    for (int i = 0; i < 3; ++i) {
        // The pointer is copied under the lock and joined outside it, since the ending thread
        // takes the same mutex to clear its flag and publish its result.
        std::shared_ptr<WatchDogFeed> feed;
        {
            std::lock_guard<std::mutex> g(watchDogState().mutex);
            watchDogState().info.WatchDogEnable = false;
            feed = watchDogState().feedThread;
        }
        watchDogState().wake.trigger();
        if (feed) feed->join();
    }
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    watchDogState().info = WatchDogInfo{};
    watchDogState().FeedThreadIsRun = false;
    watchDogState().watchdogInitSuccess = false;
    watchDogState().feedThread.reset();
    watchDogState().wake.reset();
    watchDogState().outcomeSeq = 0;
    watchDogState().outcome = nullptr;
}

// ---------------------------------------------------------------------------
// WatchDogConf
// ---------------------------------------------------------------------------

Json WatchDogConf::readWatchDogConf() {
    const std::string path = CommonMethods::joinRoot(CONF_FILE);
    try {
        auto data = JsonFile::load(path);
        if (data && data->is_object() && data->contains("Enable") && data->contains("FeedTime") &&
            data->contains("TimeOut"))
            return *data;
        LOG_ERROR(libLog(), text::format("Failed to read file: %s.", path.c_str()));
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Failed to read file: %s.", path.c_str()));
    }
    return Json::object();
}

// Keeps the raw text, so that restoreText can put the file back as it was, formatting included. An
// empty optional makes restoreText remove the file.
std::optional<std::string> WatchDogConf::storedText() {
    try {
        return CommonFile::load(CommonMethods::joinRoot(CONF_FILE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool WatchDogConf::storedEquals(bool enable, long long timeOut, long long feedTime) {
    try {
        std::optional<Json> data = JsonFile::load(CommonMethods::joinRoot(CONF_FILE));
        if (!data || !data->is_object()) return false;
        const Json& e = data->value("Enable", Json());
        const Json& t = data->value("TimeOut", Json());
        const Json& f = data->value("FeedTime", Json());
        return e.is_boolean() && e.get<bool>() == enable && watchDogIsWholeNumber(t) && asLong(t) == timeOut &&
               watchDogIsWholeNumber(f) && asLong(f) == feedTime;
    } catch (const std::exception&) {
        return false;
    }
}

void WatchDogConf::restoreText(const std::optional<std::string>& content) {
    const std::string path = CommonMethods::joinRoot(CONF_FILE);
    try {
        if (content) {
            CommonFile::replaceFile(path, *content);
        } else {
            // With the error_code overload a file that is already gone raises nothing.
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Failed to write file: %s.", path.c_str()));
    }
}

bool WatchDogConf::writeWatchDogConf(const Json& data) {
    const std::string path = CommonMethods::joinRoot(CONF_FILE);
    try {
        return JsonFile::store(path, data);
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Failed to write file: %s.", path.c_str()));
        return false;
    }
}

// ---------------------------------------------------------------------------
// WatchDogFeed
// ---------------------------------------------------------------------------

WatchDogFeed::WatchDogFeed() = default;

WatchDogFeed::~WatchDogFeed() {
    // A thread is joined by whoever replaces or stops it; one that is still
    // running when the last owner goes (process end) is left to run out.
    std::lock_guard<std::mutex> g(joinMutex_);
    // Destroying a std::thread that is still joinable would end the process through
    // std::terminate.
    if (thread_.joinable()) thread_.detach();
}

// The predecessor is handed over before the thread exists, so run() can read it without a lock. It
// is joined in run() and not here, because the caller holds the state mutex that the predecessor
// may need to finish. Holding joinMutex_ keeps join() out until thread_ is assigned.
bool WatchDogFeed::start(std::shared_ptr<WatchDogFeed> previous) {
    std::lock_guard<std::mutex> g(joinMutex_);
    previous_ = std::move(previous);
    auto t = threads::tryStart([this] { run(); });
    if (!t) {
        LOG_ERROR(libLog(), "Failed to start the watchdog feed thread.");
        return false;
    }
    thread_ = std::move(*t);
    return true;
}

// Works once per thread. After a failed feed this thread clears the flag, and a new request may
// then start a successor that sets it again; a second clearing from disableWatchDogFeed would wipe
// the flag of that successor.
void WatchDogFeed::clearRunning() {
    if (runningCleared_) return;
    runningCleared_ = true;
    WatchDogResource::setFeedThreadStatus(false);
}

// The mutex lets several callers join the same feed, since two simultaneous joins on one
// std::thread are undefined; a later caller finds it no longer joinable and returns. A thread that
// joined itself would deadlock, hence the id check.
void WatchDogFeed::join() {
    std::lock_guard<std::mutex> g(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

WatchDogInfo WatchDogFeed::getWatchDogConf() { return WatchDogResource::takeWatchdogInfo(); }

void WatchDogFeed::closeWatchDogfo() {
    // There is no device yet when makeDevice threw.
    if (!dev_ || !dev_->isOpen()) return;
    try {
        dev_->close();
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Close watchdog handle failed.");
    }
}

// One feeding pass: opens the device, programs it if the settings are new, and sends one
// keep-alive. The device stays open on every way out, and run() closes it. Errors other than
// std::system_error pass through to run(), which ends the thread.
Json WatchDogFeed::enableWatchDogFeed(const WatchDogInfo& conf) {
    // An I/O error of a call below ends the feed; the stage names the
    // failure that a request waiting for this change is answered with.
    const char* failure = "Failed to feed watchdog";
    try {
        dev_->open(WatchDog::devicePath());
        if (conf.watchDogConfHasChange) {
            LOG_INFO(libLog(), text::format("The parameters has changed, status:%s, timeout:%s,feed time:%lld.",
                                            text::pyRepr(Json(watchDogBoolText(conf.WatchDogEnable))).c_str(),
                                            text::pyRepr(Json(std::to_string(conf.WatchDogTimeOut))).c_str(),
                                            conf.WatchDogFeedTime));
            try {
                // A driver may lack this call, so neither a non-zero result nor an I/O error stops
                // the pass. The time-out below is different: if it is refused, the change is
                // refused.
                if (dev_->setOptions(WatchDogDevice::WDIOS_ENABLECARD) != 0)
                    LOG_ERROR(libLog(), "Failed to enable watchdog status.");
                else
                    LOG_INFO(libLog(), "Watchdog status enable successfully.");
            } catch (const std::system_error&) {
                LOG_WARNING(libLog(), "Not supported watchdog setting options.");
            }
            failure = "Failed to set watchdog timeout";
            // The narrowing relies on checkWatchDogParams, which lets through only values from 1
            // to MAX_TIMEOUT.
            if (dev_->setTimeout(static_cast<int32_t>(conf.WatchDogTimeOut)) != 0) {
                LOG_ERROR(libLog(), text::format("Set timeout fail, timeout:%lld", conf.WatchDogTimeOut));
                return pair(400, failure);
            }
            LOG_INFO(libLog(), "Set timeout successfully.");
            failure = "Failed to feed watchdog";
        }
        if (dev_->keepAlive() != 0) {
            LOG_ERROR(libLog(), "set WDIOC_KEEPALIVE fail.");
            return pair(400, failure);
        }
        LOG_DEBUG(libLog(), "Set WDIOC_KEEPALIVE successfully.");
        return watchDogOkPair();
    } catch (const std::system_error& e) {
        LOG_ERROR(libLog(), "Failed to feed watchdog, message:" + e.code().message());
        return pair(400, failure);
    }
}

// Each round takes the settings, feeds once and then waits out FeedTime. The loop ends when the
// watchdog is switched off, a feed fails or something throws, and each of these ways leads to the
// disarming on the last line.
void WatchDogFeed::run() {
    uint64_t lastSeq = 0;
    try {
        // The predecessor may still be disarming. Arming before it is done would let its disarming
        // undo the new settings.
        if (previous_) previous_->join();
        previous_.reset();
        dev_ = WatchDog::makeDevice();
        for (;;) {
            conf_ = getWatchDogConf();
            lastSeq = conf_.changeSeq;
            if (!conf_.WatchDogEnable) break;
            Json fed = enableWatchDogFeed(conf_);
            // Closed without the magic character: the kernel keeps counting.
            closeWatchDogfo();
            // A failed feed ends the thread: the flag is cleared before the
            // failure is told, so that the next request starts a new thread.
            if (fed[0] != 200) clearRunning();
            if (conf_.watchDogConfHasChange) WatchDogResource::publishOutcome(conf_.changeSeq, fed);
            if (fed[0] != 200) break;
            bool quit = false;
            // With FeedTime 180 and TimeOut 900 this makes 180 waits of up to a second, so the
            // device is fed about five times within one time-out. A pending change leaves only
            // this inner loop, and the next round takes it at once.
            for (long long step = 0; step < conf_.WatchDogFeedTime; ++step) {
                const WatchDogInfo now = WatchDogResource::pollWatchdogInfo();
                if (!now.WatchDogEnable) {
                    LOG_INFO(libLog(), "Quit watchdog feed.");
                    // The request that switched the watchdog off waits for its own number. If this
                    // thread was armed by change 4 and change 5 disarms it, the result below has
                    // to go out as 5, or that request would wait out its whole time limit.
                    lastSeq = now.changeSeq;
                    quit = true;
                    break;
                }
                if (now.watchDogConfHasChange) break;
                Clock::get()->waitFor(1.0, &WatchDogResource::wake());
            }
            if (quit) break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), std::string("Failed to feed watchdog, message:") + e.what());
    }
    // The argument is evaluated first, so the device has been dealt with and closed before the
    // waiting request gets its answer.
    WatchDogResource::publishOutcome(lastSeq, disableWatchDogFeed());
}

// The flag goes first: a request that comes in while the device is being disarmed then starts a
// new thread, which waits for this one, instead of relying on a thread that no longer looks at the
// settings.
Json WatchDogFeed::disableWatchDogFeed() {
    clearRunning();
    Json result = watchDogOkPair();
    try {
        // Still null when run() failed before or while creating the device.
        if (!dev_) dev_ = WatchDog::makeDevice();
        dev_->open(WatchDog::devicePath());
        LOG_INFO(libLog(), "Watchdog status will be set to disable.");
        bool disabled = false;
        try {
            if (dev_->setOptions(WatchDogDevice::WDIOS_DISABLECARD) == 0) {
                LOG_INFO(libLog(), "Watchdog status had been disabled successfully.");
                disabled = true;
            } else {
                LOG_WARNING(libLog(), "Not supported watchdog setting options.");
            }
        } catch (const std::system_error&) {
            LOG_WARNING(libLog(), "Not supported watchdog setting options, so modify disable method.");
        }
        // The magic character stops the watchdog at close when the options
        // call did not.
        if (!disabled) dev_->writeMagic();
        LOG_INFO(libLog(), "Exit WatchDogFeed.");
    } catch (const std::system_error& e) {
        LOG_ERROR(libLog(), "Failed to disable watchdog, message:" + e.code().message());
        result = pair(400, "Failed to disable watchdog");
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Failed to disable watchdog.");
        result = pair(400, "Failed to disable watchdog");
    }
    // The magic character takes effect only at close, so the close belongs to the disarming and
    // has to come after the write.
    closeWatchDogfo();
    return result;
}

// ---------------------------------------------------------------------------
// WatchDog
// ---------------------------------------------------------------------------

WatchDog::WatchDog() : BaseLibClass(Bare{}) {
    setAttr("Enable", false);
    setAttr("TimeOut", 900);
    setAttr("FeedTime", 180);
    setAttr("ETag", "");
}

const MethodTable& WatchDog::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &WatchDog::getAllInfo, 0, 0)
                                     .request("patchRequest", &WatchDog::patchRequest, 0, 1)
                                     .request("startRequest", &WatchDog::startRequest, 0, 0)
                                     .request("stopRequest", &WatchDog::stopRequest, 0, 0);
    return t;
}

void WatchDog::setDeviceFactory(WatchDogDeviceFactory factory) {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    watchDogState().factory = std::move(factory);
}

std::unique_ptr<WatchDogDevice> WatchDog::makeDevice() {
    WatchDogDeviceFactory f;
    {
        std::lock_guard<std::mutex> g(watchDogState().mutex);
        // The factory is copied out so that it runs without the state mutex. With none set the
        // exception ends run(), and disableWatchDogFeed turns it into a 400.
        f = watchDogState().factory;
    }
    if (!f) throw std::runtime_error("no watchdog device layer");
    return f();
}

std::string WatchDog::devicePath() { return HostPath::get(WATCHDOG_DEV_NAME); }

// The tag covers the three settings as one text: enabled with FeedTime 180 and TimeOut 900 gives
// "True180900". FeedTime comes before TimeOut, and both have the same type, so swapped arguments
// compile but give tags that match nothing.
std::string WatchDog::etagOf(bool enable, long long feedTime, long long timeOut) {
    return CommonMethods::generateETag(Json(watchDogBoolText(enable) + std::to_string(feedTime) + std::to_string(timeOut)));
}

bool WatchDog::generateEtag() {
    try {
        const WatchDogInfo cur = WatchDogResource::getWatchdogInfo();
        setAttr("ETag", etagOf(cur.WatchDogEnable, cur.WatchDogFeedTime, cur.WatchDogTimeOut));
        return true;
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Genreate etag exception.");
        return false;
    }
}

// Null means success and the answer is read from the attributes; only a failure returns a pair.
Json WatchDog::getAllInfo(const CallArgs&) {
    const WatchDogInfo cur = WatchDogResource::getWatchdogInfo();
    setAttr("Enable", cur.WatchDogEnable);
    setAttr("TimeOut", cur.WatchDogTimeOut);
    setAttr("FeedTime", cur.WatchDogFeedTime);
    if (!generateEtag()) {
        LOG_ERROR(libLog(), "Failed to generate etag.");
        return pair(400, "Failed to generate etag.");
    }
    LOG_DEBUG_NOSYSLOG(libLog(), "Get watchdog request generate etag successfully.");
    return nullptr;
}

// Copies the request into the attributes while checking it, and checkWatchDogStatus reads them
// from there, so that method may run only after this one returned 200. A refused request can leave
// its values in the attributes, but the live settings are untouched.
Json WatchDog::checkWatchDogParams(const Json& data, const Json& ifMatch, bool initialised) {
    if (data.is_null()) return pair(400, "Request data is None.");
    try {
        if (!data.is_object()) throw std::invalid_argument("Request data is not an object.");
        for (auto it = data.begin(); it != data.end(); ++it) {
            bool known = false;
            for (const char* n : PARAM_NAMES) known = known || it.key() == n;
            if (!known) throw std::invalid_argument("Invalid parameter: " + it.key() + ".");
            setAttr(it.key(), it.value());
        }
        CommonMethods::checkParams(data, {PARAM_NAMES[0], PARAM_NAMES[1], PARAM_NAMES[2]});
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), "Post request failed.");
        const std::string msg = e.what();
        // Only a message that names an invalid parameter goes out as it is; others, such as the
        // one for data that is not an object, become the general text.
        return pair(400, msg.find("Invalid parameter") != std::string::npos ? msg : "Invalid parameter");
    }
    const Json enable = *getAttr("Enable");
    const Json timeOut = *getAttr("TimeOut");
    const Json feedTime = *getAttr("FeedTime");
    if (!enable.is_boolean()) {
        LOG_ERROR(libLog(), "Enable:" + text::pyRepr(enable) + " is invalid");
        return pair(400, "The parameter of Enable is invalid");
    }
    // The driver takes the time-out as a 32-bit value and the soft watchdog
    // no more than MAX_TIMEOUT seconds.
    if (!watchDogIsWholeNumber(timeOut) || asLong(timeOut) <= 0 || asLong(timeOut) > MAX_TIMEOUT) {
        LOG_ERROR(libLog(), "Watchdog timeout:" + text::pyRepr(timeOut) + " is invalid");
        return pair(400, "TimeOut is invalid");
    }
    if (!watchDogIsWholeNumber(feedTime) || asLong(feedTime) <= 0) {
        LOG_ERROR(libLog(), "Watchdog FeedTime:" + text::pyRepr(feedTime) + " is invalid");
        return pair(400, "FeedTime is invalid");
    }
    // The feed has to come before the time-out runs down: 180 against 180 is refused, 181 against
    // 180 is accepted.
    if (asLong(timeOut) <= asLong(feedTime)) {
        LOG_ERROR(libLog(), "Timeout:" + text::pyRepr(timeOut) + " must be greater than FeedTime:" +
                                text::pyRepr(feedTime));
        return pair(400, "Timeout must be greater than FeedTime");
    }
    // A given tag is always compared, also before the first initialisation
    // (it is then the tag of the initial settings); only a request without
    // one (the service start) skips the check until then.
    if (initialised || !ifMatch.is_null()) {
        // A missing tag arrives as null, which is not a string, so after the first initialisation
        // a request without one is refused here.
        if (!ifMatch.is_string()) return pair(400, "If-Match value invalid");
        // The tag is compared with the live settings, because the attributes already hold the
        // requested values.
        const WatchDogInfo cur = WatchDogResource::getWatchdogInfo();
        std::string etag;
        try {
            etag = etagOf(cur.WatchDogEnable, cur.WatchDogFeedTime, cur.WatchDogTimeOut);
        } catch (const std::exception&) {
            LOG_ERROR_NOSYSLOG(libLog(), "Failed to generate etag.");
            return pair(400, "Failed to generate etag.");
        }
        if (etag != ifMatch.get<std::string>()) return pair(400, "If-Match value Invalid");
    }
    return watchDogOkPair();
}

// Without a device node the softdog module is loaded. An existing node is accepted only if softdog
// is loaded, since it otherwise belongs to another driver, and only if there are not too many
// nodes.
Json WatchDog::checkWatchDogDev() {
    std::error_code ec;
    if (!std::filesystem::exists(devicePath(), ec)) {
        Json ret = CommandManage::execCommand({"modprobe", "softdog"});
        if (ret[0] != 0) {
            LOG_ERROR(libLog(), "Failed to load module 'softdog', message:" + text::pyRepr(ret) + ".");
            return pair(400, "Failed to load module softdog");
        }
        LOG_INFO(libLog(), "Load module 'softdog' successfully.");
        return watchDogOkPair();
    }
    Json loaded = CommandManage::execCommand({"lsmod"}, {"grep", "softdog"});
    if (loaded[0] != 0) {
        const std::string msg = text::format("Failed to set watchdog configure because %s was not created by softdog.",
                                             WATCHDOG_DEV_NAME);
        LOG_ERROR(libLog(), msg);
        return pair(400, msg);
    }
    std::vector<std::string> devices;
    // The pattern matches the node itself too. Linux can show one watchdog as both /dev/watchdog
    // and /dev/watchdog0, so two matches pass and three are refused. The zeroed structure keeps
    // globfree valid when nothing matched.
    glob_t g{};
    if (::glob((devicePath() + "*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) devices.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    if (devices.size() > 2) {
        Json list = Json::array();
        for (const auto& d : devices) list.push_back(d);
        LOG_ERROR(libLog(), text::format("There are %zu watchdog devices:%s.", devices.size(), text::pyRepr(list).c_str()));
        return pair(400,
                    "Failed to set watchdog configure because there are multiple watchdog devices that may cause "
                    "conflicts.");
    }
    return watchDogOkPair();
}

// Testing and setting the flag under one lock keeps two callers from both starting a thread. True
// means that a thread is there to take the settings, which the caller must have stored before. The
// same thread arms or disarms, depending on what it finds in them.
bool WatchDog::startFeedThread(const char* startLog) {
    std::lock_guard<std::mutex> g(watchDogState().mutex);
    if (watchDogState().FeedThreadIsRun) {
        LOG_INFO(libLog(), "Feed thread is running.");
        return true;
    }
    watchDogState().FeedThreadIsRun = true;
    std::shared_ptr<WatchDogFeed> old = std::move(watchDogState().feedThread);
    watchDogState().feedThread = std::make_shared<WatchDogFeed>();
    LOG_INFO(libLog(), startLog);
    // The thread before it is disarming the device or done.
    if (watchDogState().feedThread->start(std::move(old))) return true;
    watchDogState().FeedThreadIsRun = false;
    return false;
}

bool WatchDog::startWatchDog() {
    return startFeedThread("Feed thread is not running, so need to start feed thread enable watchdog.");
}

// A new thread that finds the watchdog disabled in its first round skips feeding and goes straight
// to disarming.
bool WatchDog::stopWatchDog() { return startFeedThread("Start thread to disable watchdog."); }

// Expects attributes checked by checkWatchDogParams and serial locked. Three cases: armed with the
// same times needs nothing; disarmed and staying so only updates file and settings; everything
// else goes through the feed thread. Only that last way unlocks serial early; on the others
// patch() releases it.
Json WatchDog::checkWatchDogStatus(const Json& data, bool store, std::unique_lock<std::mutex>& serial) {
    const bool enable = getAttr("Enable")->get<bool>();
    const long long timeOut = asLong(*getAttr("TimeOut"));
    const long long feedTime = asLong(*getAttr("FeedTime"));
    const WatchDogInfo cur = WatchDogResource::getWatchdogInfo();
    const bool running = WatchDogResource::getFeedThreadStatus();
    const bool sameTimes = feedTime == cur.WatchDogFeedTime && timeOut == cur.WatchDogTimeOut;
    // The running flag matters: after a failed feed the settings still say enabled, and repeating
    // the same request then starts a new thread instead of being answered as unchanged.
    if (enable && sameTimes && running) {
        LOG_INFO(libLog(), "Parameters has not changed.");
        return watchDogOkPair();
    }
    if (!enable && !running) {
        // Compared with what is stored, also on the first request of the
        // process: a disarmed watchdog with new times keeps them across a
        // restart, a file that would arm it at the next start is rewritten,
        // and one that is missing or holds other times gets what is answered.
        if (sameTimes && WatchDogConf::storedEquals(false, timeOut, feedTime)) {
            LOG_INFO(libLog(),
                     "Watchdog status is disable, other parameter has no change, feed thread is not running.");
            return watchDogOkPair();
        }
        if (!WatchDogConf::writeWatchDogConf(data)) {
            LOG_ERROR(libLog(), "Watchdog status has no change, watchdog feedtime and timeout has been changed, "
                                "failed to write WatchDog.ini.");
            return pair(400, "Internal error");
        }
        WatchDogResource::setWatchdogInfo(enable, timeOut, feedTime);
        return watchDogOkPair();
    }
    // Only arming needs a usable device: a disarming request goes on to stop
    // the feed thread whatever the device check would say.
    if (enable) {
        Json dev = checkWatchDogDev();
        if (dev[0] != 200) return pair(400, dev[1].get<std::string>());
    }
    // Stored first (a request; the service start applies the file it has just
    // read): a change that cannot be written changes nothing.
    std::optional<std::string> storedBefore;
    if (store) {
        storedBefore = WatchDogConf::storedText();
        if (!WatchDogConf::writeWatchDogConf(data)) {
            LOG_ERROR(libLog(), "Failed to write WatchDog.ini.");
            return pair(400, "Internal error");
        }
    }
    const WatchDogInfo before = WatchDogResource::getWatchdogInfo();
    // The settings must be in place before the thread starts, since it takes them in its first
    // round.
    const uint64_t seq = WatchDogResource::setWatchdogInfo(enable, timeOut, feedTime, true);
    bool started;
    if (enable) {
        LOG_INFO(libLog(), "start WatchDog.");
        started = startWatchDog();
    } else {
        LOG_INFO(libLog(), "stop WatchDog.");
        started = stopWatchDog();
    }
    if (!started) {
        // Not applied: settings and file go back, so that the next start does
        // not arm what this answer refuses.
        WatchDogResource::setWatchdogInfo(before.WatchDogEnable, before.WatchDogTimeOut, before.WatchDogFeedTime);
        if (store) WatchDogConf::restoreText(storedBefore);
        return pair(400, "Internal error");
    }
    // A running thread takes the change now rather than at its next poll;
    // woken only after the start decision, so that it does not end (and
    // clear its running flag) before that decision is made.
    WatchDogResource::wake().trigger();
    // The change is current: the next request may check its tag against it.
    WatchDogResource::setWatchdogInitStatus(true);
    serial.unlock();
    // The feed thread applies the change at once; a device that refuses it
    // is the request's failure.
    Json outcome = WatchDogResource::waitOutcome(seq, APPLY_WAIT_SECONDS);
    // Null, when no result came in time, is not a failure: the change is stored and current by
    // then, so the answer is OK.
    if (outcome.is_array() && outcome.size() == 2 && outcome[0] != 200) return outcome;
    return watchDogOkPair();
}

// The lock covers the tag check and the change together. A request refused by the parameter check
// leaves the init status as it was; one that gets further sets it even if the change then fails.
Json WatchDog::patch(const Json& data, const Json& ifMatch, bool store) {
    std::unique_lock<std::mutex> serial(watchDogState().patchMutex);
    const bool initialised = WatchDogResource::getWatchdogInitStatus();
    Json checked = checkWatchDogParams(data, ifMatch, initialised);
    if (checked[0] != 200) return checked;
    Json ret;
    try {
        ret = checkWatchDogStatus(data, store, serial);
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "WatchDog exception.");
        ret = pair(400, "Internal error");
    }
    WatchDogResource::setWatchdogInitStatus(true);
    return ret;
}

Json WatchDog::patchRequest(const CallArgs& args) { return patch(args.data, args.item(0)); }

// Applies the stored file. Only a boolean false takes the short way; an Enable of another type
// goes on to patch(), whose parameter check refuses it.
Json WatchDog::startRequest(const CallArgs&) {
    Json conf = WatchDogConf::readWatchDogConf();
    if (conf.empty()) {
        LOG_ERROR(libLog(), "Failed to read Watchdog.ini, request data:" + text::pyRepr(conf) + ".");
        return pair(400, "Internal error");
    }
    if (conf["Enable"] == Json(false)) {
        // Nothing to arm, but the stored times are the current ones: GET
        // answers them, and a PATCH is checked against their tag.
        std::unique_lock<std::mutex> serial(watchDogState().patchMutex);
        // Passing false for initialised lets the null tag through even after a PATCH has already
        // been made.
        Json checked = checkWatchDogParams(conf, nullptr, false);
        if (checked[0] != 200) return checked;
        // A running thread has been armed by a request in the meantime. Writing a disabled setting
        // over it would make it quit at its next poll.
        if (!WatchDogResource::getFeedThreadStatus())
            WatchDogResource::setWatchdogInfo(false, asLong(*getAttr("TimeOut")), asLong(*getAttr("FeedTime")));
        LOG_INFO(libLog(), "No need to start feed thread.");
        return pair(200, "No need to start feed thread.");
    }
    return patch(conf, nullptr, false);
}

// Returns only after the device has been dealt with, because it joins the feed thread, without a
// time limit. If the watchdog is enabled but no thread runs, as after a failed feed, a new one is
// started just to disarm.
Json WatchDog::stopRequest(const CallArgs&) {
    if (!WatchDogResource::getWatchdogInfo().WatchDogEnable) {
        LOG_INFO(libLog(), "Stop Olvu service, watchdog status is disable.");
        return nullptr;
    }
    WatchDogResource::setWatchDogDisable();
    LOG_INFO(libLog(), "Stop Olvu service, so need to disable watchdog.");
    std::shared_ptr<WatchDogFeed> feed;
    {
        std::lock_guard<std::mutex> g(watchDogState().mutex);
        if (watchDogState().FeedThreadIsRun) {
            LOG_INFO(libLog(), "Feed thread is running, so no need to start feed thread disable watchdog.");
            feed = watchDogState().feedThread;
        } else {
            watchDogState().FeedThreadIsRun = true;
            std::shared_ptr<WatchDogFeed> old = std::move(watchDogState().feedThread);
            feed = watchDogState().feedThread = std::make_shared<WatchDogFeed>();
            LOG_INFO(libLog(), "Feed thread is not running, so need to start feed thread disable watchdog.");
            if (!feed->start(std::move(old))) feed = nullptr;
        }
    }
    // Joined outside the state mutex, which the thread needs on its way out.
    if (feed) feed->join();
    // Also covers a thread that could not be started, which never gets to clear the flag itself.
    WatchDogResource::setFeedThreadStatus(false);
    return nullptr;
}
