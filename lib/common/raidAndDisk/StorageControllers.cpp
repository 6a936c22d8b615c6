/*
 * Collects identity, firmware, driver, counters and settings of storage controllers found on the
 * PCI bus, plus one entry that stands for md software RAID. The service start loads the model
 * table and initialises the disk library; the list read then fills the items and the controller
 * count, which the storcli query needs. A read of one item checks its PCI identity, looks up its
 * model, tries sysfs and storcli, and turns to the disk library when the tool is absent. Tables,
 * flags and drive id mappings are process-wide and shared by all objects, while attributes belong
 * to the object being read.
 */
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

using namespace disklib;

namespace {


const char* const CTRL_MODEL = "StorageControllers";
const char* const MD_RAID = "MD RAID";

// Process-wide state behind the static methods. Each data mutex guards the fields declared after
// it up to the next mutex; the atomics are read and written without a lock. buildAdSupportInfo
// nests the locks as AdSupportInfoMutex, workMutex, AdTypeIDMapMutex, so new code that needs more
// than one must take them in that order to avoid a deadlock.
struct ControllerState {
    std::mutex AdTypeIDMapMutex;
    std::optional<Json> AdTypeIDMap = Json::object();  // nullopt: unreadable
    std::mutex AdSupportInfoMutex;
    // Both maps stay unset until buildAdSupportInfo has scanned the controllers, and are then
    // filled together under one lock. Unset means not yet computed, whereas an empty map is a
    // finished scan that recorded no controller.
    std::optional<std::map<std::string, bool>> AdSupportInfo;
    std::optional<std::map<std::string, bool>> AdvancedSupportInfo;
    std::mutex tempMutex;
    std::map<std::string, bool> AdSupportTemperatureMap;
    std::mutex AdITBdfMutex;
    std::set<std::string> AdITBdfSet;
    std::atomic<bool> isDiskInit{false};
    std::mutex SoftwareRaidDriveMutex;
    std::vector<std::pair<std::string, std::string>> SoftwareRaidDriveDict;  // in allocation order
    int SoftwareRaidCount = 100;
    std::atomic<long> StorageControllerCnt{0};
    // Serialises the shared queries that use the registered object's
    // working fields.
    std::mutex workMutex;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers from other translation units do not depend on static initialisation order.
ControllerState& ctrlSt() {
    static ControllerState s;
    return s;
}

const std::map<std::string, std::string>& vendor2Manufacturer() {
    static const std::map<std::string, std::string> m{
        {"0x1000", "LSI"}, {"0x8086", "Intel"}, {"0x9005", "PMC-Sierra"}, {"0x1f3f", "3SNIC"}};
    return m;
}

const std::vector<std::string>& deviceInterfaceList() {
    static const std::vector<std::string> v{"SPI", "SAS_3G", "SATA_1_5G", "SATA_3G", "SAS_6G", "SAS_12G"};
    return v;
}

const std::vector<std::string>& adSupportBbuMap() {
    static const std::vector<std::string> v{"SAS1078", "SAS1078DE", "SAS2208", "SAS3008",
                                            "SAS3108", "SAS3508", "SAS39XX"};
    return v;
}

// A PCI id as a number: a number, or a hexadecimal text ("0x1000").
std::optional<long> idNumber(const Json& v) {
    // Integers are taken as they are, while text is read in base 16 with or without the prefix:
    // "0x1000" and "1000" both give 4096. The position check refuses trailing characters, so
    // "0x10zz" gives nothing, and the exception that stol throws for empty or overflowing text
    // also ends as nothing.
    if (v.is_number_integer()) return v.get<long>();
    if (!v.is_string()) return std::nullopt;
    try {
        size_t pos = 0;
        long n = std::stol(v.get<std::string>(), &pos, 16);
        if (pos != v.get<std::string>().size()) return std::nullopt;
        return n;
    } catch (...) {
        return std::nullopt;
    }
}

// Builds the lower-case key of the model table, for both the device pair and the subsystem pair.
// Ids 0x1000 and 0x5d give "0x1000_0x005d"; the padding and letter case must agree with the keys
// that loadModelTable stores.
std::string idKey(long a, long b) { return text::format("0x%04lx_0x%04lx", a, b); }

// Reduces a JSON value to a flag: null, false, zero, empty text and empty containers are false.
// Text is judged by its length alone, so "0" and "false" count as true.
bool ctrlTruthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::string yesNo(uint8_t v) { return v ? "Yes" : "No"; }

Json ctrlTextOr(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// Formats an address for comparison with item ids, in hexadecimal and with the domain fixed at
// 0000. Bus 59, device 0, function 0 becomes "0000:3b:00.0".
std::string pciAddress(const DISK_ADAPTOR_PCI_INFO_S& pci) {
    return text::format("0000:%02x:%02x.%x", pci.bus_num, pci.device_num, pci.function_num);
}

// Decides whether an attribute may still be filled from a weaker source. Unlike ctrlTruthy it
// treats only null and "" as empty, so a number 0 counts as a value that is present.
bool isEmptyText(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

}  // namespace

// Starts the listed attributes as null, which isEmptyText reads as not yet filled; the fallbacks
// for the product name and serial number rely on that.
StorageControllers::StorageControllers() {
    setAttr("Description", "Storage Controller Collection");
    for (const char* name :
         {"Manufacturer", "ProductName", "DriverName", "DriverVersion", "IsBatteryExist", "MemoryCECount",
          "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize", "NVRAMErrorCount", "MemoryEccBucketLeakRate",
          "Temperature", "SerialNo", "NVDATA_Version", "FirmwarePackageBuild", "MaintainPdFailHistory",
          "MemorySizeMB", "DeviceInterface", "CopybackEnabled", "SmarterCopybackEnabled", "JBOD_Enabled",
          "CachePinnedStatus", "MinStripSizeKB", "MaxStripSizeKB", "SAS_Address"}) {
        setAttr(name, Json(nullptr));
    }
}

const MethodTable& StorageControllers::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &StorageControllers::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &StorageControllers::getDynamicInfo, 1, 1)
                                     .request("startRequest", &StorageControllers::startRequest, 0, 0)
                                     .request("stopRequest", &StorageControllers::stopRequest, 0, 0);
    return t;
}

// ---------------------------------------------------------------------------
// Registered objects and class-wide answers
// ---------------------------------------------------------------------------

std::shared_ptr<StorageControllers> StorageControllers::registered() {
    // The cast has to be dynamic because BaseLibClass is a virtual base, from which C++ allows no
    // static downcast. It gives null when nothing is registered or the registered object is of
    // another class, so callers check the result.
    return std::dynamic_pointer_cast<StorageControllers>(getRaidObj());
}

std::shared_ptr<DiskCLib> StorageControllers::diskLib() {
    // This cast has no run-time check: the object registered as the disk library must really be a
    // DiskCLib. A null pointer passes through as null.
    return std::static_pointer_cast<DiskCLib>(getDiskLibObj());
}

void StorageControllers::resetForTest() {
    // Each group is cleared in its own block, so no two mutexes are held at once and the nesting
    // order of buildAdSupportInfo cannot be violated here.
    auto& s = ctrlSt();
    {
        std::lock_guard<std::mutex> g(s.AdTypeIDMapMutex);
        s.AdTypeIDMap = Json::object();
    }
    {
        std::lock_guard<std::mutex> g(s.AdSupportInfoMutex);
        s.AdSupportInfo.reset();
        s.AdvancedSupportInfo.reset();
    }
    {
        std::lock_guard<std::mutex> g(s.tempMutex);
        s.AdSupportTemperatureMap.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.AdITBdfMutex);
        s.AdITBdfSet.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.SoftwareRaidDriveMutex);
        s.SoftwareRaidDriveDict.clear();
        s.SoftwareRaidCount = 100;
    }
    s.isDiskInit = false;
    s.StorageControllerCnt = 0;
}

