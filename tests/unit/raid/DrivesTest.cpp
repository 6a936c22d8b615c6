// Drives: list, id grammar and resolution, RAID and chipset drive reads,
// state words, fault bits, temperatures, the zero-size alarm and md states.
#include <atomic>
#include "bin/ObjectOwner.h"
#include <thread>

#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/OSInfo/Summary.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/raidAndDisk/DiskIOException.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/Linux/raidAndDisk/DiskIOException.h"
#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/Volumes.h"
#include "tests/support/SlowLoopDevice.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

// Reads drives through the engine and through bare collector instances, over a host with two
// chipset disks, sda and sdc, and two RAID members. The library's fixture, the sysfs files, the
// mdadm texts and the SMART texts are the inputs; a test edits one, hands it over and reads again.
// A bare instance from fresh() starts without attributes, while tables such as drive info,
// temperatures and sense codes belong to the class and pass from one instance to the next. The
// later fixtures add SMART texts, or an engine cache with an event log for the disk detectors.
// Where md data changes, the clock must move on before the next read.
const std::string kDrvSata = kChipsetSata;
// The two members sit in different enclosures, so the short id form without an enclosure can be
// tested as well.
const std::string kSlot4 = "RAID_" + kRaidId + "-Enclosure0_Slot4";
const std::string kSlot5 = "RAID_" + kRaidId + "-Enclosure1_Slot5";
// The ata number follows the order in which the disks are given to the SATA controller: sda is
// ata1 and sdc is ata2. The name sdb is left for the RAID member.
const std::string kDrvSda = "PCH_" + kDrvSata + "_ata1";
const std::string kDrvSdc = "PCH_" + kDrvSata + "_ata2";

// 96 inquiry bytes: vendor, model at 16, firmware at 32, serial at 36.
std::string inquiry(const std::string& model, const std::string& fw, const std::string& serial) {
    std::string bytes;
    // Writes one fixed-width field: a shorter text is filled with blanks and a longer one is cut.
    // "ATA" in 16 bytes gets 13 blanks, so the next field starts at 16 whatever the text was.
    auto pad = [&bytes](const std::string& s, size_t n) {
        size_t start = bytes.size();
        bytes += s;
        bytes.resize(start + n, ' ');
    };
    pad("ATA", 16);
    pad(model, 16);
    pad(fw, 4);
    pad(serial, 32);
    return bytes;
}

// Builds one RAID member with its map, info and alarm records. The error counters differ on
// purpose between info (2, 1, 0) and alarm (7, 8, 9), so a test can tell which record a read used.
// The speed codes 4 and 3 come back as 12 and 6 Gbs.
Json pd(int pdId, int slot, int encl, int fwState, int intf, int media, uint64_t size) {
    // Sixteen bytes, of which the first eight become the drive's GUID, 5000c50012345678. The by-id
    // link made in SetUp carries the same digits, and that match leads from the RAID member to
    // /dev/sdb.
    Json guid = Json::array({0x50, 0x00, 0xc5, 0x00, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8});
    return Json{{"map", {{"ad_id", 0}, {"pd_id", pdId}, {"encl_id", 252}, {"ad_index", 0},
                         {"slot_num", slot}, {"encl_index", encl}}},
                {"info", {{"dev_id", pdId}, {"fw_state", fwState}, {"size", size}, {"intf_type", intf},
                          {"media_type", media}, {"max_speed", 4}, {"link_speed", 3}, {"power_state", 0},
                          {"sas_addr", Json::array({5764824129113567232ULL, 0})},
                          {"inquiry_data", inquiry("ST1000NM0045", "N004", "ZBS0XYZ1")},
                          {"rebuild_progress", 0}, {"rebuild_state", 0}, {"patrol_state", 1},
                          {"hotspare_state", 0}, {"guid_buf", guid}, {"media_wearout", 3},
                          {"mediaErrCount", 2}, {"otherErrCount", 1}, {"predFailCount", 0},
                          {"temperature", 36}, {"manufacturer", "SEAGATE"}, {"blockSize", 512}}},
                {"alarm", {{"mediaErrCount", 7}, {"otherErrCount", 8}, {"predFailCount", 9}, {"coercedSize", size}}},
                {"rotate", 7200},
                {"prediction", 0},
                {"scsiSelfTest", 0},
                {"sataSelfTest", 0}};
}

// Builds the library's record of a disk read without a RAID controller. State 0 reads as Active
// and 1 as Stand-by. A rotate value of 1 stands for a disk that does not turn and gives SSD with 0
// rpm, while 7200 gives HDD.
Json directDisk(const std::string& product, const std::string& serial, int state, int rotate, uint64_t size) {
    return Json{{"info", {{"dev_name", "sda"}, {"manufacturer", "ATA"}, {"product", product},
                          {"fw_rev", "SCV10121"}, {"serial", serial}, {"wwn", "55cd2e404c0a1b2c"},
                          {"size", size}, {"blockSize", 512}, {"slot_num", 0}, {"intf_type", 3}}},
                {"state", state},
                {"rotate", rotate},
                {"smart", 0},
                {"selfTest", 0}};
}

// Gives every test the same four drives and a started program. Tests change the fixture member and
// must call setFixture before the next read.
class raidDrives : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // Returning from the base set-up after a skip does not end this one, so the skip has to be
        // checked again.
        if (IsSkipped()) return;
        useMdadm();
        // The RAID controller only (a controller in IT mode would make the
        // library's RAID queries unsupported) and a SATA controller with two disks.
        addRaidController();
        addSataController(kDrvSata, {"sda", "sdc"});
        // The state file decides between ONLINE and OFFLINE for a RAID member whose firmware state
        // is good, so it must say running for the default case.
        host->write("/sys/block/sdb/device/state", "running\n");
        host->write("/dev/sdb", "");
        fs::create_directories(host->real("/dev/disk/by-id"));
        // The link target is relative to the by-id directory, so it leads to /dev/sdb inside the
        // test's host tree and not on the real machine.
        fs::create_symlink("../../sdb", host->real("/dev/disk/by-id/wwn-0x5000c50012345678"));
        Linux::BaseLibClass::setBdfRefreshTime();
        fixture = twoControllers();
        fixture["adapters"].erase(1);
        fixture["adapters"][0]["pds"] = Json::array({pd(10, 4, 0, 24, 2, 0, 1000204886016ULL),
                                                     pd(11, 5, 1, 24, 3, 1, 480103981056ULL)});
        // An unused entry inside the first pd_cnt entries gives no drive.
        fixture["adapters"][0]["pds"].push_back(pd(65535, 6, 0, 24, 2, 0, 1));
        // The '#' in the second product name is deliberate: the chipset read test uses it to show
        // that such a text is left out while the other fields are kept.
        fixture["direct"] = {{"/dev/sda", directDisk("INTEL SSDSC2KB480G8", "PHYF0123", 0, 1, 480103981056ULL)},
                             {"/dev/sdc", directDisk("WDC#WD10", "WD-1234", 1, 7200, 1000204886016ULL)}};
        setFixture(fixture);
        ASSERT_EQ(start()["status"], 200);
        // The controller read records whether the controller reports drive temperatures.
        ASSERT_EQ(read("StorageControllers", kRaidId)["status"], 200);
    }
    void TearDown() override {
        unsetenv("OLVU_SIM_MDADM_DIR");
        RaidFixture::TearDown();
    }
    Json item(const std::string& id) { return read("Drives", id); }
    // Gives a collector that has no attributes from an earlier read. What an earlier instance left
    // in the class tables is still there, which the temperature and sense code tests rely on.
    std::shared_ptr<Linux::Drives> fresh() {
        auto d = std::make_shared<Linux::Drives>();
        d->setEngineContext("0x0104,0x0107;0x0106,0x0107", 0);
        return d;
    }
    // Runs one key directly on the instance. The answer is the key's own array of status and
    // message, not the object that read() returns, and the values stay on the instance for attrOr.
    Json call(BaseLibClass& obj, const std::string& fn, const Json& id) {
        CallArgs a;
        a.items = {id};
        return obj.callMethod(fn, a);
    }
    Json fixture;
};

}  // namespace

