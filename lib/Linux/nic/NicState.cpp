// The interface reader shared by ports, teams, bridges and VLANs: boot flag,
// MAC address, MTU, index, link status and mode, the address lists with
// their origins and gateways, and the two class-wide caches behind them
// (default routes, VLAN table and lease lines; the filtered "ip addr show"
// text per interface).
#include <map>
#include <memory>
#include <mutex>

#include "lib/Linux/nic/Nic.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


constexpr size_t MAX_ADDRESSES = 64;

// Each cache has its own lock, and no function here holds both at once, so they can't block each
// other. The result table is never edited in place: readers keep the one they fetched alive
// through the shared pointer while a new one takes its place.
struct Caches {
    // The shared command-result cache, replaced whole.
    std::mutex nicCmdResultMutex;
    std::shared_ptr<const std::map<std::string, std::string>> globalNicCmdResultDict;
    // Interface name -> filtered "ip addr show" text (null: the command failed).
    std::mutex ipShowMutex;
    std::map<std::string, Json> ipAddrShowInfoCache;
};

Caches& caches() {
    static Caches c;
    return c;
}

// The lines of a lease file that hold one of the words.
std::optional<std::string> leaseLines(const std::string& path, const std::vector<std::string>& words) {
    std::optional<std::string> content;
    try {
        content = CommonFile::load(HostPath::get(path));
    } catch (...) {
    }
    if (!content) return std::nullopt;
    std::string out;
    for (const auto& line : text::splitLines(*content)) {
        for (const auto& w : words) {
            if (text::contains(line, w)) {
                out += line + "\n";
                // Without the break, a line holding two of the words would be copied twice.
                break;
            }
        }
    }
    return text::strip(out, "\n");
}

// Reads the list of paths under the key plus "Path" and stores the lines of the first path that
// exists. If that file can't be loaded the key stays out of the table, even when later paths
// exist.
void addLeaseEntry(std::map<std::string, std::string>& table, const Json& config, const std::string& key,
                   const std::vector<std::string>& words) {
    const std::string cfgKey = key + "Path";
    if (!config.is_object() || !config.contains(cfgKey) || !config[cfgKey].is_array()) {
        LOG_ERROR(libLog(), text::format("Failed to get '%s' from lib.ini.", cfgKey.c_str()));
        return;
    }
    for (const auto& p : config[cfgKey]) {
        if (!p.is_string() || !BaseLibClass::pathExists(p.get<std::string>())) continue;
        Clock::get()->waitFor(0.1);
        auto lines = leaseLines(p.get<std::string>(), words);
        if (lines) table[key] = *lines;
        return;  // later paths are not tried
    }
}

// Collects the results that are the same for all interfaces, so they are fetched once and not per
// interface. A failed command or missing file leaves its key out, which a lookup reports as null.
std::shared_ptr<const std::map<std::string, std::string>> buildCmdResult() {
    std::map<std::string, std::string> table;
    Json r4 = BaseLibClass::execCommand({"ip", "route"}, {"grep", "^default"});
    if (r4[0] == 0 && r4[1].is_string()) table[Nic::IPV4_ROUTE] = r4[1].get<std::string>();
    // A route with several next hops prints them on lines of their own that begin with "nexthop"
    // and lack the word "default", so both kinds are kept for getGatewayInfoByType.
    Json r6 = BaseLibClass::execCommand({"ip", "-6", "route"}, {"grep", "-E", "default|nexthop"});
    if (r6[0] == 0 && r6[1].is_string()) table[Nic::IPV6_ROUTE] = r6[1].get<std::string>();
    if (BaseLibClass::pathExists("/proc/net/vlan/config")) {
        auto v = BaseLibClass::getFileContent(HostPath::get("/proc/net/vlan/config"));
        if (v) table[Nic::VLAN_CONFIG] = *v;
    }
    Json config = BaseLibClass::loadLibConfigInfo();
    addLeaseEntry(table, config, Nic::DHCPV4, {"interface", "fixed-address"});
    addLeaseEntry(table, config, Nic::DHCPV6, {"interface", "iaaddr"});
    return std::make_shared<const std::map<std::string, std::string>>(std::move(table));
}

// The check for empty is needed because substr(1) throws on an empty string.
std::string lineAfterFirst(const std::string& line) { return line.empty() ? line : line.substr(1); }

}  // namespace

