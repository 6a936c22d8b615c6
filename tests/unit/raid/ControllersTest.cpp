// The models "StorageControllers" and "Battery" through the resource engine,
// on a fake host with a RAID controller and a controller in IT mode, fed by
// the stand-in disk library.
#include <atomic>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

class raidControllers : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // A skip or fatal assertion inside the base SetUp returns only from that function, so this
        // override would carry on. The check ends it before a null host is used.
        if (!host) return;
        addControllers(true);
        setFixture(twoControllers());
    }
    // The order of the answer is kept, so comparing with a vector also checks the order of the
    // list.
    static std::vector<std::string> ids(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& v : answer["message"]) out.push_back(v.get<std::string>());
        return out;
    }
};

}  // namespace

// The software RAID entry depends on /proc/mdstat showing an array: it is absent from the first
// list and comes last in the second, once md127 is active. Its error counters are 0 rather than
// null.
TEST_F(raidControllers, ListHoldsTheControllersOfTheKnownVendorsAndTheSoftwareRaid) {
    ASSERT_EQ(start()["message"]["Description"], "Storage Controller Collection");
    Json list = read("StorageControllers");
    ASSERT_EQ(list["status"], 200) << list.dump();
    EXPECT_EQ(ids(list), (std::vector<std::string>{kRaidId, kItId}));  // the 0x10de device is dropped

    host->write("/proc/mdstat", "Personalities : [raid1]\nmd127 : active raid1 sdb[1] sda[0]\n");
    clock->advance(10);  // the /proc/mdstat copy is kept 5 s
    list = read("StorageControllers");
    EXPECT_EQ(ids(list), (std::vector<std::string>{kRaidId, kItId, "SoftRaid_0000:00:00.0"}));
    Json md = read("StorageControllers", "SoftRaid_0000:00:00.0");
    ASSERT_EQ(md["status"], 200);
    EXPECT_EQ(md["message"]["Model"], "MD RAID");
    EXPECT_EQ(md["message"]["ProductName"], "MD RAID");
    EXPECT_EQ(md["message"]["RootBDF"], "0000:00:00.0");
    EXPECT_EQ(md["message"]["MemoryCECount"], 0);
    EXPECT_EQ(md["message"]["NVRAMErrorCount"], 0);
}

