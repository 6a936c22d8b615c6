// The end of every update task: activation by the requested method, the
// clear-up of files, counters and task record, and the return of the task's
// state to "done". Also the agent's own update, which reports its result
// through "OlvuUpgradeLog" that the next agent start reads, the start and
// stop hooks of the model, and the stop query of the service-stop script.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/Upgrade.h"
#include "lib/common/upgrade/Upload.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace fs = std::filesystem;

namespace {


bool holds(const std::string& content, const char* flag) { return content.find(flag) != std::string::npos; }

// Takes of the SimpleUpdate slot so far; a take and a release compare under
// the request lock.
std::atomic<unsigned long long> g_slotTakes{0};

// Claimed download directories: path -> the claiming object's token.
std::mutex g_dirMutex;
// A path without an entry counts as free, so any object may remove it. A new claim replaces the
// old one, and the earlier owner then loses the right to remove the directory.
std::map<std::string, unsigned long long> g_dirOwner;
std::atomic<unsigned long long> g_nextOwnerToken{0};

}  // namespace

void Upgrade::initCleanupIdentity() {
    // Objects are also made while the request lock is held: no lock here.
    ownerToken_ = ++g_nextOwnerToken;
    // An object that never takes the slot keeps the count seen at its creation. Made at 4, it may
    // still release the slot at 4, but no longer once another update has raised the count to 5.
    slotTake_ = g_slotTakes.load();
}

void Upgrade::takeSlot() {
    // Called while the request lock is held (the request's check of the slot
    // and its take are one step).
    slotTake_ = ++g_slotTakes;
}

void Upgrade::releaseSlot() {
    std::lock_guard<std::mutex> lk(upgMutex());
    // If this update took the slot as number 5 and a later one as number 6, 5 no longer matches
    // and the later update's state stays untouched.
    if (slotTake_ != g_slotTakes) {
        LOG_INFO(log(), "Upgrade slot was taken by a later update, its state is kept.");
        return;
    }
    // The task object goes along only when this object itself works in slot 0; the state of a
    // numbered task must not change with the slot's.
    UpgradeStatus::setStatus(UpgradeStatus::s_done, 0, taskId() == 0 ? task.get() : nullptr);
}

void Upgrade::claimDownloadDir(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_dirMutex);
    g_dirOwner[path] = ownerToken_;
}

bool Upgrade::removeOwnDownloadDir(const std::string& path) {
    // Held during the whole removal, so no other object can claim the path while its tree is being
    // deleted.
    std::lock_guard<std::mutex> lk(g_dirMutex);
    auto it = g_dirOwner.find(path);
    if (it != g_dirOwner.end() && it->second != ownerToken_) {
        LOG_INFO(log(), text::format("Upgrade path %s belongs to a later update, it is kept.", path.c_str()));
        return false;
    }
    const bool removed = SafeDir::removeTree(path);
    // Saved at once, because the calls that follow may change errno before the message is built.
    const int err = errno;
    // The claim ends even when the removal failed, so the exception below leaves no stale owner
    // behind.
    if (it != g_dirOwner.end()) g_dirOwner.erase(it);
    if (!removed) throw std::runtime_error("Remove " + path + " failed: " + std::strerror(err));
    return true;
}

void Upgrade::runAfter(double seconds, const std::function<void()>& fn) {
    // Blocks the calling thread and passes no interrupt. With 0 seconds the clock is not touched
    // and fn runs directly.
    if (seconds > 0) Clock::get()->waitFor(seconds);
    fn();
}

// ---------------------------------------------------------------------------
// End of the worker
// ---------------------------------------------------------------------------

