#pragma once
// Constants and small shared pieces of the network configuration requests
// (ports, VLANs, bonds): request keys, limits, the bond mode table, the name
// grammar of new interfaces, the task slot of a collector and the DHCP
// client processes found under /proc.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/text/Json.h"

class Task;

// Result pairs of the configuration operations.
namespace netcfg {
inline Json pair(long long code, const Json& msg) { return Json::array({code, msg}); }
// The code of a pair (1 for anything that is not one).
inline long long codeOf(const Json& r) {
    if (r.is_array() && !r.empty() && r[0].is_number_integer()) return r[0].get<long long>();
    return 1;
}
// The text of a command result [exit code, output].
std::string outputOf(const Json& r);
}  // namespace netcfg

class NetworkConfigure {
public:
    static constexpr const char* TASK_TYPE = "Configuration";
    static constexpr const char* TASK_RESOLUTION = "Wait until the Configuration is complete.";
    static constexpr const char* TASK_MESSAGE_ID = "Olvu.1.0.ConfigurationComponent";
    static constexpr const char* LINK_UP = "LinkUp";
    static constexpr const char* LINK_DOWN = "LinkDown";
    static constexpr const char* ORIGIN_STATIC = "Static";
    static constexpr const char* ORIGIN_DHCP = "DHCP";
    static constexpr const char* ORIGIN_NONE = "none";
    static constexpr int VLAN_ID_MIN = 1;
    static constexpr int VLAN_ID_MAX = 4094;
    static constexpr size_t VLAN_NAME_MAX = 15;
    static constexpr long long MIIMON_MIN = 0;
    static constexpr long long MIIMON_MAX = 999999999;
    static constexpr size_t BOND_NAME_MAX = 15;
    static constexpr const char* IFCFG_DIR = "/etc/sysconfig/network-scripts";

    // Request keys.
    static constexpr const char* Name = "Name";
    static constexpr const char* LinkStatus = "LinkStatus";
    static constexpr const char* IPv4Addresses = "IPv4Addresses";
    static constexpr const char* OnBoot = "OnBoot";
    static constexpr const char* VLANId = "VLANId";
    static constexpr const char* VLANEnable = "VLANEnable";
    static constexpr const char* WorkMode = "WorkMode";
    static constexpr const char* Ports = "Ports";
    static constexpr const char* MIIMonitor = "MIILinkMonitoringFrequencyMS";

    // "0" "balance-rr" ... "6" "balance-alb".
    static const std::vector<std::pair<std::string, std::string>>& bondModeMap();
    // (exit code, output) of "which nmcli"; 0 when nmcli is present.
    static Json checkNmcliExist();
    // Names of VLANs and bonds that the agent creates.
    static bool isNewIfaceName(const std::string& name);
    // True when an interface of that name exists (kernel or /proc/net/dev).
    static bool ifaceExists(const std::string& name);
    // A value for a KEY=value line that a shell reads back unchanged.
    static std::string shellValue(const std::string& value);
    // True for a dotted contiguous IPv4 mask (0.0.0.0 to 255.255.255.255).
    static bool isNetmask(const Json& mask);

    // The task slot of one collector instance.
    struct ConfigSlot {
        std::mutex mutex;
        std::shared_ptr<Task> task;
    };

    // A DHCP client process: pid, owner, command name and arguments.
    struct DhcpProcess {
        std::string pid;
        long long uid = -1;
        std::string comm;
        std::vector<std::string> args;  // argv[1..]
        std::string line() const;       // "pid comm args..." as a listing shows it
        // The value after an option ("-pf", "-lf"), or "".
        std::string option(const std::string& opt) const;
    };
    // The processes under /proc whose command is `tool` and whose arguments
    // name the interface (every such process when `name` is empty).
    static std::vector<DhcpProcess> findDhcpProcesses(const std::string& tool, const std::string& name);
};
