/*
 * Decodes, checks, repairs and encodes UTF-8. The decoder moves a position past one character or
 * one malformed run; the length check builds on it, and validation and repair walk the text with
 * that check. The encoder turns code points back into bytes for repair and for stripped text.
 */
#include "lib/common/text/Utf8.h"

namespace text::utf8 {

// pos must be below s.size(), since the first byte is read unchecked. Every path moves pos
// forward, so loops built on this end.
char32_t next(std::string_view s, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // A lower second byte would be an overlong form of a value below U+0800.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        // These two limits keep four-byte values within U+10000 to U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return REPLACEMENT;
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return REPLACEMENT;
        }
        unsigned char b = byte(i);
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (b < l || b > h) {
            // For E2 82 41 pos stops at 41, so the "A" is still decoded next.
            pos = i;  // the maximal subpart ends before the offending byte
            return REPLACEMENT;
        }
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

size_t validLength(std::string_view s, size_t pos) {
    size_t end = pos;
    const char32_t cp = next(s, end);
    // REPLACEMENT can also be a real character in the text, so its own bytes are compared to tell
    // it from an error.
    if (cp != REPLACEMENT || s.substr(pos, end - pos) == "\xEF\xBF\xBD") return end - pos;
    return 0;
}

bool isValid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = validLength(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

void append(std::string& out, char32_t cp) {
    // Surrogates and values beyond U+10FFFF have no valid encoding.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t n = validLength(s, pos);
        if (n) {
            out.append(s.substr(pos, n));
            pos += n;
        } else {
            next(s, pos);  // skips the maximal invalid subpart
            append(out, REPLACEMENT);
        }
    }
    return out;
}

namespace {

// Compares code points, so U+0085 and U+00A0 can be included here.
bool isStripSpace(unsigned cp) {
    return (cp >= 9 && cp <= 13) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0;
}

}  // namespace

std::optional<std::string> strippedText(const std::vector<unsigned>& cps) {
    size_t b = 0, e = cps.size();
    while (b < e && isStripSpace(cps[b])) ++b;
    while (e > b && isStripSpace(cps[e - 1])) --e;
    // Empty or all-blank input gives no value instead of "".
    if (b == e) return std::nullopt;
    std::string out;
    for (size_t i = b; i < e; ++i) append(out, cps[i]);
    return out;
}

}  // namespace text::utf8
