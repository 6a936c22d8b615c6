// The installed Redfish process over HTTPS with the update routes, its
// socket requests answered by the engine's dispatcher in this process (in
// place of the monitor) with the shipped model map and UpgradeResource.ini,
// the inventory models reading the demo host: the BMC lists the firmware and
// software inventory (with the demo host's component installed through the
// component scripts' installer), reads members and the progress, and posts a
// SimpleUpdate that the route or the update engine refuses, and one from the
// CD-ROM after which the Redfish process, run as the service user, still logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/Linux/upgrade/UpgradeResource.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "tests/support/HttpsClient.h"
#include "tests/support/RootTools.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* TOKEN = "e2e-inventory-token-0123456789";
const fs::path kSource(OLVU_SOURCE_DIR);

// The start-up questions of the Redfish process about the link are answered
// here; everything else goes to the engine's dispatcher.
Json monitorSide(const std::string& text, const SocketPeer& peer) {
    Json req = Json::parse(text, nullptr, false);
    const std::string method = req.is_object() ? req.value("method", "") : "";
    if (method == "isVethMode") return false;
    if (method == "setOlvuNicInfo") return true;
    if (method == "configIP") return Json{{"status", 200}, {"message", Json::array()}};
    return LibAdapter::libSocketCallFunction(text, peer);
}

class inventoryE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isStaged("bin/Olvu_RedfishMain")) GTEST_SKIP() << "Olvu_RedfishMain is not staged";
        root = copyStagedRoot("olvu_inventory_e2e");
        fs::permissions(root, fs::perms(0755));
        socketPort = freeLoopbackPort();
        httpPort = freeLoopbackPort();
        setIniValues(root / "config/Olvu.ini", {{"Olvu_socket_port", std::to_string(socketPort)},
                                                {"Olvu_http_server_port", std::to_string(httpPort)},
                                                {"Olvu_user", "root"},
                                                {"Olvu_http_server_ip", "127.0.0.1"}});
        CommonMethods::setProjectAbsolutePath(root.string());

        // The engine of the monitor with the shipped model map, reading the
        // demo host; its paced reads pass on a clock that moves by itself.
        Clock::set(std::make_shared<FakeClock>());
        AgentContext::install(std::make_shared<AgentContext>());
        std::ifstream in(root / "config/ClassMap.ini");
        std::stringstream map;
        map << in.rdbuf();
        LibAdapter::setOLVUClassPath(text::jsonLoads(map.str()).value());
        registerOlvuClasses(LibAdapter::registry());
        registerNicClasses(LibAdapter::registry());
        registerUpgradeClasses(LibAdapter::registry());
        registerInventoryClasses(LibAdapter::registry());
        BaseLibAdapter::setOLVUToken(TOKEN);
        BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
        BaseLibAdapter::setVendorInfo("Kolvara");
        BaseLibAdapter::setOlvuTimersCfg(Json::object());
        UpgradeStatus::resetForTest();
        ::UpgradeResource::resetForTest();
        ExternalResource::resetForTest();
        HostPath::setRoot((kSource / "sim/hosts/demo").string());
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", ((kSource / "sim/tools").string() + ":" + oldPath).c_str(), 1);
        setenv("OLVU_SIM_FIXTURES", (kSource / "sim/hosts/demo/fixtures").c_str(), 1);
        CommandManage::resetForTest();

        Json r = Server::initServer(socketPort, monitorSide);
        ASSERT_EQ(r[0], 0) << r.dump();
        serverUp = true;
    }
    void TearDown() override {
        proc.reset();
        if (serverUp) Server::shutdown();
        if (root.empty()) return;
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("OLVU_SIM_FIXTURES");
        CommandManage::resetForTest();
        HostPath::setRoot("/");
        ::UpgradeResource::resetForTest();
        ExternalResource::resetForTest();
        UpgradeStatus::resetForTest();
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        CommonMethods::setProjectAbsolutePath("");
        fs::remove_all(root);
    }
    bool startServing() {
        proc = std::make_unique<InstalledProcess>(root, "bin/Olvu_RedfishMain");
        for (int i = 0; i < 3000; ++i) {
            if (!proc->running()) return false;
            if (request("GET", "/redfish/v1").first == 200) return true;
            usleep(10000);
        }
        return false;
    }
    // (status, body) of one HTTPS request, with the agent token by default.
    std::pair<long, std::string> request(const std::string& method, const std::string& path,
                                         const std::string& body = "", const char* token = TOKEN) {
        return httpsRequest(httpPort, (root / "config/https_crt/https.crt").string(), method, path, body, token);
    }
    Json get(const std::string& path, long expect = 200) {
        auto [status, body] = request("GET", path);
        EXPECT_EQ(status, expect) << path << ": " << body;
        return text::jsonLoads(body).value_or(Json(body));
    }
    static std::set<std::string> members(const Json& coll) {
        std::set<std::string> out;
        for (const auto& m : coll["Members"]) {
            const std::string id = m.value("@odata.id", "");
            out.insert(id.substr(id.rfind('/') + 1));
        }
        return out;
    }

    fs::path root;
    int socketPort = 0;
    int httpPort = 0;
    bool serverUp = false;
    std::string oldPath;
    std::unique_ptr<InstalledProcess> proc;
};

}  // namespace

