// OAM link detection: the library binding (against the stand-in library and
// its variant without the discovery call), the configuration model
// "OAMConfig" (check, entity tag, load, PATCH with and without If-Match), and
// the per-port models "OAM" and "OAMStat" on the port timer's objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bin/TimerAction.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

// The ids join the bridge address and the function address with an underscore. They must match the
// devices that SetUp adds, so an address changed there has to change here as well.
const char* const PORT0 = "0000:00:1c.0_0000:1a:00.0";  // ens1f0, index 3, link up
const char* const PORT1 = "0000:00:1c.0_0000:1a:00.1";  // ens1f1, index 4, link down

// Replaces the map that the base fixture installed. The keys are the model names used in requests
// and differ from the class names: a request for "OAMConfig" is served by OAMCfg, one for
// "OAMStat" by OAMStatistics.
const char* kOamClassMap = R"({
    "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
    "OAMConfig": {"class": "lib.Linux.nic.OAM.OAMCfg", "keys": ""},
    "OAM": {"class": "lib.Linux.nic.OAM.OAM", "keys": ""},
    "OAMStat": {"class": "lib.Linux.nic.OAM.OAMStatistics", "keys": ""}
})";

// The two times are Json and not int so that a test can pass a string, a bool or a float and reach
// the type check. cfg(false, "") has the same five values as the default configuration.
Json cfg(bool enable, const std::string& list, bool passive = true, Json send = 200, Json lost = 1200) {
    return Json{{"Enable", enable},
                {"EthernetInterfaceList", list},
                {"PassiveMode", passive},
                {"SendPktIntervalMS", send},
                {"LostLinkTimeMS", lost}};
}

// Host with two ports below one bridge: index 3 with its link up, index 4 with its link down.
// SetUp leaves lib64/ without libtrevo.so, so a test decides for itself between the full library,
// the variant, a broken file and none. The OAM state is static and outlives a test, hence the
// resets at both ends.
class OAMFixture : public NicFixture {
protected:
    void SetUp() override {
        // Has to run first: it provides the install root and the fake host used below, and it sets
        // a class map that the later call overrides.
        NicFixture::SetUp();
        ::OAMCfg::resetForTest();
        OAMCLib::resetForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kOamClassMap));
        registerOAMClasses(LibAdapter::registry());
        // Sets the data directory that data_ writes to, so it has to precede the addr_ files
        // below.
        fakeNetTools();
        host->addBridge("", "0000:00:1c.0");
        const std::string d0 = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:1a:00.0", {"ens1f0"});
        const std::string d1 = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:1a:00.1", {"ens1f1"});
        // addIface gives each interface the index 7. Distinct values let the library's call log
        // and the running list tell the two ports apart.
        host->write(d0 + "/net/ens1f0/ifindex", "3\n");
        host->write(d1 + "/net/ens1f1/ifindex", "4\n");
        // Both ports have the operstate "up" from addIface. What makes ens1f1 the link-down port
        // is this output of the fake "ip", which lacks UP and LOWER_UP for it.
        data_("addr_ens1f0", "3: ens1f0: <BROADCAST,UP,LOWER_UP> mtu 1500\n");
        data_("addr_ens1f1", "4: ens1f1: <BROADCAST> mtu 1500\n");
        trevoFixture = install / "trevo.json";
        trevoLog = install / "trevo.log";
        std::ofstream(trevoFixture) << "{}";
        setenv("OLVU_SIM_TREVO_FIXTURE", trevoFixture.c_str(), 1);
        setenv("OLVU_SIM_TREVO_LOG", trevoLog.c_str(), 1);
        // The OAM models work on the port objects of the Nic timer, so the ports are listed and
        // refreshed once before a test asks for OAM data.
        ASSERT_EQ(list()["status"], 200);
        for (const char* id : {PORT0, PORT1}) ASSERT_EQ(timer("Nic", "Dynamic", id)["status"], 200);
        // Capturing starts last so that lines logged during the set-up do not count;
        // WithoutLibraryFileCallsFailQuietly expects no line at all.
        logs = LogCapture::onCommonLogger();
    }
    // Works back from SetUp: the OAM state goes before the base resets the port state it was built
    // on.
    void TearDown() override {
        Logger::resetForTest();
        unsetenv("OLVU_SIM_TREVO_FIXTURE");
        unsetenv("OLVU_SIM_TREVO_LOG");
        OAMCLib::resetForTest();
        ::OAMCfg::resetForTest();
        NicFixture::TearDown();
    }
    // Copies a stand-in library of the build tree to lib64/libtrevo.so.
    void installTrevo(const std::string& built = "libtrevo.so") {
        fs::create_directories(install / "lib64");
        // copy_file has no overwrite option here and throws on an existing target, so a second
        // call in one test, as in StartWithFilesOfEveryKind, needs the old file gone. Removing a
        // missing file is no error.
        fs::remove(install / "lib64/libtrevo.so");
        fs::copy_file(fs::path(OLVU_BUILD_DIR) / "sim/lib/trevo" / built, install / "lib64/libtrevo.so");
    }
    // Installs the library, writes config/OAM.ini and starts "OAMConfig".
    Json startConfig(const std::optional<Json>& file, bool withLibrary = true) {
        // Library and file have to be in place before START, which reads both. Pass false to keep
        // a library the test put there itself, or to run with none.
        if (withLibrary) installTrevo();
        // With nullopt the file is left as it is: absent on a new install root, or the raw text a
        // test wrote before.
        if (file) installFile("config/OAM.ini", file->dump());
        return LibAdapter::libRequestInterface("OAMConfig", "START", nullptr);
    }
    // The tag travels as the first positional argument. A null tag stands for a request without
    // If-Match and selects the tolerant handling; a string selects the strict one.
    Json patch(const Json& body, const Json& tag = nullptr) {
        return LibAdapter::libRESTfulInterface("OAMConfig", "PATCH", body.dump(), false,
                                               {tag, nullptr, nullptr, nullptr});
    }
    // Drops the status. While no configuration is loaded the members are null, which the tests use
    // to tell "nothing loaded" from the defaults.
    Json config() { return LibAdapter::libRESTfulGetInterface("OAMConfig")["message"]; }
    // Reads the disk on each call, so it can be compared with config(), which answers from memory.
    // A missing file gives nullopt.
    std::optional<Json> storedFile() { return JsonFile::load((install / "config/OAM.ini").string()); }
    // A missing log reads as an empty string, which is why clearTrevoCalls can simply delete it
    // and a test can compare with "" to prove that no call was made.
    std::string trevoCalls() {
        std::ifstream in(trevoLog);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void clearTrevoCalls() { fs::remove(trevoLog); }
    // Replaces the whole document, also while the library is loaded: the next call sees the new
    // answers. The temporary stream is closed at the end of the statement, so the text is on disk
    // by then.
    void setTrevo(const Json& doc) { std::ofstream(trevoFixture) << doc.dump(); }

    fs::path trevoFixture;
    fs::path trevoLog;
    std::shared_ptr<LogCapture> logs;
};

}  // namespace

