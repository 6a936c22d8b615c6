// Forwarding-service control against a scripted control script, BMC port
// mapping, network mode and HTTPS query against the simulated BMC, and the
// USB partition unload on a fake host tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <sstream>

#include "bin/LibAdapter.h"
#include "lib/Linux/cdev/NetworkService.h"
#include "lib/Linux/cdev/Register.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/transfer/FileTransfer.h"
#include "tests/support/NetworkServiceModel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"
#include "tests/unit/tasks/SftpServer.h"
#include "tests/unit/bmclink/BmcLinkTestSupport.h"
#include "tests/support/Loopback.h"

using namespace bmclinktest;

class linkmodeTest : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/log");
        fs::create_directories(root + "/fakebin");
        // Calls of the control script are recorded; "start" answers from the
        // file start.out (or refuses when it holds "FAIL").
        writeScript(root + "/bin/manager",
                    "echo \"$1|$2|$3|$4|$5\" >> \"$(dirname \"$0\")/../log/manager.calls\"\n"
                    "out=\"$(dirname \"$0\")/../log/$1.out\"\n"
                    "if [ -f \"$out\" ]; then c=$(cat \"$out\"); [ \"$c\" = FAIL ] && exit 1; echo \"$c\"; fi\n"
                    "exit 0\n");
        // "lsof" finds the ports listed in log/busy.
        writeScript(root + "/fakebin/lsof", "grep -qx \"${2#:}\" \"" + root + "/log/busy\" 2>/dev/null\n");
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        // The fake tools come first and no port counts as held by a socket,
        // so the port search never depends on the ports that happen to be
        // in use on this machine (other tests' forwards among them).
        setenv("PATH", (root + "/fakebin:" + oldPath).c_str(), 1);
        Linux::NetworkService::setPortBoundCheckForTest([](int) { return false; });
        // Host files (ifcfg-veth, mounts, /sys) come from a fake host tree.
        fs::create_directories(root + "/host");
        HostPath::setRoot(root + "/host");
        useNetworkServiceModel();
    }
    void TearDown() override {
        Linux::NetworkService::setPortBoundCheckForTest(nullptr);
        Linux::NetworkService::setManagerTimeoutForTest(0);
        Register::setRetrySecondsForTest(0);
        resetNetworkServiceState();
        setenv("PATH", oldPath.c_str(), 1);
        HostPath::setRoot("/");
        Fixture::TearDown();
    }
    void setStartOut(const std::string& s) { std::ofstream(root + "/log/start.out") << s; }
    // A control script that records each call and, for the calls that the
    // shell test `holdWhen` picks, says so (log/moving) and holds until the
    // test lets it go (log/release).
    void holdingManager(const std::string& holdWhen) {
        writeScript(root + "/bin/manager",
                    "log=\"$(dirname \"$0\")/../log\"\n"
                    "echo \"$1|$2|$3|$4|$5\" >> \"$log/manager.calls\"\n"
                    "if " + holdWhen + "; then\n"
                    "  : > \"$log/moving\"\n"
                    "  while [ ! -f \"$log/release\" ]; do sleep 0.02; done\n"
                    "fi\n"
                    "[ -f \"$log/$1.out\" ] && cat \"$log/$1.out\"\n"
                    "exit 0\n");
    }
    // Character-device mode with the link driver present and a BMC that
    // offers that mode; the first forward listens on 8886.
    void startCdevLink(PairBmc& bmc) {
        startDevice(bmc);
        writeScript(root + "/fakebin/modinfo", "exit 0\n");
        CommonMethods::setIniFieldValue("Olvu_System", "Olvu_network_type", "cdev");
        ASSERT_TRUE(bmc.frames.setState(Json::parse(R"({"networkMode": "cdev"})"), nullptr));
        setStartOut("4242 8886 8870 40443");
        Linux::NetworkService::setCheckIntervalForTest(3600);
    }
    // Character-device mode whose control script hangs on its first
    // `hangingStarts` starts of the forward until the agent ends them (1 s
    // here), the first at the start; `beforeRegistration` may add a fault of
    // the BMC before the registration begins. No registration goes out
    // before a start of the forward succeeded, `starts` starts in all (one
    // per attempt); the BMC is reached through the forward.
    void registerOnlyThroughTheForward(PairBmc& bmc, int hangingStarts, const std::function<void()>& beforeRegistration,
                                       long starts, const char* type = "cdev") {
        startCdevLink(bmc);
        CommonMethods::setIniFieldValue("Olvu_System", "Olvu_network_type", type);
        writeScript(root + "/bin/manager",
                    "log=\"$(dirname \"$0\")/../log\"\n"
                    "echo \"$1|$2|$3|$4|$5\" >> \"$log/manager.calls\"\n"
                    "if [ \"$1\" = start ] && [ \"$(grep -c '^start|' \"$log/manager.calls\")\" -le " +
                        std::to_string(hangingStarts) + " ]; then\n"
                    "  i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                    "fi\n"
                    "[ -f \"$log/$1.out\" ] && cat \"$log/$1.out\"\n"
                    "exit 0\n");
        setStartOut("4242 8888 8870 40443");
        Linux::NetworkService::setManagerTimeoutForTest(1);
        // The attempt after the one that found the forward missing comes
        // soon (30 s in service).
        Register::setRetrySecondsForTest(2);
        EXPECT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
        // Pending: a configured mode until it is set up, an automatic choice
        // until it is made.
        EXPECT_TRUE(Register::networkSetupPending() || Register::isAutoMode());
        if (beforeRegistration) beforeRegistration();

        ASSERT_EQ(Register::startService(nullptr), Json::array({200, "OK"}));
        auto registration = bmc.recorder.waitFor(
            [](const Json& r) { return r["kind"] == "frame" && r["key"] == "register"; }, std::chrono::seconds(90));
        ASSERT_TRUE(registration.has_value()) << ::testing::PrintToString(calls());
        // The registration's evaluation of the reply follows its frame.
        for (int i = 0; i < 1000 && !Register::registered(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(Register::registered());
        EXPECT_FALSE(Register::networkSetupPending());
        EXPECT_FALSE(Register::isAutoMode());
        EXPECT_EQ(Register::BMCHttpPortMapped(), 8888);
        EXPECT_EQ(RegInfo::getRegInfo()["VemoPortStr"], "8888");
        auto c = calls();
        EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& l) { return l.rfind("start|", 0) == 0; }),
                  starts)
            << ::testing::PrintToString(c);
        EXPECT_EQ(Register::stopService(nullptr), Json::array({200, "OK"}));
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(readFile(root + "/log/manager.calls"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string oldPath;
};

// ------------------------------------------------------------ forwarding control

TEST_F(linkmodeTest, PortSearchStartsAt8886SkipsBusyAndReservedAndWraps) {
    std::ofstream(root + "/log/busy") << "8887\n8888\n1024\n";
    EXPECT_EQ(Linux::NetworkService::getFreePort(), 8886);
    // Ports that lsof reports in use are skipped.
    EXPECT_EQ(Linux::NetworkService::getFreePort(), 8889);
    // After 65535 the search goes on at 1024.
    Linux::NetworkService::setListenPortIndexForTest(65535);
    EXPECT_EQ(Linux::NetworkService::getFreePort(), 1025);
}

// A port that a socket of this machine holds is skipped without a probe, and
// a probe that hangs ("lsof" waiting on a file system that does not answer)
// is ended: the port that the bind check found free is taken. (The port
// after the held one is usually that port, but other programs of the machine
// take ports too: the one taken is the one probed, past the held one.)
TEST_F(linkmodeTest, PortSearchSkipsHeldPortsAndBoundsAHangingProbe) {
    uint16_t held = 0;
    int fd = listenLoopback(&held);
    ASSERT_GE(fd, 0);
    ASSERT_LT(held, 65535);
    writeScript(root + "/fakebin/lsof", "echo \"$2\" >> \"" + root + "/log/lsof.calls\"\nsleep 60\nexit 1\n");
    Linux::NetworkService::setPortBoundCheckForTest(nullptr);  // the machine's own sockets here
    Linux::NetworkService::setListenPortIndexForTest(held - 1);
    int port = Linux::NetworkService::getFreePort();
    ::close(fd);
    EXPECT_GT(port, held);
    EXPECT_EQ(readFile(root + "/log/lsof.calls"), ":" + std::to_string(port) + "\n");
}

TEST_F(linkmodeTest, StartRecordsTheForwardAndFourFieldsMeanTheRelayRanAlready) {
    setStartOut("4242 8886 8870 40443");
    Linux::NetworkService::setCheckIntervalForTest(3600);
    Json r = Linux::NetworkService::setupService(true, false, "40443", std::nullopt, true);
    EXPECT_EQ(r, Json::array({0, "8886"}));
    Json list = Linux::NetworkService::serviceListForTest();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Json::array({"4242", "8886", "8870", "40443", root + "/bin/tcp_relay", "tcp", "cdev", true}));
    EXPECT_EQ(Linux::NetworkService::usedPortsForTest(), std::vector<int>{8886});
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), "start|40443|tcp|cdev|8886");

    // Stopping removes the record and frees the port; stopping again still
    // runs the script's stop.
    EXPECT_EQ(Linux::NetworkService::setupService(true, true, "40443", std::nullopt, true), Json::array({0, ""}));
    EXPECT_TRUE(Linux::NetworkService::serviceListForTest().empty());
    EXPECT_TRUE(Linux::NetworkService::usedPortsForTest().empty());
    EXPECT_EQ(Linux::NetworkService::setupService(true, true, "40443", std::nullopt, true), Json::array({0, ""}));
    EXPECT_EQ(calls().back(), "stop|40443|tcp|cdev|");
}

