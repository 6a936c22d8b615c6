// The agent end to end: the supervisor stand-in starts the installed monitor
// and Redfish processes of a copy of the staged install root against the
// simulated BMC, the BMC reads the agent's resources over HTTPS and receives
// its change events, and the supervisor stops everything in order.
//
// The resource model `Nic` is the test model of bin/TestModels.cpp (enabled
// with OLVU_TEST_MODELS=1), fed from config/TestNic.json of the test root.
//
// The link runs in character-device mode as on a real host: the monitor
// starts the real cdev_agent through the control script bin/manager, and the
// BMC side of its device (a SOCK_SEQPACKET socket in the daemon's host tree,
// CDEV_HOST_ROOT) is played by the forwarding peer, which joins the daemon's
// connections to the simulated BMC's HTTPS service. The link module check
// ("modinfo hostlink_drv") meets a fake tool (OLVU_TEST_PATH).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "FwdPeer.h"
#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/Json.h"
#include "lib/common/text/StrUtil.h"
#include "sim/bmc/SimBmc.h"
#include "tests/support/DemoRun.h"
#include "tests/support/FakeHostTree.h"
#include "tests/support/GroupProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/RootTools.h"
#include "tests/support/SlowLoopDevice.h"
#include "tests/support/UserChild.h"

namespace fs = std::filesystem;
using sim::bmc::SimBmc;
using sim::bmc::SimBmcOptions;

