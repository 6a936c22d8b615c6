#pragma once
// The process-wide registry of named loggers. Each process configures it once
// from a logging configuration file under the install root (initLogger); until
// then every logger writes WARNING and above to standard error.
//
// Records of commonLogger, httpLogger, serviceLogger and bobLogger can also be
// copied to the local syslog daemon over UDP (SyslogRecord), except DEBUG
// records and records marked unSyslog.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* logLevelName(LogLevel level);
std::optional<LogLevel> logLevelFromName(const std::string& name);

struct LogRecord {
    std::string loggerName;
    LogLevel level = LogLevel::INFO;
    std::string message;
    std::string trace;      // text of the error being handled ("" when none)
    bool unSyslog = false;  // keep out of syslog
    const char* file = "";
    const char* func = "";
    int line = 0;
    double created = 0;     // wall-clock seconds
};

// Turns a record into text. Fields: %(asctime)s %(levelname)s %(name)s
// %(filename)s %(pathname)s %(funcName)s %(lineno)d %(message)s %(process)d
// %(thread)d and "%%". A trace follows the text on its own lines.
class LogFormatter {
public:
    explicit LogFormatter(std::string fmt = "%(asctime)s %(levelname)s %(message)s");
    std::string format(const LogRecord& rec) const;
    const std::string& pattern() const { return fmt_; }

private:
    std::string fmt_;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    void setLevel(LogLevel l) { level_ = l; }
    LogLevel level() const { return level_; }
    void setFormatter(LogFormatter f);
    // Filters, formats and writes (serialised per handler). Never throws.
    void handle(const LogRecord& rec);
    // Seconds a run of identical records is held back before its count is
    // written (and the run begins anew).
    static constexpr double REPEAT_WINDOW = 30;

protected:
    virtual bool accept(const LogRecord& rec) const { return true; }
    virtual void emit(const std::string& text, const LogRecord& rec) = 0;
    // Records identical to the one before (logger, level, text) are not
    // written again: their number follows in one line "last message repeated
    // N times" when another record comes, or every REPEAT_WINDOW seconds.
    void summariseRepeats(bool on) { summarise_ = on; }
    // Writes the count of records held back, if any (call with mutex_ held).
    void flushRepeats();
    mutable std::mutex mutex_;
    LogFormatter formatter_;

private:
    std::atomic<LogLevel> level_{LogLevel::NOTSET};
    bool summarise_ = false;
    std::string lastKey_;
    LogRecord lastRec_;
    size_t repeats_ = 0;
    double firstRepeat_ = 0;
};

class StreamHandler : public LogHandler {
public:
    explicit StreamHandler(int fd = 2) : fd_(fd) {}

protected:
    void emit(const std::string& text, const LogRecord& rec) override;

private:
    int fd_;
};

// Appends to a file created with mode 0640. With maxBytes > 0 and
// backupCount > 0 the file is rotated by size: "x.log" -> "x.log.1",
// "x.log.1" -> "x.log.2", ... up to backupCount backups. A file moved away or
// removed by someone else is opened anew; a file that can no longer be
// opened, reached or written is reported once on standard error, and its
// lines go on into the file open until then where there is one.
class RotatingFileHandler : public LogHandler {
public:
    RotatingFileHandler(std::string path, long long maxBytes = 0, int backupCount = 0);
    ~RotatingFileHandler() override;
    std::string path() const;
    // Writes from now on to the file of the same name in `dir` (opened, and
    // created when missing, with the process's present rights); false, and
    // the path unchanged, when it cannot be opened there.
    bool moveTo(const std::string& dir);

protected:
    void emit(const std::string& text, const LogRecord& rec) override;

private:
    // Opens `path` for appending, created 0640 when missing; -1 with errno.
    static int openPath(const std::string& path);
    // Opens path_ anew; when it cannot be opened the file open until now
    // stays in use (false when there is none) and the loss is reported.
    bool reopen();
    // One line on standard error per loss of the file, "Log file <path>
    // <what>.", `what` holding the reason's "%s".
    void reportLost(const char* what, int err);
    void rollover();
    std::string path_;
    long long maxBytes_;
    int backupCount_;
    int fd_ = -1;
    bool lostReported_ = false;
};

// One UDP datagram per record: "<PRI>" + text + NUL.
class SyslogHandler : public LogHandler {
public:
    SyslogHandler(const std::string& host, int port, int facility);
    ~SyslogHandler() override;
    int port() const { return port_; }
    int facility() const { return facility_; }

protected:
    bool accept(const LogRecord& rec) const override;  // SysLogFilter
    void emit(const std::string& text, const LogRecord& rec) override;

private:
    int port_;
    int facility_;
    int fd_ = -1;
    std::vector<unsigned char> addr_;
};

class NamedLogger {
public:
    explicit NamedLogger(std::string name);
    const std::string& name() const { return name_; }

    void setLevel(LogLevel l) { level_ = l; }
    LogLevel level() const { return level_; }
    void setPropagate(bool p) { propagate_ = p; }
    void setParent(NamedLogger* parent) { parent_ = parent; }
    void addHandler(const std::shared_ptr<LogHandler>& h);
    void removeHandler(const std::shared_ptr<LogHandler>& h);
    void clearHandlers();
    std::vector<std::shared_ptr<LogHandler>> handlers() const;

    LogLevel effectiveLevel() const;
    bool isEnabledFor(LogLevel l) const;

