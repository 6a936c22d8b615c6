#pragma once
// The Redfish application of the registered route groups, built on a
// template tree (the shipped one by default), answering through a fake
// monitor (FakeBackend).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "tests/unit/web/FakeBackend.h"
#include "tests/support/RedfishApp.h"

inline const std::string kShippedTemplates =
    std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1";

namespace webtest {

// The Ethernet interfaces of the system, and the port the NIC route tests ask about.
inline const std::string kEth = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces";
inline const std::string kPort = "0000:00:1c.0_0000:3b:00.0";  // a PCI port id: ":" and "." are allowed

}  // namespace webtest

struct AppScope : FakeBackendScope {
    std::shared_ptr<const RfApp> app;
    explicit AppScope(const std::string& templates = kShippedTemplates) {
        app = buildRedfishApp(templates);
    }
    ~AppScope() { RfResource::resetVendorForTest(); }

    RfAnswer call(const std::string& method, const std::string& path, std::optional<std::string> token = "good-token",
                  const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
        return callRedfishApp(*app, method, path, token, body, headers);
    }
};
