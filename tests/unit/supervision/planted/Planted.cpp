// Planted faults of each kind a test run must see (TestRunScriptTest.cpp
// runs them one by one). PLANTED_STATE names a directory that tells a first
// try from a second.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// True at the first call per name and state directory.
bool firstTry(const char* name) {
    const char* dir = std::getenv("PLANTED_STATE");
    std::string mark = std::string(dir ? dir : "/tmp") + "/" + name;
    if (access(mark.c_str(), F_OK) == 0) return false;
    std::ofstream(mark) << "tried\n";
    return true;
}

// The file prefix of a sanitizer's log_path in `variable` (e.g. UBSAN_OPTIONS).
std::string logPath(const char* variable) {
    const char* v = std::getenv(variable);
    std::string s = v ? v : "";
    auto at = s.find("log_path=");
    if (at == std::string::npos) return "/dev/null";
    s = s.substr(at + 9);
    return s.substr(0, s.find(':'));
}

}  // namespace

TEST(Planted, Passes) {}

// A failure whose message quotes the output of a child test run.
TEST(Planted, FailureQuotesASkip) {
    ADD_FAILURE() << "the child said:\n[ RUN      ] Child.Role\n[  SKIPPED ] Child.Role (0 ms)";
}

TEST(Planted, FailsThenExits) {
    ADD_FAILURE() << "planted";
    std::exit(0);
}

TEST(Planted, DISABLED_Renamed) {}

TEST(Planted, SkipsForFuseAndKmsg) { GTEST_SKIP() << "FUSE is missing here (so is /dev/kmsg)"; }
TEST(Planted, SkipsForKmsg) { GTEST_SKIP() << "/dev/kmsg cannot be read here"; }
TEST(Planted, SkipsForRoot) { GTEST_SKIP() << "mounting a small file system needs root"; }

TEST(Planted, FailsOnce) { EXPECT_FALSE(firstTry("FailsOnce")) << "missed the window"; }

TEST(Planted, CrashesOnce) {
    if (firstTry("CrashesOnce")) raise(SIGSEGV);
}

TEST(Planted, TimesOutOnce) {
    if (firstTry("TimesOutOnce")) sleep(20);
}

// A process that outlives its test and writes a report 30 s later (the runner kills it first).
TEST(Planted, LeavesAProcess) {
    std::string cmd = "setsid sh -c 'sleep 30; echo \"==9==ERROR: AddressSanitizer: heap-use-after-free\" > " +
                      logPath("ASAN_OPTIONS") + ".4242' </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The same, out of sight of any process list (a cleaned environment, as the
// agent gives its children): only the report tells, written once the run
// has collected its reports (PLANTED_STATE/collected), within 30 s.
TEST(Planted, LeavesAHiddenProcess) {
    const char* dir = std::getenv("PLANTED_STATE");
    std::string state = dir ? dir : "/tmp";
    std::string cmd = "env -i setsid sh -c 'i=0; while [ ! -e " + state +
                      "/collected ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;"
                      " echo \"==9==ERROR: AddressSanitizer: heap-use-after-free\" > " +
                      logPath("ASAN_OPTIONS") + ".4243' </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A thread checker's report where the UBSan setting sends it (its log_path
// wins when both are set).
TEST(Planted, ReportsARaceAsUbsan) {
    std::ofstream(logPath("UBSAN_OPTIONS") + ".4244") << "WARNING: ThreadSanitizer: data race (pid=4244)\n";
}
