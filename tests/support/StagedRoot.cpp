/*
 * Prepares and runs installed programs for end-to-end tests. A test can copy the stage directory,
 * change keys in the copy's ini files and start a program from it, so the stage itself stays as it
 * was. The program's standard output comes back through a pipe, which can be read up to the start
 * result first and to its end later. pid_, out_ and reaped_ record what is still held, so that a
 * process already collected is not signalled again.
 */
#include "tests/support/StagedRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "sim/manager/ThreadStacks.h"

namespace fs = std::filesystem;

bool isStaged(const std::string& relative) { return fs::exists(fs::path(OLVU_STAGE_DIR) / relative); }

fs::path copyStagedRoot(const std::string& name, bool perTest) {
    std::string dir = name + "_" + std::to_string(getpid());
    if (perTest) dir += std::string("_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path root = fs::temp_directory_path() / dir;
    // A process id can come round again, so what an earlier run left under the same name is
    // cleared before the copy.
    fs::remove_all(root);
    fs::copy(OLVU_STAGE_DIR, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root;
}

void setIniValues(const fs::path& ini, const std::map<std::string, std::string>& values) {
    std::ifstream in(ini);
    std::stringstream out;
    std::string line;
    // Keys are struck off this copy as their lines are found; what is left after the last line is
    // appended.
    std::map<std::string, std::string> left = values;
    while (std::getline(in, line)) {
        for (auto it = left.begin(); it != left.end(); ++it) {
            // Matches at the start of the line only: the key "Port" changes "Port=1" but not
            // "MyPort=1".
            if (line.rfind(it->first + "=", 0) == 0) {
                line = it->first + "=" + it->second;
                left.erase(it);
                break;
            }
        }
        out << line << "\n";
    }
    for (const auto& [k, v] : left) out << k << "=" << v << "\n";
    in.close();
    std::ofstream(ini) << out.str();
}

InstalledProcess::InstalledProcess(const fs::path& root, const std::string& program) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Made before the fork: the child of a threaded test calls nothing that
    // may wait on a lock another thread held at the fork (the allocator's).
    const std::string exe = (root / program).string();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves out the exit handlers and stream buffers
        // inherited from the test process.
        _exit(127);
    }
    // The parent's copy of the writing end must go, or the reads would not see the end of the
    // output after the child has gone.
    close(fds[1]);
    out_ = fds[0];
}

InstalledProcess::~InstalledProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeOutput();
}

std::string InstalledProcess::readStartLine(std::chrono::seconds limit) {
    std::string text;
    char buf[256];
    auto end = std::chrono::steady_clock::now() + limit;
    while (text.find("\n\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // The time left is worked out anew in each round, so output that trickles in cannot
        // stretch the limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            // A start that never ends is a failure of its own, not a hang of
            // the test: what was read so far and the process's threads tell
            // where it stood.
            const std::string stacks = sim::threadStacks(pid_);
            return text + "<no start result within " + std::to_string(limit.count()) + " s>" +
                   (stacks.empty() ? "" : "\n--- threads ---\n" + stacks);
        }
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

std::string InstalledProcess::readAll() {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out_, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

void InstalledProcess::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

int InstalledProcess::waitExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool InstalledProcess::running() {
    int status = 0;
    if (reaped_) return false;
    // waitpid gives 0 while the child still runs. A collected child is remembered, because it can
    // be waited for only once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}
