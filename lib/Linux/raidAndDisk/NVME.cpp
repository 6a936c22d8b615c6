/*
 * Collects the data of NVMe drives, either as a list of all or for one drive by id. A read of one
 * drive runs in a fixed order: locate the PCI function, take link facts from lspci, find the
 * device name in sysfs, ask the vendor's tool or smartctl, and fill the gaps from sysfs. The slot
 * label and the model-based size come last because they need the serial number and model. Results
 * are stored as attributes of the object, and null in an identity attribute means "not read yet",
 * which several steps test before reading.
 */
#include "lib/Linux/raidAndDisk/NVME.h"

#include "lib/common/cdev/Register.h"
#include "lib/common/eventSubscribe/VemoAlert.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

const MethodTable& NVME::methods() const {
    // Built on the first call and shared by all objects; it has to be static because a reference
    // to it is returned.
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &NVME::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &NVME::getDynamicInfo, 1, 1);
    return t;
}

Json NVME::getAllInfo(const CallArgs& args) {
    // With an argument this is a read of one drive, and the refreshes below are not run. Without
    // one the ids found are left in items() and the return value is null.
    if (args.size() > 0) return getDynamicInfo(args);
    getBdfInfoByIDs();
    if (items().empty()) return nullptr;
    updateToolFlag();
    refreshIntelNvmeDict();
    return nullptr;
}

// Puts the identity back to "not read yet". getDynamicInfo reads driver, firmware, serial and
// model from sysfs only while they are null, so without this a drive put in place of another would
// keep the old one's values.
void NVME::resetIdentity() {
    for (const char* k : {"DriverName", "DriverVersion", "FirmwareVersion", "Name", "Model", "SerialNumber",
                          "PredFailCount", "OtherErrorCount", "CapacityBytes"})
        setAttr(k, nullptr);
}

void NVME::setLinkFacts(const std::string& bdf) {
    Json shortBdf = subBDF(bdf);
    if (!shortBdf.is_string()) return;
    const std::string sb = shortBdf.get<std::string>();
    Json ret = execCommand({"lspci", "-s", sb, "-vvv"});
    // A failed lspci leaves empty text, and the speeds below are then worked out from that, so
    // they do not simply keep the values of an earlier read.
    std::string out = ret[0] == 0 && ret[1].is_string() ? ret[1].get<std::string>() : std::string();
    // Several functions in the answer: from the full address on.
    size_t first = out.find(sb);
    if (first != std::string::npos && out.find(sb, first + 1) != std::string::npos) {
        auto full = out.find(bdf);
        if (full != std::string::npos) out = out.substr(full);
    }
    Json d = descriptionFrom(out, sb);
    // Unlike the speeds, the description keeps its earlier value when the output yields none.
    if (!d.is_null()) setAttr("Description", d);
    setAttr("CapableSpeedGbs", handleSpeed(out, "LnkCap:"));
    setAttr("NegotiatedSpeedGbs", handleSpeed(out, "LnkSta:"));
    setAttr("Protocol", "NVME");
    setAttr("MediaType", "SSD");
}

Json NVME::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    // The PCI address is looked up again only when none is known or the recheck asks for it. The
    // identity is cleared before the lookup, so it is gone even if the port is no longer found.
    if (attrOr("RootBDF").is_null() || recheckBDF()) {
        resetIdentity();
        if (!checkPortId(id)) return resourceNotExist();
    }
    const std::string dir = bdfPath();
    if (dir.empty() || !attrOr("BDF").is_string()) return resourceNotExist();
    setAttr("Manufacturer", getManufacturerInfo(attrOr("VendorID")));
    setLinkFacts(attrOr("BDF").get<std::string>());
    // No driver is bound, so there is no device node to ask. The manufacturer and link facts set
    // above remain, but the identity is dropped and read afresh once a driver appears.
    if (!pathExists(dir + "/driver")) {
        resetIdentity();
        return nullptr;
    }
    if (attrOr("DriverName").is_null()) {
        setDriverName(dir);
        setAttr("DriverVersion", readHostFile(dir + "/driver/module/version"));
    }
    std::string node = dir + "/nvme";
    // The device name is the first entry of the "nvme" directory or, where that does not exist, of
    // "misc". The same directory serves again below for the firmware, serial and model files.
    if (!pathExists(node)) node = dir + "/misc";
    if (auto names = listDir(node); names && !names->empty()) setAttr("Name", names->front());
    Json name = attrOr("Name");
    if (!name.is_string()) return nullptr;
    // smartctl is the fallback for a missing vendor tool, not for a failed one: readToolData
    // returns true as soon as the tool is present, whatever its commands answer.
    if (!readToolData() && getSmarctltFlag()) getInfoBySmartctl(name.get<std::string>());
    const std::string nodeDir = node + "/" + name.get<std::string>() + "/";
    for (const auto& [attr, file] : {std::pair{"FirmwareVersion", "firmware_rev"}, std::pair{"SerialNumber", "serial"},
                                     std::pair{"Model", "model"}}) {
        // Values from the tool take precedence; sysfs fills only what is still null.
        if (!attrOr(attr).is_null()) continue;
        Json v = readHostFile(nodeDir + file);
        if (v.is_string()) setAttr(attr, text::strip(v.get<std::string>()));
    }
    // Has to follow the loop above, since the label is looked up by serial number. It is asked for
    // again on each read while it is null.
    if (attrOr("DeviceSilkScreen").is_null()) setSilkScreen();
    Json size = getNvmeSizeByModel(attrOr("Model"), attrOr("VendorID"), BRAND_PCI_VENDOR_ID);
    // A size known for the model replaces the capacity that the tool reported.
    if (!size.is_null()) setAttr("CapacityBytes", size);
    return nullptr;
}

