/*
 * Runs the collection timers: each owns a thread that walks its actions and reads their resources
 * through one process-wide engine, by default an adapter to LibAdapter. The thread loops in
 * startTimer, which decides whether a pass is due, calls dowork and then sleeps on `event`; dowork
 * picks the actions to run and getResourceInfo expands lists into single reads. Settings and
 * actions are plain fields that the thread reads without a lock, so they must be filled in before
 * start. Once a timer has marked its first pass done, it works again only after
 * allTimersInitComplete is set.
 */
#include "bin/OlvuTimer.h"

#include <exception>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// The timers' engine in service: the resource engine of the process.
class LibAdapterTimerEngine : public TimerEngine {
public:
    Json libTimerInterface(const std::string& model, const std::string& funcKey, bool needList, const Json& pPath,
                           const Json& cPath, const TimerItems& items, long cyclesTimes) override {
        // OlvuTimer keeps its pass count within 1 to 10000, so the narrowing to int loses nothing.
        return LibAdapter::libTimerInterface(model, funcKey, needList, pPath, cPath, items,
                                             static_cast<int>(cyclesTimes));
    }
    Json getResourceInfo(const std::string& model, const std::string& funcKey, bool needList, bool needCache,
                         const TimerItems& items, long cyclesTimes) override {
        return LibAdapter::getResourceInfo(model, funcKey, needList, needCache, items,
                                           static_cast<int>(cyclesTimes));
    }
    Json getExistResource(const std::string& model, const std::string& entry, const TimerItems& items) override {
        auto v = LibAdapter::getExistResource(model, entry, items);
        // A missing entry becomes a JSON null, which OlvuTimer::getResourceInfo turns into an
        // empty list.
        return v ? *v : Json(nullptr);
    }
    Json getOLVUResourcesValue(const std::string& params) override {
        return LibAdapter::getOLVUResourcesValue(params);
    }
    void checkEventResourcesDict() override { LibAdapter::checkEventResourcesDict(); }
};

std::mutex g_engineLock;
std::shared_ptr<TimerEngine> g_engine;

std::string boolText(bool b) { return b ? "True" : "False"; }

std::string itemText(const Json& v) { return text::pyStr(v); }

// "status" of a result object, or -1 when it has none.
long statusOf(const Json& result) {
    if (result.is_object()) {
        auto it = result.find("status");
        if (it != result.end() && it->is_number()) return it->get<long>();
    }
    // -1 matches neither 200 nor 404, so callers treat an answer without a numeric status as a
    // failed read.
    return -1;
}
}  // namespace

// Builds the LibAdapter engine on first use, and again after set was given a null pointer. The
// returned shared pointer keeps an engine alive for a call in progress even when set replaces it
// meanwhile.
std::shared_ptr<TimerEngine> TimerEngine::get() {
    std::lock_guard<std::mutex> g(g_engineLock);
    if (!g_engine) g_engine = std::make_shared<LibAdapterTimerEngine>();
    return g_engine;
}

// Looks only in the first non-null timer of that name: when it lacks the action the answer is
// null, and later entries are not searched.
std::shared_ptr<TimerAction> LibAdapter::getActionObj(const std::string& timerName, const std::string& actionKey) {
    for (const auto& [name, timer] : getOlvuTimers())
        if (name == timerName && timer) return timer->getAction(actionKey);
    return nullptr;
}

void TimerEngine::set(std::shared_ptr<TimerEngine> engine) {
    std::lock_guard<std::mutex> g(g_engineLock);
    g_engine = std::move(engine);
}

std::atomic<bool> OlvuTimer::allTimersInitComplete{false};

// The 21600 s refresh period counts from construction, but the first working pass is a full
// refresh anyway because refreshAll starts as true.
OlvuTimer::OlvuTimer(std::string timerName)
    : name(std::move(timerName)), lastRefreshAllTime(Clock::get()->monotonic()) {}

