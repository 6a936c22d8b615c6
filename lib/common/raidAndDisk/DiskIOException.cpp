/*
 * Marks disks and volumes as abnormal when kernel log lines show too many faults on them within a
 * configured time window. A follower thread hands log chunks to rotateLog, which keeps the
 * matching lines in a buffer file; each timer pass through process takes that buffer, parses it
 * and judges the event stamps held per disk. Abnormal marks are saved by serial number in
 * stopRequest, read back in startRequest and applied once the drive shows up in the table. All
 * instances share the single state behind ioSt, with a separate lock for each group of fields.
 */
#include "lib/common/raidAndDisk/DiskIOException.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/raidAndDisk/DiskDetect.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


using IOTable = std::vector<std::pair<std::string, DiskIOException::DiskCheckResult>>;

// Where locks nest, the order is changeLock, then tableLock, then restoreLock or cfgLock; taking
// them the other way round can deadlock the timer pass against a caller. tableLock covers the disk
// table, the name map and the member list together, because lookups go through more than one of
// them.
struct IOState {
    std::recursive_mutex tableLock;
    IOTable diskInfoDict;
    std::map<std::string, std::string> name2Bdf;
    std::vector<diskdetect::Member> members;
    std::recursive_mutex changeLock;
    std::map<std::string, std::string> changeDict;
    std::mutex mdLock;
    Json mdFailure = Json::object();
    std::mutex restoreLock;
    // Marks read at start, keyed by serial number, that still wait for their drive. Only the
    // presence of a key counts.
    Json restoredIO = Json::object(), restoredRTO = Json::object();
    std::mutex cfgLock;
    // The three configuration caches are filled on first use, and empty means not loaded yet. A
    // failed load is therefore tried again on the next call.
    std::set<std::string> senseCodeLst;
    std::map<std::string, std::string> code2Kind;
    Json thresholdCfg = Json::object();
    std::mutex logLock;
    std::map<std::string, double> errorDict;
    // Intake.
    std::mutex followerLock;
    std::thread follower;
    std::atomic<bool> followerRunning{false};
    Interrupt followerStop;
    std::atomic<long long> restartPosition{-1};
    std::mutex busyLock;
    bool busy = false;
    // Starts as true, so the first write replaces whatever an earlier run left in the buffer file,
    // and nothing is read before that write.
    bool bufferConsumed = true;
    std::atomic<int> hungTaskTimeout{-1};
};

IOState& ioSt() {
    static IOState s;
    return s;
}

Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// The entry of a drive name (through the name map), or null.
DiskIOException::DiskCheckResult* entryByName(const std::string& name, std::string* idOut = nullptr) {
    // The caller must hold tableLock for as long as it uses the result: the pointer leads into the
    // table's vector, and a change of the table can move the entries. idOut stays untouched when
    // nothing is found.
    auto& s = ioSt();
    auto n = s.name2Bdf.find(name);
    if (n == s.name2Bdf.end()) return nullptr;
    auto it = diskdetect::findEntry(s.diskInfoDict, n->second);
    if (it == s.diskInfoDict.end()) return nullptr;
    if (idOut) *idOut = it->first;
    return &it->second;
}

void senseCodeRefresh(const std::string& id) {
    if (text::startsWith(id, "PCH") || text::contains(id, "Slot")) diskdetect::refreshModel("Drives", id, "SenseCode");
}

// Takes the busy flag of the buffer file (retried every 0.1 s).
struct BusyFlag {
    // The mutex is held just for the test of the flag, not during the wait, so that the holder can
    // get in to clear it. The flag is not recursive and has no timeout: taking it twice on one
    // thread would wait forever.
    BusyFlag() {
        auto& s = ioSt();
        for (;;) {
            {
                std::lock_guard<std::mutex> g(s.busyLock);
                if (!s.busy) {
                    s.busy = true;
                    return;
                }
            }
            Clock::get()->waitFor(0.1);
        }
    }
    ~BusyFlag() {
        std::lock_guard<std::mutex> g(ioSt().busyLock);
        ioSt().busy = false;
    }
};

std::string bufferPath() { return CommonMethods::joinRoot(DiskIOException::BUFFER_FILE); }

}  // namespace

// ---------------------------------------------------------------- DiskCheckResult

