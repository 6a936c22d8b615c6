/*
 * Runs an "ip monitor" child on a worker thread and turns its output into refresh requests per
 * interface. start looks up the timer actions, ends an earlier thread, probes the tool and
 * launches readLoop, which restarts a child that ends and sends one event for each line that names
 * an interface. The events come back through handleEvent, which marks timer actions and raises NIC
 * flags. actionMutex_ guards the actions, childMutex_ the pointer to the current child, and the
 * mutex inside Child its pid and descriptor; no two of them are held together here.
 */
#include "lib/Linux/eventMonitor/IPMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "bin/TimerAction.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/nic/Nic.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/text/Utf8.h"

namespace evmon {

namespace {


bool hasName(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

IPMonitor& IPMonitor::instance() {
    static IPMonitor* m = new IPMonitor;  // its thread may run until the process ends
    return *m;
}

void IPMonitor::initAction() {
    std::lock_guard<std::mutex> g(actionMutex_);
    NicAction = lookupAction("Nic", "Nic_Dynamic");
    NicVlanAction = lookupAction("Nic", "NicVlan_Dynamic");
    TeamAction = lookupAction("Nic", "Team_Dynamic");
    TeamVlanAction = lookupAction("Nic", "TeamVlan_Dynamic");
    BridgeAction = lookupAction("Nic", "Bridge_Dynamic");
    BridgeVlanAction = lookupAction("Nic", "BridgeVlan_Dynamic");
    IBAction = lookupAction("Infiniband", "Infiniband_Dynamic");
    ActionList = {NicAction, NicVlanAction, TeamAction, TeamVlanAction, BridgeAction, BridgeVlanAction, IBAction};
}

std::vector<ActionPtr> IPMonitor::actionList() const {
    std::lock_guard<std::mutex> g(actionMutex_);
    return ActionList;
}

bool IPMonitor::checkIpMonitorEnable() {
    Json ret = CommandManage::execCommand({"ip", "help"});
    return ret[0] == 255 && ret[1].is_string() && text::contains(ret[1].get<std::string>(), "monitor");
}

void IPMonitor::setNicIpMonitorEnable(bool flag) {
    Nic::IpMonitorEnabled = flag;
    TimerAction::setUnderMonitor(actionList(), flag);
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

void IPMonitor::start() {
    // The lookup has to come first: both outcomes of the probe call setNicIpMonitorEnable, which
    // passes on whatever ActionList holds at that moment.
    initAction();
    // A thread of an earlier start (ended or given up on) is finished first.
    stop();
    if (!checkIpMonitorEnable()) {
        LOG_INFO(log(), "<ip monitor> command not found.");
        setNicIpMonitorEnable(false);
        return;
    }
    // Switched on before the thread exists: readLoop switches it off when it fails, and a later
    // call here could overwrite that with true.
    setNicIpMonitorEnable(true);
    if (!worker_.start([this](const std::shared_ptr<WorkerRun>& run) { readLoop(run); })) {
        setNicIpMonitorEnable(false);
        LOG_ERROR(log(), "Failed to start the ip monitor thread.");
        throw std::runtime_error("Failed to start the ip monitor thread.");
    }
}

void IPMonitor::stop() {
    // take clears the run flag before childMutex_ is locked below, and readLoop tests the flag
    // under that mutex. So a thread either sees the flag and leaves, or has already put its child
    // in current_, where it is found and killed.
    auto [run, t] = worker_.take();
    std::shared_ptr<Child> child;
    {
        std::lock_guard<std::mutex> g(childMutex_);
        child = std::move(current_);
    }
    // The thread may sit in a blocking read, which neither the flag nor the wake interrupts;
    // ending the child ends its output and lets the read return.
    if (child) stopMonitor(*child);
    if (t.joinable()) {
        if (run->waitDone(3))
            t.join();
        else
            t.detach();
    }
    // A child that the thread started while it was being stopped.
    if (child) stopMonitor(*child);
}

// Also false for a child that was never started (pid -1). The test and the reset share one lock,
// so stopMonitor cannot pick up a pid that was just reaped.
bool IPMonitor::childRunning(Child& child) {
    std::lock_guard<std::mutex> g(child.m);
    if (child.pid <= 0) return false;
    if (!CommandManage::streamChildEnded(child.pid)) return true;
    child.pid = -1;  // reaped: the number may belong to another process now
    return false;
}

bool IPMonitor::checkMonitorRunning() const {
    std::shared_ptr<Child> child;
    {
        std::lock_guard<std::mutex> g(childMutex_);
        child = current_;
    }
    return child && childRunning(*child);
}

int IPMonitor::childPid() const {
    std::shared_ptr<Child> child;
    {
        std::lock_guard<std::mutex> g(childMutex_);
        child = current_;
    }
    if (!child) return -1;
    std::lock_guard<std::mutex> g(child->m);
    return child->pid;
}

bool IPMonitor::threadRunning() const { return worker_.running(); }

void IPMonitor::startMonitor(Child& child) {
    stopMonitor(child);
    auto spawned = CommandManage::spawnStreaming({"ip", "monitor", "all", "link", "address", "route"});
    {
        std::lock_guard<std::mutex> g(child.m);
        child.pid = spawned.pid;
        // childRunning forgets the pid of an ended child but leaves its descriptor open, so it is
        // closed here before the new one replaces it.
        if (child.fd >= 0) ::close(child.fd);
        child.fd = spawned.outFd;
    }
    LOG_INFO(log(), text::format("Process ip-monitor starts, pid: %d", spawned.pid));
}

// Takes the pid and clears it in one locked step, so of two callers only one signals the process.
// The descriptor stays open, because the reading thread may be blocked on it and closes it itself.
void IPMonitor::stopMonitor(Child& child) {
    int pid;
    {
        std::lock_guard<std::mutex> g(child.m);
        pid = child.pid;
        child.pid = -1;
    }
    if (pid <= 0) return;
    CommandManage::killStreamChild(pid);
    LOG_INFO(log(), text::format("Process ip-monitor stopped, pid: %d", pid));
}

// Counts 0 and 1 give no delay, 2 gives 2^0 = 1 s, 3 gives 2 s, 7 gives 32 s, and 8 would give 64
// s but is capped at 60.
double IPMonitor::restartDelay(int quickExits) {
    if (quickExits <= 1) return 0;
    return std::min(MAX_RESTART_DELAY, std::pow(2.0, quickExits - 2));
}

// ---------------------------------------------------------------------------
// Reading thread
// ---------------------------------------------------------------------------

void IPMonitor::readLoop(const std::shared_ptr<WorkerRun>& run) {
    auto clock = Clock::get();
    auto own = std::make_shared<Child>();
    {
        std::lock_guard<std::mutex> g(childMutex_);
        // A stop before this thread got here leaves no child to follow.
        if (!run->keepRunning) return;
        current_ = own;
    }
    Child& child = *own;
    std::string buf;
    bool started = false;
    double startedAt = 0;
    int quickExits = 0;
    try {
        while (run->keepRunning) {
            if (!childRunning(child)) {
                if (started) {
                    // A child that ends after 5 s raises the count, one that lasted 60 s resets it
                    // to 0. The first quick exit thus restarts without delay, the second after 1
                    // s.
                    quickExits = clock->monotonic() - startedAt < STABLE_RUN_SECONDS ? quickExits + 1 : 0;
                    double delay = restartDelay(quickExits);
                    if (delay > 0) clock->waitFor(delay, &run->wake);
                    if (!run->keepRunning) break;
                }
                buf.clear();
                startMonitor(child);
                // A stop that came while the child was being started has
                // already killed what it found: this child is ours to end.
                if (!run->keepRunning) {
                    stopMonitor(child);
                    break;
                }
                started = true;
                startedAt = clock->monotonic();
                // Changes made while no child was running gave no line to react to, so all NICs
                // are flagged again after each start.
                Nic::refreshAllNicFlag();
            }
            // One line of the child's output; the empty text once it ended.
            std::string line;
            bool ended = false;
            while (true) {
                // One read may carry several lines or part of one: a chunk with two full lines and
                // half a third yields the two in separate rounds without reading again, and the
                // half waits for the next read.
                auto nl = buf.find('\n');
                if (nl != std::string::npos) {
                    line = buf.substr(0, nl);
                    buf.erase(0, nl + 1);
                    break;
                }
                // Only copying the number needs the lock; holding it during the read would block
                // stopMonitor for as long as the child is silent.
                int fd;
                {
                    std::lock_guard<std::mutex> g(child.m);
                    fd = child.fd;
                }
                char chunk[4096];
                ssize_t n = fd >= 0 ? ::read(fd, chunk, sizeof(chunk)) : 0;
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ended = true;
                    break;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            if (ended) {
                // The output ended: the child is gone (or going); reap it so
                // that the next round starts a new one.
                std::lock_guard<std::mutex> g(child.m);
                if (child.fd >= 0) ::close(child.fd);
                child.fd = -1;
                // stopMonitor is not used because it would lock child.m again, which this block
                // already holds.
                if (child.pid > 0) CommandManage::killStreamChild(child.pid);
                child.pid = -1;
                buf.clear();
                continue;
            }
            if (!text::utf8::isValid(line)) throw std::runtime_error("'utf-8' codec can't decode the line");
            std::string name = filterNicName(text::strip(line));
            if (name.empty()) continue;
            sendEvent(std::make_shared<IPevent>(name));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("ip monitor error: %s", e.what()));
        setNicIpMonitorEnable(false);
        run->keepRunning = false;
        stopMonitor(child);
    } catch (...) {
        LOG_ERROR(log(), "ip monitor error: unknown error");
        setNicIpMonitorEnable(false);
        run->keepRunning = false;
        stopMonitor(child);
    }
    std::lock_guard<std::mutex> g(child.m);
    if (child.fd >= 0) ::close(child.fd);
    child.fd = -1;
}

std::string IPMonitor::filterNicName(const std::string& line) {
    // "[LINK]2: eth0: <UP>" gives eth0 through the first alternative, "[ADDR]2: eth0    inet ..."
    // through the second, since no ": " follows the name, and "[ROUTE]default dev eth0 proto
    // static" through the third.
    static const text::Regex pattern(
        "^\\[.*?\\](?:Deleted )?\\d+: (.*?): |"
        "^\\[.*?\\](?:Deleted )?\\d+:\\s+(.*?)\\s+|"
        "^\\[.*?\\].*? dev (.*?) ");
    if (text::contains(line, "noprefixroute")) return "";
    auto m = pattern.search(line);
    if (!m) return "";
    std::string name;
    for (size_t i = 1; i <= 3 && i < m->groups.size(); ++i)
        if (m->groups[i]) {
            name = *m->groups[i];
            break;
        }
    if (name.empty()) return "";
    name = text::strip(name, " :");
    if (name == "lo") return "";
    // A stacked interface such as "eth0.10@eth0" is cut to "eth0.10"; without an "@", find returns
    // npos and the whole name stays.
    return name.substr(0, name.find('@'));
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

std::string IPMonitor::getActionType(const std::string& name) {
    auto nics = Nic::bdfNicNameDictRvt();
    if (nics && nics->count(name)) return "Nic";
    if (hasName(MonitorSources::bridgeNames(), name)) return "Bridge";
    if (hasName(MonitorSources::teamNames(), name)) return "Team";
    if (hasName(MonitorSources::infinibandNames(), name)) return "IB";
    return "";
}

// A name of no known kind marks all seven actions. This is the only branch that marks the VLAN
// actions, as getActionType returns no VLAN kind.
void IPMonitor::refreshAction(const std::string& name) {
    const std::string kind = getActionType(name);
    std::lock_guard<std::mutex> g(actionMutex_);
    if (kind == "Nic")
        mark({NicAction});
    else if (kind == "Team")
        mark({TeamAction});
    else if (kind == "Bridge")
        mark({BridgeAction});
    else if (kind == "IB")
        mark({IBAction});
    else
        mark(ActionList);
}

void IPMonitor::handleEvent(const EventPtr& event) {
    auto* e = dynamic_cast<const IPevent*>(event.get());
    if (!e) return;
    refreshAction(e->nicName);
    Nic::setRefreshFlag(e->nicName);
}

void IPMonitor::resetForTest() {
    stop();
    std::lock_guard<std::mutex> g(actionMutex_);
    NicAction = NicVlanAction = TeamAction = TeamVlanAction = BridgeAction = BridgeVlanAction = IBAction = nullptr;
    ActionList.clear();
}

}  // namespace evmon
