/*
 * Pins how text::jsonDumps writes values and what text::jsonLoads accepts, mostly through tables
 * of input and exact expected text. The writer gives ASCII output and replaces broken UTF-8; the
 * reader is strict, keeps member order and reports a reason when it refuses. Further tests cover
 * the limits that protect the reader from costly input: the count of members and elements, and the
 * nesting depth.
 */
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
    // The number of replacements depends on where a sequence breaks. E2 82 is a correct start that
    // lacks its end and becomes one character. ED A0, C0 and F4 90 cannot begin any valid
    // sequence, so each byte is replaced by itself. Literals such as "a\xff" "b" are split because
    // the hex escape would otherwise take in the b as a digit.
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
    // One object sits inside an object and one inside a list, so sorting has to go through both
    // kinds of container.
    Json v = {{"b", Json{{"y", 1}, {"x", 2}}}, {"a", Json::array({Json{{"d", 1}, {"c", 2}}})}};
    EXPECT_EQ(jsonDumps(v, true), R"({"a": [{"c": 2, "d": 1}], "b": {"x": 2, "y": 1}})");
    // Without the flag the members keep the order in which they were added.
    EXPECT_EQ(jsonDumps(v), R"({"b": {"y": 1, "x": 2}, "a": [{"d": 1, "c": 2}]})");
}

TEST(JsonLoads, ParsesAndKeepsTypesAndOrder) {
    // 18446744073709551615 is the largest unsigned 64-bit value; it must not turn into a double or
    // a negative number on the way through.
    auto v = jsonLoads(" {\"z\": 1, \"a\": 1.0, \"u\": 18446744073709551615, \"s\": \"\\u00e9\\ud83d\\ude00\"}\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(jsonDumps(*v), R"({"z": 1, "a": 1.0, "u": 18446744073709551615, "s": "\u00e9\ud83d\ude00"})");
    EXPECT_TRUE((*v)["z"].is_number_integer());
    // 1.0 stays a float although its value is whole, which is why it is written back as 1.0 and
    // not 1.
    EXPECT_TRUE((*v)["a"].is_number_float());
    EXPECT_EQ((*v)["s"].get<std::string>(), "é😀");
}

TEST(JsonLoads, RefusesMalformedWithReason) {
    // Each text breaks the grammar in its own way, among them a trailing comma, single quotes, a
    // comment, a raw invalid byte and a leading zero. NaN is refused as well, although jsonDumps
    // writes it, so such output cannot be read back.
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
    // The closing brace, found where a value should start, is the seventh character of the text.
    EXPECT_TRUE(err.starts_with("parse error at line 1, column 7")) << err;
}

// Members are read in order; a repeated name keeps the first place and the
// last value, and is reported for the first object to close with one.
TEST(JsonLoads, RepeatedMembersAndMemberBound) {
    struct Case {
        const char* in;
        const char* out;        // written back, or "" when refused
        const char* duplicate;  // reported name, or nullptr
    };
    // In the second row both a and c are repeated, but the inner object closes first, so c is
    // reported. The third row repeats k in two separate objects, which is no repetition.
    const Case cases[] = {
        {R"({"b": 1, "a": 2, "b": 3})", R"({"b": 3, "a": 2})", "b"},
        {R"({"a": 1, "a": {"c": 1, "c": 2}})", R"({"a": {"c": 2}})", "c"},
        {R"({"x": [{"k": 1}, {"k": 2}]})", R"({"x": [{"k": 1}, {"k": 2}]})", nullptr},
        {R"({"": 1, "": 2})", R"({"": 2})", ""},
        {R"([1, {"a": [true, null]}, "s"])", R"([1, {"a": [true, null]}, "s"])", nullptr},
    };
    for (const auto& c : cases) {
        std::optional<std::string> dup;
        auto v = jsonLoads(c.in, text::JsonReadOptions{}, nullptr, &dup);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(jsonDumps(*v), c.out) << c.in;
        // An empty optional means that no name was repeated.
        EXPECT_EQ(dup.has_value(), c.duplicate != nullptr) << c.in;
        if (dup && c.duplicate) {
            EXPECT_EQ(*dup, c.duplicate) << c.in;
        }
    }
    // Colons inside strings are no members.
    EXPECT_EQ(text::jsonKeyCount(R"({"a:b": "c:d", "e": {"f": "\":"}})"), 3u);
    text::JsonReadOptions bound;
    // The bound covers the whole text and not each object: a and b make 2 and pass, while a, b and
    // c make 3 and are refused.
    bound.maxItems = 2;
    std::string err;
    EXPECT_TRUE(jsonLoads(R"({"a": {"b": 1}})", bound, &err));
    EXPECT_FALSE(jsonLoads(R"({"a": {"b": 1, "c": 2}})", bound, &err));
    EXPECT_NE(err.find("more than 2 members and elements"), std::string::npos) << err;
}

