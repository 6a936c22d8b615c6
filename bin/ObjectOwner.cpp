#include "bin/ObjectOwner.h"

#include <algorithm>
#include <unordered_map>

namespace owner {

namespace {

// Address -> lock, while some thread holds the lock. A leaf lock: nothing is
// taken under it.
struct LockTable {
    std::mutex mutex;
    std::unordered_map<const void*, std::weak_ptr<ObjectMutex>> locks;
    size_t sweepAt = 1024;
};

LockTable& table() {
    static LockTable* t = new LockTable;  // kept to the end: threads may outlive main
    return *t;
}

}  // namespace

std::shared_ptr<ObjectMutex> mutexOf(const AttrObject& obj) {
    LockTable& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    std::weak_ptr<ObjectMutex>& slot = t.locks[static_cast<const void*>(&obj)];
    std::shared_ptr<ObjectMutex> m = slot.lock();
    if (!m) {
        m = std::make_shared<ObjectMutex>();
        slot = m;
    }
    if (t.locks.size() >= t.sweepAt) {
        std::erase_if(t.locks, [](const auto& e) { return e.second.expired(); });
        t.sweepAt = std::max<size_t>(1024, 2 * t.locks.size());
    }
    return m;
}

void release(std::shared_ptr<ObjectMutex>& m) {
    LockTable& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    m.reset();
}

}  // namespace owner
