// Task creation and the name list of asynchronous update tasks: each
// accepted asynchronous request gets a task record of its package type, its
// own status entry and task directory, and is counted until its clear-up.
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/Upgrade.h"

namespace {

NamedLogger& log() { return Logger::getCommonLogger(); }

// Guards the name list in upgTaskCollDict. It is not recursive, so a caller that already holds it
// through taskCollLock must not call removeUpgTaskNames.
std::mutex g_taskCollLock;

}  // namespace

std::mutex& Upgrade::taskCollLock() { return g_taskCollLock; }

// Hands out the shared record by reference and takes no lock itself, so code that reads or changes
// the name list has to hold taskCollLock meanwhile.
Json& Upgrade::upgTaskCollDict() {
    static Json dict = Json{{UpgradeStatus::UPGRADE_TYPE_SOFTWARE, Json{{"Name", Json::array()}}}};
    return dict;
}

// Takes out one entry per given name, so duplicates are counted: with the list [a, b, a] and names
// [a], [b, a] remains. Names not in the list are passed over, and a value that is not an array
// changes nothing.
void Upgrade::removeUpgTaskNames(const Json& names) {
    if (!names.is_array()) return;
    std::lock_guard<std::mutex> lk(g_taskCollLock);
    Json& list = upgTaskCollDict()[UpgradeStatus::UPGRADE_TYPE_SOFTWARE]["Name"];
    for (const auto& n : names) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == n) {
                list.erase(it);
                // The erase invalidates the iterator, so the inner loop has to end here.
                break;
            }
        }
    }
}

Json Upgrade::stopUpgrade() {
    LOG_ERROR(log(), "Stopping upgrade is not supported.");
    return Json::array({CommonMethods::ERROR, "Stopping upgrade is not supported."});
}

// Creates the task first and lets the object take over its id and log path; status entry and count
// follow only when everything before succeeded.
Json Upgrade::applyForTask(const std::string& upgType, bool OlvustartUp) {
    const std::string type = field("ImageType");
    Json allowStop = attrOr("AllowStop", false);
    Task::StopAction stop;
    if (allowStop.is_boolean() && allowStop.get<bool>()) stop = [] { return Upgrade::stopUpgrade(); };
    TaskResult created = Task::createTaskObj(type, OlvustartUp, stop);
    if (created.code != CommonMethods::OK || !created.task) {
        LOG_ERROR(log(), text::format("Creating task for %s failed.", text::pyRepr(Json(type)).c_str()));
        // A missing task with code OK is turned into ERROR, so the caller cannot take it for
        // success.
        return Json::array({created.code == CommonMethods::OK ? CommonMethods::ERROR : created.code,
                            created.message});
    }
    task = created.task;
    const long long tid = task->getTaskId();
    setAttr("TaskId", tid);
    prefixPath = task->getTaskLogPath();
    LOG_INFO(log(), text::format("Apply for task successfully, TaskId:%lld, task path:%s.", tid, prefixPath.c_str()));
    // Leaves before the status entry is made and before the count is raised, though the object's
    // task and TaskId are already set.
    if (upgType == UpgradeStatus::UPGRADE_TYPE_Olvu && tid != UpgradeStatus::OlvuAsyncID)
        return Json::array({CommonMethods::ERROR, text::format("TaskId for Olvu is %lld, not %d.", tid,
                                                               UpgradeStatus::OlvuAsyncID)});
    UpgradeStatus::initUpgradeInfo(tid);
    setUpgTaskIncNum(upgType, 1);
    return Json::array({CommonMethods::OK, "Apply for task Successfully."});
}
