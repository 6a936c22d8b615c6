// Model "Infiniband" on Linux: port list, port reads and static values.
#include "lib/Linux/nic/Infiniband.h"

#include "lib/Linux/nic/InfinibandSff.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/host/PciAddress.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


// A directory entry name that may stand in a path.
bool isEntryName(const std::string& name) {
    // With no slash and no dot entry, the name stays a single component below the directory it is
    // appended to.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Takes the first two parts of an id as bridge and function: "0000:00:01.0_0000:01:00.0" becomes
// PCI_PATH followed by "0000:00:01.0/0000:01:00.0". The parts are indexed without a check, so the
// id must hold at least one "_"; getHcaName and getPortNumListByBdf test that first, and
// checkBdfPortNum asks for an interface only after getHcaName has succeeded.
std::string functionDirOf(const std::string& functionId) {
    auto parts = text::split(functionId, "_");
    return std::string(BaseLibClass::PCI_PATH) + parts[0] + "/" + parts[1];
}

}  // namespace

Infiniband::Infiniband() = default;

// getStaticInfo is not in the table; getAllInfo runs it after the dynamic read, whose values it
// needs.
const MethodTable& Infiniband::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Infiniband::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Infiniband::getDynamicInfo, 1, 1)
                                     .call("getNicNameByBDF", &Infiniband::callNicNameByBDF, 1, 1)
                                     .call("getHcaNameByBDF", &Infiniband::callHcaNameByBDF, 1, 1);
    return t;
}

// A non-string argument gets the same null as a port without an interface. The leading "::" picks
// the common class, since plain Infiniband means the Linux one here.
Json Infiniband::callNicNameByBDF(const CallArgs& a) {
    if (!a.item(0).is_string()) return nullptr;
    auto n = ::Infiniband::getNicNameByBDF(a.item(0).get<std::string>());
    return n ? Json(*n) : Json(nullptr);
}

Json Infiniband::callHcaNameByBDF(const CallArgs& a) {
    if (!a.item(0).is_string()) return nullptr;
    auto n = ::Infiniband::getHcaNameByBDF(a.item(0).get<std::string>());
    return n ? Json(*n) : Json(nullptr);
}

bool Infiniband::isPortId(const std::string& id) {
    // The port part is limited to six digits, the same bound getDynamicInfo applies before it
    // converts the port, so an id that matches here also gets its PortID.
    static const text::Regex re(std::string(pci::ADDRESS_PATTERN) + "_" + pci::ADDRESS_PATTERN + "_[0-9]{1,6}");
    return re.fullmatch(id).has_value();
}

std::optional<std::string> Infiniband::readFile(const std::string& hostPath) {
    return getFileContent(HostPath::get(hostPath));
}

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

Json Infiniband::getAllInfo(const CallArgs& args) {
    // With an id, the dynamic read comes first because getStaticInfo builds on the RootBDF, BDF
    // and DriverName it sets. A not-found answer is an array that starts with 404 and skips the
    // static part. Otherwise the dynamic answer is returned unless the static read has one of its
    // own.
    if (args.size() > 0) {
        Json ret = getDynamicInfo(args);
        if (ret.is_array() && !ret.empty() && ret[0] == 404) return ret;
        Json st = getStaticInfo(args);
        return st.is_null() ? ret : st;
    }
    // The order matters: checkBdfPortNum takes the function ids in items as its input and then
    // overwrites them with port ids.
    getBdfInfo();
    checkBdfPortNum();
    return nullptr;
}

std::optional<std::string> Infiniband::getHcaName(const std::string& functionId) {
    auto parts = text::split(functionId, "_");
    // Both parts must be PCI addresses before they are put into a path.
    if (parts.size() < 2 || !isPciAddress(parts[0]) || !isPciAddress(parts[1])) return std::nullopt;
    auto entries = listDir(functionDirOf(functionId) + "/infiniband");
    // With no entry or several, the HCA is not determined, and checkBdfPortNum then lists no ports
    // for the function.
    if (!entries || entries->size() != 1 || !isEntryName((*entries)[0])) return std::nullopt;
    return (*entries)[0];
}

std::vector<std::string> Infiniband::getPortNumListByBdf(const std::string& functionId, const std::string& hca) {
    // Takes a function id, not a port id: three parts give an empty list.
    if (text::split(functionId, "_").size() != 2) return {};
    auto entries = listDir(functionDirOf(functionId) + "/infiniband/" + hca + "/ports");
    if (!entries) return {};
    std::vector<std::string> out;
    for (const auto& e : *entries)
        if (isEntryName(e)) out.push_back(e);
    return out;  // listDir sorts as texts
}

