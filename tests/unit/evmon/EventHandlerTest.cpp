// The event dispatcher: queue, routing by event kind, start order, stop, and
// failures of monitors and handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "tests/unit/evmon/EvmonSupport.h"

namespace {

using evtest::EvmonFixture;

// Journal of what the fake monitors were asked to do.
struct Journal {
    // The dispatcher thread adds lines while the test thread reads them, so the three methods
    // below take this lock.
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    // Returns a copy, so a test can search it with iterators while the dispatcher goes on adding
    // lines.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        lines.clear();
    }
};

// The kind picks the monitor of the same name; the text ends up in the journal, and the text
// "fail" makes FakeMonitor throw.
class FakeEvent : public evmon::Event {
public:
    FakeEvent(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
    std::string kind() const override { return kind_; }
    std::string str() const override { return text_; }

private:
    std::string kind_, text_;
};

class FakeMonitor : public evmon::EventMonitor {
public:
    FakeMonitor(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
    std::string monitorName() const override { return name_; }
    void start() override {
        // Written before the throw, so a start that fails still leaves its line in the journal.
        j_.add("start " + name_);
        if (failStart) throw std::runtime_error("cannot open " + name_);
    }
    void stop() override { j_.add("stop " + name_); }
    void handleEvent(const evmon::EventPtr& e) override {
        if (block) {
            // Parks the dispatcher inside the handler. The wait gives up blockMutex, so the test
            // can lock it, see blocked and later call release(). The journal line follows only
            // after that.
            std::unique_lock<std::mutex> g(blockMutex);
            blocked = true;
            blockCv.notify_all();
            blockCv.wait(g, [this] { return !block; });
        }
        // Comes before the throw, so an event that fails counts as handled in the tests.
        j_.add("handle " + name_ + " " + e->str());
        if (e->str() == "fail") throw std::runtime_error("handler broke");
    }
    void setQueue(const evmon::QueuePtr& q) override {
        j_.add("queue " + name_);
        queue = q;
    }
    // Clears the flag under the lock, so a handler about to wait cannot miss the wake-up. On a
    // monitor that is not blocked it changes nothing, which lets TearDown call it for the whole
    // list.
    void release() {
        std::lock_guard<std::mutex> g(blockMutex);
        block = false;
        blockCv.notify_all();
    }
    bool failStart = false;
    bool block = false;
    bool blocked = false;
    std::mutex blockMutex;
    std::condition_variable blockCv;
    evmon::QueuePtr queue;

private:
    std::string name_;
    Journal& j_;
};

class EventHandlerTest : public EvmonFixture {
protected:
    void SetUp() override {
        EvmonFixture::SetUp();
        for (const char* n : {"udev", "Nic", "IP", "IB", "OS", "HBAAndCNA"})
            fakes.push_back(std::make_unique<FakeMonitor>(n, journal));
        for (auto& f : fakes) list.push_back(f.get());
        // The handler is given the address of list, which holds plain pointers into fakes. Both
        // must therefore stay as they are until TearDown passes nullptr.
        Linux::EventHandler::setMonitorsForTest(&list);
    }
    void TearDown() override {
        // Must come first: a dispatcher still parked in a handler could not end, and it would be
        // using a monitor that is about to be destroyed.
        for (auto& f : fakes) f->release();
        Linux::EventHandler::resetForTest();
        Linux::EventHandler::setMonitorsForTest(nullptr);
        EvmonFixture::TearDown();
    }
    void put(const std::string& kind, const std::string& text) {
        Linux::EventHandler::queue()->put(std::make_shared<FakeEvent>(kind, text));
    }
    std::vector<std::string> handled() {
        std::vector<std::string> out;
        // rfind with position 0 matches only at the start of the line, so the queue, start and
        // stop lines are left out.
        for (auto& l : journal.get())
            if (l.rfind("handle ", 0) == 0) out.push_back(l);
        return out;
    }
    // Declared before fakes on purpose: members are destroyed in reverse order, so the monitors go
    // before the journal they refer to.
    Journal journal;
    std::vector<std::unique_ptr<FakeMonitor>> fakes;
    std::vector<evmon::EventMonitor*> list;
};

TEST_F(EventHandlerTest, StartGivesEachMonitorTheQueueThenStartsItInOrder) {
    Linux::EventHandler::start();
    std::vector<std::string> want;
    // The expected lines alternate, queue udev, start udev, queue Nic and so on, so a monitor has
    // its queue before it can produce an event.
    for (const char* n : {"udev", "Nic", "IP", "IB", "OS", "HBAAndCNA"}) {
        want.push_back(std::string("queue ") + n);
        want.push_back(std::string("start ") + n);
    }
    EXPECT_EQ(journal.get(), want);
    EXPECT_TRUE(logs->has("INFO Start EventHandler thread."));
    EXPECT_EQ(fakes[0]->queue, Linux::EventHandler::queue());
    EXPECT_TRUE(Linux::EventHandler::dispatcherRunning());

    journal.clear();
    Linux::EventHandler::stop();
    // Monitors are stopped in the order they were started, not in reverse.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"stop udev", "stop Nic", "stop IP", "stop IB", "stop OS",
                                                       "stop HBAAndCNA"}));
    EXPECT_TRUE(logs->has("INFO Stop EventHandler."));
    EXPECT_FALSE(Linux::EventHandler::dispatcherRunning());
    EXPECT_FALSE(logs->has("Failed to stop eventHandler thread."));
}

