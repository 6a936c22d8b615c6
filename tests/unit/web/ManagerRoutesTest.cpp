// The manager routes: the collection, the syslog settings and their reset,
// the agent entity, date and time, the watchdog, OAM and summary settings with
// their entity tags and If-Match checks, and the pass-through route outside
// reduced-port mode; answered through a fake monitor (FakeBackend).
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/common/text/JsonText.h"
#include "tests/support/TempDir.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

const std::string kMgr = "/redfish/v1/Sms/1/Managers";
using Headers = std::vector<std::pair<std::string, std::string>>;

using webtest::callsOf;
using webtest::J;
using webtest::ok;
// Requests to any model (the plug-in check asks the monitor too).
using webtest::modelCalls;

// The message names the model, so a test can tell from the client's answer which model the route
// asked. That matters for "Syslog" and "syslog", which differ only in case.
Json notFound(const std::string& model) {
    return Json{{"status", 404}, {"message", "Model name:" + model + " is not found."}};
}

}  // namespace

TEST(webManager, CollectionIsTheTemplateWithThePluginPath) {
    AppScope s;
    for (const std::string& url : {kMgr, kMgr + "/"}) {
        RfAnswer a = s.call("GET", url);
        ASSERT_EQ(a.status, 200) << a.body;
        Json doc = J(a.body);
        EXPECT_EQ(doc["@odata.id"], kMgr);
        // The agent's manager only: no model serves the syslog settings, so
        // the collection does not list them.
        EXPECT_EQ(doc["Members@odata.count"], 1);
        EXPECT_EQ(doc["Members"], Json::array({Json{{"@odata.id", kMgr + "/Olvu"}}}));
    }
    // Two answered requests and still no model call: the collection does not depend on the
    // monitor's data.
    EXPECT_EQ(modelCalls(*s.fake), 0u);
    // std::nullopt sends the request without a token, which is a 401 like a stale one.
    EXPECT_EQ(s.call("GET", kMgr, std::nullopt).status, 401);
}

// The routes use two spellings of the model: reading and resetting go to "Syslog", changing goes
// to "syslog". The first half runs with neither model served, the second with a model that
// answers.
TEST(webManager, SyslogSettingsWithoutAModelAnswer404) {
    AppScope s;
    Json getAnswer = notFound("Syslog");
    s.fake->answer = [&getAnswer](const FakeCall& c) -> Json {
        // The reset asks the same model as the read and differs by its request type, so it needs
        // its own branch ahead of the read; otherwise it would follow getAnswer.
        if (c.model == "Syslog" && c.rqtType == "POST") return notFound("Syslog");
        if (c.model == "Syslog") return getAnswer;
        if (c.model == "syslog") return notFound("syslog");
        return Json{{"status", 400}, {"message", "unexpected"}};
    };
    const std::string url = kMgr + "/SyslogService";
    RfAnswer got = s.call("GET", url);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, R"({"status": 404, "message": "Model name:Syslog is not found."})");

    // Three ways to fail the If-Match check: no header, a list in one header, and the header sent
    // twice. All are stopped with 412 before the model is asked.
    for (const Headers& h : {Headers{}, Headers{{"If-Match", "a,b"}}, Headers{{"If-Match", "a"}, {"If-Match", "b"}}}) {
        RfAnswer r = s.call("PATCH", url, "good-token", R"({"ServiceEnabled": true})", h);
        EXPECT_EQ(r.status, 412);
        // This text has "If Match" without a hyphen, as on the OAM route; the watchdog and summary
        // routes write "If-Match". Clients see the exact text, so the two forms must not be merged
        // unnoticed.
        EXPECT_EQ(r.body, R"({"status": 412, "message": "If Match check failed."})");
    }
    EXPECT_EQ(callsOf(*s.fake, "syslog"), 0u);
    // With one tag the request gets through, and the 404 now comes from the model. The recorded
    // call shows the tag in item1 and the body unchanged in data.
    RfAnswer patched = s.call("PATCH", url, "good-token", R"({"ServiceEnabled": true})", {{"If-Match", "e1"}});
    EXPECT_EQ(patched.status, 404);
    EXPECT_EQ(J(patched.body)["message"], "Model name:syslog is not found.");
    FakeCall last = s.fake->calls().back();
    EXPECT_EQ(last.model, "syslog");
    EXPECT_EQ(last.rqtType, "PATCH");
    EXPECT_EQ(last.item1, "e1");
    EXPECT_EQ(last.data, R"({"ServiceEnabled": true})");

    RfAnswer reset = s.call("POST", url + "/Actions/Manager.Reset", "good-token", "{}");
    EXPECT_EQ(reset.status, 404);
    EXPECT_EQ(reset.body, R"({"status": 404, "message": "Model name:Syslog is not found."})");

    // A model that answers: the settings with their entity tag, and the
    // reset's message.
    getAnswer = ok({{"ServiceEnabled", true}, {"Port", 514}, {"ETag", "0011223344556677"}});
    got = s.call("GET", url);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(*got.header("ETag"), "0011223344556677");
    EXPECT_EQ(J(got.body)["Port"], 514);
    // The advertised action is the one the reset route serves.
    const Json target = J(got.body)["Actions"]["#SyslogService.ResetMessage"]["target"];
    EXPECT_EQ(target, kMgr + "/SyslogService/Actions/Manager.Reset");
    // This replaces the whole fake, so from here every model gives the same answer, whatever the
    // request. The client gets the value of ResetMessage as its "message".
    s.fake->answer = [](const FakeCall&) { return ok({{"ResetMessage", "done"}}); };
    EXPECT_EQ(s.call("POST", target.get<std::string>(), "good-token", "{}").body,
              R"({"status": 200, "message": "done"})");
    // A bare string has no status or message to pass on, so both the reset and the read turn it
    // into a 500.
    s.fake->answer = [](const FakeCall&) { return Json("garbage"); };
    EXPECT_EQ(s.call("POST", url + "/Actions/Manager.Reset", "good-token", "{}").status, 500);
    EXPECT_EQ(s.call("GET", url).status, 500);
    // The fake still answers garbage, so a 401 instead of a 500 shows that the token decides
    // first.
    EXPECT_EQ(s.call("GET", url, "stale-token").status, 401);
}