// ---------------------------------------------------------------------------
// Configuration check, entity tag, names
// ---------------------------------------------------------------------------

TEST(OAMCfgCheck, RulesInOrder) {
    struct Case {
        Json cfg;
        bool ok;
        std::string msg;
    };
    // An absent member is reported with the same message as one of the wrong type.
    Json missing = cfg(true, "eth0");
    missing.erase("PassiveMode");
    // A float is refused even when its value is whole.
    Json floatTime = cfg(true, "eth0", true, 200.0);
    // The rows follow the order of the checks: object, types, times above zero, multiples of 100,
    // send below lost. A bool passes as a number: true counts as 1 and fails the precision rule,
    // false counts as 0 and fails the time rule. The reverse does not hold, as 1 is no valid
    // "Enable". Equal times, 1200 and 1200, are refused too.
    const Case cases[] = {
        {cfg(true, "eth0"), true, "OK"},
        {cfg(false, ""), true, "OK"},
        {Json::array({1, 2}), false, "Invalid argument format."},
        {Json("text"), false, "Invalid argument format."},
        {missing, false, "Invalid argument type."},
        {floatTime, false, "Invalid argument type."},
        {cfg(true, "eth0", true, "200"), false, "Invalid argument type."},
        {[] { Json c = cfg(true, ""); c["Enable"] = 1; return c; }(), false, "Invalid argument type."},
        {[] { Json c = cfg(true, ""); c["EthernetInterfaceList"] = Json::array({"eth0"}); return c; }(), false,
         "Invalid argument type."},
        {cfg(true, "eth0", true, 0), false, "Invalid time argument."},
        {cfg(true, "eth0", true, 200, -100), false, "Invalid time argument."},
        {cfg(true, "eth0", true, 250, 1200), false, "OAM timer precision is 100ms, while intervals are 250 and 1200."},
        {cfg(true, "eth0", true, true, 1200), false, "OAM timer precision is 100ms, while intervals are 1 and 1200."},
        {cfg(true, "eth0", true, false, 1200), false, "Invalid time argument."},
        {cfg(true, "eth0", true, 1200, 1200), false, "OAM send interval 1200 is greater than or equal to lost link time 1200."},
        {cfg(true, "eth0", true, 1300, 1200), false, "OAM send interval 1300 is greater than or equal to lost link time 1200."},
        {cfg(true, "eth0", true, 100, 100000000), true, "OK"},  // no upper bound
    };
    for (const auto& c : cases) {
        auto [ok, msg] = ::OAMCfg::checkOAMCfg(c.cfg);
        EXPECT_EQ(ok, c.ok) << c.cfg.dump();
        EXPECT_EQ(msg, c.msg) << c.cfg.dump();
    }
    // The defaults are what a start without a readable file loads, so they have to pass the same
    // check.
    auto [ok, msg] = ::OAMCfg::checkOAMCfg(::OAMCfg::defaultCfg());
    EXPECT_TRUE(ok) << msg;
}

