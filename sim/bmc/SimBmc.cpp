/*
 * Simulates a BMC with virtual link devices, an HTTPS server holding a small Redfish tree, a
 * control socket and an HTTP client towards the agent. start() brings these up in order and stop()
 * takes them down, also after a start that failed half way. Host messages pass through
 * routeFromHost() to the frame server or a forward handler; HTTPS requests pass through
 * handleHttp(), which accepts tokens the frame server issued. Both paths write to one recorder.
 * mu_ guards the Redfish data, the handlers and the agent token; certificates, delays and
 * automatic subscription have locks of their own.
 */
#include "sim/bmc/SimBmc.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lib/common/thread/ListeningStop.h"
#include "sim/bmc/Certs.h"

namespace sim::bmc {

namespace {

// Guards gStarter, which is shared by all SimBmc objects of the process; start() takes a copy
// under it.
std::mutex gStarterMu;
ForwardPeerStarter gStarter;

// Each digit uses the low four bits of one draw. The generator is per thread, so concurrent
// callers need no lock.
std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* d = "0123456789abcdef";
  std::string t;
  for (size_t i = 0; i < n; ++i) t += d[rng() & 15];
  return t;
}

// The message appears twice, at the top of the error and in its extended info, where the message
// id goes with it.
Json redfishError(const std::string& messageId, const std::string& message) {
  return {{"error",
           {{"code", "Base.1.0.GeneralError"},
            {"message", message},
            {"@Message.ExtendedInfo", Json::array({{{"MessageId", messageId}, {"Message", message}}})}}}};
}

// Only fills the response; the server library sends it after the handler has returned, so calling
// this under a lock does not hold the lock during network output.
void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Makes "/redfish/v1/" and "/redfish/v1" the same key. A lone "/" is kept, so a path does not
// become empty.
std::string normalise(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The size check comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tells command frames from forwarded traffic by the first two bytes and the size. A message
// starting 01 06 is a frame, one starting 01 01 is not; the length byte is not compared with the
// real size.
bool isFrame(const devfs::Bytes& m) { return m.size() >= 2 && m.size() <= 255 && m[0] == 0x01 && m[1] != 0x01; }

struct Url {
  std::string scheme, host, path;
  int port = 0;
};

std::optional<Url> parseUrl(const std::string& text) {
  Url u;
  auto p = text.find("://");
  if (p == std::string::npos) return std::nullopt;
  u.scheme = text.substr(0, p);
  std::string rest = text.substr(p + 3);
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string portText;
  // An IPv6 address holds colons itself, so its port is looked for only behind the closing
  // bracket; the other branch can split at the last colon.
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') portText = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    u.host = hostPort.substr(0, colon);
    if (colon != std::string::npos) portText = hostPort.substr(colon + 1);
  }
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  u.port = u.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    for (char c : portText)
      if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    u.port = std::stoi(portText);
  }
  // The zone is cut off, so a host given to allowAgentHost() matches only when it is written
  // without one.
  auto pct = u.host.find('%');
  if (pct != std::string::npos) u.host = u.host.substr(0, pct);
  return u;
}

// Expects the host as parseUrl() leaves it, without brackets; "[::1]" would not match.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

