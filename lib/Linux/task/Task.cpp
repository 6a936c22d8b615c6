/*
 * Registers the Linux Task class under its dotted model path.
 */
#include "lib/Linux/task/Task.h"

void registerTaskClasses(ClassRegistry& registry) {
    registry.add<Linux::Task>("lib.Linux.task.Task.Task");
}
