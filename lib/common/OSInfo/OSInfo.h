#pragma once
// Model "OS": the host operating system's name and version, vendor, kernel,
// architecture, system UUID, host and domain names, and whether the root file
// system has turned read-only. The platform-neutral part holds the published
// fields, the vendor table and the cached copy that other domains read; the
// collection itself is the platform layer's.
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class OSInfo : public virtual BaseLibClass {
public:
    OSInfo();

    const MethodTable& methods() const override;

    // Function key "All": release file, kernel, architecture, UUID, then the
    // dynamic facts. The platform layer collects; here nothing is read.
    virtual Json getAllInfo(const CallArgs& args);
    // Function key "Dynamic": host name, domain name, root read-only check.
    virtual Json getDynamicInfo(const CallArgs& args);

    // Sets Vendor from the first variant of the vendor pattern found in the
    // text (mapped through the vendor-name table); true when one matched.
    bool getOSVendor(const std::string& text);

    // The vendor pattern and the vendor-name table.
    static const char* const OSVendorRegular;
    static std::string vendorName(const std::string& matched);

    // The cached "All" entry of model OS as the timer published it, or
    // nothing before its first pass (or without a timer naming OS).
    static std::optional<Json> getCachedOSInfo();
};