// Owns one loaded certificate and key. It is held by shared_ptr, so a handshake can go on using a
// pair that a rotation has just replaced. Both free functions accept null, which covers a pair
// that was only half loaded.
struct SimBmc::ServedCert {
  std::string certFile;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~ServedCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Affects the SimBmc objects started afterwards; one that is already running has made its peers.
// An empty function switches the peers off.
void setForwardPeerStarter(ForwardPeerStarter starter) {
  std::lock_guard lock(gStarterMu);
  gStarter = std::move(starter);
}

// Reads a list in the printed form ['a', "b"], with either quote around each text. An empty list
// gives an empty vector, while malformed text gives nothing, so callers can tell the two apart. A
// comma must be followed by another text: ['a',] is refused.
std::optional<std::vector<std::string>> parsePrintedList(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    skip();
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::nullopt;
    char q = text[i++];
    std::string s;
    bool closed = false;
    while (i < text.size()) {
      char c = text[i++];
      // An escape other than n, t or r stands for the character after the backslash, so a doubled
      // backslash gives one and \' gives a quote that does not end the text. A backslash at the
      // very end of the input is taken literally, and the unclosed text is then refused.
      if (c == '\\' && i < text.size()) {
        char e = text[i++];
        switch (e) {
          case 'n': s += '\n'; break;
          case 't': s += '\t'; break;
          case 'r': s += '\r'; break;
          default: s += e; break;
        }
      } else if (c == q) {
        closed = true;
        break;
      } else {
        s += c;
      }
    }
    if (!closed) return std::nullopt;
    out.push_back(s);
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') {
      ++i;
      skip();
      // Only white space may follow the closing bracket; anything else makes the whole list
      // invalid.
      return i == text.size() ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Missing fields get defaults: status 0 (no scripted answer, only the delay) and remaining -1 (no
// limit). A field of the wrong type makes value() throw, which becomes an error text here. `error`
// may be null.
std::optional<HttpFault> HttpFault::fromJson(const Json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "fault must be an object";
    return std::nullopt;
  }
  HttpFault f;
  try {
    f.status = j.value("status", 0);
    f.body = j.value("body", "");
    f.delayMs = j.value("delayMs", 0);
    f.remaining = j.value("remaining", -1);
  } catch (const std::exception& e) {
    if (error) *error = std::string("bad fault field: ") + e.what();
    return std::nullopt;
  }
  return f;
}

// The "error" key is present only when there is an error, so its absence means that an HTTP answer
// came, whatever its status.
Json HttpResult::toJson() const {
  Json j = {{"status", status}, {"body", body}};
  if (!error.empty()) j["error"] = error;
  return j;
}

// Only sets up data; devices, ports and threads wait for start(). The frame server gets a
// reference to this object's recorder, so frames and HTTPS requests share one numbering. The event
// log Log1 is not among the resources, because handleHttp() builds it from the current health
// events.
SimBmc::SimBmc(SimBmcOptions options) : options_(std::move(options)), frames_(recorder_) {
  subscriptionToken_ = randomHex(32);
  resources_["/redfish/v1/Systems"] = {{"@odata.id", "/redfish/v1/Systems"},
                                       {"Name", "Computer System Collection"},
                                       {"Members", Json::array({{{"@odata.id", "/redfish/v1/Systems/1"}}})},
                                       {"Members@odata.count", 1}};
  resources_["/redfish/v1/Systems/1"] = {{"@odata.id", "/redfish/v1/Systems/1"},
                                         {"Id", "1"},
                                         {"Name", "Computer System"},
                                         {"PowerState", "On"},
                                         {"LogServices", {{"@odata.id", "/redfish/v1/Systems/1/LogServices"}}}};
  resources_["/redfish/v1/EventService"] = {{"@odata.id", "/redfish/v1/EventService"},
                                            {"Id", "EventService"},
                                            {"ServiceEnabled", true},
                                            {"Subscriptions", {{"@odata.id", "/redfish/v1/EventService/Subscriptions"}}}};
}

SimBmc::~SimBmc() { stop(); }

// Null when the devices are not mounted, that is before start(), after stop() or when the options
// leave them out.
std::shared_ptr<devfs::Device> SimBmc::device(const std::string& name) const {
  return devfs_ ? devfs_->device(name) : nullptr;
}

std::string SimBmc::devicePath(const std::string& name) const {
  auto d = device(name);
  return d ? d->path() : std::string();
}

std::string SimBmc::baseUrl() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }

// The base URL and certificate file are empty texts until the HTTPS port is bound, so a caller can
// read this at any stage.
Json SimBmc::info() const {
  Json devs = Json::object();
  if (devfs_)
    for (auto& d : devfs_->devices()) devs[d->name()] = d->path();
  return {{"devices", devs},
          {"httpsPort", httpsPort_},
          {"baseUrl", httpsPort_ ? baseUrl() : ""},
          {"caFile", certs_.caFile},
          {"certFile", httpsPort_ ? servedCertFile() : ""},
          {"controlSocket", options_.controlSocket},
          {"eventSink", kEventSinkPath},
          {"vendor", frames_.vendorName()},
          {"smsId", frames_.smsId()}};
}

// Calling it again on a running object changes nothing and gives true. On failure it undoes what
// was already set up and puts the reason in `error`, when that is not null.
bool SimBmc::start(std::string* error) {
  if (started_) return true;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  std::error_code ec;
  if (options_.workDir.empty()) return fail("no work directory");
  std::filesystem::create_directories(options_.workDir, ec);
  // Set before anything is opened, because stop() returns at once while it is false and a failed
  // start would then leave its devices, sockets and threads behind.
  started_ = true;
  stopping_ = false;
  {
    std::lock_guard lock(readMu_);
    readStop_ = false;
  }

  // Set before the devices start: a host message may arrive as soon as they do, and its answer
  // needs a way back. Frames for an unknown device are dropped.
  frames_.setSender([this](const std::string& dev, const Bytes& frame) {
    if (auto d = device(dev)) d->pushToHost(frame);
  });
  autoStop_ = false;
  // A separate thread is needed because autoSubscribe() waits for the host's token answer, which
  // comes in through the device thread that runs this observer. autoStop_ is checked under
  // autoMu_, so no thread is added once stopAutoSubscribe() has taken the list.
  frames_.setRegistrationObserver([this](const std::string& dev, const Json& agent) {
    std::lock_guard lock(autoMu_);
    if (!autoBase_ || autoStop_) return;
    autoThreads_.emplace_back([this, dev, agent] { autoSubscribe(dev, agent); });
  });

  if (options_.mountDevices && !options_.devices.empty()) {
    std::string mnt = options_.workDir + "/dev";
    std::filesystem::create_directories(mnt, ec);
    devfs_ = std::make_unique<devfs::DevFs>(mnt);
    for (const auto& name : options_.devices) {
      auto dev = devfs_->addDevice({name});
      // Every handler is in place before devfs_->start(), so the first message from the host
      // already finds its route.
      dev->setHostWriteHandler([this, name](devfs::Bytes m) { routeFromHost(name, std::move(m)); });
    }
    std::string err;
    if (!devfs_->start(&err)) {
      devfs_.reset();
      return fail("devices: " + err);
    }
  }

  if (options_.https) {
    if (options_.certFile.empty()) {
      std::string err;
      if (!generateCertificates(options_.workDir + "/certs", &certs_, &err)) return fail("certificates: " + err);
    } else {
      // A certificate given by the options comes without a CA key, so rotateCertificate() can then
      // make only certificates without this CA as issuer.
      certs_ = {options_.caFile, options_.certFile, options_.keyFile, ""};
    }
    auto server = std::make_unique<httplib::SSLServer>(certs_.certFile.c_str(), certs_.keyFile.c_str());
    if (!server->is_valid()) return fail("HTTPS server cannot load its certificate");
    // Each new connection takes the certificate served at that moment.
    SSL_CTX_set_cert_cb(
        server->ssl_context(),
        [](SSL* ssl, void* arg) -> int {
          auto* self = static_cast<SimBmc*>(arg);
          std::shared_ptr<ServedCert> served;
          {
            // The lock covers only the copy of the pointer. The copy keeps the pair alive until
            // the callback ends, even if serveCertificate() swaps in another one meanwhile.
            std::lock_guard lock(self->certMu_);
            served = self->servedCert_;
          }
          // With no pair set, the handshake goes on with the certificate the server was
          // constructed with. A return of 0 ends the handshake.
          if (!served) return 1;
          return SSL_use_certificate(ssl, served->cert) == 1 && SSL_use_PrivateKey(ssl, served->key) == 1 ? 1 : 0;
        },
        this);
    auto handler = [this](const char* method) {
      return [this, method](const httplib::Request& req, httplib::Response& res) { handleHttp(method, &req, &res); };
    };
    // One pattern per method catches every path; handleHttp() does the routing itself, so faults
    // and records cover unknown paths too.
    server->Get(".*", handler("GET"));
    server->Post(".*", handler("POST"));
    server->Delete(".*", handler("DELETE"));
    server->Patch(".*", handler("PATCH"));
    server->Put(".*", handler("PUT"));
    server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // The headers as the client sent them: the server library files the
      // connection's addresses among them, which are left out.
      Json headers = Json::object();
      for (const auto& [k, v] : req.headers)
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") headers[k] = v;
      recorder_.add({{"kind", "https"},
                     {"method", req.method},
                     {"path", req.path},
                     {"remotePort", req.remote_port},
                     {"headers", headers},
                     {"body", req.body},
                     {"status", res.status},
                     {"response", res.body}});
    });
    // A port of 0 or less asks the system for a free one; httpsPort_ then holds the number really
    // bound, which baseUrl() and info() report.
    if (options_.httpsPort > 0) {
      if (!server->bind_to_port("127.0.0.1", options_.httpsPort)) return fail("HTTPS port is in use");
      httpsPort_ = options_.httpsPort;
    } else {
      httpsPort_ = server->bind_to_any_port("127.0.0.1");
      if (httpsPort_ <= 0) return fail("cannot bind the HTTPS port");
    }
    http_ = std::move(server);
    // A stop that comes before the thread has begun to listen still ends it.
    httpStop_ = std::make_unique<ListeningStop>(*http_);
    // An exception that left the thread function would end the whole process, so it is caught
    // here. The port is already bound, so clients can connect even before this thread runs.
    httpThread_ = std::thread([this] {
      try {
        http_->listen_after_bind();
      } catch (...) {
      }
    });
    // The frame server learns the port only now, since a freely chosen port is not known before
    // the bind.
    frames_.setState({{"bmcHttpsPort", httpsPort_}}, nullptr);
  }

  // A socket file left by an earlier run would make bind() fail, so it is removed first.
  if (!options_.controlSocket.empty()) {
    ::unlink(options_.controlSocket.c_str());
    controlFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its end byte: where sun_path has 108 bytes, 107 characters fit and
    // 108 are refused. Without this check strcpy() would write past the field.
    if (options_.controlSocket.size() >= sizeof(addr.sun_path)) return fail("control socket path too long");
    std::strcpy(addr.sun_path, options_.controlSocket.c_str());
    if (controlFd_ < 0 || ::bind(controlFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(controlFd_, 8) != 0)
      return fail("cannot listen on the control socket");
    controlThread_ = std::thread([this] { controlLoop(); });
  }

  // Copied out so that the starter runs without the global lock, since it is foreign code that
  // gets this whole object. Peers come last because they need the mounted devices.
  ForwardPeerStarter starter;
  {
    std::lock_guard lock(gStarterMu);
    starter = gStarter;
  }
  if (starter && devfs_) {
    for (const auto& name : options_.devices) {
      try {
        // The returned handle keeps the peer alive until stop() clears the list; a null handle
        // means that there is no peer for this device.
        if (auto keep = starter(*this, name)) forwardPeers_.push_back(keep);
      } catch (const std::exception& e) {
        return fail(std::string("forwarding peer: ") + e.what());
      }
    }
  }
  return true;
}

