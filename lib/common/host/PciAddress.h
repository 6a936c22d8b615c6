#pragma once
// The one grammar of a PCI function address as sysfs lists it:
// "<domain>:<bus>:<device>.<function>" in lower-case hexadecimal. The domain
// has at least four digits and may be wider (a volume management domain such
// as "10000:"), up to the eight of a 32-bit number. Every id that holds a PCI
// address (drives, volumes, ports) is checked with this pattern.
#include <string_view>

namespace pci {

inline constexpr const char* ADDRESS_PATTERN = "[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]";

// True when the whole text is one PCI function address.
bool isAddress(std::string_view text);

}  // namespace pci
