// The whole link against the simulated BMC on its FUSE link device and its
// HTTPS service: identity, SMS id, registration, heartbeats, BMC token, white
// list, event posts through the engine's event sink, unregistration; the
// BMC client's trust checks and the offline rule of the event reports.
#include "tests/support/WorldModel.h"
#include "tests/unit/bmclink/BmcLinkTestSupport.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/common/eventSubscribe/Subscribe.h"
#include "lib/common/eventSubscribe/VemoAlert.h"
#include "bin/Monitor.h"
#include "tests/support/Loopback.h"
#include "lib/common/RedfishClient/RedfishClient.h"
#include "lib/common/file/CommonFile.h"
#include "sim/bmc/SimBmc.h"
#include "tests/support/LogCapture.h"

using namespace bmclinktest;

namespace {

using sim::bmc::SimBmc;

class bmclinkSim : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        work = root + "/bmc";
        sim::bmc::SimBmcOptions o;
        o.workDir = work;
        bmc = std::make_unique<SimBmc>(o);
        std::string err;
        if (!bmc->start(&err)) {
            bmc.reset();
            GTEST_SKIP() << "simulated BMC unavailable (FUSE needed): " << err;
        }
        ASSERT_TRUE(bmc->frames().setState(Json{{"bmcHttpsPort", bmc->httpsPort()}}, &err)) << err;
        writeIni("");
        // The product file is installed with the agent; the number learnt
        // from the BMC is stored there.
        std::ofstream(root + "/lib/common/config/Product.ini") << "{}";
        BaseLibAdapter::setOlvuNicInfo(Json::array({"lo", "1"}));
        wireBmcLink(*AgentContext::current());
    }
    void TearDown() override {
        Register::stopService(nullptr);
        CharDevice::stopService(nullptr);
        Logger::resetForTest();
        if (bmc) bmc->stop();
        bmc.reset();
        Fixture::TearDown();
    }
    // `withCa` false: no trust anchor, as shipped.
    void writeIni(const std::string& extra, bool withCa = true) {
        std::ofstream(root + "/config/Olvu.ini")
            << "[Olvu_System]\nOlvu_http_server_ip=127.0.0.1\nOlvu_http_server_port=8090\n"
               "Olvu_support_https=true\nOlvu_network_type=veth\n"
            << "Olvu_cdev=" << bmc->devicePath("net_cdev") << "\n"
            << (withCa ? "Vemo_ca_file=" + bmc->caFile() + "\n" : std::string())
            << extra;
    }
    std::vector<std::string> address() const { return {"127.0.0.1", std::to_string(bmc->httpsPort())}; }
    // A GET with a fresh BMC token; its status, or 0 when no answer came.
    long getStatus(const std::string& path = "/redfish/v1/Systems") {
        if (!Register::refreshToken()) return -1;
        ClassREST rest;
        rest.token = RegInfo::getRegInfo()["VemoToken"].get<std::string>();
        auto r = rest.request("GET", address(), path);
        return r ? r->status : 0;
    }
    // Waits for the white list that a registration sends after `since`.
    bool whiteListAccepted(uint64_t since) {
        return bmc->recorder()
            .waitFor([](const Json& r) { return r["kind"] == "https" && r["status"] == 201; }, std::chrono::seconds(20),
                     since)
            .has_value();
    }
    std::optional<Json> waitRecord(const std::function<bool(const Json&)>& pred, int seconds = 20) {
        return bmc->recorder().waitFor(pred, std::chrono::seconds(seconds));
    }
    static std::function<bool(const Json&)> frameKey(const std::string& key) {
        return [key](const Json& r) { return r["kind"] == "frame" && r["key"] == key; };
    }
    std::string work;
    std::unique_ptr<SimBmc> bmc;
};

TEST_F(bmclinkSim, RegistersAndPostsEvents) {
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ProductInfo::start();
    EXPECT_EQ(BaseLibAdapter::getVendorInfo(), "Tavrin");
    EXPECT_TRUE(waitRecord(frameKey("oemIdentity")));
    ASSERT_EQ(Register::startService(nullptr), Json::array({200, "OK"}));

    EXPECT_TRUE(waitRecord(frameKey("smsId")));
    EXPECT_TRUE(waitRecord(frameKey("register")));
    EXPECT_TRUE(waitRecord(frameKey("heartbeat")));
    EXPECT_TRUE(waitRecord(frameKey("bmcToken")));
    auto wl = waitRecord([](const Json& r) {
        return r["kind"] == "https" && r["path"] == "/redfish/v1/Sms/1/URIWhiteList";
    });
    ASSERT_TRUE(wl.has_value());
    EXPECT_EQ((*wl)["status"], 201);
    EXPECT_EQ((*wl)["headers"]["Host"], "127.0.0.1");
    // After the white list the registration removes the agent's stale
    // subscriptions at the BMC.
    EXPECT_TRUE(waitRecord([](const Json& r) {
        return r["kind"] == "https" && r["method"] == "GET" && r["path"] == "/redfish/v1/EventService/Subscriptions";
    }));
    ASSERT_TRUE(bmc->whiteList().is_object());
    EXPECT_EQ(bmc->whiteList()["patterns"].size(), 2u);
    EXPECT_TRUE(Register::registered());
    EXPECT_EQ(BaseLibAdapter::getVEMORegInfo(), (Json{{"registered", true}, {"offline", false}}));
    Json reg = RegInfo::getRegInfo();
    EXPECT_EQ(reg["VemoIpStr"], "127.0.0.1");
    EXPECT_EQ(reg["VemoPortStr"], std::to_string(bmc->httpsPort()));

    // A change of the engine reaches the BMC's event sink.
    UrlResource::setUrlResourceDictForTest(
        Json{{"Nic", "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/EthernetInterfaces"}});
    BaseLibAdapter::setEventReportConf(Json{{"Destination", SimBmc::kEventSinkPath},
                                            {"EventTypes", Json::array({"ResourceUpdated"})},
                                            {"X-Auth-Token", bmc->subscriptionToken()}});
    LibAdapter::sendEventRequest("Nic", LibAdapter::ResourceUpdated, "0000:01:00.0");
    auto ev = waitRecord([](const Json& r) { return r["kind"] == "event"; });
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["body"],
              (Json{{"Events", Json::array({Json{{"EventType", "ResourceUpdated"},
                                                 {"OriginOfCondition",
                                                  {{"@odata.id",
                                                    "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/0000:01:00.0"}}}}})}}));

    // The BMC's generic read goes through the same client with a fresh token.
    Json got = BaseLibAdapter::redfishToBmcGet("/redfish/v1/Systems/1");
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_EQ(got["status_code"], 200);

    uint64_t mark = bmc->recorder().lastId();
    EXPECT_EQ(Register::stopService(nullptr), Json::array({200, "OK"}));
    EXPECT_TRUE(bmc->recorder().waitFor(frameKey("unregister"), std::chrono::seconds(10), mark));
}

