#pragma once
// Routes of the agent's manager resource and its configuration
// sub-resources below "Managers". Each configuration resource is read with
// its entity tag and changed by PATCH with If-Match.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class ManagerURIs {
public:
    // Builds the group "Manager" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "Managers"
    static RfAnswer rfGetManagers(const RfResource& root, const RfRequest& rq);
    // GET, PATCH "Managers/SyslogService"
    static RfAnswer rfManagersSyslogService(const RfResource& root, const RfRequest& rq);
    // POST "Managers/SyslogService/Actions/Manager.Reset"
    static RfAnswer rfResetSyslogService(const RfResource& root, const RfRequest& rq);
    // GET "Managers/Olvu"
    static RfAnswer rfGetManagerEntity(const RfResource& root, const RfRequest& rq);
    // GET "Managers/Olvu/DateTime"
    static RfAnswer rfGetDateTime(const RfResource& root, const RfRequest& rq);
    // GET, PATCH "Managers/Olvu/WatchDog"
    static RfAnswer rfHandleManagerWatchDog(const RfResource& root, const RfRequest& rq);
    // GET, PATCH "Managers/Olvu/OAM" (shielded while the OAM collection is off)
    static RfAnswer rfHandleOAMConfig(const RfResource& root, const RfRequest& rq);
    // GET, PATCH "Managers/Olvu/SummaryCfg"
    static RfAnswer rfHandleManagerSummary(const RfResource& root, const RfRequest& rq);
    // POST "Managers/Olvu/SocketConvertRedfish": the command-line tools'
    // socket requests in reduced-port mode (no authentication wrapper).
    static RfAnswer rfHandleManagerRedfish(const RfResource& root, const RfRequest& rq);
};
