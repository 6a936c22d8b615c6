/*
 * Keeps log files bounded with two background threads. One stamps size-rotated backups with time
 * and date and, once the local date changes, turns each main log into a dated copy; the other
 * empties logs that outgrew a byte limit into a single ".1" copy. A start request publishes the
 * log directory, then launches both threads with one shared Interrupt, and a stop request triggers
 * that Interrupt and joins them. Both threads empty logs through moveLogContent, which copies
 * first and truncates last, under the log's lock. Files in the service user's directory are
 * renamed in place through a directory descriptor instead of being copied.
 */
#include "lib/common/log/LoggerWatch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/BoundedCopy.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {


// Class-wide state: the published values and the two threads.
struct WatchState {
    // Guards every field below. The threads take it themselves when they ask for the log path or
    // OS type, so it must not be held while joining them.
    std::mutex m;
    std::optional<std::string> logPath;
    std::optional<std::string> osType;
    // Non-null means the service counts as running. Each thread holds its own reference, so the
    // object outlives a stop that clears this one.
    std::shared_ptr<Interrupt> intr;
    std::thread daily;
    std::thread sizeCap;

    // Takes the handles out under the lock, then triggers and joins without it, since a thread
    // waiting for the mutex could otherwise never end. The moved-from fields are empty, so a
    // second call finds nothing to do and a later start may launch new threads.
    void stop() {
        std::shared_ptr<Interrupt> i;
        std::thread d, s;
        {
            std::lock_guard<std::mutex> g(m);
            i = std::move(intr);
            d = std::move(daily);
            s = std::move(sizeCap);
        }
        if (i) i->trigger();
        if (d.joinable()) d.join();
        if (s.joinable()) s.join();
    }
    // Destroying a std::thread that is still joinable terminates the process, so the threads are
    // joined before the fields go.
    ~WatchState() { stop(); }
};

WatchState& watchState() {
    static WatchState s;
    return s;
}

// True means the wait was cut short by the interrupt; the thread loops return on it.
bool watchWait(double seconds, Interrupt& intr) { return Clock::get()->waitFor(seconds, &intr); }

// A wall-clock time in local time, in a short strftime format.
std::string localText(double wallSeconds, const char* format) {
    time_t t = static_cast<time_t>(wallSeconds);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    // Room enough for the formats in use: ten characters for a date, six for a time, plus the NUL.
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tmv);
    return buf;
}

std::string watchBaseName(const std::string& rel) { return fs::path(rel).filename().string(); }

// lstat: true for an existing entry of any kind (links are not followed).
bool watchEntryExists(const std::string& path, struct stat* out = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (out) *out = st;
    return true;
}

// A link to a regular file answers false, because lstat describes the link itself. Callers rely on
// this before chmod, which would follow the link.
bool watchIsRegularFile(const std::string& path) {
    struct stat st {};
    return watchEntryExists(path, &st) && S_ISREG(st.st_mode);
}

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can change it.
[[noreturn]] void watchSysFail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Takes the exclusive lock of a log without waiting on whoever holds it:
// tried every LOCK_STEP seconds until LOCK_WAIT seconds (monotonic) have
// passed. False when it stayed taken or the service stops.
bool watchLockBounded(int fd, Interrupt* intr) {
    // The monotonic clock keeps the limit right when the wall clock is set during the wait.
    const double deadline = Clock::get()->monotonic() + LoggerWatch::LOCK_WAIT;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // EWOULDBLOCK means that someone else holds the lock and EINTR that a signal came; both
        // are worth another try. Other errors would only repeat, so they end the attempt at once.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (Clock::get()->monotonic() >= deadline) return false;
        if (Clock::get()->waitFor(LoggerWatch::LOCK_STEP, intr)) return false;
    }
}

}  // namespace

