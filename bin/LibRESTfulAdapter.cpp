/*
 * Turns calls on the adapter into request texts, hands each text to a replaceable transport
 * function and converts the answer back into Json. An operation fills a SocketModel through
 * request(), and sendAndParseResult serialises it, runs the function held in the slot and passes
 * the result to parseTransportResult. The transport answers with a two-element array of code and
 * value, where code 0 means the value is the reply text. The slot is shared by the whole process
 * and guarded by one mutex; it falls back to the socket client when nothing is installed.
 * libCallFuntion answers in the same two-element form but posts the text over HTTP or HTTPS to the
 * Redfish service.
 */
#include "bin/LibRESTfulAdapter.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {
NamedLogger& restHttpLog() { return Logger::getHttpLogger(); }
NamedLogger& restCommonLog() { return Logger::getCommonLogger(); }


// Guards funcSlot(). Being a function-local static, the mutex is built on first use, so it is
// ready even for a call made while other globals are still being initialised.
std::mutex& funcMutex() {
    static std::mutex m;
    return m;
}

// Read or change the slot only with funcMutex() held. An empty pointer means that no function is
// installed, and libFunc() then fills in the default.
std::shared_ptr<const LibRESTfulAdapter::LibFunc>& funcSlot() {
    static std::shared_ptr<const LibRESTfulAdapter::LibFunc> slot;
    return slot;
}

Json socketTransport(const std::string& text) { return Client::sendMsg(text); }

// The list flag and the positional values of a model call.
struct Items {
    bool needList = false;
    Json item1, item2, item3, item4;
};

// Assembles the request of one operation: its method, the model it names,
// the data it carries, the caller's token and the items of a model call.
// What an operation does not give stays null (the list flag false).
SocketModel request(const char* method, const Json& modelName = nullptr, const Json& data = nullptr,
                    const Json& token = nullptr, const Items& items = {}) {
    SocketModel m;
    m.method = method;
    m.modelName = modelName;
    m.requestData = data;
    m.needList = items.needList;
    m.item1 = items.item1;
    m.item2 = items.item2;
    m.item3 = items.item3;
    m.item4 = items.item4;
    m.requestToken = token;
    return m;
}
}  // namespace

// Returns a shared pointer rather than a reference, so the caller can run the function after the
// lock is gone. If setLibFunc swaps the slot during a long call, the old function stays alive
// until that call drops its pointer.
std::shared_ptr<const LibRESTfulAdapter::LibFunc> LibRESTfulAdapter::libFunc() {
    std::lock_guard<std::mutex> g(funcMutex());
    if (!funcSlot()) funcSlot() = std::make_shared<const LibFunc>(socketTransport);
    return funcSlot();
}

Json LibRESTfulAdapter::setLibFunc(LibFunc func) {
    // An empty function is refused here because calling it later would throw
    // std::bad_function_call; the function already in the slot stays in use.
    if (!func) {
        LOG_ERROR(restCommonLog(), "Failed to set lib function.");
        return pair(1, "Failed to set lib function.");
    }
    std::lock_guard<std::mutex> g(funcMutex());
    funcSlot() = std::make_shared<const LibFunc>(std::move(func));
    return pair(0, "Set lib function successfully.");
}

// Leaves the slot empty instead of storing the default; the next libFunc() call puts
// socketTransport back.
void LibRESTfulAdapter::resetLibFunc() {
    std::lock_guard<std::mutex> g(funcMutex());
    funcSlot().reset();
}

// Tries the strictest reading first. A reply of {"status": 200} parses as JSON, {'status': 200}
// fails there because of its single quotes and is read as a Python literal, and text that is
// neither comes back unchanged as a Json string. An empty reply becomes null.
Json LibRESTfulAdapter::parseReplyText(const std::string& reply) {
    if (reply.empty()) return nullptr;
    if (auto parsed = text::jsonLoads(reply)) return std::move(*parsed);
    if (auto literal = text::pyLiteralParse(reply)) return *literal;
    return reply;
}

// Maps a transport result to what callers see. A result of the wrong shape counts as a failed
// send. Failures become an object with status and message, so checkStatusIsOk can judge them like
// ordinary replies.
Json LibRESTfulAdapter::parseTransportResult(const Json& result) {
    if (!result.is_array() || result.size() != 2) return Json{{"status", 400}, {"message", "Send message failed."}};
    if (result[0] != 0) {
        // Only 404 keeps its own code. A result of [500, body] therefore gives status 400 with the
        // body as message, and so does code 1 from a failed send with its error text.
        int status = result[0] == 404 ? 404 : 400;
        return Json{{"status", status}, {"message", result[1]}};
    }
    // A successful send whose value is not text has nothing to parse and yields null, the same as
    // an empty reply.
    if (!result[1].is_string()) return nullptr;
    return parseReplyText(result[1].get<std::string>());
}

