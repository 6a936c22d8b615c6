// The Ethernet port list and port reads on a fake host tree with fake
// outside tools (lspci, ethtool, ip).
#include <gtest/gtest.h>

#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

// Builds small PCI trees with scripted tool output and checks how the Ethernet model lists ports,
// names them and fills their documents. A list call finds the interfaces and ties ids to names,
// and later reads or timer passes combine sysfs files with the output of lspci, ethtool and ip.
// The tests change one input between calls to show which source wins and which values are kept
// from an earlier pass. The pass number given to a timer call matters, since some values are read
// again only on certain passes.
const char* const PORT = "0000:00:1c.0_0000:3b:00.0";

// Gives the tests one function with two interfaces behind a bridge. Its id is PORT for the first
// interface and PORT with _1 for the second.
class NicPorts : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        fakeNetTools();
        host->addBridge("", "0000:00:1c.0");
        FakePciIds intel;
        intel.vendor = "0x8086";
        intel.device = "0x1572";
        // The names are given as eth10 and eth3, which is also their order as texts, because '1'
        // sorts before '3'. So eth10 gets the plain id.
        portDir = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0", {"eth10", "eth3"}, intel);
        host->bindDriver("0000:3b:00.0", "i40e", "2.22.18");
    }
    // Path of the function in the fake tree. Tests append net/eth10 and a file name to change one
    // attribute between reads.
    std::string portDir;
};

