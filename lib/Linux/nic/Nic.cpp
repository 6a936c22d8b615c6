// Model "Nic" on Linux: port list, validation and static facts. The shared
// interface reader and its caches are in NicState.cpp.
#include "lib/Linux/nic/Nic.h"

#include <glob.h>

#include <algorithm>
#include <set>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/host/PciAddress.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace {


// Remembers for the whole process which port ids are virtual functions and which are not, so
// handleVFItems tests the sysfs physfn entry once per id. Both lists grow until
// resetLinuxNicStateForTest empties them, and they are read and written under the mutex.
struct VfLists {
    std::mutex mutex;
    std::vector<std::string> VFItemList;
    std::vector<std::string> PFItemList;
};

// The function-local static is built at the first call, in a way that is safe across threads, and
// is then shared by every Nic object.
VfLists& vfLists() {
    static VfLists l;
    return l;
}

// The values here are the defaults that stay in force when the settings file is absent, empty or
// unreadable: virtual functions hidden, and a limit of 128 should they be enabled.
struct VfConfig {
    std::mutex mutex;
    bool loaded = false;
    bool enabled = false;
    int number = 128;
};

VfConfig& vfConfig() {
    static VfConfig c;
    return c;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// EthernetInterface.ini
// ---------------------------------------------------------------------------

void EthernetInterfaceCfg::loadEthernetInterfaceCfg() {
    auto& c = vfConfig();
    // The lock is held for the whole load, so a second thread that arrives meanwhile waits and
    // then sees finished values.
    std::lock_guard<std::mutex> g(c.mutex);
    if (c.loaded) return;
    c.loaded = true;  // never read again, whatever the outcome
    const std::string path = CommonMethods::joinRoot(CFG_FILE);
    std::optional<std::string> content;
    try {
        content = CommonFile::load(path);
    } catch (...) {
    }
    // An absent file and one with nothing but white space are treated alike: the defaults stay and
    // nothing is logged.
    if (!content || text::strip(*content).empty()) return;
    try {
        Json doc = Json::parse(*content);
        if (!doc.is_object() || !doc.contains("VFConfig")) return;
        const Json& vf = doc["VFConfig"];
        if (!vf.is_object() || vf.empty()) return;
        const Json& en = vf.contains("Enable") ? vf["Enable"] : Json(false);
        // Only a JSON boolean true switches the virtual functions on; the text "true" or the
        // number 1 leaves them off.
        c.enabled = en.is_boolean() && en.get<bool>();
        const Json& num = vf.contains("NumberOfVFs") ? vf["NumberOfVFs"] : Json(128);
        c.number = 128;
        if (num.is_number_integer()) {
            long long n = num.get<long long>();
            // Limits from 1 to 127 are taken over, and anything else means 128: 64 gives 64, while
            // 0, 200 or a text gives 128.
            if (n >= 1 && n <= 127) c.number = static_cast<int>(n);
        }
        LOG_INFO(libLog(), text::format("Use VFConfig enable:%s, numbers:%d.", c.enabled ? "True" : "False", c.number));
    } catch (const std::exception& e) {
        // Both values are put back because the exception may come after one of them was already
        // changed.
        c.enabled = false;
        c.number = 128;
        LOG_ERROR(libLog(), text::format("Failed to load EthernetInterface.ini. %s", e.what()));
    }
}

bool EthernetInterfaceCfg::VFEnabled() {
    auto& c = vfConfig();
    std::lock_guard<std::mutex> g(c.mutex);
    return c.enabled;
}

int EthernetInterfaceCfg::NumberOfVFs() {
    auto& c = vfConfig();
    std::lock_guard<std::mutex> g(c.mutex);
    return c.number;
}

void EthernetInterfaceCfg::resetForTest() {
    auto& c = vfConfig();
    std::lock_guard<std::mutex> g(c.mutex);
    c.loaded = false;
    c.enabled = false;
    c.number = 128;
}

namespace Linux {

Nic::Nic() = default;

// The table is built once, at the first call, and shared by all objects of the class.
const MethodTable& Nic::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Nic::getAllInfo, 0, 2)
                                     .read("getDynamicInfo", &Nic::getDynamicInfo, 1, 2)
                                     .call("getNicNameByBDF", &Nic::callNicNameByBDF, 1, 1)
                                     .call("setRefreshFlag", &Nic::callSetRefreshFlag, 1, 2)
                                     .call("refreshAllNicFlag", &Nic::callRefreshAllNicFlag, 0, 0)
                                     .request("postRequest", &Nic::postRequest, 1, 3);
    return t;
}

