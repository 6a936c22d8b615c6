/*
 * Finds disks that answer slowly by sampling block-device counters over a period and keeps the
 * verdict as a mark in one process-wide table. A pass loads the parameters once, syncs the table
 * with the current drives and volumes, filters out entries not worth measuring, then samples the
 * rest at a fixed interval. The samples share a per-pass table of counters and risk counts, from
 * which a disk is dropped as soon as it is marked slow. Saved marks loaded at start wait until the
 * next table refresh finds their serial numbers, and stop writes the marks back.
 */
#include "lib/common/raidAndDisk/SlowDisk.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/raidAndDisk/DiskDetect.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace {


using SlowTable = std::vector<std::pair<std::string, SlowDisk::Entry>>;

// Locks nest in the order changeLock, tableLock, restoreLock; taking them the other way round
// could deadlock setDiskChangeDict or refreshSlowDiskInfoDict. The table lock is recursive because
// refreshSlowDiskInfoDict calls refreshResource while holding it, so code reached from there may
// take it again on the same thread.
struct SlowState {
    std::recursive_mutex tableLock;
    SlowTable SlowDiskInfoDict;
    // Volume-to-member pairs as of the last refresh, guarded by tableLock; setDiskChangeDict uses
    // them to find the volumes a changed drive belongs to.
    std::vector<diskdetect::Member> members;
    std::recursive_mutex changeLock;
    std::map<std::string, std::string> changeDict;
    // Held for a whole getSlowDiskInfo call, so that two snapshots are not built at the same time.
    std::mutex snapshotLock;
    std::mutex restoreLock;
    // True from startRequest until a refresh finds no restored serial left to match.
    bool restorePending = false;
    Json restored = Json::object();  // serial -> false, kept until each serial is seen
    SlowDiskParam param;
    std::mutex logLock;
    std::map<std::string, double> errorDict;    // hourly suppression
    std::map<std::string, double> summaryDict;  // daily suppression
};

// Built on first use, which C++ makes thread-safe, so no start-up order has to be kept.
SlowState& slowSt() {
    static SlowState s;
    return s;
}

// The interval also selects the map: the default 3600 uses errorDict, the 86400 of
// analyzeCheckResult uses summaryDict.
bool needLog(const std::string& msg, double seconds = 3600) {
    std::lock_guard<std::mutex> g(slowSt().logLock);
    return CommonMethods::isNeedWriteLog(msg, seconds >= 86400 ? slowSt().summaryDict : slowSt().errorDict, seconds);
}

Json slowOptJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string entryRepr(const SlowDisk::Entry& e) {
    return text::pyRepr(Json::array({slowOptJson(e.driveName), e.isSlowDisk, slowOptJson(e.serialNumber), e.isVolumeDrive,
                                     slowOptJson(e.mediaType)}));
}

std::string tableRepr(const SlowTable& t) {
    std::string out = "{";
    for (size_t i = 0; i < t.size(); ++i)
        out += (i ? ", " : "") + text::pyRepr(Json(t[i].first)) + ": " + entryRepr(t[i].second);
    return out + "}";
}

// Whole numbers are passed on as integers, so 3.0 is formatted from 3 while 1.6 stays a double.
// The 1e15 bound keeps the cast to long long in range and leaves infinity a double.
std::string num(double v) { return text::pyStr(std::floor(v) == v && std::fabs(v) < 1e15 ? Json((long long)v) : Json(v)); }

}  // namespace

// ---------------------------------------------------------------- parameters

