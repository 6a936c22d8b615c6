/*
 * Builds a fresh setting for each test: SetUp installs a new context, fills its registry, points
 * the class map at the fakes and swaps in a recording sink and a fake clock. Tests can seed the
 * host tables before they call the engine. TearDown takes the context and the clock out again.
 */
#pragma once
#include <gtest/gtest.h>

#include "FakeModels.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/common/time/Clock.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = std::make_shared<AgentContext>();
        AgentContext::install(ctx);
        registerFakeClasses(ctx->registry);
        registerOlvuTokenClasses(ctx->registry);
        LibAdapter::setOLVUClassPath(fakeClassMap());
        sink = std::make_shared<RecordingSink>();
        ctx->eventSink = sink;
        clock = std::make_shared<FakeClock>();
        Clock::set(clock);
        FakeHost::reset();
    }
    void TearDown() override {
        AgentContext::install(nullptr);
        Clock::set(nullptr);
    }
    // The engine as the monitor process starts it.
    void startEngine() {
        BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
        BaseLibAdapter::setOLVUToken("");
        BaseLibAdapter::setVendorInfo("");
    }
    static void setPorts(const Json& ports) {
        // The fakes read this table on whichever thread runs the call, so it is replaced whole
        // under their lock.
        std::lock_guard<std::mutex> g(FakeHost::mutex());
        FakeHost::ports() = ports;
    }
    static void setDynamic(const Json& d) {
        std::lock_guard<std::mutex> g(FakeHost::mutex());
        FakeHost::dynamic() = d;
    }

    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<FakeClock> clock;
};
