// SMART log collection: the request checks, the task with its three phases,
// the two-pass CDBs through the stand-in library, "info.ini", the archive and
// its upload to the BMC.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/ZipFile.h"
#include "sim/bmc/SimBmc.h"
#include "tests/unit/drivelabel/DriveLabelSupport.h"

using namespace labeltest;

namespace {

// The BMC's Redfish service as far as the upload needs it: records POSTs,
// answers a set status, and can hold a request until released.
class UploadBmc : public BmcRedfishClient {
public:
    bool refreshToken() override { return true; }
    Json getRegInfo() override {
        return Json{{"VemoIpStr", "127.0.0.1"}, {"VemoPortStr", "8443"}, {"VemoToken", "t"}, {"VemoSmsID", "/Sms/1"}};
    }
    std::optional<BmcHttpReply> request(const std::string& method, const std::string&, const std::string&,
                                        const std::string& url, const std::string&, const Json& body,
                                        double) override {
        std::unique_lock<std::mutex> g(m);
        // Recorded and announced before the wait below, so that waitPost() returns while the
        // request is still held. The wait gives up the mutex, which lets release() and waitPost()
        // take it meanwhile.
        posts.push_back({url, body});
        cv.notify_all();
        // Held until released, a minute at most (a test that forgot it
        // fails on the late answer instead of hanging).
        cv.wait_for(g, std::chrono::seconds(60), [this] { return !hold; });
        // Only the status decides the outcome of an upload here. A request with another method is
        // recorded too, then turned down with 405.
        if (method != "POST") return BmcHttpReply{405, "{}"};
        return BmcHttpReply{status, "{}"};
    }
    void holdPosts() {
        std::lock_guard<std::mutex> g(m);
        hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
    // Waits until a request has arrived, at most a minute, and returns false if none came.
    // Requests already recorded count, so a test may call it late.
    bool waitPost() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [this] { return !posts.empty(); });
    }
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    long status = 200;
    // Filled on the collector's thread. The tests read it without the lock, but only once the task
    // has ended and nothing adds to it.
    std::vector<std::pair<std::string, Json>> posts;
};

// The simulated BMC's own HTTPS service behind the agent's client interface.
class SimBmcClient : public BmcRedfishClient {
public:
    // Keeps a reference only, so the simulated BMC has to live as long as requests may come
    // through this client.
    explicit SimBmcClient(sim::bmc::SimBmc& bmc) : bmc_(bmc) {}
    bool refreshToken() override {
        // Has the simulated BMC issue a token and keeps it for getRegInfo(). The refresh must come
        // first, as the token is empty until then.
        token_ = bmc_.frames().issueToken();
        return true;
    }
    Json getRegInfo() override {
        return Json{{"VemoIpStr", "127.0.0.1"}, {"VemoPortStr", std::to_string(bmc_.httpsPort())}, {"VemoToken", token_},
                    {"VemoSmsID", "/Sms/1"}};
    }
    std::optional<BmcHttpReply> request(const std::string& method, const std::string&, const std::string&,
                                        const std::string& url, const std::string& token, const Json& body,
                                        double) override {
        httplib::SSLClient c("127.0.0.1", bmc_.httpsPort());
        // The server's certificate is checked against the simulated BMC's own CA, so the upload
        // runs over a verified TLS connection as it would against a real one.
        c.set_ca_cert_path(bmc_.caFile().c_str());
        c.set_read_timeout(10);
        auto r = method == "POST" ? c.Post(url, {{"X-Auth-Token", token}}, text::jsonDumps(body), "application/json")
                                  : c.Get(url, {{"X-Auth-Token", token}});
        // No reply at all, such as a refused connection, is nullopt. An HTTP error is still a
        // reply and is passed on with its status.
        if (!r) return std::nullopt;
        return BmcHttpReply{r->status, r->body};
    }

private:
    sim::bmc::SimBmc& bmc_;
    std::string token_;
};

