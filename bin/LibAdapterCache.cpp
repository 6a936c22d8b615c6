// The result cache, change detection and change events of the engine.
#include <algorithm>
#include <set>

#include "bin/EventSender.h"
#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {

std::shared_ptr<AgentContext> cacheCtx() { return AgentContext::current(); }


std::string cacheStr(const Json& v) { return text::pyStr(v); }

// Null means the model has no lock, and such a model is not cached: reads find nothing and
// setResource returns at once. The lock table is searched without a mutex, so initResourceLock has
// to be done before other threads use the cache.
std::mutex* modelLock(const std::shared_ptr<AgentContext>& c, const Json& model) {
    if (!model.is_string()) return nullptr;
    auto it = c->ResourceLock.find(model.get<std::string>());
    // The mutex is held by a unique pointer, so its address stays the same when the table gains
    // entries.
    return it == c->ResourceLock.end() ? nullptr : it->second.get();
}

// Fills the first null level: "2" placed into ["1", null, null, null] gives ["1", "2", null,
// null]. False means there was no free level, and the callers then drop the event or the deletion.
bool placeId(ItemLevels& items, const Json& id) {
    for (Json& level : items) {
        if (level.is_null()) {
            level = id;
            return true;
        }
    }
    return false;
}

std::optional<Json> lookup(const std::shared_ptr<AgentContext>& c, const std::string& key, const std::string& entry) {
    // Locks nest in one order: the model's lock first, then this mutex. It is held just for the
    // search and the copy.
    std::lock_guard<std::mutex> g(c->resourcesMapMutex);
    auto it = c->OlvuResources.find(key);
    if (it == c->OlvuResources.end()) return std::nullopt;
    auto e = it->second.find(entry);
    if (e == it->second.end()) return std::nullopt;
    return e->second;
}

void store(const std::shared_ptr<AgentContext>& c, const std::string& key, const std::string& entry, Json value) {
    std::lock_guard<std::mutex> g(c->resourcesMapMutex);
    // Creates the row and the entry when they are missing. The existence of a row is what lets
    // runEventResendPass post a pending addition.
    c->OlvuResources[key][entry] = std::move(value);
}

// The contains test has to come first, as obj is const and operator[] cannot add a missing member.
bool isNullOrMissing(const Json& obj, const std::string& k) { return !obj.contains(k) || obj[k].is_null(); }

// What a comparison found, to be posted once the model's lock is released.
struct Change {
    int state = 0;  // 1 changed, 0 unchanged, -1 unusable
    // Chooses between added and removed ids and an update of one resource in postChanges.
    bool isList = false;
    // For a list an object with "removed" and "added". For an object the changed members, or the
    // whole merged object when oldIsAll is set.
    Json change;
    std::optional<Json> all;  // the cached "All" taken for a partial read
    // Set when a partial entry had no former value and the cached "All" served as the base of the
    // comparison.
    bool oldIsAll = false;
};

void postChanges(const Json& model, const Change& ch, const Json& pPath, const Json& cPath, const ItemLevels& items);

}  // namespace

// ---------------------------------------------------------------------------
// Keys and locks
// ---------------------------------------------------------------------------

std::string LibAdapter::getKeyName(const Json& modelName, const ItemLevels& items) {
    std::string model = cacheStr(modelName);
    // The items are ignored for this model, so all its calls share one cache row and one pending
    // entry per event type.
    if (model == "CharDevice") return "CharDevice_None_None_None_None";
    std::string key = model;
    // Null levels are part of the key, so keys have the same number of parts: "Disk" with ["1",
    // null, null, null] gives "Disk_1_None_None_None".
    for (const Json& item : items) key += "_" + cacheStr(item);
    return key;
}

