#pragma once
// Requests of the monitor process to the BMC's Redfish service: the URL (with
// the IPv6 zone of the agent's link interface), the headers with the BMC
// token, and the process-wide lock around each request.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/AgentInterfaces.h"
#include "lib/common/RedfishClient/RedfishClient.h"
#include "lib/common/text/Json.h"

class ClassREST {
public:
    using Headers = std::map<std::string, std::string>;

    // The BMC token sent in "X-Auth-Token".
    std::string token;
    // When set and answering true, a request of this client is not begun
    // and one under way is cut, as at the registration's stop (the event
    // sender's stop).
    std::function<bool()> cancel;

    // One request to the BMC at [address, port]; the response whatever its
    // status, or nothing when no response came. `data`: an object is sent as
    // JSON text, a text unchanged, null sends no body.
    std::optional<BmcHttpReply> request(const std::string& method, const std::vector<std::string>& bmc,
                                        const std::string& path, const std::optional<Headers>& headers = std::nullopt,
                                        const Json& data = nullptr, double timeout = 10);

    Headers assembleHeader(const std::vector<std::string>& bmc, const std::string& nicName,
                           const std::string& nicIndex, const std::optional<Headers>& headers) const;
    static std::string assembleUrl(const std::vector<std::string>& bmc, const std::string& nicName,
                                   const std::string& nicIndex, const std::string& path);

    // The trust anchors and the identity the BMC's certificate must carry,
    // from the configuration ("Vemo_ca_file", "Vemo_cert_name" of
    // Olvu_System; relative paths under the install root). Without
    // "Vemo_ca_file" the BMC's certificate key must match the key pinned
    // after the registration over the link device (BmcKeyPin).
    static TlsPeerCheck bmcPeerCheck();

    // Why a request to the BMC at [address, port] cannot go now, or nothing
    // when it can: the agent's link interface is not known yet (the Redfish
    // process hands it over at its start), the address is not known, or
    // the local forward of a BMC reached at a loopback address does not
    // listen yet. A caller that spends a BMC token on a request asks this
    // first.
    static std::optional<std::string> notReady(const std::vector<std::string>& bmc);

    // The registration's stop: no request to the BMC starts from here on,
    // and one under way is cut; returns once none is under way.
    static void closeRequests();
    // A registration's start: requests go out again.
    static void openRequests();
    static bool requestsClosed();
    // A request of the calling thread that got no answer was cut on purpose
    // (requests closed, or the thread's registration has ended): its failure
    // is no error of the BMC.
    static bool cutOnPurpose();
};
