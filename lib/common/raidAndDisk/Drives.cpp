/*
 * Reads drives behind RAID controllers and on chipset (PCH) ports and publishes their properties
 * as attributes. A list read builds the ids; an item read resolves one id, stores the library's
 * record in the object, fills the changing attributes and then derives the fixed ones from that
 * stored record, so the order matters. Separate entry points refresh alarms, error counters, fault
 * bits, sense codes and chipset temperatures. What must outlive a single read, or is shared
 * between drives, sits in one process-wide state with a lock per group of tables. Sense codes are
 * kept by serial number, loaded at start and written back at stop.
 */
#include "lib/common/raidAndDisk/Drives.h"
#include "bin/ObjectOwner.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <map>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/host/PciAddress.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/raidAndDisk/DiskIOException.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

using namespace disklib;

namespace {

const char* const MODEL = "Drives";

// The locks do not follow the order of declaration everywhere: GlobalItemsInfoMutex also covers
// SmartInfoTimeStamps and smartRunning, and mutex covers SATADOMDict besides the protocol map. The
// atomics are used without a lock.
struct DriveState {
    std::mutex driveNameMutex;
    // Drive id to bare device name, such as "sda". Drives without an OS name have no entry here.
    std::map<std::string, std::string> bdf2DriveNameDict;
    // Drive id to [device name, media type, serial number]; unlike the name table it keeps drives
    // whose name is null.
    std::map<std::string, Json> bdf2DriveInfoDict;
    std::mutex GlobalItemsInfoMutex;
    // Drive id to the number of reads missed in a row and the last good value; reuse() applies the
    // rule.
    std::map<std::string, std::pair<int, Json>> TemperatureInfo;
    std::map<std::string, std::pair<int, Json>> PowerOnHoursInfo;
    // Drive id to an object with "ErrorCount" and, once checkDiskSize() has declared the drive
    // failed, "OriginalStatus".
    std::map<std::string, Json> diskAlarmCount;
    std::mutex membersMutex;
    // The RAID ids found by the last walk, handed to the next one as its previous list.
    Json drivesMembers = Json::array();
    // Makes a lasting map failure appear once in the log; the next successful list clears it.
    std::atomic<bool> IsMapErrorLogged{false};
    // Set by getPdMapAll(). When false, an empty RAID list is expected and listRead() logs no
    // error for it.
    std::atomic<bool> isAllRaidSupported{true};
    std::mutex mutex;  // the protocol map
    std::optional<Json> ProtocolMap;
    // Monotonic time of the last reading that gave text, by drive id; failed readings leave no
    // mark.
    std::map<std::string, double> SmartInfoTimeStamps;
    std::set<std::string> smartRunning;  // drives whose reader runs now
    std::atomic<double> smartTimeLimit{60.0};
    // An empty object means the table has not been read yet.
    std::optional<Json> SATADOMDict = Json::object();  // nullopt: no table for good
    std::mutex SN2SenseCodeMutex;
    // Serial number to an array of codes. The order of the entries carries their age, oldest
    // first, which trimming relies on.
    Json SN2SenseCodeDict = Json::object();
    std::set<std::string> restoredSerials;  // serials whose saved codes a drive took
    std::atomic<bool> stopFlag{false};
    // Chipset temperatures.
    std::mutex tempMutex;
    Json HDDPchMaxTemp = nullptr, SSDPchMaxTemp = nullptr;
    Json serverBoardName = nullptr;
    // Holds the completion flag of readers that outlasted their wait, so a later pass can tell
    // whether they have ended.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> DeviceName2ThreadDict;  // running readers
    // Serialises the RAID dynamic and static reads of all drives.
    std::mutex getAdDiskStaticInfoMutex;
};

DriveState& ds() {
    static DriveState s;
    return s;
}

Json driveOkPair() { return Json::array({CommonMethods::OK, "OK"}); }
// Gives 0 for null and for anything that is not a pair, unlike the code reader of the SMART
// collection. Callers that treat null separately must therefore test for it first.
int driveCodeOf(const Json& p) { return p.is_array() && !p.empty() && p[0].is_number_integer() ? p[0].get<int>() : 0; }
Json textOr(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// A PCI address "0000:00:11.4" (the one grammar of every PCI address).
const char* const PCI = pci::ADDRESS_PATTERN;

// Accepts "RAID_0000:00:11.4_Slot3" and the longer
// "RAID_0000:00:11.4_0000:01:00.0-Enclosure2_Slot3". The ids built in retryGetADDiskMembers() must
// keep to this form, or the drives they name cannot be read.
const text::Regex& raidIdGrammar() {
    static const text::Regex r(std::string("RAID_") + PCI + "(?:_" + PCI + ")?(?:-Enclosure[0-9]{1,3})?_Slot[0-9]{1,5}");
    return r;
}
// Accepts ids such as "PCH_0000:00:11.4_ata3". Splitting at "_" then gives exactly the type, the
// controller address and the port.
const text::Regex& pchIdGrammar() {
    static const text::Regex r(std::string("PCH_") + PCI + "_(?:ata|host|disk)[0-9]{1,5}");
    return r;
}

// "/dev/sda" gives "sda", a bare "sda" stays as it is, and a path ending in a slash gives an empty
// string.
std::string lastComponent(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string hex16(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text::format("%02x", bytes[i]);
    return out;
}

// One remembered value with its miss count: reused for four reads without a
// value, dropped at the fifth.
Json reuse(std::map<std::string, std::pair<int, Json>>& table, const std::string& id, const Json& fresh,
           const Json& fallback) {
    if (!fresh.is_null()) {
        // A fresh value replaces the old one and sets the count of misses back to zero.
        table[id] = {0, fresh};
        return fresh;
    }
    auto it = table.find(id);
    if (it == table.end()) return fallback;
    // The count is tested before it is raised: four misses take it from 0 to 4 and return the old
    // value, the fifth finds 4 and drops the entry. The fallback is thus not used while an old
    // value is still being reused.
    if (it->second.first > 3) {
        table.erase(it);
        return fallback;
    }
    ++it->second.first;
    return it->second.second;
}

}  // namespace

// Creates the attributes up front, mostly as null, so the published document has its keys before a
// first read succeeds.
Drives::Drives() {
    setAttr("SerialNumber", nullptr);
    for (const char* name : {"Model", "FirmwareVersion"}) setAttr(name, nullptr);
    setAttr("FaultDetailStatus", 0);
    setAttr("SenseCodeList", Json::array());
    for (const char* name :
         {"fwState", "Manufacturer", "Location", "Protocol", "MediaType", "BlockSizeBytes", "CapacityBytes",
          "RotationalSpeedRpm", "Status", "DriverName", "CapableSpeedGbs", "NegotiatedSpeedGbs", "HealthStatus",
          "DriveTemperature", "TripTemperature", "ElementsInGrownDefectList", "ElementsInPrimaryDefectList",
          "ManufacturedInWeekOfYear", "BlocksSentToInitiator", "BlocksReceivedFromInitiator", "HoursOfPoweredUp",
          "MinutesUntilNextInternalSMARTTest", "MediaErrorCount", "OtherErrorCount", "PredFailCount",
          "LastPredFailEventSeqNum", "AttributeRevisionNumber", "AttributesItemsNumeber"}) {
        setAttr(name, nullptr);
    }
    setAttr("AttributeItemList", Json::array());
    setAttr("SSMediaUsedEnduranceIndicator", nullptr);
    for (const char* name : {"OEM_PowerOnHours", "OEM_Temperature", "OEM_PredictionSate", "OEM_PredictionState",
                             "TestStatus", "OEM_SilkScreen", "OEM_SAS_Address", "OEM_HotspareState",
                             "OEM_RebuildState", "OEM_PatrolState", "OEM_PowerState", "OEM_RebuildProgress",
                             "OEM_OSDriveName", "OSDriveBaseName", "GUID", "SlotId", "EnclosureId"}) {
        setAttr(name, nullptr);
    }
    // Starts as a number because later steps combine bits into it.
    setAttr("PredictiveDetailStatus", 0);
}

Drives::Drives(const Drives& other) = default;

const MethodTable& Drives::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Drives::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Drives::getDynamicInfo, 1, 1)
                                     .read("getDiskAlarmInfo", &Drives::getDiskAlarmInfo, 1, 1)
                                     .read("getDiskErrorInfo", &Drives::getDiskErrorInfo, 1, 1)
                                     .read("getSlowDiskInfo", &Drives::getSlowDiskInfo, 1, 1)
                                     .read("getDiskIOExceptionInfo", &Drives::getDiskIOExceptionInfo, 1, 1)
                                     .read("getSenseCodeInfo", &Drives::getSenseCodeInfo, 1, 1)
                                     .read("getLocalSenseCodeInfo", &Drives::getLocalSenseCodeInfo, 1, 1)
                                     .read("getCurrentSenseCodeInfo", &Drives::getCurrentSenseCodeInfo, 1, 1)
                                     .read("getPchTempInfo", &Drives::getPchTempInfo, 0, 0)
                                     .request("startRequest", &Drives::startRequest, 0, 0)
                                     .request("stopRequest", &Drives::stopRequest, 0, 0);
    return t;
}

// Takes the locks one after another, not nested, so it cannot block against a method that holds
// one of them. Detached readers are not stopped, but their results stay in the lists of their own
// pass.
void Drives::resetForTest() {
    auto& s = ds();
    {
        std::lock_guard<std::mutex> g(s.driveNameMutex);
        s.bdf2DriveNameDict.clear();
        s.bdf2DriveInfoDict.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
        s.TemperatureInfo.clear();
        s.PowerOnHoursInfo.clear();
        s.diskAlarmCount.clear();
        s.SmartInfoTimeStamps.clear();
        s.smartRunning.clear();
    }
    s.smartTimeLimit = 60.0;
    {
        std::lock_guard<std::mutex> g(s.membersMutex);
        s.drivesMembers = Json::array();
    }
    s.IsMapErrorLogged = false;
    s.isAllRaidSupported = true;
    {
        std::lock_guard<std::mutex> g(s.SN2SenseCodeMutex);
        s.SN2SenseCodeDict = Json::object();
        s.restoredSerials.clear();
    }
    s.stopFlag = false;
    {
        std::lock_guard<std::mutex> g(s.tempMutex);
        s.HDDPchMaxTemp = nullptr;
        s.SSDPchMaxTemp = nullptr;
        s.serverBoardName = nullptr;
        s.DeviceName2ThreadDict.clear();
    }
    std::lock_guard<std::mutex> g(s.mutex);
    s.ProtocolMap.reset();
    s.SATADOMDict = Json::object();
}

// ---------------------------------------------------------------- ids

bool Drives::isValidDriveId(const std::string& id) {
    return raidIdGrammar().fullmatch(id).has_value() || pchIdGrammar().fullmatch(id).has_value();
}