// Sorts the ids so that comparisons do not depend on the order of the list. An entry that is not a
// string makes get throw and fails the test.
std::vector<std::string> listed(const Json& r) {
    std::vector<std::string> out;
    for (const auto& v : r["message"]) out.push_back(v.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(NicPorts, ListGivesTheIdsOfTheGrammar) {
    host->addFunction("", "0000:00:03.0");  // on the root bus
    addIface(host->addFunction("", "0000:00:04.0"), "ens4");
    host->addBridge("", "0000:00:01.0");
    // The port sits below a switch, but its id keeps only the two ends: 0000:00:01.0 at the root
    // and 0000:03:00.0 itself. The switch addresses 01:00.0 and 02:00.0 do not appear.
    auto down = host->addSwitch("/sys/devices/pci0000:00/0000:00:01.0", "0000:01:00.0", {"0000:02:00.0"});
    FakePciIds vx;
    vx.vendor = "0x1f0a";
    vx.device = "0x0640";
    addPort(down[0], "0000:03:00.0", {"enp3s0"}, vx);
    FakePciIds fpga = vx;
    // Same vendor as vx with another device id. This function has an interface, yet it is missing
    // from the expected list and reads as not found below.
    fpga.device = "0x0d20";
    addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.1", {"fpga0"}, fpga);
    // Platform devices have no PCI address. Their number becomes the function of a made-up one, so
    // :00 gives 0000:ff:00.0 and :02 gives 0000:ff:00.2.
    host->write("/sys/devices/platform/VKRT00C2:00/net/plat0/address", "aa:bb:cc:dd:ee:00\n");
    host->write("/sys/devices/platform/VKRT00C2:02/net/plat2/address", "aa:bb:cc:dd:ee:02\n");

    Json r = list();
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(listed(r), (std::vector<std::string>{"0000:00:01.0_0000:03:00.0", "0000:00:03.0", "0000:00:04.0",
                                                    "0000:00:1c.0_0000:3b:00.0", "0000:00:1c.0_0000:3b:00.0_1",
                                                    "0000:ff:00.0_0000:ff:00.0", "0000:ff:00.0_0000:ff:00.2"}));
    // Names sorted as texts: eth10 before eth3.
    EXPECT_EQ(Nic::getNicNameByBDF(PORT), "eth10");
    EXPECT_EQ(Nic::getNicNameByBDF(std::string(PORT) + "_1"), "eth3");
    // The reverse lookup must return the full id with its suffix, or the second interface would be
    // taken for the first.
    EXPECT_EQ(Nic::getBDFByNicName("eth3"), std::string(PORT) + "_1");
    EXPECT_EQ(Nic::getNicNameByBDF("0000:ff:00.0_0000:ff:00.2"), "plat2");
    EXPECT_EQ(Nic::getNicNameByBDF("0000:00:01.0_0000:03:00.0"), "enp3s0");
    EXPECT_FALSE(Nic::getNicNameByBDF("0000:00:04.0"));  // one-part ids have no names
    EXPECT_EQ(Nic::bdfNicNameDictRvt()->count("eth10"), 1u);

    // A bare root-bus id is listed but reads as not found; so does a missing
    // platform device.
    for (const char* id : {"0000:00:03.0", "0000:ff:00.0_0000:ff:00.5", "0000:00:1c.0_0000:3b:00.1"}) {
        Json item = read("Nic", id);
        EXPECT_EQ(item["status"], 404) << id;
        EXPECT_EQ(item["message"], "The resource does not exist.") << id;
    }
    Json plat = read("Nic", "0000:ff:00.0_0000:ff:00.2");
    ASSERT_EQ(plat["status"], 200) << plat.dump();
    EXPECT_EQ(plat["message"]["Description"], "Kolvara Platform Network Controller");
    EXPECT_EQ(plat["message"]["VendorID"], "0x1f0a");
    EXPECT_EQ(plat["message"]["RootBDF"], "0000:ff:00.0");
    EXPECT_EQ(plat["message"]["BDF"], "0000:ff:00.2");
    EXPECT_EQ(plat["message"]["Name"], "plat2");
}

// Checks that functions with a physfn entry are left out by default, are listed up to the
// configured number, and that a function once seen as physical is not classified again.
TEST_F(NicPorts, VirtualFunctionsFollowTheVfSettings) {
    addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.1", {"eth11"});
    for (int f = 2; f <= 6; ++f) {
        const std::string addr = "0000:3b:00." + std::to_string(f);
        std::string dir = addPort("/sys/devices/pci0000:00/0000:00:1c.0", addr, {"vf" + std::to_string(f)});
        // Writing a file below physfn creates the entry that marks functions 2 to 6 as virtual.
        host->write(dir + "/physfn/marker", "");
    }
    Json r = list();
    EXPECT_EQ(listed(r).size(), 3u) << r.dump();  // two interfaces of .0, one of .1, no VFs
    // A first classification as a physical function stays.
    Linux::Nic::resetLinuxNicStateForTest();
    // With a limit of 2, functions .2 and .3 are listed and .4 is not.
    installFile("config/EthernetInterface.ini", R"({"VFConfig": {"Enable": true, "NumberOfVFs": 2}})");
    r = list();
    auto ids = listed(r);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "0000:00:1c.0_0000:3b:00.2"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "0000:00:1c.0_0000:3b:00.3"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "0000:00:1c.0_0000:3b:00.4"), ids.end());
    // Zero, a number that is too large and a text are all unusable. The value is pasted in as
    // JSON, so "x" keeps its quotes and arrives as a string.
    for (const char* n : {"0", "300", "\"x\""}) {
        Linux::Nic::resetLinuxNicStateForTest();
        installFile("config/EthernetInterface.ini",
                    std::string(R"({"VFConfig": {"Enable": true, "NumberOfVFs": )") + n + "}}");
        // Three physical entries plus the five virtual functions make 8, as the limit is far above
        // five.
        EXPECT_EQ(listed(list()).size(), 8u) << n;  // counts as 128
    }
    // A function that gains a physfn entry after it was seen as physical stays.
    host->write("/sys/devices/pci0000:00/0000:00:1c.0/0000:3b:00.1/physfn/marker", "");
    // These settings no longer enable virtual functions, so .1 can be in the list only if its
    // first classification still holds.
    installFile("config/EthernetInterface.ini", "{}");
    auto again = listed(list());
    EXPECT_NE(std::find(again.begin(), again.end(), "0000:00:1c.0_0000:3b:00.1"), again.end());
}

