/*
 * Carries out an update on Linux: unzipUpgradeFile brings the content of the ISO into upgradePath,
 * execUpgrade runs the installer found there, and execActive sends the restart command. The steps
 * share the engine's fields, so unpacking has to come before the installers. Command results are
 * arrays with the status first and the output or reason second; execUpgradeCommand reports success
 * as 0, execCmd as CommonMethods::OK. Installer failures are not returned but recorded through
 * setUpgradeError.
 */
#include "lib/Linux/upgrade/Upgrade.h"

#include <sys/stat.h>

#include <filesystem>

#include "lib/Linux/upgrade/AsyncUpgrade.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"

namespace Linux {

// The driver and the Olvu installer paths below are both built from installFile.
Upgrade::Upgrade() {
    installFile = "install.sh";
    osType = "Linux";
}

std::shared_ptr<::Upgrade> Upgrade::newWorker() const { return std::make_shared<Upgrade>(); }

const MethodTable& Upgrade::methods() const {
    // Static, so the table is built on the first call only; it adds getLocalDiskFree to what the
    // common class offers.
    static const MethodTable table =
        MethodTable::inherit(::Upgrade::methods()).call("getLocalDiskFree", &Upgrade::callLocalDiskFree, 1, 1);
    return table;
}

Json Upgrade::callLocalDiskFree(const CallArgs& args) {
    const Json& p = args.item(0);
    return p.is_string() ? getLocalDiskFree(p.get<std::string>()) : Json();
}

// Reads the df table line by line and keeps the available column of the best mount point seen so
// far. A failed command, an exception or no matching file system gives null.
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
                // df may put a long device name alone on its line and the numbers on the next.
                // "/dev/mapper/vg-root" followed by "10485760 524288 9961472 5% /" has five fields
                // in the second line; with the name put back in front there are six, as in a
                // normal row.
                if (!fields.empty() && fields.size() <= 5 && line.rfind("/dev/", 0) != 0) {
                    fields.insert(fields.begin(), pending);
                    pending.clear();
                } else {
                    pending.clear();
                }
            }
            if (fields.empty()) continue;
            // This drops the heading as well as tmpfs and other file systems without a device
            // below /dev/.
            if (fields[0].rfind("/dev/", 0) != 0) continue;
            if (fields.size() == 1) {
                pending = fields[0];
                continue;
            }
            if (fields.size() < 6) continue;
            const std::string& mp = fields[5];
            // The character after the prefix must be a slash, so "/opt" holds "/opt/a" but not
            // "/optical". The root needs its own case, because in "/opt/a" the character after "/"
            // is "o".
            bool holds = path == mp || (mp == "/" && !path.empty() && path[0] == '/') ||
                         (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
            // Mount points that hold the path are all prefixes of it, so the greater string is
            // also the longer one: "/" < "/var" < "/var/log". Of two equal mount points the first
            // listed stays.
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
    // A relative name is taken from the task's directory: "a.iso" becomes upgradePath/a.iso.
    if (!image.empty() && image[0] != '/') image = (std::filesystem::path(upgradePath) / image).string();
    std::string low = text::lower(image);
    if (low.size() < 4 || low.compare(low.size() - 4, 4, ".iso") != 0)
        return Json::array({CommonMethods::ERROR, "Upgrade file type is not support."});
    std::string mp = mountPath();
    std::error_code ec;
    if (!std::filesystem::exists(mp, ec)) {
        CommonMethods::makeDirs(mp, 0750);
    } else {
        // The result is ignored on purpose, as umount fails when nothing is mounted there, which
        // is the usual case.
        execUpgradeCommand({"umount", "--", mp});  // a mount left by an earlier run
    }
    // The "--" ends the options, so an image name or path that begins with a dash cannot be read
    // as one.
    Json r = execCmd(std::vector<std::string>{"mount", "-o", "loop", "--", image, mp}, "Mount upgrade file");
    if (r[0] != CommonMethods::OK) return r;
    // The "/." makes cp take the content of the mount, hidden files included, and not the mount
    // directory itself.
    r = execCmd(std::vector<std::string>{"cp", "-rf", "--", mp + "/.", upgradePath}, "Copy file");
    if (r[0] != CommonMethods::OK) {
        // The image never stays mounted in the task's directory, which the
        // task's clear-up walks and packs.
        execCmd(std::vector<std::string>{"umount", "--", mp}, "Unmount upgrade file");
        return r;
    }
    r = execCmd(std::vector<std::string>{"umount", "--", mp}, "Unmount upgrade file");
    if (r[0] != CommonMethods::OK) {
        // Busy: detach it, so that nothing below the task's directory stays mounted.
        execCmd(std::vector<std::string>{"umount", "-l", "--", mp}, "Detach upgrade file");
        // The failed unmount stays the result even if the detach works, so the caller sees an
        // error although the files are already copied.
        return r;
    }
    return Json::array({CommonMethods::OK, "Unzip upgrade file successfully."});
}

// Picks the installer by ImageType; a type that is neither Olvu nor driver goes to the component
// scripts. Standard exceptions end here as upgrade error 1, so stopWatch is reached after them
// too.
void Upgrade::execUpgrade() {
    try {
        const std::string type = field("ImageType");
        if (type == UpgradeStatus::UPGRADE_TYPE_Olvu) {
            execOlvuUpgrade();
        } else if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
            execDriverUpgrade();
        } else {
            execComponentScript();
        }
    } catch (const std::exception&) {
        LOG_EXCEPTION(Logger::getCommonLogger(), "Execute upgrade failed.");
        setUpgradeError(1, "Execute upgrade failed.");
    }
    stopWatch();
}

