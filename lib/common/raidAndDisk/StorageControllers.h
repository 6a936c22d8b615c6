#pragma once
// Model "StorageControllers": the host's RAID and SAS controllers as PCI
// items, plus one pseudo controller for the kernel's software RAID arrays,
// with identity, firmware, driver, cache memory counters, temperature and
// feature flags from "bin/storcli64", sysfs or the disk library.
//
// It is also the storage subsystem's anchor: the first object of the process
// creates the disk-library binding and is registered with it
// (BaseLibClass::setRaidObjInfo); the other storage collectors ask the
// registered object which library controller id belongs to which item,
// whether the controllers support RAID queries, and which drive ids the
// software RAID members get. Its service start parks or restores the
// storelib files, loads the controller model table and initialises the disk
// library; its stop cleans the library up.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskLibRecords.h"

class DiskCLib;

class StorageControllers : public virtual BaseLibClass {
public:
    static constexpr const char* SoftwareRaidBDF = "0000:00:00.0";
    static constexpr const char* MODEL_TABLE = "lib/common/config/RaidModelMap.ini";
    static constexpr const char* STORCLI = "bin/storcli64";

    StorageControllers();

    const MethodTable& methods() const override;

    // Without an item the list read (fills items); with one, getDynamicInfo.
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    // Always [200, "Initialize disk library successfully."] or
    // [200, "Initialize disk library failed."].
    Json startRequest(const CallArgs& args);
    // Always [200, "Cleanup disk library successfully."].
    Json stopRequest(const CallArgs& args);

    // ---- shared answers (on the registered object or the class) ----
    // The library controller id of a controller item: null when the
    // controller map cannot be read, -1 when no controller matches.
    Json getAdIdByBdf(const std::string& bdf);
    // The controller item of a library controller id, or nothing.
    std::optional<std::string> getAdBdfById(uint32_t adId);
    static bool getDiskInitOK();
    // A value that is not a boolean is ignored.
    static void setDiskInitOK(const Json& value);
    // False when any listed controller lacks RAID query support.
    bool isAllRaidSupported();
    // False without a registered controller object or when any listed
    // controller lacks advanced support.
    static bool getAdvancedSupport();
    static bool supportPDTemp(uint32_t adId);
    static void setAdSupportTemperature(uint32_t adId, bool support);
    static std::set<std::string> getAdITBdfSet();
    static void addAdITBdfSet(const Json& item);
    // The software RAID member id of a direct-disk drive id (allocated on
    // first use, numbered from 100), and back.
    static std::string getMDRaidDriveID(const std::string& driveId);
    static std::optional<std::string> getPCHDriveID(const std::string& mdDriveId);
    static bool isBbuSupported(const Json& vendor, const Json& device, const Json& subVendor, const Json& subDevice);
    // The model name of the table, or null (also before the table is loaded).
    static Json getModel(const Json& vendor, const Json& device, const Json& subVendor, const Json& subDevice);
    static Json getManufacturer(const Json& vendor);
    // Loads the model table once per process (an absent file marks it
    // unreadable for good; a file that is not JSON throws).
    static void loadModelTable();

    // The registered controller object and binding (null before the first
    // construction of the Linux class).
    static std::shared_ptr<StorageControllers> registered();
    static std::shared_ptr<DiskCLib> diskLib();

    // Test seam: forgets every class-wide table, map, flag and count.
    static void resetForTest();

protected:
    // ---- what the Linux layer adds ----
    // True when /proc/mdstat lists an md array.
    virtual bool mdArrayExists() { return false; }
    // [driver name, driver version] of the controller.
    virtual Json driverNameAndVersion() { return Json::array({nullptr, nullptr}); }
    // Content of the first file matching host*/scsi_host/host*/<name> under
    // the controller's sysfs directory; nothing when there is none.
    virtual std::optional<std::string> scsiHostFile(const std::string& name) { return std::nullopt; }
    // Parks the storelib files when no RAID-class function exists, restores
    // them when one does.
    virtual void checkRaidExist() {}

    // The tool read: [code, message].
    Json getRaidInfoByTools();
    void setFromAdapterInfo(const disklib::DISK_ADAPTOR_INFO_S& info);
    void applySerial(const Json& value);
    Json nvdataVersion(const std::optional<std::string>& decoded) const;
    void buildAdSupportInfo();
    // The controller items: the cached list, else a fresh scan.
    Json controllerItems();
};
