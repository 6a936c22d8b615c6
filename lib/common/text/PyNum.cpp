#include "lib/common/text/PyNum.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace text {

namespace {

// Limits beyond which rounding is the identity (more decimals than any double
// carries) or always gives zero (coarser than the largest double).
constexpr int NDIGITS_MAX = 323;
constexpr int NDIGITS_MIN = -308;

// Every double printed with at most 1074 decimals fits: 309 integer digits,
// sign, point, decimals.
std::string printFixed(double x, int decimals) {
    char buf[1600];
    int n = std::snprintf(buf, sizeof(buf), "%.*f", decimals, x);
    if (n < 0) return "0";
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// Rounds to a multiple of 10^places (places > 0), half to even, on the exact
// decimal expansion of x. The C library prints that expansion exactly.
double roundToTens(double x, int places) {
    // 1074 decimals hold the full expansion of every double.
    std::string s = printFixed(x, 1074);
    bool neg = !s.empty() && s[0] == '-';
    std::string digits = s.substr(neg ? 1 : 0);
    size_t dot = digits.find('.');
    std::string intPart = digits.substr(0, dot);
    std::string frac = dot == std::string::npos ? std::string() : digits.substr(dot + 1);
    bool fracNonZero = frac.find_first_not_of('0') != std::string::npos;

    // Pad so that the kept part has at least one digit.
    if (static_cast<int>(intPart.size()) <= places)
        intPart.insert(0, static_cast<size_t>(places) + 1 - intPart.size(), '0');
    size_t keepLen = intPart.size() - static_cast<size_t>(places);
    std::string kept = intPart.substr(0, keepLen);
    std::string dropped = intPart.substr(keepLen);

    bool roundUp = false;
    char first = dropped[0];
    if (first > '5') {
        roundUp = true;
    } else if (first == '5') {
        bool restNonZero = dropped.find_first_not_of('0', 1) != std::string::npos || fracNonZero;
        if (restNonZero)
            roundUp = true;
        else
            roundUp = (kept.back() - '0') % 2 == 1;  // exact half: to even
    }
    if (roundUp) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<size_t>(i)] == '9') {
            kept[static_cast<size_t>(i)] = '0';
            --i;
        }
        if (i < 0)
            kept.insert(0, 1, '1');
        else
            kept[static_cast<size_t>(i)]++;
    }
    std::string out = (neg ? "-" : "") + kept + "e" + std::to_string(places);
    return std::strtod(out.c_str(), nullptr);
}

}  // namespace

double pyRound(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0)
        return x;
    if (ndigits > NDIGITS_MAX)
        return x;
    if (ndigits < NDIGITS_MIN)
        return 0.0 * x;
    if (ndigits >= 0) {
        std::string s = printFixed(x, ndigits);
        return std::strtod(s.c_str(), nullptr);
    }
    return roundToTens(x, -ndigits);
}

std::string pyFloatRepr(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg)
        sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.')
            digits += c;

    std::string out = neg ? "-" : "";
    int decpt = exp + 1;  // position of the decimal point within the digits
    if (decpt <= -4 || decpt > 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(decpt) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(decpt));
        out += '.';
        out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
}

}  // namespace text
