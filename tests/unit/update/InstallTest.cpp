// Installation, progress, activation, clear-up and the agent's own update of
// the update engine. Installers are shell scripts written by the tests; the
// restart commands are the recording fakes of sim/tools, first on PATH, so
// that no test can ever restart this machine.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/Upload.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RootTools.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the engine tests. Engine threads wait on the test's `clock`, not on real time, so a
// test that calls a blocking engine function has to move that clock from another thread. Most
// tests work on task 0, whose state and worker registration outlive a single test and are
// therefore put back here.
class InstallTest : public UpdateEngineTest {
protected:
    void SetUp() override {
        // The base set-up goes first. The component name list is shared by the whole process, so
        // it is emptied afterwards and each test starts without names left by an earlier one.
        UpdateEngineTest::SetUp();
        ::Upgrade::upgTaskCollDict()["Software"]["Name"] = Json::array();
    }
    // The order matters: the worker threads are let go first, while the clock and the test
    // directories still exist, then the registrations and counters are reset, and the base is torn
    // down last. The loop has an upper bound, so a worker that does not end cannot hang the
    // tear-down.
    void TearDown() override {
        // Ends every engine thread still waiting on the clock.
        for (int i = 0; i < 100000 && !::Upgrade::waitWorkerIdle(0.001); ++i) clock->advance(1);
        // Registrations and watchers are held per task id. One left behind would still be there
        // when the next test registers a worker for the same id.
        for (long long id : {0LL, 1001LL, 2001LL, 4001LL}) {
            Upload::unregisterWorker(id);
            ::Upgrade::dropWatchThread(id);
        }
        while (::Upgrade::getUpgTaskNum() > 0) ::Upgrade::setUpgTaskIncNum("Driver", -1);
        ::Upgrade::setUpgTaskIncNum("Olvu", 0);
        UpdateEngineTest::TearDown();
    }

