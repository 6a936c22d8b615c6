// Start-up after the monitor was killed while tasks ran: the task directories
// and partial downloads it left are cleared, and its tasks are recorded as
// ended by the restart.
#include "TaskFixture.h"
#include "lib/common/file/WriterLeftovers.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/thread/ThreadStart.h"

#include <map>

namespace fs = std::filesystem;

namespace {

class RestartRecovery : public TaskRootTest {
protected:
    // What a monitor killed with SIGKILL leaves: the counter, a running log
    // task with its output and a partial download, a file task with only its
    // partial download, and partial and complete files in the download
    // directory.
    void leaveKilledProcessFiles() {
        write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "5", "OlvuTaskStartTime": ""})");
        fs::create_directories(path("log/tasks/backup"));
        write("log/tasks/6004/collect/messages.txt", "log lines\n");
        write("log/tasks/6004/upgrade/imageURI.zip.filepart", "half a package");
        write("log/tasks/7005/a.iso.filepart", "half an image");
        write("download/pkg.zip.filepart", "half");
        write("download/done.zip", "whole");
        write("download/done.zip.sha256", "0123");
    }
};

}  // namespace

TEST_F(RestartRecovery, TasksOfTheEndedProcessEndWithAnExceptionAndTheirFilesAreCleared) {
    leaveKilledProcessFiles();
    Task::recoverAfterRestart({path("download")});

    struct Case {
        const char* id;
        const char* name;
    };
    for (const Case& c : {Case{"6004", "Log Task"}, Case{"7005", "Upload File Task"}}) {
        auto t = Task::getTaskById(c.id);
        ASSERT_TRUE(t) << c.id;
        Json f = *t->getObjDict();
        EXPECT_EQ(f["Name"], c.name);
        EXPECT_EQ(f["TaskState"], "Exception");
        EXPECT_EQ(f["Severity"], "Warning");
        EXPECT_EQ(f["Message"], Task::RESTART_MESSAGE);
        EXPECT_EQ(f["MessageArgs"], Json::array({Task::RESTART_MESSAGE}));
        EXPECT_TRUE(f["EndTime"].is_string());
        EXPECT_TRUE(t->isCleanedUp()) << c.id << " keeps its id";
        EXPECT_FALSE(exists(std::string("log/tasks/") + c.id)) << c.id;
    }
    // The task's own output is archived without the partial download; a task
    // that left nothing else leaves no archive.
    ASSERT_TRUE(exists("log/tasks/backup/6004.zip"));
    ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/6004.zip"), path("unzipped")));
    EXPECT_TRUE(exists("unzipped/collect/messages.txt"));
    EXPECT_FALSE(exists("unzipped/upgrade/imageURI.zip.filepart"));
    EXPECT_FALSE(exists("log/tasks/backup/7005.zip"));
    // Partial downloads go; complete ones stay.
    EXPECT_FALSE(exists("download/pkg.zip.filepart"));
    EXPECT_TRUE(exists("download/done.zip"));
    EXPECT_TRUE(exists("download/done.zip.sha256"));

    // Numbering goes on from the stored counter, and the task list shows the
    // ended tasks.
    TaskResult r = Task::createTaskObj("Log");
    ASSERT_EQ(r.code, 200) << r.message;
    EXPECT_EQ(r.message, "6006");
    EXPECT_EQ(Task::getTaskIds(), (std::vector<std::string>{"6004", "7005", "6006"}));
}

TEST_F(RestartRecovery, NothingLeftNothingDone) {
    Task::recoverAfterRestart({path("download")});
    EXPECT_TRUE(Task::getTaskIds().empty());
    fs::create_directories(path("log/tasks/backup"));
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "1", "OlvuTaskStartTime": ""})");
    write("log/tasks/notes.txt", "a plain file");
    Task::recoverAfterRestart();
    EXPECT_TRUE(Task::getTaskIds().empty());
    EXPECT_TRUE(exists("log/tasks/notes.txt"));
}

namespace {

// A task that ends with a state and a message of its own.
std::shared_ptr<Task> endedTask(const char* type, const char* state, const char* message) {
    TaskResult r = Task::createTaskObj(type);
    if (r.code != 200) return nullptr;
    r.task->setTaskState(state);
    r.task->setTaskMessage(message);
    r.task->setTaskMessageArgs(Json::array({message}));
    if (std::string(state) != Task::s_completed) r.task->setTaskSeverity("Warning");
    r.task->finishTask();
    return r.task;
}

}  // namespace

