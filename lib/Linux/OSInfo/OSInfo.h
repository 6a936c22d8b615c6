#pragma once
// Linux collection of the OS facts: release files, "uname", "dmidecode",
// "hostname", "domainname" and the root mount's options.
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/OSInfo/OSInfo.h"

namespace Linux {

class OSInfo : public ::OSInfo, public Linux::BaseLibClass {
public:
    // The release files in the order they are tried.
    static const std::vector<std::string>& osVersionPaths();

    OSInfo() = default;
    const MethodTable& methods() const override { return ::OSInfo::methods(); }

    Json getAllInfo(const CallArgs& args) override;
    Json getDynamicInfo(const CallArgs& args) override;

    // Release file: OSVersion, Vendor, MajorVersion, MinorVersion.
    void getOSVersionInfo();
    // Version text to MajorVersion and MinorVersion; false without a text.
    bool parseOSVersion(const std::optional<std::string>& version);
    // Kernel release and architecture, then the UUID.
    void getKernelAndArch();
    void getUUID();
    // The root read-only check with its confirmation readings.
    void checkFileReadOnly();
    // [0, [mark, device]], [1, "Failed to get file system info."] or the
    // failed command's pair.
    Json getSystemFileInfo();
    // 1 when "ro" is one of the comma-separated options, else 0.
    static int judReadOnly(const std::string& options);
    void setSystemFileAttr(int mark, const std::string& device);
};

}  // namespace Linux

class ClassRegistry;
// Registers the host models: OS, Summary, SummaryCfg, Memory, GPU,
// GPUSummary, NPU and NPUSummary.
void registerHostClasses(ClassRegistry& registry);
