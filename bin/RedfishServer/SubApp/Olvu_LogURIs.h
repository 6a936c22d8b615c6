#pragma once
// Routes of the agent's log service "Olvu": the log service collection, the
// service itself and its log collection action (run by the monitor as a
// task), plus the processor collection of the computer system.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class LogURIs {
public:
    // The one log service id (compared case-sensitively).
    static constexpr const char* LOG_SERVICE_ID = "Olvu";

    // Builds the group "Log" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "Systems/1/LogServices"
    static RfAnswer rfComputerSystemLogServices(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/LogServices/<logType>"
    static RfAnswer rfComputerSystemLogServicesInfo(const RfResource& root, const RfRequest& rq);
    // POST "Systems/1/LogServices/<logType>/Actions/LogService.CollectLog"
    static RfAnswer rfCollectLog(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/Processors"
    static RfAnswer rfSystem1Processors(const RfResource& root, const RfRequest& rq);
};
