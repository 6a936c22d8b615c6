/*
 * Finds and kills the agent's processes, switches to another user, and reads and sets the Vemo LAN
 * address with command frames. configBMCIPv4 first calls checkNetworkSeg, which reads the current
 * address and mask through getBMCIPAndNetmask, and sends its set frames only after that check
 * passes. Exchanges go through sendFrame and are judged by validReply; these address calls answer
 * with a code and a text, 0 meaning success. quadBytes is the parser behind the address checks.
 * The pid list is shared by the whole process and guarded by one mutex.
 */
#include "lib/common/process/Process.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "bin/AgentContext.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace fs = std::filesystem;

namespace {

std::string hexBytes(const std::optional<std::vector<uint8_t>>& reply) {
    if (!reply) return "None";
    Json list = Json::array();
    for (uint8_t b : *reply) list.push_back(b);
    return text::pyRepr(list);
}

// Byte 5 must be 0 for success. minLen has to be at least 6, since the size test keeps the read of
// index 5 inside the vector; a caller that reads further passes more.
bool validReply(const std::optional<std::vector<uint8_t>>& reply, size_t minLen) {
    return reply && reply->size() >= minLen && (*reply)[5] == 0;
}

std::optional<std::vector<uint8_t>> sendFrame(const std::vector<uint8_t>& frame) {
    auto link = AgentContext::current()->bmcLink;
    if (!link) return std::nullopt;
    return link->sendCmd(frame);
}

// Packs four bytes, the first one highest: 1, 2, 3, 4 gives 16909060. q[0] is widened before the
// shift because 128 or more moved up 24 bits does not fit a 32-bit int.
long long quadValue(const std::vector<uint8_t>& q) {
    return (static_cast<long long>(q[0]) << 24) | (q[1] << 16) | (q[2] << 8) | q[3];
}
}  // namespace

Process::Process() : BaseLibClass(Bare{}) { setItems(Json::array({0, 0})); }

std::mutex& Process::cacheMutex() {
    static std::mutex m;
    return m;
}

std::vector<long long>& Process::pidsCache() {
    static std::vector<long long> cache;
    return cache;
}

std::vector<long long> Process::getOlvuPidsCache() {
    std::lock_guard<std::mutex> g(cacheMutex());
    return pidsCache();
}

void Process::setOlvuPidsCache(std::vector<long long> pids) {
    std::lock_guard<std::mutex> g(cacheMutex());
    pidsCache() = std::move(pids);
}

std::string Process::typeName(const Json& v) {
    const char* name = "object";
    switch (v.type()) {
        case Json::value_t::null: name = "NoneType"; break;
        case Json::value_t::boolean: name = "bool"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: name = "int"; break;
        case Json::value_t::number_float: name = "float"; break;
        case Json::value_t::string: name = "str"; break;
        case Json::value_t::array: name = "list"; break;
        case Json::value_t::object: name = "dict"; break;
        default: break;
    }
    return std::string("<class '") + name + "'>";
}

long long Process::convertStringToSize(const std::string& unit) {
    static const std::map<std::string, long long> units = {
        {"KB", 1024LL},
        {"MB", 1048576LL},
        {"GB", 1073741824LL},
        {"TB", 1099511627776LL},
        {"PB", 1125899906842624LL},
    };
    auto it = units.find(text::upper(unit));
    return it == units.end() ? 1 : it->second;
}

std::vector<long long> Process::getProcessByCmdLine(const Json& patterns) {
    std::vector<long long> pids;
    if (!patterns.is_array()) {
        LOG_ERROR(logger(), text::format("Command list %s/%s is invalid.", text::pyRepr(patterns).c_str(),
                                         typeName(patterns).c_str()));
        return pids;
    }
    for (const Json& p : patterns) {
        std::string pattern = text::pyStr(p);
        // "--" keeps a pattern that begins with "-" from being read as an option.
        Json r = CommandManage::execCommand({"pgrep", "-f", "--", pattern});
        int code = r[0].get<int>();
        // pgrep exits with 1 when nothing matched, a normal result for one pattern. Other nonzero
        // codes mean a failed search, and the ids gathered from earlier patterns are dropped with
        // it.
        if (code == 1) continue;
        if (code != 0) return {};
        for (const std::string& line : text::splitLines(r[1].get<std::string>())) {
            std::string id = text::strip(text::replaceAll(line, "\b", " "));
            if (text::isDigits(id)) {
                // Duplicates stay: a process that matches two patterns is listed twice.
                if (auto n = text::parseInt(id)) pids.push_back(*n);
            }
        }
    }
    Json list = Json::array();
    for (long long id : pids) list.push_back(id);
    LOG_DEBUG(logger(), text::format("pidList:%s.", text::pyRepr(list).c_str()));
    return pids;
}

