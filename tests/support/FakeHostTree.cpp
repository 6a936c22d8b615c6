/*
 * Builds PCI functions, driver bindings and disks as directories, small files and relative links
 * below one temporary directory. A function has to be added first: addFunction leaves a link under
 * /sys/bus/pci/devices, and bindDriver, removeFunction and the disk builders read it back through
 * devicePath to find where to work. Paths stay host paths until real() maps them into the tree.
 * The destructor sets HostPath to "/" and not to an earlier root, so two trees must not overlap in
 * time.
 */
#include "tests/support/FakeHostTree.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "lib/common/host/HostPath.h"

namespace fs = std::filesystem;

namespace {
std::atomic<int> g_counter{0};
}

FakeHostTree::FakeHostTree(const std::string& tag) {
    // The process id keeps test processes apart and the counter keeps trees of one process apart:
    // the first tree with tag "nic" in process 4242 is olvu_host_4242_0_nic. What an earlier
    // process with the same id left there is removed next.
    root_ = fs::temp_directory_path() /
            ("olvu_host_" + std::to_string(getpid()) + "_" + std::to_string(g_counter++) + "_" + tag);
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/bus/pci/devices");
    fs::create_directories(root_ / "sys/bus/pci/drivers");
    fs::create_directories(root_ / "sys/block");
    fs::create_directories(root_ / "sys/module");
    fs::create_directories(root_ / "proc");
    HostPath::setRoot(root_.string());
}

FakeHostTree::~FakeHostTree() {
    HostPath::setRoot("/");
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Dropping the leading slash matters: joining an absolute path with operator/ would discard root_
// and name the machine's real /sys. The path must therefore start with "/"; an empty one makes
// substr throw.
fs::path FakeHostTree::real(const std::string& hostPath) const { return root_ / hostPath.substr(1); }

void FakeHostTree::write(const std::string& hostPath, const std::string& content) {
    fs::path p = real(hostPath);
    fs::create_directories(p.parent_path());
    // The temporary stream replaces earlier content and is closed at the end of the statement, so
    // a reader sees the new text at once.
    std::ofstream(p) << content;
}

void FakeHostTree::remove(const std::string& hostPath) { fs::remove_all(real(hostPath)); }

void FakeHostTree::symlink(const std::string& hostTarget, const std::string& hostLink) {
    fs::path link = real(hostLink);
    fs::create_directories(link.parent_path());
    // The link is relative so that it resolves inside the tree. For the link
    // /sys/bus/pci/devices/0000:00:01.0 to /sys/devices/pci0000:00/0000:00:01.0 it holds
    // ../../../devices/pci0000:00/0000:00:01.0.
    fs::path rel = fs::path(hostTarget).lexically_relative(fs::path(hostLink).parent_path());
    // create_symlink fails on an existing name, so an old link goes first and a repeated call
    // replaces it.
    fs::remove(link);
    fs::create_symlink(rel, link);
}

std::string FakeHostTree::devicePath(const std::string& address) const {
    fs::path link = real("/sys/bus/pci/devices/" + address);
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) throw std::runtime_error("no such function: " + address);
    // The stored target is relative to the link's directory; joining the two and folding the ".."
    // parts gives back the host path that addFunction returned.
    return (fs::path("/sys/bus/pci/devices") / target).lexically_normal().string();
}

// For the root bus, the domain is the text before the first colon and the bus the two characters
// after it: 0000:3b:00.0 goes to /sys/devices/pci0000:3b/0000:3b:00.0.
std::string FakeHostTree::addFunction(const std::string& parent, const std::string& address, const FakePciIds& ids) {
    std::string dir;
    if (parent.empty()) {
        // Root bus "pci<domain>:<bus>" of the address.
        dir = "/sys/devices/pci" + address.substr(0, address.find(':')) + ":" +
              address.substr(address.find(':') + 1, 2) + "/" + address;
    } else {
        dir = parent + "/" + address;
    }
    write(dir + "/class", ids.cls + "\n");
    write(dir + "/vendor", ids.vendor + "\n");
    write(dir + "/device", ids.device + "\n");
    write(dir + "/subsystem_vendor", ids.subVendor + "\n");
    write(dir + "/subsystem_device", ids.subDevice + "\n");
    write(dir + "/numa_node", ids.numaNode + "\n");
    symlink(dir, "/sys/bus/pci/devices/" + address);
    return dir;
}