// Answers true when the log was copied and emptied, false when its lock could not be had (the log
// is then untouched), and throws on other failures. With `replace` false an existing `dst` is kept
// as the front of the new copy; with true its content is given up. `cap` limits only what is taken
// from `src`, not that older front.
bool LoggerWatch::moveLogContent(const std::string& src, const std::string& dst, bool replace, long long cap,
                                 Interrupt* intr) {
    // Opened for writing too, because the same descriptor empties the file at the end: copy, lock
    // and truncation thus concern one file even if the name is given to another meanwhile.
    UniqueFd in(::open(src.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) watchSysFail("Cannot open", src);
    // A second name would let the copy and the emptying reach a file that
    // is no log of this directory.
    if (!BoundedCopy::refusal(in.get()).empty()) throw std::runtime_error(src + " is not a regular file.");

    // The copy is made under a name of its own beside `dst` (".<log>.part"),
    // synced and renamed over `dst` once complete: an earlier `dst` stays
    // whole until then, and a pass that cannot finish leaves it as it was.
    const fs::path to(dst);
    const std::string dirPath = to.has_parent_path() ? to.parent_path().string() : ".";
    const std::string name = to.filename().string();
    // Named after the log, not after `dst`, so a remnant of an interrupted pass is found and
    // removed by the next one even on another day. The leading dot keeps it from matching the
    // backup name patterns.
    const std::string part = "." + fs::path(src).filename().string() + ".part";
    const std::string partPath = dirPath + "/" + part;
    UniqueFd dir(SafeDir::openDirNoFollow(dirPath));
    if (dir.get() < 0) watchSysFail("Cannot open", dirPath);
    if (::unlinkat(dir.get(), part.c_str(), 0) != 0 && errno != ENOENT) watchSysFail("Cannot remove", partPath);
    // O_EXCL makes the creation fail if the name reappeared after the removal above, so the copy
    // goes only into a file made here.
    UniqueFd out(::openat(dir.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) watchSysFail("Cannot create", partPath);
    // Tells undo whether there is a lock to release; it is set only once the lock has been
    // obtained.
    bool locked = false;
    auto undo = [&] {
        ::unlinkat(dir.get(), part.c_str(), 0);
        if (locked) ::flock(in.get(), LOCK_UN);
    };

    // The copy keeps the newest `cap` bytes of the log, whatever size the
    // log claims. The bulk is copied while the writers go on; then, under
    // the lock that the log writers take for each line, what they added
    // meanwhile is copied too and the log emptied: no line falls in
    // between. Whoever holds that lock is never waited for beyond
    // LOCK_WAIT: the log is left for the next pass.
    long long from = 0;
    try {
        // A day's copy that exists already stays at the front of the new one.
        long long kept = 0;
        // `kept` becomes the length of the earlier copy. It is the offset to which the new file is
        // cut back if the log's part must be taken again.
        if (!replace) {
            UniqueFd old(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (old.get() >= 0) {
                if (!BoundedCopy::refusal(old.get()).empty()) throw std::runtime_error(dst + " is not a regular file.");
                kept = BoundedCopy::copyTail(old.get(), out.get(), 0, dst);
            } else if (errno != ENOENT) {
                watchSysFail("Cannot open", dst);
            }
        }
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) watchSysFail("Cannot examine", src);
        // With a cap of 100 a log of 150 bytes is copied from offset 50, one of 40 bytes from
        // offset 0.
        from = std::max(0LL, static_cast<long long>(st.st_size) - cap);
        long long upTo = from + BoundedCopy::copyRange(in.get(), out.get(), from, st.st_size, src);
        // The bulk reaches the disk before the lock is taken, so the second sync, during which
        // writers wait, has little left to write.
        if (::fsync(out.get()) != 0) watchSysFail("Cannot write", partPath);
        if (!watchLockBounded(in.get(), intr)) {
            undo();
            // A stop request also ends the wait for the lock; that is no sign of a stuck holder
            // and is not reported as one.
            if (!intr || !intr->triggered())
                LOG_WARNING(log(), text::format("%s is locked by another process: it is left for the next pass.",
                                                src.c_str()));
            return false;
        }
        locked = true;
        // The size is read again because only now, with the lock held, can cooperating writers no
        // longer change it.
        if (::fstat(in.get(), &st) != 0) watchSysFail("Cannot examine", src);
        const long long size = static_cast<long long>(st.st_size);
        // Cap 100, first size 150: bytes 50 to 150 are copied and upTo is 150. If the log now has
        // 170 bytes, 170 - 100 = 70 lies beyond 50, so the copy is cut back and bytes 70 to 170
        // are taken. A log that grew from 40 to 60 bytes fails both tests, and only bytes 40 to 60
        // are added.
        if (size < upTo || size - cap > from) {
            // Shortened meanwhile, or the lines added meanwhile moved the
            // newest `cap` bytes on: they are taken anew.
            if (::ftruncate(out.get(), kept) != 0 || ::lseek(out.get(), kept, SEEK_SET) < 0)
                watchSysFail("Cannot write", partPath);
            from = std::max(0LL, size - cap);
            upTo = from;
        }
        BoundedCopy::copyRange(in.get(), out.get(), upTo, size, src);
        if (::fsync(out.get()) != 0) watchSysFail("Cannot write", partPath);
        // The mode is set before the rename, so the copy appears under its final name already
        // read-only.
        if (::fchmod(out.get(), 0400) != 0) watchSysFail("Cannot set the mode of", partPath);
        // The rename must precede the emptying: if it fails, the lines are still in the log.
        if (::renameat(dir.get(), part.c_str(), dir.get(), name.c_str()) != 0) watchSysFail("Cannot rename", partPath);
        // Truncated rather than removed, so writers that have the file open go on in the same
        // file.
        if (::ftruncate(in.get(), 0) != 0) watchSysFail("Cannot empty", src);
    } catch (...) {
        undo();
        throw;
    }
    ::flock(in.get(), LOCK_UN);
    if (from > 0)
        LOG_WARNING(log(), text::format("%s held more than %lld bytes: the copy keeps the newest of them, the older "
                                        "part is dropped.",
                                        src.c_str(), cap));
    return true;
}

namespace {

// The service user's directory below the log directory `dir`, opened
// without following a link on the way; -1 when there is none.
int openUserDir(const std::string& dir) {
    // The descriptor returned belongs to the caller, who must close it; the one of the parent
    // directory is closed here. Callers take -1 as nothing to do.
    UniqueFd top(SafeDir::openDirNoFollow(dir));
    if (top.get() < 0) return -1;
    return SafeDir::openDirAt(top.get(), LoggerWatch::SERVICE_USER_DIR);
}

// Like watchEntryExists, but relative to an open directory, so a directory renamed or replaced
// meanwhile does not change which one is examined.
bool entryAt(int dirFd, const std::string& name, struct stat* out = nullptr) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (out) *out = st;
    return true;
}

// "<logName>.<1 to 3 digits>": a size-rotated backup not yet stamped.
bool isRotatedBackup(const std::string& name, const std::string& logName) {
    // For "common.log" the name "common.log.12" is accepted. "common.log.1.101500.2024-05-01" is
    // not, its rest being longer than three characters, so a stamped backup is not stamped twice.
    const std::string prefix = logName + ".";
    if (!text::startsWith(name, prefix)) return false;
    const std::string rest = name.substr(prefix.size());
    return !rest.empty() && rest.size() <= 3 && text::isDigits(rest);
}

// "<logName>.<n>.<HHMMSS>.<YYYY-MM-DD>": a stamped backup.
bool isStampedBackup(const std::string& name, const std::string& logName) {
    const std::string prefix = logName + ".";
    if (!text::startsWith(name, prefix)) return false;
    // "common.log.1.240000.2024-05-01" splits into "1", "240000" and "2024-05-01". The time needs
    // only six digits, which lets the end-of-day stamp 240000 pass, and the date is checked by
    // length alone.
    std::vector<std::string> parts = text::split(name.substr(prefix.size()), ".");
    return parts.size() == 3 && !parts[0].empty() && parts[0].size() <= 3 && text::isDigits(parts[0]) &&
           parts[1].size() == 6 && text::isDigits(parts[1]) && parts[2].size() == 10;
}

// "<logName>.<YYYY-MM-DD>": a day's copy.
bool isDatedCopy(const std::string& name, const std::string& logName) {
    const std::string prefix = logName + ".";
    // The exact length is checked first, which makes the fixed positions read below valid.
    if (!text::startsWith(name, prefix) || name.size() != prefix.size() + 10) return false;
    const std::string d = name.substr(prefix.size());
    return d[4] == '-' && d[7] == '-' && text::isDigits(d.substr(0, 4)) && text::isDigits(d.substr(5, 2)) &&
           text::isDigits(d.substr(8, 2));
}

// In the directory behind `dirFd` (named `where` in messages): of the
// regular files of one log that `kind` accepts, all but the newest `keep`
// by modification time are removed, through the descriptor.
void pruneAt(int dirFd, const std::string& where, const std::string& logName,
             bool (*kind)(const std::string&, const std::string&), size_t keep) {
    // (modification time, name) of each file of that kind.
    std::vector<std::pair<std::pair<long long, long long>, std::string>> found;
    for (const auto& name : SafeDir::names(dirFd)) {
        struct stat st {};
        // Links are not followed, so a link whose name fits is neither counted nor removed.
        if (!kind(name, logName) || !entryAt(dirFd, name, &st) || !S_ISREG(st.st_mode)) continue;
        found.push_back({{static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)}, name});
    }
    if (found.size() <= keep) return;
    // Oldest first: by seconds, then nanoseconds, with the name deciding between equal times.
    std::sort(found.begin(), found.end());
    // With 5 files and keep 3, indexes 0 and 1 are removed. Adding `keep` to the index avoids an
    // unsigned subtraction.
    for (size_t i = 0; i + keep < found.size(); ++i) {
        if (::unlinkat(dirFd, found[i].second.c_str(), 0) == 0)
            LOG_INFO(log(), text::format("Remove %s%s: more than %zu backups of %s.", where.c_str(),
                                         found[i].second.c_str(), keep, logName.c_str()));
    }
}

std::string watchRequestText(const Json& requestData) {
    return requestData.is_string() ? requestData.get<std::string>() : text::pyRepr(requestData);
}

// Throws until a start request has published the directory; callers run it inside a try block.
std::string logDir() {
    auto p = LoggerWatch::LOG_PATH();
    if (!p) throw std::runtime_error("The log directory is not set.");
    return *p;
}

// The service user's main log `name` of the day that ended becomes its
// day's copy "<name>.<date>" in that user's own directory: renamed there, so
// that its writer goes on in a new file and no line is lost or copied.
void moveUserLog(const std::string& name, const std::string& dir, const std::string& today) {
    UniqueFd user(openUserDir(dir));
    if (user.get() < 0) return;
    struct stat st {};
    // Fewer than 10 bytes are not worth a day's copy; the main logs are held to the same limit.
    if (!entryAt(user.get(), name, &st) || !S_ISREG(st.st_mode) || st.st_size < 10) return;
    const std::string where = std::string(LoggerWatch::SERVICE_USER_DIR) + "/";
    const std::string dated = name + "." + today;
    // An existing copy of that day is not overwritten: the rename fails, and the exception is
    // logged by the daily loop, which goes on with the next log.
    if (::renameat2(user.get(), name.c_str(), user.get(), dated.c_str(), RENAME_NOREPLACE) != 0)
        watchSysFail("Cannot rename", dir + "/" + where + name);
    LOG_INFO(log(), text::format("%s%s is backup.", where.c_str(), name.c_str()));
    pruneAt(user.get(), where, name, isDatedCopy, LoggerWatch::MAX_STAMPED_BACKUPS);
}

// `today` is the day whose logs are being collected and lags behind the clock until the change of
// day has been handled. On 2024-05-02 "common.log" thus becomes "common.log.2024-05-01". An
// exception must not leave the function, as that would terminate the process.
void dailyThread(std::shared_ptr<Interrupt> intr) {
    try {
        LOG_INFO(log(), text::format("OS is %s, log path is %s.", LoggerWatch::OS_TYPE().value_or("None").c_str(),
                                     LoggerWatch::LOG_PATH().value_or("None").c_str()));
        std::string today = LoggerWatch::dateText(Clock::get()->now());
        // Backups left from before the start are stamped first, whatever their number; the loop
        // below looks only for ".1".
        LoggerWatch::backupLog(today);
        while (!intr->triggered()) {
            std::string date = LoggerWatch::dateText(Clock::get()->now());
            if (date == today) {
                std::string dir = logDir();
                for (const auto& rel : LoggerWatch::loggerFile()) {
                    // The newest backup is always ".1". Stamping it within about ten seconds takes
                    // it out of the numbered row before the writer's next rotation would shift it
                    // to ".2".
                    std::string name = watchBaseName(rel) + ".1";
                    if (watchEntryExists(dir + "/" + name)) LoggerWatch::renameLog(name, today);
                }
                LoggerWatch::stampUserBackups(today, std::nullopt, false);
                if (watchWait(10, *intr)) return;
                continue;
            }
            // A new day: give the writers a minute, then copy and empty.
            if (watchWait(60, *intr)) return;
            for (const auto& rel : LoggerWatch::loggerFile()) {
                try {
                    std::string dir = logDir();
                    std::string full = CommonMethods::joinRoot(rel);
                    std::string name = watchBaseName(rel);
                    struct stat st {};
                    // The tests run left to right, so the copy is tried only for a regular file of
                    // at least 10 bytes, and the message is written only if the log was really
                    // emptied.
                    if (watchEntryExists(full, &st) && S_ISREG(st.st_mode) && st.st_size >= 10 &&
                        LoggerWatch::moveLogContent(full, dir + "/" + name + "." + today, false,
                                                    LoggerWatch::MAIN_LOG_CAP, intr.get()))
                        LOG_INFO(log(), text::format("%s is backup.", full.c_str()));
                    if (watchEntryExists(dir + "/" + name + ".1")) {
                        // No clock shows 240000; as a stamp it sorts after every real time of the
                        // day that ended.
                        LoggerWatch::renameLog(name + ".1", today, std::string("240000"));
                        LOG_INFO(log(), text::format("%s.1 is backup.", rel.c_str()));
                    }
                    moveUserLog(name, dir, today);
                } catch (...) {
                    // Caught per log, so that one failing file does not keep the others from their
                    // daily copy.
                    LOG_EXCEPTION(log(), "Logger backup failed.");
                }
                if (watchWait(1, *intr)) return;
            }
            LoggerWatch::stampUserBackups(today, std::string("240000"), false);
            // Moved on only after all files are done, so that every name made in this round
            // carries the date of the day that ended.
            today = date;
        }
    } catch (...) {
        LOG_EXCEPTION(log(), "Logger watch thread failed.");
    }
}

// The first pass runs at once, later ones an hour apart, so a log may exceed its limit between
// passes. `replace` is true here: each copy takes the place of the previous ".1".
void sizeCapThread(std::shared_ptr<Interrupt> intr) {
    try {
        while (!intr->triggered()) {
            for (const auto& [rel, cap] : LoggerWatch::errorLoggerFile()) {
                bool copied = false;
                try {
                    std::string full = CommonMethods::joinRoot(rel);
                    struct stat st {};
                    if (watchEntryExists(full, &st) && S_ISREG(st.st_mode) && st.st_size > cap &&
                        LoggerWatch::moveLogContent(full, full + ".1", true, LoggerWatch::capOfCopy(cap), intr.get())) {
                        copied = true;
                        LOG_INFO(log(), text::format("%s is backup.", rel.c_str()));
                    }
                } catch (...) {
                    LOG_EXCEPTION(log(), "Logger backup failed.");
                }
                // The one-second pause, which spreads the disk work, is made only after an actual
                // copy.
                if (copied && watchWait(1, *intr)) return;
            }
            if (watchWait(3600, *intr)) return;
        }
    } catch (...) {
        LOG_EXCEPTION(log(), "Logger size watch thread failed.");
    }
}

}  // namespace

