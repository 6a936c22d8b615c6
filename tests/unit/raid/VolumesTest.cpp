// Volumes: list of direct disks, md arrays and RAID logical drives (two
// controllers, a controller in IT mode between them), RAID reads with spans,
// RAID levels, md reads, one-disk volumes, the empty-list retry, the drive
// name tables and the fault bits.
#include <atomic>
#include <thread>

#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/host/PciAddress.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/Volumes.h"
#include "lib/common/text/StrUtil.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

// Address of the SATA controller. addSataController() below receives sda and sdc in that order,
// and the tests expect them as port 1 and port 2, so the ids are PCH_0000:00:17.0_ata1 and
// PCH_0000:00:17.0_ata2.
const std::string kVolSata = "0000:00:17.0";
const std::string kVolSda = "PCH_" + kVolSata + "_ata1";
const std::string kVolSdc = "PCH_" + kVolSata + "_ata2";
// A second RAID controller behind its root port, and a controller in IT
// mode on a root bus (never in the support maps) listed between the two.
const std::string kRaid2Port = "0000:60:00.0";
const std::string kRaid2 = "0000:61:00.0";
// A RAID id joins the address of the port and that of the controller with an underscore, here
// 0000:60:00.0_0000:61:00.0. Volume and slot ids of this controller are built on the joined form.
const std::string kRaid2Id = kRaid2Port + "_" + kRaid2;
const std::string kIt2 = "0000:62:00.0";
// An md array has no controller of its own, so its id carries the fixed address 0000:00:00.0,
// which the md test also expects in the BDF field.
const std::string kMd = "RAID_0000:00:00.0_SOFTRAID_md127";

// The number is the drive's ld_id, not its place in the list: the second controller's only drive
// has ld_id 3 and is expected as Volume3.
std::string vol(const std::string& ctrl, int ld) { return "RAID_" + ctrl + "_Volume" + std::to_string(ld); }
std::string slot(const std::string& ctrl, int encl, int s) {
    return "RAID_" + ctrl + "-Enclosure" + std::to_string(encl) + "_Slot" + std::to_string(s);
}

// encl_id is 252 in every entry while encl_index varies. The slot ids the tests expect use
// encl_index, so pdEntry(0, 11, 1, 5) must come out as Enclosure1_Slot5.
Json pdEntry(int ad, int pdId, int encl, int slotNum) {
    return Json{{"map", {{"ad_id", ad}, {"pd_id", pdId}, {"encl_id", 252}, {"ad_index", 0},
                         {"slot_num", slotNum}, {"encl_index", encl}}}};
}

// Builds one logical drive record. The map part says state 3 for every drive, so a DEGRADED or
// OFFLINE result can only come from the state in info. An empty osName leaves the distribution
// part out altogether.
Json ld(int ad, int id, Json info, const std::string& osName = "") {
    info["ld_id"] = id;
    Json out{{"map", {{"ad_id", ad}, {"ld_id", id}, {"state", 3}}}, {"info", info}};
    if (!osName.empty()) out["distribution"] = {{"os_disk_name", osName}};
    return out;
}

// Sizes are in blocks, so the space in MB depends on the block_size of the logical drive that uses
// the array. A device_id of 65535 in members stands for a missing disk.
Json array(int pdNum, std::vector<int> members, uint64_t total, uint64_t used) {
    Json conf = Json::array();
    for (int m : members) conf.push_back({{"device_id", m}, {"seq_num", 0}});
    return Json{{"pd_num", pdNum}, {"total_blocks", total}, {"used_blocks", used}, {"pd_conf", conf}};
}

// The upper-case word STATE is the slot mdDetail() fills in; the other lines stay the same in each
// test. The two rows at the end tie the array to sda and sdc.
const char* const kMdDetail =
    "/dev/md127:\n"
    "           Version : 1.2\n"
    "        Raid Level : raid1\n"
    "        Array Size : 976630464 (931.39 GiB 1000.07 GB)\n"
    "     Total Devices : 2\n"
    "             State : STATE\n"
    "    Rebuild Status : 42% complete\n"
    "\n"
    "    Number   Major   Minor   RaidDevice State\n"
    "       0       8        0        0      active sync   /dev/sda\n"
    "       1       8       32        1      active sync   /dev/sdc\n";

