// IPv4 configuration of one interface: addresses and default routes through
// "ip" and "route", the link state, DHCP through NetworkManager or dhclient,
// and the DHCP client side (finding and releasing a client, the lease text
// that tells DHCP addresses from static ones).
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "lib/Linux/nic/Nic.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace {

using netcfg::codeOf;
using netcfg::pair;

std::string out(const Json& r) { return netcfg::outputOf(r); }

// A gateway of an address entry: its text, or the first of its list.
Json gatewayOf(const Json& entry) {
    if (!entry.is_object() || !entry.contains("Gateway")) return nullptr;
    const Json& g = entry["Gateway"];
    if (g.is_string()) return g;
    if (g.is_array()) return g.empty() ? Json(nullptr) : g[0];
    return nullptr;
}

// A list is not a gateway here, so an entry has to go through gatewayOf first. Missing, empty and
// non-text gateways all come out as false, and the callers then skip the route step.
bool hasGateway(const Json& gw) { return gw.is_string() && !gw.get<std::string>().empty(); }

// Paths taken from another process's arguments: absolute and plain.
bool isPlainPath(const std::string& p) {
    // The whole text must match: a slash plus 1 to 255 plain characters, so "/" alone fails, and
    // so does a path with a space. Two dots in a row are refused anywhere, which rules out
    // climbing to a parent directory but also turns down a name such as "/run/a..b".
    static const text::Regex re("/[A-Za-z0-9_./@+-]{1,255}");
    return re.fullmatch(p).has_value() && !text::contains(p, "..");
}

// One process listing shared by all interfaces, tagged with the cycle number it was taken in. The
// starting pass of -1 and the empty listing both make the first reader scan.
struct DhcpCache {
    std::mutex mutex;
    int pass = -1;
    std::vector<NetworkConfigure::DhcpProcess> listing;
};

