#pragma once
// Registration of the agent at the BMC over the character device: SMS id,
// registration, heartbeat every 5 s, BMC token, unregistration; after each
// registration the URL white list and the subscriptions at the BMC.
// `RegInfo` holds the registration state that every BMC request reads.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/cdev/CharDevice.h"
#include "lib/common/text/Json.h"

class RegInfo : public BaseLibClass {
public:
    RegInfo();
    const MethodTable& methods() const override;

    static constexpr const char* SERVICE_NAME = "Olvu";
    static constexpr double OFFLINE_RESET_SECONDS = 300;

    // {"VemoIpStr", "VemoPortStr", "VemoToken", "VemoSmsID", "restfulOffLine"}
    static Json getRegInfo();
    static void setBmcReginfo(const std::string& ip, const std::string& port, int swId);
    static int getBmcSwID();
    static int getRestfulState();
    static void setBmcToken(const std::string& token);
    static void setBmcSmsID(const std::string& smsId);
    static void setVEMORegInfo(bool registered, bool offline);
    static void setRestartRedfishInfo(bool restart);
    // Sets the offline flag; 1 also starts a reset to 0 after 300 s.
    static void getOfflineInfo(int state = 0);
    static void cancelTimer();
    // Service of the network mode: the mode set-up, then the HTTPS support
    // query ("log/auto_select_https" marks that it is still to be asked).
    static Json startNetwork();
    static Json stopNetwork();
    static std::string flagFilePath();
    static Json selectHTTPType(const std::string& flagFilePath);
    // Back to the start state (tests).
    static void reset();

    // Model reads: "All" (the registration state) and "Offline".
    Json getAllInfo(const CallArgs& args);
    Json getOfflineInfoRead(const CallArgs& args);
};

// Operations of other parts that the registration calls on: the
// subscriptions and alert reads at the BMC. Unset operations are skipped.
struct RegisterHooks {
    // Reads the BMC's subscriptions, deletes the agent's old ones and
    // subscribes for resource events; false when the subscriptions could not
    // be read (then nothing was subscribed, and no alert subscription may
    // follow).
    std::function<bool()> subscribeAfterRegister;
    std::function<bool()> isNeedAlertSubscribe;
    // Reads the BMC's health events and opens the repeat window; false when
    // they could not be read.
    std::function<bool()> handleHealthEvent;
    std::function<bool()> postAlertSubscribe;           // one alert subscription attempt
    std::function<void(bool)> setDoneGetBMCAlert;
};

class Register : public BaseLibClass {
public:
    Register() : BaseLibClass(BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    static constexpr const char* NetworkTypeVeth = "veth";
    static constexpr const char* NetworkTypeCdev = "cdev";
    static constexpr const char* NetworkTypeUSB = "usb";
    static constexpr const char* NetworkTypeAuto = "auto";
    static constexpr const char* SECTION_NAME = "Olvu_System";
    static constexpr const char* OPTION_IP = "Olvu_http_server_ip";
    static constexpr const char* OPTION_PORT = "Olvu_http_server_port";
    static constexpr const char* OPTION_HTTPS = "Olvu_support_https";
    static constexpr const char* OPTION_NETWORK_TYPE = "Olvu_network_type";

    // Service of model "Register".
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);
    Json isVethModeCall(const CallArgs& args);
    static Json startService(const Json& requestData);
    static Json stopService(const Json& requestData);

    static bool keepRunning();
    // The calling thread works for a registration that has ended (the
    // after-registration work, the alert subscription): it sends nothing.
    static bool sessionEnded();
    // A wait of such a thread (through Clock): it ends early when that
    // registration ends or the service stops; true when it ended early.
    static bool sessionWait(double seconds);
    // A service stop has begun (and no start since).
    static bool stopping();
    // The wait before the next attempt of a registration that did not go
    // out or was refused (30 s); tests shorten it, 0 restores it.
    static void setRetrySecondsForTest(double seconds);
    static bool registered();
    static int heartStatus();

    // Network mode ("" while not decided).
    static std::string getNetworkType();
    static void setNetworkType(const std::string& type);
    static std::optional<bool> isVethMode();
    static int BMCHttpPort();
    static int BMCHttpPortMapped();
    static void setBMCHttpPortMapped(int port);
    static void setBMCHttpPort(int port);
    static bool getHttpsFlag();
    static std::vector<uint8_t> getOlvuIpArray();
    static int getOlvuPortNum();

    static void setHooks(RegisterHooks hooks);
    static RegisterHooks hooks();

    static bool initOlvuConfig();
    static std::vector<uint8_t> ip4strToList(const std::string& text);
    static std::vector<uint8_t> ip6strToList(const std::string& text);

    // Frames.
    static Frame smsIdFrame();
    // The frames of the current state, and the layouts they fill in:
    // registration flags bit 0 IPv6, bit 1 HTTPS, bit 2 neither veth nor USB,
    // bit 3 USB; the address takes up to 16 bytes.
    static Frame regFrame(bool reg);
    static Frame regFrame(bool reg, uint8_t flags, const std::vector<uint8_t>& ip, int port);
    static Frame heartbeatFrame();
    static Frame heartbeatFrame(uint8_t swId, uint8_t offline);
    static Frame tokenReqFrame();