// In "Big" bytes 7 and 8 of the CDB hold 0x0004, so the first pass fetches four bytes. Bytes 2 and
// 3 of that answer say 0x0200, and 512 + 4 gives 516 for the second pass, below the limit of 1024.
// "Small" wants the same 516 but is held to 256. "Once" stops after the first pass, "Bad" has no
// readable CDB, and "ExtentErrorLog" names a function instead of a CDB and gets 1 * 512 bytes.
const char* const kRules = R"({
  "SAS": {
    "LogSense": {"LenIndexBE": [7, 8], "LenIndexRespBE": [2, 3], "MoreBytes2Buf": 4, "Count2Size": 1,
      "Details": {
        "Big": {"CDBHexStr": "4d,00,42,00,00,00,00,00,04,00", "MaxRawCount": 1024},
        "Small": {"CDBHexStr": "4d,00,43,00,00,00,00,00,04,00", "MaxRawCount": 256},
        "Bad": {"CDBHexStr": "4d,zz,43", "MaxRawCount": 16},
        "SsdOnly": {"CDBHexStr": "4d,00,51,00,00,00,00,00,04,00", "MaxRawCount": 16, "AllowedMediaType": "SSD"},
        "Once": {"CDBHexStr": "4d,00,42,00,00,00,00,00,04,00", "MaxRawCount": 64, "NeedTwiceProcess": false}}},
    "Broken": {"Details": {"X": {"CDBHexStr": "00", "MaxRawCount": 1}}},
    "Extent": {"LenIndexBE": [], "Count2Size": 512,
      "Details": {"ExtentErrorLog": {"FunctionName": "collectExtentErrorLog", "MaxRawCount": 1, "NeedTwiceProcess": false}}}
  }})";

// Makes a log page whose header always announces 0x0200 bytes, however long the page really is.
// With a total of 4 the loop does not run and only the header is left, which is what a first pass
// returns.
Json page(uint8_t code, size_t total) {
    Json b = Json::array({code, 0, 0x02, 0x00});  // page length 0x0200
    for (size_t i = 4; i < total; ++i) b.push_back(i & 0xFF);
    return b;
}

// A request that passes every check; tests change one field at a time or use another path.
Json request(const std::string& path = "/redfish/v1/Managers/1/LogServices/Smart") {
    return Json{{"Type", "SMART"}, {"TargetDevice", "Vemo"}, {"Protocol", "Redfish"}, {"LogPath", path}};
}