// Members and list elements count alike toward the bound: a text of many
// empty lists costs memory as one of many members does.
TEST(JsonLoads, ListElementsCountTowardTheBound) {
    struct Case {
        std::string in;
        // Counts what lies inside containers, so the outermost value is not included: [[[]]] gives
        // 2. In the row with 5 the items are a, 1, 2, b and c. Commas and brackets inside strings
        // add nothing.
        size_t items;
    } cases[] = {
        {"[]", 0},
        {"{}", 0},
        {"[1]", 1},
        {" [ 1 , 2 ,3 ] ", 3},
        {"[[], [], []]", 3},
        {"[[[]]]", 2},
        {R"(["a", "b,c", "[d]"])", 3},
        {R"({"a": [1, 2], "b": {"c": []}})", 5},
        {R"([{"a": 1}, {"b": [true, null]}])", 6},
        {R"([""", ","])", 2},
        {"7", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::jsonItemCount(c.in), c.items) << c.in;

    text::JsonReadOptions bound;
    bound.maxItems = 3;
    std::string err;
    EXPECT_TRUE(jsonLoads("[[], [], []]", bound, &err));
    EXPECT_FALSE(jsonLoads("[[], [], [], []]", bound, &err));
    EXPECT_NE(err.find("more than 3 members and elements"), std::string::npos) << err;
    // Nesting counts the same way: four levels hold three elements and pass, five levels hold four
    // and are refused.
    EXPECT_TRUE(jsonLoads("[[[[]]]]", bound, &err));
    EXPECT_FALSE(jsonLoads("[[[[[]]]]]", bound, &err));

    // A large text of empty lists is refused under the request bound.
    std::string lists = "[";
    // Builds a list with four times as many elements as the bound permits; the first one goes in
    // without a comma.
    for (size_t i = 0; i < 4 * text::JSON_MAX_REQUEST_ITEMS; ++i) lists += i ? ", []" : "[]";
    lists += "]";
    bound.maxItems = text::JSON_MAX_REQUEST_ITEMS;
    EXPECT_FALSE(jsonLoads(lists, bound, &err));
}

// A text of many distinct members is read whole, in order (a reader that
// scans the object per member takes minutes over it).
TEST(JsonLoads, ManyMembersReadInOrder) {
    std::string s = "{";
    const size_t n = 200000;
    // Writes "k0": 0, "k1": 1 and so on, so both name and value tell the position of a member.
    for (size_t i = 0; i < n; ++i) s += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    s += "}";
    auto v = jsonLoads(s);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), n);
    size_t i = 0;
    for (auto it = v->begin(); it != v->end(); ++it, ++i) {
        // ASSERT stops at the first mismatch, where EXPECT could print up to 200000 failures.
        ASSERT_EQ(it.key(), "k" + std::to_string(i));
        ASSERT_EQ(it.value(), i);
    }
}

TEST(JsonLoads, DeepNestingIsRefused) {
    std::string err;
    EXPECT_FALSE(jsonLoads(std::string(100000, '['), &err).has_value());
    // The text is unclosed as well, so a refusal alone would prove little; the message shows that
    // the depth was the cause.
    EXPECT_NE(err.find("nesting"), std::string::npos);
    // 500 closed levels must still be read, which keeps the limit from being set too low.
    std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(jsonLoads(ok).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(jsonLoads("\"" + std::string(1000, '[') + "\\\"\"").has_value());
}

TEST(JsonDumpsIndented, OneItemPerLine) {
    Json v = {{"a", 1}, {"b", Json::array({1, Json::array(), Json::object()})}, {"c", Json{{"d", "é"}}}};
    // Empty lists and objects stay on one line, and text is escaped as in jsonDumps.
    EXPECT_EQ(text::jsonDumpsIndented(v, 4),
              "{\n    \"a\": 1,\n    \"b\": [\n        1,\n        [],\n        {}\n    ],\n"
              "    \"c\": {\n        \"d\": \"\\u00e9\"\n    }\n}");
    Json w = {{"b", Json::array({1, 2})}, {"a", Json::object()}};
    // An indent of 0 still puts each item on its own line, just without leading spaces. The last
    // argument sorts the keys, so a comes before b.
    EXPECT_EQ(text::jsonDumpsIndented(w, 0, true), "{\n\"a\": {},\n\"b\": [\n1,\n2\n]\n}");
    EXPECT_EQ(text::jsonDumpsIndented(Json(1.0), 2), "1.0");
}
