// NVMe drives read through the recorded tool outputs of the demo host.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "lib/Linux/raidAndDisk/NVME.h"
#include "lib/common/cdev/Register.h"
#include "tests/unit/hba/HbaTestSupport.h"
#include "tests/unit/tasks/FakeBmc.h"

namespace {

using hbatest::kPort;
namespace fs = std::filesystem;

// Gives each test a fake host with three NVMe drives whose vendor IDs lead to different tools:
// 0x8086 to isdct, 0x1f0a to ssdctl and 0x144d to nvme, with smartctl as its fallback. Tests
// change the recordings or the clock and then read a drive again.
class NvmeDrives : public hbatest::HbaFixture {
protected:
    void SetUp() override {
        HbaFixture::SetUp();
        ::NVME::resetForTest();
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "NVME": {"class": "lib.Linux.raidAndDisk.NVME.NVME", "keys": "0x0108"}})"));
        installFile("config/ClassMap.ini", R"({"NVME": {"class": "lib.Linux.raidAndDisk.NVME.NVME", "keys": "0x0108"}})");
        installFile("lib/Linux/config/lib.ini",
                    R"({"Manufacturer": {"0x1f0a": "Tavrin", "0x8086": "Intel", "0x144d": "Samsung"}})");
        // The recorded tools of the demo host, copied so that a test can
        // drop one of them.
        fixtures = install / "fixtures";
        fs::copy(fs::path(OLVU_SOURCE_DIR) / "sim/hosts/demo/fixtures", fixtures, fs::copy_options::recursive);
        setenv("OLVU_SIM_FIXTURES", fixtures.c_str(), 1);
        // One script is installed under four names, while the recordings are kept in a directory
        // per tool.
        for (const char* t : {"ssdctl", "isdct", "nvme", "smartctl"})
            fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/tools/recorded-tool", install / "tools" / t);
        // Answers only calls that end in -vvv and puts the second argument, the address, in front
        // of the device name. Any other call prints nothing and succeeds. The two link lines give
        // 16 x 4 = 64 as the capable speed and 8 x 4 = 32 as the negotiated one.
        tool("lspci", R"(
case "$*" in
*-vvv) printf '%s Non-Volatile memory controller: Demo NVMe SSD Controller\n\t\tLnkCap:\tPort #0, Speed 16GT/s, Width x4, ASPM L1\n\t\tLnkSta:\tSpeed 8GT/s (downgraded), Width x4\n' "$2" ;;
esac
exit 0
)");
        drive("0000:3d:00.0", "0x144d", "nvme0", "SAMSUNG MZQL21T6HCJR-00A07", "S64FNE0R800001", "GDC5602Q");
        drive("0000:3e:00.0", "0x8086", "nvme1", "INTEL SSDPE2KX040T8", "PHLJ9110001K4P0DGN", "VDV10131");
        drive("0000:3f:00.0", "0x1f0a", "nvme2", "TV-ES3600P V5 1600GB", "033WFNFXM1000021", "3.10");
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a later test would otherwise still
        // point at this test's directory.
        unsetenv("OLVU_SIM_FIXTURES");
        ::NVME::resetForTest();
        HbaFixture::TearDown();
    }
    void drive(const std::string& addr, const std::string& vendor, const std::string& name, const std::string& model,
               const std::string& serial, const std::string& fw) {
        FakePciIds ids;
        // The class code starts with 0x0108, the key under which the class map lists NVME.
        ids.cls = "0x010802";
        ids.vendor = vendor;
        const std::string dir = host->addFunction(kPort, addr, ids);
        host->bindDriver(addr, "nvme", "1.0");
        host->write(dir + "/nvme/" + name + "/model", model + "\n");
        // The trailing blanks are deliberate: a serial number taken from sysfs must come out
        // trimmed.
        host->write(dir + "/nvme/" + name + "/serial", serial + "  \n");
        host->write(dir + "/nvme/" + name + "/firmware_rev", fw + "\n");
    }
    // Reads one drive by its engine id, the upstream port and the drive address joined by an
    // underscore. It uses EXPECT because a gtest ASSERT cannot be used in a function that returns
    // a value.
    Json drive(const std::string& addr) {
        Json r = read("NVME", "0000:00:1c.0_" + addr);
        EXPECT_EQ(r["status"], 200) << r.dump();
        return r["message"];
    }
    fs::path fixtures;
};