// The result combines both files through portNumberOf. dev_port may be missing and is then passed
// as an empty optional, while a missing dev_id ends the lookup.
std::optional<long long> Infiniband::getPortNumByNetPath(const std::string& netPath) {
    if (!pathExists(netPath + "/dev_id")) return std::nullopt;
    auto devId = getFileContent(HostPath::get(netPath + "/dev_id"));
    std::optional<std::string> devPort;
    if (pathExists(netPath + "/dev_port")) devPort = getFileContent(HostPath::get(netPath + "/dev_port"));
    return portNumberOf(devPort, devId);
}

std::optional<std::string> Infiniband::getNicNameByPortNum(const std::string& functionId, const std::string& port) {
    // Ports are compared as numbers, so a port entry that is not a number matches no interface.
    auto wanted = text::parseDigits(port);
    if (!wanted) return std::nullopt;
    const std::string netDir = functionDirOf(functionId) + "/net";
    auto names = listDir(netDir);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        if (!isEntryName(name)) continue;
        auto n = getPortNumByNetPath(netDir + "/" + name);
        // The first match in directory order wins; an interface without a readable port number is
        // passed over.
        if (n && *n == *wanted) return name;
    }
    return std::nullopt;
}

void Infiniband::checkBdfPortNum() {
    std::vector<std::pair<std::string, PortEntry>> ports;
    Json list = Json::array();
    // The ids are read from a copy while the new list grows on its own; items are replaced after
    // the loop.
    const Json snapshot = items();
    for (const auto& idJson : snapshot) {
        if (!idJson.is_string()) continue;
        const std::string functionId = idJson.get<std::string>();
        auto hca = getHcaName(functionId);
        if (!hca) continue;
        for (const auto& port : getPortNumListByBdf(functionId, *hca)) {
            // A function id with the port entries "1" and "2" yields two ids, ending in "_1" and
            // "_2".
            const std::string portId = functionId + "_" + port;
            list.push_back(portId);
            // A port without a matching interface is still listed and mapped, with an empty
            // interface name. getDynamicInfo then reads its HCA values and stops before the
            // interface part.
            ports.emplace_back(portId, PortEntry{*hca, getNicNameByPortNum(functionId, port)});
        }
    }
    // List and map come from the same loop and are replaced together, so each listed id has its
    // map entry. With no ports found, both become empty.
    setItems(list);
    setPortMaps(ports);
}

// ---------------------------------------------------------------------------
// Port read
// ---------------------------------------------------------------------------

Json Infiniband::getDynamicInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    const std::string id = idJson.get<std::string>();
    // Cleared on each read, so that a re-validation done in an earlier read does not make
    // getInfinibandInfo look for identity values in this one.
    revalidated_ = false;
    setAttr("Id", id);
    auto hca = ::Infiniband::getHcaNameByBDF(id);
    setAttr("HcaName", hca ? Json(*hca) : Json(nullptr));
    auto parts = text::split(id, "_");
    // At most six digits keeps stoll within range.
    if (parts.size() == 3 && text::isDigits(parts[2]) && parts[2].size() <= 6) {
        long long port = std::stoll(parts[2]);
        setAttr("PortID", port);
        // PortNum is one below the port, with null for the first: port 1 gives null, port 2 gives
        // 1.
        setAttr("PortNum", port == 1 ? Json(nullptr) : Json(port - 1));
    }
    auto name = ::Infiniband::getNicNameByBDF(id);
    setAttr("Name", name ? Json(*name) : Json(nullptr));
    setAttr("NICName", name ? Json(*name) : Json(nullptr));

    // Only ids of the port map go on: an unknown HCA is not found.
    if (!hca || !isPortId(id)) return resourceNotExist();
    // Checks that the port still exists when its bridge is not known yet, when recheckBDF(60) says
    // so, or while the IP monitor is on. A failed check ends the read with its not-found answer; a
    // passed one lets identity values be filled.
    if (attrOr("RootBDF").is_null() || recheckBDF(60) || ::Nic::IpMonitorEnabled) {
        Json exists = revalidate(id);
        if (!exists.is_null()) return exists;
        revalidated_ = true;
    }
    // Needs HcaName as a string and PortID as a number. Both hold here, because the map lookup
    // succeeded and the id matched the port pattern.
    getInfinibandInfo();
    const std::string dir = bdfPath();
    // Without a function directory, a bound driver or an interface, the read ends normally with
    // the InfiniBand values alone.
    if (dir.empty() || !pathExists(dir + "/driver") || !name) return nullptr;
    getDriverInfo(*name);
    getCommonNicInfo(*name);
    LOG_DEBUG(libLog(), text::format("Infiniband_%s getDynamicInfo end.", id.c_str()));
    return nullptr;
}

