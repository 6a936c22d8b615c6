#pragma once
// A fake host tree for tests: a temporary directory laid out like the parts
// of /sys and /proc that the agent reads, with the same symlink shapes as a
// real machine. Creating one points HostPath at it; destroying it points
// HostPath back at "/" and removes the tree.
//
// PCI functions live under /sys/devices/pci<domain>:<bus>/..., reached
// through /sys/bus/pci/devices/<address> -> ../../../devices/...; block
// devices through /sys/block/<name> -> ../devices/.../block/<name>.
// Paths taken and returned by the builder are host paths ("/sys/...").
#include <filesystem>
#include <string>
#include <vector>

struct FakePciIds {
    std::string cls = "0x020000";
    std::string vendor = "0x1af4";
    std::string device = "0x1000";
    std::string subVendor = "0x1af4";
    std::string subDevice = "0x0001";
    std::string numaNode = "-1";
};

class FakeHostTree {
public:
    // The root directory's name holds `tag`; it never contains "pci00".
    explicit FakeHostTree(const std::string& tag);
    ~FakeHostTree();
    FakeHostTree(const FakeHostTree&) = delete;
    FakeHostTree& operator=(const FakeHostTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The real path of a host path inside the tree.
    std::filesystem::path real(const std::string& hostPath) const;

    // A PCI function below `parent` (the host path of its bridge, or "" for
    // the root bus of the address's domain and bus 00). Returns its device
    // directory ("/sys/devices/pci0000:00/.../<address>").
    std::string addFunction(const std::string& parent, const std::string& address, const FakePciIds& ids = {});
    // A bridge (root port, PCIe-to-PCI bridge, switch port): class 0x060400.
    std::string addBridge(const std::string& parent, const std::string& address);
    // A switch: its upstream port below `parent` and the downstream ports
    // below that. Returns the downstream ports' directories.
    std::vector<std::string> addSwitch(const std::string& parent, const std::string& upstream,
                                       const std::vector<std::string>& downstream);
    // Binds a function to a driver: <dev>/driver, /sys/bus/pci/drivers/<drv>/<address>,
    // the driver's module link and /sys/module/<module>/version (when given).
    void bindDriver(const std::string& address, const std::string& driver, const std::string& moduleVersion = "");
    // Removes a function's directory and its /sys/bus/pci/devices link.
    void removeFunction(const std::string& address);

    // A SATA disk: <controller>/ata<ata>/host<host>/target<host>:0:0/<host>:0:0:0/block/<name>.
    std::string addAtaDisk(const std::string& controller, int ata, int host, const std::string& name);
    // A disk of a SCSI host right below the controller:
    // <controller>/host<host>/target<host>:0:0/<host>:0:0:0/block/<name>.
    std::string addHostDisk(const std::string& controller, int host, const std::string& name);
    // A SAS disk on PHY `phy` of host `host`: the port directory
    // host<h>/port-<h>:<port>/ holds phy-<h>:<phy> and end_device-<h>:<port>/...;
    // with `expander` the disk sits behind expander-<h>:0/port-<h>:0:<port>/.
    std::string addSasDisk(const std::string& controller, int host, int port, int phy, const std::string& name,
                           bool expander = false);

    // Writes a file (parents created).
    void write(const std::string& hostPath, const std::string& content);
    void remove(const std::string& hostPath);

private:
    std::string devicePath(const std::string& address) const;
    void symlink(const std::string& hostTarget, const std::string& hostLink);
    std::string addBlock(const std::string& dir, const std::string& name);

    std::filesystem::path root_;
};