std::pair<bool, std::string> SlowDiskParam::applyOverrides(const Json& overrides) {
    if (!overrides.is_object()) return {false, "Failed to init slow disk parameter, reason is the object is invalid."};
    // All values are checked for type and sign before the first one is stored, so a bad value
    // leaves the parameters as they were.
    for (const auto& [key, value] : overrides.items()) {
        if (!value.is_number() && !value.is_boolean()) return {false, key + ":" + text::pyStr(value) + " is not integer."};
        const double v = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
        if (v < 0) return {false, key + ":" + text::pyStr(value) + " is less 0."};
    }
    std::map<std::string, double*> fields = {
        {"periodSecond", &periodSecond}, {"intervalSecond", &intervalSecond}, {"ioLimitPerSec", &ioLimitPerSec},
        {"riskCritical", &riskCritical}, {"riskHigh", &riskHigh}, {"riskMedium", &riskMedium},
        {"riskLow", &riskLow}, {"riskFree", &riskFree}, {"svcTmIntervalMsCritical", &svcTmIntervalMsCritical},
        {"svcTmIntervalMsHigh", &svcTmIntervalMsHigh}, {"svcTmIntervalMsMedium", &svcTmIntervalMsMedium},
        {"svcTmIntervalMsLow", &svcTmIntervalMsLow}, {"svcTmTimesHigh", &svcTmTimesHigh},
        {"svcTmTimesMedium", &svcTmTimesMedium}, {"svcTmTimesLow", &svcTmTimesLow},
        {"utilIntervalMedium", &utilIntervalMedium}, {"utilIntervalLow", &utilIntervalLow},
        {"utilTimesMedium", &utilTimesMedium}, {"utilTimesLow", &utilTimesLow}, {"riskValueCount", &riskValueCount}};
    for (const auto& [key, value] : overrides.items()) {
        // Booleans are accepted as numbers: true is stored as 1 and false as 0, and for the two
        // flags any nonzero number means true.
        const double v = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
        if (key == "isInit") {
            isInit = v != 0;
        } else if (key == "slowDriveLimit") {
            slowDriveLimit = v != 0;
        } else if (auto it = fields.find(key); it != fields.end()) {
            *it->second = v;
        } else {
            return {false, "Failed to init slow disk parameter, reason is Invalid parameter: " + key + "."};
        }
    }
    // A zero interval would keep the sampling loop from ending.
    if (!(intervalSecond > 0))
        return {false, "Failed to init slow disk parameter, reason is intervalSecond must be above 0."};
    return {true, ""};
}

// The config switch is read first, so a slowDriveLimit key in the override file wins over it. An
// error return skips the final isInit assignment; while the flag is false, checkSlowDisk loads
// again on its next pass.
std::pair<bool, std::string> SlowDiskParam::initParam() {
    auto limit = CommonMethods::getConfigValue("Olvu_System", "Olvu_support_slow_drive_limit");
    if (!limit || (*limit != "true" && *limit != "false"))
        return {false, "The Olvu_support_slow_drive_limit parameter can only be set to true or false."};
    slowDriveLimit = *limit == "true";
    LOG_INFO(libLog(), std::string("Set Olvu_support_slow_drive_limit:") + (slowDriveLimit ? "True" : "False"));
    const std::string path = CommonMethods::joinRoot(PARAM_FILE);
    Json overrides;
    try {
        overrides = JsonFile::loadFile(path, std::string("SlowHDD"));
    } catch (const std::exception& e) {
        return {false, text::format("Failed to read %s, reason is %s.", path.c_str(), e.what())};
    }
    // An empty or non-object result is no error: the current values stay, but the interval is
    // still checked because the loop and the rate calculations depend on it.
    if (overrides.is_object() && !overrides.empty()) {
        auto r = applyOverrides(overrides);
        if (!r.first) return r;
    } else if (!(intervalSecond > 0)) {
        return {false, "Failed to init slow disk parameter, reason is intervalSecond must be above 0."};
    }
    isInit = true;
    LOG_INFO(libLog(), "Init slow disk check parameter successfully. intervalSecond is " + num(intervalSecond) +
                           ", ioLimitPerSec is " + num(ioLimitPerSec) + ", riskValueCount is " + num(riskValueCount) + ".");
    return {true, ""};
}

// ---------------------------------------------------------------- model

SlowDisk::SlowDisk() = default;

const MethodTable& SlowDisk::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &SlowDisk::getAllInfo, 0, 0)
                                     .request("startRequest", &SlowDisk::startRequest, 0, 0)
                                     .request("stopRequest", &SlowDisk::stopRequest, 0, 0);
    return t;
}

// This is the live object, not a copy. A change made during a pass reaches the calculations of
// later samples, while the loop in checkProcess keeps the period and interval it copied at its
// start.
SlowDiskParam& SlowDisk::param() { return slowSt().param; }

// Takes the locks one after another, never nested. The parameters are reset without a lock, so no
// pass may be running; the next one loads them again because isInit is false.
void SlowDisk::resetForTest() {
    auto& s = slowSt();
    {
        std::lock_guard<std::recursive_mutex> g(s.tableLock);
        s.SlowDiskInfoDict.clear();
        s.members.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> g(s.changeLock);
        s.changeDict.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.restoreLock);
        s.restorePending = false;
        s.restored = Json::object();
    }
    s.param = SlowDiskParam();
    {
        std::lock_guard<std::mutex> g(s.logLock);
        s.errorDict.clear();
        s.summaryDict.clear();
    }
}