class SmartCollect : public LabelFixture {
protected:
    void SetUp() override {
        LabelFixture::SetUp();
        // A skip in the base SetUp() only returns from that function, so this one has to stop by
        // itself before it touches a fixture that was not built.
        if (IsSkipped()) return;
        bmc = std::make_shared<UploadBmc>();
        ctx->bmcClient = bmc;
        ctx->tokenRetryWait = 0;
        Task::resetForTest();
        Task::setLogPath((install / "log").string());
        // The collector's state outlives a single test. A collection left over from an earlier one
        // would answer this test's requests with its own task, so the test stops here.
        ASSERT_TRUE(DiskSmartCollect::resetForTest()) << "a collection of an earlier test still runs";
        installFile(DiskSmartCollect::RULES_FILE, kRules);
    }
    void TearDown() override {
        if (host) {
            // Released before the reset, because a held POST would keep the collection running.
            // The base fixture is torn down last, when no collection uses its files any more. The
            // host is absent if the test was skipped.
            if (bmc) bmc->release();
            EXPECT_TRUE(DiskSmartCollect::resetForTest()) << "the test's collection did not end";
            Task::resetForTest();
        }
        LabelFixture::TearDown();
    }
    // Drives 4 (labelled "Disk4" by its lit LED) and 5 (no label), listed in the cache.
    void drivesWithPages() {
        Json f = twoControllers();
        f["adapters"].erase(1);
        Json d4 = sasDrive(4, 4);
        // The keys are the first eight bytes of a CDB, so the upper length byte tells the passes
        // apart. The second pass asks for 516 = 0x0204, hence 02 at the end, and "Small" for 256 =
        // 0x0100, hence 01.
        d4["passthru"] = {{"4d00420000000000", page(0x02, 4)},  // the first pass: the header only
                          {"4d00420000000002", page(0x02, 516)},
                          {"4d00430000000000", page(0x03, 4)},
                          {"4d00430000000001", page(0x03, 600)},
                          {"4d00440000000000", page(0x04, 64)}};
        Json ext = Json::array();
        // 700 bytes are more than the 512 the rule allows, so the file shows whether the log is
        // cut.
        for (int i = 0; i < 700; ++i) ext.push_back(i % 251);
        d4["extentLog"] = ext;
        f["adapters"][0]["pds"] = Json::array({d4, sasDrive(5, 5)});
        setFixture(f);
        start();
        LibAdapter::initResourceLock(text::jsonLoads(R"({"S": {"action": {"Drives_All": {"hasList": true}}}})").value());
        // Fills the cached drive list, from which the collection takes its drives. Without it the
        // task ends in an exception, as a later test shows.
        LibAdapter::libTimerInterface("Drives", "All", true);
        bmcState({{"driveLeds", Json::array({{{"label", "Disk4"}, {"file", ledFile(4)}}})}});
        pass();
        ASSERT_EQ(label(kSlot4), "Disk4");
    }
    // Sends the body the way the REST side does. The answer is an array of code and text, with the
    // task id as a third element when a task was started or is running.
    Json post(const Json& body) {
        return LibAdapter::libRESTfulGetInterface("DiskSmartCollect", false,
                                                  ItemLevels{body, nullptr, nullptr, nullptr}, "postRequest");
    }
    std::string waitEnd(long long id) {
        auto task = Task::getTaskById(std::to_string(id));
        // Polls 2000 times with 5 ms between, about ten seconds. An unknown id skips the loop and
        // gives "timeout" as well.
        for (int i = 0; task && i < 2000; ++i) {
            // Ended, and the collector has let go of it (it does so after
            // the task's end is recorded): a new request may start a task.
            const Json state = task->getField("TaskState");
            if ((state == Task::s_completed || state == Task::s_exception) && DiskSmartCollect::runningTask() != task)
                return state.get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "timeout";
    }
    // The uploaded archive unpacked: file name -> content.
    std::map<std::string, std::string> unpack(const Json& body) {
        const std::string hex = body["LogData"].get<std::string>();
        std::string raw;
        // Two hex digits make one byte: "1f8b" becomes 0x1f and 0x8b. A single digit left at the
        // end is ignored.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        const fs::path archive = install / "upload.tar.gz", out = install / "unpacked";
        // The stream is a temporary and closes at the end of this statement, so the archive is
        // complete on disk before it is unpacked.
        std::ofstream(archive, std::ios::binary) << raw;
        EXPECT_TRUE(ZipFile::untargz_file(archive.string(), out.string()));
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            files[fs::relative(e.path(), out).string()] =
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return files;
    }
    std::shared_ptr<UploadBmc> bmc;
};

TEST(SmartHelpers, CdbAndLengthPositions) {
    // Blanks around a byte and a 0x in front of it are accepted. An empty element, a digit that is
    // not hex, or a value above 0xff such as "100" makes the whole CDB invalid.
    EXPECT_EQ(Drives::constructCDB("4d,00,0x42, ff"), (std::vector<uint8_t>{0x4d, 0x00, 0x42, 0xff}));
    for (const char* bad : {"", "4d,,00", "4d,zz", "4d,100"}) EXPECT_EQ(Drives::constructCDB(bad), std::nullopt) << bad;
    const std::vector<uint8_t> cdb = {0x4d, 0, 0, 0, 0, 0, 0, 0x02, 0x04, 0};
    // Bytes 7 and 8 are 0x02 and 0x04 with the high byte first, so the length is 0x0204 = 516,
    // times the unit size. Positions outside the ten bytes and an empty list give 0.
    EXPECT_EQ(Drives::getSasBufLenFromCmd(cdb, Json::array({7, 8}), 1), 0x0204u);
    EXPECT_EQ(Drives::getSasBufLenFromCmd(cdb, Json::array({7, 8}), 512), 0x0204u * 512);
    EXPECT_EQ(Drives::getSasBufLenFromCmd(cdb, Json::array({7, 10}), 1), 0u);  // past the CDB
    EXPECT_EQ(Drives::getSasBufLenFromCmd(cdb, Json::array(), 1), 0u);
    // An empty list has nothing to check and passes even with a negative count.
    EXPECT_TRUE(Drives::verifyIndexList(Json::array(), -1));
    EXPECT_TRUE(Drives::verifyIndexList(Json::array({2, 3}), 4));
    EXPECT_TRUE(Drives::verifyIndexList(Json::array({4}), 4));  // equal to the count passes
    EXPECT_FALSE(Drives::verifyIndexList(Json::array({5}), 4));
    EXPECT_FALSE(Drives::verifyIndexList(Json::array({2}), -1));
}

TEST(SmartHelpers, LogPathIsAPlainRedfishPath) {
    for (const char* ok : {"/redfish/v1/Managers/1/LogServices/Smart", "/redfish/v1/Systems/1/Actions/Oem.Upload"})
        EXPECT_TRUE(DiskSmartCollect::isValidLogPath(ok)) << ok;
    // The path must start with /redfish/v1/ and name something below it. Parent steps, double
    // slashes, a query, a fragment, blanks, line breaks and a host in front are refused, so the
    // upload can only go to a plain path on the BMC.
    for (const char* bad : {"", "/", "/redfish/v1/", "redfish/v1/a", "/redfish/v2/a", "/redfish/v1/../x",
                            "/redfish/v1/a//b", "/redfish/v1/a?x=1", "/redfish/v1/a#f", "/redfish/v1/a\nb",
                            "https://evil/redfish/v1/a", "/redfish/v1/a b", "//evil/redfish/v1/a"})
        EXPECT_FALSE(DiskSmartCollect::isValidLogPath(bad)) << bad;
    EXPECT_FALSE(DiskSmartCollect::isValidLogPath(Json(5)));
}

TEST_F(SmartCollect, InvalidRequests) {
    start();
    auto with = [](const char* key, const Json& v) {
        Json r = request();
        // A null stands for "leave the field out", so one helper covers both wrong and missing
        // fields.
        if (v.is_null())
            r.erase(key);
        else
            r[key] = v;
        return r;
    };
    const Json cases[] = {Json::array(), Json("SMART"), with("Type", "Olvu"), with("TargetDevice", "Other"),
                          with("Protocol", "SFTP"), with("LogPath", 5), with("LogPath", "relative/path"),
                          with("LogPath", "/redfish/v1/../../etc"), with("Type", nullptr)};
    for (const auto& c : cases)
        EXPECT_EQ(post(c), Json::array({400, "Invalid parameter."})) << text::jsonDumps(c);
    // A refused request must not leave a task behind, or the next valid one would be told that a
    // collection is running.
    EXPECT_EQ(DiskSmartCollect::runningTask(), nullptr);
}

TEST_F(SmartCollect, NotSupportedBeforeTheControllerService) {
    // The request itself is valid. What differs from the other tests is that start() was not
    // called, so the 404 comes from the state of the agent.
    EXPECT_EQ(post(request()), Json::array({404, "Not supported."}));
}

TEST_F(SmartCollect, CollectsPacksAndUploads) {
    drivesWithPages();
    Json answer = post(request());
    ASSERT_EQ(answer.size(), 3u) << text::jsonDumps(answer);
    EXPECT_EQ(answer[0], 200);
    EXPECT_EQ(answer[1], "New task is created.");
    EXPECT_EQ(waitEnd(answer[2].get<long long>()), "Completed");
    ASSERT_EQ(bmc->posts.size(), 1u);
    EXPECT_EQ(bmc->posts[0].first, "/redfish/v1/Managers/1/LogServices/Smart");
    const Json body = bmc->posts[0].second;
    EXPECT_EQ(body["Type"], "SMART");
    EXPECT_EQ(body["FileSuffix"], "tar.gz");
    // The size counts the hex text that is sent, not the archive: 1000 bytes of archive make 2000.
    EXPECT_EQ(body["LogSizeInByte"], body["LogData"].get<std::string>().size());
    auto files = unpack(body);
    EXPECT_EQ(files["drivelog/Disk4/Big"].size(), 516u);           // header length 0x0200 + 4
    EXPECT_EQ(files["drivelog/Disk4/Big"].substr(0, 1), "\x02");
    EXPECT_EQ(files["drivelog/Disk4/Small"].size(), 256u);         // cut to the buffer
    EXPECT_EQ(files["drivelog/Disk4/Once"].size(), 4u);            // the first pass only
    EXPECT_EQ(files["drivelog/Disk4/ExtentErrorLog"].size(), 512u);
    // The count comes first because operator[] would create the missing entry. An unreadable CDB
    // leaves an empty file and, as checked below, no section in info.ini.
    EXPECT_TRUE(files.count("drivelog/Disk4/Bad") && files["drivelog/Disk4/Bad"].empty());
    EXPECT_FALSE(files.count("drivelog/Disk4/SsdOnly"));           // an HDD
    const std::string info = files["drivelog/Disk4/info.ini"];
    // Everything in front of the first rule's section is the part about the drive itself.
    EXPECT_EQ(info.substr(0, info.find("[Big]")),
              "[Base]\nInterfaceType=SAS\nSerialNumber=ZBS04\nBlockSize=512\n\n");
    EXPECT_TRUE(text::contains(info, "[Big]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=516\nTruncate=false\n\n")) << info;
    EXPECT_TRUE(text::contains(info, "[Big]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=516\nTruncate=false\n\n"));
    // Truncated because the page is 516 bytes long and the limit 256. "Big" has room for all 516
    // and reports false.
    EXPECT_TRUE(text::contains(info, "[Small]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=256\nTruncate=true\n\n"));
    EXPECT_FALSE(text::contains(info, "[Bad]"));
    for (const auto& [name, content] : files) EXPECT_FALSE(text::contains(name, "Disk5")) << name;  // no label
    EXPECT_EQ(DiskSmartCollect::runningTask(), nullptr);
}

// A rule whose allocation length (64) is larger than its buffer (2 bytes):
// the page length at bytes 2 and 3 lies outside the buffer and is not read.
TEST_F(SmartCollect, AnAllocationLengthAboveTheBufferReadsNothingPastIt) {
    drivesWithPages();
    installFile(DiskSmartCollect::RULES_FILE, R"({"SAS": {"LogSense": {
        "LenIndexBE": [7, 8], "LenIndexRespBE": [2, 3], "MoreBytes2Buf": 4, "Count2Size": 1,
        "Details": {"Tiny": {"CDBHexStr": "4d,00,44,00,00,00,00,00,40,00", "MaxRawCount": 2}}}}})");
    Json answer = post(request());
    ASSERT_EQ(answer.size(), 3u) << text::jsonDumps(answer);
    EXPECT_EQ(waitEnd(answer[2].get<long long>()), "Completed");
    ASSERT_EQ(bmc->posts.size(), 1u);
    auto files = unpack(bmc->posts[0].second);
    // The length is given because the second byte is zero and would end a plain C string after the
    // first.
    EXPECT_EQ(files["drivelog/Disk4/Tiny"], std::string("\x04\x00", 2));
    EXPECT_TRUE(text::contains(files["drivelog/Disk4/info.ini"], "[Tiny]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=2\nTruncate=true\n"))
        << files["drivelog/Disk4/info.ini"];
}