TEST_F(linkmodeTest, StartRefusedFiveTimesGivesNoRecord) {
    setStartOut("FAIL");
    Json r = Linux::NetworkService::setupService(false, false, "623", std::nullopt, false);
    EXPECT_EQ(r, Json::array({1, "Failed to manage network service."}));
    EXPECT_TRUE(Linux::NetworkService::serviceListForTest().empty());
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_EQ(calls()[0], "start|623|udp|cdev|8886");
    EXPECT_EQ(calls()[4], "start|623|udp|cdev|8890");
}

TEST_F(linkmodeTest, SwitchUsesTheConfiguredUsbModeAndFailsCleanly) {
    EXPECT_EQ(Linux::NetworkService::setupService(true, false, nullptr, false, true), Json::array({0, "OK"}));
    EXPECT_EQ(calls().back(), "switch|veth|||");
    EXPECT_EQ(Linux::NetworkService::setupService(true, false, nullptr, true, true), Json::array({0, "OK"}));
    EXPECT_EQ(calls().back(), "switch|cdev|||");
    CommonMethods::setIniFieldValue("Olvu_System", "Olvu_network_type", "usb");
    EXPECT_EQ(Linux::NetworkService::setupService(true, false, nullptr, true, true), Json::array({0, "OK"}));
    EXPECT_EQ(calls().back(), "switch|usb|||");
    fs::remove(root + "/bin/manager");
    EXPECT_EQ(Linux::NetworkService::setupService(true, false, nullptr, true, true),
              Json::array({1, "Failed to switch network mode."}));
    EXPECT_EQ(Linux::NetworkService::setupService(true, false, "443", std::nullopt, true),
              Json::array({1, "Failed to manage network service."}));
}

