// The adapters and NVMe drives of the demo host (sim/hosts/demo with the
// recorded tools of sim/tools) read through the engine.
#include <gtest/gtest.h>

#include "lib/common/host/HostPath.h"
#include "lib/common/raidAndDisk/NVME.h"
#include "tests/unit/hba/HbaTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Exchanges the small made-up tree of the base fixture for the recorded demo host, together with
// the real class map and library settings from the source tree.
class HbaDemoHost : public hbatest::HbaFixture {
protected:
    void SetUp() override {
        HbaFixture::SetUp();
        ::NVME::resetForTest();
        const fs::path src(OLVU_SOURCE_DIR);
        HostPath::setRoot((src / "sim/hosts/demo").string());
        // The base SetUp has already installed files under these two names, so without
        // overwrite_existing the copy would throw.
        fs::copy_file(src / "config/ClassMap.ini", install / "config/ClassMap.ini", fs::copy_options::overwrite_existing);
        fs::copy_file(src / "lib/Linux/config/lib.ini", install / "lib/Linux/config/lib.ini",
                      fs::copy_options::overwrite_existing);
        // The base also set its own short map in memory, so replacing the file alone would not be
        // enough.
        LibAdapter::setOLVUClassPath(Json::parse(std::ifstream(install / "config/ClassMap.ini")));
        setenv("OLVU_SIM_FIXTURES", (src / "sim/hosts/demo/fixtures").c_str(), 1);
        // The simulated tools go in front of the old PATH so that they are found before tools of
        // the same name further along. setenv copies its value, so the temporary string may end
        // here.
        setenv("PATH", ((src / "sim/tools").string() + ":" + std::getenv("PATH")).c_str(), 1);
        CommandManage::resetForTest();
    }
    // Undoes this class's own settings first and leaves the base, which was set up first, until
    // last.
    void TearDown() override {
        unsetenv("OLVU_SIM_FIXTURES");
        ::NVME::resetForTest();
        HbaFixture::TearDown();
    }
};

TEST_F(HbaDemoHost, AdaptersAndDrives) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
    // lists of one element do without them.
    EXPECT_EQ(listed(list("FC")), (std::vector<std::string>{"0000:86:00.0_0000:87:00.0", "0000:86:00.0_0000:87:00.1"}));
    EXPECT_EQ(listed(list("FCoE")), std::vector<std::string>{"0000:86:01.0_0000:88:00.1"});
    EXPECT_EQ(listed(list("iSCSI")), std::vector<std::string>{"0000:86:02.0_0000:89:00.2"});
    EXPECT_EQ(listed(list("NVME")).size(), 3u);

    Json fc = read("FC", "0000:86:00.0_0000:87:00.1");
    ASSERT_EQ(fc["status"], 200) << fc.dump();
    EXPECT_EQ(fc["message"]["LinkStatus"], "LinkDown");
    // A port that is down still has a host, so its speed reads 0 and not null.
    EXPECT_EQ(fc["message"]["LinkSpeed"], 0);
    EXPECT_EQ(fc["message"]["PortName"], "host12");
    Json fcoe = read("FCoE", "0000:86:01.0_0000:88:00.1");
    EXPECT_EQ(fcoe["message"]["FirmwareVersion"], "7.13.1");
    EXPECT_EQ(fcoe["message"]["FC_ID"], "0xe10400");
    EXPECT_EQ(fcoe["message"]["Model"], "Fx310");
    Json is = read("iSCSI", "0000:86:02.0_0000:89:00.2");
    EXPECT_EQ(is["message"]["LinkStatus"], "Link up");
    EXPECT_EQ(is["message"]["VLANEnable"], "disable");
    Json samsung = read("NVME", "0000:86:03.0_0000:8a:00.0");
    EXPECT_EQ(samsung["message"]["PowerOnHours"], 8760);
    Json intel = read("NVME", "0000:86:04.0_0000:8b:00.0");
    EXPECT_EQ(intel["message"]["Status"], "healthy");
    Json maker = read("NVME", "0000:86:05.0_0000:8c:00.0");
    EXPECT_EQ(maker["message"]["Temperature"], 35);
}

}  // namespace