DhcpCache& dhcpProcessCache() {
    static DhcpCache c;
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// DHCP client processes
// ---------------------------------------------------------------------------

std::string NetworkConfigure::DhcpProcess::line() const {
    // Joins pid, name and arguments for messages only. Arguments that hold spaces can't be told
    // apart in the result, so it must not be split again to build a command.
    std::string s = pid + " " + comm;
    for (const auto& a : args) s += " " + a;
    return s;
}

std::string NetworkConfigure::DhcpProcess::option(const std::string& opt) const {
    // Stops one short of the end, so an option that comes last without a value gives "" instead of
    // reading past the list. With args {"-pf", "/run/a.pid", "eth0"}, option("-pf") gives
    // "/run/a.pid". The first occurrence wins.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == opt) return args[i + 1];
    return "";
}

// Walks /proc and keeps the processes whose name, executable and owner all fit. An empty name
// accepts clients of every interface, which the cached listing relies on; otherwise the name must
// be one whole argument, so "eth1" does not find a client of "eth10". Processes may end during the
// walk, so a failed read of comm, status or cmdline only skips that pid.
std::vector<NetworkConfigure::DhcpProcess> NetworkConfigure::findDhcpProcesses(const std::string& tool,
                                                                               const std::string& name) {
    std::vector<DhcpProcess> found;
    auto pids = Linux::BaseLibClass::listDir("/proc");
    if (!pids) return found;
    for (const auto& pid : *pids) {
        if (!text::isDigits(pid)) continue;
        const std::string dir = "/proc/" + pid + "/";
        auto comm = BaseLibClass::getFileContent(HostPath::get(dir + "comm"), false);
        // The kernel ends comm with a newline, so it is stripped before the comparison.
        if (!comm || text::strip(*comm) != tool) continue;
        // Where the executable can be seen it must be the tool itself.
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(HostPath::get(dir + "exe"), ec);
        // An unreadable link sets ec and the process stays in on its comm alone; only a link that
        // can be read and names another file rules it out.
        if (!ec && exe.filename() != tool) continue;
        auto status = BaseLibClass::getFileContent(HostPath::get(dir + "status"), false);
        auto uid = CommonMethods::getValueByKey(status, "Uid:");
        // The Uid line lists the real, effective, saved and file system ids in that order, so the
        // first word is the real user. If the status could not be read the list is empty and the
        // process is dropped.
        auto uidWords = text::split(uid.value_or(""));
        // Only clients that root runs count: an unprivileged process of the
        // same name is never taken for the interface's DHCP client.
        if (uidWords.empty() || uidWords[0] != "0") continue;
        auto cmdline = BaseLibClass::getFileContent(HostPath::get(dir + "cmdline"), false);
        if (!cmdline) continue;
        // The arguments in cmdline are separated and ended by NUL bytes, so the split can leave
        // empty words at the end. They are removed so that they don't count as arguments.
        auto argv = text::split(*cmdline, std::string(1, '\0'));
        while (!argv.empty() && argv.back().empty()) argv.pop_back();
        DhcpProcess p;
        p.pid = pid;
        p.uid = 0;
        p.comm = tool;
        // Word 0 is the program itself and is left out, so args holds just what followed it. The
        // size check keeps the range valid when there is no argument at all.
        if (argv.size() > 1) p.args.assign(argv.begin() + 1, argv.end());
        if (!name.empty() && std::find(p.args.begin(), p.args.end(), name) == p.args.end()) continue;
        found.push_back(std::move(p));
    }
    return found;
}

namespace Linux {

std::vector<NetworkConfigure::DhcpProcess> Nic::getDhclientProcess(const std::string& name, const std::string& tool) {
    if (!isIfaceName(name)) return {};
    return NetworkConfigure::findDhcpProcesses(tool, name);
}

// Takes the processes the caller has already found, or looks them up when none are given;
// configIPInfo passes its own list, so the decision to release and the release work on the same
// processes. An empty list counts as success. The first failure ends the loop, and clients already
// released stay released.
Json Nic::releaseDhclient(const std::string& name, std::optional<std::vector<NetworkConfigure::DhcpProcess>> found) {
    if (!found) found = getDhclientProcess(name);
    if (found->empty()) return pair(0, "No need to release dhclient process.");
    for (const auto& p : *found) {
        // A list handed in by a caller may hold other entries, so owner and program are checked
        // again before a release is run on their behalf.
        if (p.uid != 0 || p.comm != "dhclient") continue;
        // The release names the client's own pid file and the interface;
        // nothing else of its command line is passed on.
        std::vector<std::string> argv = {"dhclient", "-r"};
        // For a client started with "-pf /run/dhclient-eth0.pid" the command becomes "dhclient -r
        // -pf /run/dhclient-eth0.pid eth0". dhclient finds the running client through its pid
        // file, so without this option it would look in its default place. A path that is not
        // plain stops the release with an error before any command runs for that client.
        const std::string pf = p.option("-pf");
        if (!pf.empty()) {
            if (!isPlainPath(pf))
                return pair(1, text::format("Failed to get DHCP process command from '%s'.",
                                            text::escapeControl(p.line()).c_str()));
            argv.insert(argv.end(), {"-pf", pf});
        }
        argv.push_back(name);
        Json r = execCommand(argv);
        if (r[0] != 0)
            return pair(r[0].get<long long>(), text::format("Failed to release DHCP. Cause: %s.", out(r).c_str()));
    }
    return pair(0, "Release dhclient process successfully.");
}

// Clears the addresses, then asks NetworkManager for DHCP, and starts dhclient directly if any
// step of that fails, for example where nmcli is not installed. The flush comes first so that old
// static addresses don't stay beside the leased one. It also refuses a bad interface name before
// the other commands see it.
Json Nic::configDHCPIPInfo(bool running, const std::string& name) {
    if (running) return pair(0, "Nic already configurated as DHCP.");
    Json r = flushIP(name);
    if (codeOf(r) != 0) return r;
    r = nmcliActivateconfig(name, true);
    if (codeOf(r) != 0) {
        Json d = execCommand({"dhclient", name});
        if (d[0] != 0)
            return pair(d[0].get<long long>(), text::format("Failed to allocate DHCP. Cause: %s.", out(d).c_str()));
    }
    return pair(0, "Config IP successfully.");
}

// ---------------------------------------------------------------------------
// NetworkManager connections
// ---------------------------------------------------------------------------

Json Nic::getConnectionByDevice(const std::string& device) {
    // Returns a pair of code and text: on code 0 the text is the connection name, otherwise the
    // message. Callers must check the code before they use the second element as a name.
    Json r = execCommand({"nmcli", "device", "show", device});
    if (r[0] != 0) return r;
    for (const auto& line : text::splitLines(out(r))) {
        auto pos = line.find("GENERAL.CONNECTION:");
        if (pos == std::string::npos) continue;
        // Only the ends are stripped, so a name with inner spaces survives: "GENERAL.CONNECTION:
        // System eth0" gives "System eth0". nmcli prints "--" for a device without a connection,
        // which ends the search and leads to the error below.
        std::string v = text::strip(line.substr(pos + std::string("GENERAL.CONNECTION:").size()));
        if (v.empty() || v == "--") break;
        return pair(0, v);
    }
    return pair(1, text::format("Failed to get connection name by device name %s.", device.c_str()));
}

// The name is a connection when isConnName is true and a device otherwise; a device is first
// turned into its connection, and a failed lookup is returned unchanged.
Json Nic::activateConnection(const std::string& name, bool isConnName, bool up) {
    std::string conn = name;
    if (!isConnName) {
        Json c = getConnectionByDevice(name);
        if (codeOf(c) != 0) return c;
        conn = c[1].get<std::string>();
    }
    Json r = execCommand({"nmcli", "con", up ? "up" : "down", conn});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to %s %s. Cause: %s.", up ? "enable" : "disable",
                                                        conn.c_str(), out(r).c_str()));
    return pair(0, "Activate connection successfully.");
}

