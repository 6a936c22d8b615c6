// The SimpleUpdate request through the engine: its ordered checks, the slot
// and counters, and the worker that fetches a signed package (over SFTP from
// a real OpenSSH server on loopback, or from a CD-ROM), verifies and unpacks
// it, and refuses a tampered one before anything of it runs.
#include <atomic>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "tests/unit/tasks/SftpServer.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

// Drives SimpleUpdate requests through LibAdapter into slot 0 of UpgradeStatus, where a worker
// runs each accepted one while the test watches from its own thread. Time is split in two:
// settledState polls in real time and leaves the fake clock alone, so a settled state stays
// readable, while finishWorker advances that clock until the worker has ended. Checks on the
// settled state and the unpacked files therefore come before finishWorker, which leaves the slot
// "done" and the upgrade directory deleted. The CD-ROM tests replace the system tools with
// scripts, and updateSftp adds a live server.
class SimpleUpdateTest : public UpdateEngineTest {
protected:
    // The network type is held by Register, not by the fixture, so TearDown has to put it back.
    // "veth" lets SFTP requests through, where "usb" refuses them.
    void SetUp() override {
        UpdateEngineTest::SetUp();
        Register::setNetworkType("veth");
        // The base fixture has already made this directory. With it gone, whatever a test finds
        // there was put there by its own run.
        fs::remove_all(up.upgradePath);
    }
    void TearDown() override {
        // The worker must have ended before the base TearDown resets the status table, the agent
        // context and the environment it works with.
        finishWorker();
        Register::setNetworkType("");
        UpdateEngineTest::TearDown();
    }
    // Lets the worker's clear-up time pass and waits for its end.
    void finishWorker() {
        while (!::Upgrade::waitWorkerIdle(0.01)) clock->advance(1);
    }
    // Waits until the slot's state has left "uploading" and "upgrading".
    std::string settledState() {
        // 6000 rounds of 5 ms bound the wait at about 30 s of real time. A slot without a status
        // gives "", which is neither of the two busy states and so is returned at once.
        for (int i = 0; i < 6000; ++i) {
            std::string s = UpgradeStatus::getStatus(0).value_or("");
            if (s != "uploading" && s != "upgrading") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Not a state of the slot, so the caller's comparison fails with a readable value instead
        // of hanging.
        return "timeout";
    }
    // Passes through the class path set in SetUp, so the engine class that answers is the one
    // mapped to "Upgrade" at that moment. The answer carries "status" and "message".
    static Json post(const Json& body) { return LibAdapter::libRequestInterface("Upgrade", "POST", body); }
    // A request that passes the parameter checks as it stands, so a test that edits one field
    // knows which field caused the refusal.
    static Json body() {
        return Json{{"ImageURI", "192.168.1.10/pkgs/drv.zip"}, {"SignalURI", "192.168.1.10/pkgs/drv.zip.asc"},
                    {"ImageType", "Driver"},                   {"TransferProtocol", "SFTP"},
                    {"User", "u"},                             {"Password", "p"},
                    {"Parameter", "-q"}};
    }
    // A driver package (zip with install.sh at its top) and its signature in `dir`.
    // `installer` is the body of its install.sh (default: it marks that it ran).
    void makePackage(const std::string& dir, const std::string& name, const std::string& installer = "") {
        fs::create_directories(root_ + "/pkgsrc");
        // The default script leaves installer.ran under root_, which the tests read as proof that
        // the installer did or did not run.
        writeFile(root_ + "/pkgsrc/install.sh",
                  "#!/bin/sh\n" + (installer.empty() ? "touch " + root_ + "/installer.ran\n" : installer));
        fs::create_directories(dir);
        // The zip has to be complete before it is signed, because the detached signature covers
        // its exact bytes. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
        ZipFile::zip_dir(root_ + "/pkgsrc", dir + "/" + name);
        ASSERT_TRUE(GpgKeys::get().sign(1, dir + "/" + name, dir + "/" + name + ".asc"));
        // Readable by the SFTP test account.
        fs::permissions(dir + "/" + name, fs::perms(0644));
        fs::permissions(dir + "/" + name + ".asc", fs::perms(0644));
    }
    // Dereferences the optional without a check, so slot 0 must have a record.
    Json info() { return *UpgradeStatus::getUpgradeInfo(0); }
    // A CD-ROM drive whose disc is the tree root_/disc, copied in by a fake "mount".
    void cdrom() {
        // With the host root moved to root_/host, the drive is looked up as root_/host/dev/sr0,
        // and an empty file is enough to stand for it. The tests that call this set the root back
        // to "/" at their end.
        fs::create_directories(root_ + "/host/dev");
        writeFile(root_ + "/host/dev/sr0", "");
        HostPath::setRoot(root_ + "/host");
        // The scripts rely on argument positions: the mount point is the fifth argument of mount,
        // the second of umount and the third of mountpoint. The .mounted file is the shared state:
        // mount creates it, mountpoint tests for it, and umount deletes it with the rest of the
        // contents but keeps the directory itself.
        writeScript(root_ + "/fakebin/mount", "cp -a " + root_ + "/disc/. \"$5\" && touch \"$5/.mounted\"\n");
        writeScript(root_ + "/fakebin/umount", "find \"$2\" -mindepth 1 -delete\n");
        writeScript(root_ + "/fakebin/mountpoint", "[ -f \"$3/.mounted\" ]\n");
    }
};

}  // namespace

