/*
 * Provides the defaults and method table of the host usage model, and a boolean setting with its
 * file and entity tag. Reads of the setting go through enableLogicalCPU, which loads the file on
 * first use and then answers from memory. A change runs through patchRequest: check the body and
 * the tag, write the file, then update memory. ConfigLock serialises whole changes, while the
 * other mutex guards the loaded values; where both are needed, ConfigLock is taken first.
 */
#include "lib/common/OSInfo/Summary.h"

#include <cmath>
#include <exception>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {


struct CfgState {
    std::mutex mutex;        // the loaded values
    // Writes of the file, and a PATCH from its tag check to its write, so
    // that of two requests carrying the same tag only one changes the value.
    std::mutex ConfigLock;
    // Both values are set together by a load or a change and cleared together by resetForTest.
    // Empty means that the file has to be read first.
    std::optional<bool> enable;
    std::optional<Json> stored;
};
CfgState& cfg() {
    static CfgState s;
    return s;
}

Json defaultCfg() { return Json{{SummaryCfg::KEY, false}}; }

}  // namespace

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

Summary::Summary() {
    for (const char* name : {"TotalPhysicalMemoryGiB", "TotalSystemMemoryGiB", "UsedSystemMemoryGiB", "MemUsage",
                             "SystemMemoryBuffersGiB", "SystemMemoryCachedGiB", "TotalCPUUsage"})
        setAttr(name, Json(nullptr));
    setAttr("List", Json::array());
    for (const char* name : {"SwapCapacityGiB", "UsedSwapCapacityGiB", "SwapUsage"}) setAttr(name, Json(nullptr));
    setAttr("Storage", Json::array());
    setAttr("HDDPchMaxTempCelsius", Json(nullptr));
    setAttr("SSDPchMaxTempCelsius", Json(nullptr));
    setAttr("OlvuCPUUsage", Json::array());
}

const MethodTable& Summary::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Summary::getAllInfo, 0, 0)
                                     .read("getDynamicInfo", &Summary::getDynamicInfo, 0, 0)
                                     .read("getMemoryInfo", &Summary::getMemoryInfo, 0, 0)
                                     .read("getCPUInfo", &Summary::getCPUInfo, 0, 0)
                                     .read("getStorageInfo", &Summary::getStorageInfo, 0, 0);
    return t;
}

Json Summary::getAllInfo(const CallArgs& args) {
    // getDynamicInfo is virtual, so a derived class's collection runs here before the temperatures
    // are added.
    getDynamicInfo(args);
    setAttr("HDDPchMaxTempCelsius", HDDPchMaxTemp());
    setAttr("SSDPchMaxTempCelsius", SSDPchMaxTemp());
    return nullptr;
}

Json Summary::getDynamicInfo(const CallArgs&) { return nullptr; }
Json Summary::getMemoryInfo(const CallArgs&) { return nullptr; }
Json Summary::getCPUInfo(const CallArgs&) { return nullptr; }
Json Summary::getStorageInfo(const CallArgs&) { return nullptr; }

// The chipset-drive pass of the storage domain keeps the values.
Json Summary::HDDPchMaxTemp() { return Drives::HDDPchMaxTemp(); }

Json Summary::SSDPchMaxTemp() { return Drives::SSDPchMaxTemp(); }

Json Summary::kibToGib(const Json& kib) {
    // A figure that is not a number stays null instead of turning into 0.
    if (!kib.is_number()) return nullptr;
    // 1048576 is 1024 * 1024, the KiB in one GiB: 1572864 KiB gives 1.5.
    return float_round(kib.get<double>() / 1048576.0);
}

// ---------------------------------------------------------------------------
// SummaryCfg
// ---------------------------------------------------------------------------

SummaryCfg::SummaryCfg() : BaseLibClass(Bare{}) {
    setAttr("ETag", Json(nullptr));
    setAttr(KEY, Json(nullptr));
}

const MethodTable& SummaryCfg::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &SummaryCfg::getAllInfo, 0, 0)
                                     .request("patchRequest", &SummaryCfg::patchRequest, 0, 1);
    return t;
}

