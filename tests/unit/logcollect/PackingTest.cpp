// The "Olvu" archive: what it takes, in which order, and how the size cap is
// kept (backup archive, skip of large archives, cut of the crossing file).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <set>

#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/LogZip.h"
#include "lib/common/log/LoggerWatch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RootTools.h"
#include "tests/support/UserChild.h"
#include "tests/unit/logcollect/LogCollectFixture.h"

namespace {

class logcollectPacking : public LogCollectTest {
protected:
    void SetUp() override {
        LogCollectTest::SetUp();
        std::filesystem::create_directories(LogCollect::collectPath());
    }
    // A collector with a cap (MiB) that packs into collect/<base>.zip.
    std::shared_ptr<Linux::LogCollect> collector(long long capMib) {
        auto c = std::make_shared<Linux::LogCollect>();
        c->setAttr("MaxLogSizeMib", capMib);
        return c;
    }
    std::string archive() const { return LogCollect::collectPath() + "/OlvuLog-test.zip"; }
    std::string backup() const { return LogCollect::collectPath() + "/OlvuLog-test.bak.zip"; }
    // Bytes that deflate cannot shrink.
    static std::string noise(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    }
};

}  // namespace

TEST_F(logcollectPacking, HistoryOrderUnderACap) {
    const std::vector<std::string> in{
        "service.log.2024-03-01",       "common.log.1.101500.2024-03-01", "common.log.2024-03-01",
        "common.log.1.231000.2024-03-01", "bob.log.2024-03-02.zip",       "Arc-2024-01-01to2024-01-07.zip",
        "Arc-2024-02-01to2024-02-07.zip", "runlog.1.000001.2024-02-28",   "common.log.notes",
        "Arc-broken",
    };
    EXPECT_EQ(LogCollect::sortLogList(in), (std::vector<std::string>{
                                               "bob.log.2024-03-02.zip",
                                               "common.log.2024-03-01",
                                               "common.log.1.231000.2024-03-01",
                                               "common.log.1.101500.2024-03-01",
                                               "service.log.2024-03-01",
                                               "runlog.1.000001.2024-02-28",
                                               "Arc-2024-02-01to2024-02-07.zip",
                                               "Arc-2024-01-01to2024-01-07.zip",
                                           }));
    EXPECT_THROW(LogCollect::sortLogList({"other.log.2024-01-01"}), std::invalid_argument);
}

TEST_F(logcollectPacking, WithoutCapEverythingInListOrder) {
    logFile("common.log", 3000, 'a');
    logFile("service.log.1", 2000, 'b');
    logFile("runlog", 100, 'c');
    logFile("common.log.2024-01-02", 500, 'd');
    logFile("common.log.old", 500, 'e');
    logFile("bob.log.2024-01-01", 500, 'f');
    logFile("Arc-2023-12-01to2023-12-07.zip", 500, 'g');
    logFile("unrelated.txt", 500, 'h');
    // Logs of the agent that a collection does not take.
    for (const char* other : {"cdev_agent.log", "cdev_agent.log.2024-01-02", "Vemo_event.log", "kmsg.log",
                              "manager.log", "tcp_relay.log", "udp_relay.log", "Vemo_current_alert"})
        logFile(other, 100, 'i');
    std::filesystem::create_directories(path("log/http_server.log.1"));
    write("log/tasks/backup/6001.zip", "task backup");

    auto c = collector(0);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
    auto members = zipMembers(archive());
    EXPECT_EQ(names(members), (std::vector<std::string>{"common.log", "service.log.1", "runlog",
                                                         "common.log.2024-01-02", "common.log.old",
                                                         "bob.log.2024-01-01", "Arc-2023-12-01to2023-12-07.zip",
                                                         "6001.zip"}));
    EXPECT_EQ(members[0].second, read("log/common.log"));
    EXPECT_EQ(modeOf(archive()), 0400u);
    EXPECT_FALSE(std::filesystem::exists(backup()));
    // Only the archive is left in the working directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(LogCollect::collectPath()),
                            std::filesystem::directory_iterator()),
              1);
}

