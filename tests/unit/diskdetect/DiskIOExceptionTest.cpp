// Disk I/O-exception detector and its kernel log intake: the record source,
// the hand-off buffer, the four parsers, time lines and thresholds, the RTO
// rules, the md failure record, persistence, and whole passes over recorded
// kernel records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/common/thread/ThreadStart.h"
#include "lib/Linux/raidAndDisk/DiskIOException.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/StrUtil.h"
#include "tests/unit/diskdetect/DetectSupport.h"

using namespace detecttest;
namespace fs = std::filesystem;

namespace {

using Linux::KmsgSource;
using IO = Linux::DiskIOException;

// Waits take a moment of real time (so a follower thread does not spin) and
// move the fake time on by what they were asked for.
class PacedClock : public FakeClock {
public:
    // Checks the interrupt before it moves the time, so an interrupted wait returns true and
    // leaves the fake clock where it was.
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (intr && intr->triggered()) return true;
        // A negative wait counts as zero; the clock must not run backwards.
        advance(seconds > 0 ? seconds : 0);
        return false;
    }
};

// Ends and joins follower threads whatever the test's way out (a failed
// assertion returns with them still running).
struct StopAndJoin {
    // Held by reference and by pointer, so threads that are started only after this object is
    // built are covered too. Declare it after everything the threads use: locals are destroyed in
    // reverse order, so the threads are then joined while their data still exists.
    Interrupt& stop;
    std::vector<std::thread*> threads;
    // The trigger has to come before the joins, or a join could wait for a follower that nobody
    // told to stop. Threads never started or already joined are not joinable and are skipped; a
    // std::thread destroyed while joinable would end the whole process.
    ~StopAndJoin() {
        stop.trigger();
        for (auto* t : threads)
            if (t->joinable()) t->join();
    }
};

// Builds one record in the form of /dev/kmsg: priority, sequence number, time, flags, then the
// text after the semicolon. The priority is facility times 8 plus level, so record(0, 3, ...)
// starts with 3 for the kernel and record(1, 3, ...) with 11 for user space.
std::string record(int facility, int level, long long seq, const std::string& msg) {
    return std::to_string(facility * 8 + level) + "," + std::to_string(seq) + ",5000000,-;" + msg + "\n";
}

// A sense key and an additional sense are mapped to numbers and joined: MEDIUM ERROR with
// UNRECOVERED READ ERROR gives "3,11,00". senseCodeType then assigns codes to an event kind. Each
// threshold is a window in seconds and a number of events, so "TO" needs three events within 600
// s. "Bad" lacks the second number, which one of the tests relies on.
const char* const kConfig = R"({
  "senseKeyMapping": {"MEDIUM ERROR": "3", "HARDWARE ERROR": "4", "ABORTED COMMAND": "B"},
  "addSenseMapping": {"UNRECOVERED READ ERROR": "11,00", "INTERNAL TARGET FAILURE": "44,00"},
  "senseCodeLstCfg": ["3,11,00", "4,44,00"],
  "senseCodeType": {"MediumError": ["3,*,*"], "HardwareError": ["4,44,00"]},
  "thresholdCfg": {"TO": [600, 3], "RTO": [3600, 1], "MediumError": [86400, 2], "HardwareError": [3600, 1], "Bad": [10]}
})";

// The detector's tables and settings are static, so the tests work through static calls and state
// would carry over from one test to the next without the resets in the set-up and tear-down.
class diskIO : public DetectFixture {
protected:
    // The base set-up comes first because it creates the root that the configuration is written
    // to. The sense mapping is reset after that, so that a mapping from an earlier test is not
    // used in place of this file.
    void SetUp() override {
        DetectFixture::SetUp();
        root->write("config/DiskIOException.ini", kConfig);
        IO::resetSenseMappingForTest();
    }
    // Several tests point the host root at the temporary directory. It goes back to "/" before the
    // base tear-down removes that directory.
    void TearDown() override {
        HostPath::setRoot("/");
        DetectFixture::TearDown();
    }
    // Drives sdb (SSD), sdc (HDD) and sdd (SSD) in the drive table, then the
    // detector's table and name map.
    void threeDrives() {
        // The second drive is entered as "/dev/sdc" and the others by bare name; the tests find
        // all three by the bare name. Log lines carry device names while results are asked for by
        // slot id, so both the table and the name map must be filled before events are added.
        Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "SSD", "SN-B");
        Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot2", "/dev/sdc", "HDD", "SN-C");
        Drives::setDriveInfoDict("PCH_0000:00:17.0_ata1", "sdd", "SSD", "SN-D");
        IO::refreshDiskInfoDict();
        IO::rebuildNameMap();
    }
    // Returns a copy of the table entry, a snapshot that later passes do not change. An id that is
    // not in the table gives a default entry, not a failure.
    static IO::DiskCheckResult entry(const std::string& id) {
        for (auto& [k, e] : IO::getTableCopy())
            if (k == id) return e;
        return {};
    }
    // Gives the event times of one kind for one drive, in seconds, oldest first. A kind with no
    // time line gives an empty list, the same as one whose events were all dropped.
    static std::vector<long long> line(const std::string& id, const std::string& kind) {
        for (auto& [k, l] : entry(id).eventTimelines)
            if (k == kind) return l;
        return {};
    }
};

}  // namespace

