/*
 * Builds the host's local time as one text from the clock and the offset printed by the date
 * command; both read methods do the same work.
 */
#include "lib/common/Olvu/DateTime.h"

#include <cmath>
#include <ctime>

#include "lib/common/time/Clock.h"

DateTime::DateTime() : BaseLibClass(Bare{}) {
    setAttr("DateTime", Json(nullptr));
    setAttr("_local__TIMEFORMAT", TIMEFORMAT);
}

const MethodTable& DateTime::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &DateTime::getAllInfo, 0, 0)
                                     .read("getDynamicInfo", &DateTime::getDynamicInfo, 0, 0);
    return t;
}

Json DateTime::getAllInfo(const CallArgs& args) { return getDynamicInfo(args); }

Json DateTime::getDynamicInfo(const CallArgs&) {
    Json ret = execCommand({"date", "+%:z"}, {}, false, false);
    // When the command fails the offset is empty, and the time is published without one.
    std::string offset = ret[0] == 0 && ret[1].is_string() ? ret[1].get<std::string>() : "";
    std::time_t now = static_cast<std::time_t>(std::floor(Clock::get()->now()));
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[64];
    // n leaves out the terminator. With a four-digit year the format gives 19 characters, well
    // within the buffer.
    size_t n = std::strftime(buf, sizeof(buf), TIMEFORMAT, &local);
    setAttr("DateTime", std::string(buf, n) + offset);
    return nullptr;
}
