// Network mode of the BMC link (veth, character device, USB, automatic) and
// the host-side link set-up, plus the HTTPS support query of RegInfo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace fs = std::filesystem;

namespace {


std::atomic<bool>& autoSelect() {
    static std::atomic<bool>* a = new std::atomic<bool>(false);
    return *a;
}

std::atomic<bool>& initialised() {
    static std::atomic<bool>* a = new std::atomic<bool>(false);
    return *a;
}

// The link set-up that the start could not make (the BMC refused or did not
// answer the mode frames): -1 none, 0 character device or USB, 1 veth.
std::atomic<int>& pendingSetup() {
    static std::atomic<int>* a = new std::atomic<int>(-1);
    return *a;
}

// The forward of the BMC's port is missing: the last set-up that tried to
// start it failed at the forward itself (the forwarding service is there and
// started none; without it the mode is not configurable at all). Set by
// setupService where it starts the forward, cleared where a set-up succeeds;
// a set-up that ends before the forward (the BMC refused or did not answer
// the mode frames) leaves it as it was, since the forward is no nearer.
std::atomic<bool>& forwardMissing() {
    static std::atomic<bool>* a = new std::atomic<bool>(false);
    return *a;
}

std::optional<std::string> configValue(const std::string& key) {
    try {
        auto v = CommonMethods::getConfigValue(Register::SECTION_NAME, key);
        if (v) return text::strip(*v);
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to read %s: %s", key.c_str(), e.what()));
    }
    return std::nullopt;
}

std::string regNetBoolText(std::optional<bool> b) { return b ? (*b ? "True" : "False") : "None"; }

constexpr const char* kIfcfgVethDir = "/etc/sysconfig/network-scripts";
constexpr const char* kIfcfgVethFile = "/etc/sysconfig/network-scripts/ifcfg-veth";
constexpr const char* kIfcfgVethFileBackup = "lib/Linux/config/ifcfg-veth";
constexpr const char* kFirewallScript = "script/config_firewall_rules.sh";

// Copies src to dst with the given mode. dst is replaced whole (a link at
// dst is replaced, not followed), so a failed copy leaves what was there.
bool copyWithMode(const std::string& src, const std::string& dst, mode_t mode, std::string* err) {
    std::optional<std::string> content;
    try {
        content = CommonFile::load(src);
    } catch (const std::exception&) {
    }
    if (!content) {
        *err = std::string("No such file: ") + src;
        return false;
    }
    try {
        CommonFile::replaceFile(dst, *content, mode, false);
    } catch (const std::exception& e) {
        *err = std::string("Failed to copy to ") + dst;
        return false;
    }
    return true;
}

}  // namespace

bool Register::isAutoMode() { return autoSelect().load(); }

bool Register::networkModeInitialised() { return initialised().load(); }

void Register::resetNetworkMode() {
    autoSelect() = false;
    initialised() = false;
    pendingSetup() = -1;
    forwardMissing() = false;
}

bool Register::networkSetupPending() { return pendingSetup().load() >= 0; }

// A configured character device or USB link, or an automatic choice still
// open whose last try took the character device.
bool Register::networkForwardPending() {
    return forwardMissing().load() && (pendingSetup().load() == 0 || autoSelect().load());
}

bool Register::retryNetworkSetup() {
    int pending = pendingSetup().load();
    if (pending < 0) return true;
    Json r = setupService(pending == 1, true, false, std::nullopt, true);
    if (r[0] != true) return false;
    pendingSetup() = -1;
    LOG_INFO(logger(), "Network set-up completed.");
    return true;
}

bool Register::setVethMode(bool isVeth) {
    std::string type = NetworkTypeVeth;
    if (!isVeth) type = configValue(OPTION_NETWORK_TYPE).value_or("");
    if (type == getNetworkType()) return false;
    setNetworkType(type);
    LOG_INFO(logger(), text::format("Current network type: %s", type.c_str()));
    return true;
}

