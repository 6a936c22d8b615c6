// Direct-attached disks: discovery, port words, ids and validation.
#include "tests/unit/pci/PciTestSupport.h"

using namespace pcitest;

namespace {

// These tests attach disks to SATA and SAS controllers in several ways and follow the ids made
// from them. An id such as PCH_0000:00:11.4_ata1 joins a prefix, the controller's address and a
// port word. getBdfInfo lists the ids, getDiskItemByName finds the id of a device name but needs
// the snapshot of an earlier discovery, and getDiskNameByPort leads from a port word back to the
// disk. checkBdf accepts an id only while its disk is there. The disk calls choose the keys after
// the semicolon, here 0x0106 and 0x0107.
constexpr const char* PCH_KEYS = "0x0104;0x0106,0x0107";

// Sets the class alone; the other ids keep their FakePciIds defaults, which is where the expected
// VendorID 0x1af4 comes from.
FakePciIds cls(const std::string& c) {
    FakePciIds i;
    i.cls = c;
    return i;
}

class pciDisk : public PciFixture {
protected:
    void SetUp() override {
        PciFixture::SetUp();
        host->addFunction("", "0000:00:11.4", cls("0x010601"));  // SATA, on the root bus
        // The numbers are the ATA port and the SCSI host: 1 and 4 give the directory ata1/host4.
        host->addAtaDisk("0000:00:11.4", 1, 4, "sda");
        host->addAtaDisk("0000:00:11.4", 2, 5, "sdb");
        host->addFunction("", "0000:00:17.0", cls("0x010700"));  // SAS without SAS ports
        host->addHostDisk("0000:00:17.0", 0, "sdc");
        host->addFunction("", "0000:b4:04.0", cls("0x010700"));  // SAS, disk on PHY 0
        host->addSasDisk("0000:b4:04.0", 7, 0, 0, "sdd");
        auto rp = host->addBridge("", "0000:5d:00.0");            // SAS behind a root port and an expander
        host->addFunction(rp, "0000:5e:00.0", cls("0x010700"));
        // Host 9, port 1 and PHY 3; the final true puts an expander in between, so the disk's port
        // becomes port-9:0:1 below expander-9:0.
        host->addSasDisk("0000:5e:00.0", 9, 1, 3, "sde", true);
        // A network function, so that an id naming a controller of the wrong class can be tried.
        host->addFunction("", "0000:00:19.0", cls("0x020000"));
    }
};

}  // namespace

TEST_F(pciDisk, DiscoveryNamesEveryDirectDisk) {
    Probe pch(PCH_KEYS);
    pch.getBdfInfo("PCH", true, true);
    // The port word depends on how the disk is attached: ata with the port number, disk with the
    // PHY number on SAS ports, and host with the host number where there are no SAS ports. The
    // disk on PHY 3 is therefore disk3, although its port number is 1.
    EXPECT_EQ(itemsOf(pch), (std::vector<std::string>{
                                "PCH_0000:00:11.4_ata1",
                                "PCH_0000:00:11.4_ata2",
                                "PCH_0000:00:17.0_host0",
                                "PCH_0000:5e:00.0_disk3",
                                "PCH_0000:b4:04.0_disk0",
                            }));
}