const std::vector<std::string>& LoggerWatch::loggerFile() {
    // Paths are relative to the install root. Their base names also serve to find backups in the
    // log directory and in the service user's directory.
    static const std::vector<std::string> files = {
        "log/common.log",      "log/service.log", "log/http_server.log", "log/bob.log",
        "log/cdev_agent.log",  "log/manager.log", "log/tcp_relay.log",   "log/udp_relay.log"};
    return files;
}

const std::vector<std::pair<std::string, long long>>& LoggerWatch::errorLoggerFile() {
    // Each limit is the size in bytes above which the log is emptied, 2097152 being 2 MiB.
    static const std::vector<std::pair<std::string, long long>> files = {
        {"log/nicErrorStatistics.log", 2097152}, {"log/runlog", 1048576},
        {"log/kmsg.log", 1048576},               {"log/winService.log", 1048576},
        {"log/Vemo_event.log", 10485760},        {"log/Olvu_start.log", 10485760}};
    return files;
}

// Returns a copy made under the lock, empty before the first start. It must not be called with the
// state's mutex held, which is not recursive.
std::optional<std::string> LoggerWatch::LOG_PATH() {
    std::lock_guard<std::mutex> g(watchState().m);
    return watchState().logPath;
}

std::optional<std::string> LoggerWatch::OS_TYPE() {
    std::lock_guard<std::mutex> g(watchState().m);
    return watchState().osType;
}

