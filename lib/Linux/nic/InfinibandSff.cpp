/*
 * Reads the transceiver data of InfiniBand ports with the mlxlink tool and serves it from a
 * class-wide cache keyed by port id. A transceiver read of a port without a cached entry runs the
 * tool itself and waits for it; later reads answer from the cache and start a refresh on a
 * detached thread. The diagnostics model takes its values from that cache and, if a module is
 * present, then runs a transceiver read to have the entry renewed. One mutex guards the cache and
 * another the refresh marks and counter, and neither is held while the tool runs.
 */
#include "lib/Linux/nic/InfinibandSff.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/Sff.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/nic/Infiniband.h"
#include "lib/common/nic/InfinibandSff.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace Linux {

namespace {

// Within this span after a check, the remembered answer is used, whether the tool was found or
// not.
constexpr double TOOL_CHECK_INTERVAL = 60;

// Class-wide state, shared with the background refresh threads.
struct SffState {
    std::mutex threadLock;  // guards the cache
    // A missing entry means nothing has been stored for the port, and an empty object means the
    // tool reported no cable. Both make the next transceiver read run the tool in the foreground.
    std::map<std::string, Json> infinibandSffDict;
    std::mutex threadsMutex;  // guards the marks and the count of running refreshes
    // One mark per port, true while its refresh runs. Shared ownership lets a running refresh
    // clear its own mark even if the map entry is gone by then.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> infinibandSffThreads;
    // Raised under the same lock that sets a mark and lowered when that refresh finishes.
    int running = 0;
    std::condition_variable idle;
    std::atomic<bool> isToolExist{false};
    // The far negative start makes the first check due whatever the clock shows.
    std::atomic<double> lastCheckToolTime{-1e300};
};

// Handed out as a shared pointer, so that a refresh thread holding a copy keeps the state alive
// while it still needs it.
std::shared_ptr<SffState> ibSffState() {
    static auto s = std::make_shared<SffState>();
    return s;
}

void storeEntry(const std::string& portId, Json entry) {
    auto st = ibSffState();
    std::lock_guard<std::mutex> g(st->threadLock);
    // Replaces the whole entry; values missing from the new one do not survive from the old.
    st->infinibandSffDict[portId] = std::move(entry);
}


// Keys of the diagnostics document, all reset to null at each read. getAllInfo drops decoded
// values that have no attribute, so a new diagnostic value needs its key here too.
const std::vector<const char*>& diagDocumentKeys() {
    static const std::vector<const char*> keys = {
        SffAttr::IsSffExist, SffAttr::NICName, SffAttr::DriverName, "typeEnumVal", SffAttr::ChannelNum,
        SffAttr::TempCurrentCelsius, SffAttr::VccCurrentVolts, SffAttr::TxBiasCurrentMilliampere,
        SffAttr::TxPowerCurrentMilliwatt, SffAttr::RxPowerCurrentMilliwatt,
        "TempHighAlarmCelsius", "TempLowAlarmCelsius", "TempHighWarnCelsius", "TempLowWarnCelsius",
        "VccHighAlarmVolts", "VccLowAlarmVolts", "VccHighWarnVolts", "VccLowWarnVolts",
        "RxPowerHighAlarmMilliwatt", "RxPowerLowAlarmMilliwatt", "RxPowerHighWarnMilliwatt", "RxPowerLowWarnMilliwatt",
        "TxPowerHighAlarmMilliwatt", "TxPowerLowAlarmMilliwatt", "TxPowerHighWarnMilliwatt", "TxPowerLowWarnMilliwatt",
        "TxBiasHighAlarmMilliampere", "TxBiasLowAlarmMilliampere", "TxBiasHighWarnMilliampere",
        "TxBiasLowWarnMilliampere"};
    return keys;
}

// Gives null for a missing key as well as for a non-object, so lookups can be nested without
// checking each level.
Json member(const Json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool runs
// ---------------------------------------------------------------------------

bool InfinibandSff::checkTool() {
    auto st = ibSffState();
    const double now = Clock::get()->monotonic();
    if (now - st->lastCheckToolTime.load() < TOOL_CHECK_INTERVAL) return st->isToolExist;
    Json ret = execCommand({"mlxlink", "-v"});
    // A failed run is remembered as well, so a newly installed tool is noticed at the first check
    // after the interval.
    st->isToolExist = ret[0] == 0;
    // Stored after the result, so a thread that sees the new time also sees the answer belonging
    // to it.
    st->lastCheckToolTime = now;
    return st->isToolExist;
}

// Returns a pair: 0 with the parsed JSON object, or 1 with an error text. The tail holds the
// options that follow the device argument.
Json InfinibandSff::runTool(const std::string& portId, const std::vector<std::string>& tail) {
    if (!checkTool()) return pair(1, "Command <mlxlink> not found.");
    // The second part is the function's own address: "0000:00:01.0_0000:01:00.0_1" addresses the
    // device "0000:01:00.0".
    auto parts = text::split(portId, "_");
    // Only a PCI address reaches the tool as its device argument.
    if (parts.size() < 2 || !Linux::BaseLibClass::isPciAddress(parts[1]))
        return pair(1, "Failed to get sff info for Non-compliant BDF " + portId);
    std::vector<std::string> argv = {"mlxlink", "-d", parts[1]};
    argv.insert(argv.end(), tail.begin(), tail.end());
    Json ret = execCommand(argv);
    const std::string out = ret[1].is_string() ? ret[1].get<std::string>() : std::string();
    if (ret[0] != 0) {
        // The tool's output has to stay in this text, because refreshPort and getAllInfo search it
        // for NO_CABLE.
        const std::string msg = text::format("Failed to get sff info for %s, exit code: %d, output: %s", portId.c_str(),
                                             ret[0].is_number_integer() ? ret[0].get<int>() : -1, out.c_str());
        LOG_DEBUG(libLog(), msg);
        return pair(1, msg);
    }
    Json checked = CommonMethods::checkJsonData(Json(out));
    if (checked[0] != 0) return pair(1, checked[1]);
    // Valid JSON that is not an object, such as a list, is refused, so on success callers have an
    // object to look into.
    if (!checked[1].is_object()) return pair(1, "Request data is not json.");
    return pair(0, checked[1]);
}

bool InfinibandSff::isKnownPort(const std::string& portId) {
    // A port already in the map is answered without a list read; an unknown id costs one on each
    // call.
    if (::Infiniband::getHcaNameByBDF(portId)) return true;
    // The map is built by list reads: a fresh one now, in case none ran yet
    // (not from the cache, which would take the list's pending events as
    // read by the BMC).
    LibAdapter::getResourceInfo("Infiniband", "All", true, false);
    // The second lookup sees the map as the list read left it, and its answer is final.
    return ::Infiniband::getHcaNameByBDF(portId).has_value();
}

// ---------------------------------------------------------------------------
// Refresh
// ---------------------------------------------------------------------------

Json InfinibandSff::refreshPort(const std::string& portId) {
    using R = InfinibandSffRules;
    Json ret = runTool(portId, {"--cable", "--ddm", "--show_module", "--json"});
    if (ret[0] != 0) {
        // A missing cable empties the cached entry, so old module data is no longer served. Other
        // failures leave the cached entry as it is.
        if (ret[1].is_string() && text::contains(ret[1].get<std::string>(), NO_CABLE)) storeEntry(portId, Json::object());
        return ret;
    }
    const Json& doc = ret[1];
    auto nic = ::Infiniband::getNicNameByBDF(portId);
    // Set before the first early exit, so each stored entry names the interface, or null if the
    // port has none.
    Json entry = {{SffAttr::NICName, nic ? Json(*nic) : Json(nullptr)}};
    const Json result = member(doc, "result");
    const Json output = member(result, "output");
    // Captures the entry by reference, so each exit stores whatever has been filled in up to that
    // point.
    auto done = [&] {
        storeEntry(portId, entry);
        return pair(0, entry);
    };
    // The entry then holds just the interface name. It is not empty, so the next read takes it
    // from the cache and refreshes in the background.
    if (!output.is_object() || !output.contains("Supported Info")) {
        LOG_DEBUG(libLog(), "can not get right show module json");
        return done();
    }
    const Json& moduleInfo = R::need(output, "Module Info");
    const Json identifier = member(moduleInfo, "Identifier");
    if (identifier == "N/A") {
        entry[SffAttr::IsSffExist] = false;
        return done();
    }
    const Json& cableType = R::need(moduleInfo, "Cable Type");
    const std::string cable = cableType.is_string() ? cableType.get<std::string>() : "";
    // Anything not described as optical counts as no transceiver: a type such as "Passive copper
    // cable" contains neither word. The match is case-sensitive, hence the two spellings.
    if (!text::contains(cable, "optics") && !text::contains(cable, "Optical")) {
        entry[SffAttr::IsSffExist] = false;
        return done();
    }
    entry[SffAttr::IsSffExist] = true;
    entry[SffAttr::TypeMatch] = true;
    entry[SffAttr::type] = identifier;
    entry[SffAttr::SerialNumber] = member(moduleInfo, "Vendor Serial Number");
    entry[SffAttr::PartNumber] = member(moduleInfo, "Vendor Part Number");
    entry[SffAttr::VendorName] = member(moduleInfo, "Vendor Name");
    const Json wavelength = member(moduleInfo, "Wavelength [nm]");
    // A value of 850 becomes "850nm"; without a wavelength the text is just "nm".
    entry[SffAttr::Wavelength] = (wavelength.is_null() ? std::string() : text::pyStr(wavelength)) + "nm";

    const Json& operational = R::need(output, "Operational Info");
    const Json& width = R::need(operational, "Width");
    // Takes the lane count from the width: "4x" gives 4. Without digits, or with more than six,
    // the entry is stored without channel count, speed match and diagnostics; the limit also keeps
    // stoll in range.
    auto lanes = width.is_string() ? text::firstDigits(width.get<std::string>()) : std::nullopt;
    if (!lanes || lanes->size() > 6) return done();
    const long long channels = std::stoll(*lanes);
    entry[SffAttr::ChannelNum] = channels;

    const Json& supported = output["Supported Info"];
    // The enabled speed classes: the "(Ext.)" list stands in only when the
    // first is absent or empty; with neither the speed matches nothing.
    auto valuesOf = [&](const char* key) {
        const Json list = member(supported, key);
        const Json values = list.is_object() ? member(list, "values") : Json(nullptr);
        return values.is_array() ? values : Json::array();
    };
    Json values = valuesOf("Enabled Link Speed");
    if (values.empty()) values = valuesOf("Enabled Link Speed (Ext.)");
    const Json speed = member(operational, "Speed");
    const std::string speedText = speed.is_string() ? speed.get<std::string>() : "";
    // The class is the text after the last dash: in "IB-EDR" the dash is at index 2, so the text
    // from index 3, "EDR", is compared. Without a dash the whole text is used.
    const std::string speedClass = speedText.substr(speedText.rfind('-') == std::string::npos ? 0 : speedText.rfind('-') + 1);
    bool match = false;
    if (values.is_array())
        for (const auto& v : values) match = match || v == speedClass;
    entry[SffAttr::SpeedMatch] = match;

    // If the cached entry has a transceiver type and the same serial number, the module has not
    // been swapped. Its type, date, medium and speed are then carried over, which saves the extra
    // tool runs that read the module memory.
    auto cached = getSffCacheInfo(portId);
    const Json cachedType = cached ? member(*cached, SffAttr::TransceiverType) : Json(nullptr);
    if (cachedType.is_string() && !cachedType.get<std::string>().empty() &&
        member(*cached, SffAttr::SerialNumber) == entry[SffAttr::SerialNumber]) {
        for (const char* k : {SffAttr::TransceiverType, SffAttr::ManufactureDate, SffAttr::MediumMode, SffAttr::speed})
            entry[k] = member(*cached, k);
    } else {
        // Reads 90 bytes of page 0 from the given offset with another tool run. A failed run gives
        // nothing, while a successful one without the expected member gives a JSON null.
        auto readMemory = [&](int offset) -> std::optional<Json> {
            Json mem = runTool(portId, {"--cable", "--read", "--page", "0", "--offset", std::to_string(offset),
                                        "--length", "90", "--json"});
            if (mem[0] != 0) return std::nullopt;
            return member(member(member(mem[1], "result"), "output"), "Cable Read Output");
        };
        R::decodeTransceiverType(entry, moduleInfo, operational, readMemory, portId);
    }
    // Diagnostics are decoded anew on each refresh, unlike the module values above, which may come
    // from the cache.
    entry[SffAttr::DiagnosticInfo] = R::decodeDiagnostics(output, channels);
    entry[SffAttr::DiagnosticStatus] = R::decodeStatus(output, channels);
    return done();
}

// Returns a copy, so the caller works on it without the lock while a refresh may replace the
// entry.
std::optional<Json> InfinibandSff::getSffCacheInfo(const std::string& portId) {
    auto st = ibSffState();
    std::lock_guard<std::mutex> g(st->threadLock);
    auto it = st->infinibandSffDict.find(portId);
    if (it == st->infinibandSffDict.end()) return std::nullopt;
    return it->second;
}

void InfinibandSff::startBackgroundRefresh(const std::string& portId) {
    auto st = ibSffState();
    auto mark = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard<std::mutex> g(st->threadsMutex);
        // The lookup creates a null mark for a port seen for the first time, hence the pointer
        // test. Testing and setting under one lock keeps two readers from both starting a refresh
        // of the same port.
        auto& last = st->infinibandSffThreads[portId];
        if (last && *last) return;  // the last refresh of this port still runs
        last = mark;
        ++st->running;
    }
    // Must run once for each counted refresh, whether it succeeds, fails or does not start.
    // Otherwise the mark would stay true, the port would get no further background refresh, and a
    // wait for the count to reach zero would not end.
    auto finish = [st, mark] {
        *mark = false;
        std::lock_guard<std::mutex> g(st->threadsMutex);
        --st->running;
        st->idle.notify_all();
    };
    try {
        // Exceptions are caught inside the thread function, so that the finishing step is reached
        // after a failed decode too. The port id is captured by value because the caller's string
        // may be gone before the thread runs.
        const bool started = threads::tryStartDetached([portId, finish] {
            try {
                Json ret = refreshPort(portId);
                if (ret[0] != 0) LOG_DEBUG(libLog(), text::format("Refresh of %s failed.", portId.c_str()));
            } catch (const std::exception& e) {
                LOG_DEBUG(libLog(), text::format("Refresh of %s failed: %s", portId.c_str(), e.what()));
            } catch (...) {
                LOG_DEBUG(libLog(), text::format("Refresh of %s failed.", portId.c_str()));
            }
            finish();
        });
        // The thread function does not run in this case, so the mark and the count are taken back
        // here.
        if (!started) {
            LOG_ERROR(libLog(), text::format("Failed to start the refresh of %s: no thread could be started.",
                                             portId.c_str()));
            finish();
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to start the refresh of %s: %s", portId.c_str(), e.what()));
        finish();
    }
}

void InfinibandSff::waitForRefreshesForTest() {
    auto st = ibSffState();
    std::unique_lock<std::mutex> g(st->threadsMutex);
    // Waits until the count is zero, checking it again after each wake-up because other refreshes
    // may still be running.
    st->idle.wait(g, [&] { return st->running == 0; });
}

void InfinibandSff::resetForTest() {
    // Comes first, since a refresh still running could store its entry after the cache was
    // cleared.
    waitForRefreshesForTest();
    auto st = ibSffState();
    {
        std::lock_guard<std::mutex> g(st->threadLock);
        st->infinibandSffDict.clear();
    }
    {
        std::lock_guard<std::mutex> g(st->threadsMutex);
        st->infinibandSffThreads.clear();
    }
    st->isToolExist = false;
    // Makes the next tool check due at once.
    st->lastCheckToolTime = -1e300;
}

// ---------------------------------------------------------------------------
// InfinibandSff
// ---------------------------------------------------------------------------

InfinibandSff::InfinibandSff() : ::BaseLibClass(Bare{}) {
    // Each key starts as null, so a failed read still shows the complete document.
    setAttr(SffAttr::IsSffExist, Json(nullptr));
    for (const char* k : SffAttr::sffDocumentKeys) setAttr(k, Json(nullptr));
}

const MethodTable& InfinibandSff::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &InfinibandSff::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &InfinibandSff::getDynamicInfo, 0, 1);
    return t;
}

