// Common part of the resource base class: the common identity fields and the
// shared helpers of resource objects (lookup tables, device names from the
// BMC, paced reads, size units, team and bridge ids, firmware versions).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "bin/AgentContext.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/PyNum.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {

constexpr const char* CHIP_MODEL_FILE = "lib/common/config/ChipModel.ini";
constexpr const char* TOOLS_FILE = "config/Tools.ini";
constexpr const char* CLASS_MAP_FILE = "config/ClassMap.ini";
constexpr double PACE_SECONDS = 0.1;

// Process-wide tables and maps of the class.
struct CommonState {
    // Not recursive: the chip-model loader and getter each lock it themselves, so neither may be
    // called while it is held.
    std::mutex libConfigMutex;  // library table and chip-model table loads
    Json globalLibDict = Json::object();
    Json globalChipModelDict = Json::object();

    std::mutex classMapMutex;
    // Unset means not loaded yet; an empty list means the class map was read and gave no keys, and
    // it is not read again.
    std::optional<std::vector<std::string>> chipModelKeysList;

    std::mutex toolsMutex;
    // An empty object counts as loaded here, whereas the two tables above count as loaded only
    // once they have entries.
    std::optional<Json> globalToolsDict;

    std::mutex bdfMutex;
    std::map<std::string, std::string> globalBdfDict;

    // These two flags only limit logging to the first case in the process. Requests are still sent
    // after either is set.
    std::atomic<bool> deviceNameCmdNotSupport{false};
    std::atomic<bool> deviceLabelsAbsent{false};

    std::mutex handlesMutex;
    std::shared_ptr<BaseLibClass> RaidObj;
    // A shared_ptr<void> keeps the deleter of the type it was made from, so the handle is
    // destroyed properly though its type is unknown here.
    std::shared_ptr<void> DiskLibObj;

    std::mutex fillerMutex;
    BaseLibClass::VendorIpmiFiller vendorFiller;
};

// The function-local static is built on first use, under the language's own lock, so threads and
// other static initialisers can call this at any time before exit.
CommonState& state() {
    static CommonState s;
    return s;
}


std::string printed(const Json& v) { return text::pyStr(v); }

// Reads a JSON file at the install root. Nothing when the file is absent;
// throws std::runtime_error when it cannot be read or parsed.
std::optional<Json> loadJsonFile(const std::string& relPath) {
    std::string full = CommonMethods::joinRoot(relPath);
    auto content = CommonFile::load(full);
    if (!content) return std::nullopt;
    std::string err;
    auto parsed = text::jsonLoads(*content, &err);
    if (!parsed) throw std::runtime_error(err.empty() ? "invalid JSON" : err);
    return parsed;
}