void LoggerWatch::publishOSType(const std::string& osType) {
    std::lock_guard<std::mutex> g(watchState().m);
    watchState().osType = osType;
}

LoggerWatch::LoggerWatch() = default;

// Answers null on success and also when already running, or the array [400, message] when a thread
// could not be started.
Json LoggerWatch::startRequest(const Json& requestData) {
    LOG_DEBUG(log(), text::format("start LoggerWatch, requestData:%s.", watchRequestText(requestData).c_str()));
    // The values are published before the threads run, so that every part
    // started after this service finds them.
    setOSType();
    WatchState& s = watchState();
    {
        // Held until the handles are stored, so two starts at once cannot both launch threads. A
        // new thread that asks for the OS type or log path waits until this block ends.
        std::lock_guard<std::mutex> g(s.m);
        s.logPath = CommonMethods::joinRoot("log");
        if (s.intr) {
            LOG_DEBUG(log(), "LoggerWatch is already running.");
            return nullptr;
        }
        auto intr = std::make_shared<Interrupt>();
        auto daily = threads::tryStart([intr] { dailyThread(intr); });
        // The second thread is tried only if the first one started, so an empty `sizeCap` covers
        // the failure of either.
        auto sizeCap = daily ? threads::tryStart([intr] { sizeCapThread(intr); }) : std::nullopt;
        if (!sizeCap) {
            // Not running, so that a later start tries again.
            // The daily thread that did start ends at once; it is not joined
            // here, under the lock it may take.
            intr->trigger();
            // Without the detach, destroying the joinable thread object would terminate the
            // process.
            if (daily) daily->detach();
            LOG_ERROR(log(), "LoggerWatch start failed: no thread could be started.");
            return Json::array({400, "LoggerWatch start failed."});
        }
        s.intr = intr;
        s.daily = std::move(*daily);
        s.sizeCap = std::move(*sizeCap);
    }
    resetLogFilePermission();
    return nullptr;
}