void InfinibandSff::fill(const Json& entry) {
    // Goes by the attributes of this object, not by the entry: entry members without an attribute
    // are left out, and attributes missing from the entry keep their value.
    for (const auto& name : attrNames())
        if (entry.is_object() && entry.contains(name)) setAttr(name, entry[name]);
}

Json InfinibandSff::getDynamicInfo(const CallArgs& args) { return getAllInfo(args); }

Json InfinibandSff::getAllInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    const std::string portId = idJson.get<std::string>();
    if (!isKnownPort(portId)) return resourceNotExist();
    auto entry = getSffCacheInfo(portId);
    // With nothing to show yet, the tool runs in this call and the reader waits for it.
    if (!entry || entry->empty()) {
        Json ret = refreshPort(portId);
        if (ret[0] != 0) {
            // Just a missing cable is reported as no transceiver. After other failures the value
            // stays null, meaning not known, and the read still ends normally.
            if (ret[1].is_string() && text::contains(ret[1].get<std::string>(), NO_CABLE))
                setAttr(SffAttr::IsSffExist, false);
            return nullptr;
        }
        fill(ret[1]);
        return nullptr;
    }
    // The document gets the cached values; what the refresh started next finds is seen by a later
    // read.
    fill(*entry);
    startBackgroundRefresh(portId);
    return nullptr;
}