bool StorageControllers::getDiskInitOK() { return ctrlSt().isDiskInit.load(); }

void StorageControllers::setDiskInitOK(const Json& value) {
    if (value.is_boolean()) ctrlSt().isDiskInit = value.get<bool>();
}

// Answers false for a controller id that has not been recorded yet. getDynamicInfo records the
// flag after a successful adapter read, so the answer can change from false to true once that read
// has run.
bool StorageControllers::supportPDTemp(uint32_t adId) {
    std::lock_guard<std::mutex> g(ctrlSt().tempMutex);
    auto it = ctrlSt().AdSupportTemperatureMap.find(std::to_string(adId));
    return it != ctrlSt().AdSupportTemperatureMap.end() && it->second;
}

void StorageControllers::setAdSupportTemperature(uint32_t adId, bool support) {
    std::lock_guard<std::mutex> g(ctrlSt().tempMutex);
    ctrlSt().AdSupportTemperatureMap[std::to_string(adId)] = support;
}

std::set<std::string> StorageControllers::getAdITBdfSet() {
    std::lock_guard<std::mutex> g(ctrlSt().AdITBdfMutex);
    return ctrlSt().AdITBdfSet;
}

void StorageControllers::addAdITBdfSet(const Json& item) {
    if (!item.is_string()) return;
    std::lock_guard<std::mutex> g(ctrlSt().AdITBdfMutex);
    ctrlSt().AdITBdfSet.insert(item.get<std::string>());
}

