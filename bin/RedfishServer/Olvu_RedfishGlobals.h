#pragma once
// Shared pieces of every Redfish route handler: answers for success, errors,
// tasks and refused tokens; the Redfish error bodies; the fill of a JSON
// template from the engine's answer; URL id, action parameter, address and
// mask checks; the disabled-resource verdicts of the timers configuration;
// the plug-in name and id check; the server parameters of the process.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishHttp.h"
#include "lib/common/text/Json.h"

class RedfishGlobals {
public:
    // ---- texts and keys ----
    static constexpr const char* internalErrInfo = "Internal server error";
    static constexpr int internalErrCode = 500;
    static constexpr const char* paramErrInfo = "Parameter is invalid";
    static constexpr int paramErrCode = 400;
    static constexpr const char* MEMBER_COUNT = "Members@odata.count";
    static constexpr const char* TASKID = "TaskId";
    static constexpr const char* STATUS = "status";
    static constexpr const char* MESSAGE = "message";
    static constexpr const char* ERROR = "error";
    static constexpr const char* EXTENDEDINFO = "@Message.ExtendedInfo";
    static constexpr const char* RESOLUTION = "Resolution";
    static constexpr const char* MESSAGE_EXTEND = "Message";
    static constexpr const char* MESSAGE_ARGS = "MessageArgs";
    static constexpr const char* MESSAGE_ID = "MessageId";
    static constexpr const char* UNAUTHORIZED_MSG = "Unauthorized Access.";
    static constexpr const char* INPUT_PARAM_PATTERN = "^[a-z0-9A-Z_\\-:.]+$";
    // Template keys that the fill never touches.
    static const std::vector<std::string>& filterItemList();
    // {"status": 400, "message": "Request data is not json."}
    static Json FormatErrorMsg();

    // ---- answers ----
    static RfAnswer makeResponse(const Json& info, int status);
    static RfAnswer make404ErrorResp();
    static RfAnswer makeErrorPlugInURLResp(const std::string& sms, const std::string& smsID);
    static RfAnswer make404ErrorShield();
    static RfAnswer retDictIsErrorProc(const Json& answer, const std::string& errText);
    static RfAnswer retDictIsExceptionProc(const std::string& errText);
    static RfAnswer makeResOfInputError(const std::string& errText, int status, const std::string& srcText);
    // A request body that is not UTF-8 text is the client's error: the 400
    // answer {"status": 400, "message": "Parameter is invalid"} (logged), or
    // nothing for a body that is text.
    static std::optional<RfAnswer> refuseNonTextBody(const httplib::Request& req);
    static RfAnswer makeSimpleResponse(const Json& answer);
    static RfAnswer makeSimpleErrorResponse(int status, const Json& message);
    static RfAnswer makeErrorResponseOfRequest(int status, const Json& messageArgs = nullptr,
                                               const Json& message = nullptr, const Json& resolution = nullptr);
    static RfAnswer makeResponseOfTask(const Json& answer, const std::string& message = "",
                                       const std::string& succMsg = "A task is created.");
    static RfAnswer makeResponseWithoutTaskId(const Json& answer, const std::string& message = "");
    // 401 {"status": 401, "message": "Unauthorized Access."}
    static RfAnswer makeUnauthorized();
    // True for the token refusal of the monitor: a list whose first element is 401.
    static bool isTokenRefused(const Json& answer);
    // The HTTP status of an answer object's "status" (500 when it is not one).
    static int httpStatusOf(const Json& status);
    // Truth value of a dynamic value: null, false, 0, "" and empty containers are false.
    static bool truthy(const Json& v);
    // An answer object of the monitor or of the socket client: {"status", "message"}.
    static bool isAnswerObject(const Json& answer);
    // True only for a number (not a bool) equal to 200.
    static bool statusIs200(const Json& status);

    // The error bodies (fresh copies).
    static Json generalErrorBody();
    static Json missingParamBody();
    static Json missingParamEntry(const std::string& actionName, const std::string& paramName);

