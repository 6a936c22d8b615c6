// Answers, template fill and request checks of the Redfish service.
#include <gtest/gtest.h>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "lib/common/text/JsonText.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

// Parses an answer's body for member checks. Text that doesn't parse is recorded as a failure
// together with the body itself, but the test goes on with a null Json, so the caller's own member
// checks then fail as well.
Json body(const RfAnswer& a) {
    auto parsed = text::jsonLoads(a.body);
    EXPECT_TRUE(parsed) << a.body;
    return parsed ? *parsed : Json();
}

using webtest::J;

}  // namespace

TEST(webBuilders, MakeResponseAndErrorAnswers) {
    struct Case {
        RfAnswer answer;
        int status;
        const char* body;
    };
    // Each row pairs a built answer with its HTTP status and body, which may disagree. For the
    // message [1, "not supported"] with status 400, the list's first element becomes the body's
    // "status" and the second its "message", while the HTTP status stays 400. A makeSimpleResponse
    // success answers "OK" whatever its message said, and an input that is a list instead of an
    // object becomes a 500.
    const Case cases[] = {
        {RedfishGlobals::makeResponse(J(R"({"a": 1})"), 200), 200, R"({"a": 1})"},
        {RedfishGlobals::makeResponse("x", 400), 400, R"({"status": 400, "message": "x"})"},
        {RedfishGlobals::make404ErrorResp(), 404,
         R"({"status": "404", "message": "The requested URL was not found on the server."})"},
        {RedfishGlobals::make404ErrorShield(), 404, R"({"status": "404", "message": "The requested URL was shield"})"},
        {RedfishGlobals::makeUnauthorized(), 401, R"({"status": 401, "message": "Unauthorized Access."})"},
        {RedfishGlobals::retDictIsExceptionProc("boom"), 500,
         R"({"status": 500, "message": "Internal server error"})"},
        {RedfishGlobals::retDictIsErrorProc(J(R"({"status": 404, "message": "gone"})"), "e"), 404,
         R"({"status": 404, "message": "gone"})"},
        // A status that is no HTTP status is answered as an internal error.
        {RedfishGlobals::retDictIsErrorProc(J(R"({"status": 1, "message": "odd"})"), "e"), 500,
         R"({"status": 1, "message": "odd"})"},
        {RedfishGlobals::makeSimpleResponse(J(R"({"status": 200, "message": "done"})")), 200,
         R"({"status": 200, "message": "OK"})"},
        {RedfishGlobals::makeSimpleResponse(J(R"({"status": 400, "message": [1, "not supported"]})")), 400,
         R"({"status": 1, "message": "not supported"})"},
        {RedfishGlobals::makeSimpleResponse(J(R"({"status": 400, "message": "bad"})")), 400,
         R"({"status": 400, "message": "bad"})"},
        {RedfishGlobals::makeSimpleResponse(J(R"([401, "x"])")), 500,
         R"({"status": 500, "message": "Internal server error"})"},
        {RedfishGlobals::makeResOfInputError("Parameter is invalid", 400, "src"), 400,
         R"({"status": 400, "message": "Parameter is invalid"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.body;
        // The answer's raw text is compared with a dump of the parsed expectation, so spacing in
        // the table's literals doesn't matter, while the answer itself must be formatted exactly
        // as jsonDumps writes it.
        EXPECT_EQ(c.answer.body, text::jsonDumps(J(c.body)));
        EXPECT_EQ(c.answer.contentType, "application/json");
    }
}

// The second argument ends up in MessageArgs, wrapped in a list when it is a single value, and the
// third becomes Message. The first body is compared as literal text, not as parsed Json, because
// parsing would hide a change in its formatting.
TEST(webBuilders, GeneralErrorBodyKeepsMemberOrder) {
    RfAnswer a = RedfishGlobals::makeErrorResponseOfRequest(400, "busy", "Update failed.");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body,
              R"({"error": {"code": "Base.1.0.GeneralError", "message": "A general error has occurred. See ExtendedInfo for more information.", "@Message.ExtendedInfo": [{"@odata.type": "/redfish/v1/$metadata#MessageRegistry.1.0.0.MessageRegistry", "MessageId": "Olvu.RequestFailed", "RelatedProperties": [], "Message": "Update failed.", "MessageArgs": ["busy"], "Severity": "Warning", "Resolution": ""}]}})");
    // Empty values leave the template's members alone; a list stays a list.
    Json b = body(RedfishGlobals::makeErrorResponseOfRequest(500, J(R"(["a", "b"])"), "", nullptr));
    const Json& entry = b["error"]["@Message.ExtendedInfo"][0];
    EXPECT_EQ(entry["MessageArgs"], J(R"(["a", "b"])"));
    EXPECT_EQ(entry["Message"], "");
    // A number becomes a one-element list of its text.
    Json c = body(RedfishGlobals::makeErrorResponseOfRequest(400, 7));
    EXPECT_EQ(c["error"]["@Message.ExtendedInfo"][0]["MessageArgs"], J(R"(["7"])"));
}

// A success answer is reshaped only when its TaskId is a number or text made of digits: 1001 and
// "2003" both come back as text beside a fixed message. "t-1" passes through unchanged. A success
// without a TaskId, or an answer that is no object, becomes a 500 with a general error body, while
// a refusal keeps its own status of 400.
TEST(webBuilders, TaskAnswers) {
    struct Case {
        const char* answer;
        int status;
        const char* body;  // nullptr: a general error body is expected
    };
    const Case cases[] = {
        {R"({"status": 200, "message": {"TaskId": 1001}})", 200,
         R"({"status": 200, "message": "A task is created.", "TaskId": "1001"})"},
        {R"({"status": 200, "message": {"TaskId": "2003"}})", 200,
         R"({"status": 200, "message": "A task is created.", "TaskId": "2003"})"},
        {R"({"status": 200, "message": {"TaskId": "t-1"}})", 200, R"({"status": 200, "message": {"TaskId": "t-1"}})"},
        {R"({"status": 200, "message": {"Other": 1}})", 500, nullptr},
        {R"({"status": 400, "message": "busy"})", 400, nullptr},
        {R"("text")", 500, nullptr},
    };
    for (const auto& c : cases) {
        RfAnswer a = RedfishGlobals::makeResponseOfTask(J(c.answer));
        EXPECT_EQ(a.status, c.status) << c.answer;
        if (c.body) {
            EXPECT_EQ(a.body, text::jsonDumps(J(c.body)));
        } else {
            // Rows without an expected body check the error code alone; the contents of the
            // extended info are checked for one such answer after the loop.
            EXPECT_EQ(body(a)["error"]["code"], "Base.1.0.GeneralError") << c.answer;
        }
    }
    // The monitor's own message goes into MessageArgs, and the text handed in by the caller
    // becomes Message.
    Json busy = body(RedfishGlobals::makeResponseOfTask(J(R"({"status": 400, "message": "busy"})"), "Failed."));
    EXPECT_EQ(busy["error"]["@Message.ExtendedInfo"][0]["MessageArgs"], J(R"(["busy"])"));
    EXPECT_EQ(busy["error"]["@Message.ExtendedInfo"][0]["Message"], "Failed.");

    // With a null TaskId the caller's text is used and the null member stays in the body. With a
    // real id, as in the next call, the text "x" is ignored and the usual task answer is built,
    // the number 5 turning into "5".
    RfAnswer w = RedfishGlobals::makeResponseWithoutTaskId(J(R"({"status": 200, "message": {"TaskId": null}})"),
                                                           "EffectiveUpdate successfully.");
    EXPECT_EQ(w.body, R"({"status": 200, "message": "EffectiveUpdate successfully.", "TaskId": null})");
    w = RedfishGlobals::makeResponseWithoutTaskId(J(R"({"status": 200, "message": {"TaskId": 5}})"), "x");
    EXPECT_EQ(w.body, R"({"status": 200, "message": "A task is created.", "TaskId": "5"})");
}

// Values are matched by key name, not by path: in the first case "State" sits under "Sub" in the
// values but under "Status" in the template, and is still found. In the list case, A is taken from
// the first row and B from the second, because each template key runs its own search over the
// values.
TEST(webBuilders, FillTakesFirstMatchDirectBeforeNested) {
    struct Case {
        const char* tmpl;
        const char* values;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"Name": null, "Status": {"State": null}})", R"({"Name": "n", "Sub": {"State": "ok"}})",
         R"({"Name": "n", "Status": {"State": "ok"}})"},
        // The found value replaces the template's whole value, whatever it is.
        {R"({"Status": {"State": null}})", R"({"Status": 3})", R"({"Status": 3})"},
        // The filtered keys stay untouched; unmatched keys keep their value.
        {R"({"@odata.id": "/x", "Members@odata.count": 0, "Keep": 1})",
         R"({"@odata.id": "/y", "Members@odata.count": 9})",
         R"({"@odata.id": "/x", "Members@odata.count": 0, "Keep": 1})"},
        // Lists in the template are filled element by element; lists in the
        // values are searched element by element.
        {R"({"L": [{"A": 0}, {"B": 0}]})", R"({"rows": [{"A": 1}, {"B": 2}]})", R"({"L": [{"A": 1}, {"B": 2}]})"},
        // A direct member wins over a nested one met earlier.
        {R"({"A": 0})", R"({"x": {"A": 1}, "A": 2})", R"({"A": 2})"},
    };
    for (const auto& c : cases) {
        Json t = J(c.tmpl);
        RedfishGlobals::replaceKVList(t, J(c.values));
        EXPECT_EQ(text::jsonDumps(t), text::jsonDumps(J(c.expected))) << c.tmpl;
    }
    // A template whose root is a list is left as it was, although lists inside an object template
    // are filled.
    Json notObject = J("[1, 2]");
    RedfishGlobals::replaceKVList(notObject, J(R"({"a": 1})"));
    EXPECT_EQ(notObject, J("[1, 2]"));
}

