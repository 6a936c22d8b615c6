// InfiniBand ports on a fake host tree: the list and the port map, the port
// read (identity, state, driver, interface values, static values), the
// port-number rule, and ids that are not found.
#include <gtest/gtest.h>

#include "tests/unit/ib/IbTestSupport.h"

using namespace ibtest;

namespace {

// Adds to the shared fixture one HCA with two ports, a bound driver and recorded output of the
// network tools. Just ib0 has recorded texts, so the checks of tool values belong to port 1.
class IbPorts : public IbFixture {
protected:
    void SetUp() override {
        IbFixture::SetUp();
        // ib0 on port 1 (dev_id 0x0, dev_port 0), ib1 on port 2 (dev_id 0x0, dev_port 1).
        addHca(kFunction, "mlx5_0", {"1", "2"}, {{"ib0", "0x0", "0"}, {"ib1", "0x0", "1"}});
        host->bindDriver(kFunction, "mlx5_core", "5.8-1.0.1");
        fakeNetTools();
        data_("ethtool_i_ib0", "driver: mlx5_core\nversion: 5.8-1.0.1\nfirmware-version: 20.31.1014\n");
        data_("ethtool_ib0", "Settings for ib0:\n\tAuto-negotiation: on\n");
        data_("addr_ib0",
              "5: ib0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 2044\n    inet 10.9.0.5/24 brd 10.9.0.255 scope global "
              "dynamic ib0\n");
        data_("route4", "default via 10.9.0.1 dev ib0 proto static\n");
        // The verbose pattern has to come first, as the second one matches anything. The address
        // is ignored, so every function gets the same description, part number and serial number.
        tool("lspci", R"(
case "$*" in
*-vvv*) printf '\t\t\t[PN] Part number: CV-HCA2P-200\n\t\t\t[SN] Serial number: CV2045X01234\n' ;;
*) echo "81:00.0 Infiniband controller: Corvan Device 101b" ;;
esac
)");
    }
    Json port(const std::string& id) { return read("Infiniband", id); }
};

TEST_F(IbPorts, ListGivesOnePortIdPerHcaPortAndFillsTheMaps) {
    Json ret = ibList();
    ASSERT_EQ(ret["status"], 200) << ret;
    // One PCI function yields two ids, which differ in the port number at their end.
    EXPECT_EQ(ret["message"], Json::array({kPort1, kPort2}));
    // The lookups take the whole port id, not a bare PCI address.
    EXPECT_EQ(::Infiniband::getNicNameByBDF(kPort1), "ib0");
    EXPECT_EQ(::Infiniband::getNicNameByBDF(kPort2), "ib1");
    EXPECT_EQ(::Infiniband::getHcaNameByBDF(kPort2), "mlx5_0");
    EXPECT_EQ(*::Infiniband::InfinibandNames(), (std::vector<Json>{"ib0", "ib1"}));
}

