#pragma once
// Routes of the task service: the task list, one task, and the stop action.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class TaskURIs {
public:
    // Builds the group "Task" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    static RfAnswer rfTaskService(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfTaskCollection(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfTaskId(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfStopTask(const RfResource& root, const RfRequest& rq);
};
