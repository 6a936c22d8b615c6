#pragma once
// The Linux layer of the drives: direct-attached disks from sysfs, device
// state and size files, the WWN links under /dev/disk/by-id and the md member
// state and rebuild progress from /proc/mdstat and "mdadm".
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/RebuildState.h"

namespace Linux {

class Drives : public ::Drives, public Linux::BaseLibClass {
public:
    static constexpr const char* BY_ID = "/dev/disk/by-id/";

    Drives() = default;
    const MethodTable& methods() const override { return ::Drives::methods(); }

protected:
    Json directDriveIds() override;
    bool checkDirectDrive(const std::string& id) override;
    Json diskNameByPort(const std::string& bdf, const std::string& port) override {
        return getDiskNameByPort(bdf, port);
    }
    std::optional<std::string> hostFile(const std::string& path) override;
    std::optional<std::string> deviceByWwn(const std::string& guid) override;
    std::string mdMemberState(const std::string& name) override;
    Json rebuildInfoByDiskId(const std::string& id) override;
};

class RebuildState : public ::RebuildState, public Linux::BaseLibClass {
public:
    RebuildState() = default;
    const MethodTable& methods() const override { return ::RebuildState::methods(); }

    // [progress text, 1] while the direct-attached drive (by its cached
    // document's OS device) rebuilds as a whole-disk md member, else null.
    static Json getRebuildInfoByDiskId(const std::string& id);

protected:
    Json rebuildInfoByDiskId(const std::string& id) override { return getRebuildInfoByDiskId(id); }
};

}  // namespace Linux
