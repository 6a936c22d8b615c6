/*
 * Turns the monitor's replies into HTTP answers for the Redfish routes, fills JSON templates with
 * reply data, checks input, and decides whether a URL or resource may be served. A route typically
 * runs the checks first, where an empty optional means "go on" and a filled one is the finished
 * answer, and then passes the reply and a template to one of the update functions. Two
 * process-wide states sit behind this: the server parameters and the caches of timers, shield
 * verdicts and the plug-in pair. Each has its own mutex, and the monitor is asked with neither
 * held.
 */
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"

#include <atomic>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <stdexcept>

#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/Utf8.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {

const char* const MSG_REGISTRY_TYPE = "/redfish/v1/$metadata#MessageRegistry.1.0.0.MessageRegistry";

// The first member named `key`: a direct member first, then depth first
// through the member values (objects by member, lists by element).
const Json* findKey(const Json& values, const std::string& key) {
    // The result points into `values`, so it is valid only while that document lives unchanged. A
    // member whose value is null still counts as found; only a null pointer means absent.
    if (values.is_object()) {
        auto it = values.find(key);
        if (it != values.end()) {
            return &*it;
        }
        // One member's whole subtree is searched before the next member: for "Id", {"A": {"B":
        // {"Id": 1}}, "C": {"Id": 2}} gives 1, although the 2 lies less deep.
        for (const auto& member : values) {
            if (member.is_structured()) {
                if (const Json* found = findKey(member, key)) {
                    return found;
                }
            }
        }
    } else if (values.is_array()) {
        for (const auto& element : values) {
            if (element.is_structured()) {
                if (const Json* found = findKey(element, key)) {
                    return found;
                }
            }
        }
    }
    return nullptr;
}

// Does nothing when the member is missing or is not a text, so templates without the link pass
// through unchanged.
void replaceInString(Json& obj, const char* key, std::string_view from, const std::string& to) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
        *it = text::replaceAll(it->get_ref<const std::string&>(), from, to);
    }
}

// ---- process-wide state ----

struct ServerParams {
    std::atomic<int> port{8090};
    // Guards the texts and Json values below it; the atomics are read and written without it.
    std::mutex mutex;
    std::string ipAddr = "fe80::9e7d:a3ff:fe28:6ffa";
    std::string nicName = "veth";
    std::string user = "root";
    // The three Json values stay null until their setter runs, so readers must expect null.
    Json bmcIPv4;
    Json olvuNetMask;
    Json bmcNetMask;
    std::atomic<bool> https{false};
    std::atomic<bool> veth{true};
};

// The function-local static is created once, on first use, even when several threads arrive
// together.
ServerParams& params() {
    static ServerParams p;
    return p;
}

// The two shared_ptr members point to const snapshots: a reader copies the pointer under the mutex
// and may then read the data after releasing it. The map has no such snapshot and needs the mutex
// for every access.
struct Caches {
    std::mutex mutex;
    std::shared_ptr<const Json> olvuTimers;                    // null until fetched
    // Timer names and action names are both keys here; a missing key means that no verdict has
    // been reached yet.
    std::map<std::string, bool> resourcesDisabled;             // true: shielded
    std::shared_ptr<const std::pair<std::string, std::string>> smsInfo;
};

Caches& caches() {
    static Caches c;
    return c;
}

// A timers configuration is an object of timers; an error answer of the
// socket client side ({"status", "message"}) or a token refusal is not one.
bool looksLikeTimersCfg(const Json& cfg) {
    // The error answer is recognised by having exactly the two members and a numeric status, so a
    // configuration with further entries is accepted even if one of them is called "status".
    if (!cfg.is_object()) return false;
    if (cfg.size() == 2 && cfg.contains("status") && cfg.contains("message") && cfg["status"].is_number()) {
        return false;
    }
    return true;
}

