/*
 * Finds disk changes once per pass and turns them into refreshes of the controller, drive and
 * volume resources. getAllInfo empties three event lists, fills them from queued controller events
 * and a check of drive offline states, then merges each list and refreshes volumes, drives and
 * controllers in that order. Next it compares the present controllers, PCH disks and md arrays
 * with the lists remembered from before, and finally re-reads the software RAID volumes. The event
 * lists belong to the object, while the registration flag, the remembered lists and the removal
 * listeners are shared by the whole process under one mutex.
 */
#include "lib/common/raidAndDisk/DiskEvent.h"

#include <algorithm>
#include <mutex>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

using namespace disklib;

namespace {


struct DiskEventState {
    std::mutex m;
    bool isDiskInitOk = false;
    Json lastCtrlItemList = Json::array();
    Json lastPchDrivesList = Json::array();
    // Null means that no pass has stored a list yet, so the first comparison is skipped. The two
    // lists above start empty instead, so the first pass that finds a controller or PCH disk
    // triggers a refresh.
    Json lastMdItemList = nullptr;
    std::vector<DiskEvent::DriveRemovedListener> removedListeners;
};

DiskEventState& es() {
    static DiskEventState s;
    return s;
}

// Event codes grouped by the reaction they cause. Which group is consulted depends on the event's
// argument type, so a code counts only when it arrives with the matching kind of argument.
const std::vector<uint32_t> CTRL_UPDATE{145, 146, 147, 148, 151, 152, 153, 154, 156, 161, 303, 495, 533};
const std::vector<uint32_t> PATROL{35, 36, 38, 39};
const std::vector<uint32_t> VOLUME_UPDATE{56, 58, 61, 62, 64, 66, 73, 74, 80, 81, 327, 407, 408};
const std::vector<uint32_t> DRIVE_UPDATE{114, 331, 445};
constexpr uint32_t VOLUME_ADD = 138, VOLUME_DEL = 139, DRIVE_ADD = 91, DRIVE_DEL = 112;

bool in(const std::vector<uint32_t>& set, uint32_t code) { return std::find(set.begin(), set.end(), code) != set.end(); }

ItemLevels one(const std::string& id) { return ItemLevels{Json(id), nullptr, nullptr, nullptr}; }

// Appends the pair when it is not in the list yet.
void addOnce(Json& list, const std::string& action, const std::string& id) {
    // The action is part of the comparison, so an "Add" and a "Del" of the same id both stay in
    // the list, in order of arrival, which mergeEvents relies on.
    const Json e = Json::array({action, id});
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

bool okStatus(const Json& reply) { return reply.is_object() && reply.value("status", Json()) == CommonMethods::OK; }

// Only a controller name with an underscore has enclosures in its drive ids: "3b_00" with
// enclosure 1 and slot 4 gives "RAID_3b_00-Enclosure1_Slot4", while "0" with slot 4 gives
// "RAID_0_Slot4". The pattern in getExistingDriveItem must keep the same form.
std::string driveId(const std::string& ctrl, unsigned encl, unsigned slot) {
    if (ctrl.find('_') == std::string::npos) return text::format("RAID_%s_Slot%u", ctrl.c_str(), slot);
    return text::format("RAID_%s-Enclosure%u_Slot%u", ctrl.c_str(), encl, slot);
}

}  // namespace

// The position of a name is the argType value of the event, for example 0 for MR_EVT_ARGS_NONE, 2
// for MR_EVT_ARGS_LD and 10 for MR_EVT_ARGS_PD. Inserting or reordering names would send events to
// the wrong handler.
const std::vector<std::string>& DiskEvent::evtArgList() {
    static const std::vector<std::string> names{
        "MR_EVT_ARGS_NONE", "MR_EVT_ARGS_CDB_SENSE", "MR_EVT_ARGS_LD", "MR_EVT_ARGS_LD_COUNT",
        "MR_EVT_ARGS_LD_LBA", "MR_EVT_ARGS_LD_OWNER", "MR_EVT_ARGS_LD_LBA_PD_LBA", "MR_EVT_ARGS_LD_PROG",
        "MR_EVT_ARGS_LD_STATE", "MR_EVT_ARGS_LD_STRIP", "MR_EVT_ARGS_PD", "MR_EVT_ARGS_PD_ERR",
        "MR_EVT_ARGS_PD_LBA", "MR_EVT_ARGS_PD_LBA_LD", "MR_EVT_ARGS_PD_PROG", "MR_EVT_ARGS_PD_STATE",
        "MR_EVT_ARGS_PCI", "MR_EVT_ARGS_RATE", "MR_EVT_ARGS_STR", "MR_EVT_ARGS_TIME", "MR_EVT_ARGS_ECC",
        "MR_EVT_ARGS_LD_PROP", "MR_EVT_ARGS_PD_SPARE", "MR_EVT_ARGS_PD_INDEX", "MR_EVT_ARGS_DIAG_PASS",
        "MR_EVT_ARGS_DIAG_FAIL", "MR_EVT_ARGS_PD_LBA_LBA", "MR_EVT_ARGS_PORT_PHY", "MR_EVT_ARGS_PD_MISSING",
        "MR_EVT_ARGS_PD_ADDRESS", "MR_EVT_ARGS_BITMAP", "MR_EVT_ARGS_CONNECTOR", "MR_EVT_ARGS_PD_PD",
        "MR_EVT_ARGS_PD_FRU", "MR_EVT_ARGS_PD_PATHINFO", "MR_EVT_ARGS_PD_POWER_STATE", "MR_EVT_ARGS_GENERIC",
        "MR_EVT_ARGS_KEYINFO", "MR_EVT_ARGS_LD_LD", "MR_EVT_ARGS_LD_PIT", "MR_EVT_ARGS_LD_VIEW",
        "MR_EVT_ARGS_LD_SNAP_PROG", "MR_EVT_ARGS_PFINFO", "MR_EVT_ARGS_LD_PROP_PS", "MR_EVT_ARGS_PD_TEMP",
        "MR_EVT_ARGS_PD_LIFE", "MR_EVT_ARGS_MODE", "MR_EVT_ARGS_LD_INCOMPATIBLE", "MR_EVT_ARGS_PD_INCOMPATIBLE",
        "MR_EVT_ARGS_PDLD_OPERATION_DELAYED", "MR_EVT_ARGS_LD_VF_MAP", "MR_EVT_ARGS_PD_DEGRADED_MEDIA",
        "MR_EVT_ARGS_BBU_SCAP_INFO", "MR_EVT_ARGS_PD_INQ", "MR_EVT_ARGS_AUTO_CFG_OPTION", "MR_EVT_ARGS_LD_EPD",
        "MR_EVT_ARGS_CTRL_FRU_STATE", "MR_EVT_ARGS_PD_ERROR_STATS"};
    return names;
}

DiskEvent::DiskEvent() = default;

const MethodTable& DiskEvent::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &DiskEvent::getAllInfo, 0, 0);
    return t;
}