// The result is the marks left in the table, so the return value is null even after a full pass.
// Exceptions end here and are logged with suppression by message text.
Json SlowDisk::getAllInfo(const CallArgs&) {
    try {
        checkSlowDisk();
    } catch (const std::exception& e) {
        const std::string msg = text::format("Check slow disk error, reason is: %s.", e.what());
        if (needLog(msg)) LOG_EXCEPTION(libLog(), msg);
    }
    return nullptr;
}

// Does not touch the table, which may not list the drives yet; it leaves the serials for
// refreshSlowDiskInfoDict to match. The file is read before the lock is taken, and a read failure
// leaves the restore state unchanged.
Json SlowDisk::startRequest(const CallArgs&) {
    auto& s = slowSt();
    Json saved;
    try {
        saved = diskdetect::readRecordKey("SlowDisk");
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), text::format("Error parsing file %s.", CommonMethods::joinRoot(diskdetect::ABNORMAL_RECORD).c_str()));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(s.restoreLock);
    s.restorePending = true;
    LOG_INFO(libLog(), "Loaded file information is: " + text::pyRepr(saved));
    // An empty record keeps whatever is already waiting instead of clearing it.
    if (!saved.empty()) s.restored = saved;
    return nullptr;
}

Json SlowDisk::stopRequest(const CallArgs&) {
    const Json map = getSlowDiskInfo();
    try {
        diskdetect::writeRecordKey("SlowDisk", map, 0640);
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), text::format("Error parsing file %s.", CommonMethods::joinRoot(diskdetect::ABNORMAL_RECORD).c_str()));
    }
    return nullptr;
}

// The information is in the keys; the value is false throughout. With drive S1 marked in the table
// and S2 still waiting from the restore, the result is {S1: false, S2: false}, so a stop before S2
// is listed does not lose its mark. Volumes are left out, since marks are saved by drive serial
// number.
Json SlowDisk::getSlowDiskInfo() {
    auto& s = slowSt();
    std::lock_guard<std::mutex> snap(s.snapshotLock);
    Json out = Json::object();
    {
        std::lock_guard<std::recursive_mutex> g(s.tableLock);
        for (const auto& [id, e] : s.SlowDiskInfoDict)
            if (e.isSlowDisk == 1 && e.serialNumber && !e.isVolumeDrive) out[*e.serialNumber] = false;
    }
    {
        // Marks restored at start whose drive has not been listed yet stay.
        std::lock_guard<std::mutex> g(s.restoreLock);
        for (const auto& [sn, v] : s.restored.items())
            if (!out.contains(sn)) out[sn] = false;
    }
    LOG_INFO(libLog(), "Current slow disk ignoreDiskInfo: " + text::pyRepr(out));
    return out;
}

// An empty or unknown id counts as not slow.
int SlowDisk::getSlowDiskStatus(const std::string& id) {
    if (id.empty()) return 0;
    auto& s = slowSt();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    auto it = diskdetect::findEntry(s.SlowDiskInfoDict, id);
    return it == s.SlowDiskInfoDict.end() ? 0 : it->second.isSlowDisk;
}

std::vector<std::pair<std::string, SlowDisk::Entry>> SlowDisk::getTableCopy() {
    std::lock_guard<std::recursive_mutex> g(slowSt().tableLock);
    return slowSt().SlowDiskInfoDict;
}

// Clears the mark of the drive itself and of the volumes that contain it, because a volume's mark
// may stem from the drive that has gone. The kind is stored but does not affect what is cleared.
// Non-string arguments are ignored.
void SlowDisk::setDiskChangeDict(const Json& id, const Json& kind) {
    if (!id.is_string() || !kind.is_string()) return;
    auto& s = slowSt();
    std::lock_guard<std::recursive_mutex> cg(s.changeLock);
    s.changeDict[id.get<std::string>()] = kind.get<std::string>();
    std::lock_guard<std::recursive_mutex> tg(s.tableLock);
    // The whole map is worked off under both locks, so it is empty again on return. Entries stay
    // in the table here; only their marks are reset.
    for (auto it = s.changeDict.begin(); it != s.changeDict.end();) {
        // Copied because the map element is erased at the end of the round.
        const std::string changed = it->first;
        for (const auto& m : s.members) {
            if (m.memberId != changed) continue;
            auto vol = diskdetect::findEntry(s.SlowDiskInfoDict, m.volumeId);
            if (vol == s.SlowDiskInfoDict.end() || vol->second.isSlowDisk != 1) continue;
            LOG_INFO(libLog(), text::format("Delete slow disk (%s,%s) sign from logical disk dict.", m.volumeName.c_str(),
                                            m.volumeId.c_str()));
            vol->second.isSlowDisk = 0;
        }
        auto own = diskdetect::findEntry(s.SlowDiskInfoDict, changed);
        if (own != s.SlowDiskInfoDict.end() && own->second.isSlowDisk == 1) {
            LOG_INFO(libLog(), text::format("Delete slow disk (%s,%s) sign from physical disk dict.", changed.c_str(),
                                            own->second.driveName.value_or("None").c_str()));
            own->second.isSlowDisk = 0;
        }
        it = s.changeDict.erase(it);
    }
}