    // ---- template fill ----
    static void replaceKVList(Json& tmpl, const Json& values);
    static bool replaceKV(Json& tmpl, const std::string& key, const Json& values);
    static void replaceId(Json& resource, const std::string& id);
    static void replaceTwoLevelId(Json& resource, const std::string& prefixId, const std::string& id);
    static std::string replacePluginNameAndID(std::string_view text, const std::string& sms,
                                              const std::string& smsID);
    static void addItmes(Json& obj, const std::string& key, const Json& item);
    static RfAnswer updateJsonOfList(Json tmpl, const Json& answer, const std::string& errText,
                                     const std::string& sms, const std::string& smsID);
    static RfAnswer updateJsonOfMemCountAndOdataId(Json tmpl, const Json& answer, const std::string& errText,
                                                   const std::string& sms, const std::string& smsID,
                                                   const std::string& prefixId = "");
    static RfAnswer updateJsonOfItemListAndOdataId(Json tmpl, const Json& answer, const std::string& errText,
                                                   const std::string& sms, const std::string& smsID);
    // A filled document as the answer text, the plug-in placeholder replaced.
    static RfAnswer answerDocument(const Json& doc, const std::string& sms, const std::string& smsID);

    // ---- checks ----
    // (value, answer): no answer when the value passes, else 400 "Parameter is invalid".
    static std::pair<std::string, std::optional<RfAnswer>> checkPara(const std::string& name,
                                                                      const std::string& value);
    static bool isLegalOfInputParam(std::string_view text);
    // [0, parsed body] or [400, error body].
    static std::pair<int, Json> checkPostActionParam(const std::optional<std::string>& body,
                                                     const std::string& actionName,
                                                     const std::vector<std::string>& params);
    // 1 IPv4, 2 IPv6 (zone suffix allowed), 0 neither. IPv4 parts with leading
    // zeros are refused: tools read them as octal, so the address checked
    // would not be the address configured.
    static int IPFormatChk(const std::string& text);
    static int IPFormatChk(const char* text);
    static int IPFormatChk(const std::optional<std::string>& text);
    static int IPFormatChk(const Json& text);
    static bool netmaskFormatChk(const std::string& text);
    static bool netmaskFormatChk(const char* text);
    static bool netmaskFormatChk(const std::optional<std::string>& text);
    static bool netmaskFormatChk(const Json& text);

    // ---- disabled resources ----
    static std::optional<RfAnswer> checkResourceEffective(const std::string& timerName,
                                                          const std::optional<std::string>& actionName = std::nullopt);
    static bool popDisabledResource(const std::string& sms, const std::string& smsID, const std::string& timerName,
                                    const std::optional<std::string>& actionName, Json& resource,
                                    const std::string& linkName);
    static void getOlvuTimers();

    // ---- plug-in name and id ----
    // No answer (pass), or the answer to send instead of the handler's.
    static std::optional<RfAnswer> checkEffective(const std::string& sms, const std::string& smsID,
                                                  const RfToken& token);
    // true, false, or the 401 answer.
    static std::variant<bool, RfAnswer> isPluginNameAndIDValid(const std::string& sms, const std::string& smsID,
                                                               const RfToken& token);
    static void recordRequesterInfo(const httplib::Request& req);

    // ---- server parameters (written once during start-up) ----
    // Reads the HTTP settings of config/Olvu.ini and learns the link type
    // (defined with the process start-up, common/Olvu_RedfishMain.cpp); a
    // failure throws RedfishStartupExit with status 1.
    static void initHttpServerParam();
    // Asks the monitor up to 10 times, 2 s apart, whether the link is a
    // virtual Ethernet link; true once known.
    static bool getNetworkType();
    static int getHttpPort();
    static void setHttpPort(int port);
    static std::string getHttpIPAddr();
    static void setHttpIPAddr(const std::string& addr);
    static std::string getHttpNicName();
    static void setHttpNicName(const std::string& name);
    static std::string getHttpUser();
    static void setHttpUser(const std::string& user);
    static Json getBMCIPAddr();
    static void setBMCIPAddr(const Json& addr);
    static Json getOlvuNetMask();
    static void setOlvuNetMask(const Json& mask);
    static Json getBMCNetMask();
    static void setBMCNetMask(const Json& mask);
    static Json getOlvuNicIndex();
    static bool getHttpsFlag();
    static void setHttpsFlag(bool on);
    static bool isNetworkVethType();
    static void setNetworkVethType(bool veth);

    // Forgets the first-use caches (timers configuration, verdicts, plug-in
    // pair); for tests, which change the backend between cases.
    static void resetCachesForTest();
};
