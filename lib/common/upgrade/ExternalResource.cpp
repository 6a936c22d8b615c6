/*
 * Keeps the information scripts of external software components in one directory, together with a
 * JSON list of their names, and runs them to report on a component. The list is read from its file
 * on first use and then served from memory; one mutex guards that copy and the writes to the
 * directory. Installing stores the script first and then its list entry, while removing deletes
 * the script first and then the entry. showInfo ties both halves together: it runs a component's
 * script and drops the component when the exit code says it is gone.
 */
#include "lib/common/upgrade/ExternalResource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {

// The kept list object; loaded marks that the file was read once.
bool g_loaded = false;
// Read and changed under ExternalResource::mutex(). Empty while g_loaded is true means that the
// load found no list.
std::optional<Json> g_cfg;

std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The script directory, created (0750) when missing; opened without following
// a link in its place.
int openScriptDir() {
    const std::string dir = ExternalResource::scriptDir();
    const std::string parent = CommonMethods::joinRoot("config");
    ::mkdir(parent.c_str(), ExternalResource::DIR_MODE);
    // The umask can take bits away from the mode given to mkdir, hence the chmod after it. A
    // directory that already exists is accepted and keeps its mode.
    if (::mkdir(dir.c_str(), ExternalResource::DIR_MODE) == 0) {
        ::chmod(dir.c_str(), ExternalResource::DIR_MODE);
        LOG_INFO_NOSYSLOG(log(), text::format("Create %s successfully.", dir.c_str()));
    } else if (errno != EEXIST) {
        throw std::runtime_error(sysText("Cannot create " + dir));
    }
    // The descriptor belongs to the caller, which wraps it in a UniqueFd.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(sysText("Cannot open " + dir));
    return fd;
}

// Writes `content` as `name` in the directory: a new file beside it (never
// following a link), its mode set on the descriptor, then renamed over the
// old one.
void writeInDir(int dirFd, const std::string& name, const std::string& content, mode_t mode) {
    // The temporary name is fixed per target, so two writers of the same file would collide; the
    // callers hold the mutex. A leftover from an interrupted run is removed first, since O_EXCL
    // would fail on it.
    const std::string tmp = "." + name + ".new";
    ::unlinkat(dirFd, tmp.c_str(), 0);
    // Created with 0600, so other users cannot open the file before it is complete and gets its
    // final mode.
    UniqueFd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error(sysText("Cannot create " + tmp));
    size_t done = 0;
    // write may store less than asked, so the loop goes on from the count reached. An interrupted
    // call is repeated; a return of 0 is treated as an error, as the loop might not end otherwise.
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlinkat(dirFd, tmp.c_str(), 0);
            throw std::runtime_error(sysText("Cannot write " + tmp));
        }
        done += static_cast<size_t>(n);
    }
    // The order matters: mode and data are settled before the rename makes the file visible. A
    // reader of the final name sees either the old content or the complete new one.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 ||
        ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        throw std::runtime_error(sysText("Cannot store " + name));
    }
}

// Loads the list file once (caller holds the lock).
void resourceLoadLocked() {
    // A missing file is remembered too, so a list placed there later by other means is not
    // noticed. If the load throws, g_loaded stays false and the next call tries again.
    if (g_loaded) return;
    g_cfg = JsonFile::load(ExternalResource::listPath());
    g_loaded = true;
}

// Caller holds the lock. The file is written before the copy in memory is replaced, so a failed
// write throws and leaves the old list in use.
void resourceStoreLocked(const Json& cfg) {
    UniqueFd dir(openScriptDir());
    writeInDir(dir.get(), ExternalResource::LIST_FILE, JsonFile::dumps(cfg), ExternalResource::LIST_MODE);
    g_cfg = cfg;
    g_loaded = true;
}


}  // namespace

// Not recursive: a function that holds it may call the helpers ending in Locked, but not
// getExternalCfg, setExternalCfg or removeComponent.
std::mutex& ExternalResource::mutex() {
    static std::mutex m;
    return m;
}

// A valid name becomes a file name, so it holds no slash and starts with a letter or digit:
// "Fan_Tool-1.2" passes, "../x" and ".x" do not.
bool ExternalResource::isValidName(const std::string& name) {
    static const text::Regex re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    // fullmatch: "$" must not let a final line feed through.
    return !name.empty() && name.find('\n') == std::string::npos && re.fullmatch(name).has_value();
}

