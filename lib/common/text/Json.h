#pragma once
// The dynamic value of the agent: insertion order kept, integers, floats and
// booleans distinct.
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
