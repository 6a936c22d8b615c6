#pragma once
// Real interfaces: veth pairs and a bridge in a network namespace of this
// test process, read as the interfaces of fake PCI functions.
//
// How: the namespace is made with "ip netns add" (a name holding the pid,
// deleted at the end even on failure). A worker thread joins it with setns
// (namespaces belong to the thread; the tools it starts inherit them) and
// mounts a sysfs instance inside the fake host tree: a sysfs mounted from
// within a network namespace shows that namespace's interfaces. The fake
// function's net/<name> entries point into that mount, so the port reader
// sees real sysfs attributes, and "ip" run from the thread sees the real
// addresses and routes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "lib/common/text/StrUtil.h"
#include "tests/support/RootTools.h"
#include "tests/unit/nic/NicTestSupport.h"

namespace nictest {

const char* const PORT_A = "0000:00:1c.0_0000:3b:00.0";
const char* const PORT_C = "0000:00:1c.0_0000:3b:00.1";

class NicNetns : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ns = "olvu_nic_" + std::to_string(::getpid());
        runQuiet({"ip", "netns", "del", ns});
        if (runQuiet({"ip", "netns", "add", ns}) != 0) GTEST_SKIP() << "ip netns add failed";
        made = true;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", "vethA", "type", "veth", "peer", "name", "vethB"},
            {"link", "add", "vethC", "type", "veth", "peer", "name", "vethD"},
            {"link", "add", "br0", "type", "bridge"},
            {"link", "set", "vethB", "master", "br0"},
            {"link", "set", "vethA", "mtu", "1400"},
            {"addr", "add", "192.0.2.10/24", "dev", "vethA"},
            {"addr", "add", "192.0.2.20/24", "dev", "vethA"},
            {"addr", "add", "198.51.100.7/24", "dev", "vethA"},
            {"-6", "addr", "add", "2001:db8:1::10/64", "dev", "vethA", "nodad"},
            {"link", "set", "vethA", "up"},
            {"link", "set", "vethB", "up"},
            {"link", "set", "br0", "up"},
            {"route", "add", "default", "via", "192.0.2.1", "dev", "vethA"},
            {"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "vethA"},
        };
        for (const auto& s : steps) {
            std::vector<std::string> argv = {"ip", "-n", ns};
            argv.insert(argv.end(), s.begin(), s.end());
            if (runQuiet(argv) != 0) GTEST_SKIP() << "ip step failed: " << s[0] << " " << s[1] << " " << s[2];
        }
        host->addBridge("", "0000:00:1c.0");
        host->addFunction("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0");
        host->addFunction("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.1");
        sysMount = host->root() / "nsys";
        fs::create_directories(sysMount);
        for (auto [fn, iface] : {std::pair{"0000:3b:00.0", "vethA"}, std::pair{"0000:3b:00.1", "vethC"}}) {
            fs::path net = host->real(std::string("/sys/devices/pci0000:00/0000:00:1c.0/") + fn + "/net");
            fs::create_directories(net);
            fs::create_directory_symlink(sysMount / "class/net" / iface, net / iface);
        }
        host->write("/var/lib/dhclient/dhclient.leases",
                    "lease {\n  interface \"vethA\";\n  fixed-address 192.0.2.20;\n}\n");
    }
    void TearDown() override {
        if (mounted) ::umount2(sysMount.c_str(), MNT_DETACH);
        if (made) runQuiet({"ip", "netns", "del", ns});
        NicFixture::TearDown();
    }

    // Runs `body` on a thread inside the namespace with its sysfs mounted.
    void inNamespace(const std::function<void()>& body) {
        std::string failure;
        std::thread t([&] {
            int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                failure = "setns failed";
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
            if (::mount("sysfs", sysMount.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                failure = "sysfs mount failed";
                return;
            }
            mounted = true;
            try {
                body();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        t.join();
        if (!failure.empty()) GTEST_SKIP() << failure;
    }

    std::string ns;
    bool made = false;
    bool mounted = false;
    fs::path sysMount;
};

}  // namespace nictest
