/*
 * Runs the simulated BMC as a whole and talks to it as its peers do: over HTTPS, over the control
 * socket, as a client of an agent's Redfish service and through the FUSE link device. The HTTPS
 * tests share a fixture that starts a BMC without devices in a temporary directory and takes a
 * login token from its frame server, whose tokens the HTTPS side accepts. Effects are checked in
 * the responses, in the recorder and through the BMC's accessors. The device test starts a BMC of
 * its own, because it needs a mount and is skipped where that is not possible.
 */
#include "sim/bmc/SimBmc.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/common/RedfishClient/RedfishClient.h"

namespace {

using sim::bmc::Bytes;
using sim::bmc::HttpFault;
using sim::bmc::SimBmc;
using sim::bmc::SimBmcOptions;
namespace pi = productInfo;

// mkdtemp() writes the final name into its argument, so the template has to be a writable array.
// An empty result means that it failed.
std::string makeTempDir() {
  char tmpl[] = "/tmp/sim_bmc_XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

class simBmcHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    SimBmcOptions o;
    o.workDir = dir_;
    // Without a mount, these tests also run where FUSE is not available.
    o.mountDevices = false;
    o.controlSocket = dir_ + "/control.sock";
    bmc_ = std::make_unique<SimBmc>(o);
    std::string err;
    ASSERT_TRUE(bmc_->start(&err)) << err;
    token_ = bmc_->frames().issueToken();
  }
  void TearDown() override {
    // The BMC has to be gone before its directory is, since its certificates and control socket
    // are in there.
    bmc_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A client that verifies the BMC's certificate against the test CA.
  std::unique_ptr<httplib::SSLClient> client() {
    // The port is read from the running BMC, so the client can be made only after start() has
    // succeeded.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", bmc_->httpsPort());
    c->set_ca_cert_path(bmc_->caFile().c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }
  httplib::Headers auth(const std::string& token) { return {{"X-Auth-Token", token}}; }

  std::string dir_;
  std::unique_ptr<SimBmc> bmc_;
  std::string token_;
};

TEST_F(simBmcHttps, TokenIsChecked) {
  auto c = client();
  auto r = c->Get("/redfish/v1");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);  // the service root is open
  struct Case {
    std::string token;
    int status;
  };
  // The 32 letters have the length of a real token, yet only the token that the frame server
  // issued is accepted.
  for (const auto& tc : std::vector<Case>{{"", 401}, {"not-a-token", 401}, {std::string(32, 'a'), 401}, {token_, 200}}) {
    SCOPED_TRACE(tc.token);
    // The empty token stands for a request without the header, not for a header with an empty
    // value.
    auto res = tc.token.empty() ? c->Get("/redfish/v1/Systems") : c->Get("/redfish/v1/Systems", auth(tc.token));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
  }
  auto res = c->Get("/redfish/v1/Systems/", auth(token_));  // trailing "/" alike
  ASSERT_TRUE(res);
  Json doc = Json::parse(res->body);
  EXPECT_EQ(doc["Members"][0]["@odata.id"], "/redfish/v1/Systems/1");
  // With a valid token an unknown path gives 404, and the body is still a Redfish error document.
  res = c->Get("/redfish/v1/Nothing", auth(token_));
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(Json::parse(res->body)["error"].contains("@Message.ExtendedInfo"));
}

TEST_F(simBmcHttps, SubscriptionsLifecycle) {
  auto c = client();
  const std::string coll = "/redfish/v1/EventService/Subscriptions";
  Json body = {{"Destination", "https://127.0.0.1:8090/redfish/v1/Sms/1/EventService/EventReceiver"},
               {"EventTypes", {"ResourceUpdated"}},
               {"HttpHeaders", {{"X-Auth-Token", "sub-token"}}},
               {"OriginResources", Json::array({{{"@odata.id", "/redfish/v1/Systems/1"}}})}};
  auto r = c->Post(coll.c_str(), auth(token_), body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->get_header_value("Location"), coll + "/1");
  r = c->Post(coll.c_str(), auth(token_), body.dump(), "application/json");
  EXPECT_EQ(r->status, 409);  // the same destination again
  r = c->Post(coll.c_str(), auth(token_), "{not json", "application/json");
  EXPECT_EQ(r->status, 400);
  r = c->Get(coll.c_str(), auth(token_));
  Json list = Json::parse(r->body);
  // The repeated and the malformed request have left nothing behind, so the count is still 1.
  EXPECT_EQ(list["Members@odata.count"], 1);
  EXPECT_EQ(list["Members"][0]["@odata.id"], coll + "/1");
  r = c->Get((coll + "/1").c_str(), auth(token_));
  EXPECT_EQ(Json::parse(r->body)["Destination"], body["Destination"]);
  // The BMC keeps the header given with the subscription, because it sends that token along when
  // it posts events to the destination.
  EXPECT_EQ(bmc_->subscriptions()["1"]["HttpHeaders"]["X-Auth-Token"], "sub-token");
  r = c->Delete((coll + "/1").c_str(), auth(token_));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c->Get((coll + "/1").c_str(), auth(token_))->status, 404);
  // An id that is not a number is answered like one that does not exist.
  EXPECT_EQ(c->Get((coll + "/x").c_str(), auth(token_))->status, 404);
}

