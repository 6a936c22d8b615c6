#pragma once
// The utilisation cache of the accelerator summaries (GPU and NPU): the last
// values read per item, and at most one background refresh per item. A read
// answers the previous query's values at once and starts the next query;
// only the first read of an item waits for its query.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class UsageCache {
public:
    // A copy of the item's entry, or nothing.
    std::optional<Json> get(const std::string& id) const;
    void set(const std::string& id, const Json& usage);
    // True while a refresh started for the item has not ended.
    bool refreshing(const std::string& id) const;

    // The read of one item: the cached values (starting a background refresh
    // when none runs for the item), or, without an entry, the values of a
    // query run now. `query` must not refer to the reading object, which may
    // be gone when a background query ends. Nothing when no values are known.
    std::optional<Json> read(const std::string& id, const std::function<void()>& query);

    // The summary read of one item by `obj`: the 404 pair unless item 1 names
    // a present function of the model; else Id and Utilization are set (the
    // cached values, or those of a query run now) and null is returned.
    // `query(bdf, id)` refreshes the item's entry; bdf is the function's own
    // address ("" for a function right on a root bus).
    using Query = std::function<void(const std::string& bdf, const std::string& id)>;
    Json readSummary(BaseLibClass& obj, const CallArgs& args, const Query& query);

    // Waits for the background refreshes to end (tests).
    void waitIdle() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, Json> entries_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
};
