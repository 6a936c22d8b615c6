#define PCRE2_CODE_UNIT_WIDTH 8
#include "lib/common/text/Regex.h"

#include <pcre2.h>

#include <stdexcept>

#include "lib/common/text/Utf8.h"

namespace text {

namespace {

// Bounds that make runaway patterns fail instead of hanging: internal match
// steps per start position and heap memory for backtracking (KiB).
constexpr uint32_t MATCH_LIMIT = 10'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 1024 * 1024;

std::string pcreMessage(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof(buf));
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Adapts the few constructs whose meaning differs between the pattern
// language the agent uses and PCRE2: \Z is the absolute end, \uXXXX and
// \UXXXXXXXX are code points, x{,n} means x{0,n}.
std::string translate(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    bool inClass = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 'Z' && !inClass) {
                out += "\\z";
                ++i;
                continue;
            }
            size_t n = e == 'u' ? 4 : e == 'U' ? 8 : 0;
            if (n) {
                bool ok = i + 2 + n <= p.size();
                for (size_t k = 0; ok && k < n; ++k) ok = isHex(p[i + 2 + k]);
                if (!ok) throw std::invalid_argument("incomplete escape \\" + std::string(1, e));
                out += "\\x{";
                out.append(p.substr(i + 2, n));
                out += '}';
                i += 1 + n;
                continue;
            }
            out += c;
            out += e;
            ++i;
            continue;
        }
        if (inClass) {
            if (c == ']') inClass = false;
            out += c;
            continue;
        }
        if (c == '[') {
            inClass = true;
            out += c;
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
            size_t j = i + 2;
            while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
            if (j > i + 2 && j < p.size() && p[j] == '}') {
                out += "{0";
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    uint32_t captures = 0;

    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }

    // One match attempt; match data is per call so one Regex serves many
    // threads. Limit errors count as no match.
    std::optional<Match> exec(std::string_view subject, size_t pos, uint32_t options) const {
        if (pos > subject.size()) return std::nullopt;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        if (!md) throw std::bad_alloc();
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             options, md, mctx);
        std::optional<Match> result;
        if (rc > 0) {
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            Match m;
            size_t n = captures + 1;
            m.groups.resize(n);
            m.starts.assign(n, std::string::npos);
            m.ends.assign(n, std::string::npos);
            for (size_t g = 0; g < n && g < static_cast<size_t>(rc); ++g) {
                PCRE2_SIZE s = ov[2 * g], e = ov[2 * g + 1];
                if (s == PCRE2_UNSET || e == PCRE2_UNSET) continue;
                if (e < s) e = s;
                m.groups[g] = std::string(subject.substr(s, e - s));
                m.starts[g] = s;
                m.ends[g] = e;
            }
            m.start = m.starts[0];
            m.end = m.ends[0];
            result = std::move(m);
        }
        pcre2_match_data_free(md);
        return result;
    }

    // Every match from the start, with empty matches handled as re does:
    // after an empty match, the next one may not be empty at the same spot.
    template <typename F>
    void each(std::string_view subject, size_t limit, F&& f) const {
        size_t pos = 0, count = 0;
        bool mustAdvance = false;
        while (pos <= subject.size() && (limit == 0 || count < limit)) {
            auto m = exec(subject, pos, mustAdvance ? PCRE2_NOTEMPTY_ATSTART : 0);
            if (!m) break;
            mustAdvance = m->end == m->start;
            pos = m->end;
            ++count;
            f(*m);
        }
    }
};

std::string Regex::Match::group(size_t i) const {
    if (i >= groups.size() || !groups[i]) return std::string();
    return *groups[i];
}

Regex::Regex(std::string_view pattern, int flags) : impl_(std::make_unique<Impl>()) {
    std::string p = translate(pattern);
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
    if (flags & ICASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), options, &err, &off,
                                nullptr);
    if (!impl_->code)
        throw std::invalid_argument(pcreMessage(err) + " at position " + std::to_string(off));
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
    impl_->mctx = pcre2_match_context_create(nullptr);
    if (!impl_->mctx) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->mctx, MATCH_LIMIT);
    pcre2_set_heap_limit(impl_->mctx, HEAP_LIMIT_KIB);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::groupCount() const { return impl_->captures; }

int Regex::groupIndex(std::string_view name) const {
    std::string n(name);
    int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc > 0 ? rc : -1;
}

