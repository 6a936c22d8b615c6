// The "Software" worker up to the upload: the script's arguments and exit
// codes, the package search and its checks.
#include "tests/unit/logcollect/LogCollectFixture.h"

namespace {

class logcollectSoftware : public LogCollectTest {
protected:
    // Runs a collection of component `name` and answers its ended task.
    std::shared_ptr<Task> run(const std::string& name, Json extra = Json::object()) {
        // The entries of `extra` are applied last and so win over the values set here. A null
        // entry stays in the body as null and is not taken out.
        Json body = olvuBody();
        body["Type"] = "Software";
        body["SoftwareName"] = name;
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        Json r = post(body);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one. Waiting for idle before looking up the task makes its fields
        // final.
        EXPECT_EQ(r["status"], 200) << r.dump();
        EXPECT_TRUE(LogCollect::waitIdle(30));
        return taskOf(r);
    }
    // A script that writes its arguments to args.txt and leaves `files`.
    void recorder(const std::string& name, const std::string& files, int code = 0) {
        // printf repeats its format for each argument, so args.txt holds the argument count and
        // then the arguments, each closed by a bar: two arguments give "2|collect_log|<dir>|". The
        // commands in `files` run inside the working directory, the script's second argument.
        component(name, "printf '%s|' \"$#\" \"$@\" > '" + path("args.txt") + "'\ncd \"$2\" || exit 9\n" + files +
                            "echo 'collected'\necho\nexit " + std::to_string(code) + "\n");
    }
};

}  // namespace

// An absent and a null parameter both give two arguments, but an empty text is passed on as a
// third, empty one, seen as the double bar at the end. The script leaves no package, so these
// tasks do not succeed; only args.txt is judged.
TEST_F(logcollectSoftware, ArgumentsFollowTheRequest) {
    recorder("Args", "");
    run("Args");
    EXPECT_EQ(read("args.txt"), "2|collect_log|" + LogCollect::softwareCollectPath() + "|");
    run("Args", {{"SoftwareParameter", ""}});
    EXPECT_EQ(read("args.txt"), "3|collect_log|" + LogCollect::softwareCollectPath() + "||");
    run("Args", {{"SoftwareParameter", "a.b,c-d_e"}});
    EXPECT_EQ(read("args.txt"), "3|collect_log|" + LogCollect::softwareCollectPath() + "|a.b,c-d_e|");
    run("Args", {{"SoftwareParameter", nullptr}});
    EXPECT_EQ(read("args.txt"), "2|collect_log|" + LogCollect::softwareCollectPath() + "|");
}

TEST_F(logcollectSoftware, ScriptOutcomesAndPackageChecks) {
    const std::string cmdTail = "', 'collect_log', '" + LogCollect::softwareCollectPath() + "']";
    const std::string dir = "'" + LogCollect::softwareCollectPath() + "'";
    auto sum = [](const std::string& file) { return "sha256sum " + file + " > " + file + ".sha256\n"; };
    struct Case {
        std::string name;
        std::string files;
        int code;
        std::string message;
    };
    // "Fail" shows that both output streams reach the message and that the trailing blank line is
    // trimmed. "TwoTars" has two candidates of either kind, so none can be chosen. In "Upper" the
    // right checksum in capitals is still refused, and an empty checksum file ("NoWord") is told
    // apart from a missing one ("NoSum"). "TooBig" is 1024 * 1024 + 1 bytes with a correct
    // checksum, so the size alone is at fault.
    const std::vector<Case> cases{
        {"Full", "", 100, "['" + ExternalResource::scriptPath("Full") + cmdTail +
                              " return 100, insufficient storage space, log collection cannot store files."},
        {"Fail", "echo bad >&2\n", 7,
         "Failed to execute command:['" + ExternalResource::scriptPath("Fail") + cmdTail +
             ", result:[7, 'bad\\ncollected']."},
        {"NoPkg", "", 0, "Get log file in " + dir + " failed."},
        {"TwoTars", "echo a > a.tar.gz\necho b > b.tar.gz\necho c > c.zip\necho d > d.zip\n", 0,
         "Get log file in " + dir + " failed."},
        {"BadName", "echo a > 'a b.tar.gz'\n", 0, "Invalid log file name(a b.tar.gz)."},
        {"Upper", "echo a > a.tar.gz\nsha256sum a.tar.gz | tr a-f A-F > a.tar.gz.sha256\n", 0,
         "Verifying the checksum of file[" + LogCollect::softwareCollectPath() + "/a.tar.gz] failed."},
        {"NoWord", "echo a > a.tar.gz\n: > a.tar.gz.sha256\n", 0,
         "Verifying the checksum of file[" + LogCollect::softwareCollectPath() + "/a.tar.gz] failed."},
        {"NoSum", "echo a > a.tar.gz\n", 0,
         "Reading content of " + LogCollect::softwareCollectPath() + "/a.tar.gz.sha256 failed."},
        {"TooBig", "head -c 1048577 /dev/zero > a.tar.gz\n" + sum("a.tar.gz"), 0,
         "FileSize(1048577 bytes) is greater than 1MB."},
    };
    for (const auto& c : cases) recorder(c.name, c.files, c.code);
    for (const auto& c : cases) {
        // The limit of 1 is what "TooBig" exceeds. Port 1 passes the range check and is never
        // connected to, as all these cases end before the upload.
        auto task = run(c.name, {{"MaxLogSizeMib", 1}, {"Port", 1}});
        ASSERT_TRUE(task) << c.name;
        EXPECT_EQ(task->getField("TaskState"), "Exception") << c.name;
        EXPECT_EQ(task->getField("Progress"), "100") << c.name;
        EXPECT_EQ(task->getField("Message"), c.message) << c.name;
        EXPECT_FALSE(exists("softwareCollect")) << c.name;
    }
}

TEST_F(logcollectSoftware, ScriptGoneBeforeTheRun) {
    recorder("Vanish", "");
    // The request passes; the script disappears before the worker runs it.
    std::filesystem::remove(ExternalResource::scriptPath("Vanish"));
    Json body = olvuBody();
    body["Type"] = "Software";
    body["SoftwareName"] = "Vanish";
    EXPECT_EQ(post(body)["message"], "The software script does not exist.");
}
