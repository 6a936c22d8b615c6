// The end check of the whole-agent tests: what the supervisor stand-in
// recorded of a run, and the sanitizer reports left in the run's report
// directory, each fail the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/manager/ProcFiles.h"
#include "sim/manager/ThreadStacks.h"
#include "tests/support/DemoRun.h"
#include "tests/support/GroupProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/Processes.h"
#include "tests/support/RootTools.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UserChild.h"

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

// Every report file of a run and each fault that is not one of the stop
// reach the test command's report spool before the test deletes the root:
// a second try of the test cannot make them go away.
TEST(supervisionRecord, ReportsAndCrashesReachTheReportSpoolBeforeTheRootGoes) {
    TempDir root("supervision_spool");
    TempDir spool("supervision_spool_to");
    fs::create_directories(root.dir() / "run/sanitizer");
    std::ofstream(root.dir() / "run/sanitizer/ubsan.100") << "==100==ERROR: AddressSanitizer: heap-use-after-free\n";
    std::ofstream(root.dir() / "run/supervisor.record")
        << "monitor ended (signal 11), restarting the agent\nredfish did not end on SIGTERM within 5 s, killed\n"
           "sanitizer report " + (root.dir() / "run/sanitizer/ubsan.100").string() + "\n";
    const char* before = std::getenv("OLVU_REPORT_SPOOL");
    const std::string saved = before ? before : "";
    setenv("OLVU_REPORT_SPOOL", spool.str().c_str(), 1);
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter seen(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        expectCleanSupervision(root.dir(), "the transcript");
    }
    // Each fault, then the transcript with the reports.
    EXPECT_EQ(failures.size(), 4);
    if (before) setenv("OLVU_REPORT_SPOOL", saved.c_str(), 1); else unsetenv("OLVU_REPORT_SPOOL");
    std::vector<std::string> names;
    std::string supervision;
    for (const auto& e : fs::directory_iterator(spool.dir())) {
        names.push_back(e.path().filename().string());
        if (names.back().rfind("supervision.", 0) == 0) supervision = readFile(e.path());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "supervision." + std::to_string(getpid()) + "-0");
    EXPECT_EQ(names[1], "ubsan.100-t" + std::to_string(getpid()) + "-0");
    EXPECT_EQ(readFile(spool.dir() / names[1]), "==100==ERROR: AddressSanitizer: heap-use-after-free\n");
    EXPECT_NE(supervision.find("monitor ended (signal 11), restarting the agent\n"), std::string::npos) << supervision;
    // A stop that had to kill is a failure of the test, which a second try
    // of a timing-sensitive test may mend; the report itself is copied.
    EXPECT_EQ(supervision.find("did not end on SIGTERM"), std::string::npos) << supervision;
    EXPECT_EQ(supervision.find("sanitizer report"), std::string::npos) << supervision;
}

// An install root for the supervisor in reduced-port mode (the Redfish
// process alone): a monitor that never starts and, as the Redfish process, a
// script with `onTerm` as its SIGTERM trap that says its timers stopped on
// SIGUSR1 (after `onUsr1`, a command whose output goes to the log, when one
// is given); once its traps are set it adds "INFO stand-in ready." to the
// log (readyStandIn waits for it). Its port is held by the listener
// answered (-1 when it cannot be had), so that the supervisor finds it
// served; `ini` is added to the settings.
int reducedPortRoot(const fs::path& root, const std::string& onTerm, const std::string& ini,
                    const std::string& onUsr1 = "") {
    for (const char* d : {"bin", "config", "log"}) fs::create_directories(root / d);
    const std::string log = (root / "log/common.log").string();
    std::ofstream(root / "bin/Monitor") << "#!/bin/sh\nexit 1\n";
    std::ofstream(root / "bin/Olvu_RedfishMain")
        << "#!/bin/sh\ntrap " << onTerm << " TERM\ntrap '" << (onUsr1.empty() ? "" : onUsr1 + log + "; ")
        << "echo \"INFO Stop timer end.\" >> " << log << "' USR1\necho \"INFO stand-in ready.\" >> " << log
        << "\nwhile :; do sleep 0.2; done\n";
    for (const char* p : {"bin/Monitor", "bin/Olvu_RedfishMain"}) fs::permissions(root / p, fs::perms::owner_all);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(listener, 16) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    std::ofstream(root / "config/Olvu.ini")
        << "[Olvu_System]\n" << ini << "Olvu_socket_port=" << freeLoopbackPort()
        << "\nOlvu_http_server_port=" << ntohs(a.sin_port) << "\nOlvu_support_reduce_listen_port=true\n";
    return listener;
}

