/*
 * Turns BMC events into comma-joined record lines, sends them to the alert logger and mirrors the
 * current alerts in a list in memory and in a file. recordAlert is the centre: handleHealthEvent
 * loads the file into the list and then feeds it the events polled from the BMC, while posted
 * events come in with reported = true. A posted assertion adds a record, a posted deassertion
 * takes the matching ones out. One non-recursive mutex guards list, path and repeat window, so the
 * helpers that touch them expect the caller to hold it. Until isNeedSubscribe finds the switch on,
 * the path is the bare file name.
 */
#include "lib/common/eventSubscribe/VemoAlert.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "bin/BaseLibAdapter.h"
#include "lib/common/RedfishClient/ClassREST.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


std::mutex g_alertMutex;  // list, file and window
std::vector<std::string> g_alertCurrent;
std::string g_file = VemoAlert::CURRENT_ALERT_FILE;
// Empty until setCheckReportAlertTime is called; without an end, no posted alert is checked for
// being a repeat.
std::optional<double> g_windowEnd;
// A one-way latch: the first posted alert at or after the end clears it, which spares later alerts
// the clock reading and the list search.
bool g_windowArmed = true;
std::atomic<bool> g_done{false};

const std::vector<std::string>& currentSeverityList() {
    static const std::vector<std::string> v{"Warning", "Critical"};
    return v;
}

// A missing key throws, which recordAlert turns into a rejected event; values that are not strings
// are rendered as text first.
std::string fieldText(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) throw std::out_of_range(std::string("missing ") + key);
    const Json& v = obj[key];
    return VemoAlert::escapeField(text::pyStr(v));
}

bool inList(const std::string& record) {
    return std::find(g_alertCurrent.begin(), g_alertCurrent.end(), record) != g_alertCurrent.end();
}

// The caller holds g_alertMutex. The whole list is written anew, one record per line, and an empty
// list leaves an empty file.
void storeList() {
    std::string out;
    for (const auto& r : g_alertCurrent) out += r + "\n";
    CommonFile::replaceFile(g_file, out, CommonMethods::FILE_RIGHT);
}

// Case-blind on the id, exact on the subject.
bool containsAssertion(const std::string& record, const std::string& id, const std::string& rest) {
    const std::string lid = text::lower(id);
    const std::string lrec = text::lower(record);
    // The id may also turn up earlier in the record, for example among the digits of the
    // timestamp, so the search goes on until an occurrence is followed directly by `rest`.
    for (size_t p = lrec.find(lid); p != std::string::npos; p = lrec.find(lid, p + 1)) {
        if (record.compare(p + id.size(), rest.size(), rest) == 0) return true;
    }
    return false;
}

// Finds the id of the assertion that a deassertion ends: the number one below, in the same width
// and with the same prefix. "0x0A02" gives digits "0A02", value 2562, less one is A01, padded to
// "0A01", so the answer is "0x0A01".
std::optional<std::string> assertingId(const std::string& eventId) {
    std::string prefix, digits = eventId;
    if (eventId.size() > 2 && eventId[0] == '0' && (eventId[1] == 'x' || eventId[1] == 'X')) {
        prefix = eventId.substr(0, 2);
        digits = eventId.substr(2);
    }
    // Sixteen hex digits are the most that fit 64 bits; beyond that, or for zero, which has no
    // number below it, there is no asserting id.
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    unsigned long long v = std::stoull(digits, nullptr, 16);
    if (v == 0) return std::nullopt;
    std::string out = text::format("%0*llX", static_cast<int>(digits.size()), v - 1);
    return prefix + out;
}

}  // namespace

std::string VemoAlert::escapeField(const std::string& in) { return text::escapeControl(in); }

// A failed read of the setting and an absent value both count as switched off; the file path is
// then left as it was.
bool VemoAlert::isNeedSubscribe() {
    std::optional<std::string> v;
    try {
        v = CommonMethods::getConfigValue("Olvu_System", "Vemo_event");
    } catch (const std::exception&) {
        return false;
    }
    if (!v) return false;
    if (text::lower(text::strip(*v)) == "true") {
        LOG_INFO(log(), "Vemo event subscription control switch is open.");
        std::lock_guard<std::mutex> lk(g_alertMutex);
        g_file = Task::logPath() + "/" + CURRENT_ALERT_FILE;
        return true;
    }
    LOG_INFO(log(), "Vemo event subscription control switch is not open.");
    return false;
}