TEST_F(SmartCollect, SecondRequestWhileRunningAnswersTheRunningTask) {
    drivesWithPages();
    // Set before the request so that the task is certain to stop in its upload; waitPost() then
    // proves that it got there. Without both, the second request could meet a finished task.
    bmc->holdPosts();
    Json first = post(request());
    ASSERT_EQ(first[0], 200);
    ASSERT_TRUE(bmc->waitPost());
    EXPECT_EQ(post(request("/redfish/v1/Other")), Json::array({200, "Task is already running.", first[2]}));
    // The wait for the end of the collections ends at its bound while one runs.
    EXPECT_FALSE(DiskSmartCollect::waitIdle(0.2));
    bmc->release();
    EXPECT_EQ(waitEnd(first[2].get<long long>()), "Completed");
    ASSERT_EQ(bmc->posts.size(), 1u);
    // The path of the second request has no effect: the one upload goes where the first request
    // said.
    EXPECT_EQ(bmc->posts[0].first, "/redfish/v1/Managers/1/LogServices/Smart");

    // Idle again: a new request starts a new task.
    Json next = post(request());
    ASSERT_EQ(next[0], 200);
    EXPECT_NE(next[2], first[2]);
    EXPECT_EQ(waitEnd(next[2].get<long long>()), "Completed");
}

