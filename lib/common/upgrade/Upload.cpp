/*
 * Accepts a request to fetch one file over SFTP or from an optical disc, and carries it out in a
 * detached worker thread. postRequest validates the request, creates a task and reserves the file
 * name under the acceptance lock; startUploadTask then copies the request into a second Upload
 * object, on which execProc runs. That worker fetches the file, compares its SHA256 digest, stores
 * the digest beside it and gives the name free in clearUpload. A watcher thread meanwhile derives
 * the progress from file sizes on disk. The name set and the worker map are shared by the whole
 * process, each under its own mutex.
 */
#include "lib/common/upgrade/Upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <openssl/crypto.h>

#include "bin/LibAdapter.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/transfer/FileTransfer.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/SftpProcess.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {

std::string uploadRepr(const std::string& s) { return text::pyRepr(Json(s)); }

// Acceptance lock and the names of running downloads.
std::mutex g_uploadMutex;
// Read and changed under g_uploadMutex. A name enters in postRequest and leaves in clearUpload, or
// in postRequest's own catch block when the worker could not be started, so two uploads never
// write the same destination at once.
std::set<std::string> g_fileList;
std::condition_variable g_idleCv;

// Worker entries per task id.
std::mutex g_runMutex;
// Lets the download watcher find the stop and wake signals of its task. The entries are shared
// pointers, so a thread that still holds one can read its flags after the entry was erased.
std::map<long long, std::shared_ptr<Upload::WorkerRun>> g_uploadRuns;

bool uploadEndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isBool(const Json& v) { return v.is_boolean(); }

// Copies one regular file to `dest` (mode 0640, never through a link at the
// destination). Throws on failure.
void copyRegular(const std::string& src, const std::string& dest) {
    // O_NOFOLLOW makes the open fail when the last component of the source is itself a link.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) throw std::runtime_error("Cannot read " + src + ": " + std::strerror(errno));
    std::string tmp = Upload::partialName(dest);
    ::unlink(tmp.c_str());
    // A leftover of an earlier copy was unlinked just before; O_EXCL then makes the open fail
    // instead of writing into something that has appeared under this name since.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Upload::defaultPerm);
    if (out < 0) {
        // Saved first, because the close that follows may overwrite errno.
        int e = errno;
        ::close(in);
        throw std::runtime_error("Cannot write " + tmp + ": " + std::strerror(e));
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may take less than asked: of 65536 bytes read, 40000 may be written first, and
        // the next turn writes the remaining 25536 from offset 40000. An interrupted write is
        // repeated at the same offset.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    int e = errno;
    ::close(in);
    // The mode given to open is cut by the umask (0640 under a umask of 077 becomes 0600), so it
    // is set again on the open file.
    if (::fchmod(out, Upload::defaultPerm) != 0) ok = false;
    // A delayed write error may be reported only by close, so its result decides whether the
    // rename may happen.
    if (::close(out) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), dest.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot copy " + src + " to " + dest + ": " + std::strerror(e ? e : errno));
    }
}

// The disc path below the mount point, or nothing when it would leave it
// (a ".." component, or a link that resolves outside).
std::optional<std::string> discPath(const std::string& mountPoint, const std::string& source) {
    std::string rel = source;
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    // A source of slashes alone would name the mount point itself, which is no file.
    if (rel.empty()) return std::nullopt;
    for (const auto& part : text::split(rel, "/"))
        if (part == "..") return std::nullopt;
    std::string full = mountPoint + "/" + rel;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(full, ec);
    fs::path base = fs::weakly_canonical(mountPoint, ec);
    if (ec) return std::nullopt;
    std::string r = real.string(), b = base.string();
    // The character after the base must be a slash, otherwise a sibling directory would pass: with
    // the base /x/mnt, the path /x/mnt2/a.zip shares the prefix but has '2' at that place. A path
    // equal to the base is refused by the length test.
    if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || r[b.size()] != '/') return std::nullopt;
    return full;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class-wide tables
// ---------------------------------------------------------------------------

const std::vector<std::string>& Upload::checkTypeList() {
    static const std::vector<std::string> v{"SHA256"};
    return v;
}

const std::vector<std::string>& Upload::fileSuffix() {
    static const std::vector<std::string> v{".ini", ".json", ".tar.gz", ".zip", ".iso", ".asc", ".cms", ".crl"};
    return v;
}

const std::vector<std::string>& Upload::requestKeys() {
    static const std::vector<std::string> v{"ImageURI", "ChecksumType", "ChecksumData",
                                            "TransferProtocol", "DownloadViaVemo", "AllowOverwrite",
                                            "AllowStop", "User", "Password"};
    return v;
}

// Has to run before the worker thread starts, since the worker looks itself up with workerOf when
// it begins to fetch. An entry already present under the same id is replaced.
std::shared_ptr<Upload::WorkerRun> Upload::registerWorker(long long taskId) {
    auto run = std::make_shared<WorkerRun>();
    std::lock_guard<std::mutex> lk(g_runMutex);
    g_uploadRuns[taskId] = run;
    return run;
}