using updateChecks = SimpleUpdateTest;

// Each case spoils an otherwise valid request, and the exact message shows which check answered.
// No refusal may take the slot or change the task counters.
TEST_F(updateChecks, RefusedRequestsLeaveTheSlotDone) {
    struct Case {
        std::function<void(Json&)> edit;
        std::string message;
    };
    // The address is split from the port at the last colon: "fe80::1" becomes host "fe80:" and
    // port "1", which is why the message names "fe80:". A .sig signature fails on its suffix,
    // while .cms passes that check and then needs a CrlURI. ServerPort and oemVerifyCMSCmdList are
    // refused as request parameters, whatever the engine keeps under such names.
    std::vector<Case> cases = {
        {[](Json& b) { b["TransferProtocol"] = "FTP"; }, "TransferProtocol is not supported."},
        {[](Json& b) { b["ImageURI"] = 1; }, "ImageURI is invalid."},
        {[](Json& b) { b["SignalURI"] = ""; }, "SignalURI can not be empty."},
        {[](Json& b) { b["ImageType"] = "Software"; }, "ImageType is not supported."},
        {[](Json& b) { b["CrlURI"] = "192.168.1.10/c.pem"; }, "CrlURI only support .crl file."},
        {[](Json& b) { b["ImageURI"] = "192.168.1.10/a.rpm"; }, "ImageURI only support ['.iso', '.zip', '.tar.gz'] files."},
        {[](Json& b) { b["ImageType"] = "Firmware_Shell"; }, "Firmware upgrade package only support tar.gz."},
        {[](Json& b) { b["ImageURI"] = "fe80::1/pkg.iso"; }, "ServerIP:fe80: is invalid."},
        {[](Json& b) { b["ImageURI"] = "192.168.1.10:0/a.zip"; }, "ServerPort:0 is invalid."},
        {[](Json& b) { b["SignalURI"] = "10.0.0.9/sig/a"; }, "SignalURI is not effective."},
        {[](Json& b) { b["SignalURI"] = "10.0.0.9/sig/a.sig"; }, "SignalURI only support .asc and .cms file."},
        {[](Json& b) { b["SignalURI"] = "10.0.0.9/sig/a.cms"; }, "CrlURI can not be empty."},
        {[](Json& b) { b["Password"] = ""; }, "User or Password is invalid."},
        {[](Json& b) { b["Parameter"] = ""; }, "Parameter is invalid."},
        {[](Json& b) { b["Parameter"] = "a;reboot"; }, "Parameter is invalid."},
        {[](Json& b) { b["ActiveMethod"] = "WarmReboot"; }, "ActiveMethod is invalid."},
        {[](Json& b) { b["ServerPort"] = 22; }, "Invalid parameter: ServerPort."},
        {[](Json& b) { b["oemVerifyCMSCmdList"] = Json::array({"sh"}); }, "Invalid parameter: oemVerifyCMSCmdList."},
    };
    for (const auto& c : cases) {
        // A fresh body for each case keeps one edit from reaching the next.
        Json b = body();
        c.edit(b);
        Json r = post(b);
        EXPECT_EQ(r["status"], 400) << c.message;
        EXPECT_EQ(r["message"], c.message);
    }
    EXPECT_EQ(post(nullptr)["message"], "Request data is None.");
    // The unedited body is used here, so the network type alone causes the refusal.
    Register::setNetworkType("usb");
    EXPECT_EQ(post(body())["message"], "SFTP TransferProtocol is not supported in usb.");
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");

    ::Upgrade::setUpgTaskIncNum("Driver", 1);
    // Back to "veth", so that the usb refusal cannot answer in place of the running-task one.
    Register::setNetworkType("veth");
    EXPECT_EQ(post(body())["message"], "1 AsynchronousUpdate tasks are running. Please try it later.");
    ::Upgrade::setUpgTaskIncNum("Driver", -1);
    // Both counters return to 0 only if the refused request in between left them alone, since the
    // test itself added 1 and took it away again.
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 0);
}