// Only a boolean true disables. A missing flag, a number 1 or the text "true" leaves the resource
// enabled.
bool disableFlag(const Json& obj) {
    if (!obj.is_object()) return false;
    auto it = obj.find("disableResource");
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------- texts

const std::vector<std::string>& RedfishGlobals::filterItemList() {
    // These members belong to the template: replaceKVList leaves them alone, so equally named
    // members in the monitor's reply can't overwrite the document's own type, link and count.
    static const std::vector<std::string> keys{"@odata.type", "@odata.context", "@odata.id", MEMBER_COUNT};
    return keys;
}

Json RedfishGlobals::FormatErrorMsg() { return Json{{STATUS, 400}, {MESSAGE, "Request data is not json."}}; }

// Built anew on each call, because makeErrorResponseOfRequest writes into the single entry of the
// ExtendedInfo list. That entry must stay at index 0.
Json RedfishGlobals::generalErrorBody() {
    Json entry = Json::object();
    entry["@odata.type"] = MSG_REGISTRY_TYPE;
    entry[MESSAGE_ID] = "Olvu.RequestFailed";
    entry["RelatedProperties"] = Json::array();
    entry[MESSAGE_EXTEND] = "";
    entry[MESSAGE_ARGS] = Json::array();
    entry["Severity"] = "Warning";
    entry[RESOLUTION] = "";
    Json error = Json::object();
    error["code"] = "Base.1.0.GeneralError";
    error["message"] = "A general error has occurred. See ExtendedInfo for more information.";
    error[EXTENDEDINFO] = Json::array({entry});
    return Json{{ERROR, error}};
}

// Starts with an empty list, unlike generalErrorBody; checkPostActionParam appends one entry for
// each missing parameter and takes a non-empty list as the sign of failure.
Json RedfishGlobals::missingParamBody() {
    Json error = Json::object();
    error["code"] = "Base.1.0.GeneralError";
    error["Message"] = "a general error has occurred. see ExtendedInfo for more information.";
    error[EXTENDEDINFO] = Json::array();
    return Json{{ERROR, error}};
}

// The names go both into the message text and, separately, into the arguments list, so a client
// can read them without parsing the sentence.
Json RedfishGlobals::missingParamEntry(const std::string& actionName, const std::string& paramName) {
    std::string msg = "The action _ActionName_ requires the parameter _ParamName_ to be present in the request body.";
    msg = text::replaceAll(msg, "_ActionName_", actionName);
    msg = text::replaceAll(msg, "_ParamName_", paramName);
    Json entry = Json::object();
    entry["@odata.type"] = MSG_REGISTRY_TYPE;
    entry[MESSAGE_ID] = "Base.1.0.ActionParameterMissing";
    entry["RelatedProperties"] = Json::array();
    entry[MESSAGE_EXTEND] = msg;
    entry[MESSAGE_ARGS] = Json::array({actionName, paramName});
    entry["Severity"] = "Critical";
    entry[RESOLUTION] = "Supply the action with the required parameter in the request body when the request is resubmitted.";
    return entry;
}

// ---------------------------------------------------------------- answers

bool RedfishGlobals::truthy(const Json& v) {
    // Follows Python's truth rules: null, false, 0, 0.0, an empty text, an empty list and an empty
    // object are false. The text "0" is true, since only its length counts.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// Checks presence only; status and message may be of any type, which is why statusIs200 and
// httpStatusOf look at the type themselves.
bool RedfishGlobals::isAnswerObject(const Json& answer) {
    return answer.is_object() && answer.contains(STATUS) && answer.contains(MESSAGE);
}

// The text "200" is not a success, so a reply carrying it takes the error path.
bool RedfishGlobals::statusIs200(const Json& status) {
    return status.is_number() && !status.is_boolean() && status == 200;
}

int RedfishGlobals::httpStatusOf(const Json& status) {
    // Only an integer from 100 to 599 may become the HTTP status. 404 stays 404, while 0, 700,
    // null or the text "404" become internalErrCode.
    if (status.is_number_integer()) {
        long long v = status.get<long long>();
        if (v >= 100 && v <= 599) {
            return static_cast<int>(v);
        }
    }
    return internalErrCode;
}

RfAnswer RedfishGlobals::makeResponse(const Json& info, int status) {
    RfAnswer ans;
    ans.status = status;
    // An object is sent as it stands, so its own "status" may differ from the HTTP status.
    // Anything else is wrapped: the text "x" with 400 gives {"status": 400, "message": "x"}.
    if (info.is_object()) {
        ans.body = text::jsonDumps(info);
    } else {
        Json body = Json::object();
        body[STATUS] = status;
        body[MESSAGE] = info;
        ans.body = text::jsonDumps(body);
    }
    return ans;
}

// The body carries the status as the text "404", while the HTTP status is the number.
RfAnswer RedfishGlobals::make404ErrorResp() {
    return makeResponse(Json{{STATUS, "404"}, {MESSAGE, "The requested URL was not found on the server."}}, 404);
}

// Both names come from the URL, so they are escaped before they reach the log. The client gets the
// plain 404 for an unknown URL and learns nothing about which name was wrong.
RfAnswer RedfishGlobals::makeErrorPlugInURLResp(const std::string& sms, const std::string& smsID) {
    RedfishLog::error("The requested URL " + RedfishLog::escapeForLog(sms) + " " + RedfishLog::escapeForLog(smsID) +
                          " is invalid.",
                      false);
    return make404ErrorResp();
}

RfAnswer RedfishGlobals::make404ErrorShield() {
    return makeResponse(Json{{STATUS, "404"}, {MESSAGE, "The requested URL was shield"}}, 404);
}

RfAnswer RedfishGlobals::retDictIsErrorProc(const Json& answer, const std::string& errText) {
    // The conditional yields a temporary copy, which the const reference keeps alive to the end of
    // the function. A reply without a status gives null here, and so internalErrCode below.
    const Json& status = answer.is_object() && answer.contains(STATUS) ? answer[STATUS] : Json();
    // A numeric 404 is an ordinary "no such item" and is not logged as an error; every other
    // status is.
    if (!(status.is_number() && status == 404)) {
        RedfishLog::error(errText);
    }
    RfAnswer ans;
    ans.status = httpStatusOf(status);
    // The monitor's reply goes out whole, so the client sees its original status and message even
    // where the HTTP status had to be replaced.
    ans.body = text::jsonDumps(answer);
    return ans;
}

// The detail in errText goes only to the log; the client gets the general internal error.
RfAnswer RedfishGlobals::retDictIsExceptionProc(const std::string& errText) {
    RedfishLog::error(errText);
    return makeResponse(Json{{STATUS, internalErrCode}, {MESSAGE, internalErrInfo}}, internalErrCode);
}

RfAnswer RedfishGlobals::makeResOfInputError(const std::string& errText, int status, const std::string& srcText) {
    // srcText comes first because callers end it with "Because of", so the log reads as one
    // sentence. Only errText reaches the client.
    RedfishLog::error(srcText + " " + errText);
    return makeResponse(errText, status);
}

std::optional<RfAnswer> RedfishGlobals::refuseNonTextBody(const httplib::Request& req) {
    // An empty result lets the request go on. An empty body passes here, because whether one is
    // needed is for the handler to decide.
    if (req.body.empty() || text::utf8::isValid(req.body)) return std::nullopt;
    return makeResOfInputError(paramErrInfo, paramErrCode,
                               "The request body of " + RedfishLog::escapeForLog(req.path) +
                                   " is not UTF-8 text. Because of");
}

RfAnswer RedfishGlobals::makeSimpleResponse(const Json& answer) {
    // A token refusal is a list and not an answer object, so it would end here as an internal
    // error. Callers that want a 401 must ask isTokenRefused first.
    if (!isAnswerObject(answer)) {
        return makeSimpleErrorResponse(internalErrCode, internalErrInfo);
    }
    if (statusIs200(answer[STATUS])) {
        // The monitor's own success message is dropped in favour of a fixed "OK".
        return makeResponse(Json{{STATUS, 200}, {MESSAGE, "OK"}}, 200);
    }
    return makeSimpleErrorResponse(httpStatusOf(answer[STATUS]), answer[MESSAGE]);
}

RfAnswer RedfishGlobals::makeSimpleErrorResponse(int status, const Json& message) {
    Json body = Json::object();
    // A message of the form [code, text] supplies the body's status and message, while the HTTP
    // status stays the argument: 400 with [105, "busy"] gives HTTP 400 and {"status": 105,
    // "message": "busy"}.
    if (message.is_array() && message.size() >= 2) {
        body[STATUS] = message[0];
        body[MESSAGE] = message[1];
    } else {
        body[STATUS] = status;
        body[MESSAGE] = message;
    }
    return makeResponse(body, status);
}

RfAnswer RedfishGlobals::makeErrorResponseOfRequest(int status, const Json& messageArgs, const Json& message,
                                                    const Json& resolution) {
    Json body = generalErrorBody();
    // Refers into `body`, so the assignments below change the document that is sent. Arguments
    // that are not truthy leave the defaults of generalErrorBody in place.
    Json& entry = body[ERROR][EXTENDEDINFO][0];
    if (truthy(message)) {
        entry[MESSAGE_EXTEND] = message;
    }
    if (truthy(messageArgs)) {
        // The registry entry needs a list, so a single value is turned into text and wrapped:
        // "busy" becomes ["busy"].
        entry[MESSAGE_ARGS] = messageArgs.is_array() ? messageArgs : Json::array({text::pyStr(messageArgs)});
    }
    if (truthy(resolution)) {
        entry[RESOLUTION] = resolution;
    }
    return makeResponse(body, status);
}

RfAnswer RedfishGlobals::makeResponseOfTask(const Json& answer, const std::string& message,
                                            const std::string& succMsg) {
    // Works in order of trust in the reply: wrong shape gives an internal error, a status other
    // than 200 passes the monitor's message on as the entry's arguments, and only then is the task
    // id looked for.
    if (!isAnswerObject(answer)) {
        return makeErrorResponseOfRequest(internalErrCode, internalErrInfo);
    }
    if (!statusIs200(answer[STATUS])) {
        return makeErrorResponseOfRequest(httpStatusOf(answer[STATUS]), answer[MESSAGE], message);
    }
    const Json& msg = answer[MESSAGE];
    // A success without a task id member can't be followed up by the client, so it counts as an
    // internal error.
    if (!msg.is_object() || !msg.contains(TASKID)) {
        return makeErrorResponseOfRequest(internalErrCode, internalErrInfo);
    }
    // Converted to text first, so that the number 7 and the text "7" both pass the digit check and
    // both go out as "7".
    std::string taskId = text::pyStr(msg[TASKID]);
    if (text::isDigits(taskId)) {
        Json body = Json::object();
        body[STATUS] = 200;
        body[MESSAGE] = succMsg;
        body[TASKID] = taskId;
        return makeResponse(body, 200);
    }
    // An id that is not all digits sends the monitor's answer unchanged, still with HTTP 200 and
    // without succMsg.
    return makeResponse(answer, 200);
}

RfAnswer RedfishGlobals::makeResponseWithoutTaskId(const Json& answer, const std::string& message) {
    if (isAnswerObject(answer) && statusIs200(answer[STATUS]) && answer[MESSAGE].is_object()) {
        const Json& msg = answer[MESSAGE];
        auto it = msg.find(TASKID);
        // Only a member that is present and null means "done, no task was started". With the
        // member missing, makeResponseOfTask reports an internal error; with a real id it answers
        // as for any task. `message` is used in the null case alone.
        if (it != msg.end() && it->is_null()) {
            Json body = Json::object();
            body[STATUS] = 200;
            body[MESSAGE] = message;
            body[TASKID] = nullptr;
            return makeResponse(body, 200);
        }
    }
    return makeResponseOfTask(answer);
}

RfAnswer RedfishGlobals::makeUnauthorized() { return makeResponse(UNAUTHORIZED_MSG, 401); }

bool RedfishGlobals::isTokenRefused(const Json& answer) {
    // Looks for the refusal list [401, text] only; an object whose status is 401 is an ordinary
    // error answer and gives false.
    return answer.is_array() && !answer.empty() && answer[0].is_number() && !answer[0].is_boolean() &&
           answer[0] == 401;
}

// ---------------------------------------------------------------- template fill

void RedfishGlobals::replaceKVList(Json& tmpl, const Json& values) {
    // Each element of a template list is filled from the same complete `values`.
    if (tmpl.is_array()) {
        for (auto& element : tmpl) {
            replaceKVList(element, values);
        }
        return;
    }
    // Values that are a list or a plain value fill nothing, and the template stays as it was.
    if (!tmpl.is_object() || !values.is_object()) {
        return;
    }
    const auto& filtered = filterItemList();
    for (auto it = tmpl.begin(); it != tmpl.end(); ++it) {
        const std::string& key = it.key();
        bool skip = false;
        for (const auto& f : filtered) {
            if (f == key) {
                skip = true;
                break;
            }
        }
        if (skip) continue;
        // A match replaces the template's whole member, without merging. Only an unmatched object
        // or list is entered, again with the complete `values`, so flat data can fill a nested
        // template: {"Status": {"Health": ""}} with {"Health": "OK"} gives {"Status": {"Health":
        // "OK"}}.
        if (const Json* found = findKey(values, key)) {
            it.value() = *found;
        } else if (it.value().is_structured()) {
            replaceKVList(it.value(), values);
        }
    }
}

bool RedfishGlobals::replaceKV(Json& tmpl, const std::string& key, const Json& values) {
    // Unlike replaceKVList this adds the key when the template lacks it and does not consult
    // filterItemList. On false the template is unchanged.
    const Json* found = findKey(values, key);
    if (!found || !tmpl.is_object()) {
        return false;
    }
    tmpl[key] = *found;
    return true;
}

void RedfishGlobals::replaceId(Json& resource, const std::string& id) {
    // Sets "Id" even if the template has none; the link changes only where it holds the
    // placeholder "oDataID".
    resource["Id"] = id;
    replaceInString(resource, "@odata.id", "oDataID", id);
}

void RedfishGlobals::replaceTwoLevelId(Json& resource, const std::string& prefixId, const std::string& id) {
    resource["Id"] = id;
    // Neither placeholder name contains the other, so each step touches only its own:
    // "/A/oDataPrefixID/B/oDataID" with "1" and "4" becomes "/A/1/B/4".
    replaceInString(resource, "@odata.id", "oDataPrefixID", prefixId);
    replaceInString(resource, "@odata.id", "oDataID", id);
}

std::string RedfishGlobals::replacePluginNameAndID(std::string_view textIn, const std::string& sms,
                                                   const std::string& smsID) {
    // The two placeholders are replaced only as a joined pair with the slash between them; one
    // standing alone stays in the text.
    return text::replaceAll(textIn, "_SoftwareName/_SoftwareID", sms + "/" + smsID);
}

void RedfishGlobals::addItmes(Json& obj, const std::string& key, const Json& item) {
    // Appends only to a list that already exists; a missing key or another type is left alone
    // without an error.
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_array()) {
            it->push_back(item);
        }
    }
}

