// The Ethernet interface routes of the group "Nic": the interface list, one
// interface with its links, and the configuration action, answered through a
// fake monitor (FakeBackend), and once through the socket client side over an
// in-process transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "bin/Monitor.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

// Appended to the URL of one interface; the tests below expect POST to work on it and GET to
// answer 405.
const std::string kConfigure = "/Actions/EthernetInterface.Configure";

using webtest::J;
using webtest::kEth;
using webtest::kPort;

// A timers configuration with every Nic action enabled except `disabled`.
Json nicTimers(std::initializer_list<const char*> disabled = {}) {
    // An empty object means enabled, and "disableResource" set to true means disabled. For
    // example, nicTimers({"Team_Dynamic"}) gives Team_Dynamic {"disableResource": true} and leaves
    // the other five actions as {}. The second loop has to run last, since it overwrites entries
    // of the first.
    Json actions = Json::object();
    for (const char* a : {"Nic_Dynamic", "Team_Dynamic", "Bridge_Dynamic", "NicVlan_Dynamic", "OAM_Dynamic",
                          "Sff_Dynamic"}) {
        actions[a] = Json::object();
    }
    for (const char* a : disabled) actions[a] = Json{{"disableResource", true}};
    return Json{{"Nic", {{"action", actions}}}};
}

// The answer of the Nic model for one port.
Json port(Json props) { return Json{{"status", 200}, {"message", std::move(props)}}; }

// Captures the Redfish log lines while it lives.
struct LogCapture {
    // Guards lines, which the sink appends to and at() reads, so a line logged from another thread
    // cannot collide with a check in the test.
    std::mutex m;
    std::vector<std::pair<RfLogLevel, std::string>> lines;
    LogCapture() {
        // The sink keeps a pointer to this object, so the object must stay where it is and must
        // unregister itself before it dies.
        RedfishLog::setSink([this](RfLogLevel level, const std::string& line, bool) {
            std::lock_guard<std::mutex> lock(m);
            lines.emplace_back(level, line);
        });
    }
    // Clears the sink instead of restoring an earlier one. Captures must therefore not overlap:
    // the end of an inner one would silence the outer one.
    ~LogCapture() { RedfishLog::setSink(nullptr); }
    // Returns copies, so the result stays usable after the lock is released and while further
    // lines arrive.
    std::vector<std::string> at(RfLogLevel level) {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& [l, text] : lines) {
            if (l == level) out.push_back(text);
        }
        return out;
    }
};

// Requests the fake monitor received through its two model interfaces.
size_t restfulCalls(FakeBackend& fake) {
    // With the fake monitor, reads are recorded under the first name and POSTs under the second.
    // Other requests, such as those for the timers configuration, are left out, so a comparison
    // before and after a call shows whether a model was asked.
    return fake.count("libRESTfulGetInterface") + fake.count("libRESTfulInterface");
}

}  // namespace

// The reply is a plain list of ids. The route has to turn it into links, keep its order and count
// it, and a trailing slash must give the identical body without a redirect.
TEST(webNic, ListAnswersMembersInReplyOrderWithTheSameDocumentWithOrWithoutSlash) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Nic" && c.needList) return Json{{"status", 200}, {"message", {kPort, "eth1"}}};
        return Json{{"status", 400}, {"message", "unexpected call"}};
    };
    RfAnswer list = s.call("GET", kEth);
    ASSERT_EQ(list.status, 200) << list.body;
    Json doc = J(list.body);
    EXPECT_EQ(doc["@odata.id"], kEth);
    EXPECT_EQ(doc["Members@odata.count"], 2);
    // Comparing the whole array fixes the order and also rules out extra keys in a member.
    EXPECT_EQ(doc["Members"], Json::array({Json{{"@odata.id", kEth + "/" + kPort}}, Json{{"@odata.id", kEth + "/eth1"}}}));
    EXPECT_EQ(doc["Team"]["@odata.id"], kEth + "/Team");
    EXPECT_EQ(doc["Bridge"]["@odata.id"], kEth + "/Bridge");
    // Searched in the raw text, so the key is found at whatever depth it might appear.
    EXPECT_EQ(list.body.find("_SoftwareName"), std::string::npos);

    auto calls = s.fake->calls();
    // Searches by model, because the record may also hold requests that are not for the Nic model.
    // The local copy in calls keeps the iterator valid.
    auto nic = std::find_if(calls.begin(), calls.end(), [](const FakeCall& c) { return c.model == "Nic"; });
    ASSERT_NE(nic, calls.end());
    EXPECT_EQ(nic->method, "libRESTfulGetInterface");
    EXPECT_TRUE(nic->needList);
    // A list request names no port, so item1 is null; the item route puts the port id there.
    EXPECT_TRUE(nic->item1.is_null());
    EXPECT_EQ(nic->token, "good-token");

    RfAnswer slash = s.call("GET", kEth + "/");
    EXPECT_EQ(slash.status, 200);
    EXPECT_EQ(slash.body, list.body);
    EXPECT_EQ(slash.header("Location"), nullptr);  // no redirect
}