// Links planted in the log directory (which the service user can write) are
// neither followed as directories nor packed as files.
TEST_F(logcollectPacking, LinksInTheLogDirectoryAreNotFollowed) {
    write("secret/shadow", "root-only secret");
    write("secret/6002.zip", "foreign backup");
    logFile("common.log", 100, 'a');
    std::filesystem::create_symlink(path("secret/shadow"), path("log/service.log.1"));
    std::filesystem::create_symlink(path("secret/shadow"), path("log/common.log.2024-01-02"));
    std::filesystem::create_directories(path("log/tasks"));
    std::filesystem::create_directory_symlink(path("secret"), path("log/tasks/backup"));

    auto c = collector(0);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
    auto members = zipMembers(archive());
    EXPECT_EQ(names(members), (std::vector<std::string>{"common.log"}));
    for (const auto& m : members) EXPECT_EQ(m.second.find("secret"), std::string::npos) << m.first;
}

// The logs of the service user's own directory follow root's current logs,
// under its directory's name; a link planted there is not followed.
TEST_F(logcollectPacking, ServiceUserLogsArePackedUnderTheirDirectory) {
    write("secret/shadow", "root-only secret");
    logFile("http_server.log", 100, 'a');
    write("log/service_user/http_server.log", "lines of the service user");
    write("log/service_user/common.log.1", "rotated by the service user");
    std::filesystem::create_symlink(path("secret/shadow"), path("log/service_user/common.log"));

    auto c = collector(0);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
    auto members = zipMembers(archive());
    EXPECT_EQ(names(members), (std::vector<std::string>{"http_server.log", "service_user/common.log.1",
                                                         "service_user/http_server.log"}));
    EXPECT_EQ(members[2].second, "lines of the service user");
    for (const auto& m : members) EXPECT_EQ(m.second.find("secret"), std::string::npos) << m.first;
}

// A link on the way to the task backups ("tasks" itself a link): nothing
// below it is listed or packed.
TEST_F(logcollectPacking, LinkOnTheWayToTheTaskBackupsIsNotFollowed) {
    write("secret/backup/6002.zip", "foreign backup");
    logFile("common.log", 100, 'a');
    std::filesystem::create_directory_symlink(path("secret"), path("log/tasks"));

    auto c = collector(0);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
    EXPECT_EQ(names(zipMembers(archive())), (std::vector<std::string>{"common.log"}));
}

TEST_F(logcollectPacking, EmptyOrIrrelevantLogDirectory) {
    EXPECT_EQ(collector(0)->collectOlvuLog("OlvuLog-test"),
              Json::array({200, path("log") + " is empty."}));
    write("log/unrelated.txt", "x");
    EXPECT_EQ(collector(0)->collectOlvuLog("OlvuLog-test"),
              Json::array({200, "There is no log file need to collect."}));
    EXPECT_FALSE(std::filesystem::exists(archive()));
}

TEST_F(logcollectPacking, CapSmallerThanCommonLogKeepsItsNewestPart) {
    // 3 MiB that deflate cannot shrink below the 1 MiB cap.
    write("log/common.log", noise(3 * 1048576, 7));
    logFile("service.log", 1000);
    auto c = collector(1);
    Json r = c->collectOlvuLog("OlvuLog-test");
    EXPECT_EQ(r, Json::array({200, "Collect log completely."}));
    auto members = zipMembers(archive());
    ASSERT_EQ(names(members), std::vector<std::string>{"common.log"});
    const std::string original = read("log/common.log");
    const std::string& kept = members[0].second;
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), original.size());
    EXPECT_EQ(original.substr(original.size() - kept.size()), kept);
    // Estimated from its own ratio: close to the cap, not far above it.
    EXPECT_LE(sizeOf(archive()), 1048576 + 4096);
    EXPECT_EQ(c->attrOr("doneFlag"), true);
}