    void log(LogLevel l, const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
             const char* func = __builtin_FUNCTION(), int line = __builtin_LINE(), std::string trace = "");
    void debug(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
               const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());
    void info(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
              const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());
    void warning(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
                 const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());
    void error(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
               const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());
    void critical(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
                  const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());
    // ERROR with the text of the exception being handled (call inside catch).
    void exception(const std::string& msg, bool unSyslog = false, const char* file = __builtin_FILE(),
                   const char* func = __builtin_FUNCTION(), int line = __builtin_LINE());

    // The text of the exception being handled ("" outside a catch block).
    static std::string currentExceptionText();

private:
    void dispatch(const LogRecord& rec);
    std::string name_;
    std::atomic<LogLevel> level_{LogLevel::NOTSET};
    std::atomic<bool> propagate_{true};
    std::atomic<NamedLogger*> parent_{nullptr};
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<LogHandler>>> handlers_;
};

class Logger {
public:
    // The mark that keeps a record out of syslog: logger.info(msg, Logger::unSyslog).
    static constexpr bool unSyslog = true;

    // Sets the registry up once per process (the first call wins): makes the
    // install root the working directory and loads `cfg` (relative to the
    // install root). Throws std::runtime_error on a missing or invalid file;
    // the registry then stays unconfigured and a later call tries again.
    static void initLogger(const std::string& cfg = "./config/logging.cfg");
    static bool isInitialized();

    static NamedLogger& getLogger() { return getCommonLogger(); }
    static NamedLogger& getCommonLogger();
    static NamedLogger& getHttpLogger();
    static NamedLogger& getServiceLogger();
    static NamedLogger& getNicErrorLogger();
    static NamedLogger& getBobLogger();
    static NamedLogger& getAlertLogger();
    static NamedLogger& getCliLogger();
    static NamedLogger& getKmsgLogger();
    static NamedLogger& getRootLogger();
    // Any of the nine names above ("root", "commonLogger", ...); nullptr else.
    static NamedLogger* find(const std::string& name);
    static const std::vector<std::string>& loggerNames();
    // Every log file of this process from now on in `dir` (same names): a
    // process that has given up root writes and rotates its logs in a
    // directory of its own. Answers the files that could not be moved (their
    // handlers keep writing where they did).
    static std::vector<std::string> moveFilesTo(const std::string& dir);

    // Test seam: back to the unconfigured state (stderr, WARNING).
    static void resetForTest();
};

// Syslog forwarding over UDP, configured from "config/Olvu.ini" (key
// Olvu_syslog of section Olvu_System) and "config/syslog.ini" (section
// Olvu_syslog: port, type, and host, "localhost" by default).
class SyslogRecord {
public:
    static constexpr const char* SYSLOG_FORMAT =
        "Olvu: %(name)s %(levelname)s %(filename)s[%(funcName)s %(lineno)d] %(message)s";
    static constexpr int syslogPort = 514;
    static constexpr const char* syslogType = "user";

    static void initSyslogRecord();
    static void initSysLogHandler();
    static void handleSyslogHandler(bool add = true);
    static std::shared_ptr<SyslogHandler> handler();
    // Facility code of a keyword (user -> 1, local3 -> 19); nothing when unknown.
    static std::optional<int> facilityCode(const std::string& keyword);
    static void resetForTest();
};

// Logging macros: the record carries the calling unit, function and line.
#define OLVU_LOG_AT(logger, lvl, msg, unsys)                                              \
    do {                                                                                  \
        NamedLogger& olvuLogRef_ = (logger);                                              \
        if (olvuLogRef_.isEnabledFor(lvl))                                                \
            olvuLogRef_.log((lvl), (msg), (unsys), __FILE__, __func__, __LINE__);         \
    } while (0)

#define LOG_DEBUG(logger, msg) OLVU_LOG_AT(logger, LogLevel::DEBUG, msg, false)
#define LOG_INFO(logger, msg) OLVU_LOG_AT(logger, LogLevel::INFO, msg, false)
#define LOG_WARNING(logger, msg) OLVU_LOG_AT(logger, LogLevel::WARNING, msg, false)
#define LOG_ERROR(logger, msg) OLVU_LOG_AT(logger, LogLevel::ERROR, msg, false)
#define LOG_CRITICAL(logger, msg) OLVU_LOG_AT(logger, LogLevel::CRITICAL, msg, false)
#define LOG_DEBUG_NOSYSLOG(logger, msg) OLVU_LOG_AT(logger, LogLevel::DEBUG, msg, true)
#define LOG_INFO_NOSYSLOG(logger, msg) OLVU_LOG_AT(logger, LogLevel::INFO, msg, true)
#define LOG_WARNING_NOSYSLOG(logger, msg) OLVU_LOG_AT(logger, LogLevel::WARNING, msg, true)
#define LOG_ERROR_NOSYSLOG(logger, msg) OLVU_LOG_AT(logger, LogLevel::ERROR, msg, true)
#define LOG_CRITICAL_NOSYSLOG(logger, msg) OLVU_LOG_AT(logger, LogLevel::CRITICAL, msg, true)
#define LOG_EXCEPTION(logger, msg)                                                        \
    do {                                                                                  \
        NamedLogger& olvuLogRef_ = (logger);                                              \
        if (olvuLogRef_.isEnabledFor(LogLevel::ERROR))                                    \
            olvuLogRef_.exception((msg), false, __FILE__, __func__, __LINE__);            \
    } while (0)
#define LOG_EXCEPTION_NOSYSLOG(logger, msg)                                               \
    do {                                                                                  \
        NamedLogger& olvuLogRef_ = (logger);                                              \
        if (olvuLogRef_.isEnabledFor(LogLevel::ERROR))                                    \
            olvuLogRef_.exception((msg), true, __FILE__, __func__, __LINE__);             \
    } while (0)