// Clears `alive` and triggers `wake` before the entry goes, so a watcher that still holds the
// pointer ends its wait and its loop. An unknown id is ignored, which makes a second call
// harmless.
void Upload::unregisterWorker(long long taskId) {
    std::lock_guard<std::mutex> lk(g_runMutex);
    auto it = g_uploadRuns.find(taskId);
    if (it == g_uploadRuns.end()) return;
    it->second->alive = false;
    it->second->wake.trigger();
    g_uploadRuns.erase(it);
}

std::shared_ptr<Upload::WorkerRun> Upload::workerOf(long long taskId) {
    std::lock_guard<std::mutex> lk(g_runMutex);
    auto it = g_uploadRuns.find(taskId);
    return it == g_uploadRuns.end() ? nullptr : it->second;
}

std::string Upload::savePath() { return CommonMethods::joinRoot(SAVE_DIR); }
std::string Upload::mountPoint() { return CommonMethods::joinRoot("log/mount"); }
std::string Upload::partialName(const std::string& path) { return path + SftpProcess::PARTIAL_SUFFIX; }

// Returns a copy taken under the lock; the set may have changed by the time the caller reads it.
std::vector<std::string> Upload::runningFiles() {
    std::lock_guard<std::mutex> lk(g_uploadMutex);
    return {g_fileList.begin(), g_fileList.end()};
}

