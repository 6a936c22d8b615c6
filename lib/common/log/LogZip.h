#pragma once
// Log archiving of the monitor process (service model "LogZip").
//
// Once a day at the configured time (plus 60 s), and then every configured
// number of hours after the end of a run, a run:
//  1. gathers yesterday's dated and stamped backups of each configured log
//     (what LoggerWatch leaves) into "<log>.log.<date>" (a single small
//     backup, moved) or "<log>.log.<date>.zip" (all of them, packed);
//  2. packs the dated files and zips of a past period of `arcdays` days into
//     "Arc-<first date>to<last date>.zip", built in "temp.zip";
//  3. deletes the oldest archive when the log directory is larger than the
//     configured total.
// Archives and dated files end read-only (0400). Settings come from
// "config/archive.cfg".
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class LogZip {
public:
    static constexpr const char* TEMP_ZIP = "temp.zip";

    // Reads "config/archive.cfg"; failures are logged, never thrown.
    LogZip();

    // Schedules the first run at the next `timestart` plus 60 s (a run
    // already scheduled is cancelled first). Throws std::runtime_error when
    // the settings up to `timestart` could not be read. Answers null.
    Json startRequest(const Json& requestData = nullptr);
    // Cancels the scheduled run; a run in progress ends normally and
    // schedules no further run. Answers null.
    static Json stopRequest(const Json& requestData = nullptr);

    // Adds `filepath` as the deflated member `filename` to "<zipfilepath>.zip"
    // (created when missing), leaves the zip at 0400 and deletes the file.
    // [200, "Pack %s into %s successfully."] or [400, "Pack file:%s has exception."].
    static Json packtoLgPath(const std::string& filepath, const std::string& filename,
                             const std::string& zipfilepath);

    // The install root with "/log/" appended.
    static std::string getOlvuLogPath();
    // Modification date (YYYY-MM-DD, local) of a file of the log directory.
    std::string strModDate(const std::string& filename) const;
    // Renews `today` and answers the day before (YYYY-MM-DD).
    std::string strYesterday();
    // "HH:MM:SS" (blanks around it ignored) in seconds; throws std::invalid_argument.
    static long long time2Second(const std::string& t);
    // The date `days` days after a YYYY-MM-DD date (negative: before).
    static std::string shiftDate(const std::string& date, long days);

    // Seconds from `wallSeconds` to the first run (next timestart plus 60 s).
    double firstRunDelay(double wallSeconds) const;
    // One space release (steps 1 to 3 above); throws when it fails as a whole.
    void spaceRelease();
    // A space release with its logging; true when a further run is due.
    bool runRelease();

    // True when every setting was read; the number read in table order.
    bool configured() const { return keysRead_ == 7; }
    int keysRead() const { return keysRead_; }

    // Settings and state (see "config/archive.cfg").
    std::string cPath;
    std::string lPath;
    std::string today;
    std::vector<std::string> arcList;
    std::vector<std::string> lognameList;
    long long sizeZip = 0;
    std::vector<std::string> arclogList;
    long long sizeTotal = 0;
    long long arcDays = 0;
    std::string timeStart;
    long long intervalHour = 0;

    // Test seam: cancels any schedule and waits for its thread.
    static void resetForTest();
    // "first", "running", "next" or "idle".
    static std::string scheduleState();

private:
    void readConfig();
    std::string listDir() const;
    void compressYesterday(const std::string& dir, const std::string& yesterday);
    void archivePeriod();
    void limitSize();
    int keysRead_ = 0;
};
