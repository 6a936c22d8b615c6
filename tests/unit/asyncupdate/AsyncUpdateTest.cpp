// Asynchronous and effective updates through the engine: acceptance with its
// limit and per-type gates, the software manifest with the installation of
// component information scripts, and the restart of the effective update,
// which only ever reaches recording fakes (PATH holds no sbin directory).
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/upgrade/AsyncUpgrade.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

// Sends AsyncUpgrade and AsyncEffect requests through LibAdapter while the host's tools are
// replaced by fakes. SetUp leaves the fake CD-ROM mount blocked, so an accepted task stays counted
// while a test makes further requests; release() lets the mounts fail and finishWorkers() waits
// for the clear-up. The upgrade counters outlive a single test, so they are emptied both before
// and after it.
class AsyncUpdateTest : public UpdateEngineTest {
protected:
    void SetUp() override {
        UpdateEngineTest::SetUp();
        // The test's fakes, the recording restart fakes, and the ordinary
        // tool directories: the restart commands of this machine live in
        // sbin and cannot be reached.
        const std::string simTools = std::string(OLVU_SOURCE_DIR) + "/sim/tools";
        // fakebin comes first, so a script that a test puts there wins over the recording fake of
        // the same name in sim/tools.
        setenv("PATH", (root_ + "/fakebin:" + simTools + ":/usr/bin:/bin").c_str(), 1);
        CommandManage::resetForTest();
        // These are assertions because a fatal failure in SetUp skips the test body: no test may
        // go on to ask for a restart when the names lead anywhere but to the recording fakes.
        ASSERT_EQ(firstOnPath("reboot"), simTools + "/reboot");
        ASSERT_EQ(firstOnPath("shutdown"), simTools + "/shutdown");
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "Upgrade": {"class": "lib.Linux.upgrade.Upgrade.Upgrade", "keys": ""},
            "Upload": {"class": "lib.Linux.upgrade.Upload.Upload", "keys": ""},
            "AsyncUpgrade": {"class": "lib.Linux.upgrade.AsyncUpgrade.AsyncUpgrade", "keys": ""},
            "AsyncEffect": {"class": "lib.Linux.upgrade.AsyncEffect.AsyncEffect", "keys": ""}
        })"));
        // A CD-ROM whose mount waits until the test releases it and then
        // fails: accepted tasks stay counted until then.
        fs::create_directories(root_ + "/host/dev");
        // An empty regular file takes the place of the drive, below a host root that belongs to
        // this test.
        writeFile(root_ + "/host/dev/sr0", "");
        HostPath::setRoot(root_ + "/host");
        // The script looks for the release file every 20 ms and then exits with 1, so a fetch
        // neither succeeds nor ends before the test wants it to.
        writeScript(root_ + "/fakebin/mount", "while [ ! -e " + root_ + "/release ]; do sleep 0.02; done\nexit 1\n");
        AsyncUpgrade::resetMaxNumForTest();
        ExternalResource::resetForTest();
        resetCounters();
    }
    void TearDown() override {
        // The order matters: workers held in the fake mount can end only after the release, and
        // the counters are emptied only when no worker is left to change them.
        release();
        finishWorkers();
        resetCounters();
        ExternalResource::resetForTest();
        AsyncUpgrade::resetMaxNumForTest();
        HostPath::setRoot("/");
        UpdateEngineTest::TearDown();
    }
    // Lets the held fetches go on (and fail).
    void release() { writeFile(root_ + "/release", ""); }
    // Alternates a short real wait with a step of the test's clock, so that work waiting on that
    // clock can end too. A mount that is still held would keep this loop going, so release() has
    // to come first.
    void finishWorkers() {
        while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(5);
    }
    // Every counter and the name list back to empty.
    static void resetCounters() {
        ::Upgrade::setUpgTaskIncNum("Driver", -::Upgrade::getDrvTaskNum());
        ::Upgrade::setUpgTaskIncNum("Firmware_Shell", -::Upgrade::getFpgaTaskNum());
        // The typed counts are taken back before the software one, so what is then left of the
        // total is the software share: with one driver and two software tasks the total goes from
        // 3 to 2 and then to 0.
        if (::Upgrade::isOlvuUpgrading()) ::Upgrade::setUpgTaskIncNum("Olvu", -1);
        ::Upgrade::setUpgTaskIncNum("Software", -::Upgrade::getUpgTaskNum());
        // The name list is shared with the upgrade workers, so it is replaced under its lock.
        std::lock_guard<std::mutex> lk(::Upgrade::taskCollLock());
        ::Upgrade::upgTaskCollDict()["Software"]["Name"] = Json::array();
    }
    static Json post(const Json& b) { return LibAdapter::libRequestInterface("AsyncUpgrade", "POST", b); }
    static Json effect(const Json& b) { return LibAdapter::libRequestInterface("AsyncEffect", "POST", b); }
    // A CD-ROM request of a type (software names for "Software").
    static Json body(const std::string& type, const std::string& names = "") {
        // A full set of request members, so that a test needs to change only what it is about. An
        // empty `names` leaves Name out altogether instead of sending an empty string.
        Json b{{"ImageURI", "pkgs/p.zip"},     {"SignalURI", "pkgs/p.zip.asc"}, {"ImageType", type},
               {"TransferProtocol", "CDROM"}, {"ActiveMethod", ""},            {"Parameter", "all"}};
        if (type == "Firmware_Shell") b["ImageURI"] = "pkgs/p.tar.gz";
        if (!names.empty()) b["Name"] = names;
        return b;
    }
    // A refusal carries a string and an acceptance an object. Dumping the object lets a comparison
    // with an expected refusal fail with readable text.
    static std::string message(const Json& r) {
        return r["message"].is_string() ? r["message"].get<std::string>() : r.dump();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Acceptance
// ---------------------------------------------------------------------------

using asyncAccept = AsyncUpdateTest;

// The held mount keeps the first driver task and the firmware task alive, so the refusals that
// follow meet a stable count of 2. Only after the release can the counts fall to 0 and the driver
// place be taken again.
TEST_F(asyncAccept, AcceptedRequestsBecomeCountedTasksOfTheirType) {
    Json r = post(body("Driver"));
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(r["message"]["TaskId"].is_number_integer());
    const std::string id = std::to_string(r["message"]["TaskId"].get<long long>());
    // The driver task's id has four digits and begins with 2, which keeps it apart from the 1001
    // that the agent's own package gets.
    EXPECT_EQ(id.size(), 4u);
    EXPECT_EQ(id[0], '2');
    EXPECT_FALSE(r["message"].contains("Password"));
    std::shared_ptr<Task> task = Task::getTaskById(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getField("Name"), "Upgarde Driver Task");
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 1);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 1);
    EXPECT_TRUE(UpgradeStatus::getUpgradeInfo(std::stoll(id)).has_value());
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");  // the SimpleUpdate slot is untouched

    // A firmware-shell task runs beside it; a second of either kind does not.
    EXPECT_EQ(post(body("Firmware_Shell"))["status"], 200);
    EXPECT_EQ(message(post(body("Driver"))), "Driver is upgrading. Please try it later.");
    EXPECT_EQ(message(post(body("Firmware_Shell"))), "FPGA is upgrading. Please try it later.");
    // The agent's own package never runs beside another task.
    EXPECT_EQ(message(post(body("Olvu"))), "2 upgrade tasks are running. Please try it later.");
    // The three refusals above added nothing to the two accepted tasks.
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 2);
    // SimpleUpdate waits while asynchronous tasks are counted.
    EXPECT_EQ(message(LibAdapter::libRequestInterface("Upgrade", "POST", body("Driver"))),
              "2 AsynchronousUpdate tasks are running. Please try it later.");

    // The fetches fail: each task ends, is cleared up at once and uncounted.
    release();
    finishWorkers();
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 0);
    EXPECT_EQ(::Upgrade::getFpgaTaskNum(), 0);
    EXPECT_EQ(UpgradeStatus::getStatus(std::stoll(id)), "done");
    EXPECT_TRUE(task->getField("EndTime").is_string());
    // The release file is still there, so the fetch of this new task fails without being held.
    EXPECT_EQ(post(body("Driver"))["status"], 200);
}

