// The local RPC socket: a real TLS client and server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/thread/ClientWatch.h"
#include "tests/support/Loopback.h"
#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const char* kSocketTestUser = "olvusocktest";

std::string makeRoot(const std::string& serviceUser) {
    std::string tmpl = (fs::temp_directory_path() / "olvu-socket-XXXXXX").string();
    std::string root = mkdtemp(tmpl.data());
    fs::create_directories(root + "/config");
    fs::copy_file(std::string(OLVU_SOURCE_DIR) + "/config/tls.ini", root + "/config/tls.ini");
    std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_user=" << serviceUser << "\n";
    return root;
}

// A raw TLS connection, for peers that misbehave.
struct RawConn {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool open(int port, bool handshake = true) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        if (!handshake) return true;
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    ~RawConn() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeRoot("nobody-here");
        CommonMethods::setProjectAbsolutePath(root);
        port = freeLoopbackPort();
        Server::setStallTimeout(30);
    }
    void TearDown() override {
        Client::reset();
        Server::shutdown();
        // Connection threads end once they see the stop flag.
        while (Server::activeConnections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove_all(root);
    }
    void start(Server::Callback cb) {
        ASSERT_EQ(Server::initServer(port, std::move(cb)), Json::array({0, "Socket server start successfully."}));
        ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    }
    std::string root;
    int port = 0;
};

TEST_F(SocketTest, FramingAroundTheBoundariesAndTheLimit) {
    // The request names the size of the reply; the reply carries the size of
    // the request it got.
    start([](const std::string& req, const SocketPeer&) -> Json {
        size_t colon = req.find(':');
        size_t want = std::stoul(req.substr(0, colon));
        std::string head = std::to_string(req.size()) + ":";
        if (want <= head.size()) return head.substr(0, want);
        return head + std::string(want - head.size(), 'r');
    });
    for (size_t reqLen : {8ul, 1023ul, 1024ul, 1025ul, 2048ul, 16383ul, 16384ul, 16385ul, 100000ul}) {
        for (size_t repLen : {12ul, 1023ul, 1024ul, 1025ul, 2048ul, 38904ul, 38911ul}) {
            std::string req = std::to_string(repLen) + ":";
            req += std::string(reqLen - req.size(), 'q');
            Json r = Client::sendMsg(req);
            ASSERT_EQ(r[0], 0) << reqLen << "/" << repLen << " " << r;
            std::string reply = r[1];
            ASSERT_EQ(reply.size(), repLen) << reqLen << "/" << repLen;
            EXPECT_EQ(reply.substr(0, reply.find(':')), std::to_string(reqLen));
        }
    }
    // 38905 bytes framed stay below the limit only up to 38911; a reply of
    // 38912 bytes (38919 framed) is refused with an error object.
    Json big = Client::sendMsg("38912:x");
    EXPECT_EQ(big, Json::array({0, "{\"status\": 500, \"message\": \"Response data is too long.\"}"}));
    // An empty reply travels as the marker alone.
    EXPECT_EQ(Client::sendMsg("0:"), Json::array({0, ""}));
    EXPECT_EQ(olvusocket::frame(std::string(1024, 'a')).size(), 1031u);
    EXPECT_EQ(olvusocket::frame(""), ";;over;");
    EXPECT_EQ(olvusocket::frame(std::string(1025, 'a')).size(), 1025u);
}