// Splits an id into [controller, enclosure, slot], all as text.
// "RAID_0000:00:11.4_0000:01:00.0-Enclosure2_Slot3" gives the two joined addresses, "2" and "3";
// without an enclosure part the middle entry is null. Three nulls mean that the id could not be
// split, so callers test the first entry.
Json Drives::getAdDiskItemInfo(const std::string& id) {
    const Json none = Json::array({nullptr, nullptr, nullptr});
    // The class contains "_" because a controller may be two joined addresses. For
    // "0000:00:11.4_Slot3" the greedy match first takes the underscore too and then gives it back
    // to satisfy the final separator.
    static const text::Regex ctrlRe("([0-9a-fA-F:._]+)[-_]");
    static const text::Regex slotRe("Slot([0-9]+)$");
    static const text::Regex enclRe("Enclosure([0-9]+)_");
    const auto start = id.find("RAID_");
    auto c = start == std::string::npos ? std::nullopt : ctrlRe.match(id, start + 5);
    auto s = slotRe.search(id);
    if (!c || !s) return none;
    Json encl = nullptr;
    if (id.size() > 1 && id.find("Enclosure", 1) != std::string::npos) {
        auto e = enclRe.search(id);
        // An id that mentions an enclosure without a readable number is refused as a whole,
        // instead of being taken for a drive without an enclosure.
        if (!e) return none;
        encl = e->group(1);
    }
    return Json::array({c->group(1), encl, s->group(1)});
}

// Finds the library's numbers for a drive and returns [OK, [ad_id, pd_id, ad_index, encl_id]].
// IGNORE_ERROR means the question cannot be answered now, because the library, the controller or
// its map is missing; the read methods turn that into "leave the attributes alone". A missing slot
// in a readable map is a real "does not exist".
Json Drives::getDiskByBdfAndSlot(const Json& ctrl, const Json& encl, const Json& slot) {
    auto raid = StorageControllers::registered();
    auto lib = StorageControllers::diskLib();
    if (!raid || !lib || !ctrl.is_string() || !slot.is_string()) return pair(CommonMethods::IGNORE_ERROR, "OK.");
    Json adId = raid->getAdIdByBdf(ctrl.get<std::string>());
    if (adId.is_null()) {
        LOG_ERROR(libLog(), text::format("Failed to get controller for disk %s.", ctrl.get<std::string>().c_str()));
        return pair(CommonMethods::IGNORE_ERROR, "OK.");
    }
    if (!adId.is_number_integer() || adId.get<long long>() < 0) return resourceNotExist();
    const uint32_t ad = adId.get<uint32_t>();
    auto map = lib->libDiskGetPdMap(ad);
    if (!map) {
        LOG_DEBUG(libLog(), text::format("Failed to get controller map (%u).", ad));
        return pair(CommonMethods::IGNORE_ERROR, "OK");
    }
    const long long slotNo = text::parseInt(slot.get<std::string>()).value_or(-1);
    const long long enclNo = encl.is_string() ? text::parseInt(encl.get<std::string>()).value_or(-1) : -1;
    for (const auto& e : map->pd) {
        // Map entries marked PD_ID_UNUSED hold no drive and are passed over, whatever slot number
        // they carry.
        if (e.pd_id == PD_ID_UNUSED || e.slot_num != slotNo) continue;
        // The id carries the enclosure's index, so that is what is compared; the result returns
        // the enclosure's id instead, which becomes EnclosureId. Without an enclosure in the id,
        // the first drive with the slot number is taken.
        if (encl.is_string() && e.encl_index != enclNo) continue;
        return Json::array({CommonMethods::OK, Json::array({e.ad_id, e.pd_id, e.ad_index, e.encl_id})});
    }
    LOG_ERROR(libLog(), text::format("Cannot find slot(%u/%s/%lld) in pdMapList.", ad,
                                     encl.is_string() ? encl.get<std::string>().c_str() : "None", slotNo));
    return resourceNotExist();
}

// Resolves an id and leaves the result in the object: type and id, then either the controller and
// drive numbers or the host path. The reads that follow depend on these members, so this has to
// run before them.
Json Drives::getDiskItemTypeAndId(const std::string& id) {
    lastId_ = id;
    auto fields = text::split(id, "_");
    if (fields.size() < 3) return pair(CommonMethods::NOT_EXIST, text::format("The resource %s is invalid.", id.c_str()));
    // Set before the id is fully checked. A failed RAID lookup therefore leaves the type in place,
    // and adParsed_ tells whether the numbers are valid.
    itemType_ = fields[0];
    if (fields[0] == "RAID") {
        if (!raidIdGrammar().fullmatch(id)) return pair(CommonMethods::ERROR, text::format("The resource %s is invalid.", id.c_str()));
        return parseAdItemInfo(id);
    }
    if (fields[0] == "PCH") {
        // A well-formed id is not enough: the port must also pass checkDirectDrive() before a
        // device name is looked up.
        if (!pchIdGrammar().fullmatch(id) || !checkDirectDrive(id)) return resourceNotExist();
        Json disk = diskNameByPort(fields[1], fields[2]);
        if (!disk.is_array() || disk.size() < 2 || !disk[1].is_string())
            return pair(CommonMethods::NOT_EXIST, "Failed to get disk ID.");
        setLocalHostPath("/dev/" + disk[1].get<std::string>());
        return driveOkPair();
    }
    return pair(CommonMethods::ERROR, text::format("The resource %s is invalid.", id.c_str()));
}

// Clears adParsed_ before anything can fail and sets it as the last step. An early return thus
// leaves no numbers of an earlier drive looking valid.
Json Drives::parseAdItemInfo(const std::string& id) {
    softRaid_ = 0;
    adParsed_ = false;
    Json parts = getAdDiskItemInfo(id);
    if (parts[0].is_null()) return pair(CommonMethods::ERROR, text::format("The resource %s is invalid.", id.c_str()));
    if (!StorageControllers::getDiskInitOK()) return resourceNotExist();
    // A controller written as a single address, without "_", marks software RAID; the flag is
    // passed on to the SMART reader.
    if (parts[0].get<std::string>().find('_') == std::string::npos) softRaid_ = 1;
    Json found = getDiskByBdfAndSlot(parts[0], parts[1], parts[2]);
    // Hands the lookup's code on unchanged, so dynamicRead() can tell a passing failure from a
    // missing drive.
    if (driveCodeOf(found) != CommonMethods::OK) return found;
    const Json& r = found[1];
    adId_ = r[0].get<uint32_t>();
    pdId_ = r[1].get<uint32_t>();
    adIndex_ = r[2].get<uint32_t>();
    setAttr("EnclosureId", r[3]);
    setAttr("SlotId", text::parseInt(parts[2].get<std::string>()).value_or(0));
    adParsed_ = true;
    return driveOkPair();
}

// Gives [null, null] unless the last id was a RAID drive that resolved completely, so stale
// numbers are not handed out.
Json Drives::getDiskCIDAndDID() const {
    if (!adParsed_ || itemType_ != "RAID") return Json::array({nullptr, nullptr});
    return Json::array({adId_, pdId_});
}

Json Drives::getSilkScreenFromDevice(const std::string& id) {
    Json parts = getAdDiskItemInfo(id);
    if (!parts[0].is_string() || !parts[2].is_string()) return nullptr;
    auto ctrl = LibAdapter::getExistResource("StorageControllers", "All", ItemLevels{parts[0], nullptr, nullptr, nullptr});
    if (!ctrl || !ctrl->is_object()) return nullptr;
    auto textOf = [&ctrl](const char* key) {
        const Json v = ctrl->value(key, Json());
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    const std::string silk = textOf("DeviceSilkScreen"), model = textOf("Model"), name = textOf("DeviceName");
    // The two card families are recognised differently: the first needs a non-empty card label,
    // the second a matching device name. The second can get past this test without a label and is
    // then stopped by the word count below.
    const bool m2Card = (!silk.empty() && text::contains(model, "SAS3004")) ||
                        (text::contains(model, "SAS38") && text::contains(name, "KV583"));
    if (!m2Card) return nullptr;
    auto words = text::split(silk);
    if (words.size() < 3) return nullptr;
    const std::string label =
        text::format("raidcardM.2 Disk%s(PCIe%s)", parts[2].get<std::string>().c_str(), words[2].c_str());
    DrivesSilkScreen::setSilkScreenWhenKnown(id, label);
    return label;
}

// Keeps the path for library calls and publishes it in two forms: "/dev/sda" and "sda".
void Drives::setLocalHostPath(const std::string& path) {
    hostPath_ = path;
    setAttr("OEM_OSDriveName", path);
    setAttr("OSDriveBaseName", lastComponent(path));
}

// The power state is filled by the RAID read. Chipset drives leave it null and so do not count as
// spun down.
bool Drives::isDiskSpunDown() const { return attrOr("OEM_PowerState") == SPUN_DOWN; }

// ---------------------------------------------------------------- words

std::string Drives::raidStateWord(int state) {
    // The keys are decimal but unknown states are printed in hexadecimal: 18 becomes "UNDEFINED:
    // 0x12".
    static const std::map<int, std::string> words{
        {0, "UNCONFIGURED GOOD"}, {1, "UNCONFIGURED BAD"}, {2, "HOT SPARE"}, {16, "OFFLINE"}, {17, "FAILED"},
        {20, "REBUILD"},          {24, "ONLINE"},          {32, "COPYBACK"}, {64, "JBOD"}};
    auto it = words.find(state);
    return it != words.end() ? it->second : text::format("UNDEFINED: 0x%x", state);
}

// Unlike the RAID version, an unknown state gives null instead of a text. Codes 17 and 20 can also
// come from getPchPdStatus(), which uses them for array members that are faulty or rebuilding.
Json Drives::pchStateWord(const Json& state) {
    static const std::map<int, std::string> words{{0, "Active"},
                                                  {1, "Stand-by"},
                                                  {2, "Sleep"},
                                                  {3, "DST executing in background"},
                                                  {4, "SMART Off-line Data Collection executing in background"},
                                                  {5, "SCT command executing in background"},
                                                  {16, "OFFLINE"},
                                                  {17, "FAILED"},
                                                  {20, "REBUILD"}};
    if (!state.is_number_integer()) return nullptr;
    auto it = words.find(state.get<int>());
    return it != words.end() ? Json(it->second) : Json(nullptr);
}

// True for anything that is not text and for text with characters outside letters, digits, space,
// "_" and "-". An empty text passes as readable.
bool Drives::isMessyCode(const Json& value) {
    static const text::Regex clean("[A-Za-z0-9 _-]*");
    return !value.is_string() || !clean.fullmatch(value.get<std::string>());
}

// Loads the table at first use under the lock, so concurrent callers do not load it twice. A
// failed load is not remembered and is tried again at the next call. Interface numbers are looked
// up as decimal text, for example 3 as "3".
Json Drives::getProtocol(int intfType) {
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.ProtocolMap) {
        try {
            auto table = JsonFile::load(CommonMethods::joinRoot(PROTOCOL_TABLE));
            if (table && table->is_object()) s.ProtocolMap = *table;
        } catch (const std::exception& e) {
            LOG_ERROR(libLog(), text::format("Failed to load %s: %s", PROTOCOL_TABLE, e.what()));
        }
    }
    if (!s.ProtocolMap) return nullptr;
    auto it = s.ProtocolMap->find(std::to_string(intfType));
    return it != s.ProtocolMap->end() && it->is_string() ? *it : Json(nullptr);
}