// The lookup and the allocation share one lock, so two threads asking for the same drive get the
// same id. The first new drive gets "RAID_0000:00:00.0_Slot100", the next one Slot101, and asking
// again for the first returns Slot100 without advancing the counter.
std::string StorageControllers::getMDRaidDriveID(const std::string& driveId) {
    auto& s = ctrlSt();
    std::lock_guard<std::mutex> g(s.SoftwareRaidDriveMutex);
    for (const auto& [pch, md] : s.SoftwareRaidDriveDict)
        if (pch == driveId) return md;
    std::string md = text::format("RAID_%s_Slot%d", SoftwareRaidBDF, s.SoftwareRaidCount++);
    s.SoftwareRaidDriveDict.emplace_back(driveId, md);
    LOG_INFO(libLog(), text::format("add drive map: %s -> %s", driveId.c_str(), md.c_str()));
    return md;
}

std::optional<std::string> StorageControllers::getPCHDriveID(const std::string& mdDriveId) {
    auto& s = ctrlSt();
    std::lock_guard<std::mutex> g(s.SoftwareRaidDriveMutex);
    // The counter only grows while entries exist, so each allocated id occurs once and at most one
    // entry can match. An id that was never allocated gives nothing.
    for (auto it = s.SoftwareRaidDriveDict.rbegin(); it != s.SoftwareRaidDriveDict.rend(); ++it)
        if (it->second == mdDriveId) return it->first;
    return std::nullopt;
}

void StorageControllers::loadModelTable() {
    auto& s = ctrlSt();
    std::lock_guard<std::mutex> g(s.AdTypeIDMapMutex);
    // Returns at once when the table is loaded or was marked unreadable. The lock is kept during
    // the load, so concurrent callers wait for the result. A load that throws, or a file without
    // entries, leaves an empty object, and the next call reads the file again.
    if (!s.AdTypeIDMap || !s.AdTypeIDMap->empty()) return;
    auto table = JsonFile::load(CommonMethods::joinRoot(MODEL_TABLE));  // throws on a file that is not JSON
    if (!table) {
        s.AdTypeIDMap.reset();
        return;
    }
    Json stored = Json::object();
    if (table->is_object()) {
        for (const auto& [key, value] : table->items()) {
            Json entry = value;
            // The first element of an entry may be an object keyed by subsystem ids. Its keys are
            // lowered just like the outer ones because idKey produces lower-case hexadecimal; the
            // model names, being values, keep their case.
            if (entry.is_array() && !entry.empty() && entry[0].is_object()) {
                Json sub = Json::object();
                for (const auto& [k, v] : entry[0].items()) sub[text::lower(k)] = v;
                entry[0] = sub;
            }
            stored[text::lower(key)] = entry;
        }
    }
    s.AdTypeIDMap = stored;
}

namespace {

// The table entry of a vendor and device, or null.
Json ctrlModelEntry(const Json& vendor, const Json& device) {
    auto v = idNumber(vendor), d = idNumber(device);
    if (!v || !d) return nullptr;
    auto& s = ctrlSt();
    std::lock_guard<std::mutex> g(s.AdTypeIDMapMutex);
    if (!s.AdTypeIDMap) return nullptr;
    auto it = s.AdTypeIDMap->find(idKey(*v, *d));
    return it == s.AdTypeIDMap->end() ? Json(nullptr) : *it;
}

}  // namespace

// The first element of the table entry is either text, which is the model for every subsystem of
// that device, or an object that is searched with the subsystem pair. In the second form the
// subsystem ids must parse and match, otherwise the result is null, with no fallback to a
// device-wide name.
Json StorageControllers::getModel(const Json& vendor, const Json& device, const Json& subVendor,
                                  const Json& subDevice) {
    Json entry = ctrlModelEntry(vendor, device);
    if (!entry.is_array() || entry.empty()) return nullptr;
    const Json& first = entry[0];
    if (!first.is_object()) return first.is_string() ? first : Json(nullptr);
    auto sv = idNumber(subVendor), sd = idNumber(subDevice);
    if (!sv || !sd) return nullptr;
    auto it = first.find(idKey(*sv, *sd));
    return it == first.end() || !it->is_string() ? Json(nullptr) : *it;
}

