// The udev monitor: its maps from the configuration and the PCI devices, the
// block filter, event handling against timers, and real kernel events of
// veth and bridge devices in a network namespace.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/mount.h>

#include "lib/Linux/BaseLibManage/LinuxState.h"
#include "tests/support/TempDir.h"
#include "tests/unit/evmon/EvmonSupport.h"

namespace {

using evmon::UdevMonitor;
using evmon::Uevent;
using evtest::EvmonFixture;
namespace fs = std::filesystem;

// The models whose keys the tests look up. FC and FCoE share 0x0c04, Drives mixes both separators,
// Olvu has an empty key list, and NoTimer has a key but no timer watches it. The two string
// entries sit beside the objects, so reading the map has to cope with both kinds of value.
const char* kClassMap = R"({
  "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
  "Infiniband": {"class": "x", "keys": "0x0207"},
  "GPU": {"class": "x", "keys": "0x0300,0x0302"},
  "Drives": {"class": "x", "keys": "0x0104,0x0107;0x0106"},
  "FC": {"class": "x", "keys": "0x0c04"},
  "FCoE": {"class": "x", "keys": "0x0c04"},
  "Odd": {"class": "x", "keys": "0x02000"},
  "NoTimer": {"class": "x", "keys": "0x0880"},
  "Olvu": {"class": "x", "keys": ""},
  "BeforeTimer": "Drives",
  "AfterTimer": "EventHandler"
})";

class UdevMonitorTest : public EvmonFixture {
protected:
    // Every test starts from this class map and the default timers; a test that needs others
    // installs them over these.
    void SetUp() override {
        EvmonFixture::SetUp();
        installConfig(kClassMap);
        installTimers();
    }
    // One monitor serves all calls, so a queue, source name or PCI map set through one call is
    // seen by the next.
    UdevMonitor& mon() { return UdevMonitor::instance(); }
    // Goes straight to handleEvent, past the block filter and the queue. Callers pass the kernel's
    // form of the path: "/devices/usb1" becomes "/sys/devices/usb1" here.
    void handle(const std::string& action, const std::string& sub, const std::string& devpath) {
        mon().handleEvent(std::make_shared<Uevent>(action, sub, "/sys" + devpath));
    }
};

TEST_F(UdevMonitorTest, KeysMapToTheTimersOfTheirModels) {
    auto k2t = UdevMonitor::initKey2timer();
    using S = std::set<std::string>;
    EXPECT_EQ(k2t["0x0200"], S{"Nic"});
    EXPECT_EQ(k2t["0x0207"], S{"Infiniband"});
    EXPECT_EQ(k2t["0x0300"], S{"GPU"});
    EXPECT_EQ(k2t["0x0302"], S{"GPU"});
    // "," and ";" both separate keys.
    EXPECT_EQ(k2t["0x0104"], S{"Drives"});
    EXPECT_EQ(k2t["0x0106"], S{"Drives"});
    // Two models of one key under one timer; a model without a timer adds nothing.
    EXPECT_EQ(k2t["0x0c04"], S{"HBAAndCNA"});
    // operator[] inserts an empty set for an absent key, so this line holds whether the key is
    // missing or mapped to nothing.
    EXPECT_EQ(k2t["0x0880"], S{});
    // Has to be count(): operator[] would itself create the entry whose absence is checked.
    EXPECT_EQ(k2t.count(""), 0u);
}

TEST_F(UdevMonitorTest, AModelUnderTwoTimersMapsToTheLaterOne) {
    // Both actions belong to the GPU model, first under A and then under B. A result of only B
    // shows that the later timer replaces the earlier one instead of joining it in the set.
    installFile("config/Monitor.ini", R"({"A": {"action": {"GPU_All": {}}}, "B": {"action": {"GPU_Dynamic": {}}}})");
    EXPECT_EQ(UdevMonitor::initKey2timer()["0x0300"], std::set<std::string>{"B"});
}

TEST_F(UdevMonitorTest, MissingOrBrokenConfigurationFailsTheStart) {
    // The empty string stands for "no file at all". The other two are text that does not parse,
    // and valid JSON that is an array where an object is needed.
    for (const char* bad : {"", "{not json", "[1, 2]"}) {
        if (*bad)
            installFile("config/ClassMap.ini", bad);
        else
            fs::remove(install / "config/ClassMap.ini");
        EXPECT_THROW(mon().start(), std::runtime_error) << bad;
        // A start that throws must not leave an observer running.
        EXPECT_FALSE(mon().observing());
    }
}

