#include "lib/common/RedfishClient/ClassREST.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/RedfishClient/BmcKeyPin.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {


// Requests to the BMC hold the gate shared while they run; closing it waits
// for them (they are cut at their next progress check).
struct Gate {
    std::shared_mutex mutex;
    std::atomic<bool> closed{false};
};

Gate& gate() {
    static Gate* g = new Gate();
    return *g;
}

// The request is not to go on: the BMC link is closed, or the calling
// thread works for a registration that has ended.
bool cancelled() { return gate().closed.load() || Register::sessionEnded(); }

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string zoneOf(const std::string& nicName, const std::string& nicIndex) {
    return nicName.empty() ? nicIndex : nicName;
}

// Whether something listens on TCP `port` of this machine (the process's own
// network namespace, so not a host path: the forward is a process of this
// agent, also when host paths come from another tree).
bool portListens(long long port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            auto f = text::split(line);
            // sl local_address rem_address st ...; the address ends in ":PORT" (hex)
            if (f.size() < 4 || f[3] != "0A") continue;
            auto colon = f[1].rfind(':');
            if (colon == std::string::npos) continue;
            char* end = nullptr;
            long p = std::strtol(f[1].c_str() + colon + 1, &end, 16);
            if (end && *end == '\0' && p == port) return true;
        }
    }
    return false;
}

bool isLoopback(const std::string& address) { return address == "::1" || address.rfind("127.", 0) == 0; }

// The agent's link interface pair as requests need it.
bool nicKnown(const Json& nic) { return nic.is_array() && nic.size() == 2; }

}  // namespace

std::optional<std::string> ClassREST::notReady(const std::vector<std::string>& bmc) {
    if (!nicKnown(BaseLibAdapter::getOlvuNicInfo())) return std::string("the agent's link interface is not known yet");
    if (bmc.size() != 2 || bmc[0].empty() || bmc[1].empty()) return std::string("the BMC's address is not known");
    auto port = text::parseDigits(bmc[1]);
    if (!port || *port <= 0 || *port > 65535) return "the BMC's port " + bmc[1] + " is invalid";
    // A BMC at a loopback address is reached through a local forward.
    if (isLoopback(bmc[0]) && !portListens(*port))
        return "the local forward of the BMC port " + bmc[1] + " does not listen yet";
    return std::nullopt;
}

ClassREST::Headers ClassREST::assembleHeader(const std::vector<std::string>& bmc, const std::string& nicName,
                                             const std::string& nicIndex,
                                             const std::optional<Headers>& headers) const {
    if (headers) return *headers;
    std::string host = bmc.at(0);
    if (isIpv6(host)) host += "%" + zoneOf(nicName, nicIndex);
    return Headers{{"X-Auth-Token", token},
                   {"content-type", "application/json"},
                   {"Connection", "close"},
                   {"Host", host}};
}

std::string ClassREST::assembleUrl(const std::vector<std::string>& bmc, const std::string& nicName,
                                   const std::string& nicIndex, const std::string& path) {
    const std::string& address = bmc.at(0);
    const std::string& port = bmc.at(1);
    if (isIpv6(address))
        return "https://[" + address + "%25" + zoneOf(nicName, nicIndex) + "]:" + port + path;
    return "https://" + address + ":" + port + path;
}

TlsPeerCheck ClassREST::bmcPeerCheck() {
    TlsPeerCheck check;
    try {
        auto ca = CommonMethods::getConfigValue("Olvu_System", "Vemo_ca_file");
        if (ca && !text::strip(*ca).empty()) check.caFile = CommonMethods::joinRoot(text::strip(*ca));
        auto name = CommonMethods::getConfigValue("Olvu_System", "Vemo_cert_name");
        if (name) check.peerName = text::strip(*name);
    } catch (...) {
        LOG_EXCEPTION(logger(), "Failed to read the BMC's trust settings.");
    }
    // Without anchors the BMC's own certificate is trusted by its pinned key;
    // configured anchors win, and a connection verified by them takes no pin.
    if (check.caFile.empty())
        check.keyCheck = BmcKeyPin::checker();
    else
        BmcKeyPin::forbidNewPin();
    return check;
}

std::optional<BmcHttpReply> ClassREST::request(const std::string& method, const std::vector<std::string>& bmc,
                                               const std::string& path, const std::optional<Headers>& headers,
                                               const Json& data, double timeout) {
    Json nic = BaseLibAdapter::getOlvuNicInfo();
    if (!nicKnown(nic)) {
        LOG_DEBUG(logger(), "Get Olvu nic info failed.");
        return std::nullopt;
    }
    if (bmc.size() != 2) {
        LOG_ERROR(logger(), "Request exception: invalid BMC address.");
        return std::nullopt;
    }
    std::string nicName = nic[0].is_null() ? "" : text::pyStr(nic[0]);
    std::string nicIndex = nic[1].is_null() ? "" : text::pyStr(nic[1]);
    Headers hdrs = assembleHeader(bmc, nicName, nicIndex, headers);
    std::optional<std::string> body;
    if (data.is_object())
        body = text::jsonDumps(data);
    else if (data.is_string())
        body = data.get<std::string>();
    else if (!data.is_null())
        body = text::jsonDumps(data);
    std::string url = assembleUrl(bmc, nicName, nicIndex, path);
    LOG_DEBUG(logger(), "request url:" + url);
    TlsPeerCheck check = bmcPeerCheck();
    std::function<bool()> own = cancel;
    auto cut = [own] { return cancelled() || (own && own()); };
    try {
        std::lock_guard<std::mutex> g(CommonMethods::getStorelibInitLock());
        std::shared_lock<std::shared_mutex> open(gate().mutex);
        if (cut()) {
            LOG_DEBUG(logger(), "The registration has ended, no request to the BMC: " + url);
            return std::nullopt;
        }
        RedfishClient client(method, url, body, hdrs, timeout, check);
        client.setCancel(cut);
        return client.request();
    } catch (const RequestPortTaken& e) {
        // Logged once where the port is held; the callers' own pacing tries
        // again.
        LOG_DEBUG(logger(), std::string("Request not made: ") + e.what());
        return std::nullopt;
    } catch (const std::exception& e) {
        // Cut on purpose (the stop, an ended registration): not an error.
        if (cut())
            LOG_DEBUG(logger(), std::string("Request cancelled: ") + e.what());
        else
            LOG_ERROR(logger(), std::string("Request exception: ") + e.what());
        return std::nullopt;
    }
}

void ClassREST::closeRequests() {
    gate().closed = true;
    // Waits for the requests under way, which the flag cuts.
    std::unique_lock<std::shared_mutex> waitForRunning(gate().mutex);
}

void ClassREST::openRequests() { gate().closed = false; }

bool ClassREST::requestsClosed() { return gate().closed.load(); }

bool ClassREST::cutOnPurpose() { return cancelled(); }
