/*
 * Lists RAID controller, Linux md and PCH volumes and fills the attributes of one volume on
 * request. getAllInfo without an id builds the id list; with an id it goes through dynamicRead, as
 * getDynamicInfo does. There getVolumesTypeAndId must succeed first, because it sets the item type
 * and the handles that the matching reader uses. The readers leave their results in attributes,
 * from which the drive tables and the md member check are then fed. Drive tables, the last
 * controller volume list and the fault callbacks are process-wide and shared by the instances.
 */
#include "lib/common/raidAndDisk/Volumes.h"
#include "bin/ObjectOwner.h"

#include <algorithm>
#include <map>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/PciAddress.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

using namespace disklib;

namespace {

const char* const VOLUME_MODEL = "Volumes";

// Each mutex guards the fields declared after it, up to the next mutex. The code takes them one at
// a time, so there is no lock order to respect; keep it that way when adding a method.
struct VolumeState {
    std::mutex driveNameMutex;
    std::map<std::string, std::string> bdf2DriveNameDict;
    // An entry is an array of base name, media type, null and member drive ids. getVolumesByDrive
    // reads the members by index 3, so the positions must not move.
    std::map<std::string, Json> bdf2DriveInfoDict;
    std::mutex membersMutex;
    Json volumeMembers = Json::array();
    std::mutex sourceMutex;
    Volumes::FlagSource slowDisk;
    Volumes::FlagSource diskIO;
    Volumes::MdFailureSource mdFailure;
};

// Built on first use, so it is ready even for a call made during static initialization.
VolumeState& vs() {
    static VolumeState s;
    return s;
}

// The text matters as well as the code: "OK" says that attributes were read, while ignored()
// returns the same code with an empty text, and dynamicRead stops on that.
Json volumeOkPair() { return Json::array({CommonMethods::OK, "OK"}); }
// Anything that is not an array with a leading integer counts as code 0.
int volumeCodeOf(const Json& p) { return p.is_array() && !p.empty() && p[0].is_number_integer() ? p[0].get<int>() : 0; }
Json ignored() { return Json::array({CommonMethods::OK, ""}); }
Json invalid() { return pair(CommonMethods::ERROR, "The resource is invalid."); }
Json volumeTextOr(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// "/dev/sda" gives "sda"; a name without a slash comes back whole.
std::string volumeLastComponent(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

const char* const VOLUME_PCI = pci::ADDRESS_PATTERN;

// Accepts one PCI address or two joined by an underscore, then a volume number of one to three
// digits. That digit limit also keeps the later number conversion in range.
const text::Regex& raidVolumeGrammar() {
    static const text::Regex r(std::string("RAID_") + VOLUME_PCI + "(?:_" + VOLUME_PCI + ")?_Volume[0-9]{1,3}");
    return r;
}
// The address part is fixed; array names such as md0 and md_d127 both pass.
const text::Regex& softVolumeGrammar() {
    static const text::Regex r(std::string("RAID_0000:00:00\\.0_SOFTRAID_md[_d]*[0-9]+"));
    return r;
}
// The last field names the port or disk, for example ata3 or host10, and is handed on unchanged to
// the disk lookup.
const text::Regex& pchVolumeGrammar() {
    static const text::Regex r(std::string("PCH_") + VOLUME_PCI + "_(?:ata|host|disk)[0-9]{1,5}");
    return r;
}

// One policy code through its table; codes outside give null.
Json volumeLookup(std::initializer_list<const char*> table, unsigned code) {
    if (code >= table.size()) return nullptr;
    return *(table.begin() + code);
}
// Code 2 or higher gives null, not "Yes".
Json volumeYesNo(unsigned code) { return volumeLookup({"No", "Yes"}, code); }


// The rest of the first line holding the label, or nothing; with `upTo` the
// text before its first occurrence.
std::optional<std::string> labelValue(const std::string& detail, const std::string& label, const char* upTo = nullptr,
                                      bool joinAll = false) {
    std::vector<std::string> found;
    for (const auto& line : text::splitLines(detail)) {
        auto pos = line.find(label);
        if (pos == std::string::npos) continue;
        std::string rest = line.substr(pos + label.size());
        // With "%" as the end mark, "42% complete" becomes "42". If the mark is missing, the rest
        // of the line is kept whole.
        if (upTo) {
            auto end = rest.find(upTo);
            if (end != std::string::npos) rest = rest.substr(0, end);
        }
        found.push_back(rest);
        // With joinAll the scan goes on through the later lines, and their values are joined
        // without a separator.
        if (!joinAll) break;
    }
    // An absent label stays distinct from a label with an empty value: the first becomes a null
    // attribute, the second an empty text.
    if (found.empty()) return std::nullopt;
    return text::join(found, "");
}

}  // namespace

// ---------------------------------------------------------------- object

Volumes::Volumes() {
    // The attributes exist from the start, so a document read before the first volume read shows
    // nulls, an empty span list and a zero fault mask.
    setAttr("FaultDetailStatus", 0);
    for (const char* name :
         {"Raid", "OSDriveName", "State", "PhyDiskNumber", "ReconstructionProcess", "Capacity", "DefaultReadPolicy",
          "CurrentReadPolicy", "DefaultWritePolicy", "CurrentWritePolicy", "DefaultCachePolicy", "CurrentCachePolicy",
          "DiskCacheStatus", "ConsistenCheck", "BGIEnabled", "UsedForSecondaryCache", "SSCD", "BootDisk",
          "StripSizeKB", "InitState", "Name", "AccessPolicy", "WWN", "WWID"}) {
        setAttr(name, nullptr);
    }
    setAttr("SpanList", Json::array());
}

// Memberwise copying works because the fault mask and the refresh gate define their own copy
// constructors: the mask value is carried over, while the gate of the copy starts idle.
Volumes::Volumes(const Volumes& other) = default;

// The table is built once and shared by the instances. getAllInfo is the entry that also has a
// meaning without an id.
const MethodTable& Volumes::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Volumes::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Volumes::getDynamicInfo, 1, 1)
                                     .read("getMdStatusInfo", &Volumes::getMdStatusInfo, 1, 1)
                                     .read("getSlowDiskInfo", &Volumes::getSlowDiskInfo, 1, 1)
                                     .read("getDiskIOExceptionInfo", &Volumes::getDiskIOExceptionInfo, 1, 1);
    return t;
}

