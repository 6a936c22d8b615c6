// The result cache, change detection, change events and their resending.
#include "EngineFixture.h"
#include "bin/OlvuTimer.h"
#include "tests/support/LogCapture.h"

namespace {
const char* kAdded = "ResourceAdded";
const char* kUpdated = "ResourceUpdated";
const char* kRemoved = "ResourceRemoved";

Json post(const char* model, const char* type, Json i1 = nullptr, Json i2 = nullptr) {
    return Json::array({model, type, i1, i2, nullptr, nullptr});
}
}  // namespace

class Cache : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        startEngine();
        LibAdapter::initResourceLock(Json::parse(R"({
            "Nic": {"action": {"Nic_All": {"hasList": true, "childResourcePath": "Sff"}, "Sff_Dynamic": {}}},
            "OSTimer": {"action": {"OS_All": {}}},
            "Local": {"isLocal": true, "action": {"Drives_All": {}}},
            "Events": {"action": {"local_Resend": {}, "_bad": {}}}
        })"));
    }
    void subscribeTwice() {
        BaseLibAdapter::setEventReportConf({{"Destination", "d"}});
        BaseLibAdapter::setEventReportConf({{"Destination", "d"}});
    }
    Json pending(const char* type) { return LibAdapter::getEventResources()[type]; }
};

TEST_F(Cache, LocksOnlyForNonLocalTimersAndTheirActionModels) {
    EXPECT_EQ(Json(LibAdapter::getResourceLockNames()), Json::array({"Events", "Nic", "OS", "OSTimer", "Sff", "local"}));
    EXPECT_EQ(LibAdapter::getKeyName("OS"), "OS_None_None_None_None");
    EXPECT_EQ(LibAdapter::getKeyName("NicVlan", items("a", 3, true)), "NicVlan_a_3_True_None");
    EXPECT_EQ(LibAdapter::getKeyName("CharDevice", items("x", "y")), "CharDevice_None_None_None_None");
}

TEST_F(Cache, ListPassesRaiseAddedAndRemovedEvents) {
    setPorts({{"a", {{"Name", "eth0"}}}, {"b", {{"Name", "eth1"}}}});
    EXPECT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, "Sff"), res(200, Json::array({"a", "b"})));
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kAdded, "a"), post("Nic", kAdded, "b")}));
    EXPECT_EQ(LibAdapter::getExistResource("Nic", "All", items("a")), Json({{"Name", "eth0"}, {"LinkStatus", nullptr}, {"Speed", nullptr}}));
    EXPECT_EQ(LibAdapter::getExistResource("Nic", "items"), Json::array({"a", "b"}));

    // A child resource of b and b's long-lived instance go with b.
    LibAdapter::setResource(Json{{"Temp", 30}}, "Sff", "All", false, nullptr, nullptr, items("b"));
    LibAdapter::libTimerInterface("Nic", "All", false, nullptr, nullptr, items("b"));
    ASSERT_NE(LibAdapter::getClassObjectByItems("Nic", items("b")), nullptr);
    sink->take();

    setPorts({{"a", {{"Name", "eth0"}}}, {"c", {{"Name", "eth2"}}}});
    LibAdapter::libTimerInterface("Nic", "All", true, nullptr, "Sff");
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kAdded, "c"), post("Nic", kRemoved, "b")}));
    EXPECT_FALSE(LibAdapter::getExistResource("Sff", "All", items("b")));
    EXPECT_FALSE(LibAdapter::getExistResource("Nic", "All", items("b")));
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Nic", items("b")), nullptr);

    // The same ids in another order: no event.
    setPorts({{"c", {{"Name", "eth2"}}}, {"a", {{"Name", "eth0"}}}});
    LibAdapter::libTimerInterface("Nic", "All", true);
    EXPECT_EQ(sink->take(), Json::array());
}

