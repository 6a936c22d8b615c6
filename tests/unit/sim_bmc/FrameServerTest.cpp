/*
 * Tests how FrameServer, the simulated BMC's end of the link, names and answers request frames
 * held as byte vectors. Many tests hand a frame to answer() and look at fixed offsets of the
 * reply. Those about faults, reply order and refusals call onFrame(), which passes replies to the
 * sender callback and leaves records in the Recorder. setState() changes what the BMC reports, and
 * the change lasts for the rest of a test, since the fixture builds a new server for each one.
 * Record checks read lastId() before the frames go in, so that older records do not count.
 */
#include "sim/bmc/FrameServer.h"

#include "lib/common/cdev/Register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using sim::bmc::Bytes;
using sim::bmc::Fault;
using sim::bmc::FrameServer;
using sim::bmc::Recorder;
namespace pi = productInfo;

const auto kV = pi::kMakerVendorIpmi;

// Builds an OEM request: the sequence number is byte 3, the command byte 4, the vendor number
// bytes 5 to 7, and the subcommand starts at byte 8. Byte 1 counts the bytes after the first two,
// so it is filled in last: oem(0x93, {0x52}) has 9 bytes and gets 7. A test that appends more
// bytes has to set it again.
Bytes oem(uint8_t cmd, std::initializer_list<uint8_t> rest, uint8_t seq = 5) {
  Bytes f = {0x01, 0, 0xC0, seq, cmd, kV[0], kV[1], kV[2]};
  for (uint8_t b : rest) f.push_back(b);
  f[1] = static_cast<uint8_t>(f.size() - 2);
  return f;
}

// The agent's registration and heartbeat as the agent builds them, with the
// sequence numbers that the answers below echo.
Bytes registration(uint8_t what, uint8_t flags, std::initializer_list<uint8_t> ip, int port) {
  // Any value of what other than 1 builds the unregister frame.
  Bytes f = Register::regFrame(what == 1, flags, ip, port);
  f[3] = 9;
  return f;
}

Bytes heartbeat(uint8_t offline = 0) {
  Bytes f = Register::heartbeatFrame(1, offline);
  f[3] = 12;
  return f;
}

// Gives each test its own recorder and server, with a sender that keeps outgoing frames next to
// their device name. Members are destroyed in reverse order of declaration, so the server has to
// stay declared last: its constructor takes the recorder, and its sender uses the mutex and the
// list.
class simFrameServer : public ::testing::Test {
 protected:
  simFrameServer() : server(recorder) {
    server.setSender([this](const std::string& dev, const Bytes& f) {
      std::lock_guard lock(mu);
      sent.push_back({dev, f});
    });
  }
  // Hands over the frames sent since the previous call and empties the list, so that a test can
  // check one step at a time. The lock is needed because a reply may come from the server's timer
  // thread.
  std::vector<std::pair<std::string, Bytes>> takeSent() {
    std::lock_guard lock(mu);
    auto out = sent;
    sent.clear();
    return out;
  }
  // What the sender writes to outlives the server, whose timer thread may
  // still be sending a late reply while the server is destroyed.
  std::mutex mu;
  std::vector<std::pair<std::string, Bytes>> sent;
  Recorder recorder;
  FrameServer server;
};

TEST_F(simFrameServer, CommandKeys) {
  // One command byte can stand for several keys, so the bytes after the vendor number decide: 0x92
  // with 0x25 is an unload when 0x03 follows and a state query when 0x01 follows. A subcommand
  // without a name falls back to the numbers, where byte 2 is shifted right by two: 0xC0 becomes
  // 0x30. A frame of three bytes has no command byte and is "invalid".
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x01, 0x03, 0x18, 0, 0x01}, "getDeviceId"},
      {{0x01, 0x0C, 0x18, 0, 0x58, 0xCA, 'O', 'l', 'v', 'u', 0, 0, 0, 0}, "smsId"},
      {registration(1, 0, {}, 1), "register"},
      {registration(0, 0, {}, 1), "unregister"},
      {heartbeat(), "heartbeat"},
      {{0x01, 7, 0x30, 0, 0x02, 0x01, 0x03, 0, 0}, "lanGet"},
      {{0x01, 9, 0x30, 0, 0x01, 0x09, 0x06, 255, 255, 255, 0}, "lanSet"},
      {oem(0x90, {0}), "oemIdentity"},
      {oem(0x92, {0x25, 0x03, 0}), "partitionUnload"},
      {oem(0x92, {0x25, 0x01, 0}), "partitionUnloadState"},
      {oem(0x93, {0x52}), "networkTypeQuery"},
      {oem(0x93, {0x51, 0x01}), "networkTypeSet"},
      {oem(0x93, {0x36, 0x88}), "httpsSupport"},
      {oem(0x93, {0x40, 8, 2, 0}), "silkscreen"},
      {oem(0x93, {0x43, 8, 2, 0}), "deviceName"},
      {oem(0x94, {0x39, 4, 1}), "bmcToken"},
      {oem(0x94, {0x3A, 1}), "portMapping"},
      {oem(0x94, {0x77}), "netfn-0x30-cmd-0x94"},
      {{0x01, 2, 0x18}, "invalid"},
  };
  for (const auto& [frame, key] : cases) EXPECT_EQ(FrameServer::commandKey(frame), key) << key;
}