// Several fields are translated from library codes: max_strip 11 means 0.5 KB doubled eleven
// times, 1024 KB, and device_interface 5 becomes "SAS_12G". Others are copied, such as
// nvram_uce_count 6 into NVRAMErrorCount. The IT controller then shows that values which are
// missing or have no meaning become null and not 0 or an empty text.
TEST_F(raidControllers, ItemReadsTakeTheLibraryRecord) {
    ASSERT_EQ(start()["status"], 200);
    ASSERT_TRUE(StorageControllers::getDiskInitOK());
    read("StorageControllers");
    Json raid = read("StorageControllers", kRaidId);
    ASSERT_EQ(raid["status"], 200) << raid.dump();
    const Json& m = raid["message"];
    EXPECT_EQ(m["Description"], "Storage Controller Collection");
    EXPECT_EQ(m["Manufacturer"], "LSI");
    EXPECT_EQ(m["Model"], "SAS3108");
    EXPECT_EQ(m["VendorID"], "0x1000");
    EXPECT_EQ(m["RootBDF"], kRaidPort);
    EXPECT_EQ(m["BDF"], kRaid);
    EXPECT_EQ(m["DriverName"], "megaraid_sas");
    EXPECT_EQ(m["DriverVersion"], "07.719.03.00");
    EXPECT_EQ(m["FirmwareVersion"], "4.680.00-8527");
    EXPECT_EQ(m["ProductName"], "RAID 3108 2GB");
    EXPECT_EQ(m["SerialNo"], "SV52117835");
    EXPECT_EQ(m["SerialNumber"], "SV52117835");
    EXPECT_EQ(m["IsBatteryExist"], true);
    EXPECT_EQ(m["MemoryCECount"], 3);
    EXPECT_EQ(m["MemoryUCECount"], 4);
    EXPECT_EQ(m["MemoryEccCount"], 5);
    EXPECT_EQ(m["MemoryEccBucketSize"], 15);
    EXPECT_EQ(m["NVRAMErrorCount"], 6);
    EXPECT_EQ(m["MemoryEccBucketLeakRate"], 1440);
    EXPECT_EQ(m["MemorySizeMB"], 2048);
    EXPECT_EQ(m["Temperature"], 61);
    EXPECT_EQ(m["NVDATA_Version"], "3.1705.00-0025");
    EXPECT_EQ(m["FirmwarePackageBuild"], "24.21.0-0132");
    EXPECT_EQ(m["MaintainPdFailHistory"], "Yes");
    EXPECT_EQ(m["CopybackEnabled"], "No");
    EXPECT_EQ(m["SmarterCopybackEnabled"], "Yes");
    EXPECT_EQ(m["JBOD_Enabled"], "Yes");
    EXPECT_EQ(m["CachePinnedStatus"], "No");
    EXPECT_EQ(m["MinStripSizeKB"], 0.5);
    EXPECT_EQ(m["MaxStripSizeKB"], 1024);
    EXPECT_EQ(m["DeviceInterface"], "SAS_12G");
    EXPECT_EQ(m["SAS_Address"], "0x5000c500886a3000");
    EXPECT_FALSE(m.contains("items"));
    // The argument is the library's adapter number, not a place in the list: 0 is the RAID
    // controller, 1 the IT controller further down.
    EXPECT_TRUE(StorageControllers::supportPDTemp(0));

    Json it = read("StorageControllers", kItId);
    ASSERT_EQ(it["status"], 200) << it.dump();
    const Json& i = it["message"];
    EXPECT_EQ(i["Model"], "SAS3008IT");
    EXPECT_EQ(i["IsBatteryExist"], false);
    EXPECT_TRUE(i["Temperature"].is_null());
    EXPECT_TRUE(i["SerialNo"].is_null());  // blanks only
    EXPECT_TRUE(i["DeviceInterface"].is_null());  // 6 is no interface
    EXPECT_TRUE(i["MinStripSizeKB"].is_null());
    EXPECT_EQ(i["NVDATA_Version"], "14.0.0.5");  // not one of the models whose format is rewritten
    EXPECT_EQ(StorageControllers::getAdITBdfSet(), std::set<std::string>{kItId});
    EXPECT_FALSE(StorageControllers::supportPDTemp(1));

    // The id is well formed, but the host has no function 1 at that address, so it gets 404 like
    // the malformed id after it.
    Json gone = read("StorageControllers", "0000:3a:02.0_0000:3b:00.1");
    EXPECT_EQ(gone, Json({{"status", 404}, {"message", "The resource does not exist."}}));
    EXPECT_EQ(read("StorageControllers", "../../etc")["status"], 404);
}

TEST_F(raidControllers, NvdataOfTheListedModelsIsWrittenInHexadecimal) {
    Json f = twoControllers();
    f["adapters"][0]["info"]["dev_id"] = 95;  // 0x005f: SAS3008
    f["adapters"][0]["info"]["nvdata_image_ver"] = "14.0.0.5";
    setFixture(f);
    // The device id must change on the host as well as in the library record, since both describe
    // the same controller; 0x005f is the 95 set above.
    host->write("/sys/bus/pci/devices/" + kRaid + "/device", "0x005f");
    start();
    Json m = read("StorageControllers", kRaidId)["message"];
    EXPECT_EQ(m["Model"], "SAS3008");
    EXPECT_EQ(m["NVDATA_Version"], "0E.00.00.05");
    f["adapters"][0]["info"]["nvdata_image_ver"] = "14.0.5";
    setFixture(f);
    // There is no new start before this read, so the changed value shows that an item read asks
    // the library again instead of using an earlier record.
    EXPECT_EQ(read("StorageControllers", kRaidId)["message"]["NVDATA_Version"], "14.0.5");
}

