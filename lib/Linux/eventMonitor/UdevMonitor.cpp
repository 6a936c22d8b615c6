/*
 * Turns device events into refreshes of timers and actions in two stages. start() builds two maps,
 * from device path to class key and from class key to timer names, looks up three actions and then
 * starts an Observer, whose thread passes events through callback() into the queue. handleEvent()
 * later picks a handler by subsystem; the pci handler chains the two maps to find its timers. The
 * maps, the actions and the observer pointer each have a mutex of their own. start() puts maps and
 * actions in place before the observer runs, so the first event already finds them.
 */
#include "lib/Linux/eventMonitor/UdevMonitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "bin/LibAdapter.h"
#include "bin/OlvuTimer.h"
#include "bin/TimerAction.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"

namespace evmon {

namespace {


// Guards g_testSource, which a test may set while sourceName() reads it.
std::mutex g_sourceMutex;
std::string g_testSource;

// Demands a JSON object at the top level, whatever the file's extension. It throws otherwise, and
// since start() loads its configuration first, a bad file leaves the running observer and the
// present maps as they were.
Json loadConfig(const std::string& rel) {
    const std::string path = CommonMethods::getProjectAbsolutePath() + "/" + rel;
    auto data = JsonFile::load(path);
    if (!data || !data->is_object()) throw std::runtime_error("Failed to load " + rel + ".");
    return *data;
}

}  // namespace

// The libudev monitor and the observer thread that delivers its events. The
// thread ends when the stop descriptor is written.
struct UdevMonitor::Observer {
    udev* ctx = nullptr;
    udev_monitor* mon = nullptr;
    int stopFd = -1;
    std::thread thread;

    // The thread is joined before the monitor it reads from is released. The join returns only
    // once run() has ended, so stop() has to come first for a running observer. The null and -1
    // defaults let this also clean up after an open() that threw halfway.
    ~Observer() {
        if (thread.joinable()) thread.join();
        if (mon) udev_monitor_unref(mon);
        if (ctx) udev_unref(ctx);
        if (stopFd >= 0) ::close(stopFd);
    }

    void open(const std::string& source) {
        ctx = udev_new();
        if (!ctx) throw std::runtime_error("Failed to create udev context.");
        mon = udev_monitor_new_from_netlink(ctx, source.c_str());
        if (!mon) throw std::runtime_error("Failed to open udev monitor " + source + ".");
        // The matches are added before receiving is enabled, so that they hold from the first
        // event on.
        for (const auto& sub : UdevMonitor::subsystems())
            if (udev_monitor_filter_add_match_subsystem_devtype(mon, sub.c_str(), nullptr) < 0)
                throw std::runtime_error("Failed to add udev match " + sub + ".");
        if (udev_monitor_enable_receiving(mon) < 0) throw std::runtime_error("Failed to enable udev monitor.");
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd < 0) throw std::runtime_error("Failed to create the stop descriptor.");
    }

    // Loops until the stop descriptor becomes readable or poll() fails for good. The owner is the
    // instance that is never destroyed, so the plain pointer stays valid.
    void run(UdevMonitor* owner) {
        const int fd = udev_monitor_get_fd(mon);
        while (true) {
            // With no timeout the thread sleeps until a device event or a stop arrives.
            pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int n = ::poll(p, 2, -1);
            if (n < 0) {
                // A signal only interrupted the wait; it does not end the observer.
                if (errno == EINTR) continue;
                LOG_ERROR(log(), text::format("Udev observer error: %s", std::strerror(errno)));
                return;
            }
            // Stop is tested first, so events still waiting in the monitor at that moment are
            // dropped rather than delivered.
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            udev_device* dev = udev_monitor_receive_device(mon);
            if (!dev) continue;
            const char* action = udev_device_get_action(dev);
            const char* sub = udev_device_get_subsystem(dev);
            const char* path = udev_device_get_devpath(dev);
            // The three strings belong to the device and die with the unref below, so they are
            // copied first. A missing attribute becomes an empty string.
            std::string a = action ? action : "", s = sub ? sub : "", d = path ? path : "";
            udev_device_unref(dev);
            try {
                owner->callback(a, s, d);
            } catch (...) {
                // The callback logs its own failures; nothing may end this thread.
            }
        }
    }

