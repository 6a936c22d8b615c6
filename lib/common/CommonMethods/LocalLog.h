#pragma once
// Log lines of the shared helpers, until they go to the common logger.
// Debug lines are written only when OLVU_DEBUG_LOG is set in the environment.
#include <cstdlib>
#include <iostream>
#include <string>

namespace commonlog {

inline void debug(const std::string& msg) {
    static const bool on = std::getenv("OLVU_DEBUG_LOG") != nullptr;
    if (on) std::clog << "DEBUG " << msg << '\n';
}

inline void error(const std::string& msg) { std::clog << "ERROR " << msg << '\n'; }

}  // namespace commonlog