// Three separate setups, each with its own AppScope: one link disabled, the actions absent from
// the configuration, and failing reads.
TEST(webNic, ListPrunesTeamAndBridgeLinksAndAnswersEmptyAndFailedReads) {
    {
        AppScope s;
        s.fake->timersCfg = nicTimers({"Team_Dynamic"});
        s.fake->answer = [](const FakeCall&) { return Json{{"status", 200}, {"message", Json::array()}}; };
        RfAnswer list = s.call("GET", kEth);
        ASSERT_EQ(list.status, 200) << list.body;
        Json doc = J(list.body);
        EXPECT_FALSE(doc.contains("Team"));
        EXPECT_EQ(doc["Bridge"]["@odata.id"], kEth + "/Bridge");
        // The count is 0 although "Members" still holds one empty object, so the two are checked
        // separately; the array's length is not the number of interfaces.
        EXPECT_EQ(doc["Members@odata.count"], 0);
        EXPECT_EQ(doc["Members"], Json::array({Json::object()}));  // one entry without "@odata.id"
    }
    {
        // A timers configuration without the actions prunes both links.
        AppScope s;
        // An absent action differs from an empty one: Team_Dynamic as {} keeps the link, while no
        // Team_Dynamic at all removes it.
        s.fake->timersCfg = J(R"({"Nic": {"action": {"Nic_Dynamic": {}}}})");
        s.fake->answer = [](const FakeCall&) { return Json{{"status", 200}, {"message", {"eth0"}}}; };
        Json doc = J(s.call("GET", kEth).body);
        EXPECT_FALSE(doc.contains("Team"));
        EXPECT_FALSE(doc.contains("Bridge"));
        EXPECT_EQ(doc["Members@odata.count"], 1);
    }
    {
        AppScope s;
        s.fake->timersCfg = nicTimers();
        Json reply = Json{{"status", 400}, {"message", "Connect server failed."}};
        // Captured by reference, so assigning to reply further down changes what the monitor
        // answers without installing a new function.
        s.fake->answer = [&reply](const FakeCall&) { return reply; };
        RfAnswer failed = s.call("GET", kEth);
        EXPECT_EQ(failed.status, 400);
        // A failed read keeps both its status and its message; the route does not replace them
        // with a text of its own.
        EXPECT_EQ(J(failed.body), reply);
        reply = nullptr;  // an empty reply
        RfAnswer empty = s.call("GET", kEth);
        EXPECT_EQ(empty.status, 500);
        // Compared as text, not as parsed JSON, so the spacing and key order of the fixed error
        // body count too.
        EXPECT_EQ(empty.body, R"({"status": 500, "message": "Internal server error"})");
    }
}