// The agent's own package has a fixed id and shuts out the other requests made here, a second one
// for itself included; they all get the same message and the count stays at 1.
TEST_F(asyncAccept, TheAgentsOwnPackageIsTask1001AndRunsAlone) {
    Json r = post(body("Olvu"));
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["message"]["TaskId"], 1001);
    EXPECT_TRUE(::Upgrade::isOlvuUpgrading());
    for (const char* type : {"Olvu", "Driver", "Software"})
        EXPECT_EQ(message(post(body(type, "A"))), "Olvu is upgrading. Please try it later.") << type;
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 1);
}

// One shared name is enough to refuse a whole request: B is taken, so "B,C" fails, and C stays
// free for the request after it. The message gives the running names first and then the requested
// ones.
TEST_F(asyncAccept, SoftwareTasksRunSideBySideForDifferentComponents) {
    Json r = post(body("Software", "A,B"));
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["message"]["Name"], Json::array({"A", "B"}));
    EXPECT_EQ(message(post(body("Software", "B,C"))),
              "['A', 'B'] are upgrading. Can not upgrade ['B', 'C'] again. Please try it later.");
    EXPECT_EQ(post(body("Software", "C"))["status"], 200);
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 2);
    {
        // The block ends before release(), so this lock is not held while the clear-up changes the
        // list.
        std::lock_guard<std::mutex> lk(::Upgrade::taskCollLock());
        EXPECT_EQ(::Upgrade::upgTaskCollDict()["Software"]["Name"], Json::array({"A", "B", "C"}));
    }
    // Their clear-up takes the names off the list again.
    release();
    finishWorkers();
    {
        std::lock_guard<std::mutex> lk(::Upgrade::taskCollLock());
        EXPECT_EQ(::Upgrade::upgTaskCollDict()["Software"]["Name"], Json::array());
    }
    // B was refused above while it was on the list, so this acceptance shows that it can be used
    // again.
    EXPECT_EQ(post(body("Software", "B"))["status"], 200);
}

