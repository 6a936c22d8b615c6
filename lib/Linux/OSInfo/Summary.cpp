/*
 * Measures memory, swap, CPU and storage use of the host and stores the results as attributes.
 * getDynamicInfo runs the three parts in turn; the CPU part blocks for a second or more, because
 * usage is the difference between two samples of kernel counters. Tables and settings that are
 * costly to obtain live in one process-wide state shared by all Summary objects and guarded by its
 * mutex. Commands are run with that mutex released, so a slow tool does not hold up other callers.
 * Storage is collected at intervals, with the last result handed out in between.
 */
#include "lib/Linux/OSInfo/Summary.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OSInfo/Summary.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


// getMemoryInfo looks for these names and ends its scan once all of them have a value, so a name
// added here is collected without further changes to the loop.
const char* const MEM_KEYS[] = {"MemTotal", "MemFree", "Buffers", "Cached", "SReclaimable", "SwapTotal", "SwapFree"};

// One physical processor package with the numbers of its logical CPUs. Both ids are kept as text,
// because the CPU numbers serve as keys into the parsed /proc/stat table.
struct Socket {
    std::string physId;
    std::string model;
    std::vector<std::string> cpus;
};

// Process-wide state of the collection.
struct SummaryData {
    // Unset until the configuration has been read once; the choice then holds for the life of the
    // process.
    std::optional<bool> newMemCalcFlag;
    std::vector<Socket> cpuInfo;
    // Set when the cpuinfo output does not divide into groups of three lines; setCpuInfoDict then
    // gives up for good and does not run grep on each cycle.
    bool cpuTableAbandoned = false;
    std::vector<long long> pids;
    // Monotonic time of the last process listing, unset before the first one; changes of the wall
    // clock do not affect the age of the list.
    std::optional<double> pidsTakenAt;
    // The characters that lsblk draws in front of a name, learned from the first output that
    // contains them.
    std::optional<std::string> branchMarker;
    // The last complete answer of the storage script, an empty object until there is one; it is
    // reported again when a later query fails.
    Json nimbraEntry = Json::object();
    std::optional<double> storageInterval;
    std::optional<double> lastStorageRefresh;
    // Makes the first cycle collect at once, without waiting for the interval to pass.
    bool storageRefreshPending = true;
    Json StorageInfo = Json::array();
};

// The mutex is kept apart from the data because a mutex cannot be assigned; resetForTest can thus
// replace all the data in one assignment.
struct SummaryState : SummaryData {
    std::mutex mutex;
};

// The object is created on first use and not deleted, so threads still running at process exit do
// not meet a destroyed mutex.
SummaryState& summarySt() {
    static SummaryState* s = new SummaryState;
    return *s;
}


// Takes the message out of a [code, message] pair and prints the whole value if the result has
// another shape.
std::string errText(const Json& ret) {
    return ret.is_array() && ret.size() == 2 ? text::pyStr(ret[1]) : text::pyStr(ret);
}

// Reads the configuration on the first call while holding the lock, so concurrent first callers
// agree on one answer and the choice is logged once. A missing setting means the old method.
bool newMemoryMethod() {
    auto& s = summarySt();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.newMemCalcFlag) {
        auto v = CommonMethods::getConfigValue("Olvu_System", "actual_memory_usage");
        s.newMemCalcFlag = v && text::lower(*v) == "true";
        LOG_INFO(libLog(), text::format("Use the %s method to calculate memory utilization.",
                                        *s.newMemCalcFlag ? "new" : "old"));
    }
    return *s.newMemCalcFlag;
}

// Throws if the value is not a number, so callers test for the key first.
long long summaryNum(const Json& v) { return v.get<long long>(); }

// The usage of two samples' difference.
Json usageOf(long long used, long long total) { return CommonMethods::calcPercent(used, total); }