// Collects the models that may be cached from the timer configuration: the timer's name and the
// part of each action name before its first underscore. A timer "Cpu" with the action "Disk_All"
// gives locks for Cpu and Disk. Timers marked isLocal are skipped along with their actions.
void LibAdapter::initResourceLock(const Json& timersCfg) {
    auto c = cacheCtx();
    std::set<std::string> names;
    if (timersCfg.is_object()) {
        for (auto& [timer, cfg] : timersCfg.items()) {
            if (cfg.is_object() && cfg.contains("isLocal") && cfg["isLocal"] == true) continue;
            names.insert(timer);
            if (!cfg.is_object() || !cfg.contains("action") || !cfg["action"].is_object()) continue;
            for (auto& [action, spec] : cfg["action"].items()) {
                size_t pos = action.find('_');
                // An action name without an underscore, or with one in front, adds no lock.
                if (pos != std::string::npos && pos != 0) names.insert(action.substr(0, pos));
            }
        }
    }
    for (const auto& n : names) {
        // A mutex that exists is kept, because another thread may hold it or a pointer to it. A
        // second call can therefore add locks but not replace them.
        if (!c->ResourceLock.count(n)) c->ResourceLock.emplace(n, std::make_unique<std::mutex>());
    }
    LOG_DEBUG(logger(), text::format("Resources lock list: %s.", text::pyRepr(Json(getResourceLockNames())).c_str()));
}