// Each code from 1 to 4 doubles the speed, from 1.5 to 12; other codes give null.
Json Drives::linkSpeed(int code) {
    switch (code) {
        case 1: return 1.5;
        case 2: return 3;
        case 3: return 6;
        case 4: return 12;
        default: return nullptr;
    }
}

// ---------------------------------------------------------------- tables

void Drives::setDriveNameDict(const std::string& id, const Json& name) {
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    if (!name.is_string()) {
        // A drive that has lost its OS name leaves the table, so the loops over named drives no
        // longer visit it.
        s.bdf2DriveNameDict.erase(id);
        return;
    }
    s.bdf2DriveNameDict[id] = lastComponent(name.get<std::string>());
}

Json Drives::getDriveNameDict() {
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    Json out = Json::object();
    for (const auto& [k, v] : s.bdf2DriveNameDict) out[k] = v;
    return out;
}

void Drives::setDriveInfoDict(const std::string& id, const Json& name, const Json& mediaType, const Json& serial) {
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    // A null or empty name is stored as it is: this table records the drive whether or not the OS
    // shows it.
    Json base = name;
    if (name.is_string() && !name.get<std::string>().empty()) base = lastComponent(name.get<std::string>());
    s.bdf2DriveInfoDict[id] = Json::array({base, mediaType, serial});
}

Json Drives::getDriveInfoDict() {
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    Json out = Json::object();
    for (const auto& [k, v] : s.bdf2DriveInfoDict) out[k] = v;
    return out;
}

// Drops remembered values of drives that are no longer listed, which keeps the tables from growing
// as drives are swapped. smartRunning is left out because a running reader removes its own mark.
// The first lock is released before the second is taken.
void Drives::refreshGlobalItems(const Json& ids) {
    const auto keep = storage::idSet(ids);
    auto prune = [&keep](auto& table) { storage::pruneToIds(table, keep); };
    auto& s = ds();
    {
        std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
        prune(s.TemperatureInfo);
        prune(s.PowerOnHoursInfo);
        prune(s.diskAlarmCount);
        prune(s.SmartInfoTimeStamps);
    }
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    prune(s.bdf2DriveNameDict);
    prune(s.bdf2DriveInfoDict);
}

// ---------------------------------------------------------------- list

Json Drives::getAllInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (item.is_null()) return listRead();
    if (!item.is_string()) return pair(CommonMethods::ERROR, "The resource is invalid.");
    return itemRead(item.get<std::string>());
}

// Publishes the ids, chipset drives first and RAID drives after them. A read that cannot enter
// refresh_ returns at once and leaves the present list alone.
Json Drives::listRead() {
    if (!refresh_.enter()) return nullptr;
    storage::SingleRefreshScope scope(refresh_);

    Json ids = directDriveIds();
    if (!ids.is_array()) ids = Json::array();
    // The controllers are asked only after the disk library has initialised; until then the list
    // holds the chipset drives alone.
    if (StorageControllers::getDiskInitOK()) {
        auto& s = ds();
        Json members = retryGetADDiskMembers();
        if (!members.empty()) {
            // The exchange clears the mark and tells whether it was set, so the recovery message
            // appears once after a logged failure.
            if (s.IsMapErrorLogged.exchange(false)) LOG_INFO(libLog(), "Get controller map successfully.");
            for (const auto& m : members) ids.push_back(m);
        } else if (!s.IsMapErrorLogged && s.isAllRaidSupported) {
            s.IsMapErrorLogged = true;
            LOG_ERROR(libLog(), "Failed to get RAID disk members.");
        }
    }
    setItems(ids);
    // Runs after the complete list is known; pruning against a partial list would forget values of
    // drives that still exist.
    refreshGlobalItems(ids);
    return nullptr;
}

// An empty array means that there is nothing to read, nullopt that reading failed. One unreadable
// controller gives up the whole walk, so a partial set of records is not returned.
std::optional<Json> Drives::getPdMapAll() {
    auto& s = ds();
    // Assumed supported until the check below says otherwise, so a missing library or a failed map
    // does not silence the error in listRead().
    s.isAllRaidSupported = true;
    auto raid = StorageControllers::registered();
    auto lib = StorageControllers::diskLib();
    if (!raid || !lib) return Json::array();
    if (!raid->isAllRaidSupported()) {
        s.isAllRaidSupported = false;
        LOG_DEBUG(libLog(), "RAID is not supported.");
        return Json::array();
    }
    auto adMap = lib->libDiskGetAdMap();
    if (adMap.result < 0) {
        LOG_DEBUG(libLog(), text::format("Failed to get controller map (%d).", adMap.result));
        return std::nullopt;
    }
    Json records = Json::array();
    // Caps the count reported by the library at MAX_ADAPTOR_NUMS, so the loop does not follow a
    // larger count past the limit.
    const uint32_t n = std::min<uint32_t>(adMap.record.ad_cnt, MAX_ADAPTOR_NUMS);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ad = adMap.record.ad_id[i];
        auto pdMap = lib->libDiskGetPdMap(ad);
        if (!pdMap) {
            LOG_ERROR(libLog(), text::format("Failed to get controller map (%u).", ad));
            return std::nullopt;
        }
        auto item = raid->getAdBdfById(ad);
        if (!item) {
            LOG_ERROR(libLog(), text::format("Failed to get controller item (%u).", ad));
            return std::nullopt;
        }
        for (const auto& e : pdMap->pd) {
            if (e.pd_id == PD_ID_UNUSED) continue;
            // The positions matter to retryGetADDiskMembers(), which reads index 3 as the
            // enclosure index, 4 as the slot and 5 as the controller address.
            records.push_back(Json::array({ad, e.pd_id, e.encl_id, e.encl_index, e.slot_num, *item, i}));
        }
    }
    LOG_DEBUG(libLog(), "pdMapList = " + text::jsonDumps(records));
    return records;
}

// Copies the previous list and releases the lock before the walk, so the retries and their pauses
// do not block other users of it.
Json Drives::retryGetADDiskMembers() {
    auto& s = ds();
    Json previous;
    {
        std::lock_guard<std::mutex> g(s.membersMutex);
        previous = s.drivesMembers;
    }
    auto walk = [this]() {
        Json ids = Json::array();
        auto records = getPdMapAll();
        if (!records) return ids;
        for (const auto& r : *records) {
            const std::string ctrl = r[5].get<std::string>();
            // Decides between the two id forms by the same "_" test that parseAdItemInfo() uses
            // for software RAID: a single address gives "RAID_<address>_Slot3", joined addresses
            // add "-Enclosure2" before the slot.
            if (ctrl.find('_') == std::string::npos)
                ids.push_back(text::format("RAID_%s_Slot%u", ctrl.c_str(), r[4].get<unsigned>()));
            else
                ids.push_back(text::format("RAID_%s-Enclosure%u_Slot%u", ctrl.c_str(), r[3].get<unsigned>(),
                                           r[4].get<unsigned>()));
        }
        return ids;
    };
    Json members = storage::retryEmptyList(previous, walk, MaxRetry, RetryPause, "Get empty DiskMembers, retry time: ");
    std::lock_guard<std::mutex> g(s.membersMutex);
    s.drivesMembers = members;
    return members;
}

// ---------------------------------------------------------------- item and dynamic reads

Json Drives::itemRead(const std::string& id) {
    // The dynamic read comes first because it stores the library record that the static step
    // decodes. Null and IGNORE_ERROR both end as null, so a passing failure is not reported as an
    // error, and an exception ends the same way after a log entry.
    try {
        Json result = dynamicRead(id);
        if (result.is_null() || driveCodeOf(result) == CommonMethods::IGNORE_ERROR) return nullptr;
        if (driveCodeOf(result) != CommonMethods::OK) return result;
        // Software RAID ids are excluded, as their attributes were already copied complete from
        // the member drive.
        if (itemType_ == "RAID" && id.find(StorageControllers::SoftwareRaidBDF) == std::string::npos) {
            getAdDiskStaticInfo();
        } else if (itemType_ == "PCH") {
            getPchDiskStaticInfo();
        }
        // Recorded again although the dynamic read has done so: the media type and the serial
        // number may have been filled just now by the static step.
        setDriveInfoDict(id, attrOr("OSDriveBaseName"), attrOr("MediaType"), attrOr("SerialNumber"));
        // Saved codes are found by serial number, so this has to follow the static step that reads
        // it.
        restoreSenseCodes();
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to get drive: %s info, reason is '%s'", id.c_str(), e.what()));
        return nullptr;
    }
}

Json Drives::getDynamicInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string()) return resourceNotExist();
    return dynamicRead(item.get<std::string>());
}

