// Every route of the service, with every method it takes, refuses a request
// whose token the monitor refuses and one without a token, also after an
// accepted request has taught the service its plug-in name and id, and
// also when the request is malformed in a way the route would refuse: the
// token is judged before anything the request holds.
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

// A path of the pattern, its variables given names that the service knows
// (or, for the ids below the plug-in path, `id`).
std::string pathOf(const std::string& pattern, const std::string& id = "1") {
    std::string out;
    for (const auto& seg : text::split(pattern.substr(1), "/")) {
        std::string v = seg;
        if (seg == "<sms>") v = "Sms";
        else if (seg == "<smsID>") v = "1";
        else if (seg.size() > 2 && seg.front() == '<') v = id;
        out += "/" + v;
    }
    return out;
}

// Requests that a route may refuse on what they hold (their body, their
// If-Match value, their ids) before anything reaches the monitor.
struct Malformed {
    const char* what;
    bool reads;  // also sent as GET and HEAD
    std::string id;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The routes open without a token (the BMC's event posts and the socket
// pass-through judge their callers otherwise).
const std::set<std::string>& openRoutes() {
    static const std::set<std::string> open = {
        "/redfish/v1/<sms>/<smsID>/EventService/EventReceiver",
        "/redfish/v1/<sms>/<smsID>/EventService/EventReceiverAlert",
        "/redfish/v1/<sms>/<smsID>/Managers/Olvu/SocketConvertRedfish",
    };
    return open;
}

// A monitor that accepts every call, and one accepted request first: the
// plug-in pair is then known.
void acceptEverything(AppScope& s) {
    s.fake->answer = [](const FakeCall&) {
        return Json{{"status", 200}, {"message", Json::object()}};
    };
    ASSERT_EQ(s.call("GET", "/redfish/v1/Sms/1").status, 200);
}

std::vector<Malformed> malformedRequests() {
    return {
        {"no If-Match", false, "1", "{}", {}},
        {"two If-Match values", false, "1", "{}", {{"If-Match", "*"}, {"If-Match", "*"}}},
        {"If-Match list", false, "1", "{}", {{"If-Match", "a, b"}}},
        {"body not UTF-8", true, "1", "{\"a\": \"\xff\xfe\"}", {{"If-Match", "*"}}},
        {"body not JSON", false, "1", "{\"Destination\": ", {{"If-Match", "*"}}},
        {"body a list", false, "1", "[1, 2]", {{"If-Match", "*"}}},
        {"id of a path's grammar", true, "..%2f", "{}", {{"If-Match", "*"}}},
        {"id with a blank", true, "a%20b", "{}", {{"If-Match", "*"}}},
    };
}

}  // namespace

TEST(webRouteTokens, EveryRouteRefusesWrongAndMissingTokens) {
    AppScope s;
    ASSERT_NO_FATAL_FAILURE(acceptEverything(s));
    const std::set<std::string>& open = openRoutes();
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

TEST(webRouteTokens, MalformedRequestsWithWrongTokensAreRefusedForTheToken) {
    AppScope s;
    ASSERT_NO_FATAL_FAILURE(acceptEverything(s));
    const std::set<std::string>& open = openRoutes();
    size_t sent = 0;
    for (const auto& r : everyRoute()) {
        if (open.count(r.pattern)) continue;
        const bool read = r.method == "GET" || r.method == "HEAD";
        for (const auto& m : malformedRequests()) {
            if (read && !m.reads) continue;
            const std::string path = pathOf(r.pattern, m.id);
            RfAnswer wrong = s.call(r.method, path, std::string("made-up-token"), m.body, m.headers);
            EXPECT_EQ(wrong.status, 401) << m.what << ": " << r.method << " " << path << ": " << wrong.body;
            EXPECT_EQ(wrong.body, R"({"status": 401, "message": "Unauthorized Access."})")
                << m.what << ": " << r.method << " " << path;
            ++sent;
        }
    }
    EXPECT_GT(sent, 300u);
    // No change reached the monitor: each was refused for its token first.
    EXPECT_EQ(s.fake->count("libRESTfulInterface"), 0u);
    EXPECT_EQ(s.fake->count("setEventReportConf"), 0u);
}

// With the token the monitor accepts, the same malformed changes get the
// route's own answers as before.
TEST(webRouteTokens, MalformedChangesWithTheTokenKeepTheirAnswers) {
    AppScope s;
    const std::string wd = "/redfish/v1/Sms/1/Managers/Olvu/WatchDog";
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"PATCH", wd, "{}", {}, 412},
        {"PATCH", wd, "{}", {{"If-Match", "a"}, {"If-Match", "b"}}, 412},
        {"PATCH", wd, "{\"a\": \"\xff\"}", {{"If-Match", "a"}}, 400},
        {"POST", "/redfish/v1/Sms/1/EventService/Subscriptions", "{\"Destination\": ", {}, 400},
    };
    for (const auto& c : cases) {
        RfAnswer r = s.call(c.method, c.path, std::string("good-token"), c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    }
}

// Once the service knows its plug-in name and id, a request below another
// name or id is refused for its token first: without the token the caller
// learns nothing of the plug-in path (401 on every path); with it, the
// wrong path is not found.
TEST(webRouteTokens, WrongPluginPathsAreJudgedForTheTokenFirst) {
    AppScope s;
    ASSERT_NO_FATAL_FAILURE(acceptEverything(s));
    const std::set<std::string>& open = openRoutes();
    size_t sent = 0;
    for (const auto& r : everyRoute()) {
        if (open.count(r.pattern) || r.pattern.find("<sms>/<smsID>") == std::string::npos) continue;
        const std::string body = r.method == "GET" || r.method == "HEAD" ? "" : "{}";
        const std::string right = pathOf(r.pattern);
        for (const char* plugin : {"/Sms/9", "/Smx/1", "/sms/1"}) {
            std::string path = right;
            path.replace(path.find("/Sms/1"), 6, plugin);
            RfAnswer wrong = s.call(r.method, path, std::string("made-up-token"), body, {{"If-Match", "*"}});
            EXPECT_EQ(wrong.status, 401) << r.method << " " << path << ": " << wrong.body;
            EXPECT_EQ(wrong.body, R"({"status": 401, "message": "Unauthorized Access."})") << r.method << " " << path;
            RfAnswer good = s.call(r.method, path, std::string("good-token"), body, {{"If-Match", "*"}});
            EXPECT_EQ(good.status, 404) << r.method << " " << path << ": " << good.body;
            ++sent;
        }
    }
    EXPECT_GT(sent, 100u);
    EXPECT_EQ(s.fake->count("libRESTfulInterface"), 0u);
}
