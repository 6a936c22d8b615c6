#include "lib/Linux/upgrade/Upgrade.h"

#include <filesystem>

#include "lib/Linux/upgrade/AsyncUpgrade.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

Upgrade::Upgrade() {
    installFile = "install.sh";
    osType = "Linux";
}

std::shared_ptr<::Upgrade> Upgrade::newWorker() const { return std::make_shared<Upgrade>(); }

const MethodTable& Upgrade::methods() const {
    static const MethodTable table =
        MethodTable::inherit(::Upgrade::methods()).call("getLocalDiskFree", &Upgrade::callLocalDiskFree, 1, 1);
    return table;
}

Json Upgrade::callLocalDiskFree(const CallArgs& args) {
    const Json& p = args.item(0);
    return p.is_string() ? getLocalDiskFree(p.get<std::string>()) : Json();
}

Json Upgrade::getLocalDiskFree(const std::string& path) {
    try {
        Json ret = execUpgradeCommand({"df"});
        if (ret[0] != 0) {
            LOG_ERROR(Logger::getCommonLogger(),
                      text::format("Failed to execute command: '%s', result: %s.", "df", text::pyStr(ret).c_str()));
            return nullptr;
        }
        std::string bestMount;
        Json best;
        std::string pending;  // a device name alone on its line
        for (const auto& line : text::split(ret[1].get<std::string>(), "\n")) {
            std::vector<std::string> fields = text::split(line);
            if (!pending.empty()) {
                if (!fields.empty() && fields.size() <= 5 && line.rfind("/dev/", 0) != 0) {
                    fields.insert(fields.begin(), pending);
                    pending.clear();
                } else {
                    pending.clear();
                }
            }
            if (fields.empty()) continue;
            if (fields[0].rfind("/dev/", 0) != 0) continue;
            if (fields.size() == 1) {
                pending = fields[0];
                continue;
            }
            if (fields.size() < 6) continue;
            const std::string& mp = fields[5];
            bool holds = path == mp || (mp == "/" && !path.empty() && path[0] == '/') ||
                         (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
            if (holds && (best.is_null() || mp > bestMount)) {
                bestMount = mp;
                best = fields[3];
            }
        }
        return best;
    } catch (const std::exception&) {
        LOG_EXCEPTION(Logger::getCommonLogger(), "getLocalDiskFree failed.");
        return nullptr;
    }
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

void registerUpgradeClasses(ClassRegistry& registry) {
    registry.add<Linux::Upgrade>("lib.Linux.upgrade.Upgrade.Upgrade");
    registry.add<Linux::Upload>("lib.Linux.upgrade.Upload.Upload");
    registerAsyncUpgradeClasses(registry);
}