TEST_F(simFrameServer, IdentityAndDeviceId) {
  // The identity query carries its own fixed number, not the vendor's.
  const auto& q = pi::kIdentityQueryIpmi;
  Bytes query = {0x01, 0x07, 0xC0, 3, 0x90, q[0], q[1], q[2], 0x00};
  auto r = server.answer(query);
  ASSERT_TRUE(r);
  // A reply repeats the sequence number and the command, and its byte 2 is the request's plus 4,
  // here 0xC4 for 0xC0. The completion code is byte 5, and the BMC's own vendor number follows it.
  EXPECT_EQ(*r, (Bytes{0x01, 7, 0xC4, 3, 0x90, 0x00, kV[0], kV[1], kV[2]}));
  // With the wrong number, a short error: the agent falls back to Get Device ID.
  query[5] ^= 0xFF;
  // Six bytes are the header and the completion code with no data after them. The XOR with 0xFF
  // changes the byte whatever its value is, so the number is sure to be wrong.
  EXPECT_EQ(server.answer(query)->size(), 6u);

  std::string err;
  ASSERT_TRUE(server.setState({{"manufacturerId", "brand"}}, &err)) << err;
  r = server.answer({0x01, 0x03, 0x18, 4, 0x01});
  ASSERT_GE(r->size(), 16u);
  EXPECT_EQ((*r)[5], 0);
  const auto& b = pi::kBrandVendorIpmi;
  // In the Get Device ID reply the manufacturer ID is three bytes that start seven after the
  // completion code: 5 + 7 = 12. The size check above keeps this range inside the reply.
  EXPECT_EQ(Bytes(r->begin() + 12, r->begin() + 15), Bytes(b.begin(), b.end()));
}

TEST_F(simFrameServer, SmsIdRegistrationHeartbeat) {
  auto r = server.answer({0x01, 0x0C, 0x18, 1, 0x58, 0xCA, 'O', 'l', 'v', 'u', 0, 0, 0, 0});
  // With at least 8 bytes the range from byte 7 to the one before the last is valid, even if
  // empty, so a short reply fails here instead of being read past its end.
  ASSERT_GE(r->size(), 8u);
  EXPECT_EQ((*r)[5], 0);
  EXPECT_EQ(std::string(r->begin() + 7, r->end() - 1), "/Sms/1");

  // Heartbeat before registration: the BMC reports its initial state.
  r = server.answer(heartbeat());
  EXPECT_EQ(*r, (Bytes{0x01, 6, 0x1C, 12, 0x58, 0x00, 0x00, 0x00}));

  // Both values are part of the registration reply, so they have to be set before the agent
  // registers.
  ASSERT_TRUE(server.setState({{"bmcHttpsPort", 443}, {"softwareId", 7}}, nullptr));
  r = server.answer(registration(1, 0x06, {10, 0, 0, 2}, 8090));
  // The 26 bytes are 6 for header and completion code, 1 for the software id, 1 for the address
  // type, 16 for the address and 2 for the port. An IPv4 address fills the first four of the 16.
  ASSERT_EQ(r->size(), 26u);
  EXPECT_EQ((*r)[5], 0);
  EXPECT_EQ((*r)[6], 7);
  EXPECT_EQ((*r)[7], 0);
  EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 12), (Bytes{127, 0, 0, 1}));
  // The port is sent with its high byte first: 443 is 1 * 256 + 187.
  EXPECT_EQ((*r)[24] * 256 + (*r)[25], 443);
  Json st = server.state();
  EXPECT_TRUE(st["registered"].get<bool>());
  EXPECT_EQ(st["agent"]["ip"], "10.0.0.2");
  EXPECT_EQ(st["agent"]["port"], 8090);
  // These two come from the flags 0x06 of the registration. The bit 0x01, used further down, marks
  // the agent's address as IPv6.
  EXPECT_EQ(st["agent"]["https"], true);
  EXPECT_EQ(st["agent"]["notVethOrUsb"], true);

  // An IPv6 agent gets the BMC's IPv6 address.
  r = server.answer(registration(1, 0x01, {0x20, 0x01, 0x0d, 0xb8}, 8090));
  EXPECT_EQ((*r)[7], 1);
  EXPECT_EQ((*r)[23], 1);  // ::1

  ASSERT_TRUE(server.setState({{"heartbeatRedfishState", 1}, {"heartbeatBmcState", 2}}, nullptr));
  r = server.answer(heartbeat(1));
  // The BMC state comes before the Redfish state. The two are given different values, 2 and 1, so
  // that a swap would show.
  EXPECT_EQ(Bytes(r->begin() + 5, r->end()), (Bytes{0x00, 2, 1}));
  EXPECT_EQ(server.state()["agentOffline"], 1);

  r = server.answer(registration(0, 0, {10, 0, 0, 2}, 8090));
  EXPECT_GT(r->size(), 5u);
  EXPECT_EQ((*r)[5], 0);
  // Unregistering goes through the same command as registering and resets the flag that state()
  // reports.
  EXPECT_FALSE(server.state()["registered"].get<bool>());
}

