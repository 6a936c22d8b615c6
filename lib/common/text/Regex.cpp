// Gives PCRE2 the behaviour of Python's re module. The constructor rewrites the pattern with
// translate() and compiles it for searching; the two anchored forms follow when match() or
// fullmatch() first needs them. Single matches go through Impl::exec(), while findall(),
// finditer(), sub() and split() pass a callback to Impl::each(), and both rely on Impl::run() for
// the PCRE2 call. Match data is made per call, so the shared state is the compiled code and a
// match context that is not changed after construction. The width macro must come before pcre2.h,
// which uses it to pick the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "lib/common/text/Regex.h"

#include <pcre2.h>

#include <mutex>
#include <stdexcept>

#include "lib/common/text/Utf8.h"

namespace text {

namespace {

// Bounds that make runaway patterns fail instead of hanging: internal match
// steps per start position and heap memory for backtracking (KiB).
constexpr uint32_t MATCH_LIMIT = 10'000'000;
// 1024 * 1024 KiB is 1 GiB. It bounds the interpreter; machine code is bounded by its stack
// instead.
constexpr uint32_t HEAP_LIMIT_KIB = 1024 * 1024;
// Compiled patterns run on the machine stack (32 KiB) first; a match that
// needs more is retried once on a private stack of up to this size.
constexpr size_t JIT_STACK_MAX = 256u * 1024 * 1024;

// A negative result means that PCRE2 has no text for the code or that it did not fit, so the bare
// number is given.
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
// \UXXXXXXXX are code points, x{,n} means x{0,n}, and \s also covers the
// separators \x1c-\x1f (inside a class \s gains them; \S in a class is
// left as PCRE2 has it).
std::string translate(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    // Tracks whether i stands inside [...], where the same characters need other rewrites or none.
    bool inClass = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            // In PCRE2 \Z also matches before a final newline, while \z does not.
            if (e == 'Z' && !inClass) {
                out += "\\z";
                ++i;
                continue;
            }
            if (e == 's') {
                // Outside a class the addition needs brackets of its own; inside one, a further
                // '[' would be a literal member. So a\s becomes a[\s\x1c-\x1f] and [\s,] becomes
                // [\s\x1c-\x1f,].
                out += inClass ? "\\s\\x1c-\\x1f" : "[\\s\\x1c-\\x1f]";
                ++i;
                continue;
            }
            if (e == 'S' && !inClass) {
                out += "[^\\s\\x1c-\\x1f]";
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
                // Together with the loop's own step this passes the backslash, the letter and the
                // n digits.
                i += 1 + n;
                continue;
            }
            // Other escapes are copied as a pair, so the brackets in \[ and \] do not change
            // inClass.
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
        // For x{,3} only "{0" is written here; the comma, the digits and the brace are copied by
        // the next rounds. Without digits, as in {,}, the text is left alone.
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

// Owns the raw PCRE2 objects. It lives behind a pointer because a once_flag cannot be moved, while
// a Regex can. After construction only the two anchored codes are still filled in, under their
// flags, which is what lets const methods run in several threads.
struct Regex::Impl {
    // The pattern compiled three ways: as written, anchored at the start
    // position (match) and anchored at both ends (fullmatch). Anchoring at
    // compile time keeps the machine-code path, which match-time anchoring
    // options would bypass. The anchored forms are built on first use.
    enum Kind { SEARCH = 0, MATCH = 1, FULL = 2 };
    std::string pattern;
    uint32_t options = 0;
    pcre2_code* codes[3] = {nullptr, nullptr, nullptr};
    // Flags for MATCH and FULL, at index kind - 1. SEARCH has none, as the constructor compiles
    // it.
    std::once_flag once[2];
    pcre2_match_context* mctx = nullptr;
    // Number of capture groups, without group 0.
    uint32_t captures = 0;

    // Also runs when the Regex constructor throws halfway, so the members may still be null.
    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        for (auto* c : codes)
            if (c) pcre2_code_free(c);
    }

    // Throws std::invalid_argument for a bad pattern. The position in the message counts within
    // the translated pattern, which can be longer than the one the caller wrote.
    static pcre2_code* compile(const std::string& p, uint32_t options) {
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_code* c =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), options, &err, &off, nullptr);
        if (!c) throw std::invalid_argument(pcreMessage(err) + " at position " + std::to_string(off));
        // Machine code where the platform offers it: much faster, and it
        // checks UTF-8 as it goes instead of validating the whole subject on
        // every call. Without it the interpreter gives the same results.
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
        return c;
    }

