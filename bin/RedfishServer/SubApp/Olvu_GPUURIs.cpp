/*
 * Serves an accelerator collection, one device and its summary as three read flows that differ
 * only in their words. AcceleratorRoutes turns its words into a CollectionRead or ItemRead
 * description, which RouteFlows runs against a template node below Systems/1. GPUURIs supplies the
 * GPU words and wraps each method in a static function that create() can register by address.
 */
#include "bin/RedfishServer/SubApp/Olvu_GPUURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/StrUtil.h"

namespace {

const char* const GPU_QUERY_ERR = "Failed to query the information.";

// at() throws for a node that was not created, so a misspelled node word shows up at the first
// request, not at start-up.
const RfResource& systemChild(const RfResource& root, const char* node) {
    return root.at("systems").at("system1").at(node);
}

}  // namespace

RfAnswer AcceleratorRoutes::collection(const RfResource& root, const RfRequest& rq) const {
    const RouteFlows::CollectionRead how{.model = model, .errText = GPU_QUERY_ERR};
    return RouteFlows::collectionRead(rq, systemChild(root, collNode), how);
}

RfAnswer AcceleratorRoutes::item(const RfResource& root, const RfRequest& rq) const {
    // Built on each call: a static description would keep the words of whichever accelerator kind
    // asked first.
    const RouteFlows::ItemRead how{
        .model = model,
        .idParams = {idParam},
        .errText = GPU_QUERY_ERR,
        // The summary link names the device too.
        .linkRules =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                // With id "3", a link holding "oDataID/Summary" becomes "3/Summary". A document
                // without that link is left as it is.
                auto link = doc.find("Summary");
                if (link == doc.end() || !link->is_object()) return;
                auto odata = link->find("@odata.id");
                if (odata != link->end() && odata->is_string())
                    *odata = text::replaceAll(odata->get<std::string>(), "oDataID", ctx.ids.front());
            },
    };
    return RouteFlows::itemRead(rq, systemChild(root, collNode).at(itemNode), how);
}

RfAnswer AcceleratorRoutes::summary(const RfResource& root, const RfRequest& rq) const {
    const RouteFlows::ItemRead how{.model = summaryModel, .idParams = {idParam}, .errText = GPU_QUERY_ERR};
    return RouteFlows::itemRead(rq, systemChild(root, collNode).at(summaryNode), how);
}

// The values are matched to the fields by position, and all are const char*, so the compiler does
// not notice two swapped words.
const AcceleratorRoutes GPUURIs::words{"GPU", "GPUSummary", "GPUId", "gpuColl", "gpu", "gpuSummary"};

RfAnswer GPUURIs::rfComputerSystemGPUCollection(const RfResource& root, const RfRequest& rq) {
    return words.collection(root, rq);
}

RfAnswer GPUURIs::rfComputerSystemGPU(const RfResource& root, const RfRequest& rq) { return words.item(root, rq); }

RfAnswer GPUURIs::rfComputerSystemGPUSummary(const RfResource& root, const RfRequest& rq) {
    return words.summary(root, rq);
}

std::shared_ptr<RouteGroup> GPUURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("GPU", std::move(root));
    r.addTokenForwarding({"GET"}, "/Systems/1/GPUs", &GPUURIs::rfComputerSystemGPUCollection);
    r.addTokenForwarding({"GET"}, "/Systems/1/GPUs/<GPUId>", &GPUURIs::rfComputerSystemGPU);
    r.addTokenForwarding({"GET"}, "/Systems/1/GPUs/<GPUId>/Summary", &GPUURIs::rfComputerSystemGPUSummary);
    return r.group();
}