// A record gives a line only if its facility is 0. Priorities 3 and 6 are below 8 and pass; 11 and
// 14 are 8 plus a level and come from user space. Such a record still reports its sequence number,
// so the reader can move past it, while text that is no record leaves the number alone. Extra
// fields before the semicolon are skipped, and the line ends at the first newline, which cuts off
// " SUBSYSTEM=block".
TEST_F(diskIO, KernelRecordLines) {
    struct Case {
        std::string rec;
        std::optional<std::string> line;
        long long seq;
    } cases[] = {
        {"3,120,5000,-;sd 2:0:0:0: [sdb] tag#1 TIMEOUT", "kernel: sd 2:0:0:0: [sdb] tag#1 TIMEOUT", 120},
        {"6,121,5000,c,more;md/raid1:md0: Disk failure on sdb1\n SUBSYSTEM=block\n", "kernel: md/raid1:md0: Disk failure on sdb1", 121},
        {"11,122,5000,-;sd 2:0:0:0: [sdb] tag#1 TIMEOUT", std::nullopt, 122},  // written from user space
        {"14,123,5000,-;forged", std::nullopt, 123},
        {" SUBSYSTEM=block", std::nullopt, -1},
        {"no record at all", std::nullopt, -1},
        {"x,1,2,-;text", std::nullopt, -1},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so that an untouched number shows up as -1 and not as the one
        // from the case before.
        long long seq = -1;
        EXPECT_EQ(KmsgSource::kernelLine(c.rec, seq), c.line) << c.rec;
        EXPECT_EQ(seq, c.seq) << c.rec;
    }
}

// A recorded record file followed like the kernel's device: what is there at
// the first start is skipped, user-space records are dropped, and after the
// file is replaced a new follow goes on right after the last record read.
TEST_F(diskIO, FollowerSkipsOldRecordsAndResumesAfterReplacement) {
    // The follower runs on a thread of its own and waits through the clock. With waits that return
    // at once it would spin, so this clock sleeps a little each time.
    Clock::set(std::make_shared<PacedClock>());
    const std::string path = root->file("kmsg");
    root->write("kmsg", record(0, 3, 1, "old line TIMEOUT"));
    std::mutex m;
    std::string got;
    long long pos = -1;
    // Runs on the follower's thread, so the text and the position change together under the mutex
    // that the test also takes.
    auto cb = [&](const std::string& text, long long p) {
        std::lock_guard<std::mutex> g(m);
        got += text;
        pos = p;
    };
    Interrupt stop;
    KmsgSource src(path);
    std::thread t, t2;
    // Both threads are still empty here. The guard holds their addresses and so also covers t2,
    // which starts much later.
    StopAndJoin join{stop, {&t, &t2}};
    // Tests the condition under the lock but sleeps without it, so the callback can get in between
    // two looks. It gives up after 5000 rounds of 2 ms, about 10 s.
    auto waitFor = [&](auto done) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> g(m);
                if (done()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    // A position of -1 means that nothing has been read before: the follower then starts behind
    // the records already there.
    t = std::thread([&] { src.follow(-1, cb, 2.0, &stop); });
    // The first hand-over, empty, is at the old record: from then on the
    // follower reads only what is new, however late its thread started.
    ASSERT_TRUE(waitFor([&] { return pos == 1; })) << "position " << pos;
    // The position is handed over even when there is no text to go with it.
    EXPECT_EQ(got, "");
    {
        std::ofstream out(path, std::ios::app);
        // Record 2 has priority 11 and must be dropped, record 3 is a kernel line, and the DEVICE
        // line only continues record 3.
        out << record(1, 3, 2, "sd 0:0:0:0: [sdb] forged TIMEOUT") << record(0, 3, 3, "sd 0:0:0:0: [sdb] TIMEOUT one")
            << " DEVICE=b8:16\n";
    }
    ASSERT_TRUE(waitFor([&] { return text::contains(got, "TIMEOUT one"); })) << got;
    // Replaced by a new file that holds the last records again and one more.
    root->write("kmsg.new", record(0, 3, 3, "sd 0:0:0:0: [sdb] TIMEOUT one") + record(0, 3, 4, "sd 0:0:0:0: [sdb] TIMEOUT two"));
    // The new file is complete before the rename puts it in place, so the follower cannot meet a
    // half-written one.
    fs::rename(root->file("kmsg.new"), path);
    // The stop signal has not been given at this point, so this join returns only because the
    // follower notices the replacement. The signal must stay untouched, since the second follow
    // uses it as well.
    t.join();  // the follow ends on the replacement
    long long last;
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_FALSE(text::contains(got, "old line"));
        EXPECT_FALSE(text::contains(got, "forged"));
        EXPECT_FALSE(text::contains(got, "DEVICE="));
        last = pos;
        // Emptied so that the last check sees the second follow's output alone.
        got.clear();
    }
    EXPECT_EQ(last, 3);
    // Resumes after position 3. The new file starts with record 3 again, which must be skipped by
    // its number; only record 4 is new.
    t2 = std::thread([&] { src.follow(last, cb, 2.0, &stop); });
    ASSERT_TRUE(waitFor([&] { return text::contains(got, "TIMEOUT two"); })) << got;
    stop.trigger();
    t2.join();
    std::lock_guard<std::mutex> g(m);
    // An exact comparison: record 3 given a second time would count as a further event of the
    // drive.
    EXPECT_EQ(got, "kernel: sd 0:0:0:0: [sdb] TIMEOUT two\n");
    EXPECT_EQ(pos, 4);
}

