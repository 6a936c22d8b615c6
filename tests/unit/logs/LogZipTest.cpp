/*
 * Tests LogZip, which packs dated log backups, gathers them into period archives and keeps the log
 * directory under a size limit. The settings are read when a LogZip is constructed, so a test
 * writes archive.cfg first and makes a new object after changing it. Most tests set the clock to a
 * chosen day, lay out files whose names carry dates, call spaceRelease() directly and look at
 * names, modes and zip members. The last two go through startRequest() instead and move a manual
 * clock. The schedule is reached through static methods, so it belongs to the class and not to one
 * object.
 */
#include <sys/time.h>
#include <zip.h>

#include <map>

#include "tests/unit/logs/LogsTestSupport.h"

using namespace logstest;

namespace {

// Maps member names to their unpacked content and checks on the way that each member is deflated.
// A zip that cannot be opened gives an empty map, just as one without members does.
std::map<std::string, std::string> zipContent(const fs::path& path) {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // The size in the entry's record is the unpacked one, so a single read into this buffer
        // takes the whole member.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        out[st.name] = data;
    }
    zip_close(z);
    return out;
}

void setModDate(const fs::path& p, double wall) {
    // The first entry is the access time, the second the modification time; fractions of a second
    // are cut off.
    struct timeval tv[2] = {{static_cast<time_t>(wall), 0}, {static_cast<time_t>(wall), 0}};
    ::lutimes(p.c_str(), tv);
}

class logsZip : public LogsFixture {
protected:
    // Writes a complete set of settings in which `over` replaces values and `drop` leaves one key
    // out; an empty `drop` matches no key.
    void writeConfig(const std::map<std::string, std::string>& over = {}, const std::string& drop = "") {
        std::map<std::string, std::string> v = {{"logname", "common,service,http_server,bob"},
                                                {"sizezipMB", "5"},
                                                {"arclog", "common,service"},
                                                {"sizetotalMB", "500"},
                                                {"arcdays", "7"},
                                                {"timestart", "02:00:00"},
                                                {"intervalhour", "24"}};
        for (const auto& [k, val] : over) v[k] = val;
        std::string text = "[LogFileName]\n";
        // The keys are listed here because the map would give them in alphabetical order.
        for (const char* k : {"logname", "sizezipMB"})
            if (drop != k) text += std::string(k) + "=" + v[k] + "\n";
        text += "[OtherOptions]\n";
        for (const char* k : {"arclog", "sizetotalMB", "arcdays", "timestart", "intervalhour"})
            if (drop != k) text += std::string(k) + "=" + v[k] + "\n";
        writeFile(root_ / "config" / "archive.cfg", text);
    }
    // Ends in a slash, as lPath does, so file names can be appended directly.
    std::string dir() const { return logDir_.string() + "/"; }
};

TEST_F(logsZip, ReadsSettings) {
    // The blanks around the number must not matter: " 3 " becomes 3 * 1048576 = 3145728 bytes.
    writeConfig({{"sizezipMB", " 3 "}});
    LogZip z;
    EXPECT_TRUE(z.configured());
    EXPECT_EQ(z.lognameList, (std::vector<std::string>{"common", "service", "http_server", "bob"}));
    EXPECT_EQ(z.sizeZip, 3 * 1048576LL);
    EXPECT_EQ(z.sizeTotal, 500 * 1048576LL);
    EXPECT_EQ(z.arcDays, 7);
    EXPECT_EQ(z.intervalHour, 24);
    EXPECT_EQ(z.lPath, dir());
    EXPECT_EQ(z.cPath, (root_ / "config" / "archive.cfg").string());
}