// Takes things down in the order of their use: first the threads that talk to the agent, then the
// peers, the control socket and HTTPS, and last the devices they relied on. It waits for the
// threads it joins, so it must not be called from one of them. A second call does nothing.
void SimBmc::stop() {
  if (!started_) return;
  stopAutoSubscribe();
  stopReadBack();
  {
    std::lock_guard lock(delayMu_);
    // Set under delayMu_, so a handler that has just tested stopping_ and is about to sleep cannot
    // miss the notification.
    stopping_ = true;
  }
  delayCv_.notify_all();
  forwardPeers_.clear();
  if (controlFd_ >= 0) {
    ::shutdown(controlFd_, SHUT_RDWR);
    // The shutdown before it makes a blocked call on the listening socket return. The descriptor
    // is closed only after the join, so its number cannot be reused while the thread still holds
    // it.
    if (controlThread_.joinable()) controlThread_.join();
    ::close(controlFd_);
    controlFd_ = -1;
    ::unlink(options_.controlSocket.c_str());
  }
  {
    std::vector<int> fds;
    {
      std::lock_guard lock(mu_);
      fds = controlClientFds_;
    }
    // Wakes client threads that are blocked on their sockets, so that the joins below can finish.
    // The list was copied so that mu_ is free while they end.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : controlClients_)
    if (t.joinable()) t.join();
  controlClients_.clear();
  if (http_) {
    // httpStop_ was built on *http_, so it is released before the server, and both only after the
    // listening thread has ended.
    httpStop_->stop();
    if (httpThread_.joinable()) httpThread_.join();
    httpStop_.reset();
    http_.reset();
  }
  if (devfs_) {
    devfs_->stop();
    devfs_.reset();
  }
  // The sender and the observer capture this object, so the frame server lets go of them here;
  // start() sets them again.
  frames_.setSender(nullptr);
  frames_.setRegistrationObserver(nullptr);
  started_ = false;
}

// Runs for each message the host writes. Traffic that is not a frame goes to the device's forward
// handler or, without one, is only recorded.
void SimBmc::routeFromHost(const std::string& device, devfs::Bytes message) {
  if (isFrame(message)) {
    frames_.onFrame(device, message);
    return;
  }
  std::function<void(devfs::Bytes)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = forwardHandlers_.find(device);
    if (it != forwardHandlers_.end()) handler = it->second;
  }
  // Called on a copy and without mu_, so a handler may itself call methods that take the lock,
  // such as setForwardHandler().
  if (handler) {
    handler(std::move(message));
    return;
  }
  // Only the first 32 bytes are kept: a message of 100 bytes is recorded with size 100 and a head
  // of 32 bytes.
  recorder_.add({{"kind", "forward"}, {"device", device}, {"size", message.size()},
                 {"head", toHex(devfs::Bytes(message.begin(), message.begin() + std::min<size_t>(32, message.size())))}});
}

