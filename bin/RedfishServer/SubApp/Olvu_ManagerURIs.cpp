/*
 * Serves the agent's manager resources: the manager list and entity, syslog, date and time,
 * watchdog, OAM and summary settings, and the socket request of command-line tools. Reads copy a
 * template node, ask a backend model with the caller's token and merge the model's message into
 * the copy. Settings are changed by PATCH, which needs exactly one If-Match value before the
 * backend is called; the reads of these settings send the model's "ETag" as a header, so a client
 * can return it. A refused token is answered before the rest of a reply is judged. The handlers
 * share helpers but no mutable state.
 */
#include "bin/RedfishServer/SubApp/Olvu_ManagerURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

#include <variant>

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

// The two entries differ in more than their names: the 412 text says "If-Match" here and "If
// Match" for OAM. Clients receive these texts, so making them alike changes the answers.
const ConfigResource SUMMARY_CFG{"SummaryCfg", "SummaryCfg", "Failed to query Summary configuration.",
                                 "SummaryCfg GET result:[%s].", "If-Match check failed."};
const ConfigResource OAM_CFG{"oam", "OAMConfig", "Failed to query OAM configuration.", "OAM GET result:[%s].",
                             "If Match check failed."};

constexpr const char* MANAGER_QUERY_ERR = "Failed to query the information.";

// Status and message are repeated inside the body, so a client finds the code there as well as in
// the HTTP status.
RfAnswer managerInternalError() {
    return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, RedfishGlobals::internalErrCode},
                                             {RedfishGlobals::MESSAGE, RedfishGlobals::internalErrInfo}},
                                        RedfishGlobals::internalErrCode);
}

// The If-Match value of a PATCH, or the 412 answer when it is absent or holds
// more than one value. The ETag header goes out bare; a client that sends
// it back in the quoted form of HTTP ("tag") names the same tag, so the
// quotes are taken off (a weak tag W/"tag" stays as it is and matches none).
std::variant<std::string, RfAnswer> ifMatchOf(const RfRequest& rq, const char* failText) {
    // Two field lines are two values, as a comma within one line is.
    const size_t lines = rq.http.get_header_value_count("If-Match");
    // get_header_value returns a single field line, so a second line would go unnoticed without
    // the count taken above.
    std::string value = lines ? rq.http.get_header_value("If-Match") : std::string();
    // No header gives 0 lines and two headers give 2; both are refused. A single line such as a,b
    // is refused for its comma, even if the comma stands inside quotes.
    if (lines != 1 || value.find(',') != std::string::npos)
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, 412}, {RedfishGlobals::MESSAGE, failText}},
                                            412);
    // The quotes come off only when one pair encloses the whole tag: "abc" has 5 characters, and
    // substr(1, 3) leaves abc. A lone quote fails the size test, and a further quote in the middle
    // fails the find test, so both stay as they are.
    const std::string tag = text::strip(value);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
        tag.find('"', 1) == tag.size() - 1)
        return tag.substr(1, tag.size() - 2);
    // An unquoted value goes on as it was received, not as the stripped copy.
    return value;
}

// A document answered with the model's entity tag as its ETag header.
RfAnswer withETag(RfAnswer ans, const Json& message) {
    // The tag is taken from the model's message, because the answer holds only finished text by
    // now. Without an "ETag" the header is left out; pyStr turns a tag that is not a text into
    // one.
    if (message.is_object() && message.contains("ETag")) ans.headers.emplace_back("ETag", text::pyStr(message["ETag"]));
    return ans;
}

// at() throws for a name that was not created. A node that exists but has no document is a
// different case, which callers test with hasDocument() or on the copied document.
const RfResource& managerChild(const RfResource& root, const char* node) {
    return root.at("managers").at("managerOlvu").at(node);
}

