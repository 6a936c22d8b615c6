#include "tests/support/DemoRun.h"

#include <signal.h>
#include <unistd.h>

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

DemoRun::DemoRun(const fs::path& root, const std::vector<std::string>& env)
    : GroupProcess({"/bin/bash", (root / "sim/run-agent.sh").string(), "--demo", root.string()}, env, true) {}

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
    run.reset();
    for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
    if (!root.empty()) {
        EXPECT_TRUE(processesUnder(root).empty());
        // Nothing of the run stays mounted.
        EXPECT_EQ(readFile("/proc/self/mounts").find(root.string() + "/"), std::string::npos);
        fs::remove_all(root);
    }
}
