// Install root, INI access, HTTP settings, mode flags and the platform type.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonDetail.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/CommonMethods/LocalLog.h"
#include "lib/common/ConfigParse/ConfigParserAdv.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Values computed at first use and kept for the life of the process.
struct Kept {
    // Guards the fields below. Each getter takes it for a quick look, releases it while it reads
    // files, and takes it again to store. It is not recursive, so no caller may hold it while
    // calling joinRoot, which locks it through getProjectAbsolutePath.
    std::mutex m;
    std::optional<std::string> rootDir;
    std::optional<Json> httpConfig;
    std::optional<bool> reducePort;
    std::optional<long long> httpRequestPort;
    std::optional<std::string> osType;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::string dirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Gives nothing for a failed or empty link. readlink adds no terminating zero, so the text is
// built from the returned length.
std::optional<std::string> readLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

const char* SYSTEM_SECTION = "Olvu_System";

}  // namespace

std::string CommonMethods::getProjectAbsolutePath() {
    {
        std::lock_guard<std::mutex> lock(kept().m);
        if (kept().rootDir) return *kept().rootDir;
    }
    auto exe = readLink(HostPath::get("/proc/self/exe"));
    if (!exe) exe = readLink("/proc/self/exe");
    // The first dirName drops the program name, the second its directory: "/opt/agent/bin/prog"
    // gives "/opt/agent". When neither link can be read, the root is the current directory.
    const std::string root = exe ? dirName(dirName(*exe)) : std::string(".");
    std::lock_guard<std::mutex> lock(kept().m);
    // Another thread may have stored a root since the first check. That one stays, so callers
    // agree on a single value.
    if (!kept().rootDir) kept().rootDir = root.empty() ? "/" : root;
    return *kept().rootDir;
}

// An empty root brings back detection from the executable's link at the next use.
void CommonMethods::setProjectAbsolutePath(const std::string& root) {
    std::lock_guard<std::mutex> lock(kept().m);
    if (root.empty())
        kept().rootDir.reset();
    else
        kept().rootDir = root;
    // These values were read from files below the previous root, so they are dropped with it and
    // read again on demand.
    kept().httpConfig.reset();
    kept().reducePort.reset();
    kept().httpRequestPort.reset();
    kept().osType.reset();
}

// Absolute paths pass unchanged and an empty path gives the root itself. The check for a trailing
// slash keeps root "/" with "config/a.ini" from becoming "//config/a.ini".
std::string CommonMethods::joinRoot(const std::string& relPath) {
    if (!relPath.empty() && relPath[0] == '/') return relPath;
    std::string root = getProjectAbsolutePath();
    if (relPath.empty()) return root;
    if (root.empty() || root.back() != '/') root += '/';
    return root + relPath;
}

// Reads the file anew on each call and keeps nothing. An unreadable file and an absent section
// both give nothing, so callers cannot tell them apart.
std::optional<std::string> CommonMethods::getConfigValue(const std::string& section, const std::string& key,
                                                         const std::string& cfgFile) {
    ConfigParserAdv parser(false);
    if (!parser.read(joinRoot(cfgFile))) return std::nullopt;
    if (!parser.hasSection(section)) return std::nullopt;
    return parser.get(section, key);
}

// Reads the whole file, changes one value in memory and writes it back to the same path. The
// checks throw before the write, so a wrong path or section leaves the file untouched.
void CommonMethods::setIniFieldValue(const std::string& section, const std::string& key, const std::string& value,
                                     const std::string& cfgFile) {
    const std::string path = joinRoot(cfgFile);
    ConfigParserAdv parser(true);
    if (!parser.read(path)) throw std::runtime_error("Config file " + path + " does not exist.");
    // The default section is exempt from the check and may be set even if hasSection does not
    // report it.
    if (section != ConfigParserAdv::DEFAULT_SECTION && !parser.hasSection(section))
        throw std::runtime_error("No section: '" + section + "'");
    parser.set(section, key, value);
    parser.write(path);
}

std::optional<std::string> CommonMethods::getOpt(const ConfigParserAdv& parser, const std::string& section,
                                                 const std::string& option) {
    if (!parser.hasSection(section) || !parser.hasOption(section, option)) return std::nullopt;
    return parser.get(section, option);
}

