// The device-name and slot-label frames of a PCIe resource as the agent's
// start-up wires them, against the simulated BMC's frame table, which refuses
// an OEM frame whose vendor bytes are not its own.
#include "tests/unit/bmclink/BmcLinkTestSupport.h"

#include <fstream>

#include "tests/support/LogCapture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "lib/common/thread/ClientWatch.h"

using namespace bmclinktest;

namespace {

class LabelledDevice : public BaseLibClass {};

class bmclinkDeviceLabels : public Fixture {};

TEST_F(bmclinkDeviceLabels, NameSlotAndSilkscreenArriveWithTheVendorNumber) {
    const std::string bdf = "0000:3a:00.0";
    struct Case {
        const char* what;
        productInfo::VendorIpmi bmcVendor;
        bool learn;  // the vendor identity's start runs first
    };
    const Case cases[] = {
        {"maker's BMC, number not yet learnt", productInfo::kMakerVendorIpmi, false},
        {"maker's BMC, number learnt", productInfo::kMakerVendorIpmi, true},
        {"brand firm's BMC, number learnt", productInfo::kBrandVendorIpmi, true},
    };
    // The product file is installed with the agent; a learnt number is
    // stored there (without it the identity search asks a minute long).
    std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
        PairBmc bmc;
        startDevice(bmc);
        // What the monitor's start-up wires.
        wireBmcLink(*AgentContext::current());
        std::string err;
        ASSERT_TRUE(bmc.frames.setState(
            Json{{"vendorIpmi", Json::array({c.bmcVendor[0], c.bmcVendor[1], c.bmcVendor[2]})},
                 {"pcieDevices", {{bdf, {{"name", "NIC1"}, {"slot", "Slot3"}, {"silkscreen", "PCIe-S3"}}}}}},
            &err))
            << err;
        if (c.learn) ProductInfo::start();

        LabelledDevice dev;
        dev.setAttr("RootBDF", bdf);
        dev.setDeviceNameAndSlot();
        EXPECT_EQ(dev.attrOr("DeviceName"), Json("NIC1"));
        EXPECT_EQ(dev.attrOr("DeviceLocation"), Json("Slot3"));
        EXPECT_EQ(dev.attrOr("DeviceSilkScreen"), Json("PCIe-S3"));

        int labelFrames = 0;
        for (const auto& r : bmc.recorder.list("frame")) {
            if (r["key"] != "silkscreen" && r["key"] != "deviceName") continue;
            ++labelFrames;
            const Json& b = r["bytes"];
            EXPECT_EQ(Json::array({b[5], b[6], b[7]}), Json::array({c.bmcVendor[0], c.bmcVendor[1], c.bmcVendor[2]}))
                << r.dump();
        }
        EXPECT_EQ(labelFrames, 2);
        EXPECT_TRUE(bmc.recorder.list("refused").empty()) << Json(bmc.recorder.list("refused")).dump();

        CharDevice::stopService(nullptr);
        CharDevice::setIo(nullptr);
        ProductInfo::reset();
        BaseLibClass::resetCommonStateForTest();
        AgentContext::install(std::make_shared<AgentContext>());
    }
}

// A device the BMC has no labels for (a card it does not manage) is answered
// with completion code 0xCB: no labels, one line at information level for
// all such devices, no error.
TEST_F(bmclinkDeviceLabels, ADeviceTheBmcHasNoLabelsForIsNoError) {
    std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
    auto capture = LogCapture::onCommonLogger();
    PairBmc bmc;
    startDevice(bmc);
    wireBmcLink(*AgentContext::current());
    for (const char* bdf : {"0000:00:1f.2", "0000:00:14.0"}) {
        LabelledDevice dev;
        dev.setAttr("RootBDF", bdf);
        dev.setDeviceNameAndSlot();
        EXPECT_TRUE(dev.attrOr("DeviceName").is_null()) << bdf;
        EXPECT_TRUE(dev.attrOr("DeviceLocation").is_null()) << bdf;
        EXPECT_TRUE(dev.attrOr("DeviceSilkScreen").is_null()) << bdf;
    }
    size_t errors = 0, told = 0;
    std::string all;
    for (const auto& l : capture->lines()) {
        all += l + "\n";
        errors += l.rfind("ERROR", 0) == 0;
        told += l.rfind("INFO The BMC has no name, slot or silkscreen label for PCIe device 0000:00:1f.2 "
                        "(completion code 0xCB)", 0) == 0;
    }
    EXPECT_EQ(errors, 0u) << all;
    EXPECT_EQ(told, 1u) << all;
    CharDevice::stopService(nullptr);
    CharDevice::setIo(nullptr);
    BaseLibClass::resetCommonStateForTest();
}

