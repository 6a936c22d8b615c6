/*
 * Runs a dispatcher thread that takes events off the shared queue and passes them to the monitor
 * registered under their kind, and starts and stops the monitors around it. start() fills the
 * routing map, starts the dispatcher and then the monitors; stop() goes through the monitors first
 * and ends the dispatcher last. opMutex keeps start and stop apart, while handlersMutex guards
 * only the map. The registration function connects the monitors' readers to the network classes.
 */
#include "lib/Linux/eventMonitor/EventHandler.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lib/Linux/eventMonitor/IPMonitor.h"
#include "lib/Linux/eventMonitor/PollMonitors.h"
#include "lib/Linux/eventMonitor/UdevMonitor.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/nic/Infiniband.h"
#include "lib/common/nic/OAMCfg.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {

struct HandlerState {
    std::mutex opMutex;  // start and stop one at a time
    std::atomic<bool> enable{false};
    evmon::QueuePtr queue = std::make_shared<evmon::EventQueue>();
    // The dispatcher; one given up on after the stop's wait ends by itself
    // after its current entry.
    evmon::WorkerSlot dispatcher;
    std::mutex handlersMutex;
    // Keyed by monitorName(); an event finds its handler only if its kind() is the same string,
    // such as "udev".
    std::map<std::string, evmon::EventMonitor*> handleFunc;
    const std::vector<evmon::EventMonitor*>* testMonitors = nullptr;
    double stopWait = 5;
};

HandlerState& hs() {
    static HandlerState* s = new HandlerState;  // the dispatcher may outlive static destruction
    return *s;
}


std::vector<evmon::EventMonitor*> monitors() {
    auto& s = hs();
    if (s.testMonitors) return *s.testMonitors;
    return {&evmon::UdevMonitor::instance(), &evmon::NicMonitor::instance(), &evmon::IPMonitor::instance(),
            &evmon::IBMonitor::instance(),   &evmon::OSMonitor::instance(),  &evmon::HBAAndCNAMonitor::instance()};
}

void dispatch(const std::shared_ptr<evmon::WorkerRun>& run, evmon::QueuePtr queue) {
    auto& s = hs();
    // enable covers the whole service and keepRunning this one run: a dispatcher given up on by
    // stop() still ends after a later start() has set enable again.
    while (s.enable && run->keepRunning) {
        try {
            evmon::EventPtr e = queue->get();
            // A null entry just wakes the loop, which then tests its condition again; a marker
            // left from an earlier stop is skipped this way.
            if (!e) continue;
            evmon::EventMonitor* handler = nullptr;
            {
                std::lock_guard<std::mutex> g(s.handlersMutex);
                auto it = s.handleFunc.find(e->kind());
                if (it != s.handleFunc.end()) handler = it->second;
            }
            // Called without handlersMutex, so a slow handler does not hold up start(). An event
            // of unknown kind is dropped.
            if (handler) handler->handleEvent(e);
        } catch (const std::exception& ex) {
            LOG_DEBUG(log(), text::format("EventHandler error: %s", ex.what()));
        } catch (...) {
            LOG_DEBUG(log(), "EventHandler error: unknown error");
        }
    }
}

}  // namespace

const MethodTable& EventHandler::methods() const {
    static const MethodTable t = MethodTable::inherit(::BaseLibClass::methods())
                                     .request("startRequest", &EventHandler::startRequest, 0, 4)
                                     .request("stopRequest", &EventHandler::stopRequest, 0, 4);
    return t;
}

Json EventHandler::startRequest(const CallArgs&) {
    start();
    return nullptr;
}

Json EventHandler::stopRequest(const CallArgs&) {
    stop();
    return nullptr;
}