// Returns null when the port exists and the not-found answer otherwise. The caller has matched the
// id against the port pattern, so indexing the first two parts holds.
Json Infiniband::revalidate(const std::string& id) {
    auto parts = text::split(id, "_");
    if (parts.size() == 3 && !text::isDigits(parts[2])) return resourceNotExist();
    // checkBdf gets the function id without the port; an answer other than a boolean true counts
    // as not found.
    Json ok = checkBdf(parts[0] + "_" + parts[1]);
    if (!ok.is_boolean() || !ok.get<bool>()) return resourceNotExist();
    // These attributes are used for paths further on, so they must have the right type by now.
    if (!attrOr("RootBDF").is_string() || !attrOr("BDF").is_string() || !attrOr("PortID").is_number_integer())
        return resourceNotExist();
    Json hca = attrOr("HcaName");
    if (!hca.is_string() || !isEntryName(hca.get<std::string>())) return resourceNotExist();
    // The port is looked up below the class directory: an HCA "mlx5_0" with port 1 needs
    // "/sys/class/infiniband/mlx5_0/ports/1".
    const std::string portDir = std::string(IB_CLASS_PATH) + hca.get<std::string>() + "/ports/" +
                                std::to_string(attrOr("PortID").get<long long>());
    if (!pathExists(portDir)) return resourceNotExist();
    return nullptr;
}

void Infiniband::getInfinibandInfo() {
    Json hca = attrOr("HcaName");
    const std::string hcaDir = bdfPath() + "/infiniband/" + hca.get<std::string>();
    if (!pathExists(hcaDir)) return;
    // Tried on each read until it is known, without waiting for a re-validation as the values
    // below do.
    if (attrOr("FunctionUUID").is_null()) {
        auto guid = readFile(hcaDir + "/node_guid");
        if (guid) setAttr("FunctionUUID", guidText(*guid));
    }
    const std::string portDir = hcaDir + "/ports/" + std::to_string(attrOr("PortID").get<long long>());
    if (!pathExists(portDir)) return;
    if (revalidated_) {
        // One GID gives both values, so if either is missing, both are set again. An unreadable
        // GID leaves them for the next re-validated read.
        if (attrOr("DefaultGid").is_null() || attrOr("UUID").is_null()) {
            auto gid = readFile(portDir + "/gids/0");
            auto texts = gid ? gidTexts(*gid) : std::nullopt;
            if (texts) {
                setAttr("DefaultGid", texts->first);
                setAttr("UUID", texts->second);
            }
        }
        static const std::pair<const char*, const char*> identity[] = {{"BaseLid", "lid"},
                                                                       {"SmLid", "sm_lid"},
                                                                       {"Lmc", "lid_mask_count"},
                                                                       {"LinkLayer", "link_layer"},
                                                                       {"CapabilityMask", "cap_mask"}};
        for (const auto& [key, file] : identity) {
            // A value already known is kept and its file is not read again.
            if (!attrOr(key).is_null()) continue;
            auto v = readFile(portDir + "/" + file);
            if (v) setAttr(key, *v);
        }
    }
    for (const auto& [key, file] : {std::pair{"LinkStatus", "phys_state"}, std::pair{"State", "state"}}) {
        auto raw = readFile(portDir + "/" + file);
        auto v = raw ? stateText(*raw) : std::nullopt;
        // State text that cannot be read or interpreted leaves the previous value in place.
        if (v) setAttr(key, *v);
    }
    Json nic = attrOr("NICName");
    if (nic.is_string() && attrOr("RootBDF").is_string() && attrOr("BDF").is_string()) {
        const std::string address = std::string(PCI_PATH) + attrOr("RootBDF").get<std::string>() + "/" +
                                    attrOr("BDF").get<std::string>() + "/net/" + nic.get<std::string>() + "/address";
        if (pathExists(address)) {
            auto mac = readFile(address);
            if (mac) setAttr("MACAddress", *mac);
        }
    }
}

