#pragma once
// The Linux layer of the controller event pass: the md device names in /dev,
// the offline test of a drive's device through sysfs, and the controller
// and direct-disk lists from the PCI discovery.
#include <memory>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/DiskEvent.h"

namespace Linux {

class DiskEvent : public ::DiskEvent, public Linux::BaseLibClass {
public:
    DiskEvent();
    DiskEvent(const DiskEvent& other);
    const MethodTable& methods() const override { return ::DiskEvent::methods(); }

protected:
    Json mdItemList() override;
    Json offlineStatus(const Json& osDriveName) override;
    Json controllerList() override;
    Json pchDiskList() override;

private:
    std::shared_ptr<Linux::Drives> drives_;
};

}  // namespace Linux
