// Start-up steps of the Redfish process: the address checks, the link-type
// queries and the network set-up over a fake transport.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/common/time/Clock.h"

namespace {

// Runs the start-up code against a scripted transport. A test gives replies, calls RedfishGlobals
// or RedfishMain, then reads the request texts collected in sent. The transport function and the
// clock are process-wide, so TearDown restores both.
class redprocMain : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<FakeClock>();
        Clock::set(clock);
        sent = std::make_shared<std::vector<std::string>>();
    }
    void TearDown() override {
        LibRESTfulAdapter::resetLibFunc();
        Clock::set(std::make_shared<SystemClock>());
    }
    // Replies in order; the last one repeats.
    void replies(std::vector<std::string> texts) {
        auto s = sent;
        auto list = std::make_shared<std::vector<std::string>>(std::move(texts));
        // The function captures shared pointers rather than the fixture, so what it uses stays
        // alive as long as the adapter holds it.
        LibRESTfulAdapter::setLibFunc([s, list](const std::string& text) {
            s->push_back(text);
            // The request is already stored, so the count is at least 1: with four replies,
            // requests 1 to 4 get entries 0 to 3 and request 5 gets entry 3 again. The list must
            // not be empty, or the subtraction would wrap around. Clearing sent also rewinds the
            // script.
            size_t i = std::min(s->size(), list->size()) - 1;
            // The leading 0 reports a working transport; the text itself may still carry a failure
            // status.
            return Json::array({0, (*list)[i]});
        });
    }
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<std::vector<std::string>> sent;
};

}  // namespace

TEST_F(redprocMain, AddressChecks) {
    const std::string bad = "The Olvu IP address format is invalid.";
    const std::string first = "The first digit of an IP address must be greater than 0 and smaller than 223 and it "
                              "cannot be 127.";
    // The columns are the Olvu address, the BMC address and their masks in the same order. An IPv6
    // address ends the check at once with success, which is why the other columns of that row can
    // be junk. For the first octet, 223 passes and 224 does not.
    struct Case {
        const char *ip, *bmc, *mask, *bmcMask;
        Json result;
    } cases[] = {
        {"fe80::2", "x", "x", "x", Json::array({0, "Olvu IP:fe80::2 is IPv6"})},
        {"1.2.3", "10.0.0.1", "255.0.0.0", "255.0.0.0", Json::array({1, bad})},
        {"192.168.001.10", "192.168.1.11", "255.255.255.0", "255.255.255.0", Json::array({1, bad})},
        {"224.0.0.1", "10.0.0.1", "255.0.0.0", "255.0.0.0", Json::array({1, bad + first})},
        {"127.0.0.1", "10.0.0.1", "255.0.0.0", "255.0.0.0", Json::array({1, bad + first})},
        {"223.1.1.1", "223.1.1.2", "255.255.255.0", "255.255.255.0",
         Json::array({0, "Check IP validity successfully"})},
        {"10.0.0.1", "abc", "255.0.0.0", "255.0.0.0", Json::array({1, "The Vemo IP address format is invalid."})},
        {"10.0.0.1", "0.0.0.2", "255.0.0.0", "255.0.0.0",
         Json::array({1, std::string("The Vemo IP address format is invalid.") + first})},
        {"10.0.0.1", "10.0.0.2", "255.0.255.0", "255.0.0.0",
         Json::array({1, "The Olvu subnet mask format is invalid."})},
        {"10.0.0.1", "10.0.0.2", "255.0.0.0", "1.2.3.4", Json::array({1, "The Vemo subnet mask format is invalid."})},
        {"192.168.1.10", "192.168.2.10", "255.255.255.0", "255.255.255.0",
         Json::array({1, "Failed to verify the IP address. The Olvu and Vemo are on different network segments."})},
        {"10.0.0.5", "10.0.0.5", "255.0.0.0", "255.255.0.0",
         Json::array({1, "Failed to verify the IP address. The Olvu and Vemo host IDs are the same."})},
        {"10.1.2.3", "10.0.0.9", "255.0.0.0", "255.0.0.0", Json::array({0, "Check IP validity successfully"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedfishMain::checkIPConfig(c.ip, c.bmc, c.mask, c.bmcMask), c.result) << c.ip << " " << c.bmc;
}

TEST_F(redprocMain, LinkTypeIsAskedAgainUntilKnown) {
    replies({"None", "None", "None", "True"});
    EXPECT_TRUE(RedfishGlobals::getNetworkType());
    // Three "None" answers and the "True" that ends the asking.
    EXPECT_EQ(sent->size(), 4u);
    EXPECT_TRUE(RedfishGlobals::isNetworkVethType());

    sent->clear();
    replies({"{\"status\": 400, \"message\": \"Connect server failed.\"}"});
    EXPECT_FALSE(RedfishGlobals::getNetworkType());
    // An answer that never names the type is given up after ten requests, and the result is false.
    EXPECT_EQ(sent->size(), 10u);
}

TEST_F(redprocMain, NonVethLinkListensOnLoopbackWithoutConfiguringAddresses) {
    replies({"True"});
    // These settings are global and outlast a test, so each network test sets the ones it relies
    // on.
    RedfishGlobals::setNetworkVethType(false);
    RedfishGlobals::setHttpIPAddr("192.168.1.10");
    RedfishGlobals::setHttpNicName("veth");
    EXPECT_EQ(RedfishMain::setupNetwork(), Json::array({0, "OK"}));
    EXPECT_EQ(RedfishGlobals::getHttpIPAddr(), "127.0.0.1");
    ASSERT_EQ(sent->size(), 1u);
    Json req = Json::parse(sent->front());
    EXPECT_EQ(req["method"], "setOlvuNicInfo");
    EXPECT_EQ(req["requestData"], Json::array({"veth", nullptr}));
}

TEST_F(redprocMain, VethLinkHasTheMonitorConfigureBothEnds) {
    // The first request succeeds and the second is refused inside its reply. setupNetwork has to
    // turn that inner status 400 into code 1 and hand on the message unchanged.
    replies({"True", "{\"status\": 400, \"message\": \"Vemo network segment conflict\"}"});
    RedfishGlobals::setNetworkVethType(true);
    RedfishGlobals::setHttpIPAddr("10.1.2.3");
    RedfishGlobals::setHttpNicName("veth");
    RedfishGlobals::setBMCIPAddr("10.0.0.9");
    RedfishGlobals::setOlvuNetMask("255.0.0.0");
    RedfishGlobals::setBMCNetMask("255.0.0.0");
    EXPECT_EQ(RedfishMain::setupNetwork(), Json::array({1, "Vemo network segment conflict"}));
    ASSERT_EQ(sent->size(), 2u);
    Json req = Json::parse(sent->back());
    EXPECT_EQ(req["method"], "configIP");
    // The BMC pair comes before the Olvu pair, the order in which configIP takes its values;
    // swapping them would give each end the other's address.
    EXPECT_EQ(req["requestData"], Json::array({"10.0.0.9", "255.0.0.0", "10.1.2.3", "255.0.0.0", "veth", nullptr}));
}
