// Installation of an unpacked package and its progress: the log directory
// the installers write into, the watcher thread that turns their progress
// files into the task's progress, and the final report that decides between
// "tobeactived" and "error".
//
// Driver installers write "progress.txt" and "result.txt" (one brace-less
// JSON record per line); component scripts write "progress_<name>.txt" (one
// JSON object per line). Each component script runs as a process group of its
// own, so that a script which overruns its time limit is stopped together
// with everything it started, and its task ends.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/Upgrade.h"
#include "lib/common/upgrade/Upload.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {


// Seconds a watcher waits between two passes over the progress files, unless its wake interrupt
// ends the wait sooner.
constexpr double WATCH_INTERVAL = 5.0;

// One task's watcher thread (the class-wide watchThread entry of a task id).
struct WatchRun {
    // Must be joined before the last reference to the run goes, since destroying a joinable
    // std::thread terminates the process. stopWatch and dropWatchThread do the joining.
    std::thread thread;
    // Set as the thread's last act, or at once when no thread could be started. It does not
    // replace the join.
    std::atomic<bool> done{false};
    std::shared_ptr<Interrupt> wake = std::make_shared<Interrupt>();
};

// Guards the map alone. Joins happen outside it, so that a slow watcher does not block lookups for
// other tasks.
std::mutex g_watchMutex;
std::map<long long, std::shared_ptr<WatchRun>> g_watchThread;

std::shared_ptr<WatchRun> watchRunOf(long long taskId) {
    std::lock_guard<std::mutex> lk(g_watchMutex);
    auto it = g_watchThread.find(taskId);
    return it == g_watchThread.end() ? nullptr : it->second;
}

// Both watch loops run on this condition, so a watcher also ends when its worker is gone without
// calling stopWatch.
bool workerAlive(long long taskId) {
    auto run = Upload::workerOf(taskId);
    return run && run->alive;
}

// All lines of a kept-open file, read again from its start.
std::vector<std::string> readLines(std::ifstream& f) {
    // The previous read ended at end of file with the fail bit set, and seekg does nothing on a
    // failed stream.
    f.clear();
    f.seekg(0);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    // Drops the end-of-file state again, so that the fail() test in closeUpgradeFile reports the
    // close itself and not this read.
    f.clear();
    return lines;
}

// A whole number as the driver installer writes it: a number without a
// fraction, or a text of digits (sign and blanks allowed).
long long wholeNumber(const Json& v, const char* name) {
    // Counts of files: anything beyond this range is no count at all.
    constexpr long long kLimit = 1000000000000000LL;
    std::optional<long long> n;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        n = v.get<long long>();
    } else if (v.is_number_unsigned()) {
        // Checked as unsigned first, because a value above the signed range would not survive the
        // conversion. A larger one leaves n empty and is rejected below.
        if (v.get<unsigned long long>() < static_cast<unsigned long long>(kLimit)) n = v.get<long long>();
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // The range is tested before the cast, since converting an out-of-range double is
        // undefined, and NaN fails the comparisons. 3.0 is accepted as 3, while 3.5 does not
        // survive the round trip and is refused.
        if (d > -kLimit && d < kLimit && d == static_cast<double>(static_cast<long long>(d)))
            n = static_cast<long long>(d);
    } else if (v.is_string()) {
        n = text::parseInt(v.get<std::string>());
    }
    if (!n || *n <= -kLimit || *n >= kLimit)
        throw std::runtime_error(text::format("%s is not a whole number: %s", name, text::pyRepr(v).c_str()));
    return *n;
}

// A component's progress as a number; anything else ends the watch.
double progressNumber(const Json& record) {
    // A missing member is treated as null and so throws like any other non-number.
    // watchUpgradeStatus catches that and records the error.
    const Json& p = record.contains("progress") ? record["progress"] : Json();
    if (!p.is_number() || p.is_boolean()) throw std::runtime_error("progress is not a number: " + text::pyRepr(p));
    return p.get<double>();
}

