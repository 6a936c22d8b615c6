/*
 * Holds the state shared by the network ports and the rules for their fields. setNameMaps replaces
 * the id-to-name map and its reverse in one locked step, and lookups return copies or a snapshot.
 * A second table with its own mutex keeps three refresh flags per interface name: setRefreshFlag
 * and refreshAllNicFlag set them, and checkRefreshFlag reads and clears one at a time. The address
 * helpers compare addresses as strings of '0' and '1'.
 */
#include "lib/common/nic/Nic.h"

#include <arpa/inet.h>

#include "lib/common/text/StrUtil.h"

// Atomic because checkRefreshFlag reads it before taking the table's mutex.
std::atomic<bool> Nic::IpMonitorEnabled{false};
std::atomic<bool> Nic::isConfigure{true};
// The two refresh setters write it while holding the table's mutex, so it changes together with
// the flags.
std::atomic<bool> Nic::cmdInfoFlag{true};

namespace {

// The mutex guards both maps, which are replaced together so that a lookup in either direction
// sees the same list read.
struct NameMaps {
    std::mutex bdfNicNameDictMutex;
    std::map<std::string, std::string> bdfNicNameDict;
    // Replaced whole under the lock; the monitors read a snapshot.
    std::shared_ptr<const std::map<std::string, std::string>> bdfNicNameDictRvt =
        std::make_shared<const std::map<std::string, std::string>>();
};

NameMaps& maps() {
    static NameMaps m;
    return m;
}

// The refresh table: each operation on it (raise the three flags of a name
// with the cache flag, read-and-clear one flag) is indivisible.
struct RefreshTable {
    std::mutex mutex;
    // Callers number the flags 1 to 3; they are stored at index 0 to 2.
    std::map<std::string, std::array<bool, 3>> refreshDict;
};

RefreshTable& refreshTable() {
    static RefreshTable t;
    return t;
}

std::optional<long long> prefixNumber(const Json& prefix) {
    if (!prefix.is_string()) return std::nullopt;
    const std::string p = prefix.get<std::string>();
    // At most four digits, so stoll cannot overflow. Signs and blanks are refused, and each caller
    // checks the upper limit itself.
    if (!text::isDigits(p) || p.size() > 4) return std::nullopt;
    return std::stoll(p);
}

}  // namespace

Nic::Nic() {
    // The port document: every key present, null when unknown.
    for (const char* key : {"PortNum", "Name", "NICName", "DriverName", "DriverVersion", "Description",
                            "Manufacturer", "PortType", "NICIndex", "MACAddress", "MTUSize", "SpeedMbps",
                            "LinkStatus", "FullDuplex", "AutoNeg", "OnBoot", "local_ipShow", "WWN", "TaskId"})
        setAttr(key, Json(nullptr));
    // Lists start empty rather than null, so an unread port publishes empty address lists.
    setAttr("IPv4Addresses", Json::array());
    setAttr("IPv6Addresses", Json::array());
    setAttr("DiagnosticStatus", 0);
    setAttr("IsSupportSff", false);
    setAttr("IsNoSffPhyInterface", false);
}

// ---------------------------------------------------------------------------
// Name maps
// ---------------------------------------------------------------------------

void Nic::setNameMaps(const std::map<std::string, std::string>& idToName) {
    auto& m = maps();
    std::map<std::string, std::string> reverse;
    // If two ids share a name, the reverse map keeps the greater id, because the source map is
    // walked in ascending order.
    for (const auto& [id, name] : idToName) reverse[name] = id;
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    m.bdfNicNameDict = idToName;
    m.bdfNicNameDictRvt = std::make_shared<const std::map<std::string, std::string>>(std::move(reverse));
}

