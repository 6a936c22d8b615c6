#pragma once
// Model "Statistics", platform-neutral part: the twelve keys of the
// statistics document, the counter files behind them, the rate and usage
// arithmetic of the two-sample bandwidth measurement, the error-counter log
// line and the port lookup through the engine.
//
// The class is named PortStatistics because the OAM counters have a
// statistics class of their own; the engine knows it as "Statistics".
#include <optional>
#include <string>
#include <vector>

#include "lib/common/nic/Nic.h"

class PortStatistics : public virtual ::Nic {
public:
    // Document keys, in document order.
    static const std::vector<std::string>& docKeys();
    // Counter files of /sys/class/net/<name>/statistics/ read for a request.
    static const std::vector<std::string>& counterFiles();
    static constexpr double MEGABIT = 1048576.0;

    PortStatistics();

    // The document (exactly the twelve keys); the engine takes it instead of
    // the attributes.
    std::optional<Json> getObjDict() const override;

    // Fills the counter keys from counters (file name -> integer or null).
    void fillCounters(const Json& counters);

    // One bandwidth entry {RxSpeedMbps, TxSpeedMbps, BandwidthUsage} from the
    // byte differences of two samples `elapsed` seconds apart; speedMbps is
    // the port's link speed (null or 0 when unknown), inLinkUpTable whether
    // the port is in the link-up table. The entry is clamped.
    static Json bandwidthEntry(long long rxDiff, long long txDiff, double elapsed, const Json& speedMbps,
                               bool inLinkUpTable = true);
    // Clamps an entry against the limit (twice the link speed, 0 unknown).
    static void handleException(Json& entry, double limit);

    // "<name>: {...}" with the counters in the order of `files`.
    static std::string counterLogLine(const std::string& name, const std::vector<std::string>& files,
                                      const Json& counters);

    // Fills dict's keys from the "Nic" document of the port (engine read),
    // when that read answers status 200.
    static void getNicInfo(const std::string& portId, Json& dict);
};