Json Register::initNetworkMode() {
    initialised() = true;
    auto type = configValue(OPTION_NETWORK_TYPE);
    if (type && *type == NetworkTypeUSB) setNetworkType(NetworkTypeUSB);
    // Without a configured type or without the link driver: veth.
    if (!type || CommandManage::execCommand({"modinfo", "hostlink_drv"})[0] != 0) {
        setVethMode(true);
        setupForNetworkType(true);
        return Json::array({200, "OK"});
    }
    if (*type != NetworkTypeVeth && *type != NetworkTypeCdev && *type != NetworkTypeUSB && *type != NetworkTypeAuto)
        return Json::array({400, text::format("Unrecognized network type: %s.", type->c_str())});
    autoSelect() = *type == NetworkTypeAuto;
    pendingSetup() = -1;
    forwardMissing() = false;
    Json r = setupService(*type == NetworkTypeVeth, true, autoSelect().load(), std::nullopt, true);
    if (r[0] != true) {
        // The registration retries it: an automatic choice while it is
        // pending, a configured mode until the BMC takes it and its port
        // has a forward.
        if (!autoSelect().load()) pendingSetup() = *type == NetworkTypeVeth ? 1 : 0;
        return Json::array({400, r[1]});
    }
    return Json::array({200, "OK"});
}

Json Register::setNetworkMode(bool isVethMode, bool autoSelectMode) {
    const auto& v = productInfo::kMakerVendorIpmi;
    Frame q = {0x01, 0x07, 0xC0, 0x00, 0x93, v[0], v[1], v[2], 0x52};
    auto reply = CharDevice::sendCmd(ProductInfo::replaceVendorIpmiCmd(std::move(q), 5, 8));
    if (!reply) {
        LOG_INFO(logger(), "Timed out waiting for Vemo to respond, use old network type.");
        return Json::array({true, nullptr});
    }
    if (reply->size() < 6 || (*reply)[5] != 0) {
        const char* msg = "CDEV mode is not supported by Vemo";
        if (isVethMode) return Json::array({true, true});
        if (autoSelectMode) {
            LOG_INFO(logger(), text::format("%s: Olvu will change to VETH mode.", msg));
            return Json::array({true, true});
        }
        LOG_ERROR(logger(), text::format("%s: response is %s", msg, text::pyRepr(frameJson(reply)).c_str()));
        return Json::array({false, msg});
    }
    if (reply->size() < 10) {
        LOG_ERROR(logger(), text::format("%s: received invalid response", "Failed to query Vemo network type"));
        return Json::array({false, "Failed to query Vemo network type"});
    }
    std::vector<std::string> modes;
    if (autoSelectMode) modes = {"CDEV", "VETH"};
    else modes = {isVethMode ? "VETH" : "CDEV"};
    for (const auto& mode : modes) {
        LOG_INFO(logger(), text::format("Begin to set Vemo mode to %s.", mode.c_str()));
        Frame f = {0x01, 0x08, 0xC0, 0x00, 0x93, v[0], v[1], v[2], 0x51, static_cast<uint8_t>(mode == "VETH" ? 0 : 1)};
        auto r = CharDevice::sendCmd(ProductInfo::replaceVendorIpmiCmd(std::move(f), 5, 8));
        if (!r) {
            LOG_WARNING(logger(), "Timed out waiting for Vemo to switch network type");
            return Json::array({false, "Timed out waiting for Vemo to switch network type"});
        }
        // Byte 8 tells the outcome; a completion code other than 0 is a
        // refusal whatever follows it.
        if (r->size() >= 9 && (*r)[5] == 0 && (*r)[8] == 0) {
            LOG_INFO(logger(), text::format("Set Vemo network mode to %s successfully", mode.c_str()));
            return Json::array({true, mode == "VETH"});
        }
        if (r->size() == 6 && (*r)[5] == 0xD5) {
            const char* msg = "Failed to set Vemo network type, cdev channel is closed";
            LOG_ERROR(logger(), text::format("%s: error code %s.", msg, text::pyRepr(frameJson(r)).c_str()));
            return Json::array({false, msg});
        }
        std::string msg = text::format("Failed to set Vemo network type to %s", mode.c_str());
        LOG_ERROR(logger(), text::format("%s: error code %s.", msg.c_str(), text::pyRepr(frameJson(r)).c_str()));
    }
    std::string all;
    for (size_t i = 0; i < modes.size(); ++i) all += (i ? " or " : "") + modes[i];
    return Json::array({false, text::format("Failed to set Vemo network type to %s", all.c_str())});
}

