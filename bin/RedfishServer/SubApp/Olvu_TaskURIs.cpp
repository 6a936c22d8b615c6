/*
 * Serves the task service: a fixed service document, the task list, one task by its id, and the
 * action that stops a task. The reads start from nodes below taskService in the template tree; the
 * list and the single task are filled from the model "Task". The stop action checks the body for
 * "TaskId", posts it to the same model and turns the status it gets back into the HTTP answer.
 */
#include "bin/RedfishServer/SubApp/Olvu_TaskURIs.h"

#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

namespace {

const RfResource& taskService(const RfResource& root) { return root.at("taskService"); }

}  // namespace

RfAnswer TaskURIs::rfTaskService(const RfResource& root, const RfRequest& rq) {
    return RouteFlows::fixedDocument(rq, taskService(root));
}

RfAnswer TaskURIs::rfTaskCollection(const RfResource& root, const RfRequest& rq) {
    // Sets no errText, so the default of CollectionRead applies.
    return RouteFlows::collectionRead(rq, taskService(root).at("taskCollection"),
                                      RouteFlows::CollectionRead{.model = "Task"});
}

RfAnswer TaskURIs::rfTaskId(const RfResource& root, const RfRequest& rq) {
    const std::string id = rq.param("taskId");
    // The id comes from the request path, so its escaped form goes into the error text; the model
    // and the document get the id unchanged.
    const std::string errText = text::format("Failed to query taskIdStr:%s info.", RedfishLog::escapeForLog(id).c_str());
    Json doc = taskService(root).at("taskCollection").at("taskId").getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface("Task", false, id, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // The id is written into the document only when the model confirms the task. After a failed
    // read doc goes on without this replacement, and errText names the id instead.
    if (LibRESTfulAdapter::checkStatusIsOk(answer)) {
        RedfishGlobals::replaceId(doc, id);
    }
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, errText, rq.param("sms"), rq.param("smsID"));
}

RfAnswer TaskURIs::rfStopTask(const RfResource&, const RfRequest& rq) {
    auto [code, checked] = RedfishGlobals::checkPostActionParam(rq.http.body, "TaskService.StopTask", {"TaskId"});
    if (code != 0) return RedfishGlobals::makeResponse(checked, 400);
    Json answer = RedfishBackend::get()->libRESTfulInterface("Task", "POST", Json(rq.http.body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (RedfishGlobals::isAnswerObject(answer)) {
        // On 200 the client gets a fixed "ok" body and the model's own message is dropped. With
        // another status the message alone becomes the body, and the status shows only in the HTTP
        // code that httpStatusOf derives from it.
        if (RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS])) {
            return RedfishGlobals::makeResponse(Json{{"status", 200}, {"message", "ok"}}, 200);
        }
        int status = RedfishGlobals::httpStatusOf(answer[RedfishGlobals::STATUS]);
        return RedfishGlobals::makeResponse(answer[RedfishGlobals::MESSAGE], status);
    }
    // Reached when isAnswerObject rejects the answer, so there is no status or message to pass on.
    return RedfishGlobals::makeResponse(RedfishGlobals::internalErrInfo, RedfishGlobals::internalErrCode);
}

std::shared_ptr<RouteGroup> TaskURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Task", std::move(root));
    r.add({"GET"}, "/TaskService", &TaskURIs::rfTaskService);
    r.addTokenForwarding({"GET"}, "/TaskService/Tasks", &TaskURIs::rfTaskCollection);
    r.addTokenForwarding({"GET"}, "/TaskService/Tasks/<taskId>", &TaskURIs::rfTaskId);
    r.add({"POST"}, "/TaskService/Tasks/Actions/TaskService.StopTask", &TaskURIs::rfStopTask);
    return r.group();
}
