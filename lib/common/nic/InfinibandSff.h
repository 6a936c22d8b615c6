#pragma once
// Decoding of the InfiniBand module tool's JSON output into the transceiver
// cache entry (platform-neutral): module identity, lanes and speed match,
// the transceiver type from the module memory (SFP: bytes 10 to 99 of page
// 0; QSFP: bytes 140 to 229) or the OSFP summary, and the diagnostic values,
// thresholds and per-lane status words.
//
// A member that the decoding needs and that has no fallback throws
// InfinibandSffRules::MissingMember (the refresh then stores nothing).
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class InfinibandSffRules {
public:
    struct MissingMember : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // One row of the transceiver table: candidate speeds (Mb/s, ascending)
    // and the type text of each.
    struct TypeRow {
        std::vector<long long> speeds;
        std::vector<const char*> texts;
    };

    // Per-lane rate of a speed class ("EDR" 25000, "FDR10" 10312.5, ...).
    static std::optional<double> speedDict(const std::string& speedClass);
    // The row of an extended compliance code, or nothing.
    static const TypeRow* transceiverTypeDict(int code);
    // Index in the row of the speed nearest to rate (a tie picks the lower).
    static size_t nearestSpeed(const std::vector<long long>& speeds, double rate);
    // "<per-lane rate x lanes>M": a whole number for whole rates, one
    // decimal place for the fractional ones ("10312.5M", "56250.0M").
    static std::string speedText(double perLane, long long lanes);
    // The 26 flag names of a lane's status word, bit 25 first.
    static const std::vector<std::string>& diagnosticStatusFlagList();
    // A lane's status word ("0x800") from its merged flag object.
    static std::string statusWord(const Json& flags);

    // Byte `n` of a memory read ("Cable Read Output" -> "page[0].Byte[n]"),
    // or nothing.
    static std::optional<int> memoryByte(const Json& readOutput, int n);

    // Fills TransceiverType, ManufactureDate, MediumMode and speed of the
    // entry. `readMemory(offset)` runs the memory read of page 0 at that
    // offset and gives its "output" object, or nothing when it failed.
    // `moduleInfo` and `operational` are the summary's objects.
    static void decodeTransceiverType(Json& entry, const Json& moduleInfo, const Json& operational,
                                      const std::function<std::optional<Json>(int offset)>& readMemory,
                                      const std::string& portId);
    // The DiagnosticInfo object and the DiagnosticStatus list of a summary
    // "output" object for `lanes` lanes.
    static Json decodeDiagnostics(const Json& output, long long lanes);
    static Json decodeStatus(const Json& output, long long lanes);

    // The member `key` of an object; throws MissingMember when absent.
    static const Json& need(const Json& obj, const std::string& key);
};
