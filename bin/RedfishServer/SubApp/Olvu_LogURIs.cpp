/*
 * Serves the log service collection, the one log service and its collect action, and the processor
 * collection. The two log service reads need no backend: they build an answer object locally and
 * pass it through the same helpers that fill templates from backend replies. Collecting logs
 * checks the request body first, then hands it to the "LogCollect" model and answers with the
 * resulting task. The processors use the shared collection read flow.
 */
#include "bin/RedfishServer/SubApp/Olvu_LogURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/StrUtil.h"

namespace {

const RfResource& system1(const RfResource& root) { return root.at("systems").at("system1"); }
const RfResource& logServices(const RfResource& root) { return system1(root).at("logservice"); }

// The fixed details of the log service.
Json logServiceDetails() {
    // It has the shape of a model's message, so the caller can wrap it in a status 200 answer and
    // fill the template from it.
    return Json{{"ServiceEnabled", true}, {"OverWritePolicy", "Unknown"}, {"MaxNumberOfRecords", 0},
                {"DateTime", nullptr},    {"Health", "OK"},               {"State", "Enabled"}};
}

// Required keys of the collection request, in checking order.
const std::vector<std::string>& collectLogParams() {
    static const std::vector<std::string> p{"Type", "TargetDevice", "MaxLogSizeMib", "Protocol",
                                            "Port", "User",         "Password",      "LogPath"};
    return p;
}

// Replaces "oDataID" in the text at `path` of `doc`, when it is one.
void replaceInText(Json& doc, const std::vector<std::string>& path, const std::string& id) {
    // The walk uses a pointer into `doc`, so the final assignment changes the document itself.
    // contains() is tested before [] because [] on a mutable object would insert the missing key
    // as null.
    Json* node = &doc;
    for (const auto& key : path) {
        if (!node->is_object() || !node->contains(key)) return;
        node = &(*node)[key];
    }
    if (node->is_string()) *node = text::replaceAll(node->get<std::string>(), "oDataID", id);
}

// The error's "Message" of a refused collection (its "MessageArgs" hold the
// monitor's text): that text, and why, where the text alone does not say.
std::string refusalMessage(const Json& answer) {
    // An empty result means there is no text to add: the answer has no textual message, or it is
    // not a refusal.
    if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_string()) return "";
    // A missing status counts as 200, so such an answer is not treated as a refusal.
    if (answer.value("status", Json(200)) == Json(200)) return "";
    std::string text = answer["message"].get<std::string>();
    // The prefix has 13 characters and the ending 12, so a size above 24 keeps them from
    // overlapping. "TargetDevice:host is invalid." has 29 characters and gets the explanation
    // appended; other texts pass unchanged.
    if (text.rfind("TargetDevice:", 0) == 0 && text.size() > 24 && text.compare(text.size() - 12, 12, " is invalid.") == 0)
        text += " TargetDevice is the SFTP server's IPv4 or IPv6 address; a host name is not resolved.";
    return text;
}

}  // namespace

RfAnswer LogURIs::rfComputerSystemLogServices(const RfResource& root, const RfRequest& rq) {
    // A list with the single id stands in for a model's reply, so the common helper can set the
    // member count and the link.
    Json answer{{"status", 200}, {"message", Json::array({LOG_SERVICE_ID})}};
    return RedfishGlobals::updateJsonOfMemCountAndOdataId(logServices(root).getResourceStr(), answer,
                                                          RedfishURIs::queryErrInfo, rq.param("sms"),
                                                          rq.param("smsID"));
}

RfAnswer LogURIs::rfComputerSystemLogServicesInfo(const RfResource& root, const RfRequest& rq) {
    if (rq.param("logType") != LOG_SERVICE_ID) return RedfishGlobals::make404ErrorResp();
    Json doc = logServices(root).at("log1").getResourceStr();
    // Without its template there is no document to fill.
    if (!doc.is_object()) return RedfishGlobals::retDictIsExceptionProc("Internal error.");
    doc["Id"] = LOG_SERVICE_ID;
    replaceInText(doc, {"@odata.id"}, LOG_SERVICE_ID);
    // The key below "Oem" is the vendor in effect at request time. If the template has no such
    // section, the walk stops and nothing is changed.
    replaceInText(doc, {"Actions", "Oem", RfResource::vendorId(), "#LogService.CollectLog", "target"},
                  LOG_SERVICE_ID);
    Json answer{{"status", 200}, {"message", logServiceDetails()}};
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, "Internal error.", rq.param("sms"),
                                            rq.param("smsID"));
}

RfAnswer LogURIs::rfCollectLog(const RfResource&, const RfRequest& rq) {
    // The body carries the upload server's user and password: it is never
    // logged nor echoed.
    if (rq.param("logType") != LOG_SERVICE_ID) return RedfishGlobals::make404ErrorResp();
    // A code other than 0 means `checked` is already the error body. The check comes before the
    // backend call, so an incomplete request starts no task.
    auto [code, checked] =
        RedfishGlobals::checkPostActionParam(rq.http.body, "LogService.CollectLog", collectLogParams());
    if (code != 0) return RedfishGlobals::makeResponse(checked, 400);
    // Json(rq.http.body) wraps the raw text as one JSON string; the backend gets the body as the
    // client sent it, not the `checked` value.
    Json answer = RedfishBackend::get()->libRESTfulInterface("LogCollect", "POST", Json(rq.http.body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // For an accepted collection refusalMessage() is empty, and the last text describes the
    // running task.
    return RedfishGlobals::makeResponseOfTask(answer, refusalMessage(answer), "Collect task is running background.");
}

RfAnswer LogURIs::rfSystem1Processors(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = "Processor", .errText = "Failed to query the information."};
    return RouteFlows::collectionRead(rq, system1(root).at("processorColl"), how);
}

std::shared_ptr<RouteGroup> LogURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Log", std::move(root));
    r.add({"GET"}, "/Systems/1/LogServices", &LogURIs::rfComputerSystemLogServices);
    r.add({"GET"}, "/Systems/1/LogServices/<logType>", &LogURIs::rfComputerSystemLogServicesInfo);
    // <logType> is the name both log service handlers read with param(); renaming it here alone
    // would turn their requests into 404 answers.
    r.add({"POST"}, "/Systems/1/LogServices/<logType>/Actions/LogService.CollectLog", &LogURIs::rfCollectLog);
    r.addTokenForwarding({"GET"}, "/Systems/1/Processors", &LogURIs::rfSystem1Processors);
    return r.group();
}