TEST(NvmeText, SpeedsAndCapacityRules) {
    // The speed is transfer rate times lane count as a whole number: 8 x 4 = 32, and 2.5 x 1 gives
    // 2. Without a width, or without the label's line, the result is null, not zero.
    EXPECT_EQ(::NVME::handleSpeed("\t\tLnkCap:\tPort #0, Speed 8GT/s, Width x4, ASPM", "LnkCap:"), 32);
    EXPECT_EQ(::NVME::handleSpeed("LnkSta:\tSpeed 2.5GT/s, Width x1", "LnkSta:"), 2);
    EXPECT_EQ(::NVME::handleSpeed("LnkSta:\tSpeed 8GT/s", "LnkSta:"), nullptr);
    EXPECT_EQ(::NVME::handleSpeed("", "LnkCap:"), nullptr);
    const std::string brand = "0x1f0a";
    // 1T6 in the model means 1.6 decimal terabytes. The rule gives null for Intel, for a vendor
    // equal to the brand passed as third argument, and for a null model.
    EXPECT_EQ(::NVME::getNvmeSizeByModel("SAMSUNG MZQL21T6HCJR", "0x144d", brand), 1600000000000LL);
    EXPECT_EQ(::NVME::getNvmeSizeByModel("VENDOR X1T92", "0x144d", brand), nullptr);
    EXPECT_EQ(::NVME::getNvmeSizeByModel("SAMSUNG 1T6", "0x8086", brand), nullptr);
    EXPECT_EQ(::NVME::getNvmeSizeByModel("SAMSUNG 1T6", brand, brand), nullptr);
    EXPECT_EQ(::NVME::getNvmeSizeByModel(nullptr, "0x144d", brand), nullptr);
    // Before a T the digits count tenths of a terabyte, so 016T8 gives 16 x 100 GB = 1.6 TB.
    // Before a G they are whole gigabytes, so 400G4 gives 400 GB.
    EXPECT_EQ(::NVME::intelSizeByModel("INTEL SSDPE2KE016T8"), 1600000000000LL);
    EXPECT_EQ(::NVME::intelSizeByModel("INTEL SSDPE21K400G4"), 400000000000LL);
    EXPECT_EQ(::NVME::intelSizeByModel("INTEL X"), nullptr);
}

TEST(NvmeText, SmartValueRule) {
    // One line per kind of value: separators are dropped from a plain number, hex is converted
    // (0x1F is 31) and a unit after a number is cut off. A number followed by a bracket stays
    // text, and a failed, unavailable or absent value becomes null.
    const std::string out = "a : 1,234\nb : 12,345 [6.32 TB]\nc : 0x1F\nd : 36 C\ne : failed\nf : Not Available\ng : text";
    EXPECT_EQ(::NVME::smartValue(out, "a"), 1234);
    EXPECT_EQ(::NVME::smartValue(out, "b"), "12,345 [6.32 TB]");
    EXPECT_EQ(::NVME::smartValue(out, "c"), 31);
    EXPECT_EQ(::NVME::smartValue(out, "d"), 36);
    EXPECT_EQ(::NVME::smartValue(out, "e"), nullptr);
    EXPECT_EQ(::NVME::smartValue(out, "f"), nullptr);
    EXPECT_EQ(::NVME::smartValue(out, "g"), "text");
    EXPECT_EQ(::NVME::smartValue(out, "missing"), nullptr);
}

TEST_F(NvmeDrives, ListProbesTheToolsOnce) {
    // 127 is the status a shell gives for a command it cannot find, so the probe takes isdct as
    // absent. The file has to go before list() runs the probe.
    fs::remove(fixtures / "isdct/none");  // isdct answers 127 alone
    Json r = list("NVME");
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(listed(r).size(), 3u);
    // The flag reports a change in tool presence, and the first probe after the reset counts as
    // one.
    EXPECT_TRUE(::NVME::toolsChangeFlag());
    EXPECT_FALSE(::NVME::isToolPresent("isdct"));
    EXPECT_TRUE(::NVME::isToolPresent("nvme"));
    // Within 300 s nothing is probed and the flag is cleared.
    EXPECT_FALSE(::NVME::updateToolFlag());
    // One second past the limit makes a new probe due. It finds the same tools as before, so the
    // flag still stays false.
    clock->advance(301);
    EXPECT_FALSE(::NVME::updateToolFlag());  // no change
}