// Sets up one host with all the sources of volumes: two SATA disks, an md array over both, a RAID
// controller with three logical drives, a controller in IT mode and a second RAID controller with
// one drive. A test reads through the adapter with item() or read(), or drives its own
// Linux::Volumes object through callMethod(). To change what the disk library reports, edit
// fixture and hand it to setFixture() again.
class raidVolumes : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // A skip in the base SetUp() only leaves that function, so this one has to stop by itself
        // before it builds on a host that was not set up.
        if (IsSkipped()) return;
        useMdadm();
        Volumes::resetForTest();
        addRaidController();
        const std::string port2 = host->addBridge("", kRaid2Port);
        FakePciIds raid2;
        raid2.cls = "0x010400";
        raid2.vendor = "0x1000";
        raid2.device = "0x0016";
        host->addFunction(port2, kRaid2, raid2);
        host->addFunction("", kIt2, itControllerIds());
        addSataController(kVolSata, {"sda", "sdc"});
        host->write("/dev/md127", "");
        host->write("/proc/mdstat",
                    "Personalities : [raid1]\nmd127 : active raid1 sdc[1] sda[0]\n      976630464 blocks [2/2] [UU]\n");
        Linux::BaseLibClass::setBdfRefreshTime();

        fixture = twoControllers();
        // Drops the second stock adapter, so that ids 1 and 2 are free for the IT and RAID
        // adapters added below.
        fixture["adapters"].erase(1);
        Json& a0 = fixture["adapters"][0];
        a0["pds"] = Json::array({pdEntry(0, 10, 0, 4), pdEntry(0, 11, 1, 5), pdEntry(0, 12, 0, 6),
                                 pdEntry(0, 13, 0, 7)});
        // LD 0: one span (array 0: two members); LD 1: two spans, the first
        // on an array the library cannot read, then arrays 1 and 2, one
        // member missing; LD 2: OFFLINE.
        a0["lds"] = Json::array(
            {ld(0, 0,
                {{"ld_name", "boot"}, {"size", 1952448512}, {"PRL", 1}, {"strip_size", 7}, {"state", 3},
                 {"init_state", 1}, {"span_depth", 1}, {"span", Json::array({{{"array_ref", 0}}})},
                 {"default_read_policy", 1}, {"current_read_policy", 0}, {"default_write_policy", 1},
                 {"current_write_policy", 2}, {"default_cache_policy", 1}, {"current_cache_policy", 0},
                 {"hd_cache_policy", 2}, {"access_policy", 0}, {"consistent_check", 1}, {"bgi_enabled", 0},
                 {"is_sscd", 0}, {"bootable", 1}, {"reconstruction_process", 0}, {"ssd_caching_enable", 0},
                 {"block_size", 512}, {"wwid_buf", "600605b00d0a1b2c"}},
                "/dev/sdb"),
             ld(0, 1,
                {{"size", 3904897024}, {"PRL", 1}, {"strip_size", 255}, {"state", 2}, {"span_depth", 3},
                 {"span", Json::array({{{"array_ref", 9}}, {{"array_ref", 1}}, {{"array_ref", 2}}})},
                 {"default_read_policy", 7}, {"access_policy", 4}, {"block_size", 4096}},
                "sdd"),
             ld(0, 2, {{"PRL", 5}, {"state", 0}, {"span_depth", 1}, {"span", Json::array({{{"array_ref", 0}}})}},
                "sde")});
        // The keys are the array_ref values of the spans. There is no key "9", which makes the
        // first span of LD 1 unreadable. Disk 10 is in arrays 0 and 2, so one physical disk
        // belongs to two volumes.
        a0["arrays"] = {{"0", array(2, {10, 11}, 2048, 1024)},
                        {"1", array(2, {12, 65535}, 4096, 2048)},
                        {"2", array(2, {13, 10}, 4096, 0)}};
        Json it2 = fixture["adapters"][0];
        // This adapter does report a logical drive in state 3. If the IT controller were not
        // skipped, that drive would show up in the list the tests compare.
        it2 = {{"ad_id", 1},
               {"pci", {{"ad_id", 1}, {"bus_num", 0x62}, {"device_num", 0}, {"function_num", 0}}},
               {"info", {{"ad_id", 1}, {"vendor_id", 4096}, {"dev_id", 151}, {"productName", "SAS3008 IT"}}},
               {"lds", Json::array({ld(1, 0, {{"state", 3}})})}};
        // The adapter is matched to the host's PCI function by its numbers: bus 0x61 is the bus of
        // kRaid2, and 4096 and 22 are the 0x1000 and 0x0016 given to addFunction(). Its array also
        // has the key "0", which must not be mixed up with array 0 of the first adapter.
        Json raid2ad = {{"ad_id", 2},
                        {"pci", {{"ad_id", 2}, {"bus_num", 0x61}, {"device_num", 0}, {"function_num", 0}}},
                        {"info", {{"ad_id", 2}, {"vendor_id", 4096}, {"dev_id", 22}, {"productName", "RAID 3508"}}},
                        {"pds", Json::array({pdEntry(2, 20, 2, 0)})},
                        {"lds", Json::array({ld(2, 3, {{"PRL", 0}, {"state", 3}, {"span_depth", 1},
                                                       {"span", Json::array({{{"array_ref", 0}}})}})})},
                        {"arrays", {{"0", array(1, {20}, 100, 100)}}}};
        fixture["adapters"].push_back(it2);
        fixture["adapters"].push_back(raid2ad);
        // State 0 is expected to read as Active and state 1 as Stand-by, which the one-disk test
        // checks on these two disks.
        fixture["direct"] = {{"/dev/sda", {{"info", {{"size", 480103981056ULL}}}, {"state", 0}}},
                             {"/dev/sdc", {{"info", {{"size", 1000204886016ULL}}}, {"state", 1}}}};
        setFixture(fixture);
        ctx->registry.add<Linux::Volumes>("lib.Linux.raidAndDisk.Volumes.Volumes");
        // The class path map is taken out, extended and set back whole, so the models already in
        // it stay. The key string is the same one the tests pass to setEngineContext() when they
        // build a Volumes object by hand.
        Json map = LibAdapter::getOLVUClassPath();
        map["Volumes"] = {{"class", "lib.Linux.raidAndDisk.Volumes.Volumes"}, {"keys", "0x0104,0x0107;0x0106,0x0107"}};
        LibAdapter::setOLVUClassPath(map);
        ASSERT_EQ(start()["status"], 200);
        // The item read of the IT controller enters it in the IT set.
        ASSERT_EQ(read("StorageControllers", kIt2)["status"], 200);
        // The list tests rest on this: without kIt2 in the set, a wrong list could come from the
        // setup and not from the code under test.
        ASSERT_EQ(StorageControllers::getAdITBdfSet().count(kIt2), 1u);
        mdDetail("clean");
    }
    void TearDown() override {
        Volumes::resetForTest();
        RaidFixture::TearDown();
    }
    // Rewrites the saved mdadm output with another state. The stream is a temporary that closes at
    // the end of the statement, so the file is complete before the next read.
    void mdDetail(const std::string& state) {
        std::ofstream(install / "mdadm/md127.txt") << text::replaceAll(kMdDetail, "STATE", state);
    }
    // Returns the whole reply, with status and message. Tests that go straight to the message see
    // null fields when the read fails.
    Json item(const std::string& id) { return read("Volumes", id); }
    // Kept as a member so that a test can alter the records after SetUp(); the change counts once
    // setFixture() is called.
    Json fixture;
};

}  // namespace

