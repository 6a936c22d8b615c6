/*
 * Reads the battery of one RAID controller from the disk library into the object's attributes.
 * getDynamicInfo finds the controller by its item id, checks that a supported battery is present,
 * sets the changing values and keeps the whole record. getAllInfo runs that refresh first and then
 * fills in the fixed values from the kept record. The table of battery type names is shared by all
 * objects and guarded by a mutex.
 */
#include "lib/common/raidAndDisk/Battery.h"

#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/StrUtil.h"

using namespace disklib;

namespace {

std::mutex BbuTypeMapMutex;
std::optional<Json> BbuTypeMap;  // loaded once; retried while the file is missing

Json okPair() { return Json::array({CommonMethods::OK, "OK"}); }

bool isOk(const Json& pair) { return pair.is_array() && !pair.empty() && pair[0] == CommonMethods::OK; }

}  // namespace

Battery::Battery() {
    for (const char* name : {"ProductName", "Manufacturer", "DesignCapacity", "DesignVoltage", "CurrentCapacity",
                             "CurrentVoltage", "Temperature", "Current", "ChargeCycleCounts", "State"}) {
        setAttr(name, Json(nullptr));
    }
}

const MethodTable& Battery::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Battery::getAllInfo, 1, 1)
                                     .read("getDynamicInfo", &Battery::getDynamicInfo, 1, 1);
    return t;
}

void Battery::resetForTest() {
    std::lock_guard<std::mutex> g(BbuTypeMapMutex);
    BbuTypeMap.reset();
}

std::string Battery::batteryTypeName(int type) {
    // The lock is held during the load too, so two threads do not read the file at once. A failed
    // load leaves the map empty, and the next call tries again.
    std::lock_guard<std::mutex> g(BbuTypeMapMutex);
    if (!BbuTypeMap) {
        try {
            auto table = JsonFile::load(CommonMethods::joinRoot(TYPE_TABLE));
            if (table && table->is_object()) BbuTypeMap = *table;
        } catch (const std::exception& e) {
            LOG_ERROR(Logger::getCommonLogger(), text::format("Failed to load %s: %s", TYPE_TABLE, e.what()));
        }
    }
    if (BbuTypeMap) {
        // The table's keys are decimal texts: type 3 is looked up as "3". An entry that is not a
        // text counts as unknown.
        auto it = BbuTypeMap->find(std::to_string(type));
        if (it != BbuTypeMap->end() && it->is_string()) return it->get<std::string>();
    }
    return "UNKNOWN BBU TYPE";
}

Json Battery::getDynamicInfo(const CallArgs& args) {
    const Json& item = args.item(0);
    if (!item.is_string() || checkBdf(item) != true) return resourceNotExist();
    if (attrOr("VendorID") == "0x1000" && attrOr("DeviceID") == "0x00b2") return okPair();
    // From here on, a state in which the library cannot be asked answers OK without a reading, and
    // the attributes keep the values they had.
    if (!StorageControllers::getDiskInitOK()) return okPair();
    auto raid = StorageControllers::registered();
    auto lib = StorageControllers::diskLib();
    if (!raid || !lib) return okPair();
    Json adId = raid->getAdIdByBdf(item.get<std::string>());
    // The sign is tested before the conversion below, because a negative id would turn into a
    // large unsigned number.
    if (!adId.is_number_integer() || adId.get<long long>() < 0) return okPair();
    const uint32_t ad = adId.get<uint32_t>();
    auto info = lib->libDiskGetAdInfo(ad);
    if (info.result < 0) return okPair();
    if (info.record.bbu_present == 0) return resourceNotExist();
    // The ids are compared as text, padded to four hex digits: 0x5d becomes 0x005d.
    if (!StorageControllers::isBbuSupported(text::format("0x%04x", info.record.vendor_id),
                                            text::format("0x%04x", info.record.dev_id),
                                            text::format("0x%04x", info.record.sub_vendor_id),
                                            text::format("0x%04x", info.record.sub_dev_id))) {
        return Json::array({CommonMethods::NOT_EXIST, "Battery is not present."});
    }
    auto battery = lib->libDiskGetBatteryInfo(ad);
    if (!battery) return Json::array({CommonMethods::ERROR, text::format("Failed to get ad %u battery info.", ad)});
    // Kept only after a successful read; getAllInfo takes the fixed values from here.
    record_ = battery;
    setAttr("CurrentCapacity", battery->battery_remaining_capacity);
    setAttr("CurrentVoltage", battery->battery_voltage);
    setAttr("Temperature", battery->battery_temperature);
    setAttr("Current", battery->battery_current);
    setAttr("ChargeCycleCounts", battery->battery_charge_cycle_count);
    setAttr("State", battery->battery_fwstatus);
    return okPair();
}

Json Battery::getAllInfo(const CallArgs& args) {
    if (!StorageControllers::getAdvancedSupport()) return nullptr;
    Json refresh = getDynamicInfo(args);
    // A failed refresh is passed on as its code and message, while a complete read answers null.
    if (!isOk(refresh)) return refresh;
    // The refresh can answer OK without having read a battery. If no earlier read left a record
    // either, there is nothing to take the fixed values from, and the OK pair is returned.
    if (!record_) return refresh;
    const auto& r = *record_;
    setAttr("Model", batteryTypeName(r.battery_type));
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    setAttr("ProductName", text(decodeText(r.battery_devicename)));
    setAttr("Manufacturer", text(decodeText(r.battery_manufacturer)));
    setAttr("SerialNumber", r.battery_serial_number);
    setAttr("DesignCapacity", r.battery_design_capacity);
    setAttr("DesignVoltage", r.battery_design_voltage);
    return nullptr;
}
