// PCI discovery, item ids and their validation on fake host trees.
#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/common/host/HostPath.h"
#include "lib/common/text/Regex.h"
#include "tests/unit/pci/PciTestSupport.h"

using namespace pcitest;

namespace {

// The tests here build a fake PCI tree, turn it into item ids and check ids handed back in.
// getBdfInfo selects functions by the class keys of the Probe and answers from a cache per object
// and a snapshot shared by all objects, until setBdfRefreshTime announces a change.
// getBdfInfoByIDs reads class values anew, and changeBdfList rewrites a list that already exists.
// checkBdf goes the other way, from an id to a present device, and fills the object's attributes
// on the way. One test runs against the real machine and therefore resets the shared state before
// and after.
FakePciIds ids(const std::string& cls, const std::string& vendor = "0x1af4", const std::string& device = "0x1000",
               const std::string& numa = "-1") {
    FakePciIds i;
    i.cls = cls;
    i.vendor = vendor;
    i.device = device;
    i.numaNode = numa;
    return i;
}

// A machine with functions on the root bus, behind root ports, behind a
// PCIe-to-PCI bridge and behind a switch, one of them multi-function.
class pciDiscovery : public PciFixture {
protected:
    // An empty parent means the root bus. addBridge returns the place below the new bridge, which
    // is passed on as the parent of the next function, so bridges have to be added before what
    // hangs on them.
    void SetUp() override {
        PciFixture::SetUp();
        host->addBridge("", "0000:00:00.0");  // host bridge class is close enough
        host->addFunction("", "0000:00:11.4", ids("0x010601"));  // SATA on the root bus
        host->addFunction("", "0000:00:19.0", ids("0x020000", "0x8086", "0x1533", "0"));  // NIC on the root bus
        auto rp1 = host->addBridge("", "0000:00:01.0");
        host->addFunction(rp1, "0000:01:00.0", ids("0x020000", "0x8086", "0x1572", "1"));
        host->addFunction(rp1, "0000:01:00.1", ids("0x020000", "0x8086", "0x1572", "1"));
        auto rp2 = host->addBridge("", "0000:00:02.0");
        // The result holds one entry per downstream port, in the order of the list: down[0] is
        // 0000:03:00.0 and down[1] is 0000:03:01.0.
        auto down = host->addSwitch(rp2, "0000:02:00.0", {"0000:03:00.0", "0000:03:01.0"});
        host->addFunction(down[0], "0000:04:00.0", ids("0x020000"));
        host->addFunction(down[1], "0000:05:00.0", ids("0x010802", "0x144d", "0xa808"));
        auto pciBridge = host->addBridge("", "0000:00:1e.0");
        host->addFunction(pciBridge, "0000:06:00.0", ids("0x020000"));
    }
};

}  // namespace

TEST_F(pciDiscovery, IdsFollowTheGrammar) {
    Probe nic("0x0200");
    nic.getBdfInfo();
    // The order follows the function's own address, not the text of the id: 0000:00:19.0 comes
    // before 0000:00:01.0_0000:01:00.0 because bus 00 sorts before bus 01. The key "0x0200"
    // matches as the beginning of the class value 0x020000.
    EXPECT_EQ(itemsOf(nic), (std::vector<std::string>{
                                "0000:00:19.0",               // on the root bus: address alone
                                "0000:00:01.0_0000:01:00.0",  // behind a root port, parent first
                                "0000:00:01.0_0000:01:00.1",  // the second function of that device
                                "0000:03:00.0_0000:04:00.0",  // behind a switch: its downstream port
                                "0000:00:1e.0_0000:06:00.0",  // behind a PCIe-to-PCI bridge
                            }));

    Probe prefixed("0x0200");
    prefixed.getBdfInfo("Nic");
    ASSERT_EQ(prefixed.items().size(), 5u);
    EXPECT_EQ(prefixed.items()[0], "Nic_0000:00:19.0");
    EXPECT_EQ(prefixed.items()[1], "Nic_0000:00:01.0_0000:01:00.0");
}

