#pragma once
// Tasks: the record of one asynchronous operation of the agent (update, file
// download, log collection, network configuration). Hands out task ids, keeps
// every task of the process in one registry, gives each task a working
// directory under the log directory, keeps the id counter and the agent
// self-update's start time in "taskConf.json", and zips a finished task's
// directory into "backup" 30 s after it finished.
//
// Model "Task" of the resource engine: list of ids, one task's fields, and
// the stop request.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class Task;

// What createTaskObj answers: the result code, and either the new record
// (200) or the failure text.
struct TaskResult {
    int code = 400;
    std::string message;
    std::shared_ptr<Task> task;
};

class Task : public BaseLibClass {
public:
    // The stop action given at creation; answers a result pair.
    using StopAction = std::function<Json()>;

    // ---- state words ----
    static constexpr const char* s_new = "New";
    static constexpr const char* s_starting = "Starting";
    static constexpr const char* s_running = "Running";
    static constexpr const char* s_suspended = "Suspended";
    static constexpr const char* s_interrupted = "Interrupted";
    static constexpr const char* s_pending = "Pending";
    static constexpr const char* s_stopping = "Stopping";
    static constexpr const char* s_completed = "Completed";
    static constexpr const char* s_killed = "Killed";
    static constexpr const char* s_exception = "Exception";

    // ---- operation names ----
    static constexpr const char* getIdFunc = "getTaskId";
    static constexpr const char* getLogPathFunc = "getTaskLogPath";
    static constexpr const char* finishFunc = "finishTask";
    static constexpr const char* setStateFunc = "setTaskState";
    static constexpr const char* setSeverityFunc = "setTaskSeverity";
    static constexpr const char* setProgressFunc = "setTaskProgress";
    static constexpr const char* setMessageFunc = "setTaskMessage";
    static constexpr const char* setMsgArgsFunc = "setTaskMessageArgs";
    static constexpr const char* setResolutinFunc = "setTaskResolution";
    static constexpr const char* setMessageIdFunc = "setTaskMessageId";

    static constexpr const char* OlvuTaskId = "1001";
    static constexpr double taskClearTimeOut = 30.0;
    static constexpr const char* TASK_CONF_FILE = "taskConf.json";
    static constexpr const char* OLVU_UPGRADE_LOG = "OlvuUpgradeLog";

    // type -> id digit, type -> task name, in table order.
    static const std::vector<std::pair<std::string, int>>& taskTypeDict();
    static const std::vector<std::pair<std::string, std::string>>& taskNameDict();

    // The public fields, in answer order.
    static const std::vector<std::string>& fieldNames();

    Task();
    ~Task() override = default;

    const MethodTable& methods() const override;
    std::optional<Json> getObjDict() const override;

    // ---- creation and ids ----
    static TaskResult createTaskObj(const std::string& taskType, bool restart = false,
                                    StopAction taskAction = nullptr);
    // [200, id] or [400, message].
    static Json generateTaskId(const std::string& taskType);
    static bool isTaskIdAvailable(const std::string& taskId);
    // The registered record of an id, or nullptr.
    static std::shared_ptr<Task> getTaskById(const std::string& taskId);
    // Registered ids in registry order.
    static std::vector<std::string> getTaskIds();

    // ---- per task ----
    void setTaskState(const Json& state);
    void setTaskProgress(const Json& progress);
    void setTaskMessage(const Json& message);
    void setTaskMessageArgs(const Json& args);
    void setTaskResolution(const Json& resolution);
    void setTaskMessageId(const Json& messageId);
    void setTaskSeverity(const Json& severity);
    Json getField(const std::string& name) const;
    long long getTaskId() const;
    std::string getTaskIdText() const;
    std::string getTaskLogPath() const;
    void finishTask();
    // Zips the task directory into "backup" and frees the id (run by the
    // clean-up timer of finishTask).
    void cleanupTask();
    bool isCleanedUp() const { return isAvaliable_.load(); }
    // Blocks until the task was cleaned up (tests and orderly shutdown).
    void waitCleanedUp() const;

    // ---- model reads and requests ----
    Json getAllInfo(const CallArgs& args);
    Json postRequest(const CallArgs& args);
    // Named call "createTaskObj" through the engine: [200, id] or [400, text];
    // the record is then taken with getTaskById.
    Json createTaskObjCall(const CallArgs& args);
    // Fills this (answering) record with the fields of a registered task.
    Json getTaskInfoById(const std::string& taskId);

    // The current local time as "%Y-%m-%dT%H:%M:%S+HH:MM"; nothing when the
    // time cannot be read.
    static Json getDateTime();

    // ---- paths ----
    // Log directory (default: "log" below the install root).
    static std::string logPath();
    static void setLogPath(const std::string& path);
    static std::string tasksDirPath();
    static std::string tasksBackupDirPath();
    static std::string taskConfPath();

    // Start of the process: clears what an ended process left. A task
    // directory in "tasks" belongs to a task of that process that was not yet
    // cleaned up. One whose task had finished holds the record `finishTask`
    // wrote (END_RECORD): it is registered with the fields recorded there, its
    // own state and message. One without it belongs to a task that was still
    // running when the process ended: it is registered as ended with state
    // "Exception" and a message saying the agent restarted. Either way its
    // partial downloads ("*.filepart") are removed and the directory is
    // archived like a finished task's (its id is free). Task "1001" of a
    // self-update whose result log ("OlvuUpgradeLog") waits is left to the
    // update's own start hook, which takes it up again. Partial downloads
    // anywhere below `partialDirs` are removed too. Logs and never throws.
    static void recoverAfterRestart(const std::vector<std::string>& partialDirs = {});
    static constexpr const char* RESTART_MESSAGE = "The task was ended because the agent restarted.";
    // The record of a finished task in its directory, until it is archived.
    static constexpr const char* END_RECORD = ".taskEnd.json";
    static constexpr const char* PARTIAL_SUFFIX = ".filepart";

    // Waits for the one-time backup thread of this process (tests).
    static void waitBackupDone();
    // Interrupts pending clean-up timers: they clean up at once, and this
    // waits for them (the monitor's stop; a later finishTask cleans up at
    // once too).
    static void stopCleanupTimers();
    // Forgets the registry and every kept value, as a new process would
    // (tests). Pending clean-ups run first.
    static void resetForTest();

    // Strict grammar of a task id from a request: four digits.
    static bool isValidTaskId(const std::string& text);

private:
    // Writes END_RECORD with the public fields into the task directory.
    void recordEnd() const;
    void setFieldLocked(const std::string& name, const Json& value);
    // A public setter: the field, and the end record once the task ended.
    void setPublicField(const std::string& name, const Json& value);

    mutable std::mutex lock_;
    StopAction taskAction_;
    std::string path_;
    std::atomic<bool> isAvaliable_{false};
    std::atomic<bool> ended_{false};  // finishTask was called
    mutable std::condition_variable cleanedCv_;
};
