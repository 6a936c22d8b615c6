/*
 * Tests how Monitor starts and stops the agent's timers and the service lists around them, and how
 * collected changes reach the BMC as events. The fixture gives each test a temporary project
 * folder, a fresh agent context and a model map that leads to fake models and services. Timer
 * threads read the fakes, services write their calls to one global log, and event posts end in a
 * sink; the tests then compare contents and order. Many tests use a clock that stands still unless
 * advanced, and poll in real time for the threads. Gates hold a pass or a stop at a known point so
 * that an overlap surely happens.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/WorldModel.h"
#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/OlvuTimer.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/task/Task.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/time/Clock.h"

namespace fs = std::filesystem;

namespace {

// The host the fake model collects: item id -> value.
TestWorld& g_world = testWorld();
using FakeModel = WorldModel;

// A service of the BeforeTimer/AfterTimer lists.
struct ServiceLog {
    // Services can be called from timer or stop threads while the test reads the log, so add and
    // get both take this lock.
    std::mutex m;
    std::vector<std::string> calls;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(s);
    }
    // Returns a copy, so the caller can search it after the lock is gone while other threads go on
    // adding.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};
ServiceLog g_services;

// Services of the lists, told apart by number (0 is "Svc"), recording their
// starts and stops.
template <int N>
class NumberedService : public BaseLibClass {
public:
    NumberedService() : BaseLibClass(Bare{}) {}
    // The table is a function-local static: it is built at the first call and then shared by the
    // objects of this N. Each N is a class of its own and so has its own table.
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .request("startRequest", &NumberedService::startRequest, 0, 0)
                                         .request("stopRequest", &NumberedService::stopRequest, 0, 0);
        return t;
    }
    static std::string label() { return N == 0 ? std::string("Svc") : "S" + std::to_string(N); }
    Json startRequest(const CallArgs&) {
        g_services.add(label() + " START");
        // A null result counts as success; Monitor::opService then answers [0, "OK"].
        return nullptr;
    }
    Json stopRequest(const CallArgs&) {
        g_services.add(label() + " STOP");
        return nullptr;
    }
};
using FakeService = NumberedService<0>;

class FailingService : public BaseLibClass {
public:
    FailingService() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().request("startRequest", &FailingService::startRequest, 0, 0);
        return t;
    }
    // Logs the attempt before it fails, so a test can see that the start was tried. The pair with
    // a code other than 0 is what opService hands back when it does not ignore failures.
    Json startRequest(const CallArgs&) {
        g_services.add("Bad START");
        return Json::array({1, "Service is broken."});
    }
};

// Where a model's read or a service's stop holds until the test lets it go
// (at most 20 s), counting the calls that reached it.
struct Gate {
    // Guards both entered and released; the condition variable waits on this same lock.
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
    // The gates are global and outlive a test. Without a reset, a release left from an earlier
    // test would let the next caller pass at once, and its count would be added to the new one.
    void reset() {
        std::lock_guard<std::mutex> g(m);
        entered = 0;
        released = false;
    }
    // The flag changes under the lock, so a waiter cannot test it, find it false and then miss the
    // wake-up before it sleeps. The notification follows once the lock is free, so that a woken
    // thread can take it.
    void release() {
        {
            std::lock_guard<std::mutex> g(m);
            released = true;
        }
        cv.notify_all();
    }
    int enteredCount() {
        std::lock_guard<std::mutex> g(m);
        return entered;
    }
    bool isEntered() { return enteredCount() > 0; }
};
// The model's pass: its end is recorded among the services' calls.
Gate g_gate;

class HeldModel : public BaseLibClass {
public:
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &HeldModel::getAllInfo, 0, 1);
        return t;
    }
    // Counts itself as entered, then waits in real time, not on the agent's Clock, which the tests
    // may hold still. The wait gives up the lock, so the test can read the count and release the
    // gate meanwhile. The 20 s limit lets a test that never releases it end as a failure, not as a
    // hang.
    Json getAllInfo(const CallArgs&) {
        {
            std::unique_lock<std::mutex> lk(g_gate.m);
            ++g_gate.entered;
            g_gate.cv.notify_all();
            g_gate.cv.wait_for(lk, std::chrono::seconds(20), [] { return g_gate.released; });
        }
        // Written after the wait, so its place in the log shows when the pass really ended
        // compared with the services' stops.
        g_services.add("Held pass end");
        setAttr("Id", "1");
        return nullptr;
    }
};

// The service's stop.
Gate g_stopGate;

class HeldStopService : public BaseLibClass {
public:
    HeldStopService() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().request("stopRequest", &HeldStopService::stopRequest, 0, 0);
        return t;
    }
    // Counts the call before waiting, so a test sees how many stops reached the service while the
    // first is still held. A second run of the stop steps would raise the count to 2.
    Json stopRequest(const CallArgs&) {
        std::unique_lock<std::mutex> lk(g_stopGate.m);
        ++g_stopGate.entered;
        g_stopGate.cv.wait_for(lk, std::chrono::seconds(20), [] { return g_stopGate.released; });
        return nullptr;
    }
};

struct Posted {
    std::string model, type;
    ItemLevels items;
};

// Takes posts without delay and remembers them in order of arrival. It answers with accept, which
// is true unless a test changes it; events may be posted from timer threads, so the list is
// locked.
class RecordingSink : public EventSink {
public:
    bool restEventReportInterface(const std::string& model, const std::string& type,
                                  const ItemLevels& items) override {
        std::lock_guard<std::mutex> g(m);
        posts.push_back({model, type, items});
        return accept;
    }
    std::vector<Posted> get() {
        std::lock_guard<std::mutex> g(m);
        return posts;
    }
    // Turns each post into "type model id", such as "ResourceAdded Fake a", with "-" where the
    // first item level is null. It works on the copy from get, so the lock is not held while the
    // texts are built.
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (auto& p : get()) out.push_back(p.type + " " + p.model + " " + (p.items[0].is_null() ? "-" : p.items[0].get<std::string>()));
        return out;
    }
    std::mutex m;
    std::vector<Posted> posts;
    std::atomic<bool> accept{true};
};

// A BMC that holds every event post until it is let go (or the sender
// stops).
class HoldingSink : public EventSink {
public:
    // The post is counted before the wait and recorded after it. A count of 1 with an empty list
    // therefore means that one post is under way and held.
    bool restEventReportInterface(const std::string& model, const std::string& type,
                                  const ItemLevels& items) override {
        std::unique_lock<std::mutex> lk(m);
        ++entered;
        // This wait has no time limit: the thread stays here until release or setStopping(true) is
        // called. The lock is given up meanwhile, so both of those and the getters can still run.
        cv.wait(lk, [this] { return released || stopping; });
        posts.push_back(type + " " + model + " " + (items[0].is_null() ? "-" : items[0].get<std::string>()));
        return true;
    }
    // Called from outside the held post to end it. The flag is set under the lock for the same
    // reason as in release: otherwise the wake-up could be missed.
    void setStopping(bool s) override {
        {
            std::lock_guard<std::mutex> g(m);
            stopping = s;
        }
        cv.notify_all();
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(m);
            released = true;
        }
        cv.notify_all();
    }
    int enteredCount() {
        std::lock_guard<std::mutex> g(m);
        return entered;
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return posts;
    }
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
    bool stopping = false;
    std::vector<std::string> posts;
};

// Waits (in real time) until `cond` holds; false after about 20 s.
bool eventually(const std::function<bool()>& cond) {
    // The sleeps are real ones because the tests often freeze Clock, and the threads under test
    // still need time to run. 20000 rounds of at least 1 ms make about 20 s, more if cond itself
    // is slow.
    for (int i = 0; i < 20000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look, for a condition that came true during the last sleep.
    return cond();
}

// Base of the tests that touch Monitor's global state. Monitor, LibAdapter, Clock and the
// installed context are shared by the whole process, so SetUp and TearDown put them in a known
// state around each test.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name make the folder unique, so test programs running side
        // by side do not delete each other's files.
        root = fs::temp_directory_path() / ("olvu_monitor_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "config");
        CommonMethods::setProjectAbsolutePath(root.string());
        ctx = std::make_shared<AgentContext>();
        sink = std::make_shared<RecordingSink>();
        ctx->eventSink = sink;
        AgentContext::install(ctx);
        // Monitor keeps its state between tests, so it is reset before it is wired to the new
        // context.
        Monitor::resetForTest();
        Monitor::wire();
        auto& reg = LibAdapter::registry();
        reg.add<FakeModel>("test.fake.FakeModel");
        reg.add<FakeService>("test.fake.FakeService");
        reg.add<FailingService>("test.fake.FailingService");
        reg.add<HeldModel>("test.fake.HeldModel");
        g_gate.reset();
        // Binds the short model names to the classes registered above. The lists are untidy on
        // purpose of the checks: "Svc, Missing,," has a space, a name without a class and empty
        // entries, all of which must be passed over. "Bad" stands first in AfterTimer, so that its
        // failure comes before a service that would start.
        LibAdapter::setOLVUClassPath(Json{{"Fake", {{"class", "test.fake.FakeModel"}, {"keys", ""}}},
                                          {"Svc", {{"class", "test.fake.FakeService"}, {"keys", ""}}},
                                          {"Held", {{"class", "test.fake.HeldModel"}, {"keys", ""}}},
                                          {"Bad", {{"class", "test.fake.FailingService"}, {"keys", ""}}},
                                          {"BeforeTimer", "Svc, Missing,,"},
                                          {"AfterTimer", "Bad,Svc"}});
        g_world.set(Json{{"a", 1}, {"b", 2}});
        // The log is global; calls left from an earlier test would spoil the exact lists compared
        // below.
        g_services.calls.clear();
    }
    // The timers stop first, while the context, the clock and the folder that their threads use
    // are still in place. After that the global settings go back to their defaults and the folder
    // is removed.
    void TearDown() override {
        Monitor::stopTimers();
        Monitor::resetForTest();
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        HostPath::setRoot("/");
        fs::remove_all(root);
    }
    // The timers and the resource locks are both set up from the same configuration, so the two
    // calls belong together.
    void useTimers(const Json& cfg) {
        LibAdapter::setOlvuTimersCfg(cfg);
        LibAdapter::initResourceLock(cfg);
    }
    // Finds a timer by its name among those created so far, or gives null. The timers exist only
    // once a start has built them, so tests ask for one after that.
    std::shared_ptr<OlvuTimer> timer(const std::string& name) {
        for (auto& [n, t] : LibAdapter::getOlvuTimers())
            if (n == name) return t;
        return nullptr;
    }

    fs::path root;
    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<RecordingSink> sink;
};

// Builds the [code, message] pair in which Monitor gives its answers, for comparing a whole answer
// at once.
Json P(int code, const char* msg) { return Json::array({code, msg}); }

}  // namespace

// A timer's own enabled: false wins over its parent. With a parent present, its enabled must be
// true as well: a parent that says false, or does not say, disables a timer that asks to run. With
// neither setting the timer is off.
TEST_F(MonitorTest, TimerSettingsInheritance) {
    Json parentOn = {{"enabled", true}, {"intervalTime", 30}, {"runTimes", 0}, {"delay", true}, {"maxErrCount", 9}};
    Json parentNoEnabled = {{"intervalTime", 30}};
    struct Case {
        Json own, parent;
        bool enabled;
    } cases[] = {
        {Json::object(), nullptr, false},
        {{{"enabled", true}}, nullptr, true},
        {{{"enabled", false}}, parentOn, false},
        {Json::object(), parentOn, true},
        {{{"enabled", true}}, parentOn, true},
        {{{"enabled", true}}, parentNoEnabled, false},
        {{{"enabled", true}}, Json{{"enabled", false}}, false},
    };
    for (const auto& c : cases) {
        OlvuTimer t("T");
        Monitor::initTimerPara(t, c.own, c.parent);
        EXPECT_EQ(t.enabled, c.enabled) << c.own.dump() << " / " << c.parent.dump();
    }

    // Own settings win and gaps are filled from the parent: runTimes is 2 and not the parent's 0,
    // while the interval of 30 and the delay are inherited.
    OlvuTimer t("T");
    Monitor::initTimerPara(t, Json{{"enabled", true}, {"runTimes", 2}}, parentOn);
    EXPECT_DOUBLE_EQ(t.intervalTime, 30);
    EXPECT_EQ(t.runTimes, 2);
    EXPECT_TRUE(t.delay);
    EXPECT_EQ(t.maxErrCount, 3);  // never taken from the parent
    // Neither side gives these two, so they are the defaults. An interval has to lie between them.
    EXPECT_DOUBLE_EQ(t.minIntervalTime, 5);
    EXPECT_DOUBLE_EQ(t.maxIntervalTime, 86400);

    // Values that are not numbers do not throw. The bad interval is refused later by
    // judgeStaticParams, while the bad runTimes falls back to 1.
    OlvuTimer bad("T");
    Monitor::initTimerPara(bad, Json{{"enabled", true}, {"intervalTime", "soon"}, {"runTimes", "x"}}, nullptr);
    EXPECT_EQ(bad.judgeStaticParams().value_or(""), "IntervalTime must be between minIntervalTime and maxIntervalTime.");
    EXPECT_EQ(bad.runTimes, 1);

    // An action key is a model and a function joined by an underscore. "Broken" has no underscore
    // and is dropped, so two of the three keys remain.
    auto actions = Monitor::getActions(Json{{"Nic_All", Json::object()}, {"Broken", Json::object()},
                                            {"Nic_Dynamic", {{"hasList", true}}}});
    // Stops the test here on a wrong count, since the next lines index the list.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].first, "Nic_All");
    EXPECT_EQ(actions[1].second->actionFuncKey, "Dynamic");
}

TEST_F(MonitorTest, ServicesStartInOrderAndFailuresStopOnlyTheBeforeList) {
    Json classMap = LibAdapter::getOLVUClassPath();
    // "Missing" and the empty entries are skipped without making the start fail.
    EXPECT_EQ(Monitor::opService("BeforeTimer", "START", classMap, false), P(0, "OK"));
    EXPECT_EQ(g_services.get(), (std::vector<std::string>{"Svc START"}));
    // The last argument decides whether failures are ignored. With false, the failure of "Bad"
    // ends the list and becomes the answer, so "Svc" is not tried.
    EXPECT_EQ(Monitor::opService("AfterTimer", "START", classMap, false), P(1, "Service is broken."));
    // With true, the same failure is passed over: "Bad" is tried again, then "Svc" starts. That is
    // why the log holds two "Bad START" in a row.
    EXPECT_EQ(Monitor::opService("AfterTimer", "START", classMap, true), P(0, "OK"));
    EXPECT_EQ(g_services.get(), (std::vector<std::string>{"Svc START", "Bad START", "Bad START", "Svc START"}));
    // An unknown list, like a null class map below, leaves nothing to do and counts as success.
    EXPECT_EQ(Monitor::opService("Nothing", "START", classMap, false), P(0, "OK"));
    EXPECT_EQ(Monitor::opService("BeforeTimer", "START", nullptr, false), P(0, "OK"));
}

// A list stops in the reverse of its start order, so that a service stops
// while those it was started after still run.
TEST_F(MonitorTest, ServicesOfAListStopInReverseOrder) {
    // The fixture registers the service numbered 0; the others must be known to the registry
    // before a class map can lead to them.
    auto& reg = LibAdapter::registry();
    reg.add<NumberedService<1>>("test.fake.S1");
    reg.add<NumberedService<2>>("test.fake.S2");
    reg.add<NumberedService<3>>("test.fake.S3");
    Json classMap = {{"S1", {{"class", "test.fake.S1"}, {"keys", ""}}},
                     {"S2", {{"class", "test.fake.S2"}, {"keys", ""}}},
                     {"S3", {{"class", "test.fake.S3"}, {"keys", ""}}},
                     {"BeforeTimer", "S1, S2,Missing,S3"}};
    LibAdapter::setOLVUClassPath(classMap);
    EXPECT_EQ(Monitor::opService("BeforeTimer", "START", classMap, false), P(0, "OK"));
    EXPECT_EQ(Monitor::opService("BeforeTimer", "STOP", classMap, true), P(0, "OK"));
    // "Missing" stands between S2 and S3 and leaves no trace in either direction, so the stops
    // mirror the starts exactly.
    EXPECT_EQ(g_services.get(), (std::vector<std::string>{"S1 START", "S2 START", "S3 START", "S3 STOP", "S2 STOP",
                                                          "S1 STOP"}));
}

// The shipped configuration names only models of the shipped model map: the
// timers' actions and the service lists (the link services in the order
// start-up needs them, the log housekeeping first).
TEST(MonitorShippedConfig, TimersAndServicesNameModelsOfTheMap) {
    // Reads from the source tree, not from the fixture's temporary folder, so the configuration
    // checked is the one kept with the code.
    auto load = [](const char* rel) {
        std::ifstream in(std::filesystem::path(OLVU_SOURCE_DIR) / rel);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    };
    Json classMap = load("config/ClassMap.ini");
    Json timers = load("config/Monitor.ini");
    ASSERT_TRUE(timers.is_object());
    for (const auto& [timer, cfg] : timers.items()) {
        ASSERT_TRUE(cfg.contains("action")) << timer;
        for (const auto& [key, action] : cfg["action"].items()) {
            // The model is the part before the first underscore. A key without one is taken whole,
            // since find then gives npos and substr runs to the end.
            std::string model = key.substr(0, key.find('_'));
            // Local actions belong to the agent itself and have no entry in the model map.
            if (model == "local") continue;
            EXPECT_TRUE(classMap.contains(model) && classMap[model].is_object())
                << "timer " << timer << " names model " << model << ", which the model map lacks";
        }
    }
    // The log housekeeping first, then the BMC link in the order its start
    // needs; the domain services follow.
    EXPECT_EQ(classMap["BeforeTimer"].get<std::string>().rfind("LoggerWatch,CharDevice,ProductInfo,RegInfo,Register", 0), 0u);
    for (const char* list : {"BeforeTimer", "AfterTimer"}) {
        std::stringstream names(classMap[list].get<std::string>());
        // The names are compared untrimmed, so a space after a comma or an empty entry in the
        // middle of a list fails here, although opService would accept both.
        for (std::string name; std::getline(names, name, ',');)
            EXPECT_TRUE(classMap.contains(name) && classMap[name].is_object()) << list << " names " << name;
    }
}

// Follows one model through its life: the start, the first pass that fills the cache, a read that
// acknowledges an event, a second pass after the host changed, and the stop. Each part builds on
// the state that the part before it left.
TEST_F(MonitorTest, FakeModelCollectedWithEventsPendingAndAcknowledged) {
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                             {"action", {{"Fake_All", {{"hasList", true}}}}}}},
                   {"Event", {{"enabled", true}, {"isLocal", true}, {"intervalTime", 3600}, {"runTimes", 0},
                              {"action", {{"local_Event", Json::object()}}}}}});
    // State 1 tells the timer start that the agent's start-up is done. With 0 the start thread
    // would go on waiting and create no timers.
    LibAdapter::setTimerRunningState(1);

    // Null means that no start was asked for yet, which differs from a start under way (2) and
    // from a finished one (0 or 1).
    EXPECT_EQ(Monitor::checkStartTimersThread(), nullptr);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    // The start answers "running" until every timer finished its first pass.
    Json ret;
    // The passes wait on the fake clock between their reads, so the clock must be moved on while
    // the start still runs. Each round reads the answer first and advances by 2 s if it is still
    // "running".
    ASSERT_TRUE(eventually([&] {
        ret = Monitor::checkStartTimersThread();
        if (ret == P(2, "thread is running")) clock->advance(2);
        return ret != P(2, "thread is running");
    }));
    EXPECT_EQ(ret, P(0, "Timer initialize success."));
    EXPECT_TRUE(OlvuTimer::getAllTimersInitComplete());
    EXPECT_EQ(Monitor::startTimers(), P(1, "Timers are already started."));
    EXPECT_EQ(Monitor::runStartTimersThread(), P(1, "Timers are already started."));
    // Both the timer's name and the action's key must match; a miss of either gives null, as the
    // next two lines check.
    ASSERT_NE(LibAdapter::getActionObj("Fake", "Fake_All"), nullptr);
    EXPECT_EQ(LibAdapter::getActionObj("Fake", "Fake_Missing"), nullptr);
    EXPECT_EQ(LibAdapter::getActionObj("Missing", "Fake_All"), nullptr);

    // First pass: the list and each item are cached; both ids are added.
    EXPECT_EQ(LibAdapter::getExistResource("Fake", "items").value_or(nullptr), Json::array({"a", "b"}));
    Json a = LibAdapter::getExistResource("Fake", "All", {"a"}).value_or(nullptr);
    EXPECT_EQ(a["Value"], 1);
    EXPECT_EQ(sink->summary(), (std::vector<std::string>{"ResourceAdded Fake a", "ResourceAdded Fake b"}));
    // A pending event is filed under its type. Its key is the model and four item levels, with
    // None for a level not given, as in "Fake_a_None_None_None".
    Json pending = LibAdapter::getEventResources();
    EXPECT_TRUE(pending["ResourceAdded"].contains("Fake_a_None_None_None"));
    EXPECT_TRUE(pending["ResourceAdded"].contains("Fake_b_None_None_None"));

    // The BMC reads a through the cache: its added event is acknowledged.
    Json read = LibAdapter::libRESTfulGetInterface("Fake", false, {"a"});
    EXPECT_EQ(read["status"], 200);
    EXPECT_EQ(read["message"]["Value"], 1);
    pending = LibAdapter::getEventResources();
    EXPECT_FALSE(pending["ResourceAdded"].contains("Fake_a_None_None_None"));
    EXPECT_TRUE(pending["ResourceAdded"].contains("Fake_b_None_None_None"));

    // The host changes; an event monitor asks for a full refresh; the next
    // pass comes one interval later.
    g_world.set(Json{{"a", 5}, {"c", 3}});
    timer("Fake")->setRefreshAll(true);
    // Taken before the clock moves, so that the posts of the second pass can be told from those of
    // the first.
    size_t before = sink->get().size();
    clock->advance(3600);
    // The pass paces its list reads (0.1 s per id): keep the time moving.
    // An event enters the pending table right after its post.
    ASSERT_TRUE(eventually([&] {
        clock->advance(0.1);
        // Three posts are due: c added, b removed, a updated. The count alone is not enough,
        // because the last event reaches the pending table slightly after its post.
        return sink->get().size() >= before + 3 &&
               LibAdapter::getEventResources()["ResourceUpdated"].contains("Fake_a_None_None_None");
    }));
    auto posts = sink->summary();
    // Cuts off the first pass's posts; the rest also proves the order of types: additions, then
    // removals, then updates.
    std::vector<std::string> second(posts.begin() + before, posts.end());
    EXPECT_EQ(second, (std::vector<std::string>{"ResourceAdded Fake c", "ResourceRemoved Fake b",
                                                "ResourceUpdated Fake a"}));
    EXPECT_EQ(LibAdapter::getExistResource("Fake", "All", {"a"}).value_or(nullptr)["Value"], 5);
    // A removed item must leave the cache too, or the BMC would go on reading a device that is
    // gone.
    EXPECT_FALSE(LibAdapter::getExistResource("Fake", "All", {"b"}).has_value());
    pending = LibAdapter::getEventResources();
    EXPECT_TRUE(pending["ResourceUpdated"].contains("Fake_a_None_None_None"));
    EXPECT_FALSE(pending["ResourceRemoved"].contains("Fake_b_None_None_None"));  // accepted at once

    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    // A repeated stop is harmless to its caller: it answers code 0 again, with another message.
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Timers are already stopped."));
    for (auto& [name, t] : LibAdapter::getOlvuTimers()) {
        // A timer's thread must have ended before its state is checked, so the test waits for each
        // one.
        t->join();
        EXPECT_FALSE(t->isRunning()) << name;
    }
    // After a stop no new start gets through. The answers carry code 0, since a cancelled start is
    // not a failure.
    EXPECT_EQ(Monitor::startAfterTimer(), P(0, "After timer run canceled."));
    EXPECT_EQ(Monitor::startTimers(), P(0, "Timer run canceled."));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(0, "Timer run canceled."));
}

// The start ends when the last first pass ends, not at its next check: the
// clock stands still here, so nothing but that end can finish the start.
TEST_F(MonitorTest, TimerStartEndsWhenTheLastFirstPassEnds) {
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    // One id and an action without hasList: the pass then needs no paced waits, which would not
    // end on a standing clock.
    g_world.set(Json{{"a", 1}});
    // "Off" is disabled and ends its first pass at once. It must count as finished, or the start
    // would wait for it without end.
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                             {"action", {{"Fake_All", Json::object()}}}}},
                   {"Off", {{"enabled", false}, {"action", {{"Fake_All", Json::object()}}}}}});
    LibAdapter::setTimerRunningState(1);
    const double start = clock->monotonic();
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    ASSERT_TRUE(eventually([] { return Monitor::checkStartTimersThread() != P(2, "thread is running"); }));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(0, "Timer initialize success."));
    EXPECT_TRUE(OlvuTimer::getAllTimersInitComplete());
    // No time passed on the fake clock, so the start did not end through a timed wait.
    EXPECT_EQ(clock->monotonic(), start);
}

// The stop (SIGTERM) archives the tasks that had finished: the next start then
// records as ended by the restart only the task that was still running.
TEST_F(MonitorTest, StopArchivesFinishedTasksSoThatARestartKeepsTheirEnd) {
    Clock::set(std::make_shared<FakeClock>(1700000000.0, false));  // no clean-up timer fires by itself
    // Tasks are kept in files below this folder, so it must be set before the first task is
    // created.
    Task::setLogPath((root / "log").string());
    fs::create_directories(root / "log");
    Task::resetForTest();
    std::vector<std::shared_ptr<Task>> finished;
    // Both kinds of end are covered, success and failure; either way a task that finished by
    // itself must keep the state it ended with.
    for (const char* state : {Task::s_completed, Task::s_exception}) {
        TaskResult r = Task::createTaskObj("Log");
        ASSERT_EQ(r.code, 200) << r.message;
        r.task->setTaskState(state);
        r.task->setTaskMessage(std::string(state) + " on its own");
        r.task->finishTask();
        finished.push_back(r.task);
    }
    // Left unfinished on purpose. On success the message of the result holds the task's id, which
    // is used further down to look it up.
    TaskResult running = Task::createTaskObj("File");
    ASSERT_EQ(running.code, 200) << running.message;

    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    for (const auto& t : finished) {
        EXPECT_TRUE(t->isCleanedUp()) << t->getTaskIdText();
        EXPECT_FALSE(fs::exists(root / "log/tasks" / t->getTaskIdText())) << t->getTaskIdText();
    }

    // The next process.
    Task::resetForTest();
    // Recovery takes up what is still in the tasks folder. The finished tasks were moved out of it
    // by the stop, so they do not come back and cannot be marked as ended by the restart.
    Task::recoverAfterRestart();
    for (const auto& t : finished) EXPECT_FALSE(Task::getTaskById(t->getTaskIdText())) << t->getTaskIdText();
    auto ended = Task::getTaskById(running.message);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->getField("TaskState"), "Exception");
    // The task table and its path are global, and the folder is deleted in TearDown, so both are
    // cleared for the next test.
    Task::resetForTest();
    Task::setLogPath("");
}

// Two stops asked for at once (two supervisor connections, or a signal
// beside one): the second runs none of the stop's steps; it waits for the
// first and answers its result.
TEST_F(MonitorTest, ASecondStopWhileOneRunsWaitsForItAndAnswersItsResult) {
    // The log is the sole sign that the second stop has begun to wait, so the capture must be in
    // place before the threads start.
    auto capture = LogCapture::onCommonLogger();
    LibAdapter::registry().add<HeldStopService>("test.fake.HeldStopService");
    LibAdapter::setOLVUClassPath(Json{{"HeldStop", {{"class", "test.fake.HeldStopService"}, {"keys", ""}}},
                                      {"BeforeTimer", "HeldStop"}});
    g_stopGate.reset();
    // Each answer is written by one thread and read after its join, so no lock is needed.
    // secondDone is read while its thread still runs and therefore is atomic.
    Json firstAnswer, secondAnswer;
    std::atomic<bool> secondDone{false};
    std::thread first([&] { firstAnswer = Monitor::stopTimers(); });
    // The first stop must be held inside the service before the second begins. EXPECT is used up
    // to the joins, because an ASSERT would leave the function with a joinable std::thread, whose
    // destructor ends the program.
    EXPECT_TRUE(eventually([] { return g_stopGate.enteredCount() == 1; }));
    std::thread second([&] {
        secondAnswer = Monitor::stopTimers();
        secondDone = true;
    });
    // The second stop says that it waits for the first; run again, it would
    // reach the held service a second time.
    EXPECT_TRUE(eventually([&] {
        return capture->has("A stop of the timers is under way, waiting for its result.") ||
               g_stopGate.enteredCount() > 1 || secondDone;
    }));
    EXPECT_EQ(g_stopGate.enteredCount(), 1);
    EXPECT_FALSE(secondDone);
    g_stopGate.release();
    first.join();
    second.join();
    EXPECT_EQ(firstAnswer, P(0, "Stop timer successfully."));
    EXPECT_EQ(secondAnswer, P(0, "Stop timer successfully."));
    // Still 1 after both answers: the second stop did not run the steps after the first had ended
    // either.
    EXPECT_EQ(g_stopGate.enteredCount(), 1);
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Timers are already stopped."));
    // Puts the common logger back to its plain state after the capture.
    Logger::resetForTest();
}

// A stop while a first pass is still running ends the waiting start at once.
TEST_F(MonitorTest, StopEndsATimerStartThatWaitsForAFirstPass) {
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    // Two ids: the pass paces its reads with 0.1 s waits on the standing clock.
    g_world.set(Json{{"a", 1}, {"b", 2}});
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                             {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    // Once the timer exists the start is past its set-up and waits for the first pass, which is
    // the moment this test wants to stop.
    ASSERT_TRUE(eventually([] { return LibAdapter::getOlvuTimers().size() == 1; }));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(2, "thread is running"));
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    ASSERT_TRUE(eventually([] { return Monitor::checkStartTimersThread() != P(2, "thread is running"); }));
    // The timers had been created when the stop came, so the start reports success, not "Timer run
    // canceled." as a start stopped before creating them does.
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(0, "Timer initialize success."));
}

// A stop during the timer start: the first pass under way ends before the
// "BeforeTimer" services stop (the registration's unregistration is the
// last frame the BMC gets), and the stop's end follows both.
TEST_F(MonitorTest, AStopDuringTheTimerStartEndsTheFirstPassesBeforeTheServicesStop) {
    LibAdapter::registry().add<NumberedService<1>>("test.fake.S1");
    LibAdapter::setOLVUClassPath(Json{{"Held", {{"class", "test.fake.HeldModel"}, {"keys", ""}}},
                                      {"S1", {{"class", "test.fake.S1"}, {"keys", ""}}},
                                      {"BeforeTimer", "S1"}});
    useTimers(Json{{"Held", {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                             {"action", {{"Held_All", Json::object()}}}}}});
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    // The first pass now sits in the gate, so the stop below surely meets it halfway.
    ASSERT_TRUE(eventually([] { return g_gate.isEntered(); }));
    // stopTimers blocks until the pass ends, so another thread has to open the gate. The 300 ms
    // give the stop time to get under way. "released" is logged before the gate opens, which fixes
    // its place ahead of the end of the pass.
    std::thread letGo([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_services.add("released");
        g_gate.release();
    });
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    g_services.add("stopped");
    letGo.join();
    auto calls = g_services.get();
    // Gives the position of an entry in the log, or the size of the log if it is absent.
    auto at = [&](const std::string& what) {
        return std::find(calls.begin(), calls.end(), what) - calls.begin();
    };
    // An absent entry would rank behind the others and could satisfy the first comparison below,
    // so the presence of this one is checked by itself.
    ASSERT_LT(at("Held pass end"), static_cast<long>(calls.size()));
    EXPECT_LT(at("released"), at("Held pass end"));
    EXPECT_LT(at("Held pass end"), at("S1 STOP")) << ::testing::PrintToString(calls);
    EXPECT_LT(at("S1 STOP"), at("stopped"));
}

TEST_F(MonitorTest, TimerStartWaitsForTheStartUpAndStopCancelsIt) {
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 60}, {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    // 0 means that the agent's start-up is not done, so the start thread waits and creates
    // nothing.
    LibAdapter::setTimerRunningState(0);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(2, "thread is running"));
    clock->advance(5);
    // Passing time does not replace the start-up signal: after 5 s there is still no timer.
    EXPECT_TRUE(LibAdapter::getOlvuTimers().empty());
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    ASSERT_TRUE(eventually([] { return Monitor::checkStartTimersThread() != P(2, "thread is running"); }));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(0, "Timer run canceled."));
    EXPECT_TRUE(LibAdapter::getOlvuTimers().empty());
    // "Svc" is in both lists and stops once for each. "Bad" has no stop method, and that neither
    // leaves an entry nor spoils the stop's answer.
    EXPECT_EQ(g_services.get(), (std::vector<std::string>{"Svc STOP", "Svc STOP"}));
}

TEST_F(MonitorTest, StartAfterTimerRunsTheAfterListIgnoringFailures) {
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::startAfterTimer(), P(0, "Start after timer completed."));
    // "Bad" fails first, and "Svc" behind it starts all the same.
    EXPECT_EQ(g_services.get(), (std::vector<std::string>{"Bad START", "Svc START"}));
}

TEST_F(MonitorTest, DisabledPcieSwitchTimerUnloadsTheDpcDriver) {
    // A small copy of the host's /sys, with the module's folder in it, makes the driver look
    // loaded.
    fs::create_directories(root / "host/sys/module/dpc");
    std::ofstream(root / "host/sys/module/dpc/version") << "1.0\n";
    HostPath::setRoot((root / "host").string());
    fs::create_directories(root / "tools");
    fs::path marker = root / "rmmod.called";
    {
        std::ofstream script(root / "tools/rmmod");
        script << "#!/bin/sh\necho \"$@\" >> " << marker.string() << "\n";
    }
    fs::permissions(root / "tools/rmmod", fs::perms::owner_all);
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The tools folder goes first in the search path, so the script is found ahead of the system's
    // own rmmod.
    setenv("PATH", ((root / "tools").string() + ":" + oldPath).c_str(), 1);

    // Neither call may unload anything: the first timer is enabled, and the second is not the PCIe
    // switch's. The marker must still be absent after both.
    Monitor::removeDPCMod("PCIeSwitch", true);
    Monitor::removeDPCMod("Nic", false);
    EXPECT_FALSE(fs::exists(marker));
    // The timer's name is matched without regard to case.
    Monitor::removeDPCMod("pcieSWITCH", false);
    // The environment belongs to the whole process, so the path is put back before anything is
    // checked.
    setenv("PATH", oldPath.c_str(), 1);
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "dpc");
}

TEST_F(MonitorTest, InProcessTransport) {
    ctx->state.OlvuToken = "tok";
    // No start was asked for, so the method answers null, which the transport turns into the text
    // "None" with code 0.
    EXPECT_EQ(Monitor::libCallback(R"({"method": "checkStartTimersThread"})"), P(0, "None"));
    // Code 0 says that the call itself went through; the refusal is in the message, as a status of
    // 400.
    EXPECT_EQ(Monitor::libCallback("not json"), P(0, R"({"status": 400, "message": "Request data is invalid."})"));
    Json hb = Monitor::libCallback(R"({"method": "socketHeartBeat"})");
    EXPECT_EQ(hb[0], 0);
    EXPECT_NE(hb[1].get<std::string>().find("\"exceptionCnt\": 0"), std::string::npos);
    // The line is written as a Python list with single quotes, and two line feeds mark its end.
    EXPECT_EQ(Monitor::resultLine(P(0, "OK")), "[0, 'OK']\n\n");
}

TEST_F(MonitorTest, FailedTimerStartIsRecordedAndMayBeRetried) {
    Clock::set(std::make_shared<FakeClock>(1700000000.0, true));
    // An array in place of an object of timers cannot be set up, which makes the start fail.
    LibAdapter::setOlvuTimersCfg(Json::array({1, 2}));
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::startTimers(), P(1, "Timer initialize failed."));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(1, "Timer initialize error."));
    // A timer whose settings are refused finishes its first pass at once.
    useTimers(Json{{"Fake", {{"enabled", false}, {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    // The failure above did not leave the timers marked as started, so a second try with a usable
    // configuration goes through.
    EXPECT_EQ(Monitor::startTimers(), P(0, "Timer initialize completed."));
    ASSERT_NE(timer("Fake"), nullptr);
    timer("Fake")->join();
    EXPECT_EQ(timer("Fake")->getErrorMsg(), "Timer is disabled.");
    // A disabled timer collects nothing, so the sink stays empty.
    EXPECT_TRUE(sink->get().empty());
}

// A timer thread that cannot be created fails the timer start, which may be
// tried again; the start thread itself likewise.
TEST_F(MonitorTest, TimerThreadsThatCannotBeCreatedFailTheStart) {
    Clock::set(std::make_shared<FakeClock>(1700000000.0, true));
    useTimers(Json{{"Fake", {{"enabled", false}, {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    LibAdapter::setTimerRunningState(1);
    // With -1 the creations keep failing until the 0 below, so both the start thread and, in the
    // direct call, the timer's thread are refused.
    threads::failCreationsForTest(-1);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(1, "Thread start failed."));
    EXPECT_EQ(Monitor::startTimers(), P(1, "Timer initialize failed."));
    threads::failCreationsForTest(0);
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(1, "Timer initialize error."));
    // The same configuration now starts, so the failed tries left nothing behind that blocks a new
    // one.
    EXPECT_EQ(Monitor::startTimers(), P(0, "Timer initialize completed."));
    ASSERT_NE(timer("Fake"), nullptr);
    timer("Fake")->join();
}

// A BMC that does not take the events holds neither the timer start nor the
// timer passes: the events wait in the sender's queue, one post is under
// way, and the passes go on storing what they read. Its stop ends that post.
TEST_F(MonitorTest, EventPostsHoldNeitherTheTimerStartNorThePasses) {
    // The passes below come at intervals of one second without the test advancing the time, so
    // this test does not use a standing clock.
    Clock::set(std::make_shared<FakeClock>());
    auto held = std::make_shared<HoldingSink>();
    // The sink is exchanged before the sender starts, so that the very first post is already held.
    ctx->eventSink = held;
    // minIntervalTime is lowered to 1 as well: its default is 5, and an interval of 1 would be
    // refused as too short.
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                             {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    ASSERT_TRUE(LibAdapter::startEventSender());
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    ASSERT_TRUE(eventually([] { return Monitor::checkStartTimersThread() != P(2, "thread is running"); }));
    EXPECT_EQ(Monitor::checkStartTimersThread(), P(0, "Timer initialize success."));
    // The first added event is still with the BMC.
    ASSERT_TRUE(eventually([&] { return held->enteredCount() == 1; }));
    EXPECT_TRUE(held->get().empty());
    // Later passes store what they read meanwhile.
    g_world.set(Json{{"a", 7}, {"b", 2}});
    // Value 7 can come only from a pass that read the changed host, and the first post is still
    // held at this time.
    EXPECT_TRUE(eventually([] {
        auto a = LibAdapter::getExistResource("Fake", "All", {"a"});
        return a && (*a)["Value"] == 7;
    }));
    // Still one post under way: the event for b waits in the queue and is not sent beside the
    // first.
    EXPECT_EQ(held->enteredCount(), 1);
    // The BMC takes them: the queued events follow, each once.
    held->release();
    EXPECT_TRUE(eventually([&] { return held->get().size() >= 3; }));
    auto posts = held->get();
    // Guards the indexing below. Three posts are expected at least, two additions and the update
    // of a.
    ASSERT_GE(posts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(posts.begin(), posts.begin() + 2),
              (std::vector<std::string>{"ResourceAdded Fake a", "ResourceAdded Fake b"}));
    // The update was queued after both additions, so it must arrive behind them.
    EXPECT_EQ(posts[2], "ResourceUpdated Fake a");
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
}

// The stop ends a post that the BMC holds: the sender does not wait for it.
TEST_F(MonitorTest, StopEndsAnEventPostTheBmcHolds) {
    auto held = std::make_shared<HoldingSink>();
    ctx->eventSink = held;
    useTimers(Json{{"Fake", {{"enabled", true}, {"intervalTime", 3600}, {"action", {{"Fake_All", {{"hasList", true}}}}}}}});
    ASSERT_TRUE(LibAdapter::startEventSender());
    // The events are put in by hand and no timer is started; this test is about the sender and the
    // stop alone.
    LibAdapter::sendEventRequest("Fake", LibAdapter::ResourceUpdated, "a");
    LibAdapter::sendEventRequest("Fake", LibAdapter::ResourceUpdated, "b");
    // The post for a must be inside the sink, and b behind it in the queue, before the stop comes.
    ASSERT_TRUE(eventually([&] { return held->enteredCount() == 1; }));
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    // The post under way ended at the stop; the one still queued waits in
    // the pending table for a later resend.
    EXPECT_EQ(held->get(), (std::vector<std::string>{"ResourceUpdated Fake a"}));
    Json pending = LibAdapter::getEventResources();
    EXPECT_TRUE(pending["ResourceUpdated"].contains("Fake_a_None_None_None"));
    EXPECT_TRUE(pending["ResourceUpdated"].contains("Fake_b_None_None_None"));
}

namespace {

// The slow-disk detector measuring one drive whose counters never move: its
// first counter read marks the pass as sampling (g_gate), and the pass's end
// is recorded among the services' calls.
class SamplingSlowDisk : public ::SlowDisk {
public:
    // Names this class's own methods, so that calls by name reach the versions below, which write
    // to the log, and not those of the base class.
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .read("getAllInfo", &SamplingSlowDisk::getAllInfo, 0, 0)
                                         .request("stopRequest", &SamplingSlowDisk::stopRequest, 0, 0);
        return t;
    }
    Json getAllInfo(const CallArgs& args) {
        ::SlowDisk::getAllInfo(args);
        // Logged after the base class has returned, so the entry marks the true end of the
        // sampling.
        g_services.add("SlowDisk pass end");
        return nullptr;
    }
    Json stopRequest(const CallArgs& args) {
        // Logged before the base class acts, so the entry marks when the stop reached the service.
        g_services.add("SlowDisk STOP");
        return ::SlowDisk::stopRequest(args);
    }
    // Called from the measuring thread for each counter read. It stores the same line of counters
    // every time, for sdb, the drive that SetUp registers.
    bool getDiskIOStat(StatTable& stats) override {
        {
            std::lock_guard<std::mutex> g(g_gate.m);
            ++g_gate.entered;
        }
        g_gate.cv.notify_all();
        return storeDiskStats(stats, "   8      16 sdb 10 0 80 0 0 0 0 0 0 30 30 0 0 0 0 0 0\n");
    }
};

class MonitorSlowDiskTest : public MonitorTest {
protected:
    // The base comes first, since it creates the folder and the registry that the rest relies on.
    // The ini file switches the slow-disk detection on.
    void SetUp() override {
        MonitorTest::SetUp();
        std::ofstream(root / "config" / "Olvu.ini") << "[Olvu_System]\nOlvu_support_slow_drive_limit=true\n";
        fs::create_directories(root / "log");
        Drives::resetForTest();
        SlowDisk::resetForTest();
        // Ties the drive's location to the device sdb, the name in the counter line above. The
        // test asks for the status by the same location.
        Drives::setDriveInfoDict("PCH_0000:00:17.0_ata1", "sdb", "HDD", "SN1");
        LibAdapter::registry().add<SamplingSlowDisk>("test.fake.SamplingSlowDisk");
        LibAdapter::registry().add<NumberedService<1>>("test.fake.S1");
        // The list stops from its end, so SlowDisk, placed after S1, must be stopped before it.
        LibAdapter::setOLVUClassPath(Json{{"SlowDisk", {{"class", "test.fake.SamplingSlowDisk"}, {"keys", ""}}},
                                          {"S1", {{"class", "test.fake.S1"}, {"keys", ""}}},
                                          {"BeforeTimer", "S1,SlowDisk"}});
    }
    // The base stops the timers first; the drive tables are cleared after that, so no pass finds
    // them emptied halfway.
    void TearDown() override {
        MonitorTest::TearDown();
        SlowDisk::resetForTest();
        Drives::resetForTest();
        Logger::resetForTest();
    }
};

}  // namespace

// A slow-disk pass samples for minutes on its own waits: the stop ends them
// at once, so the pass ends before the stop gives up waiting for it (no
// "still running its pass") and before the "BeforeTimer" services stop. The
// cut period is not judged. The clock stands still: only the stop can end
// the sampling.
TEST_F(MonitorSlowDiskTest, AStopEndsASlowDiskPassUnderWay) {
    auto capture = LogCapture::onCommonLogger();
    Clock::set(std::make_shared<FakeClock>(1700000000.0, false));
    useTimers(Json{{"SlowDisk", {{"enabled", true}, {"isLocal", true}, {"intervalTime", 60}, {"runTimes", 0},
                                 {"action", {{"SlowDisk_All", Json::object()}}}}}});
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::runStartTimersThread(), P(0, "Thread is start success"));
    // The first counter read has been made, so the pass is inside its sampling when the stop
    // comes.
    ASSERT_TRUE(eventually([] { return g_gate.isEntered(); }));
    EXPECT_EQ(Monitor::stopTimers(), P(0, "Stop timer successfully."));
    EXPECT_FALSE(capture->has("still running its pass"));
    auto slowDiskTimer = timer("SlowDisk");
    ASSERT_TRUE(slowDiskTimer);
    // The deadline is the present moment: this does not wait, it asks whether the pass has already
    // ended by the time stopTimers returns.
    EXPECT_TRUE(slowDiskTimer->waitEnded(std::chrono::steady_clock::now()));
    auto calls = g_services.get();
    auto at = [&](const std::string& what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
    // Makes sure that the end was logged at all, and prints the calls if it was not.
    ASSERT_LT(at("SlowDisk pass end"), static_cast<long>(calls.size())) << ::testing::PrintToString(calls);
    EXPECT_LT(at("SlowDisk pass end"), at("SlowDisk STOP")) << ::testing::PrintToString(calls);
    EXPECT_LT(at("SlowDisk STOP"), at("S1 STOP")) << ::testing::PrintToString(calls);
    EXPECT_FALSE(capture->has("risk value is"));
    // The cut sampling left the drive's status at 0, so a stop does not mark a drive as slow.
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("PCH_0000:00:17.0_ata1"), 0);
}
