#pragma once
// Model "Olvu": the agent itself - its version, the host's time-zone offset
// and the agent's kernel driver modules with the PCI ids of the device bound
// to them.
#include "lib/common/BaseLibManage/BaseLibClass.h"

class Olvu : public virtual BaseLibClass {
public:
    Olvu();

    const MethodTable& methods() const override;

    // getStaticInfo, then getDynamicInfo.
    Json getAllInfo(const CallArgs& args);
    // FirmwareVersion.
    Json getStaticInfo(const CallArgs& args);
    // DateTimeLocalOffset, then the driver modules.
    Json getDynamicInfo(const CallArgs& args);

    // Olvu_version of config/Olvu.ini, or null. Throws std::runtime_error
    // when the file has no section Olvu_System.
    Json getFirmwareVersion();
    // Output of "date +%:z" ("+08:00"), or null.
    Json timeZoneFormat();
    // Fills DriverInfo and the four PCI ids from the library table's
    // "DriverName" list (the last module is the one examined).
    void getDriverInfo();

private:
    Json callFirmwareVersion(const CallArgs&) { return getFirmwareVersion(); }
    Json callTimeZoneFormat(const CallArgs&) { return timeZoneFormat(); }
    Json callDriverInfo(const CallArgs&) {
        getDriverInfo();
        return nullptr;
    }
};
