#include "lib/common/task/Task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/time/Clock.h"

namespace fs = std::filesystem;

namespace {


// Creation lock and stop lock.
std::mutex g_taskMutex;
std::mutex g_stopMutex;

// The registry, in order of first registration. Written under the creation
// lock; read under its own short lock.
std::mutex g_regMutex;
std::vector<std::pair<std::string, std::shared_ptr<Task>>> g_registry;

// The last three-digit number handed out (memory copy of "maxTaskIdNum").
long long g_lastNum = 1;

// Never destroyed: detached task threads read the log path and may still
// run while the process's statics are destroyed at exit.
std::mutex& g_pathMutex = *new std::mutex;
std::string& g_logPath = *new std::string;

// The one-time backup thread.
std::mutex g_backupMutex;
bool g_backupStarted = false;
std::thread g_backupThread;

// Pending clean-up timers.
Interrupt g_cleanupInterrupt;
std::mutex g_pendingMutex;
std::condition_variable g_pendingCv;
int g_pending = 0;

std::mutex g_cleanedMutex;  // pairs with each task's cleanedCv_

void makeDir(const std::string& path, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) return;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::runtime_error("Failed to create directory: " + path + ".");
    }
    UniqueFd fd(SafeDir::openDirNoFollow(path));
    if (fd.get() >= 0) ::fchmod(fd.get(), mode);
}

// The task workspace "tasks" (and below it `rel`) opened as a root-only
// directory of the log directory; throws with the refusal, logged once.
int openTasksDir(const std::string& rel = "") {
    std::string error;
    const std::string path = rel.empty() ? std::string("tasks") : "tasks/" + rel;
    int fd = SafeDir::openRootOnly(Task::logPath(), path, true, error);
    if (fd < 0) {
        LOG_ERROR(log(), error);
        throw std::runtime_error(error);
    }
    return fd;
}

// Sets the mode of a file of a root-only directory on its descriptor (a
// link there is not followed).
void setFileMode(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) ::fchmod(fd.get(), mode);
}

// Removes a (read-only) zip if there is one.
void dropZip(const std::string& zipPath) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(zipPath, ec))) {
        ::unlink(zipPath.c_str());
    }
}

constexpr const char* PACKED_SUFFIX = ".packed";

// The name a packed task directory is removed under: no task id, so that a
// kill during the removal leaves nothing a restart takes for a task.
std::string packedName(const std::string& name) { return "." + name + PACKED_SUFFIX; }

bool isPackedLeftover(const std::string& name) {
    return name.size() > 1 + std::strlen(PACKED_SUFFIX) && name[0] == '.' && text::endsWith(name, PACKED_SUFFIX);
}

// Removes a packed directory left by an ended process (or by a removal that
// failed) under its removal name.
void dropPacked(int tasksFd, const std::string& gone) {
    if (!SafeDir::removeTreeAt(tasksFd, gone))
        LOG_ERROR(log(), text::format("Failed to remove %s/%s: %s", Task::tasksDirPath().c_str(), gone.c_str(),
                                      std::strerror(errno)));
}

// Zips the directory `name` of the tasks directory into `zipPath` (replacing
// it; read-only afterwards) and removes it, through descriptors only.
// A task's end record is not packed, and it stays with the directory until
// the archive is complete: a kill or a failed zip leaves the task as it ended
// for the next start, which packs it again. The packed directory then leaves
// "tasks" in one step (renamed to a name that is no task id) and is removed
// under that name.
void packAndRemove(int tasksFd, const std::string& name, const std::string& zipPath, bool dropZipWhenEmpty = true) {
    UniqueFd dir(SafeDir::openDirAt(tasksFd, name));
    if (dir.get() < 0) {
        // Not a directory (a link put there): removed as it is, never followed.
        if (errno == ELOOP || errno == ENOTDIR) ::unlinkat(tasksFd, name.c_str(), 0);
        return;
    }
    // One walk: what it found is what is packed, read through the
    // descriptors it opened.
    std::vector<SafeDir::FileRef> files = SafeDir::listFiles(dir.get());
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const SafeDir::FileRef& f) { return f.rel == Task::END_RECORD; }),
                files.end());
    if (!files.empty() || dropZipWhenEmpty) dropZip(zipPath);
    if (!files.empty()) {
        ZipFile::zip_files(std::move(files), Task::tasksDirPath() + "/" + name, zipPath);
        setFileMode(zipPath, 0440);
    }
    const std::string gone = packedName(name);
    bool moved = ::renameat(tasksFd, name.c_str(), tasksFd, gone.c_str()) == 0;
    if (!moved && (errno == ENOTEMPTY || errno == EEXIST)) {
        dropPacked(tasksFd, gone);
        moved = ::renameat(tasksFd, name.c_str(), tasksFd, gone.c_str()) == 0;
    }
    if (!moved) {
        // Kept with its end record: the next start packs it again.
        LOG_ERROR(log(), text::format("Failed to remove %s/%s: %s", Task::tasksDirPath().c_str(), name.c_str(),
                                      std::strerror(errno)));
        return;
    }
    dropPacked(tasksFd, gone);
}

