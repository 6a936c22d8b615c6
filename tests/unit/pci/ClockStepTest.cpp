// Refresh intervals are measured on the monotonic clock: when the wall clock
// steps back (a time correction), every cache and timer still refreshes once
// its interval has passed, instead of waiting for as long as the step.
#include <functional>

#include "lib/Linux/nic/InfinibandSff.h"
#include "lib/common/cdev/CharDevice.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "tests/unit/pci/PciTestSupport.h"

using namespace pcitest;

namespace {

class clockStep : public PciFixture {
protected:
    // Lines in a tool's run log (one per run).
    int runs(const std::string& name) {
        std::ifstream in(install / (name + ".runs"));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    std::string countingTool(const std::string& name, const std::string& output) {
        return "echo run >>" + (install / (name + ".runs")).string() + "\necho '" + output + "'\n";
    }
};

}  // namespace

TEST_F(clockStep, RefreshesFollowTheMonotonicClockWhenTheWallClockStepsBack) {
    struct Case {
        const char* place;
        double interval;
        std::function<void()> setUp;
        // Makes the place refresh if it is due; true when it did.
        std::function<bool()> refreshed;
    };
    std::string mdstat = "Personalities : [raid1]";
    Drives drive;
    double last = 0;
    const Case cases[] = {
        {"RAID status cache (/proc/mdstat)", 5,
         [&] { host->write("/proc/mdstat", mdstat); },
         [&] {
             // A new content each time: the cache shows it once it was read.
             host->write("/proc/mdstat", mdstat += "x");
             return Linux::BaseLibClass::getMdstatFileCache().dump().find(mdstat) !=
                    std::string::npos;
         }},
        {"SMART refresh of a drive", Drives::SmartInterval,
         [&] {
             Drives::resetForTest();
             installFile(Drives::SMART_READER, "");
             fs::copy_file(install / "tools" / "sdinfo", install / Drives::SMART_READER,
                           fs::copy_options::overwrite_existing);
             ::chmod((install / Drives::SMART_READER).c_str(), 0755);
         },
         [&] {
             const int before = runs("sdinfo");
             drive.getSmartInfo("RAID0_0");
             return runs("sdinfo") > before;
         }},
        {"InfiniBand tool check", 60, [&] { Linux::InfinibandSff::resetForTest(); },
         [&] {
             const int before = runs("mlxlink");
             Linux::InfinibandSff::checkTool();
             return runs("mlxlink") > before;
         }},
        {"interval check", 30, [&] { last = Clock::get()->monotonic(); },
         [&] {
             if (!CommonMethods::checkTimeInterval(last, 30)) return false;
             last = Clock::get()->monotonic();
             return true;
         }},
        {"character device error report", CharDevice::cdevErrorReportInterval, [] { CharDevice::reportError(); },
         [] { return CharDevice::reportError(); }},
    };
    tool("sdinfo", countingTool("sdinfo", "Vendor: X"));
    tool("mlxlink", countingTool("mlxlink", "mlxlink 1.0"));
    for (const auto& c : cases) {
        c.setUp();
        c.refreshed();  // the first reading (or whatever is due now)
        EXPECT_FALSE(c.refreshed()) << c.place << ": refreshed before its interval";
        // The wall clock goes back a day; then the interval passes.
        clock->setNow(clock->now() - 86400);
        clock->advance(c.interval + 1);
        EXPECT_TRUE(c.refreshed()) << c.place << ": no refresh after the interval";
    }
}