// The kernel's own record device: a line that user space writes to it is
// read (the position moves past it) but never handed over as a kernel line.
TEST_F(diskIO, RealKernelLogDropsLinesWrittenFromUserSpace) {
    // Reading and writing this device usually takes privileges, so the test is skipped where
    // either is refused.
    if (::access("/dev/kmsg", R_OK) != 0) GTEST_SKIP() << "/dev/kmsg is not readable here";
    if (::access("/dev/kmsg", W_OK) != 0) GTEST_SKIP() << "a line cannot be written to /dev/kmsg here";
    // Takes out the fixture's fake clock, whose waits pass at once; this test follows a live
    // device.
    Clock::set(nullptr);
    std::mutex m;
    std::string got;
    long long pos = -1;
    Interrupt stop;
    KmsgSource src("/dev/kmsg");
    std::thread t([&] {
        src.follow(-1, [&](const std::string& text, long long p) {
            std::lock_guard<std::mutex> g(m);
            got += text;
            pos = p;
        }, 0.05, &stop);
    });
    StopAndJoin join{stop, {&t}};
    // The first hand-over comes after the first read of what is there: only
    // a record written after it is new to the follower.
    long long before = -1;
    // Waits up to 1000 rounds of 10 ms for the first position. Until then pos stays at -1, and a
    // record written earlier could be skipped as an old one.
    for (int i = 0; i < 1000 && before < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(m);
        before = pos;
    }
    ASSERT_GE(before, 0) << "the follower handed nothing over";
    // The process id tells this run's line from the line of another run on the same machine.
    const std::string marker = "olvu-test-" + std::to_string(::getpid());
    {
        int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The "<3>" asks for level 3 with facility 0, as a kernel message would have. The kernel
        // does not let user space claim facility 0 and files the line under user, so it is read
        // back with priority 11.
        const std::string forged = "<3>sd 9:0:0:0: [sdzz] tag#0 " + marker + " TIMEOUT\n";
        // One write makes one record, so it has to go out whole.
        ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
        ::close(fd);
    }
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(m);
        // The position moves although no text arrives; that is how the test knows the record was
        // read and not merely late.
        moved = pos > before && pos >= 0;
    }
    stop.trigger();
    t.join();
    // After the join no other thread touches these values, so they are read without the lock.
    EXPECT_TRUE(moved) << "the record written was not read";
    EXPECT_FALSE(text::contains(got, marker));
}

