// Linux layer of the resource base class: disks attached directly to a SATA
// or SAS controller, and the device facts collectors read for the current
// device (driver, serial and part number, PCIe link, interface flags,
// /proc/mdstat).
#include <glob.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/BaseLibManage/LinuxState.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/VendorIds.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


// Both are paths on the host; they pass through HostPath::get or the base class's path helpers
// before use.
constexpr const char* BLOCK_PATH = "/sys/block/";
constexpr const char* MDSTAT_PATH = "/proc/mdstat";
constexpr double MDSTAT_LIFETIME = 5;

// The keys must equal the text speedRe captures in setPCIeTypeAndLanes, unit included: "8GT/s"
// gives "PCIe3.0". A rate without an entry leaves the attribute as it was.
const std::vector<std::pair<std::string, std::string>>& pcieRateToVersion() {
    static const std::vector<std::pair<std::string, std::string>> m = {
        {"2.5GT/s", "PCIe1.0"}, {"5GT/s", "PCIe2.0"},  {"8GT/s", "PCIe3.0"},
        {"16GT/s", "PCIe4.0"},  {"32GT/s", "PCIe5.0"}, {"64GT/s", "PCIe6.0"},
    };
    return m;
}

// Function address of a class-file line: the component before "/class".
std::optional<std::string> classLineAddress(const std::string& line) {
    // ".../0000:3b:00.0/class:0x010400" is cut at the last "/class", and the last component left
    // is 0000:3b:00.0. Snapshot lines and the cached AHCI lines share this form, so one parser
    // serves both.
    auto pos = line.rfind("/class");
    if (pos == std::string::npos) return std::nullopt;
    auto parts = text::split(line.substr(0, pos), "/");
    if (parts.size() < 2) return std::nullopt;
    return parts.back();
}

