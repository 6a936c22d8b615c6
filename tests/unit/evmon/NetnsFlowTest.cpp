// From a host change to a posted event: veth devices of a network namespace
// read as the interfaces of fake PCI functions (the Ethernet port fixture),
// the dispatcher with the udev monitor (kernel source) and the IP monitor
// running inside the namespace, a "Nic" timer whose passes this test runs,
// and the engine's event sink recording what would go to the BMC.
#include <gtest/gtest.h>

#include <mutex>

#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/OlvuTimer.h"
#include "lib/Linux/eventMonitor/EventHandler.h"
#include "lib/Linux/eventMonitor/IPMonitor.h"
#include "lib/Linux/eventMonitor/UdevMonitor.h"
#include "tests/support/RootTools.h"
#include "tests/unit/evmon/EvmonSupport.h"
#include "tests/unit/nic/NicNetnsSupport.h"

namespace {

using namespace nictest;

const char* kNicTimer = R"({"Nic": {"enabled": true, "intervalTime": 30, "runTimes": 0, "action": {
    "Nic_All": {"hasList": true},
    "Nic_Dynamic": {"hasList": true, "underMonitor": true, "refreshInterval": 100}}}})";

class Sink : public EventSink {
public:
    bool restEventReportInterface(const std::string& model, const std::string& type, const ItemLevels& items) override {
        std::lock_guard<std::mutex> g(m);
        posts.push_back(type + " " + model + " " + (items[0].is_string() ? items[0].get<std::string>() : "-"));
        return true;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        auto out = posts;
        posts.clear();
        return out;
    }
    std::mutex m;
    std::vector<std::string> posts;
};

class EventFlow : public NicNetns {
protected:
    void SetUp() override {
        NicNetns::SetUp();
        if (IsSkipped()) return;
        evtest::resetMonitors();
        installFile("config/ClassMap.ini", R"({"Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"}})");
        installFile("config/Monitor.ini", kNicTimer);
        Json cfg = Json::parse(kNicTimer);
        LibAdapter::initResourceLock(cfg);
        timer = std::make_shared<OlvuTimer>("Nic");
        Monitor::initTimerPara(*timer, cfg["Nic"], Json());
        timer->actions = Monitor::getActions(cfg["Nic"]["action"]);
        LibAdapter::setOlvuTimers({{"Nic", timer}});
        BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
        BaseLibAdapter::setOLVUToken("");
        BaseLibAdapter::setVendorInfo("");
        logs = LogCapture::onCommonLogger();
        sink = std::make_shared<Sink>();
        ctx->eventSink = sink;
        monitors = {&evmon::UdevMonitor::instance(), &evmon::IPMonitor::instance()};
        Linux::EventHandler::setMonitorsForTest(&monitors);
        evmon::UdevMonitor::setSourceNameForTest("kernel");
    }
    void TearDown() override {
        evtest::resetMonitors();
        Linux::EventHandler::setMonitorsForTest(nullptr);
        LibAdapter::setOlvuTimers({});
        NicNetns::TearDown();
    }
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        if (timer->getRefreshAll()) out.push_back("Nic/*");
        for (const auto& [key, a] : timer->actions)
            if (a->needRefresh) out.push_back("Nic/" + key);
        return out;
    }
    void clearMarks() {
        timer->setRefreshAll(false);
        for (const auto& [key, a] : timer->actions) a->needRefresh = false;
    }
    // Waits until the marks hold `want`, then a little longer for stragglers.
    std::vector<std::string> marksAfterChange(const std::vector<std::string>& want) {
        evtest::eventually([&] { return marks() == want; }, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return marks();
    }
    bool posted(const std::string& line) {
        for (const auto& p : sink->take())
            if (p == line) return true;
        return false;
    }

    std::shared_ptr<OlvuTimer> timer;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<LogCapture> logs;
    std::vector<evmon::EventMonitor*> monitors;
};

TEST_F(EventFlow, VethChangesMarkTheNicActionsAndTheNextPassPostsTheChange) {
    inNamespace([&] {
        Linux::EventHandler::start();
        ASSERT_TRUE(Nic::IpMonitorEnabled) << "this host's ip cannot monitor";
        EXPECT_TRUE(timer->getAction("Nic_Dynamic")->underMonitor);
        // The start asked for a full refresh: the first pass reads everything.
        EXPECT_EQ(marks(), (std::vector<std::string>{"Nic/*", "Nic/Nic_All", "Nic/Nic_Dynamic"}));
        timer->dowork();
        sink->take();
        ASSERT_TRUE(evtest::eventually(
            [] { return evtest::subscribedToRouteEvents(evmon::IPMonitor::instance().childPid()); }));
        clearMarks();
        timer->dowork();
        sink->take();

        // Changed: a port's MTU. Only its kind's action is marked.
        ASSERT_EQ(runQuiet({"ip", "link", "set", "vethA", "mtu", "1300"}), 0);
        EXPECT_EQ(marksAfterChange({"Nic/Nic_Dynamic"}), std::vector<std::string>{"Nic/Nic_Dynamic"});
        timer->dowork();
        auto got = sink->take();
        EXPECT_NE(std::find(got.begin(), got.end(), "ResourceUpdated Nic " + std::string(PORT_A)), got.end())
            << testing::PrintToString(got);
        auto cached = LibAdapter::getExistResource("Nic", "All", {Json(PORT_A), nullptr, nullptr, nullptr});
        EXPECT_TRUE(cached && (*cached)["MTUSize"] == 1300) << (cached ? cached->dump() : "none");

        // Removed: the port's interface goes. The net events refresh the
        // timer whole; the IP monitor marks the port's action.
        clearMarks();
        ASSERT_EQ(runQuiet({"ip", "link", "del", "vethC"}), 0);
        const std::vector<std::string> whole = {"Nic/*", "Nic/Nic_All", "Nic/Nic_Dynamic"};
        EXPECT_EQ(marksAfterChange(whole), whole);
        timer->dowork();
        EXPECT_TRUE(posted("ResourceUpdated Nic " + std::string(PORT_C)));

        // Added: the interface comes back.
        clearMarks();
        ASSERT_EQ(runQuiet({"ip", "link", "add", "vethC", "type", "veth", "peer", "name", "vethD"}), 0);
        ASSERT_EQ(runQuiet({"ip", "link", "set", "vethC", "mtu", "1280"}), 0);
        EXPECT_EQ(marksAfterChange(whole), whole);
        timer->dowork();
        EXPECT_TRUE(posted("ResourceUpdated Nic " + std::string(PORT_C)));
        auto cachedC = LibAdapter::getExistResource("Nic", "All", {Json(PORT_C), nullptr, nullptr, nullptr});
        EXPECT_TRUE(cachedC && (*cachedC)["MTUSize"] == 1280) << (cachedC ? cachedC->dump() : "none");

        Linux::EventHandler::stop();
    });
}

}  // namespace