// Rethrows the stored exception to reach its text, which lets a catch (...) block log a message.
// Exceptions not derived from std::exception, and an empty pointer, give the fixed text.
std::string errorText(const std::exception_ptr& ep) {
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Size units, factors in KB.
const std::map<std::string, double>& sizeMap() {
    // Keys are upper case, so callers convert a unit before the lookup. Each step is a factor of
    // 1024; B is 1/1024, which is why the factors are doubles.
    static const std::map<std::string, double> m = {
        {"B", 0.0009765625}, {"K", 1},          {"KB", 1},          {"M", 1024},
        {"MB", 1024},        {"G", 1048576},    {"GB", 1048576},    {"T", 1073741824},
        {"TB", 1073741824},  {"P", 1099511627776.0}, {"PB", 1099511627776.0},
    };
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

void BaseLibClass::initCommonFields(bool reInit) {
    // Running this again empties the item list and the identity fields, but the names keep their
    // places in the attribute order. With reInit the three fields in the branch below are not
    // touched, so they must already have been set by an earlier run with false.
    setAttr("items", Json::array());
    for (const char* name : {"RootBDF", "BDF", "VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID",
                             "BoardID", "Model", "DeviceName", "DeviceLocation", "DeviceSilkScreen"})
        setAttr(name, Json(nullptr));
    setAttr("DriverUpgradeStatus", "Enabled");
    setAttr("FirmwareUpgradeStatus", "Enabled");
    for (const char* name : {"PCIePath", "Socket", "DeviceType", "FirmwareVersion"}) setAttr(name, Json(nullptr));
    if (!reInit) {
        setAttr("SerialNumber", Json(nullptr));
        setAttr("PartNumber", Json(nullptr));
        setAttr("PCIeTypeAndLanes", Json(nullptr));
    }
    setAttr("_disk_target", Json(0));
    setAttr(RESOURCE_NOT_EXIST_ATTR, resourceNotExist());
    setAttr(DEVICE_TYPE_ATTR, DEVICE_TYPE_PCIE);
}

Json BaseLibClass::resourceNotExist() { return Json::array({404, "The resource does not exist."}); }

// ---------------------------------------------------------------------------
// Lookup tables
// ---------------------------------------------------------------------------

Json BaseLibClass::getLibConfigValue(const std::string& path) {
    // The lock is held during the file read, so a second caller waits and then finds the table
    // instead of reading the file again. A failed load or an empty table is not kept: the next
    // call tries again. Once a table with entries is held, `path` has no effect.
    auto& s = state();
    std::lock_guard<std::mutex> g(s.libConfigMutex);
    if (s.globalLibDict.is_object() && !s.globalLibDict.empty()) return s.globalLibDict;
    try {
        auto loaded = loadJsonFile(path);
        if (!loaded) return Json::object();
        if (!loaded->is_object()) throw std::runtime_error("not a JSON object");
        s.globalLibDict = *loaded;
        return s.globalLibDict;
    } catch (...) {
        LOG_DEBUG(libLog(), text::format("Failed to open file: %s, message: %s", path.c_str(),
                                         errorText(std::current_exception()).c_str()));
        return Json::object();
    }
}

Json BaseLibClass::getManufacturerValue(const Json& vendorId, const std::string& path) {
    // Works on a private copy of the table. The id must be text and match the key exactly, upper
    // and lower case included; unlike getChipModel, nothing is converted first.
    Json table = getLibConfigValue(path);
    auto it = table.find("Manufacturer");
    if (it == table.end() || !it->is_object() || !vendorId.is_string()) return nullptr;
    auto m = it->find(vendorId.get<std::string>());
    return m == it->end() ? Json(nullptr) : *m;
}

std::optional<std::string> BaseLibClass::getToolPath(const std::string& toolName) {
    auto& s = state();
    Json tools;
    {
        std::lock_guard<std::mutex> g(s.toolsMutex);
        if (!s.globalToolsDict) {
            try {
                // Failure leaves the optional unset, so the next call reads the file again. An
                // absent file returns quietly, while an unreadable one or one that is not an
                // object goes through the catch block and is logged.
                auto loaded = loadJsonFile(TOOLS_FILE);
                if (!loaded) return std::nullopt;
                if (!loaded->is_object()) throw std::runtime_error("not a JSON object");
                s.globalToolsDict = *loaded;
            } catch (...) {
                LOG_DEBUG(libLog(), "Failed to open file: config/Tools.ini.");
                return std::nullopt;
            }
        }
        // Copied under the lock so that the lookup below runs without it; the iterator then points
        // into the copy, which no other thread can change.
        tools = *s.globalToolsDict;
    }
    auto it = tools.find(toolName);
    if (it == tools.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> BaseLibClass::getChipModelKeysList() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.classMapMutex);
    if (s.chipModelKeysList) return *s.chipModelKeysList;
    std::optional<Json> classMap;
    try {
        classMap = loadJsonFile(CLASS_MAP_FILE);
    } catch (...) {
        LOG_DEBUG(libLog(), text::format("Failed to open file: %s, message: %s", CLASS_MAP_FILE,
                                         errorText(std::current_exception()).c_str()));
    }
    // Returns without filling the cache, so an absent or broken class map is tried again on the
    // next call.
    if (!classMap || !classMap->is_object()) return {};
    std::vector<std::string> keys;
    for (const char* model : {"Nic", "FC", "FCoE", "Infiniband", "iSCSI", "NPU"}) {
        // Models missing from the map, or without a text "keys" entry, are skipped. The result can
        // therefore be shorter than the model list, and its positions do not tell which model a
        // key belongs to.
        auto it = classMap->find(model);
        if (it == classMap->end() || !it->is_object()) continue;
        auto k = it->find("keys");
        if (k != it->end() && k->is_string()) keys.push_back(k->get<std::string>());
    }
    s.chipModelKeysList = keys;
    return keys;
}

void BaseLibClass::setGlobalChipModelDict() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.libConfigMutex);
    if (s.globalChipModelDict.is_object() && !s.globalChipModelDict.empty()) return;
    try {
        auto loaded = loadJsonFile(CHIP_MODEL_FILE);
        // An absent file is turned into an exception so that it is logged like any other failure;
        // the other loaders here pass over absence in silence. The table then stays empty, and
        // getChipModel reports code 1.
        if (!loaded) throw std::runtime_error("No such file");
        if (!loaded->is_object()) throw std::runtime_error("not a JSON object");
        s.globalChipModelDict = *loaded;
    } catch (...) {
        LOG_DEBUG(libLog(), text::format("Failed to open file: %s, message: %s", CHIP_MODEL_FILE,
                                         errorText(std::current_exception()).c_str()));
    }
}