double jsonNumber(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Failure shared by the worker and its watcher
// ---------------------------------------------------------------------------

void Upgrade::setUpgradeError(int code, const std::string& msg) {
    // Code and text change together under the lock, because the worker and the watcher thread both
    // write them. Code 0 means no failure so far, and the watcher's final report chooses the
    // task's state by it.
    std::lock_guard<std::mutex> lk(errMutex_);
    upgradeErrorCode = code;
    upgradeErrorMsg = msg;
}

int Upgrade::getUpgradeErrorCode() const {
    std::lock_guard<std::mutex> lk(errMutex_);
    return upgradeErrorCode;
}

std::string Upgrade::getUpgradeErrorMsg() const {
    std::lock_guard<std::mutex> lk(errMutex_);
    return upgradeErrorMsg;
}

// ---------------------------------------------------------------------------
// Installation
// ---------------------------------------------------------------------------

Json Upgrade::execAndWatchUpgrade() {
    if (field("ImageType") != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) {
        Json r = preparePackage();
        if (r[0] != 200) return r;
    }
    return execAndWatchInstall();
}

Json Upgrade::execAndWatchInstall() {
    const std::string type = field("ImageType");
    // Cleared before a watcher starts, since its final report would otherwise take a failure of an
    // earlier run for one of this run.
    setUpgradeError(0, "");
    watchTimedOut_ = false;
    if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER || type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        // Comes before the watcher starts, so that progress files of an earlier installation are
        // gone and cannot be counted for this one.
        Json r = createLogPath();
        if (r[0] != 200) return r;
        if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
            startWatch(true, 0, false);
        } else {
            Json t = attrOr("TimeOut", 0);
            // The script limit is three times "TimeOut": 600 gives 1800 seconds. A whole number
            // stays whole so that it is logged without a fraction. A missing or non-numeric value
            // gives 0, which watchUpgradeStatus takes as no limit.
            Json limit = t.is_number_integer() ? Json(t.get<long long>() * 3)
                                               : Json(t.is_number() ? t.get<double>() * 3 : 0.0);
            LOG_INFO(log(), text::format("Start watch thread with timeout %s.", text::pyStr(limit).c_str()));
            startWatch(false, limit.get<double>(), false);
        }
    } else if (type == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) {
        LOG_INFO(log(), "Start watch thread with timeout 0.");
        // In plugin mode no progress files are read and success is reported as "upgrading" rather
        // than "tobeactived", so the task is not presented as waiting for activation.
        startWatch(false, 0, true);
    }
    execUpgrade();
    // The error code is the one channel for the outcome: execUpgrade returns nothing, and the
    // watcher may have recorded a failure or timeout of its own.
    if (getUpgradeErrorCode() != 0) return pair(400, getUpgradeErrorMsg());
    return pair(200, "Execute upgrade successfully.");
}

void Upgrade::setLogPath() {
    // Task 0, or a package without a prefix path, uses one fixed directory, so such runs share it.
    // Other tasks log below their own prefix.
    if (taskId() == 0 || prefixPath.empty()) {
        logPath = logDir() + "/tmp/log";
    } else {
        logPath = prefixPath + "/log";
    }
}

Json Upgrade::createLogPath() {
    setLogPath();
    std::error_code ec;
    // exists() follows links and is false for a dangling one, so links are tested separately to
    // have them removed too.
    if (fs::exists(logPath, ec) || fs::is_symlink(logPath, ec)) removeDir(logPath);
    if (fs::exists(logPath, ec)) {
        LOG_ERROR(log(), text::format("Failed to delete log path (%s).", logPath.c_str()));
        return pair(400, "Failed to delete log path.");
    }
    if (!makeUpgradeDir(logPath)) {
        LOG_ERROR(log(), text::format("Failed to create log path (%s).", logPath.c_str()));
        return pair(400, "Failed to create log path.");
    }
    return pair(200, "Create log path successfully.");
}

// This body starts no installer and reports failure. The error is set before stopWatch, because
// the watcher makes its final report while stopWatch waits for it and would otherwise find code 0
// and report success.
void Upgrade::execUpgrade() {
    setUpgradeError(1, "Execute upgrade failed.");
    stopWatch();
}

