#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/common/text/JsonText.h"

using text::jsonDumps;
using text::jsonLoads;

TEST(JsonDumps, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        const char* want;
    } cases[] = {
        {Json{{"a", 1.0}, {"b", Json::array({true, nullptr})}, {"c", "é😀"}},
         R"({"a": 1.0, "b": [true, null], "c": "\u00e9\ud83d\ude00"})"},
        {Json(std::string("\x00\x1f\x7f\"\\\n\r\t\b\f/", 11)), R"("\u0000\u001f\u007f\"\\\n\r\t\b\f/")"},
        {Json::array({std::nan(""), inf, -inf, 1e16, 1e-5, 0.1, -0.0}),
         "[NaN, Infinity, -Infinity, 1e+16, 1e-05, 0.1, -0.0]"},
        {Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0}),
         "[-9223372036854775808, 18446744073709551615, 0]"},
        {Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json(nullptr), "null"},
        {Json{{"status", 200}, {"message", Json::array({62.5, 100.0, 200.0 / 3})}},
         R"({"status": 200, "message": [62.5, 100.0, 66.66666666666667]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonDumps(c.value), c.want) << c.want;
}

TEST(JsonDumps, InvalidUtf8IsReplacedNotThrown) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd")"},                // truncated sequence
        {"\xe2\x82" "A", R"("\ufffdA")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(jsonDumps(Json(c.in)));
        EXPECT_EQ(jsonDumps(Json(c.in)), c.want);
    }
}

TEST(JsonDumps, SortKeysIsRecursive) {
    Json v = {{"b", Json{{"y", 1}, {"x", 2}}}, {"a", Json::array({Json{{"d", 1}, {"c", 2}}})}};
    EXPECT_EQ(jsonDumps(v, true), R"({"a": [{"c": 2, "d": 1}], "b": {"x": 2, "y": 1}})");
    EXPECT_EQ(jsonDumps(v), R"({"b": {"y": 1, "x": 2}, "a": [{"d": 1, "c": 2}]})");
}

TEST(JsonLoads, ParsesAndKeepsTypesAndOrder) {
    auto v = jsonLoads(" {\"z\": 1, \"a\": 1.0, \"u\": 18446744073709551615, \"s\": \"\\u00e9\\ud83d\\ude00\"}\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(jsonDumps(*v), R"({"z": 1, "a": 1.0, "u": 18446744073709551615, "s": "\u00e9\ud83d\ude00"})");
    EXPECT_TRUE((*v)["z"].is_number_integer());
    EXPECT_TRUE((*v)["a"].is_number_float());
    EXPECT_EQ((*v)["s"].get<std::string>(), "é😀");
}

TEST(JsonLoads, RefusesMalformedWithReason) {
    const char* bad[] = {"", "{", "[1,]", "{'a': 1}", "NaN", "[1] x", "{\"a\" 1}", "tru", "\"\\x\"",
                         "// c\n1", "\"a\xff\"", "01"};
    for (const char* s : bad) {
        std::string err;
        EXPECT_FALSE(jsonLoads(s, &err).has_value()) << s;
        EXPECT_FALSE(err.empty()) << s;
    }
    EXPECT_FALSE(jsonLoads("[").has_value());  // no error pointer given
    std::string err;
    jsonLoads("{\"a\": }", &err);
    EXPECT_TRUE(err.starts_with("parse error at line 1, column 7")) << err;
}

TEST(JsonLoads, DeepNestingIsRefused) {
    std::string err;
    EXPECT_FALSE(jsonLoads(std::string(100000, '['), &err).has_value());
    EXPECT_NE(err.find("nesting"), std::string::npos);
    std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(jsonLoads(ok).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(jsonLoads("\"" + std::string(1000, '[') + "\\\"\"").has_value());
}
