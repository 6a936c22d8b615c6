#pragma once
// Linux layer of the NPU models: processing-accelerator PCI functions from
// sysfs, board and driver facts and usage rates from "npu-ctl", the device
// description from "lspci".
#include <optional>
#include <string>
#include <utility>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/NPU/NPU.h"

namespace Linux {

class NPU : public ::NPU, public Linux::BaseLibClass {
public:
    NPU() = default;
    const MethodTable& methods() const override { return ::NPU::methods(); }
    Json getAllInfo(const CallArgs& args) override;
    Json getDynamicInfo(const CallArgs& args) override;
    Json getStaticInfo(const CallArgs& args) override;
    // BoardID, DriverName and DriverVersion of this function's own card.
    void getDriverInfo();
};

class NPUSummary : public ::NPUSummary, public Linux::BaseLibClass {
public:
    NPUSummary() = default;
    const MethodTable& methods() const override { return ::NPUSummary::methods(); }
    Json getAllInfo(const CallArgs& args) override;
    // (card id, chip id) of a bus address, filling the table when empty.
    static std::optional<std::pair<std::string, std::string>> getCardAndChipId(const std::string& bdf);
    // One usage query for the function `bdf`, stored under `id`.
    static void getUtilizationInfo(const std::string& bdf, const std::string& id);
};

}  // namespace Linux