TEST_F(linkmodeTest, SocketMethodTakesOnlyWholePortsInRange) {
    setStartOut("4242 8886 8870 40443 /x/tcp_relay");
    Linux::NetworkService::setCheckIntervalForTest(3600);
    Linux::NetworkService ns;
    struct Case {
        Json port;
        bool ok;
    } cases[] = {{"0", false},  {"65536", false}, {"12a", false}, {" 80", false}, {"-1", false},
                 {1.5, false},  {0, false},       {70000, false}, {"40443", true}, {40443, true}};
    for (const auto& c : cases) {
        CallArgs args;
        args.items = {true, false, c.port};
        Json r = ns.callMethod("setupNtkService", args);
        if (c.ok)
            EXPECT_EQ(r, Json::array({0, "8886"})) << c.port.dump();
        else
            EXPECT_EQ(r, Json::array({1, "Failed to manage network service."})) << c.port.dump();
    }
    Json list = Linux::NetworkService::serviceListForTest();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0][7], false);  // not the agent's own forward
}

TEST_F(linkmodeTest, FailedCheckStopsEveryRelayAndAsksForAMonitorRestart) {
    // The daemon is never listed: the check fails.
    setStartOut("4242 8886 8870 40443 /x/tcp_relay");
    Linux::NetworkService::setCheckIntervalForTest(0.01);
    ASSERT_EQ(Linux::NetworkService::setupService(true, false, "40443", std::nullopt, true)[0], 0);
    setStartOut("4243 8887 8870 22 /x/tcp_relay");
    ASSERT_EQ(Linux::NetworkService::setupService(true, false, "22", std::nullopt, false)[0], 0);
    for (int i = 0; i < 500 && !BaseLibAdapter::socketHeartBeat(nullptr)["restartMonitor"].get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(BaseLibAdapter::socketHeartBeat(nullptr)["restartMonitor"].get<bool>());
    Linux::NetworkService::stopAll();
    EXPECT_TRUE(Linux::NetworkService::serviceListForTest().empty());
    auto c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "stop|40443|tcp|cdev|"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "stop|22|tcp|cdev|"), c.end());
    BaseLibAdapter::setRestartMonitorInfo(false);
}