RfAnswer RedfishGlobals::answerDocument(const Json& doc, const std::string& sms, const std::string& smsID) {
    RfAnswer ans;
    // The replacement runs on the serialised text, which reaches the links at any depth without
    // walking the document.
    ans.body = replacePluginNameAndID(text::jsonDumps(doc), sms, smsID);
    return ans;
}

RfAnswer RedfishGlobals::updateJsonOfList(Json tmpl, const Json& answer, const std::string& errText,
                                          const std::string& sms, const std::string& smsID) {
    // The update functions share this order: a reply that is no answer object becomes the general
    // internal error, a status other than 200 is passed on, and only a success reaches the
    // template. The template is taken by value, so the filling happens on the function's own copy.
    if (!isAnswerObject(answer)) {
        return retDictIsExceptionProc(errText);
    }
    if (!statusIs200(answer[STATUS])) {
        return retDictIsErrorProc(answer, errText);
    }
    replaceKVList(tmpl, answer[MESSAGE]);
    return answerDocument(tmpl, sms, smsID);
}

RfAnswer RedfishGlobals::updateJsonOfMemCountAndOdataId(Json tmpl, const Json& answer, const std::string& errText,
                                                        const std::string& sms, const std::string& smsID,
                                                        const std::string& prefixId) {
    if (!isAnswerObject(answer)) {
        return retDictIsExceptionProc(errText);
    }
    if (!statusIs200(answer[STATUS])) {
        return retDictIsErrorProc(answer, errText);
    }
    const Json& ids = answer[MESSAGE];
    // The first member serves as the pattern for the rest, so the template must bring at least one
    // object in "Members"; otherwise the index 0 below would have nothing to refer to.
    if (!ids.is_array() || !tmpl.is_object() || !tmpl.contains("Members") || !tmpl["Members"].is_array() ||
        tmpl["Members"].empty() || !tmpl["Members"][0].is_object()) {
        return retDictIsExceptionProc(errText);
    }
    tmpl[MEMBER_COUNT] = ids.size();
    Json& members = tmpl["Members"];
    // Without ids the count is 0 and the first member stays, but loses its link, so no unreplaced
    // "entityID" goes out.
    if (ids.empty()) {
        members[0].erase("@odata.id");
        return answerDocument(tmpl, sms, smsID);
    }
    const Json& link = members[0]["@odata.id"];
    if (!link.is_string()) {
        return retDictIsExceptionProc(errText);
    }
    // A copy is needed: the next assignment overwrites the text that `link` refers to, and
    // push_back may move the members.
    std::string pattern = link.get<std::string>();
    if (!prefixId.empty()) {
        pattern = text::replaceAll(pattern, "oDataPrefixID", prefixId);
    }
    // The first id reuses the existing member and the others are appended with a link only. For
    // ids ["1", "2"] and the pattern "/X/entityID" the links are "/X/1" and "/X/2", with a count
    // of 2.
    members[0]["@odata.id"] = text::replaceAll(pattern, "entityID", text::pyStr(ids[0]));
    for (size_t i = 1; i < ids.size(); ++i) {
        members.push_back(Json{{"@odata.id", text::replaceAll(pattern, "entityID", text::pyStr(ids[i]))}});
    }
    return answerDocument(tmpl, sms, smsID);
}

