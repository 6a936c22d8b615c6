// The storage routes of the group "Storage": the storage collection, the
// storage subsystem with its links, the controllers with their battery and
// "BitError" links, the battery and the PHY error groups and rows, answered
// through a fake monitor (FakeBackend).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

namespace fs = std::filesystem;

// The constants below are built from one another. Within one source file they are initialised in
// the order they are written, so kSto has to stay above kCtrl.
const std::string kSto = "/redfish/v1/Sms/1/Systems/1/Storage";
const std::string kCtrl = kSto + "/1/StorageControllers";
const std::string kId = "0000:3a:02.0_0000:3b:00.0";
// One address, where kId joins two with an underscore. The tests use it as the id of a controller
// on a root bus.
const std::string kRootBusId = "0000:00:11.4";

using webtest::J;
using webtest::ok;

// Every storage timer and action enabled except `disabled`.
Json storageTimers(std::initializer_list<const char*> disabled = {}) {
    // The shape is timer, then "action", then action name. An empty object means enabled, which is
    // the state of each action until the loop below changes it.
    Json cfg = {{"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Json::object()},
                                                    {"Battery_Dynamic", Json::object()}}}}},
                {"Drives", {{"action", {{"Drives_Dynamic", Json::object()}, {"Volumes_Dynamic", Json::object()}}}}},
                {"HBAAndCNA", {{"action", {{"FC_Dynamic", Json::object()}, {"FCoE_Dynamic", Json::object()},
                                           {"iSCSI_Dynamic", Json::object()}, {"NVME_Dynamic", Json::object()}}}}}};
    // The caller names an action without its timer, so each timer is searched: "NVME_Dynamic" is
    // found under "HBAAndCNA". A name found nowhere is skipped silently, so a misspelt one leaves
    // its action enabled.
    for (const char* a : disabled) {
        for (auto& [timer, t] : cfg.items())
            if (t["action"].contains(a)) t["action"][a] = {{"disableResource", true}};
    }
    return cfg;
}

// A copy of the shipped templates without the PHY error nodes.
struct TemplatesWithoutErrorCodes {
    // The process id in the name keeps test processes that run at the same time apart. Two objects
    // alive in one process would still share the directory.
    fs::path dir = fs::temp_directory_path() / ("olvu_web_storage_" + std::to_string(getpid()));
    TemplatesWithoutErrorCodes() {
        // Clears what an earlier process with the same id may have left behind; fs::copy without
        // an overwrite option reports an error when a target file already exists.
        fs::remove_all(dir);
        fs::copy(kShippedTemplates, dir, fs::copy_options::recursive);
        // Removes the node from the copy alone; the shipped templates, which the other tests read,
        // stay as they are.
        fs::remove_all(dir / "redfish/v1/Systems/1/Storage/1/StorageControllers/1/ErrorCodes");
    }
    // The directory goes away with the object, so the object has to outlive the AppScope that was
    // given its path.
    ~TemplatesWithoutErrorCodes() { fs::remove_all(dir); }
};

}  // namespace

