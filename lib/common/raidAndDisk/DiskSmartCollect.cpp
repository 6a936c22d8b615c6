/*
 * Runs one drive-log collection as a background task, from the checked request to the upload.
 * start() registers the task in a process-wide state and hands it to a detached manager thread,
 * which runs collect, pack and upload in turn, each on a thread it waits for. The phases report
 * [code, message] pairs, where 0 lets the next phase begin and another code ends the task as
 * failed. Both endings clear the shared state last, which admits the next request and wakes those
 * waiting for idleness.
 */
#include "lib/common/raidAndDisk/DiskSmartCollect.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

// Gives -1 for anything but an array that starts with an integer, so a malformed result counts as
// a failure wherever the code is compared with 0 or OK.
int smartCodeOf(const Json& p) { return p.is_array() && !p.empty() && p[0].is_number_integer() ? p[0].get<int>() : -1; }
std::string msgOf(const Json& p) { return p.is_array() && p.size() > 1 ? text::pyStr(p[1]) : std::string(); }

// Two locks split this state: mutex covers the task and its request, rulesMutex covers the cached
// rules. The counters are atomics, as the collecting thread changes them without either lock.
struct CollectState {
    std::mutex mutex;  // the running task and its request
    std::condition_variable idle;
    std::shared_ptr<Task> collectTaskObj;
    Json collectConf = nullptr;
    std::mutex rulesMutex;
    std::optional<Json> rules;
    std::atomic<int> toVisit{255};
    std::atomic<int> visited{0};
};

CollectState& cs() {
    static CollectState s;
    return s;
}

void forgetRunning() {
    auto& s = cs();
    // Notified under the lock: a waiter that sees the task gone may end the
    // process, and the state with it, as soon as it has the lock.
    std::lock_guard<std::mutex> g(s.mutex);
    // Clearing this pointer is what lets start() create a new task, so it has to happen on every
    // way a task can end.
    s.collectTaskObj.reset();
    s.collectConf = nullptr;
    s.toVisit = 255;
    s.visited = 0;
    s.idle.notify_all();
}

// Runs one phase on a thread of its own and waits for it.
Json runPhase(const std::function<Json()>& phase) {
    Json result = pair(CommonMethods::INTERNAL_ERROR, "Phase did not run.");
    // The lambda works on result and phase by reference. That holds because a started thread is
    // joined before this function returns.
    auto t = threads::tryStart([&result, &phase] {
        try {
            result = phase();
        } catch (const std::exception& e) {
            LOG_EXCEPTION(libLog(), "SMART collection phase failed.");
            result = pair(CommonMethods::INTERNAL_ERROR, e.what());
        }
    });
    if (t)
        t->join();
    else
        result = pair(CommonMethods::INTERNAL_ERROR, "Phase did not run, no thread.");
    LOG_INFO(libLog(), text::format("current status is : %s", text::pyRepr(result).c_str()));
    return result;
}

}  // namespace

const MethodTable& DiskSmartCollect::methods() const {
    static const MethodTable t = MethodTable().request("postRequest", &DiskSmartCollect::postRequest, 0, 1);
    return t;
}

// Needs at least one segment after the prefix: "/redfish/v1/a/b/" passes, while "/redfish/v1/" and
// "/redfish/v1/a//b" fail. Percent signs, "?" and "#" are outside the grammar, so encoded
// characters and queries are refused.
bool DiskSmartCollect::isValidLogPath(const Json& path) {
    if (!path.is_string()) return false;
    const std::string& p = path.get_ref<const std::string&>();
    static const text::Regex grammar("/redfish/v1/[A-Za-z0-9._~:@!$&'()*+,;=-]+(?:/[A-Za-z0-9._~:@!$&'()*+,;=-]+)*/?");
    // The length is tested first, so the expression does not run on an oversized text.
    if (p.size() > 1024 || !grammar.fullmatch(p)) return false;
    // Dots are legal characters in the grammar, so "." and ".." as whole segments must be caught
    // separately.
    for (const auto& seg : text::split(p, "/"))
        if (seg == "." || seg == "..") return false;
    return true;
}

Json DiskSmartCollect::postRequest(const CallArgs& args) {
    return start(args.data.is_null() ? args.item(0) : args.data);
}

