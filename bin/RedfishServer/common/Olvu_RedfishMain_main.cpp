// The Redfish process.
//
// Olvu_RedfishMain           serve (in reduced-port mode: first bring the
//                            engine into this process and start its timers)
// Olvu_RedfishMain --pipe    reduced-port mode only: answer one request per
//                            line of standard input on standard output
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "bin/AgentClasses.h"
#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/TestModels.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/Linux/watchDog/WatchDog.h"
#include "lib/Linux/OSInfo/OSInfo.h"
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
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/Linux/upgrade/UpgradeResource.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/RedfishClient/RedfishClient.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/process/LeakCheck.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// The process ends by SIGTERM from its supervisor, which skips the leak
// check at exit of the sanitizer builds: there, and only there, a thread
// takes SIGTERM, runs the check and ends the process by the same signal.
void leakCheckOnTerm() {
#ifdef OLVU_LEAK_CHECKED
    sigset_t term, all, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The thread starts with every signal blocked, so that no other signal
    // (SIGUSR1 of reduced-port mode) is delivered to it; the other threads
    // keep SIGTERM blocked.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool started = threads::tryStartDetached([term] {
        int sig = 0;
        while (sigwait(&term, &sig) != 0) {
        }
        olvu_leak_check();
        signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        raise(SIGTERM);
    });
    if (started) sigaddset(&before, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread starts, so that all of them inherit the mask.
    leakCheckOnTerm();
    // A few heap arenas for the many connection threads: one arena per
    // thread keeps the peak of every burst of large bodies.
    mallopt(M_ARENA_MAX, 4);
    // Blocks from 128 KiB on (request bodies, large answers) are mapped of
    // their own and go back to the system when freed. A fixed threshold:
    // the default one rises to the largest block freed so far, after which
    // every large body is taken from the arenas and their peak is kept.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    CommandManage::ignoreSignals();
    try {
        Logger::initLogger();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to initialise the loggers: %s\n", e.what());
    }
    // Host paths from another tree (the demo host of the local run), when
    // the supervisor names one.
    std::string hostRootError;
    std::string hostRoot = HostPath::setRootFromEnvironment(&hostRootError);
    if (!hostRoot.empty())
        LOG_INFO(Logger::getCommonLogger(), "Host paths are served from " + hostRoot + " (OLVU_HOST_ROOT).");
    if (!hostRootError.empty()) LOG_ERROR(Logger::getCommonLogger(), hostRootError + ", host paths stay as they are.");
    // Resource classes that config/ClassMap.ini can name: in reduced-port
    // mode the engine, its timers and services run in this process.
    registerAgentClasses(LibAdapter::registry());
    // Fake models for end-to-end tests, only when OLVU_TEST_MODELS=1
    // (reduced-port mode runs the engine in this process).
    registerTestModels(LibAdapter::registry());
    LibAdapter::initResources();

    bool pipeMode = argc > 1 && std::string(argv[1]) == "--pipe";
    try {
        if (CommonMethods::getReducePort()) {
            // The fixed source port of the requests to the BMC is this
            // process's from its start: no other user can take it.
            if (!pipeMode) RequestPortHold::take(static_cast<int>(CommonMethods::getHttpRequestPort()));
            // The BMC link: frames over the character device, HTTPS to the
            // BMC and the event reports, as in the monitor.
            wireBmcLink(*AgentContext::current());
            Monitor::setUrlResourceLoader(&UrlResource::setUrlResourceDict);
            RedfishMain::runBeforeMonitor();
            if (pipeMode) {
                RedfishMain::dealPipeMessage();
                return 0;
            }
            RedfishMain::runTimers();
        } else if (pipeMode) {
            std::fputs("--pipe needs reduced-port mode.\n", stderr);
            return 1;
        }
    } catch (const RedfishStartupExit& e) {
        return e.code;
    }
    return RedfishMain::main(&RedfishURIs::rfApi_OlvuServer);
}
