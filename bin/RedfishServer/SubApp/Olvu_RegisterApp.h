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
