#pragma once
// Model "ErrorCodes": the SAS PHY error counters of a RAID controller
// ("Raid_1", its own PHYs) and of the expanders behind it ("Expander_<n>",
// n from 1), read through the disk library. Both reads are list reads: the
// group names of a controller, or the counter rows of one group. No state
// is kept between calls; the document holds only `items`.
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class ErrorCodes : public BaseLibClass {
public:
    static constexpr const char* CurrentRaidName = "Raid_1";
    static constexpr const char* ExpanderPrefix = "Expander";

    ErrorCodes();
    const MethodTable& methods() const override;

    // (controller id) -> the group names; (controller id, group) -> the rows.
    Json getAllInfo(const CallArgs& args);

    // The library controller id of a controller item: nothing without the
    // library, for an id without "_" or when no controller matches.
    static std::optional<uint32_t> parseRaidInfo(const std::string& controllerId);
    static Json getPhyErrorDeviceTypeList(uint32_t adId);
    // [code, rows]: rows on 200, else [code, message].
    static Json getPhyError(uint32_t adId, const std::string& group);
};
