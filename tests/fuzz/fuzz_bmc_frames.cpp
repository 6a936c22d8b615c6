// The BMC's reply frames through every decoder of the link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/common/cdev/FrameDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Frame f(data, data + size);
    // The first vendor byte comes from the input itself, so it varies from run to run; an empty
    // input gives 0, because data[0] must not be read then.
    const bmcframe::Vendor vendor = {size ? data[0] : uint8_t{0}, 0x07, 0xDB};
    bmcframe::completion(f);
    bmcframe::vendorAt(f, 6, vendor);
    bmcframe::regReply(f);
    bmcframe::heartbeat(f);
    bmcframe::portMapReply(f);
    bmcframe::tokenRequestSeq(f, vendor);
    bmcframe::tokenReply(f, vendor);
    // Offsets at and past the end are tried too: an 8-byte frame gives 0, 7, 9, 8 and 9.
    for (size_t at : {size_t{0}, size_t{7}, size_t{9}, size, size + 1}) {
        bmcframe::textFrom(f, at);
        bmcframe::address(f, false, at);
        bmcframe::address(f, true, at);
    }
    bmcframe::hexBytes(std::string(f.begin(), f.end()));
    return 0;
}