// ---------------------------------------------------------------- table refresh

void SlowDisk::refreshSlowDiskInfoDict() {
    // Both source tables are fetched before the table lock is taken, which keeps the time spent
    // under the lock shorter.
    auto& s = slowSt();
    const Json drives = diskdetect::driveTable();
    const Json volumes = diskdetect::volumeTable();
    std::lock_guard<std::recursive_mutex> g(s.tableLock);
    LOG_DEBUG(libLog(), "The driveDict data is: " + text::pyRepr(drives));
    LOG_DEBUG(libLog(), "The volumesDict data is: " + text::pyRepr(volumes));
    LOG_DEBUG(libLog(), "The slowDiskInfoDict data is: " + tableRepr(s.SlowDiskInfoDict));
    auto& t = s.SlowDiskInfoDict;
    // isSlowDisk is left alone, so a mark outlives the refresh. The volume flag is set when a row
    // is new, and a serial number is taken from drive rows alone.
    diskdetect::syncTable(t, drives, volumes, [](Entry& e, const diskdetect::TableRow& row, bool isNew) {
        e.driveName = row.name;
        e.mediaType = row.mediaType;
        if (isNew) e.isVolumeDrive = row.volume;
        if (!row.volume) e.serialNumber = row.serial;
    });
    s.members = diskdetect::memberList(volumes);
    {
        std::lock_guard<std::mutex> rg(s.restoreLock);
        // A matched serial is used up, the others keep waiting. With A and B restored and just A
        // listed, A is marked and erased while B stays for a later refresh. If nothing was saved,
        // the first refresh ends the waiting.
        if (s.restorePending) {
            for (auto& [id, e] : t) {
                if (!e.serialNumber || !s.restored.contains(*e.serialNumber)) continue;
                e.isSlowDisk = 1;
                s.restored.erase(*e.serialNumber);
            }
            if (s.restored.empty()) s.restorePending = false;
        }
    }
    LOG_DEBUG(libLog(), "Refresh before slow disk data is " + tableRepr(t));
    // The ids are copied first so that the loop stays valid even if a refresh re-enters the table
    // on this thread.
    std::vector<std::string> ids;
    for (const auto& p : t) ids.push_back(p.first);
    for (const auto& id : ids) diskdetect::refreshResource(id, "SlowDisk");
}

// The slow-disk bit itself is masked out, or a marked disk would count as faulty because of its
// own mark. With bit 4 worth 16, a status of 16 gives false and 17 gives true. An item that is not
// cached, or whose status is missing or not an integer, counts as healthy.
bool SlowDisk::checkDiskUnhealthy(const std::string& id, bool isVolumeDrive) {
    const char* model = diskdetect::isVolumeRecordId(id, isVolumeDrive) ? "Volumes" : "Drives";
    auto cached = LibAdapter::getExistResource(model, "All", ItemLevels{Json(id), nullptr, nullptr, nullptr});
    if (!cached || !cached->is_object()) return false;
    const Json fault = cached->value("FaultDetailStatus", Json(0));
    const long long mask = fault.is_number_integer() ? fault.get<long long>() : 0;
    return (mask & ~(1LL << BIT_POSITION)) != 0;
}

