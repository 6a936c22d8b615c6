/*
 * Runs the cdev daemon as a real process and checks its start-up from outside: exit code, log,
 * stderr, process name and ids, and listening port. Each test builds a Daemon with its own root
 * and work directory and, where the daemon has to open a device, first serves that device from an
 * FwdBmc on a socket below the daemon's root. The serving comes before the start, so the device is
 * there when the daemon opens it. The cases cover normal start-up, bad arguments, a missing user
 * or log directory, a non-root start, and stop signals during start-up.
 */
#include <fcntl.h>

#include <sstream>

#include "CdevDaemon.h"

using namespace cdeve2e;

class cdevStartup : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the tests can dereference user without
    // a null check.
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the daemon must be started as root";
        user = testServiceUser();
        if (user == nullptr) GTEST_SKIP() << "cannot create the test user " << kTestUser;
    }
    const passwd *user = nullptr;
};

TEST_F(cdevStartup, DropsToServiceUserRenamesAndRetriesBind) {
    Daemon d;
    d.setUser(user->pw_name);
    fwd::FwdBmc bmc(fwd::Mode::Cdev);
    ASSERT_TRUE(bmc.serveSocket((d.root / "dev/net_cdev").string()));
    // take the first port so that the daemon has to move up
    uint16_t p = static_cast<uint16_t>(freeLoopbackPort());
    // A bound socket holds the port even without listen(), so it stays taken until the close at
    // the end of the test.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr *)&a, sizeof(a)), 0);
    // No bind_retry_count is given, so moving past the taken port relies on the daemon's default.
    ASSERT_TRUE(d.start({"/dev/net_cdev", std::to_string(p)}));
    uint16_t bound = d.waitPort();
    EXPECT_GT(bound, p);
    // The process name carries the port really bound, not the one asked for: with p = 5000 taken
    // and 5001 bound, "cdev.5001" and a newline.
    EXPECT_EQ(d.comm(), "cdev." + std::to_string(bound) + "\n");
    // The ids are read only after the switch is seen; an earlier read could still show root's.
    ASSERT_TRUE(d.waitUid(user->pw_uid));
    std::string uid = std::to_string(user->pw_uid), gid = std::to_string(user->pw_gid);
    // The four columns are the real, effective, saved and filesystem ids; a leftover root id in
    // any one of them would let the process regain privileges.
    EXPECT_EQ(d.statusField("Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(d.statusField("Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // No supplementary group of root's: the field lists group ids, each
    // followed by a space, so they are compared whole (the user's own group
    // may well be 990).
    const std::string groups = d.statusField("Groups");
    std::istringstream ids(groups);
    // An empty list passes too, as the loop then has nothing to compare.
    for (std::string id; ids >> id;) EXPECT_NE(id, "0") << "Groups: " << groups;
    EXPECT_TRUE(bmc.waitInit(3000));
    EXPECT_NE(d.logText().find("Open local server port " + std::to_string(bound) + " successfully."),
              std::string::npos);
    EXPECT_EQ(d.stop(), 0);
    close(busy);
}

TEST_F(cdevStartup, MissingServiceUserEndsTheDaemon) {
    Daemon d;
    d.setUser("no_such_user_here");
    fwd::FwdBmc bmc(fwd::Mode::Cdev);
    ASSERT_TRUE(bmc.serveSocket((d.root / "dev/net_cdev").string()));
    ASSERT_TRUE(d.start({"/dev/net_cdev", std::to_string(freeLoopbackPort())}));
    // The exit code is 0 here as well, so only the log line tells this end from a normal stop.
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_NE(d.logText().find("no_such_user_here is not exist."), std::string::npos);
}

TEST_F(cdevStartup, BadCommandLines) {
    // One command line and its expected traces. A retry count of 0 passes the argument check and
    // fails later at the socket, whereas -1 and 65536 are refused as arguments.
    struct Case {
        std::vector<std::string> args;
        const char *logLine;  // expected in the log, or null
        bool usage;
    } cases[] = {
        {{"/dev/net_cdev"}, nullptr, true},
        {{}, nullptr, true},
        {{"/dev/net_cdev", "1023"}, "'listen_port' is invalid.", false},
        {{"/dev/net_cdev", "65536"}, "'listen_port' is invalid.", false},
        {{"/dev/net_cdev", "80x"}, "'listen_port' is invalid.", false},
        {{"/dev/net_cdev", ""}, "'listen_port' is invalid.", false},
        {{"/dev/net_cdev", "5000", "-1"}, "'bind_retry_count' is invalid.", false},
        {{"/dev/net_cdev", "5000", "65536"}, "'bind_retry_count' is invalid.", false},
        {{"/dev/net_cdev", "5000", "0"}, "Failed to init socket server.", false},
        {{"/dev/net_cdev0", "5000", "1"}, "Failed to open /dev/net_cdev0, error code: ", false},
    };
    for (const auto &c : cases) {
        Daemon d;
        ASSERT_TRUE(d.start(c.args, false));
        EXPECT_EQ(d.waitExit(), 0);
        std::string err = d.stderrText();
        if (c.usage) {
            EXPECT_NE(err.find("usage: "), std::string::npos);
            EXPECT_NE(err.find(" <device> <listen_port> [bind_retry_count]\n"), std::string::npos);
        } else {
            // Outside the usage cases the reason goes to the log alone.
            EXPECT_EQ(err, "");
        }
        std::string log = d.logText();
        EXPECT_NE(log.find("cdev_agent is starting ..."), std::string::npos);
        if (c.logLine) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
        }
    }
}

TEST_F(cdevStartup, NotRootExits127WithoutLog) {
    Daemon d;
    ASSERT_TRUE(d.start({"/dev/net_cdev", "5000"}, false, user->pw_uid));
    EXPECT_EQ(d.waitExit(), 127);
    EXPECT_FALSE(fs::exists(d.workDir / "log/cdev_agent.log"));
}

TEST_F(cdevStartup, NoLogDirectoryRunsWithoutLog) {
    Daemon d;
    d.setUser(user->pw_name);
    // Removed before the start; the last check shows that the daemon does not create it again.
    fs::remove_all(d.workDir / "log");
    fwd::FwdBmc bmc(fwd::Mode::Usb);
    ASSERT_TRUE(bmc.serveSocket((d.root / "dev/lcd1").string()));
    ASSERT_TRUE(d.start({"/dev/lcd1", std::to_string(freeLoopbackPort())}));
    EXPECT_TRUE(bmc.waitInit(3000));
    EXPECT_EQ(d.stop(SIGINT), 0);
    EXPECT_FALSE(fs::exists(d.workDir / "log"));
}

// A stop signal that comes while the daemon is still starting its threads,
// dropping privileges or starting to listen: the signal thread and the main
// thread must not both tear down, and the daemon ends with 0, promptly.
// Under the thread checker a race in that window ends it with 66 instead.
TEST_F(cdevStartup, StopSignalDuringStartUpEndsCleanly) {
    struct Case {
        fwd::Mode mode;
        int sig;
        int delayUs;  // after the device is open
    };
    const Case cases[] = {
        {fwd::Mode::Cdev, SIGTERM, 0},   {fwd::Mode::Usb, SIGINT, 0},    {fwd::Mode::Cdev, SIGHUP, 300},
        {fwd::Mode::Usb, SIGTERM, 300},  {fwd::Mode::Cdev, SIGINT, 1500}, {fwd::Mode::Usb, SIGHUP, 1500},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.mode == fwd::Mode::Cdev ? "cdev" : "usb") + " signal " +
                           std::to_string(c.sig) + " after " + std::to_string(c.delayUs) + " us";
        Daemon d;
        d.setUser(user->pw_name);
        fwd::FwdBmc bmc(c.mode);
        std::string dev = c.mode == fwd::Mode::Cdev ? "/dev/net_cdev" : "/dev/lcd1";
        // The leading "/" is cut because joining an absolute path would discard d.root:
        // "/dev/lcd1" becomes "dev/lcd1" below it.
        ASSERT_TRUE(bmc.serveSocket((d.root / dev.substr(1)).string()));
        ASSERT_TRUE(d.start({dev, std::to_string(freeLoopbackPort())}));
        // The device is opened after the stop signals are taken over.
        std::string opened = "Open " + dev + " successfully";
        bool seen = false;
        // Polls every 200 us, for at least 1 s in all (5000 rounds); a coarser step would blur the
        // delays of 0, 300 and 1500 us.
        for (int i = 0; i < 5000 && !seen; i++) {
            seen = d.logText().find(opened) != std::string::npos;
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(seen) << what;
        std::this_thread::sleep_for(std::chrono::microseconds(c.delayUs));
        EXPECT_EQ(d.stop(c.sig), 0) << what;
        bmc.stop();
    }
}
