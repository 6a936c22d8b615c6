/*
 * Builds the fake sysfs tree the InfiniBand tests run on and clears the models' shared state
 * before and after each test. SetUp prepares the base fixture first, then resets the state,
 * installs the class map, registers the classes and adds the root port. A test then calls addHca
 * to place functions below that port, and ibList to run the list read over them. The id constants
 * spell the port ids which that read returns for this layout, so tests use them for single reads.
 */
#pragma once
// Shared fixture of the InfiniBand tests: the Ethernet port fixture (fake
// host tree, fake clock, install root, fake tools) with the InfiniBand
// models registered, and a builder of InfiniBand functions in the fake tree.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/Linux/nic/Infiniband.h"
#include "lib/Linux/nic/InfinibandSff.h"
#include "tests/unit/nic/NicTestSupport.h"

namespace ibtest {

namespace fs = std::filesystem;

inline const char* kIbClassMap = R"({
    "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
    "Infiniband": {"class": "lib.Linux.nic.Infiniband.Infiniband", "keys": "0x0207"},
    "InfinibandSff": {"class": "lib.Linux.nic.InfinibandSff.InfinibandSff", "keys": ""},
    "InfinibandSffDiag": {"class": "lib.Linux.nic.InfinibandSff.InfinibandSffDiag", "keys": ""}
})";

inline const std::string kRootPort = "0000:80:01.0";
inline const std::string kFunction = "0000:81:00.0";
// A port id joins root port, function and port number with underscores:
// 0000:80:01.0_0000:81:00.0_1.
inline const std::string kPort1 = kRootPort + "_" + kFunction + "_1";
inline const std::string kPort2 = kRootPort + "_" + kFunction + "_2";

class IbFixture : public nictest::NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        ::Infiniband::resetInfinibandStateForTest();
        Linux::InfinibandSff::resetForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kIbClassMap));
        registerInfinibandClasses(LibAdapter::registry());
        // addHca creates its functions below this bridge, so parentDir has to keep naming the same
        // root port.
        host->addBridge("", kRootPort);
    }
    void TearDown() override {
        Linux::InfinibandSff::resetForTest();
        ::Infiniband::resetInfinibandStateForTest();
        NicFixture::TearDown();
    }

    std::string parentDir() const { return "/sys/devices/pci0000:80/" + kRootPort; }

    // An InfiniBand function below the root port with one HCA and its ports;
    // each interface is (name, dev_id, dev_port or "" for none).
    std::string addHca(const std::string& address, const std::string& hca, const std::vector<std::string>& ports,
                       const std::vector<std::vector<std::string>>& ifaces) {
        FakePciIds ids;
        ids.cls = "0x020700";
        ids.vendor = "0x15b3";
        ids.device = "0x101b";
        std::string dir = host->addFunction(parentDir(), address, ids);
        const std::string hdir = dir + "/infiniband/" + hca;
        host->write(hdir + "/node_guid", "0002:c903:00a0:5a7c\n");
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string p = hdir + "/ports/" + ports[i] + "/";
            // The last digit follows the position in the list: the first port ends in 5a7d, the
            // second in 5a7e, the third in 5a7f, and a fourth would repeat 5a7d.
            host->write(p + "gids/0", "fe80:0000:0000:0000:0002:c903:00a0:5a7" + std::string(1, "def"[i % 3]) + "\n");
            host->write(p + "lid", "0x" + std::to_string(i + 1) + "\n");
            host->write(p + "sm_lid", "0x1\n");
            host->write(p + "lid_mask_count", "0\n");
            host->write(p + "link_layer", "InfiniBand\n");
            host->write(p + "cap_mask", "0x2651e848\n");
            host->write(p + "phys_state", "5: LinkUp\n");
            host->write(p + "state", "4: ACTIVE\n");
        }
        fs::create_directories(host->real("/sys/class/infiniband"));
        // The parent directory has to exist before the link is made. A second call with the same
        // HCA name throws, because the link is already there.
        fs::create_directory_symlink(host->real(hdir), host->real("/sys/class/infiniband/" + hca));
        for (const auto& f : ifaces) {
            const std::string n = dir + "/net/" + f[0] + "/";
            host->write(n + "dev_id", f[1] + "\n");
            // Each entry needs three strings, since f[2] is read unchecked; an empty third one
            // leaves the dev_port file out.
            if (!f[2].empty()) host->write(n + "dev_port", f[2] + "\n");
            host->write(n + "address", "00:00:10:49:fe:80:00:00:00:00:00:00:00:02:c9:03:00:a0:5a:7d\n");
            host->write(n + "mtu", "2044\n");
            host->write(n + "speed", "100000\n");
            host->write(n + "duplex", "full\n");
        }
        return dir;
    }

    Json ibList() { return LibAdapter::libRESTfulGetInterface("Infiniband", true); }
};

}  // namespace ibtest