// Later steps rely on this filter: checkProcess dereferences driveName without a test, and
// getIOStatus treats what is not HDD as SSD. Marked disks are skipped too, so a pass never
// measures them again or clears their mark.
std::vector<std::pair<std::string, SlowDisk::Entry>> SlowDisk::checkDiskStatus(SlowTable table) {
    SlowTable out;
    for (auto& [id, e] : table) {
        const std::string name = e.driveName.value_or("");
        if (name.empty()) {
            LOG_DEBUG(libLog(), text::format("Drive: %s drive letter name does not exists, don't check it's slow disk status.", id.c_str()));
        } else if (checkDiskUnhealthy(id, e.isVolumeDrive)) {
            LOG_DEBUG(libLog(), text::format("Drive: %s (%s) is in unhealthy state, don't check it's slow disk status.", id.c_str(), name.c_str()));
        } else if (checkSystemLimit(name)) {
            LOG_DEBUG(libLog(), text::format("Drive: %s (%s) not satisfy system limit, don't check it's slow disk status.", id.c_str(), name.c_str()));
        } else if (e.isSlowDisk == 1) {
            LOG_DEBUG(libLog(), text::format("Drive:%s (%s) is slow disk, do not traverse it.", id.c_str(), name.c_str()));
        } else if (e.mediaType != "HDD" && e.mediaType != "SSD") {
            LOG_DEBUG(libLog(), text::format("Drive:%s (%s) media type not included in SSD and HDD .", id.c_str(), name.c_str()));
        } else {
            out.emplace_back(id, e);
        }
    }
    return out;
}

// ---------------------------------------------------------------- the pass

void SlowDisk::checkSlowDisk() {
    // Failed initialisation ends this pass before the table is refreshed, so restored marks are
    // not applied until the parameters load.
    auto& p = slowSt().param;
    if (!p.isInit) {
        auto r = p.initParam();
        if (!r.first) {
            LOG_ERROR(libLog(), r.second);
            return;
        }
    }
    refreshSlowDiskInfoDict();
    // Working on a copy leaves the table unlocked during sampling, so status queries and drive
    // removals are not held up for minutes.
    SlowTable copy = getTableCopy();
    if (copy.empty()) return;
    SlowTable left = checkDiskStatus(copy);
    std::vector<std::string> names;
    for (const auto& [id, e] : left) names.push_back(id + "(" + e.driveName.value_or("") + ")");
    LOG_DEBUG(libLog(), "Slow disk check start, Drive list is: " + text::join(names, ", "));
    if (left.empty()) return;
    checkProcess(left);
}

void SlowDisk::checkProcess(const SlowTable& entries) {
    // State shared by the loop and its sample threads. The mutex guards stats and next; empty is
    // atomic because the loop reads it without the mutex.
    struct Pass {
        std::mutex m;
        std::condition_variable cv;
        StatTable stats;
        // Number of the sample whose turn it is; a thread started as sample k waits until this
        // equals k.
        int next = 0;
        std::atomic<bool> empty{false};
    };
    auto pass = std::make_shared<Pass>();
    for (const auto& [id, e] : entries) {
        // Entries with the same device name share one record, and the first media type found for
        // it is kept.
        auto& rec = pass->stats[*e.driveName];
        if (!rec.mediaType) rec.mediaType = e.mediaType;
    }
    const SlowDiskParam p = slowSt().param;
    // The monitor's stop ends the sampling at once; a sample not taken by
    // then is dropped and nothing of the cut period is judged or logged.
    auto ctx = AgentContext::current();
    Interrupt& stop = ctx->timerPassStop;
    std::vector<std::thread> samples;
    double elapsed = 0;
    int k = 0;
    // Counts nominal intervals, not measured time. With 300 and 3 the loop starts samples at 0, 3,
    // ... 300, which makes 101; the first one merely primes the counters, leaving at most 100 to
    // judge against the decisive count of 50.
    while (!pass->empty && elapsed <= p.periodSecond) {
        // Each sample has its own thread, so a slow counter read does not delay the start of the
        // next one.
        auto sample = threads::tryStart([this, pass, k, ctx] {
            std::unique_lock<std::mutex> g(pass->m);
            // Samples apply to the table one at a time, in the order they were started.
            pass->cv.wait(g, [&] { return pass->next == k; });
            // Exceptions must be caught before the turn is passed on, or the samples behind this
            // one would wait forever. After a stop, waiting samples skip the read but still pass
            // the turn.
            try {
                if (!pass->stats.empty() && !ctx->timerPassStop.triggered()) getIOStatus(pass->stats);
            } catch (const std::exception& e) {
                const std::string msg = text::format("Failed to get IO stat, reason is %s.", e.what());
                if (needLog(msg)) LOG_INFO(libLog(), msg);
            } catch (...) {
                if (needLog("Failed to get IO stat, reason is unknown.")) LOG_INFO(libLog(), "Failed to get IO stat, reason is unknown.");
            }
            pass->empty = pass->stats.empty();
            ++pass->next;
            pass->cv.notify_all();
        });
        if (!sample) {
            // No thread for this sample: the pass ends with what was sampled.
            if (needLog("Failed to start an IO stat sample.")) LOG_ERROR(libLog(), "Failed to start an IO stat sample.");
            break;
        }
        samples.push_back(std::move(*sample));
        // Advanced after a successful start alone, so the turn numbers have no gap.
        ++k;
        elapsed += p.intervalSecond;
        if (Clock::get()->waitFor(p.intervalSecond, &stop)) break;
    }
    // After the joins no thread uses the statistics any more, so they can be read below without
    // the mutex.
    for (auto& t : samples) t.join();
    if (stop.triggered()) {
        LOG_DEBUG(libLog(), text::format("Slow disk check stopped after %d samples.", k));
        return;
    }
    // What is left are the disks not found slow; the slow ones were erased during sampling, as
    // were devices that stopped reporting counters.
    for (const auto& [name, rec] : pass->stats) analyzeCheckResult(name, rec);
}

