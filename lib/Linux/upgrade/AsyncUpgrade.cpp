#include "lib/Linux/upgrade/AsyncUpgrade.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"

namespace Linux {

const MethodTable& AsyncUpgrade::methods() const { return ::AsyncUpgrade::methods(); }

std::shared_ptr<::Upgrade> AsyncUpgrade::newWorker() const { return std::make_shared<AsyncUpgrade>(); }

const MethodTable& AsyncEffect::methods() const { return ::AsyncEffect::methods(); }

std::shared_ptr<::Upgrade> AsyncEffect::newWorker() const { return std::make_shared<AsyncEffect>(); }

Json AsyncEffect::execActive() {
    const std::string method = field("ActiveMethod");
    std::vector<std::string> cmd;
    if (method == Command::m_OSRestart) {
        cmd = {"reboot"};
    } else if (method == Command::m_ServerRestart) {
        cmd = {"shutdown", "-r", "now"};
    } else if (method == Command::m_OlvuImmediately) {
        return Json::array({CommonMethods::OK, "Active command send successfully."});
    } else {
        return Json::array(
            {CommonMethods::ERROR, text::format("ActiveMethod:%s is not supported.", method.c_str())});
    }
    Json ret = execUpgradeCommand(cmd);
    if (ret[0] != 0) {
        LOG_ERROR(Logger::getCommonLogger(),
                  text::format("Active command:\"%s\" send failed, message:%s.", text::join(cmd, " ").c_str(),
                               text::pyStr(ret[1]).c_str()));
        return Json::array({CommonMethods::ERROR, "Active command send failed."});
    }
    LOG_INFO(Logger::getCommonLogger(),
             text::format("Active command:\"%s\" send successfully.", text::join(cmd, " ").c_str()));
    return Json::array({CommonMethods::OK, "Active command send successfully."});
}

}  // namespace Linux

void registerAsyncUpgradeClasses(ClassRegistry& registry) {
    registry.add<Linux::AsyncUpgrade>("lib.Linux.upgrade.AsyncUpgrade.AsyncUpgrade");
    registry.add<Linux::AsyncEffect>("lib.Linux.upgrade.AsyncEffect.AsyncEffect");
}
