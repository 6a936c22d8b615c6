// Standing cost of the collection timers: runs the passes of every timer of
// an install root's config/Monitor.ini, one timer after another, on the
// monitor's own engine (the same classes, start-up services and timer code as
// bin/Monitor), and prints per pass its wall time, the time it spent in
// pacing waits, the CPU time of the timer's thread and of the whole process,
// the CPU time of the outside commands it started, and those commands.
//
//   timer_pass_bench --root <install root> [--passes N] [--no-services] [timer...]
//
// The environment is the monitor's: OLVU_HOST_ROOT, OLVU_SIM_FIXTURES and the
// PATH of fake tools for the demo host (bench/timer_pass.sh sets them up
// through the local run's script). With --no-services the "BeforeTimer"
// services (BMC link, storage library, ...) are not started.
//
// How a pass is cut out: the timer's interval is replaced by a marker
// interval that the bench's clock recognises; each wait of that length is
// the end of a pass and is not waited. Every other wait (the pacing between
// items and actions) is waited for real and summed. Outside commands are
// counted where every one of them starts: posix_spawnp, which this program
// defines in front of the C library's.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bin/AgentClasses.h"
#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/OlvuTimer.h"
#include "bin/TestModels.h"
#include "bin/TimerConfigValue.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/cdev/CharDevice.h"
#include "lib/Linux/eventMonitor/EventHandler.h"
#include "lib/Linux/log/LogCollect.h"
#include "lib/Linux/log/LoggerWatch.h"
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/Linux/nic/Infiniband.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/PortStatistics.h"
#include "lib/Linux/process/Process.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/Linux/task/Task.h"
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/Linux/watchDog/WatchDog.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"

