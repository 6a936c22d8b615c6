// The log service routes against a scripted monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"

namespace {

// Sends requests to the Redfish app and checks both the answer and what reached the fake backend
// that plays the monitor. A test scripts the fake's answer where it needs one, makes the call,
// parses the body with J and then inspects the recorded calls. Reading the log service documents
// must not reach a model, while a collect request is forwarded only after its log type and body
// have passed the route's own checks.
const std::string kBase = "/redfish/v1/Sms/1/Systems/1/LogServices";
const std::string kAction = "/Actions/LogService.CollectLog";

// A body that does not parse becomes a marker string, so a failed parse result is never
// dereferenced.
Json J(const std::string& s) {
    auto v = text::jsonLoads(s);
    return v ? *v : Json("<not json>");
}

// Kept as text because the forwarded data is compared with it byte for byte; the password is
// distinctive so that answers can be searched for it.
const std::string kBody =
    R"({"Type": "Olvu", "TargetDevice": "192.0.2.9", "MaxLogSizeMib": 0, "Protocol": "SFTP", "Port": 22, )"
    R"("User": "u", "Password": "pw-secret", "LogPath": "/up"})";

// Sums both interface names, so zero means neither way to a model was used; calls recorded under
// other names do not count.
size_t modelCalls(FakeBackend& fake) {
    return fake.count("libRESTfulGetInterface") + fake.count("libRESTfulInterface");
}

}  // namespace

TEST(logcollectRoutes, CollectionListsTheOneServiceWithoutAskingTheMonitor) {
    AppScope s;
    for (const std::string tail : {"", "/"}) {
        RfAnswer a = s.call("GET", kBase + tail);
        ASSERT_EQ(a.status, 200) << a.body;
        Json doc = J(a.body);
        EXPECT_EQ(doc["Members@odata.count"], 1);
        EXPECT_EQ(doc["Members"], Json::array({{{"@odata.id", kBase + "/Olvu"}}}));
        EXPECT_EQ(doc["@odata.id"], kBase);
    }
    EXPECT_EQ(modelCalls(*s.fake), 0u);
}

TEST(logcollectRoutes, ServiceDocumentIsFilledFromTheFixedDetails) {
    AppScope s;
    RfAnswer a = s.call("GET", kBase + "/Olvu");
    ASSERT_EQ(a.status, 200) << a.body;
    Json doc = J(a.body);
    EXPECT_EQ(doc["Id"], "Olvu");
    EXPECT_EQ(doc["@odata.id"], kBase + "/Olvu");
    EXPECT_EQ(doc["ServiceEnabled"], true);
    EXPECT_EQ(doc["OverWritePolicy"], "Unknown");
    EXPECT_EQ(doc["MaxNumberOfRecords"], 0);
    EXPECT_TRUE(doc["DateTime"].is_null());
    EXPECT_EQ(doc["Status"], (Json{{"Health", "OK"}, {"State", "Enabled"}}));
    EXPECT_EQ(doc["Actions"]["Oem"]["Kolvara"]["#LogService.CollectLog"]["target"], kBase + "/Olvu" + kAction);
    EXPECT_EQ(modelCalls(*s.fake), 0u);
    // The id is compared exactly.
    for (const char* other : {"olvu", "OLVU", "1"}) EXPECT_EQ(s.call("GET", kBase + "/" + other).status, 404) << other;
}

TEST(logcollectRoutes, ServiceDocumentWithoutItsTemplateIsAnInternalError) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side on separate trees. A leftover tree
    // must be removed first, since this copy fails on files that already exist.
    const fs::path tree = fs::temp_directory_path() / ("olvu-log-templates-" + std::to_string(::getpid()));
    fs::remove_all(tree);
    fs::copy(kShippedTemplates, tree, fs::copy_options::recursive);
    fs::remove(tree / "redfish/v1/Systems/1/LogServices/1/index.json");
    {
        // The inner block ends the app's scope before the tree it was given is deleted.
        AppScope s(tree.string());
        RfAnswer a = s.call("GET", kBase + "/Olvu");
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(J(a.body)["status"], 500) << a.body;
        EXPECT_EQ(modelCalls(*s.fake), 0u);
    }
    fs::remove_all(tree);
}

TEST(logcollectRoutes, ActionTargetFollowsTheVendorWord) {
    FakeBackendScope scope;
    // The word is set before the app is built and asked, so the document is made with it.
    scope.fake->vendor = "Tavrin";
    auto app = buildRedfishApp(kShippedTemplates);
    RfAnswer a = callRedfishApp(*app, "GET", kBase + "/Olvu", "good-token");
    ASSERT_EQ(a.status, 200) << a.body;
    Json doc = J(a.body);
    EXPECT_EQ(doc["Actions"]["Oem"]["Tavrin"]["#LogService.CollectLog"]["target"], kBase + "/Olvu" + kAction);
    EXPECT_FALSE(doc["Actions"]["Oem"].contains("Kolvara"));
    // RfResource holds the vendor word beyond this test's app, so it is reset for the tests that
    // expect the default.
    RfResource::resetVendorForTest();
}

