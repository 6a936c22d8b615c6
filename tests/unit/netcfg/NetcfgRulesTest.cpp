// Network configuration on a fake host tree: the support check, request
// validation, interface files, bonds through the nmcli stand-in and VLANs
// through the VLAN-aware ip stand-in (the kernel here has neither).
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/common/thread/ThreadStart.h"
#include "tests/unit/netcfg/NetcfgSupport.h"

using namespace netcfgtest;
using nictest::NicFixture;

namespace {

// The id joins two PCI addresses with an underscore: the root port 0000:00:1c.0 and the network
// function 0000:3b:00.0 behind it. SetUp builds the same two devices, and the VLAN tests spell the
// id out in their expected locations, so a change here has to be made there too.
const char* const PORT = "0000:00:1c.0_0000:3b:00.0";

class Netcfg : public ConfigFixture<NicFixture> {
protected:
    // The base set-up has to run first, because the lines below write into the host tree and the
    // tool directory.
    void SetUp() override {
        ConfigFixture<NicFixture>::SetUp();
        host->addBridge("", "0000:00:1c.0");
        // Just tp1 is added as a PCI port. tp2 and tp3 exist as names in /proc/net/dev, which is
        // enough for the tests that use them as bond ports or as names already taken.
        addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0", {"tp1"});
        host->write("/proc/net/dev",
                    "Inter-|   Receive\n face |bytes\n    lo: 0 0\n   tp1: 0 0\n   tp2: 0 0\n   tp3: 0 0\n");
        // These ports are not the host's: "ip" and "route" never reach the
        // kernel here. VLAN links go to the VLAN table of the stand-in;
        // every other change is recorded and refused, listings are empty.
        fs::remove(install / "tools/ip");
        // The script logs the call, then decides on its first two words. "ip addr show" gives
        // "addr:show" and exits 1; "ip route show" matches route:* and exits 0 with no output. "ip
        // link add" matches neither and goes to the simulator, whose path to a real ip is
        // /bin/false. Because of exec, the caller gets the simulator's own exit status.
        tool("ip", "echo \"ip $*\" >>" + (install / "ip.log").string() + R"(
case "$1:$2" in addr:show) exit 1 ;; route:*|-6:*) exit 0 ;; esac
OLVU_SIM_REAL_IP=/bin/false exec )" + (fs::path(OLVU_SOURCE_DIR) / "sim/tools/ip").string() + " \"$@\"\n");
        // The non-zero exit makes a route change fail, as on a host that refuses it.
        tool("route", "echo \"route $*\" >>" + (install / "ip.log").string() + "\nexit 7\n");
    }
    // The long-lived collectors that timer passes create.
    void timers() {
        // The ports come first, because the later passes name one of them through PORT. A bond or
        // VLAN that a test wants known from the start must be in the tree before this call; one
        // written afterwards counts as made later.
        LibAdapter::libTimerInterface("Nic", "All", true);
        LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items(PORT));
        LibAdapter::libTimerInterface("NicVlan", "All", true, nullptr, nullptr, items(PORT));
        LibAdapter::libTimerInterface("Team", "All", true, nullptr, "TeamVlan");
    }
    // A bond as the kernel shows it once NetworkManager brought it up.
    void kernelBond(const std::string& name, const std::string& slaves) {
        // The slaves are given as the kernel prints them, separated by spaces, such as "tp1 tp2".
        // Call this once for a name in a test: creating the link at the end throws if it already
        // exists.
        const std::string dir = "/sys/devices/virtual/net/" + name;
        host->write(dir + "/bonding/slaves", slaves + "\n");
        host->write(dir + "/bonding/mode", "active-backup 1\n");
        host->write(dir + "/bonding/miimon", "100\n");
        host->write(dir + "/address", "52:54:00:aa:bb:cc\n");
        host->write(dir + "/mtu", "1500\n");
        fs::create_directories(host->real("/sys/class/net"));
        // As in the real sysfs, the class entry is a link to the virtual device's directory, so
        // both paths lead to the same files.
        fs::create_directory_symlink(host->real(dir), host->real("/sys/class/net/" + name));
    }
};

// The value "up" is deliberately wrong and serves as a probe. An unsupported system answers 404
// before the body is looked at, while a supported one gets as far as the parameter check and
// answers 400. No task is started either way.
TEST_F(Netcfg, SupportCheckFollowsTheDistribution) {
    // For Red Hat the major version decides: 6 is refused and 7 accepted. For VorelOS it is the
    // kernel: 5.10.0 is refused and 3.10.0-1160 accepted. Debian is refused whatever its version.
    struct Case {
        Json os;
        int status;
        std::string message;
    } cases[] = {
        {Json{{"Vendor", "Red Hat"}, {"MajorVersion", "6"}}, 404,
         "Red Hat system main version: 6 does not support network configuration."},
        {Json{{"Vendor", "VorelOS"}, {"KernelVersion", "5.10.0"}}, 404,
         "VorelOS system kernel: 5.10.0 does not support network configuration."},
        {Json{{"Vendor", "Debian"}, {"MajorVersion", "12"}}, 404,
         "The Debian system does not support network configuration."},
        {Json{{"Vendor", "VorelOS"}, {"KernelVersion", "3.10.0-1160"}}, 400, "Parameter LinkStatus: up is incorrect."},
        {Json{{"Vendor", "Red Hat"}, {"MajorVersion", "7"}}, 400, "Parameter LinkStatus: up is incorrect."},
    };
    timers();
    for (const auto& c : cases) {
        // Only the OS facts change between rounds; the collectors made before the loop stay in
        // use.
        seedOS(c.os);
        Json r = request("Nic", "POST", Json{{"LinkStatus", "up"}}, items(PORT));
        EXPECT_EQ(r["status"], c.status) << c.os.dump();
        EXPECT_EQ(r["message"], c.message) << c.os.dump();
    }
}