// The common path of item and dynamic reads: resolve the id, read the type's record, then derive
// fault bits, SMART values and temperatures from it. Null tells the caller that nothing could be
// learned this time.
Json Drives::dynamicRead(const std::string& id) {
    if (id.find(StorageControllers::SoftwareRaidBDF) != std::string::npos) {
        if (!raidIdGrammar().fullmatch(id)) return resourceNotExist();
        // With the type cleared, neither the RAID nor the PCH static step applies to the copied
        // data.
        itemType_ = nullptr;
        return getMdDiskInfo(id);
    }
    Json resolved = getDiskItemTypeAndId(id);
    if (driveCodeOf(resolved) == CommonMethods::IGNORE_ERROR) return nullptr;
    if (driveCodeOf(resolved) != CommonMethods::OK) return resolved;
    setAttr("OEM_SilkScreen", DrivesSilkScreen::getItemSilkScreen(id));
    Json result;
    if (itemType_ == "RAID") {
        const Json silk = attrOr("OEM_SilkScreen");
        // The label derived from the controller card is a fallback, tried when the ordinary lookup
        // gives no text.
        if (!silk.is_string() || silk.get<std::string>().empty()) setAttr("OEM_SilkScreen", getSilkScreenFromDevice(id));
        result = getAdDiskDynamicInfo();
    } else {
        result = getPchDiskDynamicInfo();
        Json rebuild = rebuildInfoByDiskId(id);
        // A pair of progress and state means a rebuild is running. Otherwise both attributes are
        // set to null, so a finished rebuild does not stay on display.
        const bool rebuilding = rebuild.is_array() && rebuild.size() == 2;
        setAttr("OEM_RebuildProgress", rebuilding ? rebuild[0] : Json(nullptr));
        setAttr("OEM_RebuildState", rebuilding ? rebuild[1] : Json(nullptr));
    }
    if (driveCodeOf(result) != CommonMethods::OK) return result;
    // The two calls below add their bits to this value. Clearing it here makes the mask describe
    // this read and lets an old prediction disappear.
    setAttr("PredictiveDetailStatus", 0);
    // Uses the published power-on hours and the wear value, which are filled further down. It
    // therefore works with the results of the object's previous read and does nothing while there
    // are none.
    getSATADOMDetail();
    getPredictiveAndFaultInfo();
    setDriveNameDict(id, attrOr("OSDriveBaseName"));
    setDriveInfoDict(id, attrOr("OSDriveBaseName"), attrOr("MediaType"), attrOr("SerialNumber"));
    // For RAID drives the SMART and temperature steps need advanced support; chipset drives go on
    // without it.
    if (itemType_ == "RAID" && !StorageControllers::getAdvancedSupport()) return driveOkPair();
    // Must precede the temperature step, which takes DriveTemperature and HoursOfPoweredUp as
    // parsed from this text.
    getSmartInfo(id);
    getTemperatureAndPowerOnHours(id);
    return driveOkPair();
}

// A software RAID drive is shown through the chipset drive behind it: the id is mapped to that
// drive and its attributes are copied over.
Json Drives::getMdDiskInfo(const std::string& id) {
    auto pch = StorageControllers::getPCHDriveID(id);
    if (!pch) return resourceNotExist();
    // A copy of the member drive's collector, never the live one.
    auto other = owner::snapshot<Drives>(MODEL, ItemLevels{Json(*pch), nullptr, nullptr, nullptr});
    if (!other) return resourceNotExist();
    for (const auto& name : other->attrNames()) {
        // Names starting with "_" and the list "items" belong to the other collector itself and
        // are not taken over.
        if (name.empty() || name[0] == '_' || name == "items") continue;
        if (const Json* v = other->getAttr(name)) setAttr(name, *v);
    }
    {
        // The mask and its published value are replaced together. Copying the attribute alone
        // would leave the old mask here, and the next bit change would publish that one.
        owner::Hold own(*this);
        fault_.store(other->fault_.load());
        publishFault();
    }
    setDriveInfoDict(id, attrOr("OSDriveBaseName"), attrOr("MediaType"), attrOr("SerialNumber"));
    return driveOkPair();
}

// Reads the controller's record for the drive and publishes what changes between reads. A missing
// record gives IGNORE_ERROR, and the attributes keep their last values.
Json Drives::getAdDiskDynamicInfo() {
    auto lib = StorageControllers::diskLib();
    std::lock_guard<std::mutex> g(ds().getAdDiskStaticInfoMutex);
    auto info = lib ? lib->libDiskGetPdInfo(adId_, pdId_) : std::nullopt;
    // Stored even when empty, so the static step and the temperature step do not work on the
    // record of an earlier read.
    pdInfo_ = info;
    if (!info) return pair(CommonMethods::IGNORE_ERROR, text::format("Failed to get pd info.(%u/%u)", adId_, pdId_));
    const auto& r = *info;
    const Json protocol = getProtocol(r.intf_type);
    setAttr("Protocol", protocol);
    std::string guid = hex16(r.guid_buf, sizeof(r.guid_buf));
    // Drives other than PCIe keep the first 16 digits, which are 8 bytes; PCIe drives keep the
    // whole identifier. The shortened text is also the key for the device lookup below.
    if (protocol != "PCIe") guid = guid.substr(0, 16);
    setAttr("GUID", guid);
    setAttr("OSDriveBaseName", directOsDriveName(guid));
    setAttr("CapacityBytes", r.size);
    setAttr("BlockSizeBytes", r.blockSize);
    // Reads CapacityBytes and OSDriveBaseName back from the attributes, so both must be set before
    // this call.
    applyRaidState(r.fw_state);
    setAttr("MediaErrorCount", r.mediaErrCount);
    setAttr("OtherErrorCount", r.otherErrCount);
    setAttr("PredFailCount", r.predFailCount);
    static const char* const power[] = {"Spun Up", SPUN_DOWN, "Transition"};
    setAttr("OEM_PowerState", r.power_state < 3 ? Json(power[r.power_state]) : Json(nullptr));
    if (!StorageControllers::getAdvancedSupport()) return driveOkPair();
    // For a spun-down drive these queries are skipped, and the attributes keep what was read
    // before.
    if (!isDiskSpunDown()) {
        auto prediction = lib->libDiskGetPdPrediction(adId_, pdId_);
        const Json p = prediction ? Json(*prediction) : Json(nullptr);
        // Both spellings of the key are published with the same value, and so does the chipset
        // read. A reader may depend on either one.
        setAttr("OEM_PredictionSate", p);
        setAttr("OEM_PredictionState", p);
        if (protocol == "SATA")
            setAttr("TestStatus", textOr(lib->libGetSataPdLastSelfTestStatus(adId_, pdId_)));
        else if (protocol == "SAS")
            setAttr("TestStatus", textOr(lib->libGetScsiLastSelfTestStatus(adId_, pdId_)));
        else
            setAttr("TestStatus", nullptr);
        // Media type 1 is listed as "SSD" in the static step, so the wear value is published for
        // SAS solid-state drives alone.
        if (protocol == "SAS" && r.media_type == 1) setAttr("SSMediaUsedEnduranceIndicator", r.media_wearout);
    }
    setAttr("OEM_SAS_Address", Json{{"0", text::format("0x%llx", (unsigned long long)r.sas_addr[0])},
                                    {"1", text::format("0x%llx", (unsigned long long)r.sas_addr[1])}});
    setAttr("OEM_HotspareState", r.hotspare_state);
    setAttr("OEM_RebuildState", r.rebuild_state);
    setAttr("OEM_RebuildProgress", r.rebuild_progress);
    setAttr("OEM_PatrolState", r.patrol_state);
    return driveOkPair();
}

// Corrects the controller's state with what else is known. A capacity of zero forces 17 (FAILED);
// otherwise, if the kernel reports the device offline, the state becomes 16 (OFFLINE). A state of
// 16 from the controller is kept without asking the kernel.
void Drives::applyRaidState(int state) {
    const Json capacity = attrOr("CapacityBytes");
    if (capacity == 0) {
        state = 17;
    } else if (state != 16) {
        Json offline = getDiskOfflineStatus(attrOr("OSDriveBaseName"));
        if (offline == true) {
            // The attribute still holds the previous reading here, because it is written at the
            // end. The warning thus marks the change to offline and is not repeated while the
            // drive stays so, nor given on a first read.
            const Json prev = attrOr("fwState");
            if (prev.is_number_integer() && prev != 16) {
                const Json base = attrOr("OSDriveBaseName");
                LOG_WARNING(libLog(), text::format("Disk [%s] becomes OFFLINE, previous state:0x%02x",
                                                   base.is_string() ? base.get<std::string>().c_str() : "None", state));
            }
            state = 16;
        }
    }
    setAttr("fwState", state);
    setAttr("Status", raidStateWord(state));
}

// Decodes the record left by the dynamic read and does nothing without one. It takes the same lock
// as that read, so the library calls of different drives do not overlap.
void Drives::getAdDiskStaticInfo() {
    auto lib = StorageControllers::diskLib();
    std::lock_guard<std::mutex> g(ds().getAdDiskStaticInfoMutex);
    if (!pdInfo_ || !lib) return;
    const auto& r = *pdInfo_;
    setAttr("Manufacturer", textOr(decodeText(r.manufacturer)));
    // Controller index 0 and slot 3 give "c0/3".
    setAttr("Location", text::format("c%u/%lld", adIndex_, attrOr("SlotId", 0).get<long long>()));
    setAttr("Protocol", getProtocol(r.intf_type));
    static const char* const media[] = {"HDD", "SSD", "Solid Flash"};
    setAttr("MediaType", r.media_type < 3 ? Json(media[r.media_type]) : Json(nullptr));
    // The offsets follow the SCSI INQUIRY layout: bytes 16 to 31 hold the product name, 32 to 35
    // the revision, and the vendor's own area begins at 36, where the serial number is taken from.
    setAttr("SerialNumber", textOr(decodeText(r.inquiry_data + 36, 32)));
    auto model = decodeText(r.inquiry_data + 16, 16);
    // A name that fills all 16 bytes may have been cut off. For interface type 3 the library is
    // asked for the product id, which replaces the name if it can be decoded; otherwise the short
    // name stays.
    if (model && model->size() == 16 && r.intf_type == 3) {
        auto product = lib->libDiskGetSataPdProductId(adId_, pdId_);
        if (product.result < 0) {
            LOG_DEBUG(libLog(), text::format("libDiskGetSataPdProductId failed.ret=%d", product.result));
        } else if (auto t = decodeText(product.record.data(), product.record.size())) {
            model = t;
        }
    }
    setAttr("Model", textOr(model));
    if (!StorageControllers::getAdvancedSupport()) return;
    if (!isDiskSpunDown()) {
        const int rate = lib->libDiskGetPdRotateRate(adId_, pdId_);
        // -1 stands for an unknown rate and gives null. 1 is the standard's mark for a medium that
        // does not rotate and becomes 0; 7200 stays 7200.
        setAttr("RotationalSpeedRpm", rate == -1 ? Json(nullptr) : Json(rate == 1 ? 0 : rate));
    }
    setAttr("FirmwareVersion", textOr(decodeText(r.inquiry_data + 32, 4)));
    setAttr("CapableSpeedGbs", linkSpeed(r.max_speed));
    setAttr("NegotiatedSpeedGbs", linkSpeed(r.link_speed));
}

// Works through the host path rather than controller numbers. Without a direct record the
// capacity, protocol and GUID keep their last values while status, prediction and self-test are
// still refreshed.
Json Drives::getPchDiskDynamicInfo() {
    auto lib = StorageControllers::diskLib();
    if (!lib) return driveOkPair();
    auto info = lib->libDiskGetDirectPdInfo(hostPath_);
    // Kept for the static step; an empty record makes that step return without touching its
    // attributes.
    directInfo_ = info;
    if (info) {
        setAttr("CapacityBytes", info->size);
        setAttr("BlockSizeBytes", info->blockSize);
        setAttr("Protocol", getProtocol(info->intf_type));
        setAttr("GUID", textOr(decodeText(info->wwn)));
    }
    // The status depends on the capacity, so it follows the block that sets it.
    setAttr("Status", getPchPdStatus());
    auto smart = lib->libDiskGetDirectPdSmart(hostPath_);
    const Json p = smart ? Json(*smart) : Json(nullptr);
    setAttr("OEM_PredictionSate", p);
    setAttr("OEM_PredictionState", p);
    setAttr("TestStatus", textOr(lib->libGetDirectPdSelfTestStatus(hostPath_)));
    return driveOkPair();
}