// Returns true as soon as no file name is reserved, at once if there is none, and false when the
// time runs out first. clearUpload releases the name as its last step, so a true result also means
// that the workers' tasks have been finished and their entries removed.
bool Upload::waitIdle(double seconds) {
    std::unique_lock<std::mutex> lk(g_uploadMutex);
    return g_idleCv.wait_for(lk, std::chrono::duration<double>(seconds), [] { return g_fileList.empty(); });
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------

Upload::Upload() : BaseLibClass(Bare{}) {
    // Defaults for a request that leaves these two keys out; checkUploadParams insists on
    // booleans, and a value in the request replaces the default.
    setAttr("AllowOverwrite", true);
    setAttr("AllowStop", false);
}

// The watcher thread works on `this`, so it has to be joined before the members go; destroying a
// joinable std::thread would end the process. Exceptions are swallowed because a destructor must
// not let them out.
Upload::~Upload() {
    try {
        stopWatch();
    } catch (...) {
    }
    forgetCredentials();
}

const MethodTable& Upload::methods() const {
    static const MethodTable table = MethodTable().request("postRequest", &Upload::postRequest, 0, 0);
    return table;
}

std::optional<std::vector<FieldSpec>> Upload::bindableFields() const {
    std::vector<FieldSpec> out;
    for (const auto& k : requestKeys()) out.push_back(FieldSpec{k, {}});
    return out;
}

// Gives an empty string for a value of another type as well, so callers that must tell the two
// cases apart look at attrOr themselves, as checkUploadParams does.
std::string Upload::str(const std::string& name) const {
    Json v = attrOr(name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

void Upload::setTaskObj(std::shared_ptr<Task> task) { task_ = std::move(task); }

// Can be called repeatedly, and it is: on refusals, after the hand-over to the worker, after the
// fetch and in the destructor. The members are overwritten before clear(), because clear() alone
// only resets the length and leaves the characters in memory.
void Upload::forgetCredentials() {
    if (!User.empty()) OPENSSL_cleanse(User.data(), User.size());
    if (!Password.empty()) OPENSSL_cleanse(Password.data(), Password.size());
    User.clear();
    Password.clear();
    for (const char* k : {"User", "Password"}) {
        if (!hasAttr(k)) continue;
        Json v = attrOr(k);
        if (v.is_string()) {
            std::string s = v.get<std::string>();
            if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
        }
        delAttr(k);
    }
}

// ---------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------

Json Upload::checkImageURI() {
    std::string uri = str("ImageURI");
    const bool cdrom = str("TransferProtocol") == "CDROM";
    if (cdrom && (uri.empty() || uri[0] != '/')) uri = "/" + uri;
    size_t slash = uri.find('/');
    if (slash == std::string::npos) return pair(CommonMethods::ERROR, "ImageURI is invalid.");
    std::string server = uri.substr(0, slash);
    std::string path = uri.substr(slash);
    std::string name = path.substr(path.rfind('/') + 1);
    // The whole name has to match, so an empty name (a URI that ends in a slash) is refused too.
    // The name later becomes part of the destination path, and the pattern admits no slash.
    static const text::Regex fileNameRe("[A-Za-z0-9_\\-. ()&]+");
    if (!fileNameRe.fullmatch(name))
        return pair(CommonMethods::ERROR, text::format("File name:%s in %s is invalid.", name.c_str(), path.c_str()));
    // Only the suffix test ignores case: "A.ZIP" is accepted and is stored under exactly that
    // name.
    std::string low = text::lower(name);
    if (std::none_of(fileSuffix().begin(), fileSuffix().end(), [&](const std::string& s) { return uploadEndsWith(low, s); }))
        return pair(CommonMethods::ERROR, "File format is not supported.");
    fileName_ = name;
    setAttr("fileName", name);
    setAttr("ImageURI", path);
    if (cdrom) return pair(CommonMethods::OK, "checkImageURI return OK.");
    std::string ip = server;
    // Applies when the URI names no port. Only a port taken from the URI is a string here, and a
    // string is put through checkServerPort.
    Json port = TransferPortocol::getDefaultPort(TransferPortocol::t_SFTP);
    size_t colon = server.rfind(':');
    if (colon != std::string::npos) {
        ip = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    if (CommonMethods::IPFormatChk(ip) == 0)
        return pair(CommonMethods::ERROR, text::format("ServerIP:%s is invalid.", ip.c_str()));
    if (port.is_string() && !CommonMethods::checkServerPort(port))
        return pair(CommonMethods::ERROR, text::format("ServerPort:%s is invalid.", port.get<std::string>().c_str()));
    ServerIP = ip;
    ServerPort = port;
    setAttr("ServerIP", ip);
    setAttr("ServerPort", port);
    return pair(CommonMethods::OK, "checkImageURI return OK.");
}

// Checks types before contents, so the later get calls on these attributes cannot meet a wrong
// type. The four texts must be present and not empty. DownloadViaVemo is left unchecked for CDROM,
// where execProc does not read it.
Json Upload::checkUploadParams() {
    for (const char* k : {"ImageURI", "ChecksumType", "ChecksumData", "TransferProtocol"}) {
        Json v = attrOr(k);
        if (!v.is_string()) return pair(CommonMethods::ERROR, text::format("%s is invalid.", k));
        if (v.get<std::string>().empty()) return pair(CommonMethods::ERROR, text::format("%s can not be empty.", k));
    }
    const bool cdrom = str("TransferProtocol") == "CDROM";
    for (const char* k : {"DownloadViaVemo", "AllowOverwrite", "AllowStop"}) {
        if (cdrom && std::string(k) == "DownloadViaVemo") continue;
        if (!isBool(attrOr(k))) return pair(CommonMethods::ERROR, text::format("%s is invalid.", k));
    }
    if (str("ChecksumType") != "SHA256") return pair(CommonMethods::ERROR, "ChecksumType is not supported.");
    // The lower-case form becomes the suffix of the digest file in postRequest: "a.zip" gets
    // "a.zip.sha256".
    setAttr("ChecksumType", "sha256");
    std::string proto = str("TransferProtocol");
    if (proto != TransferPortocol::t_SFTP && proto != TransferPortocol::t_CDROM)
        return pair(CommonMethods::ERROR, "TransferProtocol is not supported.");
    Json r = checkImageURI();
    if (r[0] != CommonMethods::OK) return r;
    if (proto == TransferPortocol::t_SFTP) {
        // Credentials are asked for only with SFTP; a CDROM request passes without them.
        Json u = attrOr("User"), p = attrOr("Password");
        if (!CommonMethods::checkUserInfo(u, p)) return pair(CommonMethods::ERROR, "User or Password is invalid.");
        User = u.get<std::string>();
        Password = p.get<std::string>();
    }
    return pair(CommonMethods::OK, "checkUploadParams return OK.");
}

// Everything from the check to the reservation of the file name happens under one lock, so two
// requests for the same name cannot both be accepted. The answer only says that the worker was
// started; the outcome of the upload is found in the task and its status entry.
Json Upload::postRequest(const CallArgs& args) {
    const Json& data = args.data;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lk(g_uploadMutex);
        if (data.is_null()) return pair(CommonMethods::ERROR, "Request data is None.");
        if (!data.is_object()) return pair(CommonMethods::ERROR, "Request data is not json.");
        // All keys are checked before the first one is stored, so an unknown key leaves the object
        // unchanged.
        for (auto it = data.begin(); it != data.end(); ++it) {
            const auto& keys = requestKeys();
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
                return pair(CommonMethods::ERROR, text::format("Invalid parameter: %s.", it.key().c_str()));
        }
        for (auto it = data.begin(); it != data.end(); ++it) setAttr(it.key(), it.value());
        Json r = checkUploadParams();
        if (r[0] != CommonMethods::OK) {
            forgetCredentials();
            return r;
        }
        // Compares the bare file name, not the URI: the same name from another server or directory
        // has the same destination and is refused as well.
        if (g_fileList.count(fileName_)) {
            forgetCredentials();
            return pair(CommonMethods::ERROR,
                        text::format("%s is uploading. Please try it later.", str("ImageURI").c_str()));
        }
        CommonMethods::makeDirs(savePath(), dirPerm);
        std::string dest = savePath() + "/" + fileName_;
        std::string sum = dest + "." + str("ChecksumType");
        setAttr("fileDesPath", dest);
        setAttr("checksumFile", sum);
        std::error_code ec;
        if (!attrOr("AllowOverwrite").get<bool>() && fs::exists(dest, ec)) {
            // checksumForFile writes the digest file only after a successful comparison. With it
            // the existing file counts as a finished upload and is kept; without it the file is
            // taken for an incomplete one, removed, and the upload goes on.
            if (fs::exists(sum, ec)) {
                LOG_ERROR(log(), text::format("File:%s exists, not allow overwrite.", uploadRepr(dest).c_str()));
                forgetCredentials();
                return pair(CommonMethods::ERROR, "The specified file already exists.");
            }
            fs::remove(dest, ec);
        }
        Task::StopAction stop;
        if (attrOr("AllowStop").get<bool>()) stop = [] {
            LOG_INFO(log(), "Stop upload is requested.");
            return pair(CommonMethods::ERROR, "Stop action is not supported.");
        };
        TaskResult created = Task::createTaskObj(TASK_TYPE, false, stop);
        if (created.code != CommonMethods::OK || !created.task) {
            LOG_ERROR(log(), text::format("Failed to create task for %s.", uploadRepr(fileName_).c_str()));
            forgetCredentials();
            return pair(created.code == CommonMethods::OK ? CommonMethods::ERROR : created.code, created.message);
        }
        task_ = created.task;
        TaskId = task_->getTaskId();
        setAttr("TaskId", TaskId);
        setAttr("taskType", TASK_TYPE);
        g_fileList.insert(fileName_);
        registered = true;
    }
    // Runs after the lock is given up, because the catch block takes the same non-recursive mutex
    // again. Without that block a failed start would leave the name reserved, and later requests
    // for it would be refused.
    try {
        startUploadTask();
    } catch (...) {
        if (registered) {
            std::lock_guard<std::mutex> lk(g_uploadMutex);
            g_fileList.erase(fileName_);
            g_idleCv.notify_all();
        }
        forgetCredentials();
        throw;
    }
    // The worker holds the credentials now; this object only answers.
    forgetCredentials();
    return pair(CommonMethods::OK, "Start upload successfully.");
}

// Puts the status entry in place first, then builds the worker object and registers it, and starts
// the thread last, so the worker finds everything it reads.
void Upload::startUploadTask() {
    UpgradeStatus::initUpgradeInfo(TaskId);
    UpgradeStatus::setProgressInfo(TaskId, nullptr, nullptr, nullptr, nullptr);
    UpgradeStatus::setStatus(Task::s_starting, TaskId, task_.get());
    UpgradeStatus::setObjectAndType(nullptr, nullptr, TaskId);
    // User and Password are left out of this line on purpose of secrecy; fields added here must
    // not bring them in.
    LOG_INFO(log(), text::format("Start upload successfully. ServerIP:%s, ServerPort:%s, ImageURI:%s, "
                                 "ChecksumType:%s, ChecksumData:%s, TransferProtocol:%s, DownloadViaVemo:%s, "
                                 "AllowOverwrite:%s, AllowStop:%s.",
                                 ServerIP.c_str(), text::pyStr(ServerPort).c_str(), str("ImageURI").c_str(),
                                 str("ChecksumType").c_str(), str("ChecksumData").c_str(),
                                 str("TransferProtocol").c_str(), text::pyStr(attrOr("DownloadViaVemo")).c_str(),
                                 text::pyStr(attrOr("AllowOverwrite")).c_str(),
                                 text::pyStr(attrOr("AllowStop")).c_str()));
    // The worker runs on an object of its own that holds the request.
    auto worker = std::make_shared<Upload>();
    // Copied before the request object wipes its credentials. From here on both objects share only
    // the task, so postRequest's object may be destroyed while the worker runs; the lambda's
    // shared pointer keeps the worker alive.
    for (const auto& name : attrNames()) worker->setAttr(name, attrOr(name));
    worker->task_ = task_;
    worker->fileName_ = fileName_;
    worker->ServerIP = ServerIP;
    worker->ServerPort = ServerPort;
    worker->User = User;
    worker->Password = Password;
    worker->TaskId = TaskId;
    registerWorker(TaskId);
    const bool started = threads::tryStartDetached([worker] {
        try {
            worker->execProc();
        } catch (...) {
            LOG_EXCEPTION(log(), "Upload worker has exception.");
        }
    });
    // No thread will reach clearUpload in this case, so the entry, the worker's credentials and
    // the task are settled here. The throw makes postRequest release the file name.
    if (!started) {
        const std::string msg = "Failed to start upload.";
        unregisterWorker(TaskId);
        worker->forgetCredentials();
        UpgradeStatus::setErrorMsg(UpgradeStatus::s_exception, msg, TaskId, task_.get());
        if (task_) task_->finishTask();
        throw std::runtime_error(msg);
    }
}

// Thread body of the worker. Errors of the fetch and of the checksum end up as a [code, text]
// pair, and clearUpload is reached after success and failure alike; otherwise the name would stay
// reserved and waitIdle would not see an empty set.
void Upload::execProc() {
    Json result;
    try {
        UpgradeStatus::setStatus(Task::s_running, TaskId, task_.get());
        UpgradeStatus::setProgressInfo(TaskId, "0", "uploading", "uploading", task_.get());
        dstPath = savePath();
        srcURIList = {str("ImageURI")};
        dstURIList = {str("fileDesPath")};
        if (str("TransferProtocol") == TransferPortocol::t_SFTP) {
            result = execSftpDownload(attrOr("DownloadViaVemo").get<bool>());
        } else {
            result = execCdromDownload(savePath());
        }
        // Both fetch methods report success as CommonMethods::OK. The digest is calculated only on
        // a complete file, and the progress reaches 100 only after the digest matched.
        if (result[0] == CommonMethods::OK) {
            ::chmod(str("fileDesPath").c_str(), defaultPerm);
            result = checksumForFile();
            if (result[0] != CommonMethods::OK) LOG_ERROR(log(), text::pyStr(result[1]));
        }
        if (result[0] == CommonMethods::OK)
            UpgradeStatus::setProgressInfo(TaskId, "100", "Completed", "Completed", task_.get());
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), text::format("Task[%s] upload has exception.", uploadRepr(std::to_string(TaskId)).c_str()));
        result = pair(CommonMethods::ERROR, e.what());
    }
    try {
        // Runs before clearUpload, so the files are deleted while the name is still reserved and a
        // new upload of the same name cannot lose its own file to this clean-up.
        if (!result.is_array() || result.empty() || result[0] != CommonMethods::OK) _dealFileDownloadFailed(result);
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Upload failure clean-up has exception.");
    }
    clearUpload();
}

Json Upload::checksumForFile() {
    std::string file = str("fileDesPath");
    std::error_code ec;
    if (!fs::exists(file, ec)) return pair(CommonMethods::ERROR, text::format("File(%s) does not exist.", uploadRepr(file).c_str()));
    std::optional<std::string> digest = CommonMethods::getChecksumData(file, "sha256");
    if (!digest)
        return pair(CommonMethods::INTERNAL_ERROR, text::format("Calculating checksum of %s failed.", uploadRepr(file).c_str()));
    // An exact text comparison with the value of the request, with no change of case on either
    // side.
    if (*digest != str("ChecksumData")) {
        LOG_ERROR(log(), text::format("Checksum of download file is %s, not equal to ChecksumData %s.",
                                      uploadRepr(*digest).c_str(), uploadRepr(str("ChecksumData")).c_str()));
        return pair(CommonMethods::ERROR, "Verifying the checksum of file failed.");
    }
    std::string sum = str("checksumFile");
    try {
        // The file holds the bare digest. Failing to write it fails the whole upload, since
        // postRequest reads its presence as the sign of a finished file.
        CommonFile::replaceFile(sum, *digest, defaultPerm, false);
    } catch (const std::exception&) {
        return pair(CommonMethods::ERROR, text::format("Creating %s failed.", uploadRepr(sum).c_str()));
    }
    return pair(CommonMethods::OK, "checksumForFile return OK.");
}

// Takes the text from the second element of the pair, or a general text when there is none. A file
// that does not exist is skipped, so the method works for a failure at any stage.
void Upload::_dealFileDownloadFailed(const Json& result) {
    Json msg = result.is_array() && result.size() > 1 ? result[1] : Json("Upload failed.");
    UpgradeStatus::setErrorMsg(Task::s_exception, msg, TaskId, task_.get());
    std::string tid = uploadRepr(std::to_string(TaskId));
    for (const std::string& f : {str("fileDesPath"), str("checksumFile")}) {
        std::error_code ec;
        if (f.empty() || !fs::exists(f, ec)) continue;
        LOG_INFO(log(), text::format("Task[%s] delete %s when upload failed.", tid.c_str(), uploadRepr(f).c_str()));
        if (!fs::remove(f, ec) || ec) LOG_ERROR(log(), "Delete " + f + " failed: " + ec.message());
    }
}

// The name is released last, after the task is finished and the worker entry is gone, so a request
// accepted for the same name afterwards does not overlap with this one.
void Upload::clearUpload() {
    UpgradeStatus::setStatus(Task::s_completed, TaskId, task_.get());
    if (task_) task_->finishTask();
    unregisterWorker(TaskId);
    std::lock_guard<std::mutex> lk(g_uploadMutex);
    g_fileList.erase(fileName_);
    g_idleCv.notify_all();
}

Json Upload::stopUpload() {
    LOG_INFO(log(), "Stop upload is requested.");
    return pair(CommonMethods::ERROR, "Stop action is not supported.");
}

// ---------------------------------------------------------------------------
// Fetch
// ---------------------------------------------------------------------------

Json Upload::_checkDiskCapacityEnough(long long total, const std::string& dir) {
    if (total == 0) return pair(CommonMethods::ERROR, "Total size of files is zero.");
    if (total > CommonMethods::FILE_SIZE_LIMIT_BYTES)
        return pair(CommonMethods::ERROR, text::format("FileSize(%lld) is greater than 6G.", total));
    ItemLevels items{dir, nullptr, nullptr, nullptr};
    Json free = LibAdapter::libRESTfulGetInterface("Upgrade", false, items, "getLocalDiskFree");
    std::optional<long long> kb = free.is_string() ? text::parseInt(free.get<std::string>()) : std::nullopt;
    if (!kb) return pair(CommonMethods::ERROR, "Getting free space of local disk failed.");
    if (static_cast<long double>(*kb) * 1024 < static_cast<long double>(total) * compressRatio)
        return pair(CommonMethods::ERROR, "Not enough storage available.");
    return pair(CommonMethods::OK, "");
}

// A file that does not have its final name yet is measured under its partial name; if neither
// exists, the size is 0.
long long Upload::getLocalDownloadFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<long long>(st.st_size);
    if (::stat(partialName(path).c_str(), &st) == 0) return static_cast<long long>(st.st_size);
    return 0;
}

