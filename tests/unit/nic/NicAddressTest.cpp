// Address arithmetic, origins, gateways, refresh flags and firmware-version
// formatting of the Ethernet port model.
#include <gtest/gtest.h>

#include "lib/Linux/nic/Nic.h"

namespace {

// The refresh flags and the monitor switch are static, so they are reset on both sides of a test;
// otherwise one test's raised switch would change the next one's answers.
class NicPure : public ::testing::Test {
protected:
    void SetUp() override { Linux::Nic::resetLinuxNicStateForTest(); }
    void TearDown() override { Linux::Nic::resetLinuxNicStateForTest(); }
};

}  // namespace

TEST_F(NicPure, MasksAndPrefixes) {
    // Prefixes 0 and 32 are the valid ends. Above 32, not a number, empty or null all give null,
    // not an exception.
    struct Case {
        Json prefix;
        Json mask;
    } cases[] = {{"24", "255.255.255.0"}, {"16", "255.255.0.0"}, {"0", "0.0.0.0"}, {"32", "255.255.255.255"},
                 {"33", nullptr},         {"2a", nullptr},        {nullptr, nullptr}, {"", nullptr}};
    for (const auto& c : cases) EXPECT_EQ(Nic::getMaskForNum(c.prefix), c.mask) << c.prefix.dump();
    struct Back {
        Json mask;
        std::string prefix;
    } backs[] = {{"255.255.254.0", "23"}, {"255.255.255.0", "24"}, {"255.255.255.255", ""},
                 {"0.0.0.0", ""},         {"128.0.0.0", "1"},      {42, ""}};
    for (const auto& b : backs) EXPECT_EQ(Nic::getNumForMask(b.mask), b.prefix) << b.mask.dump();
}

TEST_F(NicPure, SameNetworkSegment) {
    EXPECT_TRUE(Nic::isSameNetwokSegment("fe80::1", "fe80::2", "64", true));
    // ::1 ends in bits 01 and ::2 in 10, so they already differ at bit 127, the last one a /127
    // compares.
    EXPECT_FALSE(Nic::isSameNetwokSegment("::1", "::2", "127", true));
    EXPECT_TRUE(Nic::isSameNetwokSegment("10.0.0.1", "10.0.0.5", "24"));
    EXPECT_FALSE(Nic::isSameNetwokSegment("10.0.0.1", "192.168.1.5", "24"));
    // These two addresses share a /24, so the false result here comes from the unusable prefix
    // alone.
    EXPECT_FALSE(Nic::isSameNetwokSegment("10.0.0.1", "10.0.0.5", "33"));
    EXPECT_FALSE(Nic::isSameNetwokSegment("10.0.0.1", "10.0.0.5", ""));
    // Each octet is padded to eight digits, giving 32 characters; the IPv6 form expands the :: and
    // gives 128.
    EXPECT_EQ(Nic::getAddrBin("1.2.3.4"), "00000001000000100000001100000100");
    EXPECT_EQ(Nic::getAddrBin("::1", true), std::string(127, '0') + "1");
}

