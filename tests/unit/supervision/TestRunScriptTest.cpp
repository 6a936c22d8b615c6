// The verdict of a test run (scripts/testlib.sh run_ctest) over small CTest
// projects with planted faults.
//
// Shell tests: a test that fails once fails the run unless it is labelled
// timing-sensitive (then it is listed as having needed its second try), and
// a sanitizer report written by any process fails the run although every
// test passed.
//
// A report written after the run collected its reports fails it at the end.
//
// GoogleTest programs (planted/) under the project's own CTest set-up
// (tests/OlvuGTest.cmake, tests/support/run-gtest.sh): a failure never reads
// as a skip or a pass, nor does the program's own exit status 77; a skip is
// read from GoogleTest's record as XML and allowed in CI only for a reason
// matched whole, a disabled test is listed and fails CI, a second try never
// forgives a crash, a time-out, a process left running or a missing record,
// nor does a second try that skips pass; a process left running fails its
// test whatever its session and environment, and is told to end, so that
// its report is read; a test that runs out of time leaves the stacks of its
// processes; every report is named after the sanitizer that wrote it, and
// anything else in the report spool fails the run; so does a missing tool
// the run reads its records with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/manager/ThreadStacks.h"
#include "tests/support/TempDir.h"

namespace {

// Runs `cmd` with sh; its output (both streams) and exit status.
struct ShellRun {
    std::string out;
    int status = -1;
};

ShellRun shell(const std::string& cmd) {
    ShellRun r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool hasLine(const std::string& out, const std::string& line) {
    return ("\n" + out + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Whether the runner finds a test's processes by a cgroup of its own here.
bool cgroupsHere() {
    return shell(OLVU_SOURCE_DIR "/tests/support/run-gtest.sh --how-found").out == "cgroup\n";
}

// The shell tests: "flaky" fails at its first run and passes after; "report"
// passes but leaves an AddressSanitizer report where ASAN_OPTIONS says.
const char* kFlaky = "#!/bin/sh\n[ -f \"$1\" ] && exit 0\n: > \"$1\"\necho 'missed the window'\nexit 1\n";
// As root, the report is written as the user nobody, as by a service that
// dropped root, while the project lies in a directory closed to others.
const char* kReport =
    "#!/bin/sh\np=$(echo \"$ASAN_OPTIONS\" | tr ':' '\\n' | sed -n 's/^log_path=//p')\n"
    "as=''\n[ \"$(id -u)\" = 0 ] && as='setpriv --reuid=65534 --regid=65534 --clear-groups'\n"
    "$as sh -c \"echo '==7==ERROR: AddressSanitizer: heap-use-after-free' > '$p.7'\"\nexit 0\n";
// "late" passes, leaving a process (a plain CTest test has no runner to find
// it) that writes a report once the run has collected its reports ($1/collected)
// and then $1/written.
const char* kLate =
    "#!/bin/sh\np=$(echo \"$ASAN_OPTIONS\" | tr ':' '\\n' | sed -n 's/^log_path=//p')\n"
    "setsid sh -c 'i=0; while [ ! -e \"$0/collected\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;"
    " echo \"==8==ERROR: AddressSanitizer: heap-use-after-free\" > \"$1.8\"; : > \"$0/written\"' \"$1\" \"$p\""
    " </dev/null >/dev/null 2>&1 &\nexit 0\n";

// A test's name from a case's words: "a skip, in CI" -> "ASkipInCI".
std::string caseId(const std::string& words) {
    std::string id;
    bool up = true;
    for (char ch : words) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            id += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            up = false;
        } else if (ch == ' ') {
            up = true;
        }
    }
    return id;
}

struct VerdictCase {
    const char* name;
    std::vector<std::string> tests;  // lines of the CTest file
    bool ci;
    int status;                      // of the run
    std::vector<std::string> said;   // lines the run prints
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

const std::string kFlakyTiming =
    "add_test(p.timing @/flaky.sh @/state1)\nset_tests_properties(p.timing PROPERTIES LABELS \"unit;timing-sensitive\")";
const std::string kFlakyOther = "add_test(p.other @/flaky.sh @/state2)";
const std::string kReportTest = "add_test(p.report @/report.sh)";
const std::string kOk = "add_test(p.ok /bin/true)";
const std::string kLateTest = "add_test(p.late @/late.sh @)";
// A test whose runner CTest kills on its time-out (no deadline of the
// runner's own), with a process it started out of its session.
const std::string kKilled = "add_test(p.killed " OLVU_SOURCE_DIR
                            "/tests/support/run-gtest.sh @/killed.sh --gtest_filter=Killed.Test)\n"
                            "set_tests_properties(p.killed PROPERTIES TIMEOUT 5)";

// Each case runs CTest once, in a test of its own: a run takes a while on a
// busy machine.
class testRunVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(testRunVerdict, FirstTryFailuresAndReportsDecideTheRun) {
    const VerdictCase& c = GetParam();
    TempDir dir("testrun");
    const std::string d = dir.str();
    dir.write("flaky.sh", kFlaky);
    dir.write("report.sh", kReport);
    dir.write("late.sh", kLate);
    dir.write("killed.sh", "#!/bin/sh\n(env -i setsid sleep 60 </dev/null >/dev/null 2>&1 &)\nexec sleep 60\n");
    std::string file;
    for (std::string t : c.tests) {
        for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, d);
        file += t + "\n";
    }
    dir.write("project/CTestTestfile.cmake", file);
    auto r = shell("cd '" + d + "' && chmod +x *.sh && bash -c '. " OLVU_SOURCE_DIR
                   "/scripts/testlib.sh; report_dir_init project/reports;"
                   " sanitizer_reports_to \"$PWD/project/reports\"; " +
                   std::string(c.ci ? "export CI=true; " : "unset CI OLVU_REQUIRE_PREREQS; ") +
                   "OLVU_TEST_JOBS=2 run_ctest t \"$PWD/project\"; s=$?; : > collected;"
                   " i=0; while [ -e late.sh ] && grep -q late project/CTestTestfile.cmake && [ ! -e written ] && [ $i -lt 300 ];"
                   " do sleep 0.1; i=$((i+1)); done; report_sweep project/reports t || s=1; exit $s'");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    for (const auto& line : c.said)
        EXPECT_TRUE(hasLine(r.out, line)) << c.name << ": no line \"" << line << "\" in\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, testRunVerdict,
    ::testing::Values(
        VerdictCase{"all pass", {kOk}, true, 0, {"== t: every test passed at its first try", "== t: passed"}},
        VerdictCase{"timing-sensitive test passes at its second try",
                    {kOk, kFlakyTiming},
                    true,
                    0,
                    {"== t: tests that needed their second try", "  p.timing", "== t: passed"}},
        VerdictCase{"any other test fails at its first try", {kOk, kFlakyOther}, true, 1, {"  p.other", "== t: FAILED"}},
        VerdictCase{"a report of a test that passed", {kOk, kReportTest}, false, 1,
                    {"== t: sanitizer reports (each fails the run)", "---- asan.7",
                     "==7==ERROR: AddressSanitizer: heap-use-after-free", "== t: FAILED"}},
        VerdictCase{"a process of a test that CTest ended on its time-out",
                    {kOk, kKilled},
                    true,
                    1,
                    {"run-gtest: killed.sh.Killed.Test, ended by CTest on its time-out, left these processes running "
                     "(killed; each fails the run):",
                     "== t: FAILED"}},
        VerdictCase{"a report written after the run collected its reports", {kOk, kLateTest}, true, 1,
                    {"== t: passed", "== t: sanitizer reports written after the tests ended (each fails the run)",
                     "---- asan.8", "==8==ERROR: AddressSanitizer: heap-use-after-free"}}),
    [](const auto& info) { return caseId(info.param.name); });

// The planted programs, built with the build (extra.cmake) in
// OLVU_PLANTED_DIR; each test process runs CTest over them from a directory
// of its own (its results, records, reports and state stay there).
class PlantedRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("planted");
        dir_->write("build/CTestTestfile.cmake", "subdirs(\"" OLVU_PLANTED_DIR "\")\n");
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(OLVU_PLANTED_DIR "/CTestTestfile.cmake"))
            << "the planted project is not built in " OLVU_PLANTED_DIR;
    }

    // run_ctest over the planted tests that `filter` selects (each case with
    // a fresh state and report directory), then the end-of-run sweep of the
    // report spool; `path`, when given, is the PATH of the run.
    static ShellRun run(const std::string& filter, bool ci, const std::string& path = "") {
        const std::string b = dir_->str() + "/build";
        return shell("cd '" + b + "' && rm -rf state && mkdir state && bash -c '" +
                     (path.empty() ? "" : "export PATH=" + path + "; ") + ". " OLVU_SOURCE_DIR
                     "/scripts/testlib.sh; export PLANTED_STATE=$PWD/state; mkdir state/tmp; export TMPDIR=$PWD/state/tmp;"
                     " report_dir_init \"$PWD/reports\";"
                     " sanitizer_reports_to \"$PWD/reports\"; " +
                     std::string(ci ? "export CI=true; " : "unset CI OLVU_REQUIRE_PREREQS; ") +
                     "OLVU_TEST_JOBS=2 run_ctest t \"$PWD\" -R \"" + filter + "\"; s=$?; " +
                     "report_sweep \"$PWD/reports\" t || s=1; exit $s'");
    }
    static std::string state(const std::string& rel) { return dir_->str() + "/build/state/" + rel; }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> PlantedRun::dir_;

