#pragma once
// Small text rules shared by the FC, FCoE, iSCSI and NVMe collectors.
#include "lib/common/text/Json.h"

class HBAMethodsClass {
public:
    // A WWN as "XX:XX:...": upper case, a leading "0X" dropped; null for
    // null and for a text of only "0" or only "F" digits.
    static Json handleWWN(const Json& text);
    // A colon after every two characters, none at the end; a text shorter
    // than 3 characters is returned unchanged.
    static std::string handleStr(const std::string& text);
};