// Replaces the earlier handler of the device; an empty function brings back plain recording.
void SimBmc::setForwardHandler(const std::string& device, std::function<void(devfs::Bytes)> handler) {
  std::lock_guard lock(mu_);
  forwardHandlers_[device] = std::move(handler);
}

// Loads and checks the pair completely before swapping it in, so after a failure the earlier
// certificate stays in use. Connections already open keep theirs. Only the first certificate in
// the file is read, so a chain behind it is not sent.
bool SimBmc::serveCertificate(const std::string& certFile, const std::string& keyFile, std::string* error) {
  auto served = std::make_shared<ServedCert>();
  served->certFile = certFile;
  if (FILE* f = std::fopen(certFile.c_str(), "r")) {
    served->cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(keyFile.c_str(), "r")) {
    served->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (!served->cert || !served->key || X509_check_private_key(served->cert, served->key) != 1) {
    if (error) *error = "the certificate and key cannot be loaded or do not belong together";
    return false;
  }
  std::lock_guard lock(certMu_);
  servedCert_ = std::move(served);
  return true;
}

// The files are named by a running number: server-1, then server-2. A failed attempt uses up its
// number too.
bool SimBmc::rotateCertificate(bool selfSigned, CertFiles* out, std::string* error) {
  int n;
  {
    // Held just for the count, because serveCertificate() below takes certMu_ itself.
    std::lock_guard lock(certMu_);
    n = ++rotations_;
  }
  CertFiles files;
  // No issuer is passed when a self-signed certificate is asked for or no CA key is at hand.
  if (!generateServerCertificate(options_.workDir + "/certs", "server-" + std::to_string(n),
                                 selfSigned || certs_.caKeyFile.empty() ? nullptr : &certs_, &files, error))
    return false;
  if (!serveCertificate(files.certFile, files.keyFile, error)) return false;
  if (out) *out = files;
  recorder_.add({{"kind", "certificate"}, {"certFile", files.certFile}, {"selfSigned", files.caKeyFile.empty()}});
  return true;
}

// Falls back to the file from start() until a certificate has been swapped in.
std::string SimBmc::servedCertFile() const {
  std::lock_guard lock(certMu_);
  return servedCert_ ? servedCert_->certFile : certs_.certFile;
}

// Stored under the normalised path, the form in which handleHttp() looks it up. A document set for
// the Log1 path takes the place of the generated event log.
void SimBmc::setResource(const std::string& path, Json doc) {
  std::lock_guard lock(mu_);
  resources_[normalise(path)] = std::move(doc);
}

void SimBmc::removeResource(const std::string& path) {
  std::lock_guard lock(mu_);
  resources_.erase(normalise(path));
}

// The key is a path, or a method and a path such as "GET /redfish/v1/Systems". Write it without a
// trailing slash, because requests are matched after normalise().
void SimBmc::setHttpFault(const std::string& key, HttpFault fault) {
  std::lock_guard lock(mu_);
  httpFaults_[key] = std::move(fault);
}

void SimBmc::clearHttpFaults() {
  std::lock_guard lock(mu_);
  httpFaults_.clear();
}

// Unlike the answers over HTTPS, these copies still hold the HttpHeaders the agent sent.
Json SimBmc::subscriptions() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [id, s] : subscriptions_) out[std::to_string(id)] = s;
  return out;
}

