// The usage summary: memory methods, CPU table and usage, the agent's own CPU
// share, file systems with their device-mapper sources and the storage
// refresh cycle; and the setting EnableLogicalCPU with its entity tag.
#include <thread>
#include <atomic>
#include <fstream>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/thread/ThreadStart.h"
#include "tests/unit/hostinfo/HostTestSupport.h"

using namespace hosttest;

namespace {

// Checks the usage summary and its one setting on a fake /proc and scripted df, lsblk and ps
// commands. CPU figures are differences between two samples, so the tests swap the file contents
// from the clock's wait hook, between the first read and the second. Parsers are also called
// directly with literal text. The setting tests send PATCH requests through the engine and compare
// the answer, the stored file and the value in memory. Setting files are written before the first
// read that depends on them, and state kept between reads is reset where one test covers two
// configurations.
class hostSummary : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Three logical CPUs in two packages: 0 and 1 share physical id 0, and 2 has physical id
        // 1.
        host->write("/proc/cpuinfo",
                    "processor\t: 0\nmodel name\t: Test CPU A\nphysical id\t: 0\n\n"
                    "processor\t: 1\nmodel name\t: Test CPU A\nphysical id\t: 0\n\n"
                    "processor\t: 2\nmodel name\t: Test CPU B\nphysical id\t: 1\n\n");
        host->write("/proc/stat", kStat1);
        // Both commands fail by default, so the storage list is empty and the real host's disks
        // cannot slip in through the rest of PATH. A test that needs file systems replaces df.
        tool("df", "exit 1\n");
        tool("lsblk", "exit 1\n");
    }
    // /proc/stat changes to the second sample at the 1 s wait between reads.
    void secondSampleAtTheWait(const std::string& second) {
        // The hook runs before the wait returns, so the read after the wait finds the second
        // sample. The text is copied into the hook, which outlives this call.
        scripted->onWait = [this, second](double s) {
            if (s == 1.0) host->write("/proc/stat", second);
        };
    }
    static Json summary() { return read("Summary")["message"]; }
    // The sums use the first four figures of a line; the fifth, 5 here and 9 in the second sample,
    // is left out. For the whole host that is 200 used of 1000.
    static constexpr const char* kStat1 =
        "cpu  100 0 100 800 5 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0 0 0\n"
        "cpu2 0 0 0 0 0 0 0 0 0 0\nintr 1 2 3\n";
    // Against the first sample, cpu0 gains 100 used of 100, cpu1 0 of 100 and cpu2 50 of 100,
    // which gives 100, 0 and 50 percent.
    static constexpr const char* kStat2 =
        "cpu  200 0 150 950 9 0 0 0 0 0\ncpu0 100 0 100 400 0 0 0 0 0 0\ncpu1 50 0 50 500 0 0 0 0 0 0\n"
        "cpu2 50 0 0 50 0 0 0 0 0 0\nintr 1 2 3\n";
};

// Builds a meminfo file in kB, where 1048576 kB are 1 GiB: 16 total, 4 free, 1 buffers, 2 cached
// and 1 reclaimable. MemAvailable is set to 1 kB and SwapCached to 0, so a result taken from
// either line would be plainly off.
std::string meminfo(long long swapTotal, long long swapFree) {
    const long long g = 1048576;
    return "MemTotal:       " + std::to_string(16 * g) + " kB\nMemFree:        " + std::to_string(4 * g) +
           " kB\nMemAvailable:   1 kB\nBuffers:        " + std::to_string(g) + " kB\nCached:         " +
           std::to_string(2 * g) + " kB\nSwapCached: 0 kB\nSReclaimable:   " + std::to_string(g) +
           " kB\nSwapTotal:      " + std::to_string(swapTotal) + " kB\nSwapFree:       " +
           std::to_string(swapFree) + " kB\n";
}

}  // namespace