Json Nic::callNicNameByBDF(const CallArgs& a) {
    if (!a.item(0).is_string()) return nullptr;
    auto n = getNicNameByBDF(a.item(0).get<std::string>());
    return n ? Json(*n) : Json(nullptr);
}

// Sets the refresh flag of the named interface and returns the three flags as an array. A second
// argument that is missing or not a boolean counts as true; a name that is not a text gives null.
Json Nic::callSetRefreshFlag(const CallArgs& a) {
    if (!a.item(0).is_string()) return nullptr;
    bool flag = a.size() < 2 || !a.item(1).is_boolean() || a.item(1).get<bool>();
    auto e = setRefreshFlag(a.item(0).get<std::string>(), flag);
    return Json::array({e[0], e[1], e[2]});
}

Json Nic::callRefreshAllNicFlag(const CallArgs&) {
    refreshAllNicFlag();
    return nullptr;
}

std::string Nic::functionDir() const { return bdfPath(); }

// Gives an empty text when NICName is null or not a text, so callers test for empty() instead of
// the attribute's type.
std::string Nic::ifaceName() const {
    Json n = attrOr("NICName");
    return n.is_string() ? n.get<std::string>() : std::string();
}

// Accepts one address, two addresses joined by "_", or two addresses and a number of one to six
// digits, as in "0000:3a:00.0_0000:3b:00.0_1". The whole text must match, which keeps path
// separators and other foreign characters out of the sysfs paths built from an id.
bool Nic::isPortId(const std::string& id) {
    static const text::Regex re(std::string(pci::ADDRESS_PATTERN) + "(?:_" + pci::ADDRESS_PATTERN +
                                "(?:_[0-9]{1,6})?)?");
    return re.fullmatch(id).has_value();
}

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

Json Nic::getAllInfo(const CallArgs& args) {
    // With arguments this is the read of one port; the list is built only for a call without any.
    if (args.size() > 0) return getDynamicInfo(args);
    getBdfInfo();
    Json list = items();
    // Platform devices are added by hand, one id for each directory that exists. For d = 2 the
    // directory ends in "VKRT00C2:02" and the id is "0000:ff:00.0_0000:ff:00.2".
    for (int d = 0; d <= 3; ++d) {
        const std::string dir = std::string(PLATFORM_DIR) + PLATFORM_DEVICE + std::to_string(d);
        if (pathExists(dir)) list.push_back(std::string(PLATFORM_ROOT) + "_0000:ff:00." + std::to_string(d));
    }
    setItems(list);
    changeBdfList(true);
    // This must come before checkBdfPortNum: it takes the last part of an id as a PCI address,
    // which would fail on ids with an added "_1", and the functions it drops then get no interface
    // names.
    handleVFItems();
    checkBdfPortNum();
    return nullptr;
}

// Takes virtual functions out of the listed ids and, when the settings enable them, appends a
// limited number again behind the other ports. An id is classified at its first sight and keeps
// that class in later list reads.
void Nic::handleVFItems() {
    EthernetInterfaceCfg::loadEthernetInterfaceCfg();
    auto& l = vfLists();
    Json kept = Json::array();
    std::vector<std::string> vfs;
    {
        std::lock_guard<std::mutex> g(l.mutex);
        for (const auto& idJson : items()) {
            if (!idJson.is_string()) continue;
            const std::string id = idJson.get<std::string>();
            // A known virtual function is left out here in any case; the block after the loop
            // decides whether it returns.
            if (contains(l.VFItemList, id)) continue;
            if (contains(l.PFItemList, id)) {
                kept.push_back(id);
                continue;
            }
            auto parts = text::split(id, "_");
            // Platform ports have no directory under the PCI path, so they are sorted in by their
            // root address before the physfn test.
            if (parts.front() == PLATFORM_ROOT) {
                l.PFItemList.push_back(id);
                kept.push_back(id);
            } else if (isPciAddress(parts.back()) && pathExists(std::string(PCI_PATH) + parts.back() + "/physfn")) {
                l.VFItemList.push_back(id);
            } else {
                l.PFItemList.push_back(id);
                kept.push_back(id);
            }
        }
        // Working on a copy lets the sorting and the path checks below run without the lock.
        vfs = l.VFItemList;
    }
    if (EthernetInterfaceCfg::VFEnabled()) {
        // Sorting makes the choice under the limit independent of the order in which the functions
        // were discovered.
        std::sort(vfs.begin(), vfs.end());
        int limit = EthernetInterfaceCfg::NumberOfVFs(), taken = 0;
        for (const auto& id : vfs) {
            if (taken >= limit) break;
            auto parts = text::split(id, "_");
            // The remembered list may name functions that have since been removed, and these do
            // not use up the limit. With a limit of 2 and three remembered ids of which the first
            // is gone, the second and third are listed.
            if (!pathExists(std::string(PCI_PATH) + parts.back())) continue;
            kept.push_back(id);
            ++taken;
        }
    }
    setItems(kept);
}

