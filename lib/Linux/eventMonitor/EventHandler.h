#pragma once
// Service "EventHandler": the event queue, the dispatcher thread, and the
// start and stop of the six event monitors (udev, NIC poller, IP, InfiniBand
// poller, OS poller, HBA/CNA poller, in that order). Listed in the
// "AfterTimer" services of config/ClassMap.ini, so it starts once the timers
// exist; before that every action lookup finds nothing and nothing is marked.
//
// The engine makes a fresh object per request; the state is class-wide.
#include <memory>
#include <string>
#include <vector>

#include "lib/Linux/eventMonitor/Event.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

class ClassRegistry;

namespace Linux {

class EventHandler : public ::BaseLibClass {
public:
    EventHandler() : ::BaseLibClass(::BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    // START: request data ignored. Starts the dispatcher and the monitors;
    // a monitor whose start fails ends the request with that failure (the
    // monitors after it are not started).
    Json startRequest(const CallArgs& args);
    // STOP: stops the monitors in start order, then the dispatcher.
    Json stopRequest(const CallArgs& args);

    static void start();
    static void stop();

    // The queue (made once per process, kept across stop and start).
    static evmon::QueuePtr queue();
    static bool enabled();
    // Whether a dispatcher thread runs now.
    static bool dispatcherRunning();

    // Test seams: the monitors to start instead of the six (null: the six
    // again), the time a stop waits for the dispatcher, and a full reset
    // (stop, wait for every thread, empty queue).
    static void setMonitorsForTest(const std::vector<evmon::EventMonitor*>* monitors);
    static void setStopWaitForTest(double seconds);
    static void resetForTest();
};

}  // namespace Linux

// Registers the service's class path.
void registerEventMonitorClasses(ClassRegistry& registry);