// Two or more spans put a 0 after the primary level, so 5 over three spans is RAID50, and 17
// counts as 1 there. With one span, level 1 is RAID1 for two members and RAID1E for three. Level
// 17 with one span depends on the adapter id as well: 0x02000000 with five members gives RAID1E,
// 0x04000001 with four gives RAID10, and 0 gives RAID1. With 0x01000000 the bare number is kept,
// as RAID17.
TEST(volumesLevels, RaidLevelTable) {
    struct Case {
        int depth, prl;
        uint32_t adId;
        long long members;
        const char* level;
    } cases[] = {
        {2, 1, 0, 4, "RAID10"},           {3, 5, 0, 9, "RAID50"},  {2, 6, 0, 8, "RAID60"},
        {2, 17, 0, 4, "RAID10"},          {1, 1, 0, 3, "RAID1E"},  {1, 1, 0, 2, "RAID1"},
        {1, 17, 0x02000000, 5, "RAID1E"}, {1, 17, 0x04000001, 4, "RAID10"}, {1, 17, 0, 4, "RAID1"},
        {1, 17, 0x01000000, 4, "RAID17"}, {1, 5, 0, 3, "RAID5"},   {0, 0, 0, 1, "RAID0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Volumes::getLogicRaidLevel(c.depth, c.prl, c.adId, c.members), c.level)
            << c.depth << " " << c.prl << " " << c.adId << " " << c.members;
}

// An array counts when its line says active or inactive, so md_d0 is listed although it is not
// running. The md5 line has neither word, and the Personalities and unused devices lines name no
// array.
TEST(volumesIds, MdNamesAndIdForms) {
    const std::string mdstat =
        "Personalities : [raid1]\nmd127 : active raid1 sdc[1] sda[0]\nmd_d0 : inactive sdb[0](S)\n"
        "md5 : resyncing\nunused devices: <none>\n";
    EXPECT_EQ(Volumes::mdArrayNames(mdstat), (std::vector<std::string>{"md127", "md_d0"}));
    EXPECT_EQ(Volumes::getSoftAdVolumeName("md_d0"), "RAID_0000:00:00.0_SOFTRAID_md_d0");
    // A RAID id may hold one address or a port and a controller. Names such as md_d0 and the ata
    // form of a direct disk pass too.
    for (const char* ok : {"RAID_0000:3a:02.0_0000:3b:00.0_Volume1", "RAID_0000:3b:00.0_Volume0",
                           "RAID_0000:00:00.0_SOFTRAID_md_d0", "PCH_0000:00:17.0_ata1"})
        EXPECT_TRUE(Volumes::isValidVolumeId(ok)) << ok;
    // In turn: no volume number, no address but a path, an md name followed by a path, a soft
    // array not named md, an unknown port word, and no prefix at all.
    for (const char* bad : {"RAID_0000:3b:00.0_Volume", "RAID_../x_Volume1", "RAID_0000:00:00.0_SOFTRAID_md1/../x",
                            "RAID_0000:00:00.0_SOFTRAID_sda", "PCH_0000:00:17.0_eth0", "Volume1"})
        EXPECT_FALSE(Volumes::isValidVolumeId(bad)) << bad;
}

// Every id that holds a PCI address takes the address as PCI discovery
// lists it, wider domains (a volume management domain) included.
TEST(volumesIds, OnePciAddressGrammarForDrivesAndVolumes) {
    // The domain takes four to eight hex digits, as the rows with three and nine digits fail.
    // Letters must be lower case, the device needs two digits, and the function ends at 7 because
    // PCI gives it three bits.
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"0000:3b:00.0", true},   {"10000:01:00.0", true}, {"ffffffff:01:00.7", true},
        {"000:3b:00.0", false},   {"100000000:01:00.0", false}, {"0000:3B:00.0", false},
        {"0000:3b:00.8", false},  {"0000:3b:0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pci::isAddress(c.address), c.valid) << c.address;
        EXPECT_EQ(Linux::BaseLibClass::isPciAddress(c.address), c.valid) << c.address;
        EXPECT_EQ(Drives::isValidDriveId("PCH_" + c.address + "_ata1"), c.valid) << c.address;
        EXPECT_EQ(Drives::isValidDriveId("RAID_" + c.address + "_Slot4"), c.valid) << c.address;
        // The port address in front is a fixed good one, so the result hangs on the second address
        // alone.
        EXPECT_EQ(Drives::isValidDriveId("RAID_0000:3a:02.0_" + c.address + "-Enclosure1_Slot4"), c.valid) << c.address;
        EXPECT_EQ(Volumes::isValidVolumeId("PCH_" + c.address + "_disk0"), c.valid) << c.address;
        EXPECT_EQ(Volumes::isValidVolumeId("RAID_" + c.address + "_Volume1"), c.valid) << c.address;
    }
}

// The order is part of the contract: direct disks, then md arrays, then logical drives by
// controller.
TEST_F(raidVolumes, ListHoldsDirectDisksMdArraysThenLogicalDrives) {
    Json reply = read("Volumes");
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    // The controller in IT mode is skipped: the second controller's volume follows.
    EXPECT_EQ(reply["message"], Json::array({kVolSda, kVolSdc, kMd, vol(kRaidId, 0), vol(kRaidId, 1), vol(kRaidId, 2),
                                             vol(kRaid2Id, 3)}));
}

// Follows LD 0 from the library records to the reply. Its only span points to array 0, whose disks
// 10 and 11 sit in enclosure 0 slot 4 and enclosure 1 slot 5; primary level 1 with one span and
// two members gives RAID1.
TEST_F(raidVolumes, LogicalDriveWithOneSpan) {
    Json reply = item(vol(kRaidId, 0));
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    const Json& v = reply["message"];
    EXPECT_EQ(v["Raid"], "RAID1");
    EXPECT_EQ(v["State"], "OPTIMAL");
    EXPECT_EQ(v["OSDriveName"], "/dev/sdb");
    EXPECT_EQ(v["PhyDiskNumber"], 2);
    // Array 0 has 2048 blocks, 1024 of them used. At 512 bytes a block that is 1 MB in total, so
    // 0.5 MB used and 0.5 MB free.
    EXPECT_EQ(v["SpanList"], text::jsonLoads(R"([{"SpanID": 0, "ArrayID": 0, "UsedSpaceMB": 0.5,
        "FreeSpaceMB": 0.5, "PhyDiskList": [")" + slot(kRaidId, 0, 4) + R"(", ")" + slot(kRaidId, 1, 5) +
                                             R"("]}])")
                                 .value());
    EXPECT_EQ(v["Capacity"], 1952448512);
    EXPECT_EQ(v["DefaultReadPolicy"], "READ_AHEAD");
    EXPECT_EQ(v["CurrentReadPolicy"], "NO_READ_AHEAD");
    EXPECT_EQ(v["DefaultWritePolicy"], "WRITE_BACK");
    EXPECT_EQ(v["CurrentWritePolicy"], "WRITE_CACHE_IF_BAD_BBU");
    EXPECT_EQ(v["DefaultCachePolicy"], "DIRECT_IO");
    EXPECT_EQ(v["CurrentCachePolicy"], "CACHED_IO");
    EXPECT_EQ(v["DiskCacheStatus"], "Disable");
    EXPECT_EQ(v["ConsistenCheck"], "Yes");
    EXPECT_EQ(v["BGIEnabled"], "No");
    EXPECT_EQ(v["BootDisk"], "Yes");
    EXPECT_EQ(v["SSCD"], "No");
    EXPECT_EQ(v["UsedForSecondaryCache"], "No");
    // The record holds the code 7, not a size. The expected 64 agrees with 512 bytes shifted left
    // by 7, which is 65536 bytes.
    EXPECT_EQ(v["StripSizeKB"], 64);
    EXPECT_EQ(v["InitState"], "Quick Init");
    EXPECT_EQ(v["Name"], "boot");
    EXPECT_EQ(v["AccessPolicy"], "RW");
    EXPECT_EQ(v["WWN"], "600605b00d0a1b2c");
    // The text in wwid_buf goes to WWN, and WWID stays null.
    EXPECT_EQ(v["WWID"], nullptr);
    EXPECT_EQ(v["ReconstructionProcess"], 0);
    EXPECT_EQ(v["FaultDetailStatus"], 0);
    // The name table holds the bare name, while the OSDriveName field keeps the /dev/ prefix the
    // library reported.
    EXPECT_EQ(Volumes::getDriveNameDict()[vol(kRaidId, 0)], "sdb");
    // The last element lists the member drives. getVolumesByDrive() has to lead from such a member
    // back to the volume, which the next check does with the second one.
    EXPECT_EQ(Volumes::getDriveInfoDict()[vol(kRaidId, 0)],
              Json::array({"sdb", nullptr, nullptr, Json::array({slot(kRaidId, 0, 4), slot(kRaidId, 1, 5)})}));
    EXPECT_EQ(Volumes::getVolumesByDrive(slot(kRaidId, 1, 5)), std::vector<std::string>{vol(kRaidId, 0)});
}

