/*
 * Holds the port tables shared by the whole class and the rules that turn raw port texts into
 * published values. A list read passes its ports to setPortMaps, which builds both tables first
 * and then swaps them in under one mutex. Lookups and deviceTypeFor take a shared pointer under
 * that mutex and search it after the lock is released, so an old table lives until its last reader
 * drops it.
 */
#include "lib/common/nic/Infiniband.h"

#include "lib/common/text/StrUtil.h"

namespace {

struct PortTables {
    // Guards the two pointers, not the tables behind them, which are const once published. Both
    // start as empty tables, so a reader may dereference them before the first list read.
    std::mutex InfinibandMutex;
    std::shared_ptr<const Infiniband::PortMap> ports = std::make_shared<const Infiniband::PortMap>();
    std::shared_ptr<const std::vector<Json>> names = std::make_shared<const std::vector<Json>>();
};

PortTables& tables() {
    static PortTables t;
    return t;
}

bool isHexDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Infiniband::Infiniband() {
    // The port document: every key present, null when unknown.
    for (const char* key : {"Id", "HcaName", "PortID", "PortNum", "Name", "NICName", "Description", "PortType",
                            "FunctionUUID", "DefaultGid", "UUID", "BaseLid", "SmLid", "Lmc", "LinkLayer",
                            "CapabilityMask", "LinkStatus", "State", "MACAddress", "DriverName", "DriverVersion",
                            "MTUSize", "SpeedMbps", "FullDuplex", "AutoNeg", "IPv4Addresses", "IPv6Addresses"})
        setAttr(key, Json(nullptr));
}

// The mutex is not recursive: a caller that holds it must not call setPortMaps, the snapshot
// getters or the lookups.
std::mutex& Infiniband::InfinibandMutex() { return tables().InfinibandMutex; }

void Infiniband::setPortMaps(const std::vector<std::pair<std::string, PortEntry>>& ports) {
    auto map = std::make_shared<PortMap>();
    auto names = std::make_shared<std::vector<Json>>();
    for (const auto& [id, entry] : ports) {
        (*map)[id] = entry;
        // An id that occurs twice keeps its last entry in the map but adds two names to the list.
        names->push_back(entry.nicName ? Json(*entry.nicName) : Json(nullptr));
    }
    auto& t = tables();
    std::lock_guard<std::mutex> g(t.InfinibandMutex);
    t.ports = std::move(map);
    t.names = std::move(names);
}

std::shared_ptr<const Infiniband::PortMap> Infiniband::InfinibandID2NicName() {
    auto& t = tables();
    std::lock_guard<std::mutex> g(t.InfinibandMutex);
    return t.ports;
}

std::shared_ptr<const std::vector<Json>> Infiniband::InfinibandNames() {
    auto& t = tables();
    std::lock_guard<std::mutex> g(t.InfinibandMutex);
    return t.names;
}

std::optional<std::string> Infiniband::getNicNameByBDF(const std::string& portId) {
    auto map = InfinibandID2NicName();
    auto it = map->find(portId);
    // An unknown port and a known port without an interface give the same empty result.
    if (it == map->end()) return std::nullopt;
    return it->second.nicName;
}

std::optional<std::string> Infiniband::getHcaNameByBDF(const std::string& portId) {
    auto map = InfinibandID2NicName();
    auto it = map->find(portId);
    if (it == map->end()) return std::nullopt;
    return it->second.hcaName;
}

bool Infiniband::isHexNumber(const std::string& text) {
    return text.size() > 2 && text.compare(0, 2, "0x") == 0 && isHexDigits(text.substr(2));
}

long long Infiniband::portFileNumber(const std::optional<std::string>& raw) {
    if (!raw) return 0;
    const std::string t = text::strip(*raw);
    try {
        // Eighteen characters are "0x" plus 16 digits, the most that 64 bits hold; longer texts
        // give 0. "0x1f" gives 31.
        if (isHexNumber(t)) return t.size() > 18 ? 0 : static_cast<long long>(std::stoull(t.substr(2), nullptr, 16));
        auto n = text::parseInt(t);
        return n ? *n : 0;
    } catch (...) {
        return 0;
    }
}

long long Infiniband::portNumberOf(const std::optional<std::string>& devPort, const std::optional<std::string>& devId) {
    // "1" and "0x0" give port 2; two unreadable files give port 1.
    return 1 + std::max(portFileNumber(devPort), portFileNumber(devId));
}

std::string Infiniband::guidText(const std::string& raw) { return "0x" + text::replaceAll(text::strip(raw), ":", ""); }

std::optional<std::pair<std::string, std::string>> Infiniband::gidTexts(const std::string& raw) {
    auto groups = text::split(text::strip(raw), ":");
    if (groups.size() != 8) return std::nullopt;
    std::string all, last;
    for (size_t i = 0; i < groups.size(); ++i) {
        all += groups[i];
        // The last four groups form the second text. Groups are joined as written, without
        // padding, so short groups would give a shorter number.
        if (i >= 4) last += groups[i];
    }
    return std::make_pair("0x" + all, "0x" + last);
}

std::optional<std::string> Infiniband::stateText(const std::string& raw) {
    auto parts = text::split(raw, ":");
    // "4: ACTIVE" gives "ACTIVE".
    if (parts.size() != 2) return std::nullopt;
    return text::strip(parts[1]);
}

std::string Infiniband::getPortType(const Json& description) {
    if (description.is_string() && text::contains(text::lower(description.get<std::string>()), "virtual function"))
        return "Virtual";
    return "Physical";
}

std::string Infiniband::deviceTypeFor(const std::string& rootBdf) {
    auto map = InfinibandID2NicName();
    int count = 0;
    // A port id counts by its part before the first "_". A root without ports counts 0 and so is
    // "SingleFunction".
    for (const auto& [id, entry] : *map)
        if (text::split(id, "_").front() == rootBdf) ++count;
    return count >= 2 ? "MultiFunction" : "SingleFunction";
}

void Infiniband::resetInfinibandStateForTest() { setPortMaps({}); }
