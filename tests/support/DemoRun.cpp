#include "tests/support/DemoRun.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/common/text/StrUtil.h"
#include "tests/support/Processes.h"
#include "tests/support/RootTools.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

std::string wordAfter(const std::string& text, const std::string& before) {
    auto pos = text.find(before);
    if (pos == std::string::npos) return "";
    pos += before.size();
    auto end = text.find_first_of(" \n,", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::vector<std::string> supervisionFaults(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (fs::exists(root / "run/supervisor.record", ec)) {
        std::string text = readFile(root / "run/supervisor.record");
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty()) out.push_back(line);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
    }
    // A report the supervisor did not see (written after its stop, or by a
    // run whose supervisor ended early) counts too.
    for (const auto& e : fs::directory_iterator(root / "run/sanitizer", ec)) {
        std::string line = "sanitizer report " + e.path().string();
        bool known = false;
        for (const auto& f : out) known = known || f == line;
        if (!known) out.push_back(line);
    }
    return out;
}

void expectCleanSupervision(const fs::path& root, const std::string& context) {
    auto faults = supervisionFaults(root);
    if (faults.empty()) return;
    std::string reports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "run/sanitizer", ec)) {
        std::string text = readFile(e.path());
        reports += "\n---- " + e.path().string() + "\n" + text.substr(0, 20000);
    }
    for (const auto& f : faults) ADD_FAILURE() << "supervised run: " << f;
    ADD_FAILURE() << "the run's transcript:\n" << context << reports;
}

// The sanitizers of the simulated BMC too, which the supervisor does not
// start.
std::vector<std::string> localRunEnvironment(const fs::path& root, const std::vector<std::string>& env) {
    const fs::path dir = root / "run/sanitizer";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ec);
    std::vector<std::string> out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        std::string kept;
        const char* v = std::getenv(name);
        std::string given = v ? v : "";
        for (char& c : given)
            if (c == ' ') c = ':';
        size_t at = 0;
        while (at <= given.size()) {
            size_t end = given.find(':', at);
            std::string o = given.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!o.empty() && o.rfind("log_path=", 0) != 0) kept += o + ":";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        std::string tool(name, std::strchr(name, '_'));
        for (char& c : tool) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::string(name) + "=" + kept + "log_path=" + (dir / tool).string());
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

DemoRun::DemoRun(const fs::path& root, const std::vector<std::string>& env)
    : GroupProcess({"/bin/bash", (root / "sim/run-agent.sh").string(), "--demo", root.string()},
                   localRunEnvironment(root, env), true) {}

void DemoRunTest::SetUp() {
    for (const char* p : {"bin/Monitor", "bin/Olvu_RedfishMain", "sim/sim_supervisor", "sim/sim_bmc",
                          "sim/run-agent.sh", "sim/hosts/demo/fixtures/disklib.json"})
        if (!isStaged(p)) GTEST_SKIP() << p << " is not staged";
    if (getuid() != 0) GTEST_SKIP() << "the local run starts the forwarding daemon and mounts FUSE devices as root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse cannot be used: the simulated BMC cannot create its link devices";
    root = copyStagedRoot(rootName_);
    // The run drops to a service user made for this test process (removed at
    // its end), so that the script finds one and makes none of its own.
    const passwd* user = testServiceUser();
    if (!user) GTEST_SKIP() << "cannot create the test service user " << kTestUser;
    std::string ini = readFile(root / "config/Olvu.ini");
    std::string out;
    for (const auto& line : text::split(ini, "\n")) {
        out += (line.rfind("Olvu_user=", 0) == 0 ? "Olvu_user=" + std::string(user->pw_name) : line);
        out += "\n";
    }
    out.pop_back();  // split and join: the file's own line ends
    writeFile(root / "config/Olvu.ini", out);
}

void DemoRunTest::TearDown() {
    if (run) {
        run->signal(SIGTERM);
        EXPECT_TRUE(run->waitEnd(stopLimit_)) << run->transcript();
    }
    std::string transcript = run ? run->transcript() : "";
    run.reset();
    for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
    if (!root.empty()) {
        expectCleanSupervision(root, transcript + "\n--- log/supervisor.out ---\n" +
                                         readFile(root / "log/supervisor.out"));
        EXPECT_TRUE(processesUnder(root).empty());
        // Nothing of the run stays mounted.
        EXPECT_EQ(readFile("/proc/self/mounts").find(root.string() + "/"), std::string::npos);
        fs::remove_all(root);
    }
}