TEST_F(raidVolumes, NameBytesFromEightyUpAreDroppedAsInEveryRecordText) {
    // The name can come as raw bytes. 0xc3, 0xfe and 0x80 are dropped wherever they stand, at the
    // start, in the middle or at the end, and the ASCII letters close up to "boot".
    fixture["adapters"][0]["lds"][0]["info"]["ld_name"] = Json::array({0xc3, 'b', 'o', 0xfe, 'o', 't', 0x80});
    setFixture(fixture);
    Json reply = item(vol(kRaidId, 0));
    ASSERT_EQ(reply["status"], 200) << text::jsonDumps(reply);
    EXPECT_EQ(reply["message"]["Name"], "boot");
}

TEST_F(raidVolumes, UnreadableSpanUsesNoNumberAndMissingMemberCounts) {
    // The read enters volume 0 in the tables. The last check needs that entry next to the one of
    // volume 1 to find both volumes for the shared drive.
    ASSERT_EQ(item(vol(kRaidId, 0))["status"], 200);
    const Json v = item(vol(kRaidId, 1))["message"];
    EXPECT_EQ(v["Raid"], "RAID10");  // several spans of primary level 1
    EXPECT_EQ(v["State"], "DEGRADED");
    EXPECT_EQ(v["OSDriveName"], "sdd");
    // Array 1 has disk 12 and a missing one, array 2 has disks 13 and 10, which makes four. The
    // missing disk is counted here but has no slot, so it does not appear in PhyDiskList.
    EXPECT_EQ(v["PhyDiskNumber"], 4);
    ASSERT_EQ(v["SpanList"].size(), 2u);
    // The record has three spans, but array 9 cannot be read and takes no number. Array 1
    // therefore becomes span 0 and array 2 span 1; a SpanID is not an index into the record's span
    // list.
    EXPECT_EQ(v["SpanList"][0]["SpanID"], 0);
    EXPECT_EQ(v["SpanList"][0]["ArrayID"], 1);
    EXPECT_EQ(v["SpanList"][0]["PhyDiskList"], Json::array({slot(kRaidId, 0, 6)}));
    // This volume has 4096-byte blocks: 2048 used blocks make 8 MB. With a fixed 512 bytes the
    // result would be 1 MB.
    EXPECT_EQ(v["SpanList"][0]["UsedSpaceMB"], 8.0);
    EXPECT_EQ(v["SpanList"][1]["SpanID"], 1);
    EXPECT_EQ(v["SpanList"][1]["PhyDiskList"], Json::array({slot(kRaidId, 0, 7), slot(kRaidId, 0, 4)}));
    // Array 2 has 4096 blocks and none used, so all of its 16 MB are free.
    EXPECT_EQ(v["SpanList"][1]["FreeSpaceMB"], 16.0);
    // Strip size 255, read policy 7 and access policy 4 have no known meaning in the code under
    // test, and such a code gives null instead of an error or a raw number. Name is null because
    // the record has no ld_name.
    EXPECT_EQ(v["StripSizeKB"], nullptr);
    EXPECT_EQ(v["DefaultReadPolicy"], nullptr);
    EXPECT_EQ(v["AccessPolicy"], nullptr);
    EXPECT_EQ(v["Name"], nullptr);
    // A drive in two volumes finds both.
    EXPECT_EQ(Volumes::getVolumesByDrive(slot(kRaidId, 0, 4)),
              (std::vector<std::string>{vol(kRaidId, 0), vol(kRaidId, 1)}));
}