TEST_F(diskIO, HandOffBuffer) {
    // The file left from an earlier run must vanish at the first hand-off. Its open mode, 0666,
    // must not carry over either, which the check of the permissions below covers.
    root->write("log/rotate_log", "[1]left over from an earlier run\n");
    ::chmod(root->file("log/rotate_log").c_str(), 0666);
    // The stamps measure the spacing of events: monotonic seconds, whatever
    // the wall clock says.
    clock->setNow(1700000100.0);
    // Built from the monotonic time, so a stamp taken from the wall clock set above would not
    // match.
    const std::string stamp = "[" + std::to_string(static_cast<long long>(clock->monotonic())) + "]";
    const std::string chunk = "kernel: sd 1:0:0:0: [sdb] Sense Key : Medium Error sense\nkernel: nothing\n"
                              "kernel: sd 1:0:0:0: [sdb] tag#3 TIMEOUT\n";
    // The number is the position in the kernel log that goes with the chunk. In the file the sense
    // key line appears twice and "kernel: nothing" not at all, so whoever reads the buffer has to
    // cope with a repeated line.
    IO::rotateLog(chunk, 17);
    EXPECT_EQ(IO::restartPosition(), 17);
    EXPECT_EQ(root->read("log/rotate_log"),
              stamp + "kernel: sd 1:0:0:0: [sdb] Sense Key : Medium Error sense\n" + stamp +
                  "kernel: sd 1:0:0:0: [sdb] Sense Key : Medium Error sense\n" + stamp +
                  "kernel: sd 1:0:0:0: [sdb] tag#3 TIMEOUT\n");
    EXPECT_EQ(fs::status(root->file("log/rotate_log")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A further hand-off before anyone takes the content adds to the file: the next read finds
    // both the md line and the earlier time-out.
    IO::rotateLog("kernel: md/raid1:md0: Disk failure on sdb1\n", 18);
    const std::string taken = IO::getLogContent();
    EXPECT_TRUE(text::contains(taken, "Disk failure on sdb1"));
    EXPECT_TRUE(text::contains(taken, "TIMEOUT"));
    // Taking the content empties the buffer, so no line is judged in two passes.
    EXPECT_EQ(IO::getLogContent(), "");  // taken
    // The position moves to 19 even though no line was kept. Otherwise a restarted follower would
    // go back to records already looked at.
    IO::rotateLog("kernel: nothing to keep\n", 19);
    EXPECT_EQ(IO::restartPosition(), 19);
    EXPECT_EQ(IO::getLogContent(), "");
    IO::rotateLog("kernel: [sdc] TIMEOUT\n", 20);
    const std::string fresh = IO::getLogContent();  // the file started anew
    // Must hold before the next line, because std::stoll throws on text that does not start with a
    // number. It stops by itself at the closing bracket.
    ASSERT_TRUE(text::startsWith(fresh, "[")) << fresh;
    const long long at = std::stoll(fresh.substr(1));
    EXPECT_GE(at, std::stoll(stamp.substr(1))) << fresh;
    EXPECT_LE(at, static_cast<long long>(clock->monotonic())) << fresh;
    EXPECT_TRUE(text::endsWith(fresh, "]kernel: [sdc] TIMEOUT\n")) << fresh;
    // A single line proves that nothing from the content taken before has come back.
    EXPECT_EQ(text::splitLines(fresh).size(), 1u);
}

// The time-out is stored only from the " 120 \n" case, blanks and newline included; it then adds a
// fifth filter to the four that are always there. The values 90 and "abc" and a missing file leave
// -1 and four filters.
TEST_F(diskIO, HungTaskSetUp) {
    struct Case {
        std::string value;
        int timeout;
        size_t filters;
    } cases[] = {{"90\n", -1, 4}, {"abc\n", -1, 4}, {" 120 \n", 120, 5}, {"", -1, 4}};
    // Sends the detector's look at /proc to the temporary root.
    HostPath::setRoot(root->str());
    for (const auto& c : cases) {
        // The time-out is static, so without this a value accepted in one case would still be
        // there in the next.
        IO::setHungTaskTimeout(-1);
        if (!c.value.empty()) root->write("proc/sys/kernel/hung_task_timeout_secs", c.value);
        else fs::remove(root->file("proc/sys/kernel/hung_task_timeout_secs"));
        IO().parseHungTaskFile();
        EXPECT_EQ(IO::hungTaskTimeout(), c.timeout) << c.value;
        EXPECT_EQ(IO::filterList().size(), c.filters) << c.value;
    }
    EXPECT_EQ(IO::filterList().size(), 4u);
}

TEST_F(diskIO, CommandTimeOutsCountOncePerBurst) {
    threeDrives();
    // The three sdb lines lie within 9 s and count as one event, dated 1000. The sdc lines are 40
    // s apart and count separately. The line without "kernel:" after its stamp is ignored, so 1009
    // does not appear for sdc.
    IO::parseLogContent4Timeout("[1000]kernel: sd 2:0:0:0: [sdb] tag#1 TIMEOUT\n[1005]kernel: sd 2:0:0:0: [sdb] tag#2 TIMEOUT\n"
                                "[1009]kernel: sd 2:0:0:0: [sdb] tag#3 TIMEOUT\n"
                                "[1009]sd 2:0:0:0: [sdc] TIMEOUT without the kernel word first\n"
                                "[1000]kernel: sd 2:0:0:0: [sdc] tag#1 TIMEOUT\n[1040]kernel: sd 2:0:0:0: [sdc] tag#1 TIMEOUT\n"
                                "[1080]kernel: sd 2:0:0:0: [sdc] tag#1 TIMEOUT\n");
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot1", "TO"), (std::vector<long long>{1000}));
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot2", "TO"), (std::vector<long long>{1000, 1040, 1080}));
    // sdc has three events over 80 s, which meets three within 600 s. sdb has one and stays
    // unmarked.
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot2"), true);
    EXPECT_EQ(entry("RAID_0000:3b:00.0_Slot2").checkType, "TO");
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
    // A drive that is not in the table gives no value, which callers must tell apart from false
    // for a healthy one.
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot7"), std::nullopt);
    EXPECT_EQ(IO::getDiskStatus(""), std::nullopt);
}

TEST_F(diskIO, ThresholdWindowAndTrim) {
    threeDrives();
    // Events at 10000, 10400 and 10700 span 700 s, more than the window of 600. The pass drops
    // 10000, and the remaining two are too few to mark.
    for (long long t : {0, 400, 700}) IO::addTimeoutEventTimestamp("sdb", 10000 + t, "TO");
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot1", "TO"), (std::vector<long long>{10400, 10700}));
    // The same number of events within 100 s marks the drive.
    for (long long t : {0, 40, 100}) IO::addTimeoutEventTimestamp("sdd", 10000 + t, "TO");
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("PCH_0000:00:17.0_ata1"), true);
    // Thresholds that are missing or too short never mark.
    EXPECT_FALSE(IO::judgeExceedThreshold({1, 2, 3}, "Bad"));
    EXPECT_FALSE(IO::judgeExceedThreshold({1, 2, 3}, "Nope"));
    EXPECT_FALSE(IO::judgeExceedThreshold({}, "TO"));
    EXPECT_FALSE(IO::judgeExceedThreshold({1, 2}, "TO"));
    // The span is last minus first: 600 - 1 = 599, just below the window.
    EXPECT_TRUE(IO::judgeExceedThreshold({1, 2, 600}, "TO"));
    EXPECT_FALSE(IO::judgeExceedThreshold({1, 2, 601}, "TO"));  // the span must stay below the window
}

TEST_F(diskIO, ResponseTimeOutRules) {
    HostPath::setRoot(root->str());
    root->write("proc/sys/kernel/hung_task_timeout_secs", "120\n");
    // Has to run before the parser, which looks for hung-task lines once a time-out is known; 120
    // is a value it accepts.
    IO().parseHungTaskFile();
    threeDrives();
    const std::string hddHang = "[2000]kernel: INFO: task xfsaild/sdc:812 blocked for more than 120 seconds.\n";
    const std::string partHang = "[2000]kernel: INFO: task xfsaild/sdb1:812 blocked for more than 120 seconds.\n";
    IO::parseLogContent4RespTimeout(hddHang + partHang);
    // The device name comes from the task name: "xfsaild/sdc:812" is about sdc.
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot2", "RTO"), (std::vector<long long>{2000}));
    EXPECT_TRUE(line("RAID_0000:3b:00.0_Slot1", "RTO").empty());  // a partition is not the whole device
    // One event is enough for "RTO", so it is the drive type alone that keeps sdc from being
    // marked. The pass also empties its time line, so the event cannot count later.
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot2"), false);  // an HDD never marks
    EXPECT_TRUE(line("RAID_0000:3b:00.0_Slot2", "RTO").empty());

    // Two SSDs with hangs: neither marks while the other has events.
    IO::parseLogContent4RespTimeout("[3000]kernel: INFO: task xfsaild/sdb:1 blocked for more than 120 seconds.\n"
                                    "[3000]kernel: INFO: task xfsaild/sdd:2 blocked for more than 120 seconds.\n");
    // Each of the two drives has the one event it needs; only the hang on the other one holds the
    // mark back.
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
    // The second one's line survives the first one's dismissal; alone, it marks.
    IO::processTimeWindow();
    // Accepts either drive, so the check does not depend on which of the two lines the passes left
    // over.
    EXPECT_EQ(IO::getDiskStatus("PCH_0000:00:17.0_ata1").value_or(false) ||
                  IO::getDiskStatus("RAID_0000:3b:00.0_Slot1").value_or(false),
              true);
    // A restart of the time line after hung-task time-out + 60 s.
    IO::addTimeoutEventTimestamp("sdc", 5000, "RTO", 31, 120);
    // 5200 - 5000 = 200 s is more than 120 + 60 = 180, so the old event goes and the line starts
    // again at 5200.
    IO::addTimeoutEventTimestamp("sdc", 5200, "RTO", 31, 120);
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot2", "RTO"), (std::vector<long long>{5200}));
    // Only 40 s after the last event, so this one is added to the line.
    IO::addTimeoutEventTimestamp("sdc", 5240, "RTO", 31, 120);
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot2", "RTO"), (std::vector<long long>{5200, 5240}));
}

TEST_F(diskIO, SenseCodes) {
    threeDrives();
    // A sense key line and the additional sense line after it make one event. Drive sdb gets
    // "3,11,00" at 100 and, as "Something new" is not in the mapping, "3,*,*" at 200. Drive sdd
    // gets "4,44,00" at 300, while Illegal Request has no mapping and adds nothing. The log's
    // mixed case still finds the upper-case keys of the configuration.
    IO::parseLogContent4SenseCode(
        "[100]kernel: sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]\n"
        "[100]kernel: sd 2:0:0:0: [sdb] tag#0 Add. Sense: Unrecovered read error\n"
        "[200]kernel: sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]\n"
        "[200]kernel: sd 2:0:0:0: [sdb] tag#0 Add. Sense: Something new\n"
        "[300]kernel: sd 2:0:0:1: [sdd] tag#0 Sense Key : Hardware Error [current]\n"
        "[300]kernel: sd 2:0:0:1: [sdd] tag#0 Add. Sense: Internal target failure\n"
        "[400]kernel: sd 2:0:0:1: [sdd] tag#0 Sense Key : Illegal Request [current]\n"
        "[400]kernel: sd 2:0:0:1: [sdd] tag#0 Add. Sense: Invalid opcode\n");
    // "3,*,*" is no listed code, but still counts as a Medium Error event.
    EXPECT_EQ(IO::getSenseCodeSetByDriveName("/dev/sdb", false), (std::vector<std::string>{"3,11,00"}));
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot1", "MediumError"), (std::vector<long long>{100, 200}));
    EXPECT_EQ(line("PCH_0000:00:17.0_ata1", "HardwareError"), (std::vector<long long>{300}));
    // MediumError needs two events within 86400 s and has them at 100 and 200; HardwareError needs
    // only one within 3600 s.
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), true);
    EXPECT_EQ(entry("RAID_0000:3b:00.0_Slot1").checkType, "MediumError");
    EXPECT_EQ(IO::getDiskStatus("PCH_0000:00:17.0_ata1"), true);
    // With true the codes are handed over and cleared; with false, as for sdb above, they are only
    // looked at.
    EXPECT_EQ(IO::getSenseCodeSetByDriveName("sdd", true), (std::vector<std::string>{"4,44,00"}));
    EXPECT_TRUE(IO::getSenseCodeSetByDriveName("sdd", true).empty());  // handed over once
    EXPECT_TRUE(IO::getSenseCodeSetByDriveName("sdx", true).empty());
}

