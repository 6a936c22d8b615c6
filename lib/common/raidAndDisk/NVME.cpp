/*
 * Keeps a process-wide record of which drive tools answer, and turns the text they print into
 * attribute values. The tool flags sit in one mutex-guarded struct that updateToolFlag refreshes
 * and isToolPresent reads, and execToolCommand runs nothing for a tool marked absent. The Intel
 * serial map has its own mutex and is replaced by refreshIntelNvmeDict. On the text side,
 * valueAfterColon finds a line, smartValue converts its value, and setSmartFrom walks a table of
 * keys to fill the object's SMART attributes.
 */
#include "lib/common/raidAndDisk/NVME.h"

#include <cmath>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


// Tool presence, probe times and the change flag, held together.
struct ToolState {
    std::mutex mutex;
    // Tools count as present until a probe says otherwise, so commands are tried before the first
    // probe, and a missing tool shows up as a change in that probe.
    std::vector<std::pair<std::string, bool>> tools{{"ssdctl", true}, {"isdct", true}, {"nvme", true}};
    bool changeFlag = false;
    // Empty means never probed, which makes the next call due whatever the clock reads.
    std::optional<double> lastProbe;
    bool smartctl = true;
    std::optional<double> lastSmartctlProbe;
};
ToolState& tools() {
    static ToolState s;
    return s;
}

// Guards the map below. It is never taken while the ToolState mutex is held, so the two have no
// lock order to respect.
std::mutex intelNvmeDictMutex;
std::map<std::string, std::string>& globalIntelNvmeDict() {
    static std::map<std::string, std::string> m;
    return m;
}

double nowMono() { return Clock::get()->monotonic(); }

// Rows: attribute, then the key of each tool's output.
struct SmartRow {
    const char* attr;
    // Indexed by NVME::SmartTool, so the four strings must stay in the order of that enum;
    // keys[SMARTCTL] is the last one.
    const char* keys[4];
};
const std::vector<SmartRow>& smartRows() {
    static const std::vector<SmartRow> rows{
        {"PowerOnHours", {"power on hours", "Power On Hours", "power_on_hours", "Power On Hours"}},
        {"PercentageUsed", {"percentage used", "Percentage Used", "percentage_used", "Percentage Used"}},
        {"Temperature", {"composite temperature", "Temperature - Celsius", "temperature", "Temperature"}},
        {"MediaErrorCount",
         {"media and data integrity errors", "Media Errors", "media_errors", "Media and Data Integrity Errors"}},
        {"CriticalWarning", {"critical warning", "Critical Warnings", "critical_warning", "Critical Warning"}},
        {"AvailableSpare",
         {"available spare", "Available Spare Normalized percentage of the remaining spare capacity available",
          "available_spare", "Available Spare"}},
        {"AvailableSpareThreshold",
         {"available spare threshold", "Available Spare Threshold Percentage", "available_spare_threshold",
          "Available Spare Threshold"}},
        {"DataUnitsRead", {"data units read", "Data Units Read", "data_units_read", "Data Units Read"}},
        {"DataUnitsWritten", {"data units written", "Data Units Written", "data_units_written", "Data Units Written"}},
        {"HostReadCommands", {"host read commands", "Host Read Commands", "host_read_commands", "Host Read Commands"}},
        {"HostWriteCommands",
         {"host write commands", "Host Write Commands", "host_write_commands", "Host Write Commands"}},
        {"ControllerBusyTime",
         {"controller busy time", "Controller Busy Time", "controller_busy_time", "Controller Busy Time"}},
        {"PowerCycles", {"power cycles", "Power Cycles", "power_cycles", "Power Cycles"}},
        {"UnsafeShutdowns", {"unsafe shutdowns", "Unsafe Shutdowns", "unsafe_shutdowns", "Unsafe Shutdowns"}},
        {"NumberOfErrorInfoLogEntries",
         {"number of error information log entries", "Number of Error Info Log Entries", "num_err_log_entries",
          "Error Information Log Entries"}},
    };
    return rows;
}

}  // namespace

// Derived from the table, so a new row there is also set to null by the constructor and by
// clearSmart without further changes.
const std::vector<std::string>& NVME::smartAttributes() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& r : smartRows()) v.emplace_back(r.attr);
        return v;
    }();
    return names;
}

NVME::NVME() {
    for (const char* k : {"Manufacturer", "Description", "Protocol", "MediaType", "CapableSpeedGbs",
                          "NegotiatedSpeedGbs", "Status", "DriverName", "DriverVersion", "Name", "CapacityBytes",
                          "PredFailCount", "OtherErrorCount"})
        setAttr(k, nullptr);
    for (const auto& a : smartAttributes()) setAttr(a, nullptr);
}

