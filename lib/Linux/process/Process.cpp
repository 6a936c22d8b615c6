/*
 * Measures the CPU and memory use of a set of processes from procfs, resumes stopped processes,
 * and sets IPv4 addresses on the BMC and on a host interface. Commands enter through getAllInfo,
 * which checks the arguments and hands them to one handler; outcomes come back as [code, message]
 * pairs, while the measured figures are left in items. The procfs readers keep no state and answer
 * 0 or an empty text when a file can't be read, so a process that ends meanwhile raises no error.
 * Process ids found by command line are kept in a cache between measurements.
 */
#include "lib/Linux/process/Process.h"

#include <signal.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace fs = std::filesystem;

namespace {

// nullopt means the file could not be opened, the normal result for a process that has ended; an
// empty file gives an empty text instead.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(HostPath::get(path));
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fields of /proc/<pid>/stat; the command name in parentheses counts as one.
std::vector<std::string> statFields(long long pid) {
    auto text = readText("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return {};
    // The command name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')'. The text "7 (a b) c) S 1" gives "7", "(a b) c)", "S" and "1"; a plain split
    // would shift the index of each later field.
    size_t open = text->find('(');
    size_t close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return text::split(*text);
    std::vector<std::string> fields = text::split(text->substr(0, open));
    fields.push_back(text->substr(open, close - open + 1));
    for (auto& f : text::split(text->substr(close + 1))) fields.push_back(f);
    return fields;
}

bool isPathText(const Json& v) {
    if (!v.is_string() || v.get<std::string>().empty()) return false;
    // The error_code overload keeps exists from throwing; a path that can't be examined counts as
    // absent.
    std::error_code ec;
    return fs::exists(v.get<std::string>(), ec);
}
}  // namespace

namespace Linux {

const MethodTable& Process::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &Process::getAllInfo, 0, 4);
    return t;
}

long long Process::getProcessRss(long long pid) {
    auto text = readText("/proc/" + std::to_string(pid) + "/status");
    if (!text) return 0;
    for (const std::string& line : text::splitLines(*text)) {
        // For "VmRSS: 2048 kB" the parts are "2048" and "kB", and the number is multiplied by the
        // size that convertStringToSize gives for the unit.
        if (!text::startsWith(line, "VmRSS:")) continue;
        auto parts = text::split(line.substr(6));
        if (parts.empty()) return 0;
        auto n = text::parseInt(parts[0]);
        if (!n) return 0;
        return *n * convertStringToSize(parts.size() > 1 ? parts[1] : "");
    }
    // Kernel threads and zombies have no VmRSS line and end here.
    return 0;
}

long long Process::getProcessCpuTick(long long pid) {
    auto f = statFields(pid);
    // Counted from 0, utime is field 13 and stime field 14, which holds because statFields keeps
    // the command name as one field. Fifteen fields are the least that contain both.
    if (f.size() < 15) return 0;
    auto u = text::parseInt(f[13]), s = text::parseInt(f[14]);
    return (u ? *u : 0) + (s ? *s : 0);
}

long long Process::getSystemCpuTick() {
    auto text = readText("/proc/stat");
    if (!text) return 0;
    for (const std::string& line : text::splitLines(*text)) {
        auto parts = text::split(line);
        // The exact comparison picks the line that sums all cores and passes over "cpu0", "cpu1"
        // and so on.
        if (parts.empty() || parts[0] != "cpu") continue;
        long long total = 0;
        // Only the first four figures are added, so iowait, interrupt and later columns are not
        // part of the total that collectProcessInfo divides by.
        for (size_t i = 1; i < parts.size() && i <= 4; ++i) {
            auto n = text::parseInt(parts[i]);
            if (!n) {
                LOG_ERROR(logger(), "Failed to get CPU tick");
                return 0;
            }
            total += *n;
        }
        return total;
    }
    return 0;
}

