#pragma once
// Model "NVME", platform-neutral part: the process-wide presence of the
// drive tools ("ssdctl", "isdct", "nvme") with their change flag, the
// "smartctl" presence, the Intel device-to-serial map, and the text rules of
// the tools' outputs (SMART rows, PCIe link speeds, capacity from a model
// number). The Linux class (lib/Linux/raidAndDisk/NVME.h) reads the drives.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class NVME : public virtual BaseLibClass {
public:
    static constexpr double TOOLS_CHECK_TIME = 300;
    static constexpr double SMART_UPDATE_TIME = 3600;
    static constexpr const char* WARNING_STATUS = "warning";
    static constexpr const char* HEALTHY_STATUS = "healthy";
    static constexpr const char* INTEL_PCI_VENDOR_ID = "0x8086";

    // Columns of the SMART table: the tool whose output is read.
    enum SmartTool { SSDCTL = 0, ISDCT = 1, NVME_CLI = 2, SMARTCTL = 3 };
    // The SMART attributes, in document order.
    static const std::vector<std::string>& smartAttributes();

    NVME();

    // Probes the drive tools when due (at most every 300 s) and sets the
    // change flag; the flag is cleared at the start of every call. Answers
    // the flag.
    static bool updateToolFlag();
    // The change flag of the last updateToolFlag call.
    static bool toolsChangeFlag();
    static bool isToolPresent(const std::string& tool);
    // Runs the command only when its tool is marked present, else
    // [1, "Command is not found."].
    static Json execToolCommand(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo = {});
    // "smartctl -h" at most every 300 s; true when it answered 0.
    static bool getSmarctltFlag();

    // Replaces the Intel map from "isdct show -o json -intelssd" output.
    static void refreshIntelNvmeDict();
    static Json intelSerialOf(const std::string& name);

    // The value after the last ":" of the first line holding the key, by the
    // SMART value rule (null when missing, "failed" or "not available";
    // integers where the text converts).
    static Json smartValue(const std::string& output, const std::string& key);
    // The text after the last ":" of the first line holding the key, stripped.
    static std::optional<std::string> valueAfterColon(const std::string& output, const std::string& key);
    // Speed digits times lane count of the "LnkCap:" or "LnkSta:" line.
    static Json handleSpeed(const std::string& lspci, const std::string& key);
    // Capacity in bytes from a model number such as "...1T6..."; null for
    // Intel and the maker's drives (their tools report it).
    static Json getNvmeSizeByModel(const Json& model, const Json& vendorId, const std::string& brandVendorId);
    // Capacity from an Intel model number ending in three digits, G or T,
    // and digits.
    static Json intelSizeByModel(const std::string& model);

    // Test seam: forgets tool flags, probe times and the Intel map.
    static void resetForTest();

protected:
    void clearSmart();
    void setSmartFrom(const std::string& output, SmartTool tool);
    // The SMART read through ssdctl, isdct or nvme is due (records the time).
    bool smartDue();
    // Status rule of a drive read through isdct: set on every read.
    void setStatusFromWord(const Json& word);

private:
    double lastSmart_ = -1;
};
