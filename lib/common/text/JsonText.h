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

// Deepest nesting of arrays and objects accepted in JSON text from outside
// (requests, bodies, replies, files read back). Deeper text is refused before
// a tree is built: walking such a tree would exhaust the stack.
inline constexpr size_t JSON_MAX_DEPTH = 512;

// True when the JSON text nests arrays and objects no deeper than `limit`
// (brackets inside strings do not count). A linear scan, no recursion.
bool jsonDepthWithin(std::string_view textIn, size_t limit = JSON_MAX_DEPTH);

// True when the value nests arrays and objects no deeper than `limit`. An
// iterative walk: safe on any value.
bool jsonValueDepthWithin(const Json& value, size_t limit = JSON_MAX_DEPTH);

// Writes `value`. With sortKeys, object members are written in key order.
// A value nested deeper than twice JSON_MAX_DEPTH (only code can build one)
// throws std::length_error instead of recursing on.
std::string jsonDumps(const Json& value, bool sortKeys = false);

// Writes `value` with one member or element per line, nested levels indented
// by `indent` more spaces (0: line breaks without indentation); "," ends a
// line and ": " follows keys. Empty lists and objects stay "[]" and "{}".
std::string jsonDumpsIndented(const Json& value, int indent, bool sortKeys = false);

// Most values inside containers (object members and array elements of all
// objects and arrays together) a request from outside may hold: a larger
// body is refused before a tree is built.
inline constexpr size_t JSON_MAX_REQUEST_ITEMS = 10000;

// The number of object members in JSON text (a linear scan; the colons
// outside strings). For well-formed text it is exact; for malformed text
// it is a bound the parser will not exceed.
size_t jsonKeyCount(std::string_view textIn);

// The number of object members and array elements in JSON text together (a
// linear scan): every value but the outermost. Exact for well-formed text.
size_t jsonItemCount(std::string_view textIn);

struct JsonReadOptions {
    // Refuse text holding more object members and array elements together
    // than this (0: no bound).
    size_t maxItems = 0;
};

// Parses JSON text (the whole text; surrounding white space allowed) in
// time linear in its size. Returns nothing for malformed input, text nested
// deeper than JSON_MAX_DEPTH or past the options' bounds; `error` receives a
// short reason. A member named twice in one object keeps the place of the
// first and the value of the last; `duplicate` receives such a name (of the
// first object to close that repeats one), or nothing.
std::optional<Json> jsonLoads(std::string_view textIn, std::string* error = nullptr);
std::optional<Json> jsonLoads(std::string_view textIn, const JsonReadOptions& options, std::string* error = nullptr,
                              std::optional<std::string>* duplicate = nullptr);

}  // namespace text