// The BMC learns the agent's port only once the agent's Redfish service
// answers on it: the registration waits for a listener there (logged once),
// and registers as soon as one answers.
TEST_F(bmclinkSim, TheRegistrationWaitsForTheServiceToAnswerOnItsPort) {
    auto log = LogCapture::onCommonLogger();
    Register::setServiceCheck(nullptr);
    const int port = freeLoopbackPort();
    std::ofstream(root + "/config/Olvu.ini")
        << "[Olvu_System]\nOlvu_http_server_ip=127.0.0.1\nOlvu_http_server_port=" << port
        << "\nOlvu_support_https=true\nOlvu_network_type=veth\nOlvu_cdev=" << bmc->devicePath("net_cdev")
        << "\nVemo_ca_file=" << bmc->caFile() << "\n";
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(waitRecord(frameKey("smsId")));
    for (int i = 0; i < 400 && !log->has("the registration waits for it"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(log->has("INFO The Redfish service does not answer yet (127.0.0.1 port " + std::to_string(port)))
        << "no wait for the service";
    // The service starts listening: the registration follows, not before.
    const uint64_t mark = bmc->recorder().lastId();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    auto reg = waitRecord(frameKey("register"));
    ::close(fd);
    ASSERT_TRUE(reg.has_value());
    EXPECT_GT((*reg)["id"].get<uint64_t>(), mark) << "registered before the service answered";
    EXPECT_TRUE(log->has("INFO The Redfish service answers, registering."));
    Logger::resetForTest();
}

TEST_F(bmclinkSim, OfflineHeartbeatUnregistersAndClearsTheBmcAddress) {
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(waitRecord(frameKey("heartbeat")));
    BaseLibAdapter::setEventReportConf(Json{{"Destination", "/x"}, {"EventTypes", Json::array()}, {"X-Auth-Token", "t"}});
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 1}}, &err)) << err;
    EXPECT_TRUE(waitRecord(frameKey("unregister")));
    for (int i = 0; i < 500 && !RegInfo::getRegInfo()["VemoIpStr"].get<std::string>().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RegInfo::getRegInfo()["VemoIpStr"], "");
    EXPECT_FALSE(Register::registered());
    EXPECT_EQ(BaseLibAdapter::getEventReportConf(), Json());
}

TEST_F(bmclinkSim, ClientChecksTheBmcCertificate) {
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_TRUE(Register::refreshToken());
    std::string token = RegInfo::getRegInfo()["VemoToken"].get<std::string>();
    std::vector<std::string> addr = {"127.0.0.1", std::to_string(bmc->httpsPort())};
    ClassREST rest;
    rest.token = token;
    auto ok = rest.request("GET", addr, "/redfish/v1/Systems");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);

    // The identity the certificate must carry, reached through 127.0.0.1.
    writeIni("Vemo_cert_name=localhost\n");
    ok = rest.request("GET", addr, "/redfish/v1/Systems");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);
    writeIni("Vemo_cert_name=bmc.other.test\n");
    EXPECT_FALSE(rest.request("GET", addr, "/redfish/v1/Systems").has_value());

    // Without the test CA the certificate is refused.
    std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_cdev=" << bmc->devicePath("net_cdev") << "\n";
    EXPECT_FALSE(rest.request("GET", addr, "/redfish/v1/Systems").has_value());
}

TEST_F(bmclinkSim, RequestsCarryExactlyTheListedHeaders) {
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_TRUE(Register::refreshToken());
    const std::string token = RegInfo::getRegInfo()["VemoToken"].get<std::string>();
    std::vector<std::string> addr = {"127.0.0.1", std::to_string(bmc->httpsPort())};
    ClassREST rest;
    rest.token = token;
    using Names = std::set<std::string>;
    const Names listed = {"X-Auth-Token", "content-type", "Connection", "Host"};
    struct Case {
        std::string method, path;
        std::optional<ClassREST::Headers> headers;
        Json body;
        Names expect;
    } cases[] = {
        {"GET", "/redfish/v1/Systems", std::nullopt, nullptr, listed},
        {"DELETE", "/redfish/v1/EventService/Subscriptions/99", std::nullopt, nullptr, listed},
        // A body adds its length, nothing else.
        {"POST", "/redfish/v1/Sms/1/URIWhiteList", std::nullopt, "['^/a$']",
         {"X-Auth-Token", "content-type", "Connection", "Host", "Content-Length"}},
        {"PATCH", "/redfish/v1/Systems/1", std::nullopt, Json{{"a", 1}},
         {"X-Auth-Token", "content-type", "Connection", "Host", "Content-Length"}},
        // A caller's own headers go unchanged; HTTP/1.1 needs a "Host".
        {"POST", "/redfish/v1/Systems", ClassREST::Headers{{"X-Auth-Token", token}}, "text",
         {"X-Auth-Token", "Host", "Content-Length"}},
    };
    for (const auto& c : cases) {
        uint64_t mark = bmc->recorder().lastId();
        ASSERT_TRUE(rest.request(c.method, addr, c.path, c.headers, c.body).has_value()) << c.method << c.path;
        auto got = bmc->recorder().list("https", mark);
        ASSERT_EQ(got.size(), 1u);
        Names names;
        for (const auto& [k, v] : got[0]["headers"].items()) names.insert(k);
        EXPECT_EQ(names, c.expect) << c.method << " " << c.path << " " << got[0]["headers"].dump();
        if (!c.headers) {
            EXPECT_EQ(got[0]["headers"]["Host"], "127.0.0.1");
            EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
            EXPECT_EQ(got[0]["headers"]["Connection"], "close");
            EXPECT_EQ(got[0]["headers"]["X-Auth-Token"], token);
        }
    }
}

