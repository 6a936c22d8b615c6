// The forwarding control against the staged install root: the control
// script starts the real cdev_agent and a tcp_relay, the BMC side of the
// device is played by the forwarding peer, the check thread restarts a relay
// that died.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FwdPeer.h"
#include "bin/AgentContext.h"
#include "bin/BaseLibAdapter.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/cdev/NetworkService.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/time/Clock.h"
#include "tests/support/NetworkServiceModel.h"
#include "tests/support/RootTools.h"
#include "tests/support/StagedRoot.h"

namespace fs = std::filesystem;

namespace {

bool waitUntil(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

int connectLocal(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One echo exchange through the local port; true when the bytes came back.
bool echoThrough(uint16_t port, const std::string& msg) {
    int fd = connectLocal(port);
    if (fd < 0) return false;
    bool ok = fwd::sendAll(fd, (const uint8_t*)msg.data(), msg.size());
    fwd::Bytes back = ok ? fwd::recvExact(fd, msg.size(), 8000) : fwd::Bytes{};
    close(fd);
    return std::string(back.begin(), back.end()) == msg;
}

// The host tree of the daemon (CDEV_HOST_ROOT); the variable must be in the
// environment before the first outside command, which copies it.
fs::path& hostRoot() {
    static fs::path root = [] {
        char tmpl[] = "/tmp/linkmode_host_XXXXXX";
        fs::path r = mkdtemp(tmpl);
        chmod(r.c_str(), 0755);
        fs::create_directories(r / "dev");
        fs::create_directories(r / "opt/olvu/config");
        std::ofstream(r / "opt/olvu/config/Olvu.ini") << "[Olvu_System]\nOlvu_user=" << testServiceUser()->pw_name << "\n";
        setenv("CDEV_HOST_ROOT", r.c_str(), 1);
        return r;
    }();
    // Registered after the path is complete, so it runs while the path lives.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(hostRoot(), ec);
        });
        return true;
    }();
    (void)cleanup;
    return root;
}

}  // namespace

class linkmodeForwardControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the forwarding daemon must be started as root";
        if (!testServiceUser()) GTEST_SKIP() << "cannot create the test user " << kTestUser;
        host = hostRoot();
        setenv("DEBUG_NETWORK", "1", 1);
        char tmpl[] = "/tmp/linkmode_root_XXXXXX";
        root = mkdtemp(tmpl);
        fs::copy(OLVU_STAGE_DIR, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(root / "log");
        setIniValues(root / "config/Olvu.ini", {{"Olvu_network_type", "cdev"}});
        CommonMethods::setProjectAbsolutePath(root.string());
        AgentContext::install(std::make_shared<AgentContext>());
        Clock::set(std::make_shared<SystemClock>());
        useNetworkServiceModel();
        Linux::NetworkService::setCheckIntervalForTest(0.2);
        bmc = std::make_unique<fwd::FwdBmc>(fwd::Mode::Cdev);
        fs::remove(host / "dev/net_cdev");
        ASSERT_TRUE(bmc->serveSocket((host / "dev/net_cdev").string()));
    }
    void TearDown() override {
        unsetenv("DEBUG_NETWORK");
        if (root.empty()) return;
        Linux::NetworkService::resetForTest();
        // Whatever the script still lists is ended here.
        auto r = CommandManage::execCommand({(root / "bin/manager").string(), "list", "", "", "", ""});
        std::istringstream lines(r[1].get<std::string>());
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string name, pid;
            f >> name >> pid;
            if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
                pid_t p = std::stoi(pid);
                kill(p, SIGTERM);
                waitUntil([p] { return kill(p, 0) != 0; }, 5000);
                if (kill(p, 0) == 0) kill(p, SIGKILL);
            }
        }
        if (bmc) bmc->stop();
        BaseLibClass::resetPortMapForTest();
        BaseLibAdapter::setRestartMonitorInfo(false);
        CommonMethods::setProjectAbsolutePath("");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The forwarders' own logs (the daemon logs every step: DEBUG_NETWORK),
    // for the message of a failed exchange.
    std::string forwarderLogs() const {
        std::string out;
        for (const char* name : {"cdev_agent.log", "tcp_relay.log"}) {
            std::ifstream in(root / "log" / name);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            const size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
            out += std::string("\n--- log/") + name + " (last " + std::to_string(lines.size() - from) + " lines)\n";
            for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
        }
        return out;
    }

    fs::path host, root;
    std::unique_ptr<fwd::FwdBmc> bmc;
};

