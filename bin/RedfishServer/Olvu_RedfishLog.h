#pragma once
// Log lines of the Redfish service. Every line goes to the HTTP logger; texts
// taken from requests are escaped first (escapeForLog) so that a request can
// neither forge nor split a log line.
#include <functional>
#include <string>
#include <string_view>

enum class RfLogLevel { Debug, Info, Error };

class RedfishLog {
public:
    // Sink of the log lines: level, text, whether the line may go to syslog.
    using Sink = std::function<void(RfLogLevel, const std::string&, bool toSyslog)>;

    static void debug(const std::string& msg, bool toSyslog = true);
    static void info(const std::string& msg, bool toSyslog = true);
    static void error(const std::string& msg, bool toSyslog = true);

    // Whether a debug line goes anywhere: always with a test sink, otherwise
    // when the HTTP logger is enabled for DEBUG. Callers that build a large
    // debug text check this first.
    static bool debugEnabled();

    // Replaces the sink (tests capture the lines). An empty sink restores the
    // default, the process's HTTP logger.
    static void setSink(Sink sink);

    // Control characters (tabs, carriage returns, line feeds and the other
    // C0 characters and DEL) become "\xNN" escapes.
    static std::string escapeForLog(std::string_view text);
};