// Chipset disks come first in ata order, then the members in the controller's order. The third
// entry of the controller, with id 65535, must leave no trace in the list.
TEST_F(raidDrives, ListHoldsChipsetDisksThenRaidMembers) {
    Json reply = read("Drives");
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    EXPECT_EQ(reply["message"], Json::array({kDrvSda, kDrvSdc, kSlot4, kSlot5}));
}

// Status 400 means the id breaks the grammar: an unknown prefix, an enclosure without a number or
// text after the slot. Status 404 means the id leads to no drive, such as slot 9 or ata7. The
// chipset id with a path in it also ends as 404.
TEST_F(raidDrives, IdsAreCheckedBeforeUse) {
    struct Case {
        std::string id;
        int status;
    } cases[] = {
        {"RAID_0000:3d:00.0", 404},
        {"DISK_0000:3b:00.0_Slot4", 400},
        {"RAID_" + kRaidId + "-Enclosure_Slot4", 400},
        {"RAID_" + kRaidId + "_Slot4;rm", 400},
        {"RAID_" + kRaidId + "-Enclosure0_Slot9", 404},
        {"PCH_" + kDrvSata + "_ata7", 404},
        {"PCH_" + kDrvSata + "_../../etc", 404},
        {"PCH_0000:00:1f.0_ata1", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(item(c.id)["status"], c.status) << c.id;
    EXPECT_EQ(item("RAID_0000:3d:00.0")["message"], "The resource RAID_0000:3d:00.0 is invalid.");
}

// Follows one member from the library's record to the published item. The Manufacturer comes from
// the info record, SEAGATE, not from the "ATA" at the start of the inquiry bytes. EnclosureId
// shows encl_id, 252, while the drive's own id uses encl_index, 0.
TEST_F(raidDrives, RaidMemberItemRead) {
    Json reply = item(kSlot4);
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    const Json& d = reply["message"];
    EXPECT_EQ(d["Status"], "ONLINE");
    EXPECT_EQ(d["fwState"], 24);
    EXPECT_EQ(d["Protocol"], "SAS");
    EXPECT_EQ(d["MediaType"], "HDD");
    EXPECT_EQ(d["GUID"], "5000c50012345678");
    EXPECT_EQ(d["OSDriveBaseName"], "sdb");
    EXPECT_EQ(d["OSDriveName"], "/dev/sdb");
    EXPECT_EQ(d["Model"], "ST1000NM0045");
    EXPECT_EQ(d["FirmwareVersion"], "N004");
    EXPECT_EQ(d["SerialNumber"], "ZBS0XYZ1");
    EXPECT_EQ(d["Manufacturer"], "SEAGATE");
    EXPECT_EQ(d["Location"], "c0/4");
    EXPECT_EQ(d["SlotId"], 4);
    EXPECT_EQ(d["EnclosureId"], 252);
    EXPECT_EQ(d["CapableSpeedGbs"], 12);
    EXPECT_EQ(d["NegotiatedSpeedGbs"], 6);
    EXPECT_EQ(d["RotationalSpeedRpm"], 7200);
    EXPECT_EQ(d["CapacityBytes"], 1000204886016ULL);
    EXPECT_EQ(d["PowerState"], "Spun Up");
    // The 64-bit port addresses are published as hexadecimal text by port number; a port without
    // an address gives "0x0", not null.
    EXPECT_EQ(d["SAS_Address"], (Json{{"0", "0x5000c500886a3000"}, {"1", "0x0"}}));
    EXPECT_EQ(d["Temperature"], 36);
    EXPECT_EQ(d["FaultDetailStatus"], 0);
    EXPECT_EQ(d["PredictiveDetailStatus"], 0);
    // The read also leaves a row in the class's drive table, holding OS base name, media type and
    // serial number, which later lookups by id use.
    EXPECT_EQ(Drives::getDriveInfoDict()[kSlot4], Json::array({"sdb", "HDD", "ZBS0XYZ1"}));
    // The short form finds the first drive of the slot on any enclosure.
    EXPECT_EQ(item("RAID_" + kRaidId + "_Slot5")["message"]["SerialNumber"], "ZBS0XYZ1");
}

// Each fault state has its own bit: FAILED sets 2, UNCONFIGURED BAD 8 and OFFLINE 4. A capacity of
// 0 gives FAILED within one read even though firmware state 24 alone would be ONLINE. An unknown
// state is shown by its number, 153 as 0x99, and sets no bit.
TEST_F(raidDrives, RaidStatesAndFaultBits) {
    struct Case {
        int fw;
        uint64_t size;
        std::string deviceState;
        std::string status;
        long long bits;
    } cases[] = {
        {24, 10, "running", "ONLINE", 0},
        {17, 10, "running", "FAILED", 2},
        {24, 0, "offline", "FAILED", 2},  // capacity 0: the OS test is skipped
        {24, 10, "offline", "OFFLINE", 4},
        {1, 10, "running", "UNCONFIGURED BAD", 8},
        {153, 10, "running", "UNDEFINED: 0x99", 0},
    };
    for (const auto& c : cases) {
        fixture["adapters"][0]["pds"][0]["info"]["fw_state"] = c.fw;
        fixture["adapters"][0]["pds"][0]["info"]["size"] = c.size;
        setFixture(fixture);
        // Written for each row, because the file keeps the "offline" of the row before and would
        // change the result of the next.
        host->write("/sys/block/sdb/device/state", c.deviceState + "\n");
        Json d = item(kSlot4)["message"];
        EXPECT_EQ(d["Status"], c.status) << c.fw;
        EXPECT_EQ(d["FaultDetailStatus"], c.bits) << c.fw;
    }
}

// A chipset disk has no RAID slot, so Location and RebuildState are published as null instead of
// being left out.
TEST_F(raidDrives, ChipsetDiskItemRead) {
    Json reply = item(kDrvSda);
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    const Json& d = reply["message"];
    EXPECT_EQ(d["RootBDF"], kDrvSata);
    EXPECT_EQ(d["BDF"], "ata1");
    EXPECT_EQ(d["OSDriveName"], "/dev/sda");
    EXPECT_EQ(d["OSDriveBaseName"], "sda");
    EXPECT_EQ(d["Model"], "INTEL SSDSC2KB480G8");
    EXPECT_EQ(d["SerialNumber"], "PHYF0123");
    EXPECT_EQ(d["FirmwareVersion"], "SCV10121");
    EXPECT_EQ(d["Protocol"], "SATA");
    EXPECT_EQ(d["GUID"], "55cd2e404c0a1b2c");
    EXPECT_EQ(d["Status"], "Active");
    EXPECT_EQ(d["RotationalSpeedRpm"], 0);
    EXPECT_EQ(d["MediaType"], "SSD");
    EXPECT_EQ(d["Location"], nullptr);
    EXPECT_EQ(d["RebuildState"], nullptr);

    // A product text outside the clean set is not stored.
    Json c = item(kDrvSdc)["message"];
    EXPECT_EQ(c["Model"], nullptr);
    EXPECT_EQ(c["SerialNumber"], "WD-1234");
    EXPECT_EQ(c["Status"], "Stand-by");
    EXPECT_EQ(c["MediaType"], "HDD");
}

// For a member of an md array the state that mdadm reports replaces the library's own. The library
// says Active throughout; only the sda line changes. A rebuild is not a fault and sets no bit,
// while "faulty" gives FAILED with bit value 2.
TEST_F(raidDrives, ChipsetDiskStateFromMdArray) {
    host->write("/proc/mdstat",
                "Personalities : [raid1]\nmd0 : active raid1 sdc[1] sda[0]\n      976630464 blocks [2/1] [U_]\n");
    fs::create_directories(install / "mdadm");
    struct Case {
        std::string sdaLine;
        std::string status;
        long long bits;
    } cases[] = {
        {"       0       8        0        0      active sync   /dev/sda", "Active", 0},
        {"       0       8        0        0      spare rebuilding   /dev/sda", "REBUILD", 0},
        {"       0       8        0        0      faulty   /dev/sda", "FAILED", 2},
    };
    for (const auto& c : cases) {
        // The unnamed stream is closed at the end of this statement, so the text is complete on
        // disk before the item is read. Opening it again for the next row cuts the old text away.
        std::ofstream(install / "mdadm/md0.txt")
            << "/dev/md0:\n    Raid Level : raid1\n\n    Number   Major   Minor   RaidDevice State\n"
            << c.sdaLine << "\n       1       8       32        1      active sync   /dev/sdc\n";
        clock->advance(6);  // past the /proc/mdstat copy's lifetime
        Json d = item(kDrvSda)["message"];
        EXPECT_EQ(d["Status"], c.status) << c.sdaLine;
        EXPECT_EQ(d["FaultDetailStatus"], c.bits) << c.sdaLine;
    }
}

// Bits 4 and 5 belong to the slow-disk and I/O-exception marks, 16 + 32 = 48. A dynamic read sets
// or clears only the state bits, so FAILED adds 2 to make 50, and clearing bit 4 afterwards leaves
// 34.
TEST_F(raidDrives, SlowAndIoBitsSurviveDynamicReads) {
    auto d = fresh();
    d->setFaultBit(4, 1);
    d->setFaultBit(5, 1);
    d->setFaultBit(5, 7);  // not a bit value: unchanged
    ASSERT_EQ(call(*d, "getDynamicInfo", kSlot4), Json::array({200, "OK"}));
    EXPECT_EQ(d->faultDetailStatus(), 48);
    fixture["adapters"][0]["pds"][0]["info"]["fw_state"] = 17;
    setFixture(fixture);
    call(*d, "getDynamicInfo", kSlot4);
    EXPECT_EQ(d->attrOr("FaultDetailStatus"), 50);
    d->setFaultBit(4, 0);
    EXPECT_EQ(d->attrOr("FaultDetailStatus"), 34);
}

// What the BMC reads is the published attribute: a reader that holds the
// object (as the engine does while it renders) always sees it equal to the
// mask, and the last change of every bit lands in it.
TEST_F(raidDrives, ConcurrentBitChangesKeepEachOther) {
    auto d = fresh();
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::thread reader([&] {
        while (!done) {
            // The hold covers both values of one comparison. Without it a change between the two
            // reads would count as stale although nothing is wrong. It ends with each turn of the
            // loop.
            owner::Hold own(*d);
            if (d->attrOr("FaultDetailStatus") != d->faultDetailStatus()) ++stale;
        }
    });
    std::vector<std::thread> threads;
    // One thread for each of the bits 0 to 5. If two changes overwrote each other, the end value
    // would fall short of 63, the sum of the six bits.
    for (int bit = 0; bit < 6; ++bit)
        threads.emplace_back([d, bit] {
            // Sets the bit on even turns and clears it on odd ones, except for the last, 1999,
            // which sets it. Each thread thus ends with its bit on.
            for (int i = 0; i < 2000; ++i) d->setFaultBit(bit, i % 2 == 0 ? 1 : (i == 1999 ? 1 : 0));
        });
    for (auto& t : threads) t.join();
    // Set only after the writers have ended, so that the reader keeps comparing for as long as
    // changes are made.
    done = true;
    reader.join();
    EXPECT_EQ(stale.load(), 0);
    owner::Hold own(*d);
    EXPECT_EQ(d->attrOr("FaultDetailStatus"), 63);
    EXPECT_EQ(d->faultDetailStatus(), 63);
}

// The SMART value of one instance is kept for the drive, so an instance without SMART data
// publishes 41 as well. It may do so four times; the fifth read falls back to the 36 that the
// controller reports, so an old reading does not stay for ever.
TEST_F(raidDrives, TemperatureIsReusedFourTimes) {
    auto d = fresh();
    ASSERT_EQ(call(*d, "getDynamicInfo", kSlot4), Json::array({200, "OK"}));
    d->setAttr("DriveTemperature", 41);  // a SMART reading
    call(*d, "getDynamicInfo", kSlot4);
    EXPECT_EQ(d->attrOr("OEM_Temperature"), 41);
    auto other = fresh();  // an instance without SMART values
    for (int i = 0; i < 4; ++i) {
        call(*other, "getDynamicInfo", kSlot4);
        EXPECT_EQ(other->attrOr("OEM_Temperature"), 41) << i;
    }
    call(*other, "getDynamicInfo", kSlot4);
    EXPECT_EQ(other->attrOr("OEM_Temperature"), 36);  // the drive's own report
}

// The first three zero readings leave the state as it was and the fourth turns it into FAILED. A
// non-zero size then lifts that mark and answers ONLINE once. After that a FAILED passed in is
// kept, because it was not caused by the count.
TEST_F(raidDrives, ZeroSizeDebounce) {
    const std::string id = "PCH_x";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Drives::checkDiskSize(id, 0, "ONLINE", ""), "ONLINE") << i;
    EXPECT_EQ(Drives::checkDiskSize(id, 0, "ONLINE", ""), "FAILED");
    EXPECT_EQ(Drives::checkDiskSize(id, 0, "FAILED", ""), "FAILED");
    EXPECT_EQ(Drives::checkDiskSize(id, 5, "FAILED", ""), "ONLINE");
    EXPECT_EQ(Drives::checkDiskSize(id, 5, "FAILED", ""), "FAILED");
    // An OS size text makes the reading non-zero.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Drives::checkDiskSize(id, 0, "ONLINE", "0"), "ONLINE");
}

// A missing info record leaves the capacity null, which must not be taken for the number 0. The
// six alarm reads would otherwise pass the limit of three and mark a drive that merely could not
// be read.
TEST_F(raidDrives, ACapacityNeverReadIsNoZeroReading) {
    fixture["direct"]["/dev/sdc"].erase("info");
    setFixture(fixture);
    Json reply = item(kDrvSdc);
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    ASSERT_TRUE(reply["message"]["CapacityBytes"].is_null()) << text::jsonDumps(reply);
    auto d = fresh();
    for (int i = 0; i < 6; ++i) {
        call(*d, "getDiskAlarmInfo", kDrvSdc);
        EXPECT_NE(d->attrOr("Status"), "FAILED") << i;
    }
    // No count was started: three zero readings later the drive is not marked yet.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Drives::checkDiskSize(kDrvSdc, 0, "Stand-by", ""), "Stand-by") << i;
}

// getPchDiskStatus needs the direct record first and only then the state. With the record it also
// fills the instance's GUID and CapacityBytes, so a caller gets more than the returned word.
TEST_F(raidDrives, ChipsetDiskStateForAVolumeNeedsTheDirectRecord) {
    fixture["direct"]["/dev/sdc"].erase("info");
    setFixture(fixture);
    auto d = fresh();
    // The library still knows a state of sdc, but without its record there is none.
    EXPECT_EQ(d->getPchDiskStatus("/dev/sdc"), nullptr);
    EXPECT_EQ(d->getPchDiskStatus("/dev/sda"), "Active");
    EXPECT_EQ(d->attrOr("GUID"), "55cd2e404c0a1b2c");
    EXPECT_EQ(d->attrOr("CapacityBytes"), 480103981056ULL);
}

// The error key takes its numbers from the alarm record, hence 7, 8 and 9 and not the 2, 1 and 0
// of info. A list read then prunes the drive table: rows whose id is not in the new list go, the
// others stay.
TEST_F(raidDrives, ErrorCountersAndListPruning) {
    auto d = fresh();
    call(*d, "getDiskErrorInfo", kSlot4);
    EXPECT_EQ(d->attrOr("MediaErrorCount"), 7);
    EXPECT_EQ(d->attrOr("OtherErrorCount"), 8);
    EXPECT_EQ(d->attrOr("PredFailCount"), 9);
    EXPECT_EQ(call(*d, "getDiskErrorInfo", "PCH_" + kDrvSata + "_ata9"), Json::array({404, "The resource does not exist."}));

    item(kSlot4);
    Drives::setDriveInfoDict("PCH_gone", "/dev/sdz", "HDD", "X");
    read("Drives");
    EXPECT_TRUE(Drives::getDriveInfoDict().contains(kSlot4));
    EXPECT_FALSE(Drives::getDriveInfoDict().contains("PCH_gone"));
}

// The demo host's drives resolve and read (chipset SSDs, two of them in an md
// array, and the RAID controller's two drives: its controller in IT mode sits
// on a root bus, so it does not make RAID queries unsupported).
TEST_F(RaidFixture, DemoHostDrivesRead) {
    const std::string demo = std::string(OLVU_SOURCE_DIR) + "/sim/hosts/demo";
    // The root applies to the whole process, so it is remembered here and put back at the end for
    // the tests that follow.
    const std::string old = HostPath::root();
    HostPath::setRoot(demo);
    setenv("OLVU_SIM_DISKLIB_FIXTURE", (demo + "/fixtures/disklib.json").c_str(), 1);
    // The device tables were built from the former root and have to be built again before the
    // program starts on the demo tree.
    Linux::BaseLibClass::setBdfRefreshTime();
    ASSERT_EQ(start()["status"], 200);
    // The controller comes first, because its read records whether drive temperatures are
    // reported; the check for 34 below depends on that.
    read("StorageControllers", kRaidId);
    Json list = read("Drives");
    EXPECT_EQ(list["message"],
              Json::array({"PCH_0000:00:17.0_ata1", "PCH_0000:00:17.0_ata2", "PCH_0000:00:17.0_ata3",
                           "RAID_" + kRaidId + "-Enclosure0_Slot0", "RAID_" + kRaidId + "-Enclosure0_Slot1"}));
    Json pch = read("Drives", "PCH_0000:00:17.0_ata1")["message"];
    EXPECT_EQ(pch["Model"], "INTEL SSDSC2KB480G8");
    EXPECT_EQ(pch["MediaType"], "SSD");
    EXPECT_EQ(pch["Status"], "Active");
    Json sas = read("Drives", "RAID_" + kRaidId + "-Enclosure0_Slot0")["message"];
    EXPECT_EQ(sas["Status"], "ONLINE");
    EXPECT_EQ(sas["OSDriveName"], "/dev/sdb");
    EXPECT_EQ(sas["Temperature"], 34);
    Json sata = read("Drives", "RAID_" + kRaidId + "-Enclosure0_Slot1")["message"];
    EXPECT_EQ(sata["Protocol"], "SATA");
    EXPECT_EQ(sata["OSDriveName"], "/dev/sdc");
    HostPath::setRoot(old);
}

namespace {

// Each line tries another kind of value: a number with a unit, "not available" and "x3", which
// both become null, a count too large for 32 bits, and hours that are rounded from 1234.567 to
// 1234.57.
const char* const kSasText = R"(SMART Health Status: OK
Current Drive Temperature:     35 C
Drive Trip Temperature:        not available
Manufactured in week 12 of year 2019
Elements in grown defect list: 2
Elements in primary defect list: 1204
Media Error Count: 5
Other Error Count: x3
  Blocks sent to initiator = 8815472034
  number of hours powered up = 1234.567
)";

// The table has five attribute rows and one line too short to be a row. Attribute 194 is there
// twice with different values, so the rule for repeats shows: the first row, 29, counts, and four
// rows remain.
const char* const kSataText = R"(SMART Attributes Data Structure REVISION NUMBER: 16
ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE
  9 Power_On_Hours          0x0032   097   097   000    Old_age   Always       -       43200
190 Airflow_Temperature_Cel 0x0032   070   055   000    Old_age   Always       -       31
194 Temperature_Celsius     0x0022   070   055   000    Old_age   Always       FAILING_NOW 29
194 Temperature_Celsius     0x0022   070   055   000    Old_age   Always       -       99
233 Media_Wearout_Indicator 0x0032   040   040   000    Old_age   Always       -       0
short line
)";

}  // namespace