bool NVME::updateToolFlag() {
    auto& s = tools();
    // The lock is held while the commands run, so other callers wait for finished flags. The loop
    // must call execCommand directly: execToolCommand would lock this same mutex again through
    // isToolPresent.
    std::lock_guard<std::mutex> g(s.mutex);
    s.changeFlag = false;
    const double now = nowMono();
    // The flag is true only after a call that really probed. With a probe at 1000 s, a call at
    // 1299 s clears the flag and answers false, and one at 1300 s probes again.
    if (s.lastProbe && now - *s.lastProbe < TOOLS_CHECK_TIME) return false;
    s.lastProbe = now;
    for (auto& [name, present] : s.tools) {
        Json ret = execCommand({name});
        const bool found = ret[0] == 0;
        if (found != present) {
            LOG_INFO(libLog(), text::format(found ? "'%s' command is exist." : "'%s' command is not exist.",
                                            name.c_str()));
            s.changeFlag = true;
        }
        present = found;
    }
    return s.changeFlag;
}

bool NVME::toolsChangeFlag() {
    auto& s = tools();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.changeFlag;
}

bool NVME::isToolPresent(const std::string& tool) {
    auto& s = tools();
    std::lock_guard<std::mutex> g(s.mutex);
    for (const auto& [name, present] : s.tools)
        if (name == tool) return present;
    return false;
}

Json NVME::execToolCommand(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo) {
    // Only the first word of argv is checked; the command in pipeTo is not looked up.
    if (argv.empty() || !isToolPresent(argv.front())) return Json::array({1, "Command is not found."});
    return execCommand(argv, pipeTo);
}

bool NVME::getSmarctltFlag() {
    auto& s = tools();
    std::lock_guard<std::mutex> g(s.mutex);
    const double now = nowMono();
    // Runs on its own timer, apart from the other tools, and does not touch the change flag.
    if (!s.lastSmartctlProbe || now - *s.lastSmartctlProbe >= TOOLS_CHECK_TIME) {
        s.lastSmartctlProbe = now;
        s.smartctl = execCommand({"smartctl", "-h"})[0] == 0;
    }
    return s.smartctl;
}

void NVME::refreshIntelNvmeDict() {
    if (!isToolPresent("isdct")) return;
    Json ret = execToolCommand({"isdct", "show", "-o", "json", "-intelssd"});
    // A failed command or unreadable output leaves the previous map in place.
    if (ret[0] != 0 || !ret[1].is_string()) return;
    auto doc = text::jsonLoads(ret[1].get<std::string>());
    if (!doc || !doc->is_object()) return;
    static const text::Regex dev("(nvme[\\d]+)");
    // Built aside and moved in under the lock, so readers never see a half-filled map, and drives
    // absent from the new output disappear.
    std::map<std::string, std::string> m;
    for (const auto& [key, member] : doc->items()) {
        if (!member.is_object()) continue;
        auto path = member.find("DevicePath");
        auto serial = member.find("SerialNumber");
        if (path == member.end() || serial == member.end() || !path->is_string() || !serial->is_string()) continue;
        // The key is the controller part of the path: "/dev/nvme0n1" is stored as "nvme0". If two
        // members share it, the later one wins.
        if (auto hit = dev.search(path->get<std::string>())) m[hit->group(1)] = serial->get<std::string>();
    }
    std::lock_guard<std::mutex> g(intelNvmeDictMutex);
    globalIntelNvmeDict() = std::move(m);
}

Json NVME::intelSerialOf(const std::string& name) {
    std::lock_guard<std::mutex> g(intelNvmeDictMutex);
    auto it = globalIntelNvmeDict().find(name);
    return it == globalIntelNvmeDict().end() ? Json(nullptr) : Json(it->second);
}

std::optional<std::string> NVME::valueAfterColon(const std::string& output, const std::string& key) {
    for (const auto& line : text::splitLines(output)) {
        // The first line with the key decides. "available spare" also occurs in "available spare
        // threshold", so it depends on its own line being printed earlier.
        if (!text::contains(line, key)) continue;
        auto pos = line.rfind(':');
        // A line without a colon is returned whole. With several, only the last part counts: "a:
        // b: 7" gives "7".
        return text::strip(pos == std::string::npos ? line : line.substr(pos + 1));
    }
    return std::nullopt;
}

Json NVME::smartValue(const std::string& output, const std::string& key) {
    auto v = valueAfterColon(output, key);
    if (!v) return nullptr;
    const std::string low = text::lower(*v);
    if (text::contains(low, "failed") || text::contains(low, "not available")) return nullptr;
    try {
        // Text that makes the conversion throw is kept as the value, so callers may get a string
        // instead of an integer.
        return CommonMethods::getIntValuefromStr(*v);
    } catch (const std::exception&) {
        return *v;
    }
}

void NVME::clearSmart() {
    for (const auto& a : smartAttributes()) setAttr(a, nullptr);
}