// The collection and the subsystem are answered without reading a model; the timer configuration
// alone decides which links stay. One scope has everything enabled and a second has two actions
// disabled, so the difference shows the pruning.
TEST(webStorage, CollectionAndSubsystemAreTemplatesWithPrunedLinks) {
    AppScope s;
    s.fake->timersCfg = storageTimers();
    RfAnswer coll = s.call("GET", kSto);
    ASSERT_EQ(coll.status, 200) << coll.body;
    EXPECT_EQ(J(coll.body)["Members"][0]["@odata.id"], kSto + "/1");
    EXPECT_EQ(s.call("GET", kSto + "/").body, coll.body);

    RfAnswer all = s.call("GET", kSto + "/1");
    ASSERT_EQ(all.status, 200) << all.body;
    Json doc = J(all.body);
    for (const char* link : {"StorageControllers", "Volumes", "Drives", "FC", "FCoE", "iSCSI", "PCIE_SSD"})
        EXPECT_TRUE(doc.contains(link)) << link;
    EXPECT_EQ(doc["StorageControllers"]["@odata.id"], kCtrl);
    // Searches the raw reply, so the text may not appear at any depth, neither in a member's name
    // nor in a value.
    EXPECT_EQ(all.body.find("_SoftwareName"), std::string::npos);
    // Calls may well be recorded here, but none of them may name a model.
    for (const auto& c : s.fake->calls()) EXPECT_TRUE(c.model.empty()) << "no model read: " << c.model;

    // A scope of its own carries the other configuration. The first scope stays in use for the
    // token check at the end.
    AppScope pruned;
    pruned.fake->timersCfg = storageTimers({"NVME_Dynamic", "Volumes_Dynamic"});
    Json less = J(pruned.call("GET", kSto + "/1").body);
    // The link does not bear the name of its action: disabling "NVME_Dynamic" takes away
    // "PCIE_SSD". "Drives" shares a timer with "Volumes" and must stay, so pruning works by action
    // and not by timer.
    EXPECT_FALSE(less.contains("PCIE_SSD"));
    EXPECT_FALSE(less.contains("Volumes"));
    EXPECT_TRUE(less.contains("Drives"));

    // A refused token: the monitor judges it before the template answers.
    EXPECT_EQ(s.call("GET", kSto + "/1", "bad-token").status, 401);
}

// Follows the "Battery" and "BitError" links through the conditions that change them: the battery
// flag in the model's answer, the form of the controller id, and the timer action.
TEST(webStorage, ControllerListAndOneControllerWithItsLinks) {
    AppScope s;
    s.fake->timersCfg = storageTimers();
    Json controller = {{"Model", "SAS3108"}, {"IsBatteryExist", true}, {"MemoryCECount", 3}, {"RootBDF", "0000:3a:02.0"}};
    // Captures by reference, so a change made to `controller` later in the test shows in the next
    // answer without a new fake.
    s.fake->answer = [&](const FakeCall& c) -> Json {
        if (c.model != "StorageControllers") return Json{{"status", 400}, {"message", "unexpected"}};
        // List and item share one model; needList is what tells the two reads apart.
        if (c.needList) return ok({kId, "SoftRaid_0000:00:00.0"});
        return ok(controller);
    };
    Json list = J(s.call("GET", kCtrl).body);
    EXPECT_EQ(list["Members@odata.count"], 2);
    EXPECT_EQ(list["Members"][1]["@odata.id"], kCtrl + "/SoftRaid_0000:00:00.0");

    RfAnswer one = s.call("GET", kCtrl + "/" + kId);
    ASSERT_EQ(one.status, 200) << one.body;
    Json doc = J(one.body);
    EXPECT_EQ(doc["Id"], kId);
    EXPECT_EQ(doc["@odata.id"], kCtrl + "/" + kId);
    EXPECT_EQ(doc["Model"], "SAS3108");
    EXPECT_EQ(doc["Battery"], Json::array({{{"@odata.id", kCtrl + "/" + kId + "/Battery"}}}));
    // The model gives this count at the top level; the document carries it in the "Oem" section.
    EXPECT_EQ(doc["Oem"]["Kolvara"]["MemoryCECount"], 3);
    EXPECT_EQ(doc["Oem"]["Kolvara"]["BitError"]["@odata.id"], kCtrl + "/" + kId + "/BitError");
    EXPECT_EQ(s.fake->calls().back().item1, kId);

    // No battery unit: the entry stays, without its link.
    controller["IsBatteryExist"] = false;
    // The array keeps its one entry as an empty object, so a client may still index it.
    doc = J(s.call("GET", kCtrl + "/" + kId).body);
    EXPECT_EQ(doc["Battery"], Json::array({Json::object()}));

    // A controller on a root bus gets no "BitError" link.
    doc = J(s.call("GET", kCtrl + "/" + kRootBusId).body);
    // The fake still answers with the same controller data, so the missing link follows from the
    // id in the URL and not from the model's answer.
    EXPECT_FALSE(doc["Oem"]["Kolvara"].contains("BitError"));

    // "Battery_Dynamic" disabled: no member "Battery".
    AppScope noBattery;
    // The fake reports a battery here on purpose: the disabled action must win over the model's
    // flag. Unlike the case without a battery unit, the whole member goes, not just the link in
    // it.
    noBattery.fake->timersCfg = storageTimers({"Battery_Dynamic"});
    noBattery.fake->answer = [](const FakeCall&) { return ok({{"IsBatteryExist", true}}); };
    EXPECT_FALSE(J(noBattery.call("GET", kCtrl + "/" + kId).body).contains("Battery"));
}

