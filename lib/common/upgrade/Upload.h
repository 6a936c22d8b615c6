#pragma once
// Model "Upload": the file-download task, and the fetch engine of every
// update package.
//
// A POST starts a task of type "File" that fetches one file over SFTP
// (directly or through a BMC port mapping) or copies it from a CD-ROM into
// "download" below the install root, checks its SHA-256 digest against the
// request and writes the digest into "<file>.sha256" beside it. A failed
// task leaves neither the file nor its companion.
//
// The update engine fills srcURIList, dstURIList, dstPath and compressRatio
// itself and calls execSftpDownload or execCdromDownload. Both uses get the
// size and free-space checks and a watcher that turns the growth of the
// local files into progress every 5 s and, after a minute without growth,
// releases the port mapping so that a stalled transfer ends.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"
#include "lib/common/time/Clock.h"

class Task;
class SftpProcess;

class Upload : public BaseLibClass {
public:
    static constexpr const char* TASK_TYPE = "File";
    static constexpr const char* SAVE_DIR = "download";
    static constexpr mode_t defaultPerm = 0640;
    static constexpr mode_t dirPerm = 0750;
    static constexpr double WATCH_INTERVAL = 5.0;
    static constexpr int STALL_PASSES = 12;
    static const std::vector<std::string>& checkTypeList();
    static const std::vector<std::string>& fileSuffix();
    static const std::vector<std::string>& requestKeys();

    // The life of one task's worker as its watcher sees it (the class-wide
    // execThread / execThreadStop entries of a task id).
    struct WorkerRun {
        std::atomic<bool> stop{false};
        std::atomic<bool> alive{true};
        Interrupt wake;
    };
    // Registers the calling worker of a task id (a fresh entry, running).
    static std::shared_ptr<WorkerRun> registerWorker(long long taskId);
    // The worker ended: its watcher stops and the entry goes.
    static void unregisterWorker(long long taskId);
    static std::shared_ptr<WorkerRun> workerOf(long long taskId);

    Upload();
    ~Upload() override;

    const MethodTable& methods() const override;
    std::optional<std::vector<FieldSpec>> bindableFields() const override;

    // ---- the download task ----
    Json postRequest(const CallArgs& args);
    Json checkUploadParams();
    Json checkImageURI();
    Json checksumForFile();
    void startUploadTask();
    void execProc();
    void _dealFileDownloadFailed(const Json& result);
    void clearUpload();
    Json stopUpload();
    void setTaskObj(std::shared_ptr<Task> task);

    // ---- the fetch ----
    Json execSftpDownload(bool viaVemo);
    Json execDownloadFiles();
    Json downloadFiles(long long total);
    Json execCdromDownload(const std::string& targetDir);
    Json _copyPackagesFromCdrom(const std::vector<std::string>& sources, const std::string& targetDir);
    Json _checkDiskCapacityEnough(long long total, const std::string& dir);
    void watchDownload(long long total);
    // Starts the watcher of watchedRun_ over a download of total bytes.
    void startWatch(long long total);
    void stopWatch();
    static long long getLocalDownloadFileSize(const std::string& path);
    // The file name a transfer in progress writes to.
    static std::string partialName(const std::string& path);

    // The download directory, and the directory that holds the CD-ROM
    // mount points: each fetch mounts the disc on a directory of its own
    // below it, so fetches running at once never unmount each other's disc.
    static std::string savePath();
    static std::string mountPoint();
    // A fresh mount point of one disc fetch below mountPoint() (a root-only
    // directory, made when missing; throws when it is not root's alone), and
    // its removal with the parent once no fetch holds one.
    static std::string makeDiscMountPoint();
    static void releaseDiscMountPoint(const std::string& mp);

    // Fetch settings (the update engine sets them before a fetch).
    std::string ServerIP;
    Json ServerPort;
    std::string User;
    std::string Password;
    long long TaskId = 0;
    std::vector<std::string> srcURIList;
    std::vector<std::string> dstURIList;
    std::string dstPath;
    double compressRatio = 1;

    // Names of running downloads (tests).
    static std::vector<std::string> runningFiles();
    // Waits until no download task runs (true) or `seconds` of real time passed.
    static bool waitIdle(double seconds = 30);

private:
    void forgetCredentials();
    std::string str(const std::string& name) const;
    std::shared_ptr<Task> task_;
    std::string fileName_;
    std::string mappingIP_;
    Json mappingPort_;
    std::atomic<bool> mappingReleasedByWatcher_{false};
    std::thread watcher_;
    std::shared_ptr<WorkerRun> watchedRun_;
    std::shared_ptr<SftpProcess> sftp_;
    std::string discMount_;  // this fetch's CD-ROM mount point
};