// Works on engine objects directly, with no slot and no worker, to see what checkUpgradeParams
// leaves in the fields. Element 0 of its result is the status code.
TEST_F(updateChecks, AddressesPortsAndLocalNames) {
    Linux::Upgrade u;
    Json b = body();
    b["ImageURI"] = "192.168.1.10:2222/drv.ZIP";
    b["SignalURI"] = "10.0.0.9/sig/a.zip.ASC";
    for (auto it = b.begin(); it != b.end(); ++it) u.setAttr(it.key(), it.value());
    ASSERT_EQ(u.checkUpgradeParams()[0], 200);
    EXPECT_EQ(u.ServerIPAddress, "192.168.1.10");
    EXPECT_EQ(u.ServerPort, "2222");
    EXPECT_EQ(u.imageSuffix, ".zip");
    EXPECT_EQ(u.field("SignalURI"), "/sig/a.zip.ASC");
    EXPECT_EQ(u.checkSuffix, ".asc");

    Linux::Upgrade v;
    b = body();
    // With a port present, the split at the last colon gives host "fe80::1" and port 22. For the
    // type "Olvu" a blank Parameter is accepted and turned into null, whereas a Driver request
    // with an empty one is refused.
    b["ImageURI"] = "fe80::1:22/pkg.iso";
    b["ImageType"] = "Olvu";
    b["Parameter"] = "   ";
    for (auto it = b.begin(); it != b.end(); ++it) v.setAttr(it.key(), it.value());
    ASSERT_EQ(v.checkUpgradeParams()[0], 200);
    EXPECT_EQ(v.ServerIPAddress, "fe80::1");
    EXPECT_TRUE(v.attrOr("Parameter").is_null());

    Linux::Upgrade c;
    // A CD-ROM request has no host and needs no user or password. Its path is taken from the top
    // of the disc, so "dir/a.iso" gains a leading slash.
    Json cd{{"ImageURI", "dir/a.iso"}, {"SignalURI", "dir/a.iso.asc"}, {"ImageType", "Driver"},
            {"TransferProtocol", "CDROM"}, {"Parameter", "x"}};
    for (auto it = cd.begin(); it != cd.end(); ++it) c.setAttr(it.key(), it.value());
    ASSERT_EQ(c.checkUpgradeParams()[0], 200);
    EXPECT_EQ(c.field("ImageURI"), "/dir/a.iso");
    EXPECT_TRUE(::Upgrade::checkFormat("Comp-1.0 x:y"));
    EXPECT_FALSE(::Upgrade::checkFormat("a;b"));
}

