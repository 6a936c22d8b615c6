#include "bin/RedfishServer/SubApp/Olvu_NicURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

namespace {

const char* const NIC = "Nic";
const char* const SFF = "Sff";
const char* const DIAG = "Diag";

// "redfish/v1/Systems/1/EthernetInterfaces"
const RfResource& ethernetColl(const RfResource& root) {
    return root.at("systems").at("system1").at("ethernetColl");
}

// "redfish/v1/Systems/1/EthernetInterfaces/ethX"
const RfResource& ethX(const RfResource& root) { return ethernetColl(root).at("ethX"); }

// "redfish/v1/Systems/1/EthernetInterfaces/ethX/Sff" and its "Diagnostic"
const RfResource& sffNode(const RfResource& root) { return ethX(root).at("sff"); }
const RfResource& sffDiagNode(const RfResource& root) { return sffNode(root).at("diagnostic"); }

// OAM: the link stays (with the port id) only when the OAM node has a template.
void oamLink(const RfResource& ethNode, Json& doc, const std::string& ethId) {
    auto it = doc.find("OAM");
    if (it == doc.end()) return;
    const RfResource* oam = ethNode.child("oam");
    if (!oam || !oam->hasDocument()) {
        doc.erase(it);
        return;
    }
    RedfishURIs::replaceLinkId(doc, "OAM", ethId);
}

}  // namespace

RfAnswer NicURIs::rfSystem1EthernetCollection(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{
        .model = NIC,
        .pruning = {{"Nic", "Team_Dynamic", "Team"}, {"Nic", "Bridge_Dynamic", "Bridge"}},
    };
    return RouteFlows::collectionRead(rq, ethernetColl(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetEthX(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = NIC,
        .idParams = {"ethId"},
        .pruning = {{"Nic", "NicVlan_Dynamic", "VLANs"}, {"Nic", "OAM_Dynamic", "OAM"}, {"Nic", "Sff_Dynamic", "Sff"}},
        .errText = "Failed to query EthernetInterfaces ethId:%s.",
        .linkRules =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                const std::string& ethId = ctx.ids.front();
                oamLink(ctx.node, doc, ethId);
                doc = RedfishURIs::removeNode(std::move(doc), ctx.pruned.count("VLANs") > 0, ethId, ctx.message);
            },
    };
    return RouteFlows::itemRead(rq, ethX(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetEthXOperation(const RfResource&, const RfRequest& rq) {
    static const RouteFlows::ConfigRequest how{.model = NIC, .idParams = {"ethId"}};
    return RouteFlows::configRequest(rq, how);
}

RfAnswer NicURIs::rfSystem1EthernetSffInfo(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = SFF,
        .idParams = {"ethId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            RedfishURIs::replaceLinkId(doc, "Diagnostic", ctx.ids.front());
        },
    };
    return RouteFlows::itemRead(rq, sffNode(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetSffDiagInfo(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = DIAG,
        .idParams = {"ethId"},
        .pause = std::chrono::seconds(1),
    };
    return RouteFlows::itemRead(rq, sffDiagNode(root), how);
}

std::shared_ptr<RouteGroup> NicURIs::create(std::shared_ptr<const RfResource> root) {
    // One registration answers both "<url>" and "<url>/": the router drops one
    // trailing "/" (registering the second form would be a duplicate route).
    GroupRoutes r("Nic", std::move(root));
    r.add({"GET"}, "/Systems/1/EthernetInterfaces", &NicURIs::rfSystem1EthernetCollection);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>", &NicURIs::rfSystem1EthernetEthX);
    r.add({"POST"}, "/Systems/1/EthernetInterfaces/<ethId>/Actions/EthernetInterface.Configure",
          &NicURIs::rfSystem1EthernetEthXOperation);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Sff", &NicURIs::rfSystem1EthernetSffInfo);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Sff/Diagnostic", &NicURIs::rfSystem1EthernetSffDiagInfo);
    return r.group();
}
