#pragma once
// Linux collection of the usage summary: /proc/meminfo, /proc/cpuinfo,
// /proc/stat (and /proc/<pid>/stat of the agent's processes in logical-CPU
// mode), "df" and "lsblk" for the file systems.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/OSInfo/Summary.h"

namespace Linux {

class Summary : public ::Summary, public Linux::BaseLibClass {
public:
    // Seconds the agent's process list is reused.
    static constexpr double refreshCycle = 300;
    static constexpr double DEFAULT_STORAGE_INTERVAL = 3600;
    static constexpr const char* ThreadPattern =
        "/olvu/bin/(Monitor|Manager|Olvu_RedfishMain)$|(udp_relay|tcp_relay|cdev_agent)";
    static constexpr const char* NIMBRA_SCRIPT = "script/nimbrastorage_disk_usage.sh";
    static constexpr const char* NIMBRA_DIR = "/opt/zent/persistence_layer";

    Summary() = default;
    const MethodTable& methods() const override { return ::Summary::methods(); }

    Json getDynamicInfo(const CallArgs& args) override;
    Json getMemoryInfo(const CallArgs& args) override;
    Json getCPUInfo(const CallArgs& args) override;
    Json getStorageInfo(const CallArgs& args) override;

    // One /proc/stat sample as a table: "all" and, in logical mode, each
    // CPU number, to the numbers of its line.
    using StatTable = std::map<std::string, std::vector<long long>>;
    static StatTable parseStat(const std::string& text, bool logical);
    // Per key: [used difference, total difference] between two samples, in
    // key order, stopping at the first key that cannot be computed.
    static std::vector<std::pair<std::string, std::pair<long long, long long>>> calcCpuStat(
        const StatTable& first, const StatTable& second, const std::vector<std::string>& keys);
    // Device-mapper sources of a device from "lsblk -ns" output.
    static Json getMapperFrom(const std::string& device, const std::string& lsblk);
    // The file-system records of a "df" output.
    static Json parseDf(const std::string& df, const std::string& lsblk);
    // The agent's processes from "ps -eo pid,command" output.
    static std::vector<long long> parsePidList(const std::string& ps);

    // Test seam: forgets every process-wide state of the collection.
    static void resetForTest();

private:
    void getCPUInfoWithoutLogical();
    void getCPUInfoWithLogical();
    // Process records (ticks difference, CPU) of the given pids, then the two
    // /proc/stat samples; false without samples.
    bool getCpuStatInfo(const std::vector<long long>& pids, bool logical,
                        std::vector<std::pair<long long, std::string>>& procRecords, StatTable& first,
                        StatTable& second);
    void storageCycle();
    Json nimbraStorageUsage();
};

}  // namespace Linux