namespace {

// The BMC subscribes twice, as it does after each registration (the agent
// resends only while it holds two subscriptions).
::testing::AssertionResult subscribesTwice(SimBmc& bmc, const std::string& agentUrl) {
    for (int i = 0; i < 2; ++i) {
        auto sub = bmc.subscribeToAgent(agentUrl);
        if (sub.status != 200 && sub.status != 201)
            return ::testing::AssertionFailure() << sub.status << " " << sub.body << sub.error;
    }
    return ::testing::AssertionSuccess();
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The supervisor stand-in, in its own process group; its output is read line
// by line. The group is killed at the end whatever happens.
class Supervisor : public GroupProcess {
public:
    Supervisor(const fs::path& root, const std::vector<std::string>& env)
        : GroupProcess({(root / "sim/sim_supervisor").string(), root.string(), "--heartbeat", "0.5"}, env) {}
};

class AgentE2E : public ::testing::Test {
public:
    void SetUp() override {
        fs::path stage(OLVU_STAGE_DIR);
        for (const char* p : {"bin/Monitor", "bin/Olvu_RedfishMain", "sim/sim_supervisor"})
            if (!fs::exists(stage / p)) GTEST_SKIP() << p << " is not staged";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // the cases of a parameterised test
        root = fs::temp_directory_path() / ("olvu_agent_e2e_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root);
        fs::copy(stage, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        socketPort = freePort();
        httpPort = freePort();
        while (httpPort == socketPort) httpPort = freePort();
        setIni("Olvu_socket_port", std::to_string(socketPort));
        setIni("Olvu_http_server_port", std::to_string(httpPort));
        setIni("Olvu_http_server_ip", "127.0.0.1");
        // The Redfish process and the forwarding daemon drop to a real,
        // unprivileged service user (made for this run, removed at its end),
        // as on an installed host.
        if (getuid() == 0) {
            serviceUser = testServiceUser();
            if (!serviceUser) GTEST_SKIP() << "cannot create the test service user " << kTestUser;
            setIni("Olvu_user", serviceUser->pw_name);
        } else {
            setIni("Olvu_user", "root");
        }
        // The fake models: Nic, and the link type answer where the staged
        // configuration has no model for it.
        Json classMap = Json::parse(readFile(root / "config/ClassMap.ini"));
        classMap["Nic"] = {{"class", "test.FakeNic.FakeNic"}, {"keys", ""}};
        if (!classMap.contains("Register"))
            classMap["Register"] = {{"class", "test.FakeRegister.FakeRegister"}, {"keys", ""}};
        // The services are the shipped ones: the log housekeeping first (it
        // names the log directory that the later ones use), then the BMC
        // link's: the character device, the vendor identity, the network mode
        // with the forwarding of the BMC's HTTPS port, and registration.
        EXPECT_EQ(classMap["BeforeTimer"].get<std::string>().rfind("LoggerWatch,CharDevice,ProductInfo,RegInfo,Register", 0), 0u);
        std::ofstream(root / "config/ClassMap.ini") << classMap.dump(4);
        Json monitor = {
            {"Event", {{"enabled", true}, {"isLocal", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                       {"action", {{"local_Event", Json::object()}}}}},
            // The agent token, which the BMC asks for over the link device.
            {"OlvuToken", {{"enabled", true}, {"isLocal", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 1},
                           {"action", {{"OlvuToken_All", Json::object()}}}}},
            {"Nic", {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                     {"action", {{"Nic_All", {{"hasList", true}}}}}}}};
        std::ofstream(root / "config/Monitor.ini") << monitor.dump(4);
        setNics({{"0000:00:1c.0_0000:3b:00.0", {{"Name", "eth0"}, {"LinkStatus", "LinkUp"}}}});
        // The agent learns its network mode from the BMC link: the link
        // model starts only on a character device, so every run of the whole
        // agent needs the simulated BMC and its devices.
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse cannot be used: the simulated BMC cannot create its link devices";
        std::string why;
        if (!startBmc(&why)) GTEST_SKIP() << "the simulated BMC did not start: " << why;
        if (getuid() != 0) GTEST_SKIP() << "the forwarding daemon of the link must be started as root";
        ASSERT_TRUE(startForwardingPeer());
    }
    void TearDown() override {
        // A run the test left going is stopped in order first (a stopped
        // one answers at once).
        if (sup) {
            sup->signal(SIGTERM);
            EXPECT_TRUE(sup->waitEnd(std::chrono::seconds(90))) << sup->transcript();
        }
        std::string transcript = sup ? sup->transcript() : "";
        sup.reset();
        if (fwdPeer) fwdPeer->stop();
        fwdPeer.reset();
        if (bmc) bmc->stop();
        bmc.reset();
        if (!root.empty()) {
            // A process of the run that outlived the stop is a fault, found
            // before the clean-up kills it.
            expectNoProcessUnder(root);
            for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
            // Whatever the test checked: no supervised process died, was
            // restarted, had to be killed or wrote a sanitizer report.
            expectCleanSupervision(root, transcript + logTail());
            fs::remove_all(root);
        }
    }
    void setIni(const std::string& key, const std::string& value) {
        fs::path ini = root / "config/Olvu.ini";
        std::ifstream in(ini);
        std::stringstream out;
        std::string line;
        bool found = false;
        while (std::getline(in, line)) {
            if (line.rfind(key + "=", 0) == 0) {
                line = key + "=" + value;
                found = true;
            }
            out << line << "\n";
            if (!found && line == "[Olvu_System]") {
                // placeholder; appended below when the key is new
            }
        }
        in.close();
        std::string text = out.str();
        if (!found) {
            auto pos = text.find("[Olvu_System]\n");
            text.insert(pos + 14, key + "=" + value + "\n");
        }
        std::ofstream(ini) << text;
    }
    // The level of the common logger in the test root's logging configuration.
    void setCommonLogLevel(const std::string& level) {
        fs::path cfg = root / "config/logging.cfg";
        Json doc = Json::parse(readFile(cfg));
        doc["loggers"]["commonLogger"]["level"] = level;
        std::ofstream(cfg) << doc.dump(2);
    }
    std::string logTail() const {
        std::string text = readFile(root / "log/common.log");
        return "\n--- common.log (end) ---\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    }
    // Waits for a line of the monitor's common log that holds `what`.
    bool waitLog(const std::string& what, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(root / "log/common.log").find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits for the change the test caused at a resource whose URL (as the
    // events name it) holds `path`: an event of `type` for it (after record
    // `since`) that the BMC then read back with an answer for which `shows`
    // holds. The answer is what the agent held when the BMC read it, so a
    // resend of an earlier event, read back before the agent took the
    // change, does not count. Gives that event.
    std::optional<Json> waitChange(const std::string& type, const std::string& path,
                                   const std::function<bool(const Json&)>& shows, uint64_t since,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto origins = [&type, &path](const Json& r) {
            std::vector<std::string> out;
            const Json body = r.value("body", Json());
            if (!body.is_object() || !body.contains("Events") || !body["Events"].is_array()) return out;
            for (const Json& e : body["Events"]) {
                if (!e.is_object() || e.value("EventType", "") != type || !e.contains("OriginOfCondition") ||
                    !e["OriginOfCondition"].is_object())
                    continue;
                const std::string url = e["OriginOfCondition"].value("@odata.id", "");
                if (url.find(path) != std::string::npos) out.push_back(url);
            }
            return out;
        };
        // The records are looked at in order, from the first after `since`
        // on each look.
        std::set<std::string> posted;
        uint64_t last = 0;
        auto readBack = bmc->recorder().waitFor(
            [&](const Json& r) {
                const uint64_t id = r.value("id", uint64_t{0});
                if (id <= last) posted.clear();
                last = id;
                const std::string kind = r.value("kind", "");
                if (kind == "event") {
                    for (const std::string& url : origins(r)) posted.insert(url);
                    return false;
                }
                if (kind != "eventReadBack" || !posted.count(r.value("url", ""))) return false;
                Json doc = Json::parse(r.value("response", ""), nullptr, false);
                return doc.is_object() && shows(doc);
            },
            timeout, since);
        if (!readBack) return std::nullopt;
        const uint64_t readId = readBack->value("id", uint64_t{0});
        const std::string url = readBack->value("url", "");
        std::optional<Json> cause;
        for (const Json& r : bmc->recorder().list("event", since)) {
            if (r.value("id", uint64_t{0}) > readId) break;
            for (const std::string& origin : origins(r))
                if (origin == url) cause = r;
        }
        return cause;
    }
    void setNics(const Json& world) {
        fs::path tmp = root / "config/TestNic.json.tmp";
        std::ofstream(tmp) << world.dump();
        fs::rename(tmp, root / "config/TestNic.json");
    }
    // Starts the simulated BMC with its link devices and points the agent at it.
    bool startBmc(std::string* why) {
        SimBmcOptions o;
        o.workDir = (root / "run/bmc").string();
        bmc = std::make_unique<SimBmc>(o);
        if (!bmc->start(why)) {
            bmc.reset();
            return false;
        }
        setIni("Olvu_network_type", "cdev");
        setIni("Olvu_cdev", bmc->devicePath("net_cdev"));
        setIni("Olvu_usb", bmc->devicePath("lcd1"));
        fs::create_directories(root / "config/vemo_crt");
        fs::copy_file(bmc->caFile(), root / "config/vemo_crt/ca.pem", fs::copy_options::overwrite_existing);
        setIni("Vemo_ca_file", "config/vemo_crt/ca.pem");
        return true;
    }
    // The daemon's host tree: its device, played by the forwarding peer, and
    // the service user file it reads; and the fake link module check.
    bool startForwardingPeer() {
        fs::path host = root / "host";
        fs::create_directories(host / "dev");
        fs::create_directories(host / "opt/olvu/config");
        std::ofstream(host / "opt/olvu/config/Olvu.ini")
            << "[Olvu_System]\nOlvu_user=" << (serviceUser ? serviceUser->pw_name : "root") << "\n";
        fs::create_directories(root / "testbin");
        std::ofstream(root / "testbin/modinfo") << "#!/bin/sh\n[ \"$1\" = hostlink_drv ] && exit 0\nexit 1\n";
        fs::permissions(root / "testbin/modinfo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fwdPeer = std::make_unique<fwd::FwdBmc>(fwd::Mode::Cdev);
        if (!fwdPeer->serveSocket((host / "dev/net_cdev").string())) return false;
        // The monitor reaches the BMC's HTTPS port (the BMC's standard port
        // 40443, which the agent forwards before registration tells it any
        // other) through the relay and the daemon; on the BMC side the peer
        // hands those connections to the simulated BMC's HTTPS service.
        fwdPeer->bridgeTcp(40443, static_cast<uint16_t>(bmc->httpsPort()));
        // The registration reply names the simulated BMC's own HTTPS port:
        // the monitor then moves the forward to that port.
        fwdPeer->bridgeTcp(static_cast<uint16_t>(bmc->httpsPort()), static_cast<uint16_t>(bmc->httpsPort()));
        return true;
    }
    void startAgent() {
        sup = std::make_unique<Supervisor>(root, std::vector<std::string>{
                                                     "OLVU_TEST_MODELS=1", "CDEV_HOST_ROOT=" + (root / "host").string(),
                                                     "OLVU_TEST_PATH=" + (root / "testbin").string()});
        ASSERT_TRUE(sup->waitLine("supervisor: ready")) << sup->transcript();
    }
    // Starts the agent on a fake host tree with the test root's fixtures,
    // then the BMC takes a token and subscribes twice (which enables resends).
    void startOnHost(const FakeHostTree& host) {
        setenv("OLVU_HOST_ROOT", host.root().c_str(), 1);
        setenv("OLVU_SIM_FIXTURES", (root / "fixtures").c_str(), 1);
        startAgent();
        unsetenv("OLVU_HOST_ROOT");
        unsetenv("OLVU_SIM_FIXTURES");
        if (::testing::Test::HasFatalFailure()) return;
        auto token = bmc->requestAgentToken("", std::chrono::seconds(20));
        ASSERT_TRUE(token) << sup->transcript() << logTail();
        const std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
        ASSERT_TRUE(subscribesTwice(*bmc, agentUrl));
    }
    // The agent's URL space as the BMC names it: "/redfish/v1" and the
    // plug-in path that the BMC assigned ("/Sms/1").
    std::string agentBase() { return "/redfish/v1" + bmc->frames().smsId(); }
    httplib::Result httpsGet(const std::string& path, const std::string& token = "",
                             const std::string& host = "127.0.0.1") {
        httplib::SSLClient cli(host, httpPort);
        // The agent's self-signed certificate is made at its start; the test
        // side, like the simulated BMC without a trust anchor, takes it as is.
        cli.enable_server_certificate_verification(false);
        cli.set_read_timeout(60);
        httplib::Headers h;
        if (!token.empty()) h.emplace("X-Auth-Token", token);
        return cli.Get(path, h);
    }
    // SIGTERM to the supervisor: a clean stop, in order, leaving nothing.
    void stopAgentAndCheck(bool reduced = false) {
        uint64_t mark = bmc->recorder().lastId();
        sup->signal(SIGTERM);
        EXPECT_TRUE(sup->waitLine("supervisor: stopped")) << sup->transcript();
        // The registration stops before the device closes: its unregistration
        // reaches the BMC, which answers it.
        auto unregister = bmc->recorder().waitFor(
            [](const Json& r) { return r["kind"] == "frame" && r["key"] == "unregister"; }, std::chrono::seconds(10),
            mark);
        EXPECT_TRUE(unregister) << sup->transcript() << logTail();
        EXPECT_EQ(bmc->frames().state()["registered"], false);
        EXPECT_EQ(readFile(root / "log/common.log").find("Olvu unregister to Vemo failed."), std::string::npos)
            << logTail();
        EXPECT_EQ(sup->waitExit(), 0) << sup->transcript();
        if (!reduced) {
            int timers = sup->indexOf("supervisor: stopTimers: ");
            int monitorEnd = sup->indexOf("supervisor: monitor signal") >= 0 ? sup->indexOf("supervisor: monitor signal")
                                                                             : sup->indexOf("supervisor: monitor exit");
            EXPECT_GE(timers, 0) << sup->transcript();
            EXPECT_GT(monitorEnd, timers) << sup->transcript();
        }
        expectNoProcessUnder(root, sup->transcript());
    }

    // The real user id of each running program of the install root, by name.
    std::multimap<std::string, uid_t> uidsUnder(const fs::path& dir) {
        std::multimap<std::string, uid_t> out;
        for (pid_t p : processesUnder(dir)) {
            std::error_code ec;
            fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
            if (ec) continue;
            std::ifstream status("/proc/" + std::to_string(p) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) != 0) continue;
                std::istringstream words(line.substr(4));
                unsigned long real = 0, effective = 0;
                words >> real >> effective;
                // A process whose ids differ counts as the higher one.
                out.emplace(exe.filename().string(), static_cast<uid_t>(real == 0 || effective == 0 ? 0 : real));
            }
        }
        return out;
    }

    fs::path root;
    const passwd* serviceUser = nullptr;
    int socketPort = 0, httpPort = 0;
    std::unique_ptr<SimBmc> bmc;
    std::unique_ptr<fwd::FwdBmc> fwdPeer;
    std::unique_ptr<Supervisor> sup;
};

}  // namespace

TEST_F(AgentE2E, SupervisorStartsTheAgentAndStopsItInOrder) {
    startAgent();
    if (HasFatalFailure()) return;
    // The service answers over HTTPS; without a token it refuses.
    auto r = httpsGet("/redfish/v1");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(r->body, "{\"status\": 401, \"message\": \"Unauthorized Access.\"}");
    // The timers start in the background, the Redfish process starts while
    // their first passes run, and the AfterTimer services follow the
    // completed timer start.
    int run = sup->indexOf("supervisor: runStartTimersThread: [0, ");
    int serves = sup->indexOf("supervisor: redfish process serves on ");
    int timers = sup->indexOf("supervisor: startTimers: [0, 'Timer initialize success.']");
    int after = sup->indexOf("supervisor: startAfterTimer: [0, ");
    EXPECT_TRUE(run >= 0 && serves > run && timers > run && after > timers) << sup->transcript();
    // The registration named the BMC's HTTPS port: the forward moved there
    // from the standard port.
    EXPECT_TRUE(waitLog("BMC port " + std::to_string(bmc->httpsPort()) + " -> ")) << logTail();
    // The heartbeat is polled while the agent runs; both processes stay up,
    // beside the forwarding daemon and the relay of the BMC's HTTPS port
    // that the monitor started through the control script.
    EXPECT_EQ(programsUnder(root / "bin"),
              (std::multiset<std::string>{"Monitor", "Olvu_RedfishMain", "cdev_agent", "tcp_relay"}));
    // The Redfish process and the forwarding daemon run as the service user;
    // the monitor stays root.
    if (serviceUser) {
        auto uids = uidsUnder(root / "bin");
        for (const char* program : {"Olvu_RedfishMain", "cdev_agent"}) {
            auto range = uids.equal_range(program);
            ASSERT_NE(range.first, range.second) << program;
            for (auto it = range.first; it != range.second; ++it) EXPECT_EQ(it->second, serviceUser->pw_uid) << program;
        }
        auto monitor = uids.find("Monitor");
        ASSERT_NE(monitor, uids.end());
        EXPECT_EQ(monitor->second, 0u);
        // The log directory is root's; the Redfish process writes its logs
        // in the service user's own directory below it, as that user.
        struct stat logDir {}, own {}, httpLog {};
        ASSERT_EQ(lstat((root / "log").c_str(), &logDir), 0);
        EXPECT_EQ(logDir.st_uid, 0u);
        ASSERT_EQ(lstat((root / "log/service_user").c_str(), &own), 0);
        EXPECT_TRUE(S_ISDIR(own.st_mode));
        EXPECT_EQ(own.st_uid, serviceUser->pw_uid);
        EXPECT_EQ(own.st_mode & 07777, 0750u);
        ASSERT_EQ(lstat((root / "log/service_user/http_server.log").c_str(), &httpLog), 0);
        EXPECT_EQ(httpLog.st_uid, serviceUser->pw_uid);
        EXPECT_NE(readFile(root / "log/service_user/http_server.log").find("RedFish server run as user"),
                  std::string::npos);
        EXPECT_NE(readFile(root / "log/http_server.log").find("The logs of this process continue in " +
                                                              (root / "log/service_user").string()),
                  std::string::npos);
    }
    // The BMC reaches the Redfish service through the forwarding daemon: a
    // connection the BMC opens over the device to the service's port.
    uint16_t tunnel = fwdPeer->tunnelToHost(static_cast<uint16_t>(httpPort));
    ASSERT_NE(tunnel, 0);
    auto viaLink = bmc->agentRequest("GET", "https://127.0.0.1:" + std::to_string(tunnel) + "/redfish/v1");
    EXPECT_TRUE(viaLink.error.empty()) << viaLink.error;
    EXPECT_EQ(viaLink.status, 401) << viaLink.body;
    EXPECT_EQ(viaLink.body, "{\"status\": 401, \"message\": \"Unauthorized Access.\"}");
    stopAgentAndCheck();
}

// A monitor that aborts once (as a sanitizer's abort would end it) is brought
// back by the supervisor, and the run still fails: the supervisor's record
// holds the death and the restart, which the end check of every whole-agent
// test reads.
TEST_F(AgentE2E, AMonitorThatDiesOnceFailsTheRunThoughItIsRestarted) {
    startAgent();
    if (HasFatalFailure()) return;
    auto monitor = processesOf(root / "bin/Monitor");
    ASSERT_EQ(monitor.size(), 1u) << sup->transcript();
    ASSERT_EQ(kill(monitor[0], SIGABRT), 0);
    ASSERT_TRUE(sup->waitLine("supervisor: fault: monitor ended (signal 6)")) << sup->transcript();
    // The agent comes back: its timers start again.
    EXPECT_TRUE(sup->waitLine("supervisor: startAfterTimer: ")) << sup->transcript();
    sup->signal(SIGTERM);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped")) << sup->transcript();
    sup->waitExit();
    auto faults = supervisionFaults(root);
    ASSERT_FALSE(faults.empty()) << sup->transcript();
    EXPECT_EQ(faults[0], "monitor ended (signal 6), restarting the agent") << sup->transcript();
    // Seen here; the end check would fail the test for it.
    fs::remove(root / "run/supervisor.record");
}

TEST_F(AgentE2E, ReducedPortModeStartsEndToEnd) {
    setIni("Olvu_support_reduce_listen_port", "true");
    startAgent();
    if (HasFatalFailure()) return;
    auto r = httpsGet("/redfish/v1");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 401) << r->body;
    // One process carries the engine: no monitor runs (the forwarders of
    // the link run beside it). A child that the process is spawning (a tool
    // of a timer pass, the forwarding control script after the
    // registration) shows the same program until it runs its own: it is
    // not another carrier.
    auto programs = programsUnder(root / "bin");
    const auto redfish = processesOf(root / "bin/Olvu_RedfishMain");
    auto parentOf = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        return ppid;
    };
    size_t carriers = 0;
    for (pid_t p : redfish)
        if (std::find(redfish.begin(), redfish.end(), parentOf(p)) == redfish.end()) ++carriers;
    EXPECT_EQ(carriers, 1u);
    EXPECT_EQ(programs.count("Monitor"), 0u);
    // A request without a token is refused by the service, not by a crash.
    auto denied = httpsGet("/redfish/v1/Sms/1/Systems/1/Memory");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401) << denied->body;
    stopAgentAndCheck(true);
}

// The BMC's GET of the Ethernet collection: HTTPS -> Redfish process ->
// socket -> the engine's cache (filled by the Nic timer).
TEST_F(AgentE2E, BmcReadsTheEthernetCollectionFromTheCache) {
    startAgent();
    if (HasFatalFailure()) return;
    auto token = bmc->requestAgentToken("", std::chrono::seconds(20));
    ASSERT_TRUE(token) << "the monitor did not answer the BMC's token request over the link device\n"
                       << sup->transcript();
    std::string base = "https://127.0.0.1:" + std::to_string(httpPort) + agentBase();
    auto res = bmc->agentGet(base + "/Systems/1/EthernetInterfaces");
    ASSERT_TRUE(res.error.empty()) << res.error;
    ASSERT_EQ(res.status, 200) << res.body;
    Json doc = Json::parse(res.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << res.body;
    EXPECT_EQ(doc.value("Members@odata.count", -1), 1) << res.body;
    ASSERT_TRUE(doc["Members"].is_array() && doc["Members"].size() == 1) << res.body;
    EXPECT_NE(doc["Members"][0].value("@odata.id", "").find("0000:00:1c.0_0000:3b:00.0"), std::string::npos)
        << res.body;
    stopAgentAndCheck();
}

// A change seen on a timer pass is posted to the BMC's event sink; a post
// that the sink refuses stays pending and is resent by the `local` action
// once the BMC has subscribed twice; the BMC's read of the resource
// acknowledges it.
TEST_F(AgentE2E, ChangeOnATimerPassIsPostedAndResent) {
    // The acknowledgement is a debug line of the engine.
    setCommonLogLevel("DEBUG");
    startAgent();
    if (HasFatalFailure()) return;
    const std::string id = "0000:00:1c.0_0000:3b:00.0";
    const std::string key = "Nic_" + id + "_None_None_None";
    auto token = bmc->requestAgentToken("", std::chrono::seconds(20));
    ASSERT_TRUE(token) << "the monitor did not answer the BMC's token request over the link device\n"
                       << sup->transcript() << logTail();
    std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    // This BMC reads no event back, until it reads the update below.
    bmc->setEventReadBack(false);
    auto sub = bmc->subscribeToAgent(agentUrl);
    ASSERT_TRUE(sub.status == 200 || sub.status == 201) << sub.status << " " << sub.body << sub.error;
    // The second subscription enables the resend of pending events.
    auto sub2 = bmc->subscribeToAgent(agentUrl);
    ASSERT_TRUE(sub2.status == 200 || sub2.status == 201) << sub2.body;

    // The item's ResourceAdded of the first pass (posted before anyone had
    // subscribed) reaches the sink through the resend, and is dropped after
    // its resends since the BMC never reads the item: then nothing else is
    // pending.
    auto isEvent = [&](const std::string& type) {
        return [type, id](const Json& rec) {
            if (rec.value("kind", "") != "event") return false;
            std::string body = rec.contains("body") ? rec["body"].dump() : "";
            return body.find(type) != std::string::npos && body.find(id) != std::string::npos;
        };
    };
    EXPECT_TRUE(bmc->recorder().waitFor(isEvent("ResourceAdded"), std::chrono::seconds(60)))
        << sup->transcript() << logTail();
    EXPECT_TRUE(waitLog("Resource:[ResourceAdded," + key + "] try more than 3 times, dropped it."))
        << logTail();

    // The event sink refuses the first posts (the three attempts of one event).
    sim::bmc::HttpFault refuse;
    refuse.status = 500;
    refuse.remaining = 3;
    bmc->setHttpFault(std::string("POST ") + SimBmc::kEventSinkPath, refuse);
    uint64_t since = bmc->recorder().lastId();
    setNics({{id, {{"Name", "eth0"}, {"LinkStatus", "LinkDown"}}}});
    auto event = bmc->recorder().waitFor(isEvent("ResourceUpdated"), std::chrono::seconds(60), since);
    ASSERT_TRUE(event) << sup->transcript() << logTail();
    // The update was posted three times and refused before the resend that
    // the sink accepted.
    int refused = 0;
    for (const Json& rec : bmc->recorder().list("https", since)) {
        if (rec.value("path", "") != SimBmc::kEventSinkPath || rec.value("status", 0) != 500) continue;
        EXPECT_NE(rec.value("body", "").find("ResourceUpdated"), std::string::npos) << rec.dump();
        EXPECT_LT(rec.value("id", uint64_t{0}), event->value("id", uint64_t{0}));
        ++refused;
    }
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(event->value("body", Json())["Events"][0]["OriginOfCondition"].value("@odata.id", ""),
              agentBase() + "/Systems/1/EthernetInterfaces/" + id)
        << event->dump();

    // The BMC reads the resource: that acknowledges the pending update.
    auto read = bmc->agentGet(agentUrl + agentBase() + "/Systems/1/EthernetInterfaces/" + id);
    ASSERT_TRUE(read.error.empty()) << read.error;
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(waitLog("Delete event resource:[ResourceUpdated, " + key + "].")) << logTail();
    stopAgentAndCheck();
}

// A NIC that leaves the list between full refreshes: its next read finds it
// gone, the list is read again and the BMC receives its ResourceRemoved.
TEST_F(AgentE2E, ANicThatIsGoneIsPostedAsRemoved) {
    const std::string kept = "0000:00:1c.0_0000:3b:00.0", gone = "0000:00:1c.0_0000:3b:00.1";
    setNics({{kept, {{"Name", "eth0"}, {"LinkStatus", "LinkUp"}}}, {gone, {{"Name", "eth1"}, {"LinkStatus", "LinkUp"}}}});
    startAgent();
    if (HasFatalFailure()) return;
    auto token = bmc->requestAgentToken("", std::chrono::seconds(20));
    ASSERT_TRUE(token) << sup->transcript() << logTail();
    std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    auto sub = bmc->subscribeToAgent(agentUrl);
    ASSERT_TRUE(sub.status == 200 || sub.status == 201) << sub.status << " " << sub.body << sub.error;
    std::string collection = agentUrl + agentBase() + "/Systems/1/EthernetInterfaces";
    auto members = [&] {
        auto res = bmc->agentGet(collection);
        Json doc = Json::parse(res.body, nullptr, false);
        return doc.is_object() ? doc.value("Members@odata.count", -1) : -1;
    };
    EXPECT_EQ(members(), 2);
    // One subscription enables no resends: the change comes once the
    // registration has told the agent where the BMC is (the agent serves
    // before its registration's forward move has ended).
    ASSERT_TRUE(waitLog("Map Vemo to ")) << logTail();

    uint64_t since = bmc->recorder().lastId();
    setNics({{kept, {{"Name", "eth0"}, {"LinkStatus", "LinkUp"}}}});
    auto removed = bmc->recorder().waitFor(
        [&](const Json& rec) {
            if (rec.value("kind", "") != "event") return false;
            std::string body = rec.contains("body") ? rec["body"].dump() : "";
            return body.find("ResourceRemoved") != std::string::npos;
        },
        std::chrono::seconds(60), since);
    ASSERT_TRUE(removed) << sup->transcript() << logTail();
    EXPECT_EQ(removed->value("body", Json())["Events"][0]["OriginOfCondition"].value("@odata.id", ""),
              agentBase() + "/Systems/1/EthernetInterfaces/" + gone)
        << removed->dump();
    EXPECT_EQ(members(), 1);
    stopAgentAndCheck();
}

// The BMC reports the agent offline and, during the agent's offline wait
// (300 s on its real clock, before it registers again), subscribes to its
// events again while the host changes: two ports go down, one leaves and a
// new one comes. The agent takes each change during the wait and keeps its
// event pending, since the link cannot carry it (no BMC address): neither
// the posts nor the resend passes of the wait count a try or drop it. Once
// the agent has registered again, every pending event reaches the BMC, each
// known by its content.
TEST_F(AgentE2E, EveryEventPendingInTheOfflineWaitArrivesAfterTheRegistration) {
    const std::string prefix = "0000:00:1c.0_0000:3b:00.";
    const std::string down1 = prefix + "0", down2 = prefix + "1", gone = prefix + "2", added = prefix + "3";
    auto port = [](const std::string& name, const char* state) {
        return Json{{"Name", name}, {"LinkStatus", state}};
    };
    setNics({{down1, port("eth0", "LinkUp")}, {down2, port("eth1", "LinkUp")}, {gone, port("eth2", "LinkUp")}});
    startAgent();
    if (HasFatalFailure()) return;
    auto token = bmc->requestAgentToken("", std::chrono::seconds(30));
    ASSERT_TRUE(token) << sup->transcript() << logTail();
    const std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    ASSERT_TRUE(subscribesTwice(*bmc, agentUrl));
    auto nicPath = [this](const std::string& id) { return agentBase() + "/Systems/1/EthernetInterfaces/" + id; };
    auto linkIs = [](const char* state) {
        return [state](const Json& doc) { return doc.value("LinkStatus", "") == state; };
    };
    // The first pass's additions reach the BMC, which reads each back (that
    // ends their resends): nothing is pending when the BMC reports the agent
    // offline.
    for (const std::string& id : {down1, down2, gone})
        ASSERT_TRUE(waitChange("ResourceAdded", nicPath(id), linkIs("LinkUp"), 0, std::chrono::seconds(90)))
            << "the addition of " << id << " did not arrive\n" << sup->transcript() << logTail();

    // The BMC reports the agent offline: the agent unregisters and waits.
    auto frame = [](const char* key) {
        return [key](const Json& r) { return r.value("kind", "") == "frame" && r.value("key", "") == key; };
    };
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 1}}, &err)) << err;
    auto unregistered =
        bmc->recorder().waitFor(frame("unregister"), std::chrono::seconds(60), bmc->recorder().lastId());
    ASSERT_TRUE(unregistered) << sup->transcript() << logTail();
    const uint64_t offline = unregistered->value("id", uint64_t{0});
    const size_t logMark = readFile(root / "log/common.log").size();
    // The BMC takes the agent back at its next registration.
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 0}}, &err)) << err;

    // During the wait the host changes, and the agent takes every change.
    setNics({{down1, port("eth0", "LinkDown")}, {down2, port("eth1", "LinkDown")}, {added, port("eth3", "LinkUp")}});
    auto logSince = [this, logMark] {
        const std::string text = readFile(root / "log/common.log");
        return text.size() > logMark ? text.substr(logMark) : std::string();
    };
    auto taken = [&logSince](const std::vector<std::string>& parts) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            std::istringstream lines(logSince());
            for (std::string line; std::getline(lines, line);)
                if (std::all_of(parts.begin(), parts.end(),
                                [&line](const std::string& p) { return line.find(p) != std::string::npos; }))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    };
    for (const std::string& id : {down1, down2})
        ASSERT_TRUE(taken({"Nic resource[" + id + ",", "has changed, update source:", "LinkDown"})) << id << logTail();
    ASSERT_TRUE(taken({"Nic has changed, remove source:" + gone + "."})) << logTail();
    ASSERT_TRUE(taken({"Nic has changed, add source:" + added + "."})) << logTail();
    // The BMC subscribes again during the wait (twice: the resend of
    // pending events is open from then on).
    ASSERT_TRUE(subscribesTwice(*bmc, agentUrl));
    EXPECT_TRUE(taken({"Event subscribe successfully.", "count:2."})) << logTail();
    for (const Json& r : bmc->recorder().list("frame", offline))
        ASSERT_NE(r.value("key", ""), "register") << "the agent registered again before the changes were taken\n"
                                                  << logTail();

    // The wait ends: the agent registers again.
    auto registered = bmc->recorder().waitFor(frame("register"), std::chrono::seconds(420), offline);
    ASSERT_TRUE(registered) << sup->transcript() << logTail();
    const uint64_t back = registered->value("id", uint64_t{0});
    // No event went to the BMC in the wait, and nothing pending was dropped.
    for (const Json& r : bmc->recorder().list("event", offline))
        EXPECT_GT(r.value("id", uint64_t{0}), back) << r.dump();
    EXPECT_EQ(logSince().find("dropped it"), std::string::npos) << logSince();

    // Every event pending in the wait reaches the BMC after the registration
    // (within one deadline for all, so that a run without them ends within
    // the test's time-out).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto left = [&deadline] {
        return std::max(std::chrono::seconds(1),
                        std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
    };
    for (const std::string& id : {down1, down2})
        EXPECT_TRUE(waitChange("ResourceUpdated", nicPath(id), linkIs("LinkDown"), back, left()))
            << "the change of " << id << " to LinkDown did not arrive\n" << logTail();
    EXPECT_TRUE(waitChange("ResourceAdded", nicPath(added), linkIs("LinkUp"), back, left()))
        << "the addition of " << added << " did not arrive\n" << logTail();
    EXPECT_TRUE(bmc->recorder().waitFor(
        [&](const Json& r) {
            if (r.value("kind", "") != "event" || !r.contains("body") || !r["body"].is_object()) return false;
            const Json events = r["body"].value("Events", Json());
            if (!events.is_array()) return false;
            for (const Json& e : events)
                if (e.is_object() && e.value("EventType", "") == "ResourceRemoved" &&
                    e.value("OriginOfCondition", Json::object()).value("@odata.id", "") == nicPath(gone))
                    return true;
            return false;
        },
        left(), back))
        << "the removal of " << gone << " did not arrive\n" << logTail();
    EXPECT_EQ(readFile(root / "log/common.log").find("dropped it"), std::string::npos) << logTail();
    stopAgentAndCheck();
}