// CD-ROM: the disc is a tree that the fake "mount" copies in.
TEST_F(updateChecks, CdromPackageIsVerifiedAndUnpackedAndTamperedOneRefused) {
    // Has to stand in the test body, because the skip works by returning from the current
    // function, and before the first use of a key.
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    cdrom();
    makePackage(root_ + "/disc/pkgs", "drv.zip");
    Json cd{{"ImageURI", "pkgs/drv.zip"}, {"SignalURI", "pkgs/drv.zip.asc"}, {"ImageType", "Driver"},
            {"TransferProtocol", "CDROM"}, {"Parameter", "x"}};
    Json r = post(cd);
    ASSERT_EQ(r["status"], 200) << r.dump();
    // The fake clock has not moved since the request, so the worker cannot get past its clear-up
    // wait and the files below are still there to check.
    EXPECT_EQ(settledState(), "tobeactived");
    EXPECT_EQ(info()["Message"], "Upgrade successfully.");
    EXPECT_TRUE(fs::exists(up.upgradePath + "/install.sh"));      // unpacked
    EXPECT_FALSE(fs::exists(up.upgradePath + "/imageURI.zip"));   // image deleted after unpacking
    EXPECT_TRUE(fs::exists(root_ + "/installer.ran"));           // and installed
    // The slot is held until clear-up, not just until the installation ends, so a second request
    // is turned away here.
    EXPECT_EQ(post(cd)["message"], "Current upgrade status is tobeactived. Please try it later.");
    finishWorker();
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_FALSE(fs::exists(up.upgradePath));
    // Removed so that the check after the second request can only see a marker left by that run.
    fs::remove(root_ + "/installer.ran");

    // A package changed after signing: refused before it is unpacked.
    writeFile(root_ + "/disc/pkgs/drv.zip", "PK-not-the-signed-one", true);
    // The signature on the disc still belongs to the earlier bytes. The request itself is accepted
    // with 200, because verification happens in the worker, and the refusal shows only in the
    // slot's state.
    r = post(cd);
    ASSERT_EQ(r["status"], 200);
    EXPECT_EQ(settledState(), "error");
    EXPECT_EQ(info()["Message"], "Check upgrade files failed.");
    EXPECT_FALSE(fs::exists(up.upgradePath + "/install.sh"));
    EXPECT_FALSE(fs::exists(root_ + "/installer.ran"));
    // The worker ends before the host root goes back to "/", so it does not go on against the real
    // host.
    finishWorker();
    HostPath::setRoot("/");
}

// A driver package from a CD-ROM installed and activated by a (fake) restart.
TEST_F(updateChecks, CdromDriverIsInstalledAndActivated) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    cdrom();
    // The installer gets its report directory as the fourth argument. printf repeats its format
    // for each argument, so progress.txt gets two lines, a head and one driver record, and
    // result.txt gets one.
    makePackage(root_ + "/disc/pkgs", "drv.zip",
                "printf '%s\\n' '\"Head\": 0' '\"File\": \"a.ko\", \"Total\": 1, \"Process\": 0, "
                "\"DriverName\": \"nic\"' > \"$4/progress.txt\"\n"
                "printf '%s\\n' '\"Name\": \"a.ko\", \"Result\": \"Success\"' > \"$4/result.txt\"\n");
    Json cd{{"ImageURI", "pkgs/drv.zip"}, {"SignalURI", "pkgs/drv.zip.asc"}, {"ImageType", "Driver"},
            {"TransferProtocol", "CDROM"}, {"Parameter", "nic"}, {"ActiveMethod", "OSRestart"}};
    ASSERT_EQ(post(cd)["status"], 200);
    EXPECT_EQ(settledState(), "tobeactived");
    EXPECT_EQ(info()["Progress"], "100");
    // Each result line becomes one numbered entry, so the single line for a.ko appears as Index_1.
    EXPECT_EQ(text::pyRepr(info()["Log"]), "{'Index_1': {'Name': 'a.ko', 'Result': 'Success'}}");
    // Nothing may restart while the clock stands still: the activation waits for its delay first.
    EXPECT_EQ(restarts(), "");
    // 30 s later the activation sends the restart, which the fake records.
    std::string seen;
    // "activing" is a passing state, so the message is sampled before each one-second step. A
    // larger step could jump over it, and after the loop the slot is already "done".
    while (!::Upgrade::waitWorkerIdle(0.001)) {
        if (UpgradeStatus::getStatus(0) == "activing") seen = info()["Message"].get<std::string>();
        clock->advance(1);
    }
    EXPECT_EQ(seen, "Active command send successfully.");
    EXPECT_EQ(restarts(), "reboot\n");
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    HostPath::setRoot("/");
}

namespace {
// The engine on a Debian x86_64 host whose OS facts are cached.
class DebianHostUpgrade : public Linux::Upgrade {
protected:
    // The architecture agrees with the rpm name in the package and with what the fake "file"
    // prints.
    std::optional<Json> cachedOSInfo() const override { return Json{{"Vendor", "Debian"}, {"Arch", "x86_64"}}; }
    // The worker is a separate object. Without this override it would be made by the base class
    // and would not see the OS facts given above.
    std::shared_ptr<::Upgrade> newWorker() const override { return std::make_shared<DebianHostUpgrade>(); }
};
}  // namespace

