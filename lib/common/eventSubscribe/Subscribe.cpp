/*
 * Subscribes the agent at the BMC's event service and takes in the events posted back. The hooks
 * set by wireRegistration drive it: stale subscriptions are deleted first, then resource events
 * are subscribed; alerts go through the same posting routine later. URLs registered by local
 * requesters sit in one table. An event for such a URL makes the handler fetch the resource, and
 * its body waits in a second table until the requester collects it. One mutex guards both tables
 * and the subscription token, and it is released before requests to the BMC go out.
 */
#include "lib/common/eventSubscribe/Subscribe.h"

#include <optional>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bin/AgentContext.h"
#include "bin/BaseLibAdapter.h"
#include "lib/common/RedfishClient/ClassREST.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/eventSubscribe/VemoAlert.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


// Not recursive: a function holding it must not call another one here that takes it, such as
// getSubscribeToken.
std::mutex g_subscribeMutex;  // the two maps and the token
using Table = std::vector<std::pair<std::string, std::string>>;
// A URL has one requester. Registering it again under another ID hands it over and keeps its place
// in the order.
Table g_resourceRecord;  // URL -> requester, registration order
// Holds one body per requester, so a newer event replaces a body that was not collected yet, even
// if it came from another URL.
Table g_handleData;      // requester -> body
// Made on the first subscription that needs it and then kept, so resource and alert subscriptions
// carry the same token.
std::optional<std::string> g_token;

// Replaces the value of a key, or appends the pair.
void put(Table& table, const std::string& key, const std::string& value) {
    // A linear search over a vector keeps the insertion order, which a sorted or hashed map would
    // lose. Callers hold g_subscribeMutex.
    for (auto& [k, v] : table) {
        if (k == key) {
            v = value;
            return;
        }
    }
    table.emplace_back(key, value);
}

// A missing setting, any text other than "true" in whatever case, or a failing read all mean plain
// http.
bool httpsOn() {
    try {
        auto v = CommonMethods::getConfigValue("Olvu_System", "Olvu_support_https");
        return v && text::lower(text::strip(*v)) == "true";
    } catch (const std::exception&) {
        return false;
    }
}

// Without a context or client this is an empty object, from which regField reads "" for each key,
// so callers need no check of their own.
Json regInfo() {
    auto c = AgentContext::current();
    return c && c->bmcClient ? c->bmcClient->getRegInfo() : Json::object();
}

// A missing or null field becomes "" and a value that is not a string, such as a port number,
// becomes its text.
std::string regField(const Json& reg, const char* key) {
    return reg.is_object() && reg.contains(key) && !reg[key].is_null() ? text::pyStr(reg[key]) : "";
}

// The template's JSON, nothing for a missing or empty file; throws for a
// file that is not JSON.
std::optional<Json> loadTemplate(const std::string& rel, bool warnMissingPath) {
    // The flag only picks the log text for a missing file; the result is the same either way.
    std::string path = CommonMethods::joinRoot(rel);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (warnMissingPath) {
            LOG_WARNING(log(), text::format("Path does not exists: %s.", path.c_str()));
        } else {
            LOG_WARNING(log(), "The subscription request body is empty.");
        }
        return std::nullopt;
    }
    std::optional<std::string> content = CommonFile::load(path);
    if (!content || text::strip(*content).empty()) {
        LOG_WARNING(log(), "The subscription request body is empty.");
        return std::nullopt;
    }
    std::string err;
    std::optional<Json> j = text::jsonLoads(*content, &err);
    // An array or a bare value is refused too, since callers set members on the result as on an
    // object.
    if (!j || !j->is_object()) throw std::runtime_error("Invalid subscription template " + path + ": " + err);
    return j;
}

// The requestData of a socket request text, parsed as the BMC's body.
Json eventBody(const std::string& requestText) {
    // Throws when the text is not a JSON object or a string requestData does not parse;
    // readEventBody turns that into the 400 answer. A missing requestData passes as null, on which
    // the handlers' at("Events") throws, so they answer false instead.
    std::optional<Json> req = text::jsonLoads(requestText);
    if (!req || !req->is_object()) throw std::invalid_argument("Request is not JSON.");
    Json data = req->value("requestData", Json());
    // requestData may hold the body as a string of JSON, which needs a second parse, or as JSON
    // already, which is returned as it is.
    if (data.is_string()) {
        std::optional<Json> body = text::jsonLoads(data.get<std::string>());
        if (!body) throw std::invalid_argument("Event body is not JSON.");
        return *body;
    }
    return data;
}

