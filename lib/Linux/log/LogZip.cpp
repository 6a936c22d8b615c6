/*
 * Passes the engine's start and stop requests, reduced to their data, to the platform-neutral
 * archiver.
 */
#include "lib/Linux/log/LogZip.h"

namespace Linux {

const MethodTable& LogZip::methods() const {
    // Built once at first use, on top of the base class's table.
    static const MethodTable t = MethodTable::inherit(::BaseLibClass::methods())
                                     .request("startRequest", &LogZip::startRequest, 0, 4)
                                     .request("stopRequest", &LogZip::stopRequest, 0, 4);
    return t;
}

Json LogZip::startRequest(const CallArgs& args) {
    ::LogZip service;
    return service.startRequest(args.data);
}

Json LogZip::stopRequest(const CallArgs& args) { return ::LogZip::stopRequest(args.data); }

}  // namespace Linux