TEST_F(NicPure, AddressOrigins) {
    const std::string lease4 = "  interface \"eth0\";\n  fixed-address 10.1.1.5;\n";
    const std::string lease50 = "  interface \"eth0\";\n  fixed-address 10.1.1.50;\n";
    const std::string ownLine = "interface \"eth0\";\nfixed-address 10.1.1.5;";
    // Link-local needs the /16 as well as the 169.254 address: the same address with /8 is Static.
    // A lease counts only when it names both the interface and the address, so eth1 gets Static
    // from eth0's lease. An unreadable prefix gives null even though the lease matches.
    struct Case {
        std::string name, address, prefix, lease;
        Json origin;
    } cases[] = {
        {"eth0", "169.254.7.9", "16", "", "IPv4LinkLocal"},
        {"eth0", "169.254.7.9", "8", "", "Static"},
        {"eth0", "10.1.1.5", "24", lease4, "DHCP"},
        {"eth0", "10.1.1.5", "24", ownLine, "DHCP"},
        {"eth1", "10.1.1.5", "24", lease4, "Static"},
        {"eth0", "10.1.1.5", "x", lease4, nullptr},
        // Another lease whose address begins with this one.
        {"eth0", "10.1.1.5", "24", lease50, "Static"},
        {"eth0", "10.1.1.50", "24", lease50, "DHCP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Linux::Nic::getIPv4AddressOrigin(c.name, c.address, c.prefix, c.lease), c.origin)
            << c.address << " " << c.lease;
    // The third argument is the address line of the interface. A matching lease gives DHCPv6;
    // without one, the word dynamic separates SLAAC from Static.
    const std::string lease6 = "  interface \"eth0\";\n    iaaddr 2001:db8::5 {\n";
    EXPECT_EQ(Linux::Nic::getIPv6AddressOrigin("eth0", "fe80::1", "    inet6 fe80::1/64 scope link", ""), "LinkLocal");
    EXPECT_EQ(Linux::Nic::getIPv6AddressOrigin("eth0", "2001:db8::5", "    inet6 2001:db8::5/64 scope global", lease6),
              "DHCPv6");
    EXPECT_EQ(Linux::Nic::getIPv6AddressOrigin("eth0", "2001:db8::7", "    inet6 2001:db8::7/64 scope global dynamic", ""),
              "SLAAC");
    EXPECT_EQ(Linux::Nic::getIPv6AddressOrigin("eth0", "2001:db8::8", "    inet6 2001:db8::8/64 scope global", ""),
              "Static");
}

TEST_F(NicPure, Gateways) {
    const std::vector<std::string> lines = {"default via 10.0.0.1 dev eth0 proto static"};
    EXPECT_EQ(Linux::Nic::getGatewayInfo(lines, "10.0.0.5", "24"), Json::array({"10.0.0.1"}));
    EXPECT_EQ(Linux::Nic::getGatewayInfo(lines, "192.168.1.5", "24"), Json::array());
    const std::vector<std::string> withSrc = {"default via 172.16.0.1 dev eth0 src 10.0.0.5",
                                              "default via 172.16.0.1 dev eth0 src 10.0.0.5 metric 5"};
    EXPECT_EQ(Linux::Nic::getGatewayInfo(withSrc, "10.0.0.5", "24"), Json::array({"172.16.0.1"}));
    EXPECT_EQ(Linux::Nic::getGatewayInfo(withSrc, "10.0.0.6", "24"), Json::array());
    const std::vector<std::string> six = {"default via fe80::1 dev eth0 proto ra", "default via fe80::1 dev eth0 metric 9"};
    EXPECT_EQ(Linux::Nic::getIPv6GatewayInfo(six, "fe80::5", "64"), Json::array({"fe80::1", "fe80::1"}));
}

TEST_F(NicPure, RefreshFlagsAreReadAndClearWhileTheIpMonitorRuns) {
    // Without the IP monitor every check is true and the table is untouched.
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));
    Nic::IpMonitorEnabled = true;
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));  // created raised
    // The read before this one lowered the flag, so a caller gets true once per change.
    EXPECT_FALSE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", Nic::driverVersionFlag));
    // An index beyond the three flags of an entry answers true, which means refresh.
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", 9));
    Nic::cmdInfoFlag = false;
    auto entry = Nic::setRefreshFlag("eth0");
    EXPECT_EQ(entry, (std::array<bool, 3>{true, true, true}));
    EXPECT_TRUE(Nic::cmdInfoFlag);
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));
    EXPECT_FALSE(Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag));
    // This read creates the eth1 entry and lowers its flag 1, so the true result below has to come
    // from refreshAllNicFlag().
    Nic::checkRefreshFlag("eth1", 1);
    Nic::refreshAllNicFlag();
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0", 1));
    EXPECT_TRUE(Nic::checkRefreshFlag("eth1", 1));
}

namespace {
// Derives from the model to reach its attributes. The formatter rewrites FirmwareVersion in place,
// and fmt() sets both inputs anew, so one probe can serve all cases.
class FwProbe : public Linux::Nic {
public:
    Json fmt(const Json& maker, const Json& fw) {
        setAttr("Manufacturer", maker);
        setAttr("FirmwareVersion", fw);
        formatNicFWVersion();
        return attrOr("FirmwareVersion");
    }
};
}  // namespace

TEST_F(NicPure, FirmwareVersionFormats) {
    FwProbe p;
    // For the first maker the result is the dotted version, a comma and the hex word, whatever
    // their order in the input: "0x80b, 1.28.0" becomes "1.28.0,0x80b". For the second only the
    // dotted version remains. An empty text, or N/A without a maker, becomes null.
    struct Case {
        Json maker, fw, out;
    } cases[] = {
        {"Intel", "6.01 0x80a 1.17.0", "6.01,0x80a"},
        {"Intel", "0x80b, 1.28.0", "1.28.0,0x80b"},
        {"Intel", "1.63, 0x80c", "1.63,0x80c"},
        {"Intel", "", nullptr},
        {"Corvan", "16.27.2008 (MT_0000000080)", "16.27.2008"},
        {"Corvan", "bc 7.13.1 ncsi 7.13", "7.13.1"},
        {nullptr, "N/A", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(p.fmt(c.maker, c.fw), c.out) << c.fw.dump();
}
