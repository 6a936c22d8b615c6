// Text, number and bit conversions.
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/CommonMethods/LocalLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/text/Utf8.h"
#include "lib/common/time/Clock.h"

namespace {

// Copies valid sequences whole and skips other bytes one at a time, so decoding resumes at the
// next valid character: "a", 0xFF, "b" gives "ab".
std::string utf8Lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = text::utf8::validLength(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

// Converts between encodings; nothing when the input does not convert.
std::optional<std::string> iconvConvert(std::string_view in, const std::string& from, const std::string& to) {
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // iconv wants a pointer to writable input and moves it forward, so it works on a copy of the
    // view.
    std::string src(in);
    char* inPtr = src.data();
    size_t inLeft = src.size();
    char buf[4096];
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        const size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf, sizeof buf - outLeft);
        // E2BIG only means that the 4096-byte buffer is full: its content was appended above and
        // the loop goes on with the remaining input. Other errors, such as an invalid or cut-off
        // sequence, fail the whole conversion.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    // The call without input writes what a stateful encoding still owes, such as the sequence that
    // returns ISO-2022-JP to its initial state. Without it the output could end in a shifted
    // state.
    if (ok) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        if (::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) ok = false;
        out.append(buf, sizeof buf - outLeft);
    }
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

bool isUtf8Name(const std::string& enc) {
    const std::string e = text::lower(enc);
    return e == "utf-8" || e == "utf8" || e == "utf_8";
}

// The character encoding the locale names, as the environment gives it.
std::optional<std::string> localeEncoding() {
    // The order follows the POSIX precedence. The first variable that is set and not empty decides
    // alone: with LC_ALL=C there is no dot, so the result is nothing even if LANG names an
    // encoding.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        const size_t dot = s.find('.');
        if (dot == std::string::npos) return std::nullopt;
        std::string enc = s.substr(dot + 1);
        // Cuts the modifier: "de_DE.ISO-8859-15@euro" gives "ISO-8859-15".
        const size_t at = enc.find('@');
        if (at != std::string::npos) enc.resize(at);
        if (enc.empty()) return std::nullopt;
        return enc;
    }
    return std::nullopt;
}

// Python-style truthiness of a value.
bool truthy(const Json& v) {
    // Texts and containers count by being empty or not, never by content, so the text "0" is true
    // and the number 0 is false. NaN differs from 0.0 and is therefore true.
    switch (v.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::binary:
            return !v.get_binary().empty();
        default:
            return !v.empty();
    }
}

// int() of a value: whole numbers as they are, floats cut towards zero,
// booleans as 0/1, texts holding a whole number.
long long toWhole(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    // -2.7 becomes -2. Infinity and NaN have no whole part and must be refused before the cast.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + text::pyRepr(v) + " to integer");
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        if (auto n = text::parseInt(v.get_ref<const std::string&>())) return *n;
        throw std::invalid_argument("invalid literal for int() with base 10: " + text::pyRepr(v));
    }
    throw std::invalid_argument("int() argument must be a string or a number, not " + text::pyRepr(v));
}

// Texts and binaries give their bytes as they are. From lists only whole numbers count, reduced to
// their low eight bits: 256 becomes 0 and -1 becomes 255. Other values give an empty result.
std::vector<unsigned char> bytesOf(const Json& v) {
    std::vector<unsigned char> out;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        out.assign(s.begin(), s.end());
    } else if (v.is_binary()) {
        const auto& b = v.get_binary();
        out.assign(b.begin(), b.end());
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_number_integer()) out.push_back(static_cast<unsigned char>(e.get<long long>() & 0xFF));
    }
    return out;
}

