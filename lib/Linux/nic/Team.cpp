// Models "Team" and "Bridge": listing with stable URL ids, reading one bond,
// team or bridge, and the bond requests (create, modify, delete) carried out
// through nmcli on the task worker.
#include "lib/Linux/nic/Team.h"
#include "bin/ObjectOwner.h"

#include <algorithm>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/Linux/nic/Vlan.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {

using netcfg::codeOf;
using netcfg::pair;

std::string teamOut(const Json& r) { return netcfg::outputOf(r); }

constexpr const char* VIRTUAL_NET = "/sys/devices/virtual/net/";
constexpr const char* CLASS_NET = "/sys/class/net/";
constexpr const char* NMCLI_MISSING = "The NetworkManager package must be installed for nmcli bonding to work";

// A function-local static is built on first use and lives as long as the process, so all Team
// objects share one set of ids.
UrlIdTable& teamTable() {
    static UrlIdTable t("team");
    return t;
}

UrlIdTable& bridgeTable() {
    static UrlIdTable t("bridge");
    return t;
}

// Holds only the devices that teamnl recognised in a listing, without the bonds, so that they can
// be told apart later.
struct TeamListState {
    std::mutex mutex;
    std::vector<std::string> teams;
};

TeamListState& teamListState() {
    static TeamListState s;
    return s;
}

// Anything that is not an array, null included, gives an empty list, and entries that are not
// strings are skipped.
std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> outList;
    if (!list.is_array()) return outList;
    for (const auto& v : list)
        if (v.is_string()) outList.push_back(v.get<std::string>());
    return outList;
}

bool teamContains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Interface names under a sysfs directory that have the given subdirectory.
std::vector<std::string> namesWith(const std::string& dir, const std::string& sub) {
    std::vector<std::string> names;
    auto entries = Linux::BaseLibClass::listDir(dir);
    // A directory that cannot be listed counts as one without interfaces.
    if (!entries) return names;
    for (const auto& n : *entries)
        if (Linux::Nic::isIfaceName(n) && Linux::BaseLibClass::pathExists(dir + n + "/" + sub)) names.push_back(n);
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// URL ids
// ---------------------------------------------------------------------------

UrlIdTable::UrlIdTable(const std::string& prefix) : prefix_(prefix) { reset(); }

// Refills the pool with 100 ids numbered in two hex digits, so for the prefix "team" they run from
// team00 to team63 (99 is 0x63). The maps are replaced rather than cleared, because a caller of
// nameToId() may still hold the old one.
void UrlIdTable::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    freeIds_ = Json::array();
    for (int i = 0; i < 100; ++i) freeIds_.push_back(prefix_ + text::format("%02x", i));
    idToName_ = std::make_shared<const std::map<std::string, std::string>>();
    nameToId_ = std::make_shared<const std::map<std::string, std::string>>();
}

// Keeps ids stable between listings: the known name-to-id pairs and the free ids go into
// handleTeamAndBridgeItems together with the current names. Element 0 of its result is the new
// free list and element 2 the new name-to-id object, from which both lookup maps are rebuilt.
std::vector<std::string> UrlIdTable::assign(const std::vector<std::string>& names) {
    Json triple;
    {
        std::lock_guard<std::mutex> g(mutex_);
        Json n2i = Json::object();
        // Old names in the order they were given ids (the free list order of
        // vanished ids follows it).
        std::vector<std::pair<std::string, std::string>> byId(idToName_->begin(), idToName_->end());
        for (const auto& [id, name] : byId) n2i[name] = id;
        triple = Json::array({freeIds_, Json::object(), n2i});
    }
    Json listed = Json::array();
    for (const auto& n : names) listed.push_back(n);
    Json result = BaseLibClass::handleTeamAndBridgeItems(listed, triple);
    std::map<std::string, std::string> i2n, n2i;
    // Both directions are filled from the same pairs, so nameOf() and idOf() agree with each
    // other.
    for (auto& [name, id] : result[2].items()) {
        n2i[name] = id.get<std::string>();
        i2n[id.get<std::string>()] = name;
    }
    // The ids follow the order of the names passed in. A name that received no id is left out, and
    // a repeated name yields its id once: bond0, bond1, bond0 gives two ids.
    std::vector<std::string> ids;
    for (const auto& n : names)
        if (n2i.count(n) && !teamContains(ids, n2i[n])) ids.push_back(n2i[n]);
    std::lock_guard<std::mutex> g(mutex_);
    freeIds_ = result[0];
    // New immutable maps are published instead of changing the old ones in place, so a reader that
    // fetched a map earlier keeps a consistent copy without holding the lock.
    idToName_ = std::make_shared<const std::map<std::string, std::string>>(std::move(i2n));
    nameToId_ = std::make_shared<const std::map<std::string, std::string>>(std::move(n2i));
    return ids;
}

