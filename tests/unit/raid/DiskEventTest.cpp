// DiskEvent: controller events from the stand-in's queue sorted into change
// lists and merged, the refreshes they cause through the engine and the
// change events that reach the event sink, the offline check, the list
// comparisons and the event budget.
#include "lib/Linux/raidAndDisk/DiskEvent.h"
#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/common/raidAndDisk/DiskEvent.h"
#include "lib/common/raidAndDisk/DiskIOException.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/Volumes.h"
#include "tests/support/RecordingSink.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

// Runs the DiskEvent pass against a simulated RAID controller with three drives and one volume,
// plus one SATA disk, and checks what the pass leaves in the engine's cache, how many library
// calls it costs and what it posts to the sink. The raidDiskEvent set-up caches every list and
// item, runs one pass to record them and empties the sink, so a test sees just the changes it
// causes. A test edits the fixture member, hands it to the library with queue(), calls pass() and
// then takes the posts. An edit without that hand-over is not seen by the library. The merge rules
// are tested on plain lists, without a controller.
const std::string kSata = "0000:00:17.0";
// Serves as a drive id and as a volume id: a chipset disk outside an array is listed under both
// models, so a refresh of it can show in either list.
const std::string kSda = "PCH_" + kSata + "_ata1";
const std::string kVol0 = "RAID_" + kRaidId + "_Volume0";
const std::string kVol1 = "RAID_" + kRaidId + "_Volume1";
// Builds the id the way the lists show it: slot(1, 4) ends in "-Enclosure1_Slot4". The enclosure
// number is the entry's encl_index, not its encl_id, which is 252 in every entry here.
std::string slot(int encl, int s) {
    return "RAID_" + kRaidId + "-Enclosure" + std::to_string(encl) + "_Slot" + std::to_string(s);
}

Json pdEntry(int pdId, int encl, int slotNum, const std::string& serial) {
    std::string inquiry = "ATA             ST1000NM0045    N004" + serial;
    // Fills the text with blanks to its fixed length. The serial starts after 36 characters, so
    // "S0" takes two more and 58 blanks follow.
    inquiry.resize(96, ' ');
    // dev_id repeats pd_id because the arrays name their members by device_id; with different
    // numbers a volume could not be tied to its drives.
    return Json{{"map", {{"ad_id", 0}, {"pd_id", pdId}, {"encl_id", 252}, {"ad_index", 0},
                         {"slot_num", slotNum}, {"encl_index", encl}}},
                {"info", {{"dev_id", pdId}, {"fw_state", 24}, {"size", 1000204886016ULL}, {"intf_type", 2},
                          {"media_type", 0}, {"patrol_state", 0}, {"inquiry_data", inquiry}, {"blockSize", 512}}}};
}

// The state stands in both map and info, so a test that changes it replaces the whole entry to
// keep the two equal. arrayRef is the key into the adapter's "arrays" table: 0 leads to drives 10
// and 11, 1 to drive 12.
Json ldEntry(int id, int state, int arrayRef) {
    return Json{{"map", {{"ad_id", 0}, {"ld_id", id}, {"state", state}}},
                {"info", {{"ld_id", id}, {"PRL", 1}, {"state", state}, {"span_depth", 1}, {"block_size", 512},
                          {"span", Json::array({{{"array_ref", arrayRef}}})}}},
                {"distribution", {{"os_disk_name", "sdb"}}}};
}

// One post of the sink.
Json posted(const std::string& model, const std::string& type, const std::string& id) {
    // The three nulls are the item levels below the id, which these models leave empty. The
    // comparison is exact, so a post with a deeper level set would not match.
    return Json::array({model, type, id, nullptr, nullptr, nullptr});
}

// argType selects which fields of the event count: with 8 the volume is named by targetId, so
// target 0 ends at kVol0.
Json ldEvent(int code, int target) {
    return Json{{"ctrlId", 0}, {"seqNum", 7}, {"timeStamp", 9}, {"code", code}, {"argType", 8}, {"targetId", target}};
}
// With argType 10 the drive is named by enclosure index and slot, the same pair that slot() turns
// into an id.
Json pdEvent(int code, int encl, int slotNum) {
    return Json{{"ctrlId", 0}, {"code", code}, {"argType", 10}, {"enclIndex", encl}, {"slotNumber", slotNum}};
}

