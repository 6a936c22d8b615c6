// The team, bridge and VLANs of the demo host (sim/hosts/demo with the fake
// tools of sim/tools) read through the engine; the demo's Debian refuses
// configuration requests. Nothing here writes into the tree.
#include "lib/common/host/HostPath.h"
#include "tests/unit/netcfg/NetcfgSupport.h"

using namespace netcfgtest;

namespace {

// Two PCI addresses joined by an underscore. The part before it, 0000:00:1c.0, is what the VLAN
// test expects back as RootBDF.
const char* const ENS1F0 = "0000:00:1c.0_0000:1a:00.0";

class NetcfgDemoHost : public nictest::NicFixture {
protected:
    // The base fixture comes first, then the demo host. Team and bridge state is reset before any
    // request, so nothing kept from an earlier test in the same process can answer for this host.
    void SetUp() override {
        NicFixture::SetUp();
        useDemoHost();
        Linux::Team::resetTeamStateForTest();
        Linux::Bridge::resetBridgeStateForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kConfigClassMap));
        LibAdapter::initResourceLock(Json::parse(kTimers));
    }
    // The environment belongs to the whole process, so the variable is removed here to keep it
    // from reaching later tests.
    void TearDown() override {
        unsetenv("OLVU_SIM_FIXTURES");
        Linux::Team::resetTeamStateForTest();
        Linux::Bridge::resetBridgeStateForTest();
        NicFixture::TearDown();
    }
    // Fills the first two of the four item levels: `a` names the item or parent, `b` a VLAN id
    // under that parent. Null leaves a level unused.
    Json get(const std::string& model, bool isList, const Json& a = nullptr, const Json& b = nullptr) {
        return LibAdapter::libRESTfulGetInterface(model, isList, ItemLevels{a, b, nullptr, nullptr});
    }
};

}  // namespace

TEST_F(NetcfgDemoHost, TeamBridgeAndVlans) {
    ASSERT_EQ(list()["status"], 200);
    Json teams = get("Team", true);
    EXPECT_EQ(teams["message"], Json::array({"team00"})) << teams.dump();
    Json team = get("Team", false, "team00");
    // Fatal check, because the lines below index "message" as an object, while a refusal carries a
    // plain string there.
    ASSERT_EQ(team["status"], 200) << team.dump();
    EXPECT_EQ(team["message"]["Name"], "team0");
    EXPECT_EQ(team["message"]["Ports"], Json::array({"ens1f1"}));
    EXPECT_EQ(team["message"]["WorkMode"], "activebackup");
    EXPECT_EQ(team["message"]["OnBoot"], "yes");
    EXPECT_EQ(team["message"]["IPv4Addresses"][0]["Address"], "203.0.113.10");
    // Requests address the team by the id team00, but teamList() gives the system name team0.
    EXPECT_EQ(Linux::Team::teamList(), std::vector<std::string>{"team0"});

    Json bridges = get("Bridge", true);
    EXPECT_EQ(bridges["message"], Json::array({"bridge00"}));
    Json bridge = get("Bridge", false, "bridge00");
    ASSERT_EQ(bridge["status"], 200) << bridge.dump();
    EXPECT_EQ(bridge["message"]["Name"], "br0");
    EXPECT_EQ(bridge["message"]["Ports"], Json::array({"ens1f0"}));

    EXPECT_EQ(get("NicVlan", true, ENS1F0)["message"], Json::array({"100"}));
    Json vlan = get("NicVlan", false, ENS1F0, "100");
    ASSERT_EQ(vlan["status"], 200) << vlan.dump();
    EXPECT_EQ(vlan["message"]["Name"], "ens1f0.100");
    EXPECT_EQ(vlan["message"]["VLANEnable"], true);
    EXPECT_EQ(vlan["message"]["VLANPriority"], "Disable");
    EXPECT_EQ(vlan["message"]["OnBoot"], "yes");
    EXPECT_EQ(vlan["message"]["RootBDF"], "0000:00:1c.0");
    EXPECT_EQ(vlan["message"]["IPv4Addresses"][0]["Address"], "198.51.100.10");

    Json teamVlan = get("TeamVlan", false, "team00", "200");
    ASSERT_EQ(teamVlan["status"], 200) << teamVlan.dump();
    EXPECT_EQ(teamVlan["message"]["Name"], "team0.200");
    EXPECT_EQ(teamVlan["message"]["VLANPriority"], "Enable");
    // A VLAN that is not enabled is still found: status 200 with VLANEnable false.
    Json bridgeVlan = get("BridgeVlan", false, "bridge00", "300");
    ASSERT_EQ(bridgeVlan["status"], 200) << bridgeVlan.dump();
    EXPECT_EQ(bridgeVlan["message"]["VLANEnable"], false);
    // VLAN ids are looked up per parent: 100 exists on ens1f0, a port of br0, yet not on the
    // bridge itself.
    EXPECT_EQ(get("BridgeVlan", false, "bridge00", "100")["status"], 404);
}

TEST_F(NetcfgDemoHost, TheDemoDistributionRefusesConfiguration) {
    LibAdapter::setResource(Json{{"Vendor", "Debian"}, {"MajorVersion", "12"}}, "OS", "All", false);
    Json r = LibAdapter::libRequestInterface("Nic", "POST", R"({"LinkStatus": "LinkDown"})",
                                             ItemLevels{Json(ENS1F0), nullptr, nullptr, nullptr});
    // Compares the whole reply, so an additional field would fail the test too.
    EXPECT_EQ(r, Json::parse(R"({"status": 404, "message": "The Debian system does not support network configuration."})"));
}
