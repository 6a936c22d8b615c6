#pragma once
// Outside effects of the engine and the dispatcher, as small interfaces that
// the programs wire to the real implementations and tests replace with
// doubles. Every interface has a null implementation that does nothing and
// reports failure, which is what a part that is not yet wired gives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

// What became of one event post: accepted by the BMC; failed (the BMC
// answered, but not with acceptance, or the event cannot be posted at all);
// cut on purpose before an answer (an unregistration, the stop), which is no
// failure of the post; or not carried: the link could not bring it to the
// BMC (no BMC address or subscription, the source port taken, the
// connection refused, reset or timed out before any answer). Only a failed
// post is a try of the event.
enum class PostOutcome { Accepted, Failed, Cut, NotCarried };

// Where change events leave the engine: one Redfish event post to the BMC's
// subscription. True when the BMC accepted it.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool restEventReportInterface(const std::string& model, const std::string& eventType,
                                          const ItemLevels& items) = 0;
    // The same post, telling a cut post from a failed one.
    virtual PostOutcome postEvent(const std::string& model, const std::string& eventType, const ItemLevels& items) {
        return restEventReportInterface(model, eventType, items) ? PostOutcome::Accepted : PostOutcome::Failed;
    }
    // The event sender stops (true): a post under way makes no further
    // attempt and its waits end. False when the sender starts again.
    virtual void setStopping(bool) {}
    // Whether the link can carry a post now (the BMC's address is known):
    // the resend of pending events waits, counting nothing, while it cannot.
    virtual bool linkUp() { return true; }
};

// The BMC character device: one OEM frame out, its reply back. nullopt when
// the device is not open or the send failed; an empty reply on time-out.
class BmcLink {
public:
    virtual ~BmcLink() = default;
    virtual std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) = 0;
};

// One HTTPS reply of the BMC's Redfish service.
struct BmcHttpReply {
    long status = 0;
    std::string body;
};

// The BMC's Redfish service and the registration state needed to reach it.
class BmcRedfishClient {
public:
    virtual ~BmcRedfishClient() = default;
    // Asks the BMC for a fresh BMC token; true on success.
    virtual bool refreshToken() = 0;
    // Registration state {"VemoIpStr", "VemoPortStr", "VemoToken",
    // "VemoSmsID", "restfulOffLine"}.
    virtual Json getRegInfo() = 0;
    // One HTTPS request; nullopt when there was no response.
    virtual std::optional<BmcHttpReply> request(const std::string& method, const std::string& host,
                                                const std::string& port, const std::string& url,
                                                const std::string& token, const Json& body,
                                                double timeoutSeconds) = 0;
    // A request of the calling thread that got no response was cut on
    // purpose (the registration ended, the stop): no error of the BMC.
    virtual bool cutOnPurpose() { return false; }
};

// Control of the monitor process that the socket reaches ("startTimers",
// "startAfterTimer", "stopTimers", "runStartTimersThread",
// "checkStartTimersThread"). Each answers its pair, or null for no value.
class MonitorControl {
public:
    virtual ~MonitorControl() = default;
    virtual Json startTimers() = 0;
    virtual Json startAfterTimer() = 0;
    virtual Json stopTimers() = 0;
    virtual Json runStartTimersThread() = 0;
    virtual Json checkStartTimersThread() = 0;
};

// The agent's subscriptions at the BMC and the events the BMC posts back.
class SubscriptionService {
public:
    virtual ~SubscriptionService() = default;
    // item1 = list of BMC resource URLs, item2 = id of the asking process.
    virtual Json BMCResourceSubscribeRegister(const Json& urls, const Json& processId) = 0;
    // The whole request text; the event document is JSON text in requestData.
    virtual Json BMCResourceSubscribeHandle(const std::string& requestText) = 0;
    virtual Json VemoAlertSubscribeHandle(const std::string& requestText) = 0;
    virtual Json getResourceData(const Json& processId) = 0;
    virtual Json checkIfDataAvailable(const Json& processId) = 0;
    // The token of the agent's subscription at the BMC; "" while none.
    virtual std::string getSubscribeToken() = 0;
};

// Null implementations (nothing wired yet).
class NullEventSink : public EventSink {
public:
    bool restEventReportInterface(const std::string&, const std::string&, const ItemLevels&) override {
        return false;
    }
};
class NullBmcLink : public BmcLink {
public:
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>&) override { return std::nullopt; }
};
class NullBmcRedfishClient : public BmcRedfishClient {
public:
    bool refreshToken() override { return false; }
    Json getRegInfo() override { return Json::object(); }
    std::optional<BmcHttpReply> request(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, const Json&,
                                        double) override {
        return std::nullopt;
    }
};
