#pragma once
// The socket request dispatcher and the agent-wide state shared by the parts
// of the monitor process. No instances: every operation is static and works
// on the current agent context (bin/AgentContext.h).
#include <optional>
#include <set>
#include <string>

#include "bin/AgentContext.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/Json.h"

class BaseLibAdapter {
public:
    static constexpr const char* FUNC_INVALID = "Request method is invalid.";
    static const std::set<std::string>& FUNC_WHITE_SET();

    // Handles one request text; the reply value goes out in the socket's
    // reply forms. `peer` decides whether token-free methods may pass.
    static Json callFunction(const std::string& requestText,
                             const SocketPeer& peer = SocketPeer::inProcess());

    static bool checkSubscribeMethod(const SocketModel& req);
    static bool checkFuncWhiteList(const SocketModel& req);
    // A read of a model's state, nothing else: the only call given up when
    // the client it is made for has gone.
    static bool isPlainRead(const SocketModel& req);
    // True when the peer may use the token-free methods: in-process calls,
    // and loopback peers whose socket belongs to root or the service user.
    static bool isTrustedPeer(const SocketPeer& peer);
    // Constant-time token comparison; an empty or absent token never matches.
    static bool tokenMatches(const Json& presented, const Json& expected);

    // Engine table; nullopt when the method is not one of the engine's.
    static std::optional<Json> callLibAdapterFunction(const SocketModel& req);
    static std::optional<Json> callSubscribeFunction(const SocketModel& req,
                                                     const std::string& requestText);

    // Agent-wide state. Getters hand out copies.
    static void setOLVUToken(const Json& token);
    static Json getOlvuToken();
    static void setVEMOSmsInfo(const Json& pair);
    static Json getVemoSmsInfo(const Json& ignored = nullptr);
    static void setVendorInfo(const Json& vendor);
    static Json getVendorInfo(const Json& ignored = nullptr);
    static bool setEventReportConf(const Json& conf);
    static Json getEventReportConf(const Json& ignored = nullptr);
    static int getEventSubscribeSuccCount();
    // Clears the BMC's subscription and its count (failed posts, unregister).
    static void clearEventReportConf();
    static void setOlvuTimersCfg(const Json& cfg);
    static Json getOlvuTimersCfg();
    static void setVEMORegInfo(const Json& info);
    static Json getVEMORegInfo();
    static void setRestartRedfishInfo(bool flag);
    static void setRestartMonitorInfo(bool flag);
    static bool setOlvuNicInfo(const Json& pair);
    static Json getOlvuNicInfo(const Json& ignored = nullptr);

    static Json socketHeartBeat(const Json& ignored = nullptr);

    // One HTTPS request to the BMC with a fresh BMC token:
    // {"status_code", "content"} or false.
    static Json redfishToBmcGet(const Json& url, const Json& timeout = 10,
                                const std::string& method = "GET", const Json& payload = nullptr);

    // Hook for the certificate flag of the socket server (set by the
    // monitor's start-up; false when no server runs in this process).
    static bool certificateError();
};
