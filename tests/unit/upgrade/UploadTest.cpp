// The file-download task through the engine: request checks, a fetch from a
// real OpenSSH server on loopback with the ".sha256" companion, failures that
// remove the files, CD-ROM copies through fake mount tools, the size and
// free-space rules, "df" parsing and the progress watcher.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/FileTransfer.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "tests/support/RootTools.h"
#include "tests/support/UserChild.h"
#include "tests/unit/tasks/SftpServer.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

Json pair(int code, const Json& msg) { return Json::array({code, msg}); }

// SHA-256 of "hello upload\n".
const char* kDigest = "993a327368cc9a443f6d9a11d146da9e9ba2d561a8ef1e9190d119b2b1a002e0";

// Tests post a request, wait until the download workers are idle and then read the outcome from
// the task. An accepted request is answered while its worker may still be running, so reading a
// final field before waitIdle would race with it.
class UploadEngineTest : public UpdateEngineTest {
protected:
    // HostPath points at a tree with an empty dev directory, so a search for disc drives finds
    // those a test creates and not those of the machine.
    void SetUp() override {
        UpdateEngineTest::SetUp();
        fs::create_directories(root_ + "/host/dev");
        HostPath::setRoot(root_ + "/host");
    }
    // The workers have to end first: one still running would see the host root change to the real
    // one and the base fixture go away beneath it. The wait is an EXPECT, so a hanging download is
    // reported and the clean-up still runs.
    void TearDown() override {
        EXPECT_TRUE(Upload::waitIdle(60)) << "a download did not end";
        HostPath::setRoot("/");
        UpdateEngineTest::TearDown();
    }
    static Json post(const Json& body) { return LibAdapter::libRequestInterface("Upload", "POST", body); }
    // Call this for an accepted request: a refused one has a plain text as its message, and
    // looking up TaskId in that fails. The id arrives as a number but the lookup takes text, hence
    // pyStr.
    static std::shared_ptr<Task> taskOf(const Json& answer) {
        return Task::getTaskById(text::pyStr(answer["message"]["TaskId"]));
    }
    static Json sftpBody() {
        return Json{{"ImageURI", "127.0.0.1/dir/a.zip"}, {"ChecksumType", "SHA256"}, {"ChecksumData", kDigest},
                    {"TransferProtocol", "SFTP"},        {"DownloadViaVemo", false}, {"User", "u"},
                    {"Password", "p"}};
    }
    static Json cdromBody(const std::string& path = "/pkgs/a.zip") {
        return Json{{"ImageURI", path},
                    {"ChecksumType", "SHA256"},
                    {"ChecksumData", kDigest},
                    {"TransferProtocol", "CDROM"}};
    }
    std::string dl(const std::string& name) const { return root_ + "/download/" + name; }
};

}  // namespace

using upgradeUploadChecks = UploadEngineTest;

