#include "lib/common/log/LogCollect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "bin/LibAdapter.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/BoundedCopy.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/LogZip.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/transfer/FileTransfer.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

// One running collection: its worker (execThread), the watcher's stop flag
// (execThreadStop) and the watcher thread (watchThread).
struct LogCollect::Run {
    long long taskId = 0;
    std::atomic<bool> workerAlive{true};
    std::atomic<bool> stop{false};
    Interrupt stopIntr;
    std::mutex m;
    std::thread watcher;
};

namespace {

bool collectIsOk(const Json& r) { return r.is_array() && !r.empty() && r[0] == CommonMethods::OK; }
std::string collectMsgOf(const Json& r) { return r.is_array() && r.size() > 1 ? text::pyStr(r[1]) : std::string(); }
std::string collectRepr(const std::string& s) { return text::pyRepr(Json(s)); }

// The collection slot and its lock (`mutex`, `collectTaskId`).
std::mutex g_collectMutex;
std::optional<long long> g_collectTaskId;

// The running collections by task id; waitIdle waits on the condition.
std::mutex g_runsMutex;
std::condition_variable g_runsCv;
std::map<long long, std::shared_ptr<LogCollect::Run>> g_runs;

bool isRegular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The service user's directory below the log directory is written by that
// user (its Redfish process writes and rotates its logs there): the walk
// never follows a link.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens a file to pack: below the log directory every step is taken
// without following a link (a directory swapped for a link leads nowhere).
int openLogSource(const std::string& src) {
    const std::string base = LogCollect::logDir();
    if (src.size() > base.size() + 1 && src.compare(0, base.size(), base) == 0 && src[base.size()] == '/')
        return SafeDir::openFileBelow(base, src.substr(base.size() + 1));
    return ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// A file that the collection does not take: no regular file with one link,
// or (`unreadable`) one that cannot be opened or read.
struct NotTaken : std::runtime_error {
    explicit NotTaken(const std::string& why, bool unreadable = false)
        : std::runtime_error(why), unreadable(unreadable) {}
    bool unreadable;
};

std::string withError(const char* what, int err) { return std::string(what) + " (" + std::strerror(err) + ")"; }

// Copies the file `src` to `dst` (`mode`, set on the descriptor), once,
// without following a link on the way to `src`. Only a regular file with
// one link is taken (NotTaken otherwise). A file of the service user's
// directory (`userFile`) or one that another user can write is copied up to
// `foreignLimit` bytes, its newest part, whatever size that user gave it;
// root's own files whole. A file gone since the listing, and a file of the
// service user's that cannot be opened or read (that user can hold a lease
// on it, which fails any other open at once), is NotTaken: the collection
// goes on without it.
void copyLogFile(const std::string& src, const std::string& dst, mode_t mode, long long foreignLimit,
                 bool userFile) {
    UniqueFd in(openLogSource(src));
    if (in.get() < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENXIO) throw NotTaken("is not a regular file");
        if (err == ENOENT || userFile) throw NotTaken(withError("cannot be opened", err), true);
        throw std::runtime_error("Cannot open " + src + ": " + std::strerror(err));
    }
    const std::string refused = BoundedCopy::refusal(in.get());
    if (!refused.empty()) throw NotTaken(refused);
    const long long limit = userFile || BoundedCopy::foreign(in.get()) ? foreignLimit : 0;
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("Cannot replace " + dst + ": " + std::strerror(errno));
    int readError = 0;
    {
        UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (out.get() < 0) throw std::runtime_error("Cannot create " + dst + ": " + std::strerror(errno));
        if (::fchmod(out.get(), mode) != 0) throw std::runtime_error("Cannot set the mode of " + dst + ".");
        try {
            BoundedCopy::copyTail(in.get(), out.get(), limit, src);
        } catch (const BoundedCopy::ReadError& e) {
            if (!userFile) throw;
            readError = e.error;
        }
    }
    if (readError != 0) {
        ::unlink(dst.c_str());
        throw NotTaken(withError("cannot be read", readError), true);
    }
}

// Sets the mode of a file of the working directory on its descriptor (a link
// there is not followed).
void setCollectFileMode(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) ::fchmod(fd.get(), mode);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("Cannot read the size of " + path + ".");
    return static_cast<long long>(st.st_size);
}

long long sizeOr0(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Names of a directory, sorted; throws when it cannot be listed.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a directory tree when it exists, then creates it empty (0750).
void freshDir(const std::string& dir) {
    if (pathExists(dir) && !SafeDir::removeTree(dir)) throw std::runtime_error("Cannot remove " + dir + ".");
    if (::mkdir(dir.c_str(), 0750) != 0) throw std::runtime_error("Cannot create " + dir + ".");
    UniqueFd fd(SafeDir::openDirNoFollow(dir));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0750) != 0) throw std::runtime_error("Cannot create " + dir + ".");
}

std::string localStamp(double wall) {
    std::time_t t = static_cast<std::time_t>(wall);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

bool collectContains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// "service_user/<name>": a file of the service user's directory, as packed.
std::string userEntry(const std::string& name) { return std::string(LoggerWatch::SERVICE_USER_DIR) + "/" + name; }
bool isUserEntry(const std::string& name) { return text::startsWith(name, userEntry("")); }

// A day that has been: "YYYY-MM-DD" a real calendar date, not after `today`
// (same form).
bool isPastDay(const std::string& day, const std::string& today) {
    if (day.size() != 10 || day > today) return false;
    const std::chrono::year_month_day date{std::chrono::year{std::stoi(day.substr(0, 4))},
                                           std::chrono::month{static_cast<unsigned>(std::stoi(day.substr(5, 2)))},
                                           std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(8, 2)))}};
    return date.ok();
}

// A history name of the service user's directory: its log, day and time
// (a day copy's time "240001" follows every stamp of its day).
struct UserHistory {
    std::string name;
    std::string type;
    std::string day;
    std::string time;
};

