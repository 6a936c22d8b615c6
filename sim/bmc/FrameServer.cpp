/*
 * Plays the BMC's side of an IPMI conversation, with its state kept as JSON and faults that can be
 * injected per command. onFrame names each request through the routing table, lets a fault or
 * answerLocked choose the answer, and sends it at once, later from the timer thread, or on
 * releaseHeld. mu_ guards state, faults, tokens, observers and waiting requests; timerMu_ guards
 * the delayed and held answers. Sender and observers run with both released, so they may call back
 * in. requestAgentToken works the other way round: it sends a request and waits for onFrame to
 * deliver the reply.
 */
#include "sim/bmc/FrameServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include <openssl/crypto.h>

namespace sim::bmc {

namespace {

// These are the even request values; an answer carries the value plus one, so 0x30 is answered
// with 0x31.
constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kNetFnTransport = 0x0C;
constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kNetFnStorage = 0x0A;

constexpr uint8_t kCcOk = 0x00;
constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcLengthInvalid = 0xC7;
constexpr uint8_t kCcNotPresent = 0xCB;
constexpr uint8_t kCcInvalidData = 0xCC;
constexpr uint8_t kCcChannelClosed = 0xD5;
constexpr uint8_t kCcParamNotSupported = 0x80;

// The routing table: which bytes of a request name the command.
struct Route {
  const char* key;
  // Compared without the two LUN bits, as commandKey extracts it from byte 2.
  uint8_t netFn;
  uint8_t cmd;
  int at1 = -1;  // index of a discriminating byte, -1 for none
  int val1 = 0;
  int at2 = -1;
  int val2 = 0;
};

// The first matching row wins, so narrow rows must stand before wide ones. With byte 8 = 0x40, a
// byte 10 of 0x04 gives "driveLabelList" while 0x01 falls through to "silkscreen", which does not
// look at byte 10.
const Route kRoutes[] = {
    {"getDeviceId", kNetFnApp, 0x01},
    {"smsId", kNetFnApp, 0x58, 5, 0xCA},
    {"register", kNetFnApp, 0x58, 5, 0xC4, 10, 0x01},
    {"unregister", kNetFnApp, 0x58, 5, 0xC4, 10, 0x00},
    {"heartbeat", kNetFnApp, 0x58, 5, 0xC5},
    {"lanSet", kNetFnTransport, 0x01},
    {"lanGet", kNetFnTransport, 0x02},
    {"oemIdentity", kNetFnOem, 0x90},
    {"partitionUnload", kNetFnOem, 0x92, 8, 0x25, 9, 0x03},
    {"partitionUnloadState", kNetFnOem, 0x92, 8, 0x25, 9, 0x01},
    {"networkTypeQuery", kNetFnOem, 0x93, 8, 0x52},
    {"networkTypeSet", kNetFnOem, 0x93, 8, 0x51},
    {"httpsSupport", kNetFnOem, 0x93, 8, 0x36},
    {"driveLabelLit", kNetFnOem, 0x93, 8, 0x40, 10, 0x00},
    {"driveLabelList", kNetFnOem, 0x93, 8, 0x40, 10, 0x04},
    {"driveLabelByPort", kNetFnOem, 0x93, 8, 0x40, 10, 0x03},
    {"driveLightNotice", kNetFnOem, 0x93, 8, 0x35},
    {"fruList", kNetFnOem, 0x93, 8, 0x3B},
    {"readFru", kNetFnStorage, 0x11},
    {"silkscreen", kNetFnOem, 0x93, 8, 0x40},
    {"deviceName", kNetFnOem, 0x93, 8, 0x43},
    {"bmcToken", kNetFnOem, 0x94, 8, 0x39},
    {"portMapping", kNetFnOem, 0x94, 8, 0x3A},
};

std::string hexByte(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%02X", v);
  return buf;
}

// The length of the result tells the outcome: 4, 16, or empty for text that is no address. In the
// last case *v6 is left as it was, so callers initialise it.
Bytes ipBytes(const std::string& text, bool* v6) {
  Bytes out;
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    *v6 = false;
    out.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    *v6 = true;
    out.assign(buf, buf + 16);
  }
  return out;
}

std::string ipText(const uint8_t* p, bool v6) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, p, buf, sizeof(buf));
  return buf;
}

// Reads from `from` up to but excluding `to`, stopping early at a zero byte or the end of the
// frame.
std::string asciiText(const Bytes& b, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < b.size(); ++i) {
    if (b[i] == 0) break;
    s += static_cast<char>(b[i]);
  }
  return s;
}

// Labels of the drives whose locate LED is lit: an LED is a file that holds
// its "on" text ("1" by default) while lit.
std::vector<std::string> litLabels(const Json& leds) {
  std::vector<std::string> out;
  if (!leds.is_array()) return out;
  for (const auto& led : leds) {
    if (!led.is_object() || !led.contains("file") || !led.contains("label")) continue;
    std::ifstream in(led["file"].get<std::string>());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!content.empty() && isspace(static_cast<unsigned char>(content.back()))) content.pop_back();
    // Trailing whitespace is gone by now, so a file holding "1" and a newline counts as lit. A
    // file that cannot be opened leaves the stream failed and its LED counts as dark.
    if (in && content == led.value("on", "1")) out.push_back(led["label"].get<std::string>());
  }
  return out;
}

Json vendorJson(const productInfo::VendorIpmi& v) { return Json::array({v[0], v[1], v[2]}); }

