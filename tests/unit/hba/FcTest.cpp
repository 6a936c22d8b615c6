/*
 * Checks how Fibre Channel ports are told apart and turned into documents. The first tests call
 * the text helpers directly with tables of input and expected output. The others build a fake PCI
 * tree with three functions below one port, add drivers, fc_host files and lspci answers as
 * needed, and then ask for lists and items through the library adapter. Files are changed between
 * requests, so a later answer must follow the current tree and not an earlier one.
 */
#include <gtest/gtest.h>

#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/HBAAndCNA/HBAMethodsClass.h"
#include "tests/unit/hba/HbaTestSupport.h"

namespace {

using hbatest::kPort;
using Methods = Linux::HBAMethodsClass;

TEST(HbaText, WwnNormalisation) {
    // A "0x" or "0X" prefix is dropped, the rest is upper-cased and cut into pairs, and an odd
    // last digit stands alone: "abcde" gives "AB:CD:E". Digits that are all zero or all F mean no
    // name and give null, so "0XFFFF" is null. A bare "0x" leaves nothing and gives "", not null.
    const std::vector<std::pair<Json, Json>> cases{
        {nullptr, nullptr},
        {"0x10000090fa1b2c3d", "10:00:00:90:FA:1B:2C:3D"},
        {"20000090fa1b2c3d", "20:00:00:90:FA:1B:2C:3D"},
        {"0x0000000000000000", nullptr},
        {"ffffffffffffffff", nullptr},
        {"0XFFFF", nullptr},
        {"0x", ""},
        {"abcde", "AB:CD:E"},
        {"ab", "AB"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Methods::handleWWN(in), out) << in.dump();
}

TEST(HbaText, LinkSpeedAndStatus) {
    // The number has to stand as a word of its own: "16 Gbit" gives 16, but "8Gbit" gives 0. Null
    // stays null, which keeps a missing value apart from an unreadable one.
    const std::vector<std::pair<Json, Json>> speeds{
        {nullptr, nullptr}, {"16 Gbit", 16}, {"unknown", 0}, {"Unknown", 0}, {"", 0}, {"8Gbit", 0}, {"32", 32}};
    for (const auto& [in, out] : speeds) EXPECT_EQ(Methods::handleLinkSpeed(in), out) << in.dump();
    // Only some states are translated: "Operational" counts as "Online", "Link Down" loses its
    // space and "unknown" becomes null. Others, such as "Blocked", pass through unchanged.
    const std::vector<std::pair<Json, Json>> states{{nullptr, nullptr},     {"Online", "Online"},
                                                    {"Operational", "Online"}, {"Link Down", "LinkDown"},
                                                    {"unknown", nullptr},  {"Offline", "Offline"},
                                                    {"Blocked", "Blocked"}};
    for (const auto& [in, out] : states) EXPECT_EQ(FCoE::handStatus(in), out) << in.dump();
}

TEST(HbaText, FirmwareFromSymbolicName) {
    using F = Linux::FCoE;
    EXPECT_EQ(F::firmwareFromSymbolicName("Emlor LPe32002 FV12.8.340.8 DV12.8.0.10 HN:x OS:Linux"), "12.8.340.8");
    EXPECT_EQ(F::firmwareFromSymbolicName("QLE2692 FW:v8.08.231 DVR:v10.02"), "8.08.231");
    // With three markers in one name, FW_RELEASE wins although it comes last, so the choice goes
    // by marker and not by position. The "v" before a number, as in "FW:v8.08.231", is not part of
    // the version.
    EXPECT_EQ(F::firmwareFromSymbolicName("A FW:v1.0 FV2.0 FW_RELEASE:3.0 x"), "3.0");
    EXPECT_EQ(F::firmwareFromSymbolicName("no markers here"), nullptr);
}

// All three functions carry class 0x0c0400, so the class code cannot separate the two kinds.
// Function .0 is plain FC, .1 is FCoE by its vendor and device ids, and .2 is FCoE only through
// the words of its lspci description.
class FcPorts : public hbatest::HbaFixture {
protected:
    void SetUp() override {
        HbaFixture::SetUp();
        FakePciIds fc;
        fc.cls = "0x0c0400";
        fc.vendor = "0x10df";
        fc.device = "0xe300";
        fc.subVendor = "0x10df";
        fc.subDevice = "0xe310";
        fc.numaNode = "0";
        fcDir = host->addFunction(kPort, "0000:3b:00.0", fc);
        FakePciIds fcoe = fc;
        fcoe.vendor = "0x1f0a";
        fcoe.device = "0x0311";  // FCoE by the chip-model table
        fcoeDir = host->addFunction(kPort, "0000:3b:00.1", fcoe);
        FakePciIds described = fc;
        described.device = "0xe301";
        host->addFunction(kPort, "0000:3b:00.2", described);
        lspci("3b:00.0", "3b:00.0 Fibre Channel: Emlor Corporation LPe32000 Fibre Channel Host Adapter (rev 01)");
        lspci("3b:00.1", "3b:00.1 Fibre Channel: Tavrin Fx310 Converged Network Adapter");
        lspci("3b:00.2", "3b:00.2 Fibre Channel: Emlor Corporation OneConnect FCoE Initiator (rev 10)");
    }
    // An fc_host under a host of the function.
    void addFcHost(const std::string& dir, const std::string& h) {
        // The host name appears twice in the path, as in sysfs: host9 gives
        // <dir>/host9/fc_host/host9/port_name.
        const std::string p = dir + "/" + h + "/fc_host/" + h + "/";
        host->write(p + "port_name", "0x10000090fa1b2c3d\n");
        host->write(p + "node_name", "0x20000090fa1b2c3d\n");
        host->write(p + "port_id", "0x0A1B00\n");
        host->write(p + "fabric_name", "0x0\n");
        host->write(p + "speed", "16 Gbit\n");
        host->write(p + "port_state", "Online\n");
        host->write(p + "port_type", "NPort (fabric via point-to-point)\n");
        host->write(p + "symbolic_name", "Emlor LPe32002-M2 FV12.8.340.8 DV12.8.0.10 HN:node1 OS:Linux\n");
    }
    std::string fcDir, fcoeDir;
};

TEST_F(FcPorts, ListsSplitByKind) {
    Json fc = list("FC");
    ASSERT_EQ(fc["status"], 200) << fc.dump();
    EXPECT_EQ(listed(fc), std::vector<std::string>{"0000:00:1c.0_0000:3b:00.0"});
    Json fcoe = list("FCoE");
    EXPECT_EQ(listed(fcoe), (std::vector<std::string>{"0000:00:1c.0_0000:3b:00.1", "0000:00:1c.0_0000:3b:00.2"}));
    // A function that disappears drops out of the class lists.
    host->removeFunction("0000:3b:00.2");
    // Called after the tree has changed and before the next list, which is expected to show the
    // change.
    Linux::BaseLibClass::setBdfRefreshTime();
    EXPECT_EQ(listed(list("FCoE")), std::vector<std::string>{"0000:00:1c.0_0000:3b:00.1"});
}

// The first text begins with "FCoE" and still counts as FC, because a match at the very start is
// ignored. The second has "fcoe" further in, which counts whatever its case. The same probe object
// is used throughout, so a description kept from the first call would fail the second check.
// Address .7 was never added and gives the error kind.
TEST_F(FcPorts, DescriptionOnlyCountsAfterItsFirstCharacter) {
    Linux::FC probe;
    lspci("3b:00.0", "3b:00.0 Fibre Channel: FCoE-like first word adapter");
    EXPECT_EQ(probe.classify("0000:00:1c.0_0000:3b:00.0"), FCoE::FC_resource);
    lspci("3b:00.0", "3b:00.0 Fibre Channel: Converged fcoe adapter");
    EXPECT_EQ(probe.classify("0000:00:1c.0_0000:3b:00.0"), FCoE::FCoE_resource);
    EXPECT_EQ(probe.classify("0000:00:1c.0_0000:3b:00.7"), FCoE::ERROR_resource);
}

TEST_F(FcPorts, ItemReadFillsTheDocument) {
    host->bindDriver("0000:3b:00.0", "lpfc", "14.0.0.4");
    addFcHost(fcDir, "host9");
    // Compared as text, "host10" comes before "host9" because '1' is less than '9', so the last
    // name is not the highest number. Both hosts hold the same values, which leaves PortName to
    // show which one was taken.
    addFcHost(fcDir, "host10");
    Json r = read("FC", "0000:00:1c.0_0000:3b:00.0");
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["RootBDF"], "0000:00:1c.0");
    EXPECT_EQ(m["BDF"], "0000:3b:00.0");
    EXPECT_EQ(m["VendorID"], "0x10df");
    EXPECT_EQ(m["Manufacturer"], "Emlor");
    // The fixture set NUMA node 0, and the document reports it as socket 1.
    EXPECT_EQ(m["Socket"], 1);
    EXPECT_EQ(m["Description"], "Emlor Corporation LPe32000 Fibre Channel Host Adapter (rev 01)");
    EXPECT_EQ(m["DriverName"], "lpfc");
    EXPECT_EQ(m["DriverVersion"], "14.0.0.4");
    EXPECT_EQ(m["PortName"], "host9");  // sorts last as "ls" lists them
    EXPECT_EQ(m["WWN"], (Json{{"WWPN", "10:00:00:90:FA:1B:2C:3D"}, {"WWNN", "20:00:00:90:FA:1B:2C:3D"}}));
    EXPECT_EQ(m["FC_ID"], "0x0a1b00");
    // The fabric_name file holds "0x0", whose digits are all zero, so the switch has no WWN.
    EXPECT_EQ(m["LinkSwitchWWN"], (Json{{"WWNN", nullptr}}));
    EXPECT_EQ(m["LinkSpeed"], 16);
    EXPECT_EQ(m["LinkStatus"], "Online");
    // Only the word before the bracket of "NPort (fabric via point-to-point)" is kept.
    EXPECT_EQ(m["PortType"], "NPort");
    EXPECT_EQ(m["FirmwareVersion"], "12.8.340.8");
    // Without a flash version file, both firmware fields take the FV value of the symbolic name.
    EXPECT_EQ(m["RunFirmwareVersion"], "12.8.340.8");
    EXPECT_EQ(m["PCIePath"], fcDir);

    // A flash version splits firmware from the running one; a port id without
    // "0x" gets it; an unknown speed is 0 and Link Down becomes LinkDown.
    const std::string p = fcDir + "/host9/";
    host->write(p + "scsi_host/host9/optrom_fw_version", "12.8.351.0 extra\n");
    host->write(p + "fc_host/host9/port_id", "0A1B00\n");
    host->write(p + "fc_host/host9/speed", "unknown\n");
    host->write(p + "fc_host/host9/port_state", "Link Down\n");
    host->write(p + "fc_host/host9/port_type", "Unknown\n");
    r = read("FC", "0000:00:1c.0_0000:3b:00.0");
    EXPECT_EQ(r["message"]["FirmwareVersion"], "12.8.351.0");
    EXPECT_EQ(r["message"]["RunFirmwareVersion"], "12.8.340.8");
    EXPECT_EQ(r["message"]["FC_ID"], "0x0a1b00");
    EXPECT_EQ(r["message"]["LinkSpeed"], 0);
    EXPECT_EQ(r["message"]["LinkStatus"], "LinkDown");
    EXPECT_EQ(r["message"]["PortType"], nullptr);
}

TEST_F(FcPorts, DriverVersionFallsBackToTheScsiHost) {
    // No version is given with the driver here, so the value has to come from the driver_version
    // file below scsi_host.
    host->bindDriver("0000:3b:00.0", "lpfc");
    addFcHost(fcDir, "host9");
    host->write(fcDir + "/host9/scsi_host/host9/driver_version", "14.2.0.1\n");
    Json r = read("FC", "0000:00:1c.0_0000:3b:00.0");
    EXPECT_EQ(r["message"]["DriverVersion"], "14.2.0.1") << r.dump();
}

TEST_F(FcPorts, WrongKindAndMissingIdsAnswer404) {
    // The function exists but is of the other kind, so the message names its real kind instead of
    // reporting it missing.
    Json r = read("FC", "0000:00:1c.0_0000:3b:00.1");
    EXPECT_EQ(r["status"], 404);
    EXPECT_EQ(r["message"], "This is a FCoE port.");
    r = read("FCoE", "0000:00:1c.0_0000:3b:00.0");
    EXPECT_EQ(r["status"], 404);
    EXPECT_EQ(r["message"], "This is a FC port.");
    // In turn: a function that was never added, an id with only one address, a relative path, and
    // an id with a third part.
    for (const char* id : {"0000:00:1c.0_0000:3b:00.6", "0000:00:1c.0", "../x", "0000:00:1c.0_0000:3b:00.0_3"}) {
        r = read("FC", id);
        EXPECT_EQ(r["status"], 404) << id;
    }
}

TEST_F(FcPorts, NoDriverAndNoHostResets) {
    host->bindDriver("0000:3b:00.1", "fx_fcoe");
    addFcHost(fcoeDir, "host3");
    const std::string id = "0000:00:1c.0_0000:3b:00.1";
    Json r = timer("FCoE", id, 1);
    ASSERT_EQ(r["status"], 200) << r.dump();
    // The lambda returns by value, so m is a copy of the message and does not refer into the
    // temporary answer.
    auto obj = [&] { return read("FCoE", id)["message"]; };
    Json m = obj();
    EXPECT_EQ(m["LinkSpeed"], 16);
    EXPECT_EQ(m["Model"], "Fx310");
    // No host: port values reset, the switch WWN stays.
    host->remove(fcoeDir + "/host3");
    m = obj();
    EXPECT_EQ(m["PortName"], nullptr);
    // Null means there is no host to ask, while 0 stands for a host whose speed is unknown.
    EXPECT_EQ(m["LinkSpeed"], nullptr);
    EXPECT_EQ(m["WWN"], (Json{{"WWPN", nullptr}, {"WWNN", nullptr}}));
    EXPECT_EQ(m["DriverName"], "fx_fcoe");
    // No driver: every dynamic value null, identity kept.
    host->remove(fcoeDir + "/driver");
    m = obj();
    EXPECT_EQ(m["DriverName"], nullptr);
    EXPECT_EQ(m["DriverVersion"], nullptr);
    EXPECT_EQ(m["BDF"], "0000:3b:00.1");
    EXPECT_EQ(m["Description"], "Tavrin Fx310 Converged Network Adapter");
}

}  // namespace