// Takes two tick readings, interval seconds apart, and blocks the caller in between. Entries of
// givenIds that are not integers are ignored.
void Process::collectProcessInfo(const Json& givenIds, const Json& patterns, double interval) {
    std::vector<long long> given;
    for (const Json& id : givenIds)
        if (id.is_number_integer()) given.push_back(id.get<long long>());
    std::vector<long long> cache = getOlvuPidsCache();
    std::set<long long> cached(cache.begin(), cache.end());
    bool missing = false;
    // The cached ids are reused while they cover each given id. One unknown id starts a new search
    // by command line, whose result replaces the cache even when it is empty.
    for (long long id : given)
        if (!cached.count(id)) missing = true;
    std::vector<long long> used = cache;
    if (missing) {
        used = getProcessByCmdLine(patterns);
        setOlvuPidsCache(used);
    }
    auto listOf = [](const std::vector<long long>& v) {
        Json l = Json::array();
        for (long long x : v) l.push_back(x);
        return l;
    };
    if (used.empty()) {
        LOG_DEBUG(logger(), "Failed to get child process, use pidList");
        used = given;
    } else {
        LOG_DEBUG(logger(), text::format("pidList:%s/%s.", text::pyRepr(listOf(given)).c_str(),
                                         text::pyRepr(listOf(used)).c_str()));
    }
    // Both sums start from the negated first reading, so adding the second leaves the difference.
    // With system ticks 1000 then 1400 and process ticks 50 then 70, total is 400, proc is 20 and
    // the share 0.05. Both loops must run over the same ids.
    long long total = -getSystemCpuTick();
    long long proc = 0;
    for (long long id : used) proc -= getProcessCpuTick(id);
    Clock::get()->waitFor(interval);
    total += getSystemCpuTick();
    long long memory = 0;
    for (long long id : used) {
        proc += getProcessCpuTick(id);
        memory += getProcessRss(id);
    }
    // A process that ends during the wait reads 0 the second time and can make proc negative. That
    // case, a total of 0 and a proc above total give 0.0, so the share stays within 0 to 1.
    double share = (total > 0 && proc > 0 && total >= proc) ? static_cast<double>(proc) / total : 0.0;
    LOG_DEBUG(logger(), text::format("process info:{%lld,%lld,%f,%lld}", proc, total, share, memory));
    setItems(Json::array({share, memory}));
}

std::string Process::getProcessState(long long pid) {
    auto f = statFields(pid);
    if (f.size() < 3) return "";
    return f[2];
}

// Finds the processes by command line and sends SIGCONT to those in state T. States D and Z are
// only logged, since SIGCONT does not bring a process out of them. Finding no process counts as
// failure.
bool Process::dealAbnormalProcess(const std::string& path) {
    std::vector<long long> pids = getProcessByCmdLine(Json::array({path}));
    if (pids.empty()) {
        LOG_DEBUG(logger(), "Maybe system does not support 'pgrep' command.");
        return false;
    }
    bool ok = true;
    for (long long pid : pids) {
        std::string state = getProcessState(pid);
        if (state == "T" || state == "D" || state == "Z") {
            LOG_INFO(logger(), text::format("%s[%lld] state is %s.", path.c_str(), pid, state.c_str()));
        }
        if (state != "T") continue;
        if (::kill(static_cast<pid_t>(pid), SIGCONT) == 0) {
            // ESRCH means the process ended between the lookup and the signal, so nothing is left
            // to resume. Another error makes the result false, but the remaining processes are
            // still handled.
            LOG_INFO(logger(), text::format("Continue pid:%lld.", pid));
        } else if (errno != ESRCH) {
            LOG_ERROR(logger(), text::format("Failed to deal Process %lld. %s", pid, std::strerror(errno)));
            ok = false;
        }
    }
    return ok;
}

std::string Process::exchangeMaskInt(int prefix) {
    if (prefix < 0) prefix = 0;
    if (prefix > 32) prefix = 32;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 20 shifts
    // by 12, giving 0xFFFFF000 and the mask 255.255.240.0.
    uint32_t v = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    return text::format("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

Json Process::checkLocalIP(const std::string& ip, const std::string& mask, const std::string& nic) {
    Json r = CommandManage::execCommand({"ip", "addr", "show", nic});
    if (r[0] != 0) return pair(2, "Get Olvu IP failed, message: " + text::pyStr(r[1]) + ".");
    for (const std::string& line : text::splitLines(r[1].get<std::string>())) {
        auto parts = text::split(line);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] != "inet") continue;
            // The word after "inet" must be address/prefix; a peer entry, where the prefix stands
            // further on, is skipped.
            auto addr = text::split(parts[i + 1], "/");
            if (addr.size() != 2 || !isStrictIPv4(addr[0])) continue;
            auto prefix = text::parseDigits(addr[1]);
            if (!prefix || *prefix > 32) continue;
            // Address and mask must both be equal. The same address with another prefix length
            // counts as not existing, so configOlvuIPv4 sets it anew.
            if (addr[0] == ip && exchangeMaskInt(static_cast<int>(*prefix)) == mask)
                return pair(1, "IP and netmask exist.");
        }
    }
    return pair(0, "IP and netmask not exist.");
}