// Holds the library's fixture, the recording sink and the ids given to the removal listener.
// Set-up order matters: the class map, timer table and lock table come before the first timer
// call, and the sink is emptied last.
class raidDiskEvent : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // A skip in the base set-up only leaves that function, so it is asked for again here
        // before the half-built host is used.
        if (IsSkipped()) return;
        DiskEvent::resetForTest();
        Volumes::resetForTest();
        DiskCLib::setInitPauseForTest(0);
        useMdadm();
        addRaidController();
        addSataController(kSata, {"sda"});
        host->write("/sys/block/sdb/device/state", "running\n");
        Linux::BaseLibClass::setBdfRefreshTime();
        fixture = twoControllers();
        // Leaves the RAID controller alone in the fixture. With a controller in IT mode beside it
        // the pass would read no event at all, as NoEventIsReadWhileAControllerLacksRaidSupport
        // shows.
        fixture["adapters"].erase(1);
        Json& a = fixture["adapters"][0];
        // Slot 4 in two enclosures: a removal names one of them.
        a["pds"] = Json::array({pdEntry(10, 0, 4, "S0"), pdEntry(11, 1, 5, "S1"), pdEntry(12, 1, 4, "S2")});
        a["lds"] = Json::array({ldEntry(0, 3, 0)});
        // Array 0 holds drives 10 and 11 and carries volume 0; array 1 holds drive 12 and stays
        // unused until a test adds volume 1 on it.
        a["arrays"] = {{"0", {{"pd_num", 2}, {"pd_conf", Json::array({{{"device_id", 10}}, {{"device_id", 11}}})}}},
                       {"1", {{"pd_num", 1}, {"pd_conf", Json::array({{{"device_id", 12}}})}}}};
        fixture["direct"] = {{"/dev/sda", {{"info", {{"size", 480103981056ULL}}}, {"state", 0}}}};
        setFixture(fixture);
        Json map = LibAdapter::getOLVUClassPath();
        const std::string keys = "0x0104,0x0107;0x0106,0x0107";
        map["Volumes"] = {{"class", "lib.Linux.raidAndDisk.Volumes.Volumes"}, {"keys", keys}};
        map["DiskEvent"] = {{"class", "lib.Linux.raidAndDisk.DiskEvent.DiskEvent"}, {"keys", keys}};
        LibAdapter::setOLVUClassPath(map);
        Json timers = text::jsonLoads(R"({
            "StorageControllers": {"action": {
                "StorageControllers_All": {"hasList": true, "childResourcePath": "Battery"},
                "StorageControllers_Dynamic": {"hasList": true}, "Battery_Dynamic": {},
                "Drives_All": {"hasList": true}, "Drives_Dynamic": {"hasList": true},
                "Volumes_All": {"hasList": true}, "Volumes_Dynamic": {"hasList": true}}},
            "DiskEvent": {"action": {"DiskEvent_All": {}}}})")
                          .value();
        BaseLibAdapter::setOlvuTimersCfg(timers);
        LibAdapter::initResourceLock(timers);
        sink = std::make_shared<RecordingSink>();
        ctx->eventSink = sink;
        ASSERT_EQ(start()["status"], 200);
        // The storage timer's first pass: lists and every item cached.
        for (const char* model : {"StorageControllers", "Drives", "Volumes"}) {
            // The list has to be read before the items, because the ids of the next loop come from
            // the cached "items" of the same model.
            ASSERT_EQ(LibAdapter::libTimerInterface(model, "All", true)["status"], 200) << model;
            const Json ids = LibAdapter::getExistResource(model, "items").value_or(Json::array());
            for (const auto& id : ids)
                LibAdapter::libTimerInterface(model, "Dynamic", false, nullptr, nullptr, one(id));
        }
        removed.clear();
        // The listener captures this fixture. TearDown resets DiskEvent, so that no listener
        // outlives the test it points into.
        DiskEvent::addDriveRemovedListener([this](const std::string& id) { removed.push_back(id); });
        pass();  // records the lists of the first pass
        sink->take();
    }
    void TearDown() override {
        DiskEvent::resetForTest();
        Volumes::resetForTest();
        RaidFixture::TearDown();
    }
    static ItemLevels one(const Json& id) { return ItemLevels{id, nullptr, nullptr, nullptr}; }
    // Each call hands the engine a higher cycle number, starting at 1 in SetUp.
    Json pass() { return LibAdapter::libTimerInterface("DiskEvent", "All", false, nullptr, nullptr, {}, ++cycles); }
    // Replaces the queued events and hands over the whole fixture, so drive or volume edits made
    // just before arrive together with the event that announces them.
    void queue(const Json& events) {
        fixture["events"] = events;
        setFixture(fixture);
    }
    Json cached(const std::string& model, const std::string& id) {
        return LibAdapter::getExistResource(model, "All", one(id)).value_or(Json());
    }

    Json fixture;
    std::shared_ptr<RecordingSink> sink;
    std::vector<std::string> removed;
    int cycles = 0;
};

}  // namespace

