// The update service routes against a scripted monitor: the key checks of
// the three actions, their answer forms, and the inventory and progress reads.
#include <gtest/gtest.h>

#include "bin/RedfishServer/SubApp/Olvu_UpdateURIs.h"
#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"

namespace {

// Drives the update routes through AppScope, whose fake backend takes the monitor's place, so a
// test decides the model's answer and can inspect the forwarded call. A request passes the token
// check and then the checks on its body or member id, and only after that is the model called;
// refusals on the way must leave the call count unchanged. The model's answer is then turned into
// the form of the route, which differs between SimpleUpdate and the two task actions. Answers
// without a usable form become a 500.
const std::string kUpd = "/redfish/v1/Sms/1/UpdateService";
const std::string kSimple = kUpd + "/Actions/UpdateService.SimpleUpdate";
const std::string kAsync = kUpd + "/Actions/UpdateService.AsynchronousUpdate";
const std::string kEffect = kUpd + "/Actions/UpdateService.EffectiveUpdate";

// Text that is not JSON becomes a marker string. Looking up a key in it then throws, so the test
// fails and does not pass on an empty value.
Json J(const std::string& s) { return text::jsonLoads(s).value_or(Json("<not json>")); }

// A complete SFTP request that each case cuts down. The password is a recognizable text, so a test
// can search an answer for it.
Json sftpBody() {
    return Json{{"ImageURI", "192.0.2.9/pkgs/drv.zip"},
                {"SignalURI", "192.0.2.9/pkgs/drv.zip.asc"},
                {"ImageType", "Driver"},
                {"TransferProtocol", "SFTP"},
                {"ActiveMethod", ""},
                {"Parameter", "-q"},
                {"User", "u"},
                {"Password", "pw-secret"},
                {"DownloadViaVemo", false}};
}

// The keys named by the missing-parameter entries of an answer body.
Json missingKeys(const RfAnswer& a) {
    Json keys = Json::array();
    const Json doc = J(a.body);
    for (const auto& e : doc["error"]["@Message.ExtendedInfo"]) keys.push_back(e["MessageArgs"][1]);
    return keys;
}

// Counts reads and actions together, as they arrive through two different backend functions. Zero
// means that the route answered by itself.
size_t modelCalls(FakeBackend& fake) {
    return fake.count("libRESTfulGetInterface") + fake.count("libRESTfulInterface");
}

}  // namespace