TEST_F(simFrameServer, BmcTokensAreValidForHttps) {
  auto r = server.answer(oem(0x94, {0x39, 0x04, 0x01, 0, 0, 0}));
  // The token is 32 characters long and follows 9 bytes: five of header, the completion code and
  // the vendor number. That makes 41.
  ASSERT_EQ(r->size(), 41u);
  EXPECT_EQ(Bytes(r->begin() + 5, r->begin() + 9), (Bytes{0, kV[0], kV[1], kV[2]}));
  std::string token(r->begin() + 9, r->end());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(server.tokenValid(token));
  EXPECT_FALSE(server.tokenValid(""));
  // A string of the right length that was not issued is refused, so the length alone is not
  // enough.
  EXPECT_FALSE(server.tokenValid(std::string(32, '0')));
  // A reset also drops the tokens issued so far, so a client has to ask for a new one afterwards.
  server.reset();
  EXPECT_FALSE(server.tokenValid(token));
}

TEST_F(simFrameServer, NetworkModeAndHttpsSupport) {
  auto r = server.answer(oem(0x93, {0x52}));
  ASSERT_EQ(r->size(), 10u);
  // The query's reply has the mode in byte 9, while the reply to setting a mode has its result in
  // byte 8. The two layouts differ by one byte.
  EXPECT_EQ((*r)[9], 0);  // veth
  r = server.answer(oem(0x93, {0x51, 0x01}));
  ASSERT_EQ(r->size(), 9u);
  EXPECT_EQ((*r)[8], 0);  // success is judged by byte 8
  EXPECT_EQ(server.state()["networkMode"], "cdev");

  // A mode outside the allowed list gets a reply of the usual nine bytes, with 1 instead of 0 in
  // byte 8. A caller that checks just the size would miss the refusal.
  ASSERT_TRUE(server.setState({{"allowedModes", Json::array({"veth"})}}, nullptr));
  r = server.answer(oem(0x93, {0x51, 0x01}));
  ASSERT_EQ(r->size(), 9u);
  EXPECT_EQ((*r)[8], 1);
  // A closed channel answers with a bare completion code, even for mode 0, which the list set
  // above still allows.
  ASSERT_TRUE(server.setState({{"cdevChannelClosed", true}}, nullptr));
  r = server.answer(oem(0x93, {0x51, 0x00}));
  EXPECT_EQ(*r, (Bytes{0x01, 4, 0xC4, 5, 0x93, 0xD5}));
  ASSERT_TRUE(server.setState({{"cdevSupported", false}}, nullptr));
  EXPECT_EQ(server.answer(oem(0x93, {0x52}))->size(), 6u);

  // The frame has 22 bytes, hence 0x14 (20) in byte 1. It uses sequence number 0, which the reply
  // has to repeat like any other.
  Bytes https = {0x01, 0x14, 0xC0, 0x00, 0x93, kV[0], kV[1], kV[2], 0x36, 0x88,
                 0x00, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01, 0x00};
  r = server.answer(https);
  ASSERT_GE(r->size(), 15u);
  EXPECT_EQ((*r)[3], 0);
  EXPECT_EQ((*r)[9], 0);
  ASSERT_TRUE(server.setState({{"httpsSupported", false}}, nullptr));
  // The result is inverted: 0 in byte 9 means that HTTPS is supported and 1 that it is not.
  EXPECT_EQ((*server.answer(https))[9], 1);
}