Json BaseLibClass::getGlobalChipModelDict() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.libConfigMutex);
    return s.globalChipModelDict;
}

Json BaseLibClass::getChipModel(const Json& vendorId, const Json& deviceId, const Json& subVendorId,
                                const Json& subDeviceId) {
    // Load first, then copy: the two calls lock one after the other, and the lookup works on the
    // copy without a lock.
    setGlobalChipModelDict();
    Json table = getGlobalChipModelDict();
    if (!table.is_object() || table.empty()) return Json::array({1, "Failed to get ChipModel dict."});
    // Table keys are lower case, so "ABCD" and "12EF" are looked up as "abcd_12ef".
    std::string key = text::lower(printed(vendorId) + "_" + printed(deviceId));
    auto it = table.find(key);
    if (it == table.end() || !it->is_array() || it->empty())
        return Json::array({1, text::format("Failed to get ChipModel of %s.", key.c_str())});
    // Only element 0 of the entry counts. It is either the model name itself, or an object that
    // maps "subvendor_subdevice" keys to names. The reference points into the local table copy,
    // which lives to the end of the function.
    const Json& first = (*it)[0];
    if (first.is_string()) return Json::array({0, first});
    if (!first.is_object())
        return Json::array({1, text::format("Failed to get ChipModel of %s.", key.c_str())});
    // The subsystem ids are needed only for the object form. If either is null the lookup fails
    // here, even when the object has an "other" entry.
    if (subVendorId.is_null() || subDeviceId.is_null())
        return Json::array({1, text::format("%s must deal with subvendorID and subdeviceID.", key.c_str())});
    std::string subKey = text::lower(printed(subVendorId) + "_" + printed(subDeviceId));
    auto sub = first.find(subKey);
    // An exact subsystem match wins; "other" is the fallback for pairs that are not listed.
    if (sub != first.end() && sub->is_string()) return Json::array({0, *sub});
    auto other = first.find("other");
    if (other != first.end() && other->is_string()) return Json::array({0, *other});
    return Json::array({1, text::format("Failed to get ChipModel of %s_%s.", key.c_str(), subKey.c_str())});
}

bool BaseLibClass::setChipModel() {
    // A Model that is already set is kept, so repeated calls are cheap and cannot replace a name
    // found elsewhere.
    if (!attrOr("Model").is_null()) return false;
    auto keysList = getChipModelKeysList();
    if (keysList.empty()) return false;
    // The object's own class-code keys must equal one of the listed texts. They have to be in
    // place before this call, through setEngineContext or copyObjectKeys.
    if (std::find(keysList.begin(), keysList.end(), bdfKeys()) == keysList.end()) return false;
    Json vendor = attrOr("VendorID"), device = attrOr("DeviceID");
    if (vendor.is_null() || device.is_null()) return false;
    Json ret = getChipModel(vendor, device, attrOr("SubsystemVendorID"), attrOr("SubsystemDeviceID"));
    if (ret[0] != 0) {
        LOG_DEBUG(libLog(), printed(ret[1]));
        return false;
    }
    setAttr("Model", ret[1]);
    return true;
}

bool BaseLibClass::isVx1640Resource(const Json& vendorId, const Json& deviceId, const Json& subVendorId,
                                    const Json& subDeviceId) const {
    // A failed lookup has a non-zero code and so counts as "not a Vx1640"; the reason is not
    // logged here.
    Json ret = getChipModel(vendorId, deviceId, subVendorId, subDeviceId);
    return ret[0] == 0 && ret[1] == "Vx1640";
}

