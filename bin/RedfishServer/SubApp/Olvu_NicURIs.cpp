/*
 * Answers the Redfish requests below Systems/1/EthernetInterfaces: ports, their Sff and OAM
 * documents, teams, bridges, the VLANs of all three and the counters. A read handler picks a node
 * of the template tree, describes the read (model, id parameters, pruning, link rules) and hands
 * both to a shared RouteFlows call. Changes go through a configuration request, which takes no
 * template node. Where a URL accepts GET along with POST or DELETE, one handler serves both and
 * branches on the method. No mutable state is kept here: the descriptions are constants, built
 * once or per call.
 */
#include "bin/RedfishServer/SubApp/Olvu_NicURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Model names for the read and configuration requests; TEAM to BRIDGE_VLAN further down complete
// the set. They point to string literals, so the static descriptions below can hold them for the
// whole run.
const char* const NIC = "Nic";
const char* const SFF = "Sff";
const char* const DIAG = "Diag";
const char* const STATISTICS = "Statistics";
const char* const OAM = "OAM";
const char* const OAM_STAT = "OAMStat";

// "redfish/v1/Systems/1/EthernetInterfaces"
const RfResource& ethernetColl(const RfResource& root) {
    // The keys name nodes of the template tree, not URL segments: "ethernetColl" is the node for
    // EthernetInterfaces. The result is a reference into the tree of `root`, so it must not be
    // kept longer than that tree.
    return root.at("systems").at("system1").at("ethernetColl");
}

// "redfish/v1/Systems/1/EthernetInterfaces/ethX"
const RfResource& ethX(const RfResource& root) { return ethernetColl(root).at("ethX"); }

// "redfish/v1/Systems/1/EthernetInterfaces/ethX/Sff" and its "Diagnostic"
const RfResource& sffNode(const RfResource& root) { return ethX(root).at("sff"); }
const RfResource& sffDiagNode(const RfResource& root) { return sffNode(root).at("diagnostic"); }

// Statistics nodes of ports, teams, bridges and their VLANs.
const RfResource& ethStatNode(const RfResource& root) { return ethX(root).at("statistics"); }
// The key spelling differs by parent and has to be kept as it is: ports use VLANs, VLANEntitys,
// VLANsEntitysStatistics; teams use VLAN, VLANEntitys, VLANEntitysStatistics; bridges use VLANs,
// VLANsEntitys, VLANsEntitysStatistics. Copying one path for another parent would look up the
// wrong node.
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
// Uses child() and passes a missing parent on as null, so that the absence of either node reaches
// oamRead, which turns it into a 404 answer.
const RfResource* oamStatNode(const RfResource& root) {
    const RfResource* oam = oamNode(root);
    return oam ? oam->child("statistics") : nullptr;
}

// "ethX" becomes the port id in the "@odata.id" of the document (and of its
// link member `link` when given).
void replaceEthX(Json& doc, const std::string& ethId, const char* link = nullptr) {
    // A document without "@odata.id", or with one that is not a string, is left as it is. For port
    // eth0, an id ending in "ethX/OAM" comes out ending in "eth0/OAM".
    auto write = [&](Json& obj) {
        auto it = obj.find("@odata.id");
        if (it != obj.end() && it->is_string()) *it = text::replaceAll(it->get<std::string>(), "ethX", ethId);
    };
    write(doc);
    if (!link) return;
    // A link member that is missing or not an object is skipped; the document's own id has been
    // written by then.
    auto l = doc.find(link);
    if (l != doc.end() && l->is_object()) write(*l);
}

// An OAM document: not found, before any pause or monitor request, when the
// installed tree lacks its template.
RfAnswer oamRead(const RfRequest& rq, const RfResource* node, const RouteFlows::ItemRead& how) {
    // The null test has to stand first, because oamNode and oamStatNode return null for a node the
    // tree lacks. The second test covers a node that exists but has no template.
    if (!node || !node->hasDocument()) return RedfishGlobals::make404ErrorResp();
    return RouteFlows::itemRead(rq, *node, how);
}

