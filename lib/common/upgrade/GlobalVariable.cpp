/*
 * Keeps two process-wide tables keyed by task id, one of state words and one of detail records,
 * behind a single mutex. Setters that are handed a Task write to it before they take the lock, so
 * the mutex is not held during those calls. A record has to exist before progress is stored, and
 * initUpgradeInfo creates it, while a state can be set for an id without one. getUpgradeInfo joins
 * the two tables by putting the current state word into the record.
 */
#include "lib/common/upgrade/GlobalVariable.h"

#include <stdexcept>

#include "lib/common/log/Logger.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {

std::mutex g_mutex;
std::map<long long, std::string> g_status{{0, UpgradeStatus::s_done}};
std::map<long long, Json> g_info{{0, Json::object()}};

}  // namespace

Json UpgradeStatus::cutProgress(const Json& progress) {
    if (progress.is_null()) return nullptr;
    std::string t = text::pyStr(progress);
    if (t.empty()) return nullptr;
    // "42.86" becomes "42". Text without a point stays whole, because find then gives npos and
    // substr runs to the end.
    return t.substr(0, t.find('.'));
}

std::optional<Json> UpgradeStatus::getUpgradeInfo(long long taskId) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto st = g_status.find(taskId);
    if (taskId != 0 && st == g_status.end()) return std::nullopt;
    // An id with a state but no record gets an empty record here, so later progress writes for it
    // no longer throw.
    Json& rec = g_info[taskId];
    if (!rec.is_object()) rec = Json::object();
    rec["Status"] = st == g_status.end() ? Json(nullptr) : Json(st->second);
    return rec;  // a deep copy
}

void UpgradeStatus::initUpgradeInfo(long long taskId) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_info.try_emplace(taskId, Json::object());
}

void UpgradeStatus::setObjectAndType(const Json& object, const Json& type, long long taskId) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_info.find(taskId);
    if (it == g_info.end()) return;
    it->second["Object"] = object;
    it->second["Type"] = type;
}

void UpgradeStatus::setProgressInfo(long long taskId, const Json& progress, const Json& message, const Json& log,
                                    Task* task) {
    Json cut = cutProgress(progress);
    if (task) {
        task->setTaskProgress(cut);
        task->setTaskMessage(message);
        if (log.is_array()) {
            task->setTaskMessageArgs(log);
        } else {
            // The task's message arguments are a list, so a single log value is wrapped as one
            // text, while the table below keeps the value in its own form.
            task->setTaskMessageArgs(Json::array({text::pyStr(log)}));
        }
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_info.find(taskId);
    if (it == g_info.end()) throw std::out_of_range("No upgrade record of task " + std::to_string(taskId) + ".");
    it->second["Progress"] = cut;
    it->second["Message"] = message;
    it->second["Log"] = log;
}

std::optional<std::string> UpgradeStatus::getStatus(long long taskId) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_status.find(taskId);
    if (it == g_status.end()) return std::nullopt;
    return it->second;
}

void UpgradeStatus::setStatus(const std::string& status, long long taskId, Task* task) {
    if (task) {
        task->setTaskState(status);
        if (status == s_error || status == s_exception) task->setTaskSeverity("Warning");
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    // Adds the id when it is new, and from then on getUpgradeInfo answers for it.
    g_status[taskId] = status;
}

void UpgradeStatus::setErrorMsg(const std::string& status, const Json& message, long long taskId, Task* task,
                                const Json& msgArgs) {
    // The message first: a reader that sees the new state sees its message.
    setProgressInfo(taskId, nullptr, message, msgArgs.is_null() ? message : msgArgs, task);
    setStatus(status, taskId, task);
    std::string m = text::pyStr(message);
    LOG_ERROR(Logger::getCommonLogger(), text::format("msg:%s, msgArgs:%s", m.c_str(), text::pyStr(msgArgs).c_str()));
}

void UpgradeStatus::resetForTest() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_status = {{0, s_done}};
    g_info = {{0, Json::object()}};
}

int TransferPortocol::getDefaultPort(const std::string& protocol) { return protocol == t_SFTP ? 22 : -1; }
