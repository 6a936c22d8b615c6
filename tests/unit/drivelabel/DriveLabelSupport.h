/*
 * Builds a simulated machine for each test and puts a recording link between the agent and a
 * simulated BMC. A frame sent through ctx->bmcLink is logged by the link, then answered by the
 * fixture's frame server, whose state a test changes with bmcState(). Drives come from the fake
 * host tree for the chipset and from JSON fixtures for the RAID controller. A test sets up drives
 * and BMC state first, runs pass(), then checks label() and the link's log.
 */
#pragma once
// Shared set-up of the slot-label and SMART collection tests: the storage
// fixture (stand-in disk library, fake host tree) with a chipset SATA disk and
// two drives behind the RAID controller, the simulated BMC's frame server
// answering the agent's frames, and the two models in the class map.
#include <map>
#include <mutex>

#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/raidAndDisk/DiskSmartCollect.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/StrUtil.h"
#include "sim/bmc/FrameServer.h"
#include "tests/unit/raid/RaidTestSupport.h"

namespace labeltest {

using namespace raidtest;

inline const std::string kSata = kChipsetSata;
inline const std::string kSda = "PCH_" + kSata + "_ata1";
// Must agree with raidDrives(): encl_index 0 and slot_num 4 there correspond to Enclosure0_Slot4
// here.
inline const std::string kSlot4 = "RAID_" + kRaidId + "-Enclosure0_Slot4";
inline const std::string kSlot5 = "RAID_" + kRaidId + "-Enclosure0_Slot5";

// The frames go to the simulated BMC's frame server; every key is counted.
class FrameServerLink : public BmcLink {
public:
    explicit FrameServerLink(sim::bmc::FrameServer& frames) : frames_(frames) {}
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) override {
        // Held until the server has answered, so concurrent senders are served one at a time and
        // keys[i] always belongs to sent[i].
        std::lock_guard<std::mutex> g(m);
        const std::string key = sim::bmc::FrameServer::commandKey(frame);
        keys.push_back(key);
        sent.push_back(frame);
        // A silenced command yields an empty reply, not nullopt, and is still counted because it
        // was logged above.
        if (silent.count(key)) return std::vector<uint8_t>{};
        return frames_.answer(frame);
    }
    size_t count(const std::string& key) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<size_t>(std::count(keys.begin(), keys.end(), key));
    }
    // Forgets the traffic only; the silent set stays in force.
    void clear() {
        std::lock_guard<std::mutex> g(m);
        keys.clear();
        sent.clear();
    }
    std::mutex m;
    std::vector<std::string> keys;
    std::vector<std::vector<uint8_t>> sent;
    std::set<std::string> silent;

private:
    // Borrowed: the server must outlive every call made through this link.
    sim::bmc::FrameServer& frames_;
};

// One SAS drive of the stand-in (library id 0) at a slot.
inline Json sasDrive(int pdId, int slot, int media = 0) {
    // The id ends the serial text and also goes into dev_id and the last GUID element, so two
    // drives differ. For pdId 4 the text ends in ZBS04, then spaces up to 96 characters.
    std::string inquiry = "SEAGATE         ST600MM0009     N004ZBS0" + std::to_string(pdId);
    inquiry.resize(96, ' ');
    return Json{{"map", {{"ad_id", 0}, {"pd_id", pdId}, {"encl_id", 252}, {"ad_index", 0},
                         {"slot_num", slot}, {"encl_index", 0}}},
                {"info", {{"dev_id", pdId}, {"fw_state", 24}, {"size", 600127266816ULL}, {"intf_type", 2},
                          {"media_type", media}, {"power_state", 0}, {"inquiry_data", inquiry},
                          {"guid_buf", Json::array({0x50, 0, 0xc5, 0, 0x12, 0x34, 0x56, pdId})},
                          {"manufacturer", "SEAGATE"}, {"blockSize", 512}}},
                {"rotate", 10000},
                {"prediction", 0}};
}

