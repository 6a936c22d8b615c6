#pragma once
// Routes of the computer system: the system, its usage summary, processors,
// memory with page offlining, and the system configuration action.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class SystemURIs {
public:
    // Builds the group "System" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    static RfAnswer rfSystems(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfComputerSystem1(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfComputerSystemSummary(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1OneProcessor(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1Memory(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1OneMemory(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1MemoryOffline(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1SystemConfiguration(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1SystemConfiguration1(const RfResource& root, const RfRequest& rq);
};
