// The Ethernet part of the demo host (sim/hosts/demo with the fake tools of
// sim/tools and the transceiver fixture) read through the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/JsonText.h"
#include "tests/support/RedfishApp.h"
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/Linux/nic/Infiniband.h"
#include "lib/Linux/nic/InfinibandSff.h"
#include "lib/Linux/nic/PortStatistics.h"
#include "lib/Linux/nic/OAM.h"
#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

// Checks what the network models report for a prepared demo host, first by direct engine calls and
// then through the Redfish routes. The direct tests usually list the ports, run a timer pass for a
// port and compare the stored document with the known demo values. The route tests put the engine
// of this process behind the Redfish application and follow the links from a collection down to
// the transceiver diagnostics. Class map, caches and model state belong to the process, so tests
// that change them reset them, and the order of list, timer pass and read matters.
class NicDemoHost : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        useDemoHost();
    }
    void TearDown() override {
        // The environment is shared by the whole process, so a variable left set here would reach
        // the tests that run later.
        unsetenv("OLVU_SIM_FIXTURES");
        NicFixture::TearDown();  // points HostPath back at "/"
    }
};

}  // namespace

TEST_F(NicDemoHost, PortsAddressesAndTransceivers) {
    Json l = list();
    ASSERT_EQ(l["status"], 200) << l.dump();
    // An id joins two PCI addresses, such as 0000:00:1c.0 and 0000:1a:00.0. The search ignores the
    // position, so further ports in the list do no harm.
    for (const char* id : {"0000:00:1c.0_0000:1a:00.0", "0000:00:1c.0_0000:1a:00.1", "0000:ff:00.0_0000:ff:00.0"})
        EXPECT_NE(std::find(l["message"].begin(), l["message"].end(), Json(id)), l["message"].end()) << id;

    Json p = timer("Nic", "Dynamic", "0000:00:1c.0_0000:1a:00.0");
    ASSERT_EQ(p["status"], 200) << p.dump();
    const Json& m = p["message"];
    EXPECT_EQ(m["Name"], "ens1f0");
    EXPECT_EQ(m["Manufacturer"], "Intel");
    EXPECT_EQ(m["DriverName"], "i40e");
    EXPECT_EQ(m["DriverVersion"], "2.22.18");
    EXPECT_EQ(m["FirmwareVersion"], "9.20,0x8000d95e");
    EXPECT_EQ(m["LinkStatus"], "LinkUp");
    EXPECT_EQ(m["SpeedMbps"], 10000);
    EXPECT_EQ(m["IsSupportSff"], true);
    // The size is asserted because the next lines index entries 0 and 1, and indexing a const Json
    // array past its end is undefined.
    ASSERT_EQ(m["IPv4Addresses"].size(), 2u) << m.dump();
    EXPECT_EQ(m["IPv4Addresses"][0]["Gateway"], Json::array({"192.0.2.1"}));
    EXPECT_EQ(m["IPv4Addresses"][1]["AddressOrigin"], "DHCP");
    EXPECT_EQ(m["IPv6Addresses"][1]["AddressOrigin"], "LinkLocal");

    Json sff = timer("Sff", "Dynamic", "0000:00:1c.0_0000:1a:00.0");
    ASSERT_EQ(sff["status"], 200) << sff.dump();
    EXPECT_EQ(sff["message"]["IsSffExist"], true);
    EXPECT_EQ(sff["message"]["SpeedMatch"], true);
    // Read after the Sff timer pass on the same port, because the diagnostics depend on the object
    // that pass leaves behind.
    Json diag = read("Diag", "0000:00:1c.0_0000:1a:00.0");
    ASSERT_EQ(diag["status"], 200);
    // The power is an array even with a single value, and a bare 0.56 would not compare equal.
    EXPECT_EQ(diag["message"]["TxPowerCurrentMilliwatt"], Json::array({0.56}));

    Json down = timer("Nic", "Dynamic", "0000:00:1c.0_0000:1a:00.1");
    EXPECT_EQ(down["message"]["LinkStatus"], "LinkDown");
    Json plat = timer("Nic", "Dynamic", "0000:ff:00.0_0000:ff:00.0");
    EXPECT_EQ(plat["message"]["Name"], "eth0");
    EXPECT_EQ(plat["message"]["IsSupportSff"], false);
    EXPECT_EQ(plat["message"]["Description"], "Kolvara Platform Network Controller");
}

