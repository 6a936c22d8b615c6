/*
 * Turns an action's key and JSON settings into typed fields, then keeps its refresh count and
 * marks. The constructor reads each setting through the timercfg helpers: member() gives null for
 * an absent one, which the converters turn into a default or nothing. A key without a separator
 * throws, while an unusable refresh interval is only logged. Afterwards checkRefreshTime()
 * advances the count and the static setters write the atomic marks.
 */
#include "bin/TimerAction.h"

#include <cmath>
#include <stdexcept>

#include "bin/TimerConfigValue.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace timercfg {

namespace {
// Static, because member() returns a reference to it that must outlive the call.
const Json& nullJson() {
    static const Json n;
    return n;
}
}  // namespace

bool toBool(const Json& v, bool def) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        // Case and surrounding blanks are ignored, so " TRUE " is true, but the text "1" matches
        // neither word and gives the default.
        std::string s = text::lower(text::strip(v.get<std::string>()));
        if (s == "true") return true;
        if (s == "false") return false;
    }
    return def;
}

std::optional<double> toNumber(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        auto f = text::parseFloat(v.get<std::string>());
        // Text that parses to infinity or NaN counts as no number.
        if (f && std::isfinite(*f)) return f;
    }
    return std::nullopt;
}

std::optional<std::string> toText(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return text::pyStr(v);
}

const Json& member(const Json& obj, const std::string& key) {
    if (!obj.is_object()) return nullJson();
    auto it = obj.find(key);
    return it == obj.end() ? nullJson() : *it;
}

}  // namespace timercfg

using timercfg::member;

TimerAction::TimerAction(const std::string& key, const Json& cfg) : actionKey(key) {
    auto parts = text::split(key, "_");
    if (parts.size() < 2) throw std::invalid_argument(text::format("Action key:%s is incorrect.", key.c_str()));
    actionModule = parts[0];
    // Parts after the second are ignored here; actionKey still holds the whole key.
    actionFuncKey = parts[1];

    hasList = timercfg::toBool(member(cfg, "hasList"), false);
    params = timercfg::toText(member(cfg, "params"));
    if (auto p = timercfg::toText(member(cfg, "parentResourcePath"))) parentResourcePath = *p;
    if (auto c = timercfg::toText(member(cfg, "childResourcePath"))) childResourcePath = *c;
    parentAction = timercfg::toText(member(cfg, "parentAction"));
    underMonitor = timercfg::toBool(member(cfg, "underMonitor"), false);
    const Json& ri = member(cfg, "refreshInterval");
    if (!ri.is_null()) {
        auto n = timercfg::toNumber(ri);
        // A refresh interval below 1 would make the refresh counter divide by
        // zero; such a setting is refused and the default of 1 used.
        if (n && *n >= 1 && *n <= 1e9) {
            // The cast drops the fraction, so 2.5 becomes 2; the upper bound keeps the value
            // within a 32-bit long.
            refreshInterval = static_cast<long>(*n);
        } else {
            LOG_WARNING(Logger::getCommonLogger(),
                        text::format("Action %s refreshInterval must be 1 or more, current: %s.", key.c_str(),
                                     text::pyStr(ri).c_str()));
        }
    }
    enabled = timercfg::toBool(member(cfg, "enabled"), true);
    disableResource = timercfg::toBool(member(cfg, "disableResource"), false);
    description = timercfg::toText(member(cfg, "description")).value_or("");
}

// The count starts at 1 and returns to 1 after a hit. With an interval of 3 the calls see 1, 2 and
// 3 and return false, false, true; with 1 each call returns true.
bool TimerAction::checkRefreshTime() {
    // refreshInterval is a public field, so it is clamped again here to keep the modulo from
    // dividing by zero.
    long interval = refreshInterval < 1 ? 1 : refreshInterval;
    if (cyclestimes % interval == 0) {
        cyclestimes = 1;
        return true;
    }
    ++cyclestimes;
    return false;
}

void TimerAction::setNeedRefresh(const std::vector<std::shared_ptr<TimerAction>>& actions, bool flag) {
    for (const auto& a : actions) {
        if (!a) continue;
        a->needRefresh = flag;
        LOG_DEBUG(Logger::getCommonLogger(), text::format("Action %s needRefresh set as %s", a->actionKey.c_str(),
                                                          text::pyRepr(Json(flag)).c_str()));
    }
}

void TimerAction::setUnderMonitor(const std::vector<std::shared_ptr<TimerAction>>& actions, bool flag) {
    for (const auto& a : actions) {
        if (!a) continue;
        a->underMonitor = flag;
        LOG_INFO(Logger::getCommonLogger(), text::format("Action %s undermonitor set as %s", a->actionKey.c_str(),
                                                         text::pyRepr(Json(flag)).c_str()));
    }
}
