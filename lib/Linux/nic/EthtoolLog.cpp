/*
 * Runs ten ethtool queries against one physical port per getPeriodInfo call, compares each trimmed
 * output with the one kept in the port's snapshot file, and logs what differs. The file is the
 * only memory between passes: previousResults reads it back by position, and it is rewritten only
 * when an output changed. Two flags are shared by the whole process, one remembering that ethtool
 * works and one letting the snapshot directory be emptied once, on the first pass that gets beyond
 * the tool check. That pass therefore normally starts from empty results.
 */
#include "lib/Linux/nic/EthtoolLog.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


// firstStart is atomic because it is swapped without the mutex; ethtoolVersionOk is read and
// written under it.
struct LogState {
    std::atomic<bool> firstStart{true};
    std::mutex mutex;
    bool ethtoolVersionOk = false;  // a successful version check is remembered
};

LogState& logState() {
    static LogState s;
    return s;
}

}  // namespace

// The order is part of the snapshot format, since section i is compared with the output of query
// i. The empty first option stands for plain "ethtool <name>".
const std::array<const char*, EthtoolLog::QUERY_COUNT>& EthtoolLog::ethtoolCmdList() {
    static const std::array<const char*, QUERY_COUNT> l = {"", "-a", "-c", "-g", "-k", "-i", "-n", "-x", "-P", "-l"};
    return l;
}

std::string EthtoolLog::separator() { return std::string(80, '-'); }

EthtoolLog::EthtoolLog() : ::BaseLibClass(Bare{}) {}

const MethodTable& EthtoolLog::methods() const {
    static const MethodTable t = MethodTable().read("getPeriodInfo", &EthtoolLog::getPeriodInfo, 1, 1);
    return t;
}

std::string EthtoolLog::logDir() {
    auto base = LoggerWatch::LOG_PATH();
    const std::string dir = base ? *base : CommonMethods::joinRoot("log");
    return dir + "/" + ethtoolLogDir;
}

// Only success is remembered, so a host without ethtool is probed again on the next pass. The
// command runs outside the lock, which keeps other callers from waiting for it.
bool EthtoolLog::checkTool() {
    auto& s = logState();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.ethtoolVersionOk) return true;
    }
    Json ret = execCommand({"ethtool", "--version"});
    const bool ok = ret[0] == 0;
    std::lock_guard<std::mutex> g(s.mutex);
    s.ethtoolVersionOk = ok;
    return ok;
}

void EthtoolLog::ensureDir() {
    namespace fs = std::filesystem;
    const fs::path dir = logDir();
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory fails this test and is
    // removed itself, leaving its target alone, before a real directory is made.
    if (fs::is_directory(fs::symlink_status(dir, ec))) return;
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir);
    fs::create_directories(dir);
    // The mode given at creation is cut by the umask, hence the explicit chmod. A directory that
    // already existed returned earlier and keeps its mode.
    if (::chmod(dir.c_str(), DIR_RIGHT) != 0) throw std::runtime_error("cannot set the mode of " + dir.string());
}

void EthtoolLog::prepareDirOnce() {
    // exchange hands true to a single caller. The flag is already cleared when the work starts, so
    // a failed cleanup is logged and not repeated.
    if (!logState().firstStart.exchange(false)) return;
    try {
        CommonFile::deleteDir(logDir(), true);
        ensureDir();
    } catch (const std::exception& e) {
        LOG_INFO(libLog(), text::format("Faild to handle ethtool dir: %s", e.what()));
    }
}

std::array<std::string, EthtoolLog::QUERY_COUNT> EthtoolLog::previousResults(const std::optional<std::string>& old) {
    std::array<std::string, QUERY_COUNT> out{};
    if (!old) return out;
    auto pieces = text::split(*old, separator());
    // The text begins with a separator, so ten sections split into eleven pieces with an empty one
    // in front. Any other count, such as an output holding 80 dashes itself, discards all ten
    // results.
    if (pieces.size() != QUERY_COUNT + 1) return out;
    for (size_t i = 0; i < QUERY_COUNT; ++i) {
        const std::string sec = text::strip(pieces[i + 1]);
        auto nl = sec.find('\n');
        // The first line is the title. A section without output is only its title once stripped,
        // has no line end and yields an empty result.
        out[i] = nl == std::string::npos ? std::string() : text::strip(sec.substr(nl + 1));
    }
    return out;
}

