#pragma once
// The update engine: one object per update request. This part proves that a
// fetched package is genuine and prepares it for its installer: the file
// check, the detached signature (OpenPGP ".asc" through gpgv against the key
// file "KEYS", or CMS ".cms" through "CMSVerify"; operator commands from
// "DSVerification.ini" may accept first), unpacking into the download
// directory, the installer check and the processor-architecture check of an
// agent package. Nothing from a package runs before its signature passed.
//
// The request keys (ImageURI, SignalURI, CrlURI, ImageType, TaskId, ...) are
// attributes of the object; at this stage ImageURI, SignalURI and CrlURI name
// the local files in upgradePath.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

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
    // Installation and its watch (later stages); here: package preparation.
    virtual Json execAndWatchUpgrade();
    // The end of every worker: records the result and, after the clear-up
    // time, removes the download directory and opens the slot again.
    virtual void clearThreadProc(const Json& result, bool needActive);

    // ---- task accounting ----
    static void setUpgTaskIncNum(const std::string& upgType, int num);
    static int getUpgTaskNum();
    static int getFpgaTaskNum();
    static int getDrvTaskNum();
    static bool isOlvuUpgrading();

    // ---- asynchronous tasks (shared with the derived requests) ----
    // The one lock that every update request holds for its whole handling.
    static std::mutex& upgMutex();
    // Software component names being updated, {"Software": {"Name": [...]}};
    // read and changed only under taskCollLock().
    static std::mutex& taskCollLock();
    static Json& upgTaskCollDict();
    // Takes each of `names` off the list once (names not listed are skipped).
    static void removeUpgTaskNames(const Json& names);
    // Creates the task of `upgType` (the stop action when AllowStop is true),
    // takes its id and directory, creates its status record and counts it:
    // (200, "Apply for task Successfully.") or (400, message).
    Json applyForTask(const std::string& upgType, bool OlvustartUp = false);
    // The stop action of asynchronous tasks: stopping is refused.
    static Json stopUpgrade();
    // Software packages: the components' install scripts in manifest order
    // and their number (set by the manifest check).
    std::vector<std::string> installFileList;
    int packageNum = 0;

    // ---- directories ----
    static void removeDir(const std::string& path);
    static bool makeUpgradeDir(const std::string& path);
    std::string getDownLoadUpgradePath() const;

    // Accepted values (derived requests widen the lists).
    std::vector<std::string> upgradeFileSuffix{".iso", ".zip", ".tar.gz"};
    std::vector<std::string> upgSupportType{"Olvu", "Driver", "Firmware_Shell"};
    std::vector<std::string> upgActiveType{"OSRestart", "ServerRestart", "Immediately"};
    static const std::vector<std::string>& fpgaActiveMode();

    // Waits until the SimpleUpdate worker ended (tests); false after `seconds`.
    static bool waitWorkerIdle(double seconds = 30);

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
    static Json execUpgradeCommand(const std::vector<std::string>& cmd, bool isOlvuUpgrade = false);

    // ---- paths ----
    std::string upgradePath;
    std::string prefixPath;
    std::string installFile = "install.sh";
    std::string osType = "Linux";
    std::string verifyASCToolKeyPath;
    std::string verifyCMSToolPath;
    Json oemVerifyCMSCmdList = Json::array();
    Json oemVerifyASCCmdList = Json::array();

    // The install root's log directory and its "tmp" working area.
    static std::string logDir();
    // The ISO mount point of this task.
    std::string mountPath() const;

protected:
    // Wipes User and Password of this object.
    void forgetCredentials();

    // The cached OS facts (model "OS"), or nothing before its first read.
    virtual std::optional<Json> cachedOSInfo() const;

    // The object a worker runs on: a fresh object of the same class.
    virtual std::shared_ptr<Upgrade> newWorker() const;
    std::vector<std::string> upgradeFileInfo_;

private:
    std::string localPath(const std::string& name) const;
};