// Pairs request bodies with the exact refusal they must get. The checks after the loop matter as
// much as the messages: a refused request may leave neither a task record nor a count behind,
// since a leaked count would use up a place for later requests.
TEST_F(asyncAccept, RefusalsCreateNoTaskAndCountNothing) {
    struct Case {
        Json body;
        std::string message;
    };
    // An SFTP request without DownloadViaVemo. The missing member is reported as null and the word
    // "yes" as a string, because only a real bool passes.
    Json sftp = body("Driver");
    sftp["TransferProtocol"] = "SFTP";
    sftp["ImageURI"] = "192.168.1.10/p.zip";
    sftp["SignalURI"] = "192.168.1.10/p.zip.asc";
    sftp["User"] = "u";
    sftp["Password"] = "p";
    Json sftpVia = sftp;
    sftpVia["DownloadViaVemo"] = "yes";
    Json stop = body("Driver");
    stop["AllowStop"] = "yes";
    Json warm = body("Software", "A");
    warm["ActiveMethod"] = "WarmReboot";
    Json cold = body("Driver");
    cold["ActiveMethod"] = "ColdReboot";
    Json extra = body("Driver");
    extra["ServerPort"] = 22;
    // A missing name is reported as None and the number as 5, but both end in the same refusal.
    Json timeNoName = body("Software");
    Json numberName = body("Software");
    numberName["Name"] = 5;
    const std::vector<Case> cases = {
        {body("Software", "A,,B"), "Checking the format of name[] failed."},
        {body("Software", "A;B"), "Checking the format of name[A;B] failed."},
        {timeNoName,
         "Name:None is invalid. Type of Name must be string and Name can not be empty during software upgrade."},
        {numberName,
         "Name:5 is invalid. Type of Name must be string and Name can not be empty during software upgrade."},
        {sftp, "Type of DownloadViaVemo is null, not bool."},
        {sftpVia, "Type of DownloadViaVemo is string, not bool."},
        {stop, "Type of AllowStop is string, not bool."},
        {warm, "ImageType:Software does not support ActiveMethod:WarmReboot."},
        {cold, "ImageType:Driver does not support ActiveMethod:ColdReboot."},
        {body("Firmware"), "ImageType is not supported."},
        {extra, "Invalid parameter: ServerPort."},
        {nullptr, "Request data is None."},
    };
    for (const auto& c : cases) {
        Json r = post(c.body);
        EXPECT_EQ(r["status"], 400) << c.message;
        EXPECT_EQ(message(r), c.message);
    }
    EXPECT_TRUE(Task::getTaskIds().empty());
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);

    // The SimpleUpdate slot busy.
    UpgradeStatus::setStatus("uploading", 0);
    // Slot 0 holds the SimpleUpdate status; "uploading" there is enough to refuse an asynchronous
    // request, though no asynchronous task is counted.
    EXPECT_EQ(message(post(body("Driver"))), "SimpleUpdate task is running. The status is uploading.");
    UpgradeStatus::setStatus("done", 0);
    // WarmReboot is fine for a firmware shell; a CD-ROM request needs no DownloadViaVemo.
    Json fw = body("Firmware_Shell");
    // The same method was refused for Software in the table above, so the type and the method are
    // judged together.
    fw["ActiveMethod"] = "WarmReboot";
    fw["AllowStop"] = true;
    EXPECT_EQ(post(fw)["status"], 200);
}

// The steps build on one another, because a limit once read can be kept: a 0 is asked again at the
// next request, while the 2 after it stays in force even when the file says 5.
TEST_F(asyncAccept, TheLimitComesFromTheInventoryConfiguration) {
    // No configuration: 10.
    ::Upgrade::setUpgTaskIncNum("Software", 10);
    // The count is set directly, so no ten tasks have to be started to reach the default limit.
    EXPECT_EQ(message(post(body("Driver"))), "The number of upgrade tasks is up to 10.");
    EXPECT_EQ(AsyncUpgrade::maxUpgTaskNum(), 10);
    // Without this the ten would still be counted and would exceed the smaller limits set below.
    resetCounters();

    // 0: every request refused, and the limit asked again each time.
    AsyncUpgrade::resetMaxNumForTest();
    write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, R"({"AsyncMaxNum": 0})");
    // No task is counted here, and 0 already reaches a limit of 0: a count equal to the limit
    // means full.
    EXPECT_EQ(message(post(body("Driver"))), "The number of upgrade tasks is up to 0.");
    write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, R"({"AsyncMaxNum": 2})");
    EXPECT_EQ(post(body("Driver"))["status"], 200);
    EXPECT_EQ(post(body("Software", "A"))["status"], 200);
    // The driver task and the software task for A make 2. B itself is not being upgraded, so it is
    // the limit that refuses it.
    EXPECT_EQ(message(post(body("Software", "B"))), "The number of upgrade tasks is up to 2.");
    // Kept once read.
    write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, R"({"AsyncMaxNum": 5})");
    // The 5 now in the file would leave room for a third task, so this refusal shows that the kept
    // 2 was used.
    EXPECT_EQ(message(post(body("Software", "B"))), "The number of upgrade tasks is up to 2.");

    // The answers of the configuration read.
    struct Case {
        std::string content;
        int status;
        Json message;
    };
    // An empty content here means that there is no file. The string "3" and the bool true are both
    // refused as non-integers, so only a plain JSON number gives status 200.
    const std::vector<Case> cases = {
        {"", 400, "Please init cfg first."},
        {R"({"Software": {}})", 400, "UpgradeResource.ini has not configed AsyncMaxNum."},
        {R"({"AsyncMaxNum": "3"})", 400, "AsyncMaxNum is not integer."},
        {R"({"AsyncMaxNum": true})", 400, "AsyncMaxNum is not integer."},
        {R"({"AsyncMaxNum": 3})", 200, 3},
    };
    for (const auto& c : cases) {
        // Removed before each case, so that the case without content meets a missing file and not
        // what the case before it wrote.
        fs::remove(path(AsyncUpgrade::UPGRADE_RESOURCE_FILE));
        if (!c.content.empty()) write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, c.content);
        EXPECT_EQ(AsyncUpgrade::askAsyncMaxNum(), Json::array({c.status, c.message})) << c.content;
    }
    write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, "{not json");
    // Text that is not JSON gives 500, unlike the 400 of a readable file with a missing or
    // unsuitable member.
    EXPECT_EQ(AsyncUpgrade::askAsyncMaxNum()[0], 500);
    // The unreadable file leads to the default of 10 here, although the refusal further up still
    // used the kept 2.
    EXPECT_EQ(AsyncUpgrade::getUpgMaxNum(), 10);
}

