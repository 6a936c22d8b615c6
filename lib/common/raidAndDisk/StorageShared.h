#pragma once
// Small pieces that the drive and volume collectors share: the fault mask
// changed one bit at a time, the one-list-refresh-at-a-time guard, the
// pruning of the process-wide tables and the retry of a member list that
// suddenly reads empty.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "lib/common/text/Json.h"

namespace storage {

// A bit mask that threads change one bit at a time, so keys run on one
// collector instance never undo each other's bits. Copies take the value.
class FaultMask {
public:
    FaultMask() = default;
    FaultMask(const FaultMask& o) : v_(o.load()) {}
    long long load() const { return v_.load(); }
    void store(long long value) { v_.store(value); }
    // Sets bit `pos` to `value`; false (and no change) for values other than 0 and 1.
    bool setBit(int pos, long long value);

private:
    std::atomic<long long> v_{0};
};

// One list refresh at a time per collector instance: `enter` answers true
// for the caller that refreshes (it calls `leave` when done, also on
// failure); any other caller waits in 1 s polls of the injectable clock
// until the running refresh ends and answers false. Copies start idle.
class SingleRefresh {
public:
    SingleRefresh() = default;
    SingleRefresh(const SingleRefresh&) {}
    bool enter();
    void leave();

private:
    std::mutex m_;
    bool busy_ = false;
};

// Leaves the refresh when it goes out of scope.
class SingleRefreshScope {
public:
    explicit SingleRefreshScope(SingleRefresh& r) : r_(r) {}
    ~SingleRefreshScope() { r_.leave(); }
    SingleRefreshScope(const SingleRefreshScope&) = delete;
    SingleRefreshScope& operator=(const SingleRefreshScope&) = delete;

private:
    SingleRefresh& r_;
};

// The text ids of a list.
std::set<std::string> idSet(const Json& ids);

// Removes every entry whose key is not in `keep`.
template <class Map>
void pruneToIds(Map& table, const std::set<std::string>& keep) {
    for (auto it = table.begin(); it != table.end();) it = keep.count(it->first) ? std::next(it) : table.erase(it);
}

// Reads a member list; when the previous list was not empty and the new one
// is, waits `pause` seconds and reads again, up to maxRetry - 1 times,
// logging `logPrefix` and the retry count at debug level.
Json retryEmptyList(const Json& previous, const std::function<Json()>& read, int maxRetry, double pause,
                    const std::string& logPrefix);

}  // namespace storage
