/*
 * Holds the common state of the FCoE and FC port model: empty attributes, a uniform link status
 * and two process-wide lists that record which ids are of which kind. The lists are read and
 * changed under one mutex, and readers get copies. The two reset methods blank the attributes that
 * have no meaning without a driver or without a port.
 */
#include "lib/common/HBAAndCNA/FCoE.h"

#include <algorithm>

#include "lib/common/text/StrUtil.h"

std::mutex FCoE::bdfListMutex;
std::vector<std::string> FCoE::fcoeBdfList;
std::vector<std::string> FCoE::fcBdfList;

namespace {
Json emptyWwn() { return Json{{"WWPN", nullptr}, {"WWNN", nullptr}}; }
}  // namespace

FCoE::FCoE() {
    for (const char* k : {"Manufacturer", "Description", "DriverName", "DriverVersion", "FirmwareVersion",
                          "RunFirmwareVersion"})
        setAttr(k, nullptr);
    setAttr("WWN", emptyWwn());
    setAttr("FC_ID", nullptr);
    setAttr("LinkSwitchWWN", Json{{"WWNN", nullptr}});
    for (const char* k : {"PortType", "PortName", "LinkSpeed", "LinkStatus"}) setAttr(k, nullptr);
}

Json FCoE::handStatus(const Json& text) {
    if (!text.is_string()) return nullptr;
    // Spaces and case are ignored for the comparison only: "Link Down" becomes "linkdown" and
    // gives "LinkDown", while an unlisted text is returned exactly as it came.
    const std::string s = text::lower(text::replaceAll(text.get<std::string>(), " ", ""));
    if (s == "online" || s == "operational") return "Online";
    if (s == "linkdown") return "LinkDown";
    if (s == "unknown") return nullptr;
    return text;
}

void FCoE::resetForTest() { setBdfLists({}, {}); }

std::pair<std::vector<std::string>, std::vector<std::string>> FCoE::copyBdfLists() {
    std::lock_guard<std::mutex> g(bdfListMutex);
    return {fcoeBdfList, fcBdfList};
}

void FCoE::setBdfLists(std::vector<std::string> fcoe, std::vector<std::string> fc) {
    std::lock_guard<std::mutex> g(bdfListMutex);
    fcoeBdfList = std::move(fcoe);
    fcBdfList = std::move(fc);
}

void FCoE::recordKind(const std::string& id, int kind) {
    if (kind != FCoE_resource && kind != FC_resource) return;
    std::lock_guard<std::mutex> g(bdfListMutex);
    auto& add = kind == FCoE_resource ? fcoeBdfList : fcBdfList;
    auto& drop = kind == FCoE_resource ? fcBdfList : fcoeBdfList;
    // Leaving the other list first keeps an id from standing in both when its kind changes;
    // recording the same kind again adds no duplicate.
    drop.erase(std::remove(drop.begin(), drop.end(), id), drop.end());
    if (std::find(add.begin(), add.end(), id) == add.end()) add.push_back(id);
}

void FCoE::resetNoDriver() {
    for (const char* k : {"RunFirmwareVersion", "DriverName", "FC_ID", "PortType", "PortName", "LinkSpeed",
                          "LinkStatus", "DriverVersion", "FirmwareVersion"})
        setAttr(k, nullptr);
    setAttr("WWN", emptyWwn());
    setAttr("LinkSwitchWWN", Json{{"WWNN", nullptr}});
}

// Unlike resetNoDriver(), this keeps DriverName, DriverVersion and LinkSwitchWWN.
void FCoE::resetNoPort() {
    for (const char* k : {"FirmwareVersion", "RunFirmwareVersion", "FC_ID", "PortName", "LinkStatus", "PortType",
                          "LinkSpeed"})
        setAttr(k, nullptr);
    setAttr("WWN", emptyWwn());
}