RfAnswer RedfishGlobals::updateJsonOfItemListAndOdataId(Json tmpl, const Json& answer, const std::string& errText,
                                                        const std::string& sms, const std::string& smsID) {
    if (!isAnswerObject(answer)) {
        return retDictIsExceptionProc(errText);
    }
    if (!statusIs200(answer[STATUS])) {
        return retDictIsErrorProc(answer, errText);
    }
    const Json& rows = answer[MESSAGE];
    // As with "Members", the template must bring a first row to fill; a template without one is
    // answered as an internal error.
    if (!rows.is_array() || !tmpl.is_object() || !tmpl.contains("Items") || !tmpl["Items"].is_array() ||
        tmpl["Items"].empty()) {
        return retDictIsExceptionProc(errText);
    }
    Json& items = tmpl["Items"];
    if (rows.empty()) {
        // The first row is only a pattern, so with no data it is removed rather than sent with its
        // unfilled values.
        items.erase(items.begin());
        return answerDocument(tmpl, sms, smsID);
    }
    replaceKVList(items[0], rows[0]);
    for (size_t i = 1; i < rows.size(); ++i) {
        Json row = items[0];
        replaceKVList(row, rows[i]);
        items.push_back(std::move(row));
    }
    return answerDocument(tmpl, sms, smsID);
}