void Infiniband::getDriverInfo(const std::string& name) {
    ethtoolIOut_.reset();
    const std::string dir = bdfPath();
    if (attrOr("DriverName").is_null()) {
        auto resolved = realPath(dir + "/driver");
        // The driver name is the last component of the resolved link: a target ending in
        // "/drivers/mlx5_core" gives "mlx5_core".
        if (resolved) setAttr("DriverName", text::split(*resolved, "/").back());
    }
    // ethtool runs here just while the firmware version is unknown. The name must pass the
    // interface name check before it becomes a command argument.
    if (attrOr("FirmwareVersion").is_null() && Nic::isIfaceName(name)) {
        Json ret = execCommand({"ethtool", "-i", name});
        if (ret[0] == 0 && ret[1].is_string()) ethtoolIOut_ = ret[1].get<std::string>();
        auto fw = CommonMethods::getValueByKey(ethtoolIOut_, "firmware-version:");
        if (fw) {
            setAttr("FirmwareVersion", *fw);
            // Works on the attribute, so it has to follow the line that sets it.
            formatFWVersion();
        }
    }
    auto version = readFile(dir + "/driver/module/version");
    if (version) setAttr("DriverVersion", *version);
}

void Infiniband::getCommonNicInfo(const std::string& name) {
    // Drops earlier output, so that a failing ethtool call does not leave old text to be parsed
    // below.
    ethtoolOut_.reset();
    ethtoolIOut_.reset();
    const std::string path = bdfPath() + "/net/" + name;
    if (!pathExists(path) || !Nic::isIfaceName(name)) return;
    for (const auto& [key, file] : {std::pair{"MTUSize", "mtu"}, std::pair{"SpeedMbps", "speed"}}) {
        if (!pathExists(path + "/" + file)) continue;
        auto v = readFile(path + "/" + file);
        // Fewer than 12 digits fit a long long, so stoll cannot overflow. Signed text such as "-1"
        // is skipped and leaves the attribute as it was.
        if (v && text::isDigits(*v) && v->size() < 12) setAttr(key, std::stoll(*v));
    }
    if (pathExists(path + "/duplex")) {
        auto d = readFile(path + "/duplex");
        if (d) {
            const std::string t = text::lower(*d);
            // Text other than "full" or "half", such as "unknown", sets null and so replaces an
            // earlier value.
            setAttr("FullDuplex", t == "full" ? Json(true) : t == "half" ? Json(false) : Json(nullptr));
        }
    }
    Json ret = execCommand({"ethtool", name});
    if (ret[0] == 0 && ret[1].is_string()) ethtoolOut_ = ret[1].get<std::string>();
    auto autoNeg = CommonMethods::getValueByKey(ethtoolOut_, "Auto-negotiation:");
    if (autoNeg) {
        const std::string a = text::lower(*autoNeg);
        // Other wording, or no such line, leaves AutoNeg unchanged.
        if (a == "on" || a == "yes") setAttr("AutoNeg", true);
        if (a == "off" || a == "no") setAttr("AutoNeg", false);
    }
    getIPAddressesInfo(name);
}

void Infiniband::getIPAddressesInfo(const std::string& name) {
    // The address reader of the Ethernet ports, every origin "Static".
    Linux::Nic reader;
    // The temporary reader is given the address output of this interface first; its two address
    // lists are then taken over and the rest of it is dropped.
    reader.setAttr("local_ipShow", Linux::Nic::getIpAddrShowInfo(name));
    reader.getIPAddressesInfo(name, false);
    setAttr("IPv4Addresses", reader.attrOr("IPv4Addresses"));
    setAttr("IPv6Addresses", reader.attrOr("IPv6Addresses"));
}

Json Infiniband::getStaticInfo(const CallArgs& args) {
    // Returning null makes getAllInfo hand back the dynamic answer.
    if (!recheckBDF(120)) return nullptr;
    Json root = attrOr("RootBDF");
    if (attrOr("DeviceType").is_null() && root.is_string()) setAttr("DeviceType", deviceTypeFor(root.get<std::string>()));
    if (attrOr("Description").is_null()) {
        // The steps build on each other: the description is looked up from BDF and DriverName, and
        // the port type is then derived from the description.
        auto desc = Linux::Nic::getDescription(attrOr("BDF"), attrOr("DriverName"));
        if (desc) setAttr("Description", *desc);
    }
    if (attrOr("PortType").is_null()) setAttr("PortType", getPortType(attrOr("Description")));
    setSerialAndPartNumber();
    LOG_DEBUG(libLog(), text::format("Infiniband_%s getStaticInfo end.", text::pyStr(args.item(0)).c_str()));
    return nullptr;
}

}  // namespace Linux

void registerInfinibandClasses(ClassRegistry& registry) {
    registry.add<Linux::Infiniband>("lib.Linux.nic.Infiniband.Infiniband");
    registerInfinibandSffClasses(registry);
}
