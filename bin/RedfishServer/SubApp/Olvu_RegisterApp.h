#pragma once
// The registry of the route groups below "/redfish/v1/<sms>/<smsID>", in
// registration order. Each entry names its group and builds its routes on
// the template tree; registration hands them to the web application.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

// URL prefix of every route of the groups.
inline constexpr const char* RF_PLUGIN_PREFIX = "/redfish/v1/<sms>/<smsID>";

class RfHTTPBasicOrTokenAuth;

// Builds the routes of one group below RF_PLUGIN_PREFIX: each handler is
// given the service root of the template tree and runs behind the group's
// own authentication, unless added as open (the handler checks its caller).
class GroupRoutes {
public:
    using Fn = RfAnswer (*)(const RfResource&, const RfRequest&);
    GroupRoutes(const std::string& name, std::shared_ptr<const RfResource> root);
    // A route whose token the monitor judges before the handler runs.
    void add(std::vector<std::string> methods, const std::string& tail, Fn fn);
    // A route whose handler sends the request's token with every request it
    // makes to the monitor before answering, and answers a refusal with 401:
    // the monitor judges the token there, with no request of its own.
    void addTokenForwarding(std::vector<std::string> methods, const std::string& tail, Fn fn);
    void addOpen(std::vector<std::string> methods, const std::string& tail, Fn fn);
    std::shared_ptr<RouteGroup> group() const { return group_; }

private:
    RfHandler bind(Fn fn) const;
    std::shared_ptr<RouteGroup> group_;
    std::shared_ptr<RfHTTPBasicOrTokenAuth> auth_;
    std::shared_ptr<const RfResource> root_;
};

struct RegisteredApp {
    std::string className;  // NicURIs, EventURIs, ...
    std::string name;       // the group's name in the application
    // Builds the group's routes on the service root of the template tree.
    std::function<std::shared_ptr<RouteGroup>(std::shared_ptr<const RfResource> root)> make;
};

class RegisterApp {
public:
    // The eleven groups in registration order.
    static const std::vector<RegisteredApp>& registerAppList();
    // Gives each group the service root and queues it with the application.
    static void registerBluePrint(std::shared_ptr<const RfResource> root);
    // Replaces the builder of a group (groups whose routes live elsewhere
    // plug in here before registration); false for an unknown class name.
    static bool setGroupBuilder(const std::string& className,
                                std::function<std::shared_ptr<RouteGroup>(std::shared_ptr<const RfResource>)> make);
};