// The shared state outlives the objects, so tests have to clear it between cases. Attributes and
// fault bits of existing objects are not touched.
void Volumes::resetForTest() {
    auto& s = vs();
    {
        std::lock_guard<std::mutex> g(s.driveNameMutex);
        s.bdf2DriveNameDict.clear();
        s.bdf2DriveInfoDict.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.membersMutex);
        s.volumeMembers = Json::array();
    }
    std::lock_guard<std::mutex> g(s.sourceMutex);
    s.slowDisk = nullptr;
    s.diskIO = nullptr;
    s.mdFailure = nullptr;
}

// ---------------------------------------------------------------- fault bits

void Volumes::publishFault() { setAttr("FaultDetailStatus", fault_.load()); }

// A value other than 0 or 1 is refused by setBit, and the attribute then keeps the mask published
// last.
void Volumes::setFaultBit(int pos, long long value) {
    // Change and publish as one step: the document never shows an older
    // mask than a later change made.
    owner::Hold own(*this);
    if (fault_.setBit(pos, value)) publishFault();
}

// An empty function takes the source away again; the readers test for that before they call it.
void Volumes::setSlowDiskSource(FlagSource source) {
    std::lock_guard<std::mutex> g(vs().sourceMutex);
    vs().slowDisk = std::move(source);
}
void Volumes::setDiskIOExceptionSource(FlagSource source) {
    std::lock_guard<std::mutex> g(vs().sourceMutex);
    vs().diskIO = std::move(source);
}
void Volumes::setMdFailureSource(MdFailureSource source) {
    std::lock_guard<std::mutex> g(vs().sourceMutex);
    vs().mdFailure = std::move(source);
}

// The result shows only in FaultDetailStatus; the answer itself is null. The callback is copied
// under the lock and called after its release, so a slow source does not block the setters.
Json Volumes::getSlowDiskInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string()) return nullptr;
    const std::string id = item.get<std::string>();
    LOG_DEBUG(libLog(), text::format("Get %s slow disk status.", id.c_str()));
    FlagSource source;
    {
        std::lock_guard<std::mutex> g(vs().sourceMutex);
        source = vs().slowDisk;
    }
    // Without a source the flag is 0, which clears bit 4.
    Json flag = source ? source(id) : Json(0);
    if (flag.is_boolean()) flag = flag.get<bool>() ? 1 : 0;
    // Bit 4 is worth 16: a mask of 32 with a flag of 1 becomes 48, and with a flag of 0 it stays
    // 32.
    if (flag.is_number_integer()) setFaultBit(4, flag.get<long long>());
    return nullptr;
}

Json Volumes::getDiskIOExceptionInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string()) return nullptr;
    const std::string id = item.get<std::string>();
    LOG_DEBUG(libLog(), text::format("Get %s disk io exception status.", id.c_str()));
    FlagSource source;
    {
        std::lock_guard<std::mutex> g(vs().sourceMutex);
        source = vs().diskIO;
    }
    // Here a missing source gives null, which matches neither branch below, so bit 5 keeps its
    // last value. This differs from the slow disk flag, which falls back to 0.
    Json flag = source ? source(id) : Json(nullptr);
    if (flag.is_boolean()) setFaultBit(5, flag.get<bool>() ? 1 : 0);
    else if (flag.is_number_integer()) setFaultBit(5, flag.get<long long>());
    return nullptr;
}

