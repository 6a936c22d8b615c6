/*
 * Registers the Linux log collector under its full class name.
 */
#include "lib/Linux/log/LogCollect.h"

void registerLogCollectClasses(ClassRegistry& registry) {
    registry.add<Linux::LogCollect>("lib.Linux.log.LogCollect.LogCollect");
}
