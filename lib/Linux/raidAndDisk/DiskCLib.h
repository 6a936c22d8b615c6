#pragma once
// The disk library binding of the Linux layer: the platform-neutral binding
// as it is.
#include "lib/common/raidAndDisk/DiskCLib.h"

namespace Linux {

class DiskCLib : public ::DiskCLib {
public:
    DiskCLib() = default;
};

}  // namespace Linux