TEST_F(hostSummary, MemoryOldAndNewMethods) {
    host->write("/proc/meminfo", meminfo(0, 0));
    // A value other than true selects the older method: used is total minus free, 16 - 4 = 12, or
    // 75 percent.
    installFile("config/Olvu.ini", "[Olvu_System]\nactual_memory_usage=other\n");
    Linux::Summary old;
    old.getMemoryInfo(CallArgs{});
    // Compared as JSON text, so that 12.0 has to stay a decimal number and is not accepted as 12.
    EXPECT_EQ(text::jsonDumps(old.attrOr("UsedSystemMemoryGiB")), "12.0");
    EXPECT_EQ(text::jsonDumps(old.attrOr("MemUsage")), "75.0");
    EXPECT_EQ(text::jsonDumps(old.attrOr("SystemMemoryCachedGiB")), "2.0");
    EXPECT_EQ(text::jsonDumps(old.attrOr("TotalSystemMemoryGiB")), "16.0");
    // No swap: capacity and use 0.0, no percentage.
    EXPECT_EQ(text::jsonDumps(old.attrOr("SwapCapacityGiB")), "0.0");
    EXPECT_EQ(text::jsonDumps(old.attrOr("UsedSwapCapacityGiB")), "0.0");
    EXPECT_TRUE(old.attrOr("SwapUsage").is_null());
    EXPECT_TRUE(old.attrOr("TotalPhysicalMemoryGiB").is_null());

    // The state shared between Summary objects is cleared before the configuration changes.
    Linux::Summary::resetForTest();
    // Upper case counts as true. This method also takes off buffers, cache and reclaimable memory:
    // 16 - 4 - 1 - 2 - 1 = 8, or 50 percent. The cached figure becomes 2 + 1 = 3.
    installFile("config/Olvu.ini", "[Olvu_System]\nactual_memory_usage=TRUE\n");
    host->write("/proc/meminfo", meminfo(2097152, 1048576));
    Linux::Summary fresh;
    fresh.getMemoryInfo(CallArgs{});
    EXPECT_EQ(text::jsonDumps(fresh.attrOr("UsedSystemMemoryGiB")), "8.0");
    EXPECT_EQ(text::jsonDumps(fresh.attrOr("MemUsage")), "50.0");
    EXPECT_EQ(text::jsonDumps(fresh.attrOr("SystemMemoryCachedGiB")), "3.0");
    EXPECT_EQ(text::jsonDumps(fresh.attrOr("SwapUsage")), "50.0");
}

TEST_F(hostSummary, CpuUsageWithoutLogicalCpus) {
    host->write("/proc/meminfo", meminfo(0, 0));
    secondSampleAtTheWait(kStat2);
    Json s = summary();
    // all: used 350-200 = 150, total 1300-1000 = 300.
    EXPECT_EQ(text::jsonDumps(s["TotalCPUUsage"]), "50.0");
    // CPUId is the physical id plus one. With the setting off, the entries have an empty processor
    // list and no Usage, and the agent's share is left empty.
    EXPECT_EQ(s["List"], Json::parse(R"([{"CPUId": 1, "Model": "Test CPU A", "ProcessorInfo": []},
                                         {"CPUId": 2, "Model": "Test CPU B", "ProcessorInfo": []}])"));
    EXPECT_EQ(s["OlvuCPUUsage"], Json::array());
    EXPECT_EQ(s["Storage"], Json::array());
}

