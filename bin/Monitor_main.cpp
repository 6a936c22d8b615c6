// The monitor process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bin/AgentClasses.h"
#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "lib/Linux/watchDog/WatchDog.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "bin/TestModels.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/cdev/CharDevice.h"
#include "lib/Linux/log/LogCollect.h"
#include "lib/Linux/log/LoggerWatch.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/nic/PortStatistics.h"
#include "lib/Linux/nic/Infiniband.h"
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/eventMonitor/EventHandler.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/Linux/process/Process.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/Linux/task/Task.h"
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/Linux/upgrade/UpgradeResource.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"

int main() {
    // Host paths from another tree (the demo host of the local run), when
    // the supervisor names one.
    std::string hostRootError;
    std::string hostRoot = HostPath::setRootFromEnvironment(&hostRootError);
    // Resource classes that config/ClassMap.ini can name.
    registerAgentClasses(LibAdapter::registry());
    // The BMC link: frames over the character device, HTTPS to the BMC and
    // the event reports; the URL table is loaded at start.
    wireBmcLink(*AgentContext::current());
    Monitor::setUrlResourceLoader(&UrlResource::setUrlResourceDict);
    // Fake models for end-to-end tests, only when OLVU_TEST_MODELS=1.
    registerTestModels(LibAdapter::registry());

    int code = Monitor::main();
    // Logged once the loggers are up (Monitor::main sets them up).
    if (!hostRoot.empty())
        LOG_INFO(Logger::getCommonLogger(), "Host paths are served from " + hostRoot + " (OLVU_HOST_ROOT).");
    if (!hostRootError.empty()) LOG_ERROR(Logger::getCommonLogger(), hostRootError + ", host paths stay as they are.");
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