TEST(webBuilders, IdsAndPlaceholders) {
    Json r = J(R"({"@odata.id": "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/EthernetInterfaces/oDataPrefixID/VLANs/oDataID"})");
    // The first id replaces oDataPrefixID and the second replaces oDataID, which is also written
    // to "Id". The _SoftwareName and _SoftwareID placeholders survive this step;
    // replacePluginNameAndID fills them afterwards, working on the dumped text and not on the
    // Json.
    RedfishGlobals::replaceTwoLevelId(r, "eth0", "7");
    EXPECT_EQ(r["Id"], "7");
    EXPECT_EQ(r["@odata.id"], "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/EthernetInterfaces/eth0/VLANs/7");
    EXPECT_EQ(RedfishGlobals::replacePluginNameAndID(text::jsonDumps(r), "Sms", "1").find("_Software"),
              std::string::npos);
    Json one = J(R"({"@odata.id": "/a/oDataID"})");
    RedfishGlobals::replaceId(one, "x");
    EXPECT_EQ(one, J(R"({"@odata.id": "/a/x", "Id": "x"})"));
    Json items = J(R"({"L": []})");
    // An item is appended only to a list that is already there. "M" doesn't exist, so the second
    // call adds neither the item nor the key.
    RedfishGlobals::addItmes(items, "L", 1);
    RedfishGlobals::addItmes(items, "M", 1);
    EXPECT_EQ(items, J(R"({"L": [1]})"));
}

