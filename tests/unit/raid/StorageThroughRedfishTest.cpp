// The BMC's view: the storage routes of the Redfish application answered by
// the real engine in this process (the reduced-port transport), with the
// controller models reading the stand-in disk library, and a timer pass of
// the shipped timer shape filling the cache first.
#include "bin/BaseLibAdapter.h"
#include "bin/Monitor.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "bin/LibRESTfulAdapter.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

const std::string kCtrl = "/redfish/v1/Sms/1/Systems/1/Storage/1/StorageControllers";

class raidRedfish : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // host is created only after the base SetUp has passed its skip checks, so a null host
        // means the test was skipped; TearDown relies on the same sign.
        if (!host) return;
        addControllers();
        setFixture(twoControllers());
        // Replaces the shipped map copied by the base SetUp, so the expected models do not depend
        // on it. Keys are vendor and device; the nested object goes on to subsystem ids, which is
        // how 0x1000_0x30e0 of itControllerIds becomes SAS3008IT.
        installFile("lib/common/config/RaidModelMap.ini", R"({"0x1000_0x005d": ["SAS3108", true, true],
            "0x1000_0x0097": [{"0x1000_0x30e0": "SAS3008IT"}, false, true]})");
        // The shipped timers of the storage models.
        Json shipped = text::jsonLoads(readFile(fs::path(OLVU_SOURCE_DIR) / "config/Monitor.ini")).value();
        timers = Json{{"StorageControllers", shipped["StorageControllers"]}, {"Drives", shipped["Drives"]}};
        BaseLibAdapter::setOlvuTimersCfg(timers);
        LibAdapter::initResourceLock(timers);
        app = engineRedfishApp();
    }
    void TearDown() override {
        // The application answers from the engine, so it ends before the base TearDown removes the
        // agent context and the library state.
        if (host) endEngineRedfishApp();
        RaidFixture::TearDown();
    }
    static std::string readFile(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A wrong status is recorded without stopping the test, and a body that is not JSON becomes a
    // null value, so the checks that follow still run.
    Json get(const std::string& path, int expectStatus = 200) {
        RfAnswer a = callRedfishApp(*app, "GET", path, std::string("agent-token"));
        EXPECT_EQ(a.status, expectStatus) << path << " " << a.body;
        return text::jsonLoads(a.body).value_or(Json());
    }

    Json timers;
    std::shared_ptr<const RfApp> app;
};

}  // namespace

TEST_F(raidRedfish, TheBmcReadsControllersAndBatteryThroughTheRoutes) {
    ASSERT_EQ(start()["status"], 200);
    // One timer pass as the timer runs it: the list, each item, each battery.
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    for (const auto& id : {kRaidId, kItId}) {
        ItemLevels items{Json(id), nullptr, nullptr, nullptr};
        EXPECT_EQ(LibAdapter::libTimerInterface("StorageControllers", "Dynamic", false, nullptr, nullptr, items)["status"],
                  200);
        // Runs for both controllers although only the RAID one has a battery; the status is not
        // checked here, and the missing battery shows as a 404 on its route below.
        LibAdapter::libTimerInterface("Battery", "Dynamic", false, nullptr, nullptr, items);
    }

    Json list = get(kCtrl);
    EXPECT_EQ(list["Members@odata.count"], 2);
    EXPECT_EQ(list["Members"][0]["@odata.id"], kCtrl + "/" + kRaidId);

    Json raid = get(kCtrl + "/" + kRaidId);
    EXPECT_EQ(raid["Id"], kRaidId);
    // The model comes from the map, not from the library's productName, which is "RAID 3108 2GB"
    // here.
    EXPECT_EQ(raid["Model"], "SAS3108");
    EXPECT_EQ(raid["Manufacturer"], "LSI");
    // This is app_image_ver; the package version fw_pack_ver would be 24.21.0-0132.
    EXPECT_EQ(raid["FirmwareVersion"], "4.680.00-8527");
    EXPECT_EQ(raid["Oem"]["Kolvara"]["DeviceInterface"], "SAS_12G");
    EXPECT_EQ(raid["Oem"]["Kolvara"]["MemoryCECount"], 3);
    // A controller id is the root port and the controller address joined by an underscore, so
    // RootBDF equals its first half.
    EXPECT_EQ(raid["Oem"]["Kolvara"]["RootBDF"], kRaidPort);
    EXPECT_EQ(raid["Battery"][0]["@odata.id"], kCtrl + "/" + kRaidId + "/Battery");
    EXPECT_EQ(raid["Oem"]["Kolvara"]["BitError"]["@odata.id"], kCtrl + "/" + kRaidId + "/BitError");

    Json it = get(kCtrl + "/" + kItId);
    EXPECT_EQ(it["Model"], "SAS3008IT");
    EXPECT_EQ(it["Oem"]["Kolvara"]["IsBatteryExist"], false);
    // Without a battery (bbu_present 0) the array keeps one empty object in place of the link.
    EXPECT_EQ(it["Battery"], Json::array({Json::object()}));

    Json battery = get(kCtrl + "/" + kRaidId + "/Battery");
    EXPECT_EQ(battery["Model"], "CVPM02");
    EXPECT_EQ(battery["SerialNumber"], 4660);
    // The remaining capacity of 250 is expected, not the design capacity of 288.
    EXPECT_EQ(battery["Oem"]["Kolvara"]["CurrentCapacity"], 250);
    Json none = get(kCtrl + "/" + kItId + "/Battery", 404);
    EXPECT_EQ(none["message"], "The resource does not exist.");
    get(kCtrl + "/0000:3a:02.0_0000:3b:00.7", 404);

    // Every library call of the whole run held the library lock alone.
    for (const auto& c : calls()) EXPECT_FALSE(c["overlap"].get<bool>()) << c.dump();
}