// A monitor killed after tasks finished and before their clean-up ran: the
// next start shows each finished task as it ended, and only the task that was
// still running as ended by the restart.
TEST_F(RestartRecovery, FinishedTasksKeepTheirOwnEndAcrossAKill) {
    auto completed = endedTask("Log", Task::s_completed, "Collect logs successfully.");
    auto failed = endedTask("Log", Task::s_exception, "Failed to collect logs.");
    ASSERT_TRUE(completed && failed);
    TaskResult running = Task::createTaskObj("File");
    ASSERT_EQ(running.code, 200);
    write("log/tasks/" + completed->getTaskIdText() + "/collect/messages.txt", "log lines\n");
    completed->setTaskProgress("100");  // a change after the end is recorded too
    const std::map<std::string, Json> before = {{completed->getTaskIdText(), *completed->getObjDict()},
                                                {failed->getTaskIdText(), *failed->getObjDict()}};

    // What the kill leaves: the directories as they are now.
    const std::string saved = path("saved");
    fs::copy(path("log/tasks"), saved, fs::copy_options::recursive);
    Task::resetForTest();
    fs::remove_all(path("log/tasks"));
    fs::copy(saved, path("log/tasks"), fs::copy_options::recursive);

    Task::recoverAfterRestart();
    for (const auto& [id, fields] : before) {
        auto t = Task::getTaskById(id);
        ASSERT_TRUE(t) << id;
        EXPECT_EQ(*t->getObjDict(), fields) << id;
        EXPECT_TRUE(t->isCleanedUp()) << id;
        EXPECT_FALSE(exists("log/tasks/" + id)) << id;
    }
    // The end record is not part of the archive.
    const std::string zip = "log/tasks/backup/" + completed->getTaskIdText() + ".zip";
    ASSERT_TRUE(exists(zip));
    ASSERT_TRUE(ZipFile::unzip_file(path(zip), path("unzipped")));
    EXPECT_TRUE(exists("unzipped/collect/messages.txt"));
    EXPECT_FALSE(exists(std::string("unzipped/") + Task::END_RECORD));

    auto t = Task::getTaskById(running.message);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getField("TaskState"), "Exception");
    EXPECT_EQ(t->getField("Message"), Task::RESTART_MESSAGE);
}

// An orderly stop archives the finished tasks at once: a restart then finds
// only the task that was still running.
TEST_F(RestartRecovery, TheStopRunsThePendingCleanUps) {
    auto completed = endedTask("Log", Task::s_completed, "Collect logs successfully.");
    auto failed = endedTask("Configuration", Task::s_exception, "Failed to configure the port.");
    ASSERT_TRUE(completed && failed);
    TaskResult running = Task::createTaskObj("Log");
    ASSERT_EQ(running.code, 200);
    write("log/tasks/" + failed->getTaskIdText() + "/ifcfg.txt", "settings\n");

    Task::stopCleanupTimers();
    for (const auto& t : {completed, failed}) {
        EXPECT_TRUE(t->isCleanedUp()) << t->getTaskIdText();
        EXPECT_FALSE(exists("log/tasks/" + t->getTaskIdText())) << t->getTaskIdText();
    }
    EXPECT_TRUE(exists("log/tasks/backup/" + failed->getTaskIdText() + ".zip"));
    // A task finishing after the stop is archived at once too (its timer
    // does not wait).
    running.task->finishTask();
    running.task->waitCleanedUp();
    EXPECT_FALSE(exists("log/tasks/" + running.message));
}

// After the agent updated itself and restarted, task "1001" is taken up by the
// update's start hook, which reads the install script's result log: until
// then it is not shown as ended by the restart.
TEST_F(RestartRecovery, SelfUpdateTaskIsLeftToTheUpdate) {
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "5", "OlvuTaskStartTime": "2026-01-02T03:04:05+00:00"})");
    write("log/tasks/1001/upgrade.log", "installing\n");
    write("log/OlvuUpgradeLog", "Olvu upgraded successfully\n");
    Task::recoverAfterRestart();
    EXPECT_FALSE(Task::getTaskById("1001"));
    EXPECT_TRUE(exists("log/tasks/1001/upgrade.log"));

    TaskResult r = Task::createTaskObj("Olvu", true);
    ASSERT_EQ(r.code, 200) << r.message;
    EXPECT_EQ(r.message, "1001");
    EXPECT_EQ(r.task->getField("StartTime"), "2026-01-02T03:04:05+00:00");
    EXPECT_TRUE(r.task->getField("TaskState").is_null());
    Task::waitBackupDone();
    EXPECT_TRUE(exists("log/tasks/1001/upgrade.log"));

    // Without a waiting result log, "1001" was a self-update cut short.
    Task::resetForTest();
    fs::remove(path("log/OlvuUpgradeLog"));
    Task::recoverAfterRestart();
    auto t = Task::getTaskById("1001");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getField("TaskState"), "Exception");
}