// Runs in the watcher thread until it is told to stop, the worker is gone, the sizes reach the
// total or nothing has grown for STALL_PASSES readings in a row. Ending here stops only the
// watching, not the transfer itself.
void Upload::watchDownload(long long total) {
    std::shared_ptr<WorkerRun> run = watchedRun_ ? watchedRun_ : workerOf(TaskId);
    if (!run) return;
    long long last = 0;
    int passes = 0;
    while (!run->stop && run->alive) {
        // stopWatch and unregisterWorker trigger `wake`, so the wait can end early; the flags are
        // therefore read again before any size is measured.
        Clock::get()->waitFor(WATCH_INTERVAL, &run->wake);
        if (run->stop || !run->alive) break;
        long long sum = 0;
        for (const auto& p : dstURIList) sum += getLocalDownloadFileSize(p);
        ++passes;
        // A changed sum starts the count of idle readings anew. `last` begins at 0, so a download
        // that has not written a byte yet counts as idle from the first reading.
        if (sum != last) {
            passes = 0;
            last = sum;
        } else if (passes >= STALL_PASSES) {
            // Set only for a download through a port mapping. The flag tells execSftpDownload not
            // to release the mapping a second time.
            if (!mappingIP_.empty()) {
                LOG_ERROR(log(), "The download makes no progress, its port mapping is released.");
                mappingReleasedByWatcher_ = true;
                if (auto mapper = FileTransfer::getPortMapper()) mapper->deleteMappingPort(mappingIP_, mappingPort_);
            }
            break;
        }
        // Protects the division below.
        if (total == 0) break;
        // Rounded to two places: 1 of 3 bytes gives 33.33. The word changes to "uploaded" only
        // when the sum equals the total exactly.
        double progress = text::pyRound(static_cast<double>(sum) * 100.0 / static_cast<double>(total), 2);
        const char* word = sum == total ? "uploaded" : "uploading";
        UpgradeStatus::setProgressInfo(TaskId, progress, word, word, task_.get());
        if (sum == total) break;
    }
}

