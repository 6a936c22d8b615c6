#pragma once
// Model "DiskIOException": the disk I/O-exception detector. It counts, per
// drive and volume, the disk error events that the kernel log intake finds
// (SCSI sense codes, command time-outs "TO", hung XFS writeback "RTO"),
// keeps each kind in a time line and marks a disk abnormal (bit 5 of
// FaultDetailStatus) when one kind exceeds its configured count within its
// window. It also gathers the sense codes seen per drive for the drive
// resources, and keeps the record of failed software RAID members.
//
// The intake: a follower thread reads what the kernel log gains, keeps the
// lines that can speak of disk errors and hands them over through the buffer
// file "log/rotate_log"; each detection pass takes the buffer and the
// platform layer parses it. All state is process-wide.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Interrupt;

// A source of log text followed by the intake's thread.
class DiskLogSource {
public:
    using Callback = std::function<void(const std::string& text, long long position)>;
    virtual ~DiskLogSource() = default;
    // Follows the source from `position` (the last record handed over, -1 at
    // the first start: begin at the end) until it ends or `intr` fires; every
    // new piece of text goes to `cb` with the position after it.
    virtual void follow(long long position, const Callback& cb, double interval, Interrupt* intr) = 0;
};

class DiskIOException : public virtual BaseLibClass {
public:
    static constexpr int BIT_POSITION = 5;
    static constexpr int TIMEOUT_BATCH = 31;
    static constexpr int DEFAULT_HUNG_TASK_TIMEOUT = 180;
    static constexpr int MIN_HUNG_TASK_TIMEOUT = 120;
    static constexpr const char* CONFIG_FILE = "config/DiskIOException.ini";
    static constexpr const char* BUFFER_FILE = "log/rotate_log";
    static constexpr double FOLLOW_INTERVAL = 2.0;

    struct DiskCheckResult {
        std::string driveName;
        std::optional<std::string> sn;
        std::optional<std::string> mediaType;
        std::set<std::string> senseCodeSet;
        bool isAbnormal = false;
        std::string checkType;
        // Per event kind (in the order the kinds first got events) the event times.
        std::vector<std::pair<std::string, std::vector<long long>>> eventTimelines;
        std::vector<long long>& timeline(const std::string& kind);
        std::string repr() const;
    };

    DiskIOException();
    const MethodTable& methods() const override;

    // One detection pass.
    Json getAllInfo(const CallArgs& args);
    // START: hung-task set-up and restored marks; STOP: persists the marks.
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);

    // ---- what drives and volumes read ----
    // true/false, or nullopt when the id is empty or not in the table.
    static std::optional<bool> getDiskStatus(const std::string& id);
    static std::vector<std::string> getSenseCodeSetByDriveName(const std::string& nameOrPath, bool flush);
    static void setDiskIOChangeDict(const Json& id, const Json& kind);
    // md failure record: disk name -> [drive id, serial number].
    static bool isMdDriveFailure(const Json& nameOrPath, const Json& serial, const Json& driveId = nullptr);
    static Json getMdDiskFailureInfo();
    static void setMdDiskFailureInfo(const Json& map);
    static void recordMdDiskFailure(const std::string& disk, const std::string& driveId, const std::string& serial);

    // ---- event recording (the parsers) ----
    static void addSenseCodeSetForDriveDict(const std::string& code, const std::string& driveName);
    static void addSenseCodeEventTimestamp(const std::string& code, const std::string& driveName, long long time);
    static void addTimeoutEventTimestamp(const std::string& driveName, long long time, const std::string& kind,
                                         int batch = TIMEOUT_BATCH, int hungTaskTimeout = DEFAULT_HUNG_TASK_TIMEOUT);
    // Drive name -> item id.
    static std::map<std::string, std::string> getDriveName2BdfDict();

    // ---- the pass, step by step ----
    void process();
    static void refreshDiskInfoDict();
    static void rebuildNameMap();
    static void processTimeWindow();
    static bool judgeExceedThreshold(const std::vector<long long>& line, const std::string& kind);

    // ---- intake ----
    void startRotateThread();
    static bool followerRunning();
    // The buffered lines, or "" when nothing new is there.
    static std::string getLogContent();
    // Follower side of the hand-off.
    static void rotateLog(const std::string& chunk, long long position);
    static long long restartPosition();
    static int hungTaskTimeout();
    static void setHungTaskTimeout(int seconds);
    // The kernel log filters in the order they are applied.
    static std::vector<std::string> filterList();

    // Loaded sections of the configuration ({} / [] while missing).
    static Json configSection(const std::string& name);

    // ---- state access for tests ----
    static std::vector<std::pair<std::string, DiskCheckResult>> getTableCopy();
    // Ends and joins the follower (STOP and tests).
    static void stopFollower();
    static void resetForTest();

    // ---- platform operations ----
    virtual void parseHungTaskFile() {}
    virtual void parseLogContent(const std::string&) {}
    // The source the follower reads, or null when there is none now.
    virtual std::shared_ptr<DiskLogSource> makeLogSource() { return nullptr; }

protected:
    static std::optional<Json> loadConfigSection(const std::string& name);

private:
    static std::optional<std::string> kindOfSenseCode(const std::string& code);
    static bool judgeRespTimeOut(const std::string& id, DiskCheckResult& entry);
};