// ---------------------------------------------------------------- tables

void Volumes::setDriveNameDict(const std::string& id, const Json& osName, const Json& mediaType,
                               const Json& members) {
    auto& s = vs();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    // Without a text name the volume leaves both tables together, so they keep the same set of
    // keys.
    if (!osName.is_string()) {
        s.bdf2DriveNameDict.erase(id);
        s.bdf2DriveInfoDict.erase(id);
        return;
    }
    const std::string base = volumeLastComponent(osName.get<std::string>());
    s.bdf2DriveNameDict[id] = base;
    // Members that are not an array are stored as an empty list, so the entry keeps its four
    // positions.
    s.bdf2DriveInfoDict[id] = Json::array({base, mediaType, nullptr, members.is_array() ? members : Json::array()});
}

// The copy is made under the lock, so the caller can walk it while other threads change the table.
Json Volumes::getDriveNameDict() {
    auto& s = vs();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    Json out = Json::object();
    for (const auto& [k, v] : s.bdf2DriveNameDict) out[k] = v;
    return out;
}

Json Volumes::getDriveInfoDict() {
    auto& s = vs();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    Json out = Json::object();
    for (const auto& [k, v] : s.bdf2DriveInfoDict) out[k] = v;
    return out;
}

// This only removes entries: ids missing from the new list disappear from both tables, and an
// empty list clears them. Entries for new volumes come from setDriveNameDict once the volume
// itself is read.
void Volumes::refreshGlobalItems(const Json& ids) {
    const auto keep = storage::idSet(ids);
    auto& s = vs();
    std::lock_guard<std::mutex> g(s.driveNameMutex);
    storage::pruneToIds(s.bdf2DriveNameDict, keep);
    storage::pruneToIds(s.bdf2DriveInfoDict, keep);
}

std::vector<std::string> Volumes::getVolumesByDrive(const std::string& driveId) {
    std::set<std::string> names{driveId};
    // One disk can be known by several ids. md volumes store their members in the form
    // getMDRaidDriveID returns, PCH volumes in the PCH form, so the names are gathered in both
    // directions before the search.
    if (auto pch = StorageControllers::getPCHDriveID(driveId)) names.insert(*pch);
    if (text::startsWith(driveId, "PCH_")) names.insert(StorageControllers::getMDRaidDriveID(driveId));
    std::vector<std::string> out;
    // Working on a copy keeps the table lock short and out of the matching loop.
    Json table = getDriveInfoDict();
    for (const auto& [id, entry] : table.items()) {
        // A volume id can itself be the drive id: a PCH volume lists its own id as its single
        // member.
        bool hit = names.count(id) > 0;
        if (!hit && entry.is_array() && entry.size() >= 4 && entry[3].is_array())
            for (const auto& m : entry[3])
                if (m.is_string() && names.count(m.get<std::string>())) hit = true;
        if (hit) out.push_back(id);
    }
    return out;
}

// ---------------------------------------------------------------- ids

std::string Volumes::getSoftAdVolumeName(const std::string& mdName) {
    // The result must keep matching softVolumeGrammar and the "_SOFTRAID_" cut in
    // getVolumesTypeAndId, or the listed ids could not be read back.
    return text::format("RAID_%s_SOFTRAID_%s", StorageControllers::SoftwareRaidBDF, mdName.c_str());
}

// The whole name must match, so md127 passes while a partition such as md127p1 does not.
bool Volumes::isMdName(const std::string& name) {
    static const text::Regex r("md[_d]*[0-9]+");
    return r.fullmatch(name).has_value();
}

bool Volumes::isValidVolumeId(const std::string& id) {
    return raidVolumeGrammar().fullmatch(id) || softVolumeGrammar().fullmatch(id) || pchVolumeGrammar().fullmatch(id);
}

