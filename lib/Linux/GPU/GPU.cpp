/*
 * Lists GPU functions, reads the driver of a single one and queries utilisation for the summary. A
 * call without arguments collects the items and then filters them; one with an argument reads that
 * item, which checkBdf must accept before driver facts are set. The summary hands its query
 * function to a cache, and results come back through setGPUSummaryInfo.
 */
#include "lib/Linux/GPU/GPU.h"

#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


std::string gpuTextOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

Json GPU::getAllInfo(const CallArgs& args) {
    if (args.size() > 0) return getDynamicInfo(args);
    getBdfInfo();
    screenBdf();
    return nullptr;
}

void GPU::screenBdf() {
    Json kept = Json::array();
    for (const auto& id : items()) {
        const std::string address = text::split(gpuTextOf(id), "_").back();
        // An item is dropped just on a positive match; one without a valid address or with an
        // unreadable device file stays.
        if (isPciAddress(address)) {
            auto device = getFileContent(HostPath::get(std::string(PCI_PATH) + address + "/device"));
            if (device && *device == EXCLUDED_DEVICE_ID) continue;
        }
        kept.push_back(id);
    }
    setItems(kept);
}

Json GPU::getDynamicInfo(const CallArgs& args) {
    if (checkBdf(args.item(0)) != true) return resourceNotExist();
    if (attrOr("RootBDF").is_null() || attrOr("BDF").is_null()) return resourceNotExist();
    Json driver = getDriverNameAndVersion();
    setAttr("DriverName", driver[0]);
    // A bound driver that reports no version leaves the earlier DriverVersion in place; no driver
    // at all clears it.
    if (driver[0].is_null() || !driver[1].is_null()) setAttr("DriverVersion", driver[1]);
    return nullptr;
}

Json GPUSummary::getAllInfo(const CallArgs& args) {
    return cache().readSummary(*this, args, &GPUSummary::getUtilizationInfo);
}

void GPUSummary::getUtilizationInfo(const std::string& bdf, const std::string& id) {
    Json ret = bdf.empty() ? Json::array({1, "The function has no address of its own."})
                           : execCommand({"nvidia-smi", "-q", "-d", "UTILIZATION", "-i", bdf});
    if (ret[0] != 0) {
        // The count is shared by all ids. The first two failures in a row keep the stored result,
        // the third and later ones store an empty one, and a success resets the count.
        const int n = errTimes() + 1;
        setErrTimes(n);
        if (n >= 3) setGPUSummaryInfo(id, emptyUtilization());
        LOG_DEBUG(libLog(), text::format("nvidia-smi can not get %s BDF info, reason: %s", bdf.c_str(),
                                         text::pyStr(ret[1]).c_str()));
        return;
    }
    setErrTimes(0);
    setGPUSummaryInfo(id, parseUtilization(gpuTextOf(ret[1])));
}

}  // namespace Linux
