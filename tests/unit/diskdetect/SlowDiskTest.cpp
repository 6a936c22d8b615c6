// Slow-disk detector: parameters, peer averages, levels, the decision over
// recorded /proc/diskstats sequences, persistence and removal, and a real
// slow disk (a loop device over a FUSE image that answers slowly).
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SlowLoopDevice.h"
#include "tests/unit/diskdetect/DetectSupport.h"

using namespace detecttest;
namespace fs = std::filesystem;

namespace {

// One /proc/diskstats line: completed reads, busy milliseconds, in flight.
std::string statLine(const std::string& name, long long ios, long long busyMs, long long inflight = 0) {
    return text::format("   8       0 %s %lld 0 %lld 0 0 0 0 0 %lld %lld %lld 0 0 0 0 0 0\n", name.c_str(), ios, ios * 8,
                        inflight, busyMs, busyMs);
}

// The detector with its counters taken from a recorded sequence: one text
// per sample; an exhausted sequence reads as "no line matched".
class RecordedSlowDisk : public ::SlowDisk {
public:
    std::deque<std::string> samples;
    int reads = 0;
    bool getDiskIOStat(StatTable& stats) override {
        ++reads;
        if (samples.empty()) {
            stats.clear();
            return false;
        }
        std::string text = samples.front();
        samples.pop_front();
        return storeDiskStats(stats, text);
    }
};

class slowDisk : public DetectFixture {};

}  // namespace

TEST_F(slowDisk, ParameterLoading) {
    struct Case {
        std::string olvuIni;
        std::string json;  // "" for no file
        std::string error;
    } cases[] = {
        {"[Olvu_System]\n", "", "The Olvu_support_slow_drive_limit parameter can only be set to true or false."},
        {"[Olvu_System]\nOlvu_support_slow_drive_limit=yes\n", "", "can only be set to true or false."},
        {"[Olvu_System]\nOlvu_support_slow_drive_limit=false\n", "", ""},
        {"", R"({"SlowHDD": {"intervalSecond": "3"}})", "intervalSecond:3 is not integer."},
        {"", R"({"SlowHDD": {"ioLimitPerSec": -1}})", "ioLimitPerSec:-1 is less 0."},
        {"", R"({"SlowHDD": {"periodSecond": 10, "speed": 1}})", "reason is Invalid parameter: speed."},
        {"", R"({"SlowHDD": {"intervalSecond": 0}})", "intervalSecond must be above 0."},
        {"", R"({"SlowHDD": )", "Failed to read "},
        {"", R"({"Other": {}})", ""},
        {"", R"({"SlowHDD": {"periodSecond": 6, "intervalSecond": 0.5, "utilTimesLow": true}})", ""},
    };
    for (const auto& c : cases) {
        SlowDisk::resetForTest();
        root->write("config/Olvu.ini", c.olvuIni.empty() ? "[Olvu_System]\nOlvu_support_slow_drive_limit=true\n" : c.olvuIni);
        fs::remove(root->file("config/DiskIOAnalysis.json"));
        if (!c.json.empty()) root->write("config/DiskIOAnalysis.json", c.json);
        auto r = SlowDisk::param().initParam();
        if (c.error.empty()) {
            EXPECT_TRUE(r.first) << r.second;
            EXPECT_TRUE(SlowDisk::param().isInit);
        } else {
            EXPECT_FALSE(r.first) << c.json;
            EXPECT_TRUE(text::contains(r.second, c.error)) << r.second;
            EXPECT_FALSE(SlowDisk::param().isInit);
        }
    }
    EXPECT_EQ(SlowDisk::param().periodSecond, 6);
    EXPECT_EQ(SlowDisk::param().intervalSecond, 0.5);
    EXPECT_EQ(SlowDisk::param().utilTimesLow, 1);
}

TEST_F(slowDisk, PeerAverages) {
    RecordedSlowDisk d;
    EXPECT_EQ(d.calcTotAvg({10, 12, 14, 400}), 13);
    EXPECT_EQ(d.calcTotAvg({10, 12, 13, 400}), 13);  // ceiling of 12.5
    EXPECT_EQ(d.calcTotAvg({10, 12, 400}), -1);
    EXPECT_EQ(d.calcTotAvg({}), -1);
    SlowDisk::param().slowDriveLimit = false;
    EXPECT_EQ(d.calcTotAvg({10, 12, 14, 400}), -1);
}