// Runs the component scripts one after another and stops at the first failure, leaving the reason
// in the error code and text. A script receives the optional "Parameter" first and the log
// directory last, which is where calcProgress looks for its progress file.
void Upgrade::execComponentScript() {
    Json param = attrOr("Parameter");
    for (int i = 0; i < packageNum && i < static_cast<int>(installFileList.size()); ++i) {
        if (watchTimedOut_) break;
        const std::string& script = installFileList[static_cast<size_t>(i)];
        if (!installerInside(upgradePath, script)) {
            setUpgradeError(1, text::format("Upgrade script:%s not exist.", script.c_str()));
            LOG_ERROR(log(), text::format("Upgrade script:%s not exist.", script.c_str()));
            break;
        }
        std::vector<std::string> argv{script};
        if (!param.is_null()) argv.push_back(text::pyStr(param));
        argv.push_back(logPath);
        Json r = execCmdInGroup(argv, "Execute upgrade", [this](int pid) {
            // The same lock as in killRunningScript closes the gap around a start. The watcher
            // sets watchTimedOut_ before it takes the lock, so either it finds the pid stored
            // here, or the test below sees the flag and kills the new group.
            std::lock_guard<std::mutex> lk(scriptMutex_);
            scriptPid_ = pid;
            if (pid > 0 && watchTimedOut_) ::kill(-pid, SIGKILL);  // timed out while it started
        });
        if (watchTimedOut_) break;  // stopped by the watcher: its report stands
        if (r[0] != CommonMethods::OK) {
            // A result whose second element is a list starting with a whole number supplies the
            // script's code: [5, ...] is reported as "error code:5". Any other shape counts as
            // code 1.
            int code = r[1].is_array() && r[1][0].is_number_integer() ? r[1][0].get<int>() : 1;
            setUpgradeError(code, text::format("Execute upgrade failed, error code:%d.", code));
            Json cmd = Json::array();
            for (const auto& a : argv) cmd.push_back(a);
            LOG_ERROR(log(), "Execute upgrade script failed,cmd:" + text::pyStr(cmd) + ", ret:" + text::pyStr(r));
            break;
        }
    }
}

void Upgrade::killRunningScript() {
    std::lock_guard<std::mutex> lk(scriptMutex_);
    // With pid 0 the kill below would hit this process's own group, so values that name no running
    // script have to stop here.
    if (scriptPid_ <= 0) return;
    LOG_WARNING(log(), text::format("Stop upgrade script process group %d after timeout.", scriptPid_));
    ::kill(-scriptPid_, SIGKILL);
}

// ---------------------------------------------------------------------------
// Watchers
// ---------------------------------------------------------------------------

void Upgrade::startWatch(bool driver, double timeOut, bool isPlugin) {
    const long long tid = taskId();
    dropWatchThread(tid);  // a watcher left by an earlier run of this id
    auto run = std::make_shared<WatchRun>();
    // Reset after the earlier watcher has been joined and before the new thread starts. A flag
    // left set would make the new watcher end after a single extra pass.
    stopWatchThread = false;
    // Has to be in place before the thread starts, since both watch functions copy it at their
    // beginning.
    watchWake_ = run->wake;
    {
        std::lock_guard<std::mutex> lk(g_watchMutex);
        g_watchThread[tid] = run;
    }
    // The thread shares ownership of the run, so erasing the map entry does not pull it away. It
    // holds the Upgrade object by plain pointer, though, so that object must stay alive until the
    // thread is joined.
    auto t = threads::tryStart([this, run, driver, timeOut, isPlugin] {
        try {
            if (driver) {
                watchDrvUpgradeStatus();
            } else {
                watchUpgradeStatus(timeOut, isPlugin);
            }
        } catch (...) {
            // An exception that left the thread function would terminate the whole process.
            LOG_EXCEPTION(log(), "Upgrade watch thread has exception.");
        }
        run->done = true;
    });
    if (t) {
        run->thread = std::move(*t);
    } else {
        // The install still runs and ends by its own result; only its
        // progress is not followed.
        run->done = true;
        LOG_ERROR(log(), "Failed to start the upgrade watch thread.");
    }
}

