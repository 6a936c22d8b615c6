/*
 * Answers utilisation reads from memory while queries run on detached threads. readSummary()
 * checks the item and calls read(), which runs the query in place when there is no entry and
 * otherwise starts it in the background. A query delivers its values through set(), not as a
 * result. One mutex guards both maps and is not held while a query runs, since set() takes it too.
 */
#include "lib/common/GPU/UsageCache.h"

#include <chrono>
#include <exception>
#include <thread>

#include "lib/common/log/Logger.h"
#include "lib/common/thread/ThreadStart.h"

std::optional<Json> UsageCache::get(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void UsageCache::set(const std::string& id, const Json& usage) {
    std::lock_guard<std::mutex> g(mutex_);
    entries_[id] = usage;
}

bool UsageCache::refreshing(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = running_.find(id);
    return it != running_.end() && it->second->load();
}

std::optional<Json> UsageCache::read(const std::string& id, const std::function<void()>& query) {
    auto entry = get(id);
    if (!entry) {
        query();
        // Looked up again because the query stores its values itself; if it stored none, the
        // caller gets nothing.
        return get(id);
    }
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto& slot = running_[id];
        // Test and replacement happen under one lock, so two readers cannot both start a refresh
        // for the same item.
        if (slot && slot->load()) return entry;
        slot = std::make_shared<std::atomic<bool>>(true);
        flag = slot;
    }
    // The thread holds its own share of the flag. Exceptions are caught inside it, since one
    // leaving a thread would end the process, and the flag is cleared on either path.
    const bool started = threads::tryStartDetached([query, flag] {
        try {
            query();
        } catch (const std::exception& e) {
            LOG_ERROR(Logger::getCommonLogger(), std::string("Usage refresh failed: ") + e.what());
        } catch (...) {
            LOG_ERROR(Logger::getCommonLogger(), "Usage refresh failed.");
        }
        flag->store(false);
    });
    if (!started) {
        // No refresh runs: the next read tries again.
        flag->store(false);
        LOG_ERROR(Logger::getCommonLogger(), "Failed to start the usage refresh.");
    }
    return entry;
}

Json UsageCache::readSummary(BaseLibClass& obj, const CallArgs& args, const Query& query) {
    if (args.size() == 0) return BaseLibClass::resourceNotExist();
    const Json& item = args.item(0);
    if (obj.checkBdf(item) != true || !item.is_string()) return BaseLibClass::resourceNotExist();
    const std::string id = item.get<std::string>();
    obj.setAttr("Id", id);
    const Json bdfValue = obj.attrOr("BDF");
    const std::string bdf = bdfValue.is_string() ? bdfValue.get<std::string>() : std::string();
    // The lambda copies the strings and the query, so it stays valid after obj and args are gone.
    auto usage = read(id, [query, bdf, id] { query(bdf, id); });
    if (usage) obj.setAttr("Utilization", *usage);
    return nullptr;
}

void UsageCache::waitIdle() const {
    for (;;) {
        bool busy = false;
        {
            // Locked only for the check and released before the sleep, because refreshes need the
            // mutex to store their values.
            std::lock_guard<std::mutex> g(mutex_);
            for (const auto& [id, flag] : running_) busy = busy || flag->load();
        }
        if (!busy) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void UsageCache::clear() {
    waitIdle();
    std::lock_guard<std::mutex> g(mutex_);
    entries_.clear();
    running_.clear();
}
