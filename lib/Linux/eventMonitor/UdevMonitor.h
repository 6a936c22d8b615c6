#pragma once
// The udev monitor: device events of the subsystems "block", "pci", "net",
// "nvme" and "drivers" from a libudev netlink monitor become refreshes of
// timers (whole timers for disks, network interfaces and PCI devices, single
// actions for NVMe and driver changes). Its observer thread only filters
// events and queues Uevent records; all handling runs on the dispatcher
// thread. Its start also asks every configured timer for a full refresh.
//
// The event source is the udev daemon's stream ("udev") by default; key
// "UdevEventSource" of lib/Linux/config/lib.ini may name the kernel's raw
// stream ("kernel") for hosts without a udev daemon.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/Linux/eventMonitor/Event.h"
#include "lib/Linux/eventMonitor/MonitorUtil.h"

namespace evmon {

class UdevMonitor : public EventMonitor {
public:
    static constexpr const char* NAME = Uevent::NAME;
    static UdevMonitor& instance();

    std::string monitorName() const override { return NAME; }
    // Builds the maps, looks up the actions, opens the event source, starts
    // the observer and refreshes every timer whole. Throws when a
    // configuration file cannot be read or the source cannot be opened.
    void start() override;
    void stop() override;
    void handleEvent(const EventPtr& event) override;
    void setQueue(const QueuePtr& queue) override { queue_.set(queue); }

    // The observer's callback for one event (device path below "/sys").
    void callback(const std::string& action, const std::string& subsystem, const std::string& devpath);
    // Block events pass only for whole sd/sg disks; others always pass.
    static bool diskFitler(const std::string& subsystem, const std::string& devpath);
    static bool eventFilter(const std::string& subsystem, const std::string& devpath);

    // Refreshes the named timers whole (absent names are skipped).
    static void setTimerRefresh(const std::vector<std::string>& timerNames, bool refresh = true);
    void sendEvent(EventPtr e) { queue_.send(std::move(e)); }

    // Map builders (start), public for tests.
    static std::map<std::string, std::set<std::string>> initKey2timer();
    static std::map<std::string, std::string> initPci2key();
    static std::string getPciClass(const std::string& devicePath);

    static const std::vector<std::string>& subsystems();
    std::map<std::string, std::set<std::string>> key2timer() const;
    std::map<std::string, std::string> pci2key() const;
    bool observing() const;

    // The event source name: the setting of lib.ini unless a test set one.
    static std::string sourceName();
    static void setSourceNameForTest(const std::string& name);
    void resetForTest();

private:
    UdevMonitor() = default;
    void handleBlock();
    void handlePci(const Uevent& e);
    void handleNet();
    void handleNVMe();
    void handleDrivers();

    struct Observer;
    QueueHolder queue_;
    mutable std::mutex mapMutex_;
    std::map<std::string, std::set<std::string>> key2timer_;
    std::map<std::string, std::string> pci2key_;
    std::mutex actionMutex_;
    ActionPtr NVMeAction, FCAction, FCoEAction;
    mutable std::mutex observerMutex_;
    std::shared_ptr<Observer> observer_;
};

}  // namespace evmon