// Turns an id into what the readers need: the item type plus either the array name and device
// path, the controller and volume numbers, or the device path alone. These members are assigned
// only after the checks of their branch have passed, so a refused id leaves the earlier values in
// place.
Json Volumes::getVolumesTypeAndId(const std::string& id) {
    auto fields = text::split(id, "_");
    if (fields.size() < 3) return resourceNotExist();
    // Tested ahead of the "RAID" branch because software ids begin with "RAID" too and would
    // otherwise be taken for controller volumes.
    if (fields[2] == SOFTRAID) {
        // The offset 10 is the length of "_SOFTRAID_". The name is cut from the whole id because
        // md_d127 contains an underscore itself and is split over two fields.
        const std::string name = id.substr(id.find("_SOFTRAID_") + 10);
        if (!isMdName(name) || !softVolumeGrammar().fullmatch(id)) return resourceNotExist();
        const std::string path = "/dev/" + name;
        if (!devicePathExists(path)) return resourceNotExist();
        itemType_ = SOFTRAID;
        mdName_ = name;
        devicePath_ = path;
        return volumeOkPair();
    }
    if (fields[0] == "RAID") {
        static const text::Regex volume("Volume[0-9]+");
        if (!volume.fullmatch(fields.back()) || !raidVolumeGrammar().fullmatch(id)) return invalid();
        if (!StorageControllers::getDiskInitOK()) return resourceNotExist();
        // Everything between "RAID" and the volume field is the controller key. An id with two
        // addresses splits into four fields, and the middle two are joined again with their
        // underscore.
        std::vector<std::string> middle(fields.begin() + 1, fields.end() - 1);
        const std::string ctrl = text::join(middle, "_");
        auto raid = StorageControllers::registered();
        Json adId = raid ? raid->getAdIdByBdf(ctrl) : Json(nullptr);
        // A controller that cannot be resolved is no error: the OK code with an empty text makes
        // dynamicRead return before any reader runs.
        if (adId.is_null()) return ignored();
        if (!adId.is_number_integer() || adId.get<long long>() < 0) return resourceNotExist();
        itemType_ = "RAID";
        adId_ = adId.get<uint32_t>();
        // Skips the six letters of "Volume", so "Volume12" gives 12.
        ldId_ = static_cast<uint32_t>(std::stoul(fields.back().substr(6)));
        return volumeOkPair();
    }
    if (fields[0] == "PCH") {
        if (!pchVolumeGrammar().fullmatch(id)) return resourceNotExist();
        // For an id ending in "_ata3" the lookup gets the address and "ata3". The device name is
        // expected as the second element of the answer.
        Json found = diskNameByPort(fields[1], fields[2]);
        if (!found.is_array() || found.size() < 2 || !found[1].is_string()) return resourceNotExist();
        setAttr("RootBDF", fields[1]);
        itemType_ = "PCH";
        devicePath_ = "/dev/" + found[1].get<std::string>();
        return volumeOkPair();
    }
    return resourceNotExist();
}

Json Volumes::getLogicRaidLevel(int spanDepth, int prl, uint32_t adId, long long memberCount) {
    // The top byte of the controller id selects the family: 0x02000001 gives 2.
    const uint32_t family = adId >> 24;
    if (spanDepth > 1) {
        // Spanned volumes get a 0 appended, so code 5 becomes RAID50 and code 1 becomes RAID10.
        // Code 17 is handled apart because the format would print RAID170.
        if (prl == 17) return "RAID10";
        return text::format("RAID%d0", prl);
    }
    if (prl == 17) {
        if (family == 0) return "RAID1";
        // An odd member count decides for RAID1E: three drives give RAID1E, four give RAID10.
        if (family == 2 || family == 4) return memberCount % 2 ? "RAID1E" : "RAID10";
    }
    // Two drives are a plain mirror, RAID1; from three drives on the name is RAID1E.
    if (prl == 1) return memberCount > 2 ? "RAID1E" : "RAID1";
    return text::format("RAID%d", prl);
}

std::vector<std::string> Volumes::mdArrayNames(const std::string& mdstat) {
    // "md0 : active raid1 sda1[0] sdb1[1]" gives "md0". Inactive arrays are listed as well, so
    // that they can be reported as OFFLINE.
    static const text::Regex r("(md[_d]*[0-9]+) : (?:active|inactive)");
    std::vector<std::string> out;
    for (const auto& m : r.finditer(mdstat)) out.push_back(m.group(1));
    return out;
}