    // Runs `fn` in a thread and moves the clock on until it returns.
    void runAdvancing(const std::function<void()>& fn, double step = 1) {
        // Shared between the two threads, hence atomic: the caller keeps ticking until the other
        // thread sets it. `fn` must not throw, since an exception that leaves a thread function
        // ends the whole program.
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        while (!done) {
            clock->advance(step);
            // The short real pause lets `fn` wake up and reach its next wait between two ticks.
            // With the default step, a 30 s window takes 30 ticks, about 6 ms of sleeping.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.join();
    }
    // Waits (real time) until `cond` holds.
    static bool eventually(const std::function<bool()>& cond) {
        // Gives up after 4000 pauses of 5 ms, which is about 20 s of real time. The check after
        // the loop still counts a condition that became true during the last pause.
        for (int i = 0; i < 4000; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    // Advances the clock by `seconds` once another thread parked in a wait.
    void advanceWhenParked(long waitsBefore, double seconds) {
        // `waitsBefore` must be read before the other thread starts. Read later, it could already
        // include the wait in question, and the count would not rise above it. A failed assertion
        // only leaves this helper; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return clock->waits() > waitsBefore; }));
        clock->advance(seconds);
    }
    // A task without a record gives a null value, so a test that looks up a field gets null and a
    // failed comparison rather than an access to an empty optional.
    static Json info(long long id = 0) { return UpgradeStatus::getUpgradeInfo(id).value_or(Json()); }

    // An engine object for task `id` whose worker is registered and state is "upgrading".
    std::shared_ptr<TestUpgrade> engine(const std::string& type, long long id = 0) {
        // Puts a task in the state an installation starts from, without an upload or a file check.
        // A test that runs a second installation on the same object has to drop the watcher and
        // register the worker again itself.
        auto u = std::make_shared<TestUpgrade>();
        u->setAttr("ImageType", type);
        u->setAttr("TaskId", id);
        u->upgradePath = up.upgradePath;
        // Only ids other than 0 get their record created here; for task 0 the status and progress
        // calls below work on the existing slot.
        if (id != 0) UpgradeStatus::initUpgradeInfo(id);
        Upload::registerWorker(id);
        UpgradeStatus::setStatus("upgrading", id);
        UpgradeStatus::setProgressInfo(id, "0", "upgrading", "upgrading");
        return u;
    }
    // Component scripts in the package directory.
    std::string script(const std::string& name, const std::string& body) {
        // The returned path is what goes into `installFileList`. The package directory must
        // already exist.
        std::string p = up.upgradePath + "/" + name;
        writeScript(p, body);
        return p;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Progress files
// ---------------------------------------------------------------------------

TEST_F(InstallTest, DriverProgressRecords) {
    // Each case feeds the lines of a progress file and checks the returned code together with the
    // progress and message written into the info object.
    struct Case {
        std::vector<std::string> lines;
        ::Upgrade::DrvProgress counted;
        Json progress;
        Json message;
    };
    // A record is the inside of a JSON object without its braces. The first line of the file is a
    // heading and does not count as progress.
    const std::string head = R"("Head": 1)";
    const auto updated = ::Upgrade::DRV_UPDATED;
    // `Process` counts from 0, so the share is (Process + 1) / Total: 0 of 3 gives 33.33, 1 gives
    // 66.67 and 2 gives 100. A Total of 0 counts as complete, while a missing Process or Total
    // gives 0. In the last case the record stands alone on the heading's line, so it is not read
    // as progress, although the same text on the second line gives 100.
    std::vector<Case> cases = {
        {{head, R"("File": "a.ko", "Total": 3, "Process": 0, "DriverName": "nic")"}, updated, 33.33, "nic is upgrading."},
        {{head, R"("File": "a.ko", "Total": "3", "Process": 1, "DriverName": "nic")"}, updated, 66.67, "nic is upgrading."},
        {{head, R"("File": "a.ko", "Total": 3, "Process": 2, "DriverName": "nic")"}, updated, 100.0, "Upgrade completely."},
        {{head, R"("File": "a.ko", "Total": 0, "DriverName": "nic")"}, updated, 100.0, "Upgrade completely."},
        {{head, R"("File": "a.ko", "Total": 3, "DriverName": "nic")"}, updated, 0, "nic is upgrading."},
        {{head, R"("File": "a.ko", "DriverName": "nic")"}, updated, 0, "nic is upgrading."},
        {{head, R"("Total": 3, "Process": 2)"}, ::Upgrade::DRV_NO_RECORD, 0, ""},
        {{head, R"(not a record)"}, ::Upgrade::DRV_NO_RECORD, 0, ""},
        {{R"("File": "a.ko", "Total": 0, "DriverName": "nic")"}, ::Upgrade::DRV_PASS_ENDS, 0, ""},
    };
    for (const auto& c : cases) {
        // Starts from the empty values, so the cases without a usable record must still show 0 and
        // an empty message afterwards.
        Json info = {{"progress", 0}, {"message", ""}, {"log", ""}};
        EXPECT_EQ(up.caclDrvUpgradeProcess(info, c.lines), c.counted) << c.lines.back();
        EXPECT_EQ(info["progress"], c.progress) << c.lines.back();
        EXPECT_EQ(info["message"], c.message) << c.lines.back();
    }
    Json info = {{"progress", 0}, {"message", ""}, {"log", ""}};
    // A Total given as text is accepted when it is a whole number, like "3" above, but a word is
    // an error and not a progress of 0.
    EXPECT_THROW(up.caclDrvUpgradeProcess(info, {head, R"("File": "a", "Total": "three", "Process": 0)"}),
                 std::exception);
    // Numbers that cannot be used as 64-bit counts must throw instead of wrapping round: a
    // fraction, values too large for a signed 64-bit integer, and 9223372036854775807, the largest
    // one, for which Process + 1 would overflow.
    for (const char* bad : {R"("File": "a", "Total": 3, "Process": 0.5)", R"("File": "a", "Total": 1e300, "Process": 0)",
                            R"("File": "a", "Total": 3, "Process": 9223372036854775807)",
                            R"("File": "a", "Total": 18446744073709551615, "Process": 0)",
                            R"("File": "a", "Total": "99999999999999999999999", "Process": 0)"})
        EXPECT_THROW(up.caclDrvUpgradeProcess(info, {head, bad}), std::exception) << bad;

    // The entries are numbered from 1, and the line that cannot be parsed gets no entry instead of
    // failing the whole log.
    Json log = ::Upgrade::getDictLog({R"("Name": "a", "Result": 0)", R"("Name": "b", "Result": 1)", "broken"});
    EXPECT_EQ(text::pyRepr(log), "{'Index_1': {'Name': 'a', 'Result': 0}, 'Index_2': {'Name': 'b', 'Result': 1}}");
}

// The total is the sum of the components' latest records divided by `packageNum`, with the best
// record of each component kept in the map between calls.
TEST_F(InstallTest, ComponentProgressNeverGoesBack) {
    up.logPath = root_ + "/complog";
    fs::create_directories(up.logPath);
    up.packageNum = 2;
    // Only the last line of a file counts, so nic stands at 50 and raid at 100: (50 + 100) / 2 =
    // 75. If `other.txt` were counted too, the result would be 125.
    writeFile(up.logPath + "/progress_nic.txt", "{\"message\": \"start\", \"progress\": 10}\n"
                                               "{\"message\": \"copying\", \"progress\": 50}\n");
    writeFile(up.logPath + "/progress_raid.txt", "{\"message\": \"done\", \"progress\": 100}\n");
    writeFile(up.logPath + "/other.txt", "{\"message\": \"x\", \"progress\": 100}\n");
    std::map<std::string, Json> kept;
    Json logMsg = Json::array();
    EXPECT_EQ(up.calcProgress(kept, logMsg, false), 75.0);
    EXPECT_EQ(kept["nic"]["progress"], 50);
    // The log holds each record as text in Python notation, with single quotes, and not as a JSON
    // object.
    EXPECT_TRUE(std::find(logMsg.begin(), logMsg.end(), Json("{'message': 'copying', 'progress': 50}")) !=
                logMsg.end());
    // A lower record and a broken line leave the kept record in place.
    writeFile(up.logPath + "/progress_nic.txt", "{\"message\": \"back\", \"progress\": 30}\n");
    // Taking over the 30 would give (30 + 100) / 2 = 65. The result stays at 75 because the same
    // `kept` map is passed in again.
    logMsg = Json::array();
    EXPECT_EQ(up.calcProgress(kept, logMsg, false), 75.0);
    writeFile(up.logPath + "/progress_nic.txt", "garbage\n");
    EXPECT_EQ(up.calcProgress(kept, logMsg, false), 75.0);
    EXPECT_EQ(up.calcProgress(kept, logMsg, true), 0.0);  // plug-in mode

    // With a new map nothing is remembered. Only nic's 90 is left, and the two components that
    // have not reported count as 0: 90 / 3 = 30. The file has no newline at its end, and its last
    // line is read all the same.
    std::map<std::string, Json> fresh;
    up.packageNum = 3;
    fs::remove(up.logPath + "/progress_raid.txt");
    writeFile(up.logPath + "/progress_nic.txt", "{\"message\": \"m\", \"progress\": 90}");
    EXPECT_EQ(up.calcProgress(fresh, logMsg, false), 30.0);
    // No components gives 0 rather than a division by zero.
    up.packageNum = 0;
    EXPECT_EQ(up.calcProgress(fresh, logMsg, false), 0.0);
    // Unlike the Total of a driver record, a component's progress must be a number; the text "95"
    // throws.
    writeFile(up.logPath + "/progress_nic.txt", "{\"message\": \"m\", \"progress\": \"95\"}");
    up.packageNum = 1;
    std::map<std::string, Json> other;
    EXPECT_THROW(up.calcProgress(other, logMsg, false), std::exception);
}

// ---------------------------------------------------------------------------
// Installers and watchers
// ---------------------------------------------------------------------------

TEST_F(InstallTest, DriverInstallerReportsProgressThenResult) {
    // Runs a driver installer in two halves, with the test holding it in between, so that one
    // watcher pass sees a partial progress before the result is recorded.
    auto u = engine("Driver");
    u->setAttr("Parameter", "nic");
    const std::string go = root_ + "/go";
    // The installer writes the 1-of-3 record and its result, then waits for the `go` file, at most
    // 2000 times 10 ms so that a failed test leaves no script running. Only then does it add the
    // 3-of-3 record. Its fourth argument is the log directory the watcher reads.
    writeScript(up.upgradePath + "/install.sh",
                "echo \"$@\" > " + root_ + "/args\n"
                "printf '%s\\n' '\"Head\": 1' '\"File\": \"a.ko\", \"Total\": 3, \"Process\": 0, \"DriverName\": "
                "\"nic\"' > \"$4/progress.txt\"\n"
                "printf '%s\\n' '\"Name\": \"a.ko\", \"Result\": \"ok\"' > \"$4/result.txt\"\n"
                "i=0; while [ ! -f " + go + " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                "printf '%s\\n' '\"File\": \"c.ko\", \"Total\": 3, \"Process\": 2, \"DriverName\": \"nic\"' >> "
                "\"$4/progress.txt\"\n");
    // The script starts without execute permission, so it can only run once the engine has changed
    // its mode; the 0550 checked below is that change.
    fs::permissions(up.upgradePath + "/install.sh", fs::perms(0644));
    Json result;
    // Read before the worker starts, as `advanceWhenParked` needs it.
    long waits = clock->waits();
    std::thread worker([&] { result = u->execAndWatchInstall(); });
    // One watcher pass while the installer waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ + "/log/tmp/log/result.txt"); }));
    advanceWhenParked(waits, 5);
    // The calculated 33.33 is stored as the whole number "33", in text form.
    EXPECT_TRUE(eventually([&] { return info()["Progress"] == "33"; })) << info().dump();
    EXPECT_EQ(info()["Message"], "nic is upgrading.");
    writeFile(go, "");
    worker.join();
    EXPECT_EQ(result, Json::array({200, "Execute upgrade successfully."}));
    EXPECT_EQ(readFile(root_ + "/args"), "install nic dir " + root_ + "/log/tmp/log\n");
    EXPECT_EQ(modeOf(up.upgradePath + "/install.sh") & 0777, 0550u);
    Json i = info();
    EXPECT_EQ(i["Status"], "tobeactived");
    EXPECT_EQ(i["Progress"], "100");
    EXPECT_EQ(i["Message"], "Upgrade successfully.");
    // A driver's log is built from `result.txt` and is an object with numbered entries.
    EXPECT_EQ(text::pyRepr(i["Log"]), "{'Index_1': {'Name': 'a.ko', 'Result': 'ok'}}");
}

TEST_F(InstallTest, DriverInstallerFailureAndProgressFailure) {
    auto u = engine("Driver");
    // The exit code of the installer, here 3, becomes part of the message, and the same text is
    // recorded as the task's message.
    writeScript(up.upgradePath + "/install.sh", "echo \"$2\" > " + root_ + "/what\nexit 3\n");
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({400, "Execute upgrade failed, error code:3."}));
    EXPECT_EQ(readFile(root_ + "/what"), "all\n");  // no Parameter
    EXPECT_EQ(info()["Status"], "error");
    EXPECT_EQ(info()["Message"], "Execute upgrade failed, error code:3.");
    ::Upgrade::dropWatchThread(0);

    // A "Total" that is not a whole number fails the installation although
    // the installer succeeds.
    Upload::registerWorker(0);
    // The line `h` only fills the heading's place, so that the bad record is on the second line,
    // where it is read. The script itself ends with code 0, so the failure can only come from the
    // progress file.
    writeScript(up.upgradePath + "/install.sh",
                "printf '%s\\n' h '\"File\": \"a\", \"Total\": \"x\", \"Process\": 0' > \"$4/progress.txt\"\n");
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({400, "Get upgrade progress failed."}));
    EXPECT_EQ(info()["Status"], "error");
}

// The installer's log directory cannot be made where it must be (the
// directory above it belongs to the service user): the installation fails
// as such and its installer never runs.
TEST_F(InstallTest, RefusedLogPathFailsTheInstallation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const passwd* user = testServiceUser();
    if (!user) GTEST_SKIP() << "the test account cannot be made";
    auto u = engine("Driver");
    writeScript(up.upgradePath + "/install.sh", "touch " + root_ + "/ran\n");
    // The log directory exists already and stays with root; only its parent changes hands. The
    // refusal therefore comes from the owner of the directory above.
    fs::create_directories(root_ + "/log/tmp/log");
    ASSERT_EQ(::chown((root_ + "/log/tmp").c_str(), user->pw_uid, user->pw_gid), 0);
    auto capture = LogCapture::onCommonLogger();
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({400, "Failed to create log path."}));
    EXPECT_FALSE(fs::exists(root_ + "/ran"));
    EXPECT_TRUE(capture->has("Failed to create log path (" + root_ + "/log/tmp/log)."));
    ASSERT_EQ(::chown((root_ + "/log/tmp").c_str(), 0, 0), 0);
}

// An installer that is a link is neither made executable nor run: its
// target keeps its mode and never runs as root.
TEST_F(InstallTest, InstallersThroughLinksAreNeitherChangedNorRun) {
    const std::string outside = root_ + "/outside.sh";
    writeScript(outside, "echo ran > " + root_ + "/ran\n");
    // The unusual mode 0604 makes a change visible: following the link would leave the target at
    // 0550.
    fs::permissions(outside, fs::perms(0604));
    fs::create_symlink(outside, up.upgradePath + "/install.sh");
    auto u = engine("Driver");
    EXPECT_EQ(u->execAndWatchInstall()[0], 400);
    EXPECT_EQ(info()["Status"], "error");
    // The link is reported as a missing file, although its target exists.
    EXPECT_EQ(info()["Message"], up.upgradePath + "/install.sh not exist.");
    EXPECT_EQ(modeOf(outside) & 0777, 0604u);
    EXPECT_FALSE(fs::exists(root_ + "/ran"));
    ::Upgrade::dropWatchThread(0);

    // A component script swapped for a link after the manifest check.
    Upload::registerWorker(0);
    auto s = engine("Software");
    fs::create_symlink(outside, up.upgradePath + "/comp.sh");
    // The list is filled by hand, so the script reaches the installation step without passing a
    // manifest check.
    s->installFileList = {up.upgradePath + "/comp.sh"};
    s->packageNum = 1;
    EXPECT_EQ(s->execAndWatchInstall()[0], 400);
    EXPECT_EQ(info()["Message"], "Upgrade script:" + up.upgradePath + "/comp.sh not exist.");
    EXPECT_FALSE(fs::exists(root_ + "/ran"));
}

TEST_F(InstallTest, ComponentScriptsRunInOrderAndStopAtTheFirstFailure) {
    auto u = engine("Software");
    u->setAttr("Parameter", "p1");
    const std::string ran = root_ + "/ran";
    // A component script gets the Parameter and the log directory as its two arguments, which is
    // why `a.sh` records "a p1" and the path, and writes its progress file under `$2`. The three
    // scripts append to one file, so its content shows the order and where the run stopped.
    u->installFileList = {script("a.sh", "echo \"a $*\" >> " + ran + "\n"
                                         "echo '{\"message\": \"ok\", \"progress\": 100}' > \"$2/progress_a.txt\"\n"),
                          script("b.sh", "echo b >> " + ran + "\nexit 4\n"),
                          script("c.sh", "echo c >> " + ran + "\n")};
    u->packageNum = 3;
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({400, "Execute upgrade failed, error code:4."}));
    EXPECT_EQ(readFile(ran), "a p1 " + root_ + "/log/tmp/log\nb\n");
    EXPECT_EQ(info()["Status"], "error");
    EXPECT_EQ(info()["Message"], "Execute upgrade failed, error code:4.");
    ::Upgrade::dropWatchThread(0);

    // All succeed, no time limit (TimeOut 0): "tobeactived" with 100.
    Upload::registerWorker(0);
    fs::remove(ran);
    // Only `a.sh` stays in the list. `packageNum` is lowered with it, since it is the divisor of
    // the overall progress.
    u->installFileList.resize(1);
    u->packageNum = 1;
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({200, "Execute upgrade successfully."}));
    EXPECT_EQ(info()["Status"], "tobeactived");
    EXPECT_EQ(info()["Progress"], "100");
    EXPECT_EQ(info()["Message"], "Upgrade successfully.");
    // For components the log is a list of record texts, not the numbered object of a driver.
    EXPECT_EQ(info()["Log"], Json::array({"{'message': 'ok', 'progress': 100}"}));
}

