// The socket dispatcher: validation, access check, tables, agent-wide state.
#include "EngineFixture.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/thread/ClientWatch.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A refused call answers with this bare array, an unknown method with the form res() builds.
// Comparing whole values therefore tells a call that was not let in from one that found no target.
const Json kRefused = Json::array({401, "Failed to verify token."});
const Json kInvalid = res(400, "Request method is invalid.");

SocketPeer loopbackAs(uid_t uid) { return SocketPeer{SocketPeer::Kind::Loopback, uid}; }

// Turns fields into the text a client would send. It goes through the agent's own SocketModel, so
// the tests need not know the wire form.
std::string request(Json fields) {
    SocketModel m = SocketModel::getSockModel(fields);
    return m.getSocketInfo();
}

class FakeSubscriptions : public SubscriptionService {
public:
    // The fakes answer with their arguments or a fixed text of their own, so the result alone
    // shows which method the dispatcher called and with what.
    Json BMCResourceSubscribeRegister(const Json& urls, const Json& pid) override { return Json::array({urls, pid}); }
    Json BMCResourceSubscribeHandle(const std::string&) override { return "handled"; }
    Json VemoAlertSubscribeHandle(const std::string&) override { return "alert"; }
    Json getResourceData(const Json&) override { return Json::array(); }
    Json checkIfDataAvailable(const Json&) override { return false; }
    std::string getSubscribeToken() override { return token; }
    // Empty until a test sets it, which stands for an agent without a subscription.
    std::string token;
};

class FakeMonitor : public MonitorControl {
public:
    Json startTimers() override { return Json::array({0, "Timer initialize completed."}); }
    Json startAfterTimer() override { return Json::array({0, "OK"}); }
    Json stopTimers() override { return Json::array({0, "OK"}); }
    Json runStartTimersThread() override { return Json::array({0, "Thread is start success"}); }
    Json checkStartTimersThread() override { return nullptr; }
};

}  // namespace

class Access : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        startEngine();
        subs = std::make_shared<FakeSubscriptions>();
        // The engine is started first, then the fakes are put into its context. The test keeps its
        // own pointer to change the subscription token later.
        ctx->subscriptions = subs;
        ctx->monitor = std::make_shared<FakeMonitor>();
    }
    std::shared_ptr<FakeSubscriptions> subs;
    const SocketPeer root = loopbackAs(0);
    const SocketPeer stranger = loopbackAs(4242);
};

TEST_F(Access, InvalidRequestTexts) {
    // Text that is no JSON and JSON that is no object get the same answer, even for root, since no
    // method can be read from them.
    for (const char* t : {"", "[]", "null", "not json", "{\"method\": ", "\"text\""})
        EXPECT_EQ(BaseLibAdapter::callFunction(t, root), res(400, "Request data is invalid.")) << t;
    // An object without a method passes the JSON check and fails the access check.
    EXPECT_EQ(BaseLibAdapter::callFunction("{}", root), kRefused);
}

TEST_F(Access, TokenRequiredAndComparedExactly) {
    std::string req = request({{"method", "libRESTfulGetInterface"}, {"modelName", "OS"}});
    // Token still empty: nothing that needs it passes, even an empty token.
    EXPECT_EQ(BaseLibAdapter::callFunction(req, root), kRefused);
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "libRESTfulGetInterface"}, {"modelName", "OS"},
                                                    {"requestToken", ""}}), root),
              kRefused);
    BaseLibAdapter::setOLVUToken("abc123");
    // Near misses of "abc123": one character changed, one short, one too many, none at all, and a
    // number instead of a text. A comparison by prefix or after conversion would let one of them
    // in.
    for (Json bad : {Json("abc124"), Json("abc12"), Json("abc1234"), Json(""), Json(123)}) {
        EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "libRESTfulGetInterface"}, {"modelName", "OS"},
                                                        {"requestToken", bad}}), root),
                  kRefused) << bad;
    }
    // With the right token the caller's user does not matter: an ordinary uid gets the same answer
    // as root would.
    Json ok = BaseLibAdapter::callFunction(
        request({{"method", "libRESTfulGetInterface"}, {"modelName", "OS"}, {"requestToken", "abc123"}}), stranger);
    EXPECT_EQ(ok["status"], 200);
    // A null token (no random bytes) lets nothing pass.
    BaseLibAdapter::setOLVUToken(nullptr);
    // The request's token is null as well. A plain comparison would find the two equal, so a null
    // agent token must be refused before anything is compared.
    EXPECT_EQ(BaseLibAdapter::callFunction(
                  request({{"method", "libRESTfulGetInterface"}, {"modelName", "OS"}, {"requestToken", nullptr}}), root),
              kRefused);
}

