#pragma once
// Model "Nic", platform-neutral part: the class-wide maps between port ids
// and interface names, the per-interface refresh flags that the IP and NIC
// monitors raise, the address arithmetic of the interface reader and the
// firmware-version formatting. The Linux class (lib/Linux/nic/Nic.h) adds
// discovery and the interface reader; teams, bridges, VLANs and statistics
// build on these maps and flags.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Nic : public virtual BaseLibClass {
public:
    // Refresh flags of an interface name (positions 1 to 3 of an entry).
    static constexpr int commonInfoFlag = 1;
    static constexpr int driverVersionFlag = 2;
    static constexpr int ipAddrInfoFlag = 3;
    // Bytes of a crash dump that mark an internal error.
    static constexpr int internalErrorfileSize = 10;
    static constexpr const char* nicLinkUp = "LinkUp";

    // Written by the monitors: the IP monitor runs (false at start); the
    // configuration flow refreshes a port right after changing it (false
    // only then).
    static std::atomic<bool> IpMonitorEnabled;
    static std::atomic<bool> isConfigure;
    // The shared command-result cache is to be rebuilt at its next use.
    static std::atomic<bool> cmdInfoFlag;

    Nic();

    // ---- name maps (port id <-> interface name) ----
    // Replaces both maps whole (under the map lock).
    static void setNameMaps(const std::map<std::string, std::string>& idToName);
    static std::optional<std::string> getNicNameByBDF(const std::string& id);
    static std::optional<std::string> getBDFByNicName(const std::string& name);
    static std::map<std::string, std::string> getNicName2BdfDict();
    static std::map<std::string, std::string> getBdfNicNameDict();
    // The interface name of a port id on this object (teams and VLANs
    // override it with their own maps).
    virtual std::optional<std::string> getBdfNicNameByBDF(const std::string& id) { return getNicNameByBDF(id); }
    // Membership test for the monitors: a snapshot of the name -> id map that
    // is replaced whole at each list read (read without the lock).
    static std::shared_ptr<const std::map<std::string, std::string>> bdfNicNameDictRvt();

    // ---- refresh flags ----
    // Raises the three flags of the name (and the cache flag); returns them.
    static std::array<bool, 3> setRefreshFlag(const std::string& name, bool flag = true);
    static void refreshAllNicFlag();
    // Read-and-clear of one flag; always true while the IP monitor is off.
    static bool checkRefreshFlag(const std::string& name, int flagNumber);

    // ---- address arithmetic ----
    // Binary digits of an address ("" when it cannot be read).
    static std::string getAddrBin(const std::string& address, bool isIPv6 = false);
    static bool isSameNetwokSegment(const std::string& addr1, const std::string& addr2, const Json& prefix,
                                    bool isIPv6 = false);
    // Dotted mask of a prefix length, or null.
    static Json getMaskForNum(const Json& prefix);
    // Prefix length of a dotted mask as text ("" when not 1..31).
    static std::string getNumForMask(const Json& mask);

    // ---- firmware version ----
    // Normalises FirmwareVersion by the manufacturer's rule.
    void formatNicFWVersion();

    // The port type rule once the driver name and description are known.
    static std::string portTypeFor(const Json& driverName, bool hasPhysfn, const Json& description);

    // Test seam: forgets the maps, lists, flags and caches of the class.
    static void resetNicStateForTest();

protected:
    // Resets the per-read interface fields (keepDriver: driver name and
    // version and a firmware version other than "0.0.0" stay).
    void resetInterfaceFields(bool keepDriver);
};
