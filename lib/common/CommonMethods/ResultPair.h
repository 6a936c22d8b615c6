#pragma once
// A result pair [code, message] as the library's sources build it, one
// definition for all of them (they also compile together in unity batches).
#include <utility>

#include "lib/common/text/Json.h"

inline Json pair(int code, Json message) { return Json::array({code, std::move(message)}); }