TEST_F(logsZip, BadSettings) {
    // Missing file: nothing can be scheduled.
    {
        LogZip z;
        EXPECT_TRUE(capture_->has("read config failed."));
        EXPECT_THROW(z.startRequest(), std::runtime_error);
    }
    // Reading stops at the first key that is missing or bad, and keysRead counts those before it.
    // With a bad arcdays these are logname, sizezipMB, arclog and sizetotalMB, hence 4.
    struct Case {
        std::map<std::string, std::string> over;
        std::string drop;
        int keysRead;
    } cases[] = {
        {{}, "sizezipMB", 1},
        {{{"arcdays", "seven"}}, "", 4},
        {{{"timestart", "2 o'clock"}}, "", 5},
        {{}, "intervalhour", 6},
        {{{"intervalhour", "0"}}, "", 6},
    };
    for (const auto& c : cases) {
        writeConfig(c.over, c.drop);
        LogZip z;
        EXPECT_EQ(z.keysRead(), c.keysRead) << c.drop;
        EXPECT_TRUE(capture_->has("Init config failed"));
        // Six keys reach as far as the start time, which is enough to schedule a first run; only
        // the interval for later runs is lacking.
        if (c.keysRead < 6) {
            EXPECT_THROW(z.startRequest(), std::runtime_error);
        }
    }
}

TEST_F(logsZip, FirstRunDelay) {
    writeConfig();
    LogZip z;
    // The run is due 60 s after timestart. At 23:00:00 it is 3 hours to 02:00:00, so the delay is
    // 10800 + 60 = 10860 s.
    struct {
        double now;
        double delay;
    } cases[] = {
        {utc(2024, 5, 1, 1, 59, 0), 120},           // 02:01:00 today
        {utc(2024, 5, 1, 2, 0, 0), 86400 + 60},     // equal: tomorrow
        {utc(2024, 5, 1, 23, 0, 0), 3 * 3600 + 60},  // after: tomorrow
        {utc(2024, 5, 1, 0, 0, 0), 2 * 3600 + 60},
    };
    for (const auto& c : cases) EXPECT_EQ(z.firstRunDelay(c.now), c.delay) << c.now;
    // Surrounding white space is ignored: 3600 + 2 * 60 + 3 = 3723. All three parts are required.
    EXPECT_EQ(LogZip::time2Second(" 01:02:03\n"), 3723);
    EXPECT_THROW(LogZip::time2Second("1:2"), std::invalid_argument);
}