// A failing library call does not fail the read. The status stays 200, facts found without the
// call, such as the model, are kept, and fields that come from the record are null, so a caller
// has to look at the fields and not just at the status.
TEST_F(raidControllers, LibraryFailuresEndTheReadWithWhatWasFound) {
    Json f = twoControllers();
    f["faults"] = {{"disk_get_ad_info", {{"result", -4}}}};
    setFixture(f);
    start();
    Json m = read("StorageControllers", kRaidId);
    ASSERT_EQ(m["status"], 200);
    EXPECT_EQ(m["message"]["Model"], "SAS3108");
    EXPECT_TRUE(m["message"]["IsBatteryExist"].is_null());
    EXPECT_TRUE(m["message"]["FirmwareVersion"].is_null());

    // A controller the library does not know: no controller id.
    f.erase("faults");
    f["adapters"].erase(1);
    setFixture(f);
    EXPECT_TRUE(read("StorageControllers", kItId)["message"]["IsBatteryExist"].is_null());
}

TEST_F(raidControllers, ToolReadTakesFirmwareProductAndSerialFromStorcli) {
    const fs::path recordings = install / "storcli";
    fs::create_directories(recordings);
    std::ofstream(recordings / "c0.txt") << "Product Name = SAS3008 IT\nSerial Number = SP00000\nBus Number = 94\n"
                                            "Device Number = 0\nFunction Number = 0\nFW Version = 16.00.12.00\n";
    // The tool's index need not match the library's adapter number. Bus 59 is 0x3b, the bus of the
    // RAID controller, so its values come from index 1 although the library calls it adapter 0.
    // Matching by index would return the record of bus 94 (0x5e) instead.
    std::ofstream(recordings / "c1.txt") << "Product Name = RAID 3108\nSerial Number = SV99\nBus Number = 59\n"
                                            "Device Number = 0\nFunction Number = 0\nFW Version = 4.680.01-8540\n";
    setenv("OLVU_SIM_STORCLI_DIR", recordings.c_str(), 1);
    // Having storcli64 under bin is what brings the tool into play; the tests without this copy
    // get the same fields from the library.
    fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/tools/storcli64", install / "bin/storcli64");
    start();

    // Before any list read the controller count is 0: no index is run, and
    // the read ends with success without library data.
    Json early = read("StorageControllers", kRaidId);
    ASSERT_EQ(early["status"], 200);
    EXPECT_TRUE(early["message"]["FirmwareVersion"].is_null());
    EXPECT_TRUE(early["message"]["IsBatteryExist"].is_null());

    // The list read sets the controller count, so the item read after it has indexes to run the
    // tool on.
    read("StorageControllers");
    Json m = read("StorageControllers", kRaidId)["message"];
    EXPECT_EQ(m["FirmwareVersion"], "4.680.01-8540");
    EXPECT_EQ(m["ProductName"], "RAID 3108");
    EXPECT_EQ(m["SerialNo"], "SV99");
    EXPECT_TRUE(m["IsBatteryExist"].is_null());  // the tool answered: no library read
    // The environment belongs to the process, so the variable would otherwise still be set for
    // tests that run later.
    unsetenv("OLVU_SIM_STORCLI_DIR");
}

// An entry starts with a model name or with a map from subsystem ids to names, followed by flags.
// Keys match whatever the case of their hexadecimal digits: 0x005D in the table answers a query
// for 0x005d.
TEST_F(raidControllers, ModelTableShapes) {
    installFile("lib/common/config/RaidModelMap.ini", R"({
        "0x1000_0x005D": ["SAS3108", true],
        "0x1000_0x0097": [{"0x1000_0x30E0": "SAS3008IT"}, true, false],
        "0x1000_0x0001": ["ONE"]})");
    // Loaded by hand because the lookups below run before start().
    StorageControllers::loadModelTable();
    EXPECT_EQ(StorageControllers::getModel("0x1000", "0x005d", nullptr, nullptr), "SAS3108");
    EXPECT_EQ(StorageControllers::getModel("0x1000", "0x0097", "0x1000", "0x30e0"), "SAS3008IT");
    // The device is in the table but its subsystem is not in the nested map, so there is no model;
    // the lookup does not fall back to another name.
    EXPECT_TRUE(StorageControllers::getModel("0x1000", "0x0097", "0x1000", "0x0001").is_null());
    EXPECT_TRUE(StorageControllers::isBbuSupported("0x1000", "0x005d", nullptr, nullptr));
    EXPECT_FALSE(StorageControllers::isBbuSupported("0x1000", "0x0097", "0x1000", "0x30e0"));
    EXPECT_EQ(StorageControllers::getManufacturer("0x1F3F"), "3SNIC");
    EXPECT_TRUE(StorageControllers::getManufacturer("0x10de").is_null());

    ASSERT_EQ(start()["status"], 200);
    auto raid = StorageControllers::registered();
    ASSERT_TRUE(raid);
    // RAID support from element 1, advanced support from the last element.
    EXPECT_TRUE(raid->isAllRaidSupported());
    // One controller without advanced support is enough for false: the entry of 0x0097 ends in
    // false, while that of 0x005d ends in true.
    EXPECT_FALSE(StorageControllers::getAdvancedSupport());
    EXPECT_EQ(raid->getAdIdByBdf(kItId), 1);
    // The two directions report an unknown controller differently: -1 from the address, an empty
    // optional from the number. A caller must check for -1 before using it as an adapter number.
    EXPECT_EQ(raid->getAdIdByBdf("0000:00:00.0_0000:77:00.0"), -1);
    EXPECT_EQ(raid->getAdBdfById(0), kRaidId);
    EXPECT_FALSE(raid->getAdBdfById(5).has_value());
}