// The whole read path of the BMC: the Redfish routes, the socket client with
// its request texts, and (in place of the socket server) the engine of this
// process with the real models on the demo host.
// The Redfish application with the socket client answered by the engine of
// this process (in place of the socket server). Undone at destruction.
struct EngineBackedApp {
    // Clears the caches first, so that no answer of an earlier test is served, then installs the
    // library function and the backend, and builds the application last.
    explicit EngineBackedApp(const Json& timers) {
        RedfishGlobals::resetCachesForTest();
        // The timers are captured by value because the function stays installed after the
        // constructor returns, while both callers pass a temporary that is gone by then.
        LibRESTfulAdapter::setLibFunc([timers](const std::string& textIn) -> Json {
            Json rq = Json::parse(textIn);
            const std::string method = rq.value("method", "");
            if (method == "getVemoSmsInfo") return Json::array({0, "['Sms', '1']"});
            if (method == "getVendorInfo") return Json::array({0, "'Kolvara'"});
            if (method == "getTimersCfg") return Json::array({0, text::jsonDumps(timers)});
            // rq is not const, so a missing requestType is read as null, differs from "GET" and
            // ends here too, as does a request without a method.
            if (method != "libRESTfulInterface" || rq["requestType"] != "GET") return Json::array({0, "None"});
            // Of the four items only item1, the port id, is handed on. For a collection request
            // without it the default is a null Json.
            Json reply = LibAdapter::libRESTfulGetInterface(rq["modelName"], rq["needList"],
                                                            {rq.value("item1", Json()), nullptr, nullptr, nullptr});
            // The reply goes back as text inside a pair led by 0, the same shape as the fixed
            // answers above.
            return Json::array({0, text::jsonDumps(reply)});
        });
        RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
        app = buildRedfishApp(std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1");
    }
    // Undoes the static hooks, which would otherwise keep answering later tests with the timers of
    // this one. The member app is destroyed after this body, so it still exists while the backend
    // is taken away.
    ~EngineBackedApp() {
        LibRESTfulAdapter::resetLibFunc();
        RedfishBackend::set(nullptr);
        RedfishGlobals::resetCachesForTest();
        RfResource::resetVendorForTest();
    }
    // (status, parsed body).
    std::pair<int, Json> get(const std::string& path) {
        RfAnswer a = callRedfishApp(*app, "GET", path, std::string("good-token"));
        auto doc = text::jsonLoads(a.body);
        // A body that does not parse is returned as a JSON string with the raw text, so a failed
        // check can still print it.
        return std::make_pair(a.status, doc ? *doc : Json(a.body));
    }
    // The operand of decltype is not evaluated: this only borrows the return type of the builder
    // and builds nothing.
    decltype(buildRedfishApp("")) app;
};

// Walks from the collection to the port, its transceiver and the diagnostics, checking at each
// step the link that leads to the next one.
TEST_F(NicDemoHost, TheRoutesAnswerFromTheModels) {
    EngineBackedApp routes(Json::parse(R"({"Nic": {"action": {"Nic_All": {}, "Nic_Dynamic": {}, "Sff_Dynamic": {}}}})"));
    auto get = [&](const std::string& path) { return routes.get(path); };
    const std::string eth = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces";
    const std::string port = "0000:00:1c.0_0000:1a:00.0";

    auto [ls, list] = get(eth);
    ASSERT_EQ(ls, 200) << list.dump();
    // Searching the dumped text finds the link at whatever position the port has in the
    // collection.
    EXPECT_NE(list["Members"].dump().find(eth + "/" + port), std::string::npos) << list.dump();

    // The timer's pass makes the long-lived objects the transceiver reads use.
    ASSERT_EQ(timer("Nic", "Dynamic", port)["status"], 200);
    ASSERT_EQ(timer("Sff", "Dynamic", port)["status"], 200);

    auto [ps, doc] = get(eth + "/" + port);
    ASSERT_EQ(ps, 200) << doc.dump();
    EXPECT_EQ(doc["Id"], port);
    EXPECT_EQ(doc["Sff"]["@odata.id"], eth + "/" + port + "/Sff");

    auto [ss, sff] = get(eth + "/" + port + "/Sff");
    ASSERT_EQ(ss, 200) << sff.dump();
    EXPECT_EQ(sff["IsSffExist"], true);
    EXPECT_EQ(sff["VendorName"], "OPTIX");
    EXPECT_EQ(sff["Diagnostic"]["@odata.id"], eth + "/" + port + "/Sff/Diagnostic");

    auto [ds, diag] = get(eth + "/" + port + "/Sff/Diagnostic");
    ASSERT_EQ(ds, 200) << diag.dump();
    EXPECT_EQ(diag["TempCurrentCelsius"], 36.12);
    EXPECT_EQ(diag["RxPowerLowAlarmMilliwatt"], 0.02);

    // The id has the right form but names function 7, which the demo device does not have, so the
    // answer is 404 and not an empty document.
    auto [ns, none] = get(eth + "/0000:00:1c.0_0000:1a:00.7");
    EXPECT_EQ(ns, 404) << none.dump();
}

TEST_F(NicDemoHost, PortStatisticsFromTheDemoCounters) {
    // Nic is mapped beside Statistics because the port list below is read from it before the
    // counters are.
    LibAdapter::setOLVUClassPath(Json::parse(R"({
        "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
        "Statistics": {"class": "lib.Linux.nic.PortStatistics.Statistics", "keys": ""}})"));
    registerNicStatisticsClasses(LibAdapter::registry());
    Linux::PortStatistics::resetStatisticsStateForTest();
    // The list ties port ids to interface names. Without it the statistics could not be matched to
    // ens1f0.
    ASSERT_EQ(list()["status"], 200);
    Json r = LibAdapter::libRESTfulGetInterface("Statistics", false,
                                                {Json("0000:00:1c.0_0000:1a:00.0"), nullptr, nullptr, nullptr});
    // Reset before the first assertion, since a failing ASSERT leaves the test at once and would
    // skip it. The answer is already held in r.
    Linux::PortStatistics::resetStatisticsStateForTest();
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["Name"], "ens1f0");
    EXPECT_EQ(m["RxPackets"], 1843220);
    EXPECT_EQ(m["ErrorPackets"], 12);
    EXPECT_EQ(m["CRCErrors"], 12);
    // The demo's /proc/net/dev does not move: no traffic.
    EXPECT_EQ(m["RxSpeedMbps"], 0.0);
    EXPECT_EQ(m["BandwidthUsage"], 0.0);
}

