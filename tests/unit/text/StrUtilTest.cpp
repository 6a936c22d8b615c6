/*
 * Checks the string helpers of the text namespace by fixed inputs and expected results: stripping,
 * splitting, searching, number parsing, formatting and escaping. The tests share no state and need
 * no order. The number parsers answer a refused text with nullopt, so a table can compare
 * optionals directly and print the input that failed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lib/common/text/StrUtil.h"

using namespace text;
using Strings = std::vector<std::string>;

TEST(StrUtil, StripOnFullWhiteSpaceSet) {
    EXPECT_EQ(strip(" \t\n\r\v\f\x1c\x1f a b \x1e"), "a b");
    EXPECT_EQ(lstrip("  a "), "a ");
    EXPECT_EQ(rstrip("  a \n"), "  a");
    EXPECT_EQ(strip("   "), "");
    // The second argument is a set of characters, not a prefix: "xx" goes at the front and "xyx"
    // at the back, leaving "a".
    EXPECT_EQ(strip("xxaxyx", "xy"), "a");
    EXPECT_EQ(rstrip("a,b,,", ","), "a,b");
    EXPECT_TRUE(isSpace('\v'));
    // \x1b lies one below \x1c, the lowest of the separator characters that count as white space.
    EXPECT_FALSE(isSpace('\x1b'));
}

TEST(StrUtil, Split) {
    EXPECT_EQ(split("  a \t b\nc  "), (Strings{"a", "b", "c"}));
    EXPECT_EQ(split(" \n "), Strings{});
    EXPECT_EQ(split("a,,b,", ","), (Strings{"a", "", "b", ""}));
    // The limit counts cuts, not parts: one cut gives two parts, and the second keeps its "::".
    EXPECT_EQ(split("a::b::c", "::", 1), (Strings{"a", "b::c"}));
    // With a separator an empty text is one empty field, while splitting on white space gives no
    // field at all.
    EXPECT_EQ(split("", ","), (Strings{""}));
    EXPECT_THROW(split("a", ""), std::invalid_argument);
    // "\r\n" is one line break, and a break at the very end opens no further line.
    EXPECT_EQ(splitLines("a\nb\r\nc\rd\n"), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(splitLines("a\n\nb"), (Strings{"a", "", "b"}));
    EXPECT_EQ(splitLines(""), Strings{});
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ", "), "");
}

TEST(StrUtil, CaseAndSearch) {
    EXPECT_EQ(lower("AbC-é"), "abc-é");
    EXPECT_EQ(upper("aBc"), "ABC");
    EXPECT_TRUE(startsWith("0000:00:1f.2", "0000"));
    EXPECT_TRUE(endsWith("eth0.100", ".100"));
    EXPECT_TRUE(contains("Speed: 8GT/s", "GT"));
    EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
    // Matches are taken from the left without overlap: "aa" becomes "b" and the last "a" stays.
    EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replaceAll("ab", "", "-"), "-a-b-");
    // An empty pattern matches between characters, not bytes, so the two bytes of é stay together.
    EXPECT_EQ(replaceAll("é", "", "-"), "-é-");
}

TEST(StrUtil, ParseInt) {
    struct Case {
        const char* in;
        std::optional<long long> want;
    } cases[] = {
        {"12", 12},        {"+12", 12},      {" -3 ", -3},      {"\t42\n", 42},    {"1_000", 1000},
        {"007", 7},        {"-0", 0},        {"1.5", std::nullopt}, {"", std::nullopt},
        {"12a", std::nullopt}, {"+", std::nullopt}, {"- 3", std::nullopt}, {"1__0", std::nullopt},
        {"_1", std::nullopt}, {"0x10", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    // An underscore must stand between two digits, leading zeros stay decimal, and one past either
    // shown limit's range is refused, not clamped.
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << "'" << c.in << "'";
}

TEST(StrUtil, ParseDigitsAndFirstDigits) {
    EXPECT_EQ(parseDigits("0123"), 123);
    EXPECT_EQ(parseDigits("+1"), std::nullopt);
    EXPECT_EQ(parseDigits(" 1"), std::nullopt);
    EXPECT_EQ(parseDigits(""), std::nullopt);
    EXPECT_EQ(parseDigits("99999999999999999999"), std::nullopt);
    // The first run of digits wins, so 16 is found and 8 is not.
    EXPECT_EQ(firstDigits("Width x16, Speed 8"), "16");
    EXPECT_EQ(firstDigits("none"), std::nullopt);
    EXPECT_TRUE(isDigits("0042"));
    EXPECT_FALSE(isDigits("4-2"));
    EXPECT_FALSE(isDigits(""));
}

TEST(StrUtil, ParseFloat) {
    struct Case {
        const char* in;
        std::optional<double> want;
    } cases[] = {
        {"1.5", 1.5},   {" -2 ", -2.0}, {"+.5", 0.5},   {"1.", 1.0},    {"1e3", 1000.0},
        {"1.e5", 1e5},  {"2E-2", 0.02}, {"1_0.5", 10.5}, {"1e400", HUGE_VAL}, {"1e-400", 0.0},
        {"-Infinity", -HUGE_VAL}, {"inf", HUGE_VAL}, {"", std::nullopt}, {".", std::nullopt},
        {"e5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1.5.2", std::nullopt},
        {"nan(1)", std::nullopt}, {"12a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.want) << "'" << c.in << "'";
    // NaN is unequal even to itself, so it cannot be a row of the table above.
    auto n = parseFloat(" NaN ");
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::isnan(*n));
}

TEST(StrUtil, Format) {
    EXPECT_EQ(format("%s-%03d-%.2f", "x", 7, 1.5), "x-007-1.50");
    EXPECT_EQ(format("%s", ""), "");
    std::string big(5000, 'z');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

// Control characters and bytes outside valid UTF-8 become \x and two hex digits. The input with a
// NUL is built with its length, 6, since a plain literal would end at the NUL.
TEST(StrUtil, EscapeControlKeepsLogLinesOneLineAndValidUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain /redfish/v1", "plain /redfish/v1"},
        {"a\nb\r\t\x7f", "a\\x0ab\\x0d\\x09\\x7f"},
        {std::string("tok\0en", 6), "tok\\x00en"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},   // valid UTF-8 stays
        {"\xff\xfe", "\\xff\\xfe"},                                   // not UTF-8
        {"\xc3", "\\xc3"},                                               // cut short
        {"\xc2\x85", "\\xc2\\x85"},                                     // C1 control (NEL)
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                           // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(text::escapeControl(c.in), c.out) << c.in;
}