TEST_F(diskIO, MissingConfigurationSkipsOnlySenseCodes) {
    // The configuration is removed before the first parse, so neither the sense mapping nor the
    // thresholds can be loaded.
    fs::remove(root->file("config/DiskIOException.ini"));
    threeDrives();
    IO().parseLogContent("[100]kernel: sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]\n"
                        "[100]kernel: sd 2:0:0:0: [sdb] tag#0 Add. Sense: Unrecovered read error\n"
                        "[100]kernel: sd 2:0:0:0: [sdb] tag#1 TIMEOUT\n");
    EXPECT_TRUE(line("RAID_0000:3b:00.0_Slot1", "MediumError").empty());
    // Time-outs need no mapping, so their parser goes on recording events without the file.
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot1", "TO"), (std::vector<long long>{100}));
    IO::processTimeWindow();  // no thresholds: nothing marks, nothing fails
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
}

TEST_F(diskIO, MdFailureRecord) {
    LibAdapter::initResourceLock(Json::parse(R"({"Storage": {"action": {"Drives_All": {}}}})"));
    const ItemLevels none{nullptr, nullptr, nullptr, nullptr};
    // First the list of drive ids, then the details of each drive. The failure parser needs these
    // to get from a device name in the log to an id and a serial number.
    LibAdapter::setResource(Json::array({"PCH_0000:00:17.0_ata1", "PCH_0000:00:17.0_ata2"}), "Drives", "items", false,
                            nullptr, nullptr, none);
    // One device name, sda, is the beginning of the other, sdab. A parser that matched by prefix
    // would blame the wrong drive.
    LibAdapter::setResource(Json{{"OSDriveName", "/dev/sda"}, {"SerialNumber", "SN-A"}, {"Status", "Active"}}, "Drives",
                            "All", false, nullptr, nullptr, ItemLevels{"PCH_0000:00:17.0_ata1", nullptr, nullptr, nullptr});
    LibAdapter::setResource(Json{{"OSDriveName", "/dev/sdab"}, {"SerialNumber", "SN-AB"}, {"Status", "Active"}}, "Drives",
                            "All", false, nullptr, nullptr, ItemLevels{"PCH_0000:00:17.0_ata2", nullptr, nullptr, nullptr});
    // "sdab1" is a partition; the record is kept for the whole device, sdab. The line given twice
    // still leaves one entry.
    IO::parseLogContent4FWFailure("[10]kernel: md/raid1:md0: Disk failure on sdab1, disabling device.\n"
                                  "[10]kernel: md/raid1:md0: Disk failure on sdab1, disabling device.\n");
    // The record maps the device name to the drive's id and serial number.
    EXPECT_EQ(IO::getMdDiskFailureInfo(), Json({{"sdab", {"PCH_0000:00:17.0_ata2", "SN-AB"}}}));
    EXPECT_TRUE(IO::isMdDriveFailure("/dev/sdab", "SN-AB"));
    // The id is optional, but when it is given it has to match as well.
    EXPECT_TRUE(IO::isMdDriveFailure("sdab", "SN-AB", "PCH_0000:00:17.0_ata2"));
    EXPECT_FALSE(IO::isMdDriveFailure("sda", "SN-A"));
    // A missing name or serial number answers false and leaves the record in place; the next step
    // still finds it there.
    EXPECT_FALSE(IO::isMdDriveFailure(nullptr, "SN-AB"));
    EXPECT_FALSE(IO::isMdDriveFailure("sdab", nullptr));
    // Another serial number on that device: the disk was replaced.
    EXPECT_FALSE(IO::isMdDriveFailure("sdab", "SN-NEW"));
    // The mismatch did more than answer false: it removed the entry, so the query changes the
    // state.
    EXPECT_EQ(IO::getMdDiskFailureInfo(), Json::object());
    IO::setMdDiskFailureInfo(Json({{"sdb", {"PCH_x", "SN-B"}}}));
    // A different id clears the entry just as a different serial number does.
    EXPECT_FALSE(IO::isMdDriveFailure("sdb", "SN-B", "PCH_y"));
    EXPECT_EQ(IO::getMdDiskFailureInfo(), Json::object());
}

