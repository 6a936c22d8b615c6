// The resource template tree: every node loads, carries what its routes rely
// on, and the vendor word is rewritten once at load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "lib/common/text/JsonText.h"
#include "tests/support/RedfishSchemaCheck.h"
#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/UserChild.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"

namespace fs = std::filesystem;

namespace {

// The vendor word is held in state shared by every tree in the process, so it is reset on both
// sides of a test: before, so that no earlier test's word is used, and after, so that this test's
// word is not passed on. The destructor's reset runs before the FakeBackendScope base is torn
// down.
struct TreeScope : FakeBackendScope {
    TreeScope() { RfResource::resetVendorForTest(); }
    ~TreeScope() { RfResource::resetVendorForTest(); }
};

// Every node of the tree below `node`, by directory.
void collect(const RfResource& node, std::map<std::string, const RfResource*>& out) {
    // The map holds plain pointers into the tree, so the root must outlive it. Two nodes with the
    // same relDir() would share one entry, the later one winning, and the node count checked below
    // would then come out short.
    out[node.relDir()] = &node;
    for (const auto& [name, child] : node.children()) {
        collect(*child, out);
    }
}

// Every "@odata.id" value of a document.
void links(const Json& doc, std::vector<std::string>& out) {
    // The document's own "@odata.id" is collected along with the links to others, so callers that
    // want only outgoing links must filter it. Every value is descended into; a string or number
    // is neither object nor array and ends the recursion there.
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (it.key() == "@odata.id" && it->is_string()) out.push_back(it->get<std::string>());
            links(*it, out);
        }
    } else if (doc.is_array()) {
        for (const auto& e : doc) links(e, out);
    }
}

// Once a member is missing, the node stays null for the remaining names, so a broken path yields
// nullptr instead of a crash. An empty list yields the root itself.
const RfResource* path(const RfResource& root, std::initializer_list<const char*> members) {
    const RfResource* node = &root;
    for (const char* m : members) {
        node = node ? node->child(m) : nullptr;
    }
    return node;
}

// Gives a test its own copy that it may damage, since kShippedTemplates is read by the other tests
// too. The process id keeps test processes running side by side apart, and leftovers under the
// same name are removed before copying. The caller removes the directory when done.
fs::path copyTree(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("olvu-web-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::copy(kShippedTemplates, dir, fs::copy_options::recursive);
    return dir;
}

}  // namespace