// The record does name sde for this drive, so the null proves that an offline drive's name is
// withheld, not just absent. The level is still worked out from its single span and primary level
// 5.
TEST_F(raidVolumes, OfflineLogicalDriveHasNoOsNameNorTableEntry) {
    const Json v = item(vol(kRaidId, 2))["message"];
    EXPECT_EQ(v["State"], "OFFLINE");
    EXPECT_EQ(v["OSDriveName"], nullptr);
    EXPECT_EQ(v["Raid"], "RAID5");
    EXPECT_FALSE(Volumes::getDriveNameDict().contains(vol(kRaidId, 2)));
    // The library is not even asked for the name. The test must not read an online volume before
    // this line, as that read would ask and raise the count.
    EXPECT_EQ(countCalls("disk_get_ld_distribution"), 0u);
}

// Both adapters have an array "0". Getting disk 20 in enclosure 2 slot 0 shows that the reference
// is looked up within the volume's own adapter.
TEST_F(raidVolumes, SecondControllerVolumeAndItsMember) {
    const Json v = item(vol(kRaid2Id, 3))["message"];
    EXPECT_EQ(v["Raid"], "RAID0");
    EXPECT_EQ(v["SpanList"][0]["PhyDiskList"], Json::array({slot(kRaid2Id, 2, 0)}));
}

