// The installed monitor process against the simulated BMC on its link device:
// the device, vendor identity and registration services of its start-up bring
// the agent to registration and heartbeats, as the BMC's records show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/common/text/JsonText.h"
#include "tests/support/StagedRoot.h"
#include "sim/bmc/SimBmc.h"

namespace fs = std::filesystem;

namespace {

class bmclinkMonitorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isStaged("bin/Monitor")) GTEST_SKIP() << "Monitor is not staged";
        root = copyStagedRoot("olvu_bmclink_e2e", false);
        sim::bmc::SimBmcOptions o;
        o.workDir = (root / "bmc").string();
        bmc = std::make_unique<sim::bmc::SimBmc>(o);
        std::string err;
        if (!bmc->start(&err)) {
            bmc.reset();
            GTEST_SKIP() << "simulated BMC unavailable (FUSE needed): " << err;
        }
    }
    void TearDown() override {
        proc.reset();
        if (bmc) bmc->stop();
        bmc.reset();
        if (!root.empty()) fs::remove_all(root);
    }
    fs::path root;
    std::unique_ptr<sim::bmc::SimBmc> bmc;
    std::unique_ptr<InstalledProcess> proc;
};

TEST_F(bmclinkMonitorE2E, MonitorRegistersAtTheBmc) {
    setIniValues(root / "config/Olvu.ini", {{"Olvu_socket_port", std::to_string(freeLoopbackPort())},
                                            {"Olvu_http_server_ip", "127.0.0.1"},
                                            {"Olvu_network_type", "veth"},
                                            {"Olvu_cdev", bmc->devicePath("net_cdev")},
                                            {"Vemo_ca_file", bmc->caFile()}});
    fs::create_directories(root / "lib/common/config");
    std::ofstream(root / "lib/common/config/Product.ini") << "{}";
    std::ifstream cm(root / "config/ClassMap.ini");
    std::stringstream text;
    text << cm.rdbuf();
    auto classMap = text::jsonLoads(text.str());
    ASSERT_TRUE(classMap.has_value());
    (*classMap)["BeforeTimer"] = "CharDevice,ProductInfo,Register";
    std::ofstream(root / "config/ClassMap.ini") << text::jsonDumps(*classMap);

    proc = std::make_unique<InstalledProcess>(root, "bin/Monitor");
    std::string line = proc->readStartLine();
    proc->closeOutput();
    EXPECT_EQ(line, "[0, 'OK']\n\n");

    auto& rec = bmc->recorder();
    auto key = [](const std::string& k) {
        return [k](const Json& r) { return r["kind"] == "frame" && r["key"] == k; };
    };
    EXPECT_TRUE(rec.waitFor(key("oemIdentity"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("smsId"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("register"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("heartbeat"), std::chrono::seconds(30)));
    Json state = bmc->frames().state();
    EXPECT_EQ(state["registered"], true) << state.dump();
}

}  // namespace
