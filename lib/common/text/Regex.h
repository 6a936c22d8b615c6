#pragma once
// Regular expressions through PCRE2 (never std::regex). Semantics follow the
// agent's pattern language: match anchors at the start, fullmatch at both
// ends, `$` also matches before a final newline (outside MULTILINE).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

class Regex {
public:
    enum Flags { NONE = 0, ICASE = 1, MULTILINE = 2, DOTALL = 4 };

    struct Match {
        std::vector<std::optional<std::string>> groups;  // [0] is the whole match
        std::vector<size_t> starts;                       // byte offsets, npos when unset
        size_t start = 0;
        size_t end = 0;
        std::vector<size_t> ends;                         // byte offsets, npos when unset
        std::string group(size_t i = 0) const;            // "" when unset
    };

    // Throws std::invalid_argument with PCRE2's message on a bad pattern.
    explicit Regex(std::string_view pattern, int flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
    std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
    std::optional<Match> fullmatch(std::string_view subject) const;
    // Like re.findall: whole matches without groups, group 1 with one group.
    // With several groups each entry is group 1 only (unset: ""); take the
    // other groups from finditer.
    std::vector<std::string> findall(std::string_view subject) const;
    std::vector<Match> finditer(std::string_view subject) const;
    // Replaces every match (at most `count` when > 0); `repl` may use \1..\99,
    // \g<n>, \g<name> and the escapes \n \t \r \f \v \a \b \\. Throws
    // std::invalid_argument for a bad escape or a group the pattern lacks.
    std::string sub(std::string_view repl, std::string_view subject, int count = 0) const;
    // Like re.split: maxSplit 0 means no limit; the groups of each separator
    // match are kept in the result (unset groups as "").
    std::vector<std::string> split(std::string_view subject, int maxSplit = 0) const;

    // Number of capture groups; index of a named group or -1.
    size_t groupCount() const;
    int groupIndex(std::string_view name) const;

    // Escapes text so that it matches literally inside a pattern.
    static std::string escape(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace text
