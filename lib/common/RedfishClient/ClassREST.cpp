#include "lib/common/RedfishClient/ClassREST.h"

#include <atomic>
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

}  // namespace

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
    if (!nic.is_array() || nic.size() != 2) {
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