TEST_F(InstallTest, FirmwareShellInstallsNothingAndStaysUpgrading) {
    // There is no installer in the package directory, and the run still succeeds. The status stays
    // "upgrading" even at 100, so it does not move on to "tobeactived" as a driver's does.
    auto u = engine("Firmware_Shell");
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({200, "Execute upgrade successfully."}));
    EXPECT_EQ(info()["Status"], "upgrading");
    EXPECT_EQ(info()["Progress"], "100");
    EXPECT_EQ(info()["Message"], "Upgrade successfully.");
}

// A component script that overruns its limit is stopped with what it
// started; the task ends in "error" and is never activated.
TEST_F(InstallTest, OverrunningComponentScriptIsStoppedAndItsTaskEnds) {
    auto u = engine("Software");
    u->setAttr("TimeOut", 1);  // limit 3 s
    u->setAttr("ActiveMethod", "OSRestart");
    const std::string pids = root_ + "/pids";
    // The script starts a child in the background and waits for it, so stopping only the shell
    // would leave `sleep` running. Both process ids are written by one `echo`, and a space in the
    // file shows that both are there.
    u->installFileList = {script("slow.sh", "sleep 60 & echo $$ $! > " + pids + "\nwait\nexit 0\n"),
                          script("next.sh", "touch " + root_ + "/next.ran\n")};
    u->packageNum = 2;
    Json result;
    long waits = clock->waits();
    std::thread worker([&] { result = u->execAndWatchInstall(); });
    ASSERT_TRUE(eventually([&] { return readFile(pids).find(' ') != std::string::npos; }));
    // 5 s is past the 3 s limit, so a single step of the clock is enough to cause the timeout.
    advanceWhenParked(waits, 5);
    worker.join();
    EXPECT_EQ(result, Json::array({400, "Upgrade timeout."}));
    EXPECT_EQ(info()["Status"], "error");
    EXPECT_EQ(info()["Message"], "Upgrade timeout.");
    EXPECT_FALSE(fs::exists(root_ + "/next.ran"));
    // The script and its child are gone.
    for (const auto& p : text::split(text::strip(readFile(pids)))) {
        pid_t pid = static_cast<pid_t>(std::stol(p));
        // Signal 0 delivers nothing and only tests whether the process exists. A killed process
        // can still be found until it has been reaped, so the check is repeated.
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "process " << pid << " still runs";
    }
    // The worker's end: no activation, the slot opens after the clear-up time.
    runAdvancing([&] { u->clearThreadProc(result, false); });
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    // `OSRestart` was set, so an activation would have left "reboot" in the record.
    EXPECT_EQ(restarts(), "");
}

