// The firmware and software inventory and the update progress, read through
// the engine as the Redfish service reads them.
#include "tests/unit/inventory/InventoryFixture.h"

using namespace invtest;
namespace fs = std::filesystem;

namespace {

// Tests that put port attributes, agent data, component scripts and configuration text in place
// with the fixture's helpers, then ask for a member list with list() or one member with item() and
// compare the JSON answers. Member ids tie the two together: a listed name such as "Nic_" plus a
// port id is what item() takes back. Some settings are also asked for directly from the static
// UpgradeResource functions, which must agree with the item() answer. That class keeps state
// across calls, so tests that change the configuration file reset it or check when the file is
// read again. The last test leaves the fixture out and checks the configuration files in the
// source tree.
const std::string kPortA0 = "0000:3a:00.0_0000:3b:00.0";
const std::string kPortA1 = "0000:3a:00.0_0000:3b:00.1";
const std::string kPortB = "0000:80:00.0_0000:81:00.0";

// Common start for the tests: kExampleCfg as configuration and three ports on two adapters. The
// expected lists and counts below rest on this set, so one more port or class here changes them.
class inventoryModels : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        config(kExampleCfg);
        // The ports differ in their PCI ids on purpose: kPortA0 has all four, kPortA1 has none and
        // kPortB has only VendorID. The SoftwareId checks need one port of each kind.
        port(kPortA0, {{"FirmwareVersion", "9.20"}, {"DriverName", "i40e"}, {"DriverVersion", "2.22.18"},
                       {"VendorID", "0x8086"}, {"DeviceID", "0x1572"}, {"SubsystemVendorID", "0x8086"},
                       {"SubsystemDeviceID", "0x0001"}});
        port(kPortA1, {{"FirmwareVersion", "9.20"}, {"DriverName", "i40e"}, {"DriverVersion", "2.22.18"}});
        port(kPortB, {{"FirmwareVersion", "1.0"}, {"DriverName", "ixgbe"}, {"VendorID", "0x8086"}});
    }
    // Gives the list itself on success, the text of a refusal on failure, and null if the answer
    // has no "message", so a comparison with an array fails cleanly in the last two cases.
    static Json ids(const Json& answer) { return answer.value("message", Json()); }
};

}  // namespace

TEST_F(inventoryModels, CollectionListsEachModelOnceAndOneMemberPerRootPort) {
    // The agent reports an (empty) driver list: its driver is listed.
    const Json expected = Json::array({"Olvu", "Olvu_Driver", "Nic_" + kPortA0, "Nic_" + kPortB});
    // Three ports give two Nic members. kPortA0 and kPortA1 share the root port before the
    // underscore, 0000:3a:00.0, so the first port stands for both; kPortB sits behind
    // 0000:80:00.0. The comparison also fixes the order: agent, its driver, then adapters.
    EXPECT_EQ(ids(list("FirmwareInventory")), expected);
    EXPECT_EQ(ids(list("SoftwareInventory")), expected);
    // The second port of the first adapter is not listed but can be read.
    Json a1 = item("FirmwareInventory", "Nic_" + kPortA1);
    // The status is asserted first because a refusal carries a text as message, which cannot be
    // indexed by "Version" below.
    ASSERT_EQ(a1["status"], 200) << a1.dump();
    EXPECT_EQ(a1["message"]["Version"], "9.20");

    // Without a driver list the agent's driver is not listed.
    agent({{"FirmwareVersion", "3.1.0"}});
    EXPECT_EQ(ids(list("FirmwareInventory")), Json::array({"Olvu", "Nic_" + kPortA0, "Nic_" + kPortB}));
}