Json LibRESTfulAdapter::sendAndParseResult(const SocketModel& request) {
    return sendAndParseResult(request.getSocketInfo());
}

Json LibRESTfulAdapter::sendAndParseResult(const std::string& requestText) {
    // Takes its own reference to the function, so no lock is held while the request is under way
    // and other threads can send at the same time.
    auto func = libFunc();
    Json result;
    try {
        result = (*func)(requestText);
    } catch (const std::exception& e) {
        LOG_ERROR(restCommonLog(), std::string("Failed to send request: ") + e.what());
        result = pair(1, "Send message failed.");
    }
    return parseTransportResult(result);
}

Json LibRESTfulAdapter::libRESTfulGetInterface(const Json& modelName, bool needList, const Json& item1,
                                               const Json& item2, const Json& item3, const Json& item4,
                                               const Json& token) {
    // A read is the general call with request type GET and no data.
    return libRESTfulInterface(modelName, "GET", nullptr, needList, item1, item2, item3, item4, token);
}

Json LibRESTfulAdapter::libRESTfulInterface(const Json& modelName, const Json& rqtType, const Json& rqtData,
                                            bool needList, const Json& item1, const Json& item2, const Json& item3,
                                            const Json& item4, const Json& token) {
    SocketModel m =
        request("libRESTfulInterface", modelName, rqtData, token, {needList, item1, item2, item3, item4});
    // Set after request() because the request type is not among the fields that helper fills.
    m.requestType = rqtType;
    return sendAndParseResult(m);
}

// Sends the method name libRESTfulGetInterface, which differs from this function's own name; the
// receiver is given func in place of a request type, and no token is passed.
Json LibRESTfulAdapter::libRESTfulCallInterface(const Json& modelName, bool needList, const Json& item1,
                                                const Json& item2, const Json& item3, const Json& item4,
                                                const Json& func) {
    SocketModel m =
        request("libRESTfulGetInterface", modelName, nullptr, nullptr, {needList, item1, item2, item3, item4});
    m.func = func;
    return sendAndParseResult(m);
}

Json LibRESTfulAdapter::getVemoSmsInfo(const Json& token) {
    return sendAndParseResult(request("getVemoSmsInfo", nullptr, nullptr, token));
}

Json LibRESTfulAdapter::getVendorInfo() { return sendAndParseResult(request("getVendorInfo")); }

Json LibRESTfulAdapter::getEventReportConf(const Json& token) {
    return sendAndParseResult(request("getEventReportConf", nullptr, nullptr, token));
}

// Accepts a path such as "/events" or an http(s) URL with a host. A lone "/" and a text starting
// with "//" fail the path test, have no scheme either and are refused.
bool LibRESTfulAdapter::isEventDestination(const Json& destination) {
    if (!destination.is_string()) return false;
    const std::string& url = destination.get_ref<const std::string&>();
    if (url.size() > MAX_DESTINATION_LENGTH) return false;
    std::string lower = text::lower(url);
    // The BMC names the path on its own service to which events are posted;
    // an http(s) URL naming a host is taken too.
    if (url.size() >= 2 && url[0] == '/' && url[1] != '/') {
        // a path on the BMC's service
    } else {
        size_t rest;
        if (lower.starts_with("https://")) {
            rest = 8;
        } else if (lower.starts_with("http://")) {
            rest = 7;
        } else {
            return false;
        }
        // A host must follow the scheme.
        if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
    }
    // No blank, control byte or non-ASCII byte anywhere (the text is written
    // into logs and requests).
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch >= 0x7f) return false;
    return true;
}

