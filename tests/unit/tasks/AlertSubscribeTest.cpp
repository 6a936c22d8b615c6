/*
 * Exercises alert recording and event subscription against a fake BMC, a fake clock and a
 * temporary file root. Alerts come in two ways: read from the BMC's health log, or posted as
 * events, directly or through a socket request. Both end as comma-separated lines in one
 * current-alert file. The subscription tests follow the other direction, from the templates
 * written in SetUp to the entries the fake BMC then holds. The code under test keeps its state in
 * statics, so each test starts and ends with a reset.
 */
#include "FakeBmc.h"
#include "TaskFixture.h"
#include "bin/AgentContext.h"
#include "bin/BaseLibAdapter.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/eventSubscribe/Subscribe.h"
#include "lib/common/eventSubscribe/VemoAlert.h"

namespace {

// Shared ground for both suites. The tests change the fake BMC's documents, faults and token state
// through `bmc`, and the code under test sees those changes because the installed context holds
// the same object.
class AlertBase : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        Clock::set(std::make_shared<FakeClock>());
        ctx = std::make_shared<AgentContext>();
        ctx->bmcClient = bmc;
        ctx->subscriptions = std::make_shared<SubscribeService>();
        // Retries of the BMC token follow each other at once; the case that counts 30 refreshes
        // relies on many of them.
        ctx->tokenRetryWait = 0;
        AgentContext::install(ctx);
        BaseLibAdapter::setVendorInfo("Kolvara");
        // These statics outlive the fixture object, so records, tokens or registered URLs of an
        // earlier test would otherwise show up in this one's counts.
        VemoAlert::resetForTest();
        Subscribe::resetForTest();
        write("config/Olvu.ini",
              "[Olvu_System]\nVemo_event = True\nOlvu_http_server_port = 8090\nOlvu_http_server_ip = 192.0.2.1\n"
              "Olvu_support_https = true\n");
        // The underscore names in Destination are placeholders, filled at subscription so that the
        // path becomes /redfish/v1/Sms/1/... The empty HttpHeaders receives X-Auth-Token, and
        // OriginResources receives one {"@odata.id": url} object per registered URL.
        write("lib/common/config/BmcSubscribeMsg.ini",
              R"({"Destination": "http://_olvuIP:_olvuPort/redfish/v1/_SmsID/EventService/EventReceiver", "EventTypes": ["ResourceUpdated"], "HttpHeaders": {}, "OriginResources": []})");
        write("lib/common/config/BmcSubscribeAlertMsg.ini",
              R"({"Destination": "http://_olvuIP:_olvuPort/redfish/v1/_SmsID/EventService/EventReceiverAlert", "EventTypes": ["Alert"], "HttpHeaders": {}})");
    }
    // Undoes SetUp from the inside out: the statics are reset while the context is still
    // installed, and the base fixture goes last.
    void TearDown() override {
        VemoAlert::resetForTest();
        Subscribe::resetForTest();
        AgentContext::install(nullptr);
        TaskRootTest::TearDown();
    }
    // A record as the health log lists it, with the time in Created and the subject at top level.
    // A posted alert carries the same facts under other keys, yet both must give the same line for
    // repeats to be recognised.
    static Json health(const std::string& id, const std::string& sev, const std::string& subj, const std::string& msg) {
        return Json{{"Created", "2024-01-01T00:00:00"}, {"Severity", sev}, {"EventId", id}, {"EventSubject", subj},
                    {"Message", msg}};
    }
    // The default timestamp is a day later than the one in health(), so a posted alert differs
    // from a logged one unless the test passes the log's timestamp on purpose.
    static Json posted(const std::string& id, const std::string& sev, const std::string& subj, const std::string& msg,
                       const std::string& ts = "2024-01-02T00:00:00") {
        return Json{{"EventType", "Alert"},  {"EventTimestamp", ts}, {"Severity", sev}, {"EventId", id},
                    {"Message", msg}, {"Oem", {{"Kolvara", {{"EventSubject", subj}}}}}};
    }
    // The log is reached in two steps, first the Systems collection and then Log1 below its single
    // member. Removing the first document is therefore enough to make the read fail.
    void serveHealth(const Json& events) {
        bmc->docs["/redfish/v1/Systems"] = Json{{"Members", {{{"@odata.id", "/redfish/v1/Systems/1"}}}}};
        bmc->docs["/redfish/v1/Systems/1/LogServices/Log1"] = Json{{"Oem", {{"Kolvara", {{"HealthEvent", events}}}}}};
    }
    // Reads the file anew at each call, so a comparison checks what reached the disk and not just
    // the list in memory.
    std::string alertFile() { return read("log/Vemo_current_alert"); }

    std::shared_ptr<FakeBmcClient> bmc = std::make_shared<FakeBmcClient>();
    std::shared_ptr<AgentContext> ctx;
};

class tasksAlert : public AlertBase {};

// The repeated record `e` gives one line. CR and LF in a subject are written as \x0d and \x0a,
// which keeps one record on one line. Commas are not escaped, neither in the subject nor in the
// message, so a line cannot be split blindly at commas.
TEST_F(tasksAlert, HealthEventsFillTheCurrentFileOnce) {
    // Each test that goes on to store alerts makes this call first, here or through the
    // registration hook.
    ASSERT_TRUE(VemoAlert::isNeedSubscribe());
    EXPECT_EQ(VemoAlert::currentAlertLogFile(), path("log/Vemo_current_alert"));
    Json e = health("0x02000009", "Warning", "CPU1", "Temp high, really");
    serveHealth(Json::array({e, e, health("0x0200000A", "OK", "Fan\r\nInjected,x", "ok")}));
    ASSERT_TRUE(VemoAlert::handleHealthEvent());
    EXPECT_EQ(alertFile(),
              "2024-01-01T00:00:00,Warning,0x02000009,CPU1,Asserted,Temp high, really\n"
              "2024-01-01T00:00:00,OK,0x0200000A,Fan\\x0d\\x0aInjected,x,Deasserted,ok\n");

    // A failed read reports false but leaves the records of the earlier read in the file.
    bmc->docs.erase("/redfish/v1/Systems");
    EXPECT_FALSE(VemoAlert::handleHealthEvent());
    EXPECT_EQ(alertFile().size() > 0, true);
}

// An odd event id means asserted and an even one deasserted: 0x02000009 is odd, 0x02000010 even. A
// digit outside hex throws from the helper, while recordAlert turns the same kind of bad id into a
// plain false.
TEST_F(tasksAlert, StatusFromTheEventId) {
    const std::pair<const char*, const char*> cases[] = {
        {"0x02000009", "Asserted"}, {"0x0200000A", "Deasserted"}, {"0x020000ff", "Asserted"}, {"0x02000010", "Deasserted"}};
    for (auto [id, st] : cases) EXPECT_EQ(VemoAlert::getEventStatusById(id), st) << id;
    EXPECT_THROW(VemoAlert::getEventStatusById("0x0200000G"), std::invalid_argument);
    EXPECT_FALSE(VemoAlert::recordAlert(posted("0x020000zz", "Warning", "s", "m"), true));
    Json noSubject = posted("0x02000009", "Warning", "s", "m");
    noSubject["Oem"] = Json::object();
    EXPECT_FALSE(VemoAlert::recordAlert(noSubject, true));
}

TEST_F(tasksAlert, AssertDeassertAndRepeatWindow) {
    ASSERT_TRUE(VemoAlert::isNeedSubscribe());
    serveHealth(Json::array({health("0x02000009", "Warning", "CPU1", "hot")}));
    ASSERT_TRUE(VemoAlert::handleHealthEvent());
    double now = Clock::get()->monotonic();
    // The window is an end time on the monotonic clock, not a length, hence the sum with `now`.
    VemoAlert::setCheckReportAlertTime(now + VemoAlert::checkDuration);

    // Inside the window a posted copy of a current record is dropped.
    Json dup = posted("0x02000009", "Warning", "CPU1", "hot", "2024-01-01T00:00:00");
    // True means the alert was handled, not that it was stored; the list size shows the drop.
    EXPECT_TRUE(VemoAlert::recordAlert(dup, true));
    EXPECT_EQ(VemoAlert::currentAlertList().size(), 1u);

    // Asserted alerts append; the deassertion removes every matching record.
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x0200000B", "Critical", "PSU1", "lost"), true));
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x0200000b", "Critical", "PSU1", "lost again"), true));
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x0200000F", "Warning", "DIMM1", "ecc"), true));
    // A deassertion clears the id one below its own: 0x0200000C removes both 0x0200000B and
    // 0x0200000b, so letter case does not matter, and neither does the differing message. The
    // DIMM1 record has another id and subject and stays.
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x0200000C", "Critical", "PSU1", "back"), true));
    EXPECT_EQ(alertFile(), "2024-01-01T00:00:00,Warning,0x02000009,CPU1,Asserted,hot\n"
                           "2024-01-02T00:00:00,Warning,0x0200000F,DIMM1,Asserted,ecc\n");
    // 0x02000010 minus one is 0x0200000F, so the pairing has to borrow across hex digits; changing
    // only the last character would miss this record.
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x02000010", "Warning", "DIMM1", "ok"), true));
    EXPECT_EQ(alertFile(), "2024-01-01T00:00:00,Warning,0x02000009,CPU1,Asserted,hot\n");

    // "OK" is logged only; "Minor" is refused and not stored.
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x02000021", "OK", "X", "info"), true));
    EXPECT_FALSE(VemoAlert::recordAlert(posted("0x02000023", "Minor", "X", "minor"), true));
    EXPECT_EQ(VemoAlert::currentAlertList().size(), 1u);

    // After the window the same record is recorded again.
    Clock::get()->waitFor(VemoAlert::checkDuration + 1);
    EXPECT_TRUE(VemoAlert::recordAlert(dup, true));
    EXPECT_EQ(alertFile(), "2024-01-01T00:00:00,Warning,0x02000009,CPU1,Asserted,hot\n"
                           "2024-01-01T00:00:00,Warning,0x02000009,CPU1,Asserted,hot\n");
}

// An empty file reads as a list holding one empty string, not as an empty list. The deassertion
// has no partner here, yet it drops that blank record, leaving both list and file empty.
TEST_F(tasksAlert, EmptyFileReadsAsOneEmptyRecordRemovedByDeassertion) {
    ASSERT_TRUE(VemoAlert::isNeedSubscribe());
    write("log/Vemo_current_alert", "");
    VemoAlert::writeCurrentAlertList(VemoAlert::readCurrentAlertList());
    EXPECT_EQ(VemoAlert::currentAlertList(), std::vector<std::string>{""});
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x0200000A", "Warning", "S", "m"), true));
    EXPECT_TRUE(VemoAlert::currentAlertList().empty());
    EXPECT_EQ(alertFile(), "");
}

class tasksSubscribe : public AlertBase {
protected:
    // A socket request as the Redfish process sends it.
    static std::string socketRequest(const std::string& method, const Json& body, const Json& token) {
        // The body travels as JSON text inside the request, so it is encoded twice, while the
        // token stays a JSON value and can be null as well as a string.
        SocketModel m;
        m.method = method;
        m.requestData = text::jsonDumps(body);
        m.requestToken = token;
        return m.getSocketInfo();
    }
    static Json alertBody(const Json& events) { return Json{{"Events", events}}; }
};

TEST_F(tasksSubscribe, SubscribesWithTemplateTokenAndDestination) {
    // Without registered URLs only the alert subscription is sent.
    EXPECT_TRUE(Subscribe::postSubscribeRegister(false));
    EXPECT_EQ(bmc->count("POST", Subscribe::destURL), 0u);
    EXPECT_TRUE(Subscribe::postSubscribeRegister(true));
    ASSERT_EQ(bmc->subs.size(), 1u);
    const std::string token = Subscribe::getSubscribeToken();
    EXPECT_EQ(token.size(), 64u);
    Json alert = bmc->subs.begin()->second;
    EXPECT_EQ(alert["Destination"], "https://127.0.0.1:8090/redfish/v1/Sms/1/EventService/EventReceiverAlert");
    EXPECT_EQ(alert["HttpHeaders"]["X-Auth-Token"], token);
    // Two tokens are in play: this one authenticates the agent to the BMC, while the 64-character
    // one is handed over in HttpHeaders for the BMC to present with its events.
    EXPECT_EQ(bmc->requests.back().token, "bmc-token");

    EXPECT_EQ(Subscribe::BMCResourceSubscribeRegister(Json::array({"/redfish/v1/Chassis/1"}), 4242), true);
    ASSERT_EQ(bmc->subs.size(), 2u);
    Json res = bmc->subs.rbegin()->second;
    EXPECT_EQ(res["OriginResources"], Json::parse(R"([{"@odata.id": "/redfish/v1/Chassis/1"}])"));
    EXPECT_EQ(res["HttpHeaders"]["X-Auth-Token"], token);
    // Null in place of a URL list is refused.
    EXPECT_EQ(Subscribe::BMCResourceSubscribeRegister(nullptr, 1), false);

    // A conflict replaces the BMC's old entry instead of leaving it behind.
    bmc->subs.begin()->second["HttpHeaders"]["X-Auth-Token"] = "stale";
    EXPECT_TRUE(Subscribe::postSubscribeRegister(true));
    ASSERT_EQ(bmc->subs.size(), 2u);
    for (const auto& [id, s] : bmc->subs) EXPECT_EQ(s["HttpHeaders"]["X-Auth-Token"], token);

    // Failures.
    bmc->faults["POST /redfish/v1/EventService/Subscriptions"] =
        BmcHttpReply{400, R"({"error": {"message": "m", "@Message.ExtendedInfo": [{"Message": "bad body"}]}})"};
    EXPECT_FALSE(Subscribe::postSubscribeRegister(true));
    bmc->faults["POST /redfish/v1/EventService/Subscriptions"] = BmcHttpReply{500, "{}"};
    EXPECT_FALSE(Subscribe::postSubscribeRegister(true));
    bmc->tokenOk = false;
    // Cleared so that only the refreshes of the next call are counted; that call gives up with
    // false after 30.
    bmc->refreshCalls = 0;
    EXPECT_FALSE(Subscribe::postSubscribeRegister(true));
    EXPECT_EQ(bmc->refreshCalls, 30);
}

// What the registration thread runs at the BMC's event service once the
// monitor has wired it.
TEST_F(tasksSubscribe, RegistrationRunsTheSubscriptionSteps) {
    // Hooks and network type are static in Register and the fixture does not reset them, so this
    // test does so at both ends.
    Register::reset();
    Subscribe::wireRegistration();
    RegisterHooks h = Register::hooks();
    ASSERT_TRUE(h.subscribeAfterRegister && h.isNeedAlertSubscribe && h.handleHealthEvent && h.postAlertSubscribe &&
                h.setDoneGetBMCAlert);

    // Stale entries go, then the registered URLs are subscribed again; on a
    // veth link the destination is the configured agent address.
    Register::setNetworkType(Register::NetworkTypeVeth);
    ASSERT_EQ(Subscribe::BMCResourceSubscribeRegister(Json::array({"/redfish/v1/Chassis/1"}), "5"), true);
    const std::string dest = "https://192.0.2.1:8090/redfish/v1/Sms/1/EventService/EventReceiver";
    ASSERT_EQ(bmc->subs.size(), 1u);
    EXPECT_EQ(bmc->subs.begin()->second["Destination"], dest);
    const int first = bmc->subs.begin()->first;
    h.subscribeAfterRegister();
    ASSERT_EQ(bmc->subs.size(), 1u);
    // The destination is unchanged but the id is new, which shows the entry was deleted and posted
    // again, not just left in place.
    EXPECT_NE(bmc->subs.begin()->first, first);
    EXPECT_EQ(bmc->subs.begin()->second["Destination"], dest);

    // The alert thread's steps: health events read and the repeat window open.
    ASSERT_TRUE(h.isNeedAlertSubscribe());
    serveHealth(Json::array({health("0x02000009", "Warning", "CPU1", "hot")}));
    h.handleHealthEvent();
    // Marking the log as read also starts the repeat window, so the posted copy below, with the
    // log's own timestamp, is accepted without a second record.
    h.setDoneGetBMCAlert(true);
    EXPECT_TRUE(VemoAlert::doneGetBMCAlert());
    EXPECT_TRUE(VemoAlert::recordAlert(posted("0x02000009", "Warning", "CPU1", "hot", "2024-01-01T00:00:00"), true));
    EXPECT_EQ(VemoAlert::currentAlertList().size(), 1u);
    EXPECT_TRUE(h.postAlertSubscribe());
    EXPECT_EQ(bmc->subs.size(), 2u);
    Register::reset();
}

// Entries 7 and 8 point at the agent's own receivers and go whether they use http or https; entry
// 9 belongs to another receiver and must survive.
TEST_F(tasksSubscribe, StaleSubscriptionsAreRemoved) {
    bmc->subs[7] = Json{{"Destination", "http://127.0.0.1:8090/redfish/v1/Sms/1/EventService/EventReceiver"}};
    bmc->subs[8] = Json{{"Destination", "https://127.0.0.1:8090/redfish/v1/Sms/1/EventService/EventReceiverAlert"}};
    bmc->subs[9] = Json{{"Destination", "https://other/receiver"}};
    EXPECT_TRUE(Subscribe::delHistorySubscription());
    ASSERT_EQ(bmc->subs.size(), 1u);
    EXPECT_EQ(bmc->subs.begin()->first, 9);
    bmc->faults["GET /redfish/v1/EventService/Subscriptions"] = BmcHttpReply{500, "{}"};
    EXPECT_FALSE(Subscribe::delHistorySubscription());
}

TEST_F(tasksSubscribe, ResourceEventsReachTheRequester) {
    bmc->docs["/redfish/v1/Chassis/1"] = Json{{"Id", "1"}, {"Power", 1}};
    ASSERT_EQ(Subscribe::BMCResourceSubscribeRegister(Json::array({"/redfish/v1/Chassis/1"}), "77"), true);
    // False means a known requester with nothing waiting; an unknown requester gets null instead.
    EXPECT_EQ(Subscribe::checkIfDataAvailable("77"), false);
    EXPECT_TRUE(Subscribe::checkIfDataAvailable("nobody").is_null());
    Json ev = Json{{"Events",
                    {{{"EventType", "Other"}},
                     {{"EventType", "ResourceUpdated"}, {"OriginOfCondition", {{"@odata.id", "/REDFISH/v1/chassis/1"}}}}}}};
    // The entry of type Other is passed over, and the origin matches the registered URL despite
    // its different letter case.
    EXPECT_EQ(Subscribe::BMCResourceSubscribeHandle(socketRequest("bmcSubscribeHandle", ev, nullptr)), true);
    bmc->docs["/redfish/v1/Chassis/1"]["Power"] = 2;
    EXPECT_EQ(Subscribe::BMCResourceSubscribeHandle(socketRequest("bmcSubscribeHandle", ev, nullptr)), true);
    EXPECT_EQ(Subscribe::checkIfDataAvailable("77"), true);
    // Two events before one pickup leave a single result with the latest Power, 2. Taking it
    // clears it, so the next call gives null.
    EXPECT_EQ(text::jsonLoads(Subscribe::getResourceData("77").get<std::string>())->at("Power"), 2);
    EXPECT_TRUE(Subscribe::getResourceData("77").is_null());
    EXPECT_EQ(Subscribe::BMCResourceSubscribeHandle(socketRequest("bmcSubscribeHandle", Json{{"Events", {{{"x", 1}}}}}, nullptr)),
              false);
    // A body that is not JSON is the sender's error, answered, not raised.
    SocketModel m;
    m.method = "bmcSubscribeHandle";
    m.requestData = "{\"Events\": [";
    const Json refused = Json{{"status", 400}, {"message", "Parameter is invalid"}};
    EXPECT_EQ(Subscribe::BMCResourceSubscribeHandle(m.getSocketInfo()), refused);
    EXPECT_EQ(Subscribe::BMCResourceSubscribeHandle("not json"), refused);
}

TEST_F(tasksSubscribe, BmcEventsPassOnlyWithTheSubscriptionToken) {
    ASSERT_TRUE(VemoAlert::isNeedSubscribe());
    ASSERT_TRUE(Subscribe::postSubscribeRegister(true));
    const std::string token = Subscribe::getSubscribeToken();
    Json good = alertBody(Json::array({posted("0x02000009", "Warning", "CPU1", "hot")}));

    // Before the alert log is ready alerts are accepted and dropped.
    EXPECT_EQ(BaseLibAdapter::callFunction(socketRequest("bmcAlertSubscribeHandle", good, token)), true);
    EXPECT_TRUE(VemoAlert::currentAlertList().empty());
    VemoAlert::setDoneGetBMCAlert(true);

    const Json refused = Json::array({401, "Failed to verify token."});
    // The last candidate has the right length and nearly the same characters, shifted by one, so a
    // check of length or presence alone would let it through.
    for (const Json& t : {Json(nullptr), Json(""), Json("wrong"), Json(token.substr(1) + "x")}) {
        // A loopback peer gets no exemption: without the right token both handlers answer 401.
        EXPECT_EQ(BaseLibAdapter::callFunction(socketRequest("bmcAlertSubscribeHandle", good, t),
                                               SocketPeer{SocketPeer::Kind::Loopback, 1000}), refused) << t;
        EXPECT_EQ(BaseLibAdapter::callFunction(socketRequest("bmcSubscribeHandle", good, t),
                                               SocketPeer{SocketPeer::Kind::Loopback, 1000}), refused) << t;
    }
    EXPECT_TRUE(VemoAlert::currentAlertList().empty());
    EXPECT_EQ(BaseLibAdapter::callFunction(socketRequest("bmcAlertSubscribeHandle", good, token),
                                           SocketPeer{SocketPeer::Kind::Loopback, 1000}), true);
    EXPECT_EQ(VemoAlert::currentAlertList().size(), 1u);

    // The first non-alert entry stops the walk.
    Json mixed = alertBody(Json::array({Json{{"EventType", "ResourceUpdated"}}, posted("0x02000011", "Warning", "Z", "z")}));
    // The alert behind the foreign entry is well formed and would be stored by itself; the
    // unchanged count shows it was never reached.
    EXPECT_EQ(BaseLibAdapter::callFunction(socketRequest("bmcAlertSubscribeHandle", mixed, token)), false);
    EXPECT_EQ(VemoAlert::currentAlertList().size(), 1u);
}

}  // namespace