// IsSupportSff is tried with three values in one application: null and true give the "Sff" link,
// and false gives an empty object. The other links do not depend on it.
TEST(webNic, ItemWritesThePortIdIntoItsLinksAndFollowsIsSupportSff) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    Json props = {{"Name", "eth0"}, {"PortType", "Physical"}, {"MACAddress", "52:54:00:12:34:56"},
                  {"IsSupportSff", nullptr}};
    // props is captured by reference, so the later changes to IsSupportSff reach the next request.
    s.fake->answer = [&props](const FakeCall& c) -> Json {
        if (c.model == "Nic" && !c.needList && c.item1 == kPort) return port(props);
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    const std::string url = kEth + "/" + kPort;
    RfAnswer item = s.call("GET", url);
    ASSERT_EQ(item.status, 200) << item.body;
    Json doc = J(item.body);
    EXPECT_EQ(doc["Id"], kPort);
    EXPECT_EQ(doc["@odata.id"], url);
    EXPECT_EQ(doc["Name"], "eth0");
    EXPECT_EQ(doc["MACAddress"], "52:54:00:12:34:56");
    // PortType and IsSupportSff arrive at the top level of the reply but are answered in the
    // vendor block under "Oem", while Name and MACAddress stay at the top.
    EXPECT_EQ(doc["Oem"]["Kolvara"]["PortType"], "Physical");
    EXPECT_TRUE(doc["Oem"]["Kolvara"]["IsSupportSff"].is_null());
    for (const char* link : {"VLANs", "Statistics", "Sff", "OAM"}) {
        // The whole object is compared, so a link with additional keys would fail as well.
        EXPECT_EQ(doc[link], Json({{"@odata.id", url + "/" + link}})) << link;
    }
    // These names must not show up in the answer at any depth, which is why the text is searched
    // and not the parsed document.
    EXPECT_EQ(item.body.find("entityID"), std::string::npos);
    EXPECT_EQ(item.body.find("oDataID"), std::string::npos);
    EXPECT_EQ(item.body.find("_SoftwareName"), std::string::npos);
    EXPECT_EQ(s.call("GET", url + "/").body, item.body);

    props["IsSupportSff"] = false;
    doc = J(s.call("GET", url).body);
    EXPECT_EQ(doc["Sff"], Json::object());  // the object stays, without its link
    EXPECT_EQ(doc["Statistics"]["@odata.id"], url + "/Statistics");
    EXPECT_EQ(doc["Oem"]["Kolvara"]["IsSupportSff"], false);

    props["IsSupportSff"] = true;
    EXPECT_EQ(J(s.call("GET", url).body)["Sff"]["@odata.id"], url + "/Sff");
}

// Shows two kinds of pruning side by side. A disabled action removes the key, so "Sff" is gone
// even though the port reports IsSupportSff true. The port type "Virtual" leaves "VLANs" and
// "Statistics" in place as empty objects. "OAM" keeps its link.
TEST(webNic, VirtualPortWithSffDisabledKeepsEmptyVlanAndStatisticsObjects) {
    AppScope s;
    s.fake->timersCfg = nicTimers({"Sff_Dynamic"});
    s.fake->answer = [](const FakeCall&) { return port({{"PortType", "Virtual"}, {"IsSupportSff", true}}); };
    RfAnswer item = s.call("GET", kEth + "/veth0");
    ASSERT_EQ(item.status, 200) << item.body;
    Json doc = J(item.body);
    EXPECT_FALSE(doc.contains("Sff"));
    EXPECT_EQ(doc["VLANs"], Json::object());
    EXPECT_EQ(doc["Statistics"], Json::object());
    EXPECT_EQ(doc["OAM"]["@odata.id"], kEth + "/veth0/OAM");
}

TEST(webNic, ItemPrunesDisabledLinksAndDropsOamWithoutItsTemplate) {
    {
        AppScope s;
        s.fake->timersCfg = nicTimers({"NicVlan_Dynamic", "OAM_Dynamic"});
        s.fake->answer = [](const FakeCall&) { return port({{"PortType", "Physical"}}); };
        Json doc = J(s.call("GET", kEth + "/eth0").body);
        EXPECT_FALSE(doc.contains("VLANs"));
        EXPECT_FALSE(doc.contains("OAM"));
        // The reply has no IsSupportSff here, and the link is still written, as it is for null in
        // the earlier test.
        EXPECT_EQ(doc["Sff"]["@odata.id"], kEth + "/eth0/Sff");
    }
    // A template tree without the OAM node's document.
    namespace fs = std::filesystem;
    // The process id keeps parallel test processes from working on the same copy.
    fs::path tree = fs::temp_directory_path() / ("olvu-nic-templates-" + std::to_string(::getpid()));
    // Clears what an interrupted run may have left; the copy below would throw on existing files.
    fs::remove_all(tree);
    fs::copy(kShippedTemplates, tree, fs::copy_options::recursive);
    // Asserts that the file was really there. If the template were moved, the removal would do
    // nothing and the check for a missing "OAM" would be testing a complete tree.
    ASSERT_TRUE(fs::remove(tree / "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM/index.json"));
    {
        // The inner block ends the application before the template tree is deleted at the end of
        // the test.
        AppScope s(tree.string());
        s.fake->timersCfg = nicTimers();
        s.fake->answer = [](const FakeCall&) { return port({{"PortType", "Physical"}}); };
        RfAnswer item = s.call("GET", kEth + "/eth0");
        ASSERT_EQ(item.status, 200) << item.body;
        Json doc = J(item.body);
        EXPECT_FALSE(doc.contains("OAM"));  // although OAM_Dynamic is enabled
        EXPECT_EQ(doc["VLANs"]["@odata.id"], kEth + "/eth0/VLANs");
    }
    fs::remove_all(tree);
}