TEST_F(Netcfg, NoOsFactsRefusesEveryRequest) {
    // The new context replaces the one the fixture prepared and is given no OS facts. The class
    // map and the Nic classes are set up again, so that the request fails for the missing facts
    // and not for an unknown class.
    auto fresh = std::make_shared<AgentContext>();
    AgentContext::install(fresh);
    LibAdapter::setOLVUClassPath(Json::parse(kConfigClassMap));
    registerNicClasses(LibAdapter::registry());
    // LinkUp is a valid value, so the body gives no other reason for a refusal.
    Json r = request("Nic", "POST", Json{{"LinkStatus", "LinkUp"}}, items(PORT));
    EXPECT_EQ(r, Json::parse(R"({"status": 404, "message": "Failed to get OS info."})"));
}

TEST_F(Netcfg, PortRequestValidation) {
    timers();
    struct Case {
        Json body;
        std::string message;
    } cases[] = {
        {Json{{"Speed", 1}}, "Invalid parameter: Speed."},
        {Json{{"OnBoot", "maybe"}}, "Parameter OnBoot: maybe is incorrect."},
        {Json{{"IPv4Addresses", "10.0.0.1"}}, "Parameter IPv4Addresses: 10.0.0.1 is incorrect."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "none"}, {"AddressOrigin": "Static",
            "Address": "10.0.0.1", "SubnetMask": "255.0.0.0"}]})"),
         "Parameter AddressOrigin: none is incorrect."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "DHCP", "Address": "10.0.0.1"}]})"),
         "DHCP configuration does not allow other parameters."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.0.0.1",
            "SubnetMask": "255.0.0.0"}, {"AddressOrigin": "DHCP"}]})"),
         "DHCP configuration does not allow multiple IP addresses."},
        {Json::parse(R"({"IPv4Addresses": [{"Address": "10.0.0.1", "SubnetMask": "255.0.0.0"}]})"),
         "Parameter AddressOrigin: None is incorrect."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.0.0.1"}]})"),
         "Failed to check IPv4 address, Invalid parameter, need 3 parameters at least."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.0.0.256",
            "SubnetMask": "255.0.0.0"}]})"),
         "Parameter Address: 10.0.0.256 is incorrect."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.0.0.1",
            "SubnetMask": "255.0.255.0"}]})"),
         "Parameter SubnetMask: 255.0.255.0 is incorrect."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "192.168.1.10",
            "SubnetMask": "255.255.255.0", "Gateway": "192.168.2.1"}]})"),
         "The IPv4 address and gateway are not on the same network segment."},
        {Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "192.168.1.10",
            "SubnetMask": "255.255.255.255", "Gateway": "192.168.1.1"}]})"),
         "The IPv4 address and gateway are not on the same network segment."},
    };
    // A refusal comes back directly as status 400, so there is no task to wait for and no watch is
    // needed yet.
    for (const auto& c : cases) {
        Json r = request("Nic", "POST", c.body, items(PORT));
        EXPECT_EQ(r["status"], 400) << c.body.dump();
        EXPECT_EQ(r["message"], c.message) << c.body.dump();
    }
    // Accepted forms (the task then runs): the single "none" entry, an empty
    // gateway.
    watch("Nic", items(PORT));
    for (const char* ok : {R"({"IPv4Addresses": [{"AddressOrigin": "none"}]})",
                           R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "192.168.1.10",
                               "SubnetMask": "255.255.255.0", "Gateway": ""}]})"}) {
        Json r = request("Nic", "POST", Json::parse(ok), items(PORT));
        EXPECT_EQ(r["status"], 200) << ok << r.dump();
        waitTask(r);
    }
}

TEST_F(Netcfg, ARunningTaskRefusesTheNextRequestOfTheSameResource) {
    timers();
    // This is the live collector that the request will look up too, so a task set on it here is
    // seen by the request. The cast gives null, and the test stops, if timers() made no such port.
    auto port = std::dynamic_pointer_cast<Linux::Nic>(LibAdapter::getClassObjectByItems("Nic", items(PORT)));
    ASSERT_TRUE(port);
    // The task has no worker behind it and so stays running until finishTask() below. That makes
    // the refusal certain instead of a matter of timing.
    TaskResult held = Task::createTaskObj("Configuration");
    ASSERT_TRUE(held.task);
    port->setConfigTaskInfo(held.task);
    // The body is valid, so the occupied slot is the only reason for the 400.
    Json r = request("Nic", "POST", Json{{"LinkStatus", "LinkUp"}}, items(PORT));
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["message"], "Task ID: " + std::to_string(held.task->getTaskId()) + " is running.");
    // With no worker to do it, the test itself empties the slot and ends the task.
    port->clearConfigTaskInfo();
    held.task->finishTask();
}

// The configuration entry checks, marks and copies the port's live collector
// while the Nic timer rewrites it: under the collector's own lock, and the
// worker configures the copy.
TEST_F(Netcfg, ConfigurationTasksAgainstTheNicTimer) {
    timers();
    watch("Nic", items(PORT));
    std::atomic<bool> stop{false};
    // The passes run without a pause, so that they overlap with the check, the marking and the
    // copying done by the requests below.
    std::thread nicTimer([&] {
        for (int pass = 1; !stop; ++pass)
            LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items(PORT), pass);
    });
    for (int i = 0; i < 3; ++i) {
        // The rounds ask for LinkDown, LinkUp and LinkDown. Status 200 in the second and third
        // also shows that the finished task gave its slot back.
        Json r = request("Nic", "POST", Json{{"LinkStatus", i % 2 ? "LinkUp" : "LinkDown"}}, items(PORT));
        ASSERT_EQ(r["status"], 200) << r.dump();
        Json done = waitTask(r);
        EXPECT_EQ(done["Progress"], 100) << done.dump();
    }
    // The flag must be set before join(), which would otherwise wait for a loop that does not end.
    stop = true;
    nicTimer.join();
}

