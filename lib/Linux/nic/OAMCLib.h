#pragma once
// The agent's binding of the OAM link-detection library "lib64/libtrevo.so"
// under the install root. Ports are named to the library by their interface
// index. The library is optional: without the file every setter answers 1
// and every getter nothing, and OAM stays unavailable while the agent runs
// on. Once opened the library stays loaded until the process ends.
//
// Every call runs under one process-wide lock (`libLock`). Symbols are looked
// up per call, so a library that lacks one function fails only that call.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

class OAMCLib {
public:
    // Record sizes and byte offsets (x86-64 natural alignment).
    static constexpr size_t DISCOVERY_INFO_SIZE = 32;
    static constexpr size_t DISCOVERY_STATE_OFF = 20;
    static constexpr size_t PKT_STATE_OFF = 24;
    static constexpr size_t LOST_LINK_ALARM_STATE_OFF = 28;
    static constexpr size_t STATISTIC_INFO_SIZE = 72;
    static constexpr size_t STATISTIC_COUNTERS = 9;

    // OAM_DISCOVERY_INFO_S: the three states the agent publishes.
    struct DiscoveryInfo {
        uint32_t discoveryState = 0;
        uint32_t pktState = 0;
        uint32_t lostLinkAlarmState = 0;
    };
    // OAM_STATISTIC_INFO_S: send_pkt_cnt ... err_pkt_cnt, in record order.
    using StatisticInfo = std::array<uint64_t, STATISTIC_COUNTERS>;

    // Opens the library once: [200, "OAM library is already initialized."],
    // [200, "OK."] (also when the file is missing: no handle) or
    // [400, "OAM library init failed."].
    static Json OAMCLibInit();
    // Does nothing: the library stays loaded.
    static void OAMCLibExit();
    static bool isLoaded();

    // Setters: 0 on success, the library's own nonzero code, 1 without a
    // library, and nonzero when the call could not be made.
    static int libTrevoRegister(uint32_t idx);
    static int libTrevoUnregister(uint32_t idx);
    static int libTrevoSetDiscoveryConfig(uint32_t idx, uint32_t sendInterval, uint32_t lostTime);
    // mode 1 active, 0 passive.
    static int libTrevoSetDiscoveryActiveMode(uint32_t idx, uint32_t mode);
    // enable 1 start, 0 stop.
    static int libTrevoEnableDiscovery(uint32_t idx, uint32_t enable);
    // Getters: the record when the library answered 0, else nothing.
    static std::optional<DiscoveryInfo> libTrevoGetDiscoveryInfo(uint32_t idx);
    static std::optional<StatisticInfo> libTrevoGetStatisticInfo(uint32_t idx);

    // Test seam: closes the library so that the next init opens it again.
    static void resetForTest();
};
