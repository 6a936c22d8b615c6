/*
 * Collects the facts of the running system from release files and short commands and stores them
 * as attributes. getAllInfo reads version, kernel, architecture and UUID, then calls
 * getDynamicInfo for the host names and the state of the root mount. The release text is parsed
 * along one of three paths, chosen by its shape. A change of the root mount between read-only and
 * read-write is stored only after repeated readings agree, with bit 0 of FaultDetailStatus as the
 * memory of the last confirmed state.
 */
#include "lib/Linux/OSInfo/OSInfo.h"

#include <algorithm>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


// Three further readings half a second apart: a change must hold for about 1.5 seconds, during
// which the caller is blocked.
constexpr double CONFIRM_WAIT = 0.5;
constexpr int CONFIRM_READINGS = 3;

std::string stripQuotes(const std::string& s) { return text::strip(s, "\""); }


std::vector<std::string> digitRuns(const std::string& s) {
    static const text::Regex re("[0-9]+");
    return re.findall(s);
}

}  // namespace

// The order matters, since getOSVersionInfo stops at the first readable file; a new entry placed
// before another one takes precedence on hosts that have both.
const std::vector<std::string>& OSInfo::osVersionPaths() {
    static const std::vector<std::string> paths = {
        "/etc/neokylin-release", "/etc/bclinux-release",  "/etc/Kessil-release",    "/etc/oracle-release",
        "/etc/rocky-release",    "/etc/redhat-release",   "/etc/centos-release",    "/etc/os-release",
        "/etc/SuSE-release",     "/etc/openVorel-release", "/etc/NimbraOS-release", "/etc/kylin-release",
        "/etc/ctyunos-release",  "/etc/xskyos-release",
    };
    return paths;
}

Json OSInfo::getAllInfo(const CallArgs& args) {
    getOSVersionInfo();
    getKernelAndArch();
    getUUID();
    getDynamicInfo(args);
    return nullptr;
}

Json OSInfo::getDynamicInfo(const CallArgs&) {
    if (auto host = okOutput(execCommand({"hostname"}))) setAttr("HostName", *host);
    if (auto domain = okOutput(execCommand({"domainname"}))) setAttr("Domain", *domain);
    checkFileReadOnly();
    return nullptr;
}

void OSInfo::getOSVersionInfo() {
    std::string release;
    for (const auto& path : osVersionPaths()) {
        if (auto content = getFileContent(HostPath::get(path))) {
            release = *content;
            break;
        }
    }
    // The vendor has to be set before parseOSVersion runs, which compares it with "Debian".
    getOSVendor(release);
    auto lines = text::split(release, "\n");
    // A single line is the whole product name, with the version expected after the word "release".
    if (lines.size() == 1) {
        setAttr("OSVersion", lines[0]);
        parseOSVersion(CommonMethods::getValueByKey(lines[0], "release", std::string(" ")));
        return;
    }
    // The key=value form: PRETTY_NAME gives the display text and VERSION_ID the numbers, both
    // without their double quotes.
    if (text::contains(release, "PRETTY_NAME")) {
        auto pretty = CommonMethods::getValueByKey(release, "PRETTY_NAME", std::string("="), true);
        setAttr("OSVersion", pretty ? Json(stripQuotes(*pretty)) : Json(nullptr));
        parseOSVersion(CommonMethods::getValueByKey(release, "VERSION_ID", std::string("="), true));
        return;
    }
    // The remaining form has a title line followed by VERSION and PATCHLEVEL lines.
    auto major = CommonMethods::getValueByKey(release, "VERSION", std::string("="), true);
    auto minor = CommonMethods::getValueByKey(release, "PATCHLEVEL", std::string("="), true);
    setAttr("MajorVersion", major ? Json(*major) : Json(nullptr));
    setAttr("MinorVersion", minor ? Json(*minor) : Json(nullptr));
    std::string first = lines[0];
    if (major && minor) {
        // "Some Server 12 (x86_64)" with major 12 and minor 3 becomes "Some Server 12 SP3". The
        // title is kept unchanged if the major number is absent from it or stands at its very
        // start.
        auto pos = first.find(*major);
        if (pos != std::string::npos && pos != 0) first = first.substr(0, pos + major->size()) + " SP" + *minor;
    }
    setAttr("OSVersion", first);
}

bool OSInfo::parseOSVersion(const std::optional<std::string>& versionIn) {
    if (!versionIn) return false;
    std::string version = *versionIn;
    // On Debian the content of debian_version replaces the version passed in, as VERSION_ID there
    // names just the major release.
    if (pathExists("/etc/debian_version") && attrOr("Vendor") == "Debian") {
        if (auto deb = getFileContent(HostPath::get("/etc/debian_version"))) version = text::strip(*deb);
    }
    version = stripQuotes(version);
    auto parts = text::split(version, ".");
    // "7.9.2009" gives major 7 and minor 9; further parts are dropped.
    if (parts.size() >= 2) {
        setAttr("MajorVersion", parts[0]);
        setAttr("MinorVersion", parts[1]);
        return true;
    }
    std::string major = parts.empty() ? std::string() : parts[0];
    // Without a dot the minor version defaults to "0", and a major part that is not purely digits
    // is reduced to its digits if it has some.
    if (!text::isDigits(major)) {
        if (auto d = text::firstDigits(major)) major = *d;
    }
    setAttr("MajorVersion", major);
    setAttr("MinorVersion", "0");
    auto runs = digitRuns(version);
    // Two separate numbers override that default: "V10 SP1" yields the runs "10" and "1", hence
    // major 10 and minor 1.
    if (runs.size() >= 2) {
        setAttr("MajorVersion", runs[0]);
        setAttr("MinorVersion", runs[1]);
    }
    return true;
}