void NVME::setSmartFrom(const std::string& output, SmartTool tool) {
    // Each row is written on every call, with null for a missing value, so nothing survives from
    // an earlier read.
    for (const auto& row : smartRows()) {
        const std::string attr = row.attr;
        // Here smartctl prints a grouped number followed by a size in brackets. From "1,234,567
        // [632 GB]" the first word is taken and its commas dropped, giving 1234567.
        if (tool == SMARTCTL && (attr == "DataUnitsRead" || attr == "DataUnitsWritten")) {
            Json value;
            if (auto v = valueAfterColon(output, row.keys[tool])) {
                auto words = text::split(*v);
                if (!words.empty()) {
                    const std::string digits = text::replaceAll(words.front(), ",", "");
                    if (text::isDigits(digits)) value = *text::parseDigits(digits);
                }
            }
            setAttr(attr, value);
            continue;
        }
        Json value = smartValue(output, row.keys[tool]);
        // The second lookup tells a missing line from one whose value was turned into null, and
        // only the missing one is logged.
        if (value.is_null() && !valueAfterColon(output, row.keys[tool]))
            LOG_DEBUG(libLog(), text::format("SmartInfo[\"%s\"] is not supported!", row.attr));
        // The ssdctl figure is converted from kelvin to Celsius: 310 becomes 37. Text values are
        // left alone.
        if (tool == SSDCTL && attr == "Temperature" && value.is_number_integer()) value = value.get<long long>() - 273;
        setAttr(attr, value);
    }
}

bool NVME::smartDue() {
    const double now = nowMono();
    if (lastSmart_ >= 0 && now - lastSmart_ < SMART_UPDATE_TIME) return false;
    // The time is recorded when the answer is given, not when a read succeeds, so a second call
    // right after gets false even if the read failed. A negative lastSmart_ means no read yet.
    lastSmart_ = now;
    return true;
}

void NVME::setStatusFromWord(const Json& word) {
    // Anything but a string leaves the Status as it was; any string other than "healthy", in
    // whatever case, becomes a warning.
    if (!word.is_string()) return;
    setAttr("Status", text::lower(word.get<std::string>()) == HEALTHY_STATUS ? HEALTHY_STATUS : WARNING_STATUS);
}

Json NVME::handleSpeed(const std::string& lspci, const std::string& key) {
    for (const auto& line : text::splitLines(lspci)) {
        auto pos = line.find(key);
        if (pos == std::string::npos) continue;
        const std::string rest = line.substr(pos + key.size());
        // Takes the text between the marker and the next comma, or the end of the line, and picks
        // its first digits.
        auto field = [&rest](const std::string& marker) -> std::optional<std::string> {
            auto p = rest.find(marker);
            if (p == std::string::npos) return std::nullopt;
            std::string t = rest.substr(p + marker.size());
            t = t.substr(0, t.find(','));
            return text::firstDigits(t);
        };
        auto speed = field("Speed");
        auto width = field("Width x");
        // "Speed 8GT/s, Width x4" gives 8 * 4 = 32.
        if (speed && width) return *text::parseDigits(*speed) * *text::parseDigits(*width);
        // Only the first line holding the key is tried; if it lacks either field the answer is
        // null.
        break;
    }
    LOG_DEBUG(libLog(), text::format("Fail to get speed from '%s'.", key.c_str()));
    return nullptr;
}

Json NVME::getNvmeSizeByModel(const Json& model, const Json& vendorId, const std::string& brandVendorId) {
    if (!model.is_string() || vendorId == INTEL_PCI_VENDOR_ID || vendorId == brandVendorId) return nullptr;
    static const text::Regex re("(\\dT\\d+)");
    auto hit = re.search(model.get<std::string>());
    // Exactly one digit on each side of the T is accepted. "1T6" gives (10 + 6) * 100 GB, or 1.6
    // TB in bytes, while "3T84" has four characters and ends as null.
    if (hit && hit->group(1).size() == 3) {
        const std::string m = hit->group(1);
        return static_cast<long long>((m[0] - '0') * 10 + (m[2] - '0')) * 100LL * 1000000000LL;
    }
    LOG_DEBUG(libLog(), text::format("Failed to get nvme size from model:%s", model.get<std::string>().c_str()));
    return nullptr;
}

Json NVME::intelSizeByModel(const std::string& model) {
    static const text::Regex re("(\\d{3}[GT])[0-9]+$", text::Regex::MULTILINE);
    auto hit = re.search(model);
    if (!hit) return nullptr;
    const std::string m = hit->group(1);
    const long long n = *text::parseDigits(m.substr(0, 3));
    // With G the digits are gigabytes, so "400G" is 400 GB; with T they are tenths of a terabyte,
    // so "010T" is 10 * 100 GB, or 1 TB.
    return m[3] == 'G' ? n * 1000000000LL : n * 100LL * 1000000000LL;
}

void NVME::resetForTest() {
    {
        auto& s = tools();
        std::lock_guard<std::mutex> g(s.mutex);
        s.tools = {{"ssdctl", true}, {"isdct", true}, {"nvme", true}};
        s.changeFlag = false;
        s.lastProbe.reset();
        s.smartctl = true;
        s.lastSmartctlProbe.reset();
    }
    std::lock_guard<std::mutex> g(intelNvmeDictMutex);
    globalIntelNvmeDict().clear();
}
