// The installed monitor process against the simulated BMC on its link device:
// the device, vendor identity and registration services of its start-up bring
// the agent to registration and heartbeats, as the BMC's records show.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/common/text/JsonText.h"
#include "sim/bmc/SimBmc.h"

namespace fs = std::filesystem;

namespace {

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Sets keys of section Olvu_System (appended when missing).
void setIni(const fs::path& ini, const std::map<std::string, std::string>& values) {
    std::ifstream in(ini);
    std::stringstream out;
    std::string line;
    std::map<std::string, std::string> left = values;
    while (std::getline(in, line)) {
        for (auto it = left.begin(); it != left.end(); ++it) {
            if (line.rfind(it->first + "=", 0) == 0) {
                line = it->first + "=" + it->second;
                left.erase(it);
                break;
            }
        }
        out << line << "\n";
    }
    for (const auto& [k, v] : left) out << k << "=" << v << "\n";
    in.close();
    std::ofstream(ini) << out.str();
}

class bmclinkMonitorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(OLVU_STAGE_DIR) / "bin/Monitor")) GTEST_SKIP() << "Monitor is not staged";
        root = fs::temp_directory_path() / ("olvu_bmclink_e2e_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::copy(OLVU_STAGE_DIR, root, fs::copy_options::recursive);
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
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (bmc) bmc->stop();
        bmc.reset();
        if (!root.empty()) fs::remove_all(root);
    }
    fs::path root;
    std::unique_ptr<sim::bmc::SimBmc> bmc;
    pid_t pid = -1;
};

TEST_F(bmclinkMonitorE2E, MonitorRegistersAtTheBmc) {
    setIni(root / "config/Olvu.ini", {{"Olvu_socket_port", std::to_string(freePort())},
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

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        std::string exe = (root / "bin/Monitor").string();
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char buf[256];
    while (line.find("\n\n") == std::string::npos) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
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