void BaseLibClass::getVx1640Info() {
    if (!isVx1640Resource(attrOr("VendorID"), attrOr("DeviceID"), attrOr("SubsystemVendorID"),
                          attrOr("SubsystemDeviceID")))
        return;
    Json bdf = attrOr("BDF");
    // The hook of this base class returns null, so PCIePath gets a value only where a derived
    // class overrides getPCIePath. For any other device the attribute is left as it was.
    setAttr("PCIePath", getPCIePath(bdf, bdf));
}

// ---------------------------------------------------------------------------
// Device name and slot labels
// ---------------------------------------------------------------------------

void BaseLibClass::setVendorIpmiCmdFiller(VendorIpmiFiller filler) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.fillerMutex);
    // Replaces the filler used until now. An empty function removes it, and frames are then
    // completed by ProductInfo::replaceVendorIpmiCmd.
    s.vendorFiller = std::move(filler);
}

std::vector<uint8_t> BaseLibClass::execDeviceNameAndSlotCmd(uint8_t subCmd) {
    Json root = attrOr("RootBDF");
    // The address travels with a one-byte length; anything else is not sent.
    if (!root.is_string() || root.get<std::string>().size() > 200) return {};
    const std::string bdf = root.get<std::string>();
    Json devType = attrOr(DEVICE_TYPE_ATTR, DEVICE_TYPE_PCIE);
    // Only the low byte of the attribute is sent; a value that is not an integer falls back to the
    // PCIe type.
    uint8_t type = devType.is_number_integer() ? static_cast<uint8_t>(devType.get<int>()) : DEVICE_TYPE_PCIE;

    // [0x01, length, netFn 0x30 << 2, SEQ, 0x93, IANA x3, sub-command,
    //  device type, 0x02, address length, address...]; the template carries
    // the maker's number, which the vendor identity replaces once known.
    const auto& maker = productInfo::kMakerVendorIpmi;
    const uint8_t header[] = {0x01, 0x00, 0xC0, 0x00, 0x93, maker[0], maker[1], maker[2], subCmd, type, 0x02,
                              static_cast<uint8_t>(bdf.size())};
    std::vector<uint8_t> frame(sizeof(header) + bdf.size());
    std::copy(std::begin(header), std::end(header), frame.begin());
    std::copy(bdf.begin(), bdf.end(), frame.begin() + sizeof(header));
    // Counts the bytes after the first two. For "0000:3a:00.0" (12 characters) the frame has 12 +
    // 12 = 24 bytes and this byte is 22. The 200-character limit above keeps it at 210 or less, so
    // it fits in one byte.
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    {
        auto& s = state();
        // The filler runs while this lock is held, so it must not call setVendorIpmiCmdFiller,
        // which would wait for the same lock. The range 5 to 8 excludes its end and covers the
        // three maker bytes of the header.
        std::lock_guard<std::mutex> g(s.fillerMutex);
        if (s.vendorFiller)
            s.vendorFiller(frame, 5, 8);
        else
            frame = ProductInfo::replaceVendorIpmiCmd(std::move(frame), 5, 8);
    }

    std::optional<std::vector<uint8_t>> reply;
    // Without a current context or a BMC link nothing is sent. The reply stays unset and is
    // handled below as an invalid response.
    auto ctx = AgentContext::current();
    auto link = ctx ? ctx->bmcLink : nullptr;
    if (link) reply = link->sendCmd(frame);

    // Completion code 0xCB (requested data not present): the BMC has no
    // label for this device, as for a card it does not manage. An absence,
    // told once at information level.
    if (reply && reply->size() >= 6 && (*reply)[5] == 0xCB) {
        if (!state().deviceLabelsAbsent.exchange(true))
            LOG_INFO(libLog(), text::format("The BMC has no name, slot or silkscreen label for PCIe device %s "
                                            "(completion code 0xCB); devices without one are not logged again.",
                                            bdf.c_str()));
        return {};
    }
    // Nine bytes come before the data, so 10 is the shortest reply that carries any. Code 0xCB is
    // dealt with earlier because it is also non-zero and would otherwise be logged here as an
    // error.
    if (!reply || reply->size() < 10 || (*reply)[5] != 0) {
        // exchange returns the old value, so just one thread logs even when several fail at the
        // same moment.
        if (!state().deviceNameCmdNotSupport.exchange(true)) {
            Json shown = reply ? Json(*reply) : Json(nullptr);
            LOG_ERROR(libLog(), text::format("Response data is invalid: %s.", text::pyRepr(shown).c_str()));
        }
        return {};
    }
    // Drops the nine leading bytes: a 12-byte reply gives 3 data bytes. A successful result is
    // never empty, so callers can take an empty list as "no label".
    return std::vector<uint8_t>(reply->begin() + 9, reply->end());
}

