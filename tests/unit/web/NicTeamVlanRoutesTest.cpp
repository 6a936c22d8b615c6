// Team, bridge and VLAN routes of the group "Nic": reads of the lists and
// items with their ids and links, and the configuration requests that create
// tasks (models Team, NicVlan, TeamVlan).
#include <gtest/gtest.h>

#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/RouteClock.h"

namespace {

using webtest::J;
using webtest::kEth;
using webtest::kPort;
using webtest::ok;

// Builds a timer configuration with six actions under "Nic". An empty object leaves an action
// enabled; the names in `disabled` are then overwritten with "disableResource" true, so the second
// loop has to run last. For example, timers({"TeamVlan_Dynamic"}) disables the VLANs of teams and
// leaves those of ports and bridges enabled.
Json timers(std::initializer_list<const char*> disabled = {}) {
    Json actions = Json::object();
    for (const char* a : {"Nic_Dynamic", "Team_Dynamic", "Bridge_Dynamic", "NicVlan_Dynamic", "TeamVlan_Dynamic",
                          "BridgeVlan_Dynamic"})
        actions[a] = Json::object();
    for (const char* a : disabled) actions[a] = Json{{"disableResource", true}};
    return Json{{"Nic", {{"action", actions}}}};
}

}  // namespace

// Covers a filled list, an empty list and the VLAN lists below three kinds of parent. The fake
// chooses its answer by model name, so a route that asked the wrong model would show other members
// or an error.
TEST(webNicTeamVlan, ListsCarryTheirMembersAndParents) {
    AppScope s;
    s.fake->timersCfg = timers();
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Team") return ok(Json::array({"team00", "team03"}));
        if (c.model == "Bridge") return ok(Json::array());
        if (c.model == "NicVlan" || c.model == "TeamVlan" || c.model == "BridgeVlan") return ok(Json::array({"100"}));
        return Json{{"status", 500}, {"message", "unexpected"}};
    };
    Json teams = J(s.call("GET", kEth + "/Team").body);
    EXPECT_EQ(teams["Members@odata.count"], 2);
    EXPECT_EQ(teams["Members"][1]["@odata.id"], kEth + "/Team/team03");
    Json bridges = J(s.call("GET", kEth + "/Bridge/").body);
    EXPECT_EQ(bridges["Members@odata.count"], 0);
    // Holds for an entry without a link as well as for no entry: indexing past the end of a
    // non-const array adds a null, and contains() is false on null.
    EXPECT_FALSE(bridges["Members"][0].contains("@odata.id"));

    // Each case pairs the URL of a parent with the model that must be asked and the parent id it
    // must receive.
    struct Case {
        std::string parentUrl, model, parent;
    } cases[] = {{kEth + "/" + kPort, "NicVlan", kPort},
                 {kEth + "/Team/team00", "TeamVlan", "team00"},
                 {kEth + "/Bridge/bridge01", "BridgeVlan", "bridge01"}};
    for (const auto& c : cases) {
        RfAnswer a = s.call("GET", c.parentUrl + "/VLANs");
        ASSERT_EQ(a.status, 200) << c.parentUrl << a.body;
        Json doc = J(a.body);
        EXPECT_EQ(doc["@odata.id"], c.parentUrl + "/VLANs");
        EXPECT_EQ(doc["Members"][0]["@odata.id"], c.parentUrl + "/VLANs/100");
        // The last recorded call belongs to the request just made. needList marks it as a read of
        // the list, and item1 names the parent whose VLANs are wanted.
        const FakeCall last = s.fake->calls().back();
        EXPECT_EQ(last.model, c.model);
        EXPECT_TRUE(last.needList);
        EXPECT_EQ(last.item1, c.parent);
    }
}

// Reads single items. The fake returns no ids of its own choosing for the links, so "Id" and
// "@odata.id" have to be made from the request path.
TEST(webNicTeamVlan, ItemsWriteTheirIdsIntoTheirLinks) {
    AppScope s;
    // Just the VLANs of teams are disabled, so the team must lose its "VLANs" link while the
    // bridge, checked further down, keeps it.
    s.fake->timersCfg = timers({"TeamVlan_Dynamic"});
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Team" || c.model == "Bridge")
            return ok(Json{{"Name", "bond0"}, {"Ports", {"eth0", "eth1"}}, {"PortType", "Virtual"}});
        // One answer serves the VLANs of all three parents; what differs between the three
        // documents can come only from the URL.
        return ok(Json{{"Name", "eth0.100"}, {"VLANId", 100}, {"VLANEnable", true}});
    };
    Json team = J(s.call("GET", kEth + "/Team/team00").body);
    EXPECT_EQ(team["Id"], "team00");
    EXPECT_EQ(team["@odata.id"], kEth + "/Team/team00");
    EXPECT_FALSE(team.contains("VLANs"));  // its timer action is disabled
    EXPECT_EQ(team["Statistics"]["@odata.id"], kEth + "/Team/team00/Statistics");
    // The model gives "Ports" at the top level of its answer; the document carries it in the "Oem"
    // section.
    EXPECT_EQ(team["Oem"]["Kolvara"]["Ports"], Json::array({"eth0", "eth1"}));

    Json bridge = J(s.call("GET", kEth + "/Bridge/bridge01").body);
    EXPECT_EQ(bridge["VLANs"]["@odata.id"], kEth + "/Bridge/bridge01/VLANs");

    for (const std::string& parent : {kEth + "/" + kPort, kEth + "/Team/team00", kEth + "/Bridge/bridge01"}) {
        Json vlan = J(s.call("GET", parent + "/VLANs/100").body);
        EXPECT_EQ(vlan["Id"], "100") << parent;
        EXPECT_EQ(vlan["@odata.id"], parent + "/VLANs/100");
        EXPECT_EQ(vlan["Statistics"]["@odata.id"], parent + "/VLANs/100/Statistics");
        EXPECT_EQ(vlan["VLANEnable"], true);
        // item2 is the text taken from the URL, "100", not the number 100 that the model reports
        // as VLANId.
        EXPECT_EQ(s.fake->calls().back().item2, "100");
    }
    // A bad VLAN id is refused before the monitor is asked.
    const size_t asked = webtest::modelCalls(*s.fake);
    // The id decodes to "1 2"; the blank makes it invalid although its parts are digits.
    EXPECT_EQ(s.call("GET", kEth + "/Team/team00/VLANs/1%202").status, 400);
    EXPECT_EQ(webtest::modelCalls(*s.fake), asked);
}

