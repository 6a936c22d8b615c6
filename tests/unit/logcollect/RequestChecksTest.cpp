// The collection request's checks, the collection slot and the SMART
// hand-off, through the engine's POST of model LogCollect.
#include <fstream>

#include "tests/unit/logcollect/LogCollectFixture.h"

namespace {

// Takes the body by value, so the caller's base stays as it was for the next row. The text
// "<drop>" erases a key, while nullptr leaves the key present with a null value, which the checks
// treat as a different request: dropping Type gives "Type:None is invalid", but a null
// SoftwareParameter still counts as given.
Json with(Json body, const Json& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value() == "<drop>")
            body.erase(it.key());
        else
            body[it.key()] = it.value();
    }
    return body;
}

// A stand-in for the storage subsystem's SMART collection.
class FakeSmart : public BaseLibClass {
public:
    FakeSmart() : BaseLibClass(Bare{}) {}
    // Static because the test registers the class and not an object, so it holds no instance to
    // ask. The value lasts until the next SMART request overwrites it.
    static inline Json lastBody;
    const MethodTable& methods() const override {
        // Built once and kept for the whole process, since methods() hands out a reference that
        // must outlive the call.
        static const MethodTable t = MethodTable().call("postRequest", &FakeSmart::post, 1, 1);
        return t;
    }
    Json post(const CallArgs& args) {
        lastBody = args.item(0);
        return Json::array({200, "New task is created.", 6042});
    }
};

class logcollectRequest : public LogCollectTest {};

}  // namespace

// Rows that carry two faults pin the order of the checks. Port 65536 together with target "Vemo"
// answers 400 for the port, while "Vemo" alone answers 404, so the port range is looked at before
// the target.
TEST_F(logcollectRequest, RefusalsInCheckingOrder) {
    const std::string types = "['Olvu', 'SMART', 'Software']";
    struct Case {
        Json changes;
        int status;
        std::string message;
    };
    // Many rows sit just past a limit: "/" plus 200 letters is 201 characters against a limit of
    // 200, and ports 0 and 65536 lie on either side of 1 to 65535. "olvu" shows that the type is
    // compared with its case. "/upload\n" would slip past a pattern whose end anchor accepts a
    // final newline, so the path has to be matched to its very last character.
    const std::vector<Case> cases{
        {{{"Foo", 1}}, 400, "Invalid parameter: Foo."},
        {{{"Type", "<drop>"}}, 400, "Type:None is invalid, list of supported type is " + types + "."},
        {{{"Type", "olvu"}}, 400, "Type:'olvu' is invalid, list of supported type is " + types + "."},
        {{{"SoftwareParameter", nullptr}},
         400,
         "The SoftwareParameter parameter is invalid when the type of log collection is not Software."},
        {{{"SoftwareName", "x"}}, 400,
         "The SoftwareName parameter is invalid when the type of log collection is not Software."},
        {{{"SoftwareName", "x"}, {"SoftwareParameter", "y"}},
         400,
         "The SoftwareName and SoftwareParameter parameters are invalid when the type of log collection is not "
         "Software."},
        {{{"TargetDevice", 5}}, 400, "TargetDevice is invalid because its type is not string."},
        {{{"Protocol", "<drop>"}}, 400, "Protocol is invalid because its type is not string."},
        {{{"MaxLogSizeMib", 1.5}}, 400, "MaxLogSizeMib is invalid because its type is not int."},
        {{{"Port", "22"}}, 400, "Port is invalid because its type is not int."},
        {{{"UploadViaVemo", "yes"}}, 400, "UploadViaVemo is invalid because its type is not bool."},
        {{{"MaxLogSizeMib", -1}}, 400, "MaxLogSizeMib:-1 is invalid, it can not be less than 0."},
        {{{"Port", 0}}, 400, "Port:0 is invalid, it should be between 1 and 65535."},
        {{{"Port", 65536}, {"TargetDevice", "Vemo"}}, 400, "Port:65536 is invalid, it should be between 1 and 65535."},
        {{{"TargetDevice", "Vemo"}}, 404, "Log collection triggered by Vemo is not supported."},
        {{{"TargetDevice", "10.0.0.256"}}, 400, "TargetDevice:10.0.0.256 is invalid."},
        {{{"TargetDevice", "fe80::1%eth0"}, {"Protocol", "FTP"}},
         400,
         "Protocol:FTP is invalid, list of supported type is ['SFTP']."},
        {{{"User", ""}}, 400, "User or Password is invalid."},
        {{{"Password", std::string(33, 'p')}}, 400, "User or Password is invalid."},
        {{{"LogPath", 7}}, 400, "LogPath is invalid because its type is not string."},
        {{{"LogPath", ""}}, 400, "LogPath can not be empty."},
        {{{"LogPath", "/" + std::string(200, 'a')}}, 400, "LogPath can not be longer than 200."},
        {{{"LogPath", "upload"}}, 400, "LogPath:upload is invalid."},
        {{{"LogPath", "/up load"}}, 400, "LogPath:/up load is invalid."},
        {{{"LogPath", "/up/../etc"}}, 400, "LogPath:/up/../etc is invalid."},
        {{{"LogPath", "/upload\n"}}, 400, "LogPath:/upload\n is invalid."},
    };
    for (const auto& c : cases) {
        // Starts from a fresh valid body for each row, so no change carries over. The whole reply
        // is compared, which also fails on an extra field.
        Json r = post(with(olvuBody(), c.changes));
        EXPECT_EQ(r, (Json{{"status", c.status}, {"message", c.message}})) << c.changes.dump();
    }
    EXPECT_EQ(post(nullptr), (Json{{"status", 400}, {"message", "Request data is None."}}));
    // Nothing was created by a refusal.
    EXPECT_TRUE(Task::getTaskIds().empty());
    // A refusal that kept the slot would make later valid requests answer that a collection is
    // already running.
    EXPECT_FALSE(LogCollect::runningTaskId());
}