// Listeners stay registered for the life of the process, and one added twice is called twice.
void DiskEvent::addDriveRemovedListener(DriveRemovedListener listener) {
    std::lock_guard<std::mutex> g(es().m);
    es().removedListeners.push_back(std::move(listener));
}

void DiskEvent::resetForTest() {
    auto& s = es();
    std::lock_guard<std::mutex> g(s.m);
    s.isDiskInitOk = false;
    s.lastCtrlItemList = Json::array();
    s.lastPchDrivesList = Json::array();
    s.lastMdItemList = nullptr;
    s.removedListeners.clear();
}

// ---------------------------------------------------------------- one pass

Json DiskEvent::getAllInfo(const CallArgs&) {
    // The lists are emptied first so that events handled in an earlier pass are not refreshed
    // again.
    ctrlEvents_ = Json::array();
    driveEvents_ = Json::array();
    volumeEvents_ = Json::array();
    checkRaidEvent();
    checkDriveState();
    setResourceRefresh("Volumes", volumeEvents_, nullptr);
    setResourceRefresh("Drives", driveEvents_, nullptr);
    setResourceRefresh("StorageControllers", ctrlEvents_, "Battery");
    compareLists();
    refreshSoftRaidMdItems();
    return nullptr;
}

// A result of 0 turns event reading off for the pass; the drive state check and the list
// comparisons still run.
int DiskEvent::getMaxEventCntPerCycle() {
    auto raid = StorageControllers::registered();
    if (!raid || !StorageControllers::diskLib()) return 0;
    return raid->isAllRaidSupported() ? MaxEventCntPerCycle : 0;
}

