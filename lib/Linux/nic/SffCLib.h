#pragma once
// The agent's binding of the transceiver library "lib64/libsenka.so" under the
// install root: the record layouts the library fills (byte-offset tables of
// our own, x86-64 natural alignment) and the three wrapper calls. The library
// is opened once per process; without it the Ethernet port and transceiver
// classes cannot be created.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace SffCLib {

constexpr size_t DEV_NAME_LEN = 16;
constexpr size_t SFF_VENDOR_LEN = 32;
constexpr size_t SFF_LONG_STRING_LEN = 16;
constexpr size_t SFF_SHORT_STRING_LEN = 8;
constexpr size_t SFF_TRANSCE_TYPE_MAX = 4;
constexpr size_t SFF_MAX_CHAANEL_NUM = 4;
constexpr size_t SFF_DIAG_AW_TYPE = 4;
// Type query codes meaning that the port's driver cannot deliver module data.
constexpr int EOPNOTSUPP_RETURN_VALUE = -95;
constexpr int EINVAL_RETURN_VALUE = -22;

// Byte offsets of the records.
namespace off {
// EthPortInfoStr (24 bytes)
constexpr size_t PORT_SIZE = 24, PORT_DEV_NAME = 0, PORT_SUPPORT_SFF = 16, PORT_SUPPORT_SPEED = 20;
// SffDiagValueStr / SffDiagThresStr (168 bytes each), relative to their start
constexpr size_t DIAG_SIZE = 168, DIAG_FLAG = 0, DIAG_TEMP = 8, DIAG_VCC = 40, DIAG_TX_BIAS = 72,
                 DIAG_TX_POWER = 104, DIAG_RX_POWER = 136;
// SffInfoStruct (624 bytes)
constexpr size_t INFO_SIZE = 624, INFO_DEV_NAME = 0, INFO_DRV_NAME = 16, INFO_DEV_TYPE = 32,
                 INFO_SUPPORT_SFF = 48, INFO_SUPPORT_SPEED = 52, INFO_VENDOR_NAME = 56, INFO_PART_NUMBER = 88,
                 INFO_SERIAL_NUMBER = 120, INFO_MANUFACTURE_DATE = 152, INFO_TRANSCEIVE_TYPE = 184,
                 INFO_WAVELENGTH = 248, INFO_MEDIUM_MODE = 256, INFO_SUPPORT_FLAG = 264, INFO_DIAG_STATUS = 268,
                 INFO_DIAG_CURR = 288, INFO_DIAG_THRES = 456;
}  // namespace off

// A record as raw bytes with typed reads at byte offsets.
template <size_t N>
struct Record {
    std::array<uint8_t, N> raw{};
    uint8_t u8(size_t at) const { return raw[at]; }
    uint32_t u32(size_t at) const;
    double f64(size_t at) const;
    // Text field decoded as the library's texts are: bytes up to the first
    // zero, 0x80 and above dropped, white space trimmed; nothing when empty.
    std::optional<std::string> text(size_t at, size_t len) const;
};

using EthPortInfoStr = Record<off::PORT_SIZE>;
using SffInfoStruct = Record<off::INFO_SIZE>;

// Opens the library (once per process; later calls give the first outcome).
// False with the loader's error in `error` when it cannot be used.
bool load(std::string* error = nullptr);
bool loaded();

// eth_get_all_info: the port record (all zero when the library wrote nothing).
EthPortInfoStr libEthPortGetAllInfo(const std::string& name);
// sff_get_dev_type: (code, module type text or nothing).
std::pair<int, std::optional<std::string>> libSenkaGetType(const std::string& name,
                                                           const std::string& driver = "ixgbe");
// sff_get_all_info: (code, record).
std::pair<int, SffInfoStruct> libSenkaGetInfo(const std::string& name, const std::string& driver = "ixgbe");

// Test seam: forgets the opened library so that the next load opens it again.
void resetForTest();

}  // namespace SffCLib