TEST_F(UdevMonitorTest, PciClassMapReadsEveryClassFileInOneRun) {
    // The empty parent puts the function directly below the root; the returned sysfs path is the
    // key used in the map.
    const std::string a = host->addFunction("", "0000:00:1f.0", {.cls = "0x030000"});
    // Only the first six characters of the class are kept: "0x030000" becomes "0x0300", the form
    // in which the class map writes its keys.
    EXPECT_EQ(UdevMonitor::initPci2key(), (std::map<std::string, std::string>{{a, "0x0300"}}));
    host->addBridge("", "0000:00:1c.0");
    // No class is given here, so the expected 0x0200 is the default of the fake host. The device
    // sits below the bridge, which shows that nested devices are found too.
    const std::string b = host->addFunction("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0");
    auto map = UdevMonitor::initPci2key();
    EXPECT_EQ(map[a], "0x0300");
    EXPECT_EQ(map[b], "0x0200");
    EXPECT_EQ(map["/sys/devices/pci0000:00/0000:00:1c.0"], "0x0604");
}

// Only the block subsystem is filtered, by the last path component: "sd" or "sg" followed by
// letters alone passes. So "sda" passes, "sda1" fails on its digit and "sg" fails for want of a
// letter, while the net device "sdx1" passes because its subsystem is not looked at.
TEST_F(UdevMonitorTest, BlockEventsPassOnlyForWholeSdAndSgDisks) {
    struct Case {
        const char* sub;
        const char* path;
        bool pass;
    } cases[] = {
        {"block", "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", true},
        {"block", "/devices/virtual/block/sdab", true},
        {"block", "/devices/x/block/sg", false},
        {"block", "/devices/x/block/sga", true},
        {"block", "/devices/x/block/sda/sda1", false},
        {"block", "/devices/virtual/block/dm-0", false},
        {"block", "/devices/virtual/block/loop3", false},
        {"block", "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", false},
        {"net", "/devices/virtual/net/sdx1", true},
        {"pci", "/devices/pci0000:00/0000:00:1c.0", true},
        {"drivers", "/bus/pci/drivers/nvme", true},
    };
    for (const auto& c : cases) EXPECT_EQ(UdevMonitor::eventFilter(c.sub, c.path), c.pass) << c.sub << c.path;
}

TEST_F(UdevMonitorTest, DroppedEventsAreNeitherQueuedNorHandled) {
    auto q = std::make_shared<evmon::EventQueue>();
    mon().setQueue(q);
    // callback() is the entry for raw events: it filters first and queues what is left, so loop0
    // leaves no trace.
    mon().callback("add", "block", "/devices/virtual/block/loop0");
    EXPECT_EQ(q->size(), 0u);
    mon().callback("change", "block", "/devices/x/block/sdb");
    ASSERT_EQ(q->size(), 1u);
    auto e = q->get();
    // The path was given without "/sys"; the queued event carries it.
    EXPECT_EQ(e->str(), "Uevent action: change, subsystem: block, device_path: /sys/devices/x/block/sdb");
    EXPECT_EQ(e->kind(), "udev");
}

TEST_F(UdevMonitorTest, ANullQueueIsRefusedAndThePreviousOneStays) {
    auto q = std::make_shared<evmon::EventQueue>();
    mon().setQueue(q);
    mon().setQueue(nullptr);
    EXPECT_TRUE(logs->has("ERROR Bad parameter queue[NoneType], data type should be Queue."));
    // The event arriving in q proves that the refused null did not clear the queue set before.
    mon().callback("add", "net", "/devices/virtual/net/x");
    EXPECT_EQ(q->size(), 1u);
}