void Upgrade::clearThreadProc(const Json& result, bool needActive) {
    const long long tid = taskId();
    // Stays false if anything below throws, so an exception leads to the clear-up and not to an
    // activation.
    bool activate = false;
    try {
        // Success needs an array of at least two elements that starts with 200; a bare [200]
        // counts as failed.
        const bool failed = !result.is_array() || result.size() < 2 || result[0] != 200;
        if (failed) {
            Json msg = result.is_array() && result.size() > 1 ? result[1] : Json("Upgrade failed.");
            LOG_ERROR(log(), text::pyStr(msg));
            // A watcher has already written the final report.
            if (!hasWatchThread(tid)) {
                // A more exact detail found earlier is kept; the general message only fills an
                // empty one.
                if (detailInfo.empty()) detailInfo = text::pyStr(msg);
                UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, msg, tid, task.get(), detailInfo);
            }
        }
        std::string state = UpgradeStatus::getStatus(tid).value_or("");
        std::string method = field("ActiveMethod");
        // Activation here needs a successful result, the caller's consent and a method other than
        // the two reboots. A state that is already finished, or an empty method, goes straight to
        // the clear-up.
        activate = !failed && needActive && !method.empty() && method != Command::m_WarmReboot &&
                   method != Command::m_ColdReboot && state != UpgradeStatus::s_finished;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "clearThreadProc failed.");
    }
    Upload::unregisterWorker(tid);
    // Only now may the watcher be dropped: the failure branch above still had to ask whether one
    // exists.
    dropWatchThread(tid);
    if (activate) {
        UpgradeStatus::setStatus(UpgradeStatus::s_tobeactived, tid, task.get());
        // activeUpgrade() ends with the clear-up itself, so it runs once whichever branch is
        // taken.
        runAfter(UpgradeStatus::activeTimeOut, [this] { activeUpgrade(); });
    } else {
        // Slot 0 keeps its last state readable for clearTimeOut before it is cleared; a numbered
        // task is cleared without delay.
        runAfter(tid == 0 ? UpgradeStatus::clearTimeOut : 0, [this] { clearUpgrade(); });
    }
}

// ---------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------

void Upgrade::activeUpgrade() {
    const long long tid = taskId();
    try {
        std::string method = field("ActiveMethod");
        int running = getUpgTaskNum();
        // A restart would hit the other updates too. With one task counted the activation goes on;
        // with two it is refused and the error tells the user to activate later.
        if ((method == Command::m_OSRestart || method == Command::m_ServerRestart) && running > 1) {
            std::string msg = text::format(
                "%d AsynchronousUpdate tasks are running, try to active through EffectiveUpdate URI later.", running);
            UpgradeStatus::setStatus(UpgradeStatus::s_error, tid, task.get());
            UpgradeStatus::setProgressInfo(tid, "0", msg, msg, task.get());
            LOG_ERROR(log(), msg);
        } else {
            UpgradeStatus::setStatus(UpgradeStatus::s_activing, tid, task.get());
            UpgradeStatus::setProgressInfo(tid, "0", "activing", "activing", task.get());
            // Answers a pair whose first element is compared with CommonMethods::OK, not with 200;
            // the second is the message shown as progress.
            Json r = execActive();
            if (r[0] != CommonMethods::OK) {
                UpgradeStatus::setStatus(UpgradeStatus::s_error, tid, task.get());
                UpgradeStatus::setProgressInfo(tid, "0", r[1], r[1], task.get());
            } else {
                // Only the progress changes here. The state stays at activing until the clear-up
                // sets it to done.
                UpgradeStatus::setProgressInfo(tid, "100", r[1], r[1], task.get());
            }
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), text::format("Failed to activate upgrade, message: %s", e.what()));
    }
    // Outside the try block, so a failed or refused activation is cleared up as well.
    runAfter(tid == 0 ? UpgradeStatus::clearTimeOut : 0, [this] { clearUpgrade(); });
}

Json Upgrade::execActive() {
    // Refuses whatever method is set; activeUpgrade() turns this answer into the error state.
    return pair(CommonMethods::ERROR,
                text::format("ActiveMethod:%s is not supported.", text::pyStr(attrOr("ActiveMethod")).c_str()));
}

// ---------------------------------------------------------------------------
// Clear-up
// ---------------------------------------------------------------------------

