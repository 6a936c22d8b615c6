// The command-line tools run from a copy of the staged install root:
// oam_reload against the running monitor (and, in reduced-port mode, against
// the Redfish process that carries the engine), and olvucli with fake
// service managers on its PATH, its version lines and its disk query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/text/Json.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/GroupProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/StagedRoot.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Something accepts connections on that loopback port.
bool loopbackPortInUse(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program of the install root with arguments and extra environment
// settings; waits at most 60 s.
ToolRun runTool(const fs::path& root, const std::string& program, const std::vector<std::string>& args = {},
                const std::map<std::string, std::string>& env = {}) {
    const fs::path outFile = root / "run_tool.out", errFile = root / "run_tool.err";
    // Made before the fork: the child of a threaded test calls nothing that
    // may wait on a lock another thread held at the fork (the allocator's).
    std::vector<std::string> extra;
    for (const auto& [k, v] : env) extra.push_back(k + "=" + v);
    std::vector<std::string> envText = environmentWith(extra);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (root / program).string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = (outFd < 0 || errFd < 0) ? -1 : fork();
    if (pid == 0) {
        if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    ToolRun r;
    if (pid < 0) {
        r.code = -1;
        r.err = "cannot start " + exe;
        return r;
    }
    int status = 0;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 599) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

class ToolsE2E : public ::testing::Test {
public:
    void SetUp() override {
        for (const char* p : {"bin/Monitor", "bin/oam_reload", "bin/olvucli"})
            if (!isStaged(p)) GTEST_SKIP() << p << " is not staged";
        root = copyStagedRoot("olvu_tools_e2e");
        port = freeLoopbackPort();
        setIniValues(root / "config/Olvu.ini", {{"Olvu_socket_port", std::to_string(port)}});
        cfgFile = root / "config/OAM.ini";
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
    }
    void writeCfg(const std::string& content) { std::ofstream(cfgFile) << content; }
    ToolRun reload() { return runTool(root, "bin/oam_reload"); }
    std::string quotedPath() const { return "'" + cfgFile.string() + "'"; }

    fs::path root;
    fs::path cfgFile;
    int port = 0;
};

}  // namespace

TEST_F(ToolsE2E, OamReloadAgainstTheMonitor) {
    InstalledProcess monitor(root, "bin/Monitor");
    ASSERT_EQ(monitor.readStartLine(), "[0, 'OK']\n\n");

    // The configuration the agent loaded at its start: unchanged, accepted.
    ToolRun same = reload();
    EXPECT_EQ(same.out, "OK\n") << same.err;
    EXPECT_EQ(same.code, 0);

    // A new configuration is applied and stored by the agent (sorted members).
    writeCfg(R"({"SendPktIntervalMS": 300, "LostLinkTimeMS": 1500, "Enable": false, "PassiveMode": false,
                 "EthernetInterfaceList": "olvu_none0"})");
    ToolRun applied = reload();
    EXPECT_EQ(applied.out, "OK\n");
    EXPECT_EQ(applied.code, 0);
    EXPECT_EQ(readFile(cfgFile),
              R"({"Enable": false, "EthernetInterfaceList": "olvu_none0", "LostLinkTimeMS": 1500, )"
              R"("PassiveMode": false, "SendPktIntervalMS": 300})");

    // The agent's refusal is printed after "Failed, ", exit code 0.
    writeCfg(R"({"Enable": true, "EthernetInterfaceList": "olvu_none0", "PassiveMode": true,
                 "SendPktIntervalMS": 200, "LostLinkTimeMS": 1200})");
    ToolRun refused = reload();
    EXPECT_EQ(refused.out, "Failed, No available interface configured.\n");
    EXPECT_EQ(refused.code, 0);

    struct Case {
        std::string content;  // empty optional: no file
        bool present;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {"[1, 2]", true, "Invalid argument format.\n", 2},
        {R"({"Enable": true, "EthernetInterfaceList": "", "PassiveMode": true, "SendPktIntervalMS": 250,
             "LostLinkTimeMS": 1200})",
         true, "OAM timer precision is 100ms, while intervals are 250 and 1200.\n", 2},
        {R"({"Enable": true})", true, "Invalid argument type.\n", 2},
        {"", true, quotedPath() + " is not a JSON file.\n", 1},
        {"{\"Enable\": ", true, quotedPath() + " is not a JSON file.\n", 1},
        {"", false, "OAM configuration file " + quotedPath() + " does not exists.\n", 127},
    };
    for (const auto& c : cases) {
        fs::remove(cfgFile);
        if (c.present) writeCfg(c.content);
        ToolRun r = reload();
        EXPECT_EQ(r.out, c.out) << c.content;
        EXPECT_EQ(r.code, c.code) << c.content;
    }

    // A request that cannot be delivered: the socket client's message.
    kill(monitor.pid(), SIGKILL);
    monitor.waitExit();
    writeCfg(R"({"Enable": false, "EthernetInterfaceList": "", "PassiveMode": true, "SendPktIntervalMS": 200,
                 "LostLinkTimeMS": 1200})");
    ToolRun down = reload();
    EXPECT_EQ(down.out, "Failed, Connect server failed.\n");
    EXPECT_EQ(down.code, 0);

    ToolRun withArgument = runTool(root, "bin/oam_reload", {"now"});
    EXPECT_EQ(withArgument.code, 2);
    EXPECT_EQ(withArgument.out, "");
}

