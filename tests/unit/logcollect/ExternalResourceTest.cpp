// The component script store: install, list file, "show_info" outcomes.
#include <sys/stat.h>
#include <unistd.h>

#include "lib/common/file/JsonFile.h"
#include "tests/unit/logcollect/LogCollectFixture.h"

namespace {

// Exercises ExternalResource on real files below the temporary root that LogCollectTest sets up.
// The usual path writes a script under pkg/, hands that directory to installScript, and then looks
// at both config/exresource and the answers of listNames and showInfo. Those answers, apart from
// the name lists, carry a JSON array of a status and a message. The fixture calls resetForTest
// before and after a test, and two tests call it again midway so that what follows starts from the
// files.
class logcollectScripts : public LogCollectTest {
protected:
    std::string listText() { return read("config/exresource/ExternalResource.ini"); }
};

}  // namespace

TEST_F(logcollectScripts, NameGrammar) {
    for (const char* ok : {"A", "My_Tool", "tool-2.1", "0x"}) EXPECT_TRUE(ExternalResource::isValidName(ok)) << ok;
    // A leading mark, a separator, a blank or a non-ASCII letter rules a name out; "a\n" makes
    // sure a trailing line end is not overlooked.
    for (const char* bad : {"", "_x", ".hidden", "-x", "a/b", "..", "a b", "a\n", "a;b", "ü"})
        EXPECT_FALSE(ExternalResource::isValidName(bad)) << bad;
    EXPECT_EQ(ExternalResource::componentName("My Tool"), "My_Tool");
}

TEST_F(logcollectScripts, InstallListsOnceAndReplacesTheScript) {
    write("pkg/My_Tool.sh", "#!/bin/sh\necho one\n");
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "My Tool")[0], 200);
    EXPECT_EQ(read("config/exresource/My_Tool.sh"), "#!/bin/sh\necho one\n");
    // 0540 has no write bit even for the owner, so the second install below has to replace a file
    // whose mode marks it read-only.
    EXPECT_EQ(modeOf(path("config/exresource/My_Tool.sh")), 0540u);
    EXPECT_EQ(modeOf(path("config/exresource")), 0750u);
    EXPECT_EQ(modeOf(path("config/exresource/ExternalResource.ini")), 0640u);
    EXPECT_EQ(listText(), R"({"Software": ["My_Tool"]})");

    write("pkg/My_Tool.sh", "#!/bin/sh\necho two\n");
    write("pkg/Other.sh", "#!/bin/sh\n");
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "My Tool")[0], 200);
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "Other")[0], 200);
    EXPECT_EQ(read("config/exresource/My_Tool.sh"), "#!/bin/sh\necho two\n");
    EXPECT_EQ(listText(), R"({"Software": ["My_Tool", "Other"]})");

    // No script in the package: nothing installed.
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "Absent"),
              Json::array({404, "'" + path("pkg") + "' has not script 'Absent.sh'."}));
    // A name outside the grammar is refused before any file is touched.
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "../evil")[0], 400);
    EXPECT_EQ(ExternalResource::listNames(), (std::vector<std::string>{"My_Tool", "Other"}));
}

TEST_F(logcollectScripts, ScriptFilesNeverFollowALink) {
    std::filesystem::create_directories(path("config/exresource"));
    write("outside.txt", "keep");
    ASSERT_EQ(::symlink(path("outside.txt").c_str(), path("config/exresource/Tool.sh").c_str()), 0);
    write("pkg/Tool.sh", "#!/bin/sh\n");
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "Tool")[0], 200);
    EXPECT_EQ(read("outside.txt"), "keep");
    struct stat st {};
    // lstat examines the entry itself; stat would follow a remaining link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(path("config/exresource/Tool.sh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A link in place of the directory is refused.
    ExternalResource::resetForTest();
    std::filesystem::remove_all(path("config/exresource"));
    std::filesystem::create_directories(path("elsewhere"));
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("config/exresource").c_str()), 0);
    EXPECT_EQ(ExternalResource::installScript(path("pkg"), "Tool")[0], 400);
    EXPECT_FALSE(exists("elsewhere/Tool.sh"));
}

TEST_F(logcollectScripts, NamesReadBackAreChecked) {
    // Written directly, these names have not passed installScript's check, so reading must drop
    // the path and the number and keep the others in order.
    write("config/exresource/ExternalResource.ini",
          R"({"Software": ["Good", "../../bin/sh", 5, "Also.Good"], "Firmware": ["Fw"]})");
    EXPECT_EQ(ExternalResource::listNames(), (std::vector<std::string>{"Good", "Also.Good"}));
    EXPECT_EQ(ExternalResource::listNames("Firmware"), std::vector<std::string>{"Fw"});
}

TEST_F(logcollectScripts, ShowInfoOutcomes) {
    // The first Name line wins over the second. "Version: Version: 1.2 " loses both labels and the
    // outer blanks, leaving "1.2"; Status is Enabled although the script prints none.
    component("Ok", "echo 'Name: First Name'\necho 'Name: Second'\necho 'Version: Version: 1.2 '\n");
    auto info = ExternalResource::showInfo("Ok");
    EXPECT_EQ(info.result, Json::array({200, "getVersionByCmd return OK."}));
    EXPECT_EQ(info.Name, "First Name");
    EXPECT_TRUE(info.Description.is_null());
    EXPECT_EQ(info.Version, "1.2");
    EXPECT_EQ(info.Status, "Enabled");

    component("Absent", "exit 127\n");
    const std::string absentCmd = "['" + ExternalResource::scriptPath("Absent") + "', 'show_info']";
    EXPECT_EQ(ExternalResource::showInfo("Absent").result,
              Json::array({404, absentCmd + " return 127, Absent is not installed."}));

    // An exit code such as 3 gives 500, with the code and the stderr text, less its line end, in
    // the message.
    component("Broken", "echo oops >&2\nexit 3\n");
    auto broken = ExternalResource::showInfo("Broken");
    EXPECT_EQ(broken.result[0], 500);
    EXPECT_EQ(broken.result[1], "Failed to execute command:['" + ExternalResource::scriptPath("Broken") +
                                    "', 'show_info'], result:[3, 'oops'].");
    EXPECT_TRUE(broken.Version.is_null());

    // Exit 2 makes showInfo delete the script and its list entry, while 127 and 3 leave the name
    // listed.
    component("Gone", "exit 2\n");
    const std::string goneCmd = "['" + ExternalResource::scriptPath("Gone") + "', 'show_info']";
    EXPECT_EQ(ExternalResource::showInfo("Gone").result,
              Json::array({404, goneCmd + " return 2, Gone does not exist."}));
    EXPECT_FALSE(exists("config/exresource/Gone.sh"));
    EXPECT_EQ(ExternalResource::listNames(), (std::vector<std::string>{"Ok", "Absent", "Broken"}));
    // Read again from the file, as a new process would.
    ExternalResource::resetForTest();
    EXPECT_EQ(ExternalResource::listNames(), (std::vector<std::string>{"Ok", "Absent", "Broken"}));
    // With the script gone there is nothing to run, so the message names the path instead of a
    // command and its return code.
    EXPECT_EQ(ExternalResource::showInfo("Gone").result,
              Json::array({404, ExternalResource::scriptPath("Gone") + " does not exist."}));
}