void SlowDisk::getIOStatus(StatTable& stats) {
    try {
        if (!getDiskIOStat(stats)) return;
    } catch (const std::exception& e) {
        const std::string msg = text::format("Failed to get IO stat, reason is %s.", e.what());
        if (needLog(msg)) LOG_INFO(libLog(), msg);
        return;
    }
    // Averages are taken over all disks before any is judged, so disks of one media type are
    // measured against the same figures within a sample. If one disk lacks a previous reading,
    // nobody gets a risk count for this sample.
    auto avg = calcAvgValue(stats);
    if (!avg) return;
    for (auto it = stats.begin(); it != stats.end();) {
        auto& rec = it->second;
        LOG_DEBUG(libLog(), text::format("The disk %s statistic info:%s,%s,%s,%s,%s", it->first.c_str(),
                                         num(rec.util).c_str(), num(rec.svcTm).c_str(), num(rec.iops).c_str(),
                                         text::pyRepr(slowOptJson(rec.mediaType)).c_str(),
                                         text::pyRepr(Json(std::vector<int>(rec.riskValueCount.begin(), rec.riskValueCount.end()))).c_str()));
        bool slow;
        if (rec.mediaType == "HDD") {
            calcRiskValue(rec, avg->hddSvcTm, avg->hddUtil);
            slow = calcCheckResult(it->first, stats);
        } else {
            calcRiskValue(rec, avg->ssdSvcTm, avg->ssdUtil);
            slow = calcCheckResultBySSD(it->first, stats);
        }
        // A slow disk leaves the pass at once and no longer raises the averages its peers are
        // compared with.
        it = slow ? stats.erase(it) : std::next(it);
    }
}

std::optional<SlowDisk::TotalAvgObj> SlowDisk::calcAvgValue(StatTable& stats) {
    const auto& p = slowSt().param;
    std::vector<double> hddUtil, hddSvc, ssdUtil, ssdSvc;
    bool primed = false;
    try {
        for (auto& [name, rec] : stats) {
            auto cur = rec.currentData;
            auto prev = rec.previousData;
            // Stored before the check below, so that a first reading becomes the base for the next
            // sample.
            rec.previousData = cur;
            if (!prev || !cur) {
                primed = true;
                continue;
            }
            const double busy = static_cast<double>((*cur)[0] - (*prev)[0]);
            // Requests completed since the last reading plus those in progress now, so a disk busy
            // with unfinished requests still gets a service time.
            const double ios = static_cast<double>((*cur)[1] + (*cur)[2] - (*prev)[1]);
            const bool hdd = rec.mediaType == "HDD";
            // Busy milliseconds as a percentage of the interval, rounded up. With 3 seconds, 1500
            // ms busy and 10 requests, util is 50, iops is 4 and svcTm is 150.
            rec.util = std::ceil(busy / (p.intervalSecond * 1000) * 100);
            (hdd ? hddUtil : ssdUtil).push_back(rec.util);
            rec.iops = std::ceil(ios / p.intervalSecond);
            // Avoids a division by zero. An idle disk still counts in the peer average of util,
            // but not in that of service time.
            if (ios == 0) {
                rec.svcTm = 0;
                LOG_DEBUG(libLog(), text::format("Drive: %s IO difference is 0.", name.c_str()));
                continue;
            }
            rec.svcTm = std::ceil(busy / ios);
            (hdd ? hddSvc : ssdSvc).push_back(rec.svcTm);
        }
    } catch (const std::exception& e) {
        const std::string msg = text::format("Failed to calculate the average, reason is %s.", e.what());
        if (needLog(msg)) LOG_EXCEPTION(libLog(), msg);
    }
    if (primed) return std::nullopt;
    TotalAvgObj avg;
    avg.hddUtil = calcTotAvg(hddUtil);
    avg.hddSvcTm = calcTotAvg(hddSvc);
    avg.ssdUtil = calcTotAvg(ssdUtil);
    avg.ssdSvcTm = calcTotAvg(ssdSvc);
    return avg;
}

