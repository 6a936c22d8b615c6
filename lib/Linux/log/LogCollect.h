#pragma once
// Linux layer of log collection (model "LogCollect"): the engine names this
// class; the collection itself is platform-neutral.
#include "lib/common/log/LogCollect.h"

class ClassRegistry;

namespace Linux {

class LogCollect : public ::LogCollect {
public:
    LogCollect() = default;

protected:
    std::shared_ptr<::LogCollect> newObject() const override { return std::make_shared<LogCollect>(); }
};

}  // namespace Linux

// Registers model LogCollect ("lib.Linux.log.LogCollect.LogCollect").
void registerLogCollectClasses(ClassRegistry& registry);
