/*
 * Takes the text of one socket request, decides whether the caller may run it, and hands it to the
 * engine, the monitor control, the subscription service or the state accessors. callFunction
 * drives this: it parses, checks access, then tries callLibAdapterFunction, its own list of names
 * and callSubscribeFunction in turn, and the first that knows the method gives the reply. The
 * other functions keep agent-wide values in the current context, and build the heartbeat reply and
 * the requests to the BMC from them and from the BMC client's registration state.
 */
#include "bin/BaseLibAdapter.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <optional>
#include <set>

#include <vector>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ClientWatch.h"
#include "lib/common/time/Clock.h"

namespace {

// The shared_ptr keeps the context and its mutexes alive for as long as the caller holds it, even
// if another context becomes current meanwhile.
std::shared_ptr<AgentContext> ctx() { return AgentContext::current(); }


Json invalidMethod() { return CommonMethods::getJsonError(CommonMethods::ERROR, BaseLibAdapter::FUNC_INVALID); }

// Anything but a string becomes "", which equals no method or model name, so a malformed field
// fails the comparisons instead of throwing.
std::string textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Slot 0 holds item1 and slot 3 holds item4; callLibAdapterFunction relies on this shift when it
// fills the slots by hand for configIP.
ItemLevels itemsOf(const SocketModel& req) { return {req.item1, req.item2, req.item3, req.item4}; }

}  // namespace

// These names pass checkFuncWhiteList whatever their model or items, but callFunction still wants
// a trusted peer for them. Methods left out, such as getVemoSmsInfo or getSubscribeToken, need the
// agent's token.
const std::set<std::string>& BaseLibAdapter::FUNC_WHITE_SET() {
    static const std::set<std::string> names = {
        "olvucli",          "configIP",           "isVethMode",           "stopTimers",
        "startTimers",      "getTimersCfg",       "getVendorInfo",        "setOlvuNicInfo",
        "redfishToBmcGet",  "setupNtkService",    "socketHeartBeat",      "startAfterTimer",
        "runStartTimersThread", "subscribeBmcRegister", "checkStartTimersThread",
        "getSubscribeResourceData", "checkSubscribeResourceData"};
    return names;
}

// ---------------------------------------------------------------------------
// Access check
// ---------------------------------------------------------------------------