// Changes the stored profile only. NetworkManager applies it when the connection is activated
// again, which nmcliActivateconfig does next.
Json Nic::configAddressOrigin(const std::string& connection, bool dhcp) {
    // Method and addresses go into one call because NetworkManager refuses the manual method for a
    // profile that has no address.
    Json r = dhcp ? execCommand({"nmcli", "con", "mod", connection, "ipv4.method", "auto", "ipv4.addresses", ""})
                  : execCommand({"nmcli", "con", "mod", connection, "ipv4.method", "manual", "ipv4.addresses",
                                 "0.0.0.0"});
    if (r[0] != 0)
        return pair(r[0].get<long long>(),
                    text::format("%s. Cause: %s.", dhcp ? "Failed to allocate DHCP" : "Failed to configurate bootproto as none",
                                 out(r).c_str()));
    return pair(0, "Configure address origin successfully.");
}

// The order is look up, modify, down, up. The connection must be looked up while the device still
// has it, and the down and up make the modified profile take effect. Each failure returns at once,
// so a failed "up" leaves the connection down with its profile already changed.
Json Nic::nmcliActivateconfig(const std::string& device, bool dhcp) {
    Json which = NetworkConfigure::checkNmcliExist();
    if (which[0] != 0) return pair(1, "Nmcli command does not exist.");
    Json c = getConnectionByDevice(device);
    if (codeOf(c) != 0) return c;
    const std::string conn = c[1].get<std::string>();
    Json r = configAddressOrigin(conn, dhcp);
    if (codeOf(r) != 0) return r;
    r = activateConnection(conn, true, false);
    if (codeOf(r) != 0) return r;
    r = activateConnection(conn, true, true);
    if (codeOf(r) != 0) return r;
    return pair(0, "Nmcli activate configuration successfully.");
}

// ---------------------------------------------------------------------------
// Addresses, routes, link
// ---------------------------------------------------------------------------

std::pair<int, Json> Nic::cmpIPAddr(const Json& address, const Json& list) {
    if (!address.is_object() || !list.is_array()) return {0, nullptr};
    // A missing origin counts as static on both sides, so an entry without the key still matches a
    // static one.
    const Json origin = address.value("AddressOrigin", Json(NetworkConfigure::ORIGIN_STATIC));
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        if (entry.value("AddressOrigin", Json(NetworkConfigure::ORIGIN_STATIC)) != origin) continue;
        if (entry.value("Address", Json(nullptr)) != address.value("Address", Json(nullptr))) continue;
        if (entry.value("SubnetMask", Json(nullptr)) != address.value("SubnetMask", Json(nullptr))) continue;
        const Json listedGw = entry.value("Gateway", Json(nullptr));
        const Json givenGw = address.value("Gateway", Json(nullptr));
        Json gwText, gwList;
        if (!listedGw.is_array()) {
            gwText = listedGw.is_string() ? listedGw : Json("");
            gwList = givenGw.is_array() ? givenGw : givenGw.is_string() ? Json::array({givenGw}) : Json::array();
        } else {
            gwText = givenGw.is_string() ? givenGw : Json("");
            gwList = listedGw;
        }
        const bool full = (gwText == "" && gwList.empty()) ||
                          std::find(gwList.begin(), gwList.end(), gwText) != gwList.end();
        if (full) return {2, address};
        return {1, entry};
    }
    return {0, nullptr};
}