// The key pin of a certificate file, as the client computes it.
std::string pinOfPem(const std::string& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), std::fclose);
    if (!f) return "";
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    return cert ? tlsKeyPin(cert.get()) : "";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t linesWith(const LogCapture& log, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

TEST_F(bmclinkSim, WithoutAnchorsTheKeyIsPinnedAtRegistrationAndAnotherRefused) {
    auto log = LogCapture::onCommonLogger();
    writeIni("", false);
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);

    // Before a registration over the device nothing is trusted or pinned.
    EXPECT_EQ(getStatus(), 0);
    EXPECT_TRUE(log->has("no key has been pinned since a registration")) << log->lines().size();
    EXPECT_FALSE(fs::exists(BmcKeyPin::pinPath()));

    // The registration's first request (the URL white list) pins the key.
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(whiteListAccepted(0));
    const std::string first = pinOfPem(bmc->servedCertFile());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(BmcKeyPin::pinned(), first);
    EXPECT_EQ(text::strip(*CommonFile::load(BmcKeyPin::pinPath())), first);
    EXPECT_EQ(modeOf(BmcKeyPin::pinPath()), 0600u);
    EXPECT_EQ(modeOf(root + "/" + BmcKeyPin::PIN_DIR), 0750u);
    // The same certificate goes on being accepted, on new connections.
    EXPECT_EQ(getStatus(), 200);
    EXPECT_EQ(getStatus("/redfish/v1/Systems/1"), 200);

    // A new certificate, even from the same CA, is refused with one line.
    sim::bmc::CertFiles changed;
    std::string err;
    ASSERT_TRUE(bmc->rotateCertificate(false, &changed, &err)) << err;
    log->clear();
    EXPECT_EQ(getStatus(), 0);
    EXPECT_EQ(getStatus(), 0);
    EXPECT_EQ(linesWith(*log, "differs from the key"), 1u);
    EXPECT_TRUE(log->has(pinOfPem(changed.certFile)));
    EXPECT_EQ(BmcKeyPin::pinned(), first);
    EXPECT_EQ(text::strip(*CommonFile::load(BmcKeyPin::pinPath())), first);

    // A new registration over the device pins the new key.
    ASSERT_EQ(Register::stopService(nullptr)[0], 200);
    uint64_t mark = bmc->recorder().lastId();
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(whiteListAccepted(mark));
    EXPECT_EQ(BmcKeyPin::pinned(), pinOfPem(changed.certFile));
    EXPECT_EQ(text::strip(*CommonFile::load(BmcKeyPin::pinPath())), pinOfPem(changed.certFile));
    EXPECT_EQ(getStatus(), 200);

    // The identity check, where configured, applies to the pinned key too.
    writeIni("Vemo_cert_name=bmc.other.test\n", false);
    EXPECT_EQ(getStatus(), 0);
    writeIni("Vemo_cert_name=localhost\n", false);
    EXPECT_EQ(getStatus(), 200);
}

TEST_F(bmclinkSim, ConfiguredAnchorsWinOverThePin) {
    // A pin of some other key is there: with the anchors it is not consulted
    // and not replaced.
    sim::bmc::CertFiles other;
    std::string err;
    ASSERT_TRUE(sim::bmc::generateServerCertificate(work + "/other", "other", nullptr, &other, &err)) << err;
    fs::create_directories(root + "/" + BmcKeyPin::PIN_DIR);
    std::ofstream(BmcKeyPin::pinPath()) << pinOfPem(other.certFile) << "\n";
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(whiteListAccepted(0));
    EXPECT_EQ(getStatus(), 200);
    EXPECT_EQ(BmcKeyPin::pinned(), pinOfPem(other.certFile));

    // The registration's allowance went to the anchors: without them later,
    // the key is not pinned anew and the old pin refuses it.
    writeIni("", false);
    EXPECT_EQ(getStatus(), 0);
    EXPECT_EQ(BmcKeyPin::pinned(), pinOfPem(other.certFile));

    // The pin does not widen the anchors: a self-signed certificate whose key
    // is the pinned one is refused while the anchors are configured ...
    writeIni("");
    sim::bmc::CertFiles own;
    ASSERT_TRUE(bmc->rotateCertificate(true, &own, &err)) << err;
    std::ofstream(BmcKeyPin::pinPath()) << pinOfPem(own.certFile) << "\n";
    BmcKeyPin::resetForTest();
    EXPECT_EQ(getStatus(), 0);
    // ... and accepted by its pin without them, as a BMC's own certificate.
    writeIni("", false);
    EXPECT_EQ(getStatus(), 200);
}

TEST_F(bmclinkSim, ConcurrentFirstConnectionsAgreeOnOnePin) {
    Clock::set(std::make_shared<FakeClock>());
    const std::string url = bmc->baseUrl() + "/redfish/v1";
    auto get = [&](TlsPeerCheck check) -> long {
        try {
            RedfishClient client("GET", url, std::nullopt, {{"Host", "127.0.0.1"}}, 10, std::move(check));
            auto r = client.request();
            return r ? r->status : -1;
        } catch (const RedfishTransportError&) {
            return 0;
        }
    };
    // A check made before the registration never pins.
    TlsPeerCheck early;
    early.keyCheck = BmcKeyPin::checker();
    BmcKeyPin::allowNewPin();
    EXPECT_EQ(get(early), 0);
    EXPECT_EQ(BmcKeyPin::pinned(), "");

    std::vector<std::thread> threads;
    std::vector<long> status(6, -2);
    for (size_t i = 0; i < status.size(); ++i)
        threads.emplace_back([&, i] {
            TlsPeerCheck check;
            check.keyCheck = BmcKeyPin::checker();
            status[i] = get(check);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(status, std::vector<long>(6, 200));
    EXPECT_EQ(BmcKeyPin::pinned(), pinOfPem(bmc->servedCertFile()));
}

TEST_F(bmclinkSim, HttpErrorsDoNotCountTowardsOffline) {
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    RegInfo::setBmcReginfo("127.0.0.1", std::to_string(bmc->httpsPort()), 1);
    UrlResource::setUrlResourceDictForTest(Json{{"Nic", "/redfish/v1/_SoftwareName/_SoftwareID/Nic"}});
    BaseLibAdapter::setEventReportConf(Json{{"Destination", SimBmc::kEventSinkPath},
                                            {"EventTypes", Json::array({"ResourceAdded"})},
                                            {"X-Auth-Token", bmc->subscriptionToken()}});
    Clock::set(std::make_shared<FakeClock>());
    sim::bmc::HttpFault fault;
    fault.status = 404;
    bmc->setHttpFault(SimBmc::kEventSinkPath, fault);
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "1"));
    EXPECT_EQ(EventRequest::failNumCount(), 0);
    size_t posts = 0;
    for (const auto& r : bmc->recorder().list("https"))
        if (r["path"] == SimBmc::kEventSinkPath) ++posts;
    EXPECT_EQ(posts, 3u);
    bmc->clearHttpFaults();
    // An event type not subscribed is posted all the same.
    EXPECT_TRUE(EventRequest::restEventReportInterface("Nic", "ResourceRemoved", "1"));
}

class bmclinkEvents : public Fixture {};