Json SimBmc::whiteList() const {
  std::lock_guard lock(mu_);
  return whiteList_;
}

// Tries in turn: scripted faults, the service root, the event sink, the token check, uploads,
// subscriptions, then stored resources. The order matters, since only what comes before the token
// check works without a BMC token. The two pointers must be an httplib request and response.
void SimBmc::handleHttp(const std::string& method, const void* reqPtr, void* resPtr) {
  const auto& req = *static_cast<const httplib::Request*>(reqPtr);
  auto& res = *static_cast<httplib::Response*>(resPtr);
  try {
    const std::string path = normalise(req.path);
    // The arrival, before any delay: the "https" record follows the answer,
    // so a request that arrived early may be recorded late.
    recorder_.add({{"kind", "httpsArrival"}, {"method", method}, {"path", path}});
    // Scripted faults first.
    std::optional<HttpFault> fault;
    {
      std::lock_guard lock(mu_);
      // The key with the method wins over the bare path, and only the fault used is counted down.
      // With remaining 2, the second request still gets the fault and removes it; 0 or a negative
      // number never runs out.
      for (const std::string& key : {method + " " + path, path}) {
        auto it = httpFaults_.find(key);
        if (it == httpFaults_.end()) continue;
        fault = it->second;
        if (it->second.remaining > 0 && --it->second.remaining == 0) httpFaults_.erase(it);
        break;
      }
    }
    if (fault) {
      if (fault->delayMs > 0) {
        // A slow BMC; its stop ends the delay (the answer then still goes out).
        std::unique_lock lock(delayMu_);
        delayCv_.wait_for(lock, std::chrono::milliseconds(fault->delayMs), [this] { return stopping_.load(); });
      }
      // A fault with status 0 only delays: the request then goes on to its normal answer.
      if (fault->status != 0) {
        res.status = fault->status;
        res.set_content(fault->body, "application/json");
        return;
      }
    }
    const std::string token = req.get_header_value("X-Auth-Token");

    if (method == "GET" && (path == "/redfish/v1" || path == "/redfish")) {
      sendJson(res, 200,
               {{"@odata.id", "/redfish/v1"},
                {"Id", "RootService"},
                {"Name", "Root Service"},
                {"RedfishVersion", "1.0.0"},
                {"Systems", {{"@odata.id", "/redfish/v1/Systems"}}},
                {"EventService", {{"@odata.id", "/redfish/v1/EventService"}}}});
      return;
    }
    // Events are checked against the token this object put into its own subscription, not against
    // BMC tokens.
    if (path == kEventSinkPath) {
      if (method != "POST") {
        sendJson(res, 405, redfishError("Base.1.0.GeneralError", "Method not allowed."));
        return;
      }
      // The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from
      // both texts.
      if (token.empty() || token.size() != subscriptionToken_.size() ||
          CRYPTO_memcmp(token.data(), subscriptionToken_.data(), token.size()) != 0) {
        sendJson(res, 401, redfishError("Base.1.0.NoValidSession", "Unauthorized."));
        return;
      }
      // With exceptions switched off, bad JSON gives a discarded value, which becomes a 400 here
      // and not the 500 of the catch below.
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        sendJson(res, 400, redfishError("Base.1.0.MalformedJSON", "The request body is not JSON."));
        return;
      }
      recorder_.add({{"kind", "event"}, {"body", body}});
      sendJson(res, 200, {{"status", 200}, {"message", "OK"}});
      // The answer leaves only when this handler returns, so a long wait at this point would hold
      // it back from the agent.
      queueReadBack(body);
      return;
    }
    if (!frames_.tokenValid(token)) {
      sendJson(res, 401, redfishError("Base.1.0.NoValidSession", "Unauthorized."));
      return;
    }
    // Any path with this ending is taken. Each accepted list replaces the one before; a malformed
    // one leaves it unchanged.
    if (method == "POST" && endsWith(path, "/URIWhiteList")) {
      auto patterns = parsePrintedList(req.body);
      if (!patterns) {
        sendJson(res, 400, redfishError("Base.1.0.MalformedJSON", "The white list is not a list of texts."));
        return;
      }
      {
        std::lock_guard lock(mu_);
        whiteList_ = {{"path", path}, {"body", req.body}, {"patterns", *patterns}};
      }
      sendJson(res, 201, {{"status", 201}, {"message", "Created"}});
      return;
    }
    if (method == "POST") {
      // A log upload (SMART logs): the archive as hexadecimal text, kept in
      // <workDir>/uploads and recorded as kind "logUpload".
      Json body = Json::parse(req.body, nullptr, false);
      // A POST without LogData falls through to the subscription code below.
      if (body.is_object() && body.contains("LogData")) {
        const Json data = body["LogData"];
        auto bytes = data.is_string() ? bytesFromJson(data) : std::nullopt;
        // LogSizeInByte must equal the length of the text, not of the decoded data: "0aff" needs
        // 4, though 2 bytes are stored. A missing size is null, which never equals a number, so it
        // is refused as well.
        if (!bytes || body.value("LogSizeInByte", Json()) != data.get<std::string>().size()) {
          sendJson(res, 400, redfishError("Base.1.0.PropertyValueFormatError", "LogData is not valid."));
          return;
        }
        std::string suffix = body.value("FileSuffix", Json("bin")).is_string() ? body["FileSuffix"].get<std::string>() : "bin";
        // The suffix becomes part of a file name, so everything except ASCII letters, digits and
        // dots turns into an underscore: "tar.gz" stays, "a/b" becomes "a_b".
        for (char& c : suffix)
          if (!isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
        const std::string dir = options_.workDir + "/uploads";
        ::mkdir(dir.c_str(), 0750);
        std::string file;
        {
          std::lock_guard lock(mu_);
          // Counted under the lock, so uploads that arrive together get different files, such as
          // 1.bin and 2.bin.
          file = dir + "/" + std::to_string(++uploads_) + "." + suffix;
        }
        {
          // The inner block closes the file before the record is added, so a test that waits for
          // the record can read the whole file.
          std::ofstream out(file, std::ios::binary);
          out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        }
        recorder_.add({{"kind", "logUpload"}, {"path", path}, {"type", body.value("Type", Json())},
                       {"size", bytes->size()}, {"file", file}});
        sendJson(res, 200, {{"status", 200}, {"message", "OK"}});
        return;
      }
    }
    const std::string subs = "/redfish/v1/EventService/Subscriptions";
    if (path == subs) {
      if (method == "GET") {
        Json members = Json::array();
        std::lock_guard lock(mu_);
        for (const auto& [id, s] : subscriptions_) members.push_back({{"@odata.id", subs + "/" + std::to_string(id)}});
        sendJson(res, 200,
                 {{"@odata.id", subs},
                  {"Name", "Event Subscriptions Collection"},
                  {"Members", members},
                  {"Members@odata.count", members.size()}});
        return;
      }
      if (method == "POST") {
        Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("Destination") ||
            !body["Destination"].is_string()) {
          sendJson(res, 400, redfishError("Base.1.0.PropertyMissing", "The property Destination is missing."));
          return;
        }
        // One lock spans the search and the insertion, so two simultaneous requests with the same
        // Destination cannot both be accepted.
        std::lock_guard lock(mu_);
        for (const auto& [id, s] : subscriptions_) {
          if (s["Destination"] == body["Destination"]) {
            sendJson(res, 409, redfishError("Base.1.0.ResourceAlreadyExists", "The subscription already exists."));
            return;
          }
        }
        int id = nextSubscriptionId_++;
        Json sub = body;
        sub["@odata.id"] = subs + "/" + std::to_string(id);
        sub["Id"] = std::to_string(id);
        subscriptions_[id] = sub;
        res.set_header("Location", sub["@odata.id"].get<std::string>());
        // The headers may carry the agent's token, so the answer leaves them out; the stored copy
        // keeps them for postEvents().
        Json shown = sub;
        shown.erase("HttpHeaders");
        sendJson(res, 201, shown);
        return;
      }
    }
    if (path.rfind(subs + "/", 0) == 0) {
      std::string idText = path.substr(subs.size() + 1);
      int id = 0;
      // Any character that is not a digit makes the number negative, and later digits cannot bring
      // it back: "x1" gives -1, then -9. Another digit is added only below 1000000, so the result
      // stays within seven digits and cannot overflow. "12" gives 1, then 12.
      for (char c : idText) id = isdigit(static_cast<unsigned char>(c)) && id < 1000000 ? id * 10 + (c - '0') : -1;
      std::lock_guard lock(mu_);
      // Zero and negative numbers go straight to the 404.
      auto it = id > 0 ? subscriptions_.find(id) : subscriptions_.end();
      if (it == subscriptions_.end()) {
        sendJson(res, 404, redfishError("Base.1.0.ResourceMissingAtURI", "The resource does not exist."));
        return;
      }
      if (method == "GET") {
        Json shown = it->second;
        shown["HttpHeaders"] = Json::array();  // never shown, as Redfish asks
        sendJson(res, 200, shown);
        return;
      }
      if (method == "DELETE") {
        subscriptions_.erase(it);
        sendJson(res, 200, {{"status", 200}, {"message", "OK"}});
        return;
      }
    }
    if (method == "GET") {
      if (path == "/redfish/v1/Systems/1/LogServices/Log1") {
        std::lock_guard lock(mu_);
        // This lock ends with its block, before the general lookup takes mu_ again; std::mutex
        // cannot be locked twice by one thread.
        if (!resources_.count(path)) {
          Json oem = Json::object();
          oem[frames_.vendorName()] = {{"HealthEvent", frames_.healthEvents()}};
          sendJson(res, 200,
                   {{"@odata.id", path}, {"Id", "Log1"}, {"Name", "System Event Log"}, {"Oem", oem}});
          return;
        }
      }
      std::lock_guard lock(mu_);
      auto it = resources_.find(path);
      if (it != resources_.end()) {
        sendJson(res, 200, it->second);
        return;
      }
      sendJson(res, 404, redfishError("Base.1.0.ResourceMissingAtURI", "The resource does not exist."));
      return;
    }
    // Reached by methods that no branch took, for example PATCH on an existing subscription.
    sendJson(res, 405, redfishError("Base.1.0.GeneralError", "Method not allowed."));
  } catch (const std::exception& e) {
    sendJson(res, 500, redfishError("Base.1.0.InternalError", e.what()));
  }
}