TEST_F(linkmodeForwardControl, ForwardOfBmcPortStartsDaemonAndRelayAndCarriesBytes) {
    bmc->serveEcho(40443);
    Json local = BaseLibClass::setupNtkService(true, false, "40443", true);
    ASSERT_TRUE(local.is_string()) << local.dump();
    uint16_t port = static_cast<uint16_t>(std::stoi(local.get<std::string>()));
    EXPECT_GE(port, 8886);
    EXPECT_TRUE(echoThrough(port, "hello through the relay"));

    Json list = Linux::NetworkService::serviceListForTest();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0][3], "40443");
    EXPECT_EQ(list[0][4], (root / "bin/tcp_relay").string());
    EXPECT_EQ(list[0][7], true);
    EXPECT_TRUE(Linux::NetworkService::checkThreadRunning());
    // The daemon writes its log where the housekeeping expects it.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(root / "log/cdev_agent.log"); }));

    // A relay that dies is started again on its own listen port.
    pid_t relay = std::stoi(list[0][0].get<std::string>());
    kill(relay, SIGKILL);
    ASSERT_TRUE(waitUntil([&] {
        Json l = Linux::NetworkService::serviceListForTest();
        return l.size() == 1 && l[0][0] != list[0][0];
    }));
    Json after = Linux::NetworkService::serviceListForTest();
    EXPECT_EQ(after[0][1], list[0][1]);
    EXPECT_TRUE(echoThrough(port, "after the restart"));
    EXPECT_FALSE(BaseLibAdapter::socketHeartBeat(nullptr)["restartMonitor"].get<bool>());

    // Stopping the forward ends the relay; the check thread ends with the list.
    EXPECT_EQ(BaseLibClass::setupNtkService(true, true, "40443"), Json(""));
    EXPECT_TRUE(Linux::NetworkService::serviceListForTest().empty());
    EXPECT_TRUE(waitUntil([] { return !Linux::NetworkService::checkThreadRunning(); }));
    pid_t restarted = std::stoi(after[0][0].get<std::string>());
    EXPECT_TRUE(waitUntil([restarted] { return kill(restarted, 0) != 0; }));
}

TEST_F(linkmodeForwardControl, DaemonThatDiesIsStartedAgainAndRelaysFollowIt) {
    bmc->serveEcho(40443);
    Json local = BaseLibClass::setupNtkService(true, false, "40443", true);
    ASSERT_TRUE(local.is_string());
    uint16_t port = static_cast<uint16_t>(std::stoi(local.get<std::string>()));
    ASSERT_TRUE(waitUntil([] { return Linux::NetworkService::daemonRecordForTest().is_array(); }));
    Json daemon = Linux::NetworkService::daemonRecordForTest();
    pid_t pid = std::stoi(daemon[0].get<std::string>());
    kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] {
        Json d = Linux::NetworkService::daemonRecordForTest();
        Json l = Linux::NetworkService::serviceListForTest();
        return d.is_array() && d[0] != daemon[0] && l.size() == 1 && l[0][2] == d[1];
    }, 20000));
    EXPECT_TRUE(waitUntil([&] { return echoThrough(port, "through the new daemon"); }, 10000));
}

TEST_F(linkmodeForwardControl, PortMappingInCharacterDeviceModeUsesALocalForward) {
    // The BMC maps the target to its port 40022 and serves an echo there.
    bmc->serveEcho(40022);
    Register::setNetworkType(Register::NetworkTypeCdev);
    // Without a BMC frame exchange the mapping itself is answered by the
    // translation alone: feed it the BMC's answer.
    Json info = BaseLibClass::translateNetworkInfo(Json::parse(R"({"ServerIPAddress": "127.0.0.1", "ServerPort": "40022"})"));
    ASSERT_EQ(info["ServerIPAddress"], "127.0.0.1");
    EXPECT_EQ(info["OrigServerPort"], "40022");
    uint16_t port = static_cast<uint16_t>(std::stoi(info["ServerPort"].get<std::string>()));
    EXPECT_TRUE(echoThrough(port, "file transfer bytes")) << forwarderLogs();
    BaseLibClass::deleteNetworkInfo(info);
    EXPECT_TRUE(Linux::NetworkService::serviceListForTest().empty());
    EXPECT_FALSE(echoThrough(port, "gone"));
    Register::setNetworkType("");
}
