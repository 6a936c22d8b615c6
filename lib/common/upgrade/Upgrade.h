#pragma once
// The update engine: one object per update request. It fetches a package,
// proves that it is genuine, prepares it, runs its installer with a progress
// watcher (Install.cpp), activates the result and clears the task up
// (Activate.cpp). The verification covers the file
// check, the detached signature (OpenPGP ".asc" through gpgv against the key
// file "KEYS", or CMS ".cms" through "CMSVerify"; operator commands from
// "DSVerification.ini" may accept first), unpacking into the download
// directory, the installer check and the processor-architecture check of an
// agent package. Nothing from a package runs before its signature passed.
//
// The request keys (ImageURI, SignalURI, CrlURI, ImageType, TaskId, ...) are
// attributes of the object; at this stage ImageURI, SignalURI and CrlURI name
// the local files in upgradePath.
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"
#include "lib/common/time/Clock.h"

class Task;

class Upgrade : public BaseLibClass {
public:
    // Directory of the verification tools below the install root.
    static constexpr const char* TOOL_DIR = "lib/Linux/upgrade";
    static constexpr const char* KEY_FILE = "KEYS";
    static constexpr const char* CMS_TOOL = "CMSVerify";
    static constexpr const char* OEM_VERIFY_FILE = "lib/Linux/config/DSVerification.ini";
    static constexpr const char* CmsType = ".cms";
    static constexpr const char* AscType = ".asc";
    // Agent package layout.
    static constexpr const char* OLVU_PKG_DIR = "Olvu2.0";
    static constexpr const char* OLVU_RPM_PATTERN = "Olvu2.0-*.rpm";

    Upgrade();
    ~Upgrade() override = default;

    const MethodTable& methods() const override;
    std::optional<std::vector<FieldSpec>> bindableFields() const override;

    // ---- the SimpleUpdate request ----
    static const std::vector<std::string>& requestKeys();
    // (200, "Start upgrade successfully.") or (400, message).
    Json postRequest(const CallArgs& args);
    Json checkUpgradeParams();
    static bool checkFormat(const std::string& text);
    Json upgradeProc();
    void execThreadProc();
    // Fetches the package files into upgradePath; [200, ...] or a failure pair.
    Json _execUpload();
    // Package preparation, then the installer run with its progress watcher
    // (Install.cpp): (200, "Execute upgrade successfully.") or (400, message).
    virtual Json execAndWatchUpgrade();
    // The installation alone (after the preparation): log directory, watcher,
    // installer, result.
    Json execAndWatchInstall();
    // The end of every worker (Activate.cpp): records a failure, then either
    // activates after UpgradeStatus::activeTimeOut or goes straight to the
    // clear-up (after UpgradeStatus::clearTimeOut for task 0, at once for
    // other tasks). Runs the timers in the calling thread.
    virtual void clearThreadProc(const Json& result, bool needActive);

    // ---- installation and progress (Install.cpp) ----
    Json createLogPath();
    void setLogPath();
    // Runs the installer for ImageType; sets the error code and text on
    // failure; always ends with stopWatch. Here every installation fails
    // (code 1, "Execute upgrade failed."); the Linux layer runs them.
    virtual void execUpgrade();
    // Runs the `packageNum` scripts of installFileList in order, each in a
    // process group of its own; stops at the first failure or time-out.
    void execComponentScript();
    // Starts the task's watcher: the driver files (`driver`) or the
    // component files with a limit in seconds (0: none).
    void startWatch(bool driver, double timeOut, bool isPlugin);
    void stopWatch();
    void watchDrvUpgradeStatus();
    // Reads the last record of "progress.txt" into progressInfo ({"progress",
    // "message", "log"}): DRV_PASS_ENDS when the file has fewer than 2 lines,
    // DRV_NO_RECORD when its last line is no record, else DRV_UPDATED.
    // Throws when "Total" or "Process" is not a whole number.
    enum DrvProgress { DRV_PASS_ENDS, DRV_NO_RECORD, DRV_UPDATED };
    DrvProgress caclDrvUpgradeProcess(Json& progressInfo, const std::vector<std::string>& progressFileLine);
    // The record of one driver line (braces added), or nothing without "File".
    static std::optional<Json> checkProgress(const std::string& line);
    // {"Index_1": record, ...} of the result lines up to the first bad one.
    static Json getDictLog(const std::vector<std::string>& lines);
    void closeUpgradeFile(std::ifstream& file, const std::vector<std::string>& lines, const std::string& kind);
    void watchUpgradeStatus(double timeOut, bool isPlugin);
    // The mean progress of the component files; updates the kept records
    // and fills logMsg. Throws when a "progress" is not a number.
    double calcProgress(std::map<std::string, Json>& progressInfo, Json& logMsg, bool isPlugin);
    std::optional<Json> getStandProgress(const std::string& path);
    static std::optional<Json> checkStandProgress(const std::string& line);
    void watchUpgradeOverSet(bool upgTimeOut, bool isPlugin, double progress, const Json& logMsg);

