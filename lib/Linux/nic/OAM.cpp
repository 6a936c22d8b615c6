/*
 * Runs link detection on the configured ports through OAMCLib and publishes state and packet
 * counters per port. OAMCfg opens the library on START and applies a PATCH by checking, storing,
 * stopping and starting, bringing back the old file and ports if the start fails. The static
 * startOAM and stopOAM do the port work and share the list of running indexes through ::OAMCfg,
 * which OAM::refresh consults before it reads a port. refresh keeps the last counters in stat_
 * under mutex_; OAMStatistics takes them from a copy of that OAM object and asks the library
 * itself only when there are none.
 */
#include "lib/Linux/nic/OAM.h"

#include <algorithm>

#include "bin/ObjectOwner.h"

#include "bin/LibAdapter.h"
#include "bin/TimerAction.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/nic/Nic.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace Linux {

namespace {

// The attributes that OAM::empty() sets to null. IsOAMEnabled is left out on purpose of that
// method: it has to survive the clearing.
const char* const OAM_DOC_KEYS[] = {"NICName", "NICIndex", "OAMDiscoveryState", "OAMPktState", "OAMLostLinkState"};
// Position matters: entry i names counter i of the library's record, so counters[0] becomes
// OAMSendPktCnt and counters[8] becomes OAMErrPktCnt.
const char* const STAT_KEYS[] = {"OAMSendPktCnt",  "OAMSendShortPktCnt",  "OAMSendMiddlePktCnt",
                                 "OAMSendLongPktCnt", "OAMRecvPktCnt",     "OAMRecvShortPktCnt",
                                 "OAMRecvMiddlePktCnt", "OAMRecvLongPktCnt", "OAMErrPktCnt"};
// Guards the unchecked STAT_KEYS[i] in OAMStatistics::fill. It compares the number of names only;
// a swapped order would still compile.
static_assert(std::size(STAT_KEYS) == OAMCLib::STATISTIC_COUNTERS);


// A copy of another model's collector, never the live object that its timer
// writes.
template <class C = AttrObject>
std::shared_ptr<C> objectOf(const std::string& model, const std::string& id) {
    // Only the first item level is given, because these models are looked up by port id alone.
    ItemLevels items{Json(id), nullptr, nullptr, nullptr};
    return owner::snapshot<C>(model, items);
}

// An interface index as the library takes it, or nothing.
std::optional<uint32_t> indexOf(const Json& v) {
    // Null, text and fractions give nothing, so a port without a usable index never reaches the
    // library. The range test comes before the cast, which would otherwise wrap: 4294967295
    // passes, while -1 and 4294967296 are refused.
    if (!v.is_number_integer()) return std::nullopt;
    const long long i = v.get<long long>();
    if (i < 0 || i > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(i);
}

bool linkUp(const AttrObject& port) { return port.attrOr("LinkStatus") == ::Nic::nicLinkUp; }

// Leaves the running list alone. Both callers hand over what takeRunningIdxList() gave them.
void stopPorts(const std::vector<uint32_t>& idxList) {
    for (uint32_t idx : idxList) OAMCLib::libTrevoUnregister(idx);
}

Json idxText(const std::vector<uint32_t>& idxList) {
    Json l = Json::array();
    for (uint32_t i : idxList) l.push_back(i);
    return l;
}

}  // namespace

// ---------------------------------------------------------------------------
// OAMCfg (model "OAMConfig")
// ---------------------------------------------------------------------------

const MethodTable& OAMCfg::methods() const {
    // Built once, on the first call, and shared by all instances. Starting from the common class's
    // table keeps its methods reachable beside the three added here.
    static const MethodTable t = MethodTable::inherit(::OAMCfg::methods())
                                     .request("startRequest", &OAMCfg::startRequest, 0, 0)
                                     .request("stopRequest", &OAMCfg::stopRequest, 0, 0)
                                     .request("patchRequest", &OAMCfg::patchRequest, 0, 1);
    return t;
}

Json OAMCfg::startRequest(const CallArgs&) {
    Json ret = initOAMCfg();
    // The library is opened only after the configuration has loaded; otherwise the load's own
    // error is the answer.
    if (ret[0] != 200) return ret;
    return OAMCLib::OAMCLibInit();
}

// Detection on the ports goes on after this. Stopping them is the work of OAM::stopRequest.
Json OAMCfg::stopRequest(const CallArgs&) {
    OAMCLib::OAMCLibExit();
    return pair(200, "OK.");
}

// Serialises PATCHes from the tag check to the stored change, so that of two
// requests carrying the same tag only one changes the configuration. Taken
// before the configuration lock; held across the library's stop and start,
// which only other PATCHes wait for.
static std::mutex& patchLock() {
    static std::mutex m;
    return m;
}

Json OAMCfg::patchRequest(const CallArgs& args) {
    std::lock_guard<std::mutex> serial(patchLock());
    // A copy, because startOAM rewrites the interface list in the object it is given.
    Json body = args.data;
    auto [ok, msg] = checkOAMCfg(body);
    // The exact reason goes to the log only; the caller gets the general text.
    if (!ok) {
        LOG_ERROR(libLog(), "OAM config check failed:" + msg);
        return pair(400, "OAM config check failed.");
    }
    const std::optional<Json> current = getOAMCfg();
    const Json& tag = args.item(0);
    // Decides how startOAM treats missing ports and links that are down. No tag: tolerant. Tag
    // with a configuration loaded: strict. Tag with none loaded: tolerant again.
    bool tolerant = true;
    if (!tag.is_null()) {
        // A given tag is always compared: while no configuration is loaded,
        // with the tag of the one that loading would give.
        tolerant = !current;
        // The type test must stay first, since get<std::string>() on a tag that is not text would
        // throw.
        if (!tag.is_string() || tag.get<std::string>() != etagOf(current ? *current : effectiveCfg()))
            return pair(400, "If-Match value is invalid");
    }
    // Answered before anything is stored or stopped, so repeating a PATCH does not interrupt
    // detection on the running ports.
    if (current && sameCfg(body, *current)) {
        LOG_INFO_NOSYSLOG(libLog(), "Configuration not changed.");
        return pair(200, "OK, configuration not changed.");
    }
    // Stored before the library is touched: a change that cannot be written
    // is refused with the ports running as they were.
    const std::optional<std::string> storedBefore = storedText();
    if (!storeFile(body)) return pair(400, STORE_FAILED);
    // Needed here although startOAM also stops running ports: with a configuration that disables
    // OAM, startOAM returns before it gets that far.
    OAM::stopOAM();
    Json ret = OAM::startOAM(body, tolerant);
    auto action = getOAMAction();
    if (ret[0] != 200) {
        LOG_ERROR(libLog(), text::pyStr(ret[1]));
        restoreFile(storedBefore);
        // Puts the old ports back to work, from a copy because startOAM rewrites its argument.
        // Tolerant, so that a port that has vanished or lost its link meanwhile does not keep the
        // others from resuming. The caller still receives the error of the new configuration.
        if (current) {
            Json previous = *current;
            Json resumed = OAM::startOAM(previous, true);
            LOG_INFO(libLog(), text::format("OAM resume result\xef\xbc\x9a%s.", text::pyRepr(resumed).c_str()));
        }
    } else {
        // By now startOAM has reduced the list of an enabled configuration to the selected names,
        // and that is what is kept in memory. The file was written earlier, from the list before
        // this reduction.
        takeAppliedCfg(body);
        LOG_INFO(libLog(), "Successfully started OAM.");
        const bool enabled = body[ENABLE].get<bool>();
        TimerAction::setUnderMonitor({action}, !enabled);
    }
    // Reached after a failed start too, because the stop and the resume may have changed which
    // ports run.
    TimerAction::setNeedRefresh({action});
    return ret;
}

// ---------------------------------------------------------------------------
// OAM (model "OAM")
// ---------------------------------------------------------------------------

OAM::OAM() : ::BaseLibClass(Bare{}) {
    // Null means not refreshed yet, which OAMStatistics::getAllInfo treats like not enabled.
    setAttr("IsOAMEnabled", Json(nullptr));
    for (const char* k : OAM_DOC_KEYS) setAttr(k, Json(nullptr));
}

const MethodTable& OAM::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &OAM::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &OAM::getDynamicInfo, 0, 1)
                                     .request("startRequest", &OAM::startRequest, 0, 0)
                                     .request("stopRequest", &OAM::stopRequest, 0, 0);
    return t;
}

