// Linux layer of the resource base class: PCI discovery, item ids and their
// validation. Direct-attached disks and device facts are in BaseLibClassDisk.cpp.
#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "lib/Linux/BaseLibManage/LinuxState.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/host/PciAddress.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


// Comma-separated keys, blanks around each removed.
std::vector<std::string> splitKeys(const std::string& keyList) {
    // A stray comma leaves an empty key in the result, which matchingLines and getBdfInfoByIDs
    // skip.
    std::vector<std::string> keys;
    for (const auto& k : text::split(keyList, ",")) keys.push_back(text::strip(k));
    return keys;
}

std::string linuxPrinted(const Json& v) { return text::pyStr(v); }

// The function address of a snapshot line: the component before "/class".
std::optional<std::string> lineAddress(const std::string& line) {
    // For "/sys/bus/pci/devices/0000:00:11.4/class:0x010601" the cut leaves ".../0000:00:11.4",
    // whose last component is the address.
    auto pos = line.rfind("/class");
    if (pos == std::string::npos) return std::nullopt;
    auto parts = text::split(line.substr(0, pos), "/");
    if (parts.size() < 2) return std::nullopt;
    return parts.back();
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

LinuxState& linuxState() {
    // Built on the first call and shared by all objects of the process; its fields are reached
    // under their own mutexes.
    static LinuxState s;
    return s;
}

// Each lock is released before the next is taken, so no lock order arises here. With refreshTime
// and bdfRefreshTime both 0, the next currentSnapshot call reads sysfs again.
void BaseLibClass::resetLinuxStateForTest() {
    auto& s = linuxState();
    {
        std::lock_guard<std::mutex> g(s.getBdfLock);
        s.bdfString = std::make_shared<const std::string>();
        s.refreshTime = 0;
    }
    {
        std::lock_guard<std::mutex> g(s.timeMutex);
        s.bdfRefreshTime = 0;
    }
    {
        std::lock_guard<std::mutex> g(s.ahciMutex);
        s.AhciBdfs.reset();
    }
    s.PCHBdfIndex = -1;
    {
        std::lock_guard<std::mutex> g(s.mdstatMutex);
        s.mdstatFileCache = nullptr;
        s.mdstatCacheTime.reset();
    }
}

// The string is const and is replaced as a whole, never edited, so a caller may go on reading its
// copy of the pointer after the lock is released.
std::shared_ptr<const std::string> snapshotText() {
    auto& s = linuxState();
    std::lock_guard<std::mutex> g(s.getBdfLock);
    return s.bdfString;
}

// currentSnapshot calls this while it holds getBdfLock, so the order is getBdfLock first, then
// timeMutex; taking them the other way round could deadlock.
double bdfRefreshTime() {
    auto& s = linuxState();
    std::lock_guard<std::mutex> g(s.timeMutex);
    return s.bdfRefreshTime;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

const std::vector<std::string>& BaseLibClass::makerFpgaDeviceIds() {
    // changeBdfList compares these with the text of the sysfs "device" file, so they need the same
    // "0x" form.
    static const std::vector<std::string> ids = {"0x0d20", "0x0d21"};
    return ids;
}

BaseLibClass::BaseLibClass() { setAttr(BDF_PATH_ATTR, ""); }

// The virtual base is initialised here only when this class is the most derived one; otherwise the
// most derived class must do it. The cache goes through its own copy constructor because a mutex
// cannot be copied.
BaseLibClass::BaseLibClass(const BaseLibClass& other) : ::BaseLibClass(other), cache_(other.cache_) {}

void BaseLibClass::initCommonFields(bool reInit) {
    if (reInit) return;
    ::BaseLibClass::initCommonFields(false);
    setAttr(BDF_PATH_ATTR, "");
}

BaseLibClass::DiscoveryCache::DiscoveryCache(const DiscoveryCache& o) {
    // Only the source needs locking, as no other thread can know the object under construction
    // yet.
    std::lock_guard<std::mutex> g(o.mutex);
    entries = o.entries;
}

BaseLibClass::DiscoveryCache& BaseLibClass::DiscoveryCache::operator=(const DiscoveryCache& o) {
    if (this == &o) return *this;
    // Copying through a local keeps the two mutexes from being held together, so two threads
    // assigning a = b and b = a cannot deadlock.
    std::map<std::string, std::pair<Json, double>> copy;
    {
        std::lock_guard<std::mutex> g(o.mutex);
        copy = o.entries;
    }
    std::lock_guard<std::mutex> g(mutex);
    entries = std::move(copy);
    return *this;
}

std::string BaseLibClass::bdfPath() const {
    Json v = attrOr(BDF_PATH_ATTR, "");
    // A missing or non-string attribute reads as "".
    return v.is_string() ? v.get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------
// Grammar and host paths
// ---------------------------------------------------------------------------

bool BaseLibClass::isPciAddress(std::string_view t) { return pci::isAddress(t); }

bool BaseLibClass::isDiskPortWord(std::string_view t) {
    // At most nine digits, so the number fits in a 32-bit int. "ata1" passes; "ata" and "ata1/x"
    // do not.
    static const text::Regex re("(?:ata|host|disk)[0-9]{1,9}");
    return re.fullmatch(t).has_value();
}

bool BaseLibClass::isBlockDeviceName(std::string_view t) {
    static const text::Regex re("[A-Za-z0-9_.:!+-]{1,64}");
    // The pattern allows dots, so "." and ".." would match it and are ruled out separately. "!" is
    // allowed because sysfs writes it in place of a "/" in device names.
    return t != "." && t != ".." && re.fullmatch(t).has_value();
}

bool BaseLibClass::isModuleName(std::string_view t) {
    static const text::Regex re("[A-Za-z0-9_-]{1,64}");
    return re.fullmatch(t).has_value();
}

std::optional<std::string> BaseLibClass::realPath(const std::string& hostPath) {
    char buf[PATH_MAX];
    if (!::realpath(HostPath::get(hostPath).c_str(), buf)) return std::nullopt;
    std::string resolved(buf);
    const std::string root = HostPath::root();
    // Takes the root prefix off again: with root "/tmp/h", "/tmp/h/sys/devices/x" becomes
    // "/sys/devices/x". The check for "/" right after the root keeps a sibling such as "/tmp/h2/x"
    // whole.
    if (root != "/" && resolved.size() > root.size() && text::startsWith(resolved, root) &&
        resolved[root.size()] == '/')
        resolved = resolved.substr(root.size());
    return resolved;
}

bool BaseLibClass::pathExists(const std::string& hostPath) {
    struct stat st {};
    // stat follows links, so a dangling link counts as absent, as does a path that fails for
    // another reason.
    return ::stat(HostPath::get(hostPath).c_str(), &st) == 0;
}

std::optional<std::vector<std::string>> BaseLibClass::listDir(const std::string& hostPath) {
    DIR* d = ::opendir(HostPath::get(hostPath).c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting keeps snapshots and the item lists built from them
    // stable between passes.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> BaseLibClass::pciComponents(const std::string& resolvedPath) {
    // "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0" gives "00:00", "0000:00:01.0" and
    // "0000:01:00.0". Two components therefore mean a function directly on the root bus.
    auto pos = resolvedPath.find("pci00");
    if (pos == std::string::npos) return {};
    std::string piece = resolvedPath.substr(pos + 5);
    auto next = piece.find("pci00");
    if (next != std::string::npos) piece = piece.substr(0, next);
    return text::split(piece, "/");
}

// ---------------------------------------------------------------------------
// Identity fields and class check
// ---------------------------------------------------------------------------

void BaseLibClass::setVendorAndDeviceIDs() {
    // _local_bdfPath must be set first, as checkBdf does; an id file that cannot be read leaves
    // its attribute null.
    const std::string dir = bdfPath();
    auto readId = [&](const char* file) -> Json {
        auto v = getFileContent(HostPath::get(dir + "/" + file));
        return v ? Json(*v) : Json(nullptr);
    };
    setAttr("VendorID", readId("vendor"));
    setAttr("DeviceID", readId("device"));
    setAttr("SubsystemVendorID", readId("subsystem_vendor"));
    setAttr("SubsystemDeviceID", readId("subsystem_device"));
    setChipModel();
    auto numa = getFileContent(HostPath::get(dir + "/numa_node"));
    // The kernel reports -1 when a device has no NUMA node; that is not all digits, so Socket
    // stays as it was. Node 0 gives Socket 1.
    if (numa && text::isDigits(*numa)) {
        // stoll throws when the digits exceed its range, and Socket is then left unchanged.
        try {
            setAttr("Socket", std::stoll(*numa) + 1);
        } catch (...) {
        }
    }
}

bool BaseLibClass::checkMeetClass(const std::string& classFilePath, const std::vector<std::string>& keys) {
    auto content = getFileContent(HostPath::get(classFilePath));
    if (!content) return false;
    // Only the file's text is lower-cased, so keys must be given in lower case. A value "0x010601"
    // meets the key "0x0106"; an unreadable file meets none.
    const std::string value = text::lower(*content);
    for (const auto& key : keys)
        if (text::startsWith(value, key)) return true;
    return false;
}

void BaseLibClass::setBdfRefreshTime() {
    auto& s = linuxState();
    std::lock_guard<std::mutex> g(s.timeMutex);
    // Snapshots and cached discoveries carry stamps from this same clock, and one that is not
    // later than this time is stale.
    s.bdfRefreshTime = Clock::get()->monotonic();
}

std::string BaseLibClass::getKeyStr(const std::string& keyText, bool lastCase, const Json&) {
    if (keyText.empty()) return keyText;
    auto pos = keyText.find(';');
    if (pos == std::string::npos) return keyText;
    // "0x0106,0x0107;0x0104" gives "0x0106,0x0107" normally and "0x0104" for the last case.
    // Without ";" both cases get the whole text.
    return lastCase ? keyText.substr(pos + 1) : keyText.substr(0, pos);
}

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

namespace {

// Reads every "class" file below the PCI device directory into snapshot
// lines; nothing when the directory cannot be listed.
std::optional<std::string> takeSnapshot() {
    auto names = BaseLibClass::listDir(BaseLibClass::PCI_PATH);
    if (!names) return std::nullopt;
    // One pass over all class files counts as one read.
    Clock::get()->waitFor(0.1);
    std::string out;
    for (const auto& name : *names) {
        // The unmapped host path goes into the line, so discover can pass the part before "/class"
        // straight to realPath; only the load goes through HostPath.
        const std::string path = std::string(BaseLibClass::PCI_PATH) + name + "/class";
        std::optional<std::string> content;
        try {
            content = CommonFile::load(HostPath::get(path));
        } catch (...) {
            content.reset();
        }
        if (!content) continue;  // the function went away during the pass
        // One line per function, such as "/sys/bus/pci/devices/0000:00:11.4/class:0x010601";
        // lineAddress and discover depend on this form.
        out += path + ":" + text::strip(*content, "\n") + "\n";
    }
    return out;
}

}  // namespace

std::shared_ptr<const std::string> currentSnapshot() {
    auto& s = linuxState();
    // The lock is held during the whole read, so callers arriving meanwhile wait and then share
    // the one result.
    std::lock_guard<std::mutex> g(s.getBdfLock);
    // Equal times count as stale, which makes the first call read sysfs, since both start from 0
    // after a reset.
    if (s.refreshTime <= bdfRefreshTime()) {
        auto fresh = takeSnapshot();
        // On failure the old snapshot and its time stay in place, so the next call tries again.
        if (!fresh) return nullptr;
        s.bdfString = std::make_shared<const std::string>(std::move(*fresh));
        s.refreshTime = Clock::get()->monotonic();
    }
    return s.bdfString;
}

std::vector<std::string> matchingLines(const std::string& snapshot, const std::string& keyList) {
    std::vector<text::Regex> patterns;
    for (const auto& key : splitKeys(keyList)) {
        // An empty fragment (from a stray comma) would match every line.
        if (key.empty()) continue;
        try {
            // Keys are regular expressions here, searched in the whole line, unlike the plain
            // prefixes of checkMeetClass. One that does not compile is logged and dropped while
            // the others still apply.
            patterns.emplace_back(key);
        } catch (const std::exception& e) {
            LOG_DEBUG(libLog(), text::format("Invalid class key %s: %s.", text::pyRepr(Json(key)).c_str(), e.what()));
        }
    }
    std::vector<std::string> out;
    for (const auto& line : text::splitLines(snapshot)) {
        if (line.empty()) continue;
        for (const auto& re : patterns) {
            if (re.search(line)) {
                out.push_back(line);
                // Stopping at the first hit lists a line once even when several keys match it.
                break;
            }
        }
    }
    return out;
}

Json BaseLibClass::getBdfInfo(const Json& prefix, bool lastCase, bool isDirectDisk, const Json& ebdrvKey) {
    // All four arguments shape the result, so each is part of the cache key. The ids are delivered
    // through items; the return value is null either way.
    const std::string key = linuxPrinted(prefix) + "|" + (lastCase ? "1" : "0") + "|" + (isDirectDisk ? "1" : "0") + "|" +
                            linuxPrinted(ebdrvKey);
    const double changed = bdfRefreshTime();
    {
        std::lock_guard<std::mutex> g(cache_.mutex);
        auto it = cache_.entries.find(key);
        // Only an entry stored strictly after the last recorded PCI change is used.
        if (it != cache_.entries.end() && it->second.second > changed) {
            setItems(it->second.first);
            return nullptr;
        }
    }
    // The cache lock is not held here, so the file reads do not block a thread that is copying
    // this object's cache.
    discover(prefix, lastCase, isDirectDisk, ebdrvKey);
    std::lock_guard<std::mutex> g(cache_.mutex);
    // Stores the list as discovery left it, before any changeBdfList. A later hit brings back the
    // unadjusted ids, so that adjustment has to be repeated after each getBdfInfo.
    cache_.entries[key] = {items(), Clock::get()->monotonic()};
    return nullptr;
}

void BaseLibClass::discover(const Json& prefix, bool lastCase, bool isDirectDisk, const Json& ebdrvKey) {
    // Cleared first, so each early return below leaves an empty list and not the ids of an earlier
    // call.
    setItems(Json::array());
    if (!pathExists(PCI_PATH)) return;
    const std::string keyList = getKeyStr(bdfKeys(), lastCase, ebdrvKey);
    if (keyList.empty()) return;
    auto snapshot = currentSnapshot();
    if (!snapshot) return;
    auto lines = matchingLines(*snapshot, keyList);
    if (isDirectDisk) {
        Json ahci = getAhciBdfInfo();
        if (ahci.is_array())
            for (const auto& l : ahci)
                if (l.is_string()) lines.push_back(l.get<std::string>());
        // A controller both matched and bound to the AHCI driver is listed once.
        std::set<std::string> seen;
        for (const auto& line : lines) {
            auto addr = lineAddress(line);
            // Lines matched by class come first, so they win over the AHCI entry for the same
            // address. A line without an address is passed on unfiltered.
            if (addr && !seen.insert(*addr).second) continue;
            getDirectDiskList(line, prefix);
        }
        return;
    }
    for (const auto& line : lines) {
        auto pos = line.rfind("/class");
        if (pos == std::string::npos) continue;
        // The entry under PCI_PATH is a link; its real path shows the bridges above the function,
        // which addItems needs. A function that has gone resolves to nothing and is skipped.
        auto resolved = realPath(line.substr(0, pos));
        if (resolved) addItems(*resolved, prefix);
    }
}

void BaseLibClass::addItems(const std::string& resolvedPath, const Json& prefix) {
    auto parts = pciComponents(resolvedPath);
    if (parts.size() < 2) return;
    // {"00:00", "0000:00:11.4"} gives "0000:00:11.4"; with more components the last two are
    // joined, as in "0000:00:01.0_0000:01:00.0".
    std::string id = parts.size() == 2 ? parts[1] : parts[parts.size() - 2] + "_" + parts.back();
    if (prefix.is_string()) id = prefix.get<std::string>() + "_" + id;
    Json list = items();
    list.push_back(id);
    setItems(list);
}

void BaseLibClass::getBdfInfoByIDs() {
    setItems(Json::array());
    if (!pathExists(PCI_PATH)) return;
    const std::string keyText = bdfKeys();
    if (keyText.empty()) return;
    // Without ";" find returns npos and substr keeps the whole text.
    const std::string keyList = keyText.substr(0, keyText.find(';'));
    if (keyList.empty()) return;
    auto keys = splitKeys(keyList);
    auto names = listDir(PCI_PATH);
    if (!names) return;
    Clock::get()->waitFor(0.1);
    std::vector<std::string> found;
    for (const auto& name : *names) {
        std::optional<std::string> content;
        try {
            content = CommonFile::load(HostPath::get(std::string(PCI_PATH) + name + "/class"));
        } catch (...) {
        }
        if (!content) continue;
        for (const auto& k : keys) {
            // A plain prefix test on the file's text as read, without the lower-casing done in
            // checkMeetClass.
            if (!k.empty() && text::startsWith(*content, k)) {
                found.push_back(name);
                break;
            }
        }
    }
    Json list = Json::array();
    for (const auto& name : found) {
        const std::string dir = std::string(PCI_PATH) + name;
        auto resolved = realPath(dir);
        if (!resolved) break;  // the function is gone: keep what was found
        auto parts = pciComponents(*resolved);
        if (parts.size() < 2) continue;
        std::string id = parts.size() == 2 ? parts[1] : parts[parts.size() - 2] + "_" + parts.back();
        auto vendor = getFileContent(HostPath::get(dir + "/vendor"));
        // Overwritten for each listed function, so VendorID ends up as that of the last one.
        setAttr("VendorID", vendor ? Json(*vendor) : Json(nullptr));
        list.push_back(id);
    }
    setItems(list);
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

Json BaseLibClass::checkBdf(const Json& item, const Json& prefix, bool lastCase, bool isDirectDisk) {
    if (!item.is_string()) return false;
    std::string id = item.get<std::string>();
    // With prefix "PCH", "PCH_0000:00:11.4_ata1" becomes "0000:00:11.4_ata1", which splits into
    // controller address and port word. A null or empty prefix removes nothing.
    if (prefix.is_string() && !prefix.get<std::string>().empty())
        id = text::replaceAll(id, prefix.get<std::string>() + "_", "");
    auto parts = text::split(id, "_");
    std::string deviceDir;
    if (parts.size() == 1) {
        if (!isPciAddress(parts[0])) return false;
        // Fields are filled as the checks proceed, so RootBDF and BDF may have changed even when
        // the result is false; rely on them only after true.
        setAttr("RootBDF", parts[0]);
        deviceDir = std::string(PCI_PATH) + parts[0];
        if (!pathExists(deviceDir)) return false;
    } else if (parts.size() == 2) {
        if (!isPciAddress(parts[0])) return false;
        // The second part must be a port word for a direct-attached disk and a PCI address
        // otherwise.
        if (isDirectDisk ? !isDiskPortWord(parts[1]) : !isPciAddress(parts[1])) return false;
        setAttr("RootBDF", parts[0]);
        setAttr("BDF", parts[1]);
        const std::string rootDir = std::string(PCI_PATH) + parts[0];
        if (!pathExists(rootDir)) return false;
        if (isDirectDisk) {
            Json disk = getDiskNameByPort(parts[0], parts[1]);
            if (!disk.is_array() || disk.empty()) return false;
            // A port word has no PCI directory of its own, so the disk is described by its
            // controller's directory.
            deviceDir = rootDir;
        } else {
            deviceDir = std::string(PCI_PATH) + parts[1];
            if (!pathExists(deviceDir)) return false;
            auto resolved = realPath(deviceDir);
            // The first address must be a component of the function's real path, at any level
            // above it. This also admits the ids changeBdfList builds from a higher bridge.
            if (!resolved || !text::contains(*resolved, "/" + parts[0] + "/")) return false;
        }
    } else {
        return false;
    }
    // Must precede setVendorAndDeviceIDs, which reads its files below this path.
    setAttr(BDF_PATH_ATTR, deviceDir);
    auto resolved = realPath(deviceDir);
    setAttr("PCIePath", resolved ? Json(*resolved) : Json(nullptr));

    const std::string keyList = getKeyStr(bdfKeys(), lastCase);
    // The driver directory holds an entry for each function bound to it. discover lists such
    // controllers whatever their class value, so the class check is bypassed here to accept the
    // same ids. RootBDF was set above and is a string.
    if (isDirectDisk && pathExists(std::string(AHCI_PATH) + attrOr("RootBDF").get<std::string>())) {
        setVendorAndDeviceIDs();
        return true;
    }
    if (!checkMeetClass(deviceDir + "/class", splitKeys(keyList))) return false;
    setVendorAndDeviceIDs();
    setDeviceNameAndSlot();
    return true;
}

// ---------------------------------------------------------------------------
// List adjustments
// ---------------------------------------------------------------------------

void BaseLibClass::changeBdfList(bool isFpga) {
    // Works on the ids already in items, so a discovery has to run first. Element 0 is kept
    // untouched and element 1 is processed below.
    Json split = handleBdfList(items());
    Json mapped = split[0];
    Json remaining = Json::array();
    for (const auto& idJson : split[1]) {
        const std::string id = linuxPrinted(idJson);
        auto pieces = text::split(id, "_");
        // The last piece is the function's own address: "0000:01:00.0" in
        // "0000:00:01.0_0000:01:00.0".
        const std::string bdf = pieces.back();
        if (!isPciAddress(bdf)) {
            // An id that does not end in a PCI address has no directory to read and is kept as it
            // is.
            remaining.push_back(idJson);
            continue;
        }
        const std::string dir = std::string(PCI_PATH) + bdf;
        auto readId = [&](const char* file) -> Json {
            auto v = getFileContent(HostPath::get(dir + "/" + file));
            return v ? Json(*v) : Json(nullptr);
        };
        Json vendor = readId("vendor"), device = readId("device");
        if (isFpga && vendor == MAKER_PCI_VENDOR_ID && device.is_string()) {
            const auto& fpga = makerFpgaDeviceIds();
            // Skipping here drops the card: it reaches neither the new list nor addBdfToDict.
            if (std::find(fpga.begin(), fpga.end(), device.get<std::string>()) != fpga.end()) continue;
        }
        Json subVendor = readId("subsystem_vendor"), subDevice = readId("subsystem_device");
        std::string newId = id;
        if (isVx1640Resource(vendor, device, subVendor, subDevice)) {
            auto resolved = realPath(dir);
            auto parts = resolved ? pciComponents(*resolved) : std::vector<std::string>{};
            // The new id needs the bridge three levels above the function. Components {"00:00", A,
            // B, C, D} give "A_D"; with four or fewer the id stays unchanged and no mapping is
            // recorded.
            if (parts.size() > 4) {
                newId = parts[parts.size() - 4] + "_" + parts.back();
                addBdfToDict(id, newId);
            }
        } else {
            addBdfToDict(id, id);
        }
        remaining.push_back(newId);
    }
    // The untouched ids come first and the processed ones follow, so the order may differ from
    // that of the discovery.
    Json out = mapped;
    for (const auto& id : remaining) out.push_back(id);
    setItems(out);
}

}  // namespace Linux