// The CPU table, built when empty and not abandoned.
void setCpuInfoDict() {
    auto& s = summarySt();
    {
        // The lock covers just the test, so that grep runs without it; the test is repeated
        // further down before the table is written.
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.cpuInfo.empty() || s.cpuTableAbandoned) return;
    }
    Json ret = ::BaseLibClass::execCommand(
        {"grep", "-E", "^(processor|physical id|model name)", HostPath::get("/proc/cpuinfo")});
    auto out = ::BaseLibClass::okOutput(ret);
    if (!out) {
        LOG_DEBUG(libLog(), text::format("Failed to get cpu info, reason is %s", errText(ret).c_str()));
        return;
    }
    auto lines = text::splitLines(*out);
    std::lock_guard<std::mutex> g(summarySt().mutex);
    // Another thread may have built the table while grep was running; without this second look
    // both would write to it.
    if (!s.cpuInfo.empty() || s.cpuTableAbandoned) return;
    // Three patterns should give three lines for each logical CPU, so another count means some
    // field is missing and the groups of three would not line up.
    if (lines.size() % 3 != 0) {
        LOG_DEBUG(libLog(), text::format("Result: %s is not multiples of %d", out->c_str(), 3));
        s.cpuTableAbandoned = true;
        return;
    }
    auto valueOf = [](const std::string& line, const char* key) -> std::optional<std::string> {
        if (!text::contains(line, key)) return std::nullopt;
        auto pos = line.rfind(':');
        if (pos == std::string::npos) return std::nullopt;
        return text::strip(line.substr(pos + 1));
    };
    // The lines arrive in file order: processor, model name, physical id. "processor : 0", "model
    // name : X" and "physical id : 1" add CPU "0" to the socket with id "1".
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        auto cpu = valueOf(lines[i], "processor");
        auto model = valueOf(lines[i + 1], "model name");
        auto phys = valueOf(lines[i + 2], "physical id");
        if (!cpu || !model || !phys) {
            LOG_DEBUG(libLog(), text::format("Failed to get all needed cpu info from '%s'",
                                             (lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2]).c_str()));
            return;
        }
        // Sockets are kept in the order of their first appearance, which is also the order of the
        // reported list.
        auto it = std::find_if(s.cpuInfo.begin(), s.cpuInfo.end(), [&](const Socket& k) { return k.physId == *phys; });
        if (it == s.cpuInfo.end()) {
            s.cpuInfo.push_back(Socket{*phys, *model, {}});
            it = s.cpuInfo.end() - 1;
        }
        if (std::find(it->cpus.begin(), it->cpus.end(), *cpu) == it->cpus.end()) it->cpus.push_back(*cpu);
    }
}

// Returns a copy made under the lock, so callers can walk through it during slow work without
// holding the mutex.
std::vector<Socket> cpuTable() {
    std::lock_guard<std::mutex> g(summarySt().mutex);
    return summarySt().cpuInfo;
}

// utime + stime and the CPU last run on, from the text of /proc/<pid>/stat.
// The fields are counted after the command name, which may hold blanks.
std::optional<std::pair<long long, std::string>> procTicks(const std::string& stat) {
    // The command name stands in brackets and may itself contain a closing bracket; only the last
    // one ends it reliably.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto f = text::split(stat.substr(close + 1));
    // f[0] is field 3 (state).
    if (f.size() < 37) return std::nullopt;
    // Field n of the file is at f[n - 3]: utime (14) is f[11], stime (15) is f[12] and the CPU
    // number (39) is f[36], which is why 37 entries are required.
    auto utime = text::parseInt(f[11]);
    auto stime = text::parseInt(f[12]);
    if (!utime || !stime) return std::nullopt;
    return std::make_pair(*utime + *stime, f[36]);
}

}  // namespace

void Summary::resetForTest() {
    auto& s = summarySt();
    std::lock_guard<std::mutex> g(s.mutex);
    // The assignment covers the data part only, so the mutex being held here stays intact.
    static_cast<SummaryData&>(s) = SummaryData{};
}

