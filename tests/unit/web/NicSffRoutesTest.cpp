// The transceiver routes of the group "Nic": a port's module document with
// its "Diagnostic" link, and the diagnostic values (after a 1 s pause on the
// request's thread, taken on the test clock).
#include <gtest/gtest.h>

#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/RouteClock.h"

namespace {

using webtest::ClockScope;
using webtest::J;
using webtest::kEth;
using webtest::kPort;

}  // namespace

// The fake knows one resource, model "Sff" on kPort; another model or port gets the 404. The 200
// asserted below therefore shows that the handler asked the right model and passed the port id
// from the URL as item1.
TEST(webNicSff, ModuleDocumentCarriesThePortIdInItsLinks) {
    ClockScope clock;
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Sff" && c.item1 == kPort)
            return Json{{"status", 200},
                        {"message", {{"IsSffExist", true}, {"type", "QSFP28"}, {"ChannelNum", 4},
                                     {"speed", {"100000M"}}, {"DiagnosticStatus", {"0x0", "0x0", "0x10", "0x0"}}}}};
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    // The clock is compared for exact equality after the call, so even a short pause on this route
    // would fail the test.
    const double before = clock.clock->monotonic();
    RfAnswer a = s.call("GET", kEth + "/" + kPort + "/Sff");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(clock.clock->monotonic(), before);  // no pause
    Json doc = J(a.body);
    EXPECT_EQ(doc["Id"], kPort);
    EXPECT_EQ(doc["@odata.id"], kEth + "/" + kPort + "/Sff");
    EXPECT_EQ(doc["Diagnostic"]["@odata.id"], kEth + "/" + kPort + "/Sff/Diagnostic");
    EXPECT_EQ(doc["type"], "QSFP28");
    EXPECT_EQ(doc["ChannelNum"], 4);
    EXPECT_EQ(doc["DiagnosticStatus"], Json::array({"0x0", "0x0", "0x10", "0x0"}));
    // A trailing slash must give the same bytes, so the links inside the document may not pick up
    // the slash from the requested URL.
    EXPECT_EQ(s.call("GET", kEth + "/" + kPort + "/Sff/").body, a.body);

    // A well-formed id that the fake does not know: its 404 must come through with status and
    // message unchanged.
    RfAnswer missing = s.call("GET", kEth + "/0000:00:1c.0_0000:3b:00.1/Sff");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(J(missing.body), J(R"({"status": 404, "message": "The resource does not exist."})"));
}

// Three outcomes are told apart: an answer after the pause, a refusal of the monitor passed on,
// and an id refused before either pause or question.
TEST(webNicSff, DiagnosticsPauseAndPassRefusalsOn) {
    ClockScope clock;
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        // A read of another model gets 500, which would show up as a wrong status in the checks
        // below.
        if (c.model != "Diag") return Json{{"status", 500}, {"message", "unexpected"}};
        if (c.item1 == kPort)
            return Json{{"status", 200},
                        {"message", {{"TempCurrentCelsius", 36.12}, {"TxBiasCurrentMilliampere", {6.12}},
                                     {"RxPowerLowWarnMilliwatt", 0.03}}}};
        return Json{{"status", 400}, {"message", "cannot get sff diagnostic info."}};
    };
    double before = clock.clock->monotonic();
    RfAnswer a = s.call("GET", kEth + "/" + kPort + "/Sff/Diagnostic");
    ASSERT_EQ(a.status, 200) << a.body;
    // A lower bound, not equality: the pause must move the test clock by at least 1.0, and further
    // waiting would not fail the test.
    EXPECT_GE(clock.clock->monotonic() - before, 1.0);
    Json doc = J(a.body);
    EXPECT_EQ(doc["Id"], kPort);
    EXPECT_EQ(doc["@odata.id"], kEth + "/" + kPort + "/Sff/Diagnostic");
    EXPECT_EQ(doc["TempCurrentCelsius"], 36.12);
    EXPECT_EQ(doc["TxBiasCurrentMilliampere"], Json::array({6.12}));
    EXPECT_EQ(doc["RxPowerLowWarnMilliwatt"], 0.03);

    RfAnswer failed = s.call("GET", kEth + "/0000:00:1c.0_0000:3b:00.1/Sff/Diagnostic");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(J(failed.body)["message"], "cannot get sff diagnostic info.");

    // An invalid id: 400 at once, no pause, nothing asked.
    size_t asked = webtest::modelCalls(*s.fake);
    // The start time is taken anew because the successful read above has already moved the clock.
    before = clock.clock->monotonic();
    // The escape %20 decodes to a blank, which makes the id invalid.
    RfAnswer bad = s.call("GET", kEth + "/bad%20id/Sff/Diagnostic");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(clock.clock->monotonic(), before);
    EXPECT_EQ(webtest::modelCalls(*s.fake), asked);
}
