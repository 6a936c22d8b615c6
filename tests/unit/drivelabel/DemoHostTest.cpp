// The slot-label part of the demo host (sim/hosts/demo, read only): the
// chipset disk's port, its enclosure-management file, the board name from
// the fake decoder, and the simulated BMC's labels of the demo run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/productInfo/VendorIds.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "sim/bmc/FrameServer.h"

namespace {

class DemoHostLabels : public ::testing::Test {
protected:
    void SetUp() override {
        demo = std::string(OLVU_SOURCE_DIR) + "/sim/hosts/demo";
        HostPath::setRoot(demo);
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", (std::string(OLVU_SOURCE_DIR) + "/sim/tools:" + oldPath).c_str(), 1);
        setenv("OLVU_SIM_FIXTURES", (demo + "/fixtures").c_str(), 1);
        CommandManage::resetForTest();
        Clock::set(std::make_shared<FakeClock>(1700000000.0, true));
    }
    void TearDown() override {
        HostPath::setRoot("/");
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("OLVU_SIM_FIXTURES");
        CommandManage::resetForTest();
        Clock::set(nullptr);
    }
    std::string demo, oldPath;
};

TEST_F(DemoHostLabels, ChipsetDiskBoardAndBmcLabels) {
    Linux::DrivesSilkScreen r;
    const std::string sda = "PCH_0000:00:17.0_ata1";
    EXPECT_EQ(r.getDrivesPortById(sda, "0000:00:17.0"), 0);
    EXPECT_FALSE(r.isIdeMode("0000:00:17.0"));
    EXPECT_TRUE(Linux::BaseLibClass::pathExists(
        "/sys/bus/pci/devices/0000:00:17.0/ata1/host1/scsi_host/host1/em_message"));
    EXPECT_EQ(r.getServerBoradName(), "BC13MBSB");

    // The state the demo run loads into the simulated BMC.
    std::ifstream in(demo + "/fixtures/bmc/state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = text::jsonLoads(text::replaceAll(text, "@DEMO@", demo));
    ASSERT_TRUE(state.has_value());
    sim::bmc::Recorder recorder;
    sim::bmc::FrameServer frames(recorder);
    std::string error;
    ASSERT_TRUE(frames.setState(*state, &error)) << error;
    auto reply = frames.answer(DrivesSilkScreen::labelByPortFrame("0000:00:17.0_0"));
    EXPECT_EQ(DrivesSilkScreen::parseLabelReply(reply), "Front Disk0");
    // No LED of the demo is lit before the agent lights one.
    EXPECT_EQ(DrivesSilkScreen::parseLabelListReply(frames.answer(DrivesSilkScreen::labelListFrame())),
              std::vector<std::string>{});

    // The BMC of a healthy machine knows the name, slot and silkscreen of
    // every PCIe device: each root port of the demo's devices is answered.
    std::set<std::string> roots;
    for (const auto& e : std::filesystem::directory_iterator(demo + "/sys/bus/pci/devices")) {
        const std::string target = std::filesystem::read_symlink(e.path()).string();
        const size_t bus = target.find("/pci");
        ASSERT_NE(bus, std::string::npos) << target;
        const size_t from = target.find('/', bus + 1) + 1;
        roots.insert(target.substr(from, target.find('/', from) - from));
    }
    ASSERT_FALSE(roots.empty());
    const auto& maker = productInfo::kMakerVendorIpmi;
    for (const std::string& root : roots) {
        for (uint8_t sub : {uint8_t{0x40}, uint8_t{0x43}}) {
            std::vector<uint8_t> frame = {0x01, 0x00, 0xC0, 0x00, 0x93, maker[0], maker[1], maker[2], sub, 0x01, 0x02,
                                          static_cast<uint8_t>(root.size())};
            frame.insert(frame.end(), root.begin(), root.end());
            frame[1] = static_cast<uint8_t>(frame.size() - 2);
            auto answer = frames.answer(frame);
            ASSERT_TRUE(answer && answer->size() >= 6u) << root;
            EXPECT_EQ((*answer)[5], 0) << root << " sub-command " << int(sub);
        }
    }
}

}  // namespace
