#pragma once
// Models "FC" and "FCoE", Linux part: one PCI function with one SCSI host.
// Both models list the functions of their class-code keys, classify each
// once (lspci description, then the chip-model table) and serve their own
// kind; an item read fills identity, driver, host and fc_host attributes.
#include <string>

#include "lib/Linux/HBAAndCNA/HBAMethodsClass.h"
#include "lib/common/HBAAndCNA/FCoE.h"

namespace Linux {

class FCoE : public ::FCoE, public Linux::HBAMethodsClass {
public:
    FCoE() = default;
    const MethodTable& methods() const override;
    virtual bool isFcoeClass() const { return true; }

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

    // FCoE_resource, FC_resource or ERROR_resource for an item id; sets
    // Description when lspci answers.
    int classify(const std::string& id);
    // The firmware version from a port's symbolic name, or null.
    static Json firmwareFromSymbolicName(const std::string& text);

private:
    // False when the read stopped at a missing symbolic name.
    bool readFcHost(const std::string& dir);
};

class FC : public FCoE {
public:
    FC() = default;
    bool isFcoeClass() const override { return false; }
};

}  // namespace Linux

class ClassRegistry;
// Registers the models "FC", "FCoE", "iSCSI" and "NVME".
void registerHBAAndCNAClasses(ClassRegistry& registry);
