// The README's run command after its build (scripts/start-root.sh: install
// the build into an install root, lock it, run the agent there against the
// simulated BMC), started the way a user starts it, with the umask a user
// may have (077), and stopped the way a user stops it (Ctrl-C in the
// terminal reaches the whole foreground process group; or SIGTERM).
//
// Each test lays out its own root in a temporary directory whose
// config/Olvu.ini names the tests' service user (the run keeps a changed
// setting), so the run makes no account of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/Json.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/DemoRun.h"
#include "tests/support/Processes.h"
#include "tests/support/RootTools.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/unit/tasks/SftpServer.h"

namespace fs = std::filesystem;

namespace {

// The records the simulated BMC left at its stop (run/bmc/records.json).
std::vector<Json> bmcRecords(const fs::path& root) {
    std::vector<Json> out;
    for (const auto& line : text::split(readFile(root / "run/bmc/records.json"), "\n")) {
        Json r = Json::parse(line, nullptr, false);
        if (r.is_object()) out.push_back(std::move(r));
    }
    return out;
}

// The lines of the agent's logs at level ERROR (the first 40).
std::string errorLines(const fs::path& root) {
    std::string out;
    int n = 0;
    std::error_code ec;
    for (const fs::path& dir : std::vector<fs::path>{root / "log", root / "log/service_user"}) {
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (!e.is_regular_file() || e.path().extension() != ".log") continue;
            for (const auto& line : text::split(readFile(e.path()), "\n"))
                if (line.find(" ERROR ") != std::string::npos && ++n <= 40)
                    out += e.path().filename().string() + ": " + line + "\n";
        }
    }
    return out;
}

class LocalRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"bin/Monitor", "bin/Olvu_RedfishMain", "sim/sim_supervisor", "sim/sim_bmc",
                              "sim/run-agent.sh", "sim/runlock.sh", "sim/hosts/demo/fixtures/disklib.json"})
            if (!isStaged(p)) GTEST_SKIP() << p << " is not staged";
        if (getuid() != 0) GTEST_SKIP() << "the local run starts the forwarding daemon and mounts FUSE devices as root";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse cannot be used: the simulated BMC cannot create its link devices";
        if (runQuiet({"cmake", "--version"}) != 0) GTEST_SKIP() << "cmake is not installed: the run installs with it";
        user = testServiceUser();
        if (!user) GTEST_SKIP() << "cannot create the test service user " << kTestUser;
        tmp = std::make_unique<TempDir>("olvu_localrun");
        ASSERT_EQ(::chmod(tmp->str().c_str(), 0755), 0);
        root = tmp->dir() / "root";
        seed("config/Olvu.ini", [&](const std::string& shipped) {
            std::string out;
            for (const auto& line : text::split(shipped, "\n"))
                out += (line.rfind("Olvu_user=", 0) == 0 ? "Olvu_user=" + std::string(user->pw_name) : line) + "\n";
            out.pop_back();
            return out;
        });
    }

    void TearDown() override {
        std::string transcript;
        if (run) {
            run->signal(SIGTERM);
            EXPECT_TRUE(run->waitEnd(std::chrono::seconds(90))) << run->transcript();
            transcript = run->transcript();
            run.reset();
        }
        if (!root.empty()) {
            for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
            expectCleanSupervision(root, transcript + "\n--- log/supervisor.out ---\n" +
                                             readFile(root / "log/supervisor.out"));
            EXPECT_TRUE(processesUnder(root).empty());
            EXPECT_EQ(readFile("/proc/self/mounts").find(root.string() + "/"), std::string::npos);
        }
        tmp.reset();
    }

    // A configuration file of the root before the first start: the shipped
    // one as `edit` changes it (a changed setting that the run keeps).
    template <class Edit>
    void seed(const std::string& rel, Edit edit) {
        fs::create_directories((root / rel).parent_path());
        writeFile(root / rel, edit(readFile(fs::path(OLVU_STAGE_DIR) / rel)));
        ::chmod((root / rel).c_str(), 0644);
    }

    // The run command after its build, under umask 077, for `runRoot`.
    std::unique_ptr<GroupProcess> start(const fs::path& runRoot, bool demo) {
        std::vector<std::string> argv{"/bin/bash", "-c", "umask 077; exec /bin/bash \"$@\"", "run",
                                      OLVU_SOURCE_DIR "/scripts/start-root.sh"};
        if (demo) argv.push_back("--demo");
        argv.push_back(OLVU_BUILD_DIR);
        argv.push_back(runRoot.string());
        return std::make_unique<GroupProcess>(argv, localRunEnvironment(runRoot, {"OLVU_HEARTBEAT=1"}), true);
    }

    // Starts the run of `root` and waits until it is up.
    void startAndWait(bool demo) {
        run = start(root, demo);
        RunAddresses at;
        waitRunUp(*run, std::chrono::seconds(240), at, logTail());
        base = at.base;
        control = at.control;
    }

    // One command to the simulated BMC's control socket.
    Json ctl(const Json& command) { return simBmcCtl(root, control, command); }
    // A request of the BMC to the agent: {"status", "body", "error"}.
    Json agent(const std::string& method, const std::string& path, const Json& body = Json()) {
        Json cmd{{"cmd", "agentRequest"}, {"method", method}, {"url", base + path}};
        if (!body.is_null()) cmd["body"] = body.dump();
        return ctl(cmd).value("result", Json::object());
    }

    std::string logTail() const {
        std::string text = readFile(root / "log/common.log");
        return "\n--- common.log (end) ---\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    }

    const passwd* user = nullptr;
    std::unique_ptr<TempDir> tmp;
    fs::path root;
    std::unique_ptr<GroupProcess> run;
    std::string base, control;
};

