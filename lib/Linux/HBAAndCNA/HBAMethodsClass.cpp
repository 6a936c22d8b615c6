/*
 * Provides the steps HBA models share: finding a function's SCSI host, turning sysfs and lspci
 * text into attribute values, and setting identity and driver facts. checkPortId comes first in a
 * read, since setStaticFacts uses the attributes of the current device.
 */
#include "lib/Linux/HBAAndCNA/HBAMethodsClass.h"

#include <algorithm>
#include <filesystem>

#include "lib/common/host/HostPath.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

// "16 Gbit" gives 16. Null means the speed couldn't be read, while 0 means it was read but is
// unknown or not a number.
Json HBAMethodsClass::handleLinkSpeed(const Json& text) {
    if (!text.is_string()) return nullptr;
    const std::string s = text.get<std::string>();
    if (s.empty() || text::lower(s) == "unknown") return 0;
    auto words = text::split(s, " ");
    if (words.empty() || !text::isDigits(words.front())) return 0;
    auto v = text::parseDigits(words.front());
    return v ? Json(*v) : Json(0);
}

Json HBAMethodsClass::getHostName(const std::string& functionDir) {
    auto names = listDir(functionDir);
    if (!names) return nullptr;
    // Several hosts can be present; with host10 and host9 the result is host9, as '9' sorts after
    // '1'.
    std::vector<std::string> hosts;
    for (const auto& n : *names)
        if (text::startsWith(n, "host")) hosts.push_back(n);
    if (hosts.empty()) return nullptr;
    // Byte order, as "ls -d" lists them in the C locale.
    return *std::max_element(hosts.begin(), hosts.end());
}

// The short address holds a colon itself, so the search starts behind it: "3b:00.0 Fibre Channel:
// Card" gives "Card".
Json HBAMethodsClass::descriptionFrom(const std::string& output, const std::string& shortBdf) {
    if (shortBdf.empty()) return nullptr;
    for (const auto& line : text::splitLines(output)) {
        auto pos = line.find(shortBdf);
        if (pos == std::string::npos) continue;
        const std::string rest = line.substr(pos + shortBdf.size());
        auto colon = rest.find(':');
        if (colon == std::string::npos) return nullptr;
        return text::strip(rest.substr(colon + 1));
    }
    return nullptr;
}

void HBAMethodsClass::setDescription(const std::string& bdf) {
    Json shortBdf = subBDF(bdf);
    if (!shortBdf.is_string()) return;
    Json ret = execCommand({"lspci", "-s", shortBdf.get<std::string>()});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    Json d = descriptionFrom(ret[1].get<std::string>(), shortBdf.get<std::string>());
    // Without an answer the earlier description stays.
    if (!d.is_null()) setAttr("Description", d);
}

Json HBAMethodsClass::readHostFile(const std::string& hostPath) {
    auto c = getFileContent(HostPath::get(hostPath));
    return c ? Json(*c) : Json(nullptr);
}

bool HBAMethodsClass::checkPortId(const std::string& id) {
    Json ok = checkBdf(id);
    // checkBdf may return something other than a boolean, so the type is tested before the value.
    return ok.is_boolean() && ok.get<bool>() && attrOr("BDF").is_string();
}

void HBAMethodsClass::setStaticFacts() {
    setAttr("Manufacturer", getManufacturerInfo(attrOr("VendorID")));
    setSerialAndPartNumber();
    setPCIeTypeAndLanes();
}

bool HBAMethodsClass::setDriverName(const std::string& functionDir) {
    if (!pathExists(functionDir + "/driver")) return false;
    // The name is resolved just while it is null; a name already set is kept.
    if (attrOr("DriverName").is_null()) {
        auto target = realPath(functionDir + "/driver");
        if (target) setAttr("DriverName", std::filesystem::path(*target).filename().string());
    }
    return true;
}

}  // namespace Linux
