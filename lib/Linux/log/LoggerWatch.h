#pragma once
// Linux layer of the log housekeeping service (model "LoggerWatch"): names
// the system "Linux" and offers the service's start and stop to the engine.
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/log/LoggerWatch.h"

namespace Linux {

// The engine makes a fresh object for every request; the threads and the
// published values are class-wide, so the STOP of one object ends the threads
// that the START of another began.
class LoggerWatch : public ::LoggerWatch, public ::BaseLibClass {
public:
    LoggerWatch() : ::BaseLibClass(::BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    using ::LoggerWatch::startRequest;
    using ::LoggerWatch::stopRequest;
    // The model's startRequest and stopRequest (request body only).
    Json startRequest(const CallArgs& args) { return ::LoggerWatch::startRequest(args.data); }
    Json stopRequest(const CallArgs& args) { return ::LoggerWatch::stopRequest(args.data); }

protected:
    void setOSType() override { publishOSType(OS_TYPE_LINUX); }
};

}  // namespace Linux

class ClassRegistry;
// Registers the log services: the models LoggerWatch
// ("lib.Linux.log.LoggerWatch.LoggerWatch") and LogZip
// ("lib.Linux.log.LogZip.LogZip").
void registerLogClasses(ClassRegistry& registry);