std::string formatLocal(time_t t, bool withOffset) {
    struct tm tmv {};
    if (!localtime_r(&t, &tmv)) return "";
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv) == 0) return "";
    std::string out = buf;
    if (withOffset) {
        long off = tmv.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += text::format("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    return out;
}

struct TaskConf {
    std::optional<long long> lastNum;  // nothing when the file could not be read
    std::string startTime;
};

// Reads "taskConf.json", creating it when missing.
TaskConf readTaskConf() {
    TaskConf conf;
    const std::string path = Task::taskConfPath();
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            JsonFile::store(path, Json{{"maxTaskIdNum", "1"}, {"OlvuTaskStartTime", ""}});
            setFileMode(path, CommonMethods::FILE_RIGHT);
        }
        std::optional<Json> data = JsonFile::load(path);
        if (!data || !data->is_object()) throw std::runtime_error("taskConf.json is not an object");
        const Json& num = data->value("maxTaskIdNum", Json());
        std::optional<long long> n;
        if (num.is_string()) n = text::parseInt(num.get<std::string>());
        if (!n) throw std::runtime_error("maxTaskIdNum is invalid");
        conf.lastNum = *n;
        const Json& st = data->value("OlvuTaskStartTime", Json(""));
        conf.startTime = st.is_string() ? st.get<std::string>() : "";
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to load file: %s.", path.c_str()));
        conf.lastNum.reset();
        conf.startTime.clear();
    }
    return conf;
}

void writeTaskConf(long long lastNum, const std::string& startTime) {
    const std::string path = Task::taskConfPath();
    JsonFile::store(path, Json{{"maxTaskIdNum", std::to_string(lastNum)}, {"OlvuTaskStartTime", startTime}});
    setFileMode(path, CommonMethods::FILE_RIGHT);
}

bool idFree(const std::string& id) {
    std::lock_guard<std::mutex> lk(g_regMutex);
    for (const auto& [rid, rec] : g_registry) {
        if (rid == id) return rec->isCleanedUp();
    }
    return true;
}

// Whether the directory of task `id` holds the end record of a task whose
// clean-up could not pack it (a zip that failed): that directory is the
// earlier task's until it is packed.
bool holdsUnpackedEnd(int tasksFd, const std::string& id) {
    UniqueFd dir(SafeDir::openDirAt(tasksFd, id));
    struct stat st {};
    return dir.get() >= 0 && ::fstatat(dir.get(), Task::END_RECORD, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What becomes of an earlier task's unpacked end when its id is wanted again.
enum class KeptEnd {
    Pack,    // packed now, as its clean-up would have; the id is used only when that succeeds
    Refuse,  // the id is not used
};

// Whether the id's directory may be used by a new task: it holds no end of an
// earlier task, or (KeptEnd::Pack) that end was packed now into its archive
// with the earlier task's files. Caller holds the creation lock (no other
// task takes the directory meanwhile; the earlier task's clean-up is over,
// as its id is free).
bool noEarlierEnd(int tasksFd, const std::string& id, KeptEnd kept) {
    if (!holdsUnpackedEnd(tasksFd, id)) return true;
    if (kept == KeptEnd::Pack) {
        LOG_INFO(log(), text::format("Task[%s] keeps the end of an earlier task that was not packed: packing it.",
                                     id.c_str()));
        try {
            UniqueFd backup(openTasksDir("backup"));
            packAndRemove(tasksFd, id, Task::tasksBackupDirPath() + "/" + id + ".zip");
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), text::format("Failed to pack the earlier task[%s].", id.c_str()));
        }
        if (!holdsUnpackedEnd(tasksFd, id)) return true;
    }
    LOG_ERROR(log(), text::format("Task id %s keeps the end of an earlier task that is not packed: not used again "
                                  "until it is.",
                                  id.c_str()));
    return false;
}

