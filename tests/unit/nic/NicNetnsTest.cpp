// Real interfaces: veth pairs and a bridge in a network namespace of this
// test process, read as the interfaces of fake PCI functions.
//
// How: the namespace is made with "ip netns add" (a name holding the pid,
// deleted at the end even on failure). A worker thread joins it with setns
// (namespaces belong to the thread; the tools it starts inherit them) and
// mounts a sysfs instance inside the fake host tree: a sysfs mounted from
// within a network namespace shows that namespace's interfaces. The fake
// function's net/<name> entries point into that mount, so the port reader
// sees real sysfs attributes, and "ip" run from the thread sees the real
// addresses and routes.
#include "lib/common/text/StrUtil.h"
#include "tests/unit/nic/NicNetnsSupport.h"

using namespace nictest;

TEST_F(NicNetns, VethPortsShowRealAddressesRoutesAndLinkState) {
    Json listed, a, c;
    inNamespace([&] {
        listed = list();
        a = read("Nic", PORT_A);
        c = read("Nic", PORT_C);
    });
    ASSERT_EQ(listed["status"], 200) << listed.dump();
    EXPECT_EQ(listed["message"], Json::array({PORT_A, PORT_C}));
    ASSERT_EQ(a["status"], 200) << a.dump();
    const Json& m = a["message"];
    EXPECT_EQ(m["Name"], "vethA");
    EXPECT_EQ(m["MTUSize"], 1400);
    EXPECT_TRUE(m["MACAddress"].is_string() && m["MACAddress"].get<std::string>().size() == 17) << m["MACAddress"];
    EXPECT_TRUE(m["NICIndex"].is_number_integer());
    // No ethtool on the host: the link comes from the real operstate.
    EXPECT_EQ(m["LinkStatus"], "LinkUp");
    EXPECT_EQ(m["SpeedMbps"], 10000);
    EXPECT_EQ(m["FullDuplex"], true);
    EXPECT_EQ(m["DriverName"], nullptr);
    // In the order "ip" prints them: the kernel lists a subnet's secondary
    // address after the other primaries.
    EXPECT_EQ(m["IPv4Addresses"], Json::parse(R"([
        {"Address": "192.0.2.10", "SubnetMask": "255.255.255.0", "AddressOrigin": "Static", "Gateway": ["192.0.2.1"]},
        {"Address": "198.51.100.7", "SubnetMask": "255.255.255.0", "AddressOrigin": "Static", "Gateway": []},
        {"Address": "192.0.2.20", "SubnetMask": "255.255.255.0", "AddressOrigin": "DHCP", "Gateway": ["192.0.2.1"]}])"));
    const Json& v6 = m["IPv6Addresses"];
    ASSERT_EQ(v6.size(), 2u) << v6.dump();
    EXPECT_EQ(v6[0], Json::parse(R"({"Address": "2001:db8:1::10", "PrefixLength": "64", "AddressOrigin": "Static",
                                     "AddressState": "Preferred", "Gateway": ["2001:db8:1::1"]})"));
    EXPECT_EQ(v6[1]["AddressOrigin"], "LinkLocal");
    EXPECT_TRUE(text::startsWith(v6[1]["Address"].get<std::string>(), "fe80::"));

    ASSERT_EQ(c["status"], 200) << c.dump();
    EXPECT_EQ(c["message"]["Name"], "vethC");
    EXPECT_EQ(c["message"]["LinkStatus"], "LinkDown");
    EXPECT_EQ(c["message"]["SpeedMbps"], nullptr);  // read only while the link is up
    EXPECT_EQ(c["message"]["IPv4Addresses"], Json::array());
}
