#pragma once
// JSON text as the agent writes it everywhere (files, replies, bodies, log
// lines): one line, ", " and ": " separators, non-ASCII as \uXXXX (surrogate
// pairs), key order kept, floats in shortest round-trip form with ".0" for
// whole numbers. Never use Json::dump for output.
#include <optional>
#include <string>
#include <string_view>

#include "lib/common/text/Json.h"

namespace text {

// Writes `value`. With sortKeys, object members are written in key order.
std::string jsonDumps(const Json& value, bool sortKeys = false);

// Writes `value` with one member or element per line, nested levels indented
// by `indent` more spaces (0: line breaks without indentation); "," ends a
// line and ": " follows keys. Empty lists and objects stay "[]" and "{}".
std::string jsonDumpsIndented(const Json& value, int indent, bool sortKeys = false);

// Parses JSON text (the whole text; surrounding white space allowed).
// Returns nothing for malformed input; `error` receives a short reason.
std::optional<Json> jsonLoads(std::string_view textIn, std::string* error = nullptr);

}  // namespace text
