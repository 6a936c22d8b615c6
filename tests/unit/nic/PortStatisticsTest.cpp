// Port statistics: the rate and usage arithmetic, the physical-port rule,
// request reads of ports and VLANs on a fake host tree (a fake "grep" gives
// the two /proc/net/dev samples) and the error-counter log.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/Linux/nic/PortStatistics.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

// The id joins the address of the bridge and that of the function behind it with an underscore.
// SetUp builds both in the fake tree, so the two places must agree.
const char* const STATS_PORT = "0000:00:1c.0_0000:3b:00.0";
const char* const NET = "/sys/class/net/";

// A nullptr argument becomes JSON null, which is how the expected entries mark a figure that
// cannot be given.
Json entry(const Json& rx, const Json& tx, const Json& usage) {
    return {{"RxSpeedMbps", rx}, {"TxSpeedMbps", tx}, {"BandwidthUsage", usage}};
}

// Bytes that make `mbps` megabits (of 1048576 bits) in one second.
long long bytesOf(double mbps) { return static_cast<long long>(mbps * PortStatistics::MEGABIT / 8); }

TEST(PortStatisticsRates, RatesUsageAndClamping) {
    // The limit is twice the link speed, both directions together. At speed 1000 that is 2000:
    // 1500 in and 800 out make 2300, so transmit keeps 800, receive drops to 2000 - 800 = 1200 and
    // usage is 100.
    struct Case {
        const char* what;
        long long rx, tx;
        double elapsed;
        Json speed;
        Json expected;
    };
    // More rows worked through: 10 + 5 of 20000 is 0.075 percent, expected as 0.07. 100 and 50
    // megabits over 2 seconds are 50 and 25, and 75 of 2000 is 3.75 percent. A negative receive
    // delta makes that rate and the usage null, while transmit is still given.
    const Case cases[] = {
        {"over the limit: usage 100, receive lowered", bytesOf(1500), bytesOf(800), 1.0, 1000,
         entry(1200.0, 800.0, 100.0)},
        {"speed unknown: rates only", bytesOf(1500), bytesOf(800), 1.0, nullptr, entry(1500.0, 800.0, nullptr)},
        {"counter went backwards", -5, bytesOf(8), 1.0, 1000, entry(nullptr, 8.0, nullptr)},
        {"two decimals, half to even", bytesOf(10), bytesOf(5), 1.0, 10000, entry(10.0, 5.0, 0.07)},
        {"rates per second", bytesOf(100), bytesOf(50), 2.0, 1000, entry(50.0, 25.0, 3.75)},
        {"a single rate above the limit", bytesOf(3000), 0, 1.0, 1000, entry(2000.0, 0.0, 100.0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortStatistics::bandwidthEntry(c.rx, c.tx, c.elapsed, c.speed), c.expected) << c.what;
    // A port missing from the link-up table gets rates but no usage.
    EXPECT_EQ(PortStatistics::bandwidthEntry(bytesOf(4), bytesOf(2), 1.0, 1000, false), entry(4.0, 2.0, nullptr));
}

TEST(PortStatisticsRates, CounterLogLine) {
    // The values are passed with rx_errors first, yet the line must show the names in the order of
    // the list.
    EXPECT_EQ(PortStatistics::counterLogLine("eth0", {"rx_crc_errors", "rx_errors"},
                                             Json{{"rx_errors", 2}, {"rx_crc_errors", 0}}),
              R"(eth0: {"rx_crc_errors": 0, "rx_errors": 2})");
    // A counter without a value stays in the line as null and is not left out.
    EXPECT_EQ(PortStatistics::counterLogLine("eth1", {"tx_errors"}, Json{{"tx_errors", nullptr}}),
              R"(eth1: {"tx_errors": null})");
}

// One port, eth10, with link up, speed 1000 and traffic above the limit, read through the
// registered classes. Single tests then change files, the clock or the grep tool and read again.
class PortStatisticsFixture : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        // The statistics state outlives a fixture object, so it is cleared both here and in
        // TearDown. Otherwise cached counters or samples of one test would answer the next.
        Linux::PortStatistics::resetStatisticsStateForTest();
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
            "Statistics": {"class": "lib.Linux.nic.PortStatistics.Statistics", "keys": ""}})"));
        registerNicStatisticsClasses(LibAdapter::registry());
        // nicErrorFile names the counters that go into the error log line, and maxRetryNum gives
        // the three records of a burst after a link change.
        installFile("lib/Linux/config/lib.ini", R"({
            "DHCPv4Path": [], "DHCPv6Path": [], "refreshInterval": 2,
            "nicErrorFile": ["rx_crc_errors", "rx_errors"], "maxRetryNum": 3})");
        fakeNetTools();
        host->addBridge("", "0000:00:1c.0");
        portDir = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0", {"eth10"});
        // With 1000 here the usage limit is 2000, which the samples below exceed on purpose.
        host->write(portDir + "/net/eth10/speed", "1000\n");
        data_("addr_eth10", "4: eth10: <BROADCAST,UP,LOWER_UP> mtu 1500\n");
        // The values all differ, so a counter put under the wrong key shows. The two dropped
        // counters add up to DroppedPackets: 8 + 9 = 17.
        counters("eth10", {{"rx_frame_errors", "1"}, {"rx_missed_errors", "2"}, {"rx_crc_errors", "3"},
                           {"tx_packets", "400"}, {"rx_packets", "500"}, {"tx_errors", "6"},
                           {"rx_errors", "7"}, {"tx_dropped", "8"}, {"rx_dropped", "9"}});
        // The burst test later writes 0 here to make a link change.
        host->write(std::string(NET) + "eth10/carrier", "1\n");
        // Samples: 1500 Mb/s in, 800 Mb/s out. They lie 1.1 s apart: the
        // second is taken after the 1 s wait and the 0.1 s command pause.
        samples({line("eth10", 1000, 2000),
                 line("eth10", 1000 + bytesOf(1500 * 1.1), 2000 + bytesOf(800 * 1.1))});
        capture = std::make_shared<LogCapture>();
        // Only the message text is kept, so tests can compare whole lines without time or level.
        capture->setFormatter(LogFormatter("%(message)s"));
        Logger::getNicErrorLogger().addHandler(capture);
        Logger::getNicErrorLogger().setLevel(LogLevel::DEBUG);
    }
    void TearDown() override {
        // The handler goes before the base class tears down, so that records of later tests do not
        // reach this capture.
        Logger::getNicErrorLogger().removeHandler(capture);
        Linux::PortStatistics::resetStatisticsStateForTest();
        NicFixture::TearDown();
    }
    // Writes only the files named. Counters set earlier keep their values, so a test can change a
    // single one.
    void counters(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [f, v] : files) host->write(std::string(NET) + name + "/statistics/" + f, v + "\n");
    }
    // Eight receive columns come first, then eight transmit columns, with the byte count leading
    // each group. The other numbers are filler.
    static std::string line(const std::string& name, long long rx, long long tx) {
        return text::format("%6s: %lld 10 0 0 0 0 0 0 %lld 20 0 0 0 0 0 0", name.c_str(), rx, tx);
    }
    // A fake grep printing the given samples of /proc/net/dev in turn (then
    // the last again); any other search goes to the real grep.
    void samples(const std::vector<std::string>& outputs) {
        // The directory holds one file per sample, named 0, 1 and so on, beside n, the number of
        // the next sample, and args, the arguments of each call.
        fs::path dir = install / "samples";
        fs::create_directories(dir);
        for (size_t i = 0; i < outputs.size(); ++i) std::ofstream(dir / std::to_string(i)) << outputs[i] << "\n";
        tool("grep", "d=" + dir.string() + R"(
case "$3" in */proc/net/dev) ;; *) exec /usr/bin/grep "$@" ;; esac
n=$(cat "$d/n" 2>/dev/null || echo 0)
[ -f "$d/$n" ] || n=$((n-1))
echo $((n+1)) > "$d/n"
echo "$*" >> "$d/args"
cat "$d/$n"
)");
    }
    // Reads as a request does. Without a VLAN id the port itself is asked for. The tests call
    // list() before their first read, and new ones should keep that order.
    Json stats(const std::string& id, const Json& vlan = nullptr) {
        return LibAdapter::libRESTfulGetInterface("Statistics", false, {Json(id), vlan, nullptr, nullptr});
    }
    // Goes through getResourceInfo instead of the request call. In the tests below it is these
    // passes that write the error-counter log.
    Json logPass(const std::string& id) {
        return LibAdapter::getResourceInfo("Statistics", "Statistics", false, false, {Json(id), nullptr, nullptr, nullptr},
                                           1);
    }
    size_t logged() { return capture->lines().size(); }
    // The burst writes from its own thread, so this polls in real time, not on the fake clock: 200
    // rounds of 10 ms, about 2 seconds at most. It returns false if the lines have not come by
    // then.
    bool waitForLines(size_t n) {
        for (int i = 0; i < 200 && logged() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return logged() >= n;
    }
    std::string portDir;
    std::shared_ptr<LogCapture> capture;
};