// Null means no usable answer (no response or an error status) and has been logged here already,
// so a caller only has to stop.
Json VemoAlert::getVemoData(const std::string& url, const std::string& method) {
    Json r = BaseLibAdapter::redfishToBmcGet(url, 10, method);
    if (!r.is_object()) {
        // A request cut on purpose (the stop, an unregistration) is no
        // silence of the BMC.
        if (ClassREST::cutOnPurpose())
            LOG_DEBUG(log(), "Vemo did not respond.");
        else
            LOG_ERROR(log(), "Vemo did not respond.");
        return nullptr;
    }
    long status = r.value("status_code", 0L);
    if (status == 400 || status == 404) {
        LOG_ERROR(log(), text::format("Vemo does not support the URL: %s.", escapeField(url).c_str()));
        return nullptr;
    }
    std::string body = r.value("content", "");
    if (status != 200 && status != 201) {
        LOG_ERROR(log(), text::format("Failed to get data from URL:%s, response: %ld %s.", escapeField(url).c_str(),
                                      status, escapeField(body).c_str()));
        return nullptr;
    }
    std::string err;
    std::optional<Json> parsed = text::jsonLoads(body, &err);
    if (!parsed) throw std::runtime_error("Answer of " + url + " is not JSON: " + err);
    return *parsed;
}

std::string VemoAlert::getEventStatusById(const std::string& eventId) {
    if (eventId.size() < 2) throw std::invalid_argument("event id too short");
    std::string last = eventId.substr(eventId.size() - 2);
    // Both characters are checked because stoi stops quietly at the first bad one: "1G" would pass
    // as 1. With valid digits, "0x0A01" ends in 01, odd, so "Asserted"; "0x0A02" is even, so
    // "Deasserted".
    if (!std::isxdigit(static_cast<unsigned char>(last[0])) || !std::isxdigit(static_cast<unsigned char>(last[1]))) {
        throw std::invalid_argument("event id is not hexadecimal");
    }
    return (std::stoi(last, nullptr, 16) % 2) ? "Asserted" : "Deasserted";
}

std::vector<std::string> VemoAlert::readCurrentAlertList() {
    std::string path;
    {
        // Only the path is copied under the lock; the file is read after its release. An
        // unreadable file yields an empty list.
        std::lock_guard<std::mutex> lk(g_alertMutex);
        path = g_file;
    }
    std::optional<std::string> content;
    try {
        content = CommonFile::load(path);
    } catch (const std::exception&) {
        content.reset();
    }
    if (!content) return {};
    return text::split(text::strip(*content, "\n"), "\n");
}

// Memory is changed before the file, so when the write throws, the list is new and the file still
// has the old records.
void VemoAlert::writeCurrentAlertList(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lk(g_alertMutex);
    g_alertCurrent = list;
    storeList();
}

bool VemoAlert::handleHealthEvent() {
    try {
        Json systems = getVemoData("/redfish/v1/Systems");
        if (systems.is_null()) return false;
        std::string member = systems.at("Members").at(0).at("@odata.id").get<std::string>();
        // The slash is added only when the member lacks one, so ".../Systems/1" and
        // ".../Systems/1/" lead to the same URL.
        std::string url = member + (text::endsWith(member, "/") ? "" : "/") + "LogServices/Log1";
        Json logService = getVemoData(url);
        if (logService.is_null()) return false;
        // Read before the lock is taken, because readCurrentAlertList locks the same mutex and
        // would deadlock. Starting from the file's records keeps alerts stored earlier from being
        // logged again.
        std::vector<std::string> current = readCurrentAlertList();
        {
            std::lock_guard<std::mutex> lk(g_alertMutex);
            g_alertCurrent = current;
        }
        const Json& oem = logService.at("Oem");
        if (!oem.is_object() || oem.empty()) throw std::out_of_range("no Oem");
        // The first entry below "Oem" is used whatever its key, unlike posted events, which are
        // looked up by vendor name.
        const Json& events = oem.begin().value().at("HealthEvent");
        // recordAlert takes the lock for each event itself, and its result is ignored so that one
        // malformed event does not stop the rest. Polled events only reach the list; the file is
        // written once after the loop.
        for (const auto& e : events) recordAlert(e, false);
        {
            std::lock_guard<std::mutex> lk(g_alertMutex);
            storeList();
        }
        LOG_INFO(log(), "Save Vemo current alarms successfully.");
        return true;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Failed to handle health event.");
        return false;
    }
}