void DiskEvent::checkRaidEvent() {
    int budget = getMaxEventCntPerCycle();
    auto lib = StorageControllers::diskLib();
    if (budget > 0 && lib) {
        // The flag is read under the lock, but libDiskInit runs without it: an init with event
        // registration pauses first, and holding the mutex would block everyone who needs the
        // shared state.
        bool registered;
        {
            std::lock_guard<std::mutex> g(es().m);
            registered = es().isDiskInitOk;
        }
        if (!registered) {
            if (lib->libDiskInit(true)) {
                std::lock_guard<std::mutex> g(es().m);
                es().isDiskInitOk = true;
                LOG_INFO(libLog(), "Register disk event successfully.");
            } else {
                // The flag stays false after a failed init, so the next pass tries to register
                // again.
                budget = 0;
            }
        }
    }
    for (int i = 0; i < budget; ++i) {
        auto ev = lib->libDiskGetSingleEvent();
        // An empty queue is an error result as well, so it is tested before the general failure
        // check. It ends the loop, while another failure uses up one try of the budget and the
        // loop goes on, which keeps a failing library from holding the pass forever.
        if (ev.result == NO_EVENT_ERR) break;
        if (ev.result < 0) {
            LOG_DEBUG(libLog(), text::format("Failed to get disk event, result: %d.", ev.result));
            continue;
        }
        handleEvent(ev.record);
    }
}

void DiskEvent::handleEvent(const SL_EVENT_DETAIL_T& event) {
    const auto& d = event.evtDetail;
    LOG_INFO(libLog(), text::format("Disk event information: %x, argument type: 0x%x=%d, code 0x%x=%d, sequence "
                                    "number: %u, time stamp: %u.",
                                    event.ctrlId, d.argType, d.argType, d.code, d.code, d.seqNum, d.timeStamp));
    auto raid = StorageControllers::registered();
    // Resource ids are built from the controller's name, not from the library's number, so an
    // event whose controller cannot be translated is dropped.
    auto ctrl = raid ? raid->getAdBdfById(event.ctrlId) : std::nullopt;
    if (!ctrl) {
        LOG_ERROR(libLog(), text::format("Failed to get controller for %u.", event.ctrlId));
        return;
    }
    // This bound protects the index below, since argType comes straight from the library's record.
    if (d.argType >= evtArgList().size()) {
        LOG_WARNING(libLog(), text::format("The parameter argType is:%u", d.argType));
        return;
    }
    const std::string& name = evtArgList()[d.argType];
    // The argument type also decides which part of args may be read: the volume branch takes the
    // target id, the drive branch the enclosure and slot. Other argument types cause no refresh.
    if (name == "MR_EVT_ARGS_NONE") {
        setCtrlEventList(*ctrl, d.code);
        LOG_INFO(libLog(), "Controller event list: " + text::pyRepr(ctrlEvents_));
    } else if (name == "MR_EVT_ARGS_LD" || name == "MR_EVT_ARGS_LD_STATE" || name == "MR_EVT_ARGS_LD_PROP") {
        setVolumeEventList(*ctrl, d.code, d.args.ld.mrEvtArgLd.targetId);
        LOG_INFO(libLog(), "Volume event list: " + text::pyRepr(volumeEvents_));
    } else if (name == "MR_EVT_ARGS_PD" || name == "MR_EVT_ARGS_PD_STATE" || name == "MR_EVT_ARGS_PD_POWER_STATE") {
        setDriveEventList(*ctrl, d.code, d.args.pd.mrEvtArgPd.u1.enclIndex, d.args.pd.mrEvtArgPd.u2.slotNumber);
        LOG_INFO(libLog(), "Disk event list: " + text::pyRepr(driveEvents_));
    }
}

void DiskEvent::setCtrlEventList(const std::string& ctrl, uint32_t code) {
    if (in(CTRL_UPDATE, code)) addOnce(ctrlEvents_, "Update", ctrl);
    else if (in(PATROL, code)) checkDrivePatrolState();
}

