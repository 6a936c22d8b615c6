#pragma once
// Linux layer of the GPU models: display-class PCI functions from sysfs, the
// bound driver, and utilisation from "nvidia-smi".
#include <string>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/GPU/GPU.h"

namespace Linux {

class GPU : public ::GPU, public Linux::BaseLibClass {
public:
    GPU() = default;
    const MethodTable& methods() const override { return ::GPU::methods(); }
    Json getAllInfo(const CallArgs& args) override;
    Json getDynamicInfo(const CallArgs& args) override;
    // Removes the BMC controller's own display function from items.
    void screenBdf();
};

class GPUSummary : public ::GPUSummary, public Linux::BaseLibClass {
public:
    GPUSummary() = default;
    const MethodTable& methods() const override { return ::GPUSummary::methods(); }
    Json getAllInfo(const CallArgs& args) override;
    // One utilisation query for the function `bdf` (its own address), stored
    // under `id`.
    static void getUtilizationInfo(const std::string& bdf, const std::string& id);
};

}  // namespace Linux
