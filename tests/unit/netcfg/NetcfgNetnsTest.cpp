// Configuration tasks on real veth ports in a network namespace of this test
// (see tests/unit/nic/NicNetnsSupport.h): addresses, default routes and the
// link change in the kernel; the DHCP client and NetworkManager are the
// stand-ins of sim/tools.
#include "lib/common/CommandManage/CommandManage.h"
#include "tests/unit/netcfg/NetcfgSupport.h"

using namespace netcfgtest;
using nictest::PORT_A;

namespace {

class NetcfgNetns : public ConfigFixture<nictest::NicNetns> {
protected:
    // `ip -n <ns> ...` from outside the namespace.
    std::string ipOut(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "-n", ns});
        Json r = CommandManage::execCommand(args);
        return r[1].is_string() ? r[1].get<std::string>() : "";
    }
    static bool has(const std::string& textIn, const std::string& part) {
        return textIn.find(part) != std::string::npos;
    }
    // Timer passes that make the port's collectors, then one request that
    // ends as a task; all on the namespace's thread.
    Json configure(const Json& body) {
        Json task;
        inNamespace([&] {
            LibAdapter::libTimerInterface("Nic", "All", true);
            LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items(PORT_A));
            watch("Nic", items(PORT_A));
            task = waitTask(request("Nic", "POST", body, items(PORT_A)));
        });
        return task;
    }
    // A DHCP client process as /proc shows it.
    void dhcpProcess(const std::string& pid, int uid, const std::vector<std::string>& argv) {
        std::string cmdline;
        for (const auto& a : argv) cmdline += a + std::string(1, '\0');
        host->write("/proc/" + pid + "/comm", "dhclient\n");
        host->write("/proc/" + pid + "/status", "Name:\tdhclient\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
        host->write("/proc/" + pid + "/cmdline", cmdline);
    }
};

TEST_F(NetcfgNetns, ATaskChangesAddressesGatewayAndLinkOfARealPort) {
    Json task = configure(Json::parse(R"({"LinkStatus": "LinkUp", "IPv4Addresses": [
        {"AddressOrigin": "Static", "Address": "192.0.2.10", "SubnetMask": "255.255.255.0", "Gateway": "192.0.2.1"},
        {"AddressOrigin": "Static", "Address": "203.0.113.5", "SubnetMask": "255.255.255.0",
         "Gateway": "203.0.113.1"}]})"));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(task["MessageArgs"], Json::array({"Modify IP successfully."}));
    const std::string addrs = ipOut({"-4", "addr", "show", "dev", "vethA"});
    EXPECT_TRUE(has(addrs, "192.0.2.10/24")) << addrs;
    EXPECT_TRUE(has(addrs, "203.0.113.5/24")) << addrs;
    EXPECT_FALSE(has(addrs, "198.51.100.7")) << addrs;
    EXPECT_FALSE(has(addrs, "192.0.2.20")) << addrs;
    // The gateway that the kept address names stays although the removed
    // address shared it.
    const std::string routes = ipOut({"route", "show", "default"});
    EXPECT_TRUE(has(routes, "default via 192.0.2.1 dev vethA")) << routes;
    EXPECT_TRUE(has(routes, "default via 203.0.113.1 dev vethA")) << routes;
    EXPECT_EQ(ifcfg("vethA"),
              "DEVICE=vethA\nNAME=vethA\nIPV4_FAILURE_FATAL=no\nTYPE=Ethernet\nIPV6_FAILURE_FATAL=no\nDEFROUTE=yes\n"
              "IPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\nIPV6_PEERROUTES=yes\nONBOOT=yes\n"
              "BOOTPROTO=static\nIPADDR0=192.0.2.10\nNETMASK0=255.255.255.0\nGATEWAY0=192.0.2.1\n"
              "IPADDR1=203.0.113.5\nNETMASK1=255.255.255.0\nGATEWAY1=203.0.113.1\n");
    // The refresh at the end of the task put the new state in the cache.
    auto cached = LibAdapter::getExistResource("Nic", "All", items(PORT_A));
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["IPv4Addresses"].size(), 2u) << cached->dump();
}

TEST_F(NetcfgNetns, LinkDownAloneTakesTheLinkDownAndWritesOnbootNo) {
    Json task = configure(Json{{"LinkStatus", "LinkDown"}});
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    const std::string link = ipOut({"link", "show", "dev", "vethA"});
    EXPECT_FALSE(has(link, ",UP")) << link;
    EXPECT_TRUE(has(ipOut({"-4", "addr", "show", "dev", "vethA"}), "198.51.100.7/24"));
    EXPECT_TRUE(has(ifcfg("vethA"), "\nONBOOT=no\n")) << ifcfg("vethA");
    auto cached = LibAdapter::getExistResource("Nic", "All", items(PORT_A));
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["LinkStatus"], "LinkDown");
    EXPECT_EQ((*cached)["OnBoot"], "no");
}

TEST_F(NetcfgNetns, AnAddressThatCannotBeAppliedChangesNothing) {
    const std::string before = ipOut({"-4", "addr", "show", "dev", "vethA"});
    Json task = configure(Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "192.0.2.99",
        "SubnetMask": "255.255.255.255"}]})"));
    EXPECT_EQ(task["TaskState"], "Exception");
    EXPECT_EQ(task["Severity"], "Warning");
    EXPECT_EQ(task["Progress"], 100);
    EXPECT_EQ(task["MessageArgs"], Json::array({"Invalid IPV4 netmask."}));
    EXPECT_EQ(ipOut({"-4", "addr", "show", "dev", "vethA"}), before);
    EXPECT_TRUE(has(ipOut({"route", "show", "default"}), "default via 192.0.2.1 dev vethA"));
}