// Whether the Redfish stand-in of reducedPortRoot has set its traps, waited
// for up to a minute.
bool readyStandIn(const fs::path& root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readFile(root / "log/common.log").find("INFO stand-in ready.\n") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The supervisor stand-in on `root`, its heartbeat every 0.2 s, and the line
// it says once it watches the forwarding daemon `pid`.
std::unique_ptr<GroupProcess> watchingSupervisor(const fs::path& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.string(),
                                     "--heartbeat", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<GroupProcess>(argv, std::vector<std::string>{});
}
std::string watchedLine(pid_t pid) { return "supervisor: cdev_agent (pid " + std::to_string(pid) + ") is watched"; }

// What a stop (SIGTERM) of a supervisor over `root` that has seen the daemon
// `daemon` recorded and said, once it has stopped (bound `stopBound`).
struct StopOutcome {
    std::string record, said;
};
StopOutcome outcomeOfAStop(const fs::path& root, int listener, pid_t daemon,
                           std::chrono::seconds stopBound = std::chrono::seconds(60)) {
    auto sup = watchingSupervisor(root);
    EXPECT_TRUE(sup->waitLine(watchedLine(daemon), std::chrono::seconds(60))) << sup->transcript();
    sup->signal(SIGTERM);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", stopBound)) << sup->transcript();
    close(listener);
    return {readFile(root / "run/supervisor.record"), sup->transcript()};
}

}  // namespace

// The supervisor stand-in's record of a stop that had to be forced, of a
// wait of the agent's stop that ended at its bound, and of a forwarding
// daemon that died while the agent ran, with stand-ins of the programs
// (reduced-port mode: the Redfish process alone, here a script that ignores
// SIGTERM, its port held by this test). Processes that merely name the
// daemon's path are not the daemon: their end is no fault, and the stop
// leaves them be.
TEST(supervisionStop, AForcedStopALongStopAndADeadDaemonAreRecorded) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    TempDir root("olvu_sup_stop");
    const int listener = reducedPortRoot(
        root.dir(), "''", "", "echo \"WARNING The register thread is still running, the stop goes on.\" >> ");
    ASSERT_GE(listener, 0);
    std::ofstream(root.dir() / "bin/cdev_agent") << "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
    fs::permissions(root.dir() / "bin/cdev_agent", fs::perms::owner_all);
    // A forwarding daemon as the agent's control script starts it, and two
    // processes that only name its path.
    GroupProcess daemon({"/bin/sh", (root.dir() / "bin/cdev_agent").string()}, {});
    GroupProcess namer({"/usr/bin/tail", "-f", (root.dir() / "bin/cdev_agent").string()}, {});
    GroupProcess keptNamer({"/usr/bin/tail", "-f", (root.dir() / "bin/cdev_agent").string()}, {});
    auto sup = watchingSupervisor(root.dir(), {"--stop-bound", "2"});
    ASSERT_TRUE(sup->waitLine("supervisor: ready", std::chrono::seconds(60))) << sup->transcript();
    // Seen by a heartbeat, then gone without the control script stopping it.
    ASSERT_TRUE(sup->waitLine(watchedLine(daemon.pid()), std::chrono::seconds(60))) << sup->transcript();
    namer.signal(SIGKILL);
    daemon.signal(SIGKILL);
    ASSERT_TRUE(sup->waitLine("supervisor: fault: cdev_agent (pid " + std::to_string(daemon.pid()) + ") ended",
                             std::chrono::seconds(30)))
        << sup->transcript();
    sup->signal(SIGTERM);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(60))) << sup->transcript();
    close(listener);
    const std::string record = readFile(root.dir() / "run/supervisor.record");
    EXPECT_NE(record.find("redfish did not end on SIGTERM within 5 s, killed\n"), std::string::npos) << record;
    // What held it up is said before the kill: each thread's state in the
    // kernel, then the backtraces.
    const std::string said = sup->transcript();
    EXPECT_NE(said.find("supervisor: the redfish's threads ("), std::string::npos) << said;
    EXPECT_NE(said.find(" state "), std::string::npos) << said;
    EXPECT_LT(said.find("in the kernel:"), said.find("supervisor: fault: redfish did not end")) << said;
    EXPECT_NE(record.find("the stop took "), std::string::npos) << record;
    EXPECT_NE(record.find(" s (bound 2 s)\n"), std::string::npos) << record;
    EXPECT_NE(record.find("cdev_agent (pid " + std::to_string(daemon.pid()) + ") ended while the agent ran\n"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("(pid " + std::to_string(namer.pid()) + ")"), std::string::npos) << record;
    EXPECT_NE(record.find("the stop ended a wait at its bound: WARNING The register thread is still running, the stop "
                          "goes on.\n"),
              std::string::npos)
        << record;
    // (A process that ended and is not reaped yet has no program.)
    std::error_code ended;
    (void)fs::read_symlink("/proc/" + std::to_string(keptNamer.pid()) + "/exe", ended);
    EXPECT_FALSE(ended) << "the stop ended a process that only names the daemon's path";
}

