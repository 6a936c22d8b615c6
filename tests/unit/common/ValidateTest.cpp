/*
 * Pins down the input checks and small helpers of CommonMethods by comparing exact results, down
 * to the message text of a refusal. checkParaType and checkPath answer with a [code, message]
 * pair, 200 or 400; the yes/no checks give a bool, and getChecksumData and getRandomForLinux give
 * an empty optional when they cannot deliver. The functions are called statically, with literals
 * or a table of cases. The log throttle test is the exception in state: it puts a fake clock into
 * the shared Clock and has to put a system clock back at its end. The checksum test needs real
 * files and so runs on the TempRoot fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempRoot.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/time/Clock.h"

using CM = CommonMethods;
using T = Json::value_t;

TEST(CommonValidate, CheckParaType) {
    // Each entry is name, value, accepted JSON types and the type name for the message. Rate shows
    // that a whole number passes where a float is asked for.
    EXPECT_EQ(CM::checkParaType(std::vector<CM::ParaType>{{"Path", "x", {T::string}, "string"},
                                                          {"Port", 22, {T::number_integer}, "int"},
                                                          {"Rate", 1, {T::number_float}, "float"}}),
              Json::array({200, "Check type of parameters successfully."}));
    // Port and User are both of the wrong type, but the answer names Port alone: the first bad
    // entry in list order decides the message.
    EXPECT_EQ(CM::checkParaType(std::vector<CM::ParaType>{{"Path", "x", {T::string}, "string"},
                                                          {"Port", "22", {T::number_integer}, "int"},
                                                          {"User", 5, {T::string}, "string"}}),
              Json::array({400, "Port is invalid because its type is not int."}));
    // A missing value is not of the type either.
    EXPECT_EQ(CM::checkParaType(std::vector<CM::ParaType>{{"User", nullptr, {T::string}, "string"}}),
              Json::array({400, "User is invalid because its type is not string."}));
    // The same check takes a JSON object of name to [value, type name, label]. The label, not the
    // type name, goes into the message: "boolean", not "bool". The number 1 does not pass as a
    // bool.
    EXPECT_EQ(CM::checkParaType(Json::parse(R"({"Enable": [1, "bool", "boolean"]})")),
              Json::array({400, "Enable is invalid because its type is not boolean."}));
    // The middle element may also be a list of type names; 1.5 passes because one of "int" and
    // "float" fits.
    EXPECT_EQ(CM::checkParaType(Json::parse(R"({"Enable": [true, "bool", "boolean"], "N": [1.5, ["int", "float"], "number"]})")),
              Json::array({200, "Check type of parameters successfully."}));
}

TEST(CommonValidate, CheckPathTable) {
    const std::string re = "/[A-Za-z0-9_/.-]*";
    // An empty maxLen means no length limit and an empty reg means no pattern. The checks that
    // remain, such as type and parent components, still apply then.
    struct Case {
        Json path;
        std::optional<long long> maxLen;
        std::optional<std::string> reg;
        Json out;
    };
    // The rows also fix which refusal wins. An empty path is reported as empty although the
    // pattern would refuse it too, and "/var/log/abcdef", 15 characters against a limit of 10, is
    // reported as too long. Only a whole ".." component is refused, so "/tmp/..x/a.b" passes. A
    // pattern that does not compile, "([", refuses the path instead of throwing.
    const Case cases[] = {
        {5, std::nullopt, std::nullopt, Json::array({400, "LogPath is invalid because its type is not string."})},
        {"", 10, re, Json::array({400, "LogPath can not be empty."})},
        {"/var/log/abcdef", 10, re, Json::array({400, "LogPath can not be longer than 10."})},
        {"/tmp/x", 10, re, Json::array({200, "Path is valid."})},
        {"/tmp/x", std::nullopt, std::nullopt, Json::array({200, "Path is valid."})},
        {"tmp/x", std::nullopt, re, Json::array({400, "LogPath:tmp/x is invalid."})},
        // The whole text must match: no prefix match, no match on a later line.
        {"/tmp/x;rm", std::nullopt, re, Json::array({400, "LogPath:/tmp/x;rm is invalid."})},
        {"/tmp/x\n", std::nullopt, re, Json::array({400, "LogPath:/tmp/x\n is invalid."})},
        {"bad\n/tmp", std::nullopt, re, Json::array({400, "LogPath:bad\n/tmp is invalid."})},
        // Parent components and control characters are refused.
        {"/tmp/../etc", std::nullopt, re, Json::array({400, "LogPath:/tmp/../etc is invalid."})},
        {"..", std::nullopt, std::nullopt, Json::array({400, "LogPath:.. is invalid."})},
        {"/tmp/a\tb", std::nullopt, std::nullopt, Json::array({400, "LogPath:/tmp/a\tb is invalid."})},
        {"/tmp/..x/a.b", std::nullopt, re, Json::array({200, "Path is valid."})},
        {"/tmp/x", std::nullopt, std::string("(["), Json::array({400, "LogPath:/tmp/x is invalid."})},
    };
    for (const auto& c : cases) EXPECT_EQ(CM::checkPath(c.path, c.maxLen, c.reg), c.out) << c.path.dump();
}

TEST(CommonValidate, UserPortScope) {
    // The longest password accepted has 32 characters, so these two lie on either side of the
    // limit.
    const std::string p32(32, 'p'), p33(33, 'p');
    EXPECT_TRUE(CM::checkUserInfo("u", p32));
    EXPECT_FALSE(CM::checkUserInfo("", "pw"));
    EXPECT_FALSE(CM::checkUserInfo("u", ""));
    EXPECT_FALSE(CM::checkUserInfo("u", p33));
    EXPECT_FALSE(CM::checkUserInfo(nullptr, "pw"));
    EXPECT_TRUE(CM::checkUserInfo("\xc3\xa9", "pw"));  // one character

    // Ports run from 1 to 65535, as numbers or as digit strings; a leading zero as in "08090" does
    // no harm.
    for (const Json& ok : {Json(1), Json(65535), Json("22"), Json("08090")}) EXPECT_TRUE(CM::checkServerPort(ok)) << ok;
    // Strings get no trimming and may hold digits only. A bool and a float are refused by type,
    // even though 22.0 is a whole number.
    for (const Json& bad : {Json(0), Json(65536), Json(-1), Json("-1"), Json(" 22"), Json("22a"), Json(true), Json(22.0), Json(nullptr)})
        EXPECT_FALSE(CM::checkServerPort(bad)) << bad;

    EXPECT_TRUE(CM::checkInputValueScope(5, 0, 10));
    // Both bounds belong to the range, so 0 passes for 0 to 0.
    EXPECT_TRUE(CM::checkInputValueScope(0, 0, 0));
    EXPECT_FALSE(CM::checkInputValueScope(11, 0, 10));
    // A negative value is refused even where the range would admit it: -1 lies between -5 and 10.
    EXPECT_FALSE(CM::checkInputValueScope(-1, -5, 10));
    EXPECT_FALSE(CM::checkInputValueScope(5.0, 0, 10));
    EXPECT_FALSE(CM::checkInputValueScope("5", 0, 10));
}

TEST(CommonValidate, IsLegalOfInputParamMatchesWholeText) {
    struct Case {
        const char* re;
        const char* in;
        bool ok;
    };
    const Case cases[] = {
        {"^[a-z]+$", "abc", true},
        {"[a-z]+", "abc", true},
        {"[a-z]+", "abc1", false},       // no prefix match
        {"[a-z]+", "1abc", false},       // no search
        {"^[a-z]+$", "abc\n", false},    // no "$" before a final newline
        {"^[a-z]+$", "1;\nabc", false},  // no line-wise "^"/"$"
        {"^[a-z]+$", "abc\n1;", false},
        {"([", "abc", false},            // a bad pattern is refused
    };
    for (const auto& c : cases) EXPECT_EQ(CM::isLegalOfInputParam(c.re, c.in), c.ok) << c.re << " / " << c.in;
}

TEST(CommonValidate, GenerateETagIsStableAndDistinct) {
    const std::string a = CM::generateETag("abc");
    // The tag is 16 hex digits, the tail of a longer digest.
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a, CM::generateETag("abc"));
    // sha256("'abc'") ends with these digits.
    EXPECT_EQ(a, "482bdf723dd3edb5");
    // The quotes around a string are part of the hashed text, which keeps the boolean apart from
    // the string that spells it.
    EXPECT_NE(CM::generateETag(true), CM::generateETag("True"));
    EXPECT_NE(CM::generateETag(Json::parse(R"({"a": 1})")), CM::generateETag(Json::parse(R"({"a": 2})")));
}

TEST(CommonValidate, IsNeedWriteLogUsesTheClock) {
    auto clock = std::make_shared<FakeClock>(1000.0);
    Clock::set(clock);
    std::map<std::string, double> rec;
    // A key without a record may be logged at once, and the call stores the time, 1000, under it.
    EXPECT_TRUE(CM::isNeedWriteLog("m", rec));
    EXPECT_FALSE(CM::isNeedWriteLog("m", rec));
    clock->advance(3599);
    EXPECT_FALSE(CM::isNeedWriteLog("m", rec));
    // A suppressed call leaves the stored time alone. If it moved the time on, a message repeated
    // often enough would never be logged again.
    EXPECT_EQ(rec["m"], 1000.0);
    // Now 3600 s have passed since 1000, which is the default interval; at 3599 it was still too
    // early.
    clock->advance(1);
    EXPECT_TRUE(CM::isNeedWriteLog("m", rec));
    clock->setNow(4000.0);  // the clock went back: still suppressed
    EXPECT_FALSE(CM::isNeedWriteLog("m", rec));
    // Keys are throttled separately: "other" is new to the map, so it passes whatever happened to
    // "m".
    EXPECT_TRUE(CM::isNeedWriteLog("other", rec, 10));
    // The clock is shared by the whole process, so the fake one must not outlive this test.
    Clock::set(std::make_shared<SystemClock>());
}

TEST(CommonValidate, RandomBytes) {
    auto r = CM::getRandomForLinux(32);
    ASSERT_TRUE(r);
    // Each byte becomes two hex digits: 32 bytes give 64.
    EXPECT_EQ(r->size(), 64u);
    EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*r, *CM::getRandomForLinux(32));
    // Zero bytes is a valid request with an empty result, unlike the refusals below, which give no
    // value.
    EXPECT_EQ(CM::getRandomForLinux(0), std::optional<std::string>(""));
    EXPECT_FALSE(CM::getRandomForLinux(nullptr));
    EXPECT_FALSE(CM::getRandomForLinux("8"));
    EXPECT_FALSE(CM::getRandomForLinux(1.5));
    EXPECT_FALSE(CM::getRandomForLinux(-1));
}

class CommonFiles : public TempRoot {};

TEST_F(CommonFiles, ChecksumAndRemove) {
    write("f.txt", "abc");
    EXPECT_EQ(CM::getChecksumData(path("f.txt"), "SHA256"),
              std::optional<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The digest name is matched without regard to case: "SHA256" above, "md5" here.
    EXPECT_EQ(CM::getChecksumData(path("f.txt"), "md5"), std::optional<std::string>("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_FALSE(CM::getChecksumData(path("f.txt"), "nosuchdigest"));
    EXPECT_FALSE(CM::getChecksumData(path("missing"), "sha256"));
    EXPECT_FALSE(CM::getChecksumData(path("config"), "sha256"));
    // Bigger than one block.
    write("big", std::string(20000, 'x'));
    EXPECT_TRUE(CM::getChecksumData(path("big"), "sha256"));

    CM::removeFile(path("f.txt"));
    struct stat st {};
    EXPECT_NE(::stat(path("f.txt").c_str(), &st), 0);
    CM::removeFile(path("f.txt"));  // missing: nothing happens
}

TEST(CommonValidate, StorelibLockIsOneLock) {
    // Callers exclude one another only if each call returns the same mutex, hence the comparison
    // of addresses.
    EXPECT_EQ(&CM::getStorelibInitLock(), &CM::getStorelibInitLock());
    std::lock_guard<std::mutex> lock(CM::getStorelibInitLock());
}
