// Port statistics on real interfaces: traffic sent over a veth pair in a
// network namespace of this test process shows in the counters and in the
// two-sample bandwidth. Raw frames of a known size are sent on both ends
// while the reader waits between its two /proc/net/dev samples.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "lib/Linux/nic/PortStatistics.h"
#include "tests/unit/nic/NicNetnsSupport.h"

using namespace nictest;

namespace {

constexpr int FRAME = 1014;  // bytes on the wire as the kernel counts them

// Sends `count` broadcast frames of FRAME bytes out of `iface`; false when
// it cannot.
bool sendFrames(const char* iface, int count) {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(iface));
    to.sll_halen = ETH_ALEN;
    std::memset(to.sll_addr, 0xff, ETH_ALEN);
    std::vector<unsigned char> frame(FRAME, 0);
    std::memset(frame.data(), 0xff, ETH_ALEN);
    frame[6] = 0x02;
    frame[12] = 0x88;  // local experimental ether type
    frame[13] = 0xb5;
    bool ok = to.sll_ifindex > 0;
    for (int i = 0; ok && i < count; ++i)
        ok = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == FRAME;
    ::close(fd);
    return ok;
}

// The fake clock, with traffic sent during the one-second wait between the
// two samples.
class TrafficClock : public FakeClock {
public:
    std::function<void()> duringSecond;
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        if (seconds == 1.0 && duringSecond) {
            auto f = std::move(duringSecond);
            duringSecond = nullptr;
            f();
        }
        return FakeClock::waitFor(seconds, intr);
    }
};

class PortStatisticsNetns : public NicNetns {
protected:
    void SetUp() override {
        NicNetns::SetUp();
        if (IsSkipped()) return;
        Linux::PortStatistics::resetStatisticsStateForTest();
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
            "Statistics": {"class": "lib.Linux.nic.PortStatistics.Statistics", "keys": ""}})"));
        registerNicStatisticsClasses(LibAdapter::registry());
        // /proc/net/dev and /sys/class/net as the namespace's thread sees them.
        fs::create_directories(host->real("/proc/net"));
        fs::create_symlink("/proc/self/net/dev", host->real("/proc/net/dev"));
        fs::create_directories(host->real("/sys/class"));
        if (!fs::exists(host->real("/sys/class/net")))
            fs::create_directory_symlink(sysMount / "class/net", host->real("/sys/class/net"));
        traffic = std::make_shared<TrafficClock>();
        Clock::set(traffic);
    }
    void TearDown() override {
        Linux::PortStatistics::resetStatisticsStateForTest();
        NicNetns::TearDown();
    }
    std::shared_ptr<TrafficClock> traffic;
};

}  // namespace

TEST_F(PortStatisticsNetns, VethTrafficShowsInCountersAndBandwidth) {
    Json doc, down;
    bool sent = false;
    inNamespace([&] {
        ASSERT_EQ(list()["status"], 200);
        traffic->duringSecond = [&] { sent = sendFrames("vethA", 2000) && sendFrames("vethB", 1000); };
        Json r = LibAdapter::libRESTfulGetInterface("Statistics", false, {Json(PORT_A), nullptr, nullptr, nullptr});
        ASSERT_EQ(r["status"], 200) << r.dump();
        doc = r["message"];
        down = LibAdapter::libRESTfulGetInterface("Statistics", false, {Json(PORT_C), nullptr, nullptr, nullptr});
    });
    if (!sent) GTEST_SKIP() << "raw frames could not be sent";
    EXPECT_EQ(doc["Name"], "vethA");
    // The samples lie 1.1 s apart on the test clock (the 1 s wait and the
    // 0.1 s pause before the second command).
    const double txMbps = 2000.0 * FRAME * 8 / PortStatistics::MEGABIT / 1.1;
    const double rxMbps = 1000.0 * FRAME * 8 / PortStatistics::MEGABIT / 1.1;
    ASSERT_TRUE(doc["TxSpeedMbps"].is_number() && doc["RxSpeedMbps"].is_number()) << doc.dump();
    // Besides our frames the kernel may send a few of its own (neighbour
    // discovery) in that second.
    EXPECT_GE(doc["TxSpeedMbps"].get<double>(), txMbps - 1e-9);
    EXPECT_LT(doc["TxSpeedMbps"].get<double>(), txMbps + 0.5);
    EXPECT_GE(doc["RxSpeedMbps"].get<double>(), rxMbps - 1e-9);
    EXPECT_LT(doc["RxSpeedMbps"].get<double>(), rxMbps + 0.5);
    // Twice 10000 Mb/s of a veth link.
    EXPECT_NEAR(doc["BandwidthUsage"].get<double>(), (txMbps + rxMbps) / 20000 * 100, 0.02);
    EXPECT_GE(doc["TxPackets"].get<long long>(), 2000);
    EXPECT_GE(doc["RxPackets"].get<long long>(), 1000);
    EXPECT_EQ(doc["CRCErrors"], 0);
    EXPECT_EQ(doc["ErrorPackets"], 0);
    // vethC is down: all null.
    ASSERT_EQ(down["status"], 200);
    for (const auto& [k, v] : down["message"].items()) EXPECT_TRUE(v.is_null()) << k;
}