// Picks the tool by PCI vendor. Identity is read on every call, SMART values only when smartDue()
// says so. They are cleared before the command runs, so a failed command leaves none instead of
// old ones.
bool NVME::readToolData() {
    const Json vendor = attrOr("VendorID");
    const Json name = attrOr("Name");
    if (!name.is_string()) return false;
    const std::string n = name.get<std::string>();
    if (vendor == BRAND_PCI_VENDOR_ID) {
        if (!isToolPresent("ssdctl")) return false;
        getTavrinBaseInfo(n);
        if (smartDue()) {
            clearSmart();
            Json ret = execToolCommand({"ssdctl", "info", "-d", n, "-s"});
            if (ret[0] == 0 && ret[1].is_string()) setSmartFrom(ret[1].get<std::string>(), SSDCTL);
        }
        return true;
    }
    if (vendor == INTEL_PCI_VENDOR_ID) {
        if (!isToolPresent("isdct")) return false;
        Json serial = intelSerialOf(n);
        // Stored even when it is null; getDynamicInfo then takes the serial number from sysfs.
        setAttr("SerialNumber", serial);
        getIntelBaseInfo(serial);
        if (smartDue()) {
            // A drive the tool no longer lists has no SMART values: the old
            // ones go even when there is nothing to read them with.
            clearSmart();
            if (serial.is_string()) {
                Json ret = execToolCommand(
                    {"isdct", "show", "-intelssd", serial.get<std::string>(), "-nvmelog", "SmartHealthInfo"});
                if (ret[0] == 0 && ret[1].is_string()) setSmartFrom(ret[1].get<std::string>(), ISDCT);
            }
        }
        return true;
    }
    // For other vendors the tool supplies SMART values only; their identity comes from the sysfs
    // files.
    if (!isToolPresent("nvme")) return false;
    if (smartDue()) {
        clearSmart();
        Json ret = execToolCommand({"nvme", "smart-log", "/dev/" + n});
        if (ret[0] == 0 && ret[1].is_string()) setSmartFrom(ret[1].get<std::string>(), NVME_CLI);
    }
    return true;
}

void NVME::getTavrinBaseInfo(const std::string& name) {
    Json ret = execToolCommand({"ssdctl", "capacity", "-d", name});
    if (ret[0] == 0 && ret[1].is_string()) {
        std::optional<std::string> line;
        // The outer loop runs over the keys, so a "maximum capacity" line wins even if a "Max
        // capacity" line stands before it.
        for (const char* key : {"maximum capacity", "Max capacity"}) {
            for (const auto& l : text::splitLines(ret[1].get<std::string>()))
                if (text::contains(l, key)) {
                    line = l;
                    break;
                }
            if (line) break;
        }
        if (line) {
            // "maximum capacity : 3.2 TB (3200000000000 Byte)" is cut after the last "(", loses
            // "Byte)" and leaves 3200000000000. A line without brackets still holds its key words,
            // fails the digit test and leaves the capacity as it was.
            auto pos = line->rfind('(');
            std::string rest = text::strip(text::replaceAll(line->substr(pos == std::string::npos ? 0 : pos + 1),
                                                            "Byte)", ""));
            if (text::isDigits(rest)) setAttr("CapacityBytes", *text::parseDigits(rest));
        }
    }
    ret = execToolCommand({"ssdctl", "info", "-d", name},
                          {"grep", "-E", "device status|serial number|model number|firmware version"});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    const std::string out = ret[1].get<std::string>();
    for (const auto& [attr, key] : {std::pair{"Status", "device status"}, std::pair{"SerialNumber", "serial number"},
                                    std::pair{"Model", "model number"}, std::pair{"FirmwareVersion", "firmware version"}}) {
        auto v = valueAfterColon(out, key);
        // A field missing from a successful answer becomes null, which lets sysfs supply the
        // serial, model and firmware. A failed command has returned above and changes none of
        // them.
        setAttr(attr, v ? Json(*v) : Json(nullptr));
    }
}

