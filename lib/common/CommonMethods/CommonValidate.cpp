// Validators and the small shared operations (ETag, log suppression, random
// bytes, checksums, file removal, the storelib lock).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "lib/common/CommonMethods/CommonDetail.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/CommonMethods/LocalLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {

bool isIPv4Text(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        size_t len = i - start;
        if (len == 0 || value > 255) return false;
        if (len > 1 && s[start] == '0') return false;  // leading zeros
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

// Surrounding white space is ignored, and a zone after "%" is split off and checked here, because
// inet_pton accepts the bare address only. "fe80::1%eth0" is tested as "fe80::1" with zone "eth0",
// while "fe80::1%" fails for its empty zone.
bool isIPv6Text(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && text::isSpace(s[b])) ++b;
    size_t e = s.size();
    while (e > b && text::isSpace(s[e - 1])) --e;
    std::string_view core = s.substr(b, e - b);
    size_t pct = core.find('%');
    std::string addr(core.substr(0, pct));
    if (pct != std::string_view::npos) {
        std::string_view zone = core.substr(pct + 1);
        if (zone.empty()) return false;
        for (char c : zone) {
            if (text::isSpace(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        }
    }
    // 45 characters is the longest text form of an IPv6 address, the one ending in a dotted IPv4
    // part.
    if (addr.empty() || addr.size() > 45) return false;
    unsigned char buf[16];
    return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}


// Number of characters (code points) of UTF-8 text.
size_t charCount(const std::string& s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: C3 A9 is two bytes but
    // one character.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Maps Python type names to JSON types. An unknown word gives nothing, and the type table below
// then leaves it out.
std::optional<Json::value_t> typeFromWord(const std::string& word) {
    using T = Json::value_t;
    if (word == "str") return T::string;
    if (word == "int") return T::number_integer;
    if (word == "float") return T::number_float;
    if (word == "bool") return T::boolean;
    if (word == "list") return T::array;
    if (word == "dict") return T::object;
    if (word == "NoneType") return T::null;
    return std::nullopt;
}

std::string hex(const unsigned char* data, size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

// Stops at the first parameter that fails, so the order of paras decides which one is reported. An
// empty type list matches nothing and fails.
Json CommonMethods::checkParaType(const std::vector<ParaType>& paras) {
    for (const auto& p : paras) {
        bool ok = false;
        for (auto t : p.types) ok = ok || commondetail::typeAccepts(t, p.value);
        if (!ok) return pair(ERROR, p.name + " is invalid because its type is not " + p.typeText + ".");
    }
    return pair(OK, "Check type of parameters successfully.");
}

// Converts a table of name to [value, type word or list of words, type text] and passes it to the
// overload above. The entry "port": [80, "int", "int"] becomes a row with value 80 and the type
// number_integer. An entry with fewer than three elements throws, since that is a mistake in the
// table and not in the checked value.
Json CommonMethods::checkParaType(const Json& paraDict) {
    std::vector<ParaType> paras;
    if (paraDict.is_object()) {
        for (auto it = paraDict.begin(); it != paraDict.end(); ++it) {
            const Json& spec = it.value();
            if (!spec.is_array() || spec.size() < 3)
                throw std::invalid_argument("Invalid type table entry: " + it.key() + ".");
            ParaType p{it.key(), spec[0], {}, spec[2].is_string() ? spec[2].get<std::string>() : text::pyStr(spec[2])};
            // Unknown words add no type, so a row with nothing else ends up with an empty list and
            // is reported as invalid.
            auto addWord = [&](const Json& w) {
                if (!w.is_string()) return;
                if (auto t = typeFromWord(w.get<std::string>())) p.types.push_back(*t);
            };
            if (spec[1].is_array())
                for (const auto& w : spec[1]) addWord(w);
            else
                addWord(spec[1]);
            paras.push_back(std::move(p));
        }
    }
    return checkParaType(paras);
}

// The tests run from cheap to costly and the first failure decides the message. An absent maxLen
// or regStr skips its test.
Json CommonMethods::checkPath(const Json& path, std::optional<long long> maxLen, const std::optional<std::string>& regStr) {
    if (!path.is_string()) return pair(ERROR, "LogPath is invalid because its type is not string.");
    const std::string& p = path.get_ref<const std::string&>();
    if (p.empty()) return pair(ERROR, "LogPath can not be empty.");
    if (maxLen && static_cast<long long>(charCount(p)) > *maxLen)
        return pair(ERROR, "LogPath can not be longer than " + std::to_string(*maxLen) + ".");
    const Json invalid = pair(ERROR, "LogPath:" + p + " is invalid.");
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7F) return invalid;
    // Only a whole component of two dots is refused: "/a/../b" fails, while "/a/..b" passes.
    for (const auto& part : text::split(p, "/"))
        if (part == "..") return invalid;
    if (regStr) {
        try {
            // A final newline cannot slip past a "$" here, because the control character test
            // above has already refused it. A pattern that does not compile makes the path
            // invalid.
            if (!text::Regex(*regStr).fullmatch(p)) return invalid;
        } catch (const std::exception& e) {
            commonlog::error(std::string("Invalid path pattern: ") + e.what());
            return invalid;
        }
    }
    return pair(OK, "Path is valid.");
}

int CommonMethods::IPFormatChk(const std::string& textIn) {
    if (isIPv4Text(textIn)) return 1;
    if (isIPv6Text(textIn)) return 2;
    return 0;
}

int CommonMethods::IPFormatChk(const Json& textIn) {
    return textIn.is_string() ? IPFormatChk(textIn.get_ref<const std::string&>()) : 0;
}

// Both values must be strings of 1 to 32 characters; as bytes are not what counts, 32 two-byte
// letters still pass.
bool CommonMethods::checkUserInfo(const Json& user, const Json& password) {
    auto ok = [](const Json& v) {
        if (!v.is_string()) return false;
        const size_t n = charCount(v.get_ref<const std::string&>());
        return n >= 1 && n <= 32;
    };
    return ok(user) && ok(password);
}

// Strings and integers are brought to one text form, so 443 and "443" take the same test. Floats
// and booleans are refused, even 443.0.
bool CommonMethods::checkServerPort(const Json& port) {
    std::string textForm;
    if (port.is_string())
        textForm = port.get<std::string>();
    else if (port.is_number_integer())
        textForm = text::pyStr(port);
    else
        return false;
    if (!text::isDigits(textForm)) return false;
    auto v = text::parseDigits(textForm);
    return v && *v >= 1 && *v <= 65535;
}

// Both bounds are inclusive, but a negative value is refused even if minValue allows it: -1 fails
// in the range -5 to 5.
bool CommonMethods::checkInputValueScope(const Json& value, const Json& minValue, const Json& maxValue) {
    if (!value.is_number_integer() || !minValue.is_number_integer() || !maxValue.is_number_integer()) return false;
    // Compare as signed 128-bit so that unsigned JSON integers compare exactly.
    auto wide = [](const Json& v) -> __int128 {
        return v.is_number_unsigned() ? static_cast<__int128>(v.get<unsigned long long>())
                                      : static_cast<__int128>(v.get<long long>());
    };
    const __int128 v = wide(value);
    return wide(minValue) <= v && v <= wide(maxValue) && v >= 0;
}

bool CommonMethods::isLegalOfInputParam(const std::string& regStr, const std::string& inputParam) {
    try {
        const text::Regex re(regStr);
        // For the pattern "[0-9]+$" and the text "12" plus a newline, a match ending at 2 is short
        // of the size 3 and is refused.
        auto m = re.fullmatch(inputParam);
        // fullmatch lets "$" stand before a final newline; the text as a whole must match.
        return m && m->end == inputParam.size();
    } catch (const std::exception& e) {
        commonlog::error(std::string("Invalid input pattern: ") + e.what());
        return false;
    }
}

// The tag depends on the printed form, so a change to what pyRepr prints changes the tags of
// unchanged data.
std::string CommonMethods::generateETag(const Json& value) {
    const std::string printed = text::pyRepr(value);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(printed.data(), printed.size(), md, &len, EVP_sha256(), nullptr);
    const std::string digest = hex(md, len);
    // SHA-256 gives 64 hex digits; the last 16 of them, from position 48, form the tag.
    return digest.substr(digest.size() - 16);
}

// Returns true when the message should be written. The time is renewed only then, so steady
// repeats still get through: with 60 hidden seconds and a write at 100, calls at 130 and 159 are
// held back and one at 160 is written. The map is changed without a lock, so threads sharing it
// need their own.
bool CommonMethods::isNeedWriteLog(const std::string& errorMsg, std::map<std::string, double>& errorDict,
                                   double hiddenSeconds) {
    const double now = Clock::get()->now();
    auto it = errorDict.find(errorMsg);
    if (it == errorDict.end()) {
        errorDict[errorMsg] = now;
        return true;
    }
    // The absolute difference lets a message through after the clock has been set far back; a
    // plain difference would be negative and hide it until the clock caught up.
    if (std::fabs(now - it->second) < hiddenSeconds) return false;
    it->second = now;
    return true;
}

// The length is in bytes and the result is hex, so 16 gives 32 characters and 0 gives an empty
// string, which differs from the missing value that reports failure.
std::optional<std::string> CommonMethods::getRandomForLinux(const Json& randomLength) {
    if (!randomLength.is_number_integer()) return std::nullopt;
    // Has to precede the unsigned read below, which would turn -1 into a huge length.
    if (randomLength.is_number_integer() && !randomLength.is_number_unsigned() && randomLength.get<long long>() < 0)
        return std::nullopt;
    const unsigned long long want = randomLength.get<unsigned long long>();
    if (want > (1ULL << 20)) return std::nullopt;  // far beyond any token size
    std::vector<unsigned char> buf(want);
    for (int attempt = 0; attempt < 10; ++attempt) {
        size_t got = 0;
        bool failed = false;
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has. Other errors end this attempt, and the next one fills the
        // buffer from the start.
        while (got < want) {
            const ssize_t n = ::getrandom(buf.data() + got, want - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (!failed) return hex(buf.data(), buf.size());
        commonlog::debug("Get random failed.");
        Clock::get()->waitFor(1.0);
    }
    return std::nullopt;
}

// The digest name is matched in lower case, so "SHA256" works as well. Failures are logged and
// give no value; an empty file is no failure and gives the digest of no bytes.
std::optional<std::string> CommonMethods::getChecksumData(const std::string& filePath, const std::string& checksumType) {
    const EVP_MD* md = EVP_get_digestbyname(text::lower(checksumType).c_str());
    if (!md) {
        commonlog::error("Calculate " + checksumType + " checksum for " + filePath + " error.");
        return std::nullopt;
    }
    std::ifstream in(filePath, std::ios::binary);
    if (!in) {
        commonlog::error("Calculate " + checksumType + " checksum for " + filePath + " error.");
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        commonlog::error("Calculate " + checksumType + " checksum for " + filePath + " error.");
        return std::nullopt;
    }
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        // The last read usually falls short and sets the fail state, yet its bytes count: a file
        // of 10000 bytes arrives as 8192 and then 1808.
        const std::streamsize n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(n));
    }
    // Reaching the end also stops the loop; bad() singles out a real read error, so a digest of
    // partial content is not returned.
    if (in.bad()) {
        commonlog::error("Calculate " + checksumType + " checksum for " + filePath + " error.");
        return std::nullopt;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        commonlog::error("Calculate " + checksumType + " checksum for " + filePath + " error.");
        return std::nullopt;
    }
    return hex(out, len);
}

void CommonMethods::removeFile(const std::string& filePath) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is still found and removed. A
    // path that cannot be examined returns quietly, and a failed unlink is logged but not thrown.
    if (::lstat(filePath.c_str(), &st) != 0) return;
    if (::unlink(filePath.c_str()) != 0) commonlog::error("Remove " + filePath + " failed.");
}

// Every caller gets the same mutex, unlocked by this function and made on first use; C++
// guarantees that concurrent first calls create it once. The caller does the locking.
std::mutex& CommonMethods::getStorelibInitLock() {
    static std::mutex storelibInitLock;
    return storelibInitLock;
}
