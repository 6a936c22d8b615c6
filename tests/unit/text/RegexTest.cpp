/*
 * Checks that text::Regex follows the rules of Python's re module for matching, groups, findall,
 * sub, split and escape, largely through tables. Compiling a pattern throws on bad syntax, while
 * matching answers with an optional or a list. The later tests deal with robustness: invalid
 * UTF-8, very long subjects, runaway backtracking, and one object used by several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/common/text/Regex.h"

using text::Regex;
using Strings = std::vector<std::string>;

TEST(Regex, MatchSearchFullmatch) {
    struct Case {
        const char* pattern;
        int flags;
        const char* subject;
        // match must begin at the start of the text, search may begin anywhere, and fullmatch must
        // also reach the very end. In the last row the name bdf refers back to what the group
        // captured, so 0000:00 has to appear twice in a row.
        bool match, search, full;
    } cases[] = {
        {"a", Regex::NONE, "ab", true, true, false},
        {"b", Regex::NONE, "ab", false, true, false},
        {"a|ab", Regex::NONE, "ab", true, true, true},  // fullmatch tries the longer branch
        {"abc$", Regex::NONE, "abc\n", true, true, false},  // $ before a final newline
        {"abc$", Regex::NONE, "abc\n\n", false, false, false},
        {"abc\\Z", Regex::NONE, "abc\n", false, false, false},  // \Z is the very end
        {"abc\\Z", Regex::NONE, "abc", true, true, true},
        {"^b$", Regex::MULTILINE, "a\nb\nc", false, true, false},
        {"A.C", Regex::ICASE | Regex::DOTALL, "a\nc", true, true, true},
        {"a.c", Regex::NONE, "a\nc", false, false, false},
        {"\\w+", Regex::NONE, "héllo", true, true, true},  // Unicode word characters
        {"\\u00e9", Regex::NONE, "é", true, true, true},
        {"x{,2}y", Regex::NONE, "xxy", true, true, true},
        {"(?P<bdf>[0-9a-f]{4}:[0-9a-f]{2})(?P=bdf)", Regex::NONE, "0000:000000:00", true, true, true},
    };
    for (const auto& c : cases) {
        Regex re(c.pattern, c.flags);
        EXPECT_EQ(re.match(c.subject).has_value(), c.match) << c.pattern << " / " << c.subject;
        EXPECT_EQ(re.search(c.subject).has_value(), c.search) << c.pattern << " / " << c.subject;
        EXPECT_EQ(re.fullmatch(c.subject).has_value(), c.full) << c.pattern << " / " << c.subject;
    }
}

TEST(Regex, GroupsAndOffsets) {
    Regex re(R"((\d+)?x(?P<tail>y)?)");
    auto m = re.search("ab x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 3u);
    EXPECT_EQ(m->end, 4u);
    ASSERT_EQ(m->groups.size(), 3u);
    // groups tells a group that took no part from one that matched nothing; group() returns empty
    // text for both, and also for a number that does not exist, such as 7.
    EXPECT_FALSE(m->groups[1].has_value());
    EXPECT_EQ(m->starts[1], std::string::npos);
    EXPECT_EQ(m->group(1), "");
    EXPECT_EQ(m->group(7), "");
    EXPECT_EQ(re.groupCount(), 2u);
    EXPECT_EQ(re.groupIndex("tail"), 2);
    EXPECT_EQ(re.groupIndex("none"), -1);

    auto m2 = re.match("12xy");
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->group(0), "12xy");
    EXPECT_EQ(m2->group(1), "12");
    // Offsets are counted from the start of the subject: in "12xy" the tail y runs from 3 to 4.
    EXPECT_EQ(m2->starts[2], 3u);
    EXPECT_EQ(m2->ends[2], 4u);

    // A start position anchors match there; ^ still means the text start.
    EXPECT_TRUE(Regex("b").match("ab", 1));
    EXPECT_FALSE(Regex("^b").search("ab", 1));
    // A start position past the end gives no match and no exception.
    EXPECT_FALSE(Regex("b").search("ab", 5));
}

TEST(Regex, Findall) {
    struct Case {
        const char* pattern;
        int flags;
        const char* subject;
        // Without groups the whole match is returned, with one or more groups just the first.
        // Empty matches count, even right after a longer one: x{,2} on "xxxa" gives xx, x, then
        // one empty match before the a and one at the end. \s also covers the separators 1C to 1F
        // and the no-break space.
        Strings want;
    } cases[] = {
        {"\\d+", Regex::NONE, "a1 b22 c333", {"1", "22", "333"}},
        {"(\\d+)-\\d+", Regex::NONE, "1-2 3-4", {"1", "3"}},
        {"(\\d+)-(\\d+)", Regex::NONE, "1-2 3-4", {"1", "3"}},  // several groups: group 1
        {"", Regex::NONE, "ab", {"", "", ""}},
        {"\\s*", Regex::NONE, "a b", {"", " ", "", ""}},
        {"x{,2}", Regex::NONE, "xxxa", {"xx", "x", "", ""}},
        {"\\d+$", Regex::NONE, "12\n34\n", {"34"}},
        {"\\d+$", Regex::MULTILINE, "12\n34\n", {"12", "34"}},
        {"\\d+\\Z", Regex::NONE, "12\n34\n", {}},
        {"[a-z]+", Regex::ICASE, "ABC def", {"ABC", "def"}},
        {"^", Regex::MULTILINE, "a\nb\n", {"", "", ""}},  // ^ also after a final newline
        {"\\s", Regex::NONE, "a\x1c" "b\x1f" "c\u00a0d e", {"\x1c", "\x1f", "\u00a0", " "}},
        {"[\\s,]+", Regex::NONE, "a,\x1d" "b", {",\x1d"}},
        {"\\S+", Regex::NONE, "a\x1e" "b", {"a", "b"}},
        {"\\w+", Regex::NONE, "héllo wörld", {"héllo", "wörld"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, c.flags).findall(c.subject), c.want) << c.pattern;
    auto all = Regex("(\\d)(\\w)").finditer("1a 2b");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].group(2), "b");
    // The second match, 2b, starts after "1a ".
    EXPECT_EQ(all[1].start, 3u);
}

TEST(Regex, Sub) {
    struct Case {
        const char* pattern;
        const char* repl;
        const char* subject;
        // 0 replaces every match, another number sets the limit: 2 turns "aaa" into "--a". In the
        // first row the x in "abxd" is replaced and the empty match right after it as well, which
        // gives the double dash. $ matches both before the final newline and at the end.
        // \g<n>\g<0> doubles the digit, so 1 becomes 11.
        int count;
        const char* want;
    } cases[] = {
        {"x*", "-", "abxd", 0, "-a-b--d-"},
        {"", "-", "abc", 0, "-a-b-c-"},
        {"$", "E", "ab\n", 0, "abE\nE"},
        {R"((\w+)@(\w+))", R"(\2 at \1)", "joe@host x@y", 0, "host at joe y at x"},
        {R"((?P<n>\d))", R"(<\g<n>\g<0>>)", "a1b2", 0, "a<11>b<22>"},
        {R"((a)|b)", R"([\1])", "ab", 0, "[a][]"},
        {"a", "-", "aaa", 2, "--a"},
        {"a", R"(\n\\\t\.)", "bab", 0, "b\n\\\t\\.b"},
        {"a", "\\101", "a", 0, "A"},
        {"\\.", "_", "0000:00:1f.2", 0, "0000:00:1f_2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.subject, c.count), c.want) << c.pattern;
    // Bad templates throw instead of being copied as text: an unknown letter escape, a group that
    // the pattern lacks, an unfinished \g< and a lone backslash at the end.
    for (const char* bad : {"\\q", "\\3", "\\g<9>", "\\g<nope>", "\\g<", "x\\"})
        EXPECT_THROW(Regex("(a)(b)").sub(bad, "ab"), std::invalid_argument) << bad;
}

TEST(Regex, Split) {
    struct Case {
        const char* pattern;
        const char* subject;
        // 0 means no limit. Captured groups are put into the result between the pieces, and a
        // group that took no part adds an empty string: splitting "xaybz" gives x, a, empty, y,
        // empty, b, z.
        int maxSplit;
        Strings want;
    } cases[] = {
        {"x*", "axbc", 0, {"", "a", "", "b", "c", ""}},
        {"(,)", "a,b,c", 1, {"a", ",", "b,c"}},
        {"\\s+", " a b ", 0, {"", "a", "b", ""}},
        {"\\b", "a b", 0, {"", "a", " ", "b", ""}},
        {"(a)|(b)", "xaybz", 0, {"x", "a", "", "y", "", "b", "z"}},
        {",", "", 0, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).split(c.subject, c.maxSplit), c.want) << c.pattern;
}

TEST(Regex, EscapeMatchesLiterally) {
    EXPECT_EQ(Regex::escape("0000:00:1f.2"), "0000:00:1f\\.2");
    EXPECT_EQ(Regex::escape("a b-c#~&"), "a\\ b\\-c\\#\\~\\&");
    const std::string nasty = "eth0.100 (x)[y]{z}?*+|^$\\\t\n#&~-é";
    Regex re(Regex::escape(nasty));
    EXPECT_TRUE(re.fullmatch(nasty));
    // Without escaping, the dot would match the x and the wrong address would be found.
    EXPECT_FALSE(Regex(Regex::escape("0000:00:1f.2")).search("0000:00:1fx2"));
}

TEST(Regex, BadPatternThrows) {
    // Syntax errors surface in the constructor, so a Regex that exists can be used without a
    // further check.
    for (const char* bad : {"(", "[a", "a{2,1}", "\\u12", "(?P<x>a)(?P<x>b)", "\xff"})
        EXPECT_THROW(Regex{bad}, std::invalid_argument) << bad;
}

TEST(Regex, InvalidUtf8SubjectNeverCrashes) {
    const std::string s = "a\xff" "b\xe2\x82 c\xc0";
    // Invalid bytes are no word characters, so they separate the letters here.
    EXPECT_EQ(Regex("\\w+").findall(s), (Strings{"a", "b", "c"}));
    auto m = Regex("b").search(s);
    ASSERT_TRUE(m);
    // The offset refers to the original bytes: a, FF, b puts b at 2. Had FF been replaced by the
    // three bytes of U+FFFD, it would be 4.
    EXPECT_EQ(m->start, 2u);
    EXPECT_EQ(Regex("\\s").split(s).size(), 2u);
    EXPECT_FALSE(Regex("a.b").search(s));
    // With nothing to replace, the subject comes back byte for byte, broken sequences included.
    EXPECT_EQ(Regex("x").sub("y", s), s);
}

TEST(Regex, LongInputDoesNotExhaustStack) {
    std::string big;
    big.reserve(1 << 20);
    while (big.size() < (1u << 20)) big += "ab";
    // The group repeats once per character, about a million times, which would overflow the stack
    // if each round took a call frame.
    Regex alt("(a|b)*c");
    EXPECT_TRUE(alt.search(big + "c"));
    EXPECT_TRUE(Regex("(?:a|b)+").fullmatch(big));
    // A match takes three characters, bab, and the next can begin only at the b after the
    // following a. That makes one match for every four characters.
    EXPECT_EQ(Regex("ba{1,3}b").findall(big).size(), big.size() / 4);
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "Port " + std::to_string(i) + ": up\n";
    EXPECT_EQ(Regex("^Port (\\d+): up$", Regex::MULTILINE).findall(lines).size(), 20000u);
}

TEST(Regex, RunawayPatternFailsCleanly) {
    // Exponential backtracking: stopped by the match limit, reported as no
    // match. Without the limit this would run for hours.
    Regex re("^(a+)+$");
    // The nested repeats can divide the run of a's in a number of ways that doubles with each a,
    // and the final ! makes all of them fail.
    std::string s = std::string(60, 'a') + "!";
    EXPECT_FALSE(re.search(s));
    EXPECT_FALSE(re.match(s));
    // The same pattern still succeeds when the first attempt fits, so the limit stops the search
    // and not the pattern as such.
    EXPECT_TRUE(re.fullmatch(std::string(60, 'a')));
}

TEST(Regex, SharedAcrossThreadsAndMovable) {
    Regex re("(\\d+)");
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            // Each thread searches for numbers of its own range, t * 1000 + i, so a result mixed
            // up between threads would show as a wrong group.
            for (int i = 0; i < 500; ++i)
                if (re.search("x" + std::to_string(t * 1000 + i))->group(1) != std::to_string(t * 1000 + i))
                    ++bad;
        });
    // All threads must be done before the counter is read and before re is moved from.
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    Regex moved = std::move(re);
    EXPECT_TRUE(moved.search("7"));
}
