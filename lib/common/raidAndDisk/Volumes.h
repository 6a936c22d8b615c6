#pragma once
// Model "Volumes": the host's logical volumes in one list —
//   - RAID logical drives of the disk library's controllers
//     ("RAID_<controller item>_Volume<target id>"),
//   - software RAID arrays ("RAID_0000:00:00.0_SOFTRAID_<md name>"),
//   - every directly attached disk as a one-disk volume (its "PCH_..." drive id).
// Read only. Each volume carries its spans (`SpanList`, each with the member
// drive ids in `PhyDiskList`), RAID level, state, policies and the
// `FaultDetailStatus` bits 4 (slow disk) and 5 (I/O exceptions), which only
// the function keys `SlowDisk` and `DiskIOException` change.
//
// Process-wide tables (volume id -> OS device base name, and volume id ->
// [base name, media type of the first member, null, member drive ids]) are
// filled by the item reads and pruned by the list reads; the disk detectors
// follow them.
//
// The common class holds the list, the id grammar, the RAID path and the
// tables; the Linux class adds /proc/mdstat, "mdadm" and the direct disks.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskLibRecords.h"
#include "lib/common/raidAndDisk/StorageShared.h"

class Volumes : public virtual BaseLibClass {
public:
    static constexpr int MaxRetry = 5;
    static constexpr double RetryPause = 10.0;
    static constexpr const char* SOFTRAID = "SOFTRAID";

    Volumes();
    Volumes(const Volumes& other);
    const MethodTable& methods() const override;

    // Without an id the list read (fills items); with one the dynamic read.
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    // Software RAID arrays: a member whose disk the I/O-exception detector
    // marks failed turns an OPTIMAL array DEGRADED.
    Json getMdStatusInfo(const CallArgs& args);
    // Bit 4 / bit 5 of FaultDetailStatus from the detectors' flags.
    Json getSlowDiskInfo(const CallArgs& args);
    Json getDiskIOExceptionInfo(const CallArgs& args);

    // ---- fault bits ----
    long long faultDetailStatus() const { return fault_.load(); }
    // Sets one bit of the fault mask (values other than 0 and 1 leave it).
    void setFaultBit(int pos, long long value);

    // Where the two detectors' flags come from: a function from a volume id
    // to 1/0 (slow disk) or true/false/null (I/O exceptions). Unset: the
    // slow-disk flag is 0 and the I/O-exception flag is null (bit unchanged).
    using FlagSource = std::function<Json(const std::string& id)>;
    static void setSlowDiskSource(FlagSource source);
    static void setDiskIOExceptionSource(FlagSource source);
    // Whether the I/O-exception detector marks the md member (a direct-disk
    // drive id) failed. Unset: no member is marked.
    using MdFailureSource = std::function<bool(const std::string& driveId)>;
    static void setMdFailureSource(MdFailureSource source);

    // ---- process-wide tables (deep copies) ----
    // Volume id -> OS device base name.
    static Json getDriveNameDict();
    // Volume id -> [base name, media type, null, member drive ids].
    static Json getDriveInfoDict();
    // Stores both entries of a volume (an OS name that is not a text removes them).
    static void setDriveNameDict(const std::string& id, const Json& osName, const Json& mediaType,
                                 const Json& members);
    // Removes every entry whose id is not in the list.
    static void refreshGlobalItems(const Json& ids);
    // The ids of the volumes whose member list holds the drive, in id order.
    // A direct disk also matches its software RAID member id and its own
    // one-disk volume.
    static std::vector<std::string> getVolumesByDrive(const std::string& driveId);

    // ---- ids ----
    // "RAID_0000:00:00.0_SOFTRAID_<name>".
    static std::string getSoftAdVolumeName(const std::string& mdName);
    // md, then any run of "_" and "d", then digits.
    static bool isMdName(const std::string& name);
    // True when the id has one of the three volume id forms.
    static bool isValidVolumeId(const std::string& id);
    // [200, "OK"], [404, ...] or [400, ...]; sets the parsed type and ids.
    Json getVolumesTypeAndId(const std::string& id);
    // The RAID level text of an LD (span depth, primary level, controller
    // family = top 8 bits of the library controller id, member count).
    static Json getLogicRaidLevel(int spanDepth, int prl, uint32_t adId, long long memberCount);
    // The md array names of /proc/mdstat text ("active" or "inactive").
    static std::vector<std::string> mdArrayNames(const std::string& mdstat);
    // The drive id of an LD member, or nothing.
    static std::optional<std::string> getDriveItem(uint32_t adId, uint32_t deviceId);
    // The LD ids of the controllers (empty when not every controller is
    // supported or the map cannot be read). A controller in IT mode is
    // skipped; a controller whose item or LD map cannot be read ends the
    // listing with the ids found so far.
    static Json getAdVolumeMembers();

    // Test seam: forgets the tables, the member list and the flag sources.
    static void resetForTest();

protected:
    // ---- what the Linux layer adds ----
    virtual Json directVolumeIds() { return Json::array(); }
    // /proc/mdstat text, or null.
    virtual Json mdstatText() { return nullptr; }
    virtual bool devicePathExists(const std::string& path) { return false; }
    // [port number, device name] of a controller port, or [].
    virtual Json diskNameByPort(const std::string& bdf, const std::string& port) { return Json::array(); }
    // The status word of a direct disk by its device path, or null.
    virtual Json pchDiskStatus(const std::string& devicePath) { return nullptr; }
    // [exit code, text] of "mdadm -D <path>".
    virtual Json mdadmDetail(const std::string& devicePath) { return Json::array({1, ""}); }
    // The direct-disk drive id of a block device name, or null.
    virtual Json diskItemByName(const std::string& name) { return nullptr; }

    // Software RAID read from the tool's detail text.
    Json applyMdDetail(const std::string& detail);

private:
    Json listRead(bool guarded);
    Json volumeIds();
    Json retryGetAdVolumeMembers();
    Json dynamicRead(const std::string& id);
    Json getAdVolumeDynamicInfo();
    Json getPchVolumeDynamicInfo(const std::string& id);
    Json getSoftAdVolumeDynamicInfo();
    void mdStatusCheck(const std::string& id);
    void publishDriveTables(const std::string& id);
    void publishFault();

    storage::SingleRefresh refresh_;
    Json itemType_ = nullptr;  // "RAID", "SOFTRAID", "PCH"; null until the first parse
    std::string devicePath_;
    std::string mdName_;
    uint32_t adId_ = 0;
    uint32_t ldId_ = 0;
    std::optional<disklib::DISK_LD_INFO_S> ldInfo_;
    storage::FaultMask fault_;
};