// ---------------------------------------------------------------------------
// Activation and clear-up
// ---------------------------------------------------------------------------

TEST_F(InstallTest, ActivationByMethod) {
    struct Case {
        Json method;
        std::string state;     // after the activation
        std::string message;
        std::string restart;   // what the fakes recorded
    };
    std::vector<Case> cases = {
        {nullptr, "tobeactived", "Upgrade successfully.", ""},
        {"Immediately", "activing", "Active command send successfully.", ""},
        {"OSRestart", "activing", "Active command send successfully.", "reboot\n"},
        {"ServerRestart", "activing", "Active command send successfully.", "shutdown -r now\n"},
        {"Bogus", "error", "ActiveMethod:Bogus is not supported.", ""},
    };
    for (const auto& c : cases) {
        // Each case expects only its own restart command, so the record of the case before must
        // go.
        fs::remove(restartLog_);
        auto u = engine("Driver");
        u->setAttr("ActiveMethod", c.method);
        fs::create_directories(up.upgradePath);
        // This is how a successful installation leaves the task, and it is the starting point of
        // the activation.
        UpgradeStatus::setStatus("tobeactived", 0);
        UpgradeStatus::setProgressInfo(0, 100.0, "Upgrade successfully.", "Upgrade successfully.");
        // The state just before the clear-up, seen from the clear-up itself.
        std::string seenState, seenMessage;
        Json seenProgress;
        std::thread t([&] { u->clearThreadProc(Json::array({200, "Execute upgrade successfully."}), true); });
        // Let the activation and clear-up times pass, stopping before "done".
        for (int i = 0; i < 20000 && UpgradeStatus::getStatus(0) != "done"; ++i) {
            Json now = info();
            // Keeps the last state seen before "done". With a method set, "tobeactived" is only
            // the starting state and is skipped; without a method it is also the final state, so
            // there it has to be kept.
            if (now["Status"] != "done" && (now["Status"] != "tobeactived" || c.method.is_null())) {
                seenState = now["Status"].get<std::string>();
                seenMessage = now["Message"].is_string() ? now["Message"].get<std::string>() : "";
                seenProgress = now["Progress"];
            }
            clock->advance(1);
            // The clock moves one second at a time with a pause after each step, so the
            // short-lived state between activation and clear-up is sampled before it becomes
            // "done".
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.join();
        EXPECT_EQ(seenState, c.state) << text::pyStr(c.method);
        EXPECT_EQ(seenMessage, c.message) << text::pyStr(c.method);
        if (c.state == "activing") {
            EXPECT_EQ(seenProgress, "100");
        }
        EXPECT_EQ(restarts(), c.restart) << text::pyStr(c.method);
        EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
        EXPECT_FALSE(fs::exists(up.upgradePath));
    }
}

TEST_F(InstallTest, AsynchronousRestartWaitsForOtherTasksAndTaskIsCleared) {
    auto u = std::make_shared<TestUpgrade>();
    u->setAttr("ImageType", "Driver");
    u->setAttr("ActiveMethod", "OSRestart");
    // Applying also counts the task. With the Software task added by hand below, two are running,
    // which is the 2 in the message that takes the place of the restart.
    ASSERT_EQ(u->applyForTask("Driver"), Json::array({200, "Apply for task Successfully."}));
    const long long id = u->taskId();
    EXPECT_EQ(id / 1000, 2);
    EXPECT_EQ(u->prefixPath, root_ + "/log/tasks/" + std::to_string(id));
    ::Upgrade::setUpgTaskIncNum("Software", 1);  // another task is counted
    u->upgradePath = u->prefixPath + "/upgrade";
    fs::create_directories(u->upgradePath);
    Upload::registerWorker(id);
    UpgradeStatus::setStatus("tobeactived", id, u->task.get());
    runAdvancing([&] { u->clearThreadProc(Json::array({200, "ok"}), true); });
    EXPECT_EQ(UpgradeStatus::getStatus(id), "done");
    EXPECT_EQ(info(id)["Message"],
              "2 AsynchronousUpdate tasks are running, try to active through EffectiveUpdate URI later.");
    EXPECT_EQ(u->task->getField("Severity"), "Warning");
    EXPECT_EQ(restarts(), "");
    // The clear-up: directory, counter, task record.
    EXPECT_FALSE(fs::exists(u->upgradePath));
    // Only the task's own count is taken back: 2 goes down to 1, and the remaining one is the
    // Software task.
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 1);
    EXPECT_EQ(::Upgrade::getDrvTaskNum(), 0);
    EXPECT_TRUE(u->task->getField("EndTime").is_string());
    EXPECT_EQ(u->task->getField("TaskState"), "done");
    ::Upgrade::setUpgTaskIncNum("Software", -1);
}

