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
    // Like re.findall: whole matches without groups, group 1 with one group,
    // for more groups each match's groups joined is not offered: use finditer.
    std::vector<std::string> findall(std::string_view subject) const;
    std::vector<Match> finditer(std::string_view subject) const;
    // Replaces every match; `repl` may use \1..\9 and \g<n>.
    std::string sub(std::string_view repl, std::string_view subject, int count = 0) const;
    std::vector<std::string> split(std::string_view subject, int maxSplit = 0) const;

    // Escapes text so that it matches literally inside a pattern.
    static std::string escape(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace text
