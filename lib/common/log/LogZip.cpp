/*
 * Keeps the log directory small on a schedule: it renames or zips yesterday's logs, bundles older
 * days into period archives and deletes one archive when the total is too large. startRequest
 * copies the object into a worker thread, which waits until the configured time, calls runRelease
 * and repeats while that answers true; stopRequest interrupts and joins the thread. One
 * process-wide ZipService holds the thread, its interrupt and its stage behind a mutex. Within a
 * run spaceRelease fixes the day first, since the later steps count from it. Zips stay at mode
 * 0400 between changes.
 */
#include "lib/common/log/LogZip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/ConfigParse/ConfigParserAdv.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {


constexpr long long MIB = 1048576;

[[noreturn]] void zipSysFail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

bool lstatOk(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return lstatOk(path, st) && S_ISREG(st.st_mode);
}

bool zipEntryExists(const std::string& path) {
    struct stat st {};
    return lstatOk(path, st);
}

std::string requestText(const Json& requestData) {
    return requestData.is_string() ? requestData.get<std::string>() : text::pyRepr(requestData);
}

// ---- Scheduling --------------------------------------------------------------

enum class Stage { Idle, First, Running, Next };

// State of the one schedule of the process. The mutex guards stage, intr and th; intr also
// identifies the current worker, so a worker that has been cancelled can no longer change the
// stage.
struct ZipService {
    std::mutex m;
    Stage stage = Stage::Idle;
    std::shared_ptr<Interrupt> intr;
    std::thread th;

    // Ends the schedule; answers the stage it was in.
    Stage cancel() {
        std::shared_ptr<Interrupt> i;
        std::thread t;
        Stage was;
        {
            // The members are moved out under the lock and the join happens after it is released:
            // the worker takes the same mutex in setStage, so joining with it held could deadlock.
            std::lock_guard<std::mutex> g(m);
            was = stage;
            i = std::move(intr);
            t = std::move(th);
            stage = Stage::Idle;
        }
        if (i) i->trigger();
        if (t.joinable()) t.join();
        return was;
    }
    void setStage(Stage s, const std::shared_ptr<Interrupt>& mine) {
        std::lock_guard<std::mutex> g(m);
        // After cancel intr is null, or a newer worker's, so a late call from the old worker is
        // ignored.
        if (intr == mine) stage = s;
    }
    // A std::thread destroyed while still joinable ends the process, so the static object stops
    // its worker at exit.
    ~ZipService() { cancel(); }
};

ZipService& service() {
    static ZipService s;
    return s;
}

void scheduleThread(std::shared_ptr<LogZip> self, std::shared_ptr<Interrupt> intr, double delay) {
    ZipService& s = service();
    try {
        if (Clock::get()->waitFor(delay, intr.get())) return;
        for (;;) {
            s.setStage(Stage::Running, intr);
            bool again = self->runRelease();
            if (!again || intr->triggered()) break;
            s.setStage(Stage::Next, intr);
            // The pause counts from the end of a run: with an interval of 24, two starts lie 86400
            // seconds plus the length of the run apart.
            if (Clock::get()->waitFor(static_cast<double>(self->intervalHour) * 3600.0, intr.get())) return;
        }
    } catch (...) {
        LOG_EXCEPTION(log(), "Release log space failed");
    }
    s.setStage(Stage::Idle, intr);
}

// ---- Zip helpers -------------------------------------------------------------

struct LogZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, LogZipCloser>;

ZipPtr openZip(const std::string& path, int flags) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), flags, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("Cannot open " + path + ": " + msg);
    }
    return ZipPtr(z);
}

// On success zip_close frees the handle, so the pointer must give it up; on failure the handle
// stays valid, is needed for the error text and is discarded later by ZipPtr.
void closeLogZip(ZipPtr& z, const std::string& path) {
    if (zip_close(z.get()) != 0) throw std::runtime_error("Cannot write " + path + ": " + zip_strerror(z.get()));
    z.release();
}

