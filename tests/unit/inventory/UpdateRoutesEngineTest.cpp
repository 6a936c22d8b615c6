// The BMC's view of the update routes with the real engine of this process
// behind them (the reduced-port transport): the inventories with an installed
// component, and a SimpleUpdate accepted by the update engine whose state the
// progress resource then shows.
#include <thread>

#include "lib/common/host/HostPath.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/inventory/InventoryFixture.h"

using namespace invtest;

namespace {

// Sends requests through the Redfish application to the engine in this process and checks status
// and JSON body, so routing, token check and models are tested as one chain. SetUp prepares
// configuration and port before it creates the application. An accepted update runs on in a worker
// after its POST was answered, and its outcome shows up in the Progress resource. The worker has
// to be idle before the slot takes another request and before the environment is taken down, which
// the tests reach by advancing the test clock.
const std::string kEngineUpd = "/redfish/v1/Sms/1/UpdateService";

// One port only, so the software inventory starts with three members: the agent, its driver and
// one adapter.
class inventoryEngineRoutes : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        config(kExampleCfg);
        port("0000:3a:00.0_0000:3b:00.0", {{"FirmwareVersion", "9.20"}, {"DriverVersion", "2.22.18"},
                                           {"DriverName", "i40e"}});
        app = engineRedfishApp();
    }
    // The order matters: the worker may still use the application, the host root and the fixture's
    // files, so it has to be idle before they go. Moving the clock on between the short waits lets
    // a worker that waits on that clock finish.
    void TearDown() override {
        while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
        endEngineRedfishApp();
        // The root is set for the whole process, so a test that changed it would otherwise pass
        // its directory on to the next one.
        HostPath::setRoot("/");
        InventoryTest::TearDown();
    }
    // Sends the request with the token "agent-token" and returns status and parsed body. A body
    // that is not JSON comes back as a JSON string, so it can still be printed in a failure
    // message.
    std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") {
        RfAnswer a = callRedfishApp(*app, method, path, std::string("agent-token"), body);
        return {a.status, text::jsonLoads(a.body).value_or(Json(a.body))};
    }
    std::shared_ptr<const RfApp> app;
};

}  // namespace

TEST_F(inventoryEngineRoutes, TheBmcReadsTheInventoriesWithAnInstalledComponent) {
    installComponent("Demo Tool", "echo 'Name: Demo Tool'; echo 'Version: 1.0.3'; echo 'Description: demo'\n");
    auto [ls, sw] = call("GET", kEngineUpd + "/SoftwareInventory");
    ASSERT_EQ(ls, 200) << sw.dump();
    // Olvu, Olvu_Driver, one adapter and the component make four. The component comes last, hence
    // index 3 below.
    EXPECT_EQ(sw["Members@odata.count"], 4);
    EXPECT_EQ(sw["Members"][3]["@odata.id"], kEngineUpd + "/SoftwareInventory/Software_Demo_Tool");

    auto [ms, tool] = call("GET", kEngineUpd + "/SoftwareInventory/Software_Demo_Tool");
    ASSERT_EQ(ms, 200) << tool.dump();
    // Id is the full member id, Name is what the script printed, and SoftwareId below is the id
    // without "Software_".
    EXPECT_EQ(tool["Id"], "Software_Demo_Tool");
    EXPECT_EQ(tool["Name"], "Demo Tool");
    EXPECT_EQ(tool["Version"], "1.0.3");
    EXPECT_EQ(tool["Description"], "demo");
    EXPECT_EQ(tool["SoftwareId"], "Demo_Tool");
    EXPECT_EQ(tool["Status"], "Enabled");
    // The model's key for the list of known software must not show up in a member resource.
    EXPECT_FALSE(tool.contains("resourceList"));

    auto [fs_, fw] = call("GET", kEngineUpd + "/FirmwareInventory");
    ASSERT_EQ(fs_, 200);
    // One less than the software inventory: the installed component is missing here.
    EXPECT_EQ(fw["Members@odata.count"], 3);
    // The adapter id holds colons and dots, and the route has to accept them unescaped in the
    // path.
    auto [ns, nic] = call("GET", kEngineUpd + "/FirmwareInventory/Nic_0000:3a:00.0_0000:3b:00.0");
    ASSERT_EQ(ns, 200) << nic.dump();
    EXPECT_EQ(nic["Name"], "NIC");
    EXPECT_EQ(nic["Version"], "9.20");
    EXPECT_EQ(nic["@odata.id"], kEngineUpd + "/FirmwareInventory/Nic_0000:3a:00.0_0000:3b:00.0");

    auto [us, unknown] = call("GET", kEngineUpd + "/SoftwareInventory/Demo_Tool");
    EXPECT_EQ(us, 404);
    EXPECT_EQ(unknown["message"], "The resource does not exist.");
    // Goes past call(), which has no parameter for the token.
    EXPECT_EQ(callRedfishApp(*app, "GET", kEngineUpd + "/SoftwareInventory", std::string("wrong")).status, 401);
}

