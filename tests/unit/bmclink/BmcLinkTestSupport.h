#pragma once
// Shared set-up of the BMC link tests: a temporary install root, a fresh
// agent context, and a simulated BMC answering frames over a SOCK_SEQPACKET
// socket pair (one write = one frame, like the link device).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/BaseLibAdapter.h"
#include "lib/Linux/cdev/CharDevice.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/RedfishClient/BmcKeyPin.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "sim/bmc/FrameServer.h"
#include "sim/bmc/Records.h"

namespace bmclinktest {

namespace fs = std::filesystem;

inline std::string makeRoot(const std::string& extraIni = "") {
    char tmpl[] = "/tmp/bmclink-XXXXXX";
    std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/lib/common/config");
    std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\n"
                                                "Olvu_http_server_ip=10.0.0.2\n"
                                                "Olvu_http_server_port=8090\n"
                                                "Olvu_support_https=true\n"
                                                "Olvu_network_type=veth\n"
                                                "Olvu_cdev=/dev/net_cdev\n"
                                                "Olvu_usb=/dev/lcd1\n"
                                             << extraIni;
    return root;
}

// A simulated BMC on the far end of a socket pair.
class PairBmc {
public:
    PairBmc() : frames(recorder) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        agentFd = sv[0];
        bmcFd = sv[1];
        frames.setSender([this](const std::string&, const sim::bmc::Bytes& f) {
            [[maybe_unused]] ssize_t n = ::write(bmcFd, f.data(), f.size());
        });
        reader = std::thread([this] {
            uint8_t buf[4096];
            while (true) {
                ssize_t n = ::read(bmcFd, buf, sizeof(buf));
                if (n <= 0) break;
                frames.onFrame("net_cdev", sim::bmc::Bytes(buf, buf + n));
            }
        });
    }
    ~PairBmc() {
        ::shutdown(bmcFd, SHUT_RDWR);
        ::shutdown(agentFd, SHUT_RDWR);
        reader.join();
        ::close(bmcFd);
        ::close(agentFd);
    }
    // The agent's opener: a new descriptor of the agent's end.
    std::optional<int> open() { return ::dup(agentFd); }

    sim::bmc::Recorder recorder;
    sim::bmc::FrameServer frames;
    int agentFd = -1;
    int bmcFd = -1;
    std::thread reader;
};

// Fresh process-wide state for one test.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override { setUpRoot(""); }
    // A fresh root; one made before in the same test goes.
    void setUpRoot(const std::string& extraIni) {
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        root = makeRoot(extraIni);
        CommonMethods::setProjectAbsolutePath(root);
        AgentContext::install(std::make_shared<AgentContext>());
        Clock::set(std::make_shared<SystemClock>());
        ProductInfo::reset();
        Register::reset();
        // No Redfish process runs here: its service is taken to answer (the
        // test of the registration's wait for it puts the real check back).
        Register::setServiceCheck([](std::string*) { return true; });
        RegInfo::reset();
        EventRequest::resetForTest();
        BmcKeyPin::resetForTest();
        CharDevice::resetForTest();
    }
    void TearDown() override {
        Register::stopService(nullptr);
        CharDevice::stopService(nullptr);
        CharDevice::setIo(nullptr);
        Register::reset();
        Register::setServiceCheck(nullptr);
        RegInfo::reset();
        ProductInfo::reset();
        EventRequest::resetForTest();
        BmcKeyPin::resetForTest();
        Clock::set(std::make_shared<SystemClock>());
        CommonMethods::setProjectAbsolutePath("");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Starts the device service on the socket pair of `bmc`.
    void startDevice(PairBmc& bmc) {
        auto io = std::make_shared<Linux::CharDeviceIo>();
        io->setOpenHook([&bmc](const std::string&) { return bmc.open(); });
        CharDevice::setIo(io);
        ASSERT_EQ(CharDevice::startService(nullptr), Json::array({200, "Start char device thread successfully."}));
    }
    std::string root;
};

}  // namespace bmclinktest
