/*
 * Keeps port forwards running by driving an external control script and remembering what it
 * started. A request passes through setupService, which settles the network mode first and then
 * hands a start or stop to manageNetworkService; the script itself is run by executeManager, under
 * a time limit. Records, reserved listen ports and the daemon's details sit in one process-wide
 * state guarded by managerLock, which the start, stop and restart helpers expect their caller to
 * hold. The first successful start also launches a check thread, which ends by itself once no
 * record is left. stopAll ends that thread, and the thread stops the agent's own forwards on its
 * way out.
 */
#include "lib/Linux/cdev/NetworkService.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace Linux {

namespace {


// State shared by requests and the check thread. The atomics may be read without managerLock; the
// list, the port set, the port index, the daemon entry and the thread handle may not.
struct NsState {
    std::mutex managerLock;  // records, starts, stops, check passes
    std::vector<NetworkService::Record> serviceList;
    // Listen ports of the records in serviceList. Whatever adds or removes a record must update
    // both, or getFreePort skips a free port or offers one already given away.
    std::set<int> usedPortSet;
    // The port handed out last, not the next one: getFreePort adds one before it looks, so 8885
    // makes 8886 the first candidate.
    int listenPortIndex = 8885;
    // [process id, listen port, executable path] of cdev_agent
    std::optional<std::array<std::string, 3>> daemon;
    // Cleared by stopAll and set again only by resetForTest. While it is false a start can still
    // succeed, but it launches no check thread.
    std::atomic<bool> keepRunning{true};
    std::atomic<bool> threadRunning{false};
    std::thread checkThread;
    Interrupt stop;
    std::atomic<double> interval{5.0};
    // Used with endCv only to let stopAll wait for the end of the check thread; it guards no data.
    std::mutex endMutex;
    std::condition_variable endCv;
};

// Allocated once and never freed, so a check thread that stopAll had to detach cannot run into a
// destroyed static while the process exits.
NsState& nsSt() {
    static NsState* s = new NsState();
    return *s;
}

// Every protocol text other than "udp" yields the TCP relay.
std::string relayPath(const std::string& protocol) {
    return CommonMethods::joinRoot(std::string("bin/") + (protocol == "udp" ? "udp_relay" : "tcp_relay"));
}

// Digit text of at most five characters naming a port in 1-65535.
bool isPortText(const std::string& t) {
    // The length limit keeps the number small before it is converted; the range check is still
    // needed, since "70000" has five digits but is no port.
    auto v = t.size() <= 5 ? text::parseDigits(t) : std::nullopt;
    return v && *v >= 1 && *v <= 65535;
}

}  // namespace

Json NetworkService::Record::toJson() const {
    return Json::array({PID, LISTEN_PORT, FORWARD_PORT, REQUEST_PORT, EXE_FULL_PATH, PROTOCOL, MODE, IS_OLVU});
}

const MethodTable& NetworkService::methods() const {
    static const MethodTable t = MethodTable::inherit(::NetworkService::methods())
                                     .call("setupNtkService", &NetworkService::setupNtkServiceCall, 0, 4);
    return t;
}

// Brings a port into one spelling: 443, "443" and "0443" all become "443". popService compares
// request ports as text, so without this a stop could miss the record of a start that was written
// differently. Booleans, fractions and other types give nothing.
std::optional<std::string> NetworkService::portText(const Json& port) {
    if (port.is_number_integer() || port.is_number_unsigned()) {
        long long v = port.get<long long>();
        if (v >= 1 && v <= 65535) return std::to_string(v);
        return std::nullopt;
    }
    if (port.is_string()) {
        const std::string& t = port.get_ref<const std::string&>();
        if (isPortText(t)) return std::to_string(std::stoll(t));
    }
    return std::nullopt;
}