std::optional<std::string> UrlIdTable::nameOf(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = idToName_->find(id);
    if (it == idToName_->end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UrlIdTable::idOf(const std::string& name) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = nameToId_->find(name);
    if (it == nameToId_->end()) return std::nullopt;
    return it->second;
}

// The lock protects only the copying of the pointer; the map behind it is constant, so the caller
// may walk it unlocked.
std::shared_ptr<const std::map<std::string, std::string>> UrlIdTable::nameToId() const {
    std::lock_guard<std::mutex> g(mutex_);
    return nameToId_;
}

namespace Linux {

// ---------------------------------------------------------------------------
// Team: listing and reading
// ---------------------------------------------------------------------------

Team::Team() {
    // The keys exist with null values from the start, before the first read has filled them.
    setAttr("URLId", Json(nullptr));
    setAttr("Ports", Json(nullptr));
    setAttr("WorkMode", Json(nullptr));
    setAttr("MIILinkMonitoringFrequencyMS", Json(nullptr));
}

const MethodTable& Team::methods() const {
    // The table is built once and shared by all instances, so nothing that belongs to a single
    // object may go into it.
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Team::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Team::getDynamicInfo, 1, 1)
                                     .request("postRequest", &Team::postRequest, 0, 2)
                                     .request("deleteRequest", &Team::deleteRequest, 1, 1);
    return t;
}

// Bonds are recognised by their "bonding" directory in sysfs alone. Team devices are looked for
// only when the team module is loaded, the virtual device directory exists and teamnl can be run;
// otherwise the bonds are the whole answer.
std::vector<std::string> Team::getItems() {
    std::vector<std::string> names = namesWith(CLASS_NET, "bonding");
    if (!pathExists("/sys/module/team") || !pathExists(VIRTUAL_NET)) return names;
    if (execCommand({"teamnl", "-h"})[0] != 0) return names;
    std::vector<std::string> teams;
    auto entries = listDir(VIRTUAL_NET);
    for (const auto& n : entries.value_or(std::vector<std::string>{})) {
        // Team devices are found by elimination: a virtual interface that is not already listed
        // and has neither a bonding nor a bridge directory is put to teamnl, and only an exit code
        // of 0 for its ports query makes it a team. The cheap path checks come first to save
        // starting a process for each interface.
        if (!isIfaceName(n) || teamContains(names, n)) continue;
        if (pathExists(VIRTUAL_NET + n + "/bonding") || pathExists(VIRTUAL_NET + n + "/bridge")) continue;
        if (execCommand({"teamnl", n, "ports"})[0] != 0) continue;
        names.push_back(n);
        teams.push_back(n);
    }
    // The lock is taken only for the store, after all commands have finished, so teamList() never
    // waits for teamnl.
    std::lock_guard<std::mutex> g(teamListState().mutex);
    teamListState().teams = teams;
    return names;
}

std::optional<std::string> Team::getTeamName(const std::string& urlId) { return teamTable().nameOf(urlId); }

std::optional<std::string> Team::getTeamUrlId(const std::string& name) { return teamTable().idOf(name); }

std::shared_ptr<const std::map<std::string, std::string>> Team::resoureUrlIdDict() { return teamTable().nameToId(); }

std::vector<std::string> Team::teamList() {
    // A copy is returned, because the list may be replaced as soon as the lock is released.
    std::lock_guard<std::mutex> g(teamListState().mutex);
    return teamListState().teams;
}

Json Team::getAllInfo(const CallArgs& args) {
    // With an id the call reads that one object. Without one it lists the interfaces and gives
    // them ids, and such a listing must have run before getDynamicInfo() can turn an id into a
    // name.
    if (args.size() > 0) return getDynamicInfo(args);
    Json ids = Json::array();
    for (const auto& id : teamTable().assign(getItems())) ids.push_back(id);
    setItems(ids);
    return nullptr;
}

// Resolves the id to an interface name, then reads a bond from sysfs and any other device through
// teamnl. Success is a null result; a bad or unknown id, or a device teamnl does not accept, gives
// the resourceNotExist() answer.
Json Team::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    if (recheckBDF(60)) {
        // Before the first successful lookup the object may hold no interface name to flag, so its
        // own cmdInfoFlag is set instead.
        const std::string held = ifaceName();
        if (!held.empty())
            setRefreshFlag(held);
        else
            cmdInfoFlag = true;
        initWithoutDriver();
    }
    setAttr("URLId", id);
    auto name = getTeamName(id);
    // The name goes into sysfs paths and command arguments below, so an id without a name, or with
    // one that is not a valid interface name, must stop here.
    if (!name || !isIfaceName(*name)) return resourceNotExist();
    setBdfNicName(name);
    const std::string dir = VIRTUAL_NET + *name;
    if (pathExists(dir + "/bonding")) {
        auto slaves = getFileContent(HostPath::get(dir + "/bonding/slaves"));
        // When the slaves file cannot be read, Ports keeps its earlier value, whereas an
        // unreadable mode or miimon file sets its attribute to null.
        if (slaves) {
            Json ports = Json::array();
            for (const auto& w : text::split(*slaves)) ports.push_back(w);
            setAttr("Ports", ports);
        }
        // The kernel gives the mode as name and number, such as "balance-rr 0". createConfDict()
        // later takes the first word of it.
        auto mode = getFileContent(HostPath::get(dir + "/bonding/mode"));
        setAttr("WorkMode", mode ? Json(*mode) : Json(nullptr));
        auto mii = getFileContent(HostPath::get(dir + "/bonding/miimon"));
        setAttr("MIILinkMonitoringFrequencyMS", mii ? Json(*mii) : Json(nullptr));
    } else {
        Json r = execCommand({"teamnl", *name, "ports"});
        if (r[0] != 0) return resourceNotExist();
        Json ports = Json::array();
        // teamnl prints one port per line. For " 2: eth0: up 1000Mbit FD" the text after the first
        // colon is "eth0: up 1000Mbit FD", and cutting at the next colon leaves "eth0". Without a
        // second colon, find() returns npos and substr() keeps the whole rest.
        for (const auto& line : text::splitLines(teamOut(r))) {
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                ports.push_back("");
                continue;
            }
            std::string rest = text::strip(line.substr(colon + 1));
            ports.push_back(rest.substr(0, rest.find(':')));
        }
        setAttr("Ports", ports);
        Json mode = execCommand({"teamnl", *name, "getoption", "mode"});
        // A failed query or the "*NOMODE*" answer leaves WorkMode as it was.
        if (mode[0] == 0 && teamOut(mode) != "*NOMODE*") setAttr("WorkMode", teamOut(mode));
    }
    setAttr("Name", *name);
    setAttr("PortType", "Virtual");
    getCommonNicInfo(dir, *name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Team: requests and validation
// ---------------------------------------------------------------------------

Json Team::postRequest(const CallArgs& args) {
    // Create and modify both work through nmcli, so its absence is reported before the request
    // data is looked at.
    if (NetworkConfigure::checkNmcliExist()[0] != 0) return pair(CommonMethods::ERROR, NMCLI_MISSING);
    // A second argument of "POSTACTION" means modifying the existing bond whose id is the first
    // argument. Its template has no Name or WorkMode, and OnBoot starts as null, so a value that
    // was not requested can be told from a requested one.
    if (args.item(1) == "POSTACTION") {
        Json tmpl = {{NetworkConfigure::LinkStatus, nullptr},
                     {NetworkConfigure::IPv4Addresses, nullptr},
                     {NetworkConfigure::MIIMonitor, nullptr},
                     {NetworkConfigure::Ports, nullptr},
                     {NetworkConfigure::OnBoot, nullptr}};
        if (!args.item(0).is_string()) return resourceNotExist();
        return postActionRequestWithModelName(args.data, tmpl, "Team",
                                              ItemLevels{args.item(0), nullptr, nullptr, nullptr}, false);
    }
    // From here on only a call without arguments is left, which creates a bond. In this template
    // OnBoot starts as "yes".
    if (args.size() > 0) return pair(CommonMethods::ERROR, "Request is not supported.");
    Json tmpl = {{NetworkConfigure::Name, nullptr},         {NetworkConfigure::WorkMode, nullptr},
                 {NetworkConfigure::Ports, nullptr},        {NetworkConfigure::MIIMonitor, nullptr},
                 {NetworkConfigure::LinkStatus, nullptr},   {NetworkConfigure::IPv4Addresses, nullptr},
                 {NetworkConfigure::OnBoot, "yes"}};
    return postRequestWithModelName(args.data, tmpl,
                                    {NetworkConfigure::Name, NetworkConfigure::WorkMode, NetworkConfigure::MIIMonitor},
                                    "Team", ItemLevels{});
}

Json Team::deleteRequest(const CallArgs& args) {
    if (NetworkConfigure::checkNmcliExist()[0] != 0) return pair(CommonMethods::ERROR, NMCLI_MISSING);
    // The id must be a string, as the URL id table is keyed by text.
    if (!args.item(0).is_string()) return resourceNotExist();
    return deleteRequestWithModelName("Team", ItemLevels{args.item(0), nullptr, nullptr, nullptr});
}

// Checks the monitoring interval and the port list, then leaves the remaining parameters to
// Nic::checkPatchInfo(). The result is a pair whose code 0 means accepted. checkPostInfo() ends
// with this call too, so a rule added here applies to create and modify alike.
Json Team::checkPatchInfo(const Json& dict, bool) {
    if (!dict.is_object()) return pair(1, text::format("Request data: %s is invalid.", text::pyStr(dict).c_str()));
    const Json mii = dict.value(NetworkConfigure::MIIMonitor, Json(nullptr));
    if (!mii.is_null()) {
        // Working on the text form lets the number 100 and the string "100" pass alike, while "-1"
        // and "1.5" fail the digit test.
        const std::string t = text::pyStr(mii);
        if (!text::isDigits(t) || mii.is_boolean())
            return pair(1, text::format("Parameter %s: %s is incorrect.", NetworkConfigure::MIIMonitor, t.c_str()));
        auto n = text::parseDigits(t);
        // A digit string that parseDigits() cannot convert is reported as out of range as well.
        // Both limits are themselves allowed.
        if (!n || *n < NetworkConfigure::MIIMON_MIN || *n > NetworkConfigure::MIIMON_MAX)
            return pair(1, text::format("%s: %s must be in the range of [%lld-%lld].", NetworkConfigure::MIIMonitor,
                                        t.c_str(), NetworkConfigure::MIIMON_MIN, NetworkConfigure::MIIMON_MAX));
    }
    const Json ports = dict.value(NetworkConfigure::Ports, Json(nullptr));
    if (!ports.is_null()) {
        if (!ports.is_array())
            return pair(1, text::format("Parameter Ports: %s is incorrect.", text::pyStr(ports).c_str()));
        // The answer is a pair of code and interface list; a failing code is passed on unchanged,
        // because the ports cannot be checked without the list.
        Json list = getIfaceList();
        if (codeOf(list) != 0) return list;
        for (const auto& p : ports) {
            // The type test has to come first, since get<std::string>() throws on a value of
            // another type.
            if (!p.is_string() || !isIfaceName(p.get<std::string>()) ||
                std::find(list[1].begin(), list[1].end(), p) == list[1].end())
                return pair(1, text::format("Interface: %s does not exist on this system.", text::pyStr(p).c_str()));
        }
    }
    return Nic::checkPatchInfo(dict, false);
}

// Checks what only a create request carries, the name and the mode, and then runs the checks
// shared with modify. Nothing is executed yet, so a refusal leaves the system unchanged.
Json Team::checkPostInfo(Json& dict) {
    if (!dict.is_object()) return pair(1, text::format("Request data: %s is invalid.", text::pyStr(dict).c_str()));
    const Json name = dict.value(NetworkConfigure::Name, Json(nullptr));
    if (!name.is_string())
        return pair(1, text::format("Parameter Name: %s is incorrect.", text::pyStr(name).c_str()));
    const std::string n = name.get<std::string>();
    if (n.size() > NetworkConfigure::BOND_NAME_MAX)
        return pair(1, text::format("The length of Name: %s exceeds %zu characters.", n.c_str(),
                                    NetworkConfigure::BOND_NAME_MAX));
    // A refused name may hold control characters, so it is escaped before it goes into the
    // message.
    if (!NetworkConfigure::isNewIfaceName(n))
        return pair(1, text::format("Parameter Name: %s is incorrect.", text::escapeControl(n).c_str()));
    const std::string mode = text::pyStr(dict.value(NetworkConfigure::WorkMode, Json(nullptr)));
    bool known = false;
    // The mode may be given in either notation of the map, as its key or as its value.
    for (const auto& [k, v] : NetworkConfigure::bondModeMap()) known = known || mode == k || mode == v;
    if (!known) return pair(1, text::format("Parameter WorkMode: %s is incorrect.", mode.c_str()));
    return checkPatchInfo(dict, false);
}

Json Team::checkObjExist(const Json& dict) {
    // The name must be free and none of the wanted ports may belong to a bond already. A request
    // without Ports passes the second test.
    const std::string name = text::pyStr(dict.value(NetworkConfigure::Name, Json("")));
    // An interface of that name, bond master or not, is never taken over.
    if (isIfaceMaster(name) || NetworkConfigure::ifaceExists(name))
        return pair(1, text::format("Name: %s already exists.", name.c_str()));
    return checkPortsIsSlave(dict.value(NetworkConfigure::Ports, Json(nullptr)));
}

Json Team::checkPortsIsSlave(const Json& ports) {
    if (ports.is_null()) return pair(0, "Pass existing slave check.");
    if (!ports.is_array()) return pair(1, text::format("Ports:%s must be a list.", text::pyStr(ports).c_str()));
    // Entries that are not strings are passed over here; checkPatchInfo() is the one that refuses
    // them.
    for (const auto& p : ports)
        if (p.is_string() && isIfaceSlave(p.get<std::string>()))
            return pair(1, text::format("The %s port is the slave port of a bond.", p.get<std::string>().c_str()));
    return pair(0, "Pass existing slave check.");
}

// Tests only the ports that are new to the bond. With eth0 and eth1 current and eth1 and eth2
// requested, only eth2 is tested; eth1 is a slave of this very bond and would otherwise make each
// modify fail.
Json Team::checkAddedPortsIsSlave(const Json& current, const Json& requested) {
    if (requested.is_null()) return pair(0, "Pass existing slave check.");
    if (!requested.is_array() || !current.is_array()) return checkPortsIsSlave(requested);
    Json added = Json::array();
    for (const auto& p : requested)
        if (std::find(current.begin(), current.end(), p) == current.end()) added.push_back(p);
    return checkPortsIsSlave(added);
}

// Copying as Team keeps the derived type, so virtual calls on the copy still reach the Team
// versions.
std::shared_ptr<Nic> Team::doDeepCopyObj() const { return std::make_shared<Team>(*this); }

// ---------------------------------------------------------------------------
// Team: nmcli operations
// ---------------------------------------------------------------------------

Json Team::addBondMaster(const std::string& name, const std::string& mode, const std::string& miimon) {
    // The connection and the interface get the same name. doPostRequest() relies on this when it
    // configures, activates or deletes the connection by the bond's name.
    Json r = execCommand({"nmcli", "con", "add", "type", "bond", "con-name", name, "ifname", name, "mode", mode,
                          "miimon", miimon});
    if (r[0] != 0) return pair(1, text::format("Failed to add bond. Cause: %s.", teamOut(r).c_str()));
    return pair(0, "Add bond successfully.");
}

Json Team::addBondSlave(const std::string& port, const std::string& master) {
    const std::string conn = "bond-slave-" + port;
    // NetworkManager allows several connections with one name, so a leftover from an earlier bond
    // would remain beside the new one. Usually there is none and the command fails, which is why
    // its result is ignored.
    execCommand({"nmcli", "con", "delete", conn});
    Json r = execCommand({"nmcli", "con", "add", "type", "bond-slave", "con-name", conn, "ifname", port, "master",
                          master});
    if (r[0] != 0) return pair(1, text::format("Failed to add bond slave. Cause: %s.", teamOut(r).c_str()));
    return pair(0, "Add bond slave successfully.");
}

Json Team::configTeamOnboot(const std::string& device, const Json& onBoot) {
    // The connection is looked up by device because its name need not equal the interface name.
    Json c = getConnectionByDevice(device);
    if (codeOf(c) != 0) return c;
    Json r = execCommand({"nmcli", "con", "mod", c[1].get<std::string>(), "+connection.autoconnect", text::pyStr(onBoot)});
    if (r[0] != 0) return pair(1, text::format("Failed to config onboot attribute. Cause: %s.", teamOut(r).c_str()));
    return pair(0, "Config onboot successfully.");
}

Json Team::configIPv4(const std::string& connection, const Json& entry, int action) {
    if (action != 0 && action != 1) return pair(1, text::format("Invalid actionflag %d to handle IPv4", action));
    const std::string prefix = getNumForMask(entry.value("SubnetMask", Json(nullptr)));
    if (prefix.empty()) return pair(1, "Invalid IPV4 netmask.");
    std::vector<std::string> argv = {"nmcli", "con", "mod", connection, "ipv4.method", "manual",
                                     std::string(action == 0 ? "+" : "-") + "ipv4.addresses",
                                     text::pyStr(entry.value("Address", Json(""))) + "/" + prefix};
    // Without a Gateway key the connection's gateway is not touched. A list contributes its first
    // element, and an empty list or a value that is not a string becomes empty text, which makes
    // nmcli clear the property.
    if (entry.contains("Gateway")) {
        Json gw = entry["Gateway"];
        if (gw.is_array()) gw = gw.empty() ? Json("") : gw[0];
        argv.push_back("ipv4.gateway");
        argv.push_back(gw.is_string() ? gw.get<std::string>() : "");
    }
    Json r = execCommand(argv);
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to modify ipv4. Cause: %s.", teamOut(r).c_str()));
    return pair(0, "Modfify ipv4 successfully.");
}

Json Team::configTeamIPInfo(const std::string& connection, const Json& ipv4) {
    // No addresses requested is not the same as no change: the address origin is still set, with
    // DHCP off.
    if (!ipv4.is_array() || ipv4.empty()) {
        Json r = configAddressOrigin(connection, false);
        return codeOf(r) != 0 ? r : pair(0, "No need to config IP info.");
    }
    // The origin of the first entry decides for the whole list. With DHCP or none the other
    // entries are not looked at; otherwise each entry is added as a static address, and the first
    // failure ends the loop.
    const Json origin = ipv4[0].value("AddressOrigin", Json(nullptr));
    if (origin == NetworkConfigure::ORIGIN_DHCP) return configAddressOrigin(connection, true);
    if (origin == NetworkConfigure::ORIGIN_NONE) return configAddressOrigin(connection, false);
    for (const auto& entry : ipv4) {
        Json r = configIPv4(connection, entry, 0);
        if (codeOf(r) != 0) return r;
    }
    return pair(0, "Config team IP successfully.");
}

Json Team::deleteConnection(const std::string& name, bool isConnName) {
    std::string conn = name;
    // With isConnName false the name is that of a device, and the connection bound to it is looked
    // up. This also finds port connections that do not follow the "bond-slave-" naming. If the
    // lookup fails, its error is returned and nothing is deleted.
    if (!isConnName) {
        Json c = getConnectionByDevice(name);
        if (codeOf(c) != 0) return c;
        conn = c[1].get<std::string>();
    }
    Json r = execCommand({"nmcli", "con", "delete", conn});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to delete %s. Cause: %s.", conn.c_str(), teamOut(r).c_str()));
    return pair(0, "Delete connection successfully.");
}

Json Team::createConfDict(const std::string& device) {
    // Only the first word of the stored mode is wanted: "active-backup 1" gives "active-backup".
    const std::string mode = text::split(text::pyStr(attrOr("WorkMode", Json(""))) + " ").front();
    const Json mii = attrOr("MIILinkMonitoringFrequencyMS");
    // An interval that was never read is null rather than a string, and then no connection is
    // added. The returned object is empty in either case, so a caller learns nothing from it about
    // the command.
    if (!mode.empty() && mii.is_string())
        execCommand({"nmcli", "con", "add", "type", "bond", "con-name", device, "ifname", device, "mode", mode,
                     "miimon", mii.get<std::string>()});
    return Json::object();
}

// ---------------------------------------------------------------------------
// Team: steps
// ---------------------------------------------------------------------------

Json Team::doPostRequest(const Json& dict, const std::string&, const Json&, const Json&) {
    // Creates the bond in a fixed order: master, slaves, link state, start at boot, addresses,
    // reload, activation and finally the location lookup. Once the master connection exists, a
    // failure in any later step goes through rollBack and returns that step's own error.
    const std::string name = text::pyStr(dict.value(NetworkConfigure::Name, Json("")));
    const std::vector<std::string> ports = strings(dict.value(NetworkConfigure::Ports, Json(nullptr)));
    Json r = addBondMaster(name, text::pyStr(dict.value(NetworkConfigure::WorkMode, Json(""))),
                           text::pyStr(dict.value(NetworkConfigure::MIIMonitor, Json(""))));
    // Nothing was created when the bond's own connection could not be added.
    if (codeOf(r) != 0) return r;
    // A port is entered only after its connection was added, so the rollback does not touch the
    // ports that were never reached.
    std::vector<std::string> addedSlaves;
    // Undoes this create only: the member connections it added and the
    // bond's connection (named after the bond).
    auto rollBack = [&](Json failure) {
        // The results of the cleaning commands are ignored, so that the caller gets the failure
        // that caused the rollback and not a later one.
        for (const auto& p : addedSlaves) execCommand({"nmcli", "con", "delete", "bond-slave-" + p});
        execCommand({"nmcli", "con", "delete", name});
        reloadnmcli();
        return failure;
    };
    for (const auto& p : ports) {
        r = addBondSlave(p, name);
        if (codeOf(r) != 0) return rollBack(r);
        addedSlaves.push_back(p);
    }
    const Json link = dict.value(NetworkConfigure::LinkStatus, Json(nullptr));
    if (!link.is_null()) {
        // Any value other than LINK_DOWN brings the link up.
        r = configIPLinkStatus(name, link != NetworkConfigure::LINK_DOWN);
        if (codeOf(r) != 0) return rollBack(r);
    }
    r = configTeamOnboot(name, dict.value(NetworkConfigure::OnBoot, Json("yes")));
    if (codeOf(r) != 0) return rollBack(r);
    r = configTeamIPInfo(name, dict.value(NetworkConfigure::IPv4Addresses, Json(nullptr)));
    if (codeOf(r) != 0) return rollBack(r);
    r = reloadnmcli();
    if (codeOf(r) != 0) return rollBack(r);
    // Activation starts only when all connections are configured and reloaded; the slaves come
    // first and the bond itself last.
    for (const auto& p : ports) {
        r = activateConnection("bond-slave-" + p, true, true);
        if (codeOf(r) != 0) return rollBack(r);
    }
    r = activateConnection(name, true, true);
    if (codeOf(r) != 0) return rollBack(r);
    // On success the second element of the pair is the location text that goes into the answer. A
    // failed lookup undoes the bond as well, so an error from this method does not leave a new
    // bond behind unannounced.
    r = getAddedLocation("Team", name, nullptr);
    if (codeOf(r) != 0) return rollBack(r);
    return pair(0, "location:" + teamOut(r));
}

Json Team::changBondPorts(const Json& current, const Json& requested, const std::string& connection) {
    // Null means that Ports was not part of the request, while an empty list asks for the removal
    // of all ports.
    if (requested.is_null()) return pair(0, "No need change bond ports.");
    const std::vector<std::string> cur = strings(current), req = strings(requested);
    // With eth0 and eth1 current and eth1 and eth2 requested, eth2 is added, eth0 is removed and
    // eth1 keeps its connection untouched.
    std::vector<std::string> added, removed;
    for (const auto& p : req)
        if (!current.is_array() || !teamContains(cur, p)) added.push_back(p);
    for (const auto& p : cur)
        if (!teamContains(req, p)) removed.push_back(p);
    Json addedJson = Json::array();
    for (const auto& p : added) addedJson.push_back(p);
    // This check comes before the first deletion, so a port taken by another bond is refused while
    // the present ports are still in place.
    Json r = checkPortsIsSlave(addedJson);
    if (codeOf(r) != 0) return r;
    for (const auto& p : removed) {
        r = deleteConnection(p, false);
        if (codeOf(r) != 0) return r;
        // The flag only records that something changed; doPostActionRequest() activates the bond's
        // connection once after all changes instead of after each port.
        setIsNeedActivate(true);
    }
    for (const auto& p : added) {
        r = addBondSlave(p, connection);
        if (codeOf(r) != 0) return r;
        r = activateConnection("bond-slave-" + p, true, true);
        if (codeOf(r) != 0) return r;
        setIsNeedActivate(true);
    }
    return pair(0, "Modify bond ports successfully.");
}

Json Team::changBondMiimon(const Json& requested, const std::string& connection) {
    if (requested.is_null()) return pair(0, "No need to change miimon.");
    const std::string want = text::pyStr(requested);
    // The values are compared as numbers, so a stored "100" equals a requested 100 or "0100". If
    // either cannot be parsed, the comparison is skipped and the command runs.
    auto cur = text::parseDigits(text::pyStr(attrOr("MIILinkMonitoringFrequencyMS", Json(""))));
    auto req = text::parseDigits(want);
    if (cur && req && *cur == *req) return pair(0, "No need to change miimon.");
    // The "+" merges this one option into bond.options; without it the whole option list,
    // including the mode, would be replaced.
    Json r = execCommand({"nmcli", "con", "mod", connection, "+bond.options", "miimon=" + want});
    if (r[0] != 0) return pair(1, text::format("Failed to modify miimon. Cause: %s.", teamOut(r).c_str()));
    setIsNeedActivate(true);
    return pair(0, "Modify miimon successfully.");
}

// Waits for the kernel's slave list to match the request, with up to ten reads and a wait after
// each miss. Both lists are sorted because the order of the ports carries no meaning here.
bool Team::checkPortsRefresh(const std::string& name, const Json& requested) {
    std::vector<std::string> want = strings(requested);
    std::sort(want.begin(), want.end());
    for (int i = 0; i < 10; ++i) {
        auto slaves = getFileContent(HostPath::get(VIRTUAL_NET + name + "/bonding/slaves"), false);
        std::vector<std::string> have = text::split(slaves.value_or(""));
        std::sort(have.begin(), have.end());
        // An unreadable file is not a match even when no ports are wanted; an empty request is met
        // only by a file that was read and is empty.
        if (slaves && have == want) return true;
        Clock::get()->waitFor(1.0);
    }
    return false;
}

Json Team::doPostActionRequest(const Json& dictIn, const std::string&, const Json& item1, const Json&) {
    // The request is constant, while handleOnBoot() and the dict[...] read further down work on a
    // modifiable object.
    Json dict = dictIn;
    // The flag must be cleared before the steps below set it; a value left from an earlier request
    // would activate the connection without need.
    setIsNeedActivate(false);
    handleOnBoot(dict, dict.value(NetworkConfigure::LinkStatus, Json(nullptr)), attrOr("LinkStatus"));
    const std::string name = ifaceName();
    // A bond made outside this class may have a connection named differently from its interface,
    // so the port, interval and activation steps use the looked-up name.
    Json c = getConnectionByDevice(name);
    if (codeOf(c) != 0) return c;
    const std::string conn = c[1].get<std::string>();
    // The configuration file is checked before the first change, so a failure here leaves the bond
    // as it was.
    Json checked = checkConfigFile(dict, name, false);
    if (codeOf(checked) != 0) return checked;
    const Json link = dict.value(NetworkConfigure::LinkStatus, Json(nullptr));
    if (!link.is_null()) {
        Json r = configIPLinkStatus(name, link != NetworkConfigure::LINK_DOWN);
        if (codeOf(r) != 0) return r;
    }
    Json r = configTeamOnboot(name, dict[NetworkConfigure::OnBoot]);
    if (codeOf(r) != 0) return r;
    r = configIPInfo(name, dict, attrOr("IPv4Addresses"));
    if (codeOf(r) != 0) return r;
    r = writeConfigFile(dict, name, false);
    if (codeOf(r) != 0) return r;
    // Link state, start at boot and addresses are loaded before the ports and the interval are
    // changed; a second reload after those two covers their changes.
    reloadnmcli();
    const Json ports = dict.value(NetworkConfigure::Ports, Json(nullptr));
    r = changBondPorts(attrOr("Ports"), ports, conn);
    if (codeOf(r) != 0) return r;
    r = changBondMiimon(dict.value(NetworkConfigure::MIIMonitor, Json(nullptr)), conn);
    if (codeOf(r) != 0) return r;
    reloadnmcli();
    // Activating is skipped when no step reported a change that needs it, which spares the link an
    // interruption.
    if (getIsNeedActivate()) {
        r = activateConnection(conn, true, true);
        if (codeOf(r) != 0) return r;
    }
    // The refresh below reads the slaves from sysfs, so it should not run before the new ports
    // appear there. Running out of attempts is not an error; the refresh then takes what the
    // kernel shows.
    if (!ports.is_null()) checkPortsRefresh(name, ports);
    // Refreshes just this bond, whose id is item1, so that the stored object reflects the change
    // before the request is answered.
    Json refreshed = LibAdapter::libTimerInterface("Team", "Dynamic", false, nullptr, nullptr,
                                                   ItemLevels{item1, nullptr, nullptr, nullptr});
    if (!refreshed.is_object() || refreshed.value("status", Json(0)) != CommonMethods::OK)
        return pair(1, "Failed to refresh resource.");
    return pair(0, "Modify bond information successfully.");
}

Json Team::doDeleteRequest(const Json&, const std::string&, const Json& item1, const Json&) {
    // Removes from the top down: the VLANs on the bond first, then the connections of its ports,
    // and the bond's own connection last. The first failure ends the request, and whatever was
    // deleted before it stays deleted.
    auto vlans = LibAdapter::getExistResource("TeamVlan", "items", ItemLevels{item1, nullptr, nullptr, nullptr});
    if (vlans && vlans->is_array()) {
        for (const auto& vid : *vlans) {
            // The deletion works on a snapshot of the VLAN object. No snapshot means that the
            // listed VLAN is gone, and the request ends before any port is touched.
            auto vlan = owner::snapshot<VirtualVlan>("TeamVlan", ItemLevels{item1, vid, nullptr, nullptr});
            if (!vlan) return pair(1, "The resource not exists.");
            Json r = vlan->deleteVlan(text::pyStr(item1), vid);
            if (codeOf(r) != 0) return r;
        }
    }
    // The ports come from the object's last read, not from a new look at sysfs.
    for (const auto& p : strings(attrOr("Ports"))) {
        Json r = deleteConnection(p, false);
        if (codeOf(r) != 0) return r;
    }
    Json r = deleteConnection(ifaceName(), false);
    if (codeOf(r) != 0) return r;
    reloadnmcli();
    // The whole Team resource is refreshed here, not a single object as after a modify, because
    // the set of bonds itself has changed.
    Json refreshed = LibAdapter::libTimerInterface("Team", "All", true, nullptr, "TeamVlan");
    if (!refreshed.is_object() || refreshed.value("status", Json(0)) != CommonMethods::OK)
        return pair(1, "Failed to refresh resource.");
    return pair(0, "Delete bond successfully.");
}

void Team::resetTeamStateForTest() {
    // reset() takes the table's own lock and releases it before the list's lock is taken, so the
    // two are never held together.
    teamTable().reset();
    std::lock_guard<std::mutex> g(teamListState().mutex);
    teamListState().teams.clear();
}

// ---------------------------------------------------------------------------
// Bridge
// ---------------------------------------------------------------------------

Bridge::Bridge() {
    setAttr("URLId", Json(nullptr));
    setAttr("Ports", Json(nullptr));
}

const MethodTable& Bridge::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Bridge::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Bridge::getDynamicInfo, 1, 1);
    return t;
}