void debugLine(const char* fmt, const std::string& value) {
    if (!RedfishLog::debugEnabled()) return;
    // The value is put in by text replacement, not by a format call, so percent signs inside it
    // stay plain characters. Escaping comes last and thus covers the inserted value too.
    RedfishLog::debug(RedfishLog::escapeForLog(text::replaceAll(fmt, "%s", value)));
}

// GET: the filled document with the model's entity tag as ETag header.
RfAnswer getConfig(const RfResource& root, const RfRequest& rq, const ConfigResource& res) {
    const RfResource& node = managerChild(root, res.node);
    // Tested before the backend call: without a template the resource does not exist, whatever the
    // model would say.
    if (!node.hasDocument()) return RedfishGlobals::make404ErrorResp();
    Json doc = node.getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface(res.model, false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // Two malformed replies are told apart: one that is no object gets the resource's own error
    // text, and an object without the answer form gets the general internal error below.
    if (!answer.is_object()) return RedfishGlobals::retDictIsExceptionProc(res.errText);
    // Logged before the status is judged, so that failed reads show up in the debug log too.
    debugLine(res.getLog, text::jsonDumps(answer));
    if (!RedfishGlobals::isAnswerObject(answer)) return managerInternalError();
    if (!RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]))
        return RedfishGlobals::retDictIsErrorProc(answer, res.errText);
    // This is a reference into `answer`, which therefore has to stay alive and unchanged until
    // withETag has read the tag.
    const Json& message = answer[RedfishGlobals::MESSAGE];
    RedfishGlobals::replaceKVList(doc, message);
    // Only the resource's own link carries the plug-in path here.
    auto odata = doc.find("@odata.id");
    if (odata != doc.end() && odata->is_string())
        *odata = RedfishGlobals::replacePluginNameAndID(odata->get<std::string>(), rq.param("sms"), rq.param("smsID"));
    RfAnswer ans;
    // The text is made here and not by answerDocument, which the other reads use, because only the
    // link above is to receive the plug-in values.
    ans.body = text::jsonDumps(doc);
    return withETag(std::move(ans), message);
}

// PATCH: the body and the If-Match value to the model.
RfAnswer patchModelConfig(const RfRequest& rq, const std::string& model, const std::string& ifMatch) {
    const std::string& body = rq.http.body;
    if (RedfishLog::debugEnabled())
        RedfishLog::debug(RedfishLog::escapeForLog("patch " + model + " configuration:" + text::pyRepr(Json(body))));
    // The body travels as one JSON string and is not parsed here, so judging its content is left
    // to the model. The If-Match value goes along as a separate argument.
    Json answer = RedfishBackend::get()->libRESTfulInterface(model, "PATCH", Json(body), false, Json(ifMatch), nullptr,
                                                             nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishLog::debugEnabled())
        RedfishLog::debug(RedfishLog::escapeForLog("patch " + model + " ret:" + text::pyStr(answer)));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (!RedfishGlobals::isAnswerObject(answer)) return managerInternalError();
    // On success the client gets a fixed "ok", not the model's message; on failure it gets the
    // model's own message and status.
    if (RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]))
        return RedfishGlobals::makeResponse(Json{{RedfishGlobals::STATUS, 200}, {RedfishGlobals::MESSAGE, "ok"}}, 200);
    return RedfishGlobals::makeResponse(answer[RedfishGlobals::MESSAGE],
                                        RedfishGlobals::httpStatusOf(answer[RedfishGlobals::STATUS]));
}

RfAnswer handleConfig(const RfResource& root, const RfRequest& rq, const ConfigResource& res) {
    // Whatever is not a PATCH is treated as a read, so the methods allowed in create() decide what
    // can get here.
    if (rq.http.method != "PATCH") return getConfig(root, rq, res);
    auto ifMatch = ifMatchOf(rq, res.ifMatchText);
    // get_if yields null when the variant holds the text, so the std::get below cannot throw once
    // this line is passed.
    if (auto* refusal = std::get_if<RfAnswer>(&ifMatch)) return *refusal;
    return patchModelConfig(rq, res.model, std::get<std::string>(ifMatch));
}

