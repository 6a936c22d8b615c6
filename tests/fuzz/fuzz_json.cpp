// JSON reader paths: the depth check, the reader, the writers and the printed
// literal form of what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    text::jsonDepthWithin(in);
    auto v = text::jsonLoads(in);
    if (!v) return 0;
    if (!text::jsonValueDepthWithin(*v)) __builtin_trap();  // the reader let a deep text through
    std::string once = text::jsonDumps(*v);
    auto again = text::jsonLoads(once);
    if (!again) __builtin_trap();  // what we write, we read back
    text::jsonDumpsIndented(*v, 2, true);
    text::pyRepr(*v);
    return 0;
}
