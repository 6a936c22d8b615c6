/*
 * Answers requests for a port's traffic counters and rates on Linux, and logs its error counters
 * when they change. All objects share one StatsState, so a request often reads tables that an
 * earlier one filled. getDynamicInfo refreshes the link-up and bandwidth tables when they are too
 * old, rereads old sysfs counters and copies the results into the object's attributes.
 * getStatisticsInfo works apart from that: it watches the link and either records once or starts a
 * detached thread that records repeatedly. Locks are taken in the order `bandwidth`, then `m`;
 * `statistics` is held with neither.
 */
#include "lib/Linux/nic/PortStatistics.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace Linux {

namespace {


const char* const PLATFORM_PREFIX = "0000:ff:00.0_0000:ff:00.";
const char* const NET_DIR = "/sys/class/net/";
const double COUNTER_MAX_AGE = 60.0;

using Key = std::pair<std::string, std::string>;  // (port id, VLAN id or "")

// Class-wide tables. Each is read and written under `m` except the
// bandwidth table and the link-up table, which the refresh replaces under
// `bandwidth` (the request path reads them under `m` as well).
struct StatsState {
    std::mutex bandwidth;  // held for a whole refresh
    std::mutex m;
    std::optional<double> interval;
    std::optional<double> lastRefresh;
    Json bandwidthTable = Json::object();
    Json linkUpTable = Json::object();
    // When the counters of a port or VLAN were last read with success. A failed read stores no
    // time, so the next request tries again.
    std::map<Key, double> counterReadTimes;
    std::map<Key, std::string> nameCache;
    // Keyed by interface name, unlike the two maps above, so a request goes through nameCache to
    // find its counters.
    std::map<std::string, Json> counterCache;
    // error-counter log
    std::mutex statistics;
    std::map<std::string, Json> loggedCounters;
    std::map<std::string, std::string> linkTable;
    // One entry per interface. `remaining` counts the records still to make, and `running` tells
    // that a thread is at work, so that an interface has at most one.
    struct Burst {
        int remaining = 0;
        bool running = false;
    };
    std::map<std::string, Burst> bursts;
    std::optional<std::vector<std::string>> loggedFiles;
    std::optional<int> burstLength;
};

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<StatsState>& statePtr() {
    static std::shared_ptr<StatsState> s = std::make_shared<StatsState>();
    return s;
}
// Burst threads hold the state they started with, so a reset never pulls
// it from under them.
std::shared_ptr<StatsState> statsState() {
    std::lock_guard<std::mutex> g(stateMutex());
    return statePtr();
}

// Turns 100 and "100" into the same key, so both forms share one cache entry. Anything else, null
// included, gives "", which stands for the port itself.
std::string vlanKey(const Json& vlanId) {
    if (vlanId.is_string()) return vlanId.get<std::string>();
    if (vlanId.is_number_integer()) return std::to_string(vlanId.get<long long>());
    return "";
}

Json readCounter(const std::string& dir, const std::string& file) {
    auto content = ::BaseLibClass::getFileContent(HostPath::get(dir + file), false);
    const std::string text = content ? text::strip(*content) : "";
    if (text::isDigits(text)) {
        if (auto n = text::parseInt(text)) return *n;
    }
    libLog().debug("Invalid information: '" + file + ": " + (content ? *content : "None") + "'.");
    return nullptr;
}

// The interface of a VLAN of `portName` from /proc/net/vlan/config.
std::optional<std::string> vlanInterface(const std::string& portName, const std::string& vlanId) {
    auto text = ::BaseLibClass::getFileContent(HostPath::get("/proc/net/vlan/config"), false);
    if (!text) return std::nullopt;
    // A config line looks like `eth0.100 | 100 | eth0`. The id must fill its column and the port
    // name must end the line, so id 10 does not match 100 and port eth1 does not match eth10.
    // Names are escaped because a dot in them would match any character.
    const std::string pattern = "\\|\\s*" + text::Regex::escape(vlanId) + "\\s*\\|\\s*" + text::Regex::escape(portName) + "\\s*$";
    const text::Regex re(pattern);
    for (const auto& line : text::splitLines(*text)) {
        if (!re.search(line)) continue;
        if (text::startsWith(line, "|")) {
            libLog().debug("VLAN config file is exception.");
            return std::nullopt;
        }
        return text::strip(line.substr(0, line.find('|')));
    }
    return std::nullopt;
}

// Loads one half of the settings per call: the refresh interval, or with forLog the file list and
// burst length. It takes no lock, so the caller must hold `m` for the first half and `statistics`
// for the second. On failure the optionals stay empty and the next call tries again.
bool loadLibSettings(StatsState& s, bool forLog) {
    const Json cfg = BaseLibClass::loadLibConfigInfo();
    if (!cfg.is_object() || cfg.empty()) {
        libLog().debug("Fail to get lib config information.");
        return false;
    }
    if (!forLog) {
        const Json v = cfg.value("refreshInterval", Json(2));
        s.interval = v.is_number() ? v.get<double>() : 2.0;
        return true;
    }
    const Json files = cfg.value("nicErrorFile", Json(nullptr));
    if (!files.is_array()) {
        libLog().debug("Fail to get nicErrorFile list.");
        return false;
    }
    std::vector<std::string> list;
    for (const auto& f : files)
        if (f.is_string() && Linux::Nic::isIfaceName(f.get<std::string>())) list.push_back(f.get<std::string>());
    s.loggedFiles = list;
    const Json n = cfg.value("maxRetryNum", Json(10));
    s.burstLength = n.is_number_integer() ? static_cast<int>(n.get<long long>()) : 10;
    return true;
}

// Receive and transmit bytes of a /proc/net/dev line (fields 1 and 9).
std::optional<std::pair<long long, long long>> lineBytes(const std::string& line) {
    // The number may follow the colon without a space, as in `eth0:500`, so the name is cut off
    // first and put back as field 0. The receive bytes are then field 1 and the transmit bytes,
    // after eight receive columns, field 9.
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto fields = text::split(line.substr(colon + 1));
    fields.insert(fields.begin(), line.substr(0, colon + 1));
    if (fields.size() < 10) return std::nullopt;
    auto rx = text::parseInt(fields[1]);
    auto tx = text::parseInt(fields[9]);
    if (!rx || !tx) return std::nullopt;
    return std::make_pair(*rx, *tx);
}

}  // namespace

