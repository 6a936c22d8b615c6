// The log services as the monitor runs them: named by the shipped model map,
// started and stopped through the engine's service lists.
#include <filesystem>
#include <string>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "lib/Linux/log/LoggerWatch.h"
#include "tests/unit/logs/LogsTestSupport.h"

using namespace logstest;

namespace {

// Threads of this process.
long threadCount() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it has come down to `n`: a joined thread can stay
// listed for a moment while the kernel finishes its exit (the loop is only a
// guard against a hang).
long threadCountDownTo(long n) {
    long now = threadCount();
    for (int i = 0; i < 20000 && now > n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = threadCount();
    }
    return now;
}

class logsModels : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        ctx_ = std::make_shared<AgentContext>();
        AgentContext::install(ctx_);
        registerLogClasses(LibAdapter::registry());
        // The install root holds the shipped model map and archive settings.
        for (const char* f : {"config/ClassMap.ini", "config/archive.cfg"})
            fs::copy_file(fs::path(OLVU_SOURCE_DIR) / f, root_ / f);
        classMap_ = Json::parse(readFile(root_ / "config/ClassMap.ini"));
        LibAdapter::setOLVUClassPath(classMap_);
    }
    void TearDown() override {
        AgentContext::install(nullptr);
        LogsFixture::TearDown();
    }

    std::shared_ptr<AgentContext> ctx_;
    Json classMap_;
};

TEST_F(logsModels, ShippedListsStartAndStopBothServices) {
    // The housekeeping comes first: it names the log directory that the
    // archiving (and every later service) relies on.
    ASSERT_TRUE(classMap_["BeforeTimer"].is_string());
    std::string before = classMap_["BeforeTimer"].get<std::string>();
    EXPECT_EQ(before.substr(0, before.find(',')), "LoggerWatch");
    EXPECT_NE(classMap_["AfterTimer"].get<std::string>().find("LogZip"), std::string::npos);

    useClock(utc(2024, 5, 1, 12), false);
    // A first thread started and ended, so that a runtime's own helper
    // thread (the thread checker starts one with the first thread) is
    // already among the idle ones.
    std::thread([] {}).join();
    long idle = threadCount();
    EXPECT_FALSE(LoggerWatch::LOG_PATH());

    EXPECT_EQ(Monitor::opService("BeforeTimer", "START", classMap_, false), Json::array({0, "OK"}));
    EXPECT_EQ(LoggerWatch::LOG_PATH(), logDir_.string());
    EXPECT_EQ(LoggerWatch::OS_TYPE(), "Linux");
    EXPECT_TRUE(capture_->has("start LoggerWatch, requestData:None."));
    EXPECT_EQ(Monitor::opService("AfterTimer", "START", classMap_), Json::array({0, "OK"}));
    EXPECT_EQ(LogZip::scheduleState(), "first");
    EXPECT_FALSE(capture_->has("Failed to run service"));
    waitForWaits(3);  // the daily, size-cap and archive threads parked
    EXPECT_EQ(threadCount(), idle + 3);

    // The stop of the monitor: each STOP reaches a fresh object of the
    // model and still ends what the START began.
    EXPECT_EQ(Monitor::opService("AfterTimer", "STOP", classMap_), Json::array({0, "OK"}));
    EXPECT_EQ(Monitor::opService("BeforeTimer", "STOP", classMap_), Json::array({0, "OK"}));
    EXPECT_TRUE(capture_->has("LogZip stopped successfully."));
    EXPECT_EQ(LogZip::scheduleState(), "idle");
    EXPECT_EQ(threadCountDownTo(idle), idle);
}

TEST_F(logsModels, EngineAnswersTheServiceRequests) {
    useClock(utc(2024, 5, 1, 12), false);
    Json ok = {{"status", 200}, {"message", Json::object()}};
    EXPECT_EQ(LibAdapter::libRequestInterface("LoggerWatch", "START", nullptr), ok);
    EXPECT_EQ(LoggerWatch::LOG_PATH(), logDir_.string());
    EXPECT_EQ(LibAdapter::libRequestInterface("LoggerWatch", "STOP", nullptr), ok);

    // Archive settings that stop short of the start time fail the start and
    // schedule nothing; the STOP of an idle service still answers.
    writeFile(root_ / "config/archive.cfg", "[LogFileName]\nlogname=common\n");
    Json failed = LibAdapter::libRequestInterface("LogZip", "START", nullptr);
    EXPECT_EQ(failed["status"], 500) << failed.dump();
    EXPECT_EQ(LogZip::scheduleState(), "idle");
    EXPECT_EQ(LibAdapter::libRequestInterface("LogZip", "STOP", nullptr), ok);
    EXPECT_TRUE(capture_->has("LogZip already stopped."));
}

}  // namespace