// Without the "ErrorCodes" template the feature is absent as a whole: the controller shows no
// link, and both "BitError" URLs are not found.
TEST(webStorage, ControllerWithoutErrorCodesTemplateHasNoBitErrorLink) {
    // Declared before the AppScope so that it is destroyed after it; in the other order the
    // template directory would vanish while the scope still exists.
    TemplatesWithoutErrorCodes t;
    AppScope s(t.dir.string());
    s.fake->timersCfg = storageTimers();
    Json doc = J(s.call("GET", kCtrl + "/" + kId).body);
    EXPECT_FALSE(doc["Oem"]["Kolvara"].contains("BitError"));
    const size_t before = webtest::modelCalls(*s.fake);
    EXPECT_EQ(s.call("GET", kCtrl + "/" + kId + "/BitError").status, 404);
    RfAnswer rows = s.call("GET", kCtrl + "/" + kId + "/BitError/Raid_1");
    EXPECT_EQ(rows.status, 404);
    // Here "status" is the string "404". In the monitor's refusals it is the number 404, so this
    // comparison also shows that the service itself answered.
    EXPECT_EQ(J(rows.body), Json({{"status", "404"}, {"message", "The requested URL was not found on the server."}}));
    EXPECT_EQ(webtest::modelCalls(*s.fake), before);  // nothing asked
}

// Sets two refusals side by side: the monitor's own 404, passed on, and the service's 400 for an
// invalid id, given without asking a model.
TEST(webStorage, ControllerErrorsAndInvalidIds) {
    AppScope s;
    s.fake->timersCfg = storageTimers();
    s.fake->answer = [](const FakeCall&) { return Json{{"status", 404}, {"message", "The resource does not exist."}}; };
    RfAnswer gone = s.call("GET", kCtrl + "/" + kId);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(J(gone.body), Json({{"status", 404}, {"message", "The resource does not exist."}}));
    // Counted after the 404 request, which did reach the fake; from here on the number must not
    // change.
    const size_t before = webtest::modelCalls(*s.fake);
    // The ids decode to "a b" and "x%y". The last URL has a valid controller id and a bad group
    // name, so each variable of the path must be checked, not just the first.
    for (const std::string& bad : {kCtrl + "/a%20b", kCtrl + "/a%20b/Battery", kCtrl + "/a%20b/BitError",
                                   kCtrl + "/" + kId + "/BitError/x%25y"}) {
        RfAnswer r = s.call("GET", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(J(r.body), Json({{"status", 400}, {"message", "Parameter is invalid"}})) << bad;
    }
    EXPECT_EQ(webtest::modelCalls(*s.fake), before);
    EXPECT_EQ(s.call("GET", kCtrl + "/" + kId, "bad-token").status, 401);
}

// The battery hangs below its controller, so the controller id from the URL goes to the model as
// item1, while "Id" does not take it over.
TEST(webStorage, BatteryKeepsTheTemplateId) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) {
        return c.model == "Battery" ? ok({{"Model", "CVPM02"}, {"SerialNumber", 4660}, {"CurrentCapacity", 250}})
                                    : Json{{"status", 400}, {"message", "unexpected"}};
    };
    // The request ends in a slash; the "@odata.id" expected below does not.
    RfAnswer b = s.call("GET", kCtrl + "/" + kId + "/Battery/");
    ASSERT_EQ(b.status, 200) << b.body;
    Json doc = J(b.body);
    EXPECT_EQ(doc["@odata.id"], kCtrl + "/" + kId + "/Battery");
    EXPECT_EQ(doc["Id"], "Battery");  // as the template has it
    EXPECT_EQ(doc["Name"], "Battery");
    EXPECT_EQ(doc["SerialNumber"], 4660);
    EXPECT_EQ(doc["Oem"]["Kolvara"]["CurrentCapacity"], 250);
    // The fake's answer holds no temperature, so the member must read as null.
    EXPECT_TRUE(doc["Oem"]["Kolvara"]["Temperature"].is_null());
    const FakeCall last = s.fake->calls().back();
    EXPECT_EQ(last.rqtType, "GET");
    EXPECT_FALSE(last.needList);
    EXPECT_EQ(last.item1, kId);
}