TEST_F(EventHandlerTest, EntriesAreRoutedByKindInQueueOrderAndUnknownKindsAndStopMarkersAreSkipped) {
    Linux::EventHandler::start();
    put("IP", "one");
    put("nobody", "dropped");
    // A null entry is the stop marker; found in the queue here, it must not end the dispatcher.
    Linux::EventHandler::queue()->put(nullptr);
    put("udev", "two");
    put("IP", "fail");  // a handler failure is logged at debug level
    put("HBAAndCNA", "three");
    // Six entries go in and four have a monitor. As one thread takes them in order, the entries
    // without a monitor have been passed by the time "three" is handled.
    ASSERT_TRUE(eventually([&] { return handled().size() == 4; }));
    EXPECT_EQ(handled(), (std::vector<std::string>{"handle IP one", "handle udev two", "handle IP fail",
                                                   "handle HBAAndCNA three"}));
    EXPECT_TRUE(logs->has("DEBUG EventHandler error: handler broke"));
    EXPECT_FALSE(logs->has("dropped"));
    EXPECT_TRUE(Linux::EventHandler::dispatcherRunning());
}

TEST_F(EventHandlerTest, EventsLeftInTheQueueByAStopAreHandledAfterTheNextStart) {
    Linux::EventHandler::start();
    Linux::EventHandler::stop();
    // Put in while no dispatcher runs. The queue outlives the stop, so the entry waits for the
    // next start.
    put("OS", "late");
    EXPECT_TRUE(handled().empty());
    Linux::EventHandler::start();
    ASSERT_TRUE(eventually([&] { return handled().size() == 1; }));
    EXPECT_EQ(handled()[0], "handle OS late");
}

TEST_F(EventHandlerTest, AFailingStartEndsTheRequestAndLeavesLaterMonitorsUnstarted) {
    fakes[2]->failStart = true;  // IP
    EXPECT_THROW(Linux::EventHandler::start(), std::runtime_error);
    auto j = journal.get();
    EXPECT_NE(std::find(j.begin(), j.end(), "start IP"), j.end());
    // IB comes right after IP in the list, so its missing start line shows that the loop ended at
    // the exception.
    EXPECT_EQ(std::find(j.begin(), j.end(), "start IB"), j.end());
    // The dispatcher keeps running, and so do the monitors before the failing one.
    EXPECT_TRUE(Linux::EventHandler::dispatcherRunning());

    // Through the engine the START fails.
    fakes[2]->failStart = false;
    // Needed because a start with the dispatcher still running leaves the monitors alone, and the
    // throw expected below would not come.
    Linux::EventHandler::stop();
    // Now the first monitor fails, so Nic is not reached again and its count in the uncleared
    // journal stays at one.
    fakes[0]->failStart = true;
    Linux::EventHandler handler;
    EXPECT_THROW(handler.startRequest(CallArgs{}), std::runtime_error);
    j = journal.get();
    EXPECT_EQ(std::count(j.begin(), j.end(), "start Nic"), 1);  // only from the first start
}