// Must run before isValidName, which refuses blanks.
std::string ExternalResource::componentName(const std::string& outterName) {
    return text::replaceAll(outterName, " ", "_");
}

std::string ExternalResource::scriptDir() { return CommonMethods::joinRoot(SCRIPT_DIR); }

std::string ExternalResource::listPath() { return scriptDir() + "/" + LIST_FILE; }

std::string ExternalResource::scriptPath(const std::string& name) { return scriptDir() + "/" + name + ".sh"; }

// The name is checked before a path is built from it, and a symbolic link does not count as a
// script.
bool ExternalResource::hasScript(const std::string& name) {
    if (!isValidName(name)) return false;
    struct stat st {};
    return ::lstat(scriptPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns a copy, so the caller can read it without the lock; changes to it take effect through
// setExternalCfg.
std::optional<Json> ExternalResource::getExternalCfg() {
    std::lock_guard<std::mutex> lk(mutex());
    resourceLoadLocked();
    return g_cfg;
}

void ExternalResource::setExternalCfg(const Json& cfg) {
    std::lock_guard<std::mutex> lk(mutex());
    resourceStoreLocked(cfg);
}

// A missing list, or a key that holds no array, gives an empty result. A bad entry is logged and
// skipped, and the remaining names are still returned.
std::vector<std::string> ExternalResource::listNames(const std::string& key) {
    std::optional<Json> cfg = getExternalCfg();
    std::vector<std::string> out;
    if (!cfg || !cfg->is_object()) return out;
    auto it = cfg->find(key);
    if (it == cfg->end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string() && isValidName(v.get<std::string>())) {
            out.push_back(v.get<std::string>());
        } else {
            LOG_ERROR(log(), text::format("Component name %s in %s is invalid, ignore it.", text::pyRepr(v).c_str(),
                                          LIST_FILE));
        }
    }
    return out;
}

// Returns ERROR for an invalid name or a failed write, NOT_EXIST when the package has no such
// regular file, and OK otherwise. Exceptions stay inside.
Json ExternalResource::installScript(const std::string& packageDir, const std::string& outterName) {
    const std::string name = componentName(outterName);
    const std::string scriptName = name + ".sh";
    if (!isValidName(name)) {
        std::string msg = text::format("Component name %s is invalid.", text::pyRepr(Json(name)).c_str());
        LOG_ERROR(log(), msg);
        return pair(CommonMethods::ERROR, msg);
    }
    const std::string source = packageDir + "/" + scriptName;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::string msg = text::format("%s has not script %s.", text::pyRepr(Json(packageDir)).c_str(),
                                       text::pyRepr(Json(scriptName)).c_str());
        LOG_INFO(log(), msg);
        return pair(CommonMethods::NOT_EXIST, msg);
    }
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read " + source);
        std::ostringstream body;
        // The script is read completely before the lock is taken and before an installed script is
        // touched.
        body << in.rdbuf();
        std::lock_guard<std::mutex> lk(mutex());
        {
            // The script is stored before its name is listed, so a failure here adds no entry for
            // a script that is not there.
            UniqueFd dir(openScriptDir());
            writeInDir(dir.get(), scriptName, body.str(), SCRIPT_MODE);
        }
        resourceLoadLocked();
        // Works on a copy, starting with an empty Software list when there is no usable one. g_cfg
        // changes when the store has succeeded.
        Json cfg = g_cfg && g_cfg->is_object() ? *g_cfg : Json{{SOFTWARE, Json::array()}};
        if (!cfg.contains(SOFTWARE) || !cfg[SOFTWARE].is_array()) cfg[SOFTWARE] = Json::array();
        bool listed = false;
        // Installing a component again replaces its script but adds no second entry, and the list
        // file is not rewritten.
        for (const auto& v : cfg[SOFTWARE]) listed = listed || v == name;
        if (!listed) {
            cfg[SOFTWARE].push_back(name);
            resourceStoreLocked(cfg);
        }
    } catch (const std::exception& e) {
        std::string msg = text::format("Install script of %s failed.", text::pyRepr(Json(name)).c_str());
        // The cause goes to the log; the caller gets the general message.
        LOG_ERROR(log(), msg + " " + e.what());
        return pair(CommonMethods::ERROR, msg);
    }
    return pair(CommonMethods::OK, text::format("Install script %s successfully.", scriptName.c_str()));
}

