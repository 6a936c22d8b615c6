#pragma once
// Linux layer of the log housekeeping service: names the system "Linux".
#include "lib/common/log/LoggerWatch.h"

namespace Linux {

class LoggerWatch : public ::LoggerWatch {
protected:
    void setOSType() override { publishOSType(OS_TYPE_LINUX); }
};

}  // namespace Linux
