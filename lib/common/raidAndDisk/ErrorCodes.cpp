/*
 * Reads SAS PHY error counters through the disk library and answers them as JSON rows. A call
 * enters at getAllInfo, which resolves the controller id to the library's number and then either
 * lists the group names or reads the rows of one group. The static helpers only return their
 * results; getAllInfo stores them in items, which it empties first, so a failed call leaves an
 * empty list and not the rows of an earlier one.
 */
#include "lib/common/raidAndDisk/ErrorCodes.h"

#include <algorithm>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/StrUtil.h"

using namespace disklib;

namespace {

Json row(const PHY_ERR_COUNTER_S& r) {
    return Json{{"PhyId", r.ulPhyNumb},
                {"InvalidDwordCount", r.ulInvalidDwordCount},
                {"RunningDisparityErrorCount", r.ulRunningDisparityErrorCount},
                {"LossDwordSynchCount", r.ulLossDwordSynchCount},
                {"PhyResetProblemCount", r.ulPhyResetProblemCount}};
}

}  // namespace

ErrorCodes::ErrorCodes() : BaseLibClass(Bare{}) { setItems(Json::array()); }

const MethodTable& ErrorCodes::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &ErrorCodes::getAllInfo, 1, 2);
    return t;
}

std::optional<uint32_t> ErrorCodes::parseRaidInfo(const std::string& controllerId) {
    if (!StorageControllers::getDiskInitOK() || controllerId.find('_') == std::string::npos) return std::nullopt;
    auto raid = StorageControllers::registered();
    if (!raid) return std::nullopt;
    Json adId = raid->getAdIdByBdf(controllerId);
    // A controller the library does not know gives an empty answer.
    if (!adId.is_number_integer() || adId.get<long long>() < 0) return std::nullopt;
    return adId.get<uint32_t>();
}

Json ErrorCodes::getPhyErrorDeviceTypeList(uint32_t adId) {
    Json groups = Json::array({CurrentRaidName});
    auto lib = StorageControllers::diskLib();
    if (!lib) return groups;
    auto map = lib->libDiskGetExpanderMap(adId);
    // When the expander map cannot be read, the list still names the controller's own group.
    if (map.result != 0) return groups;
    // The count comes from the library as it is: no more groups than the
    // record holds expanders (a count of 0xFFFFFFFF would never end).
    const uint32_t count = std::min<uint32_t>(map.record.ex_cnt, DISK_AD_EX_MAX_NUM);
    // Names count from 1: an ex_cnt of 2 gives Raid_1, Expander_1 and Expander_2. getPhyError
    // takes these names back, so both must build them alike.
    for (uint32_t n = 1; n <= count; ++n) groups.push_back(text::format("%s_%u", ExpanderPrefix, n));
    return groups;
}

Json ErrorCodes::getPhyError(uint32_t adId, const std::string& group) {
    Json rows = Json::array();
    auto lib = StorageControllers::diskLib();
    if (group == CurrentRaidName) {
        if (!lib) return Json::array({CommonMethods::OK, rows});
        auto phys = lib->libDiskGetAdPhyErrorInfo(adId);
        // A failed read is not reported as an error: the answer stays OK with no rows.
        if (phys.result == 0) {
            const uint32_t n = std::min<uint32_t>(phys.record.ad_phys, DISK_AD_PHY_NUM);
            for (uint32_t i = 0; i < n; ++i) rows.push_back(row(phys.record.ad_phy_errs[i]));
        }
        return Json::array({CommonMethods::OK, rows});
    }
    const std::string prefix = std::string(ExpanderPrefix) + "_";
    const std::string number = text::startsWith(group, prefix) ? group.substr(prefix.size()) : "";
    // Nine digits at most keep std::stoul in range, since 999999999 fits a 32-bit unsigned long.
    if (!text::isDigits(number) || number.size() > 9) {
        return Json::array({CommonMethods::ERROR, "The resource is invalid."});
    }
    const unsigned long n = std::stoul(number);
    if (!lib) return Json::array({CommonMethods::OK, rows});
    auto map = lib->libDiskGetExpanderMap(adId);
    if (map.result != 0) return Json::array({CommonMethods::OK, rows});
    // Zero has to be refused here because n - 1 is used as an index below and would wrap around.
    if (n == 0 || n > map.record.ex_cnt) return resourceNotExist();
    // Counts beyond the records' capacity are never read past them.
    if (n > static_cast<unsigned long>(DISK_AD_EX_MAX_NUM)) return Json::array({CommonMethods::OK, rows});
    // The PHY count comes from the map and the counters from a second read, both under the
    // zero-based index: Expander_3 uses index 2.
    const uint32_t count = std::min<uint32_t>(map.record.ex_phyNumb[n - 1], DISK_EX_PER_MAX_NUM);
    auto phys = lib->libDiskGetExpanderPhyInfo(adId, static_cast<uint32_t>(n - 1));
    if (phys.result == 0)
        for (uint32_t i = 0; i < count; ++i) rows.push_back(row(phys.record.phy_errs[i]));
    return Json::array({CommonMethods::OK, rows});
}

Json ErrorCodes::getAllInfo(const CallArgs& args) {
    setItems(Json::array());
    const Json& ctrl = args.item(0);
    const Json& group = args.item(1);
    if (!ctrl.is_string()) return nullptr;
    auto adId = parseRaidInfo(ctrl.get<std::string>());
    if (!adId) return nullptr;
    if (group.is_null()) {
        setItems(getPhyErrorDeviceTypeList(*adId));
        return nullptr;
    }
    if (!group.is_string()) return Json::array({CommonMethods::ERROR, "The resource is invalid."});
    Json answer = getPhyError(*adId, group.get<std::string>());
    // Any code but OK goes back to the caller as it came, with items already empty; success
    // answers null.
    if (answer[0] != CommonMethods::OK) return answer;
    setItems(answer[1]);
    return nullptr;
}
