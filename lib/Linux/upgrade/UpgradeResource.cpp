/*
 * Registers the Linux inventory and progress classes; StatusInquiry has a module path of its own,
 * though declared beside the others.
 */
#include "lib/Linux/upgrade/UpgradeResource.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"

void registerInventoryClasses(ClassRegistry& registry) {
    registry.add<Linux::FirmwareInventory>("lib.Linux.upgrade.UpgradeResource.FirmwareInventory");
    registry.add<Linux::SoftwareInventory>("lib.Linux.upgrade.UpgradeResource.SoftwareInventory");
    registry.add<Linux::StatusInquiry>("lib.Linux.upgrade.StatusInquiry.StatusInquiry");
}