TEST(OAMCfgCheck, EntityTagOfTheFiveValues) {
    // The literals pin the tag calculation. Any change to it, such as another order of the values,
    // would make tags that clients already hold fail their If-Match.
    EXPECT_EQ(::OAMCfg::etagOf(cfg(true, "eth0, eth1", false)), "b96eddf05a86a748");
    EXPECT_EQ(::OAMCfg::etagOf(::OAMCfg::defaultCfg()), "0a9efcd5d46296a0");
    // Members outside the five do not count.
    Json more = ::OAMCfg::defaultCfg();
    // An added member changes neither the tag nor the comparison, so a PATCH that differs just
    // there counts as unchanged.
    more["Other"] = 1;
    EXPECT_EQ(::OAMCfg::etagOf(more), "0a9efcd5d46296a0");
    EXPECT_TRUE(::OAMCfg::sameCfg(more, ::OAMCfg::defaultCfg()));
    EXPECT_FALSE(::OAMCfg::sameCfg(cfg(false, "", true, 300), ::OAMCfg::defaultCfg()));
}

TEST(OAMCfgCheck, InterfaceNamesOnceEachInListOrder) {
    // Split at the commas this gives "eth0", " ", "  eth0 ", "eth1" and "". Trimming leaves two
    // empty names, which are dropped, and a second eth0, of which the first place counts.
    EXPECT_EQ(::OAMCfg::interfaceNames("eth0, ,  eth0 ,eth1,"), (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_TRUE(::OAMCfg::interfaceNames(" , ").empty());
}

// ---------------------------------------------------------------------------
// Library binding
// ---------------------------------------------------------------------------

TEST_F(OAMFixture, LibraryOpensOnceAndCallsReachIt) {
    installTrevo();
    EXPECT_EQ(OAMCLib::OAMCLibInit(), Json::array({200, "OK."}));
    // A repeated init is a success with another text. The call log below holds a single
    // oam_api_log_init, so the library was not set up again.
    EXPECT_EQ(OAMCLib::OAMCLibInit(), Json::array({200, "OAM library is already initialized."}));
    EXPECT_EQ(OAMCLib::libTrevoRegister(3), 0);
    EXPECT_EQ(OAMCLib::libTrevoSetDiscoveryConfig(3, 200, 1200), 0);
    EXPECT_EQ(OAMCLib::libTrevoSetDiscoveryActiveMode(3, 1), 0);
    EXPECT_EQ(OAMCLib::libTrevoEnableDiscovery(3, 1), 0);
    // Ports are keyed by interface index, written as a string. The error count 4294967301 is 2^32
    // + 5: a counter cut to 32 bits would read 5.
    setTrevo({{"ports",
               {{"3",
                 {{"discovery", {{"discovery_state", 2}, {"pkt_state", 5}, {"lost_link_alarm_state", 1}}},
                  {"statistic", {{"send_pkt_cnt", 10}, {"err_pkt_cnt", 4294967301ULL}}}}}}}});
    auto info = OAMCLib::libTrevoGetDiscoveryInfo(3);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->discoveryState, 2u);
    EXPECT_EQ(info->pktState, 5u);
    EXPECT_EQ(info->lostLinkAlarmState, 1u);
    auto stat = OAMCLib::libTrevoGetStatisticInfo(3);
    ASSERT_TRUE(stat);
    // The statistics are an array in a fixed order: the sent packets come first, at 0, and the
    // errors last, at 8.
    EXPECT_EQ((*stat)[0], 10u);
    EXPECT_EQ((*stat)[8], 4294967301ULL);
    // The complete log is compared, so an extra call, a changed order or a swapped argument fails
    // here.
    EXPECT_EQ(trevoCalls(),
              "oam_api_log_init\noam_api_eth_port_register 3\noam_api_set_discovery_time_config 3 200 1200\n"
              "oam_api_set_mode_by_port 3 1\noam_api_set_enable_by_port 3 1\noam_api_get_discovery_info 3\n"
              "oam_api_get_statistic_info 3\n");
}

TEST_F(OAMFixture, WithoutLibraryFileCallsFailQuietly) {
    // A missing file is no init failure. The binding stays unloaded, its calls return 1 and its
    // getters nullopt, and the service can still start on a host without the library.
    EXPECT_EQ(OAMCLib::OAMCLibInit(), Json::array({200, "OK."}));
    EXPECT_FALSE(OAMCLib::isLoaded());
    EXPECT_EQ(OAMCLib::libTrevoRegister(3), 1);
    EXPECT_EQ(OAMCLib::libTrevoEnableDiscovery(3, 1), 1);
    EXPECT_FALSE(OAMCLib::libTrevoGetDiscoveryInfo(3));
    EXPECT_FALSE(OAMCLib::libTrevoGetStatisticInfo(3));
    // The streamed front() is evaluated just when the expectation fails, that is when there is a
    // line, so an empty list does no harm.
    EXPECT_TRUE(logs->lines().empty()) << logs->lines().front();
}

TEST_F(OAMFixture, NonzeroResultsAreLoggedOnceWithIndexAndCode) {
    installTrevo();
    ASSERT_EQ(OAMCLib::OAMCLibInit()[0], 200);
    // Drops what the init logged, so that the count of two below covers the two failing calls.
    logs->clear();
    // Forces the return code of one library function by its name. As register fails with 7, index
    // 9 stays unknown to the library and the discovery call answers 2, which the getter turns into
    // nullopt.
    setTrevo({{"results", {{"oam_api_eth_port_register", 7}}}});
    EXPECT_EQ(OAMCLib::libTrevoRegister(9), 7);
    EXPECT_FALSE(OAMCLib::libTrevoGetDiscoveryInfo(9));  // not registered: 2
    ASSERT_EQ(logs->lines().size(), 2u);
    EXPECT_TRUE(logs->has("ERROR Failed to register, interface index:9, result:7."));
    EXPECT_TRUE(logs->has("ERROR Failed to get discovery info, idx:9, ret:2."));
}

TEST_F(OAMFixture, UnloadableLibraryFailsTheStart) {
    // A file that exists but cannot be loaded is an error, unlike a missing one, with which START
    // succeeds.
    installFile("lib64/libtrevo.so", "not a library");
    Json r = startConfig(std::nullopt, false);
    EXPECT_EQ(r, Json::parse(R"({"status": 400, "message": "OAM library init failed."})"));
    // The configuration stays loaded.
    EXPECT_EQ(config()["Enable"], false);
}

TEST_F(OAMFixture, LibraryWithoutDiscoveryCallReportsOamUnavailable) {
    // Installed by hand and started directly, since startConfig would by default put the full
    // library in its place.
    installTrevo("libtrevo_nodiscovery.so");
    ASSERT_EQ(LibAdapter::libRequestInterface("OAMConfig", "START", nullptr)["status"], 200);
    ASSERT_EQ(patch(cfg(true, "ens1f0"))["status"], 200);
    // The missing function does not keep the others from being used: the port is still registered
    // and enabled.
    EXPECT_NE(trevoCalls().find("oam_api_set_enable_by_port 3 1"), std::string::npos);
    Json r = timer("OAM", "Dynamic", PORT0);
    EXPECT_EQ(r, Json::parse(R"({"status": 400, "message": "Failed to get discovery info."})"));
    // The log names the function that could not be found.
    EXPECT_TRUE(logs->has("oam_api_get_discovery_info")) << logs->lines().size();
    // The counters still come.
    Json s = read("OAMStat", PORT0);
    EXPECT_EQ(s["status"], 200) << s.dump();
    // A zero comes from the library, which knows the port but has no counts for it. A port without
    // statistics shows null instead.
    EXPECT_EQ(s["message"]["OAMSendPktCnt"], 0);
}

// ---------------------------------------------------------------------------
// OAMConfig: load and PATCH
// ---------------------------------------------------------------------------

TEST_F(OAMFixture, FirstStartStoresTheDefaultsSorted) {
    EXPECT_EQ(config()["ETag"], nullptr);  // nothing loaded yet
    EXPECT_EQ(startConfig(std::nullopt)["status"], 200);
    // Read as raw text and not through storedFile, because the order of the keys and the spacing
    // are part of what is checked.
    std::ifstream in(install / "config/OAM.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              R"({"Enable": false, "EthernetInterfaceList": "", "LostLinkTimeMS": 1200, "PassiveMode": true, )"
              R"("SendPktIntervalMS": 200})");
    Json doc = config();
    EXPECT_EQ(doc, Json::parse(R"({"ETag": "0a9efcd5d46296a0", "Enable": false, "EthernetInterfaceList": "",
        "PassiveMode": true, "SendPktIntervalMS": 200, "LostLinkTimeMS": 1200})"));
    // The configuration is a single document, so a GET that names an item is refused.
    Json withItem = LibAdapter::libRESTfulGetInterface("OAMConfig", false, {Json("x"), nullptr, nullptr, nullptr});
    EXPECT_EQ(withItem, Json::parse(R"({"status": 400, "message": "Invalid arguments."})"));
}

TEST_F(OAMFixture, StartWithFilesOfEveryKind) {
    struct Case {
        std::string content;
        int status;
        Json enable;  // of the configuration in memory afterwards
    };
    // Text that is no JSON falls back to the defaults and starts. Text that parses but fails the
    // check is refused and leaves no configuration, so Enable reads null.
    const Case cases[] = {
        {R"({"Enable": false, "EthernetInterfaceList": "ens1f0", "PassiveMode": false, "SendPktIntervalMS": 300,
             "LostLinkTimeMS": 900})", 200, false},
        {"{not json", 200, false},                                // defaults
        {R"({"Enable": true, "SendPktIntervalMS": 250})", 400, nullptr},  // fails the check
        {"[1, 2]", 400, nullptr},
    };
    // Both resets are needed for each row: a configuration or library left by the row before would
    // hide the effect of the new file.
    for (const auto& c : cases) {
        ::OAMCfg::resetForTest();
        OAMCLib::resetForTest();
        // Written here and not passed to startConfig, which takes Json and could not carry the
        // broken text.
        installFile("config/OAM.ini", c.content);
        Json r = startConfig(std::nullopt);
        EXPECT_EQ(r["status"], c.status) << c.content << r.dump();
        EXPECT_EQ(config()["Enable"], c.enable) << c.content;
        // The check comes before the library is opened, so a refused file leaves it unloaded.
        EXPECT_EQ(OAMCLib::isLoaded(), c.status == 200) << c.content;
        if (c.status == 400) {
            EXPECT_EQ(r["message"], "OAM config check failed.");
            EXPECT_TRUE(logs->has("OAM config check failed:"));
        }
    }
    // A later tolerant PATCH still sets and stores a configuration.
    EXPECT_EQ(patch(cfg(false, "ens1f0"))["status"], 200);
    // The last row left nothing in memory and an invalid file on disk; a PATCH without a tag
    // recovers from that.
    EXPECT_EQ(config()["EthernetInterfaceList"], "ens1f0");
}

TEST_F(OAMFixture, StrictPatchChecksTheTagAndRefusesADownPort) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    // Loading the configuration does not run OAM on the ports; the start of the "OAM" service
    // registers them and fills the running list.
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    EXPECT_EQ(::OAMCfg::getRunningIdxList(), (std::vector<uint32_t>{3}));
    // One tag serves all the strict requests below, because a refused PATCH leaves the
    // configuration and thus its tag unchanged.
    const std::string tag = config()["ETag"];

    // The body also lists the down port, yet the answer is about the tag: the tag is compared
    // before the ports are looked at.
    Json wrong = patch(cfg(true, "ens1f0, ens1f1"), "0123456789abcdef");
    EXPECT_EQ(wrong, Json::parse(R"({"status": 400, "message": "If-Match value is invalid"})"));
    Json spaced = patch(cfg(true, "ens1f0, ens1f1"), " " + tag);  // nothing stripped
    EXPECT_EQ(spaced["message"], "If-Match value is invalid");

    clearTrevoCalls();
    // With a matching tag the ports are checked, and one bad port refuses the whole list. The log
    // shows a single register call, so the new list was turned down before ens1f0 was registered
    // for it; that call belongs to the resume of the old configuration. Mode 0 is passive, the
    // inverse of PassiveMode.
    Json down = patch(cfg(true, "ens1f0, ens1f1"), tag);
    EXPECT_EQ(down, Json::parse(R"({"status": 400, "message": "NIC ens1f1 is not UP(LinkDown)."})"));
    // The previous port was stopped and started again; nothing was stored.
    EXPECT_EQ(trevoCalls(),
              "oam_api_port_unregister 3\noam_api_eth_port_register 3\noam_api_set_discovery_time_config 3 200 1200\n"
              "oam_api_set_mode_by_port 3 0\noam_api_set_enable_by_port 3 1\n");
    EXPECT_EQ(config()["EthernetInterfaceList"], "ens1f0");
    EXPECT_EQ((*storedFile())["EthernetInterfaceList"], "ens1f0");
    EXPECT_EQ(::OAMCfg::getRunningIdxList(), (std::vector<uint32_t>{3}));
    EXPECT_TRUE(logs->has("OAM resume result"));

    Json unknown = patch(cfg(true, "ens9"), tag);
    EXPECT_EQ(unknown["message"], "NIC 'ens9' does not exist.");

    // The same body without a tag (the reload tool) is tolerant.
    Json reload = patch(cfg(true, "ens1f0, ens1f1"));
    EXPECT_EQ(reload["status"], 200) << reload.dump();
    EXPECT_EQ((*storedFile())["EthernetInterfaceList"], "ens1f0, ens1f1");
    // "Ignored" in the log refers to the link state and not to the port: ens1f1 stays in the
    // stored list and is registered as index 4.
    EXPECT_EQ(::OAMCfg::getRunningIdxList(), (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(logs->has("NIC ens1f1 is not UP(LinkDown), ignored."));
}

TEST_F(OAMFixture, AGivenTagIsComparedWhileNoConfigurationIsLoaded) {
    installTrevo();
    // Nothing loaded yet: the tag is that of the configuration loading gives.
    Json wrong = patch(cfg(false, ""), "bogus");
    EXPECT_EQ(wrong, Json::parse(R"({"status": 400, "message": "If-Match value is invalid"})"));
    // Loading for the comparison must leave no trace: after the refusal there is still no
    // configuration in memory and no file.
    EXPECT_FALSE(::OAMCfg::getOAMCfg());
    EXPECT_FALSE(storedFile());
    // Without a file, loading gives the defaults, so their tag is the one that matches. The lost
    // time of 1300 makes the body a real change that has to be stored.
    Json right = patch(cfg(false, "", true, 200, 1300), ::OAMCfg::etagOf(::OAMCfg::defaultCfg()));
    EXPECT_EQ(right["status"], 200) << right.dump();
    EXPECT_EQ((*storedFile())["LostLinkTimeMS"], 1300);
}

TEST_F(OAMFixture, OfConcurrentPatchesWithOneTagExactlyOneChangesTheConfiguration) {
    ASSERT_EQ(startConfig(cfg(false, ""))["status"], 200);
    const std::string tag = config()["ETag"];
    constexpr int n = 100;
    // Sized before the threads start; each thread writes its own element, so the answers need no
    // lock.
    std::vector<Json> answers(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i)
        workers.emplace_back([&, i] {
            // Each thread counts itself in and spins until all 100 are there, so that the requests
            // overlap as much as possible.
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            // The lost times run from 1300 to 11200 in steps of 100. They are valid, distinct and
            // different from the stored 1200, so whichever request wins changes the tag and the
            // others no longer match.
            answers[i] = patch(cfg(false, "", true, 200, 1300 + 100 * i), tag);
        });
    for (auto& t : workers) t.join();
    int accepted = 0;
    for (const auto& a : answers) {
        if (a["status"] == 200)
            ++accepted;
        else
            EXPECT_EQ(a["message"], "If-Match value is invalid");
    }
    EXPECT_EQ(accepted, 1);
    // Memory and file have to hold the same winner; a store outside the lock could leave two
    // different ones.
    EXPECT_EQ(config()["ETag"], ::OAMCfg::etagOf(*storedFile()));
}

TEST_F(OAMFixture, TolerantPatchKeepsOnlyNamesWithPorts) {
    ASSERT_EQ(startConfig(cfg(false, ""))["status"], 200);
    auto action = std::make_shared<TimerAction>("OAM_Dynamic", Json::object());
    // Cleared so that the true expected below can be put down to the PATCH.
    action->needRefresh = false;
    ::OAMCfg::setOAMAction(action);
    // The "OAM" service was not started here; an enabling PATCH registers the ports itself. The
    // names reduce to ens9 and ens1f0, and ens9 is dropped because no port has it.
    Json r = patch(cfg(true, "ens9, ens1f0,, ens1f0 ", false, 300, 900));
    EXPECT_EQ(r["status"], 200) << r.dump();
    Json stored = *storedFile();
    EXPECT_EQ(stored["EthernetInterfaceList"], "ens1f0");
    EXPECT_EQ(stored["PassiveMode"], false);
    // PassiveMode false becomes active mode 1. The times are set before the mode.
    EXPECT_NE(trevoCalls().find("oam_api_set_discovery_time_config 3 300 900\noam_api_set_mode_by_port 3 1\n"),
              std::string::npos)
        << trevoCalls();
    EXPECT_TRUE(logs->has("Could not find NIC ens9, ignored."));
    EXPECT_TRUE(action->needRefresh);
    EXPECT_FALSE(action->underMonitor);  // enabled: refreshed on every pass
    // The tag is that of the cleaned list and not of the body sent, so a client has to read it
    // again before its next strict PATCH.
    EXPECT_EQ(config()["ETag"], ::OAMCfg::etagOf(stored));
}

TEST_F(OAMFixture, UnchangedValuesWithAnotherMemberRestartNothing) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    // Taken before the PATCH: an equal time afterwards shows that the file was not written again,
    // not even with the same content.
    const auto before = fs::last_write_time(install / "config/OAM.ini");
    clearTrevoCalls();
    Json body = cfg(true, "ens1f0");
    body["Comment"] = "kept out of the comparison";
    Json r = patch(body, config()["ETag"]);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(trevoCalls(), "");
    EXPECT_EQ(fs::last_write_time(install / "config/OAM.ini"), before);
    // Equal values end the request before the store, so the extra member is lost although the
    // answer is 200.
    EXPECT_FALSE(storedFile()->contains("Comment"));
}

TEST_F(OAMFixture, DisablingStopsThePortsAndStoresTheBodyAsItIs) {
    // A start from the file is tolerant: the down port ens1f1 is registered as well, and therefore
    // has to be unregistered below.
    ASSERT_EQ(startConfig(cfg(true, "ens1f0,ens1f1"))["status"], 200);
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    auto action = std::make_shared<TimerAction>("OAM_Dynamic", Json::object());
    ::OAMCfg::setOAMAction(action);
    clearTrevoCalls();
    // While disabled, the names are not resolved against the ports, so the spaces and the unknown
    // ens9 survive in the file. An enabling tolerant PATCH would have cleaned them.
    Json body = cfg(false, " ens1f0 ,ens9");
    body["Note"] = "stored too";
    Json r = patch(body, config()["ETag"]);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(trevoCalls(), "oam_api_port_unregister 3\noam_api_port_unregister 4\n");
    EXPECT_TRUE(::OAMCfg::getRunningIdxList().empty());
    EXPECT_EQ(*storedFile(), JsonFile::load((install / "config/OAM.ini").string()).value());
    EXPECT_EQ((*storedFile())["EthernetInterfaceList"], " ens1f0 ,ens9");
    EXPECT_EQ((*storedFile())["Note"], "stored too");
    // With OAM disabled the timer action goes under monitoring instead of being refreshed on each
    // pass.
    EXPECT_TRUE(action->underMonitor);
}

TEST_F(OAMFixture, PatchBodiesThatFailTheCheckChangeNothing) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    // A PATCH replaces the configuration and does not merge into it: one valid member alone fails
    // the check for the other four.
    Json partial = Json{{"Enable", false}};
    for (const Json& body : {partial, cfg(true, "ens1f0", true, 250)}) {
        Json r = patch(body);
        EXPECT_EQ(r, Json::parse(R"({"status": 400, "message": "OAM config check failed."})"));
    }
    EXPECT_EQ(config()["Enable"], true);
}

