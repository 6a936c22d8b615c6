// Device facts: PCIe link, serial and part number, driver, interface flags,
// the /proc/mdstat copy.
#include <net/if.h>

#include "tests/unit/pci/PciTestSupport.h"

using namespace pcitest;

namespace {

// The addresses form a fixed layout that the tests count on: 0000:00:19.0 sits on the root bus,
// while 0000:04:00.0 hangs below root port 00:02.0, then 02:00.0, then 03:00.0. Moving a device
// changes what "two levels above" gives in the onboard port test.
class pciFacts : public PciFixture {
protected:
    // The base SetUp has to come first: it makes the host that the devices are added to and the
    // tools directory that the fake lspci is written into.
    void SetUp() override {
        PciFixture::SetUp();
        host->addFunction("", "0000:00:19.0");
        auto rp = host->addBridge("", "0000:00:02.0");
        auto down = host->addSwitch(rp, "0000:02:00.0", {"0000:03:00.0"});
        host->addFunction(down[0], "0000:04:00.0");
        // lspci prints the recorded output of the address after "-s".
        tool("lspci", "f=\"$(dirname \"$0\")/lspci.$2\"\n[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    }
    // The recording goes to tools/lspci.<address>, the name the fake script builds from its second
    // argument. A second call for the same address replaces the first recording, and an address
    // without one makes the script exit with 1, which is how tests get a failing command.
    void lspci(const std::string& address, const std::string& output) {
        std::ofstream(install / "tools" / ("lspci." + address)) << output;
    }
};

}  // namespace

// The version follows the speed of the LnkSta line and not the capability: the first case could do
// 8GT/s x16 but runs at 2.5GT/s x1, so "PCIe1.0 x1" is expected. Without a status line, a known
// speed or a width the attribute is null and not a partial text.
TEST_F(pciFacts, PcieTypeAndLanesFromTheLinkStatus) {
    struct Case {
        std::string output;
        Json expected;
    } cases[] = {
        {"\t\tLnkCap:\tPort #0, Speed 8GT/s, Width x16\n\t\tLnkSta:\tSpeed 2.5GT/s (downgraded), Width x1 (downgraded)\n",
         "PCIe1.0 x1"},
        {"\t\tLnkSta:\tSpeed 5GT/s (ok), Width x4 (ok)\n", "PCIe2.0 x4"},
        {"\t\tLnkSta:\tSpeed 8GT/s, Width x8\n", "PCIe3.0 x8"},
        {"\t\tLnkSta:\tSpeed 16GT/s (ok), Width x16 (ok)\n", "PCIe4.0 x16"},
        {"\t\tLnkSta:\tSpeed 32GT/s, Width x2\n", "PCIe5.0 x2"},
        {"\t\tLnkSta:\tSpeed 64GT/s, Width x4\n", "PCIe6.0 x4"},
        {"\t\tLnkSta:\tSpeed unknown, Width x0\n", nullptr},
        {"\t\tLnkSta:\tSpeed 8GT/s\n", nullptr},
        {"\t\tLnkCap:\tPort #0, Speed 8GT/s, Width x16\n", nullptr},  // no status line
    };
    for (const auto& c : cases) {
        lspci("0000:04:00.0", c.output);
        Probe p;
        p.setAttr("BDF", "0000:04:00.0");
        p.setPCIeTypeAndLanes();
        EXPECT_EQ(p.attrOr("PCIeTypeAndLanes"), c.expected) << c.output;
    }
    Probe unknown;
    unknown.setAttr("BDF", "0000:09:00.0");  // lspci fails
    unknown.setPCIeTypeAndLanes();
    EXPECT_TRUE(unknown.attrOr("PCIeTypeAndLanes").is_null());
}

// A device named "LOM" or of model "Vx1640" is looked up by its ancestor: 04:00.0 goes up to
// 03:00.0 and then to 02:00.0. The two recordings differ (x1 and x8), so the expected "PCIe3.0 x8"
// proves which address was asked.
TEST_F(pciFacts, OnboardPortsReportTheLinkTwoLevelsAbove) {
    lspci("0000:04:00.0", "\t\tLnkSta:\tSpeed 2.5GT/s, Width x1\n");
    lspci("0000:02:00.0", "\t\tLnkSta:\tSpeed 8GT/s, Width x8\n");
    Probe lom;
    lom.setAttr("BDF", "0000:04:00.0");
    lom.setAttr("DeviceName", "LOM");
    EXPECT_EQ(lom.getBdfUsedByQueryPCIe(), "0000:02:00.0");
    lom.setPCIeTypeAndLanes();
    EXPECT_EQ(lom.attrOr("PCIeTypeAndLanes"), "PCIe3.0 x8");

    Probe card;
    card.setAttr("BDF", "0000:04:00.0");
    card.setAttr("Model", "Vx1640");
    EXPECT_EQ(card.getBdfUsedByQueryPCIe(), "0000:02:00.0");

    Probe onRootBus;  // nothing two levels above
    onRootBus.setAttr("BDF", "0000:00:19.0");
    onRootBus.setAttr("DeviceName", "LOM");
    EXPECT_TRUE(onRootBus.getBdfUsedByQueryPCIe().is_null());
    onRootBus.setPCIeTypeAndLanes();
    EXPECT_TRUE(onRootBus.attrOr("PCIeTypeAndLanes").is_null());

    Probe plain;
    plain.setAttr("BDF", "0000:04:00.0");
    EXPECT_EQ(plain.getBdfUsedByQueryPCIe(), "0000:04:00.0");
}

// Values are trimmed ("PN-0042 " loses its blank), and without an [SN] line the Device Serial
// Number capability supplies the serial. The filler text of the third case is refused in upper and
// lower case, and a blank value also becomes null.
TEST_F(pciFacts, SerialAndPartNumbers) {
    struct Case {
        std::string output;
        Json serial, part;
    } cases[] = {
        {"\t\t\t[PN] Part number: PN-0042 \n\t\t\t[SN] Serial number: SN12345\n", "SN12345", "PN-0042"},
        {"\tCapabilities: [140 v1] Device Serial Number 00-11-22-ff-ff-33-44-55\n", "00-11-22-ff-ff-33-44-55",
         nullptr},
        {"\t\t\t[SN] Serial number: TAVRIN\n\t\t\t[PN] Part number: tavrin\n", nullptr, nullptr},
        {"\t\t\t[SN] Serial number: \n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        lspci("0000:04:00.0", c.output);
        Probe p;
        p.setAttr("BDF", "0000:04:00.0");
        p.setSerialAndPartNumber();
        EXPECT_EQ(p.attrOr("SerialNumber"), c.serial) << c.output;
        EXPECT_EQ(p.attrOr("PartNumber"), c.part) << c.output;
    }
    // A failed command or no address changes nothing.
    for (Json bdf : {Json("0000:09:00.0"), Json(nullptr)}) {
        Probe p;
        p.setAttr("BDF", bdf);
        p.setAttr("SerialNumber", "kept");
        p.setSerialAndPartNumber();
        EXPECT_EQ(p.attrOr("SerialNumber"), "kept");
    }
    lspci("0000:04:00.0", "00:00.0 Ethernet controller\n");
    // The final newline of the output is dropped; a failed command gives an empty string, not
    // null.
    EXPECT_EQ(Probe().getLspciInfo("0000:04:00.0"), "00:00.0 Ethernet controller");
    EXPECT_EQ(Probe().getLspciInfo("0000:09:00.0"), "");
}

// checkBdf comes before the driver query because it gives the probe its device; the last probe
// skips it and gets two nulls. The answer keeps its two places, so a driver without a version
// gives {"plaindrv", null}.
TEST_F(pciFacts, DriverNameAndVersion) {
    host->bindDriver("0000:04:00.0", "nicdrv", "2.1.0");
    host->bindDriver("0000:00:19.0", "plaindrv");
    Probe bound;
    ASSERT_EQ(bound.checkBdf("0000:03:00.0_0000:04:00.0"), true);
    EXPECT_EQ(bound.getDriverNameAndVersion(), Json::array({"nicdrv", "2.1.0"}));
    Probe noVersion;
    ASSERT_EQ(noVersion.checkBdf("0000:00:19.0"), true);
    EXPECT_EQ(noVersion.getDriverNameAndVersion(), Json::array({"plaindrv", nullptr}));
    Probe unbound;
    ASSERT_EQ(unbound.checkBdf("0000:00:02.0"), true);
    EXPECT_EQ(unbound.getDriverNameAndVersion(), Json::array({nullptr, nullptr}));
    EXPECT_EQ(Probe().getDriverNameAndVersion(), Json::array({nullptr, nullptr}));
}

TEST_F(pciFacts, InterfaceFlags) {
    using L = Linux::BaseLibClass;
    EXPECT_FALSE(L::isIfaceSlave("nosuchif0"));
    EXPECT_FALSE(L::isIfaceMaster("nosuchif0"));
    EXPECT_FALSE(L::isIfaceSlave(""));
    // 300 characters are far beyond the kernel's limit of 16 bytes for an interface name,
    // terminator included, so the name must give false without overrunning a buffer.
    EXPECT_FALSE(L::isIfaceMaster(std::string(300, 'x')));
    EXPECT_TRUE(L::isIfaceFlags("lo", IFF_LOOPBACK));
    EXPECT_FALSE(L::isIfaceMaster("lo"));
    EXPECT_FALSE(L::isIfaceSlave("lo"));
}

TEST_F(pciFacts, MdstatCopyLivesFiveSeconds) {
    using L = Linux::BaseLibClass;
    host->write("/proc/mdstat", "Personalities : [raid1]\nunused devices: <none>\n");
    EXPECT_EQ(L::getMdstatFileCache(), "Personalities : [raid1]\nunused devices: <none>");
    host->write("/proc/mdstat", "Personalities : \n");
    clock->advance(4);
    EXPECT_EQ(L::getMdstatFileCache(), "Personalities : [raid1]\nunused devices: <none>");
    // The copy is now 4 + 2 = 6 seconds old, past its five, so the file is read again. Only the
    // newline is cut from the new text; the blank after the colon stays.
    clock->advance(2);
    EXPECT_EQ(L::getMdstatFileCache(), "Personalities : ");
    host->remove("/proc/mdstat");
    clock->advance(6);
    EXPECT_TRUE(L::getMdstatFileCache().is_null());
}
