#pragma once
// Change events of the resource engine as Redfish events to the destination
// of the BMC's subscription, and the BMC-visible URL of a resource.
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "bin/AgentInterfaces.h"
#include "lib/common/RedfishClient/ClassREST.h"
#include "lib/common/text/Json.h"

// The URL table "lib/common/config/URLModule.ini": model name -> template.
class UrlResource {
public:
    // Loads the table; a missing file leaves it empty, invalid JSON throws.
    static void setUrlResourceDict();
    static std::string getUrlByModuleName(const std::string& modelName);
    static void setUrlResourceDictForTest(const Json& table);
};

class EventRequest {
public:
    static bool restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                         const Json& item1 = nullptr, const Json& item2 = nullptr,
                                         const Json& item3 = nullptr, const Json& item4 = nullptr);
    // The same, telling a post cut on purpose (requests closed by an
    // unregistration, the stop) and one the link could not carry (no answer
    // of the BMC) from a failed one.
    static PostOutcome reportEvent(const std::string& modelName, const std::string& eventType,
                                   const Json& item1 = nullptr, const Json& item2 = nullptr,
                                   const Json& item3 = nullptr, const Json& item4 = nullptr);
    // [0, url] or [1, message]
    static Json getRealUrl(const std::string& modelName, const Json& item1 = nullptr, const Json& item2 = nullptr);
    static std::string genRealUrl(const std::string& templ, const std::string& smsId, const Json& item1,
                                  const Json& item2);
    // (address, port, plug-in path)
    static std::optional<std::tuple<std::string, std::string, std::string>> getBmcInfo();
    static Json assemblePayload(const std::string& eventType, const std::string& url);
    // {"status_code", "resource" | "message"}, "answered": whether any
    // attempt got an HTTP answer, and "cut": true when the attempts were cut
    // on purpose (no answer as requests were closed or the sender stopped,
    // or the wait before the next attempt ended by the stop).
    static Json PostEvent(ClassREST& rest, const std::vector<std::string>& bmc, const std::string& dest,
                          const Json& payload, double timeout = 10);
    static void setfailNumCount(int answered);
    // The event sender stops (true): the attempts of a post under way end
    // and their waits with them; false lets posts run again.
    static void setStopping(bool stopping);
    static int failNumCount();

    // Where the offline state goes (the registration state by default).
    static void setOfflineHandler(std::function<void(int)> handler);
    static void resetForTest();

    static constexpr double RETRY_WAIT = 2;
};

// The engine's event sink, posting through EventRequest.
class BmcEventSink : public EventSink {
public:
    bool restEventReportInterface(const std::string& model, const std::string& eventType,
                                  const ItemLevels& items) override;
    PostOutcome postEvent(const std::string& model, const std::string& eventType, const ItemLevels& items) override;
    void setStopping(bool stopping) override;
    bool linkUp() override;
};