void BaseLibClass::setDeviceNameAndSlot() {
    // One missing field is enough to send both requests, and values already known are then
    // overwritten by what the BMC answers.
    if (!attrOr("DeviceName").is_null() && !attrOr("DeviceLocation").is_null() &&
        !attrOr("DeviceSilkScreen").is_null())
        return;
    std::string root = printed(attrOr("RootBDF"));
    auto toText = [](std::vector<uint8_t>::const_iterator b, std::vector<uint8_t>::const_iterator e) {
        // Widened to int for arrayToStr. When that gives no text, the attribute is set to null.
        std::vector<int> bytes(b, e);
        auto s = CommonMethods::arrayToStr(bytes);
        return s ? Json(*s) : Json(nullptr);
    };
    try {
        auto silk = execDeviceNameAndSlotCmd(SILKSCREEN_CMD);
        // The whole silkscreen reply is the label, with no length byte in front. An empty reply
        // leaves the attribute as it was.
        if (!silk.empty()) setAttr("DeviceSilkScreen", toText(silk.begin(), silk.end()));

        auto data = execDeviceNameAndSlotCmd(DEVICE_NAME_AND_SLOT_CMD);
        if (!data.empty()) {
            // The data are a length byte and the name, then a length byte and the slot label. For
            // 4 'N' 'I' 'C' '1' 2 'S' '3', nameLen is 4, slotPos is 5 and the slot text starts at
            // index 6, which gives "NIC1" and "S3".
            const size_t nameLen = data[0];
            // The name takes the bytes 1 to L, so the data need L + 1 bytes.
            if (data.size() < nameLen + 1) {
                LOG_ERROR(libLog(), text::format("%s get device name failed:%s.", root.c_str(),
                                                 text::pyRepr(Json(data)).c_str()));
            } else {
                // Set before the slot part is checked, so a damaged slot label still leaves a
                // usable name.
                setAttr("DeviceName", toText(data.begin() + 1, data.begin() + 1 + nameLen));
                const size_t slotPos = nameLen + 1;
                // Has to come before the next test, which reads data[slotPos] and subtracts from
                // the size: with size > slotPos the unsigned subtraction cannot wrap. In the
                // example above 8 - 5 - 1 = 2 bytes remain and 2 are needed. Only data that fall
                // short are refused.
                if (data.size() <= slotPos) {
                    // The data end before the slot-label length byte.
                    LOG_ERROR(libLog(), text::format("BDF:%s get device name and slot failed.", root.c_str()));
                } else if (data.size() - slotPos - 1 < data[slotPos]) {
                    LOG_ERROR(libLog(), text::format("BDF:%s get device name return error:%s.", root.c_str(),
                                                     text::pyRepr(Json(data)).c_str()));
                } else {
                    setAttr("DeviceLocation", toText(data.begin() + slotPos + 1, data.end()));
                }
            }
        }
        LOG_DEBUG(libLog(), text::format("BDF:%s is %s,%s %s.", root.c_str(), printed(attrOr("DeviceName")).c_str(),
                                         printed(attrOr("DeviceLocation")).c_str(),
                                         printed(attrOr("DeviceSilkScreen")).c_str()));
    } catch (...) {
        // Nothing is passed on to the caller. Attributes set before the exception keep their new
        // values.
        LOG_EXCEPTION(libLog(), text::format("BDF:%s get device name and slot failed.", root.c_str()));
    }
}

// ---------------------------------------------------------------------------
// Paced reads and runs
// ---------------------------------------------------------------------------