// Action 0 adds and every other value deletes, so the range check is left to configIPv4. An entry
// that is not an object is an error here, not a step to skip.
Json Nic::configIPv4Addr(const std::string& name, const Json& entry, int action) {
    const char* verb = action == 0 ? "add" : "del";
    if (!entry.is_object()) return pair(1, text::format("No need to %s IP.", verb));
    const std::string prefix = getNumForMask(entry.value("SubnetMask", Json(nullptr)));
    if (prefix.empty()) return pair(1, "Invalid IPV4 netmask.");
    const Json address = entry.value("Address", Json(nullptr));
    if (CommonMethods::IPFormatChk(address) != 1 || !isIfaceName(name))
        return pair(1, text::format("Parameter Address: %s is incorrect.", text::pyStr(address).c_str()));
    Json r = execCommand({"ip", "addr", verb, address.get<std::string>() + "/" + prefix, "dev", name});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to %s an IP address. Cause: %s.", verb, out(r).c_str()));
    return pair(0, "Config IPv4 address successfully.");
}

// A missing gateway is success whatever the action is, because that test comes first.
Json Nic::configGateway(const std::string& name, const Json& gateway, int action, const Json& linkState) {
    if (!hasGateway(gateway)) return pair(0, "No need to config gateway.");
    // Linux drops the routes of an interface when it goes down, so there is nothing left to delete
    // and the route command would fail. Adding is not skipped.
    if (action == 1 && linkState == NetworkConfigure::LINK_DOWN) return pair(0, "No need to config gateway.");
    if (action != 0 && action != 1) return pair(1, text::format("Invalid actionflag %d to handle gateway.", action));
    const char* verb = action == 0 ? "add" : "del";
    if (CommonMethods::IPFormatChk(gateway) != 1 || !isIfaceName(name))
        return pair(1, text::format("Parameter Gateway: %s is incorrect.", text::pyStr(gateway).c_str()));
    Json r = execCommand({"route", verb, "default", "gw", gateway.get<std::string>(), "dev", name});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to %s gateway %s. Cause: %s.", verb,
                                                        gateway.get<std::string>().c_str(), out(r).c_str()));
    return pair(0, "Config gateway successfully.");
}

// The gateway can only be reached through the subnet that the address brings, so adding sets the
// address first and then the route, and deleting goes the other way round. Nothing is rolled back:
// if the route fails after the address was added, the address stays.
Json Nic::configIPv4(const std::string& name, const Json& entry, int action, const Json& linkState) {
    const Json gw = gatewayOf(entry);
    if (action == 0) {
        Json r = configIPv4Addr(name, entry, 0);
        if (codeOf(r) != 0) return r;
        if (hasGateway(gw)) {
            r = configGateway(name, gw, 0, linkState);
            if (codeOf(r) != 0) return r;
        }
    } else if (action == 1) {
        if (hasGateway(gw)) {
            Json r = configGateway(name, gw, 1, linkState);
            if (codeOf(r) != 0) return r;
        }
        Json r = configIPv4Addr(name, entry, 1);
        if (codeOf(r) != 0) return r;
    } else {
        return pair(1, text::format("Invalid actionflag %d to handle IPv4.", action));
    }
    return pair(0, "Config IPv4 successfully.");
}

Json Nic::configIPLinkStatus(const std::string& name, const Json& up) {
    // The state arrives as JSON, and only a real boolean is accepted; null or the text "true" is
    // refused instead of being read as down.
    if (!up.is_boolean()) return pair(1, text::format("%s parameter error.", text::pyStr(up).c_str()));
    if (!isIfaceName(name)) return pair(1, text::format("Nic name: %s is invalid.", name.c_str()));
    const bool on = up.get<bool>();
    Json r = execCommand({"ip", "link", "set", "dev", name, on ? "up" : "down"});
    if (r[0] != 0)
        return pair(r[0].get<long long>(), text::format("Failed to %s %s. Cause: %s.", on ? "enable" : "disable",
                                                        name.c_str(), out(r).c_str()));
    return pair(0, "Config link status successfully.");
}

Json Nic::flushIP(const std::string& name) {
    if (!isIfaceName(name)) return pair(1, "Failed to clear IP addresses.");
    Json r = execCommand({"ip", "addr", "flush", "dev", name});
    if (r[0] != 0) return pair(r[0].get<long long>(), "Failed to clear IP addresses.");
    return pair(0, "Clear IP addresses successfully.");
}

