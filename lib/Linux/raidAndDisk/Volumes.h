#pragma once
// The Linux layer of the volumes: direct disks from sysfs as one-disk
// volumes (their state through a private Drives object), software RAID
// arrays from /proc/mdstat and "mdadm -D", and the md device names in /dev.
#include <memory>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/Volumes.h"

namespace Linux {

class Volumes : public ::Volumes, public Linux::BaseLibClass {
public:
    Volumes();
    Volumes(const Volumes& other);
    const MethodTable& methods() const override { return ::Volumes::methods(); }

    // Names of the entries of /dev that begin with "md", in directory order.
    static Json getSoftRaidMdItemList();

protected:
    Json directVolumeIds() override;
    Json mdstatText() override { return getMdstatFileCache(); }
    bool devicePathExists(const std::string& path) override { return pathExists(path); }
    Json diskNameByPort(const std::string& bdf, const std::string& port) override {
        return getDiskNameByPort(bdf, port);
    }
    Json pchDiskStatus(const std::string& devicePath) override;
    Json mdadmDetail(const std::string& devicePath) override;
    Json diskItemByName(const std::string& name) override { return getDiskItemByName(name, "PCH"); }

private:
    std::shared_ptr<Linux::Drives> drives_;
};

}  // namespace Linux