// Two models serve these documents: "Olvu" the manager itself and "DateTime" its clock.
// FirmwareVersion stays at the top level, while DriverInfo moves under Oem.Kolvara; the OAM and
// WatchDog links are not part of the model's answer.
TEST(webManager, AgentEntityAndDateTime) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Olvu")
            return ok({{"FirmwareVersion", "3.2.1"}, {"DateTimeLocalOffset", "+08:00"}, {"DriverInfo", "drv 1.0"}});
        if (c.model == "DateTime") return ok({{"DateTime", "2026-12-14T21:00:00+08:00"}, {"DateTimeLocalOffset", "+08:00"}});
        return Json{{"status", 400}, {"message", "unexpected"}};
    };
    Json mgr = J(s.call("GET", kMgr + "/Olvu").body);
    EXPECT_EQ(mgr["FirmwareVersion"], "3.2.1");
    EXPECT_EQ(mgr["Oem"]["Kolvara"]["DriverInfo"], "drv 1.0");
    EXPECT_EQ(mgr["OAM"]["@odata.id"], kMgr + "/Olvu/OAM");
    EXPECT_EQ(mgr["Oem"]["Kolvara"]["WatchDog"]["@odata.id"], kMgr + "/Olvu/WatchDog");
    Json dt = J(s.call("GET", kMgr + "/Olvu/DateTime/").body);
    EXPECT_EQ(dt["DateTime"], "2026-12-14T21:00:00+08:00");
    EXPECT_EQ(dt["@odata.id"], kMgr + "/Olvu/DateTime");

    // A model's refusal on this route keeps its status and text. The watchdog read differs: there
    // every failure becomes a 500.
    s.fake->answer = [](const FakeCall&) { return Json{{"status", 400}, {"message", "broken"}}; };
    RfAnswer failed = s.call("GET", kMgr + "/Olvu/DateTime");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, R"({"status": 400, "message": "broken"})");
}

