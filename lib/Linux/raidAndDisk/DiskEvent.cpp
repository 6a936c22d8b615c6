/*
 * Answers the hooks of the shared disk event pass on Linux, using its own Drives object, the soft
 * RAID volumes and the PCI discovery.
 */
#include "lib/Linux/raidAndDisk/DiskEvent.h"

#include "lib/Linux/raidAndDisk/Volumes.h"

namespace Linux {

DiskEvent::DiskEvent() : drives_(std::make_shared<Linux::Drives>()) {}

DiskEvent::DiskEvent(const DiskEvent& other)
    : ::BaseLibClass(other), ::DiskEvent(other), Linux::BaseLibClass(other),
      drives_(std::make_shared<Linux::Drives>()) {}

Json DiskEvent::mdItemList() { return Linux::Volumes::getSoftRaidMdItemList(); }

Json DiskEvent::offlineStatus(const Json& osDriveName) { return drives_->getDiskOfflineStatus(osDriveName); }

// getBdfInfo leaves its result in items, so the ids are copied out and items is emptied again.
Json DiskEvent::controllerList() {
    getBdfInfo();
    Json ids = items();
    setItems(Json::array());
    return ids;
}

Json DiskEvent::pchDiskList() {
    getBdfInfo("PCH", true, true);
    Json ids = items();
    setItems(Json::array());
    return ids;
}

}  // namespace Linux
