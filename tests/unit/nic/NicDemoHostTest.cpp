// The Ethernet part of the demo host (sim/hosts/demo with the fake tools of
// sim/tools and the transceiver fixture) read through the engine.
#include <gtest/gtest.h>

#include "lib/common/host/HostPath.h"
#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

class NicDemoHost : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        const fs::path src(OLVU_SOURCE_DIR);
        HostPath::setRoot((src / "sim/hosts/demo").string());
        fs::copy_file(src / "lib/Linux/config/lib.ini", install / "lib/Linux/config/lib.ini",
                      fs::copy_options::overwrite_existing);
        unsetenv("OLVU_SIM_SENKA_FIXTURE");
        setenv("OLVU_SIM_FIXTURES", (src / "sim/hosts/demo/fixtures").c_str(), 1);
        // The demo's fake tools before the test's own (which fail lspci and modinfo).
        setenv("PATH", ((src / "sim/tools").string() + ":" + std::getenv("PATH")).c_str(), 1);
        fs::remove(install / "tools/ethtool");
        CommandManage::resetForTest();
    }
    void TearDown() override {
        unsetenv("OLVU_SIM_FIXTURES");
        NicFixture::TearDown();  // points HostPath back at "/"
    }
};

}  // namespace

TEST_F(NicDemoHost, PortsAddressesAndTransceivers) {
    Json l = list();
    ASSERT_EQ(l["status"], 200) << l.dump();
    for (const char* id : {"0000:00:1c.0_0000:3b:00.0", "0000:00:1c.0_0000:3b:00.1", "0000:ff:00.0_0000:ff:00.0"})
        EXPECT_NE(std::find(l["message"].begin(), l["message"].end(), Json(id)), l["message"].end()) << id;

    Json p = timer("Nic", "Dynamic", "0000:00:1c.0_0000:3b:00.0");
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
    ASSERT_EQ(m["IPv4Addresses"].size(), 2u) << m.dump();
    EXPECT_EQ(m["IPv4Addresses"][0]["Gateway"], Json::array({"192.0.2.1"}));
    EXPECT_EQ(m["IPv4Addresses"][1]["AddressOrigin"], "DHCP");
    EXPECT_EQ(m["IPv6Addresses"][1]["AddressOrigin"], "LinkLocal");

    Json sff = timer("Sff", "Dynamic", "0000:00:1c.0_0000:3b:00.0");
    ASSERT_EQ(sff["status"], 200) << sff.dump();
    EXPECT_EQ(sff["message"]["IsSffExist"], true);
    EXPECT_EQ(sff["message"]["SpeedMatch"], true);
    Json diag = read("Diag", "0000:00:1c.0_0000:3b:00.0");
    ASSERT_EQ(diag["status"], 200);
    EXPECT_EQ(diag["message"]["TxPowerCurrentMilliwatt"], Json::array({0.56}));

    Json down = timer("Nic", "Dynamic", "0000:00:1c.0_0000:3b:00.1");
    EXPECT_EQ(down["message"]["LinkStatus"], "LinkDown");
    Json plat = timer("Nic", "Dynamic", "0000:ff:00.0_0000:ff:00.0");
    EXPECT_EQ(plat["message"]["Name"], "eth0");
    EXPECT_EQ(plat["message"]["IsSupportSff"], false);
    EXPECT_EQ(plat["message"]["Description"], "Kolvara Platform Network Controller");
}