class raidSmart : public raidDrives {
protected:
    void SetUp() override {
        raidDrives::SetUp();
        if (IsSkipped()) return;
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/tools/sdinfo", install / "bin/sdinfo");
        fs::create_directories(install / "sdinfo");
        setenv("OLVU_SIM_SDINFO_DIR", (install / "sdinfo").c_str(), 1);
        CommandManage::resetForTest();  // commands see the variable
    }
    void TearDown() override {
        // Takes the hang marker away before anything else is cleaned up. The path is empty when
        // the base set-up was skipped, and then there is nothing to remove.
        if (!install.empty()) fs::remove(install / "sdinfo/c0_10.hang");
        unsetenv("OLVU_SIM_SDINFO_DIR");
        raidDrives::TearDown();
    }
    // Writes over an earlier text of the same key, which lets a test change the reader's answer
    // between two reads.
    void record(const std::string& key, const std::string& text) { std::ofstream(install / "sdinfo" / (key + ".txt")) << text; }
};

// The text is read on the first dynamic read and then again only after SmartInterval. The new text
// has one line, so 40 is taken over and the fields it lacks, such as the grown defect count, go
// back to null instead of keeping old numbers.
TEST_F(raidSmart, SasTextOncePerDay) {
    record("c0_10", kSasText);
    auto d = fresh();
    ASSERT_EQ(call(*d, "getDynamicInfo", kSlot4), Json::array({200, "OK"}));
    EXPECT_EQ(d->attrOr("DriveTemperature"), 35);
    EXPECT_EQ(d->attrOr("OEM_Temperature"), 35);
    EXPECT_EQ(d->attrOr("TripTemperature"), nullptr);
    EXPECT_EQ(d->attrOr("ManufacturedInWeekOfYear"), "in week 12 of year 2019");
    EXPECT_EQ(d->attrOr("ElementsInGrownDefectList"), 2);
    EXPECT_EQ(d->attrOr("OtherErrorCount"), nullptr);  // the text's value is not a number
    EXPECT_EQ(d->attrOr("BlocksSentToInitiator"), 8815472034LL);
    EXPECT_EQ(d->attrOr("HoursOfPoweredUp"), 1234.57);
    EXPECT_EQ(d->attrOr("OEM_PowerOnHours"), 1234.57);
    EXPECT_EQ(d->attrOr("MinutesUntilNextInternalSMARTTest"), nullptr);

    // Within a day the reader is not run again; a day later it is.
    record("c0_10", "Current Drive Temperature: 40 C\n");
    call(*d, "getDynamicInfo", kSlot4);
    EXPECT_EQ(d->attrOr("DriveTemperature"), 35);
    clock->advance(Drives::SmartInterval);
    call(*d, "getDynamicInfo", kSlot4);
    EXPECT_EQ(d->attrOr("DriveTemperature"), 40);
    EXPECT_EQ(d->attrOr("ElementsInGrownDefectList"), nullptr);
}

