// The task workspace is root's alone: a finished task's directory is packed
// and removed through descriptors, so a directory swapped for a link while
// that runs leads nowhere, and a "tasks" directory someone else can write is
// refused.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "TaskFixture.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

class taskWorkspace : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        // Outside the workspace: what a swapped link would lead to.
        write("outside/secret", "not for the archive");
    }
    void TearDown() override {
        SafeDir::setStepHook(nullptr);
        TaskRootTest::TearDown();
    }
    std::shared_ptr<Task> create(const std::string& type) {
        TaskResult r = Task::createTaskObj(type);
        EXPECT_EQ(r.code, 200) << r.message;
        return r.task;
    }
    void finishAndClean(const std::shared_ptr<Task>& t) {
        long before = clock->waits();
        t->finishTask();
        while (clock->waits() == before) std::this_thread::yield();
        advancePastCleanup();
        t->waitCleanedUp();
    }
    // The member names of a zip (extracted into a fresh directory).
    std::vector<std::string> members(const std::string& zipRel) {
        const std::string out = path("unz_" + std::to_string(++unzips_));
        EXPECT_TRUE(ZipFile::unzip_file(path(zipRel), out));
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) names.push_back(fs::relative(it->path(), out).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Replaces the directory `rel` by a link to the outside directory.
    void swapForLink(const std::string& rel) {
        fs::rename(path(rel), path(rel + ".moved"));
        fs::create_directory_symlink(path("outside"), path(rel));
    }
    int unzips_ = 0;
};

// The walk looks at "sub", then someone swaps it for a link to a directory
// outside before the walk enters it: nothing of that directory is packed, and
// the removal deletes the link, not what it points at.
TEST_F(taskWorkspace, DirectorySwappedForLinkDuringTheWalkIsNeitherPackedNorEmptied) {
    auto t = create("Log");
    write("log/tasks/6002/keep.txt", "task output");
    write("log/tasks/6002/sub/secret", "task's own");
    bool swapped = false;
    SafeDir::setStepHook([&](const std::string& what) {
        if (what == "enter 6002/sub" || what == "enter sub") {
            if (!swapped) swapForLink("log/tasks/6002/sub");
            swapped = true;
        }
    });
    finishAndClean(t);
    SafeDir::setStepHook(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(members("log/tasks/backup/6002.zip"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read("outside/secret"), "not for the archive");
    EXPECT_FALSE(exists("log/tasks/6002"));
}

// The walk is done; before the files are read, the directory that holds one
// is swapped for a link to a directory with a file of the same name: the
// archive holds the task's own file, read through the directory the walk
// opened, never the outside one.
TEST_F(taskWorkspace, FileIsReadFromTheDirectoryTheWalkOpenedNotThroughALinkSwappedInLater) {
    auto t = create("Log");
    write("log/tasks/6002/sub/secret", "task's own");
    bool swapped = false;
    SafeDir::setStepHook([&](const std::string& what) {
        if (what.rfind("listed", 0) == 0 && !swapped) {
            swapForLink("log/tasks/6002/sub");
            swapped = true;
        }
    });
    finishAndClean(t);
    SafeDir::setStepHook(nullptr);
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/6002.zip"), path("unz")));
    EXPECT_EQ(read("unz/sub/secret"), "task's own");
    EXPECT_EQ(read("outside/secret"), "not for the archive");
}

// A task directory that is itself a link (put there while the task ran) is
// removed as a link: its target is neither packed nor emptied.
TEST_F(taskWorkspace, TaskDirectoryReplacedByALinkIsDroppedNotFollowed) {
    auto t = create("Log");
    fs::remove_all(path("log/tasks/6002"));
    fs::create_directory_symlink(path("outside"), path("log/tasks/6002"));
    finishAndClean(t);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("log/tasks/6002"))));
    EXPECT_FALSE(exists("log/tasks/backup/6002.zip"));
    EXPECT_EQ(read("outside/secret"), "not for the archive");
}

// "tasks" or "tasks/backup" that another user owns or may write, or that is
// a link: no task is made, and the log says which directory and why.
TEST_F(taskWorkspace, WorkspaceOthersCanWriteIsRefusedWithAClearLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    // Each spoils the workspace of the install root `r`.
    struct Case {
        const char* what;
        std::function<void(const std::string& r)> spoil;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"tasks owned by another user",
         [](const std::string& r) { ASSERT_EQ(::chown((r + "/log/tasks").c_str(), 65534, 65534), 0); },
         "owned by uid 65534"},
        {"tasks writable by its group",
         [](const std::string& r) { ASSERT_EQ(::chmod((r + "/log/tasks").c_str(), 0770), 0); },
         "writable by group or others"},
        {"backup writable by everyone",
         [](const std::string& r) { ASSERT_EQ(::chmod((r + "/log/tasks/backup").c_str(), 0777), 0); },
         "writable by group or others"},
        {"tasks a link",
         [](const std::string& r) {
             fs::remove_all(r + "/log/tasks");
             fs::create_directory_symlink(r + "/outside", r + "/log/tasks");
         },
         "a link or not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (fs::is_symlink(path("log/tasks"))) fs::remove(path("log/tasks"));
        fs::remove_all(path("log/tasks"));
        fs::create_directories(path("log/tasks/backup"));
        ::chmod(path("log/tasks").c_str(), 0750);
        ::chmod(path("log/tasks/backup").c_str(), 0750);
        c.spoil(root_);
        auto capture = LogCapture::onCommonLogger();
        TaskResult r = Task::createTaskObj("Log");
        EXPECT_EQ(r.code, 400);
        EXPECT_FALSE(r.task);
        EXPECT_TRUE(capture->has("is not a root-only directory (" + std::string(c.reason) + "): refused."))
            << r.message;
        // An id alone needs only "tasks" (its counter lives there).
        if (std::string(c.what).rfind("tasks", 0) == 0) {
            EXPECT_EQ(Task::generateTaskId("Log")[0], 400);
        }
        EXPECT_FALSE(fs::exists(path("outside/6002")));
        Logger::resetForTest();
        Task::resetForTest();
    }
}

}  // namespace
