/*
 * Answers the rebuild state and progress of one drive as two attributes. getAllInfo only insists
 * on an id and passes the call to getDynamicInfo, which follows one of two paths: ids starting
 * with "PCH_" go through rebuildInfoByDiskId, others are resolved by Drives and read from the disk
 * library. A null return can also come with both attributes still null, when no rebuild data was
 * obtained.
 */
#include "lib/common/raidAndDisk/RebuildState.h"

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/StrUtil.h"

RebuildState::RebuildState() {
    setAttr("RebuildState", nullptr);
    setAttr("RebuildProgress", nullptr);
}

const MethodTable& RebuildState::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &RebuildState::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &RebuildState::getDynamicInfo, 1, 1);
    return t;
}

Json RebuildState::getAllInfo(const CallArgs& args) {
    if (args.item(0).is_null()) return resourceNotExist();
    return getDynamicInfo(args);
}

Json RebuildState::getDynamicInfo(const CallArgs& args) {
    // Cleared before any check, so a failing call does not leave the values of the drive asked for
    // earlier.
    setAttr("RebuildState", nullptr);
    setAttr("RebuildProgress", nullptr);
    const Json invalid = Json::array({CommonMethods::ERROR, "The resource is invalid."});
    if (!args.item(0).is_string()) return resourceNotExist();
    std::string id = args.item(0).get<std::string>();
    // Must come before the checks below, which then work on the replaced id.
    if (id.find(StorageControllers::SoftwareRaidBDF) != std::string::npos) {
        auto pch = Drives::isValidDriveId(id) ? StorageControllers::getPCHDriveID(id) : std::nullopt;
        if (!pch) return resourceNotExist();
        id = *pch;
    }
    if (!Drives::isValidDriveId(id)) {
        // The part before the first underscore picks the error for a malformed id.
        const std::string type = id.substr(0, id.find('_'));
        return type == "PCH" ? resourceNotExist() : invalid;
    }
    if (text::startsWith(id, "PCH_")) {
        if (checkBdf(id, "PCH", true, true) != true) return resourceNotExist();
        Json info = rebuildInfoByDiskId(id);
        if (info.is_array() && info.size() == 2) {
            // The pair holds the progress first and the state second.
            setAttr("RebuildProgress", info[0]);
            setAttr("RebuildState", info[1]);
        }
        return nullptr;
    }
    Json parts = Drives::getAdDiskItemInfo(id);
    if (parts[0].is_null()) return invalid;
    Json found = Drives::getDiskByBdfAndSlot(parts[0], parts[1], parts[2]);
    // An answer without a leading integer counts as code 0, which is not OK, so it is handed back
    // unchanged.
    const int code = found.is_array() && !found.empty() && found[0].is_number_integer() ? found[0].get<int>() : 0;
    if (code == CommonMethods::IGNORE_ERROR) return nullptr;
    if (code != CommonMethods::OK) return found;
    auto lib = StorageControllers::diskLib();
    // A missing library and a failed read both end as an empty info and share one error.
    auto info = lib ? lib->libDiskGetPdInfo(found[1][0].get<uint32_t>(), found[1][1].get<uint32_t>()) : std::nullopt;
    if (!info) return Json::array({CommonMethods::IGNORE_ERROR, "Failed to get disk info."});
    setAttr("RebuildState", info->rebuild_state);
    setAttr("RebuildProgress", info->rebuild_progress);
    return nullptr;
}
