#include "bin/RedfishServer/SubApp/Olvu_NicURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/StrUtil.h"

namespace {

const char* const NIC = "Nic";
const char* const SFF = "Sff";
const char* const DIAG = "Diag";
const char* const STATISTICS = "Statistics";
const char* const OAM = "OAM";
const char* const OAM_STAT = "OAMStat";

// "redfish/v1/Systems/1/EthernetInterfaces"
const RfResource& ethernetColl(const RfResource& root) {
    return root.at("systems").at("system1").at("ethernetColl");
}

// "redfish/v1/Systems/1/EthernetInterfaces/ethX"
const RfResource& ethX(const RfResource& root) { return ethernetColl(root).at("ethX"); }

// "redfish/v1/Systems/1/EthernetInterfaces/ethX/Sff" and its "Diagnostic"
const RfResource& sffNode(const RfResource& root) { return ethX(root).at("sff"); }
const RfResource& sffDiagNode(const RfResource& root) { return sffNode(root).at("diagnostic"); }

// Statistics nodes of ports, teams, bridges and their VLANs.
const RfResource& ethStatNode(const RfResource& root) { return ethX(root).at("statistics"); }
const RfResource& ethVlanStatNode(const RfResource& root) {
    return ethX(root).at("VLANs").at("VLANEntitys").at("VLANsEntitysStatistics");
}
const RfResource& teamNode(const RfResource& root) { return ethernetColl(root).at("Team").at("Teams"); }
const RfResource& teamStatNode(const RfResource& root) { return teamNode(root).at("statistics"); }
const RfResource& teamVlanStatNode(const RfResource& root) {
    return teamNode(root).at("VLAN").at("VLANEntitys").at("VLANEntitysStatistics");
}
const RfResource& bridgeNode(const RfResource& root) { return ethernetColl(root).at("Bridge").at("Bridges"); }
const RfResource& bridgeStatNode(const RfResource& root) { return bridgeNode(root).at("statistics"); }
const RfResource& bridgeVlanStatNode(const RfResource& root) {
    return bridgeNode(root).at("VLANs").at("VLANsEntitys").at("VLANsEntitysStatistics");
}

// "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM" and its "Statistics"
// (either may be missing from an installed template tree).
const RfResource* oamNode(const RfResource& root) { return ethX(root).child("oam"); }
const RfResource* oamStatNode(const RfResource& root) {
    const RfResource* oam = oamNode(root);
    return oam ? oam->child("statistics") : nullptr;
}

// "ethX" becomes the port id in the "@odata.id" of the document (and of its
// link member `link` when given).
void replaceEthX(Json& doc, const std::string& ethId, const char* link = nullptr) {
    auto write = [&](Json& obj) {
        auto it = obj.find("@odata.id");
        if (it != obj.end() && it->is_string()) *it = text::replaceAll(it->get<std::string>(), "ethX", ethId);
    };
    write(doc);
    if (!link) return;
    auto l = doc.find(link);
    if (l != doc.end() && l->is_object()) write(*l);
}

// An OAM document: not found, before any pause or monitor request, when the
// installed tree lacks its template.
RfAnswer oamRead(const RfRequest& rq, const RfResource* node, const RouteFlows::ItemRead& how) {
    if (!node || !node->hasDocument()) return RedfishGlobals::make404ErrorResp();
    return RouteFlows::itemRead(rq, *node, how);
}

// The counter documents: the model "Statistics" after a 1 s pause; one id
// or (parent id, VLAN id).
RfAnswer statisticsRead(const RfRequest& rq, const RfResource& node, std::vector<std::string> idParams) {
    const RouteFlows::ItemRead how{
        .model = STATISTICS,
        .idParams = std::move(idParams),
        .pause = std::chrono::seconds(1),
    };
    return RouteFlows::itemRead(rq, node, how);
}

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

RfAnswer NicURIs::rfSystem1EthernetStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, ethStatNode(root), {"ethId"});
}

RfAnswer NicURIs::rfSystem1EthVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, ethVlanStatNode(root), {"ethId", "vlanId"});
}

RfAnswer NicURIs::rfSystem1EthernetTeamStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, teamStatNode(root), {"teamId"});
}

RfAnswer NicURIs::rfSystem1EthTeamVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, teamVlanStatNode(root), {"teamId", "vlanId"});
}

RfAnswer NicURIs::rfSystem1EthernetBridgeStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, bridgeStatNode(root), {"bridgeId"});
}

RfAnswer NicURIs::rfSystem1EthBridgeVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq) {
    return statisticsRead(rq, bridgeVlanStatNode(root), {"bridgeId", "vlanId"});
}

RfAnswer NicURIs::rfSystem1EthernetOAMInfo(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = OAM,
        .idParams = {"ethId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            replaceEthX(doc, ctx.ids.front(), "Statistics");
        },
    };
    return oamRead(rq, oamNode(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetOAMStat(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = OAM_STAT,
        .idParams = {"ethId"},
        .pause = std::chrono::milliseconds(200),
        .writeIds = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            replaceEthX(doc, ctx.ids.front());
            RedfishGlobals::replaceId(doc, ctx.ids.front());
        },
    };
    return oamRead(rq, oamStatNode(root), how);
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
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Statistics", &NicURIs::rfSystem1EthernetStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthVLANsVlanIdStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/Statistics", &NicURIs::rfSystem1EthernetTeamStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthTeamVLANsVlanIdStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/Statistics",
          &NicURIs::rfSystem1EthernetBridgeStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthBridgeVLANsVlanIdStatistics);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/OAM", &NicURIs::rfSystem1EthernetOAMInfo);
    r.add({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/OAM/Statistics", &NicURIs::rfSystem1EthernetOAMStat);
    return r.group();
}
