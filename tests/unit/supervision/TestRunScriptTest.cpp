// The verdict of a test run (scripts/testlib.sh run_ctest) over small CTest
// projects with planted faults.
//
// Shell tests: a test that fails once fails the run unless it is labelled
// timing-sensitive (then it is listed as having needed its second try), and
// a sanitizer report written by any process fails the run although every
// test passed.
//
// A GoogleTest program (planted/) under the project's own CTest set-up
// (tests/OlvuGTest.cmake, tests/support/run-gtest.sh): a failure never reads
// as a skip or a pass, a skip is read from GoogleTest's record and allowed in
// CI only for a reason matched whole, a disabled test is listed and fails CI,
// a second try never forgives a crash or a time-out, a process left running
// fails its test, a report written after the run's collection fails it at
// the end, and every report is named after the sanitizer that wrote it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The shell tests: "flaky" fails at its first run and passes after; "report"
// passes but leaves an AddressSanitizer report where ASAN_OPTIONS says.
const char* kFlaky = "#!/bin/sh\n[ -f \"$1\" ] && exit 0\n: > \"$1\"\necho 'missed the window'\nexit 1\n";
// As root, the report is written as the user nobody, as by a service that
// dropped root, while the project lies in a directory closed to others.
const char* kReport =
    "#!/bin/sh\np=$(echo \"$ASAN_OPTIONS\" | tr ':' '\\n' | sed -n 's/^log_path=//p')\n"
    "as=''\n[ \"$(id -u)\" = 0 ] && as='setpriv --reuid=65534 --regid=65534 --clear-groups'\n"
    "$as sh -c \"echo '==7==ERROR: AddressSanitizer: heap-use-after-free' > '$p.7'\"\nexit 0\n";

struct VerdictCase {
    const char* name;
    std::vector<std::string> tests;  // lines of the CTest file
    bool ci;
    int status;                      // of the run
    std::vector<std::string> said;   // lines the run prints
};

TEST(testRun, FirstTryFailuresAndReportsDecideTheRun) {
    const std::string flakyTiming =
        "add_test(p.timing @/flaky.sh @/state1)\nset_tests_properties(p.timing PROPERTIES LABELS \"unit;timing-sensitive\")";
    const std::string flakyOther = "add_test(p.other @/flaky.sh @/state2)";
    const std::string report = "add_test(p.report @/report.sh)";
    const std::string ok = "add_test(p.ok /bin/true)";
    const std::vector<VerdictCase> cases = {
        {"all pass", {ok}, true, 0, {"== t: every test passed at its first try", "== t: passed"}},
        {"timing-sensitive test passes at its second try",
         {ok, flakyTiming},
         true,
         0,
         {"== t: tests that needed their second try", "  p.timing", "== t: passed"}},
        {"any other test fails at its first try", {ok, flakyOther}, true, 1, {"  p.other", "== t: FAILED"}},
        {"a report of a test that passed", {ok, report}, false, 1,
         {"== t: sanitizer reports (each fails the run)", "---- asan.7",
          "==7==ERROR: AddressSanitizer: heap-use-after-free", "== t: FAILED"}},
    };
    for (const auto& c : cases) {
        TempDir dir("testrun");
        const std::string d = dir.str();
        dir.write("flaky.sh", kFlaky);
        dir.write("report.sh", kReport);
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
                       "OLVU_TEST_JOBS=2 run_ctest t \"$PWD/project\"; s=$?; report_sweep project/reports t; exit $s'");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        for (const auto& line : c.said)
            EXPECT_TRUE(hasLine(r.out, line)) << c.name << ": no line \"" << line << "\" in\n" << r.out;
    }
}

// The planted program, configured and built once for the cases below.
class PlantedRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("planted");
        auto r = shell("cd '" + dir_->str() + "' && cmake -S " OLVU_SOURCE_DIR
                       "/tests/unit/supervision/planted -B build -DOLVU_SOURCE_DIR=" OLVU_SOURCE_DIR
                       " -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O0 && cmake --build build");
        buildOutput_ = r.out;
        built_ = r.status == 0;
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override { ASSERT_TRUE(built_) << "the planted project did not build:\n" << buildOutput_; }

    // run_ctest over the planted tests that `filter` selects (each case with
    // a fresh state and report directory), then the end-of-run sweep of the
    // report spool; with `late`, the sweep comes a second after the planted
    // late report was let go (state/collected).
    static ShellRun run(const std::string& filter, bool ci, bool late = false) {
        const std::string b = dir_->str() + "/build";
        return shell("cd '" + b + "' && rm -rf state && mkdir state && bash -c '. " OLVU_SOURCE_DIR
                     "/scripts/testlib.sh; export PLANTED_STATE=$PWD/state; mkdir state/tmp; export TMPDIR=$PWD/state/tmp;"
                     " report_dir_init \"$PWD/reports\";"
                     " sanitizer_reports_to \"$PWD/reports\"; " +
                     std::string(ci ? "export CI=true; " : "unset CI OLVU_REQUIRE_PREREQS; ") +
                     "OLVU_TEST_JOBS=2 run_ctest t \"$PWD\" -R \"" + filter + "\"; s=$?; " +
                     (late ? "touch state/collected; sleep 1; " : "") +
                     "report_sweep \"$PWD/reports\" t || s=1; exit $s'");
    }

    static std::unique_ptr<TempDir> dir_;
    static std::string buildOutput_;
    static bool built_;
};
std::unique_ptr<TempDir> PlantedRun::dir_;
std::string PlantedRun::buildOutput_;
bool PlantedRun::built_ = false;