// With one element there is no flag at index 1, and the last element is the model name, which is
// no boolean. Both kinds of support are therefore refused, although the other controller's entry
// has both flags set.
TEST_F(raidControllers, AModelTableEntryOfOneElementGivesNoSupport) {
    installFile("lib/common/config/RaidModelMap.ini", R"({"0x1000_0x005d": ["SAS3108"],
        "0x1000_0x0097": [{"0x1000_0x30e0": "SAS3008IT"}, true, true]})");
    start();
    EXPECT_FALSE(StorageControllers::registered()->isAllRaidSupported());
    EXPECT_FALSE(StorageControllers::getAdvancedSupport());
}

// Both requests answer 200 even when the library does not come up, so only the text tells success
// from failure. A stop also reports success after a failed start.
TEST_F(raidControllers, ServicePairsTellWhetherTheLibraryIsUp) {
    Linux::StorageControllers::create();
    auto raid = StorageControllers::registered();
    ASSERT_TRUE(raid);
    EXPECT_EQ(raid->startRequest(CallArgs{}), Json::array({200, "Initialize disk library successfully."}));
    EXPECT_EQ(raid->stopRequest(CallArgs{}), Json::array({200, "Cleanup disk library successfully."}));
    setFixture(Json{{"initResult", -1}});
    EXPECT_EQ(raid->startRequest(CallArgs{}), Json::array({200, "Initialize disk library failed."}));
    EXPECT_EQ(raid->stopRequest(CallArgs{}), Json::array({200, "Cleanup disk library successfully."}));
}

