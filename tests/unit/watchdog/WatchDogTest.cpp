// The software watchdog: parameter checks, the entity tag, the PATCH state
// machine, the feed thread on its interval, the device checks, service start
// and stop, and the mended failure answers. The device is the recording fake.
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "lib/Linux/watchDog/WatchDog.h"
#include "lib/common/host/HostPath.h"
#include "tests/support/TestFiles.h"
#include "lib/common/thread/ThreadStart.h"
#include "tests/unit/watchdog/WatchDogSupport.h"

using namespace wdtest;

namespace {

class watchDog : public WatchDogFixture {};

std::vector<std::string> armCalls(const std::string& dev, long long timeOut) {
    return {"open " + dev, "SETOPTIONS 2", "SETTIMEOUT " + std::to_string(timeOut), "KEEPALIVE", "close"};
}

std::vector<std::string> disarmCalls(const std::string& dev) {
    return {"open " + dev, "SETOPTIONS 1", "close"};
}

}  // namespace

TEST_F(watchDog, InitialStateAndItsEntityTag) {
    Json info = get();
    EXPECT_EQ(text::jsonDumps(info), R"({"Enable": false, "TimeOut": 900, "FeedTime": 180, "ETag": "64c35d8ed51db65f"})");
    EXPECT_EQ(WatchDog::etagOf(true, 3, 10), CommonMethods::generateETag(Json("True310")));
}

TEST_F(watchDog, ParameterChecksInOrder) {
    struct Case {
        Json body;
        std::string message;
    };
    const std::vector<Case> cases{
        {nullptr, "Request data is None."},
        {Json{{"Enable", true}, {"TimeOut", 900}, {"FeedTime", 180}, {"Extra", 1}}, "Invalid parameter: Extra."},
        {Json{{"Enable", true}, {"TimeOut", 900}}, "Invalid parameter, need 3 parameters at least."},
        {Json::array({1, 2, 3}), "Invalid parameter"},
        {body("yes", 900, 180), "The parameter of Enable is invalid"},
        {body(true, 0, 0), "TimeOut is invalid"},
        {body(true, 900.5, 180), "TimeOut is invalid"},
        {body(true, "900", 180), "TimeOut is invalid"},
        {body(true, 65536, 180), "TimeOut is invalid"},
        {body(true, 900, -1), "FeedTime is invalid"},
        {body(true, 900, true), "FeedTime is invalid"},
        {body(true, 180, 180), "Timeout must be greater than FeedTime"},
    };
    for (const auto& c : cases) {
        Json r = patch(c.body);
        EXPECT_EQ(r, Json::array({400, c.message})) << c.body;
    }
    // A refused request initialises nothing: no If-Match is asked for yet.
    EXPECT_FALSE(WatchDogResource::getWatchdogInitStatus());
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(watchDog, FirstEnablingPatchArmsTheDeviceAndFeedsItOnItsInterval) {
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), armCalls(devPath(), 10));
    EXPECT_TRUE(WatchDogResource::getWatchdogInitStatus());
    EXPECT_TRUE(WatchDogResource::getFeedThreadStatus());
    // The first request of the process is stored like any other: the next
    // start arms the watchdog again.
    EXPECT_EQ(confFile(), R"({"Enable": true, "TimeOut": 10, "FeedTime": 3})");
    EXPECT_EQ(calls("lsmod"), "lsmod\n");
    EXPECT_EQ(calls("modprobe"), "");

    // FeedTime one-second waits between two feeds.
    for (long n = 1; n <= 3; ++n) {
        parkedAt(n);
        EXPECT_EQ(log->count("KEEPALIVE"), 1u) << n;
        manual->advance(1.0);
    }
    parkedAt(4);
    EXPECT_EQ(log->count("KEEPALIVE"), 2u);
    EXPECT_EQ(log->count("SETTIMEOUT 10"), 1u);
    // Every feed closes the device without the magic character.
    EXPECT_EQ(log->count("close"), 2u);
    EXPECT_EQ(log->count("MAGIC"), 0u);
}

TEST_F(watchDog, AFeedThreadThatCannotStartIsAnErrorAndNotMarkedRunning) {
    ASSERT_EQ(patch(body(false, 30, 5)), Json::array({200, "OK"}));
    const std::string stored = confFile();
    const Json before = get();
    threads::failCreationsForTest(-1);
    Json r = patch(body(true, 10, 3), currentETag());
    threads::failCreationsForTest(0);
    EXPECT_EQ(r, Json::array({400, "Internal error"}));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
    // Taken back: the next start does not arm what was refused.
    EXPECT_EQ(confFile(), stored);
    EXPECT_EQ(get(), before);
    EXPECT_TRUE(log->calls().empty());
}

