#pragma once
// IANA enterprise numbers of the BMC's vendors, shared by the agent's frame
// builders and the simulated BMC. They are settings of the build: define
// OLVU_MAKER_IANA, OLVU_BRAND_IANA or OLVU_IDENTITY_QUERY_IANA (24-bit values)
// to replace the placeholders below. The highest byte must stay 0: the BMC's
// answer to a network type set is judged by that byte of its vendor field.
#include <array>
#include <cstdint>
#include <string_view>

#ifndef OLVU_MAKER_IANA
#define OLVU_MAKER_IANA 0x00A1B2
#endif
#ifndef OLVU_BRAND_IANA
#define OLVU_BRAND_IANA 0x00C3D4
#endif
#ifndef OLVU_IDENTITY_QUERY_IANA
#define OLVU_IDENTITY_QUERY_IANA 0x00E5F6
#endif

namespace productInfo {

// Three bytes as carried in OEM frames: least significant byte first.
using VendorIpmi = std::array<uint8_t, 3>;

constexpr VendorIpmi ianaBytes(uint32_t number) {
  return {static_cast<uint8_t>(number & 0xFF), static_cast<uint8_t>((number >> 8) & 0xFF),
          static_cast<uint8_t>((number >> 16) & 0xFF)};
}

// The maker's number: the default vendor field of every OEM frame.
inline constexpr VendorIpmi kMakerVendorIpmi = ianaBytes(OLVU_MAKER_IANA);
inline constexpr std::string_view kMakerVendorName = "Tavrin";
// The brand firm's number.
inline constexpr VendorIpmi kBrandVendorIpmi = ianaBytes(OLVU_BRAND_IANA);
inline constexpr std::string_view kBrandVendorName = "Kolvara";
// The fixed number of the OEM identity query (command 0x90): neither of the
// two above.
inline constexpr VendorIpmi kIdentityQueryIpmi = ianaBytes(OLVU_IDENTITY_QUERY_IANA);

static_assert(kMakerVendorIpmi[2] == 0 && kBrandVendorIpmi[2] == 0,
              "vendor numbers must fit in two bytes");

}  // namespace productInfo