// ------------------------------------------------------------ port mapping

TEST_F(linkmodeTest, PortMappingIsSharedByCountAndReleasedOnce) {
    PairBmc bmc;
    startDevice(bmc);
    Register::setNetworkType(Register::NetworkTypeVeth);
    Json a = BaseLibClass::createMappingPort("192.168.1.20", "22");
    ASSERT_EQ(a[0], 200) << a.dump();
    EXPECT_EQ(a[1]["ServerIPAddress"], "127.0.0.1");
    EXPECT_EQ(a[1]["ServerPort"], "22");
    Json b = BaseLibClass::createMappingPort("192.168.1.20", "22");
    EXPECT_EQ(b, a);
    EXPECT_EQ(BaseLibClass::portMapDictForTest()["192.168.1.20:22"][0], 2);
    EXPECT_EQ(BaseLibClass::deleteMappingPort("192.168.1.20", "22"),
              Json::array({200, "There are 2 port mapping existing, cannot delete."}));
    EXPECT_EQ(BaseLibClass::deleteMappingPort("192.168.1.20", "22"),
              Json::array({200, "Delete port mapping to [192.168.1.20:22] successfully."}));
    EXPECT_TRUE(bmc.frames.state()["portMappings"].empty());
    EXPECT_EQ(BaseLibClass::deleteMappingPort("192.168.1.20", "22"),
              Json::array({200, "There is no port mapping record."}));
}

TEST_F(linkmodeTest, PortMappingRefusesBadTargetsBeforeSending) {
    struct Case {
        Json addr, port, reply;
    } cases[] = {
        {1, "22", Json::array({400, "Server IP or port is invalid."})},
        {"10.0.0.1", "2x", Json::array({400, "Server port is invalid."})},
        {"10.0.0.1", "0", Json::array({400, "Server IP or port is invalid('10.0.0.1'/'0')."})},
        {"10.0.0.1", 65536, Json::array({400, "Server IP or port is invalid('10.0.0.1'/65536)."})},
        {"10.0.0.1", "70000", Json::array({400, "Server IP or port is invalid('10.0.0.1'/'70000')."})},
        {"10.0.0.300", 22, Json::array({400, "Server IP or port is invalid('10.0.0.300'/22)."})},
    };
    for (const auto& c : cases) EXPECT_EQ(BaseLibClass::requstMappingPort(true, c.addr, c.port), c.reply);
}

// A fetch through a port mapping of the simulated BMC: the connection goes to
// the loopback port the mapping chose at run time, while the server's host
// key is looked up under the server the request names, which an operator can
// list in advance. A key listed only under the run-time name is refused and
// logged with its fingerprint and the name looked up.
TEST_F(linkmodeTest, SftpFetchThroughTheSimulatedBmcsPortMapping) {
    SftpServer server;
    std::string why = server.start();
    if (!why.empty()) {
        server.stop();
        GTEST_SKIP() << "SFTP server unavailable: " << why;
    }
    auto capture = LogCapture::onCommonLogger();
    PairBmc bmc;
    startDevice(bmc);
    Register::setNetworkType(Register::NetworkTypeVeth);
    std::string err;
    ASSERT_TRUE(bmc.frames.setState(Json{{"mappedPort", server.port}}, &err)) << err;
    std::ofstream(server.dir + "/remote/pkg.bin") << "payload";
    FileTransfer::setPortMapper(std::make_shared<BmcPortMapper>());
    const std::string key = SftpServer::read(server.dir + "/hostkey.pub");
    fs::create_directories(root + "/config");
    auto fetch = [&](const std::string& local) {
        FileTransfer ft;
        ft.setObjAttr("192.0.2.10", 22, server.user, server.password, "SFTP", true, true,
                      Json::array({server.dir + "/remote/pkg.bin"}), Json::array({root + "/log/" + local}));
        return ft.transferFile("6101");
    };

    std::ofstream(root + "/config/known_hosts") << "[127.0.0.1]:" << server.port << " " << key;
    EXPECT_NE(fetch("refused.bin")[0], 200);
    EXPECT_FALSE(fs::exists(root + "/log/refused.bin"));
    EXPECT_TRUE(capture->has("is not listed under \"192.0.2.10\"")) << ::testing::PrintToString(capture->lines());
    EXPECT_TRUE(capture->has(" SHA256:")) << ::testing::PrintToString(capture->lines());

    std::ofstream(root + "/config/known_hosts") << "192.0.2.10 " << key;
    EXPECT_EQ(fetch("pkg.bin"), Json::array({200, "Load file by SFTP successfully."})) << server.log();
    EXPECT_EQ(readFile(root + "/log/pkg.bin"), "payload");
    // The mapping went to the BMC and was released again.
    EXPECT_TRUE(bmc.frames.state()["portMappings"].empty());
    size_t mappingFrames = 0;
    for (const auto& r : bmc.recorder.list("frame")) mappingFrames += r.value("key", "") == "portMapping";
    EXPECT_EQ(mappingFrames, 4u);  // an add and a delete per fetch
    FileTransfer::setPortMapper(nullptr);
    Logger::resetForTest();
    server.stop();
}

