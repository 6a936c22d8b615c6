#pragma once
// OAM link detection on Linux: the library (lib/Linux/nic/OAMCLib.h) watches
// the configured Ethernet ports.
//  - "OAMConfig" (Linux::OAMCfg): the configuration model; START loads the
//    configuration and opens the library, PATCH (body, If-Match value or
//    none) restarts detection on the new port set and stores it.
//  - "OAM" (Linux::OAM): per port id the detection state, refreshed by the
//    port timer's action "OAM_Dynamic" on one long-lived object per port;
//    START and STOP start and stop detection on the configured ports.
//  - "OAMStat" (Linux::OAMStatistics): per port id the packet counters.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/nic/OAMCLib.h"
#include "lib/common/nic/OAMCfg.h"

class ClassRegistry;

namespace Linux {

class OAMCfg : public ::OAMCfg {
public:
    const MethodTable& methods() const override;
    // Loads the configuration, then opens the library.
    Json startRequest(const CallArgs& args);
    // The library stays loaded.
    Json stopRequest(const CallArgs& args);
    // data = the configuration, item 1 = the If-Match value (or none).
    Json patchRequest(const CallArgs& args);
};

class OAM : public ::BaseLibClass {
public:
    OAM();
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    // Starts detection with the configuration in memory (tolerant).
    Json startRequest(const CallArgs& args);
    // Stops detection on every running port.
    Json stopRequest(const CallArgs& args);

    // Starts detection with `cfg` (its interface list is rewritten as the
    // selected names). tolerant: names without a port are skipped and ports
    // whose link is down are taken; strict: either fails.
    static Json startOAM(Json& cfg, bool tolerant = true);
    static Json stopOAM();
    // [200, [[names], [indexes]]] or [400, message].
    static Json processOAMNic(const std::string& list, bool tolerant);

    // What the counter read needs of the last refresh, taken together.
    struct Kept {
        Json isEnabled;
        std::optional<OAMCLib::StatisticInfo> stat;
    };
    Kept kept() const;

private:
    Json refresh(const CallArgs& args);
    void empty();

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::optional<OAMCLib::StatisticInfo> stat_;
};

class OAMStatistics : public ::BaseLibClass {
public:
    OAMStatistics();
    const MethodTable& methods() const override;
    Json getAllInfo(const CallArgs& args);

private:
    void empty();
    void fill(const OAMCLib::StatisticInfo& counters);
};

}  // namespace Linux

// Registers "OAMConfig", "OAM" and "OAMStat" (classes OAMCfg, OAM,
// OAMStatistics of lib.Linux.nic.OAM).
void registerOAMClasses(ClassRegistry& registry);