TEST_F(logsZip, PackToLogPath) {
    writeFile(logDir_ / "a.txt", "alpha");
    // The target is given without its ending, and ".zip" is added to it. The result pairs a status
    // code with a message, and the packed source file is removed.
    Json ret = LogZip::packtoLgPath(dir() + "a.txt", "a.txt", dir() + "pack");
    EXPECT_EQ(ret, Json::array({200, "Pack " + dir() + "a.txt into " + dir() + "pack.zip successfully."}));
    EXPECT_FALSE(fs::exists(logDir_ / "a.txt"));
    EXPECT_EQ(modeOf(logDir_ / "pack.zip"), 0400u);
    // Appends to the existing zip.
    writeFile(logDir_ / "b.txt", "beta");
    // The zip is already read-only here; it has to take the new member and be 0400 again
    // afterwards.
    EXPECT_EQ(LogZip::packtoLgPath(dir() + "b.txt", "b.txt", dir() + "pack")[0], 200);
    EXPECT_EQ(zipContent(logDir_ / "pack.zip"), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
    EXPECT_EQ(modeOf(logDir_ / "pack.zip"), 0400u);
    // A missing file: the error pair, the zip unchanged and still read-only.
    ret = LogZip::packtoLgPath(dir() + "c.txt", "c.txt", dir() + "pack");
    EXPECT_EQ(ret, Json::array({400, "Pack file:" + dir() + "c.txt has exception."}));
    EXPECT_TRUE(capture_->has("Pack file:" + dir() + "c.txt has exception."));
    EXPECT_EQ(zipContent(logDir_ / "pack.zip").size(), 2u);
    EXPECT_EQ(modeOf(logDir_ / "pack.zip"), 0400u);
    // A broken zip is not replaced, and the file stays.
    writeFile(logDir_ / "broken.zip", "not a zip");
    writeFile(logDir_ / "d.txt", "delta");
    // The source may go only once it is packed, so a failure has to leave both files with their
    // old content.
    EXPECT_EQ(LogZip::packtoLgPath(dir() + "d.txt", "d.txt", dir() + "broken")[0], 400);
    EXPECT_EQ(readFile(logDir_ / "d.txt"), "delta");
    EXPECT_EQ(readFile(logDir_ / "broken.zip"), "not a zip");
}

TEST_F(logsZip, YesterdaysBackups) {
    writeConfig();
    // Today is 2 May, so the backups dated 2024-05-01 are the ones to handle.
    useClock(utc(2024, 5, 2, 2, 1, 0), true);
    const std::string mib(1048576, 'm');
    writeFile(logDir_ / "common.log.2024-05-01", mib);                  // alone and small: stays
    writeFile(logDir_ / "service.log.1.240000.2024-05-01", mib);        // alone and small: moved
    writeFile(logDir_ / "http_server.log.1.240000.2024-05-01", std::string(6 * 1048576, 'h'));  // too big: zipped
    writeFile(logDir_ / "bob.log.1.142501.2024-05-01", "one");          // two of them: zipped
    writeFile(logDir_ / "bob.log.1.240000.2024-05-01", "two");
    writeFile(logDir_ / "bob.log.1.240000.2024-04-30", "older");        // another day: left
    // Set to a mode other than 0400, so that the check below can tell a file left alone from one
    // that was moved and made read-only.
    fs::permissions(logDir_ / "common.log.2024-05-01", fs::perms::owner_read | fs::perms::owner_write);

    LogZip z;
    z.spaceRelease();
    EXPECT_EQ(z.today, "2024-05-02");
    EXPECT_EQ(modeOf(logDir_ / "common.log.2024-05-01"), 0600u);
    EXPECT_EQ(readFile(logDir_ / "service.log.2024-05-01"), mib);
    EXPECT_EQ(modeOf(logDir_ / "service.log.2024-05-01"), 0400u);
    EXPECT_FALSE(fs::exists(logDir_ / "service.log.1.240000.2024-05-01"));
    // A single backup is zipped as well once it exceeds sizezipMB: 6 MiB against a limit of 5.
    auto http = zipContent(logDir_ / "http_server.log.2024-05-01.zip");
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http["http_server.log.1.240000.2024-05-01"].size(), 6u * 1048576u);
    EXPECT_FALSE(fs::exists(logDir_ / "http_server.log.1.240000.2024-05-01"));
    EXPECT_EQ(zipContent(logDir_ / "bob.log.2024-05-01.zip"),
              (std::map<std::string, std::string>{{"bob.log.1.142501.2024-05-01", "one"},
                                                  {"bob.log.1.240000.2024-05-01", "two"}}));
    EXPECT_EQ(modeOf(logDir_ / "bob.log.2024-05-01.zip"), 0400u);
    EXPECT_TRUE(fs::exists(logDir_ / "bob.log.1.240000.2024-04-30"));

    // A later run adds to the dated zip of the same day.
    writeFile(logDir_ / "bob.log.1.180000.2024-05-01", "three");
    writeFile(logDir_ / "bob.log.1.190000.2024-05-01", "four");
    z.spaceRelease();
    EXPECT_EQ(zipContent(logDir_ / "bob.log.2024-05-01.zip").size(), 4u);
}

TEST_F(logsZip, PeriodArchive) {
    writeConfig();
    // With arcdays at 7, a run on 15 May archives 2 to 8 May, both days included. The files dated
    // 1 and 9 May lie just outside.
    useClock(utc(2024, 5, 15, 2, 1, 0), true);
    writeFile(logDir_ / "common.log.2024-05-02", "first day");
    writeFile(logDir_ / "service.log.2024-05-08", "last day");
    writeFile(logDir_ / "x", "zipped day");
    // The member name is separate from the source path, so the plain file "x" can stand in for a
    // backup of 5 May and yield a real zip for that day.
    ASSERT_EQ(LogZip::packtoLgPath(dir() + "x", "service.log.1.240000.2024-05-05", dir() + "service.log.2024-05-05")[0], 200);
    writeFile(logDir_ / "common.log.2024-05-01", "before");  // outside the period
    writeFile(logDir_ / "common.log.2024-05-09", "after");
    writeFile(logDir_ / "bob.log.2024-05-03", "not archived");

    LogZip z;
    z.spaceRelease();
    fs::path arc = logDir_ / "Arc-2024-05-02to2024-05-08.zip";
    auto members = zipContent(arc);
    EXPECT_EQ(members.size(), 3u);
    EXPECT_EQ(members["common.log.2024-05-02"], "first day");
    EXPECT_EQ(members["service.log.2024-05-08"], "last day");
    // A day that is already zipped goes in as a zip within the archive and is not unpacked.
    EXPECT_EQ(members.count("service.log.2024-05-05.zip"), 1u);
    EXPECT_EQ(modeOf(arc), 0400u);
    // The archive is put together as temp.zip, which must be gone once the archive has its final
    // name.
    EXPECT_FALSE(fs::exists(logDir_ / "temp.zip"));
    EXPECT_FALSE(fs::exists(logDir_ / "common.log.2024-05-02"));
    EXPECT_FALSE(fs::exists(logDir_ / "service.log.2024-05-05.zip"));
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.2024-05-01"));
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.2024-05-09"));
    EXPECT_TRUE(fs::exists(logDir_ / "bob.log.2024-05-03"));
    EXPECT_TRUE(capture_->has("Log archive zip created."));
}