TEST_F(linkmodeTest, FailedDeleteIsSentAgainOnTheRetry) {
    PairBmc bmc;
    startDevice(bmc);
    Register::setNetworkType(Register::NetworkTypeVeth);
    // Through the mapper that file transfers use.
    BmcPortMapper mapper;
    ASSERT_EQ(mapper.createMappingPort("10.1.1.1", 22)[0], 200);
    sim::bmc::Fault f;
    f.action = sim::bmc::Fault::Action::Error;
    f.code = 0xC3;
    f.remaining = 1;
    bmc.frames.setFault("portMapping", f);
    EXPECT_TRUE(mapper.updateMappingDelFlag("10.1.1.1", 22, "task1"));
    // The retry sends the delete again and succeeds.
    EXPECT_FALSE(mapper.updateMappingDelFlag("10.1.1.1", 22, "task1"));
    EXPECT_TRUE(bmc.frames.state()["portMappings"].empty());
}

TEST_F(linkmodeTest, MappingInCharacterDeviceModeGoesThroughALocalForward) {
    PairBmc bmc;
    startDevice(bmc);
    Register::setNetworkType(Register::NetworkTypeCdev);
    setStartOut("4242 8886 8870 22 /x/tcp_relay");
    Linux::NetworkService::setCheckIntervalForTest(3600);
    Json a = BaseLibClass::createMappingPort("10.1.1.1", "22");
    ASSERT_EQ(a[0], 200);
    EXPECT_EQ(a[1], Json::parse(R"({"ServerIPAddress": "127.0.0.1", "ServerPort": "8886", "OrigServerPort": "22"})"));
    EXPECT_EQ(BaseLibClass::deleteMappingPort("10.1.1.1", "22")[0], 200);
    EXPECT_EQ(calls().back(), "stop|22|tcp|cdev|");
}

// ------------------------------------------------------------ network mode

TEST_F(linkmodeTest, HttpsQueryWritesTheAnswerOnlyForAValidReply) {
    PairBmc bmc;
    startDevice(bmc);
    std::string flag = RegInfo::flagFilePath();
    std::ofstream(flag) << "";
    sim::bmc::Fault f;
    f.action = sim::bmc::Fault::Action::Silent;
    f.remaining = 1;
    bmc.frames.setFault("httpsSupport", f);
    EXPECT_EQ(RegInfo::selectHTTPType(flag), Json::array({200, "OK"}));
    EXPECT_EQ(CommonMethods::getConfigValue("Olvu_System", "Olvu_support_https"), "true");
    EXPECT_TRUE(fs::exists(flag));

    ASSERT_TRUE(bmc.frames.setState(Json::parse(R"({"httpsSupported": false})"), nullptr));
    EXPECT_EQ(RegInfo::selectHTTPType(flag), Json::array({200, "OK"}));
    EXPECT_EQ(CommonMethods::getConfigValue("Olvu_System", "Olvu_support_https"), "false");
    EXPECT_FALSE(fs::exists(flag));
}