// One reply variable, captured by reference, goes through three failures: a 404, which must not be
// logged as an error, a 400, and a reply that is no object. The last two must log one error naming
// the id.
TEST(webNic, ItemFailuresPassThroughAndOnlyNon404IsLoggedAsError) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    Json reply = Json{{"status", 404}, {"message", "The resource does not exist."}};
    s.fake->answer = [&reply](const FakeCall&) { return reply; };
    {
        // Opened inside the block, so the lines of one request do not count in the next block's
        // check.
        LogCapture log;
        RfAnswer missing = s.call("GET", kEth + "/eth9");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, R"({"status": 404, "message": "The resource does not exist."})");
        // front() on an empty vector would be undefined, but the streamed message is evaluated
        // only when the expectation fails, and then the vector has at least one line.
        EXPECT_TRUE(log.at(RfLogLevel::Error).empty()) << log.at(RfLogLevel::Error).front();
        bool replyLogged = false;
        // The 404 is still traceable: its message has to appear in at least one debug line,
        // whatever text surrounds it.
        for (const auto& l : log.at(RfLogLevel::Debug)) replyLogged |= l.find("The resource does not exist.") != std::string::npos;
        EXPECT_TRUE(replyLogged);
    }
    {
        reply = Json{{"status", 400}, {"message", "Connect server failed."}};
        LogCapture log;
        RfAnswer failed = s.call("GET", kEth + "/eth9");
        EXPECT_EQ(failed.status, 400);
        EXPECT_EQ(J(failed.body), reply);
        // Comparing the whole vector demands exactly one error line; a second one would fail too.
        EXPECT_EQ(log.at(RfLogLevel::Error), std::vector<std::string>{"Failed to query EthernetInterfaces ethId:eth9."});
    }
    {
        // A JSON string has no status to pass on, so the route answers its own 500 instead of the
        // reply.
        reply = "not an answer object";
        LogCapture log;
        RfAnswer odd = s.call("GET", kEth + "/eth9");
        EXPECT_EQ(odd.status, 500);
        EXPECT_EQ(odd.body, R"({"status": 500, "message": "Internal server error"})");
        EXPECT_EQ(log.at(RfLogLevel::Error), std::vector<std::string>{"Failed to query EthernetInterfaces ethId:eth9."});
    }
}

TEST(webNic, InvalidEthIdIsRefusedWithoutAskingTheMonitor) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    // The ids cover a raw space, an incomplete percent escape, a lone percent sign, and "%0a",
    // which decodes to a line feed after an otherwise valid "eth0".
    for (const std::string id : {"eth 0", "eth%0", "%", "eth0%0a"}) {
        LogCapture log;
        size_t before = restfulCalls(*s.fake);
        RfAnswer get = s.call("GET", kEth + "/" + id);
        EXPECT_EQ(get.status, 400) << id;
        EXPECT_EQ(get.body, R"({"status": 400, "message": "Parameter is invalid"})") << id;
        // The body is well formed, so the 400 can only be about the id. It also comes in the plain
        // status and message form, not in the extended error form that a failed configuration
        // gets.
        RfAnswer post = s.call("POST", kEth + "/" + id + kConfigure, "good-token", R"({"LinkStatus": "LinkUp"})");
        EXPECT_EQ(post.status, 400) << id;
        EXPECT_EQ(post.body, R"({"status": 400, "message": "Parameter is invalid"})") << id;
        // Compares model requests rather than all calls, because a request may still ask the
        // monitor for other things before the id is checked.
        EXPECT_EQ(restfulCalls(*s.fake), before) << id;
        bool named = false;
        // Requires an error line that names the parameter but leaves its wording open.
        for (const auto& l : log.at(RfLogLevel::Error)) named |= l.find("ethId") != std::string::npos;
        EXPECT_TRUE(named) << id;
    }
}