// The agent's own package from a CD-ROM: its installer reports through the
// result file, the task ends "finished" and no restart follows.
TEST_F(updateChecks, CdromAgentPackageUpdatesTheAgentWithoutActivation) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    cdrom();
    LibAdapter::registry().add<DebianHostUpgrade>("test.DebianHostUpgrade");
    // Replaces the class path set in SetUp, so the posted request reaches DebianHostUpgrade. The
    // next test's SetUp sets the usual one again.
    LibAdapter::setOLVUClassPath(Json::parse(R"({
        "Upgrade": {"class": "test.DebianHostUpgrade", "keys": ""},
        "Upload": {"class": "lib.Linux.upgrade.Upload.Upload", "keys": ""}
    })"));
    // Answers for whatever path comes as the second argument, so the content of the files does not
    // matter.
    writeScript(root_ + "/fakebin/file", "echo \"$2: ELF 64-bit LSB executable, x86-64\"\n");
    fs::create_directories(root_ + "/pkgsrc/Olvu2.0/config");
    fs::create_directories(root_ + "/pkgsrc/Olvu2.0/app");
    writeFile(root_ + "/pkgsrc/Olvu2.0/config/Olvu.ini", "[Olvu_System]\n");
    writeFile(root_ + "/pkgsrc/Olvu2.0/app/Olvu2.0-2.0.1.x86_64.rpm", "rpm");
    // Writes its result line only when called with -u, so the expected message also proves how the
    // installer was started.
    writeFile(root_ + "/pkgsrc/Olvu2.0/install.sh",
              "#!/bin/sh\n[ \"$1\" = -u ] && echo 'Olvu upgraded successfully' > " + root_ + "/log/OlvuUpgradeLog\n");
    fs::permissions(root_ + "/pkgsrc/Olvu2.0/install.sh", fs::perms(0755));
    fs::create_directories(root_ + "/disc/pkgs");
    // Packed by hand because makePackage puts install.sh at the top of the zip, while this package
    // keeps it inside Olvu2.0.
    ZipFile::zip_dir(root_ + "/pkgsrc", root_ + "/disc/pkgs/olvu.zip");
    ASSERT_TRUE(GpgKeys::get().sign(1, root_ + "/disc/pkgs/olvu.zip", root_ + "/disc/pkgs/olvu.zip.asc"));
    Json cd{{"ImageURI", "pkgs/olvu.zip"}, {"SignalURI", "pkgs/olvu.zip.asc"}, {"ImageType", "Olvu"},
            {"TransferProtocol", "CDROM"}, {"ActiveMethod", "OSRestart"}};
    ASSERT_EQ(post(cd)["status"], 200);
    std::string seen;
    // The clock has to move during the run here, so settledState does not fit. "done" is left out
    // because the slot shows it both before and after the task; what remains in `seen` is the last
    // state in between.
    while (!::Upgrade::waitWorkerIdle(0.001)) {
        std::string now = UpgradeStatus::getStatus(0).value_or("");
        if (now != "done" && now != "uploading" && now != "upgrading") seen = now;
        clock->advance(1);
    }
    EXPECT_EQ(seen, "finished");
    // The record outlives the worker: the message and progress can still be read after the slot is
    // back to "done".
    EXPECT_EQ(info()["Message"], "Olvu upgraded successfully");
    EXPECT_EQ(info()["Progress"], "100");
    // The request asked for OSRestart, yet an update of the agent itself must not lead to one.
    EXPECT_EQ(restarts(), "");
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_FALSE(fs::exists(root_ + "/log/OlvuUpgradeLog"));
    HostPath::setRoot("/");
}