// A RAID id whose tail is not a volume number is a bad request, 400. An id of the right form that
// is not in the list gives 404, and so does an id with an unknown prefix.
TEST_F(raidVolumes, IdErrors) {
    ASSERT_EQ(read("Volumes")["status"], 200);
    EXPECT_EQ(item("RAID_" + kRaidId + "_Volume9")["status"], 404);  // not listed
    EXPECT_EQ(item("RAID_" + kRaidId + "_Volumex")["status"], 400);
    EXPECT_EQ(item("RAID_" + kRaidId + "_Disk1")["status"], 400);
    EXPECT_EQ(item("AB_CD")["status"], 404);
    EXPECT_EQ(item("FOO_a_b")["status"], 404);
    EXPECT_EQ(item("RAID_0000:00:00.0_SOFTRAID_md9")["status"], 404);
}

TEST_F(raidVolumes, SoftwareRaidArrayStates) {
    // The words in the state line are weighed, not just the first one: "clean, degraded" is
    // DEGRADED and "active, FAILED" is FAILED. The last row has a clean array but a failed member,
    // sdc, which lowers it to DEGRADED.
    struct Case {
        const char* state;
        const char* word;
        bool memberFailed;
    } cases[] = {
        {"clean", "OPTIMAL", false},
        {"clean, degraded", "DEGRADED", false},
        {"inactive", "OFFLINE", false},
        {"active, FAILED", "FAILED", false},
        {"clean", "DEGRADED", true},  // a member marked failed by the I/O-exception detector
    };
    for (const auto& c : cases) {
        mdDetail(c.state);
        // The lambda refers to a row of cases, which outlives the loop, so the item read further
        // down can still call it.
        Volumes::setMdFailureSource([&c](const std::string& id) { return c.memberFailed && id == kVolSdc; });
        // A new object for each row keeps the state of one round out of the next. It is built by
        // hand here, so it needs its keys set before a method is called.
        auto v = std::make_shared<Linux::Volumes>();
        v->setEngineContext("0x0104,0x0107;0x0106,0x0107", 0);
        CallArgs a;
        a.items = {kMd};
        ASSERT_EQ(v->callMethod("getDynamicInfo", a), Json::array({200, "OK"})) << c.state;
        EXPECT_EQ(v->attrOr("State"), c.word) << c.state;
    }
    const Json v = item(kMd)["message"];
    EXPECT_EQ(v["Name"], "md127");
    EXPECT_EQ(v["OSDriveName"], "/dev/md127");
    EXPECT_EQ(v["BDF"], "0000:00:00.0");
    EXPECT_EQ(v["Raid"], "raid1");
    // Values taken from the mdadm text stay text: size, disk count and rebuild percentage are
    // strings here, while a logical drive gives numbers for the same fields.
    EXPECT_EQ(v["Capacity"], "976630464 ");  // the blank before the parenthesis stays
    EXPECT_EQ(v["PhyDiskNumber"], "2");
    EXPECT_EQ(v["ReconstructionProcess"], "42");
    const Json members = v["SpanList"][0]["PhyDiskList"];
    ASSERT_EQ(members.size(), 2u);
    // Members are named by their md member ids, made from the chipset drive ids by
    // getMDRaidDriveID(), and not by the chipset ids themselves.
    EXPECT_EQ(members[0], StorageControllers::getMDRaidDriveID(kVolSda));
    EXPECT_EQ(members[1], StorageControllers::getMDRaidDriveID(kVolSdc));
    EXPECT_EQ(Volumes::getDriveNameDict()[kMd], "md127");
    // A direct disk finds the array through its md member id, and its own volume.
    EXPECT_EQ(Volumes::getVolumesByDrive(kVolSda), std::vector<std::string>{kMd});
}

