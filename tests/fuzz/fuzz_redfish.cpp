// The Redfish request checks and router: the input is a request head (request
// line, header lines); the head is metered as the server reads it, checked,
// and its path routed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

namespace {

// The route table is built on the first call and kept for the life of the process, so later inputs
// reuse it instead of adding the routes again.
RfRouter& router() {
    static RfRouter* r = [] {
        auto* rt = new RfRouter;
        RfHandler h = [](const RfRequest&) { return RfAnswer{}; };
        for (const char* p : {"/redfish/v1", "/redfish/v1/<sms>/<smsID>", "/redfish/v1/<sms>/<smsID>/Systems/1",
                              "/redfish/v1/<sms>/<smsID>/Systems/1/EthernetInterfaces/<ethId>",
                              "/redfish/v1/<sms>/<smsID>/Systems/1/EthernetInterfaces/<ethId>/Actions/"
                              "EthernetInterface.Configure",
                              "/redfish/v1/<sms>/<smsID>/Systems/1/Storage/<id>/Drives/<driveId>"})
            rt->add("GET", p, h);
        rt->add("POST", "/redfish/v1/<sms>/<smsID>/EventService/Subscriptions", h);
        return rt;
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    RfRequestCheck::HeadMeter meter;
    meter.feed(in.data(), in.size());
    httplib::Request req;
    size_t eol = in.find("\r\n");
    std::string line = in.substr(0, eol);
    size_t sp1 = line.find(' ');
    // Without a first space sp2 is npos as well; sp1 + 1 would wrap to 0 there.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) {
        req.method = line.substr(0, sp1);
        // For "GET /redfish/v1 HTTP/1.1" sp1 is 3 and sp2 is 15, so the path is the 11 characters
        // from index 4; without a second space it runs to the end of the line.
        req.path = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    size_t pos = eol == std::string::npos ? in.size() : eol + 2;
    // An empty line does not end the loop, so text after it is still read as header fields; a line
    // without a colon is dropped.
    while (pos < in.size()) {
        size_t end = in.find("\r\n", pos);
        if (end == std::string::npos) end = in.size();
        std::string field = in.substr(pos, end - pos);
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) ++v;
            req.headers.emplace(field.substr(0, colon), field.substr(v));
        }
        // If no further line end was found, end is in.size() and this step passes it, which ends
        // the loop.
        pos = end + 2;
    }
    RfRequestCheck::check(req);
    router().match(req.method, req.path);
    return 0;
}
