#pragma once
// Routes of the host's GPUs: the collection, one GPU and its utilisation
// summary. The NPU routes (Olvu_NPUURIs) are the same routes with the word
// "NPU"; both groups build them with the accelerator flows below.
#include <memory>
#include <string>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

// The words of one kind of accelerator: models, URL variable and template nodes.
struct AcceleratorRoutes {
    const char* model;         // "GPU"
    const char* summaryModel;  // "GPUSummary"
    const char* idParam;       // "GPUId"
    const char* collNode;      // "gpuColl" below Systems/1
    const char* itemNode;      // "gpu"
    const char* summaryNode;   // "gpuSummary"

    RfAnswer collection(const RfResource& root, const RfRequest& rq) const;
    RfAnswer item(const RfResource& root, const RfRequest& rq) const;
    RfAnswer summary(const RfResource& root, const RfRequest& rq) const;
};

class GPUURIs {
public:
    static const AcceleratorRoutes words;
    // Builds the group "GPU" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "Systems/1/GPUs"
    static RfAnswer rfComputerSystemGPUCollection(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/GPUs/<GPUId>"
    static RfAnswer rfComputerSystemGPU(const RfResource& root, const RfRequest& rq);
    // GET "Systems/1/GPUs/<GPUId>/Summary"
    static RfAnswer rfComputerSystemGPUSummary(const RfResource& root, const RfRequest& rq);
};
