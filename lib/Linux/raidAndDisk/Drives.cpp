/*
 * Looks up direct-attached disks and their standing in md arrays. A WWN becomes a device name
 * through the by-id links. Array questions take two steps: the cached mdstat text names the array
 * that holds the disk, then "mdadm -D" on that array tells the member's state. Device names are
 * checked before they enter a pattern, and a failed step gives an empty or null result.
 */
#include "lib/Linux/raidAndDisk/Drives.h"

#include "bin/LibAdapter.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

Json Drives::directDriveIds() {
    getBdfInfo("PCH", true, true);
    return items();
}

bool Drives::checkDirectDrive(const std::string& id) { return checkBdf(id, "PCH", true, true) == true; }

std::optional<std::string> Drives::hostFile(const std::string& path) {
    return getFileContent(HostPath::get(path));
}

std::optional<std::string> Drives::deviceByWwn(const std::string& guid) {
    static const text::Regex hex("[0-9a-fA-F]+");
    // At least one hex digit and nothing else: the text becomes part of a path below, so an empty
    // string or a slash has to stop here.
    if (!hex.fullmatch(guid)) return std::nullopt;
    auto nameOf = [](const std::string& link) -> std::optional<std::string> {
        auto target = realPath(link);
        if (!target) return std::nullopt;
        auto pos = target->rfind('/');
        std::string name = pos == std::string::npos ? *target : target->substr(pos + 1);
        return isBlockDeviceName(name) ? std::optional<std::string>(name) : std::nullopt;
    };
    for (const char* prefix : {"wwn-0x", "scsi-3"}) {
        const std::string link = std::string(BY_ID) + prefix + guid;
        // The first exact link that exists decides, even when it leads to no block device name;
        // the scan below is then not reached.
        if (pathExists(link)) return nameOf(link);
    }
    // Any other link naming the WWN, first in name order.
    auto entries = listDir(BY_ID);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries)
        if (text::contains(entry, guid)) return nameOf(std::string(BY_ID) + entry);
    return std::nullopt;
}

std::string Drives::mdMemberState(const std::string& name) {
    if (!isBlockDeviceName(name)) return "";
    Json mdstat = getMdstatFileCache();
    if (!mdstat.is_string()) return "";
    const std::string dev = text::Regex::escape(name);
    // "md0 : active raid1 sdb[1] sda1[0]" with the name "sda" gives group 1 "md0" and group 2 "1";
    // a whole-disk member leaves group 2 empty.
    const text::Regex line("^(md[0-9]+) .* " + dev + "([0-9]*)\\[", text::Regex::MULTILINE);
    auto matches = line.finditer(mdstat.get<std::string>());
    if (matches.empty()) return "";
    const text::Regex member(" /dev/" + dev + "[0-9]*$");
    std::string state = "active";
    for (const auto& m : matches) {
        Json out = execCommand({"mdadm", "-D", "/dev/" + m.group(1)});
        // One array that cannot be read empties the whole answer, even if an earlier one showed a
        // rebuild.
        if (!out.is_array() || out.size() < 2 || out[0] != 0) return "";
        std::vector<std::string> lines;
        for (const auto& l : text::splitLines(out[1].is_string() ? out[1].get<std::string>() : ""))
            if (member.search(l)) lines.push_back(l);
        const std::string joined = text::join(lines, " ");
        if (text::contains(joined, "faulty")) return "faulty";
        // A rebuilding partition leaves the state "active". The loop goes on after a rebuild
        // because a later array may still report "faulty", which wins.
        if (m.group(2).empty() && text::contains(joined, "rebuilding")) state = "rebuilding";
    }
    return state;
}

Json Drives::rebuildInfoByDiskId(const std::string& id) { return RebuildState::getRebuildInfoByDiskId(id); }

Json RebuildState::getRebuildInfoByDiskId(const std::string& id) {
    auto cached = LibAdapter::getExistResource("Drives", "All", ItemLevels{Json(id), nullptr, nullptr, nullptr});
    if (!cached || !cached->is_object()) return nullptr;
    const Json osName = cached->value("OSDriveName", Json());
    if (!osName.is_string()) return nullptr;
    const std::string path = osName.get<std::string>();
    // Without a slash, rfind gives npos and npos + 1 is 0, so a bare name stays whole.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!isBlockDeviceName(name)) return nullptr;
    Json mdstat = getMdstatFileCache();
    if (!mdstat.is_string()) return nullptr;
    const std::string dev = text::Regex::escape(name);
    const text::Regex line("^(.*) " + dev + "\\[.*$", text::Regex::MULTILINE);
    auto m = line.search(mdstat.get<std::string>());
    if (!m) return nullptr;
    const std::string head = m->group(1);
    // For "md0 : active raid1 sdb[1] sda[0]" the head ends before " sda[", and the cut at " : "
    // leaves "md0".
    const std::string array = text::strip(head.substr(0, head.find(" : ")));
    static const text::Regex arrayName("md[0-9]+");
    if (!arrayName.fullmatch(array)) return nullptr;
    Json out = execCommand({"mdadm", "-D", "/dev/" + array});
    if (!out.is_array() || out.size() < 2 || out[0] != 0 || !out[1].is_string()) return nullptr;
    const std::string detail = out[1].get<std::string>();
    const text::Regex member(" /dev/" + dev + "$");
    for (const auto& l : text::splitLines(detail)) {
        if (!member.search(l)) continue;
        if (!text::contains(l, "rebuilding")) return nullptr;
        static const text::Regex progress("Rebuild Status : ([0-9.]+)");
        auto p = progress.search(detail);
        if (!p) return nullptr;
        // The percentage belongs to the array and is taken from the full output, not from the
        // member's line: "Rebuild Status : 37% complete" gives ["37", 1].
        return Json::array({p->group(1), 1});
    }
    return nullptr;
}

}  // namespace Linux