// ------------------------------------------------------------ agent client

std::optional<std::string> SimBmc::requestAgentToken(const std::string& device, std::chrono::milliseconds timeout) {
  // An empty name means the first configured device.
  std::string dev = device.empty() && !options_.devices.empty() ? options_.devices.front() : device;
  auto t = frames_.requestAgentToken(dev, timeout);
  if (t) {
    // Locked only after the wait, so requests are served meanwhile. When no answer comes, the
    // earlier token stays stored.
    std::lock_guard lock(mu_);
    agentToken_ = t;
  }
  return t;
}

std::optional<std::string> SimBmc::agentToken() const {
  std::lock_guard lock(mu_);
  return agentToken_;
}

// The host is compared as exact text with the one in the URL, and no name is resolved.
void SimBmc::allowAgentHost(const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  agentHosts_.push_back(host);
}

// Sends one request and waits for it. A status of 0 with an error text means that no answer came;
// an HTTP error such as 404 is a normal result with an empty error.
HttpResult SimBmc::agentRequest(const std::string& method, const std::string& url, const std::string& body,
                                const std::string& token) {
  HttpResult out;
  auto u = parseUrl(url);
  if (!u) {
    out.error = "invalid URL";
    return out;
  }
  bool allowed = isLoopback(u->host);
  {
    // Released before the request goes out, because the agent may call this BMC's HTTPS side while
    // it answers, and those handlers need mu_.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& h : agentHosts_) allowed = allowed || h == u->host;
  }
  if (!allowed) {
    out.error = "only loopback addresses and the agent's link address are reached";
    recorder_.add({{"kind", "agentRequest"}, {"method", method}, {"url", url}, {"error", out.error}});
    return out;
  }
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-Auth-Token", token);
  // A generic lambda, because the plain and the TLS client are separate classes that offer the
  // same calls.
  auto run = [&](auto& cli) {
    // Both limits are in seconds, so a silent agent can hold the caller for about half a minute.
    cli.set_connection_timeout(10);
    cli.set_read_timeout(30);
    const char* type = "application/json";
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
      out.error = "unsupported method";
      return;
    }
    httplib::Result r = method == "GET"    ? cli.Get(u->path.c_str(), headers)
                        : method == "POST" ? cli.Post(u->path.c_str(), headers, body, type)
                        : method == "PATCH" ? cli.Patch(u->path.c_str(), headers, body, type)
                                            : cli.Delete(u->path.c_str(), headers, body, type);
    if (!r) {
      out.error = httplib::to_string(r.error());
      return;
    }
    out.status = r->status;
    out.body = r->body;
  };
  if (u->scheme == "https") {
    httplib::SSLClient cli(u->host, u->port);
    if (!options_.agentCaFile.empty()) {
      cli.set_ca_cert_path(options_.agentCaFile.c_str());
      cli.enable_server_certificate_verification(true);
    } else {
      // No trust anchor for the agent's own self-signed certificate was
      // given: the test side accepts it unverified.
      cli.enable_server_certificate_verification(false);
    }
    run(cli);
  } else {
    httplib::Client cli(u->host, u->port);
    run(cli);
  }
  recorder_.add({{"kind", "agentRequest"},
                 {"method", method},
                 {"url", url},
                 {"body", body},
                 {"status", out.status},
                 {"response", out.body},
                 {"error", out.error}});
  return out;
}

