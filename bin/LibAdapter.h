#pragma once
// The resource engine: model dispatch by name, the result cache with change
// detection, and the pending change events. No instances: every operation is
// static and works on the current agent context (bin/AgentContext.h).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/BaseLibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class LibAdapter : public BaseLibAdapter {
public:
    static constexpr const char* ResourceAdded = "ResourceAdded";
    static constexpr const char* ResourceUpdated = "ResourceUpdated";
    static constexpr const char* ResourceRemoved = "ResourceRemoved";

    // ---- start ----
    // Once per process: state defaults, model map from config/ClassMap.ini.
    static bool initResources();
    // Loads a model map (tests, and initResources).
    static void setOLVUClassPath(const Json& classMap);
    static Json getOLVUClassPath();
    // The registry of resource classes that ClassMap.ini names.
    static ClassRegistry& registry();

    // ---- socket entry ----
    static Json libSocketCallFunction(const std::string& requestText,
                                      const SocketPeer& peer = SocketPeer::inProcess());

    // ---- reads, requests, named calls ----
    static Json libRESTfulGetInterface(const Json& modelName, const Json& needList = false,
                                       const ItemLevels& items = {}, const Json& func = nullptr);
    static Json libRESTfulInterface(const Json& modelName, const Json& requestType,
                                    const Json& requestData, const Json& needList = false,
                                    const ItemLevels& items = {});
    static Json libRequestInterface(const Json& modelName, const Json& requestType,
                                    const Json& requestData, const ItemLevels& items = {});
    static Json getResourceInfo(const Json& modelName, const std::string& funcKey,
                                const Json& needList = false, bool needCache = true,
                                const ItemLevels& items = {}, int cyclesTimes = 0);
    static Json callClassFunc(const Json& modelName, const std::string& funcName,
                              const ItemLevels& items = {});

    // ---- long-lived collector instances ----
    static std::shared_ptr<BaseLibClass> getClassObjectByItems(const Json& modelName,
                                                               const ItemLevels& items = {});
    static void deleteClassObjectByItems(const Json& modelName, const ItemLevels& items = {});
    static std::string getResourceKey(const std::string& funcKey, const Json& needList);

    // ---- result cache and change events ----
    static void initResourceLock(const Json& timersCfg);
    static std::vector<std::string> getResourceLockNames();
    static std::string getKeyName(const Json& modelName, const ItemLevels& items = {});
    // A copy of the cached value, or nullopt (also for a model without lock).
    static std::optional<Json> getExistResource(const Json& modelName, const std::string& entry,
                                                const ItemLevels& items = {});
    static void setResource(const Json& value, const Json& modelName, const std::string& entry,
                            bool sendEvent = true, const Json& pPath = nullptr,
                            const Json& cPath = nullptr, const ItemLevels& items = {});
    static Json libTimerInterface(const Json& modelName, const std::string& funcKey,
                                  const Json& needList = false, const Json& pPath = nullptr,
                                  const Json& cPath = nullptr, const ItemLevels& items = {},
                                  int cyclesTimes = 0);
    static void generateEvent(const Json& modelName, const std::optional<Json>& previous, Json& current,
                              const std::optional<Json>& all, bool oldIsAll, const Json& pPath = nullptr,
                              const Json& cPath = nullptr, const ItemLevels& items = {});
    static std::pair<int, Json> checkResources(std::optional<Json> previous, Json& current,
                                               bool oldIsAll);
    static std::pair<int, Json> checkDict(Json& previous, Json& current, bool oldIsAll);
    static std::pair<int, Json> checkList(Json& previous, Json& current);
    static std::optional<Json> replaceChangeAttributes(const Json& all, const Json& change);
    static void sendEventRequest(const Json& modelName, const std::string& eventType,
                                 const Json& changedId, const ItemLevels& items = {});
    static void deleteResource(const Json& childModels, const Json& changedId,
                               const ItemLevels& items = {});
    static void addEventResource(const Json& modelName, const std::string& eventType,
                                 const ItemLevels& items = {}, int count = 0);
    static void delEventResource(const Json& modelName, const std::string& eventType,
                                 const ItemLevels& items = {});
    static void setEventResourceCount(const std::string& eventType, const std::string& key,
                                      int count, std::optional<uint64_t> generation = std::nullopt);
    // A copy of the pending table {type: {key: {"item", "count"}}}.
    static Json getEventResources();
    // The resend pass (timer action "local"): handed to the event sender
    // when it runs, else run on the calling thread.
    static void checkEventResourcesDict();
    // One resend pass on the calling thread.
    static void runEventResendPass();
    // One first post of an event and its entry into the pending table.
    static void deliverEvent(const Json& modelName, const std::string& eventType, const ItemLevels& items);
    // The event sender of the current context (started once; false when its
    // thread could not be created) and its stop.
    static bool startEventSender();
    static void stopEventSender();
    // One resend step of the pending entry of that type and key.
    static void sendEventResourcesDict(const std::string& eventType, const Json& copiedMap, const std::string& key);
    static Json getOLVUResourcesValue(const Json& param);

    // ---- timers (held here, built by the monitor) ----
    static std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> getOlvuTimers();
    static void setOlvuTimers(std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> timers);
    // Defined with the timers (bin/OlvuTimer.cpp): the action of that key in
    // that timer, or null.
    static std::shared_ptr<TimerAction> getActionObj(const std::string& timerName,
                                                     const std::string& actionKey);
    static int getTimerRunningState();
    static void setTimerRunningState(int state);
};