TEST(inventoryRoutes, SftpDecidesTheRequiredKeys) {
    // The protocol is matched as a case-sensitive substring: "xSFTPx" counts, "sftp" does not. It
    // has to be a string inside a JSON object; an array or unreadable text gives false, not an
    // error.
    EXPECT_TRUE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": "SFTP"})"));
    EXPECT_TRUE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": "xSFTPx"})"));
    for (const char* no : {R"({"TransferProtocol": "sftp"})", R"({"TransferProtocol": ["SFTP"]})", R"(["SFTP"])",
                           "not json", ""})
        EXPECT_FALSE(UpdateURIs::isSftpProtocol(std::string(no))) << no;
    // A request without any body is treated like one that is not SFTP.
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(std::nullopt));

    // edit turns the complete body into the faulty one, and missing lists the keys the answer has
    // to name.
    struct Case {
        std::string url;
        std::string action;
        std::function<void(Json&)> edit;
        Json missing;
    };
    // The second case erases Parameter before ImageURI but expects ImageURI first: the order is
    // the route's own. EffectiveUpdate needs only two keys, so its body is replaced as a whole.
    const std::vector<Case> cases = {
        {kSimple, "UpdateService.SimpleUpdate",
         [](Json& b) {
             b.erase("User");
             b.erase("Password");
         },
         Json::array({"User", "Password"})},
        {kSimple, "UpdateService.SimpleUpdate",
         [](Json& b) {
             b.erase("Parameter");
             b.erase("ImageURI");
         },
         Json::array({"ImageURI", "Parameter"})},
        {kAsync, "UpdateService.AsynchronousUpdate", [](Json& b) { b.erase("DownloadViaVemo"); },
         Json::array({"DownloadViaVemo"})},
        {kEffect, "UpdateService.EffectiveUpdate", [](Json& b) { b = Json{{"ImageType", "Driver"}}; },
         Json::array({"ActiveMethod"})},
    };
    // One scope for all cases, so the count of model calls below covers every refusal before it.
    AppScope s;
    for (const auto& c : cases) {
        Json b = sftpBody();
        c.edit(b);
        RfAnswer a = s.call("POST", c.url, "good-token", text::jsonDumps(b));
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(missingKeys(a), c.missing) << c.url << " " << a.body;
        EXPECT_EQ(J(a.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"][0], c.action);
        // The refused body contained the password, and the answer must not repeat it.
        EXPECT_EQ(a.body.find("pw-secret"), std::string::npos);
    }
    // An empty body names every key; a body that is not a JSON object is refused as such.
    EXPECT_EQ(missingKeys(s.call("POST", kEffect, "good-token", "")), Json::array({"ImageType", "ActiveMethod"}));
    // The first text cannot be parsed; the second is valid JSON but an array. Both get the plain
    // status and message form, not the extended error that lists keys.
    for (const char* bad : {"{not json", "[1, 2]"}) {
        RfAnswer a = s.call("POST", kSimple, "good-token", bad);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, R"({"status": 400, "message": "Request data is not json."})");
    }
    // Has to stay ahead of the next loop, whose requests do reach the model.
    EXPECT_EQ(modelCalls(*s.fake), 0u);

    // Not SFTP: no user or password needed at the route ("sftp" is for the model to refuse).
    for (const char* proto : {"CDROM", "sftp"}) {
        Json b = sftpBody();
        b["TransferProtocol"] = proto;
        b.erase("User");
        b.erase("Password");
        b.erase("DownloadViaVemo");
        EXPECT_EQ(s.call("POST", kSimple, "good-token", text::jsonDumps(b)).status, 200) << proto;
        // The fake's default answer carries no TaskId, which this action needs for its own answer.
        // The 500 therefore shows that the request got past the key check, where it would have
        // been a 400.
        EXPECT_EQ(s.call("POST", kAsync, "good-token", text::jsonDumps(b)).status, 500) << proto;  // no TaskId
    }
}