void EventHandler::start() {
    auto& s = hs();
    std::lock_guard<std::mutex> op(s.opMutex);
    if (s.enable && s.dispatcher.running()) {
        LOG_INFO(log(), "EventHandler is already started.");
        return;
    }
    // Set before the thread starts, or the dispatcher could find it false and leave at once.
    s.enable = true;
    const auto list = monitors();
    {
        std::lock_guard<std::mutex> g(s.handlersMutex);
        // Filled before the dispatcher and the monitors start, so the first event already has its
        // handler.
        s.handleFunc.clear();
        for (auto* m : list) s.handleFunc[m->monitorName()] = m;
    }
    auto queue = s.queue;
    if (!s.dispatcher.start([queue](const std::shared_ptr<evmon::WorkerRun>& run) { dispatch(run, queue); })) {
        s.enable = false;
        LOG_ERROR(log(), "Failed to start EventHandler thread.");
        throw std::runtime_error("Failed to start EventHandler thread.");
    }
    LOG_INFO(log(), "Start EventHandler thread.");
    for (auto* m : list) {
        m->setQueue(s.queue);
        m->start();  // a failure ends the request here
    }
}

void EventHandler::stop() {
    auto& s = hs();
    std::lock_guard<std::mutex> op(s.opMutex);
    LOG_INFO(log(), "Stop EventHandler.");
    for (auto* m : monitors()) {
        // One monitor that fails to stop must not keep the others from being stopped.
        try {
            m->stop();
        } catch (const std::exception& e) {
            LOG_ERROR(log(), text::format("Stop %s monitor error: %s", m->monitorName().c_str(), e.what()));
        }
    }
    // The flag goes first and the marker second, so a dispatcher blocked in get() wakes to find it
    // false. Entries still queued stay there for the next start.
    s.enable = false;
    s.queue->put(nullptr);
    auto [run, t] = s.dispatcher.take();
    // Without a started dispatcher run may be null, so this return comes before it is used.
    if (!t.joinable()) return;
    if (run->waitDone(s.stopWait)) {
        t.join();
    } else {
        LOG_ERROR(log(), "Failed to stop eventHandler thread.");
        // A joinable std::thread would terminate the process when destroyed here. The detached one
        // still shares ownership of its run and queue.
        t.detach();
    }
}

evmon::QueuePtr EventHandler::queue() { return hs().queue; }
bool EventHandler::enabled() { return hs().enable; }

bool EventHandler::dispatcherRunning() { return hs().dispatcher.running(); }

void EventHandler::setMonitorsForTest(const std::vector<evmon::EventMonitor*>* list) { hs().testMonitors = list; }
void EventHandler::setStopWaitForTest(double seconds) { hs().stopWait = seconds; }

void EventHandler::resetForTest() {
    auto& s = hs();
    // stop() takes opMutex itself, so it must be called before the lock below.
    stop();
    std::lock_guard<std::mutex> op(s.opMutex);
    s.queue = std::make_shared<evmon::EventQueue>();
    s.stopWait = 5;
    std::lock_guard<std::mutex> g(s.handlersMutex);
    s.handleFunc.clear();
}

}  // namespace Linux

namespace {

template <class Map>
std::vector<std::string> keysOf(const std::shared_ptr<const Map>& m) {
    // A null map gives an empty list.
    std::vector<std::string> out;
    if (m)
        for (const auto& [name, id] : *m) out.push_back(name);
    return out;
}

}  // namespace

void registerEventMonitorClasses(ClassRegistry& registry) {
    registry.add<Linux::EventHandler>("lib.Linux.eventMonitor.EventHandler.EventHandler");
    // What the monitors read of the network models.
    using evmon::MonitorSources;
    // The readers hold no data: each looks up the current state when a monitor asks.
    MonitorSources::setTeamNames([] { return keysOf(Linux::Team::resoureUrlIdDict()); });
    MonitorSources::setTeamList([] { return Linux::Team::teamList(); });
    MonitorSources::setBridgeNames([] { return keysOf(Linux::Bridge::resoureUrlIdDict()); });
    MonitorSources::setInfinibandNames([] {
        std::vector<std::string> out;
        if (auto names = ::Infiniband::InfinibandNames())
            for (const auto& n : *names)
                if (n.is_string()) out.push_back(n.get<std::string>());
        return out;
    });
    MonitorSources::setOamConfig([] { return OAMCfg::getOAMCfg(); });
}