// A std::thread that is still joinable when destroyed terminates the process, so each path here
// ends in a detach or a join. A thread cannot join itself, hence the check of the thread id.
OlvuTimer::~OlvuTimer() {
    std::lock_guard<std::mutex> g(threadMutex);
    if (!timer.joinable()) return;
    if (timer.get_id() == std::this_thread::get_id()) {
        // The thread itself dropped the last reference on its way out.
        timer.detach();
        return;
    }
    interrupt = true;
    event.trigger();
    timer.join();
}

bool OlvuTimer::start() {
    std::lock_guard<std::mutex> g(threadMutex);
    if (timer.joinable() || running) return true;
    runTimesLeft = runTimes;
    // Set before the thread exists: a body that ends at once clears the flag, and setting it
    // afterwards would leave it true for good, with waitEnded waiting for nothing.
    running = true;
    // The thread's body holds its own reference, so the timer cannot be destroyed under it. This
    // requires that the timer is already owned by a shared_ptr.
    auto self = shared_from_this();
    auto t = threads::tryStart([self] {
        try {
            self->startTimer();
        } catch (const std::exception& e) {
            LOG_EXCEPTION(Logger::getCommonLogger(),
                          text::format("Timer:%s run error. %s", self->name.c_str(), e.what()));
        } catch (...) {
            LOG_EXCEPTION(Logger::getCommonLogger(), text::format("Timer:%s run error.", self->name.c_str()));
        }
        // Also reached when startTimer threw, so that whoever waits on initCompleteSignal is not
        // held up by a timer that died early.
        self->markInitComplete();
        {
            // The flag changes under endMutex so that waitEnded cannot test it, miss the
            // notification and then sleep until its deadline.
            std::lock_guard<std::mutex> end(self->endMutex);
            self->running = false;
        }
        self->endCv.notify_all();
    });
    if (!t) {
        // Taken back so that waitEnded does not wait for a thread that was never created, and a
        // later start can try again.
        running = false;
        LOG_ERROR(Logger::getCommonLogger(), text::format("Timer:%s could not start its thread.", name.c_str()));
        return false;
    }
    timer = std::move(*t);
    return true;
}

void OlvuTimer::join() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(threadMutex);
        if (!timer.joinable() || timer.get_id() == std::this_thread::get_id()) return;
        // The handle is moved out so that the wait happens without threadMutex. A second caller
        // finds nothing joinable and returns at once, without waiting for the end.
        t = std::move(timer);
    }
    t.join();
}

bool OlvuTimer::waitEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(endMutex);
    return endCv.wait_until(lk, deadline, [this] { return !running.load(); });
}

void OlvuTimer::stopTimer() {
    // The flag goes first: code woken by the event tests `interrupt` next and must find it set.
    interrupt = true;
    event.trigger();
}

void OlvuTimer::setRefreshAll(bool flag) { refreshAll = flag; }

void OlvuTimer::setAllTimersInitComplete(bool flag) { allTimersInitComplete = flag; }

bool OlvuTimer::getAllTimersInitComplete() { return allTimersInitComplete.load(); }

Interrupt& OlvuTimer::initCompleteSignal() {
    static Interrupt signal;
    return signal;
}

void OlvuTimer::markInitComplete() {
    // The exchange lets only the first call trigger the signal; startTimer calls this after every
    // round of its loop.
    if (!initComplete.exchange(true)) initCompleteSignal().trigger();
}

std::string OlvuTimer::getErrorMsg() const {
    std::lock_guard<std::mutex> g(errMutex);
    return errorMsg;
}

void OlvuTimer::setErrorMsg(const std::string& msg) {
    std::lock_guard<std::mutex> g(errMutex);
    errorMsg = msg;
}

std::shared_ptr<TimerAction> OlvuTimer::getAction(const std::string& key) const {
    for (const auto& [k, a] : actions)
        if (k == key) return a;
    return nullptr;
}

std::shared_ptr<TimerEngine> OlvuTimer::engine() const {
    auto e = TimerEngine::get();
    if (!e) throw std::runtime_error("Timer engine is not set.");
    return e;
}

