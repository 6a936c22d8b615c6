#include "bin/Monitor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/TimerConfigValue.h"
#include "lib/common/process/LeakCheck.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/WriterLeftovers.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/upgrade/Upgrade.h"
#include "lib/common/upgrade/Upload.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

constexpr const char* MONITOR_CFG = "config/Monitor.ini";
constexpr double TIMER_INIT_CHECK_SECONDS = 2;
// How long a stop waits for the timer passes under way to end.
constexpr auto STOP_PASSES_WAIT = std::chrono::seconds(10);
// How long a stop asked for while another runs waits for that one's result
// (longer than the whole stop takes).
constexpr auto STOP_FOLLOWER_WAIT = std::chrono::seconds(60);

NamedLogger& mlog() { return Logger::getCommonLogger(); }


std::string monitorErrorText() {
    try {
        if (auto ep = std::current_exception()) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Process-wide state of the monitor.
struct MonitorState {
    // One stop at a time: a stop asked for while one runs waits for it and
    // answers its result.
    std::mutex stopMutex;
    std::condition_variable stopEnded;  // a stop ended (stopsEnded raised)
    bool stopTimersFlag = false;        // under stopMutex
    bool stopRunning = false;           // under stopMutex
    unsigned long stopsEnded = 0;       // under stopMutex
    Json lastStopResult;                // under stopMutex
    // Set once a timer start has begun: timers are started once per process.
    std::atomic<bool> timersStarted{false};

    std::mutex threadMutex;
    std::thread startTimersThread;
    std::atomic<bool> startThreadRunning{false};

    std::mutex retMutex;
    std::condition_variable startThreadEnded;  // startThreadRunning cleared (under retMutex)
    Json startTimersThreadRet;  // null: no start recorded
    Json lastStartResult;       // what the last timer start itself recorded

    // Ends the waits of a timer start when the timers are stopped.
    Interrupt stopInterrupt;

    std::mutex loaderMutex;
    std::function<void()> urlResourceLoader;
};

MonitorState& monitorSt() {
    static MonitorState s;
    return s;
}

void recordStartResult(const Json& ret) {
    std::lock_guard<std::mutex> g(monitorSt().retMutex);
    monitorSt().startTimersThreadRet = ret;
    monitorSt().lastStartResult = ret;
}

class MonitorControlImpl : public MonitorControl {
public:
    Json startTimers() override { return Monitor::startTimers(); }
    Json startAfterTimer() override { return Monitor::startAfterTimer(); }
    Json stopTimers() override { return Monitor::stopTimers(); }
    Json runStartTimersThread() override { return Monitor::runStartTimersThread(); }
    Json checkStartTimersThread() override { return Monitor::checkStartTimersThread(); }
};

// Reads the timer configuration; throws when it is missing or malformed.
Json loadMonitorCfg() {
    std::string path = CommonMethods::joinRoot(MONITOR_CFG);
    auto content = CommonFile::load(path);
    if (!content) throw std::runtime_error(text::format("File %s does not exist.", path.c_str()));
    std::string err;
    auto cfg = text::jsonLoads(*content, &err);
    if (!cfg) throw std::runtime_error(text::format("File %s is not JSON: %s", path.c_str(), err.c_str()));
    if (!cfg->is_object()) throw std::runtime_error(text::format("File %s is not a JSON object.", path.c_str()));
    return *cfg;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process entry
// ---------------------------------------------------------------------------

std::string Monitor::resultLine(const Json& result) { return text::pyRepr(result) + "\n\n"; }

int Monitor::main() {
    CommandManage::ignoreSignals();
    Json ret;
    try {
        Logger::initLogger();
        // Start-up phase lines (debug level) mark where the start's time goes.
        LOG_DEBUG(mlog(), "Start-up phase: process and loggers ready.");
        wire();
        ret = startBeforeTimer();
    } catch (...) {
        // The loggers could not be set up (or another start-up failure).
        ret = pair(1, "Server start failed.");
        std::fprintf(stderr, "Monitor start failed: %s\n", monitorErrorText().c_str());
    }
    std::string line = resultLine(ret);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    int code = ret.is_array() && !ret.empty() && ret[0].is_number_integer() ? ret[0].get<int>() : 1;
    if (code == 0) {
        LOG_INFO(mlog(), "Monitor start successfully.");
        return 0;
    }
    LOG_ERROR(mlog(), text::format("Monitor start failed(%s).", text::pyRepr(ret).c_str()));
    return code;
}

void Monitor::wire() {
    AgentContext::current()->monitor = std::make_shared<MonitorControlImpl>();
}

void Monitor::setUrlResourceLoader(std::function<void()> loader) {
    std::lock_guard<std::mutex> g(monitorSt().loaderMutex);
    monitorSt().urlResourceLoader = std::move(loader);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

Json Monitor::startBeforeTimer() {
    LibAdapter::setTimerRunningState(0);
    try {
        Json cfg = loadMonitorCfg();
        LibAdapter::setOlvuTimersCfg(cfg);
        std::function<void()> loader;
        {
            std::lock_guard<std::mutex> g(monitorSt().loaderMutex);
            loader = monitorSt().urlResourceLoader;
        }
        if (loader) loader();
        LibAdapter::initResources();
        LibAdapter::initResourceLock(cfg);
        // Events leave the timer passes through the event sender's queue
        // (without its thread, the passes post them themselves).
        LibAdapter::startEventSender();
        Task::recoverAfterRestart({Upload::savePath(), Upgrade::workspacePath()});
        leftovers::removeWriterTemps({CommonMethods::joinRoot("config"), CommonMethods::joinRoot("lib/common/config"),
                                      CommonMethods::joinRoot("lib/Linux/config"), Task::logPath(),
                                      Task::tasksDirPath()});
        LOG_DEBUG(mlog(), "Start-up phase: engine and cache locks ready.");

        Json ret = startSocketServer();
        if (ret[0] != 0) return ret;

        ret = opService("BeforeTimer", "START", LibAdapter::getOLVUClassPath(), false);
        if (ret[0] != 0) {
            LOG_ERROR(mlog(), text::format("Start before timer done, %s.", text::pyRepr(ret).c_str()));
            return ret;
        }
        LOG_INFO(mlog(), text::format("Start before timer done, %s.", text::pyRepr(ret).c_str()));
        LibAdapter::setTimerRunningState(1);
        return pair(0, "OK");
    } catch (...) {
        LOG_EXCEPTION(mlog(), "Server initialize failed.");
        return pair(1, "Server start failed.");
    }
}

Json Monitor::startSocketServer() {
    if (CommonMethods::getReducePort()) return pair(0, "Pass starting socket server.");
    auto portText = CommonMethods::getConfigValue("Olvu_System", "Olvu_socket_port");
    long long port = CommonMethods::getIntValue(portText ? Json(*portText) : Json(nullptr), 8091);
    if (port < 1024 || port > 65535) {
        const char* msg = "Server port must between 1024 and 65535.";
        LOG_ERROR(mlog(), text::format("%s Current: %lld.", msg, port));
        return pair(1, msg);
    }
    Json ret = Server::initServer(port, [](const std::string& request, const SocketPeer& peer) {
        return LibAdapter::libSocketCallFunction(request, peer);
    });
    if (!ret.is_array() || ret.size() != 2 || ret[0] != 0) {
        LOG_ERROR(mlog(), text::format("Server start failed, message: %s.", text::pyRepr(ret).c_str()));
        return ret.is_array() && ret.size() == 2 ? ret : pair(1, "Socket server start failed.");
    }
    std::string msg = text::format("Server start successfully, port [%lld].", port);
    LOG_INFO(mlog(), msg);
    return pair(0, msg);
}

Json Monitor::opService(const std::string& listName, const std::string& operation, const Json& classMap,
                        bool ignoreFailed) {
    const Json& list = timercfg::member(classMap, listName);
    if (!list.is_string()) {
        LOG_INFO(mlog(), text::format("%s has no services to %s.", listName.c_str(), operation.c_str()));
        return pair(0, "OK");
    }
    std::vector<std::string> names;
    for (const auto& raw : text::split(list.get<std::string>(), ",")) {
        std::string name = text::strip(raw);
        if (!name.empty()) names.push_back(std::move(name));
    }
    // A list stops in the reverse of its start order: a service stops before
    // those it was started after (the registration sends its unregistration
    // while the device it goes through is still open).
    if (operation == "STOP") std::reverse(names.begin(), names.end());
    for (const auto& name : names) {
        LOG_INFO(mlog(), text::format("%s is %s.", name.c_str(), operation.c_str()));
        Json ret = LibAdapter::libRequestInterface(name, operation, nullptr);
        Json status = ret.is_object() ? ret.value("status", Json(nullptr)) : Json(nullptr);
        if (status != 200 && status != 404) {
            LOG_ERROR(mlog(), text::format("Failed to run service: %s, message:%s.", name.c_str(),
                                          text::pyRepr(ret).c_str()));
            if (!ignoreFailed) return pair(1, ret.is_object() ? ret.value("message", Json("")) : Json(""));
        }
    }
    return pair(0, "OK");
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

Json Monitor::getParams(const std::string& key, const Json& timerCfg, const Json& parentCfg, const Json& dflt) {
    const Json& own = timercfg::member(timerCfg, key);
    if (!own.is_null()) return own;
    const Json& inherited = timercfg::member(parentCfg, key);
    if (!inherited.is_null()) return inherited;
    return dflt;
}

void Monitor::initTimerPara(OlvuTimer& timer, const Json& timerCfg, const Json& parentCfg) {
    // enabled: false stays false; absent takes the parent's (false without a
    // parent); true needs a parent that is enabled too, when there is one.
    const Json& ownEnabled = timercfg::member(timerCfg, "enabled");
    bool parentEnabled = timercfg::toBool(timercfg::member(parentCfg, "enabled"), false);
    if (ownEnabled.is_null())
        timer.enabled = parentCfg.is_object() && parentEnabled;
    else if (!timercfg::toBool(ownEnabled, false))
        timer.enabled = false;
    else
        timer.enabled = parentCfg.is_object() ? parentEnabled : true;

    auto number = [&](const char* key, double dflt) {
        Json v = getParams(key, timerCfg, parentCfg, dflt);
        auto n = timercfg::toNumber(v);
        if (!n) {
            LOG_WARNING(mlog(), text::format("Timer:%s %s is invalid: %s.", timer.name.c_str(), key,
                                            text::pyStr(v).c_str()));
            return std::numeric_limits<double>::quiet_NaN();  // refused by the timer's checks
        }
        return *n;
    };
    timer.delay = timercfg::toBool(getParams("delay", timerCfg, parentCfg, false), false);
    timer.isLocal = timercfg::toBool(getParams("isLocal", timerCfg, parentCfg, false), false);
    timer.minIntervalTime = number("minIntervalTime", 5);
    timer.maxIntervalTime = number("maxIntervalTime", 86400);
    timer.intervalTime = number("intervalTime", 86400);
    Json runTimes = getParams("runTimes", timerCfg, parentCfg, 1);
    auto rt = timercfg::toNumber(runTimes);
    if (rt && *rt >= -1e15 && *rt <= 1e15) {
        timer.runTimes = static_cast<long>(*rt);
    } else {
        LOG_WARNING(mlog(), text::format("Timer:%s runTimes is invalid: %s.", timer.name.c_str(),
                                        text::pyStr(runTimes).c_str()));
        timer.runTimes = 1;
    }
    timer.disableResource = timercfg::toBool(getParams("disableResource", timerCfg, parentCfg, false), false);
    timer.description = timercfg::toText(getParams("description", timerCfg, parentCfg, "")).value_or("");
    auto maxErr = timercfg::toNumber(timercfg::member(timerCfg, "maxErrCount"));
    timer.maxErrCount = maxErr ? static_cast<long>(*maxErr) : 3;
}

OlvuTimer::ActionList Monitor::getActions(const Json& actionCfg) {
    OlvuTimer::ActionList actions;
    if (!actionCfg.is_object()) return actions;
    for (const auto& [key, cfg] : actionCfg.items()) {
        try {
            actions.emplace_back(key, std::make_shared<TimerAction>(key, cfg));
        } catch (const std::invalid_argument&) {
            LOG_ERROR(mlog(), text::format("Action key:%s is incorrect.", key.c_str()));
        }
    }
    return actions;
}

void Monitor::removeDPCMod(const std::string& timerName, bool enabled) {
    if (text::lower(timerName) != "pcieswitch" || enabled) return;
    if (access(HostPath::get("/sys/module/dpc/version").c_str(), F_OK) != 0) return;
    LOG_INFO(mlog(), "Start rmmod DPC driver, because of PCIeSwitch timer is disabled.");
    Json ret = CommandManage::execCommand({"rmmod", "dpc"});
    if (ret[0] != 0)
        LOG_ERROR(mlog(), text::pyStr(ret[1]));
    else
        LOG_INFO(mlog(), "Rmmod DPC driver successfully.");
}

Json Monitor::startTimers() {
    auto& s = monitorSt();
    auto clock = Clock::get();
    while (LibAdapter::getTimerRunningState() == 0 && !s.stopInterrupt.triggered())
        clock->waitFor(1, &s.stopInterrupt);
    if (LibAdapter::getTimerRunningState() != 1) {
        Json ret = pair(0, "Timer run canceled.");
        recordStartResult(ret);
        return ret;
    }
    // Timers are started once per process; a second start would make a
    // second set of timer threads beside the first.
    if (s.timersStarted.exchange(true)) {
        LOG_WARNING(mlog(), "Timers are already started.");
        return pair(1, "Timers are already started.");
    }
    LOG_INFO(mlog(), "Timer initialize start.");
    std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> timers;
    try {
        Json cfg = LibAdapter::getOlvuTimersCfg();
        if (!cfg.is_object()) throw std::runtime_error("The timer configuration is not an object.");
        for (const auto& [name, timerCfg] : cfg.items()) {
            auto timer = std::make_shared<OlvuTimer>(name);
            Json parentCfg;
            const Json& parentName = timercfg::member(timerCfg, "parent");
            if (parentName.is_string()) {
                auto it = cfg.find(parentName.get<std::string>());
                if (it != cfg.end()) parentCfg = *it;
            }
            initTimerPara(*timer, timerCfg, parentCfg);
            timer->actions = getActions(timercfg::member(timerCfg, "action"));
            removeDPCMod(name, timer->enabled);
            timers.emplace_back(name, timer);
            if (!timer->start()) throw std::runtime_error("Timer " + name + " could not start its thread.");
        }
        LibAdapter::setOlvuTimers(timers);
        // A stop that came while the timers were being built found none of them.
        if (LibAdapter::getTimerRunningState() < 0)
            for (auto& [name, t] : timers) t->stopTimer();

        // Every first pass that ends wakes this wait; the check interval is
        // only its longest. The signal is reset before the timers are looked
        // at, so a pass that ends in between still wakes the wait.
        Interrupt& passDone = OlvuTimer::initCompleteSignal();
        while (true) {
            passDone.reset();
            bool all = true;
            for (auto& [name, t] : timers) all = all && t->isInitComplete();
            if (all) break;
            if (s.stopInterrupt.triggered())
                for (auto& [name, t] : timers) t->stopTimer();
            clock->waitFor(TIMER_INIT_CHECK_SECONDS, &passDone);
        }
        OlvuTimer::setAllTimersInitComplete(true);
        LOG_INFO(mlog(), "Timer initialize completed.");
        recordStartResult(pair(0, "Timer initialize success."));
        return pair(0, "Timer initialize completed.");
    } catch (...) {
        LOG_EXCEPTION(mlog(), "Timer initialize failed.");
        for (auto& [name, t] : timers) t->stopTimer();
        // Nothing runs after a failed start: a later start may try again.
        s.timersStarted = false;
        recordStartResult(pair(1, "Timer initialize error."));
        return pair(1, "Timer initialize failed.");
    }
}

Json Monitor::runStartTimersThread() {
    auto& s = monitorSt();
    std::lock_guard<std::mutex> g(s.threadMutex);
    if (s.startThreadRunning || s.timersStarted) {
        LOG_WARNING(mlog(), "Timers are already started.");
        return pair(1, "Timers are already started.");
    }
    if (s.startTimersThread.joinable()) s.startTimersThread.join();
    s.startThreadRunning = true;
    auto started = threads::tryStart([] {
        try {
            Monitor::startTimers();
        } catch (...) {
            LOG_EXCEPTION(mlog(), "Timer initialize failed.");
        }
        // A check that ran between the start's own record and this point
        // recorded "thread is running": the start's result wins.
        std::lock_guard<std::mutex> g(monitorSt().retMutex);
        monitorSt().startTimersThreadRet = monitorSt().lastStartResult;
        monitorSt().startThreadRunning = false;
        monitorSt().startThreadEnded.notify_all();
    });
    if (!started) {
        {
            std::lock_guard<std::mutex> rg(s.retMutex);
            s.startThreadRunning = false;
        }
        LOG_ERROR(mlog(), "Failed to start the timer start thread.");
        return pair(1, "Thread start failed.");
    }
    s.startTimersThread = std::move(*started);
    return pair(0, "Thread is start success");
}

Json Monitor::checkStartTimersThread() {
    auto& s = monitorSt();
    std::lock_guard<std::mutex> g(s.retMutex);
    if (s.startThreadRunning) s.startTimersThreadRet = pair(2, "thread is running");
    return s.startTimersThreadRet;
}

Json Monitor::startAfterTimer() {
    if (LibAdapter::getTimerRunningState() < 0) return pair(0, "After timer run canceled.");
    try {
        LOG_INFO(mlog(), "After timer start begin.");
        opService("AfterTimer", "START", LibAdapter::getOLVUClassPath(), true);
        LOG_INFO(mlog(), "After timer start completed.");
        return pair(0, "Start after timer completed.");
    } catch (...) {
        LOG_EXCEPTION(mlog(), "Start after timer failed.");
        return pair(1, "Start after timer failed.");
    }
}

namespace {

// Stops the timers and waits, at most until `deadline`, for the passes under
// way to end: first for a timer start under way (which stops the timers it
// is still building and ends once their first passes have), then for every
// timer's thread. A pass still running at the deadline is logged and left.
void stopTimerPasses(std::chrono::steady_clock::time_point deadline) {
    auto& s = monitorSt();
    {
        std::unique_lock<std::mutex> lk(s.retMutex);
        if (!s.startThreadEnded.wait_until(lk, deadline, [&s] { return !s.startThreadRunning.load(); }))
            LOG_WARNING(mlog(), "The timer start is still running, the stop goes on.");
    }
    auto timers = LibAdapter::getOlvuTimers();
    for (auto& [name, timer] : timers)
        if (timer) timer->stopTimer();
    for (auto& [name, timer] : timers)
        if (timer && !timer->waitEnded(deadline))
            LOG_WARNING(mlog(), text::format("Timer:%s is still running its pass, the stop goes on.", name.c_str()));
}

}  // namespace

Json Monitor::stopTimers() {
    auto& s = monitorSt();
    {
        std::unique_lock<std::mutex> lk(s.stopMutex);
        if (s.stopTimersFlag) return pair(0, "Timers are already stopped.");
        if (s.stopRunning) {
            // A second stop runs nothing itself: it answers what the one
            // under way answers.
            LOG_INFO(mlog(), "A stop of the timers is under way, waiting for its result.");
            const unsigned long seen = s.stopsEnded;
            if (!s.stopEnded.wait_for(lk, STOP_FOLLOWER_WAIT, [&s, seen] { return s.stopsEnded != seen; })) {
                LOG_ERROR(mlog(), "Stop timer failed: the stop under way did not end in time.");
                return pair(1, "Stop timer failed.");
            }
            return s.lastStopResult;
        }
        s.stopRunning = true;
    }
    Json result = runStop();
    const bool stopped = result[0] == 0;
    {
        std::lock_guard<std::mutex> g(s.stopMutex);
        s.stopRunning = false;
        // A failed stop is not marked as completed: it may be asked for again.
        s.stopTimersFlag = stopped;
        s.lastStopResult = result;
        ++s.stopsEnded;
    }
    s.stopEnded.notify_all();
    if (stopped) {
        // The monitor is then ended by SIGKILL (PlatformProc): the sanitizer
        // builds check its leaks now, its work done.
        olvu_leak_check();
    }
    return result;
}

Json Monitor::runStop() {
    auto& s = monitorSt();
    try {
        LibAdapter::setTimerRunningState(-1);
        s.stopInterrupt.trigger();
        OlvuTimer::initCompleteSignal().trigger();
        LOG_INFO(mlog(), "Stop timer begin.");
        const auto passesDeadline = std::chrono::steady_clock::now() + STOP_PASSES_WAIT;
        // Passes under way stop before their next action, and their long
        // waits end now.
        for (auto& [name, timer] : LibAdapter::getOlvuTimers())
            if (timer) timer->stopTimer();
        AgentContext::current()->timerPassStop.trigger();
        Json classMap = LibAdapter::getOLVUClassPath();
        opService("AfterTimer", "STOP", classMap, true);
        // The passes (the first ones of a start under way among them) end
        // before the "BeforeTimer" services stop: no frame of a pass follows
        // the registration's unregistration.
        stopTimerPasses(passesDeadline);
        opService("BeforeTimer", "STOP", classMap, true);
        for (auto& [name, timer] : LibAdapter::getOlvuTimers())
            if (timer) timer->stopTimer();
        AgentContext::current()->resendInterrupt.trigger();
        // After the registration's stop, which cut a post under way.
        LibAdapter::stopEventSender();
        LOG_INFO(mlog(), "Stop timer end.");
        LibAdapter::libRequestInterface("DiskEvent", "STOP", nullptr);
        Server::stopServer();
        // Finished tasks are archived now rather than 30 s later: what a
        // restart finds in "tasks" is then what was still running.
        Task::stopCleanupTimers();
        return pair(0, "Stop timer successfully.");
    } catch (...) {
        LOG_EXCEPTION(mlog(), "Stop timer failed.");
        return pair(1, "Stop timer failed.");
    }
}

// ---------------------------------------------------------------------------
// Reduced-port transport
// ---------------------------------------------------------------------------

Json Monitor::libCallback(const std::string& request) {
    try {
        Json result = LibAdapter::libSocketCallFunction(request, SocketPeer::inProcess());
        return pair(0, olvusocket::replyText(result));
    } catch (...) {
        LOG_ERROR(mlog(), text::format("lib adapter function failed: %s", monitorErrorText().c_str()));
        return pair(400, "Failed to call lib function.");
    }
}

bool Monitor::stopTimersHandler(int signum) {
    LOG_INFO_NOSYSLOG(mlog(), text::format("Monitor heard signal[%d, None], run stopTimers.", signum));
    stopTimers();
    return true;
}

// ---------------------------------------------------------------------------
// Test seam
// ---------------------------------------------------------------------------

void Monitor::resetForTest() {
    auto& s = monitorSt();
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(s.threadMutex);
            t = std::move(s.startTimersThread);
        }
        if (t.joinable()) {
            s.stopInterrupt.trigger();
            OlvuTimer::initCompleteSignal().trigger();
            t.join();
        }
    }
    for (auto& [name, timer] : LibAdapter::getOlvuTimers()) {
        if (!timer) continue;
        timer->stopTimer();
        timer->join();
    }
    LibAdapter::setOlvuTimers({});
    LibAdapter::stopEventSender();
    OlvuTimer::setAllTimersInitComplete(false);
    {
        std::lock_guard<std::mutex> g(s.stopMutex);
        s.stopTimersFlag = false;
        s.stopRunning = false;
        s.lastStopResult = nullptr;
    }
    s.timersStarted = false;
    s.startThreadRunning = false;
    s.stopInterrupt.reset();
    recordStartResult(nullptr);
    setUrlResourceLoader(nullptr);
}