// The counter documents: the model "Statistics" after a 1 s pause; one id
// or (parent id, VLAN id).
RfAnswer statisticsRead(const RfRequest& rq, const RfResource& node, std::vector<std::string> idParams) {
    // Built anew on each call because the id parameters differ by caller. As a static it would
    // keep those of the first call, for example {"ethId"}, and then use them for a team's counters
    // too. Designated initializers must follow the order in which the struct declares its fields,
    // so new ones cannot be put in freely.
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
    // This is the same condition under which oamRead answers 404, so a port document offers no OAM
    // link that would lead to that answer. Keep the two tests alike.
    if (!oam || !oam->hasDocument()) {
        // erase() ends the life of the iterator, hence the return straight after it.
        doc.erase(it);
        return;
    }
    RedfishURIs::replaceLinkId(doc, "OAM", ethId);
}

const RfResource& teamColl(const RfResource& root) { return ethernetColl(root).at("Team"); }
const RfResource& teamVlans(const RfResource& root) { return teamNode(root).at("VLAN"); }
const RfResource& teamVlan(const RfResource& root) { return teamVlans(root).at("VLANEntitys"); }
const RfResource& ethVlans(const RfResource& root) { return ethX(root).at("VLANs"); }
const RfResource& ethVlan(const RfResource& root) { return ethVlans(root).at("VLANEntitys"); }
const RfResource& bridgeColl(const RfResource& root) { return ethernetColl(root).at("Bridge"); }
const RfResource& bridgeVlans(const RfResource& root) { return bridgeNode(root).at("VLANs"); }
const RfResource& bridgeVlan(const RfResource& root) { return bridgeVlans(root).at("VLANsEntitys"); }

// The handlers that serve two methods send everything other than GET to configure(), so it is the
// method list in create() that limits them to POST or DELETE. A method added to such a route would
// end up in configure() as well.
bool isGet(const RfRequest& rq) { return rq.http.method == "GET"; }

// A team or bridge: the "VLANs" link (unless pruned) and "Statistics" carry its id.
RfAnswer virtualRead(const RfRequest& rq, const RfResource& node, const char* model, const char* param,
                     const char* vlanAction, const char* errText) {
    // Not static, since model, parameter and action come from the caller: a static would give
    // bridges the values of teams, or the other way round, depending on which was read first. The
    // last entry of the pruning triple is the member name that the link rule looks up in
    // ctx.pruned.
    const RouteFlows::ItemRead how{
        .model = model,
        .idParams = {param},
        .pruning = {{"Nic", vlanAction, "VLANs"}},
        .errText = errText,
        .linkRules =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                // When "VLANs" has been pruned there is no link to fill, so just "Statistics" gets
                // the id. ids.front() belongs to `param`, the single id parameter listed above.
                if (!ctx.pruned.count("VLANs")) RedfishURIs::replaceLinkId(doc, "VLANs", ctx.ids.front());
                RedfishURIs::replaceLinkId(doc, "Statistics", ctx.ids.front());
            },
    };
    return RouteFlows::itemRead(rq, node, how);
}

// The VLAN list of a port, team or bridge: its own "@odata.id" carries the parent.
RfAnswer vlanList(const RfRequest& rq, const RfResource& node, const char* model, const char* param) {
    // The parent's id is needed because the list has no id of its own in the URL. `param` names
    // the placeholder that holds it: "ethId", "teamId" or "bridgeId".
    const RouteFlows::CollectionRead how{
        .model = model,
        .parentParam = param,
        .writeIds = [](Json& doc, const std::string& parentId) {
            // The template marks the parent's place with "oDataPrefixID". For parent team1, an id
            // with "Team/oDataPrefixID/VLANs" becomes "Team/team1/VLANs"; an id without the mark
            // stays unchanged.
            auto it = doc.find("@odata.id");
            if (it != doc.end() && it->is_string())
                *it = text::replaceAll(it->get<std::string>(), "oDataPrefixID", parentId);
        },
    };
    return RouteFlows::collectionRead(rq, node, how);
}

