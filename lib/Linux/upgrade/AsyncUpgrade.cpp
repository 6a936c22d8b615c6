/*
 * Joins the common asynchronous request classes to the Linux update engine and registers both
 * models.
 */
#include "lib/Linux/upgrade/AsyncUpgrade.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"

namespace Linux {

// Both bases bring a methods(), so the class has to choose one: the request class's table.
const MethodTable& AsyncUpgrade::methods() const { return ::AsyncUpgrade::methods(); }

// A worker of this same class keeps the Linux steps.
std::shared_ptr<::Upgrade> AsyncUpgrade::newWorker() const { return std::make_shared<AsyncUpgrade>(); }

const MethodTable& AsyncEffect::methods() const { return ::AsyncEffect::methods(); }

std::shared_ptr<::Upgrade> AsyncEffect::newWorker() const { return std::make_shared<AsyncEffect>(); }

}  // namespace Linux

void registerAsyncUpgradeClasses(ClassRegistry& registry) {
    registry.add<Linux::AsyncUpgrade>("lib.Linux.upgrade.AsyncUpgrade.AsyncUpgrade");
    registry.add<Linux::AsyncEffect>("lib.Linux.upgrade.AsyncEffect.AsyncEffect");
}