// The slot is taken before the worker thread starts. If the start fails, no worker is there to
// clear the slot, so the request itself has to do it or the port would refuse configuration from
// then on.
TEST_F(Netcfg, AWorkerThatCannotStartFreesTheSlot) {
    timers();
    auto port = std::dynamic_pointer_cast<Linux::Nic>(LibAdapter::getClassObjectByItems("Nic", items(PORT)));
    ASSERT_TRUE(port);
    // Thread creation fails for this one request. The reset to 0 has to come before the second
    // request, which needs a real worker.
    threads::failCreationsForTest(-1);
    Json r = request("Nic", "POST", Json{{"LinkStatus", "LinkUp"}}, items(PORT));
    threads::failCreationsForTest(0);
    EXPECT_NE(r["status"], 200) << r.dump();
    EXPECT_EQ(r["message"], "Failed to start the network configuration task.");
    // An empty pointer means that no task is recorded on the collector that later requests will
    // find.
    EXPECT_FALSE(port->getConfigTaskInfo());
    // The next request is not refused as running.
    watch("Nic", items(PORT));
    Json task = waitTask(request("Nic", "POST", Json{{"LinkStatus", "LinkUp"}}, items(PORT)));
    EXPECT_NE(task["TaskState"], "Running") << task.dump();
}

// ---------------------------------------------------------------------------
// Interface files
// ---------------------------------------------------------------------------