// The DiskEvent timer and the Drives timer both refresh the md array's volume
// object and the member drives: the engine runs one call at a time on each
// object, and the md member reads its chipset drive as a copy.
TEST_F(raidVolumes, TwoTimersOnTheMdVolumeAndItsMembers) {
    // One timer pass over a single object of a model. n is the number of the pass, which the loops
    // below raise from 1 to 15.
    auto pass = [](const std::string& model, const std::string& id, int n) {
        return LibAdapter::libTimerInterface(model, "Dynamic", false, nullptr, nullptr,
                                             ItemLevels{Json(id), nullptr, nullptr, nullptr}, n);
    };
    // Thread 0 refreshes the chipset drive, thread 1 its md member id.
    const std::string drives[] = {kVolSda, StorageControllers::getMDRaidDriveID(kVolSda)};
    // The statuses are taken before the threads start. The loops compare with them, so the test
    // checks that concurrent passes change nothing, whatever status a drive read gives.
    const Json first[] = {pass("Drives", drives[0], 1)["status"], pass("Drives", drives[1], 1)["status"]};
    std::atomic<int> bad{0};
    std::vector<std::thread> timers;
    // Both threads refresh the same array object in every round, and each also refreshes its own
    // id of the one disk sda. That makes the calls meet on the volume and on the drive data behind
    // it.
    for (int t = 0; t < 2; ++t)
        timers.emplace_back([&, t] {
            for (int i = 1; i <= 15; ++i) {
                Json v = pass("Volumes", kMd, i);
                if (v["status"] != 200 || v["message"]["Name"] != "md127") ++bad;
                if (pass("Drives", drives[t], i)["status"] != first[t]) ++bad;
            }
        });
    // Joining first makes the count final, and the threads hold references to locals of this test.
    for (auto& th : timers) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(raidVolumes, OneDiskVolume) {
    const Json v = item(kVolSda)["message"];
    EXPECT_EQ(v["State"], "Active");
    EXPECT_EQ(v["OSDriveName"], "/dev/sda");
    EXPECT_EQ(v["RootBDF"], kVolSata);
    EXPECT_EQ(v["PhyDiskNumber"], 1);
    // A single disk still gets one span, with null ids and sizes and the disk itself as member, so
    // a reader can handle each kind of volume in the same form.
    EXPECT_EQ(v["SpanList"], text::jsonLoads(R"([{"SpanID": null, "ArrayID": null, "UsedSpaceMB": null,
        "FreeSpaceMB": null, "PhyDiskList": [")" + kVolSda + R"("]}])")
                                 .value());
    EXPECT_EQ(v["Raid"], nullptr);
    EXPECT_EQ(item(kVolSdc)["message"]["State"], "Stand-by");
    // Now that the disk's own volume has been read, it is found under the disk's id and comes
    // first.
    EXPECT_EQ(Volumes::getVolumesByDrive(kVolSda).front(), kVolSda);
}

// A list that suddenly has no logical drives may be a passing failure of the library, so it is
// read again before it is believed. One object is used throughout, because the retry depends on
// what its previous pass found.
TEST_F(raidVolumes, EmptyLogicalDriveListIsRetriedFourTimes) {
    auto v = std::make_shared<Linux::Volumes>();
    v->setEngineContext("0x0104,0x0107;0x0106,0x0107", 0);
    ASSERT_EQ(v->callMethod("getAllInfo", CallArgs{}), nullptr);
    // Two direct disks, one md array, three drives on the first controller and one on the second.
    // This filled list is what makes the next empty one suspicious.
    ASSERT_EQ(v->items().size(), 7u);
    for (auto& a : fixture["adapters"]) a.erase("lds");
    setFixture(fixture);
    const size_t before = countCalls("disk_get_ld_map");
    const double t0 = clock->now();
    v->callMethod("getAllInfo", CallArgs{});
    // Four pauses of 10 s (plus the paced file reads).
    EXPECT_GE(clock->now() - t0, 40.0);
    EXPECT_LT(clock->now() - t0, 41.0);
    // The first pass and four repeats make five, each asking two controllers, ten calls in all.
    // The IT controller is not asked.
    EXPECT_EQ(countCalls("disk_get_ld_map") - before, 5u * 2u);  // two RAID controllers a pass
    // After the last retry the empty result is accepted: the logical drives go, while disks and
    // the md array stay.
    EXPECT_EQ(v->items(), Json::array({kVolSda, kVolSdc, kMd}));
    // An empty list after an empty one is taken at once.
    const double t1 = clock->now();
    v->callMethod("getAllInfo", CallArgs{});
    EXPECT_LT(clock->now() - t1, 1.0);
}