// Translates the device id found in an array record into a drive id by way of the controller's
// drive map. No value comes back when the controller, its map or the device is unknown, and the
// caller leaves that drive out.
std::optional<std::string> Volumes::getDriveItem(uint32_t adId, uint32_t deviceId) {
    auto raid = StorageControllers::registered();
    auto lib = StorageControllers::diskLib();
    if (!raid || !lib) return std::nullopt;
    auto item = raid->getAdBdfById(adId);
    if (!item) return std::nullopt;
    auto map = lib->libDiskGetPdMap(adId);
    if (!map) return std::nullopt;
    for (const auto& e : map->pd) {
        if (e.pd_id != deviceId) continue;
        // The form depends on the controller key. A key without an underscore gives an id ending
        // in "_Slot3"; a key made of two addresses also carries the enclosure, as in
        // "-Enclosure1_Slot3".
        if (item->find('_') == std::string::npos)
            return text::format("RAID_%s_Slot%u", item->c_str(), static_cast<unsigned>(e.slot_num));
        return text::format("RAID_%s-Enclosure%u_Slot%u", item->c_str(), static_cast<unsigned>(e.encl_index),
                            static_cast<unsigned>(e.slot_num));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- list

Json Volumes::getAllInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (item.is_null()) return listRead(true);
    if (!item.is_string()) return invalid();
    return dynamicRead(item.get<std::string>());
}

// The unguarded form serves dynamicRead, which needs the ids for one lookup: it neither waits at
// the gate nor prunes the shared tables.
Json Volumes::listRead(bool guarded) {
    if (!guarded) {
        setItems(volumeIds());
        return nullptr;
    }
    // A caller that had to wait does not read again; it leaves the items to the refresh that has
    // just ended.
    if (!refresh_.enter()) return nullptr;
    // Must follow a successful enter() directly. If volumeIds() throws, the scope still opens the
    // gate; otherwise later callers would wait without end.
    storage::SingleRefreshScope scope(refresh_);
    Json ids = volumeIds();
    setItems(ids);
    refreshGlobalItems(ids);
    return nullptr;
}

Json Volumes::volumeIds() {
    Json ids = directVolumeIds();
    // The other sources append to this list, so it has to be an array even if the first read
    // failed.
    if (!ids.is_array()) ids = Json::array();
    Json mdstat = mdstatText();
    if (mdstat.is_string())
        for (const auto& name : mdArrayNames(mdstat.get<std::string>())) ids.push_back(getSoftAdVolumeName(name));
    // Controller volumes are asked for only once the disk library is initialized; the two sources
    // above do not depend on it.
    if (StorageControllers::getDiskInitOK())
        for (const auto& id : retryGetAdVolumeMembers()) ids.push_back(id);
    return ids;
}

// Walks the controllers and turns their logical drives into ids. An early exit returns what has
// been gathered so far, which may be an empty list; retryGetAdVolumeMembers deals with a sudden
// empty one.
Json Volumes::getAdVolumeMembers() {
    Json ids = Json::array();
    auto raid = StorageControllers::registered();
    auto lib = StorageControllers::diskLib();
    if (!raid || !lib) return ids;
    if (!raid->isAllRaidSupported()) {
        LOG_DEBUG(libLog(), "RAID is not supported.");
        return ids;
    }
    auto adMap = lib->libDiskGetAdMap();
    if (adMap.result < 0) {
        LOG_DEBUG(libLog(), text::format("Failed to get controller map (%d).", adMap.result));
        return ids;
    }
    const auto itSet = StorageControllers::getAdITBdfSet();
    // The count comes from the library, so it is limited to MAX_ADAPTOR_NUMS before it is used to
    // index ad_id.
    const uint32_t n = std::min<uint32_t>(adMap.record.ad_cnt, MAX_ADAPTOR_NUMS);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ad = adMap.record.ad_id[i];
        auto item = raid->getAdBdfById(ad);
        if (!item) {
            LOG_ERROR(libLog(), text::format("Failed to get controller item (%u).", ad));
            break;
        }
        // A controller in IT mode has no logical drives; the controllers
        // after it are still listed.
        if (itSet.count(*item)) {
            LOG_DEBUG(libLog(), "Ignore raid information display.");
            continue;
        }
        auto ldMap = lib->libDiskGetLdMap(ad);
        if (!ldMap) {
            LOG_ERROR(libLog(), text::format("Failed to get controller map (%u).", ad));
            break;
        }
        for (const auto& e : ldMap->ld) {
            // Entries without a logical drive carry this marker and must not become ids.
            if (e.ld_id == LD_ID_UNUSED) continue;
            ids.push_back(text::format("RAID_%s_Volume%u", item->c_str(), static_cast<unsigned>(e.ld_id)));
        }
    }
    return ids;
}

// Smooths over a controller that briefly reports no volumes. The previous list is copied first
// because the retries pause between reads, and the lock must not be held that long.
Json Volumes::retryGetAdVolumeMembers() {
    auto& s = vs();
    Json previous;
    {
        std::lock_guard<std::mutex> g(s.membersMutex);
        previous = s.volumeMembers;
    }
    Json members = storage::retryEmptyList(previous, getAdVolumeMembers, MaxRetry, RetryPause,
                                           "Get empty volumeMembers, retry time: ");
    std::lock_guard<std::mutex> g(s.membersMutex);
    // An empty result is stored too. If the volumes are really gone, the next call finds an empty
    // previous list and accepts the empty answer after one read.
    s.volumeMembers = members;
    return members;
}

// ---------------------------------------------------------------- one volume

Json Volumes::getDynamicInfo(const CallArgs& args) {
    // An id that is not text is answered as a missing resource here, while getAllInfo calls it
    // invalid.
    const Json& item = args.item(0);
    if (!item.is_string()) return resourceNotExist();
    return dynamicRead(item.get<std::string>());
}

