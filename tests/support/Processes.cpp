#include "tests/support/Processes.h"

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