void OSInfo::getKernelAndArch() {
    auto out = okOutput(execCommand({"uname", "-rp"}));
    if (!out) return;
    // The last blank separates the two answers: "5.10.0 x86_64" gives kernel "5.10.0" and
    // architecture "x86_64".
    auto pos = out->rfind(' ');
    if (pos == std::string::npos || pos == 0) return;
    setAttr("KernelVersion", out->substr(0, pos));
    setAttr("Arch", out->substr(pos + 1));
    // Some systems print "unknown" for the processor type; the machine name from "uname -m" then
    // takes its place.
    if (text::strip(out->substr(pos + 1)) == "unknown") {
        if (auto arch = okOutput(execCommand({"uname", "-m"}))) setAttr("Arch", *arch);
    }
}

void OSInfo::getUUID() {
    // The second list is a filter that the dmidecode output passes through; on failure the UUID
    // stays as it was.
    auto out = okOutput(execCommand({"dmidecode"}, {"grep", "UUID"}));
    if (!out) return;
    auto uuid = CommonMethods::getValueByKey(*out, "UUID:");
    if (uuid) setAttr("UUID", *uuid);
}

// Whole options are compared, so "errors=remount-ro" does not count as read-only.
int OSInfo::judReadOnly(const std::string& options) {
    for (const auto& opt : text::split(options, ","))
        if (opt == "ro") return 1;
    return 0;
}

Json OSInfo::getSystemFileInfo() {
    Json ret = execCommand({"mount"}, {"grep", "-E", " / "});
    if (!ret.is_array() || ret.size() != 2 || ret[0] != 0) return ret;
    const std::string out = ret[1].is_string() ? ret[1].get<std::string>() : std::string();
    for (const auto& line : text::splitLines(out)) {
        // "/dev/sda1 on / type ext4 (rw,relatime)" gives device "/dev/sda1" and options
        // "rw,relatime", so the result is [0, [0, "/dev/sda1"]].
        auto on = line.find(" on / ");
        if (on == std::string::npos) continue;
        auto open = line.rfind('(');
        auto close = line.rfind(')');
        // The option list must follow the mount point, which rules out brackets that belong to the
        // device name.
        if (open == std::string::npos || close == std::string::npos || open < on || close < open) continue;
        const std::string device = line.substr(0, on);
        const std::string options = line.substr(open + 1, close - open - 1);
        return Json::array({0, Json::array({judReadOnly(options), device})});
    }
    return Json::array({1, "Failed to get file system info."});
}

void OSInfo::checkFileReadOnly() {
    Json first = getSystemFileInfo();
    if (first[0] != 0) return;
    const int mark = first[1][0].get<int>();
    const std::string device = first[1][1].get<std::string>();
    const long long status = attrOr("FaultDetailStatus", 0).is_number_integer()
                                 ? attrOr("FaultDetailStatus", 0).get<long long>()
                                 : 0;
    // Bit 0 holds the last confirmed state; an equal first reading ends the check without any
    // waiting.
    if ((status & 1) == mark) {
        LOG_DEBUG(libLog(), "Root file system status hasn't changed.");
        return;
    }
    for (int i = 0; i < CONFIRM_READINGS; ++i) {
        Clock::get()->waitFor(CONFIRM_WAIT);
        Json again = getSystemFileInfo();
        // One failed or differing reading drops the change. The stored bit is untouched, so the
        // next call notices the difference again.
        if (again[0] != 0 || again[1][0].get<int>() != mark) return;
    }
    setSystemFileAttr(mark, device);
}

void OSInfo::setSystemFileAttr(int mark, const std::string& device) {
    const long long status = attrOr("FaultDetailStatus", 0).is_number_integer()
                                 ? attrOr("FaultDetailStatus", 0).get<long long>()
                                 : 0;
    // The mark goes into bit 0 of the status, the bit that checkFileReadOnly compares with.
    setAttr("FaultDetailStatus", CommonMethods::SetBit(status, 0, mark));
    Json list = attrOr("ReadOnlyFileSystemList", Json::array());
    if (!list.is_array()) list = Json::array();
    auto it = std::find(list.begin(), list.end(), Json(device));
    // The list is edited and the change logged only if the device's presence disagrees with the
    // mark, so repeated calls add no duplicates.
    if (mark == 1 && it == list.end()) {
        list.push_back(device);
        setAttr("ReadOnlyFileSystemList", list);
        LOG_WARNING(libLog(), text::format("Root file system (path: %s) status has changed to read-only.",
                                           device.c_str()));
    } else if (mark == 0 && it != list.end()) {
        list.erase(it);
        setAttr("ReadOnlyFileSystemList", list);
        LOG_INFO(libLog(), text::format("Root file system (path: %s) status has changed to read-write.",
                                        device.c_str()));
    }
}

}  // namespace Linux
