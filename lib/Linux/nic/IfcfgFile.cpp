// Interface files "ifcfg-<device>" in /etc/sysconfig/network-scripts: which
// files belong to a device, reading ONBOOT, and rewriting a device's file
// after a configuration so that the change survives a reboot.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/Linux/nic/Nic.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace fs = std::filesystem;

namespace {


using netcfg::codeOf;
using netcfg::pair;

std::string dirPath() { return NetworkConfigure::IFCFG_DIR; }

std::string targetOf(const std::string& device) { return dirPath() + "/ifcfg-" + device; }

}  // namespace

namespace Linux {

// The key is matched without regard to case and only at the very start of a line; the first match
// wins. The "=" in the search text keeps VLAN from matching "VLAN_ID=5". ONBOOT="yes" yields yes
// without its quotes, and a missing key looks the same as an empty value.
std::string Nic::getValueFromContent(const std::string& key, const std::string& content) {
    const std::string want = text::lower(key) + "=";
    for (const auto& line : text::splitLines(content)) {
        if (!text::startsWith(text::lower(line), want)) continue;
        return text::strip(line.substr(want.size()), " \t\r\n'\"");
    }
    return "";
}

// Code 0 means that the file is the device's own and of the requested kind. DEVICE must match
// exactly, a slave's file is refused, and VLAN=yes must agree with isVlan, where a missing VLAN
// line counts as no. An unreadable file is treated as empty and fails the DEVICE test.
Json Nic::distinguishTeamAndVlanConfFile(const std::string& device, const std::string& path, bool isVlan) {
    auto content = getFileContent(HostPath::get(path), false);
    const std::string c = content.value_or("");
    if (getValueFromContent("DEVICE", c) != device) return pair(1, "Device name not matched.");
    if (getValueFromContent("SLAVE", c) == "yes") return pair(1, "Configuration file matched to slave.");
    if ((getValueFromContent("VLAN", c) == "yes") == isVlan) return pair(0, "Configuration file matched.");
    return pair(1, "Configuration file not matched.");
}

// Gives (0, non-empty array of paths) or (1, reason). Callers use code 1 to mean that the device
// has no file, whether the directory is missing, nothing names the device, or the matches are
// slaves or of the other kind.
Json Nic::getIPConfigurationFile(const std::string& device, bool isVlan) {
    if (!pathExists(dirPath())) return pair(1, "Directoty not exists.");
    auto names = listDir(dirPath());
    std::vector<std::string> candidates;
    if (names) {
        for (const auto& n : *names) {
            if (!text::startsWith(n, "ifcfg-")) continue;
            const std::string path = dirPath() + "/" + n;
            auto content = getFileContent(HostPath::get(path), false);
            if (!content) continue;
            // A DEVICE line that names the device (compared as text, not as
            // a pattern); the exact test follows.
            for (const auto& line : text::splitLines(*content)) {
                // This is a coarse filter: for eth1 it also accepts DEVICE=eth10, which
                // distinguishTeamAndVlanConfFile then rejects. Searching within the value also
                // finds a quoted name.
                if (text::startsWith(text::lower(line), "device=") && text::contains(line.substr(7), device)) {
                    candidates.push_back(path);
                    break;
                }
            }
        }
    }
    if (candidates.empty()) return pair(1, "No configuration file found.");
    Json list = Json::array();
    for (const auto& path : candidates)
        if (codeOf(distinguishTeamAndVlanConfFile(device, path, isVlan)) == 0) list.push_back(path);
    if (list.empty()) return pair(1, "File not exists");
    return pair(0, list);
}

Json Nic::deleteConfigurationFile(const std::string& device, bool isVlan) {
    Json found = getIPConfigurationFile(device, isVlan);
    // Having nothing to delete is a success, so the call can be repeated. The loop below stops at
    // the first error, and files removed before it stay removed.
    if (codeOf(found) != 0) return pair(0, "Delete cfg file successfully.");
    for (const auto& p : found[1]) {
        std::error_code ec;
        fs::remove(HostPath::get(p.get<std::string>()), ec);
        if (ec) {
            LOG_ERROR(libLog(), text::format("Failed to delete %s: %s", p.get<std::string>().c_str(), ec.message().c_str()));
            return pair(1, "Failed to delete configuration file,");
        }
    }
    return pair(0, "Delete cfg file successfully.");
}

// Returns "yes", "no" or an empty string; the last covers an invalid name, no file, an unreadable
// file and any other value, including "YES".
std::string Nic::getOnBoot(const std::string& name, bool isVlan) {
    if (!isIfaceName(name)) return "";
    std::string path = targetOf(name);
    // A file at the device's standard name is used directly, without the DEVICE and VLAN tests;
    // the directory search is needed only when that name is absent.
    if (!pathExists(path)) {
        Json found = getIPConfigurationFile(name, isVlan);
        if (codeOf(found) != 0 || found[1].empty()) return "";
        path = found[1][0].get<std::string>();
    }
    auto content = getFileContent(HostPath::get(path), isConfigure);
    if (!content) return "";
    std::string v = getValueFromContent("ONBOOT", *content);
    return v == "yes" || v == "no" ? v : "";
}

// Base lines for a device that has no file yet. ONBOOT=yes is a default that writeConfigFile
// overwrites when the request carries a value.
Json Nic::createConfDict(const std::string& device) {
    return Json{{"DEVICE", device},          {"NAME", device},          {"IPV4_FAILURE_FATAL", "no"},
                {"TYPE", "Ethernet"},        {"IPV6_FAILURE_FATAL", "no"}, {"DEFROUTE", "yes"},
                {"IPV6INIT", "yes"},         {"IPV6_AUTOCONF", "yes"},  {"IPV6_DEFROUTE", "yes"},
                {"IPV6_PEERDNS", "yes"},     {"IPV6_PEERROUTES", "yes"}, {"ONBOOT", "yes"}};
}

// Counterpart of createConfDict for a VLAN device. PHYSDEV names the parent interface from
// bdfNicName_ and is empty when that is unset.
Json Nic::createrVlanconfDict(const std::string& device, const Json& vlanId) const {
    Json d = Json::object();
    d["ONBOOT"] = "yes";
    d["DEVICE"] = device;
    d["VLAN"] = "yes";
    d["PHYSDEV"] = bdfNicName_.value_or("");
    d["VLAN_ID"] = text::pyStr(vlanId);
    d["NAME"] = device;
    return d;
}

// Adds the address lines for a list of IPv4 entries to keySet and leaves its other keys alone. On
// an error keySet may already be partly filled, so callers must drop it.
Json Nic::getConfDict(Json& keySet, const Json& ipv4) {
    if (!ipv4.is_array()) return pair(1, text::format("%s is not list.", text::pyStr(ipv4).c_str()));
    // An empty list, or a first entry whose origin is ORIGIN_NONE, means no address: fixed values
    // are written under names without an index, and later entries are ignored.
    if (ipv4.empty() || (ipv4[0].is_object() && ipv4[0].value("AddressOrigin", Json(nullptr)) == NetworkConfigure::ORIGIN_NONE)) {
        keySet["BOOTPROTO"] = "none";
        keySet["IPADDR"] = "0.0.0.0";
        keySet["NETMASK"] = "255.255.255.255";
        return pair(0, "ok");
    }
    if (!ipv4[0].is_object()) return pair(1, text::format("%s is not dict.", text::pyStr(ipv4[0]).c_str()));
    // Several addresses force static whatever their origins say; a single entry uses its own
    // origin in lower case, so "DHCP" becomes dhcp.
    keySet["BOOTPROTO"] =
        ipv4.size() > 1 ? std::string("static") : text::lower(text::pyStr(ipv4[0].value("AddressOrigin", Json(""))));
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"Address", "IPADDR"}, {"SubnetMask", "NETMASK"}, {"Gateway", "GATEWAY"}};
    for (size_t i = 0; i < ipv4.size(); ++i) {
        const Json& entry = ipv4[i];
        if (!entry.is_object()) return pair(1, text::format("%s is not dict.", text::pyStr(entry).c_str()));
        for (const auto& [key, fileKey] : names) {
            if (!entry.contains(key)) continue;
            Json v = entry[key];
            // A list contributes only its first element. Null and empty values write no line at
            // all.
            if (v.is_array()) v = v.empty() ? Json("") : v[0];
            const std::string value = v.is_null() ? "" : text::pyStr(v);
            if (value.empty()) continue;
            // The index is the entry's position, so two entries give IPADDR0, NETMASK0, IPADDR1,
            // NETMASK1. An entry without a gateway leaves a gap in the GATEWAY numbers and does
            // not shift them.
            keySet[fileKey + std::to_string(i)] = value;
        }
    }
    return pair(0, "ok");
}