TEST_F(inventoryEngineRoutes, SimpleUpdateIsAcceptedAndItsProgressRead) {
    // A host without CD-ROM drive: the accepted update ends in an error.
    const std::string host = path("host");
    // An empty dev directory under a root of its own keeps the drives of the machine running the
    // test out of sight. The root has to be set before the POST, as the worker starts from there.
    std::filesystem::create_directories(host + "/dev");
    HostPath::setRoot(host);
    auto [ps, idle] = call("GET", kEngineUpd + "/Progress");
    ASSERT_EQ(ps, 200) << idle.dump();
    EXPECT_EQ(idle["Status"], "done");
    EXPECT_TRUE(idle["Type"].is_null());

    // CDROM needs no User, Password or DownloadViaVemo, so this body passes the route's key check
    // and reaches the engine.
    const Json body{{"ImageURI", "pkgs/drv.zip"},      {"SignalURI", "pkgs/drv.zip.asc"}, {"ImageType", "Driver"},
                    {"TransferProtocol", "CDROM"},      {"ActiveMethod", ""},              {"Parameter", "x"}};
    auto [as, accepted] = call("POST", kEngineUpd + "/Actions/UpdateService.SimpleUpdate", text::jsonDumps(body));
    EXPECT_EQ(as, 200);
    // "ok" says only that the request was accepted; this same update ends in "error" below.
    EXPECT_EQ(accepted, (Json{{"status", 200}, {"message", "ok"}}));

    // The worker runs on; the slot shows it until its clear-up.
    std::string state;
    // Polls for at most 2000 times 5 ms, about 10 seconds. The test clock stands still meanwhile,
    // so the slot keeps its error for the checks that follow.
    for (int i = 0; i < 2000; ++i) {
        state = call("GET", kEngineUpd + "/Progress").second["Status"].get<std::string>();
        if (state == "error") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto [es, failed] = call("GET", kEngineUpd + "/Progress");
    EXPECT_EQ(failed["Status"], "error") << failed.dump();
    EXPECT_EQ(failed["Type"], "Driver");
    EXPECT_TRUE(failed["Message"].is_string()) << failed.dump();

    // A second request while the slot is busy: the engine's refusal as it is.
    auto [bs, busy] = call("POST", kEngineUpd + "/Actions/UpdateService.SimpleUpdate", text::jsonDumps(body));
    // Even a finished, failed update blocks the slot until the clear-up, so the refusal names the
    // state "error".
    EXPECT_EQ(bs, 400);
    EXPECT_EQ(busy, (Json{{"status", 400}, {"message", "Current upgrade status is error. Please try it later."}}));
    // A value the engine refuses.
    while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
    Json wrong = body;
    // All other keys stay valid, so the refusal can only come from this value.
    wrong["ImageType"] = "Software";
    auto [ws, refused] = call("POST", kEngineUpd + "/Actions/UpdateService.SimpleUpdate", text::jsonDumps(wrong));
    EXPECT_EQ(ws, 400);
    EXPECT_EQ(refused["message"], "ImageType is not supported.");
    // A refused request leaves no trace in the slot.
    EXPECT_EQ(call("GET", kEngineUpd + "/Progress").second["Status"], "done");
}

TEST_F(inventoryEngineRoutes, ActionsOfModelsNotInTheMapAreAnsweredByTheEngine) {
    // Route-level check only: this test's map has no AsyncUpgrade or AsyncEffect.
    const Json async{{"ImageURI", "a"}, {"SignalURI", "b"}, {"ImageType", "Software"}, {"TransferProtocol", "CDROM"},
                     {"ActiveMethod", ""}, {"Parameter", ""}, {"Name", "Demo_Tool"}};
    auto [s1, a1] = call("POST", kEngineUpd + "/Actions/UpdateService.AsynchronousUpdate", text::jsonDumps(async));
    // The exact status is left open; the engine's text in the first MessageArgs entry shows which
    // model was asked for.
    EXPECT_GE(s1, 400);
    EXPECT_EQ(a1["error"]["@Message.ExtendedInfo"][0]["MessageArgs"][0], "Model name:AsyncUpgrade is not found.");
    auto [s2, a2] = call("POST", kEngineUpd + "/Actions/UpdateService.EffectiveUpdate",
                         R"({"ImageType": "Driver", "ActiveMethod": "OSRestart"})");
    EXPECT_GE(s2, 400);
    EXPECT_EQ(a2["error"]["@Message.ExtendedInfo"][0]["MessageArgs"][0], "Model name:AsyncEffect is not found.");
}