// A call made for a client whose connection is being watched keeps the
// watch only when it is a plain read: a change, or an action dressed as a
// read (PlatformProc's configIP sets the address and then the mask), is
// carried through even if its client leaves halfway.
TEST_F(Access, OnlyAPlainReadIsGivenUpWithItsClient) {
    int pair[2];
    // One end plays the connection of a waiting client. Only its descriptor number is compared, no
    // data passes through it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    BaseLibAdapter::setOLVUToken("abc123");
    // The flag tells whether the model should still see the client's descriptor while it runs. The
    // first two rows are the same read under both method names.
    struct Case {
        Json fields;
        bool watched;
    };
    const Case cases[] = {
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "OS"}}, true},
        {{{"method", "libRESTfulInterface"}, {"modelName", "OS"}, {"requestType", "GET"}}, true},
        // Reads that act: the drives' lights through the BMC, the RAID
        // events and the storage refresh.
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "DrivesSilkScreen"}}, false},
        {{{"method", "libRESTfulInterface"}, {"modelName", "DiskEvent"}, {"requestType", "GET"}}, false},
        {{{"method", "configIP"}, {"requestData", {{"ip", "10.0.0.2"}}}}, false},
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "PlatformProc"}, {"item1", "dealProc"}}, false},
        {{{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "PATCH"},
          {"requestData", {{"Enable", true}}}},
         false},
    };
    {
        // The watch holds as long as this object lives, so the block has to end before the
        // descriptors are closed.
        clientwatch::ForClient forClient(pair[0]);
        for (const auto& c : cases) {
            Json fields = c.fields;
            fields["requestToken"] = "abc123";
            // -2 is neither a descriptor nor the -1 that means no watch. If it is still there
            // after the call, the model never ran and the next check would prove nothing.
            clientSeen = -2;
            BaseLibAdapter::callFunction(request(fields), root);
            EXPECT_NE(clientSeen, -2) << "the model was not called: " << fields;
            EXPECT_EQ(clientSeen, c.watched ? pair[0] : -1) << fields;
        }
        EXPECT_EQ(clientwatch::current(), pair[0]) << "the watch is restored after a change";
    }
    close(pair[0]);
    close(pair[1]);
}

TEST_F(Access, TokenFreeMethodsOnlyForRootOrTheServiceUser) {
    // An exemption depends on the exact fields, not on the method alone. The third row is exempt,
    // but the same request with an extra "func" is not. PATCH of OAMConfig is exempt until it
    // carries a token, and a wrong one then counts against it.
    struct Case {
        Json fields;
        bool exempt;
    };
    const Case cases[] = {
        {{{"method", "socketHeartBeat"}}, true},
        {{{"method", "getTimersCfg"}}, true},
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "PlatformProc"}, {"item1", "getInfo"}}, true},
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "PlatformProc"}, {"item1", "getInfo"}, {"func", "x"}}, false},
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "PlatformProc"}, {"item1", "runAsUser"}}, false},
        {{{"method", "libRESTfulGetInterface"}, {"modelName", "Upgrade"}, {"func", "isUpgAllowStop"}}, true},
        {{{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "PATCH"}}, true},
        {{{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "PATCH"}, {"requestToken", "bad"}}, false},
        {{{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "POST"}}, false},
        {{{"method", "getVemoSmsInfo"}}, false},
    };
    for (const auto& c : cases) {
        SocketModel m = SocketModel::getSockModel(c.fields);
        EXPECT_EQ(BaseLibAdapter::checkFuncWhiteList(m), c.exempt) << c.fields;
        std::string t = m.getSocketInfo();
        // Only the refusal matters here. An exempt call may still fail for another reason, for
        // example because its data is missing.
        EXPECT_EQ(BaseLibAdapter::callFunction(t, root) != kRefused, c.exempt) << c.fields;
        EXPECT_EQ(BaseLibAdapter::callFunction(t, stranger), kRefused) << c.fields;
        // A loopback peer whose user could not be found is treated like a stranger. A call from
        // inside the process, on the next line, has the same rights as root.
        EXPECT_EQ(BaseLibAdapter::callFunction(t, SocketPeer{SocketPeer::Kind::Loopback, std::nullopt}), kRefused);
        EXPECT_EQ(BaseLibAdapter::callFunction(t, SocketPeer::inProcess()) != kRefused, c.exempt) << c.fields;
    }
    // Pins the size of the table, so that a method added to it or taken away fails here until this
    // number is changed too.
    EXPECT_EQ(BaseLibAdapter::FUNC_WHITE_SET().size(), 17u);
}

