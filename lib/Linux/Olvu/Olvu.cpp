/*
 * Binds two dotted class-path strings to the Linux model types in the registry.
 */
#include "lib/Linux/Olvu/Olvu.h"

void registerOlvuClasses(ClassRegistry& registry) {
    registry.add<Linux::Olvu>("lib.Linux.Olvu.Olvu.Olvu");
    registry.add<Linux::DateTime>("lib.Linux.Olvu.DateTime.DateTime");
}