// ---------------------------------------------------------------- checks

bool RedfishGlobals::isLegalOfInputParam(std::string_view textIn) {
    // Accepts ASCII letters, digits and the four signs _ - : . only, whatever the locale.
    // "Slot-1:2.0" passes; "a/b", a space and the empty text do not. checkPara logs
    // INPUT_PARAM_PATTERN as the rule, so the pattern and this loop must be changed together.
    if (textIn.empty()) return false;
    for (char c : textIn) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == ':' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::pair<std::string, std::optional<RfAnswer>> RedfishGlobals::checkPara(const std::string& name,
                                                                           const std::string& value) {
    // The value comes back in both cases, so the caller must look at the second part: if it is
    // filled, it is the answer to send.
    if (isLegalOfInputParam(value)) {
        return {value, std::nullopt};
    }
    // The refused value is exactly the one that may hold control characters, hence the escaping in
    // both log texts.
    RedfishLog::error("Input parameter:{" + RedfishLog::escapeForLog(value) + "}, not match:'" +
                      INPUT_PARAM_PATTERN + "'.");
    std::string src = "Failed to query " + RedfishLog::escapeForLog(name) + ": " + RedfishLog::escapeForLog(value) +
                      ". Because of";
    return {value, makeResOfInputError(paramErrInfo, paramErrCode, src)};
}

std::pair<int, Json> RedfishGlobals::checkPostActionParam(const std::optional<std::string>& body,
                                                          const std::string& actionName,
                                                          const std::vector<std::string>& params) {
    // The first part of the result is 0 for success, not an HTTP status, and the second is then
    // the parsed body. With 400 the second part is the error body to send.
    Json missing = missingParamBody();
    Json& entries = missing[ERROR][EXTENDEDINFO];
    // No body at all is reported as every parameter missing, not as bad JSON, so the client learns
    // the full list at once.
    if (!body || body->empty()) {
        for (const auto& p : params) {
            entries.push_back(missingParamEntry(actionName, p));
        }
        return {400, missing};
    }
    std::optional<Json> parsed = text::jsonLoads(*body);
    // A body that is JSON but not an object carries no parameters at all: it is
    // answered like a body that is not JSON.
    if (!parsed || !parsed->is_object()) {
        return {400, FormatErrorMsg()};
    }
    for (const auto& p : params) {
        // Only presence is checked, and all gaps are collected before answering. For the
        // parameters A and B, the body {"A": null} yields one entry, for B; checking the values is
        // left to the caller.
        if (!parsed->contains(p)) {
            entries.push_back(missingParamEntry(actionName, p));
        }
    }
    if (!entries.empty()) {
        return {400, missing};
    }
    return {0, std::move(*parsed)};
}


int RedfishGlobals::IPFormatChk(const std::string& textIn) { return CommonMethods::IPFormatChk(textIn); }

// Needed beside the other overloads: a text literal converts equally well to string, optional and
// Json, so the call would be ambiguous. It also keeps a null pointer away from the std::string
// constructor.
int RedfishGlobals::IPFormatChk(const char* textIn) { return textIn ? IPFormatChk(std::string(textIn)) : 0; }

int RedfishGlobals::IPFormatChk(const std::optional<std::string>& textIn) {
    return textIn ? IPFormatChk(*textIn) : 0;
}

int RedfishGlobals::IPFormatChk(const Json& textIn) {
    // A value that is not text gives 0, the same result as an absent address.
    if (!textIn.is_string()) return 0;
    return IPFormatChk(textIn.get_ref<const std::string&>());
}

bool RedfishGlobals::netmaskFormatChk(const char* textIn) {
    // Absent input, as a null pointer here or an empty optional below, is an invalid mask.
    return textIn ? netmaskFormatChk(std::string(textIn)) : false;
}

bool RedfishGlobals::netmaskFormatChk(const std::optional<std::string>& textIn) {
    return textIn ? netmaskFormatChk(*textIn) : false;
}

bool RedfishGlobals::netmaskFormatChk(const std::string& textIn) {
    // Built once, on the first call: the 33 masks with 0 to 32 leading one bits, as dotted texts.
    static const std::vector<std::string> masks = [] {
        std::vector<std::string> out;
        for (int bits = 0; bits <= 32; ++bits) {
            unsigned long long m = bits == 0 ? 0 : (0xFFFFFFFFull << (32 - bits)) & 0xFFFFFFFFull;
            out.push_back(std::to_string((m >> 24) & 255) + "." + std::to_string((m >> 16) & 255) + "." +
                          std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255));
        }
        return out;
    }();
    for (const auto& m : masks) {
        if (m == textIn) return true;
    }
    return false;
}

