#pragma once
// Models "Sff" and "Diag": the pluggable module of an Ethernet port and its
// diagnostic values, addressed by the port id. "Sff" is refreshed by the
// port timer on one long-lived object per port; "Diag" is computed at read
// time from that object's last library record.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

// Key names shared by the Ethernet and InfiniBand transceiver documents.
namespace SffAttr {
constexpr const char* NICName = "NICName";
constexpr const char* IsSffExist = "IsSffExist";
constexpr const char* DriverName = "DriverName";
constexpr const char* VendorName = "VendorName";
constexpr const char* PartNumber = "PartNumber";
constexpr const char* SerialNumber = "SerialNumber";
constexpr const char* ManufactureDate = "ManufactureDate";
constexpr const char* TransceiverType = "TransceiverType";
constexpr const char* Wavelength = "Wavelength";
constexpr const char* MediumMode = "MediumMode";
constexpr const char* type = "type";
constexpr const char* speed = "speed";
constexpr const char* TypeMatch = "TypeMatch";
constexpr const char* SpeedMatch = "SpeedMatch";
constexpr const char* ChannelNum = "ChannelNum";
constexpr const char* DiagnosticStatus = "DiagnosticStatus";
constexpr const char* DiagnosticInfo = "DiagnosticInfo";
constexpr const char* TempCurrentCelsius = "TempCurrentCelsius";
constexpr const char* VccCurrentVolts = "VccCurrentVolts";
constexpr const char* TxBiasCurrentMilliampere = "TxBiasCurrentMilliampere";
constexpr const char* TxPowerCurrentMilliwatt = "TxPowerCurrentMilliwatt";
constexpr const char* RxPowerCurrentMilliwatt = "RxPowerCurrentMilliwatt";
// Keys of the transceiver document ("Sff"), in document order.
inline constexpr const char* sffDocumentKeys[] = {NICName,      DriverName,      type,          "typeEnumVal",
                                                  TypeMatch,    ChannelNum,      VendorName,    PartNumber,
                                                  SerialNumber, ManufactureDate, TransceiverType, Wavelength,
                                                  MediumMode,   speed,           SpeedMatch,    DiagnosticStatus};
}  // namespace SffAttr

namespace Linux {

class Sff : public ::BaseLibClass {
public:
    static constexpr int SFP_TYPE_ENUM = 1;
    static constexpr int QSFP_TYPE_ENUM = 2;

    Sff();
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

    // The object's own lock, for consistent copies while a refresh runs.
    std::mutex& getSffMutex() const { return *mutex_; }
    // A copy of the last library record (nothing after an emptying).
    std::optional<SffCLib::SffInfoStruct> record() const;

    // Speed texts named by the transceiver type entries; sets SpeedMatch.
    void readStaticInfo(const SffCLib::SffInfoStruct& rec);

private:
    Json refresh(const CallArgs& args);
    void empty();

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    bool linkUp_ = false;
    std::optional<SffCLib::EthPortInfoStr> portInfo_;
    std::optional<bool> drvSupport_;
    std::optional<SffCLib::SffInfoStruct> record_;
};

class Diag : public ::BaseLibClass {
public:
    Diag();
    const MethodTable& methods() const override;
    Json getAllInfo(const CallArgs& args);

private:
    void empty();
};

}  // namespace Linux