// The check for a free place and the counting have to be one step. Six threads race for the single
// driver place, and the held mount keeps the winner in it, so a late thread cannot find it free
// again and be accepted by chance.
TEST_F(asyncAccept, ConcurrentRequestsCannotBothTakeTheDriverPlace) {
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (post(body("Driver"))["status"] == 200) ++accepted;
        });
    for (auto& t : threads) t.join();
    // The three numbers must agree: one reply with 200, one counted driver and one record in the
    // task table. The five refused requests leave nothing.
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 1);
    EXPECT_EQ(Task::getTaskIds().size(), 1u);
}

// With AllowStop the task knows a stop action, but that action answers 400 with its own message.
// Without AllowStop the same stop request also gives 400, so only the message tells the two apart.
TEST_F(asyncAccept, AllowStopGivesAStopActionThatRefuses) {
    Json b = body("Driver");
    b["AllowStop"] = true;
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    // This model is not the accepted task itself; the task is chosen by the TaskId in the request
    // data.
    Task model;
    CallArgs args;
    args.data = Json{{"TaskId", std::to_string(r["message"]["TaskId"].get<long long>())}};
    EXPECT_EQ(model.postRequest(args), Json::array({400, "Stopping upgrade is not supported."}));

    Json plain = post(body("Firmware_Shell"));
    ASSERT_EQ(plain["status"], 200);
    args.data = Json{{"TaskId", std::to_string(plain["message"]["TaskId"].get<long long>())}};
    EXPECT_EQ(model.postRequest(args)[0], 400);
    EXPECT_NE(model.postRequest(args)[1], "Stopping upgrade is not supported.");
}

// ---------------------------------------------------------------------------
// Software manifest and information scripts
// ---------------------------------------------------------------------------

namespace {

// One package entry of a test manifest. With the defaults it names the upgrade.sh that the fixture
// puts in the package, so a test sets only the member it wants different. maxTime is optional so
// that its element can be left out entirely and not merely be empty.
struct Component {
    std::string outterName;
    std::string fileType = "Software";
    std::string supportModel = "Windows;Linux";
    std::string script = "upgrade.sh";
    std::optional<std::string> maxTime = std::string("10");
};

// Keeps the entries in the order given, which the tests rely on when a good component comes before
// a faulty one. The values go in without XML escaping, so they must not hold characters such as &
// or <.
std::string manifest(const std::vector<Component>& comps) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n";
    for (const auto& c : comps) {
        x += "  <Package>\n    <OutterName>" + c.outterName + "</OutterName>\n    <Version>1.2</Version>\n";
        x += "    <FileType>" + c.fileType + "</FileType>\n    <Module>m</Module>\n    <Vendor>v</Vendor>\n";
        x += "    <UpgradeScript>" + c.script + "</UpgradeScript>\n";
        if (c.maxTime) x += "    <MaxUpgradeTime>" + *c.maxTime + "</MaxUpgradeTime>\n";
        x += "    <ActiveMode>OSRestart</ActiveMode>\n    <SupportModel>" + c.supportModel + "</SupportModel>\n";
        x += "  </Package>\n";
    }
    return x + "</Root>\n";
}

}  // namespace

// Adds an unpacked software package and an AsyncUpgrade object on which the manifest check can be
// called directly, without a request or a worker. For whole runs, useDisc() and pack() put signed
// packages on a fake disc, and request() asks for them through the engine.
class asyncManifest : public AsyncUpdateTest {
protected:
    void SetUp() override {
        AsyncUpdateTest::SetUp();
        pkgDir = root_ + "/task/upgrade";
        fs::create_directories(pkgDir);
        writeScript(pkgDir + "/upgrade.sh", "exit 0\n");
        writeScript(pkgDir + "/sub/second.sh", "exit 0\n");
        // The component "My Tool" has its information script under My_Tool.sh: the blank in the
        // name becomes an underscore.
        writeScript(pkgDir + "/My_Tool.sh", "echo 'Name: My Tool'\n");
        writeScript(pkgDir + "/Other.sh", "echo 'Name: Other'\n");
        // These values are what the check works from: the directory that holds the manifest, the
        // component names that were asked for, and a starting time of 5 to which the components'
        // own times are added.
        sw.upgradePath = pkgDir;
        sw.setAttr("ImageType", "Software");
        sw.setAttr("Name", Json::array({"My Tool", "Other"}));
        sw.setAttr("TimeOut", 5);
    }
    std::string exDir() const { return root_ + "/config/exresource"; }
    // Signed packages on a CD-ROM that the fake "mount" copies in.
    void useDisc() {
        // This must be the key that pack() signs with, or the signatures would not match the key
        // that is shipped.
        shipKeys(GpgKeys::get().armored(1));
        // The three fakes work together through a marker file. mount copies the disc to its fifth
        // argument and sets the marker there, mountpoint looks for the marker, and umount empties
        // the directory, marker included, so that the next mount starts from an empty one.
        writeScript(root_ + "/fakebin/mount", "cp -a " + root_ + "/disc/. \"$5\" && touch \"$5/.mounted\"\n");
        writeScript(root_ + "/fakebin/umount", "find \"$2\" -mindepth 1 -delete\n");
        writeScript(root_ + "/fakebin/mountpoint", "[ -f \"$3/.mounted\" ]\n");
    }
    // "pkgs/<name>.zip" with the files (mode 0755) and its signature on the disc.
    void pack(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string src = root_ + "/src/" + name;
        fs::create_directories(src);
        for (const auto& [file, content] : files) writeScript(src + "/" + file, content);
        fs::create_directories(root_ + "/disc/pkgs");
        ZipFile::zip_dir(src, root_ + "/disc/pkgs/" + name + ".zip");
        // Signed only after the archive is complete, because the signature covers its bytes; a
        // change to the zip after this would need a new signature.
        ASSERT_TRUE(GpgKeys::get().sign(1, root_ + "/disc/pkgs/" + name + ".zip",
                                        root_ + "/disc/pkgs/" + name + ".zip.asc"));
    }
    // Requests package `pkg` of the disc; the task id (0 when refused).
    static long long request(const std::string& type, const std::string& pkg, const std::string& names = "") {
        Json b = body(type, names);
        b["ImageURI"] = "pkgs/" + pkg + ".zip";
        b["SignalURI"] = "pkgs/" + pkg + ".zip.asc";
        Json r = post(b);
        // EXPECT is used because ASSERT works only in functions that return void.
        EXPECT_EQ(r["status"], 200) << r.dump();
        return r["message"].value("TaskId", 0LL);
    }
    Json listed() const {
        std::optional<Json> cfg = JsonFile::load(exDir() + "/ExternalResource.ini");
        // A list file that cannot be loaded gives a null value, which equals no array, so the
        // comparison in the test fails with a readable message.
        return cfg ? (*cfg)["Software"] : Json();
    }
    Linux::AsyncUpgrade sw;
    std::string pkgDir;
};