// How the user stops the run.
enum class Stop { CtrlC, CtrlCTwice, Term };

class LocalRunStop : public LocalRun, public ::testing::WithParamInterface<Stop> {};

// Started under umask 077, the run still serves: the service user reads its
// templates and settings. Stopped by Ctrl-C (once, or twice in a row: the
// terminal signals the whole process group each time) or SIGTERM, the agent
// unregisters at the simulated BMC, which answers it: the BMC stops last.
TEST_P(LocalRunStop, TheAgentUnregistersBeforeTheSimulatedBmcStops) {
    startAndWait(false);
    if (HasFatalFailure()) return;
    Json served = agent("GET", "/redfish/v1");
    EXPECT_EQ(served.value("status", 0), 200) << served.dump();
    Json doc = Json::parse(served.value("body", ""), nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("@odata.id")) << served.dump();

    switch (GetParam()) {
        case Stop::CtrlC:
            run->signalGroup(SIGINT);
            break;
        case Stop::CtrlCTwice:
            run->signalGroup(SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run->signalGroup(SIGINT);
            break;
        case Stop::Term:
            run->signal(SIGTERM);
            break;
    }
    EXPECT_TRUE(run->waitLine("Agent and simulated BMC stopped.", std::chrono::seconds(90))) << run->transcript();
    ASSERT_TRUE(run->waitEnd(std::chrono::seconds(30))) << run->transcript();
    const std::string said = run->transcript();
    EXPECT_NE(readFile(root / "log/common.log").find("Olvu unregister to Vemo successfully."), std::string::npos)
        << logTail();
    // The BMC's record: the unregistration arrived and was answered with
    // completion code 0.
    bool unregistered = false, answered = false;
    for (const auto& r : bmcRecords(root)) {
        if (r.value("key", "") != "unregister") continue;
        if (r.value("kind", "") == "frame") unregistered = true;
        if (r.value("kind", "") == "sent" && r["bytes"].size() > 5 && r["bytes"][5] == 0) answered = true;
    }
    EXPECT_TRUE(unregistered) << said << logTail();
    EXPECT_TRUE(answered) << said << logTail();
    EXPECT_EQ(errorLines(root), "");
    // The supervisor's lines are a file of the agent's: mode 0640.
    EXPECT_EQ(modeOf(root / "log/supervisor.out"), 0640u);
}

INSTANTIATE_TEST_SUITE_P(Stops, LocalRunStop, ::testing::Values(Stop::CtrlC, Stop::CtrlCTwice, Stop::Term),
                         [](const ::testing::TestParamInfo<Stop>& i) {
                             switch (i.param) {
                                 case Stop::CtrlC:
                                     return std::string("CtrlC");
                                 case Stop::CtrlCTwice:
                                     return std::string("CtrlCTwice");
                                 case Stop::Term:
                                     return std::string("Sigterm");
                             }
                             return std::string();
                         });

// A second start on a root that runs is refused at once with the run that
// holds it, and changes nothing there: the programs under the running agent,
// the simulated BMC's directory, the settings.
TEST_F(LocalRun, ASecondStartOnARunningRootIsRefused) {
    startAndWait(false);
    if (HasFatalFailure()) return;
    struct stat monitor {};
    ASSERT_EQ(::stat((root / "bin/Monitor").c_str(), &monitor), 0);
    const std::string ini = readFile(root / "config/Olvu.ini");
    auto second = start(root, false);
    EXPECT_TRUE(second->waitLine("stop it first", std::chrono::seconds(30))) << second->transcript();
    EXPECT_EQ(second->waitExit(), 1) << second->transcript();
    const std::string said = second->transcript();
    EXPECT_NE(said.find("Another run is using the install root " + root.string() +
                        ": this start is refused and changes nothing there."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("It is the run of process " + std::to_string(run->pid()) + " "), std::string::npos) << said;
    EXPECT_NE(said.find("kill -TERM " + std::to_string(run->pid()) + ")."), std::string::npos) << said;
    struct stat after {};
    ASSERT_EQ(::stat((root / "bin/Monitor").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, monitor.st_ino);
    EXPECT_TRUE(fs::exists(root / "run/bmc/sim_bmc.json"));
    EXPECT_EQ(readFile(root / "config/Olvu.ini"), ini);
    // The first run still serves.
    EXPECT_EQ(agent("GET", "/redfish/v1").value("status", 0), 200);
}

// The demo as it runs for minutes: every change event of the first passes is
// posted, read back by the simulated BMC as a BMC does, and so posted once;
// nothing is logged at level ERROR. Unread, each event stays pending: the
// resend passes (0.5 s per pending event, about 40 s a pass on the demo
// host) post it again in the second and third, and drop it with an error
// in the fifth, about three minutes after the start. The resend timer runs
// every 5 s (the shortest interval a timer takes) instead of every 60 s, so
// that its passes follow each other almost as fast as their pacing allows;
// the run lasts until the second pass of unread events would have posted
// them again (about 85 s after the run is up).
TEST_F(LocalRun, AHealthyDemoRunLogsNoError) {
    seed("config/Monitor.ini", [](const std::string& shipped) {
        Json timers = Json::parse(shipped);
        timers["Event"]["intervalTime"] = 5;
        return timers.dump(4);
    });
    startAndWait(true);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::seconds(110));
    run->signalGroup(SIGINT);
    EXPECT_TRUE(run->waitLine("Agent and simulated BMC stopped.", std::chrono::seconds(90))) << run->transcript();
    ASSERT_TRUE(run->waitEnd(std::chrono::seconds(30))) << run->transcript();
    std::map<std::string, int> posts;
    int readBack = 0;
    for (const auto& r : bmcRecords(root)) {
        if (r.value("kind", "") == "eventReadBack" && r.value("status", 0) == 200) ++readBack;
        if (r.value("kind", "") != "event") continue;
        for (const auto& e : r["body"].value("Events", Json::array()))
            ++posts[e.value("EventType", "") + " " + e.value("OriginOfCondition", Json::object()).value("@odata.id", "")];
    }
    EXPECT_GT(posts.size(), 10u);
    EXPECT_GE(readBack, static_cast<int>(posts.size()));
    // An addition is posted once; an update comes again with each change
    // (the demo's OAM link state changes as it runs).
    for (const auto& [event, n] : posts) {
        if (event.rfind("ResourceAdded ", 0) == 0) {
            EXPECT_EQ(n, 1) << event;
        }
    }
    EXPECT_EQ(errorLines(root), "");
    EXPECT_EQ(readFile(root / "log/common.log").find("try more than 3 times"), std::string::npos) << logTail();
    // Every pass ended at the stop (the slow-disk sampling among them), none
    // was left behind at the stop's bound.
    EXPECT_EQ(readFile(root / "log/common.log").find("is still running its pass"), std::string::npos) << logTail();
}

// A log collection as the README shows it (through the BMC's port mapping,
// UploadViaVemo true) arrives at a real SFTP server: the simulated BMC
// forwards the port it maps to the server, as a BMC does.
TEST_F(LocalRun, ALogCollectionArrivesThroughTheBmcsPortMapping) {
    SftpServer sftp;
    std::string why = sftp.start();
    if (!why.empty()) GTEST_SKIP() << why;
    seed("config/known_hosts", [&](const std::string&) { return sftp.knownHostsLine(); });
    startAndWait(false);
    if (HasFatalFailure()) {
        sftp.stop();
        return;
    }
    const Json request{{"Type", "Olvu"},
                       {"TargetDevice", "127.0.0.1"},
                       {"Port", sftp.port},
                       {"Protocol", "SFTP"},
                       {"User", sftp.user},
                       {"Password", sftp.password},
                       {"LogPath", sftp.dir + "/remote"},
                       {"MaxLogSizeMib", 0},
                       {"UploadViaVemo", true}};
    Json started = agent("POST", "/redfish/v1/Sms/1/Systems/1/LogServices/Olvu/Actions/LogService.CollectLog", request);
    ASSERT_EQ(started.value("status", 0), 200) << started.dump();
    const std::string task = Json::parse(started.value("body", ""), nullptr, false).value("TaskId", "");
    ASSERT_FALSE(task.empty()) << started.dump();
    Json state;
    for (int i = 0; i < 120; ++i) {
        Json t = agent("GET", "/redfish/v1/Sms/1/TaskService/Tasks/" + task);
        state = Json::parse(t.value("body", ""), nullptr, false);
        if (state.is_object() && (state.value("TaskState", "") == "Completed" || state.value("TaskState", "") == "Exception"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(state.value("TaskState", ""), "Completed") << state.dump() << logTail() << "\n" << sftp.log();
    int archives = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sftp.dir + "/remote", ec))
        archives += e.path().filename().string().rfind("OlvuLog-", 0) == 0 && e.path().extension() == ".zip";
    EXPECT_EQ(archives, 1) << sftp.log();
    run->signalGroup(SIGINT);
    EXPECT_TRUE(run->waitEnd(std::chrono::seconds(90))) << run->transcript();
    // It went through the mapping the BMC made for it, which the agent
    // deleted after the upload.
    int added = 0, deleted = 0;
    for (const auto& r : bmcRecords(root)) {
        if (r.value("kind", "") != "frame" || r.value("key", "") != "portMapping" || r["bytes"].size() < 10) continue;
        (r["bytes"][9] == 1 ? added : deleted) += 1;
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(deleted, 1);
    sftp.stop();
}

}  // namespace
