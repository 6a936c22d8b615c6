#pragma once
// The Linux layer of the storage controllers and their batteries: driver
// facts and firmware files from sysfs, software RAID arrays from
// /proc/mdstat, the parking of the storelib files, and the registration of
// the first controller object with the disk-library binding.
#include <memory>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/Battery.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

namespace Linux {

class StorageControllers : public ::StorageControllers, public Linux::BaseLibClass {
public:
    static constexpr const char* BACKUP_DIR = "storelib_bakcup";

    StorageControllers() = default;
    const MethodTable& methods() const override { return ::StorageControllers::methods(); }

    // A new object; the first construction of the process also creates the
    // disk-library binding and registers it with a controller object of its
    // own.
    static std::shared_ptr<StorageControllers> create();

protected:
    bool mdArrayExists() override;
    Json driverNameAndVersion() override { return getDriverNameAndVersion(); }
    std::optional<std::string> scsiHostFile(const std::string& name) override;
    void checkRaidExist() override;
};

class Battery : public ::Battery, public Linux::BaseLibClass {
public:
    Battery() = default;
    const MethodTable& methods() const override { return ::Battery::methods(); }
};

}  // namespace Linux

class ClassRegistry;
// Registers the models "StorageControllers", "Battery", "Drives", "RebuildState", "Volumes",
// "ErrorCodes" and "DiskEvent".
void registerRaidAndDiskClasses(ClassRegistry& registry);