// Reduced-port mode: no monitor; the Redfish process carries the engine and
// the tools reach it through the pass-through route of the web service.
TEST_F(ToolsE2E, OamReloadAndDiskQueryInReducedPortMode) {
    const int httpPort = freeLoopbackPort();
    int requestPort = freeLoopbackPort();
    while (requestPort == httpPort) requestPort = freeLoopbackPort();
    setIniValues(root / "config/Olvu.ini", {{"Olvu_support_reduce_listen_port", "true"},
                                            {"Olvu_http_server_ip", "127.0.0.1"},
                                            {"Olvu_http_server_port", std::to_string(httpPort)},
                                            {"Olvu_http_request_port", std::to_string(requestPort)},
                                            {"Olvu_user", "root"}});
    // No BMC here: the link type comes from the test model instead of the
    // registration (not a virtual Ethernet link, so 127.0.0.1 is served).
    Json classMap = Json::parse(readFile(root / "config/ClassMap.ini"));
    classMap["Register"] = {{"class", "test.FakeRegister.FakeRegister"}, {"keys", ""}};
    std::vector<std::string> before;
    for (const auto& s : text::split(classMap["BeforeTimer"].get<std::string>(), ","))
        if (s != "Register") before.push_back(s);
    classMap["BeforeTimer"] = text::join(before, ",");
    std::ofstream(root / "config/ClassMap.ini") << classMap.dump(4);

    setenv("OLVU_TEST_MODELS", "1", 1);
    InstalledProcess redfish(root, "bin/Olvu_RedfishMain");
    unsetenv("OLVU_TEST_MODELS");
    bool listening = false;
    for (int i = 0; i < 300 && !listening && redfish.running(); ++i) {
        listening = loopbackPortInUse(httpPort);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening) << redfish.readAll();

    ToolRun same = reload();
    EXPECT_EQ(same.out, "OK\n") << same.err;
    EXPECT_EQ(same.code, 0);
    writeCfg(R"({"Enable": true, "EthernetInterfaceList": "olvu_none0", "PassiveMode": true,
                 "SendPktIntervalMS": 200, "LostLinkTimeMS": 1200})");
    ToolRun refused = reload();
    EXPECT_EQ(refused.out, "Failed, No available interface configured.\n");
    EXPECT_EQ(refused.code, 0);

    ToolRun list = runTool(root, "bin/olvucli", {"disk", "drives"});
    EXPECT_EQ(list.code, 0) << list.out;
    EXPECT_TRUE(Json::parse(list.out, nullptr, false).is_array()) << list.out;

    // Ended as the supervisor ends it: SIGUSR1 stops the timers and the
    // services of the engine it carries (their children, the IP monitor
    // among them, end with them), then SIGTERM ends the process.
    ASSERT_EQ(kill(redfish.pid(), SIGUSR1), 0);
    const fs::path log = root / "log/common.log";
    bool stopped = false;
    for (int i = 0; i < 300 && !stopped && redfish.running(); ++i) {
        stopped = readFile(log).find("Stop timer end") != std::string::npos;
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stopped) << readFile(log);
    ASSERT_EQ(kill(redfish.pid(), SIGTERM), 0);
    redfish.waitExit();
}