Json OAM::getAllInfo(const CallArgs& args) { return refresh(args); }
Json OAM::getDynamicInfo(const CallArgs& args) { return refresh(args); }

// Keeps IsOAMEnabled. A port that is enabled but has no link therefore shows true there and null
// everywhere else, and its dropped counters make OAMStatistics look at the port itself. Called
// with mutex_ held.
void OAM::empty() {
    for (const char* k : OAM_DOC_KEYS) setAttr(k, Json(nullptr));
    stat_.reset();
}

// Flag and counters are copied under one lock, so they come from the same refresh. mutex_ is a
// shared pointer, so a copied OAM object locks the same mutex as its original.
OAM::Kept OAM::kept() const {
    std::lock_guard<std::mutex> g(*mutex_);
    return Kept{attrOr("IsOAMEnabled"), stat_};
}

// Copies what it needs from the port's Nic object, then updates this object in one locked stretch.
// A null answer means success, including the cases where there is nothing to detect and the
// attributes are cleared.
Json OAM::refresh(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    auto port = objectOf("Nic", idJson.get<std::string>());
    if (!port) {
        LOG_DEBUG(libLog(), text::format("Failed to get NIC object(%s).", text::pyRepr(idJson).c_str()));
        return resourceNotExist();
    }
    const Json name = port->attrOr("NICName");
    const Json index = port->attrOr("NICIndex");
    const bool up = linkUp(*port);
    const bool enabled = name.is_string() && ::OAMCfg::getEnableStatus(name.get<std::string>());

    // Taken after the lookups in other models. It stays held during the library calls below, so
    // kept() waits for a refresh under way and does not see half of it.
    std::lock_guard<std::mutex> g(*mutex_);
    setAttr("NICName", name);
    setAttr("NICIndex", index);
    setAttr("IsOAMEnabled", enabled);
    if (!enabled || !up) {
        empty();
        return nullptr;
    }
    auto idx = indexOf(index);
    // A port OAM does not run on yet (the timers' first passes come before
    // the OAM service registers the ports) has no detection state to read.
    if (idx) {
        const auto running = ::OAMCfg::getRunningIdxList();
        if (std::find(running.begin(), running.end(), *idx) == running.end()) {
            empty();
            return nullptr;
        }
    }
    // A port without a valid index skips the running check above and ends here with 400.
    auto info = idx ? OAMCLib::libTrevoGetDiscoveryInfo(*idx) : std::nullopt;
    if (!info) return pair(400, "Failed to get discovery info.");
    setAttr("OAMDiscoveryState", info->discoveryState);
    setAttr("OAMPktState", info->pktState);
    setAttr("OAMLostLinkState", info->lostLinkAlarmState);
    // info is set only if idx is, so the dereference holds. If this read fails, stat_ becomes
    // empty and OAMStatistics makes its own attempt.
    stat_ = OAMCLib::libTrevoGetStatisticInfo(*idx);
    return nullptr;
}