// Turns the members `names` of the temporary zip into the archive `archive`
// (which must not exist) and removes them from the temporary zip. Members
// that came from an earlier period stay where they are, so they never end in
// this period's archive. When the temporary zip holds nothing else, it simply
// becomes the archive.
void archiveFromTemp(const std::string& tempZip, const std::string& archive, const std::set<std::string>& names) {
    if (names.empty() || !isRegularFile(tempZip)) throw std::runtime_error("Nothing was packed into " + tempZip + ".");
    bool onlyOurs = true;
    {
        ZipPtr t = openZip(tempZip, ZIP_RDONLY);
        zip_int64_t n = zip_get_num_entries(t.get(), 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* nm = zip_get_name(t.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (!nm || !names.count(nm)) onlyOurs = false;
        }
    }
    if (onlyOurs) {
        if (::renameat2(AT_FDCWD, tempZip.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0)
            zipSysFail("Cannot rename", tempZip);
        return;
    }
    ::chmod(tempZip.c_str(), CommonMethods::FILE_RIGHT);
    try {
        ZipPtr t = openZip(tempZip, 0);
        std::vector<zip_uint64_t> moved;
        {
            // The sources added to the new archive are read from the temporary zip only when the
            // archive is closed, so t is declared outside this block and must outlive a.
            ZipPtr a = openZip(archive, ZIP_CREATE | ZIP_EXCL);
            zip_int64_t n = zip_get_num_entries(t.get(), 0);
            for (zip_int64_t i = 0; i < n; ++i) {
                auto idx = static_cast<zip_uint64_t>(i);
                const char* nm = zip_get_name(t.get(), idx, ZIP_FL_ENC_RAW);
                if (!nm || !names.count(nm)) continue;
                zip_source_t* src = zip_source_zip(a.get(), t.get(), idx, 0, 0, -1);
                if (!src) throw std::runtime_error(std::string("Cannot read ") + nm + ": " + zip_strerror(a.get()));
                zip_int64_t added = zip_file_add(a.get(), nm, src, ZIP_FL_ENC_UTF_8);
                if (added < 0) {
                    zip_source_free(src);
                    throw std::runtime_error(std::string("Cannot add ") + nm + ": " + zip_strerror(a.get()));
                }
                zip_uint8_t opsys = 0;
                zip_uint32_t attr = 0;
                zip_file_get_external_attributes(t.get(), idx, 0, &opsys, &attr);
                zip_set_file_compression(a.get(), static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 0);
                zip_file_set_external_attributes(a.get(), static_cast<zip_uint64_t>(added), 0, opsys, attr);
                moved.push_back(idx);
            }
            try {
                // The archive is written in full before any member leaves the temporary zip, so a
                // failure up to here loses no log.
                closeLogZip(a, archive);
            } catch (...) {
                ::unlink(archive.c_str());
                throw;
            }
        }
        // zip_delete only marks a member and leaves the other indexes unchanged until the close,
        // so the collected indexes stay valid.
        for (auto idx : moved) zip_delete(t.get(), idx);
        closeLogZip(t, tempZip);
    } catch (...) {
        if (isRegularFile(tempZip)) ::chmod(tempZip.c_str(), 0400);
        throw;
    }
    if (isRegularFile(tempZip)) ::chmod(tempZip.c_str(), 0400);
}

}  // namespace

// ---- Construction and settings ------------------------------------------------

LogZip::LogZip() {
    cPath = CommonMethods::joinRoot("config/archive.cfg");
    lPath = getOlvuLogPath();
    readConfig();
}

// Reads the settings in a fixed order and records in keysRead_ how far it got; the first bad value
// ends the reading but keeps those before it. startRequest needs 6, and runRelease needs 7 to
// repeat. With a bad intervalhour the count stays at 6, so the schedule starts but ends after one
// run.
void LogZip::readConfig() {
    ConfigParserAdv parser(false);
    try {
        if (!parser.read(cPath)) throw std::runtime_error("Cannot read " + cPath + ".");
    } catch (...) {
        LOG_EXCEPTION(log(), "read config failed.");
        return;
    }
    try {
        auto value = [&](const char* section, const char* key) {
            auto v = parser.get(section, key);
            if (!v) throw std::runtime_error(std::string("No option '") + key + "' in section '" + section + "'.");
            return *v;
        };
        auto number = [&](const char* section, const char* key) {
            std::string v = value(section, key);
            auto n = text::parseInt(v);
            if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + text::pyRepr(Json(v)));
            return *n;
        };
        lognameList = text::split(value("LogFileName", "logname"), ",");
        keysRead_ = 1;
        sizeZip = number("LogFileName", "sizezipMB") * MIB;
        keysRead_ = 2;
        arclogList = text::split(value("OtherOptions", "arclog"), ",");
        keysRead_ = 3;
        sizeTotal = number("OtherOptions", "sizetotalMB") * MIB;
        keysRead_ = 4;
        arcDays = number("OtherOptions", "arcdays");
        keysRead_ = 5;
        timeStart = value("OtherOptions", "timestart");
        time2Second(timeStart);
        keysRead_ = 6;
        intervalHour = number("OtherOptions", "intervalhour");
        if (intervalHour <= 0) throw std::invalid_argument("intervalhour must be a positive number of hours.");
        keysRead_ = 7;
    } catch (...) {
        LOG_EXCEPTION(log(), "Init config failed");
    }
}