PortStatistics::PortStatistics() = default;

const MethodTable& PortStatistics::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &PortStatistics::getAllInfo, 1, 2)
                                     .read("getDynamicInfo", &PortStatistics::getDynamicInfo, 1, 2)
                                     .read("getStatisticsInfo", &PortStatistics::getStatisticsInfo, 1, 2);
    return t;
}

// Decides from the form of the id and from sysfs. A single address must exist under PCI_PATH; with
// two, as in `0000:02:00.0_0000:03:00.0`, the second is the port and the first must be a parent in
// its resolved path. Other numbers of parts are refused.
bool PortStatistics::checkPhysicalType(const std::string& id) {
    if (text::startsWith(id, PLATFORM_PREFIX)) return Linux::Nic::isPortId(id);
    const auto parts = text::split(id, "_");
    for (const auto& p : parts)
        if (!isPciAddress(p)) return false;
    std::string dir;
    if (parts.size() == 1) {
        dir = std::string(PCI_PATH) + parts[0];
        if (!pathExists(dir)) return false;
    } else if (parts.size() == 2) {
        dir = std::string(PCI_PATH) + parts[1];
        if (!pathExists(std::string(PCI_PATH) + parts[0]) || !pathExists(dir)) return false;
        auto resolved = realPath(dir);
        if (!resolved || !text::contains(*resolved, "/" + parts[0] + "/")) return false;
    } else {
        return false;
    }
    // Two signs mark a virtual function: a driver name ending in `vf`, such as ixgbevf, or a
    // physfn link, which the kernel gives a virtual function to point at its physical one. A
    // device without a driver is judged by the link alone.
    if (auto drv = realPath(dir + "/driver")) {
        const std::string base = drv->substr(drv->rfind('/') + 1);
        if (text::endsWith(base, "vf")) return false;
    }
    return !pathExists(dir + "/physfn");
}