TEST_F(slowDisk, LevelOfOneSample) {
    struct Case {
        double svcTm, iops, util, svcAvg, utilAvg;
        SlowDisk::Level level;
    } cases[] = {
        {400, 20, 0, 13, -1, SlowDisk::Critical},
        {150, 20, 0, -1, -1, SlowDisk::High},      // exactly 150 is not Critical
        {151, 20, 0, 30.2, -1, SlowDisk::Critical},  // exactly 5 x the average passes
        {151, 20, 0, 31, -1, SlowDisk::Medium},    // below 5 x, at least 3 x the average
        {90, 5, 0, -1, -1, SlowDisk::Free},        // skip rule: slow answers, few I/Os
        {90, 5, 101, -1, -1, SlowDisk::Medium},    // the busy share still counts
        {120, 5, 0, -1, -1, SlowDisk::High},       // the skip rule stops at 100 ms
        {0, 0, 70, -1, -1, SlowDisk::Low},
        {0, 0, 70, -1, 40, SlowDisk::Free},        // 70 < 2 x 40
        {0, 0, 101, -1, 60, SlowDisk::Medium},     // 101 >= 1.6 x 60
        {35, 20, 0, 15, -1, SlowDisk::Low},
    };
    RecordedSlowDisk d;
    for (const auto& c : cases) {
        SlowDisk::DiskStat rec;
        rec.svcTm = c.svcTm;
        rec.iops = c.iops;
        rec.util = c.util;
        d.calcRiskValue(rec, c.svcAvg, c.utilAvg);
        for (int l = 0; l < SlowDisk::LevelCount; ++l)
            EXPECT_EQ(rec.riskValueCount[l], l == c.level ? 1 : 0) << c.svcTm << " " << c.iops << " " << c.util;
    }
}

TEST_F(slowDisk, HddAndSsdDecisions) {
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "HDD", "SN-B");
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot2", "sdc", "SSD", "SN-C");
    RecordedSlowDisk d;
    d.refreshSlowDiskInfoDict();
    SlowDisk::StatTable stats;
    stats["sdb"].riskValueCount = {49, 40, 0, 0, 11};
    stats["sdc"].riskValueCount = {25, 25, 0, 0, 0};
    EXPECT_FALSE(d.calcCheckResult("sdb", stats));
    EXPECT_TRUE(d.calcCheckResultBySSD("sdc", stats));
    EXPECT_FALSE(d.calcCheckResult("sdx", stats));
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 0);
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot2"), 1);
    EXPECT_EQ(SlowDisk::getSlowDiskStatus(""), 0);
    EXPECT_EQ(d.analyzeCheckResult("sdb", stats["sdb"]), SlowDisk::param().riskHigh);
    SlowDisk::DiskStat quiet;
    quiet.riskValueCount = {0, 0, 0, 10, 90};
    EXPECT_EQ(d.analyzeCheckResult("sdb", quiet), SlowDisk::param().riskFree);
}

TEST_F(slowDisk, CounterLines) {
    SlowDisk::StatTable stats;
    stats["sda"];
    stats["sdb"];
    const std::string text = statLine("sda1", 5, 5) + statLine("sda", 10, 20, 1) + statLine("sdc", 1, 1);
    EXPECT_TRUE(SlowDisk::storeDiskStats(stats, text));
    ASSERT_EQ(stats.size(), 1u);  // sdb had no line: dropped for the pass
    EXPECT_EQ(*stats["sda"].currentData, (std::array<long long, 3>{20, 10, 1}));
    EXPECT_FALSE(SlowDisk::storeDiskStats(stats, statLine("sdz", 1, 1)));
    EXPECT_TRUE(stats.empty());
}

// A recorded pass: four HDDs, one of which answers in 400 ms per I/O while
// its peers take about 10 ms; the slow one is marked after riskValueCount
// judged samples (the first sample only primes the counters), the others not.
TEST_F(slowDisk, RecordedPassMarksTheSlowPeer) {
    root->write("config/DiskIOAnalysis.json", R"({"SlowHDD": {"periodSecond": 30, "intervalSecond": 3, "riskValueCount": 5}})");
    const char* names[] = {"sdb", "sdc", "sdd", "sde"};
    for (int i = 0; i < 4; ++i)
        Drives::setDriveInfoDict(std::string("RAID_0000:3b:00.0_Slot") + std::to_string(i), names[i], "HDD", std::string("SN") + names[i]);
    RecordedSlowDisk d;
    for (int k = 0; k < 11; ++k) {
        std::string text;
        text += statLine("sdb", 10LL * k, 400LL * 10 * k);  // 400 ms per I/O
        text += statLine("sdc", 300LL * k, 3000LL * k);     // 10 ms
        text += statLine("sdd", 250LL * k, 3000LL * k);     // 12 ms
        text += statLine("sde", 214LL * k, 3000LL * k);     // 14 ms
        d.samples.push_back(text);
    }
    d.checkSlowDisk();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot0"), 1);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(SlowDisk::getSlowDiskStatus(std::string("RAID_0000:3b:00.0_Slot") + std::to_string(i)), 0);
    EXPECT_EQ(d.reads, 11);
    // A marked drive is not measured again.
    d.samples.clear();
    d.reads = 0;
    auto left = d.checkDiskStatus(SlowDisk::getTableCopy());
    EXPECT_EQ(left.size(), 3u);
}

