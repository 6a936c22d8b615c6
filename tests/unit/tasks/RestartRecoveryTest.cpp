// Start-up after the monitor was killed while tasks ran: the task directories
// and partial downloads it left are cleared, and its tasks are recorded as
// ended by the restart.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "TaskFixture.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/WriterLeftovers.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/text/StrUtil.h"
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

namespace {

// Content that does not compress.
std::string noise(size_t size) {
    std::mt19937 gen(63);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Runs `work` in a child process after `prepare`, and tells whether the child
// was killed by `signal` before `work` ended.
bool killedDuring(const std::function<void()>& prepare, const std::function<void()>& work, int signal) {
    Task::waitBackupDone();  // no thread of this process is in the middle of anything
    const pid_t pid = ::fork();
    if (pid == 0) {
        prepare();
        work();
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// A child killed at the first step of its directory walks that `at` picks.
std::function<void()> killAtStep(std::function<bool(const std::string&)> at) {
    return [at] {
        SafeDir::setStepHook([at](const std::string& step) {
            if (at(step)) ::raise(SIGKILL);
        });
    };
}

// A child that dies of its file size limit once it writes more than `bytes`
// into one file.
std::function<void()> fileSizeLimit(rlim_t bytes) {
    return [bytes] {
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit lim {bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    };
}

}  // namespace

// The monitor killed while it packs a finished task (its directory walked,
// the archive written, or the packed directory removed): the next start shows
// the task as it ended, or, once the archive was complete, not at all, as
// after a clean-up that ran to its end; the archive holds the task's files
// and nothing of the kill is left.
TEST_F(RestartRecovery, AKillDuringThePackLeavesTheTaskAsItEnded) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int signal;
        bool shownAfter;
    };
    const Case cases[] = {
        {"walked", killAtStep([](const std::string& step) { return step.rfind("listed ", 0) == 0; }), SIGKILL, true},
        {"archive written", fileSizeLimit(16 * 1024), SIGXFSZ, true},
        // The removal enters "<directory>/collect", the walk "collect".
        {"packed directory removed",
         killAtStep([](const std::string& step) { return step.rfind("enter ", 0) == 0 && text::endsWith(step, "/collect"); }),
         SIGKILL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = endedTask("Log", Task::s_completed, "Collect logs successfully.");
        ASSERT_TRUE(task);
        const std::string id = task->getTaskIdText();
        const std::string output = noise(64 * 1024);
        write("log/tasks/" + id + "/collect/messages.txt", output);
        const Json fields = *task->getObjDict();
        ASSERT_TRUE(killedDuring(c.prepare, [task] { task->cleanupTask(); }, c.signal));

        // The next start finds what the kill left (this process's own
        // clean-up timer does not run on it).
        const std::string saved = path("saved");
        fs::copy(path("log/tasks"), saved, fs::copy_options::recursive);
        Task::resetForTest();
        fs::remove_all(path("log/tasks"));
        fs::rename(saved, path("log/tasks"));
        Task::recoverAfterRestart();

        auto t = Task::getTaskById(id);
        if (c.shownAfter) {
            ASSERT_TRUE(t);
            EXPECT_EQ(*t->getObjDict(), fields);
            EXPECT_EQ(t->getField("TaskState"), Task::s_completed);
        } else {
            EXPECT_FALSE(t) << t->getField("TaskState");
        }
        const std::string zip = "log/tasks/backup/" + id + ".zip";
        ASSERT_TRUE(exists(zip));
        fs::remove_all(path("unzipped"));
        ASSERT_TRUE(ZipFile::unzip_file(path(zip), path("unzipped")));
        EXPECT_EQ(read("unzipped/collect/messages.txt"), output);
        EXPECT_FALSE(exists(std::string("unzipped/") + Task::END_RECORD));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(path("log/tasks"))) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"backup", "taskConf.json"}));
        std::vector<std::string> archives;
        for (const auto& e : fs::directory_iterator(path("log/tasks/backup"))) archives.push_back(e.path().filename());
        EXPECT_EQ(archives, std::vector<std::string>{id + ".zip"});
        Task::resetForTest();
        fs::remove_all(path("log/tasks"));
    }
}

