#pragma once
// What /proc says of a process, read without attaching to it: shared by the
// supervisor stand-in and the tests' checks of what a run left behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The whole of a /proc file, read with read(2); empty when it cannot be
// read whole. A process that ends between the open and the read makes the
// read fail (ESRCH), which a stream's buffer would throw from its iterator.
inline std::string readProcFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.clear();
        break;
    }
    ::close(fd);
    return out;
}

// The fields of a /proc/<pid>/stat (or .../task/<tid>/stat) by their number
// (state 3, ppid 4, pgrp 5, session 6, ... exit_signal 38); none for a
// process that is gone. The name (field 2) may hold spaces, brackets and
// line ends, so the whole file is read and the fields are counted from its
// last closing bracket.
inline std::vector<std::string> statFields(const std::filesystem::path& procDir) {
    const std::string line = readProcFile(procDir / "stat");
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