std::optional<std::string> BaseLibClass::getFileContent(const std::string& path, bool needSleep) {
    std::optional<std::string> result;
    try {
        auto content = CommonFile::load(path);
        // Strips line feeds only, so spaces and tabs at the ends stay. A file holding just line
        // feeds gives an empty text, which differs from the unset result of a failed read.
        if (content) result = text::strip(*content, "\n");
    } catch (...) {
        LOG_DEBUG(libLog(), text::format("File:%s get content failed, message:%s.", path.c_str(),
                                         errorText(std::current_exception()).c_str()));
        result.reset();
    }
    // Also runs after a failed read, so a loop over missing files is paced as well.
    if (needSleep) Clock::get()->waitFor(PACE_SECONDS);
    return result;
}

Json BaseLibClass::execCommand(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo,
                               bool isOlvuUpgrade, bool needSleep, const std::string& cwd) {
    // The pause comes before the command, whereas getFileContent pauses after its read.
    if (needSleep) Clock::get()->waitFor(PACE_SECONDS);
    return CommandManage::execCommand(argv, pipeTo, isOlvuUpgrade, cwd);
}

// ---------------------------------------------------------------------------
// Small shared operations
// ---------------------------------------------------------------------------

Json BaseLibClass::subBDF(const Json& bdf) {
    if (!bdf.is_string()) return bdf;
    const std::string s = bdf.get<std::string>();
    // Cuts at the first colon only. The result may still contain one, so apply this once: a second
    // pass would turn "00:11.4" into "11.4".
    auto pos = s.find(':');
    return pos == std::string::npos ? bdf : Json(s.substr(pos + 1));
}

bool BaseLibClass::recheckBDF(int intervalsTimes) const {
    // Tested first because a remainder by zero is undefined. Outside a timer the pass count is 0,
    // and 0 % n is 0, so the answer is true there too; with the default it is true on passes 0,
    // 60, 120 and so on.
    if (intervalsTimes == 0) return true;
    return cyclesTimes() % intervalsTimes == 0;
}

// An exact tie goes to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38.
double BaseLibClass::float_round(double number) { return text::pyRound(number, 2); }

std::optional<std::string> BaseLibClass::okOutput(const Json& ret) {
    // The size is checked before the elements are read. Empty output with exit code 0 is still a
    // result, so test the optional itself and not the text.
    if (!ret.is_array() || ret.size() != 2 || ret[0] != 0 || !ret[1].is_string()) return std::nullopt;
    return ret[1].get<std::string>();
}

Json BaseLibClass::getCapacity(const Json& size, const std::string& unit) {
    double value = 0;
    std::string srcUnit;
    // Floating-point input matches neither branch and gives null; an integer is always taken as
    // KB.
    if (size.is_number_integer()) {
        value = size.get<double>();
        srcUnit = "KB";
    } else if (size.is_string()) {
        auto tokens = text::split(size.get<std::string>());
        // True when `t` is digits followed by `tail` more characters. The size test demands at
        // least one digit, so a bare unit such as "MB" is refused.
        auto digitsThen = [](const std::string& t, size_t tail) {
            return t.size() > tail && text::isDigits(t.substr(0, t.size() - tail));
        };
        std::string digits;
        // The forms are tried in turn: "512" is KB, "2T" has a one-letter unit, "512MB" a
        // two-letter unit, "512 MB" two words. "512MB" fails the one-letter test because "512M" is
        // not all digits. Fractions such as "1.5 GB" match none of them.
        if (tokens.size() == 1 && text::isDigits(tokens[0])) {
            digits = tokens[0];
            srcUnit = "KB";
        } else if (tokens.size() == 1 && digitsThen(tokens[0], 1)) {
            digits = tokens[0].substr(0, tokens[0].size() - 1);
            srcUnit = text::upper(tokens[0].substr(tokens[0].size() - 1));
        } else if (tokens.size() == 1 && digitsThen(tokens[0], 2)) {
            digits = tokens[0].substr(0, tokens[0].size() - 2);
            srcUnit = text::upper(tokens[0].substr(tokens[0].size() - 2));
        } else if (tokens.size() == 2 && text::isDigits(tokens[0])) {
            digits = tokens[0];
            srcUnit = text::upper(tokens[1]);
        } else {
            return nullptr;
        }
        try {
            // Throws when the digits exceed the range of a double; the size is then reported as
            // unreadable.
            value = std::stod(digits);
        } catch (...) {
            return nullptr;
        }
    } else {
        return nullptr;
    }
    std::string dstUnit = text::upper(text::strip(unit));
    const auto& units = sizeMap();
    auto src = units.find(srcUnit);
    auto dst = units.find(dstUnit);
    if (src == units.end() || dst == units.end()) return nullptr;
    // Goes through KB. "512 MB" in GB is 512 * 1024 / 1048576 = 0.5, and "2T" in GB is 2 *
    // 1073741824 / 1048576 = 2048.
    double converted = value * src->second / dst->second;
    if (dstUnit == "KB") {
        // Converting a double outside the range of long long is undefined, so values near the
        // limit of about 9.22e18 are refused first. The cast then drops the fraction: "1536 B" is
        // 1.5 KB and gives 1.
        if (!std::isfinite(converted) || std::fabs(converted) >= 9.2e18) return nullptr;
        return static_cast<long long>(converted);
    }
    return float_round(converted);
}

