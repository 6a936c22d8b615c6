/*
 * Turns log calls into single lines and carries them to files, standard streams or a syslog host.
 * A NamedLogger checks its effective level, builds a LogRecord and hands it to its own handlers
 * and then, while propagation is on, to those of its parent; each handler filters, formats and
 * emits under its own mutex. The named loggers live in one registry, which starts with the root
 * logger writing warnings to standard error. Logger::initLogger reads a JSON configuration, checks
 * it completely and only then switches the loggers over, after which syslog forwarding is attached
 * if it is configured. Failures while logging are swallowed, whereas a bad configuration throws.
 */
#include "lib/common/log/Logger.h"

#include "lib/common/text/StrUtil.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/Json.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- levels

const char* logLevelName(LogLevel level) {
    // NOTSET and any value outside the five named levels share the default branch, so the answer
    // is never null.
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
        default: return "NOTSET";
    }
}

// The match is case sensitive, and "WARN" and "FATAL" are aliases: "FATAL" gives CRITICAL, which
// logLevelName writes back as "CRITICAL". An unknown name gives an empty optional, so that the
// caller can decide whether that is an error.
std::optional<LogLevel> logLevelFromName(const std::string& name) {
    static const std::map<std::string, LogLevel> names = {
        {"NOTSET", LogLevel::NOTSET}, {"DEBUG", LogLevel::DEBUG},     {"INFO", LogLevel::INFO},
        {"WARNING", LogLevel::WARNING}, {"WARN", LogLevel::WARNING}, {"ERROR", LogLevel::ERROR},
        {"CRITICAL", LogLevel::CRITICAL}, {"FATAL", LogLevel::CRITICAL}};
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

namespace {

// A path without a slash is returned whole, and null gives an empty text, because a record may
// carry no source file.
std::string baseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// 0, or the errno of the write that failed.
int loggerWriteAll(int fd, const std::string& data) {
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written. An interrupted call (EINTR) is simply repeated. After any other error the part
    // already written stays in the file.
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- formatter

LogFormatter::LogFormatter(std::string fmt) : fmt_(std::move(fmt)) {}

namespace {

// Plain printable ASCII is copied as it is. The first byte outside 0x20 to 0x7e sends the whole
// message, not just that byte, through escapeControl, so ordinary messages cost only one scan.
void appendOneLine(std::string& out, const std::string& message) {
    for (unsigned char c : message) {
        if (c < 0x20 || c >= 0x7f) {
            out += text::escapeControl(message);
            return;
        }
    }
    out += message;
}

}  // namespace

// Walks the format text once and replaces "%%" and the "%(key)x" fields it knows; everything else
// is copied unchanged. It writes no line end of its own after the text: the emit methods for
// streams and files add it.
std::string LogFormatter::format(const LogRecord& rec) const {
    std::string out;
    out.reserve(fmt_.size() + rec.message.size() + 32);
    size_t i = 0;
    while (i < fmt_.size()) {
        char c = fmt_[i];
        if (c == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // A field counts only if at least one character follows the closing bracket, the
        // conversion letter as in "%(lineno)d". That letter is skipped without being looked at, so
        // "d" and "s" have the same effect.
        if (c == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '(') {
            size_t close = fmt_.find(')', i + 2);
            if (close != std::string::npos && close + 1 < fmt_.size()) {
                std::string key = fmt_.substr(i + 2, close - i - 2);
                bool known = true;
                if (key == "asctime") {
                    double t = rec.created;
                    // The fraction is cut, not rounded, so it stays within 0 to 999 and never
                    // needs a carry into the seconds: a time of 1.5 gives second 1 and ",500".
                    time_t secs = static_cast<time_t>(std::floor(t));
                    int ms = static_cast<int>((t - std::floor(t)) * 1000);
                    struct tm tmv {};
                    localtime_r(&secs, &tmv);
                    char buf[64];
                    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
                    char full[80];
                    std::snprintf(full, sizeof full, "%s,%03d", buf, ms);
                    out += full;
                } else if (key == "levelname") {
                    out += logLevelName(rec.level);
                } else if (key == "name") {
                    out += rec.loggerName;
                } else if (key == "filename") {
                    out += baseName(rec.file);
                } else if (key == "pathname") {
                    out += rec.file ? rec.file : "";
                } else if (key == "funcName") {
                    out += rec.func ? rec.func : "";
                } else if (key == "lineno") {
                    out += std::to_string(rec.line);
                } else if (key == "message") {
                    // One record is one line: a control byte or a byte that
                    // is not UTF-8 (from a request, a file, a tool) is
                    // written as "\xNN", so no text can forge a line. The
                    // trace follows on a line of its own.
                    appendOneLine(out, rec.message);
                } else if (key == "process") {
                    out += std::to_string(::getpid());
                } else if (key == "thread") {
                    out += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
                } else {
                    // An unknown key leaves the position where it is, so the "%" is copied below
                    // as an ordinary character and the rest of the field follows literally.
                    known = false;
                }
                if (known) {
                    // Steps over the bracket and the one conversion letter: in "%(lineno)d" at the
                    // start of the format the bracket is at 8, so reading goes on at 10.
                    i = close + 2;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    if (!rec.trace.empty()) {
        // The trace carries outside text too (a failure's message may quote
        // a member name or a tool's output): escaped as messages are, it is
        // one line of its own.
        out += '\n';
        appendOneLine(out, rec.trace);
    }
    return out;
}

// ---------------------------------------------------------------- handlers

void LogHandler::setFormatter(LogFormatter f) {
    // The lock keeps the formatter from being replaced while handle is formatting a record with it
    // on another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(f);
}

// Writes one summary line for the repeats held back so far and does nothing when there are none.
// The caller must hold mutex_. The summary copies the repeated record, so it has that record's
// level and logger name and, through handle, the time of the latest repeat.
void LogHandler::flushRepeats() {
    if (repeats_ == 0) return;
    LogRecord summary = lastRec_;
    summary.message = "last message repeated " + std::to_string(repeats_) + " times";
    summary.trace.clear();
    // Cleared before emit, so an emit that throws does not leave the same repeats to be counted
    // again.
    repeats_ = 0;
    emit(formatter_.format(summary), summary);
}

// The one way a record gets to emit, which therefore runs with mutex_ held. With summarising on,
// the first of a run of equal records is written at once and the following ones are only counted.
// No timer is involved: the count is written when a different record arrives, when a repeat comes
// after the window has passed, or when the file handler moves or is destroyed.
void LogHandler::handle(const LogRecord& rec) {
    try {
        // Asked before the repeat check, so a refused record neither ends a run of repeats nor
        // counts as one.
        if (!accept(rec)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (summarise_) {
            // Two records are equal when logger name, level, message and trace agree; time and
            // source position are left out. The separator byte keeps neighbouring fields apart, so
            // that "ab" with "c" does not give the same key as "a" with "bc".
            std::string key = rec.loggerName;
            key += '\x1f';
            key += std::to_string(static_cast<int>(rec.level));
            key += '\x1f';
            key += rec.message;
            key += '\x1f';
            key += rec.trace;
            if (key == lastKey_) {
                // The window runs from the first repeat, not from the original line. After a flush
                // the count is 0 while lastKey_ stays, so the next equal record starts a new
                // window instead of being written in full.
                if (repeats_ == 0) firstRepeat_ = rec.created;
                ++repeats_;
                lastRec_.created = rec.created;
                if (rec.created - firstRepeat_ >= REPEAT_WINDOW) flushRepeats();
                return;
            }
            // The summary of the old run must come out before lastRec_ is replaced, both to stand
            // ahead of the new line and because it is built from lastRec_.
            flushRepeats();
            lastKey_ = std::move(key);
            lastRec_ = rec;
        }
        emit(formatter_.format(rec), rec);
    } catch (...) {
        // A handler that fails drops the record; logging never fails its caller.
    }
}

// Text and line end go out as one buffer, normally in one write, so that lines of other writers on
// the same descriptor are less likely to fall between them. The result of the write is ignored.
void StreamHandler::emit(const std::string& text, const LogRecord&) { loggerWriteAll(fd_, text + "\n"); }

// Opens the file at once, so a path that cannot be used shows up while the configuration is read
// and not at the first record. A missing parent directory is created first, and repeated records
// are summarised for files.
RotatingFileHandler::RotatingFileHandler(std::string path, long long maxBytes, int backupCount)
    : path_(std::move(path)), maxBytes_(maxBytes), backupCount_(backupCount) {
    summariseRepeats(true);
    const fs::path dir = fs::path(path_).parent_path();
    if (!dir.empty()) CommonMethods::makeDirs(dir.string(), 0750);
    fd_ = openPath(path_);
    if (fd_ < 0) throw std::runtime_error("Cannot open log file " + path_ + ": " + std::strerror(errno));
}

// Repeats still held back are written here, while this class's emit and its descriptor still
// exist; in the base class's destructor it would be too late. Exceptions are caught because one
// leaving a destructor ends the process.
RotatingFileHandler::~RotatingFileHandler() {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        flushRepeats();
    } catch (...) {
    }
    if (fd_ >= 0) ::close(fd_);
}

// Takes mutex_, which is not recursive. Code that already runs under it, such as emit, reopen and
// reportLost, must read path_ directly or it would lock itself out.
std::string RotatingFileHandler::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

// Moves the handler, not the file: later lines go to a file of the same name in `dir`, and the old
// file stays where it is. Held back repeats are written to the old file first, since they belong
// to its lines. The new file is opened before the old one is closed, so after a failure the
// handler goes on as before.
bool RotatingFileHandler::moveTo(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushRepeats();
    const std::string next = dir + "/" + fs::path(path_).filename().string();
    const int fd = openPath(next);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = next;
    lostReported_ = false;
    return true;
}

int RotatingFileHandler::openPath(const std::string& path) {
    // O_EXCL tells a file created here from one that was already there: only a new file gets its
    // mode set, an existing one keeps its own. O_NOFOLLOW refuses a symbolic link as the last part
    // of the path, and O_APPEND puts each write at the current end, even after another process has
    // emptied the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        ::fchmod(fd, 0640);  // not widened by the creation mask
        return fd;
    }
    // Any other error skips the second attempt and leaves errno for the caller, which uses it in
    // its message.
    if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

// Answers whether there is a descriptor to write to, which is not the same as having opened path_:
// true may also mean that the old file goes on taking the lines. In that case lostReported_ is
// set, and emit uses it to tell the two apart.
bool RotatingFileHandler::reopen() {
    const int fd = openPath(path_);
    if (fd < 0) {
        // Saved at once, because the fstat and close below may change errno before it is reported.
        const int err = errno;
        // The file open until now still takes the lines while it has a name
        // somewhere (moved away); one that was removed takes them nowhere.
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
            ::close(fd_);
            fd_ = -1;
        }
        reportLost(fd_ >= 0 ? "cannot be opened again (%s): its lines go on into the file it was"
                            : "cannot be opened (%s): its lines are lost until it can",
                   err);
        return fd_ >= 0;
    }
    // The old descriptor is closed only now that its replacement is open, so a failed attempt
    // never costs a file that still works.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    lostReported_ = false;
    return true;
}

void RotatingFileHandler::reportLost(const char* what, int err) {
    // Once per loss, on the process's standard error (which the supervisor
    // keeps): a log file that went away is never silent.
    if (lostReported_) return;
    // Set before writing, and cleared only when the path works again, so a lasting fault gives one
    // line and not one per record.
    lostReported_ = true;
    char text[256];
    std::snprintf(text, sizeof text, what, std::strerror(err));
    // Written straight to descriptor 2: going through a logger could come back to this handler,
    // whose mutex is already held.
    loggerWriteAll(2, "Log file " + path_ + " " + text + ".\n");
}

// Shifts the backups up by one, starting with the oldest so that none is overwritten before it has
// moved. With backupCount_ 3, ".2" becomes ".3" and the former ".3" is lost, then ".1" becomes
// ".2", and last the live file becomes ".1". With 1 the loop does not run and only ".1" is
// replaced.
void RotatingFileHandler::rollover() {
    for (int i = backupCount_ - 1; i >= 1; --i) {
        std::string src = path_ + "." + std::to_string(i);
        std::string dst = path_ + "." + std::to_string(i + 1);
        if (::access(src.c_str(), F_OK) == 0) {
            ::unlink(dst.c_str());
            ::rename(src.c_str(), dst.c_str());
        }
    }
    std::string first = path_ + ".1";
    ::unlink(first.c_str());
    ::rename(path_.c_str(), first.c_str());
    // The old file stays in use until the new one is open.
    reopen();
}

// Runs in a fixed order: make sure the descriptor is still the file at path_, roll over if the
// line would reach the limit, then write. The size used for the limit must come from the file
// found in the first step.
void RotatingFileHandler::emit(const std::string& text, const LogRecord&) {
    std::string line = text + "\n";
    // Reopen when the file was moved away or removed by someone else. A
    // path that cannot be examined (no way into its directory any more)
    // keeps the file that is open: its lines still land there.
    struct stat byPath {};
    struct stat byFd {};
    // A descriptor that is missing or cannot be examined counts as gone, which leads to a new
    // attempt to open on every record, so logging resumes by itself once the path works again.
    bool gone = fd_ < 0 || ::fstat(fd_, &byFd) != 0;
    bool reached = true;
    if (!gone && ::stat(path_.c_str(), &byPath) != 0) {
        if (errno == ENOENT) {
            gone = true;
        } else {
            reached = false;
            reportLost("cannot be reached (%s): its lines go on into the file it was", errno);
        }
    } else if (!gone && (byPath.st_ino != byFd.st_ino || byPath.st_dev != byFd.st_dev)) {
        // The path exists but names another file, as after a rename followed by a new file of the
        // same name. Inode and device are compared together because inode numbers are unique only
        // within one device.
        gone = true;
    }
    if (gone) {
        if (!reopen()) return;
        reached = !lostReported_;  // false while the old file takes the lines
        // After a reopen the size must be read again, otherwise the limit would be checked against
        // the previous file. If it cannot be read, the file counts as empty.
        if (::fstat(fd_, &byFd) != 0) byFd.st_size = 0;
    }
    // Both limits must be positive, so a maxBytes or backupCount of 0 turns rollover off. Reaching
    // the limit exactly is enough: with maxBytes_ 1000 and 950 bytes in the file, a line of 50
    // bytes including its line end goes into the new file.
    if (maxBytes_ > 0 && backupCount_ > 0 &&
        static_cast<long long>(byFd.st_size) + static_cast<long long>(line.size()) >= maxBytes_) {
        rollover();
        if (fd_ < 0) return;
    }
    // The log watch empties the file under an exclusive lock: a line lands
    // before or after that, never in between.
    const bool locked = ::flock(fd_, LOCK_SH) == 0;
    // The lock above is a shared one, so several writers do not hold each other up, and the line
    // is written even when the lock could not be had.
    const int err = loggerWriteAll(fd_, line);
    if (locked) ::flock(fd_, LOCK_UN);
    if (err != 0) {
        reportLost("cannot be written (%s): lines are lost", err);
    } else if (reached) {
        lostReported_ = false;  // whole again: a later loss is reported anew
    }
}

// Tries the resolved addresses in order and keeps the first one for which a socket can be created,
// whether IPv4 or IPv6. The address is stored for sendto and nothing is connected, so creating the
// handler does not show that anyone is listening. A host that cannot be resolved does not throw.
SyslogHandler::SyslogHandler(const std::string& host, int port, int facility) : port_(port), facility_(facility) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        fd_ = fd;
        auto* p = reinterpret_cast<const unsigned char*>(ai->ai_addr);
        addr_.assign(p, p + ai->ai_addrlen);
        break;
    }
    ::freeaddrinfo(res);
}

SyslogHandler::~SyslogHandler() {
    if (fd_ >= 0) ::close(fd_);
}

bool SyslogHandler::accept(const LogRecord& rec) const {
    // SysLogFilter: DEBUG records and records marked unSyslog stay local.
    return rec.level != LogLevel::DEBUG && !rec.unSyslog;
}

// Sends one datagram per record without waiting and ignores the result, so a slow or absent syslog
// host cannot hold up the caller; the record is then lost there.
void SyslogHandler::emit(const std::string& text, const LogRecord& rec) {
    if (fd_ < 0) return;
    int severity = 7;
    switch (rec.level) {
        case LogLevel::CRITICAL: severity = 2; break;
        case LogLevel::ERROR: severity = 3; break;
        case LogLevel::WARNING: severity = 4; break;
        case LogLevel::INFO: severity = 6; break;
        default: severity = 7; break;
    }
    // The number in front is the facility times 8 plus the severity, where lower means more
    // urgent: local0 (16) with ERROR (3) gives "<131>".
    std::string datagram = "<" + std::to_string(facility_ * 8 + severity) + ">" + text;
    datagram.push_back('\0');
    ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const struct sockaddr*>(addr_.data()), static_cast<socklen_t>(addr_.size()));
}

// ---------------------------------------------------------------- loggers

NamedLogger::NamedLogger(std::string name)
    : name_(std::move(name)), handlers_(std::make_shared<const std::vector<std::shared_ptr<LogHandler>>>()) {}

// The list is never changed in place: a changed copy replaces it under the lock, so a dispatch
// that took the old list can finish going through it. Adding a handler twice has no effect, which
// keeps its lines from doubling.
void NamedLogger::addHandler(const std::shared_ptr<LogHandler>& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& x : *handlers_)
        if (x == h) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<LogHandler>>>(*handlers_);
    next->push_back(h);
    handlers_ = std::move(next);
}

// A dispatch that took the list earlier may still call the handler after this returns; the shared
// pointer in that list keeps it alive until then.
void NamedLogger::removeHandler(const std::shared_ptr<LogHandler>& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<std::vector<std::shared_ptr<LogHandler>>>();
    for (const auto& x : *handlers_)
        if (x != h) next->push_back(x);
    handlers_ = std::move(next);
}

void NamedLogger::clearHandlers() {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_ = std::make_shared<const std::vector<std::shared_ptr<LogHandler>>>();
}

std::vector<std::shared_ptr<LogHandler>> NamedLogger::handlers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *handlers_;
}

// The nearest level that is set wins, going from this logger up through its parents; WARNING
// applies when none is set. Propagation plays no part here, so a logger with propagate off still
// inherits its level.
LogLevel NamedLogger::effectiveLevel() const {
    const NamedLogger* l = this;
    while (l) {
        LogLevel lv = l->level_.load();
        if (lv != LogLevel::NOTSET) return lv;
        l = l->parent_.load();
    }
    return LogLevel::WARNING;
}

bool NamedLogger::isEnabledFor(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(effectiveLevel()); }

// Only handler levels are checked on the way up, not the levels of the parents: a DEBUG record
// from a logger set to DEBUG reaches the root's handlers even when the root itself is at WARNING.
void NamedLogger::dispatch(const LogRecord& rec) {
    bool handled = false;
    NamedLogger* cur = this;
    while (cur) {
        std::shared_ptr<const std::vector<std::shared_ptr<LogHandler>>> hs;
        {
            // Held only long enough to take the list, so slow output does not block changes to the
            // logger.
            std::lock_guard<std::mutex> lock(cur->mutex_);
            hs = cur->handlers_;
        }
        for (const auto& h : *hs) {
            // Set even when the handler's level turns the record down: a handler that exists but
            // is not interested must not bring in the last resort below.
            handled = true;
            if (static_cast<int>(rec.level) >= static_cast<int>(h->level())) h->handle(rec);
        }
        if (!cur->propagate_.load()) break;
        cur = cur->parent_.load();
    }
    if (!handled && static_cast<int>(rec.level) >= static_cast<int>(LogLevel::WARNING)) {
        // Used only when no logger on the way had any handler, so that warnings and worse still
        // reach standard error. It is created on first use and then shared by all loggers.
        static StreamHandler lastResort(2);
        lastResort.handle(rec);
    }
}

// The level is checked before the record is built, so a disabled call costs little. `file` and
// `func` are kept as bare pointers, and a summarising handler stores the record for later, so they
// must outlive the call, as string literals do.
void NamedLogger::log(LogLevel l, const std::string& msg, bool unSyslog, const char* file, const char* func,
                      int line, std::string trace) {
    try {
        if (!isEnabledFor(l)) return;
        LogRecord rec;
        rec.loggerName = name_;
        rec.level = l;
        rec.message = msg;
        rec.trace = std::move(trace);
        rec.unSyslog = unSyslog;
        rec.file = file;
        rec.func = func;
        rec.line = line;
        rec.created = Clock::get()->now();
        dispatch(rec);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void NamedLogger::debug(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    log(LogLevel::DEBUG, msg, unSyslog, file, func, line);
}
void NamedLogger::info(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    log(LogLevel::INFO, msg, unSyslog, file, func, line);
}
void NamedLogger::warning(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    log(LogLevel::WARNING, msg, unSyslog, file, func, line);
}
void NamedLogger::error(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    log(LogLevel::ERROR, msg, unSyslog, file, func, line);
}
void NamedLogger::critical(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    log(LogLevel::CRITICAL, msg, unSyslog, file, func, line);
}
// Meant to be called inside a catch block, since the trace is taken from the exception being
// handled. The level is checked here as well, to avoid rethrowing and demangling for a record that
// would be dropped.
void NamedLogger::exception(const std::string& msg, bool unSyslog, const char* file, const char* func, int line) {
    if (!isEnabledFor(LogLevel::ERROR)) return;
    log(LogLevel::ERROR, msg, unSyslog, file, func, line, currentExceptionText());
}

// Answers an empty text when no exception is being handled. Otherwise it rethrows the exception to
// learn its type: a std::runtime_error with the text "x" gives "Traceback: std::runtime_error: x".
// Despite the word, no call stack is included.
std::string NamedLogger::currentExceptionText() {
    std::exception_ptr ep = std::current_exception();
    if (!ep) return "";
    auto typeName = [](const std::type_info& ti) {
        int status = 0;
        char* dem = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
        // If demangling fails, the raw type name is used. The buffer comes from malloc and is
        // released with free, which accepts null.
        std::string s = (status == 0 && dem) ? dem : ti.name();
        std::free(dem);
        return s;
    };
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return "Traceback: " + typeName(typeid(e)) + ": " + e.what();
    } catch (...) {
        // Something that is not a std::exception, such as a thrown int, has no message, so only
        // its type name can be given.
        const std::type_info* ti = abi::__cxa_current_exception_type();
        return "Traceback: " + (ti ? typeName(*ti) : std::string("unknown exception"));
    }
}

// ---------------------------------------------------------------- registry

namespace {

// The fixed set of loggers: the registry creates exactly these, and the configuration and the
// getters can only reach names in this list.
const std::vector<std::string> kNames = {"root",        "commonLogger", "httpLogger",
                                         "serviceLogger", "nicErrorLogger", "bobLogger",
                                         "alertLogger", "cliLogger",    "kmsgLogger"};

struct Registry {
    std::mutex mutex;
    std::atomic<bool> initialized{false};
    std::map<std::string, NamedLogger*> loggers;
    std::shared_ptr<StreamHandler> defaultHandler = std::make_shared<StreamHandler>(2);

    // The map is filled here and its entries are never added to or removed afterwards, which is
    // why find and the getters read it without taking the mutex.
    Registry() {
        for (const auto& n : kNames) loggers[n] = new NamedLogger(n);  // live for the whole process
        applyDefaults();
    }

    // Puts every logger back to its starting state: no level of its own, propagating, and a direct
    // child of the root. Only the root gets a level and a handler, so all output goes to standard
    // error until initLogger has run.
    void applyDefaults() {
        NamedLogger* root = loggers["root"];
        for (auto& [n, l] : loggers) {
            l->clearHandlers();
            l->setLevel(LogLevel::NOTSET);
            l->setPropagate(true);
            l->setParent(l == root ? nullptr : root);
        }
        root->setLevel(LogLevel::WARNING);
        root->addHandler(defaultHandler);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during exit
    return *r;
}

// A missing key gives the default, but a value of another type throws, so a mistyped setting is
// reported and not quietly replaced.
std::string jsonText(const Json& v, const std::string& key, const std::string& dflt = "") {
    if (!v.contains(key)) return dflt;
    if (!v[key].is_string()) throw std::runtime_error("Logging configuration: \"" + key + "\" must be a text.");
    return v[key].get<std::string>();
}

LogLevel jsonLevel(const Json& v, LogLevel dflt) {
    if (!v.contains("level")) return dflt;
    std::string name = jsonText(v, "level");
    auto l = logLevelFromName(name);
    if (!l) throw std::runtime_error("Logging configuration: unknown level \"" + name + "\".");
    return *l;
}

// What a logger is going to get, collected first so that a mistake found late in the configuration
// leaves the running loggers untouched.
struct LoggerSetup {
    LogLevel level;
    bool propagate;
    std::vector<std::shared_ptr<LogHandler>> handlers;
};

}  // namespace

// Holds the registry mutex throughout, so of several threads calling at once one does the work and
// the others return when it is done. Only the first successful call counts; after a failure it can
// be called again. A relative `cfg` is taken from the install root, which also becomes the working
// directory and stays so even if a later check throws.
void Logger::initLogger(const std::string& cfg) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.initialized.load()) return;

    std::string root = CommonMethods::getProjectAbsolutePath();
    if (::chdir(root.c_str()) != 0)
        throw std::runtime_error("Cannot change to the install root " + root + ": " + std::strerror(errno));

    fs::path cfgPath = cfg.size() && cfg[0] == '/' ? fs::path(cfg) : fs::path(root) / fs::path(cfg);
    cfgPath = cfgPath.lexically_normal();
    std::ifstream in(cfgPath);
    if (!in) throw std::runtime_error("Logging configuration " + cfgPath.string() + " cannot be read.");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string err;
    std::optional<Json> parsed = text::jsonLoads(ss.str(), &err);
    if (!parsed)
        throw std::runtime_error("Logging configuration " + cfgPath.string() + " is not valid JSON: " + err);
    Json conf = std::move(*parsed);
    if (!conf.is_object()) throw std::runtime_error("Logging configuration must be a JSON object.");

    // Formatters, handlers and loggers are read in this order because each refers to the one
    // before it by name.
    std::map<std::string, std::string> formats;
    if (conf.contains("formatters")) {
        if (!conf["formatters"].is_object()) throw std::runtime_error("Logging configuration: bad \"formatters\".");
        for (auto& [name, f] : conf["formatters"].items()) {
            if (!f.is_object()) throw std::runtime_error("Logging configuration: bad formatter " + name + ".");
            formats[name] = jsonText(f, "format", "%(asctime)s %(levelname)s %(message)s");
        }
    }

    std::map<std::string, std::shared_ptr<LogHandler>> handlers;
    if (conf.contains("handlers")) {
        if (!conf["handlers"].is_object()) throw std::runtime_error("Logging configuration: bad \"handlers\".");
        for (auto& [name, h] : conf["handlers"].items()) {
            if (!h.is_object()) throw std::runtime_error("Logging configuration: bad handler " + name + ".");
            // A missing class gives an empty text here and is refused as an unknown class below.
            std::string cls = jsonText(h, "class");
            std::shared_ptr<LogHandler> handler;
            if (cls == "RotatingFileHandler" || cls == "FileHandler") {
                std::string file = jsonText(h, "filename");
                if (file.empty()) throw std::runtime_error("Logging configuration: handler " + name + " has no filename.");
                fs::path p = file[0] == '/' ? fs::path(file) : fs::path(root) / file;
                long long maxBytes = 0;
                int backups = 0;
                if (cls == "RotatingFileHandler") {
                    if (h.contains("maxBytes") && !h["maxBytes"].is_number_integer())
                        throw std::runtime_error("Logging configuration: bad maxBytes of " + name + ".");
                    if (h.contains("backupCount") && !h["backupCount"].is_number_integer())
                        throw std::runtime_error("Logging configuration: bad backupCount of " + name + ".");
                    maxBytes = h.value("maxBytes", 0LL);
                    backups = h.value("backupCount", 0);
                }
                // Opens the file already during checking, so an error further on may leave a newly
                // created, empty log file behind. A "FileHandler" comes here with both limits 0
                // and therefore never rolls over.
                handler = std::make_shared<RotatingFileHandler>(p.lexically_normal().string(), maxBytes, backups);
            } else if (cls == "StreamHandler") {
                std::string stream = jsonText(h, "stream", "stderr");
                if (stream != "stderr" && stream != "stdout")
                    throw std::runtime_error("Logging configuration: bad stream of " + name + ".");
                handler = std::make_shared<StreamHandler>(stream == "stdout" ? 1 : 2);
            } else {
                throw std::runtime_error("Logging configuration: unknown handler class \"" + cls + "\".");
            }
            handler->setLevel(jsonLevel(h, LogLevel::NOTSET));
            std::string fmtName = jsonText(h, "formatter");
            if (!fmtName.empty()) {
                auto it = formats.find(fmtName);
                if (it == formats.end()) throw std::runtime_error("Logging configuration: unknown formatter " + fmtName + ".");
                handler->setFormatter(LogFormatter(it->second));
            }
            handlers[name] = handler;
        }
    }

    std::map<std::string, LoggerSetup> setups;
    // Loggers the configuration does not mention are switched over too, with these values: they
    // have no handlers of their own and pass everything to the root.
    for (const auto& n : kNames) setups[n] = LoggerSetup{n == "root" ? LogLevel::WARNING : LogLevel::NOTSET, true, {}};
    if (conf.contains("loggers")) {
        if (!conf["loggers"].is_object()) throw std::runtime_error("Logging configuration: bad \"loggers\".");
        for (auto& [name, l] : conf["loggers"].items()) {
            if (!setups.count(name)) continue;  // only the agent's named loggers exist
            if (!l.is_object()) throw std::runtime_error("Logging configuration: bad logger " + name + ".");
            LoggerSetup& s = setups[name];
            s.level = jsonLevel(l, s.level);
            if (l.contains("propagate")) {
                if (!l["propagate"].is_boolean()) throw std::runtime_error("Logging configuration: bad propagate of " + name + ".");
                s.propagate = l["propagate"].get<bool>();
            }
            if (l.contains("handlers")) {
                if (!l["handlers"].is_array()) throw std::runtime_error("Logging configuration: bad handlers of " + name + ".");
                for (const auto& hn : l["handlers"]) {
                    if (!hn.is_string() || !handlers.count(hn.get<std::string>()))
                        throw std::runtime_error("Logging configuration: logger " + name + " names an unknown handler.");
                    // The handler itself is shared, not copied, so two loggers that name the same
                    // handler write through one descriptor and one repeat count.
                    s.handlers.push_back(handlers[hn.get<std::string>()]);
                }
            }
        }
    }

    // Everything checked: switch the loggers over.
    for (const auto& n : kNames) {
        NamedLogger* l = reg.loggers[n];
        const LoggerSetup& s = setups[n];
        // Also takes away the root's default handler, so standard error gets no more lines unless
        // the configuration names a StreamHandler.
        l->clearHandlers();
        for (const auto& h : s.handlers) l->addHandler(h);
        l->setLevel(s.level);
        l->setPropagate(s.propagate);
    }
    // Set before syslog is tried: forwarding is an extra, and when it fails the error is logged
    // through the loggers just set up and the call still succeeds.
    reg.initialized = true;

    try {
        SyslogRecord::initSyslogRecord();
    } catch (...) {
        LOG_EXCEPTION(getCommonLogger(), "Failed to set up syslog forwarding.");
    }
}

bool Logger::isInitialized() { return registry().initialized.load(); }

NamedLogger* Logger::find(const std::string& name) {
    auto& m = registry().loggers;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

const std::vector<std::string>& Logger::loggerNames() { return kNames; }

// Collects the handlers before moving any, each one once, because moving a handler shared by two
// loggers twice would reopen it needlessly. The answer lists the paths that could not be moved;
// those handlers keep writing to their old files.
std::vector<std::string> Logger::moveFilesTo(const std::string& dir) {
    std::vector<std::shared_ptr<RotatingFileHandler>> files;
    for (const auto& name : kNames) {
        NamedLogger* logger = find(name);
        if (!logger) continue;
        for (const auto& h : logger->handlers()) {
            auto file = std::dynamic_pointer_cast<RotatingFileHandler>(h);
            if (file && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
        }
    }
    std::vector<std::string> failed;
    for (const auto& file : files)
        if (!file->moveTo(dir)) failed.push_back(file->path());
    return failed;
}

// The names in these getters are all in kNames, so at() finds them. The references stay valid
// until the process ends, because loggers are never deleted.
NamedLogger& Logger::getCommonLogger() { return *registry().loggers.at("commonLogger"); }
NamedLogger& Logger::getHttpLogger() { return *registry().loggers.at("httpLogger"); }
NamedLogger& Logger::getServiceLogger() { return *registry().loggers.at("serviceLogger"); }
NamedLogger& Logger::getNicErrorLogger() { return *registry().loggers.at("nicErrorLogger"); }
NamedLogger& Logger::getBobLogger() { return *registry().loggers.at("bobLogger"); }
NamedLogger& Logger::getAlertLogger() { return *registry().loggers.at("alertLogger"); }
NamedLogger& Logger::getCliLogger() { return *registry().loggers.at("cliLogger"); }
NamedLogger& Logger::getKmsgLogger() { return *registry().loggers.at("kmsgLogger"); }
NamedLogger& Logger::getRootLogger() { return *registry().loggers.at("root"); }

// The syslog handler is detached first, then the defaults are restored, and clearing the flag lets
// initLogger run again.
void Logger::resetForTest() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    SyslogRecord::resetForTest();
    reg.applyDefaults();
    reg.initialized = false;
}

// ---------------------------------------------------------------- syslog

namespace {
// Guards the handler and its type name, which are set together and must be read together.
std::mutex g_syslogMutex;
std::shared_ptr<SyslogHandler> g_syslogHandler;
std::string g_syslogTypeName;
// None of these is a parent of another and the root is not among them, so a record passes the
// syslog handler only once on its way up.
const char* const kSyslogLoggers[] = {"commonLogger", "httpLogger", "serviceLogger", "bobLogger"};
}  // namespace

std::optional<int> SyslogRecord::facilityCode(const std::string& keyword) {
    static const std::map<std::string, int> codes = {
        {"kern", 0},    {"user", 1},     {"mail", 2},     {"daemon", 3},  {"auth", 4},     {"syslog", 5},
        {"lpr", 6},     {"news", 7},     {"uucp", 8},     {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
        {"ntp", 12},    {"security", 13}, {"console", 14}, {"solaris-cron", 15},
        {"local0", 16}, {"local1", 17},  {"local2", 18},  {"local3", 19}, {"local4", 20},  {"local5", 21},
        {"local6", 22}, {"local7", 23}};
    auto it = codes.find(keyword);
    if (it == codes.end()) return std::nullopt;
    return it->second;
}

// Without the setting nothing happens at all. With any value a handler is prepared, but only
// "true", in any case of letters, attaches it to the loggers.
void SyslogRecord::initSyslogRecord() {
    std::optional<std::string> value = CommonMethods::getConfigValue("Olvu_System", "Olvu_syslog");
    if (!value) return;
    initSysLogHandler();
    std::string v = *value;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "true") handleSyslogHandler(true);
}

// Only builds and stores the handler; handleSyslogHandler does the attaching. Each setting is
// checked by itself, so one bad value falls back to its default without affecting the others.
void SyslogRecord::initSysLogHandler() {
    int port = syslogPort;
    std::string type = syslogType;
    std::string host = "localhost";
    const std::string file = "config/syslog.ini";
    try {
        if (auto p = CommonMethods::getConfigValue("Olvu_syslog", "port", file)) {
            // At most five digits are let through, so std::stoi cannot overflow: "99999" is
            // converted and then refused by the range check, while "-1" and an empty text never
            // get that far.
            bool digits = !p->empty() && p->size() <= 5;
            for (char c : *p) digits = digits && c >= '0' && c <= '9';
            if (digits) {
                int v = std::stoi(*p);
                if (v >= 1 && v <= 65535) port = v;
            }
        }
        if (auto t = CommonMethods::getConfigValue("Olvu_syslog", "type", file))
            if (facilityCode(*t)) type = *t;
        if (auto h = CommonMethods::getConfigValue("Olvu_syslog", "host", file))
            if (!h->empty()) host = *h;
    } catch (...) {
        // An unreadable file keeps the defaults.
    }
    // The type was replaced above only by a keyword with a known code, so the lookup here finds
    // the configured one again.
    auto handler = std::make_shared<SyslogHandler>(host, port, *facilityCode(type));
    handler->setFormatter(LogFormatter(SYSLOG_FORMAT));
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_syslogHandler = handler;
    g_syslogTypeName = type;
}

void SyslogRecord::handleSyslogHandler(bool add) {
    std::shared_ptr<SyslogHandler> h;
    std::string type;
    {
        // Copies both values and lets go of the lock before touching the loggers, so g_syslogMutex
        // is never held while a logger's mutex is taken or a line is logged.
        std::lock_guard<std::mutex> lock(g_syslogMutex);
        h = g_syslogHandler;
        type = g_syslogTypeName;
    }
    if (!h) return;
    for (const char* n : kSyslogLoggers) {
        NamedLogger* l = Logger::find(n);
        if (add)
            l->addHandler(h);
        else
            l->removeHandler(h);
    }
    // Logged after attaching, so the announcement itself can go to the syslog host as well.
    if (add)
        LOG_INFO(Logger::getCommonLogger(),
                 "Olvu syslog use, port:" + std::to_string(h->port()) + ", type:" + type + ".");
}

std::shared_ptr<SyslogHandler> SyslogRecord::handler() {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    return g_syslogHandler;
}

// The stored handler is cleared under the lock but taken off the loggers through the local copy,
// which keeps it alive until the last one has let go of it.
void SyslogRecord::resetForTest() {
    std::shared_ptr<SyslogHandler> h;
    {
        std::lock_guard<std::mutex> lock(g_syslogMutex);
        h = g_syslogHandler;
        g_syslogHandler.reset();
        g_syslogTypeName.clear();
    }
    if (h)
        for (const char* n : kSyslogLoggers) Logger::find(n)->removeHandler(h);
}