TEST_F(hostSummary, CpuUsagePerLogicalCpuAndTheAgentsShare) {
    installFile("config/Summary.ini", R"({"EnableLogicalCPU": true})");
    host->write("/proc/meminfo", meminfo(0, 0));
    tool("ps", "echo '  4242 /opt/olvu/bin/Monitor'\necho '  4343 /usr/bin/other'\necho ' 4444 ./cdev_agent -d'\n");
    // utime and stime are fields 14 and 15, the last CPU field 39.
    auto pidStat = [](int utime, int stime) {
        // The command name contains a blank, so splitting the whole line at blanks would shift
        // each later field by one. The three fields up to the state are written here; the loop
        // goes on with field 4.
        std::string out = "4242 (Mon itor) S";
        for (int field = 4; field <= 44; ++field)
            out += " " + std::to_string(field == 14 ? utime : field == 15 ? stime : field == 39 ? 0 : 1);
        return out + "\n";
    };
    // CPU time rises from 10 + 10 = 20 to 30 + 15 = 45 ticks, a difference of 25.
    const std::string stat1 = pidStat(10, 10), stat2 = pidStat(30, 15);
    host->write("/proc/4242/stat", stat1);
    // The process sample waits first (its own thread), then /proc/stat.
    int waits = 0;
    // Only one-second waits count as sampling. The first belongs to the process sample, so the
    // process file changes then; the next one changes /proc/stat.
    scripted->onWait = [&](double s) {
        if (s != 1.0) return;
        if (++waits == 1)
            host->write("/proc/4242/stat", stat2);
        else
            host->write("/proc/stat", kStat2);
    };
    Json s = summary();
    EXPECT_EQ(text::jsonDumps(s["TotalCPUUsage"]), "50.0");
    ASSERT_EQ(s["List"].size(), 2u);
    // The package's usage covers both of its CPUs: 100 used of 200 ticks, which is 50 percent.
    EXPECT_EQ(s["List"][0], Json::parse(R"({"CPUId": 1, "Model": "Test CPU A", "ProcessorInfo": [
        {"ProcessorId": "0", "ProcessorUsage": 100.0}, {"ProcessorId": "1", "ProcessorUsage": 0.0}],
        "Usage": 50.0})"));
    EXPECT_EQ(s["List"][1]["ProcessorInfo"], Json::parse(R"([{"ProcessorId": "2", "ProcessorUsage": 50.0}])"));
    // The agent's process ran 25 ticks of CPU 0's 100: its share, at most that CPU's usage.
    EXPECT_EQ(s["OlvuCPUUsage"], Json::parse(R"([{"ProcessorId": 0, "ProcessorUsage": 25.0}])"));
    // The path decides as well as the name: Monitor counts under /opt/olvu/bin but not under
    // /usr/sbin, while a program started with ./ is accepted. A line without a numeric id is
    // skipped.
    EXPECT_EQ(Linux::Summary::parsePidList("  4242 /opt/olvu/bin/Monitor\n 7 /usr/sbin/Monitor\n 44 ./tcp_relay\nx y\n"),
              (std::vector<long long>{4242, 44}));
}

// A process sample whose thread cannot be created is left out; the figures
// of the host are still given and the monitor goes on.
TEST_F(hostSummary, AProcessSampleWithoutAThreadIsLeftOut) {
    installFile("config/Summary.ini", R"({"EnableLogicalCPU": true})");
    host->write("/proc/meminfo", meminfo(0, 0));
    tool("ps", "echo '  4242 /opt/olvu/bin/Monitor'\n");
    host->write("/proc/4242/stat", "4242 (Monitor) S 1 1 1\n");
    secondSampleAtTheWait(kStat2);
    // Switched on just around the read and back to 0 right after it, so that threads created later
    // are not affected.
    threads::failCreationsForTest(-1);
    Json s = summary();
    threads::failCreationsForTest(0);
    EXPECT_EQ(text::jsonDumps(s["TotalCPUUsage"]), "50.0");
    EXPECT_EQ(s["OlvuCPUUsage"], Json::array());
}