// A member gets its number when it is first asked for: ata1 gets 100, ata2 gets 101, and asking
// for ata1 again returns 100. The query thus changes state, and the numbers depend on the order of
// first use. Slot 102 has not been handed out, so the way back finds nothing.
TEST_F(raidControllers, SoftwareRaidMemberIdsAreNumberedFromOneHundred) {
    EXPECT_EQ(StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata1"), "RAID_0000:00:00.0_Slot100");
    EXPECT_EQ(StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata2"), "RAID_0000:00:00.0_Slot101");
    EXPECT_EQ(StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata1"), "RAID_0000:00:00.0_Slot100");
    EXPECT_EQ(StorageControllers::getPCHDriveID("RAID_0000:00:00.0_Slot101"), "PCH_0000:00:17.0_ata2");
    EXPECT_FALSE(StorageControllers::getPCHDriveID("RAID_0000:00:00.0_Slot102").has_value());
}

TEST_F(raidControllers, StartParksStorelibWithoutRaidDevicesAndRestoresIt) {
    // No RAID-class function: parked, and the library cannot initialise.
    host->removeFunction(kRaid);
    host->removeFunction(kIt);
    host->removeFunction("0000:00:1f.0");
    // Starting without a RAID device moves libstorelib.so into the parking directory and still
    // answers 200; the state of the library has to be asked for through getDiskInitOK().
    Json r = start();
    EXPECT_EQ(r["status"], 200);
    EXPECT_FALSE(StorageControllers::getDiskInitOK());
    EXPECT_FALSE(fs::exists(install / "lib64/libstorelib.so"));
    EXPECT_TRUE(fs::exists(install / "lib64/storelib_bakcup/libstorelib.so"));
    // The mask takes the permission bits alone, and the comparison is exact: 0700 for the owner
    // plus 040 and 010 for the group is 0750, with nothing for others.
    EXPECT_EQ(fs::status(install / "lib64/storelib_bakcup").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(StorageControllers::getDiskInitOK());

    // A lone RAID-class function driven by vmd counts as none.
    FakePciIds vmd;
    vmd.cls = "0x010400";
    vmd.vendor = "0x8086";
    vmd.device = "0x201d";
    host->addFunction("", "0000:64:05.5", vmd);
    host->bindDriver("0000:64:05.5", "vmd");
    start();
    EXPECT_FALSE(fs::exists(install / "lib64/libstorelib.so"));

    // With RAID controllers back on the host the next start moves the file back and initialises
    // the library. The parking directory itself stays, so its presence alone does not mean that
    // the library is parked.
    addControllers();
    r = start();
    EXPECT_EQ(r["status"], 200);
    EXPECT_TRUE(fs::exists(install / "lib64/libstorelib.so"));
    EXPECT_TRUE(fs::is_directory(install / "lib64/storelib_bakcup"));
    EXPECT_TRUE(StorageControllers::getDiskInitOK());

    Json stop = LibAdapter::libRequestInterface("StorageControllers", "STOP", nullptr);
    EXPECT_EQ(stop["status"], 200);
    EXPECT_EQ(countCalls("disk_cleanup"), 1u);
    EXPECT_FALSE(StorageControllers::getDiskInitOK());
    // The first STOP has already taken the library down, so a second one must succeed without
    // another disk_cleanup; the count stays at 1.
    LibAdapter::libRequestInterface("StorageControllers", "STOP", nullptr);
    EXPECT_EQ(countCalls("disk_cleanup"), 1u);
}

TEST_F(raidControllers, AHangingLibraryEndsTheReadWithinItsLimit) {
    Json f = twoControllers();
    f["faults"] = {{"disk_get_ad_info", {{"hang", true}, {"ad_id", 0}}}};
    setFixture(f);
    start();
    // The second value is the limit of a controller call, here 20 seconds of the fake clock; the
    // first applies to calls made directly on a disk.
    DiskCLib::setWaitTimesForTest(60, 20);
    std::atomic<bool> done{false};
    Json hung;
    // The read needs its own thread because it blocks until the fake clock moves, and this thread
    // moves it. The answer is stored before done is set and is read after the join, so the two
    // threads do not touch it at once.
    std::thread reader([&] {
        hung = read("StorageControllers", kRaidId);
        done = true;
    });
    // Only the stuck call waits long; advance past its limit.
    for (int i = 0; i < 100 && !done; ++i) {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    ASSERT_EQ(hung["status"], 200) << hung.dump();
    EXPECT_TRUE(hung["message"]["IsBatteryExist"].is_null());
    // While the stuck call is still inside the library, no call of the other
    // controller enters it: that read answers without the library's values.
    EXPECT_TRUE(read("StorageControllers", kItId)["message"]["IsBatteryExist"].is_null());
}

// ---- batteries ----

TEST_F(raidControllers, BatteryOfARaidControllerHasAllTwelveFields) {
    // Both entries end in true on purpose: if one controller lacked advanced support, the full
    // read would answer without values.
    installFile("lib/common/config/RaidModelMap.ini", R"({"0x1000_0x005d": ["SAS3108", true, true],
        "0x1000_0x0097": [{"0x1000_0x30e0": "SAS3008IT"}, false, true]})");
    start();
    Json b = read("Battery", kRaidId);
    ASSERT_EQ(b["status"], 200) << b.dump();
    const Json& m = b["message"];
    EXPECT_EQ(m["Model"], "CVPM02");
    EXPECT_EQ(m["ProductName"], "CVPM02");
    EXPECT_EQ(m["Manufacturer"], "LSI");
    EXPECT_EQ(m["SerialNumber"], 4660);  // a number
    EXPECT_EQ(m["DesignCapacity"], 288);
    EXPECT_EQ(m["DesignVoltage"], 9500);
    EXPECT_EQ(m["CurrentCapacity"], 250);
    EXPECT_EQ(m["CurrentVoltage"], 9423);
    EXPECT_EQ(m["Temperature"], 27);
    EXPECT_EQ(m["Current"], -12);
    EXPECT_EQ(m["ChargeCycleCounts"], 7);
    EXPECT_EQ(m["State"], 65536);
    EXPECT_EQ(m["VendorID"], "0x1000");

    // The IT controller has no battery unit; the software RAID has none at all.
    EXPECT_EQ(read("Battery", kItId), Json({{"status", 404}, {"message", "The resource does not exist."}}));
    EXPECT_EQ(read("Battery", "SoftRaid_0000:00:00.0")["status"], 404);
}

TEST_F(raidControllers, BatteryAnswersOfTheRefresh) {
    installFile("lib/common/config/RaidModelMap.ini", R"({"0x1000_0x005d": ["SAS3108", true, true],
        "0x1000_0x0097": ["SAS3008IT", false, true]})");
    Json f = twoControllers();
    f["adapters"][1]["info"]["bbu_present"] = 1;  // a unit on a model without batteries
    setFixture(f);
    start();
    auto dynamic = [&](const std::string& id) {
        return LibAdapter::libRESTfulGetInterface("Battery", false, {Json(id), nullptr, nullptr, nullptr},
                                                  "getDynamicInfo");
    };
    // The model table outweighs the library: bbu_present is 1 for this controller, but its entry
    // allows no battery, so the answer is 404 and not an attempt to read the unit.
    EXPECT_EQ(dynamic(kItId), Json::array({404, "Battery is not present."}));
    f["adapters"][0].erase("battery");
    setFixture(f);
    EXPECT_EQ(dynamic(kRaidId), Json::array({400, "Failed to get ad 0 battery info."}));
    // The full read hands on the code and text of the failed refresh instead of a 200 with null
    // fields.
    Json answer = read("Battery", kRaidId);
    EXPECT_EQ(answer, Json({{"status", 400}, {"message", "Failed to get ad 0 battery info."}}));

    // A switch function of the vendor: success without asking the library.
    host->write("/sys/bus/pci/devices/" + kRaid + "/device", "0x00b2");
    // The count is taken before the refresh, so an unchanged number proves that the 200 came
    // without a library call.
    const size_t n = countCalls("disk_get_ad_info");
    EXPECT_EQ(dynamic(kRaidId), Json::array({200, "OK"}));
    EXPECT_EQ(countCalls("disk_get_ad_info"), n);
}

TEST_F(raidControllers, BatteryTypeNamesAndAdvancedSupport) {
    EXPECT_EQ(Battery::batteryTypeName(6), "CVPM02");
    EXPECT_EQ(Battery::batteryTypeName(99), "UNKNOWN BBU TYPE");
    // The loaded type table is dropped before its file is removed; otherwise type 6 would still be
    // found in memory. Without the file even a known type gets the fallback name.
    Battery::resetForTest();
    fs::remove(install / "lib/common/config/BbuTypeMap.ini");
    EXPECT_EQ(Battery::batteryTypeName(6), "UNKNOWN BBU TYPE");

    // The shipped table: the IT controller lacks nothing; with a table whose
    // IT entry lacks advanced support, the full read answers no values at
    // all, even for an item that does not exist.
    installFile("lib/common/config/RaidModelMap.ini", R"({"0x1000_0x005d": ["SAS3108", true, true],
        "0x1000_0x0097": ["SAS3008IT", false, false]})");
    start();
    for (const std::string& id : {kRaidId, std::string("0000:00:00.0_0000:99:00.0")}) {
        Json b = read("Battery", id);
        ASSERT_EQ(b["status"], 200) << id;
        EXPECT_TRUE(b["message"]["CurrentCapacity"].is_null());
        EXPECT_TRUE(b["message"]["Model"].is_null());
    }
}
