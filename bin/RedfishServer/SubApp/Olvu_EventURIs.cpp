/*
 * Answers the event service document, the BMC's subscription, the update service root and the two
 * inbound event posts. Handlers that need live data ask RedfishBackend with the caller's token,
 * and a refused token is answered before any data of the reply is used. The reads then fill a
 * private copy of a template node, while the posts reduce the reply to a short status message. No
 * state is kept between requests: the template tree comes in as `root`, and create() binds the
 * handlers to their URLs.
 */
#include "bin/RedfishServer/SubApp/Olvu_EventURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

namespace {

const RfResource& eventService(const RfResource& root) { return root.at("eventService"); }

// An error object of the monitor or of the socket client {"status", "message"}
// (a subscription holds "Destination" instead).
bool isErrorObject(const Json& v) {
    // "Destination" decides: {"status": 404, "message": "x"} is an error, while an object that
    // also holds "Destination" counts as subscription data.
    return RedfishGlobals::isAnswerObject(v) && !v.contains("Destination");
}

// Call it only after isErrorObject or isAnswerObject has accepted `v`: the const operator[] cannot
// add a missing key, so both must be there.
RfAnswer answerError(const Json& v) {
    return RedfishGlobals::makeResponse(v[RedfishGlobals::MESSAGE],
                                        RedfishGlobals::httpStatusOf(v[RedfishGlobals::STATUS]));
}

// Maps the monitor's reply to an event post. The order matters: a filled answer object would pass
// the truthy test as well, so a reply with status 400 would go out as 200 "OK" if that test came
// first.
RfAnswer receiverAnswer(const Json& reply) {
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (RedfishGlobals::isAnswerObject(reply)) return answerError(reply);
    if (RedfishGlobals::truthy(reply)) {
        return RedfishGlobals::makeResponse(Json{{"status", 200}, {"message", "OK"}}, 200);
    }
    // What is left is a reply that says nothing useful, such as false; the sender gets the
    // internal error text with HTTP status 400.
    return RedfishGlobals::makeResponse(RedfishGlobals::internalErrInfo, 400);
}

}  // namespace

RfAnswer EventURIs::rfEventService(const RfResource& root, const RfRequest& rq) {
    return RouteFlows::fixedDocument(rq, eventService(root));
}

// Serves both methods of the URL: POST hands the body to the backend as the new subscription, and
// the GET branch below reports whether one exists.
RfAnswer EventURIs::rfEGetSubscriptionEntity(const RfResource& root, const RfRequest& rq) {
    const RfToken token = HTTPAuth::getRfToken(rq.http);
    if (rq.http.method == "POST") {
        Json reply = RedfishBackend::get()->setEventReportConf(rq.http.body, token);
        // A bare false stands for rejected input. It must be caught before the truthy test further
        // down, which would report the same value as an internal error.
        if (reply.is_boolean() && !reply.get<bool>()) {
            return RedfishGlobals::makeResOfInputError(RedfishGlobals::paramErrInfo, RedfishGlobals::paramErrCode,
                                                       "Post Subscriptions. Because of");
        }
        if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
        // A subscription that was not stored is not answered as stored.
        if (isErrorObject(reply) && !RedfishGlobals::statusIs200(reply[RedfishGlobals::STATUS])) {
            return answerError(reply);
        }
        // An answer object with status 200 passes the check above and goes on to the fixed "ok"
        // body; a reply without content, such as null, stops here.
        if (!RedfishGlobals::truthy(reply)) {
            return RedfishGlobals::makeResponse(RedfishGlobals::internalErrInfo, RedfishGlobals::internalErrCode);
        }
        return RedfishGlobals::makeResponse(Json{{"status", 200}, {"message", "ok"}}, 200);
    }
    Json doc = eventService(root).at("eventColl").getResourceStr();
    Json reply = RedfishBackend::get()->getEventReportConf(token);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    // A failed read is not an existing subscription.
    if (isErrorObject(reply)) return answerError(reply);
    // The collection holds one subscription at most, so null gives a count of 0 and anything else
    // that got this far a count of 1.
    if (reply.is_null()) {
        doc[RedfishGlobals::MEMBER_COUNT] = 0;
        // at() throws when "Members" is absent or empty, so the template has to hold one entry.
        // Only the link is removed; the entry itself stays in the array.
        doc.at("Members").at(0).erase("@odata.id");
    } else {
        doc[RedfishGlobals::MEMBER_COUNT] = 1;
    }
    return RedfishGlobals::answerDocument(doc, rq.param("sms"), rq.param("smsID"));
}