// Both refusals have the same status and body and differ in where they arise. A token refused by
// the monitor comes back through the handler, without "WWW-Authenticate"; a missing token is
// answered with that header before a model is asked.
TEST(webNic, TokenRefusedByTheMonitorAndMissingTokenAre401) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    s.fake->answer = [](const FakeCall& c) -> Json {
        // The refusal is an array of code and message, not the usual object with "status" and
        // "message". The routes must recognise this form and answer their own text, not the
        // monitor's.
        if (c.model == "Nic") return Json::array({401, "Failed to verify token."});
        return nullptr;
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", kEth}, {"GET", kEth + "/eth0"}, {"POST", kEth + "/eth0" + kConfigure}};
    for (const auto& [method, url] : routes) {
        // Counts all calls here to prove that the monitor was asked; the second half counts model
        // requests to prove that it was not.
        size_t before = s.fake->calls().size();
        RfAnswer refused = s.call(method, url, "good-token", R"({"OnBoot": "yes"})");
        EXPECT_EQ(refused.status, 401) << url;
        EXPECT_EQ(refused.body, R"({"status": 401, "message": "Unauthorized Access."})") << url;
        EXPECT_EQ(refused.header("WWW-Authenticate"), nullptr) << url;  // the handler's answer
        EXPECT_GT(s.fake->calls().size(), before) << url;

        before = restfulCalls(*s.fake);
        // std::nullopt sends the request without a token, as opposed to one with a wrong token.
        RfAnswer missing = s.call(method, url, std::nullopt, R"({"OnBoot": "yes"})");
        EXPECT_EQ(missing.status, 401) << url;
        EXPECT_EQ(missing.body, R"({"status": 401, "message": "Unauthorized Access."})") << url;
        ASSERT_NE(missing.header("WWW-Authenticate"), nullptr) << url;
        EXPECT_EQ(restfulCalls(*s.fake), before) << url;
    }
}

TEST(webNic, ConfigurePostPassesTheBodyOnAndAnswersTheTask) {
    AppScope s;
    s.fake->timersCfg = nicTimers();
    // Like the resource engine: a body that is no JSON object is refused.
    s.fake->answer = [](const FakeCall& c) -> Json {
        // The checks run in this order: model and request type, then the body, then the port. A
        // bad body for eth9 would therefore give the 400, not the 404.
        if (c.model != "Nic" || c.rqtType != "POST") return Json{{"status", 400}, {"message", "unexpected call"}};
        auto body = c.data.is_string() ? text::jsonLoads(c.data.get<std::string>()) : std::nullopt;
        if (!body || !body->is_object()) return Json{{"status", 400}, {"message", "Request data is not json."}};
        if (c.item1 == "eth9") return Json{{"status", 404}, {"message", "The resource does not exist."}};
        if (body->contains("NoTask")) return Json{{"status", 200}, {"message", Json::object()}};
        return Json{{"status", 200}, {"message", {{"TaskId", 17}}}};
    };
    const std::string url = kEth + "/eth0" + kConfigure;

    // The empty body is passed on and not refused by the route: the message expected below is the
    // one the fake monitor gives.
    RfAnswer empty = s.call("POST", url, "good-token", "");
    EXPECT_EQ(empty.status, 400);
    Json info = J(empty.body)["error"]["@Message.ExtendedInfo"];
    ASSERT_EQ(info.size(), 1u) << empty.body;
    EXPECT_EQ(info[0]["Message"], "Network configuration failed.");
    // "Message" stays the general sentence, and the monitor's own reason travels in "MessageArgs".
    EXPECT_EQ(info[0]["MessageArgs"], Json::array({"Request data is not json."}));

    const std::string body = R"({"LinkStatus": "LinkUp", "IPv4Addresses": [], "OnBoot": "yes"})";
    RfAnswer task = s.call("POST", url, "good-token", body);
    EXPECT_EQ(task.status, 200);
    // The monitor sends the task id as the number 17, and the route answers it as the string "17".
    EXPECT_EQ(task.body, R"({"status": 200, "message": "A task is created.", "TaskId": "17"})");
    // Takes the last recorded call, so it has to come directly after the POST, before another
    // request adds to the record.
    FakeCall sent = s.fake->calls().back();
    EXPECT_EQ(sent.method, "libRESTfulInterface");
    EXPECT_EQ(sent.model, "Nic");
    EXPECT_EQ(sent.rqtType, "POST");
    EXPECT_EQ(sent.data, body);  // the text, unparsed
    EXPECT_FALSE(sent.needList);
    EXPECT_EQ(sent.item1, "eth0");
    EXPECT_EQ(sent.token, "good-token");
    EXPECT_EQ(s.call("POST", url + "/", "good-token", body).body, task.body);

    RfAnswer gone = s.call("POST", kEth + "/eth9" + kConfigure, "good-token", body);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(J(gone.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"The resource does not exist."}));

    // A 200 from the monitor without a "TaskId" is not a success for this route; it becomes a 500
    // in the extended error form.
    RfAnswer noTask = s.call("POST", url, "good-token", R"({"NoTask": 1})");
    EXPECT_EQ(noTask.status, 500);
    EXPECT_EQ(J(noTask.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"Internal server error"}));

    size_t before = restfulCalls(*s.fake);
    // The byte 0xff cannot occur in valid UTF-8. The body is refused with 400 before the monitor
    // is asked, unlike the empty body above.
    EXPECT_EQ(s.call("POST", url, "good-token", std::string("{\"OnBoot\": \"\xff\"}")).status, 400);
    EXPECT_EQ(restfulCalls(*s.fake), before);
    // The paths exist but do not offer these methods, hence 405 and not 404.
    EXPECT_EQ(s.call("GET", url).status, 405);
    EXPECT_EQ(s.call("DELETE", kEth + "/eth0").status, 405);
}

