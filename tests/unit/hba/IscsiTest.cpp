/*
 * Checks how iSCSI functions are listed and how their documents are filled from two different
 * sysfs layouts. The fixture adds four functions of the same PCI class, of which two belong in the
 * list. Each layout test writes its files below one of those two and reads the item back, and the
 * last test takes files and driver away to see which values become null or empty.
 */
#include <gtest/gtest.h>

#include "tests/unit/hba/HbaTestSupport.h"

namespace {

using hbatest::kPort;

// The four functions differ in vendor: two have 0x10df, one has 0x8086 and one has 0x1f0a.
// Directories are kept only for the first two, because the tests write host files below them. Each
// of these has its own driver, qla4xxx or be2iscsi.
class IscsiPorts : public hbatest::HbaFixture {
protected:
    void SetUp() override {
        HbaFixture::SetUp();
        FakePciIds ids;
        ids.cls = "0x010000";
        ids.vendor = "0x10df";
        ids.device = "0x0722";
        firstDir = host->addFunction(kPort, "0000:3c:00.2", ids);
        secondDir = host->addFunction(kPort, "0000:3c:00.3", ids);
        FakePciIds intel = ids;
        intel.vendor = "0x8086";
        host->addFunction(kPort, "0000:3d:00.0", intel);
        FakePciIds maker = ids;
        maker.vendor = "0x1f0a";
        host->addFunction(kPort, "0000:3e:00.0", maker);
        lspci("3c:00.2", "3c:00.2 SCSI storage controller: Emlor OneConnect 10Gb iSCSI Initiator (be3) (rev 01)");
        host->bindDriver("0000:3c:00.2", "qla4xxx", "5.04.00-k6");
        host->bindDriver("0000:3c:00.3", "be2iscsi", "11.4.0.1");
    }
    std::string firstDir, secondDir;
};

TEST_F(IscsiPorts, ListLeavesOutIntelAndMakerFunctions) {
    Json r = list("iSCSI");
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(listed(r), (std::vector<std::string>{"0000:00:1c.0_0000:3c:00.2", "0000:00:1c.0_0000:3c:00.3"}));
}

// In this layout every value sits directly below scsi_host. The state "LINK UP" is reworded to
// "Link up", and the blanks around the firmware version are trimmed.
TEST_F(IscsiPorts, FirstLayoutReadsTheScsiHost) {
    const std::string p = firstDir + "/host12/scsi_host/host12/";
    host->write(p + "mac_address", "00:0e:1e:aa:bb:cc\n");
    host->write(p + "adapter_state", "LINK UP\n");
    host->write(p + "adapter_iqn", "iqn.2000-04.com.example:host12\n");
    host->write(p + "ip_address", "192.0.2.10\n");
    host->write(p + "netmask", "255.255.255.0\n");
    host->write(p + "fw_version", "  5.04.01  \n");
    Json r = read("iSCSI", "0000:00:1c.0_0000:3c:00.2");
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["Description"], "Emlor OneConnect 10Gb iSCSI Initiator (be3) (rev 01)");
    EXPECT_EQ(m["Manufacturer"], "Emlor");
    EXPECT_EQ(m["DriverName"], "qla4xxx");
    EXPECT_EQ(m["DriverVersion"], "5.04.00-k6");
    EXPECT_EQ(m["MACAddress"], "00:0e:1e:aa:bb:cc");
    EXPECT_EQ(m["LinkStatus"], "Link up");
    EXPECT_EQ(m["InitiatorName"], "iqn.2000-04.com.example:host12");
    // There is no gateway file, so the entry keeps its Gateway key with null instead of leaving it
    // out.
    EXPECT_EQ(m["IPv4Addresses"],
              Json::parse(R"([{"Address": "192.0.2.10", "SubnetMask": "255.255.255.0", "Gateway": null}])"));
    EXPECT_EQ(m["IPv6Addresses"], Json::array());
    EXPECT_EQ(m["FirmwareVersion"], "5.04.01");
    // None of these has a file in this test, so they must be present as null rather than hold a
    // default.
    for (const char* k : {"LinkSpeed", "VLANEnable", "VLANId", "VLANPriority", "PortNumber"})
        EXPECT_EQ(m[k], nullptr) << k;
}

// Here the values are spread over three places: port data below iscsi_host, address and VLAN data
// below iscsi_iface, and the firmware version below scsi_host.
TEST_F(IscsiPorts, SecondLayoutReadsTheInterface) {
    const std::string h = secondDir + "/host12/";
    host->write(h + "iscsi_host/host12/hwaddress", "00:90:fa:11:22:33\n");
    host->write(h + "iscsi_host/host12/port_state", "LINK DOWN\n");
    host->write(h + "iscsi_host/host12/initiatorname", "iqn.1990-07.com.example:be\n");
    host->write(h + "iscsi_host/host12/port_speed", "10 Gbps\n");
    const std::string i = h + "iscsi_iface/ipv4-iface-12-0/";
    host->write(i + "ipaddress", "198.51.100.7\n");
    host->write(i + "subnet", "255.255.0.0\n");
    host->write(i + "gateway", "198.51.100.1\n");
    host->write(i + "vlan_enabled", "enable\n");
    host->write(i + "vlan_id", "20\n");
    host->write(i + "vlan_priority", "3\n");
    host->write(h + "scsi_host/host12/beiscsi_fw_ver", "11.4.204.25\n");
    Json r = read("iSCSI", "0000:00:1c.0_0000:3c:00.3");
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["MACAddress"], "00:90:fa:11:22:33");
    EXPECT_EQ(m["LinkStatus"], "Link down");
    // The speed "10 Gbps" becomes the number 10, while the VLAN id and priority stay text as read.
    EXPECT_EQ(m["LinkSpeed"], 10);
    EXPECT_EQ(m["VLANEnable"], "enable");
    EXPECT_EQ(m["VLANId"], "20");
    EXPECT_EQ(m["VLANPriority"], "3");
    EXPECT_EQ(m["IPv4Addresses"][0]["Gateway"], "198.51.100.1");
    EXPECT_EQ(m["FirmwareVersion"], "11.4.204.25");
}

TEST_F(IscsiPorts, HostWithoutFilesAndMissingDriver) {
    // The one file written is not one the model reads, so the host exists but has nothing to tell.
    // It still yields one IPv4 entry with every value null.
    host->write(firstDir + "/host3/scsi_host/host3/unrelated", "x\n");
    Json r = read("iSCSI", "0000:00:1c.0_0000:3c:00.2");
    ASSERT_EQ(r["status"], 200);
    EXPECT_EQ(r["message"]["IPv4Addresses"],
              Json::parse(R"([{"Address": null, "SubnetMask": null, "Gateway": null}])"));
    EXPECT_EQ(r["message"]["LinkStatus"], nullptr);
    // With the driver link gone the address list is empty, although the host directory is still
    // there. An entry of nulls therefore means a host without addresses, and an empty list here
    // means no driver.
    host->remove(firstDir + "/driver");
    r = read("iSCSI", "0000:00:1c.0_0000:3c:00.2");
    EXPECT_EQ(r["message"]["DriverName"], nullptr);
    EXPECT_EQ(r["message"]["IPv4Addresses"], Json::array());
    // A function that was never added is an error, unlike one that merely lacks a driver.
    EXPECT_EQ(read("iSCSI", "0000:00:1c.0_0000:3c:00.6")["status"], 404);
}

}  // namespace