bool BaseLibAdapter::tokenMatches(const Json& presented, const Json& expected) {
    if (!presented.is_string() || !expected.is_string()) return false;
    const std::string& a = presented.get_ref<const std::string&>();
    const std::string& b = expected.get_ref<const std::string&>();
    // CRYPTO_memcmp reads a.size() bytes from both buffers, so the lengths have to be equal before
    // it runs. Its time does not depend on where the bytes differ.
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool BaseLibAdapter::isTrustedPeer(const SocketPeer& peer) {
    if (peer.kind == SocketPeer::Kind::InProcess) return true;
    // A peer without a known uid is refused here, before the uid is dereferenced. If the service
    // user cannot be found, root is the only loopback peer left.
    if (peer.kind != SocketPeer::Kind::Loopback || !peer.uid) return false;
    if (*peer.uid == 0) return true;
    std::optional<uid_t> service = olvusocket::serviceUserUid();
    return service && *service == *peer.uid;
}

bool BaseLibAdapter::checkSubscribeMethod(const SocketModel& req) {
    std::string method = textOf(req.method);
    // These two methods carry the subscription's token instead of the agent's, hence a check of
    // their own. A mismatch is not final: callFunction still compares the agent's token, while the
    // white list holds neither name.
    if (method != "bmcSubscribeHandle" && method != "bmcAlertSubscribeHandle") return false;
    auto subs = ctx()->subscriptions;
    if (!subs) return false;
    return tokenMatches(req.requestToken, Json(subs->getSubscribeToken()));
}

bool BaseLibAdapter::checkFuncWhiteList(const SocketModel& req) {
    std::string method = textOf(req.method);
    if (FUNC_WHITE_SET().count(method)) return true;
    std::string model = textOf(req.modelName);
    if (method == "libRESTfulGetInterface") {
        if (model == "PlatformProc" && req.func.is_null()) {
            // Only these four items pass without a token; with another item1, or with func set,
            // the request has to bring the agent's token.
            static const std::set<std::string> procItems = {"stopChild", "doExit", "dealProc", "getInfo"};
            if (req.item1.is_string() && procItems.count(req.item1.get<std::string>())) return true;
        }
        if (model == "Upgrade" && req.func == Json("isUpgAllowStop")) return true;
    }
    // A request that brings a token does not pass by this rule, so a wrong token is not ignored:
    // it has to match in callFunction.
    if (method == "libRESTfulInterface" && model == "OAMConfig" && req.requestType == Json("PATCH") &&
        req.requestToken.is_null())
        return true;
    return false;
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

bool BaseLibAdapter::isPlainRead(const SocketModel& req) {
    std::string method = textOf(req.method);
    std::string model = textOf(req.modelName);
    // Models whose read does something: PlatformProc's run commands and set
    // addresses; DrivesSilkScreen's lights the drives through the BMC and
    // must switch them back; DiskEvent's takes the RAID events and refreshes
    // the storage models in steps; OlvuToken's makes a new token; CharDevice's
    // writes to the device; SlowDisk's and DiskIOException's run detection
    // passes that keep their state between runs.
    static const std::set<std::string> acting = {"PlatformProc", "DrivesSilkScreen", "DiskEvent",    "OlvuToken",
                                                 "CharDevice",   "SlowDisk",         "DiskIOException"};
    // A request with func set is never taken for a read. A new model whose read has side effects
    // belongs in the set above: a wrong true lets work stop halfway, a wrong false merely finishes
    // work nobody waits for.
    if (acting.count(model) || !req.func.is_null()) return false;
    if (method == "libRESTfulGetInterface") return true;
    return (method == "libRESTfulInterface" || method == "olvucli") && req.requestType == Json("GET");
}

Json BaseLibAdapter::callFunction(const std::string& requestText, const SocketPeer& peer) {
    // checkJsonData answers a pair of code and value; only code 0 with an object goes on, since
    // the request's fields are taken from that object.
    Json check = CommonMethods::checkJsonData(Json(requestText));
    if (!check.is_array() || check.size() != 2 || check[0] != 0 || !check[1].is_object())
        return CommonMethods::getJsonError(CommonMethods::ERROR, "Request data is invalid.");
    SocketModel req = SocketModel::getSockModel(check[1]);

    // Any one of three ways is enough. For example, stopTimers from a root process over loopback
    // passes without a token, while the same request from an ordinary user's process needs the
    // agent's token.
    bool pass = checkSubscribeMethod(req) || (checkFuncWhiteList(req) && isTrustedPeer(peer)) ||
                tokenMatches(req.requestToken, getOlvuToken());
    if (!pass) {
        // Method and model are still unverified request text, so control characters are escaped
        // before they reach the log.
        LOG_DEBUG(logger(), text::format("Failed to verify token[%s:%s].",
                                         text::escapeControl(text::pyStr(req.method)).c_str(),
                                         text::escapeControl(text::pyStr(req.modelName)).c_str()));
        return Json::array({CommonMethods::UNAUTHORIZED_ERROR, "Failed to verify token."});
    }

    // Only a plain read is given up when its client leaves (clientwatch);
    // anything else (a change, an action named as a read, a stop) is
    // carried through whatever its client does, never left half applied.
    std::optional<clientwatch::ForClient> carriedThrough;
    // The optional is declared outside the if so that its object lasts until the return, over the
    // whole dispatch below.
    if (!isPlainRead(req)) carriedThrough.emplace(-1);

    // The test is on the optional, not on the value in it: an engine reply of false or null is
    // still the answer and ends the dispatch.
    if (auto r = callLibAdapterFunction(req)) return *r;

    std::string method = textOf(req.method);
    auto c = ctx();
    if (method == "socketHeartBeat") return socketHeartBeat(req.requestData);
    if (method == "getVemoSmsInfo") return getVemoSmsInfo(req.requestData);
    if (method == "getEventReportConf") return getEventReportConf(req.requestData);
    if (method == "setEventReportConf") return setEventReportConf(req.requestData);
    if (method == "getOlvuNicInfo") return getOlvuNicInfo(req.requestData);
    if (method == "setOlvuNicInfo") return setOlvuNicInfo(req.requestData);
    if (method == "getVendorInfo") return getVendorInfo(req.requestData);
    // Socket callers choose only the URL and the time-out; method and payload keep their defaults,
    // GET and null. A missing item2 means 10 seconds.
    if (method == "redfishToBmcGet") return redfishToBmcGet(req.item1, req.item2.is_null() ? Json(10) : req.item2);
    if (method == "getTimersCfg") return getOlvuTimersCfg();
    // Without a monitor these five names fall through to the end and get the same reply as an
    // unknown method.
    if (c->monitor) {
        if (method == "startTimers") return c->monitor->startTimers();
        if (method == "startAfterTimer") return c->monitor->startAfterTimer();
        if (method == "stopTimers") return c->monitor->stopTimers();
        if (method == "runStartTimersThread") return c->monitor->runStartTimersThread();
        if (method == "checkStartTimersThread") return c->monitor->checkStartTimersThread();
    }

    if (auto r = callSubscribeFunction(req, requestText)) return *r;
    return invalidMethod();
}

std::optional<Json> BaseLibAdapter::callLibAdapterFunction(const SocketModel& req) {
    std::string method = textOf(req.method);
    ItemLevels items = itemsOf(req);
    if (method == "libRESTfulGetInterface")
        return LibAdapter::libRESTfulGetInterface(req.modelName, req.needList, items, req.func);
    if (method == "libRESTfulInterface")
        return LibAdapter::libRESTfulInterface(req.modelName, req.requestType, req.requestData, req.needList,
                                               items);
    // Becomes a PlatformProc call: the command name goes into the first slot, the request data
    // into the second, and the caller's own model and items are not used.
    if (method == "configIP") {
        ItemLevels args;
        args[0] = "configIP";
        args[1] = req.requestData;
        return LibAdapter::libRESTfulGetInterface("PlatformProc", true, args);
    }
    // The method name itself is passed as func, which tells the engine which of the two was asked
    // for.
    if (method == "setupNtkService" || method == "isVethMode")
        return LibAdapter::libRESTfulGetInterface(req.modelName, false, items, method);
    // olvucli is answered only for GET on these three models. Anything else ends as an invalid
    // method, because no later step knows the name.
    if (method == "olvucli" && req.requestType == Json("GET")) {
        std::string model = textOf(req.modelName);
        if (model == "Drives" || model == "NVME" || model == "Volumes")
            return LibAdapter::libRESTfulInterface(req.modelName, "GET", req.requestData, req.needList, items);
    }
    return std::nullopt;
}

std::optional<Json> BaseLibAdapter::callSubscribeFunction(const SocketModel& req, const std::string& requestText) {
    auto subs = ctx()->subscriptions;
    // With no service wired the result is the same as for an unknown name, so the caller replies
    // that the method is invalid.
    if (!subs) return std::nullopt;
    std::string method = textOf(req.method);
    if (method == "subscribeBmcRegister") return subs->BMCResourceSubscribeRegister(req.item1, req.item2);
    if (method == "bmcSubscribeHandle") return subs->BMCResourceSubscribeHandle(requestText);
    if (method == "bmcAlertSubscribeHandle") return subs->VemoAlertSubscribeHandle(requestText);
    if (method == "getSubscribeResourceData") return subs->getResourceData(req.item1);
    if (method == "getSubscribeToken") return Json(subs->getSubscribeToken());
    if (method == "checkSubscribeResourceData") return subs->checkIfDataAvailable(req.item1);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Agent-wide state
// ---------------------------------------------------------------------------

void BaseLibAdapter::setOLVUToken(const Json& token) {
    // The locked accessors from here on share one pattern: the context is taken first and the lock
    // second, so the guard is released before the context can go. A setter replaces the whole
    // value; a getter copies it under the lock, so changing the returned value leaves the state
    // alone.
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuTokenMutex);
    c->state.OlvuToken = token;
}

Json BaseLibAdapter::getOlvuToken() {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuTokenMutex);
    return c->state.OlvuToken;
}

void BaseLibAdapter::setVEMOSmsInfo(const Json& pair) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuSmsInfoMutex);
    c->state.VemoSmsInfo = pair;
}