struct PlantedCase {
    const char* name;
    const char* filter;  // CTest's -R
    bool ci;
    int status;                     // of the run
    std::vector<std::string> said;  // lines the run prints
    std::vector<std::string> unsaid;
    bool late = false;
};

void check(const PlantedCase& c, const ShellRun& r) {
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    for (const auto& line : c.said)
        EXPECT_TRUE(hasLine(r.out, line)) << c.name << ": no line \"" << line << "\" in\n" << r.out;
    for (const auto& line : c.unsaid)
        EXPECT_FALSE(hasLine(r.out, line)) << c.name << ": the line \"" << line << "\" in\n" << r.out;
}

TEST_F(PlantedRun, AFailureNeverReadsAsASkipOrAPass) {
    const std::vector<PlantedCase> cases = {
        {"a pass", "Passes$", true, 0, {"== t: every test passed at its first try", "== t: passed"}, {}},
        {"a failure whose message quotes a skip",
         "FailureQuotesASkip",
         true,
         1,
         {"== t: tests that failed at their first try", "  planted.Planted.FailureQuotesASkip", "== t: FAILED"},
         {"== t: skipped tests and why", "== t: passed"}},
        {"a failed assertion, then exit(0)",
         "FailsThenExits",
         true,
         1,
         {"run-gtest: the test program ended with status 0 before the end of its run (no result record): it fails",
          "  planted.Planted.FailsThenExits", "== t: FAILED"},
         {"== t: passed"}},
    };
    for (const auto& c : cases) check(c, run(c.filter, c.ci));
}

TEST_F(PlantedRun, SkipsAndDisabledTestsAreListedAndJudgedInCI) {
    const std::vector<PlantedCase> cases = {
        {"a skip for want of root, outside CI",
         "SkipsForRoot",
         false,
         0,
         {"== t: skipped tests and why", "  planted.Planted.SkipsForRoot: mounting a small file system needs root",
          "== t: passed"},
         {}},
        {"a skip for want of root, in CI",
         "SkipsForRoot",
         true,
         1,
         {"  planted.Planted.SkipsForRoot: mounting a small file system needs root", "== t: FAILED"},
         {}},
        {"an allowed reason, whole", "SkipsForKmsg", true, 0,
         {"  planted.Planted.SkipsForKmsg: /dev/kmsg cannot be read here", "== t: passed"}, {}},
        {"a reason that only holds an allowed one",
         "SkipsForFuseAndKmsg",
         true,
         1,
         {"  planted.Planted.SkipsForFuseAndKmsg: FUSE is missing here (so is /dev/kmsg)", "== t: FAILED"},
         {}},
        {"a disabled test, outside CI",
         "Renamed",
         false,
         0,
         {"== t: disabled tests", "  planted.Planted.Renamed: (not listed with a reason)", "== t: passed"},
         {}},
        {"a disabled test, in CI",
         "Renamed",
         true,
         1,
         {"== t: these are disabled without a reason listed in scripts/testlib.sh; each fails the run:",
          "  planted.Planted.Renamed", "== t: FAILED"},
         {}},
    };
    for (const auto& c : cases) check(c, run(c.filter, c.ci));
}

TEST_F(PlantedRun, ASecondTryNeverForgivesACrashOrATimeOut) {
    const std::vector<PlantedCase> cases = {
        {"a timing-sensitive failure", "FailsOnce", true, 0,
         {"== t: tests that needed their second try", "  planted.Planted.FailsOnce", "== t: passed"}, {}},
        {"a timing-sensitive crash",
         "CrashesOnce",
         true,
         1,
         {"== t: timing-sensitive tests that crashed or timed out (no second try)",
          "  planted.Planted.CrashesOnce (SEGFAULT)", "== t: FAILED"},
         {"== t: tests that needed their second try"}},
        {"a timing-sensitive time-out",
         "TimesOutOnce",
         true,
         1,
         {"  planted.Planted.TimesOutOnce (Timeout)", "== t: FAILED"},
         {"== t: tests that needed their second try"}},
    };
    for (const auto& c : cases) {
        check(c, run(c.filter, c.ci));
        // A test that CTest killed leaves nothing in the machine's temporary
        // directory (its record directory lies in the run's own).
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(dir_->str() + "/build/state/tmp", ec)) << c.name;
    }
}

TEST_F(PlantedRun, EveryProcessAndEveryReportIsSeen) {
    const std::vector<PlantedCase> cases = {
        {"a process left running",
         "LeavesAProcess",
         true,
         1,
         {"run-gtest: the test left these processes running (each fails it):", "  planted.Planted.LeavesAProcess",
          "== t: FAILED"},
         {}},
        {"a report written after the run collected its reports",
         "LeavesAHiddenProcess",
         true,
         1,
         {"== t: passed", "== t: sanitizer reports written after the tests ended (each fails the run)",
          "---- asan.4243"},
         {},
         true},
        {"a thread checker's report where the UBSan setting sends it",
         "ReportsARaceAsUbsan",
         true,
         1,
         {"---- tsan.4244", "WARNING: ThreadSanitizer: data race (pid=4244)", "== t: FAILED"},
         {"---- ubsan.4244"}},
    };
    for (const auto& c : cases) check(c, run(c.filter, c.ci, c.late));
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
