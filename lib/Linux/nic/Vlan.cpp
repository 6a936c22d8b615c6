// VLANs on ports ("NicVlan"), bonds ("TeamVlan") and bridges ("BridgeVlan"):
// lists and items from the kernel's VLAN table, and the create, modify and
// delete steps of VLANs on ports and bonds.
#include "lib/Linux/nic/Vlan.h"

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {


using netcfg::codeOf;
using netcfg::pair;

std::string vlanOut(const Json& r) { return netcfg::outputOf(r); }

constexpr const char* VLAN_TABLE = "/proc/net/vlan/config";
constexpr const char* VLAN_VIRTUAL_NET = "/sys/devices/virtual/net/";

// The id stays text as the table prints it, so later comparisons with a requested id are text
// comparisons, not numeric ones.
struct VlanLine {
    std::string name, id, parent;
};

// The three columns of a table line; nothing for a line of another form.
std::optional<VlanLine> parseLine(const std::string& line) {
    // For example "eth0.100 | 100 | eth0" gives name "eth0.100", id "100" and parent "eth0". The
    // kernel's heading lines have fewer than three columns and drop out at the size check below.
    auto fields = text::split(line, "|");
    if (fields.size() != 3) return std::nullopt;
    VlanLine v{text::strip(fields[0]), text::strip(fields[1]), text::lstrip(fields[2])};
    if (!text::isDigits(v.id)) return std::nullopt;
    return v;
}

// A table that is not a string, as when there was no text to read, counts as an empty one, so
// callers need no check of their own.
std::vector<VlanLine> tableLines(const Json& table) {
    std::vector<VlanLine> lines;
    if (!table.is_string()) return lines;
    for (const auto& l : text::splitLines(table.get<std::string>()))
        if (auto v = parseLine(l)) lines.push_back(*v);
    return lines;
}

}  // namespace

namespace Linux {

NicVlan::NicVlan() {
    // The VLAN values start as null, which means not read yet. getCommonVlanInfo fills them once
    // an item is asked for, and a list read leaves them as they are.
    setAttr("VLANId", Json(nullptr));
    setAttr("VLANEnable", Json(nullptr));
    setAttr("VLANPriority", Json(nullptr));
    setAttr("Description", "");
}

const MethodTable& NicVlan::methods() const {
    // The two numbers fit the arguments the handlers look at: a read takes the parent id and an
    // optional VLAN id, a delete needs both, and a POST may carry an action word as its third.
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &NicVlan::getAllInfo, 1, 2)
                                     .read("getDynamicInfo", &NicVlan::getDynamicInfo, 1, 2)
                                     .request("postRequest", &NicVlan::postRequest, 1, 3)
                                     .request("deleteRequest", &NicVlan::deleteRequest, 2, 2);
    return t;
}

// Returns the ids as text in table order. The parent must match exactly, so VLANs on "eth10" are
// not listed for "eth1".
Json NicVlan::getItems(const std::string& parent) {
    Json ids = Json::array();
    for (const auto& v : tableLines(getInfoFromGlobalNicCmdResultDict(VLAN_CONFIG)))
        if (v.parent == parent) ids.push_back(v.id);
    return ids;
}

// Answers "Enable" as soon as one priority mapping counts as set, looking first for the keys "0:"
// to "7:" and then at the egress mappings. A VLAN whose file cannot be read answers "Disable".
std::string NicVlan::getVLANPriority(const std::string& vlanName) {
    auto content = getFileContent(HostPath::get(std::string("/proc/net/vlan/") + vlanName));
    if (!content) return "Disable";
    const auto lines = text::splitLines(*content);
    for (int n = 0; n <= 7; ++n) {
        const std::string key = std::to_string(n) + ":";
        for (const auto& line : lines) {
            auto pos = line.find(key);
            if (pos == std::string::npos) continue;
            std::string rest = line.substr(pos + key.size());
            auto words = text::split(rest);
            // The value must follow the colon directly: "1:5  2:0" gives "5" for key "1:", while a
            // blank after the colon gives an empty value that does not count.
            std::string value = rest.empty() || text::isSpace(rest[0]) || words.empty() ? "" : words[0];
            if (!value.empty() && value != "0") return "Enable";
            // Only the first line holding the key is judged for this number; later lines with the
            // same key are not looked at.
            break;
        }
    }
    // Egress mappings are judged by the part before the colon, not the value after it: "3:5"
    // enables, while "0:5" does not count here.
    auto egress = CommonMethods::getValueByKey(*content, "EGRESS priority mappings:");
    for (const auto& w : text::split(egress.value_or(""))) {
        auto colon = w.find(':');
        if (colon != std::string::npos && colon >= 1 && w.substr(0, colon) != "0") return "Enable";
    }
    return "Disable";
}

