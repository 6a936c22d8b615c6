// ErrorCodes: the PHY error groups of a controller and its expanders and the
// counter rows of one group, read through the engine as lists.
#include "lib/common/raidAndDisk/ErrorCodes.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;

namespace {

Json phy(int n, int base) {
    return Json{{"ulPhyNumb", n}, {"ulInvalidDwordCount", base}, {"ulRunningDisparityErrorCount", base + 1},
                {"ulLossDwordSynchCount", base + 2}, {"ulPhyResetProblemCount", base + 3}};
}

Json row(int n, int base) {
    return Json{{"PhyId", n}, {"InvalidDwordCount", base}, {"RunningDisparityErrorCount", base + 1},
                {"LossDwordSynchCount", base + 2}, {"PhyResetProblemCount", base + 3}};
}

class raidErrorCodes : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // GTEST_SKIP leaves only the base SetUp, so the skip is checked again here; host is still
        // null then and addRaidController would dereference it.
        if (IsSkipped()) return;
        addRaidController();
        fixture = twoControllers();
        fixture["adapters"].erase(1);
        Json& a = fixture["adapters"][0];
        Json rows = Json::array();
        for (int i = 0; i < 8; ++i) rows.push_back(phy(i, i * 10));
        rows.push_back(phy(99, 1));  // past ad_phys: not a row
        a["phy"] = {{"ad_phys", 8}, {"ad_phy_errs", rows}};
        // Each expander's record below holds one PHY more than its count here (three against 2,
        // four against 3), so ignoring ex_phyNumb would show as an extra row.
        a["expanders"] = {{"ex_cnt", 2}, {"ex_phyNumb", Json::array({2, 3})}};
        a["expanderPhys"] = Json::array({{{"phy_errs", Json::array({phy(0, 100), phy(1, 110), phy(2, 120)})}},
                                         {{"phy_errs", Json::array({phy(0, 200), phy(1, 210), phy(2, 220),
                                                                    phy(3, 230)})}}});
        setFixture(fixture);
        // Extends the map set by the base SetUp instead of replacing it, because start() needs its
        // StorageControllers entry.
        Json map = LibAdapter::getOLVUClassPath();
        map["ErrorCodes"] = {{"class", "lib.common.raidAndDisk.ErrorCodes.ErrorCodes"}, {"keys", ""}};
        LibAdapter::setOLVUClassPath(map);
        ASSERT_EQ(start()["status"], 200);
    }
    Json groups(const std::string& ctrl) {
        return LibAdapter::libRESTfulGetInterface("ErrorCodes", true, ItemLevels{Json(ctrl), nullptr, nullptr, nullptr});
    }
    // The second item level selects the group; without it, as in groups(), the same list request
    // answers group names.
    Json rows(const std::string& ctrl, const std::string& group) {
        return LibAdapter::libRESTfulGetInterface("ErrorCodes", true,
                                                  ItemLevels{Json(ctrl), Json(group), nullptr, nullptr});
    }
    Json fixture;
};

}  // namespace

TEST_F(raidErrorCodes, GroupsOfTheControllerAndItsExpanders) {
    EXPECT_EQ(groups(kRaidId), Json({{"status", 200}, {"message", {"Raid_1", "Expander_1", "Expander_2"}}}));
    fixture["adapters"][0]["expanders"]["ex_cnt"] = 0;
    setFixture(fixture);
    EXPECT_EQ(groups(kRaidId)["message"], Json::array({"Raid_1"}));
    // The name is well formed, but with ex_cnt 0 there is no such expander, hence 404 and not an
    // empty list.
    EXPECT_EQ(rows(kRaidId, "Expander_1"), Json({{"status", 404}, {"message", "The resource does not exist."}}));
    // A count beyond the record's five expanders lists the five (the largest
    // count included: the list ends).
    for (unsigned long long count : {6ULL, 0xFFFFFFFFULL}) {
        fixture["adapters"][0]["expanders"]["ex_cnt"] = count;
        setFixture(fixture);
        EXPECT_EQ(groups(kRaidId)["message"],
                  Json::array({"Raid_1", "Expander_1", "Expander_2", "Expander_3", "Expander_4", "Expander_5"}))
            << count;
    }
    // An unreadable expander map leaves the controller's own group.
    fixture["adapters"][0].erase("expanders");
    setFixture(fixture);
    EXPECT_EQ(groups(kRaidId)["message"], Json::array({"Raid_1"}));
}

TEST_F(raidErrorCodes, RowsInLibraryOrder) {
    Json own = rows(kRaidId, "Raid_1");
    ASSERT_EQ(own["status"], 200);
    ASSERT_EQ(own["message"].size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(own["message"][i], row(i, i * 10));
    Json second = rows(kRaidId, "Expander_2");
    // Names count from 1 and the library from 0: Expander_2 is index 1, whose ex_phyNumb of 3 cuts
    // off the fourth record, phy(3, 230).
    EXPECT_EQ(second["message"], Json::array({row(0, 200), row(1, 210), row(2, 220)}));
    // Each matching log entry overwrites the flag, so the last one decides; the log is therefore
    // read before Expander_1 is requested.
    bool askedIndex1 = false;
    for (const auto& c : calls())
        if (c["fn"] == "disk_get_ad_ex_phy_link") askedIndex1 = c["args"] == Json::array({0, 1});
    EXPECT_TRUE(askedIndex1);
    EXPECT_EQ(rows(kRaidId, "Expander_1")["message"], Json::array({row(0, 100), row(1, 110)}));
}

TEST_F(raidErrorCodes, GroupNames) {
    // A number outside 1 to 2 is a well-formed name with nothing behind it and gives 404; a
    // missing or non-numeric number, an extra part, another prefix or lower case gives 400.
    struct Case {
        const char* group;
        int status;
    } cases[] = {{"Expander_0", 404}, {"Expander_3", 404}, {"Expander_x", 400}, {"Expander_1_2", 400},
                 {"Expander_", 400},  {"raid_1", 400},     {"Other", 400}};
    for (const auto& c : cases) {
        Json r = rows(kRaidId, c.group);
        EXPECT_EQ(r["status"], c.status) << c.group;
        EXPECT_EQ(r["message"], c.status == 404 ? "The resource does not exist." : "The resource is invalid.")
            << c.group;
    }
}

// Unreadable data gives an empty list, not an error status as a wrong group name does. The
// uninitialised library comes last because it would empty the earlier answers too.
TEST_F(raidErrorCodes, EmptyAnswers) {
    // A controller on a root bus: nothing, although the library could read it.
    EXPECT_EQ(groups("0000:3b:00.0"), Json({{"status", 200}, {"message", Json::array()}}));
    EXPECT_EQ(rows("0000:3b:00.0", "Raid_1")["message"], Json::array());
    // A controller the library does not know.
    EXPECT_EQ(groups("0000:3a:02.0_0000:3c:00.0")["message"], Json::array());
    // Library failures on the records give no rows.
    fixture["faults"] = {{"disk_get_ad_phy_link", {{"result", -1}}}, {"disk_get_ad_ex_phy_link", {{"result", -1}}}};
    setFixture(fixture);
    EXPECT_EQ(rows(kRaidId, "Raid_1"), Json({{"status", 200}, {"message", Json::array()}}));
    EXPECT_EQ(rows(kRaidId, "Expander_1"), Json({{"status", 200}, {"message", Json::array()}}));
    // Library not initialised.
    StorageControllers::setDiskInitOK(false);
    EXPECT_EQ(groups(kRaidId)["message"], Json::array());
}