// Python's ordering of two values: numbers with numbers, texts with texts,
// lists element by element. Throws for anything else.
int compareValues(const Json& a, const Json& b) {
    // Booleans take part as 0 and 1, so true and 1 compare as equal.
    const bool an = a.is_number() || a.is_boolean();
    const bool bn = b.is_number() || b.is_boolean();
    if (an && bn) {
        auto num = [](const Json& v) -> long double {
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            // Must come before the next test, which also holds for unsigned values: above the
            // signed range they would turn negative there.
            if (v.is_number_unsigned()) return static_cast<long double>(v.get<unsigned long long>());
            if (v.is_number_integer()) return static_cast<long double>(v.get<long long>());
            return v.get<double>();
        };
        const long double x = num(a), y = num(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (a.is_string() && b.is_string()) {
        // Compares byte by byte, which for valid UTF-8 is the same as the order of code points.
        const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_array() && b.is_array()) {
        // The first differing pair decides. If the shared part is equal, the shorter list comes
        // first: [1, 2] sorts before [1, 2, 0].
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i)
            if (int c = compareValues(a[i], b[i])) return c;
        return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    throw std::invalid_argument("'<' not supported between " + text::pyRepr(a) + " and " + text::pyRepr(b));
}

}  // namespace

// Finds the text behind `key1`, then optionally narrows it by `key2`, stripping after each step.
// With `isFind` the first literal occurrence counts; otherwise `key1` is a pattern and the last
// match in its line counts. For "A: B: C" and key ":" that is "B: C" against "C". No match gives
// nothing, but a key with nothing behind it gives an empty text.
std::optional<std::string> CommonMethods::getValueByKey(const std::string& value, const std::string& key1,
                                                        std::optional<std::string> key2, bool lastMatch,
                                                        bool isFind) {
    if (value.empty()) return std::nullopt;
    std::string found;
    if (isFind) {
        const size_t p = value.find(key1);
        if (p == std::string::npos) return std::nullopt;
        found = text::strip(std::string_view(value).substr(p + key1.size()));
    } else {
        try {
            // The greedy prefix takes the last occurrence within the first
            // line that holds the key; "." does not cross a line end.
            const text::Regex re(".*(?:" + key1 + ")(.*)");
            auto m = re.search(value);
            if (!m) return std::nullopt;
            // Takes the last group because `key1` may contain groups of its own, which come before
            // the one for the rest of the line.
            found = text::strip(m->groups.back().value_or(""));
        } catch (const std::invalid_argument& e) {
            commonlog::debug(std::string("Invalid key pattern: ") + e.what());
            return std::nullopt;
        }
    }
    // `key2` is literal text in both modes. With "a/b/c" and "/", `lastMatch` gives "c", the part
    // behind the last occurrence; otherwise the result is "a", the part before the first. If
    // `key2` does not occur, the found text stays as it is.
    if (key2 && !key2->empty() && found.find(*key2) != std::string::npos) {
        if (lastMatch)
            found = text::strip(std::string_view(found).substr(found.rfind(*key2) + key2->size()));
        else
            found = text::strip(std::string_view(found).substr(0, found.find(*key2)));
    }
    return found;
}

std::optional<std::string> CommonMethods::getValueByKey(const char* value, const std::string& key1,
                                                        std::optional<std::string> key2, bool lastMatch,
                                                        bool isFind) {
    // A std::string must not be built from a null pointer, so this check comes before the
    // conversion.
    if (!value) return std::nullopt;
    return getValueByKey(std::string(value), key1, std::move(key2), lastMatch, isFind);
}

std::optional<std::string> CommonMethods::getValueByKey(const std::optional<std::string>& value,
                                                        const std::string& key1, std::optional<std::string> key2,
                                                        bool lastMatch, bool isFind) {
    if (!value) return std::nullopt;
    return getValueByKey(*value, key1, std::move(key2), lastMatch, isFind);
}

// Treats the numbers as code points up to the first 0. Values outside 1 to 254 are skipped without
// ending the text: {65, 255, 66, 0, 67} passes on the code points of "AB".
std::optional<std::string> CommonMethods::arrayToStr(const std::vector<int>& array) {
    std::vector<unsigned> cps;
    for (int v : array) {
        if (v == 0) break;
        if (v >= 1 && v <= 254) cps.push_back(static_cast<unsigned>(v));
    }
    return text::utf8::strippedText(cps);
}

std::optional<std::string> CommonMethods::arrayToStr(const std::vector<uint8_t>& array) {
    return arrayToStr(std::vector<int>(array.begin(), array.end()));
}

std::optional<std::string> CommonMethods::arrayToStr(const Json& array) {
    std::vector<int> values;
    if (array.is_string() || array.is_binary()) {
        for (unsigned char c : bytesOf(array)) values.push_back(c);
    } else if (array.is_array()) {
        for (const auto& e : array) {
            if (!e.is_number_integer()) continue;
            const long long v = e.get<long long>();
            // Values out of range become -1, which the int overload skips. A plain cast to int
            // could turn 4294967296 into 0 and end the text too early.
            values.push_back(v == 0 ? 0 : (v >= 1 && v <= 254 ? static_cast<int>(v) : -1));
        }
    } else {
        return std::nullopt;
    }
    return arrayToStr(values);
}

// A valid UTF-8 sequence adds one number, its code point; a byte that fits no sequence adds its
// own value. Both "é" and a lone byte 0xE9 therefore give 233.
Json CommonMethods::strToarray(const std::string& value) {
    Json out = Json::array();
    for (size_t i = 0; i < value.size();) {
        const size_t n = text::utf8::validLength(value, i);
        if (!n) {
            out.push_back(static_cast<unsigned char>(value[i]));
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned>(text::utf8::next(value, i)));
    }
    return out;
}

// Code n stands for 2^(n-1): 0 gives 0.5, 1 gives 1 and 7 gives 64. Code 255, negative codes and
// anything but a whole number give null.
Json CommonMethods::stripSizeDDF2KB(const Json& code) {
    if (!code.is_number_integer()) return nullptr;
    if (!code.is_number_unsigned() && code.get<long long>() < 0) return nullptr;
    const unsigned long long c = code.get<unsigned long long>();
    if (c == 255) return nullptr;
    if (c == 0) return 0.5;
    // The largest shift here is 62, which still fits a signed 64-bit number. Larger codes continue
    // as floating point.
    if (c <= 63) return 1LL << (c - 1);
    // The cap keeps the cast to int in range. Exponents from 1024 on are beyond a double and give
    // infinity.
    return std::ldexp(1.0, static_cast<int>(std::min<unsigned long long>(c - 1, 100000)));
}

std::string CommonMethods::getHexString(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string CommonMethods::getHexString(const Json& oStr) {
    if (oStr.is_null()) return "";
    const auto b = bytesOf(oStr);
    return getHexString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Does not throw for an unsuitable value: booleans, floats, null and containers give the default,
// as do texts that do not parse and unsigned numbers above LLONG_MAX.
long long CommonMethods::getIntValue(const Json& value, long long defaultValue) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            return defaultValue;
        return value.get<long long>();
    }
    if (value.is_string()) {
        if (auto n = text::parseDigits(value.get_ref<const std::string&>())) return *n;
    }
    return defaultValue;
}

// Tries the forms in a fixed order: digits only, "0x" prefix, digits with commas, then digits at
// the start of a line. "1,024" gives 1024, "0x1F" gives 31 and "12 GB" gives 12. Input that fits
// none comes back unchanged, except that a malformed "0x" text throws.
Json CommonMethods::getIntValuefromStr(const Json& infoStr) {
    if (!infoStr.is_string()) return infoStr;
    const std::string& s = infoStr.get_ref<const std::string&>();
    // Tries the signed range first, then the unsigned one: 18446744073709551615 still becomes a
    // number, while one more stays the original text.
    auto fromDigits = [&](const std::string& digits) -> Json {
        if (auto n = text::parseDigits(digits)) return *n;
        char* end = nullptr;
        errno = 0;
        const unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return u;
        return infoStr;  // beyond the integer range
    };
    if (text::isDigits(s)) return fromDigits(s);
    if (text::startsWith(s, "0x")) {
        // int(text, 16): optional "_" after the prefix and between digits,
        // trailing white space allowed.
        const std::string body = text::rstrip(std::string_view(s).substr(2));
        std::string digits;
        bool lastUnderscore = true;  // a leading "_" directly after "0x" is allowed
        bool ok = !body.empty();
        for (size_t i = 0; ok && i < body.size(); ++i) {
            const char c = body[i];
            if (c == '_') {
                // `lastUnderscore` starts as true so that the test at the end also rejects a body
                // without digits; index 0 is exempt to let the leading "_" pass. "0x_1F" gives 31,
                // while "0x1__F" and "0x1_" throw.
                ok = i == 0 || !lastUnderscore;
                lastUnderscore = true;
            } else if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += c;
                lastUnderscore = false;
            } else {
                ok = false;
            }
        }
        if (!ok || digits.empty() || lastUnderscore)
            throw std::invalid_argument("invalid literal for int() with base 16: " + text::pyRepr(infoStr));
        errno = 0;
        const unsigned long long u = std::strtoull(digits.c_str(), nullptr, 16);
        // A well-formed number of more than 64 bits is no error: the text comes back as it was.
        if (errno == ERANGE) return infoStr;
        // Results that fit are returned as signed numbers, and only larger ones as unsigned.
        if (u <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(u);
        return u;
    }
    // A text with a comma is settled here: if anything but digits remains, as in "1,024 MB", it
    // returns unchanged and does not reach the search for leading digits.
    if (s.find(',') != std::string::npos) {
        const std::string t = text::replaceAll(s, ",", "");
        if (text::isDigits(t)) return fromDigits(t);
        return infoStr;
    }
    // MULTILINE lets "^" match after a line feed too, so "Size:\n512 MB" gives 512. The pattern is
    // compiled once, at first use.
    static const text::Regex leading("^[0-9]+", text::Regex::MULTILINE);
    if (auto m = leading.search(s)) return fromDigits(m->group(0));
    return infoStr;
}

Json CommonMethods::getFloatValuefromStr(const Json& infoStr) {
    if (!infoStr.is_string()) return infoStr;
    std::string rest;
    for (char c : infoStr.get_ref<const std::string&>())
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) rest += c;
    static const text::Regex number("[-+]?[0-9]+(?:\\.[0-9]+)?");
    // The whole remaining text has to be a number: "3.14159V" gives 3.14, but "3.14159 V" keeps
    // its blank and returns unchanged. The extra test refuses a line feed at the end, whatever the
    // pattern match makes of it.
    if (!number.fullmatch(rest) || text::endsWith(rest, "\n")) return infoStr;
    return text::pyRound(std::strtod(rest.c_str(), nullptr), 2);
}

