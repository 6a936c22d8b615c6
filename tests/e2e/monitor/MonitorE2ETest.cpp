// The installed monitor process, started from a copy of the staged install
// root: its start-up line and exit code, and the timer control over its socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/JsonText.h"
#include "tests/support/StagedRoot.h"

namespace fs = std::filesystem;

namespace {

// Runs the installed monitor as a child process on a private copy of the staged root, so a test
// can damage its configuration without touching the stage. Each test prepares files in the copy,
// starts the process and reads its start line; tests that go on to use the socket then point the
// project path at the copy and connect. Client is used through static calls, so its state outlives
// a test: it is reset before each connection and again in TearDown. The members are public because
// the case table reaches them through a MonitorE2E reference, which protected access from a test's
// derived class would not allow.
class MonitorE2E : public ::testing::Test {
public:
    void SetUp() override {
        if (!isStaged("bin/Monitor")) GTEST_SKIP() << "Monitor is not staged";
        root = copyStagedRoot("olvu_monitor_e2e");
        // The port goes into the copy's Olvu.ini and is kept in the fixture, so the monitor and
        // the test's client meet on the same number.
        port = freeLoopbackPort();
        setIni("Olvu_socket_port", std::to_string(port));
    }
    // Also runs after a skipped SetUp; root is then still empty and there is nothing to remove.
    void TearDown() override {
        Client::reset();
        if (!root.empty()) fs::remove_all(root);
    }
    void setIni(const std::string& key, const std::string& value) {
        setIniValues(root / "config/Olvu.ini", {{key, value}});
    }
    // Sends a request that carries only a method name. The reply is a pair: r[0] is the outcome of
    // the exchange and must be 0, r[1] is the method's own answer. A refusal by the method, such
    // as "[1, 'Timers are already started.']", therefore still arrives with r[0] equal to 0. A
    // text answer is returned unchanged, anything else as its JSON text.
    std::string call(const std::string& method) {
        Json r = Client::sendMsg(text::jsonDumps(Json{{"method", method}}));
        EXPECT_EQ(r[0], 0) << r.dump();
        return r[1].is_string() ? r[1].get<std::string>() : r[1].dump();
    }

    fs::path root;
    int port = 0;
};

}  // namespace

TEST_F(MonitorE2E, BadConfigurationEndsTheStartWithItsCode) {
    struct Case {
        const char* what;
        // Breaks one thing in a root that the loop has just restored.
        std::function<void(MonitorE2E&)> prepare;
        const char* line;
        int code;
    } cases[] = {
        {"port below 1024", [](MonitorE2E& t) { t.setIni("Olvu_socket_port", "80"); },
         "[1, 'Server port must between 1024 and 65535.']\n\n", 1},
        {"port above 65535", [](MonitorE2E& t) { t.setIni("Olvu_socket_port", "70000"); },
         "[1, 'Server port must between 1024 and 65535.']\n\n", 1},
        {"no timer configuration", [](MonitorE2E& t) { fs::remove(t.root / "config/Monitor.ini"); },
         "[1, 'Server start failed.']\n\n", 1},
        {"malformed timer configuration",
         [](MonitorE2E& t) { std::ofstream(t.root / "config/Monitor.ini") << "{\"Nic\": "; },
         "[1, 'Server start failed.']\n\n", 1},
        {"no logging configuration", [](MonitorE2E& t) { fs::remove(t.root / "config/logging.cfg"); },
         "[1, 'Server start failed.']\n\n", 1},
        {"timer configuration not an object",
         [](MonitorE2E& t) { std::ofstream(t.root / "config/Monitor.ini") << "[1, 2]"; },
         "[1, 'Server start failed.']\n\n", 1},
    };
    for (const auto& c : cases) {
        // Undoes the previous case. Without this, the port 70000 of the second case would still be
        // set when the third one removes Monitor.ini, and the wrong fault could be reported.
        // overwrite_existing is needed because copy_file otherwise fails on a file that is still
        // there.
        fs::copy_file(fs::path(OLVU_STAGE_DIR) / "config/logging.cfg", root / "config/logging.cfg",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(OLVU_STAGE_DIR) / "config/Monitor.ini", root / "config/Monitor.ini",
                      fs::copy_options::overwrite_existing);
        setIni("Olvu_socket_port", std::to_string(port));
        c.prepare(*this);
        InstalledProcess p(root, "bin/Monitor");
        EXPECT_EQ(p.readStartLine(), c.line) << c.what;
        EXPECT_EQ(p.waitExit(), c.code) << c.what;
    }
}

