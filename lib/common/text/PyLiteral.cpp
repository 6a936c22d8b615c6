/*
 * Prints a Json tree in the form Python's repr() gives, and reads that form back into a tree. On
 * the way out, repr() walks the value and appends to one string, with helpers for texts and bytes.
 * On the way in, a Parser moves one cursor over the text: value() picks a branch by the next
 * character, and sequence() and mapping() call it again for their members. An empty optional from
 * a nested step is passed up and ends the whole parse. The two directions meet in mapping(), which
 * turns keys that are not text into text with pyStr().
 */
#include "lib/common/text/PyLiteral.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/text/Utf8.h"

namespace text {

namespace {

#include "lib/common/text/NonPrintable.inc"

// Printable code points are written as they are; the rest as escapes.
bool isPrintable(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return true;
    const auto* end = std::end(NON_PRINTABLE_RANGES);
    // Finds the first range that starts after cp, so the one before it is the only range that can
    // hold cp. This needs a table sorted by lo without overlaps. With ranges 10-20 and 30-40, cp
    // 25 lands on the second; one step back gives 10-20, and 25 > 20 means printable.
    const auto* it = std::upper_bound(std::begin(NON_PRINTABLE_RANGES), end, cp,
                                      [](char32_t v, const auto& r) { return v < r.lo; });
    // With no range starting at or below cp, the step back below would leave the array.
    if (it == std::begin(NON_PRINTABLE_RANGES)) return true;
    --it;
    return cp > it->hi;
}

// The whole text is scanned before anything is written, because the chosen quote decides which
// quote character needs a backslash. The text it's comes out as "it's" with nothing escaped; a
// text holding both kinds is put in single quotes and its single quotes are escaped.
void reprString(std::string& out, std::string_view s) {
    bool hasSingle = s.find('\'') != std::string_view::npos;
    bool hasDouble = s.find('"') != std::string_view::npos;
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    out += quote;
    size_t pos = 0;
    char buf[16];
    while (pos < s.size()) {
        size_t start = pos;
        char32_t cp = utf8::next(s, pos);
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (isPrintable(cp)) {
            // Copying the source bytes here could carry malformed input into the result, so this
            // character is encoded anew. Other printable characters are copied as they stand in s.
            if (cp == utf8::REPLACEMENT)
                utf8::append(out, cp);  // also stands for invalid input bytes
            else
                out.append(s.substr(start, pos - start));
        } else {
            if (cp <= 0xFF)
                std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(cp));
            else if (cp <= 0xFFFF)
                std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(cp));
            else
                std::snprintf(buf, sizeof(buf), "\\U%08x", static_cast<unsigned>(cp));
            out += buf;
        }
    }
    out += quote;
}

// Works byte by byte without decoding UTF-8, so a two-byte character shows as two \x escapes. The
// quote is chosen by the same rule as in reprString().
void reprBytes(std::string& out, const std::vector<uint8_t>& bytes) {
    bool hasSingle = false, hasDouble = false;
    for (auto b : bytes) {
        hasSingle |= b == '\'';
        hasDouble |= b == '"';
    }
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    out += 'b';
    out += quote;
    char buf[8];
    for (auto b : bytes) {
        if (b == static_cast<uint8_t>(quote) || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            std::snprintf(buf, sizeof(buf), "\\x%02x", b);
            out += buf;
        } else {
            out += static_cast<char>(b);
        }
    }
    out += quote;
}