// A "-" in the WHEN_FAILED column becomes null, while any other word is kept as text, and VALUE,
// WORST and THRESHOLD lose their leading zeros as numbers. The key AttributesItemsNumeber has to
// be spelled as it stands here.
TEST_F(raidSmart, SataTable) {
    record("c0_11", kSataText);
    auto d = fresh();
    ASSERT_EQ(call(*d, "getDynamicInfo", kSlot5), Json::array({200, "OK"}));
    EXPECT_EQ(d->attrOr("AttributeRevisionNumber"), 16);
    EXPECT_EQ(d->attrOr("DriveTemperature"), 29);  // 194 wins over 190; its repeated row is ignored
    EXPECT_EQ(d->attrOr("HoursOfPoweredUp"), 43200);
    EXPECT_EQ(d->attrOr("AttributesItemsNumeber"), 4);
    Json rows = d->attrOr("AttributeItemList");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Json{{"ID#", 9}, {"ATTRIBUTE_NAME", "Power_On_Hours"}, {"FLAG", "0x0032"}, {"VALUE", 97},
                             {"WORST", 97}, {"THRESHOLD", 0}, {"TYPE", "Old_age"}, {"UPDATED", "Always"},
                             {"WHEN_FAILED", nullptr}, {"RAW_VALUE", 43200}}));
    EXPECT_EQ(rows[2]["WHEN_FAILED"], "FAILING_NOW");

    // A text without the table clears only the table.
    d->parseSATASmartText("no table here");
    EXPECT_EQ(d->attrOr("AttributeItemList"), nullptr);
    EXPECT_EQ(d->attrOr("DriveTemperature"), 29);
}