// Groups and rows come from one model. The fake tells them apart by item2, so the test also shows
// that the group name of the URL arrives there.
TEST(webStorage, PhyErrorGroupsAndRows) {
    AppScope s;
    // The second row leaves out three counters on purpose, to show what the document holds for a
    // value that the monitor did not send.
    Json rows = Json::array({{{"PhyId", 0}, {"InvalidDwordCount", 1}, {"RunningDisparityErrorCount", 2},
                              {"LossDwordSynchCount", 3}, {"PhyResetProblemCount", 4}},
                             {{"PhyId", 1}, {"InvalidDwordCount", 5}}});
    s.fake->answer = [&](const FakeCall& c) -> Json {
        // Both levels are read as lists. A null item2 asks for the group names, and a group name
        // asks for the rows of that group.
        if (c.model != "ErrorCodes" || !c.needList) return Json{{"status", 400}, {"message", "unexpected"}};
        if (c.item2.is_null()) return ok({"Raid_1", "Expander_1"});
        if (c.item2 == "Raid_1") return ok(rows);
        if (c.item2 == "Expander_1") return ok(Json::array());
        if (c.item2 == "Expander_9") return Json{{"status", 404}, {"message", "The resource does not exist."}};
        return Json{{"status", 400}, {"message", "The resource is invalid."}};
    };
    RfAnswer groups = s.call("GET", kCtrl + "/" + kId + "/BitError");
    ASSERT_EQ(groups.status, 200) << groups.body;
    Json g = J(groups.body);
    EXPECT_EQ(g["@odata.id"], kCtrl + "/" + kId + "/BitError");
    EXPECT_EQ(g["Members@odata.count"], 2);
    // The links keep the order of the model's answer.
    EXPECT_EQ(g["Members"], Json::array({{{"@odata.id", kCtrl + "/" + kId + "/BitError/Raid_1"}},
                                         {{"@odata.id", kCtrl + "/" + kId + "/BitError/Expander_1"}}}));

    RfAnswer r = s.call("GET", kCtrl + "/" + kId + "/BitError/Raid_1");
    ASSERT_EQ(r.status, 200) << r.body;
    Json doc = J(r.body);
    EXPECT_EQ(doc["@odata.id"], kCtrl + "/" + kId + "/BitError/Raid_1");
    EXPECT_EQ(doc["Id"], "Raid_1");
    EXPECT_EQ(doc["Name"], "Raid_1");
    // Asserted, not merely expected, because the lines below index both entries.
    ASSERT_EQ(doc["Items"].size(), 2u);
    EXPECT_EQ(doc["Items"][0]["PhyResetProblemCount"], 4);
    // A value the row does carry replaces the one before it: 5 here, where the first row has 1.
    EXPECT_EQ(doc["Items"][1]["InvalidDwordCount"], 5);
    EXPECT_EQ(doc["Items"][1]["PhyResetProblemCount"], 4);  // kept from the first row
    const FakeCall last = s.fake->calls().back();
    EXPECT_EQ(last.item1, kId);
    EXPECT_EQ(last.item2, "Raid_1");

    // A known group without rows gives an empty list; it is not treated as missing, unlike
    // "Expander_9" below.
    EXPECT_EQ(J(s.call("GET", kCtrl + "/" + kId + "/BitError/Expander_1").body)["Items"], Json::array());
    RfAnswer beyond = s.call("GET", kCtrl + "/" + kId + "/BitError/Expander_9");
    EXPECT_EQ(beyond.status, 404);
    EXPECT_EQ(J(beyond.body)["message"], "The resource does not exist.");
    RfAnswer invalid = s.call("GET", kCtrl + "/" + kId + "/BitError/Other");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(J(invalid.body)["message"], "The resource is invalid.");

    // No groups for a controller on a root bus: an empty list still answers.
    s.fake->answer = [](const FakeCall&) { return ok(Json::array()); };
    // The controller document offers no link to this URL for such an id, but a client that asks
    // for it directly still gets a list.
    Json empty = J(s.call("GET", kCtrl + "/" + kRootBusId + "/BitError").body);
    EXPECT_EQ(empty["Members@odata.count"], 0);
}

