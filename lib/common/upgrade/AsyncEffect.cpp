/*
 * Handles a request to put already installed updates into force by restarting. postRequest drives
 * the sequence: it binds the body, checks image type and restart mode against two fixed lists,
 * makes sure no upgrade is running and then calls execActive. The steps report [code, text] pairs,
 * and the first code other than 200 ends the request with that pair. The engine's lock is held
 * throughout, so the answer of isAllowEffect still holds for new requests when the restart command
 * goes out.
 */
#include "lib/common/upgrade/AsyncEffect.h"

#include <algorithm>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {


// The is_string test must come first, because get<std::string> throws on another JSON type. A
// number such as 5 therefore counts as not listed.
bool isIn(const std::vector<std::string>& list, const Json& v) {
    return v.is_string() && std::find(list.begin(), list.end(), v.get<std::string>()) != list.end();
}

}  // namespace

// An effective update creates no task, so TaskId starts out as null.
AsyncEffect::AsyncEffect() { setAttr("TaskId", nullptr); }

const MethodTable& AsyncEffect::methods() const {
    static const MethodTable table = MethodTable().request("postRequest", &AsyncEffect::postRequest, 0, 1);
    return table;
}

const std::vector<std::string>& AsyncEffect::effectKeys() {
    static const std::vector<std::string> keys{"ImageType", "ActiveMethod", "Parameter"};
    return keys;
}

// Built from effectKeys, the same list postRequest gives to bindRequest, so declared and accepted
// fields cannot drift apart.
std::optional<std::vector<FieldSpec>> AsyncEffect::bindableFields() const {
    std::vector<FieldSpec> out;
    for (const auto& k : effectKeys()) out.push_back(FieldSpec{k, {}});
    return out;
}

Json AsyncEffect::checkEffectParams() {
    const Json type = attrOr("ImageType");
    // The comparison is exact: "Driver" passes, "driver" is refused.
    if (!isIn(effectSupportType, type))
        return pair(400, text::format("ImageType:%s is not supported.", text::pyStr(type).c_str()));
    const Json method = attrOr("ActiveMethod");
    if (!isIn(commonActiveMode, method))
        return pair(400, text::format("ActiveMethod:%s is not supported.", text::pyStr(method).c_str()));
    return pair(200, "checkEffectParams return OK.");
}

Json AsyncEffect::isAllowEffect() {
    const Json info = UpgradeStatus::getUpgradeInfo(0).value_or(Json::object());
    LOG_INFO(log(), text::format("Upgrade status is %s.", text::pyStr(info).c_str()));
    // A record without a Status counts as done, so an empty slot 0 leads on to the task counter
    // below.
    const Json state = info.value("Status", Json(UpgradeStatus::s_done));
    bool running = false;
    if (state != UpgradeStatus::s_done) {
        LOG_INFO(log(), text::format("%s upgrade status is %s.", text::pyStr(info.value("Type", Json())).c_str(),
                                     text::pyStr(state).c_str()));
        running = true;
    } else {
        // Slot 0 says nothing about asynchronous tasks, so their counter has to be zero as well.
        const int n = getUpgTaskNum();
        if (n > 0) {
            LOG_INFO(log(), text::format("AsyncUpgrade task number is %d, ", n));
            running = true;
        }
    }
    if (running) {
        LOG_ERROR(log(), "Upgrading task is running. Please try it later.");
        return pair(400, "Upgrading task is running. Please try it later.");
    }
    return pair(200, "Allow effective");
}

Json AsyncEffect::postRequest(const CallArgs& args) {
    std::lock_guard<std::mutex> lk(upgMutex());
    // Without a body the type check refuses.
    if (!args.data.is_null()) {
        // A null result means the body was accepted; anything else is the refusal to hand back.
        Json bound = bindRequest(args.data, effectKeys());
        if (!bound.is_null()) return bound;
    }
    Json r = checkEffectParams();
    if (r[0] != 200) return r;
    LOG_INFO(log(), "EffectiveUpdate Request message:\n" +
                        text::format("ImageType:%s, ActiveMethod:%s, Parameter:%s, item:%s.",
                                     text::pyStr(attrOr("ImageType")).c_str(),
                                     text::pyStr(attrOr("ActiveMethod")).c_str(),
                                     text::pyStr(attrOr("Parameter")).c_str(),
                                     text::pyStr(args.size() > 0 ? args.item(0) : Json()).c_str()));
    r = isAllowEffect();
    if (r[0] != 200) return r;
    r = execActive();
    if (r[0] != 200) return r;
    LOG_INFO(log(), "EffectiveUpdate active command is sent successfully.");
    // Null is the success answer; the pair from execActive is not passed on.
    return nullptr;
}