std::vector<long long>& DiskIOException::DiskCheckResult::timeline(const std::string& kind) {
    // Kinds stay in the order of their first event, which is also the order in which
    // processTimeWindow judges them. An unknown kind is added with an empty line, and adding one
    // may move the others, so do not keep the reference across another call.
    for (auto& [k, line] : eventTimelines)
        if (k == kind) return line;
    eventTimelines.emplace_back(kind, std::vector<long long>{});
    return eventTimelines.back().second;
}

std::string DiskIOException::DiskCheckResult::repr() const {
    Json lines = Json::object();
    for (const auto& [k, line] : eventTimelines) lines[k] = line;
    Json codes = Json::array();
    for (const auto& c : senseCodeSet) codes.push_back(c);
    return "{driveName:" + driveName + ",sn:" + text::pyStr(optJson(sn)) + ",mediaType:" + text::pyStr(optJson(mediaType)) +
           ",senseCodeSet:" + text::pyRepr(codes) + ",isAbnormal:" + (isAbnormal ? "True" : "False") +
           ",checkType:" + checkType + ",eventTimelines:" + text::pyRepr(lines) + "}";
}

// ---------------------------------------------------------------- model

DiskIOException::DiskIOException() = default;

const MethodTable& DiskIOException::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &DiskIOException::getAllInfo, 0, 0)
                                     .request("startRequest", &DiskIOException::startRequest, 0, 0)
                                     .request("stopRequest", &DiskIOException::stopRequest, 0, 0);
    return t;
}

void DiskIOException::resetForTest() {
    // The follower has to end first, otherwise rotateLog could still set the restart position or
    // the buffer flags after they were reset.
    stopFollower();
    auto& s = ioSt();
    {
        std::lock_guard<std::recursive_mutex> g(s.tableLock);
        s.diskInfoDict.clear();
        s.name2Bdf.clear();
        s.members.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> g(s.changeLock);
        s.changeDict.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.mdLock);
        s.mdFailure = Json::object();
    }
    {
        std::lock_guard<std::mutex> g(s.restoreLock);
        s.restoredIO = Json::object();
        s.restoredRTO = Json::object();
    }
    {
        std::lock_guard<std::mutex> g(s.cfgLock);
        s.senseCodeLst.clear();
        s.code2Kind.clear();
        s.thresholdCfg = Json::object();
    }
    {
        std::lock_guard<std::mutex> g(s.logLock);
        s.errorDict.clear();
    }
    s.restartPosition = -1;
    {
        std::lock_guard<std::mutex> g(s.busyLock);
        s.busy = false;
        s.bufferConsumed = true;
    }
    s.hungTaskTimeout = -1;
}

// An exception ends the current pass but not the timer action. isNeedWriteLog decides from the
// text and errorDict whether it is logged, and the lock is released before the log is written.
Json DiskIOException::getAllInfo(const CallArgs&) {
    try {
        process();
    } catch (const std::exception& e) {
        bool log;
        {
            std::lock_guard<std::mutex> g(ioSt().logLock);
            log = CommonMethods::isNeedWriteLog(e.what(), ioSt().errorDict);
        }
        if (log) LOG_EXCEPTION(libLog(), std::string("Check disk io exception error. ") + e.what());
    }
    return nullptr;
}

Json DiskIOException::startRequest(const CallArgs&) {
    parseHungTaskFile();
    // Both keys are read before either is stored, so a failure on the second leaves the restored
    // marks as they were. The marks are not applied here; refreshDiskInfoDict does that when it
    // meets the serial numbers.
    Json io, rto;
    try {
        io = diskdetect::readRecordKey("DiskIOException");
        rto = diskdetect::readRecordKey("RTO");
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Error parsing file %s.", CommonMethods::joinRoot(diskdetect::ABNORMAL_RECORD).c_str()));
        return nullptr;
    }
    auto& s = ioSt();
    std::lock_guard<std::mutex> g(s.restoreLock);
    if (!io.empty()) s.restoredIO = io;
    if (!rto.empty()) s.restoredRTO = rto;
    return nullptr;
}