// A change is stored before the library is touched: one that cannot be
// written is refused and leaves memory, file and ports as they were.
TEST_F(OAMFixture, AChangeThatCannotBeStoredTouchesNothing) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    const Json before = config();
    const fs::path file = install / "config/OAM.ini";
    // Kept as text so that the file can be put back unchanged for the second half of the test.
    const std::string stored = *CommonFile::load(file.string());
    fs::remove(file);
    fs::create_directories(file / "in-the-way");  // the rename onto it fails, also for root
    clearTrevoCalls();

    // The tag matches and Enable changes, so the request passes the earlier checks and fails at
    // the store. An empty call log then shows that port 3 was not stopped first.
    Json r = patch(cfg(false, "ens1f0"), before["ETag"]);
    EXPECT_EQ(r, Json({{"status", 400}, {"message", ::OAMCfg::STORE_FAILED}}));
    EXPECT_EQ(trevoCalls(), "");
    EXPECT_EQ(::OAMCfg::getRunningIdxList(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(config(), before);

    fs::remove_all(file);
    installFile("config/OAM.ini", stored);
    // The refused attempt left the tag as it was, so the same request succeeds once the path is
    // free.
    r = patch(cfg(false, "ens1f0"), before["ETag"]);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ((*storedFile())["Enable"], false);
}

// ---------------------------------------------------------------------------
// OAM and OAMStat
// ---------------------------------------------------------------------------

TEST_F(OAMFixture, StateAndCountersOfEnabledAndOtherPorts) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0, ens1f1"))["status"], 200);
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    // Only index 3 has data here. Counters left out of the document, such as the errors, read as
    // 0.
    setTrevo({{"ports",
               {{"3",
                 {{"discovery", {{"discovery_state", 1}, {"pkt_state", 2}, {"lost_link_alarm_state", 0}}},
                  {"statistic", {{"send_pkt_cnt", 120}, {"recv_pkt_cnt", 118}, {"recv_short_pkt_cnt", 118}}}}}}}});
    // This refresh also fetches the statistics and keeps them, which the OAMStat read further down
    // relies on.
    Json up = timer("OAM", "Dynamic", PORT0);
    ASSERT_EQ(up["status"], 200) << up.dump();
    EXPECT_EQ(up["message"], Json::parse(R"({"IsOAMEnabled": true, "NICName": "ens1f0", "NICIndex": 3,
        "OAMDiscoveryState": 1, "OAMPktState": 2, "OAMLostLinkState": 0})"));
    // Link down: enabled, everything else empty.
    Json down = timer("OAM", "Dynamic", PORT1);
    EXPECT_EQ(down["message"], Json::parse(R"({"IsOAMEnabled": true, "NICName": null, "NICIndex": null,
        "OAMDiscoveryState": null, "OAMPktState": null, "OAMLostLinkState": null})"));

    // Counters of PORT0 come from the record kept by the refresh.
    clearTrevoCalls();
    Json s = read("OAMStat", PORT0);
    ASSERT_EQ(s["status"], 200) << s.dump();
    EXPECT_EQ(s["message"]["OAMSendPktCnt"], 120);
    EXPECT_EQ(s["message"]["OAMRecvShortPktCnt"], 118);
    EXPECT_EQ(s["message"]["OAMErrPktCnt"], 0);
    EXPECT_EQ(s["message"].size(), 9u);
    // An empty log proves that the counters came from the kept record and not from a new library
    // call.
    EXPECT_EQ(trevoCalls(), "");
    // PORT1: its link is down, nothing kept, so the document is empty.
    Json s1 = read("OAMStat", PORT1);
    EXPECT_EQ(s1["status"], 200);
    // Null marks a port without counters, in contrast to the 0 of a counter that was read. The
    // status stays 200, as a link that is down is no failure.
    EXPECT_EQ(s1["message"]["OAMSendPktCnt"], nullptr);
    EXPECT_TRUE(logs->has("Link is not up, no OAM information"));
    // An id without a port gives 404 on both models, apart from the 200 with empty values of a
    // known port.
    EXPECT_EQ(read("OAMStat", "0000:00:1c.0_0000:1a:00.7")["status"], 404);
    EXPECT_EQ(read("OAM", "0000:00:1c.0_0000:1a:00.7")["status"], 404);

    // Stopping the service unregisters every running port.
    clearTrevoCalls();
    EXPECT_EQ(LibAdapter::libRequestInterface("OAM", "STOP", nullptr)["status"], 200);
    // Index 4 is unregistered too: the link state decides what is shown, not whether the port is
    // running.
    EXPECT_EQ(trevoCalls(), "oam_api_port_unregister 3\noam_api_port_unregister 4\n");
}

