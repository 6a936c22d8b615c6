/*
 * Serves the host's NPU routes by handing each GET to the shared accelerator flows, which get
 * their NPU wording from one constant; create() ties the three handlers to their URLs.
 */
#include "bin/RedfishServer/SubApp/Olvu_NPUURIs.h"

#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"

// "NPUId" is spelled like the <NPUId> placeholder in the routes below, so change both together.
const AcceleratorRoutes NPUURIs::words{"NPU", "NPUSummary", "NPUId", "npuColl", "npu", "npuSummary"};

RfAnswer NPUURIs::rfComputerSystemNPUCollection(const RfResource& root, const RfRequest& rq) {
    return words.collection(root, rq);
}

RfAnswer NPUURIs::rfComputerSystemNPU(const RfResource& root, const RfRequest& rq) { return words.item(root, rq); }

RfAnswer NPUURIs::rfComputerSystemNPUSummary(const RfResource& root, const RfRequest& rq) {
    return words.summary(root, rq);
}

std::shared_ptr<RouteGroup> NPUURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("NPU", std::move(root));
    r.addTokenForwarding({"GET"}, "/Systems/1/NPUs", &NPUURIs::rfComputerSystemNPUCollection);
    r.addTokenForwarding({"GET"}, "/Systems/1/NPUs/<NPUId>", &NPUURIs::rfComputerSystemNPU);
    r.addTokenForwarding({"GET"}, "/Systems/1/NPUs/<NPUId>/Summary", &NPUURIs::rfComputerSystemNPUSummary);
    return r.group();
}
