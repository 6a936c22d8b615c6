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

#include "tests/support/GroupProcess.h"

// The word of the run's transcript that follows `before` (up to a blank, a
// comma or the line's end): the addresses the script prints.
std::string wordAfter(const std::string& text, const std::string& before);

class DemoRun : public GroupProcess {
public:
    DemoRun(const std::filesystem::path& root, const std::vector<std::string>& env);
};

// Skips where the run cannot be made (nothing staged, not root, no FUSE),
// copies the staged root at SetUp; at TearDown stops the run (SIGTERM: the
// supervisor stops the agent in order, the script the simulated BMC and its
// devices) and checks that no process of the copy and nothing mounted in it
// is left.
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