TEST_F(logcollectRequest, SoftwareRefusals) {
    component("Tool_A", "exit 0\n");
    // Tool_A is a real, listed component, so a row fails for the fault it adds and not for a
    // missing script.
    const Json base = with(olvuBody(), {{"Type", "Software"}, {"SoftwareName", "Tool_A"}});
    struct Case {
        Json changes;
        std::string message;
    };
    // The name has to equal a listed one, not merely lead to its file: "../exresource/Tool_A" and
    // "Tool_A/" are refused. The explicit length 8 keeps the NUL and the "x" in the string;
    // without it the text would end after "Tool_A", a valid name, and the row would test nothing.
    // The parameter of 101 letters is one over its limit.
    const std::vector<Case> cases{
        {{{"SoftwareName", "<drop>"}}, "The SoftwareName parameter is required when the type of log collection is Software."},
        {{{"SoftwareName", 3}}, "SoftwareName is invalid because its type is not string."},
        {{{"SoftwareParameter", 3}}, "SoftwareParameter is invalid because its type is not string."},
        {{{"SoftwareName", "Tool_B"}}, "The software script does not exist."},
        {{{"SoftwareName", "../exresource/Tool_A"}}, "The software script does not exist."},
        {{{"SoftwareName", "Tool_A/"}}, "The software script does not exist."},
        {{{"SoftwareName", std::string("Tool_A\0x", 8)}}, "The software script does not exist."},
        {{{"SoftwareParameter", std::string(101, 'a')}}, "The length of SoftwareParameter is greater than 100."},
        {{{"SoftwareParameter", "a b"}}, "The value of the SoftwareParameter parameter is invalid."},
        {{{"SoftwareParameter", "a;rm"}}, "The value of the SoftwareParameter parameter is invalid."},
        {{{"SoftwareParameter", "ab\n"}}, "The value of the SoftwareParameter parameter is invalid."},
        // The software checks come before the common ones.
        {{{"SoftwareName", "Tool_B"}, {"Port", 0}}, "The software script does not exist."},
    };
    for (const auto& c : cases) {
        Json r = post(with(base, c.changes));
        EXPECT_EQ(r, (Json{{"status", 400}, {"message", c.message}})) << c.changes.dump();
    }
    // A script present in the directory but not listed is not run.
    write("config/exresource/Unlisted.sh", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(post(with(base, {{"SoftwareName", "Unlisted"}}))["message"], "The software script does not exist.");
    EXPECT_TRUE(Task::getTaskIds().empty());
}

// Holds one collection open, tries a second and a SMART request against it, then lets it end and
// reads the finished task. The order matters, because the refusal can be seen only while the
// script still waits.
TEST_F(logcollectRequest, SecondCollectionIsRefusedWhileOneRunsAndSmartIsHandedOver) {
    // The script waits for a flag file, so the first collection stays running.
    const std::string flag = path("release");
    // Exit code 101 is the script's way to say that it does not support log collection; it ends
    // the task with a message of its own, checked below.
    component("Slow", "while [ ! -e '" + flag + "' ]; do sleep 0.01; done\nexit 101\n");
    // The class name given for DiskSmartCollect must be the one FakeSmart is registered under, or
    // the engine cannot find the fake.
    LibAdapter::setOLVUClassPath(Json::parse(R"({
        "LogCollect": {"class": "lib.Linux.log.LogCollect.LogCollect", "keys": ""},
        "DiskSmartCollect": {"class": "test.FakeSmart", "keys": ""}
    })"));
    LibAdapter::registry().add<FakeSmart>("test.FakeSmart");

    Json first = post(with(olvuBody(), {{"Type", "Software"}, {"SoftwareName", "Slow"}}));
    ASSERT_EQ(first["status"], 200) << first.dump();
    const Json id = first["message"]["TaskId"];
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_EQ(first["message"]["taskType"], "Log");
    // The reply describes the new task and must not echo the login that came with the request.
    EXPECT_FALSE(first["message"].contains("User"));
    EXPECT_FALSE(first["message"].contains("Password"));
    EXPECT_EQ(LogCollect::runningTaskId(), id.get<long long>());

    Json second = post(olvuBody());
    EXPECT_EQ(second, (Json{{"status", 400},
                            {"message", "Log collection task:" + text::pyStr(id) + " is already running."}}));

    // Target "Vemo" and protocol "Redfish" would be refused for an Olvu collection, and the slot
    // is still taken. The 200 therefore shows that SMART requests leave before those checks and do
    // not need the slot.
    Json smart{{"Type", "SMART"}, {"TargetDevice", "Vemo"}, {"Protocol", "Redfish"}, {"LogPath", "/x"}};
    Json handed = post(smart);
    ASSERT_EQ(handed["status"], 200) << handed.dump();
    EXPECT_EQ(handed["message"]["TaskId"], 6042);
    EXPECT_EQ(FakeSmart::lastBody, smart);

    // The temporary stream creates the file and closes it at the end of the statement. The script
    // tests only that the file exists, so its content does not matter.
    std::ofstream(flag) << "go";
    ASSERT_TRUE(LogCollect::waitIdle(30));
    auto task = Task::getTaskById(text::pyStr(id));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getField("TaskState"), "Exception");
    EXPECT_EQ(task->getField("Severity"), "Warning");
    EXPECT_EQ(task->getField("Progress"), "100");
    // The command is shown as a quoted list of script, "collect_log" and working directory. There
    // is no fourth entry because the request had no SoftwareParameter.
    const std::string expected = "['" + ExternalResource::scriptPath("Slow") + "', 'collect_log', '" +
                                 LogCollect::softwareCollectPath() +
                                 "'] return 101, log collection interface does not support.";
    EXPECT_EQ(task->getField("Message"), expected);
    EXPECT_EQ(task->getField("MessageArgs"), Json::array({expected}));
    EXPECT_EQ(task->getField("Resolution"), "Wait until the log collect is complete.");
    EXPECT_EQ(task->getField("MessageId"), "Olvu.1.0.LogComponent");
    EXPECT_FALSE(exists("softwareCollect"));
    EXPECT_FALSE(LogCollect::runningTaskId());
    // The slot is free again.
    Json third = post(with(olvuBody(), {{"TargetDevice", "Vemo"}}));
    EXPECT_EQ(third["status"], 404);
}

// The body holds nothing but the type, so the answer also shows that missing fields are not
// complained about before the hand-off. The engine's own refusal comes back unchanged.
TEST_F(logcollectRequest, SmartWithoutStorageSupportAnswersTheEnginesRefusal) {
    Json r = post(Json{{"Type", "SMART"}});
    EXPECT_EQ(r, (Json{{"status", 400}, {"message", "Model name:DiskSmartCollect is not found."}}));
}

TEST_F(logcollectRequest, ServiceStartRemovesLeftoverWorkingDirectories) {
    write("collect/OlvuLog-20240101000000.zip", "x");
    write("softwareCollect/a.tar.gz", "x");
    // Both directories hold a file beforehand, so the start has to remove them with their
    // contents, not just when they are empty.
    EXPECT_EQ(LibAdapter::libRequestInterface("LogCollect", "START", nullptr)["status"], 200);
    EXPECT_FALSE(exists("collect"));
    EXPECT_FALSE(exists("softwareCollect"));
}