// The estimate of 30 months is held against two limits from the file. At or below 29 nothing
// happens. A minor limit of 31 sets PredictiveDetailStatus, and a major limit of 31 also sets
// fault bit 0. The rows cover both, minor only, and none.
TEST_F(raidSmart, SatadomEndurance) {
    // Wear 60 % after 43200 hours: (90 - 60) * 43200 / 60 / 24 / 30 = 30 months left.
    struct Case {
        int minor, major;
        long long predictive, fault;
    } cases[] = {{31, 31, 1, 1}, {31, 29, 1, 0}, {29, 29, 0, 0}};
    for (const auto& c : cases) {
        // Clears the class state before the new limits are written, so a row cannot work with what
        // the row before it left behind.
        Drives::resetForTest();
        installFile("lib/common/config/SATADOM.ini",
                    text::format(R"({"SATADOM-SV 3SE": {"mediaWearout": 50, "poweronhour": 40000}, "minor": %d, "major": %d})",
                                 c.minor, c.major));
        auto d = fresh();
        d->setAttr("Model", "SATADOM-SV 3SE");
        d->setAttr("OEM_PowerOnHours", 43200);
        d->parseSATASmartText(kSataText);
        // Put back to 0 so that the value checked below can only come from getSATADOMDetail.
        d->setAttr("PredictiveDetailStatus", 0);
        d->getSATADOMDetail();
        EXPECT_EQ(d->attrOr("PredictiveDetailStatus"), c.predictive) << c.minor;
        EXPECT_EQ(d->faultDetailStatus(), c.fault) << c.major;
    }
}

TEST_F(raidSmart, AStuckReaderHoldsUpOnlyItsOwnDrive) {
    record("c0_10", kSasText);
    record("c0_11", kSataText);
    std::ofstream(install / "sdinfo/c0_10.hang") << "";
    // The limit must outlast the wait below, up to one second, and the whole read of the other
    // drive. If it were shorter, the stuck read could end first and the check that it is still
    // running would fail.
    Drives::setSmartTimeLimit(4);  // room for the other read on a loaded machine
    auto stuck = fresh();
    // Written by the reader thread and polled here, hence atomic.
    std::atomic<bool> stuckDone{false};
    std::thread t([&] {
        call(*stuck, "getDynamicInfo", kSlot4);
        stuckDone = true;
    });
    // Wait (real time, bounded) until the stuck reader runs.
    for (int i = 0; i < 200 && !stuckDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto other = fresh();
    call(*other, "getDynamicInfo", kSlot5);
    EXPECT_EQ(other->attrOr("DriveTemperature"), 29);
    // An EXPECT and not an ASSERT, because leaving the test here would destroy a thread that has
    // not been joined, which ends the whole process.
    EXPECT_FALSE(stuckDone.load());
    t.join();  // the time limit ends the stuck reader
    EXPECT_EQ(stuck->attrOr("DriveTemperature"), nullptr);
    // The time limit costs only the SMART values; the state from the controller is still published
    // by the same read.
    EXPECT_EQ(stuck->attrOr("Status"), "ONLINE");
    // No time stamp was stored: the next read tries again.
    fs::remove(install / "sdinfo/c0_10.hang");
    call(*stuck, "getDynamicInfo", kSlot4);
    EXPECT_EQ(stuck->attrOr("DriveTemperature"), 35);
}

// A RAID member gives its progress as a number, 37, and an md member as the text taken from mdadm,
// "45.5". The drive sdc belongs to the array only through the partition sdc1, so it has no rebuild
// state of its own. A malformed id gives 400 and one of an unknown controller 404.
TEST_F(raidDrives, RebuildStateOfRaidAndMdMembers) {
    fixture["adapters"][0]["pds"][0]["info"]["rebuild_state"] = 1;
    fixture["adapters"][0]["pds"][0]["info"]["rebuild_progress"] = 37;
    setFixture(fixture);
    Json r = read("RebuildState", kSlot4);
    ASSERT_EQ(r["status"], 200) << text::jsonDumps(r);
    EXPECT_EQ(r["message"]["RebuildState"], 1);
    EXPECT_EQ(r["message"]["RebuildProgress"], 37);
    EXPECT_EQ(read("RebuildState", "DISK_0000:3b:00.0_Slot4")["status"], 400);
    EXPECT_EQ(read("RebuildState", "RAID_0000:00:00.0_Slot170")["status"], 404);

    // A whole-disk md member that mdadm shows rebuilding; the drive is
    // collected first (the lookup takes its OS device from the cache).
    host->write("/proc/mdstat", "md0 : active raid1 sdc1[1] sda[0]\n      976630464 blocks [2/1] [U_]\n");
    clock->advance(6);  // past the /proc/mdstat copy's lifetime
    fs::create_directories(install / "mdadm");
    std::ofstream(install / "mdadm/md0.txt")
        << "/dev/md0:\n    Rebuild Status : 45.5% complete\n\n"
        << "       0       8        0        0      spare rebuilding   /dev/sda\n"
        << "       1       8       33        1      spare rebuilding   /dev/sdc1\n";
    // The lock table must know the Drives entry before setResource is used to put the two items in
    // the cache by hand.
    LibAdapter::initResourceLock(Json{{"Drives", {{"action", {{"Drives_All", {{"hasList", true}}}}}}}});
    for (const auto& id : {kDrvSda, kDrvSdc}) {
        Json doc = item(id)["message"];
        LibAdapter::setResource(doc, "Drives", "All", false, nullptr, nullptr, ItemLevels{Json(id), nullptr, nullptr, nullptr});
    }
    Json a = read("RebuildState", kDrvSda)["message"];
    EXPECT_EQ(a["RebuildState"], 1);
    EXPECT_EQ(a["RebuildProgress"], "45.5");
    Json c = read("RebuildState", kDrvSdc)["message"];  // a member through a partition only
    EXPECT_EQ(c["RebuildState"], nullptr);
    EXPECT_EQ(c["RebuildProgress"], nullptr);
    // The software RAID member id reads as its direct disk.
    const std::string md = StorageControllers::getMDRaidDriveID(kDrvSda);
    EXPECT_EQ(read("RebuildState", md)["message"]["RebuildProgress"], "45.5");
    // The drive's own dynamic read carries the rebuild too.
    auto d = fresh();
    call(*d, "getDynamicInfo", kDrvSda);
    EXPECT_EQ(d->attrOr("OEM_RebuildState"), 1);
    EXPECT_EQ(d->attrOr("OEM_RebuildProgress"), "45.5");
    EXPECT_EQ(d->attrOr("Status"), "REBUILD");
}

// The saved codes are keyed by serial number, since a drive may return under another id.
// startRequest only loads them. The first full read of a drive with that serial number takes them
// over, getCurrentSenseCodeInfo gives the instance's list back to the table, and stopRequest
// writes the file.
TEST_F(raidDrives, SavedSenseCodesWaitForTheirDrive) {
    installFile("log/sensecode_record", R"({"ZBS0XYZ1": ["0x03/0x11"], "GONE0001": ["0x04/0x00"]})");
    auto svc = fresh();
    EXPECT_EQ(svc->callMethod("startRequest", CallArgs{}), nullptr);  // no drive read yet: no key runs
    // The drive is first read after the start: it takes its saved codes then.
    auto d = fresh();
    call(*d, "getAllInfo", kSlot4);
    EXPECT_EQ(d->attrOr("SenseCodeList"), Json::array({"0x03/0x11"}));
    d->setAttr("SenseCodeList", Json::array({"0x03/0x11", "0x0b/0x47"}));
    call(*d, "getCurrentSenseCodeInfo", kSlot4);
    EXPECT_EQ(svc->callMethod("stopRequest", CallArgs{}), nullptr);
    const fs::path record = install / "log/sensecode_record";
    // The unnamed stream lives to the end of the whole statement, so the iterators read the file
    // to its end before it is closed.
    Json saved = text::jsonLoads(std::string(std::istreambuf_iterator<char>(std::ifstream(record).rdbuf()), {})).value();
    EXPECT_EQ(saved["ZBS0XYZ1"], Json::array({"0x03/0x11", "0x0b/0x47"}));
    EXPECT_EQ(saved["GONE0001"], Json::array({"0x04/0x00"}));  // not seen in this run: kept
    // Owner and group may read and nobody may write: mode 0440.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
    // A second stop only logs.
    d->setAttr("SenseCodeList", Json::array({"0x01/0x00"}));
    call(*d, "getCurrentSenseCodeInfo", kSlot4);
    svc->callMethod("stopRequest", CallArgs{});
    Json again = text::jsonLoads(std::string(std::istreambuf_iterator<char>(std::ifstream(record).rdbuf()), {})).value();
    EXPECT_EQ(again, saved);
}

TEST_F(raidDrives, TheSenseCodeRecordKeepsTheDrivesSeenLast) {
    // A record one above the bound: OLD0000 was seen longest ago.
    Json record = Json::object();
    // The <= makes one entry more than the bound, from OLD0000 upwards.
    for (size_t i = 0; i <= Drives::SENSE_CODE_RECORD_MAX; ++i)
        record[text::format("OLD%04zu", i)] = Json::array({"0x04/0x00"});
    installFile("log/sensecode_record", text::jsonDumps(record));
    auto svc = fresh();
    svc->callMethod("startRequest", CallArgs{});
    EXPECT_EQ(Drives::getSenseCodeTable().size(), Drives::SENSE_CODE_RECORD_MAX);
    EXPECT_FALSE(Drives::getSenseCodeTable().contains("OLD0000"));
    // A drive seen in this run becomes the newest; the oldest makes room.
    auto d = fresh();
    call(*d, "getAllInfo", kSlot4);
    d->setAttr("SenseCodeList", Json::array({"0x0b/0x47"}));
    call(*d, "getCurrentSenseCodeInfo", kSlot4);
    svc->callMethod("stopRequest", CallArgs{});
    const fs::path path = install / "log/sensecode_record";
    Json saved = text::jsonLoads(std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {})).value();
    // Loading drops OLD0000, and the drive read in this run pushes out OLD0001. The record is
    // therefore full again, begins with OLD0002 and ends with ZBS0XYZ1.
    EXPECT_EQ(saved.size(), Drives::SENSE_CODE_RECORD_MAX);
    EXPECT_EQ(saved.begin().key(), "OLD0002");
    EXPECT_EQ((--saved.end()).key(), "ZBS0XYZ1");
    EXPECT_EQ(saved["ZBS0XYZ1"], Json::array({"0x0b/0x47"}));
}

