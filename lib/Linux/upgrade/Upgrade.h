#pragma once
// Linux layer of the update engine: ISO images are mounted and copied out.
#include "lib/common/upgrade/Upgrade.h"

namespace Linux {

class Upgrade : public ::Upgrade {
public:
    Upgrade();
    // Mounts the ".iso" image on the task's mount point (releasing a mount
    // left there by an earlier run), copies its whole tree into upgradePath
    // and unmounts it. [200, text] or the failing step's pair.
    Json unzipUpgradeFile() override;
};

}  // namespace Linux