// Fills this object with one VLAN's values and returns null on success. The id must belong to the
// given parent; the same id on another parent answers that the resource does not exist.
Json NicVlan::getCommonVlanInfo(const std::string& parent, const std::string& vlanId) {
    if (!text::isDigits(vlanId)) return resourceNotExist();
    auto number = text::parseDigits(vlanId);
    if (!number) return resourceNotExist();
    // Set before the table is searched, so the object holds the requested id even when the lookup
    // then fails.
    setAttr("VLANId", *number);
    Json table = getInfoFromGlobalNicCmdResultDict(VLAN_CONFIG);
    if (!table.is_string()) return resourceNotExist();
    std::optional<VlanLine> found;
    for (const auto& l : text::splitLines(table.get<std::string>())) {
        auto fields = text::split(l, "|");
        // The id is compared as text: a request for "0100" parses to the number 100 but does not
        // match the table's "100", and so ends as not existing.
        if (fields.size() != 3 || text::strip(fields[1]) != vlanId || text::lstrip(fields[2]) != parent) continue;
        if (text::strip(fields[0]).empty()) {
            LOG_ERROR(libLog(), "VLAN config file is exception.");
            return resourceNotExist();
        }
        found = VlanLine{text::strip(fields[0]), vlanId, parent};
        break;
    }
    // The name goes into a path under /sys and into further reads by name, so one that is not a
    // valid interface name is refused first.
    if (!found || !isIfaceName(found->name)) return resourceNotExist();
    const std::string name = found->name;
    getCommonNicInfo(VLAN_VIRTUAL_NET + name, name, true);
    // Name and PortType are set after the common read, so that these values stand whatever that
    // read has stored.
    setAttr("Name", name);
    setAttr("PortType", "Virtual");
    // The address output already held is used when there is one; the query by name runs only
    // without it.
    Json show = attrOr("local_ipShow");
    if (!show.is_string()) show = getIpAddrShowInfo(name);
    if (show.is_string()) {
        const std::string s = show.get<std::string>();
        auto lt = s.find('<'), gt = s.find('>');
        bool up = false;
        // The flags between the angle brackets are compared as whole words:
        // "<BROADCAST,UP,LOWER_UP>" is up, while LOWER_UP or a name containing "UP" is no match by
        // itself. Without any address output VLANEnable keeps its former value.
        if (lt != std::string::npos && gt != std::string::npos && gt > lt)
            for (const auto& f : text::split(text::upper(s.substr(lt + 1, gt - lt - 1)), ","))
                up = up || f == "UP";
        setAttr("VLANEnable", up);
    }
    setAttr("VLANPriority", getVLANPriority(name));
    return nullptr;
}

// Shared by the port, bond and bridge reads. A missing or null second argument asks for the list,
// anything else for one item.
Json NicVlan::listOrItem(const std::optional<std::string>& parent, const CallArgs& args) {
    const bool isList = args.size() < 2 || args.item(1).is_null();
    // The kernel's table exists only while its VLAN support is loaded. Without it, or without a
    // parent name, a list is a successful empty one, but a single item does not exist.
    if (!pathExists(VLAN_TABLE) || !parent) {
        if (isList) {
            setItems(Json::array());
            return nullptr;
        }
        return resourceNotExist();
    }
    if (isList) {
        setItems(getItems(*parent));
        return nullptr;
    }
    return getCommonVlanInfo(*parent, text::pyStr(args.item(1)));
}

Json NicVlan::getAllInfo(const CallArgs& args) { return getDynamicInfo(args); }

void NicVlan::forgetReadState() {
    // An object that already holds an interface name marks the refresh for that name. The name is
    // fetched ahead of initWithoutDriver, which prepares the object for a new read.
    Json held = attrOr("Name");
    if (held.is_string())
        setRefreshFlag(held.get<std::string>());
    else
        cmdInfoFlag = true;  // a list read takes the VLAN table afresh
    initWithoutDriver();
}

