// The verdict of a test run (scripts/testlib.sh run_ctest) over a small CTest
// project of shell tests: a test that fails once fails the run unless it is
// labelled timing-sensitive (then it is listed as having needed its second
// try), a sanitizer report written by any process fails the run although
// every test passed, and in CI a skip for a prerequisite the CI machine has
// fails it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// The shell tests: "flaky" fails at its first run and passes after; "report"
// passes but leaves an AddressSanitizer report where ASAN_OPTIONS says;
// "skip <reason>" prints GoogleTest's skip lines.
const char* kFlaky = "#!/bin/sh\n[ -f \"$1\" ] && exit 0\n: > \"$1\"\necho 'missed the window'\nexit 1\n";
// As root, the report is written as the user nobody, as by a service that
// dropped root, while the project lies in a directory closed to others.
const char* kReport =
    "#!/bin/sh\np=$(echo \"$ASAN_OPTIONS\" | tr ':' '\\n' | sed -n 's/^log_path=//p')\n"
    "as=''\n[ \"$(id -u)\" = 0 ] && as='setpriv --reuid=65534 --regid=65534 --clear-groups'\n"
    "$as sh -c \"echo '==7==ERROR: AddressSanitizer: heap-use-after-free' > '$p.7'\"\nexit 0\n";
const char* kSkip = "#!/bin/sh\necho '[ RUN      ] S.T'\necho 'x.cpp:1: Skipped'\necho \"$1\"\n"
                    "echo '[  SKIPPED ] S.T (0 ms)'\nexit 0\n";

struct VerdictCase {
    const char* name;
    std::vector<std::string> tests;  // lines of the CTest file
    bool ci;
    int status;                      // of the run
    std::vector<std::string> said;   // lines the run prints
};

TEST(testRun, FirstTryFailuresReportsAndSkipsDecideTheRun) {
    const std::string flakyTiming =
        "add_test(p.timing @/flaky.sh @/state1)\nset_tests_properties(p.timing PROPERTIES LABELS \"unit;timing-sensitive\")";
    const std::string flakyOther = "add_test(p.other @/flaky.sh @/state2)";
    const std::string report = "add_test(p.report @/report.sh)";
    const std::string skipRoot = "add_test(p.root @/skip.sh \"mounting a small file system needs root\")";
    const std::string skipChild = "add_test(p.child @/skip.sh \"runs only as the child of the slot test\")";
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
         {"== t: sanitizer reports (each fails the run)", "==7==ERROR: AddressSanitizer: heap-use-after-free",
          "== t: FAILED"}},
        {"a skip for want of root, outside CI", {ok, skipRoot}, false, 0,
         {"== t: skipped tests and why", "  p.root: mounting a small file system needs root", "== t: passed"}},
        {"a skip for want of root, in CI", {ok, skipRoot}, true, 1,
         {"  p.root: mounting a small file system needs root", "== t: FAILED"}},
        {"a child role's skip, in CI", {ok, skipChild}, true, 0,
         {"  p.child: runs only as the child of the slot test", "== t: passed"}},
    };
    for (const auto& c : cases) {
        TempDir dir("testrun");
        const std::string d = dir.str();
        dir.write("flaky.sh", kFlaky);
        dir.write("report.sh", kReport);
        dir.write("skip.sh", kSkip);
        std::string file;
        for (std::string t : c.tests) {
            for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, d);
            file += t + "\n";
        }
        dir.write("project/CTestTestfile.cmake", file);
        const std::string cmd = "cd '" + d + "' && chmod +x *.sh && bash -c '. " OLVU_SOURCE_DIR
                                "/scripts/testlib.sh; report_dir_init project/reports;"
                                " sanitizer_reports_to \"$PWD/project/reports\"; " +
                                std::string(c.ci ? "export CI=true; " : "unset CI OLVU_REQUIRE_PREREQS; ") +
                                "OLVU_TEST_JOBS=2 run_ctest t \"$PWD/project\"' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << "\n" << out;
        for (const auto& line : c.said)
            EXPECT_NE(("\n" + out + "\n").find("\n" + line + "\n"), std::string::npos)
                << c.name << ": no line \"" << line << "\" in\n" << out;
    }
}

}  // namespace