TEST_F(linkmodeTest, AutoModeFallsBackToVethAndWritesItBack) {
    PairBmc bmc;
    startDevice(bmc);
    writeScript(root + "/fakebin/modinfo", "exit 0\n");
    fs::create_directories(root + "/host/etc/sysconfig/network-scripts");
    fs::create_directories(root + "/lib/Linux/config");
    std::ofstream(root + "/lib/Linux/config/ifcfg-veth") << "DEVICE=veth\n";
    CommonMethods::setIniFieldValue("Olvu_System", "Olvu_network_type", "auto");
    ASSERT_TRUE(bmc.frames.setState(Json::parse(R"({"allowedModes": ["veth"]})"), nullptr));
    Json r = RegInfo::startNetwork();
    EXPECT_EQ(r, Json::array({200, "OK"}));
    EXPECT_EQ(Register::getNetworkType(), "veth");
    EXPECT_EQ(CommonMethods::getConfigValue("Olvu_System", "Olvu_network_type"), "veth");
    EXPECT_FALSE(Register::isAutoMode());
    // The BMC was asked for the character device first, then for veth.
    std::vector<int> setModes;
    for (const auto& rec : bmc.recorder.list("frame"))
        if (rec["key"] == "networkTypeSet") setModes.push_back(rec["bytes"][9].get<int>());
    EXPECT_EQ(setModes, (std::vector<int>{1, 0}));
    // The host gets the agent's ifcfg-veth file.
    EXPECT_EQ(readFile(root + "/host/etc/sysconfig/network-scripts/ifcfg-veth"), "DEVICE=veth\n");
}

// The BMC refuses the character-device mode at the start: the start goes on
// (the monitor is not ended) and the registration's next attempt sets the
// link up.
TEST_F(linkmodeTest, RefusedModeAtStartIsRetriedByTheRegistration) {
    PairBmc bmc;
    startCdevLink(bmc);
    sim::bmc::Fault refuse;
    refuse.action = sim::bmc::Fault::Action::Error;
    refuse.remaining = 1;
    bmc.frames.setFault("networkTypeSet", refuse);

    EXPECT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    EXPECT_TRUE(Register::networkSetupPending());
    EXPECT_TRUE(calls().empty());  // no forward without the BMC's consent

    EXPECT_TRUE(Register::retryNetworkSetup());
    EXPECT_FALSE(Register::networkSetupPending());
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), "start|40443|tcp|cdev|8886");
    EXPECT_EQ(Register::BMCHttpPortMapped(), 8886);
    EXPECT_EQ(Register::getNetworkType(), "cdev");
}

// A control script whose start of the forward outlasts the agent's bound,
// at the start and again at the registration's first attempt (a forwarding
// daemon slow to listen on a busy machine): no registration goes out while
// the BMC's port has no forward; a later attempt starts it, once per
// attempt, and the registration that follows reaches the BMC through it.
TEST_F(linkmodeTest, ForwardThatTimedOutIsStartedBeforeTheRegistration) {
    PairBmc bmc;
    registerOnlyThroughTheForward(bmc, 2, nullptr, 3);
}

// The same with the mode chosen automatically: the BMC takes the character
// device, whose forward times out at the start and at the registration's
// first attempt; the choice stays open and no registration goes out until
// the forward is there.
TEST_F(linkmodeTest, AutomaticChoiceWhoseForwardTimedOutIsStartedBeforeTheRegistration) {
    PairBmc bmc;
    registerOnlyThroughTheForward(bmc, 2, nullptr, 3, "auto");
}

// The start of the forward timed out at the start, and at the registration's
// first attempt the BMC does not answer the mode frame (busy): that attempt
// never reached the forward, which is still missing, so it sends no
// registration either; the next one starts the forward and registers.
TEST_F(linkmodeTest, ModeFrameUnansweredAfterAForwardThatTimedOutDoesNotRegisterWithoutIt) {
    PairBmc bmc;
    registerOnlyThroughTheForward(bmc, 1, [&bmc] {
        sim::bmc::Fault silent;
        silent.action = sim::bmc::Fault::Action::Silent;
        silent.remaining = 1;
        bmc.frames.setFault("networkTypeSet", silent);
    }, 2);
}

// A BMC whose registration reply names another HTTPS port than the standard
// one: the forward follows it, and the BMC is reached through the new one.
TEST_F(linkmodeTest, RegistrationOnAnotherBmcPortMovesTheForward) {
    PairBmc bmc;
    startCdevLink(bmc);
    ASSERT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    ASSERT_EQ(Register::BMCHttpPortMapped(), 8886);

    setStartOut("4243 8887 8871 40444");
    Frame reply(26, 0);
    reply[8] = 10;
    reply[11] = 1;
    reply[24] = 40444 / 256;
    reply[25] = 40444 % 256;
    ASSERT_TRUE(Register::processRegReply(reply));
    auto c = calls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[c.size() - 2], "start|40444|tcp|cdev|8887");
    EXPECT_EQ(c.back(), "stop|40443|tcp|cdev|");
    EXPECT_EQ(Register::BMCHttpPort(), 40444);
    EXPECT_EQ(Register::BMCHttpPortMapped(), 8887);
    EXPECT_EQ(RegInfo::getRegInfo()["VemoPortStr"], "8887");

    // The same port again (a later registration) moves nothing.
    size_t before = calls().size();
    ASSERT_TRUE(Register::processRegReply(reply));
    EXPECT_EQ(calls().size(), before);
}