Json StorageControllers::getManufacturer(const Json& vendor) {
    auto v = idNumber(vendor);
    if (!v) return nullptr;
    // Formatting the parsed id again makes the number 4096 and the text "0x1000" reach the same
    // key. An unlisted vendor gives null, which getAllInfo uses to leave a controller out of its
    // list.
    auto it = vendor2Manufacturer().find(text::format("0x%04lx", *v));
    return it == vendor2Manufacturer().end() ? Json(nullptr) : Json(it->second);
}

bool StorageControllers::isBbuSupported(const Json& vendor, const Json& device, const Json& subVendor,
                                        const Json& subDevice) {
    Json model = getModel(vendor, device, subVendor, subDevice);
    // The match is exact and case-sensitive against the full model name, so a name with a suffix
    // is not covered by the entry without it. An unknown model counts as unsupported.
    if (!model.is_string()) return false;
    const auto& bbu = adSupportBbuMap();
    return std::find(bbu.begin(), bbu.end(), model.get<std::string>()) != bbu.end();
}

// Callers hold workMutex, because a fresh scan rewrites the items and possibly the engine context
// of this object. A cached list that is empty is not accepted as an answer and leads to a new
// scan.
Json StorageControllers::controllerItems() {
    auto cached = LibAdapter::getExistResource(CTRL_MODEL, "items");
    if (cached && cached->is_array() && !cached->empty()) return *cached;
    if (bdfKeys().empty()) {
        // The registered object is never called by the engine: it takes the
        // model's class-code keys from the model map.
        Json map = LibAdapter::getOLVUClassPath();
        auto it = map.is_object() ? map.find(CTRL_MODEL) : map.end();
        if (it != map.end() && it->is_object() && (*it)["keys"].is_string())
            setEngineContext((*it)["keys"].get<std::string>(), 0);
    }
    getBdfInfo();
    return items();
}

void StorageControllers::buildAdSupportInfo() {
    auto& s = ctrlSt();
    std::lock_guard<std::mutex> g(s.AdSupportInfoMutex);
    // The scan runs once per process and its result is kept. The model table therefore has to be
    // loaded first: with an empty table each lookup gives null, and the resulting false flags
    // would stay.
    if (s.AdSupportInfo && s.AdvancedSupportInfo) return;
    std::lock_guard<std::mutex> work(s.workMutex);
    std::map<std::string, bool> raid, advanced;
    for (const auto& itemJson : controllerItems()) {
        if (!itemJson.is_string()) continue;
        const std::string item = itemJson.get<std::string>();
        // The ids are cleared before each check because this object is reused for all items;
        // otherwise a controller whose ids cannot be read could be judged by those of the one
        // before it.
        setAttr("VendorID", Json(nullptr));
        setAttr("DeviceID", Json(nullptr));
        if (!ctrlTruthy(checkBdf(item))) continue;
        if (!text::contains(item, "_")) continue;  // a controller on a root bus is not recorded
        Json entry = ctrlModelEntry(attrOr("VendorID"), attrOr("DeviceID"));
        bool r = false, a = false;
        // The second element carries the RAID flag and the last one the advanced flag, so an entry
        // of exactly two elements uses one value for both. A missing or shorter entry records
        // false for both, which is enough to make the class-wide answers false.
        if (entry.is_array() && entry.size() >= 2) {
            r = ctrlTruthy(entry[1]);
            a = ctrlTruthy(entry.back());
        }
        raid[item] = r;
        advanced[item] = a;
    }
    s.AdSupportInfo = raid;
    s.AdvancedSupportInfo = advanced;
    auto dump = [](const std::map<std::string, bool>& m) {
        Json j = Json::object();
        for (const auto& [k, v] : m) j[k] = v;
        return text::pyRepr(j);
    };
    LOG_INFO_NOSYSLOG(libLog(), text::format("Controller support information: %s.", dump(raid).c_str()));
    LOG_INFO_NOSYSLOG(libLog(), text::format("Controller advanced support information: %s.", dump(advanced).c_str()));
}

bool StorageControllers::isAllRaidSupported() {
    // The build must finish before the lock is taken here, since it locks the same non-recursive
    // mutex, and it also guarantees that the optional is set before it is dereferenced. With no
    // recorded controller the loop finds no objection and the answer is true.
    buildAdSupportInfo();
    std::lock_guard<std::mutex> g(ctrlSt().AdSupportInfoMutex);
    for (const auto& [k, v] : *ctrlSt().AdSupportInfo)
        if (!v) return false;
    return true;
}

