// The task and event service routes against a scripted monitor.
#include <gtest/gtest.h>

#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/JsonText.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/support/RedfishApp.h"

namespace {

// The application under test is built from the templates in the source tree, so editing one there
// can change what these tests see.
const std::string kTemplates = std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1";

// Text that does not parse becomes the string "<not json>" instead of dereferencing an empty
// result.
Json J(const std::string& s) {
    auto v = text::jsonLoads(s);
    return v ? *v : Json("<not json>");
}

// The fake monitor with the event operations.
class EventFake : public FakeBackend {
public:
    // Null stands for no subscription: the collection then counts 0, and entity 1 has a null
    // Destination.
    Json subscription = nullptr;
    // The monitor's verdict on a subscribe request. It may be a boolean, an object with its own
    // status, or null; SubscribePost runs through each.
    Json setReply = true;
    // Accepts everything until a test replaces it. The two receiver handlers below check no token
    // themselves, so a script that cares must do it.
    std::function<Json(const std::string&, const RfToken&, bool alert)> receiver =
        [](const std::string&, const RfToken&, bool) -> Json { return true; };
    std::vector<std::string> posted;

    Json getEventReportConf(const RfToken& token) override {
        if (!token || *token != goodToken) return Json::array({401, "Failed to verify token."});
        return subscription;
    }
    // The token is checked before the body is recorded, so `posted` holds only bodies that came
    // with the good token, in call order.
    Json setEventReportConf(const std::string& body, const RfToken& token) override {
        if (!token || *token != goodToken) return Json::array({401, "Failed to verify token."});
        posted.push_back(body);
        return setReply;
    }
    Json eventReceiverHandle(const std::string& body, const RfToken& token) override {
        return receiver(body, token, false);
    }
    // Shares one script with the plain receiver; the flag is the only thing that tells the script
    // which of the two was called.
    Json alertReceiverHandle(const std::string& body, const RfToken& token) override {
        return receiver(body, token, true);
    }
};

// Gives a test its own fake monitor and an application wired to it. The backend and the caches are
// process-wide, so two scopes must not be alive at once; each test creates its scope first and
// scripts `fake` afterwards.
struct RouteScope {
    std::shared_ptr<EventFake> fake = std::make_shared<EventFake>();
    std::shared_ptr<const RfApp> app;
    RouteScope() {
        RedfishGlobals::resetCachesForTest();
        RedfishBackend::set(fake);
        app = buildRedfishApp(kTemplates);
    }
    // Undoes the global settings even when a failed ASSERT leaves the test early, so that the next
    // test cannot reach this one's fake or cached data. The vendor is reset only here, not in the
    // constructor.
    ~RouteScope() {
        RfResource::resetVendorForTest();
        RedfishBackend::set(nullptr);
        RedfishGlobals::resetCachesForTest();
    }
    // Sends the good token unless told otherwise. Pass std::nullopt to send none at all, which is
    // a different case from a wrong one.
    RfAnswer call(const std::string& method, const std::string& path, std::optional<std::string> token = "good-token",
                  const std::string& body = "") {
        return callRedfishApp(*app, method, path, token, body);
    }
};

const std::string P = "/redfish/v1/Sms/1";

TEST(tasksRoutes, TaskCollectionAndOneTask) {
    RouteScope s;
    Json ids = Json::array();
    // `ids` is captured by reference, so assigning it further down changes the next list reply
    // without scripting the fake again.
    s.fake->answer = [&](const FakeCall& c) -> Json {
        if (c.model != "Task") return nullptr;
        if (c.needList) return Json{{"status", 200}, {"message", ids}};
        if (c.item1 == "6002") {
            return Json{{"status", 200},
                        {"message",
                         {{"Id", "6002"}, {"Name", "Log Task"}, {"TaskState", "Running"}, {"Progress", "40"},
                          {"Severity", "OK"}, {"Message", "collecting"}, {"MessageArgs", {"a"}}}}};
        }
        // Echoes the requested id, which lets the "Actions" request below show exactly what the
        // route took for a task id.
        return Json{{"status", 404}, {"message", "taskId " + c.item1.get<std::string>() + " is not found."}};
    };
    for (const std::string tail : {"", "/"}) {
        Json empty = J(s.call("GET", P + "/TaskService/Tasks" + tail).body);
        EXPECT_EQ(empty["Members@odata.count"], 0);
        // An empty collection still carries one empty object in Members, beside a count of 0, so
        // the count and the array length differ here.
        EXPECT_EQ(empty["Members"], Json::array({Json::object()}));
    }
    ids = Json::array({"6002", "8003"});
    Json coll = J(s.call("GET", P + "/TaskService/Tasks").body);
    EXPECT_EQ(coll["Members@odata.count"], 2);
    EXPECT_EQ(coll["Members"][1]["@odata.id"], P + "/TaskService/Tasks/8003");

    RfAnswer one = s.call("GET", P + "/TaskService/Tasks/6002/");
    EXPECT_EQ(one.status, 200);
    Json t = J(one.body);
    EXPECT_EQ(t["Id"], "6002");
    // The request ended in a slash, but the document's own link must not.
    EXPECT_EQ(t["@odata.id"], P + "/TaskService/Tasks/6002");
    EXPECT_EQ(t["TaskState"], "Running");
    // The monitor sends Progress and MessageArgs at the top level of its message; the route moves
    // them under the Oem object.
    EXPECT_EQ(t["Oem"]["Kolvara"]["Progress"], "40");
    EXPECT_EQ(t["Oem"]["Kolvara"]["MessageArgs"], Json::array({"a"}));
    // The Task schema allows no null here: no messages is an empty list.
    EXPECT_EQ(t["Messages"], Json::array());

    // Without an action name behind it, "Actions" is taken as a task id, so the monitor's 404 text
    // comes back with that word in it.
    RfAnswer actions = s.call("GET", P + "/TaskService/Tasks/Actions");
    EXPECT_EQ(actions.status, 404);
    EXPECT_EQ(actions.body, R"({"status": 404, "message": "taskId Actions is not found."})");
    EXPECT_EQ(s.call("GET", P + "/TaskService/Tasks", "bad").status, 401);
    EXPECT_EQ(s.call("GET", P + "/TaskService/Tasks/6002", "bad").body,
              R"({"status": 401, "message": "Unauthorized Access."})");
    Json svc = J(s.call("GET", P + "/TaskService").body);
    EXPECT_EQ(svc["@odata.id"], P + "/TaskService");
}

TEST(tasksRoutes, StopTask) {
    RouteScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        // The monitor gets the request body as a JSON string, not as an object, so it has to be
        // parsed again here.
        Json body = J(c.data.get<std::string>());
        std::string id = body.value("TaskId", "");
        if (id == "6002") return Json{{"status", 200}, {"message", {{"Id", "6002"}}}};
        if (id == "8003") return Json{{"status", 400}, {"message", "Task[8003] can not support stop."}};
        // A bare true carries no status, and the route must answer 500 rather than take it for
        // success.
        if (id == "odd") return true;
        return Json{{"status", 404}, {"message", "TaskId " + id + " is not found."}};
    };
    const std::string url = P + "/TaskService/Tasks/Actions/TaskService.StopTask";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The order matters: "odd" is the last body to reach the monitor, because "{" is refused
    // before that, and the check after the loop relies on it.
    const Case cases[] = {
        {R"({"TaskId": "6002"})", 200, R"({"status": 200, "message": "ok"})"},
        {R"({"TaskId": "8003"})", 400, R"({"status": 400, "message": "Task[8003] can not support stop."})"},
        {R"({"TaskId": "9999"})", 404, R"({"status": 404, "message": "TaskId 9999 is not found."})"},
        {R"({"TaskId": "odd"})", 500, R"({"status": 500, "message": "Internal server error"})"},
        {"{", 400, R"({"status": 400, "message": "Request data is not json."})"},
    };
    for (const auto& c : cases) {
        RfAnswer a = s.call("POST", url, "good-token", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        // Bodies are compared as text, so key order and spacing count too.
        EXPECT_EQ(a.body, c.answer) << c.body;
    }
    // (The token is judged first: the monitor's last model request.)
    auto lastModelCall = [&s] {
        auto calls = s.fake->calls();
        // Searches from the newest call backwards, skipping calls of other methods. With no match,
        // the result is a default FakeCall.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->method == "libRESTfulInterface") return *it;
        return FakeCall{};
    };
    EXPECT_EQ(lastModelCall().data, R"({"TaskId": "odd"})");
    // Counted before the request, so that an unchanged count afterwards proves that a body without
    // TaskId is refused without asking the monitor.
    size_t before = s.fake->count("libRESTfulInterface");
    RfAnswer missing = s.call("POST", url, "good-token", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(J(missing.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"][1], "TaskId");
    EXPECT_EQ(s.fake->count("libRESTfulInterface"), before);
    EXPECT_EQ(s.call("POST", url, "bad", R"({"TaskId": "6002"})").status, 401);
}

TEST(tasksEventRoutes, SubscriptionCollectionAndEntity) {
    RouteScope s;
    Json empty = J(s.call("GET", P + "/EventService/Subscriptions").body);
    EXPECT_EQ(empty["Members@odata.count"], 0);
    EXPECT_EQ(empty["Members"], Json::array({Json::object()}));
    Json unfilled = J(s.call("GET", P + "/EventService/Subscriptions/1").body);
    EXPECT_TRUE(unfilled["Destination"].is_null());

    // The reply includes a token on purpose: the entity must never show it to a client.
    s.fake->subscription = Json{{"X-Auth-Token", "bmc-secret"},
                                {"Destination", "/redfish/v1/EventService/HostAgentEvents"},
                                {"EventTypes", {"ResourceAdded", "ResourceRemoved"}}};
    Json coll = J(s.call("GET", P + "/EventService/Subscriptions/").body);
    EXPECT_EQ(coll["Members@odata.count"], 1);
    EXPECT_EQ(coll["Members"][0]["@odata.id"], P + "/EventService/Subscriptions/1");
    // The id in the path does not select anything: "7" returns the same single subscription as
    // "1".
    for (const char* id : {"1", "7"}) {
        RfAnswer one = s.call("GET", P + "/EventService/Subscriptions/" + id);
        EXPECT_EQ(one.status, 200);
        Json d = J(one.body);
        EXPECT_EQ(d["Destination"], "/redfish/v1/EventService/HostAgentEvents");
        EXPECT_EQ(d["EventTypes"], Json::array({"ResourceAdded", "ResourceRemoved"}));
        // Searches the raw text, so the token would be found under whatever key it leaked.
        EXPECT_EQ(one.body.find("bmc-secret"), std::string::npos);
    }
    EXPECT_EQ(s.call("GET", P + "/EventService/Subscriptions", "bad").status, 401);

    // A failed read is answered as a failure, not as a subscription.
    s.fake->subscription = Json{{"status", 400}, {"message", "Send message failed."}};
    for (const std::string u : {"/EventService/Subscriptions", "/EventService/Subscriptions/1"}) {
        RfAnswer failed = s.call("GET", P + u);
        EXPECT_EQ(failed.status, 400) << u;
        EXPECT_EQ(failed.body, R"({"status": 400, "message": "Send message failed."})");
    }
}

TEST(tasksEventRoutes, SubscribePost) {
    RouteScope s;
    const std::string url = P + "/EventService/Subscriptions";
    const std::string body = R"({"Destination": "/x", "EventTypes": ["ResourceAdded"], "HttpHeaders": [{"X-Auth-Token": "t"}]})";
    struct Case {
        Json reply;
        int status;
        std::string answer;
    };
    // How each reply becomes an answer: true is 200, false is 400 with a fixed text, an object
    // passes on its own status and message, and null is 500.
    const Case cases[] = {
        {true, 200, R"({"status": 200, "message": "ok"})"},
        {false, 400, R"({"status": 400, "message": "Parameter is invalid"})"},
        {Json{{"status", 400}, {"message", "Send message failed."}}, 400,
         R"({"status": 400, "message": "Send message failed."})"},
        {nullptr, 500, R"({"status": 500, "message": "Internal server error"})"},
    };
    for (const auto& c : cases) {
        s.fake->setReply = c.reply;
        RfAnswer a = s.call("POST", url, "good-token", body);
        EXPECT_EQ(a.status, c.status) << c.reply;
        EXPECT_EQ(a.body, c.answer) << c.reply;
    }
    // The body reaches the monitor unchanged, including the header list with its token.
    EXPECT_EQ(s.fake->posted.back(), body);
    EXPECT_EQ(s.call("POST", url + "/", "bad", body).status, 401);
}

TEST(tasksEventRoutes, ReceiversPassTheTokenToTheMonitor) {
    RouteScope s;
    std::vector<std::pair<std::optional<std::string>, bool>> seen;
    s.fake->receiver = [&](const std::string& body, const RfToken& token, bool alert) -> Json {
        // Recorded before the token is judged, so refused requests are counted as well.
        seen.emplace_back(token, alert);
        // "sub-token" is not the token the other routes accept, which shows that the monitor's
        // script alone decides here.
        if (!token || *token != "sub-token") return Json::array({401, "Failed to verify token."});
        if (body == "not-json") return nullptr;
        if (body == "refused") return false;
        if (body == "err") return Json{{"status", 404}, {"message", "gone"}};
        return true;
    };
    for (const std::string tail : {"/EventService/EventReceiver", "/EventService/EventReceiverAlert/"}) {
        RfAnswer noToken = s.call("POST", P + tail, std::nullopt, "{}");
        EXPECT_EQ(noToken.status, 401);
        EXPECT_EQ(noToken.body, R"({"status": 401, "message": "Unauthorized Access."})");
        // The refusal must not carry the header that asks a client to authenticate.
        for (const auto& h : noToken.headers) EXPECT_NE(h.first, "WWW-Authenticate");
        EXPECT_EQ(s.call("POST", P + tail, "other", "{}").status, 401);
        EXPECT_EQ(s.call("POST", P + tail, "sub-token", "{}").body, R"({"status": 200, "message": "OK"})");
        // A null reply gives 400 here, while the subscribe route turns null into 500.
        EXPECT_EQ(s.call("POST", P + tail, "sub-token", "not-json").body,
                  R"({"status": 400, "message": "Internal server error"})");
        EXPECT_EQ(s.call("POST", P + tail, "sub-token", "refused").status, 400);
        RfAnswer err = s.call("POST", P + tail, "sub-token", "err");
        EXPECT_EQ(err.status, 404);
        EXPECT_EQ(err.body, R"({"status": 404, "message": "gone"})");
    }
    // Six requests for each of the two paths make 12, so even those without a valid token reached
    // the monitor. Entry 0 is the plain receiver's first request, sent without a token, and entry
    // 6 is the alert receiver's first. The ASSERT guards the indexing below.
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_FALSE(seen[0].first.has_value());
    EXPECT_FALSE(seen[0].second);
    EXPECT_TRUE(seen[6].second);
}

TEST(tasksEventRoutes, EventAndUpdateServiceDocuments) {
    RouteScope s;
    // Only the OS model gets data; other models get null, and both service documents must still
    // come back with 200.
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "OS") return Json{{"status", 200}, {"message", {{"HostName", "h"}}}};
        return nullptr;
    };
    RfAnswer ev = s.call("GET", P + "/EventService/");
    EXPECT_EQ(ev.status, 200);
    EXPECT_EQ(J(ev.body)["@odata.id"], P + "/EventService");
    RfAnswer up = s.call("GET", P + "/UpdateService");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(J(up.body)["@odata.id"], P + "/UpdateService");
    EXPECT_EQ(s.call("GET", P + "/UpdateService", "bad").status, 401);
}

}  // namespace