TEST(webBuilders, SingleAndCollectionFill) {
    Json tmpl = J(R"({"@odata.id": "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1", "HostName": null})");
    // The message's members fill the template, and the last two arguments replace the software
    // placeholders in the link. Below, a refusal keeps its status of 404, whereas a success
    // without a message and a null answer both end as 500.
    RfAnswer a = RedfishGlobals::updateJsonOfList(tmpl, J(R"({"status": 200, "message": {"HostName": "h"}})"), "e",
                                                  "Sms", "1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"@odata.id": "/redfish/v1/Sms/1/Systems/1", "HostName": "h"})");
    EXPECT_EQ(RedfishGlobals::updateJsonOfList(tmpl, J(R"({"status": 404, "message": "no"})"), "e", "S", "1").status,
              404);
    EXPECT_EQ(RedfishGlobals::updateJsonOfList(tmpl, J(R"({"status": 200})"), "e", "S", "1").status, 500);
    EXPECT_EQ(RedfishGlobals::updateJsonOfList(tmpl, J("null"), "e", "S", "1").status, 500);

    // The single entry in "Members" serves as a pattern: it is repeated for each id in the
    // message, with entityID replaced by that id, and the count is set to the number of ids. Two
    // ids therefore give two links and a count of 2.
    Json coll = J(R"({"@odata.id": "/redfish/v1/_SoftwareName/_SoftwareID/M", "Members@odata.count": 0,
                      "Members": [{"@odata.id": "/redfish/v1/_SoftwareName/_SoftwareID/M/entityID"}]})");
    Json filled = body(RedfishGlobals::updateJsonOfMemCountAndOdataId(
        coll, J(R"({"status": 200, "message": ["a", "b"]})"), "e", "Sms", "1"));
    EXPECT_EQ(filled["Members@odata.count"], 2);
    EXPECT_EQ(filled["Members"], J(R"([{"@odata.id": "/redfish/v1/Sms/1/M/a"}, {"@odata.id": "/redfish/v1/Sms/1/M/b"}])"));
    Json empty = body(
        RedfishGlobals::updateJsonOfMemCountAndOdataId(coll, J(R"({"status": 200, "message": []})"), "e", "S", "1"));
    EXPECT_EQ(empty["Members"], J("[{}]"));
    EXPECT_EQ(empty["Members@odata.count"], 0);
    // The optional last argument fills oDataPrefixID, needed for collections nested under another
    // resource: "eth0" and the id "3" give /x/eth0/VLANs/3.
    Json prefixed = J(R"({"Members": [{"@odata.id": "/x/oDataPrefixID/VLANs/entityID"}]})");
    Json p = body(RedfishGlobals::updateJsonOfMemCountAndOdataId(prefixed, J(R"({"status": 200, "message": ["3"]})"),
                                                                 "e", "S", "1", "eth0"));
    EXPECT_EQ(p["Members"][0]["@odata.id"], "/x/eth0/VLANs/3");
    // A collection fill of a missing document fails as an internal error.
    EXPECT_EQ(RedfishGlobals::updateJsonOfMemCountAndOdataId(Json(), J(R"({"status": 200, "message": ["a"]})"), "e",
                                                             "S", "1")
                  .status,
              500);
}

