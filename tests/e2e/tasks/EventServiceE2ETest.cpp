// The simulated BMC against the event service routes of a real HTTP server,
// whose backend hands every request to the monitor's dispatcher in-process:
// the BMC subscribes to the agent, reads its subscription back, receives an
// event posted with the subscription it gave, and posts resource events and
// alerts that pass only with the agent's subscription token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/BaseLibAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/eventSubscribe/Subscribe.h"
#include "lib/common/eventSubscribe/VemoAlert.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"
#include "sim/bmc/SimBmc.h"
#include "tests/support/RedfishApp.h"

namespace {

// Drives the agent's event service over real HTTP with a simulated BMC as the client. A request
// goes from the BMC through RfServer and its routes to InProcessBackend, which passes it to
// BaseLibAdapter::callFunction in the same process, and the reply comes back the same way. The
// fixture fills process-wide state, such as the agent context, clock, tokens and backend, before
// the server starts, and clears it after the server thread has ended. The tests cover the
// subscription the BMC makes at the agent, and the events and alerts it posts with the agent's
// token.
const std::string kTemplates = std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1";
const std::string kAgentToken = "agent-token-0123456789";

// The Redfish process's backend bound to the in-process dispatcher, with the
// subscription input rules of the socket client.
class InProcessBackend : public RedfishBackend {
public:
    // Packs a call into the socket message form, so the dispatcher sees the same fields as for a
    // request from another process. The overrides below that need the monitor go through here.
    Json send(const std::string& method, const Json& data, const RfToken& token, const std::string& model = "",
              bool needList = false, const Json& item1 = nullptr) {
        SocketModel m;
        m.method = method;
        // An empty model name is sent as null, and so is an absent token below, which keeps "not
        // given" distinct from an empty string.
        m.modelName = model.empty() ? Json() : Json(model);
        m.requestData = data;
        m.needList = needList;
        m.item1 = item1;
        m.requestToken = token ? Json(*token) : Json();
        return BaseLibAdapter::callFunction(m.getSocketInfo(), SocketPeer{SocketPeer::Kind::Loopback, 4242});
    }
    Json libRESTfulGetInterface(const std::string& model, bool needList, const Json& item1, const Json&, const Json&,
                                const Json&, const RfToken& token) override {
        // Passes null as request data and drops the unnamed arguments; only the model, needList,
        // item1 and the token reach the dispatcher.
        return send("libRESTfulGetInterface", nullptr, token, model, needList, item1);
    }
    Json libRESTfulInterface(const std::string& model, const std::string&, const Json& data, bool needList,
                             const Json& item1, const Json&, const Json&, const Json&, const RfToken& token) override {
        return send("libRESTfulInterface", data, token, model, needList, item1);
    }
    Json getVemoSmsInfo(const RfToken& token) override { return send("getVemoSmsInfo", nullptr, token); }
    Json getVendorInfo() override { return "Kolvara"; }
    Json getTimersCfg() override { return Json::object(); }
    Json getEventReportConf(const RfToken& token) override { return send("getEventReportConf", nullptr, token); }
    // Reduces the posted subscription to X-Auth-Token, Destination and EventTypes before sending
    // it; other members, such as Context, are dropped. False means the input was refused and the
    // dispatcher was not called.
    Json setEventReportConf(const std::string& body, const RfToken& token) override {
        std::optional<Json> in = text::jsonLoads(body);
        // Indexing a missing HttpHeaders yields null, which is not an array, so a body without
        // headers is refused here.
        if (!in || !in->is_object() || !(*in)["HttpHeaders"].is_array()) return false;
        Json conf = Json::object();
        for (const auto& h : (*in)["HttpHeaders"]) {
            // The first entry holding the token wins; entries that are not objects are passed
            // over.
            if (h.is_object() && h.contains("X-Auth-Token")) {
                conf["X-Auth-Token"] = h["X-Auth-Token"];
                break;
            }
        }
        if (!conf.contains("X-Auth-Token") || !in->contains("Destination") || !in->contains("EventTypes")) return false;
        conf["Destination"] = (*in)["Destination"];
        conf["EventTypes"] = (*in)["EventTypes"];
        return send("setEventReportConf", conf, token);
    }
    Json eventReceiverHandle(const std::string& body, const RfToken& token) override {
        // The body travels as one JSON string and is not parsed here, so the receiving method gets
        // the text as it was posted.
        return send("bmcSubscribeHandle", body, token);
    }
    Json alertReceiverHandle(const std::string& body, const RfToken& token) override {
        return send("bmcAlertSubscribeHandle", body, token);
    }
};

// Subscriptions at the "BMC" for the agent's own token only (no requests).
class NoBmcClient : public NullBmcRedfishClient {
public:
    bool refreshToken() override { return true; }
    Json getRegInfo() override { return Json{{"VemoSmsID", "/Sms/1"}}; }
    std::optional<BmcHttpReply> request(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, const Json&, double) override {
        // Answers as if the BMC had created the resource, so registering a subscription can
        // succeed without a network.
        return BmcHttpReply{201, "{}"};
    }
};

class tasksEventE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the generated name into
        // it.
        char tmpl[] = "/tmp/olvu_tasks_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir + "/root/config");
        std::filesystem::create_directories(dir + "/root/log");
        // Points the code under test at the temporary root, so its files stay apart from those of
        // an installed agent.
        CommonMethods::setProjectAbsolutePath(dir + "/root");
        Task::setLogPath(dir + "/root/log");

