/*
 * Runs real programs through CommandManage and checks the answer, a JSON pair of exit code and
 * text, along with log lines, the environment and signals children see, the limit on parallel
 * commands and the failure count that leads to a service restart. The fixture sets up a temporary
 * project root with its own ini file and then resets CommandManage. Settings, environment and
 * counter are process-wide, so a test that changes the ini file or the environment has to call
 * resetForTest again before it runs a command.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/time/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

// AddressSanitizer is on (GCC says so in a macro, clang in a feature test).
#if defined(__SANITIZE_ADDRESS__)
#define CMD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse it next to the defined() check.
#define CMD_TEST_ASAN 1
#endif
#endif
#ifndef CMD_TEST_ASAN
#define CMD_TEST_ASAN 0
#endif

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "config");
        writeConfig("");
        CommonMethods::setProjectAbsolutePath(root_.string());
        // Comes after the ini file and the root path, so that settings read from here on are those
        // of this test.
        CommandManage::resetForTest();
        capture_ = LogCapture::onCommonLogger();
    }
    void TearDown() override {
        Logger::resetForTest();
        CommandManage::resetForTest();
        // One test installs a FakeClock; later tests must get real time again.
        Clock::set(std::make_shared<SystemClock>());
    }
    // Replaces the whole file. The extra text lands in the Olvu_System section and has to consist
    // of complete lines.
    void writeConfig(const std::string& extra) {
        std::ofstream(root_ / "config" / "Olvu.ini") << "[Olvu_System]\nOlvu_syslog=false\n" << extra;
    }
    TempDir tmp_{"olvu_cmd"};
    // Initialised from tmp_, so it must stay declared after it.
    fs::path root_ = tmp_.dir();
    std::shared_ptr<LogCapture> capture_;
};

}  // namespace

TEST_F(CommandTest, ExitCodesAndTexts) {
    // Error output comes before standard output whatever order it was written in. Newlines are
    // stripped at both ends, but blanks and a carriage return stay. Death by a signal gives the
    // negated signal number, so kill -9 answers -9.
    struct Case {
        Argv argv;
        Json expected;
    } cases[] = {
        {{"true"}, Json::array({0, ""})},
        {{"false"}, Json::array({1, ""})},
        {{"sh", "-c", "echo out; echo err 1>&2; exit 3"}, Json::array({3, "err\nout"})},
        {{"printf", "\\n\\nabc\\n"}, Json::array({0, "abc"})},
        {{"printf", "abc\\r\\n"}, Json::array({0, "abc\r"})},
        {{"printf", " abc \\n\\n"}, Json::array({0, " abc "})},
        {{"sh", "-c", "kill -9 $$"}, Json::array({-9, ""})},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandManage::execCommand(c.argv), c.expected) << c.argv.back();
}

TEST_F(CommandTest, InvalidListsRunNothing) {
    Json expected = Json::array({1, "command is invalid."});
    EXPECT_EQ(CommandManage::execCommandJson("ls -l"), expected);
    EXPECT_EQ(CommandManage::execCommandJson(Json::array()), expected);
    EXPECT_EQ(CommandManage::execCommandJson(Json::array({"echo", 1})), expected);
    EXPECT_EQ(CommandManage::execCommand({}), expected);
    EXPECT_TRUE(capture_->has("ERROR Command:['ls -l',None] is invalid."));
    EXPECT_EQ(CommandManage::execCommandJson(Json::array({"echo", "hi"})), Json::array({0, "hi"}));
    // A second command that is not a list at all is ignored and the first runs alone. A list with
    // a non-string in it, as in the next check, refuses the whole call.
    EXPECT_EQ(CommandManage::execCommandJson(Json::array({"echo", "hi"}), "grep"), Json::array({0, "hi"}));
    EXPECT_EQ(CommandManage::execCommandJson(Json::array({"echo", "hi"}), Json::array({"grep", 1})), expected);
    EXPECT_EQ(CommandManage::execCommandJson(Json::array({"echo", "hi"}), Json::array({"tr", "h", "H"})),
              Json::array({0, "Hi"}));
}

TEST_F(CommandTest, MissingProgramIsNotCounted) {
    Json r = CommandManage::execCommand({"olvu-no-such-program"});
    EXPECT_EQ(r, Json::array({1, "Execute command failed, message:[Errno 2] No such file or directory: "
                                 "'olvu-no-such-program'."}));
    EXPECT_TRUE(capture_->has("DEBUG command: [['olvu-no-such-program'], None], [Errno 2]"));
    // A program that does not exist is an ordinary answer and must not bring the service closer to
    // a restart.
    EXPECT_EQ(CommandManage::fatalFailureCountForTest(), 0);
}

TEST_F(CommandTest, FailureIsLoggedAtDebugExceptForGrep) {
    CommandManage::execCommand({"false"});
    EXPECT_TRUE(capture_->has("DEBUG Execute command: [['false'], None] failed. Message: [] [1, '']."));
    // Emptied so that the check below sees nothing but what grep causes. Exit code 1 from grep
    // means no match, which is not worth a log line.
    capture_->clear();
    std::ofstream(root_ / "f.txt") << "abc\n";
    EXPECT_EQ(CommandManage::execCommand({"grep", "x", (root_ / "f.txt").string()}), Json::array({1, ""}));
    EXPECT_TRUE(capture_->lines().empty());
    // A pipeline whose second command is grep is logged like any other.
    EXPECT_EQ(CommandManage::execCommand({"echo", "abc"}, {"grep", "Ethernet"}), Json::array({1, ""}));
    EXPECT_TRUE(capture_->has("Execute command: [['echo', 'abc'], ['grep', 'Ethernet']] failed."));
}

// Both streams are far larger than a pipe holds. A reader that emptied one pipe to its end before
// turning to the other could block forever with the child.
TEST_F(CommandTest, LargeOutputOnBothPipes) {
    const std::string script =
        "head -c 2000000 /dev/zero | tr '\\0' a; head -c 1500000 /dev/zero | tr '\\0' b 1>&2; exit 5";
    Json r = CommandManage::execCommand({"sh", "-c", script});
    ASSERT_EQ(r[0], 5);
    std::string t = r[1].get<std::string>();
    ASSERT_EQ(t.size(), 3500000u);
    // The error text comes first: 1500000 times b, then a up to the end.
    EXPECT_EQ(t.find_first_not_of('b'), 1500000u);
    EXPECT_EQ(t.find_first_not_of('a', 1500000), std::string::npos);
}

TEST_F(CommandTest, Pipeline) {
    Argv producer = {"printf", "a\\nEthernet x\\nb\\nEthernet y\\n"};
    EXPECT_EQ(CommandManage::execCommand(producer, {"grep", "Ethernet"}), Json::array({0, "Ethernet x\nEthernet y"}));
    EXPECT_EQ(CommandManage::execCommand(producer, {"grep", "Infiniband"}), Json::array({1, ""}));
    // The first command's error output and exit status are not part of the result,
    // and much error output cannot stall it.
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "head -c 3000000 /dev/zero 1>&2; echo hi; exit 4"}, {"cat"}),
              Json::array({0, "hi"}));
    // A second command that stops reading early ends the first one.
    EXPECT_EQ(CommandManage::execCommand({"yes"}, {"head", "-n", "2"}), Json::array({0, "y\ny"}));
    // A second command that cannot start does not leave the first behind.
    Json r = CommandManage::execCommand({"yes"}, {"olvu-no-such-program"});
    // The program yes does not end by itself, so it matters here that the call returns at all.
    EXPECT_EQ(r[0], 1);
}

TEST_F(CommandTest, WorkingDirectoryAppliesToFirstCommandOnly) {
    std::string here = fs::current_path().string();
    // Resolved first, because pwd prints the real path even when the temporary directory is
    // reached through a symbolic link.
    std::string dir = fs::canonical(root_).string();
    EXPECT_EQ(CommandManage::execCommand({"pwd"}, {}, false, dir), Json::array({0, dir}));
    EXPECT_EQ(CommandManage::execCommand({"pwd"}, {"sh", "-c", "cat; pwd"}, false, dir),
              Json::array({0, dir + "\n" + here}));
    Json r = CommandManage::execCommand({"pwd"}, {}, false, dir + "/missing");
    EXPECT_EQ(r[0], 1);
}

TEST_F(CommandTest, EnvironmentIsCleaned) {
    setenv("LD_LIBRARY_PATH", "/opt/x", 1);
    setenv("STORELIB_INI_FILE_PATH", "/opt/y", 1);
    setenv("OLVU_KEEP_ME", "1", 1);
    // The environment for children is copied once, so the copy has to be taken anew after the
    // three variables are set.
    CommandManage::resetForTest();
    Json r = CommandManage::execCommand({"env"});
    setenv("OLVU_LATER", "1", 1);  // after set-up: not seen by children
    Json r2 = CommandManage::execCommand({"env"});
    // Removed before the checks so that they do not stay in the test process.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("STORELIB_INI_FILE_PATH");
    unsetenv("OLVU_KEEP_ME");
    unsetenv("OLVU_LATER");
    std::string env = r[1].get<std::string>();
    EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos);
    EXPECT_EQ(env.find("STORELIB_INI_FILE_PATH"), std::string::npos);
    EXPECT_NE(env.find("OLVU_KEEP_ME=1"), std::string::npos);
    EXPECT_EQ(r2[1].get<std::string>().find("OLVU_LATER"), std::string::npos);
    // A result of 0 from rfind with start 0 means that the entry begins with the text.
    for (const auto& kv : CommandManage::envSystem()) EXPECT_NE(kv.rfind("LD_LIBRARY_PATH=", 0), 0u);
}

TEST_F(CommandTest, NoDescriptorsAndDefaultSignalsInChildren) {
    CommandManage::ignoreSignals();
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    // The descriptor is copied to a high number and would be inherited by a child unless it is
    // closed on the way.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    Json fds = CommandManage::execCommand({"ls", "/proc/self/fd"});
    ::close(57);
    ::close(leaked);
    // 0 to 2 are the standard streams, and 3 is the directory ls itself has opened to list it.
    EXPECT_EQ(fds, Json::array({0, "0\n1\n2\n3"}));

    // SigIgn in /proc status is a hexadecimal mask. The 7 skips the label, and stoull skips the
    // blank space after it.
    auto ignoredMask = [](const std::string& status) {
        auto pos = status.find("SigIgn:");
        return std::stoull(status.substr(pos + 7), nullptr, 16);
    };
    // Signal n has bit n - 1 in the mask: SIGPIPE is 13, so its bit is 1 << 12, or 0x1000.
    const unsigned long long pipeBit = 1ull << (SIGPIPE - 1), xfszBit = 1ull << (SIGXFSZ - 1);
    Json st = CommandManage::execCommand({"cat", "/proc/self/status"});
    EXPECT_EQ(ignoredMask(st[1].get<std::string>()) & (pipeBit | xfszBit), 0u);

    // Upgrade mode keeps the agent's dispositions.
    fs::path out = root_ / "status.txt";
    // The output goes to a file because in upgrade mode the answer text is the process id, not
    // what the command printed.
    Json up = CommandManage::execCommand({"sh", "-c", "cat /proc/self/status > " + out.string()}, {}, true);
    EXPECT_EQ(up[0], 0);
    EXPECT_EQ(ignoredMask(readFile(out)) & (pipeBit | xfszBit), pipeBit | xfszBit);
    // ignoreSignals changed the test process itself, so the defaults are put back for the tests
    // that follow.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(CommandTest, UpgradeModeWaitsAndAnswersThePid) {
    fs::path marker = root_ / "marker";
    // The third argument selects upgrade mode. The marker must exist on return, which shows the
    // wait, and exit code 7 is not passed on: the answer is 0 and the pid.
    Json r = CommandManage::execCommand({"sh", "-c", "echo $$ > " + marker.string() + "; exit 7"}, {}, true);
    ASSERT_EQ(r[0], 0);
    ASSERT_TRUE(fs::exists(marker));
    std::string pid = readFile(marker);
    EXPECT_EQ(r[1].get<std::string>() + "\n", pid);
    EXPECT_TRUE(capture_->has("INFO Upgrade Olvu process id is:" + r[1].get<std::string>()));
}

TEST_F(CommandTest, ConcurrencyLimit) {
    writeConfig("Olvu_multi_command_number=2\n");
    CommandManage::resetForTest();
    fs::create_directories(root_ / "running");
    // Each command registers itself, records how many run, and leaves.
    std::string script = "d=" + (root_ / "running").string() +
                         "; touch $d/$$; ls $d | wc -l; sleep 0.2; rm $d/$$";
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes to its own element, so no lock is needed.
    std::vector<Json> results(5);
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&, i] { results[i] = CommandManage::execCommand({"sh", "-c", script}); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r[0], 0);
        // A command counts after registering itself, and the 0.2 s sleep makes runs overlap. With
        // five threads and a limit of 2, any count above 2 means too many were let in.
        EXPECT_LE(std::stoi(r[1].get<std::string>()), 2);
    }
}

TEST_F(CommandTest, ZeroOrInvalidLimitMeansNoLimit) {
    // Taken literally, a limit of 0 would let no command start and the joins below would never
    // return.
    for (const char* v : {"0", "-2", "abc", ""}) {
        writeConfig(std::string("Olvu_multi_command_number=") + v + "\n");
        CommandManage::resetForTest();
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] { ok += CommandManage::execCommand({"true"})[0] == 0; });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 3) << v;
    }
}

TEST_F(CommandTest, HundredthFatalFailureRestartsTheService) {
    fs::path calls = root_ / "calls.log";
    fs::path script = root_ / "Olvu.init";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    CommandManage::setRestartScript(script.string());
    // Feeds error numbers straight into the counting, without running anything. 99 is one short of
    // the threshold.
    for (int i = 0; i < 99; ++i) CommandManage::classifyFailureForTest(ENOSPC, {"lspci"});
    EXPECT_EQ(CommandManage::fatalFailureCountForTest(), 99);
    EXPECT_FALSE(fs::exists(calls));
    // A different error number raises the same counter: the hundredth failure calls the script
    // with "restart" and sets the count back to 0.
    CommandManage::classifyFailureForTest(ENOMEM, {"lspci"});
    EXPECT_EQ(CommandManage::fatalFailureCountForTest(), 0);
    EXPECT_EQ(readFile(calls), "restart\n");
    EXPECT_TRUE(capture_->has("INFO Need to restart Olvu service."));
    capture_->clear();
    // Counting begins again at 1 after the restart; EMFILE is errno 24 on Linux.
    CommandManage::classifyFailureForTest(EMFILE, {"lspci"});
    EXPECT_EQ(CommandManage::fatalFailureCountForTest(), 1);
    EXPECT_TRUE(capture_->has("ERROR [Errno 24]"));
    EXPECT_EQ(CommandManage::getExecCmdException(), 0);
}

TEST_F(CommandTest, MissingRestartScriptIsOnlyReported) {
    CommandManage::setRestartScript((root_ / "absent").string());
    // 100 failures are needed to reach the point where the script is looked for.
    for (int i = 0; i < 100; ++i) CommandManage::classifyFailureForTest(ENOSPC, {"x"});
    EXPECT_TRUE(capture_->has("WARNING " + (root_ / "absent").string() + " not found."));
}

TEST_F(CommandTest, RestartScriptFromConfiguration) {
    writeConfig("Olvu_restart_script=sim/Olvu.init\n");
    CommandManage::resetForTest();
    // A relative path in the ini file is taken from the project root.
    EXPECT_EQ(CommandManage::getRestartScript(), root_.string() + "/sim/Olvu.init");
}

TEST_F(CommandTest, DescriptorExhaustionIsCounted) {
#if CMD_TEST_ASAN
    GTEST_SKIP() << "the sanitizer runtime itself needs descriptors and misreports when none are left";
#endif
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free number. The limit is one above the highest number allowed, so if
    // probe is 7, a limit of 7 permits 0 to 6, which are taken.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Just the soft limit is lowered. The hard one stays, so the process may raise it again
    // without privileges.
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe);  // no further descriptor can be opened
    CommandManage::envSystem();                   // set-up done before the limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Json r = CommandManage::execCommand({"true"});
    // Restored before the checks, which might need descriptors to report a failure.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r, Json::array({1, "Execute command failed, message:[Errno 24] Too many open files."}));
    EXPECT_EQ(CommandManage::fatalFailureCountForTest(), 1);
}

TEST_F(CommandTest, CompareCmdResult) {
    auto clock = std::make_shared<FakeClock>();
    Clock::set(clock);
    double t0 = clock->now();
    EXPECT_EQ(CommandManage::compareCmdResult("x", {"echo", "x"}), Json::array({true, "x"}));
    EXPECT_EQ(CommandManage::compareCmdResult("y", {"echo", "x"}), Json::array({false, "x"}));
    // Here grep finds nothing and exits with 1, but the comparison looks at the text alone, so
    // empty against empty is true.
    EXPECT_EQ(CommandManage::compareCmdResult("", {"echo", "x"}, {"grep", "z"}), Json::array({true, ""}));
    // The pause moves the FakeClock forward, so three calls add up to 0.3 s without real waiting.
    EXPECT_NEAR(clock->now() - t0, 0.3, 1e-5);  // paused 0.1 s after each
}

// A command run as a process group of its own: the caller learns the group
// while the command runs, and stopping the group ends what it started too.
TEST_F(CommandTest, GroupCommandCanBeStoppedWithWhatItStarted) {
    // Atomic because the callback and the stopper thread both use it.
    std::atomic<int> group{0};
    std::atomic<int> calls{0};
    std::thread stopper([&] {
        // Waits about 4 s at most for the group to become known. Without the check before the
        // kill, a group of 0 would send the signal to the test's own process group.
        for (int i = 0; i < 4000 && group.load() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (group.load() > 0) ::kill(-group.load(), SIGKILL);
    });
    // The background sleep keeps the output pipe open. Killing the shell alone would leave the
    // reader waiting for up to 60 s, so the whole group has to go.
    Json r = CommandManage::execCommandInGroup({"sh", "-c", "sleep 60 & wait"}, [&](int pid) {
        ++calls;
        if (pid > 0) {
            EXPECT_EQ(::getpgid(pid), pid);  // the leader of its own group
            // The second call brings no positive pid, so group keeps the value from the start for
            // the check after the run.
            group = pid;
        }
    });
    stopper.join();
    EXPECT_EQ(r, Json::array({-9, ""}));  // ended by the signal, output closed by the child's end
    EXPECT_EQ(calls.load(), 2);           // started, then output ended
    // The leader is gone and has been waited for; a zombie would still have a group.
    EXPECT_EQ(::getpgid(group.load()), -1);

    // An ordinary run answers as execCommand does.
    EXPECT_EQ(CommandManage::execCommandInGroup({"sh", "-c", "echo hi; exit 3"}, [](int) {}), Json::array({3, "hi"}));
}
