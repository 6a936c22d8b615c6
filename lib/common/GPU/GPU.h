#pragma once
// Models "GPU" (the graphics functions on the PCI bus with their ids, slot and
// driver) and "GPUSummary" (one GPU's current utilisation). The platform
// layer finds the functions and runs the vendor tool.
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/GPU/UsageCache.h"

class GPU : public virtual BaseLibClass {
public:
    // Device id of the BMC controller's own display function, which also
    // presents itself with a display class code; left out of the list.
    static constexpr const char* EXCLUDED_DEVICE_ID = "0x2000";

    GPU();
    const MethodTable& methods() const override;
    virtual Json getAllInfo(const CallArgs& args);
    virtual Json getDynamicInfo(const CallArgs& args);
};

class GPUSummary : public virtual BaseLibClass {
public:
    GPUSummary();
    const MethodTable& methods() const override;
    virtual Json getAllInfo(const CallArgs& args);

    // {"GPU", "Memory", "Encoder", "Decoder"}, all null.
    static Json emptyUtilization();
    // The four values of a utilisation report.
    static Json parseUtilization(const std::string& report);

    static void setGPUSummaryInfo(const std::string& id, const Json& usage);
    // A copy of the item's entry, or null.
    static Json getGPUSummaryInfo(const std::string& id);
    static UsageCache& cache();
    // Consecutive failed queries over all GPUs.
    static int errTimes();

    // Test seam: forgets the cache and the failure count.
    static void resetForTest();

protected:
    static void setErrTimes(int n);
};