// Uses the stored token and asks for one only when there is none. A 401 does not fetch a new
// token; requestAgentToken() does that.
HttpResult SimBmc::agentGet(const std::string& url) {
  auto token = agentToken();
  if (!token) token = requestAgentToken();
  if (!token) {
    HttpResult r;
    r.error = "the agent did not hand out its token";
    return r;
  }
  return agentRequest("GET", url, "", *token);
}

// Subscribes this BMC to resource events; alerts are not among the types asked for. The agent
// sends the token given in HttpHeaders back with each event, and handleHttp() checks it at the
// event sink.
HttpResult SimBmc::subscribeToAgent(const std::string& agentUrl) {
  auto token = agentToken();
  if (!token) token = requestAgentToken();
  if (!token) {
    HttpResult r;
    r.error = "the agent did not hand out its token";
    return r;
  }
  std::string base = agentUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  {
    // Set before the request, since events can arrive as soon as the agent has accepted the
    // subscription.
    std::lock_guard lock(readMu_);
    readAgentBase_ = base;
  }
  Json body = {{"Destination", kEventSinkPath},
               {"EventTypes", Json::array({"ResourceAdded", "ResourceUpdated", "ResourceRemoved"})},
               {"HttpHeaders", Json::array({{{"X-Auth-Token", subscriptionToken_}}})},
               {"Context", "SimulatedBmc"},
               {"Protocol", "Redfish"}};
  // The SMS id is appended without a separator, directly after the version part of the path.
  return agentRequest("POST", base + "/redfish/v1" + frames_.smsId() + "/EventService/Subscriptions", body.dump(),
                      *token);
}