TEST_F(inventoryE2E, TheBmcReadsTheInventoriesAndProgressOverHttps) {
    // The demo host's component, installed as a software package installs it.
    ASSERT_EQ(ExternalResource::installScript((kSource / "sim/hosts/demo/fixtures/exresource").string(), "Demo Tool")[0],
              200);
    ASSERT_TRUE(startServing()) << (proc->running() ? std::string("not serving") : proc->readAll());
    const std::string upd = "/redfish/v1/Sms/1/UpdateService";

    Json sw = get(upd + "/SoftwareInventory");
    const std::set<std::string> swIds = members(sw);
    EXPECT_EQ(sw["Members@odata.count"], static_cast<int>(swIds.size()));
    for (const char* id : {"Olvu", "Olvu_Driver", "Software_Demo_Tool"}) EXPECT_TRUE(swIds.count(id)) << id << sw.dump();
    Json tool = get(upd + "/SoftwareInventory/Software_Demo_Tool");
    EXPECT_EQ(tool["Name"], "Demo Tool");
    EXPECT_EQ(tool["Version"], "1.0.3");
    EXPECT_EQ(tool["Status"], "Enabled");
    EXPECT_EQ(tool["@odata.id"], upd + "/SoftwareInventory/Software_Demo_Tool");
    Json agent = get(upd + "/SoftwareInventory/Olvu");
    EXPECT_EQ(agent["SoftwareId"], "Olvu");

    // The demo host's network adapters: one firmware member per root port.
    Json fw = get(upd + "/FirmwareInventory");
    std::string nicMember;
    for (const auto& id : members(fw))
        if (id.starts_with("Nic_")) nicMember = id;
    ASSERT_FALSE(nicMember.empty()) << fw.dump();
    Json nic = get(upd + "/FirmwareInventory/" + nicMember);
    EXPECT_EQ(nic["Name"], "NIC");
    EXPECT_EQ(nic["Id"], nicMember);
    EXPECT_TRUE(nic["SoftwareId"].get<std::string>().starts_with("PCIeFW-")) << nic.dump();
    get(upd + "/FirmwareInventory/Software_Demo_Tool", 404);
    get(upd + "/FirmwareInventory/bad;id", 400);

    Json progress = get(upd + "/Progress");
    EXPECT_EQ(progress["Status"], "done");
    EXPECT_TRUE(progress["Object"].is_null());
    EXPECT_EQ(request("GET", upd + "/Progress", "", "wrong-token").first, 401);
}

TEST_F(inventoryE2E, TheBmcPostsSimpleUpdatesThatAreRefused) {
    ASSERT_TRUE(startServing()) << (proc->running() ? std::string("not serving") : proc->readAll());
    const std::string action = "/redfish/v1/Sms/1/UpdateService/Actions/UpdateService.SimpleUpdate";
    Json body{{"ImageURI", "192.0.2.9/p/drv.zip"}, {"SignalURI", "192.0.2.9/p/drv.zip.asc"}, {"ImageType", "Driver"},
              {"TransferProtocol", "SFTP"},        {"ActiveMethod", ""},                     {"Parameter", "x"}};
    auto [s1, missing] = request("POST", action, text::jsonDumps(body));
    EXPECT_EQ(s1, 400);
    Json info = text::jsonLoads(missing).value()["error"]["@Message.ExtendedInfo"];
    ASSERT_EQ(info.size(), 2u) << missing;
    EXPECT_EQ(info[0]["MessageArgs"], Json::array({"UpdateService.SimpleUpdate", "User"}));
    EXPECT_EQ(info[1]["MessageArgs"], Json::array({"UpdateService.SimpleUpdate", "Password"}));

    body["User"] = "u";
    body["Password"] = "pw-e2e-secret";
    body["ImageType"] = "Software";
    auto [s2, refused] = request("POST", action, text::jsonDumps(body));
    EXPECT_EQ(s2, 400);
    EXPECT_EQ(refused, R"({"status": 400, "message": "ImageType is not supported."})");
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
}

// A SimpleUpdate from the CD-ROM makes the update's workspace and the disc's
// mount point below the log directory. The Redfish process runs as the
// service user and logs in that user's directory below it: it keeps its way
// in, and a request it refuses afterwards is in its log.
TEST_F(inventoryE2E, AfterASimpleUpdateFromTheDiscTheRedfishProcessStillLogs) {
    const passwd* user = ::geteuid() == 0 ? testServiceUser() : nullptr;
    if (!user) GTEST_SKIP() << "needs root and the test account";
    setIniValues(root / "config/Olvu.ini", {{"Olvu_user", user->pw_name}});
    // The demo host's drive is empty: mount answers as it does then.
    writeScript(root / "fakebin/mount", "exit 32\n");
    setenv("PATH", ((root / "fakebin").string() + ":" + oldPath).c_str(), 1);
    CommandManage::resetForTest();
    ASSERT_TRUE(startServing()) << (proc->running() ? std::string("not serving") : proc->readAll());
    const fs::path own = root / "log/service_user";
    ASSERT_TRUE(fs::exists(own / "http_server.log"));
    const unsigned logMode = modeOf(root / "log");

    const std::string action = "/redfish/v1/Sms/1/UpdateService/Actions/UpdateService.SimpleUpdate";
    Json body{{"ImageURI", "/p/drv.zip"}, {"SignalURI", "/p/drv.zip.asc"}, {"ImageType", "Driver"},
              {"TransferProtocol", "CDROM"}, {"ActiveMethod", ""}, {"Parameter", "x"}};
    auto [status, answer] = request("POST", action, text::jsonDumps(body));
    EXPECT_EQ(status, 200) << answer;
    ASSERT_TRUE(::Upgrade::waitWorkerIdle(120));
    EXPECT_NE(UpgradeStatus::getStatus(0), "upgrading");
    EXPECT_EQ(modeOf(root / "log"), logMode);

    get("/redfish/v1/NoSuchSms", 404);
    EXPECT_NE(readFile(own / "http_server.log").find("The requested URL NoSuchSms"), std::string::npos)
        << readFile(own / "http_server.log");
}
