#pragma once
// Model "SlowDisk": the slow-disk detector. One measuring pass samples the
// kernel's per-device I/O counters of every drive and volume that the host
// sees as a block device, computes service time, busy share and I/O rate per
// interval, compares each disk with its peers of the same media type and
// counts risk levels; a disk that stays in the worst levels for the decisive
// number of samples is marked slow (bit 4 of FaultDetailStatus of its drive
// and volume resources). Marks stay until the drive is removed and survive a
// restart through "log/disk_abnormal_record" (key "SlowDisk").
//
// All detector state is process-wide. The Linux layer supplies the counter
// read and the mount-option limit.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/time/Clock.h"

// The detector's parameters, overridable once per process from
// "config/DiskIOAnalysis.json" (object "SlowHDD").
struct SlowDiskParam {
    static constexpr const char* PARAM_FILE = "config/DiskIOAnalysis.json";

    bool isInit = false;
    bool slowDriveLimit = true;
    double periodSecond = 300;
    double intervalSecond = 3;
    double ioLimitPerSec = 10;
    double riskCritical = 10;
    double riskHigh = 3;
    double riskMedium = 2;
    double riskLow = 1;
    double riskFree = 0;
    double svcTmIntervalMsCritical = 150;
    double svcTmIntervalMsHigh = 100;
    double svcTmIntervalMsMedium = 50;
    double svcTmIntervalMsLow = 30;
    double svcTmTimesHigh = 5;
    double svcTmTimesMedium = 3;
    double svcTmTimesLow = 2;
    double utilIntervalMedium = 100;
    double utilIntervalLow = 60;
    double utilTimesMedium = 2;
    double utilTimesLow = 1.6;
    double riskValueCount = 50;

    // Loads the parameters; [true, ""] or [false, message].
    std::pair<bool, std::string> initParam();
    // Applies one override object; [true, ""] or [false, message].
    std::pair<bool, std::string> applyOverrides(const Json& overrides);
};

class SlowDisk : public virtual BaseLibClass {
public:
    static constexpr int BIT_POSITION = 4;
    static constexpr int PEER_MIN = 3;             // a peer average needs more values than this
    static constexpr double SKIP_SVC_TM_MS = 100;  // service-time bound of the skip rule

    // Levels, in the order they are tested.
    enum Level { Critical = 0, High, Medium, Low, Free, LevelCount };

    // One drive's record of a measuring pass.
    struct DiskStat {
        std::array<int, LevelCount> riskValueCount{};
        double util = 0, svcTm = 0, iops = 0;
        std::optional<std::string> mediaType;
        std::optional<std::array<long long, 3>> currentData, previousData;
    };
    using StatTable = std::map<std::string, DiskStat>;

    // Peer averages of one sample; -1 means no peer comparison.
    struct TotalAvgObj {
        double hddUtil = -1, hddSvcTm = -1, ssdUtil = -1, ssdSvcTm = -1;
    };

    struct Entry {
        std::optional<std::string> driveName;
        int isSlowDisk = 0;
        std::optional<std::string> serialNumber;
        bool isVolumeDrive = false;
        std::optional<std::string> mediaType;
    };

    SlowDisk();
    const MethodTable& methods() const override;

    // One measuring pass (blocks for about periodSecond + intervalSecond; the
    // monitor's stop, AgentContext::timerPassStop, ends it at once).
    Json getAllInfo(const CallArgs& args);
    // START: restores the persisted marks; STOP: persists the marks.
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);

    // 1 when the item is marked slow, else 0.
    static int getSlowDiskStatus(const std::string& id);
    // Removal of a drive reported by RAID event polling (kind "Del").
    static void setDiskChangeDict(const Json& id, const Json& kind);
    // serial number -> false of the slow drives (the persisted form),
    // together with restored marks whose drive has not been seen yet.
    static Json getSlowDiskInfo();

    // ---- the pass, step by step (public for tests) ----
    void checkSlowDisk();
    void refreshSlowDiskInfoDict();
    // Entries left to measure after the filter.
    std::vector<std::pair<std::string, Entry>> checkDiskStatus(std::vector<std::pair<std::string, Entry>> table);
    void checkProcess(const std::vector<std::pair<std::string, Entry>>& entries);
    // One sample on the pass's table.
    void getIOStatus(StatTable& stats);
    // nullopt when any drive only primed its counters in this sample.
    std::optional<TotalAvgObj> calcAvgValue(StatTable& stats);
    double calcTotAvg(std::vector<double> values) const;
    void calcRiskValue(DiskStat& rec, double svcTmAvg, double utilAvg) const;
    bool calcCheckResult(const std::string& name, const StatTable& stats) const;
    bool calcCheckResultBySSD(const std::string& name, const StatTable& stats) const;
    // The level value of a drive not found slow (also logged).
    double analyzeCheckResult(const std::string& name, const DiskStat& rec) const;
    static bool checkDiskUnhealthy(const std::string& id, bool isVolumeDrive);

    // Parses matched diskstats lines into the table (steps shared by every
    // platform): true when fresh counters were stored.
    static bool storeDiskStats(StatTable& stats, const std::string& output);
    // The line pattern of the counter search for these names.
    static std::string diskStatsPattern(const StatTable& stats);

    // ---- state access for tests and the drive/volume readers ----
    static std::vector<std::pair<std::string, Entry>> getTableCopy();
    static SlowDiskParam& param();
    static void resetForTest();

    // ---- platform operations ----
    // Reads fresh counters into the table (true when stored).
    virtual bool getDiskIOStat(StatTable& stats);
    // True when the drive must not be measured (mount-option limit).
    virtual bool checkSystemLimit(const std::string& driveName);

private:
    void markSlow(const std::string& name);
};