Json BaseLibAdapter::getVemoSmsInfo(const Json&) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuSmsInfoMutex);
    return c->state.VemoSmsInfo;
}

void BaseLibAdapter::setVendorInfo(const Json& vendor) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.vendorInfoMutex);
    c->state.vendorInfo = vendor;
}

Json BaseLibAdapter::getVendorInfo(const Json&) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.vendorInfoMutex);
    return c->state.vendorInfo;
}

bool BaseLibAdapter::setEventReportConf(const Json& conf) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.eventReportConfMutex);
    c->state.eventReportConfDict = conf;
    // Null resets the count; any other value adds one, even when the same configuration is set
    // again. Two settings in a row give 2, and null then gives 0.
    if (conf.is_null()) {
        c->state.VemoEventSubscribeSuccCount = 0;
        return true;
    }
    c->state.VemoEventSubscribeSuccCount += 1;
    // A value that is no object, or lacks a key, has been stored and counted all the same; only
    // the log shows null in its place.
    Json dest = conf.is_object() && conf.contains("Destination") ? conf["Destination"] : Json();
    Json types = conf.is_object() && conf.contains("EventTypes") ? conf["EventTypes"] : Json();
    LOG_INFO(logger(), text::format("Event subscribe successfully. Destination:%s, types:%s, count:%d.",
                                    text::pyStr(dest).c_str(), text::pyStr(types).c_str(),
                                    c->state.VemoEventSubscribeSuccCount));
    return true;
}