// Checks all four items before acting, so a bad one changes neither the mode nor a forward. Null
// items fall back to TCP, start, no port and no mode switch.
Json NetworkService::setupNtkServiceCall(const CallArgs& args) {
    const Json& tcp = args.item(0);
    const Json& stop = args.item(1);
    const Json& port = args.item(2);
    const Json& sw = args.item(3);
    // Only ever clears the flag, so one wrong item stays noted however many good ones follow.
    auto boolOr = [](const Json& v, bool dflt, bool* ok) {
        if (v.is_null()) return dflt;
        if (v.is_boolean()) return v.get<bool>();
        *ok = false;
        return dflt;
    };
    bool ok = true;
    bool isTcp = boolOr(tcp, true, &ok);
    bool isStop = boolOr(stop, false, &ok);
    std::optional<bool> toCdev;
    if (sw.is_boolean()) toCdev = sw.get<bool>();
    else if (!sw.is_null()) ok = false;
    if (!port.is_null() && !portText(port)) ok = false;
    if (!ok) {
        LOG_ERROR(logger(), text::format("Request of network service is invalid: %s.", text::pyRepr(Json::array({tcp, stop, port, sw})).c_str()));
        return pair(1, "Failed to manage network service.");
    }
    return setupService(isTcp, isStop, port, toCdev, false);
}

Json NetworkService::setupNtkService(bool isTcp, bool isStop, const Json& reqPort, std::optional<bool> switchToCdev,
                                     bool isOlvu) {
    return setupService(isTcp, isStop, reqPort, switchToCdev, isOlvu);
}

void NetworkService::stopNetworkService() { stopAll(); }

// A successful start answers with the listen port as text, a successful stop with an empty text. A
// null port asks for the mode switch alone and answers "OK".
Json NetworkService::setupService(bool isTcp, bool isStop, const Json& reqPort, std::optional<bool> switchToCdev,
                                  bool isOlvu) {
    LOG_INFO(logger(), text::format("Request port: %s, isStop: %s, isOlvu: %s", text::pyStr(reqPort).c_str(),
                                    isStop ? "True" : "False", isOlvu ? "True" : "False"));
    // Comes first because the resulting mode, the second item of the answer, is an argument of the
    // start or stop below.
    Json sw = switchNetworkMode(switchToCdev);
    if (sw[0] != 0) return pair(1, "Failed to switch network mode.");
    if (reqPort.is_null()) return pair(0, "OK");
    auto port = portText(reqPort);
    if (!port) {
        LOG_ERROR(logger(), text::format("Request port %s is invalid.", text::pyRepr(reqPort).c_str()));
        return pair(1, "Failed to manage network service.");
    }
    Json r = manageNetworkService(isStop ? "stop" : "start", *port, isTcp ? "tcp" : "udp", sw[1].get<std::string>(),
                                  isOlvu);
    if (r[0] != 0) return pair(1, "Failed to manage network service.");
    return r;
}

// Without a value the script is not run and the mode is simply "cdev". Otherwise a configured type
// of "usb" outranks the flag; for any other type true means "cdev" and false means "veth". A
// configuration that cannot be read is logged and treated as not set.
Json NetworkService::switchNetworkMode(std::optional<bool> switchToCdev) {
    if (!switchToCdev) return pair(0, "cdev");
    std::optional<std::string> type;
    try {
        type = CommonMethods::getConfigValue("Olvu_System", "Olvu_network_type");
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to read the network type: %s", e.what()));
    }
    std::string mode = (type && text::strip(*type) == "usb") ? "usb" : (*switchToCdev ? "cdev" : "veth");
    Json r = executeManager("switch", mode, "", "", "");
    if (r[0] != 0) {
        LOG_ERROR(logger(), text::format("Network mode switch to %s failed.", mode.c_str()));
        return r;
    }
    LOG_INFO(logger(), text::format("Network mode switch to %s successfully.", mode.c_str()));
    return pair(0, mode);
}