// The function turns an agent's registration record into its base URL. It applies to registrations
// that come later; an empty function switches automatic subscription off.
void SimBmc::subscribeOnRegistration(std::function<std::string(const Json& agent)> agentBase) {
  std::lock_guard lock(autoMu_);
  autoBase_ = std::move(agentBase);
}

// Runs on its own thread for each registration. It tries for up to 30 seconds to get the agent
// token, one second at a time, so that a stop is noticed soon, and then subscribes.
void SimBmc::autoSubscribe(std::string device, Json agent) {
  std::function<std::string(const Json&)> base;
  {
    std::lock_guard lock(autoMu_);
    base = autoBase_;
  }
  if (!base) return;
  // The agent token first: the agent may not have made it yet.
  std::optional<std::string> token;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!autoStop_ && !token && std::chrono::steady_clock::now() < deadline)
    token = requestAgentToken(device, std::chrono::seconds(1));
  if (!token) {
    recorder_.add({{"kind", "autoSubscribe"}, {"status", 0}, {"error", "the agent did not hand out its token"}});
    return;
  }
  const std::string url = base(agent);
  // Both rounds run whatever the first one gave, and each leaves its own record; only a stop cuts
  // them short.
  for (int i = 0; i < 2 && !autoStop_; ++i) {
    HttpResult r = subscribeToAgent(url);
    recorder_.add({{"kind", "autoSubscribe"}, {"url", url}, {"status", r.status}, {"error", r.error}});
  }
}

// The threads are joined without autoMu_, because autoSubscribe() takes that lock at its start and
// would otherwise wait for this method forever. Setting the flag and taking the list under one
// lock leaves no gap for a late thread.
void SimBmc::stopAutoSubscribe() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(autoMu_);
    autoStop_ = true;
    threads.swap(autoThreads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Searches from the highest id down, so the newest matching subscription wins. It counts as an
// alert subscription when its Destination ends in "Alert" or its EventTypes contain "Alert". The
// result is a copy, usable without the lock.
std::optional<Json> SimBmc::subscriptionFor(bool alert) const {
  std::lock_guard lock(mu_);
  for (auto it = subscriptions_.rbegin(); it != subscriptions_.rend(); ++it) {
    const Json& s = it->second;
    bool isAlert = endsWith(s.value("Destination", ""), "Alert");
    if (s.contains("EventTypes") && s["EventTypes"].is_array())
      for (const auto& t : s["EventTypes"])
        if (t == "Alert") isAlert = true;
    if (isAlert == alert) return s;
  }
  return std::nullopt;
}

// Posts to the Destination the agent gave, which must be a full URL to a permitted host, as
// agentRequest() checks.
HttpResult SimBmc::postEvents(bool alert, const Json& events) {
  auto sub = subscriptionFor(alert);
  if (!sub) {
    HttpResult r;
    r.error = alert ? "the agent has no alert subscription" : "the agent has no resource subscription";
    return r;
  }
  std::string token;
  const Json& h = (*sub)["HttpHeaders"];
  // The headers may be one object or a list of objects, {"X-Auth-Token": "t"} or [{"X-Auth-Token":
  // "t"}]; in a list the first match is used. Without either, the token stays empty and no such
  // header is sent.
  if (h.is_object()) token = h.value("X-Auth-Token", "");
  if (h.is_array())
    for (const auto& e : h)
      if (e.is_object() && e.contains("X-Auth-Token")) {
        token = e["X-Auth-Token"].get<std::string>();
        break;
      }
  return agentRequest("POST", sub->value("Destination", ""), Json({{"Events", events}}).dump(), token);
}

// The agent receives a list even for a single event, so it is wrapped in an array here.
HttpResult SimBmc::postAlertToAgent(const Json& event) { return postEvents(true, Json::array({event})); }

// Goes to the newest subscription that is not for alerts and names only the changed resource, not
// its content.
HttpResult SimBmc::postResourceUpdatedToAgent(const std::string& url) {
  return postEvents(false, Json::array({{{"EventType", "ResourceUpdated"}, {"OriginOfCondition", {{"@odata.id", url}}}}}));
}

}  // namespace sim::bmc
