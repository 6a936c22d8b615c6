#pragma once
// Model "Infiniband", platform-neutral part: the class-wide port map (port id
// -> HCA and interface name) and the interface-name list that the IP monitor
// reads, both replaced whole at each list read; the port-number, GUID, state
// and type rules of a port. The Linux class (lib/Linux/nic/Infiniband.h) adds
// the sysfs reads.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Infiniband : public virtual BaseLibClass {
public:
    // One port of the map.
    struct PortEntry {
        std::string hcaName;
        std::optional<std::string> nicName;
    };
    using PortMap = std::map<std::string, PortEntry>;

    Infiniband();

    // ---- class-wide state ----
    // Guards the replacement of both tables and the two lookups.
    static std::mutex& InfinibandMutex();
    // Replaces the port map and the name list (ports in list order).
    static void setPortMaps(const std::vector<std::pair<std::string, PortEntry>>& ports);
    static std::optional<std::string> getNicNameByBDF(const std::string& portId);
    static std::optional<std::string> getHcaNameByBDF(const std::string& portId);
    // Snapshots replaced whole at each list read: readers (the IP monitor,
    // the device-type rule) see the old or the new content, never a mix.
    static std::shared_ptr<const PortMap> InfinibandID2NicName();
    // Interface names of the ports of the last list read, in list order;
    // null for a port without an interface.
    static std::shared_ptr<const std::vector<Json>> InfinibandNames();

    // ---- rules ----
    // "0x" followed by hexadecimal digits.
    static bool isHexNumber(const std::string& text);
    // A dev_port or dev_id text: hexadecimal after "0x", else decimal; 0
    // when unreadable or not a number.
    static long long portFileNumber(const std::optional<std::string>& text);
    // Port number of an interface: 1 plus the larger of dev_port and dev_id.
    static long long portNumberOf(const std::optional<std::string>& devPort, const std::optional<std::string>& devId);
    // "0x" and the text without its colons ("0002:c903:00a0:5a7c").
    static std::string guidText(const std::string& raw);
    // [DefaultGid, UUID] of a GID of eight groups, or nothing.
    static std::optional<std::pair<std::string, std::string>> gidTexts(const std::string& raw);
    // The trimmed text after ":" of a state file holding exactly one ":".
    static std::optional<std::string> stateText(const std::string& raw);
    // "Virtual" when the description names a virtual function, else "Physical".
    static std::string getPortType(const Json& description);
    // "MultiFunction" when two or more ports of the map share the root
    // address, else "SingleFunction".
    static std::string deviceTypeFor(const std::string& rootBdf);

    // Test seam: forgets both tables.
    static void resetInfinibandStateForTest();
};
