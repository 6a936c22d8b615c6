#pragma once
// Helpers of the route tests: the fake clock installed for one test (for
// handlers that pause), and a reply body parsed as JSON.
#include <memory>
#include <string>

#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"

namespace webtest {

struct ClockScope {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1700000000.0, true);
    ClockScope() { Clock::set(clock); }
    ~ClockScope() { Clock::set(nullptr); }
};

inline Json J(const std::string& s) {
    auto v = text::jsonLoads(s);
    return v ? *v : Json("<not json>");
}

}  // namespace webtest
