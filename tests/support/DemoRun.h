#pragma once
// The local run of the whole agent on the demo host (sim/run-agent.sh --demo,
// as scripts/run.sh --demo starts it) over a copy of the staged install root,
// for whole-agent tests that drive it as the BMC and a Redfish client would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"
#include "tests/support/GroupProcess.h"

// The word of the run's transcript that follows `before` (up to a blank, a
// comma or the line's end): the addresses the script prints.
std::string wordAfter(const std::string& text, const std::string& before);

// What a local run prints once it is up: the agent's Redfish service
// ("https://host:port", without the path) and the simulated BMC's control
// address.
struct RunAddresses {
    std::string base;
    std::string control;
};
// Waits (up to `limit`) until `run` says it is up, with the simulated BMC
// subscribed to the agent's events, and reads its addresses into `out`;
// fails the test otherwise (`context`: printed with the failure).
void waitRunUp(GroupProcess& run, std::chrono::seconds limit, RunAddresses& out, const std::string& context = "");
// One command to the control socket `control` of the simulated BMC of the
// run of `root`: its answer, an empty object when it gave none.
Json simBmcCtl(const std::filesystem::path& root, const std::string& control, const Json& command);

// The supervisor stand-in's record of a run of the agent in install root
// `root`: every fault it wrote (a supervised process that died, ended with a
// failure on the stop, or was restarted; a sanitizer report of any process
// of the run), and every report file left in the run's report directory.
// Empty for a clean run.
std::vector<std::string> supervisionFaults(const std::filesystem::path& root);

// Reads the start (up to `limit` bytes) of the entry `name` of the run's
// report spool <root>/run/sanitizer as the supervisor does: only a regular
// file with one link of this process's user or of the run's service user
// (Olvu_user of <root>/config/Olvu.ini), through the spool's descriptor,
// never following a link or waiting on a FIFO. Why it was not read; empty
// when `text` holds it.
std::string readSpoolEntry(const std::filesystem::path& root, const std::string& name, size_t limit,
                           std::string& text);

// Copies the run's report files (run/sanitizer) into the test command's
// report spool (OLVU_REPORT_SPOOL, where set), and writes there a file
// "supervision.<pid>-<n>" with each fault that is not one of the stop (a
// process that died or was restarted): each fails the test command's run,
// whatever a second try of the test does.
void spoolSupervision(const std::filesystem::path& root, const std::vector<std::string>& faults);

// Fails the running test with each of those faults (`context`: the run's
// transcript, printed with them), after spoolSupervision.
void expectCleanSupervision(const std::filesystem::path& root, const std::string& context);

// Fails the running test when a process runs a program of `root`, naming
// each (`context` printed with them).
void expectNoProcessUnder(const std::filesystem::path& root, const std::string& context = "");

// The environment of a local run of install root `root`: the sanitizers of
// every process it starts report to files in <root>/run/sanitizer (made open
// to all, as the services drop root), then the entries of `env`.
std::vector<std::string> localRunEnvironment(const std::filesystem::path& root, const std::vector<std::string>& env);

class DemoRun : public GroupProcess {
public:
    DemoRun(const std::filesystem::path& root, const std::vector<std::string>& env);
};

// Skips where the run cannot be made (nothing staged, not root, no FUSE),
// copies the staged root at SetUp; at TearDown stops the run (SIGTERM: the
// supervisor stops the agent in order, the script the simulated BMC and its
// devices) and checks that the supervisor recorded no fault
// (expectCleanSupervision), that no process of the copy and nothing mounted
// in it is left.
class DemoRunTest : public ::testing::Test {
protected:
    DemoRunTest(std::string rootName, std::chrono::seconds stopLimit)
        : rootName_(std::move(rootName)), stopLimit_(stopLimit) {}
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path root;
    std::unique_ptr<DemoRun> run;

private:
    std::string rootName_;
    std::chrono::seconds stopLimit_;
};
