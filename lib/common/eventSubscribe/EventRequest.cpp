/*
 * Reports events to the BMC as HTTP POSTs. reportEvent joins three inputs: the registration data
 * (address, port and id), a URL template looked up by module name, and the subscription's
 * configuration (token, event types and destination). PostEvent then sends the payload with
 * retries, and its result is mapped to a PostOutcome that tells whether the event was accepted,
 * failed, was cut on purpose or was not carried at all. Unanswered attempts feed a process-wide
 * counter that signals the BMC as offline. The URL table has to be loaded by setUrlResourceDict
 * first, since without a template a report ends as Failed.
 */
#include "lib/common/eventSubscribe/EventRequest.h"

#include <memory>
#include <mutex>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


// State shared by all posts of the process. Each mutex guards just the field declared after it, so
// a slow holder of one does not block users of the others.
struct EventState {
    std::mutex tableMutex;
    Json urlResourceDict = Json::object();
    std::mutex failNumCountMutex;
    int failNumCount = 0;
    std::mutex restMutex;
    std::shared_ptr<ClassREST> rest;
    std::mutex handlerMutex;
    std::function<void(int)> offlineHandler;
    // Ends the waits between the attempts of a post (the sender's stop).
    Interrupt stopping;
};

// Allocated once and never deleted, so a thread still posting while the process exits does not
// touch a destroyed mutex.
EventState& eventSt() {
    static EventState* s = new EventState();
    return *s;
}

// Reduced-port mode: whether this process holds its fixed request port
// (taken up as soon as another process lets it go); always outside it.
bool requestPortFree() {
    if (!CommonMethods::getReducePort()) return true;
    return RequestPortHold::take(static_cast<int>(CommonMethods::getHttpRequestPort()));
}

// Only null and the empty string count as absent; a number 0 is a real item and ends up in the
// URL.
bool absent(const Json& item) { return item.is_null() || (item.is_string() && item.get<std::string>().empty()); }

std::string eventItemText(const Json& item) { return text::pyStr(item); }

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The handler is copied under the lock and called outside it, so it may itself call
// setOfflineHandler. It does run with failNumCountMutex held by setfailNumCount, so it must not
// call failNumCount or setfailNumCount: that would deadlock.
void setOffline(int state) {
    std::function<void(int)> h;
    {
        std::lock_guard<std::mutex> g(eventSt().handlerMutex);
        h = eventSt().offlineHandler;
    }
    if (h)
        h(state);
    else
        RegInfo::getOfflineInfo(state);
}

}  // namespace

// ------------------------------------------------------------- URL table

void UrlResource::setUrlResourceDict() {
    // The file is read before the lock is taken, so lookups do not wait for the disk. A failed
    // load replaces the former table with an empty one.
    auto doc = JsonFile::load(CommonMethods::joinRoot("lib/common/config/URLModule.ini"));
    std::lock_guard<std::mutex> g(eventSt().tableMutex);
    eventSt().urlResourceDict = doc ? *doc : Json::object();
}

void UrlResource::setUrlResourceDictForTest(const Json& table) {
    std::lock_guard<std::mutex> g(eventSt().tableMutex);
    eventSt().urlResourceDict = table;
}

