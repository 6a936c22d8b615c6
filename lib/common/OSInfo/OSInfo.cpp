/*
 * Publishes the operating system fields with their defaults and recognises the vendor in a piece
 * of text. getOSVendor searches the text with one pattern, maps the variant found through
 * vendorName and stores the result as Vendor. The two read methods collect nothing here, and
 * getCachedOSInfo asks LibAdapter for the entry it holds.
 */
#include "lib/common/OSInfo/OSInfo.h"

#include <map>

#include "bin/LibAdapter.h"
#include "lib/common/text/Regex.h"

const char* const OSInfo::OSVendorRegular =
    "(BigCloud|uos|Kylin|openSUSE|SUSE|SLES|openVorel|NeoKylin|RedHat|Red Hat|CentOS|Ubuntu|Debian|Microsoft|"
    "XenServer|Citrix|VorelOS|vorelos|Oracle|Kessil|NimbraOS|nimbraos|rocky|Rocky|kylin|Kylin|CTyunOS|ctyunos|"
    "xskyos|XSKYOS)";

OSInfo::OSInfo() {
    for (const char* name : {"HostName", "UUID", "Domain", "OSVersion", "KernelVersion", "Description",
                             "MajorVersion", "MinorVersion", "SpMajorVersion", "SpMinorVersion", "Vendor", "Arch"})
        setAttr(name, Json(nullptr));
    // These two start with a usable value, zero and an empty list, where the other fields start as
    // null.
    setAttr("FaultDetailStatus", 0);
    setAttr("ReadOnlyFileSystemList", Json::array());
}

const MethodTable& OSInfo::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &OSInfo::getAllInfo, 0, 0)
                                     .read("getDynamicInfo", &OSInfo::getDynamicInfo, 0, 0);
    return t;
}

Json OSInfo::getAllInfo(const CallArgs&) { return nullptr; }

Json OSInfo::getDynamicInfo(const CallArgs&) { return nullptr; }

std::string OSInfo::vendorName(const std::string& matched) {
    // Lists just the variants whose published spelling differs; one that is not listed, such as
    // "Ubuntu", passes through unchanged.
    static const std::map<std::string, std::string> table = {
        {"RedHat", "Red Hat"}, {"SLES", "SUSE"},         {"Microsoft", "Microsoft Corporation"},
        {"uos", "UOS"},        {"vorelos", "VorelOS"},   {"nimbraos", "NimbraOS"},
        {"rocky", "Rocky"},    {"kylin", "Kylin"},       {"ctyunos", "CTyunOS"},
        {"xskyos", "XSKYOS"},
    };
    auto it = table.find(matched);
    return it == table.end() ? matched : it->second;
}

bool OSInfo::getOSVendor(const std::string& text) {
    // Alternation order decides between variants that start at the same place.
    static const text::Regex re(OSVendorRegular);
    // The search is case-sensitive: "SLES" sets Vendor to "SUSE", while "ubuntu" does not match
    // and leaves Vendor as it was.
    auto m = re.search(text);
    if (!m) return false;
    setAttr("Vendor", vendorName(m->group(1)));
    return true;
}

std::optional<Json> OSInfo::getCachedOSInfo() { return LibAdapter::getExistResource("OS", "All"); }