void SummaryCfg::loadSummaryCfg() {
    auto& s = cfg();
    std::lock_guard<std::mutex> g(s.mutex);
    // The lock is held from this test through the file read, so threads that arrive together load
    // the file once.
    if (s.enable && s.stored) return;
    Json loaded = defaultCfg();
    try {
        auto file = JsonFile::load(CommonMethods::joinRoot(CFG_FILE));
        // A load that gives nothing, or something other than an object, leaves the default of
        // false in place.
        if (file && file->is_object()) loaded = *file;
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Load Summary configuration failed.");
        loaded = defaultCfg();
    }
    auto it = loaded.find(KEY);
    // Only a JSON true turns the setting on; a missing key, 1 or "true" counts as false. The
    // object is still stored as loaded, and setCfg logs it as the previous configuration.
    s.enable = it != loaded.end() && it->is_boolean() && it->get<bool>();
    s.stored = loaded;
}

bool SummaryCfg::enableLogicalCPU() {
    loadSummaryCfg();
    // loadSummaryCfg takes and releases this mutex itself. std::mutex is not recursive, so the
    // lock must not be taken before that call.
    std::lock_guard<std::mutex> g(cfg().mutex);
    return cfg().enable.value_or(false);
}

// The tag is made from the value alone, so it identifies the setting's state and not a particular
// write of the file.
std::string SummaryCfg::etagOf(bool value) { return CommonMethods::generateETag(Json(value)); }

void SummaryCfg::resetForTest() {
    std::lock_guard<std::mutex> g(cfg().mutex);
    // With the values gone, the next enableLogicalCPU call reads the file again.
    cfg().enable.reset();
    cfg().stored.reset();
}

Json SummaryCfg::getAllInfo(const CallArgs&) {
    // One read serves both fields, so the published tag belongs to the published value even when a
    // change lands in between.
    const bool value = enableLogicalCPU();
    setAttr(KEY, value);
    setAttr("ETag", etagOf(value));
    return nullptr;
}

// Returns [200, value] or [400, message] and changes nothing. The order is body, tag, type: a
// request with an old tag and a non-boolean value gets the tag error.
Json SummaryCfg::checkPara(const Json& data, const Json& etag, bool current) {
    if (data.is_null()) return Json::array({400, "Request data is None."});
    Json record = Json{{KEY, nullptr}};
    // The helper fills record through the pointer. A first element other than 0 means failure,
    // with the message in the second.
    Json ret = CommonMethods::getDictFromRequestData(data, &record, std::vector<std::string>{KEY});
    if (ret[0] != 0) {
        Json msg = ret[1];
        if (msg == "Invalid parameter.") msg = "Invalid parameter";
        return Json::array({400, msg});
    }
    // A request without an If-Match value skips the tag check and is judged by its body alone.
    if (!etag.is_null() && etag != etagOf(current)) return Json::array({400, "If-Match value is invalid"});
    if (!record[KEY].is_boolean()) {
        LOG_ERROR(libLog(), text::format("EnableLogicalCPU: %s is invalid", text::pyRepr(record[KEY]).c_str()));
        return Json::array({400, "Invalid value, EnableLogicalCPU should be boolean type."});
    }
    return Json::array({200, record[KEY]});
}

Json SummaryCfg::patchRequest(const CallArgs& args) {
    std::lock_guard<std::mutex> w(cfg().ConfigLock);
    const bool current = enableLogicalCPU();
    Json checked = checkPara(args.data, args.item(0), current);
    if (checked[0] != 200) return checked;
    const bool value = checked[1].get<bool>();
    // Asking for the value already in force answers 200 without writing the file.
    if (value != current && !setCfg(value)) return Json::array({400, STORE_FAILED});
    return Json::array({200, "OK"});
}

// The caller holds ConfigLock. The file first: a value that could not be
// stored is not taken, so what is answered 200 is what the next start reads.
bool SummaryCfg::setCfg(bool value) {
    auto& s = cfg();
    Json previous;
    {
        // The scope ends before the file is written, so readers are not blocked by the disk and
        // keep getting the old value until the write has succeeded.
        std::lock_guard<std::mutex> g(s.mutex);
        previous = s.stored ? *s.stored : Json(nullptr);
    }
    // The new content holds this key alone; further keys of the loaded object are not carried
    // over.
    Json next = Json{{KEY, value}};
    try {
        JsonFile::store(CommonMethods::joinRoot(CFG_FILE), next);
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to update summary configuration:[%s]->[%s], details:[%s]",
                                         text::pyRepr(previous).c_str(), text::pyRepr(next).c_str(), e.what()));
        return false;
    }
    LOG_INFO(libLog(), text::format("Summary configuration:[%s] -> [%s].", text::pyRepr(previous).c_str(),
                                    text::pyRepr(next).c_str()));
    std::lock_guard<std::mutex> g(s.mutex);
    s.enable = value;
    s.stored = next;
    return true;
}