// The host's interface files are replaced whole: on a full file system the
// old file stays as it was (the port still comes up at the next boot), and
// no temporary file is left in the host's directory.
TEST_F(Netcfg, InterfaceFileOnAFullFileSystemStaysWhole) {
    // A missing privilege or a refused mount skips the test, since neither says anything about how
    // the files are written.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string dir = host->real("/etc/sysconfig/network-scripts");
    // The tmpfs covers the interface file directory of the fake tree, so a replacement file made
    // beside the old one has to find its room within these 64 KiB.
    if (::mount("olvu-ifcfg", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // The destructor unmounts on every way out of the test, a failed ASSERT included, so the mount
    // is gone before the fixture is torn down. MNT_DETACH detaches it even if something still
    // holds a file open there.
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    // A file just under two pages (hosts keep comments there): the new
    // addresses make it need a third one, which the file system lacks.
    std::string old = "DEVICE=tp1\nTYPE=Ethernet\nONBOOT=yes\n";
    while (old.size() < 8100) old += "# kept comment line ......\n";
    { std::ofstream(dir + "/ifcfg-tp1") << old; }
    ::chmod((dir + "/ifcfg-tp1").c_str(), 0644);
    {
        // The fill file takes whatever room is left, so a replacement file gets no space for its
        // data. The loop has no body: write() returns the stream, which turns false once a block
        // cannot be written. The enclosing braces close the file before the configuration is
        // attempted.
        std::ofstream fill(dir + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    Linux::Nic nic;
    const Json body = Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.1.1.2",
        "SubnetMask": "255.255.255.0", "Gateway": "10.1.1.1"}]})");
    // The result is a pair of code and message, where 0 means written and 1 means failed. The old
    // text must be unchanged, which rules out truncating the file and writing it in place.
    EXPECT_EQ(nic.writeConfigFile(body, "tp1", false)[0], 1);
    EXPECT_EQ(ifcfg("tp1"), old);
    // Two entries are expected, the interface file and the fill file; a third would be a leftover
    // of the failed write.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "a temporary file was left behind";

    // With room again the change is written, mode kept.
    fs::remove(dir + "/fill");
    // The same call succeeds now, so the first failure came from the lack of room and left nothing
    // that blocks a retry.
    EXPECT_EQ(nic.writeConfigFile(body, "tp1", false)[0], 0);
    // The file had no address lines to remove, so the new ones go after the kept text. ONBOOT
    // stays as it was because the body does not name it.
    EXPECT_EQ(ifcfg("tp1"), old + "BOOTPROTO=static\nIPADDR0=10.1.1.2\nNETMASK0=255.255.255.0\nGATEWAY0=10.1.1.1\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/ifcfg-tp1").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A host that keeps an interface file behind a symbolic link keeps the
// link: the file it leads to is replaced in its own directory, with its
// mode, and the host's directory holds nothing new.
TEST_F(Netcfg, LinkedInterfaceFileKeepsTheLink) {
    const std::string dir = "/etc/sysconfig/network-scripts/";
    // The real file lies outside the network-scripts directory, so a replacement made beside the
    // link would end up in the wrong place.
    host->write("/etc/sysconfig/ifcfg-store/ifcfg-tp1", "DEVICE=tp1\nTYPE=Ethernet\nONBOOT=yes\n");
    const std::string target = host->real("/etc/sysconfig/ifcfg-store/ifcfg-tp1");
    ::chmod(target.c_str(), 0600);
    // The link is relative and is resolved from its own directory:
    // network-scripts/../ifcfg-store/ifcfg-tp1. It therefore stays inside the fake tree, where an
    // absolute target would point at the real host.
    fs::create_symlink("../ifcfg-store/ifcfg-tp1", host->real(dir + "ifcfg-tp1"));
    Linux::Nic nic;
    EXPECT_EQ(nic.writeConfigFile(Json{{"OnBoot", "no"}}, "tp1", false),
              Json::parse(R"([0, "Write config file successfully."])"));
    // Renaming a new file onto the link's name would have turned the link into a plain file, so
    // the target has to be resolved before it is replaced.
    EXPECT_TRUE(fs::is_symlink(host->real(dir + "ifcfg-tp1")));
    EXPECT_EQ(readFile(target), "DEVICE=tp1\nTYPE=Ethernet\nONBOOT=no\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A replacement is a new file, so 0600 survives only if the mode is carried over from the old
    // one.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(host->real("/etc/sysconfig/ifcfg-store"))) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// The steps build on each other: a later one starts from the files that an earlier one left.
// Moving a step changes what the next one finds.
TEST_F(Netcfg, InterfaceFiles) {
    Linux::Nic nic;
    const std::string dir = "/etc/sysconfig/network-scripts/";
    // Two files of one device, neither named after it: the first becomes
    // the device's file, the second goes. Numbered and look-alike lines go.
    host->write(dir + "ifcfg-a", "DEVICE=tp1\nTYPE=Ethernet\nIPADDR0=10.0.0.1\nGATEWAY1=10.0.0.9\nMYPREFIX=1\n"
                                 "ONBOOT=yes");
    // The quotes around tp1 must not hide the match; otherwise this file would stay behind as a
    // second one for the same device.
    host->write(dir + "ifcfg-b", "DEVICE=\"tp1\"\nONBOOT=no\n");
    // A slave's file naming the device is never taken.
    host->write(dir + "ifcfg-slave", "DEVICE=tp1\nSLAVE=yes\nMASTER=bond0\n");
    Json body = Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "10.1.1.2",
        "SubnetMask": "255.255.255.0", "Gateway": "10.1.1.1"}, {"AddressOrigin": "Static", "Address": "10.2.2.2",
        "SubnetMask": "255.255.0.0"}], "OnBoot": "no"})");
    EXPECT_EQ(nic.writeConfigFile(body, "tp1", false), Json::parse(R"([0, "Write config file successfully."])"));
    // IPADDR0, GATEWAY1 and MYPREFIX are gone from the kept text, and the old ONBOOT=yes was
    // recognised although no newline followed it. The new addresses are numbered from 0 in the
    // order of the request. The second has no gateway, so no GATEWAY1 is written.
    EXPECT_EQ(ifcfg("tp1"), "DEVICE=tp1\nTYPE=Ethernet\nONBOOT=no\nBOOTPROTO=static\nIPADDR0=10.1.1.2\n"
                            "NETMASK0=255.255.255.0\nGATEWAY0=10.1.1.1\nIPADDR1=10.2.2.2\nNETMASK1=255.255.0.0\n");
    EXPECT_FALSE(fs::exists(host->real(dir + "ifcfg-a")));
    EXPECT_FALSE(fs::exists(host->real(dir + "ifcfg-b")));
    EXPECT_EQ(readFile(host->real(dir + "ifcfg-slave")), "DEVICE=tp1\nSLAVE=yes\nMASTER=bond0\n");
    EXPECT_EQ(nic.getOnBoot("tp1", false), "no");

    // Only the link state: the ONBOOT line is replaced, the rest stays.
    EXPECT_EQ(nic.writeConfigFile(Json{{"OnBoot", "yes"}}, "tp1", false)[0], 0);
    // Replacing means removing the old ONBOOT line and adding the new one at the end, which is why
    // it now follows the addresses. A body without IPv4Addresses leaves the address lines alone.
    EXPECT_EQ(ifcfg("tp1"), "DEVICE=tp1\nTYPE=Ethernet\nBOOTPROTO=static\nIPADDR0=10.1.1.2\n"
                            "NETMASK0=255.255.255.0\nGATEWAY0=10.1.1.1\nIPADDR1=10.2.2.2\nNETMASK1=255.255.0.0\n"
                            "ONBOOT=yes\n");

    // A slave's own file is never rewritten: the device has no file of its
    // own, and the file at its name is the slave's.
    host->write(dir + "ifcfg-tp2", "DEVICE=tp2\nSLAVE=yes\nMASTER=bond0\n");
    // The DEVICE line does name tp2, but SLAVE=yes rules the file out. Creating a new file at that
    // name would overwrite the slave's, so the write is refused.
    Json refused = nic.writeConfigFile(Json{{"OnBoot", "no"}}, "tp2", false);
    EXPECT_EQ(refused[0], 1);
    EXPECT_EQ(ifcfg("tp2"), "DEVICE=tp2\nSLAVE=yes\nMASTER=bond0\n");
    // Reading follows the same rule of ownership: the slave's file is passed over, and the answer
    // is empty and not "yes".
    EXPECT_EQ(nic.getOnBoot("tp2", false), "");

    // A new port file: the Ethernet defaults, then the addresses.
    EXPECT_EQ(nic.writeConfigFile(Json{{"IPv4Addresses", Json::array()}, {"OnBoot", "yes"}}, "tp3", false)[0], 0);
    EXPECT_EQ(ifcfg("tp3"), "DEVICE=tp3\nNAME=tp3\nIPV4_FAILURE_FATAL=no\nTYPE=Ethernet\nIPV6_FAILURE_FATAL=no\n"
                            "DEFROUTE=yes\nIPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\n"
                            "IPV6_PEERROUTES=yes\nONBOOT=yes\nBOOTPROTO=none\nIPADDR=0.0.0.0\nNETMASK=255.255.255.255\n");

    // A new VLAN file starts from the VLAN keys.
    nic.setBdfNicName(std::string("tp1"));
    // PHYSDEV comes from the name set with setBdfNicName() just before, so that call has to come
    // first. The flag selects the VLAN keys in place of the Ethernet defaults, and the last
    // argument becomes VLAN_ID.
    EXPECT_EQ(nic.writeConfigFile(Json{{"IPv4Addresses", Json::array()}, {"OnBoot", "yes"}}, "tp1.7", true, 7)[0], 0);
    EXPECT_EQ(ifcfg("tp1.7"), "ONBOOT=yes\nDEVICE=tp1.7\nVLAN=yes\nPHYSDEV=tp1\nVLAN_ID=7\nNAME=tp1.7\n"
                              "BOOTPROTO=none\nIPADDR=0.0.0.0\nNETMASK=255.255.255.255\n");
    EXPECT_EQ(Linux::Nic::deleteConfigurationFile("tp1.7", true), Json::parse(R"([0, "Delete cfg file successfully."])"));
    EXPECT_FALSE(fs::exists(host->real(dir + "ifcfg-tp1.7")));

    // ONBOOT values other than yes and no read as empty.
    host->write(dir + "ifcfg-tp3", "DEVICE=tp3\nONBOOT=true\n");
    EXPECT_EQ(nic.getOnBoot("tp3", false), "");
}

