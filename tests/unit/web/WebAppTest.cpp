// The router, the authentication wrapper, the root and system routes, and
// the HTTPS server of the Redfish service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"
#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/RootTools.h"
#include "tests/unit/web/AppScope.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/unit/web/RouteClock.h"

namespace {

using webtest::J;

// A handler that answers "ok".
RfAnswer answerOk(const RfRequest&) {
    RfAnswer a;
    a.body = "ok";
    return a;
}

}  // namespace

TEST(webRouter, LiteralBeforeVariableTrailingSlashAndMethods) {
    RfRouter router;
    router.add("GET", "/a/<id>", [](const RfRequest& rq) {
        RfAnswer a;
        a.body = "var:" + rq.param("id");
        return a;
    });
    router.add("GET", "/a/fixed", [](const RfRequest&) {
        RfAnswer a;
        a.body = "fixed";
        return a;
    });
    router.add("POST", "/a/<id>/go", answerOk);
    router.add("GET", "/b/<x>/c", answerOk);
    router.add("GET", "/b/lit/d", answerOk);
    EXPECT_THROW(router.add("GET", "/a/fixed", answerOk), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "/a/<other>", answerOk), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "a", answerOk), std::invalid_argument);

    httplib::Request req;
    auto run = [&](const char* method, const char* path) -> std::string {
        auto m = router.match(method, path);
        if (m.outcome == RfRouter::Outcome::NotFound) return "404";
        if (m.outcome == RfRouter::Outcome::MethodNotAllowed) return "405:" + text::join(m.allowed, ",");
        return (*m.handler)(RfRequest{req, m.params}).body;
    };
    struct Case {
        const char* method;
        const char* path;
        const char* expect;
    };
    const Case table[] = {
        {"GET", "/a/fixed", "fixed"},  {"GET", "/a/fixed/", "fixed"}, {"GET", "/a/x1", "var:x1"},
        {"GET", "/a/x1/", "var:x1"},   {"HEAD", "/a/x1", "var:x1"},   {"GET", "/a/x1//", "404"},
        {"GET", "/a", "404"},          {"GET", "/a//", "404"},        {"GET", "/nothing", "404"},
        {"GET", "", "404"},            {"GET", "/", "404"},           {"POST", "/a/x1", "405:GET,HEAD"},
        {"GET", "/a/x1/go", "405:POST"},
        {"POST", "/a/fixed/go", "ok"},  // a variable matches where the literal has no route
        {"GET", "/b/lit/c", "ok"},      // backtracks from the literal branch to the variable
        {"GET", "/b/lit/d/", "ok"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(run(c.method, c.path), c.expect) << c.method << " " << c.path;
    }
}

TEST(webApp, NotFoundAndMethodNotAllowedAnswers) {
    AppScope s;
    RfAnswer nf = s.call("GET", "/nowhere");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
    RfAnswer na = s.call("DELETE", "/redfish/v1/Sms/1/Systems/1");
    EXPECT_EQ(na.status, 405);
    EXPECT_EQ(J(na.body)["status"], 405);
    ASSERT_TRUE(na.header("Allow"));
    // One segment after v1 reaches "/redfish/v1/<sms>" and is not the SMS name.
    EXPECT_EQ(s.call("GET", "/redfish/v1/Systems").status, 404);
}

TEST(webApp, RootRoutes) {
    AppScope s;
    for (const char* p : {"/redfish", "/redfish/"}) {
        RfAnswer a = s.call("GET", p);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(J(a.body), J(R"({"v1": "/redfish/v1/"})"));
    }
    RfAnswer odata = s.call("GET", "/redfish/v1/odata/");
    EXPECT_EQ(odata.body, s.call("GET", "/redfish/v1/odata").body);
    EXPECT_TRUE(J(odata.body).contains("value"));
    // Its links carry the plug-in path, as every other document's do.
    EXPECT_EQ(odata.body.find("_SoftwareName"), std::string::npos) << odata.body;
    EXPECT_EQ(J(odata.body)["value"][0]["url"], "/redfish/v1/");
    EXPECT_EQ(J(odata.body)["value"][1]["url"], "/redfish/v1/Sms/1/Systems");
    RfAnswer meta = s.call("GET", "/redfish/v1/$metadata");
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(meta.contentType, "application/xml");
    EXPECT_NE(meta.body.find("<edmx:Edmx"), std::string::npos);

    RfAnswer v1 = s.call("GET", "/redfish/v1");
    EXPECT_EQ(v1.status, 200);
    EXPECT_EQ(J(v1.body)["Systems"]["@odata.id"], "/redfish/v1/Sms/1/Systems");
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms").status, 200);
    EXPECT_EQ(s.call("GET", "/redfish/v1/sms").status, 404);
    RfAnswer full = s.call("GET", "/redfish/v1/Sms/1/");
    EXPECT_EQ(J(full.body)["Managers"]["@odata.id"], "/redfish/v1/Sms/1/Managers");

    s.fake->smsPair = Json{{"status", 400}, {"message", "Send message failed."}};
    RedfishGlobals::resetCachesForTest();
    RfAnswer broken = s.call("GET", "/redfish/v1");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"status": 500, "message": "Internal server error"})");
    EXPECT_EQ(s.call("GET", "/redfish/v1/odata").body, broken.body);
}

TEST(webAuth, TokenAndPluginChecks) {
    AppScope s;
    struct Case {
        const char* path;
        std::optional<std::string> token;
        int status;
        bool challenge;
    };
    const Case cases[] = {
        {"/redfish/v1/Sms/1/Systems", std::nullopt, 401, true},
        {"/redfish/v1/Sms/1/Systems", std::string(""), 401, true},  // an empty token is a wrong token
        {"/redfish/v1/Sms/1/Systems", std::string("wrong"), 401, false},
        {"/redfish/v1", std::nullopt, 401, true},
        {"/redfish", std::string("wrong"), 401, false},
        {"/redfish/v1/$metadata", std::string("wrong"), 401, false},
        {"/redfish/v1/sms/1/Systems", std::string("good-token"), 404, false},
        {"/redfish/v1/Sms/2/Systems/1", std::string("good-token"), 404, false},
        {"/redfish/v1/Sms/1/Systems", std::string("good-token"), 200, false},
    };
    for (const auto& c : cases) {
        RfAnswer a = s.call("GET", c.path, c.token);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.token.value_or("<none>");
        if (c.status == 401) {
            EXPECT_EQ(a.body, R"({"status": 401, "message": "Unauthorized Access."})");
        }
        EXPECT_EQ(a.header("WWW-Authenticate") != nullptr, c.challenge) << c.path;
        if (c.challenge) {
            EXPECT_EQ(*a.header("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
        }
    }
    RfAnswer wrongSms = s.call("GET", "/redfish/v1/sms/1/Systems");
    EXPECT_EQ(wrongSms.body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
}

TEST(webAuth, PairLearnedOnlyFromAcceptedToken) {
    AppScope s;
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1", "wrong").status, 401);
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1").status, 200);
    size_t asked = s.fake->count("getVemoSmsInfo");
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1").status, 200);
    EXPECT_EQ(s.fake->count("getVemoSmsInfo"), asked);  // kept for the life of the process
}

TEST(webAuth, LocalAgentTokenComparedWhenHeld) {
    AppScope s;
    s.fake->localToken = "good-token";
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1", "good-tokeX").status, 401);
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1", "good-token").status, 200);
    EXPECT_TRUE(HTTPAuth::tokenEquals("abc", "abc"));
    EXPECT_FALSE(HTTPAuth::tokenEquals("", ""));
    EXPECT_FALSE(HTTPAuth::tokenEquals("abc", "abcd"));
}

TEST(webAuth, ChangingRequestsLogPeerAndClaimedAddress) {
    AppScope s;
    std::vector<std::string> lines;
    std::mutex m;
    RedfishLog::setSink([&](RfLogLevel, const std::string& line, bool) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    });
    s.call("POST", "/redfish/v1/Sms/1/Systems/1/Memory/Actions/Memory.Offline", "good-token",
           R"({"MemoryAddress": 4096})", {{"Requester-Addr", "10.1.1.1\nforged line"}, {"User-Agent", "t"}});
    RedfishLog::setSink(nullptr);
    std::string found;
    for (const auto& l : lines) {
        if (l.rfind("Showing requester important info.", 0) == 0) found = l;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found.find("REMOTE_ADDR: 192.0.2.7"), std::string::npos) << found;
    EXPECT_NE(found.find("Requester-Addr (claimed): 10.1.1.1\\x0aforged line"), std::string::npos) << found;
    EXPECT_EQ(found.find('\n'), std::string::npos);
}

TEST(webSystem, ReadRoutes) {
    AppScope s;
    s.fake->timersCfg = J(R"({"Nic": {"action": {"Nic_Dynamic": {}}},
                             "Memory": {"action": {"Memory_Dynamic": {}}},
                             "GPU": {"action": {"GPU_Dynamic": {"disableResource": true}}}})");
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "OS") return Json{{"status", 200}, {"message", {{"HostName", "host1"}, {"Vendor", "V"}}}};
        if (c.model == "Memory" && c.needList) return Json{{"status", 200}, {"message", {"DIMM0", "DIMM1"}}};
        if (c.model == "Memory") return Json{{"status", 200}, {"message", {{"CapacityMiB", 8192}}}};
        return Json{{"status", 400}, {"message", "Unknown model."}};
    };
    RfAnswer systems = s.call("GET", "/redfish/v1/Sms/1/Systems/");
    EXPECT_EQ(systems.status, 200);
    EXPECT_EQ(J(systems.body)["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/Systems/1");
    EXPECT_EQ(systems.body, s.call("GET", "/redfish/v1/Sms/1/Systems").body);
    EXPECT_EQ(s.fake->count("libRESTfulGetInterface"), 0u);

    Json sys = J(s.call("GET", "/redfish/v1/Sms/1/Systems/1").body);
    EXPECT_EQ(sys["HostName"], "host1");
    EXPECT_EQ(sys["Oem"]["Kolvara"]["Vendor"], "V");
    EXPECT_TRUE(sys.contains("EthernetInterfaces"));
    EXPECT_TRUE(sys.contains("Memory"));
    for (const char* gone : {"GPUs", "NPUs", "Processors", "InfiniBands"}) EXPECT_FALSE(sys.contains(gone)) << gone;

    Json mem = J(s.call("GET", "/redfish/v1/Sms/1/Systems/1/Memory").body);
    EXPECT_EQ(mem["Members@odata.count"], 2);
    EXPECT_EQ(mem["Members"][1]["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Memory/DIMM1");
    EXPECT_EQ(J(s.call("GET", "/redfish/v1/Sms/1/Systems/1/Memory/DIMM0").body)["CapacityMiB"], 8192);

    size_t before = webtest::modelCalls(*s.fake);
    RfAnswer bad = s.call("GET", "/redfish/v1/Sms/1/Systems/1/Memory/a$b");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"status": 400, "message": "Parameter is invalid"})");
    EXPECT_EQ(webtest::modelCalls(*s.fake), before);

    RfAnswer cpu = s.call("GET", "/redfish/v1/Sms/1/Systems/1/Processors/0");
    EXPECT_EQ(cpu.status, 400);
    EXPECT_EQ(cpu.body, R"({"status": 400, "message": "Unknown model."})");
    EXPECT_EQ(s.call("GET", "/redfish/v1/Sms/1/Systems/1/Summary", "wrong").status, 401);
}