TEST(inventoryRoutes, ActionsForwardTheBodyUnchangedAndAnswerInTheirForm) {
    AppScope s;
    Json reply;
    // reply is captured by reference, so assigning to it sets what the next calls receive.
    s.fake->answer = [&](const FakeCall&) { return reply; };
    const std::string body = text::jsonDumps(sftpBody());

    // SimpleUpdate.
    reply = Json{{"status", 200}, {"message", {{"ImageType", "Driver"}}}};
    RfAnswer a = s.call("POST", kSimple, "good-token", body);
    EXPECT_EQ(a.status, 200);
    // The model's message object is dropped; the caller gets a fixed "ok".
    EXPECT_EQ(a.body, R"({"status": 200, "message": "ok"})");
    FakeCall c = s.fake->calls().back();
    EXPECT_EQ(c.method, "libRESTfulInterface");
    EXPECT_EQ(c.model, "Upgrade");
    EXPECT_EQ(c.rqtType, "POST");
    // Compared as text, so parsing the body and writing it again with other spacing or key order
    // would fail.
    EXPECT_EQ(c.data, body);
    // An action carries neither the list flag nor a member id.
    EXPECT_FALSE(c.needList);
    EXPECT_TRUE(c.item1.is_null());
    reply = Json{{"status", 400}, {"message", "Current upgrade status is error. Please try it later."}};
    a = s.call("POST", kSimple, "good-token", body);
    // For this action the model's refusal is passed on with its status and text unchanged.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"status": 400, "message": "Current upgrade status is error. Please try it later."})");
    // A plain string has no status to take over, so the route answers with its own 500.
    reply = "garbage";
    a = s.call("POST", kSimple, "good-token", body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"status": 500, "message": "Internal server error"})");
    // reply is still "garbage" here. Getting 401 and not 500 shows that the token is refused
    // before the model's answer matters.
    a = s.call("POST", kSimple, "bad-token", body);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"status": 401, "message": "Unauthorized Access."})");

    // AsynchronousUpdate: the task answer.
    reply = Json{{"status", 200}, {"message", {{"TaskId", 1001}}}};
    a = s.call("POST", kAsync, "good-token", body);
    EXPECT_EQ(a.status, 200);
    // The model's number 1001 is written as the string "1001".
    EXPECT_EQ(a.body, R"({"status": 200, "message": "A task is created.", "TaskId": "1001"})");
    EXPECT_EQ(s.fake->calls().back().model, "AsyncUpgrade");
    reply = Json{{"status", 400}, {"message", "The number of upgrade tasks is up to 5."}};
    a = s.call("POST", kAsync, "good-token", body);
    EXPECT_EQ(a.status, 400);
    // Unlike SimpleUpdate, this action wraps the refusal text in the extended error form, as the
    // only MessageArgs entry.
    EXPECT_EQ(J(a.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"The number of upgrade tasks is up to 5."}));
    EXPECT_EQ(s.call("POST", kAsync, "bad-token", body).status, 401);
    // The monitor cannot be reached: the socket client's error object.
    reply = Json{{"status", 400}, {"message", "Send message failed."}};
    EXPECT_EQ(s.call("POST", kAsync, "good-token", body).status, 400);

    // EffectiveUpdate: no task id.
    const std::string eff = R"({"ImageType": "Driver", "ActiveMethod": "OSRestart"})";
    // This model does return a TaskId key, but with null. The answer keeps it as null and does not
    // turn it into a string or a 500.
    reply = Json{{"status", 200}, {"message", {{"ImageType", "Driver"}, {"TaskId", nullptr}}}};
    a = s.call("POST", kEffect, "good-token", eff);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status": 200, "message": "EffectiveUpdate successfully.", "TaskId": null})");
    EXPECT_EQ(s.fake->calls().back().model, "AsyncEffect");
    // As with SimpleUpdate, the body arrives at the model as it was sent.
    EXPECT_EQ(s.fake->calls().back().data, eff);
    reply = Json{{"status", 400}, {"message", "Upgrading task is running. Please try it later."}};
    a = s.call("POST", kEffect, "good-token", eff);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(J(a.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"Upgrading task is running. Please try it later."}));
    EXPECT_EQ(s.call("POST", kEffect, "bad-token", eff).status, 401);
    // A request with no token at all gets the same 401 as one with a wrong token.
    EXPECT_EQ(s.call("POST", kEffect, std::nullopt, eff).status, 401);

    // The targets the service document advertises under its Oem node.
    const std::string oem = kUpd + "/Actions/Oem/" + RfResource::vendorId();
    reply = Json{{"status", 200}, {"message", {{"ImageType", "Driver"}, {"TaskId", nullptr}}}};
    // The path with the vendor segment has to lead to the same model as the short one; the checks
    // on the model name show that it does.
    EXPECT_EQ(s.call("POST", oem + "/UpdateService.EffectiveUpdate", "good-token", eff).status, 200);
    EXPECT_EQ(s.fake->calls().back().model, "AsyncEffect");
    reply = Json{{"status", 200}, {"message", {{"TaskId", 1002}}}};
    a = s.call("POST", oem + "/UpdateService.AsynchronousUpdate", "good-token", body);
    EXPECT_EQ(a.body, R"({"status": 200, "message": "A task is created.", "TaskId": "1002"})");
    EXPECT_EQ(s.fake->calls().back().model, "AsyncUpgrade");
}

