#pragma once
// The printed literal form of values: [401, 'Failed to verify token.'],
// {'message': 'copying', 'progress': 40}, True, False, None. Texts use single
// quotes unless they hold a single quote and no double quote.
#include <optional>
#include <string>
#include <string_view>

#include "lib/common/text/Json.h"

namespace text {

// repr() of a value (objects as {'k': v}, lists as [a, b], null as None).
std::string pyRepr(const Json& value);

// str() of a value: a text as itself, anything else as pyRepr.
std::string pyStr(const Json& value);

// Parses the printed literal form (numbers, quoted texts with escapes, True,
// False, None, lists, tuples as lists, dicts). Nothing for malformed input.
std::optional<Json> pyLiteralParse(std::string_view textIn);

}  // namespace text