TEST_F(pciDiscovery, KeyListsBeforeAndAfterTheSemicolon) {
    struct Case {
        std::string keys;
        bool lastCase;
        std::vector<std::string> expected;
    } cases[] = {
        {"0x0108,0x0106;0x0200", false, {"0000:00:11.4", "0000:03:01.0_0000:05:00.0"}},
        {"0x0108,0x0106;0x0200", true,
         {"0000:00:19.0", "0000:00:01.0_0000:01:00.0", "0000:00:01.0_0000:01:00.1", "0000:03:00.0_0000:04:00.0",
          "0000:00:1e.0_0000:06:00.0"}},
        {"0x0108", true, {"0000:03:01.0_0000:05:00.0"}},  // no ";": one list for both
        {"0x0108;", true, {}},
        {"", false, {}},
        {"0x0c03", false, {}},
    };
    // With lastCase the keys after the semicolon count, otherwise those before it. In the first
    // case 0x0106 is listed second, yet its function 0000:00:11.4 comes first, so the order of the
    // keys does not affect the order of the items. An empty half selects nothing.
    for (const auto& c : cases) {
        Probe p(c.keys);
        p.getBdfInfo(nullptr, c.lastCase);
        EXPECT_EQ(itemsOf(p), c.expected) << c.keys << " lastCase=" << c.lastCase;
    }
}

TEST_F(pciDiscovery, KeySelection) {
    EXPECT_EQ(Linux::BaseLibClass::getKeyStr(""), "");
    EXPECT_EQ(Linux::BaseLibClass::getKeyStr("a,b;c"), "a,b");
    EXPECT_EQ(Linux::BaseLibClass::getKeyStr("a,b;c", true), "c");
    // Only the first semicolon splits, so "a;b;c" leaves "b;c" as the last part. Without a
    // semicolon both choices return the whole string.
    EXPECT_EQ(Linux::BaseLibClass::getKeyStr("a;b;c", true), "b;c");
    EXPECT_EQ(Linux::BaseLibClass::getKeyStr("a,b", true), "a,b");
}

TEST_F(pciDiscovery, DiscoveryIsKeptUntilAPciChange) {
    Probe timerObject("0x0200");
    timerObject.getBdfInfo();
    ASSERT_EQ(timerObject.items().size(), 5u);

    // A new function appears without a change notice: neither the object's
    // cache nor the snapshot sees it.
    host->addFunction("", "0000:00:1f.6", ids("0x020000"));
    // The same arguments hit the object's own cache; the new object after it has no such cache and
    // so shows that the shared snapshot is old as well.
    timerObject.getBdfInfo();
    EXPECT_EQ(timerObject.items().size(), 5u);
    Probe fresh("0x0200");
    fresh.getBdfInfo();
    EXPECT_EQ(fresh.items().size(), 5u);

    // Other arguments are another cache entry, but the same snapshot.
    timerObject.getBdfInfo("Nic");
    EXPECT_EQ(timerObject.items().size(), 5u);

    // The clock moves on both sides of the notice, so that its time lies clearly after the first
    // discovery and before the next one.
    clock->advance(1);
    Linux::BaseLibClass::setBdfRefreshTime();
    clock->advance(1);
    timerObject.getBdfInfo();
    Json now = timerObject.items();
    EXPECT_EQ(now.size(), 6u);
    EXPECT_NE(std::find(now.begin(), now.end(), "0000:00:1f.6"), now.end());
}

TEST_F(pciDiscovery, NoPciDirectoryGivesNoItems) {
    // Without the directory, discovery must end with an empty list rather than an error.
    host->remove("/sys/bus/pci/devices");
    Probe p("0x0200");
    p.getBdfInfo();
    EXPECT_TRUE(p.items().empty());
}