// Checks a subscription and forwards a reduced form of it. A refused configuration gives the Json
// value false and sends nothing; otherwise the parsed reply is returned, so callers can meet
// either a boolean or a reply.
Json LibRESTfulAdapter::setEventReportConf(const Json& config, const Json& token) {
    if (config.is_null()) {
        LOG_ERROR(restHttpLog(), "Parameter is none.");
        return false;
    }
    // Works on a copy because a configuration given as text is replaced by its parsed form. Text
    // that does not parse becomes null and is caught by the object check below.
    Json conf = config;
    if (conf.is_string()) {
        auto parsed = text::jsonLoads(conf.get<std::string>());
        conf = parsed ? std::move(*parsed) : Json(nullptr);
    }
    if (!conf.is_object()) {
        LOG_ERROR(restHttpLog(), "Parameter is invalid.");
        return false;
    }
    Json authToken;
    auto headers = conf.find("HttpHeaders");
    if (headers != conf.end() && headers->is_array()) {
        for (const Json& h : *headers) {
            // The key must be tested first, since indexing a const Json object with a missing key
            // is undefined. The first entry holding the key wins, and if its value is null the
            // configuration is refused even when a later entry has a token.
            if (h.is_object() && h.contains("X-Auth-Token")) {
                authToken = h["X-Auth-Token"];
                break;
            }
        }
    }
    if (authToken.is_null()) {
        LOG_ERROR(restHttpLog(), "Parameter is invalid because of no HttpHeaders");
        return false;
    }
    if (!conf.contains("Destination") || !conf.contains("EventTypes")) {
        LOG_ERROR(restHttpLog(), "Parameter is invalid because of has no Destination or EventTypes");
        return false;
    }
    if (!isEventDestination(conf["Destination"])) {
        LOG_ERROR(restHttpLog(), "Parameter is invalid because of Destination is not an http(s) URL.");
        return false;
    }
    // Just these three fields are sent, with the token lifted out of the header list to the top
    // level. It is separate from the token argument, which travels in the request's own token
    // field.
    Json data{{"X-Auth-Token", authToken}, {"Destination", conf["Destination"]}, {"EventTypes", conf["EventTypes"]}};
    return sendAndParseResult(request("setEventReportConf", nullptr, data, token));
}

Json LibRESTfulAdapter::setOlvuNicInfo(const Json& nicPair) {
    return sendAndParseResult(request("setOlvuNicInfo", nullptr, nicPair));
}

Json LibRESTfulAdapter::socketHeartBeat() { return sendAndParseResult(request("socketHeartBeat")); }
Json LibRESTfulAdapter::startTimer() { return sendAndParseResult(request("startTimers")); }
Json LibRESTfulAdapter::runStartTimersThread() { return sendAndParseResult(request("runStartTimersThread")); }
Json LibRESTfulAdapter::checkStartTimersThread() { return sendAndParseResult(request("checkStartTimersThread")); }
Json LibRESTfulAdapter::startAfterTimer() { return sendAndParseResult(request("startAfterTimer")); }

// When getReducePort() is false the stop request goes out twice, half a second apart, which blocks
// the caller for that time. The second reply is dropped and the first one is returned.
Json LibRESTfulAdapter::stopTimers() {
    Json first = sendAndParseResult(request("stopTimers"));
    if (!CommonMethods::getReducePort()) {
        Clock::get()->waitFor(0.5);
        sendAndParseResult(request("stopTimers"));
    }
    return first;
}

Json LibRESTfulAdapter::getTimersCfg() { return sendAndParseResult(request("getTimersCfg")); }
Json LibRESTfulAdapter::isVethMode() { return sendAndParseResult(request("isVethMode", "Register")); }

// The four arguments travel by position as item1 to item4, so their order here is part of the
// request format.
Json LibRESTfulAdapter::setupNtkService(const Json& isTcp, const Json& isStop, const Json& reqPort,
                                        const Json& switchToCdev) {
    return sendAndParseResult(
        request("setupNtkService", "NetworkService", nullptr, nullptr, {false, isTcp, isStop, reqPort, switchToCdev}));
}

Json LibRESTfulAdapter::configIP(const Json& addressList) {
    return sendAndParseResult(request("configIP", nullptr, addressList));
}

Json LibRESTfulAdapter::eventReceiverHandle(const Json& data, const Json& token) {
    return sendAndParseResult(request("bmcSubscribeHandle", nullptr, data, token));
}

Json LibRESTfulAdapter::alertReceiverHandle(const Json& data, const Json& token) {
    return sendAndParseResult(request("bmcAlertSubscribeHandle", nullptr, data, token));
}

Json LibRESTfulAdapter::getSubscribeVerifyToken(const Json& token) {
    return sendAndParseResult(request("getSubscribeToken", nullptr, nullptr, token));
}

// The status must be the number 200; the text "200" does not count. Null, booleans and plain text
// replies are not objects and give false.
bool LibRESTfulAdapter::checkStatusIsOk(const Json& value) {
    return value.is_object() && value.contains("status") && value["status"] == 200;
}

// ------------------------------------------------------------ pass-through

int LibRESTfulAdapter::addressKind(const std::string& raw) {
    std::string s = text::strip(raw);
    if (s.empty()) return 0;
    unsigned char buf[16];
    if (s.find(':') == std::string::npos) {
        // inet_pton refuses leading zeros, which tools would read as octal.
        return inet_pton(AF_INET, s.c_str(), buf) == 1 ? 1 : 0;
    }
    // inet_pton does not take a zone, so the part from '%' on is cut off before the check. Without
    // a '%' the whole text is kept.
    std::string addr = s.substr(0, s.find('%'));
    // Refuses a '%' with no zone behind it: seven address characters plus a bare '%' make a size
    // of eight, which is exactly one more than the address part.
    if (s.find('%') != std::string::npos && s.size() == addr.size() + 1) return 0;
    return inet_pton(AF_INET6, addr.c_str(), buf) == 1 ? 2 : 0;
}