TEST_F(diskIO, MarksPersistAcrossRestartAndRemovalClears) {
    threeDrives();
    // Three events within 100 s, enough for the "TO" threshold.
    for (long long t : {0, 40, 100}) IO::addTimeoutEventTimestamp("sdb", t, "TO");
    IO::processTimeWindow();
    ASSERT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), true);
    // SN-GONE stands in the file but was never loaded or seen by this run. The save therefore
    // drops it, while the SlowDisk section belongs to another detector and has to survive.
    root->write("log/disk_abnormal_record", R"({"SlowDisk": {"SN-Z": false}, "RTO": {"SN-GONE": true}})");
    // Stopping writes the marks, keyed by serial number, since a device name or a slot can belong
    // to another disk after a restart.
    IO().stopRequest(CallArgs{});
    EXPECT_EQ(readJson("log/disk_abnormal_record"),
              Json({{"SlowDisk", {{"SN-Z", false}}}, {"DiskIOException", {{"SN-B", true}}}}));
    EXPECT_EQ(fs::status(root->file("log/disk_abnormal_record")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);

    // A restart: the mark comes back by serial number at the first refresh.
    root->write("log/disk_abnormal_record", R"({"DiskIOException": {"SN-B": true, "SN-LATER": true}, "RTO": {"SN-D": true}})");
    // Stands in for a new process: the marks are now only in the file. The start request reads
    // them before any drive is known, so they wait for the refresh further down.
    IO::resetForTest();
    Drives::resetForTest();
    IO().startRequest(CallArgs{});
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "SSD", "SN-B");
    Drives::setDriveInfoDict("PCH_0000:00:17.0_ata1", "sdd", "SSD", "SN-D");
    IO::refreshDiskInfoDict();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), true);
    // A serial number under "RTO" comes back with that check type, and the save below puts it in
    // the same section again.
    EXPECT_EQ(entry("PCH_0000:00:17.0_ata1").checkType, "RTO");
    IO().stopRequest(CallArgs{});
    Json saved = readJson("log/disk_abnormal_record");
    EXPECT_EQ(saved["DiskIOException"], Json({{"SN-B", true}, {"SN-LATER", true}}));  // not seen yet: kept
    EXPECT_EQ(saved["RTO"], Json({{"SN-D", true}}));

    // "Del" reports the drive as removed. Mark and time lines go together, so a new disk in the
    // slot does not inherit old events.
    IO::setDiskIOChangeDict("RAID_0000:3b:00.0_Slot1", "Del");
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
    EXPECT_TRUE(entry("RAID_0000:3b:00.0_Slot1").eventTimelines.empty());
}