class LabelFixture : public RaidFixture {
protected:
    void SetUp() override {
        RaidFixture::SetUp();
        // A skip in the base set-up only returns from that function, so it has to be checked again
        // here.
        if (IsSkipped()) return;
        DrivesSilkScreen::resetForTest();
        ProductInfo::reset();
        addRaidController();
        addChipsetSata();
        host->addAtaDisk(kSata, 1, 1, "sda");
        satadir = "/sys/bus/pci/devices/" + kSata;
        host->write(satadir + "/ata1/host1/scsi_host/host1/unique_id", "1\n");
        Linux::BaseLibClass::setBdfRefreshTime();
        ledDir = install / "leds";
        fs::create_directories(ledDir);
        setenv("OLVU_SIM_DISKLIB_LED_DIR", ledDir.c_str(), 1);
        // Extends the current map instead of replacing it, so classes already registered stay
        // available.
        Json map = LibAdapter::getOLVUClassPath();
        map["DrivesSilkScreen"] = {{"class", "lib.Linux.raidAndDisk.DrivesSilkScreen.DrivesSilkScreen"},
                                   {"keys", "0x0104,0x0107;0x0106,0x0107"}};
        map["DiskSmartCollect"] = {{"class", "lib.common.raidAndDisk.DiskSmartCollect.DiskSmartCollect"}, {"keys", ""}};
        LibAdapter::setOLVUClassPath(map);
        link = std::make_shared<FrameServerLink>(frames);
        ctx->bmcLink = link;
        // copy_file throws if the target exists, so the install directory must not already hold
        // this tool.
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/tools/dmidecode", install / "tools/dmidecode");
        dmiDir = install / "fixtures/tools/dmidecode";
        fs::create_directories(dmiDir);
        setenv("OLVU_SIM_FIXTURES", (install / "fixtures").c_str(), 1);
        // Needs dmiDir to exist already, because an ofstream creates no directories and would fail
        // silently.
        setBoard("BC13MBSB");
    }
    void TearDown() override {
        // SetUp may have returned early on a skip, leaving nothing of this to undo.
        if (host) {
            unsetenv("OLVU_SIM_DISKLIB_LED_DIR");
            unsetenv("OLVU_SIM_FIXTURES");
            DrivesSilkScreen::resetForTest();
            ProductInfo::reset();
        }
        RaidFixture::TearDown();
    }

    void setBoard(const std::string& name) {
        std::ofstream(dmiDir / "baseboard.txt") << "Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n"
                                                   "\tManufacturer: Maker\n\tProduct Name: "
                                                << name << "\n\tVersion: V100\n";
    }
    // Two SAS drives at slots 4 and 5 behind the RAID controller.
    void raidDrives() {
        Json f = twoControllers();
        // Drops the second adapter, leaving index 0 to receive both drives; the fixture is
        // complete before start().
        f["adapters"].erase(1);
        f["adapters"][0]["pds"] = Json::array({sasDrive(4, 4), sasDrive(5, 5)});
        setFixture(f);
        start();
    }
    // The chipset disk's enclosure-management file (the LED the BMC sees).
    std::string emMessage() {
        const std::string file = satadir + "/ata1/host1/scsi_host/host1/em_message";
        // Every call writes 0 again, so call it before an LED is lit and keep the returned path
        // for reading.
        host->write(file, "0\n");
        return host->real(file);
    }
    std::string ledFile(int pd) { return (ledDir / ("ad0_pd" + std::to_string(pd))).string(); }
    void bmcState(const Json& patch) {
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(frames.setState(patch, &error)) << error;
    }
    Json pass() { return LibAdapter::getResourceInfo("DrivesSilkScreen", "All", false, false); }
    Json label(const std::string& id) { return DrivesSilkScreen::getItemSilkScreen(id); }

    sim::bmc::Recorder recorder;
    // Declared after recorder, which its constructor takes by reference.
    sim::bmc::FrameServer frames{recorder};
    std::shared_ptr<FrameServerLink> link;
    std::string satadir;
    fs::path ledDir;
    fs::path dmiDir;
};

}  // namespace labeltest