// A sample thread that cannot be created ends the pass with the samples
// already taken: the process goes on, nothing is marked.
TEST_F(slowDisk, ASampleThreadThatCannotStartEndsThePass) {
    root->write("config/DiskIOAnalysis.json", R"({"SlowHDD": {"periodSecond": 30, "intervalSecond": 3, "riskValueCount": 5}})");
    const char* names[] = {"sdb", "sdc"};
    for (int i = 0; i < 2; ++i)
        Drives::setDriveInfoDict(std::string("RAID_0000:3b:00.0_Slot") + std::to_string(i), names[i], "HDD", std::string("SN") + names[i]);
    RecordedSlowDisk d;
    for (int k = 0; k < 11; ++k)
        d.samples.push_back(statLine("sdb", 10LL * k, 400LL * 10 * k) + statLine("sdc", 300LL * k, 3000LL * k));
    threads::failCreationsForTest(-1, 3);
    d.checkSlowDisk();
    threads::failCreationsForTest(0);
    EXPECT_EQ(d.reads, 3);
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot0"), 0);
}

// The monitor's stop during a pass (here at the third counter read): the
// samples not taken by then are dropped and the cut period is neither judged
// nor logged, so the slow peer that the whole pass would mark stays unmarked.
TEST_F(slowDisk, AStopDuringThePassDropsTheSamplesLeftAndJudgesNothing) {
    auto capture = LogCapture::onCommonLogger();
    root->write("config/DiskIOAnalysis.json", R"({"SlowHDD": {"periodSecond": 30, "intervalSecond": 3, "riskValueCount": 5}})");
    const char* names[] = {"sdb", "sdc", "sdd", "sde"};
    for (int i = 0; i < 4; ++i)
        Drives::setDriveInfoDict(std::string("RAID_0000:3b:00.0_Slot") + std::to_string(i), names[i], "HDD", std::string("SN") + names[i]);
    struct StoppedSlowDisk : RecordedSlowDisk {
        Interrupt* stop = nullptr;
        bool getDiskIOStat(StatTable& stats) override {
            const bool stored = RecordedSlowDisk::getDiskIOStat(stats);
            if (reads == 3) stop->trigger();
            return stored;
        }
    } d;
    d.stop = &ctx->timerPassStop;
    for (int k = 0; k < 11; ++k)
        d.samples.push_back(statLine("sdb", 10LL * k, 400LL * 10 * k) + statLine("sdc", 300LL * k, 3000LL * k) +
                            statLine("sdd", 250LL * k, 3000LL * k) + statLine("sde", 214LL * k, 3000LL * k));
    d.checkSlowDisk();
    EXPECT_EQ(d.reads, 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SlowDisk::getSlowDiskStatus(std::string("RAID_0000:3b:00.0_Slot") + std::to_string(i)), 0);
    EXPECT_FALSE(capture->has("risk value is"));
}

// One HDD alone: no peers, so the fixed bounds decide; the pass ends as soon
// as the only drive is judged slow.
TEST_F(slowDisk, LoneDriveJudgedByFixedBounds) {
    root->write("config/DiskIOAnalysis.json", R"({"SlowHDD": {"riskValueCount": 50}})");
    Drives::setDriveInfoDict("PCH_0000:00:17.0_ata1", "sdb", "HDD", "SN1");
    RecordedSlowDisk d;
    for (int k = 0; k < 101; ++k) d.samples.push_back(statLine("sdb", 15LL * k, 3000LL * k));  // 200 ms per I/O
    d.checkSlowDisk();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("PCH_0000:00:17.0_ata1"), 1);
    EXPECT_EQ(d.reads, 51);
}

TEST_F(slowDisk, MarksPersistAndRemovalClears) {
    root->write("log/disk_abnormal_record", R"({"DiskIOException": {"X": true}, "SlowDisk": {"SN1": false, "SN9": false}})");
    RecordedSlowDisk d;
    d.callMethod("startRequest", CallArgs{});
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "HDD", "SN1");
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot2", "sdc", "HDD", "SN2");
    d.refreshSlowDiskInfoDict();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 1);
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot2"), 0);
    // SN9 has not been seen: it stays for a later refresh and is saved again.
    d.callMethod("stopRequest", CallArgs{});
    Json saved = readJson("log/disk_abnormal_record");
    EXPECT_EQ(saved["DiskIOException"], Json({{"X", true}}));
    EXPECT_EQ(saved["SlowDisk"], Json({{"SN1", false}, {"SN9", false}}));
    EXPECT_EQ(fs::status(root->file("log/disk_abnormal_record")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot9", "sdj", "HDD", "SN9");
    d.refreshSlowDiskInfoDict();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot9"), 1);

    SlowDisk::setDiskChangeDict("RAID_0000:3b:00.0_Slot1", nullptr);  // nothing without a kind
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 1);
    SlowDisk::setDiskChangeDict("RAID_0000:3b:00.0_Slot1", "Del");
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 0);
    d.callMethod("stopRequest", CallArgs{});
    EXPECT_EQ(readJson("log/disk_abnormal_record")["SlowDisk"], Json({{"SN9", false}}));
}

