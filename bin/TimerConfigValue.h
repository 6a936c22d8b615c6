#pragma once
// Reading the values of "config/Monitor.ini": booleans, numbers and texts as
// the file gives them, with a default for an absent (null) member.
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

namespace timercfg {

// A boolean, a number (non-zero is true) or the text "true"/"false" in any
// case; anything else (an absent member among them) is `def`.
bool toBool(const Json& v, bool def);
// A number, or a text of an integer or decimal number. Nothing otherwise.
std::optional<double> toNumber(const Json& v);
// A text as it is, a number or boolean in its printed form, null as nothing.
std::optional<std::string> toText(const Json& v);
// Member `key` of `obj`, or null when `obj` is no object or lacks it.
const Json& member(const Json& obj, const std::string& key);

}  // namespace timercfg