// A missing file throws, while a missing section gives nothing. Neither outcome is kept, so a
// later call tries again; only a complete result is stored.
std::optional<Json> CommonMethods::readHttpConfig() {
    {
        std::lock_guard<std::mutex> lock(kept().m);
        if (kept().httpConfig) return kept().httpConfig;
    }
    const std::string path = joinRoot("config/Olvu.ini");
    ConfigParserAdv parser(false);
    if (!parser.read(path)) throw std::runtime_error("Config file " + path + " does not exist.");
    if (!parser.hasSection(SYSTEM_SECTION)) return std::nullopt;
    auto valueOrNull = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    const auto ip = getOpt(parser, SYSTEM_SECTION, "Olvu_http_server_ip");
    const auto port = getOpt(parser, SYSTEM_SECTION, "Olvu_http_server_port");
    // The index key wins whenever it is present; the other key is read only in its absence.
    const auto nic = parser.hasOption(SYSTEM_SECTION, "Olvu_nicIndex") ? getOpt(parser, SYSTEM_SECTION, "Olvu_nicIndex")
                                                                       : getOpt(parser, SYSTEM_SECTION, "Olvu_nic");
    const auto https = getOpt(parser, SYSTEM_SECTION, "Olvu_support_https");
    // This is the one mandatory option: address, port and interface may be missing and then appear
    // as null.
    if (!https) throw std::runtime_error("No option 'olvu_support_https' in section: 'Olvu_System'");
    // Callers depend on the positions: address, port, interface, HTTPS flag. The first three stay
    // texts or null, the last is a boolean that ignores letter case.
    Json config = Json::array({valueOrNull(ip), valueOrNull(port), valueOrNull(nic), text::lower(*https) == "true"});
    std::lock_guard<std::mutex> lock(kept().m);
    if (!kept().httpConfig) kept().httpConfig = config;
    return kept().httpConfig;
}

bool CommonMethods::getReducePort() {
    {
        std::lock_guard<std::mutex> lock(kept().m);
        if (kept().reducePort) return *kept().reducePort;
    }
    bool reduce = false;
    // A failed read is logged and counts as false. That result is kept like a configured one, so
    // later calls do not read the file again.
    try {
        reduce = getConfigValue(SYSTEM_SECTION, "Olvu_support_reduce_listen_port") == std::optional<std::string>("true");
    } catch (const std::exception& e) {
        commonlog::error(std::string("Read reduce listen port flag failed: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(kept().m);
    if (!kept().reducePort) kept().reducePort = reduce;
    return *kept().reducePort;
}

// Runs `op` only when the flag equals `check`; otherwise `op` is not called and `ret` comes back.
Json CommonMethods::checkReducePort(bool check, const Json& ret, const std::function<Json()>& op) {
    if (getReducePort() != check) return ret;
    return op();
}

long long CommonMethods::getHttpRequestPort() {
    {
        std::lock_guard<std::mutex> lock(kept().m);
        if (kept().httpRequestPort) return *kept().httpRequestPort;
    }
    // The default stays in force when the section is absent, the value does not parse as digits,
    // or the read throws.
    long long port = 8091;
    try {
        if (auto v = getConfigValue(SYSTEM_SECTION, "Olvu_http_request_port")) {
            if (auto n = text::parseDigits(*v)) port = *n;
        }
    } catch (const std::exception& e) {
        commonlog::error(std::string("Read http request port failed: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(kept().m);
    if (!kept().httpRequestPort) kept().httpRequestPort = port;
    return *kept().httpRequestPort;
}

// The platform file has priority over the kernel's name. Broken JSON throws and stores nothing,
// but a missing file, a non-object or a non-text OsType falls through to uname.
std::string CommonMethods::getOSType() {
    {
        std::lock_guard<std::mutex> lock(kept().m);
        if (kept().osType) return *kept().osType;
    }
    std::string type;
    const std::string path = joinRoot("config/platform.ini");
    if (const auto content = commondetail::readOptionalFile(path)) {
        std::string err;
        auto parsed = text::jsonLoads(*content, &err);
        if (!parsed) throw std::runtime_error("Invalid platform file " + path + ": " + err);
        if (parsed->is_object() && parsed->contains("OsType") && (*parsed)["OsType"].is_string())
            type = (*parsed)["OsType"].get<std::string>();
    }
    if (type.empty()) {
        struct utsname u {};
        type = ::uname(&u) == 0 ? std::string(u.sysname) : "Linux";
        if (type == "VMkernel") type = "VMware";
    }
    std::lock_guard<std::mutex> lock(kept().m);
    if (!kept().osType) kept().osType = type;
    return *kept().osType;
}