// Builds the service URL from a numeric address. An empty result means the text was not an
// address, and libCallFuntion relies on that to stop before sending. IPv6 needs the brackets so
// that its colons are not taken for the port separator.
std::string LibRESTfulAdapter::passThroughUrl(const std::string& ip, long long port, const std::string& nic,
                                              bool https) {
    std::string scheme = https ? "https" : "http";
    int kind = addressKind(ip);
    std::string host = text::strip(ip);
    if (kind == 2) {
        // The zone goes into the URL escaped ("%25"), as URLs require.
        return scheme + "://[" + host + "%25" + nic + "]:" + std::to_string(port) + "/" + REDFISH_URL;
    }
    if (kind == 1) return scheme + "://" + host + ":" + std::to_string(port) + "/" + REDFISH_URL;
    return "";
}

namespace {
// libcurl may call this several times for one reply, so each piece is appended. Returning a number
// other than the bytes offered would make libcurl abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The fixed request port is shared with the agent's own requests: the
// Redfish process holds it (SO_REUSEPORT, one user only), so the tool must
// run as root like it.
int reuseAddr(void*, curl_socket_t fd, curlsocktype) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    return CURL_SOCKOPT_OK;
}
}  // namespace

// Posts the request text to the configured address and returns [0, body] for HTTP 200, [status,
// body] for another HTTP status, or a pair with code 1 when no answer was obtained. Configuration
// errors return before anything is sent.
Json LibRESTfulAdapter::libCallFuntion(const std::string& requestText) {
    std::optional<Json> cfg;
    try {
        cfg = CommonMethods::readHttpConfig();
    } catch (const std::exception&) {
        LOG_ERROR(restCommonLog(), "parse Olvu config failed.");
    }
    // Also covers the caught exception above, which leaves cfg empty. Address and port must both
    // be strings; a missing interface name or HTTPS flag falls back to empty and false.
    if (!cfg || !(*cfg)[0].is_string() || !(*cfg)[1].is_string()) return pair(1, "Parse Olvu config failed.");
    std::string ip = (*cfg)[0];
    auto port = text::parseInt((*cfg)[1].get<std::string>());
    std::string nic = (*cfg)[2].is_string() ? (*cfg)[2].get<std::string>() : "";
    bool https = (*cfg)[3].is_boolean() && (*cfg)[3].get<bool>();
    if (!port) return pair(1, "Parse Olvu config failed.");
    std::string url = passThroughUrl(ip, *port, nic, https);
    if (url.empty()) {
        LOG_ERROR(restCommonLog(), "Failed to check ip address format: " + ip);
        return pair(1, "Failed to check ip address format.");
    }
    std::string caFile = CommonMethods::certDir("https") + "/https.crt";
    long localPort = static_cast<long>(CommonMethods::getHttpRequestPort());
    std::string error;
    // Two attempts at most, with the pause only before the second. Just a failed setup or transfer
    // leads to another try; an HTTP answer ends the loop whatever its status.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) Clock::get()->waitFor(0.5);
        CURL* curl = curl_easy_init();
        if (!curl) {
            error = "curl init failed";
            continue;
        }
        std::string body;
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Connection: close");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the text, so requestText must stay unchanged
        // until the transfer ends. The explicit size below keeps libcurl from measuring the text
        // up to its first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requestText.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(requestText.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        // Keeps libcurl from using signals for its timeouts, which matters in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // A port outside 1 to 65535 is not applied, and the system then picks a free local port
        // without the reuse options.
        if (localPort > 0 && localPort < 65536) {
            curl_easy_setopt(curl, CURLOPT_LOCALPORT, localPort);
            curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, reuseAddr);
        }
        if (https) {
            // The agent's own HTTPS certificate is the only trust anchor; the
            // chain check pins it (it names no address, so no host check).
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
            // Clears a certificate directory that libcurl may have as its built-in default, which
            // would otherwise add more trust anchors beside caFile.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
            // Sets the lowest version accepted, so TLS 1.3 can still be negotiated.
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
        }
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The handle refers to this list during the transfer, so it is freed only after
        // curl_easy_perform has returned.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc == CURLE_OK) {
            if (status == 200) return Json::array({0, body});
            return Json::array({status, body});
        }
        // Overwritten by each failed attempt, so the log line after the loop gives the reason of
        // the last one.
        error = curl_easy_strerror(rc);
    }
    LOG_ERROR(restCommonLog(), "Failed to send http request to Redfish: " + error + ".");
    return pair(1, "Failed to send http request to Redfish.");
}
