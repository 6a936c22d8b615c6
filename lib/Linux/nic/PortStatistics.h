#pragma once
// Model "Statistics" on Linux: the counters of a port or of a VLAN of a port
// (sysfs statistics files), its receive and transmit rates and bandwidth
// usage (two samples of /proc/net/dev one second apart, shared by all ports
// and taken at most once per refresh interval), and the error-counter log
// ("nicErrorStatistics.log"): every change of a port's logged counters, in
// bursts of one record per second after a link change.
//
// Only physical PCI functions (and the platform ports) whose link is up get
// values; teams, bridges, their VLANs, virtual functions and ports that are
// down answer a document of nulls.
#include <optional>
#include <string>
#include <utility>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/nic/PortStatistics.h"

namespace Linux {

class PortStatistics : public ::PortStatistics, public Linux::BaseLibClass {
public:
    PortStatistics();
    const MethodTable& methods() const override;
    std::optional<Json> getObjDict() const override { return ::PortStatistics::getObjDict(); }

    // Request read: (port id[, VLAN id]).
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    // Timer key "Statistics": logs counter changes of a port.
    Json getStatisticsInfo(const CallArgs& args);

    // A physical function (or platform port) that is not a virtual function.
    static bool checkPhysicalType(const std::string& id);
    // Resolves the interface of (port id, VLAN id) and reads `files` of its
    // statistics directory: (exists, read). Request reads keep the counters
    // in the class's counter cache.
    std::pair<bool, bool> setInfoDict(const std::string& id, const Json& vlanId, const std::vector<std::string>& files,
                                      bool forRequest);
    // Refreshes the link-up table and the bandwidth table.
    static void setBandwidthUsageDict();

    // Test seam: forgets every table and cache of the class.
    static void resetStatisticsStateForTest();

private:
    static void recordStatisticsInfo(const std::string& id, const std::string& name);
    Json counters_ = Json::object();
};

}  // namespace Linux

class ClassRegistry;
// Registers "lib.Linux.nic.PortStatistics.Statistics".
void registerNicStatisticsClasses(ClassRegistry& registry);