// Returns null when the parent is accepted and an error answer otherwise. Ids that are not bare
// PCI addresses take the ordinary resource check.
Json NicVlan::checkParentPort(const std::string& portId) {
    if (!isPciAddress(portId)) return checkResourceExist(portId);
    // A function on a root bus: its id is its bare address, which the port
    // reading refuses, while the port list names it and its "VLANs" link is
    // written. Its VLAN list answers as any port's does, on every read.
    Json ok = checkBdf(portId);
    // The type is tested first, so get<bool>() runs only on a boolean. A true result is still not
    // enough: RootBDF must have been filled as text.
    if (!ok.is_boolean() || !ok.get<bool>() || !attrOr("RootBDF").is_string()) return resourceNotExist();
    return nullptr;
}

Json NicVlan::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string portId = args.item(0).get<std::string>();
    auto parent = getNicNameByBDF(portId);
    // The parent is checked on the first read, while RootBDF is still null, and again when
    // recheckBDF says so. Other reads go straight to the VLAN table.
    if (attrOr("RootBDF").is_null() || recheckBDF(60)) {
        forgetReadState();
        Json exists = checkParentPort(portId);
        if (!exists.is_null()) return exists;
    }
    // The parent name is kept because the create and delete steps take it from getBdfNicName
    // rather than from the request.
    setBdfNicName(parent);
    return listOrItem(parent, args);
}

// The templates hold the accepted properties with their defaults. For a create, the start at boot
// is "yes" and the address list empty; for a modify, null means that the property was not
// requested. Name and VLANId are absent there, since a modify does not change them.
Json NicVlan::requestTemplate(bool create) const {
    if (create)
        return Json{{NetworkConfigure::Name, nullptr},
                    {NetworkConfigure::VLANEnable, nullptr},
                    {NetworkConfigure::VLANId, nullptr},
                    {NetworkConfigure::IPv4Addresses, Json::array()},
                    {NetworkConfigure::OnBoot, "yes"}};
    return Json{{NetworkConfigure::VLANEnable, nullptr},
                {NetworkConfigure::IPv4Addresses, nullptr},
                {NetworkConfigure::OnBoot, nullptr}};
}

Json NicVlan::postRequest(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string model = requestModel();
    // The third argument tells a modify from a create. A modify also needs the VLAN id, while a
    // create is sent to the port alone and refuses further arguments below.
    if (args.item(2) == "POSTACTION") {
        if (!args.item(1).is_string()) return resourceNotExist();
        return postActionRequestWithModelName(args.data, requestTemplate(false), model,
                                              ItemLevels{args.item(0), args.item(1), nullptr, nullptr}, true);
    }
    if (args.size() > 1) return pair(CommonMethods::ERROR, "Request is not supported.");
    return postRequestWithModelName(args.data, requestTemplate(true),
                                    {NetworkConfigure::VLANId, NetworkConfigure::VLANEnable}, model,
                                    ItemLevels{args.item(0), nullptr, nullptr, nullptr});
}

