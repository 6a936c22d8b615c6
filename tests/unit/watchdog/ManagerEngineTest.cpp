// The BMC reads and changes the manager settings through the routes, answered
// by the real engine in this process: the watchdog on the recording device,
// the summary setting, the agent entity and its date and time, and the OAM
// settings of a stand-in model registered under the name "OAMConfig". In
// reduced-port mode the command-line tools' pass-through route reaches the
// same engine.
#include <chrono>
#include <filesystem>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/watchDog/WatchDog.h"
#include "lib/common/OSInfo/Summary.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/hostinfo/HostTestSupport.h"
#include "tests/unit/watchdog/WatchDogSupport.h"

using namespace wdtest;

namespace {

const std::string kMgr = "/redfish/v1/Sms/1/Managers";

// Stand-in OAM settings: one value with its entity tag.
class StandInOAMConfig : public BaseLibClass {
public:
    StandInOAMConfig() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .read("getAllInfo", &StandInOAMConfig::getAllInfo, 0, 0)
                                         .request("patchRequest", &StandInOAMConfig::patchRequest, 0, 1);
        return t;
    }
    static bool& enabled() {
        static bool v = false;
        return v;
    }
    static std::string etag() { return CommonMethods::generateETag(Json(enabled())); }
    Json getAllInfo(const CallArgs&) {
        setAttr("Enable", enabled());
        setAttr("ETag", etag());
        return nullptr;
    }
    Json patchRequest(const CallArgs& args) {
        if (args.item(0) != Json(etag())) return Json::array({400, "If-Match value is invalid"});
        enabled() = args.data.value("Enable", false);
        return Json::array({200, "OK"});
    }
};

class managerEngine : public WatchDogFixture {
protected:
    void SetUp() override {
        WatchDogFixture::SetUp();
        // The feed thread's waits on its wake-up wait (in real time) for the
        // next change; other waits pass at once.
        Clock::set(std::make_shared<hosttest::ScriptedClock>(1700000000.0, true));
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "watchDog": {"class": "lib.Linux.watchDog.WatchDog.WatchDog", "keys": ""},
            "SummaryCfg": {"class": "lib.Linux.OSInfo.Summary.SummaryCfg", "keys": ""},
            "Olvu": {"class": "lib.Linux.Olvu.Olvu.Olvu", "keys": ""},
            "DateTime": {"class": "lib.Linux.Olvu.DateTime.DateTime", "keys": ""},
            "OAMConfig": {"class": "test.StandInOAMConfig", "keys": ""}})"));
        registerWatchDogClasses(LibAdapter::registry());
        WatchDog::setDeviceFactory(FakeWatchDogDevice::factory(log));
        registerOlvuClasses(LibAdapter::registry());
        registerHostClasses(LibAdapter::registry());
        LibAdapter::registry().add<StandInOAMConfig>("test.StandInOAMConfig");
        StandInOAMConfig::enabled() = false;
        SummaryCfg::resetForTest();
        BaseLibAdapter::setOlvuTimersCfg(Json::parse(R"({"Nic": {"action": {"OAM_Dynamic": {}}}})"));
        installFile("config/Olvu.ini", "[Olvu_System]\nOlvu_version = 9.8.7\n");
        CommonMethods::setProjectAbsolutePath(install.string());
        app = engineRedfishApp();
    }
    void TearDown() override {
        endEngineRedfishApp();
        BaseLibAdapter::setOlvuTimersCfg(Json::object());
        SummaryCfg::resetForTest();
        WatchDogFixture::TearDown();
    }
    RfAnswer call(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  std::optional<std::string> token = "agent-token") {
        return callRedfishApp(*app, method, url, token, body, headers);
    }
    Json getDoc(const std::string& url, std::string* etag = nullptr) {
        RfAnswer a = call("GET", url);
        EXPECT_EQ(a.status, 200) << url << ": " << a.body;
        if (etag) *etag = a.header("ETag") ? *a.header("ETag") : "";
        return text::jsonLoads(a.body).value_or(Json());
    }
    // Whether the device saw `call` exactly once, waiting (in real time) for
    // the feed thread: a PATCH waits for the thread's outcome only up to the
    // agent's apply window (10 s), which a loaded machine under the thread
    // checker can exceed, and the answer is then given before the device
    // calls are made.
    bool appliedOnce(const std::string& call) {
        for (int i = 0; i < 600 && log->count(call) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return log->count(call) == 1;
    }
    std::shared_ptr<const RfApp> app;
};

}  // namespace

