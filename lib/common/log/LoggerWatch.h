#pragma once
// Log housekeeping of the monitor process (service model "LoggerWatch").
//
// Two threads keep the log directory in shape while the agent runs:
//  - the daily thread stamps every size-rotated backup of the main log files
//    ("common.log.1" -> "common.log.1.<HHMMSS>.<YYYY-MM-DD>", read-only) so
//    that the next rotation cannot overwrite it, and at each change of day
//    copies each main log file to "<name>.<day that ended>" (read-only) and
//    empties it;
//  - the size-cap thread moves the content of six capped files to "<name>.1"
//    (read-only) once they grow past their cap, once an hour.
// The service user's own directory "log/service_user" holds the logs that a
// process which gave up root (the Redfish process) writes and rotates; they
// stay there: its backups are stamped and pruned there, its main logs become
// their day's copy there by a rename. Root works in it only through the
// directory's descriptor (rename, unlink) and never reads, copies or appends
// a file of it.
// It also publishes the log directory (LOG_PATH) and the operating-system
// word (OS_TYPE) that other parts read.
//
// Every wait goes through Clock::get() with one interrupt, so stopRequest
// ends both threads promptly.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/text/Json.h"

class Interrupt;
class NamedLogger;

class LoggerWatch {
public:
    static constexpr const char* OS_TYPE_LINUX = "Linux";
    static constexpr const char* OS_TYPE_WINDOWS = "Windows";
    static constexpr const char* OS_TYPE_VMWARE = "VMware ESXi";

    // The service user's directory below the log directory.
    static constexpr const char* SERVICE_USER_DIR = "service_user";
    // Made by root for `user` before a process gives up root: "<logDir>/
    // service_user", owner the user and its group, mode 0750 (the log
    // directory gets search permission for others, so that the user reaches
    // it). Answers its path; "" when there is nothing to do (not root, the
    // user unknown or root) or when it failed (`error` says why).
    static std::string makeServiceUserDir(const std::string& logDir, const std::string& user, std::string& error);
    // Main log files, relative to the install root, handled daily.
    static const std::vector<std::string>& loggerFile();
    // Size-capped log files (relative to the install root) with their caps in bytes.
    static const std::vector<std::pair<std::string, long long>>& errorLoggerFile();

    // The install root's "log" directory; nothing until the service started.
    static std::optional<std::string> LOG_PATH();
    // "Linux", "Windows" or "VMware ESXi"; nothing until the service started.
    static std::optional<std::string> OS_TYPE();

    LoggerWatch();
    virtual ~LoggerWatch() = default;

    // Sets LOG_PATH and OS_TYPE, starts the daily and the size-cap thread and
    // sets the log files to 0640. A second start while running changes
    // nothing. Answers null.
    Json startRequest(const Json& requestData = nullptr);
    // Ends both threads (each finishes the file it is working on). Answers null.
    Json stopRequest(const Json& requestData = nullptr);

    // Every existing regular file of loggerFile and errorLoggerFile: mode 0640.
    static void resetLogFilePermission();
    static std::string getLogParentPath();
    // Names in the directory; a failed listing is tried again after 0.2 s, the
    // third failure throws.
    static std::vector<std::string> retryListdir(const std::string& pathToListdir, int maxRetry = 3);
    // Renames LOG_PATH/oldName to "<oldName>.<timeStr>.<today>" (mode 0400);
    // timeStr defaults to the current time. Never replaces an existing file;
    // failures are logged.
    static void renameLog(const std::string& oldName, const std::string& today,
                          const std::optional<std::string>& timeStr = std::nullopt);
    // Stamps every "<main log>.<1 to 3 digits>" in LOG_PATH (and in the
    // service user's directory) with the current time.
    static void backupLog(const std::string& today);
    // In the service user's directory: stamps "<main log>.1" (`all`: every
    // "<main log>.<1 to 3 digits>") with `timeStr` (default now) and `today`
    // where it lies (renamed through the directory's descriptor; it stays
    // that user's file) and keeps the newest MAX_STAMPED_BACKUPS of them
    // there. Nothing of that directory reaches the log directory. Failures
    // are logged.
    static void stampUserBackups(const std::string& today, const std::optional<std::string>& timeStr, bool all);
    // Stamped backups ("<log>.<n>.<HHMMSS>.<YYYY-MM-DD>") kept of one log: the
    // oldest beyond this are removed, so that the directory stays bounded
    // however fast a log fills.
    // Root's backups in LOG_PATH are counted apart from the service user's
    // in its directory (where that user's day copies are kept as many).
    static constexpr size_t MAX_STAMPED_BACKUPS = 10;
    static void pruneBackups(const std::string& logName);

    // A day's copy of a main log stops at this size (the size at which the
    // agent's own writers rotate a main log); a size-capped log's copy at
    // capOfCopy of its cap (the cap and at most as much again, what an hour
    // may add).
    static constexpr long long MAIN_LOG_CAP = 20971520;
    static constexpr long long capOfCopy(long long cap) { return 2 * cap; }
    // The lock of a log held by someone else is tried every LOCK_STEP
    // seconds for LOCK_WAIT seconds at most; then the log is left for the
    // next pass.
    static constexpr double LOCK_WAIT = 5;
    static constexpr double LOCK_STEP = 0.1;

    // Moves the content of the log file `src` (a regular file with one name)
    // to `dst` and leaves `dst` read-only (0400): copies it, then empties
    // `src`. The copy keeps the newest `cap` bytes of `src` (the older part
    // is dropped, with one log line), read from the size `src` has, so a
    // sparse file that claims gigabytes costs `cap` bytes. It is made under a
    // name of its own beside `dst`, synced and renamed over `dst`: with
    // `replace` it takes the place of an existing `dst`; otherwise an
    // existing `dst` is kept at its front, so an earlier copy of the same
    // name is never lost. Until the rename `dst` stays as it was. The last
    // part is copied, the copy named and `src` emptied under an exclusive
    // flock, which the log writers share for each line, so no line written
    // meanwhile is lost; a lock that stays taken for LOCK_WAIT seconds (or
    // `intr`) leaves everything as it was, with one log line: false. Throws
    // on failure (`src` is then not emptied and `dst` as it was).
    static bool moveLogContent(const std::string& src, const std::string& dst, bool replace, long long cap,
                               Interrupt* intr = nullptr);

    // Local date "YYYY-MM-DD" and time "HHMMSS" of a wall-clock time.
    static std::string dateText(double wallSeconds);
    static std::string timeText(double wallSeconds);

    // Test seam: ends the threads and forgets LOG_PATH and OS_TYPE.
    static void resetForTest();

protected:
    // Sets OS_TYPE; the platform layer names its system.
    virtual void setOSType() {}
    static void publishOSType(const std::string& osType);
};
