#pragma once
// Model "Drives": every physical drive the host reaches — drives behind a
// RAID or SAS controller of the disk library ("RAID_<ctrl>[-Enclosure<n>]_Slot<n>"),
// disks attached directly to a chipset or host-bus controller
// ("PCH_<controller>_<ataN|hostN|diskN>") and the members of software RAID
// arrays ("RAID_0000:00:00.0_Slot<k>", read as the direct disk they stand for).
//
// Ids from requests are checked against that grammar before anything reaches
// a path, a command or the library. The list read builds the ids; the item
// and dynamic reads give identity, state word, fault and prediction bits,
// temperature and power-on hours; function keys give the zero-size alarm and
// the error counters. Process-wide tables (drive names, drive facts,
// remembered temperatures) are pruned by every list read.
//
// The fault mask is kept in an atomic and changed one bit at a time, so keys
// run from different threads on one collector instance never undo each
// other's bits.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskLibRecords.h"
#include "lib/common/raidAndDisk/StorageShared.h"

class Drives : public virtual BaseLibClass {
public:
    static constexpr const char* PROTOCOL_TABLE = "lib/common/config/DiskProtocolMap.ini";
    static constexpr const char* SATADOM_TABLE = "lib/common/config/SATADOM.ini";
    static constexpr const char* SMART_READER = "bin/sdinfo";
    static constexpr double SmartInterval = 86400.0;
    static constexpr const char* SPUN_DOWN = "Spun Down";
    static constexpr int MaxRetry = 5;
    static constexpr double RetryPause = 10.0;

    Drives();
    Drives(const Drives& other);
    const MethodTable& methods() const override;

    // Without an id the list read (fills items); with one the item read.
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    Json getDiskAlarmInfo(const CallArgs& args);
    Json getDiskErrorInfo(const CallArgs& args);
    // Keys of the disk detectors: bit 4 (slow disk) and bit 5 (I/O exceptions).
    Json getSlowDiskInfo(const CallArgs& args);
    Json getDiskIOExceptionInfo(const CallArgs& args);

    // ---- ids ----
    // True when the id has one of the drive id forms (checked before any use).
    static bool isValidDriveId(const std::string& id);
    // Parses and resolves an id: [code, message].
    Json getDiskItemTypeAndId(const std::string& id);
    // [controller part, enclosure index or null, slot], or three nulls.
    static Json getAdDiskItemInfo(const std::string& id);
    // [200, [ad_id, pd_id, ad_index, encl_id]], [800, ...] or [404, ...].
    static Json getDiskByBdfAndSlot(const Json& ctrl, const Json& encl, const Json& slot);

    // ---- accessors of the last parsed id ----
    Json getDiskItemType() const { return itemType_; }
    int isSoftRaidDisk() const { return softRaid_; }
    // [library controller id, drive id] of the last parsed RAID member, else [null, null].
    Json getDiskCIDAndDID() const;
    // The M.2 label rule: a label derived from the controller's slot, or null.
    static Json getSilkScreenFromDevice(const std::string& id);
    std::string getLocalHostPath() const { return hostPath_; }
    void setLocalHostPath(const std::string& path);
    bool isDiskSpunDown() const;

    // ---- state words and helpers ----
    static std::string raidStateWord(int state);
    static Json pchStateWord(const Json& state);
    static bool isMessyCode(const Json& value);
    static Json getProtocol(int intfType);
    static Json linkSpeed(int code);
    // The zero-size debounce: the status to report.
    static Json checkDiskSize(const std::string& id, uint64_t size, const Json& status, const std::string& osSize);
    // True when the OS marks the device offline, false when not, null when unknown.
    Json getDiskOfflineStatus(const Json& nameOrPath);
    // The status word of a direct disk known only by its device path (the
    // one-disk volumes ask this), or null when the library cannot read it.
    Json getPchDiskStatus(const std::string& devicePath);

    // ---- process-wide tables ----
    static void setDriveNameDict(const std::string& id, const Json& name);
    static Json getDriveNameDict();
    static void setDriveInfoDict(const std::string& id, const Json& name, const Json& mediaType, const Json& serial);
    static Json getDriveInfoDict();
    static void refreshGlobalItems(const Json& ids);

    // The fault and prediction masks as held.
    long long faultDetailStatus() const { return fault_.load(); }
    // Sets one bit of the fault mask (values other than 0 and 1 leave it).
    void setFaultBit(int pos, long long value);

    // ---- SMART ----
    // One reading when due (at most once a day per drive, never for a drive
    // that is spun down). The reader runs with a time limit and without any
    // drive lock held, so a stuck reader holds up only its own drive.
    void getSmartInfo(const std::string& id);
    // The reader's text, or "" (missing reader, failure or time limit).
    std::string getSmartText();
    void parseSmartText(const std::string& text);
    void parseSASSmartText(const std::string& text);
    void parseSATASmartText(const std::string& text);
    // The SATADOM endurance rule (bit 0 of both masks).
    void getSATADOMDetail();
    static void setSmartTimeLimit(double seconds);
    static double smartTimeLimit();