// ---------------------------------------------------------------------------
// Caches
// ---------------------------------------------------------------------------

Json Nic::getInfoFromGlobalNicCmdResultDict(const std::string& entry) {
    // Rebuilds the table when there is none, when it is empty or when cmdInfoFlag asks for it, all
    // under the lock so that only one thread runs the commands. The flag is cleared after the
    // build, so a build that throws leaves it set and the next call tries again. The lookup itself
    // needs no lock, because the table is constant.
    auto& c = caches();
    std::shared_ptr<const std::map<std::string, std::string>> table;
    {
        std::lock_guard<std::mutex> g(c.nicCmdResultMutex);
        if (!c.globalNicCmdResultDict || c.globalNicCmdResultDict->empty() || cmdInfoFlag) {
            c.globalNicCmdResultDict = buildCmdResult();
            cmdInfoFlag = false;
        }
        table = c.globalNicCmdResultDict;
    }
    auto it = table->find(entry);
    return it == table->end() ? Json(nullptr) : Json(it->second);
}

// Returns the stored text unless a refresh is due. Null and empty results are stored but not
// served from the cache, so a failed command is tried again on the next call.
Json Nic::getIpAddrShowInfo(const std::string& name) {
    auto& c = caches();
    if (!checkRefreshFlag(name, ipAddrInfoFlag)) {
        std::lock_guard<std::mutex> g(c.ipShowMutex);
        auto it = c.ipAddrShowInfoCache.find(name);
        if (it != c.ipAddrShowInfoCache.end() && it->second.is_string() && !it->second.get<std::string>().empty())
            return it->second;
    }
    Json out = nullptr;
    if (isIfaceName(name)) {
        // Runs without the lock, so a slow command doesn't hold up readers of other interfaces;
        // two threads may run it for the same name, and the later result stays. The filter keeps
        // the numbered head line, which getLinkStatus reads for its flags, and the inet and inet6
        // lines. The lifetime lines are dropped.
        Json ret = execCommand({"ip", "addr", "show", name}, {"grep", "-E", "^[0-9]+|inet"}, false, false);
        if (ret[0] == 0 && ret[1].is_string()) out = ret[1];
    }
    std::lock_guard<std::mutex> g(c.ipShowMutex);
    c.ipAddrShowInfoCache[name] = out;
    return out;
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

std::optional<std::string> Nic::ethtoolPlain(const std::string& name) {
    // The flag is set before the run, so a failure is remembered as no value and ethtool is not
    // started again for each question. The stored text belongs to the name of the first call; a
    // later call with another name would get the same text.
    if (!ethtoolRun_) {
        ethtoolRun_ = true;
        Json v = getEthtoolInfo(name);
        ethtoolOut_ = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    }
    return ethtoolOut_;
}

// Works as ethtoolPlain does, with its own flag and text, because "ethtool -i" prints different
// data.
std::optional<std::string> Nic::ethtoolDriver(const std::string& name) {
    if (!ethtoolIRun_) {
        ethtoolIRun_ = true;
        Json v = getEthtoolInfo(name, "", "-i");
        ethtoolIOut_ = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    }
    return ethtoolIOut_;
}

// Gives the whole output without a key and the value behind the key otherwise. A bad name, a
// failed command and a missing key all give null, so callers can't tell them apart.
Json Nic::getEthtoolInfo(const std::string& name, const std::string& key, const std::string& arg) {
    if (!isIfaceName(name)) return nullptr;
    std::vector<std::string> argv = {"ethtool"};
    // A blank option is left out, since an empty argument would still be passed to ethtool as a
    // word of its own.
    if (!text::strip(arg).empty()) argv.push_back(arg);
    argv.push_back(name);
    Json ret = execCommand(argv, {}, false, false);
    if (ret[0] != 0 || !ret[1].is_string()) return nullptr;
    if (key.empty()) return ret[1];
    auto v = CommonMethods::getValueByKey(ret[1].get<std::string>(), key);
    return v ? Json(*v) : Json(nullptr);
}

// getDHCPLeaseFile: NicIpConfig.cpp; getOnBoot: IfcfgFile.cpp.

void Nic::getCommonNicInfo(const std::string& path, const std::string& name, bool isVlan) {
    // Refreshes the basic attributes of one interface from its sysfs directory, "ip" and ethtool.
    // OnBoot has its own conditions ahead of the refresh check, so it can change even when the
    // rest is not due.
    const bool pace = isConfigure;
    if (attrOr("OnBoot").is_null() || nameChanged_ || recheckBDF(120) || !isConfigure)
        setAttr("OnBoot", getOnBoot(name, isVlan));
    if (!checkRefreshFlag(name, commonInfoFlag)) return;
    // Must come before getLinkStatus and the auto-negotiation lookup, as both go through
    // ethtoolPlain and would otherwise work with the text of an earlier refresh.
    forgetEthtool();
    setAttr("NICName", name);
    auto mac = getFileContent(HostPath::get(path + "/address"), pace);
    if (mac) {
        // An Ethernet address such as "00:11:22:33:44:55" has 17 characters. A longer one, like
        // the 20-byte address of InfiniBand, ends the reading here, before MTU, link and
        // addresses.
        if (mac->size() > 20) {
            initAttrExceptDrv();
            return;
        }
        setAttr("MACAddress", *mac);
    }
    auto mtu = getFileContent(HostPath::get(path + "/mtu"), pace);
    if (mtu && text::isDigits(*mtu)) setAttr("MTUSize", std::stoll(*mtu));
    auto idx = getFileContent(HostPath::get(path + "/ifindex"), pace);
    // An unreadable index becomes null, whereas an unreadable MTU keeps its previous value. At
    // most 11 digits are accepted, so stoll can't overflow.
    setAttr("NICIndex", idx && text::isDigits(*idx) && idx->size() < 12 ? Json(std::stoll(*idx)) : Json(nullptr));

    Json link = getLinkStatus(name);
    setAttr("LinkStatus", link);
    // Speed and duplex mean something only while the link is up. A driver that doesn't know the
    // speed may report -1, which is not all digits and so is not stored.
    if (link == nicLinkUp) {
        auto speed = getFileContent(HostPath::get(path + "/speed"), pace);
        if (speed && text::isDigits(*speed) && speed->size() < 12) setAttr("SpeedMbps", std::stoll(*speed));
        auto duplex = getFileContent(HostPath::get(path + "/duplex"), pace);
        if (duplex) {
            std::string d = *duplex;
            // Any word other than "full" or "half", such as "unknown", gives null and not half
            // duplex.
            setAttr("FullDuplex", d == "full" ? Json(true) : d == "half" ? Json(false) : Json(nullptr));
        }
        auto autoNeg = CommonMethods::getValueByKey(ethtoolPlain(name), "Auto-negotiation:");
        if (autoNeg) {
            std::string a = text::lower(*autoNeg);
            if (a == "on" || a == "yes") setAttr("AutoNeg", true);
            if (a == "off" || a == "no") setAttr("AutoNeg", false);
        }
    }
    // getLinkStatus above sets ipShowChanged_, so it has to run first. With monitoring off, the
    // address lists are rebuilt only when the "ip addr show" text differs from the last one.
    if (IpMonitorEnabled || ipShowChanged_) getIPAddressesInfo(name);
}

// Reads the flags first and asks for the carrier second: an interface without UP is LinkDown, one
// that is UP without a detected link is NoLink. Null means that the state could not be found out.
Json Nic::getLinkStatus(const std::string& name) {
    Json show = getIpAddrShowInfo(name);
    // Compared before the attribute is overwritten; the other way round, no change would ever be
    // seen. The stored text is what getIPAddressesInfo parses later.
    ipShowChanged_ = show != attrOr("local_ipShow");
    setAttr("local_ipShow", show);
    if (!show.is_string()) return nullptr;
    std::optional<std::string> flags;
    for (const auto& line : text::splitLines(show.get<std::string>())) {
        auto lt = line.find('<');
        if (lt == std::string::npos) continue;
        auto gt = line.find('>', lt);
        // From "2: eth0: <BROADCAST,UP,LOWER_UP> mtu 1500" this takes "BROADCAST,UP,LOWER_UP".
        // Only the first line with a "<" is used.
        if (gt != std::string::npos) flags = line.substr(lt + 1, gt - lt - 1);
        break;
    }
    if (!flags) return nullptr;
    auto list = text::split(*flags, ",");
    // Compares whole words, so LOWER_UP is not mistaken for UP.
    if (std::find(list.begin(), list.end(), "UP") == list.end()) return "LinkDown";
    auto plain = ethtoolPlain(name);
    if (!plain) {
        // Without ethtool output, the operstate file under the device directory decides. States
        // other than up and down give null.
        if (functionDir().empty()) return nullptr;
        auto state = getFileContent(HostPath::get(functionDir() + "/net/" + name + "/operstate"));
        if (!state) return nullptr;
        std::string s = text::lower(*state);
        if (s == "up") return "LinkUp";
        if (s == "down") return "LinkDown";
        return nullptr;
    }
    auto detected = CommonMethods::getValueByKey(*plain, "Link detected:");
    if (!detected) return nullptr;
    auto words = text::split(*detected);
    // Only the first word counts, because ethtool may add a reason, as in "no (No cable)".
    std::string w = words.empty() ? "" : text::lower(words[0]);
    if (w == "yes") return "LinkUp";
    if (w == "no") return "NoLink";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

std::vector<std::string> Nic::getGatewayInfoByType(const std::string& name, bool isIPv6) {
    // Picks the default route lines of one interface. Lines with "nexthop" are tried first, and
    // "default" lines only if there were none.
    Json routes = getInfoFromGlobalNicCmdResultDict(isIPv6 ? IPV6_ROUTE : IPV4_ROUTE);
    std::vector<std::string> out;
    if (!routes.is_string() || name.empty()) return out;
    const std::string lines = routes.get<std::string>();
    const std::string esc = text::Regex::escape(name);
    for (const char* head : {"nexthop .* ", "default .* "}) {
        // The name is escaped because the dot in a VLAN name such as "eth0.100" would otherwise
        // match any character. The blanks on both sides keep eth1 from matching a route of eth10.
        text::Regex re(std::string(head) + esc + " .*");
        for (const auto& line : text::splitLines(lines))
            if (re.search(line)) out.push_back(line);
        if (!out.empty()) break;
    }
    return out;
}

namespace {

std::optional<std::string> wordAfterLastVia(const std::string& line) {
    auto pos = line.rfind("via");
    if (pos == std::string::npos) return std::nullopt;
    auto words = text::split(line.substr(pos + 3));
    if (words.empty()) return std::nullopt;
    return words[0];
}

}  // namespace

Json Nic::getGatewayInfo(const std::vector<std::string>& lines, const std::string& address, const std::string& prefix) {
    Json out = Json::array();
    for (const auto& line : lines) {
        auto gw = wordAfterLastVia(line);
        if (!gw) continue;
        bool counts = text::contains(line, " src ") ? text::contains(lineAfterFirst(line), address)
                                                    : isSameNetwokSegment(*gw, address, prefix);
        if (!counts) continue;
        bool seen = false;
        // The same gateway can appear in several routes, for example with different metrics, and
        // is listed once.
        for (const auto& g : out) seen = seen || g == *gw;
        if (!seen) out.push_back(*gw);
    }
    return out;
}

Json Nic::getIPv6GatewayInfo(const std::vector<std::string>& lines, const std::string& address,
                             const std::string& prefix) {
    Json out = Json::array();
    for (const auto& line : lines) {
        auto gw = wordAfterLastVia(line);
        // The segment test alone decides here, with the last argument selecting IPv6; there is no
        // separate case for "src" as in getGatewayInfo.
        if (gw && isSameNetwokSegment(*gw, address, prefix, true)) out.push_back(*gw);
    }
    return out;
}

Json Nic::getIPv4AddressOrigin(const std::string& name, const std::string& address, const std::string& prefix,
                               const std::string& lease) {
    if (!text::isDigits(prefix)) return nullptr;
    if (prefix.size() < 4 && std::stoi(prefix) >= 16 && text::startsWith(address, "169.254")) return "IPv4LinkLocal";
    // The address ends where the lease line's address ends: 10.0.0.5 is not
    // the lease of 10.0.0.50.
    text::Regex re(".*interface.*\"" + text::Regex::escape(name) + "\".*\\n.*fixed-address " +
                   text::Regex::escape(address) + "(?![0-9.])");
    if (re.search(lease)) return "DHCP";
    return "Static";
}

// The order of the tests matters. An address from DHCPv6 has a limited lifetime and "ip" marks it
// dynamic too, so the lease must be searched before "dynamic" is taken as SLAAC. The pattern needs
// a blank after the address, which keeps 2001:db8::5 from matching a lease of 2001:db8::50.
std::string Nic::getIPv6AddressOrigin(const std::string& name, const std::string& address, const std::string& line,
                                      const std::string& lease) {
    const std::string rest = lineAfterFirst(line);
    if (text::contains(rest, " link")) return "LinkLocal";
    text::Regex re(".*interface.*\"" + text::Regex::escape(name) + "\".*\\n.*iaaddr " + text::Regex::escape(address) +
                   " ");
    if (re.search(lease)) return "DHCPv6";
    if (text::contains(rest, " dynamic")) return "SLAAC";
    return "Static";
}

// Builds both address lists from the text stored by getLinkStatus and runs the command only if
// none is stored. Without a text it returns early and leaves the lists as they were. When
// isNicType is false no lease is read and every origin is Static.
void Nic::getIPAddressesInfo(const std::string& name, bool isNicType) {
    if (name.empty()) return;
    if (attrOr("local_ipShow").is_null()) setAttr("local_ipShow", getIpAddrShowInfo(name));
    Json show = attrOr("local_ipShow");
    if (!show.is_string()) return;
    const auto lines = text::splitLines(show.get<std::string>());

    // One entry per address line of the family, at most 64, in print order.
    auto build = [&](const std::string& marker, const char* failure, const auto& makeEntry) {
        Json out = Json::array();
        for (const auto& line : lines) {
            if (out.size() >= MAX_ADDRESSES) break;
            auto pos = line.rfind(marker);
            if (pos == std::string::npos) continue;
            auto words = text::split(line.substr(pos + marker.size()));
            auto parts = text::split(words.empty() ? "" : words[0], "/");
            if (parts.size() != 2) {
                LOG_DEBUG(libLog(), failure);
                continue;
            }
            out.push_back(makeEntry(line, parts[0], parts[1]));
        }
        return out;
    };

    // Routes and lease text are fetched once, ahead of the loop, and shared by all addresses of
    // the family.
    auto routes4 = getGatewayInfoByType(name, false);
    const std::string lease4 = isNicType ? getDHCPLeaseFile(name, DHCPV4) : "";
    setAttr("IPv4Addresses",
            build("inet ", "IPv4Address information get failure.",
                  [&](const std::string&, const std::string& addr, const std::string& prefix) {
                      Json origin = isNicType ? getIPv4AddressOrigin(name, addr, prefix, lease4) : Json("Static");
                      return Json{{"Address", addr},
                                  {"SubnetMask", getMaskForNum(prefix)},
                                  {"AddressOrigin", origin},
                                  {"Gateway", getGatewayInfo(routes4, addr, prefix)}};
                  }));

    auto routes6 = getGatewayInfoByType(name, true);
    const std::string lease6 = isNicType ? getDHCPLeaseFile(name, DHCPV6) : "";
    setAttr("IPv6Addresses",
            build("inet6 ", "IPv6Address information get failure.",
                  [&](const std::string& line, const std::string& addr, const std::string& prefix) {
                      const std::string low = text::lower(lineAfterFirst(line));
                      std::string state = "Preferred";
                      // The first word found in this order wins, and a line with none of them
                      // counts as Preferred. A line marked both "tentative" and "dadfailed"
                      // therefore gives Tentative.
                      for (const char* st : {"Preferred", "Deprecated", "Tentative", "Failed"}) {
                          if (text::contains(low, text::lower(st))) {
                              state = st;
                              break;
                          }
                      }
                      std::string origin = isNicType ? getIPv6AddressOrigin(name, addr, line, lease6) : "Static";
                      return Json{{"Address", addr},
                                  {"PrefixLength", prefix},
                                  {"AddressOrigin", origin},
                                  {"AddressState", state},
                                  {"Gateway", getIPv6GatewayInfo(routes6, addr, prefix)}};
                  }));
}

// Linux allows 15 characters for an interface name. A leading "-" is refused because ip, route or
// ethtool would read it as an option, and slashes are left out because the name is also built into
// file paths.
bool Nic::isIfaceName(const std::string& name) {
    static const text::Regex re("[A-Za-z0-9_.:@-]{1,15}");
    return !name.empty() && name[0] != '-' && re.fullmatch(name).has_value();
}

void Nic::resetCachesForTest() {
    auto& c = caches();
    {
        std::lock_guard<std::mutex> g(c.nicCmdResultMutex);
        c.globalNicCmdResultDict.reset();
    }
    std::lock_guard<std::mutex> g(c.ipShowMutex);
    c.ipAddrShowInfoCache.clear();
}

}  // namespace Linux
