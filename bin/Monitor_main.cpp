// The monitor process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "bin/TestModels.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/cdev/CharDevice.h"
#include "lib/Linux/log/LoggerWatch.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/PortStatistics.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/Linux/process/Process.h"
#include "lib/Linux/task/Task.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"

int main() {
    // Resource classes that config/ClassMap.ini can name.
    registerLogClasses(LibAdapter::registry());
    registerOlvuTokenClasses(LibAdapter::registry());
    registerOlvuClasses(LibAdapter::registry());
    registerBmcLinkClasses(LibAdapter::registry());
    // The BMC link: frames over the character device, HTTPS to the BMC and
    // the event reports; the URL table is loaded at start.
    wireBmcLink(*AgentContext::current());
    Monitor::setUrlResourceLoader(&UrlResource::setUrlResourceDict);
    registerProcessClasses(LibAdapter::registry());
    registerTaskClasses(LibAdapter::registry());
    registerRaidAndDiskClasses(LibAdapter::registry());
    registerNicClasses(LibAdapter::registry());
    registerNicStatisticsClasses(LibAdapter::registry());
    // Fake models for end-to-end tests, only when OLVU_TEST_MODELS=1.
    registerTestModels(LibAdapter::registry());

    int code = Monitor::main();
    if (code != 0) {
        // A failed start ends at once with its code: threads that the start
        // left behind (such as a socket server that failed to bind) are not
        // joined on the way out.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // Start-up is done: the socket server and service threads do the work.
    // The main thread stays parked so that the process stays up (also once
    // stopTimers has ended the socket server and the timers) until it is
    // ended from outside.
    for (;;) pause();
}