void ExternalResource::removeComponent(const std::string& name) {
    std::lock_guard<std::mutex> lk(mutex());
    // An invalid name has no script to delete, but its entry is still taken out of the list below.
    if (isValidName(name)) {
        // Opened directly rather than through openScriptDir, which would create the directory. If
        // it is missing, there is nothing to delete.
        UniqueFd dir(::open(scriptDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() >= 0) ::unlinkat(dir.get(), (name + ".sh").c_str(), 0);
    }
    resourceLoadLocked();
    if (!g_cfg || !g_cfg->is_object() || !g_cfg->contains(SOFTWARE) || !(*g_cfg)[SOFTWARE].is_array()) return;
    Json cfg = *g_cfg;
    Json kept = Json::array();
    for (const auto& v : cfg[SOFTWARE])
        if (v != name) kept.push_back(v);
    // Equal sizes mean the name was not listed, so the file is left alone.
    if (kept.size() == cfg[SOFTWARE].size()) return;
    cfg[SOFTWARE] = kept;
    resourceStoreLocked(cfg);
}

// Runs the component's script and maps its exit code: 127 means not installed and keeps the list
// entry, 2 means removed and drops it, another nonzero code is an internal error. The text fields
// are filled on exit code 0.
ExternalResource::ShowInfo ExternalResource::showInfo(const std::string& name) {
    ShowInfo info;
    const std::string script = scriptPath(name);
    if (!hasScript(name)) {
        info.result = pair(CommonMethods::NOT_EXIST, text::format("%s does not exist.", script.c_str()));
        return info;
    }
    const std::vector<std::string> argv{script, SHOW_INFO};
    const std::string cmd = printCommand(argv);
    Json ret = CommandManage::execCommand(argv);
    // A result without an integer code is treated as 1 and ends in the general failure branch.
    const int code = ret[0].is_number_integer() ? ret[0].get<int>() : 1;
    if (code == SHOW_NOT_INSTALLED) {
        info.result = pair(CommonMethods::NOT_EXIST,
                           text::format("%s return 127, %s is not installed.", cmd.c_str(), name.c_str()));
    } else if (code == SHOW_REMOVED) {
        // Takes the mutex itself, so showInfo must not be called with it held.
        removeComponent(name);
        info.result =
            pair(CommonMethods::NOT_EXIST, text::format("%s return 2, %s does not exist.", cmd.c_str(), name.c_str()));
    } else if (code != 0) {
        info.result = pair(CommonMethods::INTERNAL_ERROR, text::format("Failed to execute command:%s, result:%s.",
                                                                       cmd.c_str(), text::pyRepr(ret).c_str()));
    } else {
        const std::string out = ret[1].is_string() ? ret[1].get<std::string>() : std::string();
        // A key missing from the output gives null for that field, and the result is still OK.
        auto value = [&](const char* key) -> Json {
            auto v = CommonMethods::getValueByKey(out, key);
            return v ? Json(*v) : Json(nullptr);
        };
        info.Name = value("Name:");
        info.Description = value("Description:");
        info.Version = value("Version:");
        // Not read from the output: exit code 0 is what makes the component count as enabled.
        info.Status = "Enabled";
        info.result = pair(CommonMethods::OK, "getVersionByCmd return OK.");
    }
    return info;
}

// Builds the argument list without running it or testing that the script exists; hasScript answers
// that. An empty parameter is still passed as an argument, while an absent one is left out.
std::vector<std::string> ExternalResource::collectLogCommand(const std::string& name, const std::string& outDir,
                                                             const std::optional<std::string>& parameter) {
    std::vector<std::string> argv{scriptPath(name), COLLECT_LOG, outDir};
    if (parameter) argv.push_back(*parameter);
    return argv;
}

// Meant for messages: showInfo executes the vector itself, not this text.
std::string ExternalResource::printCommand(const std::vector<std::string>& argv) {
    Json list = Json::array();
    for (const auto& a : argv) list.push_back(a);
    return text::pyRepr(list);
}

// Forgets the copy in memory but not the file, so the next access reads the list again.
void ExternalResource::resetForTest() {
    std::lock_guard<std::mutex> lk(mutex());
    g_loaded = false;
    g_cfg.reset();
}
