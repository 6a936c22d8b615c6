#pragma once
// The Redfish application of every registered route group, built on a
// template tree the way the Redfish process builds it at start.
#include <memory>
#include <string>

#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

inline std::shared_ptr<const RfApp> buildRedfishApp(const std::string& templates) {
    RfResource::resetVendorForTest();
    auto versions = RfResource::loadVersions(templates);
    auto root = RfResource::loadServiceRoot(templates);
    RedfishURIs::clearQueueForTest();
    RegisterApp::registerBluePrint(root);
    auto app = RedfishURIs::buildApp(root, versions);
    RedfishURIs::clearQueueForTest();
    return app;
}