// ---------------------------------------------------------------------------
// InfinibandSffDiag
// ---------------------------------------------------------------------------

InfinibandSffDiag::InfinibandSffDiag() : ::BaseLibClass(Bare{}) { empty(); }

const MethodTable& InfinibandSffDiag::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &InfinibandSffDiag::getAllInfo, 0, 1);
    return t;
}

void InfinibandSffDiag::empty() {
    for (const char* k : diagDocumentKeys()) setAttr(k, Json(nullptr));
}

Json InfinibandSffDiag::getAllInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    // Clears the values of an earlier read of this object, so a module removed since then leaves
    // none behind.
    empty();
    auto entry = InfinibandSff::getSffCacheInfo(idJson.get<std::string>());
    // With nothing cached, the document stays all null and no refresh is started from here; the
    // entry has to come from a transceiver read.
    if (!entry || entry->empty()) return nullptr;
    // False, null and a missing member all count as no transceiver.
    if (member(*entry, SffAttr::IsSffExist) != true) {
        setAttr(SffAttr::IsSffExist, false);
        return nullptr;
    }
    setAttr(SffAttr::IsSffExist, true);
    setAttr(SffAttr::ChannelNum, member(*entry, SffAttr::ChannelNum));
    setAttr(SffAttr::NICName, member(*entry, SffAttr::NICName));
    // The members of the diagnostics object become attributes of the document itself, as far as it
    // has an attribute of that name.
    const Json info = member(*entry, SffAttr::DiagnosticInfo);
    if (info.is_object())
        for (auto it = info.begin(); it != info.end(); ++it)
            if (hasAttr(it.key())) setAttr(it.key(), it.value());
    // Keeps the cache fresh: the transceiver read starts a background
    // refresh unless one runs; its document is not used.
    InfinibandSff sff;
    // Runs after the values were copied, so the refresh it starts does not change this document.
    sff.getAllInfo(args);
    return nullptr;
}

}  // namespace Linux

void registerInfinibandSffClasses(ClassRegistry& registry) {
    registry.add<Linux::InfinibandSff>("lib.Linux.nic.InfinibandSff.InfinibandSff");
    registry.add<Linux::InfinibandSffDiag>("lib.Linux.nic.InfinibandSff.InfinibandSffDiag");
}