TEST_F(InstallTest, FailedWorkerWithoutWatcherRecordsItsFailure) {
    // `clearThreadProc` is called without an installation before it, so no watcher has recorded
    // anything. The failure text itself must then become both message and log, and the progress
    // stays null.
    auto u = engine("Driver");
    u->setAttr("ActiveMethod", "Immediately");
    std::string seen, seenLog;
    // The thread runs without `runAdvancing` because the "error" state has to be looked at while
    // the clock stands still. The loop below moves it on afterwards.
    std::thread t([&] { u->clearThreadProc(Json::array({400, "Check upgrade files failed."}), false); });
    ASSERT_TRUE(eventually([&] { return UpgradeStatus::getStatus(0) == "error"; }));
    EXPECT_EQ(info()["Message"], "Check upgrade files failed.");
    EXPECT_EQ(info()["Log"], "Check upgrade files failed.");
    EXPECT_TRUE(info()["Progress"].is_null());
    while (UpgradeStatus::getStatus(0) != "done") {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
    EXPECT_EQ(restarts(), "");
}

TEST_F(InstallTest, SoftwareClearUpRemovesItsComponentNames) {
    auto u = std::make_shared<TestUpgrade>();
    u->setAttr("ImageType", "Software");
    u->setAttr("AllowStop", true);
    ASSERT_EQ(u->applyForTask("Software")[0], 200);
    u->setAttr("Name", Json::array({"nic", "raid"}));
    ::Upgrade::upgTaskCollDict()["Software"]["Name"] = Json::array({"nic", "raid", "nic", "gpu"});
    // The stop hook of a task that allows a stop answers the refusal.
    Task stopper;
    // The stop request names its task by the text form of the id and reaches the hook through the
    // general task interface, from a `Task` object that is not the one being stopped.
    CallArgs stop;
    stop.data = Json{{"TaskId", u->task->getTaskIdText()}};
    EXPECT_EQ(stopper.postRequest(stop), Json::array({400, "Stopping upgrade is not supported."}));
    u->clearUpgData();
    // The list holds one entry for each task that installs a component. The clear-up takes out one
    // "nic" and one "raid", so the second "nic", which belongs to another task, stays.
    EXPECT_EQ(::Upgrade::upgTaskCollDict()["Software"]["Name"], Json::array({"nic", "gpu"}));
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);

    TestUpgrade olvu;
    // The agent's own package has the fixed id 1001 here, and its count is what `isOlvuUpgrading`
    // reports, so it must drop again with the clear-up.
    olvu.setAttr("ImageType", "Olvu");
    ASSERT_EQ(olvu.applyForTask("Olvu")[0], 200);
    EXPECT_EQ(olvu.taskId(), 1001);
    EXPECT_TRUE(::Upgrade::isOlvuUpgrading());
    olvu.clearUpgData();
    EXPECT_FALSE(::Upgrade::isOlvuUpgrading());
}

