#pragma once
// Routes of the agent's update service: the firmware and software inventory,
// the progress of the one SimpleUpdate, and the three update actions
// (SimpleUpdate, AsynchronousUpdate, EffectiveUpdate). The actions check only
// that the body names the keys they require; the update models check the
// values. The update service document itself belongs to the group "Event".
#include <memory>
#include <optional>
#include <string>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class UpdateURIs {
public:
    // Builds the group "Update" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "UpdateService/FirmwareInventory" and one member (model FirmwareInventory)
    static RfAnswer rfFirmwareInventory(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfFirmware(const RfResource& root, const RfRequest& rq);
    // GET "UpdateService/Progress" (model StatusInquiry, the SimpleUpdate slot)
    static RfAnswer rfGetProgress(const RfResource& root, const RfRequest& rq);
    // GET "UpdateService/SoftwareInventory" and one member (model SoftwareInventory)
    static RfAnswer rfSoftwareInventory(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSoftware(const RfResource& root, const RfRequest& rq);
    // POST "UpdateService/Actions/UpdateService.SimpleUpdate" (model Upgrade)
    static RfAnswer rfOperation(const RfResource& root, const RfRequest& rq);
    // POST "UpdateService/Actions/UpdateService.AsynchronousUpdate" (model AsyncUpgrade)
    static RfAnswer rfAsyncOperation(const RfResource& root, const RfRequest& rq);
    // POST "UpdateService/Actions/UpdateService.EffectiveUpdate" (model AsyncEffect)
    static RfAnswer rfEffectOperation(const RfResource& root, const RfRequest& rq);

    // True when the body is a JSON object whose "TransferProtocol" is a text
    // containing "SFTP" (case-sensitive).
    static bool isSftpProtocol(const std::optional<std::string>& body);
};
