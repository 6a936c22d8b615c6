#pragma once
// The log of the BMC's alerts on the host: every alert goes as one record
// line to the alert logger; the current-alert file "Vemo_current_alert" in
// the log directory keeps the BMC's health events read at registration and
// the posted "Warning"/"Critical" alerts that are asserted and not yet
// deasserted. Fields that come from the BMC have their control characters
// escaped, so one alert is always one line.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class VemoAlert {
public:
    static constexpr double checkDuration = 300.0;
    static constexpr const char* CURRENT_ALERT_FILE = "Vemo_current_alert";

    // True when "Vemo_event" is "true" (any case); sets the file path.
    static bool isNeedSubscribe();
    // Reads the BMC's health events and rewrites the current-alert file.
    static bool handleHealthEvent();
    // Records one alert: reported = posted by the BMC, else a health event.
    // Throws when a file write fails.
    static bool recordAlert(const Json& event, bool reported);
    // The parsed JSON of a BMC resource, or null. Throws for a body that is
    // not JSON.
    static Json getVemoData(const std::string& url, const std::string& method = "GET");
    // "Asserted" (odd last two hex digits) or "Deasserted"; throws for an id
    // whose last two characters are not hexadecimal.
    static std::string getEventStatusById(const std::string& eventId);
    static std::vector<std::string> readCurrentAlertList();
    static void writeCurrentAlertList(const std::vector<std::string>& list);
    // The record fields escaped: control characters become "\xNN".
    static std::string escapeField(const std::string& text);

    // Set by the registration: ready flag and the repeat window's end.
    static void setDoneGetBMCAlert(bool done);
    static bool doneGetBMCAlert();
    // `end` is a Clock::monotonic() reading.
    static void setCheckReportAlertTime(double end);
    static std::string currentAlertLogFile();
    static std::vector<std::string> currentAlertList();
    // Back to the state of process start (tests).
    static void resetForTest();
};
