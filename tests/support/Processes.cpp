#include "tests/support/Processes.h"

namespace fs = std::filesystem;

std::vector<pid_t> processesUnder(const fs::path& root) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process whose main thread has ended (the monitor's) shows its
        // program only through its other threads.
        std::error_code ec2;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
        if (ec2) {
            std::error_code ec3;
            for (auto& t : fs::directory_iterator(e.path() / "task", ec3)) {
                std::error_code ec4;
                exe = fs::read_symlink(t.path() / "exe", ec4);
                if (!ec4) break;
            }
        }
        if (exe.empty()) continue;
        if (exe.string().rfind(root.string() + "/", 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

std::multiset<std::string> programsUnder(const fs::path& root) {
    std::multiset<std::string> out;
    for (pid_t p : processesUnder(root)) {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
        out.insert(ec ? std::string("?") : exe.filename().string());
    }
    return out;
}
