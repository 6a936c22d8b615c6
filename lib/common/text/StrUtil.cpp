/*
 * Trims, splits, joins, replaces, parses, formats and escapes text, taking views and handing back
 * new strings or vectors. White space and letter case are decided on single ASCII bytes, while
 * replacement with an empty pattern and the control escaper step over whole UTF-8 sequences. The
 * signed number parsers share one path: strip the ends, take one sign, let the digit filter check
 * the rest, and only then convert. Text that does not fit the grammar yields an empty optional,
 * not an exception.
 */
#include "lib/common/text/StrUtil.h"

#include "lib/common/text/Utf8.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace text {

// Fixed byte ranges, so the result does not depend on the locale. Bytes from 0x80 up never count,
// which keeps trimming from cutting into a multibyte character.
bool isSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}

namespace {

bool inSet(char c, std::string_view chars) { return chars.find(c) != std::string_view::npos; }

// Length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
size_t utf8Len(unsigned char c) {
    // Judges by the lead byte alone; the following bytes are not checked and may be absent, so
    // callers must clamp the result to what is left of the text.
    if (c >= 0xf0 && c <= 0xf4) return 4;
    if (c >= 0xe0) return c <= 0xef ? 3 : 1;
    if (c >= 0xc2) return 2;
    return 1;
}

// Digits with single underscores between them, as int() and float() allow.
// Returns the digits without underscores, or nothing.
std::optional<std::string> digitsWithUnderscores(std::string_view s) {
    std::string out;
    // The empty test must come first, as front() and back() need at least one character.
    if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
    char prev = 0;
    for (char c : s) {
        if (c == '_') {
            // "1_000" gives "1000", while "1__0" gives nothing.
            if (prev == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            out += c;
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    return out;
}

// Removes a leading "+" or "-" from `v`; true for "-".
bool takeSign(std::string_view& v) {
    // Takes one sign at most: "+-5" leaves "-5", which the digit filter then rejects.
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
    bool neg = v[0] == '-';
    v.remove_prefix(1);
    return neg;
}

}  // namespace

std::string lstrip(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    return std::string(s.substr(i));
}

std::string rstrip(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && isSpace(s[n - 1])) --n;
    return std::string(s.substr(0, n));
}

std::string strip(std::string_view s) {
    // The second loop stops at i, so text made only of white space ends with n == i and gives "".
    size_t i = 0, n = s.size();
    while (i < n && isSpace(s[i])) ++i;
    while (n > i && isSpace(s[n - 1])) --n;
    return std::string(s.substr(i, n - i));
}

std::string strip(std::string_view s, std::string_view chars) {
    size_t i = 0, n = s.size();
    while (i < n && inSet(s[i], chars)) ++i;
    while (n > i && inSet(s[n - 1], chars)) --n;
    return std::string(s.substr(i, n - i));
}

std::string rstrip(std::string_view s, std::string_view chars) {
    size_t n = s.size();
    while (n > 0 && inSet(s[n - 1], chars)) --n;
    return std::string(s.substr(0, n));
}

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        // Trailing white space ends here, before an empty field could be added.
        if (i >= s.size()) break;
        size_t j = i;
        while (j < s.size() && !isSpace(s[j])) ++j;
        out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxSplit) {
    // An empty separator would be found at start every time, and the loop below would never move
    // on.
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::vector<std::string> out;
    size_t start = 0;
    int done = 0;
    // Counts cuts, not fields: "a,b,c" with maxSplit 1 gives "a" and "b,c", and 0 gives the whole
    // text as one field.
    while (maxSplit < 0 || done < maxSplit) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) break;
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
        ++done;
    }
    // The rest is added even when empty, so "a," gives "a" and "", and empty input gives one empty
    // field.
    out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, start = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n' || c == '\r') {
            out.emplace_back(s.substr(start, i - start));
            // Steps over the "\n" of a "\r\n" pair, which would otherwise add an empty line.
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
        ++i;
    }
    // Text after the last line end only: "a\n" gives one line, and empty input gives none.
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // The replacement goes before every character and at the end.
        size_t i = 0;
        while (i < s.size()) {
            out += to;
            // Moves by whole sequences so that the replacement never lands inside a character:
            // "ab" with "-" gives "-a-b-". The clamp covers a sequence cut off at the end.
            size_t n = std::min(utf8Len(static_cast<unsigned char>(s[i])), s.size() - i);
            out += s.substr(i, n);
            i += n;
        }
        out += to;
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t p = s.find(from, start);
        if (p == std::string_view::npos) break;
        out += s.substr(start, p - start);
        out += to;
        // The search goes on behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" to "a" gives "aa".
        start = p + from.size();
    }
    out += s.substr(start);
    return out;
}