// Needs watchedRun_ to be set and no watcher to be running. The flags are reset because an earlier
// stopWatch on the same entry left them raised, and the new watcher would end at once.
void Upload::startWatch(long long total) {
    watchedRun_->stop = false;
    watchedRun_->wake.reset();
    // Without the watcher the download goes on; only its progress is not
    // followed.
    if (auto t = threads::tryStart([this, total] {
            try {
                watchDownload(total);
            } catch (...) {
                LOG_EXCEPTION(log(), "Download watcher has exception.");
            }
        }))
        watcher_ = std::move(*t);
    else
        LOG_ERROR(log(), "Failed to start the download watcher.");
}

// Does nothing without a running watcher, so it may be called on every way out. The trigger cuts
// the current wait short; without it the join could last a whole WATCH_INTERVAL.
void Upload::stopWatch() {
    if (!watcher_.joinable()) return;
    if (watchedRun_) {
        watchedRun_->stop = true;
        watchedRun_->wake.trigger();
    }
    watcher_.join();
}

// Success is code 0 here, as in SftpProcess, not CommonMethods::OK; execDownloadFiles translates
// it. The first file that fails ends the loop. Exceptions become a pair, so that stopWatch is
// always reached before the return.
Json Upload::downloadFiles(long long total) {
    watchedRun_ = workerOf(TaskId);
    if (watchedRun_) {
        startWatch(total);
    }
    Json result = pair(0, "Download File successfully.");
    try {
        for (size_t i = 0; i < srcURIList.size(); ++i) {
            Json r = sftp_->sftpDownloadFile(srcURIList[i], dstURIList[i]);
            if (r[0] != 0) {
                LOG_ERROR(log(), text::format("Task[%s] download %s to %s failed.", uploadRepr(std::to_string(TaskId)).c_str(),
                                              uploadRepr(srcURIList[i]).c_str(), uploadRepr(dstURIList[i]).c_str()));
                result = r;
                break;
            }
            ::chmod(dstURIList[i].c_str(), defaultPerm);
        }
    } catch (const std::exception& e) {
        result = pair(CommonMethods::ERROR, e.what());
    }
    stopWatch();
    return result;
}