TEST_F(NicPorts, PortReadFillsTheDocument) {
    data_("lspci_out", "");
    // The script picks its answer by the whole argument text: the plain call gives the
    // description, -vvv with -n the part and serial numbers, and -vvv alone the link state. The
    // calls must keep this argument order to match.
    tool("lspci", "d=" + data.string() + R"(
case "$*" in
"-s 3b:00.0") echo '3b:00.0 Ethernet controller: Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)' ;;
*"-vvv -n") printf '\t\t\t[PN] Part number: X710DA2\n\t\t\t[SN] Serial number: SN1234\n' ;;
*-vvv) printf '\t\tLnkSta:\tSpeed 8GT/s, Width x8\n' ;;
esac
)");
    // Of the three words in the firmware text the document keeps the first two, joined by a comma:
    // 6.01,0x80003554.
    data_("ethtool_i_eth10", "driver: i40e\nversion: 2.22.18\nfirmware-version: 6.01 0x80003554 1.1747.0\n");
    data_("ethtool_eth10", "Settings for eth10:\n\tAuto-negotiation: off\n\tLink detected: yes\n");
    data_("addr_eth10",
          "4: eth10: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000\n"
          "    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth10\n"
          "    inet 10.1.1.5/16 brd 10.1.255.255 scope global dynamic eth10\n"
          "    inet 169.254.7.9/16 scope link eth10\n"
          "    inet6 2001:db8::5/64 scope global tentative\n"
          "    inet6 fe80::1/64 scope link dadfailed\n");
    data_("route4", "default via 10.0.0.1 dev eth10 proto static\ndefault via 10.9.0.1 dev eth3\n");
    data_("route6", "default via 2001:db8::1 dev eth10 metric 1024\n");
    host->write("/var/lib/dhclient/dhclient.leases", "lease {\n  interface \"eth10\";\n  fixed-address 10.1.1.5;\n}\n");

    ASSERT_EQ(list()["status"], 200);
    Json r = read("Nic", PORT);
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["Name"], "eth10");
    EXPECT_EQ(m["NICName"], "eth10");
    EXPECT_EQ(m["RootBDF"], "0000:00:1c.0");
    EXPECT_EQ(m["BDF"], "0000:3b:00.0");
    EXPECT_EQ(m["VendorID"], "0x8086");
    EXPECT_EQ(m["Manufacturer"], "Intel");
    EXPECT_EQ(m["Description"], "Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)");
    EXPECT_EQ(m["PortType"], "Physical");
    EXPECT_EQ(m["SerialNumber"], "SN1234");
    EXPECT_EQ(m["PartNumber"], "X710DA2");
    // Derived from the LnkSta line: a speed of 8GT/s is PCIe 3.0, and the width x8 is taken over.
    EXPECT_EQ(m["PCIeTypeAndLanes"], "PCIe3.0 x8");
    EXPECT_EQ(m["DriverName"], "i40e");
    EXPECT_EQ(m["DriverVersion"], "2.22.18");
    EXPECT_EQ(m["FirmwareVersion"], "6.01,0x80003554");
    EXPECT_EQ(m["MACAddress"], "52:54:00:12:34:56");
    EXPECT_EQ(m["MTUSize"], 1500);
    EXPECT_EQ(m["NICIndex"], 7);
    EXPECT_EQ(m["LinkStatus"], "LinkUp");
    // The ethtool text above has neither speed nor duplex, so these two values have to come from
    // elsewhere, while AutoNeg follows its "off".
    EXPECT_EQ(m["SpeedMbps"], 10000);
    EXPECT_EQ(m["FullDuplex"], true);
    EXPECT_EQ(m["AutoNeg"], false);
    EXPECT_EQ(m["PortNum"], nullptr);
    EXPECT_EQ(m["WWN"], nullptr);
    EXPECT_EQ(m["DiagnosticStatus"], 0);
    EXPECT_EQ(m["IPv4Addresses"], Json::parse(R"([
        {"Address": "10.0.0.5", "SubnetMask": "255.255.255.0", "AddressOrigin": "Static", "Gateway": ["10.0.0.1"]},
        {"Address": "10.1.1.5", "SubnetMask": "255.255.0.0", "AddressOrigin": "DHCP", "Gateway": []},
        {"Address": "169.254.7.9", "SubnetMask": "255.255.0.0", "AddressOrigin": "IPv4LinkLocal", "Gateway": []}])"));
    EXPECT_EQ(m["IPv6Addresses"], Json::parse(R"([
        {"Address": "2001:db8::5", "PrefixLength": "64", "AddressOrigin": "Static", "AddressState": "Tentative",
         "Gateway": ["2001:db8::1"]},
        {"Address": "fe80::1", "PrefixLength": "64", "AddressOrigin": "LinkLocal", "AddressState": "Failed",
         "Gateway": []}])"));
    // This key is for internal use and must not reach the reader of the document.
    EXPECT_FALSE(m.contains("_local_bdfPath"));

    // The further interface: PortNum from the id, its own name.
    Json second = read("Nic", std::string(PORT) + "_1");
    ASSERT_EQ(second["status"], 200);
    EXPECT_EQ(second["message"]["Name"], "eth3");
    EXPECT_EQ(second["message"]["PortNum"], 1);
}

