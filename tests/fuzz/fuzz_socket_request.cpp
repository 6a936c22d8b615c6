// A socket request as the monitor takes it: the framing marker, the depth
// check, the reader and the request record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // A message's last read ends with the marker when its length is a
    // multiple of the read size.
    if (text::endsWith(in, ";;over;")) in.remove_suffix(7);
    if (!text::jsonDepthWithin(in)) return 0;
    auto v = text::jsonLoads(in);
    if (!v || !v->is_object()) return 0;
    SocketModel m = SocketModel::getSockModel(*v);
    m.getSocketInfo();
    SocketModel::textOf(m.method);
    return 0;
}
