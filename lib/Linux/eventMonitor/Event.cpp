/*
 * Gives the event monitors their shared parts: a blocking event queue and a holder for it,
 * replaceable readers of network data, path and action helpers, and a slot that owns one worker
 * thread. Readers are copied under a lock and called outside it. A WorkerSlot and its thread share
 * a WorkerRun, through which the slot asks the thread to end and the thread reports that it has.
 */
#include "lib/Linux/eventMonitor/Event.h"

#include <glob.h>

#include <chrono>

#include "bin/LibAdapter.h"
#include "bin/TimerAction.h"
#include "lib/Linux/eventMonitor/MonitorUtil.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/thread/ThreadStart.h"

namespace evmon {

void EventQueue::put(EventPtr e) {
    {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(std::move(e));
    }
    cv_.notify_one();
}

EventPtr EventQueue::get() {
    std::unique_lock<std::mutex> g(m_);
    // The predicate covers spurious wakeups and entries queued before the wait began.
    cv_.wait(g, [this] { return !q_.empty(); });
    EventPtr e = std::move(q_.front());
    q_.pop_front();
    return e;
}

size_t EventQueue::size() const {
    std::lock_guard<std::mutex> g(m_);
    return q_.size();
}

void QueueHolder::set(const QueuePtr& queue) {
    if (!queue) {
        LOG_ERROR(Logger::getCommonLogger(), "Bad parameter queue[NoneType], data type should be Queue.");
        return;
    }
    std::lock_guard<std::mutex> g(m_);
    queue_ = queue;
}

void QueueHolder::send(EventPtr e) const {
    // The queue is copied out under the lock and used outside it; the shared pointer keeps it
    // alive even if set replaces it meanwhile.
    QueuePtr q = get();
    if (q) q->put(std::move(e));
}

QueuePtr QueueHolder::get() const {
    std::lock_guard<std::mutex> g(m_);
    return queue_;
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

namespace {

struct Sources {
    std::mutex m;
    MonitorSources::NameList bridges, teams, teamList, ibNames;
    MonitorSources::OamConfig oam;
    std::shared_ptr<TimerAction> oamAction;
};

Sources& sources() {
    static Sources* s = new Sources;  // read by monitor threads until the process ends
    return *s;
}

std::vector<std::string> callNames(MonitorSources::NameList Sources::*which) {
    MonitorSources::NameList f;
    {
        std::lock_guard<std::mutex> g(sources().m);
        // Only the copy is made under the lock. The reader runs outside it, so it may take locks
        // of its own or come back to these setters without a deadlock.
        f = sources().*which;
    }
    return f ? f() : std::vector<std::string>{};
}

void setNames(MonitorSources::NameList Sources::*which, MonitorSources::NameList f) {
    std::lock_guard<std::mutex> g(sources().m);
    sources().*which = std::move(f);
}

}  // namespace

void MonitorSources::setBridgeNames(NameList f) { setNames(&Sources::bridges, std::move(f)); }
std::vector<std::string> MonitorSources::bridgeNames() { return callNames(&Sources::bridges); }
void MonitorSources::setTeamNames(NameList f) { setNames(&Sources::teams, std::move(f)); }
std::vector<std::string> MonitorSources::teamNames() { return callNames(&Sources::teams); }
void MonitorSources::setTeamList(NameList f) { setNames(&Sources::teamList, std::move(f)); }
std::vector<std::string> MonitorSources::teamList() { return callNames(&Sources::teamList); }
void MonitorSources::setInfinibandNames(NameList f) { setNames(&Sources::ibNames, std::move(f)); }
std::vector<std::string> MonitorSources::infinibandNames() { return callNames(&Sources::ibNames); }

void MonitorSources::setOamConfig(OamConfig f) {
    std::lock_guard<std::mutex> g(sources().m);
    sources().oam = std::move(f);
}

std::optional<Json> MonitorSources::oamConfig() {
    OamConfig f;
    {
        std::lock_guard<std::mutex> g(sources().m);
        f = sources().oam;
    }
    // nullopt stands both for no reader installed and for a reader that has no configuration yet.
    if (!f) return std::nullopt;
    return f();
}

void MonitorSources::setOamAction(std::shared_ptr<TimerAction> action) {
    std::lock_guard<std::mutex> g(sources().m);
    sources().oamAction = std::move(action);
}

std::shared_ptr<TimerAction> MonitorSources::oamAction() {
    std::lock_guard<std::mutex> g(sources().m);
    return sources().oamAction;
}

void MonitorSources::resetForTest() {
    std::lock_guard<std::mutex> g(sources().m);
    auto& s = sources();
    s.bridges = s.teams = s.teamList = s.ibNames = nullptr;
    s.oam = nullptr;
    s.oamAction = nullptr;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::vector<std::string> globHost(const std::string& hostPattern) {
    // No match and a failed glob both give an empty list.
    std::vector<std::string> out;
    glob_t g{};
    // Listing order, as the directory yields the entries.
    if (::glob(HostPath::get(hostPattern).c_str(), GLOB_NOSORT, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

std::string toHostPath(const std::string& realPath) {
    // With root /host/, trimmed to /host: /host/sys/x becomes /sys/x, /host becomes /, and
    // /hostile/x stays as it is, because the prefix must end at a slash or at the end of the path.
    std::string root = HostPath::root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/" || root.empty()) return realPath;
    if (realPath.compare(0, root.size(), root) == 0 &&
        (realPath.size() == root.size() || realPath[root.size()] == '/'))
        return realPath.size() == root.size() ? "/" : realPath.substr(root.size());
    return realPath;
}

ActionPtr lookupAction(const std::string& timerName, const std::string& actionKey) {
    return LibAdapter::getActionObj(timerName, actionKey);
}

void mark(const std::vector<ActionPtr>& actions) { TimerAction::setNeedRefresh(actions, true); }

void WorkerRun::finish() {
    std::lock_guard<std::mutex> g(m_);
    done_ = true;
    cv_.notify_all();
}

bool WorkerRun::isDone() const {
    std::lock_guard<std::mutex> g(m_);
    return done_;
}

bool WorkerRun::waitDone(double seconds) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return done_; });
}

// False means no thread could be started, and the slot keeps its former run.
bool WorkerSlot::start(Body body) {
    auto run = std::make_shared<WorkerRun>();
    auto t = threads::tryStart([run, body = std::move(body)] {
        // Whatever the body throws is swallowed, so finish() is reached and waiters see the end of
        // the run.
        try {
            body(run);
        } catch (...) {
        }
        run->finish();
    });
    if (!t) return false;
    // signal() reaches the new run only from here on, so callers must not start and stop one slot
    // at the same time. The old thread must have been taken out, as assigning over a joinable
    // std::thread terminates the process.
    std::lock_guard<std::mutex> g(m_);
    run_ = run;
    thread_ = std::move(*t);
    return true;
}

void WorkerSlot::signal() {
    std::lock_guard<std::mutex> g(m_);
    if (!run_) return;
    // The flag is cleared before the wake, so a worker that wakes finds it already false.
    run_->keepRunning = false;
    run_->wake.trigger();
}

std::pair<std::shared_ptr<WorkerRun>, std::thread> WorkerSlot::take() {
    // signal() locks m_ itself, so it has to come before the lock below. The run stays in the slot
    // for running(), while the thread moves out: a second take gets one that is not joinable.
    signal();
    std::lock_guard<std::mutex> g(m_);
    return {run_, std::move(thread_)};
}

std::shared_ptr<WorkerRun> WorkerSlot::run() const {
    std::lock_guard<std::mutex> g(m_);
    return run_;
}

bool WorkerSlot::running() const {
    auto r = run();
    return r && !r->isDone();
}

}  // namespace evmon