Json DiskIOException::stopRequest(const CallArgs&) {
    auto& s = ioSt();
    Json io = Json::object(), rto = Json::object();
    {
        // Both locks are held together so that no mark can move from the restored sets into the
        // table between the two reads and be lost.
        std::lock_guard<std::recursive_mutex> g(s.tableLock);
        std::lock_guard<std::mutex> rg(s.restoreLock);
        for (const auto& [id, e] : s.diskInfoDict) {
            // Entries without a serial number cannot be saved. Volumes belong to these, since
            // refreshDiskInfoDict fills the serial for drives only.
            if (!e.isAbnormal || !e.sn) continue;
            (e.checkType == "RTO" ? rto : io)[*e.sn] = true;
        }
        // Restored marks whose drive has not been seen in this run stay.
        for (const auto& [sn, v] : s.restoredIO.items())
            if (!io.contains(sn) && !rto.contains(sn)) io[sn] = true;
        // The IO record goes first: a waiting serial number found in both restored sets is written
        // under "DiskIOException" only, because this loop skips what io already holds.
        for (const auto& [sn, v] : s.restoredRTO.items())
            if (!io.contains(sn) && !rto.contains(sn)) rto[sn] = true;
    }
    // The records are written after the locks are released, so file access does not hold up users
    // of the table. The follower is stopped even if writing fails.
    try {
        diskdetect::writeRecordKey("DiskIOException", io, 0640);
        diskdetect::writeRecordKey("RTO", rto, 0440);
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Error parsing file %s.", CommonMethods::joinRoot(diskdetect::ABNORMAL_RECORD).c_str()));
    }
    stopFollower();
    return nullptr;
}

std::vector<std::pair<std::string, DiskIOException::DiskCheckResult>> DiskIOException::getTableCopy() {
    std::lock_guard<std::recursive_mutex> g(ioSt().tableLock);
    return ioSt().diskInfoDict;
}

// Gives three answers: no value for an empty or unknown id, otherwise whether the entry is marked
// abnormal.
std::optional<bool> DiskIOException::getDiskStatus(const std::string& id) {
    if (id.empty()) return std::nullopt;
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    auto it = diskdetect::findEntry(s.diskInfoDict, id);
    if (it == s.diskInfoDict.end()) return std::nullopt;
    return it->second.isAbnormal;
}

// With flush the codes are read and cleared under one lock, so a code that arrives in between is
// not lost. After a flush the same code counts as new again and triggers another refresh.
std::vector<std::string> DiskIOException::getSenseCodeSetByDriveName(const std::string& nameOrPath, bool flush) {
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    auto* e = entryByName(diskdetect::baseName(nameOrPath));
    if (!e) return {};
    std::vector<std::string> out(e->senseCodeSet.begin(), e->senseCodeSet.end());
    if (flush) e->senseCodeSet.clear();
    return out;
}

std::map<std::string, std::string> DiskIOException::getDriveName2BdfDict() {
    std::lock_guard<std::recursive_mutex> g(ioSt().tableLock);
    return ioSt().name2Bdf;
}

// Called when a drive changed: its own abnormal mark goes, and so does the mark of each volume it
// is a member of. The change is queued and the whole queue is worked off in the same call. The
// kind has no influence on what is cleared.
void DiskIOException::setDiskIOChangeDict(const Json& id, const Json& kind) {
    if (!id.is_string() || !kind.is_string()) return;
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> cg(s.changeLock);
    s.changeDict[id.get<std::string>()] = kind.get<std::string>();
    std::map<std::string, std::string> changes;
    changes.swap(s.changeDict);
    std::lock_guard<std::recursive_mutex> tg(s.tableLock);
    // The stamps must go together with the mark, otherwise the next pass could find the same old
    // events over the threshold and set the mark again.
    auto clear = [](DiskCheckResult& e) {
        e.isAbnormal = false;
        e.eventTimelines.clear();
    };
    for (const auto& [changed, k] : changes) {
        // The search goes on after a hit, because one drive can be listed as a member of several
        // volumes. Volumes are matched by their name, and those not marked abnormal keep their
        // stamps.
        for (const auto& m : s.members) {
            if (m.memberId != changed) continue;
            DiskCheckResult* vol = nullptr;
            for (auto& [vid, e] : s.diskInfoDict)
                if (!m.volumeName.empty() && e.driveName == m.volumeName) vol = &e;
            if (!vol || !vol->isAbnormal) continue;
            clear(*vol);
            LOG_INFO(libLog(), text::format("Delete IO exception (%s,%s) sign from logical disk dict.", changed.c_str(),
                                            m.volumeName.c_str()));
        }
        auto own = diskdetect::findEntry(s.diskInfoDict, changed);
        if (own != s.diskInfoDict.end() && own->second.isAbnormal) {
            clear(own->second);
            LOG_INFO(libLog(), text::format("Delete IO exception (%s,%s) sign from physical disk dict.", changed.c_str(),
                                            own->second.driveName.c_str()));
        }
    }
}