TEST_F(Cache, ObjectStoresAndPartialReadsMergeIntoAll) {
    setPorts({{"a", {{"Name", "eth0"}, {"LinkStatus", "Up"}, {"Speed", 1000}}}});
    // The first store of an object raises ResourceUpdated.
    LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items("a"));
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kUpdated, "a")}));
    // Unchanged: nothing.
    LibAdapter::libTimerInterface("Nic", "All", false, nullptr, nullptr, items("a"));
    EXPECT_EQ(sink->take(), Json::array());
    // A partial read: changed members go into "All", a null member leaves it.
    setDynamic({{"a", {{"LinkStatus", "Down"}, {"Speed", nullptr}}}});
    EXPECT_EQ(LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items("a"))["status"], 200);
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kUpdated, "a")}));
    EXPECT_EQ(LibAdapter::getExistResource("Nic", "All", items("a")),
              Json({{"Name", "eth0"}, {"LinkStatus", "Down"}, {"Speed", 1000}}));
    // Socket reads see the merged "All".
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Nic", false, items("a"))["message"]["LinkStatus"], "Down");
    // The same partial values again: no event.
    LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items("a"));
    EXPECT_EQ(sink->take(), Json::array());
}

TEST_F(Cache, ParentPathReportsUnderTheParentModel) {
    LibAdapter::libTimerInterface("OS", "All", false, "Nic");
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kUpdated)}));
}

TEST_F(Cache, FailedReadStoresNothing) {
    EXPECT_EQ(LibAdapter::libTimerInterface("Nic", "All", false, nullptr, nullptr, items("gone")),
              res(404, "The resource does not exist."));
    EXPECT_FALSE(LibAdapter::getExistResource("Nic", "All", items("gone")));
    EXPECT_EQ(sink->take(), Json::array());
}

TEST_F(Cache, ModelsWithoutLockAreNeverCached) {
    setPorts({{"a", {{"Name", "eth0"}}}});
    LibAdapter::libTimerInterface("Drives", "All", true);
    EXPECT_FALSE(LibAdapter::getExistResource("Drives", "items"));
    EXPECT_EQ(sink->take(), Json::array());
    EXPECT_EQ(LibAdapter::getOLVUResourcesValue("Drives,items"), Json::array());
    LibAdapter::libTimerInterface("Nic", "All", true);
    EXPECT_EQ(LibAdapter::getOLVUResourcesValue("Nic,items"), Json::array({"a"}));
    EXPECT_EQ(LibAdapter::getOLVUResourcesValue("Nic"), Json::array());
}

TEST_F(Cache, CachedReadsAnswerWithoutTheClassAndAcknowledgeEvents) {
    setPorts({{"a", {{"Name", "eth0"}}}});
    LibAdapter::libTimerInterface("Nic", "All", false, nullptr, nullptr, items("a"));
    ASSERT_TRUE(pending(kUpdated).contains("Nic_a_None_None_None"));
    setPorts(Json::object());  // the class would answer 404 now
    int before = FakeHost::constructed();
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Nic", false, items("a"))["message"]["Name"], "eth0");
    EXPECT_EQ(FakeHost::constructed(), before);
    EXPECT_TRUE(pending(kUpdated).empty());
}