// Both helpers work on the text alone, so no host is set up. The temperature needs a complete
// value: "n/a" or a row that breaks off gives null. The media type is SSD when a wear attribute is
// named anywhere in the text, and HDD otherwise, even for a text that says nothing.
TEST(drivesTemperatureText, SasAndSataForms) {
    struct Case {
        std::string text;
        Json temp;
        std::string media;
    } cases[] = {
        {"Current Drive Temperature:     35 C\n", 35, "HDD"},
        {"Current Drive Temperature: n/a\n", nullptr, "HDD"},
        {"194 DISK_TEMPERATURE_CELSIUS 0x22 070 055 000 Old_age Always - 41\n177 DISK_WEAR_LEVELING_COUNT x", 41, "SSD"},
        {"194 DISK_TEMPERATURE_CELSIUS short\nDISK_MEDIA_WEAROUT_INDICATOR", nullptr, "SSD"},
        {"nothing", nullptr, "HDD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Drives::parseTempFromSmartText(c.text), c.temp) << c.text;
        EXPECT_EQ(Drives::parseMediaTypeFromSmartText(c.text), c.media) << c.text;
    }
}

// The rules name the ata ports to read for each board. The disk sda has a wear attribute and
// counts as SSD with 33, while sdc has none and counts as HDD with 41. Each kind keeps its own
// highest value.
TEST_F(raidSmart, HottestChipsetDrives) {
    installFile("lib/common/config/DrivesTempCollectRules.ini",
                R"({"IntervalTime": 1, "ServerBoard": {"BC13MBSB": {"0000:00:17.0": ["ata1", "ata2"]}}})");
    record("sda", "194 DISK_TEMPERATURE_CELSIUS 0x22 070 055 000 Old_age Always - 33\nDISK_WEAR_LEVELING_COUNT\n");
    record("sdc", "Current Drive Temperature:     41 C\n");
    Drives::setDriveNameDict(kDrvSda, "sda");
    // One name is given with /dev/ and the other without, since both forms must lead to the same
    // kind of text file.
    Drives::setDriveNameDict(kDrvSdc, "/dev/sdc");
    auto d = fresh();
    d->callMethod("getPchTempInfo", CallArgs{});
    EXPECT_EQ(Drives::HDDPchMaxTemp(), nullptr);  // board name not known yet
    // The rule key is BC13MBSB, so the name is matched although it has a suffix.
    Drives::setServerBoardName("BC13MBSB-01");
    d->callMethod("getPchTempInfo", CallArgs{});
    EXPECT_EQ(Drives::HDDPchMaxTemp(), 41);
    EXPECT_EQ(Drives::SSDPchMaxTemp(), 33);
    // The usage summary publishes what the pass read.
    Summary summary;
    summary.getAllInfo(CallArgs{});
    EXPECT_EQ(summary.attrOr("HDDPchMaxTempCelsius"), 41);
    EXPECT_EQ(summary.attrOr("SSDPchMaxTempCelsius"), 33);
    // A board without rules leaves the values.
    Drives::setServerBoardName("OTHERBRD");
    // A higher reading is prepared so that the check can tell "not read again" from "read the same
    // value": 41 stays because no rule fits this board.
    record("sdc", "Current Drive Temperature:     50 C\n");
    d->callMethod("getPchTempInfo", CallArgs{});
    EXPECT_EQ(Drives::HDDPchMaxTemp(), 41);
}

// ---------------------------------------------------------------- the disk detectors' keys

namespace {

// Records every event post.
class EventLog : public EventSink {
public:
    // Keeps only the first item level, so a stored post has three parts. The lock lets posts and
    // has() come from different threads.
    bool restEventReportInterface(const std::string& model, const std::string& type, const ItemLevels& items) override {
        std::lock_guard<std::mutex> g(m);
        posts.push_back(Json::array({model, type, items[0]}));
        return true;
    }
    // Looks for one post anywhere in the log, so further posts around it and their order do not
    // matter to the tests.
    bool has(const Json& post) {
        std::lock_guard<std::mutex> g(m);
        return std::find(posts.begin(), posts.end(), post) != posts.end();
    }
    std::mutex m;
    Json posts = Json::array();
};

// Drives cached by the engine as a timer keeps them, with change events.
class raidDetect : public raidDrives {
protected:
    // The lock table and the Volumes class are added after the base set-up, and the event log
    // last, so posts made while the program starts are not recorded.
    void SetUp() override {
        raidDrives::SetUp();
        if (IsSkipped()) return;
        LibAdapter::initResourceLock(Json::parse(
            R"({"StorageControllers": {"action": {"Drives_All": {"hasList": true}, "Volumes_All": {"hasList": true}}}})"));
        Json classes = LibAdapter::getOLVUClassPath();
        classes["Volumes"] = {{"class", "lib.Linux.raidAndDisk.Volumes.Volumes"}, {"keys", "0x0104,0x0107;0x0106,0x0107"}};
        LibAdapter::setOLVUClassPath(classes);
        events = std::make_shared<EventLog>();
        ctx->eventSink = events;
    }
    // Reads one drive as the storage timer does, so the result stays in the engine's cache and
    // changes can be posted. The inherited item() is for the answer alone.
    Json timerRead(const std::string& id) {
        return LibAdapter::libTimerInterface("Drives", "All", false, nullptr, nullptr, ItemLevels{Json(id), nullptr, nullptr, nullptr});
    }
    // Gives null when the drive has not been collected yet, so a missing item fails a comparison
    // instead of stopping the test.
    Json cached(const std::string& id) {
        return LibAdapter::getExistResource("Drives", "All", ItemLevels{Json(id), nullptr, nullptr, nullptr}).value_or(Json());
    }
    std::shared_ptr<EventLog> events;
};

}  // namespace

// Both detectors write into the same mask of the cached drive: the slow mark is bit 4, 16, the
// timeout mark bit 5, 32, together 48. Each change comes through at once, without waiting for the
// next timer read.
TEST_F(raidDetect, DetectorMarksReachTheCachedDriveWithAnEvent) {
    ASSERT_EQ(timerRead(kDrvSda)["status"], 200);
    ASSERT_EQ(cached(kDrvSda)["FaultDetailStatus"], 0);
    // The slow-disk detector marks sda; its refresh runs the key on the
    // drive's collector instance and the change is posted.
    ::SlowDisk slow;
    slow.refreshSlowDiskInfoDict();
    ::SlowDisk::StatTable stats;
    // A count this high in the first class is enough for calcCheckResult to call the disk slow
    // without any real I/O.
    stats["sda"].riskValueCount = {50, 0, 0, 0, 0};
    ASSERT_TRUE(slow.calcCheckResult("sda", stats));
    EXPECT_EQ(cached(kDrvSda)["FaultDetailStatus"], 16);
    EXPECT_TRUE(events->has(Json::array({"Drives", "ResourceUpdated", kDrvSda})));

    installFile("config/DiskIOException.ini", R"({"thresholdCfg": {"TO": [600, 3]}, "senseCodeLstCfg": ["4,44,00"]})");
    DiskIOException::refreshDiskInfoDict();
    DiskIOException::rebuildNameMap();
    // A new sense code reaches the cached drive at once.
    DiskIOException::addSenseCodeSetForDriveDict("4,44,00", "sda");
    EXPECT_EQ(cached(kDrvSda)["SenseCodeList"], Json::array({"4,44,00"}));
    // The limit is three timeouts within 600. The stamps 0, 40 and 100 are three and lie 100 apart
    // from first to last, so the window is met exactly by its count.
    for (long long t : {0, 40, 100}) DiskIOException::addTimeoutEventTimestamp("sda", t, "TO");
    DiskIOException::processTimeWindow();
    EXPECT_EQ(cached(kDrvSda)["FaultDetailStatus"], 48);
    // Dynamic reads keep both bits; a removal clears the slow mark at the next republication.
    ASSERT_EQ(timerRead(kDrvSda)["status"], 200);
    EXPECT_EQ(cached(kDrvSda)["FaultDetailStatus"], 48);
    ::SlowDisk::setDiskChangeDict(kDrvSda, "Del");
    slow.refreshSlowDiskInfoDict();
    EXPECT_EQ(cached(kDrvSda)["FaultDetailStatus"], 32);
}

// Without a detector record the key leaves the bit as it is, whether 0 or 1. Only a record that
// exists and is not marked clears it. The mask therefore goes 0, 32, 32 and then 0.
TEST_F(raidDrives, DetectorKeysOnOneInstance) {
    auto d = fresh();
    call(*d, "getAllInfo", kDrvSda);
    call(*d, "getDiskIOExceptionInfo", kDrvSda);  // no detector record: unchanged
    call(*d, "getSlowDiskInfo", kDrvSda);
    EXPECT_EQ(d->faultDetailStatus(), 0);
    d->setFaultBit(5, 1);
    call(*d, "getDiskIOExceptionInfo", kDrvSda);  // still no record: the bit stays
    EXPECT_EQ(d->faultDetailStatus(), 32);
    DiskIOException::refreshDiskInfoDict();
    call(*d, "getDiskIOExceptionInfo", kDrvSda);  // a record, not marked
    EXPECT_EQ(d->faultDetailStatus(), 0);
}

// New codes are added behind those the drive already has. Only codes from senseCodeLstCfg are
// passed on, so 5,20,00 is dropped. The second call finds nothing new, which keeps the list from
// growing with each read.
TEST_F(raidDrives, SenseCodeKeyTakesTheDetectorsCodes) {
    installFile("config/DiskIOException.ini", R"({"senseCodeLstCfg": ["3,11,00", "4,44,00"]})");
    auto d = fresh();
    call(*d, "getAllInfo", kDrvSda);
    d->setAttr("SenseCodeList", Json::array({"1,17,01"}));
    DiskIOException::refreshDiskInfoDict();
    DiskIOException::rebuildNameMap();
    DiskIOException::addSenseCodeSetForDriveDict("3,11,00", "sda");
    DiskIOException::addSenseCodeSetForDriveDict("5,20,00", "sda");  // not a reported code
    call(*d, "getSenseCodeInfo", kDrvSda);
    EXPECT_EQ(d->attrOr("SenseCodeList"), Json::array({"1,17,01", "3,11,00"}));
    call(*d, "getSenseCodeInfo", kDrvSda);  // handed over once
    EXPECT_EQ(d->attrOr("SenseCodeList"), Json::array({"1,17,01", "3,11,00"}));
}

// mdadm still calls sda "active sync", so FAILED can only come from the loaded record. The record
// holds drive id and serial number, and both are needed: a new disk in the same place must not
// inherit the failure of the old one.
TEST_F(raidDetect, MdFailureRecordMarksMemberFailedAndSurvivesRestart) {
    host->write("/proc/mdstat",
                "Personalities : [raid1]\nmd0 : active raid1 sdc[1] sda[0]\n      976630464 blocks [2/1] [U_]\n");
    fs::create_directories(install / "mdadm");
    std::ofstream(install / "mdadm/md0.txt")
        << "/dev/md0:\n    Number   Major   Minor   RaidDevice State\n"
        << "       0       8        0        0      active sync   /dev/sda\n"
        << "       1       8       32        1      active sync   /dev/sdc\n";
    installFile("log/diskfailure_record", R"({"sda": ["PCH_0000:00:17.0_ata1", "PHYF0123"]})");
    auto svc = fresh();
    svc->callMethod("startRequest", CallArgs{});
    EXPECT_EQ(Drives::getMdDiskFailureInfo(), Json({{"sda", {kDrvSda, "PHYF0123"}}}));
    // The timer's collector instance knows the serial number from its first read.
    ASSERT_EQ(timerRead(kDrvSda)["status"], 200);
    clock->advance(6);
    // The first read has no serial number to compare yet. This second one has it, finds the record
    // and publishes FAILED with bit value 2.
    ASSERT_EQ(timerRead(kDrvSda)["status"], 200);
    EXPECT_EQ(cached(kDrvSda)["Status"], "FAILED");
    EXPECT_EQ(cached(kDrvSda)["FaultDetailStatus"], 2);
    EXPECT_TRUE(Drives::isMdDriveFailure(kDrvSda));
    EXPECT_FALSE(Drives::isMdDriveFailure(kDrvSdc));
    // STOP writes the table read-only.
    svc->callMethod("stopRequest", CallArgs{});
    const fs::path record = install / "log/diskfailure_record";
    // Opens the file anew on each call, so the check after the last stop sees what is on disk
    // then.
    auto load = [&] { return text::jsonLoads(std::string(std::istreambuf_iterator<char>(std::ifstream(record).rdbuf()), {})).value(); };
    EXPECT_EQ(load(), Json({{"sda", {kDrvSda, "PHYF0123"}}}));
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
    // A replaced disk (another serial number) clears the record; a later STOP
    // with an empty table leaves the file as it was.
    EXPECT_FALSE(DiskIOException::isMdDriveFailure("/dev/sda", "NEWDISK1"));
    EXPECT_EQ(Drives::getMdDiskFailureInfo(), Json::object());
    Drives::resetForTest();
    fresh()->callMethod("stopRequest", CallArgs{});
    EXPECT_EQ(load(), Json({{"sda", {kDrvSda, "PHYF0123"}}}));
}

// A real slow disk end to end through the engine: a loop device over a FUSE
// image that answers in 200 ms stands as the chipset disk sdq (the host's
// counters are the kernel's own, the loop device's line under that name);
// the slow-disk pass marks it, the cached drive and its one-disk volume show
// bit 4 with an event each, and the mark survives a restart of the detector.
TEST_F(raidDetect, RealSlowLoopDeviceIsMarkedOnDriveAndVolume) {
    const std::string why = SlowLoopDevice::unavailable(SIM_SLOWDISK);
    // Mounting an image and setting up a loop device needs rights and tools that a machine may
    // lack, so the test is skipped with the reason and does not fail.
    if (!why.empty()) GTEST_SKIP() << why;
    SlowLoopDevice slow(SIM_SLOWDISK, 200);
    if (slow.device().empty()) GTEST_SKIP() << "cannot set up a loop device over a FUSE image here";
    const std::string id = "PCH_" + kDrvSata + "_ata3";
    host->addAtaDisk(kDrvSata, 3, 3, "sdq");
    host->write("/dev/sdq", "");
    Json disk = directDisk("SLOW LOOP", "SLOWLOOP01", 0, 7200, 4194304);
    // directDisk writes "sda" into each record, so the name has to be set to match the key
    // /dev/sdq.
    disk["info"]["dev_name"] = "sdq";
    fixture["direct"]["/dev/sdq"] = disk;
    setFixture(fixture);
    Linux::BaseLibClass::setBdfRefreshTime();
    std::atomic<bool> stop{false};
    // The blanks on both sides make it a whole word: with loop1 as the device, a line of loop10 is
    // left alone.
    const std::string loopWord = " " + slow.name() + " ";
    auto mirror = [&] {
        std::ifstream in("/proc/diskstats");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        text = text::replaceAll(text, loopWord, " sdq ");
        const fs::path tmp = host->real("/proc/diskstats.tmp");
        std::ofstream(tmp) << text;
        // The text is written to a second file and moved into place, so the detector reads either
        // the old counters or the new ones, never half a file.
        fs::rename(tmp, host->real("/proc/diskstats"));
    };
    fs::create_directories(host->real("/proc"));
    // One copy is made before the thread starts, so the counters exist from the first read on.
    mirror();
    std::thread mirrorThread([&] {
        while (!stop) {
            mirror();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Stops and joins the copying thread on every way out, a failed ASSERT included. It is
    // declared last and so destroyed first, while the flag and the thread it refers to still
    // exist.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, mirrorThread};

    ASSERT_EQ(timerRead(id)["status"], 200);
    ASSERT_EQ(cached(id)["OSDriveBaseName"], "sdq");
    ASSERT_EQ(cached(id)["MediaType"], "HDD");
    // A disk outside an array is a volume with the same id, so the drive's id serves both models
    // here.
    const ItemLevels volume{Json(id), nullptr, nullptr, nullptr};
    ASSERT_EQ(LibAdapter::libTimerInterface("Volumes", "All", false, nullptr, nullptr, volume)["status"], 200);
    // The mark reaches the volume through the table of its drives, so the volume has to be
    // collected before the detector runs.
    ASSERT_TRUE(::Volumes::getDriveInfoDict().contains(id));
    installFile("config/Olvu.ini", "[Olvu_System]\nOlvu_support_slow_drive_limit=true\n");
    // Short values keep the test quick: a period of 4 s with steps of 0.5 s has room for eight
    // steps.
    installFile("config/DiskIOAnalysis.json", R"({"SlowHDD": {"periodSecond": 4, "intervalSecond": 0.5, "riskValueCount": 3}})");
    Clock::set(nullptr);  // the kernel's counters move in real time
    // The load has to cover the whole detector run, because a disk without requests shows no
    // waiting time in its counters.
    slow.startLoad();
    Linux::SlowDisk detector;
    detector.callMethod("getAllInfo", CallArgs{});
    slow.stopLoad();
    auto cachedVolume = [&] { return LibAdapter::getExistResource("Volumes", "All", volume).value_or(Json()); };
    EXPECT_EQ(cached(id)["FaultDetailStatus"], 16);
    EXPECT_EQ(cachedVolume()["FaultDetailStatus"], 16);
    EXPECT_TRUE(events->has(Json::array({"Drives", "ResourceUpdated", id})));
    EXPECT_TRUE(events->has(Json::array({"Volumes", "ResourceUpdated", id})));

    // A restart: the mark is saved by serial number and comes back.
    detector.callMethod("stopRequest", CallArgs{});
    ::SlowDisk::resetForTest();
    Linux::SlowDisk again;
    again.callMethod("startRequest", CallArgs{});
    again.refreshSlowDiskInfoDict();
    EXPECT_EQ(::SlowDisk::getSlowDiskStatus(id), 1);
    EXPECT_EQ(cached(id)["FaultDetailStatus"], 16);
    EXPECT_EQ(cachedVolume()["FaultDetailStatus"], 16);
}

// A kernel line that an md member failed: the member's drive is recorded, the
// array is read again at once and turns DEGRADED, and the drive itself reads
// FAILED at its next read.
TEST_F(raidDetect, MdMemberFailureDegradesTheArray) {
    // The array and its member drives are collected first, since the failure record takes the
    // drive's id and serial number from there. The texts for md0 stay "clean" and [UU] to the end,
    // so DEGRADED and FAILED follow from the kernel line alone.
    const std::string md = "RAID_0000:00:00.0_SOFTRAID_md0";
    host->write("/dev/md0", "");
    host->write("/proc/mdstat",
                "Personalities : [raid1]\nmd0 : active raid1 sdc[1] sda[0]\n      976630464 blocks [2/2] [UU]\n");
    fs::create_directories(install / "mdadm");
    std::ofstream(install / "mdadm/md0.txt")
        << "/dev/md0:\n        Raid Level : raid1\n        Array Size : 976630464 (931.39 GiB 1000.07 GB)\n"
        << "     Total Devices : 2\n             State : clean\n\n"
        << "    Number   Major   Minor   RaidDevice State\n"
        << "       0       8        0        0      active sync   /dev/sda\n"
        << "       1       8       32        1      active sync   /dev/sdc\n";
    clock->advance(6);  // past the /proc/mdstat copy's lifetime
    ASSERT_EQ(timerRead(kDrvSda)["status"], 200);
    ASSERT_EQ(timerRead(kDrvSdc)["status"], 200);
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "All", true)["status"], 200);
    const ItemLevels mdItem{Json(md), nullptr, nullptr, nullptr};
    ASSERT_EQ(LibAdapter::libTimerInterface("Volumes", "All", true)["status"], 200);
    ASSERT_EQ(LibAdapter::libTimerInterface("Volumes", "All", false, nullptr, nullptr, mdItem)["status"], 200);
    // Gives null when the array is not cached, so that the comparison fails plainly.
    auto state = [&] { return LibAdapter::getExistResource("Volumes", "All", mdItem).value_or(Json()).value("State", Json()); };
    ASSERT_EQ(state(), "OPTIMAL");
    // The device name is taken from the line and turned into the recorded pair: sdc gives kDrvSdc
    // with serial number WD-1234. The array's state is checked right after, with no timer read in
    // between.
    Linux::DiskIOException::parseLogContent4FWFailure("[50]kernel: md/raid1:md0: Disk failure on sdc, disabling device.\n");
    EXPECT_EQ(DiskIOException::getMdDiskFailureInfo(), Json({{"sdc", {kDrvSdc, "WD-1234"}}}));
    EXPECT_EQ(state(), "DEGRADED");
    EXPECT_TRUE(events->has(Json::array({"Volumes", "ResourceUpdated", md})));
    clock->advance(6);
    // The drive has its own schedule: unlike the array it turns FAILED only when it is read again.
    ASSERT_EQ(timerRead(kDrvSdc)["status"], 200);
    EXPECT_EQ(cached(kDrvSdc)["Status"], "FAILED");
}
