#pragma once
// Linux layer of the resource base class: finds the PCI functions of a
// model's class codes in sysfs, names them by the item-id grammar, validates
// ids from requests, names the disks attached directly to a SATA or SAS
// controller, and reads device facts (driver, serial and part number, PCIe
// link, interface flags, /proc/mdstat).
//
// Item ids:
//   - a PCI function on a root bus: its address ("0000:00:11.4");
//   - any other function: the bridge directly above it, "_", its address
//     ("0000:00:01.0_0000:01:00.0"), optionally behind a prefix and "_";
//   - a direct-attached disk: prefix, "_", controller address, "_", port word
//     ("PCH_0000:00:11.4_ata1"; port words ataN, hostN, diskN).
// Ids from requests are checked against this grammar before they reach a path.
//
// Paths kept in fields (PCIePath, _local_bdfPath) and handed between the
// operations are host paths as the kernel names them ("/sys/..."); every file
// access maps them through HostPath, so tests run on a fake host tree.
//
// Domain classes derive from this class (virtually, like the platform-neutral
// layer), usually beside a platform-neutral class of their own domain that
// derives virtually from ::BaseLibClass.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

namespace Linux {

class BaseLibClass : public virtual ::BaseLibClass {
public:
    static constexpr const char* PCI_PATH = "/sys/bus/pci/devices/";       // _local__pciPath
    static constexpr const char* AHCI_PATH = "/sys/bus/pci/drivers/ahci/";  // _local__ahciPath
    static constexpr const char* BDF_PATH_ATTR = "_local_bdfPath";
    static constexpr const char* LIB_CONFIG_FILE = "lib/Linux/config/lib.ini";

    // Interface flags of the kernel's interface request.
    static constexpr unsigned long SIOCGIFFLAGS_REQ = 35091;  // 0x8913
    static constexpr int IFF_MASTER_FLAG = 1024;              // 0x400
    static constexpr int IFF_SLAVE_FLAG = 2048;               // 0x800

    // The maker's PCI vendor id and the device ids of its FPGA cards, which
    // network and HBA lists leave out on request.
    static constexpr const char* MAKER_PCI_VENDOR_ID = "0x1f0a";
    static const std::vector<std::string>& makerFpgaDeviceIds();

    BaseLibClass();
    BaseLibClass(const BaseLibClass& other);
    ~BaseLibClass() override = default;

    // ---- id grammar ----
    // Domain, bus, device and function in lower-case hexadecimal: "0000:00:11.4".
    static bool isPciAddress(std::string_view text);
    // "ata" / "host" / "disk" followed by a decimal number.
    static bool isDiskPortWord(std::string_view text);
    // A kernel block device name (no "/", not "." or "..").
    static bool isBlockDeviceName(std::string_view text);
    // Kernel module name.
    static bool isModuleName(std::string_view text);

    // ---- host paths ----
    // The real path of a host path, as a host path ("/sys/devices/..."), or
    // nothing when it cannot be resolved.
    static std::optional<std::string> realPath(const std::string& hostPath);
    static bool pathExists(const std::string& hostPath);
    // Entry names of a host directory, sorted; nothing when it cannot be listed.
    static std::optional<std::vector<std::string>> listDir(const std::string& hostPath);
    // The components after the first "pci00" of a resolved path, split at "/"
    // (the first is the rest of the root bus's name); empty without "pci00".
    static std::vector<std::string> pciComponents(const std::string& resolvedPath);

    // ---- PCI discovery and ids ----
    // Fills VendorID, DeviceID, SubsystemVendorID, SubsystemDeviceID, Model
    // and Socket of the device at _local_bdfPath.
    void setVendorAndDeviceIDs();
    // True when the class value begins with one of the keys (plain text).
    static bool checkMeetClass(const std::string& classFilePath, const std::vector<std::string>& keys);
    // Records a PCI change: the next discovery takes a new class-value
    // snapshot and no cached discovery is used.
    static void setBdfRefreshTime();
    // Fills items with the ids of the functions of the model's class codes.
    // Cached per object and arguments until the next PCI change.
    Json getBdfInfo(const Json& prefix = nullptr, bool lastCase = false, bool isDirectDisk = false,
                    const Json& ebdrvKey = nullptr) override;
    // The key list before ";" (or after it for the last case).
    static std::string getKeyStr(const std::string& keyText, bool lastCase = false, const Json& ebdrvKey = nullptr);
    // Lists the functions whose class value begins with one of the keys
    // before ";" (fresh reads); also sets VendorID.
    void getBdfInfoByIDs();
    // Appends the id of a resolved device path (with optional prefix).
    void addItems(const std::string& resolvedPath, const Json& prefix = nullptr);
    // True when the id names a present device of the model's class; fills the
    // identity fields.
    Json checkBdf(const Json& item, const Json& prefix = nullptr, bool lastCase = false,
                  bool isDirectDisk = false) override;
    // Adjusted ids for the maker's network cards; drops its FPGA cards when asked.
    void changeBdfList(bool isFpga = false);

    // ---- direct-attached disks ----
    Json getAhciBdfInfo() override;
    static std::vector<std::string> getDiskPathByBDF(const std::string& text);
    static std::string getDiskFullHostPath(const std::string& bdf, const std::string& port);
    Json getDiskItemByName(const std::string& name, const std::string& prefix = "PCH");
    static std::string getDiskPortInfoByPhyPort(const std::string& bdf, const std::string& phyNumber);
    // [port number, block device name], or an empty list.
    static Json getDiskNameByPort(const std::string& bdf, const std::string& port);
    static Json getHostTargetDiskItemName(const std::vector<std::string>& parts, int index);
    int getBdfIndex(const std::vector<std::string>& parts, bool lastCase = true);
    // [port word, controller address], each null when not found.
    Json getDiskItemNameByBDF(const std::string& resolvedPath);
    void getDirectDiskList(const std::string& classLine, const Json& prefix);

    // ---- device facts ----
    // [driver name, driver version].
    Json getDriverNameAndVersion();
    void setSerialAndPartNumber();
    void setPCIeTypeAndLanes() override;
    Json getBdfUsedByQueryPCIe();
    std::string getLspciInfo(const std::string& bdf, const Json& arg = nullptr);
    // The table of lib/Linux/config/lib.ini.
    Json getLibConfigInfo() override;
    static Json loadLibConfigInfo();
    Json getManufacturerInfo(const Json& vendorId);
    static bool isIfaceFlags(const std::string& ifName, int flag);
    static bool isIfaceSlave(const std::string& ifName);
    static bool isIfaceMaster(const std::string& ifName);
    // /proc/mdstat at most 5 s old, or null.
    static Json getMdstatFileCache();

    // The sysfs directory of the current device ("" until checkBdf).
    std::string bdfPath() const;

    // Test seam: forgets the snapshot, the times, the AHCI list, the
    // controller position and the mdstat copy.
    static void resetLinuxStateForTest();

protected:
    // Re-initialisation keeps every field of a Linux-layer object.
    void initCommonFields(bool reInit) override;

private:
    // Discovery cache of this object: per argument set, the items and the
    // time they were stored.
    struct DiscoveryCache {
        DiscoveryCache() = default;
        DiscoveryCache(const DiscoveryCache& o);
        DiscoveryCache& operator=(const DiscoveryCache& o);
        mutable std::mutex mutex;
        std::map<std::string, std::pair<Json, double>> entries;
    };
    void discover(const Json& prefix, bool lastCase, bool isDirectDisk, const Json& ebdrvKey);

    DiscoveryCache cache_;
};

}  // namespace Linux