std::optional<std::string> Nic::getNicNameByBDF(const std::string& id) {
    auto& m = maps();
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    auto it = m.bdfNicNameDict.find(id);
    if (it == m.bdfNicNameDict.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Nic::getBDFByNicName(const std::string& name) {
    auto& m = maps();
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    auto it = m.bdfNicNameDictRvt->find(name);
    if (it == m.bdfNicNameDictRvt->end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> Nic::getNicName2BdfDict() {
    auto& m = maps();
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    // Copies the whole map; bdfNicNameDictRvt hands out the shared snapshot without copying.
    return *m.bdfNicNameDictRvt;
}

std::map<std::string, std::string> Nic::getBdfNicNameDict() {
    auto& m = maps();
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    return m.bdfNicNameDict;
}

std::shared_ptr<const std::map<std::string, std::string>> Nic::bdfNicNameDictRvt() {
    auto& m = maps();
    std::lock_guard<std::mutex> g(m.bdfNicNameDictMutex);
    return m.bdfNicNameDictRvt;
}

// ---------------------------------------------------------------------------
// Refresh flags
// ---------------------------------------------------------------------------

std::array<bool, 3> Nic::setRefreshFlag(const std::string& name, bool flag) {
    auto& t = refreshTable();
    std::lock_guard<std::mutex> g(t.mutex);
    cmdInfoFlag = flag;
    // Creates the entry if the name is new. The caller gets a copy, so changing the result does
    // not touch the table.
    auto& entry = t.refreshDict[name];
    entry = {flag, flag, flag};
    return entry;
}

void Nic::refreshAllNicFlag() {
    auto& t = refreshTable();
    std::lock_guard<std::mutex> g(t.mutex);
    cmdInfoFlag = true;
    // Names not yet in the table need no step here: checkRefreshFlag adds them with all three
    // flags raised.
    for (auto& [name, entry] : t.refreshDict) entry = {true, true, true};
}

bool Nic::checkRefreshFlag(const std::string& name, int flagNumber) {
    // Without the monitor every check asks for a refresh, and no flag is used up.
    if (!IpMonitorEnabled) return true;
    auto& t = refreshTable();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.refreshDict.find(name);
    // The first check of a new name therefore reports true.
    if (it == t.refreshDict.end()) it = t.refreshDict.emplace(name, std::array<bool, 3>{true, true, true}).first;
    // A number outside 1 to 3 asks for a refresh and clears nothing; the test also protects the
    // array index below.
    if (flagNumber < 1 || flagNumber > 3) return true;
    bool value = it->second[flagNumber - 1];
    // Cleared under the same lock as the read, so only one of several callers gets the true. After
    // setRefreshFlag with true, flag 2 reads true once and then false, while flags 1 and 3 stay
    // raised.
    it->second[flagNumber - 1] = false;
    return value;
}

// ---------------------------------------------------------------------------
// Address arithmetic
// ---------------------------------------------------------------------------

std::string Nic::getAddrBin(const std::string& address, bool isIPv6) {
    std::string out;
    if (isIPv6) {
        // inet_pton does not accept a zone such as "%eth0", so it is cut off. Without a '%', find
        // gives npos and the whole text is kept.
        std::string a = address.substr(0, address.find('%'));
        unsigned char buf[16];
        if (::inet_pton(AF_INET6, a.c_str(), buf) != 1) return "";
        // The highest bit comes first, so a network prefix is a prefix of the string.
        for (unsigned char b : buf)
            for (int i = 7; i >= 0; --i) out += ((b >> i) & 1) ? '1' : '0';
        return out;
    }
    auto parts = text::split(address, ".");
    if (parts.size() != 4) return "";
    for (const auto& p : parts) {
        // At most three digits keep stoi within range; an empty result means an invalid address.
        if (!text::isDigits(p) || p.size() > 3) return "";
        int v = std::stoi(p);
        if (v > 255) return "";
        for (int i = 7; i >= 0; --i) out += ((v >> i) & 1) ? '1' : '0';
    }
    return out;
}

bool Nic::isSameNetwokSegment(const std::string& addr1, const std::string& addr2, const Json& prefix, bool isIPv6) {
    auto n = prefixNumber(prefix);
    if (!n || *n > (isIPv6 ? 128 : 32)) return false;
    std::string b1 = getAddrBin(addr1, isIPv6), b2 = getAddrBin(addr2, isIPv6);
    // Needed because two empty strings would compare as equal and make two invalid addresses
    // neighbours.
    if (b1.empty() || b2.empty()) return false;
    return b1.compare(0, static_cast<size_t>(*n), b2, 0, static_cast<size_t>(*n)) == 0;
}

Json Nic::getMaskForNum(const Json& prefix) {
    auto n = prefixNumber(prefix);
    if (!n || *n > 32) return nullptr;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. "24" shifts by 8
    // and gives 255.255.255.0.
    uint32_t mask = *n == 0 ? 0u : (0xFFFFFFFFu << (32 - *n));
    return text::format("%u.%u.%u.%u", (mask >> 24) & 255u, (mask >> 16) & 255u, (mask >> 8) & 255u, mask & 255u);
}

std::string Nic::getNumForMask(const Json& mask) {
    if (!mask.is_string()) return "";
    std::string bin = getAddrBin(mask.get<std::string>());
    auto pos = bin.find('0');
    if (bin.empty() || pos == std::string::npos || pos < 1 || pos > 31) return "";
    return std::to_string(pos);
}

// ---------------------------------------------------------------------------
// Firmware version and port type
// ---------------------------------------------------------------------------

void Nic::formatNicFWVersion() {
    Json fw = attrOr("FirmwareVersion");
    if (!fw.is_string() || fw.get<std::string>().empty()) {
        setAttr("FirmwareVersion", Json(nullptr));
        return;
    }
    Json maker = attrOr("Manufacturer");
    // Only makers whose name contains "intel" get the treatment below; a missing maker goes to the
    // general formatting.
    if (!(maker.is_string() && text::contains(text::lower(maker.get<std::string>()), "intel"))) {
        formatFWVersion();
        return;
    }
    std::string v = fw.get<std::string>();
    auto words = text::split(v, " ");
    // Of three words the third is dropped: "3.25 0x800005cc 1.2.3" becomes "3.25,0x800005cc".
    if (words.size() == 3) v = text::strip(words[0], " ,") + "," + text::strip(words[1], " ,");
    std::vector<std::string> parts;
    std::string cur;
    for (char c : v) {
        if (c == ',' || c == ':') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.size() == 2) {
        std::string a = text::strip(parts[0]), b = text::strip(parts[1]);
        // Puts the part starting with "0x" last: "0x800005cc, 1.93.0" becomes "1.93.0,0x800005cc".
        // With any other number of parts the text is stored without reordering.
        v = text::startsWith(a, "0x") ? b + "," + a : a + "," + b;
    }
    setAttr("FirmwareVersion", v);
}

std::string Nic::portTypeFor(const Json& driverName, bool hasPhysfn, const Json& description) {
    // Comes before the other tests, so a port without a driver is physical even if hasPhysfn is
    // set.
    if (!driverName.is_string() || driverName.get<std::string>().empty()) return "Physical";
    if (text::endsWith(driverName.get<std::string>(), "vf")) return "Virtual";
    if (hasPhysfn) return "Virtual";
    if (description.is_string() && text::contains(text::lower(description.get<std::string>()), "virtual function"))
        return "Virtual";
    return "Physical";
}

void Nic::resetInterfaceFields(bool keepDriver) {
    for (const char* key : {"Name", "NICName", "NICIndex", "MACAddress", "MTUSize", "SpeedMbps", "LinkStatus",
                            "FullDuplex", "AutoNeg", "OnBoot", "local_ipShow"})
        setAttr(key, Json(nullptr));
    setAttr("IPv4Addresses", Json::array());
    setAttr("IPv6Addresses", Json::array());
    // When the driver is kept, the firmware version stays too, unless it reads "0.0.0", which
    // becomes null.
    if (!keepDriver) {
        setAttr("DriverName", Json(nullptr));
        setAttr("DriverVersion", Json(nullptr));
        setAttr("FirmwareVersion", Json(nullptr));
    } else if (attrOr("FirmwareVersion") == "0.0.0") {
        setAttr("FirmwareVersion", Json(nullptr));
    }
}

void Nic::resetNicStateForTest() {
    setNameMaps({});
    {
        auto& t = refreshTable();
        std::lock_guard<std::mutex> g(t.mutex);
        t.refreshDict.clear();
    }
    // The three switches return to the values they are defined with.
    IpMonitorEnabled = false;
    isConfigure = true;
    cmdInfoFlag = true;
}
