#pragma once
// Model "DateTime": the host's local date and time with its UTC offset.
#include "lib/common/BaseLibManage/BaseLibClass.h"

class DateTime : public BaseLibClass {
public:
    static constexpr const char* TIMEFORMAT = "%Y-%m-%dT%T";  // _local__TIMEFORMAT

    DateTime();

    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    // DateTime: local time in _local__TIMEFORMAT followed by the offset.
    Json getDynamicInfo(const CallArgs& args);
};