    // ---- sense-code records and chipset temperatures ----
    static constexpr const char* SENSE_CODE_RECORD = "log/sensecode_record";
    // The sense-code table keeps the serial numbers in the order their
    // drives were last seen; beyond this many the longest unseen go first.
    static constexpr size_t SENSE_CODE_RECORD_MAX = 1024;
    static constexpr const char* DISK_FAILURE_RECORD = "log/diskfailure_record";
    static constexpr const char* TEMP_RULES = "lib/common/config/DrivesTempCollectRules.ini";
    static constexpr double PchTempWait = 5.0;
    // START: loads the saved sense codes; STOP (once): saves them.
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);
    // Key SenseCode: the codes the I/O-exception detector saw for the drive join its list.
    Json getSenseCodeInfo(const CallArgs& args);
    // Key LocalSenseCode: the saved codes of the drive's serial number.
    Json getLocalSenseCodeInfo(const CallArgs& args);
    // Key CurrentSenseCode: the drive's codes into the table.
    Json getCurrentSenseCodeInfo(const CallArgs& args);
    // Key PchTemp: the hottest chipset-attached HDD and SSD of the board.
    Json getPchTempInfo(const CallArgs& args);
    static Json HDDPchMaxTemp();
    static Json SSDPchMaxTemp();
    // The server board name the temperature rules are chosen by (null until known).
    static void setServerBoardName(const Json& name);
    static Json parseTempFromSmartText(const std::string& text);
    static std::string parseMediaTypeFromSmartText(const std::string& text);
    static Json getSenseCodeTable();
    // The md failure table of the I/O-exception detector, passed through.
    static Json getMdDiskFailureInfo();
    static void setMdDiskFailureInfo(const Json& table);
    // For md volumes: the drive's cached OS device and serial number have a
    // failure record (false when the drive has no cached document).
    static bool isMdDriveFailure(const std::string& id);

    static void resetForTest();

    // ---- SMART log collection (DrivesSmartLog.cpp) ----
    // One item's answer: the library's outcome and whether it was cut.
    struct SmartItemResult {
        int bytes = -1;
        uint32_t maxSize = 0;
        int32_t result = 0;
        int32_t scsiStatus = 0;
        bool truncated = false;
    };
    // Collects the pages of one RAID drive into logDir/<slot label> by the
    // rules of its protocol: [200, "OK"], an error pair, or null when the
    // drive is skipped.
    static Json getSmartExtraInfo(const std::string& id, const Json& rules, const std::string& logDir);
    // The CDB of a comma-separated hexadecimal text; nothing when a part is not hexadecimal.
    static std::optional<std::vector<uint8_t>> constructCDB(const std::string& hexText);
    // The number at the CDB positions (most significant first) times the unit; 0 past the CDB.
    static uint64_t getSasBufLenFromCmd(const std::vector<uint8_t>& cdb, const Json& positions, uint64_t unit);
    static bool verifyIndexList(const Json& positions, long long count);
    // False when the item's media type or maker filter excludes the drive.
    bool checkDiskProperty(const Json& item) const;
    // Runs one rule item into the buffer; nothing when it gives no result.
    std::optional<SmartItemResult> collectOneSmart(const std::string& name, const Json& item, const Json& reqPos,
                                                   const Json& respPos, uint64_t unit, uint64_t header,
                                                   std::vector<uint8_t>& buf);
    SmartItemResult collectExtentErrorLog(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& buf, uint64_t unit);

protected:
    // ---- what the Linux layer adds ----
    // The direct-attached drive ids.
    virtual Json directDriveIds() { return Json::array(); }
    // True when a direct-attached id names a present disk of the model.
    virtual bool checkDirectDrive(const std::string& id) { return false; }
    // [port number, device name] of a controller port, or [].
    virtual Json diskNameByPort(const std::string& bdf, const std::string& port) { return Json::array(); }
    // Content of a host file, or nothing.
    virtual std::optional<std::string> hostFile(const std::string& path) { return std::nullopt; }
    // Device name of the disk whose WWN is the (hexadecimal) GUID, or nothing.
    virtual std::optional<std::string> deviceByWwn(const std::string& guid) { return std::nullopt; }
    // md member state of a device: "", "active", "rebuilding" or "faulty".
    virtual std::string mdMemberState(const std::string& name) { return ""; }
    // [progress text, 1] while the direct-attached drive rebuilds in an md array.
    virtual Json rebuildInfoByDiskId(const std::string& id) { return nullptr; }

private:
    Json listRead();
    Json itemRead(const std::string& id);
    Json dynamicRead(const std::string& id);
    Json retryGetADDiskMembers();
    std::optional<Json> getPdMapAll();
    Json parseAdItemInfo(const std::string& id);
    Json getMdDiskInfo(const std::string& id);
    Json getAdDiskDynamicInfo();
    void getAdDiskStaticInfo();
    Json getPchDiskDynamicInfo();
    void getPchDiskStaticInfo();
    void applyRaidState(int state);
    Json getPchPdStatus();
    void getPredictiveAndFaultInfo();
    void getTemperatureAndPowerOnHours(const std::string& id);
    Json directOsDriveName(const Json& guid);
    void publishFault();
    // Saved codes of the drive's serial number join its list (once per serial).
    void restoreSenseCodes();

    storage::SingleRefresh refresh_;
    Json itemType_ = nullptr;
    std::string lastId_;
    std::string hostPath_;
    uint32_t adId_ = 0;
    uint32_t pdId_ = 0;
    uint32_t adIndex_ = 0;
    int softRaid_ = 0;
    bool adParsed_ = false;
    std::optional<disklib::DISK_PD_INFO_S> pdInfo_;
    std::optional<disklib::DISK_PD_DIRECT_INFO_S> directInfo_;
    storage::FaultMask fault_;
    long long mediaWearout_ = 0;
};
