#pragma once
// Model "RebuildState": whether one drive is being rebuilt and how far the
// rebuild has got. The item is a drive id: a drive behind a RAID controller
// reads its library record; a directly attached disk that is a whole-disk
// member of a software RAID array reads the array's detail.
#include "lib/common/BaseLibManage/BaseLibClass.h"

class RebuildState : public virtual BaseLibClass {
public:
    RebuildState();
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

protected:
    // [progress text, 1] while the direct-attached drive rebuilds in an md
    // array, else null.
    virtual Json rebuildInfoByDiskId(const std::string& id) { return nullptr; }
};