TEST_F(upgradeUploadChecks, RefusedRequests) {
    struct Case {
        std::function<void(Json&)> edit;
        std::string message;
    };
    // Server and port are split at the last colon. An IPv6 address without a port therefore gives
    // its last group away: the 1 becomes the port and fe80: is left as the server, which is
    // refused. ChecksumType is compared with its letter case, so sha256 fails where SHA256 passes.
    std::vector<Case> cases = {
        {[](Json& b) { b.erase("DownloadViaVemo"); }, "DownloadViaVemo is invalid."},
        {[](Json& b) { b["ChecksumType"] = "sha256"; }, "ChecksumType is not supported."},
        {[](Json& b) { b["ChecksumData"] = ""; }, "ChecksumData can not be empty."},
        {[](Json& b) { b["ImageURI"] = 5; }, "ImageURI is invalid."},
        {[](Json& b) { b["AllowStop"] = "yes"; }, "AllowStop is invalid."},
        {[](Json& b) { b["TransferProtocol"] = "FTP"; }, "TransferProtocol is not supported."},
        {[](Json& b) { b["ImageURI"] = "a.zip"; }, "ImageURI is invalid."},
        {[](Json& b) { b["ImageURI"] = "fe80::1/dir/a.zip"; }, "ServerIP:fe80: is invalid."},
        {[](Json& b) { b["ImageURI"] = "127.0.0.1:0/dir/a.zip"; }, "ServerPort:0 is invalid."},
        {[](Json& b) { b["ImageURI"] = "127.0.0.1/dir/a.tgz"; }, "File format is not supported."},
        {[](Json& b) { b["ImageURI"] = "127.0.0.1/dir/a?.zip"; }, "File name:a?.zip in /dir/a?.zip is invalid."},
        {[](Json& b) { b["User"] = std::string(33, 'u'); }, "User or Password is invalid."},
        {[](Json& b) { b["TaskId"] = 7001; }, "Invalid parameter: TaskId."},
    };
    for (const auto& c : cases) {
        Json b = sftpBody();
        c.edit(b);
        Json r = post(b);
        EXPECT_EQ(r["status"], 400) << c.message;
        EXPECT_EQ(r["message"], c.message);
    }
    EXPECT_EQ(post(nullptr)["message"], "Request data is None.");
    // The checks come before a task is created, so a refused request must not leave one in the
    // task list.
    EXPECT_TRUE(Task::getTaskIds().empty());
}

TEST_F(upgradeUploadChecks, Ipv6ServerWithPortAndCdromWithoutViaVemoPassTheChecks) {
    auto up = std::make_shared<Linux::Upload>();
    Json b = sftpBody();
    b["ImageURI"] = "fe80::1:22/dir/a.TAR.GZ";
    for (auto it = b.begin(); it != b.end(); ++it) up->setAttr(it.key(), it.value());
    EXPECT_EQ(up->checkUploadParams()[0], 200);
    // With a port given, the last colon separates 22 from the whole IPv6 address, and ImageURI is
    // left holding the path alone. The suffix is accepted in upper case.
    EXPECT_EQ(up->ServerIP, "fe80::1");
    EXPECT_EQ(up->ServerPort, "22");
    EXPECT_EQ(up->attrOr("ImageURI"), "/dir/a.TAR.GZ");

    // No CD-ROM device on this host: the task fails in its worker.
    Json r = post(cdromBody("pkgs/a.zip"));
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_FALSE(r["message"].contains("User"));
    ASSERT_TRUE(Upload::waitIdle(30));
    auto task = taskOf(r);
    ASSERT_TRUE(task);
    // TaskState is Completed for a failed download too. Severity and Message tell failure from
    // success, so code that looks at TaskState alone would take this for a good download.
    EXPECT_EQ(task->getField("TaskState"), "Completed");
    EXPECT_EQ(task->getField("Severity"), "Warning");
    EXPECT_EQ(task->getField("Message"), "No image can be mounted.");
    EXPECT_EQ(task->getField("Name"), "Upload File Task");
}

// CD-ROM devices are files of the fake host; "mount" copies the tree
// "<device>.tree" into the mount point, "umount" empties it.
class upgradeUploadCdrom : public UploadEngineTest {
protected:
    // The drives make the search work for its result: sr0 has a disc that mounts but lacks the
    // file, sr1 has the file, and sda is no disc drive and must be left alone.
    void SetUp() override {
        UploadEngineTest::SetUp();
        std::string calls = root_ + "/mount.calls";
        // The arguments are -o, the options, --, the device and the mount point, so the device is
        // $4 and the mount point $5. The device's base name picks the tree: dev/sr1 gives
        // discs/sr1. The call is recorded before the wait on mount.hold, which lets a test see
        // that a fetch has reached mount and keep it there. Status 32 stands for a failed mount,
        // the .mounted marker for a mounted disc.
        writeScript(root_ + "/fakebin/mount", "echo \"mount $*\" >> " + calls + "\n" +
                                                  "while [ -f " + root_ + "/mount.hold ]; do sleep 0.01; done\n"
                                                  "t=" + root_ + "/discs/$(basename \"$4\")\n[ -d \"$t\" ] || exit 32\ncp -a \"$t/.\" \"$5\" && "
                                                  "touch \"$5/.mounted\"\n");
        // A disc in use ("umount.busy") can only be detached ("-l").
        writeScript(root_ + "/fakebin/umount", "echo \"umount $*\" >> " + calls + "\n" + "[ \"$1\" = -l ] || [ ! -f " +
                                                   root_ + "/umount.busy ] || exit 32\n" +
                                                   "for a; do last=$a; done\nfind \"$last\" -mindepth 1 -delete\n");
        // The path is the third argument and the exit status is the answer. The fake umount
        // deletes the marker with the rest of the tree, so this turns false after it.
        writeScript(root_ + "/fakebin/mountpoint", "[ -f \"$3/.mounted\" ]\n");
        writeFile(root_ + "/host/dev/sr0", "");
        writeFile(root_ + "/host/dev/sr1", "");
        writeFile(root_ + "/host/dev/sda", "");
        fs::create_directories(root_ + "/discs/sr0/other");
        fs::create_directories(root_ + "/discs/sr1/pkgs");
        writeFile(root_ + "/discs/sr1/pkgs/a.zip", "hello upload\n");
    }
};