// Brings the wanted entries in, one at a time; removing old addresses is the caller's job. Entries
// rated 2 need no command. The first error ends the loop and leaves earlier entries applied.
Json Nic::configStaticIPInfo(const Json& current, const Json& wanted, const std::string& name, const Json& linkState) {
    for (const auto& entry : wanted) {
        auto [cls, matched] = cmpIPAddr(entry, current);
        if (cls == 0) {
            Json r = configIPv4(name, entry, 0, linkState);
            if (codeOf(r) != 0) return r;
        } else if (cls == 1) {
            const Json oldGw = gatewayOf(matched);
            if (hasGateway(oldGw)) {
                Json r = configGateway(name, oldGw, 1, linkState);
                if (codeOf(r) != 0) return r;
            }
            const Json newGw = gatewayOf(entry);
            if (hasGateway(newGw)) {
                Json r = configGateway(name, newGw, 0, linkState);
                if (codeOf(r) != 0) return r;
            }
        }
    }
    return pair(0, "Config IP successfully.");
}

// Checks the whole request first, then removes what is no longer wanted, then adds what is new. A
// request without an address list changes nothing, while an empty list removes the addresses that
// are there.
Json Nic::configIPInfo(const std::string& name, const Json& dict, const Json& current) {
    const Json given = dict.value(NetworkConfigure::IPv4Addresses, Json(nullptr));
    Json wanted = given;  // a copy
    Json linkState = dict.value(NetworkConfigure::LinkStatus, Json(nullptr));
    const Json enable = dict.value(NetworkConfigure::VLANEnable, Json(nullptr));
    // VLANEnable, when it is a boolean, overrides the requested link status. The result only tells
    // configGateway whether routes can still exist; the link is not switched here.
    if (enable.is_boolean()) linkState = enable.get<bool>() ? NetworkConfigure::LINK_UP : NetworkConfigure::LINK_DOWN;
    if (wanted.is_null()) return pair(0, "No need to configure IP.");
    if (name.empty() || !isIfaceName(name)) return pair(1, text::format("Nic name: %s is invalid.", name.c_str()));
    if (!current.is_array())
        return pair(1, text::format("Existing IPv4Addresses: %s is invalid.", text::pyStr(current).c_str()));
    if (!wanted.is_array()) return pair(1, text::format("%s is not list.", text::pyStr(wanted).c_str()));
    const auto found = getDhclientProcess(name);
    const bool running = !found.empty();
    // The origin of the first entry speaks for the whole request. DHCP leaves before the mask
    // checks because no address is set by hand on that path.
    const Json origin = wanted.empty() ? Json(nullptr) : wanted[0].value("AddressOrigin", Json(nullptr));
    if (origin == NetworkConfigure::ORIGIN_DHCP) return configDHCPIPInfo(running, name);
    // With the list emptied, the normal path below removes the existing addresses and adds none.
    if (origin == NetworkConfigure::ORIGIN_NONE) wanted = Json::array();
    // Every address that the change adds or deletes must have a prefix the
    // address command can apply; checked before anything is changed, so a
    // refused mask never leaves the interface stripped of its addresses.
    auto applicable = [](const Json& entry) { return !getNumForMask(entry.value("SubnetMask", Json(nullptr))).empty(); };
    // While a DHCP client runs, every wanted entry will be added, so each is compared with an
    // empty list and its mask checked. Otherwise only entries rated 0 need a mask, since those
    // rated 1 or 2 keep their address.
    for (const auto& entry : wanted)
        if (cmpIPAddr(entry, running ? Json::array() : current).first == 0 && !applicable(entry))
            return pair(1, "Invalid IPV4 netmask.");
    if (!running)
        for (const auto& entry : current)
            if (cmpIPAddr(entry, wanted).first == 0 && entry.is_object() &&
                entry.value("AddressOrigin", Json(NetworkConfigure::ORIGIN_STATIC)) != "IPv4LinkLocal" &&
                !applicable(entry))
                return pair(1, "Invalid IPV4 netmask.");
    // On the static path this list still names the addresses deleted below. That does no harm: a
    // deleted one had no match among the wanted entries, so no wanted entry can match it either.
    Json currentList = current;
    if (running) {
        Json r = releaseDhclient(name, found);
        if (codeOf(r) != 0) return r;
        // The result is not looked at, so a host without nmcli still gets its static addresses.
        // The list is then emptied, which makes configStaticIPInfo treat every wanted entry as
        // new.
        nmcliActivateconfig(name, false);
        currentList = Json::array();
    } else {
        for (const auto& entry : current) {
            if (cmpIPAddr(entry, wanted).first != 0) continue;
            // A default route that a kept or new address names stays: the
            // address goes, the gateway it shares with them does not.
            Json gone = entry;
            const Json gw = gatewayOf(entry);
            // Works on a copy: once the key is erased, gatewayOf finds nothing and configIPv4
            // deletes the address without touching the route.
            for (const auto& w : wanted)
                if (hasGateway(gw) && gatewayOf(w) == gw) gone.erase("Gateway");
            Json r = configIPv4(name, gone, 1, linkState);
            if (codeOf(r) != 0) return r;
        }
    }
    return configStaticIPInfo(currentList, wanted, name, linkState);
}