Json Register::setupService(std::optional<bool> isVethMode, bool checkMode, bool autoSelectMode,
                            std::optional<bool> isStop, bool checkDriver) {
    LOG_INFO(logger(), text::format("current is VETH: %s, global type: %s, auto select: %s",
                                    regNetBoolText(isVethMode).c_str(), getNetworkType().c_str(),
                                    autoSelectMode ? "True" : "False"));
    if (!isVethMode) isVethMode = Register::isVethMode();
    if (checkMode && getNetworkType() != NetworkTypeUSB) {
        Json r = setNetworkMode(isVethMode.value_or(false), autoSelectMode);
        if (r[0] != true) return r;
        if (r[1].is_boolean()) isVethMode = r[1].get<bool>();
        setVethMode(isVethMode.value_or(false));
    }
    bool veth = isVethMode.value_or(false);
    bool stop = isStop.value_or(veth);
    std::optional<bool> sw;
    if (checkDriver) sw = !veth;
    Json result = BaseLibClass::setupNtkService(true, stop, std::to_string(BMCHttpPort()), sw);
    if (result.is_null()) {
        if (!stop) forwardMissing() = BaseLibClass::getNetworkServiceObj() != nullptr;
        return Json::array({false, "Network mode is not configurable"});
    }
    forwardMissing() = false;
    LOG_INFO(logger(), text::format("BMC port %d -> %s", BMCHttpPort(), text::pyStr(result).c_str()));
    setVethMode(veth);
    autoSelect() = false;
    if (checkDriver && isVethMode) setupForNetworkType(veth);
    if (result.is_string() && text::isDigits(result.get_ref<const std::string&>()) &&
        result.get_ref<const std::string&>().size() <= 5)
        setBMCHttpPortMapped(std::stoi(result.get<std::string>()));
    return Json::array({true, "OK"});
}

void Register::followBmcHttpPort(int oldPort) {
    // Only a forward that the link set-up started is moved.
    if (!networkModeInitialised() || networkSetupPending() || isAutoMode()) return;
    // A stop under way: the forward stays where it is, and the stop ends it
    // on the port it was made for.
    if (stopping()) {
        setBMCHttpPort(oldPort);
        return;
    }
    std::string port = std::to_string(BMCHttpPort());
    Json result = BaseLibClass::setupNtkService(true, false, port, std::nullopt);
    if (!result.is_string() || !text::isDigits(result.get_ref<const std::string&>()) ||
        result.get_ref<const std::string&>().size() > 5) {
        LOG_ERROR(logger(), text::format("Failed to forward the BMC port %s: %s", port.c_str(),
                                         text::pyStr(result).c_str()));
        // The forward stays on the old port: so does the port the stop ends
        // it on, and the next registration tries the move again.
        setBMCHttpPort(oldPort);
        return;
    }
    setBMCHttpPortMapped(std::stoi(result.get<std::string>()));
    BaseLibClass::setupNtkService(true, true, std::to_string(oldPort), std::nullopt);
    LOG_INFO(logger(), text::format("BMC port %s -> %s (was %d)", port.c_str(), text::pyStr(result).c_str(), oldPort));
}

void Register::setupForNetworkType(bool isVeth) {
    handleIfcfgVethFile(isVeth);
    setNetworkModeForConfigFile(isVeth);
    configFirewallRules(isVeth);
}

void Register::handleIfcfgVethFile(bool isVeth) {
    std::error_code ec;
    std::string dir = HostPath::get(kIfcfgVethDir);
    if (!fs::is_directory(dir, ec)) return;
    std::string sysFile = HostPath::get(kIfcfgVethFile);
    std::string own = CommonMethods::joinRoot(kIfcfgVethFileBackup);
    bool sysExists = fs::exists(fs::symlink_status(sysFile, ec));
    std::string err;
    if (isVeth && !sysExists) {
        if (!fs::exists(own, ec)) {
            LOG_ERROR(logger(), "ifcfg-veth file not found");
            return;
        }
        if (copyWithMode(own, sysFile, 0640, &err))
            LOG_INFO(logger(), "Copy ifcfg-veth file to /etc/sysconfig/network-scripts successfully.");
        else
            LOG_ERROR(logger(), text::format("Copy ifcfg-veth file failed: %s.", err.c_str()));
    } else if (!isVeth && sysExists) {
        if (!fs::exists(own, ec)) {
            fs::create_directories(fs::path(own).parent_path(), ec);
            if (copyWithMode(sysFile, own, 0440, &err))
                LOG_INFO(logger(), "Backup ifcfg-veth file to Olvu config directory successfully.");
            else
                LOG_ERROR(logger(), text::format("Backup ifcfg-veth file failed: %s.", err.c_str()));
        }
        if (fs::remove(sysFile, ec))
            LOG_INFO(logger(), "Remove ifcfg-veth file from system config directory successfully.");
        else
            LOG_ERROR(logger(), text::format("Remove ifcfg-veth file failed: %s.", ec.message().c_str()));
    }
}