TEST(inventoryRoutes, InventoryAndProgressReads) {
    AppScope s;
    // The order of the branches matters: a list request is recognized before the model name is
    // looked at, and progress before the member id. What is left over is an unknown member.
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.needList) return Json{{"status", 200}, {"message", Json::array({"Olvu", "Nic_0000:3a:00.0_0000:3b:00.0"})}};
        if (c.model == "StatusInquiry")
            return Json{{"status", 200},
                        {"message", {{"Object", nullptr}, {"Type", nullptr}, {"Status", "done"}, {"Progress", nullptr},
                                     {"Message", nullptr}, {"Log", nullptr}}}};
        // asyncMaxNum is included as a key that the model reports and the route has to leave out.
        if (c.item1 == "Olvu")
            return Json{{"status", 200},
                        {"message", {{"Name", "Olvu"}, {"Version", "3.1.0"}, {"Description", nullptr},
                                     {"SoftwareId", "Olvu"}, {"Status", nullptr}, {"asyncMaxNum", nullptr}}}};
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    // Both inventories share their rules, so only the collection name and the model name vary.
    for (const std::string kind : {"FirmwareInventory", "SoftwareInventory"}) {
        const std::string coll = kUpd + "/" + kind;
        RfAnswer l = s.call("GET", coll);
        ASSERT_EQ(l.status, 200) << l.body;
        Json doc = J(l.body);
        EXPECT_EQ(doc["@odata.id"], coll);
        EXPECT_EQ(doc["Members@odata.count"], 2);
        // The links are the collection path plus the name from the model's list, in the same
        // order.
        EXPECT_EQ(doc["Members"][1]["@odata.id"], coll + "/Nic_0000:3a:00.0_0000:3b:00.0");
        FakeCall c = s.fake->calls().back();
        EXPECT_EQ(c.model, kind);
        // The collection read asks for names only; the member read below sends the id from the
        // path as item1.
        EXPECT_TRUE(c.needList);

        RfAnswer m = s.call("GET", coll + "/Olvu");
        ASSERT_EQ(m.status, 200) << m.body;
        Json item = J(m.body);
        EXPECT_EQ(item["Id"], "Olvu");
        EXPECT_EQ(item["@odata.id"], coll + "/Olvu");
        EXPECT_EQ(item["Version"], "3.1.0");
        EXPECT_EQ(item["SoftwareId"], "Olvu");
        EXPECT_FALSE(item.contains("asyncMaxNum"));
        EXPECT_EQ(s.fake->calls().back().item1, "Olvu");

        RfAnswer gone = s.call("GET", coll + "/Nic_0000:99:00.0");
        // The id is well-formed, so the model is asked, and its 404 is passed on in the plain
        // form.
        EXPECT_EQ(gone.status, 404);
        EXPECT_EQ(gone.body, R"({"status": 404, "message": "The resource does not exist."})");
        // Taken just before the request with the bad id: "$" is not allowed in an id, so the count
        // must not move.
        const size_t before = modelCalls(*s.fake);
        RfAnswer bad = s.call("GET", coll + "/bad$id");
        EXPECT_EQ(bad.status, 400);
        EXPECT_NE(bad.body.find("Parameter is invalid"), std::string::npos) << bad.body;
        EXPECT_EQ(modelCalls(*s.fake), before);
        EXPECT_EQ(s.call("GET", coll, "bad-token").status, 401);
    }

    RfAnswer p = s.call("GET", kUpd + "/Progress");
    ASSERT_EQ(p.status, 200) << p.body;
    Json progress = J(p.body);
    // The route adds the resource path to the model's six attributes, and null values such as
    // Progress stay in the answer.
    EXPECT_EQ(progress["@odata.id"], kUpd + "/Progress");
    EXPECT_EQ(progress["Status"], "done");
    EXPECT_TRUE(progress["Progress"].is_null());
    FakeCall c = s.fake->calls().back();
    EXPECT_EQ(c.model, "StatusInquiry");
    EXPECT_FALSE(c.needList);
    // Progress has no member id in its path. The null item stands for the SimpleUpdate slot.
    EXPECT_TRUE(c.item1.is_null());
    EXPECT_EQ(s.call("GET", kUpd + "/Progress", "bad-token").status, 401);

    // Replaces the scripted answers from here on, so the checks that need them have to come first.
    // Reads handle an unusable answer like the actions do.
    s.fake->answer = [](const FakeCall&) { return Json("garbage"); };
    RfAnswer failed = s.call("GET", kUpd + "/Progress");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"status": 500, "message": "Internal server error"})");
}
