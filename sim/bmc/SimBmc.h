#pragma once
// The simulated BMC: link devices on FUSE carrying the OEM frames (and the
// forwarding protocol, for the forwarding peer), the BMC's Redfish service
// over HTTPS on loopback, a client of the agent's Redfish service, and a
// control interface (this class in-process, JSON lines over a UNIX socket
// for the program).
//
// Messages the host writes to a device are split by their first bytes: a
// frame starts with 0x01 followed by a length byte other than 1 and is at
// most 255 bytes long; everything else (the forwarding daemon's 32-byte
// headers start with a type 0..5 and source 1, its USB packets are 468 bytes)
// goes to the forwarding handler of that device, or is recorded as kind
// "forward" when none is set.
//
// HTTPS (all under the BMC token that the token frame hands out, in
// "X-Auth-Token", except the service root and the event sink):
//   GET  /redfish/v1                                   service root
//   POST <any>/URIWhiteList                            URL white list -> 201
//   GET, POST /redfish/v1/EventService/Subscriptions   -> 201 (409 for a
//                                                      destination already there)
//   GET, DELETE /redfish/v1/EventService/Subscriptions/<id>
//   POST /redfish/v1/EventService/HostAgentEvents      event sink: the
//        destination the BMC gives when it subscribes to the agent; needs the
//        subscription token the BMC put in its HttpHeaders -> 200. Like a
//        BMC, it then reads the resource of every ResourceAdded and
//        ResourceUpdated it accepted from the agent it subscribed to (one
//        reader thread; recorded as "eventReadBack" {url, status, response,
//        error}: the answer shows what the agent held when it was read),
//        which tells the agent that the event arrived; setEventReadBack(false)
//        leaves events unread.
//   POST <any> with a JSON body holding "LogData" (hexadecimal text of
//        "LogSizeInByte" characters): a log upload, kept as
//        <workDir>/uploads/<n>.<FileSuffix> and recorded as "logUpload" -> 200
//   GET  /redfish/v1/Systems, /Systems/1, /Systems/1/LogServices/Log1 (health
//        events under "Oem"/<vendor name>/"HealthEvent"), and any document
//        set with setResource().
// HTTP faults are set per "METHOD /path" or "/path": a status (and body)
// instead of the normal answer, a delay, limited to a number of requests
// (a delay on the event sink is a BMC slow to take events).
// Every request is recorded twice: as "httpsArrival" {method, path} when it
// arrives, and as "https" with its answer (and the client's source port,
// "remotePort") when that is sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/text/Json.h"
#include "sim/bmc/Certs.h"
#include "sim/bmc/FrameServer.h"
#include "sim/bmc/Records.h"
#include "sim/devfs/DevFs.h"

class ListeningStop;

namespace httplib {
class Server;
}

namespace sim::bmc {

struct SimBmcOptions {
  std::string workDir;                                    // created when missing
  std::vector<std::string> devices = {"net_cdev", "lcd1"};  // files under <workDir>/dev
  bool mountDevices = true;
  bool https = true;
  int httpsPort = 0;                   // 0: any free port on 127.0.0.1
  std::string certFile, keyFile, caFile;  // given, or generated in <workDir>/certs
  std::string controlSocket;           // UNIX socket of the control channel; "" for none
  std::string agentCaFile;             // trust anchor for requests to the agent
};

struct HttpFault {
  int status = 0;     // answer with this status (0: the normal answer)
  std::string body;
  int delayMs = 0;
  int remaining = -1;
  static std::optional<HttpFault> fromJson(const Json& j, std::string* error);
};

struct HttpResult {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::string error;
  Json toJson() const;
};

class SimBmc {
 public:
  explicit SimBmc(SimBmcOptions options);
  ~SimBmc();
  SimBmc(const SimBmc&) = delete;
  SimBmc& operator=(const SimBmc&) = delete;

  bool start(std::string* error);
  void stop();

  FrameServer& frames() { return frames_; }
  Recorder& recorder() { return recorder_; }
  std::shared_ptr<devfs::Device> device(const std::string& name) const;
  std::string devicePath(const std::string& name) const;
  int httpsPort() const { return httpsPort_; }
  const std::string& caFile() const { return certs_.caFile; }
  std::string baseUrl() const;
  // Paths, ports and files, as the program prints them.
  Json info() const;

  // Non-frame messages of a device go to `handler` (called on the device
  // file system's thread).
  void setForwardHandler(const std::string& device, std::function<void(devfs::Bytes)> handler);

  // Serves another certificate and key on new HTTPS connections (as a BMC
  // does after its certificate was replaced); the server's own files until
  // then.
  bool serveCertificate(const std::string& certFile, const std::string& keyFile, std::string* error);
  // Makes a certificate with a new key for the same names, signed by the
  // test CA or self-signed, and serves it; its files in `out`.
  bool rotateCertificate(bool selfSigned, CertFiles* out, std::string* error);
  // The certificate served on new connections (PEM file).
  std::string servedCertFile() const;

