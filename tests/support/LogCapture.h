#pragma once
// A log handler that keeps every formatted line it is given, for tests that
// check what was logged. Safe to feed from several threads.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/common/log/Logger.h"

class LogCapture : public LogHandler {
public:
    // A capture put on the common logger: every level from debug up, lines
    // as "LEVEL message", nothing passed on to the parent loggers.
    // Logger::resetForTest() takes it off again.
    static std::shared_ptr<LogCapture> onCommonLogger();

    // Whether a kept line contains `needle`.
    bool has(const std::string& needle) const;
    std::vector<std::string> lines() const;
    void clear();

protected:
    void emit(const std::string& text, const LogRecord&) override;

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};