void Register::setNetworkModeForConfigFile(bool isVeth) {
    auto type = configValue(OPTION_NETWORK_TYPE);
    if (!type || *type != NetworkTypeAuto) return;
    const char* mode = isVeth ? NetworkTypeVeth : NetworkTypeCdev;
    try {
        CommonMethods::setIniFieldValue(SECTION_NAME, OPTION_NETWORK_TYPE, mode);
        LOG_INFO(logger(), text::format("Set network mode: %s for Olvu.ini successfully.", mode));
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Set network mode: %s for Olvu.ini failed.", mode));
    }
}

void Register::configFirewallRules(bool isVeth) {
    if (!isVeth) return;
    std::string script = CommonMethods::joinRoot(kFirewallScript);
    std::error_code ec;
    if (!fs::exists(script, ec)) return;
    auto allowed = configValue("Olvu_support_config_rules");
    if (!allowed || text::lower(*allowed) != "true") return;
    Json r = CommandManage::execCommand({script});
    if (r[0] != 0) LOG_ERROR(logger(), "Failed to configure firewall rules.");
}

// ------------------------------------------------------------ RegInfo

std::string RegInfo::flagFilePath() { return CommonMethods::joinRoot("log/auto_select_https"); }

Json RegInfo::selectHTTPType(const std::string& flagFile) {
    std::error_code ec;
    if (!fs::exists(flagFile, ec)) {
        LOG_INFO(logger(), "Olvu can't select HTTPS protocol automatically.");
        return Json::array({200, "OK"});
    }
    const auto& v = productInfo::kMakerVendorIpmi;
    Frame q = {0x01, 0x14, 0xC0, 0x00, 0x93, v[0], v[1], v[2], 0x36, 0x88,
               0x00, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01, 0x00};
    auto reply = CharDevice::sendCmd(ProductInfo::replaceVendorIpmiCmd(std::move(q), 5, 8), true, 5, 0, false);
    // Without a valid answer the setting and the flag file stay as they are:
    // a lost reply must not switch the service to plain HTTP.
    if (!reply || reply->size() < 15 || (*reply)[5] != 0) {
        LOG_ERROR(logger(), text::format("BMC response is invalid or failed:[%s].", text::pyRepr(frameJson(reply)).c_str()));
        return Json::array({200, "OK"});
    }
    bool supported = (*reply)[9] == 0;
    const char* value = supported ? "true" : "false";
    if (supported) LOG_INFO(logger(), "BMC can support HTTPS.");
    else LOG_INFO(logger(), text::format("BMC response is invalid or failed:[%s].", text::pyRepr(frameJson(reply)).c_str()));
    try {
        CommonMethods::setIniFieldValue(Register::SECTION_NAME, Register::OPTION_HTTPS, value);
        LOG_INFO(logger(), text::format("Set Olvu_support_https to %s successfully.", value));
    } catch (const std::exception& e) {
        std::string msg = text::format("Failed to set Olvu_support_https to %s .", value);
        LOG_ERROR(logger(), msg + " " + e.what());
        return Json::array({400, msg});
    }
    if (fs::remove(flagFile, ec) || !fs::exists(flagFile, ec))
        LOG_INFO(logger(), text::format("Remove %s successfully.", flagFile.c_str()));
    else
        LOG_ERROR(logger(), text::format("Failed to delete %s.", flagFile.c_str()));
    return Json::array({200, "OK"});
}

Json RegInfo::startNetwork() {
    Json r = Register::initNetworkMode();
    if (r[0] != 200) {
        std::string msg = "Failed to setup network, " + text::pyStr(r[1]);
        // A set-up that the BMC refused or did not answer is no reason to
        // end the monitor: the registration runs and tries it again.
        if (!Register::networkSetupPending() && !Register::isAutoMode()) {
            LOG_ERROR(logger(), msg);
            return Json::array({400, msg});
        }
        LOG_ERROR(logger(), msg + ", the registration tries it again.");
    }
    return selectHTTPType(flagFilePath());
}

Json RegInfo::stopNetwork() {
    Register::stopNetworkService();
    return Json::array({200, "OK"});
}