// The timers' first passes come before the OAM service registers the ports:
// an enabled port OAM does not run on yet has no state, and that is no error.
TEST_F(OAMFixture, EnabledPortBeforeTheServiceStartsIsNoError) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    clearTrevoCalls();
    // Leaves just the lines of the first timer pass for the ERROR search below.
    logs->clear();
    Json before = timer("OAM", "Dynamic", PORT0);
    ASSERT_EQ(before["status"], 200) << before.dump();
    // Whether a port is enabled follows from the configuration alone; the discovery state also
    // needs the port to be running, so the library is not asked yet.
    EXPECT_EQ(before["message"]["IsOAMEnabled"], true);
    EXPECT_EQ(before["message"]["OAMDiscoveryState"], nullptr);
    EXPECT_EQ(trevoCalls().find("oam_api_get_discovery_info"), std::string::npos) << trevoCalls();
    // rfind with position 0 matches at the start of the line alone, so "ERROR" later in a text
    // does not count.
    for (const auto& line : logs->lines()) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;

    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    Json after = timer("OAM", "Dynamic", PORT0);
    ASSERT_EQ(after["status"], 200) << after.dump();
    EXPECT_EQ(after["message"]["NICName"], "ens1f0");
    EXPECT_NE(trevoCalls().find("oam_api_get_discovery_info 3"), std::string::npos) << trevoCalls();
}

