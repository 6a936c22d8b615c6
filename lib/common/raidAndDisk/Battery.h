#pragma once
// Model "Battery": the cache-protection battery unit of one RAID controller,
// read through the disk library. One item per controller, addressed by the
// controller's item id; no list read.
#include <optional>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskLibRecords.h"

class Battery : public virtual BaseLibClass {
public:
    static constexpr const char* TYPE_TABLE = "lib/common/config/BbuTypeMap.ini";

    Battery();
    const MethodTable& methods() const override;

    // The full read: the refresh, then the identity from the record held.
    // Nothing at all while advanced controller queries are not supported.
    Json getAllInfo(const CallArgs& args);
    // The refresh of the changing values: [code, message].
    Json getDynamicInfo(const CallArgs& args);

    // The battery type name of a type code ("UNKNOWN BBU TYPE" when the table
    // is missing or has no entry).
    static std::string batteryTypeName(int type);
    // Test seam: forgets the type table.
    static void resetForTest();

private:
    std::optional<disklib::DISK_BATTERY_INFO_S> record_;
};
