// Start-up after the monitor was killed while tasks ran: the task directories
// and partial downloads it left are cleared, and its tasks are recorded as
// ended by the restart.
#include "TaskFixture.h"
#include "lib/common/file/ZipFile.h"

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
