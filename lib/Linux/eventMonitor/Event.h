#pragma once
// The event monitors' shared vocabulary: the event records that the udev and
// IP monitors queue, the one queue between producers and the dispatcher, the
// monitor base, and the sources the monitors read of the network classes.
//
// The monitors never collect resource data: they mark timer actions
// (TimerAction::setNeedRefresh), change their under-monitor state, or ask a
// whole timer for a full refresh, so that the next pass of that timer
// collects, compares and reports through the engine as usual.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class TimerAction;  // bin/TimerAction.h

namespace evmon {

// An event record; the dispatcher routes it by kind().
class Event {
public:
    virtual ~Event() = default;
    // The event kind (the class constant NAME of the record).
    virtual std::string kind() const = 0;
    // Text form for log lines.
    virtual std::string str() const = 0;
};
using EventPtr = std::shared_ptr<const Event>;

// A device event of the udev monitor.
class Uevent : public Event {
public:
    static constexpr const char* NAME = "udev";
    Uevent(std::string action, std::string subsystem, std::string devicePath)
        : action(std::move(action)), subsystem(std::move(subsystem)), device_path(std::move(devicePath)) {}
    std::string kind() const override { return NAME; }
    std::string str() const override {
        return "Uevent action: " + action + ", subsystem: " + subsystem + ", device_path: " + device_path;
    }
    std::string action;
    std::string subsystem;
    // "/sys" followed by the device path: the device's sysfs directory.
    std::string device_path;
};

// An interface change seen by the IP monitor.
class IPevent : public Event {
public:
    static constexpr const char* NAME = "IP";
    explicit IPevent(std::string nicName) : nicName(std::move(nicName)) {}
    std::string kind() const override { return NAME; }
    std::string str() const override { return "IPEvent Nic name: " + nicName + "."; }
    std::string nicName;
};

// Unbounded first-in first-out queue for several producers and one
// consumer. A null entry is the stop marker.
class EventQueue {
public:
    void put(EventPtr e);
    // Waits as long as needed for the next entry.
    EventPtr get();
    size_t size() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<EventPtr> q_;
};
using QueuePtr = std::shared_ptr<EventQueue>;

// Base of the six monitors. Each is a process-wide singleton whose state is
// class-wide; start and stop are called from the engine's thread,
// handleEvent from the dispatcher thread.
class EventMonitor {
public:
    virtual ~EventMonitor() = default;
    virtual std::string monitorName() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void handleEvent(const EventPtr& event) = 0;
    virtual void setQueue(const QueuePtr& queue) = 0;
};

// Monitors that queue events keep the dispatcher's queue here: a null queue
// is refused with the error log line and the previous queue stays.
class QueueHolder {
public:
    void set(const QueuePtr& queue);
    // Puts the event on the queue; dropped when no queue is set.
    void send(EventPtr e) const;
    QueuePtr get() const;

private:
    mutable std::mutex m_;
    QueuePtr queue_;
};

// What the monitors read of the network classes that own the interface
// maps (teams, bridges, InfiniBand ports) and of the OAM configuration. The
// owning classes install their readers here when they are registered; until
// then each reader gives nothing. Readers return copies, so callers walk them
// without locks.
class MonitorSources {
public:
    using NameList = std::function<std::vector<std::string>()>;
    // Interface names of the bridges (keys of the bridge id map).
    static void setBridgeNames(NameList f);
    static std::vector<std::string> bridgeNames();
    // Interface names of the teams and bonds (keys of the team id map).
    static void setTeamNames(NameList f);
    static std::vector<std::string> teamNames();
    // Names of the teaming devices the teaming tool could query.
    static void setTeamList(NameList f);
    static std::vector<std::string> teamList();
    // Interface names of the InfiniBand ports.
    static void setInfinibandNames(NameList f);
    static std::vector<std::string> infinibandNames();
    // The OAM configuration (a copy, nullopt before it is loaded).
    using OamConfig = std::function<std::optional<Json>()>;
    static void setOamConfig(OamConfig f);
    static std::optional<Json> oamConfig();
    // The slot of the "OAM_Dynamic" action that the OAM change request marks
    // (OAMCfg::OAMAction). The NIC poller stores it at its start.
    static void setOamAction(std::shared_ptr<TimerAction> action);
    static std::shared_ptr<TimerAction> oamAction();
    // Test seam: every reader back to nothing.
    static void resetForTest();
};

}  // namespace evmon
