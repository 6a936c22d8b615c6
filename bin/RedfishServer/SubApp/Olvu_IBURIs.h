#pragma once
// Routes of the host's InfiniBand ports: the port list, one port with its
// transceiver link, the port's transceiver and its diagnostic values. Every
// route is a GET of the collection or item read flow; nothing is pruned and
// nothing pauses.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class IBURIs {
public:
    // Builds the group "InfiniBand" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "InfiniBands"
    static RfAnswer rfSystem1InfiniBandsCollection(const RfResource& root, const RfRequest& rq);
    // GET "InfiniBands/<ibId>"
    static RfAnswer rfSystem1InfiniBandsIbX(const RfResource& root, const RfRequest& rq);
    // GET "InfiniBands/<ibId>/Sff"
    static RfAnswer rfSystem1InfiniBandsIbXSff(const RfResource& root, const RfRequest& rq);
    // GET "InfiniBands/<ibId>/Sff/Diagnostic"
    static RfAnswer rfSystem1InfiniBandsIbXDiagInfo(const RfResource& root, const RfRequest& rq);
};