// Returns the message of the first rule that fails, or nothing when the timer may run. With the
// default limits of 5 and 86400, an interval of 3 is refused, while 5 and 86400 themselves pass.
std::optional<std::string> OlvuTimer::judgeStaticParams() const {
    if (!enabled) return std::string("Timer is disabled.");
    if (disableResource) return std::string("The resource is disabled.");
    // Written so that a value that is not a number (NaN) fails every check.
    if (!(minIntervalTime > 0)) return std::string("MinIntervalTime must be greater than 0.");
    if (!(maxIntervalTime <= 86400)) return std::string("MaxIntervalTime must be less than 86400.");
    if (!(intervalTime >= minIntervalTime && intervalTime <= maxIntervalTime))
        return std::string("IntervalTime must be between minIntervalTime and maxIntervalTime.");
    return std::nullopt;
}

bool OlvuTimer::judgeEffective() {
    if (interrupt) {
        setErrorMsg("Timer is interrupted.");
        return false;
    }
    // Only a negative count means finished. Zero stands for no limit, since startTimer never
    // counts it down.
    if (runTimesLeft < 0) {
        setErrorMsg("Timer is stopped.");
        return false;
    }
    return true;
}

void OlvuTimer::startTimer() {
    if (auto err = judgeStaticParams()) {
        setErrorMsg(*err);
        // A refused timer counts as initialised too, otherwise the other timers would be held back
        // from their second pass.
        markInitComplete();
        LOG_WARNING(Logger::getCommonLogger(),
                    text::format("Timer:%s start failed. Message: %s", name.c_str(), err->c_str()));
        return;
    }
    while (!event.triggered() && judgeEffective()) {
        try {
            // A delayed timer skips its first round without using up a working pass; the mark
            // below then counts it as initialised, and its first work comes after at least one
            // interval.
            if (!initComplete && delay) {
                LOG_INFO(Logger::getCommonLogger(),
                         text::format("Timer:%s delay to the next execution.", name.c_str()));
            } else if (initComplete && !allTimersInitComplete) {
                // No second working pass before every timer finished its first.
            } else {
                // Counts down and jumps from 1 to -1, because 0 means endless. With runTimes 3 the
                // value goes 3, 2, 1, -1, which gives three passes.
                long left = runTimesLeft;
                if (left == 1)
                    runTimesLeft = -1;
                else if (left != 0)
                    runTimesLeft = left - 1;
                // Keeps the count within 1 to 10000: 9999 is followed by 10000, and 10000 by 1. It
                // starts at 1, so the first working pass carries 2.
                CyclesTimes = CyclesTimes % 10000 + 1;
                dowork();
            }
        } catch (const std::exception& e) {
            LOG_EXCEPTION(Logger::getCommonLogger(), text::format("Timer:%s run error. %s", name.c_str(), e.what()));
        } catch (...) {
            LOG_EXCEPTION(Logger::getCommonLogger(), text::format("Timer:%s run error.", name.c_str()));
        }
        markInitComplete();
        // This wait also follows the last working pass, so the thread ends one interval after it
        // unless stopTimer wakes it.
        Clock::get()->waitFor(intervalTime, &event);
    }
    markInitComplete();
    // A stop that was asked for ends quietly; one caused by a failed pass was already logged by
    // dowork.
    if (interrupt) return;
    if (runTimesLeft < 0) {
        // All its working passes are done: the timer did what it was set
        // up for, which is no failure.
        LOG_INFO(Logger::getCommonLogger(),
                 text::format("Timer:%s completed its %ld working passes.", name.c_str(), runTimes));
        return;
    }
    LOG_WARNING(Logger::getCommonLogger(),
                text::format("Timer:%s start failed. Message: %s", name.c_str(), getErrorMsg().c_str()));
}

