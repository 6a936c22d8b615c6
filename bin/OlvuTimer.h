#pragma once
// A collection timer: one thread that runs its actions one after another,
// waits its interval and starts again, with a full refresh at least every
// 21600 s. Built and started by the monitor process from "config/Monitor.ini".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bin/TimerAction.h"
#include "bin/TimerEngine.h"
#include "lib/common/text/Json.h"
#include "lib/common/time/Clock.h"

class OlvuTimer : public std::enable_shared_from_this<OlvuTimer> {
public:
    using ActionList = std::vector<std::pair<std::string, std::shared_ptr<TimerAction>>>;
    using TimerMap = std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>>;

    static constexpr double RefreshAllIntervalTime = 21600;

    explicit OlvuTimer(std::string name);
    ~OlvuTimer();
    OlvuTimer(const OlvuTimer&) = delete;
    OlvuTimer& operator=(const OlvuTimer&) = delete;

    // Settings (Monitor::initTimerPara fills them).
    std::string name;
    bool enabled = false;
    bool delay = false;
    bool isLocal = false;
    double minIntervalTime = 5;
    double maxIntervalTime = 86400;
    double intervalTime = 86400;
    long runTimes = 1;
    bool disableResource = false;
    std::string description;
    long maxErrCount = 3;
    ActionList actions;

    // Starts the timer's thread (body: startTimer). Only once per timer;
    // false when no thread could be created.
    bool start();
    // Body of the timer's thread.
    void startTimer();
    // Asks the timer to stop and wakes it; a running pass stops before its next
    // action or list id.
    void stopTimer();
    void setRefreshAll(bool flag);
    // Whether the next pass is a full refresh asked for by setRefreshAll.
    bool getRefreshAll() const { return refreshAll.load(); }
    static void setAllTimersInitComplete(bool flag);
    static bool getAllTimersInitComplete();
    // Triggered whenever a timer finishes its first pass (or ends without
    // one), so that the monitor's start need not poll: it resets the signal,
    // looks at every timer, and waits on it only while some are not done.
    static Interrupt& initCompleteSignal();

    // Waits for the thread to end (not from the timer's own thread).
    void join();
    // Waits until the timer's thread has ended (or when none runs), at most
    // until `deadline`; true when it has ended.
    bool waitEnded(std::chrono::steady_clock::time_point deadline);

    bool isInitComplete() const { return initComplete.load(); }
    bool isInterrupted() const { return interrupt.load(); }
    bool isRunning() const { return running.load(); }
    long getCyclesTimes() const { return CyclesTimes.load(); }
    long getRunTimes() const { return runTimesLeft.load(); }
    std::string getErrorMsg() const;
    std::shared_ptr<TimerAction> getAction(const std::string& key) const;

    // Internal steps, public for tests.
    std::optional<std::string> judgeStaticParams() const;
    bool judgeEffective();
    void dowork();
    bool checkEnabled(TimerAction& action);
    void getResourceInfo(const std::string& model, const std::string& funcKey, bool hasList, const Json& pPath,
                         const Json& cPath, const TimerItems& items, bool isRefreshAll);
    // The status of the read.
    long getSubResourceInfo(const std::string& model, const std::string& funcKey, const Json& pPath,
                            const Json& cPath, const TimerItems& items);

private:
    void setErrorMsg(const std::string& msg);
    // Marks the first pass done and wakes the monitor's start.
    void markInitComplete();
    std::shared_ptr<TimerEngine> engine() const;

    std::thread timer;
    std::mutex threadMutex;
    std::atomic<bool> interrupt{false};
    Interrupt event;
    std::atomic<bool> initComplete{false};
    std::atomic<bool> running{false};
    std::mutex endMutex;  // the end of the thread, for waitEnded
    std::condition_variable endCv;
    mutable std::mutex errMutex;
    std::string errorMsg;
    std::atomic<long> CyclesTimes{1};
    std::atomic<long> runTimesLeft{1};
    std::atomic<bool> refreshAll{true};
    double lastRefreshAllTime;

    static std::atomic<bool> allTimersInitComplete;
};