TEST(webManager, AgentEntityWithoutOamTemplateHasNoOamLink) {
    // The test works on a copy of the templates, because it deletes a directory that the other
    // tests need in the shipped set.
    TempDir dir("olvu_mgr_tmpl");
    std::filesystem::copy(kShippedTemplates, dir.dir(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(dir.dir() / "redfish/v1/Managers/Olvu/OAM");
    // Built only after the removal and on the copy, so the routes never see an OAM template.
    AppScope s(dir.str());
    s.fake->answer = [](const FakeCall&) { return ok({{"FirmwareVersion", "3.2.1"}}); };
    RfAnswer a = s.call("GET", kMgr + "/Olvu");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(J(a.body).contains("OAM"));
    // The WatchDog link stays: the missing directory costs only the link that leads to it.
    EXPECT_TRUE(J(a.body)["Oem"]["Kolvara"].contains("WatchDog"));
    // The OAM collection has its timer entry here, and still the route is a 404, since there is no
    // template to fill.
    s.fake->timersCfg = Json::parse(R"({"Nic": {"action": {"OAM_Dynamic": {}}}})");
    EXPECT_EQ(s.call("GET", kMgr + "/Olvu/OAM").status, 404);
}

TEST(webManager, WatchDogSettings) {
    AppScope s;
    Json getAnswer = ok({{"Enable", true}, {"TimeOut", 600}, {"FeedTime", 60}, {"ETag", "a1b2c3d4e5f60718"}});
    Json patchAnswer = ok({{"Enable", true}});
    // Both answers are captured by reference and chosen by method: libRESTfulInterface carries the
    // writes, anything else is a read. Assigning to getAnswer or patchAnswer therefore changes
    // just one of the two directions.
    s.fake->answer = [&](const FakeCall& c) -> Json {
        if (c.model != "watchDog") return Json{{"status", 400}, {"message", "unexpected"}};
        return c.method == "libRESTfulInterface" ? patchAnswer : getAnswer;
    };
    const std::string url = kMgr + "/Olvu/WatchDog";
    RfAnswer got = s.call("GET", url);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(*got.header("ETag"), "a1b2c3d4e5f60718");
    Json doc = J(got.body);
    EXPECT_EQ(doc["Enable"], true);
    EXPECT_EQ(doc["TimeOut"], 600);
    EXPECT_EQ(doc["FeedTime"], 60);
    // The tag is taken out of the settings and sent only as the header, so a client must read it
    // there before it can PATCH.
    EXPECT_FALSE(doc.contains("ETag"));
    EXPECT_EQ(doc["@odata.id"], url);

    // Every failed read is a 500, the token refusal a 401.
    for (const Json& bad : {notFound("watchDog"), ok({{"Enable", true}, {"TimeOut", 600}, {"FeedTime", 60}}),
                            Json("text")}) {
        // The cases are a model's 404, settings without an ETag, and a bare text. The second shows
        // that a read needs the tag even when all the settings are there, and the first that the
        // model's own status is hidden.
        getAnswer = bad;
        RfAnswer r = s.call("GET", url);
        EXPECT_EQ(r.status, 500) << bad;
        EXPECT_EQ(r.body, R"({"status": 500, "message": "Internal server error"})");
    }
    EXPECT_EQ(s.call("GET", url, "stale-token").status, 401);

    // Counted after all the reads, so that the comparison after the loop covers the refused
    // PATCHes only.
    const size_t before = callsOf(*s.fake, "watchDog");
    // The current tag is used in the bad headers too: joined with a second value or sent twice it
    // is still refused, so the form is checked before the value.
    for (const Headers& h : {Headers{}, Headers{{"If-Match", "a1b2c3d4e5f60718,x"}},
                             Headers{{"If-Match", "a1b2c3d4e5f60718"}, {"If-Match", "a1b2c3d4e5f60718"}}}) {
        RfAnswer r = s.call("PATCH", url, "good-token", R"({"Enable": false, "TimeOut": 600, "FeedTime": 60})", h);
        EXPECT_EQ(r.status, 412);
        EXPECT_EQ(r.body, R"({"status": 412, "message": "If-Match check failed."})");
    }
    EXPECT_EQ(callsOf(*s.fake, "watchDog"), before);
    RfAnswer patched = s.call("PATCH", url + "/", "good-token", R"({"Enable": false, "TimeOut": 600, "FeedTime": 60})",
                              {{"If-Match", "a1b2c3d4e5f60718"}});
    EXPECT_EQ(patched.status, 200);
    // The client gets the fixed text "ok", although the model answered with a settings object.
    EXPECT_EQ(patched.body, R"({"status": 200, "message": "ok"})");
    FakeCall last = s.fake->calls().back();
    EXPECT_EQ(last.rqtType, "PATCH");
    EXPECT_EQ(last.item1, "a1b2c3d4e5f60718");
    // A write passes the model's refusal on with its 400 and its text, unlike a read on the same
    // URL, which would answer 500.
    patchAnswer = Json{{"status", 400}, {"message", "If-Match value Invalid"}};
    RfAnswer stale = s.call("PATCH", url, "good-token", "{}", {{"If-Match", "0"}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, R"({"status": 400, "message": "If-Match value Invalid"})");
}

// While the collection is off, read and write are both answered by the shield and no model is
// asked. Once its timer entry is on, the same URL serves the settings with the usual tag rules.
TEST(webManager, OamSettingsAreShieldedWhileTheirCollectionIsOff) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model != "OAMConfig") return Json{{"status", 400}, {"message", "unexpected"}};
        if (c.method == "libRESTfulInterface") return ok(Json::object());
        return ok({{"Enable", true},
                   {"EthernetInterfaceList", Json::array({"eth0"})},
                   {"PassiveMode", false},
                   {"SendPktIntervalMS", 1000},
                   {"LostLinkTimeMS", 3000},
                   {"ETag", "ffeeddccbbaa0099"}});
    };
    const std::string url = kMgr + "/Olvu/OAM";
    // Two ways to be off: no timer entry at all, and an entry with disableResource set.
    // OAM_Dynamic is looked up under "Nic", not under a name of its own.
    for (const Json& timers : {Json::object(), Json::parse(R"({"Nic": {"action": {"OAM_Dynamic": {"disableResource": true}}}})")}) {
        s.fake->timersCfg = timers;
        // The timer settings are changed while the service is running, so the cached state has to
        // be dropped; otherwise a request could still be judged by the settings of the pass
        // before.
        RedfishGlobals::resetCachesForTest();
        for (const char* method : {"GET", "PATCH"}) {
            // Token and tag are both good, so nothing but the shield can explain the refusal.
            RfAnswer r = s.call(method, url, "good-token", "{}", {{"If-Match", "ffeeddccbbaa0099"}});
            EXPECT_EQ(r.status, 404) << method;
            // In this body the status is the string "404", while other error bodies carry a
            // number. The comparison is on the exact text and keeps that difference.
            EXPECT_EQ(r.body, R"({"status": "404", "message": "The requested URL was shield"})");
        }
    }
    EXPECT_EQ(callsOf(*s.fake, "OAMConfig"), 0u);

    // An empty settings object is enough to switch the collection on; what counts is that the
    // entry exists and is not disabled.
    s.fake->timersCfg = Json::parse(R"({"Nic": {"action": {"OAM_Dynamic": {}}}})");
    RedfishGlobals::resetCachesForTest();
    RfAnswer got = s.call("GET", url);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(*got.header("ETag"), "ffeeddccbbaa0099");
    Json doc = J(got.body);
    EXPECT_EQ(doc["EthernetInterfaceList"], Json::array({"eth0"}));
    EXPECT_EQ(doc["LostLinkTimeMS"], 3000);
    EXPECT_EQ(doc["@odata.id"], url);
    for (const Headers& h : {Headers{}, Headers{{"If-Match", "a,b"}}, Headers{{"If-Match", "a"}, {"If-Match", "b"}}}) {
        RfAnswer r = s.call("PATCH", url, "good-token", R"({"Enable": false})", h);
        EXPECT_EQ(r.status, 412);
        EXPECT_EQ(r.body, R"({"status": 412, "message": "If Match check failed."})");
    }
    RfAnswer patched = s.call("PATCH", url, "good-token", R"({"Enable": false})", {{"If-Match", "ffeeddccbbaa0099"}});
    EXPECT_EQ(patched.body, R"({"status": 200, "message": "ok"})");
    // The newest call is the accepted PATCH, with the client's tag as item1.
    EXPECT_EQ(s.fake->calls().back().item1, "ffeeddccbbaa0099");
}

