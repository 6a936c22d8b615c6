#pragma once
// Shared fixture of the disk detector tests: an install root with the
// settings the detectors read, a fresh engine context without models, a
// fake clock whose waits pass at once, and clean detector state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/raidAndDisk/DiskIOException.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/Volumes.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"
#include "tests/support/TempDir.h"

namespace detecttest {

class DetectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<TempDir>("olvu_detect");
        root->write("config/Olvu.ini", "[Olvu_System]\nOlvu_support_slow_drive_limit=true\n");
        root->write("log/.keep", "");
        CommonMethods::setProjectAbsolutePath(root->str());
        ctx = std::make_shared<AgentContext>();
        AgentContext::install(ctx);
        LibAdapter::setOLVUClassPath(Json::object());
        clock = std::make_shared<FakeClock>();
        Clock::set(clock);
        Drives::resetForTest();
        Volumes::resetForTest();
        SlowDisk::resetForTest();
        DiskIOException::resetForTest();
    }
    void TearDown() override {
        DiskIOException::resetForTest();
        SlowDisk::resetForTest();
        Volumes::resetForTest();
        Drives::resetForTest();
        Clock::set(nullptr);
        AgentContext::install(nullptr);
        Logger::resetForTest();
        root.reset();
    }
    Json readJson(const std::string& rel) const { return text::jsonLoads(root->read(rel)).value_or(Json()); }

    std::unique_ptr<TempDir> root;
    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<FakeClock> clock;
};

}  // namespace detecttest
