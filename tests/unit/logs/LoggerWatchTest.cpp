#include "lib/Linux/log/LoggerWatch.h"
#include "tests/unit/logs/LogsTestSupport.h"
#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/UserChild.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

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

// The service user's own directory: its rotated backups are stamped where
// they lie and its main logs become their day's copies there; nothing of it
// reaches the log directory, and what it planted there (a link, a second
// name of another file, a directory) is neither read nor followed.
TEST_F(logsWatch, ServiceUserLogsStayInItsDirectoryAndWhatItPlantedIsNotFollowed) {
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
    EXPECT_EQ(readFile(own / "http_server.log.1.120000.2024-05-01"), "rotated before the start");
    EXPECT_EQ(readFile(own / "http_server.log.2.120000.2024-05-01"), "rotated twice");
    EXPECT_EQ(readFile(root_ / "secret"), "root-only secret");
    EXPECT_EQ(readFile(root_ / "other"), "another file");
    EXPECT_EQ(fs::read_symlink(own / "common.log.1.120000.2024-05-01"), root_ / "secret");
    // The log directory holds nothing but that directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(logDir_), fs::directory_iterator()), 1);

    // A rotation during the day.
    writeFile(own / "http_server.log.1", "rotated at noon");
    step(10);
    EXPECT_EQ(readFile(own / "http_server.log.1.120010.2024-05-01"), "rotated at noon");
    EXPECT_FALSE(fs::exists(own / "http_server.log.1"));

    // Midnight: root's lines go to root's copy, the service user's main log
    // becomes its own day's copy.
    writeFile(logDir_ / "http_server.log", std::string(20, 'r'));
    writeFile(own / "http_server.log", std::string(30, 'u'));
    writeFile(own / "common.log", "short");  // under 10 bytes: kept as it is
    writeFile(own / "common.log.1", "last rotation");
    clock_->setNow(utc(2024, 5, 1, 23, 59, 55));
    step(10);
    step(60);
    for (int i = 0; i < 8; ++i) step(1);
    EXPECT_EQ(readFile(logDir_ / "http_server.log.2024-05-01"), std::string(20, 'r'));
    EXPECT_EQ(fs::file_size(logDir_ / "http_server.log"), 0u);
    EXPECT_EQ(readFile(own / "http_server.log.2024-05-01"), std::string(30, 'u'));
    EXPECT_FALSE(fs::exists(own / "http_server.log"));
    EXPECT_EQ(readFile(own / "common.log"), "short");
    EXPECT_EQ(readFile(own / "common.log.1.240000.2024-05-01"), "last rotation");
    EXPECT_TRUE(capture_->has("service_user/http_server.log is backup."));
    EXPECT_FALSE(capture_->has("Logger backup failed."));
    for (const auto& e : fs::directory_iterator(logDir_))
        EXPECT_EQ(e.path().filename().string().find("common.log"), std::string::npos) << e.path();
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

// What the service user does in its own directory and to the logs it holds
// open, done by a process of a real unprivileged user.
class logsWatchUser : public logsWatch {
protected:
    void SetUp() override {
        logsWatch::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
        user_ = testServiceUser();
        if (!user_) GTEST_SKIP() << "the test account cannot be made";
        fs::permissions(root_, fs::perms(0711));
        std::string error;
        own_ = LoggerWatch::makeServiceUserDir(logDir_.string(), user_->pw_name, error);
        ASSERT_EQ(own_, (logDir_ / LoggerWatch::SERVICE_USER_DIR).string()) << error;
    }
    // Writes a file as that user (a child process's step).
    static int userWrite(const fs::path& p, const std::string& content) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640);
        if (fd < 0) return 1;
        const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        return ok ? 0 : 2;
    }
    static uid_t ownerOf(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    // A log that root opened for a daemon before it dropped to the user
    // (as the forwarding daemon's log is): open for appending, `content` in it.
    int rootOpenedLog(const std::string& name, const std::string& content) {
        const int fd = ::open((logDir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        return fd;
    }
    // The day's pass from 23:59:55 up to the file `n` of the main logs
    // (0: common.log ... 4: cdev_agent.log).
    void passMidnightUpTo(int n) {
        clock_->setNow(utc(2024, 5, 1, 23, 59, 55));
        step(10);
        step(60);
        for (int i = 0; i < n; ++i) step(1);
    }
    const passwd* user_ = nullptr;
    fs::path own_;
};

// Names in the service user's directory that are those of root's stamped
// backups, forged lines in them, and eleven fresh stamped names: root's
// backups keep their content and are all kept, the user's stay its own.
TEST_F(logsWatchUser, ForgedAndElevenStampedNamesNeverReachRootsBackups) {
    std::vector<fs::path> roots;
    for (int k = 0; k < 3; ++k) {
        roots.push_back(logDir_ / ("common.log.1.09000" + std::to_string(k) + ".2024-05-01"));
        writeFile(roots.back(), "root's backup " + std::to_string(k) + "\n");
        fs::permissions(roots.back(), fs::perms::owner_read);
        fs::last_write_time(roots.back(), fs::file_time_type::clock::now() - std::chrono::hours(100 - k));
    }
    const fs::path own = own_;
    UserChild child(*user_, [&](int) {
        int r = userWrite(own / roots[0].filename(), "2024-05-01 09:00:00,000 ERROR forged line\n");
        for (int i = 0; i < 11; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "common.log.1.1100%02d.2024-05-01", i);
            r |= userWrite(own / name, "the user's backup\n");
        }
        return r | userWrite(own / "common.log.1", "rotated by the user\n");
    });
    ASSERT_EQ(child.run(1), 0);

    start(utc(2024, 5, 1, 12, 0, 0));
    step(10);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(readFile(roots[k]), "root's backup " + std::to_string(k) + "\n") << roots[k];
        EXPECT_EQ(ownerOf(roots[k]), 0u);
    }
    EXPECT_FALSE(capture_->has("Remove common.log.1.09000"));
    size_t inLog = 0;
    for (const auto& e : fs::directory_iterator(logDir_)) inLog += e.path() != own;
    EXPECT_EQ(inLog, roots.size());
    // The user's backups are kept at the cap among themselves, where they lie.
    size_t stamped = 0;
    for (const auto& e : fs::directory_iterator(own)) {
        stamped += e.path().filename().string().starts_with("common.log.1.");
        EXPECT_EQ(ownerOf(e.path()), user_->pw_uid) << e.path();
    }
    EXPECT_EQ(stamped, LoggerWatch::MAX_STAMPED_BACKUPS);
    service_.stopRequest();
}