TEST_F(inventoryModels, FirmwareMemberOfAnAdapterIsNamedNicAndCarriesItsPciIds) {
    Json a = item("FirmwareInventory", "Nic_" + kPortA0);
    ASSERT_EQ(a["status"], 200) << a.dump();
    // A reference into a, so a has to stay alive and unchanged while m is in use.
    const Json& m = a["message"];
    EXPECT_EQ(m["Name"], "NIC");
    EXPECT_EQ(m["Version"], "9.20");
    // The order is VendorID, DeviceID, SubsystemVendorID, SubsystemDeviceID, joined by dots after
    // the prefix: 0x8086, 0x1572, 0x8086, 0x0001.
    EXPECT_EQ(m["SoftwareId"], "PCIeFW-0x8086.0x1572.0x8086.0x0001");
    EXPECT_TRUE(m["Status"].is_null());
    // Internal fields never reach the answer.
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_FALSE(it.key().starts_with("_local")) << it.key();

    // One member id read through both inventories, with the SoftwareId expected from each.
    struct Case {
        std::string id;
        std::string firmwareId;
        std::string softwareId;
    };
    // Only VendorID decides between the two forms: with it, absent ids become None; without it,
    // the member id follows the prefix. Olvu has the prefix in the firmware inventory only.
    for (const Case& c : std::vector<Case>{
             // VendorID set, the other three unset: written None.
             {"Nic_" + kPortB, "PCIeFW-0x8086.None.None.None", "PCIeDriver-0x8086.None.None.None"},
             // No VendorID: the member id.
             {"Nic_" + kPortA1, "PCIeFW-Nic_" + kPortA1, "PCIeDriver-Nic_" + kPortA1},
             {"Olvu", "PCIeFW-Olvu", "Olvu"},
         }) {
        EXPECT_EQ(item("FirmwareInventory", c.id)["message"]["SoftwareId"], c.firmwareId) << c.id;
        EXPECT_EQ(item("SoftwareInventory", c.id)["message"]["SoftwareId"], c.softwareId) << c.id;
    }
    // The software inventory's rules: the model's rules after the section's.
    Json sw = item("SoftwareInventory", "Nic_" + kPortA0)["message"];
    // The same member id as above now answers with driver data: the name comes from DriverName
    // instead of the fixed "NIC", and the version from DriverVersion instead of FirmwareVersion.
    EXPECT_EQ(sw["Name"], "i40e");
    EXPECT_EQ(sw["Version"], "2.22.18");
    EXPECT_EQ(item("SoftwareInventory", "Olvu")["message"]["Version"], "3.1.0");
    EXPECT_EQ(item("SoftwareInventory", "Olvu")["message"]["Name"], "Olvu");
}

TEST_F(inventoryModels, AgentDriverMember) {
    // Listed with an empty driver list, but not readable.
    Json empty = item("SoftwareInventory", "Olvu_Driver");
    // The whole answer is compared, so an additional key would fail the test too.
    EXPECT_EQ(empty, (Json{{"status", 404}, {"message", "The resource does not exist."}}));

    // One driver entry is enough to make the member readable; its DriverVersion is the value
    // expected below.
    agent({{"FirmwareVersion", "3.1.0"},
           {"DriverInfo", Json::array({{{"ID", 1}, {"DriverName", "hostlink_drv"}, {"DriverVersion", "1.2.3"}}})},
           {"VendorID", "0x19e5"}});
    // The text after "Olvu_" does not select a driver: "Olvu_anything" gets the same answer as
    // "Olvu_Driver". The name in the answer is the fixed "Olvu_Driver", not the entry's DriverName
    // "hostlink_drv".
    for (const char* id : {"Olvu_Driver", "Olvu_anything"}) {
        Json d = item("SoftwareInventory", id);
        ASSERT_EQ(d["status"], 200) << id << d.dump();
        EXPECT_EQ(d["message"]["Name"], "Olvu_Driver");
        EXPECT_EQ(d["message"]["Version"], "1.2.3");
    }
}

TEST_F(inventoryModels, UnknownMembersAre404) {
    // Installed so that "Tool" below is the name of an existing component and is still refused as
    // a member id.
    installComponent("Tool", "echo 'Name: Tool'\n");
    // Covers an empty id, a class name alone and with an address, a bare component name, a
    // Software_ id without component, and a well-formed Nic id whose port was not set up.
    for (const char* id : {"", "Gpu", "Gpu_0000:01:00.0", "Tool", "Software_Other", "Nic_0000:99:00.0_0000:9a:00.0"}) {
        Json r = item("FirmwareInventory", id);
        EXPECT_EQ(r["status"], 404) << id << r.dump();
    }
    // An id that is not a string is answered as an unknown member and does not end in an
    // exception.
    EXPECT_EQ(item("FirmwareInventory", 5)["status"], 404);
    // "x" is refused here, while the progress test below gets an answer for "7", a number without
    // a record.
    EXPECT_EQ(item("StatusInquiry", "x")["status"], 404);
}

