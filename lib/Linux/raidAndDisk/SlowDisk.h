#pragma once
// The Linux side of the slow-disk detector: counters from /proc/diskstats
// (one search for all drives per sample) and the mount-option limit.
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/SlowDisk.h"

namespace Linux {

class SlowDisk : public ::SlowDisk, public Linux::BaseLibClass {
public:
    SlowDisk() = default;
    const MethodTable& methods() const override { return ::SlowDisk::methods(); }

    bool getDiskIOStat(StatTable& stats) override;
    bool checkSystemLimit(const std::string& driveName) override;
};

}  // namespace Linux
