#pragma once
// Model "iSCSI", platform-neutral part: the attribute set and the no-driver
// reset. The Linux class (lib/Linux/HBAAndCNA/iSCSI.h) reads sysfs.
#include "lib/common/BaseLibManage/BaseLibClass.h"

class iSCSI : public virtual BaseLibClass {
public:
    iSCSI();

protected:
    void resetNoDriver();
};