// ---------------------------------------------------------------------------
// The agent's own package
// ---------------------------------------------------------------------------

class OlvuPackageTest : public InstallTest {
protected:
    // An unpacked agent package whose installer runs `body`.
    void package(const std::string& body, bool withConfig = true) {
        // The installer is expected one level down, in a directory of its own inside the package
        // directory. `config/Olvu.ini` marks it as an agent package; without that file the engine
        // refuses the image and runs nothing.
        const std::string dir = up.upgradePath + "/Olvu2.0";
        fs::create_directories(dir + "/config");
        if (withConfig) writeFile(dir + "/config/Olvu.ini", "[Olvu_System]\n");
        writeScript(dir + "/install.sh", body);
    }
    // The file lies outside the package directory, so it has to be removed separately from the
    // package.
    std::string resultFile() const { return root_ + "/log/OlvuUpgradeLog"; }
};

TEST_F(OlvuPackageTest, ResultFileDecidesTheOutcome) {
    struct Case {
        std::string written;  // by the installer ("" writes nothing)
        Json result;
        std::string state;
        Json log;
    };
    // The text of the result file decides, not the exit code. On a failure the first line becomes
    // the result and the second line the log; with no file at all, the general failure text serves
    // as both.
    std::vector<Case> cases = {
        {"Olvu upgraded successfully", Json::array({200, "Execute upgrade successfully."}), "finished",
         "Olvu upgraded successfully"},
        {"The same version of Olvu is already installed", Json::array({200, "Execute upgrade successfully."}),
         "finished", "The same version of Olvu is already installed"},
        {"Olvu upgraded failed\nYou need to reboot the OS for the previous operation to take effect before upgrade",
         Json::array({400, "Olvu upgraded failed"}), "error",
         "You need to reboot the OS for the previous operation to take effect before upgrade"},
        {"", Json::array({400, "Olvu upgraded failed"}), "error", "Olvu upgraded failed"},
    };
    for (const auto& c : cases) {
        fs::remove(resultFile());
        auto u = engine("Olvu");
        // Checks that the installer is called with `-u`. When nothing is written, this line is the
        // whole script and it ends with 0, yet the outcome must still be a failure.
        std::string body = "[ \"$1\" = -u ] || exit 9\n";
        if (!c.written.empty()) body += "printf '%s\\n' '" + c.written + "' > " + resultFile() + "\n";
        package(body);
        Json result;
        runAdvancing([&] { result = u->execAndWatchInstall(); });
        EXPECT_EQ(result, c.result) << c.written;
        EXPECT_EQ(info()["Status"], c.state) << c.written;
        EXPECT_EQ(info()["Log"], c.log) << c.written;
        EXPECT_FALSE(::Upgrade::hasWatchThread(0));  // no watcher thread for the agent's package
        Upload::unregisterWorker(0);
    }
    // Not an agent package.
    auto u = engine("Olvu");
    // `package` does not delete what an earlier call wrote, so the `Olvu.ini` of the last case has
    // to be removed first.
    fs::remove_all(up.upgradePath + "/Olvu2.0");
    package("touch " + root_ + "/ran\n", false);
    EXPECT_EQ(u->execAndWatchInstall(), Json::array({400, "Image file is not Olvu."}));
    EXPECT_FALSE(fs::exists(root_ + "/ran"));
}

