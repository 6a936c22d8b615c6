/*
 * Turns the bytes of BMC frames into typed values and hex text into bytes, keeping no state and
 * doing no I/O. The fixed-layout readers check the frame's length before they index it, so a short
 * frame gives an empty result instead of a read past its end.
 */
#include "lib/common/cdev/FrameDecode.h"

#include "lib/common/text/Utf8.h"

namespace bmcframe {

namespace {

// The mask lets a caller pass a whole byte to get its low digit.
char hexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

}  // namespace

std::optional<uint8_t> completion(const Frame& r) {
    if (r.size() <= 5) return std::nullopt;
    return r[5];
}

bool vendorAt(const Frame& r, size_t at, const Vendor& vendor) {
    if (r.size() < at + 3) return false;
    return r[at] == vendor[0] && r[at + 1] == vendor[1] && r[at + 2] == vendor[2];
}

// A zero byte ends the text, while 0xFF bytes are skipped and reading goes on behind them.
std::optional<std::string> textFrom(const Frame& r, size_t from) {
    std::vector<unsigned> cps;
    for (size_t i = from; i < r.size(); ++i) {
        if (r[i] == 0) break;
        if (r[i] != 0xFF) cps.push_back(r[i]);
    }
    return text::utf8::strippedText(cps);
}

std::string address(const Frame& r, bool ipv6, size_t at) {
    std::string out;
    if (!ipv6) {
        if (r.size() < at + 4) return out;
        for (size_t i = 0; i < 4; ++i) {
            if (i) out += '.';
            out += std::to_string(r[at + i]);
        }
        return out;
    }
    if (r.size() < at + 16) return out;
    // Groups keep their leading zeros and none are collapsed: 20 01 0D B8 starts "2001:0DB8".
    for (size_t i = 0; i < 16; ++i) {
        if (i && i % 2 == 0) out += ':';
        out += hexDigit(r[at + i] >> 4);
        out += hexDigit(r[at + i]);
    }
    return out;
}

// The address field spans 16 bytes (8 to 23) even for IPv4, which fills four, so the port stays at
// 24. A non-zero code is still returned, for the caller to check.
std::optional<RegReply> regReply(const Frame& r) {
    if (r.size() < 26) return std::nullopt;
    RegReply out;
    out.code = r[5];
    out.swId = r[6];
    out.ipv6 = r[7] != 0;
    out.address = address(r, out.ipv6, 8);
    // High byte first: 0x01, 0xBB gives 443.
    out.port = r[24] * 256 + r[25];
    return out;
}

std::optional<Heartbeat> heartbeat(const Frame& r) {
    if (r.size() < 8 || r[5] != 0) return std::nullopt;
    return Heartbeat{r[6], r[7]};
}

std::optional<PortMapReply> portMapReply(const Frame& r) {
    if (r.size() < 28) return std::nullopt;
    PortMapReply out;
    out.code = r[5];
    out.vendor = {r[6], r[7], r[8]};
    out.ipv6 = r[9] != 0;
    out.address = address(r, out.ipv6, 10);
    out.port = r[26] * 256 + r[27];
    return out;
}

std::optional<uint8_t> tokenRequestSeq(const Frame& f, const Vendor& vendor) {
    // A request has no completion byte, so the vendor sits at 5, not at 6 as in replies.
    if (f.size() < 10 || !vendorAt(f, 5, vendor) || f[8] != 0x39) return std::nullopt;
    return f[3];
}

std::optional<std::string> tokenReply(const Frame& r, const Vendor& vendor) {
    // 41 is the 9 bytes before the token plus 32.
    if (r.size() < 41 || r[5] != 0 || !vendorAt(r, 6, vendor)) return std::nullopt;
    return textFrom(r, 9).value_or("");
}

Frame hexBytes(const std::string& hex) {
    Frame out;
    // Bad input yields an empty frame, never a partial one.
    if (hex.size() % 2) return {};
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = hex[i + k];
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) return {};
            v = v * 16 + d;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace bmcframe
