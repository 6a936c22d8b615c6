#pragma once
// Model "Summary": how much of the host is in use (memory, swap, CPUs, file
// systems, the hottest direct-attached disks), and model "SummaryCfg": its one
// setting EnableLogicalCPU, kept in config/Summary.ini and changed by PATCH
// with an entity tag. The platform layer collects the figures.
#include <mutex>
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Summary : public virtual BaseLibClass {
public:
    Summary();
    const MethodTable& methods() const override;

    // Function key "All": the dynamic figures, then the disk temperatures.
    Json getAllInfo(const CallArgs& args);
    // Function key "Dynamic": memory, CPU, then the storage cycle.
    virtual Json getDynamicInfo(const CallArgs& args);
    virtual Json getMemoryInfo(const CallArgs& args);
    virtual Json getCPUInfo(const CallArgs& args);
    virtual Json getStorageInfo(const CallArgs& args);

    // The highest temperatures of the direct-attached hard disks and solid
    // state disks, as the storage domain's chipset-drive pass last read them
    // (unset until it does).
    static Json HDDPchMaxTemp();
    static Json SSDPchMaxTemp();

    // Memory figure in KiB to GiB, rounded to two decimals.
    static Json kibToGib(const Json& kib);
};

// A stand-alone setting object: its only published fields are ETag and
// EnableLogicalCPU.
class SummaryCfg : public BaseLibClass {
public:
    static constexpr const char* CFG_FILE = "config/Summary.ini";
    static constexpr const char* KEY = "EnableLogicalCPU";
    // The answer to a change that could not be stored.
    static constexpr const char* STORE_FAILED = "Failed to update summary configuration.";

    SummaryCfg();
    const MethodTable& methods() const override;

    // Loads the setting; EnableLogicalCPU and its ETag.
    Json getAllInfo(const CallArgs& args);
    // data = the body, item 1 = the If-Match value (or none).
    Json patchRequest(const CallArgs& args);

    // Loads the setting file once per process.
    static void loadSummaryCfg();
    // The current setting (loading it first).
    static bool enableLogicalCPU();
    static std::string etagOf(bool value);

    // Test seam: forgets the loaded setting.
    static void resetForTest();

private:
    static Json checkPara(const Json& data, const Json& etag, bool current);
    // Stores the value, then takes it as the current setting; false (and
    // nothing changed) when the file could not be written. The caller holds
    // the file's write lock.
    static bool setCfg(bool value);
};