// The <SubcpId> of the URL selects nothing, because the backend is asked for its one subscription
// without an id. It appears in the debug line only.
RfAnswer EventURIs::rfSubscriptions(const RfResource& root, const RfRequest& rq) {
    Json doc = eventService(root).at("eventColl").at("subscriptions").getResourceStr();
    Json reply = RedfishBackend::get()->getEventReportConf(HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (isErrorObject(reply)) return answerError(reply);
    if (reply.is_object()) {
        // The subscription's token is never written into the answer.
        Json values = Json::object();
        // A key is passed on only when the reply has it, so a missing one does not overwrite the
        // template's value with null.
        if (reply.contains("Destination")) values["Destination"] = reply["Destination"];
        if (reply.contains("EventTypes")) values["EventTypes"] = reply["EventTypes"];
        RedfishGlobals::replaceKVList(doc, values);
    } else {
        // Without a subscription the template is still answered, just unfilled. The id is client
        // input and is escaped before it reaches the log.
        RedfishLog::debug(text::format("Event not configed, subcpID:%s.",
                                       RedfishLog::escapeForLog(rq.param("SubcpId")).c_str()));
    }
    return RedfishGlobals::answerDocument(doc, rq.param("sms"), rq.param("smsID"));
}

RfAnswer EventURIs::rfUpdateService(const RfResource& root, const RfRequest& rq) {
    Json doc = root.at("updateService").getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface("OS", false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // Failures other than a refused token are left to this helper, which gets the whole reply and
    // the error text to use.
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, "Failed to query Systems resource.",
                                            rq.param("sms"), rq.param("smsID"));
}

RfAnswer EventURIs::rfEventReceiver(const RfResource&, const RfRequest& rq) {
    RedfishLog::info("Recveive a meesage.");
    // The optional holds a finished refusal when the body is not text, so the backend is not
    // called with such a body.
    if (auto refusal = RedfishGlobals::refuseNonTextBody(rq.http)) return *refusal;
    return receiverAnswer(RedfishBackend::get()->eventReceiverHandle(rq.http.body, HTTPAuth::getRfToken(rq.http)));
}

RfAnswer EventURIs::rfEventReceiverAlert(const RfResource&, const RfRequest& rq) {
    RedfishLog::info("Recveive a Vemo event meesage.");
    if (auto refusal = RedfishGlobals::refuseNonTextBody(rq.http)) return *refusal;
    return receiverAnswer(RedfishBackend::get()->alertReceiverHandle(rq.http.body, HTTPAuth::getRfToken(rq.http)));
}

std::shared_ptr<RouteGroup> EventURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Event", std::move(root));
    r.add({"GET"}, "/EventService", &EventURIs::rfEventService);
    r.addTokenForwarding({"GET", "POST"}, "/EventService/Subscriptions", &EventURIs::rfEGetSubscriptionEntity);
    r.addTokenForwarding({"GET"}, "/EventService/Subscriptions/<SubcpId>", &EventURIs::rfSubscriptions);
    r.addTokenForwarding({"GET"}, "/UpdateService", &EventURIs::rfUpdateService);
    // The BMC's own event posts carry the subscription token, which the
    // monitor checks.
    r.addOpen({"POST"}, "/EventService/EventReceiver", &EventURIs::rfEventReceiver);
    r.addOpen({"POST"}, "/EventService/EventReceiverAlert", &EventURIs::rfEventReceiverAlert);
    return r.group();
}