// A forwarding daemon that a run of the control script starts while the
// stop ends the daemons (here the old daemon starts its successor on
// SIGTERM) is recorded as started during the stop, not as a daemon whose
// stop hangs, and it is ended too.
TEST(supervisionStop, ADaemonStartedDuringTheStopIsRecordedAsSuch) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    TempDir root("olvu_sup_restart");
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "");
    ASSERT_GE(listener, 0);
    const fs::path daemonPath = root.dir() / "bin/cdev_agent";
    // The old daemon ends once its successor runs (it leaves a file). It
    // says when its trap is set: a SIGTERM before that would end it at once.
    const std::string up = (root.dir() / "next.up").string();
    const fs::path trapped = root.dir() / "old.trapped";
    std::ofstream(daemonPath) << "#!/bin/sh\nif [ \"$1\" = next ]; then : > " << up
                              << "; else trap 'setsid /bin/sh " << daemonPath.string()
                              << " next </dev/null >/dev/null 2>&1 & while [ ! -e " << up
                              << " ]; do sleep 0.05; done; exit 0' TERM; : > " << trapped.string()
                              << "; fi\nwhile :; do sleep 0.2; done\n";
    fs::permissions(daemonPath, fs::perms::owner_all);
    GroupProcess daemon({"/bin/sh", daemonPath.string()}, {});
    for (int i = 0; i < 3000 && !fs::exists(trapped); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(trapped)) << "the daemon did not set its trap within a minute";
    const StopOutcome outcome = outcomeOfAStop(root.dir(), listener, daemon.pid());
    const std::string& record = outcome.record;
    const auto at = record.find("cdev_agent (pid ");
    ASSERT_NE(at, std::string::npos) << record << "\n" << outcome.said;
    EXPECT_NE(record.find(") was started during the stop, by ", at), std::string::npos) << record << outcome.said;
    EXPECT_EQ(record.find("cdev_agent did not end on SIGTERM"), std::string::npos) << record << outcome.said;
    const pid_t next = static_cast<pid_t>(std::stol(record.substr(at + 16)));
    std::error_code gone;
    (void)fs::read_symlink("/proc/" + std::to_string(next) + "/exe", gone);
    EXPECT_TRUE(gone) << "the daemon started during the stop outlived it";
}

// A forwarding daemon whose end takes longer than the stop's 5 s grace
// because its sanitizer's leak check runs (a clone of it, in its memory,
// holds it stopped under ptrace; the planted daemon's clone holds it until
// this test has seen the stop wait for it): the stop waits for that end and
// says why, kills nothing, and takes the clone for no daemon started during
// the stop. So too when the clone exists but has not attached yet ("late":
// on a busy CPU it may not run for seconds), when the daemon shows no
// tracer.
class supervisionLeakCheck : public ::testing::TestWithParam<bool> {};

// The planted daemon of LeakCheck.cpp, as the root's forwarding daemon.
fs::path plantLeakCheckDaemon(const fs::path& root) {
    const fs::path daemonPath = root / "bin/cdev_agent";
    fs::copy_file(OLVU_PLANTED_DIR "/planted_leak_check", daemonPath);
    fs::permissions(daemonPath, fs::perms::owner_all);
    return daemonPath;
}