TEST_F(raidVolumes, ListReadPrunesTheDriveNameTables) {
    // Puts a live volume in the tables, so the test can tell pruning from clearing.
    ASSERT_EQ(item(vol(kRaidId, 0))["status"], 200);
    Volumes::setDriveNameDict("RAID_gone_Volume1", "sdz", nullptr, Json::array());
    // Reading the list drops each table entry whose id is not in it. The invented volume goes and
    // the one read above remains.
    ASSERT_EQ(read("Volumes")["status"], 200);
    const Json names = Volumes::getDriveNameDict();
    EXPECT_TRUE(names.contains(vol(kRaidId, 0)));
    EXPECT_FALSE(names.contains("RAID_gone_Volume1"));
}

TEST_F(raidVolumes, FaultBitsComeOnlyFromTheirKeys) {
    // Slow disk is bit 4, worth 16, and the I/O exception is bit 5, worth 32. Both sources report
    // sda, so the status becomes 16 + 32 = 48.
    Volumes::setSlowDiskSource([](const std::string& id) { return Json(id == kVolSda ? 1 : 0); });
    Volumes::setDiskIOExceptionSource([](const std::string& id) { return id == kVolSda ? Json(true) : Json(nullptr); });
    // The bits live in the object, so all the calls below must go to the same one.
    auto v = std::make_shared<Linux::Volumes>();
    v->setEngineContext("0x0104,0x0107;0x0106,0x0107", 0);
    CallArgs a;
    a.items = {kVolSda};
    v->callMethod("getSlowDiskInfo", a);
    v->callMethod("getDiskIOExceptionInfo", a);
    EXPECT_EQ(v->faultDetailStatus(), 48);
    v->callMethod("getDynamicInfo", a);
    EXPECT_EQ(v->attrOr("FaultDetailStatus"), 48);  // kept across reads
    // The two quiet answers differ: 0 is a result and clears bit 4, while null means no result and
    // leaves bit 5 as it was. So 48 drops to 32 and not to 0.
    Volumes::setSlowDiskSource([](const std::string&) { return Json(0); });
    Volumes::setDiskIOExceptionSource([](const std::string&) { return Json(nullptr); });
    v->callMethod("getSlowDiskInfo", a);
    v->callMethod("getDiskIOExceptionInfo", a);
    EXPECT_EQ(v->faultDetailStatus(), 32);  // null leaves bit 5
    v->setFaultBit(5, 7);                   // not 0 or 1: unchanged
    EXPECT_EQ(v->faultDetailStatus(), 32);
}

// The demo host's volumes: its chipset SSDs as one-disk volumes, the md array
// of two of them and the RAID controller's logical drive (the controller in
// IT mode sits on a root bus and does not make RAID queries unsupported).
TEST_F(RaidFixture, DemoHostVolumesRead) {
    const std::string demo = std::string(OLVU_SOURCE_DIR) + "/sim/hosts/demo";
    // The root is shared by the whole process, so the old one is kept and put back at the end.
    const std::string old = HostPath::root();
    HostPath::setRoot(demo);
    Volumes::resetForTest();
    setenv("OLVU_SIM_DISKLIB_FIXTURE", (demo + "/fixtures/disklib.json").c_str(), 1);
    useMdadm();
    // Set after useMdadm() so that the demo directory is the one in force when the md array is
    // read.
    setenv("OLVU_SIM_MDADM_DIR", (demo + "/fixtures/mdadm").c_str(), 1);
    Json map = LibAdapter::getOLVUClassPath();
    map["Volumes"] = {{"class", "lib.Linux.raidAndDisk.Volumes.Volumes"}, {"keys", "0x0104,0x0107;0x0106,0x0107"}};
    LibAdapter::setOLVUClassPath(map);
    Linux::BaseLibClass::setBdfRefreshTime();
    ASSERT_EQ(start()["status"], 200);
    Json list = read("Volumes");
    EXPECT_EQ(list["message"], Json::array({"PCH_0000:00:17.0_ata1", "PCH_0000:00:17.0_ata2", "PCH_0000:00:17.0_ata3",
                                            "RAID_0000:00:00.0_SOFTRAID_md127", "RAID_" + kRaidId + "_Volume0"}));
    Json md = read("Volumes", "RAID_0000:00:00.0_SOFTRAID_md127")["message"];
    EXPECT_EQ(md["State"], "OPTIMAL");
    EXPECT_EQ(md["Raid"], "raid1");
    // The array is made of the second and third SATA disks, listed under their md member ids as in
    // the other md test.
    EXPECT_EQ(md["SpanList"][0]["PhyDiskList"],
              Json::array({StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata2"),
                           StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata3")}));
    EXPECT_EQ(read("Volumes", "PCH_0000:00:17.0_ata1")["message"]["State"], "Active");
    Volumes::resetForTest();
    HostPath::setRoot(old);
}
