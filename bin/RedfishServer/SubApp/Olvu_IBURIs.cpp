/*
 * Serves the InfiniBand port list, one port, its transceiver and the transceiver's diagnostics.
 * Each handler pairs a template node with a fixed description of the read, and RouteFlows does the
 * backend call and the filling. The descriptions are function-local statics shared by all
 * requests, so they must hold constants only; whatever belongs to one request reaches the link
 * rules through ItemContext.
 */
#include "bin/RedfishServer/SubApp/Olvu_IBURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

namespace {

const char* const INFINIBAND = "Infiniband";
const char* const IB_SFF = "InfinibandSff";
const char* const IB_SFF_DIAG = "InfinibandSffDiag";

// "redfish/v1/Systems/1/InfiniBands" and the nodes below it.
const RfResource& ibColl(const RfResource& root) {
    return root.at("systems").at("system1").at("infinibandColl");
}
// Each accessor goes one level below the previous one, so a node that moves in the tree is changed
// in one place. at() throws if a level is missing.
const RfResource& ibX(const RfResource& root) { return ibColl(root).at("ibX"); }
const RfResource& ibSff(const RfResource& root) { return ibX(root).at("sff"); }
const RfResource& ibSffDiag(const RfResource& root) { return ibSff(root).at("diagnostic"); }

}  // namespace

RfAnswer IBURIs::rfSystem1InfiniBandsCollection(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = INFINIBAND};
    return RouteFlows::collectionRead(rq, ibColl(root), how);
}

RfAnswer IBURIs::rfSystem1InfiniBandsIbX(const RfResource& root, const RfRequest& rq) {
    // The transceiver link always stays, with the port id.
    static const RouteFlows::ItemRead how{
        .model = INFINIBAND,
        .idParams = {"ibId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            // front() is the <ibId> of the URL, the only name listed in idParams.
            RedfishURIs::replaceLinkId(doc, "Sff", ctx.ids.front());
        },
    };
    return RouteFlows::itemRead(rq, ibX(root), how);
}

RfAnswer IBURIs::rfSystem1InfiniBandsIbXSff(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = IB_SFF,
        .idParams = {"ibId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            // The diagnostics belong to the same port, so the transceiver's link gets the port id
            // again.
            RedfishURIs::replaceLinkId(doc, "Diagnostic", ctx.ids.front());
        },
    };
    return RouteFlows::itemRead(rq, ibSff(root), how);
}

RfAnswer IBURIs::rfSystem1InfiniBandsIbXDiagInfo(const RfResource& root, const RfRequest& rq) {
    // This is the lowest level, so there is no link rule for a further resource.
    static const RouteFlows::ItemRead how{.model = IB_SFF_DIAG, .idParams = {"ibId"}};
    return RouteFlows::itemRead(rq, ibSffDiag(root), how);
}

std::shared_ptr<RouteGroup> IBURIs::create(std::shared_ptr<const RfResource> root) {
    // One registration answers both "<url>" and "<url>/" (see NicURIs).
    GroupRoutes r("InfiniBand", std::move(root));
    r.addTokenForwarding({"GET"}, "/Systems/1/InfiniBands", &IBURIs::rfSystem1InfiniBandsCollection);
    // The variable name must stay equal to the "ibId" in idParams, by which the read flow looks
    // the value up.
    r.addTokenForwarding({"GET"}, "/Systems/1/InfiniBands/<ibId>", &IBURIs::rfSystem1InfiniBandsIbX);
    r.addTokenForwarding({"GET"}, "/Systems/1/InfiniBands/<ibId>/Sff", &IBURIs::rfSystem1InfiniBandsIbXSff);
    r.addTokenForwarding({"GET"}, "/Systems/1/InfiniBands/<ibId>/Sff/Diagnostic", &IBURIs::rfSystem1InfiniBandsIbXDiagInfo);
    return r.group();
}