TEST_F(NicDemoHost, InfinibandPortsAndTheirTransceiverThroughTheRoutes) {
    LibAdapter::setOLVUClassPath(Json::parse(R"({
        "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
        "Infiniband": {"class": "lib.Linux.nic.Infiniband.Infiniband", "keys": "0x0207"},
        "InfinibandSff": {"class": "lib.Linux.nic.InfinibandSff.InfinibandSff", "keys": ""},
        "InfinibandSffDiag": {"class": "lib.Linux.nic.InfinibandSff.InfinibandSffDiag", "keys": ""}})"));
    registerInfinibandClasses(LibAdapter::registry());
    ::Infiniband::resetInfinibandStateForTest();
    Linux::InfinibandSff::resetForTest();
    // A local guard, so the state is also cleared when an ASSERT returns early. It is declared
    // before routes and therefore destroyed after it, when the application can no longer send
    // requests.
    struct Reset {
        ~Reset() {
            Linux::InfinibandSff::resetForTest();
            ::Infiniband::resetInfinibandStateForTest();
        }
    } reset;
    EngineBackedApp routes(Json::parse(R"({"Infiniband": {"action": {"Infiniband_All": {}, "Infiniband_Dynamic": {}}}})"));
    const std::string ib = "/redfish/v1/Sms/1/Systems/1/InfiniBands";
    // The suffix is the port number and starts at 1: this is port 1 and the second member is port
    // 2. Ethernet ids differ, because there the first interface has no suffix and _1 is the second
    // one.
    const std::string port1 = "0000:af:00.0_0000:b0:00.0_1";

    auto [ls, list] = routes.get(ib);
    ASSERT_EQ(ls, 200) << list.dump();
    EXPECT_EQ(list["Members@odata.count"], 2) << list.dump();
    EXPECT_EQ(list["Members"][1]["@odata.id"], ib + "/0000:af:00.0_0000:b0:00.0_2");

    auto [ps, doc] = routes.get(ib + "/" + port1);
    ASSERT_EQ(ps, 200) << doc.dump();
    EXPECT_EQ(doc["Id"], port1);
    EXPECT_EQ(doc["Name"], "ib0") << doc.dump();
    EXPECT_EQ(doc["State"], "ACTIVE");
    EXPECT_EQ(doc["UUID"], "0x0c42a10300039a5d");
    EXPECT_EQ(doc["DriverName"], "mlx5_core");
    EXPECT_EQ(doc["DeviceType"], "MultiFunction");
    EXPECT_EQ(doc["Sff"]["@odata.id"], ib + "/" + port1 + "/Sff");

    auto [ss, sff] = routes.get(ib + "/" + port1 + "/Sff");
    ASSERT_EQ(ss, 200) << sff.dump();
    EXPECT_EQ(sff["IsSffExist"], true);
    EXPECT_EQ(sff["TransceiverType"], "200GBASE-SR4");
    EXPECT_EQ(sff["speed"], Json::array({"200000M"}));
    EXPECT_EQ(sff["DiagnosticStatus"], Json::array({"0x0", "0x0", "0x1000000", "0x0"}));
    EXPECT_EQ(sff["Diagnostic"]["@odata.id"], ib + "/" + port1 + "/Sff/Diagnostic");

    auto [ds, diag] = routes.get(ib + "/" + port1 + "/Sff/Diagnostic");
    // Waits before the assertions, because one that fails would end the test and run the reset
    // while a refresh may still be at work.
    Linux::InfinibandSff::waitForRefreshesForTest();
    ASSERT_EQ(ds, 200) << diag.dump();
    EXPECT_EQ(diag["TempCurrentCelsius"], 43.0);
    EXPECT_EQ(diag["VccCurrentVolts"], 3.29);

    // The function exists but has no port 9, so the 404 must come from the port number and must
    // also hold for the path below the port.
    auto [ns, none] = routes.get(ib + "/0000:af:00.0_0000:b0:00.0_9/Sff");
    EXPECT_EQ(ns, 404) << none.dump();
}

