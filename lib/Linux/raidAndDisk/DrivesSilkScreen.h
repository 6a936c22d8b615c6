#pragma once
// The Linux layer of the slot-label resolver: port numbers of chipset disks
// from the SCSI hosts' unique ids, the IDE-mode test of a controller, the
// locate LED through the AHCI enclosure-management file ("em_message") and
// the board name from the SMBIOS baseboard record.
#include <memory>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"

namespace Linux {

class DrivesSilkScreen : public ::DrivesSilkScreen, public Linux::BaseLibClass {
public:
    static constexpr long long LED_ON = 0x80000;

    DrivesSilkScreen() = default;
    const MethodTable& methods() const override { return ::DrivesSilkScreen::methods(); }

    // Host paths matching a pattern whose components may hold "*" (sorted).
    static std::vector<std::string> globHostPaths(const std::string& pattern);

    std::optional<long long> getDrivesPortById(const std::string& id, const std::string& bdf) override;
    bool isIdeMode(const std::string& bdf) override;
    bool setPchDriveLocateLedStatus(const std::string& id, long long value) override;
    std::string getServerBoradName() override;

protected:
    std::shared_ptr<::Drives> newDrivesObject() override;
    std::unique_ptr<::DrivesSilkScreen> newResolver() override;
};

}  // namespace Linux