TEST_F(logsZip, NoArchiveWithoutTriggerOrWithZeroDays) {
    writeConfig({{"arcdays", "0"}});
    useClock(utc(2024, 5, 15, 2, 1, 0), true);
    // Files for today and tomorrow are there so that a period of zero days would have something to
    // pick up.
    writeFile(logDir_ / "common.log.2024-05-15", "x");
    writeFile(logDir_ / "common.log.2024-05-16", "x");
    LogZip().spaceRelease();
    writeConfig();
    // 3 May lies inside the period of 2 to 8 May, but nothing exists for its first day, and
    // without that no archive is begun.
    writeFile(logDir_ / "common.log.2024-05-03", "no trigger on the 2nd");
    LogZip().spaceRelease();
    for (const auto& e : fs::directory_iterator(logDir_)) EXPECT_EQ(e.path().filename().string().find("Arc-"), std::string::npos);
    EXPECT_FALSE(fs::exists(logDir_ / "temp.zip"));
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.2024-05-03"));
}

TEST_F(logsZip, ExistingArchiveLeavesFilesInTempAndNextPeriodGetsOnlyItsOwn) {
    writeConfig();
    auto clock = useClock(utc(2024, 5, 15, 2, 1, 0), true);
    // Not a real zip on purpose: its text shows afterwards whether the existing archive was
    // touched.
    writeFile(logDir_ / "Arc-2024-05-02to2024-05-08.zip", "already made");
    writeFile(logDir_ / "common.log.2024-05-02", "period one");
    LogZip z;
    z.spaceRelease();
    EXPECT_TRUE(capture_->has("Archive zip already exists, packed to temp.zip"));
    EXPECT_EQ(readFile(logDir_ / "Arc-2024-05-02to2024-05-08.zip"), "already made");
    EXPECT_FALSE(fs::exists(logDir_ / "common.log.2024-05-02"));
    EXPECT_EQ(zipContent(logDir_ / "temp.zip"), (std::map<std::string, std::string>{{"common.log.2024-05-02", "period one"}}));

    // A week later: the new archive holds its own period only.
    clock->setNow(utc(2024, 5, 22, 2, 1, 0));
    writeFile(logDir_ / "common.log.2024-05-09", "period two");
    writeFile(logDir_ / "service.log.2024-05-15", "period two end");
    // temp.zip still holds the first period at this point. The new archive must not take over that
    // content, and temp.zip must keep it.
    z.spaceRelease();
    EXPECT_EQ(zipContent(logDir_ / "Arc-2024-05-09to2024-05-15.zip"),
              (std::map<std::string, std::string>{{"common.log.2024-05-09", "period two"},
                                                  {"service.log.2024-05-15", "period two end"}}));
    EXPECT_EQ(modeOf(logDir_ / "Arc-2024-05-09to2024-05-15.zip"), 0400u);
    EXPECT_EQ(zipContent(logDir_ / "temp.zip"), (std::map<std::string, std::string>{{"common.log.2024-05-02", "period one"}}));
    EXPECT_EQ(modeOf(logDir_ / "temp.zip"), 0400u);
}

