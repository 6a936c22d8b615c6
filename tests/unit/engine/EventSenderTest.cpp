// The event sender's queue: bounded, an event already on its way is not
// queued twice (but a later one of another type is), the resend passes run
// on the sender's thread, and what is left at the stop goes to the pending
// table.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bin/AgentContext.h"
#include "bin/EventSender.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// A delivery whose first post waits until it is let go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool stopping = false;
    int entered = 0;
    std::vector<std::string> posted;  // "type key"
    std::vector<std::string> overflow;
    int passes = 0;

    EventSender::Delivery delivery() {
        EventSender::Delivery d;
        d.post = [this](const Json& model, const std::string& type, const ItemLevels& items) {
            std::unique_lock<std::mutex> lk(m);
            ++entered;
            cv.wait(lk, [this] { return open || stopping; });
            posted.push_back(type + " " + model.get<std::string>() + " " + items[0].get<std::string>());
        };
        d.resendPass = [this] {
            std::lock_guard<std::mutex> g(m);
            ++passes;
        };
        d.setStopping = [this](bool s) {
            {
                std::lock_guard<std::mutex> g(m);
                stopping = s;
            }
            cv.notify_all();
        };
        return d;
    }
    void letGo() {
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
    }
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> g(m);
        return f();
    }
};

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

class EventSenderTest : public ::testing::Test {
protected:
    void SetUp() override { AgentContext::install(std::make_shared<AgentContext>()); }
    void TearDown() override {
        threads::failCreationsForTest(0);
        AgentContext::install(nullptr);
    }
    Gate gate;
};

ItemLevels ids(const char* a) { return ItemLevels{Json(a), Json(), Json(), Json()}; }

}  // namespace

TEST_F(EventSenderTest, BoundedQueueOneEventPerResourceAndTypeInOrder) {
    EventSender sender(gate.delivery(), 3);
    sender.setOverflow([this](const Json& model, const std::string& type, const ItemLevels& items) {
        std::lock_guard<std::mutex> g(gate.m);
        gate.overflow.push_back(type + " " + model.get<std::string>() + " " + items[0].get<std::string>());
    });
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("a")), EventSender::Queued::NotRunning);
    ASSERT_TRUE(sender.start());
    // The first is taken up at once and held by the BMC.
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("a")), EventSender::Queued::Yes);
    ASSERT_TRUE(eventually([&] { return gate.locked([&] { return gate.entered; }) == 1; }));
    // Queued behind it: a again (not on its way yet), b, and b once more,
    // which is already queued.
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("a")), EventSender::Queued::Yes);
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("b")), EventSender::Queued::Yes);
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("b")), EventSender::Queued::Yes);
    EXPECT_EQ(sender.queuedForTest(), 2u);
    // Another type of b is another event, in its order.
    EXPECT_EQ(sender.post("Nic", "ResourceRemoved", ids("b")), EventSender::Queued::Yes);
    // The queue holds three: the next one does not wait, it is refused.
    EXPECT_EQ(sender.post("Nic", "ResourceAdded", ids("c")), EventSender::Queued::Full);
    EXPECT_TRUE(sender.requestResendPass());
    gate.letGo();
    ASSERT_TRUE(eventually([&] { return sender.idleForTest(); }));
    EXPECT_EQ(gate.locked([&] { return gate.posted; }),
              (std::vector<std::string>{"ResourceUpdated Nic a", "ResourceUpdated Nic a", "ResourceUpdated Nic b",
                                        "ResourceRemoved Nic b"}));
    EXPECT_EQ(gate.locked([&] { return gate.passes; }), 1);
    sender.stop();
    EXPECT_FALSE(sender.running());
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("a")), EventSender::Queued::NotRunning);
    EXPECT_FALSE(sender.requestResendPass());
}

TEST_F(EventSenderTest, StopEndsThePostUnderWayAndHandsTheQueueOn) {
    EventSender sender(gate.delivery());
    sender.setOverflow([this](const Json& model, const std::string& type, const ItemLevels& items) {
        std::lock_guard<std::mutex> g(gate.m);
        gate.overflow.push_back(type + " " + model.get<std::string>() + " " + items[0].get<std::string>());
    });
    ASSERT_TRUE(sender.start());
    sender.post("Nic", "ResourceAdded", ids("a"));
    ASSERT_TRUE(eventually([&] { return gate.locked([&] { return gate.entered; }) == 1; }));
    sender.post("Nic", "ResourceAdded", ids("b"));
    sender.stop();
    EXPECT_EQ(gate.locked([&] { return gate.posted; }), (std::vector<std::string>{"ResourceAdded Nic a"}));
    EXPECT_EQ(gate.locked([&] { return gate.overflow; }), (std::vector<std::string>{"ResourceAdded Nic b"}));
    // It starts again.
    ASSERT_TRUE(sender.start());
    gate.letGo();
    sender.post("Nic", "ResourceAdded", ids("c"));
    EXPECT_TRUE(eventually([&] { return gate.locked([&] { return gate.posted.size(); }) == 2; }));
}

TEST_F(EventSenderTest, AThreadThatCannotStartLeavesTheSenderStopped) {
    EventSender sender(gate.delivery());
    threads::failCreationsForTest(1);
    EXPECT_FALSE(sender.start());
    EXPECT_FALSE(sender.running());
    EXPECT_EQ(sender.post("Nic", "ResourceUpdated", ids("a")), EventSender::Queued::NotRunning);
    EXPECT_TRUE(sender.start());
    EXPECT_TRUE(sender.running());
}