void NVME::getIntelBaseInfo(const Json& serial) {
    if (!serial.is_string()) return;
    Json ret = execToolCommand({"isdct", "show", "-a", "-intelssd", serial.get<std::string>()},
                               {"grep", "-E", "PhysicalSize|DeviceStatus|SerialNumber|ModelNumber|Firmware"});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    const std::string out = ret[1].get<std::string>();
    // Health is taken on every read, so a drive that turns bad is reported.
    if (auto v = valueAfterColon(out, "DeviceStatus")) setStatusFromWord(*v);
    for (const auto& [attr, key] : {std::pair{"SerialNumber", "SerialNumber"}, std::pair{"Model", "ModelNumber"},
                                    std::pair{"FirmwareVersion", "Firmware"}}) {
        auto v = valueAfterColon(out, key);
        setAttr(attr, v ? Json(*v) : Json(nullptr));
    }
    // The size by model is used only when the PhysicalSize field is absent; a field that is
    // present but not numeric leaves the capacity alone. The model must be set by the loop above
    // before this step.
    if (auto size = valueAfterColon(out, "PhysicalSize")) {
        if (text::isDigits(*size)) setAttr("CapacityBytes", *text::parseDigits(*size));
    } else if (attrOr("Model").is_string()) {
        setAttr("CapacityBytes", intelSizeByModel(attrOr("Model").get<std::string>()));
    }
}

void NVME::getInfoBySmartctl(const std::string& name) {
    // Not gated by smartDue(): this path clears and reads the values on every call, and a failed
    // command leaves them cleared.
    clearSmart();
    Json ret = execCommand({"smartctl", "-a", "/dev/" + name});
    if (ret[0] != 0 || !ret[1].is_string()) {
        LOG_DEBUG(libLog(), text::format("smartctl of %s failed: %s", name.c_str(), ret.dump().c_str()));
        return;
    }
    const std::string out = ret[1].get<std::string>();
    setSmartFrom(out, SMARTCTL);
    Json warn = attrOr("CriticalWarning");
    // A critical warning outranks the overall verdict, so a drive that reports one gets
    // WARNING_STATUS even if its self-assessment says "PASSED". With no warning and no verdict
    // line, Status keeps its value.
    if (warn != 0) {
        setAttr("Status", WARNING_STATUS);
    } else if (auto v = valueAfterColon(out, "SMART overall-health self-assessment test result")) {
        setAttr("Status", text::lower(*v) == "passed" ? HEALTHY_STATUS : WARNING_STATUS);
    }
}

// Reads the drive collection, then requests one document for each string value in its member
// objects. A failed collection gives an empty map, while a failed or incomplete drive document
// costs only that drive. If two documents carry the same serial number, the later one's Id stays.
std::map<std::string, std::string> NVME::getNVMeInfoByVemo() {
    std::map<std::string, std::string> out;
    Json coll;
    try {
        coll = VemoAlert::getVemoData("/redfish/v1/Chassis/1/Drives");
    } catch (const std::exception&) {
        return out;
    }
    if (!coll.is_object() || !coll.contains("Members") || !coll["Members"].is_array()) return out;
    for (const auto& member : coll["Members"]) {
        if (!member.is_object()) continue;
        for (const auto& [k, url] : member.items()) {
            if (!url.is_string()) continue;
            Json doc;
            try {
                doc = VemoAlert::getVemoData(url.get<std::string>());
            } catch (const std::exception&) {
                continue;
            }
            Json idv = doc.is_object() ? doc.value("Id", Json()) : Json();
            Json sn = doc.is_object() ? doc.value("SerialNumber", Json()) : Json();
            if (!idv.is_string() || !sn.is_string() || idv.get<std::string>().empty() || sn.get<std::string>().empty()) {
                LOG_DEBUG(libLog(), text::format("Drive %s has no Id or serial number.", url.get<std::string>().c_str()));
                continue;
            }
            out[sn.get<std::string>()] = idv.get<std::string>();
        }
    }
    return out;
}

void NVME::setSilkScreen() {
    Json serial = attrOr("SerialNumber");
    if (!serial.is_string()) return;
    Json reg = RegInfo::getRegInfo();
    auto nonEmpty = [&reg](const char* k) {
        return reg.is_object() && reg.contains(k) && reg[k].is_string() && !reg[k].get<std::string>().empty();
    };
    // Without both an address and a port in the registration data the function leaves before any
    // request is made, and the label keeps its value.
    if (!nonEmpty("VemoIpStr") || !nonEmpty("VemoPortStr")) return;
    auto labels = getNVMeInfoByVemo();
    auto it = labels.find(serial.get<std::string>());
    setAttr("DeviceSilkScreen", it == labels.end() ? Json(nullptr) : Json(it->second));
}

}  // namespace Linux