TEST_F(asyncManifest, ComponentsAreReadAndTheirInformationScriptsInstalled) {
    // The braces fill Component in order: name, file type, supported systems, script and time. The
    // first entry keeps the defaults, so its time is 10.
    writeFile(pkgDir + "/version.xml", manifest({{"My Tool"}, {"Other", "Software", "Linux", "sub/second.sh", "20"}}));
    writeFile(pkgDir + "/software.xml", "<broken");  // never read beside version.xml
    fs::remove(pkgDir + "/Other.sh");               // a component without an information script
    EXPECT_EQ(sw.checkXmlInfo(), Json::array({200, "Parse XML file successfully."}));
    EXPECT_EQ(sw.packageNum, 2);
    EXPECT_EQ(sw.installFileList, (std::vector<std::string>{pkgDir + "/upgrade.sh", pkgDir + "/sub/second.sh"}));
    // The starting 5 plus 10 for the first component and 20 for the second.
    EXPECT_EQ(sw.attrOr("TimeOut"), 35);
    // The package's script has mode 0755, so the installed copy gets a mode of its own and does
    // not take over that of its source.
    EXPECT_EQ(modeOf(exDir() + "/My_Tool.sh"), 0540u);
    EXPECT_EQ(readFile(exDir() + "/My_Tool.sh"), readFile(pkgDir + "/My_Tool.sh"));
    EXPECT_FALSE(fs::exists(exDir() + "/Other.sh"));
    EXPECT_EQ(modeOf(exDir()), 0750u);
    EXPECT_EQ(modeOf(exDir() + "/ExternalResource.ini"), 0640u);
    // Only the component that came with an information script is listed, under its underscore
    // name, while both were counted in packageNum.
    EXPECT_EQ(listed(), Json::array({"My_Tool"}));

    // Installed again: the copy is replaced, the name listed once.
    writeScript(pkgDir + "/My_Tool.sh", "echo 'Name: My Tool 2'\n");
    // With version.xml gone the check turns to software.xml, which until now held only broken
    // text.
    fs::remove(pkgDir + "/version.xml");
    writeFile(pkgDir + "/software.xml", manifest({{"My Tool"}}));
    EXPECT_EQ(sw.checkXmlInfo()[0], 200);
    EXPECT_EQ(readFile(exDir() + "/My_Tool.sh"), readFile(pkgDir + "/My_Tool.sh"));
    EXPECT_EQ(listed(), Json::array({"My_Tool"}));
}

