// The OAM routes of the group "Nic": a port's OAM state with its
// "Statistics" link, and the OAM packet counters (after a 0.2 s pause on the
// request's thread, taken on the test clock); both answer 404 not found
// when the installed template tree has no OAM node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/RouteClock.h"

namespace {

namespace fs = std::filesystem;

// The id contains colons, dots and an underscore. It goes into the URLs unescaped, and the
// answered "Id" and "@odata.id" must repeat it unchanged.
const std::string kOamPort = "0000:00:1c.0_0000:1a:00.0";
const char* const kNotFound = "The requested URL was not found on the server.";

using webtest::ClockScope;
using webtest::J;
using webtest::kEth;

// The shipped tree without the given template files.
struct TreeWithout {
    // The process id in the name keeps test processes that run side by side out of each other's
    // tree. Two instances alive in one process would share the directory, so give each its own
    // scope.
    fs::path tree = fs::temp_directory_path() / ("olvu-oam-templates-" + std::to_string(::getpid()));
    explicit TreeWithout(std::initializer_list<const char*> files) {
        // A leftover tree has to go first: fs::copy without an overwrite option throws when a
        // target file already exists.
        fs::remove_all(tree);
        fs::copy(kShippedTemplates, tree, fs::copy_options::recursive);
        // fs::remove returns false for a missing file instead of throwing, so the names given must
        // match the shipped tree exactly.
        for (const char* f : files) fs::remove(tree / f);
    }
    ~TreeWithout() { fs::remove_all(tree); }
};

// "ethX" is a literal directory name in the template tree, not something the test replaces with a
// port id.
const char* const kOamDoc = "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM/index.json";
const char* const kOamStatDoc = "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM/Statistics/index.json";

// The monitor requests for the two OAM models.
size_t oamCalls(const FakeBackendScope& s) {
    size_t n = 0;
    for (const auto& c : s.fake->calls()) n += c.model == "OAM" || c.model == "OAMStat";
    return n;
}

}  // namespace

TEST(webNicOAM, StateDocumentCarriesThePortIdWithoutPause) {
    ClockScope clock;
    AppScope s;
    // Another port or another model falls through to the 404, which the second half of the test
    // uses with the port ending in ".7".
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "OAM" && c.item1 == kOamPort)
            return Json{{"status", 200},
                        {"message", {{"IsOAMEnabled", true}, {"NICName", "ens1f0"}, {"NICIndex", 3},
                                     {"OAMDiscoveryState", 1}, {"OAMPktState", 1}, {"OAMLostLinkState", 0}}}};
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    const double before = clock.clock->monotonic();
    RfAnswer a = s.call("GET", kEth + "/" + kOamPort + "/OAM");
    ASSERT_EQ(a.status, 200) << a.body;
    // Exact equality on purpose: a pause of whatever length on the test clock would fail here.
    EXPECT_EQ(clock.clock->monotonic(), before);
    Json doc = J(a.body);
    EXPECT_EQ(doc["Id"], kOamPort);
    EXPECT_EQ(doc["@odata.id"], kEth + "/" + kOamPort + "/OAM");
    EXPECT_EQ(doc["Statistics"]["@odata.id"], kEth + "/" + kOamPort + "/OAM/Statistics");
    EXPECT_EQ(doc["IsOAMEnabled"], true);
    EXPECT_EQ(doc["NICIndex"], 3);
    // Zero is a real value in the reply; a dropped property would read as null and differ from 0.
    EXPECT_EQ(doc["OAMLostLinkState"], 0);
    EXPECT_EQ(s.call("GET", kEth + "/" + kOamPort + "/OAM/").body, a.body);

    RfAnswer missing = s.call("GET", kEth + "/0000:00:1c.0_0000:1a:00.7/OAM");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(J(missing.body)["message"], "The resource does not exist.");
}