// Allocates an id; [200, id] or [400, text]. Caller holds the creation lock.
// An id whose directory holds an earlier task's end not yet packed is used
// only once that end is packed (`kept`).
Json allocateId(const std::string& taskType, const TaskConf& conf, int tasksFd, KeptEnd kept) {
    if (taskType == "Olvu") {
        if (idFree(Task::OlvuTaskId) && noEarlierEnd(tasksFd, Task::OlvuTaskId, kept))
            return Json::array({200, Task::OlvuTaskId});
        std::string msg = text::format("Task id %s is unavailable.", text::pyRepr(Json(Task::OlvuTaskId)).c_str());
        LOG_INFO(log(), msg);
        return Json::array({400, msg});
    }
    int digit = -1;
    for (const auto& [type, d] : Task::taskTypeDict()) {
        if (type == taskType) digit = d;
    }
    if (digit < 0) return Json::array({400, text::format("taskType %s is not support.", taskType.c_str())});
    long long last = conf.lastNum ? *conf.lastNum : g_lastNum;
    long long start = last == 999 ? 2 : last + 1;
    for (long long n = start; n >= 0 && n <= 999; ++n) {
        std::string id = text::format("%d%03lld", digit, n);
        if (!idFree(id) || !noEarlierEnd(tasksFd, id, kept)) continue;
        writeTaskConf(n, conf.startTime);
        g_lastNum = n;
        return Json::array({200, id});
    }
    LOG_ERROR(log(), "Cannot find available task id.");
    return Json::array({400, "Cannot find available task id."});
}

void registerTask(const std::string& id, std::shared_ptr<Task> task) {
    std::lock_guard<std::mutex> lk(g_regMutex);
    for (auto& entry : g_registry) {
        if (entry.first == id) {
            entry.second = std::move(task);
            return;
        }
    }
    g_registry.emplace_back(id, std::move(task));
}

void oneTimeBackup() {
    try {
        UniqueFd tasks(openTasksDir());
        std::vector<std::string> names = SafeDir::names(tasks.get());
        std::vector<std::string> registered = Task::getTaskIds();
        for (const auto& name : names) {
            if (name == "backup" || name == Task::TASK_CONF_FILE) continue;
            if (std::find(registered.begin(), registered.end(), name) != registered.end()) continue;
            if (isPackedLeftover(name)) {
                dropPacked(tasks.get(), name);
                continue;
            }
            struct stat st {};
            if (::fstatat(tasks.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                packAndRemove(tasks.get(), name, Task::tasksBackupDirPath() + "/" + name + ".zip", false);
            } else {
                LOG_INFO(log(), text::format("%s is a file, need not backup.", (Task::tasksDirPath() + "/" + name).c_str()));
            }
        }
        LOG_INFO(log(), "Finish task backup operation.");
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Task backup operation failed.");
    }
}

}  // namespace

const std::vector<std::pair<std::string, int>>& Task::taskTypeDict() {
    static const std::vector<std::pair<std::string, int>> t{
        {"Olvu", 1}, {"Driver", 2}, {"Firmware_Shell", 3}, {"Software", 4},
        {"Firmware", 5}, {"Log", 6}, {"File", 7}, {"Configuration", 8},
    };
    return t;
}

const std::vector<std::pair<std::string, std::string>>& Task::taskNameDict() {
    static const std::vector<std::pair<std::string, std::string>> t{
        {"Olvu", "Upgarde Olvu Task"},
        {"Driver", "Upgarde Driver Task"},
        {"Firmware_Shell", "Upgarde Firmware_Shell Task"},
        {"Software", "Upgarde Software Task"},
        {"Firmware", "Upgarde Firmware Task"},
        {"Log", "Log Task"},
        {"File", "Upload File Task"},
        {"Configuration", "Configuration Task"},
    };
    return t;
}