TEST_F(NvmeDrives, ThirdVendorDriveThroughNvme) {
    list("NVME");
    Json m = drive("0000:3d:00.0");
    EXPECT_EQ(m["Name"], "nvme0");
    EXPECT_EQ(m["Protocol"], "NVME");
    EXPECT_EQ(m["MediaType"], "SSD");
    EXPECT_EQ(m["Manufacturer"], "Samsung");
    EXPECT_EQ(m["Description"], "Demo NVMe SSD Controller");
    EXPECT_EQ(m["CapableSpeedGbs"], 64);
    EXPECT_EQ(m["NegotiatedSpeedGbs"], 32);
    EXPECT_EQ(m["DriverName"], "nvme");
    EXPECT_EQ(m["SerialNumber"], "S64FNE0R800001");
    EXPECT_EQ(m["Model"], "SAMSUNG MZQL21T6HCJR-00A07");
    EXPECT_EQ(m["FirmwareVersion"], "GDC5602Q");
    // This is the figure the model rule gives for the 1T6 in the model name.
    EXPECT_EQ(m["CapacityBytes"], 1600000000000LL);
    // The nvme path leaves Status null, whereas the smartctl path in the next test fills it.
    EXPECT_EQ(m["Status"], nullptr);
    EXPECT_EQ(m["Temperature"], 36);
    EXPECT_EQ(m["DataUnitsRead"], 12345678);
    EXPECT_EQ(m["PowerOnHours"], 8760);
    EXPECT_EQ(m["NumberOfErrorInfoLogEntries"], 3);
    EXPECT_EQ(m["PredFailCount"], nullptr);
}

TEST_F(NvmeDrives, NvmeMissingFallsBackToSmartctl) {
    // Makes nvme look absent to the probe that list() runs next, which leaves smartctl as the
    // source of the SMART values.
    fs::remove(fixtures / "nvme/none");
    list("NVME");
    Json m = drive("0000:3d:00.0");
    EXPECT_EQ(m["Status"], "healthy");
    EXPECT_EQ(m["DataUnitsRead"], 12345678);  // the data-unit rule drops the bracket
    EXPECT_EQ(m["HostWriteCommands"], 987654321);
    EXPECT_EQ(m["CriticalWarning"], 0);
    // Without a critical-warning line the drive is reported as warning.
    std::ofstream(fixtures / "smartctl/-a_-dev-nvme0")
        << "SMART overall-health self-assessment test result: PASSED\nTemperature: 40 Celsius\n";
    // The recording now says PASSED, yet that alone does not make the drive healthy: the
    // critical-warning line has to be there too.
    m = drive("0000:3d:00.0");
    EXPECT_EQ(m["Status"], "warning");
    EXPECT_EQ(m["Temperature"], 40);
    // Neither tool: identity from sysfs, SMART values null.
    fs::remove(fixtures / "smartctl/-h");
    // Tool presence is remembered for 300 s, so the clock has to pass that limit before the loss
    // of smartctl is noticed.
    clock->advance(301);
    m = drive("0000:3d:00.0");
    EXPECT_EQ(m["SerialNumber"], "S64FNE0R800001");
    EXPECT_EQ(m["Temperature"], nullptr);
}

TEST_F(NvmeDrives, IntelDriveThroughIsdct) {
    list("NVME");
    Json m = drive("0000:3e:00.0");
    EXPECT_EQ(m["Status"], "healthy");
    EXPECT_EQ(m["SerialNumber"], "PHLJ9110001K4P0DGN");
    // The model rule would give a round 4000000000000 for 040T8, so this exact size shows that it
    // was not derived from the name.
    EXPECT_EQ(m["CapacityBytes"], 4000787030016LL);
    // 0x2238 is 8760 in decimal.
    EXPECT_EQ(m["PowerOnHours"], 0x2238);
    EXPECT_EQ(m["Temperature"], 33);
    EXPECT_EQ(m["AvailableSpare"], 100);
}

