#pragma once
// The client side of the local RPC protocol: every operation builds one
// SocketModel request, hands its text to the process's transport and parses
// the reply (JSON, then the printed literal form, else the text itself).
//
// Transports: the socket client (default), the in-process engine (reduced-port
// mode inside the Redfish process) and the HTTPS pass-through to the Redfish
// process (reduced-port mode in the command-line tools).
#include <functional>
#include <memory>
#include <string>

#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/Json.h"

class LibRESTfulAdapter {
public:
    static constexpr const char* REDFISH_URL = "redfish/v1/Sms/1/Managers/Olvu/SocketConvertRedfish";

    // Request text -> [code, reply text]; code 0 means a reply arrived.
    using LibFunc = std::function<Json(const std::string&)>;

    // [0, "Set lib function successfully."] or [1, "Failed to set lib function."]
    // for an empty function.
    static Json setLibFunc(LibFunc func);
    // Back to the socket client (tests).
    static void resetLibFunc();

    static Json sendAndParseResult(const SocketModel& request);
    static Json sendAndParseResult(const std::string& requestText);
    // The parse step alone: a transport result -> the value.
    static Json parseTransportResult(const Json& result);
    static Json parseReplyText(const std::string& reply);

    static Json libRESTfulGetInterface(const Json& modelName, bool needList = false, const Json& item1 = nullptr,
                                       const Json& item2 = nullptr, const Json& item3 = nullptr,
                                       const Json& item4 = nullptr, const Json& token = nullptr);
    static Json libRESTfulInterface(const Json& modelName, const Json& rqtType, const Json& rqtData,
                                    bool needList = false, const Json& item1 = nullptr, const Json& item2 = nullptr,
                                    const Json& item3 = nullptr, const Json& item4 = nullptr,
                                    const Json& token = nullptr);
    static Json libRESTfulCallInterface(const Json& modelName, bool needList = false, const Json& item1 = nullptr,
                                        const Json& item2 = nullptr, const Json& item3 = nullptr,
                                        const Json& item4 = nullptr, const Json& func = nullptr);
    static Json getVemoSmsInfo(const Json& token = nullptr);
    static Json getVendorInfo();
    static Json getEventReportConf(const Json& token = nullptr);
    static Json setEventReportConf(const Json& config, const Json& token = nullptr);
    // A subscription's destination: a path on the BMC's service ("/...") or an
    // http or https URL naming a host, of printable ASCII, at most
    // MAX_DESTINATION_LENGTH bytes.
    static constexpr size_t MAX_DESTINATION_LENGTH = 2048;
    static bool isEventDestination(const Json& destination);
    static Json setOlvuNicInfo(const Json& nicPair);
    static Json socketHeartBeat();
    static Json startTimer();
    static Json runStartTimersThread();
    static Json checkStartTimersThread();
    static Json startAfterTimer();
    static Json stopTimers();
    static Json getTimersCfg();
    static Json isVethMode();
    static Json setupNtkService(const Json& isTcp, const Json& isStop, const Json& reqPort,
                                const Json& switchToCdev = nullptr);
    static Json configIP(const Json& addressList);
    static Json eventReceiverHandle(const Json& data, const Json& token = nullptr);
    static Json alertReceiverHandle(const Json& data, const Json& token = nullptr);
    static Json getSubscribeVerifyToken(const Json& token = nullptr);

    static bool checkStatusIsOk(const Json& value);

    // The reduced-port pass-through transport: POST of the request text to
    // the Redfish process. [0, body], [status, body] or [1, message].
    static Json libCallFuntion(const std::string& requestText);
    // The pass-through URL for an address, port, interface and scheme flag;
    // empty when the address is neither IPv4 nor IPv6.
    static std::string passThroughUrl(const std::string& ip, long long port, const std::string& nic, bool https);
    // 1 IPv4 (no leading zeros), 2 IPv6 (zone suffix allowed), 0 neither.
    static int addressKind(const std::string& text);

private:
    static std::shared_ptr<const LibFunc> libFunc();
};