// Maps each listed id to its interface name by reading the function's "net" directory. If one
// function has several interfaces, the first name belongs to the id itself and the others get new
// ids: names eth0, eth1 and eth2 give "<id>", "<id>_1" and "<id>_2".
void Nic::checkBdfPortNum() {
    std::map<std::string, std::string> idToName;
    Json list = items();
    // The loop runs over a copy because it appends to the list; the added ids are therefore not
    // visited themselves.
    const Json snapshot = list;
    for (const auto& idJson : snapshot) {
        if (!idJson.is_string()) continue;
        const std::string id = idJson.get<std::string>();
        auto parts = text::split(id, "_");
        // Bare addresses have one part and get no name entry.
        if (parts.size() != 2) continue;
        std::string netDir;
        if (parts[0] == PLATFORM_ROOT) {
            // The last character of the second address is the device digit, so "0000:ff:00.3"
            // leads to "VKRT00C2:03/net".
            netDir = std::string(PLATFORM_DIR) + PLATFORM_DEVICE + parts[1].substr(parts[1].size() - 1) + "/net";
        } else if (isPciAddress(parts[1])) {
            netDir = std::string(PCI_PATH) + parts[1] + "/net";
        } else {
            continue;
        }
        auto names = listDir(netDir);  // sorted as texts
        // A function without a network interface stays in the list but has no name, which
        // getDynamicInfo later handles as a port without a driver interface.
        if (!names || names->empty()) continue;
        idToName[id] = (*names)[0];
        for (size_t k = 1; k < names->size(); ++k) {
            const std::string further = id + "_" + std::to_string(k);
            list.push_back(further);
            idToName[further] = (*names)[k];
        }
    }
    setItems(list);
    setNameMaps(idToName);
}

std::optional<std::string> Nic::parsePortId(const std::string& id) {
    auto parts = text::split(id, "_");
    if (parts.size() != 3) return id;
    if (!text::isDigits(parts[2])) return std::nullopt;
    // A text of digits can still be too large for a long long; stoll then throws and the id counts
    // as invalid.
    try {
        setAttr("PortNum", std::stoll(parts[2]));
    } catch (...) {
        return std::nullopt;
    }
    return parts[0] + "_" + parts[1];
}

// ---------------------------------------------------------------------------
// Item read
// ---------------------------------------------------------------------------

Json Nic::getDynamicInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    const std::string id = idJson.get<std::string>();
    // The "ethtool -i" result is forgotten at the start, so driver facts in this read do not come
    // from an earlier one.
    ethtoolIOut_.reset();
    ethtoolIRun_ = false;
    auto name = getBdfNicNameByBDF(id);
    readName_ = name.value_or("");
    // Collects the changes of this read: a new driver name, driver version or link state sets it,
    // and getIsSupportSff probes only when it is set.
    driverChanged_ = false;

    // A missing RootBDF marks an object that has not been validated yet; otherwise the recheck
    // counter decides.
    if (attrOr("RootBDF").is_null() || recheckBDF(120)) {
        std::string held = ifaceName();
        if (!held.empty())
            setRefreshFlag(held);
        else
            cmdInfoFlag = true;
        // Old interface fields are dropped before the existence check, so a port that has vanished
        // does not keep them.
        initWithoutDriver();
        Json exists = checkResourceExist(id);
        if (!exists.is_null()) return exists;
        getStaticInfo();
    } else if (attrOr("PortType") == "Virtual") {
        return nullptr;
    }

    auto resolved = realPath(functionDir());
    setAttr("PCIePath", resolved ? Json(*resolved) : Json(nullptr));
    // Without an interface name there is nothing to ask for link or addresses, so the interface
    // fields are cleared and the read ends normally.
    if (!name) {
        initWithoutDriver();
        LOG_DEBUG(libLog(), text::format("%s has no interface name (%s).", functionDir().c_str(), "None"));
        return nullptr;
    }
    setAttr("Name", *name);
    // The comparison has to precede the next line, which overwrites the old name.
    nameChanged_ = attrOr("NICName") != Json(*name);
    setAttr("NICName", *name);
    getDrvAndFwInfo();
    getCommonNicInfo(functionDir() + "/net/" + *name, *name);
    // A changed link state counts as a driver change, because a transceiver probe depends on the
    // link being up. The comparison must stay ahead of getIsSupportSff, which reads
    // driverChanged_.
    if (attrOr("LinkStatus") != lastLinkStatus_) {
        lastLinkStatus_ = attrOr("LinkStatus");
        driverChanged_ = true;
    }
    if (attrOr("PortType") == "Physical") {
        getIsSupportSff();
        getInternalErrorState();
    }
    LOG_DEBUG(libLog(), text::format("Nic_%s_%s getDynamicInfo end.", id.c_str(),
                                     text::pyStr(args.size() > 1 ? args.item(1) : Json(nullptr)).c_str()));
    return nullptr;
}

