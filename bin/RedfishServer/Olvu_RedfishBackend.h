#pragma once
// What the Redfish process asks of the monitor process. Start-up binds the
// socket client side (or the in-process engine in reduced-port mode); tests
// put a fake in its place. Every answer is the parsed reply: an object
// {"status", "message"}, the token refusal list [401, "Failed to verify
// token."], a list, a text, a boolean or null.
#include <memory>
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

// The token of a request: the "X-Auth-Token" header's value, or nothing when
// the header is absent.
using RfToken = std::optional<std::string>;

class RedfishBackend {
public:
    virtual ~RedfishBackend() = default;

    // GET of a model (cached or fresh data), as a list or one item.
    virtual Json libRESTfulGetInterface(const std::string& modelName, bool needList, const Json& item1,
                                        const Json& item2, const Json& item3, const Json& item4,
                                        const RfToken& token) = 0;
    // GET, POST, PATCH or DELETE of a model with the request data.
    virtual Json libRESTfulInterface(const std::string& modelName, const std::string& rqtType,
                                     const Json& rqtData, bool needList, const Json& item1, const Json& item2,
                                     const Json& item3, const Json& item4, const RfToken& token) = 0;
    // The BMC-assigned plug-in pair [sms, smsID], or the token refusal.
    virtual Json getVemoSmsInfo(const RfToken& token) = 0;
    // The vendor word ("" while the monitor does not know it yet).
    virtual Json getVendorInfo() = 0;
    // The monitor's timers configuration.
    virtual Json getTimersCfg() = 0;
    // The agent token when this process holds it itself (the in-process
    // engine); nothing when only the monitor can judge a token.
    virtual std::optional<std::string> agentToken() { return std::nullopt; }

    // Event traffic (the event service routes). Each answers like the socket
    // client: the monitor's reply, the token refusal, or the client's error
    // object. The defaults answer like a monitor that cannot be reached; the
    // start-up binding overrides them.
    // The BMC's subscription {"X-Auth-Token", "Destination", "EventTypes"}, or null.
    virtual Json getEventReportConf(const RfToken& token);
    // Stores the BMC's subscription from the posted body text; false when the
    // body is refused.
    virtual Json setEventReportConf(const std::string& body, const RfToken& token);
    // A resource event / an alert the BMC posted ("bmcSubscribeHandle" /
    // "bmcAlertSubscribeHandle").
    virtual Json eventReceiverHandle(const std::string& body, const RfToken& token);
    virtual Json alertReceiverHandle(const std::string& body, const RfToken& token);

    // The process-wide backend; replaced during start-up, before request
    // threads exist (tests replace it between cases).
    static std::shared_ptr<RedfishBackend> get();
    static void set(std::shared_ptr<RedfishBackend> backend);
};