// A kill during a download leaves "*.filepart" files, also below the update
// workspace; the writer's unfinished rewrites are removed too.
TEST_F(RestartRecovery, PartialFilesGoAtStart) {
    write("log/tmp/upgrade/pkg.zip.filepart", "half");
    write("log/tmp/upgrade/sub/fw.bin.filepart", "half");
    write("log/tmp/upgrade/keep.zip", "whole");
    Task::recoverAfterRestart({path("log/tmp/upgrade")});
    EXPECT_FALSE(exists("log/tmp/upgrade/pkg.zip.filepart"));
    EXPECT_FALSE(exists("log/tmp/upgrade/sub/fw.bin.filepart"));
    EXPECT_TRUE(exists("log/tmp/upgrade/keep.zip"));
}

TEST(WriterLeftovers, NamesOfTheWritersTemporaryFiles) {
    struct Case {
        const char* name;
        bool temp;
    };
    for (const Case& c : {Case{".Summary.ini.a1B2c3", true}, Case{".taskConf.json.ZZZZZZ", true},
                          Case{".messages.cutq1w2e3", true}, Case{".x.abcdef", true}, Case{"Summary.ini", false},
                          Case{".Summary.ini", false}, Case{"..abcdef", false}, Case{".Summary.ini.a1B2c", false},
                          Case{".Summary.ini.a1-2c3", false}, Case{".Summary.ini-a1B2c3", false},
                          Case{"a.Summary.ini.a1B2c3", false}, Case{".cutabcdef", false}})
        EXPECT_EQ(leftovers::isWriterTempName(c.name), c.temp) << c.name;
}

TEST_F(RestartRecovery, UnfinishedRewritesAreRemovedAtStart) {
    write("config/.Summary.ini.a1B2c3", "{\"EnableLogicalCPU\": tr");
    write("config/Summary.ini", "{\"EnableLogicalCPU\": false}");
    write("config/.hidden", "kept");
    write("config/sub/.OAM.ini.q1w2e3", "kept: not directly in the directory");
    write("log/tasks/.taskConf.json.Zz9Yy8", "{");
    fs::create_directories(path("config/.dir.abcdef"));
    fs::create_symlink(path("config/Summary.ini"), path("config/.link.abcdef"));
    EXPECT_EQ(leftovers::removeWriterTemps({path("config"), path("log/tasks"), path("missing")}), 2);
    EXPECT_FALSE(exists("config/.Summary.ini.a1B2c3"));
    EXPECT_FALSE(exists("log/tasks/.taskConf.json.Zz9Yy8"));
    for (const char* kept : {"config/Summary.ini", "config/.hidden", "config/sub/.OAM.ini.q1w2e3", "config/.dir.abcdef",
                             "config/.link.abcdef"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(path(kept)))) << kept;
}

// A clean-up timer that cannot be started leaves no pending count behind (the
// stop would wait for it forever): the task is archived at once instead.
TEST_F(RestartRecovery, ACleanUpThreadThatCannotStartCleansUpAtOnce) {
    TaskResult r = Task::createTaskObj("Log");
    ASSERT_EQ(r.code, 200) << r.message;
    Task::waitBackupDone();
    write("log/tasks/" + r.message + "/out.txt", "output\n");
    threads::failCreationsForTest(-1);
    r.task->finishTask();
    threads::failCreationsForTest(0);
    EXPECT_TRUE(r.task->isCleanedUp());
    EXPECT_TRUE(exists("log/tasks/backup/" + r.message + ".zip"));
    Task::stopCleanupTimers();  // returns: nothing is pending
    EXPECT_TRUE(Task::getTaskById(r.message));
}