TEST_F(logcollectPacking, CrossingFileIsCutAndEarlierFilesStay) {
    logFile("common.log", 200000, 'a');
    write("log/service.log", noise(2 * 1048576, 3));
    logFile("runlog", 1000, 'r');
    auto c = collector(1);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log completely."}));
    auto members = zipMembers(archive());
    ASSERT_EQ(names(members), (std::vector<std::string>{"common.log", "service.log"}));
    EXPECT_EQ(members[0].second, read("log/common.log"));
    const std::string original = read("log/service.log");
    EXPECT_EQ(original.substr(original.size() - members[1].second.size()), members[1].second);
    EXPECT_LE(sizeOf(archive()), 1048576 + 4096);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(logcollectPacking, LargeArchiveIsSkippedAndSmallerOnesFollow) {
    logFile("common.log", 1000);
    write("log/Arc-2024-02-01to2024-02-07.zip", noise(2 * 1048576, 5));
    write("log/Arc-2024-01-01to2024-01-07.zip", noise(1000, 6));
    logFile("service.log.2024-02-08", 1000);
    auto c = collector(1);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
    EXPECT_EQ(names(zipMembers(archive())), (std::vector<std::string>{"common.log", "service.log.2024-02-08",
                                                                     "Arc-2024-01-01to2024-01-07.zip"}));
    // Below the cap a backup of the last archive is kept.
    EXPECT_EQ(sizeOf(backup()), sizeOf(archive()));
    EXPECT_EQ(c->attrOr("doneFlag"), false);
}

TEST_F(logcollectPacking, ArchiveReachingTheCapExactlyEndsPackingWithoutCut) {
    // Find the content size whose archive is exactly 1 MiB (incompressible
    // data grows the archive byte for byte).
    const std::string scratch = path("scratch");
    std::filesystem::create_directories(scratch);
    auto zipSize = [&](size_t n) {
        std::filesystem::remove(scratch + "/t.zip");
        std::ofstream(scratch + "/common.log", std::ios::binary) << noise(n, 9);
        LogZip::packtoLgPath(scratch + "/common.log", "common.log", scratch + "/t");
        return sizeOf(scratch + "/t.zip");
    };
    long long n = 1048576 - 200;
    for (int i = 0; i < 6; ++i) {
        long long s = zipSize(static_cast<size_t>(n));
        if (s == 1048576) break;
        n += 1048576 - s;
    }
    ASSERT_EQ(zipSize(static_cast<size_t>(n)), 1048576);
    write("log/common.log", noise(static_cast<size_t>(n), 9));
    logFile("service.log", 100);
    auto c = collector(1);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log completely."}));
    auto members = zipMembers(archive());
    ASSERT_EQ(names(members), std::vector<std::string>{"common.log"});
    EXPECT_EQ(members[0].second, read("log/common.log"));
    EXPECT_EQ(sizeOf(archive()), 1048576);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

// The service user's files are its own to shape: a sparse log of 1 GiB (a
// few blocks on disk) is copied only up to the cap of that log, or the
// collection's when smaller, and only its newest part; a second link to
// another file is not taken.
TEST_F(logcollectPacking, ServiceUserFilesAreCopiedUpToTheCapAndOnlyWithOneLink) {
    const passwd* user = testServiceUser();
    if (!user) GTEST_SKIP() << "needs root and a test account";
    const std::string dir = path("log/service_user");
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), user->pw_uid, user->pw_gid), 0);
    const std::string newest = "the newest line of the service user\n";
    const long long huge = 1LL << 30;
    {
        UniqueFd fd(::open((dir + "/common.log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::fchown(fd.get(), user->pw_uid, user->pw_gid), 0);
        ASSERT_EQ(::pwrite(fd.get(), newest.data(), newest.size(), huge - static_cast<long long>(newest.size())),
                  static_cast<ssize_t>(newest.size()));
    }
    write("log/root_only", "root's own lines");
    ASSERT_EQ(::link(path("log/root_only").c_str(), (dir + "/common.log.1").c_str()), 0);

    const struct {
        long long capMib;
        long long copied;  // bytes of the service user's log in the archive
    } cases[] = {{1, 1048576}, {0, LogCollect::USER_LOG_CAP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capMib);
        std::filesystem::remove_all(LogCollect::collectPath());
        std::filesystem::create_directories(LogCollect::collectPath());
        Json r = collector(c.capMib)->collectOlvuLog("OlvuLog-test");
        EXPECT_EQ(r[0], 200) << r;
        // Read only what is small enough to read.
        int err = 0;
        zip_t* z = zip_open(archive().c_str(), ZIP_RDONLY, &err);
        ASSERT_NE(z, nullptr);
        EXPECT_LT(zip_name_locate(z, "service_user/common.log.1", 0), 0) << "a second link was taken";
        zip_stat_t st;
        const bool found = zip_stat(z, "service_user/common.log", 0, &st) == 0;
        zip_close(z);
        ASSERT_TRUE(found);
        ASSERT_EQ(static_cast<long long>(st.size), c.copied);
        std::string kept;
        for (const auto& m : zipMembers(archive()))
            if (m.first == "service_user/common.log") kept = m.second;
        EXPECT_EQ(kept.substr(kept.size() - newest.size()), newest);
        EXPECT_EQ(kept.find_first_not_of('\0'), kept.size() - newest.size());
        if (c.capMib > 0) {
            EXPECT_LE(sizeOf(archive()), c.capMib * 1048576);
        }
    }
}

namespace {

// The service user's directory with files of that user's own. Today is
// 2026-12-16 on the wall clock.
class logcollectUserHistory : public logcollectPacking {
protected:
    void SetUp() override {
        logcollectPacking::SetUp();
        user_ = testServiceUser();
        if (!user_) GTEST_SKIP() << "needs root and a test account";
        std::filesystem::create_directories(path("log/service_user"));
        ASSERT_EQ(::chown(path("log/service_user").c_str(), user_->pw_uid, user_->pw_gid), 0);
        struct tm noon {};
        noon.tm_year = 2026 - 1900;
        noon.tm_mon = 11;
        noon.tm_mday = 16;
        noon.tm_hour = 12;
        clock->setNow(static_cast<double>(::timegm(&noon)));
    }
    // A file of the service user in its directory; with `sparse` it claims
    // that many bytes more, which it does not hold on disk.
    void userFile(const std::string& name, const std::string& content, off_t sparse = 0) {
        const std::string p = path("log/service_user/" + name);
        UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        ASSERT_GE(fd.get(), 0) << p;
        ASSERT_EQ(::fchown(fd.get(), user_->pw_uid, user_->pw_gid), 0);
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        if (sparse > 0) {
            ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(content.size()) + sparse), 0);
        }
    }
    // Lines of the common logger that hold every one of `needles`.
    static size_t linesWith(const LogCapture& logs, const std::vector<std::string>& needles) {
        size_t n = 0;
        for (const auto& l : logs.lines()) {
            bool all = true;
            for (const auto& needle : needles) all = all && l.find(needle) != std::string::npos;
            n += all;
        }
        return n;
    }
    std::string userRead(const std::string& name) { return read("log/service_user/" + name); }
    const passwd* user_ = nullptr;
};

}  // namespace