// Adds up the remote sizes before anything is transferred, so the space check covers all files
// together. getRemoteFileSize gives the size as the first element, and a negative or non-integer
// value there means failure, with the text in the second.
Json Upload::execDownloadFiles() {
    if (srcURIList.size() != dstURIList.size())
        return pair(CommonMethods::ERROR, text::format("Number of src files[%zu] is not equal to dest files[%zu].",
                                                       srcURIList.size(), dstURIList.size()));
    long long total = 0;
    for (const auto& src : srcURIList) {
        Json r = sftp_->getRemoteFileSize(src);
        if (!r[0].is_number_integer() || r[0].get<long long>() < 0) {
            LOG_ERROR(log(), text::format("Get remote file size of %s failed.", uploadRepr(src).c_str()));
            return pair(CommonMethods::ERROR, r[1]);
        }
        total += r[0].get<long long>();
    }
    Json r = _checkDiskCapacityEnough(total, dstPath);
    if (r[0] != CommonMethods::OK) return r;
    r = downloadFiles(total);
    if (r[0] != 0) return pair(CommonMethods::ERROR, r[1]);
    return pair(CommonMethods::OK, "Download File successfully.");
}

// Makes up to three attempts, but only a refused connection leads to another one. Exceptions of
// the transfer itself were already turned into a pair by downloadFiles, so a retry concerns what
// comes before it, such as setting up the connection or asking for the size.
Json Upload::execSftpDownload(bool viaVemo) {
    sftp_ = std::make_shared<SftpProcess>();
    std::shared_ptr<PortMapper> mapper = viaVemo ? FileTransfer::getPortMapper() : nullptr;
    bool held = false;  // this fetch holds a mapping reference
    Json result = pair(CommonMethods::ERROR, "Execute upload exception.");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool mappedNow = false;
        try {
            std::string host = ServerIP;
            Json port = ServerPort;
            if (viaVemo) {
                Json m = mapper ? mapper->createMappingPort(ServerIP, ServerPort)
                                : pair(CommonMethods::ERROR, "No port mapping service.");
                if (!m.is_array() || m.size() < 2 || m[0] != CommonMethods::OK || !m[1].is_object()) {
                    // Keeps the mapper's own code where there is one, else 400. A code of OK with
                    // an unusable second element becomes ERROR: [200, "x"] must not be passed on
                    // as success.
                    int code = m.is_array() && !m.empty() && m[0].is_number_integer() ? m[0].get<int>() : 400;
                    result = pair(code == CommonMethods::OK ? CommonMethods::ERROR : code, "Create mapping port failed.");
                    break;
                }
                held = mappedNow = true;
                // Remembered for the watcher, which deletes this mapping when the download stalls.
                // The names are those of the real server, while `host` and `port` now point at the
                // mapped end.
                mappingIP_ = ServerIP;
                mappingPort_ = ServerPort;
                host = m[1].value("ServerIPAddress", "");
                port = m[1].value("ServerPort", Json());
                Clock::get()->waitFor(FileTransfer::MAPPING_WAIT);
            }
            if (!sftp_->setAttr(host, port, User, Password)) {
                result = pair(CommonMethods::ERROR, "Set sftp server attribute error.");
                break;
            }
            // Through a mapping the key is still the named server's.
            if (viaVemo) sftp_->setTrustName(ServerIP, ServerPort);
            result = execDownloadFiles();
            break;
        } catch (const std::exception& e) {
            LOG_EXCEPTION(log(), "Download file exception.");
            if (mappedNow && mapper) held = mapper->updateMappingDelFlag(ServerIP, ServerPort, TaskId);
            std::string what = e.what();
            // The kind of failure is recognised by the text of the exception, so these phrases
            // must agree with what the SFTP layer throws. After the third refusal there is no
            // further wait.
            if (what.find("Connection refused") != std::string::npos) {
                result = pair(CommonMethods::ERROR, "Execute upload exception.");
                if (attempt < 3) Clock::get()->waitFor(2.0);
                continue;
            }
            if (what.find("Authentication failed") != std::string::npos) {
                result = pair(CommonMethods::ERROR, "Get file size failed, authentication failed.");
            } else if (what.find("No such file") != std::string::npos) {
                result = pair(CommonMethods::ERROR, "ImageURI file not exist.");
            } else {
                result = pair(CommonMethods::ERROR, "Execute upload exception.");
            }
            break;
        }
    }
    sftp_->clearAttr();
    forgetCredentials();
    // downloadFiles has joined the watcher by now, so its flag can be read without a lock.
    if (held && mapper && !mappingReleasedByWatcher_) mapper->updateMappingDelFlag(ServerIP, ServerPort, TaskId);
    return result;
}