TEST_F(inventoryModels, InstalledComponentIsListedAndReadFromItsScript) {
    // Installed the way a software package installs it.
    installComponent("Demo Tool", "case \"$1\" in show_info)\n"
                                  "  echo 'Name: Demo Tool'\n  echo 'Description: A tool'\n"
                                  "  echo 'Version: Version: 1.0.3 '\n  echo 'Name: second';;\n"
                                  "*) exit 1;; esac\n");
    Json l = ids(list("SoftwareInventory"));
    // back() on an empty array is undefined, hence the assertion before it.
    ASSERT_FALSE(l.empty());
    // The blank in "Demo Tool" becomes an underscore in the member id, and the component comes
    // after the configured members.
    EXPECT_EQ(l.back(), "Software_Demo_Tool");

    Json m = item("SoftwareInventory", "Software_Demo_Tool");
    ASSERT_EQ(m["status"], 200) << m.dump();
    // The first "Name" line wins over the later "Name: second", and the blank is kept here, unlike
    // in the id.
    EXPECT_EQ(m["message"]["Name"], "Demo Tool");
    EXPECT_EQ(m["message"]["Description"], "A tool");
    // From "Version: Version: 1.0.3 " both the repeated label and the trailing blank are removed.
    EXPECT_EQ(m["message"]["Version"], "1.0.3");
    EXPECT_EQ(m["message"]["Status"], "Enabled");
    // The SoftwareId is the member id without its "Software_" prefix.
    EXPECT_EQ(m["message"]["SoftwareId"], "Demo_Tool");
    // The bare component name is no member.
    EXPECT_EQ(item("SoftwareInventory", "Demo_Tool")["status"], 404);
    // The firmware inventory lists the "Firmware" components only.
    EXPECT_EQ(ids(list("FirmwareInventory")).size(), 4u);
}

TEST_F(inventoryModels, ScriptOutcomesDecideTheMembers) {
    // One component for each outcome: exit 2, exit 127, another failure, and success with
    // incomplete output. They are installed in the order in which the lists below expect them.
    installComponent("Gone", "exit 2\n");
    installComponent("Absent", "exit 127\n");
    installComponent("Broken", "echo oops; exit 3\n");
    installComponent("NoVersion", "echo 'Name: nv'\n");

    // The checks on the script files and the ini file further down look at the state after this
    // listing, so it has to come before them.
    Json l = ids(list("SoftwareInventory"));
    Json tail = Json::array();
    // Keeps only the component members, so the result does not depend on the configured classes
    // and ports. Broken stays listed although its script fails.
    for (const auto& id : l)
        if (id.get<std::string>().starts_with("Software_")) tail.push_back(id);
    EXPECT_EQ(tail, Json::array({"Software_Broken", "Software_NoVersion"}));

    // Exit 2: the script and the list entry are gone; exit 127 only hides.
    EXPECT_FALSE(fs::exists(ExternalResource::scriptPath("Gone")));
    // Absent keeps its script and its entry, so a later exit code other than 127 can bring it back
    // into the list.
    EXPECT_TRUE(fs::exists(ExternalResource::scriptPath("Absent")));
    EXPECT_EQ(text::jsonLoads(read("config/exresource/ExternalResource.ini")).value()["Software"],
              Json::array({"Absent", "Broken", "NoVersion"}));

    // The listed failure is refused on read with the failure text, as 400.
    Json broken = item("SoftwareInventory", "Software_Broken");
    // A script failure is 400, which sets it apart from the 404 of a component that is not there.
    EXPECT_EQ(broken["status"], 400);
    // The text holds the command as a list, then the exit code and the output. The script's "oops"
    // arrives without the newline that echo adds.
    EXPECT_EQ(broken["message"], "Failed to execute command:['" + ExternalResource::scriptPath("Broken") +
                                     "', 'show_info'], result:[3, 'oops'].");
    Json absent = item("SoftwareInventory", "Software_Absent");
    // Absent is hidden from the list, but reading it by id still runs its script and explains the
    // 404 with the exit code.
    EXPECT_EQ(absent["status"], 404);
    EXPECT_EQ(absent["message"],
              "['" + ExternalResource::scriptPath("Absent") + "', 'show_info'] return 127, Absent is not installed.");
    Json nv = item("SoftwareInventory", "Software_NoVersion");
    ASSERT_EQ(nv["status"], 200);
    // A line the script does not print leaves its attribute null; the read itself succeeds.
    EXPECT_TRUE(nv["message"]["Version"].is_null());
    EXPECT_EQ(nv["message"]["Name"], "nv");

    // The list of known software keeps names whose scripts are gone.
    fs::remove(ExternalResource::scriptPath("NoVersion"));
    // "getSoftwareList" is a query in place of a member id. It answers with class names and
    // component names without prefix, "Nic" once for both adapters, whatever the scripts report.
    Json known = item("SoftwareInventory", "getSoftwareList");
    ASSERT_EQ(known["status"], 200);
    EXPECT_EQ(known["message"]["resourceList"], Json::array({"Olvu", "Nic", "Absent", "Broken", "NoVersion"}));
    // The static call gives the same names as a pair of status and payload, without the
    // "resourceList" key around them.
    EXPECT_EQ(::UpgradeResource::askSoftwareList(),
              Json::array({200, Json::array({"Olvu", "Nic", "Absent", "Broken", "NoVersion"})}));
    Json missing = item("SoftwareInventory", "Software_NoVersion");
    // The same id answered 200 a few lines up. With the script removed the read is 404, and the
    // text names the path rather than an exit code.
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["message"], ExternalResource::scriptPath("NoVersion") + " does not exist.");
}