TEST(webManager, PassThroughIsNotServedOutsideReducedPortMode) {
    AppScope s;
    // Sent without a token, yet the answer is 404 and not 401: the URL is treated as unknown, and
    // no model is asked.
    RfAnswer a = s.call("POST", kMgr + "/Olvu/SocketConvertRedfish", std::nullopt,
                        R"({"method": "socketHeartBeat", "requestToken": "x"})");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(J(a.body)["message"], "The requested URL was not found on the server.");
    EXPECT_EQ(modelCalls(*s.fake), 0u);
}

// The ETag header goes out bare; a client that sends it back quoted, as HTTP
// writes entity tags, names the same tag on every settings route. A weak or
// half-quoted tag is passed on as written, and the model's message for a
// stale tag reaches the client unchanged.
TEST(webManager, QuotedIfMatchIsTheSameTag) {
    AppScope s;
    // Without this entry the OAM route in the table would be shielded with a 404 and its PATCHes
    // would never reach the model.
    s.fake->timersCfg = Json::parse(R"({"Nic": {"action": {"OAM_Dynamic": {}}}})");
    Json patchAnswer = ok(Json::object());
    // The fake does not look at the model name, so one answer serves all four routes; which model
    // was asked is checked from the recorded call instead.
    s.fake->answer = [&](const FakeCall& c) -> Json {
        if (c.method == "libRESTfulInterface") return patchAnswer;
        return ok({{"Enable", true}, {"TimeOut", 600}, {"FeedTime", 60}, {"ETag", "a1b2c3d4e5f60718"}});
    };
    // Pairs each settings URL with the model its PATCH must reach. The names do not follow from
    // the URLs: OAM goes to "OAMConfig" and SyslogService to lower-case "syslog".
    struct Route {
        std::string url;
        std::string model;
    } routes[] = {
        {kMgr + "/Olvu/WatchDog", "watchDog"},
        {kMgr + "/Olvu/SummaryCfg", "SummaryCfg"},
        {kMgr + "/Olvu/OAM", "OAMConfig"},
        {kMgr + "/SyslogService", "syslog"},
    };
    // Quotes are removed only as a pair around the whole value. With both present the model gets
    // the bare a1b2c3d4e5f60718; with a leading "W/" or only the opening quote, it gets the value
    // with every character kept.
    struct Sent {
        std::string ifMatch;
        std::string tag;  // what the model is given
    } sent[] = {
        {"a1b2c3d4e5f60718", "a1b2c3d4e5f60718"},
        {"\"a1b2c3d4e5f60718\"", "a1b2c3d4e5f60718"},
        {"W/\"a1b2c3d4e5f60718\"", "W/\"a1b2c3d4e5f60718\""},
        {"\"a1b2c3d4e5f60718", "\"a1b2c3d4e5f60718"},
        {"\"\"", ""},
    };
    // Every route is tried with every form, so 4 routes and 5 forms make 20 PATCHes. A route that
    // read the header in its own way would fail here with its URL in the message.
    for (const auto& r : routes) {
        for (const auto& x : sent) {
            RfAnswer patched = s.call("PATCH", r.url, "good-token", R"({"Enable": false})", {{"If-Match", x.ifMatch}});
            EXPECT_EQ(patched.status, 200) << r.url << " " << x.ifMatch << ": " << patched.body;
            // Valid only because the PATCH was accepted just before: the newest call is then this
            // request's, not one left from the previous pass.
            FakeCall last = s.fake->calls().back();
            EXPECT_EQ(last.model, r.model) << r.url;
            EXPECT_EQ(last.item1, x.tag) << r.url << " " << x.ifMatch;
        }
    }
    patchAnswer = Json{{"status", 400}, {"message", "If-Match value Invalid"}};
    // The quoted tag has the right form but is not current. The model is given the bare 0, as the
    // last check shows, and its 400 comes back with its own text.
    RfAnswer stale = s.call("PATCH", kMgr + "/Olvu/WatchDog", "good-token", "{}", {{"If-Match", "\"0\""}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, R"({"status": 400, "message": "If-Match value Invalid"})");
    EXPECT_EQ(s.fake->calls().back().item1, "0");
}
