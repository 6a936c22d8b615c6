/*
 * Supplies the shared volume logic with its Linux data: direct disks, md names in /dev and mdadm
 * output.
 */
#include "lib/Linux/raidAndDisk/Volumes.h"

#include "lib/common/text/StrUtil.h"

namespace Linux {

Volumes::Volumes() : drives_(std::make_shared<Linux::Drives>()) {}

// The copy gets a Drives object of its own instead of sharing the pointer with the original.
Volumes::Volumes(const Volumes& other)
    : ::BaseLibClass(other), ::Volumes(other), Linux::BaseLibClass(other),
      drives_(std::make_shared<Linux::Drives>()) {}

Json Volumes::getSoftRaidMdItemList() {
    Json names = Json::array();
    auto entries = listDir("/dev");
    if (!entries) return names;
    for (const auto& e : *entries)
        if (text::startsWith(e, "md")) names.push_back(e);
    return names;
}

Json Volumes::directVolumeIds() {
    getBdfInfo("PCH", true, true);
    return items();
}

Json Volumes::pchDiskStatus(const std::string& devicePath) { return drives_->getPchDiskStatus(devicePath); }

Json Volumes::mdadmDetail(const std::string& devicePath) {
    // Without a slash, rfind gives npos and npos + 1 is 0, so the whole text is the name.
    const std::string name = devicePath.substr(devicePath.rfind('/') + 1);
    if (!isMdName(name)) return Json::array({1, ""});
    return execCommand({"mdadm", "-D", devicePath});
}

}  // namespace Linux