// A change that cannot be written is refused before anything else changes.
TEST_F(watchDog, AChangeThatCannotBeStoredChangesNothing) {
    std::filesystem::create_directories(install / WatchDogConf::CONF_FILE / "in-the-way");  // also for root
    const Json before = get();
    for (const Json& b : {body(true, 10, 3), body(false, 30, 5)}) {
        EXPECT_EQ(patch(b, currentETag()), Json::array({400, "Internal error"})) << b;
        EXPECT_EQ(get(), before) << b;
        EXPECT_FALSE(WatchDogResource::getFeedThreadStatus()) << b;
    }
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(watchDog, IfMatchIsComparedWithTheCurrentSettingsOnceInitialised) {
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    const std::string etag = currentETag();
    EXPECT_EQ(etag, WatchDog::etagOf(true, 3, 10));
    EXPECT_EQ(patch(body(true, 20, 5)), Json::array({400, "If-Match value invalid"}));
    EXPECT_EQ(patch(body(true, 20, 5), WatchDog::etagOf(true, 5, 20)), Json::array({400, "If-Match value Invalid"}));

    log->clear();
    EXPECT_EQ(patch(body(true, 20, 5), etag), Json::array({200, "OK"}));
    // The running thread applies the change; the request is stored as sent.
    EXPECT_EQ(log->calls(), armCalls(devPath(), 20));
    EXPECT_EQ(confFile(), R"({"Enable": true, "TimeOut": 20, "FeedTime": 5})");
    EXPECT_EQ(currentETag(), WatchDog::etagOf(true, 5, 20));

    // The same enabling request again touches neither device nor file.
    log->clear();
    std::filesystem::remove(install / WatchDogConf::CONF_FILE);
    EXPECT_EQ(patch(body(true, 20, 5), currentETag()), Json::array({200, "OK"}));
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(confFile(), "");
}

TEST_F(watchDog, AGivenTagIsComparedBeforeTheFirstInitialisationToo) {
    // The first request after a start: its tag is that of the initial settings.
    EXPECT_EQ(patch(body(true, 10, 3), "bogus"), Json::array({400, "If-Match value Invalid"}));
    EXPECT_EQ(patch(body(true, 10, 3), 7), Json::array({400, "If-Match value invalid"}));
    EXPECT_FALSE(WatchDogResource::getWatchdogInitStatus());
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(patch(body(true, 10, 3), "64c35d8ed51db65f"), Json::array({200, "OK"}));
    EXPECT_EQ(currentETag(), WatchDog::etagOf(true, 3, 10));
}

TEST_F(watchDog, OfConcurrentPatchesWithOneTagExactlyOneChangesTheSettings) {
    ASSERT_EQ(patch(body(false, 900, 180)), Json::array({200, "OK"}));  // initialises
    const std::string etag = currentETag();
    constexpr int n = 100;
    std::vector<Json> answers(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i)
        workers.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            answers[i] = patch(body(false, 1000 + i, 5), etag);
        });
    for (auto& t : workers) t.join();
    int accepted = 0;
    for (const auto& a : answers) {
        if (a == Json::array({200, "OK"}))
            ++accepted;
        else
            EXPECT_EQ(a, Json::array({400, "If-Match value Invalid"}));
    }
    EXPECT_EQ(accepted, 1);
    // The file holds the settings that are current.
    const Json cur = get();
    EXPECT_EQ(confFile(), text::jsonDumps(body(false, cur["TimeOut"], 5)));
}

TEST_F(watchDog, DisablingPatchDisarmsTheDevice) {
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    parkedAt(1);
    log->clear();
    EXPECT_EQ(patch(body(false, 10, 3), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), disarmCalls(devPath()));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
    EXPECT_EQ(confFile(), R"({"Enable": false, "TimeOut": 10, "FeedTime": 3})");
    EXPECT_EQ(get()["Enable"], false);
}

TEST_F(watchDog, DisablingIsNotHeldBackByTheDeviceCheck) {
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    parkedAt(1);
    // A second watchdog appears and softdog is no longer listed.
    host->write("/dev/watchdog0", "");
    host->write("/dev/watchdog1", "");
    tool("lsmod", "exit 1\n");
    EXPECT_EQ(patch(body(true, 12, 3), currentETag()),
              Json::array({400, "Failed to set watchdog configure because /dev/watchdog was not created by softdog."}));
    log->clear();
    EXPECT_EQ(patch(body(false, 10, 3), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), disarmCalls(devPath()));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
}

