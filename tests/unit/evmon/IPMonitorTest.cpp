// The IP monitor: line parsing, interface kinds and their marks, the probe,
// the child's restarts (with the growing delay of a child that keeps
// failing), a failing reading loop, and real "ip monitor" output of veth
// devices in a network namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include "lib/common/nic/Nic.h"
#include "tests/unit/evmon/EvmonSupport.h"

namespace {

using evmon::IPevent;
using evmon::IPMonitor;
using evtest::EvmonFixture;

const char* kIpHelp = "if [ \"$1\" = help ]; then echo 'Usage: ip OBJECT where OBJECT := { link | monitor }' >&2; exit 255; fi\n";

class IPMonitorTest : public EvmonFixture {
protected:
    void SetUp() override {
        EvmonFixture::SetUp();
        installTimers();
        Nic::resetNicStateForTest();
    }
    void TearDown() override {
        IPMonitor::instance().resetForTest();
        Nic::resetNicStateForTest();
        EvmonFixture::TearDown();
    }
    IPMonitor& mon() { return IPMonitor::instance(); }
    size_t countLogs(const std::string& needle) {
        size_t n = 0;
        for (const auto& l : logs->lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> seven() {
        return {"Nic/Nic_Dynamic", "Nic/NicVlan_Dynamic", "Nic/Team_Dynamic", "Nic/TeamVlan_Dynamic",
                "Nic/Bridge_Dynamic", "Nic/BridgeVlan_Dynamic", "Infiniband/Infiniband_Dynamic"};
    }
    bool underMonitor(const std::string& t, const std::string& k) { return action(t, k)->underMonitor; }
};

TEST_F(IPMonitorTest, TheInterfaceNameOfALine) {
    struct Case {
        const char* line;
        const char* name;
    } cases[] = {
        {"[LINK]3: vethA@if4: <BROADCAST,MULTICAST,UP> mtu 1500 qdisc noop state DOWN", "vethA"},
        {"[LINK]Deleted 3: vethA@if4: <BROADCAST,MULTICAST> mtu 1500", "vethA"},
        {"[LINK]7: vlan10@eth0: <BROADCAST,MULTICAST> mtu 1500", "vlan10"},
        {"[LINK]1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536", ""},
        {"[ADDR]5: vethA    inet 192.0.2.1/24 scope global vethA", "vethA"},
        {"[ADDR]Deleted 5: vethA    inet 192.0.2.1/24 scope global vethA", "vethA"},
        {"[ADDR]2: eth0    inet6 fe80::1/64 scope link noprefixroute", ""},
        {"[ADDR]1: lo    inet 127.0.0.1/8 scope host lo", ""},
        {"[ROUTE]192.0.2.0/24 dev vethA proto kernel scope link src 192.0.2.1", "vethA"},
        {"[ROUTE]local 192.0.2.1 dev vethA table local proto kernel", "vethA"},
        {"[ROUTE]default via 192.0.2.1 dev vethA", ""},
        {"link/ether aa:bb:cc:dd:ee:ff brd ff:ff:ff:ff:ff:ff", ""},
        {"valid_lft forever preferred_lft forever", ""},
        {"3: vethA: <BROADCAST> mtu 1500", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(IPMonitor::filterNicName(c.line), c.name) << c.line;
}

TEST_F(IPMonitorTest, KindsAndWhatTheirEventsMark) {
    Nic::setNameMaps({{"0000:00:1c.0_0000:3b:00.0", "eth0"}});
    evmon::MonitorSources::setBridgeNames([] { return std::vector<std::string>{"br0", "eth0"}; });
    evmon::MonitorSources::setTeamNames([] { return std::vector<std::string>{"team0"}; });
    evmon::MonitorSources::setInfinibandNames([] { return std::vector<std::string>{"ib0"}; });
    tool("ip", "exit 1\n");
    mon().start();  // looks the actions up (the probe fails here)
    struct Case {
        const char* name;
        const char* kind;
        std::vector<std::string> marks;
    } cases[] = {
        {"eth0", "Nic", {"Nic/Nic_Dynamic"}},  // a NIC port that is also a bridge counts as NIC
        {"br0", "Bridge", {"Nic/Bridge_Dynamic"}},
        {"team0", "Team", {"Nic/Team_Dynamic"}},
        {"ib0", "IB", {"Infiniband/Infiniband_Dynamic"}},
        {"eth0.10", "", seven()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPMonitor::getActionType(c.name), c.kind) << c.name;
        clearMarks();
        mon().handleEvent(std::make_shared<IPevent>(c.name));
        EXPECT_EQ(marks(), c.marks) << c.name;
    }
    // Every event raises that interface's refresh flags.
    Nic::IpMonitorEnabled = true;
    EXPECT_TRUE(Nic::checkRefreshFlag("eth0.10", Nic::ipAddrInfoFlag));
    EXPECT_FALSE(Nic::checkRefreshFlag("eth0.10", Nic::ipAddrInfoFlag));
    // Other events are ignored.
    clearMarks();
    mon().handleEvent(std::make_shared<evmon::Uevent>("add", "net", "/sys/x"));
    EXPECT_TRUE(marks().empty());
    EXPECT_EQ(IPevent("x").str(), "IPEvent Nic name: x.");
}

TEST_F(IPMonitorTest, WithoutMonitorSupportMonitoringIsOffAndNoThreadRuns) {
    Nic::IpMonitorEnabled = true;
    for (const auto& a : seven()) action(a.substr(0, a.find('/')), a.substr(a.find('/') + 1))->underMonitor = true;
    tool("ip", "echo 'Usage: ip OBJECT' >&2; exit 255\n");  // no "monitor"
    mon().start();
    EXPECT_TRUE(logs->has("INFO <ip monitor> command not found."));
    EXPECT_FALSE(Nic::IpMonitorEnabled);
    for (const auto& a : seven()) EXPECT_FALSE(underMonitor(a.substr(0, a.find('/')), a.substr(a.find('/') + 1))) << a;
    EXPECT_FALSE(mon().threadRunning());
    mon().stop();
    EXPECT_FALSE(logs->has("Process ip-monitor"));
}

TEST_F(IPMonitorTest, RestartDelayGrowsForAChildThatKeepsEnding) {
    const std::pair<int, double> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 4}, {7, 32}, {8, 60}, {30, 60}};
    for (auto [n, d] : cases) EXPECT_EQ(IPMonitor::restartDelay(n), d) << n;
}

TEST_F(IPMonitorTest, AChildThatKeepsEndingIsRestartedAfterAGrowingDelayNotInATightLoop) {
    tool("ip", std::string(kIpHelp) + "exit 1\n");
    const double t0 = clock->monotonic();
    mon().start();
    EXPECT_TRUE(Nic::IpMonitorEnabled);
    for (const auto& a : seven()) EXPECT_TRUE(underMonitor(a.substr(0, a.find('/')), a.substr(a.find('/') + 1))) << a;
    ASSERT_TRUE(eventually([&] { return countLogs("Process ip-monitor starts") >= 7; }));
    mon().stop();
    // Starts 1 and 2 at once, then 1 + 2 + 4 + 8 + 16 s before starts 3 to 7.
    EXPECT_GE(clock->monotonic() - t0, 31.0);
    EXPECT_FALSE(mon().threadRunning());
    EXPECT_EQ(mon().childPid(), -1);
}

TEST_F(IPMonitorTest, AFailureInTheReadingLoopSwitchesMonitoringOffUntilTheNextStart) {
    tool("ip", std::string(kIpHelp) + "printf 'bad \\377\\376 line\\n'; exec sleep 30\n");
    mon().start();
    ASSERT_TRUE(eventually([&] { return !mon().threadRunning(); }));
    EXPECT_TRUE(logs->has("ERROR ip monitor error: "));
    EXPECT_FALSE(Nic::IpMonitorEnabled);
    EXPECT_FALSE(underMonitor("Nic", "Nic_Dynamic"));
    EXPECT_EQ(mon().childPid(), -1);
    EXPECT_TRUE(logs->has("INFO Process ip-monitor stopped, pid: "));
    mon().stop();
}

// A child found ended is forgotten with its reaping: its number may belong
// to another process afterwards and must not be signalled. (Here a process
// it left behind keeps the output open, so the reading thread sees no end.)
TEST_F(IPMonitorTest, AReapedChildsPidIsForgotten) {
    tool("ip", std::string(kIpHelp) + "sleep 2 & exit 0\n");
    mon().start();
    ASSERT_TRUE(eventually([&] { return mon().childPid() > 0; }));
    ASSERT_TRUE(eventually([&] { return !mon().checkMonitorRunning(); }));
    EXPECT_EQ(mon().childPid(), -1);
    mon().stop();
}

TEST_F(IPMonitorTest, WithoutAQueueNamesAreReadAndDropped) {
    tool("ip", std::string(kIpHelp) + "echo '[LINK]3: ethX: <UP> mtu 1500'; exec sleep 30\n");
    mon().start();
    ASSERT_TRUE(eventually([&] { return logs->has("Process ip-monitor starts"); }));
    mon().stop();
    EXPECT_TRUE(marks().empty());
}

// Real "ip monitor" in a namespace: adding, changing and removing veth
// devices gives events of their names; the child killed from outside is
// replaced at once and every interface's refresh flags are raised.
TEST_F(IPMonitorTest, RealIpMonitorReportsVethChangesInANamespace) {
    evtest::Netns ns("i");
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    const std::string pid = std::to_string(::getpid());
    const std::string va = "evi" + pid + "a", vb = "evi" + pid + "b";
    Nic::setNameMaps({{"0000:00:1c.0_0000:3b:00.0", va}});
    Nic::setRefreshFlag(va, false);
    auto q = std::make_shared<evmon::EventQueue>();
    mon().setQueue(q);
    ASSERT_TRUE(ns.run([&] { mon().start(); }));
    ASSERT_TRUE(Nic::IpMonitorEnabled) << "this host's ip cannot monitor";
    // The first change only once the child has subscribed.
    ASSERT_TRUE(eventually([&] { return evtest::subscribedToRouteEvents(mon().childPid()); }));
    ASSERT_EQ(ns.ip({"link", "add", va, "type", "veth", "peer", "name", vb}), 0);
    ASSERT_EQ(ns.ip({"addr", "add", "192.0.2.10/24", "dev", va}), 0);
    ASSERT_EQ(ns.ip({"link", "set", va, "up"}), 0);

    std::set<std::string> names;
    auto drain = [&] {
        while (q->size() > 0) {
            auto e = q->get();
            auto* ip = dynamic_cast<const IPevent*>(e.get());
            if (!ip) continue;
            names.insert(ip->nicName);
            if (ip->nicName == va) {
                clearMarks();
                mon().handleEvent(e);
                EXPECT_EQ(marks(), std::vector<std::string>{"Nic/Nic_Dynamic"});
            } else if (ip->nicName == vb) {
                clearMarks();
                mon().handleEvent(e);
                EXPECT_EQ(marks(), seven());
            }
        }
    };
    EXPECT_TRUE(eventually([&] {
        drain();
        return names.count(va) && names.count(vb);
    }));
    EXPECT_EQ(names.count("lo"), 0u);

    // The child ended from outside: a new one at once, every flag raised.
    const int first = mon().childPid();
    EXPECT_TRUE(Nic::checkRefreshFlag(va, Nic::commonInfoFlag));  // raised by the events
    EXPECT_FALSE(Nic::checkRefreshFlag(va, Nic::commonInfoFlag));
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return mon().childPid() > 0 && mon().childPid() != first; }));
    // The flags are raised once the new child runs, a moment after its pid
    // shows: waited for, the raise being what the kill leads to (no event
    // of the test's own is handled meanwhile).
    EXPECT_TRUE(eventually([&] { return Nic::checkRefreshFlag(va, Nic::commonInfoFlag); }));
    EXPECT_EQ(countLogs("Process ip-monitor starts"), 2u);

    // Removal is reported too.
    names.clear();
    ASSERT_TRUE(eventually([&] { return evtest::subscribedToRouteEvents(mon().childPid()); }));
    ASSERT_EQ(ns.ip({"link", "del", va}), 0);
    EXPECT_TRUE(eventually([&] {
        drain();
        return names.count(va) > 0;
    }));
    const int last = mon().childPid();
    mon().stop();
    EXPECT_FALSE(mon().threadRunning());
    EXPECT_NE(::kill(last, 0), 0) << "the child is gone";
}

}  // namespace
