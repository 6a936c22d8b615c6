// The socket client side: request records, reply parsing, transport
// failures, the event subscription input and the pass-through URL.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bin/LibRESTfulAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"

namespace {

// Puts a recording function in place of the socket: each request text is added to sent, and the
// answer is whatever reply holds at that moment. A test sets reply, calls the adapter, and then
// looks at the result and at lastRequest(). The transport and the clock are global, so both are
// put back after each test.
class redprocAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        sent = std::make_shared<std::vector<std::string>>();
        // A transport answer is a pair of a code and a text. Code 0 means the exchange worked, and
        // the text "None" then parses to null.
        reply = std::make_shared<Json>(Json::array({0, "None"}));
        auto s = sent;
        auto r = reply;
        // The lambda holds its own shared pointers instead of this, so it does not depend on the
        // fixture object, and a later write through reply is seen by the next call.
        LibRESTfulAdapter::setLibFunc([s, r](const std::string& text) {
            s->push_back(text);
            return *r;
        });
        // With the fake clock, pauses in the adapter cost no real time.
        Clock::set(std::make_shared<FakeClock>());
    }
    void TearDown() override {
        LibRESTfulAdapter::resetLibFunc();
        Clock::set(std::make_shared<SystemClock>());
        CommonMethods::setProjectAbsolutePath("");
    }
    // Valid only after at least one request, as back() on an empty vector is undefined.
    Json lastRequest() const { return Json::parse(sent->back()); }

    std::shared_ptr<std::vector<std::string>> sent;
    std::shared_ptr<Json> reply;
};

}  // namespace

TEST_F(redprocAdapter, ReplyTextsParseAsJsonThenLiteralThenText) {
    // Replies can be JSON or Python-style literals with single quotes, None, True and False. A
    // text that is neither, such as Kolvara, is returned as it is, and an empty one gives null.
    struct Case {
        const char* text;
        Json value;
    } cases[] = {
        {"None", nullptr},
        {"", nullptr},
        {"True", true},
        {"False", false},
        {"[401, 'Failed to verify token.']", Json::array({401, "Failed to verify token."})},
        {"['Sms', '1']", Json::array({"Sms", "1"})},
        {"{\"status\": 200, \"message\": [\"a\"]}", Json{{"status", 200}, {"message", Json::array({"a"})}}},
        {"Kolvara", "Kolvara"},
        {"[0, 'Timers are already stopped.']", Json::array({0, "Timers are already stopped."})},
        {"{'message': 'copying', 'progress': 40}", Json{{"message", "copying"}, {"progress", 40}}},
    };
    for (const auto& c : cases) {
        *reply = Json::array({0, c.text});
        // getVendorInfo() serves here only as a simple call that returns the parsed reply.
        EXPECT_EQ(LibRESTfulAdapter::getVendorInfo(), c.value) << c.text;
    }
    // The code must arrive as the integer 401 and not as text, since callers compare it as a
    // number.
    Json refused = LibRESTfulAdapter::parseReplyText("[401, 'Failed to verify token.']");
    ASSERT_TRUE(refused.is_array());
    EXPECT_TRUE(refused[0].is_number_integer());
}

TEST_F(redprocAdapter, TransportFailuresBecomeErrorObjects) {
    // A nonzero code turns the pair into an object with status and message. Code 1 becomes 400,
    // while 400 and 404 keep their value, so a certificate error can still be told apart.
    struct Case {
        Json result;
        Json value;
    } cases[] = {
        {Json::array({400, "Send message failed."}), Json{{"status", 400}, {"message", "Send message failed."}}},
        {Json::array({1, "Connect server failed."}), Json{{"status", 400}, {"message", "Connect server failed."}}},
        {Json::array({404, "Certificate Error."}), Json{{"status", 404}, {"message", "Certificate Error."}}},
    };
    for (const auto& c : cases) {
        *reply = c.result;
        EXPECT_EQ(LibRESTfulAdapter::libRESTfulGetInterface("Nic", true), c.value);
    }
    // A transport that throws does not reach the caller.
    LibRESTfulAdapter::setLibFunc([](const std::string&) -> Json { throw std::runtime_error("boom"); });
    Json v = LibRESTfulAdapter::isVethMode();
    EXPECT_EQ(v["status"], 400);
}