        Clock::set(std::make_shared<FakeClock>());
        ctx = std::make_shared<AgentContext>();
        ctx->subscriptions = std::make_shared<SubscribeService>();
        ctx->bmcClient = std::make_shared<NoBmcClient>();
        AgentContext::install(ctx);
        // The token the tests must send as kAgentToken to pass the agent's check.
        BaseLibAdapter::setOLVUToken(kAgentToken);
        BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
        BaseLibAdapter::setVendorInfo("Kolvara");
        Subscribe::resetForTest();
        VemoAlert::resetForTest();

        RedfishGlobals::resetCachesForTest();
        // Set before the server starts, so no request can arrive without a backend.
        RedfishBackend::set(std::make_shared<InProcessBackend>());
        app = buildRedfishApp(kTemplates);
        server = std::make_unique<RfServer>(app, nullptr);
        ASSERT_TRUE(server->valid());
        // Port 0 lets the system choose a free port, and the result is the one chosen. Binding
        // before the thread starts means agent() can already build addresses with it.
        port = server->bind("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        serving = std::thread([this] { server->listen(); });

        sim::bmc::SimBmcOptions opts;
        opts.workDir = dir + "/bmc";
        opts.mountDevices = false;
        bmc = std::make_unique<sim::bmc::SimBmc>(opts);
        std::string err;
        ASSERT_TRUE(bmc->start(&err)) << err;
    }
    void TearDown() override {
        // The checks on bmc, server and serving are needed because TearDown also runs after a
        // failed assertion in SetUp, when some of them were never made.
        if (bmc) endsWithin("the simulated BMC's stop", [this] { bmc->stop(); });
        // Must come before the join, since the thread stays in listen until the server is stopped.
        // The shared state below is cleared only once that thread is gone.
        if (server) server->stop();
        if (serving.joinable()) endsWithin("the web server's listening thread", [this] { serving.join(); });
        RedfishBackend::set(nullptr);
        RedfishGlobals::resetCachesForTest();
        RfResource::resetVendorForTest();
        Subscribe::resetForTest();
        VemoAlert::resetForTest();
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        Task::setLogPath("");
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the clean-up.
        std::filesystem::remove_all(dir, ec);
    }
    // A step of the clean-up, with a deadline: one that does not end fails
    // the test, naming the step, and ends the program at once, rather than
    // leaving the run to its time-out with no word of where it waited.
    static void endsWithin(const char* step, std::function<void()> run,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Run on a separate thread because a join or stop cannot be given a time limit itself,
        // while waiting on the future can.
        std::packaged_task<void()> task(std::move(run));
        auto ended = task.get_future();
        std::thread worker(std::move(task));
        if (ended.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << step << " did not end within " << limit.count() << " s";
            // The stuck worker cannot be cancelled, and returning with it still joinable would end
            // the program anyway, through the std::thread destructor.
            std::abort();
        }
        worker.join();
        // Rethrows an exception from the step, which would otherwise stay hidden in the future.
        ended.get();
    }
    std::string agent(const std::string& tail) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/redfish/v1/Sms/1" + tail;
    }

    std::string dir;
    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<const RfApp> app;
    std::unique_ptr<RfServer> server;
    // Has to be joined before the fixture is destroyed, as destroying a joinable thread ends the
    // program.
    std::thread serving;
    int port = 0;
    std::unique_ptr<sim::bmc::SimBmc> bmc;
};

