// The host routes: the computer system and its summary, memory with page
// offlining, the summary setting with its entity tag, GPUs and NPUs,
// answered through a fake monitor (FakeBackend).
#include <gtest/gtest.h>

#include "lib/common/text/JsonText.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

const std::string kSys = "/redfish/v1/Sms/1/Systems/1";
const std::string kGpu = "0000:00:07.0_0000:a1:00.0";

using webtest::callsOf;
using webtest::J;
using webtest::ok;

// One timer entry for each resource kind, each with an empty settings object under its "_Dynamic"
// action, which counts as switched on. A test switches a resource off by erasing its entry or by
// adding disableResource to the settings.
Json allTimers() {
    return Json::parse(R"({"Nic": {"action": {"Nic_Dynamic": {}}}, "Memory": {"action": {"Memory_Dynamic": {}}},
        "GPU": {"action": {"GPU_Dynamic": {}}}, "NPU": {"action": {"NPU_Dynamic": {}}},
        "Infiniband": {"action": {"Infiniband_Dynamic": {}}}, "Processor": {"action": {"Processor_Dynamic": {}}}})");
}

}  // namespace

// A link can go missing for two causes, and both are set up here: the GPU has no timer entry,
// while the NPU has one that is marked disabled. Memory keeps its entry and so keeps its link,
// which shows that the pruning goes by resource.
TEST(webHost, SystemIsFilledFromTheOsFactsAndPrunesDisabledLinks) {
    AppScope s;
    s.fake->timersCfg = allTimers();
    s.fake->timersCfg.erase("GPU");
    // The path must match the shape built by allTimers: resource, "action", then the name with
    // "_Dynamic". A wrong key would add a new branch without an error and leave the NPU on.
    s.fake->timersCfg["NPU"]["action"]["NPU_Dynamic"]["disableResource"] = true;
    // Only the OS model gives facts. A route that asked another model would get the 404, so the
    // values checked below can come from this one answer alone.
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "OS")
            return ok({{"HostName", "node1"}, {"UUID", "u-1"}, {"OSVersion", "Debian GNU/Linux 12 (bookworm)"},
                       {"Vendor", "Debian"}, {"FaultDetailStatus", 0}, {"ReadOnlyFileSystemList", Json::array()}});
        return Json{{"status", 404}, {"message", "unexpected"}};
    };
    RfAnswer a = s.call("GET", kSys);
    // The body goes into the message and a wrong status ends the test here, before an error body
    // is read as the system document.
    ASSERT_EQ(a.status, 200) << a.body;
    Json doc = J(a.body);
    EXPECT_EQ(doc["HostName"], "node1");
    EXPECT_EQ(doc["UUID"], "u-1");
    // The model's answer is flat, but the document is not: HostName and UUID stay at the top
    // level, while OSVersion and Vendor move under Oem.Kolvara.
    EXPECT_EQ(doc["Oem"]["Kolvara"]["OSVersion"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(doc["Oem"]["Kolvara"]["Vendor"], "Debian");
    EXPECT_FALSE(doc.contains("GPUs"));
    EXPECT_FALSE(doc.contains("NPUs"));
    EXPECT_EQ(doc["Memory"]["@odata.id"], kSys + "/Memory");
    EXPECT_EQ(doc["Oem"]["Kolvara"]["Summary"]["@odata.id"], kSys + "/Summary");
}

// The model leaves out SwapUsage on purpose of the last check: values it gives are copied into the
// Oem part, and one it does not give reads as null.
TEST(webHost, SummaryIsFilledFromTheUsageModel) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Summary")
            return ok({{"TotalSystemMemoryGiB", 16.0}, {"MemUsage", 75.0}, {"List", Json::array({{{"CPUId", 1}}})},
                       {"Storage", Json::array()}, {"OlvuCPUUsage", Json::array()}});
        return Json{{"status", 404}, {"message", "unexpected"}};
    };
    Json doc = J(s.call("GET", kSys + "/Summary").body);
    // Through this const reference a lookup cannot add a missing key, so the null checked for
    // SwapUsage has to be in the answer itself.
    const Json& oem = doc["Oem"]["Kolvara"];
    EXPECT_EQ(oem["TotalSystemMemoryGiB"], 16.0);
    EXPECT_EQ(oem["List"], Json::array({{{"CPUId", 1}}}));
    EXPECT_TRUE(oem["SwapUsage"].is_null());
}

