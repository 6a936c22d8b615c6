#pragma once
// Text helpers with the same semantics everywhere. "White space" is the full
// set: space, \t, \n, \r, \v, \f (and \x1c-\x1f, as the agent's texts expect).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool isSpace(char c);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips any of `chars` at both ends.
std::string strip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// Split on runs of white space, no empty fields.
std::vector<std::string> split(std::string_view s);
// Split on `sep` (non-empty); maxSplit < 0 means no limit. Keeps empty fields.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxSplit = -1);
// Lines without their line ends ("\n", "\r\n", "\r").
std::vector<std::string> splitLines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// Control characters (below 0x20, 0x7f, and the C1 controls U+0080 to
// U+009F) and every byte that is not part of well-formed UTF-8 written as
// "\xNN", so that outside text stays on one line of a log or record and
// stays valid UTF-8.
std::string escapeControl(std::string_view s);

// int(): optional sign, decimal digits, surrounding white space allowed.
std::optional<long long> parseInt(std::string_view s);
// Strictly decimal digits (no sign, no blanks), value fits in long long.
std::optional<long long> parseDigits(std::string_view s);
// float(): decimal, exponent, inf/nan, surrounding white space allowed.
std::optional<double> parseFloat(std::string_view s);
// The first run of decimal digits in the text.
std::optional<std::string> firstDigits(std::string_view s);
bool isDigits(std::string_view s);  // non-empty, all 0-9

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace text