// An event without arguments names no drive, so every cached drive is re-read and compared to find
// those whose patrol state changed.
void DiskEvent::checkDrivePatrolState() {
    auto cached = LibAdapter::getExistResource("Drives", "items");
    if (!cached || !cached->is_array()) return;
    for (const auto& idJson : *cached) {
        if (!idJson.is_string()) continue;
        const std::string id = idJson.get<std::string>();
        // The cached record has to be fetched before the refresh below, otherwise there would be
        // no earlier state to compare with.
        auto before = LibAdapter::getExistResource("Drives", "All", one(id));
        Json after = LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr, one(id));
        // A drive without both a cached record and a successful new reading is skipped. A
        // PatrolState missing on one side only reads as null there and so counts as a change.
        if (!before || !before->is_object() || !okStatus(after) || !after["message"].is_object()) continue;
        if (after["message"].value("PatrolState", Json()) != before->value("PatrolState", Json()))
            driveEvents_.push_back(Json::array({"Update", id}));
    }
}

// For example, code 138 with target 2 on controller "3b_00" queues ["Add", "RAID_3b_00_Volume2"].
// Codes outside the known groups queue nothing.
void DiskEvent::setVolumeEventList(const std::string& ctrl, uint32_t code, uint32_t targetId) {
    const std::string id = text::format("RAID_%s_Volume%u", ctrl.c_str(), targetId);
    std::string action;
    if (code == VOLUME_ADD) action = "Add";
    else if (code == VOLUME_DEL) action = "Del";
    else if (in(VOLUME_UPDATE, code)) action = "Update";
    else return;
    const Json e = Json::array({action, id});
    // Leaving here on a repeated event also avoids looking up the member drives of the volume a
    // second time.
    if (std::find(volumeEvents_.begin(), volumeEvents_.end(), e) != volumeEvents_.end()) return;
    volumeEvents_.push_back(e);
    setDriveEventListByVolume(action, id);
}

// Creating or deleting a volume changes its member drives too, so each of them gets an "Update". A
// new volume is read through the engine, whereas for a deleted one the cached record is used, as
// it still tells which drives belonged to it. A plain volume update leaves the drives alone.
void DiskEvent::setDriveEventListByVolume(const std::string& action, const std::string& volumeId) {
    Json record;
    if (action == "Add") {
        Json reply = LibAdapter::libTimerInterface("Volumes", "All", false, nullptr, nullptr, one(volumeId));
        if (!okStatus(reply)) return;
        record = reply["message"];
    } else if (action == "Del") {
        auto cached = LibAdapter::getExistResource("Volumes", "All", one(volumeId));
        if (!cached) return;
        record = *cached;
    } else {
        return;
    }
    // A span without "PhyDiskList" or a drive id that is not a string raises an error here. Drives
    // queued before that point stay queued, and the pass continues.
    try {
        if (!record.is_object() || !record.contains("SpanList")) return;
        for (const auto& span : record.at("SpanList"))
            for (const auto& drive : span.at("PhyDiskList")) addOnce(driveEvents_, "Update", drive.get<std::string>());
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to set the update event: %s.", e.what()));
    }
}

// Answers null when the drive list is needed but not cached, an empty array when no drive matches,
// and otherwise the matching ids. A controller name without an underscore has no enclosures, so
// its single id is built without looking at the cache.
Json DiskEvent::getExistingDriveItem(const std::string& ctrl, unsigned encl, unsigned slot, bool anyEnclosure) {
    if (ctrl.find('_') == std::string::npos) return Json::array({driveId(ctrl, encl, slot)});
    auto cached = LibAdapter::getExistResource("Drives", "items");
    if (!cached || !cached->is_array()) return nullptr;
    // The whole id must match, so slot 1 does not pick up "Slot12". With anyEnclosure, slot 4
    // finds that slot in enclosures 1 and 2 alike; without it, only in the given enclosure.
    const text::Regex form("RAID_" + text::Regex::escape(ctrl) + "-Enclosure([0-9]+)_Slot" + std::to_string(slot));
    Json out = Json::array();
    for (const auto& id : *cached) {
        if (!id.is_string()) continue;
        auto m = form.fullmatch(id.get<std::string>());
        if (!m) continue;
        if (!anyEnclosure && m->group(1) != std::to_string(encl)) continue;
        out.push_back(id);
    }
    return out;
}

