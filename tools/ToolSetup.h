#pragma once
// Start-up steps shared by the command-line tools.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "bin/LibRESTfulAdapter.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/log/Logger.h"

namespace toolsetup {

// The working directory becomes the install root; the loggers come from
// `loggingCfg` (relative to it).
inline void enterInstallRoot(const std::string& installRoot, const char* loggingCfg) {
    CommandManage::ignoreSignals();
    if (::chdir(installRoot.c_str()) != 0)
        std::fprintf(stderr, "Cannot change to the install root %s.\n", installRoot.c_str());
    try {
        Logger::initLogger(loggingCfg);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to initialise the loggers: %s\n", e.what());
    }
}

// The road of socket requests to the agent: the local socket of the monitor
// (`Olvu_socket_port`, 8091 when unset), or in reduced-port mode the
// pass-through route of the Redfish process. A client that cannot be set up
// fails the request later ("Send message failed.").
inline void connectToAgent() {
    if (CommonMethods::getReducePort()) {
        LibRESTfulAdapter::setLibFunc(&LibRESTfulAdapter::libCallFuntion);
        return;
    }
    const auto port = CommonMethods::getConfigValue("Olvu_System", "Olvu_socket_port");
    Client::initClient(CommonMethods::getIntValue(Json(port.value_or(""))));
}

}  // namespace toolsetup
