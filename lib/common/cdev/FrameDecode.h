#pragma once
// Reading the BMC's reply frames: every offset is checked against the frame's
// length here, so the link code above works with whole values only. Nothing
// in this file logs, keeps state or depends on the rest of the agent.
//
// Frame: [0x01, length, netFn<<2, SEQ, command, data...]; a reply carries the
// completion code in byte 5, an OEM reply the vendor number in bytes 6 to 8.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Frame = std::vector<uint8_t>;

namespace bmcframe {

using Vendor = std::array<uint8_t, 3>;

// Completion code (byte 5); none when the frame is shorter.
std::optional<uint8_t> completion(const Frame& r);

// Whether bytes at..at+2 hold the vendor number.
bool vendorAt(const Frame& r, size_t at, const Vendor& vendor);

// The text a frame carries from byte `from` on: bytes up to the first 0, 255
// dropped, each byte one code point, surrounding white space stripped; none
// when nothing is left.
std::optional<std::string> textFrom(const Frame& r, size_t from);

// An address of the BMC's form at byte `at`: four bytes printed "a.b.c.d", or
// sixteen printed as eight upper-case hexadecimal groups joined by ":".
// Empty when the frame is too short for it.
std::string address(const Frame& r, bool ipv6, size_t at);

// Registration reply: completion, switch id, address family, BMC address and
// HTTP port. None when shorter than 26 bytes.
struct RegReply {
    uint8_t code = 0;
    uint8_t swId = 0;
    bool ipv6 = false;
    std::string address;
    int port = 0;
};
std::optional<RegReply> regReply(const Frame& r);

// Heartbeat reply: the BMC's and its Redfish service's states; none unless
// the reply is whole and successful.
struct Heartbeat {
    int bmcState = 0;
    int redfishState = 0;
};
std::optional<Heartbeat> heartbeat(const Frame& r);

// Port-mapping reply: completion, echoed vendor, family, mapped address and
// port. None when shorter than 28 bytes.
struct PortMapReply {
    uint8_t code = 0;
    Vendor vendor{};
    bool ipv6 = false;
    std::string address;
    int port = 0;
};
std::optional<PortMapReply> portMapReply(const Frame& r);

// The SEQ of a token request of the BMC (an OEM request for the agent
// token); none for any other frame.
std::optional<uint8_t> tokenRequestSeq(const Frame& f, const Vendor& vendor);

// The token of a successful token reply from this vendor; none when the reply
// is short or refused (the completion and vendor then tell why).
std::optional<std::string> tokenReply(const Frame& r, const Vendor& vendor);

// Bytes of a hexadecimal text; empty for an odd length or a non-hex digit.
Frame hexBytes(const std::string& hex);

}  // namespace bmcframe