TEST_F(SocketTest, ReplyForms) {
    const std::pair<Json, std::string> cases[] = {
        {nullptr, "None"},
        {true, "True"},
        {Json::array({401, "Failed to verify token."}), "[401, 'Failed to verify token.']"},
        {Json::array({0, "it's"}), "[0, \"it's\"]"},
        {Json{{"status", 200}, {"message", "\xc3\xa9"}}, "{\"status\": 200, \"message\": \"\\u00e9\"}"},
        {"plain text", "plain text"},
        {Json::array({1.0, nullptr, false}), "[1.0, None, False]"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(olvusocket::replyText(value), want) << value;
    std::atomic<int> i{0};
    start([&](const std::string&, const SocketPeer&) -> Json { return cases[i++].first; });
    for (const auto& [value, want] : cases) EXPECT_EQ(Client::sendMsg("x"), Json::array({0, want}));
}

TEST_F(SocketTest, RequestRecordWireText) {
    SocketModel m = SocketModel::getSockModel({{"method", "libRESTfulGetInterface"}, {"modelName", "Nic"},
                                               {"item1", "\xc3\xa9"}, {"extra", 1}});
    EXPECT_EQ(m.getSocketInfo(),
              "{\"method\": \"libRESTfulGetInterface\", \"modelName\": \"Nic\", \"requestType\": null, "
              "\"requestData\": null, \"needList\": false, \"item1\": \"\\u00e9\", \"item2\": null, \"item3\": null, "
              "\"item4\": null, \"func\": null, \"requestToken\": null}");
}

TEST_F(SocketTest, FailuresReachTheClientAsErrorsAndTheServerLivesOn) {
    start([](const std::string& req, const SocketPeer&) -> Json {
        if (req == "throw") throw std::runtime_error("boom");
        return "ok";
    });
    EXPECT_EQ(Client::sendMsg("throw"), Json::array({0, "{\"status\": 500, \"message\": \"Deal request failed.\"}"}));
    EXPECT_EQ(Client::sendMsg("again"), Json::array({0, "ok"}));
    // A request larger than 1 MiB is refused; the connection serves on.
    for (size_t len : {Server::maxRequestLen + 1, Server::maxRequestLen + 1024, 3 * Server::maxRequestLen}) {
        EXPECT_EQ(Client::sendMsg(std::string(len, 'z')),
                  Json::array({0, "{\"status\": 400, \"message\": \"Request data is too long.\"}"}));
    }
    EXPECT_EQ(Client::sendMsg(std::string(Server::maxRequestLen, 'z')), Json::array({0, "ok"}));
    EXPECT_EQ(Client::sendMsg("after"), Json::array({0, "ok"}));
}

// About 100,000 nested objects, as a whole request and as the data of a
// request with the token: each is refused with the engine's error answer and
// the server serves on.
TEST_F(SocketTest, DeeplyNestedJsonIsRefusedAndTheServerServesOn) {
    auto ctx = std::make_shared<AgentContext>();
    AgentContext::install(ctx);
    struct Uninstall {
        ~Uninstall() { AgentContext::install(nullptr); }
    } uninstall;
    BaseLibAdapter::setOLVUToken("agent-token");
    ctx->OlvuClassPath["Nic"] = Json{{"class", "lib.Linux.nic.Nic.Nic"}};
    start(LibAdapter::libSocketCallFunction);
    const size_t depth = 100000;
    std::string deep;
    for (size_t i = 0; i < depth; ++i) deep += "{\"a\":";
    deep += "1" + std::string(depth, '}');
    EXPECT_EQ(Client::sendMsg(deep),
              Json::array({0, "{\"status\": 400, \"message\": \"Request data is invalid.\"}"}));
    std::string lists = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(Client::sendMsg(lists),
              Json::array({0, "{\"status\": 400, \"message\": \"Request data is invalid.\"}"}));
    std::string post = SocketModel::getSockModel({{"method", "libRESTfulInterface"},
                                                  {"modelName", "Nic"},
                                                  {"requestType", "POST"},
                                                  {"requestData", deep},
                                                  {"item1", "eth0"},
                                                  {"requestToken", "agent-token"}})
                           .getSocketInfo();
    EXPECT_EQ(Client::sendMsg(post),
              Json::array({0, "{\"status\": 400, \"message\": \"Request data is not json.\"}"}));
    // Within the limit the same shape is still a request.
    std::string heartbeat =
        SocketModel::getSockModel({{"method", "socketHeartBeat"}, {"requestToken", "agent-token"}}).getSocketInfo();
    Json alive = Client::sendMsg(heartbeat);
    ASSERT_EQ(alive[0], 0);
    EXPECT_NE(alive[1].get<std::string>().find("exceptionCnt"), std::string::npos) << alive;
}

TEST_F(SocketTest, StalledAndSilentPeersAreDroppedWithoutBlockingOthers) {
    Server::setStallTimeout(1);
    start([](const std::string&, const SocketPeer&) -> Json { return "ok"; });
    RawConn silent;  // no handshake at all
    ASSERT_TRUE(silent.open(port, false));
    RawConn stalled;  // 1024 bytes, then nothing: the message never ends
    ASSERT_TRUE(stalled.open(port));
    std::string part(1024, 'a');
    ASSERT_EQ(SSL_write(stalled.ssl, part.data(), static_cast<int>(part.size())), 1024);
    EXPECT_EQ(Client::sendMsg("meanwhile"), Json::array({0, "ok"}));
    char buf[16];
    EXPECT_LE(SSL_read(stalled.ssl, buf, sizeof buf), 0);  // dropped by the server
    EXPECT_EQ(recv(silent.fd, buf, sizeof buf, 0), 0);
    EXPECT_EQ(Client::sendMsg("still"), Json::array({0, "ok"}));
}

// A connection that sends no complete request soon after its handshake is
// closed, silent or stalled in the middle of a message; others are served.
TEST_F(SocketTest, ConnectionsWithoutACompleteRequestAreClosedAtTheDeadline) {
    Server::setRequestDeadline(1);
    struct Restore {
        ~Restore() { Server::setRequestDeadline(5); }
    } restore;
    start([](const std::string&, const SocketPeer&) -> Json { return "ok"; });
    RawConn idle;
    ASSERT_TRUE(idle.open(port));
    RawConn partial;
    ASSERT_TRUE(partial.open(port));
    std::string part(1024, 'a');
    ASSERT_EQ(SSL_write(partial.ssl, part.data(), static_cast<int>(part.size())), 1024);
    for (int fd : {idle.fd, partial.fd}) {
        timeval tv {8, 0};  // a connection left open shows as a read time-out
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto began = std::chrono::steady_clock::now();
    char buf[16];
    EXPECT_LE(SSL_read(idle.ssl, buf, sizeof buf), 0);
    EXPECT_LE(SSL_read(partial.ssl, buf, sizeof buf), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));  // not the 30 s stall time
    EXPECT_EQ(Client::sendMsg("served"), Json::array({0, "ok"}));
}

TEST_F(SocketTest, ConnectionsBeyondTheCapAreRefused) {
    // The hogs send nothing: keep them past the request deadline while the
    // cap fills (slow under the sanitizers).
    Server::setRequestDeadline(120);
    struct Restore {
        ~Restore() { Server::setRequestDeadline(5); }
    } restore;
    start([](const std::string&, const SocketPeer&) -> Json { return "ok"; });
    EXPECT_EQ(Client::sendMsg("first"), Json::array({0, "ok"}));  // one connection in use
    std::vector<std::unique_ptr<RawConn>> hogs;
    for (int i = 0; i < Server::maxConnections - 1; ++i) {
        hogs.push_back(std::make_unique<RawConn>());
        ASSERT_TRUE(hogs.back()->open(port));
    }
    while (Server::activeConnections() < Server::maxConnections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RawConn extra;
    EXPECT_FALSE(extra.open(port));
    EXPECT_EQ(Client::sendMsg("still served"), Json::array({0, "ok"}));
    hogs.clear();
    while (Server::activeConnections() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RawConn later;
    EXPECT_TRUE(later.open(port));
}

TEST_F(SocketTest, ClientErrors) {
    EXPECT_EQ(Client::initClient(80), Json::array({1, "Socket port must between 1024 and 65535."}));
    EXPECT_EQ(Client::initClient(port), Json::array({1, "Failed to generate socket certification."}));
    EXPECT_EQ(Server::initServer("x", [](const std::string&, const SocketPeer&) { return Json(); }),
              Json::array({1, "Port is invalid."}));
    EXPECT_EQ(Server::initServer(port, nullptr), Json::array({1, "Function is invalid."}));
    start([](const std::string&, const SocketPeer&) -> Json { return "ok"; });
    Server::shutdown();
    Client::closeClient();
    Json r = Client::sendMsg("x");
    EXPECT_EQ(r[0], ECONNREFUSED);
    EXPECT_EQ(r[1], "Connect server failed.");
}

TEST_F(SocketTest, PortInUseIsReported) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 1);
    Json r = Server::initServer(port, [](const std::string&, const SocketPeer&) { return Json(); });
    close(fd);
    EXPECT_EQ(r[0], EADDRINUSE);
    EXPECT_EQ(r[1].get<std::string>().rfind("Socket server start failed. ", 0), 0u) << r;
}

TEST_F(SocketTest, NewCertificateAtEveryStartAndKeyRemoved) {
    start([](const std::string&, const SocketPeer&) -> Json { return "ok"; });
    std::string dir = CommonMethods::certDir("socket");
    EXPECT_TRUE(fs::exists(dir + "/socket.crt"));
    EXPECT_FALSE(fs::exists(dir + "/socket.key"));
    EXPECT_EQ(Client::sendMsg("x"), Json::array({0, "ok"}));
    // A restart makes a new pair; a client set up with the old one fails
    // verification and the server records it.
    Server::shutdown();
    ASSERT_EQ(Server::initServer(port, [](const std::string&, const SocketPeer&) -> Json { return "ok"; })[0], 0);
    Client::closeClient();
    EXPECT_EQ(Client::sendMsg("x"), Json::array({404, "Certificate Error."}));
    while (!Server::getOLVUCertificateError()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(BaseLibAdapter::socketHeartBeat()["certificateStatus"].get<bool>());
    ASSERT_EQ(Client::initClient(port)[0], 0);
    EXPECT_EQ(Client::sendMsg("x"), Json::array({0, "ok"}));
}

TEST_F(SocketTest, ConnectionClosedWithoutReplyIsAFailure) {
    // A server that reads the request and closes without answering.
    auto [crt, key] = CommonMethods::generateCA(CommonMethods::certDir("socket"), "socket");
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(sctx, crt.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(lfd, 1);
    std::thread srv([&] {
        int fd = accept(lfd, nullptr, nullptr);
        SSL* s = SSL_new(sctx);
        SSL_set_fd(s, fd);
        if (SSL_accept(s) == 1) {
            char buf[64];
            SSL_read(s, buf, sizeof buf);
            SSL_shutdown(s);
        }
        SSL_free(s);
        close(fd);
    });
    ASSERT_EQ(Client::initClient(port)[0], 0);
    EXPECT_EQ(Client::sendMsg("hello"), Json::array({400, "Send message failed."}));
    srv.join();
    close(lfd);
    SSL_CTX_free(sctx);
}

// Many request threads share the client's connections: each gets its own
// reply.
TEST_F(SocketTest, ThreadsOfOneClientEachGetTheirReply) {
    start([](const std::string& req, const SocketPeer&) -> Json { return "re:" + req; });
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int t = 0; t < 16; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string msg = std::to_string(t) + "-" + std::to_string(i);
                if (Client::sendMsg(msg) == Json::array({0, "re:" + msg})) good++;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 320);
}

// The same with requests of every size, and with every third one answered
// only after a pause.
TEST_F(SocketTest, ThreadsOfOneClientEachGetTheirReplyWhateverTheRequestSize) {
    start([](const std::string& req, const SocketPeer&) -> Json {
        if (req.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::to_string(req.size()) + ":" + req.substr(0, 12);
    });
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int t = 0; t < 12; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::string msg = (i % 3 == 0 ? "slow" : "fast") + std::to_string(t % 10) + "-" + std::to_string(i % 10);
                if (t % 4 == 1) msg += std::string(20000 + 1024 * i, 'x');
                if (t % 4 == 2) msg += std::string(1024 - msg.size(), 'y');  // framed with the marker
                if (Client::sendMsg(msg) == Json::array({0, std::to_string(msg.size()) + ":" + msg.substr(0, 12)}))
                    good++;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 180);
}

// A cheap read among slow ones: it gets its reply as soon as its own
// exchange ends, not after those of the senders that came after it. The
// slow exchanges here end only once the cheap read's caller has its reply
// (or after a second, when it never comes), so that the count of them ended
// before it shows who waited for whom.
TEST_F(SocketTest, AReplyGoesBackAsSoonAsItsExchangeEnds) {
    std::mutex m;
    std::condition_variable cv;
    bool cheapInServer = false, cheapReturned = false, cheapMayEnd = false;
    int slowEnded = 0;
    start([&](const std::string& req, const SocketPeer&) -> Json {
        std::unique_lock<std::mutex> l(m);
        if (req == "cheap") {
            cheapInServer = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(10), [&] { return cheapMayEnd; });
            return "cheap done";
        }
        cv.wait_for(l, std::chrono::seconds(1), [&] { return cheapReturned; });
        ++slowEnded;
        return "slow done";
    });
    Json cheapReply;
    int slowEndedBeforeCheap = -1;
    std::thread cheap([&] {
        cheapReply = Client::sendMsg("cheap");
        std::lock_guard<std::mutex> l(m);
        cheapReturned = true;
        slowEndedBeforeCheap = slowEnded;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return cheapInServer; }));
    }
    // Eight slow reads queue behind the cheap one while the monitor is at it.
    std::vector<std::thread> slow;
    std::atomic<int> slowGood{0};
    for (int i = 0; i < 8; ++i)
        slow.emplace_back([&] {
            if (Client::sendMsg("slow") == Json::array({0, "slow done"})) slowGood++;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> l(m);
        cheapMayEnd = true;
        cv.notify_all();
    }
    cheap.join();
    for (auto& t : slow) t.join();
    EXPECT_EQ(cheapReply, Json::array({0, "cheap done"}));
    EXPECT_EQ(slowEndedBeforeCheap, 0);
    EXPECT_EQ(slowGood.load(), 8);
}

// A request that the server holds (as one that waits on the BMC) holds up
// no other sender: while it is held, other requests are answered, however
// many are held at once (each has a connection of its own). Given back, the
// connections stay open for later requests, up to the client's bound of
// idle ones; the others are closed.
TEST_F(SocketTest, AHeldRequestHoldsUpNoOtherSender) {
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    start([&](const std::string& req, const SocketPeer&) -> Json {
        if (req != "held") return "ok";
        std::unique_lock<std::mutex> l(m);
        ++held;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
        --held;
        cv.notify_all();
        return "held done";
    });
    std::vector<std::thread> holders;
    auto letGo = [&] {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    };
    // Whatever fails, the held requests end and their threads are joined.
    struct Joiner {
        std::function<void()> letGo;
        std::vector<std::thread>& threads;
        ~Joiner() {
            letGo();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{letGo, holders};
    std::atomic<int> heldGood{0};
    auto hold = [&] {
        holders.emplace_back([&] {
            if (Client::sendMsg("held") == Json::array({0, "held done"})) heldGood++;
        });
    };
    auto heldNow = [&](int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return held == n; });
    };
    auto answeredWhileHeld = [&](int n) {
        EXPECT_EQ(Client::sendMsg("meanwhile"), Json::array({0, "ok"}));
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(held, n) << "answered only after the held requests";
    };
    hold();
    ASSERT_TRUE(heldNow(1));
    answeredWhileHeld(1);
    // More held at once than the client keeps idle.
    const int many = Client::maxIdleConnections + 4;
    for (int i = 1; i < many; ++i) hold();
    ASSERT_TRUE(heldNow(many));
    answeredWhileHeld(many);
    letGo();
    for (auto& t : holders) t.join();
    EXPECT_EQ(heldGood.load(), many);
    // The idle ones are kept, the rest closed: the server's connection
    // threads end with them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Server::activeConnections() > Client::maxIdleConnections && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Server::activeConnections(), Client::maxIdleConnections);
    EXPECT_EQ(Client::sendMsg("again"), Json::array({0, "ok"}));
    EXPECT_EQ(Server::activeConnections(), Client::maxIdleConnections);
}

// ---------------------------------------------------------------------------
// Who is connected: the owner uid of the loopback peer.
// ---------------------------------------------------------------------------

namespace {

// sock_diag switched off for the life of the object.
struct WithoutSockDiag {
    WithoutSockDiag() { olvusocket::setSockDiagEnabled(false); }
    ~WithoutSockDiag() { olvusocket::setSockDiagEnabled(true); }
};

// A connected loopback pair: the accepted end and the client's.
struct LoopbackPair {
    int client = -1, accepted = -1;
    LoopbackPair() {
        uint16_t port = 0;
        int lfd = listenLoopback(&port);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) accepted = accept(lfd, nullptr, nullptr);
        close(lfd);
    }
    ~LoopbackPair() {
        if (client >= 0) close(client);
        if (accepted >= 0) close(accepted);
    }
};

}  // namespace