// The first extended message wins over the general one: with message "A" and extended info
// [{"Message": "B"}] the result is "B". A body that is not JSON or has no "error" gives "", as the
// text only serves a log line.
std::string parseMsgFromResp(const std::string& body) {
    std::optional<Json> j = text::jsonLoads(body);
    try {
        if (!j) throw std::invalid_argument("not json");
        const Json& err = j->at("error");
        std::string msg = err.value("message", "");
        const Json& ext = err.value("@Message.ExtendedInfo", Json::array());
        if (ext.is_array() && !ext.empty() && ext[0].contains("Message")) msg = text::pyStr(ext[0]["Message"]);
        return msg;
    } catch (const std::exception&) {
        LOG_DEBUG(log(), "Fail to parse response content.");
        return "";
    }
}

// 0 success, 1 failure, 2 conflict (a subscription with that destination exists).
int validSubscribeResponse(const std::optional<BmcHttpReply>& r) {
    if (!r) {
        // A request cut on purpose (the stop, an unregistration) is no
        // silence of the BMC.
        if (ClassREST::cutOnPurpose())
            LOG_DEBUG(log(), "Vemo did not respond.");
        else
            LOG_ERROR(log(), "Vemo did not respond.");
        return 1;
    }
    if (r->status == 400 || r->status == 404) {
        LOG_INFO(log(), text::format("Failed to subscribe resources, status code: %ld. %s", r->status,
                                     VemoAlert::escapeField(parseMsgFromResp(r->body)).c_str()));
        return 1;
    }
    if (r->status == 409) {
        LOG_INFO(log(), "Subscription resources have been registered.");
        return 2;
    }
    if (r->status != 200 && r->status != 201) {
        LOG_ERROR(log(), text::format("Status code not in [200, 201]: %ld %s.", r->status,
                                      VemoAlert::escapeField(r->body).c_str()));
        return 1;
    }
    LOG_INFO(log(), "Subscription resources registered successfully.");
    return 0;
}

// Deletes the BMC's subscriptions whose destination is one of `dests`; false
// when the list or one of its entries could not be read (the entries that
// could are handled all the same).
bool deleteByDestinations(const std::vector<std::string>& dests) {
    // A collection without "Members", or an entry without "@odata.id", makes at() throw; both
    // callers catch that.
    Json coll = VemoAlert::getVemoData(Subscribe::destURL);
    if (coll.is_null()) {
        LOG_WARNING(log(), "Failed to get Vemo event subscriptions.");
        return false;
    }
    // Speaks of reading only: a delete that fails is logged and leaves it true.
    bool complete = true;
    for (const auto& m : coll.at("Members")) {
        std::string url = m.at("@odata.id").get<std::string>();
        Json sub = VemoAlert::getVemoData(url);
        if (sub.is_null()) {
            // It may be the agent's own: the list is not known whole.
            LOG_WARNING(log(), text::format("Failed to get Vemo event subscription: %s.", url.c_str()));
            complete = false;
            continue;
        }
        // A missing Destination, or one that is not a string, counts as "".
        std::string dest = sub.value("Destination", Json("")).is_string() ? sub.value("Destination", "") : "";
        // The match is on the exact text, so callers pass both the http and the https form.
        // Subscriptions of other receivers are left alone.
        if (std::find(dests.begin(), dests.end(), dest) == dests.end()) continue;
        Json r = BaseLibAdapter::redfishToBmcGet(url, 10, "DELETE");
        long status = r.is_object() ? r.value("status_code", 0L) : 0;
        if (!r.is_object() || (status != 200 && status != 204 && status != 202)) {
            LOG_WARNING(log(), text::format("Failed to delete history subscription: %s.", url.c_str()));
        } else {
            LOG_INFO(log(), text::format("Delete history subscription successfully: %s.", url.c_str()));
        }
    }
    return complete;
}

// Attempts of the subscription steps after a registration whose reads of the
// BMC failed, and the pause after each failed one (the alert subscription's
// schedule).
constexpr int kSubscribeAttempts = 3;
// In seconds. Three attempts have two pauses between them, so the last read starts at least 120
// seconds after the first one failed.
constexpr double kSubscribeRetryWait = 60;

}  // namespace