TEST_F(bmclinkEvents, TenUnansweredPostsMarkTheAgentOffline) {
    Clock::set(std::make_shared<FakeClock>());
    std::vector<int> offline;
    EventRequest::setOfflineHandler([&](int s) { offline.push_back(s); });
    RegInfo::setBmcReginfo("127.0.0.1", "1", 1);
    UrlResource::setUrlResourceDictForTest(Json{{"Nic", "/redfish/v1/_SoftwareName/_SoftwareID/Nic"}});
    Json conf = {{"Destination", "/sink"}, {"EventTypes", Json::array({"ResourceAdded"})}, {"X-Auth-Token", "t"}};
    // No link interface handed over yet: no request leaves, no answer.
    BaseLibAdapter::setEventReportConf(conf);
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "a"));  // 3 attempts
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "a"));  // 6
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "a"));  // 9
    EXPECT_TRUE(offline.empty());
    EXPECT_EQ(EventRequest::failNumCount(), 9);
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "a"));  // 10, 11, 12
    EXPECT_EQ(offline, std::vector<int>{1});
    EXPECT_EQ(EventRequest::failNumCount(), 11);
    EXPECT_EQ(BaseLibAdapter::getEventReportConf(), Json());
    // Later posts stop before any request.
    EXPECT_FALSE(EventRequest::restEventReportInterface("Nic", "ResourceAdded", "a"));
    EXPECT_EQ(offline, std::vector<int>{1});
    // A later 200 clears the offline state and the counter.
    EventRequest::setfailNumCount(0);
    EXPECT_EQ(offline, (std::vector<int>{1, 0}));
    EXPECT_EQ(EventRequest::failNumCount(), 0);
}

TEST_F(bmclinkEvents, UrlsAndPayload) {
    struct Case {
        std::string templ;
        Json item1, item2;
        std::string url;
    } cases[] = {
        {"/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/EthernetInterfaces", "p1", nullptr,
         "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/p1"},
        {"/redfish/v1/_SoftwareName/_SoftwareID/Storage/item1/Drives", "c0", "d1",
         "/redfish/v1/Sms/1/Storage/c0/Drives/d1"},
        {"/redfish/v1/_SoftwareName/_SoftwareID/Storage", "c0", "d1", "/redfish/v1/Sms/1/Storage/d1"},
        {"/redfish/v1/_SoftwareName/_SoftwareID/Storage/item1", "c0", nullptr, "/redfish/v1/Sms/1/Storage/c0"},
        {"/redfish/v1/_SoftwareName/_SoftwareID/Chassis", "", "x", "/redfish/v1/Sms/1/Chassis"},
        {"/redfish/v1/_SoftwareName/_SoftwareID/Ports", 3, nullptr, "/redfish/v1/Sms/1/Ports/3"},
    };
    for (const auto& c : cases) EXPECT_EQ(EventRequest::genRealUrl(c.templ, "/Sms/1", c.item1, c.item2), c.url) << c.templ;

    EXPECT_EQ(EventRequest::getRealUrl("Nic", "a"), Json::array({1, "Get Vemo ip or port or smsid failed."}));
    RegInfo::setBmcReginfo("127.0.0.1", "40443", 1);
    EXPECT_EQ(EventRequest::getRealUrl("Nic", "a"), Json::array({1, "Get URI by model name:Nic failed."}));
    UrlResource::setUrlResourceDictForTest(Json{{"Nic", "/redfish/v1/_SoftwareName/_SoftwareID/Nic"}});
    EXPECT_EQ(EventRequest::getRealUrl("Nic", "a"), Json::array({0, "/redfish/v1/Sms/1/Nic/a"}));

    // The URL table file: missing leaves it empty, invalid JSON fails.
    UrlResource::setUrlResourceDict();
    EXPECT_EQ(UrlResource::getUrlByModuleName("Nic"), "");
    std::ofstream(root + "/lib/common/config/URLModule.ini") << "{\"Nic\": \"/n\"}";
    UrlResource::setUrlResourceDict();
    EXPECT_EQ(UrlResource::getUrlByModuleName("Nic"), "/n");
    std::ofstream(root + "/lib/common/config/URLModule.ini") << "{bad";
    EXPECT_ANY_THROW(UrlResource::setUrlResourceDict());
}

class bmclinkKeyPin : public Fixture {
protected:
    static std::string pinNumber(int i) { return "sha256//" + std::string(42, 'A') + static_cast<char>('a' + i) + "="; }
};

TEST_F(bmclinkKeyPin, OneOfConcurrentFirstKeysIsPinned) {
    BmcKeyPin::allowNewPin();
    constexpr int n = 8;
    std::vector<std::function<bool(const std::string&)>> checks;
    for (int i = 0; i < n; ++i) checks.push_back(BmcKeyPin::checker());
    std::atomic<int> accepted{0};
    std::vector<int> winner(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            winner[i] = checks[i](pinNumber(i));
            accepted += winner[i];
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 1);
    int w = static_cast<int>(std::find(winner.begin(), winner.end(), 1) - winner.begin());
    EXPECT_EQ(BmcKeyPin::pinned(), pinNumber(w));
    EXPECT_EQ(*CommonFile::load(BmcKeyPin::pinPath()), pinNumber(w) + "\n");
    // Every later check, of this registration or an older one, holds to it.
    for (int i = 0; i < n; ++i) EXPECT_EQ(checks[i](pinNumber(i)), i == w) << i;
    EXPECT_TRUE(BmcKeyPin::checker()(pinNumber(w)));
}

TEST_F(bmclinkKeyPin, OnlyARegistrationAllowsANewPin) {
    auto check = BmcKeyPin::checker();
    EXPECT_FALSE(check(pinNumber(1)));  // nothing pinned, nothing allowed
    BmcKeyPin::allowNewPin();
    EXPECT_FALSE(check(pinNumber(1)));  // made before the registration
    BmcKeyPin::forbidNewPin();          // the registration ended unused
    EXPECT_FALSE(BmcKeyPin::checker()(pinNumber(1)));
    BmcKeyPin::allowNewPin();
    EXPECT_TRUE(BmcKeyPin::checker()(pinNumber(2)));
    EXPECT_FALSE(BmcKeyPin::checker()(pinNumber(3)));
    // Across a restart the pin comes from its file.
    BmcKeyPin::resetForTest();
    EXPECT_TRUE(BmcKeyPin::checker()(pinNumber(2)));
    EXPECT_FALSE(BmcKeyPin::checker()(pinNumber(3)));
}

TEST_F(bmclinkKeyPin, BadOrUnwritablePinFile) {
    auto log = LogCapture::onCommonLogger();
    fs::create_directories(root + "/" + BmcKeyPin::PIN_DIR);
    const std::vector<std::string> bads = {"sha1//abc", "sha256//short=", pinNumber(1) + "x",
                                           "sha256//" + std::string(43, '!') + "="};
    for (const std::string& bad : bads) {
        std::ofstream(BmcKeyPin::pinPath()) << bad << "\n";
        BmcKeyPin::resetForTest();
        EXPECT_EQ(BmcKeyPin::pinned(), "") << bad;
    }
    EXPECT_TRUE(log->has("is not valid; it is ignored"));
    // A pin that cannot be stored holds for the run.
    fs::remove_all(root + "/" + BmcKeyPin::PIN_DIR);
    std::ofstream(root + "/" + BmcKeyPin::PIN_DIR) << "a file";
    BmcKeyPin::resetForTest();
    BmcKeyPin::allowNewPin();
    EXPECT_TRUE(BmcKeyPin::checker()(pinNumber(4)));
    EXPECT_TRUE(log->has("kept for this run only"));
    EXPECT_TRUE(BmcKeyPin::checker()(pinNumber(4)));
    Logger::resetForTest();
}