void DiskEvent::setDriveEventList(const std::string& ctrl, uint32_t code, unsigned encl, unsigned slot) {
    // A new drive may not be in the cached list yet, so its id is built from the event instead of
    // being searched for.
    if (code == DRIVE_ADD) {
        addOnce(driveEvents_, "Add", driveId(ctrl, encl, slot));
        return;
    }
    // A removal names one drive: on an enclosure-style controller only the
    // drive of that enclosure and slot goes, not the same slot of every
    // enclosure.
    Json ids = getExistingDriveItem(ctrl, encl, slot, code != DRIVE_DEL);
    // Null means the cached list was not available. An empty array passes this test and simply
    // queues nothing below.
    if (!ids.is_array()) {
        LOG_WARNING(libLog(), text::format("Failed to get disk item for %s/%u/%u.", ctrl.c_str(), encl, slot));
        return;
    }
    const char* action = code == DRIVE_DEL ? "Del" : in(DRIVE_UPDATE, code) ? "Update" : nullptr;
    if (!action) return;
    for (const auto& id : ids) addOnce(driveEvents_, action, id.get<std::string>());
}

// Catches drives whose offline state changed without a controller event, by comparing what
// offlineStatus answers for the device name with the cached Status. An "Update" is queued only
// when the two disagree, so nothing more is queued once the record has caught up.
void DiskEvent::checkDriveState() {
    auto cached = LibAdapter::getExistResource("Drives", "items");
    if (!cached || !cached->is_array()) return;
    for (const auto& idJson : *cached) {
        if (!idJson.is_string()) continue;
        const std::string id = idJson.get<std::string>();
        auto record = LibAdapter::getExistResource("Drives", "All", one(id));
        // Only a capacity of exactly 0 rules a drive out; a record without the field reads as null
        // and is still checked.
        if (!record || !record->is_object() || record->value("CapacityBytes", Json()) == 0) continue;
        const Json offline = offlineStatus(record->value("OSDriveName", Json()));
        // An answer that is not a boolean leaves the state unknown, and the cached status is kept.
        if (!offline.is_boolean()) continue;
        const Json status = record->value("Status", Json());
        if (offline.get<bool>() && status != "OFFLINE") {
            LOG_WARNING(libLog(), text::format("disk [%s] becomes offline, last state %s.", id.c_str(),
                                               text::pyStr(status).c_str()));
            driveEvents_.push_back(Json::array({"Update", id}));
        } else if (!offline.get<bool>() && status == "OFFLINE") {
            LOG_WARNING(libLog(), text::format("disk [%s] is not offline now.", id.c_str()));
            driveEvents_.push_back(Json::array({"Update", id}));
        }
    }
}

// Sorts the events of one model into ids that need a full refresh (pending) and ids that need only
// their own dynamic refresh (updates). A lone "Add" or "Del" of X leaves X pending. "Add" then
// "Del" cancels out and leaves nothing, while "Del" then "Add" moves X to updates, because the id
// exists before and after.
Json DiskEvent::mergeEvents(const Json& events) {
    Json pending = Json::array(), updates = Json::array();
    std::string remembered;
    for (const auto& e : events) {
        const std::string action = e[0].get<std::string>();
        const Json& id = e[1];
        if (action == "Update") {
            updates.push_back(id);
            continue;
        }
        auto it = std::find(pending.begin(), pending.end(), id);
        if (it == pending.end()) {
            pending.push_back(id);
            remembered = action;
        } else if (action != remembered) {
            pending.erase(it);
            if (action == "Add") updates.push_back(id);
        }
    }
    return Json{{"pending", pending}, {"updates", updates}};
}

