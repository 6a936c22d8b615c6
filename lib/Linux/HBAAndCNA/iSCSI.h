#pragma once
// Model "iSCSI", Linux part: an iSCSI offload function read from either
// sysfs layout (scsi_host files, or iscsi_host with an ipv4 interface).
#include "lib/Linux/HBAAndCNA/HBAMethodsClass.h"
#include "lib/common/HBAAndCNA/iSCSI.h"

namespace Linux {

class iSCSI : public ::iSCSI, public Linux::HBAMethodsClass {
public:
    // The maker's vendor id and Intel's: their NVMe drives share the class code.
    static constexpr const char* INTEL_PCI_VENDOR_ID = "0x8086";

    iSCSI() = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
};

}  // namespace Linux
