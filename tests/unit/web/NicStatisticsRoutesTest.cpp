// The statistics routes of the group "Nic": ports, teams, bridges and a VLAN
// of each, answered by the model "Statistics" after a 1 s pause on the
// request's thread (taken on the test clock).
#include <gtest/gtest.h>

#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/RouteClock.h"

namespace {

using webtest::ClockScope;
using webtest::J;
using webtest::kEth;
using webtest::kPort;

// Builds one full set of counters for the fake. The name goes into both "Name" and "NICName"; the
// numbers are fixed, so a test can check single values such as RxSpeedMbps 1500.0 after they have
// passed through the route.
Json counters(const Json& name) {
    return {{"Name", name},          {"NICName", name},        {"FrameErrors", 1},      {"MissedErrors", 0},
            {"CRCErrors", 0},        {"TxPackets", 10},        {"RxPackets", 20},       {"ErrorPackets", 0},
            {"DroppedPackets", 3},   {"BandwidthUsage", 12.5}, {"RxSpeedMbps", 1500.0}, {"TxSpeedMbps", 1000.0}};
}

}  // namespace

// Runs the same checks over six URLs, a parent and a VLAN of it for ports, teams and bridges, so
// the routes must agree in pause, ids, links and values.
TEST(webNicStatistics, EveryStatisticsRouteAsksTheModelWithItsIds) {
    ClockScope clock;
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model != "Statistics") return Json{{"status", 500}, {"message", "unexpected"}};
        // A null item2 means the parent itself was asked for. VLANs 5, 7 and 9 alike get the name
        // "eth0.5", so the ids checked below have to come from the URL.
        return Json{{"status", 200}, {"message", counters(c.item2.is_null() ? Json("eth0") : Json("eth0.5"))}};
    };
    // id2 is Json rather than a string so that nullptr can stand for "no VLAN" and be compared
    // directly with the item2 of the recorded call.
    struct Case {
        std::string tail;
        std::string id1;
        Json id2;
        std::string odataId;
    };
    const Case cases[] = {
        {"/" + kPort + "/Statistics", kPort, nullptr, kEth + "/" + kPort + "/Statistics"},
        {"/" + kPort + "/VLANs/5/Statistics", kPort, "5", kEth + "/" + kPort + "/VLANs/5/Statistics"},
        {"/Team/team00/Statistics", "team00", nullptr, kEth + "/Team/team00/Statistics"},
        {"/Team/team00/VLANs/7/Statistics", "team00", "7", kEth + "/Team/team00/VLANs/7/Statistics"},
        {"/Bridge/bridge01/Statistics", "bridge01", nullptr, kEth + "/Bridge/bridge01/Statistics"},
        {"/Bridge/bridge01/VLANs/9/Statistics", "bridge01", "9", kEth + "/Bridge/bridge01/VLANs/9/Statistics"},
    };
    for (const auto& c : cases) {
        // Taken in each round, since the clock keeps the time added by earlier rounds.
        const double before = clock.clock->monotonic();
        RfAnswer a = s.call("GET", kEth + c.tail);
        ASSERT_EQ(a.status, 200) << c.tail << " " << a.body;
        EXPECT_GE(clock.clock->monotonic() - before, 1.0) << c.tail;
        // Must be read before the request with the trailing slash below, which records calls of
        // its own.
        const FakeCall last = s.fake->calls().back();
        EXPECT_EQ(last.item1, c.id1) << c.tail;
        EXPECT_EQ(last.item2, c.id2) << c.tail;
        Json doc = J(a.body);
        EXPECT_EQ(doc["@odata.id"], c.odataId) << c.tail;
        // The innermost id wins: "/VLANs/5/Statistics" on kPort gives "5" as a string, while
        // "/Team/team00/Statistics" gives "team00".
        EXPECT_EQ(doc["Id"], c.id2.is_null() ? Json(c.id1) : c.id2) << c.tail;
        EXPECT_EQ(doc["RxSpeedMbps"], 1500.0) << c.tail;
        EXPECT_EQ(doc["DroppedPackets"], 3) << c.tail;
        EXPECT_EQ(s.call("GET", kEth + c.tail + "/").body, a.body) << c.tail;
    }
}

TEST(webNicStatistics, InvalidIdIsRefusedAtOnceAndRefusalsPassOn) {
    ClockScope clock;
    AppScope s;
    s.fake->answer = [](const FakeCall&) -> Json {
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    // The id is valid, so the question reaches the fake and its 404 is passed on.
    RfAnswer gone = s.call("GET", kEth + "/" + kPort + "/VLANs/3/Statistics");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(J(gone.body), J(R"({"status": 404, "message": "The resource does not exist."})"));

    // Count and time are taken after the 404 request, which did ask the model; taken earlier, they
    // would include its effects.
    const size_t asked = webtest::modelCalls(*s.fake);
    const double before = clock.clock->monotonic();
    RfAnswer bad = s.call("GET", kEth + "/bad%20id/Statistics");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(clock.clock->monotonic(), before);
    EXPECT_EQ(webtest::modelCalls(*s.fake), asked);
}