TEST_F(logsZip, SizeLimitDeletesOneOldestArchivePerRun) {
    writeConfig({{"sizetotalMB", "1"}});
    useClock(utc(2024, 6, 1, 2, 1, 0), true);
    // One byte over the limit of 1 MiB, so the directory stays too large whichever archives are
    // deleted.
    writeFile(logDir_ / "big", std::string(1048577, 'b'));
    const char* arcs[] = {"Arc-2024-05-16to2024-05-22.zip", "Arc-2024-05-02to2024-05-08.zip", "Arc-2024-05-09to2024-05-15.zip"};
    double dates[] = {utc(2024, 5, 30), utc(2024, 5, 16), utc(2024, 5, 23)};
    // The list is out of order on purpose: by date the oldest is arcs[1], then arcs[2], then
    // arcs[0].
    for (int i = 0; i < 3; ++i) {
        writeFile(logDir_ / arcs[i], "a");
        fs::permissions(logDir_ / arcs[i], fs::perms::owner_read);
        // Set last, because writing the file would renew its modification time.
        setModDate(logDir_ / arcs[i], dates[i]);
    }
    LogZip z;
    z.spaceRelease();
    // The list was made before the deletion and still counts the archive that has just gone.
    EXPECT_EQ(z.arcList.size(), 3u);
    EXPECT_FALSE(fs::exists(logDir_ / arcs[1]));
    EXPECT_TRUE(fs::exists(logDir_ / arcs[0]));
    EXPECT_TRUE(fs::exists(logDir_ / arcs[2]));
    EXPECT_TRUE(capture_->has(std::string("Archive ") + arcs[1] + " has been deleted."));
    // Someone else removes the next one; the run deletes the last.
    fs::remove(logDir_ / arcs[2]);
    z.spaceRelease();
    EXPECT_FALSE(fs::exists(logDir_ / arcs[0]));
    // No archive is left now. Ordinary files are not deleted to get below the limit, so the run
    // only reports it.
    z.spaceRelease();
    EXPECT_TRUE(capture_->has("Log exceeded but no archive file."));
    EXPECT_TRUE(fs::exists(logDir_ / "big"));
}

TEST_F(logsZip, ScheduledRunsAndStop) {
    writeConfig();
    useClock(utc(2024, 5, 2, 1, 59, 0), false);
    writeFile(logDir_ / "common.log.1.240000.2024-05-01", "yesterday");
    LogZip z;
    z.startRequest();
    EXPECT_EQ(LogZip::scheduleState(), "first");
    waitForWaits(1);
    // The first run is due at 02:01:00, 120 s after the start. One second earlier no thread may
    // wake, hence the count of 0 new waits.
    step(119, 0);
    EXPECT_TRUE(fs::exists(logDir_ / "common.log.1.240000.2024-05-01"));
    step(1);  // 02:01:00: the run, then the wait for the next one
    // The step returned once the thread was parked again, so the run's file work is finished and
    // can be checked.
    EXPECT_EQ(readFile(logDir_ / "common.log.2024-05-01"), "yesterday");
    EXPECT_EQ(LogZip::scheduleState(), "next");
    EXPECT_TRUE(capture_->has("Space release run successfully"));
    step(24 * 3600);  // the next run
    EXPECT_EQ(LogZip::scheduleState(), "next");
    LogZip::stopRequest();
    EXPECT_TRUE(capture_->has("LogZip stopped successfully, request data:None."));
    EXPECT_EQ(LogZip::scheduleState(), "idle");
    LogZip::stopRequest();
    EXPECT_TRUE(capture_->has("LogZip already stopped."));
    // Stopping before the first run.
    z.startRequest();
    LogZip::stopRequest();
    EXPECT_TRUE(capture_->has("LogZip stopped successfully."));
}

TEST_F(logsZip, WithoutIntervalOnlyTheFirstRunTakesPlace) {
    writeConfig({}, "intervalhour");
    useClock(utc(2024, 5, 2, 2, 0, 0), false);
    LogZip z;
    z.startRequest();
    waitForWaits(1);
    // It is exactly timestart, so the first run is due a day and 60 s later. A step() would not
    // do, since no second wait follows this run.
    clock_->advance(86400 + 60);
    // The thread finishes in real time, so the state is polled; the limit of 20000 rounds only
    // keeps a failure from hanging the test.
    for (int i = 0; i < 20000 && LogZip::scheduleState() != "idle"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(LogZip::scheduleState(), "idle");
    EXPECT_EQ(clock_->waits(), 1);
}

}  // namespace