TEST_F(Cache, ComparisonRules) {
    struct Case {
        Json prev, cur;
        bool oldIsAll;
        int state;
        Json change;
    };
    const Case cases[] = {
        {Json{{"A", 1}, {"B", 2}}, Json{{"A", 1}}, false, 0, Json::object()},
        {Json{{"A", "1"}}, Json{{"A", 1}}, false, 0, Json::object()},
        {Json{{"A", 1}, {"B", "x"}}, Json{{"A", 1.0}, {"B", "y"}}, false, 1, Json{{"A", 1.0}, {"B", "y"}}},
        {Json{{"A", 1}}, Json{{"A", nullptr}}, false, 1, Json{{"A", nullptr}}},
        {Json{{"A", 1}}, Json{{"A", nullptr}}, true, 0, Json{{"A", 1}}},
        {Json{{"L", {3, 1, 2}}}, Json{{"L", {2, 3, 1}}}, false, 0, Json::object()},
        {Json{{"L", {1, 2}}}, Json{{"L", {1, 2, 3}}}, false, 1, Json{{"L", {1, 2, 3}}}},
        {Json{{"O", {{"x", 1}}}}, Json{{"O", {{"x", 2}}}}, false, 1, Json{{"O", {{"x", 2}}}}},
        {Json{{"A", 1}, {"B", 2}}, Json{{"B", 3}}, true, 1, Json{{"A", 1}, {"B", 3}}},
    };
    for (const auto& c : cases) {
        Json cur = c.cur;
        auto [state, change] = LibAdapter::checkResources(c.prev, cur, c.oldIsAll);
        EXPECT_EQ(state, c.state) << c.prev << " -> " << c.cur;
        if (state != 0 || c.oldIsAll) {
            EXPECT_EQ(change, c.change) << c.prev << " -> " << c.cur;
        }
    }
    Json text = "x";
    EXPECT_EQ(LibAdapter::checkResources(Json("y"), text, false).first, -1);
    Json obj = Json{{"A", 1}};
    EXPECT_EQ(LibAdapter::checkResources(std::nullopt, obj, false), std::make_pair(1, obj));
    Json empty;
    EXPECT_EQ(LibAdapter::checkResources(Json::object(), empty, false).first, 0);
    EXPECT_FALSE(LibAdapter::replaceChangeAttributes(Json::array(), Json::object()));
    EXPECT_EQ(LibAdapter::replaceChangeAttributes({{"A", 1}, {"B", 2}}, {{"B", 3}}), Json({{"A", 1}, {"B", 3}}));
}

TEST_F(Cache, ListsInsideAStoredObjectAreOrderedOnceCompared) {
    LibAdapter::setResource(Json{{"L", {3, 1, 2}}}, "OS", "All");
    LibAdapter::setResource(Json{{"L", {2, 3, 1}}}, "OS", "All");
    EXPECT_EQ(LibAdapter::getExistResource("OS", "All"), Json({{"L", {1, 2, 3}}}));
}

TEST_F(Cache, PendingUpdatedIsResentThreeTimesUnlessRead) {
    subscribeTwice();
    LibAdapter::setResource(Json{{"A", 1}}, "OS", "All");  // accepted post, pending count 0
    EXPECT_EQ(sink->take(), Json::array({post("OS", kUpdated)}));
    LibAdapter::checkEventResourcesDict();  // waits one pass
    EXPECT_EQ(sink->take(), Json::array());
    for (int i = 0; i < 3; ++i) {
        LibAdapter::checkEventResourcesDict();
        EXPECT_EQ(sink->take(), Json::array({post("OS", kUpdated)})) << i;
    }
    LibAdapter::checkEventResourcesDict();  // dropped
    EXPECT_EQ(sink->take(), Json::array());
    EXPECT_TRUE(pending(kUpdated).empty());

    // After a read by the BMC nothing is resent.
    LibAdapter::setResource(Json{{"A", 2}}, "OS", "All");
    sink->take();
    LibAdapter::checkEventResourcesDict();
    LibAdapter::libRESTfulGetInterface("OS");
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array());
}

TEST_F(Cache, RemovedEventsPendOnlyWhenRefused) {
    subscribeTwice();
    setPorts({{"a", Json::object()}, {"b", Json::object()}});
    LibAdapter::libTimerInterface("Nic", "All", true);
    setPorts({{"a", Json::object()}});
    LibAdapter::libTimerInterface("Nic", "All", true);
    EXPECT_TRUE(pending(kRemoved).empty());

    sink->accept = false;
    setPorts(Json::object());
    LibAdapter::libTimerInterface("Nic", "All", true);
    EXPECT_TRUE(pending(kRemoved).contains("Nic_a_None_None_None"));
    sink->take();
    LibAdapter::checkEventResourcesDict();  // count 0 -> 1
    LibAdapter::checkEventResourcesDict();  // resent, refused
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kRemoved, "a")}));
    sink->accept = true;
    LibAdapter::checkEventResourcesDict();  // resent, accepted: done
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kRemoved, "a")}));
    EXPECT_TRUE(pending(kRemoved).empty());
}

