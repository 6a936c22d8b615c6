#pragma once
// Model "PlatformProc": control over the agent's processes and the host side
// of the BMC link. This layer holds what needs no operating-system specifics:
// the process search, the kill of children, the user switch and the BMC's
// LAN address over the character device.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Process : public BaseLibClass {
public:
    Process();

    // Size unit (upper-cased) to bytes; unknown units and none count 1.
    static long long convertStringToSize(const std::string& unit);

    // Process ids whose command line contains one of the patterns ("pgrep
    // -f -- pattern" per pattern); empty when the value is not a list or a
    // search failed.
    static std::vector<long long> getProcessByCmdLine(const Json& patterns);

    // Kills (SIGKILL) every process running the executable `path`, except
    // `ownPid`. Only an executable below the install root is acted on, and a
    // process counts only when /proc/<pid>/exe is that very file.
    static bool stopChild(long long ownPid, const std::string& path);

    // 0 done, 1 failed (or not a text), 2 no such user. Runs initgroups,
    // setgid and setuid, each checked; any failure answers 1.
    static int runAsUser(const Json& user);

    // LAN frames of the BMC (sequence byte 0: the link numbers the frame).
    static std::vector<uint8_t> lanGetFrame(uint8_t param);
    static std::vector<uint8_t> lanSetFrame(uint8_t param, const std::vector<uint8_t>& quad);

    // which: 1 address, 2 mask. [0, dotted text] or [1, message].
    static Json getBMCIPAndNetmask(int which);
    // [0, "Pass network segment check"] or [1, message].
    static Json checkNetworkSeg(const std::string& ip, const std::string& mask);
    // [BMC address, BMC mask] -> [0, message] or [1, message].
    static Json configBMCIPv4(const Json& pair);

    // Strict checks of the values configIP is given: a dotted quad without
    // leading zeros, a contiguous mask, an interface name.
    static bool isStrictIPv4(const std::string& text);
    static bool isContiguousMask(const std::string& text);
    static bool isInterfaceName(const std::string& text);
    // The four numbers of a strict dotted quad.
    static std::optional<std::vector<uint8_t>> quadBytes(const std::string& text);

    // The process ids the last command-line search found (process-wide).
    static std::vector<long long> getOlvuPidsCache();
    static void setOlvuPidsCache(std::vector<long long> pids);

    // A Python-like name of a value's type, for the type messages.
    static std::string typeName(const Json& value);

private:
    static std::mutex& cacheMutex();
    static std::vector<long long>& pidsCache();
};