TEST_F(inventoryModels, AsyncMaxNumFromTheConfiguration) {
    // pairAnswer is a pair of status and payload: the number on 200, the refusal text otherwise.
    // It serves for the static call and for the item read.
    struct Case {
        const char* file;  // nullptr: no file
        Json pairAnswer;
    };
    // Zero is accepted, so the value must not be tested by truth. The string "4", the fraction 2.5
    // and true are refused by type, even where they could be converted to an integer.
    const std::vector<Case> cases = {
        {R"({"AsyncMaxNum": 4})", Json::array({200, 4})},
        {R"({"AsyncMaxNum": 0})", Json::array({200, 0})},
        {R"({"Software": {"rules": {}, "classes": {}}})",
         Json::array({400, "UpgradeResource.ini has not configed AsyncMaxNum."})},
        {R"({"AsyncMaxNum": "4"})", Json::array({400, "AsyncMaxNum is not integer."})},
        {R"({"AsyncMaxNum": 2.5})", Json::array({400, "AsyncMaxNum is not integer."})},
        {R"({"AsyncMaxNum": true})", Json::array({400, "AsyncMaxNum is not integer."})},
        {nullptr, Json::array({400, "Please init cfg first."})},
    };
    for (const Case& c : cases) {
        ::UpgradeResource::resetForTest();
        // SetUp and the previous case both leave a file behind. Without the removal the nullptr
        // case would read that file and not get "Please init cfg first.".
        fs::remove(path("lib/Linux/config/UpgradeResource.ini"));
        if (c.file) config(c.file);
        // A std::string must not be built from a null pointer, so the case without file gets a
        // label of its own.
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(::UpgradeResource::askAsyncMaxNum(), c.pairAnswer) << label;
        Json r = item("SoftwareInventory", "getAsyncMaxNum");
        EXPECT_EQ(r["status"], c.pairAnswer[0]) << label;
        // On success the number sits under "asyncMaxNum" in an object; on failure the message is
        // the text itself.
        if (c.pairAnswer[0] == 200) {
            EXPECT_EQ(r["message"]["asyncMaxNum"], c.pairAnswer[1]) << label;
        } else {
            EXPECT_EQ(r["message"], c.pairAnswer[1]) << label;
        }
    }
}

