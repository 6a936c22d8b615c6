// The installed monitor process against the simulated BMC on its link device:
// the device, vendor identity and registration services of its start-up bring
// the agent to registration and heartbeats, as the BMC's records show.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/common/text/JsonText.h"
#include "tests/support/Loopback.h"
#include "tests/support/Processes.h"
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
    // The agent's settings: a free socket port, the simulated BMC's device
    // and CA, and the network type. No Redfish process runs here: a listener
    // of the test stands for its service on the port the registration names
    // (the monitor registers only once something answers there).
    void setLinkIni(const std::string& networkType) {
        uint16_t servicePort = 0;
        serviceFd = listenLoopback(&servicePort);
        ASSERT_GE(serviceFd, 0);
        setIniValues(root / "config/Olvu.ini", {{"Olvu_socket_port", std::to_string(freeLoopbackPort())},
                                                {"Olvu_http_server_port", std::to_string(servicePort)},
                                                {"Olvu_http_server_ip", "127.0.0.1"},
                                                {"Olvu_network_type", networkType},
                                                {"Olvu_cdev", bmc->devicePath("net_cdev")},
                                                {"Vemo_ca_file", bmc->caFile()}});
    }
    void TearDown() override {
        // A failed test shows where the monitor stood.
        if (HasFailure() && !root.empty()) std::cout << logTail() << std::endl;
        proc.reset();
        if (serviceFd >= 0) close(serviceFd);
        if (bmc) bmc->stop();
        bmc.reset();
        if (!root.empty()) {
            // What the monitor started through the control script (the
            // relays of the network mode) ends with the test.
            for (pid_t p : processesUnder(root)) kill(p, SIGKILL);
            fs::remove_all(root);
        }
    }
    std::string logTail() const {
        std::ifstream in(root / "log/common.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        return "--- common.log (end) ---\n" + (text.size() > 8000 ? text.substr(text.size() - 8000) : text);
    }
    fs::path root;
    std::unique_ptr<sim::bmc::SimBmc> bmc;
    std::unique_ptr<InstalledProcess> proc;
    int serviceFd = -1;
};

TEST_F(bmclinkMonitorE2E, MonitorRegistersAtTheBmc) {
    setLinkIni("veth");
    fs::create_directories(root / "lib/common/config");
    std::ofstream(root / "lib/common/config/Product.ini") << "{}";
    // The shipped model map as it is: its start-up services bring the link up.

    proc = std::make_unique<InstalledProcess>(root, "bin/Monitor");
    std::string line = proc->readStartLine(std::chrono::seconds(60));
    proc->closeOutput();
    // A monitor that did not start registers nowhere: no waits below.
    ASSERT_EQ(line, "[0, 'OK']\n\n");

    auto& rec = bmc->recorder();
    auto key = [](const std::string& k) {
        return [k](const Json& r) { return r["kind"] == "frame" && r["key"] == k; };
    };
    // The windows hold the agent's own cadence on a loaded machine: a
    // registration whose answer came late is tried again after 30 s, and the
    // first heartbeat follows 5 s after the registration. Together with the
    // start they stay well inside the test's time-out.
    EXPECT_TRUE(rec.waitFor(key("oemIdentity"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("smsId"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("register"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("heartbeat"), std::chrono::seconds(75))) << logTail();
    Json state = bmc->frames().state();
    EXPECT_EQ(state["registered"], true) << state.dump();
}

// The BMC refuses the character-device mode that the configuration asks for:
// the monitor still starts, logs it and registers; the registration tries
// the mode again.
TEST_F(bmclinkMonitorE2E, RefusedNetworkModeDoesNotEndTheMonitor) {
    setLinkIni("cdev");
    // The link driver is "installed" (the probe answers), so the mode is
    // asked of the BMC.
    fs::create_directories(root / "testbin");
    std::ofstream(root / "testbin/modinfo") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "testbin/modinfo", fs::perms::owner_all);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((root / "testbin").string() + ":" + oldPath).c_str(), 1);
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"networkMode", "cdev"}}, &err)) << err;
    sim::bmc::Fault refuse;
    refuse.action = sim::bmc::Fault::Action::Error;
    bmc->frames().setFault("networkTypeSet", refuse);

    proc = std::make_unique<InstalledProcess>(root, "bin/Monitor");
    setenv("PATH", oldPath.c_str(), 1);
    std::string line = proc->readStartLine();
    proc->closeOutput();
    EXPECT_EQ(line, "[0, 'OK']\n\n");
    EXPECT_TRUE(proc->running());

    auto& rec = bmc->recorder();
    auto key = [](const std::string& k) {
        return [k](const Json& r) { return r["kind"] == "frame" && r["key"] == k; };
    };
    EXPECT_TRUE(rec.waitFor(key("networkTypeSet"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("register"), std::chrono::seconds(30)));
    EXPECT_TRUE(rec.waitFor(key("heartbeat"), std::chrono::seconds(30)));
    EXPECT_EQ(bmc->frames().state()["registered"], true);
    // The registration asked the BMC again before registering.
    size_t sets = 0;
    for (const Json& r : rec.list("frame"))
        if (r["key"] == "networkTypeSet") ++sets;
    EXPECT_GE(sets, 2u);
    std::ifstream log(root / "log/common.log");
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_NE(logText.str().find("Failed to setup network, Failed to set Vemo network type to CDEV, the registration "
                                 "tries it again."),
              std::string::npos)
        << logText.str();
}

}  // namespace