TEST_F(Cache, AddedEventOfAnUnreadableItemPendsWithCountOne) {
    setPorts({{"a", Json::object()}});
    LibAdapter::setResource(Json::array({"a", "ghost"}), "Nic", "items");
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kAdded, "a")}));
    EXPECT_EQ(pending(kAdded)["Nic_ghost_None_None_None"]["count"], 1);
    EXPECT_EQ(pending(kAdded)["Nic_a_None_None_None"]["count"], 0);
    // Added events are resent only for cached resources.
    subscribeTwice();
    LibAdapter::checkEventResourcesDict();
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kAdded, "a")}));
    EXPECT_EQ(pending(kAdded)["Nic_ghost_None_None_None"]["count"], 1);
}

TEST_F(Cache, NothingIsResentBeforeTheSecondSubscription) {
    LibAdapter::addEventResource("OS", kUpdated, {}, 2);
    BaseLibAdapter::setEventReportConf({{"Destination", "d"}});
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array());
    EXPECT_EQ(pending(kUpdated)["OS_None_None_None_None"]["count"], 2);
}

// Only an answer of the BMC is a try of a pending event: a post that the
// link could not carry (no address, port taken, refused, no answer) or that
// was cut on purpose leaves the entry's count as it was, however often.
TEST_F(Cache, OnlyAnAnswerOfTheBmcCountsAsATry) {
    struct Case {
        const char* name;
        PostOutcome outcome;
        int countAfter;  // of an entry at count 2
    };
    const Case cases[] = {{"accepted", PostOutcome::Accepted, 3},
                          {"refused by the BMC", PostOutcome::Failed, 3},
                          {"cut on purpose", PostOutcome::Cut, 2},
                          {"not carried by the link", PostOutcome::NotCarried, 2}};
    subscribeTwice();
    for (const Case& c : cases) {
        LibAdapter::addEventResource("OS", kUpdated, {}, 2);
        sink->outcome = c.outcome;
        LibAdapter::checkEventResourcesDict();
        EXPECT_EQ(sink->take(), Json::array({post("OS", kUpdated)})) << c.name;
        EXPECT_EQ(pending(kUpdated)["OS_None_None_None_None"]["count"], c.countAfter) << c.name;
    }
    // Posts that never reach the BMC never drop the event; once the BMC
    // answers it goes.
    LibAdapter::addEventResource("OS", kUpdated, {}, 3);
    sink->outcome = PostOutcome::NotCarried;
    for (int i = 0; i < 10; ++i) LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(pending(kUpdated)["OS_None_None_None_None"]["count"], 3);
    sink->take();
    sink->outcome = PostOutcome::Accepted;
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array({post("OS", kUpdated)}));
}

// While the link is down (not registered: the offline wait) the resend
// changes nothing, whatever the BMC subscribes meanwhile: no entry waits
// out its pass, counts a try or is dropped; they go once the link is back.
TEST_F(Cache, NothingPendingChangesWhileTheLinkIsDown) {
    auto log = LogCapture::onCommonLogger();
    LibAdapter::addEventResource("OS", kUpdated, {}, 0);
    LibAdapter::addEventResource("Nic", kRemoved, items("a"), 4);
    sink->up = false;
    subscribeTwice();
    subscribeTwice();
    for (int i = 0; i < 10; ++i) LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array());
    EXPECT_EQ(pending(kUpdated)["OS_None_None_None_None"]["count"], 0);
    EXPECT_EQ(pending(kRemoved)["Nic_a_None_None_None"]["count"], 4);
    sink->up = true;
    LibAdapter::checkEventResourcesDict();  // the removal's tries were spent; the update waits one pass
    EXPECT_TRUE(pending(kRemoved).empty());
    // A drop is logged at error level, naming the event's kind and resource.
    EXPECT_TRUE(log->has("ERROR Resource:[ResourceRemoved,Nic_a_None_None_None] try more than 3 times, dropped it."));
    Logger::resetForTest();
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(sink->take(), Json::array({post("OS", kUpdated)}));
}