TEST(webHost, MemoryListItemAndOffline) {
    AppScope s;
    // The message is a pair of a code and a text, here 1 and the sentence. The offline route takes
    // it apart: the code becomes the body's "status" and the text its "message", while 400 stays
    // the HTTP status.
    Json offline = Json{{"status", 400}, {"message", {1, "The system does not support memory isolation."}}};
    // The refusal is captured by reference, so assigning to `offline` later changes what the next
    // action gets without a new lambda.
    s.fake->answer = [&offline](const FakeCall& c) -> Json {
        if (c.model != "Memory") return Json{{"status", 404}, {"message", "unexpected"}};
        // The action is told from the reads by its method and has to be tested first, since it
        // names the same model as they do.
        if (c.method == "libRESTfulInterface") return offline;
        if (c.needList) return ok({"DIMM000", "DIMM__1"});
        if (c.item1 == "DIMM000") return ok({{"Name", "DIMM000"}, {"Id", nullptr}, {"CapacityMiB", 32768}});
        return Json{{"status", 404}, {"message", "The resource does not exist."}};
    };
    Json coll = J(s.call("GET", kSys + "/Memory").body);
    EXPECT_EQ(coll["Members@odata.count"], 2);
    EXPECT_EQ(coll["Members"][1]["@odata.id"], kSys + "/Memory/DIMM__1");

    RfAnswer one = s.call("GET", kSys + "/Memory/DIMM000");
    ASSERT_EQ(one.status, 200) << one.body;
    Json doc = J(one.body);
    // The model sends a null Id and no link, so this link is made by the route from the requested
    // id.
    EXPECT_EQ(doc["@odata.id"], kSys + "/Memory/DIMM000");
    EXPECT_EQ(doc["Name"], "DIMM000");
    EXPECT_EQ(doc["CapacityMiB"], 32768);
    // This id is well formed and merely unknown: the fake's last branch answers 404, and that is
    // the status the client sees.
    EXPECT_EQ(s.call("GET", kSys + "/Memory/NOPE").status, 404);

    // Counted after the reads above, so the comparison below covers the malformed request alone.
    const size_t before = callsOf(*s.fake, "Memory");
    // The "$" makes the id invalid. The route refuses it with 400 by itself, and the unchanged
    // count shows that the model was not asked.
    RfAnswer bad = s.call("GET", kSys + "/Memory/DIMM$1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"status": 400, "message": "Parameter is invalid"})");
    EXPECT_EQ(callsOf(*s.fake, "Memory"), before);

    const std::string action = kSys + "/Memory/Actions/Memory.Offline";
    RfAnswer refused = s.call("POST", action, "good-token", R"({"MemoryAddress": 4096})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(J(refused.body), Json({{"status", 1}, {"message", "The system does not support memory isolation."}}));
    // The newest recorded call is the action just posted; its data is the request body as text,
    // not parsed and written anew.
    EXPECT_EQ(s.fake->calls().back().data, R"({"MemoryAddress": 4096})");
    // From here the model accepts the action. Its empty object is not passed on: the client gets
    // the fixed message "OK".
    offline = ok(Json::object());
    EXPECT_EQ(s.call("POST", action, "good-token", R"({"MemoryAddress": 4096})").body,
              R"({"status": 200, "message": "OK"})");
    EXPECT_EQ(s.call("POST", action, "stale-token", "{}").status, 401);
}

// Reads and writes of the setting meet one model but differ in method. The read yields the tag,
// the write needs it in If-Match, and the model itself decides whether the tag is current.
TEST(webHost, SummarySettingWithEntityTag) {
    AppScope s;
    Json patchAnswer = ok(Json::object());
    s.fake->answer = [&patchAnswer](const FakeCall& c) -> Json {
        if (c.model != "SummaryCfg") return Json{{"status", 404}, {"message", "unexpected"}};
        if (c.method == "libRESTfulInterface") return patchAnswer;
        return ok({{"ETag", "00aa11bb22cc33dd"}, {"EnableLogicalCPU", true}});
    };
    const std::string url = "/redfish/v1/Sms/1/Managers/Olvu/SummaryCfg";
    RfAnswer got = s.call("GET", url);
    ASSERT_EQ(got.status, 200) << got.body;
    // The header is a pointer and is dereferenced on the next line, so its absence must end the
    // test here.
    ASSERT_NE(got.header("ETag"), nullptr);
    EXPECT_EQ(*got.header("ETag"), "00aa11bb22cc33dd");
    Json doc = J(got.body);
    EXPECT_EQ(doc["EnableLogicalCPU"], true);
    EXPECT_EQ(doc["@odata.id"], url);
    EXPECT_EQ(s.call("GET", url + "/").body, got.body);

    const size_t before = callsOf(*s.fake, "SummaryCfg");
    // No If-Match at all and a comma-separated list are both refused with 412 by the route. The
    // count after the loop proves that neither PATCH reached the model.
    for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                         std::vector<std::pair<std::string, std::string>>{{"If-Match", "a,b"}}}) {
        RfAnswer r = s.call("PATCH", url, "good-token", R"({"EnableLogicalCPU": false})", headers);
        EXPECT_EQ(r.status, 412);
        EXPECT_EQ(r.body, R"({"status": 412, "message": "If-Match check failed."})");
    }
    EXPECT_EQ(callsOf(*s.fake, "SummaryCfg"), before);

    RfAnswer patched = s.call("PATCH", url, "good-token", R"({"EnableLogicalCPU": false})",
                              {{"If-Match", "00aa11bb22cc33dd"}});
    EXPECT_EQ(patched.body, R"({"status": 200, "message": "ok"})");
    FakeCall last = s.fake->calls().back();
    EXPECT_EQ(last.rqtType, "PATCH");
    // The tag travels to the model as item1, apart from the body in data.
    EXPECT_EQ(last.item1, "00aa11bb22cc33dd");
    EXPECT_EQ(last.data, R"({"EnableLogicalCPU": false})");

    // A single tag passes the route's own check even when it is out of date. The refusal then
    // comes from the model and keeps its 400 and its text, in contrast to the route's 412.
    patchAnswer = Json{{"status", 400}, {"message", "If-Match value is invalid"}};
    RfAnswer stale = s.call("PATCH", url, "good-token", R"({"EnableLogicalCPU": false})", {{"If-Match", "x"}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, R"({"status": 400, "message": "If-Match value is invalid"})");
    EXPECT_EQ(s.call("GET", url, "stale-token").status, 401);
}