// Loads the shipped tree once and checks it from several sides: the number of nodes, the members
// each kind of template must have, the placeholders in its links, and the member names that lead
// to the nodes. A template added or removed changes the count below, and one with a route normally
// needs a row in the rules table.
TEST(webTemplateTree, WholeTreeLoadsWithRequiredMembers) {
    TreeScope scope;
    auto versions = RfResource::loadVersions(kShippedTemplates);
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    ASSERT_TRUE(versions->hasDocument());
    std::map<std::string, const RfResource*> nodes;
    collect(*root, nodes);
    // The versions node is loaded on its own and is not below the service root, so it is added by
    // hand: 84 nodes in the map plus 1 gives 85.
    EXPECT_EQ(nodes.size() + 1, 85u);
    for (const auto& [dir, node] : nodes) {
        EXPECT_TRUE(node->hasDocument()) << dir;
    }
    // The vendor is asked once while it is known.
    EXPECT_EQ(scope.fake->count("getVendorInfo"), 2u);  // JSON nodes and the metadata node

    const std::string prefix = "/redfish/v1/_SoftwareName/_SoftwareID";
    // The shape decides which placeholders a template must hold. A COLLECTION has a count and
    // exactly one sample member whose link contains entityID; an ITEM has an Id and oDataID in its
    // own link; a TWO_LEVEL item needs both oDataPrefixID and oDataID there, as it sits below
    // another item. For OTHER only the link keys are checked. The text oDataPrefixID does not
    // contain oDataID, so the two searches are independent.
    enum Shape { COLLECTION, ITEM, TWO_LEVEL, OTHER };
    struct Rule {
        const char* dir;
        Shape shape;
        std::vector<const char*> linkKeys;  // top-level links the routes use
    };
    // These are keys of the nodes map, so they are written as relDir() gives them, without a
    // leading slash. For example, E + "/ethX/VLANs/1" is
    // "redfish/v1/Systems/1/EthernetInterfaces/ethX/VLANs/1", a TWO_LEVEL node because both the
    // interface and the VLAN vary.
    const std::string S = "redfish/v1/Systems/1";
    const std::string E = S + "/EthernetInterfaces";
    const std::string T = S + "/Storage/1";
    const std::vector<std::pair<std::string, Rule>> rules = {
        {S, {"", OTHER, {"EthernetInterfaces", "Processors", "Memory", "GPUs", "NPUs", "InfiniBands"}}},
        {E, {"", COLLECTION, {"Team", "Bridge"}}},
        {E + "/ethX", {"", ITEM, {"VLANs", "Statistics", "Sff", "OAM"}}},
        {E + "/ethX/VLANs", {"", COLLECTION, {}}},
        {E + "/ethX/VLANs/1", {"", TWO_LEVEL, {"Statistics"}}},
        {E + "/ethX/VLANs/1/Statistics", {"", TWO_LEVEL, {}}},
        {E + "/ethX/Statistics", {"", ITEM, {}}},
        {E + "/ethX/Sff", {"", ITEM, {"Diagnostic"}}},
        {E + "/ethX/Sff/Diagnostic", {"", ITEM, {}}},
        {E + "/ethX/OAM", {"", OTHER, {"Statistics"}}},
        {E + "/Team", {"", COLLECTION, {}}},
        {E + "/Team/1", {"", ITEM, {"VLANs", "Statistics"}}},
        {E + "/Team/1/VLANs", {"", COLLECTION, {}}},
        {E + "/Team/1/VLANs/1", {"", TWO_LEVEL, {"Statistics"}}},
        {E + "/Team/1/VLANs/1/Statistics", {"", TWO_LEVEL, {}}},
        {E + "/Team/1/Statistics", {"", ITEM, {}}},
        {E + "/Bridge", {"", COLLECTION, {}}},
        {E + "/Bridge/1", {"", ITEM, {"VLANs", "Statistics"}}},
        {E + "/Bridge/1/VLANs", {"", COLLECTION, {}}},
        {E + "/Bridge/1/VLANs/1", {"", TWO_LEVEL, {"Statistics"}}},
        {E + "/Bridge/1/VLANs/1/Statistics", {"", TWO_LEVEL, {}}},
        {E + "/Bridge/1/Statistics", {"", ITEM, {}}},
        {T, {"", OTHER, {"StorageControllers", "Volumes", "Drives", "FC", "FCoE", "iSCSI", "PCIE_SSD"}}},
        {T + "/StorageControllers", {"", COLLECTION, {}}},
        {T + "/StorageControllers/1", {"", ITEM, {}}},
        {T + "/StorageControllers/1/ErrorCodes", {"", COLLECTION, {}}},
        {T + "/Drives", {"", COLLECTION, {}}},
        {T + "/Drives/1", {"", ITEM, {"RebuildStatus"}}},
        {T + "/Volumes", {"", COLLECTION, {}}},
        {T + "/Volumes/1", {"", ITEM, {}}},
        {T + "/FC", {"", COLLECTION, {}}},          {T + "/FC/1", {"", ITEM, {}}},
        {T + "/FCoE", {"", COLLECTION, {}}},        {T + "/FCoE/1", {"", ITEM, {}}},
        {T + "/iSCSI", {"", COLLECTION, {}}},       {T + "/iSCSI/1", {"", ITEM, {}}},
        {T + "/NVME", {"", COLLECTION, {}}},        {T + "/NVME/1", {"", ITEM, {}}},
        {S + "/LogServices", {"", COLLECTION, {}}}, {S + "/LogServices/1", {"", ITEM, {}}},
        {S + "/Processors", {"", COLLECTION, {}}},  {S + "/Memory", {"", COLLECTION, {}}},
        {S + "/GPUs", {"", COLLECTION, {}}},        {S + "/GPUs/1", {"", ITEM, {"Summary"}}},
        {S + "/GPUs/1/Summary", {"", ITEM, {}}},    {S + "/NPUs", {"", COLLECTION, {}}},
        {S + "/NPUs/1", {"", ITEM, {"Summary"}}},   {S + "/NPUs/1/Summary", {"", ITEM, {}}},
        {S + "/InfiniBands", {"", COLLECTION, {}}}, {S + "/InfiniBands/ibX", {"", ITEM, {"Sff"}}},
        {S + "/InfiniBands/ibX/Sff", {"", ITEM, {"Diagnostic"}}},
        {S + "/InfiniBands/ibX/Sff/Diagnostic", {"", ITEM, {}}},
        {"redfish/v1/UpdateService/FirmwareInventory", {"", COLLECTION, {}}},
        {"redfish/v1/UpdateService/FirmwareInventory/Firmware", {"", ITEM, {}}},
        {"redfish/v1/UpdateService/SoftwareInventory", {"", COLLECTION, {}}},
        {"redfish/v1/UpdateService/SoftwareInventory/Software", {"", ITEM, {}}},
        {"redfish/v1/TaskService/Tasks", {"", COLLECTION, {}}},
        {"redfish/v1/TaskService/Tasks/TaskId", {"", ITEM, {}}},
    };
    for (const auto& [dir, rule] : rules) {
        // The check has to come before nodes[dir]: operator[] on a missing key would insert a null
        // pointer, which the next line would dereference.
        ASSERT_TRUE(nodes.count(dir)) << dir;
        Json doc = nodes[dir]->getResourceStr();
        // A template without "@odata.id" gives an empty string here, so the searches below fail as
        // ordinary expectations instead of throwing.
        std::string self = doc.value("@odata.id", "");
        switch (rule.shape) {
            case COLLECTION:
                EXPECT_TRUE(doc.contains("Members@odata.count")) << dir;
                // This one is an ASSERT because the next line indexes element 0, which must exist.
                ASSERT_TRUE(doc["Members"].is_array() && doc["Members"].size() == 1) << dir;
                EXPECT_NE(doc["Members"][0].value("@odata.id", "").find("entityID"), std::string::npos) << dir;
                break;
            case ITEM:
                EXPECT_TRUE(doc.contains("Id")) << dir;
                EXPECT_NE(self.find("oDataID"), std::string::npos) << dir;
                break;
            case TWO_LEVEL:
                EXPECT_TRUE(doc.contains("Id")) << dir;
                EXPECT_NE(self.find("oDataPrefixID"), std::string::npos) << dir;
                EXPECT_NE(self.find("oDataID"), std::string::npos) << dir;
                break;
            case OTHER:
                break;
        }
        for (const char* key : rule.linkKeys) {
            // The link must be an object holding "@odata.id"; a bare string or an array under the
            // key does not pass.
            EXPECT_TRUE(doc.contains(key) && doc[key].contains("@odata.id")) << dir << " " << key;
        }
    }
    // Sub-resource links of items carry the item's id placeholder.
    for (const char* dir : {"ethX", "Team/1", "Bridge/1"}) {
        Json doc = nodes[E + "/" + dir]->getResourceStr();
        EXPECT_NE(doc["VLANs"]["@odata.id"].get<std::string>().find("entityID"), std::string::npos) << dir;
    }
    // The table has already required entityID in this member link. A VLAN's link must name its
    // interface as well, so the second placeholder is checked here.
    EXPECT_NE(nodes[E + "/ethX/VLANs"]->getResourceStr()["Members"][0]["@odata.id"].get<std::string>().find(
                  "oDataPrefixID"),
              std::string::npos);
    // OAM is listed as OTHER, so the table says nothing about its own link. That link holds the
    // literal text ethX where the items above hold a placeholder.
    EXPECT_NE(nodes[E + "/ethX/OAM"]->getResourceStr()["@odata.id"].get<std::string>().find("ethX"),
              std::string::npos);
    Json ctrl = nodes[T + "/StorageControllers/1"]->getResourceStr();
    EXPECT_NE(ctrl["Battery"][0]["@odata.id"].get<std::string>().find("entityID"), std::string::npos);
    EXPECT_NE(ctrl["Oem"]["Kolvara"]["BitError"]["@odata.id"].get<std::string>().find("entityID"), std::string::npos);
    Json drive = nodes[T + "/Drives/1"]->getResourceStr();
    EXPECT_TRUE(drive["SMARTInfo"].contains("SAS_SmartInfo") && drive["SMARTInfo"].contains("SATA_SmartInfo"));
    Json vol = nodes[T + "/Volumes/1"]->getResourceStr();
    EXPECT_NE(vol["Links"]["Drives"][0]["@odata.id"].get<std::string>().find("entityID"), std::string::npos);
    Json phy = nodes[T + "/StorageControllers/1/ErrorCodes/phyerror"]->getResourceStr();
    EXPECT_EQ(phy["Items"].size(), 1u);
    Json log1 = nodes[S + "/LogServices/1"]->getResourceStr();
    EXPECT_NE(log1["Actions"]["Oem"]["Kolvara"]["#LogService.CollectLog"]["target"].get<std::string>().find("oDataID"),
              std::string::npos);
    Json wd = nodes["redfish/v1/Managers/Olvu/WatchDog"]->getResourceStr();
    for (const char* k : {"Enable", "FeedTime", "TimeOut"}) EXPECT_TRUE(wd.contains(k)) << k;
    // Model answer members the fills rely on.
    Json sys = nodes[S]->getResourceStr();
    // Each key starts from a fresh copy because replaceKV works on the document it is given. The
    // value put in is the whole of sys, which holds the same keys again, so with a shared probe an
    // earlier replacement could make a later key appear to be found.
    for (const char* k : {"HostName", "UUID", "Domain", "OSVersion", "KernelVersion", "Vendor", "Arch"}) {
        Json probe = sys;
        EXPECT_TRUE(RedfishGlobals::replaceKV(probe, k, sys)) << k;  // found at any depth
    }
    Json mem = nodes[S + "/Memory/1"]->getResourceStr();
    // Unlike the system's keys above, these must stand at the top level of the document, since
    // contains() does not look deeper.
    for (const char* k : {"CapacityMiB", "MemoryDeviceType", "OperatingSpeedMhz", "VolatileRegionSizeLimitMiB"}) {
        EXPECT_TRUE(mem.contains(k)) << k;
    }
    // Every link is written under the plug-in placeholder.
    for (const auto& [dir, node] : nodes) {
        // The raw node is XML text and has no JSON to walk; the odata document is left out of this
        // rule as well.
        if (node->isRaw() || dir == "redfish/v1/odata") continue;
        std::vector<std::string> all;
        links(node->getResourceStr(), all);
        for (const auto& l : all) {
            // The service root's own address is the one link allowed without the placeholders, and
            // only in the root's document.
            if (dir == "redfish/v1" && l == "/redfish/v1/") continue;
            // rfind with position 0 tests for a prefix:
            // "/redfish/v1/_SoftwareName/_SoftwareID/Systems" gives 0 and passes, while
            // "/redfish/v1/Systems" gives npos and fails.
            EXPECT_EQ(l.rfind(prefix, 0), 0u) << dir << ": " << l;
        }
    }
    // The metadata document is kept as text.
    const RfResource* meta = root->child("odataMetadata");
    ASSERT_TRUE(meta && meta->isRaw());
    EXPECT_NE(meta->getResource().find("<edmx:Edmx"), std::string::npos);
    // Nodes are reached by member names; the summary nodes hang below the collections.
    EXPECT_TRUE(path(*root, {"systems", "system1", "gpuColl", "gpuSummary"}));
    EXPECT_TRUE(path(*root, {"systems", "system1", "ethernetColl", "Team", "Teams", "VLAN", "VLANEntitys",
                             "VLANEntitysStatistics"}));
    EXPECT_TRUE(path(*root, {"managers", "managerOlvu", "SummaryCfg"}));
    // at() throws for an unknown member where child() returns null, so code that uses child() has
    // to test the result.
    EXPECT_THROW(root->at("nothing"), std::out_of_range);
}