// The same routes through the socket client side: the request records the
// monitor receives, and its reply texts.
TEST(webNic, SocketRequestsOfTheRoutes) {
    AppScope s;
    // The transport function is shared by the whole process. Resetting it in a destructor also
    // covers an early return, so later tests do not inherit this one.
    struct TransportReset {
        ~TransportReset() { LibRESTfulAdapter::resetLibFunc(); }
    } reset;
    // Shared ownership: the transport function holds its own reference, so the record lives as
    // long as either side needs it.
    auto sent = std::make_shared<std::vector<Json>>();
    LibRESTfulAdapter::setLibFunc([sent](const std::string& text) -> Json {
        Json rq = Json::parse(text);
        sent->push_back(rq);
        const std::string method = rq.value("method", "");
        // Each reply is an array of 0 and a text. Some texts are JSON, others are single-quoted
        // lists or "None", so the client side has to read both notations.
        if (method == "getVemoSmsInfo") return Json::array({0, "['Sms', '1']"});
        if (method == "getTimersCfg") return Json::array({0, text::jsonDumps(nicTimers())});
        if (method != "libRESTfulInterface") return Json::array({0, "None"});
        // Checked before the request type, so a stale token is refused for reads and POSTs alike.
        if (rq["requestToken"] != "good-token") return Json::array({0, "[401, 'Failed to verify token.']"});
        if (rq["requestType"] == "POST") return Json::array({0, R"({"status": 200, "message": {"TaskId": 5}})"});
        if (rq["needList"] == true) return Json::array({0, R"({"status": 200, "message": ["eth0"]})"});
        return Json::array({0, R"({"status": 200, "message": {"PortType": "Physical", "IsSupportSff": false}})"});
    });
    RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
    // Searches from the newest request backwards and skips those for other purposes, such as the
    // timers. Without a match it returns null, and the comparisons that follow fail.
    auto lastNic = [&] {
        for (auto it = sent->rbegin(); it != sent->rend(); ++it) {
            if ((*it)["modelName"] == "Nic") return *it;
        }
        return Json();
    };

    EXPECT_EQ(J(s.call("GET", kEth).body)["Members"][0]["@odata.id"], kEth + "/eth0");
    Json rq = lastNic();
    // On the socket, reads also go out as "libRESTfulInterface" and differ by "requestType"; the
    // fake monitor records them as "libRESTfulGetInterface".
    EXPECT_EQ(rq["method"], "libRESTfulInterface");
    EXPECT_EQ(rq["requestType"], "GET");
    EXPECT_TRUE(rq["requestData"].is_null());
    EXPECT_EQ(rq["needList"], true);
    EXPECT_TRUE(rq["item1"].is_null());
    EXPECT_EQ(rq["requestToken"], "good-token");

    // The transport answers IsSupportSff false, so the object is empty, just as with the fake
    // monitor.
    EXPECT_EQ(J(s.call("GET", kEth + "/eth0").body)["Sff"], Json::object());
    rq = lastNic();
    EXPECT_EQ(rq["requestType"], "GET");
    EXPECT_EQ(rq["needList"], false);
    EXPECT_EQ(rq["item1"], "eth0");
    EXPECT_TRUE(rq["item2"].is_null());

    const std::string body = R"({"OnBoot": "no"})";
    EXPECT_EQ(s.call("POST", kEth + "/eth0" + kConfigure, "good-token", body).body,
              R"({"status": 200, "message": "A task is created.", "TaskId": "5"})");
    rq = lastNic();
    EXPECT_EQ(rq["requestType"], "POST");
    // The body crosses the socket as text inside the request, not as nested JSON.
    EXPECT_EQ(rq["requestData"], body);
    EXPECT_EQ(rq["item1"], "eth0");
    EXPECT_TRUE(rq["item2"].is_null());

    // The plug-in pair is known now: a token the monitor refuses reaches the handler.
    RfAnswer refused = s.call("GET", kEth + "/eth0", "stale-token");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"status": 401, "message": "Unauthorized Access."})");
    // Proves that the stale token was sent on to the monitor and not turned away earlier.
    EXPECT_EQ(lastNic()["requestToken"], "stale-token");
}