    // Writing to the eventfd wakes poll(). run() does not read the counter back, so the descriptor
    // stays readable and a stop written before the thread reaches poll() still counts. The join
    // means this must be called from another thread than the observer's.
    void stop() {
        if (stopFd >= 0) {
            uint64_t one = 1;
            (void)!::write(stopFd, &one, sizeof(one));
        }
        if (thread.joinable()) thread.join();
    }
};

UdevMonitor& UdevMonitor::instance() {
    static UdevMonitor* m = new UdevMonitor;  // its observer may run until the process ends
    return *m;
}

// Used by open() to set the matches. Each name also has its branch in handleEvent(); a name added
// here alone would have its events queued and logged but would refresh nothing.
const std::vector<std::string>& UdevMonitor::subsystems() {
    static const std::vector<std::string> s = {"block", "pci", "net", "nvme", "drivers"};
    return s;
}

// A name set by a test wins and is returned unchecked. From the configuration only "udev" and
// "kernel" are accepted; a missing, non-string or other value gives "udev".
std::string UdevMonitor::sourceName() {
    {
        std::lock_guard<std::mutex> g(g_sourceMutex);
        if (!g_testSource.empty()) return g_testSource;
    }
    Json cfg = Linux::BaseLibClass::getLibConfigValue(Linux::BaseLibClass::LIB_CONFIG_FILE);
    if (cfg.is_object() && cfg.contains("UdevEventSource") && cfg["UdevEventSource"].is_string()) {
        std::string s = cfg["UdevEventSource"].get<std::string>();
        if (s == "udev" || s == "kernel") return s;
    }
    return "udev";
}

// An empty name lifts the override, since sourceName() passes over it.
void UdevMonitor::setSourceNameForTest(const std::string& name) {
    std::lock_guard<std::mutex> g(g_sourceMutex);
    g_testSource = name;
}

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------

std::map<std::string, std::set<std::string>> UdevMonitor::initKey2timer() {
    // Joins two files through the model name: the class map gives model to keys, the monitor file
    // gives timer to actions, whose names begin with the model. If model "Nic" had the keys
    // "0x0200,0x0207" and timer "Nic" an action "Nic_Dynamic", both keys would lead to {"Nic"}.
    Json classMap = loadConfig("config/ClassMap.ini");
    Json timers = loadConfig("config/Monitor.ini");
    static const text::Regex sep("[,;]");
    std::map<std::string, std::vector<std::string>> key2models;
    for (const auto& [model, entry] : classMap.items()) {
        if (!entry.is_object()) continue;
        auto it = entry.find("keys");
        if (it == entry.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        // Several models may share a key; all of them are kept, so one key can refresh several
        // timers.
        for (const auto& key : sep.split(it->get<std::string>())) key2models[key].push_back(model);
    }
    std::map<std::string, std::string> model2timer;
    for (const auto& [timerName, timerCfg] : timers.items()) {
        if (!timerCfg.is_object()) continue;
        auto act = timerCfg.find("action");
        if (act == timerCfg.end() || !act->is_object()) continue;
        for (const auto& [actionKey, cfg] : act->items()) {
            // Keeps what stands before the first underscore, "Nic" from "Nic_Dynamic"; without an
            // underscore the whole name is the model. If two timers have actions of one model, the
            // timer visited last is kept.
            auto pos = actionKey.find('_');
            model2timer[actionKey.substr(0, pos)] = timerName;
        }
    }
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, models] : key2models) {
        // Creates the entry even when no model of the key has a timer; such a key maps to an empty
        // set.
        auto& timersOfKey = out[key];
        for (const auto& m : models) {
            auto it = model2timer.find(m);
            if (it != model2timer.end()) timersOfKey.insert(it->second);
        }
    }
    return out;
}