// A file at the port's name that belongs to something else refuses the
// request before the addresses, routes or link change: the port is left as
// it was, not half configured.
TEST_F(NetcfgNetns, AForeignInterfaceFileRefusesBeforeAnyLiveChange) {
    const std::string dir = "/etc/sysconfig/network-scripts/";
    host->write(dir + "ifcfg-vethA", "DEVICE=vethA\nSLAVE=yes\nMASTER=bond0\n");
    const std::string addrs = ipOut({"-4", "addr", "show", "dev", "vethA"});
    const std::string routes = ipOut({"route", "show", "default"});
    const std::string link = ipOut({"link", "show", "dev", "vethA"});
    Json task = configure(Json::parse(R"({"LinkStatus": "LinkDown", "IPv4Addresses": [
        {"AddressOrigin": "Static", "Address": "192.0.2.10", "SubnetMask": "255.255.255.0", "Gateway": "192.0.2.1"}]})"));
    EXPECT_EQ(task["TaskState"], "Exception") << task.dump();
    EXPECT_EQ(task["MessageArgs"],
              Json::array({"Configuration file " + dir + "ifcfg-vethA does not belong to vethA."}));
    EXPECT_EQ(ipOut({"-4", "addr", "show", "dev", "vethA"}), addrs);
    EXPECT_EQ(ipOut({"route", "show", "default"}), routes);
    EXPECT_EQ(ipOut({"link", "show", "dev", "vethA"}), link);
    EXPECT_EQ(ifcfg("vethA"), "DEVICE=vethA\nSLAVE=yes\nMASTER=bond0\n");
}

TEST_F(NetcfgNetns, AStaticRequestReleasesTheRootDhcpClientWithItsOwnPidFile) {
    dhcpProcess("4242", 0,
                {"/usr/sbin/dhclient", "-d", "-q", "-sf", "/usr/libexec/nm-dhcp-helper", "-pf",
                 "/run/dhclient-vethA.pid", "-lf", "/var/lib/dhclient/dhclient.leases", "vethA"});
    nmConn("Wired", "vethA");
    Json task = configure(Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "Static", "Address": "203.0.113.9",
        "SubnetMask": "255.255.255.0"}]})"));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    EXPECT_EQ(readFile(install / "dhclient.log"), "-r -pf /run/dhclient-vethA.pid vethA\n");
    EXPECT_EQ(nmCalls(), "device show vethA\ncon mod Wired ipv4.method manual ipv4.addresses 0.0.0.0\n"
                         "con down Wired\ncon up Wired\ncon reload\n");
    const std::string addrs = ipOut({"-4", "addr", "show", "dev", "vethA"});
    EXPECT_TRUE(has(addrs, "203.0.113.9/24")) << addrs;
    EXPECT_TRUE(has(addrs, "198.51.100.7/24")) << addrs;  // nothing deleted one by one
}

TEST_F(NetcfgNetns, ADhcpRequestIgnoresAClientThatRootDoesNotRun) {
    dhcpProcess("4343", 1000, {"dhclient", "-pf", "/tmp/x.pid", "--", "vethA"});
    // Named dhclient and run by root, but another program.
    dhcpProcess("4344", 0, {"dhclient", "-pf", "/tmp/y.pid", "vethA"});
    fs::create_symlink("/usr/bin/python3", host->real("/proc/4344/exe"));
    Json task = configure(Json::parse(R"({"IPv4Addresses": [{"AddressOrigin": "DHCP"}]})"));
    EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
    // Not taken for the port's client: the addresses are flushed and, with
    // no NetworkManager connection, dhclient is started on the port.
    EXPECT_EQ(readFile(install / "dhclient.log"), "vethA\n");
    EXPECT_FALSE(has(ipOut({"-4", "addr", "show", "dev", "vethA"}), "inet "));
    EXPECT_TRUE(has(ifcfg("vethA"), "\nBOOTPROTO=dhcp\n")) << ifcfg("vethA");
}

TEST_F(NetcfgNetns, ARealBridgeIsListedWithItsPorts) {
    // The tree's interface directories are the namespace's.
    fs::create_directories(host->real("/sys/devices/virtual"));
    fs::create_directories(host->real("/sys/class"));
    fs::create_directory_symlink(sysMount / "class/net", host->real("/sys/class/net"));
    fs::create_directory_symlink(sysMount / "devices/virtual/net", host->real("/sys/devices/virtual/net"));
    Json list, item, missing;
    inNamespace([&] {
        list = LibAdapter::libRESTfulGetInterface("Bridge", true);
        item = LibAdapter::libRESTfulGetInterface("Bridge", false, items("bridge00"));
        missing = LibAdapter::libRESTfulGetInterface("Bridge", false, items("bridge01"));
    });
    EXPECT_EQ(list["message"], Json::array({"bridge00"})) << list.dump();
    ASSERT_EQ(item["status"], 200) << item.dump();
    EXPECT_EQ(item["message"]["Name"], "br0");
    EXPECT_EQ(item["message"]["Ports"], Json::array({"vethB"}));
    EXPECT_EQ(item["message"]["PortType"], "Virtual");
    EXPECT_EQ(item["message"]["URLId"], "bridge00");
    EXPECT_EQ(missing["status"], 404);
}

}  // namespace
