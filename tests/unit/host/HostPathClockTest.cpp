#include <gtest/gtest.h>

#include <thread>

#include "lib/common/host/HostPath.h"
#include "lib/common/time/Clock.h"

TEST(HostPath, JoinsUnderRoot) {
    EXPECT_EQ(HostPath::get("/sys/bus/pci"), "/sys/bus/pci");
    HostPath::setRoot("/tmp/fake/");
    EXPECT_EQ(HostPath::get("/sys/bus/pci"), "/tmp/fake/sys/bus/pci");
    HostPath::setRoot("/");
    EXPECT_EQ(HostPath::get("/proc/mdstat"), "/proc/mdstat");
}

TEST(Clock, FakeAutoAdvancesOnWait) {
    FakeClock c(100.0);
    EXPECT_FALSE(c.waitFor(3600));
    EXPECT_DOUBLE_EQ(c.now(), 3700.0);
}

TEST(Clock, ManualWaitEndsOnAdvanceOrInterrupt) {
    auto c = std::make_shared<FakeClock>(0.0, false);
    Interrupt intr;
    bool stopped = false;
    std::thread t([&] { stopped = c->waitFor(10, &intr); });
    while (c->waits() == 0) std::this_thread::yield();
    c->advance(10);
    t.join();
    EXPECT_FALSE(stopped);
    std::thread t2([&] { stopped = c->waitFor(1e9, &intr); });
    intr.trigger();
    t2.join();
    EXPECT_TRUE(stopped);
}

TEST(Clock, SystemWaitInterruptsPromptly) {
    SystemClock c;
    Interrupt intr;
    intr.trigger();
    double t0 = c.monotonic();
    EXPECT_TRUE(c.waitFor(30, &intr));
    EXPECT_LT(c.monotonic() - t0, 1.0);
}