// ---------------------------------------------------------------------------
// Lease text
// ---------------------------------------------------------------------------

std::vector<NetworkConfigure::DhcpProcess> Nic::getDhclientProcessFromCache(const std::string& name,
                                                                            const std::string& tool) {
    auto& c = dhcpProcessCache();
    std::vector<NetworkConfigure::DhcpProcess> listing;
    {
        // The lock is held during the scan, so threads that arrive together wait for one walk
        // through /proc instead of each doing their own. An empty listing is never trusted as a
        // result and is scanned for again on the next call, even within the same cycle.
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.pass != cyclesTimes() || c.listing.empty()) {
            c.pass = cyclesTimes();
            c.listing = NetworkConfigure::findDhcpProcesses("dhcpcd", "");
            auto more = NetworkConfigure::findDhcpProcesses("dhclient", "");
            c.listing.insert(c.listing.end(), more.begin(), more.end());
        }
        // Copied under the lock so that the filter below can run without it while another thread
        // replaces the listing.
        listing = c.listing;
    }
    std::vector<NetworkConfigure::DhcpProcess> out;
    for (auto& p : listing)
        if (p.comm == tool && std::find(p.args.begin(), p.args.end(), name) != p.args.end()) out.push_back(p);
    return out;
}

// Rewrites the address kept by wicked or dhcpcd as two lines in the form of a dhclient lease, so
// that the origin checks need to know one format only. A missing file or address gives "".
std::string Nic::getLeaseFileContent(const std::string& name, bool wicked, bool ipv6) {
    // The name becomes part of a file name, and the check keeps slashes out of it.
    if (!isIfaceName(name)) return "";
    const std::string path = wicked ? "/run/wicked/leaseinfo." + name + ".dhcp." + (ipv6 ? "ipv6" : "ipv4")
                                    : "/var/lib/dhcpcd/dhcpcd-" + name + ".info";
    if (!pathExists(path)) return "";
    auto content = getFileContent(HostPath::get(path), isConfigure);
    if (!content) return "";
    std::string v = getValueFromContent("IPADDR", *content);
    if (wicked) v = v.substr(0, v.find('/'));
    if (v.empty()) return "";
    std::string textOut = "interface \"" + name + "\";\n";
    // The blank after the IPv6 address is needed, because getIPv6AddressOrigin looks for the
    // address followed by a space.
    textOut += ipv6 ? "iaaddr " + v + " " : "fixed-address " + v + ";";
    return textOut;
}

// Joins the lease lines of dhclient, dhcpcd, wicked and the configured files into one text that
// getIPv4AddressOrigin and getIPv6AddressOrigin search. The kind selects the address word and is
// also the key of the shared command-result table.
std::string Nic::getDHCPLeaseFile(const std::string& name, const std::string& kind) {
    const bool ipv6 = kind == DHCPV6;
    std::string lease;
    for (const auto& p : getDhclientProcessFromCache(name, "dhclient")) {
        const std::string lf = p.option("-lf");
        if (lf.empty() || !isPlainPath(lf) || !pathExists(lf)) continue;
        auto content = getFileContent(HostPath::get(lf), false);
        if (!content) continue;
        // Dropping the other lines puts the interface line directly above its address line, which
        // the origin patterns require: they allow just one line break between the two.
        for (const auto& line : text::splitLines(*content))
            if (text::contains(line, "interface") || text::contains(line, ipv6 ? "iaaddr" : "fixed-address"))
                lease += line + "\n";
    }
    if (!getDhclientProcessFromCache(name, "dhcpcd").empty()) {
        std::string t = getLeaseFileContent(name, false, ipv6);
        // Each source ends with a newline so that the next one starts on a line of its own and the
        // line pairs stay intact.
        if (!t.empty()) lease += t + "\n";
    }
    std::string w = getLeaseFileContent(name, true, ipv6);
    if (!w.empty()) lease += w + "\n";
    Json configured = getInfoFromGlobalNicCmdResultDict(kind);
    if (configured.is_string()) lease += configured.get<std::string>();
    return lease;
}

}  // namespace Linux
