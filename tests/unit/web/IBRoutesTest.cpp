// The routes of the group "InfiniBand": the port list, one port with its
// transceiver link, the transceiver and its diagnostic values.
#include <gtest/gtest.h>

#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/RouteClock.h"

namespace {

using webtest::J;
using webtest::ok;

const std::string kIB = "/redfish/v1/Sms/1/Systems/1/InfiniBands";
const std::string kPort1 = "0000:80:01.0_0000:81:00.0_1";
const std::string kPort2 = "0000:80:01.0_0000:81:00.0_2";

Json notFound() { return Json{{"status", 404}, {"message", "The resource does not exist."}}; }

}  // namespace

// The fake answers only a list request to this model, so any other question would show up as a
// status 400. Members keep the order in which the model gave the ids.
TEST(webIB, ListWithOrWithoutSlash) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Infiniband" && c.needList) return ok({kPort1, kPort2});
        return Json{{"status", 400}, {"message", "unexpected call"}};
    };
    RfAnswer list = s.call("GET", kIB);
    ASSERT_EQ(list.status, 200) << list.body;
    Json doc = J(list.body);
    EXPECT_EQ(doc["@odata.id"], kIB);
    EXPECT_EQ(doc["Members@odata.count"], 2);
    EXPECT_EQ(doc["Members"], Json::array({Json{{"@odata.id", kIB + "/" + kPort1}}, Json{{"@odata.id", kIB + "/" + kPort2}}}));
    EXPECT_EQ(s.call("GET", kIB + "/").body, list.body);
}

// None of the model answers holds an Id or a link, so those checked here are added by the routes.
// Each step goes one level deeper below the same port: port, Sff, Diagnostic.
TEST(webIB, PortCarriesItsTransceiverLinkAndTheTransceiverItsDiagnosticLink) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        // Checked ahead of the model name, so all three routes must hand on the port id from the
        // path unchanged; any other id ends in a 404.
        if (c.item1 != kPort2) return notFound();
        // PortID and PortNum differ here, 2 against 1, so a mix-up of the two would fail the
        // PortNum check.
        if (c.model == "Infiniband") return ok({{"PortID", 2}, {"PortNum", 1}, {"State", "ACTIVE"}});
        if (c.model == "InfinibandSff") return ok({{"SerialNumber", "SN2045X01234"}});
        if (c.model == "InfinibandSffDiag") return ok({{"TempCurrentCelsius", 41.5}});
        return Json{{"status", 400}, {"message", "unexpected call"}};
    };
    RfAnswer port = s.call("GET", kIB + "/" + kPort2);
    ASSERT_EQ(port.status, 200) << port.body;
    Json doc = J(port.body);
    EXPECT_EQ(doc["Id"], kPort2);
    EXPECT_EQ(doc["@odata.id"], kIB + "/" + kPort2);
    EXPECT_EQ(doc["Sff"]["@odata.id"], kIB + "/" + kPort2 + "/Sff");
    EXPECT_EQ(doc["PortNum"], 1);
    EXPECT_EQ(doc["State"], "ACTIVE");

    // Asked with a trailing slash, yet the document's own link below is written without it.
    RfAnswer sff = s.call("GET", kIB + "/" + kPort2 + "/Sff/");
    ASSERT_EQ(sff.status, 200) << sff.body;
    Json sdoc = J(sff.body);
    EXPECT_EQ(sdoc["Id"], kPort2);
    EXPECT_EQ(sdoc["@odata.id"], kIB + "/" + kPort2 + "/Sff");
    EXPECT_EQ(sdoc["Diagnostic"]["@odata.id"], kIB + "/" + kPort2 + "/Sff/Diagnostic");
    EXPECT_EQ(sdoc["SerialNumber"], "SN2045X01234");

    RfAnswer diag = s.call("GET", kIB + "/" + kPort2 + "/Sff/Diagnostic");
    ASSERT_EQ(diag.status, 200) << diag.body;
    EXPECT_EQ(J(diag.body)["Id"], kPort2);
    EXPECT_EQ(J(diag.body)["@odata.id"], kIB + "/" + kPort2 + "/Sff/Diagnostic");
    EXPECT_EQ(J(diag.body)["TempCurrentCelsius"], 41.5);
}

TEST(webIB, RefusalsPassOnAndInvalidIdsAreNotAsked) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "InfinibandSff") return Json{{"status", 404}, {"message", "The resource does not exist."}};
        return notFound();
    };
    // The port's transceiver cannot be read: the transceiver model's status.
    RfAnswer sff = s.call("GET", kIB + "/" + kPort1 + "/Sff");
    EXPECT_EQ(sff.status, 404);
    EXPECT_EQ(J(sff.body), J(R"({"status": 404, "message": "The resource does not exist."})"));
    // The added "_x" leaves the id valid in form, so the answer is 404 and not the 400 of a
    // malformed id.
    EXPECT_EQ(s.call("GET", kIB + "/" + kPort1 + "_x").status, 404);

    // Taken after the requests above, which did ask models; only the malformed ids lie between
    // this count and the last one.
    const size_t asked = webtest::modelCalls(*s.fake);
    // "%20" stands for a space in a URL, which the id may not hold. The check is made at all three
    // depths, since each route takes the id from its own path.
    for (const char* tail : {"/bad%20id", "/bad%20id/Sff", "/bad%20id/Sff/Diagnostic"})
        EXPECT_EQ(s.call("GET", kIB + tail).status, 400) << tail;
    EXPECT_EQ(webtest::modelCalls(*s.fake), asked);
}