// Paths matching a glob pattern under the host root, sorted.
std::vector<std::string> diskGlobHost(const std::string& hostPattern) {
    std::vector<std::string> out;
    // Zeroed so that globfree can run after a failed glob too. No match and an error both end as
    // an empty list.
    glob_t g{};
    if (::glob(HostPath::get(hostPattern).c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
}

// The text after `word` up to the end of its line, or nothing.
std::optional<std::string> textAfter(const std::string& output, const std::string& word) {
    auto pos = output.find(word);
    if (pos == std::string::npos) return std::nullopt;
    pos += word.size();
    auto end = output.find('\n', pos);
    return output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

// ---------------------------------------------------------------------------
// Direct-attached disks
// ---------------------------------------------------------------------------

Json BaseLibClass::getAhciBdfInfo() {
    // Serves the cached list once a scan has found something. An empty result isn't cached, so a
    // scan that finds nothing is repeated on the next call.
    auto& s = linuxState();
    {
        // The lock covers the cache check and the later store, but not the wait and file reads
        // between them, which would otherwise hold up getBdfIndex. Two threads may therefore both
        // scan, and the later store stands.
        std::lock_guard<std::mutex> g(s.ahciMutex);
        if (s.AhciBdfs) return Json(*s.AhciBdfs);
    }
    auto names = listDir(AHCI_PATH);
    if (!names) return Json::array();
    Clock::get()->waitFor(0.1);
    std::vector<std::string> lines;
    for (const auto& name : *names) {
        if (!isPciAddress(name)) continue;  // bind, unbind, module, ...
        const std::string path = std::string(AHCI_PATH) + name + "/class";
        std::optional<std::string> value;
        try {
            value = CommonFile::load(HostPath::get(path));
        } catch (...) {
        }
        if (!value) continue;
        std::string v = text::strip(*value, "\n");
        // The last two digits of the class value are ignored: 0x010400 and 0x010401 pass, 0x010601
        // doesn't.
        if (text::startsWith(v, "0x0104")) lines.push_back(path + ":" + v);
    }
    if (lines.empty()) return Json::array();
    std::lock_guard<std::mutex> g(s.ahciMutex);
    s.AhciBdfs = lines;
    return Json(lines);
}

// Resolves the links of the sd and sg entries and keeps the targets that contain the needle. A
// target runs through its controller's address, so the needle can be a bare address or an address
// with further components. The result follows listDir's order.
std::vector<std::string> BaseLibClass::getDiskPathByBDF(const std::string& needle) {
    std::vector<std::string> out;
    auto names = listDir(BLOCK_PATH);
    if (!names) return out;
    for (const auto& name : *names) {
        if (!text::startsWith(name, "sd") && !text::startsWith(name, "sg")) continue;
        const std::string entry = std::string(BLOCK_PATH) + name;
        auto resolved = realPath(entry);
        if (!resolved) {
            LOG_DEBUG(libLog(), text::format("%s not found.", entry.c_str()));
            continue;
        }
        if (text::contains(*resolved, needle)) out.push_back(*resolved);
    }
    return out;
}

// Cuts the first matching disk's path before "/target":
// ".../0000:00:1f.2/ata1/host0/target0:0:0/..." gives ".../0000:00:1f.2/ata1/host0". Malformed
// arguments, no disk and a path without a target all give an empty string.
std::string BaseLibClass::getDiskFullHostPath(const std::string& bdf, const std::string& port) {
    if (!isPciAddress(bdf) || !isDiskPortWord(port)) return "";
    auto disks = getDiskPathByBDF(bdf + "/" + port);
    if (disks.empty()) return "";
    auto pos = disks.front().find("/target");
    return pos == std::string::npos ? "" : disks.front().substr(0, pos);
}

// Builds an item id from a device name or path; "/dev/sda" and "sda" are equal here. A disk at
// ata1 below 0000:00:1f.2 with prefix "X" gives "X_0000:00:1f.2_ata1". The result is null when the
// disk, its controller or its port can't be determined.
Json BaseLibClass::getDiskItemByName(const std::string& name, const std::string& prefix) {
    auto pieces = text::split(name, "/");
    const std::string last = pieces.empty() ? name : pieces.back();
    const std::string entry = std::string(BLOCK_PATH) + last;
    std::optional<std::string> resolved;
    if (isBlockDeviceName(last)) resolved = realPath(entry);
    if (!resolved) {
        LOG_DEBUG(libLog(), text::format("%s not found.", entry.c_str()));
        return nullptr;
    }
    Json portAndBdf = getDiskItemNameByBDF(*resolved);
    if (!portAndBdf[0].is_string() || !portAndBdf[1].is_string()) return nullptr;
    return prefix + "_" + portAndBdf[1].get<std::string>() + "_" + portAndBdf[0].get<std::string>();
}

// Turns a PHY number into the directory holding that PHY, starting at the controller's address.
// For 5, ".../0000:3b:00.0/host0/port-0:5/phy-0:5" gives "0000:3b:00.0/host0/port-0:5/". The final
// slash matters to getDiskNameByPort, which searches disk paths for this text: "port-0:5/" can't
// match "port-0:50/".
std::string BaseLibClass::getDiskPortInfoByPhyPort(const std::string& bdf, const std::string& phyNumber) {
    if (!isPciAddress(bdf) || !text::isDigits(phyNumber)) return "";
    const std::string base = std::string(PCI_PATH) + bdf + "/";
    auto candidates = diskGlobHost(base + "host*/port*/expander*/port*/phy*:" + phyNumber);
    // The controller's own PHYs are searched just when none behind an expander matches.
    if (candidates.empty()) candidates = diskGlobHost(base + "host*/port*/phy*:" + phyNumber);
    for (const auto& cand : candidates) {
        auto phyPos = cand.find("phy-");
        auto bdfPos = cand.find(bdf);
        if (phyPos == std::string::npos || bdfPos == std::string::npos || bdfPos > phyPos) continue;
        std::string rest = cand.substr(phyPos + 4);
        auto colon = rest.rfind(':');
        if (colon == std::string::npos || rest.substr(colon + 1) != phyNumber) continue;
        return cand.substr(bdfPos, phyPos - bdfPos);
    }
    return "";
}

// Returns [port number, device name], for example [3, "sdc"] for "ata3", or an empty array when a
// lookup fails. An ata or host port is searched by its own directory name, the remaining form by
// the PHY number after its first four characters.
Json BaseLibClass::getDiskNameByPort(const std::string& bdf, const std::string& port) {
    if (!isPciAddress(bdf) || !isDiskPortWord(port)) return Json::array();
    long long number = 0;
    std::string search;
    if (text::startsWith(port, "ata") || text::startsWith(port, "host")) {
        if (!pathExists(std::string(PCI_PATH) + bdf + "/" + port)) return Json::array();
        number = std::stoll(port.substr(text::startsWith(port, "ata") ? 3 : 4));
        search = bdf + "/" + port;
    } else {
        const std::string digits = port.substr(4);
        number = std::stoll(digits);
        search = getDiskPortInfoByPhyPort(bdf, digits);
    }
    // An empty needle is contained in every path and would yield an unrelated disk.
    if (search.empty()) return Json::array();
    auto disks = getDiskPathByBDF(search);
    if (disks.empty()) return Json::array();
    auto comps = text::split(disks.front(), "/");
    return Json::array({number, text::strip(comps.back())});
}

// Accepts just a host directory directly followed by a target directory: after the controller,
// "host0", "target0:0:0" gives "host0".
Json BaseLibClass::getHostTargetDiskItemName(const std::vector<std::string>& parts, int index) {
    const size_t i = static_cast<size_t>(index);
    // A negative index needs its own test: as size_t, -1 plus 2 wraps to 1 and could pass the
    // bound.
    if (index < 0 || i + 2 >= parts.size()) return nullptr;
    if (text::startsWith(parts[i + 1], "host") && text::startsWith(parts[i + 2], "target")) return parts[i + 1];
    return nullptr;
}

// Returns the position of a disk's controller among its path components, or -1. For "sys",
// "devices", "pci0000:00", "0000:00:1f.2", "ata1" with 0000:00:1f.2 as a known controller it is 3.
// lastCase goes to getKeyStr and so selects the keys that filter the snapshot.
int BaseLibClass::getBdfIndex(const std::vector<std::string>& parts, bool lastCase) {
    // Controllers a disk path may run through: the snapshot's functions of
    // the selected keys, then the RAID-class AHCI controllers.
    std::vector<std::string> controllers;
    const std::string keyList = getKeyStr(bdfKeys(), lastCase);
    if (!keyList.empty()) {
        auto snapshot = snapshotText();
        for (const auto& line : matchingLines(*snapshot, keyList))
            if (auto addr = classLineAddress(line)) controllers.push_back(*addr);
    }
    {
        auto& s = linuxState();
        std::lock_guard<std::mutex> g(s.ahciMutex);
        // Uses what getAhciBdfInfo has cached so far; no scan is started here.
        if (s.AhciBdfs)
            for (const auto& line : *s.AhciBdfs)
                if (auto addr = classLineAddress(line)) controllers.push_back(*addr);
    }
    if (controllers.empty()) return -1;

    // The position found first is kept for the process; it is used for a
    // path whose component there is one of the controllers.
    auto& s = linuxState();
    const int kept = s.PCHBdfIndex.load();
    if (kept >= 0 && static_cast<size_t>(kept) < parts.size() &&
        std::find(controllers.begin(), controllers.end(), parts[kept]) != controllers.end())
        return kept;
    // The order of the controller list decides, not the order in the path, so snapshot controllers
    // win over AHCI ones.
    for (const auto& addr : controllers) {
        auto it = std::find(parts.begin(), parts.end(), addr);
        if (it == parts.end()) continue;
        int pos = static_cast<int>(it - parts.begin());
        int expected = -1;
        // Stores the position just when none is kept yet; a different one found later is returned
        // but doesn't replace it.
        s.PCHBdfIndex.compare_exchange_strong(expected, pos);
        return pos;
    }
    return -1;
}

// Derives [port, controller address] from a disk's resolved path. An "ata" component right after
// the address is the port itself, a path through an end_device is named after its PHY, and
// otherwise the host and target layout is tried. Without a known controller both are null; an
// unrecognised port alone is null beside the address.
Json BaseLibClass::getDiskItemNameByBDF(const std::string& resolvedPath) {
    auto parts = text::split(resolvedPath, "/");
    int index = getBdfIndex(parts, true);
    if (index == -1) index = getBdfIndex(parts, false);
    if (index == -1) return Json::array({nullptr, nullptr});
    const size_t i = static_cast<size_t>(index);
    const std::string bdf = parts[i];
    Json port = nullptr;
    if (i + 1 < parts.size() && text::startsWith(parts[i + 1], "ata")) {
        port = parts[i + 1];
    } else {
        auto bdfPos = resolvedPath.find(bdf);
        auto endPos = resolvedPath.find("end_device");
        if (endPos == std::string::npos || endPos < bdfPos) {
            port = getHostTargetDiskItemName(parts, index);
        } else {
            // A SAS disk: its port directory holds the PHY it uses.
            const std::string portDir = std::string(PCI_PATH) + resolvedPath.substr(bdfPos, endPos - bdfPos);
            // For "0000:3b:00.0/host0/port-0:3/" the directory lists phy-0:3, whose last number
            // makes the port "disk3"; getDiskNameByPort reads that number back. The first PHY
            // listed decides when a port has several.
            auto names = listDir(portDir);
            if (!names) {
                LOG_DEBUG(libLog(), text::format("%s not found.", portDir.c_str()));
            } else {
                for (const auto& name : *names) {
                    if (!text::startsWith(name, "phy-")) continue;
                    port = "disk" + name.substr(name.rfind(':') + 1);
                    break;
                }
            }
        }
    }
    return Json::array({port, bdf});
}

// Appends to the items already present, so it can run once per controller line. Disks whose port
// isn't recognised are left out.
void BaseLibClass::getDirectDiskList(const std::string& classLine, const Json& prefix) {
    auto bdf = classLineAddress(classLine);
    if (!bdf) return;
    Json list = items();
    for (const auto& disk : getDiskPathByBDF(*bdf)) {
        Json portAndBdf = getDiskItemNameByBDF(disk);
        if (!portAndBdf[0].is_string()) continue;
        std::string id = *bdf + "_" + portAndBdf[0].get<std::string>();
        if (prefix.is_string()) id = prefix.get<std::string>() + "_" + id;
        list.push_back(id);
    }
    setItems(list);
}

// ---------------------------------------------------------------------------
// Device facts
// ---------------------------------------------------------------------------

Json BaseLibClass::getDriverNameAndVersion() {
    const std::string dir = bdfPath();
    struct stat st {};
    // lstat looks at the link itself: without a driver link no driver is bound, and both values
    // are null.
    if (dir.empty() || ::lstat(HostPath::get(dir + "/driver").c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return Json::array({nullptr, nullptr});
    auto resolved = realPath(dir + "/driver");
    Json name = nullptr;
    if (resolved) name = text::split(*resolved, "/").back();
    // A driver may have no version file; its name is then returned with a null version.
    auto version = getFileContent(HostPath::get(dir + "/driver/module/version"));
    return Json::array({name, version ? Json(*version) : Json(nullptr)});
}

// A successful query sets both attributes, to null where no value was found; a failed one leaves
// them as they were.
void BaseLibClass::setSerialAndPartNumber() {
    Json bdf = attrOr("BDF");
    if (!bdf.is_string() || !isPciAddress(bdf.get<std::string>())) return;
    Json ret = execCommand({"lspci", "-s", bdf.get<std::string>(), "-vvv", "-n"},
                           {"grep", "-Ei", "serial number|Part Number"});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    const std::string out = ret[1].get<std::string>();
    auto clean = [](std::optional<std::string> v) -> Json {
        if (!v) return nullptr;
        std::string t = text::strip(*v);
        // A vendor name standing in for a value counts as no value, in upper or lower case.
        if (t.empty() || text::lower(t) == text::lower(productInfo::kMakerVendorName)) return nullptr;
        return t;
    };
    // The serial number from the card's product data is preferred to the one from the PCIe
    // capability.
    auto serial = textAfter(out, "[SN] Serial number:");
    if (!serial) serial = textAfter(out, "Device Serial Number ");
    setAttr("SerialNumber", clean(serial));
    setAttr("PartNumber", clean(textAfter(out, "Part number:")));
}

Json BaseLibClass::getBdfUsedByQueryPCIe() {
    Json bdf = attrOr("BDF");
    if (attrOr("DeviceName") == "LOM" || attrOr("Model") == "Vx1640") {
        if (!bdf.is_string() || !isPciAddress(bdf.get<std::string>())) return nullptr;
        auto resolved = realPath(std::string(PCI_PATH) + bdf.get<std::string>());
        if (!resolved) return nullptr;
        // At least four components are needed: from a, b, c, d the result is b, and from three it
        // is null.
        auto parts = pciComponents(*resolved);
        // Two levels above the function: the port above the card's own switch.
        if (parts.size() > 3) return parts[parts.size() - 3];
        return nullptr;
    }
    return bdf;
}

// Reports the link as negotiated, not what the device could reach: "LnkSta: Speed 8GT/s, Width x8"
// becomes "PCIe3.0 x8". A failed query or a missing value leaves the attribute unchanged.
void BaseLibClass::setPCIeTypeAndLanes() {
    Json addr = getBdfUsedByQueryPCIe();
    if (!addr.is_string() || !isPciAddress(addr.get<std::string>())) return;
    Json ret = execCommand({"lspci", "-s", addr.get<std::string>(), "-vvv"}, {"grep", "LnkSta:"});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    const std::string out = ret[1].get<std::string>();
    static const text::Regex speedRe("Speed ([0-9]+(?:\\.[0-9]+)?GT/s)");
    static const text::Regex widthRe("Width (x[0-9]+)");
    auto speed = speedRe.search(out);
    auto width = widthRe.search(out);
    if (!speed || !width) return;
    for (const auto& [rate, version] : pcieRateToVersion()) {
        if (rate == speed->group(1)) {
            setAttr("PCIeTypeAndLanes", version + " " + width->group(1));
            return;
        }
    }
}

std::string BaseLibClass::getLspciInfo(const std::string& bdf, const Json& arg) {
    if (!isPciAddress(bdf)) return "";
    std::vector<std::string> argv = {"lspci", "-s", bdf};
    if (arg.is_string()) argv.push_back(arg.get<std::string>());
    Json ret = execCommand(argv);
    if (ret[0] != 0 || !ret[1].is_string()) return "";
    return ret[1].get<std::string>();
}

Json BaseLibClass::loadLibConfigInfo() { return getLibConfigValue(LIB_CONFIG_FILE); }

Json BaseLibClass::getLibConfigInfo() { return loadLibConfigInfo(); }

Json BaseLibClass::getManufacturerInfo(const Json& vendorId) {
    return getManufacturerValue(vendorId, LIB_CONFIG_FILE);
}

bool BaseLibClass::isIfaceFlags(const std::string& ifName, int flag) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq req {};
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed request so that the name stays terminated.
    std::memcpy(req.ifr_name, ifName.data(), std::min(ifName.size(), static_cast<size_t>(IFNAMSIZ - 1)));
    int rc = ::ioctl(fd, SIOCGIFFLAGS_REQ, &req);
    ::close(fd);
    // A failed query and a cleared flag look the same to the caller.
    if (rc != 0) return false;
    return (static_cast<unsigned short>(req.ifr_flags) & flag) != 0;
}

bool BaseLibClass::isIfaceSlave(const std::string& ifName) { return isIfaceFlags(ifName, IFF_SLAVE_FLAG); }

bool BaseLibClass::isIfaceMaster(const std::string& ifName) { return isIfaceFlags(ifName, IFF_MASTER_FLAG); }

Json BaseLibClass::getMdstatFileCache() {
    auto& s = linuxState();
    std::lock_guard<std::mutex> g(s.mdstatMutex);
    const double now = Clock::get()->monotonic();
    // A copy read at 100 is served up to 105 and read again after that. A failed read is cached as
    // null for the same time. The lock is held during the read, so waiting callers share its
    // result.
    if (!s.mdstatCacheTime || now - *s.mdstatCacheTime > MDSTAT_LIFETIME) {
        auto content = getFileContent(HostPath::get(MDSTAT_PATH));
        s.mdstatFileCache = content ? Json(*content) : Json(nullptr);
        s.mdstatCacheTime = now;
    }
    return s.mdstatFileCache;
}

}  // namespace Linux