// The components below each have one member set wrong, so a message can be traced to one check.
// The expected texts are complete, because the check hands its message back as the second member
// of the result.
TEST_F(asyncManifest, FaultyManifestsEndTheCheck) {
    Component driver{"Other"};
    driver.fileType = "Driver";
    Component windows{"My Tool"};
    // The list is split at the semicolon and has no Linux in it; the message prints the parts as
    // they were split.
    windows.supportModel = "Windows;VMware";
    Component stranger{"Stranger"};
    Component noScript{"My Tool"};
    noScript.script = "missing.sh";
    Component noTime{"My Tool"};
    // This leaves the element out, which the message shows as an empty value between the quotes;
    // "ten" is there but is not a number. Both end in the same error.
    noTime.maxTime.reset();
    Component badTime{"My Tool"};
    badTime.maxTime = "ten";
    struct Case {
        std::string xml;  // empty: no manifest at all
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "version or software xml not exist."},
        {"<Root><Other/></Root>", "Package node is not exist."},
        {manifest({{"My Tool"}, driver}), "File type:Driver not match Software."},
        {manifest({windows}), "Linux not in support OS list: ['Windows', 'VMware']."},
        {manifest({stranger}), "OutterName:Stranger not in ['My Tool', 'Other']"},
        {manifest({noScript}), "Upgrade script:" + pkgDir + "/missing.sh not exist."},
        {manifest({noTime}), "Failed to parse XML file: MaxUpgradeTime '' is not a whole number."},
        {manifest({badTime}), "Failed to parse XML file: MaxUpgradeTime 'ten' is not a whole number."},
    };
    for (const auto& c : cases) {
        // The case with an empty xml needs the manifest to be missing, so the one of the case
        // before it is taken away first.
        fs::remove(pkgDir + "/version.xml");
        if (!c.xml.empty()) writeFile(pkgDir + "/version.xml", c.xml);
        EXPECT_EQ(sw.checkXmlInfo(), Json::array({400, c.message})) << c.xml;
    }
    // The first component's script stays installed when the second fails.
    EXPECT_EQ(listed(), Json::array({"My_Tool"}));

    // Documents the reader refuses or cannot parse.
    for (const std::string& xml : {std::string("<Root><Package>"),
                                  std::string("<!DOCTYPE r [<!ENTITY x \"y\">]><Root><Package><OutterName>&x;"
                                              "</OutterName></Package></Root>")}) {
        writeFile(pkgDir + "/version.xml", xml);
        Json r = sw.checkXmlInfo();
        EXPECT_EQ(r[0], 400);
        // Only the fixed beginning is compared; what follows it is left open for both documents.
        EXPECT_TRUE(text::startsWith(r[1].get<std::string>(), "Failed to parse XML file: ")) << r.dump();
    }
    // A stored list without its "Software" member is not overwritten.
    ExternalResource::resetForTest();
    // Other.sh exists in the package, so there is a script to install and the check gets as far as
    // the stored list. The file must hold exactly the same text afterwards.
    writeFile(exDir() + "/ExternalResource.ini", R"({"Firmware": []})");
    writeFile(pkgDir + "/version.xml", manifest({{"Other"}}));
    EXPECT_EQ(sw.checkXmlInfo(),
              Json::array({400, "Failed to parse XML file: ExternalResource.ini has no Software list."}));
    EXPECT_EQ(readFile(exDir() + "/ExternalResource.ini"), R"({"Firmware": []})");
}

// A component script is a file of the package itself: no absolute path, no
// "..", no link on the way or at the end.
TEST_F(asyncManifest, ScriptsOutsideThePackageAreRefused) {
    // The target exists and can be run, so a refusal below comes from the way the path leads there
    // and not from a missing file.
    const std::string outside = root_ + "/outside";
    writeScript(outside + "/evil.sh", "exit 0\n");
    fs::create_symlink(outside + "/evil.sh", pkgDir + "/link.sh");
    fs::create_directory_symlink(outside, pkgDir + "/linkdir");
    fs::create_directories(pkgDir + "/real");
    fs::create_symlink("../upgrade.sh", pkgDir + "/real/inside.sh");  // a link even inside is refused
    // The refusal repeats the script text as the manifest gives it, joined to the package
    // directory and not tidied up. "sub" is a directory and the empty name means the package
    // directory itself, so neither of them is a script file.
    for (const std::string& script : {std::string("../outside/evil.sh"),
                                     std::string("sub/../../outside/evil.sh"), std::string("link.sh"),
                                     std::string("linkdir/evil.sh"), std::string("real/inside.sh"),
                                     std::string("sub"), std::string("")}) {
        Component c{"My Tool"};
        c.script = script;
        writeFile(pkgDir + "/version.xml", manifest({c}));
        EXPECT_EQ(sw.checkXmlInfo(), Json::array({400, "Upgrade script:" + pkgDir + "/" + script + " not exist."}))
            << script;
    }
    // An absolute name is that path, never one below the package, even when
    // the package has a file of that name or the path leads into it.
    ASSERT_TRUE(fs::is_regular_file(pkgDir + "/upgrade.sh"));
    // These messages show the bare path without the package directory in front, which proves that
    // an absolute name was not joined to it. The third path is an existing script of the package
    // and is refused all the same.
    for (const std::string& script : {outside + "/evil.sh", std::string("/upgrade.sh"), pkgDir + "/upgrade.sh",
                                     std::string("//upgrade.sh")}) {
        Component c{"My Tool"};
        c.script = script;
        writeFile(pkgDir + "/version.xml", manifest({c}));
        EXPECT_EQ(sw.checkXmlInfo(), Json::array({400, "Upgrade script:" + script + " not exist."})) << script;
    }
    Component ok{"My Tool"};
    // The counterpart to the refusals: a single dot and a doubled slash do not lead out of the
    // package, so this still reaches sub/second.sh.
    ok.script = "./sub//second.sh";
    writeFile(pkgDir + "/version.xml", manifest({ok}));
    EXPECT_EQ(sw.checkXmlInfo()[0], 200);
}

// Three installers add to the same list file at once. If reading the list and writing it back were
// not one step, one thread could overwrite the name another had just added, and fewer than three
// would be left.
TEST_F(asyncManifest, ComponentNamesWithBlanksAndConcurrentInstalls) {
    writeScript(pkgDir + "/A_B.sh", "true\n");
    std::vector<std::thread> threads;
    for (const char* name : {"My Tool", "Other", "A B"})
        threads.emplace_back([this, name] {
            // Each thread has an object of its own, so what they compete for is the installed
            // directory and its list.
            Linux::AsyncUpgrade one;
            one.upgradePath = pkgDir;
            one.preSoftwareUpgrade(name);
        });
    for (auto& t : threads) t.join();
    Json names = listed();
    ASSERT_TRUE(names.is_array());
    EXPECT_EQ(names.size(), 3u);
    for (const char* n : {"My_Tool", "Other", "A_B"}) {
        // The order of the names depends on which thread came first, so each is searched for and
        // the list is not compared as a whole.
        EXPECT_NE(std::find(names.begin(), names.end(), Json(n)), names.end()) << n;
        EXPECT_EQ(modeOf(exDir() + "/" + n + ".sh"), 0540u) << n;
    }
    // A script name the strict grammar refuses is not installed.
    writeScript(pkgDir + "/.hidden.sh", "true\n");
    // The script does exist in the package, so it is the name with its leading dot that is
    // refused.
    EXPECT_THROW(sw.preSoftwareUpgrade(".hidden"), std::runtime_error);
    EXPECT_FALSE(fs::exists(exDir() + "/.hidden.sh"));
}

