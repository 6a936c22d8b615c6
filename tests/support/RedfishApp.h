#pragma once
// The Redfish application of every registered route group, built on a
// template tree the way the Redfish process builds it at start.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/BaseLibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "bin/Monitor.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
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

// One request as the web server hands it to the application, from a
// documentation address, with the token header when one is given.
inline RfAnswer callRedfishApp(const RfApp& app, const std::string& method, const std::string& path,
                               const std::optional<std::string>& token, const std::string& body = "",
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.remote_addr = "192.0.2.7";
    if (token) req.headers.emplace("X-Auth-Token", *token);
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    return app.handle(req);
}

// The Redfish application answered by the real engine in this process, as in
// reduced-port mode: plug-in path "Sms/1", agent token "agent-token". The
// caller sets up the models and their timers first; endEngineRedfishApp
// undoes what this sets.
inline std::shared_ptr<const RfApp> engineRedfishApp() {
    BaseLibAdapter::setVEMOSmsInfo(Json::array({"Sms", "1"}));
    BaseLibAdapter::setVendorInfo("");
    BaseLibAdapter::setOLVUToken("agent-token");
    LibRESTfulAdapter::setLibFunc(&Monitor::libCallback);
    RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
    RedfishGlobals::resetCachesForTest();
    return buildRedfishApp(std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1");
}

inline void endEngineRedfishApp() {
    RedfishBackend::set(nullptr);
    LibRESTfulAdapter::resetLibFunc();
    RedfishGlobals::resetCachesForTest();
    RfResource::resetVendorForTest();
}