TEST_F(NvmeDrives, IntelHealthIsTakenOnEveryPass) {
    list("NVME");
    // One long-lived object, as a timer keeps it.
    Linux::NVME obj;
    // The object is driven directly, not through read(), so that its attributes survive from one
    // pass to the next. The second argument goes up with each pass, and callMethod answers null on
    // success.
    obj.setEngineContext("0x0108", 1);
    CallArgs args;
    args.items = {Json("0000:00:1c.0_0000:3e:00.0")};
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("Status"), "healthy");
    const fs::path base = fixtures / "isdct/show_-a_-intelssd_PHLJ9110001K4P0DGN";
    // The new answer has no capacity line, and its model says 016T8 where the drive had 040T8. The
    // clock does not move, so whatever changes in the second pass is read each time, and whatever
    // stays is held back by its interval.
    std::ofstream(base) << "DeviceStatus : Critical\nModelNumber : INTEL SSDPE2KX016T8\nSerialNumber : PHLJ9110001K4P0DGN\n";
    obj.setEngineContext("0x0108", 2);
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("Status"), "warning");
    EXPECT_EQ(obj.attrOr("CapacityBytes"), 1600000000000LL);  // from the model number
    EXPECT_EQ(obj.attrOr("Temperature"), 33);                 // SMART kept until due again
}

TEST_F(NvmeDrives, IntelDriveThatIsdctNoLongerListsLosesItsSmartValues) {
    list("NVME");
    Linux::NVME obj;
    obj.setEngineContext("0x0108", 1);
    CallArgs args;
    args.items = {Json("0000:00:1c.0_0000:3e:00.0")};
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    ASSERT_EQ(obj.attrOr("Temperature"), 33);
    ASSERT_EQ(obj.attrOr("AvailableSpare"), 100);
    // From here on isdct answers with an empty drive list, although the drive is still present in
    // sysfs.
    std::ofstream(fixtures / "isdct/show_-o_json_-intelssd") << "{}";
    // In the test above no time passed and the old temperature was kept. Here the SMART values are
    // due again, and as the tool no longer knows the drive they must become null and not linger as
    // stale readings.
    clock->advance(3601);
    list("NVME");
    obj.setEngineContext("0x0108", 2);
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("Temperature"), nullptr);
    EXPECT_EQ(obj.attrOr("AvailableSpare"), nullptr);
}

TEST_F(NvmeDrives, IntelDriveUnknownToIsdct) {
    // The list is empty from the start, so no isdct value was ever stored and the identity can
    // only come from sysfs.
    std::ofstream(fixtures / "isdct/show_-o_json_-intelssd") << "{}";
    list("NVME");
    Json m = drive("0000:3e:00.0");
    EXPECT_EQ(m["SerialNumber"], "PHLJ9110001K4P0DGN");  // from sysfs
    EXPECT_EQ(m["Model"], "INTEL SSDPE2KX040T8");
    EXPECT_EQ(m["Temperature"], nullptr);
}

TEST_F(NvmeDrives, MakerDriveThroughSsdctl) {
    list("NVME");
    Json m = drive("0000:3f:00.0");
    EXPECT_EQ(m["Status"], "healthy");
    EXPECT_EQ(m["SerialNumber"], "033WFNFXM1000021");
    EXPECT_EQ(m["Model"], "TV-ES3600P V5 1600GB");
    EXPECT_EQ(m["FirmwareVersion"], "3.10");
    // The exact size differs from the 1600GB in the model name, so it is not derived from that
    // name.
    EXPECT_EQ(m["CapacityBytes"], 1600321314816LL);
    // Kelvin is turned into Celsius with whole numbers: 308 - 273 = 35.
    EXPECT_EQ(m["Temperature"], 35);  // 308 K
    EXPECT_EQ(m["PowerOnHours"], 3120);
}