// An action runs only if it, every parentAction above it and the timer itself are enabled. The
// answer is stored in the action on the first call, so later changes to these settings have no
// effect on it.
bool OlvuTimer::checkEnabled(TimerAction& action) {
    if (action.isChecked) return action.checkedEnabled;
    auto logAction = [](const TimerAction& a) {
        LOG_INFO(Logger::getCommonLogger(),
                 text::format("Action key: %s, disable resource: %s, enabled: %s.", a.actionModule.c_str(),
                              boolText(a.disableResource).c_str(), boolText(a.enabled).c_str()));
    };
    bool result = false;
    TimerAction* cur = &action;
    std::set<const TimerAction*> seen{cur};
    logAction(*cur);
    while (true) {
        if (!cur->enabled || cur->disableResource) {
            result = false;
            break;
        }
        // Parents are looked up by key within this timer. An unknown key counts as no parent, and
        // the timer's own flag then decides.
        std::shared_ptr<TimerAction> parent = cur->parentAction ? getAction(*cur->parentAction) : nullptr;
        if (!parent) {
            LOG_INFO(Logger::getCommonLogger(),
                     text::format("Timer key: %s, disable resource: %s, enabled: %s.", name.c_str(),
                                  boolText(disableResource).c_str(), boolText(enabled).c_str()));
            result = enabled;
            break;
        }
        if (!seen.insert(parent.get()).second) {
            // A parentAction chain that loops would never settle: the action
            // stays disabled.
            LOG_ERROR(Logger::getCommonLogger(),
                      text::format("Timer:%s action:%s has a looping parentAction chain.", name.c_str(),
                                   action.actionKey.c_str()));
            result = false;
            break;
        }
        logAction(*parent);
        cur = parent.get();
    }
    action.checkedEnabled = result;
    action.isChecked = true;
    return result;
}

