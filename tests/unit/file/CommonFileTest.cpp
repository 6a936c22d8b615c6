/*
 * Runs CommonFile, JsonFile and XmlFile against real files and checks what they leave on disk:
 * content, permission bits and directory entries. GoogleTest builds a new fixture for each test,
 * so no test sees another's files. Inside a test the steps often share one path and their order
 * matters, since a later expectation builds on what earlier calls left there. Stored results are
 * mostly read back with plain helpers, so a fault in a loader cannot hide one in a writer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/XmlFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
protected:
    TempDir tmp_{"olvu_file"};
    // Members are initialised in the order they are declared, so tmp_ has to stay above dir_.
    fs::path dir_ = tmp_.dir();
};

}  // namespace

TEST_F(FileTest, StoreTextsListsAndOtherData) {
    fs::path f = dir_ / "a.txt";
    EXPECT_TRUE(CommonFile::store(f.string(), std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(readFile(f), "ab");
    EXPECT_EQ(modeOf(f), 0640u);
    // With true as third argument the text goes behind the present content: "ab" and "c" give
    // "abc". Without it the content is replaced, as the next store shows.
    EXPECT_TRUE(CommonFile::store(f.string(), "c", true));
    EXPECT_EQ(readFile(f), "abc");
    EXPECT_TRUE(CommonFile::store(f.string(), Json::array({"x", "y"})));
    EXPECT_EQ(readFile(f), "xy");
    // A number is neither text nor a list and gives false, yet the earlier "xy" is gone by then:
    // false does not mean the file was left alone.
    EXPECT_FALSE(CommonFile::store(f.string(), Json(5)));
    EXPECT_EQ(readFile(f), "");
    EXPECT_THROW(CommonFile::store((dir_ / "no" / "such").string(), "x"), std::runtime_error);
}

TEST_F(FileTest, LoadWithOffsetAndSize) {
    fs::path f = dir_ / "t.txt";
    writeFile(f, "abcdefgh");
    EXPECT_EQ(CommonFile::load(f.string()), "abcdefgh");
    EXPECT_EQ(CommonFile::load(f.string(), false, 2, 4), "cdef");
    // A size past the end is cut to what is there: from offset 6 of 8 characters only "gh"
    // remains.
    EXPECT_EQ(CommonFile::load(f.string(), false, 6, 10), "gh");
    EXPECT_EQ(CommonFile::load(f.string(), false, -1, 2), std::nullopt);
    EXPECT_EQ(CommonFile::load((dir_ / "missing").string()), std::nullopt);
    // The literal is split because a hex escape takes every hex digit after it, and b, c and d are
    // hex digits.
    writeFile(f, "\xc3\xa4" "bcd");  // a-umlaut, then bcd
    EXPECT_EQ(CommonFile::load(f.string(), false, 1, 2), "bc");
    // With true, offset and size count bytes, so offset 1 lands inside the two-byte character.
    // With false they count characters, and offset 1 is the "b".
    EXPECT_EQ(CommonFile::load(f.string(), true, 1, 2), "\xa4" "b");
    EXPECT_THROW(CommonFile::load(dir_.string()), std::runtime_error);
}

TEST_F(FileTest, LoadFirstLine) {
    fs::path f = dir_ / "l.txt";
    writeFile(f, "first\r\nsecond\n");
    EXPECT_EQ(CommonFile::loadFirstLine(f.string()), "first");
    writeFile(f, "only");
    EXPECT_EQ(CommonFile::loadFirstLine(f.string()), "only");
    EXPECT_EQ(CommonFile::loadFirstLine((dir_ / "missing").string()), std::nullopt);
}

TEST_F(FileTest, SedFileItemTreatsNamesAsText) {
    fs::path f = dir_ / "ifcfg";
    // Lines holding one of the names are dropped whatever their case, and blank lines go with
    // them. Names are not patterns: "a.c" leaves "abc" alone, and "(x", which would be a broken
    // regular expression, simply matches its line.
    struct Case {
        std::string before;
        std::vector<std::string> names;
        std::optional<std::string> info;
        // Matters in these cases only when names is empty: "k=1\n" plus "m=3\n" keeps both lines
        // with true, but only "m=3\n" with false. When names are given, info is added at the end
        // either way, even if no line matched.
        bool append;
        std::string after;
    } cases[] = {
        {"ETH0 up\n\neth1 up\n", {"eth0"}, std::nullopt, false, "eth1 up\n"},
        {"ETH0 up\n\neth1 up\n", {"eth0"}, "x", true, "eth1 up\nx"},
        {"abc\na.c\n(x y\nlast", {"a.c", "(x"}, std::nullopt, false, "abc\nlast"},
        {"k=1\nj=2\n", {"zzz"}, "m=3\n", false, "k=1\nj=2\nm=3\n"},
        {"k=1\n", {}, "m=3\n", true, "k=1\nm=3\n"},
        {"k=1\n", {}, "m=3\n", false, "m=3\n"},
    };
    for (const auto& c : cases) {
        writeFile(f, c.before);
        EXPECT_TRUE(CommonFile::sedFileItem(f.string(), c.names, c.info, c.append));
        EXPECT_EQ(readFile(f), c.after) << c.before;
    }
    fs::path fresh = dir_ / "fresh";
    EXPECT_TRUE(CommonFile::sedFileItem(fresh.string(), {"a"}, "new\n", true));
    EXPECT_EQ(readFile(fresh), "new\n");
}

TEST_F(FileTest, CutFileKeepsTheTail) {
    fs::path f = dir_ / "big.log";
    writeFile(f, "0123456789");
    EXPECT_TRUE(CommonFile::cutFile(f.string(), 4));
    EXPECT_EQ(readFile(f), "456789");
    EXPECT_EQ(modeOf(f), 0600u);
    // The count is in characters, not bytes: cutting 2 removes two umlauts of two bytes each and
    // leaves "xyz". A byte count would have left the second umlaut.
    writeFile(f, "\xc3\xa4\xc3\xb6xyz");
    EXPECT_TRUE(CommonFile::cutFile(f.string(), 2));
    EXPECT_EQ(readFile(f), "xyz");
    EXPECT_TRUE(CommonFile::cutFile(f.string(), 100));
    EXPECT_EQ(readFile(f), "");
    EXPECT_FALSE(CommonFile::cutFile((dir_ / "missing").string(), 1));
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "big.log";
    EXPECT_EQ(entries, 0u);  // no temporary or backup file stays
}

TEST_F(FileTest, CutFileFailureKeepsContent) {
    if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind root";
    fs::path sub = dir_ / "ro";
    fs::create_directory(sub);
    writeFile(sub / "x.log", "keep me");
    // Without write permission on the directory no file can be created or renamed in it, so the
    // cut has to fail before it touches the old content.
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(CommonFile::cutFile((sub / "x.log").string(), 3));
    EXPECT_EQ(readFile(sub / "x.log"), "keep me");
}

TEST_F(FileTest, DeleteAndRemove) {
    fs::path f = dir_ / "ro.txt";
    writeFile(f, "x");
    fs::permissions(f, fs::perms::owner_read);
    CommonFile::deleteFile(f.string());
    EXPECT_FALSE(fs::exists(f));
    CommonFile::deleteFile(f.string());  // missing: nothing

    fs::path target = dir_ / "target.txt";
    writeFile(target, "t");
    // Changing permissions through a link would change its target, so the target's mode is
    // compared as well as its text.
    unsigned targetMode = modeOf(target);
    fs::create_symlink(target, dir_ / "link");
    CommonFile::deleteFile((dir_ / "link").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
    EXPECT_EQ(readFile(target), "t");
    EXPECT_EQ(modeOf(target), targetMode);  // untouched

    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "a" / "b");
    writeFile(tree / "a" / "b" / "f", "1");
    fs::permissions(tree / "a" / "b" / "f", fs::perms::owner_read);
    // Entries of a directory without write permission cannot be unlinked by an ordinary user, so
    // removeDir has to cope with the modes on its way down. The link below leads out of the tree
    // and must be removed without being followed.
    fs::permissions(tree / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_symlink(target, tree / "a" / "l");
    CommonFile::removeDir(tree.string());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(target));

    // deleteDir accepts an absent or empty path, while removeDir throws for an absent one.
    CommonFile::deleteDir((dir_ / "absent").string());
    CommonFile::deleteDir("");
    fs::create_directories(dir_ / "d" / "e");
    CommonFile::deleteDir((dir_ / "d").string());
    EXPECT_FALSE(fs::exists(dir_ / "d"));
    EXPECT_THROW(CommonFile::removeDir((dir_ / "absent").string()), std::runtime_error);
}

TEST_F(FileTest, CopyCreateAndEmptyDir) {
    fs::path a = dir_ / "a", b = dir_ / "b";
    writeFile(a, "content");
    fs::permissions(a, fs::perms::owner_read);
    CommonFile::copyFile(a.string(), b.string());
    EXPECT_EQ(readFile(b), "content");
    // The copy does not inherit the read-only mode of its source.
    EXPECT_EQ(modeOf(b), 0640u);
    EXPECT_THROW(CommonFile::copyFile((dir_ / "missing").string(), b.string()), std::runtime_error);

    fs::path c = dir_ / "taskConf.json";
    CommonFile::createFileWithMode(c.string(), 0640);
    EXPECT_EQ(modeOf(c), 0640u);
    writeFile(c, "{}");
    // For a file that exists, the call changes neither content nor mode: 0640 stays although 0600
    // is asked for.
    CommonFile::createFileWithMode(c.string(), 0600);
    EXPECT_EQ(readFile(c), "{}");
    EXPECT_EQ(modeOf(c), 0640u);

    fs::create_directories(dir_ / "e" / "sub" / "deeper");
    // Nested directories alone still count as empty; one file at any depth, even of zero length,
    // does not.
    EXPECT_TRUE(CommonFile::isEmptyDir((dir_ / "e").string()));
    writeFile(dir_ / "e" / "sub" / "f", "");
    EXPECT_FALSE(CommonFile::isEmptyDir((dir_ / "e").string()));
    EXPECT_FALSE(CommonFile::isEmptyDir(a.string()));
    EXPECT_FALSE(CommonFile::isEmptyDir((dir_ / "none").string()));
}

TEST_F(FileTest, JsonStoreAndLoad) {
    fs::path f = dir_ / "x.json";
    Json v = Json::parse(R"({"b": [1, 2.5], "a": "\u00e9", "c": {}})");
    EXPECT_TRUE(JsonFile::store(f.string(), v));
    EXPECT_EQ(readFile(f), "{\"b\": [1, 2.5], \"a\": \"\\u00e9\", \"c\": {}}");
    // The third argument sorts the keys; otherwise they keep their insertion order. The fourth is
    // the indent width.
    EXPECT_TRUE(JsonFile::store(f.string(), v, true));
    EXPECT_EQ(readFile(f), "{\"a\": \"\\u00e9\", \"b\": [1, 2.5], \"c\": {}}");
    EXPECT_TRUE(JsonFile::store(f.string(), v, false, 2));
    EXPECT_EQ(readFile(f), "{\n  \"b\": [\n    1,\n    2.5\n  ],\n  \"a\": \"\\u00e9\",\n  \"c\": {}\n}");
    EXPECT_EQ(JsonFile::load(f.string()), v);
    EXPECT_EQ(JsonFile::load((dir_ / "missing").string()), std::nullopt);
    // load tells a missing file apart by nullopt, whereas loadFile gives an empty object for a
    // missing file and for a missing key. Malformed text throws in both.
    EXPECT_EQ(JsonFile::loadFile((dir_ / "missing").string()), Json::object());
    EXPECT_EQ(JsonFile::loadFile(f.string(), "b"), Json::parse("[1, 2.5]"));
    EXPECT_EQ(JsonFile::loadFile(f.string(), "zz"), Json::object());
    writeFile(f, "{bad");
    EXPECT_THROW(JsonFile::load(f.string()), std::runtime_error);
    EXPECT_THROW(JsonFile::loadFile(f.string()), std::runtime_error);
}

TEST_F(FileTest, JsonStoreOfUnwritableDataKeepsTheFile) {
    fs::path f = dir_ / "keep.json";
    writeFile(f, "{\"old\": 1}");
    // Neither binary values nor invalid UTF-8 can be written as JSON, so serialising must succeed
    // before the file is replaced.
    Json bad = Json::binary({1, 2, 3});
    EXPECT_ANY_THROW(JsonFile::store(f.string(), Json::object({{"k", bad}})));
    EXPECT_EQ(readFile(f), "{\"old\": 1}");
    EXPECT_ANY_THROW(JsonFile::store(f.string(), Json::array({"ok", std::string("\xff\xfe")})));
    EXPECT_EQ(readFile(f), "{\"old\": 1}");
    EXPECT_ANY_THROW(JsonFile::storeFile(f.string(), Json(std::string("\xc3")), "k"));
    EXPECT_EQ(readFile(f), "{\"old\": 1}");
}

TEST_F(FileTest, JsonStoreFileReplacesOneMember) {
    fs::path f = dir_ / "disk_abnormal_record";
    EXPECT_TRUE(JsonFile::storeFile(f.string(), Json::object({{"sda", 1}}), "SlowDisk"));
    EXPECT_EQ(modeOf(f), 0640u);
    EXPECT_TRUE(JsonFile::storeFile(f.string(), Json::array({"sdb"}), "IOException"));
    EXPECT_EQ(readFile(f), "{\"SlowDisk\": {\"sda\": 1}, \"IOException\": [\"sdb\"]}\n");
    // A replaced member moves to the end, so SlowDisk now follows IOException.
    EXPECT_TRUE(JsonFile::storeFile(f.string(), Json::object({{"sdc", 2}}), "SlowDisk"));
    EXPECT_EQ(readFile(f), "{\"IOException\": [\"sdb\"], \"SlowDisk\": {\"sdc\": 2}}\n");
    // An empty value, including 0 and false, removes the member. The first round does so; the
    // later ones find it absent and still return true.
    for (const Json& empty : {Json(), Json::object(), Json::array(), Json(""), Json(0), Json(false)}) {
        EXPECT_TRUE(JsonFile::storeFile(f.string(), empty, "SlowDisk"));
        EXPECT_EQ(readFile(f), "{\"IOException\": [\"sdb\"]}\n");
    }
    writeFile(f, "[not an object");
    EXPECT_THROW(JsonFile::storeFile(f.string(), Json(1), "k"), std::runtime_error);
    EXPECT_EQ(readFile(f), "[not an object");
}

TEST_F(FileTest, XmlLookup) {
    fs::path f = dir_ / "a.xml";
    writeFile(f, "<?xml version=\"1.0\"?><item><item><name>A&amp;B</name></item><list><item><name/></item></list>"
                 "<other/></item>");
    auto items = XmlFile::getRootList(f.string(), "item");
    ASSERT_EQ(items.size(), 2u);  // the root itself is not below the root
    EXPECT_EQ(XmlFile::getNodeValueByName(items[0], "name"), "A&B");
    // An empty element and a missing one both give "", so a caller cannot tell them apart.
    EXPECT_EQ(XmlFile::getNodeValueByName(items[1], "name"), "");
    EXPECT_EQ(XmlFile::getNodeValueByName(items[1], "missing"), "");
    EXPECT_TRUE(XmlFile::getRootList((dir_ / "missing.xml").string(), "item").empty());
}

TEST_F(FileTest, XmlRefusesEntitiesAndMalformedDocuments) {
    const char* docs[] = {
        "<a><b></a>",
        "<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\">]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"http://example.invalid/a.dtd\"><a/>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
        "<a>&undefined;</a>",
        "",
    };
    for (const char* d : docs) EXPECT_THROW(XmlFile::getRootListFromText(d, "b"), std::runtime_error) << d;
    // A DOCTYPE without declarations is accepted, and an ampersand inside a comment or CDATA is
    // not an entity reference.
    EXPECT_EQ(XmlFile::getRootListFromText("<!DOCTYPE a><a><!-- &x; --><b><![CDATA[&y;]]></b></a>", "b").size(), 1u);
}