TEST_F(watchDog, FailedDisarmingIsReported) {
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    parkedAt(1);
    log->failWith("open", ENOENT);
    EXPECT_EQ(patch(body(false, 10, 3), currentETag()), Json::array({400, "Failed to disable watchdog"}));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
}

TEST_F(watchDog, RefusedOptionsCallFallsBackToTheMagicCharacter) {
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    parkedAt(1);
    log->clear();
    log->failWith("SETOPTIONS 1", ENOTTY);
    EXPECT_EQ(patch(body(false, 10, 3), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"open " + devPath(), "SETOPTIONS 1", "MAGIC", "close"}));
}

TEST_F(watchDog, TimeOutRefusedByTheDriverIsAFailure) {
    log->failWith("SETTIMEOUT", EINVAL);
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({400, "Failed to set watchdog timeout"}));
    // The thread ended and disarmed the device on its way out.
    EXPECT_TRUE(eventually([&] { return log->count("SETOPTIONS 1") == 1; }));
    EXPECT_EQ(log->count("KEEPALIVE"), 0u);
    EXPECT_TRUE(eventually([] { return !WatchDogResource::getFeedThreadStatus(); }));
    // The next accepted request starts a new thread.
    log->failWith("SETTIMEOUT", 0);
    EXPECT_EQ(patch(body(true, 10, 3), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(log->count("KEEPALIVE"), 1u);
}

TEST_F(watchDog, NonZeroTimeOutResultIsAFailureToo) {
    log->answer("SETTIMEOUT", 1);
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({400, "Failed to set watchdog timeout"}));
    log->answer("SETTIMEOUT", 0);
    log->answer("KEEPALIVE", 1);
    EXPECT_EQ(patch(body(true, 10, 3), currentETag()), Json::array({400, "Failed to feed watchdog"}));
}

TEST_F(watchDog, DeviceChecks) {
    // Without the device node softdog is loaded and nothing else is tested.
    host->remove("/dev/watchdog");
    tool("lsmod", "echo lsmod >> \"$0.calls\"\nexit 1\n");
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    EXPECT_EQ(calls("modprobe"), "softdog\n");
    EXPECT_EQ(calls("lsmod"), "");
    WatchDogResource::resetForTest();

    tool("modprobe", "exit 1\n");
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({400, "Failed to load module softdog"}));
    WatchDogResource::resetForTest();

    // Three nodes beginning with /dev/watchdog: a hardware watchdog beside softdog.
    log->clear();
    host->write("/dev/watchdog", "");
    host->write("/dev/watchdog0", "");
    host->write("/dev/watchdog1", "");
    tool("lsmod", "echo softdog\n");
    EXPECT_EQ(patch(body(true, 10, 3)),
              Json::array({400, "Failed to set watchdog configure because there are multiple watchdog devices that "
                                "may cause conflicts."}));
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(watchDog, DisabledStatesChangeNoDevice) {
    // The times that are stored answer OK and write nothing.
    const std::string shipped = R"({"Enable": false, "TimeOut": 900, "FeedTime": 180})";
    installFile(WatchDogConf::CONF_FILE, shipped);
    const auto storedAt = fs::last_write_time(install / WatchDogConf::CONF_FILE);
    EXPECT_EQ(patch(body(false, 900, 180)), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), shipped);
    EXPECT_EQ(fs::last_write_time(install / WatchDogConf::CONF_FILE), storedAt);
    EXPECT_TRUE(WatchDogResource::getWatchdogInitStatus());
    // Nothing stored: what is answered is stored.
    fs::remove(install / WatchDogConf::CONF_FILE);
    EXPECT_EQ(patch(body(false, 900, 180), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), shipped);
    // Other times are stored and taken, the first request of the process
    // included.
    WatchDogResource::resetForTest();
    EXPECT_EQ(patch(body(false, 30, 5)), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), R"({"Enable": false, "TimeOut": 30, "FeedTime": 5})");
    EXPECT_EQ(get()["TimeOut"], 30);
    EXPECT_EQ(patch(body(false, 60, 5), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), R"({"Enable": false, "TimeOut": 60, "FeedTime": 5})");
    EXPECT_TRUE(log->calls().empty());
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
}

// A file that would arm the watchdog at the next start while it is disarmed
// now (its start failed): a disabling request with the same times rewrites it.
TEST_F(watchDog, DisablingRewritesAFileThatWouldArmTheNextStart) {
    installFile(WatchDogConf::CONF_FILE, R"({"Enable": true, "TimeOut": 900, "FeedTime": 180})");
    tool("lsmod", "exit 1\n");
    ASSERT_EQ(WatchDog().startRequest(CallArgs{})[0], 400);
    EXPECT_EQ(patch(body(false, 900, 180), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), R"({"Enable": false, "TimeOut": 900, "FeedTime": 180})");
}