Json PortStatistics::getAllInfo(const CallArgs& args) {
    const Json& id = args.item(0);
    if (!id.is_string() || !checkPhysicalType(id.get<std::string>())) return nullptr;
    return getDynamicInfo(args);
}

Json PortStatistics::getDynamicInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return nullptr;
    const std::string id = idJson.get<std::string>();
    const Json vlanId = args.item(1);
    auto s = statsState();
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->interval && !loadLibSettings(*s, false)) return nullptr;
    }
    {
        // Requests that arrive during a refresh wait here, then find the new lastRefresh and skip
        // their own. With an interval of 2, a refresh ending at 10.0 serves requests until 12.0,
        // and one at 12.1 starts the next.
        std::lock_guard<std::mutex> g(s->bandwidth);
        const double now = Clock::get()->monotonic();
        if (!s->lastRefresh || now - *s->lastRefresh > *s->interval) {
            // Set before the call, so that a refresh that gives up early also waits out the
            // interval. A complete one sets it again at its end.
            s->lastRefresh = now;
            setBandwidthUsageDict();
        }
    }
    Key key{id, vlanKey(vlanId)};
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->linkUpTable.contains(id)) return nullptr;
        if (s->bandwidthTable.contains(id))
            for (const char* k : {"RxSpeedMbps", "TxSpeedMbps", "BandwidthUsage"})
                setAttr(k, s->bandwidthTable[id].value(k, Json(nullptr)));
    }
    bool due;
    {
        std::lock_guard<std::mutex> g(s->m);
        auto it = s->counterReadTimes.find(key);
        due = it == s->counterReadTimes.end() || Clock::get()->monotonic() - it->second > COUNTER_MAX_AGE;
    }
    if (due) {
        auto [exists, read] = setInfoDict(id, vlanId, counterFiles(), true);
        if (!exists) return resourceNotExist();
        if (!read) return nullptr;
        std::lock_guard<std::mutex> g(s->m);
        s->counterReadTimes[key] = Clock::get()->monotonic();
    }
    std::lock_guard<std::mutex> g(s->m);
    auto n = s->nameCache.find(key);
    const Json name = n == s->nameCache.end() ? Json(nullptr) : Json(n->second);
    setAttr("Name", name);
    Json counters = Json::object();
    if (name.is_string()) {
        auto c = s->counterCache.find(name.get<std::string>());
        if (c != s->counterCache.end()) counters = c->second;
    }
    fillCounters(counters);
    setAttr("NICName", name);
    return nullptr;
}

std::pair<bool, bool> PortStatistics::setInfoDict(const std::string& id, const Json& vlanId,
                                                  const std::vector<std::string>& files, bool forRequest) {
    auto portName = Linux::Nic::getNicNameByBDF(id);
    if (!portName) {
        // A port with no interface name still exists if the cached port list holds its id; its
        // counters just cannot be read.
        auto cached = LibAdapter::getExistResource("Nic", "items");
        bool listed = false;
        if (cached && cached->is_array())
            for (const auto& i : *cached) listed = listed || i == id;
        return {listed, false};
    }
    std::string name = *portName;
    const std::string vlan = vlanKey(vlanId);
    if (!vlan.empty()) {
        auto v = vlanInterface(*portName, vlan);
        if (!v) return {false, false};
        name = *v;
    }
    if (!Linux::Nic::isIfaceName(name)) return {false, false};
    auto s = statsState();
    {
        std::lock_guard<std::mutex> g(s->m);
        s->nameCache[{id, vlan}] = name;
    }
    const std::string dir = std::string(NET_DIR) + name + "/statistics/";
    if (files.empty() || !pathExists(dir)) return {true, false};
    Json counters = Json::object();
    for (const auto& f : files) counters[f] = readCounter(dir, f);
    counters_ = counters;
    if (forRequest) {
        std::lock_guard<std::mutex> g(s->m);
        s->counterCache[name] = counters;
    }
    return {true, true};
}

