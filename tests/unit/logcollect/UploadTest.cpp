// Collections uploaded to a real OpenSSH server on loopback: the agent's
// archive and a component's package with its checksum file, a refused login,
// and the whole road from the BMC's collection action through the socket
// text to the engine, the task and the task routes.
#include <atomic>
#include <regex>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/Linux/task/Task.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/transfer/FileTransfer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/logcollect/LogCollectFixture.h"
#include "tests/unit/tasks/OwnNetns.h"
#include "tests/unit/tasks/SftpServer.h"

namespace {

class logcollectUpload : public LogCollectTest {
protected:
    // An empty text from start() means the server runs; otherwise it is the reason, and the test
    // is skipped, not failed, on a machine that cannot run one. GoogleTest still calls TearDown
    // after a skip here, so stop() runs twice on that path and has to bear it.
    void SetUp() override {
        LogCollectTest::SetUp();
        std::string why = server.start();
        if (!why.empty()) {
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        write("config/known_hosts", server.knownHostsLine() + "\n");
    }
    void TearDown() override {
        LogCollectTest::TearDown();
        server.stop();
    }
    // Points the standard request at the server of this test. The target address stays that of
    // olvuBody(), which the login and mapping tests below expect to be 127.0.0.1.
    Json body() {
        Json b = olvuBody();
        b["Port"] = server.port;
        b["User"] = server.user;
        b["Password"] = server.password;
        b["LogPath"] = server.dir + "/remote";
        return b;
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparison with a
    // list reliable. The iterator throws if the remote directory does not exist.
    std::vector<std::string> remoteFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(server.dir + "/remote"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string remote(const std::string& name) { return server.dir + "/remote/" + name; }
    SftpServer server;
};

}  // namespace

TEST_F(logcollectUpload, OlvuArchiveIsUploadedAndNothingStays) {
    logFile("common.log", 5000, 'a');
    logFile("service.log", 3000, 'b');
    Json r = post(body());
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    auto task = taskOf(r);
    ASSERT_TRUE(task);
    // The server's log tells a refused login (the test user is shared).
    EXPECT_EQ(task->getField("TaskState"), "Completed") << server.log();
    EXPECT_EQ(task->getField("Severity"), "OK");
    // An IPv4 server gives no readings: progress jumps from 50 to 100.
    EXPECT_EQ(task->getField("Progress"), "100");
    EXPECT_EQ(task->getField("Message"), "Upload log collection package successfully.");
    auto files = remoteFiles();
    ASSERT_EQ(files.size(), 1u);
    // The name carries fourteen digits, as in OlvuLog-20240101000000.zip, so it can be matched
    // only by its form.
    EXPECT_TRUE(std::regex_match(files[0], std::regex("OlvuLog-[0-9]{14}\\.zip"))) << files[0];
    auto members = zipMembers(remote(files[0]));
    ASSERT_EQ(names(members), (std::vector<std::string>{"common.log", "service.log"}));
    // Compares the packed member with the log file on disk, which also shows that collecting
    // leaves the source log in place.
    EXPECT_EQ(members[1].second, read("log/service.log"));
    EXPECT_FALSE(exists("collect"));
    EXPECT_FALSE(LogCollect::runningTaskId());
    // The task's files are backed up once its clean-up time has passed (the
    // clean-up timer may not be waiting yet: keep the clock moving).
    for (int i = 0; i < 2000 && !task->isCleanedUp(); ++i) {
        // The test clock is pushed past the clean-up time on each pass, while the short real sleep
        // lets the task's own thread act on it. With 2000 passes of 5 ms the loop gives up after
        // about ten seconds, and the check after it then fails.
        advancePastCleanup();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(task->isCleanedUp());
}

TEST_F(logcollectUpload, SoftwarePackageAndChecksumAreUploaded) {
    // Leaves one ".tar.gz" and one ".zip". The single ".tar.gz" is taken as the package, and the
    // ".zip" must not reach the server.
    component("Tool", "cd \"$2\"\necho pkg > tool_log.tar.gz\nsha256sum tool_log.tar.gz > tool_log.tar.gz.sha256\n"
                      "echo other > ignored.zip\necho 'Collected.'\n");
    Json b = body();
    b["Type"] = "Software";
    b["SoftwareName"] = "Tool";
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    auto task = taskOf(r);
    EXPECT_EQ(task->getField("TaskState"), "Completed");
    EXPECT_EQ(task->getField("Message"), "Upload log collection package and checksum file successfully.");
    // An exact list, so a stray upload such as ignored.zip fails the test as well as a missing
    // file.
    EXPECT_EQ(remoteFiles(), (std::vector<std::string>{"tool_log.tar.gz", "tool_log.tar.gz.sha256"}));
    EXPECT_EQ(SftpServer::read(remote("tool_log.tar.gz")), "pkg\n");
    EXPECT_FALSE(exists("softwareCollect"));

    // Two ".tar.gz" files and one ".zip": the ".zip" is the package.
    component("Two", "cd \"$2\"\necho a > a.tar.gz\necho b > b.tar.gz\necho z > z.zip\n"
                     "sha256sum z.zip > z.zip.sha256\n");
    // Runs against the same server directory, where the files of the first run still lie. That is
    // why the checks below look for single names and do not compare the whole list.
    b["SoftwareName"] = "Two";
    r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    EXPECT_EQ(taskOf(r)->getField("TaskState"), "Completed");
    EXPECT_TRUE(std::filesystem::exists(remote("z.zip")));
    EXPECT_TRUE(std::filesystem::exists(remote("z.zip.sha256")));
    // With two ".tar.gz" files neither is the clear choice, so neither may be uploaded.
    EXPECT_FALSE(std::filesystem::exists(remote("a.tar.gz")));
}

TEST_F(logcollectUpload, RefusedLoginFailsTheTaskWithTheUploadMessage) {
    logFile("common.log", 500);
    // The capture has to be in place before the request, as the lines of interest are logged while
    // the collection runs.
    auto logs = LogCapture::onCommonLogger();
    Json b = body();
    b["Password"] = "not-the-password";
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    auto task = taskOf(r);
    EXPECT_EQ(task->getField("TaskState"), "Exception");
    EXPECT_EQ(task->getField("Severity"), "Warning");
    EXPECT_EQ(task->getField("Progress"), "100");
    // Packing succeeded: the upload's message alone, saying what failed and
    // never the password; the resolution says what to check.
    const std::string message = "Upload file error. Authentication failed: 127.0.0.1:" + std::to_string(server.port) +
                                " refused the login of user \"" + server.user + "\" with the password given.";
    // The whole text is compared, so a packing message put before or after the upload's own one
    // would fail here.
    EXPECT_EQ(task->getField("Message"), message);
    EXPECT_EQ(task->getField("MessageArgs"), Json::array({message}));
    EXPECT_EQ(task->getField("MessageId"), "Olvu.1.0.LogComponent");
    EXPECT_EQ(task->getField("Resolution"), LogCollect::UPLOAD_RESOLUTION);
    EXPECT_TRUE(logs->has(message)) << ::testing::PrintToString(logs->lines());
    // Looks through all captured lines and not just the error, since the password could leak from
    // any step of the upload.
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    Logger::resetForTest();
    EXPECT_TRUE(remoteFiles().empty());
    EXPECT_FALSE(exists("collect"));
}

// An IPv6 server on a unique local address, with the shipped configuration
// (character-device mode, no interface of the BMC's link): the address is
// used as given.
namespace {
// Runs inside its own network namespace, which gives the server an IPv6 address that the machine
// need not have.
class logcollectUploadIpv6 : public LogCollectTest {
protected:
    void SetUp() override {
        LogCollectTest::SetUp();
        // The two answers are handled differently: a reason in why() means that the namespace
        // cannot be had here and skips the test, while a text in fault() fails it.
        if (!netns.why().empty()) GTEST_SKIP() << netns.why();
        ASSERT_EQ(netns.fault(), "");
        std::string why = server.start("fd00::5");
        if (!why.empty()) {
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        // Replaces the configuration after the base fixture's set-up, so that the upload runs with
        // the file from the source tree.
        write("config/Olvu.ini", SftpServer::read(std::string(OLVU_SOURCE_DIR) + "/config/Olvu.ini"));
        write("config/known_hosts", server.knownHostsLine() + "\n");
    }
    void TearDown() override {
        LogCollectTest::TearDown();
        server.stop();
    }
    // Declared before the server on purpose: members are built in this order and destroyed in
    // reverse, so the address exists before the server binds to it and the namespace outlives the
    // server.
    OwnNetns netns{{"fd00::5"}};
    SftpServer server;
};
}  // namespace

TEST_F(logcollectUploadIpv6, ArchiveIsUploadedToAUniqueLocalAddress) {
    logFile("common.log", 5000, 'a');
    Json b = olvuBody();
    b["TargetDevice"] = "fd00::5";
    b["Port"] = server.port;
    b["User"] = server.user;
    b["Password"] = server.password;
    b["LogPath"] = server.dir + "/remote";
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    auto task = taskOf(r);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getField("TaskState"), "Completed") << task->getField("Message") << server.log();
    EXPECT_EQ(task->getField("Message"), "Upload log collection package successfully.");
    // The count is needed because the name check inside the loop would pass without a word on an
    // empty directory.
    size_t uploaded = 0;
    for (const auto& e : std::filesystem::directory_iterator(server.dir + "/remote")) {
        EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("OlvuLog-[0-9]{14}\\.zip")));
        ++uploaded;
    }
    EXPECT_EQ(uploaded, 1u);
}

TEST_F(logcollectUpload, TheBmcDrivesACollectionThroughTheLogServiceRoutes) {
    const std::string token = "agent-token-0123456789";
    BaseLibAdapter::setOLVUToken(token);
    // These two values reappear in the route prefix "/redfish/v1/Sms/1" used below; if they
    // change, `base` and the task address must change with them.
    BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
    BaseLibAdapter::setVendorInfo("Kolvara");
    LibAdapter::setOLVUClassPath(Json::parse(R"({
        "LogCollect": {"class": "lib.Linux.log.LogCollect.LogCollect", "keys": ""},
        "Task": {"class": "lib.Linux.task.Task.Task", "keys": ""}
    })"));
    // The class paths set above are only names; registering the task classes lets the engine
    // resolve the one for the Task model.
    registerTaskClasses(LibAdapter::registry());
    // The socket client side, its transport handing the request text to the
    // monitor's dispatcher in this process.
    struct Reset {
        // The transport, the backend and the caches belong to the process and not to the fixture.
        // A destructor restores them even when an ASSERT leaves the test early, so later tests do
        // not inherit them.
        ~Reset() {
            LibRESTfulAdapter::resetLibFunc();
            RedfishBackend::set(nullptr);
            RedfishGlobals::resetCachesForTest();
            RfResource::resetVendorForTest();
        }
    } reset;
    // Answers in the shape the client expects from its transport, a pair of 0 and the reply text.
    // Both directions still pass through text, so the encoding of request and reply is tested too
    // and only the socket itself is left out.
    LibRESTfulAdapter::setLibFunc([](const std::string& text) -> Json {
        return Json::array({0, olvusocket::replyText(LibAdapter::libSocketCallFunction(text))});
    });
    RedfishGlobals::resetCachesForTest();
    RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
    auto app = buildRedfishApp(std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1");
    const std::string base = "/redfish/v1/Sms/1/Systems/1/LogServices";

    RfAnswer service = callRedfishApp(*app, "GET", base + "/Olvu", token);
    ASSERT_EQ(service.status, 200) << service.body;
    // Takes the action's address from the resource, as a client would, and posts to that address.
    // The comparison below then pins the address itself.
    const std::string target =
        Json::parse(service.body)["Actions"]["Oem"]["Kolvara"]["#LogService.CollectLog"]["target"];
    EXPECT_EQ(target, base + "/Olvu/Actions/LogService.CollectLog");

    logFile("common.log", 4000);
    RfAnswer started = callRedfishApp(*app, "POST", target, token, text::jsonDumps(body()));
    ASSERT_EQ(started.status, 200) << started.body;
    Json answer = Json::parse(started.body);
    EXPECT_EQ(answer["message"], "Collect task is running background.");
    // Over this route the id is a string, while the engine's own reply holds a number; the
    // conversion would throw if a number came back.
    const std::string id = answer["TaskId"];
    EXPECT_EQ(started.body.find(server.password), std::string::npos);

    ASSERT_TRUE(LogCollect::waitIdle(60));
    RfAnswer task = callRedfishApp(*app, "GET", "/redfish/v1/Sms/1/TaskService/Tasks/" + id, token);
    ASSERT_EQ(task.status, 200) << task.body;
    Json t = Json::parse(task.body);
    EXPECT_EQ(t["Id"], id);
    EXPECT_EQ(t["TaskState"], "Completed") << server.log();
    EXPECT_EQ(t["Name"], "Log Task");
    ASSERT_EQ(remoteFiles().size(), 1u);

    // The monitor's refusal reaches the BMC as a Redfish error.
    Json bad = body();
    // Port 0 is refused by the engine's range check, so its text has to travel back through the
    // socket reply into the Redfish error's arguments.
    bad["Port"] = 0;
    RfAnswer refused = callRedfishApp(*app, "POST", target, token, text::jsonDumps(bad));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Json::array({"Port:0 is invalid, it should be between 1 and 65535."}));
    // The body is a valid one, so the 401 can come only from the token.
    EXPECT_EQ(callRedfishApp(*app, "POST", target, "wrong-token", text::jsonDumps(body())).status, 401);
}

namespace {

// A BMC port mapping that maps the server onto itself, recording its uses.
class LoopMapper : public PortMapper {
public:
    // Answers with the address and port it was given, so the upload still reaches the test server
    // directly. The lock is there because the collection calls the mapper from another thread than
    // the test's.
    Json createMappingPort(const std::string& ip, const Json& port) override {
        std::lock_guard<std::mutex> lk(m);
        created.push_back(Json::array({ip, port}));
        return Json::array({200, {{"ServerIPAddress", ip}, {"ServerPort", port}}});
    }
    bool updateMappingDelFlag(const std::string& ip, const Json& port, const Json& taskId) override {
        std::lock_guard<std::mutex> lk(m);
        released.push_back(Json::array({ip, port, taskId}));
        return false;
    }
    std::mutex m;
    std::vector<Json> created, released;
};

}  // namespace

// Checks that a mapping made for an upload is given back once, under the id of the task that used
// it.
TEST_F(logcollectUpload, MappingOfTheUploadIsReleasedByTheCollection) {
    auto mapper = std::make_shared<LoopMapper>();
    FileTransfer::setPortMapper(mapper);
    // The transfer waits for the new mapping on the clock: keep it moving.
    std::atomic<bool> done{false};
    // Each pass moves the test clock by half a second for 5 ms of real time, so a wait on that
    // clock passes quickly. The thread uses `done` and the fixture by reference and must be joined
    // before either goes away.
    std::thread ticker([&] {
        while (!done) {
            clock->advance(0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    logFile("common.log", 2000);
    Json b = body();
    b["UploadViaVemo"] = true;
    Json r = post(b);
    auto task = taskOf(r);
    // EXPECT and not ASSERT until the thread is joined: an early return would destroy a running
    // std::thread, which ends the whole process. The checks that may leave the test come after the
    // join.
    EXPECT_TRUE(LogCollect::waitIdle(60));
    done = true;
    ticker.join();
    // The mapper is set for the whole process, so it is taken out again before any check can leave
    // the test; later uploads would otherwise use it.
    FileTransfer::setPortMapper(nullptr);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getField("TaskState"), "Completed") << server.log();
    const Json id = r["message"]["TaskId"];
    EXPECT_EQ(mapper->created, std::vector<Json>{Json::array({"127.0.0.1", server.port})});
    // The release names the same address and port as the creation, plus the task's id, and a
    // second release would make the lists differ.
    EXPECT_EQ(mapper->released, std::vector<Json>{Json::array({"127.0.0.1", server.port, id})});
    EXPECT_EQ(remoteFiles().size(), 1u);
}

TEST(logcollectProgress, RemoteShareMapsOntoTheUpperHalf) {
    EXPECT_EQ(LogCollect::uploadProgress(0, 200), "50.0");
    EXPECT_EQ(LogCollect::uploadProgress(50, 200), "62.5");
    EXPECT_EQ(LogCollect::uploadProgress(1, 3), "66.66666666666667");
    EXPECT_EQ(LogCollect::uploadProgress(200, 200), "100.0");
}

TEST_F(logcollectUpload, DemoHostComponentCollectsAndUploadsItsPackage) {
    const std::string fixtures = std::string(OLVU_SOURCE_DIR) + "/sim/hosts/demo/fixtures/exresource";
    // Installed under a name with a space but looked up with an underscore: "Demo_Tool" is the
    // name that requests use, while showInfo still reports "Demo Tool" for display.
    ASSERT_EQ(ExternalResource::installScript(fixtures, "Demo Tool")[0], 200);
    auto info = ExternalResource::showInfo("Demo_Tool");
    EXPECT_EQ(info.result[0], 200);
    EXPECT_EQ(info.Name, "Demo Tool");
    EXPECT_EQ(info.Version, "1.0.3");

    Json b = body();
    b["Type"] = "Software";
    b["SoftwareName"] = "Demo_Tool";
    // Reaches the script as its third argument, after "collect_log" and the working directory.
    b["SoftwareParameter"] = "all";
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(LogCollect::waitIdle(60));
    EXPECT_EQ(taskOf(r)->getField("TaskState"), "Completed") << taskOf(r)->getField("Message");
    // The script's package has to pass the same name, checksum and size checks as any other
    // component's before these two files can appear.
    EXPECT_EQ(remoteFiles(), (std::vector<std::string>{"demo_tool_log.tar.gz", "demo_tool_log.tar.gz.sha256"}));
}
