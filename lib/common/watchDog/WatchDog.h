#pragma once
// Model "watchDog": the host's software watchdog. While it is enabled a feed
// thread keeps the kernel's watchdog device alive, so that the host is reset
// when the agent stops feeding it for longer than TimeOut seconds. The three
// settings Enable, TimeOut and FeedTime live in lib/Linux/config/WatchDog.ini,
// are applied by the service start, changed by PATCH with an entity tag, and
// the device is disarmed by the service stop.
//
// The device is reached through WatchDogDevice, which tests replace with a
// recording fake (setDeviceFactory); its path goes through the host-path
// resolver.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/time/Clock.h"

// The kernel's watchdog interface. Every call throws std::system_error when
// the system refuses it; otherwise it returns the call's result (0 for
// success).
class WatchDogDevice {
public:
    // Requests and option values of the Linux watchdog interface.
    static constexpr unsigned long WDIOC_SETOPTIONS = 0x80045704UL;
    static constexpr unsigned long WDIOC_KEEPALIVE = 0x80045705UL;
    static constexpr unsigned long WDIOC_SETTIMEOUT = 0xC0045706UL;
    static constexpr int WDIOS_DISABLECARD = 1;
    static constexpr int WDIOS_ENABLECARD = 2;

    virtual ~WatchDogDevice() = default;
    // Opens the device for writing.
    virtual void open(const std::string& path) = 0;
    virtual int setOptions(int32_t option) = 0;
    virtual int setTimeout(int32_t seconds) = 0;
    virtual int keepAlive() = 0;
    // Writes the magic character that stops the watchdog at close.
    virtual void writeMagic() = 0;
    // Closes the device (the handle is dropped even when this throws).
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

using WatchDogDeviceFactory = std::function<std::unique_ptr<WatchDogDevice>()>;

// The current settings as one copy.
struct WatchDogInfo {
    bool WatchDogEnable = false;
    long long WatchDogTimeOut = 900;
    long long WatchDogFeedTime = 180;
    bool watchDogConfHasChange = false;
    // Number of the last change raised with the change flag.
    uint64_t changeSeq = 0;
};

class WatchDogFeed;

// Process-wide state of the watchdog, all under watchDogConfMutex.
class WatchDogResource {
public:
    static void setFeedThreadStatus(bool running);
    static bool getFeedThreadStatus();
    static void setWatchdogInitStatus(bool done);
    static bool getWatchdogInitStatus();
    static void setWatchDogDisable();
    // Sets the three values and the change flag; a raised flag gives the
    // change a new number (returned).
    static uint64_t setWatchdogInfo(bool enable, long long timeOut, long long feedTime, bool change = false);
    static WatchDogInfo getWatchdogInfo();
    static void setWatchDogConfChange(bool change);

    // The feed thread's copy: the settings with the change flag, clearing the
    // shared flag in the same lock hold.
    static WatchDogInfo takeWatchdogInfo();
    // The feed thread's look between two waits: a copy of the settings; with
    // nothing pending, an earlier wake-up is cleared in the same lock hold.
    static WatchDogInfo pollWatchdogInfo();
    // Wakes a feed thread that waits between two feeds.
    static Interrupt& wake();

    // What became of a change: the feed thread publishes the result pair of
    // the change it applied (or of the disarming), requests wait for it.
    static void publishOutcome(uint64_t seq, const Json& result);
    // The result for change `seq` (or a later one), or null when none came
    // within `seconds`.
    static Json waitOutcome(uint64_t seq, double seconds);

    // Test seam: ends a feed thread and forgets all state.
    static void resetForTest();

    // The feed thread started last (none at first).
    static std::shared_ptr<WatchDogFeed> feedThread();
    static std::mutex& watchDogConfMutex();
};

// "WatchDog.ini" in lib/Linux/config under the install root.
class WatchDogConf {
public:
    static constexpr const char* CONF_FILE = "lib/Linux/config/WatchDog.ini";
    // The file's object, or {} when it is missing or not an object holding
    // Enable, FeedTime and TimeOut.
    static Json readWatchDogConf();
    static bool writeWatchDogConf(const Json& data);
    // The file's text now (nothing when there is none), and putting it back
    // so (removed for nothing): a change that was stored and then could not
    // be applied is taken back.
    static std::optional<std::string> storedText();
    static void restoreText(const std::optional<std::string>& content);
    // The file holds exactly these settings (a missing or unreadable file
    // holds none).
    static bool storedEquals(bool enable, long long timeOut, long long feedTime);
};

// One feed thread.
class WatchDogFeed {
public:
    WatchDogFeed();
    ~WatchDogFeed();
    // Starts the thread; it first waits for the thread before it (which is
    // disarming the device), so that the two never act on the device at once.
    // False when no thread could be created (nothing runs then).
    bool start(std::shared_ptr<WatchDogFeed> previous = nullptr);
    // Waits for the thread's end (any thread may call it, more than once).
    void join();
    void run();

private:
    WatchDogInfo getWatchDogConf();
    // Applies changed settings (a changed copy) and feeds once. Returns the
    // result pair; the thread ends unless it is [200, ...].
    Json enableWatchDogFeed(const WatchDogInfo& conf);
    // Disarms the device; the result pair.
    Json disableWatchDogFeed();
    void closeWatchDogfo();
    // Clears the shared running flag, once per thread.
    void clearRunning();

    std::unique_ptr<WatchDogDevice> dev_;
    WatchDogInfo conf_;
    bool runningCleared_ = false;
    std::shared_ptr<WatchDogFeed> previous_;
    std::mutex joinMutex_;
    std::thread thread_;
};

class WatchDog : public BaseLibClass {
public:
    static constexpr const char* WATCHDOG_DEV_NAME = "/dev/watchdog";
    // The largest time-out the driver interface takes (the soft watchdog's
    // bound; the interface carries a 32-bit value).
    static constexpr long long MAX_TIMEOUT = 65535;
    // How long a request waits for the feed thread to apply its change.
    static constexpr double APPLY_WAIT_SECONDS = 10.0;

    WatchDog();
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    // data = the body, item 1 = the If-Match value.
    Json patchRequest(const CallArgs& args);
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);

    // The entity tag of settings.
    static std::string etagOf(bool enable, long long feedTime, long long timeOut);

    // The device layer (the kernel's interface unless a test set another).
    static void setDeviceFactory(WatchDogDeviceFactory factory);
    static std::unique_ptr<WatchDogDevice> makeDevice();
    // The device path under the host root.
    static std::string devicePath();

private:
    Json checkWatchDogParams(const Json& data, const Json& ifMatch, bool initialised);
    // `store`: a request, whose change is written to "WatchDog.ini" before it
    // is applied; the service start applies the file and does not rewrite it.
    Json patch(const Json& data, const Json& ifMatch, bool store = true);
    // `serial` (the PATCH lock) is released once the change is current.
    Json checkWatchDogStatus(const Json& data, bool store, std::unique_lock<std::mutex>& serial);
    Json checkWatchDogDev();
    bool startWatchDog();
    bool stopWatchDog();
    bool generateEtag();
    // Starts a feed thread unless one runs; false when none could be
    // created (the running flag is then left clear).
    static bool startFeedThread(const char* startLog);
};