namespace {

// ---- outside commands ------------------------------------------------------

// One outside command: its program and the thread that started it.
struct Spawn {
    std::string program;
    std::thread::id thread;
    bool ofPass = false;  // counted for a timer's pass
};
std::mutex g_spawnMutex;
std::vector<Spawn> g_spawned;                       // in start order
std::map<std::thread::id, double> g_childCpu;       // CPU seconds of the reaped children, by reaping thread

// CPU time of the calling thread or the process (read from the scheduler,
// up to the moment of the call).
double cpuSeconds(clockid_t which) {
    timespec ts{};
    clock_gettime(which, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double rusageSeconds(const rusage& ru) {
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double childCpuOf(std::thread::id thread) {
    std::lock_guard<std::mutex> g(g_spawnMutex);
    auto it = g_childCpu.find(thread);
    return it == g_childCpu.end() ? 0 : it->second;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t spawnCount() {
    std::lock_guard<std::mutex> g(g_spawnMutex);
    return g_spawned.size();
}

// ---- passes -----------------------------------------------------------------

// An interval no configuration uses: a wait of exactly this length is the
// timer's wait after a pass.
constexpr double PASS_MARK = 0.000123;

// Figures at a point in time; thread figures are those of the calling thread.
struct Mark {
    double wall = 0, threadCpu = 0, processCpu = 0, childCpu = 0, waits = 0;
    size_t spawns = 0;
};

Mark markNow(double waits) {
    Mark m;
    m.wall = wallSeconds();
    m.threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    m.processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    m.childCpu = childCpuOf(std::this_thread::get_id());
    m.waits = waits;
    m.spawns = spawnCount();
    return m;
}

// The real clock, but a pass-end wait is recorded instead of waited, and the
// other waits of the measured timer's thread are summed.
class PassClock : public Clock {
public:
    double now() const override { return real_.now(); }
    double monotonic() const override { return real_.monotonic(); }
    bool waitFor(double seconds, Interrupt* intr) override {
        bool measured;
        {
            std::lock_guard<std::mutex> g(m_);
            measured = std::this_thread::get_id() == timerThread_;
        }
        if (seconds == PASS_MARK) {
            std::lock_guard<std::mutex> g(m_);
            timerThread_ = std::this_thread::get_id();
            marks_.push_back(markNow(waits_));
            return intr && intr->triggered();
        }
        double t0 = wallSeconds();
        bool r = real_.waitFor(seconds, intr);
        if (measured) {
            std::lock_guard<std::mutex> g(m_);
            waits_ += wallSeconds() - t0;
        }
        return r;
    }
    // A new timer is measured (its thread is not known until it calls the
    // engine; its CPU time starts at zero).
    void begin() {
        std::lock_guard<std::mutex> g(m_);
        marks_.clear();
        waits_ = 0;
        timerThread_ = std::thread::id();
    }
    // The thread of the measured timer: its waits are summed.
    void adopt(std::thread::id id) {
        std::lock_guard<std::mutex> g(m_);
        timerThread_ = id;
    }
    std::vector<Mark> marks() {
        std::lock_guard<std::mutex> g(m_);
        return marks_;
    }
    std::thread::id timerThread() {
        std::lock_guard<std::mutex> g(m_);
        return timerThread_;
    }

private:
    SystemClock real_;
    std::mutex m_;
    std::thread::id timerThread_;
    std::vector<Mark> marks_;
    double waits_ = 0;
};

// The engine of the timers, as in the monitor, which also tells the bench
// clock which thread the measured timer runs on (its first engine call comes
// before its first pacing wait).
class AdoptingEngine : public TimerEngine {
public:
    AdoptingEngine(std::shared_ptr<TimerEngine> inner, std::shared_ptr<PassClock> clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}
    Json libTimerInterface(const std::string& model, const std::string& funcKey, bool needList, const Json& pPath,
                           const Json& cPath, const TimerItems& items, long cyclesTimes) override {
        clock_->adopt(std::this_thread::get_id());
        return inner_->libTimerInterface(model, funcKey, needList, pPath, cPath, items, cyclesTimes);
    }
    Json getResourceInfo(const std::string& model, const std::string& funcKey, bool needList, bool needCache,
                         const TimerItems& items, long cyclesTimes) override {
        clock_->adopt(std::this_thread::get_id());
        return inner_->getResourceInfo(model, funcKey, needList, needCache, items, cyclesTimes);
    }
    Json getExistResource(const std::string& model, const std::string& entry, const TimerItems& items) override {
        clock_->adopt(std::this_thread::get_id());
        return inner_->getExistResource(model, entry, items);
    }
    Json getOLVUResourcesValue(const std::string& params) override {
        clock_->adopt(std::this_thread::get_id());
        return inner_->getOLVUResourcesValue(params);
    }
    void checkEventResourcesDict() override {
        clock_->adopt(std::this_thread::get_id());
        inner_->checkEventResourcesDict();
    }

private:
    std::shared_ptr<TimerEngine> inner_;
    std::shared_ptr<PassClock> clock_;
};

// The number of the programs started in [from, to) by the thread `by`, which
// are then counted for a pass (with `others`: those not counted for a pass),
// and "ethtool x12, ip x2" for them.
std::pair<int, std::string> commandSummary(size_t from, size_t to, std::thread::id by, bool others = false) {
    std::map<std::string, int> count;
    std::vector<std::string> order;
    int n = 0;
    {
        std::lock_guard<std::mutex> g(g_spawnMutex);
        for (size_t i = from; i < to && i < g_spawned.size(); ++i) {
            if (others ? g_spawned[i].ofPass : g_spawned[i].thread != by) continue;
            if (!others) g_spawned[i].ofPass = true;
            ++n;
            if (count[g_spawned[i].program]++ == 0) order.push_back(g_spawned[i].program);
        }
    }
    std::string s;
    for (const auto& name : order) {
        if (!s.empty()) s += ", ";
        s += name + (count[name] > 1 ? " x" + std::to_string(count[name]) : "");
    }
    return {n, s.empty() ? "-" : s};
}

void registerClasses() {
    // The monitor's classes and wiring (bin/Monitor_main.cpp).
    auto& r = LibAdapter::registry();
    registerAgentClasses(r);
    wireBmcLink(*AgentContext::current());
    Monitor::setUrlResourceLoader(&UrlResource::setUrlResourceDict);
    registerTestModels(r);
}

// Class paths of the model map that this program cannot make: the bench
// would measure less than the monitor does.
std::vector<std::string> unregisteredClasses(const Json& classMap) {
    std::vector<std::string> missing;
    for (const auto& [model, entry] : classMap.items()) {
        if (!entry.is_object() || !entry.contains("class") || !entry["class"].is_string()) continue;
        std::string path = entry["class"].get<std::string>();
        if (!LibAdapter::registry().contains(path)) missing.push_back(model + " (" + path + ")");
    }
    return missing;
}

int usage() {
    std::fprintf(stderr, "usage: timer_pass_bench --root <install root> [--passes N] [--no-services] [timer...]\n");
    return 2;
}

}  // namespace

// Every outside command of the agent starts here (CommandManage): count it,
// then start it with the C library's function.
extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "posix_spawnp"));
    if (!real) return ENOSYS;
    {
        std::lock_guard<std::mutex> g(g_spawnMutex);
        const char* slash = std::strrchr(file, '/');
        g_spawned.push_back({slash ? slash + 1 : file, std::this_thread::get_id()});
    }
    return real(pid, file, actions, attr, argv, envp);
}

// The agent reaps each child on the thread that started it: the child's CPU
// time is added to that thread's.
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    rusage ru{};
    pid_t r = wait4(pid, status, options, &ru);
    if (r > 0) {
        std::lock_guard<std::mutex> g(g_spawnMutex);
        g_childCpu[std::this_thread::get_id()] += rusageSeconds(ru);
    }
    return r;
}

