#include "tests/support/LogCapture.h"

bool LogCapture::has(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(m_);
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