    pcre2_code* get(Kind k) {
        if (k != SEARCH) {
            // If compile() throws, the flag stays unset and the next call tries again.
            std::call_once(once[k - 1], [&] {
                // With the end anchored while matching, PCRE2 goes on to other alternatives until
                // one reaches the end: a|ab matches all of "ab", where a plain match would stop at
                // "a".
                uint32_t extra = k == MATCH ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
                codes[k] = compile(pattern, options | extra);
            });
        }
        return codes[k];
    }

    // Offsets of one match as PCRE2 left them (rc = highest set group + 1).
    struct Hit {
        // Points into the match data: it holds until that data is freed or used for another run.
        const PCRE2_SIZE* ov;
        int rc;
        size_t start() const { return ov[0]; }
        // \K inside a lookahead can put the start behind the end; such a match counts as empty.
        size_t end() const { return ov[1] < ov[0] ? ov[0] : ov[1]; }
        // Groups past the highest set one lie outside rc, and earlier ones can be unset as well.
        // For (a)|(b)|(c) on "b", rc is 3: group 1 is unset, group 2 is set and group 3 is beyond
        // rc.
        bool isSet(size_t g) const {
            return g < static_cast<size_t>(rc) && ov[2 * g] != PCRE2_UNSET && ov[2 * g + 1] != PCRE2_UNSET;
        }
        std::string_view group(std::string_view subject, size_t g) const {
            if (!isSet(g)) return {};
            size_t s = ov[2 * g], e = ov[2 * g + 1];
            return subject.substr(s, e < s ? 0 : e - s);
        }
    };

    // One match attempt into `md`. Limit errors count as no match.
    int run(Kind kind, std::string_view subject, size_t pos, uint32_t options, pcre2_match_data* md) {
        pcre2_code* code = get(kind);
        auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
        int rc = pcre2_match(code, subj, subject.size(), pos, options, md, mctx);
        // The larger stack is made just for this attempt, growing from 64 KiB, and is freed right
        // after it. If it cannot be created, rc keeps the stack error, which callers treat as no
        // match.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            pcre2_jit_stack* js = pcre2_jit_stack_create(64 * 1024, JIT_STACK_MAX, nullptr);
            // The stack is assigned to a copy, because other threads may be matching with mctx at
            // the same time.
            pcre2_match_context* big = pcre2_match_context_copy(mctx);
            if (js && big) {
                pcre2_jit_stack_assign(big, nullptr, js);
                rc = pcre2_match(code, subj, subject.size(), pos, options, md, big);
            }
            if (big) pcre2_match_context_free(big);
            if (js) pcre2_jit_stack_free(js);
        }
        return rc;
    }

    // Copies the group texts, so a Match does not depend on the subject or the match data. Groups
    // that took no part keep an empty optional and npos offsets, which sets them apart from groups
    // that matched empty text.
    Match toMatch(std::string_view subject, const Hit& h) const {
        Match m;
        size_t n = captures + 1;
        m.groups.resize(n);
        m.starts.assign(n, std::string::npos);
        m.ends.assign(n, std::string::npos);
        for (size_t g = 0; g < n; ++g) {
            if (!h.isSet(g)) continue;
            std::string_view v = h.group(subject, g);
            m.groups[g] = std::string(v);
            m.starts[g] = h.ov[2 * g];
            m.ends[g] = h.ov[2 * g] + v.size();
        }
        m.start = h.start();
        m.end = h.end();
        return m;
    }

    using MatchData = std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)>;
    MatchData newMatchData() {
        // Sized from the search form, which has the same groups as the anchored forms and so fits
        // all three.
        MatchData md(pcre2_match_data_create_from_pattern(codes[SEARCH], nullptr), pcre2_match_data_free);
        if (!md) throw std::bad_alloc();
        return md;
    }

    // One match; match data is per call so one Regex serves many threads.
    std::optional<Match> exec(Kind kind, std::string_view subject, size_t pos) {
        if (pos > subject.size()) return std::nullopt;
        MatchData md = newMatchData();
        int rc = run(kind, subject, pos, 0, md.get());
        // A negative rc stands for no match as well as for errors.
        if (rc <= 0) return std::nullopt;
        return toMatch(subject, Hit{pcre2_get_ovector_pointer(md.get()), rc});
    }

    // Every match from the start, with empty matches handled as re does:
    // after an empty match, the next one may not be empty at the same spot.
    template <typename F>
    void each(std::string_view subject, size_t limit, F&& f) {
        size_t pos = 0, count = 0;
        // Set after an empty match. The position is not moved by hand, since one byte further
        // could be the middle of a UTF-8 character; PCRE2 steps on by itself. x* on "axb" gives an
        // empty match at 0, "x" at 1, then empty matches at 2 and 3.
        bool mustAdvance = false;
        MatchData md = newMatchData();
        // pos may equal the size, so an empty match at the very end is still found. A limit of 0
        // means no bound.
        while (pos <= subject.size() && (limit == 0 || count < limit)) {
            int rc = run(SEARCH, subject, pos, mustAdvance ? PCRE2_NOTEMPTY_ATSTART : 0, md.get());
            // An error also ends the loop here; matches already passed to f stand.
            if (rc <= 0) break;
            Hit h{pcre2_get_ovector_pointer(md.get()), rc};
            mustAdvance = h.end() == h.start();
            pos = h.end();
            ++count;
            f(h);
        }
    }
};