Json NetworkService::manageNetworkService(const std::string& action, const std::string& reqPort,
                                          const std::string& protocol, const std::string& mode, bool isOlvu) {
    auto& s = nsSt();
    // Held for the whole action, script runs included, so that a check pass never sees a forward
    // half started or half stopped. A request may therefore wait for a running pass to finish.
    std::lock_guard<std::mutex> g(s.managerLock);
    if (action == "start") {
        Json r = startService(reqPort, protocol, mode, isOlvu);
        if (r[0] == 0 && !s.threadRunning.load() && s.keepRunning.load()) {
            LOG_INFO(logger(), "Start check network service thread.");
            // Joining under managerLock cannot deadlock: a thread that left because the list was
            // empty cleared threadRunning under this lock and does not take it again.
            if (s.checkThread.joinable()) s.checkThread.join();  // ended on its own
            s.threadRunning = true;
            if (auto t = threads::tryStart(&NetworkService::checkNetworkServiceThread)) {
                s.checkThread = std::move(*t);
            } else {
                // Taken back so that the next successful start tries again to create the thread.
                s.threadRunning = false;
                LOG_ERROR(logger(), "Failed to start the check network service thread.");
            }
        }
        return r;
    }
    if (action == "stop") return stopService(reqPort, protocol, mode);
    LOG_ERROR(logger(), "Bad action while managing network service.");
    return pair(1, "");
}

// Replaces any record of the same request port and protocol, so there is at most one for each
// pair. The old record goes only after the script has succeeded; a failed start leaves it in
// place.
Json NetworkService::startService(const std::string& reqPort, const std::string& protocol, const std::string& mode,
                                  bool isOlvu) {
    auto& s = nsSt();
    std::vector<std::string> fields = tryStartService(reqPort, protocol, mode);
    if (fields.empty()) return pair(1, "");
    // Must come before the insert further down. If the forward already runs on 8886, this releases
    // 8886 and the insert reserves it again; the other way round the port would end up unreserved.
    popService(reqPort, protocol);
    // tryStartService lets through no fewer than four fields, so here there are exactly four:
    // process id, listen, forward and request port. The missing fifth, the executable path, is
    // derived from the protocol.
    if (fields.size() < 5) {
        LOG_INFO(logger(), "Network service is already running.");
        fields.resize(4);
        fields.push_back(relayPath(protocol));
    }
    Record r{fields[0], fields[1], fields[2], fields[3], fields[4], protocol, mode, isOlvu};
    s.serviceList.push_back(r);
    s.usedPortSet.insert(std::stoi(r.LISTEN_PORT));
    return pair(0, r.LISTEN_PORT);
}

// Returns at least four checked fields, or an empty list as the one sign of failure. With a given
// listenPort, as in a restart, each attempt asks for that same port; otherwise each attempt
// searches for a new one.
std::vector<std::string> NetworkService::tryStartService(const std::string& reqPort, const std::string& protocol,
                                                         const std::string& mode, const std::string& listenPort) {
    std::vector<std::string> fields;
    for (int i = 0; i < MAX_RETRY_COUNT; ++i) {
        std::string port = listenPort.empty() ? std::to_string(getFreePort()) : listenPort;
        Json r = executeManager("start", reqPort, protocol, mode, port);
        // A control script that hangs is not asked again.
        if (r[0] == MANAGER_TIMED_OUT) break;
        // Only a failing exit code leads to another attempt. An answer with code 0 ends the loop
        // even when its output is blank or malformed, and then counts as a failure.
        if (r[0] != 0) continue;
        fields = text::split(text::strip(r[1].get<std::string>()));
        // The record's process id and ports must be numbers; anything else is
        // a failed start, not a record.
        if (!fields.empty() && (fields.size() < 4 || !text::isDigits(fields[0]) || !isPortText(fields[1]) ||
                                !isPortText(fields[2]) || !isPortText(fields[3]))) {
            LOG_ERROR(logger(), text::format("Output of manager start is invalid: %s.",
                                             text::pyRepr(r[1]).c_str()));
            fields.clear();
        }
        break;
    }
    if (fields.empty())
        LOG_ERROR(logger(), text::format("Start %s server on request port %s failed.", protocol.c_str(), reqPort.c_str()));
    else
        LOG_INFO(logger(),
                 text::format("Start %s server on request port %s successfully.", protocol.c_str(), reqPort.c_str()));
    return fields;
}