// Drops the lowest and the highest value, so one extreme disk does not shift the average it is
// compared with. At least four values are needed: 1, 2, 3 and 100 give (2 + 3) / 2, rounded up to
// 3. With fewer values, or with slowDriveLimit off, -1 switches the peer comparison off.
double SlowDisk::calcTotAvg(std::vector<double> values) const {
    if (values.size() <= static_cast<size_t>(PEER_MIN) || !slowSt().param.slowDriveLimit) return -1;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (size_t i = 1; i + 1 < values.size(); ++i) sum += values[i];
    return std::ceil(sum / static_cast<double>(values.size() - 2));
}

// Adds one to exactly one level, testing from worst to best. With the defaults, a service time of
// 160 ms against a peer average of 40 misses Critical and High, which need 5 * 40 = 200, but meets
// Medium with 3 * 40 = 120. Without an average the bound alone decides, and the same 160 is
// Critical.
void SlowDisk::calcRiskValue(DiskStat& rec, double svcTmAvg, double utilAvg) const {
    const auto& p = slowSt().param;
    auto svcTest = [&](double bound, double times) {
        // Few requests give a weak average, so a service time below 100 ms is ignored at a low I/O
        // rate; from 100 ms on it counts at any rate.
        if (rec.svcTm < SKIP_SVC_TM_MS && rec.iops < p.ioLimitPerSec) return false;
        if (rec.svcTm <= bound) return false;
        if (svcTmAvg == -1) return true;
        return rec.svcTm >= svcTmAvg * times;
    };
    auto utilTest = [&](double bound, double times) {
        if (rec.util <= bound) return false;
        if (utilAvg == -1) return true;
        return rec.util >= utilAvg * times;
    };
    Level level = Free;
    if (svcTest(p.svcTmIntervalMsCritical, p.svcTmTimesHigh))
        level = Critical;
    else if (svcTest(p.svcTmIntervalMsHigh, p.svcTmTimesHigh))
        level = High;
    else if (svcTest(p.svcTmIntervalMsMedium, p.svcTmTimesMedium) || utilTest(p.utilIntervalMedium, p.utilTimesLow))
        level = Medium;
    else if (svcTest(p.svcTmIntervalMsLow, p.svcTmTimesLow) || utilTest(p.utilIntervalLow, p.utilTimesMedium))
        level = Low;
    ++rec.riskValueCount[level];
}

// Marks the first entry with this device name. If the entry has vanished since the pass began,
// nothing happens.
void SlowDisk::markSlow(const std::string& name) {
    auto& s = slowSt();
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> g(s.tableLock);
        for (auto& [entryId, e] : s.SlowDiskInfoDict) {
            if (e.driveName != name) continue;
            e.isSlowDisk = 1;
            id = entryId;
            break;
        }
    }
    // Called after the table lock is released, so the resource refresh does not run under it.
    if (!id.empty()) diskdetect::refreshResource(id, "SlowDisk");
}

// For HDDs only Critical samples count. They add up over the pass and need not be consecutive;
// true tells getIOStatus to erase the record.
bool SlowDisk::calcCheckResult(const std::string& name, const StatTable& stats) const {
    auto it = stats.find(name);
    if (it == stats.end()) {
        LOG_DEBUG(libLog(), name + " Risk statistic data is not found.");
        return false;
    }
    const auto& c = it->second.riskValueCount;
    if (c[Critical] < slowSt().param.riskValueCount) return false;
    const_cast<SlowDisk*>(this)->markSlow(name);
    LOG_WARNING(libLog(), text::format("%s is a slow Disk, risk value critical count is %d", name.c_str(), c[Critical]));
    return true;
}

