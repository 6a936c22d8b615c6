/*
 * Sorts the listed PCI functions into FC and FCoE ports and fills the attributes of one port from
 * sysfs. A listing reuses the kinds recorded earlier and classifies just the new functions; both
 * models run this code and isFcoeClass picks which kind they serve. An item read first settles
 * identity and kind, then goes from driver to SCSI host to fc_host, and stops at the first stage
 * that is absent. Identity comes first because the later paths are built from it.
 */
#include "lib/Linux/HBAAndCNA/FCoE.h"

#include "lib/Linux/HBAAndCNA/iSCSI.h"
#include "lib/Linux/raidAndDisk/NVME.h"

#include <glob.h>

#include <algorithm>

#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The last part of an item id (the function's address).
std::string lastPart(const std::string& id) {
    auto pos = id.rfind('_');
    return pos == std::string::npos ? id : id.substr(pos + 1);
}

// The first readable file among the matches of a host-path pattern.
Json firstGlobContent(const std::string& hostPattern) {
    // Reads just the first path in glob's sorted order; the result is null when nothing matches or
    // that read fails.
    glob_t g{};
    Json out;
    if (::glob(HostPath::get(hostPattern).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        auto c = BaseLibClass::getFileContent(g.gl_pathv[0]);
        if (c) out = *c;
    }
    ::globfree(&g);
    return out;
}

// The text after the last occurrence of the marker on the first line
// holding it, up to the next space; nothing when no line holds it.
std::optional<std::string> afterMarker(const std::string& text, const std::string& marker) {
    // For the marker "FW:v", the line "X FW:v8.08 DVR:v10" gives "8.08". Without a following space
    // the rest of the line is taken.
    for (const auto& line : text::splitLines(text)) {
        auto pos = line.rfind(marker);
        if (pos == std::string::npos) continue;
        std::string rest = line.substr(pos + marker.size());
        return rest.substr(0, rest.find(' '));
    }
    return std::nullopt;
}

}  // namespace

const MethodTable& FCoE::methods() const {
    // FC inherits this table, so both models answer the same calls.
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &FCoE::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &FCoE::getDynamicInfo, 1, 1);
    return t;
}

Json FCoE::firmwareFromSymbolicName(const std::string& text) {
    // The loop doesn't stop at a hit, so a later marker overrides an earlier one. "X FV11.4
    // DV11.4" gives "11.4"; text without a marker gives null.
    Json fw;
    for (const char* marker : {"FW:v", "FV", "FW_RELEASE:"})
        if (auto v = afterMarker(text, marker)) fw = *v;
    return fw;
}

// Decides the kind in steps: unreadable ids are an error, "fcoe" in the description settles FCoE,
// and otherwise the chip-model table is asked. A missing table or entry counts as FC, so a port
// isn't lost for want of data.
int FCoE::classify(const std::string& id) {
    const std::string bdf = lastPart(id);
    if (!isPciAddress(bdf)) return ERROR_resource;
    const std::string dir = std::string(PCI_PATH) + bdf;
    Json vendor = readHostFile(dir + "/vendor");
    Json device = readHostFile(dir + "/device");
    setDescription(bdf);
    if (vendor.is_null() || device.is_null()) {
        LOG_DEBUG(libLog(), text::format("Information is abnormal: VendorID:%s,DeviceID:%s.",
                                         text::pyRepr(vendor).c_str(), text::pyRepr(device).c_str()));
        return ERROR_resource;
    }
    Json desc = attrOr("Description");
    if (desc.is_string()) {
        auto pos = text::lower(desc.get<std::string>()).find("fcoe");
        // The word must come after other text; a description that starts with it falls through to
        // the table.
        if (pos != std::string::npos && pos > 0) return FCoE_resource;
    }
    Json table = getGlobalChipModelDict();
    // The table is loaded on first need, and a failed load is tried again on the next call.
    if (!table.is_object() || table.empty()) {
        setGlobalChipModelDict();
        table = getGlobalChipModelDict();
    }
    if (!table.is_object() || table.empty()) {
        LOG_DEBUG(libLog(), "Fail to load ChipModel file.");
        return FC_resource;
    }
    const std::string key = vendor.get<std::string>() + "_" + device.get<std::string>();
    auto it = table.find(key);
    if (it == table.end()) {
        LOG_DEBUG(libLog(), text::format("Fail to get function information:ChipModel.ini, vid_did:%s.", key.c_str()));
        return FC_resource;
    }
    // The second element of an entry names the kind; anything but "fcoe", in either case, is FC.
    if (it->is_array() && it->size() >= 2 && (*it)[1].is_string() && text::lower((*it)[1].get<std::string>()) == "fcoe")
        return FCoE_resource;
    return FC_resource;
}

Json FCoE::getAllInfo(const CallArgs& args) {
    if (args.size() > 0) return getDynamicInfo(args);
    getBdfInfo();
    changeBdfList();
    auto [fcoe, fc] = copyBdfLists();
    std::vector<std::string> ids;
    for (const auto& v : items())
        if (v.is_string()) ids.push_back(v.get<std::string>());
    std::vector<std::string> newFcoe, newFc;
    // Recorded ids that are no longer listed are dropped here, while the kinds of the remaining
    // ones are kept.
    for (const auto& id : fcoe)
        if (has(ids, id)) newFcoe.push_back(id);
    for (const auto& id : fc)
        if (has(ids, id)) newFc.push_back(id);
    for (const auto& id : ids) {
        // Known ids skip classify and its lspci call. An id that ends in an error joins neither
        // list, so it is left out of the items and tried again next time.
        if (has(newFcoe, id) || has(newFc, id)) continue;
        int kind = classify(id);
        if (kind == FCoE_resource) newFcoe.push_back(id);
        else if (kind == FC_resource) newFc.push_back(id);
    }
    // Must come before the next line, which moves both lists away. Both kinds are stored, not just
    // the one this model serves.
    setItems(isFcoeClass() ? Json(newFcoe) : Json(newFc));
    setBdfLists(std::move(newFcoe), std::move(newFc));
    return nullptr;
}