TEST_F(pciDisk, DiskIdsFromDeviceNames) {
    Probe pch(PCH_KEYS);
    // Before any discovery there is no snapshot to find controllers in.
    EXPECT_EQ(pch.getBdfIndex({"", "sys", "devices", "pci0000:00", "0000:00:11.4", "ata1"}), -1);
    EXPECT_TRUE(pch.getDiskItemByName("sda").is_null());

    // Gives the lookups below a snapshot in which to find the controllers.
    pch.getBdfInfo("PCH", true, true);
    struct Case {
        std::string name;
        Json id;
    } cases[] = {
        {"sda", "PCH_0000:00:11.4_ata1"},
        {"/dev/sdb", "PCH_0000:00:11.4_ata2"},
        {"sdc", "PCH_0000:00:17.0_host0"},
        {"sdd", "PCH_0000:b4:04.0_disk0"},
        {"sde", "PCH_0000:5e:00.0_disk3"},  // controller one level deeper than the others
        {"sdz", nullptr},
        {"..", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(pch.getDiskItemByName(c.name), c.id) << c.name;
    // The second argument replaces the prefix, which is PCH when left out.
    EXPECT_EQ(pch.getDiskItemByName("sdd", "X"), "X_0000:b4:04.0_disk0");
}

TEST_F(pciDisk, PresentDiskOfAPortWord) {
    using L = Linux::BaseLibClass;
    // The answer is the number from the port word and the disk's name; if there is no such disk,
    // or the word is malformed, it is an empty array.
    EXPECT_EQ(L::getDiskNameByPort("0000:00:11.4", "ata1"), Json::array({1, "sda"}));
    EXPECT_EQ(L::getDiskNameByPort("0000:00:11.4", "ata2"), Json::array({2, "sdb"}));
    EXPECT_EQ(L::getDiskNameByPort("0000:00:17.0", "host0"), Json::array({0, "sdc"}));
    EXPECT_EQ(L::getDiskNameByPort("0000:b4:04.0", "disk0"), Json::array({0, "sdd"}));
    EXPECT_EQ(L::getDiskNameByPort("0000:5e:00.0", "disk3"), Json::array({3, "sde"}));
    // Besides absent ports, this covers words without a number and values with path steps, which
    // must not reach another controller's directory.
    for (auto [bdf, port] : std::vector<std::pair<std::string, std::string>>{
             {"0000:00:11.4", "ata9"},
             {"0000:b4:04.0", "disk5"},
             {"0000:00:11.4", "../../0000:00:17.0/host0"},
             {"0000:00:11.4", "ata"},
             {"0000:00:11.4", "atax"},
             {"../..", "ata1"},
         })
        EXPECT_EQ(L::getDiskNameByPort(bdf, port), Json::array()) << bdf << " " << port;

    // The path starts at the controller and ends with a slash; an unknown PHY gives an empty
    // string.
    EXPECT_EQ(L::getDiskPortInfoByPhyPort("0000:b4:04.0", "0"), "0000:b4:04.0/host7/port-7:0/");
    EXPECT_EQ(L::getDiskPortInfoByPhyPort("0000:5e:00.0", "3"),
              "0000:5e:00.0/host9/port-9:0/expander-9:0/port-9:0:1/");
    EXPECT_EQ(L::getDiskPortInfoByPhyPort("0000:b4:04.0", "1"), "");

    EXPECT_EQ(L::getDiskFullHostPath("0000:00:11.4", "ata1"), "/sys/devices/pci0000:00/0000:00:11.4/ata1/host4");
    EXPECT_EQ(L::getDiskFullHostPath("0000:00:11.4", "ata7"), "");
}

TEST_F(pciDisk, CheckBdfOfDiskIds) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"PCH_0000:00:11.4_ata1", true},
        {"PCH_0000:00:17.0_host0", true},
        {"PCH_0000:b4:04.0_disk0", true},
        {"PCH_0000:00:11.4_ata3", false},   // no disk on that port
        {"PCH_0000:00:19.0_ata1", false},   // not a disk controller
        {"PCH_0000:00:11.4_sda", false},    // not a port word
        {"PCH_0000:00:11.4_ata1_x", false},
        {"PCH_0000:00:11.4_ata1/../..", false},
    };
    for (const auto& c : cases) {
        Probe p(PCH_KEYS);
        EXPECT_EQ(p.checkBdf(c.id, "PCH", true, true), c.ok) << c.id;
    }
    Probe p(PCH_KEYS);
    ASSERT_EQ(p.checkBdf("PCH_0000:b4:04.0_disk0", "PCH", true, true), true);
    EXPECT_EQ(p.attrOr("RootBDF"), "0000:b4:04.0");
    // For a disk id BDF holds the port word and not an address; the controller's address is in
    // RootBDF, and PCIePath and VendorID are the controller's as well.
    EXPECT_EQ(p.attrOr("BDF"), "disk0");
    EXPECT_EQ(p.attrOr("PCIePath"), "/sys/devices/pci0000:b4/0000:b4:04.0");
    EXPECT_EQ(p.attrOr("VendorID"), "0x1af4");

    // The port directory is gone: the disk id no longer validates.
    host->remove("/sys/devices/pci0000:b4/0000:b4:04.0/host7/port-7:0");
    Probe gone(PCH_KEYS);
    EXPECT_EQ(gone.checkBdf("PCH_0000:b4:04.0_disk0", "PCH", true, true), false);
}

// Starts without the controllers of pciDisk, so the RAID function is the only one in the tree.
class pciAhci : public PciFixture {};

TEST_F(pciAhci, RaidControllerIsFoundAlone) {
    FakePciIds raid;
    raid.cls = "0x010400";
    raid.vendor = "0x8086";
    host->addFunction("", "0000:00:1f.2", raid);
    // Neither half of the keys matches class 0x010400, so the controller can be found only through
    // its binding to the ahci driver.
    Probe pch("0x0108;0x0106");
    EXPECT_EQ(pch.getAhciBdfInfo(), Json::array());  // not yet bound: searched again next time

    host->bindDriver("0000:00:1f.2", "ahci");
    host->addAtaDisk("0000:00:1f.2", 3, 2, "sda");
    // The entry is the device's path below the driver, with its class value appended after
    // "class:". The same object finds it now, so the empty result from before was not kept.
    EXPECT_EQ(pch.getAhciBdfInfo(), Json::array({"/sys/bus/pci/drivers/ahci/0000:00:1f.2/class:0x010400"}));
    pch.getBdfInfo("PCH", true, true);
    EXPECT_EQ(itemsOf(pch), std::vector<std::string>{"PCH_0000:00:1f.2_ata3"});

    // Accepted without a class match, with its identity filled.
    Probe check("0x0108;0x0106");
    EXPECT_EQ(check.checkBdf("PCH_0000:00:1f.2_ata3", "PCH", true, true), true);
    EXPECT_EQ(check.attrOr("VendorID"), "0x8086");
}