    // The installation's failure (0 and "" while none), shared by the worker
    // and its watcher.
    void setUpgradeError(int code, const std::string& msg);
    int getUpgradeErrorCode() const;
    std::string getUpgradeErrorMsg() const;

    // ---- activation, clear-up, agent self-update (Activate.cpp) ----
    void activeUpgrade();
    // Sends the activation command; (400, "ActiveMethod:%s is not
    // supported.") here, the Linux layer runs the restarts.
    virtual Json execActive();
    void clearUpgrade(bool OlvuStartUp = false);
    void clearUpgData();
    // Stop hook of asynchronous tasks that allow a stop.
    static Json stopUpgrade();
    // Creates the task of an asynchronous update and counts it.
    Json applyForTask(const std::string& upgType, bool OlvustartUp = false);
    void watchOlvuUpgradeStatus(const std::string& cmdLine);
    static bool getProcessByCmdLine(const std::string& cmdLine, const std::string& pId = "");
    static std::string getOlvuUpgradeLogPath();
    // Start hook of the model: reads the agent's update result left by the
    // previous run and clears task 0. (200, "OK").
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);
    // Records a result found at `path`; the start-up flag is then set.
    void startUpCheckOlvuUpgrade(const std::string& path);
    bool olvuStartUp = false;
    void setOlvuUpgStatus(const std::string& content, long long taskId = 0);
    // (200, true) when the agent may be stopped now.
    static Json isUpgAllowStop();

    // Shared list of the software components being updated,
    // {"Software": {"Name": [...]}}; read and change it only while holding
    // taskCollLock().
    static std::mutex& taskCollLock();
    static Json& upgTaskCollDict();

    // Whether a watcher thread was started for a task id (and not yet dropped).
    static bool hasWatchThread(long long taskId);
    // Ends and forgets the watcher entry of a task id.
    static void dropWatchThread(long long taskId);

    // ---- task accounting ----
    static void setUpgTaskIncNum(const std::string& upgType, int num);
    static int getUpgTaskNum();
    static int getFpgaTaskNum();
    static int getDrvTaskNum();
    static bool isOlvuUpgrading();

    // ---- asynchronous tasks (shared with the derived requests) ----
    // The one lock that every update request holds for its whole handling.
    static std::mutex& upgMutex();

    // ---- directories ----
    static void removeDir(const std::string& path);
    // Below the log directory: made (or found) as a root-only workspace,
    // refused with a log line otherwise.
    static bool makeUpgradeDir(const std::string& path);
    // True when `dir` (and, below the log directory, every directory from
    // the log directory down to it) belongs to the agent's user and nobody
    // else can write it; missing ones are made with `create`. Logs the
    // refusal ("The directory <path> is not a root-only directory (...):
    // refused.").
    static bool rootOnlyWorkspace(const std::string& dir, bool create);
    // True when `path` names a regular file below the package directory
    // `base` (a path of the form base + "/" + relative path, without ".."),
    // reached without following any link, neither on the way nor at the
    // file itself. A non-zero `mode` is then set on the file through its
    // descriptor. Installers are checked with this right before they run.
    static bool installerInside(const std::string& base, const std::string& path, mode_t mode = 0);
    std::string getDownLoadUpgradePath() const;

    // Accepted values (derived requests widen the lists).
    std::vector<std::string> upgradeFileSuffix{".iso", ".zip", ".tar.gz"};
    std::vector<std::string> upgSupportType{"Olvu", "Driver", "Firmware_Shell"};
    std::vector<std::string> upgActiveType{"OSRestart", "ServerRestart", "Immediately"};
    static const std::vector<std::string>& fpgaActiveMode();

    // Waits until no worker or timer thread of the engine runs (tests);
    // false after `seconds`.
    static bool waitWorkerIdle(double seconds = 30);
    // Runs `fn` in a detached thread that waitWorkerIdle waits for; false
    // (and `fn` not run) when no thread could be created.
    static bool runDetached(std::function<void()> fn);

    // Fetch settings taken from ImageURI.
    std::string ServerIPAddress;
    Json ServerPort;
    std::string imageSuffix;
    std::string checkSuffix;
    std::string logPath;
    std::shared_ptr<Task> task;

    // ---- request fields ----
    std::string field(const std::string& name) const;
    long long taskId() const;

    // ---- verification ----
    // [200, [image path, signature path]] or [400, message].
    Json checkUpgradeFiles();
    Json verifyUpgradeFileKey();
    void initVerifyTools();
    void initOemVerifyCmd();
    // verifyMethod ".cms" or ".asc": runs the operator command with the
    // package paths appended; [200, ...] or [400, ...], nothing run when the
    // list is empty ([400, "..."]).
    Json verifyUpgradeFileByOem(const std::string& verifyMethod);
    Json verifyCmsUpgradeFileKey();
    Json verifyAscUpgradeFileKey();
    // [0, key] (the key packets, binary) or [1, message]. Everything before
    // the last armor header line of the file is ignored.
    static Json importKey(const std::string& keyPath);
    // The key loaded on first use (tests: forget it).
    static std::shared_ptr<const std::string> loadedKey();
    static void resetKeyForTest();

    // ---- unpacking and package checks ----
    // null on success, [400, message] on failure.
    Json unzipFile();
    // ISO images (the Linux layer); [400, "Upgrade file type is not support."] here.
    virtual Json unzipUpgradeFile();
    Json checkUpgScript();
    // Software manifests are checked by the asynchronous update.
    virtual Json checkXmlInfo();
    Json checkPkgPlatform();
    static Json IsOlvuUpgrade(const std::string& configPath);
    // The four preparation steps: unpack, installer, platform, delete the
    // downloaded image. [200, text] or the first failure's pair.
    Json preparePackage();

    // ---- commands ----
    Json execCmd(const std::vector<std::string>& cmd, const std::string& description, bool isOlvuUpgrade = false);
    Json execCmd(const Json& cmd, const std::string& description, bool isOlvuUpgrade = false);
    // The same for a command run as a process group of its own; `onGroup`
    // as for CommandManage::execCommandInGroup.
    Json execCmdInGroup(const std::vector<std::string>& cmd, const std::string& description,
                        const std::function<void(int)>& onGroup);
    static Json execUpgradeCommand(const std::vector<std::string>& cmd, bool isOlvuUpgrade = false);

    // ---- paths ----
    std::string upgradePath;
    std::string prefixPath;
    std::string installFile = "install.sh";
    // Software: the components' install scripts in manifest order.
    std::vector<std::string> installFileList;
    int packageNum = 0;
    int upgradeErrorCode = 0;
    std::string upgradeErrorMsg;
    std::string detailInfo;
    std::atomic<bool> stopWatchThread{false};
    std::string osType = "Linux";
    std::string verifyASCToolKeyPath;
    std::string verifyCMSToolPath;
    Json oemVerifyCMSCmdList = Json::array();
    Json oemVerifyASCCmdList = Json::array();

    // The install root's log directory and its "tmp" working area.
    static std::string logDir();
    // The download workspace of the one synchronous update and of the agent
    // self-update (the one name of that place; the start-up clean-up of
    // partial downloads follows it).
    static std::string workspacePath();
    // The ISO mount point of this task.
    std::string mountPath() const;

