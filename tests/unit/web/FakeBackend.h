#pragma once
// A scripted stand-in for the monitor process, recording what it was asked.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"

struct FakeCall {
    std::string method;
    std::string model;
    std::string rqtType;
    Json data;
    bool needList = false;
    Json item1;
    RfToken token;
    Json item2 = nullptr;
};

class FakeBackend : public RedfishBackend {
public:
    // Tokens the fake monitor accepts.
    std::string goodToken = "good-token";
    Json smsPair = Json::array({"Sms", "1"});
    Json vendor = "Kolvara";
    Json timersCfg = Json::object();
    // Answer of libRESTfulGetInterface / libRESTfulInterface for a model.
    std::function<Json(const FakeCall&)> answer = [](const FakeCall&) {
        return Json{{"status", 200}, {"message", Json::object()}};
    };
    std::optional<std::string> localToken;

    std::vector<FakeCall> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t count(const std::string& method) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_) n += c.method == method;
        return n;
    }

    Json libRESTfulGetInterface(const std::string& modelName, bool needList, const Json& item1, const Json& item2,
                                const Json&, const Json&, const RfToken& token) override {
        FakeCall c{"libRESTfulGetInterface", modelName, "GET", nullptr, needList, item1, token, item2};
        record(c);
        if (!accepted(token)) return refused();
        return answer(c);
    }
    Json libRESTfulInterface(const std::string& modelName, const std::string& rqtType, const Json& rqtData,
                             bool needList, const Json& item1, const Json& item2, const Json&, const Json&,
                             const RfToken& token) override {
        FakeCall c{"libRESTfulInterface", modelName, rqtType, rqtData, needList, item1, token, item2};
        record(c);
        if (!accepted(token)) return refused();
        return answer(c);
    }
    Json getVemoSmsInfo(const RfToken& token) override {
        record(FakeCall{"getVemoSmsInfo", "", "", nullptr, false, nullptr, token});
        if (!accepted(token)) return refused();
        return smsPair;
    }
    Json getVendorInfo() override {
        record(named("getVendorInfo"));
        return vendor;
    }
    Json getTimersCfg() override {
        record(named("getTimersCfg"));
        return timersCfg;
    }
    std::optional<std::string> agentToken() override { return localToken; }
    // The BMC's subscription as the monitor keeps it (null: none).
    Json subscription = nullptr;
    Json getEventReportConf(const RfToken& token) override {
        record(FakeCall{"getEventReportConf", "", "", nullptr, false, nullptr, token});
        if (!accepted(token)) return refused();
        return subscription;
    }
    Json setEventReportConf(const std::string& body, const RfToken& token) override {
        // Like the socket client: a body that is no JSON object is refused
        // without sending, so with whatever token.
        auto parsed = Json::accept(body) ? Json::parse(body) : Json();
        if (!parsed.is_object()) return false;
        record(FakeCall{"setEventReportConf", "", "", Json(body), false, nullptr, token});
        if (!accepted(token)) return refused();
        return true;
    }

private:
    bool accepted(const RfToken& token) const { return token && !token->empty() && *token == goodToken; }
    static FakeCall named(const char* method) {
        FakeCall c;
        c.method = method;
        return c;
    }
    static Json refused() { return Json::array({401, "Failed to verify token."}); }
    void record(FakeCall c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(c));
    }
    std::mutex mutex_;
    std::vector<FakeCall> calls_;
};

// Installs a fresh fake for one test and removes it afterwards.
struct FakeBackendScope {
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
    FakeBackendScope() {
        RedfishGlobals::resetCachesForTest();
        RedfishBackend::set(fake);
    }
    ~FakeBackendScope() {
        RedfishBackend::set(nullptr);
        RedfishGlobals::resetCachesForTest();
    }
};

namespace webtest {

// The monitor's answer carrying a message.
inline Json ok(Json message) { return Json{{"status", 200}, {"message", std::move(message)}}; }

// How many times the fake was asked about a model.
inline size_t callsOf(FakeBackend& fake, const std::string& model) {
    auto calls = fake.calls();
    return std::count_if(calls.begin(), calls.end(), [&](const FakeCall& c) { return c.model == model; });
}

// How many calls the fake received that named a model.
inline size_t modelCalls(FakeBackend& fake) {
    auto calls = fake.calls();
    return std::count_if(calls.begin(), calls.end(), [](const FakeCall& c) { return !c.model.empty(); });
}

}  // namespace webtest