std::vector<std::string> LibAdapter::getResourceLockNames() {
    std::vector<std::string> out;
    for (const auto& [name, m] : cacheCtx()->ResourceLock) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------

std::optional<Json> LibAdapter::getExistResource(const Json& modelName, const std::string& entry,
                                                 const ItemLevels& items) {
    auto c = cacheCtx();
    std::mutex* m = modelLock(c, modelName);
    if (!m) return std::nullopt;
    try {
        // Makes a reader wait for a running setResource of the same model, so it sees the value
        // from before or after the whole comparison and store.
        std::lock_guard<std::mutex> g(*m);
        return lookup(c, getKeyName(modelName, items), entry);
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to get exist resource.");
        return std::nullopt;
    }
}

// Stores a value and, with sendEvent, posts what changed against the former one. Reading the old
// value, comparing and storing happen under one hold of the model's lock, so two writers cannot
// both compare with the same old value. Posting follows after the lock is released. A model
// without a lock is ignored.
void LibAdapter::setResource(const Json& value, const Json& modelName, const std::string& entry, bool sendEvent,
                             const Json& pPath, const Json& cPath, const ItemLevels& items) {
    auto c = cacheCtx();
    std::mutex* m = modelLock(c, modelName);
    if (!m) return;
    std::string key = getKeyName(modelName, items);
    Json current = value;
    Change ch;
    {
        std::lock_guard<std::mutex> g(*m);
        std::optional<Json> previous = lookup(c, key, entry);
        if (entry != "All" && entry != "items") {
            // A partial entry needs "All" for two purposes: as the base of its first comparison,
            // and later as the object its changes are merged into. For example, a first partial
            // value {"b":3} against a cached "All" of {"a":1,"b":2} yields the change
            // {"a":1,"b":3}.
            ch.all = lookup(c, key, "All");
            if (!previous && ch.all) ch.oldIsAll = true;
        }
        if (sendEvent) {
            // The comparison works on the values as they will be stored: it
            // orders the lists inside the new value and merges the changed
            // members into the previous object.
            try {
                std::optional<Json> base = ch.oldIsAll ? ch.all : previous;
                // The base is passed by value, so merging into it leaves ch.all as it was cached.
                auto [state, change] = checkResources(base, current, ch.oldIsAll);
                ch.state = state;
                ch.isList = current.is_array();
                ch.change = std::move(change);
            } catch (const std::exception&) {
                LOG_EXCEPTION(logger(), "Failed to generate event.");
                // A failed comparison suppresses the event, but the new value is still stored
                // below.
                ch.state = -1;
            }
        }
        try {
            store(c, key, entry, current);
        } catch (const std::exception&) {
            LOG_EXCEPTION(logger(), "Failed to set resource.");
            // No event goes out for a value the cache did not take.
            return;
        }
    }
    // Unchanged values (0) and unusable comparisons (-1) end here, already stored.
    if (!sendEvent || ch.state != 1) return;
    try {
        // postChanges can call setResource, which locks a model's mutex again. Called inside the
        // block above, it could deadlock on the mutex this thread holds.
        postChanges(modelName, ch, pPath, cPath, items);
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to generate event.");
    }
}

// One timer pass: it reads past the cache through the kept instance, then stores the answer, which
// raises the events.
Json LibAdapter::libTimerInterface(const Json& modelName, const std::string& funcKey, const Json& needList,
                                   const Json& pPath, const Json& cPath, const ItemLevels& items, int cyclesTimes) {
    bool list = needList.is_boolean() && needList.get<bool>();
    std::string key = funcKey;
    // As long as "All" is not cached for these items, a partial pass reads everything, so later
    // partial values have something to be compared with and merged into. For a model without a
    // lock this is the case on each pass.
    if (list || !getExistResource(modelName, "All", items)) key = "All";
    Json ret = getResourceInfo(modelName, key, needList, false, items, cyclesTimes);
    // A failed read leaves the cached value in place and raises no event.
    if (!ret.is_object() || ret["status"] != CommonMethods::OK) return ret;
    // The entry name has to match getResourceKey, or cached reads would miss the value.
    setResource(ret["message"], modelName, list ? "items" : key, true, pPath, cPath, items);
    return ret;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

std::pair<int, Json> LibAdapter::checkResources(std::optional<Json> previous, Json& current, bool oldIsAll) {
    // With no former value, all ids of a list are added and an object is a change as a whole. A
    // null or a plain value raises no event.
    if (!previous && !oldIsAll) {
        if (current.is_array()) return {1, Json{{"removed", Json::array()}, {"added", current}}};
        if (current.is_object()) return {1, current};
        return {0, nullptr};
    }
    // A null is not reported as a change, though setResource still stores it.
    if (current.is_null()) return {0, nullptr};
    if (current.is_array() && previous && previous->is_array()) {
        Json removed = Json::array(), added = Json::array();
        // Ids are compared as sets, and repeats are reported once: [1,2,2] followed by [2,3,3]
        // gives removed [1] and added [3]. A new order alone is no change.
        for (const Json& id : *previous) {
            if (std::find(current.begin(), current.end(), id) == current.end() &&
                std::find(removed.begin(), removed.end(), id) == removed.end())
                removed.push_back(id);
        }
        for (const Json& id : current) {
            if (std::find(previous->begin(), previous->end(), id) == previous->end() &&
                std::find(added.begin(), added.end(), id) == added.end())
                added.push_back(id);
        }
        if (removed.empty() && added.empty()) return {0, nullptr};
        return {1, Json{{"removed", removed}, {"added", added}}};
    }
    if (current.is_object() && previous && previous->is_object()) {
        if (oldIsAll) return checkDict(*previous, current, true);
        // Equal objects skip the member walk. Unequal ones may still come out unchanged, for
        // instance when just the order inside a nested list differs.
        if (*previous == current) return {0, nullptr};
        return checkDict(*previous, current, false);
    }
    // Reached when the kind of value changed, such as a list replaced by an object, or when both
    // are plain values. No event follows.
    return {-1, "Error resource type."};
}

// Walks the members of current and merges the changed ones into previous. A member that current
// lacks is not looked at, so it counts as unchanged. From {"a":1,"b":2} to {"b":3} the second
// element is {"b":3}, or {"a":1,"b":3} with oldIsAll.
std::pair<int, Json> LibAdapter::checkDict(Json& previous, Json& current, bool oldIsAll) {
    bool changed = false;
    Json change = Json::object();
    if (!previous.is_object()) previous = Json::object();
    for (auto it = current.begin(); it != current.end(); ++it) {
        const std::string& k = it.key();
        Json& nv = it.value();
        bool prevNone = isNullOrMissing(previous, k);
        bool memberChanged = false;
        // A null is no news when the old member is null or missing as well. Against "All" it is
        // skipped even where "All" has a value, so a partial read cannot blank a known member.
        if (nv.is_null() && (oldIsAll || prevNone)) continue;
        // Exactly one side is null. In the other branch both have a value, since two nulls were
        // skipped above, so previous[k] there adds nothing.
        if (nv.is_null() != prevNone) {
            memberChanged = true;
        } else {
            Json& pv = previous[k];
            if (pv.is_array() && nv.is_array()) {
                memberChanged = checkList(pv, nv).first == 1;
            } else if (pv.is_object() && nv.is_object()) {
                memberChanged = checkDict(pv, nv, oldIsAll).first == 1;
            } else if (pv.is_string() || nv.is_string()) {
                // Compared as text when either side is a string, so 5 and "5" count as equal.
                memberChanged = cacheStr(pv) != cacheStr(nv);
            } else {
                // Covers numbers, booleans and pairs of different kinds, such as a list against an
                // object.
                memberChanged = text::pyRepr(pv) != text::pyRepr(nv);
            }
        }
        if (memberChanged) {
            // The member is taken over whole, even when just a part inside it differs:
            // {"s":{"x":1,"y":2}} against {"s":{"x":1,"y":3}} reports {"s":{"x":1,"y":3}}. This
            // also replaces what the nested call merged into it.
            previous[k] = nv;
            change[k] = nv;
            changed = true;
        }
    }
    return {changed ? 1 : 0, oldIsAll ? previous : change};
}

std::pair<int, Json> LibAdapter::checkList(Json& previous, Json& current) {
    // Different lengths settle the matter before the sort, so current keeps its order in that
    // case.
    if (previous.size() != current.size()) return {1, current};
    // Both lists are sorted in place so that order alone makes no difference. The sorted current
    // is what setResource stores afterwards.
    CommonMethods::listSort(previous);
    CommonMethods::listSort(current);
    for (size_t i = 0; i < current.size(); ++i) {
        Json& a = previous[i];
        Json& b = current[i];
        // Elements are paired by position after the sort. Nested objects are compared with
        // oldIsAll false, so a null against a value is a difference, while a member that only the
        // old element has is ignored.
        bool differ;
        if (a.is_array() && b.is_array())
            differ = checkList(a, b).first == 1;
        else if (a.is_object() && b.is_object())
            differ = checkDict(a, b, false).first == 1;
        else
            differ = text::pyRepr(a) != text::pyRepr(b);
        if (differ) return {1, current};
    }
    return {0, previous};
}

// Lays the changed members over a copy of all, at the top level only: {"a":1,"b":2} with
// {"b":3,"c":4} gives {"a":1,"b":3,"c":4}. Nothing is returned unless both are objects.
std::optional<Json> LibAdapter::replaceChangeAttributes(const Json& all, const Json& change) {
    if (!all.is_object() || !change.is_object()) return std::nullopt;
    Json merged = all;
    for (auto it = change.begin(); it != change.end(); ++it) merged[it.key()] = it.value();
    return merged;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

namespace {

// Turns a found change into events and brings the cache in line. pPath, when given, names the
// model the events are raised for. cPath names the child models whose rows go away with a removed
// id. The caller must not hold a model's lock.
void postChanges(const Json& model, const Change& ch, const Json& pPath, const Json& cPath, const ItemLevels& items) {
    Json eventModel = pPath.is_null() ? model : pPath;
    std::string em = cacheStr(eventModel);
    if (ch.isList) {
        for (const Json& id : ch.change["added"]) {
            LOG_INFO(logger(), text::format("%s has changed, add source:%s.", em.c_str(), cacheStr(id).c_str()));
            LibAdapter::sendEventRequest(eventModel, LibAdapter::ResourceAdded, id, items);
        }
        for (const Json& id : ch.change["removed"]) {
            LOG_INFO(logger(), text::format("%s has changed, remove source:%s.", em.c_str(), cacheStr(id).c_str()));
            // The rows and kept instances of the children and of the model itself are dropped
            // before the removal is announced, so a reader reacting to the event does not find the
            // old values in the cache.
            LibAdapter::deleteResource(cPath, id, items);
            LibAdapter::deleteResource(model, id, items);
            LibAdapter::sendEventRequest(eventModel, LibAdapter::ResourceRemoved, id, items);
        }
        return;
    }
    LOG_INFO(logger(), text::format("%s resource[%s,%s] has changed, update source:%s.", cacheStr(model).c_str(),
                                    cacheStr(items[0]).c_str(), cacheStr(items[1]).c_str(), text::pyRepr(ch.change).c_str()));
    if (ch.oldIsAll) {
        // With oldIsAll the change is already the merged object, so it is stored as it is.
        // sendEvent is false, which keeps this write from being compared and posted again.
        LibAdapter::setResource(ch.change, eventModel, "All", false, nullptr, nullptr, items);
    } else if (ch.all) {
        if (auto merged = LibAdapter::replaceChangeAttributes(*ch.all, ch.change))
            LibAdapter::setResource(*merged, eventModel, "All", false, nullptr, nullptr, items);
    }
    // An update concerns the resource the items already name, so there is no id to place.
    LibAdapter::sendEventRequest(eventModel, LibAdapter::ResourceUpdated, nullptr, items);
}

}  // namespace

// Compares and posts like setResource, but leaves storing the new value to the caller, who also
// supplies the former value and "All". The comparison may reorder lists inside current. The caller
// must not hold a model's lock, as posting can take one.
void LibAdapter::generateEvent(const Json& modelName, const std::optional<Json>& previous, Json& current,
                               const std::optional<Json>& all, bool oldIsAll, const Json& pPath, const Json& cPath,
                               const ItemLevels& items) {
    try {
        Change ch;
        ch.all = all;
        ch.oldIsAll = oldIsAll;
        ch.isList = current.is_array();
        auto [state, change] = checkResources(previous, current, oldIsAll);
        ch.state = state;
        ch.change = std::move(change);
        if (ch.state == 1) postChanges(modelName, ch, pPath, cPath, items);
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to generate event.");
    }
}

void LibAdapter::deleteResource(const Json& childModels, const Json& changedId, const ItemLevels& items) {
    // A model without children has nothing to delete.
    if (childModels.is_null() || (childModels.is_string() && childModels.get<std::string>().empty())) return;
    ItemLevels levels = items;
    // With all levels taken, the id names no row of its own.
    if (!placeId(levels, changedId)) return;
    auto c = cacheCtx();
    // The names are separated by semicolons: "A;B" with the id "2" under ["1", null, null, null]
    // removes the rows A_1_2_None_None and B_1_2_None_None.
    for (const std::string& name : text::split(cacheStr(childModels), ";")) {
        if (name.empty()) continue;
        std::string key = getKeyName(name, levels);
        // One try block per name, so a failure with one child does not keep the others from being
        // removed.
        try {
            {
                std::lock_guard<std::mutex> g(c->resourcesMapMutex);
                // Takes the whole row: "All", "items" and the partial entries.
                c->OlvuResources.erase(key);
            }
            // Called after the map mutex is released, because it takes the engine's mutex and the
            // two are not to be nested.
            deleteClassObjectByItems(name, levels);
            LOG_DEBUG(logger(), text::format("%s remove source:%s.", name.c_str(), key.c_str()));
        } catch (const std::exception&) {
            LOG_DEBUG(logger(), text::format("%s remove source:%s failed.", name.c_str(), key.c_str()));
        }
    }
}

// Brings the cache and the pending table in line with the event, then passes it to the event
// sender or, without a running one, delivers it on this thread. changedId goes into the first free
// level, and an event whose id finds no place is dropped.
void LibAdapter::sendEventRequest(const Json& modelName, const std::string& eventType, const Json& changedId,
                                  const ItemLevels& items) {
    auto c = cacheCtx();
    try {
        ItemLevels levels = items;
        if (!changedId.is_null() && !placeId(levels, changedId)) return;
        if (eventType == ResourceAdded) {
            // An added resource is read in full before it is announced, so its row is cached when
            // a listener asks for it.
            Json ret = getResourceInfo(modelName, "All", false, false, levels);
            if (!ret.is_object() || ret["status"] != CommonMethods::OK) {
                // Kept for a later pass when the read failed. Count 1 skips the idle first pass,
                // but the resend holds the event back until a row for its key is cached.
                addEventResource(modelName, eventType, levels, 1);
                return;
            }
            // Stored without events, because the addition itself is the event being sent.
            setResource(ret["message"], modelName, "All", false, nullptr, nullptr, levels);
        } else if (eventType == ResourceRemoved) {
            // A gone resource is not announced or updated any more.
            delEventResource(modelName, ResourceAdded, levels);
            delEventResource(modelName, ResourceUpdated, levels);
        }
        // The post itself leaves the raising thread (a timer pass) when the
        // event sender runs; a full queue hands the event to the resend.
        std::shared_ptr<EventSender> sender;
        {
            // Only the pointer is copied under the mutex, so posting does not hold up a start or
            // stop of the sender.
            std::lock_guard<std::mutex> g(c->eventSenderMutex);
            sender = c->eventSender;
        }
        if (sender) {
            switch (sender->post(modelName, eventType, levels)) {
                case EventSender::Queued::Yes:
                    return;
                case EventSender::Queued::Full:
                    addEventResource(modelName, eventType, levels, 0);
                    return;
                case EventSender::Queued::NotRunning:
                    // A stopped sender took nothing, so the event is delivered directly below.
                    break;
            }
        }
        deliverEvent(modelName, eventType, levels);
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to send event.");
    }
}

void LibAdapter::deliverEvent(const Json& modelName, const std::string& eventType, const ItemLevels& levels) {
    auto c = cacheCtx();
    try {
        // A removal queued behind an addition of the same resource: the
        // addition's pending entry goes with it.
        if (eventType == ResourceRemoved) {
            delEventResource(modelName, ResourceAdded, levels);
            delEventResource(modelName, ResourceUpdated, levels);
        }
        bool accepted =
            c->eventSink && c->eventSink->postEvent(cacheStr(modelName), eventType, levels) == PostOutcome::Accepted;
        // An accepted removal is finished. An accepted addition or update still goes into the
        // pending table and is repeated until a cached read withdraws it, a removal replaces it or
        // its tries run out.
        if (eventType == ResourceRemoved && accepted) return;
        addEventResource(modelName, eventType, levels, 0);
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to send event.");
    }
}

bool LibAdapter::startEventSender() {
    auto c = cacheCtx();
    std::lock_guard<std::mutex> g(c->eventSenderMutex);
    // The sender is built once and kept, so a later call just starts the same object again.
    if (!c->eventSender) {
        // A raw pointer, because a shared one inside the sender would make context and sender own
        // each other and neither would be freed.
        AgentContext* raw = c.get();
        EventSender::Delivery d;
        d.post = [](const Json& model, const std::string& type, const ItemLevels& items) {
            deliverEvent(model, type, items);
        };
        d.resendPass = [] { runEventResendPass(); };
        // The context owns the sender, so it outlives the sender's thread.
        d.setStopping = [raw](bool stopping) {
            // Stopping triggers the interrupt that ends the pauses of a resend pass, and starting
            // clears it again. The sink is told of both.
            if (stopping)
                raw->resendInterrupt.trigger();
            else
                raw->resendInterrupt.reset();
            if (raw->eventSink) raw->eventSink->setStopping(stopping);
        };
        c->eventSender = std::make_shared<EventSender>(std::move(d));
        // Events the sender hands over on overflow land in the pending table and are left to the
        // resend pass.
        c->eventSender->setOverflow([](const Json& model, const std::string& type, const ItemLevels& items) {
            addEventResource(model, type, items, 0);
        });
    }
    return c->eventSender->start();
}

void LibAdapter::stopEventSender() {
    auto c = cacheCtx();
    std::shared_ptr<EventSender> sender;
    {
        std::lock_guard<std::mutex> g(c->eventSenderMutex);
        sender = c->eventSender;
    }
    // Runs without eventSenderMutex, so threads raising events meanwhile are not blocked on it.
    // The context keeps the sender for a later start.
    if (sender) sender->stop();
}

// ---------------------------------------------------------------------------
// Pending events
// ---------------------------------------------------------------------------

void LibAdapter::addEventResource(const Json& modelName, const std::string& eventType, const ItemLevels& items,
                                  int count) {
    auto c = cacheCtx();
    std::string key = getKeyName(modelName, items);
    {
        std::lock_guard<std::mutex> g(c->eventResourcesLock);
        PendingEvent ev;
        // The model followed by its four levels, the layout the resend step unpacks.
        ev.item = Json::array({modelName, items[0], items[1], items[2], items[3]});
        ev.count = count;
        // A new number even when the key was pending before. A resend pass working on an older
        // copy sees the difference and leaves the new entry alone.
        ev.generation = ++c->eventGeneration;
        c->eventResourcesDict[eventType][key] = std::move(ev);
        // An added or updated resource exists again, so its pending removal no longer holds. The
        // reverse, a removal clearing the other two types, is done by sendEventRequest and
        // deliverEvent.
        if (eventType != ResourceRemoved) c->eventResourcesDict[ResourceRemoved].erase(key);
    }
    LOG_DEBUG(logger(), text::format("Add event resource:[%s, %s].", eventType.c_str(), key.c_str()));
}

void LibAdapter::delEventResource(const Json& modelName, const std::string& eventType, const ItemLevels& items) {
    auto c = cacheCtx();
    std::string key = getKeyName(modelName, items);
    bool dropped = false;
    {
        std::lock_guard<std::mutex> g(c->eventResourcesLock);
        // A key that is not pending is no error, and nothing is logged for it.
        dropped = c->eventResourcesDict[eventType].erase(key) != 0;
    }
    if (dropped) LOG_DEBUG(logger(), text::format("Delete event resource:[%s, %s].", eventType.c_str(), key.c_str()));
}

void LibAdapter::setEventResourceCount(const std::string& eventType, const std::string& key, int count,
                                       std::optional<uint64_t> generation) {
    auto c = cacheCtx();
    try {
        std::lock_guard<std::mutex> g(c->eventResourcesLock);
        // at() throws for an event type without a table. That is caught and logged below, and no
        // table is created.
        auto& table = c->eventResourcesDict.at(eventType);
        auto it = table.find(key);
        if (it == table.end()) return;
        // Without a generation the count is set on whatever entry is there now.
        if (generation && it->second.generation != *generation) return;  // replaced meanwhile
        it->second.count = count;
    } catch (const std::exception&) {
        LOG_EXCEPTION(logger(), "Failed to set event resource count.");
    }
}

Json LibAdapter::getEventResources() {
    auto c = cacheCtx();
    std::lock_guard<std::mutex> g(c->eventResourcesLock);
    Json out = Json::object();
    // The three types are present in the result even when nothing is pending for them. The
    // generation is left out.
    for (const char* type : {ResourceAdded, ResourceUpdated, ResourceRemoved}) {
        Json t = Json::object();
        for (const auto& [key, ev] : c->eventResourcesDict[type]) t[key] = Json{{"item", ev.item}, {"count", ev.count}};
        out[type] = t;
    }
    return out;
}

namespace {

// Drops a pending entry unless it was replaced since the copy was taken.
void dropPending(const std::shared_ptr<AgentContext>& c, const std::string& type, const std::string& key,
                 uint64_t generation) {
    std::lock_guard<std::mutex> g(c->eventResourcesLock);
    auto& table = c->eventResourcesDict[type];
    auto it = table.find(key);
    if (it != table.end() && it->second.generation == generation) table.erase(it);
}

// One resend step of a copied entry.
void sendEventResourcesDict(const std::shared_ptr<AgentContext>& c, const std::string& type, const std::string& key,
                            const PendingEvent& copy) {
    // A new entry sits out one pass, in which a cached read can still withdraw it. The count then
    // runs 0, 1, 2, 3, 4: the passes that find 1, 2 and 3 post, and the one that finds 4 drops the
    // entry. That makes at most three counted tries.
    if (copy.count == 0) {
        LibAdapter::setEventResourceCount(type, key, 1, copy.generation);
        return;
    }
    if (copy.count > 3) {
        LOG_ERROR(logger(), text::format("Resource:[%s,%s] try more than 3 times, dropped it.", type.c_str(), key.c_str()));
        dropPending(c, type, key, copy.generation);
        return;
    }
    ItemLevels items;
    Json model = copy.item.is_array() && !copy.item.empty() ? copy.item[0] : Json();
    // A level the stored item lacks becomes null, so a short item is not read past its end.
    for (size_t i = 0; i < 4; ++i) items[i] = copy.item.is_array() && copy.item.size() > i + 1 ? copy.item[i + 1] : Json();
    // Without a sink the outcome is a failure and counts as a try.
    const PostOutcome outcome = c->eventSink ? c->eventSink->postEvent(cacheStr(model), type, items) : PostOutcome::Failed;
    // A post cut on purpose (an unregistration, the stop), or one the link
    // could not carry (no answer of the BMC), is no try: the entry stays as
    // it was for a later pass.
    if (outcome == PostOutcome::Cut) {
        LOG_DEBUG(logger(), text::format("Resource:%s event report cut, kept for a later try.", key.c_str()));
        return;
    }
    if (outcome == PostOutcome::NotCarried) {
        LOG_DEBUG(logger(), text::format("Resource:%s event not carried to the BMC, kept for a later try.", key.c_str()));
        return;
    }
    const bool accepted = outcome == PostOutcome::Accepted;
    LOG_DEBUG(logger(), text::format("Resource:%s event report result:%s.", key.c_str(), accepted ? "True" : "False"));
    if (type == LibAdapter::ResourceRemoved && accepted) {
        dropPending(c, type, key, copy.generation);
        return;
    }
    // Refused events and accepted additions or updates count up alike. Passing the generation
    // protects an entry that was replaced while the post was under way, which then keeps its own
    // count.
    LibAdapter::setEventResourceCount(type, key, copy.count + 1, copy.generation);
}

}  // namespace

// The second argument is not read. The entry is copied from the live table under the lock and
// posted after the lock is released, as a post may take long. A key that is no longer pending is
// skipped.
void LibAdapter::sendEventResourcesDict(const std::string& eventType, const Json&, const std::string& key) {
    auto c = cacheCtx();
    PendingEvent copy;
    {
        std::lock_guard<std::mutex> g(c->eventResourcesLock);
        auto& table = c->eventResourcesDict[eventType];
        auto it = table.find(key);
        if (it == table.end()) return;
        copy = it->second;
    }
    ::sendEventResourcesDict(c, eventType, key, copy);
}

void LibAdapter::checkEventResourcesDict() {
    auto c = cacheCtx();
    // With a lower count no pass is started and the pending entries keep their counts.
    if (getEventSubscribeSuccCount() < 2) return;
    std::shared_ptr<EventSender> sender;
    {
        std::lock_guard<std::mutex> g(c->eventSenderMutex);
        sender = c->eventSender;
    }
    // When the sender takes the request, the pass runs there and this call returns at once.
    // Otherwise it runs here, pauses included.
    if (sender && sender->requestResendPass()) return;
    runEventResendPass();
}

void LibAdapter::runEventResendPass() {
    auto c = cacheCtx();
    // Tested again because the sender may run the pass some time after it was requested, when the
    // count can be different.
    if (getEventSubscribeSuccCount() < 2) return;
    // While the link cannot carry a post (not registered: the offline wait,
    // whatever the BMC subscribes meanwhile) the pass changes nothing: no
    // entry counts a try or is dropped.
    if (c->eventSink && !c->eventSink->linkUp()) return;
    std::map<std::string, std::map<std::string, PendingEvent>> copy;
    {
        std::lock_guard<std::mutex> g(c->eventResourcesLock);
        // The pass works on a copy so that posts and pauses do not hold the lock. An entry
        // withdrawn after this point is still posted in this pass, and the count update then finds
        // nothing to change.
        copy = c->eventResourcesDict;
    }
    // The wait between two entries ends early when resendInterrupt is triggered, so a stop does
    // not have to sit through the pauses.
    auto pause = [&c] { Clock::get()->waitFor(0.5, &c->resendInterrupt); };
    for (const auto& [key, ev] : copy[ResourceRemoved]) {
        ::sendEventResourcesDict(c, ResourceRemoved, key, ev);
        pause();
    }
    for (const auto& [key, ev] : copy[ResourceAdded]) {
        bool cached;
        {
            std::lock_guard<std::mutex> g(c->resourcesMapMutex);
            cached = c->OlvuResources.count(key) != 0;
        }
        // An addition without a cached row, after a failed first read or a deletion, stays pending
        // with its count unchanged.
        if (!cached) continue;
        ::sendEventResourcesDict(c, ResourceAdded, key, ev);
        pause();
    }
    for (const auto& [key, ev] : copy[ResourceUpdated]) {
        ::sendEventResourcesDict(c, ResourceUpdated, key, ev);
        pause();
    }
}

Json LibAdapter::getOLVUResourcesValue(const Json& param) {
    // "Disk,All" reads the entry "All" of the row Disk_None_None_None_None, since no items can be
    // given here. Parts after the second are ignored.
    std::vector<std::string> parts = text::split(cacheStr(param), ",");
    if (parts.size() < 2) return Json::array();
    auto v = getExistResource(parts[0], parts[1]);
    // A value that is not cached gives an empty list, the same answer as a parameter without a
    // comma.
    return v ? *v : Json::array();
}
