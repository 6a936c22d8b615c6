#pragma once
// Routes of the host's Ethernet interfaces: the interface list, one interface
// with its links, and the interface configuration action. Team, bridge, VLAN,
// statistics, transceiver and OAM routes of the same group plug in here too.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class NicURIs {
public:
    // Builds the group "Nic" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "EthernetInterfaces"
    static RfAnswer rfSystem1EthernetCollection(const RfResource& root, const RfRequest& rq);
    // GET "EthernetInterfaces/<ethId>"
    static RfAnswer rfSystem1EthernetEthX(const RfResource& root, const RfRequest& rq);
    // POST "EthernetInterfaces/<ethId>/Actions/EthernetInterface.Configure"
    static RfAnswer rfSystem1EthernetEthXOperation(const RfResource& root, const RfRequest& rq);
    // GET "EthernetInterfaces/<ethId>/Sff" (the port's transceiver module)
    static RfAnswer rfSystem1EthernetSffInfo(const RfResource& root, const RfRequest& rq);
    // GET "EthernetInterfaces/<ethId>/Sff/Diagnostic" (its diagnostic values)
    static RfAnswer rfSystem1EthernetSffDiagInfo(const RfResource& root, const RfRequest& rq);
    // GET ".../Statistics" of a port, a team, a bridge and of a VLAN of each
    // (model "Statistics", 1 s pause)
    static RfAnswer rfSystem1EthernetStatistics(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthernetTeamStatistics(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthTeamVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthernetBridgeStatistics(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthBridgeVLANsVlanIdStatistics(const RfResource& root, const RfRequest& rq);
    // GET "EthernetInterfaces/<ethId>/OAM" (model "OAM") and its
    // "Statistics" (model "OAMStat", 0.2 s pause); 404 not found when the
    // installed template tree has no OAM node.
    static RfAnswer rfSystem1EthernetOAMInfo(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthernetOAMStat(const RfResource& root, const RfRequest& rq);

    // Teams (bonds), bridges and VLANs. GET reads; POST and DELETE create
    // configuration tasks of the models Team, NicVlan and TeamVlan.
    // GET, POST "EthernetInterfaces/Team"
    static RfAnswer rfSystem1TeamCollection(const RfResource& root, const RfRequest& rq);
    // GET, DELETE "EthernetInterfaces/Team/<teamId>"
    static RfAnswer rfSystem1TeamIdCollection(const RfResource& root, const RfRequest& rq);
    // POST "EthernetInterfaces/Team/<teamId>/Actions/NetworkBonding.Configure"
    static RfAnswer rfSystem1TeamIdCollOperation(const RfResource& root, const RfRequest& rq);
    // GET, POST "EthernetInterfaces/Team/<teamId>/VLANs"
    static RfAnswer rfSystem1EthernetTeamVLANs(const RfResource& root, const RfRequest& rq);
    // GET, DELETE "EthernetInterfaces/Team/<teamId>/VLANs/<vlanId>"
    static RfAnswer rfSystem1EthernetTeamVLANsVlanId(const RfResource& root, const RfRequest& rq);
    // POST ".../Team/<teamId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure"
    static RfAnswer rfSystem1EthTeamVLANsVlanIdOperation(const RfResource& root, const RfRequest& rq);
    // GET, POST "EthernetInterfaces/<ethId>/VLANs"
    static RfAnswer rfSystem1EthernetEthXVLANs(const RfResource& root, const RfRequest& rq);
    // GET, DELETE "EthernetInterfaces/<ethId>/VLANs/<vlanId>"
    static RfAnswer rfSystem1EthernetEthXVLANInfo(const RfResource& root, const RfRequest& rq);
    // POST ".../<ethId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure"
    static RfAnswer rfSystem1EthEthXVLANInfoOperation(const RfResource& root, const RfRequest& rq);
    // GET "EthernetInterfaces/Bridge", ".../Bridge/<bridgeId>", its VLANs and one of them
    static RfAnswer rfSystem1BridgeCollection(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1BridgeIdCollection(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthernetBridgeVLANs(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1EthBridgeVLANsVlanId(const RfResource& root, const RfRequest& rq);
};