// Built from docKeys(), so comparing with it also proves that no key is missing or extra.
Json nulls() {
    Json doc = Json::object();
    for (const auto& k : PortStatistics::docKeys()) doc[k] = nullptr;
    return doc;
}

TEST_F(PortStatisticsFixture, PhysicalPortRule) {
    // A function that sits directly on the root bus is named by its own address alone, without a
    // bridge part.
    host->addFunction("", "0000:00:04.0");
    std::string vf = host->addFunction("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:02.0");
    host->bindDriver("0000:3b:02.0", "ixgbevf");
    std::string sriov = host->addFunction("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:02.1");
    // The physfn entry alone must rule this function out, since no driver is bound to it here.
    host->write(sriov + "/physfn/vendor", "0x8086\n");
    host->bindDriver("0000:3b:00.0", "ixgbe");
    // The ff:00 pair is expected to pass although this fixture adds no such functions. The last id
    // has a valid bridge part but a path instead of a function address.
    const std::pair<const char*, bool> cases[] = {
        {STATS_PORT, true},
        {"0000:00:04.0", true},
        {"0000:ff:00.0_0000:ff:00.1", true},
        {"0000:00:1c.0_0000:3b:02.0", false},  // driver name ends in "vf"
        {"0000:00:1c.0_0000:3b:02.1", false},  // has physfn
        {"0000:00:1c.0_0000:3b:00.0_1", false},
        {"team00", false},
        {"bridge01", false},
        {"0000:00:1d.0_0000:3b:00.0", false},  // not the bridge above it
        {"0000:00:1c.0_../../x", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(Linux::PortStatistics::checkPhysicalType(id), ok) << id;
}

TEST_F(PortStatisticsFixture, PortCountersAndBandwidth) {
    ASSERT_EQ(list()["status"], 200);
    // One unreadable part makes the whole sum null: ErrorPackets is expected null even though
    // rx_errors still reads 7.
    host->write(std::string(NET) + "eth10/statistics/tx_errors", "n/a\n");
    const Json r = stats(STATS_PORT);
    ASSERT_EQ(r["status"], 200) << r.dump();
    Json doc = r["message"];
    // The sample holds 1500 Mb/s in, lowered to 1200 because transmit takes 800 of the 2000 limit.
    EXPECT_NEAR(doc["RxSpeedMbps"].get<double>(), 1200.0, 1e-6);
    EXPECT_NEAR(doc["TxSpeedMbps"].get<double>(), 800.0, 1e-6);
    // The rates were checked with a tolerance above. Setting them to 0 allows an exact comparison
    // of the rest of the document.
    doc["RxSpeedMbps"] = doc["TxSpeedMbps"] = 0;
    EXPECT_EQ(doc, Json::parse(R"({"Name": "eth10", "NICName": "eth10", "FrameErrors": 1,
        "MissedErrors": 2, "CRCErrors": 3, "TxPackets": 400, "RxPackets": 500, "ErrorPackets": null,
        "DroppedPackets": 17, "BandwidthUsage": 100.0, "RxSpeedMbps": 0, "TxSpeedMbps": 0})"));
    // The fake grep records its arguments, so the first line shows the exact search made for the
    // first sample.
    std::ifstream args(install / "samples/args");
    std::string first;
    std::getline(args, first);
    EXPECT_EQ(first, "-E eth10 " + host->real("/proc/net/dev").string());
}

TEST_F(PortStatisticsFixture, CountersAreReadAgainOnlyAfterSixtySeconds) {
    list();
    EXPECT_EQ(stats(STATS_PORT)["message"]["RxPackets"], 500);
    counters("eth10", {{"rx_packets", "501"}});
    // The new value is already on disk, but the read 30 seconds on must still give the cached 500.
    // The next 31 seconds pass the sixty and bring 501.
    clock->advance(30);
    EXPECT_EQ(stats(STATS_PORT)["message"]["RxPackets"], 500);
    clock->advance(31);
    EXPECT_EQ(stats(STATS_PORT)["message"]["RxPackets"], 501);
}

TEST_F(PortStatisticsFixture, VlanOfAPortHasItsCountersAndThePortsBandwidth) {
    list();
    host->write("/proc/net/vlan/config",
                "VLAN Dev name | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
                "eth10.100      | 100  | eth10\neth10.200      | 200  | eth10\n");
    // Only these two counters exist for the VLAN, which is why FrameErrors is expected null below.
    counters("eth10.100", {{"tx_packets", "11"}, {"rx_packets", "12"}});
    const Json v = stats(STATS_PORT, "100");
    ASSERT_EQ(v["status"], 200) << v.dump();
    EXPECT_EQ(v["message"]["Name"], "eth10.100");
    EXPECT_EQ(v["message"]["NICName"], "eth10.100");
    EXPECT_EQ(v["message"]["RxPackets"], 12);
    EXPECT_EQ(v["message"]["FrameErrors"], nullptr);
    // The samples have no row for eth10.100, so this figure can only come from eth10.
    EXPECT_NEAR(v["message"]["RxSpeedMbps"].get<double>(), 1200.0, 1e-6);
    // The port itself is still answered with its own counters.
    EXPECT_EQ(stats(STATS_PORT)["message"]["RxPackets"], 500);
    // A VLAN that is not configured: the interface cannot be resolved.
    EXPECT_EQ(stats(STATS_PORT, "300")["status"], 404);
}

TEST_F(PortStatisticsFixture, OtherIdsGiveADocumentOfNulls) {
    list();
    for (const char* id : {"team00", "bridge00", "0000:00:1c.0_0000:3b:00.0_1"}) {
        const Json r = stats(id);
        EXPECT_EQ(r["status"], 200) << id;
        EXPECT_EQ(r["message"], nulls()) << id;
    }
    EXPECT_EQ(stats("team00", "5")["message"], nulls());
    // A port whose link is down.
    data_("addr_eth10", "4: eth10: <BROADCAST,UP> mtu 1500\n");
    // Both the address flags and operstate say down, and the reset below makes the read start
    // without earlier figures.
    host->write(portDir + "/net/eth10/operstate", "down\n");
    Linux::PortStatistics::resetStatisticsStateForTest();
    EXPECT_EQ(stats(STATS_PORT)["message"], nulls());
}

TEST_F(PortStatisticsFixture, FailedSampleKeepsThePreviousFigures) {
    list();
    const Json before = stats(STATS_PORT)["message"]["TxSpeedMbps"];
    EXPECT_NEAR(before.get<double>(), 800.0, 1e-6);
    // From here the sample search fails while other searches still reach the real grep, so only
    // the bandwidth part is disturbed.
    tool("grep", R"(case "$3" in */proc/net/dev) exit 1 ;; *) exec /usr/bin/grep "$@" ;; esac
)");
    clock->advance(3);
    EXPECT_EQ(stats(STATS_PORT)["message"]["TxSpeedMbps"], before);
}

TEST_F(PortStatisticsFixture, ErrorCounterLogWritesChangesOnly) {
    list();
    logPass(STATS_PORT);
    // The first pass has nothing to compare with and writes the full line.
    ASSERT_EQ(capture->lines(), std::vector<std::string>{R"(eth10: {"rx_crc_errors": 3, "rx_errors": 7})"});
    logPass(STATS_PORT);
    EXPECT_EQ(logged(), 1u);
    // The clock does not move, yet the next pass sees the 8, so the log does not wait the sixty
    // seconds of the request counters. The line repeats the unchanged counter too.
    counters("eth10", {{"rx_errors", "8"}});
    logPass(STATS_PORT);
    ASSERT_EQ(logged(), 2u);
    EXPECT_EQ(capture->lines()[1], R"(eth10: {"rx_crc_errors": 3, "rx_errors": 8})");
    // Not a physical port: nothing.
    logPass("team00");
    EXPECT_EQ(logged(), 2u);
}

TEST_F(PortStatisticsFixture, LinkChangeStartsABurstThatRecordsChanges) {
    list();
    logPass(STATS_PORT);
    ASSERT_EQ(logged(), 1u);
    // The counter changes before the carrier does, so the burst finds a difference to record on
    // its first read.
    counters("eth10", {{"rx_crc_errors", "4"}});
    host->write(std::string(NET) + "eth10/carrier", "0\n");
    logPass(STATS_PORT);  // link change: the burst thread records
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(capture->lines()[1], R"(eth10: {"rx_crc_errors": 4, "rx_errors": 7})");
    // Let the burst end (three records, one a second on the fake clock).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The burst's later records find the same values and add no line.
    EXPECT_EQ(logged(), 2u);
}

}  // namespace