// Reads one volume in a fixed order: form of the id, presence in the list, parsing into handles,
// the reader for its type, then the shared drive tables. Exceptions end here: they are logged and
// the answer is null.
Json Volumes::dynamicRead(const std::string& id) {
    try {
        if (!isValidVolumeId(id)) {
            // Only a RAID id with a malformed last field is "invalid".
            auto fields = text::split(id, "_");
            if (fields.size() >= 3 && fields[0] == "RAID" && fields[2] != SOFTRAID &&
                !text::Regex("Volume[0-9]+").fullmatch(fields.back()))
                return invalid();
            return resourceNotExist();
        }
        // The presence check runs until the first successful parse has set itemType_. Later reads
        // of the same object skip it and so save a possible full listing.
        if (itemType_.is_null()) {
            auto cached = LibAdapter::getExistResource(VOLUME_MODEL, "items");
            Json listed;
            if (cached && cached->is_array()) {
                listed = *cached;
            } else {
                // Without a cached list the ids are read into this object's own items, copied, and
                // the items emptied again, because the list served only this lookup.
                listRead(false);
                listed = items();
                setItems(Json::array());
            }
            if (std::find(listed.begin(), listed.end(), Json(id)) == listed.end()) return resourceNotExist();
        }
        Json parsed = getVolumesTypeAndId(id);
        // The empty text marks an ignored volume; it is returned before any reader changes the
        // attributes.
        if (volumeCodeOf(parsed) != CommonMethods::OK || parsed[1] == "") return parsed;
        Json result;
        if (itemType_ == "RAID") {
            result = getAdVolumeDynamicInfo();
            // The record could not be read, so the attributes are not from this call and must not
            // reach the drive tables.
            if (volumeCodeOf(result) == CommonMethods::OK && result[1] == "") return result;
        } else if (itemType_ == "PCH") {
            result = getPchVolumeDynamicInfo(id);
        } else {
            result = getSoftAdVolumeDynamicInfo();
            // The member check comes after the reader because it works on the State and SpanList
            // that the reader has just set.
            if (volumeCodeOf(result) == CommonMethods::OK) mdStatusCheck(id);
        }
        publishDriveTables(id);
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to get volume: %s info, reason is '%s'", id.c_str(), e.what()));
        return nullptr;
    }
}

// Takes name and members from the attributes, so it has to run after the reader. Members of all
// spans are flattened into one list: spans of a, b and c, d are stored as a, b, c, d.
void Volumes::publishDriveTables(const std::string& id) {
    const Json spans = attrOr("SpanList");
    Json members = Json::array();
    Json mediaType = nullptr;
    if (spans.is_array()) {
        for (const auto& span : spans) {
            if (!span.is_object() || !span.contains("PhyDiskList") || !span["PhyDiskList"].is_array()) continue;
            for (const auto& m : span["PhyDiskList"]) members.push_back(m);
        }
        if (!spans.empty() && spans[0].is_object()) {
            // The first drive of the first span stands for the volume's media type. If that drive
            // is not in the cache, the type stays null.
            const Json first = spans[0].value("PhyDiskList", Json::array());
            if (first.is_array() && !first.empty() && first[0].is_string()) {
                auto cached = LibAdapter::getExistResource("Drives", "All", ItemLevels{first[0], nullptr, nullptr, nullptr});
                if (cached && cached->is_object()) mediaType = cached->value("MediaType", Json());
            }
        }
    }
    const Json osName = attrOr("OSDriveName");
    if (osName.is_string()) setDriveNameDict(id, osName, mediaType, members);
}