// A document of the agent's manager filled from one model's read.
RfAnswer readInto(Json doc, const RfRequest& rq, const std::string& model) {
    // The reply is not inspected here beyond the token: updateJsonOfList gets failed replies as
    // well, with the text to use for them.
    Json answer = RedfishBackend::get()->libRESTfulGetInterface(model, false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, MANAGER_QUERY_ERR, rq.param("sms"), rq.param("smsID"));
}

// GET "Managers/SyslogService": the settings with their entity tag.
RfAnswer getSyslogServiceConfig(Json doc, const RfRequest& rq) {
    RedfishLog::debug("get SyslogService configuration.");
    Json answer = RedfishBackend::get()->libRESTfulGetInterface("Syslog", false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (!RedfishGlobals::isAnswerObject(answer)) return managerInternalError();
    const Json& message = answer[RedfishGlobals::MESSAGE];
    // A failed read passes on the model's message and status. The template copy is dropped, so no
    // half-filled document goes out.
    if (!RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]))
        return RedfishGlobals::makeResponse(message, RedfishGlobals::httpStatusOf(answer[RedfishGlobals::STATUS]));
    RedfishGlobals::replaceKVList(doc, message);
    // The tag comes from `message`, since answerDocument returns a finished answer and no longer
    // the JSON values.
    return withETag(RedfishGlobals::answerDocument(doc, rq.param("sms"), rq.param("smsID")), message);
}

// PATCH "Managers/SyslogService": the body and the If-Match value to "syslog".
RfAnswer syslogPatchConfig(Json doc, const RfRequest& rq, const std::string& ifMatch) {
    const std::string& body = rq.http.body;
    if (RedfishLog::debugEnabled())
        RedfishLog::debug(RedfishLog::escapeForLog("patch SyslogService configuration:" + text::pyRepr(Json(body))));
    Json answer = RedfishBackend::get()->libRESTfulInterface("syslog", "PATCH", Json(body), false, Json(ifMatch),
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    // The result of a change is logged at info level and so does not depend on the debug switch,
    // unlike the request body above.
    RedfishLog::info(RedfishLog::escapeForLog("patch SyslogService ret:" + text::pyStr(answer)));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // Unlike patchModelConfig, this answers a successful change with the template filled from the
    // reply, not with a bare "ok".
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, MANAGER_QUERY_ERR, rq.param("sms"), rq.param("smsID"));
}

// The socket request of a command-line tool as a log line, its token left out.
std::string withoutToken(const std::string& body) {
    // Parsing serves the log line only; the caller still hands the original text to the converter.
    auto parsed = text::jsonLoads(body);
    if (!parsed || !parsed->is_object()) return RedfishLog::escapeForLog(body);
    // Erasing by key does nothing when the key is absent, so a request without a token needs no
    // case of its own.
    parsed->erase("requestToken");
    return RedfishLog::escapeForLog(text::jsonDumps(*parsed));
}

}  // namespace

RfAnswer ManagerURIs::rfGetManagers(const RfResource& root, const RfRequest& rq) {
    return RouteFlows::fixedDocument(rq, root.at("managers"));
}

RfAnswer ManagerURIs::rfManagersSyslogService(const RfResource& root, const RfRequest& rq) {
    const RfResource& node = root.at("managers").at("managerSyslog");
    if (!node.hasDocument()) return RedfishGlobals::make404ErrorResp();
    if (rq.http.method != "PATCH") return getSyslogServiceConfig(node.getResourceStr(), rq);
    // The precondition is checked before the backend call, so a PATCH with no or several If-Match
    // values changes nothing.
    auto ifMatch = ifMatchOf(rq, "If Match check failed.");
    if (auto* refusal = std::get_if<RfAnswer>(&ifMatch)) return *refusal;
    return syslogPatchConfig(node.getResourceStr(), rq, std::get<std::string>(ifMatch));
}