// An asynchronous driver task runs through the same engine in its own task
// directory, and its clear-up follows at once.
TEST_F(updateChecks, AsynchronousDriverTaskEndsDoneAndUncounted) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    cdrom();
    // The reported Total is 0 and there is no result file; the progress must still end at 100.
    makePackage(root_ + "/disc/pkgs", "drv.zip",
                "printf '%s\\n' h '\"File\": \"a.ko\", \"Total\": 0' > \"$4/progress.txt\"\n");
    Linux::Upgrade u;
    Json cd{{"ImageURI", "pkgs/drv.zip"}, {"SignalURI", "pkgs/drv.zip.asc"}, {"ImageType", "Driver"},
            {"TransferProtocol", "CDROM"}, {"Parameter", "all"}};
    for (auto it = cd.begin(); it != cd.end(); ++it) u.setAttr(it.key(), it.value());
    // The calls go in this order: the checks, then applyForTask, which gives the task its id and
    // counts it, then upgradeProc, which starts the worker.
    ASSERT_EQ(u.checkUpgradeParams()[0], 200);
    ASSERT_EQ(u.applyForTask("Driver"), Json::array({200, "Apply for task Successfully."}));
    const long long id = u.taskId();
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 1);
    ASSERT_EQ(u.upgradeProc(), Json::array({200, "Start upgrade successfully."}));
    // The clock is not advanced, so this would time out if the clear-up waited as it does for slot
    // 0.
    ASSERT_TRUE(::Upgrade::waitWorkerIdle(60));
    EXPECT_EQ(UpgradeStatus::getStatus(id), "done");
    Json rec = *UpgradeStatus::getUpgradeInfo(id);
    EXPECT_EQ(rec["Progress"], "100");
    EXPECT_EQ(rec["Message"], "Upgrade successfully.");
    EXPECT_EQ(u.task->getField("TaskState"), "done");
    EXPECT_EQ(u.task->getField("Progress"), "100");
    EXPECT_TRUE(u.task->getField("EndTime").is_string());
    EXPECT_TRUE(fs::exists(u.prefixPath + "/log/progress.txt"));  // the task's own log directory
    // Clear-up deletes the task's upgrade directory but keeps its log directory.
    EXPECT_FALSE(fs::exists(u.prefixPath + "/upgrade"));
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 0);
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");  // the SimpleUpdate slot was never taken
    HostPath::setRoot("/");
}

class updateSftp : public SimpleUpdateTest {
protected:
    void SetUp() override {
        SimpleUpdateTest::SetUp();
        // An empty string means the server is up; otherwise it holds the reason, which becomes the
        // skip message.
        std::string why = server.start();
        if (!why.empty()) {
            // TearDown still runs after a skip in SetUp, so stop is then called a second time.
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        write("config/known_hosts", server.knownHostsLine() + "\n");
    }
    void TearDown() override {
        // The base TearDown waits for the worker, so the server must stay up until it returns or a
        // running download would be cut off.
        SimpleUpdateTest::TearDown();
        server.stop();
    }
    SftpServer server;
};

TEST_F(updateSftp, SignedPackageIsFetchedVerifiedAndUnpacked) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    makePackage(server.dir + "/remote", "drv.zip");
    Json b = body();
    std::string at = "127.0.0.1:" + std::to_string(server.port);
    b["ImageURI"] = at + server.dir + "/remote/drv.zip";
    b["SignalURI"] = at + server.dir + "/remote/drv.zip.asc";
    b["User"] = server.user;
    b["Password"] = server.password;
    b["DownloadViaVemo"] = false;
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_FALSE(r["message"].contains("Password"));
    EXPECT_EQ(settledState(), "tobeactived") << server.log();
    EXPECT_EQ(info()["Message"], "Upgrade successfully.");
    EXPECT_EQ(info()["Type"], "Driver");
    EXPECT_TRUE(fs::exists(up.upgradePath + "/install.sh"));
    // The signature stays beside the unpacked files; only the image is deleted after unpacking.
    EXPECT_TRUE(fs::exists(up.upgradePath + "/imageURI.zip.asc"));
    EXPECT_TRUE(fs::exists(root_ + "/installer.ran"));
    finishWorker();
    fs::remove(root_ + "/installer.ran");

    // Signed with another key: refused.
    ASSERT_TRUE(GpgKeys::get().sign(2, server.dir + "/remote/drv.zip", server.dir + "/remote/drv.zip.asc"));
    // Signing alone does not set this mode; makePackage did it for the first signature.
    fs::permissions(server.dir + "/remote/drv.zip.asc", fs::perms(0644));
    // The new signature matches the package, but KEYS holds only key 1, so a signature by key 2
    // must count as a failed check.
    ASSERT_EQ(post(b)["status"], 200);
    EXPECT_EQ(settledState(), "error");
    EXPECT_EQ(info()["Message"], "Check upgrade files failed.");
    EXPECT_FALSE(fs::exists(up.upgradePath + "/install.sh"));
}