TEST_F(simFrameServer, PortMappingPartitionLanAndLabels) {
  Bytes map(49, 0);
  Bytes head = oem(0x94, {0x3A, 1, 0xFF, 0, 10, 0, 0, 2});
  std::copy(head.begin(), head.end(), map.begin());
  // The copied head brought its own length, 14 for its 16 bytes. The whole frame has 49, so byte 1
  // has to become 47.
  map[1] = 47;
  map[28] = map[29] = 0xFF;
  map[30] = 0;
  map[31] = 127, map[32] = 0, map[33] = 0, map[34] = 1;
  map[47] = 0x08, map[48] = 0xAE;  // 2222
  auto r = server.answer(map);
  ASSERT_EQ(r->size(), 28u);
  EXPECT_EQ(Bytes(r->begin() + 5, r->begin() + 9), (Bytes{0, kV[0], kV[1], kV[2]}));
  EXPECT_EQ((*r)[9], 0);
  EXPECT_EQ((*r)[26] * 256 + (*r)[27], 2222);
  EXPECT_TRUE(server.state()["portMappings"].contains("127.0.0.1:2222"));
  // Byte 9 is 1 to add a mapping and 0 to remove it. The rest of the frame stays the same, so it
  // names the mapping that was just added.
  map[9] = 0;
  server.answer(map);
  EXPECT_TRUE(server.state()["portMappings"].empty());

  r = server.answer(oem(0x92, {0x25, 0x01, 0x00}));
  EXPECT_EQ((*r)[10], 1);  // not unloaded yet
  r = server.answer(oem(0x92, {0x25, 0x03, 0x00}));
  EXPECT_EQ(Bytes(r->begin() + 5, r->end()), (Bytes{0, kV[0], kV[1], kV[2], 0}));
  r = server.answer(oem(0x92, {0x25, 0x01, 0x00}));
  // The state query's reply is one byte longer than that of the unload itself. Its last byte, byte
  // 10, went from 1 to 0 through the unload in between.
  EXPECT_EQ(Bytes(r->begin() + 5, r->end()), (Bytes{0, kV[0], kV[1], kV[2], 0, 0}));

  r = server.answer({0x01, 9, 0x30, 1, 0x01, 0x09, 0x03, 169, 254, 0, 1});
  EXPECT_EQ(r->size(), 6u);
  r = server.answer({0x01, 7, 0x30, 2, 0x02, 0x09, 0x03, 0, 0});
  // After the completion code comes the parameter revision 0x11, then the address as it was set
  // for channel 9.
  EXPECT_EQ(Bytes(r->begin() + 5, r->end()), (Bytes{0, 0x11, 169, 254, 0, 1}));
  // Parameter 6 of channel 1 has not been set, so it reads as four zero bytes and not as an error.
  r = server.answer({0x01, 7, 0x30, 2, 0x02, 0x01, 0x06, 0, 0});
  EXPECT_EQ(Bytes(r->begin() + 7, r->end()), (Bytes{0, 0, 0, 0}));

  ASSERT_TRUE(server.setState(
      {{"pcieDevices", {{"0000:3b:00.0", {{"name", "NIC1"}, {"slot", "Slot 3"}, {"silkscreen", "PCIe3"}}}}}},
      nullptr));
  std::string bdf = "0000:3b:00.0";
  Bytes q = oem(0x93, {0x43, 8, 0x02, static_cast<uint8_t>(bdf.size())});
  q.insert(q.end(), bdf.begin(), bdf.end());
  // The helper counted 12 bytes and wrote 10. With the 12 characters of the address the frame has
  // 24 bytes, so byte 1 must be 22.
  q[1] = static_cast<uint8_t>(q.size() - 2);
  r = server.answer(q);
  Bytes data(r->begin() + 9, r->end());
  // Name and slot are each preceded by their length: 4 for "NIC1", 6 for "Slot 3".
  EXPECT_EQ(data, (Bytes{4, 'N', 'I', 'C', '1', 6, 'S', 'l', 'o', 't', ' ', '3'}));
  // Byte 8 is the subcommand, so the same query now asks for the silkscreen, which is returned as
  // plain text without a length byte.
  q[8] = 0x40;
  r = server.answer(q);
  EXPECT_EQ(std::string(r->begin() + 9, r->end()), "PCIe3");
}

TEST_F(simFrameServer, WrongVendorAndUnknownCommands) {
  Bytes f = oem(0x93, {0x52});
  // Flipping one bit of the first vendor byte is enough for a refusal, which happens before the
  // subcommand is looked at: 0x52 is a known one.
  f[5] ^= 1;
  EXPECT_EQ(*server.answer(f), (Bytes{0x01, 4, 0xC4, 5, 0x93, 0xCC}));
  auto r = server.answer(oem(0x94, {0x77}));
  EXPECT_EQ((*r)[5], 0xC1);
  r = server.answer({0x01, 3, 0x18, 1, 0x42});
  EXPECT_EQ(*r, (Bytes{0x01, 4, 0x1C, 1, 0x42, 0xC1}));
}