// One VLAN: two-level ids, and the same two in its "Statistics" link.
RfAnswer vlanRead(const RfRequest& rq, const RfResource& node, const char* model, const char* param,
                  const char* errText) {
    // The order of idParams fixes the indexes used in the link rule: ids[0] is the parent, ids[1]
    // the VLAN. Swapping the names here would swap the two parts of the "Statistics" link.
    const RouteFlows::ItemRead how{
        .model = model,
        .idParams = {param, "vlanId"},
        .errText = errText,
        .linkRules =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                auto link = doc.find("Statistics");
                // The tests run in this order so that [] is used just on an object known to have
                // the key, and get() just on a string. A link that fails one of them is left
                // untouched.
                if (link == doc.end() || !link->is_object() || !link->contains("@odata.id") ||
                    !(*link)["@odata.id"].is_string())
                    return;
                std::string id = (*link)["@odata.id"].get<std::string>();
                // Neither mark contains the other, so replacing "oDataPrefixID" does not disturb
                // "oDataID". With ids {"team1", "100"}, "oDataPrefixID/VLANs/oDataID/Statistics"
                // becomes "team1/VLANs/100/Statistics".
                id = text::replaceAll(id, "oDataPrefixID", ctx.ids[0]);
                (*link)["@odata.id"] = text::replaceAll(id, "oDataID", ctx.ids[1]);
            },
    };
    return RouteFlows::itemRead(rq, node, how);
}

// Shared by the changes to teams and VLANs. `params` lists the id parameters from the outer to the
// inner one and is empty for a POST on the team collection. The handlers of the "Actions/..." URLs
// pass postAction = true; creating and deleting leave it false.
RfAnswer configure(const RfRequest& rq, const char* model, std::vector<std::string> params, bool postAction = false) {
    const RouteFlows::ConfigRequest how{.model = model, .idParams = std::move(params), .postAction = postAction};
    return RouteFlows::configRequest(rq, how);
}

// VLANs have a separate model for each kind of parent, so a VLAN call must pair model and parent
// parameter correctly: NIC_VLAN with "ethId", TEAM_VLAN with "teamId", BRIDGE_VLAN with
// "bridgeId".
const char* const TEAM = "Team";
const char* const BRIDGE = "Bridge";
const char* const NIC_VLAN = "NicVlan";
const char* const TEAM_VLAN = "TeamVlan";
const char* const BRIDGE_VLAN = "BridgeVlan";

}  // namespace