// The history that the service user's directory holds and the collection
// takes: of the six logs, the housekeeping's stamped backups
// "<log>.<n>.<HHMMSS>.<YYYY-MM-DD>" and day copies "<log>.<YYYY-MM-DD>",
// of a day that has been (up to `today`). That user chose the names there,
// so nothing else is taken: a day still to come would sort before every
// real one.
std::optional<UserHistory> userHistoryName(const std::string& name, const std::string& today) {
    static const text::Regex form([] {
        std::string types;
        for (const auto& [type, priority] : LogCollect::logPriority())
            types += (types.empty() ? "" : "|") + text::Regex::escape(type);
        return "(" + types + ")\\.(?:[0-9]{1,3}\\.([0-9]{6})\\.)?([0-9]{4}-[0-9]{2}-[0-9]{2})";
    }());
    if (name.find('\n') != std::string::npos) return std::nullopt;
    const auto m = form.fullmatch(name);
    if (!m || !isPastDay(m->group(3), today)) return std::nullopt;
    return UserHistory{name, m->group(1), m->group(3), m->group(2).empty() ? "240001" : m->group(2)};
}

// The history names of the service user's directory below the log directory
// `dir` (sorted), listed through descriptors taken step by step: that
// directory swapped for a link lists nothing. Of each log only the newest
// MAX_STAMPED_BACKUPS names are taken (by the day and time they carry), as
// many as root keeps of its own backups of a log: the number of names that
// user makes does not set the length of a collection.
std::vector<std::string> userHistoryNames(const std::string& dir, const std::string& today) {
    UniqueFd top(SafeDir::openDirNoFollow(dir));
    UniqueFd user(top.get() >= 0 ? SafeDir::openDirAt(top.get(), LoggerWatch::SERVICE_USER_DIR) : -1);
    if (user.get() < 0) return {};
    std::vector<UserHistory> found;
    for (const auto& name : SafeDir::names(user.get())) {
        if (auto h = userHistoryName(name, today)) found.push_back(std::move(*h));
    }
    std::stable_sort(found.begin(), found.end(), [](const UserHistory& a, const UserHistory& b) {
        return std::tie(a.day, a.time) > std::tie(b.day, b.time);
    });
    std::map<std::string, size_t> perLog;
    std::vector<std::string> out;
    for (const auto& h : found) {
        if (perLog[h.type]++ < LoggerWatch::MAX_STAMPED_BACKUPS) out.push_back(h.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const std::vector<std::string>& LogCollect::LogTypeList() {
    static const std::vector<std::string> t{"Olvu", "SMART", "Software"};
    return t;
}

const std::vector<std::string>& LogCollect::ProtocolList() {
    static const std::vector<std::string> t{"SFTP"};
    return t;
}

const std::vector<std::string>& LogCollect::curLogList() {
    static const std::vector<std::string> t{
        "common.log", "common.log.1", "service.log", "service.log.1", "http_server.log", "http_server.log.1",
        "nicErrorStatistics.log", "nicErrorStatistics.log.1", "bob.log", "bob.log.1", "runlog", "runlog.1",
    };
    return t;
}

const std::vector<std::string>& LogCollect::historyPrefixes() {
    static const std::vector<std::string> t{
        "common.log", "service.log", "http_server.log", "nicErrorStatistics.log", "bob.log", "runlog", "Arc-",
    };
    return t;
}

const std::vector<std::pair<std::string, int>>& LogCollect::logPriority() {
    static const std::vector<std::pair<std::string, int>> t{
        {"common.log", 1}, {"service.log", 2}, {"http_server.log", 3}, {"nicErrorStatistics.log", 4},
        {"bob.log", 5},    {"runlog", 6},
    };
    return t;
}

static Json listOf(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// ---------------------------------------------------------------------------
// Object and method table
// ---------------------------------------------------------------------------

LogCollect::LogCollect() : BaseLibClass(BaseLibClass::Bare{}) {
    for (const char* f : {"Type", "TargetDevice", "Protocol", "Port", "User", "Password", "LogPath", "MaxLogSizeMib"})
        setAttr(f, Json(nullptr));
    setAttr("UploadViaVemo", true);
    setAttr("SoftwareName", Json(nullptr));
    setAttr("SoftwareParameter", Json(nullptr));
    setAttr("MaxNumberOfRecords", Json(nullptr));
    setAttr("TaskId", Json(nullptr));
    setAttr("taskType", TASK_TYPE);
    setAttr("package", Json(nullptr));
    setAttr("doneFlag", false);
}

LogCollect::~LogCollect() = default;

const MethodTable& LogCollect::methods() const {
    static const MethodTable t = MethodTable()
                                     .request("postRequest", &LogCollect::postRequest, 0, 4)
                                     .request("startRequest", &LogCollect::startRequest, 0, 4);
    return t;
}

std::optional<std::vector<FieldSpec>> LogCollect::bindableFields() const {
    std::vector<FieldSpec> out;
    for (const char* f : {"Type", "TargetDevice", "Protocol", "Port", "User", "Password", "LogPath", "MaxLogSizeMib",
                          "UploadViaVemo", "SoftwareName", "SoftwareParameter", "MaxNumberOfRecords"})
        out.push_back(FieldSpec{f, {}});
    return out;
}

std::shared_ptr<LogCollect> LogCollect::newObject() const { return std::make_shared<LogCollect>(); }

std::string LogCollect::taskText() const { return text::pyStr(attrOr("TaskId")); }

long long LogCollect::capBytes() const {
    Json mib = attrOr("MaxLogSizeMib");
    if (!mib.is_number_integer()) return 0;
    // Past the largest package the cap no longer matters (and cannot overflow).
    constexpr long long most = CommonMethods::FILE_SIZE_LIMIT_BYTES / MIB + 1;
    if (mib.is_number_unsigned()) return std::min<unsigned long long>(mib.get<unsigned long long>(), most) * MIB;
    return mib.get<long long>() > 0 ? std::min(mib.get<long long>(), most) * MIB : 0;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

std::string LogCollect::logDir() {
    // The housekeeping service names the directory; before it has started it
    // is the same one below the install root.
    auto p = LoggerWatch::LOG_PATH();
    std::string dir = p && !p->empty() ? *p : CommonMethods::joinRoot("log");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string LogCollect::collectPath() { return fs::path(logDir()).parent_path().string() + "/collect"; }

std::string LogCollect::softwareCollectPath() {
    return fs::path(logDir()).parent_path().string() + "/softwareCollect";
}

void LogCollect::delCollectDir() {
    for (const std::string& dir : {collectPath(), softwareCollectPath()}) {
        if (!pathExists(dir)) continue;
        if (!SafeDir::removeTree(dir)) throw std::runtime_error("Cannot remove " + dir + ".");
        LOG_INFO(log(), text::format("Remove directory[%s] successfully.", dir.c_str()));
    }
}

Json LogCollect::startRequest(const CallArgs&) {
    delCollectDir();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------

Json LogCollect::checkCollectType() {
    Json type = attrOr("Type");
    if (!type.is_string() || !collectContains(LogTypeList(), type.get<std::string>())) {
        std::string msg = text::format("Type:%s is invalid, list of supported type is %s.", text::pyRepr(type).c_str(),
                                       text::pyRepr(listOf(LogTypeList())).c_str());
        LOG_ERROR(log(), msg);
        return pair(CommonMethods::ERROR, msg);
    }
    if (type != "Software") {
        bool name = collectContains(bodyKeys_, "SoftwareName");
        bool param = collectContains(bodyKeys_, "SoftwareParameter");
        if (name && param)
            return pair(CommonMethods::ERROR, "The SoftwareName and SoftwareParameter parameters are invalid when the "
                                              "type of log collection is not Software.");
        if (name)
            return pair(CommonMethods::ERROR,
                        "The SoftwareName parameter is invalid when the type of log collection is not Software.");
        if (param)
            return pair(CommonMethods::ERROR,
                        "The SoftwareParameter parameter is invalid when the type of log collection is not Software.");
    }
    return pair(CommonMethods::OK, "Check log collection type successfully.");
}

Json LogCollect::checkSoftwareCollectParams() {
    Json name = attrOr("SoftwareName");
    Json param = attrOr("SoftwareParameter");
    if (name.is_null())
        return pair(CommonMethods::ERROR,
                    "The SoftwareName parameter is required when the type of log collection is Software.");
    if (!name.is_string()) return pair(CommonMethods::ERROR, "SoftwareName is invalid because its type is not string.");
    if (!param.is_null() && !param.is_string())
        return pair(CommonMethods::ERROR, "SoftwareParameter is invalid because its type is not string.");
    // The name becomes a file name and a command: it must be a listed
    // component with a valid name and a script of its own.
    const std::string n = name.get<std::string>();
    if (n.find('/') != std::string::npos || n.find('\0') != std::string::npos ||
        !collectContains(ExternalResource::listNames(), n) || !ExternalResource::hasScript(n))
        return pair(CommonMethods::ERROR, "The software script does not exist.");
    if (param.is_string() && !param.get<std::string>().empty()) {
        const std::string p = param.get<std::string>();
        size_t chars = 0;
        for (unsigned char c : p) chars += (c & 0xC0) != 0x80;
        if (chars > SoftwareParamMaxLen)
            return pair(CommonMethods::ERROR, text::format("The length of SoftwareParameter is greater than %zu.",
                                                           SoftwareParamMaxLen));
        static const text::Regex re(PARAM_PATTERN);
        if (!re.fullmatch(p) || p.find('\n') != std::string::npos)
            return pair(CommonMethods::ERROR, "The value of the SoftwareParameter parameter is invalid.");
    }
    LOG_INFO(log(), "Check software log collection parameters successfully.");
    return pair(CommonMethods::OK, "Check software log collection parameters successfully.");
}

Json LogCollect::checkCollectParams() {
    if (attrOr("Type") == "Software") {
        Json r = checkSoftwareCollectParams();
        if (!collectIsOk(r)) return r;
    }
    using T = Json::value_t;
    Json types = CommonMethods::checkParaType(std::vector<CommonMethods::ParaType>{
        {"TargetDevice", attrOr("TargetDevice"), {T::string}, "string"},
        {"Protocol", attrOr("Protocol"), {T::string}, "string"},
        {"MaxLogSizeMib", attrOr("MaxLogSizeMib"), {T::number_integer}, "int"},
        {"Port", attrOr("Port"), {T::number_integer}, "int"},
        {"UploadViaVemo", attrOr("UploadViaVemo"), {T::boolean}, "bool"},
    });
    if (!collectIsOk(types)) return types;
    const Json mib = attrOr("MaxLogSizeMib");
    if (mib.is_number_unsigned() ? false : mib.get<long long>() < 0)
        return pair(CommonMethods::ERROR, text::format("MaxLogSizeMib:%s is invalid, it can not be less than 0.",
                                                       text::pyStr(mib).c_str()));
    const Json port = attrOr("Port");
    const bool portOk = port.is_number_unsigned()
                            ? port.get<unsigned long long>() >= PortMinVal && port.get<unsigned long long>() <= PortMaxVal
                            : port.get<long long>() >= PortMinVal && port.get<long long>() <= PortMaxVal;
    if (!portOk)
        return pair(CommonMethods::ERROR, text::format("Port:%s is invalid, it should be between %lld and %lld.",
                                                       text::pyStr(port).c_str(), PortMinVal, PortMaxVal));
    const std::string target = attrOr("TargetDevice").get<std::string>();
    if (target == "Vemo") {
        LOG_INFO(log(), "Log collection triggered by Vemo is not supported.");
        return pair(CommonMethods::NOT_EXIST, "Log collection triggered by Vemo is not supported.");
    }
    if (CommonMethods::IPFormatChk(target) == 0)
        return pair(CommonMethods::ERROR, text::format("TargetDevice:%s is invalid.", target.c_str()));
    const std::string protocol = attrOr("Protocol").get<std::string>();
    if (!collectContains(ProtocolList(), protocol))
        return pair(CommonMethods::ERROR, text::format("Protocol:%s is invalid, list of supported type is %s.",
                                                       protocol.c_str(), text::pyRepr(listOf(ProtocolList())).c_str()));
    if (!CommonMethods::checkUserInfo(attrOr("User"), attrOr("Password")))
        return pair(CommonMethods::ERROR, "User or Password is invalid.");
    Json path = CommonMethods::checkPath(attrOr("LogPath"), PathMaxLen, std::string(PATH_PATTERN));
    if (!collectIsOk(path)) return path;
    LOG_INFO(log(), "Check log collection parameters successfully.");
    return pair(CommonMethods::OK, "Check log collection parameters successfully.");
}

Json LogCollect::postRequest(const CallArgs& args) {
    const Json& data = args.data;
    if (data.is_null()) return pair(CommonMethods::ERROR, "Request data is None.");
    try {
        bodyKeys_.clear();
        if (data.is_object())
            for (auto it = data.begin(); it != data.end(); ++it) bodyKeys_.push_back(it.key());
        CommonMethods::fullJsonToObject(*this, data, true);
        Json r = checkCollectType();
        if (!collectIsOk(r)) return r;
        const std::string type = attrOr("Type").get<std::string>();
        {
            std::lock_guard<std::mutex> lk(g_collectMutex);
            if (type == "SMART") {
                ItemLevels items{data, nullptr, nullptr, nullptr};
                Json ret = LibAdapter::libRESTfulGetInterface("DiskSmartCollect", false, items, "postRequest");
                if (ret.is_object() && ret.contains("status"))
                    ret = Json::array({ret["status"], ret.value("message", Json(""))});
                if (!ret.is_array() || ret.size() < 2)
                    return pair(CommonMethods::INTERNAL_ERROR, "SMART log collection has no result.");
                if (ret[0] != CommonMethods::OK) return Json::array({ret[0], ret[1]});
                if (ret.size() > 2) setAttr("TaskId", ret[2]);
                return Json::array({ret[0], ret[1]});
            }
            if (g_collectTaskId) {
                std::string msg = text::format("Log collection task:%lld is already running.", *g_collectTaskId);
                LOG_ERROR(log(), msg);
                return pair(CommonMethods::ERROR, msg);
            }
            r = checkCollectParams();
            if (!collectIsOk(r)) return r;
            TaskResult created = Task::createTaskObj(TASK_TYPE);
            if (created.code != CommonMethods::OK || !created.task) {
                LOG_ERROR(log(), text::format("Failed to create task for %s.", collectRepr(TASK_TYPE).c_str()));
                return pair(created.code == CommonMethods::OK ? CommonMethods::ERROR : created.code, created.message);
            }
            task_ = created.task;
            setAttr("TaskId", task_->getTaskId());
            LOG_INFO(log(), text::format("Create task[%s] of type %s for log collection.", taskText().c_str(), TASK_TYPE));
            g_collectTaskId = task_->getTaskId();
        }
        task_->setTaskState(Task::s_new);
        task_->setTaskResolution(RESOLUTION);
        task_->setTaskMessageId(MESSAGE_ID);
        LOG_INFO(log(), text::format("Log collection request: Type:%s, TargetDevice:%s, Port:%s, Protocol:%s, "
                                     "MaxLogSizeMib:%s, UploadViaVemo:%s, LogPath:%s.",
                                     type.c_str(), text::pyStr(attrOr("TargetDevice")).c_str(),
                                     text::pyStr(attrOr("Port")).c_str(), text::pyStr(attrOr("Protocol")).c_str(),
                                     text::pyStr(attrOr("MaxLogSizeMib")).c_str(),
                                     text::pyStr(attrOr("UploadViaVemo")).c_str(),
                                     text::pyStr(attrOr("LogPath")).c_str()));

        // The worker runs on an object of its own that holds the request.
        std::shared_ptr<LogCollect> worker = newObject();
        for (const auto& name : attrNames()) worker->setAttr(name, attrOr(name));
        worker->task_ = task_;
        worker->bodyKeys_ = bodyKeys_;
        auto run = std::make_shared<Run>();
        run->taskId = task_->getTaskId();
        worker->run_ = run;
        {
            std::lock_guard<std::mutex> lk(g_runsMutex);
            g_runs[run->taskId] = run;
        }
        const bool software = type == "Software";
        const bool started = threads::tryStartDetached([worker, run, software] {
            try {
                if (software)
                    worker->softwareCollectProc(run);
                else
                    worker->collectProc(run);
            } catch (...) {
                LOG_EXCEPTION(log(), "Log collection worker has exception.");
            }
            run->workerAlive = false;
        });
        if (!started) {
            const std::string msg = "Failed to start log collection task.";
            run->workerAlive = false;
            worker->finish(run, false, msg, collectPath());
            return pair(CommonMethods::ERROR, msg);
        }
        return pair(CommonMethods::OK, "Start log collection successfully.");
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), "Request for log collection has exception.");
        if (text::contains(e.what(), "Invalid parameter")) return pair(CommonMethods::ERROR, e.what());
        throw;
    }
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

void LogCollect::beginWork(const std::string& workDir) {
    task_->setTaskState(Task::s_starting);
    task_->setTaskProgress("0");
    freshDir(workDir);
    task_->setTaskState(Task::s_running);
}

void LogCollect::collectProc(std::shared_ptr<Run> run) {
    bool ok = false;
    std::string result;
    try {
        const std::string dir = collectPath();
        beginWork(dir);
        const std::string base = std::string(OlvuLogName) + "-" + localStamp(Clock::get()->now());
        const std::string archive = dir + "/" + base + ".zip";
        setAttr("package", base + ".zip");
        LOG_INFO(log(), text::format("Begin to collect Olvu log to %s for task[%s].", archive.c_str(),
                                     taskText().c_str()));
        Json packed = collectOlvuLog(base);
        const bool packOk = collectIsOk(packed);
        const std::string packText = collectMsgOf(packed);
        if (!packOk) LOG_ERROR(log(), text::format("Failed to compress log for task[%s].", taskText().c_str()));
        task_->setTaskProgress("50");
        task_->setTaskMessage(packText);
        task_->setTaskMessageArgs(Json::array({packText}));
        if (!pathExists(archive)) {
            ok = packOk;
            result = packText;
        } else {
            setCollectFileMode(archive, 0400);
            Json up = uploadFile(archive);
            const std::string packErr = packOk ? std::string() : packText;
            if (!collectIsOk(up)) {
                result = packErr.empty() ? collectMsgOf(up) : packErr + " " + collectMsgOf(up);
            } else if (!packOk) {
                result = packErr;
            } else {
                ok = true;
                result = "Upload log collection package successfully.";
            }
        }
    } catch (const std::exception& e) {
        ok = false;
        result = e.what();
        LOG_EXCEPTION(log(), text::format("Task[%s] has exception.", taskText().c_str()));
    }
    finish(run, ok, result, collectPath());
}

void LogCollect::softwareCollectProc(std::shared_ptr<Run> run) {
    bool ok = false;
    std::string result;
    try {
        beginWork(softwareCollectPath());
        LOG_INFO(log(), text::format("Begin to collect %s log to %s for task[%s].",
                                     text::pyRepr(attrOr("SoftwareName")).c_str(), collectRepr(softwareCollectPath()).c_str(),
                                     text::pyRepr(attrOr("TaskId")).c_str()));
        Json r = collectSoftwareLog();
        ok = collectIsOk(r);
        result = collectMsgOf(r);
    } catch (const std::exception& e) {
        ok = false;
        result = e.what();
        LOG_EXCEPTION(log(), text::format("Task[%s] has exception.", text::pyRepr(attrOr("TaskId")).c_str()));
    }
    finish(run, ok, result, softwareCollectPath());
}

void LogCollect::finish(std::shared_ptr<Run> run, bool ok, const std::string& result, const std::string& workDir) {
    try {
        if (!ok) {
            task_->setTaskState(Task::s_exception);
            task_->setTaskSeverity("Warning");
            LOG_ERROR(log(), result);
        } else {
            task_->setTaskState(Task::s_completed);
        }
        task_->setTaskProgress("100");
        task_->setTaskMessage(result);
        task_->setTaskMessageArgs(Json::array({result}));
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Task[%s] has exception.", taskText().c_str()));
    }
    clearCollect(std::move(run), workDir);
}

void LogCollect::clearCollect(std::shared_ptr<Run> run, const std::string& workDir) {
    // The slot is freed last: a new collection may only prepare its working
    // directory once this one's is gone.
    try {
        if (pathExists(workDir) && !SafeDir::removeTree(workDir))
            throw std::runtime_error("Cannot remove " + workDir + ".");
    } catch (const std::exception&) {
        LOG_ERROR(log(), text::format("Failed to delete folder:%s.", workDir.c_str()));
    }
    try {
        if (task_) task_->finishTask();
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Task[%s] has exception.", taskText().c_str()));
    }
    {
        std::lock_guard<std::mutex> lk(g_collectMutex);
        if (g_collectTaskId && *g_collectTaskId == run->taskId) g_collectTaskId.reset();
    }
    {
        // Notified under the lock: a waiter that sees the run gone may end
        // the process, and the variable with it, as soon as it has the lock.
        std::lock_guard<std::mutex> lk(g_runsMutex);
        auto it = g_runs.find(run->taskId);
        if (it != g_runs.end() && it->second == run) g_runs.erase(it);
        g_runsCv.notify_all();
    }
}

// ---------------------------------------------------------------------------
// "Olvu" packing
// ---------------------------------------------------------------------------

Json LogCollect::collectOlvuLog(const std::string& archiveBase) {
    try {
        const std::string dir = logDir();
        packed_.clear();
        if (listDir(dir).empty()) return pair(CommonMethods::OK, text::format("%s is empty.", dir.c_str()));
        auto done = [&] { return attrOr("doneFlag") == true; };
        auto packOne = [&](const std::string& name, const std::string& path) -> std::optional<Json> {
            if (isDirectory(path)) {
                LOG_INFO(log(), text::format("%s is a directory, ignore.", collectRepr(path).c_str()));
                return std::nullopt;
            }
            if (!pathExists(path)) return std::nullopt;
            if (!isRegular(path)) {
                LOG_INFO(log(), text::format("%s is not a regular file, ignore.", collectRepr(path).c_str()));
                return std::nullopt;
            }
            if (isUserEntry(name)) {
                const std::string copies = collectPath() + "/" + LoggerWatch::SERVICE_USER_DIR;
                if (::mkdir(copies.c_str(), 0750) != 0 && errno != EEXIST)
                    throw std::runtime_error("Cannot create " + copies + ": " + std::strerror(errno));
            }
            Json r = packLog(name, path, archiveBase);
            if (r[0] == CommonMethods::ERROR) return r;
            return std::nullopt;
        };
        auto finished = [&] {
            if (packed_.empty()) return pair(CommonMethods::OK, "There is no log file need to collect.");
            return pair(CommonMethods::OK, "Collect log successfully.");
        };
        // Root's own files come first; the service user's get what the cap
        // leaves after them.
        // 1. Current logs.
        for (const auto& name : curLogList()) {
            if (auto failed = packOne(name, dir + "/" + name)) return *failed;
            if (done()) return pair(CommonMethods::OK, "Collect log completely.");
        }
        // 2. History, newest first under a cap; a vanished file makes the
        // list be built again.
        std::vector<std::string> seen;
        std::vector<std::string> history = getHistoryLog(packed_);
        for (size_t i = 0; i < history.size(); ++i) {
            const std::string& name = history[i];
            const std::string path = dir + "/" + name;
            if (!pathExists(path)) {
                LOG_INFO(log(), text::format("%s not exist, need to rescan log directory.", path.c_str()));
                std::vector<std::string> excluded = packed_;
                excluded.insert(excluded.end(), seen.begin(), seen.end());
                excluded.push_back(name);
                history = getHistoryLog(excluded);
                i = static_cast<size_t>(-1);
                continue;
            }
            seen.push_back(name);
            if (auto failed = packOne(name, path)) return *failed;
            if (done()) return pair(CommonMethods::OK, "Collect log completely.");
        }
        // 3. Task backups.
        const std::string backups = Task::tasksBackupDirPath();
        if (isDirectory(backups)) {
            // Listed through descriptors taken step by step: "tasks" or
            // "backup" swapped for a link lists nothing.
            std::vector<std::string> names;
            {
                UniqueFd top(SafeDir::openDirNoFollow(dir));
                std::string rel = backups.compare(0, dir.size() + 1, dir + "/") == 0 ? backups.substr(dir.size() + 1)
                                                                                      : std::string();
                UniqueFd list(top.get() >= 0 && !rel.empty() ? SafeDir::openDirAt(top.get(), rel) : -1);
                if (list.get() >= 0) names = SafeDir::names(list.get());
            }
            for (const auto& name : names) {
                if (auto failed = packOne(name, backups + "/" + name)) return *failed;
                if (done()) return finished();
            }
        }
        // 4. The service user's current logs, then its history (in the
        // package under the name of its directory).
        if (isDirectory(dir + "/" + LoggerWatch::SERVICE_USER_DIR)) {
            std::vector<std::string> userNames;
            for (const auto& name : curLogList()) userNames.push_back(userEntry(name));
            for (auto& name : getUserHistoryLog()) userNames.push_back(std::move(name));
            for (const auto& name : userNames) {
                if (auto failed = packOne(name, dir + "/" + name)) return *failed;
                if (done()) return pair(CommonMethods::OK, "Collect log completely.");
            }
        }
        return finished();
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), "Failed to collect log.");
        return pair(CommonMethods::ERROR, "Failed to collect log.");
    }
}

void LogCollect::backupsPkg(const std::string& archive, const std::string& backup) {
    if (pathExists(backup)) setCollectFileMode(backup, CommonMethods::FILE_RIGHT);
    CommonFile::copyFile(archive, backup);
}

Json LogCollect::packLog(const std::string& name, const std::string& srcPath, const std::string& archiveBase) {
    const long long cap = capBytes();
    const std::string dir = collectPath();
    const std::string copy = dir + "/" + name;
    const std::string bak = copy + ".bak";
    const std::string base = dir + "/" + archiveBase;
    const std::string archive = base + ".zip";
    const std::string backup = base + ".bak.zip";
    Json result = pair(CommonMethods::OK, "");
    try {
        try {
            copyLogFile(srcPath, copy, 0400, cap > 0 ? std::min(cap, USER_LOG_CAP) : USER_LOG_CAP, isUserEntry(name));
        } catch (const NotTaken& e) {
            const std::string line = text::format("%s %s, ignore.", collectRepr(srcPath).c_str(), e.what());
            if (e.unreadable)
                LOG_WARNING(log(), line);
            else
                LOG_INFO(log(), line);
            return pair(CommonMethods::IGNORE_ERROR, text::format("Skip %s.", name.c_str()));
        }
        if (cap > 0 && text::endsWith(name, ".zip")) {
            const long long total = fileSize(copy) + sizeOr0(archive);
            if (total > cap) {
                CommonFile::deleteFile(copy);
                LOG_INFO(log(), text::format("%s's size will be %lldB, larger than %sMB if pack %s into it, skip it.",
                                             archive.c_str(), total, text::pyStr(attrOr("MaxLogSizeMib")).c_str(),
                                             name.c_str()));
                return pair(CommonMethods::IGNORE_ERROR, text::format("Skip %s.", name.c_str()));
            }
        } else if (cap > 0) {
            // A second name, not a second copy: packing removes the first.
            if ((::unlink(bak.c_str()) != 0 && errno != ENOENT) || ::link(copy.c_str(), bak.c_str()) != 0)
                throw std::runtime_error("Cannot keep " + bak + ": " + std::strerror(errno));
        }
        result = LogZip::packtoLgPath(copy, name, base);
        if (!collectIsOk(result)) {
            CommonFile::deleteFile(bak);
            return result;
        }
        packed_.push_back(name);
        if (cap > 0) {
            const long long size = fileSize(archive);
            if (size < cap) {
                backupsPkg(archive, backup);
            } else if (size == cap) {
                setAttr("doneFlag", true);
                CommonFile::deleteFile(backup);
                result = pair(CommonMethods::OK, "Collect log completely.");
            } else {
                LOG_INFO(log(), text::format("%s's size is up to %lldB larger than %sMB after pack %s into it.",
                                             archive.c_str(), size, text::pyStr(attrOr("MaxLogSizeMib")).c_str(),
                                             name.c_str()));
                setAttr("doneFlag", true);
                if (::rename(bak.c_str(), copy.c_str()) != 0)
                    throw std::runtime_error("No uncompressed copy of " + name + " to cut.");
                result = cutPkgBySize(copy, name, archiveBase, size);
            }
        }
        CommonFile::deleteFile(bak);
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(log(), std::string("Failed to pack file. ") + e.what());
        try {
            CommonFile::deleteFile(bak);
        } catch (...) {
        }
        return pair(CommonMethods::ERROR, "Failed to pack file.");
    }
}

Json LogCollect::cutPkgBySize(const std::string& copyPath, const std::string& name, const std::string& archiveBase,
                              long long archiveSize) {
    try {
        const long long cap = capBytes();
        const std::string base = collectPath() + "/" + archiveBase;
        const std::string archive = base + ".zip";
        const std::string backup = base + ".bak.zip";
        const bool hasBackup = pathExists(backup);
        const long long kept = hasBackup ? fileSize(backup) : 0;
        if (!hasBackup)
            LOG_INFO(log(), text::format("%s's compressed size is larger than %sMB.", name.c_str(),
                                         text::pyStr(attrOr("MaxLogSizeMib")).c_str()));
        const long long budget = cap - kept;
        const long long share = archiveSize - kept;
        const long long origin = fileSize(copyPath);
        const long long keep =
            share > 0 ? static_cast<long long>(static_cast<__int128>(origin) * budget / share) : 0;
        LOG_INFO(log(), text::format("%s origin size is %lldB, need cut to %lldB.", name.c_str(), origin, keep));
        if (!CommonFile::cutFile(copyPath, origin - keep))
            return pair(CommonMethods::ERROR, text::format("Failed to cut file:%s.", copyPath.c_str()));
        setCollectFileMode(copyPath, 0400);
        CommonFile::deleteFile(archive);
        if (hasBackup && ::rename(backup.c_str(), archive.c_str()) != 0)
            throw std::runtime_error("Cannot restore " + backup + ".");
        return LogZip::packtoLgPath(copyPath, name, base);
    } catch (const std::exception& e) {
        return pair(CommonMethods::ERROR, e.what());
    }
}

std::vector<std::string> LogCollect::getHistoryLog(const std::vector<std::string>& packed) const {
    std::vector<std::string> names;
    try {
        names = listDir(logDir());
    } catch (const std::exception&) {
        return {};
    }
    const bool capped = capBytes() > 0;
    std::vector<std::string> out;
    for (const auto& prefix : historyPrefixes()) {
        std::vector<std::string> excluded = packed;
        excluded.insert(excluded.end(), out.begin(), out.end());
        const std::string pattern = text::Regex::escape(prefix) + (capped ? ".*\\d{4}-\\d{2}-\\d{2}" : ".");
        for (auto& n : CommonMethods::getSpecialFile(names, pattern, excluded)) out.push_back(n);
    }
    return capped ? historyOrder(out) : out;
}

std::vector<std::string> LogCollect::getUserHistoryLog() const {
    const std::vector<std::string> user =
        userHistoryNames(logDir(), LoggerWatch::dateText(Clock::get()->now()));
    std::vector<std::string> out;
    for (const auto& prefix : historyPrefixes()) {
        for (const auto& n : user)
            if (text::startsWith(n, prefix + ".")) out.push_back(userEntry(n));
    }
    return capBytes() > 0 ? historyOrder(out) : out;
}

std::vector<std::string> LogCollect::historyOrder(const std::vector<std::string>& names) const {
    try {
        std::vector<std::string> sorted = sortLogList(names);
        LOG_INFO(log(), text::format("Sorted history list is %s.", text::pyRepr(listOf(sorted)).c_str()));
        return sorted;
    } catch (const std::exception&) {
        LOG_ERROR(log(), "Sort history list has exception.");
        return names;
    }
}

std::vector<std::string> LogCollect::sortLogList(const std::vector<std::string>& names) {
    static const text::Regex stamped("^([A-Za-z._]+?)\\.1\\.(\\d{6})\\.(\\d{4}-\\d{2}-\\d{2})");
    static const text::Regex dated("^([A-Za-z._]+)\\.(\\d{4}-\\d{2}-\\d{2})");
    struct Dated {
        std::string day;
        int priority;
        std::string time;
        std::string name;
    };
    std::vector<Dated> days;
    std::vector<std::string> archives;
    auto priorityOf = [](const std::string& type) {
        for (const auto& [t, p] : logPriority())
            if (t == type) return p;
        throw std::invalid_argument("No priority for log type " + type + ".");
    };
    for (const auto& n : names) {
        // A file of the service user's directory sorts by its own name.
        const std::string own = isUserEntry(n) ? n.substr(userEntry("").size()) : n;
        if (auto m = stamped.match(own)) {
            days.push_back({m->group(3), priorityOf(m->group(1)), m->group(2), n});
        } else if (auto d = dated.match(own)) {
            days.push_back({d->group(2), priorityOf(d->group(1)), "240001", n});
        } else if (text::startsWith(n, "Arc-") && text::endsWith(n, ".zip")) {
            archives.push_back(n);
        }
    }
    std::stable_sort(days.begin(), days.end(), [](const Dated& a, const Dated& b) {
        if (a.day != b.day) return a.day > b.day;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.time > b.time;
    });
    std::sort(archives.begin(), archives.end(), std::greater<>());
    std::vector<std::string> out;
    for (const auto& d : days) out.push_back(d.name);
    out.insert(out.end(), archives.begin(), archives.end());
    return out;
}

// ---------------------------------------------------------------------------
// "Software"
// ---------------------------------------------------------------------------

Json LogCollect::executeSoftwareScript() {
    const std::string name = text::pyStr(attrOr("SoftwareName"));
    if (!ExternalResource::hasScript(name))
        return pair(CommonMethods::INTERNAL_ERROR, text::format("%s does not exist, %s log collection does not support.",
                                                                collectRepr(name + ".sh").c_str(), collectRepr(name).c_str()));
    std::optional<std::string> param;
    Json p = attrOr("SoftwareParameter");
    if (collectContains(bodyKeys_, "SoftwareParameter") && p.is_string()) param = p.get<std::string>();
    const auto argv = ExternalResource::collectLogCommand(name, softwareCollectPath(), param);
    const std::string cmd = ExternalResource::printCommand(argv);
    Json ret = CommandManage::execCommand(argv);
    LOG_INFO(log(), text::format("The result of log collection script is %s.", text::pyRepr(ret).c_str()));
    const int code = ret[0].is_number_integer() ? ret[0].get<int>() : 1;
    if (code == ExternalResource::COLLECT_NO_SPACE)
        return pair(CommonMethods::INTERNAL_ERROR,
                    text::format("%s return 100, insufficient storage space, log collection cannot store files.",
                                 cmd.c_str()));
    if (code == ExternalResource::COLLECT_NOT_SUPPORTED)
        return pair(CommonMethods::INTERNAL_ERROR,
                    text::format("%s return 101, log collection interface does not support.", cmd.c_str()));
    if (code != 0)
        return pair(CommonMethods::INTERNAL_ERROR, text::format("Failed to execute command:%s, result:%s.",
                                                                cmd.c_str(), text::pyRepr(ret).c_str()));
    return pair(CommonMethods::OK, text::strip(text::pyStr(ret[1]), "\r\n"));
}

Json LogCollect::getSoftwareCollectPkg(const std::string& dir) {
    std::vector<std::string> tars, zips;
    try {
        for (const auto& name : listDir(dir)) {
            if (!isRegular(dir + "/" + name)) continue;
            if (text::endsWith(name, ".tar.gz")) tars.push_back(dir + "/" + name);
            if (text::endsWith(name, ".zip")) zips.push_back(dir + "/" + name);
        }
    } catch (const std::exception&) {
    }
    if (tars.size() == 1) return pair(CommonMethods::OK, tars.front());
    if (zips.size() == 1) return pair(CommonMethods::OK, zips.front());
    return pair(CommonMethods::ERROR, text::format("Get log file in %s failed.", collectRepr(dir).c_str()));
}

Json LogCollect::checkLogFileSize(const std::string& path) const {
    const long long size = fileSize(path);
    if (size > CommonMethods::FILE_SIZE_LIMIT_BYTES)
        return pair(CommonMethods::ERROR, text::format("FileSize(%lld bytes) is greater than 6G.", size));
    Json mib = attrOr("MaxLogSizeMib");
    if (capBytes() > 0 && size > capBytes())
        return pair(CommonMethods::ERROR, text::format("FileSize(%lld bytes) is greater than %sMB.", size,
                                                       text::pyStr(mib).c_str()));
    return pair(CommonMethods::OK, "Check file size successfully.");
}

Json LogCollect::checkFile(const std::string& path) {
    auto digest = CommonMethods::getChecksumData(path, "sha256");
    if (!digest) return pair(CommonMethods::INTERNAL_ERROR, text::format("Calculating checksum of %s failed.", path.c_str()));
    const std::string sumPath = path + ".sha256";
    std::optional<std::string> content;
    try {
        if (isRegular(sumPath)) content = CommonFile::load(sumPath);
    } catch (const std::exception&) {
        content.reset();
    }
    if (!content)
        return pair(CommonMethods::INTERNAL_ERROR, text::format("Reading content of %s failed.", sumPath.c_str()));
    const auto words = text::split(*content);
    if (words.empty() || words.front() != *digest)
        return pair(CommonMethods::INTERNAL_ERROR,
                    text::format("Verifying the checksum of file[%s] failed.", path.c_str()));
    return pair(CommonMethods::OK, text::format("Verify the checksum of file[%s] successfully.", path.c_str()));
}

Json LogCollect::collectSoftwareLog() {
    Json r = executeSoftwareScript();
    if (!collectIsOk(r)) return r;
    const std::string out = collectMsgOf(r);
    task_->setTaskProgress("50");
    task_->setTaskMessage(out);
    task_->setTaskMessageArgs(Json::array({out}));
    const std::string dir = softwareCollectPath();
    Json pkg = getSoftwareCollectPkg(dir);
    if (!collectIsOk(pkg)) return pkg;
    const std::string path = collectMsgOf(pkg);
    const std::string name = fs::path(path).filename().string();
    static const text::Regex namePattern(PACKAGE_PATTERN);
    if (!namePattern.fullmatch(name) || name.find('\n') != std::string::npos)
        return pair(CommonMethods::ERROR, text::format("Invalid log file name(%s).", name.c_str()));
    Json size = checkLogFileSize(path);
    if (!collectIsOk(size)) return size;
    Json sum = checkFile(path);
    if (!collectIsOk(sum)) return sum;
    setCollectFileMode(path, 0400);
    setCollectFileMode((path + ".sha256"), 0400);
    for (const std::string& file : {path, path + ".sha256"}) {
        Json up = uploadFile(file);
        if (!collectIsOk(up)) return up;
    }
    return pair(CommonMethods::OK, "Upload log collection package and checksum file successfully.");
}

// ---------------------------------------------------------------------------
// Upload and its progress watcher
// ---------------------------------------------------------------------------

std::shared_ptr<FileTransfer> LogCollect::transfer() const {
    std::lock_guard<std::mutex> lk(transferMutex_);
    return transfer_;
}

std::string LogCollect::uploadProgress(long long remoteSize, long long localSize) {
    const double share = localSize > 0 ? static_cast<double>(remoteSize) * 100.0 / static_cast<double>(localSize) : 0;
    return text::pyRepr(Json(50.0 + share / 2.0));
}

Json LogCollect::uploadFile(const std::string& localPath) {
    if (!isRegular(localPath))
        return pair(CommonMethods::ERROR,
                    text::format("Failed to upload file:%s that does not exist.", localPath.c_str()));
    const long long size = fileSize(localPath);
    if (size == 0)
        return pair(CommonMethods::OK, text::format("%s is empty, no need to upload for task[%s].", localPath.c_str(),
                                                    taskText().c_str()));
    const std::string remote = text::pyStr(attrOr("LogPath")) + "/" + fs::path(localPath).filename().string();
    Json result;
    try {
        if (run_) {
            std::lock_guard<std::mutex> lk(run_->m);
            auto run = run_;
            // Without the watcher the upload goes on; only its progress is
            // not followed.
            if (auto t = threads::tryStart([this, run, remote, size] { watchUpload(run, remote, size); }))
                run_->watcher = std::move(*t);
            else
                LOG_ERROR(log(), "Failed to start the upload progress watcher.");
        }
        auto ft = std::make_shared<FileTransfer>();
        {
            std::lock_guard<std::mutex> lk(transferMutex_);
            transfer_ = ft;
        }
        Json via = attrOr("UploadViaVemo");
        ft->setObjAttr(text::pyStr(attrOr("TargetDevice")), attrOr("Port"), text::pyStr(attrOr("User")),
                       text::pyStr(attrOr("Password")), text::pyStr(attrOr("Protocol")), false,
                       via.is_boolean() ? via.get<bool>() : true, Json::array({remote}), Json::array({localPath}));
        result = ft->transferFile(attrOr("TaskId"), true);
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Upload %s has exception.", collectRepr(localPath).c_str()));
        result = pair(CommonMethods::ERROR, text::format("Failed to upload file:%s.", localPath.c_str()));
    }
    if (run_) stopWatch(run_);
    // A failed upload says what to check instead of telling to wait.
    if (!collectIsOk(result) && task_) task_->setTaskResolution(UPLOAD_RESOLUTION);
    return result;
}

void LogCollect::watchUpload(std::shared_ptr<Run> run, std::string remotePath, long long localSize) {
    try {
        auto clock = Clock::get();
        const std::string id = taskText();
        while (!run->stop && run->workerAlive) {
            if (clock->waitFor(1.0, &run->stopIntr) || run->stop) break;
            auto ft = transfer();
            if (!ft) {
                LOG_DEBUG(log(), text::format("File upload object is not created for task[%s], wait 1 second.", id.c_str()));
                continue;
            }
            auto sftp = ft->getTransferObj();
            if (!sftp) {
                LOG_DEBUG(log(),
                          text::format("File transfer object is not created for task[%s], wait 1 second.", id.c_str()));
                continue;
            }
            if (!sftp->hasSockaddr()) {
                LOG_DEBUG(log(), text::format("Socket address is not setted for task[%s], wait 1 second.", id.c_str()));
                continue;
            }
            Json size = sftp->getRemoteFileSize(remotePath);
            if (!size.is_array() || size.empty() || !size[0].is_number_integer() || size[0].get<long long>() < 0)
                continue;
            const long long remote = size[0].get<long long>();
            task_->setTaskProgress(uploadProgress(remote, localSize));
            if (remote == localSize) {
                LOG_INFO(log(), text::format("Task[%s] upload package successfully.", id.c_str()));
                break;
            }
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Watch upload of task[%s] has exception.", taskText().c_str()));
    }
}

void LogCollect::stopWatch(std::shared_ptr<Run> run) {
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lk(run->m);
        if (!run->watcher.joinable()) return;
        watcher = std::move(run->watcher);
    }
    run->stop = true;
    run->stopIntr.trigger();
    watcher.join();
    auto ft = transfer();
    if (ft && !ft->originIP().is_null()) {
        if (auto mapper = FileTransfer::getPortMapper())
            mapper->updateMappingDelFlag(text::pyStr(ft->originIP()), ft->originPort(), attrOr("TaskId"));
    }
}

// ---------------------------------------------------------------------------
// Test seams
// ---------------------------------------------------------------------------

bool LogCollect::waitIdle(double seconds) {
    std::unique_lock<std::mutex> lk(g_runsMutex);
    return g_runsCv.wait_for(lk, std::chrono::duration<double>(seconds), [] { return g_runs.empty(); });
}

std::optional<long long> LogCollect::runningTaskId() {
    std::lock_guard<std::mutex> lk(g_collectMutex);
    return g_collectTaskId;
}
