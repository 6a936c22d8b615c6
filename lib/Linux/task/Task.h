#pragma once
// Linux layer of model "Task": the common task logic serves as it is.
#include "lib/common/task/Task.h"

namespace Linux {

class Task : public ::Task {
public:
    Task() = default;
};

}  // namespace Linux

class ClassRegistry;
// Registers model "Task" ("lib.Linux.task.Task.Task").
void registerTaskClasses(ClassRegistry& registry);