void Upgrade::clearUpgrade(bool OlvuStartUp) {
    const long long tid = taskId();
    try {
        // An object without a path of its own falls back to the general download path, where the
        // ownership check decides whether it may delete.
        std::string path = upgradePath.empty() ? getDownLoadUpgradePath() : upgradePath;
        // The result file goes with the download directory: both belong to
        // the update that made them.
        bool ok = true;
        // False means that a later update owns the directory, and its result file must then stay
        // too. A failed removal throws instead and skips the result file.
        if (removeOwnDownloadDir(path)) {
            std::error_code ec;
            const std::string runLog = getOlvuUpgradeLogPath();
            // symlink_status does not follow links, so a symbolic link under this name is not
            // taken for the file and stays.
            if (fs::is_regular_file(fs::symlink_status(runLog, ec))) {
                fs::remove(runLog, ec);
                ok = !ec;
            }
        }
        if (ok) {
            LOG_INFO(log(), "Clear upgrade files successfully.");
        } else {
            LOG_ERROR(log(), "Clear upgrade files failed.");
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Clear upgrade files failed.");
    }
    // Runs even when the files could not be removed, and before the state returns to done, so that
    // whoever sees done also finds the task already uncounted.
    clearUpgData();
    // The slot (task 0) opens only while it is still this clear-up's take: a
    // later update keeps its own state.
    if (tid == 0) {
        releaseSlot();
    } else {
        UpgradeStatus::setStatus(UpgradeStatus::s_done, tid, task.get());
    }
    // At agent start the result was recorded both in slot 0 and for the agent's own task. The
    // branch above ends the numbered task at once; slot 0 stays readable for clearTimeOut and is
    // then released, unless a new update took it during the wait.
    if (OlvuStartUp) {
        Clock::get()->waitFor(UpgradeStatus::clearTimeOut);
        releaseSlot();
    }
    LOG_INFO(log(), "Clear upgrade thread execute completely.");
}

void Upgrade::clearUpgData() {
    // Without a task object applyForTask() counted nothing, so there is nothing to take back.
    if (!task) return;
    const std::string type = field("ImageType");
    try {
        task->finishTask();
        // Balances the increment made by applyForTask().
        setUpgTaskIncNum(type, -1);
        if (type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
            Json names = attrOr("Name");
            if (names.is_string()) {
                Json list = Json::array();
                // Names may come as one string or as an array; "a,b" becomes ["a","b"] so that one
                // loop serves both.
                for (const auto& n : text::split(names.get<std::string>(), ",")) list.push_back(n);
                names = list;
            }
            std::lock_guard<std::mutex> lk(taskCollLock());
            // Asking for a missing key creates a null entry, which the array test below passes
            // over.
            Json& listed = upgTaskCollDict()[UpgradeStatus::UPGRADE_TYPE_SOFTWARE]["Name"];
            if (names.is_array() && listed.is_array()) {
                for (const auto& n : names) {
                    for (auto it = listed.begin(); it != listed.end(); ++it) {
                        if (*it == n) {
                            listed.erase(it);
                            // Leaves after one match, because erase invalidates the iterator and
                            // because another task may have listed the same name: removing a from
                            // [a, a, b] must leave [a, b].
                            break;
                        }
                    }
                }
            }
        }
        LOG_INFO(log(), text::format("Clear %s task data: upgTaskNum:%d, OlvuIsUpgrading:%s, drvTaskNum:%d, "
                                     "fpgaTaskNum:%d.",
                                     type.c_str(), getUpgTaskNum(), isOlvuUpgrading() ? "True" : "False",
                                     getDrvTaskNum(), getFpgaTaskNum()));
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "clearUpgData failed.");
    }
}

Json Upgrade::stopUpgrade() {
    LOG_ERROR(log(), "Stopping upgrade is not supported.");
    return pair(CommonMethods::ERROR, "Stopping upgrade is not supported.");
}

// ---------------------------------------------------------------------------
// Tasks of asynchronous updates
// ---------------------------------------------------------------------------

Json Upgrade::applyForTask(const std::string& upgType, bool OlvustartUp) {
    Task::StopAction stop;
    Json allow = attrOr("AllowStop");
    // Only a real boolean true installs the stop action; a text such as "true" leaves it empty.
    if (allow.is_boolean() && allow.get<bool>()) stop = [] { return Upgrade::stopUpgrade(); };
    TaskResult r = Task::createTaskObj(upgType, OlvustartUp, stop);
    if (r.code != 200 || !r.task) {
        LOG_ERROR(log(), text::format("Creating task for %s failed.", text::pyRepr(Json(upgType)).c_str()));
        // A code of 200 without a task object is turned into 400, so the caller cannot mistake it
        // for success.
        return pair(r.code == 200 ? 400 : r.code, r.message);
    }
    task = r.task;
    setAttr("TaskId", task->getTaskId());
    prefixPath = task->getTaskLogPath();
    LOG_INFO(log(), text::format("TaskId:%lld, prefixPath:%s.", taskId(), prefixPath.c_str()));
    if (upgType == UpgradeStatus::UPGRADE_TYPE_Olvu && taskId() != UpgradeStatus::OlvuAsyncID)
        return pair(400, text::format("TaskId for Olvu is %lld, not %d.", taskId(), UpgradeStatus::OlvuAsyncID));
    UpgradeStatus::initUpgradeInfo(taskId());
    setUpgTaskIncNum(upgType, 1);
    return pair(200, "Apply for task Successfully.");
}

// ---------------------------------------------------------------------------
// The agent's own package
// ---------------------------------------------------------------------------

std::string Upgrade::getOlvuUpgradeLogPath() { return logDir() + "/" + Task::OLVU_UPGRADE_LOG; }