// The service user made "log/tmp" (or the update workspace) before the
// update: root neither uses that workspace nor runs the installer found in
// it, and says why.
TEST_F(OlvuPackageTest, WorkspaceMadeBySomeoneElseIsRefusedAndItsInstallerNeverRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    struct Case {
        std::string dir;  // relative to the install root
        std::string reason;
    };
    const std::vector<Case> cases{
        {"log/tmp", "owned by uid 65534"},
        {"log/tmp/upgrade", "owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // Built anew for each case, so that the owner set in the case before does not carry over.
        fs::remove_all(root_ + "/log/tmp");
        fs::create_directories(up.upgradePath);
        package("touch " + root_ + "/ran\necho 'Olvu upgraded successfully' > " + resultFile() + "\n");
        // Changed only after the package is in place, so just this one directory has another
        // owner. The installer would report success if it ran, so a 400 cannot come from the
        // package itself.
        ASSERT_EQ(::chown((root_ + "/" + c.dir).c_str(), 65534, 65534), 0);
        auto capture = LogCapture::onCommonLogger();
        auto u = engine("Olvu");
        Json result;
        runAdvancing([&] { result = u->execAndWatchInstall(); });
        EXPECT_EQ(result[0], 400) << result;
        EXPECT_FALSE(fs::exists(root_ + "/ran"));
        // The message names the directory with the wrong owner, which in the first case is the
        // parent and not the workspace.
        EXPECT_TRUE(capture->has("The directory " + root_ + "/" + c.dir + " is not a root-only directory (" +
                                 c.reason + "): refused."));
        // The workspace is not made there either.
        EXPECT_FALSE(::Upgrade::makeUpgradeDir(up.upgradePath + "/new"));
        Logger::resetForTest();
        Upload::unregisterWorker(0);
    }
    fs::remove_all(root_ + "/log/tmp");
}

TEST_F(OlvuPackageTest, SuccessIsNeverActivated) {
    auto u = engine("Olvu");
    u->setAttr("ActiveMethod", "OSRestart");
    package("echo 'Olvu upgraded successfully' > " + resultFile() + "\n");
    Json result;
    runAdvancing([&] { result = u->execAndWatchInstall(); });
    ASSERT_EQ(result[0], 200);
    // Activation is asked for with `true` and a restart method is set, and still nothing may be
    // restarted: an agent package ends as "finished", not as "tobeactived".
    runAdvancing([&] { u->clearThreadProc(result, true); });
    EXPECT_EQ(restarts(), "");
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_FALSE(fs::exists(resultFile()));  // cleared with the package files
}

TEST_F(OlvuPackageTest, RunningInstallerIsFoundByItsCommandLine) {
    // The space in the path checks that the search copes with an argument that contains one. The
    // first lookup must fail, so that the later match can only come from the process started here.
    const std::string path = root_ + "/bin dir/holder.sh";
    writeScript(path, "while :; do sleep 0.05; done\n");
    EXPECT_FALSE(::Upgrade::getProcessByCmdLine(path));
    CommandManage::StreamChild child = CommandManage::spawnStreaming({path});
    EXPECT_TRUE(eventually([&] { return ::Upgrade::getProcessByCmdLine(path); }));
    ::kill(child.pid, SIGKILL);
    CommandManage::killStreamChild(child.pid);
    ::close(child.outFd);
}

TEST_F(OlvuPackageTest, StartUpReadsTheResultOfThePreviousRun) {
    writeFile(resultFile(), "Olvu upgraded failed\n"
                            "You need to reboot the OS for the previous operation to take effect before upgrade\n");
    fs::create_directories(root_ + "/log/tmp/upgrade/x");
    Json r = LibAdapter::libRequestInterface("Upgrade", "START", nullptr);
    EXPECT_EQ(r["status"], 200) << r.dump();
    const std::string detail = "You need to reboot the OS for the previous operation to take effect before upgrade";
    // The start-up work runs in another thread, so the results are only read once its task 1001
    // has ended.
    ASSERT_TRUE(eventually([] { return UpgradeStatus::getStatus(1001) == "done"; }));
    for (long long id : {0LL, 1001LL}) {
        EXPECT_EQ(info(id)["Message"], "Olvu upgraded failed") << id;
        EXPECT_EQ(info(id)["Log"], detail) << id;
        EXPECT_EQ(info(id)["Type"], "Olvu") << id;
    }
    // Both records carry the same result, but they end at different times: 1001 is "done" at once,
    // while task 0 still shows "error" because the clock has not moved.
    EXPECT_EQ(UpgradeStatus::getStatus(0), "error");
    std::shared_ptr<Task> t = Task::getTaskById("1001");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getField("Message"), "Olvu upgraded failed");
    EXPECT_FALSE(fs::exists(resultFile()));
    EXPECT_FALSE(fs::exists(root_ + "/log/tmp/upgrade"));
    EXPECT_EQ(::Upgrade::getUpgTaskNum(), 0);
    // Task 0 keeps its result for the clear-up time.
    while (!::Upgrade::waitWorkerIdle(0.001)) clock->advance(1);
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
}