bool StorageControllers::getAdvancedSupport() {
    auto raid = registered();
    if (!raid) return false;
    raid->buildAdSupportInfo();
    std::lock_guard<std::mutex> g(ctrlSt().AdSupportInfoMutex);
    for (const auto& [k, v] : *ctrlSt().AdvancedSupportInfo)
        if (!v) return false;
    return true;
}

Json StorageControllers::getAdIdByBdf(const std::string& bdf) {
    auto lib = diskLib();
    if (!lib) return nullptr;
    auto map = lib->libDiskGetAdMap();
    if (map.result < 0) return nullptr;
    // An item id may join several addresses with underscores, and the last one is the controller
    // itself: "0000:3a:00.0_0000:3b:00.0" is compared as "0000:3b:00.0". An id without an
    // underscore is compared whole.
    auto pos = bdf.rfind('_');
    const std::string addr = pos == std::string::npos ? bdf : bdf.substr(pos + 1);
    for (uint32_t adId : map.record.ad_id) {
        // Unused slots of the id map are skipped, and so are adapters whose PCI data cannot be
        // read, so one failing adapter does not stop the search through the rest.
        if (adId == AD_ID_UNUSED) continue;
        auto pci = lib->libDiskGetAdPciInfo(adId);
        if (pci.result < 0) continue;
        if (pciAddress(pci.record) == addr) return adId;
    }
    return -1;
}