std::string LogZip::getOlvuLogPath() { return CommonMethods::getProjectAbsolutePath() + "/log/"; }

std::string LogZip::strModDate(const std::string& filename) const {
    struct stat st {};
    if (::stat((lPath + filename).c_str(), &st) != 0) zipSysFail("Cannot examine", lPath + filename);
    return LoggerWatch::dateText(static_cast<double>(st.st_mtime));
}

// Works on calendar days, so month ends and leap years are taken into account: one day before the
// first of March is the 28th or 29th of February.
std::string LogZip::shiftDate(const std::string& date, long days) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) throw std::invalid_argument("Bad date " + date);
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    year_month_day r{sys_days{ymd} + std::chrono::days{days}};
    return text::format("%04d-%02u-%02u", static_cast<int>(r.year()), static_cast<unsigned>(r.month()),
                        static_cast<unsigned>(r.day()));
}

// Sets today as a side effect, from a single clock reading. archivePeriod counts its days from
// that value, so this must run first, and a run that passes midnight keeps to one day.
std::string LogZip::strYesterday() {
    today = LoggerWatch::dateText(Clock::get()->now());
    return shiftDate(today, -1);
}

// Turns a time of day into seconds by multiplying by 60 at each part: 02:30:00 goes 2, 150, 9000.
// Exactly three parts are needed, and 24:00:00 is refused.
long long LogZip::time2Second(const std::string& t) {
    auto parts = text::split(text::strip(t), ":");
    if (parts.size() != 3) throw std::invalid_argument("Bad time " + t);
    long long secs = 0;
    const long long limits[3] = {24, 60, 60};
    for (size_t i = 0; i < 3; ++i) {
        if (!text::isDigits(parts[i])) throw std::invalid_argument("Bad time " + t);
        long long v = std::stoll(parts[i]);
        if (v >= limits[i]) throw std::invalid_argument("Bad time " + t);
        secs = secs * 60 + v;
    }
    return secs;
}

// Seconds until the next start time plus one minute. With a start of 02:30:00 (9000), a clock at
// 01:00:00 gives 9000 - 3600 + 60 = 5460, and one at 03:30:00 gives 86400 - 3600 + 60 = 82860. At
// exactly the start time the wait is a full day and a minute.
double LogZip::firstRunDelay(double wallSeconds) const {
    std::string hms = LoggerWatch::timeText(wallSeconds);
    long long now = std::stoll(hms.substr(0, 2)) * 3600 + std::stoll(hms.substr(2, 2)) * 60 + std::stoll(hms.substr(4, 2));
    long long start = time2Second(timeStart);
    long long delay = now < start ? start - now : 86400 - (now - start);
    return static_cast<double>(delay + 60);
}

// ---- Service requests -----------------------------------------------------------

Json LogZip::startRequest(const Json& requestData) {
    // Stands outside the try block, so incomplete settings reach the caller as an exception, while
    // later failures are logged and answered with null.
    if (keysRead_ < 6) throw std::runtime_error("The log archive settings in " + cPath + " are incomplete.");
    try {
        double delay = firstRunDelay(Clock::get()->now());
        ZipService& s = service();
        // Has to come before the lock, because cancel takes the same mutex. It also waits for a
        // running pass of the old schedule to end.
        s.cancel();
        auto self = std::make_shared<LogZip>(*this);
        // Held until intr, stage and th are all set, so the new worker cannot report a stage
        // before the service knows it.
        std::lock_guard<std::mutex> g(s.m);
        auto intr = std::make_shared<Interrupt>();
        auto t = threads::tryStart([self, intr, delay] { scheduleThread(self, intr, delay); });
        if (!t) {
            LOG_ERROR(log(), text::format("first start failed, no thread could be started, requestData:%s.",
                                          requestText(requestData).c_str()));
            return nullptr;
        }
        s.intr = intr;
        s.stage = Stage::First;
        s.th = std::move(*t);
    } catch (...) {
        LOG_EXCEPTION(log(), text::format("first start failed, requestData:%s.", requestText(requestData).c_str()));
    }
    return nullptr;
}

