#pragma once
// Model "NVME", Linux part: NVMe SSDs on PCIe. Identity from sysfs and lspci,
// data from the drive's tool ("ssdctl" for the maker's drives, "isdct" for
// Intel's, "nvme" for the others; "smartctl" when that tool is absent), the
// slot label from the BMC's drive list.
#include <map>
#include <string>

#include "lib/Linux/HBAAndCNA/HBAMethodsClass.h"
#include "lib/common/raidAndDisk/NVME.h"

namespace Linux {

class NVME : public ::NVME, public Linux::HBAMethodsClass {
public:
    static constexpr const char* BRAND_PCI_VENDOR_ID = MAKER_PCI_VENDOR_ID;

    NVME() = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

    // Serial number -> slot label from the BMC's drive list ({} on failure).
    static std::map<std::string, std::string> getNVMeInfoByVemo();

private:
    void resetIdentity();
    // True when a drive tool handled the drive.
    bool readToolData();
    void getTavrinBaseInfo(const std::string& name);
    void getIntelBaseInfo(const Json& serial);
    void getInfoBySmartctl(const std::string& name);
    void setSilkScreen();
    void setLinkFacts(const std::string& bdf);
};

}  // namespace Linux