// The record is time, severity, id, subject, status and message, in that order. False means the
// event was malformed or its severity unknown; a repeat that is dropped still answers true.
bool VemoAlert::recordAlert(const Json& event, bool reported) {
    std::vector<std::string> fields;
    std::string severity, eventId, subject, status;
    try {
        if (reported) {
            std::string vendor = text::pyStr(BaseLibAdapter::getVendorInfo());
            const Json& oem = event.at("Oem").at(vendor);
            fields.push_back(fieldText(event, "EventTimestamp"));
            severity = fieldText(event, "Severity");
            eventId = fieldText(event, "EventId");
            subject = fieldText(oem, "EventSubject");
        } else {
            fields.push_back(fieldText(event, "Created"));
            severity = fieldText(event, "Severity");
            eventId = fieldText(event, "EventId");
            subject = fieldText(event, "EventSubject");
        }
        // The inner handler names the bad id, then rethrows so that the outer one logs the whole
        // event and rejects it.
        try {
            status = getEventStatusById(eventId);
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), text::format("Failed to get event status by event ID: %s.", eventId.c_str()));
            throw;
        }
        fields.push_back(severity);
        fields.push_back(eventId);
        fields.push_back(subject);
        fields.push_back(status);
        fields.push_back(fieldText(event, "Message"));
    } catch (const std::exception&) {
        LOG_ERROR(log(), text::format("Failed to handle Vemo event data:%s.", escapeField(text::pyStr(event)).c_str()));
        return false;
    }
    const std::string record = text::join(fields, ",");

    // Held to the end, logging included, so the list, the file and the alert log see concurrent
    // alerts in the same order.
    std::lock_guard<std::mutex> lk(g_alertMutex);
    bool record_it = true;
    if (reported) {
        // While the window is open, a posted alert equal to a listed record in every field, time
        // included, is dropped as already recorded.
        if (g_windowArmed && g_windowEnd) {
            double now = Clock::get()->monotonic();
            if (now < *g_windowEnd) {
                if (inList(record)) record_it = false;
            } else {
                g_windowArmed = false;
            }
        }
    } else {
        if (inList(record)) {
            record_it = false;
        } else {
            g_alertCurrent.push_back(record);
        }
    }
    if (!record_it) return true;

    const auto& cur = currentSeverityList();
    // Only posted "Warning" and "Critical" alerts change the list here; a posted "OK" goes to the
    // logger alone.
    if (reported && std::find(cur.begin(), cur.end(), severity) != cur.end()) {
        if (status == "Asserted") {
            g_alertCurrent.push_back(record);
            // One line is appended instead of rewriting the file. The append may have created it
            // under the umask, so the mode is set afterwards.
            CommonFile::appendWhole(g_file, record + "\n");
            ::chmod(g_file.c_str(), CommonMethods::FILE_RIGHT);
        } else {
            // Without an asserting id nothing matches and the non-empty records all stay.
            // Otherwise every record with that id followed by the subject goes, and the file is
            // rewritten from what is kept.
            std::optional<std::string> aid = assertingId(eventId);
            std::vector<std::string> kept;
            for (const auto& r : g_alertCurrent) {
                if (r.empty()) continue;
                if (aid && containsAssertion(r, *aid, "," + subject)) continue;
                kept.push_back(r);
            }
            g_alertCurrent = kept;
            storeList();
        }
    }
    NamedLogger& alert = Logger::getAlertLogger();
    if (severity == "OK") {
        LOG_INFO(alert, record);
    } else if (severity == "Warning") {
        LOG_WARNING(alert, record);
    } else if (severity == "Critical") {
        LOG_ERROR(alert, record);
    } else {
        LOG_WARNING(log(), text::format("Event level is '%s', not in ['OK', 'Warning', 'Critical'].", severity.c_str()));
        return false;
    }
    return true;
}

void VemoAlert::setDoneGetBMCAlert(bool done) { g_done.store(done); }
bool VemoAlert::doneGetBMCAlert() { return g_done.load(); }

void VemoAlert::setCheckReportAlertTime(double end) {
    std::lock_guard<std::mutex> lk(g_alertMutex);
    g_windowEnd = end;
}

std::string VemoAlert::currentAlertLogFile() {
    std::lock_guard<std::mutex> lk(g_alertMutex);
    return g_file;
}

// Answers a copy made under the lock, so the caller can walk it while alerts keep arriving.
std::vector<std::string> VemoAlert::currentAlertList() {
    std::lock_guard<std::mutex> lk(g_alertMutex);
    return g_alertCurrent;
}

void VemoAlert::resetForTest() {
    std::lock_guard<std::mutex> lk(g_alertMutex);
    g_alertCurrent.clear();
    g_file = CURRENT_ALERT_FILE;
    g_windowEnd.reset();
    g_windowArmed = true;
    g_done.store(false);
}
