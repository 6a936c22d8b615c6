// The printed-literal parser, and the writer on what it returns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto v = text::pyLiteralParse(in);
    if (!v) return 0;
    std::string printed = text::pyRepr(*v);
    text::jsonDumps(*v);
    text::pyStr(*v);
    // What we print, we read back (infinities and NaN have no literal form).
    if (printed.find("inf") == std::string::npos && printed.find("nan") == std::string::npos &&
        !text::pyLiteralParse(printed))
        __builtin_trap();
    return 0;
}