struct PlantedCase {
    const char* name;
    const char* filter;  // CTest's -R
    bool ci;
    int status;                     // of the run
    std::vector<std::string> said;  // lines the run prints
    std::vector<std::string> unsaid;
    // The run leaves nothing in the machine's temporary directory (a test
    // that failed: its record directory lies in the run's own).
    bool leavesNoTemp = false;
    // A tool the run reads its records with, missing from its PATH.
    const char* missingTool = nullptr;
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

void check(const PlantedCase& c, const ShellRun& r) {
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    for (const auto& line : c.said)
        EXPECT_TRUE(hasLine(r.out, line)) << c.name << ": no line \"" << line << "\" in\n" << r.out;
    for (const auto& line : c.unsaid)
        EXPECT_FALSE(hasLine(r.out, line)) << c.name << ": the line \"" << line << "\" in\n" << r.out;
}

// A directory of links to every program on this PATH but `tool`.
std::unique_ptr<TempDir> pathWithout(const std::string& tool) {
    auto bin = std::make_unique<TempDir>("planted_path");
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dirs.substr(from, to - from), ec)) {
            const auto name = e.path().filename();
            if (name == tool || std::filesystem::exists(bin->dir() / name, ec)) continue;
            std::filesystem::create_symlink(e.path(), bin->dir() / name, ec);
        }
        from = to + 1;
    }
    return bin;
}

