#pragma once
// The simulated BMC's side of the OEM frames over the link device.
//
// Frame layout (both directions): [0x01, length (bytes after the length
// byte), netFn<<2|lun, SEQ, command, data...]. A reply carries netFn+1, the
// request's SEQ and command, and the completion code at index 5; an OEM reply
// (netFn 0x31) carries the vendor number in bytes 6 to 8 and its data from 9.
//
// Commands the BMC answers (key: what it is):
//   getDeviceId           App 0x01: IPMI Get Device ID, manufacturer in 12..14
//   smsId                 App 0x58/0xCA: the plug-in's SMS id text from byte 7
//   register, unregister  App 0x58/0xC4 (byte 10 = 1 or 0)
//   heartbeat             App 0x58/0xC5: BMC state in 6, agent Redfish state in 7
//   lanGet, lanSet        Transport 0x02 / 0x01: LAN address (3) and mask (6)
//   oemIdentity           OEM 0x90: vendor number, for the identity query number
//   partitionUnload, partitionUnloadState  OEM 0x92/0x25 (byte 9 = 3 or 1)
//   networkTypeQuery, networkTypeSet, httpsSupport  OEM 0x93/0x52, 0x51, 0x36
//   silkscreen, deviceName  OEM 0x93/0x40, 0x43: labels of a PCIe device
//   driveLightNotice      OEM 0x93/0x35: start (byte 24 = 1) or stop notice of
//                         the agent's locate-LED work; a start is answered
//                         with state "lightNoticeCode" when set (0x00, 0xC0,
//                         0xCE, 0xD5), else 0xCE while an LED is lit (the
//                         agent then asks for the lit list) and 0x00 when
//                         none is; a stop with 0
//   driveLabelLit, driveLabelList  OEM 0x93/0x40 with byte 10 = 0x00 or 0x04:
//                         the label of the lit drive, or all lit labels; an
//                         LED of state "driveLeds" ([{"label", "file", "on"}])
//                         is lit while its file holds its "on" text ("1")
//   driveLabelByPort      OEM 0x93/0x40 with byte 10 = 0x03: the label of
//                         "<controller address>_<port>" in state "driveLabels"
//   fruList, readFru      OEM 0x93/0x3B: the ids of state "fruIds"; Storage
//                         0x11 (Read FRU Data): 128 bytes from offset 3 with
//                         the text of state "fruData"[id] at offset 23
//   bmcToken              OEM 0x94/0x39: a fresh BMC token (32 characters)
//   portMapping           OEM 0x94/0x3A: add or delete a port mapping
// Anything else is answered with completion code 0xC1 (invalid command); its
// key is "netfn-0xNN-cmd-0xNN". OEM requests whose vendor field (bytes 5 to
// 7) is not the BMC's vendor number get 0xCC (invalid data) whatever fault is
// set (a silent BMC stays silent), and a record {"kind": "refused", "key",
// "seq", "reason", "vendor", "expected"}; so does an agent-token answer of the
// host whose vendor field (bytes 6 to 8) is not the BMC's, which then counts
// as no answer. The OEM identity query (0x90) carries a number of its own.
// State "strictVendor" false switches the check off.
//
// The BMC also asks the host for the agent token on its own (OEM 0x94/0x39
// sent to the host); requestAgentToken() sends that and waits for the answer.
//
// Faults are set per key ("*" for every command): normal, silent (no reply),
// error (completion code only), short (the normal reply cut), custom bytes,
// each optionally late (sent after a delay) and limited to a number of frames.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/productInfo/VendorIds.h"
#include "lib/common/text/Json.h"
#include "sim/bmc/Records.h"

namespace sim::bmc {

using Bytes = std::vector<uint8_t>;

struct Fault {
  enum class Action { Normal, Silent, Error, Short, Custom };
  Action action = Action::Normal;
  uint8_t code = 0xC1;     // Error: the completion code
  size_t length = 5;       // Short: bytes kept of the normal reply
  Bytes bytes;             // Custom: the reply
  bool patchSeq = true;    // Custom: byte 3 becomes the request's SEQ
  int delayMs = 0;         // the reply is sent this much later
  bool held = false;       // the reply waits until releaseHeld() (a BMC busy for as long as a test wants)
  int remaining = -1;      // frames it applies to; -1 for every frame