// Returns only after both threads have ended, which includes a copy in progress. The answer is
// null even if stopping failed; that is only logged.
Json LoggerWatch::stopRequest(const Json& requestData) {
    try {
        watchState().stop();
    } catch (...) {
        LOG_INFO(log(), text::format("Watch logger stop failed, message:%s, request data:%s.",
                                     text::pyRepr(NamedLogger::currentExceptionText()).c_str(),
                                     watchRequestText(requestData).c_str()));
    }
    return nullptr;
}

void LoggerWatch::resetLogFilePermission() {
    std::vector<std::string> all = loggerFile();
    for (const auto& f : errorLoggerFile()) all.push_back(f.first);
    for (const auto& rel : all) {
        std::string full = CommonMethods::joinRoot(rel);
        // Missing files and links are passed over. The test matters because chmod would change the
        // target of a link.
        if (watchIsRegularFile(full)) ::chmod(full.c_str(), CommonMethods::FILE_RIGHT);
    }
}

// There are three outcomes: the path when the directory is ready; "" with `error` empty when there
// is nothing to do (not root, user unknown, or a user with uid 0); "" with `error` set when a step
// failed.
std::string LoggerWatch::makeServiceUserDir(const std::string& logDir, const std::string& user, std::string& error) {
    error.clear();
    if (::geteuid() != 0) return "";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || pw.pw_uid == 0) return "";
    const std::string path = logDir + "/" + SERVICE_USER_DIR;
    // Reads errno, so it must directly follow the failing call.
    auto fail = [&](const std::string& what, const std::string& where) {
        error = what + " " + where + ": " + std::strerror(errno) + ".";
        return std::string();
    };
    UniqueFd top(SafeDir::openDirNoFollow(logDir));
    struct stat st {};
    if (top.get() < 0 || ::fstat(top.get(), &st) != 0) return fail("Cannot open", logDir);
    // Others gain only the right to pass through the log directory, not to list it: 0750 becomes
    // 0751. The service user needs it to reach the directory below.
    if ((st.st_mode & S_IXOTH) == 0 && ::fchmod(top.get(), (st.st_mode & 07777) | S_IXOTH) != 0)
        return fail("Cannot set the mode of", logDir);
    // An existing entry is accepted here; the open that follows decides whether it can be used.
    if (::mkdirat(top.get(), SERVICE_USER_DIR, 0750) != 0 && errno != EEXIST) return fail("Cannot create", path);
    UniqueFd own(SafeDir::openDirAt(top.get(), SERVICE_USER_DIR));
    if (own.get() < 0 || ::fstat(own.get(), &st) != 0) return fail("Cannot open", path);
    if ((st.st_uid != pw.pw_uid || st.st_gid != pw.pw_gid) && ::fchown(own.get(), pw.pw_uid, pw.pw_gid) != 0)
        return fail("Cannot give", path + " to " + user);
    // Needed for a directory that existed with another mode, and for a new one whose mode the
    // umask reduced.
    if ((st.st_mode & 07777) != 0750 && ::fchmod(own.get(), 0750) != 0) return fail("Cannot set the mode of", path);
    return path;
}

