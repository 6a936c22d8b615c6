#pragma once
// Routes of the host's storage: the storage collection, the storage
// subsystem "Storage/1" with its links, the RAID and SAS controllers, the
// controller battery, the PHY error counters ("BitError") of a controller
// and its expanders, the drives and the volumes. Adapter routes of the same
// group plug in here too.
#include <memory>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

class StorageURIs {
public:
    // Builds the group "Storage" on the service root of the template tree.
    static std::shared_ptr<RouteGroup> create(std::shared_ptr<const RfResource> root);

    // GET "Storage"
    static RfAnswer rfSystem1StorageColl(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1"
    static RfAnswer rfSystem1Storage(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/StorageControllers"
    static RfAnswer rfSystem1StorageControllersColl(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/StorageControllers/<SCId>"
    static RfAnswer rfSystem1StorageControllers(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/StorageControllers/<SCId>/Battery"
    static RfAnswer rfSystem1Battery(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/StorageControllers/<SCId>/BitError"
    static RfAnswer rfSystem1ErrorCodes(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/StorageControllers/<SCId>/BitError/<ErrType>"
    static RfAnswer rfSystem1ErrorCodesListInfo(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/Drives"
    static RfAnswer rfSystem1DrivesColl(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/Drives/<driveId>" (SMART block by protocol)
    static RfAnswer rfSystem1Drives(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/Drives/<driveId>/RebuildState"
    static RfAnswer rfSystem1DrivesDiskRebuildState(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/Volumes"
    static RfAnswer rfSystem1VolumesColl(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/Volumes/<volumesId>" (links to the drives of its spans)
    static RfAnswer rfSystem1Volumes(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/FC" and "Storage/1/FC/<FCId>"
    static RfAnswer rfSystem1FCColl(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1FCs(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/FCoE" and "Storage/1/FCoE/<FCoEId>"
    static RfAnswer rfSystem1FCoEColl(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1FCoE(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/iSCSI" and "Storage/1/iSCSI/<iSCSIId>"
    static RfAnswer rfSystem1iSCSIColl(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1iSCSIs(const RfResource& root, const RfRequest& rq);
    // GET "Storage/1/PCIE_SSD" and "Storage/1/PCIE_SSD/<NVMEId>" (templates "NVME")
    static RfAnswer rfSystem1NVMEColl(const RfResource& root, const RfRequest& rq);
    static RfAnswer rfSystem1NVMEs(const RfResource& root, const RfRequest& rq);
};
