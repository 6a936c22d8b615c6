// One owner per long-lived object: the engine serialises the calls on one
// collector instance, and other code reads it only through a copy taken under
// the object's lock. Run these under the thread-checking build too.
#include <atomic>
#include "bin/ObjectOwner.h"
#include <thread>
#include <vector>

#include "EngineFixture.h"

namespace {

// A collector that keeps state in plain members and in its attribute table,
// reassigned on every read, as the storage and network collectors do.
class BusyCollector : public BaseLibClass {
public:
    BusyCollector() : BaseLibClass(Bare{}) { setAttr("Name", Json()); }
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &BusyCollector::getAllInfo, 0, 1);
        return t;
    }
    Json getAllInfo(const CallArgs& args) {
        const int cycles = cyclesTimes();
        lastId_ = "item-" + std::to_string(cycles) + std::string(64, 'x');
        setAttr("Name", lastId_);
        setAttr("Cycles", cycles);
        // A member list that grows and shrinks: the table is rebuilt.
        for (int i = 0; i < 8; ++i) setAttr("Slot" + std::to_string(i), lastId_);
        for (int i = 0; i < 8; ++i) delAttr("Slot" + std::to_string(i));
        std::this_thread::yield();
        // Another caller's context set in between would show here.
        setAttr("CyclesAtEnd", cyclesTimes());
        return nullptr;
    }

private:
    std::string lastId_;
};

}  // namespace

class Ownership : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ctx->registry.add<BusyCollector>("tests.fake.BusyCollector");
        Json map = fakeClassMap();
        map["Busy"] = {{"class", "tests.fake.BusyCollector"}, {"keys", ""}};
        LibAdapter::setOLVUClassPath(map);
    }
};

// Two timers (say DiskEvent and Drives) read the same long-lived object: each
// runs with its own pass count and renders its own answer whole.
TEST_F(Ownership, TimersOnOneObjectRunOneAtATime) {
    std::atomic<int> mixed{0};
    std::vector<std::thread> timers;
    for (int t = 1; t <= 3; ++t)
        timers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Json r = LibAdapter::getResourceInfo("Busy", "All", false, false, items("md0"), t);
                const Json& m = r["message"];
                if (r["status"] != 200 || m["Cycles"] != t || m["CyclesAtEnd"] != t ||
                    m["Name"] != "item-" + std::to_string(t) + std::string(64, 'x') || m.contains("Slot0"))
                    ++mixed;
            }
        });
    for (auto& th : timers) th.join();
    EXPECT_EQ(mixed.load(), 0);
}

// Code that needs another model's collector gets a copy taken under the
// object's lock, never the live object its timer writes.
TEST_F(Ownership, SnapshotsAreCopiesTakenUnderTheObjectsLock) {
    ASSERT_EQ(LibAdapter::getResourceInfo("Busy", "All", false, false, items("md0"), 1)["status"], 200);
    auto live = LibAdapter::getClassObjectByItems("Busy", items("md0"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(owner::snapshot<BusyCollector>("Busy", items("none")), nullptr);
    EXPECT_EQ(owner::snapshot<FakeNic>("Busy", items("md0")), nullptr);  // another class

    std::atomic<bool> stop{false};
    std::thread timer([&] {
        for (int i = 0; !stop; ++i) LibAdapter::getResourceInfo("Busy", "All", false, false, items("md0"), 1 + i % 5);
    });
    int torn = 0;
    for (int i = 0; i < 300; ++i) {
        auto copy = owner::snapshot<BusyCollector>("Busy", items("md0"));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), live.get());
        const Json info = CommonMethods::getJsonInfo(*copy);
        if (info["Cycles"] != info["CyclesAtEnd"] || info.contains("Slot0")) ++torn;
    }
    stop = true;
    timer.join();
    EXPECT_EQ(torn, 0);
}