// Keeps the order of `fileList` and leaves out names listed in `baseList`, even if they match. A
// pattern that does not compile is logged and gives an empty list.
std::vector<std::string> CommonMethods::getSpecialFile(const std::vector<std::string>& fileList,
                                                       const std::string& regularStr,
                                                       const std::vector<std::string>& baseList) {
    std::vector<std::string> out;
    try {
        const text::Regex re(regularStr);
        for (const auto& name : fileList) {
            if (std::find(baseList.begin(), baseList.end(), name) != baseList.end()) continue;
            if (re.match(name)) out.push_back(name);
        }
    } catch (const std::invalid_argument& e) {
        commonlog::error(std::string("Invalid file pattern: ") + e.what());
    }
    return out;
}

long long CommonMethods::getBit(long long value) {
    // Bit 62 is the highest whose value is positive in a signed 64-bit number. Other positions
    // give 0, while position 3 gives 8.
    if (value < 0 || value > 62) return 0;
    return 1LL << value;
}

// From 5, setting bit 1 gives 7 and clearing bit 0 gives 4. A position outside 0 to 63 or a bit
// value other than 0 and 1 returns the number unchanged.
long long CommonMethods::SetBit(long long value, int pos, long long bitValue) {
    if (pos < 0 || pos > 63) return value;
    // Works on unsigned numbers so that bit 63, the sign bit, can be shifted and masked like the
    // others.
    const unsigned long long bit = 1ULL << pos;
    const unsigned long long v = static_cast<unsigned long long>(value);
    if (bitValue == 1) return static_cast<long long>(v | bit);
    if (bitValue == 0) return static_cast<long long>(v & ~bit);
    return value;
}