TEST_F(simBmcHttps, UrlWhiteList) {
  auto c = client();
  // As the agent writes it: printed list form, every backslash doubled.
  std::string body =
      "['^/redfish/v1/Sms/1/UpdateService(?!(.*(/\\\\.).*|.*(/%2e).*)).*$', "
      "'^/redfish/v1/Sms/1/TaskService(?!(.*(/\\\\.).*|.*(/%2e).*)).*$']";
  auto r = c->Post("/redfish/v1/Sms/1/URIWhiteList", auth(token_), body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  Json wl = bmc_->whiteList();
  EXPECT_EQ(wl["path"], "/redfish/v1/Sms/1/URIWhiteList");
  ASSERT_EQ(wl["patterns"].size(), 2u);
  EXPECT_EQ(wl["patterns"][0], "^/redfish/v1/Sms/1/UpdateService(?!(.*(/\\.).*|.*(/%2e).*)).*$");
  EXPECT_EQ(c->Post("/redfish/v1/Sms/1/URIWhiteList", auth(token_), "[oops", "text/plain")->status, 400);
  // The body is valid here, so the 401 is due to the missing token alone.
  EXPECT_EQ(c->Post("/redfish/v1/Sms/1/URIWhiteList", body, "text/plain")->status, 401);
}

TEST(simPrintedList, Parse) {
  using sim::bmc::parsePrintedList;
  // An empty list is a valid result without elements, which is different from the missing result
  // for malformed text below.
  EXPECT_EQ(parsePrintedList("[]"), std::vector<std::string>{});
  EXPECT_EQ(parsePrintedList("['a', \"b\"]"), (std::vector<std::string>{"a", "b"}));
  // The parser sees it\'s and x\\y and removes one level of escaping from each.
  EXPECT_EQ(parsePrintedList("['it\\'s', 'x\\\\y']"), (std::vector<std::string>{"it's", "x\\y"}));
  // Each of these breaks one rule: brackets must be there and closed, elements need quotes, and
  // nothing may follow the closing bracket.
  for (const char* bad : {"", "[", "['a'", "['a',]x", "[a]", "['a'] tail", "{'a'}"})
    EXPECT_FALSE(parsePrintedList(bad)) << bad;
}

TEST_F(simBmcHttps, EventSinkNeedsTheSubscriptionToken) {
  auto c = client();
  Json ev = {{"Events", Json::array({{{"EventType", "ResourceAdded"},
                                      {"OriginOfCondition", {{"@odata.id", "/redfish/v1/Sms/1/Systems/1"}}}}})}};
  uint64_t since = bmc_->recorder().lastId();
  // The token that opens the Redfish resources does not open the event sink, which takes the BMC's
  // subscription token instead.
  EXPECT_EQ(c->Post(SimBmc::kEventSinkPath, auth(token_), ev.dump(), "application/json")->status, 401);
  EXPECT_EQ(c->Post(SimBmc::kEventSinkPath, ev.dump(), "application/json")->status, 401);
  auto r = c->Post(SimBmc::kEventSinkPath, auth(bmc_->subscriptionToken()), ev.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto events = bmc_->recorder().list("event", since);
  // Three posts have gone out so far and two were refused, so a refused post leaves no event
  // record.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["body"], ev);
  EXPECT_EQ(c->Post(SimBmc::kEventSinkPath, auth(bmc_->subscriptionToken()), "{", "application/json")->status, 400);
  // Every request is recorded with headers and body.
  auto https = bmc_->recorder().list("https", since);
  // The four requests were answered with 401, 401, 200 and 400, so index 2 is the accepted one.
  // These records hold the body as text, while the event record holds it parsed.
  ASSERT_EQ(https.size(), 4u);
  EXPECT_EQ(https[2]["headers"]["X-Auth-Token"], bmc_->subscriptionToken());
  EXPECT_EQ(https[2]["body"], ev.dump());
  EXPECT_EQ(https[2]["status"], 200);
}

TEST_F(simBmcHttps, HealthEventsResourcesAndFaults) {
  auto c = client();
  Json health = Json::array({{{"Created", "2024-01-01T00:00:00+00:00"},
                              {"Severity", "Critical"},
                              {"EventId", "0x02000009"},
                              {"EventSubject", "CPU1"},
                              {"Message", "CPU1 overheated"}}});
  std::string err;
  // The vendor setting decides under which name the health events appear in the Oem part of the
  // log document, so the check below looks under the brand's name.
  ASSERT_TRUE(bmc_->frames().setState({{"healthEvents", health}, {"vendorIpmi", "brand"}}, &err)) << err;
  auto r = c->Get("/redfish/v1/Systems/1/LogServices/Log1", auth(token_));
  ASSERT_EQ(r->status, 200);
  Json log = Json::parse(r->body);
  EXPECT_EQ(log["Oem"][std::string(pi::kBrandVendorName)]["HealthEvent"], health);

  bmc_->setResource("/redfish/v1/Chassis/1/Drives", {{"Members@odata.count", 0}});
  r = c->Get("/redfish/v1/Chassis/1/Drives", auth(token_));
  EXPECT_EQ(Json::parse(r->body)["Members@odata.count"], 0);

  // The last number is how many requests the fault applies to, here one. A key may start with a
  // method, as here, or be just a path, as in the fault below that catches a POST.
  bmc_->setHttpFault("GET /redfish/v1/Systems", HttpFault{500, "{}", 0, 1});
  EXPECT_EQ(c->Get("/redfish/v1/Systems", auth(token_))->status, 500);
  EXPECT_EQ(c->Get("/redfish/v1/Systems", auth(token_))->status, 200);  // only once
  // A list accepted in the normal way is answered with 201, so the 200 shows that the fault was
  // used.
  bmc_->setHttpFault("/redfish/v1/Sms/1/URIWhiteList", HttpFault{200, "", 0, -1});
  EXPECT_EQ(c->Post("/redfish/v1/Sms/1/URIWhiteList", auth(token_), "[]", "text/plain")->status, 200);
}

// The control channel as the run script uses it: JSON lines on a UNIX socket.
TEST_F(simBmcHttps, ServedCertificateCanBeReplaced) {
  // The key pin of the certificate a new connection is shown.
  auto servedPin = [&] {
    std::string pin;
    TlsPeerCheck check;
    check.keyCheck = [&](const std::string& p) {
      pin = p;
      return true;
    };
    RedfishClient("GET", bmc_->baseUrl() + "/redfish/v1", std::nullopt, {}, 5, check).request();
    return pin;
  };
  // Computes the pin of a certificate file. A file that cannot be read gives "none", which differs
  // from the empty pin of a failed connection, so two failures do not compare as equal.
  auto filePin = [](const std::string& f) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(f.c_str(), "r"), std::fclose);
    std::unique_ptr<X509, void (*)(X509*)> cert(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                                X509_free);
    return cert ? tlsKeyPin(cert.get()) : std::string("none");
  };
  EXPECT_EQ(servedPin(), filePin(bmc_->info()["certFile"].get<std::string>()));

  // A new key from the same CA: still trusted by the CA, but another key.
  Json r = bmc_->control({{"cmd", "rotateCertificate"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(bmc_->servedCertFile(), r["certFile"]);
  EXPECT_EQ(servedPin(), filePin(r["certFile"]));
  // The certificate made at the start is still in its file, which makes it usable for comparison
  // and lets it be served again below.
  EXPECT_NE(servedPin(), filePin(dir_ + "/certs/server.pem"));
  EXPECT_TRUE(client()->Get("/redfish/v1"));

  // Self-signed: the CA no longer vouches for it.
  r = bmc_->control({{"cmd", "rotateCertificate"}, {"selfSigned", true}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(servedPin(), filePin(r["certFile"]));
  // The client checks against the CA file and fails in the handshake, so there is no response at
  // all rather than an error status.
  EXPECT_FALSE(client()->Get("/redfish/v1"));

  // Files given back, and files that do not belong together.
  r = bmc_->control({{"cmd", "serveCertificate"}, {"certFile", dir_ + "/certs/server.pem"},
                     {"keyFile", dir_ + "/certs/server.key"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(servedPin(), filePin(dir_ + "/certs/server.pem"));
  EXPECT_TRUE(client()->Get("/redfish/v1"));
  // The CA's key does not belong to the server's certificate, so the command is refused. The BMC
  // goes on serving the pair it had, as the last request shows.
  r = bmc_->control({{"cmd", "serveCertificate"}, {"certFile", dir_ + "/certs/server.pem"},
                     {"keyFile", dir_ + "/certs/ca.key"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_TRUE(client()->Get("/redfish/v1"));
}

TEST_F(simBmcHttps, ControlChannel) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // strcpy() does not check the size of sun_path, which is 108 bytes on Linux. The path fits
  // because the directory is short: 19 characters plus 13 for the socket's name.
  std::strcpy(addr.sun_path, (dir_ + "/control.sock").c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string pending;
  // Sends one line and returns the next line of the answer as JSON, or a null value if the
  // connection ends. A stream socket keeps no message boundaries, so it reads until a newline is
  // there and leaves what follows it in pending for the next call.
  auto ask = [&](const std::string& line) {
    std::string l = line + "\n";
    // Without MSG_NOSIGNAL, a connection closed by the BMC would end the test program with
    // SIGPIPE.
    EXPECT_EQ(send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    size_t pos;
    while ((pos = pending.find('\n')) == std::string::npos) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return Json();
      pending.append(buf, static_cast<size_t>(n));
    }
    Json j = Json::parse(pending.substr(0, pos));
    pending.erase(0, pos + 1);
    return j;
  };
  Json info = ask(R"({"cmd": "info"})");
  EXPECT_TRUE(info["ok"].get<bool>());
  EXPECT_EQ(info["httpsPort"], bmc_->httpsPort());
  EXPECT_EQ(info["caFile"], bmc_->caFile());

  struct Case {
    std::string line;
    bool ok;
  };
  // The commands run one after the other against the same BMC, and the checks after the loop rely
  // on what the accepted ones have set. A refused command must not end the connection, as the next
  // one uses it again.
  const std::vector<Case> cases = {
      {"{not json", false},
      {R"([1, 2])", false},
      {R"({"cmd": "nope"})", false},
      {R"({"cmd": "setFault", "key": "heartbeat", "fault": {"action": "error", "code": 195}})", true},
      {R"({"cmd": "setFault", "key": "heartbeat", "fault": {"action": "boom"}})", false},
      {R"({"cmd": "setState", "state": {"heartbeatRedfishState": 1}})", true},
      {R"({"cmd": "setState", "state": {"noSuchKey": 1}})", false},
      {R"({"cmd": "setState", "state": {"smsId": 5}})", false},
      {R"({"cmd": "setHttpFault", "key": "/redfish/v1/Systems", "fault": {"status": 503}})", true},
      {R"({"cmd": "setResource", "path": "/redfish/v1/X", "doc": {"a": 1}})", true},
      {R"({"cmd": "sendFrame", "bytes": [1, 2]})", false},  // no device mounted
  };
  for (const auto& c : cases) {
    Json a = ask(c.line);
    EXPECT_EQ(a["ok"].get<bool>(), c.ok) << c.line << " -> " << a.dump();
    if (!c.ok) {
      EXPECT_TRUE(a.contains("error"));
    }
  }
  Json st = ask(R"({"cmd": "state"})");
  // The code is still 195, so the refused fault with the action "boom" did not replace the valid
  // one before it.
  EXPECT_EQ(st["state"]["faults"]["heartbeat"]["code"], 195);
  EXPECT_EQ(st["state"]["heartbeatRedfishState"], 1);
  auto c = client();
  // The HTTP fault set over the control socket applies to real requests, even to one with a valid
  // token.
  EXPECT_EQ(c->Get("/redfish/v1/Systems", auth(token_))->status, 503);
  Json recs = ask(R"({"cmd": "records", "kind": "https", "match": {"status": 503}})");
  ASSERT_EQ(recs["records"].size(), 1u);
  EXPECT_EQ(recs["records"][0]["path"], "/redfish/v1/Systems");
  // waitRecord also finds a record that exists already, so ten milliseconds are enough and no new
  // request is needed.
  Json waited = ask(R"({"cmd": "waitRecord", "kind": "https", "match": {"status": 503}, "timeoutMs": 10})");
  EXPECT_EQ(waited["record"]["path"], "/redfish/v1/Systems");
  EXPECT_TRUE(ask(R"({"cmd": "clearFaults"})")["ok"].get<bool>());
  // clearFaults covers the HTTP faults as well as those of the frames.
  EXPECT_EQ(c->Get("/redfish/v1/Systems", auth(token_))->status, 200);
  EXPECT_TRUE(ask(R"({"cmd": "stop"})")["ok"].get<bool>());
  // The stop command is answered and then shows up as a request to stop. The BMC object itself
  // stays until TearDown.
  EXPECT_TRUE(bmc_->stopRequested());
  close(fd);
}

// A stand-in of the agent's Redfish service, served with the BMC's own test
// certificate so that the BMC's client verifies it.
TEST_F(simBmcHttps, ClientOfTheAgent) {
  SimBmcOptions o;
  // The directory lies inside the fixture's, so TearDown removes it too.
  o.workDir = dir_ + "/client";
  o.mountDevices = false;
  o.https = false;
  // The agent below is served with the first BMC's certificate, so this BMC has to check against
  // the first one's CA.
  o.agentCaFile = bmc_->caFile();
  SimBmc bmc2(o);
  std::string err;
  ASSERT_TRUE(bmc2.start(&err)) << err;

  httplib::SSLServer agent((dir_ + "/certs/server.pem").c_str(), (dir_ + "/certs/server.key").c_str());
  // The handlers run on the server's threads, so the list they fill needs a lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // token, body
  agent.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back({req.get_header_value("X-Auth-Token"), req.body});
    res.set_content(R"({"status": 200, "message": "OK"})", "application/json");
  });
  agent.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("X-Auth-Token") == "agent-token" ? 200 : 401;
    res.set_content(R"({"path": ")" + req.path + "\"}", "application/json");
  });
  // Binding first gives the port number before the thread starts, and the port is needed for the
  // URLs.
  int port = agent.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { agent.listen_after_bind(); });
  std::string base = "https://127.0.0.1:" + std::to_string(port);

  auto r = bmc2.agentRequest("GET", base + "/redfish/v1/Sms/1/Systems", "", "agent-token");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(Json::parse(r.body)["path"], "/redfish/v1/Sms/1/Systems");
  EXPECT_EQ(bmc2.agentRequest("GET", base + "/x", "", "wrong").status, 401);
  // Only loopback addresses are ever contacted.
  r = bmc2.agentRequest("GET", "https://192.0.2.1:8090/redfish/v1", "", "t");
  // Status 0 means that there was no HTTP response, and the reason is in the error text. A 401
  // like the one above is a response and keeps its status.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(bmc2.agentRequest("GET", "no url", "", "t").error.empty());

  // Events go to the destinations of the agent's subscriptions at the BMC.
  EXPECT_FALSE(bmc2.postAlertToAgent({{"EventType", "Alert"}}).error.empty());
  // Registers a destination at the first BMC for one event type with its own token, and returns
  // the HTTP status. Two destinations with different tokens let the test see which subscription an
  // event has used.
  auto subscribe = [&](const std::string& dest, const char* type, const char* token) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", bmc_->httpsPort());
    c->enable_server_certificate_verification(false);
    Json b = {{"Destination", dest}, {"EventTypes", {type}}, {"HttpHeaders", {{"X-Auth-Token", token}}}};
    return c->Post("/redfish/v1/EventService/Subscriptions", auth(token_), b.dump(), "application/json")->status;
  };
  // (The subscriptions live in the first BMC; post from there.)
  ASSERT_EQ(subscribe(base + "/redfish/v1/Sms/1/EventService/EventReceiverAlert", "Alert", "alert-tok"), 201);
  ASSERT_EQ(subscribe(base + "/redfish/v1/Sms/1/EventService/EventReceiver", "ResourceUpdated", "res-tok"), 201);
  bmc_->postAlertToAgent({{"EventType", "Alert"}, {"Severity", "Warning"}});
  bmc_->postResourceUpdatedToAgent("/redfish/v1/Systems/1");
  // Once the server has stopped and its thread is joined, no handler is left that could change the
  // list, so it is read without the lock.
  agent.stop();
  t.join();
  // Two events led to two posts, so each went just to the subscription for its type and not to
  // both.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "alert-tok");
  EXPECT_EQ(Json::parse(seen[0].second)["Events"][0]["Severity"], "Warning");
  EXPECT_EQ(seen[1].first, "res-tok");
  EXPECT_EQ(Json::parse(seen[1].second)["Events"][0]["OriginOfCondition"]["@odata.id"], "/redfish/v1/Systems/1");
}

// The whole path over the link device: the host writes frames to the FUSE
// file and reads the answers.
TEST(simBmcDevices, FramesOverTheDevice) {
  std::string reason;
  if (!sim::devfs::DevFs::available(&reason)) GTEST_SKIP() << reason;
  std::string dir = makeTempDir();
  SimBmcOptions o;
  o.workDir = dir;
  o.https = false;
  o.devices = {"net_cdev"};
  SimBmc bmc(o);
  std::string err;
  // A mount can fail even though FUSE looked available. The directory is removed here because no
  // fixture does it for this test.
  if (!bmc.start(&err)) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "FUSE mount not possible here: " << err;
  }
  int fd = ::open(bmc.devicePath("net_cdev").c_str(), O_RDWR | O_APPEND | O_EXCL);
  ASSERT_GE(fd, 0);
  Bytes getId = {0x01, 0x03, 0x18, 0x21, 0x01};
  // The write returns the size of the whole frame, so one frame is one write.
  ASSERT_EQ(write(fd, getId.data(), getId.size()), 5);
  uint8_t buf[255];
  ssize_t n = read(fd, buf, sizeof(buf));
  ASSERT_GE(n, 16);
  EXPECT_EQ(buf[3], 0x21);
  EXPECT_EQ(buf[5], 0x00);

  // A forwarding header is not a frame.
  Bytes header(32, 0);
  header[0] = 5;  // init
  header[1] = 1;  // from the host
  uint64_t since = bmc.recorder().lastId();
  // The device takes the header like any other write, but it is recorded as "forward" and not
  // treated as a request.
  ASSERT_EQ(write(fd, header.data(), header.size()), 32);
  auto fwd = bmc.recorder().waitFor([](const Json& r) { return r["kind"] == "forward"; }, std::chrono::seconds(10),
                                    since);
  ASSERT_TRUE(fwd);
  EXPECT_EQ((*fwd)["size"], 32);
  // The handler may run on another thread, hence the atomic. The sum is checked right after the
  // write, so the handler must have run by the time write() returns.
  std::atomic<int> forwarded{0};
  bmc.setForwardHandler("net_cdev", [&](sim::devfs::Bytes m) { forwarded += static_cast<int>(m.size()); });
  ASSERT_EQ(write(fd, header.data(), header.size()), 32);
  EXPECT_EQ(forwarded.load(), 32);

  // The BMC asks the host for the agent token; the host answers.
  std::thread host([&] {
    uint8_t req[255];
    ssize_t m = read(fd, req, sizeof(req));
    ASSERT_GE(m, 10);
    // The sequence and vendor numbers are copied from the request, as an answer with a foreign
    // vendor number would be refused.
    Bytes ans = {0x01, 0x29, 0xC4, req[3], 0x94, 0x00, req[5], req[6], req[7]};
    for (int i = 0; i < 32; ++i) ans.push_back(0x5A);
    ASSERT_EQ(write(fd, ans.data(), ans.size()), 41);
  });
  auto token = bmc.requestAgentToken("net_cdev", std::chrono::seconds(10));
  // The join comes before the check: if ASSERT left the function with the thread still joinable,
  // its destructor would end the program.
  host.join();
  ASSERT_TRUE(token);
  std::string expect;
  for (int i = 0; i < 32; ++i) expect += "5a";
  EXPECT_EQ(*token, expect);
  // The BMC also remembers the token, so it can be read later without another request.
  EXPECT_EQ(bmc.agentToken(), token);
  // The file is closed before the BMC stops, and the directory is deleted last, once the BMC no
  // longer uses it.
  close(fd);
  bmc.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST_F(simBmcHttps, LogUploadIsKept) {
  auto c = client();
  const std::string path = "/redfish/v1/Managers/1/LogServices/Smart";
  // LogSizeInByte counts the hexadecimal characters, 6 for "1f8b00", and not the 3 bytes they
  // decode to, which the record gives as its size.
  auto r = c->Post(path, auth(token_), R"({"Type": "SMART", "LogSizeInByte": 6, "FileSuffix": "tar.gz", "LogData": "1f8b00"})",
                   "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  auto uploads = bmc_->recorder().list("logUpload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["path"], path);
  EXPECT_EQ(uploads[0]["size"], 3);
  std::ifstream in(uploads[0]["file"].get<std::string>(), std::ios::binary);
  // The length is given because the data ends in a zero byte, where a plain C string would stop.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), std::string("\x1f\x8b\x00", 3));
  // A size that does not match, data that is not hexadecimal, no token.
  for (const char* body : {R"({"LogSizeInByte": 4, "LogData": "1f8b00"})", R"({"LogSizeInByte": 2, "LogData": "zz"})"}) {
    r = c->Post(path, auth(token_), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
  }
  r = c->Post(path, R"({"LogSizeInByte": 6, "LogData": "1f8b00"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // The refused uploads left no record, so there is still just the first one.
  EXPECT_EQ(bmc_->recorder().list("logUpload").size(), 1u);
}

}  // namespace
