#pragma once
// Routes of the event service: the BMC subscribes to the agent's events and
// reads its subscription; the BMC posts the events and alerts of the agent's
// own subscriptions at the BMC. Also the update service root document.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class EventURIs {
public:
    // Builds the group "Event" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    static RfAnswer rfEventService(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfEGetSubscriptionEntity(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSubscriptions(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfUpdateService(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfEventReceiver(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfEventReceiverAlert(const RfResource& root, const RfRequest& rq);
};