// A BMC with its own self-signed certificate is reached with no trust
// anchor configured: the key shown after the registration is pinned; a BMC
// that then shows another key is refused with one log line.
TEST_F(AgentE2E, SelfSignedBmcIsPinnedWithoutConfiguration) {
    setIni("Vemo_ca_file", "");
    sim::bmc::CertFiles own;
    std::string err;
    ASSERT_TRUE(bmc->rotateCertificate(true, &own, &err)) << err;
    startAgent();
    if (HasFatalFailure()) return;
    auto whiteList = bmc->recorder().waitFor(
        [](const Json& r) {
            return r.value("kind", "") == "https" && r.value("path", "").find("/URIWhiteList") != std::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(whiteList) << sup->transcript() << logTail();
    EXPECT_EQ(whiteList->value("status", 0), 201) << whiteList->dump();
    const fs::path pin = root / "config/vemo_crt/vemo_key.pin";
    EXPECT_TRUE(waitLog("Pinned the BMC's certificate key sha256//")) << logTail();
    ASSERT_TRUE(fs::exists(pin));
    EXPECT_EQ(fs::status(pin).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string pinned = readFile(pin);

    // The BMC subscribes to the agent's events, then shows another key: the
    // next post is refused before it is sent.
    auto token = bmc->requestAgentToken("", std::chrono::seconds(20));
    ASSERT_TRUE(token) << sup->transcript();
    auto sub = bmc->subscribeToAgent("https://127.0.0.1:" + std::to_string(httpPort));
    ASSERT_TRUE(sub.status == 200 || sub.status == 201) << sub.status << " " << sub.body << sub.error;
    ASSERT_TRUE(bmc->rotateCertificate(true, &own, &err)) << err;
    uint64_t since = bmc->recorder().lastId();
    setNics({{"0000:00:1c.0_0000:3b:00.0", {{"Name", "eth0"}, {"LinkStatus", "LinkDown"}}}});
    EXPECT_TRUE(waitLog("The BMC's certificate is refused: its key")) << logTail();
    EXPECT_TRUE(bmc->recorder().list("event", since).empty());
    EXPECT_EQ(readFile(pin), pinned);
    stopAgentAndCheck();
}

namespace {

// The storage tests' host: a RAID controller (SAS3108 behind its root port);
// the processes the monitor watches are this machine's.
void addRaidHost(FakeHostTree& host) {
    const std::string port = host.addBridge("", "0000:3a:02.0");
    FakePciIds raid;
    raid.cls = "0x010400";
    raid.vendor = "0x1000";
    raid.device = "0x005d";
    raid.subVendor = "0x1000";
    raid.subDevice = "0x9361";
    host.addFunction(port, "0000:3b:00.0", raid);
    host.bindDriver("0000:3b:00.0", "megaraid_sas", "07.719.03.00");
    fs::remove_all(host.root() / "proc");
    fs::create_directory_symlink("/proc", host.root() / "proc");
}

}  // namespace

// A controller event queued in the disk library stand-in reaches the BMC as
// the change event of the one volume it concerns: the storage timer reads the
// volumes once, then only the event pass of the timer DiskEvent runs.
TEST_F(AgentE2E, AQueuedControllerEventReachesTheBmcAsAVolumeChange) {
    FakeHostTree host("agent_storage_events");
    addRaidHost(host);
    const std::string volume = "RAID_0000:3a:02.0_0000:3b:00.0_Volume0";
    auto writeFixture = [&](int state, const Json& events) {
        Json ld = {{"map", {{"ad_id", 0}, {"ld_id", 0}, {"state", state}}},
                   {"info", {{"ld_id", 0}, {"PRL", 1}, {"state", state}, {"span_depth", 1}, {"block_size", 512},
                             {"span", Json::array({{{"array_ref", 0}}})}}}};
        Json pd = [](int id, int slot) {
            return Json{{"map", {{"ad_id", 0}, {"pd_id", id}, {"encl_id", 252}, {"slot_num", slot}, {"encl_index", 0}}},
                        {"info", {{"dev_id", id}, {"fw_state", 24}, {"size", 1000204886016ULL}, {"intf_type", 2}}}};
        }(8, 0);
        Json f = {{"adapters", Json::array({{{"ad_id", 0},
                                             {"pci", {{"ad_id", 0}, {"bus_num", 59}, {"device_num", 0}, {"function_num", 0}}},
                                             {"info", {{"ad_id", 0}, {"vendor_id", 4096}, {"dev_id", 93},
                                                       {"productName", "RAID 3108"}}},
                                             {"pds", Json::array({pd})},
                                             {"lds", Json::array({ld})},
                                             {"arrays", {{"0", {{"pd_num", 1}, {"pd_conf", Json::array({{{"device_id", 8}}})}}}}}}})},
                  {"events", events}};
        fs::create_directories(root / "fixtures");
        std::ofstream(root / "fixtures/disklib.json.tmp") << f.dump();
        fs::rename(root / "fixtures/disklib.json.tmp", root / "fixtures/disklib.json");
    };
    writeFixture(3, Json::array());
    Json monitor = Json::parse(readFile(root / "config/Monitor.ini"));
    monitor["StorageControllers"] = {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                                     {"action", {{"StorageControllers_All", {{"hasList", true}}},
                                                 {"Volumes_All", {{"hasList", true}}},
                                                 {"Volumes_Dynamic", {{"hasList", true}}}}}};
    monitor["DiskEvent"] = {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                            {"action", {{"DiskEvent_All", Json::object()}}}};
    std::ofstream(root / "config/Monitor.ini") << monitor.dump(4);
    startOnHost(host);
    if (HasFatalFailure()) return;
    const std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    auto isEvent = [&](const std::string& type) {
        return [type, volume](const Json& rec) {
            if (rec.value("kind", "") != "event") return false;
            std::string body = rec.contains("body") ? rec["body"].dump() : "";
            return body.find(type) != std::string::npos && body.find("Volumes/" + volume) != std::string::npos;
        };
    };
    // The storage timer's pass listed the volume; the event pass registered.
    ASSERT_TRUE(bmc->recorder().waitFor(isEvent("ResourceAdded"), std::chrono::seconds(60)))
        << sup->transcript() << logTail();
    ASSERT_TRUE(waitLog("Register disk event successfully.")) << logTail();
    const uint64_t since = bmc->recorder().lastId();
    writeFixture(2, Json::array({{{"ctrlId", 0}, {"code", 81}, {"argType", 8}, {"targetId", 0}}}));
    // The volume's update event, read back by the BMC in its new state.
    auto event = waitChange(
        "ResourceUpdated", "/Volumes/" + volume,
        [](const Json& doc) { return doc.dump().find("\"DEGRADED\"") != std::string::npos; }, since);
    ASSERT_TRUE(event) << sup->transcript() << logTail();
    EXPECT_EQ(event->value("body", Json())["Events"][0]["OriginOfCondition"].value("@odata.id", ""),
              agentBase() + "/Systems/1/Storage/1/Volumes/" + volume)
        << event->dump();
    EXPECT_TRUE(waitLog("Refresh dynamic information, module: Volumes " + volume + ".")) << logTail();
    auto read = bmc->agentGet(agentUrl + agentBase() + "/Systems/1/Storage/1/Volumes/" + volume);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find("\"DEGRADED\""), std::string::npos) << read.body;
    stopAgentAndCheck();
}

// A real slow disk reaches the BMC: a loop device over a FUSE disk image that
// answers in 200 ms is the OS device of a RAID drive (its WWN link points at
// it; the host's counters are this machine's); the slow-disk timer's pass
// marks it and the BMC receives the drive's update event.
TEST_F(AgentE2E, ASlowDiskIsPostedToTheBmcAsADriveChange) {
    const std::string server = (fs::path(OLVU_STAGE_DIR) / "sim/sim_slowdisk").string();
    const std::string why = SlowLoopDevice::unavailable(server);
    if (!why.empty()) GTEST_SKIP() << why;
    SlowLoopDevice slow(server, 200);
    if (slow.device().empty()) GTEST_SKIP() << "cannot set up a loop device over a FUSE image here";
    FakeHostTree host("agent_slow_disk");
    addRaidHost(host);
    host.write("/dev/" + slow.name(), "");
    fs::create_directories(host.real("/dev/disk/by-id"));
    fs::create_symlink("../../" + slow.name(), host.real("/dev/disk/by-id/wwn-0x5000c50012345678"));
    std::string inquiry = "ATA             ST1000NM0045    N004SLOWLOOP01";
    inquiry.resize(96, ' ');
    Json pd = {{"map", {{"ad_id", 0}, {"pd_id", 8}, {"encl_id", 252}, {"slot_num", 0}, {"encl_index", 0}}},
               {"info", {{"dev_id", 8}, {"fw_state", 24}, {"size", 4194304}, {"intf_type", 2}, {"media_type", 0},
                         {"inquiry_data", inquiry}, {"blockSize", 512},
                         {"guid_buf", Json::array({0x50, 0x00, 0xc5, 0x00, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0})}}}};
    Json f = {{"adapters", Json::array({{{"ad_id", 0},
                                         {"pci", {{"ad_id", 0}, {"bus_num", 59}, {"device_num", 0}, {"function_num", 0}}},
                                         {"info", {{"ad_id", 0}, {"vendor_id", 4096}, {"dev_id", 93}, {"productName", "RAID 3108"}}},
                                         {"pds", Json::array({pd})}}})}};
    fs::create_directories(root / "fixtures");
    std::ofstream(root / "fixtures/disklib.json") << f.dump();
    Json monitor = Json::parse(readFile(root / "config/Monitor.ini"));
    monitor["StorageControllers"] = {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                                     {"action", {{"StorageControllers_All", {{"hasList", true}}},
                                                 {"Drives_All", {{"hasList", true}}},
                                                 {"Drives_Dynamic", {{"hasList", true}}}}}};
    monitor["SlowDisk"] = {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                           {"action", {{"SlowDisk_All", Json::object()}}}};
    std::ofstream(root / "config/Monitor.ini") << monitor.dump(4);
    std::ofstream(root / "config/DiskIOAnalysis.json")
        << R"({"SlowHDD": {"periodSecond": 4, "intervalSecond": 0.5, "riskValueCount": 3}})";
    slow.startLoad();
    startOnHost(host);
    if (HasFatalFailure()) return;
    const std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    EXPECT_TRUE(waitLog(slow.name() + " is a slow Disk", std::chrono::seconds(90))) << logTail();
    // The drive's update event, read back by the BMC with the slow-disk mark
    // (an earlier event of the drive reads back without it).
    auto event = waitChange(
        "ResourceUpdated", agentBase() + "/Systems/1/Storage/1/Drives/",
        [](const Json& doc) {
            const Json oem = doc.value("Oem", Json::object());
            for (const auto& [vendor, fields] : oem.items())
                if (fields.is_object() && fields.value("FaultDetailStatus", Json()) == 16) return true;
            return false;
        },
        0, std::chrono::seconds(90));
    ASSERT_TRUE(event) << sup->transcript() << logTail();
    const std::string origin =
        event->value("body", Json())["Events"][0]["OriginOfCondition"].value("@odata.id", "");
    ASSERT_NE(origin.find("/Systems/1/Storage/1/Drives/"), std::string::npos) << event->dump();
    auto read = bmc->agentGet(agentUrl + origin);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find("\"FaultDetailStatus\": 16"), std::string::npos) << read.body;
    slow.stopLoad();
    stopAgentAndCheck();
}

// The seams that tests replace are wired by the installed agent's start-up,
// as the simulated BMC sees it: the device-name and slot-label frames of a
// PCIe resource carry the BMC's vendor number (and get their labels), no OEM
// frame of the whole run is refused, the registration's subscription work
// runs (the stale-subscription read after the white list), and a change of
// the engine is posted at the URL of the table.
TEST_F(AgentE2E, StartUpWiresEverySeamTheBmcSees) {
    FakeHostTree host("agent_seams");
    addRaidHost(host);
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(
        Json{{"pcieDevices", {{"0000:3a:02.0", {{"name", "RAID1"}, {"slot", "Slot2"}, {"silkscreen", "PCIe-2"}}}}}},
        &err))
        << err;
    Json f = {{"adapters", Json::array({{{"ad_id", 0},
                                         {"pci", {{"ad_id", 0}, {"bus_num", 59}, {"device_num", 0}, {"function_num", 0}}},
                                         {"info", {{"ad_id", 0}, {"vendor_id", 4096}, {"dev_id", 93},
                                                   {"productName", "RAID 3108"}}},
                                         {"pds", Json::array()},
                                         {"lds", Json::array()},
                                         {"arrays", Json::object()}}})},
              {"events", Json::array()}};
    fs::create_directories(root / "fixtures");
    std::ofstream(root / "fixtures/disklib.json") << f.dump();
    Json monitor = Json::parse(readFile(root / "config/Monitor.ini"));
    monitor["StorageControllers"] = {{"enabled", true}, {"intervalTime", 3600}, {"runTimes", 0},
                                     {"action", {{"StorageControllers_All", {{"hasList", true}}}}}};
    monitor["DiskEvent"] = {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                            {"action", {{"DiskEvent_All", Json::object()}}}};
    std::ofstream(root / "config/Monitor.ini") << monitor.dump(4);
    startOnHost(host);
    if (HasFatalFailure()) return;
    const Json vendor = bmc->frames().state()["vendorIpmi"];

    // The device name and slot label of the RAID controller's root port.
    for (const char* key : {"deviceName", "silkscreen"}) {
        auto frame = bmc->recorder().waitFor(
            [key](const Json& r) { return r["kind"] == "frame" && r["key"] == key; }, std::chrono::seconds(60));
        ASSERT_TRUE(frame) << key << sup->transcript() << logTail();
        const Json& b = (*frame)["bytes"];
        EXPECT_EQ(Json::array({b[5], b[6], b[7]}), vendor) << frame->dump();
        auto reply = bmc->recorder().waitFor(
            [key, seq = (*frame)["seq"]](const Json& r) {
                return r["kind"] == "sent" && r["key"] == key && r["bytes"][3] == seq;
            },
            std::chrono::seconds(10), (*frame)["id"].get<uint64_t>() - 1);
        ASSERT_TRUE(reply) << key;
        EXPECT_EQ((*reply)["bytes"][5], 0) << reply->dump();
    }
    // The registration's subscription work at the BMC (its hooks).
    EXPECT_TRUE(bmc->recorder().waitFor(
        [](const Json& r) {
            return r["kind"] == "https" && r["method"] == "GET" && r["path"] == "/redfish/v1/EventService/Subscriptions";
        },
        std::chrono::seconds(60)))
        << logTail();
    // A change is posted at the URL of the table (loader and event sink).
    // The port's link goes down: every pass reads the known ports, so the
    // change is seen whenever it lands (a port that is new would wait for
    // the next reading of the whole list, which a host event brings).
    uint64_t since = bmc->recorder().lastId();
    setNics({{"0000:00:1c.0_0000:3b:00.0", {{"Name", "eth0"}, {"LinkStatus", "LinkDown"}}}});
    const std::string nicPath = agentBase() + "/Systems/1/EthernetInterfaces/0000:00:1c.0_0000:3b:00.0";
    auto updated = waitChange(
        "ResourceUpdated", nicPath, [](const Json& doc) { return doc.value("LinkStatus", Json()) == "LinkDown"; },
        since);
    ASSERT_TRUE(updated) << logTail();
    EXPECT_EQ(updated->value("body", Json())["Events"][0]["OriginOfCondition"].value("@odata.id", ""), nicPath)
        << updated->dump();
    // No OEM frame of the whole run was refused for its vendor bytes.
    auto refused = bmc->recorder().list("refused");
    EXPECT_TRUE(refused.empty()) << Json(refused).dump();
    stopAgentAndCheck();
}