// Each row of the message yields one item shaped like the template's only entry. The second row
// has no "Count", and its item is expected to carry the 5 of the row before it, not the template's
// null. So the order of the rows can affect the result.
TEST(webBuilders, ItemRowsFill) {
    Json tmpl = J(R"({"Items": [{"Phy": null, "Count": null}]})");
    Json rows = J(R"({"status": 200, "message": [{"Phy": 0, "Count": 5}, {"Phy": 1}]})");
    Json out = body(RedfishGlobals::updateJsonOfItemListAndOdataId(tmpl, rows, "e", "S", "1"));
    EXPECT_EQ(out["Items"], J(R"([{"Phy": 0, "Count": 5}, {"Phy": 1, "Count": 5}])"));
    Json none = body(
        RedfishGlobals::updateJsonOfItemListAndOdataId(tmpl, J(R"({"status": 200, "message": []})"), "e", "S", "1"));
    EXPECT_EQ(none["Items"], J("[]"));
}

// checkPara hands the id back unchanged, accepted or not, together with an optional answer. An
// empty optional means the id may be used; otherwise the answer is the 400 to send. Callers must
// therefore look at the second value before using the first.
TEST(webBuilders, UrlIdCheck) {
    struct Case {
        const char* id;
        bool ok;
    };
    const Case cases[] = {
        {"0000:3b:00.0_0000:3c:00.0", true}, {"RAID_1_Slot3", true}, {"team0a", true},
        {"eth0/1", false}, {"", false}, {"a b", false}, {"$x", false}, {"a\nb", false}, {"é", false},
    };
    for (const auto& c : cases) {
        auto [value, answer] = RedfishGlobals::checkPara("memItem", c.id);
        EXPECT_EQ(value, c.id);
        EXPECT_EQ(!answer.has_value(), c.ok) << c.id;
        if (answer) {
            EXPECT_EQ(answer->status, 400);
            EXPECT_EQ(answer->body, R"({"status": 400, "message": "Parameter is invalid"})");
        }
    }
}