bool RedfishGlobals::netmaskFormatChk(const Json& textIn) {
    if (!textIn.is_string()) return false;
    return netmaskFormatChk(textIn.get_ref<const std::string&>());
}

// ---------------------------------------------------------------- disabled resources

void RedfishGlobals::getOlvuTimers() {
    // Asked without the mutex, so a slow monitor doesn't hold up threads that only need the
    // caches. Two threads may therefore both ask at first.
    Json cfg = RedfishBackend::get()->getTimersCfg();
    if (!looksLikeTimersCfg(cfg)) {
        return;  // asked again at the next need
    }
    auto snapshot = std::make_shared<const Json>(std::move(cfg));
    std::lock_guard<std::mutex> lock(caches().mutex);
    // The first stored configuration wins, and a late second reply is dropped, so every later
    // check uses the same snapshot.
    if (!caches().olvuTimers) {
        caches().olvuTimers = std::move(snapshot);
    }
}

std::optional<RfAnswer> RedfishGlobals::checkResourceEffective(const std::string& timerName,
                                                               const std::optional<std::string>& actionName) {
    // An empty result means the resource may be served. A resource without a timer name is not
    // governed by the configuration.
    if (timerName.empty()) {
        return std::nullopt;
    }
    std::shared_ptr<const Json> timers;
    {
        std::lock_guard<std::mutex> lock(caches().mutex);
        timers = caches().olvuTimers;
    }
    if (!timers) {
        // getOlvuTimers locks the same non-recursive mutex, so it must be called with the mutex
        // released; the scope above ends for that reason.
        getOlvuTimers();
        std::lock_guard<std::mutex> lock(caches().mutex);
        timers = caches().olvuTimers;
        // Without a configuration the resource counts as effective, and no verdict is stored, so
        // the next request tries again.
        if (!timers) {
            return std::nullopt;
        }
    }
    Caches& c = caches();
    // Held to the end of the function, because the lambda and the assignments below use the shared
    // map.
    std::lock_guard<std::mutex> lock(c.mutex);
    auto cached = [&](const std::string& key) -> std::optional<bool> {
        auto it = c.resourcesDisabled.find(key);
        if (it == c.resourcesDisabled.end()) return std::nullopt;
        return it->second;
    };
    try {
        auto timerVerdict = cached(timerName);
        // A shielded timer shields its actions too, so this comes before any look at the action.
        if (timerVerdict && *timerVerdict) {
            return make404ErrorShield();
        }
        auto timerIt = timers->find(timerName);
        // A timer the configuration doesn't name is shielded, not allowed. The verdict is stored,
        // so the log line appears once and not on every request.
        if (timerIt == timers->end()) {
            RedfishLog::info("Resource " + timerName + " is not configured.");
            c.resourcesDisabled[timerName] = true;
            return make404ErrorShield();
        }
        const Json& timer = *timerIt;
        if (actionName) {
            if (auto v = cached(*actionName)) {
                if (*v) return make404ErrorShield();
                return std::nullopt;
            }
            // at() throws when the timer has no "action" member, which leads to the catch below.
            const Json& actions = timer.at("action");
            if (!actions.is_object()) {
                throw std::runtime_error("action is not an object");
            }
            auto actIt = actions.find(*actionName);
            // An action must be listed to be served. With {"action": {"x": {"disableResource":
            // true}}}, both "x" and an unlisted "y" are answered 404.
            if (actIt == actions.end() || disableFlag(*actIt)) {
                RedfishLog::info("Resource " + timerName + " action " + *actionName + " is not configured or disabled.");
                c.resourcesDisabled[*actionName] = true;
                return make404ErrorShield();
            }
        }
        // A stored verdict that is still in play here can only be false, since true returned
        // above; the timer's own flag needs no second look.
        if (timerVerdict) {
            return std::nullopt;
        }
        // Reached for an enabled action as well, so a disabled timer shields it all the same.
        if (disableFlag(timer)) {
            RedfishLog::info("Resource " + timerName + " is disabled.");
            c.resourcesDisabled[timerName] = true;
            return make404ErrorShield();
        }
        // Stored under the action's name when there is one; the timer's own verdict is then left
        // open.
        c.resourcesDisabled[actionName ? *actionName : timerName] = false;
        return std::nullopt;
    } catch (const std::exception& e) {
        // A malformed configuration doesn't block the resource: the error is logged, no verdict is
        // stored, and the request goes on.
        RedfishLog::error("modname:[" + timerName + ", " + actionName.value_or("None") + "] " + e.what());
        return std::nullopt;
    }
}

