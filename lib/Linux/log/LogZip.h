#pragma once
// Linux layer of the log archiving service (model "LogZip"): the service's
// start and stop for the engine. The archiving itself is platform-neutral.
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/log/LogZip.h"

namespace Linux {

// The engine makes a fresh object for every request, so construction does
// nothing: the settings are read by the START that uses them (a STOP needs
// none), and the schedule with its thread is class-wide, so the STOP of one
// object cancels what the START of another scheduled.
class LogZip : public ::BaseLibClass {
public:
    LogZip() : ::BaseLibClass(::BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    // Reads "config/archive.cfg" and schedules the first run; settings that
    // stop short of the start time fail the request.
    Json startRequest(const CallArgs& args);
    // Cancels the schedule.
    Json stopRequest(const CallArgs& args);
};

}  // namespace Linux