int main(int argc, char** argv) {
    std::string root;
    long passes = 2;
    bool services = true;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--passes" && i + 1 < argc)
            passes = std::max(1L, std::strtol(argv[++i], nullptr, 10));
        else if (a == "--no-services")
            services = false;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            only.insert(a);
    }
    if (root.empty()) return usage();

    CommandManage::ignoreSignals();
    std::string hostRootError;
    std::string hostRoot = HostPath::setRootFromEnvironment(&hostRootError);
    if (!hostRootError.empty()) {
        std::fprintf(stderr, "%s\n", hostRootError.c_str());
        return 1;
    }
    CommonMethods::setProjectAbsolutePath(root);
    registerClasses();
    Logger::initLogger();
    LibAdapter::setTimerRunningState(0);
    auto content = CommonFile::load(CommonMethods::joinRoot("config/Monitor.ini"));
    auto cfg = content ? text::jsonLoads(*content) : std::nullopt;
    if (!cfg || !cfg->is_object()) {
        std::fprintf(stderr, "%s/config/Monitor.ini is missing or not a JSON object.\n", root.c_str());
        return 1;
    }
    LibAdapter::setOlvuTimersCfg(*cfg);
    UrlResource::setUrlResourceDict();
    LibAdapter::initResources();
    LibAdapter::initResourceLock(*cfg);
    auto missing = unregisteredClasses(LibAdapter::getOLVUClassPath());
    if (!missing.empty()) {
        std::fprintf(stderr, "The model map names classes this bench does not register (add them as the monitor does):\n");
        for (const auto& m : missing) std::fprintf(stderr, "  %s\n", m.c_str());
        return 1;
    }

    std::printf("host root: %s\n", hostRoot.empty() ? "/" : hostRoot.c_str());
    if (services) {
        double t0 = wallSeconds();
        size_t s0 = spawnCount();
        Json ret = Monitor::opService("BeforeTimer", "START", LibAdapter::getOLVUClassPath(), true);
        auto [n, cmds] = commandSummary(s0, spawnCount(), std::thread::id(), true);
        std::printf("start-up services: %.2f s, %d commands (%s)\n", wallSeconds() - t0, n, cmds.c_str());
    }
    LibAdapter::setTimerRunningState(1);

    // The timers as the monitor builds them (Monitor::startTimers).
    OlvuTimer::TimerMap timers;
    for (const auto& [name, timerCfg] : cfg->items()) {
        auto timer = std::make_shared<OlvuTimer>(name);
        Json parentCfg;
        const Json& parentName = timercfg::member(timerCfg, "parent");
        if (parentName.is_string() && cfg->contains(parentName.get<std::string>()))
            parentCfg = (*cfg)[parentName.get<std::string>()];
        Monitor::initTimerPara(*timer, timerCfg, parentCfg);
        timer->actions = Monitor::getActions(timercfg::member(timerCfg, "action"));
        timers.emplace_back(name, timer);
    }
    LibAdapter::setOlvuTimers(timers);
    // Passes after the first do not wait for the other timers' first ones.
    OlvuTimer::setAllTimersInitComplete(true);

    auto clock = std::make_shared<PassClock>();
    Clock::set(clock);
    TimerEngine::set(std::make_shared<AdoptingEngine>(TimerEngine::get(), clock));

    std::printf("passes per timer: %ld\n", passes);
    std::printf("%-18s %4s %8s %8s %9s %9s %9s %5s  %s\n", "timer", "pass", "wall s", "waits s", "thread ms",
                "proc ms", "tools ms", "cmds", "commands started");
    Mark total;
    int totalCommands = 0;
    size_t firstSpawn = spawnCount();
    for (auto& [name, timer] : timers) {
        if (!only.empty() && !only.count(name)) continue;
        if (auto why = timer->judgeStaticParams()) {
            std::printf("%-18s %4s  not run: %s\n", name.c_str(), "-", why->c_str());
            continue;
        }
        if (timer->actions.empty()) {
            std::printf("%-18s %4s  no actions\n", name.c_str(), "-");
            continue;
        }
        timer->minIntervalTime = PASS_MARK;
        timer->intervalTime = PASS_MARK;
        timer->runTimes = passes;
        clock->begin();
        // The timer's thread starts with no CPU time and no children.
        Mark prev = markNow(0);
        prev.threadCpu = 0;
        prev.childCpu = 0;
        timer->start();
        timer->join();
        auto marks = clock->marks();
        std::thread::id thread = clock->timerThread();
        // A delayed timer's first round is no pass.
        if (timer->delay && !marks.empty()) marks.erase(marks.begin());
        int n = 0;
        for (const auto& m : marks) {
            ++n;
            auto [count, cmds] = commandSummary(prev.spawns, m.spawns, thread);
            std::printf("%-18s %4d %8.3f %8.3f %9.2f %9.2f %9.2f %5d  %s\n", name.c_str(), n, m.wall - prev.wall,
                        m.waits - prev.waits, (m.threadCpu - prev.threadCpu) * 1000,
                        (m.processCpu - prev.processCpu) * 1000, (m.childCpu - prev.childCpu) * 1000, count,
                        cmds.c_str());
            if (n == 1) {
                total.wall += m.wall - prev.wall;
                total.waits += m.waits - prev.waits;
                total.threadCpu += m.threadCpu - prev.threadCpu;
                total.processCpu += m.processCpu - prev.processCpu;
                total.childCpu += m.childCpu - prev.childCpu;
                totalCommands += count;
            }
            prev = m;
        }
        if (marks.empty()) std::printf("%-18s %4s  no pass ran: %s\n", name.c_str(), "-", timer->getErrorMsg().c_str());
        {
            // A later timer's thread may get the same id.
            std::lock_guard<std::mutex> g(g_spawnMutex);
            g_childCpu.erase(thread);
        }
        std::fflush(stdout);
    }
    std::printf("%-18s %4s %8.3f %8.3f %9.2f %9.2f %9.2f %5d\n", "all (first pass)", "1", total.wall, total.waits,
                total.threadCpu * 1000, total.processCpu * 1000, total.childCpu * 1000, totalCommands);
    // What the start-up services' own threads (BMC link, ...) started
    // meanwhile: not part of any pass.
    auto [others, otherCmds] = commandSummary(firstSpawn, spawnCount(), std::thread::id(), true);
    std::printf("other threads meanwhile: %d commands (%s)\n", others, otherCmds.c_str());
    std::fflush(stdout);

    Clock::set(nullptr);
    TimerEngine::set(nullptr);
    if (services) Monitor::opService("BeforeTimer", "STOP", LibAdapter::getOLVUClassPath(), true);
    std::fflush(nullptr);
    // Service threads of the start-up are not joined on the way out.
    std::_Exit(0);
}