TEST(webSystem, ActionRoutes) {
    AppScope s;
    s.fake->answer = [](const FakeCall& c) -> Json {
        if (c.model == "Memory") {
            return Json{{"status", 400}, {"message", {1, "The system does not support memory isolation."}}};
        }
        if (c.model == "NicConf") return Json{{"status", 200}, {"message", {{"TaskId", 3001}}}};
        return nullptr;
    };
    RfAnswer off = s.call("POST", "/redfish/v1/Sms/1/Systems/1/Memory/Actions/Memory.Offline", "good-token",
                          R"({"MemoryAddress": 4096})");
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(off.body, R"({"status": 1, "message": "The system does not support memory isolation."})");
    EXPECT_EQ(s.fake->calls().back().data, R"({"MemoryAddress": 4096})");

    const std::string cfg = "/redfish/v1/Sms/1/Systems/1/SystemConfiguration/Actions/SystemConfiguration.Configure";
    RfAnswer missing = s.call("POST", cfg, "good-token", "{}");
    EXPECT_EQ(missing.status, 400);
    Json info = J(missing.body)["error"]["@Message.ExtendedInfo"];
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["MessageArgs"][1], "RootPassword");
    EXPECT_EQ(s.call("POST", cfg, "good-token", "{").body, R"({"status": 400, "message": "Request data is not json."})");
    RfAnswer task = s.call("POST", cfg, "good-token", R"({"RootPassword": "secret"})");
    EXPECT_EQ(task.status, 200);
    EXPECT_EQ(task.body, R"({"status": 200, "message": "System configure task is running background.", "TaskId": "3001"})");
    EXPECT_EQ(task.body.find("secret"), std::string::npos);
    EXPECT_EQ(s.call("POST", cfg, "wrong", R"({"RootPassword": "x"})").status, 401);
}

TEST(webSystem, RegistryOrder) {
    std::vector<std::string> names;
    for (const auto& app : RegisterApp::registerAppList()) names.push_back(app.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Nic", "Event", "GPU", "InfiniBand", "Log", "Manager", "NPU", "Storage",
                                               "System", "Task", "Update"}));
}

namespace {

// A self-signed certificate for 127.0.0.1 and a TLS 1.2 server context.
struct TestTls {
    SSL_CTX* ctx = nullptr;
    std::string certPath;

    TestTls() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        certPath = (std::filesystem::temp_directory_path() / ("olvu-web-cert-" + std::to_string(::getpid()) + ".pem"))
                       .string();
        FILE* f = std::fopen(certPath.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TestTls() {
        SSL_CTX_free(ctx);
        std::filesystem::remove(certPath);
    }
};

}  // namespace

TEST(webServer, HttpsServesRootAndMetadataOnLoopback) {
    AppScope s;
    TestTls tls;
    RfServer server(s.app, tls.ctx);
    ASSERT_TRUE(server.valid());
    int port = server.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen(); });

    {
        httplib::SSLClient client("127.0.0.1", port);
        client.set_ca_cert_path(tls.certPath.c_str());
        client.enable_server_certificate_verification(true);
        client.set_keep_alive(true);
        httplib::Headers auth{{"X-Auth-Token", "good-token"}};
        for (int i = 0; i < 3; ++i) {  // several requests on one kept-alive connection
            auto res = client.Get("/redfish/v1", auth);
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(J(res->body)["Systems"]["@odata.id"], "/redfish/v1/Sms/1/Systems");
        }
        auto meta = client.Get("/redfish/v1/$metadata/", auth);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->status, 200);
        EXPECT_EQ(meta->get_header_value("Content-Type"), "application/xml");
        auto noToken = client.Get("/redfish/v1");
        ASSERT_TRUE(noToken);
        EXPECT_EQ(noToken->status, 401);
        auto big = client.Post("/redfish/v1/Sms/1/Systems/1/Memory/Actions/Memory.Offline", auth,
                               std::string(RfServer::MAX_PAYLOAD_BYTES + 1, 'x'), "application/json");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413);
        EXPECT_EQ(J(big->body)["status"], 413);
    }
    {
        // A client that trusts another certificate refuses the server.
        TestTls other;
        httplib::SSLClient client("127.0.0.1", port);
        client.set_ca_cert_path(other.certPath.c_str());
        client.enable_server_certificate_verification(true);
        EXPECT_FALSE(client.Get("/redfish/v1"));
    }
    // A port in use is refused.
    RfServer second(s.app, nullptr);
    int err = 0;
    std::string reason;
    EXPECT_EQ(second.bind("127.0.0.1", port, &err, &reason), -1);
    EXPECT_FALSE(reason.empty());

    server.stop();
    serving.join();
}

// ---------------------------------------------------------------- hostile heads and bodies

namespace {

// A raw TLS connection that writes whatever it is given and reads the answer
// until the server closes (or two seconds pass).
struct RawTls {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // A new connection to the port, or TLS over `connected`, a socket
    // connected to it already (which it then owns).
    explicit RawTls(int port, int connected = -1) {
        fd = connected >= 0 ? connected : socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connected < 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~RawTls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
    // Writes all it can (the server may close early); false when it could
    // not write everything.
    bool send(const std::string& bytes) {
        size_t off = 0;
        while (ssl && off < bytes.size()) {
            int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<size_t>(bytes.size() - off, 16384)));
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return ssl != nullptr;
    }
    // Everything until the server closes; `closed` tells whether it did.
    std::string readAll(bool* closed = nullptr) {
        std::string out;
        char buf[4096];
        bool eof = false;
        for (;;) {
            int n = ssl ? SSL_read(ssl, buf, sizeof buf) : -1;
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            int err = ssl ? SSL_get_error(ssl, n) : SSL_ERROR_SSL;
            eof = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno != EAGAIN) || err == SSL_ERROR_SSL;
            break;
        }
        if (closed) *closed = eof;
        return out;
    }
};