protected:
    // Wipes User and Password of this object.
    void forgetCredentials();
    // Binds a request body restricted to `keys`: null, or the refusal pair
    // ("Request data is None.", "Invalid parameter: %s.", ...); nothing is
    // bound on a refusal.
    Json bindRequest(const Json& data, const std::vector<std::string>& keys);

    // The cached OS facts (model "OS"), or nothing before its first read.
    virtual std::optional<Json> cachedOSInfo() const;

    // The object a worker runs on: a fresh object of the same class.
    virtual std::shared_ptr<Upgrade> newWorker() const;
    std::vector<std::string> upgradeFileInfo_;

    // Runs `fn` after `seconds` on the clock, in this thread.
    void runAfter(double seconds, const std::function<void()>& fn);

    // Task 0 and the agent's own task share one download directory. A worker
    // claims it before making it; a clear-up removes it (and the agent's result
    // file) only when it is its own claim or nobody's, so a late clear-up
    // never takes the files of an update that started after it.
    void claimDownloadDir(const std::string& path);
    // Gives this object its claim token and the slot take current now.
    void initCleanupIdentity();
    // Each take of the SimpleUpdate slot (task 0) has its own number; a
    // clear-up gives the slot back ("done") only while it is still its take.
    void takeSlot();
    // Sets task 0 to "done" when the slot is still this object's take.
    void releaseSlot();

private:
    // Removes the download directory when this object may (see
    // claimDownloadDir); true when it did, or there was nothing to remove.
    bool removeOwnDownloadDir(const std::string& path);
    unsigned long long slotTake_ = 0;
    unsigned long long ownerToken_ = 0;
    Json callIsUpgAllowStop(const CallArgs& args);
    void killRunningScript();
    mutable std::mutex errMutex_;
    std::mutex scriptMutex_;
    int scriptPid_ = -1;
    std::atomic<bool> watchTimedOut_{false};
    std::shared_ptr<Interrupt> watchWake_;
    Json describedRun(const std::string& description, const std::function<Json()>& run);
    std::string localPath(const std::string& name) const;
};
