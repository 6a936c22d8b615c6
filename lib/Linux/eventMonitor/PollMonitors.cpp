/*
 * Watches host state by polling: one thread per monitor samples files and command output and marks
 * timer actions on a difference. PollingMonitor::start runs prepare on the calling thread and then
 * starts loop, which calls runCycle of the concrete monitor between sleeps. Baselines start empty,
 * so takeIfChanged already reports the first non-empty sample as a change. Cycle counters let some
 * checks run only now and then. Baselines and counters have no lock and rely on start joining the
 * old thread before a new one runs.
 */
#include "lib/Linux/eventMonitor/PollMonitors.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bin/TimerAction.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/nic/OAMCfg.h"
#include "lib/common/raidAndDisk/NVME.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace fs = std::filesystem;

namespace evmon {

namespace {


// Stands for an unreadable file in a file-state set and for an absent value
// in a baseline: no readable content is equal to it.
const std::string kNone("\0<none>", 7);

std::vector<std::string> withoutIrdma(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
        if (!text::contains(toHostPath(f), "irdma")) out.push_back(f);
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// The path is part of each entry, so a value moving from one port to another shows as a change,
// while the set hides a different listing order.
std::set<std::string> fileStateSet(const std::vector<std::string>& files) {
    std::set<std::string> out;
    for (const auto& f : files) {
        auto content = Linux::BaseLibClass::getFileContent(f);
        out.insert(content ? f + "_" + *content : f + kNone);
    }
    return out;
}

std::string sweepText(const std::vector<std::string>& files) {
    // The empty pattern matches each line, and with two or more files grep puts the file name
    // before it. The list must not be empty, since grep would then read standard input;
    // sweepChanged checks that.
    std::vector<std::string> argv = {"grep", ""};
    append(argv, files);
    Json ret = CommandManage::execCommand(argv);
    return ret[1].is_string() ? ret[1].get<std::string>() : "";
}

namespace {

// The sample becomes the baseline when it differs; true then.
template <class T>
bool takeIfChanged(T sample, T& base) {
    if (sample == base) return false;
    base = std::move(sample);
    return true;
}

// A sweep check: no files empties the baseline without a change.
bool sweepChanged(const std::vector<std::string>& files, std::string& base) {
    if (files.empty()) {
        // Files that come back later are compared with an empty text, so any output from them
        // counts as a change.
        base.clear();
        return false;
    }
    return takeIfChanged(sweepText(files), base);
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread frame
// ---------------------------------------------------------------------------

void PollingMonitor::start() {
    // The thread of an earlier start ends (its sleep is cut short) before a
    // new one begins: never two threads of one poller.
    auto old = worker_.take();
    if (old.second.joinable()) old.second.join();
    // Has to follow the join: prepare rewrites the action pointers and, for the OS poller, the
    // disk path, which the old thread reads without a lock.
    prepare();
    // The thread holds its own reference to the counter. Counting up before the thread is created
    // keeps its decrement from coming first, and the failure branch takes the count back.
    auto live = live_;
    ++*live;
    if (!worker_.start([this, live](const std::shared_ptr<WorkerRun>& run) {
            loop(run);
            --*live;
        })) {
        --*live;
        LOG_ERROR(log(), "Failed to start a polling monitor thread.");
        throw std::runtime_error("Failed to start a polling monitor thread.");
    }
}

void PollingMonitor::stop() { worker_.signal(); }

bool PollingMonitor::keepRunning() const {
    auto run = worker_.run();
    return run && run->keepRunning;
}

void PollingMonitor::joinForTest() {
    auto old = worker_.take();
    if (old.second.joinable()) old.second.join();
}

void PollingMonitor::loop(const std::shared_ptr<WorkerRun>& run) {
    auto clock = Clock::get();
    while (run->keepRunning) {
        if (sleepFirst()) {
            // A stop cuts this sleep short, so the flag is tested again before a cycle runs. The
            // interval is a pause between cycles; the time a cycle takes comes on top.
            clock->waitFor(intervalTime(), &run->wake);
            if (!run->keepRunning) break;
        }
        try {
            // An exception costs only this cycle. In the counting monitors the counter step comes
            // last in runCycle, so it is skipped too and the next cycle repeats the same slow
            // checks.
            runCycle();
        } catch (const std::exception& e) {
            LOG_ERROR(log(), text::format("%s monitor error: %s", monitorName().c_str(), e.what()));
        } catch (...) {
            LOG_ERROR(log(), text::format("%s monitor error: unknown error", monitorName().c_str()));
        }
        if (!sleepFirst()) clock->waitFor(intervalTime(), &run->wake);
    }
}

// ---------------------------------------------------------------------------
// NIC poller
// ---------------------------------------------------------------------------

NicMonitor& NicMonitor::instance() {
    static NicMonitor* m = new NicMonitor;  // its thread may run until the process ends
    return *m;
}

// prepare calls setOamUnderMonitor right after this, which needs OAMAction to be looked up
// already. runCycle itself never marks that action.
void NicMonitor::initAction() {
    NicAction = lookupAction("Nic", "Nic_Dynamic");
    TeamAction = lookupAction("Nic", "Team_Dynamic");
    NicVlanAction = lookupAction("Nic", "NicVlan_Dynamic");
    TeamVlanAction = lookupAction("Nic", "TeamVlan_Dynamic");
    BridgeVlanAction = lookupAction("Nic", "BridgeVlan_Dynamic");
    OAMAction = lookupAction("Nic", "OAM_Dynamic");
    MonitorSources::setOamAction(OAMAction);
    // An OAM change request marks this action for the next pass.
    ::OAMCfg::setOAMAction(OAMAction);
}

void NicMonitor::setOamUnderMonitor() {
    auto cfg = MonitorSources::oamConfig();
    // Only a boolean true under "Enable" takes the action off monitoring; no config, no such key
    // or the string "true" leave it on.
    bool under = true;
    if (cfg && cfg->is_object()) {
        auto it = cfg->find("Enable");
        under = !(it != cfg->end() && it->is_boolean() && it->get<bool>());
    }
    TimerAction::setUnderMonitor({OAMAction}, under);
}

void NicMonitor::runCycle() {
    if (checkNicChanged()) mark({NicAction});
    if (_cyclesTimes % SLOW_PERIOD == 0) {
        if (checkVlanChanged()) mark({NicVlanAction, TeamVlanAction, BridgeVlanAction});
        if (checkTeamChanged()) mark({TeamAction});
    }
    if (_cyclesTimes % WRAP == 0) {
        Nic::refreshAllNicFlag();
        LOG_DEBUG(log(), "refresh all nic refresh flag.");
    }
    // From 0 the counter goes 1, 2, ... 360 and back to 1. The first cycle therefore runs every
    // check, later ones the slow checks at 30, 60, ... 360 and the full flag refresh at 360; with
    // 10 s pauses that is about every 5 minutes and every hour.
    _cyclesTimes = (_cyclesTimes % WRAP) + 1;
}

bool NicMonitor::checkNicChanged() {
    auto nics = Nic::bdfNicNameDictRvt();
    std::vector<std::string> files;
    if (nics && !nics->empty()) files = globHost("/proc/driver/mlx*_core/crdump/*");
    if (files.empty()) {
        baseDiag.clear();
        return false;
    }
    std::vector<std::string> sample;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        char buf[Nic::internalErrorfileSize];
        std::streamsize n = 0;
        if (in) {
            in.read(buf, sizeof(buf));
            // The sample is the number of bytes read, capped at the buffer size, not the content:
            // a dump that goes from empty to filled is a change, and a file that cannot be opened
            // counts as 0.
            n = in.gcount();
        }
        sample.push_back(f + "_" + std::to_string(n));
    }
    return takeIfChanged(std::move(sample), baseDiag);
}

bool NicMonitor::checkVlanChanged() {
    // The dot in the pattern leaves out the config file in that directory and picks VLAN names
    // such as eth0.10.
    auto files = globHost("/proc/net/vlan/*.*");
    if (files.empty()) {
        basePriority.clear();
        return false;
    }
    std::vector<std::string> argv = {"grep", "-E", "INGRESS priority mappings|EGRESS priority mappings"};
    append(argv, files);
    Json ret = CommandManage::compareCmdResult(basePriority, argv);
    if (ret[0] == true) return false;
    basePriority = ret[1].is_string() ? ret[1].get<std::string>() : "";
    return true;
}

std::optional<std::vector<std::string>> NicMonitor::checkTeam() {
    if (MonitorSources::teamNames().empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(HostPath::get("/sys/module/team"), ec)) return std::nullopt;
    const double now = Clock::get()->monotonic();
    // The probe result is reused for 600 s. Unknown is tested separately because _lastTime starts
    // at 0 and the monotonic clock may still read less than 600.
    if (IsTeamnlExist == Tool::Unknown || now - _lastTime > TEAMNL_PROBE_SECONDS) {
        _lastTime = now;
        Json ret = Linux::BaseLibClass::execCommand({"teamnl", "-h"});
        IsTeamnlExist = ret[0] == 0 ? Tool::Available : Tool::Unavailable;
    }
    if (IsTeamnlExist != Tool::Available) return std::nullopt;
    std::vector<std::string> sample;
    for (const auto& name : MonitorSources::teamList()) {
        // Only kernel interface names reach the tool.
        if (!Linux::Nic::isIfaceName(name)) continue;
        Json ret = Linux::BaseLibClass::execCommand({"teamnl", name, "getoption", "mode"});
        if (ret[0] != 0) continue;
        sample.push_back(name + "_" + (ret[1].is_string() ? ret[1].get<std::string>() : ""));
    }
    return sample;
}

bool NicMonitor::checkTeamChanged() {
    auto sample = checkTeam();
    // No sample and an empty sample differ: nullopt drops the baseline silently, while an empty
    // list after a filled one counts as a change.
    if (!sample) {
        baseTeam.clear();
        return false;
    }
    return takeIfChanged(std::move(*sample), baseTeam);
}

void NicMonitor::resetForTest() {
    joinForTest();
    NicAction = TeamAction = NicVlanAction = TeamVlanAction = BridgeVlanAction = OAMAction = nullptr;
    _cyclesTimes = 0;
    baseDiag.clear();
    basePriority.clear();
    baseTeam.clear();
    IsTeamnlExist = Tool::Unknown;
    _lastTime = 0;
}

// ---------------------------------------------------------------------------
// InfiniBand poller
// ---------------------------------------------------------------------------

IBMonitor& IBMonitor::instance() {
    static IBMonitor* m = new IBMonitor;
    return *m;
}

void IBMonitor::initAction() { IBAction = lookupAction("Infiniband", "Infiniband_Dynamic"); }

void IBMonitor::runCycle() {
    if (isLinkChanged()) mark({IBAction});
    if (_cyclesTimes % SLOW_PERIOD == 0 && isAttrValueChanged()) mark({IBAction});
    _cyclesTimes = (_cyclesTimes % WRAP) + 1;
}

bool IBMonitor::isLinkChanged() {
    auto files = globHost("/sys/class/infiniband/*/ports/*/phys_state");
    if (files.empty()) {
        baseLink.clear();
        return false;
    }
    return takeIfChanged(fileStateSet(withoutIrdma(files)), baseLink);
}

bool IBMonitor::isAttrValueChanged() {
    std::error_code ec;
    std::vector<std::string> files;
    // Without the directory the list stays empty, and sweepChanged then clears the baseline and
    // reports nothing.
    if (fs::is_directory(HostPath::get("/sys/class/infiniband"), ec)) {
        for (const char* name : {"lid_mask_count", "gids/0", "sm_lid", "state", "lid", "link_layer", "cap_mask"})
            append(files, globHost(std::string("/sys/class/infiniband/*/ports/*/") + name));
        append(files, globHost("/sys/class/infiniband/*/node_guid"));
        files = withoutIrdma(files);
    }
    return sweepChanged(files, basePorts);
}

void IBMonitor::resetForTest() {
    joinForTest();
    IBAction = nullptr;
    _cyclesTimes = 0;
    baseLink.clear();
    basePorts.clear();
}

// ---------------------------------------------------------------------------
// HBA/CNA poller
// ---------------------------------------------------------------------------

HBAAndCNAMonitor& HBAAndCNAMonitor::instance() {
    static HBAAndCNAMonitor* m = new HBAAndCNAMonitor;
    return *m;
}

void HBAAndCNAMonitor::initAction() {
    NVMeAction = lookupAction("HBAAndCNA", "NVME_Dynamic");
    FCAction = lookupAction("HBAAndCNA", "FC_Dynamic");
    FCoEAction = lookupAction("HBAAndCNA", "FCoE_Dynamic");
}

void HBAAndCNAMonitor::runCycle() {
    if (checkFCLinkChanged()) mark({FCAction, FCoEAction});
    if (_cyclesTimes % SLOW_PERIOD == 0) {
        checkNVMeTools();
        if (checkFCChanged()) mark({FCAction, FCoEAction});
    }
    _cyclesTimes = (_cyclesTimes % WRAP) + 1;
}

void HBAAndCNAMonitor::checkNVMeTools() {
    ::NVME::updateToolFlag();
    if (::NVME::toolsChangeFlag()) mark({NVMeAction});
}

bool HBAAndCNAMonitor::checkFCLinkChanged() {
    auto files = globHost("/sys/class/fc_host/host*/port_state");
    if (files.empty()) {
        // Unlike in the NIC and InfiniBand checks, the loss of the last host is reported, and just
        // once: a filled baseline gives true and is cleared, so the next cycle gives false.
        bool changed = !baseFCLink.empty();
        baseFCLink.clear();
        return changed;
    }
    return takeIfChanged(fileStateSet(files), baseFCLink);
}

bool HBAAndCNAMonitor::checkFCChanged() {
    auto hosts = globHost("/sys/class/fc_host/host*");
    if (hosts.empty()) {
        bool changed = !baseFC.empty();
        baseFC.clear();
        return changed;
    }
    std::vector<std::string> names;
    for (const auto& h : hosts) names.push_back(text::Regex::escape(fs::path(h).filename().string()));
    std::vector<std::string> files;
    for (const char* attr : {"port_name", "node_name", "port_id", "fabric_name", "port_type", "speed", "port_state"})
        append(files, globHost(std::string("/sys/class/fc_host/host*/") + attr));
    // hosts is not empty here, so neither is the pattern; an empty one would match each path.
    // Firmware files are taken only when their directory path contains one of the fc_host names.
    const text::Regex hostNames(text::join(names, "|"));
    for (const auto& f : globHost("/sys/class/scsi_host/host*/optrom_fw_version"))
        if (hostNames.search(toHostPath(fs::path(f).parent_path().string()))) files.push_back(f);
    return sweepChanged(files, baseFC);
}

void HBAAndCNAMonitor::resetForTest() {
    joinForTest();
    NVMeAction = FCAction = FCoEAction = nullptr;
    _cyclesTimes = 0;
    baseFCLink.clear();
    baseFC.clear();
}

// ---------------------------------------------------------------------------
// OS poller
// ---------------------------------------------------------------------------

OSMonitor& OSMonitor::instance() {
    static OSMonitor* m = new OSMonitor;
    return *m;
}

void OSMonitor::initAction() { OSAction = lookupAction("OS", "OS_Dynamic"); }

std::string OSMonitor::getSystemDiskPath() {
    Json ret = CommandManage::execCommand({"mount"}, {"grep", "-E", " / "});
    if (ret[0] != 0 || !ret[1].is_string()) return "";
    auto words = text::split(ret[1].get<std::string>());
    if (words.empty()) return "";
    const std::string device = words[0];
    std::error_code ec;
    // For "/dev/mapper/root on / type ext4" the first word may resolve to /dev/dm-0, which leads
    // to /sys/class/block/dm-0/ro. A source without a leading slash, such as overlay, is used as
    // it is, and the result is "" when no such flag file exists.
    fs::path real = device.empty() || device[0] != '/' ? fs::path(device)
                                                        : fs::weakly_canonical(HostPath::get(device), ec);
    if (ec) real = device;
    const std::string name = real.filename().string();
    if (name.empty() || name == "." || name == "..") return "";
    const std::string flag = HostPath::get("/sys/class/block/" + name + "/ro");
    return fs::is_regular_file(flag, ec) ? flag : "";
}

void OSMonitor::runCycle() {
    // At the first value that differs: mark, keep it, end the cycle.
    char host[256] = {};
    // At most 255 bytes go into the zeroed buffer, so the name stays terminated. If host name and
    // domain change together, this cycle marks for the first and the next cycle for the second,
    // whose baseline is still the old one.
    if (takeIfChanged(::gethostname(host, sizeof(host) - 1) == 0 ? std::string(host) : kNone, baseHostname)) {
        mark({OSAction});
        return;
    }
    auto domain = Linux::BaseLibClass::getFileContent(HostPath::get("/proc/sys/kernel/domainname"));
    if (takeIfChanged(domain ? *domain : kNone, baseDomainname)) {
        mark({OSAction});
        return;
    }
    if (!systemDiskPath_.empty()) {
        // baseMount holds the flag file's content here and the root line of mount below;
        // systemDiskPath_, set at start, decides which.
        auto ro = Linux::BaseLibClass::getFileContent(systemDiskPath_);
        if (takeIfChanged(ro ? *ro : kNone, baseMount)) mark({OSAction});
        return;
    }
    Json ret = CommandManage::compareCmdResult(baseMount, {"mount"}, {"grep", "-E", " / "});
    if (ret[0] == true) return;
    baseMount = ret[1].is_string() ? ret[1].get<std::string>() : "";
    mark({OSAction});
}

void OSMonitor::resetForTest() {
    joinForTest();
    OSAction = nullptr;
    baseHostname.clear();
    baseDomainname.clear();
    baseMount.clear();
    systemDiskPath_.clear();
}

}  // namespace evmon
