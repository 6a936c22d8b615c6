#pragma once
// Shared fixture of the log service tests: a temporary install root with
// "config" and "log", a fake clock in UTC and a capture of the common logger.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/LogZip.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/time/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace logstest {

namespace fs = std::filesystem;

// Seconds since the epoch of a UTC date and time.
inline double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<double>(timegm(&t));
}

class LogsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        char tmpl[] = "/tmp/olvu_logs_XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "log");
        logDir_ = root_ / "log";
        CommonMethods::setProjectAbsolutePath(root_.string());
        capture_ = std::make_shared<LogCapture>();
        Logger::getCommonLogger().addHandler(capture_);
        Logger::getCommonLogger().setLevel(LogLevel::DEBUG);
    }
    void TearDown() override {
        LoggerWatch::resetForTest();
        LogZip::resetForTest();
        Logger::getCommonLogger().removeHandler(capture_);
        Logger::resetForTest();
        Clock::set(nullptr);
        CommonMethods::setProjectAbsolutePath("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::shared_ptr<FakeClock> useClock(double wall, bool autoAdvance) {
        clock_ = std::make_shared<FakeClock>(wall, autoAdvance);
        Clock::set(clock_);
        return clock_;
    }

    // Waits (in real time, as a guard against a hang only) until `n` waits
    // have started on the fake clock, that is until the threads parked.
    void waitForWaits(long n) {
        for (int i = 0; i < 20000 && clock_->waits() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(clock_->waits(), n);
    }

    // Moves the fake time on and waits until `woken` threads parked again.
    void step(double seconds, long woken = 1) {
        long w = clock_->waits();
        clock_->advance(seconds);
        waitForWaits(w + woken);
    }

    fs::path root_;
    fs::path logDir_;
    std::shared_ptr<LogCapture> capture_;
    std::shared_ptr<FakeClock> clock_;
};

}  // namespace logstest