std::string LoggerWatch::getLogParentPath() { return CommonMethods::getProjectAbsolutePath(); }

// `maxRetry` counts all attempts: with 3, two failures are each followed by a 0.2 second wait and
// the third is thrown to the caller. The names come back sorted, as the iterator promises no
// order.
std::vector<std::string> LoggerWatch::retryListdir(const std::string& pathToListdir, int maxRetry) {
    for (int attempt = 1;; ++attempt) {
        try {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(pathToListdir)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        } catch (const fs::filesystem_error&) {
            if (attempt >= maxRetry) throw;
            LOG_DEBUG(log(), "Drive busy,try again.");
            Clock::get()->waitFor(0.2);
        }
    }
}

// "common.log.1" at 10:15:00 becomes "common.log.1.101500.2024-05-01". Failures are logged and not
// thrown, so callers go on with their next file.
void LoggerWatch::renameLog(const std::string& oldName, const std::string& today,
                            const std::optional<std::string>& timeStr) {
    std::string stamp = timeStr ? *timeStr : timeText(Clock::get()->now());
    std::string newName = oldName + "." + stamp + "." + today;
    try {
        std::string dir = logDir();
        std::string oldPath = dir + "/" + oldName;
        std::string newPath = dir + "/" + newName;
        // Never over an existing backup: the next pass stamps it again.
        if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0)
            watchSysFail("Cannot rename", oldPath);
        if (watchIsRegularFile(newPath) && ::chmod(newPath.c_str(), 0400) != 0) watchSysFail("Cannot set the mode of", newPath);
        LOG_INFO(log(), text::format("Rename %s to %s successfully.", oldName.c_str(), newName.c_str()));
        // Cuts the rotation number off, "common.log.1" giving "common.log", the name under which
        // the stamped backups are counted.
        size_t dot = oldName.rfind('.');
        if (dot != std::string::npos) pruneBackups(oldName.substr(0, dot));
    } catch (...) {
        LOG_EXCEPTION(log(), text::format("Rename %s to %s has exception.", oldName.c_str(), newName.c_str()));
    }
}