TEST_F(ToolsE2E, OlvucliServiceCommandsOfBothServiceManagers) {
    // Fake service managers that print their arguments, and fail for "stop".
    const fs::path fakes = root / "fakebin";
    fs::create_directories(fakes);
    for (const char* tool : {"service", "systemctl"}) {
        std::ofstream(fakes / tool) << "#!/bin/sh\necho \"$0 $*\" >> " << (root / "calls.log").string() << "\n"
                                    << "case \"$*\" in *stop*) exit 3 ;; *quiet*) exit 0 ;; esac\n"
                                    << "[ -f " << (root / "nounit").string()
                                    << " ] && { echo \"Unit Olvu.service could not be found.\" >&2; exit 4; }\n"
                                    << "echo \"" << tool << " says $*\"\n";
        fs::permissions(fakes / tool, fs::perms::owner_all);
    }
    const fs::path host = root / "fakehost";
    fs::create_directories(host / "etc");
    std::map<std::string, std::string> env{{"PATH", fakes.string() + ":" + std::getenv("PATH")},
                                           {"OLVU_HOST_ROOT", host.string()}};

    // Neither the service script nor systemd: the service is not installed,
    // said in words of the agent's own, without running a service manager.
    ToolRun noUnit = runTool(root, "bin/olvucli", {"service", "status"}, env);
    EXPECT_EQ(noUnit.code, 1);
    EXPECT_EQ(noUnit.out, "Failed to query Olvu service: it is not installed as a service on this host (systemd "
                          "does not run here and there is no /etc/init.d/Olvu).\n");
    EXPECT_FALSE(fs::exists(root / "calls.log"));

    // Without /etc/init.d/Olvu on a host that runs systemd: systemctl with
    // the operation first.
    fs::create_directories(host / "run/systemd/system");
    ToolRun status = runTool(root, "bin/olvucli", {"service", "status"}, env);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, "systemctl says status Olvu\n");
    ToolRun stop = runTool(root, "bin/olvucli", {"service", "stop"}, env);
    EXPECT_EQ(stop.code, 3);
    EXPECT_EQ(stop.out, "Failed to stop Olvu service.\n");  // the command printed nothing
    // systemd without the unit: said first, then systemd's own line.
    std::ofstream(root / "nounit") << "";
    ToolRun unknown = runTool(root, "bin/olvucli", {"service", "status"}, env);
    EXPECT_EQ(unknown.code, 4);
    EXPECT_EQ(unknown.out, "Failed to query Olvu service: it is not installed as a systemd unit (Olvu.service).\n"
                           "Unit Olvu.service could not be found.\n");
    fs::remove(root / "nounit");

    // With it: the service script's manager, service name first.
    fs::create_directories(host / "etc/init.d");
    std::ofstream(host / "etc/init.d/Olvu") << "#!/bin/sh\n";
    ToolRun restart = runTool(root, "bin/olvucli", {"service", "restart"}, env);
    EXPECT_EQ(restart.code, 0);
    EXPECT_EQ(restart.out, "service says Olvu restart\n");
    EXPECT_NE(readFile(root / "calls.log").find("/service Olvu restart"), std::string::npos);

    // The log holds the message of every operation but "status".
    const std::string log = readFile(root / "log/runlog");
    EXPECT_NE(log.find("Olvu service restart successfully."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to stop Olvu service."), std::string::npos) << log;
    EXPECT_EQ(log.find("query"), std::string::npos) << log;

    // Without any service manager: the command runner's text, exit code 1.
    std::map<std::string, std::string> none{{"PATH", (root / "nothing").string()}, {"OLVU_HOST_ROOT", host.string()}};
    ToolRun missing = runTool(root, "bin/olvucli", {"service", "start"}, none);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out.rfind("Execute command failed, message:", 0), 0u) << missing.out;
}