std::map<std::string, std::string> UdevMonitor::initPci2key() {
    std::map<std::string, std::string> out;
    // The class file of each device is read by one grep with an empty pattern, which matches every
    // line. A failed command yields an empty map and does not stop start().
    auto files = globHost("/sys/bus/pci/devices/*/class");
    if (files.empty()) return out;
    // "-H": every line names its file, also when there is a single device.
    std::vector<std::string> argv = {"grep", "-H", ""};
    argv.insert(argv.end(), files.begin(), files.end());
    Json ret = CommandManage::execCommand(argv);
    if (ret[0] != 0 || !ret[1].is_string()) return out;
    for (const auto& line : text::splitLines(ret[1].get<std::string>())) {
        auto pos = line.rfind("class:");
        if (pos == std::string::npos) continue;
        std::error_code ec;
        // Resolves the link under /sys/bus/pci/devices to the real device directory, the form in
        // which events name a device. A device that vanished since the grep is skipped.
        auto real = std::filesystem::canonical(line.substr(0, pos), ec);
        if (ec) continue;
        // Skips the six characters of "class:" and takes the next six: ".../class:0x020000" gives
        // "0x0200", the class and subclass without the programming interface.
        out[toHostPath(real.string())] = line.substr(pos + 6, 6);
    }
    return out;
}

// Cuts the key to the same six characters as initPci2key(), so "0x010802" gives "0x0108". An
// unreadable class file gives an empty key.
std::string UdevMonitor::getPciClass(const std::string& devicePath) {
    auto content = Linux::BaseLibClass::getFileContent(HostPath::get(devicePath + "/class"));
    if (!content) return "";
    return content->substr(0, 6);
}

// Returns a copy, so the caller can walk it without holding the lock.
std::map<std::string, std::set<std::string>> UdevMonitor::key2timer() const {
    std::lock_guard<std::mutex> g(mapMutex_);
    return key2timer_;
}

std::map<std::string, std::string> UdevMonitor::pci2key() const {
    std::lock_guard<std::mutex> g(mapMutex_);
    return pci2key_;
}