// SIGTERM while the BMC has gone silent (no frame answered): every wait of
// the stop is bounded (the unregistration's reply, the registration's
// threads, the control script), so the stop ends, in order, well within the
// supervisor's limits, and leaves nothing running.
TEST_F(AgentE2E, AStopWhileTheBmcIsSilentEndsWithinItsBound) {
    startAgent();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitLog("BMC port " + std::to_string(bmc->httpsPort()) + " -> ")) << logTail();
    sim::bmc::Fault silent;
    silent.action = sim::bmc::Fault::Action::Silent;
    bmc->frames().setFault("*", silent);
    const auto begin = std::chrono::steady_clock::now();
    sup->signal(SIGTERM);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(60))) << sup->transcript() << logTail();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_GE(sup->indexOf("supervisor: stopTimers: [0, 'Stop timer successfully.']"), 0) << sup->transcript();
    EXPECT_TRUE(waitLog("Stop timer end.", std::chrono::seconds(1))) << logTail();
    EXPECT_EQ(sup->waitExit(), 0) << sup->transcript();
    expectNoProcessUnder(root, sup->transcript());
    // The waits of the stop that the silent BMC holds up end at their
    // bounds, each a fault of the supervisor's record: this test holds the
    // stop to them, and nothing else may be recorded. (Read here; the end
    // check would fail the test for them.)
    for (const auto& f : supervisionFaults(root))
        EXPECT_EQ(f.rfind("the stop ended a wait at its bound: ", 0), 0u) << f << "\n" << sup->transcript();
    fs::remove(root / "run/supervisor.record");
}

