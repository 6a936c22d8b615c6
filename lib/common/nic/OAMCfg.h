#pragma once
// Model "OAMConfig" (class OAMCfg), platform-neutral part: the agent-wide
// OAM link-detection configuration of "config/OAM.ini" (five keys: Enable,
// EthernetInterfaceList, PassiveMode, SendPktIntervalMS, LostLinkTimeMS),
// its validation (shared with the reload tool), its entity tag, loading and
// storing, the running port list and the timer action of the OAM state.
// Starting and stopping detection on the ports is the platform layer's
// (lib/Linux/nic/OAM.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class TimerAction;

class OAMCfg : public BaseLibClass {
public:
    static constexpr const char* CFG_FILE = "config/OAM.ini";
    static constexpr const char* ENABLE = "Enable";
    static constexpr const char* IFACE_LIST = "EthernetInterfaceList";
    static constexpr const char* PASSIVE_MODE = "PassiveMode";
    static constexpr const char* SEND_INTERVAL = "SendPktIntervalMS";
    static constexpr const char* LOST_TIME = "LostLinkTimeMS";

    OAMCfg();
    const MethodTable& methods() const override;

    // No item: the configuration document (all null while none is loaded);
    // with an item: [400, "Invalid arguments."].
    Json getAllInfo(const CallArgs& args);

    // ---- configuration ----
    // The built-in default configuration.
    static Json defaultCfg();
    // {true, "OK"} or {false, message}.
    static std::pair<bool, std::string> checkOAMCfg(const Json& cfg);
    // The entity tag of a checked configuration.
    static std::string etagOf(const Json& cfg);
    // True when the five keys of both are equal.
    static bool sameCfg(const Json& a, const Json& b);
    // The names of an interface list: split at ",", trimmed, without empty
    // names and repeats, in list order.
    static std::vector<std::string> interfaceNames(const std::string& list);

    // A copy of the configuration in memory, or nothing.
    static std::optional<Json> getOAMCfg();
    // The configuration in memory; while none is loaded, the one that
    // config/OAM.ini holds (the default when it is missing, unreadable or
    // refused by the check), without loading it.
    static Json effectiveCfg();
    // Loads config/OAM.ini once (the default when missing or unreadable):
    // [200, "OK."] or [400, "OAM config check failed."].
    static Json initOAMCfg();
    // Writes the file (sorted members, one line), then replaces the
    // configuration in memory. Throws when the file cannot be written.
    static void setOAMCfg(const Json& cfg);
    // ---- storing a change before it is applied ----
    // The text of config/OAM.ini now; nothing when there is no such file.
    static std::optional<std::string> storedText();
    // Writes `cfg` to config/OAM.ini, replacing it whole; false (logged) when
    // it cannot be written. Memory is left as it is.
    static bool storeFile(const Json& cfg);
    // Puts config/OAM.ini back as `content` held it (removed for nothing).
    static void restoreFile(const std::optional<std::string>& content);
    // The applied change: memory takes `cfg` and the file is rewritten with it
    // (its interface list as the start chose it). A failed rewrite is logged
    // and leaves the file as storeFile wrote it.
    static void takeAppliedCfg(const Json& cfg);
    // The answer to a change that could not be stored.
    static constexpr const char* STORE_FAILED = "Failed to save OAM configuration.";

    // Detection is enabled for that interface name.
    static bool getEnableStatus(const std::string& name);

    // ---- running ports ----
    // Takes the running interface indexes and leaves the list empty.
    static std::vector<uint32_t> takeRunningIdxList();
    static void setRunningIdxList(std::vector<uint32_t> idxList);
    static std::vector<uint32_t> getRunningIdxList();

    // ---- the timer action "OAM_Dynamic" (handed over by the NIC monitor) ----
    static void setOAMAction(std::shared_ptr<TimerAction> action);
    static std::shared_ptr<TimerAction> getOAMAction();

    // Test seam: forgets the configuration, the running list and the action.
    static void resetForTest();
};