void Subscribe::wireRegistration() {
    // Starts from the hooks already in place, so those not assigned below keep their value.
    RegisterHooks h = Register::hooks();
    // Each step is skipped once the registration it works for has ended.
    // The BMC's subscriptions are read (and the agent's stale ones removed)
    // before the agent subscribes: a read that failed is tried again, never
    // taken for an empty list, as a subscription posted then could be a
    // second one for the same destination.
    h.subscribeAfterRegister = [] {
        // The attempt count is checked before the wait, so the third failure leaves the loop at
        // once. True means the old subscriptions were read, whatever the post that follows
        // returned; false means the session ended or each read failed.
        for (int attempt = 1;; ++attempt) {
            if (Register::sessionEnded()) return false;
            if (delHistorySubscription()) {
                if (!Register::sessionEnded()) postSubscribeRegister(false);
                return true;
            }
            if (attempt >= kSubscribeAttempts) break;
            if (Register::sessionWait(kSubscribeRetryWait)) return false;
        }
        LOG_ERROR(log(), "Failed to read the Vemo event subscriptions, nothing subscribed.");
        return false;
    };
    h.isNeedAlertSubscribe = [] { return VemoAlert::isNeedSubscribe(); };
    h.handleHealthEvent = [] {
        // The repeat window is opened only after the health events were handled; on failure its
        // time stays as it was.
        if (Register::sessionEnded() || !VemoAlert::handleHealthEvent()) return false;
        VemoAlert::setCheckReportAlertTime(Clock::get()->monotonic() + VemoAlert::checkDuration);
        return true;
    };
    h.postAlertSubscribe = [] { return postSubscribeRegister(true); };
    h.setDoneGetBMCAlert = [](bool done) { VemoAlert::setDoneGetBMCAlert(done); };
    Register::setHooks(std::move(h));
}

void Subscribe::resetForTest() {
    std::lock_guard<std::mutex> lk(g_subscribeMutex);
    g_resourceRecord.clear();
    g_handleData.clear();
    g_token.reset();
}

std::string Subscribe::getSubscribeToken() {
    std::lock_guard<std::mutex> lk(g_subscribeMutex);
    return g_token.value_or("");
}

std::string Subscribe::buildDestination(const std::string& destination, bool withHttps) {
    std::string ip = "127.0.0.1";
    // An undetermined mode counts as not veth and keeps the loopback address.
    if (Register::isVethMode().value_or(false)) {
        ip = CommonMethods::getConfigValue("Olvu_System", "Olvu_http_server_ip").value_or("");
        // A colon marks an IPv6 address, which gets the interface as its zone: "fe80::1" becomes
        // "fe80::1%veth".
        if (ip.find(':') != std::string::npos) ip += "%veth";
    }
    std::string port = CommonMethods::getConfigValue("Olvu_System", "Olvu_http_server_port").value_or("");
    std::string d = text::replaceAll(destination, "_olvuIP", ip);
    d = text::replaceAll(d, "_olvuPort", port);
    // The slash belongs to the placeholder, so an empty ID leaves no trailing slash, and a value
    // that needs one must bring it.
    d = text::replaceAll(d, "/_SmsID", regField(regInfo(), "VemoSmsID"));
    if (withHttps && httpsOn()) {
        d = text::replaceAll(d, "http", "https");
        LOG_INFO(log(), text::format("Replace http with https,destination:%s.", d.c_str()));
    }
    return d;
}

std::string Subscribe::getSubscribeDestination(const std::string& templatePath) {
    std::optional<Json> t = loadTemplate(templatePath, true);
    if (!t) return "";
    Json d = t->value("Destination", Json(""));
    return buildDestination(d.is_string() ? d.get<std::string>() : "", false);
}

bool Subscribe::delHistorySubscription() {
    try {
        std::vector<std::string> dests;
        for (const char* cfg : {bmcSubscribeMsgCfg, bmcSubscribeAlertMsgCfg}) {
            std::string d = getSubscribeDestination(cfg);
            // An empty text must not get into the list: it would match subscriptions whose
            // Destination is missing or unreadable, which may belong to others.
            if (d.empty()) continue;
            dests.push_back(d);
            // An earlier run may have subscribed with the https setting switched the other way, so
            // both forms are looked for.
            dests.push_back(text::replaceAll(d, "http", "https"));
        }
        return deleteByDestinations(dests);
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Failed to delete history subscription.");
        // Reported like a failed read, so the registration hook tries again instead of subscribing
        // on top of an unknown list.
        return false;
    }
}

