// Veth-mode link set-up on a real virtual Ethernet pair: one end in a
// network namespace that plays the host side, the other in one that plays
// the BMC side. The network mode is settled with the simulated BMC over a
// socket pair, the host preparations run on a fake host tree, and a port
// mapping in veth mode is used directly across the pair, without a local
// forward.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/cdev/NetworkService.h"
#include "lib/Linux/cdev/Register.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "tests/support/NetworkServiceModel.h"
#include "tests/support/RootTools.h"
#include "tests/support/TestFiles.h"
#include "tests/unit/bmclink/BmcLinkTestSupport.h"

using namespace bmclinktest;

namespace {

// Creates a socket inside the named network namespace: the calling thread
// enters it for the call and returns to its own namespace.
int socketIn(const std::string& ns, int type) {
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (setns(own, CLONE_NEWNET) != 0) {
            // Staying in the wrong namespace would spoil every later test.
            std::abort();
        }
    }
    if (own >= 0) close(own);
    if (target >= 0) close(target);
    return fd;
}

sockaddr_in address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

class linkmodeVeth : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (getuid() != 0) GTEST_SKIP() << "network namespaces and veth devices need root";
        std::string tag = std::to_string(getpid() % 100000);
        hostNs = "olvulm-h" + tag;
        bmcNs = "olvulm-b" + tag;
        hostIf = "lmh" + tag;
        bmcIf = "lmb" + tag;
        if (runQuiet({"ip", "netns", "add", hostNs}) != 0)
            GTEST_SKIP() << "cannot create a network namespace (ip netns add not permitted)";
        haveHostNs = true;
        if (runQuiet({"ip", "netns", "add", bmcNs}) != 0) GTEST_SKIP() << "cannot create a second network namespace";
        haveBmcNs = true;
        if (runQuiet({"ip", "-n", hostNs, "link", "add", hostIf, "type", "veth", "peer", "name", bmcIf, "netns",
                      bmcNs}) != 0)
            GTEST_SKIP() << "cannot create a veth pair (no veth support or not permitted)";
        for (const auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", hostNs, "addr", "add", std::string(kHostIp) + "/24", "dev", hostIf},
                 {"ip", "-n", hostNs, "link", "set", hostIf, "up"},
                 {"ip", "-n", hostNs, "link", "set", "lo", "up"},
                 {"ip", "-n", bmcNs, "addr", "add", std::string(kBmcIp) + "/24", "dev", bmcIf},
                 {"ip", "-n", bmcNs, "link", "set", bmcIf, "up"}})
            ASSERT_EQ(runQuiet(cmd), 0) << cmd[4] << " " << cmd[5];

        // The control script records its calls; lsof and modinfo are fakes.
        writeScript(root + "/bin/manager",
                    "echo \"$1|$2|$3|$4|$5\" >> \"$(dirname \"$0\")/../log/manager.calls\"\nexit 0\n");
        fs::create_directories(root + "/log");
        writeScript(root + "/fakebin/lsof", "exit 1\n");
        writeScript(root + "/fakebin/modinfo", "exit 0\n");
        // The firewall script notes that it ran.
        writeScript(root + "/script/config_firewall_rules.sh",
                    "echo ran >> \"$(dirname \"$0\")/../log/firewall.calls\"\n");
        fs::create_directories(root + "/lib/Linux/config");
        std::ofstream(root + "/lib/Linux/config/ifcfg-veth") << "DEVICE=veth\nBOOTPROTO=static\n";
        fs::create_directories(root + "/host/etc/sysconfig/network-scripts");
        HostPath::setRoot(root + "/host");
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (root + "/fakebin:" + oldPath).c_str(), 1);
        CommonMethods::setIniFieldValue("Olvu_System", "Olvu_support_config_rules", "True");

        useNetworkServiceModel();
    }
    void TearDown() override {
        resetNetworkServiceState();
        if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
        HostPath::setRoot("/");
        // Deleting a namespace removes the veth end inside it, and with it
        // the pair.
        if (haveHostNs) runQuiet({"ip", "netns", "del", hostNs});
        if (haveBmcNs) runQuiet({"ip", "netns", "del", bmcNs});
        Fixture::TearDown();
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(readFile(root + "/log/manager.calls"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    static constexpr const char* kHostIp = "10.231.77.2";
    static constexpr const char* kBmcIp = "10.231.77.1";
    std::string hostNs, bmcNs, hostIf, bmcIf, oldPath;
    bool haveHostNs = false, haveBmcNs = false;
};

TEST_F(linkmodeVeth, VethModeIsSetUpAndAMappedPortIsReachedAcrossThePair) {
    PairBmc bmc;
    startDevice(bmc);
    CommonMethods::setIniFieldValue("Olvu_System", "Olvu_network_type", "veth");

    // Network mode: the BMC is told veth, the forward of its HTTPS port is
    // stopped, and the host gets its interface file and firewall rules.
    ASSERT_EQ(RegInfo::startNetwork(), Json::array({200, "OK"}));
    EXPECT_EQ(Register::getNetworkType(), "veth");
    EXPECT_EQ(Register::isVethMode(), std::optional<bool>(true));
    EXPECT_EQ(bmc.frames.state()["networkMode"], "veth");
    std::vector<int> setModes;
    for (const auto& rec : bmc.recorder.list("frame"))
        if (rec["key"] == "networkTypeSet") setModes.push_back(rec["bytes"][9].get<int>());
    EXPECT_EQ(setModes, std::vector<int>{0});
    EXPECT_EQ(calls(), (std::vector<std::string>{"switch|veth|||", "stop|40443|tcp|veth|"}));
    EXPECT_EQ(readFile(root + "/host/etc/sysconfig/network-scripts/ifcfg-veth"), "DEVICE=veth\nBOOTPROTO=static\n");
    EXPECT_EQ(readFile(root + "/log/firewall.calls"), "ran\n");
    EXPECT_EQ(CommonMethods::getConfigValue("Olvu_System", "Olvu_network_type"), "veth");

    // The BMC side serves a mapped port on its end of the pair.
    int listener = socketIn(bmcNs, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bmcAddr = address(kBmcIp, 40022);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bmcAddr), sizeof(bmcAddr)), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread echo([listener] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[256];
        ssize_t n = read(c, buf, sizeof(buf));
        if (n > 0 && write(c, buf, static_cast<size_t>(n)) != n) n = -1;
        close(c);
    });
    ASSERT_TRUE(bmc.frames.setState(Json::parse(std::string(R"({"mappedIpv4": ")") + kBmcIp +
                                                R"(", "mappedPort": 40022})"),
                                    nullptr));

    // In veth mode the mapping is used as the BMC answers it: no local
    // forward is started.
    Json a = BaseLibClass::createMappingPort("192.168.50.7", "22");
    ASSERT_EQ(a[0], 200) << a.dump();
    EXPECT_EQ(a[1], Json::parse(std::string(R"({"ServerIPAddress": ")") + kBmcIp + R"(", "ServerPort": "40022"})"));
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_TRUE(bmc.frames.state()["portMappings"].contains("192.168.50.7:22"));

    // The host side reaches the mapped address over the pair.
    int c = socketIn(hostNs, SOCK_STREAM);
    ASSERT_GE(c, 0);
    sockaddr_in to = address(a[1]["ServerIPAddress"].get<std::string>(),
                             static_cast<uint16_t>(std::stoi(a[1]["ServerPort"].get<std::string>())));
    bool connected = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    EXPECT_TRUE(connected) << strerror(errno);
    std::string got;
    if (connected) {
        const std::string msg = "file transfer over the veth link";
        EXPECT_EQ(write(c, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
        char buf[256];
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) {
            ssize_t n = read(c, buf, sizeof(buf));
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, msg);
    }
    close(c);
    shutdown(listener, SHUT_RDWR);
    echo.join();
    close(listener);

    EXPECT_EQ(BaseLibClass::deleteMappingPort("192.168.50.7", "22"),
              Json::array({200, "Delete port mapping to [192.168.50.7:22] successfully."}));
    EXPECT_TRUE(bmc.frames.state()["portMappings"].empty());
    EXPECT_EQ(calls().size(), 2u);
}
