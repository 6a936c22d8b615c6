/*
 * Passes log lines of three levels to one replaceable sink, or to the process's HTTP logger when
 * none is set. The debug, info and error calls only add their level and go through emit, which
 * picks the target for each line, so a changed sink counts from the next line on.
 */
#include "bin/RedfishServer/Olvu_RedfishLog.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "lib/common/log/Logger.h"
#include "lib/common/text/StrUtil.h"


namespace {

std::mutex g_sinkMutex;
std::shared_ptr<const RedfishLog::Sink> g_sink;

// By default the lines go to the process's HTTP logger.
void defaultSink(RfLogLevel level, const std::string& msg, bool toSyslog) {
    NamedLogger& logger = Logger::getHttpLogger();
    switch (level) {
        case RfLogLevel::Debug:
            // The logger's flag is the inverse of toSyslog.
            logger.debug(msg, !toSyslog);
            break;
        case RfLogLevel::Info:
            logger.info(msg, !toSyslog);
            break;
        case RfLogLevel::Error:
            logger.error(msg, !toSyslog);
            break;
    }
}

void emit(RfLogLevel level, const std::string& msg, bool toSyslog) {
    // The shared pointer is copied under the lock and called after its release: a sink may then
    // log or call setSink itself without deadlock, and it stays alive if it is replaced meanwhile.
    std::shared_ptr<const RedfishLog::Sink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink && *sink) {
        (*sink)(level, msg, toSyslog);
    } else {
        defaultSink(level, msg, toSyslog);
    }
}

}  // namespace

void RedfishLog::debug(const std::string& msg, bool toSyslog) { emit(RfLogLevel::Debug, msg, toSyslog); }
void RedfishLog::info(const std::string& msg, bool toSyslog) { emit(RfLogLevel::Info, msg, toSyslog); }
void RedfishLog::error(const std::string& msg, bool toSyslog) { emit(RfLogLevel::Error, msg, toSyslog); }

bool RedfishLog::debugEnabled() {
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink && *g_sink) return true;
    }
    return Logger::getHttpLogger().isEnabledFor(LogLevel::DEBUG);
}

void RedfishLog::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

std::string RedfishLog::escapeForLog(std::string_view in) { return text::escapeControl(in); }


