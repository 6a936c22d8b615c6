#include "bin/RedfishServer/SubApp/Olvu_ManagerURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {

// One configuration resource of the agent's manager: its template node, its
// model, and the texts of its answers.
struct ConfigResource {
    const char* node;         // child of "Managers/Olvu"
    const char* model;        // engine model for GET and PATCH
    const char* errText;      // logged when the read fails
    const char* getLog;       // debug line of the read's answer ("%s")
    const char* ifMatchText;  // 412 text for a missing or multiple If-Match
};

const ConfigResource SUMMARY_CFG{"SummaryCfg", "SummaryCfg", "Failed to query Summary configuration.",
                                 "SummaryCfg GET result:[%s].", "If-Match check failed."};

const RfResource& managerChild(const RfResource& root, const char* node) {
    return root.at("managers").at("managerOlvu").at(node);
}

void debugLine(const char* fmt, const std::string& value) {
    if (!RedfishLog::debugEnabled()) return;
    RedfishLog::debug(RedfishLog::escapeForLog(text::replaceAll(fmt, "%s", value)));
}

// GET: the filled document with the model's entity tag as ETag header.
RfAnswer getConfig(const RfResource& root, const RfRequest& rq, const ConfigResource& res) {
    const RfResource& node = managerChild(root, res.node);
    if (!node.hasDocument()) return RedfishGlobals::make404ErrorResp();
    Json doc = node.getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface(res.model, false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (!answer.is_object()) return RedfishGlobals::retDictIsExceptionProc(res.errText);
    debugLine(res.getLog, text::jsonDumps(answer));
    if (!RedfishGlobals::isAnswerObject(answer))
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, RedfishGlobals::internalErrCode},
                                                 {RedfishGlobals::MESSAGE, RedfishGlobals::internalErrInfo}},
                                            RedfishGlobals::internalErrCode);
    if (!RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]))
        return RedfishGlobals::retDictIsErrorProc(answer, res.errText);
    const Json& message = answer[RedfishGlobals::MESSAGE];
    RedfishGlobals::replaceKVList(doc, message);
    // Only the resource's own link carries the plug-in path here.
    auto odata = doc.find("@odata.id");
    if (odata != doc.end() && odata->is_string())
        *odata = RedfishGlobals::replacePluginNameAndID(odata->get<std::string>(), rq.param("sms"), rq.param("smsID"));
    RfAnswer ans;
    ans.body = text::jsonDumps(doc);
    if (message.is_object() && message.contains("ETag"))
        ans.headers.emplace_back("ETag", text::pyStr(message["ETag"]));
    return ans;
}

// PATCH: the body and the If-Match value to the model.
RfAnswer patchModelConfig(const RfRequest& rq, const std::string& model, const std::string& ifMatch) {
    const std::string& body = rq.http.body;
    if (RedfishLog::debugEnabled())
        RedfishLog::debug(RedfishLog::escapeForLog("patch " + model + " configuration:" + text::pyRepr(Json(body))));
    Json answer = RedfishBackend::get()->libRESTfulInterface(model, "PATCH", Json(body), false, Json(ifMatch), nullptr,
                                                             nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishLog::debugEnabled())
        RedfishLog::debug(RedfishLog::escapeForLog("patch " + model + " ret:" + text::pyStr(answer)));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (!RedfishGlobals::isAnswerObject(answer))
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, RedfishGlobals::internalErrCode},
                                                 {RedfishGlobals::MESSAGE, RedfishGlobals::internalErrInfo}},
                                            RedfishGlobals::internalErrCode);
    if (RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]))
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, 200}, {RedfishGlobals::MESSAGE, "ok"}}, 200);
    return RedfishGlobals::makeResponse(answer[RedfishGlobals::MESSAGE],
                                        RedfishGlobals::httpStatusOf(answer[RedfishGlobals::STATUS]));
}

RfAnswer handleConfig(const RfResource& root, const RfRequest& rq, const ConfigResource& res) {
    if (rq.http.method != "PATCH") return getConfig(root, rq, res);
    const bool present = rq.http.has_header("If-Match");
    const std::string ifMatch = present ? rq.http.get_header_value("If-Match") : std::string();
    if (!present || ifMatch.find(',') != std::string::npos)
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, 412}, {RedfishGlobals::MESSAGE, res.ifMatchText}},
                                            412);
    return patchModelConfig(rq, res.model, ifMatch);
}

}  // namespace

RfAnswer ManagerURIs::rfHandleManagerSummary(const RfResource& root, const RfRequest& rq) {
    return handleConfig(root, rq, SUMMARY_CFG);
}

std::shared_ptr<RouteGroup> ManagerURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Manager", std::move(root));
    r.add({"GET", "PATCH"}, "/Managers/Olvu/SummaryCfg", &ManagerURIs::rfHandleManagerSummary);
    return r.group();
}