// The BMC goes silent, the monitor ends and the supervisor brings the agent
// back while the BMC stays silent, then stops it. The frames of the stop give
// up when the device comes too late (behind exchanges that each wait out
// their reply time), so stopTimers answers within the supervisor's wait, the
// stop ends within its bound and reaches its last step (the tasks' archive),
// and nothing is killed. Meanwhile a read that asks nothing of the BMC is
// answered although the BMC does not answer.
TEST_F(AgentE2E, AStopWithTheBmcSilentAcrossAMonitorRestartEndsWithinItsBounds) {
    // Ports whose names and labels every Nic pass asks of the BMC (two frames
    // a port) until it answers: with the BMC silent a pass holds the device
    // for half a minute or more, and one runs when the stop comes.
    Json nics = Json::object();
    for (int i = 0; i < 3; ++i) {
        const std::string bdf = "0000:3" + std::to_string(i) + ":00.0";
        nics["0000:00:1c." + std::to_string(i) + "_" + bdf] = {
            {"Name", "eth" + std::to_string(i)}, {"LinkStatus", "LinkUp"}, {"RootBDF", "0000:00:1c." + std::to_string(i)}};
    }
    setNics(nics);
    startAgent();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitLog("BMC port " + std::to_string(bmc->httpsPort()) + " -> ")) << logTail();
    sim::bmc::Fault silent;
    silent.action = sim::bmc::Fault::Action::Silent;
    bmc->frames().setFault("*", silent);
    auto monitor = processesOf(root / "bin/Monitor");
    ASSERT_EQ(monitor.size(), 1u) << sup->transcript();
    ASSERT_EQ(kill(monitor[0], SIGKILL), 0);
    ASSERT_TRUE(sup->waitLine("supervisor: fault: monitor ended (signal 9)")) << sup->transcript();
    ASSERT_TRUE(sup->waitLine("supervisor: startAfterTimer: ", std::chrono::seconds(240))) << sup->transcript()
                                                                                           << logTail();
    // A pass asks the BMC again.
    const uint64_t started = bmc->recorder().lastId();
    ASSERT_TRUE(bmc->recorder().waitFor(
        [](const Json& r) { return r["kind"] == "frame" && r["key"] == "deviceName"; }, std::chrono::seconds(60),
        started))
        << logTail();

    // The service root, asked with a token the monitor refuses: the monitor
    // answers it from what it holds. The deadline is far below a frame's
    // reply time, which every frame of the silent BMC waits out.
    {
        httplib::SSLClient cli("127.0.0.1", httpPort);
        cli.enable_server_certificate_verification(false);
        cli.set_read_timeout(2);
        cli.set_write_timeout(2);
        cli.set_connection_timeout(2);
        for (int i = 0; i < 5; ++i) {
            auto r = cli.Get("/redfish/v1", httplib::Headers{{"X-Auth-Token", "not-the-agent-token"}});
            ASSERT_TRUE(r) << "request " << i << ": " << httplib::to_string(r.error()) << logTail();
            EXPECT_EQ(r->status, 401) << r->body;
        }
    }

    sup->signal(SIGTERM);
    EXPECT_TRUE(sup->waitLine("supervisor: stopped", std::chrono::seconds(180))) << sup->transcript() << logTail();
    EXPECT_EQ(sup->waitExit(), 0) << sup->transcript();
    EXPECT_GE(sup->indexOf("supervisor: stopTimers: [0, 'Stop timer successfully.']"), 0) << sup->transcript()
                                                                                         << logTail();
    expectNoProcessUnder(root, sup->transcript());
    // The supervisor's record holds the monitor's end and the restart, and
    // nothing of the last stop (a stop over its bound, a stopTimers that did
    // not answer, a process that had to be killed).
    EXPECT_EQ(supervisionFaults(root), (std::vector<std::string>{"monitor ended (signal 9), restarting the agent",
                                                                 "monitor had ended before the stop (signal 9)"}))
        << sup->transcript() << logTail();
    // Seen here; the end check would fail the test for it.
    fs::remove(root / "run/supervisor.record");
}