// A stop that comes while the registration thread moves the forward to the
// port that the BMC named: the unregistration goes out at once, nothing
// follows it, and the forward ends on the port it was moved to.
TEST_F(linkmodeTest, StopDuringTheForwardMoveUnregistersAtOnce) {
    PairBmc bmc;
    startCdevLink(bmc);
    ASSERT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    ASSERT_EQ(Register::BMCHttpPortMapped(), 8886);
    ASSERT_TRUE(bmc.frames.setState(Json{{"bmcHttpsPort", 40444}}, nullptr));
    // The start of the new forward holds until the test lets it go.
    holdingManager("[ \"$1\" = start ] && [ \"$2\" = 40444 ]");
    setStartOut("4243 8887 8871 40444");
    ASSERT_EQ(Register::startService(nullptr), Json::array({200, "OK"}));
    for (int i = 0; i < 1000 && !fs::exists(root + "/log/moving"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root + "/log/moving"));

    uint64_t mark = bmc.recorder.lastId();
    auto stopped = std::async(std::launch::async, [] { return Register::stopService(nullptr); });
    auto unregister = bmc.recorder.waitFor(
        [](const Json& r) { return r["kind"] == "frame" && r["key"] == "unregister"; }, std::chrono::seconds(5), mark);
    EXPECT_TRUE(unregister.has_value()) << "the unregistration waited for the forward move";
    std::ofstream(root + "/log/release") << "";
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), Json::array({200, "OK"}));

    // No registration or heartbeat after the unregistration.
    if (unregister) {
        auto later = bmc.recorder.waitFor(
            [](const Json& r) { return r["kind"] == "frame" && (r["key"] == "register" || r["key"] == "heartbeat"); },
            std::chrono::milliseconds(200), (*unregister)["id"].get<uint64_t>());
        EXPECT_FALSE(later.has_value()) << later->dump();
    }
    auto c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), "stop|40444|tcp|cdev|");
    EXPECT_FALSE(Register::registered());
}

// A control script that hangs (on the move of the forward and on the stop's
// own end of it) keeps no stop waiting: each run is ended after its
// time-out, each wait of the stop is bounded, and the stop ends.
TEST_F(linkmodeTest, AStopEndsWithinItsBoundBehindAControlScriptThatHangs) {
    PairBmc bmc;
    startCdevLink(bmc);
    ASSERT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    ASSERT_TRUE(bmc.frames.setState(Json{{"bmcHttpsPort", 40444}}, nullptr));
    holdingManager("[ \"$2\" = 40444 ] || [ \"$1\" = stop ]");
    setStartOut("4243 8887 8871 40444");
    Linux::NetworkService::setManagerTimeoutForTest(1);
    ASSERT_EQ(Register::startService(nullptr), Json::array({200, "OK"}));
    for (int i = 0; i < 1000 && !fs::exists(root + "/log/moving"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root + "/log/moving"));

    auto stopped = std::async(std::launch::async, [] { return Register::stopService(nullptr); });
    // Two runs of the script end on their time-out (1 s here), the joins wait
    // for them: well within this.
    auto status = stopped.wait_for(std::chrono::seconds(15));
    EXPECT_EQ(status, std::future_status::ready) << "the stop waited on the hanging control script";
    std::ofstream(root + "/log/release") << "";
    EXPECT_EQ(stopped.get(), Json::array({200, "OK"}));
    Linux::NetworkService::setManagerTimeoutForTest(0);
    EXPECT_FALSE(Register::registered());
    // The start of the new forward was tried once, not again after its
    // time-out; the stop ended the old forward (also ended on its time-out).
    auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "start|40444|tcp|cdev|8887"), 1) << ::testing::PrintToString(c);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), "stop|40443|tcp|cdev|");
}

