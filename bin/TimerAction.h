#pragma once
// One action of a collection timer: a model and a function key joined by "_"
// ("Nic_Dynamic" reads getDynamicInfo of model Nic), with its settings and the
// marks that event monitors set to make it refresh.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class TimerAction {
public:
    // `key` is the action key, `cfg` its settings object of "config/Monitor.ini".
    // Throws std::invalid_argument when the key has no "_".
    TimerAction(const std::string& key, const Json& cfg);

    std::string actionKey;
    std::string actionModule;
    std::string actionFuncKey;

    bool hasList = false;
    std::optional<std::string> params;
    Json parentResourcePath;   // text or null
    Json childResourcePath;    // text or null
    std::optional<std::string> parentAction;
    std::atomic<bool> underMonitor{false};
    long refreshInterval = 1;
    bool enabled = true;
    bool disableResource = false;
    std::string description;

    std::atomic<bool> needRefresh{true};
    long cyclestimes = 1;
    // Enabled state settled at the first use (see OlvuTimer::checkEnabled).
    bool isChecked = false;
    bool checkedEnabled = false;

    // True on every refreshInterval-th call.
    bool checkRefreshTime();

    // Marks every action of the list (null entries are skipped).
    static void setNeedRefresh(const std::vector<std::shared_ptr<TimerAction>>& actions, bool flag = true);
    static void setUnderMonitor(const std::vector<std::shared_ptr<TimerAction>>& actions, bool flag = true);
};