// Two stopTimers at once: the supervisor's stop, held at its unregistration
// (the BMC answers it only when the test lets it), and root's own request
// (as olvucli sends it) meanwhile. The second runs nothing: it waits for the
// stop under way and answers its result, so the stop's steps run once and
// one unregistration reaches the BMC; the supervisor's stop then goes on as
// usual.
TEST_F(AgentE2E, TwoStopTimersAtOnceRunTheStopOnce) {
    startAgent();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitLog("BMC port " + std::to_string(bmc->httpsPort()) + " -> ")) << logTail();
    CommonMethods::setProjectAbsolutePath(root.string());
    ASSERT_EQ(Client::initClient(socketPort)[0], 0);
    sim::bmc::Fault held;
    held.held = true;
    held.remaining = 1;
    bmc->frames().setFault("unregister", held);
    const uint64_t mark = bmc->recorder().lastId();
    sup->signal(SIGTERM);
    ASSERT_TRUE(bmc->recorder().waitFor([](const Json& r) { return r["kind"] == "held" && r["key"] == "unregister"; },
                                        std::chrono::seconds(60), mark))
        << sup->transcript() << logTail();
    Json second;
    std::thread local([&second] {
        second = Client::sendMsg(SocketModel::getSockModel({{"method", "stopTimers"}}).getSocketInfo());
    });
    // The unregistration is given up 6 s into the stop: the held reply is
    // let go at once when the second request waits, and in any case.
    const bool waits = waitLog("A stop of the timers is under way, waiting for its result.", std::chrono::seconds(10));
    bmc->frames().releaseHeld();
    local.join();
    Client::reset();
    EXPECT_TRUE(waits) << logTail();
    EXPECT_EQ(second, Json::array({0, "[0, 'Stop timer successfully.']"})) << logTail();
    EXPECT_TRUE(sup->waitLine("supervisor: stopped")) << sup->transcript() << logTail();
    EXPECT_EQ(sup->waitExit(), 0) << sup->transcript();
    EXPECT_GE(sup->indexOf("supervisor: stopTimers: [0, 'Stop timer successfully.']"), 0) << sup->transcript();
    // The stop ran once: one began, one unregistration reached the BMC and
    // was answered.
    const std::string log = readFile(root / "log/common.log");
    size_t begun = 0;
    for (size_t at = log.find("Stop timer begin."); at != std::string::npos; at = log.find("Stop timer begin.", at + 1))
        ++begun;
    EXPECT_EQ(begun, 1u) << logTail();
    size_t unregistrations = 0;
    for (const Json& r : bmc->recorder().list("frame", mark))
        if (r["key"] == "unregister") ++unregistrations;
    EXPECT_EQ(unregistrations, 1u);
    EXPECT_NE(log.find("Olvu unregister to Vemo successfully."), std::string::npos) << logTail();
    EXPECT_EQ(bmc->frames().state()["registered"], false);
    expectNoProcessUnder(root, sup->transcript());
}

namespace {

// Stops thread `tid` as a debugger does (PTRACE_INTERRUPT) and, once it is
// caught waiting in one of the system calls `calls`, lets it go on with that
// call failed with EINTR rather than restarted, as a debugger that cancels
// the restart of the interrupted call leaves it. Empty when done, else why
// not.
std::string interruptWait(pid_t tid, const std::set<long>& calls, std::chrono::seconds timeout) {
#if defined(__x86_64__)
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
        return std::string("the debugger's attach was refused: ") + std::strerror(errno);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string why;
    for (;;) {
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            why = std::string("PTRACE_INTERRUPT: ") + std::strerror(errno);
            break;
        }
        int status = 0;
        // A signal that arrives meanwhile is passed on; the interrupt's own
        // stop follows.
        while (waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status) && status >> 16 != PTRACE_EVENT_STOP)
            ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        if (!WIFSTOPPED(status)) return "the thread ended";
        user_regs_struct regs {};
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        const long ret = static_cast<long>(regs.rax);
        // ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND, ERESTART_RESTARTBLOCK:
        // a call the interrupt broke off, to be restarted.
        const bool broken = ret == -512 || ret == -513 || ret == -514 || ret == -516;
        if (broken && calls.count(static_cast<long>(regs.orig_rax))) {
            regs.rax = static_cast<unsigned long long>(-EINTR);
            regs.orig_rax = static_cast<unsigned long long>(-1);  // no restart
            if (ptrace(PTRACE_SETREGS, tid, nullptr, &regs) != 0)
                why = std::string("PTRACE_SETREGS: ") + std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            why = "the thread was not found waiting for a connection";
            break;
        }
        // Busy elsewhere: it runs on to its wait.
        ptrace(PTRACE_CONT, tid, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return why;
#else
    (void)tid, (void)calls, (void)timeout;
    return "the interruption is written for x86-64 only";
#endif
}

}  // namespace

// A debugger interrupts the Redfish process's main thread while it waits for
// a connection, and the interrupted call fails with EINTR: the service goes
// on listening in the same process, and the supervisor sees nothing amiss.
// (gdb's own "call" of a function restarts the interrupted call on this
// kernel, so the test stops the thread itself.)
TEST_F(AgentE2E, RedfishGoesOnWhenADebuggerInterruptsItsAccept) {
    startAgent();
    if (HasFatalFailure()) return;
    const auto redfish = processesOf(root / "bin/Olvu_RedfishMain");
    ASSERT_EQ(redfish.size(), 1u) << sup->transcript();
    // The listening loop runs on the main thread: it waits in the poll of
    // the listening socket, or in a blocking accept.
    const std::string why =
        interruptWait(redfish[0], {SYS_poll, SYS_ppoll, SYS_accept, SYS_accept4}, std::chrono::seconds(30));
    if (why.rfind("the debugger's attach was refused", 0) == 0 || why.rfind("the interruption is written", 0) == 0)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    auto r = httpsGet("/redfish/v1");
    ASSERT_TRUE(r) << httplib::to_string(r.error()) << sup->transcript();
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(processesOf(root / "bin/Olvu_RedfishMain"), redfish) << sup->transcript();
    stopAgentAndCheck();
}

// ------------------------------------------------------------ every link mode

namespace {

enum class Link { Device, Usb, Veth, ReducedPort };

struct LinkCase {
    const char* name;
    Link link;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// This process's network namespace is its own (the test runner's own-netns
// wrapper), not the machine's: it has no device but loopback and the test's
// own pair, so links may be made in it.
bool inOwnNetworkNamespace() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int lines = 0;
    for (; std::getline(dev, line); ++lines) {
        if (lines < 2) continue;  // headings
        std::string name = line.substr(0, line.find(':'));
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo" && name.rfind("olvuv", 0) != 0) return false;
    }
    return lines > 2;
}

class AgentLinkModes : public AgentE2E, public ::testing::WithParamInterface<LinkCase> {
protected:
    static constexpr const char* kOlvuIp = "10.77.0.2";
    static constexpr const char* kVemoIp = "10.77.0.1";
    static constexpr const char* kOlvuNic = "olvuv0";

    // Starts the agent and waits for its registration, then gives the host
    // `count` ports that no pass has read yet (the first read of each asks
    // the BMC for the port's labels) beside one the passes know, and makes
    // the BMC's frames go unanswered. The new ports' ids; `token` gets the
    // agent token the BMC was given.
    std::vector<std::string> startThenSilenceWithFreshPorts(int count, std::optional<std::string>& token) {
        // The port that the passes know stays (its list is not read again).
        Json world = {{"0000:00:1c.0_0000:3b:00.0", {{"Name", "eth0"}, {"LinkStatus", "LinkUp"}}}};
        std::vector<std::string> fresh;
        for (int i = 0; i < count; ++i) {
            const std::string rootPort = text::format("0000:%02x:%02x.%d", 1 + i / 64, (i / 8) % 8 + 0x1d, i % 8);
            fresh.push_back(rootPort + text::format("_0000:%02x:00.%d", 0x50 + i / 8, i % 8));
            world[fresh.back()] = {
                {"Name", "eth" + std::to_string(i)}, {"LinkStatus", "LinkUp"}, {"RootBDF", rootPort}};
        }
        startAgent();
        if (HasFatalFailure()) return {};
        token = bmc->requestAgentToken(GetParam().link == Link::Usb ? "lcd1" : "", std::chrono::seconds(30));
        EXPECT_TRUE(token) << sup->transcript() << logTail();
        if (!token) return {};
        expectRegisteredOnTheBmcPort();
        if (HasFailure()) return {};
        // The registration's own exchanges over the device (a token for its
        // white list, another for its read of the BMC's subscriptions) are
        // over once both requests have reached the BMC: a silence that caught
        // one would hold the device for its reply time, and the reads'
        // frames would give up waiting for the device.
        for (const auto& request :
             {std::pair<std::string, std::string>{"POST", "/redfish/v1" + bmc->frames().smsId() + "/URIWhiteList"},
              {"GET", "/redfish/v1/EventService/Subscriptions"}}) {
            EXPECT_TRUE(bmc->recorder().waitFor(
                [&request](const Json& r) {
                    return r["kind"] == "https" && r["method"] == request.first && r["path"] == request.second;
                },
                std::chrono::seconds(60)))
                << request.first << " " << request.second << logTail();
        }
        if (HasFailure()) return {};
        setNics(world);
        sim::bmc::Fault silent;
        silent.action = sim::bmc::Fault::Action::Silent;
        bmc->frames().setFault("*", silent);
        return fresh;
    }

    // Sets the test root up for the link mode of the case; the address at
    // which the BMC reaches the agent's Redfish service.
    std::string useLink() {
        switch (GetParam().link) {
            case Link::Device:
                return "127.0.0.1";
            case Link::ReducedPort:
                setIni("Olvu_support_reduce_listen_port", "true");
                return "127.0.0.1";
            case Link::Usb: {
                setIni("Olvu_network_type", "usb");
                std::string err;
                EXPECT_TRUE(bmc->frames().setState(Json{{"networkMode", "usb"}}, &err)) << err;
                // The BMC side of the daemon's device speaks the USB packets.
                fwdPeer->stop();
                fwdPeer = std::make_unique<fwd::FwdBmc>(fwd::Mode::Usb);
                EXPECT_TRUE(fwdPeer->serveSocket((root / "host/dev/lcd1").string()));
                fwdPeer->bridgeTcp(40443, static_cast<uint16_t>(bmc->httpsPort()));
                fwdPeer->bridgeTcp(static_cast<uint16_t>(bmc->httpsPort()), static_cast<uint16_t>(bmc->httpsPort()));
                return "127.0.0.1";
            }
            case Link::Veth: {
                // The agent's end of a veth pair in this test's own network
                // namespace carries its address; the simulated BMC answers on
                // loopback, as its registration reply says.
                if (!inOwnNetworkNamespace()) {
                    vethSkip = "veth mode needs the test's own network namespace (run it through ctest)";
                    return "";
                }
                if (runQuiet({"ip", "link", "add", kOlvuNic, "type", "veth", "peer", "name", "olvuv1"}) != 0) {
                    vethSkip = "cannot create a veth pair here";
                    return "";
                }
                for (const auto& cmd : std::vector<std::vector<std::string>>{
                         {"ip", "addr", "add", std::string(kOlvuIp) + "/24", "dev", kOlvuNic},
                         {"ip", "addr", "add", std::string(kVemoIp) + "/24", "dev", "olvuv1"},
                         {"ip", "link", "set", kOlvuNic, "up"},
                         {"ip", "link", "set", "olvuv1", "up"}})
                    EXPECT_EQ(runQuiet(cmd), 0) << cmd[3];
                setIni("Olvu_network_type", "veth");
                setIni("Olvu_http_server_ip", kOlvuIp);
                setIni("Vemo_ip", kVemoIp);
                setIni("Olvu_netmask", "255.255.255.0");
                setIni("Vemo_netmask", "255.255.255.0");
                setIni("Olvu_nic", kOlvuNic);
                std::string err;
                EXPECT_TRUE(bmc->frames().setState(Json{{"networkMode", "veth"}}, &err)) << err;
                bmc->allowAgentHost(kOlvuIp);
                return kOlvuIp;
            }
        }
        return "";
    }
    // Waits for the registration, and for the agent to use the BMC's own
    // HTTPS port that its reply named.
    void expectRegisteredOnTheBmcPort() {
        EXPECT_TRUE(bmc->recorder().waitFor(
            [](const Json& r) { return r["kind"] == "frame" && r["key"] == "register"; }, std::chrono::seconds(60)));
        const std::string port = std::to_string(bmc->httpsPort());
        if (GetParam().link == Link::Veth)
            EXPECT_TRUE(waitLog("Olvu register to Vemo successfully(127.0.0.1/" + port + ")")) << logTail();
        else
            EXPECT_TRUE(waitLog("BMC port " + port + " -> ")) << logTail();
    }
    void TearDown() override {
        AgentE2E::TearDown();
        // Deleting one end removes the pair.
        if (GetParam().link == Link::Veth && inOwnNetworkNamespace()) runQuiet({"ip", "link", "del", kOlvuNic});
    }
    std::string vethSkip;
};

}  // namespace

