#pragma once
// Model "DiskEvent": one timer pass turns storage changes into engine
// refreshes of the cached storage resources, so that the engine compares
// them and posts the change events. A pass
//   - takes up to 50 queued controller events from the disk library and
//     sorts them into change lists of volumes, drives and controllers,
//   - checks every cached drive for an offline transition,
//   - merges each list and refreshes the lists or items it concerns,
//   - compares the controller, direct-disk and md device lists with those of
//     the previous pass,
//   - refreshes every direct disk and md array on every pass and the whole
//     drive and volume lists every 30th pass.
// Its own document carries no data, so it raises no event itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskLibRecords.h"

class DiskEvent : public virtual BaseLibClass {
public:
    static constexpr int NO_EVENT_ERR = -8311;
    static constexpr int MaxEventCntPerCycle = 50;
    static constexpr int PCHRreshPeriod = 0;
    static constexpr int RAIDRreshPeriod = 30;
    // The controller event argument-type names, indexed by the event's argType.
    static const std::vector<std::string>& evtArgList();

    DiskEvent();
    const MethodTable& methods() const override;

    // One pass (the timer action "DiskEvent_All").
    Json getAllInfo(const CallArgs& args);

    // Whoever tracks drives (the disk detectors) hears of every drive that a
    // controller event removed.
    using DriveRemovedListener = std::function<void(const std::string& driveId)>;
    static void addDriveRemovedListener(DriveRemovedListener listener);

    // ---- the steps (public for tests) ----
    // Sorts one event into the change lists.
    void handleEvent(const disklib::SL_EVENT_DETAIL_T& event);
    // Walks a change list: {"pending": [ids], "updates": [ids]}.
    static Json mergeEvents(const Json& events);
    // The cached drive ids of a controller slot (with the enclosure for an
    // enclosure-style controller), or null when no drive list is cached.
    static Json getExistingDriveItem(const std::string& ctrl, unsigned encl, unsigned slot, bool anyEnclosure);
    Json volumeEvents() const { return volumeEvents_; }
    Json driveEvents() const { return driveEvents_; }
    Json ctrlEvents() const { return ctrlEvents_; }

    static void resetForTest();

protected:
    // ---- what the Linux layer adds ----
    // The md device names in /dev.
    virtual Json mdItemList() { return Json::array(); }
    // True / false / null: the OS marks the drive's device offline.
    virtual Json offlineStatus(const Json& osDriveName) { return nullptr; }
    // The storage-controller ids (first key list) and the direct-disk ids.
    virtual Json controllerList() { return Json::array(); }
    virtual Json pchDiskList() { return Json::array(); }

private:
    void checkRaidEvent();
    int getMaxEventCntPerCycle();
    void setCtrlEventList(const std::string& ctrl, uint32_t code);
    void setVolumeEventList(const std::string& ctrl, uint32_t code, uint32_t targetId);
    void setDriveEventListByVolume(const std::string& action, const std::string& volumeId);
    void setDriveEventList(const std::string& ctrl, uint32_t code, unsigned encl, unsigned slot);
    void checkDrivePatrolState();
    void checkDriveState();
    void setResourceRefresh(const char* model, const Json& events, const Json& childPath);
    void compareLists();
    void refreshSoftRaidMdItems();

    Json ctrlEvents_ = Json::array();
    Json driveEvents_ = Json::array();
    Json volumeEvents_ = Json::array();
};
