/*
 * Fixes the results of the conversion helpers in CommonMethods: values cut out of tool output,
 * bytes to text and back, numbers, sizes, sorting and small formatting. What matters most is how a
 * helper treats input it cannot convert, since they differ: some give it back unchanged, others
 * answer null or a default, and others throw. The tests are independent of one another; the last
 * one replaces the global Clock and puts the system clock back at its end.
 */
#include <gtest/gtest.h>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/time/Clock.h"

using CM = CommonMethods;
using OS = std::optional<std::string>;

TEST(CommonConvert, GetValueByKeyTable) {
    // The value is what follows key1 on its line, trimmed, and cut at the separator key2 if there
    // is one. With last set, the piece after the final separator is taken: "a=b=c" with key a
    // leaves "=b=c", which splits into "", "b" and "c", giving "c". With find set, the text runs
    // on across the following lines.
    struct Case {
        OS value;
        std::string key1;
        OS key2;
        bool last;
        bool find;
        OS out;
    };
    const std::string lspci = "Slot: 3\nLnkCap: Speed 8GT/s, Width x16\nLnkSta: Speed 5GT/s, Width x8\n";
    const Case cases[] = {
        {"Speed: 8GT/s, Width x16", "Speed", ",", false, false, ": 8GT/s"},
        {"Speed: 8GT/s, Width x16", "Speed:", ",", false, false, "8GT/s"},
        {"Speed: 8GT/s, Width x16", "Speed:", std::nullopt, false, false, "8GT/s, Width x16"},
        {"a=b=c", "a", "=", true, false, "c"},
        {"a=b=c", "a", "|", false, false, "=b=c"},  // separator absent: whole value
        {lspci, "Speed", ",", false, false, "8GT/s"},  // first line holding the key
        {lspci, "Width", std::nullopt, false, false, "x16"},
        {"x: 1 x: 2", "x:", std::nullopt, false, false, "2"},  // last occurrence on the line
        {"00:1f.2 SATA\n00:1f.3 Audio", "00:1f.3", std::nullopt, false, false, "Audio"},
        {"key1 a\nkey1 b", "key1", std::nullopt, false, true, "a\nkey1 b"},
        {"no key here", "Speed", std::nullopt, false, false, std::nullopt},
        {"no key here", "Speed", std::nullopt, false, true, std::nullopt},
        {"", "Speed", std::nullopt, false, false, std::nullopt},
        {std::nullopt, "Speed", std::nullopt, false, false, std::nullopt},
        {"a(b", "(", std::nullopt, false, false, std::nullopt},  // bad fragment: nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(CM::getValueByKey(c.value, c.key1, c.key2, c.last, c.find), c.out) << c.value.value_or("<none>") << " / " << c.key1;
}

TEST(CommonConvert, ArraysAndHex) {
    // The leading blank goes, 0xFF is skipped, and the 0 ends the text, so d is not reached.
    EXPECT_EQ(CM::arrayToStr(Json::array({0x20, 'A', 'b', 0xFF, 'c', 0, 'd'})), OS("Abc"));
    // Negative numbers are dropped, and neither the blank nor 0xA0 remains at the end.
    EXPECT_EQ(CM::arrayToStr(Json::array({-56, 'x', ' ', 0xA0})), OS("x"));
    EXPECT_EQ(CM::arrayToStr(Json::array({0xC9})), OS("\xc3\x89"));  // one byte, one character
    // A text that ends up empty is answered with no value rather than an empty string.
    EXPECT_EQ(CM::arrayToStr(Json::array({0, 'A'})), std::nullopt);
    EXPECT_EQ(CM::arrayToStr(Json::array({' ', '\t'})), std::nullopt);
    EXPECT_EQ(CM::arrayToStr(Json::array()), std::nullopt);
    // Works on characters, not bytes: the two UTF-8 bytes C3 A9 are one character, number 233.
    EXPECT_EQ(CM::strToarray("Ab\xc3\xa9"), Json::parse("[65, 98, 233]"));
    EXPECT_EQ(CM::getHexString(std::string_view("\x01\xab", 2)), "01ab");
    EXPECT_EQ(CM::getHexString(Json(nullptr)), "");
    EXPECT_EQ(CM::getHexString(std::vector<uint8_t>{0xde, 0xad}), "dead");
    EXPECT_EQ(CM::arrayToStr(std::vector<uint8_t>{0x41, 0x00, 0x42}), OS("A"));
    EXPECT_EQ(CM::getValueByKey("k: v", "k:"), OS("v"));
    EXPECT_EQ(CM::getHexString(Json::array({1, 255})), "01ff");
    EXPECT_EQ(CM::getHexString(Json::binary({0x10, 0x20})), "1020");
}

TEST(CommonConvert, StripSize) {
    // The result is 2 to the power n - 1 in KB: 0 gives 0.5, 7 gives 64 and 11 gives 1024. Codes
    // out of range and text give null.
    EXPECT_EQ(CM::stripSizeDDF2KB(0), Json(0.5));
    EXPECT_EQ(CM::stripSizeDDF2KB(1), Json(1));
    EXPECT_EQ(CM::stripSizeDDF2KB(7), Json(64));
    EXPECT_EQ(CM::stripSizeDDF2KB(11), Json(1024));
    EXPECT_TRUE(CM::stripSizeDDF2KB(255).is_null());
    EXPECT_TRUE(CM::stripSizeDDF2KB(-1).is_null());
    EXPECT_TRUE(CM::stripSizeDDF2KB("7").is_null());
}

TEST(CommonConvert, IntValues) {
    EXPECT_EQ(CM::getIntValue(5), 5);
    EXPECT_EQ(CM::getIntValue("8090"), 8090);
    // Text must consist of digits alone. A sign, a blank, a boolean or a fraction leads to the
    // default, 8091 unless the caller passes one.
    for (const Json& d : {Json(nullptr), Json("-1"), Json(" 80"), Json("80a"), Json(""), Json(true), Json(1.5)})
        EXPECT_EQ(CM::getIntValue(d), 8091) << d;
    EXPECT_EQ(CM::getIntValue("x", 7), 7);

    struct Case {
        Json in;
        Json out;
    };
    // Commas between digits are dropped, a unit after the number is ignored, and a number may
    // stand at the start of a later line. Where nothing fits, as with "-5" or "1,0a4", the input
    // comes back unchanged.
    const Case cases[] = {
        {"1,024", 1024}, {"0x1F", 31}, {"0x1f ", 31}, {"12 MB", 12}, {"MB", "MB"}, {"42", 42},
        {"1,0a4", "1,0a4"}, {"x\n34 y", 34}, {"", ""}, {7, 7}, {nullptr, nullptr}, {"-5", "-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(CM::getIntValuefromStr(c.in), c.out) << c.in;
    // The prefix 0x settles that the text is hexadecimal, so bad digits throw instead of returning
    // the input.
    EXPECT_THROW(CM::getIntValuefromStr("0xZZ"), std::invalid_argument);
    EXPECT_THROW(CM::getIntValuefromStr("0x"), std::invalid_argument);
}

TEST(CommonConvert, FloatValues) {
    struct Case {
        Json in;
        Json out;
    };
    // Results have two decimals. 2.125 is exact in binary, and the tie goes to the even digit:
    // 2.12. A blank after the number, as in "12 GB", leaves the text unconverted.
    const Case cases[] = {
        {"12.345GB", 12.35}, {"-3.5 ", "-3.5 "}, {"85C", 85.0}, {"+2.125", 2.12}, {"12 GB", "12 GB"},
        {"N/A", "N/A"}, {"", ""}, {5, 5}, {"1.2.3", "1.2.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(CM::getFloatValuefromStr(c.in), c.out) << c.in;
    // Needed besides the table because Json treats 85 and 85.0 as equal.
    EXPECT_TRUE(CM::getFloatValuefromStr("85C").is_number_float());
}

TEST(CommonConvert, SpecialFilesAndBits) {
    // The pattern has to match from the start of the name, which rules out xeth2; eth1 falls to
    // the list of exclusions.
    EXPECT_EQ(CM::getSpecialFile({"eth0", "eth1", "lo", "xeth2"}, "eth\\d", {"eth1"}), (std::vector<std::string>{"eth0"}));
    EXPECT_TRUE(CM::getSpecialFile({"a"}, "(").empty());
    EXPECT_EQ(CM::getBit(0), 1);
    EXPECT_EQ(CM::getBit(10), 1024);
    // Arguments are value, bit and state: setting bit 3 of 0 gives 8, and clearing bit 0 of 15
    // gives 14. A state other than 0, 1 or a boolean leaves the value as it is.
    EXPECT_EQ(CM::SetBit(0, 3, 1), 8);
    EXPECT_EQ(CM::SetBit(15, 0, 0), 14);
    EXPECT_EQ(CM::SetBit(15, 0, 2), 15);
    EXPECT_EQ(CM::SetBit(Json(0), Json(2), Json(true)), Json(4));
    EXPECT_EQ(CM::SetBit(Json(4), Json(2), Json(false)), Json(0));
    EXPECT_EQ(CM::SetBit(Json(4), Json(2), Json("1")), Json(4));
    Json d = Json::parse(R"({"a": 1, "b": 2, "c": 3})");
    // Keeps the listed keys and removes the others; z is not added.
    CM::popNotExistItems(d, {"a", "c", "z"});
    EXPECT_EQ(d, Json::parse(R"({"a": 1, "c": 3})"));
}

TEST(CommonConvert, TextDecoding) {
    EXPECT_EQ(CM::changeToStr(std::string_view("h\xc3\xa9")), "h\xc3\xa9");
    // The literal is split because b is a hexadecimal digit and would otherwise become part of the
    // \xff escape.
    EXPECT_EQ(CM::changeToStr(std::string_view("a\xff" "b\xe2\x82")), "ab");  // invalid bytes dropped
    EXPECT_EQ(CM::changeToStr(std::string_view("\xed\xa0\x80x")), "x");     // no surrogates
    EXPECT_EQ(CM::changeToStr(Json(nullptr)), std::nullopt);
    EXPECT_EQ(CM::changeToStr(Json(12)), OS("12"));
    EXPECT_EQ(CM::changeToStr(Json(true)), OS("True"));
    EXPECT_EQ(CM::changeToStr(Json::binary({'o', 'k'})), OS("ok"));
    EXPECT_EQ(CM::changeToBytes(Json("x")), OS("x"));
    EXPECT_EQ(CM::changeToBytes(Json(nullptr)), std::nullopt);
    EXPECT_EQ(CM::changeToBytes(Json::array({1, "a"})), OS("[1, 'a']"));
    EXPECT_EQ(CM::changeUnicodeToStr(Json("x")), OS("x"));
    EXPECT_EQ(CM::changeUnicodeToStr(Json::binary({0xE9}), "ISO-8859-1"), OS("\xc3\xa9"));
    // E9 is a whole character in ISO-8859-1 but an incomplete sequence in the default encoding.
    // Unlike changeToStr, this helper throws on it.
    EXPECT_THROW(CM::changeUnicodeToStr(Json::binary({0xE9})), std::invalid_argument);
    EXPECT_THROW(CM::changeUnicodeToStr(Json("\xe2\x82\xac"), "ISO-8859-1"), std::invalid_argument);
    EXPECT_EQ(CM::changeUnicodeToStr(Json(nullptr)), std::nullopt);
    EXPECT_EQ(CM::changeUnicodeToStr(Json(1.0)), OS("1.0"));
}

TEST(CommonConvert, ListSort) {
    Json v = Json::parse("[3, 1.5, 2, true]");
    CM::listSort(v);
    // The boolean true counts as 1 and so comes before 1.5.
    EXPECT_EQ(v, Json::parse("[true, 1.5, 2, 3]"));
    v = Json::parse(R"(["b", "a", "C"])");
    CM::listSort(v);
    // Ordered by character code, so capitals come before small letters.
    EXPECT_EQ(v, Json::parse(R"(["C", "a", "b"])"));
    v = Json::parse(R"([{"b": 1, "a": 1}, {"a": 2}, {"z": 0}, {"a": 3}])");
    CM::listSort(v);
    // Objects compare by their keys in written order. The one written b, a therefore follows those
    // starting with a; sorted by key name it would have come first.
    EXPECT_EQ(v, Json::parse(R"([{"a": 2}, {"a": 3}, {"b": 1, "a": 1}, {"z": 0}])"));
    v = Json::parse(R"([1, "a", 2])");
    EXPECT_THROW(CM::listSort(v), std::invalid_argument);
    // A list of mixed types is refused before anything is moved.
    EXPECT_EQ(v, Json::parse(R"([1, "a", 2])"));
    v = Json::parse(R"([{"a": 1}, 2])");
    EXPECT_THROW(CM::listSort(v), std::invalid_argument);
    EXPECT_EQ(v, Json::parse(R"([{"a": 1}, 2])"));
    Json e = Json::array(), n = nullptr;
    CM::listSort(e);
    CM::listSort(n);
    EXPECT_TRUE(n.is_null());
}

TEST(CommonConvert, NumbersAndTexts) {
    EXPECT_TRUE(CM::calcPercent(1, 0).is_null());
    // Results are held between 0 and 100.
    EXPECT_EQ(CM::calcPercent(150, 100), Json(100));
    EXPECT_EQ(CM::calcPercent(-5, 100), Json(0));
    EXPECT_EQ(CM::calcPercent(1, 3), Json(33.33));
    // Arguments are cut to whole numbers first: 2.9 becomes 2, and 2 / 3 with one decimal is 66.7.
    // Text has to be a whole number, so "1.5" below throws.
    EXPECT_EQ(CM::calcPercent(2.9, "3", 1), Json(66.7));
    EXPECT_EQ(CM::calcPercent(" 1 ", 8, 3), Json(12.5));
    EXPECT_THROW(CM::calcPercent("1.5", 3), std::invalid_argument);
    EXPECT_THROW(CM::calcPercent(nullptr, 3), std::invalid_argument);

    EXPECT_EQ(CM::replaceBlank("a\tb\nc\rd"), "a b c d");
    EXPECT_EQ(CM::replaceBlank(Json::array({1})), "[1]");
    // Yes and No follow truth value: zero, empty text, an empty list and null count as No.
    for (const Json& y : {Json(true), Json(1), Json("x"), Json(0.5)}) EXPECT_EQ(CM::changeValueToStr(y), "Yes") << y;
    for (const Json& n : {Json(false), Json(0), Json(""), Json(nullptr), Json::array()}) EXPECT_EQ(CM::changeValueToStr(n), "No") << n;

    // 192 * 2^24 + 168 * 2^16 + 1 * 2^8 + 10 = 3232235786, too large for a signed 32-bit number.
    EXPECT_EQ(CM::getBinIP("192.168.1.10"), 3232235786LL);
    EXPECT_EQ(CM::getBinIP("0.0.1.2"), 258);
    EXPECT_THROW(CM::getBinIP("1.2.x.4"), std::invalid_argument);
    EXPECT_THROW(CM::getBinIP("1.2.3"), std::invalid_argument);

    EXPECT_EQ(CM::convertdBmToMw(0), Json(1.0));
    // The formula is 10 to the power dBm / 10, with two decimals: -3.5 gives 0.4467, so 0.45.
    EXPECT_EQ(CM::convertdBmToMw(-3.5), Json(0.45));
    EXPECT_EQ(CM::convertdBmToMw(10), Json(10.0));
    EXPECT_EQ(CM::convertdBmToMw("N/A"), Json("N/A"));

    EXPECT_EQ(CM::removePrefix("OEM_State", "OEM_"), "State");
    EXPECT_EQ(CM::removePrefix("State", "OEM_"), "State");
    // Written as try and catch because the message text is checked as well, and EXPECT_THROW looks
    // at the type alone.
    try {
        CM::removePrefix(1, "x");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter type, expected type is str.");
    }

    auto clock = std::make_shared<FakeClock>(1000.0);
    Clock::set(clock);
    // At 1000 exactly 10 s have passed since 990, which is not yet enough; at 1000.5 the interval
    // is exceeded.
    EXPECT_FALSE(CM::checkTimeInterval(990, 10));
    clock->advance(0.5);
    EXPECT_TRUE(CM::checkTimeInterval(990, 10));
    Clock::set(std::make_shared<SystemClock>());
}