// The test itself listens on the configured port. 98 is EADDRINUSE on Linux, expected both in the
// start line and as the exit code; only the beginning of the line is compared, so the system's
// wording after it is left open.
TEST_F(MonitorE2E, PortInUseEndsTheStartWithTheErrorNumber) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    InstalledProcess p(root, "bin/Monitor");
    std::string line = p.readStartLine();
    // The listener is held until the start line has been read; closed earlier, it could free the
    // port before the monitor tries to bind it.
    close(fd);
    EXPECT_EQ(line.rfind("[98, 'Socket server start failed. ", 0), 0u) << line;
    EXPECT_EQ(p.waitExit(), 98);
}

TEST_F(MonitorE2E, StartsAndIsDrivenOverItsSocket) {
    InstalledProcess p(root, "bin/Monitor");
    // Reading the start line is also the wait for the server: connecting before it could find
    // nobody listening.
    ASSERT_EQ(p.readStartLine(), "[0, 'OK']\n\n");
    EXPECT_TRUE(p.running());

    // The client trusts the certificate that this start made.
    CommonMethods::setProjectAbsolutePath(root.string());
    Client::reset();
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));

    // Asked before startTimers on purpose: the same query answers "None" here and reports success
    // once the timers have been started.
    EXPECT_EQ(call("checkStartTimersThread"), "None");
    std::string cfg = call("getTimersCfg");
    EXPECT_NE(cfg.find("\"OlvuToken\": "), std::string::npos);
    EXPECT_EQ(call("startTimers"), "[0, 'Timer initialize completed.']");
    EXPECT_EQ(call("checkStartTimersThread"), "[0, 'Timer initialize success.']");
    EXPECT_EQ(call("startTimers"), "[1, 'Timers are already started.']");
    EXPECT_EQ(call("runStartTimersThread"), "[1, 'Timers are already started.']");
    EXPECT_EQ(call("startAfterTimer"), "[0, 'Start after timer completed.']");
    // This answer is itself JSON text, so it is parsed a second time; the ASSERT guards the
    // dereferences below.
    auto hb = text::jsonLoads(call("socketHeartBeat"));
    ASSERT_TRUE(hb.has_value());
    // The two refused starts above do not count as exceptions.
    EXPECT_EQ((*hb)["exceptionCnt"], 0);
    EXPECT_EQ((*hb)["certificateStatus"], false);
    EXPECT_EQ(call("stopTimers"), "[0, 'Stop timer successfully.']");
    EXPECT_TRUE(p.running());
}

// After stopTimers the socket server ends; once the last connection is gone
// too, the monitor still stays up (it neither aborts nor exits) until it is
// ended from outside.
TEST_F(MonitorE2E, StaysUpAfterStopTimersUntilEnded) {
    InstalledProcess p(root, "bin/Monitor");
    ASSERT_EQ(p.readStartLine(), "[0, 'OK']\n\n");
    CommonMethods::setProjectAbsolutePath(root.string());
    Client::reset();
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    EXPECT_EQ(call("stopTimers"), "[0, 'Stop timer successfully.']");
    Client::reset();
    // Wait until the server no longer accepts (its accept loop has ended).
    bool refused = false;
    // At most 200 tries 50 ms apart, about 10 seconds. A connection that still succeeds is closed
    // at once, so the probe leaves none open.
    for (int i = 0; i < 200 && !refused; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
        close(fd);
        if (!refused) usleep(50000);
    }
    EXPECT_TRUE(refused) << "the socket server still accepts after stopTimers";
    // Give an abort or exit the chance to happen; the process must not end.
    for (int i = 0; i < 20 && p.running(); ++i) usleep(50000);
    // The streamed message is evaluated only when the check fails, so waitExit is not called on a
    // monitor that is still running.
    EXPECT_TRUE(p.running()) << "the monitor ended by itself after stopTimers (exit code " << p.waitExit() << ")";
}