TEST_F(hostSummary, StatParsingStopsAtTheFirstKeyItCannotCompute) {
    auto a = Linux::Summary::parseStat(kStat1, true);
    auto b = Linux::Summary::parseStat(kStat2, true);
    // CPU 0 has 100 used of 100. Key 9 is in neither sample and ends the calculation, so CPU 1
    // gets no result although both samples contain it.
    auto r = Linux::Summary::calcCpuStat(a, b, {"0", "9", "1"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, "0");
    EXPECT_EQ(r[0].second, std::make_pair(100LL, 100LL));
    EXPECT_TRUE(Linux::Summary::calcCpuStat({}, b, {"all"}).empty());
    // Without logical CPUs only the line for the whole host is kept.
    EXPECT_EQ(Linux::Summary::parseStat(kStat1, false).size(), 1u);
}

TEST_F(hostSummary, FileSystemsAndTheirDeviceMapperSources) {
    // The long mapper name stands alone on its line, with its figures on the next one. Two entries
    // are expected: udev, the loop device, the second mount of sda1 and the row with a non-numeric
    // size are left out.
    const std::string df =
        "Filesystem              1K-blocks    Used Available Use% Mounted on\n"
        "udev                      8110348       0   8110348   0% /dev\n"
        "/dev/mapper/vg-root\n"
        "                         51343840 10485760  38220928  22% /\n"
        "/dev/sda1                  1046508  262144    784364  26% /boot\n"
        "/dev/sda1                  1046508  262144    784364  26% /mnt/boot2\n"
        "/dev/loop0                   65536   65536         0 100% /snap/core\n"
        "/dev/sdb1                  bad     1    1    1% /data\n";
    // Each device is followed by what it is built on. vg-root lies on sda2, which lies on sda;
    // only the direct source, sda2, is to be reported.
    const std::string lsblk = "sda1   \n`-sda   \nvg-root\n`-sda2 \n  `-sda \nsr0    \n";
    Json list = Linux::Summary::parseDf(df, lsblk);
    ASSERT_EQ(list.size(), 2u) << text::jsonDumps(list);
    // 51343840 / 1048576 is 48.965, rounded to 48.97, and 10485760 / 1048576 is 10.0. Usage is
    // df's own percentage, not worked out from these two.
    EXPECT_EQ(list[0], Json::parse(R"({"TotalCapacityGiB": 48.97, "UsedCapacityGiB": 10.0, "Usage": 22,
        "OSDriveName": "/dev/mapper/vg-root", "MapperFrom": ["/dev/sda2"]})"));
    EXPECT_EQ(list[1]["OSDriveName"], "/dev/sda1");
    // sda1 is no mapper device, so its parent disk is not listed as a source.
    EXPECT_EQ(list[1]["MapperFrom"], Json::array());
    // The box-drawing branch of a UTF-8 terminal.
    Linux::Summary::resetForTest();
    EXPECT_EQ(Linux::Summary::getMapperFrom("/dev/mapper/vg-home", "vg-home\n\xe2\x94\x94\xe2\x94\x80sdb3\n  \xe2\x94\x94\xe2\x94\x80sdb\n"),
              Json::array({"/dev/sdb3"}));
    EXPECT_EQ(Linux::Summary::getMapperFrom("/dev/mapper/absent", lsblk), Json::array());
    EXPECT_EQ(Linux::Summary::getMapperFrom("/dev/mapper/vg-root", ""), Json::array());
}

TEST_F(hostSummary, TheStorageListIsWalkedAgainOnlyAfterItsInterval) {
    host->write("/proc/meminfo", meminfo(0, 0));
    // The interval of 3600 s lies within its limits of 60 and 86400.
    installFile("config/Monitor.ini", R"({"Summary": {"intervalTime": 3600, "minIntervalTime": 60, "maxIntervalTime": 86400}})");
    const std::string dfFile = (install / "df.out").string();
    tool("df", "cat '" + dfFile + "'\n");
    // Overwrites the file that the scripted df prints, so a changed device name in the answer
    // shows that df was read again.
    auto dfRow = [&](const char* dev) {
        std::ofstream(dfFile) << "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                              << dev << " 1048576 524288 524288 50% /x\n";
    };
    dfRow("/dev/sda1");
    EXPECT_EQ(summary()["Storage"][0]["OSDriveName"], "/dev/sda1");
    dfRow("/dev/sdb1");
    scripted->advance(3599 - 10);  // the reads themselves take some fake seconds
    EXPECT_EQ(summary()["Storage"][0]["OSDriveName"], "/dev/sda1");
    // 25 hours are 90000 s, well beyond the interval, so the new device has to appear.
    scripted->advance(25 * 3600);
    EXPECT_EQ(summary()["Storage"][0]["OSDriveName"], "/dev/sdb1");
}

TEST_F(hostSummary, SettingWithEntityTag) {
    // The tag is derived from the value alone, so the tests can work out the expected one
    // themselves.
    const std::string falseTag = CommonMethods::generateETag(Json(false));
    Json got = read("SummaryCfg");
    EXPECT_EQ(got["message"], Json({{"ETag", falseTag}, {"EnableLogicalCPU", false}})) << text::jsonDumps(got);
    const fs::path file = install / "config/Summary.ini";
    auto patch = [&](const std::string& body, const Json& etag) {
        return LibAdapter::libRESTfulInterface("SummaryCfg", "PATCH", body, false, {etag, nullptr, nullptr, nullptr});
    };
    // The current value: answered, nothing written.
    EXPECT_EQ(patch(R"({"EnableLogicalCPU": false})", falseTag)["status"], 200);
    // The file did not exist before, and a request for the value already held must not create it.
    EXPECT_FALSE(fs::exists(file));
    // Each row sends the valid tag, so the body alone causes the refusal. The text "true" is not
    // taken for a boolean.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"EnableLogicalCPU": "true"})", "Invalid value, EnableLogicalCPU should be boolean type."},
        {R"({})", "Invalid parameter, need 1 parameters at least."},
        {R"({"Other": 1})", "Invalid parameter, EnableLogicalCPU is needed."},
        {R"({"EnableLogicalCPU": true, "Other": 1})", "Invalid parameter: Other."},
    };
    for (const auto& [body, message] : refusals) {
        Json r = patch(body, falseTag);
        EXPECT_EQ(r, Json({{"status", 400}, {"message", message}})) << body;
    }
    // A well-formed body with a foreign tag is refused and changes nothing, so the request after
    // it can still use the old tag.
    EXPECT_EQ(patch(R"({"EnableLogicalCPU": true})", "0123456789abcdef")["message"], "If-Match value is invalid");
    EXPECT_EQ(patch(R"({"EnableLogicalCPU": true})", falseTag)["status"], 200);
    EXPECT_EQ(*CommonFile::load(file.string()), R"({"EnableLogicalCPU": true})");
    // The new value has a tag of its own, which makes the one used for the change stale.
    EXPECT_EQ(read("SummaryCfg")["message"]["ETag"], CommonMethods::generateETag(Json(true)));
    // Without If-Match (the engine's own callers) the tag is not checked.
    EXPECT_EQ(patch(R"({"EnableLogicalCPU": false})", nullptr)["status"], 200);
    EXPECT_FALSE(SummaryCfg::enableLogicalCPU());
}