TEST_F(upgradeUploadCdrom, SecondDiscHoldsTheFile) {
    Json r = post(cdromBody());
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(Upload::waitIdle(30));
    auto task = taskOf(r);
    EXPECT_EQ(task->getField("Message"), "Completed") << read("mount.calls");
    EXPECT_EQ(task->getField("Progress"), "100");
    EXPECT_EQ(task->getField("Severity"), "OK");
    EXPECT_EQ(readFile(dl("a.zip")), "hello upload\n");
    // The companion holds the digest alone, with no file name and no newline after it, unlike the
    // output of sha256sum.
    EXPECT_EQ(readFile(dl("a.zip.sha256")), kDigest);
    EXPECT_EQ(modeOf(dl("a.zip")), 0640u);
    EXPECT_EQ(modeOf(dl("a.zip.sha256")), 0640u);
    EXPECT_EQ(modeOf(root_ + "/download"), 0750u);
    EXPECT_FALSE(fs::exists(root_ + "/log/mount"));
    std::string mp = root_ + "/log/mount/disc.";  // a mount point of the fetch's own
    std::string calls = read("mount.calls");
    // The text sought ends inside the mount point's name, as the part after the dot differs
    // between fetches. The options are part of the match, so dropping one of them fails the test.
    EXPECT_NE(calls.find("mount -o nosuid,noexec,nodev -- " + root_ + "/host/dev/sr0 " + mp), std::string::npos);
    EXPECT_NE(calls.find("mount -o nosuid,noexec,nodev -- " + root_ + "/host/dev/sr1 " + mp), std::string::npos);
    EXPECT_EQ(calls.find("/dev/sda"), std::string::npos);
}