TEST_F(simFrameServer, FaultsPerCommand) {
  Bytes hb = heartbeat();
  auto fault = [](const Json& j) {
    std::string err;
    auto f = Fault::fromJson(j, &err);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a lambda
    // that returns one.
    EXPECT_TRUE(f) << err;
    return *f;
  };
  struct Case {
    Json fault;
    std::optional<Bytes> expect;
  };
  // The normal heartbeat reply has 8 bytes. "short" keeps the first 6 and leaves the length byte
  // at 6, while "error" builds a proper short frame with 4 there. "custom" takes hexadecimal text
  // or an array and puts the request's sequence number into byte 3, so 04 turns into 12, unless
  // patchSeq is false.
  const std::vector<Case> cases = {
      {{{"action", "normal"}}, Bytes{0x01, 6, 0x1C, 12, 0x58, 0x00, 0x00, 0x00}},
      {{{"action", "silent"}}, std::nullopt},
      {{{"action", "error"}, {"code", 0xC3}}, Bytes{0x01, 4, 0x1C, 12, 0x58, 0xC3}},
      {{{"action", "short"}, {"length", 6}}, Bytes{0x01, 6, 0x1C, 12, 0x58, 0x00}},
      {{{"action", "custom"}, {"bytes", "0102030405"}}, Bytes{1, 2, 3, 12, 5}},
      {{{"action", "custom"}, {"bytes", {1, 2, 3, 4}}, {"patchSeq", false}}, Bytes{1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // Setting a fault replaces the one the key had before, so there is nothing to clear between
    // the cases.
    server.setFault("heartbeat", fault(c.fault));
    server.onFrame("net_cdev", hb);
    auto out = takeSent();
    if (!c.expect) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].first, "net_cdev");
      EXPECT_EQ(out[0].second, *c.expect);
    }
  }
  // A fault limited to one frame, then normal answers again; other commands
  // are not affected.
  server.setFault("heartbeat", fault({{"action", "silent"}, {"remaining", 1}}));
  server.onFrame("d", hb);
  server.onFrame("d", hb);
  server.onFrame("d", {0x01, 3, 0x18, 1, 0x01});
  // Three frames went in and the fault used up the first, which leaves the second heartbeat and
  // the device ID query with a reply.
  EXPECT_EQ(takeSent().size(), 2u);
  // "*" covers every command.
  server.setFault("*", fault({{"action", "silent"}}));
  server.onFrame("d", {0x01, 3, 0x18, 1, 0x01});
  EXPECT_TRUE(takeSent().empty());
  server.clearFaults();

  std::string err;
  // Refused are an unknown action, a custom reply without bytes, text that is not hexadecimal and
  // a value that is not an object.
  EXPECT_FALSE(Fault::fromJson({{"action", "explode"}}, &err));
  EXPECT_FALSE(Fault::fromJson({{"action", "custom"}}, &err));
  EXPECT_FALSE(Fault::fromJson({{"action", "custom"}, {"bytes", "0g"}}, &err));
  EXPECT_FALSE(Fault::fromJson(Json::array(), &err));
}

TEST_F(simFrameServer, LateReplyComesAfterLaterFrames) {
  std::string err;
  // The delay of two seconds gives the second frame ample time to be answered first, and the ten
  // seconds below are an upper limit, as waitFor() returns once a record matches.
  server.setFault("heartbeat", *Fault::fromJson({{"action", "late"}, {"delayMs", 2000}, {"remaining", 1}}, &err));
  uint64_t since = recorder.lastId();
  server.onFrame("d", heartbeat());
  server.onFrame("d", {0x01, 3, 0x18, 1, 0x01});
  auto late = recorder.waitFor([](const Json& r) { return r["kind"] == "sent" && r["key"] == "heartbeat"; },
                               std::chrono::seconds(10), since);
  ASSERT_TRUE(late);
  auto sentList = recorder.list("sent", since);
  ASSERT_EQ(sentList.size(), 2u);
  EXPECT_EQ(sentList[0]["key"], "getDeviceId");
  EXPECT_EQ(sentList[1]["key"], "heartbeat");
}