// One run of CTest over the planted tests per case, each in a test of its
// own: a run takes a while on a busy machine.
class PlantedCases : public PlantedRun, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedCases, Run) {
    const PlantedCase& c = GetParam();
    std::unique_ptr<TempDir> bin;
    if (c.missingTool) bin = pathWithout(c.missingTool);
    check(c, run(c.filter, c.ci, bin ? bin->str() : ""));
    if (c.leavesNoTemp) {
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(dir_->str() + "/build/state/tmp", ec)) << c.name;
    }
}

std::string plantedCaseId(const ::testing::TestParamInfo<PlantedCase>& info) { return caseId(info.param.name); }

INSTANTIATE_TEST_SUITE_P(
    AFailureNeverReadsAsASkipOrAPass, PlantedCases,
    ::testing::Values(
        PlantedCase{"a pass", "Passes$", true, 0, {"== t: every test passed at its first try", "== t: passed"}, {}},
        PlantedCase{"a failure whose message quotes a skip",
                    "FailureQuotesASkip",
                    true,
                    1,
                    {"== t: tests that failed at their first try", "  planted.Planted.FailureQuotesASkip", "== t: FAILED"},
                    {"== t: skipped tests and why", "== t: passed"}},
        PlantedCase{"a failed assertion, then exit(0)",
                    "FailsThenExits",
                    true,
                    1,
                    {"run-gtest: the test program ended with status 0 before the end of its run (no result record): it "
                     "fails",
                     "  planted.Planted.FailsThenExits", "== t: FAILED"},
                    {"== t: passed"}},
        PlantedCase{"the program's own exit status 77",
                    "Exits77",
                    false,
                    1,
                    {"run-gtest: the test program itself ended with status 77, which only a skip in its record gives: "
                     "it fails",
                     "  planted.Planted.Exits77", "== t: FAILED"},
                    {"== t: passed"}}),
    plantedCaseId);