// About 100,000 nested objects POSTed with a token to the configuration
// action reach the engine in the same process as the socket would carry
// them: the engine refuses them and keeps serving.
TEST(webNic, DeeplyNestedConfigureBodyIsRefusedByTheEngine) {
    AppScope s;
    auto ctx = std::make_shared<AgentContext>();
    AgentContext::install(ctx);
    // Both settings are process-wide, so they are undone in a destructor. It runs before the local
    // ctx and the AppScope go away, since it was declared after them.
    struct Reset {
        ~Reset() {
            LibRESTfulAdapter::resetLibFunc();
            AgentContext::install(nullptr);
        }
    } reset;
    // The engine in this process gets the same token that the requests carry; otherwise the
    // refusal could be about the token instead of the body.
    BaseLibAdapter::setOLVUToken("good-token");
    ctx->OlvuClassPath["Nic"] = Json{{"class", "lib.Linux.nic.Nic.Nic"}};
    // The plug-in pair and the timers come from the test; the request goes
    // to the engine.
    LibRESTfulAdapter::setLibFunc([](const std::string& text) -> Json {
        // The outer request stays shallow because the deep body is a string inside it. If the text
        // does not parse, the method is empty and the text goes to the engine as it is.
        auto rq = text::jsonLoads(text);
        const std::string method = rq ? rq->value("method", "") : "";
        if (method == "getVemoSmsInfo") return Json::array({0, "['Sms', '1']"});
        if (method == "getTimersCfg") return Json::array({0, text::jsonDumps(nicTimers())});
        return Monitor::libCallback(text);
    });
    RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
    const size_t depth = 100000;
    std::string deep;
    // Each level adds six characters and later one closing brace, so the body is 600,000 + 1 +
    // 100,000 = 700,001 bytes of balanced JSON. A parser that recursed once per level would need
    // 100,000 nested calls.
    for (size_t i = 0; i < depth; ++i) deep += "{\"a\": ";
    deep += "1" + std::string(depth, '}');
    RfAnswer refused = s.call("POST", kEth + "/eth0" + kConfigure, "good-token", deep);
    // Refused like a body that is no JSON at all, although its syntax is balanced: the depth is
    // the reason.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(J(refused.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"Request data is not json."}))
        << refused.body.substr(0, 300);
    // The same engine answers the next request.
    RfAnswer next = s.call("POST", kEth + "/eth0" + kConfigure, "good-token", R"({"OnBoot": "no"})");
    // Checks merely that this is not the 400 of a refused body; which other status the action
    // gives here is left open. Cutting the text to 300 characters keeps a failure readable.
    EXPECT_NE(next.status, 400) << next.body.substr(0, 300);
}