// SSDs are judged more strictly: High samples count as well, so 20 Critical and 30 High reach the
// default 50, which would not be enough for an HDD.
bool SlowDisk::calcCheckResultBySSD(const std::string& name, const StatTable& stats) const {
    auto it = stats.find(name);
    if (it == stats.end()) {
        LOG_DEBUG(libLog(), name + " Risk statistic data is not found.");
        return false;
    }
    const auto& c = it->second.riskValueCount;
    if (c[Critical] + c[High] < slowSt().param.riskValueCount) return false;
    const_cast<SlowDisk*>(this)->markSlow(name);
    LOG_WARNING(libLog(), text::format("%s is a slow Disk, risk value critical count is %d, high count is %d.",
                                       name.c_str(), c[Critical], c[High]));
    return true;
}

// Sums the counts from the worst level down until the decisive count is reached. With 10 Critical,
// 20 High and 25 Medium the sums are 10, 30 and 55, so against 50 the disk gets riskMedium. Below
// the count at all four levels it gets riskFree.
double SlowDisk::analyzeCheckResult(const std::string& name, const DiskStat& rec) const {
    const auto& p = slowSt().param;
    const auto& c = rec.riskValueCount;
    const double n = p.riskValueCount;
    double level = p.riskFree;
    if (c[Critical] >= n)
        level = p.riskCritical;
    else if (c[Critical] + c[High] >= n)
        level = p.riskHigh;
    else if (c[Critical] + c[High] + c[Medium] >= n)
        level = p.riskMedium;
    else if (c[Critical] + c[High] + c[Medium] + c[Low] >= n)
        level = p.riskLow;
    const std::string msg = text::format(
        "The disk %s risk value is :%s, risk info is :[criticalRisk:%d,highRisk:%d,mediumRisk:%d,lowRisk:%d,riskFree:%d]",
        name.c_str(), num(level).c_str(), c[Critical], c[High], c[Medium], c[Low], c[Free]);
    if (needLog(msg, 86400))
        LOG_INFO(libLog(), msg);
    else
        LOG_DEBUG(libLog(), text::format(" The log %s is no need to print it.", msg.c_str()));
    return level;
}

// ---------------------------------------------------------------- counters

std::string SlowDisk::diskStatsPattern(const StatTable& stats) {
    std::string alt;
    // Names are escaped so that special characters in them match literally. The blank required
    // after the name keeps sda from matching the line of sda1.
    for (const auto& [name, rec] : stats) alt = alt + "|(?:" + text::Regex::escape(name) + ")";
    if (!alt.empty()) alt.erase(0, 1);
    // Two numbers, the name and eleven numbers make the 14 fields storeDiskStats asks for. There
    // is no end anchor, so further columns are ignored.
    return "^(?: +\\d+){2} +(?:" + alt + ")(?: +\\d+){11}";
}

// Replaces currentData with new counters and leaves previousData to calcAvgValue, which forms the
// differences.
bool SlowDisk::storeDiskStats(StatTable& stats, const std::string& output) {
    const text::Regex line(diskStatsPattern(stats));
    std::map<std::string, std::array<long long, 3>> fresh;
    for (const auto& l : text::splitLines(output)) {
        auto m = line.search(l);
        if (!m) continue;
        auto f = text::split(m->group(0));
        if (f.size() < 14) continue;
        auto v = [&](size_t i) { return text::parseInt(f[i - 1]).value_or(0); };
        // Fields are counted from 1: busy milliseconds, completed reads plus writes, and requests
        // in progress. calcAvgValue relies on this order.
        fresh[f[2]] = {v(13), v(4) + v(8), v(12)};
    }
    // With no matching line the table is emptied, which makes checkProcess end its sampling loop.
    if (fresh.empty()) {
        stats.clear();
        return false;
    }
    for (auto it = stats.begin(); it != stats.end();) {
        auto f = fresh.find(it->first);
        if (f == fresh.end()) {
            // A device without a line has no new counters; keeping it would compare the old
            // reading with itself.
            it = stats.erase(it);
            continue;
        }
        it->second.currentData = f->second;
        ++it;
    }
    return true;
}

// Base version without a counter source: false makes getIOStatus return before anything is
// calculated, so no risk is counted.
bool SlowDisk::getDiskIOStat(StatTable& stats) {
    LOG_DEBUG(libLog(), "getDiskIOStat: " + std::to_string(stats.size()) + " drives");
    return false;
}

// The base version sets no limit, so checkDiskStatus excludes no drive on this ground.
bool SlowDisk::checkSystemLimit(const std::string& driveName) {
    LOG_DEBUG(libLog(), "checkSystemLimit: " + driveName);
    return false;
}