TEST(webNicOAM, CountersPauseAndPassRefusalsOn) {
    ClockScope clock;
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model != "OAMStat") return Json{{"status", 500}, {"message", "unexpected"}};
        if (c.item1 == kOamPort)
            return Json{{"status", 200}, {"message", {{"OAMSendPktCnt", 120}, {"OAMRecvPktCnt", 118}, {"OAMErrPktCnt", 0}}}};
        return Json{{"status", 400}, {"message", "Failed to get statistic info."}};
    };
    double before = clock.clock->monotonic();
    RfAnswer a = s.call("GET", kEth + "/" + kOamPort + "/OAM/Statistics");
    ASSERT_EQ(a.status, 200) << a.body;
    // The window from 0.2 up to 1.0 s leaves room for small extra clock steps but rejects a
    // missing pause and one of a second or more.
    EXPECT_GE(clock.clock->monotonic() - before, 0.2);
    EXPECT_LT(clock.clock->monotonic() - before, 1.0);
    Json doc = J(a.body);
    EXPECT_EQ(doc["Id"], kOamPort);
    EXPECT_EQ(doc["@odata.id"], kEth + "/" + kOamPort + "/OAM/Statistics");
    EXPECT_EQ(doc["OAMSendPktCnt"], 120);
    EXPECT_EQ(doc["OAMRecvPktCnt"], 118);
    // The reply holds three counters and this is not among them, so a counter the monitor leaves
    // out reads as null rather than 0.
    EXPECT_EQ(doc["OAMSendLongPktCnt"], nullptr);

    RfAnswer failed = s.call("GET", kEth + "/0000:00:1c.0_0000:1a:00.1/OAM/Statistics");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(J(failed.body)["message"], "Failed to get statistic info.");

    // An invalid id: 400 at once, no pause, nothing asked.
    size_t asked = webtest::modelCalls(*s.fake);
    // The baseline is read again because the counter requests above have already moved the clock.
    before = clock.clock->monotonic();
    RfAnswer bad = s.call("GET", kEth + "/bad%20id/OAM/Statistics");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(clock.clock->monotonic(), before);
    EXPECT_EQ(webtest::modelCalls(*s.fake), asked);
}

TEST(webNicOAM, WithoutOamTemplatesBothRoutesAreNotFoundWithoutAsking) {
    struct Case {
        std::initializer_list<const char*> removed;
        bool stateFound;
    };
    // With just the statistics document removed, the state route still answers 200; with both
    // removed, the two routes answer 404.
    for (const auto& c : {Case{{kOamStatDoc}, true}, Case{{kOamDoc, kOamStatDoc}, false}}) {
        // Declared before the AppScope, so it is destroyed after it and the directory outlives the
        // application that was given its path.
        TreeWithout tree(c.removed);
        ClockScope clock;
        AppScope s(tree.tree.string());
        // The monitor would answer 200 to anything, so a 404 below can come only from the missing
        // template.
        s.fake->answer = [](const FakeCall&) { return Json{{"status", 200}, {"message", Json::object()}}; };
        const double before = clock.clock->monotonic();
        // The invalid id gets 404 here, not the 400 of the previous test: the template check comes
        // before the id check.
        for (const std::string& id : {kOamPort, std::string("bad%20id")}) {
            RfAnswer stat = s.call("GET", kEth + "/" + id + "/OAM/Statistics");
            EXPECT_EQ(stat.status, 404);
            EXPECT_EQ(J(stat.body)["message"], kNotFound) << stat.body;
        }
        EXPECT_EQ(clock.clock->monotonic(), before);  // no pause
        RfAnswer state = s.call("GET", kEth + "/" + kOamPort + "/OAM");
        if (c.stateFound) {
            EXPECT_EQ(state.status, 200);
            // One call in total: the state request asked once, and the two statistics requests
            // before it added nothing.
            EXPECT_EQ(oamCalls(s), 1u);
        } else {
            EXPECT_EQ(state.status, 404);
            EXPECT_EQ(J(state.body)["message"], kNotFound) << state.body;
            EXPECT_EQ(oamCalls(s), 0u);
        }
    }
}