// The first source that gives an answer wins: zero capacity, the kernel's offline state, the
// software RAID member state, then the library. The result is a word, or null when no source knows
// the state.
Json Drives::getPchPdStatus() {
    if (attrOr("CapacityBytes") == 0) return "FAILED";
    if (getDiskOfflineStatus(hostPath_) == true) return "OFFLINE";
    Json value = nullptr;
    if (!hostPath_.empty()) {
        const std::string state = mdMemberState(lastComponent(hostPath_));
        // A rebuilding member is reported as 20 (REBUILD) and a faulty one as 17 (FAILED). Any
        // other named state counts as failed only if the I/O exception records say so for this
        // drive.
        if (state == "rebuilding") value = 20;
        else if (state == "faulty") value = 17;
        else if (!state.empty() && DiskIOException::isMdDriveFailure(hostPath_, attrOr("SerialNumber"), Json(lastId_)))
            value = 17;
    }
    // The library's own state is used when the array membership decided nothing, so it cannot hide
    // a rebuild or a failure found above.
    if (value.is_null()) {
        auto lib = StorageControllers::diskLib();
        auto st = lib ? lib->libDiskGetDirectPdState(hostPath_) : std::nullopt;
        if (st) value = *st;
    }
    return pchStateWord(value);
}

// Gives the status for a device path without resolving an id first. The path is stored for the
// library calls, while the published OS names are left unchanged.
Json Drives::getPchDiskStatus(const std::string& devicePath) {
    hostPath_ = devicePath;
    auto lib = StorageControllers::diskLib();
    auto info = lib ? lib->libDiskGetDirectPdInfo(devicePath) : std::nullopt;
    // Without the direct-disk record there is no state to give.
    if (!info) return nullptr;
    // getPchPdStatus() tests this attribute first, so it has to hold this device's capacity before
    // the call.
    setAttr("CapacityBytes", info->size);
    setAttr("GUID", textOr(decodeText(info->wwn)));
    return getPchPdStatus();
}

void Drives::getPchDiskStaticInfo() {
    if (!directInfo_) return;
    const auto& r = *directInfo_;
    setAttr("Manufacturer", textOr(decodeText(r.manufacturer)));
    const Json product = textOr(decodeText(r.product));
    // An unreadable or missing name leaves the earlier value in place instead of replacing it; the
    // serial number below is treated the same way.
    if (!isMessyCode(product)) setAttr("Model", product);
    const Json serial = textOr(decodeText(r.serial));
    if (!isMessyCode(serial)) setAttr("SerialNumber", serial);
    setAttr("FirmwareVersion", textOr(decodeText(r.fw_rev)));
    setAttr("Protocol", getProtocol(r.intf_type));
    auto lib = StorageControllers::diskLib();
    auto rate = lib ? lib->libDiskGetDirectPdRotate(hostPath_) : std::nullopt;
    // As for RAID drives, a rate of 1 is published as 0, and an unknown rate as null.
    setAttr("RotationalSpeedRpm", rate ? Json(*rate == 1 ? 0 : *rate) : Json(nullptr));
    // Rates 0 and 1 mean solid state; 7200, or no answer at all, gives "HDD".
    setAttr("MediaType", rate && (*rate == 0 || *rate == 1) ? "SSD" : "HDD");
    setAttr("CapableSpeedGbs", nullptr);
    setAttr("Location", nullptr);
}

// Has three results: true, false, and null when the state cannot be read. Callers compare with
// true, so an unknown state does not count as offline. Both "sda" and "/dev/sda" are accepted.
Json Drives::getDiskOfflineStatus(const Json& nameOrPath) {
    if (!nameOrPath.is_string()) {
        LOG_DEBUG(libLog(), "GUID is " + text::jsonDumps(attrOr("GUID")) + " when disk name is missing.");
        return nullptr;
    }
    const std::string name = lastComponent(nameOrPath.get<std::string>());
    // The name becomes a directory in the path below; these values would lead to something other
    // than a drive's entry.
    if (name.empty() || name == "." || name == "..") return nullptr;
    auto content = hostFile("/sys/block/" + name + "/device/state");
    if (!content) return nullptr;
    // The kernel's text ends in a newline, so it is stripped and lowered before the comparison:
    // "offline\n" is true, "running\n" is false.
    return text::lower(text::strip(*content)) == "offline";
}

// Finds the block device whose WWN equals the GUID and returns its bare name, while the full path
// goes into OEM_OSDriveName. When no device matches, that attribute is cleared, so a removed drive
// does not keep an old path.
Json Drives::directOsDriveName(const Json& guid) {
    if (!guid.is_string()) return nullptr;
    static const text::Regex hex("[0-9a-fA-F]+");
    const std::string g = guid.get<std::string>();
    std::optional<std::string> name;
    if (hex.fullmatch(g)) name = deviceByWwn(g);
    if (!name) {
        setAttr("OEM_OSDriveName", nullptr);
        return nullptr;
    }
    setAttr("OEM_OSDriveName", "/dev/" + *name);
    return *name;
}

// The callers hold the collector through owner::Hold, which keeps the mask and the published
// number in step.
void Drives::publishFault() { setAttr("FaultDetailStatus", fault_.load()); }

void Drives::setFaultBit(int pos, long long value) {
    // Change and publish as one step: the document never shows an older
    // mask than a later change made.
    owner::Hold own(*this);
    if (fault_.setBit(pos, value)) publishFault();
}

// Bits 1 to 3 follow the status word and are written in both directions, so a recovered drive
// loses its bit. Bit 0 belongs to getSATADOMDetail(), and the slow-disk and I/O exception readers
// use positions of their own.
void Drives::getPredictiveAndFaultInfo() {
    // Adds 2 to whatever getSATADOMDetail() has set in this read: with its 1 already there, the
    // result is 3.
    if (attrOr("OEM_PredictionState") == 3)
        setAttr("PredictiveDetailStatus", attrOr("PredictiveDetailStatus", 0).get<long long>() | 2);
    const Json status = attrOr("Status");
    setFaultBit(1, status == "FAILED" ? 1 : 0);
    setFaultBit(2, status == "OFFLINE" ? 1 : 0);
    setFaultBit(3, status == "UNCONFIGURED BAD" ? 1 : 0);
}

// Publishes the smoothed temperature and power-on hours, so that a few reads without a value do
// not make the numbers vanish.
void Drives::getTemperatureAndPowerOnHours(const std::string& id) {
    Json pdTemp = nullptr;
    // The controller's own temperature serves as a fallback where the controller supports it; 255
    // is treated as no reading.
    if (itemType_ == "RAID" && pdInfo_ && StorageControllers::supportPDTemp(adId_) && pdInfo_->temperature != 255)
        pdTemp = pdInfo_->temperature;
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
    // The hours have no second source, so their fallback is null, while the temperature falls back
    // to the controller's value.
    setAttr("OEM_Temperature", reuse(s.TemperatureInfo, id, attrOr("DriveTemperature"), pdTemp));
    setAttr("OEM_PowerOnHours", reuse(s.PowerOnHoursInfo, id, attrOr("HoursOfPoweredUp"), nullptr));
}

// ---------------------------------------------------------------- function keys

Json Drives::checkDiskSize(const std::string& id, uint64_t size, const Json& status, const std::string& osSize) {
    // Debounces a vanished size. The first three empty readings count 1, 2, 3 and return the
    // status unchanged; the fourth saves the status and returns "FAILED". Later ones return the
    // status they are given, and a good reading ends the count.
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
    auto it = s.diskAlarmCount.find(id);
    // Both sources must be empty: a size reported by the OS is enough to treat the drive as
    // present.
    if (size == 0 && osSize.empty()) {
        LOG_DEBUG(libLog(), "disk " + id + " size is 0, status is " + text::jsonDumps(status) + ".");
        if (it == s.diskAlarmCount.end()) {
            s.diskAlarmCount[id] = Json{{"ErrorCount", 1}};
            return status;
        }
        Json& entry = it->second;
        const long long count = entry["ErrorCount"].get<long long>();
        if (count == 3) {
            LOG_WARNING(libLog(), text::format("Disk %s size remains 0 too many times, mark as FAILED.", id.c_str()));
            // The caller publishes "FAILED" from now on, so the status before it is kept here for
            // the recovery.
            entry["OriginalStatus"] = status;
            entry["ErrorCount"] = 4;
            return "FAILED";
        }
        if (count < 3) entry["ErrorCount"] = count + 1;
        return status;
    }
    if (it == s.diskAlarmCount.end()) return status;
    // Copied before the entry is erased, because the values are still needed below.
    Json entry = it->second;
    s.diskAlarmCount.erase(it);
    LOG_ERROR(libLog(), "Disk is " + id + ", current error count is " + text::jsonDumps(entry["ErrorCount"]) + ".");
    // Present only if the drive was declared failed. The saved status is returned then, since the
    // one passed in may still be that "FAILED"; a shorter gap returns the status as given.
    if (entry.contains("OriginalStatus")) {
        LOG_INFO(libLog(), "Disk " + id + " size is OK now, current status is " + text::jsonDumps(status) +
                               ", original status is " + text::jsonDumps(entry["OriginalStatus"]) + ".");
        return entry["OriginalStatus"];
    }
    return status;
}

namespace {

// The library's alarm record of a RAID drive id, or nothing (bad id, drive
// not found, library failure).
std::optional<DISK_PD_ALARM_INFO_S> alarmRecordOf(const std::string& id) {
    if (!raidIdGrammar().fullmatch(id)) return std::nullopt;
    Json parts = Drives::getAdDiskItemInfo(id);
    if (parts[0].is_null()) return std::nullopt;
    Json found = Drives::getDiskByBdfAndSlot(parts[0], parts[1], parts[2]);
    if (driveCodeOf(found) != CommonMethods::OK) return std::nullopt;
    auto lib = StorageControllers::diskLib();
    if (!lib) return std::nullopt;
    return lib->libDiskGetPdAlarmInfo(found[1][0].get<uint32_t>(), found[1][1].get<uint32_t>());
}

}  // namespace