Json BaseLibAdapter::getEventReportConf(const Json&) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.eventReportConfMutex);
    return c->state.eventReportConfDict;
}

int BaseLibAdapter::getEventSubscribeSuccCount() {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.eventReportConfMutex);
    return c->state.VemoEventSubscribeSuccCount;
}

// Leaves the same state as setEventReportConf with null; configuration and count change under one
// lock.
void BaseLibAdapter::clearEventReportConf() {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.eventReportConfMutex);
    c->state.eventReportConfDict = nullptr;
    c->state.VemoEventSubscribeSuccCount = 0;
}

void BaseLibAdapter::setOlvuTimersCfg(const Json& cfg) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuTimersCfgMutex);
    c->state.OlvuTimersCfg = cfg;
}

Json BaseLibAdapter::getOlvuTimersCfg() {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuTimersCfgMutex);
    return c->state.OlvuTimersCfg;
}

void BaseLibAdapter::setVEMORegInfo(const Json& info) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.VemoRegInfoMutex);
    c->state.VemoRegInfo = info;
}

Json BaseLibAdapter::getVEMORegInfo() {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.VemoRegInfoMutex);
    return c->state.VemoRegInfo;
}

// No mutex is needed: both restart flags are atomics, which socketHeartBeat reads with exchange
// and load.
void BaseLibAdapter::setRestartRedfishInfo(bool flag) { ctx()->state.restartRedfish = flag; }

void BaseLibAdapter::setRestartMonitorInfo(bool flag) { ctx()->state.restartMonitor = flag; }

bool BaseLibAdapter::setOlvuNicInfo(const Json& pair) {
    auto c = ctx();
    {
        // The lock ends before the logging, which uses the caller's value and not the shared one.
        std::lock_guard<std::mutex> g(c->state.OlvuNicInfoMutex);
        c->state.OlvuNicInfo = pair;
    }
    LOG_INFO(logger(), text::format("Olvu Nic info %s.", text::pyRepr(pair).c_str()));
    return true;
}