// Sparse files far larger than any cap: one the service user rotated in its
// directory is never copied; the forwarding daemon's log, which the user
// holds open, is copied once and no further than its cap, its newest part.
TEST_F(logsWatchUser, SparseFilesFarLargerThanTheCapAreNeverCopiedWhole) {
    constexpr off_t huge = 256LL << 20;
    const fs::path own = own_;
    const int daemonLog = rootOpenedLog("cdev_agent.log", "cdev_agent is starting ...\n");
    UserChild child(*user_, [&](int n) {
        if (n == 1) {
            const int fd = ::open((own / "http_server.log.1").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
            const bool ok = fd >= 0 && ::ftruncate(fd, huge) == 0;
            if (fd >= 0) ::close(fd);
            return ok ? 0 : 1;
        }
        return ::ftruncate(daemonLog, huge) == 0 && ::write(daemonLog, "last\n", 5) == 5 ? 0 : 1;
    });
    ::close(daemonLog);
    ASSERT_EQ(child.run(1), 0);
    ASSERT_EQ(child.run(2), 0);

    start(utc(2024, 5, 1, 12, 0, 0));
    step(10);
    EXPECT_EQ(fs::file_size(own / "http_server.log.1.120000.2024-05-01"), static_cast<uintmax_t>(huge));
    EXPECT_EQ(ownerOf(own / "http_server.log.1.120000.2024-05-01"), user_->pw_uid);
    // No copy of it in the log directory (the daemon's log is the sparse one itself).
    for (const auto& e : fs::directory_iterator(logDir_)) {
        if (e.path() != own && e.path().filename() != "cdev_agent.log") {
            EXPECT_LT(fs::file_size(e.path()), static_cast<uintmax_t>(LoggerWatch::MAIN_LOG_CAP)) << e.path();
        }
    }

    passMidnightUpTo(8);
    // Its newest part: the daemon's last line at the end, the gap before it.
    const std::string copy = readFile(logDir_ / "cdev_agent.log.2024-05-01");
    ASSERT_EQ(copy.size(), static_cast<size_t>(LoggerWatch::MAIN_LOG_CAP));
    EXPECT_EQ(copy.substr(copy.size() - 5), "last\n");
    EXPECT_EQ(copy.find_first_not_of('\0'), copy.size() - 5);
    EXPECT_EQ(fs::file_size(logDir_ / "cdev_agent.log"), 0u);
    EXPECT_TRUE(capture_->has((logDir_ / "cdev_agent.log").string() + " held more than 20971520 bytes"));
    EXPECT_FALSE(capture_->has("Logger backup failed."));
    service_.stopRequest();
}

// Logs that no writer rotates grow past the day's cap: the forwarding
// daemon's, written by the service user through the descriptor root opened
// for it, and the manager's, written by root. The day's copy keeps their
// newest lines, exactly the last MAIN_LOG_CAP bytes, and the log is emptied.
TEST_F(logsWatchUser, DayCopyOfALogPastTheCapKeepsItsNewestLines) {
    auto lines = [](char tag, size_t bytes) {
        std::string s;
        char line[64];
        for (long i = 0; s.size() < bytes; ++i) {
            std::snprintf(line, sizeof line, "%c line %09ld of a log that never rotates\n", tag, i);
            s += line;
        }
        return s;
    };
    const std::string daemonText = lines('d', 30 << 20);
    const std::string managerText = lines('m', 30 << 20);
    const int daemonLog = rootOpenedLog("cdev_agent.log", "");
    UserChild child(*user_, [&](int) {
        size_t done = 0;
        while (done < daemonText.size()) {
            const ssize_t n = ::write(daemonLog, daemonText.data() + done, daemonText.size() - done);
            if (n <= 0) return 1;
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    ::close(daemonLog);
    ASSERT_EQ(child.run(1), 0);
    writeFile(logDir_ / "manager.log", managerText);

    start(utc(2024, 5, 1, 23, 59, 50));
    passMidnightUpTo(8);
    const struct {
        const char* log;
        const std::string& text;
    } cases[] = {{"cdev_agent.log", daemonText}, {"manager.log", managerText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const std::string copy = readFile(logDir_ / (std::string(c.log) + ".2024-05-01"));
        ASSERT_EQ(copy.size(), static_cast<size_t>(LoggerWatch::MAIN_LOG_CAP));
        EXPECT_TRUE(copy == c.text.substr(c.text.size() - copy.size())) << "not the newest part";
        EXPECT_EQ(fs::file_size(logDir_ / c.log), 0u);
        EXPECT_EQ(modeOf(logDir_ / (std::string(c.log) + ".2024-05-01")), 0400u);
        EXPECT_TRUE(capture_->has((logDir_ / c.log).string() + " held more than 20971520 bytes"));
    }
    EXPECT_FALSE(capture_->has("Logger backup failed."));
    service_.stopRequest();
}

// The service user holds a lock on the forwarding daemon's log across the
// change of day: the pass does not wait for it, goes on with the other logs
// and takes that log at the next pass, once the lock is gone.
TEST_F(logsWatchUser, LockHeldByTheServiceUserAcrossADayChangeIsNotWaitedFor) {
    const int daemonLog = rootOpenedLog("cdev_agent.log", std::string(50, 'd'));
    writeFile(logDir_ / "manager.log", std::string(50, 'm'));
    auto child = std::make_unique<UserChild>(*user_, [&](int) { return ::flock(daemonLog, LOCK_SH); });
    ::close(daemonLog);
    ASSERT_EQ(child->run(1), 0);

    start(utc(2024, 5, 1, 23, 59, 50));
    passMidnightUpTo(5);  // on cdev_agent.log, whose lock is taken
    const std::string left = (logDir_ / "cdev_agent.log").string() + " is locked by another process: it is left for the next pass.";
    for (int i = 0; i < 200 && !capture_->has(left) && !HasFatalFailure(); ++i) step(LoggerWatch::LOCK_STEP);
    ASSERT_TRUE(capture_->has(left));
    for (int i = 0; i < 3; ++i) step(1);
    EXPECT_EQ(readFile(logDir_ / "manager.log.2024-05-01"), std::string(50, 'm'));
    EXPECT_EQ(readFile(logDir_ / "cdev_agent.log"), std::string(50, 'd'));
    EXPECT_FALSE(fs::exists(logDir_ / "cdev_agent.log.2024-05-01"));
    size_t said = 0;
    for (const auto& l : capture_->lines()) said += l.find(left) != std::string::npos;
    EXPECT_EQ(said, 1u);

    // The lock is gone by the next change of day.
    child.reset();
    clock_->setNow(utc(2024, 5, 2, 23, 59, 55));
    step(10);
    step(60);
    for (int i = 0; i < 8; ++i) step(1);
    EXPECT_EQ(readFile(logDir_ / "cdev_agent.log.2024-05-02"), std::string(50, 'd'));
    EXPECT_EQ(fs::file_size(logDir_ / "cdev_agent.log"), 0u);
    service_.stopRequest();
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
        EXPECT_TRUE(LoggerWatch::moveLogContent(src, dst, c.replace, 64 << 20));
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

namespace {

// From here on every call that gives a file a name (link, rename) fails in
// this process with ENOSPC, as in a directory that can take no new entry.
// False where this cannot be arranged.
bool namingFailsFromNowOn() {
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
    const long calls[] = {SYS_link, SYS_linkat, SYS_rename, SYS_renameat, SYS_renameat2};
#elif defined(__aarch64__)
    const unsigned arch = AUDIT_ARCH_AARCH64;
    const long calls[] = {SYS_linkat, SYS_renameat, SYS_renameat2};
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    std::vector<sock_filter> prog{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long call : calls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(prog.size()), prog.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
}

}  // namespace

// The new ".1" copy of a capped log cannot be given its name: the previous
// ".1" stays as it was, the log keeps its lines, and nothing else is left.
TEST(logsWatchMove, FailedNamingOfTheNewCopyKeepsThePreviousOne) {
    TempDir tmp("olvu_watch_name");
    const std::string src = tmp.file("kmsg.log");
    const std::string dst = src + ".1";
    writeFile(src, std::string(4096, 'n') + "\n");
    writeFile(dst, "the previous copy\n");
    fs::permissions(dst, fs::perms::owner_read);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!namingFailsFromNowOn()) ::_exit(3);
        try {
            LoggerWatch::moveLogContent(src, dst, true, 1 << 20);
            ::_exit(1);  // it claims to have moved
        } catch (...) {
            ::_exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the move did not fail";
    EXPECT_EQ(readFile(dst), "the previous copy\n");
    EXPECT_EQ(readFile(src), std::string(4096, 'n') + "\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.dir())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kmsg.log", "kmsg.log.1"}));
}
