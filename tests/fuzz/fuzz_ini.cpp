// The INI reader on any text, and the writer on what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/common/ConfigParse/ConfigParserAdv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    ConfigParserAdv p;
    // Malformed text and bad interpolations are refused with the reader's
    // own error.
    try {
        p.readString(in);
        for (const auto& s : p.sections())
            for (const auto& k : p.options(s)) p.get(s, k);
        p.toString();
    } catch (const ConfigParserError&) {
    }
    return 0;
}