TEST_F(raidRedfish, TheBmcReadsDrivesWithTheSmartBlockOfTheirProtocol) {
    // A SATA disk on a chipset controller and two drives behind the RAID controller.
    FakePciIds sata;
    sata.cls = "0x010601";
    host->addFunction("", "0000:00:17.0", sata);
    host->addAtaDisk("0000:00:17.0", 1, 1, "sda");
    // addControllers made this call in SetUp, before the chipset controller existed, so it is
    // repeated after the addition.
    Linux::BaseLibClass::setBdfRefreshTime();
    Json f = twoControllers();
    // The drive name uses encl_index and slot_num, not encl_id: pd(10, 4, 2) is read as
    // Enclosure0_Slot4. The serial follows 36 blanks in the inquiry data and must come back as
    // plain SER10.
    auto pd = [](int pdId, int slot, int intf) {
        return Json{{"map", {{"ad_id", 0}, {"pd_id", pdId}, {"encl_id", 252}, {"slot_num", slot}, {"encl_index", 0}}},
                    {"info", {{"fw_state", 24}, {"size", 1000}, {"intf_type", intf}, {"media_type", 0},
                              {"inquiry_data", std::string(36, ' ') + "SER" + std::to_string(pdId)}}}};
    };
    f["adapters"][0]["pds"] = Json::array({pd(10, 4, 2), pd(11, 5, 5)});
    // The key has to be the device node of the disk added above as sda on port 1, which the routes
    // call ata1.
    f["direct"] = {{"/dev/sda", {{"info", {{"product", "SSD1"}, {"serial", "S1"}, {"size", 10}, {"intf_type", 3}}},
                                 {"state", 0}}}};
    setFixture(f);
    ASSERT_EQ(start()["status"], 200);
    const std::string drives = "/redfish/v1/Sms/1/Systems/1/Storage/1/Drives";
    const std::string sas = "RAID_" + kRaidId + "-Enclosure0_Slot4";
    const std::string nvme = "RAID_" + kRaidId + "-Enclosure0_Slot5";
    const std::string pch = "PCH_0000:00:17.0_ata1";

    // The IT controller makes the library's RAID queries unsupported: the
    // list holds the chipset disk only, while the RAID drives stay readable.
    Json list = get(drives);
    EXPECT_EQ(list["Members@odata.count"], 1);
    EXPECT_EQ(list["Members"][0]["@odata.id"], drives + "/" + pch);

    Json s = get(drives + "/" + pch);
    EXPECT_EQ(s["Id"], pch);
    EXPECT_EQ(s["Protocol"], "SATA");
    // The protocol decides the block: SATA and SAS drives carry SmartDetails with different
    // members, a PCIe drive carries SMARTInfo, and the other block must be absent, not empty.
    EXPECT_FALSE(s.contains("SMARTInfo"));
    EXPECT_TRUE(s["SmartDetails"].contains("SSMediaUsedEnduranceIndicator"));
    EXPECT_EQ(s["RebuildStatus"]["@odata.id"], drives + "/" + pch + "/RebuildState");
    EXPECT_EQ(s["Oem"]["Kolvara"]["OSDriveName"], "/dev/sda");

    Json r = get(drives + "/" + sas);
    EXPECT_EQ(r["Protocol"], "SAS");
    EXPECT_EQ(r["SerialNumber"], "SER10");
    EXPECT_TRUE(r["SmartDetails"].contains("LastPredFailEventSeqNum"));
    EXPECT_FALSE(r.contains("SMARTInfo"));

    Json n = get(drives + "/" + nvme);
    EXPECT_EQ(n["Protocol"], "PCIe");
    // No SMART data is in the fixture, yet the block must be present as an empty object; a missing
    // key would read as null and fail.
    EXPECT_EQ(n["SMARTInfo"], Json::object());
    EXPECT_FALSE(n.contains("SmartDetails"));

    // Of the drive names tried below, one with an unknown prefix or with trailing text after the
    // port gives 400, while the well-formed Slot9, where no drive sits, gives 404.
    Json rebuild = get(drives + "/" + sas + "/RebuildState");
    EXPECT_EQ(rebuild["@odata.id"], drives + "/" + sas + "/RebuildState");
    EXPECT_EQ(rebuild["RebuildState"], 0);
    get(drives + "/DISK_0000:3b:00.0_Slot4/RebuildState", 400);

    get(drives + "/RAID_" + kRaidId + "-Enclosure0_Slot9", 404);
    get(drives + "/PCH_0000:00:17.0_ata1;ls", 400);
}