// Returns null when the port exists and the not-found value otherwise. On the way it fills the
// identity attributes, such as PortNum, RootBDF and BDF, that the later steps of the read use.
Json Nic::checkResourceExist(const std::string& rawId) {
    if (!isPortId(rawId)) return resourceNotExist();
    auto id = parsePortId(rawId);
    if (!id) return resourceNotExist();
    // The platform test comes first because these addresses belong to no PCI device; the other
    // branch clears isPlatform_ so that functions are treated as PCI again.
    if (text::startsWith(*id, PLATFORM_ROOT)) {
        if (!checkPlatformBdf(*id)) return resourceNotExist();
    } else {
        isPlatform_ = false;
        Json ok = checkBdf(*id);
        if (!ok.is_boolean() || !ok.get<bool>()) return resourceNotExist();
    }
    if (!attrOr("RootBDF").is_string() || !attrOr("BDF").is_string()) return resourceNotExist();
    // A bare address matches the id pattern but names no bridge above it, so it is refused here at
    // the latest.
    if (text::split(*id, "_").size() < 2) return resourceNotExist();
    Json dev = attrOr("DeviceID");
    // Functions of the maker whose device id is in the FPGA list are not offered as network ports;
    // both vendor and device must match.
    if (attrOr("VendorID") == MAKER_PCI_VENDOR_ID && dev.is_string() &&
        contains(makerFpgaDeviceIds(), dev.get<std::string>()))
        return resourceNotExist();
    return nullptr;
}

// Binds the object to a platform device by its final digit. The attributes are set only once the
// directory is known to exist, so a refused id leaves them untouched.
bool Nic::checkPlatformBdf(const std::string& id) {
    static const text::Regex re("0000:ff:00\\.0_0000:ff:00\\.([0-9])");
    auto m = re.fullmatch(id);
    if (!m) return false;
    const std::string d = m->group(1);
    const std::string dir = std::string(PLATFORM_DIR) + PLATFORM_DEVICE + d;
    if (!pathExists(dir)) return false;
    isPlatform_ = true;
    platformDir_ = dir;
    setAttr("RootBDF", PLATFORM_ROOT);
    setAttr("BDF", "0000:ff:00." + d);
    setAttr(BDF_PATH_ATTR, dir);
    setAttr("VendorID", MAKER_PCI_VENDOR_ID);
    return true;
}

void Nic::getStaticInfo() {
    if (isPlatform_) {
        // The description comes first because getPortType passes it on to portTypeFor.
        setAttr("Description", PLATFORM_DESCRIPTION);
    } else {
        auto desc = getDescription(attrOr("BDF"), attrOr("DriverName"));
        if (desc) setAttr("Description", *desc);
    }
    // The port type is worked out only while it is unknown; a known type is kept across
    // re-validations.
    if (attrOr("PortType").is_null()) setAttr("PortType", getPortType());
    setAttr("Manufacturer", getManufacturerInfo(attrOr("VendorID")));
    // Serial number, part number and PCIe lanes are gathered for PCI ports that are not virtual.
    if (attrOr("PortType") != "Virtual" && !isPlatform_) {
        setSerialAndPartNumber();
        setPCIeTypeAndLanes();
    }
}

