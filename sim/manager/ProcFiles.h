#pragma once
// What /proc says of a process, read without attaching to it: shared by the
// supervisor stand-in and the tests' checks of what a run left behind.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The fields of a /proc/<pid>/stat (or .../task/<tid>/stat) by their number
// (state 3, ppid 4, pgrp 5, session 6, ... exit_signal 38); none for a
// process that is gone. The name (field 2) may hold spaces, brackets and
// line ends, so the whole file is read and the fields are counted from its
// last closing bracket.
inline std::vector<std::string> statFields(const std::filesystem::path& procDir) {
    std::ifstream in(procDir / "stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> f{"", "", ""};
    for (std::string w; rest >> w;) f.push_back(w);
    return f;
}

// The program a process runs and the /proc directory of a thread that runs
// it: the process's own while its main thread runs, else one of its other
// threads' (a main thread that has ended is a zombie with no program link
// while the others still end). Empty while no thread runs (gone, or ended
// and not reaped yet).
inline std::pair<std::filesystem::path, std::filesystem::path> runningProgram(const std::filesystem::path& procDir) {
    namespace fs = std::filesystem;
    std::error_code gone;
    fs::path exe = fs::read_symlink(procDir / "exe", gone);
    if (!gone) return {exe, procDir};
    std::error_code noTasks;
    for (const auto& t : fs::directory_iterator(procDir / "task", noTasks)) {
        exe = fs::read_symlink(t.path() / "exe", gone);
        if (!gone) return {exe, t.path()};
    }
    return {};
}

}  // namespace sim