TEST_F(redprocAdapter, RequestsCarryAllElevenFieldsInOrder) {
    LibRESTfulAdapter::libRESTfulGetInterface("Nic", true, "a", nullptr, nullptr, nullptr, "tok");
    Json req = lastRequest();
    std::vector<std::string> keys;
    // The keys are gathered in iteration order, so the comparison checks the order of the fields
    // as well as their names.
    for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "modelName", "requestType", "requestData", "needList",
                                              "item1", "item2", "item3", "item4", "func", "requestToken"}));
    EXPECT_EQ(req["method"], "libRESTfulInterface");
    EXPECT_EQ(req["requestType"], "GET");
    EXPECT_EQ(req["needList"], true);
    EXPECT_EQ(req["item1"], "a");
    EXPECT_EQ(req["requestToken"], "tok");

    // Pairs each call with the method name that goes over the wire, which often differs:
    // startTimer() sends startTimers, and libRESTfulCallInterface() sends libRESTfulGetInterface
    // with the wanted function in func.
    struct Case {
        std::function<void()> call;
        const char* method;
        Json modelName;
    } cases[] = {
        {[] { LibRESTfulAdapter::isVethMode(); }, "isVethMode", "Register"},
        {[] { LibRESTfulAdapter::startTimer(); }, "startTimers", nullptr},
        {[] { LibRESTfulAdapter::getSubscribeVerifyToken(); }, "getSubscribeToken", nullptr},
        {[] { LibRESTfulAdapter::eventReceiverHandle("{}", "t"); }, "bmcSubscribeHandle", nullptr},
        {[] { LibRESTfulAdapter::alertReceiverHandle("{}", "t"); }, "bmcAlertSubscribeHandle", nullptr},
        {[] { LibRESTfulAdapter::setupNtkService(true, false, 8443); }, "setupNtkService", "NetworkService"},
        {[] { LibRESTfulAdapter::libRESTfulCallInterface("Upgrade", false, nullptr, nullptr, nullptr, nullptr,
                                                        "isUpgAllowStop"); },
         "libRESTfulGetInterface", "Upgrade"},
    };
    for (const auto& c : cases) {
        c.call();
        Json r = lastRequest();
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["modelName"], c.modelName);
        EXPECT_EQ(r["needList"], false);
    }
    // Still the request of the last row in the table, so that row has to stay last for these two
    // checks.
    Json r = lastRequest();
    EXPECT_EQ(r["func"], "isUpgAllowStop");
    EXPECT_TRUE(r["requestToken"].is_null());

    // The address list travels unchanged as requestData; index 4 is the interface name.
    LibRESTfulAdapter::configIP(Json::array({"1.1.1.2", "255.0.0.0", "1.1.1.1", "255.0.0.0", "veth", nullptr}));
    EXPECT_EQ(lastRequest()["requestData"][4], "veth");
}

// Only the destination, the event types and the token are passed on. The token is lifted out of
// the header list to the top level, while the other header and the field Other are dropped.
TEST_F(redprocAdapter, EventSubscriptionInputIsCheckedAndTrimmed) {
    *reply = Json::array({0, "True"});
    Json input = {{"Destination", "https://1.2.3.4/x"},
                  {"EventTypes", Json::array({"ResourceAdded"})},
                  {"Other", 1},
                  {"HttpHeaders", Json::array({Json{{"A", "b"}}, Json{{"X-Auth-Token", "sub"}}})}};
    EXPECT_EQ(LibRESTfulAdapter::setEventReportConf(input, "tok"), true);
    Json data = lastRequest()["requestData"];
    EXPECT_EQ(data, (Json{{"X-Auth-Token", "sub"},
                          {"Destination", "https://1.2.3.4/x"},
                          {"EventTypes", Json::array({"ResourceAdded"})}}));
    // Text input is parsed first.
    EXPECT_EQ(LibRESTfulAdapter::setEventReportConf(text::jsonDumps(input)), true);

    // Taken before the bad inputs, to show that a refused subscription sends nothing at all.
    size_t before = sent->size();
    Json noHeaders = input;
    noHeaders.erase("HttpHeaders");
    Json noDest = input;
    noDest.erase("Destination");
    // Null, text that does not parse, a list instead of an object, and an input lacking either the
    // headers or the destination.
    for (const Json& bad : {Json(nullptr), Json("not json"), Json::array({1}), noHeaders, noDest}) {
        EXPECT_EQ(LibRESTfulAdapter::setEventReportConf(bad), false) << bad.dump();
    }
    EXPECT_EQ(sent->size(), before);
}

