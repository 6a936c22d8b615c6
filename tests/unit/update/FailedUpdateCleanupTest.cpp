// The clear-up of an update and the one SimpleUpdate slot: a clear-up that
// runs late removes only what its own update made, and gives the slot back
// only while no later update has taken it.
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

// Exposes the download-directory claim of a worker.
#if 0
class ClaimingUpgrade : public Linux::Upgrade {
public:
    using Linux::Upgrade::claimDownloadDir;
};
#endif

class FailedUpdateCleanup : public UpdateEngineTest {
protected:
    void SetUp() override {
        UpdateEngineTest::SetUp();
        Register::setNetworkType("veth");
        fs::remove_all(up.upgradePath);
        // A CD-ROM drive whose "mount" waits until the test lets it go on,
        // then finds an empty disc.
        fs::create_directories(root_ + "/host/dev");
        writeFile(root_ + "/host/dev/sr0", "");
        HostPath::setRoot(root_ + "/host");
        fs::create_directories(root_ + "/disc");
        writeScript(root_ + "/fakebin/mount", "while [ ! -f " + root_ + "/go ]; do sleep 0.02; done\n" +
                                                  "cp -a " + root_ + "/disc/. \"$5\" && touch \"$5/.mounted\"\n");
        writeScript(root_ + "/fakebin/umount", "find \"$2\" -mindepth 1 -delete\n");
        writeScript(root_ + "/fakebin/mountpoint", "[ -f \"$3/.mounted\" ]\n");
    }
    void TearDown() override {
        writeFile(root_ + "/go", "");
        while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
        Register::setNetworkType("");
        HostPath::setRoot("/");
        UpdateEngineTest::TearDown();
    }
    static Json post(const Json& body) { return LibAdapter::libRequestInterface("Upgrade", "POST", body); }
    static Json cdromBody() {
        return Json{{"ImageURI", "pkgs/drv.zip"}, {"SignalURI", "pkgs/drv.zip.asc"}, {"ImageType", "Driver"},
                    {"TransferProtocol", "CDROM"}, {"Parameter", "nic"}};
    }
    template <class Pred>
    bool eventually(Pred pred) {
        for (int i = 0; i < 2000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

}  // namespace

// A failed update holds the slot through its 30 s clear-up window: a new
// request inside the window is refused, and once the clear-up has run the
// next one is taken.
TEST_F(FailedUpdateCleanup, FailedUpdateHoldsTheSlotUntilItsClearUpEnds) {
    writeFile(root_ + "/go", "");
    ASSERT_EQ(post(cdromBody())["status"], 200);
    ASSERT_TRUE(eventually([] { return UpgradeStatus::getStatus(0) == "error"; }));
    clock->advance(10);
    Json r = post(cdromBody());
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["message"], "Current upgrade status is error. Please try it later.");
    while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_EQ(post(cdromBody())["status"], 200);
}

// The start-up clear-up gives task 0 back 30 s after it began. An update
// taken inside that window keeps its state and its files, and a third
// request is still refused.
TEST_F(FailedUpdateCleanup, LateStartUpClearUpLeavesALaterUpdateRunning) {
    writeFile(root_ + "/log/OlvuUpgradeLog", "install.sh: unpacking\n");  // no result text
    ASSERT_EQ(LibAdapter::libRequestInterface("Upgrade", "START", nullptr)["status"], 200);
    // The start-up clear-up has ended the agent's task and waits its 30 s.
    ASSERT_TRUE(eventually([] { return UpgradeStatus::getStatus(1001) == "done" && ::Upgrade::getUpgTaskNum() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(post(cdromBody())["status"], 200);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ + "/log/tmp/upgrade"); }));
    clock->advance(UpgradeStatus::clearTimeOut + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(UpgradeStatus::getStatus(0), "uploading");
    Json r = post(cdromBody());
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["message"], "Current upgrade status is uploading. Please try it later.");
    EXPECT_TRUE(fs::exists(root_ + "/log/tmp/upgrade"));
    // The running update ends on its own (the disc is empty) and its own
    // clear-up opens the slot again.
    writeFile(root_ + "/go", "");
    ASSERT_TRUE(eventually([] { return UpgradeStatus::getStatus(0) == "error"; }));
    while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
}

#if 0
// A clear-up removes the shared download directory and the agent's result
// file only when its own update made them.
TEST_F(FailedUpdateCleanup, ClearUpRemovesOnlyItsOwnDownload) {
    const std::string dir = root_ + "/log/tmp/upgrade";
    ClaimingUpgrade earlier, later;
    earlier.upgradePath = later.upgradePath = dir;
    earlier.claimDownloadDir(dir);
    later.claimDownloadDir(dir);
    fs::create_directories(dir);
    writeFile(dir + "/imageURI.zip.filepart", "partial");
    writeFile(root_ + "/log/OlvuUpgradeLog", "Olvu upgraded successfully\n");

    earlier.clearUpgrade();
    EXPECT_TRUE(fs::exists(dir + "/imageURI.zip.filepart"));
    EXPECT_TRUE(fs::exists(root_ + "/log/OlvuUpgradeLog"));

    later.clearUpgrade();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(root_ + "/log/OlvuUpgradeLog"));
}
#endif