// Both kinds run through the same steps, with a new AppScope in each pass so that calls and
// answers of one do not reach the other. URLs and model names are built from `kind`, for example
// "GPUs" for the path and "GPUSummary" for the model.
TEST(webHost, GpuAndNpuRoutes) {
    for (const std::string kind : {"GPU", "NPU"}) {
        SCOPED_TRACE(kind);
        AppScope s;
        const std::string coll = kSys + "/" + kind + "s";
        // The fake reads this count by reference at each list call: 0 gives the empty collection,
        // and 2 set later gives kGpu followed by a second id.
        int devices = 0;
        s.fake->answer = [&](const FakeCall& c) -> Json {
            // The list has to be answered before the id check below it, which would turn any call
            // without kGpu as item1 into a 404.
            if (c.model == kind && c.needList) {
                Json ids = Json::array();
                for (int i = 0; i < devices; ++i) ids.push_back(i == 0 ? kGpu : "0000:00:07.1_0000:a2:00.0");
                return ok(ids);
            }
            if (c.item1 != kGpu) return Json{{"status", 404}, {"message", "The resource does not exist."}};
            if (c.model == kind) return ok({{"Id", nullptr}, {"DriverName", "drv"}, {"BDF", "0000:a1:00.0"}});
            if (c.model == kind + "Summary")
                return ok({{"Name", kind + "Summary"}, {"Id", kGpu}, {"Utilization", {{"Memory", 7}}}});
            return Json{{"status", 400}, {"message", "unexpected"}};
        };
        Json empty = J(s.call("GET", coll).body);
        EXPECT_EQ(empty["Members@odata.count"], 0);
        // An empty collection still carries one empty object in Members, although its count is 0.
        // A client must go by the count and not by the array's length.
        EXPECT_EQ(empty["Members"], Json::array({Json::object()}));
        devices = 2;
        Json two = J(s.call("GET", coll + "/").body);
        EXPECT_EQ(two["Members@odata.count"], 2);
        EXPECT_EQ(two["Members"][0]["@odata.id"], coll + "/" + kGpu);
        EXPECT_EQ(two["Members"][1]["@odata.id"], coll + "/0000:00:07.1_0000:a2:00.0");

        Json one = J(s.call("GET", coll + "/" + kGpu).body);
        EXPECT_EQ(one["@odata.id"], coll + "/" + kGpu);
        EXPECT_EQ(one["Summary"]["@odata.id"], coll + "/" + kGpu + "/Summary");
        EXPECT_EQ(one["DriverName"], "drv");
        // DriverName stays at the top level, but BDF moves under Oem.Kolvara.
        EXPECT_EQ(one["Oem"]["Kolvara"]["BDF"], "0000:a1:00.0");

        Json sum = J(s.call("GET", coll + "/" + kGpu + "/Summary").body);
        EXPECT_EQ(sum["Id"], kGpu);
        EXPECT_EQ(sum["@odata.id"], coll + "/" + kGpu + "/Summary");
        EXPECT_EQ(sum["Utilization"], Json({{"Memory", 7}}));

        // A well-formed id without a device gets the model's 404 with its message, while the id
        // with "$" below is a 400.
        RfAnswer missing = s.call("GET", coll + "/0000:00:01.0");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(J(missing.body), Json({{"status", 404}, {"message", "The resource does not exist."}}));
        EXPECT_EQ(s.call("GET", coll + "/bad$id").status, 400);
        EXPECT_EQ(s.call("GET", coll + "/" + kGpu + "/Summary", "stale-token").status, 401);
    }
}
