#pragma once
// What the collection timers need of the resource engine. The monitor process
// installs the engine-backed implementation; tests install their own.
#include <array>
#include <memory>
#include <string>

#include "lib/common/text/Json.h"

// The four item levels of a resource; a null Json is an absent level.
using TimerItems = std::array<Json, 4>;

class TimerEngine {
public:
    virtual ~TimerEngine() = default;
    // Fresh read on the long-lived instance, stored and compared: result object
    // {"status", "message"}.
    virtual Json libTimerInterface(const std::string& model, const std::string& funcKey, bool needList,
                                   const Json& pPath, const Json& cPath, const TimerItems& items,
                                   long cyclesTimes) = 0;
    // Read without the cache (timers marked isLocal): result object.
    virtual Json getResourceInfo(const std::string& model, const std::string& funcKey, bool needList,
                                 bool needCache, const TimerItems& items, long cyclesTimes) = 0;
    // Cached value of one entry of a resource key, or null.
    virtual Json getExistResource(const std::string& model, const std::string& entry,
                                  const TimerItems& items) = 0;
    // Cached list named by "Model,entry", or an empty list.
    virtual Json getOLVUResourcesValue(const std::string& params) = 0;
    // Resends the pending change events.
    virtual void checkEventResourcesDict() = 0;

    // The engine the timers use: the process's resource engine unless a test
    // installed another (set(nullptr) goes back to the resource engine).
    static std::shared_ptr<TimerEngine> get();
    static void set(std::shared_ptr<TimerEngine> engine);
};