TEST_F(diskIO, VolumeMarkClearedByAMemberRemoval) {
    threeDrives();
    // The volume sdv is built from Slot1 and Slot2. The detector copies the tables, so the refresh
    // and the name map have to be run again before log lines about sdv can be assigned.
    Volumes::setDriveNameDict("RAID_0000:3b:00.0_Volume0", "/dev/sdv", "SSD",
                              Json::array({"RAID_0000:3b:00.0_Slot1", "RAID_0000:3b:00.0_Slot2"}));
    IO::refreshDiskInfoDict();
    IO::rebuildNameMap();
    IO::parseLogContent4Timeout("[0]kernel: sd 0:2:0:0: [sdv] tag#1 TIMEOUT\n[40]kernel: sd 0:2:0:0: [sdv] TIMEOUT\n"
                                "[100]kernel: sd 0:2:0:0: [sdv] TIMEOUT\n");
    IO::processTimeWindow();
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Volume0"), true);
    // The events belong to the volume's device; its members are not marked along with it.
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);
    IO().stopRequest(CallArgs{});
    EXPECT_FALSE(readJson("log/disk_abnormal_record").contains("DiskIOException"));  // volumes have no serial
    // Slot2 itself has no mark. Its removal clears the volume because it is a member, events
    // included.
    IO::setDiskIOChangeDict("RAID_0000:3b:00.0_Slot2", "Del");
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Volume0"), false);
    EXPECT_TRUE(line("RAID_0000:3b:00.0_Volume0", "TO").empty());
}