std::optional<std::string> Nic::getDescription(const Json& bdf, const Json& driverName) {
    Json shortBdf = subBDF(bdf);
    static const text::Regex shortRe("[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]");
    std::optional<std::string> desc;
    // The strict pattern means that nothing but a short address such as "3b:00.0" reaches the
    // command line.
    if (shortBdf.is_string() && shortRe.fullmatch(shortBdf.get<std::string>())) {
        const std::string s = shortBdf.get<std::string>();
        Json ret = execCommand({"lspci", "-s", s});
        if (ret[0] == 0 && ret[1].is_string()) {
            for (const auto& line : text::splitLines(ret[1].get<std::string>())) {
                auto pos = line.find(s);
                if (pos == std::string::npos) continue;
                // Searching for the colon after the address skips the colons inside it: "3b:00.0
                // Ethernet controller: Example Adapter" gives "Example Adapter".
                std::string rest = line.substr(pos + s.size());
                auto colon = rest.find(':');
                if (colon != std::string::npos) {
                    std::string t = text::strip(rest.substr(colon + 1));
                    if (!t.empty()) desc = t;
                }
                break;
            }
        }
    }
    const Json& drv = driverName;
    // The driver module is asked only if lspci gave no text, and the name must pass isModuleName
    // before it becomes a command argument.
    if (!desc && drv.is_string() && isModuleName(drv.get<std::string>())) {
        Json ret = execCommand({"modinfo", drv.get<std::string>()}, {"grep", "description"});
        if (ret[0] == 0 && ret[1].is_string()) {
            const std::string out = ret[1].get<std::string>();
            auto colon = out.find(':');
            if (colon != std::string::npos) {
                std::string t = text::strip(out.substr(colon + 1));
                if (!t.empty()) desc = t;
            }
        }
    }
    return desc;
}

Json Nic::getDriverName() {
    const std::string dir = functionDir();
    if (!dir.empty()) {
        Json pair = getDriverNameAndVersion();
        if (pair.is_array() && pair[0].is_string()) return pair[0];
    }
    // The fallback uses readName_ and not NICName, because getPortType comes here during
    // re-validation, before getDynamicInfo has set NICName for this read.
    if (readName_.empty()) return nullptr;
    auto out = ethtoolDriver(readName_);
    auto v = CommonMethods::getValueByKey(out, "driver:");
    if (!v || v->empty()) return nullptr;
    return *v;
}

std::string Nic::getPortType() {
    Json drv = getDriverName();
    bool physfn = !functionDir().empty() && pathExists(functionDir() + "/physfn");
    return portTypeFor(drv, physfn, attrOr("Description"));
}

// Fills driver name and firmware version only while they are null, and the driver version whenever
// its refresh flag is up. The last seen name and version are kept apart from the attributes, so a
// reset that is followed by the same values does not count as a change.
void Nic::getDrvAndFwInfo() {
    const std::string name = ifaceName();
    if (attrOr("DriverName").is_null()) {
        Json drv = getDriverName();
        setAttr("DriverName", drv);
        if (drv != lastDriverName_) {
            lastDriverName_ = drv;
            driverChanged_ = true;
        }
    }
    if (attrOr("DriverName").is_string() && attrOr("FirmwareVersion").is_null()) {
        auto fw = CommonMethods::getValueByKey(ethtoolDriver(name), "firmware-version:");
        setAttr("FirmwareVersion", fw ? Json(*fw) : Json(nullptr));
        formatNicFWVersion();
    }
    if (checkRefreshFlag(name, driverVersionFlag)) {
        Json drv = attrOr("DriverName");
        Json version = nullptr;
        // For these two drivers the version is taken from "ethtool -i"; for the others it is read
        // from the module's version file in sysfs. If neither yields one, DriverVersion becomes
        // null.
        if (drv == "tlx3" || drv == "np_card") {
            auto v = CommonMethods::getValueByKey(ethtoolDriver(name), "version:");
            if (v) version = *v;
        } else if (!functionDir().empty()) {
            auto v = getFileContent(HostPath::get(functionDir() + "/driver/module/version"), false);
            if (v) version = *v;
        }
        setAttr("DriverVersion", version);
        if (version != lastDriverVersion_) {
            lastDriverVersion_ = version;
            driverChanged_ = true;
        }
    }
}

void Nic::initWithoutDriver() { resetReadFields(false); }

void Nic::initAttrExceptDrv() { resetReadFields(true); }

// The stored ethtool outputs go together with the fields, so the next read cannot refill the
// fields from old output.
void Nic::resetReadFields(bool keepDriver) {
    resetInterfaceFields(keepDriver);
    forgetEthtool();
}