TEST_P(supervisionLeakCheck, ADaemonInItsLeakCheckIsWaitedForNotKilled) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    const bool late = GetParam();
    TempDir root("olvu_sup_leakcheck");
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "");
    ASSERT_GE(listener, 0);
    const fs::path daemonPath = plantLeakCheckDaemon(root.dir());
    GroupProcess daemon(late ? std::vector<std::string>{daemonPath.string(), "late"}
                             : std::vector<std::string>{daemonPath.string()},
                        {});
    ASSERT_TRUE(daemon.waitLine("leak-check daemon ready", std::chrono::seconds(60))) << daemon.transcript();
    auto sup = watchingSupervisor(root.dir());
    ASSERT_TRUE(sup->waitLine(watchedLine(daemon.pid()), std::chrono::seconds(60))) << sup->transcript();
    sup->signal(SIGTERM);
    ASSERT_TRUE(daemon.waitLine("leak-check clone ", std::chrono::seconds(60))) << daemon.transcript();
    std::string said = daemon.transcript();
    const auto at = said.find("leak-check clone ");
    const pid_t clone = static_cast<pid_t>(std::stol(said.substr(at + 17)));
    if (late) {
        // The clone attaches (and lets the daemon go) once the stop has
        // said that it waits.
        const bool waited = sup->waitLine("supervisor: cdev_agent runs its leak check at its end; waiting for it",
                                         std::chrono::seconds(60));
        EXPECT_TRUE(waited) << sup->transcript();
        kill(clone, SIGUSR1);
        const std::string clonePrefix = "leak-check clone " + std::to_string(clone);
        ASSERT_TRUE(daemon.waitLine(clonePrefix + " holds ", std::chrono::seconds(60)) ||
                    daemon.transcript().find(clonePrefix + " refused: ") != std::string::npos)
            << daemon.transcript();
        said = daemon.transcript();
    }
    const auto refused = said.find(" refused: ", at);
    if (refused != std::string::npos) {
        EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(60))) << sup->transcript();
        close(listener);
        GTEST_SKIP() << "the debugger's attach was refused: "
                     << said.substr(refused + 10, said.find('\n', refused) - refused - 10);
    }
    ASSERT_NE(said.find(" holds " + std::to_string(daemon.pid()), at), std::string::npos) << said;
    if (!late) {
        // The clone lets the daemon go once the stop has said that it waits.
        const bool waited = sup->waitLine("supervisor: cdev_agent runs its leak check at its end; waiting for it",
                                         std::chrono::seconds(60));
        EXPECT_TRUE(waited) << sup->transcript();
        if (waited) kill(clone, SIGUSR1);
    }
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(90))) << sup->transcript();
    close(listener);
    const std::string record = readFile(root.dir() / "run/supervisor.record");
    EXPECT_EQ(record.find("cdev_agent did not end on SIGTERM"), std::string::npos) << record;
    EXPECT_EQ(record.find("was started during the stop"), std::string::npos) << record;
    EXPECT_NE(sup->transcript().find("supervisor: cdev_agent ended "), std::string::npos) << sup->transcript();
    // The daemon exits 0 once its clone has ended (it reaps the clone).
    std::error_code gone;
    (void)fs::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/exe", gone);
    ASSERT_TRUE(gone) << "the daemon outlived the stop";
    EXPECT_EQ(daemon.waitExit(), 0) << daemon.transcript();
    gone.clear();
    (void)fs::read_symlink("/proc/" + std::to_string(clone) + "/exe", gone);
    EXPECT_TRUE(gone) << "the daemon's clone outlived the stop";
}

INSTANTIATE_TEST_SUITE_P(Clone, supervisionLeakCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("NotAttachedYet") : std::string("Attached"); });

// A child that posix_spawn made shares its parent's memory too until its
// exec, but it is no leak check: a daemon that hangs while one of its spawns
// stays before its exec is a daemon that did not end, killed after the 5 s
// grace together with that child, and nothing of it outlives the stop.
TEST(supervisionStop, ADaemonThatHangsBesideASpawnBeforeItsExecIsNoLeakCheck) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    TempDir root("olvu_sup_spawnstuck");
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "");
    ASSERT_GE(listener, 0);
    const fs::path daemonPath = plantLeakCheckDaemon(root.dir());
    const fs::path fifo = root.dir() / "nobody-writes";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    GroupProcess daemon({daemonPath.string(), "spawn-stuck", fifo.string()}, {});
    ASSERT_TRUE(daemon.waitLine("leak-check daemon ready", std::chrono::seconds(60))) << daemon.transcript();
    // The spawn's child, in its open of the FIFO.
    pid_t child = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         child == 0 && std::chrono::steady_clock::now() < until;) {
        const auto children = childrenOf(daemon.pid());
        if (!children.empty()) child = children.front();
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(child, 0) << "the daemon's spawn made no child";
    const auto [record, said] = outcomeOfAStop(root.dir(), listener, daemon.pid(), std::chrono::seconds(90));
    EXPECT_NE(record.find("cdev_agent did not end on SIGTERM within 5 s, killed\n"), std::string::npos) << record;
    EXPECT_EQ(said.find("runs its leak check"), std::string::npos) << said;
    EXPECT_EQ(record.find("still ran 5 s after SIGKILL"), std::string::npos) << record;
    for (pid_t pid : {daemon.pid(), child}) {
        std::error_code gone;
        (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
        EXPECT_TRUE(gone) << "process " << pid << " outlived the stop";
    }
}

// A forwarding daemon whose main thread has ended (a zombie, with no
// program link) while another of its threads still ends runs until that
// thread has ended: the stop says it ended only then, not at the end of its
// main thread.
TEST(supervisionStop, ADaemonEndsWithItsLastThreadNotItsMainThread) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    TempDir root("olvu_sup_lingers");
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "");
    ASSERT_GE(listener, 0);
    const fs::path daemonPath = plantLeakCheckDaemon(root.dir());
    GroupProcess daemon({daemonPath.string(), "thread-lingers"}, {});
    ASSERT_TRUE(daemon.waitLine("leak-check daemon ready", std::chrono::seconds(60))) << daemon.transcript();
    auto sup = watchingSupervisor(root.dir());
    ASSERT_TRUE(sup->waitLine(watchedLine(daemon.pid()), std::chrono::seconds(60))) << sup->transcript();
    sup->signal(SIGTERM);
    ASSERT_TRUE(sup->waitLine("supervisor: cdev_agent ended ", std::chrono::seconds(60))) << sup->transcript();
    // No thread of the daemon runs any more once the stop has said so.
    std::vector<std::string> running;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task", ec)) {
        std::error_code gone;
        (void)fs::read_symlink(t.path() / "exe", gone);
        if (!gone) running.push_back(t.path().filename().string());
    }
    EXPECT_TRUE(running.empty()) << "threads of the daemon still ran: " << testing::PrintToString(running);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(60))) << sup->transcript();
    close(listener);
    EXPECT_TRUE(daemon.waitLine("leak-check daemon's main thread ends", std::chrono::seconds(60)))
        << daemon.transcript();
    EXPECT_EQ(daemon.waitExit(), 0) << daemon.transcript();
    EXPECT_EQ(readFile(root.dir() / "run/supervisor.record"), "");
}