const std::vector<std::string>& Task::fieldNames() {
    // Never destroyed: a detached task thread may still record its end while
    // the process's statics are destroyed at exit.
    static const auto& f = *new const std::vector<std::string>{"Id",       "Name",       "StartTime", "EndTime",
                                                               "TaskState", "Progress",  "Message",   "MessageArgs",
                                                               "Severity", "Resolution", "MessageId"};
    return f;
}

Task::Task() : BaseLibClass(BaseLibClass::Bare{}) {
    for (const auto& f : fieldNames()) setAttr(f, nullptr);
}

const MethodTable& Task::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Task::getAllInfo, 0, 1)
                                     .request("postRequest", &Task::postRequest, 0, 4)
                                     .call("createTaskObj", &Task::createTaskObjCall, 1, 2);
    return t;
}

std::optional<Json> Task::getObjDict() const {
    std::lock_guard<std::mutex> lk(lock_);
    Json out = Json::object();
    for (const auto& f : fieldNames()) out[f] = attrOr(f);
    return out;
}

void Task::setFieldLocked(const std::string& name, const Json& value) {
    std::lock_guard<std::mutex> lk(lock_);
    setAttr(name, value);
}

void Task::setPublicField(const std::string& name, const Json& value) {
    setFieldLocked(name, value);
    // A change after the end (an update's final "done") reaches the record.
    if (ended_.load() && !isAvaliable_.load()) recordEnd();
}

void Task::setTaskState(const Json& v) { setPublicField("TaskState", v); }
void Task::setTaskProgress(const Json& v) { setPublicField("Progress", v); }
void Task::setTaskMessage(const Json& v) { setPublicField("Message", v); }
void Task::setTaskMessageArgs(const Json& v) { setPublicField("MessageArgs", v); }
void Task::setTaskResolution(const Json& v) { setPublicField("Resolution", v); }
void Task::setTaskMessageId(const Json& v) { setPublicField("MessageId", v); }
void Task::setTaskSeverity(const Json& v) { setPublicField("Severity", v); }

Json Task::getField(const std::string& name) const {
    std::lock_guard<std::mutex> lk(lock_);
    return attrOr(name);
}

std::string Task::getTaskIdText() const {
    Json id = getField("Id");
    return id.is_string() ? id.get<std::string>() : "";
}

long long Task::getTaskId() const {
    std::optional<long long> n = text::parseInt(getTaskIdText());
    if (!n) throw std::invalid_argument("Task id is not a number.");
    return *n;
}

std::string Task::getTaskLogPath() const {
    std::lock_guard<std::mutex> lk(lock_);
    return path_;
}

bool Task::isValidTaskId(const std::string& textId) {
    // Four digits. No static pattern object: detached task threads call this
    // and may still run while the process's statics are destroyed.
    return textId.size() == 4 &&
           std::all_of(textId.begin(), textId.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// ---- paths ----

std::string Task::logPath() {
    std::lock_guard<std::mutex> lk(g_pathMutex);
    if (!g_logPath.empty()) return g_logPath;
    // The directory the log housekeeping names once it runs; the same
    // directory of the install root before that.
    if (auto published = LoggerWatch::LOG_PATH()) return *published;
    return CommonMethods::getProjectAbsolutePath() + "/log";
}

void Task::setLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_pathMutex);
    g_logPath = path;
}

std::string Task::tasksDirPath() { return logPath() + "/tasks"; }
std::string Task::tasksBackupDirPath() { return tasksDirPath() + "/backup"; }
std::string Task::taskConfPath() { return tasksDirPath() + "/" + TASK_CONF_FILE; }

Json Task::getDateTime() {
    std::string t = formatLocal(static_cast<time_t>(Clock::get()->now()), true);
    if (t.empty()) return nullptr;
    return t;
}

// ---- registry ----

std::shared_ptr<Task> Task::getTaskById(const std::string& taskId) {
    std::lock_guard<std::mutex> lk(g_regMutex);
    for (const auto& [id, rec] : g_registry) {
        if (id == taskId) return rec;
    }
    return nullptr;
}

