#pragma once
// UTF-8 decoding and encoding shared by the text writers. Invalid input never
// throws: each maximal invalid subpart decodes to U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text::utf8 {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at s[pos] and advances pos past it (at least one
// byte). Invalid or truncated sequences give REPLACEMENT.
char32_t next(std::string_view s, size_t& pos);

// Length of the well-formed sequence at s[pos], or 0 when the bytes there are
// invalid or truncated.
size_t validLength(std::string_view s, size_t pos);

// Whether the whole text is well-formed UTF-8.
bool isValid(std::string_view s);

// Appends the UTF-8 encoding of cp (surrogates and values above U+10FFFF are
// written as U+FFFD).
void append(std::string& out, char32_t cp);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// The code points as UTF-8 with white space stripped at both ends as Python's
// str.strip() does; none when nothing is left.
std::optional<std::string> strippedText(const std::vector<unsigned>& cps);

}  // namespace text::utf8