std::string FakeHostTree::addBridge(const std::string& parent, const std::string& address) {
    FakePciIds ids;
    ids.cls = "0x060400";
    ids.vendor = "0x8086";
    ids.device = "0x2030";
    return addFunction(parent, address, ids);
}

// The result keeps the order of `downstream`, so entry i is the parent to pass for a function
// behind port i.
std::vector<std::string> FakeHostTree::addSwitch(const std::string& parent, const std::string& upstream,
                                                 const std::vector<std::string>& downstream) {
    std::string up = addBridge(parent, upstream);
    std::vector<std::string> out;
    for (const auto& d : downstream) out.push_back(addBridge(up, d));
    return out;
}

void FakeHostTree::bindDriver(const std::string& address, const std::string& driver,
                              const std::string& moduleVersion) {
    // Resolved before anything is written: an address that was not added throws and leaves the
    // tree unchanged.
    const std::string dev = devicePath(address);
    const std::string drvDir = "/sys/bus/pci/drivers/" + driver;
    fs::create_directories(real(drvDir));
    // Plain files: what is written to them is just stored, and no link changes. Binding another
    // function to the same driver empties them again.
    write(drvDir + "/bind", "");
    write(drvDir + "/unbind", "");
    symlink(dev, drvDir + "/" + address);
    symlink(drvDir, dev + "/driver");
    const std::string modDir = "/sys/module/" + driver;
    fs::create_directories(real(modDir));
    symlink(modDir, drvDir + "/module");
    symlink(drvDir, modDir + "/drivers/pci:" + driver);
    if (!moduleVersion.empty()) write(modDir + "/version", moduleVersion + "\n");
}

void FakeHostTree::removeFunction(const std::string& address) {
    const std::string dev = devicePath(address);
    // The directory was resolved through the bus link, so the link goes last; fs::remove takes the
    // link itself, even with its target gone.
    fs::remove_all(real(dev));
    fs::remove(real("/sys/bus/pci/devices/" + address));
}

std::string FakeHostTree::addBlock(const std::string& dir, const std::string& name) {
    const std::string blockDir = dir + "/block/" + name;
    // Writing this file also creates the block directory that the link then points to. The number
    // is the same for each disk, so tests cannot tell disks apart by it.
    write(blockDir + "/dev", "8:0\n");
    symlink(blockDir, "/sys/block/" + name);
    return blockDir;
}

std::string FakeHostTree::addAtaDisk(const std::string& controller, int ata, int host, const std::string& name) {
    const std::string h = std::to_string(host);
    const std::string dir = devicePath(controller) + "/ata" + std::to_string(ata) + "/host" + h + "/target" + h +
                            ":0:0/" + h + ":0:0:0";
    return addBlock(dir, name);
}

std::string FakeHostTree::addHostDisk(const std::string& controller, int host, const std::string& name) {
    const std::string h = std::to_string(host);
    const std::string dir = devicePath(controller) + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0";
    return addBlock(dir, name);
}

// The port number also serves as the SCSI target, so disks of one host need different ports. Host
// 2, port 1, phy 4 without expander gives host2/port-2:1/end_device-2:1/target2:0:1/2:0:1:0, with
// phy-2:4 beside the end device.
std::string FakeHostTree::addSasDisk(const std::string& controller, int host, int port, int phy,
                                     const std::string& name, bool expander) {
    const std::string h = std::to_string(host);
    const std::string hostDir = devicePath(controller) + "/host" + h;
    std::string portDir = hostDir + "/port-" + h + ":" + std::to_string(port);
    std::string endDevice = "end_device-" + h + ":" + std::to_string(port);
    if (expander) {
        // The host port leads to an expander; the disk hangs off one of its ports.
        portDir = hostDir + "/port-" + h + ":0/expander-" + h + ":0/port-" + h + ":0:" + std::to_string(port);
        endDevice = "end_device-" + h + ":0:" + std::to_string(port);
        write(portDir + "/phy-" + h + ":0:" + std::to_string(phy) + "/sas_phy/phy-" + h + ":0:" +
                  std::to_string(phy) + "/uevent",
              "");
    } else {
        write(portDir + "/phy-" + h + ":" + std::to_string(phy) + "/sas_phy/phy-" + h + ":" + std::to_string(phy) +
                  "/uevent",
              "");
    }
    const std::string dir = portDir + "/" + endDevice + "/target" + h + ":0:" + std::to_string(port) + "/" + h +
                            ":0:" + std::to_string(port) + ":0";
    return addBlock(dir, name);
}