TEST_F(IbPorts, PortReadFillsIdentityStateDriverAndInterface) {
    ibList();
    Json ret = port(kPort1);
    ASSERT_EQ(ret["status"], 200) << ret;
    const Json& d = ret["message"];
    EXPECT_EQ(d["Id"], kPort1);
    EXPECT_EQ(d["RootBDF"], kRootPort);
    EXPECT_EQ(d["BDF"], kFunction);
    EXPECT_EQ(d["HcaName"], "mlx5_0");
    // PortID is the number at the end of the id. PortNum is a separate value: null for this port
    // and 1 for port 2.
    EXPECT_EQ(d["PortID"], 1);
    EXPECT_TRUE(d["PortNum"].is_null());
    EXPECT_EQ(d["Name"], "ib0");
    EXPECT_EQ(d["NICName"], "ib0");
    // The node GUID without its colons. It ends in 7c while the port GUID ends in 7d, so mixing up
    // the two sources would show.
    EXPECT_EQ(d["FunctionUUID"], "0x0002c90300a05a7c");
    EXPECT_EQ(d["DefaultGid"], "0xfe800000000000000002c90300a05a7d");
    // The low half of the GID, its last 16 hex digits, with a new 0x prefix.
    EXPECT_EQ(d["UUID"], "0x0002c90300a05a7d");
    EXPECT_EQ(d["BaseLid"], "0x1");
    EXPECT_EQ(d["SmLid"], "0x1");
    EXPECT_EQ(d["Lmc"], "0");
    EXPECT_EQ(d["LinkLayer"], "InfiniBand");
    EXPECT_EQ(d["CapabilityMask"], "0x2651e848");
    // The sysfs text is "5: LinkUp"; the number and the colon are cut off.
    EXPECT_EQ(d["LinkStatus"], "LinkUp");
    EXPECT_EQ(d["State"], "ACTIVE");
    EXPECT_EQ(d["MACAddress"], "00:00:10:49:fe:80:00:00:00:00:00:00:00:02:c9:03:00:a0:5a:7d");
    EXPECT_EQ(d["DriverName"], "mlx5_core");
    EXPECT_EQ(d["DriverVersion"], "5.8-1.0.1");
    EXPECT_EQ(d["FirmwareVersion"], "20.31.1014");
    EXPECT_EQ(d["MTUSize"], 2044);
    EXPECT_EQ(d["SpeedMbps"], 100000);
    EXPECT_EQ(d["FullDuplex"], true);
    EXPECT_EQ(d["AutoNeg"], true);
    ASSERT_EQ(d["IPv4Addresses"].size(), 1u) << d;
    EXPECT_EQ(d["IPv4Addresses"][0]["Address"], "10.9.0.5");
    // The recorded address line contains the word "dynamic"; the expected origin agrees with
    // "proto static" on the default route.
    EXPECT_EQ(d["IPv4Addresses"][0]["AddressOrigin"], "Static");
    EXPECT_EQ(d["IPv4Addresses"][0]["Gateway"], Json::array({"10.9.0.1"}));
    EXPECT_EQ(d["DeviceType"], "MultiFunction");
    EXPECT_EQ(d["Description"], "Corvan Device 101b");
    EXPECT_EQ(d["PortType"], "Physical");
    EXPECT_EQ(d["SerialNumber"], "CV2045X01234");
    EXPECT_EQ(d["PartNumber"], "CV-HCA2P-200");
    EXPECT_EQ(d["VendorID"], "0x15b3");
    EXPECT_EQ(d["DriverUpgradeStatus"], "Enabled");

    Json second = port(kPort2);
    ASSERT_EQ(second["status"], 200) << second;
    EXPECT_EQ(second["message"]["PortNum"], 1);
    // The second port's GID ends in 5a7e, so the value is read per port and not per HCA.
    EXPECT_EQ(second["message"]["UUID"], "0x0002c90300a05a7e");
    EXPECT_EQ(second["message"]["NICName"], "ib1");
    EXPECT_EQ(second["message"]["DeviceType"], "MultiFunction");
}

TEST_F(IbPorts, UnknownAndMalformedIdsAreNotFoundWithoutAnyCommand) {
    ibList();
    const Json notFound = Json{{"status", 404}, {"message", "The resource does not exist."}};
    // In turn: trailing text after a valid id, a port that is not a number, no port at all, a port
    // the HCA lacks, and a relative path shaped like an id.
    for (const std::string& id : {kPort1 + "x", std::string(kRootPort + "_" + kFunction + "_x"), kRootPort + "_" + kFunction,
                                 std::string(kRootPort + "_" + kFunction + "_3"), std::string("../../x_y_1")}) {
        EXPECT_EQ(port(id), notFound) << id;
    }
    // A port that vanished after the list read.
    host->remove("/sys/class/infiniband/mlx5_0");
    // The id was valid at the list read, so the 404 shows that a port read looks at the host tree
    // again and does not rely on the map alone.
    EXPECT_EQ(port(kPort2), notFound);
}