// Appends to the caller's string instead of returning one, so nested levels do not copy their text
// upwards. The level starts at 0 and grows by one per container; level 1024 is still printed, 1025
// throws and leaves out partly written.
void repr(std::string& out, const Json& v, size_t level = 0) {
    // Outside values are bounded when parsed; a deeper one was built by code.
    if (level > 2 * JSON_MAX_DEPTH) throw std::length_error("value nested too deeply to print");
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "None"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        // Kept apart from the signed case: read as int64_t, a value above 9223372036854775807
        // would come out negative.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        // Infinite and not-a-number values are printed as inf and nan, words that the parser below
        // refuses.
        case Json::value_t::number_float: out += pyFloatRepr(v.get<double>()); break;
        case Json::value_t::string: reprString(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: reprBytes(out, v.get_binary()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                repr(out, e, level + 1);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // Members come out in the order object_t holds them. Keys are strings by type, so they
            // go straight to reprString().
            for (const auto& kv : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ", ";
                first = false;
                reprString(out, kv.first);
                out += ": ";
                repr(out, kv.second, level + 1);
            }
            out += '}';
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Parser of the literal form.

// Deepest nesting of brackets accepted (the language's own parser stops at
// the same depth).
constexpr int MAX_DEPTH = 200;

// Recursive descent over one text. A method that reads a value starts with pos_ on its first
// character and leaves pos_ just behind it. After a failure the position means nothing, so callers
// must return at once and not try another branch.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::optional<Json> parseAll() {
        // The outermost value has depth 0. Only white space may follow it: "1 2" is refused
        // although "1" alone is a value.
        auto v = value(0);
        if (!v) return std::nullopt;
        skipWs();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // A view, not a copy: the text must outlive the parser.
    std::string_view s_;
    size_t pos_ = 0;

    bool atEnd() const { return pos_ >= s_.size(); }
    // Returns '\0' at the end, so a comparison with an expected character simply fails there and
    // needs no bounds check. A real zero byte in the text looks the same; code that must tell the
    // two apart asks atEnd().
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }

    // Line breaks count as white space outside brackets too. A backslash not followed by '\n'
    // stays in place and makes the caller fail.
    void skipWs() {
        while (!atEnd()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
                pos_ += 2;  // explicit line joining
            } else {
                break;
            }
        }
    }

    // Also tells whether something is glued to the end of a number, as in 12abc. Bytes from 0x80
    // up count, so a non-ASCII letter is not taken for a boundary; the cast is needed because char
    // may be signed.
    static bool isIdent(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || static_cast<unsigned char>(c) >= 0x80;
    }

    std::optional<Json> value(int depth) {
        // sequence() and mapping() come back here with depth + 1, so this test bounds the
        // recursion whatever the text holds.
        if (depth > MAX_DEPTH) return std::nullopt;
        skipWs();
        if (atEnd()) return std::nullopt;
        char c = peek();
        if (c == '[') return sequence(depth, ']');
        if (c == '(') return sequence(depth, ')');
        if (c == '{') return mapping(depth);
        // Takes one sign, with white space allowed after it: "- 5" is -5, while "--5" and "-True"
        // are refused. The sign is handed to number() because the smallest integer has a magnitude
        // that does not fit the signed type.
        if (c == '+' || c == '-') {
            bool neg = c == '-';
            ++pos_;
            skipWs();
            char d = peek();
            // A lone "." passes this test and is refused in number(), which finds no digits on
            // either side of it.
            if (!((d >= '0' && d <= '9') || d == '.')) return std::nullopt;
            return number(neg);
        }
        if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' &&
                                       s_[pos_ + 1] <= '9'))
            return number(false);
        if (c == '\'' || c == '"') return strings();
        if (isIdent(c)) {
            // Constants and string prefixes both begin with letters, so the whole word is read
            // first and start is kept for going back.
            size_t start = pos_;
            while (!atEnd() && isIdent(peek())) ++pos_;
            std::string_view word = s_.substr(start, pos_ - start);
            if (word == "True") return Json(true);
            if (word == "False") return Json(false);
            if (word == "None") return Json(nullptr);
            if (word == "set") {  // the empty set is written set()
                // White space may stand between the word and the parentheses and inside them;
                // anything else there is refused.
                skipWs();
                if (peek() != '(') return std::nullopt;
                ++pos_;
                skipWs();
                if (peek() != ')') return std::nullopt;
                ++pos_;
                return Json::array();
            }
            // String prefixes: r, u, b and their combinations.
            if (!atEnd() && (peek() == '\'' || peek() == '"') && word.size() <= 2) {
                std::string w = lower(word);
                if (w == "r" || w == "u" || w == "b" || w == "br" || w == "rb") {
                    // Goes back to the prefix, because strings() reads it again to learn whether
                    // the literal is raw.
                    pos_ = start;
                    return strings();
                }
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    // [a, b] or (a, b) or (a,) or (a); a set {a, b} is handled by mapping().
    std::optional<Json> sequence(int depth, char close) {
        ++pos_;
        Json arr = Json::array();
        // Remembers whether the last value had a comma behind it, which allows a trailing comma
        // and tells a tuple from a parenthesised value: (5) gives 5, (5,) gives [5] and () gives
        // [].
        bool sawComma = false;
        // Text that ends before the closing bracket leaves the loop through value(), which fails
        // at the end of the text.
        while (true) {
            skipWs();
            if (peek() == close) {
                ++pos_;
                break;
            }
            if (!arr.empty() && !sawComma) return std::nullopt;
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            arr.push_back(std::move(*v));
            skipWs();
            sawComma = false;
            if (peek() == ',') {
                ++pos_;
                sawComma = true;
            } else if (peek() != close) {
                return std::nullopt;
            }
        }
        // A single value in parentheses without a comma is not a tuple.
        if (close == ')' && arr.size() == 1 && !sawComma) return arr[0];
        return arr;
    }

    // {k: v, ...} with keys made text, or a set {a, b} (as a list).
    std::optional<Json> mapping(int depth) {
        ++pos_;
        Json obj = Json::object();
        Json set = Json::array();
        // Stays false when there are no items, so {} gives an empty object.
        bool isSet = false;
        size_t count = 0;
        bool sawComma = false;
        while (true) {
            skipWs();
            if (peek() == '}') {
                ++pos_;
                break;
            }
            if (count > 0 && !sawComma) return std::nullopt;
            auto k = value(depth + 1);
            if (!k) return std::nullopt;
            skipWs();
            // The first item settles the kind, and mixing fails: {1: 2, 3} lacks the ':' after 3,
            // and in {1, 2: 3} the ':' is neither a comma nor the closing brace.
            if (count == 0) isSet = peek() != ':';
            if (isSet) {
                // Elements are kept in written order and repeats are not dropped: {1, 1} gives [1,
                // 1].
                set.push_back(std::move(*k));
            } else {
                if (peek() != ':') return std::nullopt;
                ++pos_;
                auto v = value(depth + 1);
                if (!v) return std::nullopt;
                // A key that is not text takes its printed form: 1 becomes "1", None becomes
                // "None" and (1, 2) becomes "[1, 2]". Keys of different types can therefore meet:
                // {1: 'x', '1': 'y'} gives one member "1" with the later value 'y'.
                std::string key = k->is_string() ? k->get<std::string>() : pyStr(*k);
                obj[key] = std::move(*v);
            }
            ++count;
            skipWs();
            sawComma = false;
            if (peek() == ',') {
                ++pos_;
                sawComma = true;
            } else if (peek() != '}') {
                return std::nullopt;
            }
        }
        if (isSet) return set;
        return obj;
    }

    // Adjacent string literals are joined, as the language does.
    std::optional<Json> strings() {
        std::string out;
        bool any = false;
        while (true) {
            skipWs();
            // The letters read next may turn out not to be a prefix; the position is then put back
            // so that the caller sees them.
            size_t save = pos_;
            bool raw = false;
            while (!atEnd() && std::string_view("rRuUbB").find(peek()) != std::string_view::npos &&
                   pos_ - save < 2) {
                // Of the prefixes only r changes how the literal is read. u and b have no effect,
                // so b'...' comes back as text and not as a binary value.
                if (peek() == 'r' || peek() == 'R') raw = true;
                ++pos_;
            }
            if (atEnd() || (peek() != '\'' && peek() != '"')) {
                pos_ = save;
                break;
            }
            if (!stringLiteral(out, raw)) return std::nullopt;
            any = true;
        }
        if (!any) return std::nullopt;
        // stringLiteral() copies plain bytes without checking their UTF-8, so the joined text is
        // cleaned up before it becomes a value.
        return Json(utf8::sanitize(out));
    }

    static int hexVal(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly n digits and moves pos_ only on success. Eight digits just fill 32 bits, so cp
    // cannot overflow, but the caller must check the Unicode limit.
    bool hexDigits(size_t n, char32_t& cp) {
        if (pos_ + n > s_.size()) return false;
        cp = 0;
        for (size_t i = 0; i < n; ++i) {
            int h = hexVal(s_[pos_ + i]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(h);
        }
        pos_ += n;
        return true;
    }

    // Appends one literal to out, starting with pos_ on the opening quote. Returns false when the
    // closing quote is missing or an escape is malformed; out may then hold part of the text.
    bool stringLiteral(std::string& out, bool raw) {
        char q = peek();
        // For an empty '' the third character differs, so this is false and the loop below closes
        // on the second quote at once.
        bool triple = pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
        pos_ += triple ? 3 : 1;
        char32_t pendingHigh = 0;  // a high surrogate waiting for its pair
        // A high surrogate without its partner has no UTF-8 form and becomes the replacement
        // character. Code that adds to out without going through emit() must call this first, or
        // the replacement would land behind later text.
        auto flushHigh = [&] {
            if (pendingHigh) utf8::append(out, utf8::REPLACEMENT);
            pendingHigh = 0;
        };
        auto emit = [&](char32_t cp) {
            if (cp >= 0xDC00 && cp <= 0xDFFF && pendingHigh) {
                utf8::append(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
                pendingHigh = 0;
                return;
            }
            flushHigh();
            if (cp >= 0xD800 && cp <= 0xDBFF)
                pendingHigh = cp;
            else
                utf8::append(out, cp);
        };
        while (true) {
            if (atEnd()) return false;
            char c = s_[pos_];
            if (c == q) {
                if (!triple) {
                    ++pos_;
                    break;
                }
                // Inside a triple-quoted literal one or two quotes are ordinary text and fall
                // through to the copying below.
                if (pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
                    pos_ += 3;
                    break;
                }
            }
            if (c == '\n' && !triple) return false;
            if (c != '\\') {
                flushHigh();
                out += c;
                ++pos_;
                continue;
            }
            // Backslash.
            if (pos_ + 1 >= s_.size()) return false;
            char e = s_[pos_ + 1];
            // The pair is taken together, so an escaped quote does not close a raw literal:
            // r'a\'b' gives a\'b with the backslash kept.
            if (raw) {
                flushHigh();
                out += c;
                out += e;
                pos_ += 2;
                continue;
            }
            // Moves behind the escape letter first, because hexDigits() and the octal loop read
            // from pos_.
            pos_ += 2;
            char32_t cp = 0;
            switch (e) {
                case '\n': flushHigh(); break;
                case '\\': emit('\\'); break;
                case '\'': emit('\''); break;
                case '"': emit('"'); break;
                case 'a': emit('\a'); break;
                case 'b': emit('\b'); break;
                case 'f': emit('\f'); break;
                case 'n': emit('\n'); break;
                case 'r': emit('\r'); break;
                case 't': emit('\t'); break;
                case 'v': emit('\v'); break;
                case 'x':
                    // The two digits name a code point, not a byte: \xe9 adds U+00E9, which takes
                    // two bytes in out.
                    if (!hexDigits(2, cp)) return false;
                    emit(cp);
                    break;
                case 'u':
                    if (!hexDigits(4, cp)) return false;
                    emit(cp);
                    break;
                case 'U':
                    // Eight digits can go beyond the last code point, which the shorter forms
                    // cannot.
                    if (!hexDigits(8, cp) || cp > 0x10FFFF) return false;
                    emit(cp);
                    break;
                case 'N': return false;  // named characters are not supported
                default:
                    if (e >= '0' && e <= '7') {
                        // Up to three octal digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter
                        // A.
                        cp = static_cast<char32_t>(e - '0');
                        for (int k = 0; k < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k)
                            cp = cp * 8 + static_cast<char32_t>(s_[pos_++] - '0');
                        emit(cp);
                    } else {
                        // Unknown escapes stay as written.
                        flushHigh();
                        out += '\\';
                        out += e;
                    }
            }
        }
        // A half left at the closing quote is settled here, so surrogate pairs do not join across
        // adjacent literals.
        flushHigh();
        return true;
    }

    // Integer (decimal, 0x, 0o, 0b, underscores) or float.
    std::optional<Json> number(bool neg) {
        size_t start = pos_;
        // Takes underscores wherever they stand; clean() then checks their places.
        auto digitRun = [&](auto isDigit) {
            size_t b = pos_;
            while (!atEnd() && (isDigit(peek()) || peek() == '_')) ++pos_;
            return s_.substr(b, pos_ - b);
        };
        auto dec = [](char c) { return c >= '0' && c <= '9'; };
        // Strips underscores that sit singly between digits: 1_000 gives 1000, while _1, 1_ and
        // 1__0 are refused.
        auto clean = [](std::string_view run, std::string& outDigits) {
            if (run.empty() || run.front() == '_' || run.back() == '_') return false;
            if (run.find("__") != std::string_view::npos) return false;
            for (char c : run)
                if (c != '_') outDigits += c;
            return true;
        };
        if (peek() == '0' && pos_ + 1 < s_.size() &&
            std::string_view("xXoObB").find(s_[pos_ + 1]) != std::string_view::npos) {
            char kind = static_cast<char>(s_[pos_ + 1] | 0x20);
            int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
            pos_ += 2;
            // One underscore may follow the base prefix, as in 0x_ff. It is skipped here because
            // clean() refuses a leading one.
            if (peek() == '_') ++pos_;
            std::string_view run = digitRun([&](char c) {
                int h = hexVal(c);
                return h >= 0 && h < base;
            });
            std::string digits;
            if (!clean(run, digits)) return std::nullopt;
            // Also catches digits too large for the base: in 0b12 the run stops after the 1, and
            // the 2 left over is refused.
            if (!atEnd() && isIdent(peek())) return std::nullopt;
            return integer(digits, base, neg);
        }
        std::string intDigits, fracDigits, expDigits;
        std::string_view ip = digitRun(dec);
        if (!ip.empty() && !clean(ip, intDigits)) return std::nullopt;
        bool isFloat = false;
        // Digits may be missing on one side, as in "5." or ".5", but not on both.
        if (peek() == '.') {
            isFloat = true;
            ++pos_;
            std::string_view fp = digitRun(dec);
            if (!fp.empty() && !clean(fp, fracDigits)) return std::nullopt;
            if (ip.empty() && fp.empty()) return std::nullopt;
        }
        char expSign = '+';
        if (peek() == 'e' || peek() == 'E') {
            size_t save = pos_;
            ++pos_;
            if (peek() == '+' || peek() == '-') expSign = s_[pos_++];
            std::string_view ep = digitRun(dec);
            if (ep.empty()) {
                pos_ = save;
                return std::nullopt;
            }
            if (!clean(ep, expDigits)) return std::nullopt;
            isFloat = true;
        }
        if (!atEnd() && (isIdent(peek()) || peek() == '.')) return std::nullopt;  // 1j, 1.2.3, 12abc
        // The rule on leading zeros holds for integers: 00 is zero, 007 is refused.
        if (!isFloat) {
            // Decimal integers other than zero cannot start with 0.
            if (intDigits.size() > 1 && intDigits[0] == '0' &&
                intDigits.find_first_not_of('0') != std::string::npos)
                return std::nullopt;
            return integer(intDigits, 10, neg);
        }
        // Rebuilt in a regular form without underscores: .5 becomes 0.5 and 1_0.5e3 becomes
        // 10.5e+3.
        std::string body = (intDigits.empty() ? "0" : intDigits) + "." + fracDigits;
        if (!expDigits.empty()) body += std::string("e") + expSign + expDigits;
        auto d = parseFloat(body);
        if (!d) return std::nullopt;
        (void)start;
        // The sign is applied last, so -0.0 stays a negative zero.
        return Json(neg ? -*d : *d);
    }

    // Expects digits that number() has already checked against the base, so hexVal() cannot return
    // -1 here. A magnitude beyond 64 bits fails the parse rather than turning into a float.
    static std::optional<Json> integer(const std::string& digits, int base, bool neg) {
        unsigned long long mag = 0;
        constexpr auto MAX = std::numeric_limits<unsigned long long>::max();
        for (char c : digits) {
            auto d = static_cast<unsigned long long>(hexVal(c));
            // Tests before multiplying, since the product itself would wrap. With mag
            // 1844674407370955161 in base 10, a next digit 5 gives exactly the largest value and
            // passes; a 6 is refused.
            if (mag > (MAX - d) / static_cast<unsigned long long>(base)) return std::nullopt;
            mag = mag * static_cast<unsigned long long>(base) + d;
        }
        constexpr auto maxPos = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        if (neg) {
            if (mag > maxPos + 1) return std::nullopt;
            // The smallest value is made directly, because its magnitude 9223372036854775808
            // cannot be held as a positive long long and then negated.
            if (mag == maxPos + 1) return Json(std::numeric_limits<long long>::min());
            return Json(-static_cast<long long>(mag));
        }
        // The unsigned type is used only above the signed range, so smaller numbers have one type
        // whatever their base.
        if (mag > maxPos) return Json(static_cast<uint64_t>(mag));
        return Json(static_cast<long long>(mag));
    }
};

}  // namespace

// Lets the std::length_error of repr() through to the caller.
std::string pyRepr(const Json& value) {
    std::string out;
    repr(out, value);
    return out;
}

// Only the outermost text goes without quotes: "a" gives a, but a list holding it gives ['a'].
std::string pyStr(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return pyRepr(value);
}

std::optional<Json> pyLiteralParse(std::string_view textIn) {
    // Exceptions such as a failed allocation are reported like malformed text, so the caller has
    // one failure to handle.
    try {
        return Parser(textIn).parseAll();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace text