// Signed packages on a CD-ROM: a software task and a driver task install side
// by side within a limit of two; the software package's information script
// is installed; after both were cleared up the host can be restarted.
TEST_F(asyncManifest, SeveralUpdatesInstallSideBySideWithinTheLimit) {
    REQUIRE_GPG();
    useDisc();
    // Written before the first request, because a limit once read is kept for the later ones.
    write(AsyncUpgrade::UPGRADE_RESOURCE_FILE, R"({"AsyncMaxNum": 2})");
    // Both installers wait for the test's go-ahead.
    const std::string wait = "while [ ! -e " + root_ + "/go ]; do sleep 0.02; done\n";
    Component tool{"My Tool"};
    tool.maxTime = "100000";  // the watch limit stays far away while the clock is moved on
    pack("sw", {{"version.xml", manifest({tool})},
                {"upgrade.sh", wait + "echo \"$*\" > " + root_ + "/component.ran\n"},
                {"My_Tool.sh", "echo 'Name: My Tool'\necho 'Version: 1.2'\n"}});
    pack("drv", {{"install.sh", wait + "echo \"$*\" > " + root_ + "/driver.ran\n"}});
    // Waits in real time, up to 6000 rounds of 5 ms or about 30 s, and leaves the test's clock
    // alone. The last look at the status makes a task that never got there a plain false.
    auto installing = [](long long id) {
        for (int i = 0; i < 6000 && UpgradeStatus::getStatus(id) != "upgrading"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return UpgradeStatus::getStatus(id) == "upgrading";
    };
    // One at a time through the shared CD-ROM mount point.
    const long long sw = request("Software", "sw", "My Tool");
    ASSERT_TRUE(installing(sw));
    // Asked for only when the first installer runs: by then that task has fetched its package and
    // no longer needs the shared mount point.
    const long long drv = request("Driver", "drv");
    ASSERT_TRUE(installing(drv));
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 2);
    // No firmware task is running, so only the limit of 2 can refuse this one.
    EXPECT_EQ(message(post(body("Firmware_Shell"))), "The number of upgrade tasks is up to 2.");
    EXPECT_EQ(message(effect(Json{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}})),
              "Upgrading task is running. Please try it later.");
    // The manifest check installed the information script before the installer runs.
    EXPECT_EQ(modeOf(exDir() + "/My_Tool.sh"), 0540u);
    EXPECT_EQ(listed(), Json::array({"My_Tool"}));
    std::shared_ptr<Task> swTask = Task::getTaskById(std::to_string(sw));
    ASSERT_TRUE(swTask);
    // The unpacked package is still in the task's directory while the installer waits; the
    // clear-up removes it, as checked further down.
    EXPECT_TRUE(fs::exists(swTask->getTaskLogPath() + "/upgrade/version.xml"));

    // Both installers look for this one file, so they are let go together.
    writeFile(root_ + "/go", "");
    finishWorkers();
    // The script wrote down its arguments: "all" is the Parameter of the request, and the second
    // is the log directory of the task.
    EXPECT_EQ(readFile(root_ + "/component.ran"), "all " + swTask->getTaskLogPath() + "/log\n");
    EXPECT_TRUE(fs::exists(root_ + "/driver.ran"));
    for (long long id : {sw, drv}) {
        EXPECT_EQ(UpgradeStatus::getStatus(id), "done") << id;
        EXPECT_TRUE(Task::getTaskById(std::to_string(id))->getField("EndTime").is_string()) << id;
    }
    EXPECT_EQ(swTask->getField("Progress"), "100");
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_FALSE(fs::exists(swTask->getTaskLogPath() + "/upgrade"));
    EXPECT_EQ(ExternalResource::showInfo("My_Tool").Version, "1.2");
    // Installing restarts nothing by itself; the one restart recorded below comes from the effect
    // request.
    EXPECT_EQ(restarts(), "");
    EXPECT_EQ(effect(Json{{"ImageType", "Software"}, {"ActiveMethod", "ServerRestart"}})["status"], 200);
    EXPECT_EQ(restarts(), "shutdown -r now\n");
}

// A manifest failure ends the task after the reply: its record keeps the
// message, the component before the faulty one keeps its information
// script, nothing is installed, and the task is cleared up.
TEST_F(asyncManifest, AManifestFailureEndsTheTaskWithItsMessage) {
    REQUIRE_GPG();
    useDisc();
    Component other{"Other"};
    other.fileType = "Driver";
    // This package carries its manifest as software.xml, and the faulty entry comes second, so My
    // Tool has been dealt with before the check fails.
    pack("sw", {{"software.xml", manifest({{"My Tool"}, other})},
                {"upgrade.sh", "touch " + root_ + "/component.ran\n"},
                {"My_Tool.sh", "echo 'Name: My Tool'\n"}});
    // Both names are asked for, so the second entry fails for its file type and not for an
    // unexpected name.
    const long long id = request("Software", "sw", "My Tool,Other");
    finishWorkers();
    std::shared_ptr<Task> task = Task::getTaskById(std::to_string(id));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getField("Message"), "File type:Driver not match Software.");
    EXPECT_TRUE(task->getField("EndTime").is_string());
    EXPECT_EQ(UpgradeStatus::getStatus(id), "done");
    EXPECT_EQ(listed(), Json::array({"My_Tool"}));
    // The installer script would have left this file, so even the sound first component was not
    // installed.
    EXPECT_FALSE(fs::exists(root_ + "/component.ran"));
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_EQ(restarts(), "");
}