// Only an http(s) URL naming a host, of printable ASCII and sane length, is
// a destination: anything else is refused before the monitor hears of it.
TEST_F(redprocAdapter, EventDestinationIsAPathOrAnHttpUrl) {
    *reply = Json::array({0, "True"});
    // A path needs something after its slash, and a double slash is refused because it would name
    // a host. The scheme may be in upper case. Line breaks, blanks, non-ASCII letters, an empty
    // host and other schemes fail, as do values that are not text. The long rows exceed
    // MAX_DESTINATION_LENGTH, since a prefix is added to that many letters.
    struct Case {
        Json destination;
        bool accepted;
    };
    const Case cases[] = {
        {"https://1.2.3.4/x", true},
        {"http://[fe80::1]:8080/events", true},
        {"HTTPS://bmc.example/redfish", true},
        {"/redfish/v1/EventService/HostAgentEvents", true},
        {"/x", true},
        {"/", false},
        {"//host/x", false},
        {"/x\nforged line", false},
        {"/" + std::string(LibRESTfulAdapter::MAX_DESTINATION_LENGTH, 'a'), false},
        {"relative/path", false},
        {"file:///etc/passwd", false},
        {"https://1.2.3.4/x\nforged line", false},
        {"https://1.2.3.4/a b", false},
        {"https://", false},
        {"https:///path", false},
        {"ftp://1.2.3.4/", false},
        {"https://1.2.3.4/" + std::string(LibRESTfulAdapter::MAX_DESTINATION_LENGTH, 'a'), false},
        {"https://1.2.3.4/\u00e9", false},
        {5, false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        Json input = {{"Destination", c.destination},
                      {"EventTypes", Json::array({"Alert"})},
                      {"HttpHeaders", Json::array({Json{{"X-Auth-Token", "sub"}}})}};
        // Each row checks the count too: one request for an accepted destination and none for a
        // refused one. A false result after a request had gone out would not be enough.
        const size_t before = sent->size();
        EXPECT_EQ(LibRESTfulAdapter::setEventReportConf(input, "tok"), c.accepted) << c.destination.dump();
        EXPECT_EQ(sent->size() - before, c.accepted ? 1u : 0u) << c.destination.dump();
    }
}

TEST_F(redprocAdapter, StopTimersSendsTwiceOutsideReducedPortMode) {
    *reply = Json::array({0, "[0, 'OK']"});
    // Two requests go out, but the caller gets one result, the parsed list from the reply text.
    EXPECT_EQ(LibRESTfulAdapter::stopTimers(), Json::array({0, "OK"}));
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ(Json::parse((*sent)[1])["method"], "stopTimers");
}

TEST_F(redprocAdapter, SetLibFuncRefusesAnEmptyFunction) {
    // An empty function is turned down with code 1, in the same pair form the transport uses.
    EXPECT_EQ(LibRESTfulAdapter::setLibFunc(nullptr), Json::array({1, "Failed to set lib function."}));
    EXPECT_EQ(LibRESTfulAdapter::setLibFunc([](const std::string&) { return Json::array({0, "True"}); }),
              Json::array({0, "Set lib function successfully."}));
    // The answer true comes from the function set just above; the fixture's own reply is still
    // "None" and would give null.
    EXPECT_EQ(LibRESTfulAdapter::isVethMode(), true);
}

// The check wants an object whose status is 200. A list that starts with 200 does not count, and
// null is answered with false instead of an error.
TEST_F(redprocAdapter, CheckStatusIsOk) {
    EXPECT_TRUE(LibRESTfulAdapter::checkStatusIsOk(Json{{"status", 200}, {"message", "x"}}));
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(Json{{"status", 400}}));
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(Json::array({200, "OK"})));
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(nullptr));
}

TEST_F(redprocAdapter, PassThroughUrl) {
    // The last argument picks https or http. An IPv4 address needs no interface, so veth does not
    // appear in the URL.
    EXPECT_EQ(LibRESTfulAdapter::passThroughUrl("127.0.0.1", 8090, "veth", true),
              "https://127.0.0.1:8090/redfish/v1/Sms/1/Managers/Olvu/SocketConvertRedfish");
    // A link-local IPv6 address is only meaningful together with an interface, so veth is added as
    // its zone. In a URL the address goes in brackets and the percent sign before the zone is
    // written as %25.
    EXPECT_EQ(LibRESTfulAdapter::passThroughUrl("fe80::1", 8090, "veth", false),
              "http://[fe80::1%25veth]:8090/redfish/v1/Sms/1/Managers/Olvu/SocketConvertRedfish");
    // An address that is not valid gives an empty string, so callers must test for that before
    // connecting. Too few parts and a leading zero are both refused; some parsers read 010 as
    // octal 8.
    EXPECT_EQ(LibRESTfulAdapter::passThroughUrl("1.2.3", 8090, "veth", true), "");
    EXPECT_EQ(LibRESTfulAdapter::passThroughUrl("010.1.1.1", 8090, "veth", true), "");
    // 1 is IPv4, 2 is IPv6 and 0 is neither. Blanks around the text are ignored. A zone after the
    // percent sign is accepted but must not be empty, and host names are not resolved.
    struct Kind {
        const char* text;
        int kind;
    } kinds[] = {{"1.2.3.4", 1},  {" 10.0.0.1 ", 1}, {"01.2.3.4", 0}, {"256.1.1.1", 0},
                 {"::1", 2},      {"fe80::1%veth", 2}, {"fe80::1%", 0}, {"::ffff:1.2.3.4", 2},
                 {"host", 0},     {"", 0}};
    for (const auto& k : kinds) EXPECT_EQ(LibRESTfulAdapter::addressKind(k.text), k.kind) << k.text;
}
