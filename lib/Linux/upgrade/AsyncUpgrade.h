#pragma once
// Linux layer of the asynchronous and effective updates: the request logic
// of the common classes over the Linux update engine (ISO unpacking, the
// free-space query, the installers and the restart commands).
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/common/upgrade/AsyncEffect.h"
#include "lib/common/upgrade/AsyncUpgrade.h"

namespace Linux {

class AsyncUpgrade : public ::AsyncUpgrade, public Linux::Upgrade {
public:
    const MethodTable& methods() const override;

protected:
    std::shared_ptr<::Upgrade> newWorker() const override;
};

class AsyncEffect : public ::AsyncEffect, public Linux::Upgrade {
public:
    const MethodTable& methods() const override;

protected:
    std::shared_ptr<::Upgrade> newWorker() const override;
};

}  // namespace Linux

class ClassRegistry;
// Registers models "AsyncUpgrade" and "AsyncEffect".
void registerAsyncUpgradeClasses(ClassRegistry& registry);