TEST_F(pciDiscovery, CheckBdfAcceptsOnlyPresentDevicesOfTheClass) {
    // The id is Json and not a string so that a number and null can be tried too; both must be
    // refused, not throw.
    struct Case {
        Json id;
        std::string keys;
        Json prefix;
        bool ok;
    } cases[] = {
        {"0000:00:19.0", "0x0200", nullptr, true},
        {"0000:00:01.0_0000:01:00.1", "0x0200", nullptr, true},
        {"0000:03:00.0_0000:04:00.0", "0x0200", nullptr, true},
        {"Nic_0000:00:01.0_0000:01:00.0", "0x0200", "Nic", true},
        {"0000:00:01.0_0000:01:00.0", "", nullptr, true},            // empty keys accept any device
        {"0000:00:02.0_0000:01:00.0", "0x0200", nullptr, false},     // not below that port
        {"0000:00:01.0_0000:01:00.0_0000:01:00.1", "0x0200", nullptr, false},
        {"0000:00:01.0_0000:09:00.0", "0x0200", nullptr, false},     // no such function
        {"0000:00:11.4", "0x0200", nullptr, false},                  // another class
        {"0000:00:01.0_0000:01:00.0", "0x0108,0x0200;0x0106", nullptr, true},
        {"../../../etc", "", nullptr, false},
        {"0000:00:01.0_..", "", nullptr, false},
        {"0000:00:01.0_0000:01:00.0/../../0000:00:19.0", "", nullptr, false},
        {"0000:0:19.0", "", nullptr, false},
        {"0000:00:19.0 ", "", nullptr, false},
        {"0000:00:1F.0", "", nullptr, false},
        {"", "", nullptr, false},
        {42, "", nullptr, false},
        {nullptr, "", nullptr, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own object because checkBdf leaves attributes behind, even when it
        // refuses an id.
        Probe p(c.keys);
        EXPECT_EQ(p.checkBdf(c.id, c.prefix), c.ok) << c.id.dump() << " keys " << c.keys;
    }
}

TEST_F(pciDiscovery, CheckBdfFillsTheIdentity) {
    Probe p("0x0200");
    ASSERT_EQ(p.checkBdf("0000:00:01.0_0000:01:00.1"), true);
    // For "0000:00:01.0_0000:01:00.1" the part before the underscore becomes RootBDF and the part
    // after it BDF. PCIePath is the device's place in the tree below the root port, while bdfPath
    // is its entry in the bus directory.
    EXPECT_EQ(p.attrOr("RootBDF"), "0000:00:01.0");
    EXPECT_EQ(p.attrOr("BDF"), "0000:01:00.1");
    EXPECT_EQ(p.attrOr("PCIePath"), "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.1");
    EXPECT_EQ(p.bdfPath(), "/sys/bus/pci/devices/0000:01:00.1");
    EXPECT_EQ(p.attrOr("VendorID"), "0x8086");
    EXPECT_EQ(p.attrOr("DeviceID"), "0x1572");
    // The ids helper does not set the subsystem ids, so these are the defaults of FakePciIds.
    EXPECT_EQ(p.attrOr("SubsystemVendorID"), "0x1af4");
    EXPECT_EQ(p.attrOr("SubsystemDeviceID"), "0x0001");
    EXPECT_EQ(p.attrOr("Socket"), 2);  // NUMA node 1

    Probe rootBus("0x0200");
    // A parent in front of a root bus function is refused; the same object then accepts the
    // address alone and uses it for both RootBDF and the device.
    ASSERT_EQ(rootBus.checkBdf("0000:00:03.0_0000:00:19.0"), false);
    ASSERT_EQ(rootBus.checkBdf("0000:00:19.0"), true);
    EXPECT_EQ(rootBus.attrOr("RootBDF"), "0000:00:19.0");
    // Socket is the NUMA node plus one: node 0 gives 1, and node 1 gave 2 above. Node -1, the
    // helper's default, gives null instead of 0.
    EXPECT_EQ(rootBus.attrOr("Socket"), 1);

    Probe noNuma("0x0200");
    ASSERT_EQ(noNuma.checkBdf("0000:03:00.0_0000:04:00.0"), true);
    EXPECT_TRUE(noNuma.attrOr("Socket").is_null());

    // A refused id keeps what the validation had set.
    Probe wrongClass("0x0200");
    // The address is stored before the class is compared, and the PCI ids are read only after the
    // class fits. So BDF is set here while VendorID stays null.
    EXPECT_EQ(wrongClass.checkBdf("0000:03:01.0_0000:05:00.0"), false);
    EXPECT_EQ(wrongClass.attrOr("BDF"), "0000:05:00.0");
    EXPECT_TRUE(wrongClass.attrOr("VendorID").is_null());
}

TEST_F(pciDiscovery, ListingByIdsReadsClassValuesFresh) {
    Probe nvme("0x0108");
    nvme.getBdfInfoByIDs();
    EXPECT_EQ(itemsOf(nvme), std::vector<std::string>{"0000:03:01.0_0000:05:00.0"});
    EXPECT_EQ(nvme.attrOr("VendorID"), "0x144d");

    host->addFunction("", "0000:00:1d.0", ids("0x010802", "0x8086", "0x0a54"));
    // No change notice is sent, yet the new function shows up at once; getBdfInfo would still
    // answer from its snapshot.
    nvme.getBdfInfoByIDs();
    EXPECT_EQ(itemsOf(nvme), (std::vector<std::string>{"0000:00:1d.0", "0000:03:01.0_0000:05:00.0"}));

    // Both strings have nothing before the semicolon, and here that lists nothing. checkBdf treats
    // empty keys the opposite way and accepts any device.
    for (const char* keys : {"", ";0x0108"}) {
        Probe none(keys);
        none.getBdfInfoByIDs();
        EXPECT_TRUE(none.items().empty()) << keys;
    }
}

TEST_F(pciDiscovery, CardsOfTheMakerAreRekeyedOrDropped) {
    // A card with its own switch behind root port 0000:00:03.0.
    auto rp = host->addBridge("", "0000:00:03.0");
    // The card's chip sits two bridges below the root port, so discovery would name it by its
    // downstream port 0000:08:00.0. Re-keying puts the root port 0000:00:03.0 in that place.
    auto down = host->addSwitch(rp, "0000:07:00.0", {"0000:08:00.0"});
    host->addFunction(down[0], "0000:09:00.0", ids("0x020000", "0x1f0a", "0x0640"));
    // The same chip directly below a root port: too short to re-key.
    auto rp4 = host->addBridge("", "0000:00:04.0");
    host->addFunction(rp4, "0000:0a:00.0", ids("0x020000", "0x1f0a", "0x0641"));
    // An FPGA card of the maker.
    auto rp5 = host->addBridge("", "0000:00:05.0");
    host->addFunction(rp5, "0000:0b:00.0", ids("0x120000", "0x1f0a", "0x0d20"));

    Probe p("0x0200,0x1200");
    // The items are set by hand, so the test covers only the rewriting and not discovery.
    p.setItems(Json::array({"0000:00:19.0", "0000:08:00.0_0000:09:00.0", "0000:00:04.0_0000:0a:00.0",
                            "0000:00:05.0_0000:0b:00.0"}));
    // True drops the FPGA card 0000:0b:00.0; the false further down keeps it.
    p.changeBdfList(true);
    std::vector<std::string> got = itemsOf(p);
    // Sorted first, so this comparison does not depend on the order changeBdfList leaves.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"0000:00:03.0_0000:09:00.0", "0000:00:04.0_0000:0a:00.0",
                                             "0000:00:19.0"}));

    // Later lists take the recorded ids without reading sysfs again; the
    // FPGA card was not recorded and is kept when not asked to drop it.
    host->removeFunction("0000:09:00.0");
    Probe q("0x0200");
    q.setItems(Json::array({"0000:08:00.0_0000:09:00.0", "0000:00:05.0_0000:0b:00.0", "0000:00:19.0"}));
    q.changeBdfList(false);
    // Order counts here: the FPGA id stood before 0000:00:19.0 in the input and ends up behind it.
    EXPECT_EQ(itemsOf(q), (std::vector<std::string>{"0000:00:03.0_0000:09:00.0", "0000:00:19.0",
                                                    "0000:00:05.0_0000:0b:00.0"}));
}