INSTANTIATE_TEST_SUITE_P(
    SkipsAndDisabledTestsAreListedAndJudgedInCI, PlantedCases,
    ::testing::Values(
        PlantedCase{"a skip for want of root, outside CI",
                    "SkipsForRoot",
                    false,
                    0,
                    {"== t: skipped tests and why",
                     "  planted.Planted.SkipsForRoot: mounting a small file system needs root", "== t: passed"},
                    {}},
        PlantedCase{"a skip for want of root, in CI",
                    "SkipsForRoot",
                    true,
                    1,
                    {"  planted.Planted.SkipsForRoot: mounting a small file system needs root", "== t: FAILED"},
                    {}},
        PlantedCase{"an allowed reason, whole", "SkipsForKmsg", true, 0,
                    {"  planted.Planted.SkipsForKmsg: /dev/kmsg cannot be read here", "== t: passed"}, {}},
        PlantedCase{"a reason that only holds an allowed one",
                    "SkipsForFuseAndKmsg",
                    true,
                    1,
                    {"  planted.Planted.SkipsForFuseAndKmsg: FUSE is missing here (so is /dev/kmsg)", "== t: FAILED"},
                    {}},
        // The record is read as XML: the quoted words are the reason's.
        PlantedCase{"a skip whose reason quotes a completed test",
                    "SkipQuotesACompletedTest",
                    false,
                    0,
                    {"== t: skipped tests and why",
                     "  planted.Planted.SkipQuotesACompletedTest: the child's record said <testcase "
                     "result=\"completed\"/>",
                     "== t: passed"},
                    {}},
        PlantedCase{"a skip whose reason quotes a completed test, in CI", "SkipQuotesACompletedTest", true, 1,
                    {"== t: FAILED"}, {}},
        PlantedCase{"a disabled test, outside CI",
                    "Renamed",
                    false,
                    0,
                    {"== t: disabled tests", "  planted.Planted.Renamed: (not listed with a reason)", "== t: passed"},
                    {}},
        PlantedCase{"a disabled test, in CI",
                    "Renamed",
                    true,
                    1,
                    {"== t: these are disabled without a reason listed in scripts/testlib.sh; each fails the run:",
                     "  planted.Planted.Renamed", "== t: FAILED"},
                    {}}),
    plantedCaseId);

const char* kNoSecondTry =
    "== t: timing-sensitive tests that crashed, timed out, left a process running or wrote no record";

INSTANTIATE_TEST_SUITE_P(
    ASecondTryForgivesOnlyAFailure, PlantedCases,
    ::testing::Values(
        PlantedCase{"a timing-sensitive failure", "FailsOnce", true, 0,
                    {"== t: tests that needed their second try", "  planted.Planted.FailsOnce", "== t: passed"}, {},
                    true},
        PlantedCase{"a timing-sensitive crash",
                    "CrashesOnce",
                    true,
                    1,
                    {kNoSecondTry, "  planted.Planted.CrashesOnce (SEGFAULT)", "== t: FAILED"},
                    {"== t: tests that needed their second try"},
                    true},
        PlantedCase{"a timing-sensitive test that left a process running",
                    "LeavesAProcessOnce",
                    true,
                    1,
                    {kNoSecondTry, "  planted.Planted.LeavesAProcessOnce (Left processes)", "== t: FAILED"},
                    {"== t: tests that needed their second try"},
                    true},
        PlantedCase{"a timing-sensitive test that ended before the end of its run",
                    "ExitsEarlyOnce",
                    true,
                    1,
                    {kNoSecondTry, "  planted.Planted.ExitsEarlyOnce (No record)", "== t: FAILED"},
                    {"== t: tests that needed their second try"},
                    true},
        PlantedCase{"a timing-sensitive test that skips at its second try",
                    "SkipsAtTheSecondTry",
                    false,
                    1,
                    {"== t: tests that needed their second try",
                     "  planted.Planted.SkipsAtTheSecondTry (skipped at its second try: the window cannot be had here)",
                     "  planted.Planted.SkipsAtTheSecondTry: the window cannot be had here", "== t: FAILED"},
                    {"== t: passed"},
                    true}),
    plantedCaseId);

INSTANTIATE_TEST_SUITE_P(
    EveryProcessAndEveryReportIsSeen, PlantedCases,
    ::testing::Values(
        PlantedCase{"a process left running",
                    "LeavesAProcess$",
                    true,
                    1,
                    {"run-gtest: the test left these processes running (each fails it):",
                     "  planted.Planted.LeavesAProcess", "== t: FAILED"},
                    {}},
        PlantedCase{"a thread checker's report where the UBSan setting sends it",
                    "ReportsARaceAsUbsan",
                    true,
                    1,
                    {"---- tsan.4244", "WARNING: ThreadSanitizer: data race (pid=4244)", "== t: FAILED"},
                    {"---- ubsan.4244"}},
        PlantedCase{"reports in a directory of the spool and under a dot-name",
                    "ReportsInADirectory|ReportsUnderADotName",
                    true,
                    1,
                    {"== t: every test passed at its first try",
                     "== t: the report spool held what is not a report file (a directory, a name that begins with a "
                     "dot,",
                     "---- late (directory): not a report file", "  -- late/asan.4245",
                     "  ==4245==ERROR: AddressSanitizer: heap-buffer-overflow",
                     "---- .asan.4246 (regular file): not a report file",
                     "  ==4246==ERROR: AddressSanitizer: stack-use-after-return", "== t: FAILED"},
                    {}}),
    plantedCaseId);