Json LogZip::stopRequest(const Json& requestData) {
    try {
        // Returns after the worker has ended; a run in progress is not broken off, as runRelease
        // does not look at the interrupt.
        Stage was = service().cancel();
        if (was == Stage::Next)
            LOG_INFO_NOSYSLOG(log(), text::format("LogZip stopped successfully, request data:%s.",
                                                  requestText(requestData).c_str()));
        else if (was == Stage::First || was == Stage::Running)
            LOG_INFO_NOSYSLOG(log(), "LogZip stopped successfully.");
        else
            LOG_INFO_NOSYSLOG(log(), "LogZip already stopped.");
    } catch (...) {
        LOG_EXCEPTION(log(), "LogZip stop failed");
    }
    return nullptr;
}

std::string LogZip::scheduleState() {
    ZipService& s = service();
    std::lock_guard<std::mutex> g(s.m);
    switch (s.stage) {
        case Stage::First: return "first";
        case Stage::Running: return "running";
        case Stage::Next: return "next";
        default: return "idle";
    }
}

void LogZip::resetForTest() { service().cancel(); }

// ---- Packing -----------------------------------------------------------------------

Json LogZip::packtoLgPath(const std::string& filepath, const std::string& filename, const std::string& zipfilepath) {
    std::string zipName = zipfilepath + ".zip";
    bool existed = isRegularFile(zipName);
    try {
        if (!isRegularFile(filepath)) throw std::runtime_error(filepath + " is not a regular file.");
        if (existed && ::chmod(zipName.c_str(), CommonMethods::FILE_RIGHT) != 0) zipSysFail("Cannot set the mode of", zipName);
        // The source is deleted last, after the member is written and the zip is read-only again,
        // so a failure before that leaves the log in place.
        ZipFile::addFile(zipName, filepath, filename);
        if (::chmod(zipName.c_str(), 0400) != 0) zipSysFail("Cannot set the mode of", zipName);
        ::chmod(filepath.c_str(), 0600);
        if (::unlink(filepath.c_str()) != 0) zipSysFail("Cannot delete", filepath);
        return Json::array({CommonMethods::OK, text::format("Pack %s into %s successfully.", filepath.c_str(),
                                                            zipName.c_str())});
    } catch (...) {
        std::string msg = text::format("Pack file:%s has exception.", filepath.c_str());
        LOG_EXCEPTION(log(), msg);
        if (existed && isRegularFile(zipName)) ::chmod(zipName.c_str(), 0400);
        return Json::array({CommonMethods::ERROR, msg});
    }
}

// ---- One run -------------------------------------------------------------------------

bool LogZip::runRelease() {
    // The answer tells the worker whether to schedule another run. A failure ends the schedule,
    // and so does a missing interval.
    try {
        spaceRelease();
    } catch (...) {
        LOG_EXCEPTION(log(), "Release log space failed");
        return false;
    }
    if (keysRead_ < 7) return false;
    LOG_INFO_NOSYSLOG(log(), "Space release run successfully");
    return true;
}

std::string LogZip::listDir() const {
    // The housekeeping service names the directory; before it has started
    // the directory is the same one under the install root.
    auto p = LoggerWatch::LOG_PATH();
    return p ? *p + "/" : lPath;
}

// The total is measured last, so that it reflects what zipping and archiving have already saved.
// An exception from compressYesterday skips the other two steps and ends the schedule through
// runRelease.
void LogZip::spaceRelease() {
    std::string yesterday = strYesterday();
    std::string dir = listDir();
    compressYesterday(dir, yesterday);
    archivePeriod();
    limitSize();
}

// Handles the files of one day for each log name: those that begin with the name plus .log. and
// end in yesterday's date. A name ending in .zip fails the second test, so a repeated run does not
// pack a zip again.
void LogZip::compressYesterday(const std::string& dir, const std::string& yesterday) {
    std::vector<std::string> names = LoggerWatch::retryListdir(dir);
    for (const auto& logName : lognameList) {
        std::string prefix = logName + ".log.";
        std::vector<std::string> candidates;
        for (const auto& n : names)
            if (text::startsWith(n, prefix) && text::endsWith(n, yesterday) && isRegularFile(dir + n))
                candidates.push_back(n);
        if (candidates.empty()) continue;
        std::string target = prefix + yesterday;
        struct stat st {};
        // One file within the limit is just given the plain dated name; with sizezipMB at 10 that
        // limit is 10485760 bytes, inclusive. A larger file, or several files of the day, go into
        // the zip below.
        if (candidates.size() == 1 && lstatOk(dir + candidates[0], st) && st.st_size <= sizeZip) {
            if (candidates[0] == target) continue;
            std::string from = dir + candidates[0], to = dir + target;
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
                zipSysFail("Cannot rename", from);
            ::chmod(to.c_str(), 0400);
            continue;
        }
        // The files share one zip and keep their own names as members. A file that fails is logged
        // and the rest are still tried.
        for (const auto& c : candidates) {
            try {
                Json ret = packtoLgPath(dir + c, c, dir + target);
                if (ret[0] != CommonMethods::OK)
                    LOG_WARNING(log(), text::format("Failed to pack %s into %s.zip.", c.c_str(), (dir + target).c_str()));
                else
                    LOG_INFO_NOSYSLOG(log(), ret[1].get<std::string>());
            } catch (...) {
                LOG_EXCEPTION(log(), text::format("Pack %s into %s.zip has exception.", c.c_str(), (dir + target).c_str()));
            }
        }
    }
}