// ---------------------------------------------------------------- md failure record

bool DiskIOException::isMdDriveFailure(const Json& nameOrPath, const Json& serial, const Json& driveId) {
    // A record holds [drive id, serial] under the device name. With "sda" recorded as ["D1",
    // "S1"], asking for sda with S1 and a null or "D1" id gives true. Asking with S2 means that
    // another drive now has that name, so the answer is false and the record is erased: the query
    // itself changes the state. Input that is not a string gives false and erases nothing.
    if (!nameOrPath.is_string() || !serial.is_string()) return false;
    const std::string disk = diskdetect::baseName(nameOrPath.get<std::string>());
    auto& s = ioSt();
    std::lock_guard<std::mutex> g(s.mdLock);
    auto it = s.mdFailure.find(disk);
    if (it == s.mdFailure.end()) return false;
    // A copy, because the id and serial are still needed for the log after the record has been
    // erased.
    const Json rec = *it;
    const Json recId = rec.is_array() && rec.size() > 0 ? rec[0] : Json();
    const Json recSn = rec.is_array() && rec.size() > 1 ? rec[1] : Json();
    if (recSn == serial && (driveId.is_null() || driveId == recId)) return true;
    s.mdFailure.erase(disk);
    LOG_INFO(libLog(), text::format("Disk %s/%s/%s status cleared.", disk.c_str(), text::pyStr(recSn).c_str(),
                                    text::pyStr(recId).c_str()));
    return false;
}

Json DiskIOException::getMdDiskFailureInfo() {
    std::lock_guard<std::mutex> g(ioSt().mdLock);
    LOG_DEBUG(libLog(), "Current failure info: " + text::pyRepr(ioSt().mdFailure));
    return ioSt().mdFailure;
}

void DiskIOException::setMdDiskFailureInfo(const Json& map) {
    std::lock_guard<std::mutex> g(ioSt().mdLock);
    LOG_DEBUG(libLog(), "Last failure info: " + text::pyRepr(map));
    // Anything but an object becomes an empty object, since the other methods look records up by
    // name.
    ioSt().mdFailure = map.is_object() ? map : Json::object();
}

void DiskIOException::recordMdDiskFailure(const std::string& disk, const std::string& driveId, const std::string& serial) {
    std::lock_guard<std::mutex> g(ioSt().mdLock);
    // A newer failure under the same name replaces the older one. The order, id before serial, is
    // the one isMdDriveFailure reads.
    ioSt().mdFailure[disk] = Json::array({driveId, serial});
}

// ---------------------------------------------------------------- configuration

std::optional<Json> DiskIOException::loadConfigSection(const std::string& name) {
    // The file is read again on every call; caching is left to the callers. A missing file, a top
    // level that is no object and an absent section all give no value, while a parse error is
    // thrown.
    const std::string path = CommonMethods::joinRoot(CONFIG_FILE);
    auto cfg = JsonFile::load(path);  // throws on a file that cannot be parsed
    if (!cfg || !cfg->is_object() || !cfg->contains(name)) return std::nullopt;
    return (*cfg)[name];
}