void LoggerWatch::backupLog(const std::string& today) {
    try {
        std::string dir = logDir();
        for (const auto& rel : loggerFile()) {
            // Listed anew for each log, since the renames and pruning of the previous one changed
            // the directory.
            for (const auto& name : retryListdir(dir)) {
                if (!isRotatedBackup(name, watchBaseName(rel))) continue;
                renameLog(name, today, timeText(Clock::get()->now()));
            }
        }
    } catch (...) {
        LOG_EXCEPTION(log(), text::format("History log backup of %s has exception.", today.c_str()));
    }
    // Outside the try block, so the service user's backups are stamped even when the log directory
    // could not be handled.
    stampUserBackups(today, timeText(Clock::get()->now()), true);
}

// With `all` every numbered backup is stamped, as at the start; otherwise only ".1". Without
// `timeStr` the present time is used.
void LoggerWatch::stampUserBackups(const std::string& today, const std::optional<std::string>& timeStr, bool all) {
    try {
        UniqueFd user(openUserDir(logDir()));
        if (user.get() < 0) return;
        const std::string where = std::string(SERVICE_USER_DIR) + "/";
        const std::string stamp = timeStr ? *timeStr : timeText(Clock::get()->now());
        // One snapshot serves all logs, so names created by the renames below are not visited. A
        // shared stamp causes no clash, because each new name still contains its old number.
        const std::vector<std::string> names = SafeDir::names(user.get());
        for (const auto& rel : loggerFile()) {
            const std::string logName = watchBaseName(rel);
            // Stamped where they lie, so that the writer's next rotation
            // leaves them alone; they stay that user's files.
            bool stamped = false;
            for (const auto& name : names) {
                if (!(all ? isRotatedBackup(name, logName) : name == logName + ".1")) continue;
                const std::string newName = name + "." + stamp + "." + today;
                if (::renameat2(user.get(), name.c_str(), user.get(), newName.c_str(), RENAME_NOREPLACE) != 0) {
                    LOG_ERROR(log(), text::format("Rename %s%s to %s failed: %s", where.c_str(), name.c_str(),
                                                  newName.c_str(), std::strerror(errno)));
                    continue;
                }
                stamped = true;
                LOG_INFO(log(), text::format("Rename %s%s to %s successfully.", where.c_str(), name.c_str(),
                                             newName.c_str()));
            }
            // Pruning is skipped when nothing was added, which spares the regular ten-second pass
            // from examining the files.
            if (stamped || all) pruneAt(user.get(), where, logName, isStampedBackup, MAX_STAMPED_BACKUPS);
        }
    } catch (...) {
        LOG_EXCEPTION(log(), text::format("Stamping the service user's backups of %s has exception.", today.c_str()));
    }
}

void LoggerWatch::pruneBackups(const std::string& logName) {
    try {
        UniqueFd dir(SafeDir::openDirNoFollow(logDir()));
        if (dir.get() < 0) watchSysFail("Cannot open", logDir());
        // Root's own backups, counted in root's directory alone.
        pruneAt(dir.get(), "", logName, isStampedBackup, MAX_STAMPED_BACKUPS);
    } catch (...) {
        LOG_EXCEPTION(log(), text::format("Pruning the backups of %s has exception.", logName.c_str()));
    }
}

// The result is both the suffix of the backup names and the value compared to notice a new day, so
// the day changes at local midnight.
std::string LoggerWatch::dateText(double wallSeconds) { return localText(wallSeconds, "%Y-%m-%d"); }

std::string LoggerWatch::timeText(double wallSeconds) { return localText(wallSeconds, "%H%M%S"); }

void LoggerWatch::resetForTest() {
    // Stopped before the lock is taken, because the ending threads may still need the mutex.
    watchState().stop();
    std::lock_guard<std::mutex> g(watchState().m);
    watchState().logPath.reset();
    watchState().osType.reset();
}