TEST(bmclinkClassREST, HeadersAndUrls) {
    ClassREST rest;
    rest.token = "tok";
    auto h = rest.assembleHeader({"10.0.0.1", "443"}, "veth", "3", std::nullopt);
    EXPECT_EQ(h["Host"], "10.0.0.1");
    EXPECT_EQ(h["X-Auth-Token"], "tok");
    EXPECT_EQ(h["Connection"], "close");
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(rest.assembleHeader({"fe80::1", "443"}, "", "3", std::nullopt)["Host"], "fe80::1%3");
    EXPECT_EQ(rest.assembleHeader({"fe80::1", "443"}, "veth", "3", std::nullopt)["Host"], "fe80::1%veth");
    ClassREST::Headers own{{"A", "b"}};
    EXPECT_EQ(rest.assembleHeader({"10.0.0.1", "443"}, "veth", "3", own), own);
    EXPECT_EQ(ClassREST::assembleUrl({"10.0.0.1", "443"}, "veth", "3", "/redfish/v1"), "https://10.0.0.1:443/redfish/v1");
    EXPECT_EQ(ClassREST::assembleUrl({"fe80::1", "443"}, "", "3", "/r"), "https://[fe80::1%253]:443/r");
    EXPECT_EQ(ClassREST::assembleUrl({"fe80::1", "443"}, "veth", "3", "/r"), "https://[fe80::1%25veth]:443/r");
}

}  // namespace

namespace {

bool isFrame(const Json& r, const std::string& key) { return r["kind"] == "frame" && r["key"] == key; }

// After the BMC reports the agent offline, the threads of the ended
// registration send nothing: no BMC token request over the device, no HTTPS
// request to the (cleared) BMC address.
TEST_F(bmclinkSim, OfflineEndsTheWorkOfThatRegistration) {
    writeIni("Vemo_event=true\n");
    AgentContext::current()->tokenRetryWait = 0.3;
    // The alert work's read of the health events takes a second.
    sim::bmc::HttpFault slow;
    slow.delayMs = 1000;
    bmc->setHttpFault("GET /redfish/v1/Systems", slow);
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(waitRecord([](const Json& r) {
        return r["kind"] == "https" && r["method"] == "GET" && r["path"] == "/redfish/v1/EventService/Subscriptions";
    }));
    // From here on the BMC refuses its token: the alert subscription keeps
    // asking for one.
    sim::bmc::Fault refuse;
    refuse.action = sim::bmc::Fault::Action::Error;
    bmc->frames().setFault("bmcToken", refuse);
    uint64_t mark = bmc->recorder().lastId();
    ASSERT_TRUE(bmc->recorder().waitFor(
        [](const Json& r) { return r["kind"] == "sent" && r["key"] == "bmcToken"; }, std::chrono::seconds(10), mark));
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 1}}, &err)) << err;
    auto unreg = bmc->recorder().waitFor([](const Json& r) { return isFrame(r, "unregister"); },
                                         std::chrono::seconds(10), mark);
    ASSERT_TRUE(unreg.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const uint64_t after = (*unreg)["id"].get<uint64_t>();
    // The registration thread may register anew meanwhile; what that new
    // registration sends is its own. Up to it, nothing goes out.
    bool registeredAgain = false;
    for (const auto& r : bmc->recorder().list("", after)) {
        if (isFrame(r, "register")) {
            registeredAgain = true;
            break;
        }
        EXPECT_FALSE(isFrame(r, "bmcToken")) << r.dump();
        EXPECT_NE(r["kind"], "https") << r.dump();
    }
    if (!registeredAgain) {
        EXPECT_FALSE(Register::registered());
    }
}

// At the stop nothing goes to the BMC after the unregistration: the HTTPS
// request under way is cut and no later one starts, nor a token request.
TEST_F(bmclinkSim, NothingGoesToTheBmcAfterTheStopsUnregistration) {
    writeIni("Vemo_event=true\n");
    // The stale-subscription read is slow: the stop comes while it runs.
    sim::bmc::HttpFault slow;
    slow.delayMs = 2000;
    const std::string slowPath = "/redfish/v1/EventService/Subscriptions";
    bmc->setHttpFault("GET " + slowPath, slow);
    auto log = LogCapture::onCommonLogger();
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(whiteListAccepted(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t mark = bmc->recorder().lastId();
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(Register::stopService(nullptr), Json::array({200, "OK"}));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    auto unreg = bmc->recorder().waitFor([](const Json& r) { return isFrame(r, "unregister"); },
                                         std::chrono::seconds(10), mark);
    ASSERT_TRUE(unreg.has_value());
    // Past the slow read's delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // The read cut on purpose is no failure of the BMC: logged at debug.
    for (const auto& line : log->lines()) {
        bool cutRead = line.find("Failed to request: GET " + slowPath) != std::string::npos ||
                       line.find("Vemo did not respond.") != std::string::npos;
        if (cutRead) {
            EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
        }
    }
    EXPECT_TRUE(log->has("DEBUG Failed to request: GET " + slowPath)) << "the cut read was not logged";
    const uint64_t after = (*unreg)["id"].get<uint64_t>();
    for (const auto& r : bmc->recorder().list("", after)) {
        if (r["kind"] == "frame") {
            EXPECT_NE(r["key"], "bmcToken") << r.dump();
        }
        // The one read under way at the stop is cut; the simulated BMC still
        // logs it when its delay ends.
        if (r["kind"] == "https") {
            EXPECT_EQ(r["path"], slowPath) << r.dump();
        }
    }
}

// ---------------------------------------------------------------------------
// A busy BMC

// The host of a model that the timers collect: ids and their values.
TestWorld& g_busyWorld = testWorld();
using BusyModel = WorldModel;

// A TCP forward on the loopback address, begun when the test says so: the
// local forward to the BMC's HTTPS port that comes up late.
class LateForward {
public:
    // `closeDelayMs`: the BMC's close reaches the client that much later
    // (a forward over the link device passes it on as a message).
    LateForward(uint16_t port, uint16_t target, int closeDelayMs = 0)
        : port_(port), target_(target), closeDelayMs_(closeDelayMs) {}
    ~LateForward() {
        stop_ = true;
        if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (auto& t : pumps_) t.join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    bool begin() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 16) != 0)
            return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                pumps_.emplace_back([this, c] { pump(c); });
            }
        });
        return true;
    }