// Checks all sources before the first copy, so a disc that lacks one of them leaves nothing
// behind. NOT_EXIST tells execCdromDownload to try the next drive; every other code ends its
// search.
Json Upload::_copyPackagesFromCdrom(const std::vector<std::string>& sources, const std::string& targetDir) {
    const std::string mp = discMount_.empty() ? mountPoint() : discMount_;
    std::vector<std::string> paths;
    long long total = 0;
    for (const auto& s : sources) {
        std::optional<std::string> p = discPath(mp, s);
        if (!p) {
            LOG_ERROR(log(), text::format("The path %s leaves the mounted image.", uploadRepr(s).c_str()));
            return pair(CommonMethods::ERROR, "The required file cannot be found when the image is mounted.");
        }
        struct stat st {};
        if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return pair(CommonMethods::NOT_EXIST, "");
        paths.push_back(*p);
        total += static_cast<long long>(st.st_size);
    }
    Json r = _checkDiskCapacityEnough(total, targetDir);
    if (r[0] != CommonMethods::OK) return r;
    watchedRun_ = workerOf(TaskId);
    // Assigning a new thread to a joinable std::thread would end the process, so a watcher that is
    // still running is kept.
    if (watchedRun_ && !watcher_.joinable()) {
        startWatch(total);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        // The destination with the same index is used where there is one, else the source's file
        // name; a name without a leading slash is placed in targetDir.
        std::string dest = i < dstURIList.size() ? dstURIList[i] : fs::path(paths[i]).filename().string();
        if (dest.empty() || dest[0] != '/') dest = targetDir + "/" + dest;
        copyRegular(paths[i], dest);
    }
    return pair(CommonMethods::OK, "");
}

