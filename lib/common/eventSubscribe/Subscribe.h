#pragma once
// The agent's subscriptions at the BMC's event service: resource events for
// URLs that local requesters registered, and alert events for the alert log.
// Holds the subscription token that the BMC must send back with every event.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bin/AgentInterfaces.h"
#include "lib/common/text/Json.h"

class Subscribe {
public:
    static constexpr const char* destURL = "/redfish/v1/EventService/Subscriptions";
    static constexpr double timeout = 10.0;
    static constexpr const char* bmcSubscribeMsgCfg = "lib/common/config/BmcSubscribeMsg.ini";
    static constexpr const char* bmcSubscribeAlertMsgCfg = "lib/common/config/BmcSubscribeAlertMsg.ini";

    static Json BMCResourceSubscribeRegister(const Json& urls, const Json& processId);
    static Json getResourceData(const Json& processId);
    static Json checkIfDataAvailable(const Json& processId);
    // The whole socket request text; its requestData is the posted body.
    static Json BMCResourceSubscribeHandle(const std::string& requestText);
    static Json VemoAlertSubscribeHandle(const std::string& requestText);
    // "" while no subscription was prepared.
    static std::string getSubscribeToken();

    static bool delHistorySubscription();
    static bool postSubscribeRegister(bool alert);
    // Steps 1 to 3 of the agent destination on a template's "Destination";
    // "" for a missing or empty template.
    static std::string getSubscribeDestination(const std::string& templatePath);
    // The agent destination of a template text (with the https step).
    static std::string buildDestination(const std::string& destination, bool withHttps);

    // Hands the registration its work at the BMC's event service: after
    // each registration the stale subscriptions are removed and resource
    // events subscribed; when alerts are switched on, the alert thread reads
    // the health events, opens the repeat window, marks the alert log ready
    // and subscribes for alerts.
    static void wireRegistration();
    static void resetForTest();
};

// The socket face of Subscribe, installed into the agent context.
class SubscribeService : public SubscriptionService {
public:
    Json BMCResourceSubscribeRegister(const Json& urls, const Json& processId) override {
        return Subscribe::BMCResourceSubscribeRegister(urls, processId);
    }
    Json BMCResourceSubscribeHandle(const std::string& requestText) override {
        return Subscribe::BMCResourceSubscribeHandle(requestText);
    }
    Json VemoAlertSubscribeHandle(const std::string& requestText) override {
        return Subscribe::VemoAlertSubscribeHandle(requestText);
    }
    Json getResourceData(const Json& processId) override { return Subscribe::getResourceData(processId); }
    Json checkIfDataAvailable(const Json& processId) override { return Subscribe::checkIfDataAvailable(processId); }
    std::string getSubscribeToken() override { return Subscribe::getSubscribeToken(); }
};