TEST_F(Access, EventDeliveriesNeedTheSubscriptionOrAgentToken) {
    // Both tokens are empty at this point. Equal but empty must not count as a match, or
    // deliveries would be accepted before there is a subscription.
    std::string noToken = request({{"method", "bmcSubscribeHandle"}, {"requestToken", ""}});
    EXPECT_EQ(BaseLibAdapter::callFunction(noToken, root), kRefused);  // no subscription yet
    subs->token = "subtok";
    // The caller is an ordinary user, so it is the token that lets the delivery in. The agent's
    // own token, further down, opens the same methods.
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "bmcSubscribeHandle"}, {"requestToken", "subtok"}}), stranger),
              Json("handled"));
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "bmcAlertSubscribeHandle"}, {"requestToken", "subtok"}}), stranger),
              Json("alert"));
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "bmcSubscribeHandle"}, {"requestToken", "other"}}), stranger),
              kRefused);
    BaseLibAdapter::setOLVUToken("agent");
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "bmcSubscribeHandle"}, {"requestToken", "agent"}}), stranger),
              Json("handled"));
    // The subscription token opens nothing else.
    EXPECT_EQ(BaseLibAdapter::callFunction(request({{"method", "getVemoSmsInfo"}, {"requestToken", "subtok"}}), stranger),
              kRefused);
}

TEST_F(Access, TablesAndInvalidMethods) {
    BaseLibAdapter::setOLVUToken("t");
    // Sends every call with the right token, so whatever comes back is the work of the tables and
    // not of the access check.
    auto call = [&](Json fields) {
        fields["requestToken"] = "t";
        return BaseLibAdapter::callFunction(request(fields), stranger);
    };
    EXPECT_EQ(call({{"method", "nothing"}}), kInvalid);
    // This method has its own table of models and request types: Drives with GET is in it, Nic is
    // not, and neither is Drives with POST.
    EXPECT_EQ(call({{"method", "olvucli"}, {"modelName", "Nic"}, {"requestType", "GET"}}), kInvalid);
    EXPECT_EQ(call({{"method", "olvucli"}, {"modelName", "Drives"}, {"requestType", "POST"}}), kInvalid);
    EXPECT_EQ(call({{"method", "olvucli"}, {"modelName", "Drives"}, {"requestType", "GET"}, {"needList", true}}),
              res(200, Json::array({"PCH_0000:00:17.0_ata1"})));
    EXPECT_EQ(call({{"method", "configIP"}, {"requestData", "169.254.0.1"}}),
              res(200, Json::array({"configIP", "169.254.0.1"})));
    EXPECT_EQ(call({{"method", "startTimers"}}), Json::array({0, "Timer initialize completed."}));
    // The fake answers null, and null has to reach the caller as it is instead of being taken for
    // an unknown method.
    EXPECT_EQ(call({{"method", "checkStartTimersThread"}}), Json());
    EXPECT_EQ(call({{"method", "getVemoSmsInfo"}}), Json::array({"Sms", "1"}));
    EXPECT_EQ(call({{"method", "getSubscribeToken"}}), Json(""));
    // The two items become the two arguments, in this order, and keep their types: the list stays
    // a list and the 7 a number.
    EXPECT_EQ(call({{"method", "subscribeBmcRegister"}, {"item1", Json::array({"/a"})}, {"item2", 7}}),
              Json::array({Json::array({"/a"}), 7}));
    // What is set here must come back unchanged from the next call, as the state is shared by the
    // whole agent and not tied to one request.
    EXPECT_EQ(call({{"method", "setOlvuNicInfo"}, {"requestData", Json::array({"veth", 3})}}), Json(true));
    EXPECT_EQ(call({{"method", "getOlvuNicInfo"}}), Json::array({"veth", 3}));
    BaseLibAdapter::setOlvuTimersCfg({{"Nic", {{"enabled", true}}}});
    EXPECT_EQ(call({{"method", "getTimersCfg"}}), Json({{"Nic", {{"enabled", true}}}}));
    // Unwired parts answer as unknown methods.
    ctx->monitor = nullptr;
    ctx->subscriptions = nullptr;
    EXPECT_EQ(call({{"method", "stopTimers"}}), kInvalid);
    EXPECT_EQ(call({{"method", "getSubscribeToken"}}), kInvalid);
}

