/*
 * Pins two number routines to Python's behaviour: pyFloatRepr gives the shortest text that reads
 * back as the same double, and pyRound rounds the exact binary value with ties going to the even
 * digit. The final check chains the two, rounding first and then printing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/common/text/PyNum.h"

using text::pyFloatRepr;
using text::pyRound;

TEST(PyFloatRepr, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Exponent form starts at 1e16 and below 1e-4, with at least two exponent digits: 1e15 is
        // written out in full, 1e-5 becomes 1e-05. 200.0 / 3 and 2.0 / 3 * 100 are different
        // doubles, so their last digits differ.
        double x;
        const char* want;
    } cases[] = {
        {100.0, "100.0"},
        {62.5, "62.5"},
        {200.0 / 3, "66.66666666666667"},
        {2.0 / 3 * 100, "66.66666666666666"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345.678, "12345.678"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(pyFloatRepr(c.x), c.want) << c.want;
}

TEST(PyRound, HalfToEvenOnExactValue) {
    struct Case {
        // 2.675 is stored slightly below its decimal value and gives 2.67, with no tie involved.
        // 0.125 is exact, so the tie goes to the even 0.12. With n = -2, 1250 is a tie and gives
        // 1200, but 1250.4 lies above it and gives 1300. Extreme n must not overflow: 400 leaves
        // 7.0 alone, -400 gives zero.
        double x;
        int n;
        double want;
    } cases[] = {
        {2.675, 2, 2.67},     {0.125, 2, 0.12},     {0.375, 2, 0.38},   {3.14159, 4, 3.1416},
        {0.5, 0, 0.0},        {1.5, 0, 2.0},        {2.5, 0, 2.0},      {-2.5, 0, -2.0},
        {99.995, 2, 100.0},   {1.0000000000000002, 15, 1.0},
        {1250, -2, 1200.0},   {1350, -2, 1400.0},   {1250.4, -2, 1300.0}, {5, -1, 0.0},
        {15, -1, 20.0},       {-15, -1, -20.0},     {45, -1, 40.0},     {55, -1, 60.0},
        {12345.6789, -3, 12000.0}, {0.4, -1, 0.0},  {123.456, -5, 0.0}, {1e300, -300, 1e300},
        {999.5, -3, 1000.0},  {7.0, 400, 7.0},      {7.0, -400, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pyRound(c.x, c.n), c.want) << pyFloatRepr(c.x) << " " << c.n;
}

TEST(PyRound, KeepsSignOfZeroAndSpecials) {
    // Needs signbit, because -0.0 == 0.0 holds and EXPECT_EQ would miss a lost sign.
    EXPECT_TRUE(std::signbit(pyRound(-0.4, 0)));
    EXPECT_TRUE(std::signbit(pyRound(-0.4, -1)));
    EXPECT_TRUE(std::isnan(pyRound(std::nan(""), 2)));
    EXPECT_EQ(pyRound(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
    EXPECT_EQ(pyFloatRepr(pyRound(62.456, 2)), "62.46");
}