std::optional<std::string> StorageControllers::getAdBdfById(uint32_t adId) {
    auto lib = diskLib();
    if (!lib) return std::nullopt;
    auto pci = lib->libDiskGetAdPciInfo(adId);
    if (pci.result < 0) return std::nullopt;
    const std::string addr = pciAddress(pci.record);
    Json items;
    {
        // The lock covers only the scan on the shared object; the matching below works on a local
        // copy. The comparison is by suffix because an item id may have the address of the
        // upstream port in front of the controller's own.
        std::lock_guard<std::mutex> work(ctrlSt().workMutex);
        items = controllerItems();
    }
    for (const auto& item : items) {
        if (item.is_string() && text::endsWith(item.get<std::string>(), addr)) return item.get<std::string>();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

Json StorageControllers::getAllInfo(const CallArgs& args) {
    if (args.size() >= 1 && !args.item(0).is_null()) return getDynamicInfo(args);
    getBdfInfo();
    Json kept = Json::array();
    for (const auto& item : items()) {
        // Clearing the vendor first makes a failed check visible as null. An item with an
        // unreadable vendor is kept; only one whose vendor id is known and missing from the
        // manufacturer table is dropped.
        setAttr("VendorID", Json(nullptr));
        checkBdf(item);
        auto vendor = idNumber(attrOr("VendorID"));
        if (vendor && !getManufacturer(attrOr("VendorID")).is_string()) continue;
        kept.push_back(item);
    }
    // Stored before the software RAID entry is added, because getRaidInfoByTools uses it as the
    // bound for storcli controller numbers and that entry has none. With two kept controllers the
    // tool is asked for /c0 and /c1.
    ctrlSt().StorageControllerCnt = static_cast<long>(kept.size());
    if (mdArrayExists()) kept.push_back(text::format("SoftRaid_%s", SoftwareRaidBDF));
    setItems(kept);
    return nullptr;
}

Json StorageControllers::getDynamicInfo(const CallArgs& args) {
    const Json& itemJson = args.item(0);
    if (!itemJson.is_string()) return resourceNotExist();
    const std::string item = itemJson.get<std::string>();

    // The software RAID entry has no PCI device behind it, so it must be answered before checkBdf
    // is reached. Its fixed attributes and zero counters are set on the first read only, with
    // RootBDF serving as the mark that this was done.
    if (mdArrayExists() && text::endsWith(item, SoftwareRaidBDF)) {
        if (attrOr("RootBDF").is_null()) {
            setAttr("ProductName", MD_RAID);
            setAttr("Model", MD_RAID);
            setAttr("BDF", SoftwareRaidBDF);
            setAttr("RootBDF", SoftwareRaidBDF);
            for (const char* c : {"MemoryCECount", "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize",
                                  "NVRAMErrorCount", "MemoryEccBucketLeakRate"})
                setAttr(c, 0);
        }
        return nullptr;
    }

    // A null RootBDF means the identity has not been read yet. Later reads of the same object skip
    // the check and refresh only what follows.
    if (attrOr("RootBDF").is_null()) {
        if (!ctrlTruthy(checkBdf(item))) {
            // A failed check leaves no half-set identity behind.
            setAttr("RootBDF", Json(nullptr));
            setAttr("BDF", Json(nullptr));
            return resourceNotExist();
        }
        setPCIeTypeAndLanes();
    }

    const Json vendor = attrOr("VendorID"), device = attrOr("DeviceID");
    if (!vendor.is_null() && !device.is_null()) {
        setAttr("Model", getModel(vendor, device, attrOr("SubsystemVendorID"), attrOr("SubsystemDeviceID")));
        setAttr("Manufacturer", getManufacturer(vendor));
        // The PCI device name is only a stopgap for an empty ProductName; a name delivered later
        // by storcli or the disk library replaces it.
        if (isEmptyText(attrOr("ProductName")) && !isEmptyText(attrOr("DeviceName")))
            setAttr("ProductName", attrOr("DeviceName"));
    }
    const Json model = attrOr("Model");
    const std::string modelText = model.is_string() ? model.get<std::string>() : "";
    // A switch ends here with success, before the driver, tool and library reads.
    if (modelText == "PCie switch") return Json::array({CommonMethods::OK, "OK"});
    if (text::endsWith(modelText, "IT")) addAdITBdfSet(item);

    Json driver = driverNameAndVersion();
    setAttr("DriverName", driver[0]);
    setAttr("DriverVersion", driver[1]);

    Json tool = getRaidInfoByTools();
    const int code = tool[0].get<int>();
    // OK and NOT_EXIST are final and passed on, and IGNORE_ERROR ends the read with null. What
    // remains is ERROR, returned when storcli is not installed, and only then does control go on
    // to the disk library.
    if (code == CommonMethods::OK || code == CommonMethods::NOT_EXIST) return tool;
    if (code == CommonMethods::IGNORE_ERROR) return nullptr;

    auto lib = diskLib();
    if (!lib) return nullptr;
    // Initialisation is tried again on each read until it succeeds, so a failure at service start
    // is not permanent. The flag is set only after success, and stopRequest uses it to decide
    // whether there is something to clean up.
    if (!getDiskInitOK()) {
        if (!lib->libDiskInit()) {
            LOG_DEBUG(libLog(), "The disk library is not initialized.");
            return nullptr;
        }
        setDiskInitOK(true);
    }
    auto raid = registered();
    Json adId = raid ? raid->getAdIdByBdf(item) : getAdIdByBdf(item);
    // Covers both negative answers of getAdIdByBdf: null when the map could not be read and -1
    // when no controller matched. The type test comes first because reading a number out of null
    // would throw.
    if (!adId.is_number_integer() || adId.get<long long>() < 0) {
        LOG_DEBUG(libLog(), text::format("No library controller for %s.", item.c_str()));
        return nullptr;
    }
    auto info = lib->libDiskGetAdInfo(adId.get<uint32_t>());
    if (info.result < 0) {
        LOG_DEBUG(libLog(), text::format("Failed to get ad %s info, result: %d.", text::jsonDumps(adId).c_str(),
                                         info.result));
        return nullptr;
    }
    setAdSupportTemperature(adId.get<uint32_t>(), info.record.supportTemperature != 0);
    setFromAdapterInfo(info.record);
    return Json::array({CommonMethods::OK, "OK"});
}

// Order of preference: the sysfs file board_tracer, then the serial already held, then the value
// passed in. A serial once found is therefore not replaced by a later tool or library value, and
// both attribute names always receive the same result.
void StorageControllers::applySerial(const Json& value) {
    Json held = attrOr("SerialNo");
    if (auto board = scsiHostFile("board_tracer")) held = *board;
    if (isEmptyText(held)) {
        held = value;
    } else if (held.is_string()) {
        // The explicit length 1 is needed to name the NUL character; built from the plain literal,
        // the view would be empty and nothing would be stripped.
        held = text::strip(held.get<std::string>(), std::string_view("\0", 1));
    }
    setAttr("SerialNo", held);
    setAttr("SerialNumber", held);
}

Json StorageControllers::nvdataVersion(const std::optional<std::string>& decoded) const {
    if (!decoded) return nullptr;
    const Json model = attrOr("Model");
    if (model != "SAS2308" && model != "SAS3008" && model != "SAS3416") return *decoded;
    auto parts = text::split(*decoded, ".");
    if (parts.size() != 4) return *decoded;
    try {
        std::vector<std::string> hex;
        for (const auto& p : parts) {
            size_t pos = 0;
            long n = std::stol(text::strip(p), &pos);
            if (pos != text::strip(p).size() || n < 0) throw std::invalid_argument(p);
            hex.push_back(text::format("%02lX", n));
        }
        return text::join(hex, ".");
    } catch (const std::exception&) {
        LOG_ERROR(libLog(), text::format("Failed to convert, version: %s.", decoded->c_str()));
        return *decoded;
    }
}

void StorageControllers::setFromAdapterInfo(const DISK_ADAPTOR_INFO_S& info) {
    setAttr("IsBatteryExist", info.bbu_present == 1);
    setAttr("MemoryCECount", info.memory_ce_count);
    setAttr("MemoryUCECount", info.memory_uce_count);
    setAttr("MemoryEccCount", info.memory_ecc_count);
    setAttr("MemoryEccBucketSize", info.memory_ecc_bucket_size);
    setAttr("NVRAMErrorCount", info.nvram_uce_count);
    setAttr("MemoryEccBucketLeakRate", info.memory_ecc_Bucket_Leak_Rate);
    setAttr("MemorySizeMB", info.memory_size);
    // A reading of 255 is reported as null instead of as a temperature.
    setAttr("Temperature", info.ctrl_temperature == 255 ? Json(nullptr) : Json(info.ctrl_temperature));
    // A decoded text replaces the attribute, while a missing one leaves an earlier value alone.
    // This keeps a product name taken from the PCI data when the library has none, and turns
    // leftover empty text into null.
    auto keepOr = [&](const char* name, const std::optional<std::string>& v) {
        if (v) {
            setAttr(name, *v);
        } else if (isEmptyText(attrOr(name))) {
            setAttr(name, Json(nullptr));
        }
    };
    keepOr("FirmwareVersion", decodeText(info.app_image_ver));
    keepOr("ProductName", decodeText(info.productName));
    applySerial(ctrlTextOr(decodeText(info.serialNo)));
    setAttr("NVDATA_Version", nvdataVersion(decodeText(info.nvdata_image_ver)));
    setAttr("FirmwarePackageBuild", ctrlTextOr(decodeText(info.fw_pack_ver)));
    setAttr("MaintainPdFailHistory", yesNo(info.maintain_pd_fail_history));
    setAttr("CopybackEnabled", yesNo(info.copyback_enabled));
    setAttr("SmarterCopybackEnabled", yesNo(info.smarter_copyback_enabled));
    setAttr("JBOD_Enabled", yesNo(info.jbod_enabled));
    setAttr("CachePinnedStatus", yesNo(info.cache_pinned));
    setAttr("MinStripSizeKB", CommonMethods::stripSizeDDF2KB(info.min_strip));
    setAttr("MaxStripSizeKB", CommonMethods::stripSizeDDF2KB(info.max_strip));
    setAttr("SAS_Address", text::format("0x%llx", static_cast<unsigned long long>(info.portAddr[0])));
    const auto& names = deviceInterfaceList();
    // The library gives an index into the interface list: 3 is "SATA_3G" and 5 is "SAS_12G". The
    // bound check turns 6 and above into null instead of reading past the end.
    setAttr("DeviceInterface",
            info.device_interface < names.size() ? Json(names[info.device_interface]) : Json(nullptr));
}

Json StorageControllers::getRaidInfoByTools() {
    const std::string tool = CommonMethods::joinRoot(STORCLI);
    struct stat sb{};
    const bool hasTool = ::stat(tool.c_str(), &sb) == 0;
    // Once a firmware version is held and the tool exists, later reads stop here, which avoids
    // starting a storcli process for each refresh.
    if (!isEmptyText(attrOr("FirmwareVersion")) && hasTool) return Json::array({CommonMethods::OK, "OK"});
    const Json model = attrOr("Model");
    const std::string modelText = model.is_string() ? model.get<std::string>() : "";
    if (text::contains(modelText, "PM")) {
        auto content = scsiHostFile("version");
        if (!content) content = scsiHostFile("firmware_version");
        if (content && !content->empty()) {
            std::optional<std::string> fw = *content;
            if (text::contains(*content, "firmware")) fw = CommonMethods::getValueByKey(*content, "firmware:");
            if (fw) {
                std::string v = *fw;
                // Rewrites a dashed version in bracket form: "3.21-B0" becomes "3.21[B0]".
                if (text::contains(v, "-")) v = text::replaceAll(v, "-", "[") + "]";
                setAttr("FirmwareVersion", v);
            }
        }
        return Json::array({CommonMethods::OK, "OK"});
    }
    if (text::contains(modelText, "3SRAID")) {
        auto content = scsiHostFile("fw_version");
        if (content && !content->empty()) setAttr("FirmwareVersion", *content);
        return Json::array({CommonMethods::OK, "OK"});
    }
    // This is the one return with ERROR, the code that makes getDynamicInfo continue with the disk
    // library. The sysfs branches above come first because they do not need the tool.
    if (!hasTool) return Json::array({CommonMethods::ERROR, "Collect raid info by tools is not supported."});
    if (auto fw = scsiHostFile("version_fw")) setAttr("FirmwareVersion", *fw);
    if (attrOr("Manufacturer").is_null()) return resourceNotExist();

    // The controller's own address without its domain. A controller on a
    // root bus has no BDF part in its id: its address is RootBDF.
    Json own = attrOr("BDF");
    if (own.is_null()) own = attrOr("RootBDF");
    const Json ownShort = subBDF(own);
    const std::string logDir = CommonMethods::joinRoot("log");
    // The count is zero until the list read has run in this process; the loop is then skipped and
    // the result is IGNORE_ERROR.
    const long count = ctrlSt().StorageControllerCnt.load();
    for (long index = 0; index < count; ++index) {
        Json ret = execCommand({tool, text::format("/c%ld", index), "show", "nolog"},
                               {"grep", "-E",
                                "Bus Number =|Device Number =|Function Number =|FW Version =|Serial Number =|"
                                "Product Name ="},
                               false, true, logDir);
        ::chmod((logDir + "/storelibdebugit.txt").c_str(), 0640);
        ::chmod((logDir + "/storelibdebugit.txt.1").c_str(), 0400);
        if (ret[0] != 0 || !ret[1].is_string()) {
            LOG_DEBUG(libLog(), text::format("storcli64 /c%ld failed.", index));
            continue;
        }
        const std::string out = ret[1].get<std::string>();
        auto bus = CommonMethods::getValueByKey(out, "Bus Number =");
        auto dev = CommonMethods::getValueByKey(out, "Device Number =");
        auto fn = CommonMethods::getValueByKey(out, "Function Number =");
        if (!bus || !dev || !fn || bus->empty() || dev->empty() || fn->empty()) {
            LOG_DEBUG(libLog(), text::format("storcli64 /c%ld gave no address.", index));
            continue;
        }
        std::string addr;
        try {
            // The tool's numbers are parsed as decimal and written as hexadecimal to match the PCI
            // address: bus 59, device 0, function 0 gives "3b:00.0". Text that is not a number
            // throws, and the search moves on to the next controller.
            addr = text::format("%02x:%02x.%x", std::stoi(*bus), std::stoi(*dev), std::stoi(*fn));
        } catch (const std::exception&) {
            continue;
        }
        // The storcli index says nothing about which item is being read, so the address decides.
        // If this object has no usable address, no controller matches and the loop runs to its
        // end.
        if (!ownShort.is_string() || addr != ownShort.get<std::string>()) continue;
        try {
            // Fields missing from the output leave the attributes as they were. The serial goes
            // through applySerial so that board_tracer and an earlier serial keep their
            // precedence.
            if (auto v = CommonMethods::getValueByKey(out, "FW Version =")) setAttr("FirmwareVersion", *v);
            if (auto v = CommonMethods::getValueByKey(out, "Product Name =")) setAttr("ProductName", *v);
            auto serial = CommonMethods::getValueByKey(out, "Serial Number =");
            applySerial(ctrlTextOr(serial));
        } catch (const std::exception&) {
            return Json::array({CommonMethods::IGNORE_ERROR, "Exception when parse raid info"});
        }
        return Json::array({CommonMethods::OK, "OK"});
    }
    return Json::array({CommonMethods::IGNORE_ERROR, "storcli64 failed to query RAID info"});
}

// ---------------------------------------------------------------------------
// Service
// ---------------------------------------------------------------------------

Json StorageControllers::startRequest(const CallArgs&) {
    // The storelib files must be in place before the library is initialised, hence this call comes
    // first. If the model table is not valid JSON, loadModelTable throws and the initialisation
    // below is not reached.
    checkRaidExist();
    loadModelTable();
    auto lib = diskLib();
    if (lib && lib->libDiskInit()) {
        setDiskInitOK(true);
        return Json::array({CommonMethods::OK, "Initialize disk library successfully."});
    }
    // Failure is reported only in the message and the flag, since the code is OK either way.
    setDiskInitOK(false);
    return Json::array({CommonMethods::OK, "Initialize disk library failed."});
}

Json StorageControllers::stopRequest(const CallArgs&) {
    // Cleanup runs only after a successful initialisation, and clearing the flag keeps a second
    // stop from repeating it. The next item read that needs the library initialises it again.
    if (getDiskInitOK()) {
        if (auto lib = diskLib()) lib->libDiskCleanUp();
        setDiskInitOK(false);
    }
    return Json::array({CommonMethods::OK, "Cleanup disk library successfully."});
}