// The order is fixed but the parts do not depend on each other; a part that finds nothing skips
// its attributes and the next one still runs.
Json Summary::getDynamicInfo(const CallArgs& args) {
    getMemoryInfo(args);
    getCPUInfo(args);
    storageCycle();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

Json Summary::getMemoryInfo(const CallArgs&) {
    // Gathers the needed lines into a map in KiB, then derives the attributes. A value missing
    // from the map skips just the attributes that need it.
    const bool newMethod = newMemoryMethod();
    std::map<std::string, Json> mem;
    const std::string path = HostPath::get("/proc/meminfo");
    auto content = getFileContent(path);
    if (!content) {
        LOG_DEBUG(libLog(), text::format("Failed to read %s, details: %s.", "/proc/meminfo", "not readable"));
    } else {
        for (const auto& line : text::splitLines(*content)) {
            auto parts = text::split(line, ":");
            if (parts.size() != 2) continue;
            const std::string key = text::strip(parts[0]);
            if (std::find(std::begin(MEM_KEYS), std::end(MEM_KEYS), key) == std::end(MEM_KEYS)) continue;
            Json kib = getCapacity(text::strip(parts[1]), "KB");
            if (kib.is_number()) mem[key] = kib;
            if (mem.size() == std::size(MEM_KEYS)) break;
        }
    }
    // Tests must go through this helper: mem[...] on an absent key would insert a null entry, and
    // reading that as a number throws.
    auto has = [&](const char* k) { return mem.count(k) > 0; };
    // The new method counts reclaimable slab memory as cache. With Cached 3000 and SReclaimable
    // 500 the map now holds 3500, which is also the figure reported as cached.
    if (newMethod && has("Cached") && has("SReclaimable") && summaryNum(mem["Cached"]) != 0 &&
        summaryNum(mem["SReclaimable"]) != 0)
        mem["Cached"] = summaryNum(mem["Cached"]) + summaryNum(mem["SReclaimable"]);
    if (has("MemTotal")) setAttr("TotalSystemMemoryGiB", kibToGib(mem["MemTotal"]));
    if (has("Buffers")) setAttr("SystemMemoryBuffersGiB", kibToGib(mem["Buffers"]));
    if (has("Cached")) setAttr("SystemMemoryCachedGiB", kibToGib(mem["Cached"]));
    if (!has("MemTotal") || !has("MemFree")) {
        LOG_DEBUG(libLog(), "Failed to get memory information.");
    } else {
        // With MemTotal 16000, MemFree 4000, Buffers 500 and the 3500 from above, used is 12000 by
        // the old method and 12000 - 4000 = 8000 by the new one.
        long long used = summaryNum(mem["MemTotal"]) - summaryNum(mem["MemFree"]);
        if (newMethod && has("Buffers") && has("Cached")) {
            const long long bc = summaryNum(mem["Buffers"]) + summaryNum(mem["Cached"]);
            // Subtracted only when something is left over, so the new method cannot bring the
            // figure down to zero or below.
            if (used > bc) used -= bc;
        }
        // A free value larger than the total would make this negative; the previous attributes are
        // then kept.
        if (used >= 0) {
            setAttr("UsedSystemMemoryGiB", kibToGib(used));
            setAttr("MemUsage", CommonMethods::calcPercent(used, mem["MemTotal"]));
        }
    }
    if (has("SwapTotal")) setAttr("SwapCapacityGiB", kibToGib(mem["SwapTotal"]));
    if (!has("SwapTotal") || !has("SwapFree")) {
        LOG_DEBUG(libLog(), "Fail to get swap information.");
        return nullptr;
    }
    const long long swapUsed = summaryNum(mem["SwapTotal"]) - summaryNum(mem["SwapFree"]);
    // The same rule as for main memory: a negative difference leaves the swap attributes alone.
    if (swapUsed >= 0) {
        setAttr("UsedSwapCapacityGiB", kibToGib(swapUsed));
        setAttr("SwapUsage", CommonMethods::calcPercent(swapUsed, mem["SwapTotal"]));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// CPU
// ---------------------------------------------------------------------------

Summary::StatTable Summary::parseStat(const std::string& textIn, bool logical) {
    // Turns the text of /proc/stat into counters by CPU. The first line with "cpu" is the sum over
    // all CPUs and gets the key "all"; "cpu0 5 1 1 40" is stored as key "0" with {5, 1, 1, 40}.
    StatTable table;
    bool first = true;
    for (const auto& line : text::splitLines(textIn)) {
        auto pos = line.find("cpu");
        if (pos == std::string::npos) continue;
        std::string rest = line.substr(pos + 3);
        std::string key = "all";
        if (!first) {
            // Without logical CPUs only the sum is wanted, so the second cpu line ends the scan.
            if (!logical) break;
            auto blank = rest.find(' ');
            key = rest.substr(0, blank);
            rest = blank == std::string::npos ? std::string() : rest.substr(blank);
        }
        first = false;
        std::vector<long long> nums;
        bool ok = true;
        for (const auto& f : text::split(rest)) {
            auto v = text::parseInt(f);
            if (!v) {
                ok = false;
                break;
            }
            nums.push_back(*v);
        }
        // A line with an unreadable number is stored with no counters at all; calcCpuStat rejects
        // it by its length.
        if (!ok) {
            LOG_DEBUG(libLog(), text::format("Failed to calculate cpu stat, reason is %s", line.c_str()));
            nums.clear();
        }
        table[key] = nums;
    }
    return table;
}

// Gives the growth of used and total ticks between two samples for each key, in the order of the
// keys. Used is user, nice and system; total adds idle, and the later counters are left out.
std::vector<std::pair<std::string, std::pair<long long, long long>>> Summary::calcCpuStat(
    const StatTable& first, const StatTable& second, const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::pair<long long, long long>>> out;
    if (first.empty() || second.empty()) {
        LOG_DEBUG(libLog(), "Failed to calculate cpu stat info.");
        return out;
    }
    for (const auto& key : keys) {
        auto a = first.find(key), b = second.find(key);
        // The first key that is missing or has fewer than four counters ends the loop; the results
        // so far are returned, so the output can be shorter than the key list.
        if (a == first.end() || b == second.end() || a->second.size() < 4 || b->second.size() < 4) break;
        const auto& x = a->second;
        const auto& y = b->second;
        // From {10, 2, 3, 80} to {20, 2, 8, 110}: used goes from 15 to 30 and total from 95 to
        // 140, giving the pair {15, 45}.
        const long long used1 = x[0] + x[1] + x[2], used2 = y[0] + y[1] + y[2];
        const long long total1 = used1 + x[3], total2 = used2 + y[3];
        out.push_back({key, {used2 - used1, total2 - total1}});
    }
    return out;
}

// Samples the given processes first, each in a thread of its own so that their one-second waits
// overlap, and then the whole machine over another second. procRecords gets one entry of ticks and
// CPU for each process that could be measured; false means /proc/stat was unreadable and the
// tables are unset.
bool Summary::getCpuStatInfo(const std::vector<long long>& pids, bool logical,
                             std::vector<std::pair<long long, std::string>>& procRecords, StatTable& first,
                             StatTable& second) {
    std::mutex recMutex;
    std::vector<std::thread> threads;
    for (long long pid : pids) {
        auto reader = ::threads::tryStart([pid, &recMutex, &procRecords] {
            // An exception leaving a thread function would end the whole process, so a process
            // that vanished between the readings is just logged here.
            try {
                const std::string path = HostPath::get("/proc/" + std::to_string(pid) + "/stat");
                auto a = getFileContent(path, false);
                auto ta = a ? procTicks(*a) : std::nullopt;
                if (!ta) throw std::runtime_error("no stat");
                Clock::get()->waitFor(1.0);
                auto b = getFileContent(path, false);
                auto tb = b ? procTicks(*b) : std::nullopt;
                if (!ta || !tb) throw std::runtime_error("no stat");
                // A process that changed CPU in between is left out, because its ticks cannot be
                // assigned to a single CPU.
                if (ta->second != tb->second) return;
                // The readers finish in any order and share one vector, so each append needs the
                // lock.
                std::lock_guard<std::mutex> g(recMutex);
                procRecords.emplace_back(tb->first - ta->first, tb->second);
            } catch (...) {
                LOG_DEBUG(libLog(), "Failed to get cpu stat!");
            }
        });
        if (!reader) {
            // No thread for this process: its share is left out.
            LOG_ERROR(libLog(), "Failed to start a cpu stat reader.");
            continue;
        }
        // Started threads are kept for the join below; destroying a std::thread that is still
        // joinable terminates the program.
        threads.push_back(std::move(*reader));
    }
    // The threads hold references to the mutex and to procRecords, so all of them must have ended
    // before this function returns or its caller reads the records.
    for (auto& t : threads) t.join();
    const std::string path = HostPath::get("/proc/stat");
    auto read = [&]() -> std::optional<std::string> {
        auto c = getFileContent(path, false);
        if (!c) return std::nullopt;
        // The first line is the sum over all CPUs, enough for the plain mode and cheaper to parse.
        if (!logical) return text::split(*c, "\n")[0];
        return c;
    };
    auto a = read();
    Clock::get()->waitFor(1.0);
    auto b = read();
    if (!a || !b) {
        LOG_DEBUG(libLog(), text::format("Failed to get cpu stat from %s", "/proc/stat"));
        return false;
    }
    first = parseStat(*a, logical);
    second = parseStat(*b, logical);
    return true;
}

Json Summary::getCPUInfo(const CallArgs&) {
    // Comes first because both variants list the sockets from this table; while it is empty the
    // call tries to build it again unless it was abandoned.
    setCpuInfoDict();
    if (SummaryCfg::enableLogicalCPU())
        getCPUInfoWithLogical();
    else
        getCPUInfoWithoutLogical();
    return nullptr;
}

// Reports the overall usage and the bare list of sockets. The empty pid list means no reader
// threads are started, so the call waits about one second.
void Summary::getCPUInfoWithoutLogical() {
    std::vector<std::pair<long long, std::string>> procs;
    StatTable a, b;
    if (getCpuStatInfo({}, false, procs, a, b)) {
        auto all = calcCpuStat(a, b, {"all"});
        if (!all.empty()) setAttr("TotalCPUUsage", usageOf(all[0].second.first, all[0].second.second));
    }
    Json list = Json::array();
    for (const auto& sock : cpuTable()) {
        // std::stoll throws on text without a number, so a socket with an odd id is skipped before
        // the conversion.
        if (!text::isDigits(sock.physId)) {
            LOG_DEBUG(libLog(), text::format("'physical id' is error: '%s'.", sock.physId.c_str()));
            continue;
        }
        // Reported ids start at 1: physical id "0" becomes CPUId 1.
        list.push_back(Json{{"CPUId", std::stoll(sock.physId) + 1}, {"Model", sock.model},
                            {"ProcessorInfo", Json::array()}});
    }
    setAttr("List", list);
}

// Reports usage overall, by socket and by logical CPU, and then the share the agent's own
// processes have in each CPU. All figures rest on the same pair of /proc/stat samples, apart from
// the process ticks, which come from the second before.
void Summary::getCPUInfoWithLogical() {
    std::vector<long long> pids;
    {
        auto& s = summarySt();
        std::unique_lock<std::mutex> g(s.mutex);
        const double now = Clock::get()->monotonic();
        // The process list is reused until refreshCycle has passed, which saves running ps on
        // every cycle.
        if (!s.pidsTakenAt || now - *s.pidsTakenAt >= refreshCycle) {
            // Released while ps runs; another caller may refresh in the meantime, and the later
            // result simply replaces the earlier one.
            g.unlock();
            Json ret = execCommand({"ps", "-eo", "pid,command"},
                                   {"grep", "-E", "(Manager|Monitor|Olvu_RedfishMain|tcp_relay|udp_relay|cdev_agent)"});
            std::vector<long long> fresh;
            if (auto out = okOutput(ret))
                fresh = parsePidList(*out);
            else
                LOG_DEBUG(libLog(), "Failed to find pid list");
            g.lock();
            // A failed listing stores an empty list with a fresh time, so the next attempt waits
            // for the following refresh.
            s.pids = fresh;
            s.pidsTakenAt = now;
        }
        pids = s.pids;
    }
    std::vector<std::pair<long long, std::string>> procs;
    StatTable a, b;
    // Without samples there is nothing to compute, and the attributes of the previous cycle
    // remain.
    if (!getCpuStatInfo(pids, true, procs, a, b)) return;
    auto all = calcCpuStat(a, b, {"all"});
    if (!all.empty()) setAttr("TotalCPUUsage", usageOf(all[0].second.first, all[0].second.second));
    auto table = cpuTable();
    if (table.empty()) return;
    std::map<std::string, Json> cpuUsage;
    Json list = Json::array();
    for (const auto& sock : table) {
        if (!text::isDigits(sock.physId)) {
            LOG_DEBUG(libLog(), text::format("'physical id' is error: '%s'.", sock.physId.c_str()));
            continue;
        }
        Json info = Json::array();
        long long usedSum = 0, totalSum = 0;
        for (const auto& [cpu, diff] : calcCpuStat(a, b, sock.cpus)) {
            usedSum += diff.first;
            totalSum += diff.second;
            Json u = usageOf(diff.first, diff.second);
            cpuUsage[cpu] = u;
            info.push_back(Json{{"ProcessorId", cpu}, {"ProcessorUsage", u}});
        }
        // Socket usage comes from the summed ticks, not from averaging percentages: CPUs with 15
        // of 45 and 45 of 45 ticks count as 60 of 90.
        list.push_back(Json{{"CPUId", std::stoll(sock.physId) + 1}, {"Model", sock.model}, {"ProcessorInfo", info},
                            {"Usage", usageOf(usedSum, totalSum)}});
    }
    setAttr("List", list);
    // The agent's share per CPU.
    std::vector<std::pair<std::string, double>> agent;
    for (const auto& [ticks, cpu] : procs) {
        auto x = a.find(cpu), y = b.find(cpu);
        if (x == a.end() || y == b.end()) continue;
        auto d = calcCpuStat(a, b, {cpu});
        // A CPU without any tick growth has no meaningful share, and its zero total must not reach
        // the division.
        if (d.empty() || d[0].second.second == 0) continue;
        Json u = usageOf(ticks, d[0].second.second);
        if (!u.is_number()) continue;
        // A lambda cannot capture a structured binding before C++20, so the name is bound to an
        // ordinary reference first.
        const auto& name = cpu;
        auto it = std::find_if(agent.begin(), agent.end(), [&](const auto& e) { return e.first == name; });
        if (it == agent.end())
            agent.emplace_back(cpu, u.get<double>());
        else
            it->second = float_round(it->second + u.get<double>());
    }
    if (cpuUsage.empty()) return;
    Json olvu = Json::array();
    for (const auto& [cpu, usage] : agent) {
        auto it = cpuUsage.find(cpu);
        if (it == cpuUsage.end() || !it->second.is_number() || !text::isDigits(cpu)) continue;
        // Process and CPU ticks come from different seconds, so the agent's share could exceed the
        // usage of its CPU; a share of 12.0 on a CPU at 10.0 is reported as 10.0.
        olvu.push_back(Json{{"ProcessorId", std::stoll(cpu)},
                            {"ProcessorUsage", std::min(usage, it->second.get<double>())}});
    }
    setAttr("OlvuCPUUsage", olvu);
}

// Picks the process ids out of the ps output. In "123 /usr/bin/tool -d" the id is "123" and the
// pattern is tried on "/usr/bin/tool" alone, so a match that occurs only in the arguments does not
// count.
std::vector<long long> Summary::parsePidList(const std::string& ps) {
    static const text::Regex pattern(ThreadPattern);
    std::vector<long long> pids;
    for (const auto& raw : text::splitLines(ps)) {
        auto f = text::split(text::strip(raw));
        if (f.size() < 2) continue;
        // The digits test also protects std::stoll, which would throw on other text.
        if (!text::isDigits(f[0]) || !pattern.search(f[1])) continue;
        pids.push_back(std::stoll(f[0]));
    }
    return pids;
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

void Summary::storageCycle() {
    auto& s = summarySt();
    bool refresh = false;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        const double now = Clock::get()->monotonic();
        // The interval is read once per process. The default goes in first, so a missing file, a
        // value outside its limits or a failed read leaves it in force.
        if (!s.storageInterval) {
            s.storageInterval = DEFAULT_STORAGE_INTERVAL;
            try {
                auto cfgFile = JsonFile::load(CommonMethods::joinRoot("config/Monitor.ini"));
                Json entry = cfgFile && cfgFile->is_object() ? cfgFile->value("Summary", Json()) : Json();
                if (entry.is_object()) {
                    Json iv = entry.value("intervalTime", Json()), mn = entry.value("minIntervalTime", Json()),
                         mx = entry.value("maxIntervalTime", Json());
                    if (CommonMethods::checkInputValueScope(iv, mn, mx)) s.storageInterval = iv.get<double>();
                }
            } catch (const std::exception& e) {
                LOG_DEBUG(libLog(), text::format("Failed to read the storage interval: %s", e.what()));
            }
            if (!s.lastStorageRefresh) s.lastStorageRefresh = now;
        }
        // The cast cuts the time to whole seconds: 59.9 seconds count as 59 and do not yet reach
        // an interval of 60.
        const double elapsed = static_cast<long long>(now - *s.lastStorageRefresh);
        if (s.storageRefreshPending || elapsed >= *s.storageInterval) {
            // Flag and time are updated under the lock before the collection begins, so a second
            // caller does not start one as well but gets the stored list.
            s.storageRefreshPending = false;
            s.lastStorageRefresh = now;
            refresh = true;
        }
    }
    // The collection must run without the lock: nimbraStorageUsage and getMapperFrom take the same
    // mutex, which is not recursive, so holding it here would deadlock.
    if (refresh) {
        getStorageInfo(CallArgs{});
        std::lock_guard<std::mutex> g(s.mutex);
        s.StorageInfo = attrOr("Storage", Json::array());
    } else {
        std::lock_guard<std::mutex> g(s.mutex);
        // Between refreshes each object receives the shared list, including one that has never
        // collected storage itself.
        setAttr("Storage", s.StorageInfo);
    }
}

Json Summary::getStorageInfo(const CallArgs&) {
    Json list = Json::array();
    Json nimbra = nimbraStorageUsage();
    if (nimbra.is_object() && !nimbra.empty()) list.push_back(nimbra);
    // Stored before df is run, so the entry from the script is reported even if df fails.
    setAttr("Storage", list);
    Json df = execCommand({"df"});
    auto dfOut = okOutput(df);
    if (!dfOut) {
        LOG_DEBUG(libLog(), "result is exception: 'df'");
        return nullptr;
    }
    // The -s option turns the tree around: a volume comes first and the devices it is built on
    // follow below it, which is the form getMapperFrom reads.
    Json lsblk = execCommand({"lsblk", "-ns", "--output", "NAME"});
    auto tree = okOutput(lsblk);
    if (!tree) LOG_DEBUG(libLog(), text::format("commands is exception: '%s'", "lsblk -ns --output NAME"));
    // Without the tree the partitions are still listed, each with an empty MapperFrom.
    for (auto& rec : parseDf(*dfOut, tree.value_or(""))) list.push_back(rec);
    setAttr("Storage", list);
    return nullptr;
}

// Turns df output into one record for each device, skipping sources outside /dev as well as dm-,
// sr and loop devices.
Json Summary::parseDf(const std::string& df, const std::string& lsblk) {
    Json list = Json::array();
    std::set<std::string> seen;
    std::optional<std::string> pending;
    for (const auto& line : text::splitLines(df)) {
        if (!pending && (!text::startsWith(line, "/dev/") || text::startsWith(line, "/dev/dm-") ||
                         text::startsWith(line, "/dev/sr") || text::startsWith(line, "/dev/loop")))
            continue;
        auto fields = text::split(line);
        // df may put a long device name on a line of its own. "/dev/mapper/vg-root" is held back,
        // and the next line "1000 400 600 40% /" is joined to it, giving total 1000, used 400 and
        // usage 40.
        if (fields.size() == 1 && !pending) {
            pending = fields[0];
            continue;
        }
        if (pending) {
            fields.insert(fields.begin(), *pending);
            pending.reset();
        }
        // A line that is too short ends the parsing; the records found before it are still
        // returned.
        if (fields.size() < 5) {
            LOG_DEBUG(libLog(), text::format("Partition list is exception: %s", line.c_str()));
            break;
        }
        // A device mounted in several places is reported once, from its first usable line.
        if (seen.count(fields[0])) continue;
        auto totalKib = text::parseInt(fields[1]);
        auto usedKib = text::parseInt(fields[2]);
        auto usage = text::parseInt(text::rstrip(fields[4], "%"));
        if (!totalKib || !usedKib || !usage) {
            LOG_DEBUG(libLog(), text::format("Partition get failed: %s", line.c_str()));
            continue;
        }
        // Marked as seen only after its numbers were read, so a damaged line does not hide a later
        // good one for the same device.
        seen.insert(fields[0]);
        list.push_back(Json{{"TotalCapacityGiB", kibToGib(*totalKib)},
                            {"UsedCapacityGiB", kibToGib(*usedKib)},
                            {"Usage", *usage},
                            {"OSDriveName", fields[0]},
                            {"MapperFrom", getMapperFrom(fields[0], lsblk)}});
    }
    return list;
}

// Finds the devices directly below a mapper volume in the reversed lsblk tree. For "vg-root"
// followed by "`-sda2" and "  `-sda" the result is ["/dev/sda2"]; the disk under that partition is
// left out.
Json Summary::getMapperFrom(const std::string& device, const std::string& lsblk) {
    static const std::string PREFIX = "/dev/mapper/";
    if (lsblk.empty()) return Json::array();
    if (!text::startsWith(device, PREFIX)) {
        LOG_DEBUG(libLog(), text::format("'%s' is not startswith: '%s'.", device.c_str(), PREFIX.c_str()));
        return Json::array();
    }
    const std::string volume = device.substr(PREFIX.size());
    auto pos = lsblk.find(volume);
    if (volume.empty() || pos == std::string::npos) {
        LOG_DEBUG(libLog(), text::format("result is exception: '%s'", volume.c_str()));
        return Json::array();
    }
    // The text starts at the volume's name, so the first line is the volume and its parents begin
    // at index 1; fewer than two lines mean it has none.
    auto lines = text::splitLines(lsblk.substr(pos));
    if (lines.size() < 2) {
        LOG_DEBUG(libLog(), text::format("result is exception: '%s'.", volume.c_str()));
        return Json::array();
    }
    std::string marker;
    {
        auto& s = summarySt();
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.branchMarker) {
            // Depending on the locale lsblk draws branches in ASCII or with a line character,
            // given here by its UTF-8 bytes; whichever occurs first in the output is used from
            // then on.
            const std::string tick = "`-", line = "\xe2\x94\x80";
            auto a = lsblk.find(tick), b = lsblk.find(line);
            if (a != std::string::npos && (b == std::string::npos || a < b))
                s.branchMarker = tick;
            else if (b != std::string::npos)
                s.branchMarker = line;
        }
        // An output without either form leaves the marker unset, so a later call can still learn
        // it.
        if (!s.branchMarker) return Json::array();
        marker = *s.branchMarker;
    }
    std::vector<std::string> taken;
    std::string last;
    for (size_t i = 1; i < lines.size(); ++i) {
        auto m = lines[i].find(marker);
        // A line without a branch belongs to the next top-level device, so the volume's part of
        // the tree ends there.
        if (m == std::string::npos) {
            LOG_DEBUG(libLog(), text::format("'%s' not found from:'%s'.", marker.c_str(), lines[i].c_str()));
            break;
        }
        const std::string name = text::strip(lines[i].substr(m + marker.size()));
        // A name that is the beginning of the last one taken is its disk: after "sda2" the line
        // "sda" is skipped.
        if (!last.empty() && text::startsWith(last, name)) continue;
        // Names that begin with the volume's own name are not reported as its source, and the
        // comparison with the last partition starts afresh.
        if (text::startsWith(name, volume)) {
            last.clear();
            continue;
        }
        const std::string path = "/dev/" + name;
        // The same device can appear under several branches and is listed once.
        if (std::find(taken.begin(), taken.end(), path) == taken.end()) taken.push_back(path);
        last = name;
    }
    return Json(taken);
}

// Gets the usage of the distributed storage from a script under the program's root. If the
// directory, the script, its answer or one of the three values is missing, the last good entry is
// returned, which is an empty object at first.
Json Summary::nimbraStorageUsage() {
    auto& s = summarySt();
    const std::string script = CommonMethods::joinRoot(NIMBRA_SCRIPT);
    std::error_code ec;
    // The error code argument keeps exists() from throwing when the path cannot be examined.
    if (!pathExists(NIMBRA_DIR) || !std::filesystem::exists(script, ec)) {
        std::lock_guard<std::mutex> g(s.mutex);
        return s.nimbraEntry;
    }
    auto out = okOutput(execCommand({script}));
    if (!out || out->empty()) {
        LOG_DEBUG(libLog(), "Get NimbraStorage disk Usage error.");
        std::lock_guard<std::mutex> g(s.mutex);
        return s.nimbraEntry;
    }
    auto total = CommonMethods::getValueByKey(*out, "TotalCapacity:");
    auto used = CommonMethods::getValueByKey(*out, "UsedCapacity:");
    auto usage = CommonMethods::getValueByKey(*out, "Usage:");
    std::lock_guard<std::mutex> g(s.mutex);
    if (!total || total->empty() || !used || used->empty() || !usage || usage->empty()) return s.nimbraEntry;
    auto number = [](const std::string& v) {
        auto d = text::parseFloat(v);
        // The throw happens before nimbraEntry is assigned, so the old entry survives; the
        // exception passes to the caller and the lock is released on the way.
        if (!d) throw std::runtime_error("could not convert string to float: '" + v + "'");
        return *d;
    };
    s.nimbraEntry = Json{{"TotalCapacityGiB", number(*total)},
                         {"UsedCapacityGiB", number(*used)},
                         {"Usage", number(*usage)},
                         {"OSDriveName", "/dev/NimbraStorage"},
                         {"MapperFrom", Json::array()}};
    return s.nimbraEntry;
}

}  // namespace Linux
