#pragma once
// The forwarding-service model as the engine's only model, with its service
// records and the port-mapping records cleared.
#include "bin/LibAdapter.h"
#include "lib/Linux/cdev/NetworkService.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

inline void resetNetworkServiceState() {
    Linux::NetworkService::resetForTest();
    BaseLibClass::resetPortMapForTest();
}

inline void useNetworkServiceModel() {
    registerNetworkServiceClasses(LibAdapter::registry());
    LibAdapter::setOLVUClassPath(
        Json::parse(R"({"NetworkService": {"class": "lib.Linux.cdev.NetworkService.NetworkService", "keys": ""}})"));
    resetNetworkServiceState();
}