// Sends creating, deleting and configuring requests and checks how each URL is translated into
// model, request type and item ids. The fake accepts POST and DELETE alone, so a change handed on
// as a read would end in 500.
TEST(webNicTeamVlan, ConfigurationRequestsReachTheirModels) {
    AppScope s;
    s.fake->timersCfg = timers();
    s.fake->answer = [](const FakeCall& c) -> Json {
        // The id is a number here, yet the reply expected below has it as the string "8003".
        if (c.rqtType == "POST" || c.rqtType == "DELETE") return ok(Json{{"TaskId", 8003}});
        return Json{{"status", 500}, {"message", "unexpected"}};
    };
    const std::string body = R"({"VLANId": 5, "VLANEnable": true})";
    // A null item means that the URL holds no such id. item2 also tells two POSTs on one parent
    // apart: null creates a VLAN, "5" configures that VLAN, and "POSTACTION" marks the action on
    // the team itself.
    struct Case {
        std::string method, url, model;
        Json item1, item2;
        bool withBody;
    } cases[] = {
        {"POST", kEth + "/Team", "Team", nullptr, nullptr, true},
        {"DELETE", kEth + "/Team/team00", "Team", "team00", nullptr, false},
        {"POST", kEth + "/Team/team00/Actions/NetworkBonding.Configure", "Team", "team00", "POSTACTION", true},
        {"POST", kEth + "/Team/team00/VLANs", "TeamVlan", "team00", nullptr, true},
        {"DELETE", kEth + "/Team/team00/VLANs/5", "TeamVlan", "team00", "5", false},
        {"POST", kEth + "/Team/team00/VLANs/5/Actions/VLanNetworkInterface.Configure", "TeamVlan", "team00", "5", true},
        {"POST", kEth + "/" + kPort + "/VLANs", "NicVlan", kPort, nullptr, true},
        {"DELETE", kEth + "/" + kPort + "/VLANs/5", "NicVlan", kPort, "5", false},
        {"POST", kEth + "/" + kPort + "/VLANs/5/Actions/VLanNetworkInterface.Configure", "NicVlan", kPort, "5", true},
    };
    for (const auto& c : cases) {
        // The token is spelled out because the body is the argument after it.
        RfAnswer a = s.call(c.method, c.url, "good-token", c.withBody ? body : "");
        EXPECT_EQ(a.status, 200) << c.url << a.body;
        // Compared as text, not as parsed JSON, so the order of members and the spacing are part
        // of what is checked.
        EXPECT_EQ(a.body, R"({"status": 200, "message": "A task is created.", "TaskId": "8003"})") << c.url;
        const FakeCall last = s.fake->calls().back();
        EXPECT_EQ(last.method, "libRESTfulInterface") << c.url;
        EXPECT_EQ(last.model, c.model) << c.url;
        EXPECT_EQ(last.rqtType, c.method) << c.url;
        EXPECT_EQ(last.item1, c.item1) << c.url;
        EXPECT_EQ(last.item2, c.item2) << c.url;
        // The body must arrive at the monitor byte for byte, not parsed and written again. DELETE
        // sends none, so its data is left unchecked.
        if (c.withBody) {
            EXPECT_EQ(last.data, body) << c.url;
        }
    }
    // Bridges are read only.
    EXPECT_NE(s.call("POST", kEth + "/Bridge/bridge00", "good-token", body).status, 200);
    // Checks just that the request does not succeed; the exact refusal is left open.
    EXPECT_NE(s.call("DELETE", kEth + "/Bridge/bridge00").status, 200);
    // A refusal of the monitor arrives as the error body.
    s.fake->answer = [](const FakeCall&) -> Json {
        return Json{{"status", 400}, {"message", "Task ID: 8003 is running."}};
    };
    RfAnswer busy = s.call("POST", kEth + "/Team/team00/Actions/NetworkBonding.Configure", "good-token", "{}");
    EXPECT_EQ(busy.status, 400);
    Json info = J(busy.body)["error"]["@Message.ExtendedInfo"];
    // The message is a fixed text of the service; the monitor's own words travel in "MessageArgs".
    EXPECT_EQ(info[0]["Message"], "Network configuration failed.");
    EXPECT_EQ(info[0]["MessageArgs"], Json::array({"Task ID: 8003 is running."}));
}