Json CommonMethods::SetBit(const Json& value, const Json& pos, const Json& bitValue) {
    if (!value.is_number_integer() || !pos.is_number_integer()) return value;
    // -1 marks a bit value that is not usable. Only booleans, whole numbers and the floats 0.0 and
    // 1.0 replace it, and the test below lets just 0 and 1 through.
    long long bit = -1;
    if (bitValue.is_boolean())
        bit = bitValue.get<bool>() ? 1 : 0;
    else if (bitValue.is_number_integer())
        bit = bitValue.get<long long>();
    else if (bitValue.is_number_float() && (bitValue.get<double>() == 0.0 || bitValue.get<double>() == 1.0))
        bit = static_cast<long long>(bitValue.get<double>());
    if (bit != 0 && bit != 1) return value;
    // Clamping to -1 and 64 keeps a bad position bad after the cast to int. Without it, 4294967296
    // could become 0 and change the lowest bit.
    return SetBit(value.get<long long>(), static_cast<int>(std::clamp<long long>(pos.get<long long>(), -1, 64)), bit);
}

// Removes the keys that are not in `itemList`; an empty list therefore empties the object. Values
// other than objects stay as they are.
void CommonMethods::popNotExistItems(Json& valDict, const std::vector<std::string>& itemList) {
    if (!valDict.is_object()) return;
    // The keys are collected first because erasing an entry during the loop would invalidate its
    // iterator.
    std::vector<std::string> drop;
    for (auto it = valDict.begin(); it != valDict.end(); ++it)
        if (std::find(itemList.begin(), itemList.end(), it.key()) == itemList.end()) drop.push_back(it.key());
    for (const auto& k : drop) valDict.erase(k);
}