// ---------------------------------------------------------------------------
// Effective update
// ---------------------------------------------------------------------------

using asyncEffect = AsyncUpdateTest;

// Refuses first for what the request says and then for the state of the host. The last request
// repeats a body that was refused twice, and now it does restart, which shows that the running
// updates were the reason before.
TEST_F(asyncEffect, RefusalsRunNothing) {
    struct Case {
        Json body;
        std::string message;
    };
    // A missing method is reported as None. The last three cases have a supported type and method,
    // so it is the additional member alone that is refused.
    const std::vector<Case> cases = {
        {Json{{"ImageType", "Driver"}, {"ActiveMethod", "Immediately"}}, "ActiveMethod:Immediately is not supported."},
        {Json{{"ImageType", "Driver"}, {"ActiveMethod", "WarmReboot"}}, "ActiveMethod:WarmReboot is not supported."},
        {Json{{"ImageType", "Software"}, {"ActiveMethod", "ColdReboot"}}, "ActiveMethod:ColdReboot is not supported."},
        {Json{{"ImageType", "Olvu"}, {"ActiveMethod", "OSRestart"}}, "ImageType:Olvu is not supported."},
        {Json{{"ImageType", "Driver"}}, "ActiveMethod:None is not supported."},
        {Json{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}, {"Name", "A"}}, "Invalid parameter: Name."},
        {Json{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}, {"User", "u"}}, "Invalid parameter: User."},
        {Json{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}, {"TaskId", 1}}, "Invalid parameter: TaskId."},
    };
    for (const auto& c : cases) {
        Json r = effect(c.body);
        EXPECT_EQ(r["status"], 400) << c.message;
        EXPECT_EQ(message(r), c.message);
    }
    // While an update runs.
    const Json ok{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}, {"Parameter", "x"}};
    // No asynchronous task is counted at this point; the SimpleUpdate slot alone is enough to hold
    // back a restart.
    UpgradeStatus::setStatus("tobeactived", 0);
    EXPECT_EQ(message(effect(ok)), "Upgrading task is running. Please try it later.");
    UpgradeStatus::setStatus("done", 0);
    // The mount is still held, so this task stays counted while the next effect request is made.
    ASSERT_EQ(post(body("Software", "A"))["status"], 200);
    EXPECT_EQ(message(effect(ok)), "Upgrading task is running. Please try it later.");
    // The record is still empty after ten refusals: eight from the table and two because an update
    // was running.
    EXPECT_EQ(restarts(), "");
    // Once the task was cleared up, the same request restarts the host.
    release();
    finishWorkers();
    EXPECT_EQ(effect(ok)["status"], 200);
    EXPECT_EQ(restarts(), "reboot\n");
}

// OSRestart runs "reboot" and ServerRestart runs "shutdown -r now". The record grows over the
// whole test, so each check repeats the earlier lines and would also show a command that ran
// twice.
TEST_F(asyncEffect, RestartsOnlyWhileNoUpdateRuns) {
    Json r = effect(Json{{"ImageType", "Software"}, {"ActiveMethod", "OSRestart"}, {"Parameter", nullptr}});
    ASSERT_EQ(r["status"], 200) << r.dump();
    // A restart makes no task, so there is no id to hand out.
    EXPECT_TRUE(r["message"]["TaskId"].is_null());
    EXPECT_EQ(restarts(), "reboot\n");
    r = effect(Json{{"ImageType", "Firmware_Shell"}, {"ActiveMethod", "ServerRestart"}});
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(restarts(), "reboot\nshutdown -r now\n");
    // An effective update leaves no trace in the tables.
    EXPECT_TRUE(Task::getTaskIds().empty());
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");

    // A failing restart command can be asked again.
    writeScript(root_ + "/fakebin/reboot", "exit 1\n");
    // Makes sure that the failing script is the one found, before the recording fake of the same
    // name.
    ASSERT_EQ(firstOnPath("reboot"), root_ + "/fakebin/reboot");
    const Json b{{"ImageType", "Driver"}, {"ActiveMethod", "OSRestart"}};
    // The failing script writes nothing to the record, so the list at the end grows by one
    // "reboot" only, from the repeated request.
    EXPECT_EQ(message(effect(b)), "Active command send failed.");
    fs::remove(root_ + "/fakebin/reboot");
    EXPECT_EQ(effect(b)["status"], 200);
    EXPECT_EQ(restarts(), "reboot\nshutdown -r now\nreboot\n");
}

// The shipped model map names the two requests by the classes registered.
TEST_F(asyncEffect, ShippedModelMapReachesBothRequests) {
    // Replaces the small map from SetUp with the one in the source tree, so a wrong class name
    // there would show here.
    std::optional<Json> shipped = JsonFile::load(std::string(OLVU_SOURCE_DIR) + "/config/ClassMap.ini");
    ASSERT_TRUE(shipped);
    LibAdapter::setOLVUClassPath(*shipped);
    // An unknown member is enough to prove the point: the refusal shows that the request was
    // handled, while no restart is run and no task is started.
    EXPECT_EQ(message(effect(Json{{"Name", "A"}})), "Invalid parameter: Name.");
    EXPECT_EQ(message(post(Json{{"Foo", 1}})), "Invalid parameter: Foo.");
}