TEST_F(NvmeDrives, BadIdsAndMissingDriver) {
    // An address with no function behind it and an id that lacks the drive part are both answered
    // with 404.
    EXPECT_EQ(read("NVME", "0000:00:1c.0_0000:3d:00.7")["status"], 404);
    EXPECT_EQ(read("NVME", "0000:00:1c.0")["status"], 404);
    // Without a bound driver the drive has no name, but the read still succeeds and the link
    // speed, which comes from lspci, remains.
    host->remove("/sys/devices/pci0000:00/0000:00:1c.0/0000:3d:00.0/driver");
    Json m = drive("0000:3d:00.0");
    EXPECT_EQ(m["Name"], nullptr);
    EXPECT_EQ(m["CapableSpeedGbs"], 64);
}

// The BMC's Redfish service as the slot-label lookup sees it: a fault table,
// plus a switch for a BMC that does not answer at all.
class SilentableBmc : public FakeBmcClient {
public:
    bool silent = false;
    std::optional<BmcHttpReply> request(const std::string& method, const std::string& host, const std::string& port,
                                        const std::string& url, const std::string& token, const Json& body,
                                        double timeout) override {
        if (silent) {
            // The attempt is recorded even though no answer follows, so a test can tell a failed
            // lookup from one that was never made. The lock covers the shared request list.
            std::lock_guard<std::mutex> lk(m);
            requests.push_back({method, url, token, body});
            return std::nullopt;
        }
        return FakeBmcClient::request(method, host, port, url, token, body, timeout);
    }
};

TEST_F(NvmeDrives, SlotLabelFromTheBmcDriveList) {
    const std::string coll = "/redfish/v1/Chassis/1/Drives";
    auto bmc = std::make_shared<SilentableBmc>();
    ctx->bmcClient = bmc;
    ctx->tokenRetryWait = 0;
    RegInfo::reset();
    // The registration is static state. A destructor clears it even when an ASSERT leaves the test
    // early.
    struct Guard {
        ~Guard() { RegInfo::reset(); }
    } guard;
    // Restores a BMC that answers everything, so each case below starts clean and breaks one
    // thing. Members 1 and 2 carry the same serial number: the search must go past the blank Id
    // and still find HDDPlaneDisk2.
    auto answerAll = [&] {
        bmc->silent = false;
        bmc->faults.clear();
        bmc->docs[coll] = Json{{"Members", Json::array({Json{{"@odata.id", coll + "/0"}}, Json{{"@odata.id", coll + "/1"}},
                                                          Json{{"@odata.id", coll + "/2"}}})}};
        bmc->docs[coll + "/0"] = Json{{"Id", "HDDPlaneDisk0"}, {"SerialNumber", "PHLJ9110001K4P0DGN"}};
        bmc->docs[coll + "/1"] = Json{{"Id", ""}, {"SerialNumber", "S64FNE0R800001"}};  // no label: skipped
        bmc->docs[coll + "/2"] = Json{{"Id", "HDDPlaneDisk2"}, {"SerialNumber", "S64FNE0R800001"}};
    };
    list("NVME");

    // Not registered with a BMC: no lookup at all, the label stays null.
    EXPECT_EQ(drive("0000:3d:00.0")["DeviceSilkScreen"], nullptr);
    EXPECT_TRUE(bmc->requests.empty());

    RegInfo::setBmcReginfo("127.0.0.1", "8443", 0);
    // Each case calls answerAll() first, because the faults and documents set by the case before
    // would otherwise still apply.
    struct Case {
        const char* what;
        std::function<void()> arrange;
    } failing[] = {
        {"no answer", [&] { answerAll(); bmc->silent = true; }},
        {"collection answers an error", [&] { answerAll(); bmc->faults["GET " + coll] = BmcHttpReply{500, "{}"}; }},
        {"collection not found", [&] { answerAll(); bmc->faults["GET " + coll] = BmcHttpReply{404, "{}"}; }},
        {"collection not JSON", [&] { answerAll(); bmc->faults["GET " + coll] = BmcHttpReply{200, "<html>"}; }},
        {"collection without members", [&] { answerAll(); bmc->docs[coll] = Json{{"Name", "Drives"}}; }},
        {"member answers an error", [&] { answerAll(); bmc->faults["GET " + coll + "/2"] = BmcHttpReply{503, "busy"}; }},
        {"member not JSON", [&] { answerAll(); bmc->faults["GET " + coll + "/2"] = BmcHttpReply{200, "{"}; }},
        {"serial not listed", [&] { answerAll(); bmc->docs.erase(coll + "/2"); }},
    };
    for (const auto& c : failing) {
        c.arrange();
        // Cleared after the arrangement, so the count below covers this read alone.
        bmc->requests.clear();
        Json m = drive("0000:3d:00.0");
        EXPECT_EQ(m["DeviceSilkScreen"], nullptr) << c.what;
        EXPECT_EQ(m["SerialNumber"], "S64FNE0R800001") << c.what;
        // At least one request proves that the null label comes from the failed lookup and not
        // from a skipped one. The rest of the drive's data must be unaffected.
        EXPECT_GE(bmc->count("GET", coll), 1u) << c.what;
    }

    // One long-lived object, as a timer keeps it: a failed lookup is tried
    // again on the next pass, and a found label is not asked for again.
    Linux::NVME obj;
    CallArgs args;
    args.items = {Json("0000:00:1c.0_0000:3d:00.0")};
    // The first pass gets no answer, the second finds the label, and the third must do without a
    // request.
    bmc->silent = true;
    obj.setEngineContext("0x0108", 1);
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("DeviceSilkScreen"), nullptr);
    answerAll();
    obj.setEngineContext("0x0108", 2);
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("DeviceSilkScreen"), "HDDPlaneDisk2");
    // Emptying the list here makes the zero count below speak for the third pass only.
    bmc->requests.clear();
    obj.setEngineContext("0x0108", 3);
    ASSERT_EQ(obj.callMethod("getDynamicInfo", args), nullptr);
    EXPECT_EQ(obj.attrOr("DeviceSilkScreen"), "HDDPlaneDisk2");
    EXPECT_EQ(bmc->count("GET", coll), 0u);

    // The label reaches the drive's document, each drive its own.
    EXPECT_EQ(drive("0000:3d:00.0")["DeviceSilkScreen"], "HDDPlaneDisk2");
    EXPECT_EQ(drive("0000:3e:00.0")["DeviceSilkScreen"], "HDDPlaneDisk0");
    // No member of the drive list carries this drive's serial number.
    EXPECT_EQ(drive("0000:3f:00.0")["DeviceSilkScreen"], nullptr);
}