// A held reply waits for its release, while later frames are answered.
TEST_F(simFrameServer, HeldReplyWaitsForItsRelease) {
  std::string err;
  // Holding is a property of its own, so the fault needs no action. With "remaining" at 1 it
  // applies to the first heartbeat.
  server.setFault("heartbeat", *Fault::fromJson({{"held", true}, {"remaining", 1}}, &err));
  uint64_t since = recorder.lastId();
  server.onFrame("d", heartbeat());
  server.onFrame("d", {0x01, 3, 0x18, 1, 0x01});
  auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(recorder.list("held", since).size(), 1u);
  // releaseHeld() returns how many replies it let go. They have reached the sender when it
  // returns, so the list can be read without waiting.
  EXPECT_EQ(server.releaseHeld(), 1u);
  sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  auto sentList = recorder.list("sent", since);
  ASSERT_EQ(sentList.size(), 2u);
  EXPECT_EQ(sentList[0]["key"], "getDeviceId");
  EXPECT_EQ(sentList[1]["key"], "heartbeat");
  EXPECT_EQ(server.releaseHeld(), 0u);
}

TEST_F(simFrameServer, RecordsAndAgentTokenRequest) {
  uint64_t since = recorder.lastId();
  server.onFrame("net_cdev", {0x01, 0x02});  // too short: recorded, dropped
  auto frames = recorder.list("frame", since);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["key"], "invalid");
  EXPECT_TRUE(takeSent().empty());

  // The host answers the token request with 32 bytes of token.
  server.setSender([this](const std::string& dev, const Bytes& req) {
    ASSERT_EQ(req.size(), 10u);
    EXPECT_EQ(req[2], 0xC0);
    EXPECT_EQ(req[4], 0x94);
    EXPECT_EQ(req[8], 0x39);
    Bytes ans = {0x01, 0x29, 0xC4, req[3], 0x94, 0x00, kV[0], kV[1], kV[2]};
    // The first token byte is 0xAB and the others are their own index, so the text has to begin
    // with "ab01". That checks the byte order, the lower-case digits and the leading zero.
    for (int i = 0; i < 32; ++i) ans.push_back(static_cast<uint8_t>(i == 0 ? 0xAB : i));
    // The answer comes from a thread of its own and not from within the callback, which runs while
    // the server is still sending. The thread has its own copies of dev and ans because it may
    // outlive the callback.
    std::thread([this, dev, ans] { server.onFrame(dev, ans); }).detach();
  });
  auto token = server.requestAgentToken("net_cdev", std::chrono::seconds(10));
  ASSERT_TRUE(token);
  // Each of the 32 bytes becomes two hexadecimal digits.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->substr(0, 4), "ab01");
  // Without an answer: nothing.
  server.setSender([](const std::string&, const Bytes&) {});
  EXPECT_FALSE(server.requestAgentToken("net_cdev", std::chrono::milliseconds(50)));
}

}  // namespace

