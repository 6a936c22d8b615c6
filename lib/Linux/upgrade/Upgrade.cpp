#include "lib/Linux/upgrade/Upgrade.h"

#include <filesystem>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

Upgrade::Upgrade() {
    installFile = "install.sh";
    osType = "Linux";
}

Json Upgrade::unzipUpgradeFile() {
    std::string image = field("ImageURI");
    if (!image.empty() && image[0] != '/') image = (std::filesystem::path(upgradePath) / image).string();
    std::string low = text::lower(image);
    if (low.size() < 4 || low.compare(low.size() - 4, 4, ".iso") != 0)
        return Json::array({CommonMethods::ERROR, "Upgrade file type is not support."});
    std::string mp = mountPath();
    std::error_code ec;
    if (!std::filesystem::exists(mp, ec)) {
        CommonMethods::makeDirs(mp, 0750);
    } else {
        execUpgradeCommand({"umount", "--", mp});  // a mount left by an earlier run
    }
    Json r = execCmd(std::vector<std::string>{"mount", "-o", "loop", "--", image, mp}, "Mount upgrade file");
    if (r[0] != CommonMethods::OK) return r;
    r = execCmd(std::vector<std::string>{"cp", "-rf", "--", mp + "/.", upgradePath}, "Copy file");
    if (r[0] != CommonMethods::OK) return r;
    r = execCmd(std::vector<std::string>{"umount", "--", mp}, "Unmount upgrade file");
    if (r[0] != CommonMethods::OK) return r;
    return Json::array({CommonMethods::OK, "Unzip upgrade file successfully."});
}

}  // namespace Linux
