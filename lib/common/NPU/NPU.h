#pragma once
// Models "NPU" (the NPU accelerator cards' PCI functions with their ids, slot,
// board and driver facts) and "NPUSummary" (one NPU chip's usage rates). The
// platform layer reads the NPU management tool.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/GPU/UsageCache.h"

class NPU : public virtual BaseLibClass {
public:
    NPU();
    const MethodTable& methods() const override;
    virtual Json getAllInfo(const CallArgs& args);
    virtual Json getDynamicInfo(const CallArgs& args);
    virtual Json getStaticInfo(const CallArgs& args);
};

class NPUSummary : public virtual BaseLibClass {
public:
    NPUSummary();
    const MethodTable& methods() const override;
    virtual Json getAllInfo(const CallArgs& args);

    // The usage keys, all null.
    static Json emptyUtilization();
    // The usage values of a usage report ("DDR" read as "Memory").
    static Json parseNPUUsages(const std::string& report);
    // Bus address (lower case) to (card id, chip id) from the tool's summary
    // table.
    using IdTable = std::map<std::string, std::pair<std::string, std::string>>;
    static IdTable parseNPUInfo(const std::string& summary);

    static void setNPUSummaryInfo(const std::string& id, const Json& usage);
    static Json getNPUSummaryInfo(const std::string& id);
    static UsageCache& cache();

    // The card and chip table, filled once when empty.
    static void setNpuIdDict(const IdTable& table);
    static IdTable npuIdDict();

    static void resetForTest();
};