Json Drives::getDiskAlarmInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string() || item.get<std::string>().empty()) return resourceNotExist();
    const std::string id = item.get<std::string>();
    if (!isValidDriveId(id)) return resourceNotExist();
    // The drive's published values supply the present status and, for chipset drives, the
    // capacity. Without them there is nothing to correct, and the status stays.
    auto cached = LibAdapter::getExistResource(MODEL, "All", ItemLevels{item, nullptr, nullptr, nullptr});
    if (!cached || !cached->is_object()) return nullptr;
    uint64_t size = 0;
    if (text::startsWith(id, "RAID_")) {
        auto alarm = alarmRecordOf(id);
        // No record is not the same as a size of zero: the count in checkDiskSize() is left alone
        // when the library gives no answer.
        if (!alarm) return nullptr;
        size = alarm->coercedSize;
    } else {
        // Only a capacity that was read counts: a drive whose size was never
        // read (null) is no zero reading.
        const Json cap = cached->value("CapacityBytes", Json());
        if (cap.is_number_unsigned()) size = cap.get<uint64_t>();
        else if (cap.is_number_integer() && cap.get<long long>() >= 0) size = cap.get<uint64_t>();
        else return nullptr;
    }
    // Stays empty when the drive has no OS name or its size file cannot be read, which
    // checkDiskSize() takes as the OS seeing no size.
    std::string osSize;
    auto names = getDriveNameDict();
    if (names.contains(id)) {
        if (auto content = hostFile("/sys/block/" + lastComponent(names[id].get<std::string>()) + "/size"))
            osSize = *content;
    }
    setAttr("Status", checkDiskSize(id, size, cached->value("Status", Json()), osSize));
    return nullptr;
}

Json Drives::getSlowDiskInfo(const CallArgs& args) {
    const std::string id = args.item(0).is_string() ? args.item(0).get<std::string>() : "";
    LOG_DEBUG(libLog(), "Get " + id + " slow disk status.");
    // The value is written in both directions, so a drive that is no longer slow loses its bit.
    setFaultBit(SlowDisk::BIT_POSITION, SlowDisk::getSlowDiskStatus(id));
    return nullptr;
}

Json Drives::getDiskIOExceptionInfo(const CallArgs& args) {
    const std::string id = args.item(0).is_string() ? args.item(0).get<std::string>() : "";
    LOG_DEBUG(libLog(), "Get " + id + " disk io exception status.");
    auto status = DiskIOException::getDiskStatus(id);
    // Without an answer the bit keeps its last value instead of being cleared.
    if (status) setFaultBit(DiskIOException::BIT_POSITION, *status ? 1 : 0);
    return nullptr;
}

// Refreshes the three error counters of a RAID drive from its alarm record, without a full read.
// For a chipset drive the id is checked and no counter is changed.
Json Drives::getDiskErrorInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string() || item.get<std::string>().empty()) return resourceNotExist();
    const std::string id = item.get<std::string>();
    if (text::startsWith(id, "RAID_")) {
        auto alarm = alarmRecordOf(id);
        if (!alarm) return nullptr;
        setAttr("MediaErrorCount", alarm->mediaErrCount);
        setAttr("PredFailCount", alarm->predFailCount);
        setAttr("OtherErrorCount", alarm->otherErrCount);
        return nullptr;
    }
    if (!pchIdGrammar().fullmatch(id) || !checkDirectDrive(id)) return resourceNotExist();
    return nullptr;
}

// ---------------------------------------------------------------- SMART

void Drives::setSmartTimeLimit(double seconds) { ds().smartTimeLimit = seconds; }
double Drives::smartTimeLimit() { return ds().smartTimeLimit.load(); }

// Reads the SMART text of one drive at most once per SmartInterval and by one reader at a time.
// The lock is released while the external reader runs, because that may last up to the time limit
// and would hold up the other drives.
void Drives::getSmartInfo(const std::string& id) {
    if (isDiskSpunDown()) return;
    auto& s = ds();
    {
        std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
        auto it = s.SmartInfoTimeStamps.find(id);
        if (it != s.SmartInfoTimeStamps.end() && Clock::get()->monotonic() - it->second < SmartInterval) return;
        // Another reading of this drive still runs (perhaps stuck): not now.
        if (!s.smartRunning.insert(id).second) return;
    }
    std::string text;
    try {
        text = getSmartText();
    } catch (...) {
        // The mark must go on this path too; otherwise the drive would look busy for good and not
        // be read again.
        std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
        s.smartRunning.erase(id);
        throw;
    }
    {
        std::lock_guard<std::mutex> g(s.GlobalItemsInfoMutex);
        s.smartRunning.erase(id);
        // A failed reading sets no time stamp, so the next read tries again without waiting for
        // the interval.
        if (text.empty()) return;
        s.SmartInfoTimeStamps[id] = Clock::get()->monotonic();
    }
    // Parsing touches this object alone and needs no shared lock.
    parseSmartText(text);
}

// Runs the external reader and returns its output, or an empty string on any failure: reader
// missing, no host path, a non-zero exit or an unexpected answer.
std::string Drives::getSmartText() {
    const std::string reader = CommonMethods::joinRoot(SMART_READER);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(reader, ec)) return "";
    // The child is killed when it outlives the limit.
    std::vector<std::string> argv{"timeout", "-s", "KILL", text::format("%g", smartTimeLimit()), reader};
    // The reader takes either "PCH" with a device path or "RAID" with controller number, drive
    // number and the software RAID flag, so the id must have been resolved before.
    if (itemType_ == "PCH") {
        if (hostPath_.empty()) return "";
        argv.insert(argv.end(), {"PCH", hostPath_});
    } else {
        argv.insert(argv.end(), {"RAID", std::to_string(adId_), std::to_string(pdId_), std::to_string(softRaid_)});
    }
    Json r = execCommand(argv);
    // A child killed at the limit ends with a non-zero code, so a timeout also arrives as an empty
    // text.
    if (!r.is_array() || r.size() < 2 || r[0] != 0 || !r[1].is_string()) return "";
    return r[1].get<std::string>();
}

void Drives::parseSmartText(const std::string& text) {
    // The two protocols print different layouts, so Protocol must already be set; other protocols
    // are not parsed.
    const Json protocol = attrOr("Protocol");
    if (protocol == "SAS")
        parseSASSmartText(text);
    else if (protocol == "SATA")
        parseSATASmartText(text);
}