// Tells whether an observer is installed, that is, started and not yet stopped.
bool UdevMonitor::observing() const {
    std::lock_guard<std::mutex> g(observerMutex_);
    return observer_ != nullptr;
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

void UdevMonitor::start() {
    // Both maps are built without a lock, as this reads files and runs a command; the lock is held
    // just for the moves.
    auto k2t = initKey2timer();
    auto p2k = initPci2key();
    {
        std::lock_guard<std::mutex> g(mapMutex_);
        key2timer_ = std::move(k2t);
        pci2key_ = std::move(p2k);
    }
    {
        // Handlers on the dispatcher thread read these three under the same mutex.
        std::lock_guard<std::mutex> g(actionMutex_);
        NVMeAction = lookupAction("HBAAndCNA", "NVME_Dynamic");
        FCAction = lookupAction("HBAAndCNA", "FC_Dynamic");
        FCoEAction = lookupAction("HBAAndCNA", "FCoE_Dynamic");
    }
    stop();  // a second start replaces the observer rather than adding one
    auto obs = std::make_shared<Observer>();
    obs->open(sourceName());
    // The thread gets a plain pointer. Were it to share ownership, the last reference could go on
    // the thread itself, and the destructor would then join its own thread.
    Observer* raw = obs.get();
    auto t = threads::tryStart([raw, this] { raw->run(this); });
    if (!t) throw std::runtime_error("Failed to start the udev monitor thread.");
    obs->thread = std::move(*t);
    {
        std::lock_guard<std::mutex> g(observerMutex_);
        observer_ = obs;
    }
    LOG_INFO(log(), "Start udev monitor.");
    // The full refresh comes after the observer is listening, so it also covers changes from
    // before the first event could be received.
    std::vector<std::string> names;
    for (const auto& [name, timer] : LibAdapter::getOlvuTimers()) names.push_back(name);
    setTimerRefresh(names);
}

void UdevMonitor::stop() {
    std::shared_ptr<Observer> obs;
    {
        // The pointer is taken out under the lock and the thread joined outside it, so observing()
        // does not wait for the thread to end. A second stop finds null and returns.
        std::lock_guard<std::mutex> g(observerMutex_);
        obs.swap(observer_);
    }
    if (!obs) return;
    try {
        obs->stop();
    } catch (const std::exception& e) {
        LOG_DEBUG(log(), text::format("Stop udev error: %s", e.what()));
    }
    LOG_INFO(log(), "Stop udev monitor.");
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

bool UdevMonitor::diskFitler(const std::string& subsystem, const std::string& devpath) {
    if (subsystem != "block") return true;
    // Matches a path that ends in the disk itself: ".../block/sda" and ".../block/sdaa" pass, the
    // partition ".../block/sda/sda1" and ".../block/nvme0n1" do not.
    static const text::Regex disk("/block/s[dg][a-z]+$");
    return disk.search(devpath).has_value();
}

bool UdevMonitor::eventFilter(const std::string& subsystem, const std::string& devpath) {
    return diskFitler(subsystem, devpath);
}

// Runs on the observer thread. The "/sys" prefix gives the path the form of the keys in pci2key_,
// which handlePci() relies on.
void UdevMonitor::callback(const std::string& action, const std::string& subsystem, const std::string& devpath) {
    try {
        if (!eventFilter(subsystem, devpath)) return;
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Udev callback error: %s", e.what()));
        return;
    }
    sendEvent(std::make_shared<Uevent>(action, subsystem, "/sys" + devpath));
}

void UdevMonitor::handleEvent(const EventPtr& event) {
    // The cast also yields null for an empty pointer and for events of other monitors; both are
    // ignored.
    auto* e = dynamic_cast<const Uevent*>(event.get());
    if (!e) return;
    Linux::BaseLibClass::setBdfRefreshTime();
    LOG_INFO(log(), text::format("Handle uevent: %s", e->str().c_str()));
    if (e->subsystem == "block")
        handleBlock();
    else if (e->subsystem == "pci")
        handlePci(*e);
    else if (e->subsystem == "net")
        handleNet();
    else if (e->subsystem == "nvme")
        handleNVMe();
    else if (e->subsystem == "drivers")
        handleDrivers();
}

// The name has to equal one from LibAdapter::getOlvuTimers(); otherwise the refresh is skipped
// without a message.
void UdevMonitor::handleBlock() { setTimerRefresh({"Drives"}); }

// Goes from device path to class key to timers. An "add" reads the key from sysfs and remembers
// it; at a "remove" the device's files are gone, so the remembered key is used. Other actions do
// nothing, and an unknown key refreshes no timer.
void UdevMonitor::handlePci(const Uevent& e) {
    std::string key;
    if (e.action == "add") {
        key = getPciClass(e.device_path);
        std::lock_guard<std::mutex> g(mapMutex_);
        pci2key_[e.device_path] = key;
    } else if (e.action == "remove") {
        std::lock_guard<std::mutex> g(mapMutex_);
        auto it = pci2key_.find(e.device_path);
        if (it != pci2key_.end()) key = it->second;
    } else {
        return;
    }
    std::vector<std::string> timers;
    {
        // The names are copied out so that the lock is free again before the timers are touched.
        std::lock_guard<std::mutex> g(mapMutex_);
        auto it = key2timer_.find(key);
        if (it != key2timer_.end()) timers.assign(it->second.begin(), it->second.end());
    }
    setTimerRefresh(timers);
}

void UdevMonitor::handleNet() { setTimerRefresh({"Nic", "Infiniband"}); }

void UdevMonitor::handleNVMe() {
    std::lock_guard<std::mutex> g(actionMutex_);
    mark({NVMeAction});
}

// The event's path is not looked at: a change of any driver marks all three actions.
void UdevMonitor::handleDrivers() {
    std::lock_guard<std::mutex> g(actionMutex_);
    mark({NVMeAction, FCAction, FCoEAction});
}

void UdevMonitor::setTimerRefresh(const std::vector<std::string>& timerNames, bool refresh) {
    auto timers = LibAdapter::getOlvuTimers();
    for (const auto& name : timerNames) {
        std::shared_ptr<OlvuTimer> timer;
        for (const auto& [n, t] : timers)
            if (n == name) timer = t;
        if (!timer) continue;
        // The flag goes in first, so it is already set when the timer's actions are marked.
        timer->setRefreshAll(refresh);
        LOG_INFO(log(), text::format("Set %s refresh all items", name.c_str()));
        std::vector<ActionPtr> actions;
        for (const auto& [key, a] : timer->actions) actions.push_back(a);
        mark(actions);
    }
}

// Stops the observer before clearing, so that no callback of its thread runs during the reset.
void UdevMonitor::resetForTest() {
    stop();
    {
        std::lock_guard<std::mutex> g(mapMutex_);
        key2timer_.clear();
        pci2key_.clear();
    }
    {
        std::lock_guard<std::mutex> g(actionMutex_);
        NVMeAction = FCAction = FCoEAction = nullptr;
    }
    setSourceNameForTest("");
}

}  // namespace evmon
