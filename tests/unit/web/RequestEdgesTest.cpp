// Edges of requests that every route shares: HEAD is a GET without a body,
// and a body that is not UTF-8 text is the client's error.
#include <gtest/gtest.h>

#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"

namespace {

const std::string kPlugin = "/redfish/v1/Sms/1";

using webtest::modelCalls;

}  // namespace

// Routes that take GET beside POST or DELETE hand a HEAD to the monitor as
// the read it is, never as a request of its own.
TEST(webRequestEdges, HeadIsAGetEverywhere) {
    AppScope s;
    for (const char* tail : {"/Systems/1/EthernetInterfaces/Team", "/Systems/1/EthernetInterfaces/Team/1",
                             "/Systems/1/EthernetInterfaces/eth0/VLANs", "/Managers/Olvu/WatchDog",
                             "/Managers/SyslogService"}) {
        const size_t before = s.fake->calls().size();
        RfAnswer head = s.call("HEAD", kPlugin + tail);
        auto calls = s.fake->calls();
        ASSERT_GT(calls.size(), before) << tail;
        for (size_t i = before; i < calls.size(); ++i) {
            EXPECT_NE(calls[i].rqtType, "HEAD") << tail;
            if (calls[i].method == "libRESTfulInterface") {
                EXPECT_EQ(calls[i].rqtType, "GET") << tail;
            }
        }
        EXPECT_EQ(head.status, s.call("GET", kPlugin + tail).status) << tail;
    }
}

// Every route that takes a body refuses one that is not UTF-8 text with
// the service's 400, before the monitor hears of it.
TEST(webRequestEdges, NonTextBodiesAreRefusedWith400) {
    AppScope s;
    const std::string bad = std::string("{\"a\": \"\xff\xfe\"}");
    struct Case {
        const char* method;
        const char* tail;
    };
    const Case cases[] = {
        {"PATCH", "/Managers/Olvu/WatchDog"},
        {"PATCH", "/Managers/Olvu/SummaryCfg"},
        {"PATCH", "/Managers/SyslogService"},
        {"POST", "/Managers/SyslogService/Actions/Manager.Reset"},
        {"POST", "/UpdateService/Actions/UpdateService.SimpleUpdate"},
        {"POST", "/UpdateService/Actions/UpdateService.AsynchronousUpdate"},
        {"POST", "/UpdateService/Actions/UpdateService.EffectiveUpdate"},
        {"POST", "/Systems/1/EthernetInterfaces/eth0/Actions/EthernetInterface.Configure"},
        {"POST", "/Systems/1/EthernetInterfaces/Team"},
        {"POST", "/Systems/1/SystemConfiguration/Actions/SystemConfiguration.Configure"},
        {"POST", "/EventService/Subscriptions"},
        {"POST", "/EventService/EventReceiver"},
        {"POST", "/EventService/EventReceiverAlert"},
    };
    for (const auto& c : cases) {
        const size_t before = modelCalls(*s.fake);
        RfAnswer r = s.call(c.method, kPlugin + c.tail, "good-token", bad, {{"If-Match", "a1b2c3d4e5f60718"}});
        EXPECT_EQ(r.status, 400) << c.tail;
        EXPECT_EQ(r.body, R"({"status": 400, "message": "Parameter is invalid"})") << c.tail;
        EXPECT_EQ(modelCalls(*s.fake), before) << c.tail;
    }
}