// Asks the watcher to finish and waits until its final report is written. A second call, or one
// after a failed thread start, finds nothing joinable and returns.
void Upgrade::stopWatch() {
    auto run = watchRunOf(taskId());
    if (!run || !run->thread.joinable()) return;
    if (!run->done) {
        // The flag goes up before the wake-up, so that the woken loop finds it at its next test
        // instead of starting another full wait.
        stopWatchThread = true;
        run->wake->trigger();
    }
    run->thread.join();
}

// Stays true after the watcher has finished, until dropWatchThread removes the entry.
bool Upgrade::hasWatchThread(long long taskId) {
    auto run = watchRunOf(taskId);
    return run != nullptr;
}

void Upgrade::dropWatchThread(long long taskId) {
    std::shared_ptr<WatchRun> run;
    {
        std::lock_guard<std::mutex> lk(g_watchMutex);
        auto it = g_watchThread.find(taskId);
        if (it == g_watchThread.end()) return;
        // Keeps the run alive past the erase, so that it can be woken and joined after the lock is
        // released.
        run = it->second;
        g_watchThread.erase(it);
    }
    if (run->thread.joinable()) {
        run->wake->trigger();
        run->thread.join();
    }
}

std::optional<Json> Upgrade::checkProgress(const std::string& line) {
    // The braces turn a line such as "File": "a", "Total": 7 into a JSON object. A half-written
    // line fails to parse and counts as no record.
    std::optional<Json> rec = text::jsonLoads("{" + line + "}");
    if (!rec || !rec->is_object() || !rec->contains("File")) return std::nullopt;
    return rec;
}

// Reads just the newest line and updates progressInfo in place. The return value steers the
// caller's pass: DRV_PASS_ENDS skips the result file as well, DRV_NO_RECORD skips the progress
// report but still reads results, and DRV_UPDATED does both.
Upgrade::DrvProgress Upgrade::caclDrvUpgradeProcess(Json& progressInfo,
                                                    const std::vector<std::string>& progressFileLine) {
    if (progressFileLine.size() < 2) return DRV_PASS_ENDS;
    std::optional<Json> rec = checkProgress(progressFileLine.back());
    if (!rec) return DRV_NO_RECORD;
    const Json name = rec->contains("DriverName") ? (*rec)["DriverName"] : Json();
    progressInfo["message"] = text::format("%s is upgrading.", text::pyStr(name).c_str());
    if (!rec->contains("Total")) {
        LOG_ERROR(log(), "Get upgrade progress failed because of totalFiles is none.");
        // The new message is still reported, with the progress left at its earlier value.
        return DRV_UPDATED;
    }
    // Throws for a malformed count, which ends the watch and makes the task's final state "error".
    long long total = wholeNumber((*rec)["Total"], "Total");
    auto complete = [&progressInfo] {
        progressInfo["progress"] = 100.0;
        progressInfo["log"] = "Upgrade completely.";
        progressInfo["message"] = "Upgrade completely.";
    };
    if (total == 0) {
        complete();
    } else if (rec->contains("Process")) {
        // "Process" is treated as a zero-based index, hence the added 1. With "Process" 2 and
        // "Total" 7, n is 3 and the progress 42.86, while "Process" 6 gives n = 7, which is
        // complete.
        long long n = wholeNumber((*rec)["Process"], "Process") + 1;
        if (n < total) {
            progressInfo["progress"] = text::pyRound(static_cast<double>(n) * 100.0 / static_cast<double>(total), 2);
        } else {
            complete();
        }
    }
    return DRV_UPDATED;
}

Json Upgrade::getDictLog(const std::vector<std::string>& lines) {
    Json out = Json::object();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::optional<Json> rec = text::jsonLoads("{" + lines[i] + "}");
        if (!rec || !rec->is_object()) {
            LOG_ERROR(log(), text::format("Parse line[%zu] has exception.", i + 1));
            // Records before the bad line are kept and the rest is dropped. Keys count from 1, so
            // the first line becomes "Index_1".
            break;
        }
        out[text::format("Index_%zu", i + 1)] = *rec;
    }
    return out;
}

void Upgrade::closeUpgradeFile(std::ifstream& file, const std::vector<std::string>& lines, const std::string& kind) {
    if (file.is_open()) {
        file.close();
        if (file.fail()) LOG_ERROR(log(), text::format("%s file close failed.", kind.c_str()));
    }
    std::string last = lines.empty() ? "None" : text::pyRepr(Json(lines.back()));
    LOG_INFO(log(), text::format("%s file content, %s.", kind.c_str(), last.c_str()));
}