TEST_F(NicDemoHost, EthtoolSnapshotOfADemoPort) {
    Linux::EthtoolLog::resetForTest();
    // No list runs in this test, so the lock and a minimal Nic document are put in place by hand.
    ctx->ResourceLock["Nic"] = std::make_unique<std::mutex>();
    const std::string port = "0000:00:1c.0_0000:1a:00.0";
    // The interface name stored here is the one expected in the commands of the snapshot below.
    LibAdapter::setResource(Json{{"PortType", "Physical"}, {"NICName", "ens1f0"}}, "Nic", "All", false, nullptr,
                            nullptr, {Json(port), nullptr, nullptr, nullptr});
    Linux::EthtoolLog log;
    log.getPeriodInfo(CallArgs{nullptr, {Json(port)}});
    Linux::EthtoolLog::resetForTest();
    // The snapshot is a file named after the port id, not after the interface.
    std::ifstream in(install / "log/ethtool_log" / port);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Each block starts with the command and a colon, and the output follows on the next line.
    EXPECT_NE(text.find("ethtool ens1f0:\nSettings for ens1f0:"), std::string::npos) << text;
    EXPECT_NE(text.find("ethtool -k ens1f0:\nFeatures for ens1f0:"), std::string::npos) << text;
    EXPECT_NE(text.find("ethtool -c ens1f0:\n\n"), std::string::npos) << text;  // not recorded: no output
}