RfAnswer ManagerURIs::rfResetSyslogService(const RfResource& root, const RfRequest& rq) {
    const RfResource& node = root.at("managers").at("managerSyslog");
    if (!node.hasDocument()) return RedfishGlobals::make404ErrorResp();
    // The reset is a POST to the same model that the settings are read from, and it needs no
    // If-Match value.
    Json answer = RedfishBackend::get()->libRESTfulInterface("Syslog", "POST", Json(rq.http.body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    if (!RedfishGlobals::isAnswerObject(answer)) return managerInternalError();
    const Json& message = answer[RedfishGlobals::MESSAGE];
    // A successful reset is unwrapped: {"status": 200, "message": {"ResetMessage": "done"}} goes
    // out with "done" as its message. Other replies, including a 200 without "ResetMessage", take
    // the last line with the model's own message and status.
    if (RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]) && message.is_object() &&
        message.contains("ResetMessage"))
        return RedfishGlobals::makeResponse(
            Json{{RedfishGlobals::STATUS, 200}, {RedfishGlobals::MESSAGE, message["ResetMessage"]}}, 200);
    return RedfishGlobals::makeResponse(message, RedfishGlobals::httpStatusOf(answer[RedfishGlobals::STATUS]));
}

RfAnswer ManagerURIs::rfGetManagerEntity(const RfResource& root, const RfRequest& rq) {
    const RfResource& node = root.at("managers").at("managerOlvu");
    // The copy is null when the node has no document, which is why the link removal below tests
    // is_object() first.
    Json doc = node.getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface("Olvu", false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // Without the OAM template there is no OAM resource to link to.
    if (doc.is_object() && doc.contains("OAM") && RedfishGlobals::isAnswerObject(answer) &&
        RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]) && !managerChild(root, "oam").hasDocument())
        doc.erase("OAM");
    // A failed read skips the link removal and is turned into an error answer here, by the same
    // call that fills the document on success.
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, MANAGER_QUERY_ERR, rq.param("sms"), rq.param("smsID"));
}

RfAnswer ManagerURIs::rfGetDateTime(const RfResource& root, const RfRequest& rq) {
    return readInto(managerChild(root, "datetime").getResourceStr(), rq, "DateTime");
}

RfAnswer ManagerURIs::rfHandleManagerWatchDog(const RfResource& root, const RfRequest& rq) {
    // The PATCH branch uses no template, so the settings can be changed even where the read finds
    // no document.
    if (rq.http.method == "PATCH") {
        auto ifMatch = ifMatchOf(rq, "If-Match check failed.");
        if (auto* refusal = std::get_if<RfAnswer>(&ifMatch)) return *refusal;
        return patchModelConfig(rq, "watchDog", std::get<std::string>(ifMatch));
    }
    // getWatchDogConfig: the three settings, every failure a 500.
    Json doc = managerChild(root, "watchdog").getResourceStr();
    Json answer = RedfishBackend::get()->libRESTfulGetInterface("watchDog", false, nullptr, nullptr, nullptr, nullptr,
                                                                HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) return RedfishGlobals::makeUnauthorized();
    // A missing template is answered with 500 here, while getConfig answers 404 for its resources.
    if (!RedfishGlobals::isAnswerObject(answer) || !RedfishGlobals::statusIs200(answer[RedfishGlobals::STATUS]) ||
        !doc.is_object())
        return managerInternalError();
    const Json& message = answer[RedfishGlobals::MESSAGE];
    // All the keys are checked before one is copied, so a partial reply cannot give a partly
    // filled document. With "Enable" and "FeedTime" but no "TimeOut", the answer is 500. "ETag" is
    // required as well, because a later PATCH depends on it.
    for (const char* key : {"Enable", "FeedTime", "TimeOut", "ETag"})
        if (!message.is_object() || !message.contains(key)) return managerInternalError();
    // "ETag" is missing from this list on purpose of the loop above: it is sent as a header and
    // not written into the document.
    for (const char* key : {"Enable", "FeedTime", "TimeOut"}) doc[key] = message[key];
    return withETag(RedfishGlobals::answerDocument(doc, rq.param("sms"), rq.param("smsID")), message);
}