// The history the housekeeping keeps in the service user's directory (its
// stamped backups and day copies) is packed after all of root's, by the same
// order rules; a name of any other form there, a date that is no real day
// up to today, a link or a file with a second link is not taken.
TEST_F(logcollectUserHistory, BackupsAndDayCopiesArePackedAfterRootsInOrderAndOnlyByTheirNames) {
    write("secret/shadow", "root-only secret");
    logFile("http_server.log", 100, 'a');
    logFile("common.log.2026-12-14", 100, 'b');
    userFile("http_server.log", "current lines\n");
    userFile("http_server.log.1.093000.2026-12-15", "morning rotation\n");
    userFile("http_server.log.1.231500.2026-12-15", "evening rotation\n");
    userFile("http_server.log.2026-12-15", "lines of the 15th\n");
    userFile("common.log.2026-12-14", "lines of the 14th\n");
    // Forged: not a name the housekeeping makes, not a day that has been,
    // or not a plain file.
    for (const char* forged :
         {"http_server.log.2026-12-15.evil", "http_server.log.1.12345.2026-12-15", "http_server.log.old",
          "http_server.log.1.093000.2026-12-15x", "common.log.2026-12-14\n", "other.log.2026-12-15",
          "Arc-2026-12-01to2026-12-07.zip", "runlog.1.000000.2026-1-115", "http_server.log.9999-99-99",
          "http_server.log.2026-12-17", "http_server.log.2026-02-30", "common.log.1.120000.2027-01-01",
          "common.log.2026-13-01", "service.log.2026-00-10", "bob.log.1.120000.2026-11-31"})
        userFile(forged, "forged\n");
    std::filesystem::create_symlink(path("secret/shadow"), path("log/service_user/common.log.2026-12-13"));
    ASSERT_EQ(::link(path("secret/shadow").c_str(), path("log/service_user/service.log.2026-12-13").c_str()), 0);

    const struct {
        long long capMib;
        std::vector<std::string> order;
    } cases[] = {
        // Root's, then the service user's: current logs, then history
        // prefix by prefix.
        {0,
         {"http_server.log", "common.log.2026-12-14", "service_user/http_server.log",
          "service_user/common.log.2026-12-14", "service_user/http_server.log.1.093000.2026-12-15",
          "service_user/http_server.log.1.231500.2026-12-15", "service_user/http_server.log.2026-12-15"}},
        // Under a cap the history is newest day first, then priority, then
        // latest time.
        {100,
         {"http_server.log", "common.log.2026-12-14", "service_user/http_server.log",
          "service_user/http_server.log.2026-12-15", "service_user/http_server.log.1.231500.2026-12-15",
          "service_user/http_server.log.1.093000.2026-12-15", "service_user/common.log.2026-12-14"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capMib);
        std::filesystem::remove_all(LogCollect::collectPath());
        std::filesystem::create_directories(LogCollect::collectPath());
        EXPECT_EQ(collector(c.capMib)->collectOlvuLog("OlvuLog-test"),
                  Json::array({200, "Collect log successfully."}));
        auto members = zipMembers(archive());
        EXPECT_EQ(names(members), c.order);
        for (const auto& m : members) {
            EXPECT_EQ(m.second.find("forged"), std::string::npos) << m.first;
            EXPECT_EQ(m.second.find("secret"), std::string::npos) << m.first;
            if (m.first.rfind("service_user/", 0) == 0) {
                EXPECT_EQ(m.second, userRead(m.first.substr(13))) << m.first;
            }
        }
    }
}

// The service user names a file with a day still to come (or none at all),
// which would sort before every real day: under a cap root's logs and both
// of root's history files are packed first, the service user's files get
// what is left, and such names are never taken.
TEST_F(logcollectUserHistory, RootsHistoryIsPackedBeforeTheServiceUsersAndNoDayToComeIsTaken) {
    logFile("common.log", 1000, 'a');
    logFile("http_server.log.2026-12-14", 1000, 'b');
    logFile("http_server.log.1.120000.2026-12-13", 1000, 'c');
    for (const char* future : {"http_server.log.9999-99-99", "http_server.log.2026-12-17",
                               "http_server.log.1.000000.2027-01-01", "common.log.2026-02-30"})
        userFile(future, noise(2 * 1048576, 13));
    userFile("http_server.log.2026-12-15", noise(2 * 1048576, 17));

    const struct {
        long long capMib;
        const char* result;
        std::vector<std::string> order;
    } cases[] = {
        {1,
         "Collect log completely.",
         {"common.log", "http_server.log.2026-12-14", "http_server.log.1.120000.2026-12-13",
          "service_user/http_server.log.2026-12-15"}},
        {0,
         "Collect log successfully.",
         {"common.log", "http_server.log.1.120000.2026-12-13", "http_server.log.2026-12-14",
          "service_user/http_server.log.2026-12-15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capMib);
        std::filesystem::remove_all(LogCollect::collectPath());
        std::filesystem::create_directories(LogCollect::collectPath());
        EXPECT_EQ(collector(c.capMib)->collectOlvuLog("OlvuLog-test"), Json::array({200, c.result}));
        auto members = zipMembers(archive());
        ASSERT_EQ(names(members), c.order);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(members[i].second, read("log/" + members[i].first));
        // What the cap left: the newest part of the service user's file.
        const std::string original = userRead("http_server.log.2026-12-15");
        const std::string& kept = members[3].second;
        ASSERT_GT(kept.size(), 0u);
        EXPECT_EQ(original.substr(original.size() - kept.size()), kept);
        if (c.capMib > 0) {
            EXPECT_LE(sizeOf(archive()), c.capMib * 1048576 + 4096);
        }
    }
}

// Many history names of one log in the service user's directory, each a
// sparse file: only as many as root keeps of its own backups of a log are
// taken, the newest by the day and time in their names; another log's few
// names are all taken.
TEST_F(logcollectUserHistory, AtMostAsManyNamesPerLogAsRootKeepsAreTakenTheNewest) {
    std::set<std::string> newest;
    for (int day = 1; day <= 30; ++day) {
        char stamped[64], dated[64];
        std::snprintf(stamped, sizeof stamped, "common.log.1.120000.2026-11-%02d", day);
        std::snprintf(dated, sizeof dated, "common.log.2026-11-%02d", day);
        userFile(stamped, "the backup of a day\n", 256 << 10);
        userFile(dated, "the copy of a day\n", 256 << 10);
        if (day > 30 - static_cast<int>(LoggerWatch::MAX_STAMPED_BACKUPS) / 2) {
            newest.insert(std::string("service_user/") + stamped);
            newest.insert(std::string("service_user/") + dated);
        }
    }
    userFile("http_server.log.2026-11-02", "few\n", 256 << 10);
    userFile("http_server.log.1.080000.2026-11-01", "few\n", 256 << 10);
    ASSERT_EQ(newest.size(), LoggerWatch::MAX_STAMPED_BACKUPS);

    for (long long capMib : {0LL, 100LL}) {
        SCOPED_TRACE(capMib);
        std::filesystem::remove_all(LogCollect::collectPath());
        std::filesystem::create_directories(LogCollect::collectPath());
        EXPECT_EQ(collector(capMib)->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
        std::set<std::string> common;
        size_t other = 0;
        for (const auto& name : names(zipMembers(archive()))) {
            if (name.rfind("service_user/common.log.", 0) == 0)
                common.insert(name);
            else
                other += name.rfind("service_user/http_server.log.", 0) == 0;
        }
        EXPECT_EQ(common, newest);
        EXPECT_EQ(other, 2u);
    }
}

// A process of the service user holds a write lease on one of its files,
// which makes any other open of it fail at once, or a file goes away
// between the listing and the open: that file is left out with one line
// and the collection goes on.
TEST_F(logcollectUserHistory, FileThatCannotBeOpenedIsLeftOutWithOneLineAndTheRestIsPacked) {
    logFile("common.log", 1000, 'a');
    logFile("common.log.2026-12-14", 1000, 'b');
    userFile("http_server.log.2026-12-15", "lines of the 15th\n");
    const std::string leased = path("log/service_user/http_server.log");
    std::filesystem::permissions(root_, std::filesystem::perms(0711));  // the user's way to its directory
    UserChild child(*user_, [leased](int) {
        ::signal(SIGIO, SIG_IGN);  // told of the break, it keeps its lease
        {
            UniqueFd w(::open(leased.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
            if (w.get() < 0 || ::write(w.get(), "current lines\n", 14) != 14) return 1;
        }
        static int held = -1;
        held = ::open(leased.c_str(), O_RDONLY | O_CLOEXEC);
        return held >= 0 && ::fcntl(held, F_SETLEASE, F_WRLCK) == 0 ? 0 : 2;
    });
    ASSERT_EQ(child.run(1), 0);

    auto logs = LogCapture::onCommonLogger();
    for (long long capMib : {0LL, 1LL}) {
        SCOPED_TRACE(capMib);
        logs->clear();
        std::filesystem::remove_all(LogCollect::collectPath());
        std::filesystem::create_directories(LogCollect::collectPath());
        EXPECT_EQ(collector(capMib)->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log successfully."}));
        EXPECT_EQ(names(zipMembers(archive())),
                  (std::vector<std::string>{"common.log", "common.log.2026-12-14",
                                            "service_user/http_server.log.2026-12-15"}));
        EXPECT_EQ(linesWith(*logs, {leased, "ignore"}), 1u);
    }

    // Gone between the listing and the open: of the service user's, and of
    // root's own.
    for (const std::string gone : {"service_user/http_server.log.2026-12-14", "common.log.2026-12-13"}) {
        SCOPED_TRACE(gone);
        logs->clear();
        Json r = collector(0)->packLog(gone, path("log/" + gone), "OlvuLog-test");
        EXPECT_EQ(r[0], CommonMethods::IGNORE_ERROR) << r;
        EXPECT_EQ(linesWith(*logs, {path("log/" + gone), "ignore"}), 1u);
    }
    Logger::resetForTest();
}

// Under a cap the service user's history takes what fits: the file that
// crosses the cap keeps its newest part and nothing follows it.
TEST_F(logcollectUserHistory, UnderACapOnlyWhatFitsIsPacked) {
    userFile("http_server.log.2026-12-15", "lines of the 15th\n");
    userFile("http_server.log.1.120000.2026-12-15", noise(2 * 1048576, 11));
    userFile("common.log.2026-12-14", "lines of the 14th\n");

    auto c = collector(1);
    EXPECT_EQ(c->collectOlvuLog("OlvuLog-test"), Json::array({200, "Collect log completely."}));
    auto members = zipMembers(archive());
    ASSERT_EQ(names(members), (std::vector<std::string>{"service_user/http_server.log.2026-12-15",
                                                         "service_user/http_server.log.1.120000.2026-12-15"}));
    EXPECT_EQ(members[0].second, "lines of the 15th\n");
    const std::string original = userRead("http_server.log.1.120000.2026-12-15");
    const std::string& kept = members[1].second;
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), original.size());
    EXPECT_EQ(original.substr(original.size() - kept.size()), kept);
    EXPECT_LE(sizeOf(archive()), 1048576 + 4096);
    EXPECT_EQ(c->attrOr("doneFlag"), true);
}