// An index out of range and a group that took no part both give an empty string; groups tells them
// apart.
std::string Regex::Match::group(size_t i) const {
    if (i >= groups.size() || !groups[i]) return std::string();
    return *groups[i];
}

// Throws for a bad pattern here, not at the first match. The base options make \w, \d and \s
// follow Unicode and let a subject with malformed UTF-8 be searched instead of failing.
Regex::Regex(std::string_view pattern, int flags) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = translate(pattern);
    // ALT_CIRCUMFLEX: in multi-line mode ^ also matches after a final newline.
    impl_->options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
    if (flags & ICASE) impl_->options |= PCRE2_CASELESS;
    if (flags & MULTILINE) impl_->options |= PCRE2_MULTILINE;
    if (flags & DOTALL) impl_->options |= PCRE2_DOTALL;
    // Has to come before the other uses of the code: the group count, name lookup and match data
    // all read this form directly.
    impl_->codes[Impl::SEARCH] = Impl::compile(impl_->pattern, impl_->options);
    pcre2_pattern_info(impl_->codes[Impl::SEARCH], PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
    impl_->mctx = pcre2_match_context_create(nullptr);
    if (!impl_->mctx) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->mctx, MATCH_LIMIT);
    pcre2_set_heap_limit(impl_->mctx, HEAP_LIMIT_KIB);
}

// Defaulted here because destroying the pointer needs the full Impl. A Regex that was moved from
// holds no Impl and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::groupCount() const { return impl_->captures; }

int Regex::groupIndex(std::string_view name) const {
    // The copy supplies the terminating zero, as the lookup takes no length.
    std::string n(name);
    int rc = pcre2_substring_number_from_name(impl_->codes[Impl::SEARCH], reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc > 0 ? rc : -1;
}

// pos is a byte offset at which the match must begin. PCRE2 still gets the whole subject, so
// lookbehind sees the text before pos and ^ does not match there merely because matching starts
// there.
std::optional<Regex::Match> Regex::match(std::string_view subject, size_t pos) const {
    return impl_->exec(Impl::MATCH, subject, pos);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t pos) const {
    return impl_->exec(Impl::SEARCH, subject, pos);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
    return impl_->exec(Impl::FULL, subject, 0);
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
    std::vector<std::string> out;
    // Without groups the whole match is collected, otherwise group 1: (\w)=(\d) on "a=1" gives
    // "a". Further groups are not returned.
    size_t g = impl_->captures == 0 ? 0 : 1;
    impl_->each(subject, 0, [&](const Impl::Hit& h) { out.emplace_back(h.group(subject, g)); });
    return out;
}

std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
    std::vector<Match> out;
    impl_->each(subject, 0, [&](const Impl::Hit& h) { out.push_back(impl_->toMatch(subject, h)); });
    return out;
}