std::optional<long long> parseInt(std::string_view s) {
    std::string t = strip(s);
    std::string_view v = t;
    bool neg = takeSign(v);
    auto digits = digitsWithUnderscores(v);
    if (!digits) return std::nullopt;
    // The magnitude is read unsigned because the lowest long long is one further from zero than
    // the highest.
    unsigned long long mag = 0;
    auto r = std::from_chars(digits->data(), digits->data() + digits->size(), mag);
    if (r.ec != std::errc() || r.ptr != digits->data() + digits->size()) return std::nullopt;
    constexpr auto maxPos = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (neg) {
        if (mag > maxPos + 1) return std::nullopt;
        // This magnitude does not fit in a positive long long, so it cannot be cast and negated
        // like the others.
        if (mag == maxPos + 1) return std::numeric_limits<long long>::min();
        return -static_cast<long long>(mag);
    }
    if (mag > maxPos) return std::nullopt;
    return static_cast<long long>(mag);
}

std::optional<long long> parseDigits(std::string_view s) {
    // Needed before from_chars, which would accept a leading "-".
    if (!isDigits(s)) return std::nullopt;
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Rebuilds the number in a plain form before converting it. For "-1_0.5E+2" the sign is taken off,
// body becomes "10.5e+2", and the result is -1050.
std::optional<double> parseFloat(std::string_view s) {
    std::string t = strip(s);
    std::string_view v = t;
    bool neg = takeSign(v);
    std::string low = lower(v);
    if (low == "inf" || low == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (low == "nan") return std::numeric_limits<double>::quiet_NaN() * (neg ? -1.0 : 1.0);

    // mantissa: digits [. digits] | . digits ; exponent: e [sign] digits
    size_t ePos = low.find('e');
    // Without an exponent ePos is npos and the mantissa is the whole text; the dot below works the
    // same way.
    std::string_view mant = std::string_view(low).substr(0, ePos);
    std::string body;
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    // Rejects "", "." and "e5", but lets "5." and ".5" through.
    if (ip.empty() && fp.empty()) return std::nullopt;
    if (!ip.empty()) {
        auto d = digitsWithUnderscores(ip);
        if (!d) return std::nullopt;
        body += *d;
    } else {
        body += '0';
    }
    if (dot != std::string_view::npos) {
        body += '.';
        if (!fp.empty()) {
            auto d = digitsWithUnderscores(fp);
            if (!d) return std::nullopt;
            body += *d;
        }
    }
    if (ePos != std::string::npos) {
        std::string_view ex = std::string_view(low).substr(ePos + 1);
        body += 'e';
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
            body += ex[0];
            ex.remove_prefix(1);
        }
        // A bare "1e" or "1e+" leaves ex empty, which the filter refuses.
        auto d = digitsWithUnderscores(ex);
        if (!d) return std::nullopt;
        body += *d;
    }
    double value = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars leaves value untouched when out of range and does not tell which end was passed,
    // so strtod works that out from the same body.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity, underflow zero (or a denormal).
        errno = 0;
        value = std::strtod(body.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    // The sign comes last, so "-0" gives negative zero.
    return neg ? -value : value;
}

// Returns text, not a number, so leading zeros and runs of any length survive: "v007b12" gives
// "007".
std::optional<std::string> firstDigits(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i >= s.size()) return std::nullopt;
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return std::string(s.substr(i, j - i));
}

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    // A negative n is a formatting error; like zero length it gives "".
    if (n > 0) {
        // One extra byte for the terminator that vsnprintf writes, cut off again afterwards.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

std::string escapeControl(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x20 || c == 0x7f) {
            out += format("\\x%02x", c);
            ++pos;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos;
        } else {
            // Zero means that no well-formed character starts here.
            size_t len = utf8::validLength(s, pos);
            // U+0080..U+009F: C2 80..C2 9F.
            bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(s[pos + 1]) < 0xA0;
            if (len == 0 || c1) {
                // For malformed input only one byte is escaped and the scan resumes at the next; a
                // C1 control has both bytes written, so U+0085 becomes "\xc2\x85".
                size_t n = len == 0 ? 1 : len;
                // Without the cast, a byte such as 0x85 would print as ffffff85 where char is
                // signed.
                for (size_t i = 0; i < n; ++i) out += format("\\x%02x", static_cast<unsigned char>(s[pos + i]));
                pos += n;
            } else {
                out.append(s.substr(pos, len));
                pos += len;
            }
        }
    }
    return out;
}

}  // namespace text