TEST(logcollectRoutes, CollectRequestIsForwardedUnchangedAndAnsweredWithTheTask) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        // The task id is a number here, but the route answers with the string "6002" and its own
        // message text.
        if (c.model == "LogCollect" && c.rqtType == "POST")
            return Json{{"status", 200}, {"message", {{"Type", "Olvu"}, {"TaskId", 6002}}}};
        return Json{{"status", 400}, {"message", "unexpected call"}};
    };
    RfAnswer a = s.call("POST", kBase + "/Olvu" + kAction, "good-token", kBody);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status": 200, "message": "Collect task is running background.", "TaskId": "6002"})");
    auto calls = s.fake->calls();
    ASSERT_FALSE(calls.empty());
    // Only the last recorded call is examined, so earlier ones do not matter; the check above
    // keeps back() off an empty list.
    const FakeCall& c = calls.back();
    EXPECT_EQ(c.method, "libRESTfulInterface");
    EXPECT_EQ(c.model, "LogCollect");
    EXPECT_EQ(c.data, kBody);
    EXPECT_FALSE(c.needList);
    EXPECT_TRUE(c.item1.is_null());
    EXPECT_EQ(a.body.find("pw-secret"), std::string::npos);
}

TEST(logcollectRoutes, CollectRequestRefusals) {
    AppScope s;
    // This answer is a 400 too, so the status alone cannot tell a refusal by the route from one by
    // the monitor. The zero from modelCalls after the first three requests shows that the route
    // itself refused them.
    s.fake->answer = [](const FakeCall&) -> Json {
        return Json{{"status", 400}, {"message", "User or Password is invalid."}};
    };
    const std::string url = kBase + "/Olvu" + kAction;

    // Missing keys: one entry each, in the required order.
    Json missing = J(kBody);
    // LogPath is erased before Port, yet Port is reported first: the order comes from the required
    // keys, not from the request.
    missing.erase("LogPath");
    missing.erase("Port");
    RfAnswer a = s.call("POST", url, "good-token", text::jsonDumps(missing));
    ASSERT_EQ(a.status, 400) << a.body;
    Json info = J(a.body)["error"]["@Message.ExtendedInfo"];
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0]["MessageArgs"], Json::array({"LogService.CollectLog", "Port"}));
    EXPECT_EQ(info[1]["MessageArgs"], Json::array({"LogService.CollectLog", "LogPath"}));
    EXPECT_EQ(s.call("POST", url, "good-token", "").status, 400);

    a = s.call("POST", url, "good-token", "{not json");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"status": 400, "message": "Request data is not json."})");
    EXPECT_EQ(modelCalls(*s.fake), 0u);

    // Another log type: 404 before any other check.
    EXPECT_EQ(s.call("POST", kBase + "/olvu" + kAction, "good-token", "{not json").status, 404);
    EXPECT_EQ(modelCalls(*s.fake), 0u);

    // The monitor's refusal becomes the Redfish error body under its status.
    a = s.call("POST", url, "good-token", kBody);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(J(a.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"User or Password is invalid."}));
    EXPECT_EQ(J(a.body)["error"]["@Message.ExtendedInfo"][0]["Message"], "User or Password is invalid.");
    EXPECT_EQ(a.body.find("pw-secret"), std::string::npos);

    // A server named by its host name: the message says why it is refused.
    s.fake->answer = [](const FakeCall&) -> Json {
        return Json{{"status", 400}, {"message", "TargetDevice:sftp.example.com is invalid."}};
    };
    a = s.call("POST", url, "good-token", kBody);
    EXPECT_EQ(a.status, 400);
    Json entry = J(a.body)["error"]["@Message.ExtendedInfo"][0];
    // MessageArgs keeps the monitor's text as it came; the explanation is added to Message alone.
    EXPECT_EQ(entry["MessageArgs"], Json::array({"TargetDevice:sftp.example.com is invalid."}));
    EXPECT_EQ(entry["Message"],
              "TargetDevice:sftp.example.com is invalid. TargetDevice is the SFTP server's IPv4 or IPv6 address; a host "
              "name is not resolved.");

    // A wrong token.
    EXPECT_EQ(s.call("POST", url, "bad-token", kBody).status, 401);
}

TEST(logcollectRoutes, ProcessorCollectionAnswersTheMonitorsRefusal) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        // These checks run only when the fake is called; finding its message in the body below
        // shows that it was.
        EXPECT_EQ(c.model, "Processor");
        EXPECT_TRUE(c.needList);
        return Json{{"status", 400}, {"message", "Model name:Processor is not found."}};
    };
    RfAnswer a = s.call("GET", "/redfish/v1/Sms/1/Systems/1/Processors");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("Model name:Processor is not found."), std::string::npos) << a.body;
}