// A delete followed by an add of the same id becomes an update, and an add followed by a delete
// cancels out. That holds only while nothing else is pending: with B added as well, A stays
// pending too, once, and no update is made. Plain updates pass through in order, repeats included.
TEST(diskEventMerge, AddAndDelWithinOnePass) {
    struct Case {
        const char* events;
        const char* merged;
    } cases[] = {
        {R"([["Del", "A"], ["Add", "A"]])", R"({"pending": [], "updates": ["A"]})"},
        {R"([["Add", "A"], ["Del", "A"]])", R"({"pending": [], "updates": []})"},
        {R"([["Del", "A"], ["Add", "B"], ["Add", "A"]])", R"({"pending": ["A", "B"], "updates": []})"},
        {R"([["Add", "A"]])", R"({"pending": ["A"], "updates": []})"},
        {R"([["Update", "X"], ["Del", "A"], ["Update", "X"]])", R"({"pending": ["A"], "updates": ["X", "X"]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskEvent::mergeEvents(text::jsonLoads(c.events).value()), text::jsonLoads(c.merged).value())
            << c.events;
    // An event's argType is an index into this table, so 57 is the last usable value; the
    // controller event test sends 58.
    EXPECT_EQ(DiskEvent::evtArgList().size(), 58u);
    EXPECT_EQ(DiskEvent::evtArgList()[35], "MR_EVT_ARGS_PD_POWER_STATE");
    EXPECT_EQ(DiskEvent::evtArgList()[57], "MR_EVT_ARGS_PD_ERROR_STATS");
}

TEST_F(raidDiskEvent, AVolumeStateEventRefreshesThatVolumeAndReachesTheSink) {
    fixture["adapters"][0]["lds"][0] = ldEntry(0, 2, 0);  // now DEGRADED
    queue(Json::array({ldEvent(81, 0)}));
    // Set-up has already made such calls, so the test compares differences, not totals.
    const size_t ldReads = countCalls("disk_get_ld_info");
    const size_t pdReads = countCalls("disk_get_pd_info");
    pass();
    EXPECT_EQ(sink->take(), Json::array({posted("Volumes", "ResourceUpdated", kVol0)}));
    EXPECT_EQ(cached("Volumes", kVol0)["State"], "DEGRADED");
    EXPECT_EQ(countCalls("disk_get_ld_info") - ldReads, 1u);
    EXPECT_EQ(countCalls("disk_get_pd_info") - pdReads, 0u);  // an update names no member drive
    // The queue is empty now: the next pass changes nothing.
    pass();
    EXPECT_EQ(sink->take(), Json::array());
}

// The new volume uses array 1, whose one member is drive 12 in enclosure 1 slot 4; that is why its
// cached span lists slot(1, 4). The volume list keeps its order, with the new id last.
TEST_F(raidDiskEvent, ANewVolumeIsListedAndPosted) {
    fixture["adapters"][0]["lds"].push_back(ldEntry(1, 3, 1));
    queue(Json::array({ldEvent(138, 1)}));
    pass();
    Json posts = sink->take();
    EXPECT_EQ(posts, Json::array({posted("Volumes", "ResourceAdded", kVol1)}));
    EXPECT_EQ(*LibAdapter::getExistResource("Volumes", "items"), Json::array({kSda, kVol0, kVol1}));
    EXPECT_EQ(cached("Volumes", kVol1)["SpanList"][0]["PhyDiskList"], Json::array({slot(1, 4)}));
}

TEST_F(raidDiskEvent, ADeletedVolumeRefreshesTheDrivesItHeld) {
    // Removes the entry that refers to array 0, so the library can no longer say which drives the
    // volume had. The two drive reads below therefore rest on what was known before the delete.
    fixture["adapters"][0]["lds"] = Json::array();
    queue(Json::array({ldEvent(139, 0)}));
    const size_t before = countCalls("disk_get_pd_info");
    pass();
    EXPECT_EQ(countCalls("disk_get_pd_info") - before, 2u);  // slot 4 of enclosure 0, slot 5 of enclosure 1
    Json posts = sink->take();
    EXPECT_NE(std::find(posts.begin(), posts.end(), posted("Volumes", "ResourceRemoved", kVol0)), posts.end())
        << posts;
}

TEST_F(raidDiskEvent, DeletedAndCreatedAgainIsOneItemRefresh) {
    // Code 139 gives a Del and code 138 an Add of the same volume, which merge into one update.
    // The volume's data is unchanged, so the refresh posts nothing.
    queue(Json::array({ldEvent(139, 0), ldEvent(138, 0)}));
    const size_t lists = countCalls("disk_get_ld_map");
    pass();
    // One item refresh of the volume, no list refresh.
    EXPECT_EQ(countCalls("disk_get_ld_map") - lists, 0u);
    EXPECT_EQ(sink->take(), Json::array());
}

TEST_F(raidDiskEvent, ADriveRemovalOnAnEnclosureControllerRemovesOnlyThatDrive) {
    ASSERT_EQ(*LibAdapter::getExistResource("Drives", "items"),
              Json::array({kSda, slot(0, 4), slot(1, 5), slot(1, 4)}));
    // Position 2 is drive 12. Drive 10 sits in slot 4 as well, but in enclosure 0, and must stay
    // listed.
    fixture["adapters"][0]["pds"].erase(2);  // slot 4 of enclosure 1 is pulled
    queue(Json::array({pdEvent(112, 1, 4)}));
    pass();
    EXPECT_EQ(removed, std::vector<std::string>{slot(1, 4)});
    EXPECT_EQ(sink->take(), Json::array({posted("Drives", "ResourceRemoved", slot(1, 4))}));
    EXPECT_EQ(*LibAdapter::getExistResource("Drives", "items"), Json::array({kSda, slot(0, 4), slot(1, 5)}));
}

// The event names one drive, yet both drives in a slot 4 are read again. Only the one whose data
// changed is posted, so the wider refresh costs a read but no false event.
TEST_F(raidDiskEvent, ADriveStateEventUpdatesThatSlotInEveryEnclosure) {
    fixture["adapters"][0]["pds"][2]["info"]["fw_state"] = 16;  // enclosure 1 slot 4 goes OFFLINE
    queue(Json::array({pdEvent(114, 1, 4), pdEvent(57, 0, 0)}));  // the second is ignored
    const size_t before = countCalls("disk_get_pd_info");
    pass();
    EXPECT_EQ(countCalls("disk_get_pd_info") - before, 2u);  // slot 4 of both enclosures
    EXPECT_EQ(sink->take(), Json::array({posted("Drives", "ResourceUpdated", slot(1, 4))}));
}

TEST_F(raidDiskEvent, AControllerEventRefreshesTheController) {
    // Without a changed value the refresh would post nothing and the test could not tell it from
    // no refresh.
    fixture["adapters"][0]["info"]["ctrl_temperature"] = 75;
    queue(Json::array({Json{{"ctrlId", 0}, {"code", 145}, {"argType", 0}},
                       Json{{"ctrlId", 0}, {"code", 145}, {"argType", 0}},    // the same pair once
                       Json{{"ctrlId", 9}, {"code", 145}, {"argType", 0}},    // no such controller
                       Json{{"ctrlId", 0}, {"code", 145}, {"argType", 58}}}));  // outside the table
    pass();
    EXPECT_EQ(sink->take(), Json::array({posted("StorageControllers", "ResourceUpdated", kRaidId)}));
}

TEST_F(raidDiskEvent, AtMostFiftyEventsAPass) {
    Json events = Json::array();
    for (int i = 0; i < 60; ++i) events.push_back(ldEvent(1000, 0));  // codes that act on nothing
    queue(events);
    const size_t before = countCalls("disk_get_single_event");
    pass();
    EXPECT_EQ(countCalls("disk_get_single_event") - before, 50u);
    pass();
    EXPECT_EQ(countCalls("disk_get_single_event") - before, 50u + 11u);  // 10 more, then "no event"
}

// With the controller in IT mode not every controller supports RAID queries:
// no event registration and no event is read; the rest of the pass runs.
TEST_F(RaidFixture, NoEventIsReadWhileAControllerLacksRaidSupport) {
    DiskEvent::resetForTest();
    addControllers();
    Json f = twoControllers();
    f["events"] = Json::array({ldEvent(81, 0)});
    setFixture(f);
    ASSERT_EQ(start()["status"], 200);
    // Here pass is a collector instance called directly, not the fixture's helper, so the engine's
    // cache plays no part.
    Linux::DiskEvent pass;
    pass.setEngineContext("0x0104,0x0107;0x0106,0x0107", 1);
    EXPECT_EQ(pass.callMethod("getAllInfo", CallArgs{}), nullptr);
    EXPECT_EQ(countCalls("disk_get_single_event"), 0u);
    for (const auto& c : calls()) {
        if (c["fn"] != "disk_init") continue;
        EXPECT_EQ(c["args"][0], 0) << "no event registration";
    }
    DiskEvent::resetForTest();
}

TEST_F(raidDiskEvent, AnOfflineDeviceUpdatesItsDrive) {
    // Makes sure the cached drive is tied to the device whose state file changes next. No
    // controller event is queued; the pass finds this change by itself.
    ASSERT_EQ(cached("Drives", kSda)["OSDriveName"], "/dev/sda");
    host->write("/sys/block/sda/device/state", "offline\n");
    pass();
    EXPECT_EQ(cached("Drives", kSda)["Status"], "OFFLINE");
    Json posts = sink->take();
    EXPECT_NE(std::find(posts.begin(), posts.end(), posted("Drives", "ResourceUpdated", kSda)), posts.end())
        << posts;
}

TEST_F(raidDiskEvent, AnMdArrayAppearing) {
    // Stands for mdadm's answer about md0. The array shows up twice: as a volume and as the
    // software RAID controller that now has something to hold.
    installFile("mdadm/md0.txt", "/dev/md0:\n        Raid Level : raid1\n             State : clean\n"
                                 "       0       8        0        0      active sync   /dev/sda\n");
    host->write("/dev/md0", "");
    host->write("/proc/mdstat", "md0 : active raid1 sda[0]\n");
    clock->advance(6);  // past the /proc/mdstat copy's lifetime
    pass();
    Json posts = sink->take();
    EXPECT_NE(std::find(posts.begin(), posts.end(),
                        posted("Volumes", "ResourceAdded", "RAID_0000:00:00.0_SOFTRAID_md0")),
              posts.end())
        << posts;
    EXPECT_NE(std::find(posts.begin(), posts.end(),
                        posted("StorageControllers", "ResourceAdded", "SoftRaid_0000:00:00.0")),
              posts.end())
        << posts;
}

// A drive that a controller event removed loses its slow-disk and
// I/O-exception marks in both detectors.
TEST_F(raidDiskEvent, ARemovedDriveLosesItsDetectorMarks) {
    registerRaidAndDiskClasses(ctx->registry);  // the set-up's reset took the program's wiring off
    // The record is keyed by serial number, and S2 is drive 12 in enclosure 1 slot 4. Under
    // SlowDisk the entry's value is false, yet the drive still ends with status 1, as the check
    // below shows.
    installFile("log/disk_abnormal_record", R"({"SlowDisk": {"S2": false}, "DiskIOException": {"S2": true}})");
    ::SlowDisk slow;
    slow.callMethod("startRequest", CallArgs{});
    // Runs after the record is loaded and ties the saved serial number to the drive's id; the
    // status is asked for by id.
    slow.refreshSlowDiskInfoDict();
    ::DiskIOException io;
    io.callMethod("startRequest", CallArgs{});
    ::DiskIOException::refreshDiskInfoDict();
    ASSERT_EQ(::SlowDisk::getSlowDiskStatus(slot(1, 4)), 1);
    ASSERT_EQ(::DiskIOException::getDiskStatus(slot(1, 4)), true);
    fixture["adapters"][0]["pds"].erase(2);
    queue(Json::array({pdEvent(112, 1, 4)}));
    pass();
    EXPECT_EQ(removed, std::vector<std::string>{slot(1, 4)});
    EXPECT_EQ(::SlowDisk::getSlowDiskStatus(slot(1, 4)), 0);
    EXPECT_EQ(::DiskIOException::getDiskStatus(slot(1, 4)), false);
}
