#pragma once
// The four polling monitors: each runs one thread that samples a few cheap
// indicators at a fixed interval, compares every sample with the previous one
// (its baseline) and marks timer actions when a sample differs. They produce
// no events. Baselines, counters and the teaming tool state survive a stop
// and a new start; a new start first ends the thread of the previous one, so
// there is never more than one thread per poller.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/Linux/eventMonitor/Event.h"
#include "lib/Linux/eventMonitor/MonitorUtil.h"
#include "lib/common/time/Clock.h"

namespace evmon {

// The shared thread frame: start, stop and the loop around one cycle.
class PollingMonitor : public EventMonitor {
public:
    void start() override;
    // Clears the run flag and returns at once.
    void stop() override;
    void handleEvent(const EventPtr&) override {}
    void setQueue(const QueuePtr&) override {}

    // One poll cycle (the checks and the counter step, without the sleep).
    virtual void runCycle() = 0;
    virtual double intervalTime() const = 0;
    // Whether the loop sleeps before a cycle (OS poller) or after it.
    virtual bool sleepFirst() const { return false; }

    bool keepRunning() const;
    // Number of threads of this poller that have not ended.
    int liveThreads() const { return live_->load(); }
    // Test seam: stops and waits for the thread.
    void joinForTest();
    // The start without the thread: looks the actions up and does the
    // poller's start-up step.
    void prepare() {
        initAction();
        onStart();
    }

protected:
    virtual void initAction() = 0;
    virtual void onStart() {}

private:
    void loop(const std::shared_ptr<WorkerRun>& run);
    WorkerSlot worker_;
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// Sample forms.
// File-state set: "<path>_<content>" per file (an unreadable file gives its
// path and a marker that equals no content).
std::set<std::string> fileStateSet(const std::vector<std::string>& files);
// The output of one grep with an empty pattern over all files, whatever its
// exit code.
std::string sweepText(const std::vector<std::string>& files);

// NIC poller: crash dumps every cycle, VLAN priority maps and team modes
// every 30 cycles, all NIC refresh flags every 360 cycles.
class NicMonitor : public PollingMonitor {
public:
    static constexpr const char* NAME = "Nic";
    static constexpr double INTERVALTIME = 10;
    static constexpr long WRAP = 360;
    static constexpr long SLOW_PERIOD = 30;
    static constexpr double TEAMNL_PROBE_SECONDS = 600;
    static NicMonitor& instance();
    std::string monitorName() const override { return NAME; }
    double intervalTime() const override { return INTERVALTIME; }
    void runCycle() override;

    bool checkNicChanged();
    bool checkVlanChanged();
    bool checkTeamChanged();
    // The team-mode sample, or nullopt when its source is absent.
    std::optional<std::vector<std::string>> checkTeam();
    void setOamUnderMonitor();

    long cyclesTimes() const { return _cyclesTimes; }
    void resetForTest();

protected:
    void initAction() override;
    void onStart() override { setOamUnderMonitor(); }

private:
    NicMonitor() = default;
    ActionPtr NicAction, TeamAction, NicVlanAction, TeamVlanAction, BridgeVlanAction, OAMAction;
    long _cyclesTimes = 0;
    std::vector<std::string> baseDiag;
    std::string basePriority;
    std::vector<std::string> baseTeam;
    enum class Tool { Unknown, Available, Unavailable };
    Tool IsTeamnlExist = Tool::Unknown;
    double _lastTime = 0;
};

// InfiniBand poller: link states every cycle, port attributes every 60.
class IBMonitor : public PollingMonitor {
public:
    static constexpr const char* NAME = "IB";
    static constexpr double INTERVALTIME = 5;
    static constexpr long WRAP = 1000;
    static constexpr long SLOW_PERIOD = 60;
    static IBMonitor& instance();
    std::string monitorName() const override { return NAME; }
    double intervalTime() const override { return INTERVALTIME; }
    void runCycle() override;

    bool isLinkChanged();
    bool isAttrValueChanged();
    long cyclesTimes() const { return _cyclesTimes; }
    void resetForTest();

protected:
    void initAction() override;

private:
    IBMonitor() = default;
    ActionPtr IBAction;
    long _cyclesTimes = 0;
    std::set<std::string> baseLink;
    std::string basePorts;
};

// HBA/CNA poller: FC link states every cycle; NVMe tools and FC attributes
// every 60 cycles.
class HBAAndCNAMonitor : public PollingMonitor {
public:
    static constexpr const char* NAME = "HBAAndCNA";
    static constexpr double INTERVALTIME = 5;
    static constexpr long WRAP = 1000;
    static constexpr long SLOW_PERIOD = 60;
    static HBAAndCNAMonitor& instance();
    std::string monitorName() const override { return NAME; }
    double intervalTime() const override { return INTERVALTIME; }
    void runCycle() override;

    bool checkFCLinkChanged();
    bool checkFCChanged();
    void checkNVMeTools();
    long cyclesTimes() const { return _cyclesTimes; }
    void resetForTest();

protected:
    void initAction() override;

private:
    HBAAndCNAMonitor() = default;
    ActionPtr NVMeAction, FCAction, FCoEAction;
    long _cyclesTimes = 0;
    std::set<std::string> baseFCLink;
    std::string baseFC;
};

// OS poller: host name, domain name and root state, one change per cycle.
class OSMonitor : public PollingMonitor {
public:
    static constexpr const char* NAME = "OS";
    static constexpr double INTERVALTIME = 5;
    static OSMonitor& instance();
    std::string monitorName() const override { return NAME; }
    double intervalTime() const override { return INTERVALTIME; }
    bool sleepFirst() const override { return true; }
    void runCycle() override;

    // The root device's read-only flag file ("" when there is none).
    static std::string getSystemDiskPath();
    std::string systemDiskPath() const { return systemDiskPath_; }
    void resetForTest();

protected:
    void initAction() override;
    void onStart() override { systemDiskPath_ = getSystemDiskPath(); }

private:
    OSMonitor() = default;
    ActionPtr OSAction;
    std::string baseHostname, baseDomainname, baseMount;
    std::string systemDiskPath_;
};

}  // namespace evmon