// Parameters are checked before hardware support, so a bad request gets ERROR even on an
// unsupported machine. While a task runs, the caller gets that task's id with OK, and the new
// request's LogPath is not used.
Json DiskSmartCollect::start(const Json& request) {
    const Json invalid = pair(CommonMethods::ERROR, "Invalid parameter.");
    if (!request.is_object()) return invalid;
    // A missing key yields null, which differs from the expected text and so fails like a wrong
    // value.
    if (request.value("Type", Json()) != "SMART" || request.value("TargetDevice", Json()) != "Vemo" ||
        request.value("Protocol", Json()) != "Redfish" || !isValidLogPath(request.value("LogPath", Json())))
        return invalid;
    if (!StorageControllers::registered() || !StorageControllers::getAdvancedSupport())
        return pair(CommonMethods::NOT_EXIST, "Not supported.");
    auto& s = cs();
    std::shared_ptr<Task> task;
    {
        // The lock spans the test, the creation and the registration. Otherwise two simultaneous
        // requests could both find no task and create one each.
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.collectTaskObj)
            return Json::array({CommonMethods::OK, "Task is already running.", s.collectTaskObj->getTaskId()});
        TaskResult created = Task::createTaskObj(TASK_TYPE);
        if (created.code != CommonMethods::OK || !created.task) {
            const std::string msg = text::format("Failed to create task, %s", created.message.c_str());
            LOG_ERROR(libLog(), msg);
            return pair(CommonMethods::INTERNAL_ERROR, msg);
        }
        task = created.task;
        s.collectConf = request;
        s.collectTaskObj = task;
        LOG_INFO(libLog(), text::format("Created task %s, path is %s.", task->getTaskIdText().c_str(),
                                        request["LogPath"].get<std::string>().c_str()));
        // Set before the manager thread exists, so it cannot overwrite a later state that the
        // thread sets.
        task->setTaskState(Task::s_new);
    }
    const std::string logPath = request["LogPath"].get<std::string>();
    // The thread is detached, so it receives its own copies of the task pointer and the path; the
    // request may be gone while it runs.
    if (!threads::tryStartDetached([task, logPath] { managerThread(task, logPath); })) {
        // With no manager thread, nobody else would end the task. Without this cleanup each later
        // request would be told that a task is already running.
        task->setTaskState(Task::s_exception);
        task->finishTask();
        forgetRunning();
        return pair(CommonMethods::INTERNAL_ERROR, "Failed to create task, no thread.");
    }
    return Json::array({CommonMethods::OK, "New task is created.", task->getTaskId()});
}

void DiskSmartCollect::managerThread(std::shared_ptr<Task> task, std::string logPath) {
    // The shared state is cleared last: a waiter released by it finds the task already marked and
    // finished.
    auto fail = [&task](const Json& result) {
        LOG_ERROR(libLog(), msgOf(result));
        task->setTaskState(Task::s_exception);
        task->finishTask();
        forgetRunning();
    };
    try {
        const std::string dir = task->getTaskLogPath();
        const std::string driveLog = dir + "/" + DRIVE_LOG;
        const std::string archive = dir + "/" + ARCHIVE;
        task->setTaskState(Task::s_starting);
        task->setTaskState(Task::s_running);
        Json result = runPhase([&driveLog] { return collectSmart(driveLog); });
        // The counters show progress at the stop, for example 8/8. When collection ends before the
        // drive list is read, the initial 0/255 is logged.
        LOG_INFO(libLog(), text::format("Collect thread stopped, count:%d/%d.", cs().visited.load(), cs().toVisit.load()));
        if (smartCodeOf(result) != 0) return fail(result);

        Clock::get()->waitFor(5);
        result = runPhase([&driveLog, &archive] {
            if (!ZipFile::targz_file(driveLog, archive, DRIVE_LOG))
                return pair(CommonMethods::INTERNAL_ERROR, text::format("Failed to compress %s.", driveLog.c_str()));
            ::chmod(archive.c_str(), 0640);
            return pair(0, text::format("Successfully created %s", archive.c_str()));
        });
        LOG_INFO(libLog(), text::format("Compress thread stopped, (%s/%s).", driveLog.c_str(), archive.c_str()));
        if (smartCodeOf(result) != 0) return fail(result);

        Clock::get()->waitFor(1);
        result = runPhase([&archive, &logPath] { return postFile(archive, logPath); });
        LOG_INFO_NOSYSLOG(libLog(), "Post thread stopped.");
        if (smartCodeOf(result) != 0) return fail(result);

        Clock::get()->waitFor(5);
        task->setTaskState(Task::s_completed);
        task->finishTask();
        forgetRunning();
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), "SMART collection task failed.");
        fail(pair(CommonMethods::INTERNAL_ERROR, e.what()));
    }
}

// Only a successful load is cached; after a failure the next call reads the file again. The caller
// gets a copy made under the lock.
std::optional<Json> DiskSmartCollect::loadRules() {
    auto& s = cs();
    std::lock_guard<std::mutex> g(s.rulesMutex);
    if (s.rules) return s.rules;
    const std::string path = CommonMethods::joinRoot(RULES_FILE);
    try {
        auto loaded = JsonFile::load(path);
        if (loaded && loaded->is_object()) s.rules = *loaded;
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), text::format("Failed to load file: %s.", path.c_str()));
    }
    return s.rules;
}