void Nic::forgetEthtool() {
    ethtoolOut_.reset();
    ethtoolRun_ = false;
    ethtoolIOut_.reset();
    ethtoolIRun_ = false;
}

// ---------------------------------------------------------------------------
// Transceiver probe and internal error
// ---------------------------------------------------------------------------

void Nic::getIsSupportSff() {
    const std::string name = ifaceName();
    if (name.empty()) {
        setAttr("IsSupportSff", Json(nullptr));
        return;
    }
    if (!driverChanged_) return;
    const std::string drv = text::pyStr(attrOr("DriverName"));
    // The module type is asked only while the link is up, and either after an earlier success or
    // when a recheck is due. A failure marks the port as having no module interface, and that mark
    // stays until a later recheck with the link up succeeds.
    if ((attrOr("IsNoSffPhyInterface") == false || recheckBDF(180)) && attrOr("LinkStatus") == nicLinkUp) {
        auto [code, type] = SffCLib::libSenkaGetType(name);
        if (code != 0) {
            LOG_DEBUG(libLog(), text::format("[%s:%s] libSenkaGetType failed, result:%d.", name.c_str(), drv.c_str(), code));
            setAttr("IsNoSffPhyInterface", true);
            return;
        }
        setAttr("IsNoSffPhyInterface", false);
    }
    if (attrOr("IsNoSffPhyInterface") == true) return;
    portInfo_ = SffCLib::libEthPortGetAllInfo(name);
    if (portInfo_.u8(SffCLib::off::PORT_SUPPORT_SFF) == 0) {
        setAttr("IsSupportSff", false);
        LOG_DEBUG(libLog(), text::format("%s not support SFF.", name.c_str()));
        return;
    }
    setAttr("IsSupportSff", true);
    auto [code, type] = SffCLib::libSenkaGetType(name);
    // Only the codes for "not supported" and "invalid argument" mean that the driver cannot read
    // modules. Any other failure still counts as support.
    if (code == SffCLib::EOPNOTSUPP_RETURN_VALUE || code == SffCLib::EINVAL_RETURN_VALUE) {
        drvSupportSff_ = false;
        LOG_DEBUG(libLog(), text::format("[%s:%s] not support get sff data.", name.c_str(), drv.c_str()));
    } else {
        drvSupportSff_ = true;
        LOG_DEBUG(libLog(), text::format("[%s:%s] get sff type=%s, ret=%d.", name.c_str(), drv.c_str(),
                                         type ? type->c_str() : "None", code));
    }
}

// Raises bit 0 of DiagnosticStatus when the mlx driver has a crash dump entry for this function.
// The other bits are kept, so 4 becomes 5, and a bit already set ends the check at once.
void Nic::getInternalErrorState() {
    Json status = attrOr("DiagnosticStatus");
    long long bits = status.is_number_integer() ? status.get<long long>() : 0;
    if (bits & 1) return;
    Json bdf = attrOr("BDF");
    if (!bdf.is_string() || !isPciAddress(bdf.get<std::string>())) return;
    // Zeroing the structure lets globfree run after a failed glob as well.
    glob_t g{};
    std::string first;
    if (::glob(HostPath::get("/proc/driver/mlx*_core/crdump/" + bdf.get<std::string>()).c_str(), 0, nullptr, &g) == 0 &&
        g.gl_pathc > 0)
        first = g.gl_pathv[0];
    ::globfree(&g);
    if (first.empty()) return;
    std::optional<std::string> head;
    try {
        head = CommonFile::load(first, true, 0, internalErrorfileSize);
    } catch (...) {
    }
    // An entry counts only if the read yields exactly internalErrorfileSize bytes; an empty or
    // shorter one leaves the status as it is.
    if (head && head->size() == static_cast<size_t>(internalErrorfileSize)) {
        setAttr("DiagnosticStatus", bits | 1);
        LOG_WARNING(libLog(), text::format("The NIC: %s triggered an internal error.", bdf.get<std::string>().c_str()));
    }
}

void Nic::resetLinuxNicStateForTest() {
    {
        // The inner block releases the list lock before the other resets take their own.
        auto& l = vfLists();
        std::lock_guard<std::mutex> g(l.mutex);
        l.VFItemList.clear();
        l.PFItemList.clear();
    }
    EthernetInterfaceCfg::resetForTest();
    resetNicStateForTest();
    resetCachesForTest();
}

}  // namespace Linux