private:
    void pump(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[16384];
            while (!stop_) {
                if (::poll(fds, 2, 200) < 0) break;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                    if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
                    if (done && i == 1 && closeDelayMs_ > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs_));
                }
                if (done) break;
            }
        }
        ::close(server);
        ::close(client);
    }
    uint16_t port_, target_;
    int closeDelayMs_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

// Reduced-port mode binds every request to the one source port: requests in
// a row all go through from that port, none waits for the port to leave
// TIME_WAIT (the BMC closes first, as a request with "Connection: close"
// asks). The BMC is reached through a local forward, as outside veth mode:
// the forward passes the BMC's close on 50 ms after the answer.
TEST_F(bmclinkSim, ReducedPortRequestsInARowAllGoThrough) {
    auto log = LogCapture::onCommonLogger();
    const int sourcePort = freeLoopbackPort();
    writeIni("Olvu_support_reduce_listen_port=true\nOlvu_http_request_port=" + std::to_string(sourcePort) + "\n");
    CommonMethods::setProjectAbsolutePath(root);  // the settings are read anew
    ASSERT_TRUE(CommonMethods::getReducePort());
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_TRUE(Register::refreshToken());
    ClassREST rest;
    rest.token = RegInfo::getRegInfo()["VemoToken"].get<std::string>();
    const int port = freeLoopbackPort();
    LateForward forward(static_cast<uint16_t>(port), static_cast<uint16_t>(bmc->httpsPort()), 50);
    ASSERT_TRUE(forward.begin());
    const std::vector<std::string> forwarded = {"127.0.0.1", std::to_string(port)};
    const uint64_t mark = bmc->recorder().lastId();
    for (int i = 0; i < 20; ++i) {
        auto r = rest.request("GET", forwarded, "/redfish/v1/Systems");
        ASSERT_TRUE(r.has_value()) << "request " << i + 1;
        EXPECT_EQ(r->status, 200) << "request " << i + 1;
    }
    auto got = bmc->recorder().list("https", mark);
    ASSERT_EQ(got.size(), 20u);
    // No attempt had to be repeated.
    EXPECT_FALSE(log->has("Request attempt")) << "a request from the source port failed first";
    Logger::resetForTest();
}

class bmclinkBusy : public bmclinkSim {
protected:
    void SetUp() override {
        bmclinkSim::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Monitor::resetForTest();
        LibAdapter::registry().add<BusyModel>("test.bmclink.BusyModel");
        LibAdapter::setOLVUClassPath(Json{{"Busy", {{"class", "test.bmclink.BusyModel"}, {"keys", ""}}}});
        UrlResource::setUrlResourceDictForTest(
            Json{{"Busy", "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/Busy"}});
        g_busyWorld.set(Json{{"a", 1}, {"b", 2}});
    }
    void TearDown() override {
        Monitor::stopTimers();
        Monitor::resetForTest();
        bmclinkSim::TearDown();
    }
    // Registers at the simulated BMC and takes its subscription to the
    // agent's events.
    void registerAndSubscribe() {
        ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
        ASSERT_EQ(Register::startService(nullptr)[0], 200);
        ASSERT_TRUE(whiteListAccepted(0));
        BaseLibAdapter::setEventReportConf(Json{{"Destination", SimBmc::kEventSinkPath},
                                                {"EventTypes", Json::array({"ResourceAdded", "ResourceUpdated",
                                                                            "ResourceRemoved"})},
                                                {"X-Auth-Token", bmc->subscriptionToken()}});
    }
    static bool sinkArrival(const Json& r) {
        return r["kind"] == "httpsArrival" && r["path"] == SimBmc::kEventSinkPath;
    }
};

// A BMC whose event sink answers later than the agent waits holds neither
// the timer start nor the timer passes: the start completes while the first
// post is still with the BMC, and the passes go on.
TEST_F(bmclinkBusy, ASlowEventSinkHoldsNeitherTheTimerStartNorThePasses) {
    registerAndSubscribe();
    if (HasFatalFailure()) return;
    sim::bmc::HttpFault slow;
    slow.delayMs = 30000;
    bmc->setHttpFault(std::string("POST ") + SimBmc::kEventSinkPath, slow);
    Json cfg = Json{{"Busy", {{"enabled", true}, {"intervalTime", 1}, {"minIntervalTime", 1}, {"runTimes", 0},
                              {"action", {{"Busy_All", {{"hasList", true}}}}}}}};
    LibAdapter::setOlvuTimersCfg(cfg);
    LibAdapter::initResourceLock(cfg);
    ASSERT_TRUE(LibAdapter::startEventSender());
    LibAdapter::setTimerRunningState(1);
    EXPECT_EQ(Monitor::startTimers(), Json::array({0, "Timer initialize completed."}));
    // The BMC has the first event but has answered none.
    EXPECT_TRUE(waitRecord(&bmclinkBusy::sinkArrival));
    EXPECT_TRUE(bmc->recorder().list("event").empty());
    // The passes run on: a change of the host reaches the cache.
    g_busyWorld.set(Json{{"a", 5}, {"b", 2}});
    bool stored = false;
    for (int i = 0; i < 200 && !stored; ++i) {
        auto a = LibAdapter::getExistResource("Busy", "All", {"a"});
        stored = a && (*a)["Value"] == 5;
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(stored);
    EXPECT_TRUE(bmc->recorder().list("event").empty());
}

// A post that the stop cuts (the BMC still holds it) is no failure: it is
// not logged as a failed report, counts toward neither the offline rule nor
// the tries of the pending entry, which stays for a later resend.
TEST_F(bmclinkBusy, APostCutByTheStopIsNeitherAFailureNorATry) {
    registerAndSubscribe();
    if (HasFatalFailure()) return;
    sim::bmc::HttpFault slow;
    slow.delayMs = 30000;
    bmc->setHttpFault(std::string("POST ") + SimBmc::kEventSinkPath, slow);
    auto log = LogCapture::onCommonLogger();
    const ItemLevels items{Json("a"), Json(), Json(), Json()};
    LibAdapter::addEventResource("Busy", LibAdapter::ResourceUpdated, items, 2);
    const std::string key = LibAdapter::getKeyName("Busy", items);
    std::thread resend([&] { LibAdapter::sendEventResourcesDict(LibAdapter::ResourceUpdated, nullptr, key); });
    EXPECT_TRUE(waitRecord(&bmclinkBusy::sinkArrival));
    EventRequest::setStopping(true);
    resend.join();
    EventRequest::setStopping(false);
    Json pending = LibAdapter::getEventResources()[LibAdapter::ResourceUpdated];
    ASSERT_TRUE(pending.contains(key)) << pending.dump();
    EXPECT_EQ(pending[key]["count"], 2) << pending.dump();
    EXPECT_EQ(EventRequest::failNumCount(), 0);
    EXPECT_EQ(linesWith(*log, "Event report failed"), 0u);
}

// The BMC reports the agent offline while events are being posted: from the
// unregistration frame on, nothing reaches the BMC's HTTPS service, also not
// while the BMC takes its time to answer that frame.
TEST_F(bmclinkBusy, NothingGoesToTheBmcAfterTheOfflineUnregistration) {
    registerAndSubscribe();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(LibAdapter::startEventSender());
    std::atomic<bool> posting{true};
    std::thread poster([&posting] {
        for (int i = 0; posting; ++i) {
            LibAdapter::sendEventRequest("Busy", LibAdapter::ResourceUpdated, "id" + std::to_string(i % 50));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(waitRecord([](const Json& r) { return r["kind"] == "event"; }));
    sim::bmc::Fault late;
    late.delayMs = 1500;
    bmc->frames().setFault("unregister", late);
    uint64_t mark = bmc->recorder().lastId();
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 1}}, &err)) << err;
    auto unreg = bmc->recorder().waitFor(frameKey("unregister"), std::chrono::seconds(20), mark);
    // Past the late answer and the work after the unregistration.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    posting = false;
    poster.join();
    ASSERT_TRUE(unreg.has_value());
    for (const auto& r : bmc->recorder().list("", (*unreg)["id"].get<uint64_t>())) {
        if (r["kind"] == "frame" && r["key"] == "register") break;
        EXPECT_NE(r["kind"], "httpsArrival") << r.dump();
    }
    EXPECT_EQ(RegInfo::getRegInfo()["VemoIpStr"], "");
}