TEST_F(SmartCollect, FailuresEndInException) {
    drivesWithPages();
    bmc->status = 500;
    Json refused = post(request());
    EXPECT_EQ(waitEnd(refused[2].get<long long>()), "Exception");

    // Without the rules file.
    bmc->status = 200;
    ASSERT_TRUE(DiskSmartCollect::resetForTest());
    fs::remove(install / DiskSmartCollect::RULES_FILE);
    // Taken after the failed upload, so the comparison shows that a task without rules ends before
    // it sends anything.
    const size_t posts = bmc->posts.size();
    Json noRules = post(request());
    EXPECT_EQ(waitEnd(noRules[2].get<long long>()), "Exception");
    EXPECT_EQ(bmc->posts.size(), posts);
}

TEST_F(SmartCollect, WithoutACachedDriveListTheTaskFails) {
    start();
    Json answer = post(request());
    // The request is accepted at once and the missing list comes to light only in the task, so the
    // failure is in the task's state and not in the answer.
    ASSERT_EQ(answer[0], 200);
    EXPECT_EQ(waitEnd(answer[2].get<long long>()), "Exception");
    EXPECT_TRUE(bmc->posts.empty());
}

TEST_F(SmartCollect, ArchiveReachesTheSimulatedBmc) {
    drivesWithPages();
    sim::bmc::SimBmcOptions o;
    o.workDir = (install / "bmc").string();
    o.mountDevices = false;
    sim::bmc::SimBmc simBmc(o);
    std::string error;
    ASSERT_TRUE(simBmc.start(&error)) << error;
    // Replaces the recording client of SetUp() before the request, so this archive travels over
    // real HTTPS.
    ctx->bmcClient = std::make_shared<SimBmcClient>(simBmc);
    Json answer = post(request());
    ASSERT_EQ(answer[0], 200);
    EXPECT_EQ(waitEnd(answer[2].get<long long>()), "Completed");
    auto uploads = simBmc.recorder().list("logUpload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["path"], "/redfish/v1/Managers/1/LogServices/Smart");
    EXPECT_EQ(uploads[0]["type"], "SMART");
    const fs::path out = install / "from_bmc";
    EXPECT_TRUE(ZipFile::untargz_file(uploads[0]["file"].get<std::string>(), out.string()));
    // The file comes from the archive as the BMC stored it. The 516 bytes show that hex coding,
    // transfer and decoding lost nothing.
    EXPECT_EQ(fs::file_size(out / "drivelog/Disk4/Big"), 516u);
    // Stopped only after the task has ended and the stored archive has been read.
    simBmc.stop();
}

}  // namespace