// Defines the whole set of state keys. setState refuses a key that is not listed here and compares
// new values with the type found here, so a new setting needs an entry before it can be patched.
Json initialState() {
  Json s = Json::object();
  s["vendorIpmi"] = vendorJson(productInfo::kMakerVendorIpmi);
  s["manufacturerId"] = vendorJson(productInfo::kMakerVendorIpmi);
  s["answerIdentityQuery"] = true;
  s["strictVendor"] = true;
  s["smsId"] = "/Sms/1";
  s["softwareId"] = 1;
  s["bmcIpv4"] = "127.0.0.1";
  s["bmcIpv6"] = "::1";
  s["bmcHttpsPort"] = 40443;
  s["heartbeatBmcState"] = 1;
  s["heartbeatRedfishState"] = 0;
  s["registered"] = false;
  // A null start value lets setState accept any type for this key.
  s["agent"] = nullptr;
  s["agentSoftwareId"] = nullptr;
  s["agentOffline"] = 0;
  s["heartbeats"] = 0;
  s["networkMode"] = "veth";
  s["cdevSupported"] = true;
  s["cdevChannelClosed"] = false;
  s["allowedModes"] = Json::array({"veth", "cdev"});
  s["httpsSupported"] = true;
  s["portMappings"] = Json::object();
  s["mappedIpv4"] = "127.0.0.1";
  s["mappedIpv6"] = "::1";
  // Zero means that the mapped port equals the target port of the request.
  s["mappedPort"] = 0;
  s["partitionUnloaded"] = false;
  s["lan"] = Json::object();
  // Channels are keyed by their number as text, since JSON object keys are strings.
  s["lan"]["1"] = {{"address", "0.0.0.0"}, {"mask", "0.0.0.0"}};
  s["lan"]["9"] = {{"address", "0.0.0.0"}, {"mask", "0.0.0.0"}};
  s["pcieDevices"] = Json::object();
  s["driveLabels"] = Json::object();
  s["driveLeds"] = Json::array();
  s["lightNoticeCode"] = nullptr;
  s["lightNotices"] = 0;
  s["fruIds"] = Json::array();
  s["fruData"] = Json::object();
  s["healthEvents"] = Json::array();
  return s;
}

// Needs three byte values under `key`; setState enforces that for the two vendor settings.
productInfo::VendorIpmi vendorOf(const Json& s, const char* key) {
  productInfo::VendorIpmi v{};
  for (size_t i = 0; i < 3; ++i) v[i] = s[key][i].get<uint8_t>();
  return v;
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string toHex(const Bytes& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto v : bytes) {
    out += d[v >> 4];
    out += d[v & 15];
  }
  return out;
}

