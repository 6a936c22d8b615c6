/*
 * Fills the class registry that the caller passes in, by handing it in turn to the registration
 * function of each resource area: logging, tokens, host, BMC link, storage, network, upgrade and
 * so on. It keeps no state of its own.
 */
#include "bin/AgentClasses.h"

#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/cdev/CharDevice.h"
#include "lib/Linux/eventMonitor/EventHandler.h"
#include "lib/Linux/log/LogCollect.h"
#include "lib/Linux/log/LoggerWatch.h"
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/Linux/nic/Infiniband.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/PortStatistics.h"
#include "lib/Linux/process/Process.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/Linux/task/Task.h"
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/Linux/upgrade/UpgradeResource.h"
#include "lib/Linux/watchDog/WatchDog.h"

// A new group of classes needs its call here and its header above. The timer benchmark registers
// through this function too, and exits with an error when the model map names a class path the
// registry lacks.
void registerAgentClasses(ClassRegistry& registry) {
    registerLogClasses(registry);
    registerOlvuTokenClasses(registry);
    registerOlvuClasses(registry);
    registerHostClasses(registry);
    registerBmcLinkClasses(registry);
    registerProcessClasses(registry);
    registerTaskClasses(registry);
    registerRaidAndDiskClasses(registry);
    registerNicClasses(registry);
    registerLogCollectClasses(registry);
    registerHBAAndCNAClasses(registry);
    registerNicStatisticsClasses(registry);
    registerInfinibandClasses(registry);
    registerEthtoolLogClasses(registry);
    registerOAMClasses(registry);
    registerWatchDogClasses(registry);
    registerEventMonitorClasses(registry);
    registerUpgradeClasses(registry);
    registerInventoryClasses(registry);
}
