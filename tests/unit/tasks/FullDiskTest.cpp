// A full log directory: the task counter "taskConf.json" keeps its old or new
// content (never empty) while other writers take every free block, and ids
// are not handed out twice after a restart. The log directory is a small
// tmpfs mounted for the test.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <cerrno>
#include <cstring>
#include <thread>

#include "TaskFixture.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/text/StrUtil.h"

namespace fs = std::filesystem;

namespace {

class FullLogDisk : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        logDir_ = root_ + "/log";
        if (::mount("olvu-fulldisk", logDir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "size=256k,mode=0750") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        stopFiller();
        if (mounted_) {
            Task::resetForTest();
            ::umount2(logDir_.c_str(), MNT_DETACH);
        }
        TaskRootTest::TearDown();
    }
    // Fills the file system, then keeps taking every block that comes free.
    void startFiller() {
        fillOnce(logDir_ + "/fill-1");
        filler_ = std::thread([this] {
            int fd = ::open((logDir_ + "/fill-2").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            char buf[512] = {};
            while (!stop_.load()) {
                if (::write(fd, buf, sizeof buf) < 0) std::this_thread::yield();
            }
            ::close(fd);
        });
    }
    void stopFiller() {
        stop_ = true;
        if (filler_.joinable()) filler_.join();
        std::error_code ec;
        fs::remove(logDir_ + "/fill-1", ec);
        fs::remove(logDir_ + "/fill-2", ec);
    }
    static void fillOnce(const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        char buf[4096] = {};
        while (::write(fd, buf, sizeof buf) > 0) {
        }
        while (::write(fd, buf, 1) > 0) {
        }
        ::close(fd);
    }
    // The counter in the file; nothing when the file is empty or not JSON.
    std::optional<long long> storedCounter() {
        try {
            auto v = JsonFile::load(Task::taskConfPath());
            if (!v || !v->is_object() || !(*v)["maxTaskIdNum"].is_string()) return std::nullopt;
            return text::parseInt((*v)["maxTaskIdNum"].get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    static long long number(const std::string& id) { return std::stoll(id.substr(1)); }

    std::string logDir_;
    bool mounted_ = false;
    std::atomic<bool> stop_{false};
    std::thread filler_;
};

}  // namespace

TEST_F(FullLogDisk, CounterSurvivesAFullDiskAndIdsAreNotReused) {
    long long last = 0;
    for (int i = 0; i < 2; ++i) {
        TaskResult r = Task::createTaskObj("Log");
        ASSERT_EQ(r.code, 200) << r.message;
        last = number(r.message);
    }
    ASSERT_EQ(storedCounter(), last);

    startFiller();
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        TaskResult r = Task::createTaskObj("Log");
        if (r.code == 200)
            last = std::max(last, number(r.message));
        else
            ++refused;
        auto stored = storedCounter();
        ASSERT_TRUE(stored.has_value()) << "the counter file was left empty or half written after try " << i;
        EXPECT_GE(*stored, last);
    }
    EXPECT_GT(refused, 0) << "the file system never ran full";
    stopFiller();

    // A new process numbers on from the stored counter.
    Task::resetForTest();
    TaskResult r = Task::createTaskObj("Log");
    ASSERT_EQ(r.code, 200) << r.message;
    EXPECT_GT(number(r.message), last);
    // No temporary file of the counter is left behind.
    for (const auto& e : fs::directory_iterator(Task::tasksDirPath()))
        EXPECT_EQ(e.path().filename().string().find(".taskConf.json."), std::string::npos) << e.path();
}

// A full disk fails the archive of a finished task: its directory stays with
// its end record, so the next start shows the task as it ended and packs it
// then.
TEST_F(FullLogDisk, AFinishedTaskWhoseArchiveFailsKeepsItsEnd) {
    TaskResult r = Task::createTaskObj("Log");
    ASSERT_EQ(r.code, 200) << r.message;
    Task::waitBackupDone();
    const std::string id = r.message;
    const std::string dir = Task::tasksDirPath() + "/" + id;
    std::string output(64 * 1024, '\0');
    std::mt19937 gen(63);
    for (auto& c : output) c = static_cast<char>(gen());  // does not compress
    {
        std::ofstream out(dir + "/collect.bin", std::ios::binary);
        out << output;
    }
    r.task->setTaskState(Task::s_completed);
    r.task->finishTask();
    const Json fields = *r.task->getObjDict();

    fillOnce(logDir_ + "/fill-1");
    Task::stopCleanupTimers();
    EXPECT_TRUE(r.task->isCleanedUp());
    EXPECT_TRUE(fs::exists(dir + "/" + Task::END_RECORD));
    EXPECT_TRUE(fs::exists(dir + "/collect.bin"));
    stopFiller();

    Task::resetForTest();
    Task::recoverAfterRestart();
    auto t = Task::getTaskById(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->getObjDict(), fields);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(Task::tasksBackupDirPath() + "/" + id + ".zip"));
    for (const auto& e : fs::directory_iterator(Task::tasksBackupDirPath()))
        EXPECT_EQ(e.path().filename().string(), id + ".zip");
}