Json FCoE::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    // Identity, kind and static facts are settled on the first read and again when recheckBDF asks
    // for it; other reads go straight to the changing values.
    if (attrOr("RootBDF").is_null() || recheckBDF()) {
        if (!checkPortId(id)) return resourceNotExist();
        int kind = classify(id);
        if (kind == ERROR_resource) return resourceNotExist();
        // Recorded before the refusals below, so the kind is kept even when the port belongs to
        // the other model.
        recordKind(id, kind);
        if (kind == FC_resource && isFcoeClass()) return Json::array({404, "This is a FC port."});
        if (kind == FCoE_resource && !isFcoeClass()) return Json::array({404, "This is a FCoE port."});
        setStaticFacts();
    }
    const std::string dir = bdfPath();
    if (dir.empty()) return resourceNotExist();
    if (auto resolved = realPath(dir)) setAttr("PCIePath", *resolved);
    // An unbound function isn't an error: the driver-dependent values are reset and the call still
    // succeeds.
    if (!setDriverName(dir)) {
        resetNoDriver();
        return nullptr;
    }
    // Drivers without a module version file may publish the version under their SCSI host instead.
    Json version = pathExists(dir + "/driver/module/version") ? readHostFile(dir + "/driver/module/version")
                                                             : firstGlobContent(dir + "/host*/scsi_host/host*/driver_version");
    setAttr("DriverVersion", version);
    Json host = getHostName(dir);
    setAttr("PortName", host);
    if (!host.is_string()) {
        resetNoPort();
        return nullptr;
    }
    const std::string h = host.get<std::string>();
    // For host5 this ends in "/host5/fc_host/host5/"; readFcHost appends file names directly, so
    // the final slash is needed.
    const std::string fcHost = dir + "/" + h + "/fc_host/" + h + "/";
    if (!pathExists(fcHost)) {
        LOG_DEBUG(libLog(), text::format("Path is not exist: %s.", fcHost.c_str()));
        return nullptr;
    }
    if (readFcHost(fcHost)) {
        // Copied before FirmwareVersion may be replaced by the first word of optrom_fw_version.
        // The running version thus stays the one from the symbolic name.
        setAttr("RunFirmwareVersion", attrOr("FirmwareVersion"));
        const std::string optrom = dir + "/" + h + "/scsi_host/" + h + "/optrom_fw_version";
        if (pathExists(optrom)) {
            Json fw = readHostFile(optrom);
            if (fw.is_string()) {
                auto words = text::split(fw.get<std::string>());
                if (!words.empty()) setAttr("FirmwareVersion", words.front());
            }
        }
    }
    return nullptr;
}

// Fills the port attributes from one fc_host directory. Link status and port type are set just
// when their files exist, so otherwise earlier values stay.
bool FCoE::readFcHost(const std::string& dir) {
    setAttr("WWN", Json{{"WWPN", handleWWN(readHostFile(dir + "port_name"))},
                        {"WWNN", handleWWN(readHostFile(dir + "node_name"))}});
    Json portId = readHostFile(dir + "port_id");
    if (portId.is_string()) {
        std::string p = portId.get<std::string>();
        // Gives one form whichever way the driver writes it: "0A0B00" and "0x0a0b00" both become
        // "0x0a0b00".
        if (!text::startsWith(p, "0x")) p = "0x" + p;
        setAttr("FC_ID", text::lower(p));
    }
    setAttr("LinkSwitchWWN", Json{{"WWNN", handleWWN(readHostFile(dir + "fabric_name"))}});
    setAttr("LinkSpeed", handleLinkSpeed(readHostFile(dir + "speed")));
    if (pathExists(dir + "port_state")) setAttr("LinkStatus", handStatus(readHostFile(dir + "port_state")));
    if (pathExists(dir + "port_type")) {
        Json t = readHostFile(dir + "port_type");
        Json word;
        if (t.is_string()) {
            auto words = text::split(t.get<std::string>(), " ");
            // "NPort (fabric via point-to-point)" gives "NPort"; "Unknown" gives null.
            if (!words.empty() && text::lower(words.front()) != "unknown") word = words.front();
        }
        setAttr("PortType", word);
    }
    if (!pathExists(dir + "symbolic_name")) {
        LOG_DEBUG(libLog(), "symbolic_name file is not exist.");
        return false;
    }
    Json sym = readHostFile(dir + "symbolic_name");
    if (!sym.is_string()) {
        LOG_DEBUG(libLog(), "symbolic_name file has a problem.");
        // True although no version was read, so the caller still tries the option ROM version.
        return true;
    }
    setAttr("FirmwareVersion", firmwareFromSymbolicName(sym.get<std::string>()));
    return true;
}

}  // namespace Linux

void registerHBAAndCNAClasses(ClassRegistry& registry) {
    // FC differs from FCoE just in isFcoeClass, but needs its own entry so that objects of its own
    // type are made.
    registry.add<Linux::FCoE>("lib.Linux.HBAAndCNA.FCoE.FCoE");
    registry.add<Linux::FC>("lib.Linux.HBAAndCNA.FCoE.FC");
    registry.add<Linux::iSCSI>("lib.Linux.HBAAndCNA.iSCSI.iSCSI");
    registry.add<Linux::NVME>("lib.Linux.raidAndDisk.NVME.NVME");
}