// OAM link detection on the demo's Ethernet ports, with the demo's OAM
// configuration and the stand-in library's fixture.
TEST_F(NicDemoHost, OAMStateAndCountersOfTheDemoPorts) {
    const fs::path src(OLVU_SOURCE_DIR);
    ::OAMCfg::resetForTest();
    OAMCLib::resetForTest();
    // Works on a copy of the common class map, so the Ethernet classes stay available beside the
    // three added here.
    Json classMap = Json::parse(kClassMap);
    classMap["OAMConfig"] = Json{{"class", "lib.Linux.nic.OAM.OAMCfg"}, {"keys", ""}};
    classMap["OAM"] = Json{{"class", "lib.Linux.nic.OAM.OAM"}, {"keys", ""}};
    classMap["OAMStat"] = Json{{"class", "lib.Linux.nic.OAM.OAMStatistics"}, {"keys", ""}};
    LibAdapter::setOLVUClassPath(classMap);
    registerOAMClasses(LibAdapter::registry());
    fs::copy_file(fs::path(OLVU_BUILD_DIR) / "sim/lib/trevo/libtrevo.so", install / "lib64/libtrevo.so",
                  fs::copy_options::overwrite_existing);
    // Without an overwrite option copy_file throws if the target exists, so the install directory
    // must not hold an OAM.ini yet.
    fs::copy_file(src / "sim/hosts/demo/fixtures/oam/OAM.ini", install / "config/OAM.ini");

    ASSERT_EQ(list()["status"], 200);
    const char* const ports[] = {"0000:00:1c.0_0000:1a:00.0", "0000:00:1c.0_0000:1a:00.1", "0000:ff:00.0_0000:ff:00.0"};
    // The ports get their Nic pass before OAM starts, so that their names and link states are
    // known by then.
    for (const char* id : ports) ASSERT_EQ(timer("Nic", "Dynamic", id)["status"], 200);
    // The configuration is started before the OAM model, which needs to know which ports are
    // configured.
    EXPECT_EQ(LibAdapter::libRequestInterface("OAMConfig", "START", nullptr)["status"], 200);
    Json started = LibAdapter::libRequestInterface("OAM", "START", nullptr);
    EXPECT_EQ(started["status"], 200) << started.dump();

    Json up = timer("OAM", "Dynamic", ports[0]);
    ASSERT_EQ(up["status"], 200) << up.dump();
    // The whole document is compared, so an added or missing field fails as well as a wrong value.
    EXPECT_EQ(up["message"], Json::parse(R"({"IsOAMEnabled": true, "NICName": "ens1f0", "NICIndex": 4,
        "OAMDiscoveryState": 1, "OAMPktState": 1, "OAMLostLinkState": 0})"));
    Json stat = read("OAMStat", ports[0]);
    ASSERT_EQ(stat["status"], 200) << stat.dump();
    EXPECT_EQ(stat["message"]["OAMSendPktCnt"], 1800);
    EXPECT_EQ(stat["message"]["OAMErrPktCnt"], 2);
    // Configured but its link is down; not configured.
    EXPECT_EQ(timer("OAM", "Dynamic", ports[1])["message"]["IsOAMEnabled"], true);
    // Enabled reflects the configuration alone: with the link down the port still reports true,
    // but its NICName stays null.
    EXPECT_EQ(timer("OAM", "Dynamic", ports[1])["message"]["NICName"], nullptr);
    EXPECT_EQ(timer("OAM", "Dynamic", ports[2])["message"]["IsOAMEnabled"], false);

    EXPECT_EQ(LibAdapter::libRequestInterface("OAM", "STOP", nullptr)["status"], 200);
    OAMCLib::resetForTest();
    ::OAMCfg::resetForTest();
}