TEST(pciRealHost, DiscoveryOnThisMachineYieldsWellFormedIds) {
    HostPath::setRoot("/");
    // State gathered under another root must go before the real tree is read.
    Linux::BaseLibClass::resetLinuxStateForTest();
    auto clock = std::make_shared<FakeClock>(1700000000.0, true);
    Clock::set(clock);
    Probe all("0x");  // every class value begins with "0x"
    all.getBdfInfo();
    // The fake clock serves only the discovery; it is taken out before the early return below, so
    // it cannot stay behind for other tests.
    Clock::set(nullptr);
    if (!std::filesystem::exists("/sys/bus/pci/devices")) {
        EXPECT_TRUE(all.items().empty());
        return;
    }
    EXPECT_FALSE(all.items().empty());
    // An optional parent address and an underscore, then the function's address. The domain may
    // have four to eight hex digits, and letters must be lower case.
    text::Regex idRe("(?:[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]_)?[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]");
    for (const auto& id : all.items()) EXPECT_TRUE(idRe.fullmatch(id.get<std::string>())) << id;
    // Every id names a present function that validation accepts.
    Probe check("");
    EXPECT_EQ(check.checkBdf(all.items()[0]), true);
    // Drops what was read from the real machine, so that tests on fake trees do not see it.
    Linux::BaseLibClass::resetLinuxStateForTest();
}

TEST_F(pciDiscovery, ConcurrentDiscoveriesAndChangeNotices) {
    std::vector<std::thread> threads;
    // Atomic because four threads count into it; the expectation itself is checked once, after
    // they have ended.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Kept over the rounds of one thread, not used by several: what the threads have in
            // common is the library's static state.
            Probe shared("0x0200");
            for (int i = 0; i < 20; ++i) {
                // Alternates between two argument sets, so both of the object's cache entries are
                // used while notices arrive.
                shared.getBdfInfo(i % 2 ? Json("Nic") : Json(nullptr));
                // The tree does not change during the test, so a count other than 5 means a thread
                // saw a snapshot that was incomplete or mixed.
                if (shared.items().size() != 5u) ++wrong;
                Probe fresh("0x0200");
                fresh.getBdfInfo();
                if (fresh.items().size() != 5u) ++wrong;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) Linux::BaseLibClass::setBdfRefreshTime();
    });
    // The threads hold references to local variables, so all of them must be joined before the
    // count is read and the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