// Archives a block of arcDays days once its oldest day is 2 * arcDays - 1 days back. With arcDays
// 7 the trigger is 13 days back and the block covers days 7 to 13; days 0 to 6 stay, so the next
// block is due 7 days later.
void LogZip::archivePeriod() {
    if (arcDays <= 0) return;
    std::string trigger = shiftDate(today, -(2 * arcDays - 1));
    bool due = false;
    for (const auto& logName : arclogList) {
        std::string f = lPath + logName + ".log." + trigger;
        if (zipEntryExists(f) || zipEntryExists(f + ".zip")) due = true;
    }
    if (!due) return;
    try {
        std::string temp = lPath + TEMP_ZIP;
        // packtoLgPath appends .zip itself, so this base has to lead to the same file as TEMP_ZIP,
        // which archiveFromTemp reads.
        std::string tempBase = lPath + "temp";
        std::set<std::string> packed;
        for (long long n = 0; n < arcDays; ++n) {
            std::string day = shiftDate(today, -(n + arcDays));
            for (const auto& logName : arclogList) {
                std::string name = logName + ".log." + day;
                if (!isRegularFile(lPath + name)) name += ".zip";
                if (!isRegularFile(lPath + name)) continue;
                Json ret = packtoLgPath(lPath + name, name, tempBase);
                // Records what this run added, so that archiveFromTemp can tell it from members
                // left by an earlier run.
                if (ret[0] == CommonMethods::OK) packed.insert(name);
            }
        }
        std::string archive = "Arc-" + trigger + "to" + shiftDate(today, -arcDays) + ".zip";
        if (zipEntryExists(lPath + archive)) {
            LOG_INFO_NOSYSLOG(log(), "Archive zip already exists, packed to temp.zip");
            return;
        }
        archiveFromTemp(temp, lPath + archive, packed);
        LOG_INFO_NOSYSLOG(log(), "Log archive zip created.");
        if (::chmod((lPath + archive).c_str(), 0400) != 0) zipSysFail("Cannot set the mode of", lPath + archive);
    } catch (...) {
        // Caught here so that limitSize still runs.
        LOG_EXCEPTION(log(), "Failed to archive log files.");
    }
}

// Adds up the sizes of the direct entries, without going into subdirectories, and deletes at most
// one archive per run. A total equal to sizeTotal is still accepted.
void LogZip::limitSize() {
    std::vector<std::string> names = LoggerWatch::retryListdir(lPath);
    long long total = 0;
    arcList.clear();
    for (const auto& n : names) {
        struct stat st {};
        if (lstatOk(lPath + n, st)) total += st.st_size;
        if (text::contains(n, "Arc-")) arcList.push_back(n);
    }
    if (total <= sizeTotal) return;
    if (arcList.empty()) {
        LOG_INFO_NOSYSLOG(log(), "Log exceeded but no archive file.");
        return;
    }
    try {
        std::string oldest;
        std::string oldestDate;
        for (const auto& a : arcList) {
            std::string d = strModDate(a);
            // Age is the modification day, not the period in the name. The texts start with the
            // year, so comparing them as strings orders them by date, and on equal days the first
            // one listed stays the choice.
            if (oldest.empty() || d < oldestDate) {
                oldest = a;
                oldestDate = d;
            }
        }
        if (::unlink((lPath + oldest).c_str()) != 0) zipSysFail("Cannot delete", lPath + oldest);
        LOG_WARNING(log(), text::format("Archive %s has been deleted.", oldest.c_str()));
    } catch (...) {
        LOG_EXCEPTION(log(), "Failed to delete archive.");
    }
}
