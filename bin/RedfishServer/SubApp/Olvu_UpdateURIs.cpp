/*
 * Serves the inventories and the progress of the update service and starts its three update
 * actions. The reads hand a short description of model, id parameter and error text to RouteFlows,
 * which fills a node below updateService. The actions each describe themselves in an UpdateAction
 * and share postAction, which checks the keys of the body, posts it to the action's model and lets
 * the action's own function shape the answer. That function also has to deal with a refused token,
 * because postAction does not look at the answer.
 */
#include "bin/RedfishServer/SubApp/Olvu_UpdateURIs.h"

#include <functional>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/Utf8.h"

namespace {

const char* const QUERY_ERR = "Failed to query the information.";

const RfResource& updateService(const RfResource& root) { return root.at("updateService"); }

// One update action: its name, model, required keys in checking order, the
// further keys required over SFTP, and how the monitor's answer is given.
struct UpdateAction {
    std::string name;
    std::string model;
    std::vector<std::string> required;
    std::vector<std::string> sftpRequired;
    // Called with whatever the backend returned, so an implementation must test for a refused
    // token itself.
    std::function<RfAnswer(const Json& answer)> answer;
};

// The three actions share: the key check, the body passed on unchanged with
// the request's token, and the action's own answer. The body carries the
// package server's user and password: nothing of it is logged or echoed.
RfAnswer postAction(const RfRequest& rq, const UpdateAction& action) {
    const std::string& body = rq.http.body;
    // (The authentication wrapper lets only UTF-8 text through.)
    std::vector<std::string> required = action.required;
    // The further keys go into a local copy, because action is a static object shared between
    // requests. SimpleUpdate over SFTP thus requires its six fetch keys, then "User" and
    // "Password", eight in all; over another protocol it stays at six. An action without SFTP keys
    // skips the parsing of the body here.
    if (!action.sftpRequired.empty() && UpdateURIs::isSftpProtocol(body))
        required.insert(required.end(), action.sftpRequired.begin(), action.sftpRequired.end());
    auto [code, checked] = RedfishGlobals::checkPostActionParam(body, action.name, required);
    // A failed key check ends the request here, so the model never sees a body that lacks a
    // required key.
    if (code != 0) return RedfishGlobals::makeResponse(checked, 400);
    Json answer = RedfishBackend::get()->libRESTfulInterface(action.model, "POST", Json(body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    return action.answer(answer);
}

// The keys shared by the simple and the asynchronous update. Each of the two copies the list into
// its own static description on its first call; the order is the checking order.
const std::vector<std::string>& fetchKeys() {
    static const std::vector<std::string> k{"ImageURI",         "SignalURI",    "ImageType",
                                            "TransferProtocol", "ActiveMethod", "Parameter"};
    return k;
}

// Tests for a status object first and for a refused token second, so isTokenRefused decides only
// on answers that isAnswerObject rejects. What neither test accepts becomes the internal error.
RfAnswer simpleUpdateAnswer(const Json& answer) {
    using G = RedfishGlobals;
    if (G::isAnswerObject(answer)) {
        if (G::statusIs200(answer[G::STATUS])) return G::makeResponse(Json{{G::STATUS, 200}, {G::MESSAGE, "ok"}}, 200);
        // The body keeps the model's own status, while the HTTP code is what httpStatusOf makes of
        // it, so the two need not be equal.
        return G::makeResponse(Json{{G::STATUS, answer[G::STATUS]}, {G::MESSAGE, answer[G::MESSAGE]}},
                               G::httpStatusOf(answer[G::STATUS]));
    }
    if (G::isTokenRefused(answer)) return G::makeUnauthorized();
    return G::makeResponse(Json{{G::STATUS, G::internalErrCode}, {G::MESSAGE, G::internalErrInfo}},
                           G::internalErrCode);
}

// The answer is given as a task, which the client can follow while the update goes on.
RfAnswer asyncUpdateAnswer(const Json& answer) {
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    return RedfishGlobals::makeResponseOfTask(answer);
}

RfAnswer effectiveUpdateAnswer(const Json& answer) {
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // Unlike the asynchronous update, this action answers without a task id and supplies its own
    // success text.
    return RedfishGlobals::makeResponseWithoutTaskId(answer, "EffectiveUpdate successfully.");
}

}  // namespace

bool UpdateURIs::isSftpProtocol(const std::optional<std::string>& body) {
    if (!body) return false;
    std::optional<Json> parsed = text::jsonLoads(*body);
    // A body that is no JSON object counts as not SFTP. postAction then adds no further keys and
    // leaves the body to checkPostActionParam.
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find("TransferProtocol");
    // is_string must stand before get<std::string>, which would throw on a number or null. find
    // looks for a part of the text, so a longer value that contains "SFTP" matches as well.
    return it != parsed->end() && it->is_string() && it->get<std::string>().find("SFTP") != std::string::npos;
}

RfAnswer UpdateURIs::rfFirmwareInventory(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = "FirmwareInventory", .errText = QUERY_ERR};
    return RouteFlows::collectionRead(rq, updateService(root).at("FirmwareInventory"), how);
}

RfAnswer UpdateURIs::rfFirmware(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = "FirmwareInventory", .idParams = {"FirmwareId"}, .errText = QUERY_ERR};
    return RouteFlows::itemRead(rq, updateService(root).at("FirmwareInventory").at("Firmware"), how);
}