// Puts the new lines into files[0] and deletes the remaining files, so the caller must place the
// file to keep first.
Json Nic::modifyIPConfigFile(const Json& keySet, const std::vector<std::string>& files,
                             const std::vector<std::string>& removeNames) {
    if (files.empty()) return pair(1, "Failed to write configuration file.");
    const std::string first = HostPath::get(files[0]);
    std::string lines;
    for (auto it = keySet.begin(); it != keySet.end(); ++it)
        lines += it.key() + "=" + NetworkConfigure::shellValue(text::pyStr(it.value())) + "\n";
    // A kept last line without its line end gets one before the new lines.
    std::optional<std::string> old;
    try {
        // A new device has no file to load, so a failure here just leaves `old` empty and the
        // write goes on.
        old = CommonFile::load(first);
    } catch (...) {
    }
    if (old && !old->empty() && old->back() != '\n') {
        // The last line is whatever follows the final line end, or the whole text if there is
        // none. Without the added line end, "TYPE=Ethernet" and a new "BOOTPROTO=none" would
        // become one line. If the last line contains one of removeNames it is expected to go, and
        // nothing is added.
        const std::string last = text::lower(old->substr(old->rfind('\n') == std::string::npos ? 0 : old->rfind('\n') + 1));
        bool dropped = false;
        for (const auto& n : removeNames) dropped = dropped || (!n.empty() && text::contains(last, text::lower(n)));
        if (!dropped) lines = "\n" + lines;
    }
    bool ok = false;
    try {
        ok = CommonFile::sedFileItem(first, removeNames, lines, true);
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to write %s: %s", files[0].c_str(), e.what()));
    }
    // The surplus files are deleted only after this point, so a failed write leaves every one of
    // them in place.
    if (!ok) return pair(1, text::format("Failed to write %s configuration file.", files[0].c_str()));
    for (size_t i = 1; i < files.size(); ++i) {
        std::error_code ec;
        fs::remove(HostPath::get(files[i]), ec);
        if (ec) {
            LOG_ERROR(libLog(), text::format("Failed to delete %s: %s", files[i].c_str(), ec.message().c_str()));
            return pair(1, "Failed to delete unnecessary configuration files,");
        }
    }
    return pair(0, "ok");
}