bool Upgrade::getProcessByCmdLine(const std::string& cmdLine, const std::string& pId) {
    // pgrep -f treats the text as a pattern over whole command lines, and the two dashes keep a
    // text with a leading dash from being read as an option. pId serves only the log line.
    Json r = execUpgradeCommand({"pgrep", "-f", "--", cmdLine});
    bool found = r[0] == 0 && r[1].is_string() && !text::strip(r[1].get<std::string>()).empty();
    if (found) LOG_DEBUG(log(), text::format("Process %s of %s is running.", pId.c_str(), cmdLine.c_str()));
    return found;
}

void Upgrade::watchOlvuUpgradeStatus(const std::string& cmdLine) {
    const long long tid = taskId();
    // Failure is assumed from the start, so running out of polls or losing the process needs no
    // message of its own.
    setUpgradeError(1, UpgradeStatus::OlvuUpgradeFailed);
    bool succeeded = false;
    try {
        int misses = 0;
        // Sixty polls with 5 seconds each bound the watch at about 300 seconds of waiting.
        for (int poll = 0; poll < 60; ++poll) {
            if (!getProcessByCmdLine(cmdLine, "")) {
                // One miss is not the end: the first three still wait and read the log, which
                // gives a result written late about 15 seconds to appear. The fourth in a row
                // stops the watch.
                if (++misses >= 4) break;
            } else {
                misses = 0;
            }
            Clock::get()->waitFor(5);
            std::optional<std::string> content = CommonFile::load(getOlvuUpgradeLogPath());
            // No content yet is no failure; the next poll looks again.
            if (!content) continue;
            std::string text = text::rstrip(*content, "\r\n");
            const char* found = nullptr;
            // Success is looked for before failure, so a log that holds both flags counts as
            // succeeded.
            if (holds(text, UpgradeStatus::OlvuUpgradeSuccessFlag)) {
                found = UpgradeStatus::OlvuUpgradeSuccessFlag;
            } else if (holds(text, UpgradeStatus::OlvuUpgradeVerNoChange)) {
                found = UpgradeStatus::OlvuUpgradeVerNoChange;
            }
            if (found) {
                setUpgradeError(0, found);
                UpgradeStatus::setStatus(UpgradeStatus::s_finished, tid, task.get());
                UpgradeStatus::setProgressInfo(tid, 100.0, found, found, task.get());
                succeeded = true;
                break;
            }
            if (holds(text, UpgradeStatus::OlvuUpgradeFailed)) {
                setUpgradeError(1, UpgradeStatus::OlvuUpgradeFailed);
                if (holds(text, UpgradeStatus::NotAllowedUpgrade)) detailInfo = UpgradeStatus::NotAllowedUpgrade;
                break;
            }
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Watch Olvu upgrade status failed.");
        setUpgradeError(1, "Get upgrade progress failed.");
    }
    // Reached after a reported failure, a vanished process, the last poll or an exception alike.
    // The detail, when there is one, replaces the message only as the log text.
    if (!succeeded) {
        std::string msg = getUpgradeErrorMsg();
        UpgradeStatus::setStatus(UpgradeStatus::s_error, tid, task.get());
        UpgradeStatus::setProgressInfo(tid, nullptr, msg, detailInfo.empty() ? msg : detailInfo, task.get());
    }
}

// ---------------------------------------------------------------------------
// Start and stop hooks, stop query
// ---------------------------------------------------------------------------

Json Upgrade::startRequest(const CallArgs&) {
    // The detached clear-up shares ownership, so the worker outlives this request.
    std::shared_ptr<Upgrade> self = newWorker();
    // Must finish before the clear-up starts: it reads the log which the clear-up deletes, and
    // sets the flag which the clear-up is given.
    self->startUpCheckOlvuUpgrade(getOlvuUpgradeLogPath());
    // Without a thread of its own the clear-up runs here.
    if (!runDetached([self] { self->clearUpgrade(self->olvuStartUp); })) self->clearUpgrade(self->olvuStartUp);
    return pair(200, "OK");
}

Json Upgrade::stopRequest(const CallArgs&) { return nullptr; }

void Upgrade::startUpCheckOlvuUpgrade(const std::string& path) {
    olvuStartUp = false;
    try {
        std::optional<std::string> content = CommonFile::load(path);
        // The flag stays false here, so the clear-up still runs but skips its second release of
        // slot 0.
        if (!content || content->empty()) {
            LOG_INFO(log(), "No execute Olvu upgrade.");
            return;
        }
        // Set before anything is recorded, so that slot 0 is released later even if the recording
        // throws halfway.
        olvuStartUp = true;
        setAttr("ImageType", UpgradeStatus::UPGRADE_TYPE_Olvu);
        setOlvuUpgStatus(*content, 0);
        setOlvuUpgStatus(*content, UpgradeStatus::OlvuAsyncID);
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to check upgrade status, message: %s", e.what()));
    }
}

void Upgrade::setOlvuUpgStatus(const std::string& content, long long taskId) {
    // Stays null for slot 0, which has no task object. The parameter taskId hides the method of
    // the same name in this function.
    Task* t = nullptr;
    if (taskId == UpgradeStatus::OlvuAsyncID) {
        Json r = applyForTask(UpgradeStatus::UPGRADE_TYPE_Olvu, true);
        if (r[0] != 200) {
            LOG_ERROR(log(), text::format("Apply task for Olvu failed:%s.", text::pyStr(r[1]).c_str()));
            return;
        }
        t = task.get();
    }
    UpgradeStatus::setObjectAndType(nullptr, UpgradeStatus::UPGRADE_TYPE_Olvu, taskId);
    // The function runs twice on the same object, so the detail of the first run must not carry
    // over.
    detailInfo.clear();
    // The first match in this order wins; a log with both the space and the reboot text reports
    // the missing space.
    for (const char* d : {UpgradeStatus::NoSpaceLeftInfo, UpgradeStatus::NeedRebootInfo,
                          UpgradeStatus::NotAllowedUpgrade}) {
        if (holds(content, d)) {
            detailInfo = d;
            break;
        }
    }
    auto record = [&](const char* state, const Json& progress, const std::string& msg, const std::string& logText) {
        UpgradeStatus::setStatus(state, taskId, t);
        UpgradeStatus::setProgressInfo(taskId, progress, msg, logText, t);
    };
    const std::string detailOr = detailInfo;
    // The flags are tried in a fixed order and the first one found decides. A log with none of the
    // four records neither state nor progress here.
    if (holds(content, UpgradeStatus::OlvuUpgradeSuccessFlag)) {
        std::string m = UpgradeStatus::OlvuUpgradeSuccessFlag;
        // The message stays the plain success flag, while a detail such as the reboot notice
        // appears as log text.
        record(UpgradeStatus::s_finished, 100.0, m, detailOr.empty() ? m : detailOr);
    } else if (holds(content, UpgradeStatus::OlvuUpgradeVerNoChange)) {
        std::string m = UpgradeStatus::OlvuUpgradeVerNoChange;
        // An unchanged version also counts as finished at 100 percent, and a detail found above is
        // not used.
        record(UpgradeStatus::s_finished, 100.0, m, m);
    } else if (holds(content, UpgradeStatus::OlvuUpgradeFailed)) {
        std::string m = UpgradeStatus::OlvuUpgradeFailed;
        record(UpgradeStatus::s_error, nullptr, m, detailOr.empty() ? m : detailOr);
    } else if (holds(content, UpgradeStatus::OlvuUpgradeNoSupport)) {
        std::string m = UpgradeStatus::OlvuUpgradeNoSupport;
        record(UpgradeStatus::s_error, nullptr, m, m);
    }
}

Json Upgrade::isUpgAllowStop() {
    std::optional<Json> info = UpgradeStatus::getUpgradeInfo(0);
    std::string state = UpgradeStatus::getStatus(0).value_or("");
    // A missing type becomes null, which never equals the agent's type, so a running upgrade of
    // unknown type forbids the stop.
    Json type = info && info->contains("Type") ? (*info)["Type"] : Json();
    int running = getUpgTaskNum();
    bool olvu = isOlvuUpgrading();
    bool allow;
    // Slot 0 is judged first: while it is upgrading, the number of asynchronous tasks plays no
    // part.
    if (state == UpgradeStatus::s_upgrading) {
        allow = type == UpgradeStatus::UPGRADE_TYPE_Olvu;
        LOG_INFO(log(), text::format("Task 0 is upgrading %s, stop is %s.", text::pyStr(type).c_str(),
                                     allow ? "allowed" : "not allowed"));
    } else if (running == 0) {
        allow = true;
        LOG_INFO(log(), "No upgrade task is running, stop is allowed.");
    } else if (running == 1) {
        // A single task permits the stop only when it is the agent's own update; two or more
        // forbid it even if that update is among them.
        allow = olvu;
        LOG_INFO(log(), text::format("One AsynchronousUpdate task is running (Olvu: %s), stop is %s.",
                                     olvu ? "True" : "False", allow ? "allowed" : "not allowed"));
    } else {
        allow = false;
        LOG_INFO(log(), text::format("%d AsynchronousUpdate tasks are running, stop is not allowed.", running));
    }
    // The code is 200 for either verdict, so callers must read the second element.
    return pair(200, allow);
}