TEST_F(OAMFixture, CountersOfAPortNotListedNeedNoLibraryCall) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f1"))["status"], 200);
    clearTrevoCalls();
    Json s = read("OAMStat", PORT0);  // no OAM object refreshed yet
    EXPECT_EQ(s["status"], 200);
    EXPECT_EQ(s["message"]["OAMSendPktCnt"], nullptr);
    // The configuration settles that the port is not listed, so the library is not called.
    EXPECT_EQ(trevoCalls(), "");
    EXPECT_TRUE(logs->has("Not enabled OAM: ['0000:00:1c.0_0000:1a:00.0'/'ens1f0']"));
    Json state = timer("OAM", "Dynamic", PORT0);
    EXPECT_EQ(state["message"]["IsOAMEnabled"], false);
    // The name stays empty although the port exists and its link is up, because OAM is not enabled
    // on it.
    EXPECT_EQ(state["message"]["NICName"], nullptr);
}

TEST_F(OAMFixture, WithoutLibraryStartsSucceedAndEnabledReadsFail) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"), false)["status"], 200);
    // Failing register calls do not fail the service. The lack of a library shows when an enabled
    // port is read, as an error and not as the empty values given before the service starts.
    EXPECT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    EXPECT_EQ(timer("OAM", "Dynamic", PORT0)["message"], "Failed to get discovery info.");
    EXPECT_EQ(read("OAMStat", PORT0)["message"], "Failed to get statistic info.");
    EXPECT_EQ(LibAdapter::libRequestInterface("OAM", "STOP", nullptr)["status"], 200);
}