// The fields of a process's stat are counted from the last closing bracket
// of its name, whatever the name holds (spaces, brackets, a line end): the
// supervisor's clone check (exit_signal), the children and the description
// of a process that outlived a test read the same fields whatever it called
// itself.
TEST(procFiles, StatFieldsAreCountedFromTheEndOfAnyName) {
    for (const std::string name : {"cdev_agent", "a b", "x) y (z", ") 9 9", "n\n) R 1 1", "q)\n"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, name.c_str());
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        pollfd named{ready[0], POLLIN, 0};
        const bool isNamed = child > 0 && poll(&named, 1, 60000) == 1;
        close(ready[0]);
        if (isNamed) {
            const auto f = sim::statFields("/proc/" + std::to_string(child));
            EXPECT_EQ(f.size() > 4 ? f[4] : "", std::to_string(getpid()));
            EXPECT_EQ(f.size() > 38 ? f[38] : "", std::to_string(SIGCHLD));
            const auto children = childrenOf(getpid());
            EXPECT_EQ(std::count(children.begin(), children.end(), child), 1) << testing::PrintToString(children);
            const std::string description = describeProcesses({child});
            EXPECT_NE(description.find(" parent " + std::to_string(getpid()) + " group " + std::to_string(getpgrp()) + " "),
                      std::string::npos)
                << description;
        }
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        ASSERT_TRUE(isNamed) << "the child did not name itself";
    }
}

// A /proc file whose read fails (the process ended between the open and the
// read: ESRCH) reads as nothing, never as an exception out of the stand-in's
// scan of the processes, which ended the supervisor during a stop. A
// directory in the file's place fails its read the same way (EISDIR).
TEST(procFiles, AFileWhoseReadFailsReadsAsNothing) {
    TempDir dir("olvu_procfiles");
    fs::create_directories(dir.dir() / "stat");
    EXPECT_EQ(sim::readProcFile(dir.dir() / "stat"), "");
    EXPECT_TRUE(sim::statFields(dir.dir()).empty());
    const std::string self = sim::readProcFile("/proc/self/stat");
    EXPECT_EQ(self.substr(0, self.find(' ')), std::to_string(getpid()));
}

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

