/*
 * Checks how background timers schedule, perform and end their engine reads, without real waiting
 * or a real engine. A test builds a timer from a JSON table of actions, runs its thread, then
 * compares the calls logged by a fake engine with the time on a fake clock. Clock, engine and the
 * flag for finished first passes are process-wide, so the fixture installs them before a timer
 * starts and removes them after its threads are joined. On the default clock waits pass by
 * themselves; tests that must act between two passes install a manual clock and advance it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "bin/OlvuTimer.h"
#include "bin/TimerAction.h"
#include "bin/TimerEngine.h"
#include "tests/support/LogCapture.h"
#include "lib/common/time/Clock.h"

namespace {

// One logged engine call. What a field holds depends on kind: for "params" the model field carries
// the requested parameter string, and for "exist" funcKey carries the name of the list entry.
// Calls logged without a time leave cycles and at at 0.
struct Call {
    std::string kind;  // "timer", "local-read", "exist", "params", "resend"
    std::string model;
    std::string funcKey;
    bool needList = false;
    TimerItems items;
    long cycles = 0;
    double at = 0;
};

// Records every engine call the timers make and answers from tables.
class FakeEngine : public TimerEngine {
public:
    Json libTimerInterface(const std::string& model, const std::string& funcKey, bool needList, const Json&,
                           const Json&, const TimerItems& items, long cycles) override {
        // Logged before the throw below, so a failing call still counts: a test whose first read
        // throws finds one call, not none.
        record({"timer", model, funcKey, needList, items, cycles, Clock::get()->monotonic()});
        if (throwOn == model) throw std::runtime_error("boom");
        // List and item answers have separate statuses, so a test can fail the list alone, or let
        // the list succeed while its items answer 404.
        if (needList) return Json{{"status", listStatus}, {"message", list}};
        return Json{{"status", itemStatus}, {"message", Json::object()}};
    }
    Json getResourceInfo(const std::string& model, const std::string& funcKey, bool needList, bool needCache,
                         const TimerItems& items, long cycles) override {
        // needCache picks the kind, so a test that counts "local-read" also proves that the timer
        // asked for no caching.
        record({needCache ? "cached-read" : "local-read", model, funcKey, needList, items, cycles,
                Clock::get()->monotonic()});
        return Json{{"status", 200}, {"message", Json::object()}};
    }
    Json getExistResource(const std::string& model, const std::string& entry, const TimerItems& items) override {
        record({"exist", model, entry, false, items, 0, 0});
        return cachedList;
    }
    Json getOLVUResourcesValue(const std::string& params) override {
        record({"params", params, "", false, {}, 0, 0});
        return paramValues;
    }
    void checkEventResourcesDict() override { record({"resend", "local", "", false, {}, 0, 0}); }

    // Returns a copy made under the lock, because tests look at the log while the timer thread may
    // still be appending. A copy does not grow, so a loop waiting for more calls has to fetch it
    // again each time.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
    // Keeps the order of the log, so index 0 is the earliest match. An empty funcKey matches every
    // function key.
    std::vector<Call> callsOf(const std::string& kind, const std::string& funcKey = "") {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.kind == kind && (funcKey.empty() || c.funcKey == funcKey)) out.push_back(c);
        return out;
    }

    // These answer settings are not covered by the mutex, which guards only the log. Set them
    // before the timer starts, since its thread reads them without a lock.
    std::string throwOn;
    int listStatus = 200;
    int itemStatus = 200;
    Json list = Json::array({"a", "b"});
    Json cachedList = Json::array({"x"});
    Json paramValues = Json::array();

private:
    void record(Call c) {
        std::lock_guard<std::mutex> g(m);
        log.push_back(std::move(c));
    }
    std::mutex m;
    std::vector<Call> log;
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With true, waits move the fake time on by themselves, so a timer with 60 s intervals
        // finishes at once and the test can simply join it.
        clock = std::make_shared<FakeClock>(1700000000.0, true);
        Clock::set(clock);
        engine = std::make_shared<FakeEngine>();
        TimerEngine::set(engine);
        // Lets timers go past their first pass. While the flag is false a timer holds back after
        // that pass, so a test with runTimes above 1 would hang in join.
        OlvuTimer::setAllTimersInitComplete(true);
    }
    void TearDown() override {
        // The stop is needed because a timer with runTimes 0 does not end by itself. Many tests
        // have already joined their timer, so both calls must accept a finished thread. Clock and
        // engine may be cleared only after this loop, as the running threads use both.
        for (auto& t : started) {
            t->stopTimer();
            t->join();
        }
        TimerEngine::set(nullptr);
        Clock::set(nullptr);
        OlvuTimer::setAllTimersInitComplete(false);
        Logger::resetForTest();
    }
    // Sets everything before the thread exists. runTimes keeps its default, which gives one
    // working pass; that is why tests that do not set it can join straight away.
    std::shared_ptr<OlvuTimer> makeTimer(const std::string& name, const Json& actions) {
        auto t = std::make_shared<OlvuTimer>(name);
        t->enabled = true;
        t->intervalTime = 60;
        for (auto& [k, v] : actions.items()) t->actions.emplace_back(k, std::make_shared<TimerAction>(k, v));
        return t;
    }
    void run(const std::shared_ptr<OlvuTimer>& t) {
        // Registered before the start, so TearDown still stops and joins the thread when an ASSERT
        // leaves the test early.
        started.push_back(t);
        t->start();
    }
    // Waits (in real time, briefly) until the timer thread has made `n` more
    // clock waits, so that passes of a timer that runs without end can be counted.
    void waitForWaits(long n) {
        // The target is relative to the waits counted so far. It reads the fixture's clock, so a
        // test that installs its own clock needs its own counter check, such as the parkedAt
        // lambdas below.
        long target = clock->waits() + n;
        while (clock->waits() < target) std::this_thread::yield();
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeEngine> engine;
    std::vector<std::shared_ptr<OlvuTimer>> started;
};

}  // namespace

TEST(TimerActionTest, KeyAndSettings) {
    // The key is split at underscores: the first part becomes the module, the second the function
    // key, and "extra" ends up in neither. underMonitor is given as the string "true" to show that
    // text is accepted as well as a JSON boolean.
    TimerAction a("Nic_Dynamic_extra", Json{{"hasList", true},
                                            {"params", "Nic,items"},
                                            {"parentResourcePath", "Nic"},
                                            {"childResourcePath", "Sff;OAM"},
                                            {"underMonitor", "true"},
                                            {"refreshInterval", 3}});
    EXPECT_EQ(a.actionModule, "Nic");
    EXPECT_EQ(a.actionFuncKey, "Dynamic");
    EXPECT_TRUE(a.hasList);
    EXPECT_EQ(a.params.value(), "Nic,items");
    EXPECT_EQ(a.parentResourcePath, "Nic");
    EXPECT_EQ(a.childResourcePath, "Sff;OAM");
    EXPECT_TRUE(a.underMonitor);
    EXPECT_EQ(a.refreshInterval, 3);
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.needRefresh);

    TimerAction d("OS_All", Json::object());
    EXPECT_FALSE(d.hasList);
    EXPECT_FALSE(d.params.has_value());
    EXPECT_TRUE(d.parentResourcePath.is_null());
    EXPECT_FALSE(d.underMonitor);
    EXPECT_EQ(d.refreshInterval, 1);

    // Without an underscore there is no function key to take, so construction fails instead of
    // leaving a half-filled action.
    EXPECT_THROW(TimerAction("NicDynamic", Json::object()), std::invalid_argument);
}

TEST(TimerActionTest, RefreshIntervalBelowOneIsRefused) {
    // Zero, a negative number, text and a fraction below 1 all fall back to 1. Asking twice shows
    // that the fallback also works in the counting: with interval 1 each call answers true.
    for (Json bad : {Json(0), Json(-2), Json("x"), Json(0.5)}) {
        TimerAction a("Nic_Dynamic", Json{{"refreshInterval", bad}});
        EXPECT_EQ(a.refreshInterval, 1) << bad.dump();
        EXPECT_TRUE(a.checkRefreshTime());
        EXPECT_TRUE(a.checkRefreshTime());
    }
}

TEST(TimerActionTest, CheckRefreshTimeEveryNthCall) {
    struct Case {
        long interval;
        std::vector<bool> answers;
    } cases[] = {
        {1, {true, true, true, true}},
        {2, {false, true, false, true}},
        {3, {false, false, true, false, false, true}},
    };
    for (const auto& c : cases) {
        // A new action for each case, because checkRefreshTime changes its own count. With
        // interval 3 the calls answer false, false, true, and then the count starts over.
        TimerAction a("Nic_Dynamic", Json{{"refreshInterval", c.interval}});
        for (size_t i = 0; i < c.answers.size(); ++i)
            EXPECT_EQ(a.checkRefreshTime(), c.answers[i]) << "interval " << c.interval << " call " << i;
    }
}

TEST(TimerActionTest, MarksSkipMissingActions) {
    auto a = std::make_shared<TimerAction>("Nic_Dynamic", Json::object());
    auto b = std::make_shared<TimerAction>("Nic_All", Json::object());
    // Null entries are skipped and b, which comes after the null, is still reached. Without a
    // second argument the mark is set to true, as the next call shows.
    TimerAction::setNeedRefresh({a, nullptr, b}, false);
    EXPECT_FALSE(a->needRefresh);
    EXPECT_FALSE(b->needRefresh);
    TimerAction::setNeedRefresh({a});
    EXPECT_TRUE(a->needRefresh);
    EXPECT_FALSE(b->needRefresh);
    TimerAction::setUnderMonitor({nullptr, b});
    EXPECT_TRUE(b->underMonitor);
    EXPECT_FALSE(a->underMonitor);
    // An empty list changes nothing, so b keeps the mark it got above.
    TimerAction::setUnderMonitor({}, false);
    EXPECT_TRUE(b->underMonitor);
}

TEST_F(TimerTest, StaticParamsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // The rules are checked in order and the first broken one gives the message: the first row
        // breaks several but reports only that the timer is disabled. The interval limits are
        // inclusive, so 5 and 86400 are both accepted. NaN must be refused too; since every
        // ordered comparison with NaN is false, a check written as "refuse if below the minimum"
        // would let it through.
        bool enabled, disableResource;
        double minI, maxI, interval;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {false, true, 0, 90000, 3, "Timer is disabled."},
        {true, true, 0, 90000, 3, "The resource is disabled."},
        {true, false, 0, 90000, 3, "MinIntervalTime must be greater than 0."},
        {true, false, -1, 100, 3, "MinIntervalTime must be greater than 0."},
        {true, false, 5, 90000, 30, "MaxIntervalTime must be less than 86400."},
        {true, false, 5, 86400, 3, "IntervalTime must be between minIntervalTime and maxIntervalTime."},
        {true, false, 5, 100, 101, "IntervalTime must be between minIntervalTime and maxIntervalTime."},
        {true, false, 5, 86400, nan, "IntervalTime must be between minIntervalTime and maxIntervalTime."},
        {true, false, nan, 86400, 10, "MinIntervalTime must be greater than 0."},
        {true, false, 5, 86400, 5, nullptr},
        {true, false, 5, 86400, 86400, nullptr},
    };
    for (const auto& c : cases) {
        OlvuTimer t("T");
        t.enabled = c.enabled;
        t.disableResource = c.disableResource;
        t.minIntervalTime = c.minI;
        t.maxIntervalTime = c.maxI;
        t.intervalTime = c.interval;
        auto r = t.judgeStaticParams();
        // value_or keeps a wrongly accepted row from throwing on an empty optional, so the test
        // reports the mismatch and goes on to the next row.
        if (c.message)
            EXPECT_EQ(r.value_or("<accepted>"), c.message);
        else
            EXPECT_FALSE(r.has_value()) << *r;
    }
}

TEST_F(TimerTest, InvalidSettingsNeverRun) {
    auto t = makeTimer("Nic", Json{{"Nic_All", Json::object()}});
    t->intervalTime = 3;  // below the default minimum of 5
    run(t);
    t->join();
    // Initialisation counts as complete even though no pass was made, so code that polls this flag
    // does not wait forever for a refused timer.
    EXPECT_TRUE(t->isInitComplete());
    EXPECT_EQ(t->getErrorMsg(), "IntervalTime must be between minIntervalTime and maxIntervalTime.");
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(TimerTest, RunTimesBoundsTheWorkingPasses) {
    auto capture = LogCapture::onCommonLogger();
    for (long runTimes : {1L, 3L}) {
        // A new engine for each round keeps the reads of the first round out of the second count.
        // The clock is not replaced, which is why times are measured from start.
        engine = std::make_shared<FakeEngine>();
        TimerEngine::set(engine);
        auto t = makeTimer("OS", Json{{"OS_All", Json::object()}});
        t->runTimes = runTimes;
        double start = clock->monotonic();
        run(t);
        t->join();
        auto reads = engine->callsOf("timer");
        ASSERT_EQ(reads.size(), static_cast<size_t>(runTimes));
        EXPECT_EQ(t->getErrorMsg(), "Timer is stopped.");
        // Spending its passes is how such a timer ends: no failure is logged.
        EXPECT_TRUE(capture->has("INFO Timer:OS completed its " + std::to_string(runTimes) + " working passes."));
        EXPECT_FALSE(capture->has("start failed"));
        capture->clear();
        // The counter has already moved on when the engine is called, so pass 1 reports 2. Other
        // tests therefore use cycles - 1 as the pass number.
        EXPECT_EQ(reads[0].cycles, 2);
        for (size_t i = 0; i < reads.size(); ++i) EXPECT_DOUBLE_EQ(reads[i].at - start, 60.0 * i);
        // The last pass is followed by its interval before the thread ends.
        EXPECT_DOUBLE_EQ(clock->monotonic() - start, 60.0 * runTimes);
    }
}

TEST_F(TimerTest, RunTimesZeroWorksUntilStopped) {
    auto t = makeTimer("OS", Json{{"OS_All", Json::object()}});
    t->runTimes = 0;
    run(t);
    while (engine->callsOf("timer").size() < 5) std::this_thread::yield();
    t->stopTimer();
    t->join();
    EXPECT_TRUE(t->isInterrupted());
    // An endless timer does not count down: the value is still 0 after at least five passes.
    EXPECT_EQ(t->getRunTimes(), 0);
}

TEST_F(TimerTest, DelayedTimerWorksOneIntervalLater) {
    auto t = makeTimer("OS", Json{{"OS_All", Json::object()}});
    t->delay = true;
    double start = clock->monotonic();
    run(t);
    t->join();
    auto reads = engine->callsOf("timer");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_DOUBLE_EQ(reads[0].at - start, 60.0);
    // The initial wait is not counted as a pass: the first read comes 60 s late but still carries
    // 2, as without a delay.
    EXPECT_EQ(reads[0].cycles, 2);
}

TEST_F(TimerTest, NoSecondPassBeforeAllTimersFinishedTheirFirst) {
    // Must be cleared before the start, or the timer could slip into its second pass.
    OlvuTimer::setAllTimersInitComplete(false);
    auto t = makeTimer("OS", Json{{"OS_All", Json::object()}});
    t->runTimes = 0;
    run(t);
    while (!t->isInitComplete()) std::this_thread::yield();
    // Twenty further waits would be enough for extra passes if the timer were free to go on, so a
    // count that is still 1 shows that it is held back.
    waitForWaits(20);
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
    OlvuTimer::setAllTimersInitComplete(true);
    while (engine->callsOf("timer").size() < 2) std::this_thread::yield();
}

TEST_F(TimerTest, UnderMonitorRunsWhenMarkedOrEveryNthPass) {
    auto t = makeTimer("Nic", Json{{"Nic_Dynamic", {{"underMonitor", true}, {"refreshInterval", 3}}}});
    t->runTimes = 7;
    double start = clock->monotonic();
    run(t);
    t->join();
    auto reads = engine->callsOf("timer");
    std::vector<long> passes;
    for (auto& r : reads) passes.push_back(r.cycles - 1);
    // Pass 1 reads because a new action starts out marked. That pass does not use up a
    // checkRefreshTime call: passes 2 and 3 answer false, pass 4 true, and likewise 5, 6 and 7. If
    // pass 1 were counted as well, the reads would fall on 1, 3 and 6.
    EXPECT_EQ(passes, (std::vector<long>{1, 4, 7}));
    // Four skipped passes at 1 s each, seven intervals of 60 s.
    EXPECT_DOUBLE_EQ(clock->monotonic() - start, 7 * 60.0 + 4);
}

TEST_F(TimerTest, MarkedActionRunsOnTheNextPassOnly) {
    auto manual = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(manual);
    // Counts waits from the creation of this clock, not from the time of the call. Once the nth
    // wait has begun the timer is parked, so the test can change its state, and an advance ends a
    // wait that has really started.
    auto parkedAt = [&](long n) {
        while (manual->waits() < n) std::this_thread::yield();
    };
    // An interval of 100 passes keeps the periodic refresh out of reach, so a second read can only
    // come from the mark.
    auto t = makeTimer("Nic", Json{{"Nic_Dynamic", {{"underMonitor", true}, {"refreshInterval", 100}}}});
    t->runTimes = 0;
    t->intervalTime = 5;
    run(t);
    parkedAt(1);  // pass 1 read (actions start marked), then its interval
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
    manual->advance(5);
    parkedAt(2);  // pass 2 skips the action: 1 s
    manual->advance(1);
    parkedAt(3);  // and waits its interval
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
    TimerAction::setNeedRefresh({t->getAction("Nic_Dynamic")});
    manual->advance(5);
    parkedAt(4);  // pass 3 reads the marked action
    EXPECT_EQ(engine->callsOf("timer").size(), 2u);
    // The read uses up the mark, so it buys one extra read and not one on each later pass.
    EXPECT_FALSE(t->getAction("Nic_Dynamic")->needRefresh);
    t->stopTimer();
    t->join();
}

TEST_F(TimerTest, LocalActionEndsThePass) {
    auto t = makeTimer("Event", Json{{"local_Resend", Json::object()}, {"OS_All", Json::object()}});
    run(t);
    t->join();
    // The local action makes the engine's resend call in place of a resource read, and OS_All is
    // not reached in that pass.
    EXPECT_EQ(engine->callsOf("resend").size(), 1u);
    EXPECT_TRUE(engine->callsOf("timer").empty());
}

TEST_F(TimerTest, ParamsRunOncePerCachedValue) {
    // An empty value list means no read at all, not one read without a parameter.
    engine->paramValues = Json::array();
    auto t = makeTimer("Sff", Json{{"Sff_Dynamic", {{"params", "Nic,items"}}}});
    run(t);
    t->join();
    EXPECT_EQ(engine->callsOf("params").size(), 1u);
    EXPECT_TRUE(engine->callsOf("timer").empty());

    // The first timer has been joined, so the engine can be swapped without a thread still using
    // the old one.
    engine = std::make_shared<FakeEngine>();
    engine->paramValues = Json::array({"p1", "p2"});
    TimerEngine::set(engine);
    auto t2 = makeTimer("Sff", Json{{"Sff_Dynamic", {{"params", "Nic,items"}}}});
    run(t2);
    t2->join();
    auto reads = engine->callsOf("timer");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].items[0], "p1");
    EXPECT_EQ(reads[1].items[0], "p2");
    // Each value is put in the first slot of its own read; the slots after it stay null.
    EXPECT_TRUE(reads[1].items[1].is_null());
}

TEST_F(TimerTest, ListReadsFreshOnFullRefreshElseFromCache) {
    auto t = makeTimer("Nic", Json{{"Nic_Dynamic", {{"hasList", true}}}});
    t->runTimes = 2;
    run(t);
    t->join();
    auto reads = engine->callsOf("timer");
    // Pass 1 (full refresh): list read, then each id; pass 2: cached list.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_TRUE(reads[0].needList);
    // The ids come from the "All" function of the model although the action is Dynamic; only the
    // reads for each id use the action's own function key.
    EXPECT_EQ(reads[0].funcKey, "All");
    EXPECT_EQ(reads[1].items[0], "a");
    EXPECT_EQ(reads[2].items[0], "b");
    EXPECT_EQ(reads[1].funcKey, "Dynamic");
    EXPECT_EQ(reads[3].items[0], "x");
    // The timer pauses 0.1 s between two items of a list. The tolerance is there because 0.1 has
    // no exact binary form.
    EXPECT_NEAR(reads[2].at - reads[1].at, 0.1, 1e-6);
    auto exist = engine->callsOf("exist");
    ASSERT_EQ(exist.size(), 1u);
    EXPECT_EQ(exist[0].funcKey, "items");
}

TEST_F(TimerTest, SetRefreshAllMakesTheNextPassReadTheList) {
    auto manual = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(manual);
    auto parkedAt = [&](long n) {
        while (manual->waits() < n) std::this_thread::yield();
    };
    // Empty lists: each pass is one read and its interval.
    engine->list = Json::array();
    engine->cachedList = Json::array();
    auto t = makeTimer("Nic", Json{{"Nic_All", {{"hasList", true}}}});
    t->runTimes = 0;
    t->intervalTime = 5;
    auto kinds = [&] {
        std::vector<std::string> out;
        // List and item reads share the kind "timer", so needList is used to tell them apart.
        for (auto& c : engine->calls()) out.push_back(c.kind == "timer" && c.needList ? "list" : c.kind);
        return out;
    };
    run(t);
    parkedAt(1);  // pass 1: a full refresh
    manual->advance(5);
    parkedAt(2);  // pass 2: the cached list
    EXPECT_EQ(kinds(), (std::vector<std::string>{"list", "exist"}));
    // Set while the timer is parked in its interval, so pass 3 is the first to see it. The request
    // holds for one pass: pass 4 is back on the cached list.
    t->setRefreshAll(true);
    manual->advance(5);
    parkedAt(3);  // pass 3: read fresh, as asked
    manual->advance(5);
    parkedAt(4);  // pass 4: the cached list again
    EXPECT_EQ(kinds(), (std::vector<std::string>{"list", "exist", "list", "exist"}));
    t->stopTimer();
    t->join();
}

// An item of the cached list that answers 404 is gone: the list is read
// again in the same pass. On a full refresh the list was just read.
TEST_F(TimerTest, AGoneItemMakesTheListBeReadAgain) {
    engine->itemStatus = 404;
    auto t = makeTimer("Nic", Json{{"Nic_Dynamic", {{"hasList", true}}}});
    // Called directly on the test's thread with no timer started, so the reads come from this one
    // call. The last argument chooses between a full refresh and the cached list.
    t->getResourceInfo("Nic", "Dynamic", true, "Parent", "Child", TimerItems{}, false);
    auto reads = engine->callsOf("timer");
    // The cached id x answers 404 and the list is read once more. The ids a and b of that new list
    // are not read in the same call, otherwise there would be four reads.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].items[0], "x");
    EXPECT_TRUE(reads[1].needList);
    EXPECT_EQ(reads[1].funcKey, "All");

    engine = std::make_shared<FakeEngine>();
    engine->itemStatus = 404;
    TimerEngine::set(engine);
    t->getResourceInfo("Nic", "Dynamic", true, "Parent", "Child", TimerItems{}, true);
    reads = engine->callsOf("timer");
    ASSERT_EQ(reads.size(), 3u);  // the list, a, b
    EXPECT_TRUE(reads[0].needList);
    EXPECT_FALSE(reads[2].needList);

    // Items that answer: no second read of the list.
    engine = std::make_shared<FakeEngine>();
    TimerEngine::set(engine);
    t->getResourceInfo("Nic", "Dynamic", true, "Parent", "Child", TimerItems{}, false);
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
}

TEST_F(TimerTest, FullRefreshAtLeastEverySixHours) {
    auto t = makeTimer("Nic", Json{{"Nic_All", {{"hasList", true}}}});
    // Pass 8 comes about 21000 s after the first, still inside the six hours, so it uses the
    // cached list.
    t->intervalTime = 3000;
    t->runTimes = 10;
    run(t);
    t->join();
    std::vector<long> listPasses;
    for (auto& r : engine->callsOf("timer"))
        if (r.needList) listPasses.push_back(r.cycles - 1);
    // Passes are a little over 3000 s apart: full refreshes on pass 1 and
    // once more than 21600 s have gone by (pass 9, 24000 s later).
    EXPECT_EQ(listPasses, (std::vector<long>{1, 9}));
}

TEST_F(TimerTest, ListFailureAndItemFailureKeepTheTimerGoing) {
    engine->listStatus = 400;
    auto t = makeTimer("Nic", Json{{"Nic_All", {{"hasList", true}}}, {"OS_All", Json::object()}});
    t->runTimes = 2;
    run(t);
    t->join();
    // A list answered with 400 is not walked, although its body still holds a and b. The failure
    // does not leave a full refresh pending either: pass 2 takes the cached list and reads x.
    EXPECT_EQ(engine->callsOf("timer").size(), 4u);  // list + OS, cached x + OS
    EXPECT_EQ(t->getErrorMsg(), "Timer is stopped.");
}

TEST_F(TimerTest, FailureInsideAPassStopsTheTimerForGood) {
    engine->throwOn = "Nic";
    auto t = makeTimer("Nic", Json{{"Nic_All", Json::object()}, {"OS_All", Json::object()}});
    // With no limit on passes, join can return only because the failure itself ends the timer. The
    // exception has to be caught on the timer's thread, since one that escaped would end the whole
    // process.
    t->runTimes = 0;
    run(t);
    t->join();
    EXPECT_TRUE(t->isInterrupted());
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
}

TEST_F(TimerTest, MoreThanFourLevelsEndsTheRead) {
    auto t = makeTimer("Nic", Json{{"Nic_All", {{"hasList", true}}}});
    // All four item slots are filled, so an id from the list has no slot left to go into and the
    // read ends after the list.
    t->getResourceInfo("Nic", "All", true, Json(), Json(), TimerItems{"1", "2", "3", "4"}, true);
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);  // only the list read
}

TEST_F(TimerTest, LocalTimerReadsWithoutTheCache) {
    auto t = makeTimer("Log", Json{{"OS_All", Json::object()}});
    t->isLocal = true;
    run(t);
    t->join();
    EXPECT_TRUE(engine->callsOf("timer").empty());
    EXPECT_EQ(engine->callsOf("local-read").size(), 1u);
}

TEST_F(TimerTest, EnabledStateFollowsTheParentChain) {
    // An action is enabled only if the timer, the action and each parent it leads to are enabled
    // and not disabled by resource. A parent that does not exist is ignored and leaves the action
    // enabled. A chain that loops back, A_x to B_y to A_x, must end and counts as disabled.
    struct Case {
        Json actions;
        bool timerEnabled;
        const char* key;
        bool expected;
    } cases[] = {
        {Json{{"A_x", Json::object()}}, true, "A_x", true},
        {Json{{"A_x", {{"enabled", false}}}}, true, "A_x", false},
        {Json{{"A_x", {{"disableResource", true}}}}, true, "A_x", false},
        {Json{{"A_x", {{"parentAction", "B_y"}}}, {"B_y", {{"enabled", false}}}}, true, "A_x", false},
        {Json{{"A_x", {{"parentAction", "B_y"}}}, {"B_y", {{"parentAction", "C_z"}}}, {"C_z", {{"disableResource", true}}}},
         true, "A_x", false},
        {Json{{"A_x", {{"parentAction", "B_y"}}}, {"B_y", Json::object()}}, true, "A_x", true},
        {Json{{"A_x", {{"parentAction", "Missing_y"}}}}, true, "A_x", true},
        {Json{{"A_x", {{"parentAction", "B_y"}}}, {"B_y", {{"parentAction", "A_x"}}}}, true, "A_x", false},
        {Json{{"A_x", Json::object()}}, false, "A_x", false},
    };
    for (const auto& c : cases) {
        auto t = makeTimer("T", c.actions);
        t->enabled = c.timerEnabled;
        auto a = t->getAction(c.key);
        EXPECT_EQ(t->checkEnabled(*a), c.expected) << c.actions.dump();
        // Settled once and kept.
        a->enabled = !a->enabled;
        EXPECT_EQ(t->checkEnabled(*a), c.expected);
    }
}

TEST_F(TimerTest, StopDuringALongWaitEndsAtOnce) {
    auto manual = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(manual);
    auto t = makeTimer("OS", Json{{"OS_All", Json::object()}});
    // This clock is not advanced, so the day-long wait cannot run out. Only stopTimer waking the
    // wait lets join return.
    t->intervalTime = 86400;
    t->runTimes = 0;
    run(t);
    while (!t->isInitComplete()) std::this_thread::yield();
    while (manual->waits() < 1) std::this_thread::yield();
    t->stopTimer();
    t->join();
    EXPECT_FALSE(t->isRunning());
    EXPECT_EQ(engine->callsOf("timer").size(), 1u);
}
