#pragma once
// Number text forms of the agent.
#include <string>

namespace text {

// round(x, ndigits): half-to-even on the exact binary value.
double pyRound(double x, int ndigits);

// Shortest round-trip text of a float with ".0" for whole numbers
// (100.0, 62.5, 66.66666666666667, 1e+16, inf, nan as the repr gives them).
std::string pyFloatRepr(double x);

}  // namespace text
