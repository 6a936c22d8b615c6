#include "lib/Linux/log/LoggerWatch.h"
#include "tests/unit/logs/LogsTestSupport.h"
#include "tests/support/TempDir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

using namespace logstest;

namespace {

class logsWatch : public LogsFixture {
protected:
    // Starts the Linux service on a manual clock and waits until both threads
    // parked (daily thread: 10 s, size-cap thread: 3600 s or 1 s after a copy).
    void start(double wall) {
        useClock(wall, false);
        service_.startRequest();
        waitForWaits(2);
    }
    Linux::LoggerWatch service_;
};

TEST_F(logsWatch, NoValuesBeforeStartAndLinuxValuesAfter) {
    EXPECT_FALSE(LoggerWatch::LOG_PATH());
    EXPECT_FALSE(LoggerWatch::OS_TYPE());
    start(utc(2024, 5, 1, 12));
    EXPECT_EQ(LoggerWatch::LOG_PATH(), logDir_.string());
    EXPECT_EQ(LoggerWatch::OS_TYPE(), "Linux");
    EXPECT_TRUE(capture_->has("OS is Linux, log path is " + logDir_.string() + "."));
    EXPECT_TRUE(capture_->has("start LoggerWatch, requestData:None."));
    service_.stopRequest();
}

TEST_F(logsWatch, CommonLayerLeavesOsTypeUnset) {
    useClock(utc(2024, 5, 1, 12), false);
    LoggerWatch common;
    common.startRequest();
    waitForWaits(2);
    EXPECT_EQ(LoggerWatch::LOG_PATH(), logDir_.string());
    EXPECT_FALSE(LoggerWatch::OS_TYPE());
    common.stopRequest();
}

TEST_F(logsWatch, SimulatedDay) {
    writeFile(logDir_ / "common.log", std::string(100, 'c'));
    writeFile(logDir_ / "service.log", "short");  // under 10 bytes: kept as it is
    writeFile(logDir_ / "cdev_agent.log", std::string(50, 'd'));
    writeFile(logDir_ / "common.log.1", "old one");
    writeFile(logDir_ / "service.log.2", "old two");
    writeFile(logDir_ / "common.log.1000", "x");
    writeFile(logDir_ / "common.log.1.bak", "x");
    fs::permissions(logDir_ / "common.log", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);

    start(utc(2024, 5, 1, 12, 0, 0));
    // Backups left from before the start carry the start time.
    EXPECT_EQ(readFile(logDir_ / "common.log.1.120000.2024-05-01"), "old one");
    EXPECT_EQ(modeOf(logDir_ / "common.log.1.120000.2024-05-01"), 0400u);
    EXPECT_EQ(readFile(logDir_ / "service.log.2.120000.2024-05-01"), "old two");
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.1000"));
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.1.bak"));
    EXPECT_EQ(modeOf(logDir_ / "common.log"), 0640u);

    // Two rotations during the day: each backup gets the time of its stamping.
    writeFile(logDir_ / "http_server.log.1", "first");
    step(10);
    EXPECT_EQ(readFile(logDir_ / "http_server.log.1.120010.2024-05-01"), "first");
    writeFile(logDir_ / "http_server.log.1", "second");
    step(10);
    EXPECT_EQ(readFile(logDir_ / "http_server.log.1.120020.2024-05-01"), "second");
    EXPECT_FALSE(fs::exists(logDir_ / "http_server.log.1"));

    // Midnight passes: nothing happens for 60 s, then every file in turn.
    writeFile(logDir_ / "common.log.1", "last rotation");
    writeFile(logDir_ / "service.log.1", "service rotation");
    clock_->setNow(utc(2024, 5, 1, 23, 59, 55));
    step(10);
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.1"));
    EXPECT_FALSE(fs::exists(logDir_ / "common.log.2024-05-01"));
    step(60);
    for (int i = 0; i < 8; ++i) step(1);

    EXPECT_EQ(readFile(logDir_ / "common.log.2024-05-01"), std::string(100, 'c'));
    EXPECT_EQ(modeOf(logDir_ / "common.log.2024-05-01"), 0400u);
    EXPECT_EQ(fs::file_size(logDir_ / "common.log"), 0u);
    EXPECT_EQ(readFile(logDir_ / "common.log.1.240000.2024-05-01"), "last rotation");
    EXPECT_EQ(modeOf(logDir_ / "common.log.1.240000.2024-05-01"), 0400u);
    EXPECT_EQ(readFile(logDir_ / "cdev_agent.log.2024-05-01"), std::string(50, 'd'));
    EXPECT_EQ(fs::file_size(logDir_ / "cdev_agent.log"), 0u);
    // Too small to copy, but its backup is still stamped.
    EXPECT_EQ(readFile(logDir_ / "service.log"), "short");
    EXPECT_FALSE(fs::exists(logDir_ / "service.log.2024-05-01"));
    EXPECT_EQ(readFile(logDir_ / "service.log.1.240000.2024-05-01"), "service rotation");
    // Missing files are skipped without a message.
    EXPECT_FALSE(fs::exists(logDir_ / "bob.log.2024-05-01"));
    EXPECT_FALSE(capture_->has("Logger backup failed."));
    EXPECT_TRUE(capture_->has((logDir_ / "common.log").string() + " is backup."));
    EXPECT_TRUE(capture_->has("log/service.log.1 is backup."));

    // The new day is today now: a fresh rotation is stamped with its date.
    writeFile(logDir_ / "bob.log.1", "next day");
    step(10);
    EXPECT_EQ(readFile(logDir_ / "bob.log.1.000123.2024-05-02"), "next day");
    service_.stopRequest();
}

TEST_F(logsWatch, DailyCopyKeepsAnEarlierCopyOfTheSameDay) {
    writeFile(logDir_ / "bob.log.2024-05-01", "earlier\n");
    fs::permissions(logDir_ / "bob.log.2024-05-01", fs::perms::owner_read);
    writeFile(logDir_ / "bob.log", "later records\n");
    start(utc(2024, 5, 1, 23, 59, 59));
    step(10);
    step(60);
    for (int i = 0; i < 8; ++i) step(1);
    EXPECT_EQ(readFile(logDir_ / "bob.log.2024-05-01"), "earlier\nlater records\n");
    EXPECT_EQ(modeOf(logDir_ / "bob.log.2024-05-01"), 0400u);
    service_.stopRequest();
}

// The service user's own directory: its rotated backups are stamped and
// moved into the log directory (root's, read-only), its main logs join the
// same dated copies as root's. What it planted there (a link, a second name
// of another file, a directory) is removed without being read, emptied or
// followed.
TEST_F(logsWatch, ServiceUserLogsAreStampedAndMovedWithoutFollowingWhatItPlanted) {
    const fs::path own = logDir_ / LoggerWatch::SERVICE_USER_DIR;
    fs::create_directories(own);
    writeFile(root_ / "secret", "root-only secret");
    writeFile(root_ / "other", "another file");
    writeFile(own / "http_server.log.1", "rotated before the start");
    writeFile(own / "http_server.log.2", "rotated twice");
    fs::create_symlink(root_ / "secret", own / "common.log.1");
    fs::create_hard_link(root_ / "other", own / "bob.log.1");
    fs::create_directories(own / "service.log.1");
    writeFile(own / "service.log.1" / "inner", "a directory in a backup's place");

    start(utc(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(readFile(logDir_ / "http_server.log.1.120000.2024-05-01"), "rotated before the start");
    EXPECT_EQ(readFile(logDir_ / "http_server.log.2.120000.2024-05-01"), "rotated twice");
    EXPECT_EQ(modeOf(logDir_ / "http_server.log.1.120000.2024-05-01"), 0400u);
    struct stat st {};
    ASSERT_EQ(::lstat((logDir_ / "http_server.log.1.120000.2024-05-01").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(logDir_ / "common.log.1.120000.2024-05-01"));
    EXPECT_FALSE(fs::exists(logDir_ / "bob.log.1.120000.2024-05-01"));
    EXPECT_FALSE(fs::exists(logDir_ / "service.log.1.120000.2024-05-01"));
    EXPECT_EQ(readFile(root_ / "secret"), "root-only secret");
    EXPECT_EQ(readFile(root_ / "other"), "another file");
    // Only what the writer may still use is left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 0);

    // A rotation during the day.
    writeFile(own / "http_server.log.1", "rotated at noon");
    step(10);
    EXPECT_EQ(readFile(logDir_ / "http_server.log.1.120010.2024-05-01"), "rotated at noon");
    EXPECT_FALSE(fs::exists(own / "http_server.log.1"));

    // Midnight: root's and the service user's lines of the day in one copy.
    writeFile(logDir_ / "http_server.log", std::string(20, 'r'));
    writeFile(own / "http_server.log", std::string(30, 'u'));
    writeFile(own / "common.log.1", "last rotation");
    clock_->setNow(utc(2024, 5, 1, 23, 59, 55));
    step(10);
    step(60);
    for (int i = 0; i < 8; ++i) step(1);
    EXPECT_EQ(readFile(logDir_ / "http_server.log.2024-05-01"), std::string(20, 'r') + std::string(30, 'u'));
    EXPECT_EQ(fs::file_size(own / "http_server.log"), 0u);
    EXPECT_EQ(fs::file_size(logDir_ / "http_server.log"), 0u);
    EXPECT_EQ(readFile(logDir_ / "common.log.1.240000.2024-05-01"), "last rotation");
    EXPECT_FALSE(capture_->has("Logger backup failed."));
    service_.stopRequest();
}

// Root makes the service user's directory before a process gives up root:
// owned by the user, 0750, reachable through the log directory; a link in
// its place is refused and its target left alone.
TEST_F(logsWatch, ServiceUserDirectoryIsMadeForTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files are given to another user)";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody on this host";
    std::string error;
    EXPECT_EQ(LoggerWatch::makeServiceUserDir(logDir_.string(), "root", error), "");
    EXPECT_EQ(error, "");
    EXPECT_EQ(LoggerWatch::makeServiceUserDir(logDir_.string(), "no-such-user-here", error), "");
    EXPECT_FALSE(fs::exists(logDir_ / LoggerWatch::SERVICE_USER_DIR));

    fs::permissions(logDir_, fs::perms(0750));
    const fs::path own = logDir_ / LoggerWatch::SERVICE_USER_DIR;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(LoggerWatch::makeServiceUserDir(logDir_.string(), "nobody", error), own.string());
        EXPECT_EQ(error, "");
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_EQ(st.st_gid, nobody->pw_gid);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(modeOf(logDir_), 0751u);
    }

    fs::remove(own);
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", own);
    EXPECT_EQ(LoggerWatch::makeServiceUserDir(logDir_.string(), "nobody", error), "");
    EXPECT_NE(error.find("Cannot open " + own.string()), std::string::npos) << error;
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(logsWatch, SizeCaps) {
    writeFile(logDir_ / "runlog", std::string(1048576, 'r'));  // equal to its cap: left
    writeFile(logDir_ / "kmsg.log", std::string(1048577, 'k'));
    writeFile(logDir_ / "kmsg.log.1", "older copy");
    fs::permissions(logDir_ / "kmsg.log.1", fs::perms::owner_read);
    writeFile(logDir_ / "nicErrorStatistics.log", "small");

    useClock(utc(2024, 5, 1, 12), false);
    service_.startRequest();
    waitForWaits(2);  // daily: 10 s; size cap: 1 s after the copy of kmsg.log
    step(1);          // size cap: the rest of the pass, then 3600 s
    EXPECT_EQ(fs::file_size(logDir_ / "kmsg.log.1"), 1048577u);
    EXPECT_EQ(modeOf(logDir_ / "kmsg.log.1"), 0400u);
    EXPECT_EQ(fs::file_size(logDir_ / "kmsg.log"), 0u);
    EXPECT_EQ(fs::file_size(logDir_ / "runlog"), 1048576u);
    EXPECT_FALSE(fs::exists(logDir_ / "runlog.1"));
    EXPECT_FALSE(fs::exists(logDir_ / "nicErrorStatistics.log.1"));
    EXPECT_TRUE(capture_->has("log/kmsg.log is backup."));

    // One byte more and the next hourly pass moves it.
    writeFile(logDir_ / "runlog", "+", true);
    step(3600, 2);  // both threads wake; the size cap parks on its 1 s wait
    step(1);
    EXPECT_EQ(fs::file_size(logDir_ / "runlog.1"), 1048577u);
    EXPECT_EQ(fs::file_size(logDir_ / "runlog"), 0u);
    EXPECT_EQ(fs::file_size(logDir_ / "kmsg.log.1"), 1048577u);  // kmsg.log is empty now: left
    service_.stopRequest();
}

TEST_F(logsWatch, RenameNeverReplacesAnExistingBackup) {
    start(utc(2024, 5, 1, 12));
    service_.stopRequest();
    writeFile(logDir_ / "common.log.1", "new");
    writeFile(logDir_ / "common.log.1.120000.2024-05-01", "kept");
    LoggerWatch::renameLog("common.log.1", "2024-05-01", std::string("120000"));
    EXPECT_EQ(readFile(logDir_ / "common.log.1.120000.2024-05-01"), "kept");
    EXPECT_EQ(readFile(logDir_ / "common.log.1"), "new");
    EXPECT_TRUE(capture_->has("Rename common.log.1 to common.log.1.120000.2024-05-01 has exception."));
}

// However fast a log fills, its stamped backups stay at the cap: the oldest
// go; other files and other logs' backups stay.
TEST_F(logsWatch, StampedBackupsOfOneLogAreCapped) {
    start(utc(2024, 5, 1, 12));
    service_.stopRequest();
    writeFile(logDir_ / "common.log.1.235959.2024-04-30", "other log kept");
    writeFile(logDir_ / "http_server.log.keep", "not a backup");
    const size_t total = LoggerWatch::MAX_STAMPED_BACKUPS + 5;
    for (size_t i = 0; i < total; ++i) {
        writeFile(logDir_ / "http_server.log.1", "backup " + std::to_string(i));
        // Distinct modification times, oldest first.
        auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i);
        std::filesystem::last_write_time(logDir_ / "http_server.log.1", when);
        char stamp[8];
        std::snprintf(stamp, sizeof stamp, "%06zu", 120000 + i);
        LoggerWatch::renameLog("http_server.log.1", "2024-05-01", std::string(stamp));
    }
    size_t backups = 0;
    for (const auto& e : std::filesystem::directory_iterator(logDir_))
        backups += e.path().filename().string().starts_with("http_server.log.1.");
    EXPECT_EQ(backups, LoggerWatch::MAX_STAMPED_BACKUPS);
    EXPECT_FALSE(std::filesystem::exists(logDir_ / "http_server.log.1.120004.2024-05-01"));
    EXPECT_TRUE(std::filesystem::exists(logDir_ / "http_server.log.1.120005.2024-05-01"));
    EXPECT_TRUE(std::filesystem::exists(logDir_ / "common.log.1.235959.2024-04-30"));
    EXPECT_TRUE(std::filesystem::exists(logDir_ / "http_server.log.keep"));
}

TEST_F(logsWatch, StopEndsBothThreadsAndPermissionsAreReset) {
    writeFile(logDir_ / "Vemo_event.log", "x");
    fs::permissions(logDir_ / "Vemo_event.log", fs::perms::owner_all | fs::perms::others_all);
    start(utc(2024, 5, 1, 12));
    EXPECT_EQ(modeOf(logDir_ / "Vemo_event.log"), 0640u);
    service_.stopRequest();  // joins both threads
    long w = clock_->waits();
    clock_->advance(7200);
    EXPECT_EQ(clock_->waits(), w);
    service_.stopRequest();  // a second stop is harmless
}

TEST_F(logsWatch, RetryListdirGivesUpAfterThreeAttempts) {
    useClock(utc(2024, 5, 1, 12), true);
    EXPECT_THROW(LoggerWatch::retryListdir((root_ / "missing").string()), fs::filesystem_error);
    int busy = 0;
    for (const auto& l : capture_->lines()) busy += l.find("Drive busy,try again.") != std::string::npos;
    EXPECT_EQ(busy, 2);
    writeFile(logDir_ / "b", "");
    writeFile(logDir_ / "a", "");
    EXPECT_EQ(LoggerWatch::retryListdir(logDir_.string()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace

// The agent's log writers go on while a log is moved to its backup: every
// line they write lands in the backup or in the emptied file, none in
// between (the old copy-then-empty lost what came during the sync).
TEST(logsWatchMove, LinesWrittenDuringTheMoveAreKept) {
    TempDir tmp("olvu_watch_move");
    struct Case {
        const char* what;
        bool replace;
    };
    for (const Case c : {Case{"size cap (replace)", true}, Case{"daily (append)", false}}) {
        const std::string src = tmp.file(std::string("x.log.") + (c.replace ? "r" : "a"));
        const std::string dst = src + ".1";
        // A large file, so that copying and syncing it takes a while.
        writeFile(src, std::string(8 << 20, 'p') + "\n");
        RotatingFileHandler handler(src);
        handler.setFormatter(LogFormatter("%(message)s"));
        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
        std::thread writer([&] {
            for (long i = 0; !stop.load(); ++i) {
                LogRecord rec;
                rec.message = "line " + std::to_string(i);
                handler.handle(rec);
                written = i + 1;
            }
        });
        while (written.load() < 10) std::this_thread::yield();
        const long before = written.load();
        LoggerWatch::moveLogContent(src, dst, c.replace);
        const long during = written.load() - before;
        stop = true;
        writer.join();
        ASSERT_GT(during, 0) << c.what << ": no line was written during the move";

        std::string all = readFile(dst) + readFile(src);
        ASSERT_EQ(all.compare(0, (8 << 20) + 1, std::string(8 << 20, 'p') + "\n"), 0) << c.what;
        all.erase(0, (8 << 20) + 1);
        std::string expected;
        for (long i = 0; i < written.load(); ++i) expected += "line " + std::to_string(i) + "\n";
        EXPECT_EQ(all.size(), expected.size()) << c.what << ": lines lost or doubled";
        EXPECT_TRUE(all == expected) << c.what;
        EXPECT_EQ(modeOf(dst), 0400u) << c.what;
    }
}
