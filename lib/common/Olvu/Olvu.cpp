/*
 * Reports the agent's version, the host's time-zone offset and facts about its driver modules. The
 * static read takes the version from an ini file; the dynamic read asks the date command for the
 * offset and then looks up the modules in sysfs. getAllInfo runs them in that order, so an
 * exception from the version lookup keeps the dynamic part from running. The version and offset
 * getters return their value and leave storing it to the caller, while getDriverInfo sets its
 * attributes itself.
 */
#include "lib/common/Olvu/Olvu.h"

#include <glob.h>

#include <cctype>

#include <stdexcept>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/ConfigParse/ConfigParserAdv.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {

constexpr const char* OLVU_INI = "config/Olvu.ini";
constexpr const char* SECTION = "Olvu_System";
constexpr const char* VERSION_KEY = "Olvu_version";


// Accepts 1 to 64 letters, digits, "_" or "-". Without "/" and "." a name cannot lead to another
// directory in a path built from it.
bool isModuleName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast to unsigned char is needed because isalnum is undefined for negative char values.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Host paths matching a pattern (under the host root), sorted.
std::vector<std::string> globHost(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g{};
    // No match and a failed glob both give an empty list. globfree runs in either case, which is
    // why g starts zeroed.
    if (::glob(HostPath::get(pattern).c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

}  // namespace

Olvu::Olvu() {
    setAttr("FirmwareVersion", Json(nullptr));
    setAttr("DateTimeLocalOffset", Json(nullptr));
    setAttr("DriverInfo", Json::array());
}

const MethodTable& Olvu::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Olvu::getAllInfo, 0, 0)
                                     .read("getStaticInfo", &Olvu::getStaticInfo, 0, 0)
                                     .read("getDynamicInfo", &Olvu::getDynamicInfo, 0, 0)
                                     .call("getFirmwareVersion", &Olvu::callFirmwareVersion, 0, 0)
                                     .call("timeZoneFormat", &Olvu::callTimeZoneFormat, 0, 0)
                                     .call("getDriverInfo", &Olvu::callDriverInfo, 0, 0);
    return t;
}

Json Olvu::getAllInfo(const CallArgs& args) {
    getStaticInfo(args);
    getDynamicInfo(args);
    return nullptr;
}

Json Olvu::getStaticInfo(const CallArgs&) {
    setAttr("FirmwareVersion", getFirmwareVersion());
    return nullptr;
}

Json Olvu::getDynamicInfo(const CallArgs&) {
    setAttr("DateTimeLocalOffset", timeZoneFormat());
    getDriverInfo();
    return nullptr;
}

Json Olvu::getFirmwareVersion() {
    ConfigParserAdv parser(false);
    if (!parser.read(CommonMethods::joinRoot(OLVU_INI))) {
        LOG_DEBUG(libLog(), text::format("'%s': file is not exist.", OLVU_INI));
        return nullptr;
    }
    if (!parser.hasSection(SECTION)) throw std::runtime_error(text::format("No section: '%s'", SECTION));
    auto value = parser.get(SECTION, VERSION_KEY);
    if (!value) {
        LOG_DEBUG(libLog(), text::format("No option '%s' in section: '%s'.", VERSION_KEY, SECTION));
        return nullptr;
    }
    return *value;
}

Json Olvu::timeZoneFormat() {
    Json ret = execCommand({"date", "+%:z"});
    if (ret[0] != 0 || !ret[1].is_string()) return nullptr;
    return ret[1];
}

void Olvu::getDriverInfo() {
    Json table = getLibConfigInfo();
    // For a table that is not an object the iterator is only a placeholder; the next test checks
    // is_object() first, so it is not dereferenced.
    auto it = table.is_object() ? table.find("DriverName") : table.end();
    if (!table.is_object() || it == table.end() || !it->is_array() || it->empty()) {
        LOG_ERROR(libLog(), "Failed to get 'DriverName' from lib.ini.");
        // Leaving here keeps DriverInfo and the ids as an earlier pass set them.
        return;
    }
    const Json& names = *it;
    const Json& lastJson = names.back();
    // A last entry that is not text becomes an empty name, which isModuleName refuses, so the
    // version stays null.
    const std::string last = lastJson.is_string() ? lastJson.get<std::string>() : std::string();
    // The module name goes into sysfs paths: anything but a module name
    // counts as a module that is not loaded.
    const bool validLast = isModuleName(last);
    Json version = nullptr;
    if (validLast) {
        auto v = getFileContent(HostPath::get("/sys/module/" + last + "/version"));
        if (v) version = *v;
    }
    Json info = Json::array();
    int id = 1;
    // Entries are numbered from 1 and share the version of the last module: for the list "a", "b"
    // with version 1.2 read from b, the result is (1, a, 1.2) and (2, b, 1.2).
    for (const auto& name : names) {
        Json entry = Json::object();
        entry["ID"] = id++;
        entry["DriverName"] = name;
        entry["DriverVersion"] = version;
        info.push_back(entry);
    }
    setAttr("DriverInfo", info);

    // Clearing the ids also re-arms the VendorID test below, so they are read afresh once a
    // version can be read again.
    if (version.is_null()) {
        for (const char* f : {"VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID"})
            setAttr(f, Json(nullptr));
        return;
    }
    // Once VendorID is set, later passes keep the ids and skip the sysfs search.
    if (!attrOr("VendorID").is_null()) return;
    // The ids of the devices bound to the module's drivers, one line per device.
    auto readIds = [&](const char* file) -> std::optional<std::string> {
        auto files = globHost("/sys/module/" + last + "/drivers/*/*/" + file);
        if (files.empty()) return std::nullopt;
        std::string out;
        for (const auto& f : files) {
            auto content = getFileContent(f, false);
            // One unreadable file discards the whole set, so a published text does not silently
            // lack a device.
            if (!content) return std::nullopt;
            if (!out.empty()) out += "\n";
            out += *content;
        }
        Clock::get()->waitFor(0.1);  // one paced read for the whole set
        return out;
    };
    auto vendor = readIds("vendor");
    // VendorID decides whether the rest is tried: while it cannot be read it stays null, and the
    // next pass starts again with all four.
    if (!vendor) return;
    setAttr("VendorID", *vendor);
    if (auto v = readIds("device")) setAttr("DeviceID", *v);
    if (auto v = readIds("subsystem_vendor")) setAttr("SubsystemVendorID", *v);
    if (auto v = readIds("subsystem_device")) setAttr("SubsystemDeviceID", *v);
}