// The supervisor's report spool of a run as other users meet it: a user who
// is not the run's cannot put anything there; what the service user puts
// there that is no report (a link to a root-only file, a FIFO) is never
// followed nor waited on, only named as a fault; reports of the run's users
// are read. The stop ends at once.
TEST(supervisionSpool, RootReadsOnlyReportsOfTheRunsUsersFromTheSpool) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    if (::geteuid() != 0) GTEST_SKIP() << "the spool is shared with the service user by root";
    const passwd* service = testServiceUser();
    const passwd* other = testAccount("olvuother");
    if (!service || !other) GTEST_SKIP() << "cannot create the test accounts";
    TempDir root("olvu_sup_spool");
    ASSERT_EQ(::chmod(root.str().c_str(), 0755), 0);
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "Olvu_user=" + std::string(service->pw_name) + "\n");
    ASSERT_GE(listener, 0);
    const fs::path secret = root.dir() / "secret";
    std::ofstream(secret) << "a text only root may read\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    GroupProcess sup({(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.dir().string()}, {});
    ASSERT_TRUE(sup.waitLine("supervisor: ready", std::chrono::seconds(60))) << sup.transcript();
    const fs::path spool = root.dir() / "run/sanitizer";
    // What each user puts there: a link to root's file, a FIFO, a report.
    auto plant = [&](const std::string& tag) {
        int made = 0;
        made += ::symlink(secret.c_str(), (spool / ("asan." + tag + "1")).c_str()) == 0;
        made += ::mkfifo((spool / ("asan." + tag + "2")).c_str(), 0600) == 0;
        std::ofstream out(spool / ("asan." + tag + "3"));
        made += static_cast<bool>(out << "==" << tag << "3==ERROR: a report of uid " << ::getuid() << "\n");
        return made;
    };
    UserChild stranger(*other, [&](int) { return plant("1"); });
    EXPECT_EQ(stranger.run(1), 0);
    UserChild serviceUser(*service, [&](int) { return plant("2"); });
    EXPECT_EQ(serviceUser.run(1), 3);
    ASSERT_EQ(plant("3"), 3);
    sup.signal(SIGTERM);
    EXPECT_TRUE(sup.waitLine("supervisor: stopped", std::chrono::seconds(30))) << sup.transcript();
    close(listener);
    const std::string said = sup.transcript();
    EXPECT_EQ(said.find("a text only root may read"), std::string::npos) << said;
    const std::string at = "supervisor: fault: sanitizer report " + spool.string() + "/";
    for (const std::string& line :
         {at + "asan.21 not read: it is a symbolic link", at + "asan.22 not read: it is not a regular file",
          at + "asan.23\nsupervisor:   ==23==ERROR: a report of uid " + std::to_string(service->pw_uid),
          at + "asan.31 not read: it is a symbolic link", at + "asan.32 not read: it is not a regular file",
          at + "asan.33\nsupervisor:   ==33==ERROR: a report of uid 0"})
        EXPECT_NE(said.find(line + "\n"), std::string::npos) << line << "\n" << said;
    EXPECT_EQ(said.find("asan.1"), std::string::npos) << said;
}

// The service user may write reports, so it can fill the spool: the stop
// reads a bounded number of entries and counts the rest in one fault.
TEST(supervisionSpool, AFloodOfEntriesIsCountedNotReadOneByOne) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    if (::geteuid() != 0) GTEST_SKIP() << "the spool is shared with the service user by root";
    const passwd* service = testServiceUser();
    if (!service) GTEST_SKIP() << "cannot create the test accounts";
    TempDir root("olvu_sup_flood");
    ASSERT_EQ(::chmod(root.str().c_str(), 0755), 0);
    const int listener = reducedPortRoot(root.dir(), "'exit 0'", "Olvu_user=" + std::string(service->pw_name) + "\n");
    ASSERT_GE(listener, 0);
    GroupProcess sup({(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.dir().string()}, {});
    ASSERT_TRUE(sup.waitLine("supervisor: ready", std::chrono::seconds(60))) << sup.transcript();
    const fs::path spool = root.dir() / "run/sanitizer";
    constexpr int planted = 1000;
    UserChild serviceUser(*service, [&](int) {
        int made = 0;
        for (int i = 0; i < planted; ++i)
            made += static_cast<bool>(std::ofstream(spool / ("asan." + std::to_string(i))) << "==1==ERROR: flood\n");
        return made == planted ? 0 : 1;
    });
    EXPECT_EQ(serviceUser.run(1), 0);
    sup.signal(SIGTERM);
    EXPECT_TRUE(sup.waitLine("supervisor: stopped", std::chrono::seconds(60))) << sup.transcript();
    close(listener);
    const std::string said = sup.transcript();
    size_t read = 0;
    for (size_t at = said.find("supervisor: fault: sanitizer report "); at != std::string::npos;
         at = said.find("supervisor: fault: sanitizer report ", at + 1))
        ++read;
    EXPECT_EQ(read, 64u) << said.substr(0, 4000);
    EXPECT_NE(said.find("supervisor: fault: " + std::to_string(planted - 64) +
                        " more entries in the sanitizer report spool " + spool.string() + ", not read\n"),
              std::string::npos)
        << said.substr(0, 4000);
}