// Tries three steps: valid UTF-8 is taken as it is, then the locale's encoding is tried, and at
// last the invalid bytes are dropped. Bytes in another encoding that happen to form valid UTF-8
// are taken as UTF-8.
std::string CommonMethods::changeToStr(std::string_view bytes) {
    if (text::utf8::isValid(bytes)) return std::string(bytes);
    // A UTF-8 locale is skipped since the bytes have just failed that check.
    if (auto enc = localeEncoding(); enc && !isUtf8Name(*enc)) {
        if (auto s = iconvConvert(bytes, *enc, "UTF-8")) return *s;
    }
    return utf8Lossy(bytes);
}

std::optional<std::string> CommonMethods::changeToStr(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_binary()) {
        const auto& b = value.get_binary();
        return changeToStr(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return text::pyStr(value);
}

// Binary values keep their exact bytes here, whereas changeToStr decodes them. Null gives nothing,
// and numbers, booleans and containers give their printed form.
std::optional<std::string> CommonMethods::changeToBytes(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_binary()) {
        const auto& b = value.get_binary();
        return std::string(b.begin(), b.end());
    }
    return text::pyStr(value);
}

std::optional<std::string> CommonMethods::changeUnicodeToStr(const Json& value, const std::string& codeType) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // The converted text is thrown away: the call only tests whether `codeType` can represent
        // it. The caller gets the UTF-8 text back, and an encoding unknown to iconv throws as
        // well.
        if (!isUtf8Name(codeType) && !iconvConvert(s, "UTF-8", codeType))
            throw std::invalid_argument("Text cannot be encoded with " + codeType + ".");
        return s;
    }
    if (value.is_binary()) {
        const auto& b = value.get_binary();
        const std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
        if (isUtf8Name(codeType)) {
            if (!text::utf8::isValid(raw)) throw std::invalid_argument("Bytes cannot be decoded with " + codeType + ".");
            return std::string(raw);
        }
        // For binary values the conversion counts: they are decoded from `codeType`, and a failure
        // throws instead of dropping bytes as changeToStr may do.
        if (auto s = iconvConvert(raw, codeType, "UTF-8")) return *s;
        throw std::invalid_argument("Bytes cannot be decoded with " + codeType + ".");
    }
    return text::pyStr(value);
}