// Reads a controller volume through the disk library with the adId_ and ldId_ that
// getVolumesTypeAndId has set. When the library or the volume record is not available, it returns
// the ignored pair before setting an attribute.
Json Volumes::getAdVolumeDynamicInfo() {
    auto lib = StorageControllers::diskLib();
    auto info = lib ? lib->libDiskGetLdInfo(adId_, ldId_) : std::nullopt;
    if (!info) return ignored();
    ldInfo_ = info;
    const auto& r = *info;
    setAttr("WWN", volumeTextOr(CommonMethods::arrayToStr(std::vector<uint8_t>(r.wwid_buf, r.wwid_buf + sizeof(r.wwid_buf)))));
    // The position in the table is the code: 0 is OFFLINE, 3 is OPTIMAL, and 4 or more gives null.
    setAttr("State", volumeLookup({"OFFLINE", "PARTIALLY DEGRADED", "DEGRADED", "OPTIMAL"}, r.state));
    Json osName = nullptr;
    // An offline volume is not asked for its system disk name, which becomes null. A null State
    // still passes this test.
    if (attrOr("State") != "OFFLINE") {
        auto dist = lib->libDiskGetLdDistribution(adId_, ldId_);
        if (dist.result == 0) osName = volumeTextOr(decodeText(dist.record.os_disk_name));
    }
    setAttr("OSDriveName", osName);
    long long phyDiskNumber = 0;
    Json spans = Json::array();
    // The reported depth is limited because it indexes the span array of the record.
    const int depth = std::min<int>(r.span_depth, MAX_LD_SPAN_DEPTH);
    for (int i = 0; i < depth; ++i) {
        const uint16_t arrayRef = r.span[i].array_ref;
        auto array = lib->libDiskGetArrayInfo(adId_, arrayRef);
        if (!array) {
            LOG_ERROR(libLog(), "Failed to get array information.");
            continue;
        }
        const auto& a = *array;
        const double block = static_cast<double>(r.block_size);
        Json span = Json::object();
        // Numbered by the spans kept so far, not by i: if the second of three arrays cannot be
        // read, the remaining two get 0 and 1.
        span["SpanID"] = spans.size();
        span["ArrayID"] = arrayRef;
        // Blocks times block size, in MB: 2048000 blocks of 512 bytes give 1000. Converting to
        // double first keeps the product from overflowing an integer and lets the free space
        // subtraction go below zero without wrapping.
        span["UsedSpaceMB"] = static_cast<double>(a.used_blocks) * block / 1024 / 1024;
        span["FreeSpaceMB"] = (static_cast<double>(a.total_blocks) - static_cast<double>(a.used_blocks)) * block / 1024 / 1024;
        // Counts what the array reports, including places skipped below, so PhyDiskNumber can be
        // larger than the number of ids in PhyDiskList.
        phyDiskNumber += a.pd_num;
        Json list = Json::array();
        const int members = std::min<int>(a.pd_num, MAX_PD_NUM_PER_LD);
        for (int m = 0; m < members; ++m) {
            const uint16_t dev = a.pd_conf[m].device_id;
            if (dev == PD_ID_UNUSED) continue;
            auto drive = getDriveItem(adId_, dev);
            if (!drive) {
                LOG_DEBUG(libLog(), text::format("Failed to get drive item of device ID(%d).", dev));
                continue;
            }
            list.push_back(*drive);
        }
        span["PhyDiskList"] = list;
        spans.push_back(span);
    }
    setAttr("PhyDiskNumber", phyDiskNumber);
    setAttr("SpanList", spans);
    setAttr("ReconstructionProcess", r.reconstruction_process);
    // Needs the drive total over the spans, so it comes after the loop; the total decides between
    // names such as RAID1 and RAID1E.
    setAttr("Raid", getLogicRaidLevel(r.span_depth, r.PRL, adId_, phyDiskNumber));
    setAttr("Capacity", r.size);
    // The order of these texts is the meaning of the codes, so new entries belong at the end.
    // Default and current policies share one table each.
    const std::initializer_list<const char*> read{"NO_READ_AHEAD", "READ_AHEAD"};
    const std::initializer_list<const char*> write{"WRITE_THROUGH", "WRITE_BACK", "WRITE_CACHE_IF_BAD_BBU"};
    const std::initializer_list<const char*> cache{"CACHED_IO", "DIRECT_IO"};
    setAttr("DefaultReadPolicy", volumeLookup(read, r.default_read_policy));
    setAttr("CurrentReadPolicy", volumeLookup(read, r.current_read_policy));
    setAttr("DefaultWritePolicy", volumeLookup(write, r.default_write_policy));
    setAttr("CurrentWritePolicy", volumeLookup(write, r.current_write_policy));
    setAttr("DefaultCachePolicy", volumeLookup(cache, r.default_cache_policy));
    setAttr("CurrentCachePolicy", volumeLookup(cache, r.current_cache_policy));
    setAttr("DiskCacheStatus", volumeLookup({"Default", "Enable", "Disable"}, r.hd_cache_policy));
    setAttr("ConsistenCheck", volumeYesNo(r.consistent_check));
    setAttr("BGIEnabled", volumeYesNo(r.bgi_enabled));
    setAttr("StripSizeKB", CommonMethods::stripSizeDDF2KB(Json(r.strip_size)));
    setAttr("InitState", volumeLookup({"No Init", "Quick Init", "Full Init"}, r.init_state));
    setAttr("BootDisk", volumeYesNo(r.bootable));
    setAttr("SSCD", volumeYesNo(r.ssd_caching_enable));
    setAttr("UsedForSecondaryCache", volumeYesNo(r.is_sscd));
    // A signed-byte text as every record text: bytes from 0x80 up are dropped.
    setAttr("Name", volumeTextOr(decodeText(r.ld_name)));
    setAttr("AccessPolicy", volumeLookup({"RW", "Read Only", "Blocked", "Hidden"}, r.access_policy));
    setAttr("WWID", nullptr);
    return volumeOkPair();
}

// Presents a single disk as a volume: one span holds the volume's own id as its drive, and the
// space fields are null because nothing here reads them.
Json Volumes::getPchVolumeDynamicInfo(const std::string& id) {
    setAttr("State", pchDiskStatus(devicePath_));
    setAttr("OSDriveName", devicePath_);
    setAttr("SpanList", Json::array({Json{{"SpanID", nullptr},
                                          {"ArrayID", nullptr},
                                          {"UsedSpaceMB", nullptr},
                                          {"FreeSpaceMB", nullptr},
                                          {"PhyDiskList", Json::array({id})}}}));
    setAttr("PhyDiskNumber", 1);
    return volumeOkPair();
}

