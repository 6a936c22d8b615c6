// Reply frames of every length: the decoders take whole values or nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/common/cdev/FrameDecode.h"

namespace {

// Feeds hand-built frames to the bmcframe decoders, with no device or simulated BMC involved. The
// first test cuts frames to lengths below what each decoder needs; the others set single bytes in
// a frame and check the values read from those offsets.
Frame withLength(size_t n, uint8_t fill = 0) { return Frame(n, fill); }

TEST(bmclinkFrameDecode, EveryShortPrefixIsRefused) {
    Frame reg = withLength(26);
    reg[7] = 1;  // IPv6: the address runs to byte 23
    Frame map = withLength(28);
    map[9] = 1;
    // The address takes bytes 8 to 23 and the port 24 and 25, so 26 bytes make the shortest whole
    // reply; the mapping reply has its port at 26 and 27 and needs 28.
    for (size_t n = 0; n < 26; ++n) EXPECT_FALSE(bmcframe::regReply(Frame(reg.begin(), reg.begin() + n))) << n;
    for (size_t n = 0; n < 28; ++n) EXPECT_FALSE(bmcframe::portMapReply(Frame(map.begin(), map.begin() + n))) << n;
    for (size_t n = 0; n < 8; ++n) EXPECT_FALSE(bmcframe::heartbeat(withLength(n))) << n;
    // The expected vendor equals the zero fill, so a vendor mismatch cannot be what refuses these
    // frames.
    for (size_t n = 0; n < 41; ++n) EXPECT_FALSE(bmcframe::tokenReply(withLength(n), {0, 0, 0})) << n;
    for (size_t n = 0; n < 10; ++n) EXPECT_FALSE(bmcframe::tokenRequestSeq(withLength(n), {0, 0, 0})) << n;
    EXPECT_FALSE(bmcframe::completion(withLength(5)));
    // From offset 8, IPv4 needs 12 bytes and IPv6 needs 24; each frame is one short and gives
    // empty text.
    EXPECT_EQ(bmcframe::address(withLength(11), false, 8), "");
    EXPECT_EQ(bmcframe::address(withLength(23), true, 8), "");
}

TEST(bmclinkFrameDecode, RegistrationAndMappingAddresses) {
    Frame v4 = withLength(26);
    v4[6] = 3;
    v4[8] = 192, v4[9] = 168, v4[10] = 0, v4[11] = 7;
    // The high byte comes first: 31 * 256 + 144 = 8080.
    v4[24] = 0x1F, v4[25] = 0x90;
    auto r = bmcframe::regReply(v4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->swId, 3);
    EXPECT_FALSE(r->ipv6);
    EXPECT_EQ(r->address, "192.168.0.7");
    EXPECT_EQ(r->port, 8080);

    Frame v6 = withLength(28);
    v6[5] = 0xC1;
    v6[6] = 1, v6[7] = 2, v6[8] = 3;
    v6[9] = 1;
    v6[10] = 0xFE, v6[11] = 0x80, v6[25] = 0x0A;
    v6[26] = 1, v6[27] = 0xBB;
    auto m = bmcframe::portMapReply(v6);
    ASSERT_TRUE(m);
    // A non-zero code is handed to the caller here; it does not make the decoder refuse the frame.
    EXPECT_EQ(m->code, 0xC1);
    EXPECT_EQ(m->address, "FE80:0000:0000:0000:0000:0000:0000:000A");
    EXPECT_EQ(m->port, 443);
    EXPECT_TRUE(bmcframe::vendorAt(v6, 6, {1, 2, 3}));
    EXPECT_FALSE(bmcframe::vendorAt(v6, 6, {1, 2, 4}));
    // Three bytes from offset 26 would run past the 28-byte frame.
    EXPECT_FALSE(bmcframe::vendorAt(v6, 26, {1, 2, 3}));
}

TEST(bmclinkFrameDecode, CarriedTextAndToken) {
    struct Case {
        Frame bytes;
        std::optional<std::string> text;
    } cases[] = {
        {{' ', 'a', 'b', ' ', 0, 'c'}, "ab"},     // stops at 0, stripped
        {{0xFF, 'x', 0xFF}, "x"},                  // 255 is filler
        {{'\t', ' ', 0x85}, std::nullopt},         // only white space
        {{0xE9}, "\xC3\xA9"},                      // a byte is one code point
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Frame f(3 + c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + 3);
        EXPECT_EQ(bmcframe::textFrom(f, 3), c.text);
    }
    EXPECT_FALSE(bmcframe::textFrom({1, 2}, 7));

    Frame tok = withLength(41);
    tok[6] = 7, tok[7] = 8, tok[8] = 9;
    for (size_t i = 9; i < 41; ++i) tok[i] = 'k';
    EXPECT_EQ(bmcframe::tokenReply(tok, {7, 8, 9}), std::string(32, 'k'));
    EXPECT_FALSE(bmcframe::tokenReply(tok, {7, 8, 0}));
    tok[5] = 1;
    EXPECT_FALSE(bmcframe::tokenReply(tok, {7, 8, 9}));

    Frame req = {0x01, 0x08, 0xC0, 0x2A, 0x94, 7, 8, 9, 0x39, 0x00};
    EXPECT_EQ(bmcframe::tokenRequestSeq(req, {7, 8, 9}), 0x2A);
    // Byte 8 alone now differs from the frame accepted above.
    req[8] = 0x38;
    EXPECT_FALSE(bmcframe::tokenRequestSeq(req, {7, 8, 9}));
}

}  // namespace
