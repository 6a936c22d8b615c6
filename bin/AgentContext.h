#pragma once
// The one agent context of a process: everything the resource engine and the
// socket dispatcher share. LibAdapter and BaseLibAdapter are classes of static
// operations over the current context; tests install a fresh context of
// their own (AgentContext::install) and replace its interfaces.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/AgentInterfaces.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"
#include "lib/common/time/Clock.h"

class EventSender;  // bin/EventSender.h
class OlvuTimer;   // bin/OlvuTimer.h
class TimerAction;  // bin/OlvuTimer.h

// One entry of the class table: a class path that has been asked for.
struct ClassEntry {
    std::string className;  // last "."-separated part of the class path
    std::string classPath;  // the unit part before it
    ResourceFactory factory;  // empty when the class could not be resolved
    // Long-lived instances, by resource key (timer reads only).
    std::map<std::string, std::shared_ptr<BaseLibClass>> instances;
};

// One pending event.
struct PendingEvent {
    Json item;          // [model, item1, item2, item3, item4]
    int count = 0;      // resend count
    uint64_t generation = 0;  // changes whenever the entry is replaced
};

struct AgentState {
    // Agent token: null before the engine starts or when no random bytes
    // could be read, "" until the first token is made.
    std::mutex OlvuTokenMutex;
    Json OlvuToken;

    std::mutex OlvuSmsInfoMutex;
    Json VemoSmsInfo;

    std::mutex vendorInfoMutex;
    Json vendorInfo;

    std::mutex eventReportConfMutex;
    Json eventReportConfDict;
    int VemoEventSubscribeSuccCount = 0;

    std::mutex OlvuTimersCfgMutex;
    Json OlvuTimersCfg = Json::object();

    std::mutex VemoRegInfoMutex;
    Json VemoRegInfo = Json::object();

    std::atomic<bool> restartRedfish{false};
    std::atomic<bool> restartMonitor{false};

    std::mutex OlvuNicInfoMutex;
    Json OlvuNicInfo;
};

class AgentContext {
public:
    AgentContext();
    // Stops the event sender before the effects it posts through go.
    ~AgentContext();

    // The context of this process (made on first use).
    static std::shared_ptr<AgentContext> current();
    // Makes `ctx` the current context (tests install a fresh one per test).
    static void install(std::shared_ptr<AgentContext> ctx);

    // ---- resource engine (LibAdapter) ----
    std::mutex mutex;                 // the engine lock: class table, start
    bool initResourcesFlag = false;
    Json OlvuClassPath = Json::object();  // the model map (ClassMap.ini)
    ClassRegistry registry;
    std::map<std::string, ClassEntry> OlvuClassObjs;  // by full class path

    // ---- result cache ----
    // Per-model locks, built once by initResourceLock; a model without a
    // lock is not cached. The map of locks is not changed afterwards.
    std::map<std::string, std::unique_ptr<std::mutex>> ResourceLock;
    // Guards the structure of OlvuResources (short holds only).
    std::mutex resourcesMapMutex;
    std::map<std::string, std::map<std::string, Json>> OlvuResources;

    // ---- pending events ----
    std::mutex eventResourcesLock;
    std::map<std::string, std::map<std::string, PendingEvent>> eventResourcesDict;
    uint64_t eventGeneration = 0;
    // Ends the 0.5 s waits of a resend pass early (stop).
    Interrupt resendInterrupt;
    // Posts the events and runs the resend passes off the timer threads
    // (LibAdapter::startEventSender); while none runs, the thread that raised
    // an event posts it itself.
    std::mutex eventSenderMutex;
    std::shared_ptr<EventSender> eventSender;

    // ---- timers ----
    std::mutex timersMutex;
    std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> OlvuTimers;
    std::atomic<int> OlvuTimerRunningState{0};
    // Triggered by the monitor's stop as it asks the timers to stop (never
    // reset: a stopped monitor runs no pass again). A wait inside a pass that
    // is longer than a pacing step (the slow-disk sampling) waits on it, so
    // the pass under way ends before the stop waits for the passes.
    Interrupt timerPassStop;

    // ---- agent-wide state (BaseLibAdapter) ----
    AgentState state;

    // ---- outside effects ----
    std::shared_ptr<EventSink> eventSink;
    std::shared_ptr<BmcLink> bmcLink;
    std::shared_ptr<BmcRedfishClient> bmcClient;
    std::shared_ptr<MonitorControl> monitor;          // null: not wired
    std::shared_ptr<SubscriptionService> subscriptions;  // null: not wired
    // Seconds between the tries of the BMC token (10 in service).
    double tokenRetryWait = 10;
    // Asks the BMC client for a fresh BMC token up to `attempts` times,
    // `tokenRetryWait` apart; true once one came.
    bool refreshBmcToken(int attempts);
};