bool Process::stopChild(long long ownPid, const std::string& path) {
    // Only our own executables: the path must name a file below the install
    // root, and a process is ours only when it runs that very file.
    std::error_code ec;
    // canonical resolves symbolic links, so a link below the root is judged by its target. It
    // fails for a path that does not exist and leaves exe empty.
    fs::path exe = fs::canonical(path, ec);
    fs::path root = fs::weakly_canonical(CommonMethods::getProjectAbsolutePath(), ec);
    std::string exeText = exe.string();
    std::string rootText = root.string();
    // The added slash keeps sibling directories out: with root /opt/a, the file /opt/ab/x starts
    // with the root text but not with /opt/a/.
    if (exe.empty() || !fs::is_regular_file(exe, ec) || rootText.empty() ||
        !text::startsWith(exeText, rootText + "/")) {
        LOG_WARNING(logger(), text::format("Refused to stop processes of %s: not an executable of the agent.",
                                           text::pyRepr(Json(path)).c_str()));
        return false;
    }
    // pgrep matches the path as a pattern over whole command lines, so it can also list a shell
    // that merely mentions the file. The exe comparison below narrows these candidates down.
    std::vector<long long> pids = getProcessByCmdLine(Json::array({path}));
    if (pids.empty()) {
        LOG_WARNING(logger(), "Failed to execute command: 'pgrep'.");
        return false;
    }
    for (long long pid : pids) {
        // kill takes 0 as the caller's process group and negative values as groups or all
        // processes, and 1 is init.
        if (pid == ownPid || pid <= 1) continue;
        // Found by pgrep on this machine: its program is the machine's own
        // entry even when the host paths come from another tree (a demo run).
        fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec || running != exe) continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            LOG_INFO(logger(), text::format("Killed child %lld.", pid));
        } else if (errno != ESRCH && errno != EACCES) {
            LOG_ERROR(logger(), text::format("Failed to kill child %lld. %s", pid, std::strerror(errno)));
        }
    }
    // True means that the search gave candidates, not that a process was killed.
    return true;
}

int Process::runAsUser(const Json& user) {
    if (!user.is_string()) return 1;
    const std::string name = user.get<std::string>();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return 2;
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;
    if (geteuid() == uid && getuid() == uid && getgid() == gid && getegid() == gid) return 0;
    auto fail = [&](const char* step) {
        LOG_ERROR(logger(), text::format("run as user [%s] failed. %s: %s", name.c_str(), step, std::strerror(errno)));
        return 1;
    };
    // The order matters: initgroups and setgid need root rights, which setuid gives up, so the
    // user id goes last.
    if (initgroups(name.c_str(), gid) != 0) return fail("initgroups");
    if (setgid(gid) != 0) return fail("setgid");
    if (setuid(uid) != 0) return fail("setuid");
    // Fail closed: the switch must hold and must not be undoable.
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
        // No system call failed here, so errno is set by hand to give fail an error text.
        errno = EPERM;
        return fail("verify");
    }
    // After a real switch, getting root back must fail. If setuid(0) succeeds, the switch could be
    // undone and counts as failed.
    if (uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return fail("verify");
    }
    return 0;
}

// The second byte is the number of bytes after it, here 7.
std::vector<uint8_t> Process::lanGetFrame(uint8_t param) {
    return {0x01, 7, 0x30, 0x00, 0x02, 0x01, param, 0x00, 0x00};
}

// The fixed 9 counts the five bytes up to param plus four from quad, so quad must have exactly
// four elements.
std::vector<uint8_t> Process::lanSetFrame(uint8_t param, const std::vector<uint8_t>& quad) {
    std::vector<uint8_t> f;
    f.reserve(7 + quad.size());
    for (uint8_t b : {uint8_t(0x01), uint8_t(9), uint8_t(0x30), uint8_t(0x00), uint8_t(0x01), uint8_t(0x09), param})
        f.push_back(b);
    for (uint8_t b : quad) f.push_back(b);
    return f;
}

