#pragma once
// The IP monitor: one long-running "ip monitor all link address route" child
// whose lines name the interfaces that changed. Each name becomes an IPevent;
// on the dispatcher thread it marks the timer action of the interface's kind
// and raises the interface's refresh flags in the NIC resource.
//
// While it runs, IP monitoring is on: the seven network actions are under
// monitor and the NIC resources re-read an interface only when its flags
// are raised. When the host's "ip" cannot monitor, or the monitor fails, it
// is off and those actions run on every timer pass.
//
// A child that ends is restarted at once; a child that keeps ending soon
// after its start is restarted after a growing delay (1 s, doubling, at most
// 60 s), so a broken tool does not spin.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/Linux/eventMonitor/Event.h"
#include "lib/Linux/eventMonitor/MonitorUtil.h"
#include "lib/common/time/Clock.h"

namespace evmon {

class IPMonitor : public EventMonitor {
public:
    static constexpr const char* NAME = IPevent::NAME;
    // A child that lived at least this long counts as a good run.
    static constexpr double STABLE_RUN_SECONDS = 60;
    static constexpr double MAX_RESTART_DELAY = 60;
    static IPMonitor& instance();

    std::string monitorName() const override { return NAME; }
    void start() override;
    void stop() override;
    void handleEvent(const EventPtr& event) override;
    void setQueue(const QueuePtr& queue) override { queue_.set(queue); }

    // "ip help" ends with 255 and mentions "monitor".
    static bool checkIpMonitorEnable();
    // The child of the current reading thread runs (a child found ended is
    // reaped and forgotten, so that its pid is never signalled again).
    bool checkMonitorRunning() const;
    // The interface name in one output line of "ip monitor", or "".
    static std::string filterNicName(const std::string& line);
    void sendEvent(EventPtr e) { queue_.send(std::move(e)); }
    void setNicIpMonitorEnable(bool flag = true);
    // "Nic", "Bridge", "Team", "IB" or "".
    static std::string getActionType(const std::string& name);
    void refreshAction(const std::string& name);

    // The delay before the next child after `quickExits` children in a row
    // that ended within STABLE_RUN_SECONDS of their start.
    static double restartDelay(int quickExits);

    bool threadRunning() const;
    int childPid() const;
    std::vector<ActionPtr> actionList() const;
    void resetForTest();

private:
    IPMonitor() = default;
    void readLoop(const std::shared_ptr<WorkerRun>& run);
    void initAction();

    QueueHolder queue_;
    mutable std::mutex actionMutex_;
    ActionPtr NicAction, NicVlanAction, TeamAction, TeamVlanAction, BridgeAction, BridgeVlanAction, IBAction;
    std::vector<ActionPtr> ActionList;
    // The "ip monitor" child of one reading thread: each thread owns its
    // own, so a thread given up on never shares a pid or descriptor with
    // the next start.
    struct Child {
        std::mutex m;
        int pid = -1;
        int fd = -1;
    };
    static bool childRunning(Child& child);
    void startMonitor(Child& child);
    void stopMonitor(Child& child);

    mutable std::mutex childMutex_;
    std::shared_ptr<Child> current_;  // the child of the current reading thread
    WorkerSlot worker_;
};

}  // namespace evmon