// A pack that fails (the archive cannot be written, the backup directory was
// removed): the directory stays with its end record, so the next start shows
// the task as it ended and packs it then, making the backup directory again.
TEST_F(RestartRecovery, AFailedPackKeepsTheTaskAsItEnded) {
    auto task = endedTask("Log", Task::s_completed, "Collect logs successfully.");
    ASSERT_TRUE(task);
    const std::string id = task->getTaskIdText();
    write("log/tasks/" + id + "/collect/messages.txt", "log lines\n");
    const Json fields = *task->getObjDict();
    // Something in the archive's place that cannot be replaced.
    fs::create_directories(path("log/tasks/backup/" + id + ".zip/in-the-way"));
    Task::stopCleanupTimers();
    EXPECT_TRUE(task->isCleanedUp());
    EXPECT_TRUE(exists("log/tasks/" + id + "/" + Task::END_RECORD));
    EXPECT_TRUE(exists("log/tasks/" + id + "/collect/messages.txt"));

    Task::resetForTest();
    fs::remove_all(path("log/tasks/backup"));
    Task::recoverAfterRestart();
    auto t = Task::getTaskById(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->getObjDict(), fields);
    EXPECT_TRUE(t->isCleanedUp());
    EXPECT_FALSE(exists("log/tasks/" + id));
    ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/" + id + ".zip"), path("unzipped")));
    EXPECT_EQ(read("unzipped/collect/messages.txt"), "log lines\n");
}

// A pack that failed, then a new task of the same id before any restart (the
// update's fixed id, or a numbered id the counter came round to). The earlier
// task's end is packed first, with the earlier task's files only, and the new
// task starts in a directory of its own. While that end cannot be packed the
// id is not used again: the update is refused, a numbered task takes the next
// id; the earlier task stays as it ended, shown so, and the next start packs
// it.
TEST_F(RestartRecovery, AFailedPackIsNotTakenOverByANewTaskOfTheSameId) {
    struct Case {
        const char* what;
        const char* type;
        bool stillBlocked;
    } cases[] = {
        {"the update's id, packed first", "Olvu", false},
        {"the update's id, still not packable", "Olvu", true},
        {"a numbered id, packed first", "Log", false},
        {"a numbered id, still not packable", "Log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = endedTask(c.type, Task::s_completed, "first");
        ASSERT_TRUE(first);
        const std::string id = first->getTaskIdText();
        const std::string dir = "log/tasks/" + id;
        write(dir + "/first.txt", "the first task's output\n");
        const Json fields = *first->getObjDict();
        const std::string blocker = "log/tasks/backup/" + id + ".zip/in-the-way";
        fs::create_directories(path(blocker));
        Task::stopCleanupTimers();
        ASSERT_TRUE(first->isCleanedUp());
        ASSERT_TRUE(exists(dir + "/" + Task::END_RECORD));
        if (!c.stillBlocked) fs::remove_all(path("log/tasks/backup/" + id + ".zip"));
        // The counter comes round to the same number.
        write("log/tasks/taskConf.json", R"({"maxTaskIdNum": ")" + std::to_string(std::stoi(id.substr(1)) - 1) +
                                             R"(", "OlvuTaskStartTime": ""})");

        TaskResult second = Task::createTaskObj(c.type);
        if (c.stillBlocked) {
            if (std::string(c.type) == "Olvu") {
                EXPECT_EQ(second.code, 400);
                EXPECT_EQ(second.message, "Task id '1001' is unavailable.");
            } else {
                ASSERT_EQ(second.code, 200) << second.message;
                EXPECT_NE(second.message, id);
            }
            EXPECT_TRUE(exists(dir + "/" + Task::END_RECORD));
            EXPECT_EQ(read(dir + "/first.txt"), "the first task's output\n");
            ASSERT_TRUE(Task::getTaskById(id));
            EXPECT_EQ(*Task::getTaskById(id)->getObjDict(), fields);
            // The next start shows the earlier task as it ended and packs it.
            Task::resetForTest();
            fs::remove_all(path("log/tasks/backup/" + id + ".zip"));
            Task::recoverAfterRestart();
            ASSERT_TRUE(Task::getTaskById(id));
            EXPECT_EQ(*Task::getTaskById(id)->getObjDict(), fields);
            EXPECT_FALSE(exists(dir));
        } else {
            ASSERT_EQ(second.code, 200) << second.message;
            EXPECT_EQ(second.message, id);
            EXPECT_FALSE(exists(dir + "/" + Task::END_RECORD));
            EXPECT_FALSE(exists(dir + "/first.txt"));
            write(dir + "/second.txt", "the second task's output\n");
        }
        // The earlier task's archive: its own files, no end record.
        fs::remove_all(path("unzipped"));
        ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/" + id + ".zip"), path("unzipped")));
        EXPECT_EQ(read("unzipped/first.txt"), "the first task's output\n");
        EXPECT_FALSE(exists("unzipped/second.txt"));
        EXPECT_FALSE(exists(std::string("unzipped/") + Task::END_RECORD));
        if (!c.stillBlocked) {
            // The new task's own archive, when it ends, holds only its files.
            second.task->setTaskState(Task::s_completed);
            second.task->finishTask();
            Task::stopCleanupTimers();
            fs::remove_all(path("unzipped"));
            ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/" + id + ".zip"), path("unzipped")));
            EXPECT_EQ(read("unzipped/second.txt"), "the second task's output\n");
            EXPECT_FALSE(exists("unzipped/first.txt"));
        }
        Task::resetForTest();
        fs::remove_all(path("log/tasks"));
        fs::remove_all(path("log/" + std::string(Task::OLVU_UPGRADE_LOG)));
    }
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
    for (const Case& c : {Case{".Summary.ini.olvu-new-a1B2c3", true}, Case{".taskConf.json.olvu-new-ZZZZZZ", true},
                          Case{".messages.olvu-cut-q1w2e3", true}, Case{".x.olvu-new-abcdef", true},
                          // An operator's files, and the names an older version
                          // gave its temporary files, which look alike.
                          Case{".Olvu.ini.backup", false}, Case{".Summary.ini.a1B2c3", false},
                          Case{".messages.cutq1w2e3", false}, Case{"Summary.ini", false}, Case{".Summary.ini", false},
                          Case{".olvu-new-abcdef", false},
                          Case{".Summary.ini.olvu-new-a1B2c", false}, Case{".Summary.ini.olvu-new-a1-2c3", false},
                          Case{".Summary.ini.olvu-newa1B2c3", false}, Case{"a.Summary.ini.olvu-new-a1B2c3", false},
                          Case{".x.olvu-new-abcdefg", false}})
        EXPECT_EQ(leftovers::isWriterTempName(c.name), c.temp) << c.name;
}