namespace {

TEST_F(simFrameServer, DriveLabelFrames) {
  // The byte after 0x40 tells these apart from the silkscreen query: 2 leads to the drive labels,
  // 8 to a PCIe device. The byte after that picks the kind of label query.
  const std::vector<std::pair<Bytes, std::string>> keys = {
      {oem(0x93, {0x40, 2, 0x00, 1, 0}), "driveLabelLit"},
      {oem(0x93, {0x40, 2, 0x04, 1, 0}), "driveLabelList"},
      {oem(0x93, {0x40, 2, 0x03, 1, 'x'}), "driveLabelByPort"},
      {oem(0x93, {0x35, 0x54}), "driveLightNotice"},
      {oem(0x93, {0x3B, 0}), "fruList"},
      {{0x01, 7, 0x28, 0, 0x11, 1, 3, 0, 0x80}, "readFru"},
  };
  for (const auto& [frame, key] : keys) EXPECT_EQ(FrameServer::commandKey(frame), key) << key;

  char dir[] = "/tmp/olvu_simled_XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string led = std::string(dir) + "/led";
  std::string err;
  // A drive counts as lit when its file holds the text under "on". The file does not exist yet,
  // which counts as not lit.
  ASSERT_TRUE(server.setState({{"driveLabels", {{"0000:00:17.0_2", "Disk2"}}},
                               {"driveLeds", Json::array({{{"label", "Disk7"}, {"file", led}, {"on", "524288"}}})},
                               {"fruIds", Json::array({3})},
                               {"fruData", {{"3", "WN38PUZR"}}}},
                              &err))
      << err;
  // Returns the completion code of a light notice, where action 1 is a start and 0 a stop.
  auto notice = [&](uint8_t action) {
    Bytes f = oem(0x93, {0x35, 0x54, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 1, 0, 1, 0, 0, 1, action});
    return (*server.answer(f))[5];
  };
  auto data = [](const std::optional<Bytes>& r) { return Bytes(r->begin() + 9, r->end()); };
  // Nothing lit: the start notice is accepted, the lit query finds nothing.
  EXPECT_EQ(notice(1), 0x00);
  // With no drive lit, the lit query fails with 0xCB, while the list query succeeds and returns
  // two zero bytes.
  EXPECT_EQ((*server.answer(oem(0x93, {0x40, 2, 0x00, 1, 0})))[5], 0xCB);
  EXPECT_EQ(data(server.answer(oem(0x93, {0x40, 2, 0x04, 1, 0}))), (Bytes{0, 0}));
  // Lit: 0xCE, the label and the list.
  { std::ofstream(led) << "524288\n"; }
  EXPECT_EQ(notice(1), 0xCE);
  EXPECT_EQ(notice(0), 0x00);
  EXPECT_EQ(data(server.answer(oem(0x93, {0x40, 2, 0x00, 1, 0}))), (Bytes{'D', 'i', 's', 'k', '7'}));
  // The byte before the text is its length, 5 for "Disk7". The lit query above returns the same
  // label without one.
  EXPECT_EQ(data(server.answer(oem(0x93, {0x40, 2, 0x04, 1, 0}))), (Bytes{1, 1, 5, 'D', 'i', 's', 'k', '7'}));
  // A configured code takes the place of the 0xCE that the lit drive would otherwise cause.
  ASSERT_TRUE(server.setState({{"lightNoticeCode", 0xD5}}, &err));
  EXPECT_EQ(notice(1), 0xD5);
  // By address and port.
  const std::string where = "0000:00:17.0_2";
  Bytes q = oem(0x93, {0x40, 2, 0x03, static_cast<uint8_t>(where.size())});
  q.insert(q.end(), where.begin(), where.end());
  q[1] = static_cast<uint8_t>(q.size() - 2);
  EXPECT_EQ(data(server.answer(q)), (Bytes{'D', 'i', 's', 'k', '2'}));
  // Changing the port from 2 to 3 keeps the text's length, so both length bytes stay right and
  // just the lookup fails.
  q[q.size() - 1] = '3';
  EXPECT_EQ((*server.answer(q))[5], 0xCB);
  // FRU list and data: the variant's name at offset 23 (reply bytes 27 to 34).
  EXPECT_EQ(data(server.answer(oem(0x93, {0x3B, 0, 0xFF, 0, 0, 0, 0, 0x18}))), (Bytes{1, 3}));
  // The request reads FRU 3 from offset 3 on. The data starts at reply byte 7, after the
  // completion code and a count, so offset 23 is at 7 + 23 - 3 = 27.
  auto fru = server.answer({0x01, 7, 0x28, 0, 0x11, 3, 3, 0, 0x80});
  ASSERT_GE(fru->size(), 35u);
  EXPECT_EQ(std::string(fru->begin() + 27, fru->begin() + 35), "WN38PUZR");
  EXPECT_EQ((*server.answer({0x01, 7, 0x28, 0, 0x11, 4, 3, 0, 0x80}))[5], 0xCB);
  // rmdir() removes only empty directories, so the file has to go first.
  std::remove(led.c_str());
  ::rmdir(dir);
}

}  // namespace