bool RedfishGlobals::popDisabledResource(const std::string& sms, const std::string& smsID,
                                         const std::string& timerName, const std::optional<std::string>& actionName,
                                         Json& resource, const std::string& linkName) {
    // Only the presence of the 404 answer matters here. It is dropped, because the aim is to hide
    // a link inside a larger document and not to refuse the request.
    if (!checkResourceEffective(timerName, actionName)) {
        return false;
    }
    RedfishLog::debug("Action " + actionName.value_or("None") + " is disabled, linkName " + linkName +
                      " would be deleted.sms:" + RedfishLog::escapeForLog(sms) +
                      ", smsID:" + RedfishLog::escapeForLog(smsID) + ".");
    // Erasing a link that isn't there changes nothing; the result is still true, since it reports
    // the shield and not the removal.
    if (resource.is_object()) {
        resource.erase(linkName);
    }
    return true;
}

// ---------------------------------------------------------------- plug-in name and id

std::variant<bool, RfAnswer> RedfishGlobals::isPluginNameAndIDValid(const std::string& sms,
                                                                    const std::string& smsID, const RfToken& token) {
    std::shared_ptr<const std::pair<std::string, std::string>> info;
    {
        // The mutex covers only the pointer copy and is free again while the monitor is asked.
        std::lock_guard<std::mutex> lock(caches().mutex);
        info = caches().smsInfo;
    }
    if (!info) {
        // The token is used only for this first fetch; once the pair is cached, the comparison
        // runs without the monitor.
        Json reply = RedfishBackend::get()->getVemoSmsInfo(token);
        if (isTokenRefused(reply)) {
            return makeUnauthorized();
        }
        // An error object or a short list is no pair. Nothing is cached, so the next request asks
        // again instead of keeping the failure.
        if (!reply.is_array() || reply.size() < 2) {
            return false;
        }
        auto pair = std::make_shared<const std::pair<std::string, std::string>>(text::pyStr(reply[0]),
                                                                                 text::pyStr(reply[1]));
        std::lock_guard<std::mutex> lock(caches().mutex);
        if (!caches().smsInfo) {
            caches().smsInfo = pair;
        }
        // Read back from the cache, so that threads which fetched at the same time all compare
        // with the one stored pair.
        info = caches().smsInfo;
    }
    return sms == info->first && smsID == info->second;
}

