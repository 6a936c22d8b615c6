#pragma once
// Log collection on request (model "LogCollect"): the agent's own logs
// ("Olvu"), a software component's logs through its information script
// ("Software"), or the SMART logs of the storage subsystem ("SMART", handed
// on). "Olvu" and "Software" run one at a time, each as a task of type "Log"
// with a worker thread of its own; the result is uploaded over SFTP to the
// operator's server, with a watcher that turns the remote file's growth into
// task progress. Nothing collected is kept on the host.
//
// "Olvu": the current logs, then the dated history (newest day first), then
// the task backups, and after all of root's the service user's current logs
// and history, are packed one by one into "OlvuLog-<YYYYMMDDHHMMSS>.zip" in
// "collect" beside the log directory. Under a size cap the archive is
// built incrementally: a copy of the last archive below the cap is kept, and
// the one file that took the archive past the cap is cut to its newest part
// (its kept length estimated from its own compression ratio) and packed
// again into that copy.
//
// "Software": "<name>.sh collect_log <softwareCollect> [<parameter>]" leaves
// one package (".tar.gz", else ".zip") and its ".sha256" companion in
// "softwareCollect" beside the log directory; both are checked and uploaded.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class Task;
class FileTransfer;

class LogCollect : public BaseLibClass {
public:
    static constexpr const char* OlvuLogName = "OlvuLog";
    static constexpr const char* TASK_TYPE = "Log";
    static constexpr const char* RESOLUTION = "Wait until the log collect is complete.";
    static constexpr const char* UPLOAD_RESOLUTION =
        "Check the SFTP server's address and port, the user and password, the server's host key in the agent's "
        "config/known_hosts and the remote path, then collect the log again.";
    static constexpr const char* MESSAGE_ID = "Olvu.1.0.LogComponent";
    static constexpr long long PortMinVal = 1;
    static constexpr long long PortMaxVal = 65535;
    static constexpr long long PathMaxLen = 200;
    static constexpr size_t SoftwareParamMaxLen = 100;
    static constexpr const char* PATH_PATTERN = "^/[A-Za-z0-9/_.-]+$";
    static constexpr const char* PARAM_PATTERN = "^[a-zA-Z0-9._,-]+$";
    static constexpr const char* PACKAGE_PATTERN = "^[A-Za-z0-9_.-]+$";
    static constexpr long long MIB = 1048576;
    // The size at which the service user's processes rotate their logs
    // (config/logging.cfg): a copy of one of its files stops there, and at
    // the collection's cap when that is smaller.
    static constexpr long long USER_LOG_CAP = 20971520;

    static const std::vector<std::string>& LogTypeList();
    static const std::vector<std::string>& ProtocolList();
    // Current logs, in packing order.
    static const std::vector<std::string>& curLogList();
    // Prefixes of history logs, in packing order.
    static const std::vector<std::string>& historyPrefixes();
    // History log type -> priority (1 first).
    static const std::vector<std::pair<std::string, int>>& logPriority();

    LogCollect();
    ~LogCollect() override;

    const MethodTable& methods() const override;
    // The request fields (any type; the checks judge the types).
    std::optional<std::vector<FieldSpec>> bindableFields() const override;

    // POST: [200, "Start log collection successfully."] or a refusal pair.
    Json postRequest(const CallArgs& args);
    // Service start: removes the working directories of an interrupted run.
    Json startRequest(const CallArgs& args);

    // ---- checks (in the request thread) ----
    Json checkCollectType();
    Json checkCollectParams();
    Json checkSoftwareCollectParams();

    // ---- paths ----
    static std::string logDir();
    static std::string collectPath();
    static std::string softwareCollectPath();
    static void delCollectDir();

    // ---- "Olvu" packing ----
    // Packs into collectPath()/<archiveBase>.zip: [200, text] or [400, text].
    Json collectOlvuLog(const std::string& archiveBase);
    // One file: [200, text] packed, [800, text] skipped, [400, text] failed.
    Json packLog(const std::string& name, const std::string& srcPath, const std::string& archiveBase);
    // Root's history names of the log directory that are not in `packed`,
    // in packing order (sorted by day and priority under a cap).
    std::vector<std::string> getHistoryLog(const std::vector<std::string>& packed) const;
    // The history of the service user's directory ("service_user/<name>"):
    // its stamped backups and day copies of a day up to today (wall clock),
    // the newest LoggerWatch::MAX_STAMPED_BACKUPS of each log, in packing
    // order (prefix order without a cap, sorted as root's under one).
    std::vector<std::string> getUserHistoryLog() const;
    // The capped order: dated names by day (newest first), priority and time
    // (latest first), then "Arc-" archives in descending order; other names
    // are dropped. Throws std::invalid_argument for a type without priority.
    static std::vector<std::string> sortLogList(const std::vector<std::string>& names);

    // ---- "Software" results ----
    // [200, package path] or [400/500, text].
    static Json getSoftwareCollectPkg(const std::string& dir);
    Json checkLogFileSize(const std::string& path) const;
    static Json checkFile(const std::string& path);

    // ---- upload ----
    // [200, text] or a failure pair.
    Json uploadFile(const std::string& localPath);
    // "50.0" ... "100.0" for a remote size out of a local size.
    static std::string uploadProgress(long long remoteSize, long long localSize);

    // ---- test seams ----
    // Waits until no collection runs (true) or `seconds` of real time passed.
    static bool waitIdle(double seconds = 30);
    // The running collection's task id, or nothing.
    static std::optional<long long> runningTaskId();

    // One running collection (defined with the workers).
    struct Run;

protected:
    // The object a worker runs on: a fresh object of the same class.
    virtual std::shared_ptr<LogCollect> newObject() const;

private:
    // Task "Starting" at progress 0, a fresh working directory, "Running".
    void beginWork(const std::string& workDir);
    void collectProc(std::shared_ptr<Run> run);
    void softwareCollectProc(std::shared_ptr<Run> run);
    Json collectSoftwareLog();
    Json executeSoftwareScript();
    // A capped history list sorted by sortLogList (unsorted when that fails).
    std::vector<std::string> historyOrder(const std::vector<std::string>& names) const;
    Json cutPkgBySize(const std::string& copyPath, const std::string& name, const std::string& archiveBase,
                      long long archiveSize);
    void backupsPkg(const std::string& archive, const std::string& backup);
    void finish(std::shared_ptr<Run> run, bool ok, const std::string& text, const std::string& workDir);
    void clearCollect(std::shared_ptr<Run> run, const std::string& workDir);
    void watchUpload(std::shared_ptr<Run> run, std::string remotePath, long long localSize);
    void stopWatch(std::shared_ptr<Run> run);
    std::shared_ptr<FileTransfer> transfer() const;
    std::string taskText() const;
    long long capBytes() const;

    std::shared_ptr<Task> task_;
    std::vector<std::string> bodyKeys_;
    std::vector<std::string> packed_;
    mutable std::mutex transferMutex_;
    std::shared_ptr<FileTransfer> transfer_;
    std::shared_ptr<Run> run_;
};
