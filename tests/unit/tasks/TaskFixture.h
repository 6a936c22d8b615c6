/*
 * Points the static state of CommonMethods, Task and Clock at per-test values in SetUp, then
 * empties the task registry and log path and drops the clock in TearDown. A derived fixture that
 * overrides either method must call the base version too. The file helpers take paths relative to
 * the temporary root, and the clean-up helper steps the clock that Clock was given.
 */
#pragma once
// A temporary install root with its log directory, a fake clock, and a fresh
// task registry per test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/task/Task.h"
#include "lib/common/time/Clock.h"
#include "tests/support/TempDir.h"

class TaskRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ + "/config");
        std::filesystem::create_directories(root_ + "/log");
        CommonMethods::setProjectAbsolutePath(root_);
        Task::setLogPath(root_ + "/log");
        clock = std::make_shared<FakeClock>(1700000000.0, false);
        Clock::set(clock);
        Task::resetForTest();
    }
    void TearDown() override {
        Task::resetForTest();
        Clock::set(nullptr);
        Task::setLogPath("");
    }
    std::string path(const std::string& rel) const { return tmp_.file(rel); }
    void write(const std::string& rel, const std::string& content) const { tmp_.write(rel, content); }
    std::string read(const std::string& rel) const { return tmp_.read(rel); }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
    // Runs the clean-up timers of finished tasks now.
    void advancePastCleanup() { clock->advance(Task::taskClearTimeOut + 1); }

    TempDir tmp_{"olvu_tasks"};
    // Built from tmp_, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string root_ = tmp_.str();
    // Kept here as well as in Clock, so that a test can step the time which the tasks wait on.
    std::shared_ptr<FakeClock> clock;
};
