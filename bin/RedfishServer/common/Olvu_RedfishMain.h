#pragma once
// Start-up of the Redfish process: socket client, HTTP settings, link set-up
// through the monitor, TLS context, privilege drop, templates, route groups
// and the web server; and the three entry operations of reduced-port mode.
#include <openssl/ssl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "lib/common/text/Json.h"

// Ends the start-up with an exit status (the start-up line, if any, is
// printed before it is thrown).
struct RedfishStartupExit {
    int code;
};

// The backend of the route handlers over the socket client side.
class LibRESTfulBackend : public RedfishBackend {
public:
    Json libRESTfulGetInterface(const std::string& modelName, bool needList, const Json& item1, const Json& item2,
                                const Json& item3, const Json& item4, const RfToken& token) override;
    Json libRESTfulInterface(const std::string& modelName, const std::string& rqtType, const Json& rqtData,
                             bool needList, const Json& item1, const Json& item2, const Json& item3,
                             const Json& item4, const RfToken& token) override;
    Json getVemoSmsInfo(const RfToken& token) override;
    Json getVendorInfo() override;
    Json getTimersCfg() override;
    Json getEventReportConf(const RfToken& token) override;
    Json setEventReportConf(const std::string& body, const RfToken& token) override;
    Json eventReceiverHandle(const std::string& body, const RfToken& token) override;
    Json alertReceiverHandle(const std::string& body, const RfToken& token) override;
};

class RedfishMain {
public:
    using Starter = std::function<void(std::shared_ptr<const RfResource> root,
                                       std::shared_ptr<const RfResource> versions, SSL_CTX* tls,
                                       const std::string& host, int port)>;

    // The whole start-up; returns the exit status.
    static int main(const Starter& starter);

    // The one-line start-up result: "[code, 'message']" and an empty line.
    static void printResult(const Json& pair);

    static Json setupNetwork();
    static Json checkIPConfig(const std::string& olvuIp, const std::string& bmcIp, const std::string& olvuMask,
                              const std::string& bmcMask);
    static void rfStartServer(const std::string& host, int port, const Starter& starter);
    static void registerBluePrint(std::shared_ptr<const RfResource> root);

    // Reduced-port entry operations; outside reduced-port mode they do
    // nothing. Failures print the result pair and throw RedfishStartupExit(1).
    static void runBeforeMonitor();
    static void runTimers();
    // Line loop on `in`/`out` (standard input and output by default); ends
    // at the end of its input.
    static void dealPipeMessage(std::FILE* in = stdin, std::FILE* out = stdout);

    // The pass-through of the route "SocketConvertRedfish": hands the posted
    // request to the in-process engine with the HTTP peer, so that token-free
    // methods pass only for a loopback peer whose socket belongs to root or
    // the service user. Returns the parsed value.
    static Json socketConvert(const std::string& requestText, const std::string& remoteAddr, int remotePort,
                              const std::string& localAddr, int localPort);

    // The template root under the install root.
    static std::string templateRoot();
};
