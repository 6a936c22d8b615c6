// The BMC's reads of the host resources through the routes, answered by the
// real models over the demo host's recordings and a fake host tree: the
// routes' monitor stand-in hands every request to the engine.
#include "tests/unit/hostinfo/HostTestSupport.h"
#include "tests/unit/web/AppScope.h"

using namespace hosttest;

namespace {

const std::string kSys = "/redfish/v1/Sms/1/Systems/1";

// Runs the web routes against the real models. A request goes through the app to the fake monitor,
// whose answer function passes it on to the engine, which reads the fake host tree and the
// recorded tools.
class hostRoutes : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        useDemoRecordings();
        addAccelerator("0000:00:07.0", "0000:a1:00.0", false, "535.104.05");
        addAccelerator("0000:00:08.1", "0000:c2:00.0", true, "23.0.3");
        // 2097152 kB is 2 GiB, and half of it is free, which gives the 2.0 and 50.0 expected from
        // the summary.
        host->write("/proc/meminfo", "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
        host->write("/proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
        host->write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nphysical id\t: 0\n");
        host->write("/etc/os-release", "PRETTY_NAME=\"Demo OS 3.1\"\nVERSION_ID=\"3.1\"\n");
        tool("df", "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\necho '/dev/vda1 1048576 262144 786432 25% /'\n");
        tool("lsblk", "echo vda1\n");
        s = std::make_unique<AppScope>();
        s->fake->timersCfg = Json::parse(R"({"Memory": {"action": {"Memory_Dynamic": {}}},
            "GPU": {"action": {"GPU_Dynamic": {}}}, "NPU": {"action": {"NPU_Dynamic": {}}}})");
        // Takes the place of the monitor's reply. Only the first item level is filled. The plain
        // get takes neither request type nor data, while the other calls hand over both.
        s->fake->answer = [](const FakeCall& c) -> Json {
            const ItemLevels items{c.item1, nullptr, nullptr, nullptr};
            if (c.method == "libRESTfulGetInterface") return LibAdapter::libRESTfulGetInterface(c.model, c.needList, items);
            return LibAdapter::libRESTfulInterface(c.model, c.rqtType, c.data, c.needList, items);
        };
    }
    void TearDown() override {
        // The app goes first, while the host tree its requests read from still exists.
        s.reset();
        HostFixture::TearDown();
    }
    // A body that is not JSON becomes a null document, so the checks on its fields fail without an
    // exception here.
    Json get(const std::string& url) {
        RfAnswer a = s->call("GET", url);
        EXPECT_EQ(a.status, 200) << url << ": " << a.body;
        return text::jsonLoads(a.body).value_or(Json());
    }
    std::unique_ptr<AppScope> s;
};

}  // namespace

TEST_F(hostRoutes, TheBmcReadsEveryHostResource) {
    Json sys = get(kSys);
    EXPECT_EQ(sys["Oem"]["Kolvara"]["OSVersion"], "Demo OS 3.1");
    EXPECT_TRUE(sys["HostName"].is_string());
    EXPECT_EQ(sys["UUID"], "3f1c9a72-8d04-4e6b-a51f-2c7e90b4d613");
    EXPECT_TRUE(sys.contains("GPUs"));

    Json sum = get(kSys + "/Summary")["Oem"]["Kolvara"];
    EXPECT_EQ(sum["TotalSystemMemoryGiB"], 2.0);
    EXPECT_EQ(sum["MemUsage"], 50.0);
    EXPECT_EQ(sum["Storage"][0]["OSDriveName"], "/dev/vda1");
    EXPECT_EQ(sum["List"][0]["Model"], "Test CPU");

    Json mem = get(kSys + "/Memory");
    EXPECT_EQ(mem["Members@odata.count"], 4);
    Json dimm = get(kSys + "/Memory/DIMM100");
    EXPECT_EQ(dimm["@odata.id"], kSys + "/Memory/DIMM100");
    EXPECT_EQ(dimm["CapacityMiB"], 32768);
    EXPECT_EQ(dimm["DeviceLocator"], "DIMM100");

    // The id joins the root port and the device address with an underscore, and the same text
    // serves as the last part of the URL.
    const std::string gpuId = "0000:00:07.0_0000:a1:00.0";
    EXPECT_EQ(get(kSys + "/GPUs")["Members"][0]["@odata.id"], kSys + "/GPUs/" + gpuId);
    Json gpu = get(kSys + "/GPUs/" + gpuId);
    EXPECT_EQ(gpu["DriverVersion"], "535.104.05");
    EXPECT_EQ(gpu["Oem"]["Kolvara"]["DeviceID"], "0x1eb8");
    Json gpuSum = get(kSys + "/GPUs/" + gpuId + "/Summary");
    EXPECT_EQ(gpuSum["Utilization"], Json::parse(R"({"GPU": 37, "Memory": 21, "Encoder": 0, "Decoder": null})"));

    const std::string npuId = "0000:00:08.1_0000:c2:00.0";
    Json npu = get(kSys + "/NPUs/" + npuId);
    EXPECT_EQ(npu["Id"], npuId);
    EXPECT_EQ(npu["DriverName"], "Dx910");
    // The fake tree gives this driver as 23.0.3, so 23.0.2 shows that the card's own entry in the
    // recorded tool output takes precedence.
    EXPECT_EQ(npu["DriverVersion"], "23.0.2");
    EXPECT_EQ(npu["Description"], "Kolvara Device 0d10 (rev 20)");
    Json npuSum = get(kSys + "/NPUs/" + npuId + "/Summary");
    EXPECT_EQ(npuSum["Utilization"]["Memory"], 5);
    // Usage values can be refreshed on background threads. Both caches have to be idle before the
    // fixture removes what such a thread reads.
    NPUSummary::cache().waitIdle();
    GPUSummary::cache().waitIdle();

    Json cfg = get("/redfish/v1/Sms/1/Managers/Olvu/SummaryCfg");
    EXPECT_EQ(cfg["EnableLogicalCPU"], false);
    // The ETag is built from the bare value false, which is the setting's current value as just
    // read, so the precondition matches.
    RfAnswer patched = s->call("PATCH", "/redfish/v1/Sms/1/Managers/Olvu/SummaryCfg", "good-token",
                               R"({"EnableLogicalCPU": true})", {{"If-Match", CommonMethods::generateETag(Json(false))}});
    // The body is compared as text, so its spacing and key order count too.
    EXPECT_EQ(patched.body, R"({"status": 200, "message": "ok"})");
    EXPECT_EQ(get("/redfish/v1/Sms/1/Managers/Olvu/SummaryCfg")["EnableLogicalCPU"], true);

    // Without cached OS facts the offline action is refused with code 1.
    RfAnswer off = s->call("POST", kSys + "/Memory/Actions/Memory.Offline", "good-token", R"({"MemoryAddress": 0})");
    // The HTTP status and the code in the body differ here: 400 outside, 1 inside.
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(off.body, R"({"status": 1, "message": "Failed to get OS info."})");
}