TEST_F(OAMFixture, ServiceStartWithoutConfigurationIsRefused) {
    // "OAMConfig" has to be started before "OAM"; the service does not load the file or fall back
    // to defaults by itself.
    Json r = LibAdapter::libRequestInterface("OAM", "START", nullptr);
    EXPECT_EQ(r, Json::parse(R"({"status": 400, "message": "OAM configuration is empty."})"));
    EXPECT_TRUE(logs->has("OAM configuration is empty(None)."));
}

// The OAM collectors read the port of the Nic timer while that timer writes
// it: they work on a copy taken under the port's lock, so every answer is
// whole and the thread checker finds nothing.
TEST_F(OAMFixture, ReadsAgainstTheNicTimer) {
    ASSERT_EQ(startConfig(cfg(true, "ens1f0"))["status"], 200);
    ASSERT_EQ(LibAdapter::libRequestInterface("OAM", "START", nullptr)["status"], 200);
    setTrevo({{"ports",
               {{"3",
                 {{"discovery", {{"discovery_state", 1}, {"pkt_state", 2}, {"lost_link_alarm_state", 0}}},
                  {"statistic", {{"send_pkt_cnt", 120}}}}}}}});
    // Atomic because one thread sets it while the other polls it.
    std::atomic<bool> stop{false};
    std::thread nicTimer([&] {
        for (int pass = 1; !stop; ++pass) timer("Nic", "Dynamic", PORT0, pass);
    });
    // Failures are counted and checked after the join. Leaving the test early with the thread
    // still joinable would end the whole process.
    int bad = 0;
    for (int i = 0; i < 40; ++i) {
        Json state = timer("OAM", "Dynamic", PORT0, i + 1);
        // A read that met a half-written port could lack the name or take the link for down, which
        // shows up as an empty NICName.
        if (state["status"] != 200 || state["message"]["NICName"] != "ens1f0") ++bad;
        Json stat = read("OAMStat", PORT0);
        if (stat["status"] != 200 || stat["message"]["OAMSendPktCnt"] != 120) ++bad;
    }
    // Has to precede the join, which would otherwise wait for a loop that does not end.
    stop = true;
    nicTimer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(LibAdapter::libRequestInterface("OAM", "STOP", nullptr)["status"], 200);
}