// Interface files are read as shell text, so an unquoted $(reboot) would be run as a command.
// Plain values stay bare, and others go into single quotes. A quote inside the value closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty value stays
// empty.
TEST_F(Netcfg, ValuesAreWrittenForTheShellThatReadsThem) {
    struct Case {
        std::string value, written;
    } cases[] = {{"yes", "yes"}, {"10.0.0.1", "10.0.0.1"}, {"a b", "'a b'"}, {"$(reboot)", "'$(reboot)'"},
                 {"it's", "'it'\\''s'"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(NetworkConfigure::shellValue(c.value), c.written) << c.value;
    // The key is matched with its case, so "ONBOOT = 1" is passed over and the later lower-case
    // line is used. The quotes and the space after them are not part of the value.
    EXPECT_EQ(Linux::Nic::getValueFromContent("onboot", "DEVICE=x\nONBOOT = 1\nonboot=\"yes\" \n"), "yes");
    // A commented-out line does not count as a setting, so the result is empty.
    EXPECT_EQ(Linux::Nic::getValueFromContent("ONBOOT", "DEVICE=x\n#ONBOOT=no\n"), "");
    EXPECT_EQ(Linux::Nic::getValueFromContent("onboot", "DEVICE=x\nonboot='yes' \n"), "yes");
}

// ---------------------------------------------------------------------------
// Bonds
// ---------------------------------------------------------------------------

TEST_F(Netcfg, BondRequestValidation) {
    timers();
    // A Linux interface name holds at most 15 characters, and bondtoolongname16 has 17. A leading
    // dash is refused because a command line tool could take the name for an option. Mode 7 is
    // outside the bonding modes, which run from 0 to 6. The name checks also cover interfaces that
    // are no bonds, such as lo and tp2.
    struct Case {
        Json body;
        std::string message;
    } cases[] = {
        {Json{{"Name", "bondt1"}, {"WorkMode", "1"}}, "Invalid parameter, need 3 parameters at least."},
        {Json{{"Name", "bondtoolongname16"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}},
         "The length of Name: bondtoolongname16 exceeds 15 characters."},
        {Json{{"Name", "bo;nd"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}},
         "Parameter Name: bo;nd is incorrect."},
        {Json{{"Name", "-bond"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}},
         "Parameter Name: -bond is incorrect."},
        {Json{{"Name", "bondt1"}, {"WorkMode", 7}, {"MIILinkMonitoringFrequencyMS", 100}},
         "Parameter WorkMode: 7 is incorrect."},
        {Json{{"Name", "bondt1"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", -1}},
         "Parameter MIILinkMonitoringFrequencyMS: -1 is incorrect."},
        {Json{{"Name", "bondt1"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 1000000000}},
         "MIILinkMonitoringFrequencyMS: 1000000000 must be in the range of [0-999999999]."},
        {Json{{"Name", "bondt1"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}, {"Ports", {"nosuch9"}}},
         "Interface: nosuch9 does not exist on this system."},
        {Json{{"Name", "tp2"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}},
         "Name: tp2 already exists."},
        {Json{{"Name", "lo"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100}}, "Name: lo already exists."},
    };
    for (const auto& c : cases) {
        Json r = request("Team", "POST", c.body, items());
        EXPECT_EQ(r["status"], 400) << c.body.dump();
        EXPECT_EQ(r["message"], c.message) << c.body.dump();
    }
    // The empty log shows that a refused request is stopped before nmcli is called for it.
    EXPECT_EQ(nmCalls(), "");
    // Both forms of a mode are accepted.
    for (const Json& mode : {Json("active-backup"), Json(1)}) {
        // checkPostInfo() is called on a fresh object, so the accepted forms are tested without
        // starting a task. The interval is given as the string "100" here, which is accepted like
        // the number.
        Linux::Team probe;
        Json body = {{"Name", "bondt1"}, {"WorkMode", mode}, {"MIILinkMonitoringFrequencyMS", "100"}};
        EXPECT_EQ(probe.checkPostInfo(body)[0], 0) << mode;
    }
}

TEST_F(Netcfg, WithoutNmcliEveryBondRequestIsRefused) {
    timers();
    fs::remove(install / "tools/nmcli");
    tool("which", "exit 1\n");
    const Json expected = Json::parse(
        R"({"status": 400, "message": "The NetworkManager package must be installed for nmcli bonding to work"})");
    // The first body lacks two parameters and no bond team00 has been set up, yet the three
    // answers are the same. The check for nmcli therefore comes before the body and the bond are
    // looked at.
    EXPECT_EQ(request("Team", "POST", Json{{"Name", "b"}}, items()), expected);
    EXPECT_EQ(request("Team", "POST", Json{{"Ports", Json::array()}}, items("team00", "POSTACTION")), expected);
    EXPECT_EQ(request("Team", "DELETE", nullptr, items("team00")), expected);
}

TEST_F(Netcfg, BondCreateRunsNmcliAndReportsTheLocation) {
    timers();
    watch("Team", items());
    kernelBond("bondt7", "tp1 tp2");  // what NetworkManager will have made
    // A connection on a port outside the request; its name must not turn up in the calls below.
    nmConn("keepme", "tp3");
    Json r = request("Team", "POST",
                     Json{{"Name", "bondt7"}, {"WorkMode", "active-backup"}, {"MIILinkMonitoringFrequencyMS", 100},
                          {"Ports", {"tp1", "tp2"}}},
                     items());
    Json task = waitTask(r);
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    // The location can be built only once the new bond has an id; as the first bond in the table
    // it gets team00.
    EXPECT_EQ(task["MessageArgs"],
              Json::array({"location:/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/Team/team00"}));
    EXPECT_EQ(nmCalls(),
              "con add type bond con-name bondt7 ifname bondt7 mode active-backup miimon 100\n"
              "con delete bond-slave-tp1\n"
              "con add type bond-slave con-name bond-slave-tp1 ifname tp1 master bondt7\n"
              "con delete bond-slave-tp2\n"
              "con add type bond-slave con-name bond-slave-tp2 ifname tp2 master bondt7\n"
              "device show bondt7\n"
              "con mod bondt7 +connection.autoconnect yes\n"
              "con mod bondt7 ipv4.method manual ipv4.addresses 0.0.0.0\n"
              "con reload\n"
              "con up bond-slave-tp1\n"
              "con up bond-slave-tp2\n"
              "con up bondt7\n"
              "con reload\n");
    Json read = LibAdapter::libRESTfulGetInterface("Team", false, items("team00"));
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["message"]["Name"], "bondt7");
    EXPECT_EQ(read["message"]["Ports"], Json::array({"tp1", "tp2"}));
    // The mode is read back in the kernel's form, name and number, and not in the form the request
    // used.
    EXPECT_EQ(read["message"]["WorkMode"], "active-backup 1");
    EXPECT_EQ(read["message"]["PortType"], "Virtual");
}

TEST_F(Netcfg, AFailedBondCreateRemovesOnlyWhatItMade) {
    timers();
    watch("Team", items());
    nmConn("keepme", "tp3");
    // The command that fails is one of the last in the sequence, so by then both connections exist
    // and have to be removed again.
    nmFail("con up bondt8");
    Json r = request("Team", "POST",
                     Json{{"Name", "bondt8"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100},
                          {"Ports", {"tp1"}}, {"IPv4Addresses", Json::parse(R"([{"AddressOrigin": "Static",
                          "Address": "10.3.3.3", "SubnetMask": "255.255.255.0", "Gateway": "10.3.3.1"}])")}},
                     items());
    Json task = waitTask(r);
    EXPECT_EQ(task["TaskState"], "Exception");
    EXPECT_EQ(task["Severity"], "Warning");
    EXPECT_EQ(task["MessageArgs"], Json::array({"Failed to enable bondt8. Cause: Error: con up bondt8 failed.."}));
    const std::string calls = nmCalls();
    EXPECT_NE(calls.find("con mod bondt8 ipv4.method manual +ipv4.addresses 10.3.3.3/24 ipv4.gateway 10.3.3.1\n"),
              std::string::npos)
        << calls;
    // The clean-up follows directly on the failed command and goes in reverse: first the slave,
    // then the bond it refers to, then a reload.
    EXPECT_NE(calls.find("con up bondt8\ncon delete bond-slave-tp1\ncon delete bondt8\ncon reload\n"), std::string::npos)
        << calls;
    EXPECT_FALSE(fs::exists(nmState / "conn/bondt8"));
    EXPECT_FALSE(fs::exists(nmState / "conn/bond-slave-tp1"));
    // Removal goes by the names this request created, so the connection that was there before
    // survives.
    EXPECT_TRUE(fs::exists(nmState / "conn/keepme"));
}

TEST_F(Netcfg, BondModifyAddsAPortAndDeleteRemovesTheConnections) {
    // The bond is written before timers() here, unlike in the create test, so that the first pass
    // lists it as team00 and the requests below can address it.
    kernelBond("bondt5", "tp1 tp2");
    timers();
    LibAdapter::libTimerInterface("Team", "Dynamic", false, nullptr, nullptr, items("team00"));
    watch("Team", items("team00"));
    // These connections stand for a bond set up earlier. Their names follow the pattern that
    // creation uses, bond-slave- and the port.
    nmConn("bondt5", "bondt5");
    nmConn("bond-slave-tp1", "tp1");
    nmConn("bond-slave-tp2", "tp2");
    host->write("/etc/sysconfig/network-scripts/ifcfg-bondt5", "DEVICE=bondt5\nONBOOT=yes\n");
    // Ports is the complete set wanted, not a list of additions. tp1 and tp2 are slaves already,
    // so just tp3 gets a new connection.
    Json task = waitTask(request("Team", "POST", Json{{"Ports", {"tp1", "tp2", "tp3"}}, {"OnBoot", "no"}},
                                 items("team00", "POSTACTION")));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(task["MessageArgs"], Json::array({"Modify bond information successfully."}));
    // There is no call for tp1 or tp2, whose connections are left running. OnBoot is applied to
    // the connection as autoconnect and, as checked below, to the interface file as ONBOOT, so
    // that the two agree at the next boot.
    EXPECT_EQ(nmCalls(),
              "device show bondt5\n"
              "device show bondt5\n"
              "con mod bondt5 +connection.autoconnect no\n"
              "con reload\n"
              "con delete bond-slave-tp3\n"
              "con add type bond-slave con-name bond-slave-tp3 ifname tp3 master bondt5\n"
              "con up bond-slave-tp3\n"
              "con reload\n"
              "con up bondt5\n"
              "con reload\n");
    EXPECT_EQ(ifcfg("bondt5"), "DEVICE=bondt5\nONBOOT=no\n");

    // The log grows from call to call; without this the next comparison would also see the calls
    // of the modification.
    std::filesystem::remove(nmState / "calls.log");
    task = waitTask(request("Team", "DELETE", nullptr, items("team00")));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(task["MessageArgs"], Json::array({"Delete bond successfully."}));
    EXPECT_EQ(nmCalls(),
              "device show tp1\ncon delete bond-slave-tp1\ndevice show tp2\ncon delete bond-slave-tp2\n"
              "device show bondt5\ncon delete bondt5\ncon reload\ncon reload\n");
}

TEST_F(Netcfg, BondIdsStayWithTheirNamesAndFreedIdsComeLast) {
    // The ids are returned in the order of the names passed in. b gets 00 and a gets 01, and
    // swapping the names swaps the result. When b goes and c comes, c gets 02 and not the freed
    // 00, and d then gets 03. A client holding an old link therefore does not reach another bond
    // so soon.
    UrlIdTable t("team");
    EXPECT_EQ(t.assign({"b", "a"}), (std::vector<std::string>{"team00", "team01"}));
    EXPECT_EQ(t.assign({"a", "b"}), (std::vector<std::string>{"team01", "team00"}));
    EXPECT_EQ(t.assign({"a", "c"}), (std::vector<std::string>{"team01", "team02"}));
    EXPECT_EQ(t.assign({"a", "c", "d"}), (std::vector<std::string>{"team01", "team02", "team03"}));
    std::vector<std::string> many;
    // The table gives out 100 ids, so the last of the 101 names gets none. The number is written
    // in hexadecimal: the hundredth id has index 99, which is 63.
    for (int i = 0; i < 101; ++i) many.push_back("n" + std::to_string(i));
    auto ids = UrlIdTable("bridge").assign(many);
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.back(), "bridge63");
}

// ---------------------------------------------------------------------------
// VLANs
// ---------------------------------------------------------------------------

TEST_F(Netcfg, VlanRequestValidation) {
    timers();
    // The kernel's table has two heading lines, then name, id and parent device. tp1.5 occupies id
    // 5 on the port under test. xtp1.9 belongs to tp9, so it can clash by its name but not by its
    // id.
    host->write("/proc/net/vlan/config", "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
                                         "tp1.5          | 5  | tp1\nxtp1.9         | 9  | tp9\n");
    // The id field has 12 bits, and its end values 0 and 4095 are reserved, which leaves 1 to
    // 4094. averyverylong.10 has 16 characters, one more than an interface name may have. A slash
    // is refused because the name becomes part of file paths.
    struct Case {
        Json body;
        std::string message;
    } cases[] = {
        {Json{{"VLANId", 0}, {"VLANEnable", true}}, "VLANId: 0  must be in the range of [1-4094]."},
        {Json{{"VLANId", 4095}, {"VLANEnable", true}}, "VLANId: 4095  must be in the range of [1-4094]."},
        {Json{{"VLANId", "10a"}, {"VLANEnable", true}}, "Parameter VLANId: 10a is incorrect."},
        {Json{{"VLANId", 10}, {"VLANEnable", "true"}}, "Parameter VLANEnable: true is not a Boolean value."},
        {Json{{"VLANId", 10}, {"VLANEnable", true}, {"Name", "averyverylong.10"}},
         "The length of Name: averyverylong.10 exceeds 15 characters."},
        {Json{{"VLANId", 10}, {"VLANEnable", true}, {"Name", "a/b"}}, "Parameter Name: a/b is incorrect."},
        {Json{{"VLANId", 5}, {"VLANEnable", true}}, "VLANId: 5 already exists."},
        // A leading zero is the same number.
        {Json{{"VLANId", "05"}, {"VLANEnable", true}}, "VLANId: 5 already exists."},
        {Json{{"VLANId", 6}, {"VLANEnable", true}, {"Name", "xtp1.9"}}, "Vlan name: xtp1.9 already exists."},
        {Json{{"VLANId", 6}, {"VLANEnable", true}, {"Name", "lo"}}, "Vlan name: lo already exists."},
        {Json{{"VLANEnable", true}}, "Invalid parameter, need 2 parameters at least."},
    };
    for (const auto& c : cases) {
        Json r = request("NicVlan", "POST", c.body, items(PORT));
        EXPECT_EQ(r["status"], 400) << c.body.dump();
        EXPECT_EQ(r["message"], c.message) << c.body.dump();
    }
    // The name of an existing VLAN is compared as it is, not as a pattern:
    // "tp1.9" is free although "xtp1.9" ends with it.
    Linux::NicVlan probe;
    // Used as a pattern, tp1.9 would be found inside xtp1.9 and the free name refused. Code 0
    // means that the VLAN does not exist yet.
    EXPECT_EQ(Linux::NicVlan::checkVlanExist("tp1", "tp1.9", 9)[0], 0);
}

TEST_F(Netcfg, VlanCreateOnAPortAndItsDeletion) {
    timers();
    watch("NicVlan", items(PORT));
    // The request gives no name, so the link is named after the port and the id: tp1 and 100 make
    // tp1.100.
    Json task = waitTask(request("NicVlan", "POST", Json{{"VLANId", 100}, {"VLANEnable", true}}, items(PORT)));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(task["MessageArgs"],
              Json::array({"location:/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/0000:00:1c.0_0000:3b:00.0/VLANs/100"}));
    // The link has to exist before it can be brought up. With no addresses in the request, the
    // step for them comes down to a flush.
    EXPECT_EQ(readFile(install / "vlan.log"),
              "ip link add dev tp1.100 link tp1 type vlan id 100\n"
              "ip link set dev tp1.100 up\n"
              "ip addr flush dev tp1.100\n");
    EXPECT_EQ(ifcfg("tp1.100"), "ONBOOT=yes\nDEVICE=tp1.100\nVLAN=yes\nPHYSDEV=tp1\nVLAN_ID=100\nNAME=tp1.100\n"
                                "BOOTPROTO=none\nIPADDR=0.0.0.0\nNETMASK=255.255.255.255\n");
    Json list = LibAdapter::libRESTfulGetInterface("NicVlan", true, items(PORT));
    // The list holds ids as strings, ready for use in a URL, while the VLANId of the item below is
    // a number.
    EXPECT_EQ(list["message"], Json::array({"100"}));
    Json item = LibAdapter::libRESTfulGetInterface("NicVlan", false, items(PORT, "100"));
    ASSERT_EQ(item["status"], 200) << item.dump();
    EXPECT_EQ(item["message"]["Name"], "tp1.100");
    EXPECT_EQ(item["message"]["VLANId"], 100);
    // RootBDF is the first half of the port id, the part before the underscore.
    EXPECT_EQ(item["message"]["RootBDF"], "0000:00:1c.0");

    // Modification: VLANEnable false without OnBoot takes the link down and
    // writes ONBOOT=no.
    LibAdapter::libTimerInterface("NicVlan", "Dynamic", false, nullptr, nullptr, items(PORT, "100"));
    // The VLAN is a resource of its own with its own task slot, so it is watched under its own
    // items and not under those of the port.
    watch("NicVlan", items(PORT, "100"));
    task = waitTask(request("NicVlan", "POST", Json{{"VLANEnable", false}}, items(PORT, "100", "POSTACTION")));
    EXPECT_EQ(task["MessageArgs"], Json::array({"Modify vlan successfully."})) << task.dump();
    // The new value must replace the ONBOOT=yes that creation wrote. The leading newline in the
    // search makes sure that a whole line is matched.
    EXPECT_NE(ifcfg("tp1.100").find("\nONBOOT=no\n"), std::string::npos) << ifcfg("tp1.100");

    task = waitTask(request("NicVlan", "DELETE", nullptr, items(PORT, "100")));
    EXPECT_EQ(task["MessageArgs"], Json::array({"Delete vlan successfully."})) << task.dump();
    EXPECT_FALSE(fs::exists(host->real("/etc/sysconfig/network-scripts/ifcfg-tp1.100")));
    // The link, its file and its entry in the kernel's table have to go together; a file left
    // behind would bring the VLAN back at the next boot.
    EXPECT_EQ(readFile(host->real("/proc/net/vlan/config")).find("tp1.100"), std::string::npos);
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("NicVlan", true, items(PORT))["message"], Json::array());
}

TEST_F(Netcfg, AVlanIdWithALeadingZeroIsCreatedAsItsNumber) {
    timers();
    watch("NicVlan", items(PORT));
    // The text has to become a number before a name, a path or a command is made from it;
    // otherwise the link would be called tp1.0100. It is read as decimal: in octal, 0100 would be
    // 64.
    Json task = waitTask(request("NicVlan", "POST", Json{{"VLANId", "0100"}, {"VLANEnable", true}}, items(PORT)));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(task["MessageArgs"],
              Json::array({"location:/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/0000:00:1c.0_0000:3b:00.0/VLANs/100"}));
    EXPECT_EQ(readFile(install / "vlan.log"),
              "ip link add dev tp1.100 link tp1 type vlan id 100\n"
              "ip link set dev tp1.100 up\n"
              "ip addr flush dev tp1.100\n");
    EXPECT_NE(ifcfg("tp1.100").find("\nVLAN_ID=100\n"), std::string::npos) << ifcfg("tp1.100");
}

// A port on a root bus is listed under its bare address and its document
// links its VLANs: the VLAN list answers on every read, in or outside a
// timer pass, as for any port; an address that is no network function of
// the host stays not found.
TEST_F(Netcfg, VlanListOfAPortOnARootBusAnswersOnEveryRead) {
    const std::string rootPort = "0000:00:03.0";
    // The empty parent puts the port directly on the root bus, so its id has no underscore and no
    // first half.
    addPort("", rootPort, {"ens3"});
    timers();
    Json ports = LibAdapter::libRESTfulGetInterface("Nic", true);
    // The port has to be listed under exactly this id, or the reads below would test an address
    // that no client is given.
    ASSERT_NE(std::find(ports["message"].begin(), ports["message"].end(), Json(rootPort)), ports["message"].end())
        << ports.dump();
    // A round reads twice and then runs a timer pass. The answers are thus checked before the
    // first pass, after a pass and on repeated reads, where a cached state could make them differ.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int read = 0; read < 2; ++read) {
            Json list = LibAdapter::libRESTfulGetInterface("NicVlan", true, items(rootPort));
            EXPECT_EQ(list["status"], 200) << list.dump();
            EXPECT_EQ(list["message"], Json::array()) << list.dump();
            // An unknown address must give 404 and not an empty list, which would claim that the
            // port exists. Asking between the good reads also shows that a miss does not spoil
            // them.
            Json other = LibAdapter::libRESTfulGetInterface("NicVlan", true, items("0000:00:09.0"));
            EXPECT_EQ(other["status"], 404) << other.dump();
        }
        Json pass = LibAdapter::libTimerInterface("NicVlan", "Dynamic", true, nullptr, nullptr, items(rootPort));
        EXPECT_EQ(pass["status"], 200) << pass.dump();
    }
}