namespace {

// A BMC refuses every OEM request whose vendor field is not its own, with
// 0xCC and a record of the refusal, whatever fault is set; a silent BMC stays
// silent. The identity query carries a number of its own and is answered.
TEST_F(simFrameServer, ForeignVendorBytesAreRefusedAndRecorded) {
  const std::string bdf = "0000:3a:00.0";
  // Overwrites bytes 5 to 7, so the frame needs at least 8 bytes. The length stays as it was.
  auto withVendor = [](Bytes f, std::array<uint8_t, 3> vendor) {
    std::copy(vendor.begin(), vendor.end(), f.begin() + 5);
    return f;
  };
  auto labelFrame = [&](uint8_t sub, std::array<uint8_t, 3> vendor) {
    Bytes f = oem(0x93, {sub, 0x08, 0x02, static_cast<uint8_t>(bdf.size())});
    f.insert(f.end(), bdf.begin(), bdf.end());
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return withVendor(f, vendor);
  };
  std::string err;
  ASSERT_TRUE(server.setState({{"pcieDevices", {{bdf, {{"name", "NIC1"}, {"slot", "Slot3"}}}}}}, &err)) << err;
  const std::array<uint8_t, 3> zeros = {0, 0, 0};
  const std::array<uint8_t, 3> brand = pi::kBrandVendorIpmi;
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<Json> fault;  // set on the frame's key
    std::optional<uint8_t> code;  // completion code of the reply; none: no reply
    bool refused;
  };
  // The vendor check comes before the custom, error and short faults, so these cases get 0xCC and
  // not the fault's reply. Silence comes before the check: there is neither a reply nor a record.
  // A frame that ends within the vendor field is refused as well.
  const std::vector<Case> cases = {
      {"device name, zero vendor", labelFrame(0x43, zeros), std::nullopt, 0xCC, true},
      {"silkscreen, brand vendor", labelFrame(0x40, brand), std::nullopt, 0xCC, true},
      {"device name, own vendor", labelFrame(0x43, kV), std::nullopt, 0x00, false},
      {"token request, zero vendor", withVendor(oem(0x94, {0x39, 0x04, 0x01}), zeros), std::nullopt, 0xCC, true},
      {"short frame", Bytes{0x01, 0x04, 0xC0, 5, 0x93, kV[0]}, std::nullopt, 0xCC, true},
      {"under a custom fault", labelFrame(0x43, zeros), Json{{"action", "custom"}, {"bytes", "01 07 C4 00 93 00"}},
       0xCC, true},
      {"under an error fault", labelFrame(0x43, zeros), Json{{"action", "error"}, {"code", 0xC3}}, 0xCC, true},
      {"under a short fault", labelFrame(0x43, zeros), Json{{"action", "short"}, {"length", 9}}, 0xCC, true},
      {"silent BMC", labelFrame(0x43, zeros), Json{{"action", "silent"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is taken from the frame itself, so the fault is sure to apply to it, even for the
    // frame that is cut short.
    const std::string key = FrameServer::commandKey(c.frame);
    server.clearFaults();
    if (c.fault) server.setFault(key, *Fault::fromJson(*c.fault, &err));
    uint64_t since = recorder.lastId();
    server.onFrame("net_cdev", c.frame);
    auto out = takeSent();
    auto refusals = recorder.list("refused", since);
    if (!c.code) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      ASSERT_GE(out[0].second.size(), 6u);
      EXPECT_EQ(out[0].second[3], c.frame[3]);
      EXPECT_EQ(out[0].second[5], *c.code);
    }
    ASSERT_EQ(refusals.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(refusals[0]["key"], key);
      EXPECT_EQ(refusals[0]["device"], "net_cdev");
      EXPECT_EQ(refusals[0]["expected"], Json::array({kV[0], kV[1], kV[2]}));
      // The short frame has no complete vendor field to compare with the record.
      if (c.frame.size() >= 8) {
        EXPECT_EQ(refusals[0]["vendor"], Json::array({c.frame[5], c.frame[6], c.frame[7]}));
      }
    }
  }
  server.clearFaults();

  // The identity query is answered whatever number it carries.
  uint64_t since = recorder.lastId();
  const auto& q = pi::kIdentityQueryIpmi;
  server.onFrame("net_cdev", {0x01, 0x07, 0xC0, 7, 0x90, q[0], q[1], q[2], 0x00});
  auto out = takeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second[5], 0x00);
  EXPECT_TRUE(recorder.list("refused", since).empty());

  // Switched off: a foreign vendor field is answered.
  ASSERT_TRUE(server.setState({{"strictVendor", false}}, &err)) << err;
  server.onFrame("net_cdev", labelFrame(0x43, zeros));
  out = takeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second[5], 0x00);
  EXPECT_TRUE(recorder.list("refused", since).empty());
}

// The host's answer to the BMC's agent-token request carries the BMC's vendor
// number; another number is refused (recorded) and counts as no answer.
TEST_F(simFrameServer, AgentTokenAnswerWithAForeignVendorIsRefused) {
  // Installs a host that answers the token request correctly except for the vendor number it is
  // given. The number is captured by value because the sender is called after this lambda has
  // returned.
  auto answerWith = [this](std::array<uint8_t, 3> vendor) {
    server.setSender([this, vendor](const std::string& dev, const Bytes& req) {
      Bytes ans = {0x01, 0x29, 0xC4, req[3], 0x94, 0x00, vendor[0], vendor[1], vendor[2]};
      for (int i = 0; i < 32; ++i) ans.push_back(static_cast<uint8_t>(i));
      std::thread([this, dev, ans] { server.onFrame(dev, ans); }).detach();
    });
  };
  answerWith({0, 0, 0});
  uint64_t since = recorder.lastId();
  EXPECT_FALSE(server.requestAgentToken("net_cdev", std::chrono::seconds(10)));
  auto refusals = recorder.list("refused", since);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["key"], "agentToken");
  EXPECT_EQ(refusals[0]["vendor"], Json::array({0, 0, 0}));
  // The same answer with the BMC's own number is accepted, so it was the vendor number that caused
  // the refusal.
  answerWith(kV);
  since = recorder.lastId();
  EXPECT_TRUE(server.requestAgentToken("net_cdev", std::chrono::seconds(10)));
  EXPECT_TRUE(recorder.list("refused", since).empty());
}

}  // namespace
