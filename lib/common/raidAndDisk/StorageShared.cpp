/*
 * Backs the drive and volume collectors with an atomic one-bit update of a mask, a gate that
 * admits one refresher while others poll, and a bounded re-read of a list that turned empty.
 */
#include "lib/common/raidAndDisk/StorageShared.h"

#include "lib/common/log/Logger.h"
#include "lib/common/time/Clock.h"

namespace storage {

bool FaultMask::setBit(int pos, long long value) {
    if (value != 0 && value != 1) return false;
    const long long mask = 1LL << pos;
    if (value)
        v_.fetch_or(mask);
    else
        v_.fetch_and(~mask);
    return true;
}

bool SingleRefresh::enter() {
    std::unique_lock<std::mutex> g(m_);
    if (!busy_) {
        busy_ = true;
        return true;
    }
    while (busy_) {
        // The mutex is released for the wait because leave() needs it to clear busy_; kept locked,
        // the poll would never end.
        g.unlock();
        Clock::get()->waitFor(1.0);
        g.lock();
    }
    return false;
}

void SingleRefresh::leave() {
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
}

std::set<std::string> idSet(const Json& ids) {
    std::set<std::string> out;
    if (ids.is_array())
        for (const auto& id : ids)
            if (id.is_string()) out.insert(id.get<std::string>());
    return out;
}

Json retryEmptyList(const Json& previous, const std::function<Json()>& read, int maxRetry, double pause,
                    const std::string& logPrefix) {
    Json members = read();
    // With maxRetry 3 the first read is followed by at most two more; a list that was empty before
    // is accepted at once.
    for (int retry = 1; previous.is_array() && !previous.empty() && members.empty() && retry < maxRetry; ++retry) {
        Clock::get()->waitFor(pause);
        LOG_DEBUG(Logger::getCommonLogger(), logPrefix + std::to_string(retry));
        members = read();
    }
    return members;
}

}  // namespace storage