// Sorts in place. If the first element is an object, the elements are ordered by their key names;
// otherwise compareValues decides. Mixed kinds throw, and the list is then as it was before the
// call.
void CommonMethods::listSort(Json& value) {
    if (!value.is_array() || value.empty()) return;
    // Needed for the way back: the object branch moves elements out one by one, and a later
    // element that is not an object throws when some are already gone.
    Json original = value;
    try {
        if (value[0].is_object()) {
            auto keysOf = [](const Json& e) {
                if (!e.is_object()) throw std::invalid_argument("List elements are not all objects.");
                std::vector<std::string> keys;
                for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
                std::sort(keys.begin(), keys.end());
                return keys;
            };
            std::vector<std::pair<std::vector<std::string>, Json>> keyed;
            for (auto& e : value) keyed.emplace_back(keysOf(e), std::move(e));
            // Looks at the key lists only, not at the values. Objects with the same keys are equal
            // and the stable sort keeps their order: {"b":1}, {"a":2}, {"a":1} becomes {"a":2},
            // {"a":1}, {"b":1}.
            std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            Json sorted = Json::array();
            for (auto& k : keyed) sorted.push_back(std::move(k.second));
            value = std::move(sorted);
        } else {
            // Check that every element can be ordered against the first one
            // before moving anything.
            for (size_t i = 1; i < value.size(); ++i) compareValues(value[0], value[i]);
            std::vector<Json> items(value.begin(), value.end());
            // Stability matters for values that differ but compare as equal, such as true and 1:
            // they keep their order.
            std::stable_sort(items.begin(), items.end(),
                             [](const Json& a, const Json& b) { return compareValues(a, b) < 0; });
            value = Json(items);
        }
    } catch (...) {
        value = std::move(original);
        throw;
    }
}

// Both operands are cut to whole numbers before the division, so 2.9 of 4 counts as 2 of 4 and
// gives 50. A divisor that is 0 after the cut, such as 0.5, gives null. Values that toWhole cannot
// convert throw.
Json CommonMethods::calcPercent(const Json& dividend, const Json& division, int precision) {
    const long long d = toWhole(dividend);
    const long long v = toWhole(division);
    if (v == 0) return nullptr;
    const double percent = text::pyRound(static_cast<double>(d) / static_cast<double>(v) * 100.0, precision);
    // Results outside the range become the whole numbers 0 and 100; those within it stay floats,
    // so the type of the result can differ.
    if (percent < 0) return 0;
    if (percent > 100) return 100;
    return percent;
}

// Replaces character for character, so the length stays the same and "\r\n" becomes two blanks.
std::string CommonMethods::replaceBlank(const Json& value) {
    std::string s = text::pyStr(value);
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string CommonMethods::changeValueToStr(const Json& value) { return truthy(value) ? "Yes" : "No"; }

long long CommonMethods::getBinIP(const std::string& ipStr) {
    const auto parts = text::split(ipStr, ".");
    if (parts.size() != 4) throw std::invalid_argument("Invalid IPv4 address: " + ipStr + ".");
    long long out = 0;
    for (const auto& p : parts) {
        auto n = text::parseInt(p);
        if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + text::pyRepr(Json(p)));
        out = out * 256 + *n;
    }
    return out;
}

Json CommonMethods::convertdBmToMw(const Json& dbm) {
    if (!dbm.is_number()) return dbm;
    // 0 gives 1.0, 10 gives 10.0 and -3 gives 0.5 after rounding.
    const double mw = std::pow(10.0, dbm.get<double>() / 10.0);
    // A large input overflows the power to infinity; the caller then gets its own value back, as
    // it does for input that is not a number.
    if (!std::isfinite(mw)) return dbm;
    return text::pyRound(mw, 2);
}

std::string CommonMethods::removePrefix(const Json& value, const Json& prefix) {
    if (!value.is_string() || !prefix.is_string())
        throw std::invalid_argument("Invalid parameter type, expected type is str.");
    const std::string& s = value.get_ref<const std::string&>();
    const std::string& p = prefix.get_ref<const std::string&>();
    // Removes the prefix once: "aab" without "a" is "ab". A text that does not start with it
    // returns unchanged.
    return text::startsWith(s, p) ? s.substr(p.size()) : s;
}

bool CommonMethods::checkTimeInterval(double lastTime, double interval) {
    // `lastTime` must be an earlier reading of the same monotonic clock, not a time of day. The
    // comparison is strict: at exactly `interval` the answer is still false.
    return Clock::get()->monotonic() > lastTime + interval;
}