// The BMC reports the agent offline while events are pending, and
// subscribes again (twice) during the offline wait: the resend passes of
// that wait, which find no BMC address, change nothing (no try is counted,
// nothing is dropped); once the agent is registered again and the BMC has
// subscribed again, every pending event reaches it.
TEST_F(bmclinkBusy, NothingPendingIsDroppedInTheOfflineWaitAndAllGoesAfter) {
    registerAndSubscribe();
    if (HasFatalFailure()) return;
    const Json conf = BaseLibAdapter::getEventReportConf();
    std::vector<std::string> keys;
    for (int count = 0; count <= 3; ++count) {
        const ItemLevels items{Json("k" + std::to_string(count)), Json(), Json(), Json()};
        LibAdapter::addEventResource("Busy", LibAdapter::ResourceUpdated, items, count);
        keys.push_back(LibAdapter::getKeyName("Busy", items));
    }
    const Json before = LibAdapter::getEventResources()[LibAdapter::ResourceUpdated];
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 1}}, &err)) << err;
    ASSERT_TRUE(waitRecord(frameKey("unregister")));
    for (int i = 0; i < 500 && !BaseLibAdapter::getEventReportConf().is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(RegInfo::getRegInfo()["VemoIpStr"], "");
    // The BMC subscribes again during the wait; the passes of the wait.
    BaseLibAdapter::setEventReportConf(conf);
    BaseLibAdapter::setEventReportConf(conf);
    for (int pass = 0; pass < 6; ++pass) LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(LibAdapter::getEventResources()[LibAdapter::ResourceUpdated], before);
    EXPECT_TRUE(bmc->recorder().list("event").empty());

    // The wait ends: the agent registers again (a new start of the
    // registration stands for the end of the 300 s) and the BMC subscribes.
    ASSERT_TRUE(bmc->frames().setState(Json{{"heartbeatRedfishState", 0}}, &err)) << err;
    const uint64_t mark = bmc->recorder().lastId();
    Register::stopService(nullptr);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(whiteListAccepted(mark));
    BaseLibAdapter::setEventReportConf(conf);
    BaseLibAdapter::setEventReportConf(conf);
    for (int pass = 0; pass < 2; ++pass) LibAdapter::checkEventResourcesDict();
    for (const std::string k : {"k0", "k1", "k2", "k3"}) {
        auto ev = bmc->recorder().waitFor(
            [&k](const Json& r) {
                return r["kind"] == "event" && r["body"].dump().find("/Busy/" + k + "\"") != std::string::npos;
            },
            std::chrono::seconds(20), mark);
        EXPECT_TRUE(ev.has_value()) << k << " did not arrive";
    }
}

// Reduced-port mode: the agent holds its fixed request port, so that no
// other user can bind it on any address, while its own requests (and
// root's tools) bind beside it.
TEST(bmclinkRequestPort, HeldSoThatNoOtherUserCanBindIt) {
    if (geteuid() != 0) GTEST_SKIP() << "another user is needed";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const int port = freeLoopbackPort();
    ASSERT_TRUE(RequestPortHold::take(port));
    EXPECT_EQ(RequestPortHold::heldPort(), port);
    auto bindAs = [port](bool reuseAddr, bool reusePort, int family, const char* address) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (reuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &a.sin_addr);
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, address, &a.sin6_addr);
            len = sizeof a;
        }
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
        ::close(fd);
        return rc;
    };
    // Another user, however it asks: refused on every address.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
        int refused = 0;
        for (bool ra : {false, true})
            for (bool rp : {false, true}) {
                refused += bindAs(ra, rp, AF_INET, "127.0.0.1") == EADDRINUSE;
                refused += bindAs(ra, rp, AF_INET, "0.0.0.0") == EADDRINUSE;
            }
        refused += bindAs(true, true, AF_INET6, "::") == EADDRINUSE;
        _exit(refused);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << "binds of another user that passed: " << 9 - WEXITSTATUS(status);
    // This process's requests (SO_REUSEPORT) bind beside the hold.
    EXPECT_EQ(bindAs(true, true, AF_INET, "0.0.0.0"), 0);
    EXPECT_EQ(bindAs(false, true, AF_INET, "127.0.0.1"), 0);
    RequestPortHold::release();
    EXPECT_EQ(RequestPortHold::heldPort(), 0);
}

// The white list's first request needs the local forward of the BMC's port
// (listening) and the agent's link interface (handed over by the Redfish
// process at its start); both may come a while after the registration. The
// white list waits for what is missing and asks for one BMC token only.
struct LateCase {
    const char* name;
    double forwardAt;  // seconds after the registration frame; < 0: from the start
    double nicAt;
};

class bmclinkLate : public bmclinkSim, public ::testing::WithParamInterface<LateCase> {};