  // Redfish documents served under a path.
  void setResource(const std::string& path, Json doc);
  void removeResource(const std::string& path);
  void setHttpFault(const std::string& key, HttpFault fault);
  void clearHttpFaults();
  Json subscriptions() const;   // the agent's subscriptions at the BMC, by id
  Json whiteList() const;       // the last URL white list: {"path", "body", "patterns"}
  static constexpr const char* kEventSinkPath = "/redfish/v1/EventService/HostAgentEvents";
  std::string subscriptionToken() const { return subscriptionToken_; }

  // The BMC as a client of the agent.
  std::optional<std::string> requestAgentToken(const std::string& device = "",
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<std::string> agentToken() const;
  HttpResult agentRequest(const std::string& method, const std::string& url, const std::string& body = "",
                          const std::string& token = "");
  // An address of the agent the BMC reaches besides loopback: its end of a
  // virtual Ethernet link (veth mode). Requests go nowhere else.
  void allowAgentHost(const std::string& host);
  // GET with the agent token (asked for over the device when not known yet).
  HttpResult agentGet(const std::string& url);
  // Subscribes the BMC to the agent's events: the agent posts them to the
  // event sink. `agentUrl` is "https://127.0.0.1:<port>".
  HttpResult subscribeToAgent(const std::string& agentUrl);
  // Posts events to the destinations of the agent's subscriptions at the BMC.
  HttpResult postAlertToAgent(const Json& event);
  // Whether accepted events are read back (the default).
  void setEventReadBack(bool on) { readBack_ = on; }
  // Like a BMC that subscribes to the agent's events as soon as it learns
  // the agent's port: after each registration it accepted, it asks for the
  // agent token over the device the registration came over (again, 1 s
  // apart, until answered, for at most 30 s) and then subscribes twice in a
  // row, each once (no retry), at the base URL ("https://<host>:<port>") that
  // `agentBase` gives for the registration's agent record ({"ip", "port",
  // ...}, FrameServer::setRegistrationObserver). Each subscription is
  // recorded as "autoSubscribe" {status, error}. Null: none (the default).
  void subscribeOnRegistration(std::function<std::string(const Json& agent)> agentBase);
  HttpResult postResourceUpdatedToAgent(const std::string& url);

  // One control command (the same JSON as a line of the control socket).
  Json control(const Json& command);
  bool stopRequested() const { return stopRequested_; }

 private:
  void routeFromHost(const std::string& device, devfs::Bytes message);
  void handleHttp(const std::string& method, const void* req, void* res);
  void controlLoop();
  void serveControlClient(int fd);
  std::optional<Json> subscriptionFor(bool alert) const;
  // Event read-back (SimBmcReadBack.cpp).
  void queueReadBack(const Json& body);
  void readBackLoop();
  void stopReadBack();
  HttpResult postEvents(bool alert, const Json& events);

  SimBmcOptions options_;
  Recorder recorder_;
  FrameServer frames_;
  std::unique_ptr<devfs::DevFs> devfs_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<ListeningStop> httpStop_;
  std::thread httpThread_;
  int httpsPort_ = 0;
  CertFiles certs_;
  std::string subscriptionToken_;
  // The certificate served instead of the server's own (serveCertificate).
  struct ServedCert;
  mutable std::mutex certMu_;
  std::shared_ptr<ServedCert> servedCert_;
  int rotations_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Json> resources_;
  std::map<std::string, HttpFault> httpFaults_;
  std::map<int, Json> subscriptions_;
  int nextSubscriptionId_ = 1;
  int uploads_ = 0;
  Json whiteList_;
  std::optional<std::string> agentToken_;
  std::vector<std::string> agentHosts_;  // besides loopback (allowAgentHost)
  std::map<std::string, std::function<void(devfs::Bytes)>> forwardHandlers_;
  std::vector<std::shared_ptr<void>> forwardPeers_;

  int controlFd_ = -1;
  std::thread controlThread_;
  std::vector<std::thread> controlClients_;
  std::vector<int> controlClientFds_;
  std::atomic<bool> stopping_{false};
  // Delays of HTTP faults wait here; the stop ends them.
  std::mutex delayMu_;
  std::condition_variable delayCv_;
  std::atomic<bool> stopRequested_{false};
  bool started_ = false;

  void autoSubscribe(std::string device, Json agent);
  void stopAutoSubscribe();
  std::mutex autoMu_;
  std::function<std::string(const Json&)> autoBase_;
  std::vector<std::thread> autoThreads_;
  std::atomic<bool> autoStop_{false};

  std::atomic<bool> readBack_{true};
  std::mutex readMu_;
  std::condition_variable readCv_;
  std::vector<std::string> readQueue_;  // paths of accepted events
  std::string readAgentBase_;           // "https://127.0.0.1:<port>" once subscribed
  bool readStop_ = false;
  std::thread readThread_;
};

// A starter the forwarding peer registers: called by start() for every
// device; it may attach itself with setForwardHandler() and keep what it
// returns alive until stop().
using ForwardPeerStarter = std::function<std::shared_ptr<void>(SimBmc&, const std::string& device)>;
void setForwardPeerStarter(ForwardPeerStarter starter);

// The printed-list form of the URL white list ("['a', 'b']") as texts;
// nothing when malformed.
std::optional<std::vector<std::string>> parsePrintedList(const std::string& text);

}  // namespace sim::bmc