  static std::optional<Fault> fromJson(const Json& j, std::string* error);
  Json toJson() const;
};

class FrameServer {
 public:
  // `send` delivers a frame to the host over the named device.
  using Sender = std::function<void(const std::string& device, const Bytes& frame)>;

  explicit FrameServer(Recorder& recorder);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  void setSender(Sender sender);
  // Told of every port mapping the BMC adds or deletes ({"add", "target",
  // "targetPort", "mappedPort"}), before the answer goes to the host, so
  // that the mapped port carries connections once the host knows it. Runs
  // without the server's lock; it must not wait long.
  using MappingObserver = std::function<void(const Json& change)>;
  void setMappingObserver(MappingObserver observer);
  // Told of every registration the BMC accepted, after its answer went to
  // the host: the device it came over and the agent's record of state
  // "agent" ({"ip", "port", "ipv6", "https", "notVethOrUsb", "usb",
  // "flags"}). Runs without the server's lock on the device's thread: it
  // must hand any exchange with the host to a thread of its own.
  using RegistrationObserver = std::function<void(const std::string& device, const Json& agent)>;
  void setRegistrationObserver(RegistrationObserver observer);

  // One message from the host on `device`: a request is answered (subject to
  // faults), an answer to a BMC request completes it.
  void onFrame(const std::string& device, const Bytes& frame);

  // The key of a request frame ("heartbeat", ...).
  static std::string commandKey(const Bytes& frame);
  // The reply without faults (changes the state as the command does);
  // nothing for a frame that gets no answer at all.
  std::optional<Bytes> answer(const Bytes& frame);

  void setFault(const std::string& key, Fault fault);
  void clearFault(const std::string& key);
  void clearFaults();
  // Sends the replies that held faults kept back, in the order of their
  // requests; gives how many.
  size_t releaseHeld();

  // Simulated state as JSON; setState takes an object with any of its keys.
  Json state() const;
  bool setState(const Json& patch, std::string* error);
  // A BMC reset: registration, tokens, mappings and mode back to the start.
  void reset();

  // BMC tokens handed out (the newest 64 stay valid).
  bool tokenValid(const std::string& token) const;
  std::string issueToken();
  std::string vendorName() const;
  std::string smsId() const;
  Json healthEvents() const;

  // Asks the host for the agent token over `device`; the 64 hexadecimal
  // digits, or nothing when no answer came in time.
  std::optional<std::string> requestAgentToken(const std::string& device,
                                               std::chrono::milliseconds timeout);
  // Sends a raw frame to the host.
  // `key` names the request a reply answers, for the records.
  void sendToHost(const std::string& device, const Bytes& frame, const std::string& key = "");

 private:
  std::string issueTokenLocked();
  Bytes reply(const Bytes& req, uint8_t cc, const Bytes& data = {}) const;
  Bytes oemReply(const Bytes& req, uint8_t cc, const Bytes& data = {}) const;
  std::optional<Bytes> answerLocked(const std::string& key, const Bytes& frame);
  // An OEM request whose vendor field is not this BMC's (mu_ held).
  bool refusedVendorLocked(const Bytes& frame) const;
  // Takes mu_.
  void recordRefusal(const std::string& device, const std::string& key, const Bytes& frame, const std::string& why);
  void schedule(std::chrono::milliseconds delay, std::string device, Bytes frame, std::string key);
  void timerLoop();

  Recorder& recorder_;
  Sender sender_;
  MappingObserver mappingObserver_;
  std::optional<Json> mappingChange_;  // set by answerLocked, taken by onFrame
  RegistrationObserver registrationObserver_;
  std::optional<Json> registration_;  // set by answerLocked, taken by onFrame
  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
  Json state_;
  std::vector<std::string> tokens_;
  uint8_t nextSeq_ = 0;
  std::map<uint8_t, std::optional<Bytes>> waiting_;  // BMC requests by SEQ
  std::condition_variable waitCv_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  struct Pending {
    std::string device;
    Bytes frame;
    std::string key;
  };
  std::multimap<std::chrono::steady_clock::time_point, Pending> timers_;
  std::vector<Pending> held_;  // under timerMu_
  bool stopTimer_ = false;
  std::thread timerThread_;
};

std::string toHex(const Bytes& bytes);
Json bytesToJson(const Bytes& bytes);
std::optional<Bytes> bytesFromJson(const Json& j);

}  // namespace sim::bmc
