/*
 * Tests the daemon's basic services: parsing numbers, reading and setting process names, writing
 * the log and looking up the service user. Some results depend on process-wide state such as
 * g_log_dir and the CDEV_HOST_ROOT variable, so the tests that change these set them again before
 * they end. Input files live in temporary directories, and LogCapture gives access to the text
 * logged during a test.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CdevTestUtil.h"

using namespace cdevtest;

// The default comes back unless the whole text is a number within the limits. Leading blanks and a
// plus sign are accepted, a trailing blank or letter is not, and a number too large for an int
// gives the default instead of a wrapped value.
TEST(cdevFrame, ParseIntInRange) {
    struct Case {
        const char *text;
        int min, max, dflt, want;
    } cases[] = {
        {"2000", 1024, 65535, -1, 2000}, {" 2000", 1024, 65535, -1, 2000}, {"+2000", 1024, 65535, -1, 2000},
        {"1023", 1024, 65535, -1, -1},   {"65536", 1024, 65535, -1, -1},   {"80x", 1024, 65535, -1, -1},
        {"", 1024, 65535, -1, -1},       {nullptr, 0, 65535, 7, 7},        {"0", 0, 65535, -1, 0},
        {"-5", -10, 10, 0, -5},          {"2000 ", 1024, 65535, -1, -1},  {"99999999999999999999", 0, 10, 3, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_int_in_range(c.text, c.min, c.max, c.dflt), c.want) << (c.text ? c.text : "(null)");
}

TEST(cdevFrame, ReadCommFromFile) {
    TempDir d;
    auto p = d.path / "comm";
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before it is read.
        std::ofstream(p) << "cdev_agent\n";
    }
    char buf[20] = {};
    EXPECT_EQ(read_comm_from_file(p.c_str(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "cdev_agent");
    {
        std::ofstream(p) << "0123456789abcdefghijXYZ";
    }
    // Eight bytes hold seven characters and the terminator. A longer name is cut to fit and still
    // counts as success.
    char small[8] = {};
    EXPECT_EQ(read_comm_from_file(p.c_str(), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "0123456");
    EXPECT_EQ(read_comm_from_file((d.path / "missing").c_str(), buf, sizeof(buf)), -1);
}

TEST(cdevFrame, LogLineFormatAndThreshold) {
    LogCapture log;
    LOG_INFO("hello %d\n", 42);
    std::string t = log.text();
    EXPECT_NE(t.find(" is starting ...\n"), std::string::npos);
    // "[sec.nsec][pid,tid] func,line -> text"
    EXPECT_NE(t.find("] " + std::string("TestBody") + ","), std::string::npos);
    EXPECT_NE(t.find(" -> hello 42\n"), std::string::npos);
    EXPECT_EQ(t[0], '[');
    struct stat st;
    ASSERT_EQ(stat(log.logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(get_log(0), nullptr);
    close_log();
    EXPECT_EQ(get_log(2), nullptr);
}

// The agent's housekeeping copies and empties the daemon's log under an
// exclusive lock: a line written meanwhile waits for it and lands after the
// emptying, never in between (where it would be lost).
TEST(cdevFrame, LogLineWaitsForTheMoveOfItsFile) {
    LogCapture log;
    const int mover = open(log.logPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mover, 0);
    // A flock lock belongs to the open file description, so this one, from a separate open, also
    // holds off a writer in the same process.
    ASSERT_EQ(flock(mover, LOCK_EX), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        LOG_INFO("written during the move\n");
        written = true;
    });
    // The move's copy takes its time; the writer reaches its line meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written.load());
    ASSERT_EQ(ftruncate(mover, 0), 0);  // the copy is made: the file is emptied
    // Unlocking has to come before the join: the writer is blocked until the lock is released, and
    // joining first would hang.
    flock(mover, LOCK_UN);
    writer.join();
    close(mover);
    EXPECT_NE(log.text().find(" -> written during the move\n"), std::string::npos) << log.text();
}

TEST(cdevFrame, LogRefusesSymlinkAndMissingDirectory) {
    TempDir d;
    char comm[32] = {};
    read_comm_from_file("/proc/self/comm", comm, sizeof(comm));
    auto target = d.path / "target";
    std::ofstream(target) << "";
    // The log file is named after the process, so the link must carry that same name to stand in
    // the way of init_log.
    std::filesystem::create_symlink(target, d.path / (std::string(comm) + ".log"));
    std::string dir = d.path.string();
    g_log_dir = dir.c_str();
    EXPECT_EQ(init_log(0), -1);
    EXPECT_EQ(get_log(2), nullptr);
    std::string missing = (d.path / "nope").string();
    g_log_dir = missing.c_str();
    EXPECT_EQ(init_log(0), -1);
    // Leaves the global on a literal, since dir and missing end with this test.
    g_log_dir = "./log";
    EXPECT_EQ(readFile(target), "");
}

// The key is all the text before the equals sign and must match to the last character, blanks
// included. The first match wins, and root is the answer when there is no match or no file.
TEST(cdevFrame, ServiceUserKeyMatchedExactly) {
    TempDir d;
    std::filesystem::create_directories(d.path / "opt/olvu/config");
    setenv("CDEV_HOST_ROOT", d.path.c_str(), 1);
    auto ini = d.path / "opt/olvu/config/Olvu.ini";
    struct Case {
        const char *content;
        const char *want;
    } cases[] = {
        {"[Olvu_System]\nOlvu_user=svc\n", "svc"},
        {"Olvu_user=svc", "svc"},                        // no final line break
        {"Olvu_user = svc\n", "root"},                   // blanks around '='
        {"Olvu_user_x=svc\n", "root"},                   // longer key
        {"Olvu=svc\n", "root"},                          // leading part of the key
        {"=svc\n", "root"},                              // empty key
        {"#Olvu_user=svc\nOlvu_user=b c\n", "b c"},      // comment skipped, blanks kept
        {"noequals\nOlvu_user=first\nOlvu_user=second\n", "first"},
        {"Olvu_user=svc\r\n", "svc"},
    };
    for (const auto &c : cases) {
        // The file is rewritten for each case and looked up afresh, so a result kept from an
        // earlier case would fail here.
        std::ofstream(ini, std::ios::trunc) << c.content;
        EXPECT_STREQ(get_ini_Olvu_user(), c.want) << c.content;
    }
    std::filesystem::remove(ini);
    EXPECT_STREQ(get_ini_Olvu_user(), "root");
    unsetenv("CDEV_HOST_ROOT");
}

TEST(cdevFrame, ProcessNameFromPort) {
    // Linux keeps a name per thread, so the name is read back in the thread that set it. The
    // result cdev.5001 has 9 characters and fits the limit of 15.
    std::thread t([] {
        EXPECT_EQ(change_my_exe_name("cdev_agent", 5001), 0);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_STREQ(name, "cdev.5001");
    });
    t.join();
}

TEST(cdevFrame, DefaultHooksAreReplacedByTheDaemon) {
    // The daemon defines every hook; the framework's defaults never run.
    LogCapture log;
    node *n = alloc_node(-1, -1);
    connection_rejected(n);  // no io_buf: nothing to tell the BMC
    free_node(n);
    EXPECT_FALSE(log.has("Default action"));
}