TEST(webBuilders, ActionParameters) {
    const std::vector<std::string> params{"A", "B"};
    // The result is a pair: 0 with the parsed request body on success, or 400 with an error body.
    // Only B is absent here, so the extended info holds exactly one entry.
    auto [code, b] = RedfishGlobals::checkPostActionParam(std::string(R"({"A": 1})"), "Act.Do", params);
    EXPECT_EQ(code, 400);
    // This check must stop the test on failure, since the next line takes element 0 of the list.
    ASSERT_EQ(b["error"]["@Message.ExtendedInfo"].size(), 1u);
    const Json& e = b["error"]["@Message.ExtendedInfo"][0];
    EXPECT_EQ(e["MessageId"], "Base.1.0.ActionParameterMissing");
    EXPECT_EQ(e["MessageArgs"], J(R"(["Act.Do", "B"])"));
    EXPECT_EQ(e["Message"], "The action Act.Do requires the parameter B to be present in the request body.");
    EXPECT_EQ(b["error"]["Message"], "a general error has occurred. see ExtendedInfo for more information.");

    // An empty body counts as a request that lacks every parameter, giving one entry for each of
    // the two. It is not reported as malformed, unlike the texts in the loop below.
    EXPECT_EQ(RedfishGlobals::checkPostActionParam(std::string(), "X", params).second["error"]["@Message.ExtendedInfo"].size(),
              2u);
    EXPECT_EQ(RedfishGlobals::checkPostActionParam(std::nullopt, "X", params).first, 400);
    for (const char* notObject : {"{", "[1]", "3", "\"A\"", "null"}) {
        auto [c, f] = RedfishGlobals::checkPostActionParam(std::string(notObject), "X", params);
        EXPECT_EQ(c, 400) << notObject;
        EXPECT_EQ(f, J(R"({"status": 400, "message": "Request data is not json."})")) << notObject;
    }
    auto [ok, parsed] = RedfishGlobals::checkPostActionParam(std::string(R"({"A": 1, "B": 2})"), "X", params);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(parsed, J(R"({"A": 1, "B": 2})"));
}

TEST(webBuilders, AddressAndMaskChecks) {
    struct Case {
        const char* text;
        // 1 for an IPv4 address, 2 for an IPv6 address, 0 for neither.
        int kind;
    };
    const Case cases[] = {
        {"192.168.1.10", 1}, {"0.0.0.0", 1}, {"255.255.255.255", 1},
        // Leading zeros are refused: tools read them as octal numbers.
        {"192.168.001.010", 0}, {"010.1.1.1", 0}, {"00.1.1.1", 0},
        {"256.1.1.1", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"1.2.3.", 0}, {"1..2.3", 0}, {"", 0}, {"1234.1.1.1", 0},
        {" 1.2.3.4", 0},
        {"fe80::1%veth", 2}, {" ::1 ", 2}, {"::", 2}, {"2001:db8::1", 2}, {"1:2:3:4:5:6:7:8", 2},
        {"::ffff:192.168.1.1", 2}, {"fe80::1%", 0}, {"1:2:3:4:5:6:7:8:9", 0}, {"12345::1", 0}, {"::ffff:1.2.3.04", 0},
        {"gg::1", 0}, {"fe80::1%ve th", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedfishGlobals::IPFormatChk(std::string(c.text)), c.kind) << c.text;
    }
    // An absent value, whether an empty optional or a null Json, is simply no address, so callers
    // can pass a member on without testing it first.
    EXPECT_EQ(RedfishGlobals::IPFormatChk(std::optional<std::string>()), 0);
    EXPECT_EQ(RedfishGlobals::IPFormatChk(Json()), 0);
    EXPECT_EQ(RedfishGlobals::IPFormatChk(Json("10.0.0.1")), 1);

    const std::pair<const char*, bool> masks[] = {
        {"255.255.255.0", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"255.255.254.0", true},
        {"128.0.0.0", true}, {"255.0.255.0", false}, {"255.255.0.0x", false}, {"255.255.0.0 ", false},
        {"255.255.255.1", false}, {"255.255.255.000", false}, {"", false},
    };
    for (const auto& [m, ok] : masks) {
        EXPECT_EQ(RedfishGlobals::netmaskFormatChk(std::string(m)), ok) << m;
    }
    EXPECT_FALSE(RedfishGlobals::netmaskFormatChk(Json()));
}