// Makes the refusals of writeConfigFile known beforehand without touching a file: invalid name, a
// foreign file at the target, a blocked rename, or addresses that do not convert. The conditions
// mirror those in writeConfigFile, so a change to one belongs in both.
Json Nic::checkConfigFile(const Json& dict, const std::string& device, bool isVlan) {
    if (!isIfaceName(device)) return pair(1, text::format("Nic name: %s is invalid.", device.c_str()));
    const std::string target = targetOf(device);
    Json found = getIPConfigurationFile(device, isVlan);
    if (codeOf(found) != 0) {
        if (pathExists(target))
            return pair(1, text::format("Configuration file %s does not belong to %s.", target.c_str(), device.c_str()));
    } else if (found[1].size() > 1) {
        bool atTarget = false;
        for (const auto& p : found[1]) atTarget = atTarget || p == target;
        // The target exists but is not among the device's files, so it belongs to something else
        // and cannot be the destination of the rename.
        if (!atTarget && pathExists(target)) {
            LOG_ERROR(libLog(), text::format("Failed to rename %s: %s", text::pyStr(found[1][0]).c_str(),
                                             std::make_error_code(std::errc::file_exists).message().c_str()));
            return pair(1, "Failed to rename configuration file,");
        }
    }
    const Json ipv4 = dict.value(NetworkConfigure::IPv4Addresses, Json(nullptr));
    if (!ipv4.is_null()) {
        // Only the result code matters here; the converted lines are thrown away.
        Json scratch = Json::object();
        Json r = getConfDict(scratch, ipv4);
        if (codeOf(r) != 0) return r;
    }
    return pair(0, "ok");
}