// The forward follows a new BMC port beside the registration thread: the
// heartbeats keep their 5 s pace while the move takes its time, and the BMC
// is reached through the new forward once it is there.
TEST_F(linkmodeTest, HeartbeatsDoNotWaitForTheForwardMove) {
    PairBmc bmc;
    startCdevLink(bmc);
    ASSERT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    ASSERT_TRUE(bmc.frames.setState(Json{{"bmcHttpsPort", 40444}}, nullptr));
    holdingManager("[ \"$1\" = start ] && [ \"$2\" = 40444 ]");
    setStartOut("4243 8887 8871 40444");
    ASSERT_EQ(Register::startService(nullptr), Json::array({200, "OK"}));
    for (int i = 0; i < 1000 && !fs::exists(root + "/log/moving"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root + "/log/moving"));
    // The move is held; the first heartbeat comes 5 s after the registration.
    auto heartbeat = bmc.recorder.waitFor([](const Json& r) { return r["kind"] == "frame" && r["key"] == "heartbeat"; },
                                          std::chrono::seconds(8));
    EXPECT_TRUE(heartbeat.has_value()) << "the heartbeat waited for the forward move";
    EXPECT_TRUE(fs::exists(root + "/log/moving") && !fs::exists(root + "/log/release"));
    std::ofstream(root + "/log/release") << "";
    for (int i = 0; i < 1000 && RegInfo::getRegInfo()["VemoPortStr"] != "8887"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RegInfo::getRegInfo()["VemoPortStr"], "8887");
    EXPECT_EQ(Register::BMCHttpPortMapped(), 8887);
    EXPECT_EQ(Register::stopService(nullptr), Json::array({200, "OK"}));
    auto c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), "stop|40444|tcp|cdev|");
}

// ------------------------------------------------------------ partition unload

class linkmodePartition : public linkmodeTest {
protected:
    void SetUp() override {
        linkmodeTest::SetUp();
        host = root + "/host";
        fs::create_directories(host + "/sys/devices/usb1/1-1/host0/block/sdb");
        fs::create_directories(host + "/sys/block");
        fs::create_directories(host + "/proc/self");
        fs::create_symlink("../devices/usb1/1-1/host0/block/sdb", host + "/sys/block/sdb");
        std::ofstream(host + "/sys/devices/usb1/1-1/host0/model") << "Olvu USB Device  \n";
        std::ofstream(host + "/proc/self/mounts") << "/dev/sdb1 /mnt/a\\054b vfat rw 0 0\n";
        HostPath::setRoot(host);
        writeScript(root + "/fakebin/umount", "echo \"$@\" >> \"" + root + "/log/umount.calls\"\n");
        writeScript(root + "/fakebin/udiskctl", "exit 3\n");
    }
    void note(const std::string& text) { std::ofstream(root + "/log/partition_info") << text; }
    std::string host;
};

TEST_F(linkmodePartition, NoteIsParsedCheckedAndConsumed) {
    struct Case {
        std::string note;
        bool ok;
    } cases[] = {
        {"/mnt/a,b,/dev/sdb\n", true},
        {"/mnt/a,b,/dev/sdb1", false},      // a partition has no /sys/block entry
        {"/mnt/a,b,/dev/../sdb", false},    // not a plain name
        {"/mnt/other,/dev/sdb", false},     // not a mount of that disk
        {"/mnt/a,b;/dev/sdb", false},       // no ",/dev/"
    };
    for (const auto& c : cases) {
        note(c.note);
        Linux::Register reg;
        EXPECT_EQ(reg.isOlvuPartition(), c.ok) << c.note;
        EXPECT_FALSE(fs::exists(root + "/log/partition_info"));
        if (c.ok) {
            EXPECT_EQ(reg.mountPoint, "/mnt/a,b");
            EXPECT_EQ(reg.devicePath, "/dev/sdb");
        }
    }
    // A link in place of the note is not followed.
    fs::create_symlink(host + "/proc/self/mounts", root + "/log/partition_info");
    Linux::Register reg;
    EXPECT_FALSE(reg.isOlvuPartition());
}

TEST_F(linkmodePartition, UnloadUnmountsAndTellsTheBmcEvenWhenPowerOffFails) {
    PairBmc bmc;
    startDevice(bmc);
    Clock::set(std::make_shared<FakeClock>());
    Linux::Register reg;
    reg.mountPoint = "/mnt/a,b";
    reg.devicePath = "/dev/sdb";
    reg.unloadOlvuPartition();
    EXPECT_EQ(readFile(root + "/log/umount.calls"), "-l -- /mnt/a,b\n");
    // Under the fake clock the agent may stop waiting for a reply before the
    // simulated BMC has read the frame: wait (bounded) until both arrived.
    int unload = 0, state = 0;
    for (int i = 0; i < 500; ++i) {
        unload = state = 0;
        for (const auto& r : bmc.recorder.list("frame")) {
            if (r["key"] == "partitionUnload") ++unload;
            if (r["key"] == "partitionUnloadState") ++state;
        }
        if (unload >= 1 && state >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(unload, 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(bmc.frames.state()["partitionUnloaded"], true);
}
