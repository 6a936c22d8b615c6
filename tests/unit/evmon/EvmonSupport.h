#pragma once
// Shared fixture of the event monitor tests: the Ethernet port fixture (fake
// host tree, install root, fake tools on PATH, fake clock) plus timers built
// from a Monitor.ini text without threads, a capture of the common logger,
// and a network namespace helper.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/OlvuTimer.h"
#include "bin/TimerAction.h"
#include "lib/Linux/eventMonitor/EventHandler.h"
#include "lib/Linux/eventMonitor/IPMonitor.h"
#include "lib/Linux/eventMonitor/PollMonitors.h"
#include "lib/Linux/eventMonitor/UdevMonitor.h"
#include "lib/common/log/Logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RootTools.h"
#include "tests/unit/nic/NicTestSupport.h"

namespace evtest {

namespace fs = std::filesystem;

// The timers of the shipped configuration that the monitors name.
inline const char* kTimers = R"({
  "Nic": {"intervalTime": 30, "action": {
      "Nic_All": {"hasList": true}, "Nic_Dynamic": {"hasList": true},
      "NicVlan_Dynamic": {}, "Team_Dynamic": {}, "TeamVlan_Dynamic": {},
      "Bridge_Dynamic": {}, "BridgeVlan_Dynamic": {}, "OAM_Dynamic": {}}},
  "Infiniband": {"intervalTime": 30, "action": {"Infiniband_All": {}, "Infiniband_Dynamic": {}}},
  "OS": {"intervalTime": 60, "action": {"OS_Dynamic": {"underMonitor": true}}},
  "Drives": {"intervalTime": 60, "action": {"Drives_All": {}, "Drives_Dynamic": {}}},
  "GPU": {"intervalTime": 60, "action": {"GPU_Dynamic": {}}},
  "HBAAndCNA": {"intervalTime": 60, "action": {
      "FC_All": {}, "FC_Dynamic": {"underMonitor": true}, "FCoE_Dynamic": {"underMonitor": true},
      "NVME_All": {}, "NVME_Dynamic": {"underMonitor": true}}}
})";

// Waits (real time, bounded) until `cond` holds.
inline bool eventually(const std::function<bool()>& cond, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Whether process `pid` holds a routing netlink socket that has joined a
// multicast group (its line in the netlink table of its namespace): the
// `ip monitor` child has then subscribed, and every change made from now on
// reaches it. A change made before would be lost to it.
inline bool subscribedToRouteEvents(int pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/netlink");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sk, groups;
        int family = -1;
        long long port = 0;
        fields >> sk >> family >> port >> groups;
        if (family == 0 && port == pid && !groups.empty() && groups.find_first_not_of('0') != std::string::npos)
            return true;
    }
    return false;
}

inline void resetMonitors() {
    Linux::EventHandler::resetForTest();
    evmon::UdevMonitor::instance().resetForTest();
    evmon::IPMonitor::instance().resetForTest();
    evmon::NicMonitor::instance().resetForTest();
    evmon::IBMonitor::instance().resetForTest();
    evmon::HBAAndCNAMonitor::instance().resetForTest();
    evmon::OSMonitor::instance().resetForTest();
    evmon::MonitorSources::resetForTest();
}

class EvmonFixture : public nictest::NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        resetMonitors();
        logs = LogCapture::onCommonLogger();
    }
    void TearDown() override {
        resetMonitors();
        LibAdapter::setOlvuTimers({});
        Logger::resetForTest();
        NicFixture::TearDown();
    }

    // Timers (without threads) from a Monitor.ini text; every mark cleared.
    void installTimers(const std::string& cfgText = kTimers) {
        Json cfg = Json::parse(cfgText);
        std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> timers;
        for (const auto& [name, tc] : cfg.items()) {
            auto t = std::make_shared<OlvuTimer>(name);
            t->actions = Monitor::getActions(tc["action"]);
            timers.emplace_back(name, t);
        }
        LibAdapter::setOlvuTimers(timers);
        clearMarks();
    }
    void clearMarks() {
        for (const auto& [name, t] : LibAdapter::getOlvuTimers()) {
            t->setRefreshAll(false);
            for (const auto& [key, a] : t->actions) a->needRefresh = false;
        }
    }
    // "Timer/Action" of every marked action, and "Timer/*" of every timer
    // asked for a full refresh, in timer order.
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        for (const auto& [name, t] : LibAdapter::getOlvuTimers()) {
            if (t->getRefreshAll()) out.push_back(name + "/*");
            for (const auto& [key, a] : t->actions)
                if (a->needRefresh) out.push_back(name + "/" + key);
        }
        return out;
    }
    std::shared_ptr<TimerAction> action(const std::string& timer, const std::string& key) {
        return LibAdapter::getActionObj(timer, key);
    }
    static bool eventually(const std::function<bool()>& cond, double seconds = 10) {
        return evtest::eventually(cond, seconds);
    }
    // Installs config/ClassMap.ini and config/Monitor.ini in the install root.
    void installConfig(const std::string& classMap, const std::string& timers = kTimers) {
        installFile("config/ClassMap.ini", classMap);
        installFile("config/Monitor.ini", timers);
    }

    std::shared_ptr<LogCapture> logs;
};

// A network namespace of this test process ("olvu_ev<tag>_<pid>"), deleted
// at the end even when the test fails. run() executes a function on a thread
// that has joined the namespace: threads and children it starts stay in it.
class Netns {
public:
    explicit Netns(const std::string& tag) : name_("olvu_ev" + tag + "_" + std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            why_ = "network namespaces need root";
            return;
        }
        runQuiet({"ip", "netns", "del", name_});
        if (runQuiet({"ip", "netns", "add", name_}) != 0) {
            why_ = "ip netns add failed";
            return;
        }
        made_ = true;
    }
    ~Netns() {
        if (made_) runQuiet({"ip", "netns", "del", name_});
    }
    bool ok() const { return made_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    // "ip -n <ns> <args...>"; its exit code.
    int ip(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"ip", "-n", name_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runQuiet(argv);
    }
    // Runs `body` on a thread inside the namespace; false when it could not join.
    bool run(const std::function<void()>& body) const {
        bool joined = false;
        std::thread t([&] {
            int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            if (::setns(fd, CLONE_NEWNET) != 0) {
                ::close(fd);
                return;
            }
            ::close(fd);
            joined = true;
            body();
        });
        t.join();
        return joined;
    }

private:
    std::string name_;
    std::string why_;
    bool made_ = false;
};

}  // namespace evtest