std::vector<std::string> Task::getTaskIds() {
    std::lock_guard<std::mutex> lk(g_regMutex);
    std::vector<std::string> ids;
    for (const auto& entry : g_registry) ids.push_back(entry.first);
    return ids;
}

bool Task::isTaskIdAvailable(const std::string& taskId) { return idFree(taskId); }

Json Task::generateTaskId(const std::string& taskType) {
    std::lock_guard<std::mutex> lk(g_taskMutex);
    makeDir(logPath(), 0750);
    int fd = -1;
    try {
        fd = openTasksDir();
    } catch (const std::exception& e) {
        return Json::array({400, e.what()});
    }
    UniqueFd tasksDir(fd);
    return allocateId(taskType, readTaskConf(), tasksDir.get(), KeptEnd::Refuse);
}

TaskResult Task::createTaskObj(const std::string& taskType, bool restart, StopAction taskAction) {
    TaskResult res;
    std::lock_guard<std::mutex> lk(g_taskMutex);
    try {
        makeDir(logPath(), 0750);
        // The task directories, the backups and the id counter live in a
        // workspace only root can write: a "tasks" or "backup" that belongs
        // to someone else (or is a link) refuses the task.
        UniqueFd backupDir(openTasksDir("backup"));
        UniqueFd tasksFd(openTasksDir());
        TaskConf conf = readTaskConf();
        // The update that restarted the agent takes its own directory up
        // again; any other new task packs an earlier end first.
        const bool goesOn = taskType == "Olvu" && restart;
        bool takenUp = false;
        if (goesOn) takenUp = idFree(OlvuTaskId);
        Json idPair;
        if (takenUp)
            idPair = Json::array({200, OlvuTaskId});
        else
            idPair = allocateId(taskType, conf, tasksFd.get(), KeptEnd::Pack);
        if (idPair[0] != 200) {
            res.code = idPair[0].get<int>();
            res.message = idPair[1].get<std::string>();
            return res;
        }
        const std::string id = idPair[1].get<std::string>();
        auto task = std::make_shared<Task>();
        std::string name;
        for (const auto& [type, n] : taskNameDict()) {
            if (type == taskType) name = n;
        }
        task->taskAction_ = std::move(taskAction);
        task->path_ = tasksDirPath() + "/" + id;
        Json start = getDateTime();
        task->setAttr("Id", id);
        task->setAttr("Name", name);
        task->setAttr("StartTime", start);
        task->setAttr("Severity", "OK");
        task->setAttr("Resolution", "Wait until the upgrade is complete.");
        task->setAttr("MessageId", "Olvu.1.0.UpgradeComponent");
        registerTask(id, task);
        // The one-time backup starts once the new task is registered, so it
        // never takes that task's directory for a leftover.
        {
            std::lock_guard<std::mutex> blk(g_backupMutex);
            if (!g_backupStarted) {
                if (auto t = threads::tryStart(oneTimeBackup)) {
                    g_backupStarted = true;
                    g_backupThread = std::move(*t);
                } else {
                    LOG_ERROR(log(), "Failed to start the task backup thread.");
                }
            }
        }
        {
            if (::mkdirat(tasksFd.get(), id.c_str(), 0750) != 0 && errno != EEXIST)
                throw std::runtime_error("Failed to create directory: " + task->path_ + ".");
            UniqueFd own(SafeDir::openDirAt(tasksFd.get(), id));
            if (own.get() < 0) throw std::runtime_error("Failed to create directory: " + task->path_ + ".");
            ::fchmod(own.get(), 0750);
            // The update taken up again: an end it recorded before the
            // restart is not its end now.
            if (goesOn) ::unlinkat(own.get(), END_RECORD, 0);
        }

        if (taskType == "Olvu") {
            if (restart) {
                std::string own = start.is_string() ? start.get<std::string>() : "";
                Json chosen = start;
                struct stat st {};
                const std::string upgLog = logPath() + "/" + OLVU_UPGRADE_LOG;
                if (!conf.startTime.empty()) {
                    chosen = conf.startTime;
                } else if (::stat(upgLog.c_str(), &st) == 0) {
                    chosen = formatLocal(st.st_ctime, false) + (own.size() > 19 ? own.substr(19) : "");
                }
                task->setFieldLocked("StartTime", chosen);
            } else {
                writeTaskConf(conf.lastNum.value_or(g_lastNum), start.is_string() ? start.get<std::string>() : "");
            }
        }
        LOG_INFO(log(), text::format("Create task[%s] successfully.", id.c_str()));
        res.code = 200;
        res.message = id;
        res.task = task;
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), "createTaskObj exception.");
        res.code = 400;
        res.message = e.what();
        res.task.reset();
    }
    return res;
}