// A drive that fails is logged and passed over, so the phase still ends with 0. Codes other than 0
// come from the directory, the rules or the drive list.
Json DiskSmartCollect::collectSmart(const std::string& driveLogDir) {
    // An existing directory is accepted. The chmod that follows is needed because mkdir's mode is
    // reduced by the umask and an existing directory keeps its old mode.
    if (::mkdir(driveLogDir.c_str(), 0750) != 0 && errno != EEXIST)
        return pair(CommonMethods::INTERNAL_ERROR,
                    text::format("Failed to create directory: %s.", std::strerror(errno)));
    ::chmod(driveLogDir.c_str(), 0750);
    auto rules = loadRules();
    if (!rules) return pair(CommonMethods::INTERNAL_ERROR, "Failed to load configuration file.");
    auto ids = LibAdapter::getExistResource("Drives", "items");
    if (!ids || !ids->is_array()) return pair(CommonMethods::INTERNAL_ERROR, "Failed to get Disk list.");
    cs().toVisit = static_cast<int>(ids->size());
    for (const auto& id : *ids) {
        // Counted before the id is checked, so entries that are not text count too and the total
        // reaches toVisit.
        ++cs().visited;
        if (!id.is_string()) continue;
        Json r;
        try {
            // An exception becomes an error pair, so one drive cannot end the loop for the rest.
            r = Drives::getSmartExtraInfo(id.get<std::string>(), *rules, driveLogDir);
        } catch (const std::exception& e) {
            r = pair(CommonMethods::INTERNAL_ERROR, e.what());
        }
        // Null means there is nothing to report and is not logged as a failure.
        if (!r.is_null() && smartCodeOf(r) != CommonMethods::OK)
            LOG_ERROR(libLog(), text::format("Failed to collect SMART for %s.", id.get<std::string>().c_str()));
    }
    return pair(0, "Collect SMART done.");
}

// The archive is held in memory as a whole and sent as text. An unreadable file, an exception and
// a refused post all end as INTERNAL_ERROR pairs.
Json DiskSmartCollect::postFile(const std::string& archive, const std::string& logPath) {
    std::optional<std::string> bytes;
    try {
        bytes = CommonFile::load(archive, true);
    } catch (const std::exception&) {
        bytes.reset();
    }
    if (!bytes) return pair(CommonMethods::INTERNAL_ERROR, text::format("Failed to load file %s.", archive.c_str()));
    try {
        std::string hex = CommonMethods::getHexString(*bytes);
        // Frees the raw bytes before the body is built, so both forms are not kept in memory
        // during the post.
        bytes.reset();
        Json body = Json::object();
        body["Type"] = "SMART";
        // This is the length of the hexadecimal text, not of the archive. It must be read before
        // the text is moved into the body.
        body["LogSizeInByte"] = hex.size();
        body["FileSuffix"] = "tar.gz";
        body["LogData"] = std::move(hex);
        Json answer = BaseLibAdapter::redfishToBmcGet(logPath, 10, "POST", body);
        // Status 200 alone counts as success; 201 or 202 is reported as a failed post.
        if (answer.is_object() && answer.value("status_code", Json()) == 200) return pair(0, "Post file successfully.");
        const std::string shown = answer.is_object() ? text::pyRepr(Json(answer.value("status_code", Json())))
                                                     : text::pyRepr(answer);
        return pair(CommonMethods::INTERNAL_ERROR, text::format("Post failed, result %s.", shown.c_str()));
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Failed to post file");
        return pair(CommonMethods::INTERNAL_ERROR, "Failed to post file to Vemo.");
    }
}

// Null when idle. The shared pointer keeps the task alive for the caller even if it finishes
// meanwhile.
std::shared_ptr<Task> DiskSmartCollect::runningTask() {
    std::lock_guard<std::mutex> g(cs().mutex);
    return cs().collectTaskObj;
}

// The condition is tested under the lock before and after sleeping, so an idle state returns true
// at once and a spurious wake-up does not end the wait.
bool DiskSmartCollect::waitIdle(double seconds) {
    std::unique_lock<std::mutex> g(cs().mutex);
    return cs().idle.wait_for(g, std::chrono::duration<double>(seconds), [] { return !cs().collectTaskObj; });
}

// The task and the counters were already reset when the last task ended, which leaves the cached
// rules. waitIdle() has released its lock by then, so the two locks are not held together.
bool DiskSmartCollect::resetForTest() {
    if (!waitIdle()) return false;
    std::lock_guard<std::mutex> g(cs().rulesMutex);
    cs().rules.reset();
    return true;
}