// The caller must hold `bandwidth`, so that two refreshes do not overlap. The new tables are built
// in locals and `m` is taken just for the swaps, so the one-second wait below does not block
// readers of `m`.
void PortStatistics::setBandwidthUsageDict() {
    auto s = statsState();
    // Link-up table: physical ports whose link is up.
    Json linkUp = Json::object();
    std::vector<std::string> names;
    for (const auto& [portId, ifName] : Linux::Nic::getBdfNicNameDict()) {
        Json info = {{"Name", nullptr}, {"LinkStatus", nullptr}, {"PortType", nullptr}, {"SpeedMbps", nullptr}};
        getNicInfo(portId, info);
        if (!info["Name"].is_string() || info["LinkStatus"] != ::Nic::nicLinkUp || info["PortType"] != "Physical")
            continue;
        if (!Linux::Nic::isIfaceName(info["Name"].get<std::string>())) continue;
        linkUp[portId] = info;
        names.push_back(text::Regex::escape(info["Name"].get<std::string>()));
    }
    {
        std::lock_guard<std::mutex> g(s->m);
        s->linkUpTable = linkUp;
    }
    // With no port up the old bandwidth table stays, but requests check the link-up table first
    // and do not reach it.
    if (names.empty()) return;
    // Two samples one second apart.
    const std::vector<std::string> argv = {"grep", "-E", text::join(names, "|"), HostPath::get("/proc/net/dev")};
    const double t1 = Clock::get()->monotonic();
    const Json first = execCommand(argv);
    Clock::get()->waitFor(1.0);
    const double t2 = Clock::get()->monotonic();
    const Json second = execCommand(argv);
    if (first[0] != 0 || second[0] != 0) return;
    const auto lines1 = text::splitLines(first[1].get<std::string>());
    const auto lines2 = text::splitLines(second[1].get<std::string>());
    const double elapsed = t2 - t1;
    if (lines1.empty() || lines2.empty() || elapsed <= 0) return;
    const auto nameToId = Linux::Nic::getNicName2BdfDict();
    Json table = Json::object();
    for (size_t i = 0; i < std::min(lines1.size(), lines2.size()); ++i) {
        const std::string name = text::strip(lines1[i].substr(0, lines1[i].find(':')));
        auto idIt = nameToId.find(name);
        if (idIt == nameToId.end()) continue;
        // Lines are paired by position, so an interface that came or went between the samples can
        // shift them. A pair with different names is skipped.
        if (text::strip(lines2[i].substr(0, lines2[i].find(':'))) != name) continue;
        auto b1 = lineBytes(lines1[i]);
        auto b2 = lineBytes(lines2[i]);
        if (!b1 || !b2) {
            libLog().error("Fail to getNicBytes: " + name + ".");
            continue;
        }
        const std::string& id = idIt->second;
        const bool known = linkUp.contains(id);
        const Json speed = known ? linkUp[id]["SpeedMbps"] : Json(nullptr);
        table[id] = bandwidthEntry(b2->first - b1->first, b2->second - b1->second, elapsed, speed, known);
    }
    std::lock_guard<std::mutex> g(s->m);
    s->bandwidthTable = table;
    s->lastRefresh = Clock::get()->monotonic();
}

