/*
 * Platform-neutral base of the forwarding service: it adds createObject to the inherited method
 * table, hands out the instance itself, and refuses every set-up request, since it has no
 * forwarders.
 */
#include "lib/common/cdev/NetworkService.h"

#include <cstdio>

#include "lib/common/log/Logger.h"
#include "lib/common/text/StrUtil.h"

const MethodTable& NetworkService::methods() const {
    static const MethodTable t =
        MethodTable::inherit(BaseLibClass::methods()).call("createObject", &NetworkService::createObjectCall, 0, 4);
    return t;
}

NetworkService* NetworkService::createObject() {
    char addr[32];
    std::snprintf(addr, sizeof(addr), "%p", static_cast<void*>(this));
    LOG_INFO(Logger::getCommonLogger(), text::format("Created network service object %s", addr));
    return this;
}

Json NetworkService::createObjectCall(const CallArgs&) {
    createObject();
    return Json::array({0, "OK"});
}

// Ignores its arguments; the leading 1 marks failure, where createObjectCall answers 0.
Json NetworkService::setupNtkService(bool, bool, const Json&, std::optional<bool>, bool) {
    return Json::array({1, "Failed to manage network service."});
}
