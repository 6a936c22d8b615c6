/*
 * Keeps the formatted log lines in one vector under one mutex, so that a test can search, copy or
 * clear them while other threads still log.
 */
#include "tests/support/LogCapture.h"

std::shared_ptr<LogCapture> LogCapture::onCommonLogger() {
    auto capture = std::make_shared<LogCapture>();
    capture->setFormatter(LogFormatter("%(levelname)s %(message)s"));
    Logger::getCommonLogger().addHandler(capture);
    Logger::getCommonLogger().setLevel(LogLevel::DEBUG);
    Logger::getCommonLogger().setPropagate(false);
    return capture;
}

bool LogCapture::has(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(m_);
    // The copy is made while the lock is held, so the caller can walk it while emit() goes on
    // appending.
    return lines_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
}

void LogCapture::emit(const std::string& text, const LogRecord&) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(text);
}