// The shipped model map runs the log services in the installed monitor: the
// housekeeping with the start (a backup left from before the start is
// stamped and made read-only), the archiving after the timers, and
// stopTimers stops both.
TEST_F(MonitorE2E, RunsTheShippedLogServices) {
    // Canonical, because the log line expected below contains this path as text and a symbolic
    // link in it would break the match.
    fs::path logDir = fs::canonical(root / "log");
    std::ofstream(logDir / "common.log.1") << "left from before the start\n";
    // Reads the whole file afresh on each call; a log that does not exist yet gives an empty
    // string.
    auto commonLog = [&] {
        std::ifstream in(logDir / "common.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // Polls the monitor's common log (the loop only guards against a hang).
    auto waitLog = [&](const std::string& what) {
        // 600 tries 50 ms apart bound the wait to about 30 seconds.
        for (int i = 0; i < 600; ++i) {
            if (commonLog().find(what) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    };
    // The final dot in the prefix keeps the unstamped common.log.1 from matching. An empty path
    // means that no stamped backup was found.
    auto stamped = [&] {
        for (const auto& e : fs::directory_iterator(logDir))
            if (e.path().filename().string().rfind("common.log.1.", 0) == 0) return e.path();
        return fs::path();
    };

    InstalledProcess p(root, "bin/Monitor");
    ASSERT_EQ(p.readStartLine(), "[0, 'OK']\n\n");
    EXPECT_TRUE(waitLog("OS is Linux, log path is " + logDir.string() + ".")) << commonLog();
    EXPECT_TRUE(waitLog("Rename common.log.1 to common.log.1.")) << commonLog();
    fs::path backup = stamped();
    ASSERT_FALSE(backup.empty());
    EXPECT_FALSE(fs::exists(logDir / "common.log.1"));
    // The mask drops the set-id and sticky bits; what remains must be exactly 0400.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read);

    CommonMethods::setProjectAbsolutePath(root.string());
    Client::reset();
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    EXPECT_EQ(call("startTimers"), "[0, 'Timer initialize completed.']");
    EXPECT_EQ(call("startAfterTimer"), "[0, 'Start after timer completed.']");
    EXPECT_TRUE(waitLog("LogZip call START function end.")) << commonLog();
    EXPECT_EQ(call("stopTimers"), "[0, 'Stop timer successfully.']");
    EXPECT_TRUE(waitLog("LogZip stopped successfully.")) << commonLog();
    EXPECT_TRUE(waitLog("LoggerWatch call STOP function end.")) << commonLog();
    // Checked after the stop lines have appeared, so it covers the start, the run and the stop of
    // the services.
    EXPECT_EQ(commonLog().find("Failed to run service"), std::string::npos) << commonLog();
    EXPECT_TRUE(p.running());
}

// About 100,000 nested objects or lists on the socket, from root and without
// a token, are refused; the monitor serves on.
TEST_F(MonitorE2E, DeeplyNestedRequestsLeaveTheMonitorServing) {
    InstalledProcess p(root, "bin/Monitor");
    ASSERT_EQ(p.readStartLine(), "[0, 'OK']\n\n");
    CommonMethods::setProjectAbsolutePath(root.string());
    Client::reset();
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    // Each level opens with 5 characters and closes with 1, so the objects make 600,001 bytes; the
    // lists below make 200,000.
    objects += "1" + std::string(100000, '}');
    const std::string lists = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& deep : {objects, lists}) {
        // Sent directly, since call() would wrap the text in a request of its own. The refusal
        // comes back as an answer: 0 for the exchange, with the status 400 inside the text.
        Json r = Client::sendMsg(deep);
        EXPECT_EQ(r, Json::array({0, "{\"status\": 400, \"message\": \"Request data is invalid.\"}"}));
    }
    EXPECT_TRUE(p.running());
    auto hb = text::jsonLoads(call("socketHeartBeat"));
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ((*hb)["exceptionCnt"], 0);
}

// The update engine starts with the shipped services: it reads the result
// that the agent's own update left for this start and clears it, and the
// service-stop script's query is answered without a token.
TEST_F(MonitorE2E, UpdateEngineStartsAndAnswersTheStopQuery) {
    fs::path logDir = fs::canonical(root / "log");
    // The temporary stream closes at the end of the statement, so the result is on disk before the
    // monitor starts.
    std::ofstream(logDir / "OlvuUpgradeLog") << "Olvu upgraded successfully\n";
    fs::create_directories(logDir / "tmp/upgrade/Olvu2.0");
    InstalledProcess p(root, "bin/Monitor");
    ASSERT_EQ(p.readStartLine(), "[0, 'OK']\n\n");
    CommonMethods::setProjectAbsolutePath(root.string());
    Client::reset();
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    EXPECT_EQ(call("startTimers"), "[0, 'Timer initialize completed.']");
    EXPECT_EQ(call("startAfterTimer"), "[0, 'Start after timer completed.']");
    bool cleared = false;
    for (int i = 0; i < 600 && !cleared; ++i) {
        // Both the result file and the upgrade directory must be gone; either one left keeps the
        // loop waiting, up to about 30 seconds.
        cleared = !fs::exists(logDir / "OlvuUpgradeLog") && !fs::exists(logDir / "tmp/upgrade");
        if (!cleared) usleep(50000);
    }
    EXPECT_TRUE(cleared);
    // Needs more fields than call() sends, and no token is among them. It is asked before
    // stopTimers, which ends the socket server.
    Json r = Client::sendMsg(text::jsonDumps(
        Json{{"method", "libRESTfulGetInterface"}, {"modelName", "Upgrade"}, {"func", "isUpgAllowStop"}}));
    EXPECT_EQ(r, Json::array({0, "[200, True]"}));
    EXPECT_EQ(call("stopTimers"), "[0, 'Stop timer successfully.']");
    EXPECT_TRUE(p.running());
}