TEST_F(Netcfg, AVlanCreateWhoseLocationFailsLeavesNothingBehind) {
    timers();
    watch("NicVlan", items(PORT));
    // The reset comes after timers(), so the collectors are in place and just the location is
    // affected. It is built after the link and its file have been made, which is what gives the
    // task something to undo.
    RegInfo::reset();  // no BMC registration: no location
    Json task = waitTask(
        request("NicVlan", "POST", Json{{"VLANId", 200}, {"VLANEnable", true}, {"Name", "v200"}}, items(PORT)));
    EXPECT_EQ(task["TaskState"], "Exception");
    EXPECT_EQ(task["MessageArgs"], Json::array({"Get Vemo ip or port or smsid failed."}));
    // The first three commands are those of a normal creation, this time with the requested name
    // v200 in place of tp1.200. The fourth takes the link back.
    EXPECT_EQ(readFile(install / "vlan.log"),
              "ip link add dev v200 link tp1 type vlan id 200\nip link set dev v200 up\nip addr flush dev v200\n"
              "ip link del dev v200 link tp1 type vlan id 200\n");
    EXPECT_FALSE(fs::exists(host->real("/etc/sysconfig/network-scripts/ifcfg-v200")));
    EXPECT_EQ(readFile(host->real("/proc/net/vlan/config")).find("v200"), std::string::npos);
}

