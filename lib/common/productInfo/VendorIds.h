#pragma once
// IANA enterprise numbers of the BMC's vendors, shared by the agent's frame
// builders and the simulated BMC. They are settings of the build: the cache
// variables OLVU_MAKER_IANA, OLVU_BRAND_IANA and OLVU_IDENTITY_QUERY_IANA of
// the top CMakeLists.txt (placeholders by default) come here as compile
// definitions. The highest byte of the maker's and the brand's number must
// stay 0: the BMC's answer to a network type set is judged by that byte of
// its vendor field.
#include <array>
#include <cstdint>
#include <string_view>

#if !defined(OLVU_MAKER_IANA) || !defined(OLVU_BRAND_IANA) || !defined(OLVU_IDENTITY_QUERY_IANA)
#error "the vendor numbers are set by the build (CMake cache variables OLVU_*_IANA)"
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
static_assert(OLVU_IDENTITY_QUERY_IANA <= 0xFFFFFF, "the identity query's number must fit in three bytes");

}  // namespace productInfo