std::optional<Regex::Match> Regex::match(std::string_view subject, size_t pos) const {
    return impl_->exec(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t pos) const {
    return impl_->exec(subject, pos, 0);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
    return impl_->exec(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
    std::vector<std::string> out;
    size_t g = impl_->captures == 0 ? 0 : 1;
    impl_->each(subject, 0, [&](const Match& m) { out.push_back(m.group(g)); });
    return out;
}

std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
    std::vector<Match> out;
    impl_->each(subject, 0, [&](const Match& m) { out.push_back(m); });
    return out;
}

namespace {

// A replacement text split into literal pieces and group references.
struct Template {
    struct Piece {
        std::string literal;
        int group = -1;
    };
    std::vector<Piece> pieces;

    void addLiteral(std::string_view s) {
        if (pieces.empty() || pieces.back().group >= 0) pieces.push_back({});
        pieces.back().literal += s;
    }
    void addGroup(int g) { pieces.push_back({std::string(), g}); }
};

}  // namespace

std::string Regex::sub(std::string_view repl, std::string_view subject, int count) const {
    Template t;
    const int groups = static_cast<int>(impl_->captures);
    auto checkGroup = [&](int g) {
        if (g < 0 || g > groups) throw std::invalid_argument("invalid group reference " + std::to_string(g));
        return g;
    };
    auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    auto isDig = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\') {
            t.addLiteral(std::string_view(&repl[i], 1));
            continue;
        }
        if (i + 1 >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
        char e = repl[++i];
        if (e == 'g') {
            size_t close = repl.find('>', i + 1);
            if (i + 1 >= repl.size() || repl[i + 1] != '<' || close == std::string_view::npos)
                throw std::invalid_argument("missing group name");
            std::string name(repl.substr(i + 2, close - i - 2));
            if (name.empty()) throw std::invalid_argument("missing group name");
            bool numeric = true;
            for (char d : name) numeric &= isDig(d);
            int g;
            if (numeric) {
                g = name.size() > 6 ? -1 : std::stoi(name);
            } else {
                g = groupIndex(name);
                if (g < 0) throw std::invalid_argument("unknown group name '" + name + "'");
            }
            t.addGroup(checkGroup(g));
            i = close;
        } else if (e == '0') {
            // Octal escape: \0 and up to two more octal digits.
            int v = 0;
            for (int k = 0; k < 2 && i + 1 < repl.size() && isOct(repl[i + 1]); ++k)
                v = v * 8 + (repl[++i] - '0');
            std::string lit;
            utf8::append(lit, static_cast<char32_t>(v));
            t.addLiteral(lit);
        } else if (isDig(e)) {
            if (i + 2 < repl.size() && isOct(e) && isOct(repl[i + 1]) && isOct(repl[i + 2])) {
                int v = (e - '0') * 64 + (repl[i + 1] - '0') * 8 + (repl[i + 2] - '0');
                if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
                std::string lit;
                utf8::append(lit, static_cast<char32_t>(v));
                t.addLiteral(lit);
                i += 2;
            } else {
                int g = e - '0';
                if (i + 1 < repl.size() && isDig(repl[i + 1])) g = g * 10 + (repl[++i] - '0');
                t.addGroup(checkGroup(g));
            }
        } else {
            static constexpr std::string_view FROM = "abfnrtv\\", TO = "\a\b\f\n\r\t\v\\";
            size_t k = FROM.find(e);
            if (k != std::string_view::npos) {
                t.addLiteral(TO.substr(k, 1));
            } else if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
                throw std::invalid_argument(std::string("bad escape \\") + e);
            } else {
                char both[2] = {'\\', e};
                t.addLiteral(std::string_view(both, 2));
            }
        }
    }

    std::string out;
    size_t last = 0;
    impl_->each(subject, count > 0 ? static_cast<size_t>(count) : 0, [&](const Match& m) {
        out.append(subject.substr(last, m.start - last));
        for (const auto& p : t.pieces) {
            if (p.group >= 0)
                out += m.group(static_cast<size_t>(p.group));
            else
                out += p.literal;
        }
        last = m.end;
    });
    out.append(subject.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject, int maxSplit) const {
    std::vector<std::string> out;
    size_t last = 0;
    impl_->each(subject, maxSplit > 0 ? static_cast<size_t>(maxSplit) : 0, [&](const Match& m) {
        out.emplace_back(subject.substr(last, m.start - last));
        for (size_t g = 1; g < m.groups.size(); ++g) out.push_back(m.group(g));
        last = m.end;
    });
    out.emplace_back(subject.substr(last));
    return out;
}

std::string Regex::escape(std::string_view literal) {
    static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string clean = utf8::sanitize(literal);
    std::string out;
    out.reserve(clean.size() * 2);
    for (char c : clean) {
        if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace text