Json OAM::startRequest(const CallArgs&) {
    auto cfg = ::OAMCfg::getOAMCfg();
    if (!cfg) {
        LOG_ERROR(libLog(), "OAM configuration is empty(None).");
        return pair(400, "OAM configuration is empty.");
    }
    // startOAM rewrites the interface list in this local copy only.
    return startOAM(*cfg, true);
}

Json OAM::stopRequest(const CallArgs&) { return stopOAM(); }

// Turns the configured names into port indexes and touches neither the library nor the running
// list, so a refusal has no side effects. The two result arrays run in parallel: eth0 with index
// 2, plus an unknown eth9, gives [200, [["eth0"], [2]]] when tolerant and 400 when strict.
Json OAM::processOAMNic(const std::string& list, bool tolerant) {
    Json names = Json::array(), indexes = Json::array();
    for (const auto& name : ::OAMCfg::interfaceNames(list)) {
        auto id = ::Nic::getBDFByNicName(name);
        if (!id) {
            if (!tolerant) return pair(400, text::format("NIC %s does not exist.", text::pyRepr(Json(name)).c_str()));
            LOG_WARNING(libLog(), text::format("Could not find NIC %s, ignored.", name.c_str()));
            continue;
        }
        auto port = objectOf("Nic", *id);
        auto idx = port ? indexOf(port->attrOr("NICIndex")) : std::nullopt;
        // Fails in tolerant mode as well: the name is known, but without an index there is nothing
        // to register.
        if (!idx) return pair(400, text::format("Failed to get NIC object(%s).", id->c_str()));
        if (!linkUp(*port)) {
            const std::string status = text::pyStr(port->attrOr("LinkStatus"));
            if (!tolerant) return pair(400, text::format("NIC %s is not UP(%s).", name.c_str(), status.c_str()));
            // What is ignored is the link state, not the port: control falls through and the port
            // is added.
            LOG_WARNING(libLog(), text::format("NIC %s is not UP(%s), ignored.", name.c_str(), status.c_str()));
        }
        names.push_back(name);
        indexes.push_back(*idx);
    }
    // Skipping every name is an error even when tolerant.
    if (names.empty()) return pair(400, "No available interface configured.");
    return Json::array({200, Json::array({names, indexes})});
}

