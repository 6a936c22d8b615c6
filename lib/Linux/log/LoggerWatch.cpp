/*
 * Offers start and stop of log housekeeping to the engine and registers both log services.
 */
#include "lib/Linux/log/LoggerWatch.h"

#include "lib/Linux/log/LogZip.h"

namespace Linux {

const MethodTable& LoggerWatch::methods() const {
    // The explicit class argument settles which overload is meant, as the using declarations add
    // further ones.
    static const MethodTable t = MethodTable::inherit(::BaseLibClass::methods())
                                     .request<LoggerWatch>("startRequest", &LoggerWatch::startRequest, 0, 4)
                                     .request<LoggerWatch>("stopRequest", &LoggerWatch::stopRequest, 0, 4);
    return t;
}

}  // namespace Linux

void registerLogClasses(ClassRegistry& registry) {
    registry.add<Linux::LoggerWatch>("lib.Linux.log.LoggerWatch.LoggerWatch");
    registry.add<Linux::LogZip>("lib.Linux.log.LogZip.LogZip");
}
