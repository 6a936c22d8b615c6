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
};
