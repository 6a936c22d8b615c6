#pragma once
// One owner per collector object. The engine hands the same long-lived
// collector object to timer threads, request threads, event monitors and task
// workers; this is how they share it (docs/architecture/engine.md):
//  - the engine holds the object's lock from setting a call's context to
//    rendering the call's answer, so calls on one object run one at a time;
//  - a collector changes and publishes a value that other threads may touch
//    (a fault mask) as one step under its own lock;
//  - code that needs another model's collector reads a copy taken under that
//    object's lock (`owner::snapshot`), never the live object.
// The lock of an object lives in a table beside it, keyed by its address, for
// as long as a thread holds it; it is recursive, so that a method may publish
// under it while the engine holds it.
#include <memory>
#include <mutex>

#include "bin/LibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

namespace owner {

using ObjectMutex = std::recursive_mutex;

// The lock of that object: every thread that asks while one of them holds
// the returned pointer gets the same lock.
std::shared_ptr<ObjectMutex> mutexOf(const AttrObject& obj);
// Gives back a pointer that mutexOf returned, under the table's lock: a
// thread that finds the lock gone and makes a new one for the object then
// comes after everything done under the old one.
void release(std::shared_ptr<ObjectMutex>& m);

// Holds an object's lock for a scope. The wait is bounded by one call of the
// object: the lock order (docs/architecture/engine.md) leaves no cycle.
class Hold {
public:
    explicit Hold(const AttrObject& obj) : m_(mutexOf(obj)), g_(*m_) {}
    ~Hold() {
        if (g_.owns_lock()) g_.unlock();
        release(m_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void unlock() { g_.unlock(); }

private:
    std::shared_ptr<ObjectMutex> m_;  // outlives g_
    std::unique_lock<ObjectMutex> g_;
};

// A copy of the long-lived object of that model and items, taken under the
// object's lock. Null when there is no such object or it is not a C.
// C = AttrObject copies the attributes only.
template <class C>
std::shared_ptr<C> snapshot(const Json& modelName, const ItemLevels& items = {}) {
    std::shared_ptr<BaseLibClass> live = LibAdapter::getClassObjectByItems(modelName, items);
    const C* typed = dynamic_cast<const C*>(live.get());
    if (!typed) return nullptr;
    Hold own(*live);
    return std::make_shared<C>(*typed);
}

}  // namespace owner