// An unknown name and an entry that is not a string both give an empty string, which the callers
// take as the lookup's failure.
std::string UrlResource::getUrlByModuleName(const std::string& modelName) {
    std::lock_guard<std::mutex> g(eventSt().tableMutex);
    const Json& t = eventSt().urlResourceDict;
    if (!t.is_object()) return "";
    auto it = t.find(modelName);
    if (it == t.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// ------------------------------------------------------------------ URLs

std::string EventRequest::genRealUrl(const std::string& templ, const std::string& smsId, const Json& item1,
                                     const Json& item2) {
    // With smsId "/Sms/1", the template "/a/_SoftwareName/_SoftwareID/Disks" becomes
    // "/a/Sms/1/Disks"; the slash before the placeholder is replaced too, so smsId has to bring
    // its own. Item1 "d0" alone then gives "/a/Sms/1/Disks/d0", or fills "item1" where the
    // template has it. With both items, item1 goes only into the placeholder and item2 is
    // appended: ".../Disks/item1/Parts" with "d0" and "p1" gives ".../Disks/d0/Parts/p1". Without
    // item1, item2 is ignored.
    std::string url = templ;
    replaceAll(url, "/_SoftwareName/_SoftwareID", smsId);
    if (absent(item1)) return url;
    if (absent(item2)) {
        if (url.find("item1") != std::string::npos)
            replaceAll(url, "item1", eventItemText(item1));
        else
            url += "/" + eventItemText(item1);
        return url;
    }
    replaceAll(url, "item1", eventItemText(item1));
    return url + "/" + eventItemText(item2);
}

std::optional<std::tuple<std::string, std::string, std::string>> EventRequest::getBmcInfo() {
    Json reg = RegInfo::getRegInfo();
    auto get = [&](const char* k) { return reg[k].is_string() ? reg[k].get<std::string>() : std::string(); };
    std::string ip = get("VemoIpStr"), port = get("VemoPortStr"), sms = get("VemoSmsID");
    // One missing or non-string value is enough to count as not registered, so callers get all
    // three or nothing.
    if (ip.empty() || port.empty() || sms.empty()) return std::nullopt;
    return std::make_tuple(ip, port, sms);
}

// Returns [0, url] on success and [1, message] on failure.
Json EventRequest::getRealUrl(const std::string& modelName, const Json& item1, const Json& item2) {
    auto info = getBmcInfo();
    if (!info) return Json::array({1, "Get Vemo ip or port or smsid failed."});
    std::string templ = UrlResource::getUrlByModuleName(modelName);
    if (templ.empty()) return Json::array({1, text::format("Get URI by model name:%s failed.", modelName.c_str())});
    return Json::array({0, genRealUrl(templ, std::get<2>(*info), item1, item2)});
}

Json EventRequest::assemblePayload(const std::string& eventType, const std::string& url) {
    Json ev = Json::object();
    ev["EventType"] = eventType;
    ev["OriginOfCondition"] = Json{{"@odata.id", url}};
    Json payload = Json::object();
    payload["Events"] = Json::array({ev});
    return payload;
}

// ------------------------------------------------------------------ post

int EventRequest::failNumCount() {
    std::lock_guard<std::mutex> g(eventSt().failNumCountMutex);
    return eventSt().failNumCount;
}

// An empty handler brings back the default, RegInfo::getOfflineInfo.
void EventRequest::setOfflineHandler(std::function<void(int)> handler) {
    std::lock_guard<std::mutex> g(eventSt().handlerMutex);
    eventSt().offlineHandler = std::move(handler);
}

void EventRequest::resetForTest() {
    {
        std::lock_guard<std::mutex> g(eventSt().failNumCountMutex);
        eventSt().failNumCount = 0;
    }
    setOfflineHandler(nullptr);
    setStopping(false);
    UrlResource::setUrlResourceDictForTest(Json::object());
}

// Zero means a 200 answer, any other value an attempt without an answer. The offline signal is
// sent once, on the step from 9 to 10. Three posts with three unanswered attempts each bring the
// count to 9, so the first unanswered attempt of the fourth sends it. A success sends the online
// signal whenever the count is not 0, even if offline was never signalled.
void EventRequest::setfailNumCount(int answered) {
    auto& s = eventSt();
    std::lock_guard<std::mutex> g(s.failNumCountMutex);
    if (answered == 0) {
        LOG_DEBUG(logger(), "Event upload success tell reginfo.");
        if (s.failNumCount != 0) {
            setOffline(0);
            s.failNumCount = 0;
        }
        return;
    }
    LOG_DEBUG(logger(), text::format("Event upload failed tell reginfo fail Count:%d.", s.failNumCount));
    // The count stops at 11, one past the threshold, so further failures do not meet the test for
    // 10 again.
    if (s.failNumCount < 11) s.failNumCount += 1;
    if (s.failNumCount == 10) {
        LOG_INFO(logger(), "Event upload failed tell reginfo.");
        setOffline(1);
        // Drops the subscription's configuration: reportEvent posts nothing while there is no
        // configuration object. A post already in its loop goes on with its own copy.
        BaseLibAdapter::setEventReportConf(nullptr);
    }
}

// Has to be called with false before posting resumes, since both PostEvent and the client's cancel
// check read the trigger.
void EventRequest::setStopping(bool stopping) {
    if (stopping)
        eventSt().stopping.trigger();
    else
        eventSt().stopping.reset();
}

// Makes up to three attempts and stops early on a 200 or a cut. Each attempt replaces the result,
// so status_code is that of the last one, while answered remembers any reply. A 500 followed by
// two unanswered attempts gives status_code 999 with answered true, which reportEvent turns into
// Failed, not NotCarried.
Json EventRequest::PostEvent(ClassREST& rest, const std::vector<std::string>& bmc, const std::string& dest,
                             const Json& payload, double timeout) {
    Json result = Json::object();
    bool answered = false;
    for (int i = 0; i < 3; ++i) {
        auto resp = rest.request("POST", bmc, dest, std::nullopt, payload, timeout);
        if (!resp && (ClassREST::requestsClosed() || eventSt().stopping.triggered())) {
            // Cut on purpose (an unregistration, the stop): the BMC did not
            // fail to answer, and no further attempt goes to it.
            result = Json{{"status_code", 999}, {"message", "HTTP request exception!!"}, {"cut", true}};
            break;
        }
        if (!resp) {
            result = Json{{"status_code", 999}, {"message", "HTTP request exception!!"}};
            setfailNumCount(1);
        } else if (resp->status == 200) {
            answered = true;
            result = Json{{"status_code", 200}, {"resource", resp->body}};
            setfailNumCount(0);
            break;
        } else {
            // An answer other than 200 is retried but leaves the failure count alone: the BMC is
            // reachable, yet the upload did not succeed.
            answered = true;
            result = Json{{"status_code", resp->status}, {"message", resp->body}};
            LOG_ERROR(logger(), text::format("Event upload failed status code:%ld, message:%s", resp->status,
                                             resp->body.c_str()));
        }
        // The wait also follows the third attempt. A stop during that last wait cuts nothing, as
        // no attempt was left, so the result keeps its own outcome.
        if (Clock::get()->waitFor(RETRY_WAIT, &eventSt().stopping)) {
            // The stop ended the wait before the next attempt.
            if (i < 2) result["cut"] = true;
            break;
        }
    }
    // Set after the loop because every attempt overwrites the whole result.
    result["answered"] = answered;
    return result;
}

bool EventRequest::restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                            const Json& item1, const Json& item2, const Json& item3,
                                            const Json& item4) {
    // Failed, Cut and NotCarried all become false here; a caller that must tell them apart uses
    // reportEvent.
    return reportEvent(modelName, eventType, item1, item2, item3, item4) == PostOutcome::Accepted;
}

// The checks run from the link to the event: what only delays the event returns NotCarried, while
// a missing template or an incomplete configuration returns Failed. item3 and item4 serve only the
// log message.
PostOutcome EventRequest::reportEvent(const std::string& modelName, const std::string& eventType,
                                      const Json& item1, const Json& item2, const Json& item3, const Json& item4) {
    constexpr PostOutcome failed = PostOutcome::Failed;
    auto info = getBmcInfo();
    if (!info) {
        // Not registered (or the forward of the BMC's port not moved yet):
        // the link cannot carry the event, which waits for it.
        LOG_DEBUG(logger(), "Get Vemo ip or port or smsid failed.");
        return PostOutcome::NotCarried;
    }
    // Comes after the registration check because it may take the fixed port, which an unregistered
    // process has no use for.
    if (!requestPortFree()) {
        // Another process holds the fixed request port: no request can be
        // made, which is neither a try nor an unanswered attempt.
        LOG_DEBUG(logger(), "The request port is taken, the event waits.");
        return PostOutcome::NotCarried;
    }
    std::string templ = UrlResource::getUrlByModuleName(modelName);
    if (templ.empty()) {
        LOG_DEBUG(logger(), text::format("Get URI by model name:%s, item3:%s, item4:%s failed", modelName.c_str(),
                                         text::pyStr(item3).c_str(), text::pyStr(item4).c_str()));
        return failed;
    }
    std::string url = genRealUrl(templ, std::get<2>(*info), item1, item2);
    Json conf = BaseLibAdapter::getEventReportConf();
    if (!conf.is_object()) {
        // The BMC has not subscribed (again) yet: nothing it answered.
        LOG_DEBUG(logger(), "Get event configuration failed.");
        return PostOutcome::NotCarried;
    }
    std::shared_ptr<ClassREST> rest;
    {
        // The lock covers only the creation of the client and the copy of its pointer, so posts do
        // not wait for one another here.
        std::lock_guard<std::mutex> g(eventSt().restMutex);
        if (!eventSt().rest) eventSt().rest = std::make_shared<ClassREST>();
        rest = eventSt().rest;
    }
    // The contains test keeps operator[] from adding a null entry to conf for a missing key.
    const Json& token = conf.contains("X-Auth-Token") ? conf["X-Auth-Token"] : Json();
    const Json& types = conf.contains("EventTypes") ? conf["EventTypes"] : Json();
    if (!token.is_string() || types.is_null()) {
        LOG_DEBUG(logger(), "Event configuration is invalid.");
        return failed;
    }
    // Every post of the process shares one client; its token is the current
    // subscription's, so a copy per post carries the same value.
    ClassREST client = *rest;
    // Token and cancel are set on the copy, so the shared client is not written to outside its
    // lock.
    client.token = token.get<std::string>();
    client.cancel = [] { return eventSt().stopping.triggered(); };
    bool subscribed = false;
    if (types.is_array())
        for (const auto& t : types)
            if (t.is_string() && t.get<std::string>() == eventType) subscribed = true;
    // The subscription test only decides this log line; the event is posted either way.
    if (!subscribed) LOG_DEBUG(logger(), text::format("Event type:%s is not subscribed.", eventType.c_str()));
    Json payload = assemblePayload(eventType, url);
    const Json& dest = conf.contains("Destination") ? conf["Destination"] : Json();
    if (!dest.is_string() || dest.get<std::string>().empty()) {
        LOG_DEBUG(logger(), "Event configuration Destination is invalid.");
        return failed;
    }
    std::string destText = dest.get<std::string>();
    Json result = PostEvent(client, {std::get<0>(*info), std::get<1>(*info)}, destText, payload, 10);
    std::string payloadText = text::jsonDumps(payload);
    if (result["status_code"] == 200) {
        LOG_INFO(logger(), text::format("Event report successfully, destURL:%s, payload:%s.", destText.c_str(),
                                        payloadText.c_str()));
        return PostOutcome::Accepted;
    }
    // Tested before answered, so a stop during the wait after, say, a 500 gives Cut and not
    // Failed.
    if (result.value("cut", false)) {
        // Cut on purpose: the event stays pending as it was, for a later
        // post; nothing failed.
        LOG_DEBUG(logger(), text::format("Event report cut by the stop or an unregistration, destURL:%s, payload:%s.",
                                         destText.c_str(), payloadText.c_str()));
        return PostOutcome::Cut;
    }
    LOG_WARNING(logger(), text::format("Event report failed, destURL:%s, payload:%s.", destText.c_str(),
                                       payloadText.c_str()));
    // No attempt reached the BMC (port taken, refused, reset or timed out
    // before any answer): not a try of the event.
    return result.value("answered", false) ? failed : PostOutcome::NotCarried;
}

void BmcEventSink::setStopping(bool stopping) { EventRequest::setStopping(stopping); }

// The port is tried only when the registration data is complete, in the same order as in
// reportEvent.
bool BmcEventSink::linkUp() { return EventRequest::getBmcInfo().has_value() && requestPortFree(); }

bool BmcEventSink::restEventReportInterface(const std::string& model, const std::string& eventType,
                                            const ItemLevels& items) {
    return EventRequest::restEventReportInterface(model, eventType, items[0], items[1], items[2], items[3]);
}

// Passes the first four levels on by index, so items must hold at least four.
PostOutcome BmcEventSink::postEvent(const std::string& model, const std::string& eventType, const ItemLevels& items) {
    return EventRequest::reportEvent(model, eventType, items[0], items[1], items[2], items[3]);
}
