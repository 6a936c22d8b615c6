#pragma once
// Linux classes of the update service's inventory and progress models.
#include "lib/common/upgrade/UpgradeResource.h"

namespace Linux {

// Model "FirmwareInventory": the "Firmware" section of UpgradeResource.ini.
class FirmwareInventory : public ::UpgradeResource {
public:
    FirmwareInventory() : ::UpgradeResource(FIRMWARE) {}
};

// Model "SoftwareInventory": the "Software" section, and the item words
// "getSoftwareList" and "getAsyncMaxNum".
class SoftwareInventory : public ::UpgradeResource {
public:
    SoftwareInventory() : ::UpgradeResource(SOFTWARE) {}
};

// Model "StatusInquiry": the SimpleUpdate slot's progress.
class StatusInquiry : public ::StatusInquiry {};

}  // namespace Linux

class ClassRegistry;
// Registers the models "FirmwareInventory", "SoftwareInventory" and
// "StatusInquiry".
void registerInventoryClasses(ClassRegistry& registry);