TEST_P(bmclinkLate, TheWhiteListWaitsForWhatItsRequestNeeds) {
    const LateCase& c = GetParam();
    // Before the Redfish process has started, no link interface is known.
    if (c.nicAt >= 0) BaseLibAdapter::setOlvuNicInfo(nullptr);
    const int port = freeLoopbackPort();
    std::string err;
    ASSERT_TRUE(bmc->frames().setState(Json{{"bmcHttpsPort", port}}, &err)) << err;
    LateForward forward(static_cast<uint16_t>(port), static_cast<uint16_t>(bmc->httpsPort()));
    if (c.forwardAt < 0) {
        ASSERT_TRUE(forward.begin());
    }
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    ASSERT_TRUE(waitRecord(frameKey("register")));
    const auto registered = std::chrono::steady_clock::now();
    auto at = [&](double s) { std::this_thread::sleep_until(registered + std::chrono::milliseconds(long(s * 1000))); };
    // The late arrivals, in their order.
    std::vector<std::pair<double, std::function<void()>>> late;
    if (c.forwardAt >= 0) late.emplace_back(c.forwardAt, [&] { ASSERT_TRUE(forward.begin()); });
    if (c.nicAt >= 0) late.emplace_back(c.nicAt, [] { BaseLibAdapter::setOlvuNicInfo(Json::array({"lo", "1"})); });
    std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [when, arrive] : late) {
        at(when);
        arrive();
    }
    auto wl = bmc->recorder().waitFor(
        [](const Json& r) { return r["kind"] == "https" && r["path"] == "/redfish/v1/Sms/1/URIWhiteList"; },
        std::chrono::seconds(30));
    ASSERT_TRUE(wl.has_value()) << c.name;
    EXPECT_EQ((*wl)["status"], 201);
    size_t tokens = 0;
    for (const auto& r : bmc->recorder().list("frame"))
        if (r["key"] == "bmcToken" && r["id"].get<uint64_t>() < (*wl)["id"].get<uint64_t>()) ++tokens;
    EXPECT_EQ(tokens, 1u) << c.name;
    Register::stopService(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, bmclinkLate,
                         ::testing::Values(LateCase{"forward", 1.5, -1}, LateCase{"linkInterface", -1, 1.5},
                                           LateCase{"linkInterfaceThenForward", 3.0, 1.5},
                                           LateCase{"forwardThenLinkInterface", 1.5, 3.0}),
                         [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Subscriptions after a registration

// The registration's long waits (the 10 s between white-list passes, the
// 60 s between subscription attempts) pass in a hundredth of their time;
// the shorter ones are real.
class HurriedClock : public SystemClock {
public:
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        return SystemClock::waitFor(seconds >= 10 ? seconds / 100 : seconds, intr);
    }
};

class bmclinkSubscribe : public bmclinkSim {
protected:
    void SetUp() override {
        bmclinkSim::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Clock::set(std::make_shared<HurriedClock>());
        writeIni("Vemo_event=true\n");
        fs::create_directories(root + "/log");
        std::ofstream(root + "/lib/common/config/BmcSubscribeMsg.ini")
            << R"({"Destination": "http://_olvuIP:_olvuPort/redfish/v1/_SmsID/EventService/EventReceiver", )"
               R"("EventTypes": ["ResourceUpdated"], "HttpHeaders": {}, "OriginResources": []})";
        std::ofstream(root + "/lib/common/config/BmcSubscribeAlertMsg.ini")
            << R"({"Destination": "http://_olvuIP:_olvuPort/redfish/v1/_SmsID/EventService/EventReceiverAlert", )"
               R"("EventTypes": ["Alert"], "HttpHeaders": {}})";
        Subscribe::resetForTest();
        VemoAlert::resetForTest();
    }
    void TearDown() override {
        Register::stopService(nullptr);
        Subscribe::resetForTest();
        VemoAlert::resetForTest();
        bmclinkSim::TearDown();
    }
    static bool isRequest(const Json& r, const std::string& method, const std::string& path) {
        return r["kind"] == "https" && r["method"] == method && r["path"] == path;
    }
};

// The BMC fails the first read of its subscription list and of its health
// events: each read is tried again, and nothing is subscribed before the
// read it depends on has succeeded (no second subscription for a
// destination, no alerts taken before the health events are known).
TEST_F(bmclinkSubscribe, FailedReadsAreTriedAgainAndNothingIsPostedBlind) {
    const std::string subs = "/redfish/v1/EventService/Subscriptions";
    const std::string health = "/redfish/v1/Systems/1/LogServices/Log1";
    // A requester's URL, so that a resource subscription is posted (now it
    // fails: there is no registration yet).
    AgentContext::current()->tokenRetryWait = 0;
    Subscribe::BMCResourceSubscribeRegister(Json::array({"/redfish/v1/Systems/1"}), "42");
    AgentContext::current()->tokenRetryWait = 10;
    sim::bmc::HttpFault once;
    once.status = 500;
    once.body = R"({"error": {"message": "busy"}})";
    once.remaining = 1;
    bmc->setHttpFault("GET " + subs, once);
    bmc->setHttpFault("GET " + health, once);
    const uint64_t mark = bmc->recorder().lastId();

    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    ASSERT_EQ(Register::startService(nullptr)[0], 200);
    // The agent's subscriptions at the BMC: {resource, alert}.
    auto kinds = [&] {
        std::pair<size_t, size_t> n{0, 0};
        const Json all = bmc->subscriptions();
        for (const auto& [id, sub] : all.items()) {
            const std::string d = sub["Destination"];
            if (d.find("/EventReceiverAlert") != std::string::npos)
                ++n.second;
            else if (d.find("/EventReceiver") != std::string::npos)
                ++n.first;
        }
        return n;
    };
    for (int i = 0; i < 600 && (kinds().first == 0 || kinds().second == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Past any further attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto [resource, alert] = kinds();
    EXPECT_EQ(resource, 1u);
    EXPECT_EQ(alert, 1u);
    EXPECT_TRUE(VemoAlert::doneGetBMCAlert());

    // In the order the BMC answered: each read failed once and was read
    // again; every subscription POST follows an answered read of the list,
    // the alert subscription an answered read of the health events.
    std::vector<long> listReads, healthReads;
    bool listRead = false, healthRead = false;
    for (const auto& r : bmc->recorder().list("https", mark)) {
        const long status = r["status"];
        if (isRequest(r, "GET", subs)) {
            listReads.push_back(status);
            listRead = listRead || status == 200;
        }
        if (isRequest(r, "GET", health)) {
            healthReads.push_back(status);
            healthRead = healthRead || status == 200;
        }
        if (isRequest(r, "POST", subs)) {
            Json body = Json::parse(r["body"].get<std::string>());
            EXPECT_TRUE(listRead) << "subscribed before the subscriptions were read: " << body.dump();
            if (body["Destination"].get<std::string>().find("EventReceiverAlert") != std::string::npos) {
                EXPECT_TRUE(healthRead) << "alerts subscribed before the health events were read";
            }
        }
    }
    ASSERT_GE(listReads.size(), 2u);
    EXPECT_EQ(listReads[0], 500);
    EXPECT_EQ(listReads[1], 200);
    ASSERT_GE(healthReads.size(), 2u);
    EXPECT_EQ(healthReads[0], 500);
    EXPECT_EQ(healthReads[1], 200);
}

}  // namespace