// Follows a driver installer through its two files until the worker ends or a stop is asked for,
// then makes the final report. It has no time limit, so that report is never a timeout.
void Upgrade::watchDrvUpgradeStatus() {
    const long long tid = taskId();
    // Its own reference, so the interrupt outlives a later change of watchWake_.
    std::shared_ptr<Interrupt> wake = watchWake_;
    Json info = {{"progress", 0}, {"message", ""}, {"log", ""}};
    std::ifstream progressFile, resultFile;
    std::vector<std::string> progressLines, resultLines;
    bool extraPass = false;
    try {
        while (workerAlive(tid)) {
            if (stopWatchThread) {
                // A stop that arrives below 100 allows one more pass, so that lines written just
                // before the installer ended are still read. At 100, or on the second look, the
                // loop ends.
                if (jsonNumber(info["progress"]) < 100 && !extraPass) {
                    extraPass = true;
                } else {
                    break;
                }
            }
            Clock::get()->waitFor(WATCH_INTERVAL, wake.get());
            const std::string pf = logPath + "/" + UpgradeStatus::progressName;
            if (!fs::is_regular_file(pf)) continue;
            // Opened once and kept open. readLines rewinds it on later passes, so appended lines
            // are picked up.
            if (!progressFile.is_open()) progressFile.open(pf);
            progressLines = readLines(progressFile);
            DrvProgress got = caclDrvUpgradeProcess(info, progressLines);
            if (got == DRV_PASS_ENDS) continue;
            if (got == DRV_UPDATED)
                UpgradeStatus::setProgressInfo(tid, info["progress"], info["message"], info["log"], task.get());
            const std::string rf = logPath + "/" + UpgradeStatus::resultName;
            if (!fs::is_regular_file(rf)) continue;
            if (!resultFile.is_open()) resultFile.open(rf);
            resultLines = readLines(resultFile);
            // Replaces the text log with the parsed results. They are published by the next pass's
            // progress update or by the final report after the loop.
            if (!resultLines.empty()) info["log"] = getDictLog(resultLines);
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Get upgrade progress failed.");
        // A non-zero code makes the report below end in "error". It is still sent, so the task
        // does not stay in its running state.
        setUpgradeError(1, "Get upgrade progress failed.");
    }
    closeUpgradeFile(progressFile, progressLines, "Progress");
    closeUpgradeFile(resultFile, resultLines, "Result");
    watchUpgradeOverSet(false, false, jsonNumber(info["progress"]), info["log"]);
}

std::optional<Json> Upgrade::checkStandProgress(const std::string& line) {
    std::optional<Json> rec = text::jsonLoads(line);
    if (!rec || !rec->is_object() || !rec->contains("message") || !rec->contains("progress")) return std::nullopt;
    return rec;
}

std::optional<Json> Upgrade::getStandProgress(const std::string& path) {
    std::optional<std::string> content = CommonFile::load(path);
    // An unreadable or empty file, or a last line still being written, gives nothing, and
    // calcProgress then keeps the component's earlier record.
    if (!content) return std::nullopt;
    std::vector<std::string> lines = text::split(*content, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line end
    if (lines.empty()) return std::nullopt;
    return checkStandProgress(lines.back());
}

// Averages the component scripts' progress over the whole package and rebuilds logMsg with one
// entry per progress file. progressInfo carries the last accepted record of a component from pass
// to pass.
double Upgrade::calcProgress(std::map<std::string, Json>& progressInfo, Json& logMsg, bool isPlugin) {
    if (isPlugin) return 0;
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(logPath, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (text::startsWith(name, "progress") && text::endsWith(name, ".txt")) files.push_back(name);
    }
    if (files.empty()) return 0;
    double sum = 0;
    for (const auto& name : files) {
        // "progress_abc.txt" becomes the key "abc", while plain "progress.txt" has no underscore
        // part and keeps the key "progress".
        std::string comp = name.substr(0, name.size() - 4);
        if (text::startsWith(comp, "progress_")) comp = comp.substr(9);
        auto kept = progressInfo.find(comp);
        // A finished component is counted from its kept record and its file is not read again.
        if (kept != progressInfo.end() && progressNumber(kept->second) == 100) {
            sum += 100;
            logMsg.push_back(text::pyRepr(kept->second));
            continue;
        }
        if (kept == progressInfo.end())
            kept = progressInfo.emplace(comp, Json{{"name", 0}, {"message", ""}, {"progress", 0}}).first;
        std::optional<Json> rec = getStandProgress(logPath + "/" + name);
        // A record is taken over when its progress is not lower than the kept one, so a script
        // that writes a smaller number later does not pull the total back. Equal values are
        // accepted because the message may have changed.
        if (rec && progressNumber(kept->second) <= progressNumber(*rec)) kept->second = *rec;
        sum += progressNumber(kept->second);
        logMsg.push_back(text::pyRepr(kept->second));
    }
    // Divides by the number of packages, not of files, so components that have not started count
    // as 0. With 4 packages and two files at 100 and 50 the result is 150 / 4 = 37.5, stored as
    // "37".
    double result = packageNum == 0 ? 0 : sum / packageNum;
    return std::max(0.0, result);
}

void Upgrade::watchUpgradeStatus(double timeOut, bool isPlugin) {
    const long long tid = taskId();
    std::shared_ptr<Interrupt> wake = watchWake_;
    // Monotonic time keeps the limit independent of changes to the system clock.
    const double start = Clock::get()->monotonic();
    std::map<std::string, Json> records;
    Json logMsg = Json::array();
    double progress = 0;
    bool extraPass = false;
    bool timedOut = false;
    try {
        while (workerAlive(tid)) {
            if (stopWatchThread) {
                if (progress < 100 && !extraPass) {
                    extraPass = true;
                } else {
                    break;
                }
            }
            Clock::get()->waitFor(WATCH_INTERVAL, wake.get());
            logMsg = Json::array();
            // Keeps the highest value seen, so the published progress does not go backwards.
            progress = std::max(progress, calcProgress(records, logMsg, isPlugin));
            UpgradeStatus::setProgressInfo(tid, progress, "Upgrading", logMsg, task.get());
            // Tested after the wait and the file pass, so an overrun is noticed up to about one
            // interval late. A limit of 0 turns the test off.
            if (timeOut > 0 && Clock::get()->monotonic() - start >= timeOut) {
                timedOut = true;
                break;
            }
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Get upgrade progress failed.");
        setUpgradeError(1, "Get upgrade progress failed.");
    }
    watchUpgradeOverSet(timedOut, isPlugin, progress, logMsg);
}

// Decides the task's end state from the shared error code. A failure already recorded takes
// precedence over a timeout and keeps its own message and the last progress. With code 0 and no
// timeout the run counts as successful.
void Upgrade::watchUpgradeOverSet(bool upgTimeOut, bool isPlugin, double progress, const Json& logMsg) {
    const long long tid = taskId();
    std::string status;
    Json shown = progress;
    if (getUpgradeErrorCode() == 0 && upgTimeOut) {
        status = UpgradeStatus::s_error;
        // The task ends here: the script still running is stopped with
        // everything it started, and no later script runs.
        watchTimedOut_ = true;
        setUpgradeError(1, "Upgrade timeout.");
        killRunningScript();
    } else if (getUpgradeErrorCode() == 0) {
        status = isPlugin ? UpgradeStatus::s_upgrading : UpgradeStatus::s_tobeactived;
        // Success shows 100 even if the progress files stopped lower, for example at 60.
        shown = 100.0;
        // The code stays 0. The call is there for the text, which becomes the task's message
        // below.
        setUpgradeError(0, "Upgrade successfully.");
    } else {
        status = UpgradeStatus::s_error;
    }
    // The message first: a reader that sees the new state sees its message.
    UpgradeStatus::setProgressInfo(tid, shown, getUpgradeErrorMsg(), logMsg, task.get());
    UpgradeStatus::setStatus(status, tid, task.get());
    LOG_INFO(log(), text::format("%s upgrade status: %s", text::pyRepr(attrOr("ImageType")).c_str(), status.c_str()));
}