void Upgrade::execDriverUpgrade() {
    if (!std::filesystem::exists(logPath)) makeUpgradeDir(logPath);
    const std::string installer = (std::filesystem::path(upgradePath) / installFile).string();
    // The installer is made executable and run only when it is a file of
    // the package itself, never through a link.
    if (!installerInside(upgradePath, installer, 0550)) {
        setUpgradeError(1, text::format("%s not exist.", installer.c_str()));
        LOG_ERROR(Logger::getCommonLogger(), text::format("%s not exist.", installer.c_str()));
        return;
    }
    Json param = attrOr("Parameter");
    // Without a Parameter the installer is told to install "all".
    std::string what = param.is_null() ? "all" : text::pyStr(param);
    std::vector<std::string> cmd{installer, "install", what, "dir", logPath};
    Json r = execCmd(cmd, "Execute upgrade");
    Json cmdList = Json::array();
    for (const auto& a : cmd) cmdList.push_back(a);
    if (r[0] != CommonMethods::OK) {
        // The exit code is taken from the nested pair: a failure whose second item is [3, "text"]
        // gives 3, while a plain text reason gives 1.
        int code = r[1].is_array() && r[1][0].is_number_integer() ? r[1][0].get<int>() : 1;
        // A failed step must not be recorded with code 0.
        if (code == 0) code = 1;
        setUpgradeError(code, text::format("Execute upgrade failed, error code:%d.", code));
        LOG_ERROR(Logger::getCommonLogger(),
                  text::format("Failed to execute install script, command:{%s}, result:{%s}.",
                               text::pyStr(cmdList).c_str(), text::pyStr(r[1]).c_str()));
        return;
    }
    LOG_INFO(Logger::getCommonLogger(), "Install script output: " + text::pyStr(r[1]));
}

// Checks the package's Olvu.ini before it looks for the installer, so a wrong image is reported as
// 400 and a missing installer as 1. The status watch starts only after the installer command has
// succeeded; each earlier failure returns without it.
void Upgrade::execOlvuUpgrade() {
    const std::filesystem::path dir = std::filesystem::path(upgradePath) / OLVU_PKG_DIR;
    const std::string installer = (dir / installFile).string();
    Json check = IsOlvuUpgrade((dir / "config" / "Olvu.ini").string());
    if (check[0] != CommonMethods::OK) {
        setUpgradeError(400, "Image file is not Olvu.");
        LOG_ERROR(Logger::getCommonLogger(),
                  text::format("Execute upgrade failed, because of %s", text::pyStr(check[1]).c_str()));
        return;
    }
    if (!installerInside(upgradePath, installer)) {
        setUpgradeError(1, text::format("%s not exist.", installer.c_str()));
        LOG_ERROR(Logger::getCommonLogger(), text::format("%s not exist.", installer.c_str()));
        return;
    }
    Json r = execCmd(std::vector<std::string>{installer, "-u"}, "Execute upgrade", true);
    if (r[0] != CommonMethods::OK) {
        int code = r[1].is_array() && r[1][0].is_number_integer() ? r[1][0].get<int>() : 1;
        setUpgradeError(code, text::format("Execute upgrade failed, error code:%d.", code));
        return;
    }
    watchOlvuUpgradeStatus(installer);
}

Json Upgrade::execActive() {
    const Json method = attrOr("ActiveMethod");
    // A missing or non-text method becomes the empty string, and the last branch is meant to
    // refuse it with the original value in its message.
    const std::string m = method.is_string() ? method.get<std::string>() : "";
    std::vector<std::string> cmd;
    if (m == Command::m_OSRestart) {
        cmd = {"reboot"};
    } else if (m == Command::m_ServerRestart) {
        cmd = {"shutdown", "-r", "now"};
    } else if (m == Command::m_OlvuImmediately) {
        return Json::array({CommonMethods::OK, "Active command send successfully."});
    } else {
        return Json::array(
            {CommonMethods::ERROR, text::format("ActiveMethod:%s is not supported.", text::pyStr(method).c_str())});
    }
    // The list form of the command serves only the log messages.
    Json cmdList = Json::array();
    for (const auto& a : cmd) cmdList.push_back(a);
    Json r = execUpgradeCommand(cmd);
    if (r[0] != 0) {
        LOG_ERROR(Logger::getCommonLogger(), text::format("Active command:\"%s\" send failed, message:%s.",
                                                          text::pyStr(cmdList).c_str(), text::pyStr(r).c_str()));
        return Json::array({CommonMethods::ERROR, "Active command send failed."});
    }
    LOG_INFO(Logger::getCommonLogger(),
             text::format("Active command:\"%s\" send successfully.", text::pyStr(cmdList).c_str()));
    return Json::array({CommonMethods::OK, "Active command send successfully."});
}

}  // namespace Linux

// Covers the asynchronous models too, so a caller needs no separate call for them.
void registerUpgradeClasses(ClassRegistry& registry) {
    registry.add<Linux::Upgrade>("lib.Linux.upgrade.Upgrade.Upgrade");
    registry.add<Linux::Upload>("lib.Linux.upgrade.Upload.Upload");
    registerAsyncUpgradeClasses(registry);
}