TEST_F(inventoryModels, MissingAndBrokenConfiguration) {
    ::UpgradeResource::resetForTest();
    fs::remove(path("lib/Linux/config/UpgradeResource.ini"));
    // Without a file the inventory counts as empty, not as failed: 200 with an empty array, and
    // 404 for a single member.
    EXPECT_EQ(list("FirmwareInventory"), (Json{{"status", 200}, {"message", Json::array()}}));
    EXPECT_EQ(item("SoftwareInventory", "Olvu")["status"], 404);

    // Not JSON: every read fails with 500 and the file is read again.
    config("{not json");
    EXPECT_EQ(list("FirmwareInventory")["status"], 500);
    EXPECT_EQ(item("SoftwareInventory", "getAsyncMaxNum")["status"], 500);
    // The first element of the pair is the status; the text after it is left open.
    EXPECT_EQ(::UpgradeResource::askAsyncMaxNum()[0], 500);
    // There is no reset before this write. The next listing returns four members, which shows that
    // a failed read is not remembered.
    config(kExampleCfg);
    EXPECT_EQ(list("FirmwareInventory")["message"].size(), 4u);

    // A section without "classes" fails that inventory only.
    ::UpgradeResource::resetForTest();
    // "Firmware" has no "classes" key while "Software" names just Olvu, so the two listings can be
    // told apart by their outcome.
    config(R"({"Firmware": {"rules": {}}, "Software": {"rules": {}, "classes": {"Olvu": {}}}})");
    EXPECT_EQ(list("FirmwareInventory")["status"], 500);
    EXPECT_EQ(list("SoftwareInventory")["message"], Json::array({"Olvu", "Olvu_Driver"}));
}

TEST_F(inventoryModels, ProgressIsTheSimpleUpdateSlot) {
    // A null id asks for the SimpleUpdate slot. With no update running it reads "done", and the
    // other five attributes are null.
    Json idle = item("StatusInquiry", nullptr);
    EXPECT_EQ(idle, (Json{{"status", 200},
                          {"message", {{"Object", nullptr}, {"Type", nullptr}, {"Status", "done"}, {"Progress", nullptr},
                                       {"Message", nullptr}, {"Log", nullptr}}}}));
    // The 0 given to these three setters is the task id of that slot, which is why the read with a
    // null id shows the values.
    UpgradeStatus::setObjectAndType("drv.zip", "Driver", 0);
    UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, 0);
    // The progress "40.5" is read back as "40": the fraction is cut off and the value stays a
    // string.
    UpgradeStatus::setProgressInfo(0, "40.5", "Installing", Json::array({"step 1", "step 2"}));
    Json busy = item("StatusInquiry", nullptr)["message"];
    EXPECT_EQ(busy, (Json{{"Object", "drv.zip"}, {"Type", "Driver"}, {"Status", "upgrading"}, {"Progress", "40"},
                          {"Message", "Installing"}, {"Log", Json::array({"step 1", "step 2"})}}));
    // Another task id without record: all six unset.
    Json other = item("StatusInquiry", "7")["message"];
    EXPECT_TRUE(other["Status"].is_null());
}

// Needs no fixture, as it reads the files in the source tree. It guards against a class being
// named in the configuration without an entry in the class map.
TEST(inventoryShipped, ConfigurationNamesModelsOfTheShippedMap) {
    const fs::path src(OLVU_SOURCE_DIR);
    // value() throws if the text could not be parsed, so a malformed file fails the test at this
    // point.
    Json cfg = text::jsonLoads(readFile(src / ::UpgradeResource::CFG_FILE)).value();
    Json classMap = text::jsonLoads(readFile(src / "config/ClassMap.ini")).value();
    EXPECT_TRUE(cfg["AsyncMaxNum"].is_number_integer());
    for (const char* type : {"Firmware", "Software"}) {
        ASSERT_TRUE(cfg[type]["rules"].is_object()) << type;
        // empty() is also true for null, so a section without "classes" fails here and the loop
        // below cannot pass by having nothing to visit.
        ASSERT_FALSE(cfg[type]["classes"].empty()) << type;
        for (auto it = cfg[type]["classes"].begin(); it != cfg[type]["classes"].end(); ++it)
            EXPECT_TRUE(classMap.contains(it.key())) << type << " names " << it.key();
    }
    // The three models that the routes ask for by name need entries in the map as well.
    for (const char* model : {"FirmwareInventory", "SoftwareInventory", "StatusInquiry"})
        EXPECT_TRUE(classMap.contains(model)) << model;
}