// Posts one subscription, for alerts or for the recorded URLs, and replaces an existing one on
// conflict. The session is checked again after slow steps, as it may end during them.
bool Subscribe::postSubscribeRegister(bool alert) {
    std::vector<std::string> urls;
    {
        std::lock_guard<std::mutex> lk(g_subscribeMutex);
        // Copied under the lock so that the BMC requests below run without it.
        for (const auto& [u, p] : g_resourceRecord) urls.push_back(u);
    }
    if (urls.empty()) {
        LOG_INFO_NOSYSLOG(log(), "There is no subscription registration request to be post.");
        // Having no URLs is success for resource events, as there is nothing to ask for. The alert
        // subscription does not depend on them and goes on.
        if (!alert) return true;
    }
    auto c = AgentContext::current();
    if (!c || !c->bmcClient) return false;
    if (Register::sessionEnded()) return false;
    if (!c->refreshBmcToken(30)) {
        if (Register::sessionEnded()) return false;
        LOG_ERROR(log(), "Failed to get Vemo Token.");
        return false;
    }
    // Read after the refresh, so the request uses the registration data and token as they stand
    // then.
    Json reg = c->bmcClient->getRegInfo();
    std::string token;
    {
        std::lock_guard<std::mutex> lk(g_subscribeMutex);
        // Checked and made under one lock, so that two concurrent callers cannot end up with
        // different tokens. An empty result is not stored, and the next call tries again.
        if (!g_token) {
            Json t = Linux::OlvuToken::regernateToken();
            if (t.is_string() && !t.get<std::string>().empty()) g_token = t.get<std::string>();
        }
        if (!g_token) {
            LOG_ERROR(log(), "Failed to get token.");
            return false;
        }
        token = *g_token;
    }
    if (alert) LOG_INFO(log(), "Prepare to subscribe Vemo event resources.");
    std::optional<Json> body = loadTemplate(alert ? bmcSubscribeAlertMsgCfg : bmcSubscribeMsgCfg, false);
    if (!body) return false;
    Json d = body->value("Destination", Json(""));
    const std::string dest = buildDestination(d.is_string() ? d.get<std::string>() : "", true);
    (*body)["Destination"] = dest;
    // Reading a missing key with [] inserts null, which is no object either, so one test covers
    // both a missing and a mistyped member.
    if (!(*body)["HttpHeaders"].is_object()) (*body)["HttpHeaders"] = Json::object();
    (*body)["HttpHeaders"]["X-Auth-Token"] = token;
    if (!alert) {
        LOG_INFO(log(), text::format("Subscription resources: %s.", text::pyStr(Json(urls)).c_str()));
        // Entries the template already lists are kept, and the recorded URLs are added after them.
        if (!(*body)["OriginResources"].is_array()) (*body)["OriginResources"] = Json::array();
        for (const auto& u : urls) (*body)["OriginResources"].push_back(Json{{"@odata.id", u}});
    }
    // The registration ended while the body was made: nothing is sent.
    if (Register::sessionEnded()) return false;
    // Shared by the first post and the one after a conflict, so both send the same body with the
    // same registration data.
    auto post = [&] {
        return c->bmcClient->request("POST", regField(reg, "VemoIpStr"), regField(reg, "VemoPortStr"), destURL,
                                     regField(reg, "VemoToken"), *body, timeout);
    };
    int verdict = validSubscribeResponse(post());
    if (verdict == 2) {
        // The BMC keeps a subscription for this destination, made with a
        // token this process may no longer hold: replace it.
        try {
            deleteByDestinations({dest, text::replaceAll(dest, "https", "http")});
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), "Failed to delete history subscription.");
        }
        verdict = validSubscribeResponse(post());
    }
    // A conflict that remains after the second post still returns true; only verdict 1 counts as
    // failure.
    return verdict != 1;
}

// Records the URLs before posting and keeps them if the post fails, so the subscription made after
// the next registration includes them.
Json Subscribe::BMCResourceSubscribeRegister(const Json& urls, const Json& processId) {
    if (urls.is_null() || processId.is_null()) {
        LOG_ERROR(log(), "Input parameter is null.");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(g_subscribeMutex);
        std::string pid = text::pyStr(processId);
        // A single URL is treated as a list of one.
        Json list = urls.is_array() ? urls : Json::array({urls});
        for (const auto& u : list) {
            put(g_resourceRecord, text::pyStr(u), pid);
        }
    }
    return postSubscribeRegister(false);
}

// Hands the body over and removes it, so a second call returns null until another event for this
// requester has been handled.
Json Subscribe::getResourceData(const Json& processId) {
    std::lock_guard<std::mutex> lk(g_subscribeMutex);
    std::string pid = text::pyStr(processId);
    for (auto it = g_handleData.begin(); it != g_handleData.end(); ++it) {
        if (it->first == pid) {
            Json body = it->second;
            g_handleData.erase(it);
            return body;
        }
    }
    return nullptr;
}