// The service user writes its own logs (log/service_user), which root reads
// at the stop for the waits that ended at their bounds: a link it planted
// there to a root-only file, or a FIFO, is never followed nor waited on,
// only named in one line; its own log is read. Nothing of root's file
// reaches the record, and the stop ends at once.
TEST(supervisionStop, RootReadsOnlyTheServiceUsersOwnLogsForTheStopsBounds) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    if (::geteuid() != 0) GTEST_SKIP() << "the service user's logs are read by root";
    const passwd* service = testServiceUser();
    if (!service) GTEST_SKIP() << "cannot create the test accounts";
    TempDir root("olvu_sup_logs");
    ASSERT_EQ(::chmod(root.str().c_str(), 0755), 0);
    const fs::path secret = root.dir() / "secret";
    const fs::path own = root.dir() / "log/service_user/redfish.log";
    // At the stop root adds a line of a bound to the service user's log,
    // and one to its own file.
    const int listener = reducedPortRoot(
        root.dir(), "'exit 0'", "Olvu_user=" + std::string(service->pw_name) + "\n",
        "echo \"WARNING The port thread is still running, the stop goes on.\" >> " + own.string() +
            "; echo \"WARNING a text only root may read, the stop goes on.\" >> " + secret.string() + "; : >> ");
    ASSERT_GE(listener, 0);
    std::ofstream(secret) << "root's own lines\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_directories(own.parent_path());
    ASSERT_EQ(::chown(own.parent_path().c_str(), service->pw_uid, service->pw_gid), 0);
    ASSERT_EQ(::chmod(own.parent_path().c_str(), 0750), 0);
    UserChild serviceUser(*service, [&](int) {
        int made = static_cast<bool>(std::ofstream(own) << "INFO started\n");
        made += ::symlink(secret.c_str(), (own.parent_path() / "leak.log").c_str()) == 0;
        made += ::mkfifo((own.parent_path() / "fifo.log").c_str(), 0600) == 0;
        return made;
    });
    ASSERT_EQ(serviceUser.run(1), 3);
    GroupProcess sup({(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.dir().string()}, {});
    ASSERT_TRUE(sup.waitLine("supervisor: ready", std::chrono::seconds(60))) << sup.transcript();
    ASSERT_TRUE(readyStandIn(root.dir())) << sup.transcript();
    sup.signal(SIGTERM);
    EXPECT_TRUE(sup.waitLine("supervisor: stopped", std::chrono::seconds(30))) << sup.transcript();
    close(listener);
    const std::string record = readFile(root.dir() / "run/supervisor.record");
    const std::string said = sup.transcript();
    EXPECT_EQ(record.find("a text only root may read"), std::string::npos) << record;
    EXPECT_EQ(said.find("a text only root may read"), std::string::npos) << said;
    EXPECT_EQ(record, "the stop ended a wait at its bound: WARNING The port thread is still running, the stop goes on.\n")
        << said;
    for (const std::string line : {"leak.log not read for the stop's bounds: it is a symbolic link",
                                   "fifo.log not read for the stop's bounds: it is not a regular file"})
        EXPECT_NE(said.find("supervisor: log/service_user/" + line + "\n"), std::string::npos) << line << "\n" << said;
}