TEST_F(UdevMonitorTest, EachSubsystemRefreshesWhatItShould) {
    const std::string gpu = host->addFunction("", "0000:00:02.0", {.cls = "0x030200"});
    // Starting fills the PCI map with the GPU's key, which the remove case below relies on.
    // Starting also marks every timer and writes log lines, hence the two clears after the stop.
    mon().start();
    mon().stop();
    clearMarks();
    logs->clear();
    const std::vector<std::string> drives = {"Drives/*", "Drives/Drives_All", "Drives/Drives_Dynamic"};
    const std::vector<std::string> gpuTimer = {"GPU/*", "GPU/GPU_Dynamic"};
    // Marks are compared as an ordered list. The GPU paths lose their first four characters,
    // "/sys", because handle() adds them again. The GPU's removal is resolved through its stored
    // key 0x0302, whereas a bind of the same device, or the removal of an unknown one, marks
    // nothing.
    struct Case {
        const char* action;
        const char* sub;
        std::string path;
        std::vector<std::string> marks;
    } cases[] = {
        {"remove", "block", "/devices/x/block/sdc", drives},
        {"add", "net", "/devices/virtual/net/vethX", {}},  // filled below
        {"add", "nvme", "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0", {"HBAAndCNA/NVME_Dynamic"}},
        {"add", "drivers", "/bus/pci/drivers/lpfc",
         {"HBAAndCNA/FC_Dynamic", "HBAAndCNA/FCoE_Dynamic", "HBAAndCNA/NVME_Dynamic"}},
        {"remove", "pci", gpu.substr(4), gpuTimer},
        {"bind", "pci", gpu.substr(4), {}},
        {"remove", "pci", "/devices/pci0000:00/0000:00:09.0", {}},
        {"add", "usb", "/devices/usb1", {}},
    };
    // The Nic part is built from the installed timer table, so it follows the table when its
    // actions change. Index 0 is Nic, the first timer in the table.
    std::vector<std::string> nicAndIb = {"Nic/*"};
    for (const auto& [k, a] : LibAdapter::getOlvuTimers()[0].second->actions) nicAndIb.push_back("Nic/" + k);
    nicAndIb.insert(nicAndIb.end(), {"Infiniband/*", "Infiniband/Infiniband_All", "Infiniband/Infiniband_Dynamic"});
    cases[1].marks = nicAndIb;
    for (auto& c : cases) {
        clearMarks();
        const double before = Linux::bdfRefreshTime();
        // The test clock has to move, or the new stamp would equal the old one and the strict
        // comparison below would fail.
        clock->advance(1);
        handle(c.action, c.sub, c.path);
        EXPECT_EQ(marks(), c.marks) << c.sub << " " << c.action;
        EXPECT_GT(Linux::bdfRefreshTime(), before) << "every event stamps the PCI change time";
    }
    EXPECT_TRUE(logs->has("INFO Handle uevent: Uevent action: bind, subsystem: pci, device_path: /sys" +
                          gpu.substr(4)));
    EXPECT_TRUE(logs->has("INFO Set Drives refresh all items"));
}

TEST_F(UdevMonitorTest, APciAddReadsTheNewDevicesClassAndARemoveUsesTheStoredKey) {
    mon().start();
    mon().stop();
    // Added after the start, so the stored map does not know it and its class must be read when
    // the event comes.
    const std::string nic = host->addFunction("", "0000:00:05.0", {.cls = "0x020000"});
    clearMarks();
    handle("add", "pci", nic.substr(4));
    EXPECT_EQ(mon().pci2key()[nic], "0x0200");
    EXPECT_EQ(marks().front(), "Nic/*");
    // With the device gone from the tree its class can no longer be read; only the key stored by
    // the add still leads to Nic.
    host->removeFunction("0000:00:05.0");
    clearMarks();
    handle("remove", "pci", nic.substr(4));
    EXPECT_EQ(marks().front(), "Nic/*");
    // The entry stays after the removal.
    EXPECT_EQ(mon().pci2key().count(nic), 1u);
}

TEST_F(UdevMonitorTest, ANetEventRefreshesInfinibandAlsoWithoutANicTimer) {
    installTimers(R"({"Infiniband": {"action": {"Infiniband_Dynamic": {}}}})");
    // The monitor was not started: net events need no PCI map.
    handle("change", "net", "/devices/virtual/net/x");
    EXPECT_EQ(marks(), (std::vector<std::string>{"Infiniband/*", "Infiniband/Infiniband_Dynamic"}));
}

TEST_F(UdevMonitorTest, StartRefreshesEveryTimerInTableOrder) {
    mon().setSourceNameForTest("kernel");
    mon().start();
    std::vector<std::string> order;
    // Keeps only lines that begin with the prefix, in the order they were logged.
    for (const auto& l : logs->lines())
        if (l.rfind("INFO Set ", 0) == 0) order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"INFO Set Nic refresh all items", "INFO Set Infiniband refresh all items",
                                               "INFO Set OS refresh all items", "INFO Set Drives refresh all items",
                                               "INFO Set GPU refresh all items",
                                               "INFO Set HBAAndCNA refresh all items"}));
    EXPECT_TRUE(logs->has("INFO Start udev monitor."));
    for (const auto& [name, t] : LibAdapter::getOlvuTimers()) EXPECT_TRUE(t->getRefreshAll()) << name;
    mon().stop();
    EXPECT_TRUE(logs->has("INFO Stop udev monitor."));
    logs->clear();
    // A second stop finds nothing to stop and logs nothing.
    mon().stop();
    EXPECT_FALSE(logs->has("Stop udev monitor."));
}