// The "bridge" directory in sysfs is enough to recognise a bridge, so unlike the team listing this
// one runs no command.
std::vector<std::string> Bridge::getItems() { return namesWith(CLASS_NET, "bridge"); }

std::optional<std::string> Bridge::getBridgeName(const std::string& urlId) { return bridgeTable().nameOf(urlId); }

std::shared_ptr<const std::map<std::string, std::string>> Bridge::resoureUrlIdDict() {
    return bridgeTable().nameToId();
}

Json Bridge::getAllInfo(const CallArgs& args) {
    // Works as in Team, but with the bridge table, so the ids start at bridge00 and do not draw on
    // the team ids.
    if (args.size() > 0) return getDynamicInfo(args);
    Json ids = Json::array();
    for (const auto& id : bridgeTable().assign(getItems())) ids.push_back(id);
    setItems(ids);
    return nullptr;
}

Json Bridge::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    if (recheckBDF(60)) initWithoutDriver();
    setAttr("URLId", id);
    auto name = getBridgeName(id);
    if (!name || !isIfaceName(*name)) return resourceNotExist();
    const std::string dir = VIRTUAL_NET + *name;
    // The id table changes only with a listing, so an id may still lead to a bridge that has been
    // deleted since; the directory shows whether it is there.
    if (!pathExists(dir + "/bridge")) return resourceNotExist();
    // The kernel keeps one entry per member port in brif, so the entry names are the port names.
    // An empty directory gives an empty list.
    if (pathExists(dir + "/brif")) {
        Json ports = Json::array();
        for (const auto& p : listDir(dir + "/brif").value_or(std::vector<std::string>{})) ports.push_back(p);
        setAttr("Ports", ports);
    }
    setAttr("PortType", "Virtual");
    setAttr("Name", *name);
    getCommonNicInfo(dir, *name);
    return nullptr;
}

void Bridge::resetBridgeStateForTest() { bridgeTable().reset(); }

}  // namespace Linux

void registerNetworkConfigClasses(ClassRegistry& registry) {
    // Wraps a factory so that each creation first asks for the transceiver library and yields null
    // when it cannot be used. load() remembers its first outcome, so later creations do not open
    // the library again.
    auto gated = [](auto make) {
        // The factory is captured by value because the registry calls the lambda after this
        // function has returned.
        return [make]() -> std::shared_ptr<BaseLibClass> {
            if (!SffCLib::load()) return nullptr;
            return make();
        };
    };
    registry.add("lib.Linux.nic.Team.Team", gated([] { return std::make_shared<Linux::Team>(); }));
    registry.add("lib.Linux.nic.Bridge.Bridge", gated([] { return std::make_shared<Linux::Bridge>(); }));
    registry.add("lib.Linux.nic.NicVlan.NicVlan", gated([] { return std::make_shared<Linux::NicVlan>(); }));
    registry.add("lib.Linux.nic.NicVlan.VirtualVlan", gated([] { return std::make_shared<Linux::VirtualVlan>(); }));
}