// The whole agent in each link mode against the simulated BMC: it registers,
// follows the BMC's HTTPS port (a forward that moves, or in veth mode the
// port of the reply), makes its requests to the BMC one after another (the
// URL white list, the subscription list, and a change event after each of
// several changes of the host, every one answered), answers the BMC's
// requests, and stops in order.
TEST_P(AgentLinkModes, RegistersFollowsThePortAnswersEveryRequestAndStops) {
    const Link link = GetParam().link;
    const std::string agentIp = useLink();
    if (!vethSkip.empty()) GTEST_SKIP() << vethSkip;
    if (HasFatalFailure()) return;
    startAgent();
    if (HasFatalFailure()) return;
    // The supervisor found the service where the mode puts it.
    EXPECT_GE(sup->indexOf("supervisor: redfish process serves on " + agentIp + ":"), 0) << sup->transcript();

    // The BMC asks for the agent token over the link device and subscribes.
    auto token = bmc->requestAgentToken(link == Link::Usb ? "lcd1" : "", std::chrono::seconds(30));
    ASSERT_TRUE(token) << sup->transcript() << logTail();
    const std::string agentUrl = "https://" + agentIp + ":" + std::to_string(httpPort);
    ASSERT_TRUE(subscribesTwice(*bmc, agentUrl));
    // Registered, and on the BMC's own HTTPS port.
    expectRegisteredOnTheBmcPort();
    // The registration's requests got through: the white list and the read
    // of the subscriptions.
    auto https = [](const char* method, std::string path) {
        return [method, path](const Json& r) {
            return r["kind"] == "https" && r["method"] == method && r["path"] == path;
        };
    };
    EXPECT_TRUE(bmc->recorder().waitFor(https("POST", "/redfish/v1" + bmc->frames().smsId() + "/URIWhiteList"),
                                        std::chrono::seconds(60)))
        << logTail();
    EXPECT_TRUE(bmc->recorder().waitFor(https("GET", "/redfish/v1/EventService/Subscriptions"),
                                        std::chrono::seconds(60)))
        << logTail();

    // Successive changes: each one's event reaches the BMC, which reads the
    // new link state back; only then does the next change come, so that the
    // agent's poll sees every one.
    const std::string id = "0000:00:1c.0_0000:3b:00.0";
    const std::string nicPath = agentBase() + "/Systems/1/EthernetInterfaces/" + id;
    for (int i = 0; i < 5; ++i) {
        const std::string state = i % 2 == 0 ? "LinkDown" : "LinkUp";
        uint64_t since = bmc->recorder().lastId();
        setNics({{id, {{"Name", "eth0"}, {"LinkStatus", state}}}});
        auto event = waitChange(
            "ResourceUpdated", nicPath, [&state](const Json& doc) { return doc.value("LinkStatus", Json()) == state; },
            since, std::chrono::seconds(30));
        ASSERT_TRUE(event) << "change " << i << " (LinkStatus " << state << ") was not posted and read back\n"
                           << sup->transcript() << logTail();
    }
    // The BMC reads through the agent's service.
    auto read = bmc->agentGet(agentUrl + agentBase() + "/Systems/1/EthernetInterfaces/" + id);
    EXPECT_TRUE(read.error.empty()) << read.error;
    EXPECT_EQ(read.status, 200) << read.body;
    stopAgentAndCheck(link == Link::ReducedPort);
}

// The BMC stops answering frames while a request of its own needs it: the
// read of a port that no pass has read yet asks the BMC for the port's slot
// label and name, and each of the two frames waits out its reply time. The
// service root needs nothing of the BMC: asked meanwhile, it is answered
// within 2 s.
TEST_P(AgentLinkModes, TheServiceRootAnswersWhileAReadWaitsOnTheBmc) {
    const Link link = GetParam().link;
    const std::string agentIp = useLink();
    if (!vethSkip.empty()) GTEST_SKIP() << vethSkip;
    if (HasFatalFailure()) return;
    // A port behind a root port that the cache does not hold (a pass reads
    // the ports it knows; a new one waits for the next reading of the list).
    std::optional<std::string> token;
    const std::vector<std::string> freshPorts = startThenSilenceWithFreshPorts(1, token);
    if (HasFailure()) return;
    const std::string fresh = freshPorts.at(0);
    const std::string rootPort = fresh.substr(0, fresh.find('_'));

    // The BMC-bound read, on a thread of its own.
    const uint64_t before = bmc->recorder().lastId();
    std::atomic<bool> readAnswered{false};
    std::optional<int> readStatus;
    std::thread reader([&] {
        auto r = httpsGet(agentBase() + "/Systems/1/EthernetInterfaces/" + fresh, *token, agentIp);
        if (r) readStatus = r->status;
        readAnswered = true;
    });
    // It is under way: its first frame, which names the new root port, has
    // reached the BMC, which does not answer it.
    auto asked = bmc->recorder().waitFor(
        [&rootPort](const Json& r) {
            if (r["kind"] != "frame" || r["key"] != "silkscreen" || !r["bytes"].is_array()) return false;
            std::string bytes;
            for (const Json& b : r["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
            return bytes.find(rootPort) != std::string::npos;
        },
        std::chrono::seconds(60), before);
    EXPECT_TRUE(asked) << logTail();

    // The service root, timed alone.
    httplib::SSLClient cli(agentIp, httpPort);
    cli.enable_server_certificate_verification(false);
    cli.set_read_timeout(60);
    const auto sent = std::chrono::steady_clock::now();
    auto root = cli.Get("/redfish/v1", httplib::Headers{{"X-Auth-Token", *token}});
    const auto took = std::chrono::steady_clock::now() - sent;
    const bool readWasUnderWay = !readAnswered;
    reader.join();
    ASSERT_TRUE(root) << httplib::to_string(root.error()) << logTail();
    EXPECT_EQ(root->status, 200) << root->body;
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(readWasUnderWay) << "the read that needs the BMC was answered before the service root";
    EXPECT_TRUE(readStatus) << "the read that needs the BMC got no answer";

    bmc->frames().clearFaults();
    stopAgentAndCheck(link == Link::ReducedPort);
}

namespace {

// The kernel's IPv4 TCP sockets of this network namespace in the states
// that hold a connection (established, or closed by the peer and not yet by
// its owner) that `match` takes by local port, remote port and owner uid.
int connectionsWhere(const std::function<bool(int local, int remote, uid_t uid)>& match) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "01" && state != "08") continue;
        auto port = [](const std::string& addr) {
            return static_cast<int>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
        };
        if (match(port(local), port(remote), static_cast<uid_t>(uid))) ++n;
    }
    return n;
}

}  // namespace

