/*
 * Turns the module tool's JSON into the fields of a transceiver entry. decodeTransceiverType takes
 * the OSFP fields from the summary, and for other kinds reads the module memory through a
 * callback, looks up the compliance code in a fixed table and uses the bit rate to choose among
 * that row's speeds. decodeDiagnostics and decodeStatus work on the summary output alone. Absent
 * memory bytes leave empty defaults in the entry, while an absent required summary member throws
 * from need or its callers.
 */
#include "lib/common/nic/InfinibandSff.h"

#include <cmath>
#include <map>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/StrUtil.h"

namespace {


using Row = InfinibandSffRules::TypeRow;

// Speeds and texts of a row are parallel lists: the index that nearestSpeed picks from the speeds
// is also used for the texts. A new row needs equal lengths and ascending speeds.
const std::map<int, Row>& typeTable() {
    // Codes 48 to 51 share this row.
    static const Row r48{{50000, 100000, 200000}, {"50GAUI", "100GAUI-2", "200GAUI-4 C2M"}};
    static const std::map<int, Row> t = {
        {1, {{25000, 100000}, {"25GAUI C2M AOC", "100G AOC (Active Optical Cable)"}}},
        {2, {{25000, 100000}, {"25GBASE-SR", "100GBASE-SR4"}}},
        {3, {{25000, 100000}, {"25GBASE-LR", "100GBASE-LR4"}}},
        {4, {{25000, 100000}, {"25GBASE-ER", "100GBASE-ER4"}}},
        {5, {{100000}, {"100GBASE-SR10"}}},
        {6, {{100000}, {"100G CWDM4"}}},
        {7, {{100000}, {"100G PSM4 Parallel SMF"}}},
        {8, {{25000, 100000}, {"25GAUI C2M ACC", "100G ACC (Active Copper Cable)"}}},
        {11, {{25000, 50000, 100000}, {"25GBASE-CR CA-25G-L", "50GBASE-CR2", "100GBASE-CR4"}}},
        {12, {{25000, 50000}, {"25GBASE-CR CA-25G-S", "50GBASE-CR2 with BASE-R (Clause 74 Fire code) FEC"}}},
        {13, {{25000, 50000}, {"25GBASE-CR CA-25G-N", "50GBASE-CR2 with no FEC"}}},
        {16, {{40000}, {"40GBASE-ER4"}}},
        {17, {{40000}, {"4X10GBASE-SR"}}},
        {18, {{40000}, {"40G PSM4 Parallel SMF"}}},
        {23, {{100000}, {"100G CLR4"}}},
        {24, {{25000, 100000}, {"25GAUI C2M AOC", "100G AOC"}}},
        {25, {{25000, 100000}, {"25GAUI C2M ACC", "100G ACC"}}},
        {26, {{100000}, {"100GE-DWDM2"}}},
        {27, {{100000}, {"100G 1550nm WDM (4 wavelengths)"}}},
        {28, {{10000}, {"10GBASE-T Short Reach (30 meters)"}}},
        {31, {{40000}, {"40G SWDM4"}}},
        {32, {{100000}, {"100G SWDM4"}}},
        {33, {{100000}, {"100G PAM4 BiDi"}}},
        {37, {{100000}, {"100GBASE-DR (Clause 140), CAUI-4 (no FEC)"}}},
        {38, {{100000}, {"100GBASE-FR1 (Clause 140), CAUI-4 (no FEC)"}}},
        {39, {{100000}, {"100GBASE-LR1 (Clause 140), CAUI-4 (no FEC)"}}},
        {40, {{100000}, {"100GBASE-SR (P802.3db, Clause 167), CAUI-4 (no FEC)"}}},
        {41, {{100000, 200000, 400000}, {"100GBASE-SR", "200GBASE-SR2", "400GBASE-SR4 (P802.3db, Clause 167)"}}},
        {42, {{100000}, {"100GBASE-FR1 (P802.3cu, Clause 140)"}}},
        {43, {{100000}, {"100GBASE-LR1 (P802.3cu, Clause 140)"}}},
        {44, {{100000}, {"100G-LR1-20 MSA, CAUI-4 (no FEC)"}}},
        {45, {{100000}, {"100G-ER1-30 MSA, CAUI-4 (no FEC)"}}},
        {46, {{100000}, {"100G-ER1-40 MSA, CAUI-4 (no FEC)"}}},
        {47, {{100000}, {"100G-LR1-20 MSA"}}},
        {48, r48},
        {49, r48},
        {50, r48},
        {51, r48},
        {52, {{100000}, {"100G-ER1-30 MSA"}}},
        {53, {{100000}, {"100G-ER1-40 MSA"}}},
        {54, {{100000, 200000, 400000}, {"100GBASE-VR", "200GBASE-VR2", "400GBASE-VR4"}}},
        {55, {{10000}, {"10GBASE-BR"}}},
        {56, {{25000}, {"25GBASE-BR"}}},
        {57, {{50000}, {"50GBASE-BR"}}},
        {58, {{100000}, {"100GBASE-VR (P802.3db, Clause 167), CAUI-4 (no FEC)"}}},
        {63, {{100000, 200000, 400000}, {"100GBASE-CR1", "200GBASE-CR2", "400GBASE-CR4"}}},
        {64, {{50000, 100000, 200000}, {"50GBASE-CR", "100GBASE-CR2", "200GBASE-CR4"}}},
        {65, {{50000, 100000, 200000}, {"50GBASE-SR", "100GBASE-SR2", "200GBASE-SR4"}}},
        {66, {{50000, 200000}, {"50GBASE-FR", "200GBASE-DR4"}}},
        {67, {{200000}, {"200GBASE-FR4"}}},
        {68, {{200000}, {"200G 1550 nm PSM4"}}},
        {69, {{50000}, {"50GBASE-LR"}}},
        {70, {{200000}, {"200GBASE-LR4"}}},
        {71, {{100000, 400000}, {"100GAUI-1 C2M(Annex 120G)", "400GBASE-DR4 (802.3,Clause 124)"}}},
        {72, {{400000}, {"400GBASE-FR4 (802.3cu, Clause 151)"}}},
        {73, {{400000}, {"400GBASE-LR4-6 (802.3cu, Clause 151)"}}},
        {74, {{50000}, {"50GBASE-ER (IEEE 802.3cn, Clause 139)"}}},
        {75, {{400000}, {"400G-LR4-10"}}},
        {76, {{400000}, {"400GBASE-ZR (802.3cw, Clause 156)"}}},
        {128, {{64000}, {"64GFC"}}},
        {129, {{128000}, {"128GFC"}}},
    };
    return t;
}

// Threshold rows: the member names tried in order and the five keys.
struct ThresholdRow {
    // The first name present in the output wins; the warning rows list two spellings of the same
    // member.
    std::vector<const char*> names;
    // The order of the keys follows the order of the tool's five values: temperature, voltage, RX
    // power, TX power, bias. decodeDiagnostics relies on positions 2 and 3 being the powers.
    const char* keys[5];
};
const ThresholdRow THRESHOLD_ROWS[] = {
    {{"High alarm threshold"},
     {"TempHighAlarmCelsius", "VccHighAlarmVolts", "RxPowerHighAlarmMilliwatt", "TxPowerHighAlarmMilliwatt",
      "TxBiasHighAlarmMilliampere"}},
    {{"Low alarm threshold"},
     {"TempLowAlarmCelsius", "VccLowAlarmVolts", "RxPowerLowAlarmMilliwatt", "TxPowerLowAlarmMilliwatt",
      "TxBiasLowAlarmMilliampere"}},
    {{"High warning threshold", "High warn threshold"},
     {"TempHighWarnCelsius", "VccHighWarnVolts", "RxPowerHighWarnMilliwatt", "TxPowerHighWarnMilliwatt",
      "TxBiasHighWarnMilliampere"}},
    {{"Low warning threshold", "Low warn threshold"},
     {"TempLowWarnCelsius", "VccLowWarnVolts", "RxPowerLowWarnMilliwatt", "TxPowerLowWarnMilliwatt",
      "TxBiasLowWarnMilliampere"}},
};

Json number(const Json& v) { return CommonMethods::getFloatValuefromStr(v); }
// The tool's power values are taken as dBm, so the text becomes a number first and then
// milliwatts.
Json power(const Json& v) { return CommonMethods::convertdBmToMw(number(v)); }

// The lenient counterpart of need: an absent member, or a parent that is no object, gives null
// instead of an exception.
Json ibTextOf(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return nullptr;
    return obj[key];
}

// Memory layout of one module kind.
struct MemoryLayout {
    // Passed to the memory read. The byte numbers below count from the start of the page, not from
    // this offset.
    int offset;  // first byte read
    int dateFirst, dateLast;
    int compliance;
    int nominalRate, extendedRate;
    // Total rate in Mb/s, used as it stands and not multiplied by the lanes, when neither rate
    // byte gives a value.
    double fallbackRate;
};
// With the speeds 25000 and 100000, the SFP fallback of 20001 picks 25000 and the QSFP fallback of
// 96001 picks 100000.
const MemoryLayout SFP_LAYOUT{10, 84, 91, 36, 12, 66, 20001};
const MemoryLayout QSFP_LAYOUT{140, 212, 219, 192, 140, 222, 96001};

}  // namespace