// Three answers: null for a requester without a registered URL, false while no body waits, true
// when getResourceData would return one. Looking does not remove the body.
Json Subscribe::checkIfDataAvailable(const Json& processId) {
    std::lock_guard<std::mutex> lk(g_subscribeMutex);
    std::string pid = text::pyStr(processId);
    bool registered = false;
    for (const auto& [u, p] : g_resourceRecord) registered = registered || p == pid;
    if (!registered) return nullptr;
    for (const auto& [p, b] : g_handleData) {
        if (p == pid) return true;
    }
    return false;
}

// The body of an event post, or nothing (logged) when it is not JSON: the
// sender's error, answered 400 rather than raised.
static std::optional<Json> readEventBody(const std::string& requestText) {
    try {
        return eventBody(requestText);
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Event post refused: %s", e.what()));
        return std::nullopt;
    }
}

static Json malformedEventAnswer() { return Json{{"status", 400}, {"message", "Parameter is invalid"}}; }

Json Subscribe::BMCResourceSubscribeHandle(const std::string& requestText) {
    std::optional<Json> read = readEventBody(requestText);
    if (!read) return malformedEventAnswer();
    Json body = std::move(*read);
    try {
        for (const auto& e : body.at("Events")) {
            std::string type = text::pyStr(e.at("EventType"));
            if (type != "ResourceUpdated") {
                LOG_ERROR(log(), text::format("Unsupported event type: %s.", VemoAlert::escapeField(type).c_str()));
                // An event that is unsupported, not registered or not fetched is skipped, and the
                // rest of the post is still handled; the answer stays true.
                continue;
            }
            std::string url = text::pyStr(e.at("OriginOfCondition").at("@odata.id"));
            std::string pid, registeredUrl;
            {
                std::lock_guard<std::mutex> lk(g_subscribeMutex);
                for (const auto& [u, p] : g_resourceRecord) {
                    // Compared without regard to case, as the BMC may spell the path differently.
                    // There is no break, so the last registered match wins.
                    if (text::lower(u) == text::lower(url)) {
                        pid = p;
                        registeredUrl = u;
                    }
                }
            }
            if (pid.empty()) continue;
            // The event only names the resource, so its content is fetched here, under the URL as
            // the requester registered it.
            Json r = BaseLibAdapter::redfishToBmcGet(registeredUrl, 10);
            if (!r.is_object()) {
                if (ClassREST::cutOnPurpose())
                    LOG_DEBUG(log(), "Vemo did not respond.");
                else
                    LOG_ERROR(log(), "Vemo did not respond.");
                continue;
            }
            long status = r.value("status_code", 0L);
            if (status == 400 || status == 404) {
                LOG_ERROR(log(), text::format("Vemo does not support the URL: %s.", registeredUrl.c_str()));
                continue;
            }
            if (status != 200 && status != 201) {
                LOG_ERROR(log(), text::format("Failed to get data from URL:%s, response: %ld.", registeredUrl.c_str(), status));
                continue;
            }
            // Taken again only now, so that a request of up to 10 seconds does not block the other
            // callers.
            std::lock_guard<std::mutex> lk(g_subscribeMutex);
            put(g_handleData, pid, r.value("content", ""));
        }
        return true;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to handle Vemo subscribe data: %s.",
                                          VemoAlert::escapeField(text::pyStr(body)).c_str()));
        return false;
    }
}

Json Subscribe::VemoAlertSubscribeHandle(const std::string& requestText) {
    // Until the alert log is marked ready, a post is acknowledged and dropped without being
    // parsed.
    if (!VemoAlert::doneGetBMCAlert()) return true;
    std::optional<Json> read = readEventBody(requestText);
    if (!read) return malformedEventAnswer();
    Json body = std::move(*read);
    try {
        for (const auto& e : body.at("Events")) {
            std::string type = text::pyStr(e.at("EventType"));
            if (type != "Alert") {
                LOG_WARNING(log(), text::format("Event type is not alert: %s.", VemoAlert::escapeField(type).c_str()));
                // Ends the whole post, unlike the resource handler, which skips the event. Alerts
                // ahead of this one in the list are already recorded.
                return false;
            }
            VemoAlert::recordAlert(e, true);
        }
        return true;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), text::format("Failed to handle Vemo event data: %s.",
                                          VemoAlert::escapeField(text::pyStr(body)).c_str()));
        return false;
    }
}
