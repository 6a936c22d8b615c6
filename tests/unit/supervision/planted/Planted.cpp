// Planted faults of each kind a test run must see (TestRunScriptTest.cpp
// runs them one by one). PLANTED_STATE names a directory that tells a first
// try from a second.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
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

// The status a skip is told by, given by the program itself.
TEST(Planted, Exits77) { std::exit(77); }

TEST(Planted, DISABLED_Renamed) {}

TEST(Planted, SkipsForFuseAndKmsg) { GTEST_SKIP() << "FUSE is missing here (so is /dev/kmsg)"; }
TEST(Planted, SkipsForKmsg) { GTEST_SKIP() << "/dev/kmsg cannot be read here"; }
TEST(Planted, SkipsForRoot) { GTEST_SKIP() << "mounting a small file system needs root"; }
// A skip whose reason quotes the words of a completed test in the record.
TEST(Planted, SkipQuotesACompletedTest) {
    GTEST_SKIP() << "the child's record said <testcase result=\"completed\"/>";
}

TEST(Planted, FailsOnce) { EXPECT_FALSE(firstTry("FailsOnce")) << "missed the window"; }

TEST(Planted, CrashesOnce) {
    if (firstTry("CrashesOnce")) raise(SIGSEGV);
}

TEST(Planted, SkipsAtTheSecondTry) {
    if (firstTry("SkipsAtTheSecondTry")) ADD_FAILURE() << "missed the window";
    else GTEST_SKIP() << "the window cannot be had here";
}

// At the first try, a process that outlives the test (its own session).
TEST(Planted, LeavesAProcessOnce) {
    if (firstTry("LeavesAProcessOnce"))
        ASSERT_EQ(std::system("setsid sleep 30 </dev/null >/dev/null 2>&1 &"), 0);
}

// At the first try, the end of the program before the end of its run.
TEST(Planted, ExitsEarlyOnce) {
    if (firstTry("ExitsEarlyOnce")) std::exit(0);
}

// A process that outlives its test and writes a report 30 s later.
TEST(Planted, LeavesAProcess) {
    std::string cmd = "setsid sh -c 'sleep 30; echo \"==9==ERROR: AddressSanitizer: heap-use-after-free\" > " +
                      logPath("ASAN_OPTIONS") + ".4242' </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The same without the run's mark (a cleaned environment, as the agent gives
// its children): it writes its report when it is told to end (as a
// sanitizer build's daemon does on SIGTERM), or by itself 30 s later.
TEST(Planted, LeavesAHiddenProcess) {
    std::string cmd = "env -i setsid sh -c 'report() { echo \"==9==ERROR: AddressSanitizer: heap-use-after-free\" > " +
                      logPath("ASAN_OPTIONS") + ".4243; exit 0; }; trap report TERM; i=0;"
                      " while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; report' </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Reports where the run's collection of plain files would not look: in a
// directory of the spool, and under a name that begins with a dot.
TEST(Planted, ReportsInADirectory) {
    const std::string dir = logPath("ASAN_OPTIONS").substr(0, logPath("ASAN_OPTIONS").rfind('/')) + "/late";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/asan.4245") << "==4245==ERROR: AddressSanitizer: heap-buffer-overflow\n";
}
TEST(Planted, ReportsUnderADotName) {
    const std::string dir = logPath("ASAN_OPTIONS").substr(0, logPath("ASAN_OPTIONS").rfind('/'));
    std::ofstream(dir + "/.asan.4246") << "==4246==ERROR: AddressSanitizer: stack-use-after-return\n";
}

// A thread checker's report where the UBSan setting sends it (its log_path
// wins when both are set).
TEST(Planted, ReportsARaceAsUbsan) {
    std::ofstream(logPath("UBSAN_OPTIONS") + ".4244") << "WARNING: ThreadSanitizer: data race (pid=4244)\n";
}