namespace {
// The fetches that hold a mount point below the mount directory; the
// directory is made and removed under this lock, so that one fetch's
// removal of the (then empty) directory never races another's creation of
// its mount point in it.
std::mutex g_discMountMutex;
// Raised as the last step of makeDiscMountPoint, so a creation that throws is not counted, and
// lowered in releaseDiscMountPoint.
int g_discMountUsers = 0;
}  // namespace

std::string Upload::makeDiscMountPoint() {
    std::lock_guard<std::mutex> lk(g_discMountMutex);
    const std::string parent = mountPoint();
    std::string error;
    // Root mounts here: the directory must be root's alone, from the log
    // directory down.
    CommonMethods::makeDirs(CommonMethods::joinRoot("log"), dirPerm);
    UniqueFd dir(SafeDir::openRootOnly(CommonMethods::joinRoot("log"), "mount", true, error));
    if (dir.get() < 0) {
        LOG_ERROR(log(), error);
        throw std::runtime_error("Cannot create a mount point below " + parent);
    }
    // mkdtemp replaces the six X in place, so `tmpl` holds the real path afterwards and concurrent
    // fetches get directories of their own.
    std::string tmpl = parent + "/disc.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot create a mount point below " + parent);
    const std::string name = tmpl.substr(parent.size() + 1);
    // mkdtemp creates the directory with mode 0700; it is reopened relative to the checked parent
    // and given dirPerm.
    UniqueFd own(SafeDir::openDirAt(dir.get(), name));
    if (own.get() >= 0) ::fchmod(own.get(), dirPerm);
    ++g_discMountUsers;
    return tmpl;
}

// To be called once for each successful makeDiscMountPoint, after unmounting.
void Upload::releaseDiscMountPoint(const std::string& mp) {
    std::lock_guard<std::mutex> lk(g_discMountMutex);
    ::rmdir(mp.c_str());  // only an empty (unmounted) directory goes
    if (g_discMountUsers > 0) --g_discMountUsers;
    if (g_discMountUsers == 0) ::rmdir(mountPoint().c_str());  // and their parent once no fetch uses it
}

// Tries the optical drives one after the other on a single mount point until a disc supplies the
// files or a failure other than NOT_EXIST occurs. Unmounting and removal stand after the catch
// block, so an exception in between does not skip them.
Json Upload::execCdromDownload(const std::string& targetDir) {
    std::string mp;
    Json result;
    try {
        std::vector<std::string> devices;
        std::string dev = HostPath::get("/dev");
        if (DIR* d = ::opendir(dev.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                // Takes the entries whose names begin with "sr", such as sr0.
                if (n.rfind("sr", 0) == 0) devices.push_back(n);
            }
            ::closedir(d);
        }
        if (devices.empty()) {
            result = pair(CommonMethods::ERROR, "No image can be mounted.");
        } else {
            // If the creation throws, `mp` stays empty and the clean-up below is skipped.
            // discMount_ tells _copyPackagesFromCdrom where to look.
            mp = discMount_ = makeDiscMountPoint();
            // This answer stands when every drive failed to mount or had no such file.
            result = pair(CommonMethods::ERROR, "The required file cannot be found when the image is mounted.");
            for (const auto& name : devices) {
                // The disc of the previous turn may still be mounted here; it has to go first, or
                // the next one would be mounted on top of it.
                if (CommandManage::execCommand({"mountpoint", "-q", "--", mp})[0] == 0 &&
                    CommandManage::execCommand({"umount", "--", mp})[0] != 0) {
                    result = pair(CommonMethods::ERROR, "The mount point cannot unmount.");
                    break;
                }
                Json m = CommandManage::execCommand(
                    {"mount", "-o", "nosuid,noexec,nodev", "--", HostPath::get("/dev/" + name), mp});
                if (m[0] != 0) {
                    LOG_ERROR(log(), text::format("Mount %s failed: %s", name.c_str(), text::pyStr(m).c_str()));
                    continue;
                }
                Json r = _copyPackagesFromCdrom(srcURIList, targetDir);
                if (r[0] == CommonMethods::NOT_EXIST) continue;
                result = r;
                break;
            }
        }
    } catch (const std::exception& e) {
        result = pair(CommonMethods::ERROR, e.what());
    }
    // The watcher is started in _copyPackagesFromCdrom but not stopped there, so it is joined here
    // for both normal and failed copies.
    stopWatch();
    if (!mp.empty()) {
        if (CommandManage::execCommand({"mountpoint", "-q", "--", mp})[0] == 0 &&
            CommandManage::execCommand({"umount", "--", mp})[0] != 0) {
            // Busy: detached, so that the disc does not stay mounted.
            LOG_ERROR(log(), text::format("The mount point %s cannot unmount, detach it.", mp.c_str()));
            if (CommandManage::execCommand({"umount", "-l", "--", mp})[0] != 0)
                LOG_ERROR(log(), text::format("The mount point %s cannot be detached.", mp.c_str()));
        }
        releaseDiscMountPoint(mp);
    }
    discMount_.clear();
    return result;
}