// A disarmed watchdog with stored times across a restart: the start takes
// them, so GET answers them and a PATCH is checked against their tag and
// compared with them, not with the built-in 900/180.
TEST_F(watchDog, DisarmedWatchdogKeepsItsStoredTimesAcrossARestart) {
    const std::string stored = R"({"Enable": false, "TimeOut": 389, "FeedTime": 55})";
    installFile(WatchDogConf::CONF_FILE, stored);
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({200, "No need to start feed thread."}));
    Json shown = get();
    EXPECT_EQ(shown["Enable"], false);
    EXPECT_EQ(shown["TimeOut"], 389);
    EXPECT_EQ(shown["FeedTime"], 55);
    EXPECT_EQ(shown["ETag"], WatchDog::etagOf(false, 55, 389));
    // The tag of the built-in times is stale.
    EXPECT_EQ(patch(body(false, 900, 180), WatchDog::etagOf(false, 180, 900)),
              Json::array({400, "If-Match value Invalid"}));
    // What GET shows, sent back, changes nothing.
    EXPECT_EQ(patch(body(false, 389, 55), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), stored);
    // The built-in times are a change: stored and answered.
    EXPECT_EQ(patch(body(false, 900, 180), currentETag()), Json::array({200, "OK"}));
    EXPECT_EQ(confFile(), R"({"Enable": false, "TimeOut": 900, "FeedTime": 180})");
    EXPECT_EQ(get()["TimeOut"], 900);

    // The next process answers what the last PATCH stored.
    WatchDogResource::resetForTest();
    installFile(WatchDogConf::CONF_FILE, stored);
    ASSERT_EQ(WatchDog().startRequest(CallArgs{})[0], 200);
    EXPECT_EQ(patch(body(false, 900, 180), currentETag()), Json::array({200, "OK"}));
    WatchDogResource::resetForTest();
    ASSERT_EQ(WatchDog().startRequest(CallArgs{})[0], 200);
    EXPECT_EQ(get()["TimeOut"], 900);
    EXPECT_EQ(get()["FeedTime"], 180);
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(watchDog, ServiceStopDisarmsAndTheNextStartArmsAgain) {
    installFile(WatchDogConf::CONF_FILE, R"({"Enable": true, "TimeOut": 10, "FeedTime": 3})");
    WatchDog w;
    EXPECT_EQ(w.startRequest(CallArgs{}), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), armCalls(devPath(), 10));
    parkedAt(1);

    log->clear();
    EXPECT_TRUE(WatchDog().stopRequest(CallArgs{}).is_null());
    EXPECT_EQ(log->calls(), disarmCalls(devPath()));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
    EXPECT_EQ(confFile(), R"({"Enable": true, "TimeOut": 10, "FeedTime": 3})");
    // A second stop has nothing to do.
    log->clear();
    EXPECT_TRUE(WatchDog().stopRequest(CallArgs{}).is_null());
    EXPECT_TRUE(log->calls().empty());

    // The next start in the same process has been initialised already: it
    // carries no If-Match value.
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({400, "If-Match value invalid"}));
    // In a new process it arms the device again.
    WatchDogResource::resetForTest();
    log->clear();
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({200, "OK"}));
    EXPECT_EQ(log->calls(), armCalls(devPath(), 10));
}

TEST_F(watchDog, ServiceStopWithoutThreadStillDisarms) {
    log->failWith("SETTIMEOUT", EINVAL);
    ASSERT_EQ(patch(body(true, 10, 3)), Json::array({400, "Failed to set watchdog timeout"}));
    // The ended thread's own disarming is done.
    ASSERT_TRUE(eventually([&] { return log->count("close") == 2; }));
    log->clear();
    EXPECT_TRUE(WatchDog().stopRequest(CallArgs{}).is_null());
    EXPECT_EQ(log->calls(), disarmCalls(devPath()));
}