namespace {

std::optional<std::string> smartValue(const std::string& text, const std::string& label, const std::string& sep) {
    return CommonMethods::getValueByKey(text, text::Regex::escape(label), sep, true);
}

// Accepts plain digits only: "35" gives 35, while "-5", "1.5" and an empty word give null.
Json digitsOrNull(const std::string& word) {
    if (!text::isDigits(word)) return nullptr;
    auto v = text::parseInt(word);
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Fills the attributes from "label: value" and "label = value" lines by way of a table, then asks
// the library for the health status. Labels that are missing set null, so values of an earlier
// text do not linger.
void Drives::parseSASSmartText(const std::string& text) {
    // One attribute, the label that introduces it in the text, the separator after the label, and
    // how to convert the value.
    struct Row {
        const char* attr;
        const char* label;
        const char* sep;
        int kind;  // 0 integer, 1 text, 2 number to 2 places
    };
    static const Row rows[] = {
        {"ElementsInGrownDefectList", "Elements in grown defect list", ":", 0},
        {"ElementsInPrimaryDefectList", "Elements in primary defect list", ":", 0},
        {"DriveTemperature", "Current Drive Temperature", ":", 0},
        {"TripTemperature", "Drive Trip Temperature", ":", 0},
        {"MediaErrorCount", "Media Error Count", ":", 0},
        {"OtherErrorCount", "Other Error Count", ":", 0},
        {"PredFailCount", "Pred Fail Count", ":", 0},
        {"LastPredFailEventSeqNum", "Last Pred Fail Event SeqNum", ":", 0},
        {"ManufacturedInWeekOfYear", "Manufactured", ":", 1},
        {"BlocksSentToInitiator", "Blocks sent to initiator", "=", 0},
        {"BlocksReceivedFromInitiator", "Blocks received from initiator", "=", 0},
        {"HoursOfPoweredUp", "number of hours powered up", "=", 2},
        {"MinutesUntilNextInternalSMARTTest", "number of minutes until next internal SMART test", "=", 0},
    };
    // For RAID drives, the three error counters in the table replace those that
    // getAdDiskDynamicInfo() took from the controller's record earlier in the same read.
    for (const auto& row : rows) {
        auto value = smartValue(text, row.label, row.sep);
        if (!value) {
            LOG_DEBUG(libLog(), text::format("Failed to get %s from SMART text.", row.attr));
            setAttr(row.attr, nullptr);
            continue;
        }
        // The label is there but the drive could not supply the value; the words must not reach
        // the number conversion or be stored as text.
        if (text::contains(*value, "failed") || text::contains(*value, "not available")) {
            setAttr(row.attr, nullptr);
            continue;
        }
        if (row.kind == 1) {
            setAttr(row.attr, *value);
            continue;
        }
        // Takes the part before the first space, so "35 C" gives 35. Without a space the whole
        // value is used.
        const std::string word = value->substr(0, value->find(' '));
        if (row.kind == 2) {
            auto number = text::parseFloat(word);
            // The hours are kept to two decimals: "1234.567" becomes 1234.57.
            setAttr(row.attr, number ? Json(float_round(*number)) : Json(nullptr));
        } else {
            setAttr(row.attr, digitsOrNull(word));
        }
    }
    // The health status from the library's SMART sense data.
    setAttr("HealthStatus", nullptr);
    if (itemType_ != "RAID") return;
    auto lib = StorageControllers::diskLib();
    if (!lib) return;
    auto sense = lib->libStorelibScsiGetSmart(adId_, pdId_);
    if (sense.result != 0) return;
    // Published only when the library knows a description for the pair; the text itself shows the
    // numbers, for example "ASC = 0x5d, ASCQ = 0x00".
    if (lib->libStorelibScsiGetIeString(sense.asc, sense.ascq))
        setAttr("HealthStatus", text::format("ASC = 0x%02x, ASCQ = 0x%02x", sense.asc, sense.ascq));
}

// Parses the attribute table: everything after the RAW_VALUE heading is read as rows of ten
// columns. The list goes into the document, and some ids also feed single attributes or the wear
// value.
void Drives::parseSATASmartText(const std::string& text) {
    auto revision = smartValue(text, "REVISION NUMBER", ":");
    setAttr("AttributeRevisionNumber", revision ? digitsOrNull(*revision) : Json(nullptr));
    const auto pos = text.find("RAW_VALUE");
    if (pos == std::string::npos) {
        setAttr("AttributeItemList", nullptr);
        return;
    }
    static const char* const columns[] = {"ID#",  "ATTRIBUTE_NAME", "FLAG",    "VALUE",       "WORST",
                                          "THRESHOLD", "TYPE",      "UPDATED", "WHEN_FAILED", "RAW_VALUE"};
    Json list = Json::array();
    std::set<std::string> seen;
    bool saw194 = false;
    // 9 is the length of "RAW_VALUE", so parsing begins just behind the heading.
    for (const auto& line : text::splitLines(text.substr(pos + 9))) {
        auto words = text::split(line);
        // Rows with fewer than ten words are no table rows, and for a repeated id the first row
        // counts. Words beyond the tenth are ignored: a raw value of "35 (Min/Max 20/45)" is read
        // as 35.
        if (words.size() < 10 || !seen.insert(words[0]).second) continue;
        Json row = Json::object();
        for (int i = 0; i < 10; ++i) {
            const std::string col = columns[i];
            // These columns are stored as numbers, or null if they are not plain digits; the
            // others stay text.
            if (col == "ID#" || col == "VALUE" || col == "WORST" || col == "THRESHOLD" || col == "RAW_VALUE")
                row[col] = digitsOrNull(words[i]);
            else
                row[col] = words[i];
        }
        const Json id = row["ID#"];
        if (id == 9) {
            setAttr("HoursOfPoweredUp", row["RAW_VALUE"]);
        } else if (id == 194) {
            setAttr("DriveTemperature", row["RAW_VALUE"]);
            saw194 = true;
        } else if (id == 190 && !saw194) {
            setAttr("DriveTemperature", row["RAW_VALUE"]);
        } else if (id == 233 && row["VALUE"].is_number_integer()) {
            // The normalised value counts down from 100, so 97 means 3 percent used.
            // getSATADOMDetail() uses the result at the next read.
            mediaWearout_ = 100 - row["VALUE"].get<long long>();
        }
        // A dash in this column means that the attribute has not failed, which is published as
        // null.
        if (row["WHEN_FAILED"] == "-") row["WHEN_FAILED"] = nullptr;
        list.push_back(std::move(row));
    }
    // Taken before the list is moved away in the next statement.
    setAttr("AttributesItemsNumeber", static_cast<long long>(list.size()));
    setAttr("AttributeItemList", std::move(list));
}

// Estimates how many months a listed drive model has left from its wear and running time, and
// raises a prediction bit or fault bit 0 below the table's thresholds.
void Drives::getSATADOMDetail() {
    // Cleared first because the method has many early returns; an old fault must not survive when
    // the estimate cannot be made.
    setFaultBit(0, 0);
    Json table;
    {
        auto& s = ds();
        std::lock_guard<std::mutex> g(s.mutex);
        // An empty object triggers the load. A missing or broken file turns the table into
        // nullopt, after which it is not tried again until the state is reset.
        if (s.SATADOMDict && s.SATADOMDict->empty()) {
            try {
                auto loaded = JsonFile::load(CommonMethods::joinRoot(SATADOM_TABLE));
                if (loaded && loaded->is_object())
                    s.SATADOMDict = *loaded;
                else
                    s.SATADOMDict.reset();
            } catch (const std::exception& e) {
                LOG_DEBUG(libLog(), text::format("Failed to load %s: %s", SATADOM_TABLE, e.what()));
                s.SATADOMDict.reset();
            }
        }
        // Works on a copy from here on, so the lock is not held while attributes are read and
        // written.
        if (s.SATADOMDict) table = *s.SATADOMDict;
    }
    const Json hours = attrOr("OEM_PowerOnHours");
    if (table.is_null() || !hours.is_number()) {
        LOG_DEBUG(libLog(), "No SATADOM table or power-on hours.");
        return;
    }
    const Json model = attrOr("Model");
    if (!model.is_string() || !table.contains(model.get<std::string>())) {
        LOG_DEBUG(libLog(), "Unsupport Model. Model is " + text::pyRepr(model));
        return;
    }
    const Json& entry = table[model.get<std::string>()];
    const double w = static_cast<double>(mediaWearout_), h = hours.get<double>();
    const Json wear = entry.value("mediaWearout", Json()), power = entry.value("poweronhour", Json());
    // The estimate needs wear and hours above the model's minimum values, as early readings say
    // little. The test for zero wear also protects the division below.
    if (!wear.is_number() || !power.is_number() || w == 0 || !(w > wear.get<double>()) || !(h > power.get<double>()))
        return;
    // Projects the wear so far up to 90 percent. With 10 percent used after 7200 hours, (90 - 10)
    // * 7200 / 10 is 57600 hours, and dividing by 24 and 30 gives 80 months. Beyond 90 percent the
    // result is negative.
    const double months = float_round((90 - w) * h / w / 24 / 30);
    const Json minor = table.value("minor", Json()), major = table.value("major", Json());
    if (minor.is_number() && months < minor.get<double>())
        setAttr("PredictiveDetailStatus", attrOr("PredictiveDetailStatus", 0).get<long long>() | 1);
    // The two thresholds are tested independently, so a value below both raises the prediction bit
    // and the fault bit.
    if (major.is_number() && months < major.get<double>()) setFaultBit(0, 1);
}

// ---------------------------------------------------------------- sense-code records

namespace {

// Keeps the order of the first list and appends what is new: [1, 2] and [2, 3] give [1, 2, 3].
// Something that is not an array counts as empty.
Json unionOf(const Json& a, const Json& b) {
    Json out = a.is_array() ? a : Json::array();
    if (b.is_array())
        for (const auto& v : b)
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
}

// Drops the entries seen longest ago (the first ones) beyond the bound.
void trimSenseCodes(Json& table) {
    while (table.is_object() && table.size() > Drives::SENSE_CODE_RECORD_MAX) table.erase(table.begin());
}

// Sets the serial number's codes and makes it the last seen.
void putSenseCodes(Json& table, const std::string& serial, Json codes) {
    // Erasing first moves the serial number to the end when it is inserted again; assigning to the
    // existing key would leave it at its old age and let it be trimmed too early.
    table.erase(serial);
    table[serial] = std::move(codes);
    trimSenseCodes(table);
}

// Writes a record file that is read-only between writes: owner write permission is added, the data
// stored, and the mode then reduced to reading by owner and group. Failures are logged and not
// passed on, so one record does not prevent the next.
void storeRecord(const std::string& rel, const Json& data) {
    const std::string path = CommonMethods::joinRoot(rel);
    try {
        std::error_code ec;
        // The error code variant does not throw, which matters on the first write, when the file
        // does not exist yet.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ec);
        if (!JsonFile::store(path, data)) throw std::runtime_error("store failed");
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                     std::filesystem::perm_options::replace, ec);
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Error parsing file %s. %s", path.c_str(), e.what()));
    }
}

}  // namespace

Json Drives::getSenseCodeTable() {
    std::lock_guard<std::mutex> g(ds().SN2SenseCodeMutex);
    return ds().SN2SenseCodeDict;
}

Json Drives::getMdDiskFailureInfo() { return DiskIOException::getMdDiskFailureInfo(); }

void Drives::setMdDiskFailureInfo(const Json& table) { DiskIOException::setMdDiskFailureInfo(table); }

bool Drives::isMdDriveFailure(const std::string& id) {
    auto cached = LibAdapter::getExistResource(MODEL, "All", ItemLevels{Json(id), nullptr, nullptr, nullptr});
    if (!cached || !cached->is_object()) return false;
    return DiskIOException::isMdDriveFailure(cached->value("OSDriveName", Json()), cached->value("SerialNumber", Json()));
}

// Restores the two saved records and then requests the saved codes for the drives already known by
// name. Each file has its own handler, so a damaged one does not keep the other from loading.
Json Drives::startRequest(const CallArgs&) {
    auto& s = ds();
    const std::string failurePath = CommonMethods::joinRoot(DISK_FAILURE_RECORD);
    try {
        auto saved = JsonFile::load(failurePath);
        // An empty or malformed record is not applied, which leaves the table in memory as it is.
        if (saved && saved->is_object() && !saved->empty()) setMdDiskFailureInfo(*saved);
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Error parsing file %s. %s", failurePath.c_str(), e.what()));
    }
    const std::string path = CommonMethods::joinRoot(SENSE_CODE_RECORD);
    try {
        auto saved = JsonFile::load(path);
        if (saved && saved->is_object() && !saved->empty()) {
            std::lock_guard<std::mutex> g(s.SN2SenseCodeMutex);
            s.SN2SenseCodeDict = *saved;
            // The file may hold more serial numbers than the bound allows, so it is trimmed under
            // the same rule as later additions.
            trimSenseCodes(s.SN2SenseCodeDict);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Json format error does not support parsing %s. %s", path.c_str(), e.what()));
    }
    // Kept in a local variable because items() refers to the object it is called on; a temporary
    // would not last through the loop.
    const Json driveNames = getDriveNameDict();
    for (const auto& [id, name] : driveNames.items())
        LibAdapter::libTimerInterface(MODEL, "LocalSenseCode", false, nullptr, nullptr,
                                      ItemLevels{Json(id), nullptr, nullptr, nullptr});
    return nullptr;
}

Json Drives::stopRequest(const CallArgs& args) {
    auto& s = ds();
    // The exchange lets one caller through even if several arrive together; later calls log and
    // return.
    if (s.stopFlag.exchange(true)) {
        LOG_DEBUG(libLog(), "Drive stopRequest requestData: " + text::pyRepr(args.data));
        return nullptr;
    }
    // Saved codes of drives not seen in this run stay until their serial
    // number is seen again; the drives read in this run replace their entries
    // and become the newest. The table keeps at most SENSE_CODE_RECORD_MAX
    // serial numbers: those seen longest ago go first.
    const Json driveNames = getDriveNameDict();
    // Requested before the table is written below; in the opposite order the drives' current codes
    // would miss the record.
    for (const auto& [id, name] : driveNames.items())
        LibAdapter::libTimerInterface(MODEL, "CurrentSenseCode", false, nullptr, nullptr,
                                      ItemLevels{Json(id), nullptr, nullptr, nullptr});
    // Written even when the table is empty, unlike the failure record.
    storeRecord(SENSE_CODE_RECORD, getSenseCodeTable());
    // An empty table leaves the earlier record as it is.
    const Json failures = getMdDiskFailureInfo();
    if (failures.is_object() && !failures.empty()) storeRecord(DISK_FAILURE_RECORD, failures);
    return nullptr;
}

// Merges the codes saved under this serial number into the drive's list and marks the serial
// number as the last seen. Without a serial number or a saved entry nothing changes.
void Drives::restoreSenseCodes() {
    const Json serial = attrOr("SerialNumber");
    if (!serial.is_string()) return;
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.SN2SenseCodeMutex);
    const std::string sn = serial.get<std::string>();
    auto it = s.SN2SenseCodeDict.find(sn);
    if (it == s.SN2SenseCodeDict.end()) return;
    // A copy is needed because putSenseCodes() erases the entry that the iterator points to.
    Json saved = *it;
    setAttr("SenseCodeList", unionOf(attrOr("SenseCodeList"), saved));
    putSenseCodes(s.SN2SenseCodeDict, sn, std::move(saved));
}

// Collects codes recorded under the OS device name and adds them to the list. Codes already
// published stay, so the list grows and is not replaced.
Json Drives::getSenseCodeInfo(const CallArgs& args) {
    LOG_DEBUG(libLog(), "Get " + text::pyStr(args.item(0)) + " sense code status.");
    const Json name = attrOr("OSDriveBaseName");
    if (!name.is_string() || name.get<std::string>().empty()) return nullptr;
    Json codes = Json::array();
    for (const auto& c : DiskIOException::getSenseCodeSetByDriveName(name.get<std::string>(), true)) codes.push_back(c);
    if (!codes.empty()) setAttr("SenseCodeList", unionOf(attrOr("SenseCodeList"), codes));
    return nullptr;
}

// Does the same merge as restoreSenseCodes(), but on request.
Json Drives::getLocalSenseCodeInfo(const CallArgs& args) {
    LOG_DEBUG(libLog(), "Get " + text::pyStr(args.item(0)) + " sense code status.");
    const Json serial = attrOr("SerialNumber");
    if (!serial.is_string()) return nullptr;
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.SN2SenseCodeMutex);
    auto it = s.SN2SenseCodeDict.find(serial.get<std::string>());
    if (it == s.SN2SenseCodeDict.end()) {
        // The union with an empty list changes no codes; it makes sure that the attribute is an
        // array.
        setAttr("SenseCodeList", unionOf(attrOr("SenseCodeList"), Json::array()));
        return nullptr;
    }
    Json saved = *it;
    setAttr("SenseCodeList", unionOf(attrOr("SenseCodeList"), saved));
    putSenseCodes(s.SN2SenseCodeDict, serial.get<std::string>(), std::move(saved));
    return nullptr;
}

