// A socket request as the monitor takes it: the reads put together into one
// framed message (read sizes taken from the input), the depth check, the
// reader and the request record.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/JsonText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Two bytes choose the read sizes: full reads, then one of any size.
    const size_t fullReads = data[0] % 4;
    const size_t bound = data[1] & 1 ? 4096 : 0;
    const char* p = reinterpret_cast<const char*>(data + 2);
    size_t left = size - 2;
    FramedMessage framed(bound);
    std::optional<std::string> message;
    try {
        for (size_t i = 0; !message && left; ++i) {
            size_t n = i < fullReads ? FramedMessage::READ_SIZE : left;
            if (n > left) n = left;
            if (n > FramedMessage::READ_SIZE) n = FramedMessage::READ_SIZE;
            message = framed.add(p, n);
            p += n;
            left -= n;
        }
        if (!message) message = framed.closed();
    } catch (const std::length_error&) {
        return 0;
    }
    if (!message) return 0;
    if (bound && message->size() > bound) __builtin_trap();
    std::string_view in(*message);
    if (!text::jsonDepthWithin(in)) return 0;
    auto v = text::jsonLoads(in);
    if (!v || !v->is_object()) return 0;
    SocketModel m = SocketModel::getSockModel(*v);
    m.getSocketInfo();
    SocketModel::textOf(m.method);
    return 0;
}