int statusOf(const std::string& answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return -1;
    return std::atoi(answer.c_str() + 9);
}

struct LiveServer {
    AppScope s;
    TestTls tls;
    std::unique_ptr<RfServer> server;
    std::thread serving;
    int port = -1;
    // Listening on `host` ("::" takes IPv4 clients too).
    explicit LiveServer(const std::string& host = "127.0.0.1") {
        server = std::make_unique<RfServer>(s.app, tls.ctx);
        port = server->bind(host, 0);
        serving = std::thread([this] { server->listen(); });
        while (!RawTls(port).ssl) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LiveServer() {
        server->stop();
        serving.join();
    }
};

const std::string kCfg = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/eth0/Actions/EthernetInterface.Configure";

std::string head(const std::string& method, const std::string& path, const std::string& fields) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

std::string chunked(size_t bytes) {
    std::string out;
    const std::string piece(64 * 1024, 'x');
    while (bytes > 0) {
        size_t n = std::min(bytes, piece.size());
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        out += len;
        out.append(piece, 0, n);
        out += "\r\n";
        bytes -= n;
    }
    return out + "0\r\n\r\n";
}

}  // namespace

// Each hostile head is refused with 400 or 431 and its connection closed;
// the server serves the next client.
TEST(webServer, HostileHeadsAreRefusedAndTheConnectionClosed) {
    LiveServer live;
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "X-F" + std::to_string(i) + ": 1\r\n";
    std::string large;
    for (int i = 0; i < 6; ++i) large += "X-L" + std::to_string(i) + ": " + std::string(7000, 'a') + "\r\n";
    const std::string tok = "X-Auth-Token: good-token\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"5000 header fields", head("GET", "/redfish/v1", many), 431},
        {"42 KB of header fields", head("GET", "/redfish/v1", large), 431},
        {"NUL in the token", head("GET", "/redfish/v1", std::string("X-Auth-Token: good-token\0xyz\r\n", 30)), 400},
        {"control byte in a value", head("GET", "/redfish/v1", tok + "X-A: a\x01" "b\r\n"), 400},
        {"two tokens", head("GET", "/redfish/v1", tok + "X-Auth-Token: other\r\n"), 400},
        {"negative length", head("POST", kCfg, tok + "Content-Length: -1\r\n"), 400},
        {"non-numeric length", head("POST", kCfg, tok + "Content-Length: abc\r\n"), 400},
        {"conflicting lengths", head("POST", kCfg, tok + "Content-Length: 2\r\nContent-Length: 3\r\n") + "{}", 400},
        {"length and chunked", head("POST", kCfg, tok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
                                   "0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RawTls conn(live.port);
        ASSERT_NE(conn.ssl, nullptr) << c.what;
        conn.send(c.request);
        bool closed = false;
        std::string answer = conn.readAll(&closed);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        EXPECT_TRUE(closed) << c.what;
    }
    RawTls good(live.port);
    good.send(head("GET", "/redfish/v1", tok + "Connection: close\r\n"));
    EXPECT_EQ(statusOf(good.readAll()), 200);
}

// A chunked body is held to the body limit as it is decoded; within it the
// body reaches the route whole.
TEST(webServer, ChunkedBodiesAreHeldToTheLimit) {
    LiveServer live;
    live.s.fake->timersCfg = Json{{"Nic", {{"action", Json::object()}}}};
    live.s.fake->answer = [](const FakeCall& c) -> Json {
        return Json{{"status", 200}, {"message", {{"TaskId", c.data.is_string() ? c.data.get<std::string>().size() : 0}}}};
    };
    const std::string tok = "X-Auth-Token: good-token\r\n";
    {
        RawTls conn(live.port);
        conn.send(head("POST", kCfg, tok + "Transfer-Encoding: chunked\r\n") + chunked(5 * 1000 * 1000));
        bool closed = false;
        std::string answer = conn.readAll(&closed);
        EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    size_t calls = live.s.fake->count("libRESTfulInterface");
    EXPECT_EQ(calls, 0u);
    {
        RawTls conn(live.port);
        conn.send(head("POST", kCfg, tok + "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                  chunked(1000 * 1000));
        std::string answer = conn.readAll();
        EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
        ASSERT_EQ(live.s.fake->count("libRESTfulInterface"), 1u);
        EXPECT_EQ(live.s.fake->calls().back().data.get<std::string>().size(), 1000u * 1000u);
    }
}

// A body of more object members and list elements than any request needs
// is refused before a tree is built of it, and before the monitor hears of
// it: a body of empty lists counts as one of members does.
TEST(webServer, BodiesOfVeryManyMembersAreRefused) {
    LiveServer live;
    live.s.fake->timersCfg = Json{{"Nic", {{"action", Json::object()}}}};
    live.s.fake->answer = [](const FakeCall&) { return Json{{"status", 200}, {"message", {{"TaskId", 1}}}}; };
    const std::string tok = "X-Auth-Token: good-token\r\n";
    auto members = [](size_t n) {
        std::string body = "{";
        for (size_t i = 0; i < n; ++i) body += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
        return body + "}";
    };
    auto emptyLists = [](size_t n) {
        std::string body = "{\"k\": [";
        for (size_t i = 0; i < n; ++i) body += i ? ",[]" : "[]";
        return body + "]}";
    };
    struct Case {
        size_t members;
        int status;
        bool lists = false;  // n empty lists in one member instead of n members
    } cases[] = {{text::JSON_MAX_REQUEST_ITEMS + 1, 400}, {80000, 400}, {3, 200},
                 {text::JSON_MAX_REQUEST_ITEMS, 400, true}, {1300000, 400, true}, {50, 200, true}};
    for (const auto& c : cases) {
        const size_t before = live.s.fake->count("libRESTfulInterface");
        const std::string body = c.lists ? emptyLists(c.members) : members(c.members);
        RawTls conn(live.port);
        conn.send(head("POST", kCfg, tok + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n") +
                  body);
        std::string answer = conn.readAll();
        EXPECT_EQ(statusOf(answer), c.status) << c.members << ": " << answer.substr(0, 300);
        EXPECT_EQ(live.s.fake->count("libRESTfulInterface") - before, c.status == 200 ? 1u : 0u) << c.members;
    }
}

namespace {

// A TCP connection to the server from another loopback address, made
// without waiting for the server to take it unless `waitForIt`.
int tcpFrom(const char* source, int port, bool waitForIt = false) {
    int fd = socket(AF_INET, SOCK_STREAM | (waitForIt ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in src {};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst {};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && (waitForIt || errno != EINPROGRESS))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Every peer is an ordinary client, told apart by its address.
RfConnection::PeerClass byAddress(int fd) {
    sockaddr_in a {};
    socklen_t len = sizeof a;
    char ip[INET_ADDRSTRLEN] = {0};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return RfConnection::PeerClass{false, ip};
}

}  // namespace

// Slow and silent connections of other clients (ClientHellos dripped a byte
// at a time, connections that send nothing, a head that trickles in) hold
// no more than their share: a tokened GET is served while they run, and the
// trickling head is cut off at its deadline.
TEST(webServer, SlowClientsDoNotStopTheService) {
    LiveServer live;
    RfConnection::setPeerClassifier(&byAddress);
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(tcpFrom("127.0.0.2", live.port));
    std::vector<int> drip;
    for (int i = 0; i < 64; ++i) drip.push_back(tcpFrom("127.0.0.3", live.port));
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
        for (size_t at = 0; !stop; at = (at + 1) % (sizeof hello - 1)) {
            for (int fd : drip)
                if (fd >= 0) ::send(fd, hello + at, 1, MSG_NOSIGNAL);
            for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A head from a client of its own that trickles in a line a second.
    std::atomic<double> headCutAfter{-1};
    std::thread trickle([&] {
        RawTls conn(live.port);
        if (!conn.ssl) return;
        auto start = std::chrono::steady_clock::now();
        conn.send("GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n");
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::string line = "X-" + std::to_string(i) + ": 1\r\n";
            if (SSL_write(conn.ssl, line.data(), static_cast<int>(line.size())) <= 0) break;
            char c;
            if (::recv(conn.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        }
        headCutAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // RawTls gives up after two seconds without an answer.
    for (int i = 0; i < 3; ++i) {
        RawTls good(live.port);
        ASSERT_NE(good.ssl, nullptr) << "handshake " << i;
        good.send(head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n"));
        EXPECT_EQ(statusOf(good.readAll()), 200) << "GET " << i;
    }
    trickle.join();
    EXPECT_GT(headCutAfter.load(), 0);
    EXPECT_LT(headCutAfter.load(), RfConnection::HEAD_SECONDS + 3.0);
    stop = true;
    dripper.join();
    for (int fd : flood) if (fd >= 0) close(fd);
    for (int fd : drip) if (fd >= 0) close(fd);
    RfConnection::setPeerClassifier(nullptr);
}

namespace {

// Every peer privileged, told apart by its address.
RfConnection::PeerClass privilegedByAddress(int fd) {
    RfConnection::PeerClass pc = byAddress(fd);
    pc.privileged = true;
    return pc;
}

// A TLS connection to the server from another loopback address.
std::unique_ptr<RawTls> tlsFrom(const char* source, int port) {
    return std::make_unique<RawTls>(port, tcpFrom(source, port, true));
}

}  // namespace

// A privileged peer that keeps more requests under way than other clients
// may hold together (reads that wait on a silent BMC, retried as they are
// given up) holds no more threads than that: its further requests are
// answered 503 with the error body at once, and another peer's service root
// is served meanwhile. Once its requests end, it is served again.
TEST(webServer, OnePeerHoldsNoMoreThreadsThanOtherClientsMayTogether) {
    LiveServer live;
    RfConnection::setPeerClassifier(&privilegedByAddress);
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool release = false;
    live.s.fake->answer = [&](const FakeCall& c) {
        if (c.model == "Nic") {
            std::unique_lock<std::mutex> l(m);
            ++waiting;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
            --waiting;
        }
        return Json{{"status", 200}, {"message", Json::array()}};
    };
    auto letGo = [&] {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    };
    const std::string read = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces";
    const std::string tok = "X-Auth-Token: good-token\r\nConnection: close\r\n";
    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < RfConnection::MAX_ANSWERS_PER_PEER; ++i) {
        held.push_back(tlsFrom("127.0.0.2", live.port));
        ASSERT_NE(held.back()->ssl, nullptr) << i;
        ASSERT_TRUE(held.back()->send(head("GET", read, tok))) << i;
    }
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30),
                                [&] { return waiting == RfConnection::MAX_ANSWERS_PER_PEER; }));
    }
    struct Release {
        std::function<void()> letGo;
        ~Release() { letGo(); }
    } releaseAtEnd{letGo};
    // One more of the same peer: refused at once, whatever it asks.
    for (const std::string& path : {read, std::string("/redfish/v1")}) {
        auto more = tlsFrom("127.0.0.2", live.port);
        ASSERT_NE(more->ssl, nullptr);
        more->send(head("GET", path, tok));
        const std::string answer = more->readAll();
        EXPECT_EQ(statusOf(answer), 503) << answer.substr(0, 300);
        EXPECT_NE(answer.find("{\"status\": 503, \"message\": \"Too many requests of this client are under way.\"}"),
                  std::string::npos)
            << answer;
    }
    // Another peer is served.
    auto other = tlsFrom("127.0.0.1", live.port);
    ASSERT_NE(other->ssl, nullptr);
    other->send(head("GET", "/redfish/v1", tok));
    EXPECT_EQ(statusOf(other->readAll()), 200);
    // The held requests are answered; the peer is served again.
    letGo();
    for (auto& h : held) EXPECT_EQ(statusOf(h->readAll()), 200);
    auto again = tlsFrom("127.0.0.2", live.port);
    ASSERT_NE(again->ssl, nullptr);
    again->send(head("GET", "/redfish/v1", tok));
    EXPECT_EQ(statusOf(again->readAll()), 200);
    RfConnection::setPeerClassifier(nullptr);
}

namespace {

std::atomic<bool> g_privilegedPeers{false};

// Every peer a client of its own address, privileged while the flag says so.
RfConnection::PeerClass strangerOrAdministrator(int fd) {
    RfConnection::PeerClass pc = byAddress(fd);
    pc.privileged = g_privilegedPeers;
    return pc;
}

}  // namespace

// A stranger's body that may be longer than a stranger may send (declared
// so, or of open length) is answered from its head: the answer arrives
// although no byte of the body was sent, and the connection closes. With a
// token the monitor accepts, or from a privileged peer, the body is read
// whole and reaches its route.
TEST(webServer, LargeBodiesOfStrangersAreAnsweredBeforeTheyAreRead) {
    LiveServer live;
    live.s.fake->timersCfg = Json{{"Nic", {{"action", Json::object()}}}};
    live.s.fake->answer = [](const FakeCall& c) -> Json {
        return Json{{"status", 200}, {"message", {{"TaskId", c.data.is_string() ? c.data.get<std::string>().size() : 0}}}};
    };
    g_privilegedPeers = false;
    RfConnection::setPeerClassifier(&strangerOrAdministrator);
    const std::string atCap = "Content-Length: " + std::to_string(RfServer::MAX_PAYLOAD_BYTES) + "\r\n";
    const std::string overUnjudged = "Content-Length: " + std::to_string(RfServer::UNJUDGED_BODY_BYTES + 1) + "\r\n";
    struct Case {
        const char* what;
        std::string request;  // the head alone
        int status;
        bool challenge;  // "WWW-Authenticate" in the answer
        size_t tokenChecks;
    } cases[] = {
        {"no token, 4 MiB", head("POST", kCfg, atCap), 401, true, 0},
        {"no token, just over the unjudged size", head("POST", kCfg, overUnjudged), 401, true, 0},
        {"empty token", head("POST", kCfg, "X-Auth-Token: \r\n" + atCap), 401, true, 0},
        {"no token, chunked", head("POST", kCfg, "Transfer-Encoding: chunked\r\n"), 401, true, 0},
        {"no token, no length", head("POST", kCfg, ""), 401, true, 0},
        {"no token, DELETE", head("DELETE", kCfg, atCap), 405, false, 0},
        {"refused token", head("POST", kCfg, "X-Auth-Token: bad-token\r\n" + atCap), 401, false, 1},
        {"unknown URL", head("POST", "/nowhere/at/all", "X-Auth-Token: good-token\r\n" + atCap), 404, false, 0},
    };
    for (const auto& c : cases) {
        const size_t checks = live.s.fake->count("getVemoSmsInfo");
        RawTls conn(live.port);
        ASSERT_NE(conn.ssl, nullptr) << c.what;
        conn.send(c.request);
        bool closed = false;
        std::string answer = conn.readAll(&closed);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer.substr(0, 300);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(answer.find("WWW-Authenticate") != std::string::npos, c.challenge) << c.what;
        EXPECT_EQ(live.s.fake->count("getVemoSmsInfo") - checks, c.tokenChecks) << c.what;
    }
    // Clients that send the whole body without waiting for an answer send
    // it and read the answer all the same: what arrives after the answer is
    // dropped, not met with a reset (on which such a client gives up).
    for (int i = 0; i < 3; ++i) {
        RawTls conn(live.port);
        ASSERT_NE(conn.ssl, nullptr);
        EXPECT_TRUE(conn.send(head("POST", kCfg, atCap) + std::string(RfServer::MAX_PAYLOAD_BYTES, 'x')))
            << "sent blindly " << i;
        bool closed = false;
        std::string answer = conn.readAll(&closed);
        EXPECT_EQ(statusOf(answer), 401) << "sent blindly " << i << ": " << answer.substr(0, 300);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(live.s.fake->count("libRESTfulInterface"), 0u);

    // Read whole and handed to the route: a large body with the token (the
    // first, which lets the service learn its plug-in pair); a small one and
    // a large one from a privileged peer are read whole too, and their
    // refused tokens are refused by the route's wrapper before the route
    // forwards anything.
    const std::string mib(1024 * 1024, 'x');
    struct Read {
        const char* what;
        bool privileged;
        std::string token;
        std::string body;
        int status;
        size_t forwarded;
    } reads[] = {
        {"1 MiB with the token", false, "good-token", mib, 200, 1},
        {"small body, refused token", false, "bad-token", std::string(100, 'x'), 401, 0},
        {"1 MiB from a privileged peer", true, "bad-token", mib, 401, 0},
    };
    for (const auto& r : reads) {
        g_privilegedPeers = r.privileged;
        const size_t before = live.s.fake->count("libRESTfulInterface");
        const size_t checks = live.s.fake->count("getVemoSmsInfo");
        RawTls conn(live.port);
        ASSERT_NE(conn.ssl, nullptr) << r.what;
        conn.send(head("POST", kCfg, "X-Auth-Token: " + r.token + "\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(r.body.size()) + "\r\n") +
                  r.body);
        std::string answer = conn.readAll();
        EXPECT_EQ(statusOf(answer), r.status) << r.what << ": " << answer.substr(0, 300);
        EXPECT_GE(live.s.fake->count("getVemoSmsInfo") - checks, 1u) << r.what;
        ASSERT_EQ(live.s.fake->count("libRESTfulInterface") - before, r.forwarded) << r.what;
        if (r.forwarded) {
            EXPECT_EQ(live.s.fake->calls().back().data.get<std::string>().size(), r.body.size()) << r.what;
        }
    }
    g_privilegedPeers = false;
    RfConnection::setPeerClassifier(nullptr);
}

TEST(webServer, RequestHeadChecks) {
    auto req = [](std::vector<std::pair<std::string, std::string>> fields) {
        httplib::Request r;
        for (auto& [k, v] : fields) r.headers.emplace(k, v);
        return r;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        int status;  // 0: accepted
    } cases[] = {
        {{{"X-Auth-Token", "t"}, {"Content-Length", "12"}}, 0},
        {{{"Content-Length", "5, 5"}}, 0},
        {{{"User-Agent", "tab\there"}}, 0},
        {{{"Content-Length", "+5"}}, 400},
        {{{"Content-Length", ""}}, 400},
        {{{"Content-Length", "99999999999999999999"}}, 400},
        {{{"Content-Length", "5, 6"}}, 400},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}}, 400},
        {{{"X-Auth-Token", "a"}, {"x-auth-token", "a"}}, 400},
        {{{"X-Auth-Token", std::string("a\0b", 3)}}, 400},
        {{{"X-A", "a\x7f"}}, 400},
        {{{"X-A", "a\r\nX-B: b"}}, 400},
    };
    for (const auto& c : cases) {
        auto r = RfRequestCheck::check(req(c.fields));
        EXPECT_EQ(r ? r->status : 0, c.status) << (c.fields.empty() ? "" : c.fields[0].second);
    }
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 105; ++i) many.emplace_back("X-" + std::to_string(i), "1");
    EXPECT_EQ(RfRequestCheck::check(req(many))->status, 431);
}

// ---------------------------------------------------------------- floods of many local users

namespace {

// A TCP socket owned by `uid`, connected from `source` (empty: an address
// the kernel chooses) to `port` on `dest` (IPv4 or IPv6 text; an IPv6
// address may carry its zone, "fe80::1%veth"), or -1. Only a helper thread
// takes the uid, through the raw system call (the C library's call would
// change every thread of the process), and only for the socket's creation
// and its binding to `device` when one is named (which an ordinary user may
// do): the socket's owner is fixed then. The helper thread is in the
// caller's network namespace.
int socketOwnedBy(uid_t uid, const std::string& source, const std::string& dest, int port,
                  const std::string& device = "") {
    const bool v6 = dest.find(':') != std::string::npos;
    int fd = -1;
    std::thread maker([&] {
        if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && !device.empty() &&
            setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
            close(fd);
            fd = -1;
        }
    });
    maker.join();
    if (fd < 0) return -1;
    timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage src {}, dst {};
    socklen_t len = 0;
    if (v6) {
        auto set6 = [](sockaddr_storage& ss, const std::string& text) {
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            const size_t zone = text.find('%');
            inet_pton(AF_INET6, text.substr(0, zone).c_str(), &a.sin6_addr);
            if (zone != std::string::npos) a.sin6_scope_id = if_nametoindex(text.substr(zone + 1).c_str());
        };
        if (!source.empty()) set6(src, source);
        set6(dst, dest);
        reinterpret_cast<sockaddr_in6&>(dst).sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(src);
        auto& d4 = reinterpret_cast<sockaddr_in&>(dst);
        s4.sin_family = d4.sin_family = AF_INET;
        if (!source.empty()) inet_pton(AF_INET, source.c_str(), &s4.sin_addr);
        inet_pton(AF_INET, dest.c_str(), &d4.sin_addr);
        d4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    if ((!source.empty() && bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Uids that no account uses.
std::vector<uid_t> unusedUids(size_t n) {
    std::vector<uid_t> out;
    for (uid_t u = 61000; out.size() < n && u < 62000; ++u)
        if (!getpwuid(u)) out.push_back(u);
    return out;
}

// The BMC's address for one test.
struct BmcAddress {
    Json before = RedfishGlobals::getBMCIPAddr();
    explicit BmcAddress(Json ip) { RedfishGlobals::setBMCIPAddr(std::move(ip)); }
    ~BmcAddress() { RedfishGlobals::setBMCIPAddr(before); }
};

}  // namespace

// Eight local uids (one user may hold many, through subordinate uid
// ranges) each keep eight connections busy with slow 64 KiB bodies and no
// token, as fast as the body rate allows them to hold a thread. The others'
// connections are admitted to their share of the threads only (the rest are
// closed as they arrive, whatever state the admitted ones are in), and root
// and the BMC are served at once from the threads kept for them.
TEST(webServer, FloodOfManyLocalUsersLeavesRootAndTheBmcServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own sockets under other uids";
    const auto uids = unusedUids(9);
    if (uids.size() < 9) GTEST_SKIP() << "not enough unused uids";
    signal(SIGPIPE, SIG_IGN);
    LiveServer live;
    RfConnection::setPeerClassifier(nullptr);
    BmcAddress bmc(Json("127.0.0.9"));

    struct Flooder {
        std::unique_ptr<RawTls> conn;
        size_t bodyLeft = 0;
    };
    const size_t bodyBytes = RfServer::UNJUDGED_BODY_BYTES;
    const std::string slowHead =
        head("POST", kCfg, "Content-Length: " + std::to_string(bodyBytes) + "\r\n");
    std::vector<Flooder> flood;
    size_t admitted = 0;
    for (size_t u = 0; u < 8; ++u) {
        for (int i = 0; i < 8; ++i) {
            int fd = socketOwnedBy(uids[u], "127.0.0.1", "127.0.0.1", live.port);
            if (fd < 0) continue;
            Flooder f;
            f.conn = std::make_unique<RawTls>(live.port, fd);
            // The head goes out at once: only its body is slow.
            if (!f.conn->ssl || !f.conn->send(slowHead)) continue;
            f.bodyLeft = bodyBytes;
            ++admitted;
            flood.push_back(std::move(f));
        }
    }
    EXPECT_LE(admitted, static_cast<size_t>(RfConnection::MAX_SHARED_CONNECTIONS));
    EXPECT_GE(admitted, static_cast<size_t>(RfConnection::MAX_SHARED_CONNECTIONS) - 4);

    // 1 KiB every 100 ms a connection: fast enough for the body rate, slow
    // enough to hold the thread for seconds a request.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const std::string kib(1024, 'x');
        while (!stop) {
            for (auto& f : flood) {
                if (!f.conn->ssl) continue;
                bool ok = f.conn->send(kib);
                if (ok && (f.bodyLeft -= kib.size()) == 0) {
                    ok = f.conn->send(slowHead);
                    f.bodyLeft = bodyBytes;
                }
                if (!ok) {
                    SSL_free(f.conn->ssl);
                    f.conn->ssl = nullptr;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Root, and the BMC's address (its socket owned by an ordinary uid, so
    // that only the address tells), each read with the token; RawTls gives
    // up after two seconds without an answer.
    for (int i = 0; i < 3; ++i) {
        RawTls root(live.port);
        ASSERT_NE(root.ssl, nullptr) << "root's handshake " << i;
        root.send(head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n"));
        EXPECT_EQ(statusOf(root.readAll()), 200) << "root's GET " << i;

        RawTls fromBmc(live.port, socketOwnedBy(uids[8], "127.0.0.9", "127.0.0.1", live.port));
        ASSERT_NE(fromBmc.ssl, nullptr) << "the BMC's handshake " << i;
        fromBmc.send(head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n"));
        EXPECT_EQ(statusOf(fromBmc.readAll()), 200) << "the BMC's GET " << i;
    }
    // Another ordinary uid finds the share full.
    RawTls late(live.port, socketOwnedBy(uids[8], "127.0.0.1", "127.0.0.1", live.port));
    EXPECT_EQ(late.ssl, nullptr);

    stop = true;
    feeder.join();
    flood.clear();
}

// Who a peer is, for IPv6 as for IPv4: on this host the owner of its socket
// (root privileged, another uid a client of its own), else the BMC's
// configured address, whether the peer comes as IPv6 or as IPv4 on a socket
// that listens on IPv6.
namespace {

// A socket listening on every address (IPv4 clients too) in the caller's
// network namespace, which tells who each client it accepts is.
struct ClassifyingListener {
    int fd = -1;
    int port = -1;
    ClassifyingListener() {
        fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any {};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        socklen_t len = sizeof any;
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 8) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
        port = ntohs(any.sin6_port);
    }
    ~ClassifyingListener() {
        if (fd >= 0) close(fd);
    }
    // Who the client on `client`, a socket connected to the port, is; the
    // client is closed then. {false, "none"} for no client (-1).
    RfConnection::PeerClass classify(int client) {
        int a = client >= 0 ? accept(fd, nullptr, nullptr) : -1;
        RfConnection::PeerClass pc = a >= 0 ? RfConnection::classifyPeer(a) : RfConnection::PeerClass {false, "none"};
        if (a >= 0) close(a);
        if (client >= 0) close(client);
        return pc;
    }
};

}  // namespace

TEST(webServer, PeersAreToldApartOverIPv6AsOverIPv4) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own sockets under other uids";
    const auto uids = unusedUids(1);
    if (uids.empty()) GTEST_SKIP() << "no unused uid";
    ClassifyingListener lis;
    if (lis.port < 0) GTEST_SKIP() << "no IPv6 on this host";
    const int port = lis.port;
    auto classify = [&](uid_t uid, const std::string& source, const std::string& dest) {
        return lis.classify(socketOwnedBy(uid, source, dest, port));
    };
    const std::string other = "uid " + std::to_string(uids[0]);
    struct Case {
        const char* what;
        uid_t uid;
        std::string source, dest, bmc;
        bool privileged;
        std::string client;
    } cases[] = {
        {"root over IPv6", 0, "::1", "::1", "", true, "uid 0"},
        {"another uid over IPv6", uids[0], "::1", "::1", "", false, other},
        {"another uid over IPv4 on an IPv6 socket", uids[0], "127.0.0.1", "127.0.0.1", "", false, other},
        {"the BMC's IPv6 address", uids[0], "::1", "::1", "0:0::1", true, "::1"},
        {"the BMC's IPv6 address with a zone", uids[0], "::1", "::1", "::1%lo", true, "::1"},
        {"the BMC's IPv4 address on an IPv6 socket", uids[0], "127.0.0.9", "127.0.0.1", "127.0.0.9", true,
         "127.0.0.9"},
        {"another IPv4 address than the BMC's", uids[0], "127.0.0.8", "127.0.0.1", "127.0.0.9", false, other},
        {"another uid v4-mapped", uids[0], "::ffff:127.0.0.1", "::ffff:127.0.0.1", "", false, other},
        {"another uid v4-mapped from an address of its choice", uids[0], "::ffff:127.3.4.5", "::ffff:127.0.0.1", "",
         false, other},
        {"root v4-mapped", 0, "::ffff:127.0.0.1", "::ffff:127.0.0.1", "", true, "uid 0"},
    };
    for (const auto& c : cases) {
        BmcAddress bmc(c.bmc.empty() ? Json() : Json(c.bmc));
        RfConnection::PeerClass pc = classify(c.uid, c.source, c.dest);
        EXPECT_EQ(pc.privileged, c.privileged) << c.what;
        EXPECT_EQ(pc.client, c.client) << c.what;
    }
    // A peer whose socket its owner closed before it was taken tells no
    // owner (an older kernel reports such a socket as root's): it shares the
    // one bound of peers of unknown owner, whatever its address, and root
    // closing its socket early gains nothing either.
    for (uid_t uid : {uids[0], uid_t(0)}) {
        for (const char* source : {"::ffff:127.0.0.7", "::ffff:127.0.0.8", "127.0.0.7"}) {
            int c = socketOwnedBy(uid, source, std::string(source).find(':') == std::string::npos ? "127.0.0.1"
                                                                                                   : "::ffff:127.0.0.1",
                                  port);
            ASSERT_GE(c, 0) << source;
            close(c);
            int a = accept(lis.fd, nullptr, nullptr);
            ASSERT_GE(a, 0) << source;
            RfConnection::PeerClass pc = RfConnection::classifyPeer(a);
            close(a);
            EXPECT_FALSE(pc.privileged) << uid << " " << source;
            EXPECT_EQ(pc.client, RfConnection::UNKNOWN_PEERS) << uid << " " << source;
        }
    }
}

namespace {

// The calling thread, and the threads it starts, in a network namespace of
// their own with the loopback device up, for the life of the object: a test
// may then fill the tables of TCP sockets without touching the machine's.
struct OwnNetworkNamespace {
    int home = -1;
    bool entered = false;
    OwnNetworkNamespace() {
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || unshare(CLONE_NEWNET) != 0) return;
        entered = true;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr {};
        std::strcpy(ifr.ifr_name, "lo");
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP;
            ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        close(s);
    }
    ~OwnNetworkNamespace() {
        if (entered) setns(home, CLONE_NEWNET);
        if (home >= 0) close(home);
    }
};

// Sockets listening on loopback, owned by `uid`: a large table of TCP
// sockets, as any local user can make one. Closed with the object.
struct Listeners : std::vector<int> {
    ~Listeners() {
        for (int fd : *this) close(fd);
    }
};
void listenersOwnedBy(uid_t uid, size_t n, Listeners& out) {
    std::thread maker([&] {
        if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
        for (size_t i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
                if (fd >= 0) close(fd);
                break;
            }
            out.push_back(fd);
        }
    });
    maker.join();
}

}  // namespace

// One local uid with a large table of TCP sockets connects and closes IPv6
// sockets to the v4-mapped address of the service as fast as it can, each
// from another address of 127/8: root and the BMC's address still read
// within the two seconds a RawTls waits. And the same uid holding many
// such connections, each from another address, holds only its share of the
// connections: another local user is served beside it.
TEST(webServer, V4MappedFloodOfOneUidLeavesRootTheBmcAndOthersServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own sockets under other uids and a network namespace";
    const auto uids = unusedUids(3);
    if (uids.size() < 3) GTEST_SKIP() << "not enough unused uids";
    // Descriptors for the table, restored at the end.
    struct FileLimit {
        rlimit before {};
        FileLimit() {
            getrlimit(RLIMIT_NOFILE, &before);
            rlimit more = before;
            more.rlim_cur = std::max<rlim_t>(before.rlim_cur, 20000);
            more.rlim_max = std::max<rlim_t>(before.rlim_max, more.rlim_cur);
            setrlimit(RLIMIT_NOFILE, &more);
        }
        ~FileLimit() { setrlimit(RLIMIT_NOFILE, &before); }
    } fileLimit;
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    const size_t table = std::min<size_t>(15000, files.rlim_cur > 3000 ? files.rlim_cur - 3000 : 0);
    if (table < 5000) GTEST_SKIP() << "too few descriptors for a large socket table (" << files.rlim_cur << ")";
    signal(SIGPIPE, SIG_IGN);
    OwnNetworkNamespace netns;
    if (!netns.entered) GTEST_SKIP() << "no network namespace of its own";
    const uid_t flooder = uids[0], other = uids[1], bmcUid = uids[2];
    Listeners listeners;
    listenersOwnedBy(flooder, table, listeners);
    ASSERT_EQ(listeners.size(), table);
    LiveServer live;
    RfConnection::setPeerClassifier(nullptr);
    BmcAddress bmc(Json("127.0.0.9"));
    const std::string get = head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n");

    // Held connections, each from an address of its own.
    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < 60; ++i) {
        const std::string source = "::ffff:127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        auto c = std::make_unique<RawTls>(live.port, socketOwnedBy(flooder, source, "::ffff:127.0.0.1", live.port));
        if (c->ssl) held.push_back(std::move(c));
    }
    EXPECT_LE(held.size(), static_cast<size_t>(RfConnection::MAX_CONNECTIONS_PER_CLIENT));
    {
        RawTls another(live.port, socketOwnedBy(other, "::ffff:127.0.0.1", "::ffff:127.0.0.1", live.port));
        EXPECT_NE(another.ssl, nullptr) << "another user's handshake";
        another.send(get);
        EXPECT_EQ(statusOf(another.readAll()), 200) << "another user's GET";
    }
    held.clear();

    // The connect and close loop.
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
        if (syscall(SYS_setresuid, -1, flooder, -1) != 0) return;
        for (unsigned i = 0; !stop; ++i) {
            int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            timeval tv {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_in6 src {}, dst {};
            src.sin6_family = dst.sin6_family = AF_INET6;
            const std::string from =
                "::ffff:127.2." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
            inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &dst.sin6_addr);
            dst.sin6_port = htons(static_cast<uint16_t>(live.port));
            if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0)
                flooded++;
            close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < 3; ++i) {
        RawTls root(live.port);
        EXPECT_NE(root.ssl, nullptr) << "root's handshake " << i;
        root.send(get);
        EXPECT_EQ(statusOf(root.readAll()), 200) << "root's GET " << i;

        RawTls fromBmc(live.port, socketOwnedBy(bmcUid, "127.0.0.9", "127.0.0.1", live.port));
        EXPECT_NE(fromBmc.ssl, nullptr) << "the BMC's handshake " << i;
        fromBmc.send(get);
        EXPECT_EQ(statusOf(fromBmc.readAll()), 200) << "the BMC's GET " << i;
    }
    stop = true;
    flood.join();
    EXPECT_GT(flooded.load(), 100) << "the flood did not run";
}

namespace {

// The peer address of a connection, as text ("" when it has none).
std::string peerAddressOf(int fd) {
    sockaddr_in a {};
    socklen_t len = sizeof a;
    char ip[INET_ADDRSTRLEN] = {0};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return ip;
}

// A classifier that notes the peer address of every connection the listening
// thread asks about, and holds that thread on the connection from `gate`
// until released (at most 20 s), so that connections made meanwhile wait
// in the kernel's queue and are taken after it, in their order.
struct HeldClassifier {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> asked;
    std::string gate;
    bool holding = false;
    bool released = false;
    RfConnection::PeerClass classify(int fd) {
        const std::string peer = peerAddressOf(fd);
        std::unique_lock<std::mutex> lock(mutex);
        asked.push_back(peer);
        if (peer == gate) {
            holding = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
        }
        return RfConnection::PeerClass{true, "uid 0"};
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// The listening thread of the server on `port` held inside the classifier
// by a first connection (from 127.0.0.4) while a test queues others behind
// it; `letGo` releases it, and the classifier is restored when it goes.
struct HeldListener {
    std::shared_ptr<HeldClassifier> held = std::make_shared<HeldClassifier>();
    int gate = -1;
    explicit HeldListener(int port) {
        held->gate = "127.0.0.4";
        RfConnection::setPeerClassifier([h = held](int fd) { return h->classify(fd); });
        gate = tcpFrom("127.0.0.4", port, true);
    }
    ~HeldListener() {
        letGo();
        RfConnection::setPeerClassifier(nullptr);
    }
    HeldListener(const HeldListener&) = delete;
    HeldListener& operator=(const HeldListener&) = delete;
    // Whether the listening thread is held on the first connection.
    bool holding() { return gate >= 0 && held->waitHolding(); }
    void letGo() {
        held->release();
        if (gate >= 0) close(gate);
        gate = -1;
    }
    // The peer addresses the listening thread asked about, in order.
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(held->mutex);
        return held->asked;
    }
};

// A connection queued behind the held one: made from `source`, then ended
// by `end` (closed after it unless `keepOpen`).
struct QueuedCase {
    const char* what;
    const char* source;
    std::function<void(int fd)> end;
    bool keepOpen;
};

// Makes each case's connection in order; the descriptors kept open.
std::vector<int> queueCases(const std::vector<QueuedCase>& cases, int port) {
    std::vector<int> stillOpen;
    for (const auto& c : cases) {
        const int fd = tcpFrom(c.source, port, true);
        EXPECT_GE(fd, 0) << c.what;
        if (fd < 0) continue;
        c.end(fd);
        if (c.keepOpen)
            stillOpen.push_back(fd);
        else
            close(fd);
    }
    return stillOpen;
}

}  // namespace

// Connections their clients closed, reset, or stopped sending on before the
// listening thread took them can carry no handshake: they are closed without
// an owner lookup, so that a flood of them costs the listening thread next
// to nothing per connection and whoever waits behind them in the kernel's
// queue is taken at once. A connection still open is looked up and served.
TEST(webServer, ConnectionsGoneBeforeTheyAreTakenAreClosedWithoutALookup) {
    signal(SIGPIPE, SIG_IGN);
    LiveServer live;
    HeldListener listener(live.port);
    ASSERT_TRUE(listener.holding()) << "the listening thread never took the first connection";

    const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    const std::vector<int> stillOpen = queueCases(
        {
            {"closed without a byte", "127.0.0.5", [](int) {}, false},
            {"closed after the start of a ClientHello", "127.0.0.5",
             [&](int fd) { EXPECT_EQ(::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL), ssize_t(sizeof hello - 1)); },
             false},
            {"reset", "127.0.0.5",
             [](int fd) {
                 linger abort {1, 0};
                 setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             },
             false},
            {"its sending side shut, still reading", "127.0.0.5", [](int fd) { ::shutdown(fd, SHUT_WR); }, true},
        },
        live.port);
    listener.letGo();

    // Taken after all of them.
    RawTls after(live.port);
    EXPECT_NE(after.ssl, nullptr);
    after.send(head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n"));
    EXPECT_EQ(statusOf(after.readAll()), 200);
    for (int fd : stillOpen) close(fd);

    // The first connection and the open one, nothing between.
    EXPECT_EQ(listener.asked(), (std::vector<std::string>{"127.0.0.4", "127.0.0.1"}));
}

namespace {

// What a plain connection receives until the server closes it (at most 5 s).
std::string readToEnd(int fd) {
    std::string out;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// Over plain HTTP a client may send its whole request and then shut its
// sending side before the listening thread takes the connection: it is
// looked up and answered. One that closed, reset or shut its sending side
// without sending a byte carries no request and is closed without a lookup.
TEST(webServer, PlainHttpKeepsAHalfClosedClientThatSentItsRequest) {
    signal(SIGPIPE, SIG_IGN);
    AppScope s;
    RfServer server(s.app, nullptr);
    const int port = server.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen(); });
    struct Stop {
        RfServer& server;
        std::thread& serving;
        ~Stop() {
            server.stop();
            serving.join();
        }
    } stop{server, serving};
    // Released before the server stops.
    HeldListener listener(port);
    ASSERT_TRUE(listener.holding()) << "the listening thread never took the first connection";

    const std::string get = head("GET", "/redfish/v1", "X-Auth-Token: good-token\r\nConnection: close\r\n");
    const std::vector<int> stillOpen = queueCases(
        {
            {"closed without a byte", "127.0.0.5", [](int) {}, false},
            {"reset without a byte", "127.0.0.5",
             [](int fd) {
                 linger abort {1, 0};
                 setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             },
             false},
            {"its sending side shut without a byte, still reading", "127.0.0.5",
             [](int fd) { ::shutdown(fd, SHUT_WR); }, true},
            {"its whole request sent and its sending side shut, still reading", "127.0.0.6",
             [&](int fd) {
                 EXPECT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
                 ::shutdown(fd, SHUT_WR);
             },
             true},
        },
        port);
    listener.letGo();
    ASSERT_EQ(stillOpen.size(), 2u);

    // The one that sent its request is answered; the one that sent nothing
    // is closed without an answer.
    EXPECT_EQ(readToEnd(stillOpen[0]), "");
    EXPECT_EQ(statusOf(readToEnd(stillOpen[1])), 200);
    for (int fd : stillOpen) close(fd);
    // Taken after all of them.
    const int after = tcpFrom("127.0.0.1", port, true);
    ASSERT_GE(after, 0);
    EXPECT_EQ(::send(after, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    EXPECT_EQ(statusOf(readToEnd(after)), 200);
    close(after);

    EXPECT_EQ(listener.asked(), (std::vector<std::string>{"127.0.0.4", "127.0.0.6", "127.0.0.1"}));
}

namespace {

// Another network namespace, held by a descriptor, with no thread of this
// process in it but those `run` starts: the far end of a link.
struct FarNetworkNamespace {
    int fd = -1;
    FarNetworkNamespace() {
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~FarNetworkNamespace() {
        if (fd >= 0) close(fd);
    }
    // Its name for "ip ... netns".
    std::string path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }
    // Runs `fn` on a thread of its own in that namespace (the tools it
    // starts, the threads and sockets it makes are there too).
    bool run(const std::function<void()>& fn) const {
        bool entered = false;
        std::thread([&] {
            entered = setns(fd, CLONE_NEWNET) == 0;
            if (entered) fn();
        }).join();
        return entered;
    }
};

// The BMC link's interface for one test.
struct BmcLinkNic {
    std::string before = RedfishGlobals::getHttpNicName();
    explicit BmcLinkNic(const std::string& nic) { RedfishGlobals::setHttpNicName(nic); }
    ~BmcLinkNic() { RedfishGlobals::setHttpNicName(before); }
};

bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return runQuiet(std::move(args)) == 0;
}

// Waits up to 10 s until `dev`, in the calling thread's network namespace,
// passes traffic: the kernel acts on a veth end's carrier (on when both ends
// are up, off while the peer moves to another namespace) a moment after the
// change, and until then drops what the device sends.
bool waitForRunningLink(const std::string& dev) {
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr {};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool running = false;
    while (!(running = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING)) &&
           std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(s);
    return running;
}

}  // namespace

// Peers whose sockets are bound to a device: a link-local IPv6 connect binds
// to the address's zone, and any user may bind an unbound socket with
// SO_BINDTODEVICE. On a veth pair whose one end is the BMC link, in the
// test's own network namespace, a local uid is told by its uid however it
// connects (to the link's link-local address, through the other end of the
// pair, bound to the link or to the loopback device): never taken for the
// BMC nor one of the peers of unknown owner, and held to its own bound;
// root is privileged as root. Moved to another network namespace, the far
// end of the link is the BMC.
TEST(webServer, DeviceBoundPeersAreToldByTheirUid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own sockets under other uids and network namespaces";
    const auto uids = unusedUids(3);
    if (uids.size() < 3) GTEST_SKIP() << "not enough unused uids";
    signal(SIGPIPE, SIG_IGN);
    OwnNetworkNamespace netns;
    if (!netns.entered) GTEST_SKIP() << "no network namespace of its own";
    if (!ip({"link", "add", "olvlink0", "type", "veth", "peer", "name", "olvlink1"}))
        GTEST_SKIP() << "no veth pair can be made";
    for (const char* end : {"olvlink0", "olvlink1"}) ASSERT_TRUE(ip({"link", "set", end, "up"})) << end;
    ASSERT_TRUE(ip({"-6", "addr", "add", "fe80::a/64", "dev", "olvlink0", "nodad"}));
    ASSERT_TRUE(ip({"-6", "addr", "add", "fe80::b/64", "dev", "olvlink1", "nodad"}));
    for (const char* a : {"fe80::a", "fe80::b"}) ASSERT_TRUE(waitForLocalAddress(a)) << a << " is not local after 10 s";
    for (const char* end : {"olvlink0", "olvlink1"}) ASSERT_TRUE(waitForRunningLink(end)) << end << " does not run after 10 s";
    BmcLinkNic nic("olvlink0");
    BmcAddress bmc{Json()};
    RfConnection::setPeerClassifier(nullptr);

    ClassifyingListener lis;
    ASSERT_GE(lis.port, 0);
    const int port = lis.port;
    const uid_t user = uids[0];
    const std::string byUid = "uid " + std::to_string(user);
    struct Case {
        const char* what;
        uid_t uid;
        std::string source, dest, device;
        bool privileged;
        std::string client;
    } cases[] = {
        {"link-local, to the link's address", user, "", "fe80::a%olvlink0", "", false, byUid},
        {"link-local, from the link's own address", user, "fe80::a%olvlink0", "fe80::a%olvlink0", "", false, byUid},
        {"link-local, through the other end of the pair", user, "fe80::b%olvlink1", "fe80::a%olvlink1", "", false,
         byUid},
        {"bound to the link's interface", user, "", "fe80::a%olvlink0", "olvlink0", false, byUid},
        {"bound to the loopback device, IPv4", user, "", "127.0.0.1", "lo", false, byUid},
        {"bound to the loopback device, IPv6", user, "", "::1", "lo", false, byUid},
        {"bound to the loopback device, v4-mapped", user, "", "::ffff:127.0.0.1", "lo", false, byUid},
        {"root, link-local", 0, "", "fe80::a%olvlink0", "", true, "uid 0"},
        {"root, bound to the loopback device", 0, "", "127.0.0.1", "lo", true, "uid 0"},
    };
    for (const auto& c : cases) {
        RfConnection::PeerClass pc = lis.classify(socketOwnedBy(c.uid, c.source, c.dest, port, c.device));
        EXPECT_EQ(pc.privileged, c.privileged) << c.what;
        EXPECT_EQ(pc.client, c.client) << c.what;
    }

    // The bounds, on a server that listens on every address: 20 link-local
    // connections of one uid, and 8 plain and 12 loopback-bound ones of
    // another, each get that uid's 8.
    {
        LiveServer live("::");
        auto admitted = [&](uid_t uid, const std::string& dest, const std::string& device, int n,
                            std::vector<std::unique_ptr<RawTls>>& held) {
            int in = 0;
            for (int i = 0; i < n; ++i) {
                auto c = std::make_unique<RawTls>(live.port, socketOwnedBy(uid, "", dest, live.port, device));
                if (!c->ssl) continue;
                ++in;
                held.push_back(std::move(c));
            }
            return in;
        };
        std::vector<std::unique_ptr<RawTls>> held;
        EXPECT_EQ(admitted(uids[1], "fe80::a%olvlink0", "", 20, held), RfConnection::MAX_CONNECTIONS_PER_CLIENT)
            << "link-local";
        EXPECT_EQ(admitted(uids[2], "127.0.0.1", "", RfConnection::MAX_CONNECTIONS_PER_CLIENT, held),
                  RfConnection::MAX_CONNECTIONS_PER_CLIENT)
            << "plain";
        EXPECT_EQ(admitted(uids[2], "127.0.0.1", "lo", 12, held), 0) << "bound to the loopback device";
    }

    // The far end of the link in a network namespace of its own: what
    // comes from there is no socket of this host, and over the link that is
    // the BMC.
    FarNetworkNamespace far;
    ASSERT_GE(far.fd, 0);
    ASSERT_TRUE(ip({"link", "set", "olvlink1", "netns", far.path()}));
    int fromFar = -1;
    std::string farStep;
    ASSERT_TRUE(far.run([&] {
        if (!ip({"link", "set", "olvlink1", "up"}) || !ip({"-6", "addr", "add", "fe80::b/64", "dev", "olvlink1", "nodad"}))
            farStep = "the far end cannot be set up";
        else if (!waitForLocalAddress("fe80::b") || !waitForRunningLink("olvlink1"))
            farStep = "the far end is not ready after 10 s";
    }));
    ASSERT_EQ(farStep, "");
    ASSERT_TRUE(waitForRunningLink("olvlink0")) << "the link does not run again after 10 s";
    ASSERT_TRUE(far.run([&] { fromFar = socketOwnedBy(user, "", "fe80::a%olvlink1", port); }));
    ASSERT_GE(fromFar, 0);
    RfConnection::PeerClass pc = lis.classify(fromFar);
    EXPECT_TRUE(pc.privileged) << pc.client;
}

// A kept-alive connection serves its bounded number of requests, the last
// answered with "Connection: close", and then closes.
TEST(webServer, KeptAliveConnectionsEndAfterTheirBound) {
    auto server = RfConnection::makeServer(nullptr, 3);
    server->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    int port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { RfConnection::serve(*server); });
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    std::vector<std::string> connection;
    for (int i = 0; i < 4; ++i) {
        auto res = client.Get("/");
        ASSERT_TRUE(res) << i;
        connection.push_back(res->get_header_value("Connection"));
    }
    EXPECT_NE(connection[0], "close");
    EXPECT_NE(connection[1], "close");
    EXPECT_EQ(connection[2], "close");
    EXPECT_NE(connection[3], "close");
    RfConnection::stopServing(*server);
    serving.join();
}

// A stop that comes before the serving thread has begun to listen (a start
// and stop on a busy host, a test that fails right after its set-up) still
// ends the serving once it begins: the web library alone would listen on and
// keep whoever joins that thread waiting for ever.
TEST(webServer, AStopBeforeListeningEndsTheServing) {
    AppScope s;
    RfServer server(s.app, nullptr);
    ASSERT_TRUE(server.valid());
    ASSERT_GT(server.bind("127.0.0.1", 0), 0);
    server.stop();
    std::atomic<bool> ended{false};
    std::thread serving([&] {
        server.listen();
        ended = true;
    });
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended) << "the server still listens 10 s after a stop asked for before it began to";
    // Listening now, it ends on a stop that comes after.
    for (int i = 0; i < 1000 && !ended; ++i) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A thread left listening on this frame's server cannot be left behind.
    if (!ended) {
        ADD_FAILURE() << "the server did not stop";
        std::abort();
    }
    serving.join();
}