TEST_F(tasksEventE2E, BmcSubscribesReadsBackAndReceivesEvents) {
    // Nothing subscribed yet.
    auto none = bmc->agentRequest("GET", agent("/EventService/Subscriptions"), "", kAgentToken);
    ASSERT_EQ(none.status, 200) << none.error;
    EXPECT_EQ(text::jsonLoads(none.body)->at("Members@odata.count"), 0);

    Json body = {{"Destination", sim::bmc::SimBmc::kEventSinkPath},
                 {"EventTypes", {"ResourceAdded", "ResourceUpdated", "ResourceRemoved"}},
                 {"HttpHeaders", Json::array({{{"X-Auth-Token", bmc->subscriptionToken()}}})},
                 {"Context", "SimulatedBmc"}};
    // Valid but for the token, so the 401 can come only from the token check.
    EXPECT_EQ(bmc->agentRequest("POST", agent("/EventService/Subscriptions"), body.dump(), "wrong").status, 401);
    auto sub = bmc->agentRequest("POST", agent("/EventService/Subscriptions"), body.dump(), kAgentToken);
    ASSERT_EQ(sub.status, 200) << sub.body;
    // Compared as text, so spacing and key order are part of what is tested.
    EXPECT_EQ(sub.body, R"({"status": 200, "message": "ok"})");
    Json noHeaders = body;
    noHeaders.erase("HttpHeaders");
    // This one goes to the address with a trailing slash, so that spelling of the route is covered
    // as well.
    EXPECT_EQ(bmc->agentRequest("POST", agent("/EventService/Subscriptions/"), noHeaders.dump(), kAgentToken).body,
              R"({"status": 400, "message": "Parameter is invalid"})");

    auto coll = bmc->agentRequest("GET", agent("/EventService/Subscriptions"), "", kAgentToken);
    // One accepted post and two refused ones must leave a count of exactly 1.
    EXPECT_EQ(text::jsonLoads(coll.body)->at("Members@odata.count"), 1);
    auto one = bmc->agentRequest("GET", agent("/EventService/Subscriptions/7"), "", kAgentToken);
    ASSERT_EQ(one.status, 200);
    Json d = *text::jsonLoads(one.body);
    EXPECT_EQ(d["Destination"], sim::bmc::SimBmc::kEventSinkPath);
    // The token the BMC handed over is a credential and must not show up when the subscription is
    // read back.
    EXPECT_EQ(one.body.find(bmc->subscriptionToken()), std::string::npos);

    // The monitor posts an event with what the BMC gave; the BMC takes it.
    Json conf = BaseLibAdapter::getEventReportConf();
    ASSERT_TRUE(conf.is_object());
    httplib::SSLClient cli("127.0.0.1", bmc->httpsPort());
    cli.set_ca_cert_path(bmc->caFile().c_str());
    // The BMC's certificate is really verified, against the CA file the simulator supplies.
    cli.enable_server_certificate_verification(true);
    // The extra brace level makes Events an array holding one object; with one level fewer it
    // would be an object with the two keys.
    Json event = {{"Events", {{{"EventType", "ResourceAdded"},
                                {"OriginOfCondition", {{"@odata.id", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/x"}}}}}}};
    auto posted = cli.Post(conf["Destination"].get<std::string>(), {{"X-Auth-Token", conf["X-Auth-Token"].get<std::string>()}},
                           event.dump(), "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    auto rec = bmc->recorder().list("event");
    ASSERT_EQ(rec.size(), 1u);
    // The recorded body must equal the posted one, which shows the event arrived once and
    // unchanged.
    EXPECT_EQ(rec[0]["body"], event);
}

TEST_F(tasksEventE2E, BmcEventsAndAlertsNeedTheSubscriptionToken) {
    std::filesystem::create_directories(dir + "/root/lib/common/config");
    // SetUp makes no such directory and ofstream creates none, hence the call above. The unnamed
    // stream closes at the end of the statement, so the text is written out before registration
    // starts.
    std::ofstream(dir + "/root/lib/common/config/BmcSubscribeAlertMsg.ini")
        << R"({"Destination": "http://_olvuIP:_olvuPort/redfish/v1/_SmsID/EventService/EventReceiverAlert", "EventTypes": ["Alert"], "HttpHeaders": {}})";
    // The subscription token comes with the first subscription the agent prepares.
    ASSERT_TRUE(Subscribe::postSubscribeRegister(true));
    const std::string token = Subscribe::getSubscribeToken();
    // Also guards the loop below: an empty token would make the accepted and refused posts alike.
    ASSERT_EQ(token.size(), 64u);
    VemoAlert::setDoneGetBMCAlert(true);

    Json alert = {{"Events",
                   {{{"EventType", "Alert"}, {"EventTimestamp", "2024-01-01T00:00:00"}, {"Severity", "Critical"},
                     {"EventId", "0x0200000B"}, {"Message", "PSU lost"}, {"Oem", {{"Kolvara", {{"EventSubject", "PSU1"}}}}}}}}};
    Json resource = {{"Events", {{{"EventType", "ResourceUpdated"}, {"OriginOfCondition", {{"@odata.id", "/redfish/v1/Chassis/1"}}}}}}};
    for (const std::string tail : {"/EventService/EventReceiverAlert", "/EventService/EventReceiver"}) {
        // Pairs each route with its own kind of body, so a refusal can be blamed on the token and
        // not on the content.
        const std::string b = tail == "/EventService/EventReceiver" ? resource.dump() : alert.dump();
        auto noToken = bmc->agentRequest("POST", agent(tail), b, "");
        EXPECT_EQ(noToken.status, 401) << tail;
        EXPECT_EQ(noToken.body, R"({"status": 401, "message": "Unauthorized Access."})");
        // A wrong token is refused just like a missing one, and the same body then passes with the
        // right token.
        EXPECT_EQ(bmc->agentRequest("POST", agent(tail), b, "not-the-token").status, 401);
        auto ok = bmc->agentRequest("POST", agent(tail), b, token);
        EXPECT_EQ(ok.status, 200) << tail << ok.body;
        EXPECT_EQ(ok.body, R"({"status": 200, "message": "OK"})");
    }
    // The alert was posted three times, yet one entry is expected, so the two refused posts left
    // no trace. The entry joins time, severity, event ID, subject, state and message with commas;
    // Asserted is not in the posted alert but added by the agent.
    EXPECT_EQ(VemoAlert::currentAlertList(),
              std::vector<std::string>{"2024-01-01T00:00:00,Critical,0x0200000B,PSU1,Asserted,PSU lost"});
}

}  // namespace