TEST_F(NicPorts, IdsBeyondTheListAndMalformedIds) {
    ASSERT_EQ(list()["status"], 200);
    // The function exists but has two interfaces only. The id is still answered with 200 and its
    // port number, while name, link and addresses stay empty.
    Json seven = read("Nic", std::string(PORT) + "_7");
    ASSERT_EQ(seven["status"], 200) << seven.dump();
    EXPECT_EQ(seven["message"]["PortNum"], 7);
    EXPECT_EQ(seven["message"]["Name"], nullptr);
    EXPECT_EQ(seven["message"]["LinkStatus"], nullptr);
    EXPECT_EQ(seven["message"]["IPv4Addresses"], Json::array());
    // In turn: a suffix that is not a number, a function that is absent, a relative path, a bridge
    // address alone and a doubled suffix.
    for (const char* id : {"0000:00:1c.0_0000:3b:00.0_x", "0000:00:1c.0_0000:3b:00.7", "../../etc", "0000:00:1c.0",
                           "0000:00:1c.0_0000:3b:00.0_1_2"})
        EXPECT_EQ(read("Nic", id)["status"], 404) << id;
}

TEST_F(NicPorts, ReadBeforeAnyListHasStaticFactsOnly) {
    Json r = read("Nic", PORT);
    ASSERT_EQ(r["status"], 200) << r.dump();
    // Names come from the list, so without one the name is null, while facts found through the PCI
    // path are already there.
    EXPECT_EQ(r["message"]["Name"], nullptr);
    EXPECT_EQ(r["message"]["VendorID"], "0x8086");
    EXPECT_EQ(r["message"]["PCIePath"], "/sys/devices/pci0000:00/0000:00:1c.0/0000:3b:00.0");
}

TEST_F(NicPorts, LinkStatusRules) {
    ASSERT_EQ(list()["status"], 200);
    // The rows show the order of the sources. Without UP in the flags the link is down, even if
    // ethtool says yes. With UP, ethtool decides, so its "no" beats an operstate of up. When
    // ethtool fails, operstate is used, and an unknown state gives null.
    struct Case {
        const char* flags;
        const char* ethtool;  // null: ethtool fails
        const char* operstate;
        Json status;
    } cases[] = {
        {"BROADCAST,MULTICAST", "\tLink detected: yes\n", "up", "LinkDown"},
        {"BROADCAST,UP", "\tLink detected: no\n", "up", "NoLink"},
        {"BROADCAST,UP,LOWER_UP", nullptr, "up", "LinkUp"},
        {"BROADCAST,UP", nullptr, "down", "LinkDown"},
        {"BROADCAST,UP", nullptr, "unknown", nullptr},
    };
    // Timer passes of one object: no re-validation (and no static lookups)
    // after the first.
    int pass = 1;
    for (const auto& c : cases) {
        data_("addr_eth10", std::string("4: eth10: <") + c.flags + "> mtu 1500\n");
        // Removes the text of the previous case, so that a null entry really makes ethtool fail.
        // Removing a file that is not there is no error.
        fs::remove(data / "ethtool_eth10");
        if (c.ethtool) data_("ethtool_eth10", c.ethtool);
        host->write(portDir + "/net/eth10/operstate", std::string(c.operstate) + "\n");
        Json r = timer("Nic", "Dynamic", PORT, pass++);
        ASSERT_EQ(r["status"], 200);
        EXPECT_EQ(r["message"]["LinkStatus"], c.status) << c.flags << " " << (c.ethtool ? c.ethtool : "-");
    }
    // No "ip addr show" text: null.
    fs::remove(data / "addr_eth10");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, pass)["message"]["LinkStatus"], nullptr);
}

TEST_F(NicPorts, AtMostSixtyFourAddressesAndLongHardwareAddresses) {
    ASSERT_EQ(list()["status"], 200);
    std::string text = "4: eth10: <UP> mtu 1500\n";
    for (int i = 1; i <= 70; ++i) text += "    inet 10.0.1." + std::to_string(i) + "/24 scope global eth10\n";
    data_("addr_eth10", text);
    Json r = read("Nic", PORT);
    ASSERT_EQ(r["message"]["IPv4Addresses"].size(), 64u);
    // The first 64 of the 70 addresses are kept in their order, so index 63 holds 10.0.1.64.
    EXPECT_EQ(r["message"]["IPv4Addresses"][63]["Address"], "10.0.1.64");

    // 59 characters is the length of a 20-byte InfiniBand address with its separators (40 digits
    // and 19 colons). Such an interface is not treated as Ethernet: the port still answers 200,
    // but without name and addresses.
    host->write(portDir + "/net/eth10/address", std::string(59, 'a') + "\n");
    Json ib = read("Nic", PORT);
    ASSERT_EQ(ib["status"], 200);
    EXPECT_EQ(ib["message"]["Name"], nullptr);
    EXPECT_EQ(ib["message"]["MACAddress"], nullptr);
    EXPECT_EQ(ib["message"]["IPv4Addresses"], Json::array());
}