// The opposite direction: the drive's present codes go into the table under its serial number. A
// drive without codes leaves its saved entry untouched.
Json Drives::getCurrentSenseCodeInfo(const CallArgs& args) {
    LOG_DEBUG(libLog(), "Get " + text::pyStr(args.item(0)) + " sense code status.");
    const Json serial = attrOr("SerialNumber");
    const Json codes = attrOr("SenseCodeList");
    if (!serial.is_string() || !codes.is_array() || codes.empty()) return nullptr;
    auto& s = ds();
    std::lock_guard<std::mutex> g(s.SN2SenseCodeMutex);
    const std::string sn = serial.get<std::string>();
    // The union is computed before putSenseCodes() erases the old entry, so codes saved in an
    // earlier run are kept alongside the new ones.
    putSenseCodes(s.SN2SenseCodeDict, sn, unionOf(s.SN2SenseCodeDict.value(sn, Json::array()), codes));
    return nullptr;
}

// ---------------------------------------------------------------- chipset temperatures

Json Drives::HDDPchMaxTemp() {
    std::lock_guard<std::mutex> g(ds().tempMutex);
    return ds().HDDPchMaxTemp;
}
Json Drives::SSDPchMaxTemp() {
    std::lock_guard<std::mutex> g(ds().tempMutex);
    return ds().SSDPchMaxTemp;
}
// Until a text is set here, getPchTempInfo() returns without reading anything.
void Drives::setServerBoardName(const Json& name) {
    std::lock_guard<std::mutex> g(ds().tempMutex);
    ds().serverBoardName = name;
}

// Understands both text forms: the "Current Drive Temperature:" line is tried first, then the row
// of attribute 194. Null means that neither gave a whole number.
Json Drives::parseTempFromSmartText(const std::string& text) {
    std::optional<std::string> word;
    for (const auto& line : text::splitLines(text)) {
        const auto pos = line.rfind("Current Drive Temperature:");
        if (pos == std::string::npos) continue;
        // 26 is the length of the label with its colon. From "     35 C" the stripped first word
        // is "35"; anything after a further colon is cut off.
        std::string rest = line.substr(pos + 26);
        rest = text::strip(rest.substr(0, rest.find(':')));
        auto words = text::split(rest);
        if (!words.empty()) word = words[0];
        break;
    }
    if (!word) {
        const auto pos = text.find("194 DISK_TEMPERATURE_CELSIUS");
        if (pos != std::string::npos) {
            // Takes the rest of the row. If it is the last line without a newline, the computed
            // length reaches past the end and substr() stops there.
            auto words = text::split(text.substr(pos, text.find('\n', pos) - pos));
            // The tenth word is the raw value, as in the column order of parseSATASmartText().
            if (words.size() >= 10) word = words[9];
        }
    }
    if (!word) {
        LOG_DEBUG(libLog(), "Parse temperature from SmartText failed.");
        return nullptr;
    }
    return digitsOrNull(*word);
}

std::string Drives::parseMediaTypeFromSmartText(const std::string& text) {
    // These attributes describe flash wear and erasing, so one of them is enough for "SSD"; a text
    // with none of them is taken as "HDD".
    for (const char* key : {"DISK_MEDIA_WEAROUT_INDICATOR", "DISK_ERASE_FAIL_COUNT", "DISK_WEAR_LEVELING_COUNT"})
        if (text::contains(text, key)) return "SSD";
    return "HDD";
}

// Finds the highest temperature among the chipset drives that the rules name for this board,
// separately for hard disks and solid-state drives. The drives are read one after another by
// detached threads with a limited wait, so a stuck device delays a pass but cannot block it.
Json Drives::getPchTempInfo(const CallArgs&) {
    auto& s = ds();
    Json board;
    {
        std::lock_guard<std::mutex> g(s.tempMutex);
        board = s.serverBoardName;
    }
    if (!board.is_string()) return nullptr;
    Json rules;
    try {
        auto loaded = JsonFile::load(CommonMethods::joinRoot(TEMP_RULES));
        if (loaded && loaded->is_object()) rules = *loaded;
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to load %s: %s", TEMP_RULES, e.what()));
    }
    if (!rules.is_object()) return nullptr;
    // A missing or non-numeric interval counts as 0, which means no pause between drives.
    const double interval = rules.value("IntervalTime", Json(0)).is_number() ? rules["IntervalTime"].get<double>() : 0;
    const Json boards = rules.value("ServerBoard", Json::object());
    // The first eight characters of the board name select the rules; a shorter name is used whole.
    const std::string code = board.get<std::string>().substr(0, 8);
    if (!boards.is_object() || !boards.contains(code) || !boards[code].is_object()) return nullptr;
    const Json& ports = boards[code];
    std::vector<std::string> names;
    const Json driveNames = getDriveNameDict();
    for (const auto& [id, name] : driveNames.items()) {
        auto fields = text::split(id, "_");
        if (fields.size() < 3 || fields[0] != "PCH" || !name.is_string()) continue;
        // Addresses in the rules are compared in upper case: "PCH_0000:00:1f.2_ata3" looks for
        // "ata3" in the list under "0000:00:1F.2". A key written in lower case there would not be
        // found.
        const std::string ctrl = text::upper(fields[1]);
        if (!ports.contains(ctrl) || !ports[ctrl].is_array()) continue;
        const Json& list = ports[ctrl];
        if (std::find(list.begin(), list.end(), Json(fields.back())) == list.end()) continue;
        names.push_back(name.get<std::string>());
    }
    // With no matching drive the maxima of the last pass stay as they are.
    if (names.empty()) return nullptr;

    // The lists of this pass. A reader that finishes after the pass has
    // ended files into its own (dropped) lists, never into a later pass.
    struct Pass {
        std::mutex m;
        std::vector<long long> hdd, ssd;
    };
    // Shared ownership keeps the lists alive for a reader that is still running after this method
    // has returned.
    auto pass = std::make_shared<Pass>();
    const std::string reader = CommonMethods::joinRoot(SMART_READER);
    for (const auto& name : names) {
        {
            std::lock_guard<std::mutex> g(s.tempMutex);
            auto it = s.DeviceName2ThreadDict.find(name);
            if (it != s.DeviceName2ThreadDict.end()) {
                // The reader of an earlier pass is still running, so this drive is left out.
                // Otherwise a stuck device would gain one more thread with each pass.
                if (!it->second->load()) {
                    LOG_DEBUG(libLog(), text::format("get %s smart timeout.", name.c_str()));
                    continue;
                }
                s.DeviceName2ThreadDict.erase(it);
            }
        }
        // The flag and the interrupt are shared with the thread, which may use them after this
        // loop has moved on.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto intr = std::make_shared<Interrupt>();
        const bool started = threads::tryStartDetached([pass, done, intr, reader, name] {
            try {
                Json r = execCommand({reader, "PCH", "/dev/" + name}, {}, false, false);
                if (r.is_array() && r.size() == 2 && r[0] == 0 && r[1].is_string()) {
                    const std::string out = r[1].get<std::string>();
                    Json t = parseTempFromSmartText(out);
                    if (t.is_number_integer()) {
                        std::lock_guard<std::mutex> g(pass->m);
                        (parseMediaTypeFromSmartText(out) == "SSD" ? pass->ssd : pass->hdd).push_back(t.get<long long>());
                    }
                }
            } catch (const std::exception& e) {
                LOG_ERROR(libLog(), text::format("Failed to read the temperature of %s: %s", name.c_str(), e.what()));
            } catch (...) {
            }
            // Reached after success and after either handler, since both swallow the exception.
            // Without the flag the drive would look busy in later passes and not be read again.
            done->store(true);
            // Ends the wait below early, so a quick reader does not cost the full PchTempWait. The
            // flag is set first, so the woken loop already sees it.
            intr->trigger();
        });
        if (!started) {
            LOG_ERROR(libLog(), text::format("Failed to read the temperature of %s: no thread could be started.",
                                             name.c_str()));
            continue;
        }
        Clock::get()->waitFor(PchTempWait, intr.get());
        // Remembers the late reader by its flag. If it finishes just after this test, the stored
        // flag is already true and the next pass removes the entry.
        if (!done->load()) {
            std::lock_guard<std::mutex> g(s.tempMutex);
            s.DeviceName2ThreadDict[name] = done;
        }
        if (interval > 0) Clock::get()->waitFor(interval);
    }
    // A late reader may still be adding to the lists, so they are read under their lock. Readers
    // do not take tempMutex while holding it, so the two locks cannot block each other.
    std::lock_guard<std::mutex> g(pass->m);
    auto maxOf = [](const std::vector<long long>& v) {
        return v.empty() ? Json(nullptr) : Json(*std::max_element(v.begin(), v.end()));
    };
    std::lock_guard<std::mutex> t(s.tempMutex);
    // Both maxima are replaced under one lock. Readings of 38 and 41 give 41, and a kind without
    // any reading becomes null, not its old value.
    s.HDDPchMaxTemp = maxOf(pass->hdd);
    s.SSDPchMaxTemp = maxOf(pass->ssd);
    return nullptr;
}