Json Process::getBMCIPAndNetmask(int which) {
    if (which != 1 && which != 2) return pair(1, "Failed to obtain Vemo IP address information.");
    auto reply = sendFrame(lanGetFrame(which == 1 ? 0x03 : 0x06));
    // The text is built from indexes 7 to 10, hence at least 11 bytes.
    if (!validReply(reply, 11)) {
        return pair(1, "Failed to obtain Vemo IP address information. Error message:" + hexBytes(reply));
    }
    const auto& r = *reply;
    return pair(0, text::format("%d.%d.%d.%d", r[7], r[8], r[9], r[10]));
}

Json Process::checkNetworkSeg(const std::string& ip, const std::string& mask) {
    Json cur = getBMCIPAndNetmask(1);
    if (cur[0] != 0) return pair(1, "Get Vemo IP error:" + text::pyStr(cur[1]));
    std::string curIp = cur[1].get<std::string>();
    if (curIp == "0.0.0.0") return pair(0, "Pass network segment check");
    Json curMask = getBMCIPAndNetmask(2);
    if (curMask[0] != 0) return pair(1, "Get Vemo netmask error:" + text::pyStr(curMask[1]));
    auto a = quadBytes(curIp), m = quadBytes(curMask[1].get<std::string>());
    auto na = quadBytes(ip), nm = quadBytes(mask);
    // Each address is reduced by its own mask. Last bytes 10 and 200 under masks ending in 0 both
    // become 0, a conflict if the other bytes agree; under masks ending in 128 they become 0 and
    // 128 and pass.
    if (a && m && na && nm && (quadValue(*a) & quadValue(*m)) == (quadValue(*na) & quadValue(*nm))) {
        return pair(1, "Vemo network segment conflict");
    }
    return pair(0, "Pass network segment check");
}

Json Process::configBMCIPv4(const Json& ipPair) {
    LOG_INFO_NOSYSLOG(logger(), "Begin to check Vemo network segment.");
    std::string ip = text::pyStr(ipPair.at(0));
    std::string mask = text::pyStr(ipPair.at(1));
    auto ipBytes = quadBytes(ip);
    auto maskBytes = quadBytes(mask);
    if (!ipBytes || !maskBytes) return pair(1, "Failed to verify the Vemo network segment:invalid address");
    Json check = checkNetworkSeg(ip, mask);
    if (check[0] != 0) {
        std::string msg = "Failed to verify the Vemo network segment:" + text::pyStr(check[1]);
        LOG_ERROR(logger(), msg);
        return pair(1, msg);
    }
    LOG_INFO(logger(), "Check Vemo network segment successfully.");
    // The mask is sent only after the address was accepted. If the mask is then refused, the
    // answer is an error although the address has already been sent.
    auto reply = sendFrame(lanSetFrame(0x03, *ipBytes));
    if (!validReply(reply, 6)) {
        std::string msg = "Failed to configure the Vemo IP. Error message:" + hexBytes(reply);
        LOG_ERROR(logger(), msg);
        return pair(1, msg);
    }
    reply = sendFrame(lanSetFrame(0x06, *maskBytes));
    if (!validReply(reply, 6)) {
        std::string msg = "Failed to configure the Vemo netmask. Error message:" + hexBytes(reply);
        LOG_ERROR(logger(), msg);
        return pair(1, msg);
    }
    return pair(0, "Config Vemo IP successfully");
}

std::optional<std::vector<uint8_t>> Process::quadBytes(const std::string& s) {
    auto parts = text::split(s, ".");
    if (parts.size() != 4) return std::nullopt;
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        // At most three digits reach stoi, so it cannot overflow; 256 to 999 are left to the range
        // test.
        if (p.empty() || p.size() > 3 || !text::isDigits(p)) return std::nullopt;
        if (p.size() > 1 && p[0] == '0') return std::nullopt;  // leading zeros read as octal by tools
        int n = std::stoi(p);
        if (n > 255) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

bool Process::isStrictIPv4(const std::string& text) { return quadBytes(text).has_value(); }

bool Process::isContiguousMask(const std::string& text) {
    auto q = quadBytes(text);
    if (!q) return false;
    uint32_t v = static_cast<uint32_t>(quadValue(*q));
    uint32_t inv = ~v;
    return (inv & (inv + 1)) == 0;
}

bool Process::isInterfaceName(const std::string& name) {
    // Linux interface names have at most 15 characters. A leading dash would be read as an option
    // by command-line tools.
    if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}
