/*
 * Finds processes by walking the numeric entries of /proc and testing the program that each one
 * runs, or its parent pid. Every call reads /proc afresh and holds nothing between calls. A
 * process can end between two reads, so the functions that look up a pid a second time put "?"
 * where a detail is gone.
 */
#include "tests/support/Processes.h"

#include "sim/manager/ProcFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// The program of process `name` (a /proc entry), or empty. A process whose
// main thread has ended (the monitor's) shows its program only through its
// other threads.
fs::path programOf(const fs::path& proc) { return sim::runningProgram(proc).first; }

template <class Keep>
std::vector<pid_t> processesWhere(Keep keep) {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error code, a /proc that cannot be opened gives an empty result instead of an
    // exception.
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        fs::path exe = programOf(e.path());
        if (!exe.empty() && keep(exe)) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

std::vector<pid_t> processesUnder(const fs::path& root) {
    // The closing slash keeps a sibling out: root "/tmp/a" must not match "/tmp/ab/tool".
    const std::string prefix = root.string() + "/";
    return processesWhere([&](const fs::path& exe) { return exe.string().rfind(prefix, 0) == 0; });
}

std::vector<pid_t> processesOf(const fs::path& program) {
    return processesWhere([&](const fs::path& exe) { return exe == program; });
}

std::multiset<std::string> programsUnder(const fs::path& root) {
    std::multiset<std::string> out;
    for (pid_t p : processesUnder(root)) {
        fs::path exe = programOf("/proc/" + std::to_string(p));
        // The process may have ended since processesUnder() saw it; it still counts, as "?".
        out.insert(exe.empty() ? std::string("?") : exe.filename().string());
    }
    return out;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = sim::statFields(e.path());
        // Index 4 is the parent pid, as in describeProcesses(); an entry with too few fields is
        // passed over.
        if (stat.size() > 4 && stat[4] == std::to_string(parent)) out.push_back(std::stoi(name));
    }
    return out;
}

std::string describeProcesses(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) {
        const fs::path proc = "/proc/" + std::to_string(p);
        auto stat = sim::statFields(proc);
        // Index 6 is read below, so at least 7 entries must exist; padding comes before the
        // references are taken because resizing could move the strings.
        stat.resize(std::max<size_t>(stat.size(), 7), "?");
        const std::string &state = stat[3], &ppid = stat[4], &pgid = stat[5], &sid = stat[6];
        std::string cmd = sim::readProcFile(proc / "cmdline");
        // The kernel separates the arguments with NUL bytes, which would garble a printed message.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += "process " + std::to_string(p) + ": " + programOf(proc).string() + " state " + state + " parent " +
               ppid + " group " + pgid + " session " + sid + ": " + cmd + "\n";
    }
    return out;
}