TEST_F(EventHandlerTest, StopWithoutStartAndASecondStopOnlyLogAndStopTheMonitors) {
    Linux::EventHandler::stop();
    Linux::EventHandler::stop();
    auto lines = logs->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Stop EventHandler."), 2);
    EXPECT_FALSE(logs->has("Failed to stop"));
    auto j = journal.get();
    // Monitors are told to stop on both calls, although none was started, so their stop() has to
    // cope with that.
    EXPECT_EQ(std::count(j.begin(), j.end(), "stop udev"), 2);
}

TEST_F(EventHandlerTest, ADispatcherThatDoesNotEndInTimeIsReportedAndTheStopCompletes) {
    // Shortens the wait for the dispatcher, so the test does not sit through the normal one.
    Linux::EventHandler::setStopWaitForTest(0.2);
    fakes[4]->block = true;  // OS
    Linux::EventHandler::start();
    put("OS", "slow");
    // The stop may come only once the dispatcher is inside the OS handler; earlier, it could end
    // in time and no error would be logged.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(fakes[4]->blockMutex);
        return fakes[4]->blocked;
    }));
    Linux::EventHandler::stop();
    EXPECT_TRUE(logs->has("ERROR Failed to stop eventHandler thread."));
    // A new start runs a new dispatcher; the old one ends after its entry
    // and takes nothing more from the queue.
    Linux::EventHandler::start();
    // Released after the new start, so for a moment the old and the new dispatcher are both alive,
    // which is the case under test.
    fakes[4]->release();
    put("IP", "after");
    ASSERT_TRUE(eventually([&] { return handled().size() == 2; }));
    auto h = handled();
    // Two threads write these lines and either may be first, so they are sorted before the
    // comparison.
    std::sort(h.begin(), h.end());
    EXPECT_EQ(h, (std::vector<std::string>{"handle IP after", "handle OS slow"}));
}

TEST_F(EventHandlerTest, ASecondStartWithoutStopKeepsOneDispatcher) {
    Linux::EventHandler::start();
    journal.clear();
    Linux::EventHandler::start();
    // The journal was cleared after the first start, so an empty one shows that the second neither
    // handed out the queue nor started a monitor.
    EXPECT_TRUE(journal.get().empty());
    EXPECT_TRUE(logs->has("EventHandler is already started."));
}

// The six real monitors with an empty timer table (the service started too
// early): everything starts, nothing is marked or refreshed, nothing fails.
class RealMonitorsTest : public EvmonFixture {};

TEST_F(RealMonitorsTest, StartedBeforeTheTimersTheMonitorsMarkNothingAndLogNoError) {
    installConfig(R"({"Nic": {"class": "x", "keys": "0x0200"}, "AfterTimer": "EventHandler"})");
    evmon::UdevMonitor::setSourceNameForTest("kernel");
    tool("ip", "exit 1\n");
    tool("mount", "echo '/dev/vda1 on / type ext4 (rw)'\n");
    LibAdapter::setOlvuTimers({});
    Linux::EventHandler handler;
    // Null is the plain success answer of the request, with no code or message.
    EXPECT_TRUE(handler.startRequest(CallArgs{}).is_null());
    EXPECT_TRUE(evmon::UdevMonitor::instance().observing());
    EXPECT_TRUE(evmon::NicMonitor::instance().keepRunning());
    EXPECT_TRUE(evmon::OSMonitor::instance().keepRunning());
    EXPECT_FALSE(logs->has("Set "));
    EXPECT_TRUE(handler.stopRequest(CallArgs{}).is_null());
    EXPECT_FALSE(evmon::UdevMonitor::instance().observing());
    EXPECT_FALSE(evmon::NicMonitor::instance().keepRunning());
    // rfind gives 0 only for a line that begins with ERROR, so the word further along in a line
    // does not count. The failing line is printed.
    for (const auto& l : logs->lines()) EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
}

TEST_F(RealMonitorsTest, TheEngineReachesTheServiceByItsClassPath) {
    ClassRegistry reg;
    registerEventMonitorClasses(reg);
    // find() returns a factory, and the second pair of parentheses calls it. The lookup goes by
    // this string, not by the C++ name Linux::EventHandler, so the two can differ.
    auto obj = reg.find("lib.Linux.eventMonitor.EventHandler.EventHandler")();
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->hasMethod("startRequest"));
    EXPECT_TRUE(obj->hasMethod("stopRequest"));
}

}  // namespace