// A tool the run reads its records with, missing: the run fails and says
// which (a PATH of links to every program but that one).
INSTANTIATE_TEST_SUITE_P(
    AMissingToolFailsTheRun, PlantedCases,
    ::testing::Values(
        PlantedCase{"jq missing",
                    "Renamed",
                    false,
                    1,
                    {"== t: jq (Debian package jq) is missing: the run cannot read its records without it",
                     "== t: FAILED"},
                    {"== t: passed"},
                    false,
                    "jq"},
        PlantedCase{"xmllint missing",
                    "Renamed",
                    false,
                    1,
                    {"== t: xmllint (Debian package libxml2-utils) is missing: the run cannot read its records without "
                     "it",
                     "== t: FAILED"},
                    {"== t: passed"},
                    false,
                    "xmllint"}),
    plantedCaseId);

// Whether a process the runner killed is gone. Killed, it may still be a
// zombie for a moment, until whoever inherited it reaps it: that counts as
// ended (it runs nothing). A process that still runs is waited for a while,
// as the kill reaches it on a busy machine.
bool endedOrUnreaped(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (kill(pid, 0) != 0) return true;
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The planted program whose test runs out of time.
class SlowPlantedRun : public PlantedRun {};

// A test that runs out of time: a little before CTest's time-out the runner
// shows the threads of the test program and of the process it started, ends
// both, and gives no second try.
TEST_F(SlowPlantedRun, ATestOutOfTimeLeavesTheStacksOfItsProcesses) {
    const PlantedCase c = {"a timing-sensitive time-out",
                           "TimesOutOnce",
                           true,
                           1,
                           {"run-gtest: the test did not end within 30 s (its time-out is 60 s); the threads of its processes:",
                            "run-gtest: the test's processes were killed: it fails (no second try)",
                            "  planted_slow.Planted.TimesOutOnce (Timeout)", "== t: FAILED"},
                           {"== t: tests that needed their second try"}};
    const ShellRun r = run(c.filter, c.ci);
    check(c, r);
    std::string pid;
    std::ifstream(state("child.pid")) >> pid;
    ASSERT_FALSE(pid.empty()) << r.out;
    // The program first, then the process it started.
    const auto program = r.out.find("\nrun-gtest: process ");
    ASSERT_NE(program, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("planted_slow --gtest_filter=Planted.TimesOutOnce", program), std::string::npos) << r.out;
    const auto child = r.out.find("\nrun-gtest: process " + pid + ": sleep 600");
    EXPECT_NE(child, std::string::npos) << r.out;
    if (sim::mayTraceSiblings()) {
        const auto frame = r.out.find("Planted_TimesOutOnce_Test::TestBody", program);
        EXPECT_LT(frame, child) << r.out;
        EXPECT_NE(r.out.find("\n  #0 ", child), std::string::npos) << r.out;
    }
    EXPECT_TRUE(endedOrUnreaped(std::stoi(pid))) << "the process the test started is still running";
}

// A process that left the test's session with a cleaned environment (as the
// agent starts its children) is found by the test's cgroup when the test
// ends: it fails the test, and, told to end, writes its report, which the
// run reads (it would come after the run had removed its spool otherwise).
TEST_F(PlantedRun, AProcessWithoutTheMarkIsFoundByItsCgroup) {
    if (!cgroupsHere()) GTEST_SKIP() << "no cgroup2 hierarchy is writable here";
    check({"a process out of the test's session, with a cleaned environment",
           "LeavesAHiddenProcess",
           true,
           1,
           {"run-gtest: the test left these processes running (each fails it):", "== t: tests that failed at their first try",
            "  planted.Planted.LeavesAHiddenProcess", "== t: sanitizer reports (each fails the run)", "---- asan.4243",
            "==9==ERROR: AddressSanitizer: heap-use-after-free", "== t: FAILED"},
           {}},
          run("LeavesAHiddenProcess", true));
}

// .ci/run turns every CI check on whatever the environment: the test command
// it starts (here a stand-in in place of bash) sees CI=true.
TEST(testRun, TheCIEntryTurnsOnEveryCICheck) {
    TempDir dir("ci_entry");
    dir.write("bin/bash", "#!/bin/sh\nif [ \"$1\" = scripts/test.sh ]; then echo \"CI=${CI:-}\"; exit 0; fi\n"
                          "exec /bin/bash \"$@\"\n");
    auto r = shell("chmod +x '" + dir.file("bin/bash") + "' && env -u CI -u OLVU_REQUIRE_PREREQS PATH='" +
                   dir.file("bin") + ":/usr/bin:/bin' " OLVU_SOURCE_DIR "/.ci/run");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasLine(r.out, "CI=true")) << r.out;
}

}  // namespace
