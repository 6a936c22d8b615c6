#pragma once
// Models "InfinibandSff" and "InfinibandSffDiag": the pluggable module of an
// InfiniBand port and its diagnostic values, addressed by the port id, read
// through the module tool "mlxlink" (JSON output, decoded by
// InfinibandSffRules).
//
// Reads answer from a class-wide cache per port id: the first read of a port
// refreshes it in the reading thread, every later read answers from the cache
// and starts a background refresh of that port unless one still runs. Only
// ids of the InfiniBand port map reach the tool (the map is rebuilt once by a
// list read when it lacks the id); others are not found.
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

namespace Linux {

class InfinibandSff : public ::BaseLibClass {
public:
    static constexpr const char* NO_CABLE = "No plugged cable detected";

    InfinibandSff();
    const MethodTable& methods() const override;
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

    // A deep copy of the port's cache entry (nothing when absent).
    static std::optional<Json> getSffCacheInfo(const std::string& portId);
    // One refresh of the port: [0, entry] or [1, failure text]. Throws
    // InfinibandSffRules::MissingMember for output without a needed member.
    static Json refreshPort(const std::string& portId);
    // One tool read: [0, parsed object] or [1, failure text].
    static Json runTool(const std::string& portId, const std::vector<std::string>& tail);
    // Whether the tool runs (the answer is kept for 60 s).
    static bool checkTool();
    // True when the id is a port of the InfiniBand port map.
    static bool isKnownPort(const std::string& portId);

    // Test seams: waits until no background refresh runs; forgets the cache,
    // the threads' marks and the tool check.
    static void waitForRefreshesForTest();
    static void resetForTest();

private:
    void fill(const Json& entry);
    void startBackgroundRefresh(const std::string& portId);
};

class InfinibandSffDiag : public ::BaseLibClass {
public:
    InfinibandSffDiag();
    const MethodTable& methods() const override;
    Json getAllInfo(const CallArgs& args);

private:
    void empty();
};

}  // namespace Linux

class ClassRegistry;
void registerInfinibandSffClasses(ClassRegistry& registry);
