/*
 * Hands a fixed-size byte array to CommonMethods::arrayToStr as a vector; int8_t bytes are widened
 * to int with their sign, uint8_t bytes go over unchanged.
 */
#include "lib/common/raidAndDisk/DiskLibRecords.h"

#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"

namespace disklib {

std::optional<std::string> decodeText(const int8_t* bytes, size_t size) {
    // Signed bytes: 0x80..0xFF are negative and dropped.
    std::vector<int> values(bytes, bytes + size);
    return CommonMethods::arrayToStr(values);
}

std::optional<std::string> decodeText(const uint8_t* bytes, size_t size) {
    return CommonMethods::arrayToStr(std::vector<uint8_t>(bytes, bytes + size));
}

}  // namespace disklib