TEST_F(Netcfg, VlanPriorityAndBridgeVlanRequests) {
    const std::string path = "/proc/net/vlan/tp1.5";
    Linux::NicVlan v;
    // A mapping reads as priority, colon, mapped value. Here the ingress values are all 0 and the
    // egress list is empty, so no priority is in effect and the answer is Disable.
    host->write(path, "tp1.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: 1\nDevice: tp1\n"
                      "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0\n EGRESS priority mappings: \n");
    EXPECT_EQ(v.getVLANPriority("tp1.5"), "Disable");
    // One ingress value other than 0 is enough, here 3:4. The file has no egress line at all, and
    // that must not disturb the reading.
    host->write(path, "Device: tp1\nINGRESS priority mappings: 0:0  1:0  2:0  3:4  4:0  5:0  6:0 7:0\n");
    EXPECT_EQ(v.getVLANPriority("tp1.5"), "Enable");
    // Now the ingress values are 0 again and the egress entry 2:5 alone decides, so both
    // directions have to be looked at.
    host->write(path, "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0\n EGRESS priority mappings: 2:5 \n");
    EXPECT_EQ(v.getVLANPriority("tp1.5"), "Enable");
    // A VLAN without a file in /proc counts as having no priority; it is not reported as an error.
    EXPECT_EQ(v.getVLANPriority("nosuch"), "Disable");
}

}  // namespace