TEST_F(ToolsE2E, OlvucliCommandLineAndVersion) {
    ToolRun help = runTool(root, "bin/olvucli", {"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("sub-command help"), std::string::npos);
    EXPECT_EQ(help.out.rfind("usage: olvucli", 0), 0u) << help.out;
    // Without a sub-command: the same usage.
    ToolRun nothing = runTool(root, "bin/olvucli");
    EXPECT_EQ(nothing.code, 0);
    EXPECT_EQ(nothing.out, help.out);
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"service", "reload"}, {"service"}, {"nosuch"}, {"version", "extra"}}) {
        ToolRun r = runTool(root, "bin/olvucli", bad);
        EXPECT_EQ(r.code, 2) << bad[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: olvucli", 0), 0u) << r.err;
    }

    // Versions: Olvu_version of config/Olvu.ini and the driver module's version.
    const fs::path host = root / "fakehost";
    fs::create_directories(host / "sys/module/hostlink_drv");
    std::ofstream(host / "sys/module/hostlink_drv/version") << "2.3.1\n";
    setIniValues(root / "config/Olvu.ini", {{"Olvu_version", "1.4.2"}});
    ToolRun v = runTool(root, "bin/olvucli", {"version"}, {{"OLVU_HOST_ROOT", host.string()}});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "Olvu application version      : 1.4.2\nOlvu driver version           : 2.3.1\n");
    // A driver that is not loaded: nothing after ": ".
    fs::remove_all(host / "sys/module");
    ToolRun noDriver = runTool(root, "bin/olvucli", {"version"}, {{"OLVU_HOST_ROOT", host.string()}});
    EXPECT_EQ(noDriver.out, "Olvu application version      : 1.4.2\nOlvu driver version           : \n");
    // No version in the configuration.
    std::ofstream(root / "config/Olvu.ini") << "[Olvu_System]\nOlvu_socket_port=" << port << "\n";
    ToolRun noVersion = runTool(root, "bin/olvucli", {"version"});
    EXPECT_EQ(noVersion.code, 127);
    EXPECT_EQ(noVersion.out, "Olvu application version is invalid.\n");
}

TEST_F(ToolsE2E, OlvucliDiskQueryOverTheSocket) {
    // Before the monitor's first start there is no socket certificate to
    // trust: the client cannot be set up.
    ToolRun early = runTool(root, "bin/olvucli", {"disk", "drives"});
    EXPECT_EQ(early.code, 1);
    EXPECT_EQ(early.out, "Failed, Send message failed.\n");

    InstalledProcess monitor(root, "bin/Monitor");
    ASSERT_EQ(monitor.readStartLine(), "[0, 'OK']\n\n");
    ToolRun list = runTool(root, "bin/olvucli", {"disk", "drives"});
    EXPECT_EQ(list.code, 0) << list.out;
    Json doc = Json::parse(list.out, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << list.out;
    ToolRun one = runTool(root, "bin/olvucli", {"disk", "drives", "RAID_olvu_none_Slot9"});
    EXPECT_EQ(one.code, 1) << one.out;
    EXPECT_EQ(one.out.rfind("Failed, ", 0), 0u) << one.out;

    kill(monitor.pid(), SIGKILL);
    monitor.waitExit();
    ToolRun down = runTool(root, "bin/olvucli", {"disk", "nvme"});
    EXPECT_EQ(down.code, 1);
    EXPECT_EQ(down.out, "Failed, Connect server failed.\n");
}
