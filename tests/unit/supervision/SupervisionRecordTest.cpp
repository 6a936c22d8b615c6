// The end check of the whole-agent tests: what the supervisor stand-in
// recorded of a run, and the sanitizer reports left in the run's report
// directory, each fail the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/manager/ThreadStacks.h"
#include "tests/support/DemoRun.h"
#include "tests/support/GroupProcess.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct RecordCase {
    const char* name;
    std::string record;                   // run/supervisor.record
    std::vector<std::string> reportFiles;  // files in run/sanitizer
    std::vector<std::string> faults;      // expected, with <root> for the root
};

TEST(supervisionRecord, EveryRecordedFaultAndEveryReportFileFailsTheRun) {
    const std::vector<RecordCase> cases = {
        {"clean run", "", {}, {}},
        {"restarted monitor",
         "monitor ended (signal 6), restarting the agent\nmonitor had ended before the stop (signal 6)\n",
         {},
         {"monitor ended (signal 6), restarting the agent", "monitor had ended before the stop (signal 6)"}},
        {"failure on the stop", "redfish ended on the stop with exit code 1\n", {},
         {"redfish ended on the stop with exit code 1"}},
        // A report the supervisor saw is listed once; one written after its
        // stop (the simulated BMC's, the forwarding daemon's) is found in the
        // directory.
        {"reports",
         "sanitizer report <root>/run/sanitizer/asan.100\n",
         {"asan.100", "ubsan.200"},
         {"sanitizer report <root>/run/sanitizer/asan.100", "sanitizer report <root>/run/sanitizer/ubsan.200"}},
    };
    for (const auto& c : cases) {
        TempDir dir("supervision");
        const fs::path root = dir.dir();
        auto fill = [&](std::string s) {
            for (size_t at; (at = s.find("<root>")) != std::string::npos;) s.replace(at, 6, root.string());
            return s;
        };
        fs::create_directories(root / "run/sanitizer");
        if (!c.record.empty()) std::ofstream(root / "run/supervisor.record") << fill(c.record);
        for (const auto& f : c.reportFiles) std::ofstream(root / "run/sanitizer" / f) << "==1==ERROR: a report\n";
        std::vector<std::string> want;
        for (const auto& f : c.faults) want.push_back(fill(f));
        auto got = supervisionFaults(root);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
}

}  // namespace

// A monitor that never gives its start result: the supervisor's output shows
// where it stood (the end of its log and its threads) before it is ended, so
// that a start that hangs on a loaded machine can be read from the test's
// failure.
TEST(supervisionStart, AStartWithoutResultShowsTheEndOfTheLogAndTheThreads) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    TempDir root("olvu_sup_hang");
    fs::create_directories(root.dir() / "bin");
    fs::create_directories(root.dir() / "config");
    fs::create_directories(root.dir() / "log");
    for (const char* program : {"bin/Monitor", "bin/Olvu_RedfishMain"}) {
        std::ofstream(root.dir() / program) << "#!/bin/sh\necho half a result\nexec sleep 600\n";
        fs::permissions(root.dir() / program, fs::perms::owner_all);
    }
    std::ofstream(root.dir() / "config/Olvu.ini") << "[Olvu_System]\nOlvu_socket_port=" << freeLoopbackPort() << "\n";
    std::ofstream(root.dir() / "log/common.log") << "INFO Register is START.\n";
    GroupProcess sup({(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.dir().string(),
                      "--ready-timeout", "1"},
                     {});
    ASSERT_TRUE(sup.waitLine("supervisor: the agent did not start", std::chrono::seconds(60))) << sup.transcript();
    const std::string out = sup.transcript();
    EXPECT_NE(out.find("supervisor: monitor gave no start result within 1 s; the end of log/common.log:\n"
                       "supervisor:   INFO Register is START.\n"),
              std::string::npos)
        << out;
    // The debugger is one of the packages the test command installs; where
    // the kernel lets no process attach to a sibling (a container without
    // CAP_SYS_PTRACE under a descendants-only ptrace rule), it can only say
    // why, and the supervisor says so.
    if (sim::mayTraceSiblings()) {
        EXPECT_NE(out.find("supervisor: the monitor's threads:"), std::string::npos) << out;
        EXPECT_NE(out.find("sleep"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("supervisor: the debugger could not show the monitor's threads:"), std::string::npos)
            << out;
    }
}