// Answers only the slot-label frame (sub-command 0x40) with a fixed label.
class SlotFrameLink : public BmcLink {
public:
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) override {
        // The length is checked first, since index 8 exists only in a frame of at least nine
        // bytes.
        if (frame.size() <= 8 || frame[8] != 0x40) return std::nullopt;
        // The label text starts at index 9. The second byte holds the length without the first two
        // bytes: 15 - 2 = 13 here.
        std::vector<uint8_t> r = {0x01, 0x00, 0xC4, 0x00, 0x93, 0x00, 0x11, 0x22, 0x33, 'S', 'L', 'O', 'T', '-', '7'};
        r[1] = static_cast<uint8_t>(r.size() - 2);
        return r;
    }
};

TEST_F(NvmeDrives, SlotLabelFromTheFrameAnswerWins) {
    // Both sources are available, so a count of zero at the end shows that the frame's label was
    // enough.
    auto bmc = std::make_shared<FakeBmcClient>();
    ctx->bmcClient = bmc;
    ctx->bmcLink = std::make_shared<SlotFrameLink>();
    ctx->tokenRetryWait = 0;
    RegInfo::reset();
    RegInfo::setBmcReginfo("127.0.0.1", "8443", 0);
    struct Guard {
        ~Guard() { RegInfo::reset(); }
    } guard;
    list("NVME");
    EXPECT_EQ(drive("0000:3d:00.0")["DeviceSilkScreen"], "SLOT-7");
    EXPECT_EQ(bmc->count("GET", "/redfish/v1/Chassis/1/Drives"), 0u);  // the drive list is not asked
}

}  // namespace