// Finds or names the device's file, collects the keys to set and the names to remove, then lets
// modifyIPConfigFile apply them. A new file gets the full base set, while an existing one receives
// only the keys that the request changes. vlanId is used only when a VLAN file is created.
Json Nic::writeConfigFile(const Json& dict, const std::string& device, bool isVlan, const Json& vlanId) {
    if (!isIfaceName(device)) return pair(1, text::format("Nic name: %s is invalid.", device.c_str()));
    const std::string target = targetOf(device);
    Json found = getIPConfigurationFile(device, isVlan);
    std::vector<std::string> files;
    Json keySet = Json::object();
    if (codeOf(found) != 0) {
        // The device has no file of its own. A file already at its name
        // belongs to something else (a bond's slave, another device, a VLAN):
        // it is left as it is.
        if (pathExists(target))
            return pair(1, text::format("Configuration file %s does not belong to %s.", target.c_str(), device.c_str()));
        files.push_back(target);
        keySet = isVlan ? createrVlanconfDict(device, vlanId) : createConfDict(device);
    } else {
        for (const auto& p : found[1]) files.push_back(p.get<std::string>());
        // A single file is edited under whatever name it has. Several are reduced to one at the
        // target name: [ifcfg-a, ifcfg-eth0] for eth0 becomes [ifcfg-eth0, ifcfg-a], and ifcfg-a
        // is deleted after the write.
        if (files.size() > 1) {
            auto it = std::find(files.begin(), files.end(), target);
            if (it != files.end()) {
                std::iter_swap(files.begin(), it);
            } else {
                std::error_code ec;
                // rename would silently replace an existing target, so its presence is turned into
                // an error first.
                if (pathExists(target)) {
                    ec = std::make_error_code(std::errc::file_exists);
                } else {
                    fs::rename(HostPath::get(files[0]), HostPath::get(target), ec);
                }
                if (ec) {
                    LOG_ERROR(libLog(), text::format("Failed to rename %s: %s", files[0].c_str(), ec.message().c_str()));
                    return pair(1, "Failed to rename configuration file,");
                }
                files[0] = target;
            }
        }
    }
    std::vector<std::string> removeNames;
    const Json ipv4 = dict.value(NetworkConfigure::IPv4Addresses, Json(nullptr));
    // The address names are removed as a group, because an old PREFIX or GATEWAY left beside the
    // new address would describe another network. A null value leaves the current addressing
    // untouched.
    if (!ipv4.is_null()) removeNames = {"IPADDR", "NETMASK", "GATEWAY", "BOOTPROTO", "PREFIX"};
    const Json onBoot = dict.value(NetworkConfigure::OnBoot, Json(nullptr));
    if (!onBoot.is_null()) {
        // The name is both removed and set, so the old line is replaced and not doubled. With a
        // null OnBoot an existing file keeps its line and a new one keeps the default yes.
        removeNames.push_back("ONBOOT");
        keySet["ONBOOT"] = onBoot;
    }
    if (!ipv4.is_null()) {
        Json r = getConfDict(keySet, ipv4);
        // A conversion error returns before any line is written.
        if (codeOf(r) != 0) return r;
    }
    // This runs even when the request sets nothing, and it then still deletes surplus files of the
    // device.
    Json r = modifyIPConfigFile(keySet, files, removeNames);
    if (codeOf(r) != 0) return r;
    return pair(0, "Write config file successfully.");
}

}  // namespace Linux