    static bool checkSmsIdResp(const std::optional<Frame>& reply);
    // `startTime` and `dropIf` as for CharDevice::sendCmd: with a
    // `startTime` (0: none) the frame is given up when the device comes more
    // than STOP_FRAME_SECONDS after it, and its reply is waited for as long;
    // it is dropped when `dropIf` says so once the device is free.
    static std::optional<Frame> sendRegCmd(bool reg, double startTime = 0, const std::function<bool()>& dropIf = {});
    static bool processRegReply(const std::optional<Frame>& reply);
    // With `followFrom`: a new BMC HTTPS port is not followed here; the port
    // the forward is to move from is put there instead (startPortFollow).
    static bool processRegReply(const std::optional<Frame>& reply, std::optional<int>* followFrom);
    // (answered, BMC state, Redfish state)
    static std::tuple<bool, int, int> checkHeartbeatResp(const std::optional<Frame>& reply);
    // The wait after the heartbeat; true when the registration ended.
    static bool checkIdleState(bool answered, int bmcState, int redfishState, double* wait);
    static bool unregister(int attempts, double startTime = 0);

    static bool refreshToken();
    static std::optional<Frame> sendTokenReq();
    static bool checkTokenResp(const std::optional<Frame>& reply);

    // [destination path, body text]
    static std::pair<std::string, std::string> getWhiteURLList();
    static bool postURLWhiteListReq();
    static void registerURLWhiteList();
    // Waits (through the registration's waits, to a deadline on the
    // monotonic clock) until a request to the BMC of the registration can
    // go (`ClassREST::notReady`: the agent's link interface is known, the
    // local forward of a BMC at a loopback address listens), at most
    // `seconds`; false when it still cannot, or the wait was ended.
    static bool waitRequestReady(double seconds);
    // The first white-list pass waits this long for the link to the BMC
    // (the forward and the Redfish process come up after the registration);
    // each later pass waits its 10 s.
    static constexpr double FIRST_PASS_READY_SECONDS = 30;
    static constexpr double PASS_SECONDS = 10;

    // ---- network mode and link set-up (RegisterNetwork.cpp) ----
    // [200, "OK"] or [400, message].
    static Json initNetworkMode();
    // [true, true (veth) / false (character device) / null (keep)] or [false, message].
    static Json setNetworkMode(bool isVethMode, bool autoSelectMode = false);
    // [true, "OK"] or [false, message].
    static Json setupService(std::optional<bool> isVethMode = std::nullopt, bool checkMode = false,
                             bool autoSelectMode = true, std::optional<bool> isStop = std::nullopt,
                             bool checkDriver = false);
    static bool setVethMode(bool isVeth);
    static bool isAutoMode();
    // A configured mode that the start could not set up (the BMC refused or
    // did not answer): the registration tries again until it succeeds.
    static bool networkSetupPending();
    static bool retryNetworkSetup();
    // Pending in character-device or USB mode (configured, or the automatic
    // choice's last try) because the forward of the BMC's port did not start
    // (the control script failed or was ended on its time-out): the BMC and
    // the agent reach each other only through the forwarding daemon, so the
    // registration waits for the set-up.
    static bool networkForwardPending();
    // The registration named another BMC HTTPS port than the one forwarded:
    // the forward moves to the new port.
    static void followBmcHttpPort(int oldPort);
    // followBmcHttpPort in a thread of its own (under the threads lock); the
    // after-registration work waits for it before its first HTTPS request.
    static void startPortFollow(int oldPort);
    // The longest wait of the after-registration work for that move.
    static constexpr double FOLLOW_WAIT_SECONDS = 60;
    // The longest the service stop takes for its unregistration and the
    // ends of its threads. The unregistration waits for the device at most
    // STOP_FRAME_SECONDS after the stop began (one exchange under way waits
    // out its 5 s, then the device is free), then as long for its reply.
    static constexpr double STOP_JOIN_SECONDS = 12;
    static constexpr double STOP_FRAME_SECONDS = 6;
    static void setupForNetworkType(bool isVeth);
    static void handleIfcfgVethFile(bool isVeth);
    static void setNetworkModeForConfigFile(bool isVeth);
    static void configFirewallRules(bool isVeth);

    // Whether the agent's own Redfish service answers on the address and
    // port that the registration hands the BMC (a TCP connection to it is
    // taken: the listen address in veth mode, 127.0.0.1 otherwise); why not
    // in `why`. The registration waits for it, so that the BMC, which
    // subscribes as soon as it learns the port, finds the service there.
    static bool serviceAnswers(std::string* why);
    // Seconds between two such checks while the service does not answer.
    static constexpr double SERVICE_CHECK_SECONDS = 1;
    // Test seam: the check above (null: the real one). Kept by reset().
    static void setServiceCheck(std::function<bool(std::string*)> check);

    // Test seams: back to the start state; waits for the helper threads.
    static void reset();
    static void joinHelpers();

protected:
    // True once initNetworkMode has run (until reset).
    static bool networkModeInitialised();
    // Forgets what initNetworkMode decided (for reset).
    static void resetNetworkMode();
    static void cdevRegister();
    static void actionAfterRegister();
    static void actionAfterUnRegister();
    static void subscribeVemoAlert();
};
