#pragma once
// Shared fixture of the watchdog tests: a fake host tree with its device node,
// an install root, a manual clock, fake "modprobe" and "lsmod" that record
// their calls, and the recording device layer in place of the kernel's.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "lib/common/file/CommonFile.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/watchDog/WatchDog.h"
#include "tests/support/FakeWatchDogDevice.h"
#include "tests/unit/pci/PciTestSupport.h"

namespace wdtest {

namespace fs = std::filesystem;

class WatchDogFixture : public pcitest::PciFixture {
protected:
    void SetUp() override {
        PciFixture::SetUp();
        manual = std::make_shared<FakeClock>(1700000000.0, false);
        Clock::set(manual);
        WatchDogResource::resetForTest();
        log = std::make_shared<FakeWatchDogLog>();
        WatchDog::setDeviceFactory(FakeWatchDogDevice::factory(log));
        host->write("/dev/watchdog", "");
        tool("modprobe", "echo \"$@\" >> \"$0.calls\"\n");
        tool("lsmod", "echo lsmod >> \"$0.calls\"\necho 'Module Size Used by'\necho 'softdog 16384 0'\n");
    }
    void TearDown() override {
        WatchDogResource::resetForTest();
        WatchDog::setDeviceFactory(nullptr);
        PciFixture::TearDown();
    }
    Json patch(const Json& body, const Json& ifMatch = nullptr) {
        WatchDog w;
        CallArgs args;
        args.data = body;
        if (!ifMatch.is_null()) args.items.push_back(ifMatch);
        return w.patchRequest(args);
    }
    static Json get() {
        WatchDog w;
        Json r = w.getAllInfo(CallArgs{});
        EXPECT_TRUE(r.is_null()) << r;
        return CommonMethods::getJsonInfo(w);
    }
    static std::string currentETag() { return get()["ETag"].get<std::string>(); }
    std::string devPath() const { return host->real("/dev/watchdog").string(); }
    std::string calls(const std::string& tool) const {
        std::ifstream in(install / "tools" / (tool + ".calls"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string confFile() const {
        std::ifstream in(install / WatchDogConf::CONF_FILE);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Waits (in real time, briefly) until the feed thread has begun its n-th
    // one-second wait.
    void parkedAt(long n) {
        for (int i = 0; i < 2000 && manual->waits() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(manual->waits(), n);
    }
    // Waits (in real time, briefly) until the condition holds.
    static bool eventually(const std::function<bool()>& cond) {
        for (int i = 0; i < 2000; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cond();
    }
    static Json body(const Json& enable, const Json& timeOut, const Json& feedTime) {
        return Json{{"Enable", enable}, {"TimeOut", timeOut}, {"FeedTime", feedTime}};
    }

    std::shared_ptr<FakeClock> manual;
    std::shared_ptr<FakeWatchDogLog> log;
};

}  // namespace wdtest