Json BaseLibClass::handleTeamAndBridgeItems(const Json& names, const Json& triple) {
    // The middle element of the triple is never read, as id -> name is rebuilt below. A triple of
    // the wrong shape counts as no free ids and no known names, so new names then get no id.
    Json freeIds = Json::array(), oldNameToId = Json::object();
    if (triple.is_array() && triple.size() == 3) {
        if (triple[0].is_array()) freeIds = triple[0];
        if (triple[2].is_object()) oldNameToId = triple[2];
    }
    // Collected before any id is given out, so that the ids of vanished names can be freed first
    // and reused in this same call when the list is otherwise spent.
    std::set<std::string> present;
    if (names.is_array())
        for (const auto& n : names)
            if (n.is_string()) present.insert(n.get<std::string>());
    // Ids of vanished names go back to the end of the free list.
    for (auto& [name, id] : oldNameToId.items())
        if (!present.count(name)) freeIds.push_back(id);

    // Built anew, which drops vanished names. With names ["team0", "br1"], free ids [3, 4] and old
    // ids team0 = 1, old = 2, the free list becomes [3, 4, 2]; team0 keeps 1 and br1 takes 3,
    // leaving [4, 2].
    Json idToName = Json::object(), nameToId = Json::object();
    if (names.is_array()) {
        for (const auto& n : names) {
            if (!n.is_string()) continue;
            const std::string name = n.get<std::string>();
            if (nameToId.contains(name)) continue;  // a name given twice keeps one id
            Json id;
            auto old = oldNameToId.find(name);
            if (old != oldNameToId.end()) {
                id = *old;  // a present name keeps its id, also once the free list is spent
            } else if (!freeIds.empty()) {
                // Taken from the front while freed ids join at the end, so an id just given up is
                // reused as late as possible.
                id = freeIds[0];
                freeIds.erase(freeIds.begin());
            } else {
                continue;  // no free id: this new name gets none
            }
            // JSON object keys must be text, so the id is printed here, while nameToId keeps the
            // id in its own type.
            idToName[printed(id)] = name;
            nameToId[name] = id;
        }
    }
    return Json::array({freeIds, idToName, nameToId});
}

void BaseLibClass::formatFWVersion() {
    Json fw = attrOr("FirmwareVersion");
    if (!fw.is_string()) return;
    // "N/A" is removed wherever it stands, so a version made up of nothing else becomes null
    // below.
    std::string v = text::strip(text::replaceAll(fw.get<std::string>(), "N/A", ""));
    if (v.empty()) {
        setAttr("FirmwareVersion", Json(nullptr));
        return;
    }
    auto pieces = text::split(v, " ");
    // "bc 5.2.1" gives "5.2.1". Otherwise a first word with a digit is taken alone, so "7.10.5
    // 0x80" gives "7.10.5". A text whose first word has no digit is kept whole, as with "Version
    // 1.2".
    if (pieces.size() >= 2 && (pieces[0] == "bc" || pieces[0] == "mbi" || pieces[0] == "mfw")) {
        v = pieces[1];
    } else if (std::any_of(pieces[0].begin(), pieces[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
        v = pieces[0];
    }
    // Applied to whatever was chosen above, so "bc 1.2/3.4" ends as "1.2".
    auto slash = v.find('/');
    if (slash != std::string::npos) v = v.substr(0, slash);
    setAttr("FirmwareVersion", v);
}

void BaseLibClass::addBdfToDict(const std::string& bdf, const std::string& adjusted) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.bdfMutex);
    // A later call for the same id replaces the earlier adjustment.
    s.globalBdfDict[bdf] = adjusted;
}

