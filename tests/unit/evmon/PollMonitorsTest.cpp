// The four polling monitors against fixture trees and fake tools: what each
// check samples, when it marks, the cycle counters, and their threads.
#include <gtest/gtest.h>

#include <sched.h>

#include "lib/common/nic/Nic.h"
#include "lib/common/raidAndDisk/NVME.h"
#include "tests/unit/evmon/EvmonSupport.h"

namespace {

using evtest::EvmonFixture;
using evmon::HBAAndCNAMonitor;
using evmon::IBMonitor;
using evmon::NicMonitor;
using evmon::OSMonitor;

// Tests drive the pollers by hand through prepare(), runCycle() or a single check, so each
// expected mark belongs to a known cycle. Only the last test starts the pollers' threads. The
// timers have none of their own, so a mark stays set until the test clears it.
class PollTest : public EvmonFixture {
protected:
    void SetUp() override {
        EvmonFixture::SetUp();
        installTimers();
        // The Nic and NVME state lives outside the fixture object and would carry over from one
        // test to the next, so it is reset here and again in TearDown().
        Nic::resetNicStateForTest();
        ::NVME::resetForTest();
        // The NVMe tools are present unless a test says otherwise.
        for (const char* t : {"ssdctl", "isdct", "nvme"}) tool(t, "exit 0\n");
    }
    void TearDown() override {
        Nic::resetNicStateForTest();
        ::NVME::resetForTest();
        EvmonFixture::TearDown();
    }
    // Marks made by one call, then cleared.
    std::vector<std::string> after(const std::function<void()>& f) {
        // Clearing first keeps marks left by earlier steps out of the result; clearing again at
        // the end lets a later plain marks() start from nothing.
        clearMarks();
        f();
        auto m = marks();
        clearMarks();
        return m;
    }
    using V = std::vector<std::string>;
};

// ---------------------------------------------------------------------------
// NIC poller
// ---------------------------------------------------------------------------

TEST_F(PollTest, CrashDumpEntriesMarkTheNicActionOnCreationAndWhenTheyReachTenBytes) {
    auto& m = NicMonitor::instance();
    m.prepare();
    const std::string dump = "/proc/driver/mlx5_core/crdump/0000:3b:00.0";
    // Three bytes, below the ten-byte limit, so the later growth can cross it.
    host->write(dump, "abc");
    // No NIC interface known: entries are not looked at.
    EXPECT_FALSE(m.checkNicChanged());
    Nic::setNameMaps({{"0000:00:1c.0_0000:3b:00.0", "eth0"}});
    const V nic = {"Nic/Nic_Dynamic"};
    // The entry was there before, but it was not recorded while no interface was known. It
    // therefore counts as created now, although it holds only 3 bytes.
    EXPECT_EQ(after([&] { m.runCycle(); }), nic);
    EXPECT_FALSE(m.checkNicChanged());
    // The size goes from 3 to 12 bytes and so passes 10, which counts as a change. The next write
    // goes from 12 to 26, with both sizes already past the limit.
    host->write(dump, "abcdefghijkl");
    EXPECT_TRUE(m.checkNicChanged());
    host->write(dump, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_FALSE(m.checkNicChanged()) << "growth beyond 10 bytes";
    // Forgetting the interfaces empties the baseline: the entry is new again.
    Nic::setNameMaps({});
    EXPECT_FALSE(m.checkNicChanged());
    Nic::setNameMaps({{"0000:00:1c.0_0000:3b:00.0", "eth0"}});
    EXPECT_TRUE(m.checkNicChanged());
}

TEST_F(PollTest, VlanPriorityMapsMarkTheThreeVlanActions) {
    auto& m = NicMonitor::instance();
    m.prepare();
    EXPECT_FALSE(m.checkVlanChanged());
    host->write("/proc/net/vlan/eth0.10", "eth0.10  VID: 10\nINGRESS priority mappings: 0:0 1:0\nEGRESS priority mappings:\n");
    host->write("/proc/net/vlan/config", "VLAN Dev name | VLAN ID\n");
    host->write("/proc/net/vlan/vlan20", "INGRESS priority mappings: 0:7\n");  // no dot: not covered
    // A check only reports the change through its return value and moves its baseline; the marking
    // is done by runCycle(). That is why no mark is expected although the check returns true.
    EXPECT_EQ(after([&] { EXPECT_TRUE(m.checkVlanChanged()); }), V());
    EXPECT_FALSE(m.checkVlanChanged());
    host->write("/proc/net/vlan/vlan20", "INGRESS priority mappings: 0:6\n");
    EXPECT_FALSE(m.checkVlanChanged());
    // Only the ingress map differs, 0:0 becoming 0:3. The checks called directly above did not
    // advance the cycle counter, so the runCycle() below is still the first one.
    host->write("/proc/net/vlan/eth0.10", "eth0.10  VID: 10\nINGRESS priority mappings: 0:3 1:0\nEGRESS priority mappings:\n");
    EXPECT_EQ(after([&] { m.runCycle(); }),  // counter 0: the slow checks run
              (V{"Nic/NicVlan_Dynamic", "Nic/TeamVlan_Dynamic", "Nic/BridgeVlan_Dynamic"}));
}

TEST_F(PollTest, TeamModesAreReadWithTheTeamingToolWhileItIsAvailable) {
    auto& m = NicMonitor::instance();
    m.prepare();
    // This file holds the exit code the fake gives for "-h": 0 makes the tool available, 1 makes
    // it unavailable.
    const std::string state = (install / "teamnl.state").string();
    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // before the fake tool reads it.
    std::ofstream(install / "teamnl.mode") << "activebackup";
    std::ofstream(state) << "0";
    // The recording fake: "-h" answers with the exit code in teamnl.state,
    // "<team> getoption mode" prints teamnl.mode for team0 only.
    tool("teamnl", "echo \"$*\" >> " + (install / "teamnl.log").string() + "\n"
                   "case \"$1\" in -h) exit $(cat " + state + ");; team0) cat " + (install / "teamnl.mode").string() +
                   ";; *) echo 'No such device' >&2; exit 1;; esac\n");
    auto calls = [&] {
        std::ifstream in(install / "teamnl.log");
        std::string l;
        V out;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    };
    evmon::MonitorSources::setTeamNames([] { return V{"team0", "team1"}; });
    // The last two names would reach the tool as an option and as a name with a space in it; the
    // recorded calls below show that both are dropped.
    evmon::MonitorSources::setTeamList([] { return V{"team0", "team1", "-x", "a b"}; });
    EXPECT_FALSE(m.checkTeamChanged()) << "no team module";
    host->write("/sys/module/team/refcnt", "1");
    // The first mode read has an empty baseline to compare with, so it counts as a change. That
    // team1 fails in the tool does not keep the mode of team0 from being used.
    EXPECT_EQ(after([&] { m.runCycle(); }), V{"Nic/Team_Dynamic"});
    // A single "-h" is recorded, so the check made before the team module existed did not run the
    // tool at all.
    EXPECT_EQ(calls(), (V{"-h", "team0 getoption mode", "team1 getoption mode"})) << "bad names never reach the tool";
    EXPECT_FALSE(m.checkTeamChanged());
    std::ofstream(install / "teamnl.mode") << "roundrobin";
    EXPECT_TRUE(m.checkTeamChanged());
    // The tool vanishes: noticed only at the next probe, 600 s on.
    std::ofstream(state) << "1";
    // The answer of the last probe still holds, so the mode is read as before; it is still
    // roundrobin, hence no change.
    EXPECT_FALSE(m.checkTeamChanged());
    clock->advance(601);
    // This probe finds the tool gone. Losing it is not reported as a change, but it empties the
    // baseline, which matters in the last step.
    EXPECT_FALSE(m.checkTeamChanged());
    std::ofstream(state) << "0";
    EXPECT_FALSE(m.checkTeamChanged()) << "still unavailable until the next probe";
    clock->advance(601);
    // The mode is roundrobin as it was before the tool vanished, yet it counts as new because
    // there is nothing left to compare it with.
    EXPECT_TRUE(m.checkTeamChanged()) << "the baseline was emptied";
}

TEST_F(PollTest, NicCounterWrapsAt360AndRaisesEveryRefreshFlagOnItsZeroAndEvery360Cycles) {
    auto& m = NicMonitor::instance();
    m.prepare();
    m.runCycle();
    EXPECT_EQ(m.cyclesTimes(), 1);
    Nic::IpMonitorEnabled = true;
    // Lowers the flags after the cycle at counter 0, so that the loop counts only what later
    // cycles raise.
    Nic::setRefreshFlag("eth0", false);
    int raised = 0;
    // Cycle i = 1 runs at counter 1 and i = 360 at counter 360, after which the counter goes back
    // to 1, not 0. Cycle 361 thus runs at 1 and cycle 720 at 360 again, which gives two raises.
    for (int i = 1; i <= 720; ++i) {
        m.runCycle();
        // Reading a raised flag also lowers it, so one raise is counted once and not again in the
        // following cycles.
        if (Nic::checkRefreshFlag("eth0", Nic::commonInfoFlag)) {
            ++raised;
            EXPECT_TRUE(i == 360 || i == 720) << i << ": the counter runs 1..360, raised at 360";
        }
        if (i == 360) {
            EXPECT_EQ(m.cyclesTimes(), 1);
        }
    }
    EXPECT_EQ(raised, 2);
}

TEST_F(PollTest, OamActionIsUnderMonitorExactlyWhenOamIsDisabledOrUnconfigured) {
    auto& m = NicMonitor::instance();
    auto oam = action("Nic", "OAM_Dynamic");
    struct Case {
        std::optional<Json> cfg;
        bool under;
    } cases[] = {
        {std::nullopt, true},
        {Json{{"Enable", true}}, false},
        {Json{{"Enable", false}}, true},
        {Json::object(), true},
    };
    // The cases share one action and nothing resets it between them, so prepare() has to set the
    // flag as well as clear it: true, false, true, true.
    for (const auto& c : cases) {
        // The lambda holds its own copy of the case, so the installed source does not depend on
        // the loop variable.
        evmon::MonitorSources::setOamConfig([c] { return c.cfg; });
        m.prepare();
        EXPECT_EQ(oam->underMonitor.load(), c.under) << (c.cfg ? c.cfg->dump() : "none");
        EXPECT_EQ(evmon::MonitorSources::oamAction(), oam);
    }
}

// ---------------------------------------------------------------------------
// InfiniBand poller
// ---------------------------------------------------------------------------

void ibPort(FakeHostTree& h, const std::string& dev, int port, const std::string& phys, const std::string& lid) {
    const std::string p = "/sys/class/infiniband/" + dev + "/ports/" + std::to_string(port) + "/";
    h.write(p + "phys_state", phys);
    h.write(p + "state", "4: ACTIVE");
    h.write(p + "lid", lid);
    h.write(p + "sm_lid", "0x1");
    h.write(p + "lid_mask_count", "0");
    h.write(p + "link_layer", "InfiniBand");
    h.write(p + "cap_mask", "0x2651e848");
    h.write(p + "gids/0", "fe80:0000:0000:0000:0000:0000:0000:0001");
    // The GUID belongs to the device and not to the port, so it lies outside the port's directory.
    h.write("/sys/class/infiniband/" + dev + "/node_guid", "0000:0000:0000:0001");
}

TEST_F(PollTest, InfinibandLinkStatesMarkWhenSomePortsChangeButNotWhenAllVanish) {
    auto& m = IBMonitor::instance();
    m.prepare();
    ibPort(*host, "mlx5_0", 1, "5: LinkUp", "0x5");
    ibPort(*host, "mlx5_1", 1, "5: LinkUp", "0x6");
    ibPort(*host, "irdma0", 1, "5: LinkUp", "0x7");
    const V ib = {"Infiniband/Infiniband_Dynamic"};
    // The ports are seen for the first time, which counts as a change; the check itself marks
    // nothing.
    EXPECT_EQ(after([&] { EXPECT_TRUE(m.isLinkChanged()); }), V());
    EXPECT_FALSE(m.isLinkChanged());
    host->write("/sys/class/infiniband/irdma0/ports/1/phys_state", "3: Disabled");
    EXPECT_FALSE(m.isLinkChanged()) << "irdma devices are left out";
    host->write("/sys/class/infiniband/mlx5_0/ports/1/phys_state", "3: Disabled");
    // At counter 0 the attribute sweep runs along with the link check. Both concern the same
    // action, which marks() lists once however often it was set.
    EXPECT_EQ(after([&] { m.runCycle(); }), ib);
    // mlx5_0 can still be read, so a port missing from the set counts as a change. Once the whole
    // tree is gone, below, there is nothing to read and neither check reports one.
    host->remove("/sys/class/infiniband/mlx5_1");
    EXPECT_TRUE(m.isLinkChanged());
    host->remove("/sys/class/infiniband");
    EXPECT_FALSE(m.isLinkChanged());
    EXPECT_FALSE(m.isAttrValueChanged());
}

TEST_F(PollTest, InfinibandAttributeSweepsRunAtCounterMultiplesOfSixtyWithOneLongerGapAtTheWrap) {
    auto& m = IBMonitor::instance();
    m.prepare();
    ibPort(*host, "mlx5_0", 1, "5: LinkUp", "0x5");
    // Without link-state files only the sweeps can mark (and cycles are cheap).
    host->remove("/sys/class/infiniband/mlx5_0/ports/1/phys_state");
    std::vector<int> markedAt;
    for (int i = 0; i < 1130; ++i) {
        // Changed often enough that every sweep sees a new value.
        if (i % 20 == 0) host->write("/sys/class/infiniband/mlx5_0/ports/1/lid", "0x" + std::to_string(i));
        clearMarks();
        m.runCycle();
        if (!marks().empty()) markedAt.push_back(i);
    }
    // The counter runs from 0 to 1000 and then returns to 1. Cycle 1000 runs at counter 1000,
    // which is no multiple of 60, cycle 1001 at 1 and cycle 1060 at 60. So the sweep after cycle
    // 960 comes 100 cycles later.
    std::vector<int> want;
    for (int i = 0; i <= 960; i += 60) want.push_back(i);
    want.push_back(1060);  // counter 60 after the wrap: a gap of 100 cycles
    want.push_back(1120);
    EXPECT_EQ(markedAt, want);
    // The last cycle, i = 1129, runs at counter 129 and leaves 130.
    EXPECT_EQ(m.cyclesTimes(), 1130 - 1000 + 0);
}

TEST_F(PollTest, OnlyIrdmaDevicesNeverMarkInfiniband) {
    auto& m = IBMonitor::instance();
    m.prepare();
    ibPort(*host, "irdma0", 1, "5: LinkUp", "0x7");
    EXPECT_FALSE(m.isAttrValueChanged());
    host->write("/sys/class/infiniband/irdma0/ports/1/lid", "0x8");
    // This first cycle includes the attribute sweep, and the lid has just changed, so only the
    // exclusion of irdma devices keeps the action unmarked.
    EXPECT_EQ(after([&] { m.runCycle(); }), V());
}

// ---------------------------------------------------------------------------
// HBA/CNA poller
// ---------------------------------------------------------------------------

void fcHost(FakeHostTree& h, int n, const std::string& state, const std::string& speed) {
    const std::string p = "/sys/class/fc_host/host" + std::to_string(n) + "/";
    h.write(p + "port_state", state);
    // The host number ends both names, so that two hosts differ in them.
    h.write(p + "port_name", "0x10000090fa000" + std::to_string(n));
    h.write(p + "node_name", "0x20000090fa000" + std::to_string(n));
    h.write(p + "port_id", "0x010100");
    h.write(p + "fabric_name", "0x100000051e000001");
    h.write(p + "port_type", "NPort (fabric via point-to-point)");
    h.write(p + "speed", speed);
}

TEST_F(PollTest, FcLinkStatesMarkFcAndFcoeAndAllHostsGoneMarksOnce) {
    auto& m = HBAAndCNAMonitor::instance();
    const V fc = {"HBAAndCNA/FC_Dynamic", "HBAAndCNA/FCoE_Dynamic"};
    EXPECT_FALSE(m.checkFCLinkChanged());
    fcHost(*host, 1, "Online", "16 Gbit");
    fcHost(*host, 2, "Online", "16 Gbit");
    EXPECT_TRUE(m.checkFCLinkChanged());
    EXPECT_FALSE(m.checkFCLinkChanged());
    host->write("/sys/class/fc_host/host2/port_state", "Linkdown");
    EXPECT_EQ(after([&] { EXPECT_TRUE(m.checkFCLinkChanged()); }), V());
    // The attribute sweep keeps a baseline apart from that of the link check. This is its first
    // run, so the hosts are new to it although the link check knows them.
    EXPECT_TRUE(m.checkFCChanged());
    host->remove("/sys/class/fc_host");
    // prepare() sets up the marking but keeps both baselines; without them the cycle below would
    // compare nothing with nothing and miss that the hosts went away.
    m.prepare();
    clearMarks();
    m.runCycle();  // counter 0: the link check and the attribute sweep each see it
    EXPECT_EQ(marks(), fc);
    // Both baselines are empty by now, so the missing hosts are not reported a second time.
    EXPECT_EQ(after([&] { m.runCycle(); }), V());
}

TEST_F(PollTest, FcAttributeSweepCoversTheFcHostsAndTheirScsiHostsFirmware) {
    auto& m = HBAAndCNAMonitor::instance();
    fcHost(*host, 3, "Online", "16 Gbit");
    host->write("/sys/class/scsi_host/host3/optrom_fw_version", "8.08.1");
    // host7 has no entry under fc_host, so its firmware is not sampled; host3 has one and is.
    host->write("/sys/class/scsi_host/host7/optrom_fw_version", "1.0");
    EXPECT_TRUE(m.checkFCChanged());
    EXPECT_FALSE(m.checkFCChanged());
    host->write("/sys/class/scsi_host/host7/optrom_fw_version", "2.0");
    EXPECT_FALSE(m.checkFCChanged()) << "not an FC host";
    host->write("/sys/class/scsi_host/host3/optrom_fw_version", "8.09.0");
    EXPECT_TRUE(m.checkFCChanged());
    host->write("/sys/class/fc_host/host3/speed", "32 Gbit");
    EXPECT_TRUE(m.checkFCChanged());
}

TEST_F(PollTest, NvmeToolsThatAppearOrVanishMarkTheNvmeActionAtTheSlowCheck) {
    auto& m = HBAAndCNAMonitor::instance();
    m.prepare();
    EXPECT_EQ(after([&] { m.checkNVMeTools(); }), V()) << "all present, as expected";
    // 127 is the shell's exit code for a command that was not found, so the fake passes for a
    // missing tool.
    tool("nvme", "exit 127\n");
    m.checkNVMeTools();
    EXPECT_TRUE(marks().empty()) << "probed at most every 300 s";
    // Goes just past the 300 s between probes; the next check runs the tools again and finds nvme
    // gone.
    clock->advance(301);
    EXPECT_EQ(after([&] { m.checkNVMeTools(); }), V{"HBAAndCNA/NVME_Dynamic"});
}

// ---------------------------------------------------------------------------
// OS poller
// ---------------------------------------------------------------------------

TEST_F(PollTest, OsPollerMarksOneChangedValuePerCycleHostNameFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace needs root";
    // The line for / names the device, and the read-only flag of that device is then looked up
    // under /sys/class/block.
    tool("mount", "echo '/dev/vda1 on / type ext4 (rw,relatime)'\necho 'proc on /proc type proc (rw)'\n");
    host->write("/dev/vda1", "");
    host->write("/sys/class/block/vda1/ro", "0");
    host->write("/proc/sys/kernel/domainname", "(none)");
    auto& m = OSMonitor::instance();
    EXPECT_EQ(OSMonitor::getSystemDiskPath(), host->real("/sys/class/block/vda1/ro").string());
    const V os = {"OS/OS_Dynamic"};
    std::vector<V> seen;
    bool ran = false;
    // The host name as this thread's own UTS namespace reports it.
    std::thread t([&] {
        // unshare() moves only the calling thread into a new UTS namespace. On a thread of its
        // own, the name changes do not reach the host or the thread running the test.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("olvu-a", 6) != 0) return;
        ran = true;
        m.prepare();
        // With nothing sampled before, the host name, the domain name and the read-only flag each
        // take one cycle to be reported; the fourth cycle finds nothing new.
        for (int i = 0; i < 4; ++i) seen.push_back(after([&] { m.runCycle(); }));
        ::sethostname("olvu-b", 6);
        // Host name and domain name have both changed before the next cycle. That cycle reports
        // the host name and stops there, leaving the domain name to the one after.
        host->write("/proc/sys/kernel/domainname", "lab");
        seen.push_back(after([&] { m.runCycle(); }));
        seen.push_back(after([&] { m.runCycle(); }));
        host->write("/sys/class/block/vda1/ro", "1");
        seen.push_back(after([&] { m.runCycle(); }));
        seen.push_back(after([&] { m.runCycle(); }));
    });
    // Only after the join may seen and ran be read here, as the thread writes them without a lock.
    t.join();
    if (!ran) GTEST_SKIP() << "unshare(CLONE_NEWUTS) failed";
    EXPECT_EQ(seen, (std::vector<V>{os, os, os, V(), os, os, os, V()}));
}

TEST_F(PollTest, OsPollerWithoutAFlagFileComparesTheRootMountLine) {
    tool("mount", "cat " + (install / "mounts").string() + "\n");
    std::ofstream(install / "mounts") << "overlay on / type overlay (rw)\n";
    // An overlay root has no block device and thus no read-only flag file, so the path is empty
    // and the poller falls back to the text of the mount line.
    EXPECT_EQ(OSMonitor::getSystemDiskPath(), "");
    auto& m = OSMonitor::instance();
    m.prepare();
    host->write("/proc/sys/kernel/domainname", "(none)");
    for (int i = 0; i < 3; ++i) m.runCycle();  // host name, domain name, mount line
    EXPECT_EQ(after([&] { m.runCycle(); }), V());
    std::ofstream(install / "mounts") << "overlay on / type overlay (ro)\n";
    EXPECT_EQ(after([&] { m.runCycle(); }), V{"OS/OS_Dynamic"});
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

TEST_F(PollTest, AStopFollowedByAStartNeverLeavesTwoThreads) {
    // A manual clock: the threads park in their interval waits.
    auto manual = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(manual);
    // The clock moves slowly: paced reads end, interval waits take a while.
    std::atomic<bool> ticking{true};
    // Advances 0.2 s of fake time about every 5 ms, at most 40 s per real second. Without it the
    // threads would stay parked in their waits and could not finish.
    std::thread ticker([&] {
        while (ticking) {
            manual->advance(0.2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    tool("mount", "echo 'overlay on / type overlay (rw)'\n");
    std::vector<evmon::PollingMonitor*> pollers = {&NicMonitor::instance(), &IBMonitor::instance(),
                                                   &HBAAndCNAMonitor::instance(), &OSMonitor::instance()};
    for (auto* p : pollers) {
        p->start();
        for (int i = 0; i < 3; ++i) {
            p->stop();
            EXPECT_FALSE(p->keepRunning());
            p->start();
            EXPECT_TRUE(p->keepRunning());
            // Checked at once, without waiting: a thread left over from before the stop would make
            // the count 2.
            EXPECT_EQ(p->liveThreads(), 1) << p->monitorName();
        }
        p->stop();
        // The thread may end a little after stop() returns, so its end is waited for while the
        // ticker still moves the clock.
        EXPECT_TRUE(eventually([&] { return p->liveThreads() == 0; })) << p->monitorName();
        p->joinForTest();
    }
    // The ticker ends only after the pollers, which need moving time to leave their waits. It is
    // joined before the function returns because it uses the local clock and flag by reference.
    ticking = false;
    ticker.join();
    Clock::set(clock);
}

}  // namespace