// The result refers into obj, so obj must outlive it; do not pass a temporary and keep the
// reference. A member that is present but null passes, so callers still check its type.
const Json& InfinibandSffRules::need(const Json& obj, const std::string& key) {
    if (!obj.is_object() || !obj.contains(key)) throw MissingMember("Missing member of the module output: " + key);
    return obj[key];
}

std::optional<double> InfinibandSffRules::speedDict(const std::string& speedClass) {
    static const std::map<std::string, double> t = {{"SDR", 2500},     {"DDR", 5000},   {"QDR", 10000},
                                                    {"FDR10", 10312.5}, {"FDR", 14062.5}, {"EDR", 25000},
                                                    {"HDR", 50000},    {"NDR", 100000}};
    // The match is exact and case-sensitive, so the caller strips a prefix such as "IB-" first.
    auto it = t.find(speedClass);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

const InfinibandSffRules::TypeRow* InfinibandSffRules::transceiverTypeDict(int code) {
    // The pointer leads into a static table and stays valid for the whole run. Codes in the gaps
    // of the table, such as 9 or 10, give null.
    auto it = typeTable().find(code);
    return it == typeTable().end() ? nullptr : &it->second;
}

size_t InfinibandSffRules::nearestSpeed(const std::vector<long long>& speeds, double rate) {
    // Rates at or below the first speed end here. An empty list also gives 0, which is no valid
    // index then, so callers must pass a filled row.
    if (speeds.empty() || rate <= static_cast<double>(speeds.front())) return 0;
    if (rate >= static_cast<double>(speeds.back())) return speeds.size() - 1;
    for (size_t i = 1; i < speeds.size(); ++i) {
        // Stops at the first speed not below the rate. For 25000, 50000, 100000 and a rate of
        // 60000 that is index 2; the distances are 10000 down and 40000 up, so index 1 is
        // returned.
        if (rate > static_cast<double>(speeds[i])) continue;
        double below = rate - static_cast<double>(speeds[i - 1]);
        double above = static_cast<double>(speeds[i]) - rate;
        return above < below ? i : i - 1;
    }
    return speeds.size() - 1;
}

std::string InfinibandSffRules::speedText(double perLane, long long lanes) {
    const double total = perLane * static_cast<double>(lanes);
    // The rate per lane decides the format, not the total: 4 lanes of 14062.5 give "56250.0M"
    // although the total is whole, while 4 lanes of 25000 give "100000M".
    if (perLane == std::floor(perLane)) return std::to_string(static_cast<long long>(total)) + "M";
    return text::pyFloatRepr(total) + "M";
}

const std::vector<std::string>& InfinibandSffRules::diagnosticStatusFlagList() {
    // The position in this list is the bit position, so an entry must not be removed or moved. The
    // four "reserved" names keep bits 15 to 12 in place.
    static const std::vector<std::string> names = {
        "RX Power Warning high",   "RX Power Warning low",    "Temperature Warning high", "Temperature Warning low",
        "Voltage Warning high",    "Voltage Warning low",     "TX Bias Warning high",     "TX Bias Warning low",
        "TX Power Alarm high",     "TX Power Alarm low",      "reserved",                 "reserved",
        "reserved",                "reserved",                "tx fault alarm",           "rx lost alarm",
        "RX Power Alarm high",     "RX Power Alarm low",      "Temperature Alarm high",   "Temperature Alarm low",
        "Voltage Alarm high",      "Voltage Alarm low",       "TX Bias Alarm high",       "TX Bias Alarm low",
        "TX Power Warning high",   "TX Power Warning low"};
    return names;
}

std::string InfinibandSffRules::statusWord(const Json& flags) {
    unsigned long word = 0;
    for (const auto& name : diagnosticStatusFlagList()) {
        // Shifts before the flag is tested, so an absent flag still takes up its place as a 0 bit.
        // If only "tx fault alarm" is "1", its bit is shifted 11 more times and the word becomes
        // 0x800.
        word <<= 1;
        if (!flags.is_object() || !flags.contains(name) || !flags[name].is_string()) continue;
        const std::string v = flags[name].get<std::string>();
        // Digits other than "0" count as raised; texts that are not digits leave the bit clear.
        if (text::isDigits(v) && v != "0") word |= 1;
    }
    return text::format("0x%lx", word);
}

std::optional<int> InfinibandSffRules::memoryByte(const Json& readOutput, int n) {
    if (!readOutput.is_object()) return std::nullopt;
    const std::string key = "page[0].Byte[" + std::to_string(n) + "]";
    if (!readOutput.contains(key) || !readOutput[key].is_object()) return std::nullopt;
    // The conditional yields a temporary, and binding it to the const reference keeps it alive
    // until the function ends.
    const Json& values = readOutput[key].contains("values") ? readOutput[key]["values"] : Json(nullptr);
    if (!values.is_array() || values.empty() || !values[0].is_string()) return std::nullopt;
    const std::string t = values[0].get<std::string>();
    // Only "0x" with exactly two hexadecimal digits is accepted. This keeps stoi from throwing and
    // the result within 0 to 255: "0x3b" gives 59.
    if (t.size() != 4 || t.compare(0, 2, "0x") != 0 || !std::isxdigit(static_cast<unsigned char>(t[2])) ||
        !std::isxdigit(static_cast<unsigned char>(t[3])))
        return std::nullopt;
    return std::stoi(t.substr(2), nullptr, 16);
}

void InfinibandSffRules::decodeTransceiverType(Json& entry, const Json& moduleInfo, const Json& operational,
                                               const std::function<std::optional<Json>(int offset)>& readMemory,
                                               const std::string& portId) {
    // The defaults come first because the function returns early in several places; the entry then
    // still has all four keys.
    entry["TransceiverType"] = "";
    entry["ManufactureDate"] = "";
    entry["MediumMode"] = "";
    entry["speed"] = Json::array();
    const std::string type = entry.value("type", Json("")).is_string() ? entry["type"].get<std::string>() : "";
    // ChannelNum must already be in the entry as a number when this is called.
    const long long lanes = entry["ChannelNum"].get<long long>();

    if (text::contains(type, "OSFP")) {
        Json date = ibTextOf(moduleInfo, "Manufacturing Date");
        if (date.is_string()) {
            const std::string d = text::replaceAll(date.get<std::string>(), "_", "");
            // Reverses the three pairs of digits: "15_03_24" becomes "150324" and then "240315".
            // Other lengths leave the date empty.
            if (d.size() == 6) entry["ManufactureDate"] = d.substr(4, 2) + d.substr(2, 2) + d.substr(0, 2);
        }
        Json smf = ibTextOf(moduleInfo, "SMF Length");
        // A missing length or "N/A" means multimode; any other value means single mode.
        entry["MediumMode"] = smf.is_null() || smf == "N/A" ? "MM" : "SM";
        Json compliance = ibTextOf(moduleInfo, "Active Set Media Compliance Code");
        entry["TransceiverType"] = compliance.is_string() ? compliance : Json("");
        Json speed = ibTextOf(operational, "Speed");
        if (speed.is_string()) {
            // "IB-EDR" on 4 lanes is looked up as "EDR", 25000 per lane, and gives "100000M". An
            // unknown class leaves the speed list empty.
            auto perLane = speedDict(text::replaceAll(speed.get<std::string>(), "IB-", ""));
            if (perLane) entry["speed"] = Json::array({speedText(*perLane, lanes)});
        }
        return;
    }
    // "SFP" is also part of the longer names, so it is not tested for: every type text without
    // "OSFP" or "QSFP", even an empty one, gets the SFP layout.
    const MemoryLayout& m = text::contains(type, "QSFP") ? QSFP_LAYOUT : SFP_LAYOUT;
    // The only memory read of the function; all bytes below come from this one result. On failure
    // the empty defaults stay.
    auto memory = readMemory(m.offset);
    if (!memory) return;
    auto byteAt = [&](int n) { return memoryByte(*memory, n); };
    // Every byte the decoding reads must be present: otherwise the read
    // counts as failed.
    std::vector<int> wanted = {m.compliance, m.nominalRate, m.extendedRate};
    for (int n = m.dateFirst; n <= m.dateLast; ++n) wanted.push_back(n);
    // Compares addresses to tell the layouts apart, so m must stay a reference to one of the two
    // constants and never become a copy.
    if (&m == &SFP_LAYOUT)
        wanted.insert(wanted.end(), {14, 15, 18});
    else
        wanted.push_back(142);
    // Later code dereferences byteAt without a test and relies on this loop. A byte that is newly
    // used below must be added to the wanted list.
    for (int n : wanted)
        if (!byteAt(n)) return;

    std::string date;
    // Zero bytes are left out, and the padding blanks are stripped afterwards.
    for (int n = m.dateFirst; n <= m.dateLast; ++n)
        if (*byteAt(n) != 0) date += static_cast<char>(*byteAt(n));
    entry["ManufactureDate"] = text::strip(date);
    // The order matters: a nonzero byte 14 or 15 gives "SM" even when byte 18 is also set.
    if (&m == &SFP_LAYOUT)
        entry["MediumMode"] = (*byteAt(14) != 0 || *byteAt(15) != 0) ? "SM" : *byteAt(18) != 0 ? "COPPER" : "MM";
    else
        entry["MediumMode"] = *byteAt(142) != 0 ? "SM" : "MM";

    const int code = *byteAt(m.compliance);
    const TypeRow* row = transceiverTypeDict(code);
    // An unknown code leaves the type and speed empty, but the date and medium already stored
    // remain.
    if (!row) {
        LOG_DEBUG(libLog(), text::format("Failed to get transceiver for %s, externCode: %d", portId.c_str(), code));
        return;
    }
    size_t pick = 0;
    // A row with one speed needs no rate and keeps index 0.
    if (row->speeds.size() > 1) {
        double rate;
        const int nominal = *byteAt(m.nominalRate);
        // The nominal byte counts in steps of 100 Mb/s per lane, and 255 hands over to the
        // extended byte with steps of 250. With 255, an extended byte of 103 and 4 lanes the rate
        // is 103000, so code 2 picks 100000 and "100GBASE-SR4".
        if (nominal < 255)
            rate = nominal * 100.0 * static_cast<double>(lanes);
        else if (*byteAt(m.extendedRate) != 0)
            rate = *byteAt(m.extendedRate) * 250.0 * static_cast<double>(lanes);
        else
            rate = m.fallbackRate;
        pick = nearestSpeed(row->speeds, rate);
    }
    entry["TransceiverType"] = row->texts[pick];
    entry["speed"] = Json::array({std::to_string(row->speeds[pick]) + "M"});
}

Json InfinibandSffRules::decodeDiagnostics(const Json& output, long long lanes) {
    (void)lanes;
    Json info = Json::object();
    const Json& thresholds = need(output, "DDM Thresholds");
    for (const auto& row : THRESHOLD_ROWS) {
        const Json* found = nullptr;
        for (const char* name : row.names) {
            if (thresholds.is_object() && thresholds.contains(name)) {
                found = &thresholds[name];
                break;
            }
        }
        // A missing threshold row only leaves its five keys out. A row that is there but holds
        // fewer than five values throws instead, so no row is stored in part.
        if (!found) continue;
        const Json& values = need(*found, "values");
        if (!values.is_array() || values.size() < 5) throw MissingMember("Missing member of the module output: values");
        for (int k = 0; k < 5; ++k) info[row.keys[k]] = (k == 2 || k == 3) ? power(values[k]) : number(values[k]);
    }
    const Json& ddm = need(output, "Cable DDM Information");
    info["TempCurrentCelsius"] = number(ibTextOf(ddm, "Temperature"));
    // "Module Info" is required, but its voltage may be absent and then gives null.
    Json voltage = ibTextOf(need(output, "Module Info"), "Voltage [mV]");
    Json vcc = nullptr;
    if (voltage.is_string()) {
        auto words = text::split(voltage.get<std::string>());
        const std::string first = words.empty() ? "" : words[0];
        auto v = text::parseFloat(first);
        // Only the first word counts, converted from millivolts to volts: "3265.4 mV" gives 3.27.
        // A word that is no finite number, such as "N/A", is kept as text.
        vcc = v && std::isfinite(*v) ? Json(text::pyRound(*v / 1000.0, 2)) : Json(first);
    }
    info["VccCurrentVolts"] = vcc;
    auto list = [&](const char* key, bool isPower) {
        Json out = Json::array();
        Json member = ibTextOf(ddm, key);
        // The list has as many items as the tool's values, whatever the lane count; an absent
        // member gives an empty list.
        if (member.is_object() && member.contains("values") && member["values"].is_array())
            for (const auto& v : member["values"]) out.push_back(isPower ? power(v) : number(v));
        return out;
    };
    info["TxBiasCurrentMilliampere"] = list("TX Bias", false);
    info["TxPowerCurrentMilliwatt"] = list("TX Power", true);
    info["RxPowerCurrentMilliwatt"] = list("RX Power", true);
    return info;
}

Json InfinibandSffRules::decodeStatus(const Json& output, long long lanes) {
    const Json& common = need(output, "DDM Flags");
    Json words = Json::array();
    for (long long n = 1; n <= lanes; ++n) {
        // A copy, so merging does not change the output. Channels count from 1, and each one up to
        // the lane count must exist, otherwise the whole decoding throws. Zero lanes give an empty
        // list.
        Json merged = need(output, "Channel " + std::to_string(n) + " Flags");
        if (!merged.is_object()) throw MissingMember("Missing member of the module output: Channel flags");
        if (common.is_object())
            for (auto it = common.begin(); it != common.end(); ++it) merged[it.key()] = it.value();
        words.push_back(statusWord(merged));
    }
    return words;
}
