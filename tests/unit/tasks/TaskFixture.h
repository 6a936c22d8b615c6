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

class TaskRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/olvu_tasks_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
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
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
    // Runs the clean-up timers of finished tasks now.
    void advancePastCleanup() { clock->advance(Task::taskClearTimeOut + 1); }

    std::string root_;
    std::shared_ptr<FakeClock> clock;
};
