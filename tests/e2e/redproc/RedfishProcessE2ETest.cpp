// The installed Redfish process, started from a copy of the staged install
// root against a socket server in the test standing in for the monitor: the
// served URL space over HTTPS, the token checks, the start-up lines and exit
// codes, and the switch to the configured user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/JsonText.h"
#include "tests/support/HttpsClient.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/RootTools.h"

namespace fs = std::filesystem;

namespace {

// Runs the installed Redfish binary as a child process and talks to it over HTTPS, while standIn
// answers the monitor requests it sends back. The fixture writes both ports into the copied
// Olvu.ini before the binary starts, so the three sides agree on them. A request travels from get
// to the process, from there to standIn where monitor data is needed, and returns as a status and
// body. One test instead reads the process's output and exit code, changing the ini before each
// start.
constexpr const char* TOKEN = "e2e-agent-token-0123456789";
// Atomic because the test body sets it while standIn reads it when a request arrives, possibly on
// another thread.
std::atomic<bool> g_veth{false};

// The monitor's side of the requests the Redfish process sends.
Json standIn(const std::string& text, const SocketPeer&) {
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // object and so gets the null reply below.
    Json req = Json::parse(text, nullptr, false);
    if (!req.is_object()) return nullptr;
    std::string method = req.value("method", "");
    static const std::set<std::string> tokenFree = {"isVethMode", "setOlvuNicInfo", "getVendorInfo",
                                                    "getTimersCfg", "configIP"};
    // A request without requestToken is refused too: indexing the missing key yields null, which
    // differs from TOKEN.
    if (!tokenFree.count(method) && req["requestToken"] != TOKEN)
        return Json::array({401, "Failed to verify token."});
    if (method == "isVethMode") return g_veth.load();
    if (method == "setOlvuNicInfo") return true;
    if (method == "getVendorInfo") return "Kolvara";
    if (method == "getTimersCfg") return Json::object();
    if (method == "getVemoSmsInfo") return Json::array({"Sms", "1"});
    if (method == "configIP") return Json{{"status", 200}, {"message", Json::array()}};
    if (method == "libRESTfulInterface") {
        // A missing needList also reads as null, so such a request falls through to the
        // single-resource reply with HostName.
        if (req["needList"] == true) return Json{{"status", 200}, {"message", Json::array()}};
        return Json{{"status", 200}, {"message", Json{{"HostName", "e2e-host"}}}};
    }
    return Json{{"status", 400}, {"message", "Request method is invalid."}};
}

class redprocE2E : public ::testing::Test {
public:
    void SetUp() override {
        // A skip here still runs TearDown, with root empty and proc null.
        if (!isStaged("bin/Olvu_RedfishMain")) GTEST_SKIP() << "Olvu_RedfishMain is not staged";
        root = copyStagedRoot("olvu_redproc_e2e");
        // Lets accounts other than the owner enter the directory, which matters when the process
        // runs as the service user.
        fs::permissions(root, fs::perms(0755));
        socketPort = freeLoopbackPort();
        httpPort = freeLoopbackPort();
        setIni("Olvu_socket_port", std::to_string(socketPort));
        setIni("Olvu_http_server_port", std::to_string(httpPort));
        setIni("Olvu_user", "root");
        setIni("Olvu_http_server_ip", "127.0.0.1");
        g_veth = false;
        // The stand-in serves from this install root, so the socket
        // certificate the Redfish process trusts is the one it serves with.
        CommonMethods::setProjectAbsolutePath(root.string());
        // The reply is an array whose first element is 0 on success; otherwise the whole reply is
        // printed.
        Json r = Server::initServer(socketPort, standIn);
        ASSERT_EQ(r[0], 0) << r.dump();
    }
    void TearDown() override {
        // The process goes first, while its monitor still answers, and the directory both of them
        // use is removed last.
        proc.reset();
        Server::shutdown();
        CommonMethods::setProjectAbsolutePath("");
        if (!root.empty()) fs::remove_all(root);
    }
    void setIni(const std::string& key, const std::string& value) {
        setIniValues(root / "config/Olvu.ini", {{key, value}});
    }
    // Starts the process and waits until it serves (or ended).
    bool startServing() {
        proc = std::make_unique<InstalledProcess>(root, "bin/Olvu_RedfishMain");
        // Up to 3000 rounds with a 10 ms pause, so at least 30 seconds before giving up on a
        // process that runs but does not answer. A false result covers both that and an early
        // exit; callers tell them apart with proc->running().
        for (int i = 0; i < 3000; ++i) {
            if (!proc->running()) return false;
            if (get("/redfish/v1", TOKEN).first == 200) return true;
            usleep(10000);
        }
        return false;
    }
    std::pair<long, std::string> get(const std::string& path, const char* token) {
        // Checks the server against the certificate in the copied root, so it works only for a
        // process started from that root.
        return httpsRequest(httpPort, (root / "config/https_crt/https.crt").string(), "GET", path, "", token);
    }

    fs::path root;
    int socketPort = 0;
    int httpPort = 0;
    std::unique_ptr<InstalledProcess> proc;
};

}  // namespace

