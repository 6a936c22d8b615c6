// GPUs and NPUs: the PCI lists of the fake host tree, driver and board facts,
// and utilisation through the stand-ins of the vendor tools.
#include <atomic>

#include "lib/common/GPU/UsageCache.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/thread/ThreadStart.h"
#include "tests/unit/hostinfo/HostTestSupport.h"

using namespace hosttest;

namespace {

const std::string kGpu1 = "0000:00:07.0_0000:a1:00.0";
const std::string kGpu2 = "0000:00:07.1_0000:a2:00.0";
const std::string kNpu1 = "0000:00:08.0_0000:c1:00.0";
const std::string kNpu2 = "0000:00:08.1_0000:c2:00.0";

class hostAccel : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        addAccelerator("0000:00:07.0", "0000:a1:00.0", false, "535.104.05");
        addAccelerator("0000:00:07.1", "0000:a2:00.0", false);
        // A GPU right on the root bus, and the BMC controller's display function.
        addAccelerator("", "0000:00:02.0", false);
        FakePciIds bmcVga{"0x030000", "0x1f0a", "0x2000", "0x1f0a", "0x2000", "0"};
        host->addFunction(host->addBridge("", "0000:00:1c.7"), "0000:03:00.0", bmcVga);
        addAccelerator("0000:00:08.0", "0000:c1:00.0", true, "23.0.3");
        addAccelerator("0000:00:08.1", "0000:c2:00.0", true, "23.0.3");
        addAccelerator("", "0000:00:09.0", true);
    }
    std::string gpuReport(const std::string& gpu, const std::string& enc) {
        return "Attached GPUs : 1\nGPU 00000000:A1:00.0\n    Utilization\n        Gpu : " + gpu +
               "\n        Memory : 7 %\n        Encoder : " + enc + "\n        Decoder : 0 %\n";
    }
};

}  // namespace

TEST_F(hostAccel, GpuListAndDriverFacts) {
    Json list = read("GPU", true)["message"];
    EXPECT_EQ(list, Json::array({"0000:00:02.0", kGpu1, kGpu2})) << "the BMC's display function is left out";
    Json one = read("GPU", false, kGpu1)["message"];
    EXPECT_EQ(one["DriverName"], "gpudrv");
    EXPECT_EQ(one["DriverVersion"], "535.104.05");
    EXPECT_EQ(one["VendorID"], "0x1f0a");
    EXPECT_EQ(one["DeviceID"], "0x1eb8");
    EXPECT_EQ(one["BDF"], "0000:a1:00.0");
    EXPECT_EQ(one["RootBDF"], "0000:00:07.0");
    EXPECT_EQ(one["Socket"], 1);
    for (const char* k : {"Name", "Description", "FirmwareVersion", "Id"}) EXPECT_TRUE(one[k].is_null()) << k;
    Json unbound = read("GPU", false, kGpu2)["message"];
    EXPECT_TRUE(unbound["DriverName"].is_null());
    EXPECT_TRUE(unbound["DriverVersion"].is_null());
    // Listed but not readable: a function right on the root bus.
    EXPECT_EQ(read("GPU", false, "0000:00:02.0")["status"], 404);
    EXPECT_EQ(read("GPU", false, "0000:00:07.0_0000:ff:00.0")["status"], 404);
    EXPECT_EQ(read("GPU", false, kNpu1)["status"], 404);  // not a display function
}

TEST_F(hostAccel, GpuUtilisationIsReadOnceThenRefreshedInTheBackground) {
    recording("nvidia-smi", "utilization-0000:a1:00.0.txt", gpuReport("37 %", "N/A"));
    Json first = read("GPUSummary", false, kGpu1)["message"];
    EXPECT_EQ(first["Id"], kGpu1);
    EXPECT_EQ(first["Name"], "GPUSummary");
    EXPECT_EQ(first["Utilization"], Json::parse(R"({"GPU": 37, "Memory": 7, "Encoder": null, "Decoder": 0})"));
    EXPECT_FALSE(GPUSummary::cache().refreshing(kGpu1));  // the first read ran the query itself

    recording("nvidia-smi", "utilization-0000:a1:00.0.txt", gpuReport("80 %", "1 %"));
    Json second = read("GPUSummary", false, kGpu1)["message"];
    EXPECT_EQ(second["Utilization"]["GPU"], 37);  // the previous query's values
    GPUSummary::cache().waitIdle();
    EXPECT_EQ(read("GPUSummary", false, kGpu1)["message"]["Utilization"]["GPU"], 80);
    GPUSummary::cache().waitIdle();

    // Three failed queries in a row (any GPUs) give nulls.
    fs::remove(fixtures / "tools/nvidia-smi/utilization-0000:a1:00.0.txt");
    for (int i = 0; i < 2; ++i) {
        GPUSummary::cache().waitIdle();
        EXPECT_EQ(read("GPUSummary", false, kGpu1)["message"]["Utilization"]["GPU"], 80);
    }
    GPUSummary::cache().waitIdle();
    EXPECT_EQ(GPUSummary::errTimes(), 2);
    read("GPUSummary", false, kGpu1);
    GPUSummary::cache().waitIdle();
    EXPECT_EQ(GPUSummary::errTimes(), 3);
    EXPECT_EQ(read("GPUSummary", false, kGpu1)["message"]["Utilization"], GPUSummary::emptyUtilization());
    GPUSummary::cache().waitIdle();
    // One success anywhere resets the count.
    recording("nvidia-smi", "utilization-0000:a2:00.0.txt", gpuReport("5 %", "0 %"));
    EXPECT_EQ(read("GPUSummary", false, kGpu2)["message"]["Utilization"]["GPU"], 5);
    EXPECT_EQ(GPUSummary::errTimes(), 0);
    EXPECT_EQ(read("GPUSummary", false)["status"], 404);
    EXPECT_EQ(read("GPUSummary", false, "0000:00:07.0_0000:ff:00.0")["status"], 404);
}

