/*
 * Pins down what an INI parser accepts, stores and writes back, first on strings in memory and
 * then through the CommonMethods helpers that work on files below a temporary root. The parser
 * tests feed text to readString or read and check the outcome with get, set, options and toString.
 * The fixture tests write a file, call a helper and compare its result or the file's new text.
 * Several helpers are expected to keep their first good result even when the file changes, so
 * those tests call setProjectAbsolutePath again whenever they want a fresh read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempRoot.h"
#include "lib/common/ConfigParse/ConfigParserAdv.h"

using CM = CommonMethods;
using OS = std::optional<std::string>;

namespace {
// One expected read. An empty optional means the key must not be found, which is not the same as
// the empty string expected for a key written as "d=".
struct Lookup {
    std::string section, key;
    OS value;
};
// When readable is false the text must be rejected and lookups is not consulted, so those rows
// leave it empty.
struct IniCase {
    const char* name;
    std::string text;
    bool keepCase;
    bool readable;
    std::vector<Lookup> lookups;
};
}  // namespace

TEST(ConfigParser, ReadingRules) {
    // Two rows worth tracing: "k = %(d)s0" with d = 1 in [DEFAULT] reads as "10", because the
    // reference becomes 1 and the 0 after it is plain text. For "one", "two", an empty line and
    // "three", the indentation is cut and the inner empty line stays, while the empty line before
    // "next" is dropped.
    const IniCase cases[] = {
        {"equals and colon, blanks trimmed", "[s]\na = 1\nb:2\nc  =  x y  \nd=\n", true, true,
         {{"s", "a", "1"}, {"s", "b", "2"}, {"s", "c", "x y"}, {"s", "d", ""}}},
        {"first separator wins", "[s]\nurl = http://h:1/x=y\nk:v=w\n", true, true,
         {{"s", "url", "http://h:1/x=y"}, {"s", "k", "v=w"}}},
        {"comments", "# top\n; top\n[s]\n# a = 1\n  ; b = 2\nc = 3 ; kept\n", true, true,
         {{"s", "a", std::nullopt}, {"s", "b", std::nullopt}, {"s", "c", "3 ; kept"}}},
        {"continuation lines", "[s]\nk = one\n  two\n\n  three\n\nnext = 1\n", true, true,
         {{"s", "k", "one\ntwo\n\nthree"}, {"s", "next", "1"}}},
        {"trailing empty lines dropped", "[s]\nk = v\n\n\n[t]\n", true, true, {{"s", "k", "v"}}},
        {"defaults", "[DEFAULT]\nd = 1\n[s]\nk = %(d)s0\n[t]\nd = 2\n", true, true,
         {{"s", "d", "1"}, {"s", "k", "10"}, {"t", "d", "2"}, {"DEFAULT", "d", std::nullopt}}},
        {"interpolation", "[s]\nbase = /opt\npath = %(base)s/bin\npct = 100%%\ndeep = %(path)s/x\n", true, true,
         {{"s", "path", "/opt/bin"}, {"s", "pct", "100%"}, {"s", "deep", "/opt/bin/x"}}},
        {"section names are case-sensitive", "[Sec]\nk = 1\n", true, true, {{"sec", "k", std::nullopt}, {"Sec", "k", "1"}}},
        {"exact key case", "[s]\nKey = 1\n", true, true, {{"s", "key", std::nullopt}, {"s", "Key", "1"}}},
        {"case-blind keys", "[s]\nKey = 1\n", false, true, {{"s", "KEY", "1"}, {"s", "key", "1"}}},
        {"keys differing in case only (exact)", "[s]\nKey = 1\nkey = 2\n", true, true, {{"s", "Key", "1"}, {"s", "key", "2"}}},
        {"keys differing in case only (case-blind)", "[s]\nKey = 1\nkey = 2\n", false, false, {}},
        {"duplicate key", "[s]\nk = 1\nk = 2\n", true, false, {}},
        {"duplicate section", "[s]\na = 1\n[t]\n[s]\nb = 2\n", true, false, {}},
        {"duplicate DEFAULT", "[DEFAULT]\n[DEFAULT]\n", true, false, {}},
        {"key before first section", "k = 1\n[s]\n", true, false, {}},
        {"line without separator", "[s]\njunk\n", true, false, {}},
        {"empty key", "[s]\n= v\n", true, false, {}},
        {"indented line continues the value", "[s]\nb:2\n  c = 3\n", true, true, {{"s", "b", "2\nc = 3"}, {"s", "c", std::nullopt}}},
        {"indented header", "[s]\n  [t]\nk = 1\n", true, true, {{"t", "k", "1"}}},
        {"CRLF lines", "[s]\r\nk = v\r\n", true, true, {{"s", "k", "v"}}},
        {"empty file", "", true, true, {{"s", "k", std::nullopt}}},
    };
    for (const auto& c : cases) {
        // Each row gets a new parser, so nothing read for one row can show up in the lookups of
        // the next.
        ConfigParserAdv p(c.keepCase);
        if (!c.readable) {
            EXPECT_THROW(p.readString(c.text), ConfigParserError) << c.name;
            continue;
        }
        // An assertion here ends the whole test at the first text that cannot be read, since its
        // lookups would mean nothing.
        ASSERT_NO_THROW(p.readString(c.text)) << c.name;
        for (const auto& l : c.lookups) EXPECT_EQ(p.get(l.section, l.key), l.value) << c.name << ": " << l.key;
    }
}

TEST(ConfigParser, BadReferencesFailOnlyWhenRead) {
    ConfigParserAdv p;
    // Reading must accept all of these, because references are only resolved by get. loop points
    // to loop2 and loop2 back to loop, so resolving either would never end and has to be reported
    // as an error.
    p.readString("[s]\nlone = 5%\nmissing = %(nope)s\nopen = %(x\nloop = %(loop2)s\nloop2 = %(loop)s\nok = fine\n");
    EXPECT_EQ(p.get("s", "ok"), OS("fine"));
    for (const char* k : {"lone", "missing", "open", "loop"}) EXPECT_THROW(p.get("s", k), ConfigParserError) << k;
    // The third argument asks for the stored text without resolving it, so the value that has just
    // thrown comes back as "5%".
    EXPECT_EQ(p.get("s", "lone", true), OS("5%"));
}

TEST(ConfigParser, SetAndWrite) {
    ConfigParserAdv p;
    p.readString("[DEFAULT]\nd = 1\n[s]\n# note\nKey = a\nmulti = x\n  y\n[t]\n");
    p.set("s", "Key", "b");
    p.set("s", "new", "%(d)s and 50%%");
    // set checks the syntax of a value at once and refuses a lone percent sign or an unclosed
    // reference, whereas readString takes such text and leaves the error to get.
    EXPECT_THROW(p.set("s", "bad", "50%"), ConfigParserError);
    EXPECT_THROW(p.set("s", "bad", "%(x"), ConfigParserError);
    // set does not create a section that is not there.
    EXPECT_THROW(p.set("nosection", "k", "v"), ConfigParserError);
    EXPECT_EQ(p.get("s", "new"), OS("1 and 50%"));
    // Comments are lost and the blanks around the separator go. Key keeps its place although its
    // value changed, and new is added at the end. The continuation line is written with a leading
    // tab, which makes it read back as a continuation, and the reference and the doubled percent
    // sign are written unresolved.
    EXPECT_EQ(p.toString(), "[DEFAULT]\nd=1\n\n[s]\nKey=b\nmulti=x\n\ty\nnew=%(d)s and 50%%\n\n[t]\n\n");
    // What is written reads back the same.
    ConfigParserAdv q;
    q.readString(p.toString());
    EXPECT_EQ(q.toString(), p.toString());
    // The section's own keys come first, in file order, followed by those it takes from [DEFAULT].
    EXPECT_EQ(q.options("s"), (std::vector<std::string>{"Key", "multi", "new", "d"}));
}

class CommonConfig : public TempRoot {};

TEST_F(CommonConfig, GetConfigValue) {
    write("config/Olvu.ini", "[Olvu_System]\nOlvu_socket_port = 8091\n");
    // Keys match whatever their case, but the section name must match exactly, as the next line
    // shows. With no third argument the file is config/Olvu.ini below the root.
    EXPECT_EQ(CM::getConfigValue("Olvu_System", "OLVU_SOCKET_PORT"), OS("8091"));
    EXPECT_EQ(CM::getConfigValue("olvu_system", "Olvu_socket_port"), std::nullopt);
    EXPECT_EQ(CM::getConfigValue("Olvu_System", "nokey"), std::nullopt);
    // A missing file gives the same empty result as a missing key; the caller gets an exception
    // only for a file that cannot be read or parsed.
    EXPECT_EQ(CM::getConfigValue("Olvu_System", "k", "config/none.ini"), std::nullopt);
    // k and K collide because this helper looks keys up without regard to case; a parser that
    // keeps case would accept the same text.
    write("config/bad.ini", "[a]\nk=1\nK=2\n");
    EXPECT_THROW(CM::getConfigValue("a", "k", "config/bad.ini"), std::runtime_error);
    write("abs.ini", "[a]\nk=v\n");
    EXPECT_EQ(CM::getConfigValue("a", "k", path("abs.ini")), OS("v"));
}

TEST_F(CommonConfig, SetIniFieldValueRewritesTheFile) {
    write("config/Olvu.ini", "# comment\n[Olvu_System]\nOlvu_nic = veth\n; more\nOlvu_user : u\n");
    ::chmod(path("config/Olvu.ini").c_str(), 0604);
    CM::setIniFieldValue("Olvu_System", "Olvu_nic", "eth0");
    CM::setIniFieldValue("Olvu_System", "Olvu_nicIndex", "3");
    // The whole file is written anew from the parsed content: both comment lines vanish, the colon
    // after Olvu_user becomes an equals sign and the new key goes last.
    EXPECT_EQ(read("config/Olvu.ini"), "[Olvu_System]\nOlvu_nic=eth0\nOlvu_user=u\nOlvu_nicIndex=3\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(path("config/Olvu.ini").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds. The odd mode 0604 is unlikely
    // to arise by default, so finding it again shows that it was carried over to the rewritten
    // file.
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    const std::string before = read("config/Olvu.ini");
    EXPECT_THROW(CM::setIniFieldValue("NoSection", "k", "v"), std::runtime_error);
    EXPECT_THROW(CM::setIniFieldValue("Olvu_System", "k", "50%"), std::runtime_error);
    EXPECT_EQ(read("config/Olvu.ini"), before);
    // Unlike getConfigValue, which returns nothing for a missing file, the setter throws.
    EXPECT_THROW(CM::setIniFieldValue("Olvu_System", "k", "v", "config/missing.ini"), std::runtime_error);
    // No temporary file is left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(path("config"))) {
        (void)e;
        ++entries;
    }
    // The one entry is Olvu.ini, so the failed call on config/missing.ini must not have created
    // that file either.
    EXPECT_EQ(entries, 1);
}

TEST_F(CommonConfig, SetIniFieldValueKeepsTheFileWhenTheWriteFails) {
    write("config/ro/x.ini", "[s]\nk=1\n");
    ::chmod(path("config/ro").c_str(), 0500);
    // Root is not held back by the 0500 mode, so access decides which kind of failure can be
    // provoked. Both branches put the mode back to 0700 so that the directory can be changed
    // again.
    if (::access(path("config/ro").c_str(), W_OK) == 0) {
        ::chmod(path("config/ro").c_str(), 0700);
        // Privileged runs can write anywhere: make the rename fail instead.
        std::filesystem::remove(path("config/ro/x.ini"));
        std::filesystem::create_directories(path("config/ro/x.ini"));
        EXPECT_THROW(CM::setIniFieldValue("s", "k", "2", "config/ro/x.ini"), std::runtime_error);
        EXPECT_TRUE(std::filesystem::is_directory(path("config/ro/x.ini")));
    } else {
        EXPECT_THROW(CM::setIniFieldValue("s", "k", "2", "config/ro/x.ini"), std::runtime_error);
        EXPECT_EQ(read("config/ro/x.ini"), "[s]\nk=1\n");
        ::chmod(path("config/ro").c_str(), 0700);
    }
}

TEST_F(CommonConfig, ReadHttpConfig) {
    EXPECT_THROW(CM::readHttpConfig(), std::runtime_error);
    write("config/Olvu.ini", "[Other]\n");
    EXPECT_EQ(CM::readHttpConfig(), std::nullopt);
    write("config/Olvu.ini", "[Olvu_System]\nOlvu_nic = veth\n");
    // A section with only Olvu_nic makes the call throw, while the last step below, with only
    // Olvu_support_https, succeeds and gives null for the absent values.
    EXPECT_THROW(CM::readHttpConfig(), std::runtime_error);
    write("config/Olvu.ini",
          "[Olvu_System]\nOlvu_http_server_ip = 1.2.3.4\nOlvu_nic = veth\nOlvu_nicIndex = 7\nOlvu_support_https = TRUE\n");
    // "TRUE" becomes a boolean but the index stays text. Olvu_nic has no place in the result.
    EXPECT_EQ(CM::readHttpConfig(), Json::parse(R"(["1.2.3.4", null, "7", true])"));
    write("config/Olvu.ini", "[Olvu_System]\nOlvu_support_https = false\n");
    EXPECT_EQ(CM::readHttpConfig(), Json::parse(R"(["1.2.3.4", null, "7", true])"));  // kept
    CM::setProjectAbsolutePath(root_);
    // Setting the same root again drops the kept result, and only then is the shorter file seen.
    EXPECT_EQ(CM::readHttpConfig(), Json::parse(R"([null, null, null, false])"));
}

TEST_F(CommonConfig, ModeFlagsAreKept) {
    struct Case {
        std::string file;
        bool reduce;
        long long port;
    };
    // Bad content must lead to the defaults, not to an exception: "-1", "80a" and a file with a
    // duplicate key all give 8091.
    const Case cases[] = {
        {"", false, 8091},
        {"[Olvu_System]\nOlvu_support_reduce_listen_port = true\nOlvu_http_request_port = 443\n", true, 443},
        {"[Olvu_System]\nOlvu_support_reduce_listen_port = True\nOlvu_http_request_port = -1\n", false, 8091},
        {"[Olvu_System]\nOlvu_http_request_port = 80a\n", false, 8091},
        {"[Olvu_System]\nk = 1\nk = 2\n", false, 8091},
    };
    for (const auto& c : cases) {
        // The previous pass left a file behind, and the first row needs there to be none at all.
        std::filesystem::remove(path("config/Olvu.ini"));
        if (!c.file.empty()) write("config/Olvu.ini", c.file);
        CM::setProjectAbsolutePath(root_);
        EXPECT_EQ(CM::getReducePort(), c.reduce) << c.file;
        EXPECT_EQ(CM::getHttpRequestPort(), c.port) << c.file;
        // No row expects port 1, so a second read of the file would show up in the port check
        // below.
        write("config/Olvu.ini", "[Olvu_System]\nOlvu_support_reduce_listen_port = true\nOlvu_http_request_port = 1\n");
        EXPECT_EQ(CM::getReducePort(), c.reduce) << "kept";
        EXPECT_EQ(CM::getHttpRequestPort(), c.port) << "kept";
    }
    // The last pass left a file that turns the reduce flag on. After this reset a first argument
    // of true runs the function, and false returns the second argument instead.
    CM::setProjectAbsolutePath(root_);
    EXPECT_EQ(CM::checkReducePort(true, "skipped", [] { return Json("ran"); }), "ran");
    EXPECT_EQ(CM::checkReducePort(false, Json::array({0, "Pass init client."}), [] { return Json("ran"); }),
              Json::array({0, "Pass init client."}));
}

TEST_F(CommonConfig, OsType) {
    EXPECT_EQ(CM::getOSType(), "Linux");
    // An empty OsType counts as none given, with the same result as a missing file. The file holds
    // JSON despite its extension.
    write("config/platform.ini", R"({"OsType": ""})");
    CM::setProjectAbsolutePath(root_);
    EXPECT_EQ(CM::getOSType(), "Linux");
    write("config/platform.ini", R"({"OsType": "Windows"})");
    CM::setProjectAbsolutePath(root_);
    EXPECT_EQ(CM::getOSType(), "Windows");
    // The broken file goes unnoticed while "Windows" is kept; after the next reset it is parsed
    // and the call throws.
    write("config/platform.ini", "{bad");
    EXPECT_EQ(CM::getOSType(), "Windows");  // kept
    CM::setProjectAbsolutePath(root_);
    EXPECT_THROW(CM::getOSType(), std::runtime_error);
}

TEST(CommonInstallRoot, DefaultIsParentOfTheExecutableDirectory) {
    CM::setProjectAbsolutePath("/x/y");
    EXPECT_EQ(CM::getProjectAbsolutePath(), "/x/y");
    EXPECT_EQ(CM::joinRoot("config/Olvu.ini"), "/x/y/config/Olvu.ini");
    EXPECT_EQ(CM::joinRoot("/abs"), "/abs");
}

TEST(CommonInstallRoot, FoundFromTheExecutable) {
    // An empty root clears the one set before, so the path is worked out from the running program:
    // /a/bin/t would give /a.
    CM::setProjectAbsolutePath("");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(CM::getProjectAbsolutePath(), std::filesystem::path(exe).parent_path().parent_path().string());
}

TEST_F(CommonConfig, ReadAndWriteFiles) {
    ConfigParserAdv p;
    // A missing file is reported by a false return, not by an exception.
    EXPECT_FALSE(p.read(path("config/none.ini")));
    EXPECT_THROW(p.read(path("config")), ConfigParserError);  // a directory cannot be read
    EXPECT_THROW(CM::getConfigValue("s", "k", "config"), std::runtime_error);

    // A bad file leaves what was read before untouched.
    write("config/a.ini", "[s]\nk = 1\n");
    // k = 2 stands before the duplicate, so a parser that stored keys as it went along would
    // return 2 below.
    write("config/b.ini", "[s]\nk = 2\nk = 3\n");
    ASSERT_TRUE(p.read(path("config/a.ini")));
    EXPECT_THROW(p.read(path("config/b.ini")), ConfigParserError);
    EXPECT_EQ(p.get("s", "k"), OS("1"));

    // Writing through a symbolic link replaces the file it names.
    std::filesystem::create_symlink(path("config/a.ini"), path("config/link.ini"));
    CM::setIniFieldValue("s", "k", "9", "config/link.ini");
    // A plain rename onto the link's own path would have turned it into a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(path("config/link.ini")));
    EXPECT_EQ(read("config/a.ini"), "[s]\nk=9\n\n");
}