TEST_F(OlvuPackageTest, StartUpWithoutResultClearsTaskZero) {
    fs::create_directories(root_ + "/log/tmp/upgrade/x");
    UpgradeStatus::setStatus("error", 0);
    EXPECT_EQ(LibAdapter::libRequestInterface("Upgrade", "START", nullptr)["status"], 200);
    // The clock is not advanced here, so with no result to show the clear-up must finish without
    // waiting out its window.
    ASSERT_TRUE(::Upgrade::waitWorkerIdle(20));
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_FALSE(fs::exists(root_ + "/log/tmp/upgrade"));
    EXPECT_FALSE(Task::getTaskById("1001"));
    EXPECT_EQ(LibAdapter::libRequestInterface("Upgrade", "STOP", nullptr)["status"], 200);
}

TEST_F(InstallTest, StopQuery) {
    struct Case {
        std::string state;
        std::string type;
        int tasks;
        bool olvuCounted;
        bool allow;
    };
    // While the slot is uploading or upgrading, the slot decides: an agent package may be stopped
    // even with two other tasks counted, a driver being installed may not. With the slot at rest
    // the counters decide: one agent task allows a stop, one driver task does not, and an agent
    // task together with a driver task does not either.
    std::vector<Case> cases = {
        {"upgrading", "Olvu", 2, false, true},  {"upgrading", "Driver", 0, false, false},
        {"uploading", "Driver", 0, false, true}, {"done", "", 1, true, true},
        {"done", "", 1, false, false},           {"error", "", 2, true, false},
    };
    for (const auto& c : cases) {
        UpgradeStatus::setStatus(c.state, 0);
        UpgradeStatus::setObjectAndType(nullptr, c.type, 0);
        // The first counted task is the agent's when `olvuCounted` is set, the others are drivers.
        // The loop at the end takes them back by the same rule, so the next case starts from zero.
        for (int i = 0; i < c.tasks; ++i) ::Upgrade::setUpgTaskIncNum(i == 0 && c.olvuCounted ? "Olvu" : "Driver", 1);
        Json viaEngine = LibAdapter::libRESTfulGetInterface("Upgrade", false, {}, "isUpgAllowStop");
        EXPECT_EQ(viaEngine, Json::array({200, c.allow})) << c.state << " " << c.type << " " << c.tasks;
        for (int i = 0; i < c.tasks; ++i) ::Upgrade::setUpgTaskIncNum(i == 0 && c.olvuCounted ? "Olvu" : "Driver", -1);
    }
}