Json BaseLibClass::handleBdfList(const Json& ids) {
    Json mapped = Json::array(), others = Json::array();
    if (!ids.is_array()) return Json::array({mapped, others});
    auto& s = state();
    std::lock_guard<std::mutex> g(s.bdfMutex);
    std::set<std::string> seen;
    for (const auto& id : ids) {
        // Ids are compared in printed form, the form in which addBdfToDict receives its keys.
        std::string key = printed(id);
        auto it = s.globalBdfDict.find(key);
        if (it != s.globalBdfDict.end()) {
            // Repeats are kept here but dropped from the other list. With a adjusted to b, the ids
            // [a, c, c, a] give [[b, b], [c]].
            mapped.push_back(it->second);
        } else if (seen.insert(key).second) {
            others.push_back(id);
        }
    }
    return Json::array({mapped, others});
}

void BaseLibClass::copyObjectKeys(BaseLibClass& other) const {
    // Only the keys are copied; the pass count of `other` stays as it is.
    if (other.bdfKeys().empty()) other.setAttr(BDF_KEYS_ATTR, bdfKeys());
}

// ---------------------------------------------------------------------------
// Shared storage handles
// ---------------------------------------------------------------------------

void BaseLibClass::setRaidObjInfo(std::shared_ptr<BaseLibClass> raidObj, std::shared_ptr<void> diskLibObj) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.handlesMutex);
    // Both handles change under one lock. The getters hand out shared ownership, so an object
    // already fetched stays alive for its user after being replaced here.
    s.RaidObj = std::move(raidObj);
    s.DiskLibObj = std::move(diskLibObj);
}

std::shared_ptr<BaseLibClass> BaseLibClass::getRaidObj() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.handlesMutex);
    return s.RaidObj;
}

std::shared_ptr<void> BaseLibClass::getDiskLibObj() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.handlesMutex);
    // The caller has to cast this back to the type that was stored, as nothing here records it.
    return s.DiskLibObj;
}

// ---------------------------------------------------------------------------
// Hooks of the Linux layer
// ---------------------------------------------------------------------------

Json BaseLibClass::getAhciBdfInfo() { return nullptr; }

Json BaseLibClass::checkBdf(const Json&, const Json&, bool, bool) { return nullptr; }

Json BaseLibClass::getBdfInfo(const Json&, bool, bool, const Json&) { return nullptr; }

Json BaseLibClass::getLibConfigInfo() {
    LOG_DEBUG(libLog(), "Not overwrittened.");
    return Json::object();
}

Json BaseLibClass::getPCIePath(const Json& path, const Json& bdf) {
    LOG_DEBUG(libLog(), text::format("parameter, path:%s, bdf:%s.", printed(path).c_str(), printed(bdf).c_str()));
    // Null is what getVx1640Info then stores as PCIePath.
    return nullptr;
}

void BaseLibClass::setPCIeTypeAndLanes() {}

// ---------------------------------------------------------------------------
// Test seam
// ---------------------------------------------------------------------------

void BaseLibClass::resetCommonStateForTest() {
    // Each lock is released before the next is taken, so this cannot deadlock with code that holds
    // one of them. The port-mapping records are not touched; resetPortMapForTest clears those.
    auto& s = state();
    {
        std::lock_guard<std::mutex> g(s.libConfigMutex);
        s.globalLibDict = Json::object();
        s.globalChipModelDict = Json::object();
    }
    {
        std::lock_guard<std::mutex> g(s.classMapMutex);
        s.chipModelKeysList.reset();
    }
    {
        std::lock_guard<std::mutex> g(s.toolsMutex);
        s.globalToolsDict.reset();
    }
    {
        std::lock_guard<std::mutex> g(s.bdfMutex);
        s.globalBdfDict.clear();
    }
    // Clearing the flags lets the next test see the first-time log messages again.
    s.deviceNameCmdNotSupport = false;
    s.deviceLabelsAbsent = false;
    // The two setters take their own locks, so they must be called with neither lock held.
    setRaidObjInfo(nullptr, nullptr);
    setVendorIpmiCmdFiller(nullptr);
}