// The writer and the cutter killed between their write and their rename (by
// their file size limit): the next start removes what they left, and only
// that; an operator's dot-files beside the settings stay.
TEST_F(RestartRecovery, UnfinishedRewritesAreRemovedAtStart) {
    const std::string big = noise(8 * 1024);
    write("config/Summary.ini", "{\"EnableLogicalCPU\": false}");
    write("log/messages", big);
    const std::function<void()> writers[] = {
        [&] { CommonFile::replaceFile(path("config/Summary.ini"), big); },
        [&] { CommonFile::cutFile(path("log/messages"), 1); },
    };
    for (const auto& w : writers) ASSERT_TRUE(killedDuring(fileSizeLimit(1024), w, SIGXFSZ));
    auto leftIn = [&](const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path(dir)))
            if (leftovers::isWriterTempName(e.path().filename())) names.push_back(e.path().filename());
        return names;
    };
    ASSERT_EQ(leftIn("config").size(), 1u);
    ASSERT_EQ(leftIn("log").size(), 1u);

    write("config/.Olvu.ini.backup", "kept: an operator's copy");
    write("config/.Summary.ini.a1B2c3", "kept: cannot be told from an operator's file");
    write("config/.hidden", "kept");
    write("config/sub/.OAM.ini.olvu-new-q1w2e3", "kept: not directly in the directory");
    write("log/tasks/.taskConf.json.olvu-new-Zz9Yy8", "{");
    fs::create_directories(path("config/.dir.olvu-new-abcdef"));
    fs::create_symlink(path("config/Summary.ini"), path("config/.link.olvu-new-abcdef"));
    EXPECT_EQ(leftovers::removeWriterTemps({path("config"), path("log"), path("log/tasks"), path("missing")}), 3);
    EXPECT_EQ(leftIn("config").size(), 2u);  // the directory and the link
    EXPECT_TRUE(leftIn("log").empty());
    EXPECT_FALSE(exists("log/tasks/.taskConf.json.olvu-new-Zz9Yy8"));
    EXPECT_EQ(read("config/Summary.ini"), "{\"EnableLogicalCPU\": false}");
    EXPECT_EQ(read("log/messages"), big);
    for (const char* kept : {"config/.Olvu.ini.backup", "config/.Summary.ini.a1B2c3", "config/.hidden",
                             "config/sub/.OAM.ini.olvu-new-q1w2e3", "config/.dir.olvu-new-abcdef",
                             "config/.link.olvu-new-abcdef"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(path(kept)))) << kept;
}

// The zip library's temporary archive, written beside a task's archive and
// left there by a kill, goes at the next start; archives stay.
TEST_F(RestartRecovery, UnfinishedArchivesAreRemovedAtStart) {
    fs::create_directories(path("log/tasks/backup"));
    write("log/tasks/backup/6001.zip", "an archive");
    write("log/tasks/backup/6001.zip.x826ms", "half an archive");
    write("log/tasks/backup/old.zip.A1b2C3", "half an archive of a leftover directory");
    write("log/tasks/backup/6002.zip.x826m", "not the library's");
    fs::create_directories(path("log/tasks/backup/6003.zip.abcdef"));
    Task::recoverAfterRestart();
    EXPECT_TRUE(exists("log/tasks/backup/6001.zip"));
    EXPECT_FALSE(exists("log/tasks/backup/6001.zip.x826ms"));
    EXPECT_FALSE(exists("log/tasks/backup/old.zip.A1b2C3"));
    EXPECT_TRUE(exists("log/tasks/backup/6002.zip.x826m"));
    EXPECT_TRUE(exists("log/tasks/backup/6003.zip.abcdef"));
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