// A request's device-label frame, sent through the link the monitor's
// start-up wires, waits for the device no longer than its bound while an
// exchange ahead of it waits on the silent BMC (here: until the test moves
// the clock the device reads); it is not sent, and the device is left with
// no label, so that the request ends and its thread with it.
TEST_F(bmclinkDeviceLabels, ALabelFrameGivesUpWhenTheDeviceStaysBusy) {
    std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
    PairBmc bmc;
    startDevice(bmc);
    wireBmcLink(*AgentContext::current());
    sim::bmc::Fault silent;
    silent.action = sim::bmc::Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    std::thread holder([] { CharDevice::sendCmd(Register::heartbeatFrame()); });
    EXPECT_TRUE(bmc.recorder.waitFor([](const Json& r) { return r["kind"] == "frame" && r["key"] == "heartbeat"; },
                                     std::chrono::seconds(20)));
    const uint64_t since = bmc.recorder.lastId();
    std::atomic<bool> done{false};
    LabelledDevice dev;
    dev.setAttr("RootBDF", "0000:3a:00.0");
    std::thread request([&] {
        dev.setDeviceNameAndSlot();
        done = true;
    });
    // The bound, with room for a loaded host; the holder's wait has not
    // ended meanwhile (its clock stands still).
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(2 * LINK_FRAME_SECONDS * 2 + 20);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "the label frames waited for the device past their bound";
    // Whatever happened, every wait on the clock ends now.
    for (int i = 0; i < 100 && !done; ++i) {
        clock->advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    clock->advance(10);
    holder.join();
    request.join();
    EXPECT_TRUE(dev.attrOr("DeviceName").is_null());
    EXPECT_TRUE(bmc.recorder.list("frame", since).empty()) << Json(bmc.recorder.list("frame", since)).dump();
    bmc.frames.clearFaults();
    CharDevice::stopService(nullptr);
    CharDevice::setIo(nullptr);
    BaseLibClass::resetCommonStateForTest();
}

// A label frame made while answering a client (a request of the monitor's
// socket, a read of the Redfish process) whose client leaves while the frame
// waits: the frame is abandoned at once, whether it waits for the device
// (busy with an exchange that waits on the silent BMC) or for its reply; it
// is not sent when it had not been, it counts as no silence of the BMC, and
// it waits out no bound for nobody. (A frame that waited out its bound would
// be cancelled with a line of its own, or answer the empty reply of a
// time-out.)
TEST_F(bmclinkDeviceLabels, ALabelFrameForAClientThatHasGoneIsAbandoned) {
    std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
    enum class Waits { ForTheDevice, ForTheReply };
    for (Waits waits : {Waits::ForTheDevice, Waits::ForTheReply}) {
        SCOPED_TRACE(waits == Waits::ForTheDevice ? "waiting for the device" : "waiting for the reply");
        auto capture = LogCapture::onCommonLogger();
        PairBmc bmc;
        startDevice(bmc);
        wireBmcLink(*AgentContext::current());
        sim::bmc::Fault silent;
        silent.action = sim::bmc::Fault::Action::Silent;
        bmc.frames.setFault("*", silent);
        auto isFrame = [](const char* key) {
            return [key](const Json& r) { return r["kind"] == "frame" && r["key"] == key; };
        };
        // An exchange ahead of the request's that holds the device until the
        // test moves the clock it waits on.
        auto clock = std::make_shared<FakeClock>(1700000000.0, false);
        std::thread holder;
        if (waits == Waits::ForTheDevice) {
            Clock::set(clock);
            holder = std::thread([] { CharDevice::sendCmd(Register::heartbeatFrame()); });
            ASSERT_TRUE(bmc.recorder.waitFor(isFrame("heartbeat"), std::chrono::seconds(20)));
        }
        const uint64_t since = bmc.recorder.lastId();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::promise<std::optional<std::vector<uint8_t>>> answer;
        auto answered = answer.get_future();
        std::thread request([&] {
            clientwatch::ForClient forClient(pair[0]);
            answer.set_value(AgentContext::current()->bmcLink->sendCmd(Register::heartbeatFrame()));
        });
        if (waits == Waits::ForTheReply) {
            EXPECT_TRUE(bmc.recorder.waitFor(isFrame("heartbeat"), std::chrono::seconds(20)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(pair[1]);
        const bool ended = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (ended) {
            EXPECT_FALSE(answered.get().has_value()) << "the frame was waited for to its end";
        }
        if (holder.joinable()) {
            clock->advance(10);
            holder.join();
        }
        request.join();
        if (waits == Waits::ForTheDevice) {
            EXPECT_TRUE(bmc.recorder.list("frame", since).empty()) << Json(bmc.recorder.list("frame", since)).dump();
        }
        // (The holder's own exchange, ended by the clock, may say the BMC
        // went silent.)
        for (const auto& l : capture->lines()) {
            EXPECT_EQ(l.find("Send command canceled"), std::string::npos) << l;
            if (waits == Waits::ForTheReply) {
                EXPECT_EQ(l.find("stopped answering"), std::string::npos) << l;
            }
        }
        ::close(pair[0]);
        bmc.frames.clearFaults();
        CharDevice::stopService(nullptr);
        CharDevice::setIo(nullptr);
        Clock::set(std::make_shared<SystemClock>());
        BaseLibClass::resetCommonStateForTest();
    }
}

}  // namespace
