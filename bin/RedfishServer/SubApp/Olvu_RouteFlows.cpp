/*
 * Runs the common sequence behind the route handlers: check the URL ids, prepare a template copy,
 * ask the monitor through the backend, then build the answer. Handlers describe their route in a
 * small struct, and its callbacks adjust the document only when the reply's status is good. The
 * order matters: a bad id ends the request before any backend call, and a refused token is
 * answered with 401 before the reply reaches a document builder. No state is kept between
 * requests.
 */
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"

#include <stdexcept>

#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/text/Utf8.h"
#include "lib/common/time/Clock.h"

namespace {

// The model's items: the ids in order, then the extra marker, null-padded to four.
std::vector<Json> itemsOf(const std::vector<std::string>& ids, const char* marker = nullptr) {
    // For example, the id "eth0" with the marker gives "eth0", "POSTACTION", null, null. The
    // callers index items[0] to items[3], so the list must have exactly four entries.
    std::vector<Json> items;
    for (const auto& id : ids) items.emplace_back(id);
    if (marker) items.emplace_back(marker);
    if (items.size() > 4) {
        throw std::invalid_argument("A model call takes at most four items.");
    }
    items.resize(4, Json());
    return items;
}

void logReply(const std::string& model, const Json& reply) {
    // Tested first so that a large reply is not serialized when debug logging is off.
    if (!RedfishLog::debugEnabled()) return;
    RedfishLog::debug("Reply of " + model + ": " + RedfishLog::escapeForLog(text::jsonDumps(reply)));
}

std::string errTextOf(const std::string& errText, const std::vector<std::string>& ids) {
    // Without ids the text goes out unchanged, including a "%s" if it has one. With the ids "0"
    // and "7" the "%s" becomes "7".
    if (ids.empty()) return errText;
    // The ids passed checkPara: letters, digits and "_-:." only.
    return text::replaceAll(errText, "%s", ids.back());
}

}  // namespace

RfAnswer RouteFlows::fixedDocument(const RfRequest& rq, const RfResource& node) {
    // Works on the document's text, with no parsing and no backend call; only the plug-in
    // placeholders are replaced.
    std::string doc = node.getResource();
    RedfishLog::debug(doc);
    RfAnswer ans;
    ans.body = RedfishGlobals::replacePluginNameAndID(doc, rq.param("sms"), rq.param("smsID"));
    return ans;
}

std::optional<RfAnswer> RouteFlows::checkIds(const RfRequest& rq, const std::vector<std::string>& params,
                                             std::vector<std::string>& ids) {
    // Cleared first so that positions in ids match positions in params. After a refusal it holds
    // just the ids that passed before the bad one, so callers must return the refusal and not use
    // them.
    ids.clear();
    for (const auto& name : params) {
        auto [id, refusal] = RedfishGlobals::checkPara(name, rq.param(name));
        if (refusal) return refusal;
        ids.push_back(std::move(id));
    }
    return std::nullopt;
}

std::set<std::string> RouteFlows::prune(const RfRequest& rq, Json& doc, const std::vector<RfPruning>& pruning) {
    std::set<std::string> removed;
    for (const auto& p : pruning) {
        // A link is recorded only when popDisabledResource reports a removal, so link rules can
        // tell a pruned link from one the template never had.
        if (RedfishGlobals::popDisabledResource(rq.param("sms"), rq.param("smsID"), p.timer, p.action, doc, p.link)) {
            removed.insert(p.link);
        }
    }
    return removed;
}

RfAnswer RouteFlows::collectionRead(const RfRequest& rq, const RfResource& node, const CollectionRead& how) {
    std::vector<std::string> ids;
    if (!how.parentParam.empty()) {
        if (auto refusal = checkIds(rq, {how.parentParam}, ids)) return *refusal;
    }
    // Stays empty for a collection without a parent; the backend then gets null as its first item,
    // not an empty string.
    const std::string parentId = ids.empty() ? std::string() : ids.front();
    Json doc = node.getResourceStr();
    prune(rq, doc, how.pruning);
    Json reply = RedfishBackend::get()->libRESTfulGetInterface(
        how.model, true, ids.empty() ? Json() : Json(parentId), nullptr, nullptr, nullptr,
        HTTPAuth::getRfToken(rq.http));
    logReply(how.model, reply);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    // On any other status the ids are not written, and the builder receives the reply to answer
    // with the error text.
    if (LibRESTfulAdapter::checkStatusIsOk(reply) && how.writeIds) how.writeIds(doc, parentId);
    return RedfishGlobals::updateJsonOfMemCountAndOdataId(std::move(doc), reply, how.errText, rq.param("sms"),
                                                          rq.param("smsID"), parentId);
}

RfAnswer RouteFlows::itemRead(const RfRequest& rq, const RfResource& node, const ItemRead& how) {
    std::vector<std::string> ids;
    if (auto refusal = checkIds(rq, how.idParams, ids)) return *refusal;
    // The pause comes after the id check, so an invalid id is refused without waiting. A pause of
    // 200 ms is passed on as 0.2 seconds.
    if (how.pause.count() > 0) {
        Clock::get()->waitFor(std::chrono::duration<double>(how.pause).count());
    }
    Json doc = node.getResourceStr();
    const std::set<std::string> pruned = prune(rq, doc, how.pruning);
    auto items = itemsOf(ids);
    Json reply = RedfishBackend::get()->libRESTfulGetInterface(how.model, false, items[0], items[1], items[2],
                                                               items[3], HTTPAuth::getRfToken(rq.http));
    logReply(how.model, reply);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (LibRESTfulAdapter::checkStatusIsOk(reply)) {
        // This is a copy of the reply's message, or null if there is none, so link rules must test
        // its type before reading members.
        const Json& message = reply.contains(RedfishGlobals::MESSAGE) ? reply[RedfishGlobals::MESSAGE] : Json();
        // The context holds references to locals of this call; a callback must not keep it after
        // returning.
        ItemContext ctx{rq, node, ids, pruned, message};
        // A route's own writeIds replaces the default id writing completely. Link rules run
        // afterwards and so see a document whose ids are already in place.
        if (how.writeIds) {
            how.writeIds(doc, ctx);
        } else if (ids.size() == 1) {
            RedfishGlobals::replaceId(doc, ids[0]);
        } else if (ids.size() == 2) {
            RedfishGlobals::replaceTwoLevelId(doc, ids[0], ids[1]);
        }
        if (how.linkRules) how.linkRules(doc, ctx);
    }
    return RedfishGlobals::updateJsonOfList(std::move(doc), reply, errTextOf(how.errText, ids), rq.param("sms"),
                                            rq.param("smsID"));
}

RfAnswer RouteFlows::configRequest(const RfRequest& rq, const ConfigRequest& how) {
    std::vector<std::string> ids;
    if (auto refusal = checkIds(rq, how.idParams, ids)) return *refusal;
    const std::string& method = rq.http.method;
    // Stays null for every method but POST.
    Json data;
    if (method == "POST") {
        // UTF-8 text: the authentication wrapper refuses any other body.
        data = rq.http.body;
    }
    // The marker takes the slot right after the last id, so a route with postAction can have at
    // most three ids.
    auto items = itemsOf(ids, how.postAction ? POSTACTION : nullptr);
    Json reply = RedfishBackend::get()->libRESTfulInterface(how.model, method, data, false, items[0], items[1],
                                                            items[2], items[3], HTTPAuth::getRfToken(rq.http));
    logReply(how.model, reply);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    return RedfishGlobals::makeResponseOfTask(reply, how.failText);
}