// The variant that does not throw for load errors: each kind of failure becomes null, so the
// caller cannot tell a broken file from an absent section.
Json DiskIOException::configSection(const std::string& name) {
    try {
        auto v = loadConfigSection(name);
        return v ? *v : Json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

// A section of the configuration; a missing or unparsable file (or section)
// is logged and gives nothing.
std::optional<Json> sectionOrLog(const std::string& name) {
    std::optional<Json> section;
    try {
        section = DiskIOException::configSection(name);
        if (section && section->is_null()) section.reset();
    } catch (const std::exception&) {
        section.reset();
    }
    if (!section)
        LOG_ERROR(libLog(), text::format("Load cfg file failed, path:%s",
                                         CommonMethods::joinRoot(DiskIOException::CONFIG_FILE).c_str()));
    return section;
}

}  // namespace

// Looks for the exact code first and then for the wildcard of its first part: "3,11,0" falls back
// to "3,*,*". A code without a comma, such as "3", falls back to the same wildcard.
std::optional<std::string> DiskIOException::kindOfSenseCode(const std::string& code) {
    auto& s = ioSt();
    std::lock_guard<std::mutex> g(s.cfgLock);
    if (s.code2Kind.empty()) {
        auto types = sectionOrLog("senseCodeType");
        if (!types) return std::nullopt;
        // A code listed under several kinds ends up with the kind visited last.
        if (types->is_object())
            for (const auto& [kind, codes] : types->items())
                if (codes.is_array())
                    for (const auto& c : codes)
                        if (c.is_string()) s.code2Kind[c.get<std::string>()] = kind;
    }
    auto it = s.code2Kind.find(code);
    if (it != s.code2Kind.end()) return it->second;
    it = s.code2Kind.find(code.substr(0, code.find(',')) + ",*,*");
    if (it != s.code2Kind.end()) return it->second;
    return std::nullopt;
}

// ---------------------------------------------------------------- event recording

void DiskIOException::addSenseCodeSetForDriveDict(const std::string& code, const std::string& driveName) {
    auto& s = ioSt();
    {
        std::lock_guard<std::mutex> g(s.cfgLock);
        if (s.senseCodeLst.empty()) {
            auto lst = sectionOrLog("senseCodeLstCfg");
            if (!lst) return;
            if (lst->is_array())
                for (const auto& c : *lst)
                    if (c.is_string()) s.senseCodeLst.insert(c.get<std::string>());
        }
        // Only codes listed literally pass; the wildcard fallback of kindOfSenseCode does not
        // apply here. cfgLock is released before tableLock is taken, because other methods take
        // cfgLock while they hold tableLock.
        if (!s.senseCodeLst.count(code)) return;
    }
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    std::string id;
    auto* e = entryByName(driveName, &id);
    // A code already in the set ends the call, so the refresh is sent just for new codes and not
    // for each repeated log line.
    if (!e || e->senseCodeSet.count(code)) return;
    e->senseCodeSet.insert(code);
    senseCodeRefresh(id);
}

void DiskIOException::addSenseCodeEventTimestamp(const std::string& code, const std::string& driveName, long long time) {
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    auto* e = entryByName(driveName);
    if (!e) return;
    auto kind = kindOfSenseCode(code);
    if (!kind) return;
    auto& line = e->timeline(*kind);
    // Keeps the line ascending, which judgeExceedThreshold needs for its differences. Equal stamps
    // are kept, so several events within one second all count.
    if (line.empty() || time >= line.back()) line.push_back(time);
}

// Thins out timeouts: a stamp counts only if it lies more than batch seconds after the last one
// kept. With batch 10 and a last stamp of 100, 110 is dropped and 111 is added. Dropped stamps do
// not move the reference, so 100, 105, 111 leaves 100 and 111.
void DiskIOException::addTimeoutEventTimestamp(const std::string& driveName, long long time, const std::string& kind,
                                               int batch, int hungTaskTimeout) {
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    auto* e = entryByName(driveName);
    if (!e) return;
    auto& line = e->timeline(kind);
    if (line.empty()) {
        line.push_back(time);
    } else if (kind == "RTO" && time >= line.back() + hungTaskTimeout + 60) {
        line.assign(1, time);
    } else if (time > line.back() + batch) {
        line.push_back(time);
    }
}

// ---------------------------------------------------------------- the pass

void DiskIOException::process() {
    // Runs even when there is no new log text, so restored marks are applied and resources
    // refreshed on every pass.
    refreshDiskInfoDict();
    if (getTableCopy().empty()) {
        LOG_DEBUG(libLog(), "No disk need to check.");
        return;
    }
    // The pass that starts the follower ends here, and its lines are left for later passes. A
    // follower that ended by itself is restarted the same way.
    if (!followerRunning()) {
        startRotateThread();
        return;
    }
    const std::string content = getLogContent();
    if (content.empty()) return;
    // Must follow the table refresh and precede the parsing, because events are assigned to disks
    // through this map and a name it lacks is dropped.
    rebuildNameMap();
    parseLogContent(content);
    processTimeWindow();
}

void DiskIOException::rebuildNameMap() {
    auto& s = ioSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    // Built anew so that names of removed disks disappear. Entries without a name are left out and
    // so are not judged either; if two entries share a name, the later one gets it.
    s.name2Bdf.clear();
    for (const auto& [id, e] : s.diskInfoDict)
        if (!e.driveName.empty()) s.name2Bdf[e.driveName] = id;
}

void DiskIOException::refreshDiskInfoDict() {
    auto& s = ioSt();
    // Both tables are fetched before tableLock is taken, so the lock is not held during the fetch.
    const Json drives = diskdetect::driveTable();
    const Json volumes = diskdetect::volumeTable();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    LOG_DEBUG(libLog(), "The driveDict data is: " + text::pyRepr(drives));
    LOG_DEBUG(libLog(), "The volumesDict data is: " + text::pyRepr(volumes));
    auto& t = s.diskInfoDict;
    auto tableText = [&t] {
        std::string out;
        for (const auto& [id, e] : t) out += (out.empty() ? "" : ", ") + id + ": " + e.repr();
        return "{" + out + "}";
    };
    LOG_DEBUG(libLog(), "The diskInfoDict data is: " + tableText());
    diskdetect::syncTable(t, drives, volumes, [](DiskCheckResult& e, const diskdetect::TableRow& row, bool) {
        // Name and media type are taken over on each pass, since a drive can come back under
        // another device name. A volume gets no serial number, which keeps it out of the saved
        // marks.
        e.driveName = row.name.value_or("");
        e.mediaType = row.mediaType;
        if (!row.volume) e.sn = row.serial;
    });
    s.members = diskdetect::memberList(volumes);
    {
        // Restored marks are applied to the drives known now; the others wait
        // until their serial number is seen.
        std::lock_guard<std::mutex> rg(s.restoreLock);
        if (!s.restoredIO.empty() || !s.restoredRTO.empty()) {
            for (auto& [id, e] : t) {
                if (!e.sn) continue;
                if (s.restoredIO.contains(*e.sn)) {
                    e.isAbnormal = true;
                } else if (s.restoredRTO.contains(*e.sn)) {
                    e.isAbnormal = true;
                    // The type has to be restored too: stopRequest sorts the marks by it, and
                    // judgeRespTimeOut looks for an existing RTO alarm by it.
                    e.checkType = "RTO";
                } else {
                    continue;
                }
                // A restored mark is used once. If it stayed, the next pass would set it again
                // after setDiskIOChangeDict had cleared it.
                s.restoredIO.erase(*e.sn);
                s.restoredRTO.erase(*e.sn);
            }
        }
    }
    LOG_DEBUG(libLog(), "diskInfoDict is " + tableText());
    std::vector<std::string> ids;
    for (const auto& p : t) ids.push_back(p.first);
    for (const auto& id : ids) {
        diskdetect::refreshResource(id, "DiskIOException");
        senseCodeRefresh(id);
    }
}

// The threshold is [window, count]: true if some count consecutive stamps span less than window
// seconds. With [60, 3], the stamps 100, 130, 155 span 55 and exceed it, while 100, 130, 160 span
// exactly 60 and do not. The line must be ascending.
bool DiskIOException::judgeExceedThreshold(const std::vector<long long>& line, const std::string& kind) {
    if (line.empty()) return false;
    Json threshold;
    {
        std::lock_guard<std::mutex> g(ioSt().cfgLock);
        threshold = ioSt().thresholdCfg.value(kind, Json());
    }
    // A count below 1 is refused because the index i + count - 1 would wrap around for 0. A
    // fractional count is cut, so 2.5 works as 2.
    if (!threshold.is_array() || threshold.size() < 2 || !threshold[0].is_number() || !threshold[1].is_number() ||
        threshold[1].get<double>() < 1) {
        LOG_ERROR(libLog(), text::format("Type:%s not config or illegal.", kind.c_str()));
        return false;
    }
    const double window = threshold[0].get<double>();
    const size_t count = static_cast<size_t>(threshold[1].get<double>());
    if (line.size() < count) return false;
    for (size_t i = 0; i + count <= line.size(); ++i)
        if (static_cast<double>(line[i + count - 1] - line[i]) < window) return true;
    return false;
}

// True means that the timeout is dismissed and no alarm is raised; false lets the caller mark the
// disk. It is dismissed for an HDD, if an RTO alarm already stands, or if another disk also has
// RTO stamps. The caller holds tableLock.
bool DiskIOException::judgeRespTimeOut(const std::string& id, DiskCheckResult& entry) {
    auto& s = ioSt();
    const std::string media = entry.mediaType.value_or("None");
    // The stamps are cleared so that the same events are not judged again on the next pass. The
    // line itself stays in the list, because the caller is walking that list by index.
    auto dismiss = [&](const std::string& msg) {
        for (auto& [k, line] : entry.eventTimelines)
            if (k == "RTO") line.clear();
        LOG_INFO(libLog(), msg);
        return true;
    };
    if (entry.mediaType == "HDD")
        return dismiss(text::format("Drive letter %s response time out, media type is %s, BDF is %s, don't meet the requirement, ignore alarm.",
                                    entry.driveName.c_str(), media.c_str(), id.c_str()));
    // The entry cannot match itself here: the caller skips entries already abnormal, and a mark
    // set earlier in the same walk carries another kind.
    for (const auto& [otherId, e] : s.diskInfoDict)
        if (e.isAbnormal && e.checkType == "RTO")
            return dismiss(text::format("Drive letter %s response time out, media type is %s, BDF is %s, other alarms already exist, ignore alarm.",
                                        entry.driveName.c_str(), media.c_str(), id.c_str()));
    Json others = Json::array();
    for (const auto& [otherId, e] : s.diskInfoDict) {
        if (otherId == id) continue;
        for (const auto& [k, line] : e.eventTimelines)
            if (k == "RTO" && !line.empty()) others.push_back(otherId);
    }
    if (!others.empty())
        return dismiss(text::format("Drive letter %s response time out, media type is %s, BDF is %s, exist other record [%s], ignore alarm.",
                                    entry.driveName.c_str(), media.c_str(), id.c_str(), text::pyRepr(others).c_str()));
    return false;
}

void DiskIOException::processTimeWindow() {
    auto& s = ioSt();
    {
        std::lock_guard<std::mutex> g(s.cfgLock);
        if (s.thresholdCfg.empty()) {
            std::optional<Json> cfg;
            bool missing = false;
            try {
                if (!JsonFile::load(CommonMethods::joinRoot(CONFIG_FILE))) missing = true;
                else cfg = loadConfigSection("thresholdCfg");
            } catch (const std::exception&) {
                missing = true;
            }
            // Only a missing or unparsable file ends the step. If just the section is absent, the
            // judging goes on and judgeExceedThreshold logs each kind that has stamps but no
            // threshold.
            if (missing) {
                LOG_ERROR(libLog(), text::format("Load cfg file failed, path:%s", CommonMethods::joinRoot(CONFIG_FILE).c_str()));
                return;
            }
            if (cfg && cfg->is_object()) s.thresholdCfg = *cfg;
        }
    }
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    for (const auto& [name, id] : s.name2Bdf) {
        auto it = diskdetect::findEntry(s.diskInfoDict, id);
        // A marked disk is not judged again until setDiskIOChangeDict clears it.
        if (it == s.diskInfoDict.end() || it->second.isAbnormal) continue;
        auto& e = it->second;
        for (size_t k = 0; k < e.eventTimelines.size(); ++k) {
            const std::string kind = e.eventTimelines[k].first;
            if (!judgeExceedThreshold(e.eventTimelines[k].second, kind)) continue;
            if (kind == "RTO" && judgeRespTimeOut(id, e)) continue;
            // The walk goes on after a mark, so if several kinds exceed their thresholds,
            // checkType holds the last of them.
            e.isAbnormal = true;
            e.checkType = kind;
            diskdetect::refreshResource(id, "DiskIOException");
        }
    }
    for (const auto& [name, id] : s.name2Bdf) {
        auto it = diskdetect::findEntry(s.diskInfoDict, id);
        if (it == s.diskInfoDict.end()) continue;
        for (auto& [kind, line] : it->second.eventTimelines) {
            Json threshold;
            {
                std::lock_guard<std::mutex> cg(s.cfgLock);
                threshold = s.thresholdCfg.value(kind, Json());
            }
            if (!threshold.is_array() || threshold.empty() || !threshold[0].is_number()) continue;
            const double window = threshold[0].get<double>();
            while (!line.empty() && static_cast<double>(line.back() - line.front()) > window) line.erase(line.begin());
        }
    }
}

// ---------------------------------------------------------------- intake

int DiskIOException::hungTaskTimeout() { return ioSt().hungTaskTimeout.load(); }
void DiskIOException::setHungTaskTimeout(int seconds) { ioSt().hungTaskTimeout = seconds; }
long long DiskIOException::restartPosition() { return ioSt().restartPosition.load(); }
bool DiskIOException::followerRunning() { return ioSt().followerRunning.load(); }

std::vector<std::string> DiskIOException::filterList() {
    // The patterns must match the whole line, hence the ".*" at both ends. "isk failure on" covers
    // both spellings, "Disk" and "disk".
    std::vector<std::string> out = {".*sense.*", ".*Sense.*", ".*TIMEOUT.*", ".*isk failure on.*"};
    const int hung = hungTaskTimeout();
    if (hung >= MIN_HUNG_TASK_TIMEOUT) out.push_back(text::format(".*xfsaild.*blocked for more than %d seconds.*", hung));
    return out;
}

void DiskIOException::startRotateThread() {
    auto& s = ioSt();
    // Makes the check and the start one step, so two callers cannot start two followers.
    std::lock_guard<std::mutex> g(s.followerLock);
    if (s.followerRunning) return;
    // A follower that ended by itself is still joinable, and assigning a new thread to a joinable
    // std::thread terminates the program.
    if (s.follower.joinable()) s.follower.join();
    auto source = makeLogSource();
    if (!source) return;
    // stopFollower leaves the stop signal set, so without the reset a new follower would be told
    // to stop at once.
    s.followerStop.reset();
    // Set before the thread starts: a follower that ends immediately clears the flag, and setting
    // it afterwards would leave it true with nothing running.
    s.followerRunning = true;
    auto follower = threads::tryStart([source] {
        auto& state = ioSt();
        // No exception may leave the thread function, since that would terminate the program.
        try {
            source->follow(state.restartPosition.load(), &DiskIOException::rotateLog, FOLLOW_INTERVAL, &state.followerStop);
        } catch (const std::exception& e) {
            LOG_DEBUG(libLog(), std::string("The kernel log follower ended: ") + e.what());
        } catch (...) {
            LOG_DEBUG(libLog(), "The kernel log follower ended.");
        }
        state.followerRunning = false;
    });
    if (!follower) {
        // Not running: the next start tries again.
        s.followerRunning = false;
        LOG_ERROR(libLog(), "Failed to start the kernel log follower.");
        return;
    }
    s.follower = std::move(*follower);
}

void DiskIOException::stopFollower() {
    auto& s = ioSt();
    // Holding the lock during the join cannot deadlock, because the follower thread does not take
    // followerLock. After the return no rotateLog call from that thread is running.
    std::lock_guard<std::mutex> g(s.followerLock);
    s.followerStop.trigger();
    if (s.follower.joinable()) s.follower.join();
    s.followerRunning = false;
}

void DiskIOException::rotateLog(const std::string& chunk, long long position) {
    auto& s = ioSt();
    // The stamps only measure the spacing of events: monotonic seconds.
    const long long now = static_cast<long long>(Clock::get()->monotonic());
    BusyFlag busy;
    // Every piece handed over moves the restart position, so a new follower
    // neither repeats nor skips a line.
    s.restartPosition = position;
    if (chunk.empty()) return;
    std::vector<std::string> kept;
    const auto lines = text::splitLines(chunk);
    // The kept lines are grouped by pattern, not in log order, and a line that matches two
    // patterns is kept twice. With one stamp per chunk, the grouping does not put the stamps out
    // of order.
    for (const auto& pattern : filterList()) {
        const text::Regex re(pattern);
        for (const auto& line : lines)
            if (re.fullmatch(line)) kept.push_back(line);
        // The busy flag is held during these pauses, so a pass that wants the buffer waits for
        // them as well.
        Clock::get()->waitFor(0.1);
    }
    if (kept.empty()) return;
    std::string out;
    // Each buffered line has the form "[5123]text", with the stamp in seconds in front.
    for (const auto& line : kept) out += "[" + std::to_string(now) + "]" + line + "\n";
    const std::string path = bufferPath();
    // Written whole: the consumed buffer is replaced, otherwise whole lines
    // are added, so a full disk leaves the lines that were there.
    if (s.bufferConsumed)
        CommonFile::replaceFile(path, out, 0640, false);
    else
        CommonFile::appendWhole(path, out);
    s.bufferConsumed = false;
}

std::string DiskIOException::getLogContent() {
    auto& s = ioSt();
    BusyFlag busy;
    if (s.bufferConsumed) return "";
    // A failed open, which includes a symbolic link at this path, leaves the buffer marked as not
    // consumed, so the next pass tries again.
    UniqueFd fd(::open(bufferPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return "";
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    // The file is not emptied here; the flag tells rotateLog to replace it at the next write. The
    // busy flag covers reading and marking together, otherwise lines appended in between would be
    // overwritten unread.
    if (!content.empty()) s.bufferConsumed = true;
    return content;
}