Json PortStatistics::getStatisticsInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return nullptr;
    const std::string id = idJson.get<std::string>();
    if (!checkPhysicalType(id)) return nullptr;
    auto s = statsState();
    {
        std::lock_guard<std::mutex> g(s->statistics);
        if ((!s->loggedFiles || !s->burstLength) && !loadLibSettings(*s, true)) return nullptr;
    }
    auto name = Linux::Nic::getNicNameByBDF(id);
    if (!name || !Linux::Nic::isIfaceName(*name)) return nullptr;
    if (args.item(1).is_null()) {
        auto carrier = getFileContent(HostPath::get(std::string(NET_DIR) + *name + "/carrier"), false);
        const std::string link = carrier && text::strip(*carrier) == "1" ? "LinkUp" : "LinkDown";
        bool startBurst = false;
        {
            std::lock_guard<std::mutex> g(s->statistics);
            // The first sight of an interface is not a change, as there is no earlier state to
            // compare with, so it gets a single record.
            auto prev = s->linkTable.find(*name);
            const bool changed = prev != s->linkTable.end() && prev->second != link;
            s->linkTable[*name] = link;
            auto& burst = s->bursts[*name];
            if (changed) {
                // A change during a burst refills its count instead of starting a second thread.
                // With a burst length of 10 and 4 records left, the count goes back to 10.
                burst.remaining = *s->burstLength;
                if (!burst.running) {
                    burst.running = true;
                    startBurst = true;
                }
            } else if (burst.running) {
                return nullptr;
            }
            if (changed && !startBurst) return nullptr;
        }
        if (startBurst) {
            const std::string iface = *name;
            // The thread holds copies of the id and name and a share of the state, but not this
            // object, which may be gone before the burst ends.
            const bool started = threads::tryStartDetached([s, id, iface] {
                for (;;) {
                    try {
                        {
                            std::lock_guard<std::mutex> g(s->statistics);
                            auto& burst = s->bursts[iface];
                            // The check and the clearing of `running` happen under the lock that
                            // the request path uses, so a link change either refills the count in
                            // time or finds no burst and starts one.
                            if (burst.remaining <= 0) {
                                burst.running = false;
                                return;
                            }
                        }
                        recordStatisticsInfo(id, iface);
                    } catch (const std::exception& e) {
                        libLog().error(std::string("statisticsThread: ") + e.what());
                    }
                    {
                        std::lock_guard<std::mutex> g(s->statistics);
                        // Reached after an exception too, so a port that keeps failing still ends
                        // its burst.
                        s->bursts[iface].remaining -= 1;
                    }
                    Clock::get()->waitFor(1.0);
                }
            });
            if (!started) {
                // No burst runs: the next change of the link may start one.
                std::lock_guard<std::mutex> g(s->statistics);
                s->bursts[iface].running = false;
                libLog().error("statisticsThread: no thread could be started.");
            }
            return nullptr;
        }
    }
    recordStatisticsInfo(id, *name);
    return nullptr;
}

void PortStatistics::recordStatisticsInfo(const std::string& id, const std::string& name) {
    auto s = statsState();
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> g(s->statistics);
        if (s->loggedFiles) files = *s->loggedFiles;
    }
    // A reader of its own keeps counters_ from being shared between threads, and `false` keeps the
    // reading out of the request cache.
    PortStatistics reader;
    auto [exists, read] = reader.setInfoDict(id, nullptr, files, false);
    if (!exists || !read) return;
    std::lock_guard<std::mutex> g(s->statistics);
    auto it = s->loggedCounters.find(name);
    // The first reading of an interface is logged, having nothing to equal. Log line and table
    // change under one lock, so the order of the log matches the stored state.
    if (it != s->loggedCounters.end() && it->second == reader.counters_) return;
    Logger::getNicErrorLogger().info(counterLogLine(name, files, reader.counters_));
    s->loggedCounters[name] = reader.counters_;
}

void PortStatistics::resetStatisticsStateForTest() {
    std::lock_guard<std::mutex> g(stateMutex());
    statePtr() = std::make_shared<StatsState>();
}

}  // namespace Linux

void registerNicStatisticsClasses(ClassRegistry& registry) {
    registry.add("lib.Linux.nic.PortStatistics.Statistics",
                 [] { return std::make_shared<Linux::PortStatistics>(); });
}