Json Process::configOlvuIPv4(const std::string& ip, const std::string& mask, const std::string& nic) {
    Json check = checkLocalIP(ip, mask, nic);
    // Only code 1 ends the work early. A failed query, code 2, goes on to the configuration just
    // like an absent address.
    if (check[0] == 1) {
        std::string msg = "Olvu IP is already exist, doesn't need configure it.";
        LOG_INFO(logger(), msg);
        return pair(0, msg);
    }
    // The flush takes all IPv4 addresses off the interface, so no earlier one stays beside the new
    // one. Its failure is logged and does not stop the setup.
    Json flush = CommandManage::execCommand({"ip", "-4", "addr", "flush", "dev", nic});
    if (flush[0] != 0) LOG_ERROR(logger(), "Clean Olvu IP failed. Ret = " + text::pyRepr(flush));
    int prefix = 0;
    if (auto q = quadBytes(mask)) {
        for (uint8_t b : *q) prefix += static_cast<int>(std::bitset<8>(b).count());
    }
    Json add = CommandManage::execCommand({"ip", "addr", "add", ip + "/" + std::to_string(prefix), "dev", nic});
    // ifconfig is the fallback when the ip command fails; code 22 is returned only when both fail,
    // with both results in the message.
    if (add[0] != 0) {
        Json ifc = CommandManage::execCommand({"ifconfig", nic, ip, "netmask", mask, "up"});
        if (ifc[0] != 0) {
            return pair(22, "Failed to configure the Olvu IP address. Error message for the ip command:" +
                                text::pyRepr(add) + ", Error message for the ifconfig command:" +
                                text::pyRepr(ifc));
        }
    }
    std::string msg = "Configure Olvu IP successfully.";
    LOG_INFO(logger(), msg);
    return pair(0, msg);
}

// Nothing is changed until all the values pass. The BMC is set first, and its failure leaves the
// host interface untouched. Codes of the inner steps are turned into 400 or 200.
Json Process::configIP(const Json& args) {
    // The values reach the BMC and the "ip" tool: each is checked here
    // whatever the caller checked before.
    if (!args.is_array() || args.size() != 6) return pair(400, "invalid parameter.");
    for (int i = 0; i < 5; ++i)
        if (!args[i].is_string()) return pair(400, "invalid parameter.");
    const std::string bmcIp = args[0], bmcMask = args[1], ip = args[2], mask = args[3], nic = args[4];
    if (!isStrictIPv4(bmcIp) || !isStrictIPv4(ip) || !isContiguousMask(bmcMask) || !isContiguousMask(mask) ||
        !isInterfaceName(nic)) {
        return pair(400, "invalid parameter.");
    }
    Json bmc = configBMCIPv4(Json::array({bmcIp, bmcMask}));
    if (bmc[0] != 0) return pair(400, text::pyStr(bmc[1]));
    LOG_INFO_NOSYSLOG(logger(), "Start configuring Olvu IP address.");
    Json host = configOlvuIPv4(ip, mask, nic);
    if (host[0] != 0) return pair(400, text::pyStr(host[1]));
    return pair(200, "OK.");
}

Json Process::getAllInfo(const CallArgs& args) {
    const Json& cmd = args.item(0);
    const Json& arg = args.item(1);
    const Json& arg2 = args.item(2);
    LOG_DEBUG(logger(), text::format("request [%s]/[%s]/[%s].", text::pyRepr(cmd).c_str(), text::pyRepr(arg).c_str(),
                                     text::pyRepr(arg2).c_str()));
    // A command that is not a string becomes an empty word, matches no branch and ends in the 404
    // answer.
    std::string word = cmd.is_string() ? cmd.get<std::string>() : "";
    if (word == "getInfo") {
        if (!arg.is_array()) return pair(400, "invalid parameter type " + typeName(arg) + ".");
        if (!arg2.is_array()) return pair(400, "invalid path [" + typeName(arg2) + "].");
        // The pair only tells that the measurement was made; the caller finds share and memory in
        // items.
        collectProcessInfo(arg, arg2);
        return pair(200, "OK.");
    }
    // SIGKILL can't be caught, so the process ends without running destructors or exit handlers.
    if (word == "doExit") {
        ::kill(getpid(), SIGKILL);
        return nullptr;
    }
    if (word == "stopChild") {
        if (!arg.is_number_integer()) return pair(400, "invalid parameter type " + typeName(arg) + ".");
        if (!isPathText(arg2)) return pair(400, "invalid path [" + text::pyRepr(arg2) + "].");
        return stopChild(arg.get<long long>(), arg2.get<std::string>()) ? pair(200, "OK.")
                                                                         : pair(400, "request failed.");
    }
    if (word == "dealProc") {
        if (!isPathText(arg)) return pair(400, "invalid path [" + text::pyRepr(arg) + "].");
        return dealAbnormalProcess(arg.get<std::string>()) ? pair(200, "OK.") : pair(400, "request failed.");
    }
    if (word == "runAsUser") {
        int r = runAsUser(arg);
        if (r == 0) return pair(200, "OK.");
        if (r == 2) return pair(400, "user " + text::pyStr(arg) + " does not exist.");
        return pair(400, "request failed.");
    }
    if (word == "configIP") return configIP(arg);
    return pair(404, "no handler for request [" + text::pyRepr(cmd) + "].");
}

}  // namespace Linux

// The key is a text of its own, so renaming the C++ class does not change it.
void registerProcessClasses(ClassRegistry& registry) {
    registry.add<Linux::Process>("lib.Linux.process.Process.Process");
}