// A follower thread that cannot be created leaves no mark of a running
// follower: the next pass starts one.
TEST_F(diskIO, AFollowerThatCannotStartIsNotMarkedRunning) {
    Clock::set(std::make_shared<PacedClock>());
    HostPath::setRoot(root->str());
    // The detector opens /dev/kmsg below the host root, so this file takes the place of the
    // kernel's device.
    root->write("dev/kmsg", record(0, 3, 1, "sd 2:0:0:0: [sdb] tag#9 TIMEOUT before the start"));
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "SSD", "SN-B");
    IO d;
    d.callMethod("startRequest", CallArgs{});
    // With -1 thread creation fails until it is set back to 0. The pass in between must come
    // through without its follower.
    threads::failCreationsForTest(-1);
    d.getAllInfo(CallArgs{});
    threads::failCreationsForTest(0);
    EXPECT_FALSE(IO::followerRunning());
    // If the failed attempt had left the running mark behind, this pass would not try again and no
    // kernel line would ever be read.
    d.getAllInfo(CallArgs{});
    EXPECT_TRUE(IO::followerRunning());
    IO::stopFollower();
}

// Whole passes over a recorded kernel record file at the host's /dev/kmsg:
// the first pass starts the follower at the end of the records, later
// records are kept, taken and judged.
TEST_F(diskIO, PassesOverRecordedKernelRecords) {
    Clock::set(std::make_shared<PacedClock>());
    HostPath::setRoot(root->str());
    root->write("dev/kmsg", record(0, 3, 1, "sd 2:0:0:0: [sdb] tag#9 TIMEOUT before the start"));
    Drives::setDriveInfoDict("RAID_0000:3b:00.0_Slot1", "sdb", "SSD", "SN-B");
    IO d;
    d.callMethod("startRequest", CallArgs{});
    d.getAllInfo(CallArgs{});
    ASSERT_TRUE(IO::followerRunning());
    // Waits for the follower to get past record 1. Records added earlier could be taken for old
    // ones and skipped.
    for (int i = 0; i < 500 && IO::restartPosition() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::ofstream out(root->file("dev/kmsg"), std::ios::app);
        // Two pairs with the same text: records 2 and 3 come from the kernel with priority 3,
        // records 4 and 5 from user space with priority 11. Only the first pair may count.
        out << record(0, 3, 2, "sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]")
            << record(0, 3, 3, "sd 2:0:0:0: [sdb] tag#0 Add. Sense: Unrecovered read error")
            << record(1, 3, 4, "sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]")
            << record(1, 3, 5, "sd 2:0:0:0: [sdb] tag#0 Add. Sense: Unrecovered read error");
    }
    // Position 5 is reached even though records 4 and 5 are dropped. Waiting for it makes sure
    // that they were read before the next pass judges.
    for (int i = 0; i < 1000 && IO::restartPosition() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    d.getAllInfo(CallArgs{});
    EXPECT_EQ(line("RAID_0000:3b:00.0_Slot1", "MediumError").size(), 1u);
    // The time-out in record 1 was there before the follower started and must not count.
    EXPECT_TRUE(line("RAID_0000:3b:00.0_Slot1", "TO").empty());
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), false);  // one event of two
    {
        // A second kernel pair brings the second MediumError event, which is what the threshold
        // asks for.
        std::ofstream out(root->file("dev/kmsg"), std::ios::app);
        out << record(0, 3, 6, "sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current]")
            << record(0, 3, 7, "sd 2:0:0:0: [sdb] tag#0 Add. Sense: Unrecovered read error");
    }
    for (int i = 0; i < 1000 && IO::restartPosition() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    d.getAllInfo(CallArgs{});
    EXPECT_EQ(IO::getDiskStatus("RAID_0000:3b:00.0_Slot1"), true);
    // Both events carry the same code, and the list holds it once.
    EXPECT_EQ(IO::getSenseCodeSetByDriveName("sdb", false), (std::vector<std::string>{"3,11,00"}));
}
