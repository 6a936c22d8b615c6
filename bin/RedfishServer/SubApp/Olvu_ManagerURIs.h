#pragma once
// Routes of the agent's manager resource and its configuration
// sub-resources below "Managers". Each configuration resource is read with
// its entity tag and changed by PATCH with If-Match.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class ManagerURIs {
public:
    // Builds the group "Manager" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET, PATCH "Managers/Olvu/SummaryCfg"
    static RfAnswer rfHandleManagerSummary(const RfResource& root, const RfRequest& rq);
};
