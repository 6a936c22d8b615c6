/*
 * Turns raw interface counters into the statistics document and byte differences into clamped
 * rates. fillCounters sets the counter attributes that getObjDict later copies out, while
 * bandwidthEntry computes a separate entry and passes it through handleException before returning
 * it. Null stands for an unknown value throughout, so that a missing reading is not mistaken for
 * zero.
 */
#include "lib/common/nic/PortStatistics.h"

#include <cmath>

#include "bin/LibAdapter.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"

const std::vector<std::string>& PortStatistics::docKeys() {
    static const std::vector<std::string> k = {"Name",          "NICName",        "FrameErrors",    "MissedErrors",
                                               "CRCErrors",     "TxPackets",      "RxPackets",      "ErrorPackets",
                                               "DroppedPackets", "BandwidthUsage", "RxSpeedMbps",   "TxSpeedMbps"};
    return k;
}

// Nine files feed seven document keys, because ErrorPackets and DroppedPackets each add a tx and
// an rx file.
const std::vector<std::string>& PortStatistics::counterFiles() {
    static const std::vector<std::string> f = {"rx_frame_errors", "rx_missed_errors", "rx_crc_errors",
                                               "tx_packets",      "rx_packets",       "tx_errors",
                                               "rx_errors",       "tx_dropped",       "rx_dropped"};
    return f;
}

PortStatistics::PortStatistics() {
    for (const auto& k : docKeys()) setAttr(k, Json(nullptr));
}

// Copies only the keys of docKeys, so attributes that come from the base classes stay out of the
// document.
std::optional<Json> PortStatistics::getObjDict() const {
    Json doc = Json::object();
    for (const auto& k : docKeys()) doc[k] = attrOr(k);
    return doc;
}

namespace {

// One missing counter makes the whole sum null, so half a total is not reported as a full one.
Json sumOf(const Json& counters, const char* a, const char* b) {
    const Json x = counters.value(a, Json(nullptr));
    const Json y = counters.value(b, Json(nullptr));
    if (!x.is_number_integer() || !y.is_number_integer()) return nullptr;
    return x.get<long long>() + y.get<long long>();
}

}  // namespace

void PortStatistics::fillCounters(const Json& counters) {
    // Anything but an object is treated as empty, which sets the counter keys to null instead of
    // keeping values of an earlier read.
    const Json c = counters.is_object() ? counters : Json::object();
    setAttr("FrameErrors", c.value("rx_frame_errors", Json(nullptr)));
    setAttr("MissedErrors", c.value("rx_missed_errors", Json(nullptr)));
    setAttr("CRCErrors", c.value("rx_crc_errors", Json(nullptr)));
    setAttr("TxPackets", c.value("tx_packets", Json(nullptr)));
    setAttr("RxPackets", c.value("rx_packets", Json(nullptr)));
    setAttr("ErrorPackets", sumOf(c, "tx_errors", "rx_errors"));
    setAttr("DroppedPackets", sumOf(c, "tx_dropped", "rx_dropped"));
}

// With 13107200 bytes received and 6553600 sent in 1 second, the rates are 100 and 50; at link
// speed 1000 the limit is 2000 and the usage 150 / 2000 * 100 = 7.5.
Json PortStatistics::bandwidthEntry(long long rxDiff, long long txDiff, double elapsed, const Json& speedMbps,
                                    bool inLinkUpTable) {
    Json entry = {{"RxSpeedMbps", nullptr}, {"TxSpeedMbps", nullptr}, {"BandwidthUsage", nullptr}};
    // Doubled because the usage compares the sum of both directions with the limit.
    const double limit = speedMbps.is_number() ? 2.0 * speedMbps.get<double>() : 0.0;
    if (elapsed > 0) {
        // A negative difference, as after a counter reset, leaves the rate null, and with it the
        // usage.
        if (rxDiff >= 0) entry["RxSpeedMbps"] = static_cast<double>(rxDiff) * 8 / MEGABIT / elapsed;
        if (txDiff >= 0) entry["TxSpeedMbps"] = static_cast<double>(txDiff) * 8 / MEGABIT / elapsed;
        if (entry["RxSpeedMbps"].is_number() && entry["TxSpeedMbps"].is_number() && inLinkUpTable && limit > 0) {
            const double used = entry["RxSpeedMbps"].get<double>() + entry["TxSpeedMbps"].get<double>();
            entry["BandwidthUsage"] = float_round(used / limit * 100);
        }
    }
    handleException(entry, limit);
    return entry;
}

void PortStatistics::handleException(Json& entry, double limit) {
    // Logged before clamping, so the log keeps the measured values.
    Logger::getCommonLogger().debug("Origin bandwitdhusage info: " + text::pyStr(entry) +
                                    ", maxSpeed: " + text::pyStr(Json(limit)) + ".");
    for (const char* k : {"RxSpeedMbps", "TxSpeedMbps"}) {
        if (!entry[k].is_number()) continue;
        double v = entry[k].get<double>();
        if (v < 0) v = 0;
        if (limit > 0 && v > limit) v = limit;
        entry[k] = v;
    }
    if (!entry["RxSpeedMbps"].is_number() || !entry["TxSpeedMbps"].is_number()) {
        entry["BandwidthUsage"] = nullptr;
        return;
    }
    const double rx = entry["RxSpeedMbps"].get<double>();
    const double tx = entry["TxSpeedMbps"].get<double>();
    // Receive gives way and transmit stays: with limit 2000, rx 1500 and tx 800, rx becomes 1200.
    // It cannot turn negative, since tx was already capped at the limit above.
    if (limit > 0 && rx + tx > limit) entry["RxSpeedMbps"] = limit - tx;
    if (entry["BandwidthUsage"].is_number() && entry["BandwidthUsage"].get<double>() > 100)
        entry["BandwidthUsage"] = 100.0;
}

std::string PortStatistics::counterLogLine(const std::string& name, const std::vector<std::string>& files,
                                           const Json& counters) {
    Json ordered = Json::object();
    // A counter that was not read is logged as null, so each requested file appears in the line.
    for (const auto& f : files) ordered[f] = counters.is_object() ? counters.value(f, Json(nullptr)) : Json(nullptr);
    return name + ": " + text::jsonDumps(ordered);
}

// The keys already in dict select what is copied. Without a status 200 and an object as message
// dict stays unchanged; otherwise keys the document lacks become null.
void PortStatistics::getNicInfo(const std::string& portId, Json& dict) {
    const Json answer = LibAdapter::libRESTfulGetInterface("Nic", false, {Json(portId), nullptr, nullptr, nullptr});
    if (!answer.is_object() || answer.value("status", Json(0)) != 200) return;
    const Json& doc = answer["message"];
    if (!doc.is_object()) return;
    for (auto& [k, v] : dict.items()) v = doc.value(k, Json(nullptr));
}