Json OAM::startOAM(Json& cfg, bool tolerant) {
    if (!::OAMCfg::checkOAMCfg(cfg).first) return pair(400, "OAM configuration check failed.");
    // Counts as success without registering a port.
    if (!cfg[::OAMCfg::ENABLE].get<bool>()) return pair(200, "OK, OAM is not enabled.");
    Json selected = processOAMNic(cfg[::OAMCfg::IFACE_LIST].get<std::string>(), tolerant);
    if (selected[0] != 200) return selected;
    // Only now, with the new selection complete, are the old ports given up. A list that was
    // refused above leaves them running.
    auto running = ::OAMCfg::takeRunningIdxList();
    if (!running.empty()) {
        LOG_INFO_NOSYSLOG(libLog(), text::format("Stopping OAM with idx list: %s.", text::pyRepr(idxText(running)).c_str()));
        stopPorts(running);
    }
    std::vector<std::string> names;
    std::vector<uint32_t> idxList;
    for (const auto& n : selected[1][0]) names.push_back(n.get<std::string>());
    for (const auto& i : selected[1][1]) idxList.push_back(i.get<uint32_t>());
    // Tells the caller which ports were really taken, for example "eth0, eth1".
    cfg[::OAMCfg::IFACE_LIST] = text::join(names, ", ");
    const uint32_t send = static_cast<uint32_t>(cfg[::OAMCfg::SEND_INTERVAL].get<long long>());
    const uint32_t lost = static_cast<uint32_t>(cfg[::OAMCfg::LOST_TIME].get<long long>());
    // The library's flag is the reverse of the setting: 1 is active, 0 is passive.
    const uint32_t mode = cfg[::OAMCfg::PASSIVE_MODE].get<bool>() ? 0 : 1;
    // Registration comes first and enabling last, so that detection begins with its times and mode
    // already set.
    for (uint32_t idx : idxList) {
        OAMCLib::libTrevoRegister(idx);
        OAMCLib::libTrevoSetDiscoveryConfig(idx, send, lost);
        OAMCLib::libTrevoSetDiscoveryActiveMode(idx, mode);
        OAMCLib::libTrevoEnableDiscovery(idx, 1);
    }
    ::OAMCfg::setRunningIdxList(idxList);
    return pair(200, "OAM is running.");
}