TEST_F(hostAccel, EachNpuShowsItsOwnCard) {
    useDemoRecordings();
    Json list = read("NPU", true)["message"];
    EXPECT_EQ(list, Json::array({"0000:00:09.0", kNpu1, kNpu2}));
    Json one = read("NPU", false, kNpu1)["message"];
    Json two = read("NPU", false, kNpu2)["message"];
    EXPECT_EQ(one["Id"], kNpu1);
    EXPECT_EQ(one["BoardID"], "0x02");
    EXPECT_EQ(one["DriverName"], "Dx910");
    EXPECT_EQ(one["DriverVersion"], "23.0.3");
    EXPECT_EQ(one["Model"], "Dx910");
    EXPECT_EQ(one["Description"], "Kolvara Device 0d10 (rev 20)");
    // The second card's own facts (the table prints its bus address in upper case).
    EXPECT_EQ(two["BoardID"], "0x03");
    EXPECT_EQ(two["DriverVersion"], "23.0.2");
    EXPECT_EQ(read("NPU", false, "0000:00:09.0")["status"], 404);
}

TEST_F(hostAccel, NpuUsage) {
    useDemoRecordings();
    Json one = read("NPUSummary", false, kNpu1)["message"];
    EXPECT_EQ(one["Id"], kNpu1);
    EXPECT_EQ(one["Name"], "NPUSummary");
    // The report names the memory "DDR".
    EXPECT_EQ(one["Utilization"], Json::parse(R"({"Memory": 6, "Hbm": 4, "MemoryBandwidth": 1, "HbmBandwidth": 0,
        "AiCore": 23, "AiCpu": 0, "CtrlCpu": 2})"));
    Json two = read("NPUSummary", false, kNpu2)["message"];
    EXPECT_TRUE(two["Utilization"]["Hbm"].is_null());  // "NA"
    EXPECT_EQ(two["Utilization"]["CtrlCpu"], 3);
    // Later reads answer the last values and refresh in the background.
    EXPECT_EQ(read("NPUSummary", false, kNpu1)["message"]["Utilization"]["AiCore"], 23);
    NPUSummary::cache().waitIdle();
    EXPECT_EQ(read("NPUSummary", false)["status"], 404);
}

TEST_F(hostAccel, NpuToolTableAndReports) {
    auto table = NPUSummary::parseNPUInfo(
        "banner\n+---+\n| head | x |\n| head2 | y |\n+===+\n| 3   Dx910 | OK | 1 |\n| 1   | 0000:C1:00.0 | 2 |\n+===+\n");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table["0000:c1:00.0"], std::make_pair(std::string("3"), std::string("1")));
    Json u = NPUSummary::parseNPUUsages("DDR Usage Rate(%) : 12\nAicore Usage Rate(%) : -1\nAicpu Usage Rate(%) : NA\n");
    EXPECT_EQ(u["Memory"], 12);
    EXPECT_EQ(u["AiCore"], -1);
    EXPECT_TRUE(u["AiCpu"].is_null());
    EXPECT_TRUE(u["Hbm"].is_null());
    // Without the tool's table an NPU has no usage values and still answers.
    Json r = read("NPUSummary", false, kNpu1);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["message"]["Utilization"], NPUSummary::emptyUtilization());
}

// The demo host's tree as shipped: its GPUs, NPUs, memory and usage figures.
TEST_F(hostAccel, TheDemoHostTree) {
    useDemoRecordings();
    HostPath::setRoot((kSource / "sim/hosts/demo").string());
    Linux::BaseLibClass::setBdfRefreshTime();
    Json gpus = read("GPU", true)["message"];
    Json npus = read("NPU", true)["message"];
    Json gpu = read("GPU", false, kGpu1)["message"];
    Json npu = read("NPU", false, kNpu2)["message"];
    Json mem = read("Memory", true)["message"];
    Linux::Summary usage;
    usage.getMemoryInfo(CallArgs{});
    HostPath::setRoot(host->root().string());
    EXPECT_EQ(gpus, Json::array({kGpu1, kGpu2}));
    EXPECT_EQ(npus, Json::array({kNpu1, kNpu2}));
    EXPECT_EQ(gpu["DriverName"], "gpudrv");
    EXPECT_EQ(npu["BoardID"], "0x03");
    EXPECT_EQ(mem.size(), 4u);
    EXPECT_EQ(usage.attrOr("TotalSystemMemoryGiB"), 125.5);
}

// A background refresh whose thread cannot be created is not marked as
// running: the next read starts one.
TEST(usageCache, ARefreshThatCannotStartIsNotMarkedRunning) {
    UsageCache cache;
    cache.set("gpu0", Json{{"Gpu", 10}});
    std::atomic<int> runs{0};
    threads::failCreationsForTest(-1);
    auto first = cache.read("gpu0", [&runs] { ++runs; });
    threads::failCreationsForTest(0);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["Gpu"], 10);
    EXPECT_FALSE(cache.refreshing("gpu0"));
    cache.read("gpu0", [&runs] { ++runs; });
    cache.waitIdle();
    EXPECT_EQ(runs.load(), 1);
}