// Name, device and address are set before the mdadm call, so they are present even when the detail
// cannot be read.
Json Volumes::getSoftAdVolumeDynamicInfo() {
    setAttr("Name", mdName_);
    setAttr("OSDriveName", devicePath_);
    setAttr("BDF", StorageControllers::SoftwareRaidBDF);
    Json out = mdadmDetail(devicePath_);
    // The detail counts only as exit code 0 with a text; any other shape is answered as a missing
    // resource.
    if (!out.is_array() || out.size() < 2 || out[0] != 0 || !out[1].is_string()) return resourceNotExist();
    return applyMdDetail(out[1].get<std::string>());
}

// Fills the attributes from the label lines and the device lines of the mdadm detail text. A label
// that is not there gives null, as with the rebuild status while no rebuild runs.
Json Volumes::applyMdDetail(const std::string& detail) {
    // These values stay text, whereas the controller reader stores its count and capacity as they
    // come from the record.
    setAttr("PhyDiskNumber", volumeTextOr(labelValue(detail, "Total Devices : ", nullptr, true)));
    setAttr("ReconstructionProcess", volumeTextOr(labelValue(detail, "Rebuild Status : ", "%")));
    setAttr("Raid", volumeTextOr(labelValue(detail, "Raid Level : ")));
    setAttr("Capacity", volumeTextOr(labelValue(detail, "Array Size : ", "(")));
    Json members = Json::array();
    bool header = true;
    for (const auto& line : text::splitLines(detail)) {
        auto pos = line.find("/dev/");
        if (pos == std::string::npos) continue;
        if (header) {  // the array's own line
            header = false;
            continue;
        }
        // Skips the five characters of "/dev/", so a member line ending in "/dev/sda1" gives
        // "sda1".
        const std::string name = text::strip(line.substr(pos + 5));
        Json pch = diskItemByName(name);
        if (!pch.is_string()) {
            LOG_DEBUG(libLog(), text::format("getDiskItemByName fail %s", name.c_str()));
            continue;
        }
        // Members are stored in the md form of the drive id; getVolumesByDrive and mdStatusCheck
        // both convert with that in mind.
        members.push_back(StorageControllers::getMDRaidDriveID(pch.get<std::string>()));
    }
    setAttr("SpanList", Json::array({Json{{"SpanID", 0},
                                          {"ArrayID", 0},
                                          {"UsedSpaceMB", nullptr},
                                          {"FreeSpaceMB", nullptr},
                                          {"PhyDiskList", members}}}));
    std::string state = "OPTIMAL";
    if (auto s = labelValue(detail, "State : ")) {
        // The order sets the priority: a line with both "FAILED" and "degraded" is FAILED, and
        // "clean, degraded" is DEGRADED. A line with none of the words, or no state line, leaves
        // OPTIMAL.
        if (text::contains(*s, "FAILED")) state = "FAILED";
        else if (text::contains(*s, "degraded")) state = "DEGRADED";
        else if (text::contains(*s, "inactive")) state = "OFFLINE";
    }
    setAttr("State", state);
    return volumeOkPair();
}

// Reads nothing from the system: it judges the attributes this object already holds, and the id
// serves only for the log text.
Json Volumes::getMdStatusInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (item.is_string()) mdStatusCheck(item.get<std::string>());
    return nullptr;
}

// Lowers an md volume to DEGRADED when the failure source reports one of its members, even though
// mdadm still calls the array fine. The first span is enough because applyMdDetail puts the
// members into a single one.
void Volumes::mdStatusCheck(const std::string& id) {
    // Only OPTIMAL can be lowered, so a FAILED or OFFLINE state is not replaced by the milder
    // DEGRADED.
    if (attrOr("State") != "OPTIMAL") return;
    const Json spans = attrOr("SpanList");
    if (!spans.is_array() || spans.empty() || !spans[0].is_object() || !spans[0].contains("PhyDiskList")) {
        LOG_ERROR(libLog(), text::format("Volume %s does not have a PDList", id.c_str()));
        return;
    }
    MdFailureSource failed;
    {
        std::lock_guard<std::mutex> g(vs().sourceMutex);
        failed = vs().mdFailure;
    }
    if (!failed) return;
    for (const auto& member : spans[0]["PhyDiskList"]) {
        if (!member.is_string()) continue;
        // The failure source is asked with PCH ids, so the stored md form is converted back; a
        // member without a PCH id is passed over.
        auto pch = StorageControllers::getPCHDriveID(member.get<std::string>());
        if (!pch) continue;
        if (failed(*pch)) {
            setAttr("State", "DEGRADED");
            return;
        }
    }
}