Json bytesToJson(const Bytes& bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// Takes a list of numbers or hexadecimal text with optional spaces: "01 0A" gives 1 and 10. One
// bad element or an odd digit count rejects the whole input, while empty input gives an empty list
// rather than nullopt.
std::optional<Bytes> bytesFromJson(const Json& j) {
  Bytes out;
  if (j.is_array()) {
    for (const auto& v : j) {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) return std::nullopt;
      out.push_back(static_cast<uint8_t>(v.get<int>()));
    }
    return out;
  }
  if (j.is_string()) {
    std::string h;
    for (char c : j.get<std::string>())
      if (!isspace(static_cast<unsigned char>(c))) h += c;
    if (h.size() % 2) return std::nullopt;
    for (size_t i = 0; i < h.size(); i += 2) {
      if (!isxdigit(static_cast<unsigned char>(h[i])) || !isxdigit(static_cast<unsigned char>(h[i + 1])))
        return std::nullopt;
      out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Fault> Fault::fromJson(const Json& j, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Fault> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!j.is_object()) return fail("fault must be an object");
  Fault f;
  std::string action = j.value("action", "normal");
  if (action == "normal") {
    f.action = Action::Normal;
  } else if (action == "silent") {
    f.action = Action::Silent;
  } else if (action == "error") {
    f.action = Action::Error;
  } else if (action == "short") {
    f.action = Action::Short;
  } else if (action == "custom") {
    f.action = Action::Custom;
  } else if (action == "late") {
    f.action = Action::Normal;
    // "late" is a normal answer with a delay of 6000 ms unless delayMs is given, so toJson later
    // reports it as "normal".
    if (!j.contains("delayMs")) f.delayMs = 6000;
  } else {
    return fail("unknown action: " + action);
  }
  try {
    if (j.contains("code")) f.code = j["code"].get<uint8_t>();
    if (j.contains("length")) f.length = j["length"].get<size_t>();
    if (j.contains("delayMs")) f.delayMs = j["delayMs"].get<int>();
    if (j.contains("remaining")) f.remaining = j["remaining"].get<int>();
    if (j.contains("patchSeq")) f.patchSeq = j["patchSeq"].get<bool>();
    if (j.contains("held")) f.held = j["held"].get<bool>();
  } catch (const std::exception& e) {
    return fail(std::string("bad fault field: ") + e.what());
  }
  if (j.contains("bytes")) {
    auto b = bytesFromJson(j["bytes"]);
    if (!b) return fail("bytes must be a list of 0..255 or hexadecimal text");
    f.bytes = *b;
  }
  // Checked after the fields are read, because an empty `bytes` can come from a missing field as
  // well as from an empty list.
  if (f.action == Action::Custom && f.bytes.empty()) return fail("custom fault needs bytes");
  if (f.delayMs < 0) return fail("delayMs must not be negative");
  return f;
}

Json Fault::toJson() const {
  // Indexed by the numeric value of the action, so the names must keep the order of Fault::Action.
  static const char* names[] = {"normal", "silent", "error", "short", "custom"};
  Json j = {{"action", names[static_cast<int>(action)]}, {"code", code}, {"length", length},
            {"bytes", bytesToJson(bytes)}, {"patchSeq", patchSeq}, {"delayMs", delayMs},
            {"remaining", remaining}, {"held", held}};
  return j;
}

// ------------------------------------------------------------------ server

FrameServer::FrameServer(Recorder& recorder) : recorder_(recorder), state_(initialState()) {
  // Started in the constructor body, when the mutex, condition and queue that timerLoop uses
  // already exist.
  timerThread_ = std::thread([this] { timerLoop(); });
}

FrameServer::~FrameServer() {
  {
    // Setting the flag under timerMu_ keeps it from slipping in between the loop's test and its
    // wait, where the wake-up would be lost. Answers still queued are dropped unsent.
    std::lock_guard lock(timerMu_);
    stopTimer_ = true;
  }
  timerCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void FrameServer::setSender(Sender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

// Names a frame from byte 2, whose upper six bits are the network function, and byte 4, the
// command. For instance 0xC0 >> 2 is 0x30, and with command 0x94 and byte 8 = 0x39 the name is
// "bmcToken". Frames without a route get a name such as "netfn-0x06-cmd-0x37".
std::string FrameServer::commandKey(const Bytes& f) {
  if (f.size() < 5) return "invalid";
  uint8_t netFn = f[2] >> 2;
  uint8_t cmd = f[4];
  for (const auto& r : kRoutes) {
    if (r.netFn != netFn || r.cmd != cmd) continue;
    // A frame too short to hold the discriminating byte does not match the row; the size test must
    // come first to keep the index in range.
    if (r.at1 >= 0 && (f.size() <= static_cast<size_t>(r.at1) || f[r.at1] != r.val1)) continue;
    if (r.at2 >= 0 && (f.size() <= static_cast<size_t>(r.at2) || f[r.at2] != r.val2)) continue;
    return r.key;
  }
  return "netfn-" + hexByte(netFn) + "-cmd-" + hexByte(cmd);
}

// Builds marker, length, network function with LUN, sequence, command, completion code and data. A
// request byte of 0xC0 becomes 0xC4: 0x30 | 1 is 0x31, shifted back by two. The request needs at
// least five bytes.
Bytes FrameServer::reply(const Bytes& req, uint8_t cc, const Bytes& data) const {
  uint8_t netFn = static_cast<uint8_t>((req[2] >> 2) | 1);
  Bytes out = {0x01, 0, static_cast<uint8_t>((netFn << 2) | (req[2] & 3)), req[3], req[4], cc};
  out.insert(out.end(), data.begin(), data.end());
  // The length leaves out the first two bytes: an answer without data has six bytes and says 4.
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

// Puts the configured vendor number before the data, on errors too, so the data starts at byte 9.
// Reads state_, so the caller holds mu_.
Bytes FrameServer::oemReply(const Bytes& req, uint8_t cc, const Bytes& data) const {
  auto v = vendorOf(state_, "vendorIpmi");
  Bytes full(v.begin(), v.end());
  full.insert(full.end(), data.begin(), data.end());
  return reply(req, cc, full);
}

// The caller holds mu_. True means refuse: an OEM request whose bytes 5 to 7 differ from the
// configured vendor number, or that is too short to hold them. With strictVendor off nothing is
// refused.
bool FrameServer::refusedVendorLocked(const Bytes& f) const {
  // The identity query carries a number of its own: it is how a host finds
  // out which vendor number to use.
  if (f.size() < 5 || (f[2] >> 2) != kNetFnOem || f[4] == 0x90 || !state_["strictVendor"].get<bool>()) return false;
  auto vendor = vendorOf(state_, "vendorIpmi");
  return f.size() < 8 || !std::equal(vendor.begin(), vendor.end(), f.begin() + 5);
}

// Takes mu_ itself, so it is called with mu_ released, as onFrame and requestAgentToken do.
void FrameServer::recordRefusal(const std::string& device, const std::string& key, const Bytes& f,
                                const std::string& why) {
  Json got = f.size() >= 8 ? bytesToJson(Bytes(f.begin() + 5, f.begin() + 8)) : Json();
  Json expected;
  {
    std::lock_guard lock(mu_);
    auto v = vendorOf(state_, "vendorIpmi");
    expected = bytesToJson(Bytes(v.begin(), v.end()));
  }
  recorder_.add({{"kind", "refused"},
                 {"device", device},
                 {"key", key},
                 {"seq", f.size() > 3 ? Json(f[3]) : Json()},
                 {"reason", why},
                 {"vendor", got},
                 {"expected", expected}});
}

// Computes an answer without consulting faults, recording or sending. State changes stay, but the
// pending notices are discarded, so observers are not told of a mapping or registration made this
// way.
std::optional<Bytes> FrameServer::answer(const Bytes& frame) {
  std::lock_guard lock(mu_);
  auto out = answerLocked(commandKey(frame), frame);
  mappingChange_.reset();
  registration_.reset();
  return out;
}

void FrameServer::setMappingObserver(MappingObserver observer) {
  std::lock_guard lock(mu_);
  mappingObserver_ = std::move(observer);
}

void FrameServer::setRegistrationObserver(RegistrationObserver observer) {
  std::lock_guard lock(mu_);
  registrationObserver_ = std::move(observer);
}

// The caller holds mu_ and passes the key commandKey gave for this same frame, so the bytes the
// route tested are known to exist; longer reads check the size first. Besides changing state_, it
// leaves notices in mappingChange_ and registration_ for the caller to deliver or drop.
std::optional<Bytes> FrameServer::answerLocked(const std::string& key, const Bytes& f) {
  if (f.size() < 5) return std::nullopt;
  Json& s = state_;
  const uint8_t netFn = f[2] >> 2;
  const bool oem = netFn == kNetFnOem;
  auto vendor = vendorOf(s, "vendorIpmi");

  // onFrame turns such requests into error answers before coming here, so this line serves calls
  // through answer().
  if (refusedVendorLocked(f)) return reply(f, kCcInvalidData);

  if (key == "getDeviceId") {
    auto m = vendorOf(s, "manufacturerId");
    return reply(f, kCcOk, {0x20, 0x01, 0x01, 0x00, 0x02, 0xBF, m[0], m[1], m[2], 0x00, 0x00, 0, 0, 0, 0});
  }
  if (key == "oemIdentity") {
    const auto& q = productInfo::kIdentityQueryIpmi;
    // The query must carry kIdentityQueryIpmi rather than the configured number. The answer then
    // shows the configured one through oemReply, which is how the host learns it.
    if (!s["answerIdentityQuery"].get<bool>() || f.size() < 8 || !std::equal(q.begin(), q.end(), f.begin() + 5))
      return reply(f, kCcInvalidCommand);
    return oemReply(f, kCcOk);
  }
  if (key == "smsId") {
    Bytes data = {0xCA};
    for (char c : s["smsId"].get<std::string>()) data.push_back(static_cast<uint8_t>(c));
    data.push_back(0);
    s["pluginName"] = asciiText(f, 6, 10);
    return reply(f, kCcOk, data);
  }
  if (key == "register" || key == "unregister") {
    // Byte 11 holds the flags, 12 to 27 the address, 28 and 29 the port, hence 30 bytes. The check
    // comes before the split, so unregister needs the full length too.
    if (f.size() < 30) return reply(f, kCcLengthInvalid);
    if (key == "unregister") {
      s["registered"] = false;
      return reply(f, kCcOk);
    }
    uint8_t flags = f[11];
    bool v6 = flags & 0x01;
    // An IPv4 address uses the first four of the 16 address bytes. The port has its high byte
    // first: 0x01 0xBB gives 1 * 256 + 187 = 443.
    Json agent = {{"ip", ipText(&f[12], v6)},
                  {"port", f[28] * 256 + f[29]},
                  {"ipv6", v6},
                  {"https", (flags & 0x02) != 0},
                  {"notVethOrUsb", (flags & 0x04) != 0},
                  {"usb", (flags & 0x08) != 0},
                  {"flags", flags}};
    s["agent"] = agent;
    s["registered"] = true;
    // Left for onFrame, which tells the observer only when the outgoing answer reports success.
    registration_ = agent;
    bool bmcV6 = false;
    Bytes addr = ipBytes(s[v6 ? "bmcIpv6" : "bmcIpv4"].get<std::string>(), &bmcV6);
    addr.resize(16, 0);
    int port = s["bmcHttpsPort"].get<int>();
    Bytes data = {s["softwareId"].get<uint8_t>(), static_cast<uint8_t>(bmcV6 ? 1 : 0)};
    data.insert(data.end(), addr.begin(), addr.end());
    // High byte first: the initial port 40443 is 0x9DFB and goes out as 0x9D, 0xFB.
    data.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    data.push_back(static_cast<uint8_t>(port & 0xFF));
    return reply(f, kCcOk, data);
  }
  if (key == "heartbeat") {
    // A shorter heartbeat still counts and is answered; it just leaves the agent's fields as they
    // were.
    if (f.size() >= 11) {
      s["agentSoftwareId"] = f[6];
      s["agentOffline"] = f[10];
    }
    s["heartbeats"] = s["heartbeats"].get<int>() + 1;
    // A BMC that does not know the agent reports its initial state.
    uint8_t bmcState = s["registered"].get<bool>() ? s["heartbeatBmcState"].get<uint8_t>() : 0;
    return reply(f, kCcOk, {bmcState, s["heartbeatRedfishState"].get<uint8_t>()});
  }
  if (key == "lanGet" || key == "lanSet") {
    if (f.size() < 7) return reply(f, kCcLengthInvalid);
    std::string channel = std::to_string(f[5]);
    uint8_t param = f[6];
    if (param != 0x03 && param != 0x06) return reply(f, kCcParamNotSupported);
    const char* field = param == 0x03 ? "address" : "mask";
    // An unknown channel is created with zero values, on a read as well as on a write.
    if (!s["lan"].contains(channel)) s["lan"][channel] = {{"address", "0.0.0.0"}, {"mask", "0.0.0.0"}};
    if (key == "lanSet") {
      if (f.size() < 11) return reply(f, kCcLengthInvalid);
      s["lan"][channel][field] = ipText(&f[7], false);
      return reply(f, kCcOk);
    }
    bool v6 = false;
    Bytes a = ipBytes(s["lan"][channel][field].get<std::string>(), &v6);
    // Text that is no address gives an empty list, which is padded to 0.0.0.0.
    a.resize(4, 0);
    return reply(f, kCcOk, {0x11, a[0], a[1], a[2], a[3]});
  }
  if (key == "partitionUnload") {
    s["partitionUnloaded"] = true;
    return oemReply(f, kCcOk, {0x00});
  }
  if (key == "partitionUnloadState") {
    return oemReply(f, kCcOk, {0x00, static_cast<uint8_t>(s["partitionUnloaded"].get<bool>() ? 0x00 : 0x01)});
  }
  if (key == "networkTypeQuery") {
    if (!s["cdevSupported"].get<bool>()) return reply(f, kCcInvalidCommand);
    return oemReply(f, kCcOk, {static_cast<uint8_t>(s["networkMode"] == "cdev" ? 1 : 0)});
  }
  if (key == "networkTypeSet") {
    if (s["cdevChannelClosed"].get<bool>()) return reply(f, kCcChannelClosed);
    if (f.size() < 10) return reply(f, kCcLengthInvalid);
    // Any byte other than 0 or 1 leaves the mode empty, which counts as not allowed below.
    std::string mode = f[9] == 0x01 ? "cdev" : f[9] == 0x00 ? "veth" : "";
    bool allowed = !mode.empty() && (mode != "cdev" || s["cdevSupported"].get<bool>());
    if (allowed) {
      const auto& modes = s["allowedModes"];
      allowed = std::find(modes.begin(), modes.end(), Json(mode)) != modes.end();
    }
    // Built by hand because oemReply would put the real third vendor byte at byte 8. The
    // completion code stays OK, so byte 8 alone tells the host of the refusal. The length 0x07 is
    // nine bytes less two.
    if (!allowed) {
      // Refused: the byte after the first two vendor bytes is not 0.
      Bytes out = {0x01, 0x07, 0xC4, f[3], f[4], kCcOk, vendor[0], vendor[1], 0x01};
      return out;
    }
    s["networkMode"] = mode;
    return oemReply(f, kCcOk);
  }
  if (key == "httpsSupport") {
    uint8_t supported = s["httpsSupported"].get<bool>() ? 0x00 : 0x01;
    return oemReply(f, kCcOk, {supported, 0x00, 0x00, 0x00, 0x00, 0x00});
  }
  if (key == "driveLightNotice") {
    if (f.size() < 25) return reply(f, kCcLengthInvalid);
    const bool start = f[24] == 0x01;
    s["lightNotices"] = s["lightNotices"].get<int>() + 1;
    if (!start) return oemReply(f, kCcOk);
    // A BMC with LEDs already lit answers 0xCE: the agent then asks for them.
    const Json& code = s["lightNoticeCode"];
    // A null lightNoticeCode lets the LED files decide; a number forces that completion code for
    // start notices.
    if (code.is_null()) return oemReply(f, litLabels(s["driveLeds"]).empty() ? kCcOk : 0xCE);
    return oemReply(f, code.get<uint8_t>());
  }
  if (key == "driveLabelLit") {
    auto lit = litLabels(s["driveLeds"]);
    if (lit.empty()) return oemReply(f, kCcNotPresent);
    // Only the first lit label is reported here; driveLabelList gives them all.
    return oemReply(f, kCcOk, Bytes(lit[0].begin(), lit[0].end()));
  }
  if (key == "driveLabelList") {
    auto lit = litLabels(s["driveLeds"]);
    // The count goes out twice, then each label with its length. Labels "A1" and "B2" give 02 02,
    // 02 41 31, 02 42 32.
    Bytes data = {static_cast<uint8_t>(lit.size()), static_cast<uint8_t>(lit.size())};
    for (const auto& l : lit) {
      data.push_back(static_cast<uint8_t>(l.size()));
      data.insert(data.end(), l.begin(), l.end());
    }
    return oemReply(f, kCcOk, data);
  }
  if (key == "driveLabelByPort") {
    // Byte 11 is the length of the text that starts at byte 12. The first test makes sure that
    // byte exists; then a length of 7 needs 19 bytes in all.
    if (f.size() < 12 || f.size() < 12u + f[11]) return reply(f, kCcLengthInvalid);
    const std::string where = asciiText(f, 12, 12u + f[11]);
    const auto& labels = s["driveLabels"];
    if (!labels.contains(where) || !labels[where].is_string()) return oemReply(f, kCcNotPresent);
    const std::string label = labels[where].get<std::string>();
    return oemReply(f, kCcOk, Bytes(label.begin(), label.end()));
  }
  if (key == "fruList") {
    Bytes data = {static_cast<uint8_t>(s["fruIds"].size())};
    for (const auto& id : s["fruIds"]) data.push_back(id.get<uint8_t>());
    return oemReply(f, kCcOk, data);
  }
  if (key == "readFru") {
    if (f.size() < 9) return reply(f, kCcLengthInvalid);
    const std::string id = std::to_string(f[5]);
    if (!s["fruData"].contains(id)) return reply(f, kCcNotPresent);
    // 128 bytes from offset 3; the board's variant name at offset 23.
    Bytes data(1 + 128, 0);
    data[0] = 128;
    const std::string name = s["fruData"][id].get<std::string>();
    // data[0] is the count and data[1] stands for offset 3, so offset 23 lands at 1 + 23 - 3 = 21.
    // That leaves room for 108 characters; longer names are cut.
    for (size_t i = 0; i < name.size() && 21 + i < data.size(); ++i) data[21 + i] = static_cast<uint8_t>(name[i]);
    return reply(f, kCcOk, data);
  }
  if (key == "silkscreen" || key == "deviceName") {
    if (f.size() < 12 || f.size() < 12u + f[11]) return reply(f, kCcLengthInvalid);
    std::string bdf = asciiText(f, 12, 12u + f[11]);
    const auto& devs = s["pcieDevices"];
    if (!devs.contains(bdf)) return oemReply(f, kCcNotPresent);
    const auto& d = devs[bdf];
    Bytes data;
    if (key == "silkscreen") {
      for (char c : d.value("silkscreen", "")) data.push_back(static_cast<uint8_t>(c));
    } else {
      std::string name = d.value("name", ""), slot = d.value("slot", "");
      // Two texts share this answer, so each has a length byte before it; the silkscreen text
      // stands alone and needs none.
      data.push_back(static_cast<uint8_t>(name.size()));
      data.insert(data.end(), name.begin(), name.end());
      data.push_back(static_cast<uint8_t>(slot.size()));
      data.insert(data.end(), slot.begin(), slot.end());
    }
    return oemReply(f, kCcOk, data);
  }
  if (key == "bmcToken") {
    // Each request issues a new token, which tokenValid then accepts. It travels as 32 text
    // characters, not as 16 raw bytes.
    std::string token = issueTokenLocked();
    Bytes data(token.begin(), token.end());
    return oemReply(f, kCcOk, data);
  }
  if (key == "portMapping") {
    // Byte 9 is add or remove, 11 and 30 the address families, 31 to 46 the target address, 47 and
    // 48 its port: 49 bytes.
    if (f.size() < 49) return reply(f, kCcLengthInvalid);
    bool add = f[9] == 1;
    bool agentV6 = f[11] != 0;
    bool targetV6 = f[30] != 0;
    std::string target = ipText(&f[31], targetV6);
    int targetPort = f[47] * 256 + f[48];
    std::string mapKey = target + ":" + std::to_string(targetPort);
    bool mappedV6 = false;
    Bytes addr = ipBytes(s[agentV6 ? "mappedIpv6" : "mappedIpv4"].get<std::string>(), &mappedV6);
    addr.resize(16, 0);
    int port = s["mappedPort"].get<int>() != 0 ? s["mappedPort"].get<int>() : targetPort;
    // Fetched before the change, because a removal must report the port under which the mapping
    // was made.
    Json old = s["portMappings"].value(mapKey, Json());
    if (add)
      s["portMappings"][mapKey] = {{"target", target}, {"targetPort", targetPort}, {"mappedPort", port}};
    else
      s["portMappings"].erase(mapKey);
    // Removing a mapping that does not exist tells the observer nothing, though the host still
    // gets a success answer.
    if (add || old.is_object())
      mappingChange_ = Json{{"add", add},
                            {"target", target},
                            {"targetPort", targetPort},
                            {"mappedPort", add ? port : old.value("mappedPort", port)}};
    Bytes data = {static_cast<uint8_t>(mappedV6 ? 1 : 0)};
    data.insert(data.end(), addr.begin(), addr.end());
    data.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    data.push_back(static_cast<uint8_t>(port & 0xFF));
    return oemReply(f, kCcOk, data);
  }
  return oem ? oemReply(f, kCcInvalidCommand) : reply(f, kCcInvalidCommand);
}

void FrameServer::onFrame(const std::string& device, const Bytes& frame) {
  std::string key = commandKey(frame);
  // An odd network function marks a reply to a request of ours: 0xC4 >> 2 is 0x31.
  bool isReply = frame.size() >= 5 && ((frame[2] >> 2) & 1);
  recorder_.add({{"kind", "frame"},
                 {"device", device},
                 {"key", isReply ? "reply:" + key : key},
                 {"seq", frame.size() > 3 ? Json(frame[3]) : Json()},
                 {"bytes", bytesToJson(frame)}});
  if (frame.size() < 5) return;  // too short for a header: dropped
  std::optional<Bytes> out;
  int delayMs = 0;
  bool held = false;
  bool refused = false;
  std::optional<Json> mappingChange;
  MappingObserver mappingObserver;
  std::optional<Json> registration;
  RegistrationObserver registrationObserver;
  {
    std::lock_guard lock(mu_);
    // Clears leftovers, so a notice from an earlier frame cannot be reported with this one.
    mappingChange_.reset();
    registration_.reset();
    if (isReply) {
      // Replies are matched by sequence number alone, and the first one wins. Later or unexpected
      // replies are recorded above but otherwise ignored, and faults do not touch them.
      auto it = waiting_.find(frame[3]);
      if (it != waiting_.end() && !it->second) {
        it->second = frame;
        waitCv_.notify_all();
      }
      return;
    }
    Fault fault;
    // A fault set for this command goes before the "*" fallback.
    auto it = faults_.find(key);
    if (it == faults_.end()) it = faults_.find("*");
    if (it != faults_.end()) {
      fault = it->second;
      // The fault was copied first because erase destroys the entry. A count of 2 serves two
      // frames and then disappears; zero or less keeps the fault until it is cleared.
      if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    }
    delayMs = fault.delayMs;
    held = fault.held;
    // A BMC that answers at all refuses an OEM request that does not carry
    // its vendor number, whatever else it would have answered.
    refused = fault.action != Fault::Action::Silent && refusedVendorLocked(frame);
    // The refusal replaces a normal, short or custom answer, but the fault's delay and hold still
    // apply.
    if (refused) {
      fault.action = Fault::Action::Error;
      fault.code = kCcInvalidData;
    }
    switch (fault.action) {
      case Fault::Action::Normal:
        out = answerLocked(key, frame);
        break;
      case Fault::Action::Silent:
        break;
      case Fault::Action::Error:
        out = (frame[2] >> 2) == kNetFnOem ? oemReply(frame, fault.code) : reply(frame, fault.code);
        break;
      case Fault::Action::Short:
        // The command takes full effect on the state; only its answer is cut, and the length byte
        // inside it keeps the uncut value.
        out = answerLocked(key, frame);
        if (out && out->size() > fault.length) out->resize(fault.length);
        break;
      case Fault::Action::Custom:
        out = fault.bytes;
        // Copies the request's sequence number into the fixed bytes, so the host can match them to
        // its request.
        if (fault.patchSeq && out->size() > 3) (*out)[3] = frame[3];
        break;
    }
    // A mapping change is reported even when the answer is cut. A registration needs an answer of
    // at least six bytes with a success code, so one cut to five or fewer does not count.
    mappingChange.swap(mappingChange_);
    mappingObserver = mappingObserver_;
    // Only a registration that is answered as such counts.
    if (out && out->size() > 5 && (*out)[5] == kCcOk) registration.swap(registration_);
    registration_.reset();
    registrationObserver = registrationObserver_;
  }
  // Runs before the answer is sent, whereas the registration observer runs last; for a held or
  // delayed answer, that is before it has left.
  if (mappingChange && mappingObserver) mappingObserver(*mappingChange);
  if (refused) recordRefusal(device, key, frame, "vendor number");
  if (!out) {
    recorder_.add({{"kind", "silent"}, {"device", device}, {"key", key}});
    return;
  }
  if (held) {
    recorder_.add({{"kind", "held"}, {"device", device}, {"key", key}});
    // Holding takes precedence over a delay: the answer stays in held_ until releaseHeld, and
    // delayMs is not used.
    std::lock_guard lock(timerMu_);
    held_.push_back(Pending{device, std::move(*out), key});
  } else if (delayMs > 0) {
    schedule(std::chrono::milliseconds(delayMs), device, std::move(*out), key);
  } else {
    sendToHost(device, *out, key);
  }
  if (registration && registrationObserver) registrationObserver(device, *registration);
}

void FrameServer::sendToHost(const std::string& device, const Bytes& frame, const std::string& key) {
  Sender sender;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call below runs without mu_; a sender that feeds a frame back into
    // onFrame would otherwise block on the lock.
    sender = sender_;
  }
  recorder_.add({{"kind", "sent"}, {"device", device}, {"key", key.empty() ? commandKey(frame) : key}, {"bytes", bytesToJson(frame)}});
  if (sender) sender(device, frame);
}

void FrameServer::schedule(std::chrono::milliseconds delay, std::string device, Bytes frame, std::string key) {
  {
    std::lock_guard lock(timerMu_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, Pending{std::move(device), std::move(frame), std::move(key)});
  }
  // The new entry may be due before the one the timer thread is sleeping towards, so it has to
  // look again.
  timerCv_.notify_all();
}

void FrameServer::timerLoop() {
  std::unique_lock lock(timerMu_);
  while (!stopTimer_) {
    if (timers_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    auto when = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      // Returns at the due time, for a new entry, on shutdown or spuriously; going back to the top
      // checks everything afresh.
      timerCv_.wait_until(lock, when);
      continue;
    }
    auto item = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    // The entry is already out of the queue, so sending without the lock lets other threads
    // schedule meanwhile.
    lock.unlock();
    // An exception leaving the thread function would terminate the whole process.
    try {
      sendToHost(item.device, item.frame, item.key);
    } catch (...) {
    }
    lock.lock();
  }
}

void FrameServer::setFault(const std::string& key, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[key] = std::move(fault);
}

size_t FrameServer::releaseHeld() {
  std::vector<Pending> held;
  {
    std::lock_guard lock(timerMu_);
    // Swapping the list out lets the sends below run without timerMu_. Answers go out in the order
    // they were held, and those held meanwhile wait for the next call.
    held.swap(held_);
  }
  for (const auto& p : held) sendToHost(p.device, p.frame, p.key);
  return held.size();
}

void FrameServer::clearFault(const std::string& key) {
  std::lock_guard lock(mu_);
  faults_.erase(key);
}

void FrameServer::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Json FrameServer::state() const {
  std::lock_guard lock(mu_);
  Json s = state_;
  Json f = Json::object();
  for (const auto& [k, v] : faults_) f[k] = v.toJson();
  // Added to the copy only. "faults" is no state key, so setState refuses this object if it is
  // passed back whole.
  s["faults"] = f;
  return s;
}

bool FrameServer::setState(const Json& patch, std::string* error) {
  if (!patch.is_object()) {
    if (error) *error = "state must be an object";
    return false;
  }
  std::lock_guard lock(mu_);
  // Changes are made to a copy that replaces state_ at the end, so one bad key leaves the whole
  // state untouched.
  Json next = state_;
  for (const auto& [k, v] : patch.items()) {
    if (!next.contains(k)) {
      if (error) *error = "unknown state key: " + k;
      return false;
    }
    Json value = v;
    if ((k == "vendorIpmi" || k == "manufacturerId") && v.is_string()) {
      if (v == "maker")
        value = vendorJson(productInfo::kMakerVendorIpmi);
      else if (v == "brand")
        value = vendorJson(productInfo::kBrandVendorIpmi);
    }
    const Json& old = next[k];
    // Numbers are compared as a group because a parsed 5 is an unsigned value while the defaults
    // hold signed ones. Null passes for keys other than the two vendor settings.
    bool sameKind = old.is_null() || value.is_null() || old.type() == value.type() ||
                    (old.is_number() && value.is_number());
    if (!sameKind) {
      if (error) *error = "wrong type for state key: " + k;
      return false;
    }
    if (k == "vendorIpmi" || k == "manufacturerId") {
      auto b = bytesFromJson(value);
      if (!b || b->size() != 3) {
        if (error) *error = k + " must be three bytes";
        return false;
      }
    }
    next[k] = value;
  }
  state_ = std::move(next);
  return true;
}

// Keys missing from the list below, such as networkMode and driveLeds, return to their start
// values. Issued tokens stop being valid, while faults and held or delayed answers stay.
void FrameServer::reset() {
  std::lock_guard lock(mu_);
  Json keep = state_;
  state_ = initialState();
  // Settings survive a reset; what the agent told the BMC does not.
  for (const char* k : {"vendorIpmi", "manufacturerId", "answerIdentityQuery", "strictVendor", "smsId",
                        "softwareId", "bmcIpv4", "bmcIpv6", "bmcHttpsPort", "cdevSupported", "allowedModes",
                        "httpsSupported", "mappedIpv4", "mappedIpv6", "mappedPort", "pcieDevices",
                        "healthEvents"})
    state_[k] = keep[k];
  tokens_.clear();
}

std::string FrameServer::issueToken() {
  std::lock_guard lock(mu_);
  return issueTokenLocked();
}

// The caller holds mu_. Each of the 32 characters takes four random bits, and the list keeps the
// newest 64 tokens: the 65th pushes out the oldest.
std::string FrameServer::issueTokenLocked() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* d = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += d[rng() & 15];
  tokens_.push_back(t);
  if (tokens_.size() > 64) tokens_.erase(tokens_.begin());
  return t;
}

bool FrameServer::tokenValid(const std::string& token) const {
  std::lock_guard lock(mu_);
  if (token.empty()) return false;
  bool ok = false;
  // Goes through the whole list without stopping at a match, and CRYPTO_memcmp takes the same time
  // wherever the bytes differ. The size test comes first because the comparison reads t.size()
  // bytes from both.
  for (const auto& t : tokens_)
    ok |= t.size() == token.size() && CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0;
  return ok;
}

std::string FrameServer::vendorName() const {
  std::lock_guard lock(mu_);
  auto v = vendorOf(state_, "vendorIpmi");
  // Any number other than the brand's gives the maker's name.
  return std::string(v == productInfo::kBrandVendorIpmi ? productInfo::kBrandVendorName
                                                        : productInfo::kMakerVendorName);
}

std::string FrameServer::smsId() const {
  std::lock_guard lock(mu_);
  return state_["smsId"].get<std::string>();
}

Json FrameServer::healthEvents() const {
  std::lock_guard lock(mu_);
  return state_["healthEvents"];
}

std::optional<std::string> FrameServer::requestAgentToken(const std::string& device,
                                                          std::chrono::milliseconds timeout) {
  uint8_t seq;
  Bytes req;
  {
    std::lock_guard lock(mu_);
    seq = nextSeq_;
    // IPMI sequence numbers have six bits, so 63 is followed by 0.
    nextSeq_ = static_cast<uint8_t>((nextSeq_ + 1) % 64);
    auto v = vendorOf(state_, "vendorIpmi");
    req = {0x01, 0x08, 0xC0, seq, 0x94, v[0], v[1], v[2], 0x39, 0x00};
    // The empty slot must exist before the request goes out: onFrame fills only known slots, and
    // the reply may arrive before the wait below begins.
    waiting_[seq] = std::nullopt;
  }
  sendToHost(device, req);
  std::unique_lock lock(mu_);
  waitCv_.wait_for(lock, timeout, [&] { return waiting_[seq].has_value(); });
  auto got = waiting_[seq];
  // With the slot gone, a reply that comes after the timeout is ignored by onFrame.
  waiting_.erase(seq);
  // 41 bytes are six of header with the completion code, three of vendor number and 32 of token.
  if (!got || got->size() < 41 || (*got)[4] != 0x94 || (*got)[5] != 0) return std::nullopt;
  // The answer's vendor field (bytes 6 to 8) laid out where a request
  // carries it, for the same check.
  const Bytes vendorField = {0x01, 0x00, 0xC0, (*got)[3], 0x94, (*got)[6], (*got)[7], (*got)[8]};
  if (refusedVendorLocked(vendorField)) {
    // recordRefusal locks mu_ itself, so it must be released first.
    lock.unlock();
    recordRefusal(device, "agentToken", vendorField, "vendor number of the agent token answer");
    return std::nullopt;
  }
  // The 32 raw bytes become 64 hexadecimal characters, unlike the tokens of issueToken, which are
  // 32 characters long.
  return toHex(Bytes(got->begin() + 9, got->begin() + 41));
}

}  // namespace sim::bmc