void OlvuTimer::dowork() {
    LOG_DEBUG(Logger::getCommonLogger(), text::format("Timer:%s run begin.", name.c_str()));
    auto clock = Clock::get();
    bool isRefreshAll = refreshAll.load();
    double now = clock->monotonic();
    // A full refresh is due when asked for or when more than 21600 s have passed since the last
    // one; either way the period starts anew.
    if (isRefreshAll || now - lastRefreshAllTime > RefreshAllIntervalTime) {
        isRefreshAll = true;
        lastRefreshAllTime = now;
    }
    refreshAll = false;
    std::string current;
    try {
        for (const auto& [key, action] : actions) {
            if (interrupt) break;
            current = action->actionModule;
            if (!checkEnabled(*action)) continue;
            if (action->underMonitor) {
                bool run = action->needRefresh || action->checkRefreshTime() || isRefreshAll;
                if (!run) {
                    LOG_DEBUG(Logger::getCommonLogger(),
                              text::format("Action %s under monitor, not need refresh.", key.c_str()));
                    clock->waitFor(1, &event);
                    continue;
                }
                // Cleared before the reads, so that a request arriving while they run stays set
                // for the next pass.
                action->needRefresh = false;
            }
            // A "local" action ends the pass: actions listed after it are not reached.
            if (action->actionModule == "local") {
                engine()->checkEventResourcesDict();
                break;
            }
            if (action->params) {
                Json values = engine()->getOLVUResourcesValue(*action->params);
                if (!values.is_array() || values.empty()) continue;
                for (const auto& v : values) {
                    if (interrupt) break;
                    // Each value fills the first of the four item levels, so a list read below it
                    // puts its ids in the second.
                    TimerItems items{v, Json(), Json(), Json()};
                    getResourceInfo(action->actionModule, action->actionFuncKey, action->hasList,
                                    action->parentResourcePath, action->childResourcePath, items, isRefreshAll);
                }
            } else {
                getResourceInfo(action->actionModule, action->actionFuncKey, action->hasList,
                                action->parentResourcePath, action->childResourcePath, TimerItems{},
                                isRefreshAll);
            }
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION(Logger::getCommonLogger(), text::format("Timer:%s,action:%s run failed. %s", name.c_str(),
                                                              current.c_str(), e.what()));
        // An exception that escapes an action ends the whole timer, not just this pass; failed
        // statuses are merely logged.
        stopTimer();
    } catch (...) {
        LOG_EXCEPTION(Logger::getCommonLogger(),
                      text::format("Timer:%s,action:%s run failed.", name.c_str(), current.c_str()));
        stopTimer();
    }
    LOG_DEBUG(Logger::getCommonLogger(), text::format("Timer:%s run end.", name.c_str()));
}

void OlvuTimer::getResourceInfo(const std::string& model, const std::string& funcKey, bool hasList,
                                const Json& pPath, const Json& cPath, const TimerItems& items,
                                bool isRefreshAll) {
    if (!hasList) {
        getSubResourceInfo(model, funcKey, pPath, cPath, items);
        return;
    }
    Json list;
    if (isRefreshAll) {
        Json result = engine()->libTimerInterface(model, "All", true, pPath, cPath, items, CyclesTimes);
        const Json* message = result.is_object() && result.contains("message") ? &result["message"] : nullptr;
        if (statusOf(result) != 200 || !message || !message->is_array()) {
            LOG_ERROR(Logger::getCommonLogger(), text::format("Timer:%s get list failed, message:%s.", name.c_str(),
                                                              text::pyStr(result).c_str()));
            return;
        }
        list = *message;
    } else {
        // An ordinary pass takes the ids the engine already holds, and only a full refresh reads
        // the list anew.
        list = engine()->getExistResource(model, "items", items);
        if (!list.is_array()) list = Json::array();
    }
    // Finds the first free level: items (a, null, null, null) give level 1, so the ids below go
    // into the second place.
    size_t level = 0;
    while (level < items.size() && !items[level].is_null()) ++level;
    bool vanished = false;
    for (const auto& id : list) {
        if (interrupt) break;
        if (level >= items.size()) {
            LOG_ERROR(Logger::getCommonLogger(), text::format("Timer:%s has more than 4 parameters.", name.c_str()));
            return;
        }
        TimerItems sub = items;
        sub[level] = id;
        // Spaces out the reads of a long list; a stop cuts the pause short, and the check after it
        // prevents one more read.
        Clock::get()->waitFor(0.1, &event);
        if (interrupt) break;
        if (getSubResourceInfo(model, funcKey, pPath, cPath, sub) == 404) vanished = true;
    }
    // An id of the cached list that is no longer there: the list is stale.
    // Reading it now compares it with the cached one, which drops the gone
    // items and posts their removal; otherwise that would wait for the next
    // full refresh.
    if (vanished && !isRefreshAll && !isLocal && !interrupt) {
        LOG_INFO(Logger::getCommonLogger(),
                 text::format("Timer:%s an item of %s is gone, read the list again.", name.c_str(), model.c_str()));
        Json result = engine()->libTimerInterface(model, "All", true, pPath, cPath, items, CyclesTimes);
        if (statusOf(result) != 200)
            LOG_ERROR(Logger::getCommonLogger(), text::format("Timer:%s get list failed, message:%s.", name.c_str(),
                                                              text::pyStr(result).c_str()));
    }
}

long OlvuTimer::getSubResourceInfo(const std::string& model, const std::string& funcKey, const Json& pPath,
                                   const Json& cPath, const TimerItems& items) {
    // Only the non-local call passes on the parent and child paths; a local timer reads by model,
    // key and items alone, with neither list nor cache asked for.
    Json result = isLocal ? engine()->getResourceInfo(model, funcKey, false, false, items, CyclesTimes)
                          : engine()->libTimerInterface(model, funcKey, false, pPath, cPath, items, CyclesTimes);
    long status = statusOf(result);
    // A 404 is not logged as an error, because getResourceInfo takes it as a sign that a list item
    // is gone.
    if (status != 200 && status != 404) {
        LOG_ERROR(Logger::getCommonLogger(),
                  text::format("Failed to get Timer:%s(%s,%s,%s,%s) information, message:%s.", name.c_str(),
                               itemText(items[0]).c_str(), itemText(items[1]).c_str(), itemText(items[2]).c_str(),
                               itemText(items[3]).c_str(), text::pyStr(result).c_str()));
    }
    return status;
}
