/*
 * Checks the conversion between Json values and Python literal text in both directions. pyRepr
 * writes a value as Python's repr would, pyStr does the same but leaves plain text unquoted, and
 * pyLiteralParse reads literals without evaluating anything. Parsing maps several Python types
 * onto one Json type, so the round trip at the end uses values that have an exact counterpart.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/common/text/PyLiteral.h"

using text::pyLiteralParse;
using text::pyRepr;
using text::pyStr;

TEST(PyRepr, Table) {
    struct Case {
        // Text goes in single quotes unless it holds a single quote and no double quote; if it
        // holds both, the single quote is escaped. Printable characters such as é stay as they
        // are, while invisible ones like U+00AD and U+2028 are escaped. The row with the NUL byte
        // passes its length, 8, so that the text is not cut at the start.
        Json value;
        const char* want;
    } cases[] = {
        {Json::array({401, "Failed to verify token."}), "[401, 'Failed to verify token.']"},
        {Json::array({"Sms", "1"}), "['Sms', '1']"},
        {Json{{"message", "copying"}, {"progress", 40}}, "{'message': 'copying', 'progress': 40}"},
        {Json(true), "True"},
        {Json(false), "False"},
        {Json(nullptr), "None"},
        {Json(-7), "-7"},
        {Json(18446744073709551615ULL), "18446744073709551615"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json("it's"), "\"it's\""},
        {Json("a\"b'c"), "'a\"b\\'c'"},
        {Json("a\"b"), "'a\"b'"},
        {Json(std::string("\x00\x7f\t\n\r\\ x", 8)), "'\\x00\\x7f\\t\\n\\r\\\\ x'"},
        {Json("é😀"), "'é😀'"},
        {Json("\u0080\u00a0\u00ad\u2028\ufeff"), "'\\x80\\xa0\\xad\\u2028\\ufeff'"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::array({Json::array({1, 2.5}), Json{{"k", nullptr}}}), "[[1, 2.5], {'k': None}]"},
        {Json::binary({0x41, 0x00, 0x27}), "b\"A\\x00'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(pyRepr(c.value), c.want) << c.want;
}

TEST(PyRepr, InvalidUtf8BecomesReplacementCharacter) {
    // The stray byte FF and the unfinished E2 82 each become one U+FFFD, which is EF BF BD in
    // UTF-8.
    EXPECT_EQ(pyRepr(Json(std::string("a\xff" "b\xe2\x82"))), "'a\xef\xbf\xbd" "b\xef\xbf\xbd'");
}

TEST(PyStr, TextAsIsOthersAsRepr) {
    // No quotes are added around top-level text, so the apostrophe needs no special treatment
    // either.
    EXPECT_EQ(pyStr(Json("it's")), "it's");
    EXPECT_EQ(pyStr(Json(nullptr)), "None");
}

TEST(PyLiteralParse, Accepts) {
    struct Case {
        const char* in;
        // Tuples and sets become lists, but (1) is merely 1 in parentheses. Dictionary keys turn
        // into text: 1 becomes "1", None becomes "None" and the tuple (1, 2) becomes "[1, 2]". A
        // repeated key keeps its last value. An unknown escape such as \d keeps its backslash, and
        // so does everything in a raw string.
        Json want;
    } cases[] = {
        {"[401, 'Failed to verify token.']", Json::array({401, "Failed to verify token."})},
        {"{'message': 'copying', 'progress': 40}", Json{{"message", "copying"}, {"progress", 40}}},
        {"('a', 1,)", Json::array({"a", 1})},
        {"(1)", Json(1)},
        {"()", Json::array()},
        {"[]", Json::array()},
        {"{}", Json::object()},
        {"-5", Json(-5)},
        {"+5", Json(5)},
        {"- 5", Json(-5)},
        {" 1.5e3 ", Json(1500.0)},
        {".5", Json(0.5)},
        {"1.", Json(1.0)},
        {"-0.0", Json(-0.0)},
        {"1e-3", Json(0.001)},
        {"0x1F", Json(31)},
        {"0o17", Json(15)},
        {"0b101", Json(5)},
        {"1_000", Json(1000)},
        {"00", Json(0)},
        {"18446744073709551615", Json(18446744073709551615ULL)},
        {"-9223372036854775808", Json(std::numeric_limits<int64_t>::min())},
        {"'a' \"b\"", Json("ab")},
        {R"('\x41\u00e9\n\t\\\'\"')", Json("A\u00e9\n\t\\'\"")},
        {R"('\ud83d\ude00')", Json("\U0001F600")},
        {R"('\101\0')", Json(std::string("A\0", 2))},
        {R"('\d')", Json("\\d")},
        {R"(r'\d\'')", Json("\\d\\'")},
        {"'''a\nb'''", Json("a\nb")},
        {"'é'", Json("é")},
        {"[True, False, None]", Json::array({true, false, nullptr})},
        {"{1: 'a', None: 2, (1, 2): 3}", Json{{"1", "a"}, {"None", 2}, {"[1, 2]", 3}}},
        {"{'a': 1, 'a': 2}", Json{{"a", 2}}},
        {"[1, 2,]", Json::array({1, 2})},
        {"{'a': 1,}", Json{{"a", 1}}},
        {"{1, 2}", Json::array({1, 2})},
        {"set()", Json::array()},
        {"\n [\n 1 ,\t[ 2 ] ]\n", Json::array({1, Json::array({2})})},
    };
    for (const auto& c : cases) {
        auto got = pyLiteralParse(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
        // Json equality regards 1 and 1.0 as the same number, so the type is compared too: "1."
        // must give a float.
        EXPECT_EQ(got->type(), c.want.type()) << c.in;
    }
}

TEST(PyLiteralParse, Refuses) {
    // Names, calls and operators are refused because nothing is evaluated; set() is the one call
    // form accepted above, and set(1) is not. Some valid Python literals are refused too: 1j,
    // \N{...} names and an integer of 23 digits, which does not fit in 64 bits. 012 fails although
    // 00 passes.
    const char* bad[] = {"",          "[1 2]",     "[1,,2]",   "{'a' 1}", "abc",      "1 +",
                         "'unterminated", "[1, 2", "--5",      "012",     "1j",       "os.system('x')",
                         "1 2",       "'a'b",      "1e",       "(,)",     "[,]",      "{'a': }",
                         "'a\nb'",    "0x",        "1__0",     "1_",      "'\\N{DASH}'", "True False",
                         "99999999999999999999999", "[1]]",  "lambda: 0", "{**a}", "1.2.3", "'\\x4'", "set(1)"};
    for (const char* s : bad) EXPECT_FALSE(pyLiteralParse(s).has_value()) << s;
}

TEST(PyLiteralParse, DeepNestingIsRefusedNotCrashing) {
    // Input this deep has to be stopped by a depth limit before recursion uses up the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(pyLiteralParse(deep).has_value());
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(pyLiteralParse(ok).has_value());
    // Plain parentheses leave no trace in the result, but they still count as depth: 300 are
    // refused, while 100 list levels pass.
    std::string tooDeep = std::string(300, '(') + "1" + std::string(300, ')');
    EXPECT_FALSE(pyLiteralParse(tooDeep).has_value());
}

TEST(PyLiteralParse, RoundTripsRepr) {
    // Mixes both quote characters, control characters, a negative float and non-ASCII text, so the
    // quoting chosen by pyRepr has to be undone exactly by the parser.
    Json v = Json::array({Json{{"it's", "a\"b'c"}, {"n", -1.25}}, "\x01\t", 3, nullptr, true, "é😀"});
    auto back = pyLiteralParse(pyRepr(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
}