TEST_F(managerEngine, WatchdogIsArmedChangedAndDisarmedThroughTheRoute) {
    const std::string url = kMgr + "/Olvu/WatchDog";
    std::string etag;
    Json doc = getDoc(url, &etag);
    EXPECT_EQ(doc["Enable"], false);
    EXPECT_EQ(doc["TimeOut"], 900);
    EXPECT_EQ(doc["FeedTime"], 180);
    EXPECT_EQ(etag, "64c35d8ed51db65f");

    const std::string arm = R"({"Enable": true, "TimeOut": 60, "FeedTime": 10})";
    EXPECT_EQ(call("PATCH", url, arm).status, 412);
    EXPECT_TRUE(log->calls().empty());
    // The first request after a start is compared too, with the tag of the
    // initial settings.
    RfAnswer bogus = call("PATCH", url, arm, {{"If-Match", "bogus"}});
    EXPECT_EQ(bogus.body, R"({"status": 400, "message": "If-Match value Invalid"})");
    EXPECT_TRUE(log->calls().empty());
    RfAnswer armed = call("PATCH", url, arm, {{"If-Match", etag}});
    EXPECT_EQ(armed.body, R"({"status": 200, "message": "ok"})");
    EXPECT_TRUE(appliedOnce("SETTIMEOUT 60")) << testing::PrintToString(log->calls());
    EXPECT_TRUE(appliedOnce("KEEPALIVE")) << testing::PrintToString(log->calls());

    doc = getDoc(url, &etag);
    EXPECT_EQ(doc["Enable"], true);
    EXPECT_EQ(etag, WatchDog::etagOf(true, 10, 60));
    RfAnswer stale = call("PATCH", url, R"({"Enable": true, "TimeOut": 90, "FeedTime": 10})",
                          {{"If-Match", "64c35d8ed51db65f"}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, R"({"status": 400, "message": "If-Match value Invalid"})");
    EXPECT_EQ(call("PATCH", url, R"({"Enable": true, "TimeOut": 90, "FeedTime": 10})", {{"If-Match", etag}}).status,
              200);
    EXPECT_TRUE(appliedOnce("SETTIMEOUT 90")) << testing::PrintToString(log->calls());
    EXPECT_EQ(confFile(), R"({"Enable": true, "TimeOut": 90, "FeedTime": 10})");

    getDoc(url, &etag);
    EXPECT_EQ(call("PATCH", url, R"({"Enable": false, "TimeOut": 90, "FeedTime": 10})", {{"If-Match", etag}}).status,
              200);
    EXPECT_TRUE(appliedOnce("SETOPTIONS 1")) << testing::PrintToString(log->calls());
    EXPECT_EQ(getDoc(url)["Enable"], false);
    EXPECT_EQ(call("GET", url, "", {}, "wrong-token").status, 401);
}

TEST_F(managerEngine, EveryOtherManagerSettingThroughTheRoutes) {
    Json mgr = getDoc(kMgr + "/Olvu");
    EXPECT_EQ(mgr["FirmwareVersion"], "9.8.7");
    EXPECT_EQ(mgr["OAM"]["@odata.id"], kMgr + "/Olvu/OAM");
    EXPECT_EQ(getDoc(kMgr + "/Olvu/DateTime")["@odata.id"], kMgr + "/Olvu/DateTime");
    EXPECT_EQ(getDoc(kMgr)["Members@odata.count"], 1);  // the syslog settings are not listed

    std::string etag;
    EXPECT_EQ(getDoc(kMgr + "/Olvu/SummaryCfg", &etag)["EnableLogicalCPU"], false);
    EXPECT_EQ(call("PATCH", kMgr + "/Olvu/SummaryCfg", R"({"EnableLogicalCPU": true})", {{"If-Match", etag}}).status,
              200);
    EXPECT_EQ(getDoc(kMgr + "/Olvu/SummaryCfg")["EnableLogicalCPU"], true);

    EXPECT_EQ(getDoc(kMgr + "/Olvu/OAM", &etag)["Enable"], false);
    EXPECT_EQ(etag, StandInOAMConfig::etag());
    EXPECT_EQ(call("PATCH", kMgr + "/Olvu/OAM", R"({"Enable": true})", {{"If-Match", "stale"}}).status, 400);
    EXPECT_EQ(call("PATCH", kMgr + "/Olvu/OAM", R"({"Enable": true})", {{"If-Match", etag}}).body,
              R"({"status": 200, "message": "ok"})");
    EXPECT_EQ(getDoc(kMgr + "/Olvu/OAM")["Enable"], true);

    // The syslog settings have no model: the engine's 404 is passed on.
    RfAnswer syslog = call("GET", kMgr + "/SyslogService");
    EXPECT_EQ(syslog.status, 404);
    EXPECT_EQ(syslog.body, R"({"status": 404, "message": "Model name:Syslog is not found."})");
    EXPECT_EQ(call("PATCH", kMgr + "/SyslogService", "{}", {{"If-Match", "x"}}).status, 404);
    EXPECT_EQ(call("POST", kMgr + "/SyslogService/Actions/Manager.Reset", "{}").status, 404);
}

TEST_F(managerEngine, PassThroughInReducedPortMode) {
    installFile("config/Olvu.ini", "[Olvu_System]\nOlvu_support_reduce_listen_port = true\n");
    CommonMethods::setProjectAbsolutePath(install.string());
    const std::string url = kMgr + "/Olvu/SocketConvertRedfish";
    Json request = {{"method", "libRESTfulInterface"}, {"modelName", "watchDog"}, {"requestType", "GET"},
                    {"requestData", nullptr},          {"needList", false},       {"requestToken", "agent-token"}};
    RfAnswer a = call("POST", url, text::jsonDumps(request), {}, std::nullopt);
    ASSERT_EQ(a.status, 200) << a.body;
    Json value = text::jsonLoads(a.body).value_or(Json());
    EXPECT_EQ(value["status"], 200);
    EXPECT_EQ(value["message"]["ETag"], "64c35d8ed51db65f");

    request["requestToken"] = "wrong";
    RfAnswer refused = call("POST", url, text::jsonDumps(request), {}, std::nullopt);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"status": 401, "message": "Unauthorized Access."})");

    // A request whose engine result is no value is answered as null.
    Json noValue = {{"method", "getEventReportConf"}, {"requestToken", "agent-token"}};
    RfAnswer none = call("POST", url, text::jsonDumps(noValue), {}, std::nullopt);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "null");
}