Json Task::createTaskObjCall(const CallArgs& args) {
    const Json& type = args.item(0);
    bool restart = args.size() > 1 && args.item(1).is_boolean() && args.item(1).get<bool>();
    if (!type.is_string()) return Json::array({400, "taskType is invalid."});
    TaskResult r = createTaskObj(type.get<std::string>(), restart);
    return Json::array({r.code, r.message});
}

// ---- finishing and clean-up ----

void Task::finishTask() {
    setFieldLocked("EndTime", getDateTime());
    ended_.store(true);
    recordEnd();
    std::shared_ptr<Task> self = getTaskById(getTaskIdText());
    if (self.get() != this) {
        // Not the registered record (a copy): clean up at once.
        cleanupTask();
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_pendingMutex);
        ++g_pending;
    }
    const bool started = threads::tryStartDetached([self] {
        try {
            Clock::get()->waitFor(taskClearTimeOut, &g_cleanupInterrupt);
            self->cleanupTask();
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), "Task cleanup failed.");
        }
        std::lock_guard<std::mutex> lk(g_pendingMutex);
        --g_pending;
        g_pendingCv.notify_all();
    });
    if (!started) {
        {
            std::lock_guard<std::mutex> lk(g_pendingMutex);
            --g_pending;
        }
        g_pendingCv.notify_all();
        // No timer: the task is archived and its id freed now rather than
        // never.
        LOG_ERROR(log(), text::format("Failed to start cleanup thread for task[%s], cleaning up now.",
                                      text::pyRepr(Json(getTaskIdText())).c_str()));
        cleanupTask();
        return;
    }
    LOG_INFO(log(), text::format("Start cleanup thread for task[%s] successfully.", text::pyRepr(Json(getTaskIdText())).c_str()));
}

void Task::recordEnd() const {
    const std::string dir = getTaskLogPath();
    try {
        std::error_code ec;
        if (dir.empty() || !fs::is_directory(fs::symlink_status(dir, ec))) return;
        JsonFile::store(dir + "/" + END_RECORD, *getObjDict());
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to record the end of task[%s].", getTaskIdText().c_str()));
    }
}