namespace {

// A replacement text split into literal pieces and group references.
struct Template {
    // A group of 0 or more is a reference and literal is unused; -1 marks literal text.
    struct Piece {
        std::string literal;
        int group = -1;
    };
    std::vector<Piece> pieces;

    void addLiteral(std::string_view s) {
        // Adjacent literals share one piece, since sub() adds plain text a byte at a time.
        if (pieces.empty() || pieces.back().group >= 0) pieces.push_back({});
        pieces.back().literal += s;
    }
    void addGroup(int g) { pieces.push_back({std::string(), g}); }
};

}  // namespace

std::string Regex::sub(std::string_view repl, std::string_view subject, int count) const {
    // The replacement is taken apart before any matching, so a bad one throws even when the
    // subject has no match.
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
                // Longer numbers become -1, which checkGroup() refuses, so std::stoi cannot
                // overflow. Leading zeros count towards the length.
                g = name.size() > 6 ? -1 : std::stoi(name);
            } else {
                g = groupIndex(name);
                if (g < 0) throw std::invalid_argument("unknown group name '" + name + "'");
            }
            t.addGroup(checkGroup(g));
            // Leaves i on the '>', and the loop steps past it.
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
            // Three octal digits are a character, fewer are a group: \101 gives 64 + 0 + 1 = 65,
            // the letter A, while \12 at the end refers to group 12.
            if (i + 2 < repl.size() && isOct(e) && isOct(repl[i + 1]) && isOct(repl[i + 2])) {
                int v = (e - '0') * 64 + (repl[i + 1] - '0') * 8 + (repl[i + 2] - '0');
                if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
                std::string lit;
                utf8::append(lit, static_cast<char32_t>(v));
                t.addLiteral(lit);
                i += 2;
            } else {
                int g = e - '0';
                // A second digit is taken whether or not such a group exists: with one group, \12
                // throws rather than meaning group 1 followed by a 2.
                if (i + 1 < repl.size() && isDig(repl[i + 1])) g = g * 10 + (repl[++i] - '0');
                t.addGroup(checkGroup(g));
            }
        } else {
            // The two strings pair up by position, so they must be changed together.
            static constexpr std::string_view FROM = "abfnrtv\\", TO = "\a\b\f\n\r\t\v\\";
            size_t k = FROM.find(e);
            if (k != std::string_view::npos) {
                t.addLiteral(TO.substr(k, 1));
            } else if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
                throw std::invalid_argument(std::string("bad escape \\") + e);
            } else {
                // A backslash before punctuation is kept: \. stays two characters.
                char both[2] = {'\\', e};
                t.addLiteral(std::string_view(both, 2));
            }
        }
    }

    std::string out;
    // End of the previous match; the text from there to the next match is copied unchanged.
    size_t last = 0;
    // A count of 0 or less replaces all matches. A group that took no part adds nothing.
    impl_->each(subject, count > 0 ? static_cast<size_t>(count) : 0, [&](const Impl::Hit& h) {
        out.append(subject.substr(last, h.start() - last));
        for (const auto& p : t.pieces) {
            if (p.group >= 0)
                out += h.group(subject, static_cast<size_t>(p.group));
            else
                out += p.literal;
        }
        last = h.end();
    });
    out.append(subject.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject, int maxSplit) const {
    std::vector<std::string> out;
    size_t last = 0;
    // A maxSplit of 0 or less sets no bound; with one, the rest of the subject stays whole in the
    // last piece.
    impl_->each(subject, maxSplit > 0 ? static_cast<size_t>(maxSplit) : 0, [&](const Impl::Hit& h) {
        out.emplace_back(subject.substr(last, h.start() - last));
        // Captured separators go between the pieces: (,) on "a,b" gives "a", "," and "b". Unset
        // groups add an empty string, so each match adds the same number of entries.
        for (size_t g = 1; g <= impl_->captures; ++g) out.emplace_back(h.group(subject, g));
        last = h.end();
    });
    // Added even when it is empty, so a subject without a match gives one entry, the subject
    // itself.
    out.emplace_back(subject.substr(last));
    return out;
}

std::string Regex::escape(std::string_view literal) {
    // White space and '#' are included because they lose their literal meaning in PCRE2's extended
    // mode.
    static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    // Patterns are compiled as UTF-8, and PCRE2 refuses a pattern that is malformed.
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