TEST_F(Access, HeartbeatReportsRestartRedfishOnce) {
    BaseLibAdapter::setVEMORegInfo({{"registered", true}, {"offline", false}});
    BaseLibAdapter::setRestartRedfishInfo(true);
    BaseLibAdapter::setRestartMonitorInfo(true);
    Json hb = BaseLibAdapter::callFunction(request({{"method", "socketHeartBeat"}}), root);
    // Compared as text, so the order of the keys and the absence of further ones are checked as
    // well. The two values not set above show their defaults.
    EXPECT_EQ(text::jsonDumps(hb), "{\"exceptionCnt\": 0, \"offline\": false, \"registered\": true, "
                                   "\"restartRedfish\": true, \"restartMonitor\": true, \"certificateStatus\": false}");
    hb = BaseLibAdapter::socketHeartBeat();
    // Reporting the flag clears it, so a restart is asked for once. The monitor flag is not
    // cleared by the heartbeat and is still true in the second one.
    EXPECT_EQ(hb["restartRedfish"], false);
    EXPECT_EQ(hb["restartMonitor"], true);
}

TEST_F(Access, EventSubscriptionCount) {
    Json conf = {{"Destination", "https://bmc/events"}, {"EventTypes", {"ResourceUpdated"}}, {"X-Auth-Token", "x"}};
    EXPECT_TRUE(BaseLibAdapter::setEventReportConf(conf));
    EXPECT_EQ(BaseLibAdapter::getEventSubscribeSuccCount(), 1);
    // A null configuration ends the subscription and sets the count back, which is why setting it
    // again gives 1 and not 2.
    EXPECT_TRUE(BaseLibAdapter::setEventReportConf(nullptr));
    EXPECT_EQ(BaseLibAdapter::getEventSubscribeSuccCount(), 0);
    BaseLibAdapter::setEventReportConf(conf);
    EXPECT_EQ(BaseLibAdapter::getEventSubscribeSuccCount(), 1);
    EXPECT_EQ(BaseLibAdapter::getEventReportConf(), conf);
}

namespace {
class FakeBmc : public BmcRedfishClient {
public:
    // Fails as many times as "failures" says and then succeeds: with 2 the calls give false,
    // false, true, and "tries" ends at 3.
    bool refreshToken() override { return ++tries > failures; }
    Json getRegInfo() override { return reg; }
    std::optional<BmcHttpReply> request(const std::string& method, const std::string& host, const std::string& port,
                                        const std::string& url, const std::string& token, const Json&,
                                        double) override {
        // Noted before the decision to answer, so a request that gets no reply is seen as well.
        seen = Json::array({method, host, port, url, token});
        if (!answer) return std::nullopt;
        return BmcHttpReply{200, "{\"Members\": []}"};
    }
    int tries = 0;
    int failures = 0;
    bool answer = true;
    Json reg = {{"VemoIpStr", "127.0.0.1"}, {"VemoPortStr", "40443"}, {"VemoToken", "bmctok"}};
    Json seen;
};
}  // namespace

TEST_F(Access, RedfishToBmcGet) {
    auto bmc = std::make_shared<FakeBmc>();
    ctx->bmcClient = bmc;
    // Without a URL the answer is false. Failures of this call are a plain false too, while a
    // reply is an object with status and content.
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet(nullptr), Json(false));
    bmc->failures = 2;
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/redfish/v1/Chassis"),
              Json({{"status_code", 200}, {"content", "{\"Members\": []}"}}));
    // Two failed refreshes and the one that worked; the request follows only after that, with the
    // address and token from getRegInfo().
    EXPECT_EQ(bmc->tries, 3);
    EXPECT_EQ(bmc->seen, Json::array({"GET", "127.0.0.1", "40443", "/redfish/v1/Chassis", "bmctok"}));
    bmc->tries = 0;
    bmc->failures = 6;
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/x"), Json(false));
    // The sixth failure ends the attempts, so a BMC that gives out no token cannot hold the call
    // forever.
    EXPECT_EQ(bmc->tries, 6);
    bmc->failures = 0;
    // The token is granted this time but the request gets no reply, which also ends in false.
    bmc->answer = false;
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/x"), Json(false));
    bmc->reg = Json::object();
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/x"), Json(false));
}
