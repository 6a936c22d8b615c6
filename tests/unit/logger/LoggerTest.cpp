/*
 * Exercises logger set-up, record formatting, file rotation and syslog forwarding against real
 * files and a real UDP socket. The LoggerTest fixture gives a test a private directory tree with
 * its own config, points the project path at it and resets the process-wide logger. The test then
 * writes any further ini or JSON text, calls Logger::initLogger, logs, and reads back the files or
 * datagrams. That order matters: a successful set-up makes later ones do nothing until
 * Logger::resetForTest. Tests that depend on time put a FakeClock into Clock, which TearDown takes
 * out again. The last test stands outside the fixture and drives a RotatingFileHandler in a child
 * process of another user.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/time/Clock.h"
#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UserChild.h"

namespace fs = std::filesystem;

namespace {

// Counts line ends, not lines: a last line without '\n' is left out, so a torn final record would
// show up as one too few.
size_t countLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A UDP listener on an ephemeral loopback port standing in for syslog.
class UdpListener {
public:
    // sin_port stays 0 from the zeroed address, so bind lets the kernel pick a free port and
    // getsockname then tells which one. Test runs in parallel therefore don't collide, but the
    // port is known only after construction and has to be written into syslog.ini before the
    // logger is set up.
    UdpListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{5, 0};  // guards against a hang only
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpListener() { ::close(fd_); }
    int port() const { return port_; }
    // Takes one datagram per call, in the order they were queued. After five seconds without one,
    // recv fails and the text "<nothing>" comes back, so a comparison fails with a readable value
    // instead of blocking the run. The buffer is larger than the biggest UDP payload over IPv4, so
    // nothing is cut off.
    std::string receive() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The file names are relative and end up under root_. There is no entry for httpLogger, so its
// records go through root and meet root's WARNING level; commonLogger and nicErrorLogger have
// "propagate" false and write only to their own handler.
const char* kConfig = R"({
  "formatters": {"standard": {"format": "%(levelname)s %(name)s %(filename)s[%(funcName)s %(lineno)d] %(message)s"}},
  "handlers": {
    "commonFile": {"class": "RotatingFileHandler", "filename": "log/common.log", "maxBytes": 1000000, "backupCount": 3,
                   "formatter": "standard"},
    "nicFile": {"class": "FileHandler", "filename": "log/nicErrorStatistics.log", "formatter": "standard"}
  },
  "loggers": {
    "root": {"level": "WARNING", "handlers": ["commonFile"]},
    "commonLogger": {"level": "DEBUG", "handlers": ["commonFile"], "propagate": false},
    "nicErrorLogger": {"level": "INFO", "handlers": ["nicFile"], "propagate": false}
  }
})";

// Owns one temporary tree per test. The logger, the clock and the working directory belong to the
// whole process, so anything a test changes in them must be undone in TearDown or it leaks into
// the next test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept because Logger::initLogger changes the working directory to the project path.
        cwd_ = fs::current_path();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/olvu_log_XXXXXX";
        root_ = fs::path(mkdtemp(tmpl));
        fs::create_directories(root_ / "config");
        std::ofstream(root_ / "config" / "logging.cfg") << kConfig;
        // Syslog is off by default here; tests that want it replace the whole file before they
        // call initLogger.
        setOlvuIni("Olvu_syslog=false\n");
        CommonMethods::setProjectAbsolutePath(root_.string());
        Logger::resetForTest();
    }
    void TearDown() override {
        // The reset comes before the tree is deleted, so no configured handler is left pointing at
        // files in it.
        Logger::resetForTest();
        Clock::set(std::make_shared<SystemClock>());
        // After a set-up the process stands inside root_. If it stayed there, the directory would
        // be deleted under it and fs::current_path() in the next SetUp would fail.
        fs::current_path(cwd_);
        fs::remove_all(root_);
    }
    // Each call truncates the file, so body replaces the earlier settings and doesn't add to them.
    // The temporary stream is closed at the end of the statement, which means the text is on disk
    // before a following initLogger reads it.
    void setOlvuIni(const std::string& body) { std::ofstream(root_ / "config" / "Olvu.ini") << "[Olvu_System]\n" << body; }
    void setSyslogIni(const std::string& body) { std::ofstream(root_ / "config" / "syslog.ini") << "[Olvu_syslog]\n" << body; }
    fs::path cwd_;
    fs::path root_;
};

}  // namespace

TEST_F(LoggerTest, LoggingBeforeSetUpGoesToStderr) {
    ::testing::internal::CaptureStderr();
    // Without a configuration there is still a threshold: DEBUG is dropped, while WARNING reaches
    // standard error as level and message.
    LOG_DEBUG(Logger::getCommonLogger(), "not shown");
    LOG_WARNING(Logger::getKmsgLogger(), "early warning");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("not shown"), std::string::npos);
    EXPECT_NE(err.find("WARNING early warning"), std::string::npos);
    EXPECT_FALSE(Logger::isInitialized());
}

TEST_F(LoggerTest, RecordsCarryUnitFunctionAndLine) {
    Logger::initLogger();
    EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(root_));
    // The expected number is taken from the position of this statement: the INFO call must stay on
    // the very next line and the DEBUG call on the one after it. A comment or blank line put
    // between them makes the test fail.
    int line = __LINE__ + 1;
    LOG_INFO(Logger::getCommonLogger(), "hello");
    LOG_DEBUG(Logger::getCommonLogger(), "details");
    LOG_INFO(Logger::getHttpLogger(), "to root? no: below WARNING");
    LOG_ERROR(Logger::getHttpLogger(), "propagated");
    // Called without a macro, the method must still record the caller's file and function, which
    // the check on nicErrorStatistics.log below relies on.
    Logger::getNicErrorLogger().info("direct call");
    std::string common = readFile(root_ / "log" / "common.log");
    EXPECT_NE(common.find("INFO commonLogger LoggerTest.cpp[TestBody " + std::to_string(line) + "] hello\n"),
              std::string::npos);
    EXPECT_NE(common.find("DEBUG commonLogger LoggerTest.cpp[TestBody " + std::to_string(line + 1) + "] details\n"),
              std::string::npos);
    EXPECT_EQ(common.find("below WARNING"), std::string::npos);
    EXPECT_NE(common.find("ERROR httpLogger LoggerTest.cpp[TestBody"), std::string::npos);
    EXPECT_NE(readFile(root_ / "log" / "nicErrorStatistics.log").find("INFO nicErrorLogger LoggerTest.cpp[TestBody"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "log" / "common.log").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. What remains must be exactly 0640: the
    // owner writes, the group reads, others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, ExceptionRecordsCarryTheErrorText) {
    Logger::initLogger();
    try {
        throw std::runtime_error("disk gone");
    } catch (...) {
        // The exception has no name in a catch (...) block, so the macro has to fetch its type and
        // text itself from the exception being handled. It works only inside a handler.
        LOG_EXCEPTION(Logger::getCommonLogger(), "Read failed.");
    }
    std::string common = readFile(root_ / "log" / "common.log");
    EXPECT_NE(common.find("ERROR commonLogger LoggerTest.cpp[TestBody"), std::string::npos);
    EXPECT_NE(common.find("Read failed.\nTraceback: std::runtime_error: disk gone\n"), std::string::npos);
}

TEST_F(LoggerTest, FirstSetUpWins) {
    std::ofstream(root_ / "config" / "other.cfg")
        << R"({"handlers": {"o": {"class": "FileHandler", "filename": "log/other.log"}},
              "loggers": {"commonLogger": {"level": "DEBUG", "handlers": ["o"]}}})";
    // The default config is loaded first, so the second call must neither open other.log nor
    // replace the handlers of commonLogger.
    Logger::initLogger();
    Logger::initLogger("./config/other.cfg");
    LOG_INFO(Logger::getCommonLogger(), "where");
    EXPECT_FALSE(fs::exists(root_ / "log" / "other.log"));
    EXPECT_NE(readFile(root_ / "log" / "common.log").find("where"), std::string::npos);
}

TEST_F(LoggerTest, BadConfigurationFailsAndLeavesRegistryUnconfigured) {
    // One text for each way to fail: no JSON at all, an unknown handler class, a logger naming a
    // handler that isn't defined, an unknown level, and valid JSON whose top level is an array
    // instead of an object.
    const char* bad[] = {
        "not json",
        R"({"handlers": {"x": {"class": "SocketHandler"}}})",
        R"({"loggers": {"commonLogger": {"handlers": ["missing"]}}})",
        R"({"loggers": {"commonLogger": {"level": "LOUD"}}})",
        R"([1, 2])",
    };
    for (const char* text : bad) {
        std::ofstream(root_ / "config" / "bad.cfg") << text;
        EXPECT_THROW(Logger::initLogger("config/bad.cfg"), std::runtime_error) << text;
        // Checked after every failure, because a registry left marked as initialised would turn
        // the later correct call into a no-op.
        EXPECT_FALSE(Logger::isInitialized());
    }
    EXPECT_THROW(Logger::initLogger("config/absent.cfg"), std::runtime_error);
    Logger::initLogger();  // a later call tries again
    EXPECT_TRUE(Logger::isInitialized());
}

TEST_F(LoggerTest, SizeRotationNaming) {
    std::ofstream(root_ / "config" / "small.cfg")
        << R"({"handlers": {"f": {"class": "RotatingFileHandler", "filename": "log/common.log",
                                  "maxBytes": 100, "backupCount": 3}},
              "formatters": {}, "loggers": {"commonLogger": {"level": "INFO", "handlers": ["f"], "propagate": false}}})";
    Logger::initLogger("config/small.cfg");
    // With the message alone a record is exactly 40 characters and a line end, which the rotation
    // arithmetic below depends on.
    LogFormatter plain("%(message)s");
    Logger::getCommonLogger().handlers()[0]->setFormatter(plain);
    // Two records take 82 bytes; a third would make 123, over the limit of 100, so the file is
    // rotated before that record is written. Ten records fill five files, and with backupCount 3
    // only the current one and three backups remain, so a and b are gone.
    for (int i = 0; i < 10; ++i) LOG_INFO(Logger::getCommonLogger(), std::string(40, static_cast<char>('a' + i)));
    // 41 bytes a record, two records a file: j i | h g | f e | d c, the rest dropped.
    fs::path log = root_ / "log";
    EXPECT_EQ(readFile(log / "common.log"), std::string(40, 'i') + "\n" + std::string(40, 'j') + "\n");
    EXPECT_EQ(readFile(log / "common.log.1"), std::string(40, 'g') + "\n" + std::string(40, 'h') + "\n");
    EXPECT_EQ(readFile(log / "common.log.3"), std::string(40, 'c') + "\n" + std::string(40, 'd') + "\n");
    EXPECT_FALSE(fs::exists(log / "common.log.4"));
}

// A process that gives up root carries on in a directory of its own: every
// file handler writes and rotates there from the move on; a file that cannot
// be opened there is named and its handler keeps writing where it did.
TEST_F(LoggerTest, FilesMoveToAnotherDirectoryAndRotateThere) {
    std::ofstream(root_ / "config" / "small.cfg")
        << R"({"handlers": {"f": {"class": "RotatingFileHandler", "filename": "log/common.log",
                                  "maxBytes": 100, "backupCount": 3},
                            "h": {"class": "RotatingFileHandler", "filename": "log/http_server.log"}},
              "formatters": {}, "loggers": {"commonLogger": {"level": "INFO", "handlers": ["f"], "propagate": false},
                                           "httpLogger": {"level": "INFO", "handlers": ["h"], "propagate": false},
                                           "root": {"level": "INFO", "handlers": ["f"]}}})";
    // Handler "f" serves both commonLogger and root, yet the list of failed files below names
    // common.log once: the move works on handlers, not on loggers.
    Logger::initLogger("config/small.cfg");
    LogFormatter plain("%(message)s");
    Logger::getCommonLogger().handlers()[0]->setFormatter(plain);
    Logger::getHttpLogger().handlers()[0]->setFormatter(plain);
    const fs::path log = root_ / "log";
    Logger::getCommonLogger().info("before");
    // The target directory doesn't exist and isn't created by the move. The result holds the
    // current paths of the files that could not be moved, and an empty list means that all went
    // over.
    EXPECT_EQ(Logger::moveFilesTo((log / "missing").string()),
              (std::vector<std::string>{(log / "common.log").string(), (log / "http_server.log").string()}));
    Logger::getCommonLogger().info("still here");
    fs::create_directories(log / "own");
    EXPECT_TRUE(Logger::moveFilesTo((log / "own").string()).empty());
    // The moved handler keeps its limit of 100 bytes: a and b fill 82 bytes of the new file, and c
    // pushes them into own/common.log.1. The old file keeps just the two lines written before the
    // move.
    for (int i = 0; i < 3; ++i) Logger::getCommonLogger().info(std::string(40, static_cast<char>('a' + i)));
    Logger::getHttpLogger().info("http");
    EXPECT_EQ(readFile(log / "common.log"), "before\nstill here\n");
    EXPECT_EQ(readFile(log / "own/common.log.1"), std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n");
    EXPECT_EQ(readFile(log / "own/common.log"), std::string(40, 'c') + "\n");
    EXPECT_EQ(readFile(log / "own/http_server.log"), "http\n");
    EXPECT_FALSE(fs::exists(log / "http_server.log.1"));
}

// A message is written on one line whatever it holds: control bytes and
// bytes that are not UTF-8 become "\xNN"; text stays as it is.
TEST_F(LoggerTest, MessagesStayOnOneLine) {
    LogFormatter plain("%(levelname)s %(message)s");
    struct Case {
        std::string message;
        std::string line;
    };
    // The expected texts contain a literal backslash, an x and two hex digits, four characters for
    // one byte. Tab and carriage return are escaped like the line end, and so is the escape byte
    // that starts terminal colour codes. The two-byte UTF-8 letter passes unchanged. In "\xff
    // byte" the space matters, since C++ would draw directly following hex digits into the escape.
    const Case cases[] = {
        {"Destination:https://x/\n2026-01-01 00:00:00,000 INFO forged", "INFO Destination:https://x/\\x0a2026-01-01 00:00:00,000 INFO forged"},
        {"a\rb\tc\x1b[0m", "INFO a\\x0db\\x09c\\x1b[0m"},
        {"bad \xff byte", "INFO bad \\xff byte"},
        {"plain text \u00e9", "INFO plain text \u00e9"},
    };
    for (const auto& c : cases) {
        LogRecord rec;
        rec.level = LogLevel::INFO;
        rec.message = c.message;
        EXPECT_EQ(plain.format(rec), c.line);
    }
}

// The trace of a failure is outside text too (a message that quotes an
// archive member name, a tool's output): it is escaped as messages are and
// stays one line after the record's own.
TEST_F(LoggerTest, ExceptionTracesStayOnOneLine) {
    LogFormatter plain("%(levelname)s %(message)s");
    struct Case {
        std::string trace;
        std::string text;
    };
    // The line end between "Failed." and "Traceback" is put in by the formatter and stays a real
    // one; only those inside the trace text are escaped. A reader can therefore count on at most
    // one extra line per record.
    const Case cases[] = {
        {"Traceback: std::runtime_error: bad member a\n2026-01-01 00:00:00,000 INFO forged",
         "INFO Failed.\nTraceback: std::runtime_error: bad member a\\x0a2026-01-01 00:00:00,000 INFO forged"},
        {"Traceback: std::runtime_error: x\ry\x1b[0m", "INFO Failed.\nTraceback: std::runtime_error: x\\x0dy\\x1b[0m"},
        {"Traceback: std::runtime_error: bad \xff byte", "INFO Failed.\nTraceback: std::runtime_error: bad \\xff byte"},
        {"Traceback: std::runtime_error: disk gone", "INFO Failed.\nTraceback: std::runtime_error: disk gone"},
    };
    for (const auto& c : cases) {
        LogRecord rec;
        rec.level = LogLevel::INFO;
        rec.message = "Failed.";
        rec.trace = c.trace;
        EXPECT_EQ(plain.format(rec), c.text);
    }
    // Through the logger: a failure text with a line end.
    Logger::initLogger();
    try {
        // The same rule checked end to end, with a line end inside what(): the forged second line
        // must appear as \x0a within the trace line.
        throw std::runtime_error("member ../x\nINFO forged");
    } catch (...) {
        LOG_EXCEPTION(Logger::getCommonLogger(), "Unpack failed.");
    }
    std::string common = readFile(root_ / "log" / "common.log");
    EXPECT_NE(common.find("Unpack failed.\nTraceback: std::runtime_error: member ../x\\x0aINFO forged\n"),
              std::string::npos)
        << common;
}

TEST_F(LoggerTest, ReopensAFileMovedAway) {
    Logger::initLogger();
    LOG_INFO(Logger::getCommonLogger(), "first");
    // A rename leaves an open descriptor attached to the moved file. The handler therefore has to
    // notice that its path no longer leads to the file it holds and open a new one before it
    // writes "second".
    fs::rename(root_ / "log" / "common.log", root_ / "log" / "common.log.moved");
    LOG_INFO(Logger::getCommonLogger(), "second");
    EXPECT_NE(readFile(root_ / "log" / "common.log").find("second"), std::string::npos);
    EXPECT_EQ(readFile(root_ / "log" / "common.log.moved").find("second"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersLoseNothing) {
    Logger::initLogger();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Thread number and counter make every text different, so no line is folded into a
            // "repeated" summary. At roughly 60 bytes a line the total stays far below maxBytes,
            // so no rotation moves lines out of the file that is counted.
            for (int i = 0; i < 500; ++i) LOG_INFO(Logger::getCommonLogger(), "t" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    // 4 threads times 500 records; a lost or merged line would change the number of line ends.
    EXPECT_EQ(countLines(readFile(root_ / "log" / "common.log")), 2000u);
}

TEST_F(LoggerTest, SyslogForwarding) {
    // Has to exist before syslog.ini is written, because the ini takes its port from here.
    UdpListener udp;
    setOlvuIni("Olvu_syslog=True\n");
    setSyslogIni("port=" + std::to_string(udp.port()) + "\ntype=user\nhost=127.0.0.1\n");
    Logger::initLogger();
    // Set-up announces syslog use with a record of its own. It must be read off first, or it would
    // be taken for the answer to "hello".
    std::string first = udp.receive();
    // The number in brackets is facility times 8 plus severity: user is 1 and INFO is 6, so 1 * 8
    // + 6 = 14. Below, WARNING (4) gives 12, CRITICAL (2) gives 10 and ERROR (3) gives 11.
    EXPECT_EQ(first.rfind("<14>Olvu: commonLogger INFO Logger.cpp[handleSyslogHandler ", 0), 0u) << first;
    EXPECT_NE(first.find("] Olvu syslog use, port:" + std::to_string(udp.port()) + ", type:user.\0"),
              std::string::npos);

    // As above, the number is tied to the next line, so nothing may be put between this statement
    // and the log call.
    int line = __LINE__ + 1;
    LOG_INFO(Logger::getCommonLogger(), "hello");
    // The datagram ends with a NUL byte. It is appended as a one-character string because a NUL
    // inside a plain literal would end the conversion to std::string and vanish from the
    // comparison.
    EXPECT_EQ(udp.receive(),
              std::string("<14>Olvu: commonLogger INFO LoggerTest.cpp[TestBody ") + std::to_string(line) + "] hello" +
                  std::string(1, '\0'));

    // Not forwarded: DEBUG, records marked unSyslog, and the other loggers.
    LOG_DEBUG(Logger::getCommonLogger(), "debug");
    LOG_INFO_NOSYSLOG(Logger::getCommonLogger(), "local only");
    Logger::getServiceLogger().warning("also local", Logger::unSyslog);
    LOG_ERROR(Logger::getNicErrorLogger(), "nic");
    LOG_ERROR(Logger::getAlertLogger(), "alert");
    LOG_ERROR(Logger::getCliLogger(), "cli");
    LOG_ERROR(Logger::getKmsgLogger(), "kmsg");
    LOG_WARNING(Logger::getHttpLogger(), "http");
    // Proves the silence of the seven calls before it without waiting for a timeout: had one of
    // them been forwarded, its datagram would be read here in place of the httpLogger warning.
    std::string next = udp.receive();
    EXPECT_EQ(next.rfind("<12>Olvu: httpLogger WARNING LoggerTest.cpp[TestBody ", 0), 0u) << next;
    // unSyslog holds a record back from syslog only; the log file still gets it.
    EXPECT_NE(readFile(root_ / "log" / "common.log").find("local only"), std::string::npos);

    LOG_CRITICAL(Logger::getServiceLogger(), "svc");
    EXPECT_EQ(udp.receive().rfind("<10>Olvu: serviceLogger CRITICAL ", 0), 0u);
    try {
        throw std::logic_error("bad state");
    } catch (...) {
        LOG_EXCEPTION(Logger::getBobLogger(), "Failed.");
    }
    std::string exc = udp.receive();
    EXPECT_EQ(exc.rfind("<11>Olvu: bobLogger ERROR ", 0), 0u) << exc;
    // In the datagram, too, message and trace are separated by a real line end.
    EXPECT_NE(exc.find("] Failed.\nTraceback: std::logic_error: bad state"), std::string::npos) << exc;
}

TEST_F(LoggerTest, SyslogBuiltButNotAttachedUnlessTrue) {
    // Three states are told apart: a true value builds the handler and attaches it, another value
    // builds it without attaching it, and with no Olvu_syslog key there is no handler at all.
    setOlvuIni("Olvu_syslog=false\n");
    Logger::initLogger();
    auto h = SyslogRecord::handler();
    ASSERT_NE(h, nullptr);
    for (const auto& x : Logger::getCommonLogger().handlers()) EXPECT_NE(x, h);
    // Needed before the second set-up, which would otherwise be ignored and leave the first
    // handler in place.
    Logger::resetForTest();
    setOlvuIni("Olvu_version=1\n");
    Logger::initLogger();
    EXPECT_EQ(SyslogRecord::handler(), nullptr);
}

TEST_F(LoggerTest, SyslogSettingsFallBack) {
    struct Case {
        std::string body;
        int port;
        int facility;
    } cases[] = {
        {"port=0\ntype=user\n", 514, 1},     {"port=65536\n", 514, 1},        {"port=+80\n", 514, 1},
        {"port=5140\ntype=local3\n", 5140, 19}, {"type=LOCAL3\n", 514, 1}, {"type=solaris-cron\n", 514, 15},
        {"", 514, 1},
    };
    for (const auto& c : cases) {
        Logger::resetForTest();
        // The key has to be present for a handler to exist; with the value "no" it can be
        // inspected but sends nothing.
        setOlvuIni("Olvu_syslog=no\n");
        setSyslogIni(c.body);
        Logger::initLogger();
        auto h = SyslogRecord::handler();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->port(), c.port) << c.body;
        EXPECT_EQ(h->facility(), c.facility) << c.body;
    }
}

TEST_F(LoggerTest, Local3Priority) {
    UdpListener udp;
    setOlvuIni("Olvu_syslog=TRUE\n");
    setSyslogIni("port=" + std::to_string(udp.port()) + "\ntype=local3\nhost=127.0.0.1\n");
    Logger::initLogger();
    // local3 is facility 19, so an INFO record gets 19 * 8 + 6 = 158. The switch in Olvu.ini is
    // read without regard to case, unlike the type name.
    EXPECT_EQ(udp.receive().rfind("<158>Olvu: commonLogger INFO ", 0), 0u);
}

TEST_F(LoggerTest, RepeatedMessageOncePerHour) {
    auto clock = std::make_shared<FakeClock>(1000.0, false);
    Clock::set(clock);
    std::map<std::string, double> record;
    // The map is owned by the caller and remembers per message when it was last let through, so
    // "other" isn't held back by "disk slow".
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk slow", record));
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("disk slow", record));
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("other", record));
    clock->advance(3599);
    // 3599 seconds are one short of the hour. This refused call must not restart the period, or
    // the next one, a second later, would be refused as well.
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("disk slow", record));
    clock->advance(1);
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk slow", record));
    // The message let through at 3600 seconds starts a new hour.
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("disk slow", record));
}

// A flood of one line is written once and then counted: the count follows
// when another line comes and at least every REPEAT_WINDOW seconds.
TEST_F(LoggerTest, RepeatedLinesAreSummarised) {
    // Time stands still unless advanced, so the 10000 calls below fall into a single window
    // however long they really take.
    auto clock = std::make_shared<FakeClock>(1000.0, false);
    Clock::set(clock);
    std::ofstream(root_ / "config" / "plain.cfg")
        << R"({"handlers": {"f": {"class": "RotatingFileHandler", "filename": "log/http_server.log",
                                  "maxBytes": 1000000, "backupCount": 3}},
              "formatters": {}, "loggers": {"httpLogger": {"level": "INFO", "handlers": ["f"], "propagate": false}}})";
    Logger::initLogger("config/plain.cfg");
    Logger::getHttpLogger().handlers()[0]->setFormatter(LogFormatter("%(levelname)s %(message)s"));
    // The first is written and 9999 are only counted. The ERROR with the same text ends the run,
    // so the count is written before it, at the level of the repeated line.
    for (int i = 0; i < 10000; ++i) Logger::getHttpLogger().info("Recveive a meesage.");
    Logger::getHttpLogger().error("Recveive a meesage.");  // another level: another line
    Logger::getHttpLogger().info("other");
    // The repeats of "other" come 0, 10, 20, 30 and 40 seconds after it was first written, and one
    // more follows the loop. The window closes once during the run, giving a summary of 4; the
    // remaining 2 are summed up when "last" arrives.
    for (int i = 0; i < 5; ++i) {
        Logger::getHttpLogger().info("other");
        clock->advance(10);
    }
    Logger::getHttpLogger().info("other");  // 40 s after the run began
    Logger::getHttpLogger().info("last");
    EXPECT_EQ(readFile(root_ / "log" / "http_server.log"),
              "INFO Recveive a meesage.\n"
              "INFO last message repeated 9999 times\n"
              "ERROR Recveive a meesage.\n"
              "INFO other\n"
              "INFO last message repeated 4 times\n"
              "INFO last message repeated 2 times\n"
              "INFO last\n");
}

// A process of an unprivileged user loses its log file (removed, and its
// directory closed to it): the loss is said once on its standard error, not
// once per line nor never; once the file can be made again its lines go
// there and a later loss is said again.
TEST(LoggerLostFile, LossIsReportedOnceOnStandardError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* user = testServiceUser();
    if (!user) GTEST_SKIP() << "the test account cannot be made";
    TempDir tmp("olvu_lost_log");
    // Others may pass through the directory but not list it or create files in it, which is enough
    // for the child to reach "own".
    fs::permissions(tmp.dir(), fs::perms(0711));
    const fs::path own = tmp.dir() / "own";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path errors = tmp.dir() / "stderr";
    // Opened by root here because the child's user couldn't create it in this directory; the child
    // inherits the descriptor.
    const int errFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(errFd, 0);
    std::unique_ptr<RotatingFileHandler> handler;
    // The child process is started by the constructor and lives until end(), which is why errFd
    // can be closed right after it. The captured variables are the child's own copies: handler is
    // made in run 1 and kept for the later runs, while the one in this process stays null.
    UserChild child(*user, [&](int n) {
        if (n == 1) {
            // Done inside the child, so only its standard error is redirected and the test's own
            // output is untouched.
            if (::dup2(errFd, 2) != 2) return 1;
            handler = std::make_unique<RotatingFileHandler>((own / "http_server.log").string());
            handler->setFormatter(LogFormatter("%(message)s"));
        }
        LogRecord rec;
        rec.message = "line " + std::to_string(n);
        handler->handle(rec);
        return 0;
    });
    ::close(errFd);
    ASSERT_EQ(child.run(1), 0);
    fs::remove(own / "http_server.log");
    // Without write permission on the directory the child can't create the file again. Root isn't
    // bound by the mode and can still remove files in it.
    fs::permissions(own, fs::perms(0500));
    for (int n = 2; n <= 4; ++n) ASSERT_EQ(child.run(n), 0);
    const std::string said = "Log file " + (own / "http_server.log").string() + " cannot be opened (Permission denied)";
    // Three records were lost in runs 2 to 4, but only the first loss is reported.
    EXPECT_EQ(countLines(readFile(errors)), 1u) << readFile(errors);
    EXPECT_EQ(readFile(errors).find(said), 0u) << readFile(errors);

    fs::permissions(own, fs::perms(0700));
    ASSERT_EQ(child.run(5), 0);
    EXPECT_EQ(readFile(own / "http_server.log"), "line 5\n");
    fs::remove(own / "http_server.log");
    fs::permissions(own, fs::perms(0500));
    ASSERT_EQ(child.run(6), 0);
    child.end();
    // Success in run 5 re-armed the report, so the loss in run 6 adds the second line.
    EXPECT_EQ(countLines(readFile(errors)), 2u) << readFile(errors);
}