// The spool is opened to the service user's primary group only while nobody
// but that user and root belongs to it: a group another user shares (listed
// as its member, or that user's own primary group, as "users" can be, or a
// member of a second entry of the group database with the same gid under
// another name, as `groupadd -o` makes) would let that user in. The spool
// then stays root's alone, and the supervisor says why.
TEST(supervisionSpool, TheSpoolIsOpenOnlyToAGroupOfTheServiceUserAlone) {
    if (!isStaged("sim/sim_supervisor")) GTEST_SKIP() << "the supervisor stand-in is not staged";
    if (::geteuid() != 0) GTEST_SKIP() << "the spool is shared with the service user by root";
    const passwd* mate = testAccount("olvuspm");
    if (!mate) GTEST_SKIP() << "cannot create the test accounts";
    const std::string mateName = mate->pw_name;
    // An account tool, tried again while another run holds the lock of the
    // account files.
    auto accounts = [](const std::vector<std::string>& cmd) {
        for (int i = 0; i < 100; ++i) {
            if (runQuiet(cmd) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // The second group entry of this process (one a killed run left is
    // removed first).
    const std::string dupBase = "olvuspd-";
    const std::string dupName = dupBase + std::to_string(::getpid());
    {
        std::vector<std::string> stale;
        ::setgrent();
        while (const group* gr = ::getgrent()) {
            const std::string name = gr->gr_name;
            if (name.rfind(dupBase, 0) != 0) continue;
            const long pid = std::atol(name.c_str() + dupBase.size());
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        ::endgrent();
        for (const auto& name : stale) accounts({"groupdel", "-f", name});
    }
    // An editor for vigr -s that lists the mate as a member of the group
    // `service` in the shadow group file alone (the group file keeps none).
    // vigr takes a copy whose time did not change as unchanged: the edited
    // copy gets a time of its own.
    TempDir editors("olvu_sup_gshadow");
    auto shadowEditor = [&](const std::string& service) {
        const fs::path script = editors.dir() / ("edit-" + service);
        std::ofstream(script) << "#!/bin/sh\n"
                              << "t=$(sed -e 's/^\\(" << service << ":[^:]*:[^:]*:\\).*/\\1" << mateName
                              << "/' \"$1\") && printf '%s\\n' \"$t\" >\"$1\" && touch -d @86400 \"$1\"\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    };
    // A change of the accounts: the commands, for the service user's name.
    using Change = std::function<std::vector<std::string>(const std::string& service)>;
    auto gidOf = [](const std::string& name) {
        const passwd* p = ::getpwnam(name.c_str());
        return p ? std::to_string(p->pw_gid) : std::string("-");
    };
    struct Case {
        const char* what;
        const char* base;  // the service user's account
        Change share;      // shares its group with the mate (none: it does not)
        Change unshare;    // undoes it, so that the accounts go with their groups
        bool open;
    } cases[] = {
        {"a group of its own", "olvusp1", nullptr, nullptr, true},
        {"another user listed in its group", "olvusp2",
         [&](const std::string& service) { return std::vector<std::string>{"usermod", "-a", "-G", service, mateName}; },
         [&](const std::string& service) { return std::vector<std::string>{"usermod", "-r", "-G", service, mateName}; },
         false},
        {"the primary group of another user", "olvusp3",
         [&](const std::string& service) { return std::vector<std::string>{"usermod", "-g", mateName, service}; },
         [&](const std::string& service) { return std::vector<std::string>{"usermod", "-g", service, service}; },
         false},
        {"another user listed in a second entry of its gid", "olvusp4",
         [&](const std::string& service) {
             return std::vector<std::string>{"groupadd", "-o", "-g", gidOf(service), "-U", mateName, dupName};
         },
         [&](const std::string&) { return std::vector<std::string>{"groupdel", "-f", dupName}; }, false},
        {"another user listed only in the shadow group file (sg gives it the group)", "olvusp5",
         [&](const std::string& service) {
             return std::vector<std::string>{"env", "EDITOR=" + shadowEditor(service), "vigr", "-s"};
         },
         [&](const std::string& service) { return std::vector<std::string>{"gpasswd", "-M", "", service}; }, false},
    };
    struct Undo {
        std::function<void()> undo;
        ~Undo() {
            if (undo) undo();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const passwd* made = testAccount(c.base);
        if (!made) GTEST_SKIP() << "cannot create the test accounts";
        const std::string name = made->pw_name;
        Undo undo;
        if (c.share) {
            ASSERT_TRUE(accounts(c.share(name)));
            undo.undo = [&] { accounts(c.unshare(name)); };
        }
        const passwd* now = ::getpwnam(name.c_str());
        ASSERT_NE(now, nullptr);
        passwd service = *now;  // with its current group
        service.pw_name = const_cast<char*>(name.c_str());
        const gid_t gid = service.pw_gid;
        TempDir root("olvu_sup_group");
        ASSERT_EQ(::chmod(root.str().c_str(), 0755), 0);
        const int listener = reducedPortRoot(root.dir(), "'exit 0'", "Olvu_user=" + name + "\n");
        ASSERT_GE(listener, 0);
        GroupProcess sup({(fs::path(OLVU_STAGE_DIR) / "sim/sim_supervisor").string(), root.dir().string()}, {});
        ASSERT_TRUE(sup.waitLine("supervisor: ready", std::chrono::seconds(60))) << sup.transcript();
        const fs::path spool = root.dir() / "run/sanitizer";
        struct stat st {};
        ASSERT_EQ(::stat(spool.c_str(), &st), 0);
        // Who can put a report there: a process of that user with all its
        // groups, as its login would have them.
        auto writes = [&](const passwd& pw, const std::string& file) {
            return runQuiet({"setpriv", "--reuid=" + std::to_string(pw.pw_uid), "--regid=" + std::to_string(pw.pw_gid),
                             "--init-groups", "--", "touch", "--", (spool / file).string()}) == 0;
        };
        const bool serviceWrote = writes(service, "asan.1");
        const bool mateWrote = writes(*mate, "asan.2");
        sup.signal(SIGTERM);
        EXPECT_TRUE(sup.waitLine("supervisor: stopped", std::chrono::seconds(30))) << sup.transcript();
        close(listener);
        EXPECT_FALSE(mateWrote);
        const std::string said = sup.transcript();
        const std::string closed = "supervisor: the sanitizer report spool " + spool.string() +
                                   " is not open to the service user " + name + ": its group (gid " +
                                   std::to_string(gid) + ") has another member, " + mateName +
                                   "; its processes' reports are not collected\n";
        if (c.open) {
            EXPECT_EQ(st.st_mode & 07777, 01770u);
            EXPECT_EQ(st.st_gid, gid);
            EXPECT_TRUE(serviceWrote);
            EXPECT_EQ(said.find("is not open to the service user"), std::string::npos) << said;
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_FALSE(serviceWrote);
            EXPECT_NE(said.find(closed), std::string::npos) << said;
        }
    }
}