TEST_F(UdevMonitorTest, TheSourceNameComesFromTheLibrarySettings) {
    EXPECT_EQ(UdevMonitor::sourceName(), "udev");
    // The call above may already have loaded the settings, so the state of both library layers is
    // reset before the new file is put in place.
    Linux::BaseLibClass::resetLinuxStateForTest();
    ::BaseLibClass::resetCommonStateForTest();
    installFile("lib/Linux/config/lib.ini", R"({"UdevEventSource": "kernel"})");
    EXPECT_EQ(UdevMonitor::sourceName(), "kernel");
}

// Real kernel events: a veth pair and a bridge made, changed and removed in
// a namespace of this test reach the observer (kernel source; this machine
// runs no udev daemon), and a synthetic uevent write on the bridge too.
TEST_F(UdevMonitorTest, KernelEventsOfVethAndBridgeDevicesAreQueuedAndRefreshTheNetworkTimers) {
    evtest::Netns ns("u");
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    auto q = std::make_shared<evmon::EventQueue>();
    mon().setQueue(q);
    mon().setSourceNameForTest("kernel");
    const std::string pid = std::to_string(::getpid());
    // The pid keeps parallel runs apart. Even a pid of seven digits gives 3 + 7 + 2 = 12
    // characters, within the 15 that Linux allows for an interface name.
    const std::string va = "evu" + pid + "a", vb = "evu" + pid + "b", br = "evu" + pid + "br";
    bool started = false;
    // A netlink socket belongs to the network namespace it is opened in, so the start has to run
    // inside the namespace to hear its devices.
    ASSERT_TRUE(ns.run([&] {
        mon().start();
        started = true;
    }));
    ASSERT_TRUE(started);
    ASSERT_EQ(ns.ip({"link", "add", va, "type", "veth", "peer", "name", vb}), 0);
    ASSERT_EQ(ns.ip({"link", "add", br, "type", "bridge"}), 0);
    ASSERT_EQ(ns.ip({"link", "set", va, "master", br}), 0);
    // A synthetic uevent: written to the device's uevent file in a sysfs of the namespace.
    bool wrote = false;
    TempDir sysMount("olvu_evu_sys");
    ns.run([&] {
        // A sysfs mounted from inside the namespace shows that namespace's net devices. If the
        // mount is refused, wrote stays false and no change event is demanded below.
        if (::mount("sysfs", sysMount.str().c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return;
        // The temporary stream closes at the end of this statement, so the text reaches the kernel
        // before the unmount.
        std::ofstream(sysMount.file("class/net/" + br + "/uevent")) << "change";
        wrote = true;
        ::umount2(sysMount.str().c_str(), MNT_DETACH);
    });
    // Deleting one end of a veth pair takes its peer with it.
    ASSERT_EQ(ns.ip({"link", "del", va}), 0);

    // Only our own devices count: other engineers' devices may show up too.
    std::vector<std::string> seen;
    auto collect = [&] {
        while (q->size() > 0) {
            auto e = q->get();
            auto* u = dynamic_cast<const Uevent*>(e.get());
            if (!u || u->subsystem != "net") continue;
            // Matches the last path component: for a name of 6 characters the last 7 must be "/"
            // plus the name. The size test keeps the subtraction from wrapping below zero on short
            // paths.
            for (const auto& n : {va, vb, br})
                if (u->device_path.size() > n.size() &&
                    u->device_path.compare(u->device_path.size() - n.size() - 1, std::string::npos, "/" + n) == 0) {
                    seen.push_back(u->action + " " + n);
                    clearMarks();
                    mon().handleEvent(e);
                    EXPECT_EQ(marks().front(), "Nic/*");
                    EXPECT_NE(std::find(marks().begin(), marks().end(), "Infiniband/*"), marks().end());
                }
        }
    };
    auto has = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); };
    // Events arrive on their own time, so this polls. Each round drains the queue, and seen keeps
    // what earlier rounds found.
    EXPECT_TRUE(eventually([&] {
        collect();
        return has("add " + va) && has("add " + vb) && has("add " + br) && has("remove " + va) &&
               (!wrote || has("change " + br));
    })) << testing::PrintToString(seen);
    mon().stop();
    EXPECT_FALSE(mon().observing());
}

}  // namespace