Json OAM::stopOAM() {
    auto running = ::OAMCfg::takeRunningIdxList();
    LOG_INFO(libLog(), text::format("OAM stop, idxList:%s", text::pyRepr(idxText(running)).c_str()));
    stopPorts(running);
    return pair(200, "OK.");
}

// ---------------------------------------------------------------------------
// OAMStatistics (model "OAMStat")
// ---------------------------------------------------------------------------

OAMStatistics::OAMStatistics() : ::BaseLibClass(Bare{}) { empty(); }

const MethodTable& OAMStatistics::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &OAMStatistics::getAllInfo, 0, 1);
    return t;
}

void OAMStatistics::empty() {
    for (const char* k : STAT_KEYS) setAttr(k, Json(nullptr));
}

void OAMStatistics::fill(const OAMCLib::StatisticInfo& counters) {
    for (size_t i = 0; i < counters.size(); ++i) setAttr(STAT_KEYS[i], counters[i]);
}

// Prefers the counters of the port's last OAM refresh and falls back to a direct library read,
// which repeats the checks for enabled and link up. Disabled ports and ports without link answer
// with success and null counters.
Json OAMStatistics::getAllInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    const std::string id = idJson.get<std::string>();
    // Clears first, so that no early return below leaves counters of a former call behind.
    empty();
    if (auto oam = objectOf<OAM>("OAM", id)) {
        OAM::Kept k = oam->kept();
        // Compared with true because the value may still be null before the first refresh.
        if (k.isEnabled != true) return nullptr;
        // Without kept counters, for instance after a refresh that found the link down, the code
        // goes on to the port itself.
        if (k.stat) {
            fill(*k.stat);
            return nullptr;
        }
    }
    auto port = objectOf("Nic", id);
    if (!port) {
        LOG_ERROR(libLog(), text::format("Failed to get NIC object(%s).", text::pyRepr(idJson).c_str()));
        return resourceNotExist();
    }
    const Json name = port->attrOr("NICName");
    if (!name.is_string() || !::OAMCfg::getEnableStatus(name.get<std::string>())) {
        LOG_INFO(libLog(), text::format("Not enabled OAM: [%s/%s]", text::pyRepr(idJson).c_str(),
                                        text::pyRepr(name).c_str()));
        return nullptr;
    }
    if (!linkUp(*port)) {
        LOG_INFO(libLog(), text::format("Link is not up, no OAM information: [%s/%s]", text::pyRepr(idJson).c_str(),
                                        text::pyRepr(name).c_str()));
        return nullptr;
    }
    auto idx = indexOf(port->attrOr("NICIndex"));
    auto counters = idx ? OAMCLib::libTrevoGetStatisticInfo(*idx) : std::nullopt;
    if (!counters) {
        LOG_ERROR(libLog(), "Failed to get statistic info.");
        return pair(400, "Failed to get statistic info.");
    }
    fill(*counters);
    return nullptr;
}

}  // namespace Linux

void registerOAMClasses(ClassRegistry& registry) {
    // The qualification matters: at global scope, plain OAMCfg would name the common base class.
    registry.add<Linux::OAMCfg>("lib.Linux.nic.OAM.OAMCfg");
    registry.add<Linux::OAM>("lib.Linux.nic.OAM.OAM");
    registry.add<Linux::OAMStatistics>("lib.Linux.nic.OAM.OAMStatistics");
}