RfAnswer NicURIs::rfSystem1EthernetCollection(const RfResource& root, const RfRequest& rq) {
    // Nothing in this description depends on the request, so it is built once, on the first call;
    // C++ makes that initialization thread-safe. Each pruning triple pairs an action name with the
    // member it concerns, here the links to the team and bridge collections.
    static const RouteFlows::CollectionRead how{
        .model = NIC,
        .pruning = {{"Nic", "Team_Dynamic", "Team"}, {"Nic", "Bridge_Dynamic", "Bridge"}},
    };
    return RouteFlows::collectionRead(rq, ethernetColl(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetEthX(const RfResource& root, const RfRequest& rq) {
    // Three members can be pruned, but the link rule asks ctx.pruned about "VLANs" alone; "OAM" is
    // handled by whether it is still in the document.
    static const RouteFlows::ItemRead how{
        .model = NIC,
        .idParams = {"ethId"},
        .pruning = {{"Nic", "NicVlan_Dynamic", "VLANs"}, {"Nic", "OAM_Dynamic", "OAM"}, {"Nic", "Sff_Dynamic", "Sff"}},
        .errText = "Failed to query EthernetInterfaces ethId:%s.",
        .linkRules =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                const std::string& ethId = ctx.ids.front();
                // Pruning goes by the action "OAM_Dynamic", this step by the presence of a
                // template, so either can take the link away. If pruning has removed it already,
                // oamLink finds no "OAM" and returns.
                oamLink(ctx.node, doc, ethId);
                // The document is moved into the call, so the result has to be assigned back;
                // nothing may read `doc` in between. This comes after oamLink, which needs the
                // document in place.
                doc = RedfishURIs::removeNode(std::move(doc), ctx.pruned.count("VLANs") > 0, ethId, ctx.message);
            },
    };
    return RouteFlows::itemRead(rq, ethX(root), how);
}

// The tree is not needed for a change, hence the unnamed first parameter, which stays because
// handlers share one signature. The fixed request is a static built here instead of through
// configure(), and it does not set postAction.
RfAnswer NicURIs::rfSystem1EthernetEthXOperation(const RfResource&, const RfRequest& rq) {
    static const RouteFlows::ConfigRequest how{.model = NIC, .idParams = {"ethId"}};
    return RouteFlows::configRequest(rq, how);
}

RfAnswer NicURIs::rfSystem1EthernetSffInfo(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = SFF,
        .idParams = {"ethId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            // The module's document links to its "Diagnostic" child, served by the next handler,
            // so that link needs the port id as well.
            RedfishURIs::replaceLinkId(doc, "Diagnostic", ctx.ids.front());
        },
    };
    return RouteFlows::itemRead(rq, sffNode(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetSffDiagInfo(const RfResource& root, const RfRequest& rq) {
    // Unlike the "Sff" read above, this one asks for a 1 s pause, so a client has to allow for a
    // slower answer.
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
    // Parent first, then VLAN, as in the URL: ".../eth0/VLANs/100/Statistics" stands for ethId
    // eth0 and vlanId 100. The team and bridge variants below keep the same order.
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
    // The node may be null here; oamRead checks it before use, so this handler must not
    // dereference it or call itemRead directly.
    static const RouteFlows::ItemRead how{
        .model = OAM,
        .idParams = {"ethId"},
        .linkRules = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            // Naming "Statistics" makes replaceEthX fill the link to the counters along with the
            // document's own id, since both carry the "ethX" mark.
            replaceEthX(doc, ctx.ids.front(), "Statistics");
        },
    };
    return oamRead(rq, oamNode(root), how);
}

RfAnswer NicURIs::rfSystem1EthernetOAMStat(const RfResource& root, const RfRequest& rq) {
    // Uses its own model and a pause of 200 ms, not the 1 s of statisticsRead, and goes through
    // oamRead because this node may be absent.
    static const RouteFlows::ItemRead how{
        .model = OAM_STAT,
        .idParams = {"ethId"},
        .pause = std::chrono::milliseconds(200),
        .writeIds = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            // No link member is given, so replaceEthX changes just the document's own "@odata.id";
            // replaceId then receives the same port id.
            replaceEthX(doc, ctx.ids.front());
            RedfishGlobals::replaceId(doc, ctx.ids.front());
        },
    };
    return oamRead(rq, oamStatNode(root), how);
}

RfAnswer NicURIs::rfSystem1TeamCollection(const RfResource& root, const RfRequest& rq) {
    // A POST here creates a team that has no id in the URL yet, hence the empty parameter list.
    // The GET description is static because it depends on nothing in the request.
    if (!isGet(rq)) return configure(rq, TEAM, {});
    static const RouteFlows::CollectionRead how{.model = TEAM};
    return RouteFlows::collectionRead(rq, teamColl(root), how);
}

RfAnswer NicURIs::rfSystem1TeamIdCollection(const RfResource& root, const RfRequest& rq) {
    // DELETE on one team. The id list must name the same parameter as the GET below, as both are
    // served under the same <teamId> route.
    if (!isGet(rq)) return configure(rq, TEAM, {"teamId"});
    return virtualRead(rq, teamNode(root), TEAM, "teamId", "TeamVlan_Dynamic", "Failed to query Team resource.");
}

RfAnswer NicURIs::rfSystem1TeamIdCollOperation(const RfResource&, const RfRequest& rq) {
    // Model and ids equal those of the DELETE branch above; postAction = true is what sets this
    // call apart.
    return configure(rq, TEAM, {"teamId"}, true);
}

RfAnswer NicURIs::rfSystem1EthernetTeamVLANs(const RfResource& root, const RfRequest& rq) {
    // A POST names the parent team alone, because the new VLAN has no id in the URL; the DELETE in
    // the next handler names both ids.
    if (!isGet(rq)) return configure(rq, TEAM_VLAN, {"teamId"});
    return vlanList(rq, teamVlans(root), TEAM_VLAN, "teamId");
}

RfAnswer NicURIs::rfSystem1EthernetTeamVLANsVlanId(const RfResource& root, const RfRequest& rq) {
    if (!isGet(rq)) return configure(rq, TEAM_VLAN, {"teamId", "vlanId"});
    return vlanRead(rq, teamVlan(root), TEAM_VLAN, "teamId", "Failed to query EthernetInterfaces");
}

RfAnswer NicURIs::rfSystem1EthTeamVLANsVlanIdOperation(const RfResource&, const RfRequest& rq) {
    return configure(rq, TEAM_VLAN, {"teamId", "vlanId"}, true);
}

RfAnswer NicURIs::rfSystem1EthernetEthXVLANs(const RfResource& root, const RfRequest& rq) {
    // Follows the team VLAN handlers step by step, with the port as parent. A change to the VLAN
    // flow of one usually has to be made in the other too.
    if (!isGet(rq)) return configure(rq, NIC_VLAN, {"ethId"});
    return vlanList(rq, ethVlans(root), NIC_VLAN, "ethId");
}

RfAnswer NicURIs::rfSystem1EthernetEthXVLANInfo(const RfResource& root, const RfRequest& rq) {
    if (!isGet(rq)) return configure(rq, NIC_VLAN, {"ethId", "vlanId"});
    return vlanRead(rq, ethVlan(root), NIC_VLAN, "ethId", "Failed to query EthernetInterfaces");
}

RfAnswer NicURIs::rfSystem1EthEthXVLANInfoOperation(const RfResource&, const RfRequest& rq) {
    // As with team VLANs, the ids match the DELETE branch and postAction marks the action call.
    return configure(rq, NIC_VLAN, {"ethId", "vlanId"}, true);
}

RfAnswer NicURIs::rfSystem1BridgeCollection(const RfResource& root, const RfRequest& rq) {
    // Bridges and their VLANs are registered for GET alone, so these four handlers have no isGet()
    // branch. Adding POST or DELETE to their routes would also need a call to configure() here, or
    // the request would be treated as a read.
    static const RouteFlows::CollectionRead how{.model = BRIDGE};
    return RouteFlows::collectionRead(rq, bridgeColl(root), how);
}

RfAnswer NicURIs::rfSystem1BridgeIdCollection(const RfResource& root, const RfRequest& rq) {
    // Same flow as a team; the differences are model, id parameter, VLAN action and the shared
    // error text in place of a literal one.
    return virtualRead(rq, bridgeNode(root), BRIDGE, "bridgeId", "BridgeVlan_Dynamic", RedfishURIs::queryErrInfo);
}

RfAnswer NicURIs::rfSystem1EthernetBridgeVLANs(const RfResource& root, const RfRequest& rq) {
    return vlanList(rq, bridgeVlans(root), BRIDGE_VLAN, "bridgeId");
}

RfAnswer NicURIs::rfSystem1EthBridgeVLANsVlanId(const RfResource& root, const RfRequest& rq) {
    return vlanRead(rq, bridgeVlan(root), BRIDGE_VLAN, "bridgeId", RedfishURIs::queryErrInfo);
}

// The placeholder names in these URLs are the names the handlers list as id parameters: <ethId>,
// <teamId>, <bridgeId> and <vlanId>. Renaming one here means renaming it in each handler that uses
// it. `root` is moved into the route builder and must not be used afterwards.
std::shared_ptr<RouteGroup> NicURIs::create(std::shared_ptr<const RfResource> root) {
    // One registration answers both "<url>" and "<url>/": the router drops one
    // trailing "/" (registering the second form would be a duplicate route).
    GroupRoutes r("Nic", std::move(root));
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces", &NicURIs::rfSystem1EthernetCollection);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>", &NicURIs::rfSystem1EthernetEthX);
    r.addTokenForwarding({"POST"}, "/Systems/1/EthernetInterfaces/<ethId>/Actions/EthernetInterface.Configure",
          &NicURIs::rfSystem1EthernetEthXOperation);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Sff", &NicURIs::rfSystem1EthernetSffInfo);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Sff/Diagnostic", &NicURIs::rfSystem1EthernetSffDiagInfo);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/Statistics", &NicURIs::rfSystem1EthernetStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthVLANsVlanIdStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/Statistics", &NicURIs::rfSystem1EthernetTeamStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthTeamVLANsVlanIdStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/Statistics",
          &NicURIs::rfSystem1EthernetBridgeStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/VLANs/<vlanId>/Statistics",
          &NicURIs::rfSystem1EthBridgeVLANsVlanIdStatistics);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/OAM", &NicURIs::rfSystem1EthernetOAMInfo);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/<ethId>/OAM/Statistics", &NicURIs::rfSystem1EthernetOAMStat);
    // The path ".../EthernetInterfaces/Team" also fits the pattern with <ethId> registered above,
    // and the same holds for "Bridge" below. Check how the router ranks literal segments against
    // placeholders before changing these URLs or their order.
    r.addTokenForwarding({"GET", "POST"}, "/Systems/1/EthernetInterfaces/Team", &NicURIs::rfSystem1TeamCollection);
    r.addTokenForwarding({"GET", "DELETE"}, "/Systems/1/EthernetInterfaces/Team/<teamId>", &NicURIs::rfSystem1TeamIdCollection);
    r.addTokenForwarding({"POST"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/Actions/NetworkBonding.Configure",
          &NicURIs::rfSystem1TeamIdCollOperation);
    r.addTokenForwarding({"GET", "POST"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/VLANs", &NicURIs::rfSystem1EthernetTeamVLANs);
    r.addTokenForwarding({"GET", "DELETE"}, "/Systems/1/EthernetInterfaces/Team/<teamId>/VLANs/<vlanId>",
          &NicURIs::rfSystem1EthernetTeamVLANsVlanId);
    // Port VLANs use the same action name further down but need their own handler, since the
    // parent parameter and the model differ.
    r.addTokenForwarding({"POST"},
          "/Systems/1/EthernetInterfaces/Team/<teamId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure",
          &NicURIs::rfSystem1EthTeamVLANsVlanIdOperation);
    r.addTokenForwarding({"GET", "POST"}, "/Systems/1/EthernetInterfaces/<ethId>/VLANs", &NicURIs::rfSystem1EthernetEthXVLANs);
    r.addTokenForwarding({"GET", "DELETE"}, "/Systems/1/EthernetInterfaces/<ethId>/VLANs/<vlanId>",
          &NicURIs::rfSystem1EthernetEthXVLANInfo);
    r.addTokenForwarding({"POST"}, "/Systems/1/EthernetInterfaces/<ethId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure",
          &NicURIs::rfSystem1EthEthXVLANInfoOperation);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge", &NicURIs::rfSystem1BridgeCollection);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>", &NicURIs::rfSystem1BridgeIdCollection);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/VLANs", &NicURIs::rfSystem1EthernetBridgeVLANs);
    r.addTokenForwarding({"GET"}, "/Systems/1/EthernetInterfaces/Bridge/<bridgeId>/VLANs/<vlanId>",
          &NicURIs::rfSystem1EthBridgeVLANsVlanId);
    return r.group();
}
