/*
 * Base model of a memory resource together with the flow of an isolation request. The constructor
 * registers the attributes without values, and the two read methods here answer null. postRequest
 * checks OS support, then the request data, then the address, and only then calls doMemIsolate,
 * which hands the address to softOffLine. Each step answers a pair whose first element is 0 on
 * success. A counter shared by the whole process, guarded by one mutex, tells how many isolations
 * are in progress.
 */
#include "lib/common/memory/Memory.h"

#include <exception>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

Memory::Memory() {
    for (const char* name : {"Id", "Name", "Description", "MemoryType", "MemoryDeviceType", "BaseModuleType",
                             "MemoryMedia", "CapacityMiB", "DataWidthBits", "BusWidthBits", "Manufacturer",
                             "SerialNumber", "PartNumber", "AllowedSpeedsMHz"})
        setAttr(name, Json(nullptr));
    // Starts as an empty array, unlike its null neighbours, so a reader can iterate it before any
    // value is set.
    setAttr("FirmwareRevision", Json::array());
    for (const char* name :
         {"FirmwareApiVersion", "FunctionClasses", "VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID",
          "MaxTDPMilliWatts", "SpareDeviceCount", "RankCount", "DeviceLocator", "ErrorCorrection",
          "OperatingSpeedMhz", "VolatileRegionSizeLimitMiB", "VolatileRegionSizeMaxMiB",
          "PersistentRegionSizeLimitMiB", "PersistentRegionSizeMaxMiB", "PersistentRegionNumberLimit", "Regions",
          "OperatingMemoryModes", "IsSpareDeviceEnabled", "IsRankSpareEnabled", "AllocationIncrementMiB",
          "AllocationAlignmentMiB", "ModuleManufacturerID", "ModuleProductID",
          "MemorySubsystemControllerManufacturerID", "MemorySubsystemControllerProductID"})
        setAttr(name, Json(nullptr));
    setAttr("MemoryLocation", Json{{"Socket", nullptr}, {"Controller", nullptr}, {"Channel", nullptr},
                                   {"Slot", nullptr}});
    setAttr("Status", Json{{"State", nullptr}, {"Health", nullptr}});
}

const MethodTable& Memory::methods() const {
    // Built once, on the first call, and shared by all instances, so it must not depend on the
    // state of one object.
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Memory::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Memory::getDynamicInfo, 0, 1)
                                     .request("postRequest", &Memory::postRequest, 0, 0);
    return t;
}

Json Memory::getAllInfo(const CallArgs&) { return nullptr; }

Json Memory::getDynamicInfo(const CallArgs&) { return nullptr; }

Json Memory::checkOSSupport() { return pair(1, "The system does not support memory isolation."); }

Json Memory::softOffLine(uint64_t) { return pair(1, "Failed to soft offline memory."); }

std::mutex& Memory::reqMutex() {
    static std::mutex m;
    return m;
}

// Hands out a bare reference without locking: callers must hold reqMutex for as long as they use
// it.
int& Memory::reqCnt() {
    static int n = 0;
    return n;
}

int Memory::getReqCnt() {
    std::lock_guard<std::mutex> g(reqMutex());
    return reqCnt();
}

void Memory::increaseReqCnt() {
    std::lock_guard<std::mutex> g(reqMutex());
    ++reqCnt();
}

void Memory::decreaseReqCnt() {
    std::lock_guard<std::mutex> g(reqMutex());
    // Stops at zero, so a surplus decrease cannot make the count negative.
    if (reqCnt() > 0) --reqCnt();
}

Json Memory::checkPostInfo(const Json& values) {
    const Json& address = values.is_object() && values.contains(MEMORY_ADDRESS) ? values[MEMORY_ADDRESS] : Json();
    // Signed and unsigned integers are distinct JSON types, so both are tested: 4096 passes in
    // either form, while -1, 1.5, "4096" and null are refused.
    const bool ok = address.is_number_unsigned() || (address.is_number_integer() && address.get<long long>() >= 0);
    if (!ok)
        return pair(1, text::format("Parameter %s is incorrect, it must be a positive numeric integer.",
                                    MEMORY_ADDRESS));
    return pair(0, "Pass info check.");
}

// Needs values that passed checkPostInfo: the conversion to uint64_t would turn -1 into a huge
// address.
Json Memory::doMemIsolate(const Json& values) { return softOffLine(values[MEMORY_ADDRESS].get<uint64_t>()); }

Json Memory::postRequest(const CallArgs& args) {
    const Json& data = args.data;
    try {
        Json support = checkOSSupport();
        // With this class's own checkOSSupport, each request ends here.
        if (support[0] != 0) return pair(400, pair(OSNotSupport, support[1]));
        if (data.is_null()) return pair(400, pair(requestDataEmpty, "The request data cannot be empty."));
        LOG_INFO(libLog(), text::format("Post request data is %s.", text::pyRepr(data).c_str()));
        // The address starts as null, which checkPostInfo refuses, so one that was never filled in
        // cannot reach doMemIsolate.
        Json values = Json{{MEMORY_ADDRESS, nullptr}};
        Json taken = CommonMethods::getDictFromRequestData(data, &values, std::vector<std::string>{MEMORY_ADDRESS});
        if (taken[0] != 0) return pair(400, pair(requestDataError, taken[1]));
        Json checked = checkPostInfo(values);
        if (checked[0] != 0) return pair(400, pair(requestDataError, checked[1]));
        // Counted only after all checks, so refused requests never show in getReqCnt.
        increaseReqCnt();
        Json result;
        try {
            result = doMemIsolate(values);
        } catch (...) {
            // The count must drop on a throw too, or getReqCnt would report a running isolation
            // forever; the rethrow lets the outer handler build the answer.
            decreaseReqCnt();
            throw;
        }
        decreaseReqCnt();
        LOG_INFO(libLog(), text::format("Memory isolate result: %s", text::pyStr(result).c_str()));
        if (result.is_array() && !result.empty() && result[0] == 0) return pair(200, "Isolate memory successfully.");
        return result;
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the caller gets a general message.
        LOG_EXCEPTION(libLog(), text::format("Failed to isolate memory, request data is %s, reason is %s",
                                             text::pyRepr(data).c_str(), e.what()));
        return pair(400, pair(400, "Failed to isolate memory."));
    }
}
