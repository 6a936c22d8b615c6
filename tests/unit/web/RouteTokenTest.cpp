// Every route of the service, with every method it takes, refuses a request
// whose token the monitor refuses and one without a token, also after an
// accepted request has taught the service its plug-in name and id.
#include <gtest/gtest.h>

#include <set>

#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "tests/unit/web/AppScope.h"

namespace {

struct RouteCase {
    std::string method;
    std::string pattern;
};

// The routes of the registered groups (the root routes are not grouped).
std::vector<RouteCase> everyRoute() {
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    RedfishURIs::clearQueueForTest();
    RegisterApp::registerBluePrint(root);
    std::vector<RouteCase> out;
    for (const auto& group : RedfishURIs::queuedGroups()) {
        for (const auto& route : group->routes()) {
            for (const auto& m : route.methods) {
                out.push_back({m, route.pattern});
                if (m == "GET") out.push_back({"HEAD", route.pattern});
            }
        }
    }
    RedfishURIs::clearQueueForTest();
    for (const char* p : {"/redfish", "/redfish/v1/odata", "/redfish/v1/$metadata", "/redfish/v1",
                          "/redfish/v1/<sms>", "/redfish/v1/<sms>/<smsID>"}) {
        out.push_back({"GET", p});
        out.push_back({"HEAD", p});
    }
    return out;
}

// A path of the pattern, its variables given names that the service knows.
std::string pathOf(const std::string& pattern) {
    std::string out;
    for (const auto& seg : text::split(pattern.substr(1), "/")) {
        std::string v = seg;
        if (seg == "<sms>") v = "Sms";
        else if (seg == "<smsID>") v = "1";
        else if (seg.size() > 2 && seg.front() == '<') v = "1";
        out += "/" + v;
    }
    return out;
}

}  // namespace

TEST(webRouteTokens, EveryRouteRefusesWrongAndMissingTokens) {
    AppScope s;
    s.fake->answer = [](const FakeCall&) {
        return Json{{"status", 200}, {"message", Json::object()}};
    };
    // An accepted request first: the plug-in pair is then known.
    ASSERT_EQ(s.call("GET", "/redfish/v1/Sms/1").status, 200);
    const std::set<std::string> open = {
        "/redfish/v1/<sms>/<smsID>/EventService/EventReceiver",
        "/redfish/v1/<sms>/<smsID>/EventService/EventReceiverAlert",
        "/redfish/v1/<sms>/<smsID>/Managers/Olvu/SocketConvertRedfish",
    };
    auto routes = everyRoute();
    ASSERT_GT(routes.size(), 100u);
    size_t judged = 0;
    for (const auto& r : routes) {
        if (open.count(r.pattern)) continue;
        const std::string path = pathOf(r.pattern);
        const std::string body = r.method == "GET" || r.method == "HEAD" ? "" : "{}";
        RfAnswer wrong = s.call(r.method, path, std::string("made-up-token"), body, {{"If-Match", "*"}});
        EXPECT_EQ(wrong.status, 401) << r.method << " " << path << ": " << wrong.body;
        RfAnswer none = s.call(r.method, path, std::nullopt, body);
        EXPECT_EQ(none.status, 401) << r.method << " " << path;
        EXPECT_TRUE(none.header("WWW-Authenticate")) << r.method << " " << path;
        ++judged;
    }
    EXPECT_EQ(judged + open.size(), routes.size());
}