// An empty option gives "ethtool  eth0" with two spaces, reduced to one because getPeriodInfo
// splits this text at single spaces into arguments.
std::string EthtoolLog::commandText(const std::string& option, const std::string& name) {
    return text::replaceAll("ethtool " + option + " " + name, "  ", " ");
}

std::string EthtoolLog::section(const std::string& command, const std::string& result) {
    return separator() + "\n" + command + ":\n" + result + "\n";
}

// Keeps the order of `a` and names a repeated line once: "x\ny\ny" against "x" gives "y". Lines
// that merely moved give an empty string.
std::string EthtoolLog::linesOnlyIn(const std::string& a, const std::string& b) {
    const auto bl = text::splitLines(b);
    const std::set<std::string> other(bl.begin(), bl.end());
    std::vector<std::string> only;
    std::set<std::string> seen;
    for (const auto& line : text::splitLines(a))
        if (!other.count(line) && seen.insert(line).second) only.push_back(line);
    return text::strip(text::join(only, ", "));
}

Json EthtoolLog::getPeriodInfo(const CallArgs& args) {
    if (!checkTool()) return nullptr;
    prepareDirOnce();
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return nullptr;
    const std::string id = idJson.get<std::string>();
    // The id names the snapshot file: only port ids of the grammar.
    if (!Nic::isPortId(id)) return nullptr;
    auto doc = LibAdapter::getExistResource("Nic", "All", {Json(id), nullptr, nullptr, nullptr});
    if (!doc || !doc->is_object() || doc->value("PortType", Json(nullptr)) != PHYSICAL) return nullptr;
    const Json nicName = doc->value("NICName", Json(nullptr));
    if (!nicName.is_string() || !Nic::isIfaceName(nicName.get<std::string>())) return nullptr;
    const std::string name = nicName.get<std::string>();

    const std::string file = logDir() + "/" + id;
    const auto previous = previousResults(getFileContent(file));
    std::string content;
    bool changed = false;
    for (size_t i = 0; i < QUERY_COUNT; ++i) {
        const std::string command = commandText(ethtoolCmdList()[i], name);
        // A query that fails keeps its earlier output, so it neither counts as a change nor erases
        // the stored section.
        std::string result = previous[i];
        Json ret = execCommand(text::split(command, " "));
        if (ret[0] == 0) {
            const std::string current = ret[1].is_string() ? text::strip(ret[1].get<std::string>()) : "";
            if (current != previous[i]) {
                changed = true;
                // A result that appears or vanishes still counts as a change but goes to the debug
                // log, which keeps a first pass from filling the info log.
                if (!current.empty() && !previous[i].empty())
                    LOG_INFO(libLog(), text::format("%s result has changed, from '%s' changes to '%s'.", command.c_str(),
                                                    linesOnlyIn(previous[i], current).c_str(),
                                                    linesOnlyIn(current, previous[i]).c_str()));
                else
                    LOG_DEBUG(libLog(), text::format("%s result, last: %s, current: %s.", command.c_str(),
                                                     previous[i].c_str(), current.c_str()));
            }
            result = current;
        }
        content += section(command, result);
    }
    if (!changed) return nullptr;
    // If the write fails, the old snapshot remains the baseline and the next pass reports the same
    // differences again.
    try {
        ensureDir();
        CommonFile::replaceFile(file, content, FILE_RIGHT, false);
    } catch (const std::exception& e) {
        LOG_INFO(libLog(), text::format("Failed to log ethtool info for: %s", e.what()));
    }
    return nullptr;
}

void EthtoolLog::resetForTest() {
    auto& s = logState();
    s.firstStart = true;
    std::lock_guard<std::mutex> g(s.mutex);
    s.ethtoolVersionOk = false;
}

}  // namespace Linux

void registerEthtoolLogClasses(ClassRegistry& registry) {
    registry.add<Linux::EthtoolLog>("lib.Linux.nic.EthtoolLog.EthtoolLog");
}