TEST_F(hostSummary, OfConcurrentPatchesWithOneTagExactlyOneSucceeds) {
    const std::string falseTag = CommonMethods::generateETag(Json(false));
    constexpr int n = 100;
    std::vector<Json> answers(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i)
        workers.emplace_back([&, i] {
            // Each thread waits here until all 100 have arrived, so that the requests overlap as
            // much as possible.
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            answers[i] = LibAdapter::libRESTfulInterface("SummaryCfg", "PATCH", R"({"EnableLogicalCPU": true})", false,
                                                         {falseTag, nullptr, nullptr, nullptr});
        });
    for (auto& t : workers) t.join();
    int accepted = 0;
    for (const auto& a : answers) {
        // The winner changes the value and with it the tag. The others ask for the same value, but
        // their tag no longer matches, so they are refused and not answered as unchanged.
        if (a["status"] == 200)
            ++accepted;
        else
            EXPECT_EQ(a, Json({{"status", 400}, {"message", "If-Match value is invalid"}}));
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(SummaryCfg::enableLogicalCPU());
}

// A change that cannot be written is refused and not taken: memory and file
// keep the old value, so what a restart reads is what was answered.
TEST_F(hostSummary, ASettingThatCannotBeStoredIsRefused) {
    const std::string falseTag = CommonMethods::generateETag(Json(false));
    const fs::path file = install / "config/Summary.ini";
    fs::create_directories(file / "in-the-way");  // the rename onto it fails, also for root
    auto patch = [&](const Json& etag) {
        return LibAdapter::libRESTfulInterface("SummaryCfg", "PATCH", R"({"EnableLogicalCPU": true})", false,
                                               {etag, nullptr, nullptr, nullptr});
    };
    EXPECT_EQ(patch(falseTag), Json({{"status", 400}, {"message", SummaryCfg::STORE_FAILED}}));
    EXPECT_FALSE(SummaryCfg::enableLogicalCPU());
    // The tag still belongs to false, so a client can repeat its request with the tag it has.
    EXPECT_EQ(read("SummaryCfg")["message"]["ETag"], falseTag);
    EXPECT_TRUE(fs::is_directory(file));

    fs::remove_all(file);
    // The same tag is accepted once the path is free, which shows that the refused attempt left
    // nothing behind in memory.
    EXPECT_EQ(patch(falseTag)["status"], 200);
    EXPECT_TRUE(SummaryCfg::enableLogicalCPU());
    EXPECT_EQ(*CommonFile::load(file.string()), R"({"EnableLogicalCPU": true})");
}