Json BaseLibAdapter::getOlvuNicInfo(const Json&) {
    auto c = ctx();
    std::lock_guard<std::mutex> g(c->state.OlvuNicInfoMutex);
    return c->state.OlvuNicInfo;
}

bool BaseLibAdapter::certificateError() { return Server::getOLVUCertificateError(); }

Json BaseLibAdapter::socketHeartBeat(const Json&) {
    auto c = ctx();
    // One copy serves both lookups, so offline and registered come from the same moment. A missing
    // key, or no registration info yet, reads as false.
    Json reg = getVEMORegInfo();
    auto flag = [&reg](const char* key) -> Json {
        if (reg.is_object() && reg.contains(key)) return reg[key];
        return false;
    };
    Json out = Json::object();
    out["exceptionCnt"] = 0;
    out["offline"] = flag("offline");
    out["registered"] = flag("registered");
    // Read and cleared in one step, so one heartbeat reports true and the next ones false until
    // the flag is set again. A separate load and store could wipe a flag set in between.
    out["restartRedfish"] = c->state.restartRedfish.exchange(false);
    // Reading does not clear this one: it stays until setRestartMonitorInfo changes it.
    out["restartMonitor"] = c->state.restartMonitor.load();
    out["certificateStatus"] = certificateError();
    return out;
}

Json BaseLibAdapter::redfishToBmcGet(const Json& url, const Json& timeout, const std::string& method,
                                     const Json& payload) {
    auto c = ctx();
    // Refused before the token refresh, so a call without a target causes no traffic. A value that
    // is not a string passes and is turned into text below.
    if (url.is_null() || (url.is_string() && url.get<std::string>().empty())) {
        LOG_ERROR_NOSYSLOG(logger(), "Destination URL can't be null.");
        return false;
    }
    // Has to come before getRegInfo: the token sent with the request is read from the registration
    // state, which must be the one the refresh left.
    if (!c->refreshBmcToken(6)) {
        LOG_ERROR(logger(), "Failed to get Vemo Token.");
        return false;
    }
    Json reg = c->bmcClient->getRegInfo();
    auto field = [&reg](const char* key) {
        return reg.is_object() && reg.contains(key) ? text::pyStr(reg[key]) : std::string();
    };
    std::string host = reg.is_object() && reg.contains("VemoIpStr") && reg["VemoIpStr"].is_string()
                           ? reg["VemoIpStr"].get<std::string>() : "";
    // The port may be a string or a number, as pyStr makes text of either: 443 becomes "443". Null
    // is ruled out first, because its text would not be empty and would pass the check below.
    std::string port = reg.is_object() && reg.contains("VemoPortStr") && !reg["VemoPortStr"].is_null()
                           ? field("VemoPortStr") : "";
    if (host.empty() || port.empty()) {
        LOG_DEBUG(logger(), "Register info is invalid.");
        return false;
    }
    // A non-empty host proves that reg is an object, so contains is asked directly here. A missing
    // token does not stop the request; it goes out with an empty one.
    std::string token = reg.contains("VemoToken") && reg["VemoToken"].is_string() ? reg["VemoToken"].get<std::string>() : "";
    // A time-out that is no number, such as the string "5", falls back to 10 seconds.
    double seconds = timeout.is_number() ? timeout.get<double>() : 10;
    std::string path = text::pyStr(url);
    auto reply = c->bmcClient->request(method, host, port, path, token, payload, seconds);
    if (!reply) {
        std::string msg = text::format("Failed to request: %s %s.", method.c_str(), path.c_str());
        // A request the agent cut itself (the stop, an unregistration).
        if (c->bmcClient->cutOnPurpose())
            LOG_DEBUG(logger(), msg);
        else
            LOG_ERROR(logger(), msg);
        return false;
    }
    Json out = Json::object();
    // Any HTTP status counts as a reply: a 404 gives an object with status_code 404, so callers
    // have to look at the code and not just test for false.
    out["status_code"] = reply->status;
    out["content"] = CommonMethods::changeToStr(std::string_view(reply->body));
    return out;
}
