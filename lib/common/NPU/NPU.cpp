/*
 * Holds the platform-neutral half of two models: default attributes, method tables and the parsers
 * that turn tool text into values. parseNPUUsages makes one object of rates from a usage report,
 * and parseNPUInfo makes a map from bus address to card and chip. Results can be kept in two
 * process-wide stores, the usage cache and the id table, through static setters and getters. The
 * read methods collect nothing here; they answer null or resourceNotExist().
 */
#include "lib/common/NPU/NPU.h"

#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Usage keys and the report labels they are read from.
const std::pair<const char*, const char*> USAGE_LABELS[] = {
    {"Memory", "Memory Usage Rate"},
    {"Hbm", "HBM Usage Rate"},
    {"MemoryBandwidth", "Memory Bandwidth Usage Rate"},
    {"HbmBandwidth", "HBM Bandwidth Usage Rate"},
    {"AiCore", "Aicore Usage Rate"},
    {"AiCpu", "Aicpu Usage Rate"},
    {"CtrlCpu", "Ctrlcpu Usage Rate"},
};

struct IdState {
    std::mutex mutex;
    NPUSummary::IdTable table;
};
IdState& ids() {
    // Allocated once and not freed, so the state stays usable while other static objects are
    // destroyed at exit.
    static IdState* s = new IdState;
    return *s;
}

}  // namespace

NPU::NPU() {
    for (const char* name : {"Id", "DriverName", "DriverVersion", "Description"}) setAttr(name, Json(nullptr));
}

const MethodTable& NPU::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &NPU::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &NPU::getDynamicInfo, 1, 1)
                                     .read("getStaticInfo", &NPU::getStaticInfo, 1, 1);
    return t;
}

Json NPU::getAllInfo(const CallArgs&) { return nullptr; }
Json NPU::getDynamicInfo(const CallArgs&) { return resourceNotExist(); }
Json NPU::getStaticInfo(const CallArgs&) { return nullptr; }

NPUSummary::NPUSummary() {
    setAttr("Name", "NPUSummary");
    setAttr("Id", "NPUSummary");
    setAttr("Utilization", emptyUtilization());
}

const MethodTable& NPUSummary::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &NPUSummary::getAllInfo, 0, 1);
    return t;
}

Json NPUSummary::getAllInfo(const CallArgs&) { return resourceNotExist(); }

Json NPUSummary::emptyUtilization() {
    Json u = Json::object();
    for (const auto& [key, label] : USAGE_LABELS) u[key] = nullptr;
    return u;
}

Json NPUSummary::parseNPUUsages(const std::string& reportIn) {
    // The labels say "Memory", so a line "DDR Usage Rate" is found only after this replacement.
    const std::string report = text::replaceAll(reportIn, "DDR", "Memory");
    Json usage = emptyUtilization();
    for (const auto& [key, label] : USAGE_LABELS) {
        auto value = CommonMethods::getValueByKey(report, text::Regex::escape(label), std::string(":"), true);
        auto number = value ? text::parseInt(*value) : std::nullopt;
        // A missing label and a value that is not an integer end the same way: the key stays null,
        // which keeps it apart from a reported 0.
        if (!number) {
            LOG_DEBUG(Logger::getCommonLogger(), text::format("No value of '%s' in the NPU usage report.", label));
            continue;
        }
        usage[key] = *number;
    }
    return usage;
}

NPUSummary::IdTable NPUSummary::parseNPUInfo(const std::string& summary) {
    auto lines = text::split(summary, "\n");
    std::string rest;
    for (size_t i = 5; i < lines.size(); ++i) rest += lines[i] + "\n";
    // One match spans two consecutive rows: group 1 is the first cell of the upper row, groups 2
    // and 3 are the first two cells of the lower row. "| 0 x | ok |" above "| 1 | 0000:3B:00.0 |"
    // gives the entry "0000:3b:00.0" with card "0" and chip "1".
    static const text::Regex pair("^\\|([^|\\n]*)\\|[^\\n]*\\n\\|([^|\\n]*)\\|([^|\\n]*)\\|", text::Regex::MULTILINE);
    IdTable table;
    for (const auto& m : pair.finditer(rest)) {
        auto card = text::split(m.group(1));
        auto chip = text::split(m.group(2));
        const std::string bus = text::lower(text::strip(m.group(3)));
        // A row pair with a blank cell is dropped, which also keeps card[0] and chip[0] in bounds.
        // When a bus address repeats, the last pair wins.
        if (card.empty() || chip.empty() || bus.empty()) continue;
        table[bus] = {card[0], chip[0]};
    }
    return table;
}

UsageCache& NPUSummary::cache() {
    static UsageCache* c = new UsageCache;
    return *c;
}

void NPUSummary::setNPUSummaryInfo(const std::string& id, const Json& usage) { cache().set(id, usage); }

Json NPUSummary::getNPUSummaryInfo(const std::string& id) {
    auto v = cache().get(id);
    return v ? *v : Json(nullptr);
}

void NPUSummary::setNpuIdDict(const IdTable& table) {
    std::lock_guard<std::mutex> g(ids().mutex);
    ids().table = table;
}

NPUSummary::IdTable NPUSummary::npuIdDict() {
    std::lock_guard<std::mutex> g(ids().mutex);
    // The copy is made under the lock, so a caller can walk it while another thread replaces the
    // table.
    return ids().table;
}

void NPUSummary::resetForTest() {
    cache().clear();
    setNpuIdDict({});
}