RfAnswer UpdateURIs::rfGetProgress(const RfResource& root, const RfRequest& rq) {
    // No idParams are set, since the path "/UpdateService/Progress" names no member.
    static const RouteFlows::ItemRead how{.model = "StatusInquiry", .errText = "Failed to query progress."};
    return RouteFlows::itemRead(rq, updateService(root).at("progress"), how);
}

RfAnswer UpdateURIs::rfSoftwareInventory(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = "SoftwareInventory", .errText = QUERY_ERR};
    return RouteFlows::collectionRead(rq, updateService(root).at("SoftwareInventory"), how);
}

RfAnswer UpdateURIs::rfSoftware(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = "SoftwareInventory", .idParams = {"softwareId"}, .errText = QUERY_ERR};
    return RouteFlows::itemRead(rq, updateService(root).at("SoftwareInventory").at("Software"), how);
}

RfAnswer UpdateURIs::rfOperation(const RfResource&, const RfRequest& rq) {
    // The values follow the field order of UpdateAction: name, model, required, sftpRequired,
    // answer. The two key lists have the same type, so swapping them would still compile.
    static const UpdateAction action{"UpdateService.SimpleUpdate", "Upgrade", fetchKeys(), {"User", "Password"},
                                     &simpleUpdateAnswer};
    return postAction(rq, action);
}

RfAnswer UpdateURIs::rfAsyncOperation(const RfResource&, const RfRequest& rq) {
    // Over SFTP this action requires nine keys: the six fetch keys and the three listed here.
    static const UpdateAction action{"UpdateService.AsynchronousUpdate", "AsyncUpgrade", fetchKeys(),
                                     {"User", "Password", "DownloadViaVemo"}, &asyncUpdateAnswer};
    return postAction(rq, action);
}

RfAnswer UpdateURIs::rfEffectOperation(const RfResource&, const RfRequest& rq) {
    // The empty SFTP list means that "TransferProtocol" is not looked at: the two keys named here
    // are required in every case.
    static const UpdateAction action{"UpdateService.EffectiveUpdate", "AsyncEffect", {"ImageType", "ActiveMethod"},
                                     {}, &effectiveUpdateAnswer};
    return postAction(rq, action);
}

std::shared_ptr<RouteGroup> UpdateURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Update", std::move(root));
    r.addTokenForwarding({"GET"}, "/UpdateService/FirmwareInventory", &UpdateURIs::rfFirmwareInventory);
    r.addTokenForwarding({"GET"}, "/UpdateService/FirmwareInventory/<FirmwareId>", &UpdateURIs::rfFirmware);
    r.addTokenForwarding({"GET"}, "/UpdateService/Progress", &UpdateURIs::rfGetProgress);
    r.addTokenForwarding({"GET"}, "/UpdateService/SoftwareInventory", &UpdateURIs::rfSoftwareInventory);
    r.addTokenForwarding({"GET"}, "/UpdateService/SoftwareInventory/<softwareId>", &UpdateURIs::rfSoftware);
    r.add({"POST"}, "/UpdateService/Actions/UpdateService.SimpleUpdate", &UpdateURIs::rfOperation);
    r.add({"POST"}, "/UpdateService/Actions/UpdateService.AsynchronousUpdate", &UpdateURIs::rfAsyncOperation);
    r.add({"POST"}, "/UpdateService/Actions/UpdateService.EffectiveUpdate", &UpdateURIs::rfEffectOperation);
    // The service document advertises the two asynchronous actions under its
    // vendor's Oem node; those targets lead to the same handlers.
    r.add({"POST"}, "/UpdateService/Actions/Oem/<vendor>/UpdateService.AsynchronousUpdate",
          &UpdateURIs::rfAsyncOperation);
    // The handlers do not read <vendor>, so its value has no effect on the action.
    r.add({"POST"}, "/UpdateService/Actions/Oem/<vendor>/UpdateService.EffectiveUpdate",
          &UpdateURIs::rfEffectOperation);
    return r.group();
}
