/*
 * Checks how paths are joined under a changeable host root, and how the fake and the system clock
 * wait and are interrupted. The root is process-wide, so both path tests set it back to "/" at the
 * end. The clock tests each use their own clock and share nothing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/common/host/HostPath.h"
#include "lib/common/time/Clock.h"

TEST(HostPath, JoinsUnderRoot) {
    EXPECT_EQ(HostPath::get("/sys/bus/pci"), "/sys/bus/pci");
    // The trailing slash must not lead to a double one in the joined path.
    HostPath::setRoot("/tmp/fake/");
    EXPECT_EQ(HostPath::get("/sys/bus/pci"), "/tmp/fake/sys/bus/pci");
    HostPath::setRoot("/");
    EXPECT_EQ(HostPath::get("/proc/mdstat"), "/proc/mdstat");
}

// The root a demo run's supervisor names: only an absolute directory is taken.
TEST(HostPath, RootFromTheEnvironment) {
    const char* saved = std::getenv("OLVU_HOST_ROOT");
    // Copied because a later setenv may invalidate the pointer from getenv; after this, saved only
    // tells whether the variable was set.
    std::string keep = saved ? saved : "";
    std::string dir = std::filesystem::temp_directory_path() / ("hostroot_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* value;  // nullptr: unset
        bool taken;
        bool error;
    } cases[] = {{nullptr, false, false}, {"", false, false}, {"relative/dir", false, true},
                 {"/nonexistent/olvu-demo", false, true}, {dir.c_str(), true, false}};
    for (const auto& c : cases) {
        HostPath::setRoot("/");
        if (c.value)
            setenv("OLVU_HOST_ROOT", c.value, 1);
        else
            unsetenv("OLVU_HOST_ROOT");
        std::string why;
        std::string got = HostPath::setRootFromEnvironment(&why);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(got, c.taken ? dir : "");
        EXPECT_EQ(HostPath::root(), c.taken ? dir : "/");
        EXPECT_EQ(!why.empty(), c.error) << why;
    }
    // Relies on the accepted directory being the last case, so its root is still in force.
    EXPECT_EQ(HostPath::get("/proc/meminfo"), dir + "/proc/meminfo");
    HostPath::setRoot("/");
    if (saved)
        setenv("OLVU_HOST_ROOT", keep.c_str(), 1);
    else
        unsetenv("OLVU_HOST_ROOT");
    std::filesystem::remove_all(dir);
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
    // The loop above makes sure the wait has begun; an earlier advance would not count towards its
    // 10 seconds.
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
    // Triggered before the wait starts, so the 30 seconds must be skipped altogether.
    intr.trigger();
    double t0 = c.monotonic();
    EXPECT_TRUE(c.waitFor(30, &intr));
    EXPECT_LT(c.monotonic() - t0, 1.0);
}
