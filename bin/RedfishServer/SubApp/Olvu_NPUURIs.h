#pragma once
// Routes of the host's NPUs: the collection, one NPU and its usage summary,
// built with the accelerator flows of the GPU routes.
#include <memory>

#include "bin/RedfishServer/SubApp/Olvu_GPUURIs.h"

class NPUURIs {
public:
    static const AcceleratorRoutes words;
    // Builds the group "NPU" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "Systems/1/NPUs"
    static RfAnswer rfComputerSystemNPUCollection(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/NPUs/<NPUId>"
    static RfAnswer rfComputerSystemNPU(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/NPUs/<NPUId>/Summary"
    static RfAnswer rfComputerSystemNPUSummary(const RfResource& root, const RfRequest& rq);
};
