/*
 * Reads the kernel's I/O counters for a table of drives and tests whether a drive's mount options
 * mark it as limited. Both work on grep-filtered text: the counters from /proc/diskstats go into
 * the caller's table, the options come from the output of "mount".
 */
#include "lib/Linux/raidAndDisk/SlowDisk.h"

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

bool SlowDisk::getDiskIOStat(StatTable& stats) {
    if (stats.empty()) return false;
    std::vector<std::string> names;
    for (const auto& [name, rec] : stats) {
        // Only device names reach the search (they come from the kernel's own tables).
        if (!isBlockDeviceName(name)) continue;
        names.push_back(name);
    }
    const std::string path = HostPath::get("/proc/diskstats");
    // With no valid name the search is skipped and reported as grep's exit code 1, "no match".
    // "-w" keeps "sda" from also picking up "sda1".
    Json out = names.empty() ? Json::array({1, ""})
                             : CommandManage::execCommand({"grep", "-Ew", "--", text::join(names, "|"), path});
    const int code = out.is_array() && !out.empty() && out[0].is_number_integer() ? out[0].get<int>() : 1;
    const std::string textOut = out.is_array() && out.size() > 1 && out[1].is_string() ? out[1].get<std::string>() : "";
    // No match empties the caller's table, and an answer without a usable code is treated alike. A
    // read error, code 2, leaves the table as it is.
    if (code == 1) {
        stats.clear();
        LOG_DEBUG(libLog(), text::format("No drive info get from %s, stop this polling.", path.c_str()));
        return false;
    }
    if (code == 2) {
        LOG_DEBUG(libLog(), text::format("Failed to read file from diskstats,reason is: %s.", textOut.c_str()));
        return false;
    }
    return storeDiskStats(stats, textOut);
}

bool SlowDisk::checkSystemLimit(const std::string& driveName) {
    if (!isBlockDeviceName(driveName)) return false;
    Json out = execCommand({"mount"}, {"grep", "--", driveName});
    if (!out.is_array() || out.size() < 2 || out[0] != 0 || !out[1].is_string()) return false;
    // grep lets through any line containing the name; this pattern wants " on" right after it, so
    // "sda" does not take "sda1 on /".
    const text::Regex mountLine(text::Regex::escape(driveName) + " +on .* \\((.*)\\)");
    for (const auto& line : text::splitLines(out[1].get<std::string>())) {
        auto m = mountLine.search(line);
        if (!m) continue;
        const std::string options = text::strip(m->group(1));
        LOG_DEBUG(libLog(), text::format("Drive: %s mount options is %s.", driveName.c_str(), options.c_str()));
        // Whole options are compared: "(ro,relatime)" gives true, while "errors=remount-ro" does
        // not count as "ro". The first matching mount decides, and later ones are not looked at.
        for (const auto& opt : text::split(options, ","))
            if (opt == "ro" || opt == "errors=panic") return true;
        return false;
    }
    return false;
}

}  // namespace Linux