// Two fetches from the disc at once: each mounts it on a directory of its
// own, so neither unmounts the other's disc in the middle of its copy.
TEST_F(upgradeUploadCdrom, TwoFetchesAtOnceKeepTheirOwnMounts) {
    writeFile(root_ + "/discs/sr1/pkgs/b.zip", "hello upload\n");
    // The hold file has to exist before the first request; otherwise the first fetch could be
    // through before the second has begun.
    write("mount.hold", "");
    Json first = post(cdromBody("/pkgs/a.zip"));
    Json second = post(cdromBody("/pkgs/b.zip"));
    ASSERT_EQ(first["status"], 200) << first.dump();
    ASSERT_EQ(second["status"], 200) << second.dump();
    // Both wait in "mount" (sr0, then sr1 for each) before either copies.
    auto mounts = [&] {
        size_t n = 0;
        for (const auto& line : text::split(read("mount.calls"), "\n")) n += text::startsWith(line, "mount ");
        return n;
    };
    // While the hold file exists no fetch gets past its first mount, so two recorded calls mean
    // one from each. The wait gives up after 3000 rounds, and the checks below then decide.
    for (int i = 0; i < 3000 && mounts() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::remove(root_ + "/mount.hold");
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(taskOf(first)->getField("Message"), "Completed") << read("mount.calls");
    EXPECT_EQ(taskOf(second)->getField("Message"), "Completed") << read("mount.calls");
    EXPECT_EQ(readFile(dl("a.zip")), "hello upload\n");
    EXPECT_EQ(readFile(dl("b.zip")), "hello upload\n");
    std::set<std::string> points;
    for (const auto& line : text::split(read("mount.calls"), "\n")) {
        auto words = text::split(line);
        // A mount line ends with its mount point. Both fetches try sr0 and then sr1, which makes
        // four lines but two different directories; a shared directory would give one.
        if (!words.empty() && words[0] == "mount") points.insert(words.back());
    }
    EXPECT_EQ(points.size(), 2u) << read("mount.calls");
    EXPECT_FALSE(fs::exists(root_ + "/log/mount"));
}

// The disc is busy when the fetch ends: it is detached, so that it does not
// stay mounted, and its mount point goes.
TEST_F(upgradeUploadCdrom, BusyDiscIsDetachedAtTheEnd) {
    fs::remove(root_ + "/host/dev/sr0");  // the one disc holds the file
    write("umount.busy", "");
    Json r = post(cdromBody());
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Completed") << read("mount.calls");
    std::string mountedOn;
    for (const auto& line : text::split(read("mount.calls"), "\n")) {
        auto words = text::split(line);
        if (!words.empty() && words[0] == "mount" && line.find("/dev/sr1") != std::string::npos) mountedOn = words.back();
    }
    ASSERT_FALSE(mountedOn.empty()) << read("mount.calls");
    EXPECT_NE(read("mount.calls").find("umount -l -- " + mountedOn), std::string::npos) << read("mount.calls");
    EXPECT_FALSE(fs::exists(mountedOn));
    EXPECT_FALSE(fs::exists(root_ + "/log/mount"));
}

// The directory of the mount points belongs to someone else: no disc is
// mounted there.
TEST_F(upgradeUploadCdrom, MountDirectoryOthersCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    fs::create_directories(root_ + "/log/mount");
    // The directory exists before the fetch and has a foreign owner. The request itself is
    // accepted, as the worker is what prepares the mount point, so the refusal appears in the
    // task.
    ASSERT_EQ(::chown((root_ + "/log/mount").c_str(), 65534, 65534), 0);
    Json r = post(cdromBody());
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Cannot create a mount point below " + root_ + "/log/mount");
    EXPECT_EQ(read("mount.calls").find("mount -o"), std::string::npos) << read("mount.calls");
    EXPECT_FALSE(fs::exists(dl("a.zip")));
}

// An update and a CD-ROM fetch make their workspaces below the log
// directory: the Redfish process, which runs as the service user and logs in
// that user's directory there, keeps its way in and every line it writes.
TEST_F(upgradeUploadCdrom, UpdateAndDiscFetchLeaveTheRedfishProcessItsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* user = testServiceUser();
    if (!user) GTEST_SKIP() << "the test account cannot be made";
    // 0711 lets the other user pass through root_ to its own log directory without being able to
    // list root_.
    fs::permissions(root_, fs::perms(0711));
    std::string error;
    const std::string own = LoggerWatch::makeServiceUserDir(root_ + "/log", user->pw_name, error);
    ASSERT_FALSE(own.empty()) << error;
    const unsigned logMode = modeOf(root_ + "/log");
    // The Redfish process's HTTP log once it runs as that user; each step
    // logs one request.
    std::unique_ptr<RotatingFileHandler> httpLog;
    // The handler is created in the first step, inside the child, so the log is opened with the
    // service user's rights. It is kept for the second step, which shows whether a process already
    // logging can go on.
    UserChild redfish(*user, [&](int n) {
        if (!httpLog) {
            httpLog = std::make_unique<RotatingFileHandler>(own + "/http_server.log", 20971520, 5);
            httpLog->setFormatter(LogFormatter("%(message)s"));
        }
        LogRecord rec;
        rec.message = "request " + std::to_string(n);
        httpLog->handle(rec);
        return 0;
    });
    ASSERT_EQ(redfish.run(1), 0);

    // Both kinds of workspace are made between the two log steps. Had either closed the log
    // directory to other users, the mode check or the second step would show it.
    ASSERT_TRUE(::Upgrade::makeUpgradeDir(root_ + "/log/tmp/upgrade"));  // a SimpleUpdate's workspace
    Json r = post(cdromBody());
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Completed");
    EXPECT_EQ(modeOf(root_ + "/log"), logMode);

    ASSERT_EQ(redfish.run(2), 0);
    redfish.end();
    EXPECT_EQ(readFile(own + "/http_server.log"), "request 1\nrequest 2\n");
}

// The three paths try to leave by parent segments, by a link in place of the file and by a link in
// place of a directory. The fake mount copies with cp -a, so links reach the mount point as links.
// Both links lead to a file that exists, so finding nothing there comes from the link leaving the
// disc.
TEST_F(upgradeUploadCdrom, PathsCannotLeaveTheDisc) {
    writeFile(root_ + "/secret.zip", "secret");
    fs::create_symlink(root_ + "/secret.zip", root_ + "/discs/sr1/pkgs/link.zip");
    fs::create_symlink(root_, root_ + "/discs/sr1/up");
    for (const std::string& p : {std::string("/../../../../secret.zip"), std::string("/pkgs/link.zip"),
                                 std::string("/up/secret.zip")}) {
        Json r = post(cdromBody(p));
        ASSERT_EQ(r["status"], 200) << p;
        ASSERT_TRUE(Upload::waitIdle(30));
        EXPECT_EQ(taskOf(r)->getField("Message"), "The required file cannot be found when the image is mounted.") << p;
    }
    EXPECT_FALSE(fs::exists(dl("secret.zip")));
    EXPECT_FALSE(fs::exists(dl("link.zip")));
}

TEST_F(upgradeUploadCdrom, WrongDigestRemovesTheFileAndAnOlderOne) {
    fs::create_directories(root_ + "/download");
    writeFile(dl("a.zip.sha256"), "old");
    Json b = cdromBody();
    // The content is right and the digest differs in letter case alone, 993A for 993a, so the
    // comparison is by exact text.
    b["ChecksumData"] = text::upper(kDigest);
    Json r = post(b);
    ASSERT_EQ(r["status"], 200);
    ASSERT_TRUE(Upload::waitIdle(30));
    auto task = taskOf(r);
    EXPECT_EQ(task->getField("TaskState"), "Completed");
    EXPECT_EQ(task->getField("Severity"), "Warning");
    EXPECT_EQ(task->getField("Message"), "Verifying the checksum of file failed.");
    EXPECT_TRUE(task->getField("Progress").is_null());
    EXPECT_FALSE(fs::exists(dl("a.zip")));
    EXPECT_FALSE(fs::exists(dl("a.zip.sha256")));
}

TEST_F(upgradeUploadCdrom, OverwriteRulesAndRunningName) {
    fs::create_directories(root_ + "/download");
    writeFile(dl("a.zip"), "old");
    writeFile(dl("a.zip.sha256"), "old");
    Json b = cdromBody();
    b["AllowOverwrite"] = false;
    EXPECT_EQ(post(b)["message"], "The specified file already exists.");
    // Without the companion the archive counts as incomplete, so the same request now passes even
    // though overwriting is not allowed.
    fs::remove(dl("a.zip.sha256"));

    write("mount.hold", "");  // the first download waits in "mount"
    Json r = post(b);
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_FALSE(fs::exists(dl("a.zip")));  // an incomplete download is dropped
    // Another server, protocol and directory, but the same file name. Both would be stored as
    // download/a.zip, so the name alone decides that this one has to wait.
    Json second = sftpBody();
    second["ImageURI"] = "10.0.0.9/elsewhere/a.zip";
    EXPECT_EQ(post(second)["message"], "/elsewhere/a.zip is uploading. Please try it later.");
    fs::remove(root_ + "/mount.hold");
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Completed");
}

// The hold keeps the download running while the stop is requested, so the refusal is not that of a
// task already ended. AllowStop true passes the request checks but does not make the task
// stoppable.
TEST_F(upgradeUploadCdrom, StopTaskIsNotSupported) {
    write("mount.hold", "");
    Json b = cdromBody();
    b["AllowStop"] = true;
    Json r = post(b);
    ASSERT_EQ(r["status"], 200);
    auto task = taskOf(r);
    Task answering;
    CallArgs args;
    args.data = Json{{"TaskId", text::pyStr(r["message"]["TaskId"])}};
    EXPECT_EQ(answering.postRequest(args), pair(400, "Stop action is not supported."));
    fs::remove(root_ + "/mount.hold");
    ASSERT_TRUE(Upload::waitIdle(30));
    EXPECT_EQ(task->getField("Message"), "Completed");
}

using upgradeUploadSpace = UploadEngineTest;

TEST_F(upgradeUploadSpace, SizeAndSpaceRules) {
    Linux::Upload up;
    // The limit is 6442450944 bytes and df counts in 1K blocks, so it is set to 6291456. A file of
    // exactly the limit then equals the free space too, and it passes both rules.
    const long long limit = CommonMethods::FILE_SIZE_LIMIT_BYTES;
    setDf(limit / 1024);
    EXPECT_EQ(up._checkDiskCapacityEnough(0, root_), pair(400, "Total size of files is zero."));
    EXPECT_EQ(up._checkDiskCapacityEnough(limit, root_), pair(200, ""));
    EXPECT_EQ(up._checkDiskCapacityEnough(limit + 1, root_), pair(400, "FileSize(6442450945) is greater than 6G."));
    up.compressRatio = 4;
    // The ratio multiplies the size: limit / 4 + 1 is 1610612737, times 4 gives 6442450948, which
    // is 4 bytes above the free space. The file itself is far below the size limit, so the space
    // rule refuses it.
    EXPECT_EQ(up._checkDiskCapacityEnough(limit / 4 + 1, root_), pair(400, "Not enough storage available."));
    writeScript(root_ + "/fakebin/df", "exit 1\n");
    EXPECT_EQ(up._checkDiskCapacityEnough(1, root_), pair(400, "Getting free space of local disk failed."));
}

TEST_F(upgradeUploadSpace, FreeSpaceOfTheLongestMountOnAComponentBoundary) {
    // The answer is the Available column, as text. The long volume name pushes its numbers onto
    // the next line, so those two lines have to be read as one entry.
    writeScript(root_ + "/fakebin/df",
                "cat <<'EOF'\n"
                "Filesystem     1K-blocks   Used Available Use% Mounted on\n"
                "udev              100      0       100   0% /dev\n"
                "/dev/sda1        1000     10       111   1% /\n"
                "/dev/sdb1        1000     10       222   1% /data\n"
                "/dev/mapper/a-very-long-volume-group-name\n"
                "                 1000     10       333   1% /database\n"
                "tmpfs            1000     10       444   1% /data/tmp\n"
                "EOF\n");
    EXPECT_EQ(Linux::Upgrade::getLocalDiskFree("/data/x/y"), "222");
    EXPECT_EQ(Linux::Upgrade::getLocalDiskFree("/data"), "222");
    // The text of this path also starts with /data, but not as a whole component, so /database
    // with 333 wins over 222.
    EXPECT_EQ(Linux::Upgrade::getLocalDiskFree("/database/pkg"), "333");
    // /data/tmp is the longer match, yet it is a tmpfs and is passed over; the answer comes from
    // /data.
    EXPECT_EQ(Linux::Upgrade::getLocalDiskFree("/data/tmp/p"), "222");
    EXPECT_EQ(Linux::Upgrade::getLocalDiskFree("/opt"), "111");
    EXPECT_TRUE(Linux::Upgrade::getLocalDiskFree("relative").is_null());
    writeScript(root_ + "/fakebin/df", "exit 1\n");
    EXPECT_TRUE(Linux::Upgrade::getLocalDiskFree("/data").is_null());
}

using upgradeUploadWatch = UploadEngineTest;

TEST_F(upgradeUploadWatch, ProgressFromLocalSizesAndStallWithoutMapping) {
    UpgradeStatus::initUpgradeInfo(7001);
    UpgradeStatus::setStatus("Running", 7001);
    Linux::Upload up;
    up.TaskId = 7001;
    up.dstURIList = {root_ + "/f1", root_ + "/f2"};
    auto run = Upload::registerWorker(7001);
    writeFile(root_ + "/f1", std::string(50, 'x'));
    // The second file still has its partial name. Its bytes must be counted as well, or the
    // progress would come from f1 alone and read 25.
    writeFile(Upload::partialName(root_ + "/f2"), std::string(25, 'x'));
    // The n-th pass: the watcher is in its n-th wait, then 5 s go by.
    long base = clock->waits();
    int n = 0;
    // The clock advances once the watcher has begun its next wait. An earlier step would pass
    // before that wait started, and the watcher would go on waiting for time that nobody adds.
    auto pass = [&](long) {
        ++n;
        while (clock->waits() < base + n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock->advance(Upload::WATCH_INTERVAL);
    };
    // base is read before the thread starts, so the first wait is counted as base + 1 and none is
    // missed.
    std::thread w([&] { up.watchDownload(200); });
    pass(0);
    while (UpgradeStatus::getUpgradeInfo(7001)->value("Progress", Json()).is_null())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Json info = *UpgradeStatus::getUpgradeInfo(7001);
    // 50 bytes of f1 and 25 of the partial f2 make 75 of 200, which is 37.5 per cent; the fraction
    // is cut off, not rounded.
    EXPECT_EQ(info["Progress"], "37");
    EXPECT_EQ(info["Message"], "uploading");
    // No growth for 12 passes: the watcher stops (no mapping to release).
    for (int i = 0; i < Upload::STALL_PASSES; ++i) pass(clock->waits());
    // join returns only if the watcher ended by itself, as nothing here tells it to stop and the
    // total is not reached.
    w.join();
    Upload::unregisterWorker(7001);

    // All bytes present: "uploaded", and the watcher ends.
    UpgradeStatus::initUpgradeInfo(7002);
    UpgradeStatus::setStatus("Running", 7002);
    up.TaskId = 7002;
    up.dstURIList = {root_ + "/f1"};
    Upload::registerWorker(7002);
    // The clock keeps its count from the first watcher. pass uses base and n by reference, so both
    // are set anew before the second thread starts.
    base = clock->waits();
    n = 0;
    std::thread w2([&] { up.watchDownload(50); });
    pass(clock->waits());
    w2.join();
    EXPECT_EQ(UpgradeStatus::getUpgradeInfo(7002)->value("Message", Json()), "uploaded");
    EXPECT_EQ(UpgradeStatus::getUpgradeInfo(7002)->value("Progress", Json()), "100");
    Upload::unregisterWorker(7002);
    (void)run;
}

// A fetch from a real OpenSSH server on loopback.
class upgradeUploadSftp : public UploadEngineTest {
protected:
    void SetUp() override {
        UploadEngineTest::SetUp();
        // start answers with an empty text when the server runs and with the reason otherwise.
        // TearDown runs after a skip as well, so stop is then called a second time and has to bear
        // that.
        std::string why = server.start();
        if (!why.empty()) {
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        write("config/known_hosts", server.knownHostsLine() + "\n");
        writeFile(server.dir + "/remote/a.zip", "hello upload\n");
    }
    void TearDown() override {
        // The base fixture waits for running downloads, so it goes first, while the server can
        // still answer them.
        UploadEngineTest::TearDown();
        server.stop();
    }
    Json body() {
        Json b = sftpBody();
        b["ImageURI"] = "127.0.0.1:" + std::to_string(server.port) + server.dir + "/remote/a.zip";
        b["User"] = server.user;
        b["Password"] = server.password;
        return b;
    }
    SftpServer server;
};

namespace {

// A BMC port mapping onto the loopback server at a port of its own choice.
class LoopbackMapper : public PortMapper {
public:
    explicit LoopbackMapper(int port) : port_(port) {}
    // Whatever target is asked for, the answer is the loopback server, in the [200, address] form
    // of a successful mapping and with the port as text.
    Json createMappingPort(const std::string&, const Json&) override {
        return Json::array({200, {{"ServerIPAddress", "127.0.0.1"}, {"ServerPort", std::to_string(port_)}}});
    }
    bool updateMappingDelFlag(const std::string&, const Json&, const Json&) override { return false; }
    int port_;
};

}  // namespace

TEST_F(upgradeUploadSftp, FileAndCompanionAreStoredAndFailuresRemoveThem) {
    Json r = post(body());
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_FALSE(r["message"].contains("User"));
    EXPECT_FALSE(r["message"].contains("Password"));
    EXPECT_TRUE(r["message"]["TaskId"].is_number_integer());
    ASSERT_TRUE(Upload::waitIdle(60));
    auto task = taskOf(r);
    EXPECT_EQ(task->getField("Message"), "Completed") << server.log();
    EXPECT_EQ(task->getField("TaskState"), "Completed");
    EXPECT_EQ(readFile(dl("a.zip")), "hello upload\n");
    EXPECT_EQ(readFile(dl("a.zip.sha256")), kDigest);
    EXPECT_EQ(modeOf(dl("a.zip")), 0640u);

    // One server per test program run (the shared test account is set up
    // once): the failures follow on the same server.
    fs::remove(dl("a.zip.sha256"));
    Json b = body();
    // The size is asked for before the transfer, so a missing file and, below, a wrong password
    // both end with the same message.
    b["ImageURI"] = "127.0.0.1:" + std::to_string(server.port) + server.dir + "/remote/none.zip";
    r = post(b);
    ASSERT_TRUE(Upload::waitIdle(60));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Failed to get file size.");
    b = body();
    // body names a.zip again, which is still in the download directory from the first fetch. That
    // makes this failure the one that has to remove it.
    b["Password"] = "wrong";
    r = post(b);
    ASSERT_TRUE(Upload::waitIdle(60));
    EXPECT_EQ(taskOf(r)->getField("Message"), "Failed to get file size.");
    // A failed download also removes an earlier file of that name.
    EXPECT_FALSE(fs::exists(dl("a.zip")));

    // The default road goes through a BMC port mapping: the server's key is
    // trusted under the name the request gives, not under the loopback port
    // the mapping chose at run time.
    FileTransfer::setPortMapper(std::make_shared<LoopbackMapper>(server.port));
    // This replaces the entry for loopback and its port. A key looked up under the mapped address
    // would now be unknown, so the fetch succeeds only if it asks for the request's server name.
    write("config/known_hosts", "192.0.2.10 " + SftpServer::read(server.dir + "/hostkey.pub"));
    std::atomic<bool> done{false};
    // The test clock does not move by itself; without these steps the fetch's wait for the mapping
    // would not end.
    std::thread ticker([&] {  // the fetch waits for the new mapping on the clock
        while (!done) {
            clock->advance(0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    b = body();
    b["ImageURI"] = "192.0.2.10" + server.dir + "/remote/a.zip";
    b["DownloadViaVemo"] = true;
    r = post(b);
    // The result is kept and asserted later. A failing ASSERT leaves the function at once, and
    // destroying the ticker while it is joinable would end the whole program.
    bool idle = Upload::waitIdle(60);
    done = true;
    ticker.join();
    // The mapper is set for the whole program, so it is taken out before an assertion can leave
    // the test with it still in place.
    FileTransfer::setPortMapper(nullptr);
    ASSERT_EQ(r["status"], 200) << r.dump();
    ASSERT_TRUE(idle);
    EXPECT_EQ(taskOf(r)->getField("Message"), "Completed") << server.log();
    EXPECT_EQ(readFile(dl("a.zip")), "hello upload\n");
}