void Task::cleanupTask() {
    try {
        const std::string dir = getTaskLogPath();
        const std::string id = getTaskIdText();
        // Only a task directory of the tasks workspace is packed and removed,
        // and only through descriptors of that workspace.
        if (!dir.empty() && dir == tasksDirPath() + "/" + id && isValidTaskId(id)) {
            UniqueFd tasks(openTasksDir());
            struct stat st {};
            if (::fstatat(tasks.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // A backup directory removed since is made again.
                UniqueFd backup(openTasksDir("backup"));
                packAndRemove(tasks.get(), id, tasksBackupDirPath() + "/" + id + ".zip");
            }
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to clean up task[%s].", getTaskIdText().c_str()));
    }
    {
        std::lock_guard<std::mutex> lk(g_cleanedMutex);
        isAvaliable_.store(true);
    }
    cleanedCv_.notify_all();
}

void Task::waitCleanedUp() const {
    std::unique_lock<std::mutex> lk(g_cleanedMutex);
    cleanedCv_.wait(lk, [this] { return isAvaliable_.load(); });
}

// ---- model ----

Json Task::getTaskInfoById(const std::string& taskId) {
    std::shared_ptr<Task> rec = isValidTaskId(taskId) ? getTaskById(taskId) : nullptr;
    if (!rec) return Json::array({404, text::format("taskId %s is not found.", taskId.c_str())});
    Json fields = *rec->getObjDict();
    std::lock_guard<std::mutex> lk(lock_);
    for (const auto& f : fieldNames()) setAttr(f, fields[f]);
    return nullptr;
}

Json Task::getAllInfo(const CallArgs& args) {
    if (args.size() == 0 || args.item(0).is_null()) {
        Json ids = Json::array();
        for (const auto& id : getTaskIds()) ids.push_back(id);
        setItems(ids);
        return nullptr;
    }
    const Json& id = args.item(0);
    return getTaskInfoById(text::pyStr(id));
}

Json Task::postRequest(const CallArgs& args) {
    std::lock_guard<std::mutex> lk(g_stopMutex);
    try {
        if (args.data.is_null()) return Json::array({400, "Request data is None."});
        try {
            CommonMethods::checkParams(args.data, {"TaskId"});
        } catch (const std::invalid_argument& e) {
            return Json::array({400, e.what()});
        }
        const Json& idv = args.data["TaskId"];
        std::string id = text::pyStr(idv);
        std::shared_ptr<Task> rec = isValidTaskId(id) ? getTaskById(id) : nullptr;
        if (!rec) return Json::array({404, text::format("TaskId %s is not found.", id.c_str())});
        StopAction action;
        {
            std::lock_guard<std::mutex> rlk(rec->lock_);
            action = rec->taskAction_;
        }
        if (!action) return Json::array({400, text::format("Task[%s] can not support stop.", id.c_str())});
        return action();
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Post request failed.");
        throw;
    }
}

// ---- start-up recovery ----

namespace {

// Removes the partial downloads in `dir` (below it too with `recursive`);
// the number removed.
int removePartials(const std::string& dir, bool recursive) {
    int removed = 0;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
    std::vector<fs::path> found;
    auto take = [&](const fs::directory_entry& e) {
        const std::string name = e.path().filename().string();
        std::error_code sec;
        if (text::endsWith(name, Task::PARTIAL_SUFFIX) && fs::is_regular_file(fs::symlink_status(e.path(), sec)))
            found.push_back(e.path());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            take(*it);
    } else {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            take(*it);
    }
    for (const auto& p : found) {
        std::error_code rec;
        if (fs::remove(p, rec)) {
            ++removed;
            LOG_INFO(log(), text::format("Removed partial download %s left by an ended process.", p.c_str()));
        }
    }
    return removed;
}

std::string nameOfDigit(char digit) {
    for (const auto& [type, d] : Task::taskTypeDict()) {
        if (digit - '0' != d) continue;
        for (const auto& [t, n] : Task::taskNameDict())
            if (t == type) return n;
    }
    return "";
}

}  // namespace

namespace {

// The fields a finished task recorded in its directory, or nothing.
std::optional<Json> endRecordOf(const std::string& dir) {
    try {
        std::optional<Json> rec = JsonFile::load(dir + "/" + Task::END_RECORD);
        if (rec && rec->is_object()) return rec;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to load file: %s.", (dir + "/" + Task::END_RECORD).c_str()));
    }
    return std::nullopt;
}

// A temporary archive of the zip library: the archive's name and six letters
// or digits ("6001.zip.x826ms").
bool isZipTempName(const std::string& name) {
    constexpr size_t kRandom = 6;
    static constexpr const char* kZip = ".zip.";
    const size_t zipLen = std::strlen(kZip);
    if (name.size() <= zipLen + kRandom || name.compare(name.size() - kRandom - zipLen, zipLen, kZip) != 0) return false;
    return std::all_of(name.end() - kRandom, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// What a kill during a clean-up leaves besides the task directories: packed
// directories not yet removed, and the zip library's temporary archive in
// "backup" (written beside the archive and renamed over it when complete).
// Called before this process packs anything.
void removeKilledPacks() try {
    UniqueFd tasks(openTasksDir());
    for (const auto& name : SafeDir::names(tasks.get())) {
        if (!isPackedLeftover(name)) continue;
        LOG_INFO(log(), text::format("Removing %s/%s, packed by an ended process.", Task::tasksDirPath().c_str(),
                                     name.c_str()));
        dropPacked(tasks.get(), name);
    }
    UniqueFd backup(openTasksDir("backup"));
    for (const auto& name : SafeDir::names(backup.get())) {
        struct stat st {};
        if (!isZipTempName(name) || ::fstatat(backup.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(backup.get(), name.c_str(), 0) == 0)
            LOG_INFO(log(), text::format("Removed %s/%s, an archive left unfinished by an ended process.",
                                         Task::tasksBackupDirPath().c_str(), name.c_str()));
    }
} catch (const std::exception&) {
    LOG_EXCEPTION(log(), "Failed to clear the archives of an ended process.");
}

// True while the result log of a self-update waits for the update's start
// hook, which takes task "1001" up again.
bool selfUpdatePending() {
    std::optional<std::string> content;
    try {
        content = CommonFile::load(Task::logPath() + "/" + Task::OLVU_UPGRADE_LOG);
    } catch (const std::exception&) {
        return false;
    }
    return content && !content->empty();
}

}  // namespace

void Task::recoverAfterRestart(const std::vector<std::string>& partialDirs) {
    for (const auto& dir : partialDirs) {
        try {
            removePartials(dir, true);
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), text::format("Failed to clear partial downloads in %s.", dir.c_str()));
        }
    }
    std::vector<std::pair<std::shared_ptr<Task>, bool>> ended;  // record, was running
    try {
        std::lock_guard<std::mutex> lk(g_taskMutex);
        std::error_code ec;
        const std::string tasksDir = tasksDirPath();
        if (!fs::is_directory(fs::symlink_status(tasksDir, ec))) return;
        removeKilledPacks();
        std::vector<std::string> ids;
        for (auto it = fs::directory_iterator(tasksDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code sec;
            if (isValidTaskId(name) && fs::is_directory(fs::symlink_status(it->path(), sec))) ids.push_back(name);
        }
        std::sort(ids.begin(), ids.end());
        const bool selfUpdate = selfUpdatePending();
        const Json now = getDateTime();
        for (const auto& id : ids) {
            if (getTaskById(id)) continue;  // a task of this process
            if (id == OlvuTaskId && selfUpdate) {
                LOG_INFO(log(), text::format("Task[%s] is left to the self-update that restarted the agent.", id.c_str()));
                continue;
            }
            auto task = std::make_shared<Task>();
            task->path_ = tasksDir + "/" + id;
            task->setAttr("Id", id);
            task->setAttr("Name", nameOfDigit(id[0]));
            std::optional<Json> rec = endRecordOf(task->path_);
            if (rec) {
                // Finished before the process ended: as it was recorded.
                for (const auto& f : fieldNames())
                    if (rec->contains(f)) task->setAttr(f, (*rec)[f]);
                task->setAttr("Id", id);
            } else {
                task->setAttr("EndTime", now);
                task->setAttr("TaskState", s_exception);
                task->setAttr("Message", RESTART_MESSAGE);
                task->setAttr("MessageArgs", Json::array({RESTART_MESSAGE}));
                task->setAttr("Severity", "Warning");
                task->setAttr("Resolution", "Wait until the upgrade is complete.");
                task->setAttr("MessageId", "Olvu.1.0.UpgradeComponent");
            }
            registerTask(id, task);
            ended.emplace_back(task, !rec);
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Failed to recover the tasks of an ended process.");
    }
    for (const auto& [task, running] : ended) {
        const std::string id = task->getTaskIdText();
        if (running) LOG_WARNING(log(), text::format("Task[%s] was ended by the restart of the agent.", id.c_str()));
        try {
            removePartials(task->getTaskLogPath(), true);
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), text::format("Failed to clear partial downloads of task[%s].", id.c_str()));
        }
        task->cleanupTask();
    }
}

// ---- process-wide control ----

void Task::waitBackupDone() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(g_backupMutex);
        t = std::move(g_backupThread);
    }
    if (t.joinable()) t.join();
}

void Task::stopCleanupTimers() {
    g_cleanupInterrupt.trigger();
    std::unique_lock<std::mutex> lk(g_pendingMutex);
    g_pendingCv.wait(lk, [] { return g_pending == 0; });
}

void Task::resetForTest() {
    stopCleanupTimers();
    waitBackupDone();
    std::lock_guard<std::mutex> lk(g_taskMutex);
    {
        std::lock_guard<std::mutex> rlk(g_regMutex);
        g_registry.clear();
    }
    g_lastNum = 1;
    {
        std::lock_guard<std::mutex> blk(g_backupMutex);
        g_backupStarted = false;
    }
    g_cleanupInterrupt.reset();
}