// More reads that need the BMC than the Redfish process kept connections to
// the monitor are under way while the BMC is silent (each the first read of
// a port, which asks the BMC for the port's labels): the service root, which
// needs nothing of the BMC, is answered within 2 s all the same. The readers
// then give up; a new client of root reaches the monitor at once, and the
// monitor's connections fall back as their calls end within the frames'
// bounds.
TEST_P(AgentLinkModes, ManyReadsWaitingOnTheBmcHoldUpNoOtherClient) {
    const Link link = GetParam().link;
    const std::string agentIp = useLink();
    if (!vethSkip.empty()) GTEST_SKIP() << vethSkip;
    if (HasFatalFailure()) return;
    constexpr int readers = 12;
    std::optional<std::string> token;
    const std::vector<std::string> fresh = startThenSilenceWithFreshPorts(readers, token);
    if (HasFailure()) return;

    // The clients' connections to the monitor: the Redfish process's and
    // the supervisor's (whose heartbeat keeps one open).
    auto clientConnections = [&] {
        return connectionsWhere([&](int, int remote, uid_t) { return remote == socketPort; });
    };
    // The readers give up, as clients that do not wait out a silent BMC,
    // once the test has timed the service root: it shuts their connections
    // down then (a fixed give-up time raced with their start on a busy CPU).
    // 30 s is only their bound if that comes first. Each connection stays
    // open until its reader's thread has ended (kept alive), so that the
    // descriptor shut down is always the reader's own.
    struct Reader {
        std::mutex m;
        int fd = -1;
        bool done = false;
        void giveUp() {
            std::lock_guard<std::mutex> g(m);
            if (!done && fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    };
    // Before the readers start, the monitor has no more connections than
    // the Redfish process keeps idle and the supervisor's. Calls that others
    // made just before (seen: 14 connections before any reader had
    // connected, 11 a moment later) could make up a count of one per reader
    // on their own, and the Redfish process closes what it gives back
    // beyond the idle ones it keeps. From here on it closes none while the
    // readers hold theirs, so the count that reaches one per reader is
    // theirs and stays until their calls end.
    if (link != Link::ReducedPort) {
        const int kept = Client::maxIdleConnections + 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int n = 0;
        while ((n = clientConnections()) > kept && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_LE(n, kept) << "calls at the monitor before the readers" << logTail();
    }
    std::vector<Reader> readerState(fresh.size());
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fresh.size(); ++i)
        threads.emplace_back([&, i] {
            Reader& me = readerState[i];
            httplib::SSLClient cli(agentIp, httpPort);
            cli.enable_server_certificate_verification(false);
            cli.set_read_timeout(30);
            cli.set_keep_alive(true);
            cli.set_socket_options([&me](int sock) {
                std::lock_guard<std::mutex> g(me.m);
                me.fd = sock;
            });
            auto r = cli.Get(agentBase() + "/Systems/1/EthernetInterfaces/" + fresh[i],
                             httplib::Headers{{"X-Auth-Token", *token}});
            if (r) answered++;
            std::lock_guard<std::mutex> g(me.m);
            me.done = true;
        });
    struct Joiner {
        std::vector<Reader>& readers;
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (auto& r : readers) r.giveUp();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{readerState, threads};
    // Every read is under way: each holds a connection to the monitor of
    // its own (those that the Redfish process kept idle before were fewer),
    // beside the supervisor's.
    if (link != Link::ReducedPort) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int n = 0;
        while ((n = clientConnections()) < readers + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(n, readers + 1) << "reads under way at the monitor" << logTail();
    } else {
        EXPECT_TRUE(bmc->recorder().waitFor(
            [](const Json& r) { return r["kind"] == "frame" && r["key"] == "silkscreen"; }, std::chrono::seconds(60)))
            << logTail();
    }

    // The service root, timed alone.
    httplib::SSLClient cli(agentIp, httpPort);
    cli.enable_server_certificate_verification(false);
    cli.set_read_timeout(60);
    const auto sent = std::chrono::steady_clock::now();
    auto serviceRoot = cli.Get("/redfish/v1", httplib::Headers{{"X-Auth-Token", *token}});
    const auto took = std::chrono::steady_clock::now() - sent;
    const int answeredBefore = answered.load();
    ASSERT_TRUE(serviceRoot) << httplib::to_string(serviceRoot.error()) << logTail();
    EXPECT_EQ(serviceRoot->status, 200) << serviceRoot->body;
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Reads that the frames' bounds ended may have been answered (an error)
    // before it; the service root did not wait for them all.
    EXPECT_LT(answeredBefore, readers) << "every read that needs the BMC was answered before the service root";
    for (auto& r : readerState) r.giveUp();
    for (auto& t : threads) t.join();

    if (link != Link::ReducedPort) {
        // Root's own new client (as olvucli connects) reaches the monitor
        // while the calls of the readers that gave up may still run.
        CommonMethods::setProjectAbsolutePath(root.string());
        ASSERT_EQ(Client::initClient(socketPort)[0], 0);
        Json beat = Client::sendMsg(SocketModel::getSockModel({{"method", "socketHeartBeat"}}).getSocketInfo());
        Client::reset();
        ASSERT_TRUE(beat.is_array() && beat.size() == 2) << beat.dump();
        EXPECT_EQ(beat[0], 0) << beat.dump();
        EXPECT_NE(beat[1].dump().find("exceptionCnt"), std::string::npos) << beat.dump();
        // The monitor's connections fall back to the Redfish process's idle
        // ones and the supervisor's: no call outlives its frames' bounds.
        auto served = [&] {
            return connectionsWhere([&](int local, int, uid_t) { return local == socketPort; });
        };
        const int settled = Client::maxIdleConnections + 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (served() > settled && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(served(), settled) << logTail();
    }

    bmc->frames().clearFaults();
    stopAgentAndCheck(link == Link::ReducedPort);
}

// While the BMC is silent, readers of ports that no pass has read yet (each
// read asks the BMC for the port's labels) give up after a few seconds and
// ask again at once, as a BMC does. A read whose client has gone holds
// nothing for it: not the Redfish process's connection thread, not the
// monitor's connection and thread, not the device (in reduced-port mode the
// engine's frames end in the Redfish process itself). The service root is
// answered within 2 s throughout.
TEST_P(AgentLinkModes, ReadersThatGiveUpAndAskAgainHoldUpNoOtherClient) {
    const Link link = GetParam().link;
    const std::string agentIp = useLink();
    if (!vethSkip.empty()) GTEST_SKIP() << vethSkip;
    if (HasFatalFailure()) return;
    // More than the Redfish process's connection threads would need if each
    // read that was given up went on for its frames' bounds (two frames of
    // up to 10 s each, a new read every giveUp seconds: 110 threads), and
    // more than one peer may have under way (MAX_ANSWERS_PER_PEER, 48) if
    // they went on for one frame's bound. Yet fewer than half of that: the
    // readers (root, one peer with the probe) give up together, and until
    // the Redfish process has seen each client go, the reads given up and
    // those asked again are under way side by side. With twice the readers
    // past the bound, the probe was answered 503 whenever it came in that
    // moment, with no read held for nobody.
    constexpr int readers = 22;
    constexpr int giveUpSeconds = 4;
    static_assert(2 * readers + 1 < RfConnection::MAX_ANSWERS_PER_PEER);
    static_assert(readers * 20 / giveUpSeconds > RfConnection::CONNECTION_THREADS);
    static_assert(readers * 10 / giveUpSeconds > RfConnection::MAX_ANSWERS_PER_PEER);
    std::optional<std::string> token;
    const std::vector<std::string> fresh = startThenSilenceWithFreshPorts(readers, token);
    if (HasFailure()) return;

    std::atomic<bool> reading{true};
    std::vector<std::atomic<int>> givenUp(readers);
    std::vector<std::thread> threads;
    struct Joiner {
        std::atomic<bool>& reading;
        std::vector<std::thread>& threads;
        ~Joiner() {
            reading = false;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{reading, threads};
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            while (reading) {
                httplib::SSLClient cli(agentIp, httpPort);
                cli.enable_server_certificate_verification(false);
                cli.set_connection_timeout(giveUpSeconds);
                cli.set_read_timeout(giveUpSeconds);
                auto r = cli.Get(agentBase() + "/Systems/1/EthernetInterfaces/" + fresh[i],
                                 httplib::Headers{{"X-Auth-Token", *token}});
                if (!r) givenUp[i]++;
            }
        });
    // Every reader has given up twice and asks again: reads left behind by
    // their clients would pile up by now.
    auto everyReaderGaveUp = [&](int n) {
        return std::all_of(givenUp.begin(), givenUp.end(), [n](const std::atomic<int>& g) { return g >= n; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!everyReaderGaveUp(2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(everyReaderGaveUp(2)) << "readers that gave up on their reads" << logTail();

    // The service root, a few times while the readers go on.
    for (int probe = 0; probe < 8; ++probe) {
        httplib::SSLClient cli(agentIp, httpPort);
        cli.enable_server_certificate_verification(false);
        cli.set_read_timeout(60);
        const auto sent = std::chrono::steady_clock::now();
        auto serviceRoot = cli.Get("/redfish/v1", httplib::Headers{{"X-Auth-Token", *token}});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(serviceRoot) << "probe " << probe << ": " << httplib::to_string(serviceRoot.error()) << logTail();
        EXPECT_EQ(serviceRoot->status, 200) << "probe " << probe << ": " << serviceRoot->body;
        EXPECT_LT(took, std::chrono::seconds(2))
            << "probe " << probe << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    reading = false;
    for (auto& t : threads) t.join();

    bmc->frames().clearFaults();
    stopAgentAndCheck(link == Link::ReducedPort);
}

INSTANTIATE_TEST_SUITE_P(Links, AgentLinkModes,
                         ::testing::Values(LinkCase{"Device", Link::Device}, LinkCase{"Usb", Link::Usb},
                                           LinkCase{"Veth", Link::Veth}, LinkCase{"ReducedPort", Link::ReducedPort}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// ------------------------------------- the BMC's first chance after the registration

namespace {

class AgentFirstSubscriptions : public AgentLinkModes {
protected:
    // Ports of the host from the start: the first pass raises a
    // ResourceAdded of each, before anyone has subscribed.
    std::vector<std::string> startPorts() {
        std::vector<std::string> ids;
        Json world = Json::object();
        for (int i = 0; i < 3; ++i) {
            std::string id = "0000:00:1c.0_0000:3b:00." + std::to_string(i);
            world[id] = {{"Name", "eth" + std::to_string(i)}, {"LinkStatus", "LinkUp"}};
            ids.push_back(id);
        }
        setNics(world);
        return ids;
    }
    static std::function<bool(const Json&)> addedEventOf(const std::string& id) {
        return [id](const Json& r) {
            if (r["kind"] != "event" || !r.contains("body") || !r["body"].is_object()) return false;
            const Json events = r["body"].value("Events", Json());
            if (!events.is_array() || events.empty() || !events[0].is_object()) return false;
            const Json origin = events[0].value("OriginOfCondition", Json::object());
            return events[0].value("EventType", "") == "ResourceAdded" && origin.is_object() &&
                   origin.value("@odata.id", "").find(id) != std::string::npos;
        };
    }
};

}  // namespace

// A BMC that subscribes twice as soon as the registration tells it the
// agent's port (in the modes without an IP link through the forwarding
// daemon, as a BMC reaches the service) finds the service answering: both
// subscriptions are taken, which opens the resend, and every change raised
// since the agent's start reaches the BMC.
TEST_P(AgentFirstSubscriptions, AreTakenAndEveryChangeFromTheStartArrives) {
    const Link link = GetParam().link;
    const std::string agentIp = useLink();
    if (!vethSkip.empty()) GTEST_SKIP() << vethSkip;
    if (HasFatalFailure()) return;
    const std::vector<std::string> ids = startPorts();
    std::string viaLink;
    if (link != Link::Veth) {
        const uint16_t tunnel = fwdPeer->tunnelToHost(static_cast<uint16_t>(httpPort));
        ASSERT_NE(tunnel, 0);
        viaLink = "https://127.0.0.1:" + std::to_string(tunnel);
    }
    const int port = httpPort;
    bmc->subscribeOnRegistration([=](const Json& agent) {
        const int registered = agent.value("port", 0);
        if (link == Link::Veth) return "https://" + agent.value("ip", "") + ":" + std::to_string(registered);
        return registered == port ? viaLink : "https://127.0.0.1:" + std::to_string(registered);
    });
    startAgent();
    if (HasFatalFailure()) return;
    // Both subscriptions of the BMC's first chance are taken.
    uint64_t since = 0;
    for (int i = 0; i < 2; ++i) {
        auto sub = bmc->recorder().waitFor([](const Json& r) { return r["kind"] == "autoSubscribe"; },
                                           std::chrono::seconds(120), since);
        ASSERT_TRUE(sub) << "subscription " << i + 1 << " was not made\n" << sup->transcript() << logTail();
        EXPECT_TRUE((*sub)["status"] == 200 || (*sub)["status"] == 201) << sub->dump() << logTail();
        since = (*sub)["id"].get<uint64_t>();
    }
    // The registration named the port the service answers on.
    EXPECT_EQ(bmc->frames().state()["agent"].value("port", 0), httpPort);
    if (link == Link::Veth) {
        EXPECT_EQ(bmc->frames().state()["agent"].value("ip", ""), agentIp);
    }
    // Every port's ResourceAdded, raised by the first pass, arrives.
    for (const std::string& id : ids)
        EXPECT_TRUE(bmc->recorder().waitFor(addedEventOf(id), std::chrono::seconds(90)))
            << "the addition of " << id << " was not posted\n" << logTail();
    stopAgentAndCheck(link == Link::ReducedPort);
}

INSTANTIATE_TEST_SUITE_P(Links, AgentFirstSubscriptions,
                         ::testing::Values(LinkCase{"Veth", Link::Veth}, LinkCase{"ReducedPort", Link::ReducedPort}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Reduced-port mode: another user holds the fixed request port from before
// the agent's start until 40 s after the BMC subscribed. The agent logs the
// taken port once, and its events wait (the posts it cannot make are neither
// tries nor unanswered attempts, so neither drop them nor mark the agent
// offline); once the port is free the agent holds it, every event arrives,
// and the other user cannot take the port again.
TEST_F(AgentE2E, ReducedPortEventsWaitWhileAnotherUserHoldsTheRequestPort) {
    const passwd* other = testAccount("olvuport");
    if (!other) GTEST_SKIP() << "cannot create another user";
    int requestPort = freePort();
    while (requestPort == httpPort || requestPort == socketPort) requestPort = freePort();
    setIni("Olvu_support_reduce_listen_port", "true");
    setIni("Olvu_http_request_port", std::to_string(requestPort));
    std::vector<std::string> ids;
    Json world = Json::object();
    for (int i = 0; i < 3; ++i) {
        std::string id = "0000:00:1c.0_0000:3b:00." + std::to_string(i);
        world[id] = {{"Name", "eth" + std::to_string(i)}, {"LinkStatus", "LinkUp"}};
        ids.push_back(id);
    }
    setNics(world);
    // Step 1: the other user listens on the port (0, or the bind's errno);
    // step 2: it lets the port go.
    int held = -1;
    UserChild holder(*other, [&held, requestPort](int step) {
        if (step == 2) {
            if (held >= 0) close(held);
            held = -1;
            return 0;
        }
        held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(requestPort));
        if (bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(held, 4) != 0) {
            int err = errno;
            close(held);
            held = -1;
            return err;
        }
        return 0;
    });
    ASSERT_EQ(holder.run(1), 0);
    startAgent();
    if (HasFatalFailure()) return;
    auto token = bmc->requestAgentToken("", std::chrono::seconds(60));
    ASSERT_TRUE(token) << sup->transcript() << logTail();
    const std::string agentUrl = "https://127.0.0.1:" + std::to_string(httpPort);
    ASSERT_TRUE(subscribesTwice(*bmc, agentUrl));
    // The hold goes on for 40 s after the subscriptions: as long as ten
    // unanswered attempts would take.
    std::this_thread::sleep_for(std::chrono::seconds(40));
    EXPECT_TRUE(bmc->recorder().list("event").empty());
    const uint64_t released = bmc->recorder().lastId();
    ASSERT_EQ(holder.run(2), 0);
    for (const std::string& id : ids)
        EXPECT_TRUE(bmc->recorder().waitFor(
            [&id](const Json& r) {
                return r["kind"] == "event" && r.contains("body") &&
                       r["body"].dump().find("ResourceAdded") != std::string::npos &&
                       r["body"].dump().find(id) != std::string::npos;
            },
            std::chrono::seconds(90), released))
            << "the addition of " << id << " was not posted after the port was free\n" << logTail();
    const std::string log = readFile(root / "log/common.log");
    const std::string taken = "The request port " + std::to_string(requestPort) + " is taken by another process";
    EXPECT_NE(log.find(taken), std::string::npos) << logTail();
    EXPECT_EQ(log.find(taken), log.rfind(taken)) << "logged more than once";
    EXPECT_EQ(log.find("Event upload failed tell reginfo."), std::string::npos) << "marked offline";
    // Now the agent holds the port: the other user cannot take it again.
    EXPECT_EQ(holder.run(1), EADDRINUSE);
    stopAgentAndCheck(true);
}