TEST_F(NicPorts, CrashDumpMarksAnInternalErrorForGood) {
    ASSERT_EQ(list()["status"], 200);
    data_("addr_eth10", "4: eth10: <UP> mtu 1500\n");
    host->write("/proc/driver/mlx5_core/crdump/0000:3b:00.0", "123456789");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT)["message"]["DiagnosticStatus"], 0);
    // The file now has 13 characters instead of 9. The short one counted as no dump, this one sets
    // the status to 1, and the status stays 1 after the file is removed.
    host->write("/proc/driver/mlx5_core/crdump/0000:3b:00.0", "0123456789abc");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, 2)["message"]["DiagnosticStatus"], 1);
    host->remove("/proc/driver/mlx5_core/crdump/0000:3b:00.0");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, 3)["message"]["DiagnosticStatus"], 1);
}

TEST_F(NicPorts, VirtualPortsAndTheIpMonitorFlags) {
    // A VF driver makes the port virtual; between re-validations it is not read.
    FakePciIds ids;
    std::string vf = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:02.0", {"eth20"}, ids);
    host->bindDriver("0000:3b:02.0", "iavf");
    ASSERT_EQ(list()["status"], 200);
    const std::string vfId = "0000:00:1c.0_0000:3b:02.0";
    data_("addr_eth20", "9: eth20: <UP> mtu 1500\n");
    Json first = timer("Nic", "Dynamic", vfId);
    ASSERT_EQ(first["status"], 200) << first.dump();
    EXPECT_EQ(first["message"]["PortType"], "Virtual");
    EXPECT_EQ(first["message"]["MTUSize"], 1500);
    // Changes the file behind the model's back: pass 2 must still report 1500, and pass 120 reads
    // it again and gives 9000.
    host->write(vf + "/net/eth20/mtu", "9000\n");
    EXPECT_EQ(timer("Nic", "Dynamic", vfId, 2)["message"]["MTUSize"], 1500);
    EXPECT_EQ(timer("Nic", "Dynamic", vfId, 120)["message"]["MTUSize"], 9000);

    // With the IP monitor on, a port whose flags were consumed keeps its state.
    data_("addr_eth10", "4: eth10: <UP> mtu 1500\n");
    Nic::IpMonitorEnabled = true;
    // This first pass reads the port and uses up its refresh flag, so the change before pass 2
    // goes unnoticed.
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, 1)["message"]["MTUSize"], 1500);
    host->write(portDir + "/net/eth10/mtu", "9000\n");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, 2)["message"]["MTUSize"], 1500);
    // The flag is set by interface name, not by port id, and makes the next pass read the new MTU.
    Nic::setRefreshFlag("eth10");
    EXPECT_EQ(timer("Nic", "Dynamic", PORT, 3)["message"]["MTUSize"], 9000);
}

TEST_F(NicPorts, DriverVersionFromEthtoolAndBootFlag) {
    addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.2", {"eth30"});
    // The driver is bound with version 9.9.9 while ethtool reports 3.1.4, so the check below shows
    // that ethtool wins for this driver.
    host->bindDriver("0000:3b:00.2", "tlx3", "9.9.9");
    data_("ethtool_i_eth30", "driver: tlx3\nversion: 3.1.4\nfirmware-version: 2.0.1\n");
    data_("addr_eth30", "6: eth30: <UP> mtu 1500\n");
    // The value is quoted in the file, and the document must hold it without the quotes.
    host->write("/etc/sysconfig/network-scripts/ifcfg-eth30", "DEVICE=eth30\nBOOTPROTO=none\nONBOOT=\"yes\"\n");
    ASSERT_EQ(list()["status"], 200);
    Json r = read("Nic", "0000:00:1c.0_0000:3b:00.2");
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["message"]["DriverVersion"], "3.1.4");
    EXPECT_EQ(r["message"]["FirmwareVersion"], "2.0.1");
    EXPECT_EQ(r["message"]["OnBoot"], "yes");
    EXPECT_EQ(read("Nic", PORT)["message"]["OnBoot"], "");  // no interface file
}