// A client reads every template as the Redfish schema of its type: DMTF
// types hold their own properties and the keys that the routes rely on,
// everything else stands under "Oem" with its type, our own types carry the
// vendor word; no template links a resource that no model serves, and the
// names that no model answers are written in.
TEST(webTemplateTree, TemplatesStayWithinTheirSchema) {
    TreeScope scope;
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    std::map<std::string, const RfResource*> nodes;
    collect(*root, nodes);
    // These are searched for anywhere in a link, so they match behind the placeholder prefix and
    // also catch links to anything below the two resources.
    const std::set<std::string> unserved = {"/Systems/1/SystemConfiguration", "/Managers/SyslogService"};
    for (const auto& [dir, node] : nodes) {
        if (node->isRaw() || dir == "redfish/v1/odata") continue;
        Json doc = node->getResourceStr();
        // ADD_FAILURE does not stop the test, so one run lists every finding of every template.
        for (const auto& f : redfishschema::findings(doc, "Kolvara")) ADD_FAILURE() << dir << ": " << f;
        std::vector<std::string> all;
        links(doc, all);
        for (const auto& l : all) {
            // A document naming itself is not a link to follow. Without this, a template for one
            // of the unserved resources would fail merely by carrying its own address.
            if (l == doc.value("@odata.id", "")) continue;
            for (const auto& u : unserved) EXPECT_EQ(l.find(u), std::string::npos) << dir << " links " << l;
        }
    }
    const std::string T = "redfish/v1/Systems/1/Storage/1";
    EXPECT_EQ(nodes[T + "/Drives/1"]->getResourceStr()["Name"], "Drive");
    EXPECT_EQ(nodes[T + "/StorageControllers/1"]->getResourceStr()["Name"], "Storage Controller");
    EXPECT_EQ(nodes[T + "/StorageControllers/1/Battery"]->getResourceStr()["Id"], "Battery");
    EXPECT_EQ(nodes[T + "/Drives/1/RebuildState"]->getResourceStr()["Id"], "RebuildState");
    Json managers = nodes["redfish/v1/Managers"]->getResourceStr();
    // Both the count and the members are written out in this template, so adding or removing a
    // manager means changing the two together.
    EXPECT_EQ(managers["Members@odata.count"], managers["Members"].size());

    // The check itself: a property outside the schema, an Oem object without
    // its type and a type of our own without the vendor word are each found.
    struct Case {
        const char* name;
        Json doc;
        size_t found;
    };
    // The found value is the exact number of findings, so a check that reports too much fails as
    // surely as one that misses something. The first two rows show the difference place makes:
    // HotspareState inside a typed Oem object gives 0, while the same key at the top of a Drive
    // gives 1.
    const std::vector<Case> cases = {
        {"DMTF type, own properties", Json::parse(R"({"@odata.type": "#Drive.v1_4_0.Drive", "Id": "1",
            "Protocol": "SAS", "RebuildStatus": {}, "Oem": {"Kolvara": {"@odata.type": "#Kolvara.v1_0_0.Drive",
            "HotspareState": null}}})"), 0},
        {"property outside the schema", Json::parse(R"({"@odata.type": "#Drive.v1_4_0.Drive", "HotspareState": 1})"),
         1},
        {"key of another type's route", Json::parse(R"({"@odata.type": "#Volume.v1_0_0.Volume", "SMARTInfo": {}})"),
         1},
        {"collection member keys", Json::parse(R"({"@odata.type": "#DriveCollection.DriveCollection",
            "Members": [], "Members@odata.count": 0, "Protocol": "SAS"})"), 1},
        {"Oem object without type", Json::parse(R"({"@odata.type": "#Memory.v1_6_0.Memory",
            "Links": {"Oem": {"Kolvara": {}}}})"), 1},
        {"vendor action outside Actions/Oem", Json::parse(R"({"@odata.type": "#UpdateService.v1_2_0.UpdateService",
            "Actions": {"#UpdateService.SimpleUpdate": {}, "#Kolvara.Effective": {}}})"), 1},
        {"own type with vendor word", Json::parse(R"({"@odata.type": "#KolvaraGPU.v1_0_0.KolvaraGPU", "BDF": 1})"),
         0},
        {"own type without vendor word", Json::parse(R"({"@odata.type": "#GPU.v1_0_0.GPU"})"), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(redfishschema::findings(c.doc, "Kolvara").size(), c.found) << c.name;
}

TEST(webTemplateTree, VendorWordRewrittenAtLoad) {
    TreeScope scope;
    // The word has to be set before the load, because the rewriting happens there and the loaded
    // documents are not changed afterwards.
    scope.fake->vendor = "Tavrin";
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    Json ctrl = path(*root, {"systems", "system1", "storageColl", "storage", "storageControllersColl",
                             "storageControllers"})
                    ->getResourceStr();
    // Here the vendor word is an object key, so the rewrite must reach keys as well as values; the
    // old key may not remain beside the new one.
    EXPECT_TRUE(ctrl["Oem"].contains("Tavrin"));
    EXPECT_FALSE(ctrl["Oem"].contains("Kolvara"));
    EXPECT_EQ(root->getResource().find("Kolvara"), std::string::npos);
    EXPECT_EQ(RfResource::vendorId(), "Tavrin");
    // Our own type names follow the vendor word.
    Json gpu = path(*root, {"systems", "system1", "gpuColl", "gpu"})->getResourceStr();
    // The word occurs twice in the type name and both places must change:
    // #KolvaraGPU.v1_0_0.KolvaraGPU becomes #TavrinGPU.v1_0_0.TavrinGPU.
    EXPECT_EQ(gpu["@odata.type"], "#TavrinGPU.v1_0_0.TavrinGPU");
    EXPECT_TRUE(redfishschema::findings(gpu, "Tavrin").empty());
}

TEST(webTemplateTree, EmptyVendorAskedAgainAndKeepsTemplates) {
    TreeScope scope;
    scope.fake->vendor = "";
    auto root = RfResource::loadServiceRoot(kShippedTemplates);
    // An empty answer is not kept as the known vendor, so nearly each of the 84 nodes asks again,
    // against 2 calls in the first test where the answer is kept. The load still succeeds, and the
    // word in the templates stays as shipped.
    EXPECT_GT(scope.fake->count("getVendorInfo"), 80u);
    EXPECT_EQ(RfResource::vendorId(), "Kolvara");
    EXPECT_NE(root->getResource().find("Kolvara"), std::string::npos);
}

// Separates what a load tolerates from what stops it. A missing index.json leaves a node without a
// document; a missing metadata file, broken JSON or an error answer from the backend throws
// std::runtime_error.
TEST(webTemplateTree, MissingDocumentsAndBadFiles) {
    TreeScope scope;
    fs::path dir = copyTree("missing");
    fs::remove(dir / "redfish/v1/Systems/1/GPUs/index.json");
    auto root = RfResource::loadServiceRoot(dir.string());
    const RfResource* gpus = path(*root, {"systems", "system1", "gpuColl"});
    ASSERT_TRUE(gpus);
    // The node itself remains, so its parent can still reach it, but it reads as JSON null and its
    // gpu child is absent. The sibling NPUs branch checked below is not affected.
    EXPECT_FALSE(gpus->hasDocument());
    EXPECT_EQ(gpus->getResource(), "null");
    EXPECT_TRUE(gpus->getResourceStr().is_null());
    EXPECT_FALSE(gpus->child("gpu"));
    EXPECT_TRUE(path(*root, {"systems", "system1", "npuColl", "npu"}));

    // The GPU document is still missing from this copy, but the load above has shown that this
    // alone does not throw, so the exception comes from the metadata file.
    fs::remove(dir / "redfish/v1/$metadata/index.xml");
    EXPECT_THROW(RfResource::loadServiceRoot(dir.string()), std::runtime_error);
    fs::remove_all(dir);

    dir = copyTree("badjson");
    // Opening the stream empties the file, and the temporary is destroyed at the end of the
    // statement, so the cut-off JSON is on disk before the load reads it.
    std::ofstream(dir / "redfish/v1/TaskService/index.json") << "{\"a\": ";
    EXPECT_THROW(RfResource::loadServiceRoot(dir.string()), std::runtime_error);
    fs::remove_all(dir);

    // The earlier loads in this test have already fetched the vendor word. Without the reset the
    // backend would not be asked again and its error answer would go unseen.
    RfResource::resetVendorForTest();
    scope.fake->vendor = Json{{"status", 400}, {"message", "Connect server failed."}};
    EXPECT_THROW(RfResource::loadServiceRoot(kShippedTemplates), std::runtime_error);
}

// A template tree as a tree installed under a umask of 077 leaves it, read by
// the service user: what that user cannot read or look at fails the load
// (and so the Redfish process's start) rather than leaving the routes
// without their documents; so does a tree that is not there.
TEST(webTemplateTree, TemplatesTheServiceUserCannotReadFailTheLoad) {
    // Only root can switch to another account, and root itself passes over the permission bits, so
    // the load has to run as the service user to meet them.
    const passwd* user = ::geteuid() == 0 ? testServiceUser() : nullptr;
    if (!user) GTEST_SKIP() << "the load as the service user needs root and its account";
    TreeScope scope;
    TempDir tmp("olvu_templates");
    // The service user must be able to enter the directory above the tree. Otherwise the readable
    // case would throw too, and the spoiled cases would throw for the wrong reason.
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
    const fs::path tree = tmp.dir() / "OlvuServerV1";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        int want;  // 0 loads, 1 throws
    } cases[] = {
        {"a readable tree", [] {}, 0},
        {"the tree's top cannot be entered", [&] { ::chmod(tree.c_str(), 0700); }, 1},
        {"a directory cannot be entered", [&] { ::chmod((tree / "redfish/v1/Systems").c_str(), 0700); }, 1},
        {"a document cannot be read", [&] { ::chmod((tree / "redfish/v1/Systems/index.json").c_str(), 0600); }, 1},
        {"no tree there", [&] { fs::remove_all(tree); }, 1},
    };
    for (const auto& c : cases) {
        // Each case starts from a new copy, since the one before may have changed modes or removed
        // the tree altogether. The spoiling is done here as root, before the child runs.
        fs::remove_all(tree);
        fs::copy(kShippedTemplates, tree, fs::copy_options::recursive);
        c.spoil();
        UserChild child(*user, [&](int) {
            try {
                // The reset makes the child load with a vendor word fetched anew. Only
                // std::runtime_error becomes 1; this includes std::filesystem::filesystem_error,
                // which derives from it.
                RfResource::resetVendorForTest();
                RfResource::loadVersions(tree.string());
                RfResource::loadServiceRoot(tree.string());
                return 0;
            } catch (const std::runtime_error&) {
                return 1;
            }
        });
        EXPECT_EQ(child.run(1), c.want) << c.name;
    }
}