void DiskEvent::setResourceRefresh(const char* model, const Json& events, const Json& childPath) {
    if (!events.is_array() || events.empty()) return;
    // The listeners are copied under the lock and called after it is released, so a listener can
    // register another one without blocking on the mutex.
    std::vector<DriveRemovedListener> listeners;
    if (std::string(model) == "Drives") {
        std::lock_guard<std::mutex> g(es().m);
        listeners = es().removedListeners;
    }
    // Listeners see the events before merging and before any refresh, so they hear of a removal
    // even when a later "Add" of the same drive turns it into an update.
    for (const auto& e : events) {
        LOG_INFO_NOSYSLOG(libLog(), text::format("%s event: %s", model, text::pyRepr(e).c_str()));
        if (e[0] == "Del")
            for (const auto& l : listeners) l(e[1].get<std::string>());
    }
    const Json merged = mergeEvents(events);
    // One full refresh covers all pending ids, however many there are. Only this call passes
    // childPath on.
    if (!merged["pending"].empty()) {
        LOG_INFO_NOSYSLOG(libLog(), text::format("Refresh all information, module: %s.", model));
        LibAdapter::libTimerInterface(model, "All", true, nullptr, childPath);
    }
    for (const auto& id : merged["updates"]) {
        LOG_INFO_NOSYSLOG(libLog(), text::format("Refresh dynamic information, module: %s %s.", model,
                                                 id.get<std::string>().c_str()));
        LibAdapter::libTimerInterface(model, "Dynamic", false, nullptr, nullptr, one(id.get<std::string>()));
    }
}

void DiskEvent::compareLists() {
    auto& s = es();
    const Json ctrls = controllerList();
    Json lastCtrl, lastPch, lastMd;
    {
        // The lock covers only the copies here and the later assignments. The refreshes between
        // them run without it.
        std::lock_guard<std::mutex> g(s.m);
        lastCtrl = s.lastCtrlItemList;
        lastPch = s.lastPchDrivesList;
        lastMd = s.lastMdItemList;
    }
    if (ctrls != lastCtrl) {
        LOG_INFO(libLog(), text::format("Controller list: %s, last controller list: %s", text::pyRepr(ctrls).c_str(),
                                        text::pyRepr(lastCtrl).c_str()));
        LibAdapter::libTimerInterface("StorageControllers", "All", true, nullptr, "Battery");
        // The new list is stored after the refresh, so if the refresh throws, the difference
        // remains and the next pass tries again.
        std::lock_guard<std::mutex> g(s.m);
        s.lastCtrlItemList = ctrls;
    }
    const Json pch = pchDiskList();
    if (pch != lastPch) {
        LOG_INFO(libLog(), text::format("PCH disk list: %s, last PCH disk list: %s", text::pyRepr(pch).c_str(),
                                        text::pyRepr(lastPch).c_str()));
        // A PCH disk has a record in both models, so a change in the list concerns both.
        LibAdapter::libTimerInterface("Drives", "All", true);
        LibAdapter::libTimerInterface("Volumes", "All", true);
        std::lock_guard<std::mutex> g(s.m);
        s.lastPchDrivesList = pch;
    }
    // This runs on every pass, whether or not the list changed.
    for (const auto& id : pch)
        if (id.is_string()) LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr, one(id.get<std::string>()));
    const Json md = mdItemList();
    if (!lastMd.is_null() && md != lastMd) {
        LibAdapter::libTimerInterface("Volumes", "All", true);
        // The two lists differ here, so at most one is empty: the first array has appeared or the
        // last one has gone. Going from no array to one therefore refreshes the controllers too,
        // while going from one to two refreshes only the volumes.
        if (md.empty() || lastMd.empty()) LibAdapter::libTimerInterface("StorageControllers", "All", true, nullptr, "Battery");
    }
    {
        std::lock_guard<std::mutex> g(s.m);
        s.lastMdItemList = md;
    }
    // This refresh does not depend on the comparisons above, so it also picks up changes that
    // leave the lists equal.
    if (recheckBDF(RAIDRreshPeriod)) {
        LOG_DEBUG(libLog(), "Refresh Volumes and Drives info.");
        LibAdapter::libTimerInterface("Drives", "All", true);
        LibAdapter::libTimerInterface("Volumes", "All", true);
    }
}

// Re-reads every cached software RAID volume in full on each pass, since a change inside an array
// need not alter the list of arrays. It works from the cached ids and runs after compareLists,
// whose volume refresh deals with arrays that have come or gone.
void DiskEvent::refreshSoftRaidMdItems() {
    auto cached = LibAdapter::getExistResource("Volumes", "items");
    if (!cached || !cached->is_array()) return;
    for (const auto& id : *cached)
        if (id.is_string() && text::contains(id.get<std::string>(), "SOFTRAID"))
            LibAdapter::libTimerInterface("Volumes", "All", false, nullptr, nullptr, one(id.get<std::string>()));
}