TEST_F(watchDog, ServiceStartWithUnusableFile) {
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({400, "Internal error"}));
    installFile(WatchDogConf::CONF_FILE, R"({"Enable": true, "TimeOut": 10})");
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({400, "Internal error"}));
    installFile(WatchDogConf::CONF_FILE, "{not json");
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({400, "Internal error"}));
    // Disarmed with times that no PATCH would take: refused, nothing taken.
    installFile(WatchDogConf::CONF_FILE, R"({"Enable": false, "TimeOut": 0, "FeedTime": 3})");
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({400, "TimeOut is invalid"}));
    EXPECT_EQ(get()["TimeOut"], 900);
    installFile(WatchDogConf::CONF_FILE, R"({"Enable": false, "TimeOut": 10, "FeedTime": 3})");
    EXPECT_EQ(WatchDog().startRequest(CallArgs{}), Json::array({200, "No need to start feed thread."}));
    EXPECT_EQ(get()["TimeOut"], 10);
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(watchDog, ShippedSettingsFileLeavesTheWatchdogOff) {
    std::ifstream in(std::string(OLVU_SOURCE_DIR) + "/lib/Linux/config/WatchDog.ini");
    std::stringstream ss;
    ss << in.rdbuf();
    auto shipped = text::jsonLoads(ss.str());
    ASSERT_TRUE(shipped);
    EXPECT_EQ(*shipped, body(false, 900, 180));
}

// The Linux device layer on a stand-in node (a regular file) records the
// requests; anything but a device or a file is refused.
TEST_F(watchDog, LinuxDeviceLayerOnAStandInNode) {
    Linux::WatchDogDevice dev;
    dev.open(devPath());
    EXPECT_EQ(dev.setOptions(WatchDogDevice::WDIOS_ENABLECARD), 0);
    EXPECT_EQ(dev.setTimeout(900), 0);
    EXPECT_EQ(dev.keepAlive(), 0);
    dev.writeMagic();
    dev.close();
    EXPECT_FALSE(dev.isOpen());
    std::ifstream in(devPath());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "WDIOC_SETOPTIONS 2\nWDIOC_SETTIMEOUT 900\nWDIOC_KEEPALIVE\nMAGIC V\n");

    std::filesystem::create_directories(host->real("/dev/watchdog9"));
    try {
        dev.open(host->real("/dev/watchdog9").string());
        FAIL() << "a directory was opened";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), 0);
    }
    EXPECT_THROW(dev.open(host->real("/dev/absent").string()), std::system_error);
    EXPECT_THROW(dev.keepAlive(), std::system_error);
}

// On a real host (no fake host root) a regular file at the device path is
// not a watchdog: arming it must fail rather than report a protection that
// does not exist. Outside the fake root it is refused as well.
TEST_F(watchDog, RegularFileIsAStandInOnlyUnderAFakeHostRoot) {
    const std::string fakeRoot = HostPath::root();
    Linux::WatchDogDevice dev;
    struct Case {
        const char* what;
        std::string root;
        std::string path;
    } cases[] = {
        {"real host", "/", devPath()},
        {"outside the fake root", fakeRoot, ::testing::TempDir() + "olvu-watchdog-outside"},
        {"climbing out of the fake root", fakeRoot, fakeRoot + "/dev/../../olvu-watchdog-outside"},
    };
    writeFile(::testing::TempDir() + "olvu-watchdog-outside", "");
    for (const auto& c : cases) {
        HostPath::setRoot(c.root);
        try {
            dev.open(c.path);
            FAIL() << c.what << ": a regular file was taken for a watchdog";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENODEV) << c.what;
        }
        EXPECT_FALSE(dev.isOpen()) << c.what;
    }
    HostPath::setRoot(fakeRoot);
    std::filesystem::remove(::testing::TempDir() + "olvu-watchdog-outside");
    dev.open(devPath());
    EXPECT_TRUE(dev.isOpen());
}

// The stand-in tools of sim/tools act on the host tree named by
// OLVU_HOST_ROOT: modprobe makes the node, lsmod then lists softdog.
TEST_F(watchDog, StandInModprobeAndLsmod) {
    std::filesystem::remove(install / "tools/modprobe");
    std::filesystem::remove(install / "tools/lsmod");
    host->remove("/dev/watchdog");
    const std::string sim = std::string(OLVU_SOURCE_DIR) + "/sim/tools";
    setenv("PATH", (sim + ":" + oldPath).c_str(), 1);
    setenv("OLVU_HOST_ROOT", host->root().c_str(), 1);
    CommandManage::resetForTest();
    EXPECT_EQ(CommandManage::execCommand({"lsmod"}, {"grep", "softdog"})[0], 1);
    EXPECT_EQ(patch(body(true, 10, 3)), Json::array({200, "OK"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(host->real("/dev/watchdog")));
    EXPECT_EQ(CommandManage::execCommand({"lsmod"}, {"grep", "softdog"})[0], 0);
    // Without a host tree they refuse to act.
    unsetenv("OLVU_HOST_ROOT");
    CommandManage::resetForTest();
    EXPECT_NE(CommandManage::execCommand({"modprobe", "softdog"})[0], 0);
}
