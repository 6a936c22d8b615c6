#include "tests/support/DemoRun.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/file/BoundedCopy.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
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

void waitRunUp(GroupProcess& run, std::chrono::seconds limit, RunAddresses& out, const std::string& context) {
    ASSERT_TRUE(run.waitLine("Press Ctrl-C to stop.", limit)) << run.transcript() << context;
    const std::string said = run.transcript();
    ASSERT_NE(said.find("The simulated BMC subscribed to the agent's events."), std::string::npos) << said;
    out.base = wordAfter(said, "The agent's Redfish service:  ");
    out.control = wordAfter(said, ", control ");
    ASSERT_FALSE(out.base.empty()) << said;
    ASSERT_FALSE(out.control.empty()) << said;
    out.base = out.base.substr(0, out.base.find("/redfish/v1"));
}

Json simBmcCtl(const fs::path& root, const std::string& control, const Json& command) {
    Json r = CommandManage::execCommand({(root / "sim/sim_bmc").string(), "ctl", control, command.dump()});
    if (!r.is_array() || r.size() < 2 || r[0] != 0 || !r[1].is_string()) return Json::object();
    Json answer = Json::parse(r[1].get<std::string>(), nullptr, false);
    return answer.is_object() ? answer : Json::object();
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
    // run whose supervisor ended early) counts too, and so does an entry it
    // did not read.
    for (const auto& e : fs::directory_iterator(root / "run/sanitizer", ec)) {
        std::string line = "sanitizer report " + e.path().string();
        bool known = false;
        for (const auto& f : out) known = known || f == line || f.rfind(line + " not read: ", 0) == 0;
        if (!known) out.push_back(line);
    }
    return out;
}

std::string readSpoolEntry(const fs::path& root, const std::string& name, size_t limit, std::string& text) {
    std::vector<uid_t> owners{::geteuid()};
    for (const auto& line : text::split(readFile(root / "config/Olvu.ini"), "\n")) {
        if (line.rfind("Olvu_user=", 0) != 0) continue;
        if (const passwd* pw = ::getpwnam(text::strip(line.substr(10)).c_str())) owners.push_back(pw->pw_uid);
    }
    UniqueFd dir(SafeDir::openDirNoFollow((root / "run/sanitizer").string()));
    if (dir.get() < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
    return BoundedCopy::readHeadAt(dir.get(), name, owners, limit, text);
}

namespace {

// The most of one report that is copied into the test command's spool.
constexpr size_t kReportBound = 4u << 20;

// A fault the supervisor recorded of its stop (a process that had to be
// killed, a stop beyond its bound, a stopTimers without success): a failure
// of the test, which a timing-sensitive test may retry. Any other (a process
// that died, was restarted, a report) is never forgiven by a second try.
bool stopFault(const std::string& f) {
    for (const char* words : {" did not end on ", "the stop took ", "stopTimers did not answer success",
                              " did not stop its timers "})
        if (f.find(words) != std::string::npos) return true;
    return f.rfind("sanitizer report ", 0) == 0;  // the report itself is copied
}

// A file name of the spool that no other file has: <base>-<n>.
fs::path freshName(const fs::path& dir, const std::string& base) {
    std::error_code ec;
    for (int n = 0;; ++n) {
        fs::path p = dir / (base + "-" + std::to_string(n));
        if (!fs::exists(p, ec)) return p;
    }
}

}  // namespace

void spoolSupervision(const fs::path& root, const std::vector<std::string>& faults) {
    const char* spoolEnv = std::getenv("OLVU_REPORT_SPOOL");
    if (!spoolEnv || !*spoolEnv) return;
    const fs::path spool(spoolEnv);
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "run/sanitizer", ec)) {
        std::string text;
        if (!readSpoolEntry(root, e.path().filename().string(), kReportBound, text).empty()) continue;
        std::ofstream out(freshName(spool, e.path().filename().string() + "-t" + self), std::ios::binary);
        if (!(out << text).flush())
            ADD_FAILURE() << "cannot copy " << e.path() << " into the report spool " << spool;
    }
    std::string crashes;
    for (const auto& f : faults)
        if (!stopFault(f)) crashes += f + "\n";
    if (crashes.empty()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
    writeFile(freshName(spool, "supervision." + self), "the supervised run of " + test + " (root " +
                                                           root.string() + "):\n" + crashes);
}

void expectCleanSupervision(const fs::path& root, const std::string& context) {
    auto faults = supervisionFaults(root);
    if (faults.empty()) return;
    // Into the test command's report files before the root goes: a second
    // try of the test cannot make them go away.
    spoolSupervision(root, faults);
    std::string reports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "run/sanitizer", ec)) {
        std::string text;
        const std::string why = readSpoolEntry(root, e.path().filename().string(), 20000, text);
        reports += "\n---- " + e.path().string() + "\n" + (why.empty() ? text : "(not read: it " + why + ")");
    }
    for (const auto& f : faults) ADD_FAILURE() << "supervised run: " << f;
    ADD_FAILURE() << "the run's transcript:\n" << context << reports;
}

void expectNoProcessUnder(const fs::path& root, const std::string& context) {
    const auto left = processesUnder(root);
    if (!left.empty())
        ADD_FAILURE() << "processes of the run outlived its stop:\n" << describeProcesses(left) << context;
}

// The run's environment: the sanitizers of every process it starts (the
// simulated BMC included, which the supervisor does not start) report to
// files in <root>/run/sanitizer, made here for the processes that start
// before the supervisor (root's alone: the supervisor opens it to the
// service user); then the test's own entries.
std::vector<std::string> localRunEnvironment(const fs::path& root, const std::vector<std::string>& env) {
    const fs::path dir = root / "run/sanitizer";
    ::mkdir((root / "run").c_str(), 0755);
    ::mkdir(dir.c_str(), 0700);
    std::vector<std::string> out;
    // Only the settings that are given (a setting made up here would name
    // its own report file, and where two sanitizers share one runtime the
    // setting read last names the file of both).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        std::string kept;
        const char* v = std::getenv(name);
        if (!v) continue;
        std::string given = v;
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
    if (!root.empty()) {
        // A process of the run that outlived its stop is a fault, found
        // before the clean-up kills it.
        expectNoProcessUnder(root);
        for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
        expectCleanSupervision(root, transcript + "\n--- log/supervisor.out ---\n" +
                                         readFile(root / "log/supervisor.out"));
        EXPECT_TRUE(processesUnder(root).empty());
        // Nothing of the run stays mounted.
        EXPECT_EQ(readFile("/proc/self/mounts").find(root.string() + "/"), std::string::npos);
        fs::remove_all(root);
    }
}