TEST_F(redprocE2E, ServesTheUrlSpaceWithTheAgentToken) {
    ASSERT_TRUE(startServing()) << (proc->running() ? std::string("not serving") : proc->readAll());
    const char* paths[] = {"/redfish/v1",        "/redfish/v1/",          "/redfish/v1/$metadata",
                           "/redfish/v1/odata",  "/redfish/v1/odata/",    "/redfish/v1/Sms/1/Systems",
                           "/redfish/v1/Sms/1/Systems/", "/redfish/v1/Sms/1/Systems/1", "/redfish/v1/Sms/1/Systems/1/"};
    for (const char* p : paths) {
        auto [status, body] = get(p, TOKEN);
        EXPECT_EQ(status, 200) << p << ": " << body;
    }
    // The host name exists only in standIn's reply, so finding it shows that monitor data reaches
    // the HTTP body.
    auto [st, sys] = get("/redfish/v1/Sms/1/Systems/1", TOKEN);
    EXPECT_NE(sys.find("e2e-host"), std::string::npos) << sys;

    EXPECT_EQ(get("/redfish/v1/Sms/1/Systems", nullptr).first, 401);
    EXPECT_EQ(get("/redfish/v1/Sms/1/Systems/1", "wrong-token").first, 401);
    // standIn reports the pair Sms and 1, so paths with Other or with 2 in those places must not
    // resolve, even with the right token.
    EXPECT_EQ(get("/redfish/v1/Other/1/Systems", TOKEN).first, 404);
    EXPECT_EQ(get("/redfish/v1/Sms/2/Systems/1", TOKEN).first, 404);
}

TEST_F(redprocE2E, SwitchesToTheConfiguredUserBeforeServing) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const passwd* pw = testServiceUser();
    if (!pw) GTEST_SKIP() << "cannot create the test user " << kTestUser;
    uid_t uid = pw->pw_uid;
    setIni("Olvu_user", pw->pw_name);
    // The service user may use the token-free methods; its log files must
    // stay writable after the switch.
    for (auto& e : fs::recursive_directory_iterator(root / "log")) (void)chown(e.path().c_str(), uid, pw->pw_gid);
    (void)chown((root / "log").c_str(), uid, pw->pw_gid);
    ASSERT_TRUE(startServing()) << (proc->running() ? std::string("not serving") : proc->readAll());
    std::ifstream status("/proc/" + std::to_string(proc->pid()) + "/status");
    std::string line, uids, gids;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uids = line;
        if (line.rfind("Gid:", 0) == 0) gids = line;
    }
    std::string u = std::to_string(uid), g = std::to_string(pw->pw_gid);
    // The kernel lists the real, effective, saved and filesystem IDs in this order. Comparing the
    // four shows that no root ID is kept from which the process could switch back.
    EXPECT_EQ(uids, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(gids, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
    EXPECT_EQ(get("/redfish/v1/Sms/1/Systems/1", TOKEN).first, 200);
}

TEST_F(redprocE2E, StartFailuresPrintTheirLineAndExitCode) {
    // Created here so that it outlives the case that binds it; it must stay open until that
    // process has ended.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    struct Case {
        const char* what;
        std::function<void(redprocE2E&)> prepare;
        // Compared as a prefix, since the port-in-use line is fixed only in its beginning. The
        // other cases include the two closing newlines.
        std::string linePrefix;
        int code;
    } cases[] = {
        {"socket port out of range", [](redprocE2E& t) { t.setIni("Olvu_socket_port", "80"); },
         "[1, 'Socket server port is invalid.']\n\n", 2},
        {"unknown user", [](redprocE2E& t) { t.setIni("Olvu_user", "no_such_user_e2e"); },
         "[1, 'Redfish server start failed, user no_such_user_e2e does not exist.']\n\n", 1},
        {"address check",
         [](redprocE2E& t) {
             g_veth = true;
             t.setIni("Olvu_http_server_ip", "192.168.1.10");
             t.setIni("Vemo_ip", "192.168.2.10");
             t.setIni("Olvu_netmask", "255.255.255.0");
             t.setIni("Vemo_netmask", "255.255.255.0");
         },
         "[1, 'Failed to verify the IP address. The Olvu and Vemo are on different network segments.']\n\n", 1},
        {"leading zeros", [](redprocE2E& t) {
             g_veth = true;
             // The last part is written 010 instead of 10, which must be refused as a format error
             // and not read as a number.
             t.setIni("Olvu_http_server_ip", "192.168.1.010");
         },
         "[1, 'The Olvu IP address format is invalid.']\n\n", 1},
        {"port in use",
         [busy](redprocE2E& t) {
             sockaddr_in addr{};
             addr.sin_family = AF_INET;
             addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             addr.sin_port = htons(static_cast<uint16_t>(t.httpPort));
             // Takes the very loopback port the ini names, so the process finds it occupied when
             // it tries to listen; 98 is the Linux number for an address in use.
             bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
             listen(busy, 1);
         },
         "[98, 'Redfish server start failed. ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from the staged ini, so keys set by an earlier case, such as Vemo_ip,
        // do not carry over. The copy also drops SetUp's values, which are therefore written
        // again.
        fs::copy_file(fs::path(OLVU_STAGE_DIR) / "config/Olvu.ini", root / "config/Olvu.ini",
                      fs::copy_options::overwrite_existing);
        setIni("Olvu_socket_port", std::to_string(socketPort));
        setIni("Olvu_http_server_port", std::to_string(httpPort));
        setIni("Olvu_user", "root");
        setIni("Olvu_http_server_ip", "127.0.0.1");
        g_veth = false;
        // Must follow the defaults above, or they would overwrite what the case changes.
        c.prepare(*this);
        proc = std::make_unique<InstalledProcess>(root, "bin/Olvu_RedfishMain");
        std::string out = proc->readAll();
        // substr stops at the end of shorter output, so a process that prints too little fails the
        // comparison without throwing.
        EXPECT_EQ(out.substr(0, c.linePrefix.size()), c.linePrefix) << out;
        EXPECT_EQ(proc->waitExit(), c.code);
        proc.reset();
    }
    close(busy);
}