// A RAID volume is measured by its own device; removing one of its member
// drives clears its mark. Volumes are never persisted.
TEST_F(slowDisk, VolumeMarkClearedByAMemberRemoval) {
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "HDD", "SN1");
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot2", "sdc", "HDD", "SN2");
    Volumes::setDriveNameDict("RAID_0000:3b:00.0_Volume0", "/dev/sdv", "HDD",
                              Json::array({"RAID_0000:3b:00.0_Slot1", "RAID_0000:3b:00.0_Slot2"}));
    RecordedSlowDisk d;
    d.refreshSlowDiskInfoDict();
    SlowDisk::StatTable stats;
    stats["sdv"].riskValueCount = {50, 0, 0, 0, 0};
    ASSERT_TRUE(d.calcCheckResult("sdv", stats));
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Volume0"), 1);
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 0);
    d.callMethod("stopRequest", CallArgs{});
    EXPECT_FALSE(readJson("log/disk_abnormal_record").contains("SlowDisk"));
    SlowDisk::setDiskChangeDict("RAID_0000:3b:00.0_Slot2", "Del");
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Volume0"), 0);
    // The volume leaves the table with its volume.
    Volumes::refreshGlobalItems(Json::array());
    d.refreshSlowDiskInfoDict();
    EXPECT_EQ(SlowDisk::getTableCopy().size(), 2u);
}

TEST_F(slowDisk, UnparsableRecordRestoresNothing) {
    root->write("log/disk_abnormal_record", "{not json");
    RecordedSlowDisk d;
    d.callMethod("startRequest", CallArgs{});
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "HDD", "SN1");
    d.refreshSlowDiskInfoDict();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus("RAID_0000:3b:00.0_Slot1"), 0);
}

TEST_F(slowDisk, FilterSkipsWhatIsNotMeasured) {
    RecordedSlowDisk d;
    std::vector<std::pair<std::string, SlowDisk::Entry>> table;
    auto entry = [](std::optional<std::string> name, int slow, std::optional<std::string> media) {
        SlowDisk::Entry e;
        e.driveName = std::move(name);
        e.isSlowDisk = slow;
        e.mediaType = std::move(media);
        return e;
    };
    table.emplace_back("a", entry(std::nullopt, 0, "HDD"));
    table.emplace_back("b", entry("sdb", 1, "HDD"));
    table.emplace_back("c", entry("sdc", 0, "SSHD"));
    table.emplace_back("d", entry("sdd", 0, "SSD"));
    auto left = d.checkDiskStatus(table);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, "d");
}

// ---------------------------------------------------------------- real kernel

TEST_F(slowDisk, RealLoopDeviceOverSlowFuseImage) {
    const std::string why = SlowLoopDevice::unavailable(SIM_SLOWDISK);
    if (!why.empty()) GTEST_SKIP() << why;
    Clock::set(nullptr);  // the kernel's counters move in real time
    SlowLoopDevice slow(SIM_SLOWDISK, 200);
    if (slow.device().empty()) GTEST_SKIP() << "cannot set up a loop device over a FUSE image here";
    root->write("config/DiskIOAnalysis.json",
                R"({"SlowHDD": {"periodSecond": 4, "intervalSecond": 0.5, "riskValueCount": 3}})");
    const std::string id = "PCH_0000:00:17.0_ata1";
    Drives::setDriveInfoDict(id, "/dev/" + slow.name(), "HDD", "SLOW-LOOP-1");
    slow.startLoad();
    Linux::SlowDisk d;
    d.checkSlowDisk();
    slow.stopLoad();
    EXPECT_EQ(SlowDisk::getSlowDiskStatus(id), 1);
}

// The demo host's counters: every whole disk is found, partitions are not.
TEST_F(slowDisk, DemoHostCounters) {
    std::ifstream in(std::string(OLVU_SOURCE_DIR) + "/sim/hosts/demo/proc/diskstats");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    SlowDisk::StatTable stats;
    for (const char* name : {"sda", "sdb", "sdc"}) stats[name];
    ASSERT_TRUE(SlowDisk::storeDiskStats(stats, text));
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(*stats["sda"].currentData, (std::array<long long, 3>{310448, 182044 + 421870, 0}));
}