Json NicVlan::deleteRequest(const CallArgs& args) {
    if (!args.item(0).is_string() || !args.item(1).is_string()) return resourceNotExist();
    // The port id and VLAN id travel as the first two item levels and reach doDeleteRequest as
    // item1 and item2.
    return deleteRequestWithModelName(requestModel(), ItemLevels{args.item(0), args.item(1), nullptr, nullptr});
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

Json NicVlan::checkPostInfo(Json& dict) {
    if (!dict.is_object()) return pair(1, text::format("Request data: %s is invalid.", text::pyStr(dict).c_str()));
    const Json vid = dict.value(NetworkConfigure::VLANId, Json(nullptr));
    // Going through text lets the number 100 and the string "100" pass alike, while null, "-5" and
    // "1.5" fail the digit test.
    const std::string vidText = text::pyStr(vid);
    if (!text::isDigits(vidText) || vid.is_boolean())
        return pair(1, text::format("Parameter VLANId: %s is incorrect.", vidText.c_str()));
    auto n = text::parseDigits(vidText);
    if (!n || *n < NetworkConfigure::VLAN_ID_MIN || *n > NetworkConfigure::VLAN_ID_MAX)
        return pair(1, text::format("VLANId: %s  must be in the range of [%d-%d].", vidText.c_str(),
                                    NetworkConfigure::VLAN_ID_MIN, NetworkConfigure::VLAN_ID_MAX));
    // From here on the id is the number it was read as: a text such as
    // "0100" must not reach the name, the existence check or the tool
    // (which would read it as octal).
    dict[NetworkConfigure::VLANId] = *n;
    // With parent "eth0" and id "0100" the default name is "eth0.100", because the id was
    // converted first. The length and form checks follow, so they cover a generated name too; a
    // long parent name can push it over the limit.
    if (dict.value(NetworkConfigure::Name, Json(nullptr)).is_null())
        dict[NetworkConfigure::Name] = getBdfNicName().value_or("") + "." + std::to_string(*n);
    const Json name = dict[NetworkConfigure::Name];
    const std::string nameText = text::pyStr(name);
    if (nameText.size() > NetworkConfigure::VLAN_NAME_MAX)
        return pair(1, text::format("The length of Name: %s exceeds %zu characters.", nameText.c_str(),
                                    NetworkConfigure::VLAN_NAME_MAX));
    // Control characters are escaped in the message, since a refused name may hold some.
    if (!name.is_string() || !NetworkConfigure::isNewIfaceName(nameText))
        return pair(1, text::format("Parameter Name: %s is incorrect.", text::escapeControl(nameText).c_str()));
    const Json en = dict.value(NetworkConfigure::VLANEnable, Json(nullptr));
    if (!en.is_boolean())
        return pair(1, text::format("Parameter VLANEnable: %s is not a Boolean value.", text::pyStr(en).c_str()));
    // The call names the base class because the properties left to check, such as the addresses,
    // are shared with other interfaces; true marks the request as one for a VLAN.
    return Nic::checkPatchInfo(dict, true);
}

// Code 0 means no conflict and 1 means the id or name is taken. The file is read directly here,
// not through the command results that the lists use. A missing or unreadable table counts as no
// conflict.
Json NicVlan::checkVlanExist(const std::string& parent, const std::string& name, const Json& vlanId) {
    if (!pathExists(VLAN_TABLE)) return pair(0, "Failed to get vlan cfg file, no need to check.");
    auto content = getFileContent(HostPath::get(VLAN_TABLE), false);
    if (!content) return pair(0, "Failed to get vlan cfg file, no need to check.");
    const std::string vid = text::pyStr(vlanId);
    // An id is taken only on the same parent, so id 100 may exist on both eth0 and eth1. The
    // comparison is textual and relies on checkPostInfo having dropped leading zeros.
    for (const auto& l : text::splitLines(*content)) {
        auto v = parseLine(l);
        if (v && v->id == vid && v->parent == parent)
            return pair(1, text::format("VLANId: %s already exists.", vid.c_str()));
    }
    // Names are compared across all parents, since an interface name is unique in the system. The
    // separate pass makes an id conflict anywhere in the table win over a name conflict.
    for (const auto& l : text::splitLines(*content)) {
        auto v = parseLine(l);
        if (v && v->name == name) return pair(1, text::format("Vlan name: %s already exists.", name.c_str()));
    }
    return pair(0, "Pass existing vlan check.");
}

Json NicVlan::checkObjExist(const Json& dict) {
    const std::string name = text::pyStr(dict.value(NetworkConfigure::Name, Json("")));
    Json r = checkVlanExist(getBdfNicName().value_or(""), name, dict.value(NetworkConfigure::VLANId, Json(nullptr)));
    if (codeOf(r) != 0) return r;
    // Any interface of that name, VLAN or not, is left alone.
    if (NetworkConfigure::ifaceExists(name)) return pair(1, text::format("Vlan name: %s already exists.", name.c_str()));
    return r;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

Json NicVlan::configVlans(const std::string& name, const std::string& parent, const Json& vlanId, int action) {
    const char* verb = action == 0 ? "add" : "del";
    if (name.empty()) return pair(1, text::format("No need to %s vlan.", verb));
    std::string vid = text::pyStr(vlanId);
    if (!text::isDigits(vid)) return pair(1, text::format("VlanId:%s is not a number.", vid.c_str()));
    // The verb above is already "del" for any action but 0; this refusal keeps an unknown action
    // from reaching the command as a delete.
    if (action != 0 && action != 1) return pair(1, "Invalid actionflag to handle IPv4.");
    // The tool reads a leading zero as octal: pass the decimal number.
    auto number = text::parseDigits(vid);
    if (!number) return pair(1, text::format("VlanId:%s is not a number.", vid.c_str()));
    vid = std::to_string(*number);
    if (!isIfaceName(name) || !isIfaceName(parent))
        return pair(1, text::format("Failed to %s %s. Cause: %s.", verb, name.c_str(), "invalid interface name"));
    Json r = execCommand({"ip", "link", verb, "dev", name, "link", parent, "type", "vlan", "id", vid});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to %s %s. Cause: %s.", verb, name.c_str(), vlanOut(r).c_str()));
    return pair(0, "Config vlan successfully.");
}

// Both results are ignored, so the caller can report the failure that led here, and the file
// removal is tried even when the link could not be deleted.
void NicVlan::rollbackVlan(const std::string& name, const std::string& parent, const Json& vlanId) {
    configVlans(name, parent, vlanId, 1);
    deleteConfigurationFile(name, true);
}

// Creates the link, sets its state and addresses, and writes the configuration file last, so that
// the file describes settings already applied. Each step after the link was added undoes the whole
// on failure.
Json NicVlan::doPostRequest(const Json& dict, const std::string& model, const Json& item1, const Json&) {
    const std::string parent = getBdfNicName().value_or("");
    const std::string name = text::pyStr(dict.value(NetworkConfigure::Name, Json("")));
    const Json vid = dict.value(NetworkConfigure::VLANId, Json(nullptr));
    // A file at the new VLAN's name that is not its own refuses the request
    // before the link is added.
    Json r = checkConfigFile(dict, name, true);
    if (codeOf(r) != 0) return r;
    // The name was checked to be free: the link added here is this
    // request's own, and only it is removed again on a failure.
    r = configVlans(name, parent, vid, 0);
    if (codeOf(r) != 0) return r;
    // Removes the new link and its file, then hands back the original failure unchanged. It must
    // not be used before configVlans has succeeded, as it would then delete a link this request
    // did not add.
    auto fail = [&](const Json& failure) {
        rollbackVlan(name, parent, vid);
        return failure;
    };
    r = configIPLinkStatus(name, dict.value(NetworkConfigure::VLANEnable, Json(nullptr)));
    if (codeOf(r) != 0) return fail(r);
    // Addresses are flushed ahead of configIPInfo, so the requested ones are applied to a link
    // without earlier ones.
    flushIP(name);
    Json current = attrOr("IPv4Addresses");
    if (!current.is_array()) current = Json::array();
    r = configIPInfo(name, dict, current);
    if (codeOf(r) != 0) return fail(r);
    r = writeConfigFile(dict, name, true, vid);
    if (codeOf(r) != 0) return fail(r);
    // A VLAN whose location cannot be determined is rolled back too, because the answer has to
    // carry that location.
    r = getAddedLocation(model, item1, Json(text::pyStr(vid)));
    if (codeOf(r) != 0) return fail(r);
    return pair(0, "location:" + vlanOut(r));
}

// Changes an existing VLAN in steps, stopping at the first failure. Nothing is rolled back: if the
// addresses fail, a link state set just before stays.
Json NicVlan::doPostActionRequest(const Json& dictIn, const std::string& model, const Json& item1,
                                  const Json& item2) {
    Json dict = dictIn;
    // Without a boolean VLANEnable the wanted link state is null and the link is not touched
    // below. handleOnBoot gets the wanted and the current state and works on a copy of the
    // request.
    const Json en = dict.value(NetworkConfigure::VLANEnable, Json(nullptr));
    const Json link = en.is_boolean() ? Json(en.get<bool>() ? NetworkConfigure::LINK_UP : NetworkConfigure::LINK_DOWN)
                                      : Json(nullptr);
    handleOnBoot(dict, link, attrOr("LinkStatus"));
    const std::string name = ifaceName();
    Json r = checkConfigFile(dict, name, true);
    if (codeOf(r) != 0) return r;
    if (en.is_boolean()) {
        r = configIPLinkStatus(name, en);
        if (codeOf(r) != 0) return r;
    }
    r = configIPInfo(name, dict, attrOr("IPv4Addresses"));
    if (codeOf(r) != 0) return r;
    r = writeConfigFile(dict, name, true, attrOr("VLANId"));
    if (codeOf(r) != 0) return r;
    // Both levels are given, so just this VLAN is read again. The changes are already made by now;
    // a failed refresh alters only the answer.
    Json refreshed =
        LibAdapter::libTimerInterface(model, "Dynamic", false, nullptr, nullptr, ItemLevels{item1, item2, nullptr, nullptr});
    if (!refreshed.is_object() || refreshed.value("status", Json(0)) != CommonMethods::OK)
        return pair(1, "Failed to refresh resource.");
    return pair(0, "Modify vlan successfully.");
}

// Removes the link, then its file, then its NetworkManager connection. If the link cannot be
// deleted, the file and the connection are left in place.
Json NicVlan::doDeleteRequest(const Json&, const std::string& model, const Json& item1, const Json& item2) {
    const std::string name = text::pyStr(attrOr("Name", Json("")));
    const std::string parent = getBdfNicName().value_or("");
    std::optional<std::string> conn;
    // The connection is looked up by device, so this has to happen while the link still exists.
    // Without nmcli, or without a connection, the later cleanup is skipped.
    if (NetworkConfigure::checkNmcliExist()[0] == 0) {
        Json c = getConnectionByDevice(name);
        if (codeOf(c) == 0) conn = c[1].get<std::string>();
    }
    Json r = configVlans(name, parent, item2, 1);
    if (codeOf(r) != 0) return r;
    r = deleteConfigurationFile(name, true);
    if (codeOf(r) != 0) return r;
    if (conn) {
        // True says that the argument is a connection name, not a device name. The outcome is not
        // checked, so a connection that stays behind does not fail the delete.
        Team::deleteConnection(*conn, true);
        reloadnmcli();
    }
    // The deleted VLAN can no longer be read, so only the parent level is given and the parent's
    // list is refreshed.
    Json refreshed =
        LibAdapter::libTimerInterface(model, "All", true, nullptr, nullptr, ItemLevels{item1, nullptr, nullptr, nullptr});
    if (!refreshed.is_object() || refreshed.value("status", Json(0)) != CommonMethods::OK)
        return pair(1, "Failed to refresh resource.");
    return pair(0, "Delete vlan successfully.");
}

std::shared_ptr<Nic> NicVlan::doDeepCopyObj() const { return std::make_shared<NicVlan>(*this); }

// ---------------------------------------------------------------------------
// VLANs on bonds and bridges
// ---------------------------------------------------------------------------

const MethodTable& VirtualVlan::methods() const {
    // Posts and deletes stay those of NicVlan; the two reads are registered again so that they
    // reach the versions below, which look up bonds and bridges instead of ports.
    static const MethodTable t = MethodTable::inherit(NicVlan::methods())
                                     .read("getAllInfo", &VirtualVlan::getAllInfo, 1, 2)
                                     .read("getDynamicInfo", &VirtualVlan::getDynamicInfo, 1, 2);
    return t;
}

// Only bond and team ids are resolved here. Bridge ids are handled in getDynamicInfo, as VLANs on
// bridges are just read.
std::optional<std::string> VirtualVlan::getBdfNicNameByBDF(const std::string& id) { return Team::getTeamName(id); }

Json VirtualVlan::getAllInfo(const CallArgs& args) { return getDynamicInfo(args); }

Json VirtualVlan::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    std::optional<std::string> parent;
    // The id's prefix selects the table to search. An unknown parent is an error even for a list,
    // whereas NicVlan answers an accepted port without a name with an empty list.
    if (text::startsWith(id, "team"))
        parent = Team::getTeamName(id);
    else if (text::startsWith(id, "bridge"))
        parent = Bridge::getBridgeName(id);
    else
        return resourceNotExist();
    if (!parent) return resourceNotExist();
    if (recheckBDF(60)) forgetReadState();
    setBdfNicName(parent);
    return listOrItem(parent, args);
}

// Needed besides the NicVlan version, which would copy only the base part and so lose the bond and
// bridge lookups.
std::shared_ptr<Nic> VirtualVlan::doDeepCopyObj() const { return std::make_shared<VirtualVlan>(*this); }

// Deletes one VLAN of a bond given by URL id, using the interface name this object holds. Unlike
// doDeleteRequest it neither removes a NetworkManager connection nor refreshes the resource. A
// failed link deletion leaves the file in place.
Json VirtualVlan::deleteVlan(const std::string& teamUrlId, const Json& vlanId) {
    auto bond = Team::getTeamName(teamUrlId);
    if (!bond) return pair(CommonMethods::NOT_EXIST, "The resource does not exist.");
    const std::string name = ifaceName();
    Json r = configVlans(name, *bond, vlanId, 1);
    if (codeOf(r) != 0) return r;
    r = deleteConfigurationFile(name, true);
    if (codeOf(r) != 0) return r;
    return pair(0, "ok");
}

}  // namespace Linux
