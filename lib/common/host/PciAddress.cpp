#include "lib/common/host/PciAddress.h"

#include "lib/common/text/Regex.h"

namespace pci {

bool isAddress(std::string_view text) {
    static const text::Regex re(ADDRESS_PATTERN);
    return re.fullmatch(text).has_value();
}

}  // namespace pci