// checkResourceEffective returns the shield answer when a resource is blocked and nothing when it
// may be served, so a true result here means blocked. A flag on the resource covers its actions,
// as with GPU_Dynamic, and a resource or action that the configuration doesn't list is blocked as
// well. Without an action only the resource is judged, and an empty name is never blocked.
TEST(webBuilders, DisabledResourceVerdicts) {
    FakeBackendScope scope;
    scope.fake->timersCfg = J(R"({
        "Nic": {"action": {"Nic_Dynamic": {}, "OAM_Dynamic": {"disableResource": true}}},
        "GPU": {"disableResource": true, "action": {"GPU_Dynamic": {}}},
        "Memory": {"action": {"Memory_Dynamic": {}}}
    })");
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective("Nic", std::string("Nic_Dynamic")));
    auto shield = RedfishGlobals::checkResourceEffective("Nic", std::string("OAM_Dynamic"));
    ASSERT_TRUE(shield);
    EXPECT_EQ(shield->status, 404);
    EXPECT_EQ(shield->body, R"({"status": "404", "message": "The requested URL was shield"})");
    EXPECT_TRUE(RedfishGlobals::checkResourceEffective("GPU", std::string("GPU_Dynamic")));
    EXPECT_TRUE(RedfishGlobals::checkResourceEffective("NPU", std::string("NPU_Dynamic")));
    EXPECT_TRUE(RedfishGlobals::checkResourceEffective("Memory", std::string("Memory_Other")));
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective("Memory"));
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective(""));
    // The configuration is fetched once.
    EXPECT_EQ(scope.fake->count("getTimersCfg"), 1u);

    // A blocked resource loses its link in the parent document, and the result tells whether that
    // happened: "GPUs" is removed, while "EthernetInterfaces" stays.
    Json sys = J(R"({"GPUs": {}, "EthernetInterfaces": {}})");
    EXPECT_TRUE(RedfishGlobals::popDisabledResource("Sms", "1", "GPU", std::string("GPU_Dynamic"), sys, "GPUs"));
    EXPECT_FALSE(
        RedfishGlobals::popDisabledResource("Sms", "1", "Nic", std::string("Nic_Dynamic"), sys, "EthernetInterfaces"));
    EXPECT_EQ(sys, J(R"({"EthernetInterfaces": {}})"));
}

TEST(webBuilders, FailedTimersFetchShieldsNothing) {
    FakeBackendScope scope;
    // Three shapes of failure: an error object, a refused token as a list, and null. None of them
    // may be cached or read as a configuration, or every resource missing from it would be
    // blocked.
    for (Json failure : {J(R"({"status": 400, "message": "Connect server failed."})"),
                         J(R"([401, "Failed to verify token."])"), Json()}) {
        scope.fake->timersCfg = failure;
        EXPECT_FALSE(RedfishGlobals::checkResourceEffective("GPU", std::string("GPU_Dynamic")));
    }
    // Each need asks again until a configuration arrives.
    EXPECT_EQ(scope.fake->count("getTimersCfg"), 3u);
    scope.fake->timersCfg = J(R"({"Nic": {"action": {"Nic_Dynamic": {}}}})");
    // The very call that gave no verdict during the failures now blocks, because a configuration
    // has arrived and it doesn't list GPU.
    EXPECT_TRUE(RedfishGlobals::checkResourceEffective("GPU", std::string("GPU_Dynamic")));
    // A timer without "action" when an action is asked for gives no verdict.
    RedfishGlobals::resetCachesForTest();
    scope.fake->timersCfg = J(R"({"Nic": {"intervalTime": 5}})");
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective("Nic", std::string("Nic_Dynamic")));
}