RfAnswer ManagerURIs::rfHandleOAMConfig(const RfResource& root, const RfRequest& rq) {
    // This runs before the method is looked at, so when the check returns an answer, both GET and
    // PATCH end with it.
    if (auto shield = RedfishGlobals::checkResourceEffective("Nic", std::string("OAM_Dynamic"))) return *shield;
    return handleConfig(root, rq, OAM_CFG);
}

RfAnswer ManagerURIs::rfHandleManagerRedfish(const RfResource&, const RfRequest& rq) {
    // The route is registered in either case; the setting is read on each request and decides
    // whether the URL appears to exist.
    if (!CommonMethods::getReducePort()) return RedfishGlobals::make404ErrorResp();
    const std::string& body = rq.http.body;
    if (RedfishLog::debugEnabled()) RedfishLog::debug(withoutToken(body));
    Json value;
    try {
        // Both ends of the connection are passed on with the body, as the converter gets nothing
        // else of the HTTP request.
        value = RedfishMain::socketConvert(body, rq.http.remote_addr, rq.http.remote_port, rq.http.local_addr,
                                           rq.http.local_port);
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the client receives the general internal error.
        RedfishLog::error(RedfishLog::escapeForLog(e.what()));
        return managerInternalError();
    }
    if (RedfishGlobals::isTokenRefused(value)) return RedfishGlobals::makeUnauthorized();
    // The converted value becomes the body as it is. A status inside it is not copied to the HTTP
    // status, so the caller has to read the body.
    RfAnswer ans;
    ans.body = text::jsonDumps(value);
    return ans;
}


RfAnswer ManagerURIs::rfHandleManagerSummary(const RfResource& root, const RfRequest& rq) {
    // The summary settings take the same path as OAM, but without the resource check in front of
    // it.
    return handleConfig(root, rq, SUMMARY_CFG);
}

std::shared_ptr<RouteGroup> ManagerURIs::create(std::shared_ptr<const RfResource> root) {
    GroupRoutes r("Manager", std::move(root));
    r.add({"GET"}, "/Managers", &ManagerURIs::rfGetManagers);
    // The method list guards the handlers: they test for PATCH and treat the rest as a read, so a
    // method added here would be answered like a GET.
    r.addTokenForwarding({"GET", "PATCH"}, "/Managers/SyslogService", &ManagerURIs::rfManagersSyslogService);
    r.addTokenForwarding({"POST"}, "/Managers/SyslogService/Actions/Manager.Reset", &ManagerURIs::rfResetSyslogService);
    r.addTokenForwarding({"GET"}, "/Managers/Olvu", &ManagerURIs::rfGetManagerEntity);
    r.addTokenForwarding({"GET"}, "/Managers/Olvu/DateTime", &ManagerURIs::rfGetDateTime);
    r.addTokenForwarding({"GET", "PATCH"}, "/Managers/Olvu/WatchDog", &ManagerURIs::rfHandleManagerWatchDog);
    r.add({"GET", "PATCH"}, "/Managers/Olvu/OAM", &ManagerURIs::rfHandleOAMConfig);
    r.addTokenForwarding({"GET", "PATCH"}, "/Managers/Olvu/SummaryCfg", &ManagerURIs::rfHandleManagerSummary);
    // Carries its own token inside the socket request: no authentication wrapper.
    r.addOpen({"POST"}, "/Managers/Olvu/SocketConvertRedfish", &ManagerURIs::rfHandleManagerRedfish);
    return r.group();
}