// An exchange made for a client (clientwatch::ForClient, as the Redfish
// process arms it for a read) whose client hangs up, closes its sending
// side or resets the connection while the server holds the request: the
// exchange gives up at once, and its connection, whose reply is still to
// come, is closed rather than kept for a later exchange. One for a client
// that has gone already is not sent at all; one for a client that stays gets
// its reply.
TEST_F(SocketTest, AnExchangeForAClientThatHasGoneIsGivenUp) {
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    int early = 0;
    bool release = false;
    start([&](const std::string& req, const SocketPeer&) -> Json {
        std::unique_lock<std::mutex> l(m);
        if (req == "early") ++early;
        if (req != "held") return req + " done";
        ++held;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
        --held;
        cv.notify_all();
        return "held done";
    });
    auto letGo = [&] {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    };
    struct Release {
        std::function<void()> letGo;
        ~Release() { letGo(); }
    } releaseAtEnd{letGo};
    const Json failed = Json::array({400, "Send message failed."});
    {
        // A client that stays: its exchanges are answered.
        LoopbackPair stays;
        ASSERT_GE(stays.accepted, 0);
        clientwatch::ForClient forClient(stays.accepted);
        EXPECT_EQ(Client::sendMsg("plain"), Json::array({0, "plain done"}));
    }
    struct Case {
        const char* name;
        std::function<void(int)> hangUp;
    };
    const std::vector<Case> cases = {
        {"closed", [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
        {"half-closed", [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"reset",
         [](int fd) {
             linger l {1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_GE(pair.accepted, 0);
        std::promise<Json> reply;
        auto replied = reply.get_future();
        std::thread sender([&] {
            clientwatch::ForClient forClient(pair.accepted);
            reply.set_value(Client::sendMsg("held"));
        });
        struct Join {
            std::thread& t;
            std::function<void()> letGo;
            ~Join() {
                if (t.joinable()) {
                    letGo();
                    t.join();
                }
            }
        } join{sender, letGo};
        {
            std::unique_lock<std::mutex> l(m);
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held == 1; }));
        }
        c.hangUp(pair.client);
        if (std::string(c.name) == "reset") pair.client = -1;
        ASSERT_EQ(replied.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(replied.get(), failed);
        sender.join();
        {
            std::lock_guard<std::mutex> l(m);
            EXPECT_EQ(held, 1) << "given up only once the server answered";
        }
        // The client has gone: nothing more is sent for it.
        {
            clientwatch::ForClient forClient(pair.accepted);
            EXPECT_EQ(Client::sendMsg("early"), failed);
        }
        letGo();
        {
            std::unique_lock<std::mutex> l(m);
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held == 0; }));
            release = false;
        }
        // No later exchange takes the reply that was given up.
        for (int i = 0; i <= Client::maxIdleConnections; ++i)
            EXPECT_EQ(Client::sendMsg("later"), Json::array({0, "later done"}));
    }
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(early, 0);
}

// The server makes each call for the connection it came on: while the call
// runs, the connection's client is known to it (clientwatch), and once that
// client hangs up (here: a client that gave the request up because its own
// client left), the call can tell and end at once; its slot is free again.
TEST_F(SocketTest, ACallKnowsWhenItsClientHasGone) {
    std::promise<bool> knew;
    auto knewIt = knew.get_future();
    std::atomic<bool> calling{false};
    start([&](const std::string& req, const SocketPeer&) -> Json {
        if (req != "watched") return req + " done";
        calling = true;
        bool sawIt = false;
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (clientwatch::current() >= 0 && std::chrono::steady_clock::now() < due) {
            if ((sawIt = clientwatch::gone())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        knew.set_value(sawIt);
        return "watched done";
    });
    ASSERT_EQ(Client::sendMsg("plain"), Json::array({0, "plain done"}));
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    std::thread sender([&] {
        clientwatch::ForClient forClient(pair.accepted);
        Client::sendMsg("watched");
    });
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!calling && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(calling);
    ::shutdown(pair.client, SHUT_RDWR);
    ASSERT_EQ(knewIt.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_TRUE(knewIt.get()) << "the call did not see its client leave";
    sender.join();
    // Its slot is given back: the server's connections fall to the idle ones.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Server::activeConnections() > 1 && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(Server::activeConnections(), 1);
}

// Without sock_diag the owner comes from /proc/net/tcp: the real table here.
TEST(PeerUid, FoundInProcNetTcpWithoutSockDiag) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    EXPECT_EQ(olvusocket::peerUidOfConnection(pair.accepted), std::optional<uid_t>(geteuid()));
    WithoutSockDiag off;
    EXPECT_EQ(olvusocket::peerUidOfConnection(pair.accepted), std::optional<uid_t>(geteuid()));
}

// A fake /proc/net/tcp: the line of the peer's socket (its local end is the
// peer, its remote end the server) gives the owner; nothing else does.
TEST(PeerUid, ReadFromAFakeProcNetTcp) {
    WithoutSockDiag off;
    TempDir host("olvu-peer-proc");
    HostPath::setRoot(host.str());
    const uint32_t lo = htonl(INADDR_LOOPBACK);  // 0100007F in the table
    const uint32_t lo2 = htonl(0x7F000002);      // 127.0.0.2
    host.write("proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
               "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234        0 101 1\n"
               "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
               "   3: 0200007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  4321        0 103 1\n"
               "   4: garbage line\n"
               "   5: 0100007F:C352 0100007F:1F90 01 00000000:00000000 00:00000000 00000000   x12        0 104 1\n");
    struct Case {
        uint32_t peerAddr;
        uint16_t peerPort;
        std::optional<uid_t> owner;
    } cases[] = {
        {lo, 0xC350, 1234},
        {lo2, 0xC351, 4321},
        {lo, 0xC351, std::nullopt},  // no such socket
        {lo, 0xC352, std::nullopt},  // an owner that is not a number
        {lo, 0x1F90, std::nullopt},  // the listener is not a peer
    };
    for (const auto& c : cases)
        EXPECT_EQ(olvusocket::loopbackPeerUid(c.peerAddr, c.peerPort, lo, 0x1F90), c.owner) << c.peerPort;
    // Without the table nobody can tell.
    std::filesystem::remove(host.file("proc/net/tcp"));
    EXPECT_EQ(olvusocket::loopbackPeerUid(lo, 0xC350, lo, 0x1F90), std::nullopt);
    HostPath::setRoot("/");
}

// Child role: set up the client as root (as the Redfish process does), drop
// to the given uid, send one request and print the answer. The role ends as
// a test does, so that its exit code tells the parent whether it passed and
// the sanitizers' end-of-process checks run.
TEST(SocketChildRole, SendAsUser) {
    const char* spec = std::getenv("OLVU_SOCKET_CHILD");
    if (!spec) GTEST_SKIP() << "runs only as the child of the peer-identity tests";
    CommonMethods::setProjectAbsolutePath(std::getenv("OLVU_SOCKET_ROOT"));
    int port = std::atoi(std::getenv("OLVU_SOCKET_PORT"));
    uid_t uid = static_cast<uid_t>(std::atol(spec));
    Json init = Client::initClient(port);
    ASSERT_EQ(init[0], 0) << text::jsonDumps(init);
    if (uid != 0) {
        passwd* pw = getpwuid(uid);
        ASSERT_TRUE(pw && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(uid) == 0)
            << "cannot become uid " << uid;
    }
    Json r = Client::sendMsg(std::getenv("OLVU_SOCKET_REQUEST"));
    std::printf("%s\n", text::jsonDumps(r).c_str());
    std::fflush(stdout);
    Client::reset();
}

// Child role of the slot test: as OLVU_SOCKET_HOLD's uid, opens its count of
// raw connections, prints how many the server kept, then holds them until
// its standard input ends. Started through exec, never a bare fork of this
// threaded process (a fork would inherit locks held by other threads).
TEST(SocketChildRole, HoldAsUser) {
    const char* spec = std::getenv("OLVU_SOCKET_HOLD");
    if (!spec) GTEST_SKIP() << "runs only as the child of the slot test";
    int port = std::atoi(std::getenv("OLVU_SOCKET_PORT"));
    uid_t uid = static_cast<uid_t>(std::atol(spec));
    int want = std::atoi(std::strchr(spec, ':') ? std::strchr(spec, ':') + 1 : "0");
    ASSERT_TRUE(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) << "cannot become uid " << uid;
    std::vector<std::unique_ptr<RawConn>> held;
    int ok = 0;
    for (int i = 0; i < want; ++i) {
        held.push_back(std::make_unique<RawConn>());
        ok += held.back()->open(port) ? 1 : 0;
    }
    std::printf("held %d\n", ok);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

namespace {

// The environment of a child role: its own settings, and the sanitizer
// settings of this run (its reports go where this process's go).
std::vector<std::string> childEnvironment(std::vector<std::string> own) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) own.push_back(std::string(name) + "=" + v);
    return own;
}

// This program as the child role `role`, with its argument and environment
// lists made before the fork: the child of this threaded test calls nothing
// that may wait on a lock another thread held at the fork (the allocator's).
struct RoleExec {
    RoleExec(const char* role, const std::vector<std::string>& env)
        : text(childEnvironment(env)), filter(std::string("--gtest_filter=SocketChildRole.") + role) {
        for (auto& v : text) envp.push_back(v.data());
        envp.push_back(nullptr);
        argv[0] = self;
        argv[1] = filter.data();
        argv[2] = nullptr;
    }
    // In the forked child: does not return.
    [[noreturn]] void exec() {
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    std::vector<std::string> text;
    std::vector<char*> envp;
    std::string filter;
    char self[15] = "/proc/self/exe";
    char* argv[3];
};

// Runs the child role as `uid` and returns its printed answer.
std::string runChild(uid_t uid, const std::string& root, int port, const std::string& request) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    RoleExec role("SendAsUser", {"OLVU_SOCKET_CHILD=" + std::to_string(uid), "OLVU_SOCKET_ROOT=" + root,
                                 "OLVU_SOCKET_PORT=" + std::to_string(port), "OLVU_SOCKET_REQUEST=" + request});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        role.exec();
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The role passed as a test (a failed assertion or a sanitizer's report
    // ends it otherwise).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child role as uid " << uid << ":\n" << out;
    // The child prints gtest's banner lines too: keep the line with the answer.
    size_t at = out.find("[0, ");
    if (at == std::string::npos) at = out.find("[");
    std::string line = at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    return line;
}

}  // namespace

class PeerIdentity : public SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a second uid";
        const passwd* u = testAccount(kSocketTestUser);
        if (!u) GTEST_SKIP() << "cannot create the test user " << kSocketTestUser;
        testUid = u->pw_uid;
        testUser = u->pw_name;
        ctx = std::make_shared<AgentContext>();
        AgentContext::install(ctx);
        BaseLibAdapter::setOLVUToken("agent-token");
        ASSERT_EQ(Server::initServer(port, LibAdapter::libSocketCallFunction)[0], 0);
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        SocketTest::TearDown();
        AgentContext::install(nullptr);
    }
    void serviceUserIs(const std::string& name) {
        std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_user=" << name << "\n";
    }
    // As `uid`, opens `want` connections and holds them; while they are
    // held, root is served. The count the server kept.
    int holdAs(uid_t uid, int want) {
        int report[2], release[2];
        if (pipe(report) != 0 || pipe(release) != 0) return -1;
        RoleExec role("HoldAsUser", {"OLVU_SOCKET_HOLD=" + std::to_string(uid) + ":" + std::to_string(want),
                                     "OLVU_SOCKET_PORT=" + std::to_string(port)});
        pid_t pid = fork();
        if (pid == 0) {
            dup2(report[1], 1);
            dup2(release[0], 0);
            for (int fd : {report[0], report[1], release[0], release[1]}) close(fd);
            role.exec();
        }
        close(report[1]);
        close(release[0]);
        // The child's count, in the line it prints after gtest's banner.
        std::string out;
        char buf[512];
        ssize_t n;
        while (out.find("held ") == std::string::npos || out.find('\n', out.find("held ")) == std::string::npos) {
            pollfd p{report[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0 || (n = read(report[0], buf, sizeof buf)) <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(report[0]);
        const size_t at = out.find("held ");
        int got = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
        // Root is served while the child holds its connections.
        EXPECT_NE(runChild(0, root, port, SocketModel::getSockModel({{"method", "socketHeartBeat"}}).getSocketInfo())
                      .find("exceptionCnt"),
                  std::string::npos);
        close(release[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child role as uid " << uid << ":\n" << out;
        return got;
    }
    std::shared_ptr<AgentContext> ctx;
    uid_t testUid = 0;
    std::string testUser;
};

TEST_F(PeerIdentity, LoopbackPeerUidIsFound) {
    std::atomic<int> seen{-1};
    Server::shutdown();
    ASSERT_EQ(Server::initServer(port, [&](const std::string&, const SocketPeer& p) -> Json {
                  seen = p.uid ? static_cast<int>(*p.uid) : -2;
                  return "ok";
              })[0], 0);
    EXPECT_EQ(runChild(testUid, root, port, "x"), "[0, \"ok\"]");
    EXPECT_EQ(seen.load(), static_cast<int>(testUid));
    EXPECT_EQ(runChild(0, root, port, "x"), "[0, \"ok\"]");
    EXPECT_EQ(seen.load(), 0);
}

// The same without sock_diag: the owner comes from /proc/net/tcp and the
// rule holds as before.
TEST_F(PeerIdentity, TokenFreeMethodsFollowTheRuleWithoutSockDiag) {
    WithoutSockDiag off;
    std::string heartbeat = SocketModel::getSockModel({{"method", "socketHeartBeat"}}).getSocketInfo();
    std::string asRoot = runChild(0, root, port, heartbeat);
    EXPECT_NE(asRoot.find("exceptionCnt"), std::string::npos) << asRoot;
    EXPECT_EQ(runChild(testUid, root, port, heartbeat), "[0, \"[401, 'Failed to verify token.']\"]");
    serviceUserIs(testUser);
    EXPECT_NE(runChild(testUid, root, port, heartbeat).find("exceptionCnt"), std::string::npos);
}

// Another local user holds at most its share of the slots; root is served
// all the while, and the service user is not held to the share.
TEST_F(PeerIdentity, OtherUsersHoldOnlyTheirShareOfSlots) {
    EXPECT_EQ(holdAs(testUid, 20), Server::maxConnectionsPerUser);
    serviceUserIs(testUser);
    EXPECT_EQ(holdAs(testUid, 20), 20);
}

// The service user (the Redfish process, whose abandoned requests may still
// be served) holds everything but root's reserve: root is served while it
// holds all it can.
TEST_F(PeerIdentity, RootKeepsItsReserveWhateverTheServiceUserHolds) {
    serviceUserIs(testUser);
    // Each connection is kept until the holder lets go, however long its
    // handshakes take together.
    Server::setRequestDeadline(600);
    struct Restore {
        ~Restore() { Server::setRequestDeadline(5); }
    } restore;
    EXPECT_EQ(holdAs(testUid, Server::maxConnections), Server::maxConnections - Server::rootConnections);
}

TEST_F(PeerIdentity, TokenFreeMethodsOnlyForRootAndTheServiceUser) {
    std::string heartbeat = SocketModel::getSockModel({{"method", "socketHeartBeat"}}).getSocketInfo();
    const std::string refused = "[0, \"[401, 'Failed to verify token.']\"]";
    std::string asRoot = runChild(0, root, port, heartbeat);
    EXPECT_NE(asRoot.find("exceptionCnt"), std::string::npos) << asRoot;
    EXPECT_EQ(runChild(testUid, root, port, heartbeat), refused);
    // With the token the same user passes.
    std::string withToken =
        SocketModel::getSockModel({{"method", "socketHeartBeat"}, {"requestToken", "agent-token"}}).getSocketInfo();
    EXPECT_NE(runChild(testUid, root, port, withToken).find("exceptionCnt"), std::string::npos);
    // The service user passes without it.
    serviceUserIs(testUser);
    EXPECT_NE(runChild(testUid, root, port, heartbeat).find("exceptionCnt"), std::string::npos);
    // And the OAM reload request without a token follows the same rule.
    serviceUserIs("someone-else");
    std::string oam = SocketModel::getSockModel({{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"},
                                                 {"requestType", "PATCH"}, {"requestData", "{}"}})
                          .getSocketInfo();
    EXPECT_EQ(runChild(testUid, root, port, oam), refused);
    EXPECT_NE(runChild(0, root, port, oam), refused);
}

// The reads of one message, as the TLS reader hands them over.
TEST(SocketFraming, ReadsMakeOneMessage) {
    const std::string full(FramedMessage::READ_SIZE, 'a');
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        size_t bound;
        std::optional<std::string> message;  // none: still open after the reads
        bool tooLong;
    } cases[] = {
        {"short read ends it", {"{}"}, 0, std::string("{}"), false},
        {"full reads go on", {full, full}, 0, std::nullopt, false},
        {"marker after a full read", {full, ";;over;"}, 0, full, false},
        {"a short read ending in the marker loses it", {"x;;over;"}, 0, std::string("x"), false},
        {"exactly the bound", {"abcd"}, 4, std::string("abcd"), false},
        {"past the bound", {"abcde"}, 4, std::nullopt, true},
        {"long message dropped to its end", {full, full, "x"}, 100, std::nullopt, true},
    };
    for (const auto& c : cases) {
        FramedMessage m(c.bound);
        std::optional<std::string> got;
        bool tooLong = false;
        try {
            for (const auto& r : c.reads) got = m.add(r.data(), r.size());
        } catch (const std::length_error&) {
            tooLong = true;
        }
        EXPECT_EQ(tooLong, c.tooLong) << c.what;
        EXPECT_EQ(got, c.message) << c.what;
    }
    FramedMessage none;
    EXPECT_FALSE(none.closed());
    FramedMessage cut;
    EXPECT_FALSE(cut.add(full.data(), full.size()));
    EXPECT_EQ(cut.closed(), full);
}

// Over IPv6 as over IPv4, with sock_diag and from /proc/net/tcp6; an IPv4
// client of a socket that listens on IPv6 is looked up as IPv4.
TEST(PeerUid, FoundForIPv6Connections) {
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t len = sizeof any;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(lfd, 4) != 0) {
        close(lfd);
        GTEST_SKIP() << "no IPv6 on this host";
    }
    getsockname(lfd, reinterpret_cast<sockaddr*>(&any), &len);
    auto connectFrom = [&](bool v6) {
        int c = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r = -1;
        if (v6) {
            sockaddr_in6 a {};
            a.sin6_family = AF_INET6;
            a.sin6_port = any.sin6_port;
            a.sin6_addr = in6addr_loopback;
            r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = any.sin6_port;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        return std::make_pair(c, r == 0 ? accept(lfd, nullptr, nullptr) : -1);
    };
    for (bool v6 : {true, false}) {
        auto [client, accepted] = connectFrom(v6);
        ASSERT_GE(accepted, 0) << v6;
        EXPECT_EQ(olvusocket::peerUidOfConnection(accepted), std::optional<uid_t>(geteuid())) << v6;
        {
            WithoutSockDiag noDiag;
            EXPECT_EQ(olvusocket::peerUidOfConnection(accepted), std::optional<uid_t>(geteuid())) << v6;
        }
        close(accepted);
        close(client);
    }
    close(lfd);
}

// sock_diag alone tells the owner of an IPv4 peer whatever the family of
// its socket (an IPv6 socket connected to a v4-mapped address of the IPv4
// listener, from an address of 127/8 it chose); the tables of /proc, empty
// here, are not needed. A peer that closed its socket before it was taken
// has no owner any more.
TEST(PeerUid, FoundBySockDiagForIPv4AndV4MappedSockets) {
    TempDir host("olvu-peer-noproc");
    HostPath::setRoot(host.str());
    uint16_t port = 0;
    int lfd = listenLoopback(&port);
    ASSERT_GE(lfd, 0);
    struct Case {
        const char* what;
        int family;
        const char* source;
        bool closeFirst;
        bool found;
    } cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", false, true},
        {"IPv4 from another address", AF_INET, "127.0.0.5", false, true},
        {"v4-mapped", AF_INET6, "::ffff:127.0.0.1", false, true},
        {"v4-mapped from another address", AF_INET6, "::ffff:127.6.7.8", false, true},
        {"IPv4, closed", AF_INET, "127.0.0.1", true, false},
        {"v4-mapped, closed", AF_INET6, "::ffff:127.0.0.1", true, false},
    };
    for (const auto& c : cases) {
        int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage src {}, dst {};
        socklen_t len;
        if (c.family == AF_INET6) {
            auto& s6 = reinterpret_cast<sockaddr_in6&>(src);
            auto& d6 = reinterpret_cast<sockaddr_in6&>(dst);
            s6.sin6_family = d6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.source, &s6.sin6_addr);
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &d6.sin6_addr);
            d6.sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        } else {
            auto& s4 = reinterpret_cast<sockaddr_in&>(src);
            auto& d4 = reinterpret_cast<sockaddr_in&>(dst);
            s4.sin_family = d4.sin_family = AF_INET;
            inet_pton(AF_INET, c.source, &s4.sin_addr);
            d4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            d4.sin_port = htons(port);
            len = sizeof(sockaddr_in);
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), len), 0) << c.what;
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), len), 0) << c.what;
        if (c.closeFirst) close(fd);
        int accepted = accept(lfd, nullptr, nullptr);
        ASSERT_GE(accepted, 0) << c.what;
        const std::optional<uid_t> want = c.found ? std::optional<uid_t>(geteuid()) : std::nullopt;
        EXPECT_EQ(olvusocket::peerUidOfConnection(accepted), want) << c.what;
        EXPECT_EQ(olvusocket::peerUidOfConnection(accepted, olvusocket::Tables::Never), want) << c.what;
        close(accepted);
        if (!c.closeFirst) close(fd);
    }
    close(lfd);
    HostPath::setRoot("/");
}