TEST_F(Cache, AddedOrUpdatedDropsAPendingRemoved) {
    LibAdapter::addEventResource("Nic", kRemoved, items("a"));
    LibAdapter::addEventResource("Nic", kAdded, items("a"));
    EXPECT_TRUE(pending(kRemoved).empty());
    EXPECT_EQ(pending(kAdded)["Nic_a_None_None_None"]["item"], Json::array({"Nic", "a", nullptr, nullptr, nullptr}));
}

namespace {
// A sink that replaces the entry being resent while it is posted.
class ReplacingSink : public EventSink {
public:
    bool restEventReportInterface(const std::string& model, const std::string& type, const ItemLevels& items) override {
        LibAdapter::addEventResource(model, type, items, 0);
        return true;
    }
};
}  // namespace

TEST_F(Cache, ResendNeverOverwritesAnEntryThatReplacedIt) {
    subscribeTwice();
    ctx->eventSink = std::make_shared<ReplacingSink>();
    LibAdapter::addEventResource("OS", kUpdated, {}, 2);
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(pending(kUpdated)["OS_None_None_None_None"]["count"], 0);
}

TEST_F(Cache, ItemsWithAllLevelsTakenRaiseNoEventForAChangedId) {
    LibAdapter::setResource(Json::array({"x"}), "Nic", "items", true, nullptr, nullptr, items("1", "2", "3", "4"));
    EXPECT_EQ(sink->take(), Json::array());
}

// A list that shrinks, through the timer: between full refreshes the timer
// walks the cached list, so the vanished item's read is the first sign of the
// removal; the list is read again at once and the removal is posted.
TEST_F(Cache, AShrinkingListIsNoticedBetweenFullRefreshes) {
    OlvuTimer t("Nic");
    setPorts({{"a", {{"Name", "eth0"}}}, {"b", {{"Name", "eth1"}}}});
    t.getResourceInfo("Nic", "All", true, nullptr, "Sff", TimerItems{}, true);
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kAdded, "a"), post("Nic", kAdded, "b")}));
    LibAdapter::setResource(Json{{"Temp", 30}}, "Sff", "All", false, nullptr, nullptr, items("b"));

    // An unchanged list: the walk reads the items and nothing more.
    t.getResourceInfo("Nic", "All", true, nullptr, "Sff", TimerItems{}, false);
    EXPECT_EQ(sink->take(), Json::array());

    setPorts({{"a", {{"Name", "eth0"}}}});
    t.getResourceInfo("Nic", "All", true, nullptr, "Sff", TimerItems{}, false);
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kRemoved, "b")}));
    EXPECT_EQ(LibAdapter::getExistResource("Nic", "items"), Json::array({"a"}));
    EXPECT_FALSE(LibAdapter::getExistResource("Nic", "All", items("b")));
    EXPECT_FALSE(LibAdapter::getExistResource("Sff", "All", items("b")));
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Nic", items("b")), nullptr);
    // Nothing of b stays pending: its added event went with it.
    EXPECT_EQ(pending(kAdded),
              Json({{"Nic_a_None_None_None", {{"item", Json::array({"Nic", "a", nullptr, nullptr, nullptr})}, {"count", 0}}}}));

    // Down to none.
    setPorts(Json::object());
    t.getResourceInfo("Nic", "All", true, nullptr, "Sff", TimerItems{}, false);
    EXPECT_EQ(sink->take(), Json::array({post("Nic", kRemoved, "a")}));
    EXPECT_EQ(LibAdapter::getExistResource("Nic", "items"), Json::array());
    EXPECT_EQ(pending(kAdded), Json::object());
}
