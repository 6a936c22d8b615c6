#include "tests/support/Processes.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The program of process `name` (a /proc entry), or empty. A process whose
// main thread has ended (the monitor's) shows its program only through its
// other threads.
fs::path programOf(const fs::path& proc) {
    std::error_code ec2;
    fs::path exe = fs::read_symlink(proc / "exe", ec2);
    if (ec2) {
        std::error_code ec3;
        for (auto& t : fs::directory_iterator(proc / "task", ec3)) {
            std::error_code ec4;
            exe = fs::read_symlink(t.path() / "exe", ec4);
            if (!ec4) break;
        }
    }
    return exe;
}

template <class Keep>
std::vector<pid_t> processesWhere(Keep keep) {
    std::vector<pid_t> out;
    std::error_code ec;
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
        out.insert(exe.empty() ? std::string("?") : exe.filename().string());
    }
    return out;
}

std::string describeProcesses(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) {
        const fs::path proc = "/proc/" + std::to_string(p);
        std::ifstream statFile(proc / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // After the command's parentheses: state, parent, group, session.
        std::string state = "?", ppid = "?", pgid = "?", sid = "?";
        if (const auto close = stat.rfind(')'); close != std::string::npos) {
            std::istringstream rest(stat.substr(close + 1));
            rest >> state >> ppid >> pgid >> sid;
        }
        std::ifstream cmdFile(proc / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(cmdFile)), std::istreambuf_iterator<char>());
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += "process " + std::to_string(p) + ": " + programOf(proc).string() + " state " + state + " parent " +
               ppid + " group " + pgid + " session " + sid + ": " + cmd + "\n";
    }
    return out;
}