namespace {

// Whether a TCP socket of this machine holds `port` (a bind to the wildcard
// address is refused then). No outside process: a port that is taken is
// skipped without asking "lsof".
std::mutex g_portCheckMutex;
// Guarded by g_portCheckMutex; while it is empty the real bind check is used.
std::function<bool(int)> g_portCheck;

bool portBoundOnMachine(int port);

// Copies the hook under the lock and calls it after the lock is released, so a slow check does not
// hold up setPortBoundCheckForTest.
bool portBound(int port) {
    std::function<bool(int)> check;
    {
        std::lock_guard<std::mutex> g(g_portCheckMutex);
        check = g_portCheck;
    }
    return check ? check(port) : portBoundOnMachine(port);
}

// Tries to bind without listening and closes the socket again. Only EADDRINUSE counts as taken;
// any other failure, such as a missing permission, reports the port as not held and leaves the
// decision to the next probe.
bool portBoundOnMachine(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    // On a machine without IPv6 sockets the check is made with IPv4 alone.
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    if (v6) {
        int off = 0;  // both families
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return rc != 0 && err == EADDRINUSE;
}

std::atomic<double> g_managerTimeoutForTest{0};

// Runs a command in a process group of its own, ended after `seconds`:
// the port probe ("lsof" looks at every open file of the machine and waits
// on each that a busy file system, a FUSE device or a network mount, does
// not answer, for 15 s at a time) and the control script. Nothing when it
// did not end in time.
std::optional<Json> runProbeWithin(const std::vector<std::string>& argv, double seconds) {
    // Shared by this call, the watcher thread and the child callback, each holding a reference. A
    // positive pid announces the child, anything else its end; once done is set the watcher no
    // longer sends a signal, as the process id could by then belong to another process.
    struct Watch {
        std::mutex m;
        int pid = 0;
        bool done = false;
        bool killed = false;
        Interrupt ended;
    };
    auto w = std::make_shared<Watch>();
    auto watcher = threads::tryStart([w, seconds] {
        // A wait cut short means that the command ended first, so there is nothing to kill.
        if (Clock::get()->waitFor(seconds, &w->ended)) return;
        std::lock_guard<std::mutex> g(w->m);
        // The child is reaped only after it reported its end (-1), which
        // takes this lock: the group is still the probe's own here.
        if (!w->done && w->pid > 0) {
            ::kill(-w->pid, SIGKILL);
            w->killed = true;
        }
    });
    Json r = CommandManage::execCommandInGroup(argv, [w](int pid) {
        std::lock_guard<std::mutex> g(w->m);
        if (pid > 0)
            w->pid = pid;
        else
            w->done = true;
    });
    {
        // Also covers a run for which the callback reported no end.
        std::lock_guard<std::mutex> g(w->m);
        w->done = true;
    }
    // Has to precede the join, which would otherwise last until the time limit even for a command
    // that finished at once.
    w->ended.trigger();
    if (watcher && watcher->joinable()) watcher->join();
    std::lock_guard<std::mutex> g(w->m);
    // The result of a killed command is dropped whatever it says, so the caller can tell a
    // time-out from an ordinary failure.
    if (w->killed) return std::nullopt;
    return r;
}

}  // namespace

void NetworkService::setPortBoundCheckForTest(std::function<bool(int)> check) {
    std::lock_guard<std::mutex> g(g_portCheckMutex);
    g_portCheck = std::move(check);
}

// Searches upwards from the port after the last one handed out and wraps from 65535 to 1024. With
// the index at 8885, 8886 reserved and 8887 bound by another program, it probes 8888; if lsof
// finds nothing there, 8888 is returned and the next search begins at 8889. The cheap checks come
// first, so that lsof runs only for ports that pass them.
int NetworkService::getFreePort() {
    auto& s = nsSt();
    int port = s.listenPortIndex;
    bool slowLogged = false;
    // The range holds 65535 - 1024 + 1 = 64512 ports, so the search ends after one full round and
    // one more step.
    for (int tries = 0; tries <= PORT_MAX - PORT_MIN + 1; ++tries) {
        port = port + 1;
        if (port > PORT_MAX) port = PORT_MIN;
        if (s.usedPortSet.count(port)) continue;
        if (portBound(port)) continue;  // taken: no probe needed
        auto r = runProbeWithin({"lsof", "-i", ":" + std::to_string(port)}, PORT_PROBE_SECONDS);
        if (!r) {
            // The probe hung: the bind check above found the port free.
            if (!slowLogged)
                LOG_WARNING(logger(), text::format("lsof did not answer within %.0f s; port %d is taken as free.",
                                                   PORT_PROBE_SECONDS, port));
            slowLogged = true;
            break;
        }
        // lsof exits with 0 when it has found an open socket on the port.
        if ((*r)[0] == 0) continue;  // something uses it
        break;
    }
    // Stored before anyone knows whether the start will work, so a retry moves on to the next port
    // instead of repeating this one.
    s.listenPortIndex = port;
    return port;
}

// Runs the script even when there is no record, so a forward unknown to this process can be
// stopped too. The record is dropped before the script runs and stays dropped if the script fails.
// Blank output still counts as success: nothing was running.
Json NetworkService::stopService(const std::string& reqPort, const std::string& protocol, const std::string& mode) {
    if (!popService(reqPort, protocol))
        LOG_INFO(logger(), text::format("No such %s server on request port %s in service list.", protocol.c_str(),
                                        reqPort.c_str()));
    Json r = executeManager("stop", reqPort, protocol, mode, "");
    if (r[0] != 0) {
        LOG_ERROR(logger(),
                  text::format("Stop %s server on request port %s failed.", protocol.c_str(), reqPort.c_str()));
        return pair(1, "");
    }
    if (text::strip(r[1].get<std::string>()).empty())
        LOG_INFO(logger(), text::format("No such %s server is running on port %s.", protocol.c_str(), reqPort.c_str()));
    else
        LOG_INFO(logger(),
                 text::format("Stop %s server on request port %s successfully.", protocol.c_str(), reqPort.c_str()));
    return pair(0, "");
}

// Matches request port and protocol together, since TCP and UDP forwards of one port are separate
// records. Also releases the listen port.
std::optional<NetworkService::Record> NetworkService::popService(const std::string& reqPort,
                                                                 const std::string& protocol) {
    auto& s = nsSt();
    for (auto it = s.serviceList.begin(); it != s.serviceList.end(); ++it) {
        if (it->REQUEST_PORT == reqPort && it->PROTOCOL == protocol) {
            // Copied because the erase destroys the element.
            Record r = *it;
            s.serviceList.erase(it);
            if (text::isDigits(r.LISTEN_PORT)) s.usedPortSet.erase(std::stoi(r.LISTEN_PORT));
            return r;
        }
    }
    return std::nullopt;
}

// Takes the record by value on purpose: checkPass passes the front element of serviceList, and
// stopService erases that element before its fields are used again. The listen port is kept, so
// users of the forward need not learn a new one. After a failure the record stays out of the list.
bool NetworkService::restartService(Record record) {
    auto& s = nsSt();
    // The result is ignored, since the relay may already be dead and the start is to be tried
    // either way.
    stopService(record.REQUEST_PORT, record.PROTOCOL, record.MODE);
    auto fields = tryStartService(record.REQUEST_PORT, record.PROTOCOL, record.MODE, record.LISTEN_PORT);
    if (fields.empty()) {
        LOG_ERROR(logger(), text::format("Restart %s server on request port %s and listen port %s failed.",
                                         record.PROTOCOL.c_str(), record.REQUEST_PORT.c_str(),
                                         record.LISTEN_PORT.c_str()));
        return false;
    }
    // Only the process id and the daemon's port can change here; the record keeps its other fields
    // and moves to the end of the list.
    record.PID = fields[0];
    record.FORWARD_PORT = fields[2];
    s.serviceList.push_back(record);
    s.usedPortSet.insert(std::stoi(record.LISTEN_PORT));
    LOG_INFO(logger(), text::format("Restart %s server on request port %s and listen port %s successfully.",
                                    record.PROTOCOL.c_str(), record.REQUEST_PORT.c_str(), record.LISTEN_PORT.c_str()));
    return true;
}

// Comparing the executable, not just the process id, catches an id that was reused by another
// program. A vanished process has no readable link and fails as well, and so does one whose binary
// was deleted, because Linux then adds " (deleted)" to the link's target.
bool NetworkService::checkServiceProcess(const std::string& pid, const std::string& path) {
    if (text::isDigits(pid)) {
        std::error_code ec;
        // The forwarders are processes this agent started on this machine:
        // their entries are the machine's own even when the host paths come
        // from another tree (a demo run), so this is not a host path.
        auto target = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
        if (!ec && text::strip(target.string()) == path) return true;
    }
    LOG_ERROR(logger(), text::format("Check service process failed: %s %s.", pid.c_str(), path.c_str()));
    return false;
}

// Answers with the exit code and the output: 1 if the script does not exist, MANAGER_TIMED_OUT if
// it had to be ended. Arguments that an action does not use are passed as empty texts, so the
// others keep their positions.
Json NetworkService::executeManager(const std::string& action, const std::string& reqPort, const std::string& protocol,
                                    const std::string& mode, const std::string& listenPort) {
    std::string path = CommonMethods::joinRoot(MANAGER_PATH);
    if (::access(path.c_str(), F_OK) != 0) {
        LOG_ERROR(logger(), text::format("%s not found.", path.c_str()));
        return pair(1, "");
    }
    // In a process group of its own, ended after its time-out; what it
    // leaves running (the daemon, the relays) detaches from that group.
    const double testLimit = g_managerTimeoutForTest.load();
    const double limit = testLimit > 0 ? testLimit : MANAGER_TIMEOUT_SECONDS;
    auto ran = runProbeWithin({path, action, reqPort, protocol, mode, listenPort}, limit);
    if (!ran) {
        LOG_ERROR(logger(), text::format("manager %s %s %s %s %s did not end within %g s and was ended.",
                                         action.c_str(), reqPort.c_str(), protocol.c_str(), mode.c_str(),
                                         listenPort.c_str(), limit));
        return pair(MANAGER_TIMED_OUT, "");
    }
    Json r = *ran;
    if (r[0] != 0)
        LOG_DEBUG(logger(), text::format("Failed to execute manager %s %s %s %s %s: %s.", action.c_str(),
                                         reqPort.c_str(), protocol.c_str(), mode.c_str(), listenPort.c_str(),
                                         text::pyStr(r[1]).c_str()));
    return r;
}

bool NetworkService::findDaemon() {
    auto& s = nsSt();
    Json r = executeManager("list", "", "", "", "");
    if (r[0] != 0) {
        LOG_ERROR(logger(), "Failed to execute manager list.");
        return false;
    }
    auto lines = text::splitLines(text::strip(r[1].get<std::string>()));
    // The first line is skipped unread. A later line such as "cdev_agent 812 9000" yields process
    // id 812 and port 9000; the executable path is not taken from the output.
    for (size_t i = 1; i < lines.size(); ++i) {
        auto f = text::split(lines[i]);
        if (f.size() >= 3 && f[0] == "cdev_agent") {
            s.daemon = std::array<std::string, 3>{f[1], f[2], CommonMethods::joinRoot("bin/cdev_agent")};
            LOG_INFO(logger(), text::format("Cdev_agent info: %s",
                                            text::pyRepr(Json::array({f[1], f[2], (*s.daemon)[2]})).c_str()));
            return true;
        }
    }
    LOG_ERROR(logger(), "Set cdev_agent info failed.");
    return false;
}

// One check pass under managerLock; false when the check failed.
bool NetworkService::checkPass() {
    // The daemon is settled first because each relay is then compared with its port. Past that
    // block s.daemon is set, which the loop relies on.
    auto& s = nsSt();
    bool daemonOk = s.daemon && checkServiceProcess((*s.daemon)[0], (*s.daemon)[2]);
    if (!daemonOk) {
        s.daemon.reset();
        if (!findDaemon()) {
            // With no daemon listed, one forward is started anew through the script, and the list
            // is then read again to see whether the daemon came up with it.
            if (!s.serviceList.empty() && !restartService(s.serviceList.front()))
                LOG_ERROR(logger(), "Restart cdev_agent failed.");
            if (!findDaemon()) {
                LOG_ERROR(logger(), "Check cdev_agent failed.");
                return false;
            }
        }
    }
    // Walks a copy because restartService erases from and appends to the list.
    std::vector<Record> copy = s.serviceList;
    for (const auto& rec : copy) {
        // A live relay can still be stale: if the daemon now uses port 9001 and the record says
        // 9000, the relay is restarted.
        bool fine = checkServiceProcess(rec.PID, rec.EXE_FULL_PATH) && rec.FORWARD_PORT == (*s.daemon)[1];
        if (fine) continue;
        // Only a forward of the agent's own fails the pass; any other that cannot be restarted
        // drops out of the list and the pass goes on.
        if (!restartService(rec) && rec.IS_OLVU) return false;
    }
    return true;
}

void NetworkService::checkNetworkServiceThread() {
    auto& s = nsSt();
    bool endedEmpty = false;
    while (s.keepRunning.load()) {
        // Waits without managerLock so that requests get through; stopAll cuts the wait short
        // through the interrupt.
        Clock::get()->waitFor(s.interval.load(), &s.stop);
        if (!s.keepRunning.load()) break;
        std::lock_guard<std::mutex> g(s.managerLock);
        try {
            if (s.serviceList.empty()) {
                s.daemon.reset();
                // The decision to leave and the clearing of threadRunning happen under one hold of
                // managerLock. A start that comes next therefore sees that no thread runs and
                // launches a new one, so its record is not left unchecked.
                endedEmpty = true;
                s.threadRunning = false;
                break;
            }
            if (!checkPass()) {
                LOG_ERROR(logger(), "Stop Olvu network service, restart Monitor.");
                // Every relay this process started is stopped before its
                // record goes, so none runs on unsupervised.
                LOG_INFO(logger(), "Stop Olvu network service.");
                // A copy again, since stopService removes records from the list. With the list
                // empty, the next round ends the thread.
                std::vector<Record> copy = s.serviceList;
                for (const auto& rec : copy) stopService(rec.REQUEST_PORT, rec.PROTOCOL, rec.MODE);
                LOG_INFO(logger(), text::format("Set Monitor restart flag: %s", "True"));
                BaseLibAdapter::setRestartMonitorInfo(true);
                s.serviceList.clear();
            }
        } catch (const std::exception& e) {
            // An exception that left the thread function would terminate the process; here it
            // costs one pass.
            LOG_ERROR(logger(), text::format("Check network service thread error: %s", e.what()));
        } catch (...) {
            LOG_ERROR(logger(), "Check network service thread error: unknown");
        }
    }
    // Reached with the flag unset only when stopAll asked for the end. The agent's own forwards
    // are stopped; the others are left running.
    if (!endedEmpty) {
        try {
            std::lock_guard<std::mutex> g(s.managerLock);
            std::vector<Record> copy = s.serviceList;
            for (const auto& rec : copy)
                if (rec.IS_OLVU) stopService(rec.REQUEST_PORT, rec.PROTOCOL, rec.MODE);
            s.threadRunning = false;
        } catch (...) {
            // Cleared on failure too, or stopAll would wait its full time for a thread that is
            // about to end.
            s.threadRunning = false;
            LOG_ERROR(logger(), "Check network service thread error: failed to stop the forwards");
        }
    }
    // threadRunning changes without this mutex. Taking it before the notify ensures that stopAll
    // has either seen the new value or is already waiting, so the wake-up is not lost.
    std::lock_guard<std::mutex> g(s.endMutex);
    s.endCv.notify_all();
}

void NetworkService::stopAll() {
    auto& s = nsSt();
    LOG_INFO(logger(), "Stop network service thread.");
    // Set before the trigger, so that the woken thread finds it false and leaves.
    s.keepRunning = false;
    s.stop.trigger();
    std::thread t;
    {
        // The lock is released again before the wait below, because the check thread needs it to
        // finish. Moving the handle out also means that a second call finds nothing to join and
        // returns.
        std::lock_guard<std::mutex> g(s.managerLock);
        t = std::move(s.checkThread);
    }
    if (!t.joinable()) {
        LOG_INFO(logger(), "Check network service thread isn't running.");
        return;
    }
    {
        std::unique_lock<std::mutex> lk(s.endMutex);
        s.endCv.wait_for(lk, std::chrono::seconds(10), [&] { return !s.threadRunning.load(); });
    }
    // Once threadRunning is false the thread has at most its final notify left, so the join is
    // short.
    if (!s.threadRunning.load()) t.join();
    else t.detach();  // its state lives for the process
}

void NetworkService::resetForTest() {
    auto& s = nsSt();
    // Runs before the lock is taken, since stopAll locks managerLock itself and the mutex is not
    // recursive.
    stopAll();
    std::lock_guard<std::mutex> g(s.managerLock);
    s.serviceList.clear();
    s.usedPortSet.clear();
    s.listenPortIndex = 8885;
    s.daemon.reset();
    s.keepRunning = true;
    s.stop.reset();
    s.interval = 5.0;
}

Json NetworkService::serviceListForTest() {
    auto& s = nsSt();
    std::lock_guard<std::mutex> g(s.managerLock);
    Json a = Json::array();
    for (const auto& r : s.serviceList) a.push_back(r.toJson());
    return a;
}

std::vector<int> NetworkService::usedPortsForTest() {
    auto& s = nsSt();
    std::lock_guard<std::mutex> g(s.managerLock);
    return {s.usedPortSet.begin(), s.usedPortSet.end()};
}

// The next search begins at the port after this one.
void NetworkService::setListenPortIndexForTest(int port) {
    std::lock_guard<std::mutex> g(nsSt().managerLock);
    nsSt().listenPortIndex = port;
}

// Takes effect with the next wait of the check thread; a wait already running keeps its length.
void NetworkService::setCheckIntervalForTest(double seconds) { nsSt().interval = seconds; }
void NetworkService::setManagerTimeoutForTest(double seconds) { g_managerTimeoutForTest = seconds; }
bool NetworkService::checkThreadRunning() { return nsSt().threadRunning.load(); }

// Null until a check has found the daemon, and again after the check thread has ended for lack of
// records.
Json NetworkService::daemonRecordForTest() {
    std::lock_guard<std::mutex> g(nsSt().managerLock);
    if (!nsSt().daemon) return nullptr;
    return Json::array({(*nsSt().daemon)[0], (*nsSt().daemon)[1], (*nsSt().daemon)[2]});
}

}  // namespace Linux

void registerNetworkServiceClasses(ClassRegistry& registry) {
    registry.add<Linux::NetworkService>("lib.Linux.cdev.NetworkService.NetworkService");
}