// A volume names its drives by span; the document has one flat array of links. The test changes
// the spans between requests to cover several spans, an empty one and none.
TEST(webStorage, VolumeListAndVolumeLinksToItsDrives) {
    AppScope s;
    const std::string vols = kSto + "/1/Volumes";
    const std::string drives = kSto + "/1/Drives/";
    // Gives "RAID_0000:3a:02.0_0000:3b:00.0_Volume1".
    const std::string id = "RAID_" + kId + "_Volume1";
    // Shared between the fake, which reads it by reference at each call, and the `links` helper,
    // which sets it.
    Json spans;
    s.fake->answer = [&](const FakeCall& c) -> Json {
        if (c.model != "Volumes") return Json{{"status", 400}, {"message", "unexpected"}};
        if (c.needList) return ok({id, "RAID_0000:00:00.0_SOFTRAID_md127"});
        if (c.item1 != id) return Json{{"status", 404}, {"message", "The resource does not exist."}};
        return ok({{"Raid", "RAID10"}, {"SpanList", spans}});
    };
    Json list = J(s.call("GET", vols).body);
    EXPECT_EQ(list["Members@odata.count"], 2);
    EXPECT_EQ(list["Members"][1]["@odata.id"], vols + "/RAID_0000:00:00.0_SOFTRAID_md127");

    // Sets the spans, then asks for the volume; the assignment has to come first because the fake
    // reads them while it answers. Id and own link are checked on each use, since they may not
    // depend on the spans.
    auto links = [&](const Json& spanList) {
        spans = spanList;
        RfAnswer r = s.call("GET", vols + "/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        Json doc = J(r.body);
        EXPECT_EQ(doc["Id"], id);
        EXPECT_EQ(doc["@odata.id"], vols + "/" + id);
        return doc["Links"]["Drives"];
    };
    // Two spans of two drives: four links in span order (a drive in two spans twice).
    EXPECT_EQ(links(J(R"([{"SpanID": 0, "PhyDiskList": ["A", "B"]}, {"SpanID": 1, "PhyDiskList": ["C", "A"]}])")),
              Json::array({{{"@odata.id", drives + "A"}}, {{"@odata.id", drives + "B"}},
                           {{"@odata.id", drives + "C"}}, {{"@odata.id", drives + "A"}}}));
    // The first span lists nothing: the second span's drive fills the first entry.
    EXPECT_EQ(links(J(R"([{"PhyDiskList": []}, {"PhyDiskList": ["C"]}])")),
              Json::array({{{"@odata.id", drives + "C"}}}));
    // No span: one entry without a link.
    EXPECT_EQ(links(Json::array()), Json::array({Json::object()}));

    // A well-formed id that differs from `id` in its last digit: the fake does not know it, and
    // its 404 is passed on.
    RfAnswer gone = s.call("GET", vols + "/RAID_" + kId + "_Volume9");
    EXPECT_EQ(gone.status, 404);
    // Counted after the unknown volume, whose read did reach the fake, so the comparison below
    // covers the invalid id alone.
    const size_t before = webtest::modelCalls(*s.fake);
    EXPECT_EQ(s.call("GET", vols + "/a%20b").status, 400);
    EXPECT_EQ(webtest::modelCalls(*s.fake), before);
}