TEST_F(IbPorts, PortWithoutInterfaceAnswersItsStateWithNullInterfaceValues) {
    // Adds a second function beside the one from SetUp, with a port but no net directory. State
    // still has a value because it comes from the HCA's own port files.
    addHca("0000:81:00.1", "mlx5_1", {"1"}, {});
    ibList();
    Json ret = port(kRootPort + "_0000:81:00.1_1");
    ASSERT_EQ(ret["status"], 200) << ret;
    EXPECT_EQ(ret["message"]["State"], "ACTIVE");
    EXPECT_TRUE(ret["message"]["NICName"].is_null());
    EXPECT_TRUE(ret["message"]["MTUSize"].is_null());
    EXPECT_TRUE(ret["message"]["DriverName"].is_null());
    EXPECT_EQ(ret["message"]["DeviceType"], "MultiFunction");  // three ports below the root port now
}

// Runs on the plain fixture because IbPorts already creates mlx5_0 at this address. With two
// entries under "infiniband" the function is left out, and the list stays a successful, empty
// answer.
TEST_F(IbFixture, FunctionWithTwoHcaEntriesHasNoPorts) {
    std::string dir = addHca(kFunction, "mlx5_0", {"1"}, {});
    host->write(dir + "/infiniband/mlx5_9/node_guid", "0\n");
    Json ret = ibList();
    ASSERT_EQ(ret["status"], 200) << ret;
    EXPECT_EQ(ret["message"], Json::array());
    EXPECT_TRUE(::Infiniband::InfinibandNames()->empty());
}

TEST(IbRules, PortNumberOfAnInterface) {
    struct Case {
        std::optional<std::string> devPort, devId;
        long long port;
    };
    // The port is the interface's index plus one, since sysfs counts from 0. A dev_port of 0,
    // absent or unreadable leaves the choice to dev_id: "0" with "0x1" gives 2. With neither
    // usable the port is 1.
    const Case cases[] = {{"0", "0x1", 2},        {"1", "0x0", 2},   {std::nullopt, "0x0", 1}, {"0", "0", 1},
                          {"0x2", "0x0", 3},      {"junk", "0x1", 2}, {"1", "0xzz", 2},         {std::nullopt, std::nullopt, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(::Infiniband::portNumberOf(c.devPort, c.devId), c.port)
            << c.devPort.value_or("-") << " " << c.devId.value_or("-");
}

// Parsers refuse input they cannot split with certainty: the shortened GID "fe80::1", a state
// without a colon and one with two colons give no value. A hex number needs both the 0x prefix and
// at least one digit.
TEST(IbRules, GuidStateAndTypeTexts) {
    EXPECT_EQ(::Infiniband::guidText("0002:c903:00a0:5a7c"), "0x0002c90300a05a7c");
    auto gid = ::Infiniband::gidTexts("fe80:0000:0000:0000:0002:c903:00a0:5a7d");
    // Must hold before the next line dereferences the optional result.
    ASSERT_TRUE(gid);
    EXPECT_EQ(gid->second, "0x0002c90300a05a7d");
    EXPECT_FALSE(::Infiniband::gidTexts("fe80::1"));
    EXPECT_EQ(::Infiniband::stateText("5: LinkUp"), "LinkUp");
    EXPECT_EQ(::Infiniband::stateText("4: ACTIVE"), "ACTIVE");
    EXPECT_FALSE(::Infiniband::stateText("ACTIVE"));
    EXPECT_FALSE(::Infiniband::stateText("a:b:c"));
    EXPECT_EQ(::Infiniband::getPortType("Device 101c [Virtual Function]"), "Virtual");
    // A missing description counts as a physical port.
    EXPECT_EQ(::Infiniband::getPortType(nullptr), "Physical");
    EXPECT_TRUE(::Infiniband::isHexNumber("0x1f"));
    EXPECT_FALSE(::Infiniband::isHexNumber("0x"));
    EXPECT_FALSE(::Infiniband::isHexNumber("1f"));
}

}  // namespace