std::optional<RfAnswer> RedfishGlobals::checkEffective(const std::string& sms, const std::string& smsID,
                                                       const RfToken& token) {
    auto verdict = isPluginNameAndIDValid(sms, smsID, token);
    // Three outcomes: a refused token gives its 401, a matching pair gives an empty result so that
    // the request goes on, and a mismatch gives the 404 for an unknown URL.
    if (auto* answer = std::get_if<RfAnswer>(&verdict)) {
        return *answer;
    }
    if (std::get<bool>(verdict)) {
        return std::nullopt;
    }
    return makeErrorPlugInURLResp(sms, smsID);
}

void RedfishGlobals::recordRequesterInfo(const httplib::Request& req) {
    // Logging is a side task: a failure in it is caught here and must not cost the client the
    // answer.
    try {
        std::string host = req.get_header_value("Host");
        std::string line = "Showing requester important info. Request: <Request '" + host + req.target + "' [" +
                           req.method + "]>, User-Agent: " + req.get_header_value("User-Agent") +
                           ", REMOTE_ADDR: " + req.remote_addr;
        // A forwarded request names its first requester; that address is the
        // client's own claim, so it is logged beside the peer, never for it.
        if (req.has_header("Requester-Addr")) {
            line += ", Requester-Addr (claimed): " + req.get_header_value("Requester-Addr");
        }
        line += ".";
        // Host, target and the other headers are the client's text, so the finished line is
        // escaped as a whole; a line break in a header can't start a forged log entry.
        RedfishLog::info(RedfishLog::escapeForLog(line));
    } catch (const std::exception& e) {
        RedfishLog::error(std::string("Record requester info has exception. ") + e.what());
    }
}

// ---------------------------------------------------------------- server parameters

int RedfishGlobals::getHttpPort() { return params().port.load(); }
void RedfishGlobals::setHttpPort(int port) { params().port.store(port); }
std::string RedfishGlobals::getHttpIPAddr() {
    // The text getters return a copy made under the mutex, so no caller holds a reference to a
    // value that a setter may be changing.
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().ipAddr;
}
void RedfishGlobals::setHttpIPAddr(const std::string& addr) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().ipAddr = addr;
}
std::string RedfishGlobals::getHttpNicName() {
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().nicName;
}
void RedfishGlobals::setHttpNicName(const std::string& name) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().nicName = name;
}
std::string RedfishGlobals::getHttpUser() {
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().user;
}
void RedfishGlobals::setHttpUser(const std::string& user) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().user = user;
}
Json RedfishGlobals::getBMCIPAddr() {
    // Gives null until setBMCIPAddr has run; the two net masks behave in the same way.
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().bmcIPv4;
}
void RedfishGlobals::setBMCIPAddr(const Json& addr) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().bmcIPv4 = addr;
}
Json RedfishGlobals::getOlvuNetMask() {
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().olvuNetMask;
}
void RedfishGlobals::setOlvuNetMask(const Json& mask) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().olvuNetMask = mask;
}
Json RedfishGlobals::getBMCNetMask() {
    std::lock_guard<std::mutex> lock(params().mutex);
    return params().bmcNetMask;
}
void RedfishGlobals::setBMCNetMask(const Json& mask) {
    std::lock_guard<std::mutex> lock(params().mutex);
    params().bmcNetMask = mask;
}
Json RedfishGlobals::getOlvuNicIndex() { return nullptr; }
// The two flags, like the port, are single atomics and need no mutex, but a reader gets no
// consistent view across several of them.
bool RedfishGlobals::getHttpsFlag() { return params().https.load(); }
void RedfishGlobals::setHttpsFlag(bool on) { params().https.store(on); }
bool RedfishGlobals::isNetworkVethType() { return params().veth.load(); }
void RedfishGlobals::setNetworkVethType(bool veth) { params().veth.store(veth); }

void RedfishGlobals::resetCachesForTest() {
    // Clears all three caches under one lock, so the next check asks the backend again. The server
    // parameters keep their values.
    std::lock_guard<std::mutex> lock(caches().mutex);
    caches().olvuTimers.reset();
    caches().resourcesDisabled.clear();
    caches().smsInfo.reset();
}
