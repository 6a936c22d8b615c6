#pragma once
// Linux layer of model "PlatformProc": process figures from procfs, the
// resumption of stopped processes, the host interface's address, and the
// command table that the engine calls (getAllInfo).
#include <string>
#include <vector>

#include "lib/common/process/Process.h"

namespace Linux {

class Process : public ::Process {
public:
    Process() = default;
    const MethodTable& methods() const override;

    // Resident memory in bytes ("VmRSS:" of /proc/<pid>/status), 0 when missing.
    static long long getProcessRss(long long pid);
    // utime + stime of /proc/<pid>/stat, 0 when unreadable or short.
    static long long getProcessCpuTick(long long pid);
    // user + nice + system + idle of the "cpu" line of /proc/stat.
    static long long getSystemCpuTick();
    // Fills items with [CPU share, memory].
    void collectProcessInfo(const Json& pids, const Json& patterns, double interval = 1.0);
    // Third field of /proc/<pid>/stat, "" when unreadable.
    static std::string getProcessState(long long pid);
    static bool dealAbnormalProcess(const std::string& path);

    // command, argument, second argument -> [code, message] or null.
    Json getAllInfo(const CallArgs& args);

    // Prefix length -> dotted mask.
    static std::string exchangeMaskInt(int prefix);
    // [1, "IP and netmask exist."], [0, "IP and netmask not exist."] or [2, message].
    static Json checkLocalIP(const std::string& ip, const std::string& mask, const std::string& nic);
    static Json configOlvuIPv4(const std::string& ip, const std::string& mask, const std::string& nic);

    // The whole configIP command.
    static Json configIP(const Json& args);
};

}  // namespace Linux

class ClassRegistry;
// Registers the platform process control model.
void registerProcessClasses(ClassRegistry& registry);
