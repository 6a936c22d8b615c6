/*
 * Finds the label of a drive's slot by lighting the drive's locate LED and asking the BMC which
 * label is lit; a query by bus address and port, or a per-board JSON table, serves where that way
 * is not needed or fails. A pass in getAllInfo sends a start notice at the first drive that still
 * lacks a label, resolves the drives one by one and ends with a stop notice. Labels, failure
 * counts, board name and board table are shared process-wide under one mutex; the last label list
 * and the parsed id belong to the instance. parseId must succeed before a LED or port method runs,
 * since these read what it leaves behind.
 */
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"

#include <algorithm>
#include <map>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


// The mutex is held for short steps and released before a frame is sent or an LED wait begins. It
// is not recursive, so code holding it must not call an accessor such as
// ipmiSupportSilkScreenList().
struct SilkState {
    std::mutex mutex;  // every field below
    // Drive id to {"SilkScreen": label or null, "ErrorCount": failed tries}. Entries stay for the
    // life of the process; only resetForTest empties the map.
    Json SilkScreenMap = Json::object();
    // Raised once the BMC has delivered a usable label list and kept from then on; it switches
    // ipmiGetSingleSilkScreen to comparing lists.
    bool ipmiSupportSilkScreenList = false;
    // Start notices answered with 0xD5 in a row; another code clears the count, a missing reply
    // leaves it as it is.
    int infoBMCLightDiskFailCount = 0;
    Json ServerBoradName = nullptr;
    // An empty object stands for a table that could not be used; it is kept, so the file is not
    // read again.
    std::optional<Json> ServerSilkScreenDict;  // nullopt: not loaded yet
    // Without a value until a FRU scan has run on a valid list; after that the answer is final.
    std::optional<bool> IS_WN38PUZR;
};

SilkState& ss() {
    static SilkState s;
    return s;
}

const uint8_t WN38PUZR_ASCLL[8] = {'W', 'N', '3', '8', 'P', 'U', 'Z', 'R'};

std::string shown(const std::optional<DrivesSilkScreen::Frame>& f) {
    return text::pyRepr(f ? Json(*f) : Json(nullptr));
}

std::string listText(const std::vector<std::string>& l) {
    Json a = Json::array();
    for (const auto& s : l) a.push_back(s);
    return text::pyRepr(a);
}

std::string listText(const std::optional<std::vector<std::string>>& l) {
    return l ? listText(*l) : std::string("None");
}

bool silkContains(const std::vector<std::string>& l, const std::string& s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}

// Puts the vendor bytes at positions 5 to 7 of an eight-byte head and the tail behind it. Only
// three bytes are free for the vendor.
DrivesSilkScreen::Frame oemFrame(std::initializer_list<uint8_t> tail) {
    DrivesSilkScreen::Frame f = {0x01, 0x00, 0xC0, 0x00, 0x93, 0x00, 0x00, 0x00};
    const auto vendor = ProductInfo::currentVendorIpmi();
    std::copy(vendor.begin(), vendor.end(), f.begin() + 5);
    f.insert(f.end(), tail);
    // Byte 1 counts what follows the first two bytes: a five-byte tail gives 13 bytes in all and a
    // length of 11. Code that appends to the frame later must set it again.
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return ProductInfo::replaceVendorIpmiCmd(std::move(f), 5, 8);
}

}  // namespace

DrivesSilkScreen::DrivesSilkScreen() = default;

const MethodTable& DrivesSilkScreen::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &DrivesSilkScreen::getAllInfo, 0, 0);
    return t;
}

// ---------------------------------------------------------------- class-wide state

Json DrivesSilkScreen::getItemSilkScreen(const std::string& id) {
    auto& s = ss();
    std::lock_guard<std::mutex> g(s.mutex);
    // An unknown id and a known drive still without a label both read as null. The check comes
    // first so that a mere read adds no entry.
    if (!s.SilkScreenMap.contains(id)) return nullptr;
    return s.SilkScreenMap[id].value("SilkScreen", Json());
}

// Replaces a label already held, but drops one for an id no pass has listed yet. A label set here
// makes later passes skip the drive, even one given up after too many errors.
void DrivesSilkScreen::setSilkScreenWhenKnown(const std::string& id, const std::string& label) {
    auto& s = ss();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.SilkScreenMap.contains(id)) s.SilkScreenMap[id]["SilkScreen"] = label;
}

Json DrivesSilkScreen::ServerBoradName() {
    std::lock_guard<std::mutex> g(ss().mutex);
    return ss().ServerBoradName;
}

// Hands out a copy, so the caller can use the entry after the lock is gone.
Json DrivesSilkScreen::getSilkScreenEntry(const std::string& id) {
    auto& s = ss();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.SilkScreenMap.contains(id) ? s.SilkScreenMap[id] : Json(nullptr);
}

bool DrivesSilkScreen::ipmiSupportSilkScreenList() {
    std::lock_guard<std::mutex> g(ss().mutex);
    return ss().ipmiSupportSilkScreenList;
}

void DrivesSilkScreen::resetForTest() {
    auto& s = ss();
    std::lock_guard<std::mutex> g(s.mutex);
    s.SilkScreenMap = Json::object();
    s.ipmiSupportSilkScreenList = false;
    s.infoBMCLightDiskFailCount = 0;
    s.ServerBoradName = nullptr;
    s.ServerSilkScreenDict.reset();
    s.IS_WN38PUZR.reset();
}

// ---------------------------------------------------------------- frames

DrivesSilkScreen::Frame DrivesSilkScreen::lightNoticeFrame(uint8_t action) {
    // The start and stop notices differ only in this last byte.
    return oemFrame({0x35, 0x54, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01,
                     action});
}

DrivesSilkScreen::Frame DrivesSilkScreen::singleLabelFrame() { return oemFrame({0x40, 0x02, 0x00, 0x01, 0x00}); }

DrivesSilkScreen::Frame DrivesSilkScreen::labelListFrame() { return oemFrame({0x40, 0x02, 0x04, 0x01, 0x00}); }

// The text length travels in a single byte, so the caller has to bound the text.
DrivesSilkScreen::Frame DrivesSilkScreen::labelByPortFrame(const std::string& bdfAndPort) {
    Frame f = oemFrame({0x40, 0x02, 0x03, static_cast<uint8_t>(bdfAndPort.size())});
    f.insert(f.end(), bdfAndPort.begin(), bdfAndPort.end());
    // oemFrame counted only the fixed part. For "0000:00:17.0_3" (14 characters) the 12-byte frame
    // with length 10 grows to 26 bytes with length 24.
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return f;
}

DrivesSilkScreen::Frame DrivesSilkScreen::fruListFrame() {
    return oemFrame({0x3B, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x18});
}

// Written out whole because it carries no vendor bytes; its length byte 0x07 follows the same
// rule, nine bytes less two.
DrivesSilkScreen::Frame DrivesSilkScreen::readFruFrame(uint8_t fruId) {
    return {0x01, 0x07, 0x28, 0x00, 0x11, fruId, 0x03, 0x00, 0x80};
}

// A missing context or link gives nothing, which the reply parsers treat like an unanswered
// request.
std::optional<DrivesSilkScreen::Frame> DrivesSilkScreen::sendFrame(Frame frame) {
    auto ctx = AgentContext::current();
    auto link = ctx ? ctx->bmcLink : nullptr;
    if (!link) return std::nullopt;
    return link->sendCmd(frame);
}

void DrivesSilkScreen::pause(double seconds) { Clock::get()->waitFor(seconds); }

// The completion code sits at byte 5 and the label starts at byte 9, so ten bytes are the least
// that can hold one. A zero code without label bytes counts as a failure too.
std::optional<std::string> DrivesSilkScreen::parseLabelReply(const std::optional<Frame>& reply) {
    if (!reply || reply->size() < 6) {
        LOG_DEBUG(libLog(), text::format("Response data is invalid: %s.", shown(reply).c_str()));
        return std::nullopt;
    }
    if ((*reply)[5] != 0 || reply->size() < 10) {
        LOG_DEBUG(libLog(), text::format("Request failed, error code: %s.", text::pyRepr(Json((*reply)[5])).c_str()));
        return std::nullopt;
    }
    return CommonMethods::arrayToStr(Frame(reply->begin() + 9, reply->end()));
}

// Callers tell two outcomes apart: nothing means no usable answer, an empty list means that no LED
// is lit or that the two counts disagree. Byte 9 holds the lit LEDs, byte 10 the labels, and
// length-prefixed labels follow from byte 11.
std::optional<std::vector<std::string>> DrivesSilkScreen::parseLabelListReply(const std::optional<Frame>& reply) {
    if (!reply || reply->size() < 6) {
        LOG_ERROR(libLog(), text::format("Response data is none or less than 6 in length: %s.", shown(reply).c_str()));
        return std::nullopt;
    }
    const Frame& r = *reply;
    if (r[5] != 0) {
        LOG_ERROR(libLog(), text::format("Completion code 0x%02x is invalid.", r[5]));
        return std::nullopt;
    }
    if (r.size() <= 9) {
        LOG_ERROR(libLog(), text::format("Response data is too short: %s.", shown(reply).c_str()));
        return std::nullopt;
    }
    const int ledCount = r[9];
    // Tested before byte 10 is needed, so a ten-byte reply reporting no lit LED is valid.
    if (ledCount == 0) return std::vector<std::string>{};
    if (r.size() < 11) return std::nullopt;
    const int labelCount = r[10];
    if (ledCount != labelCount) {
        LOG_ERROR(libLog(), text::format("The number of silkScreen %d is not the same with the number of Led-on disk %d.",
                                         labelCount, ledCount));
        return std::vector<std::string>{};
    }
    std::vector<std::string> out;
    size_t pos = 11;
    // A label is taken only if it fits whole. With 02 'A' '1' at the end of a 14-byte reply, three
    // bytes are left at position 11 and 2 < 3 holds; position 14 then ends the loop. As pos never
    // passes the size, the unsigned subtraction cannot wrap.
    while (r.size() - pos > 1 && r[pos] < r.size() - pos) {
        const size_t len = r[pos];
        auto label = CommonMethods::arrayToStr(Frame(r.begin() + pos + 1, r.begin() + pos + 1 + len));
        if (label) out.push_back(*label);
        pos += 1 + len;
    }
    return out;
}

// ---------------------------------------------------------------- start and stop notices

std::optional<int> DrivesSilkScreen::ipmiInfoBMCLightDisk(const std::string& action) {
    // An action other than "Start" is sent as a stop.
    auto reply = sendFrame(lightNoticeFrame(action == "Start" ? ACTION_START : ACTION_STOP));
    if (!reply || reply->size() < 6) {
        LOG_ERROR(libLog(),
                  text::format("Response data is invalid: %s, action: %s.", shown(reply).c_str(), action.c_str()));
        return std::nullopt;
    }
    const int code = (*reply)[5];
    if (code != 0) LOG_INFO_NOSYSLOG(libLog(), text::format("Response data (0x%02x), action: %s.", code, action.c_str()));
    return code;
}

// Decides whether the pass may light LEDs: yes on 0x00, and on 0xCE if a non-empty label list can
// be read. A missing code, 0xC0, 0xD5 and other codes refuse the pass.
bool DrivesSilkScreen::ipmiLightDiskRespondCheck(std::optional<int> code) {
    if (!code) {
        LOG_INFO_NOSYSLOG(libLog(), "Completion code is None.");
        return false;
    }
    if (*code == 0xD5) {
        bool allOff = false;
        {
            std::lock_guard<std::mutex> g(ss().mutex);
            // The first two 0xD5 answers in a row only count; the third resets the counter and
            // asks for all LEDs off. The flag carries that decision out of the lock, so the slow
            // LED work does not block other users of the state.
            if (++ss().infoBMCLightDiskFailCount >= 3) {
                ss().infoBMCLightDiskFailCount = 0;
                allOff = true;
            }
        }
        if (allOff) {
            setAllDriveLocateLedOff(passIds_);
            LOG_INFO(libLog(), "Info Vemo Light Disk Start failed 3 times, set all Led off now.");
        }
        LOG_INFO(libLog(), "Info Vemo Light Disk Start failed.");
        return false;
    }
    {
        std::lock_guard<std::mutex> g(ss().mutex);
        ss().infoBMCLightDiskFailCount = 0;
    }
    if (*code == 0x00) return true;
    if (*code == 0xC0) {
        LOG_INFO(libLog(), "Vemo is operating on disk Led.");
        return false;
    }
    LOG_INFO_NOSYSLOG(libLog(), text::format("Send IPMI command to request BMC to start lighting, response: 0x%02x.", *code));
    if (*code != 0xCE) {
        LOG_INFO(libLog(), text::format("Invalid completion code 0x%02x.", *code));
        return false;
    }
    // Cleared before asking, so that a failed request cannot leave labels of an earlier pass as
    // the baseline.
    lastSilkScreenList_.clear();
    auto list = askLabelList();
    if (!list) {
        LOG_INFO(libLog(), "silkScreen list response is invalid.");
        return false;
    }
    // Nothing lit, or counts that disagree, gives no baseline to compare with, so the LEDs of the
    // listed drives are turned off and this pass is given up.
    if (list->empty()) {
        setAllDriveLocateLedOff(passIds_);
        LOG_INFO(libLog(), "silkScreen list does not match number of lighted Led.");
        return false;
    }
    LOG_INFO_NOSYSLOG(libLog(), text::format("Get silkScreen list successfully: %s.", listText(*list).c_str()));
    // These labels were lit before the pass touched a drive; ipmiGetSingleSilkScreen looks for
    // changes against them.
    lastSilkScreenList_ = *list;
    std::lock_guard<std::mutex> g(ss().mutex);
    ss().ipmiSupportSilkScreenList = true;
    return true;
}

std::optional<std::vector<std::string>> DrivesSilkScreen::askLabelList() {
    return parseLabelListReply(sendFrame(labelListFrame()));
}

// ---------------------------------------------------------------- the pass

Json DrivesSilkScreen::getAllInfo(const CallArgs&) {
    // The answer of this method is null on every path; results are left in the shared map, where
    // getItemSilkScreen finds them.
    Json listed = LibAdapter::getResourceInfo("Drives", "All", true, true);
    if (!listed.is_object() || listed.value("status", Json()) != CommonMethods::OK) return nullptr;
    const Json ids = listed.value("message", Json());
    if (!ids.is_array() || ids.empty()) return nullptr;
    // Kept as a member because ipmiLightDiskRespondCheck needs the ids when it turns every LED
    // off.
    passIds_.clear();
    for (const auto& id : ids)
        if (id.is_string()) passIds_.push_back(id.get<std::string>());

    // The board name also chooses the chipset temperature rules: learn it
    // once, whichever way the labels come.
    boardName();

    // The start notice waits for the first drive that needs a label, so a pass with nothing to
    // resolve sends neither notice.
    bool started = false;
    std::string current;
    try {
        for (const auto& id : passIds_) {
            current = id;
            {
                std::lock_guard<std::mutex> g(ss().mutex);
                auto& map = ss().SilkScreenMap;
                // A drive seen for the first time gets its entry here; the lines below and
                // setSilkScreenWhenKnown rely on it.
                if (!map.contains(id)) map[id] = Json{{"SilkScreen", nullptr}, {"ErrorCount", 0}};
                if (!map[id]["SilkScreen"].is_null()) continue;
                // After MaxErrorCount failed tries the drive is passed over for good, unless a
                // label is set from elsewhere.
                if (map[id]["ErrorCount"].get<int>() >= MaxErrorCount) {
                    LOG_DEBUG(libLog(), text::format("Failed to get %s silkScreen.", id.c_str()));
                    continue;
                }
            }
            if (!started) {
                // A refused start ends the pass without raising a drive's ErrorCount, so the
                // drives keep their remaining tries for the next pass.
                if (!ipmiLightDiskRespondCheck(ipmiInfoBMCLightDisk("Start"))) return nullptr;
                started = true;
                LOG_DEBUG(libLog(), "Info Vemo Light Disk Start OK!");
            }
            auto label = getSpecifySilkScreenInfo(id);
            // An empty label counts as a failed try, just like a missing one.
            if (label && !label->empty()) {
                {
                    std::lock_guard<std::mutex> g(ss().mutex);
                    ss().SilkScreenMap[id]["SilkScreen"] = *label;
                }
                LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr,
                                              ItemLevels{Json(id), nullptr, nullptr, nullptr});
                LOG_INFO(libLog(), text::format("Disk item: %s, silk screen: %s.", id.c_str(), label->c_str()));
            } else {
                std::lock_guard<std::mutex> g(ss().mutex);
                auto& entry = ss().SilkScreenMap[id];
                entry["ErrorCount"] = entry["ErrorCount"].get<int>() + 1;
            }
        }
    } catch (const std::exception&) {
        // An exception ends the loop for the remaining drives and counts no error, but control
        // still reaches the stop notice below.
        LOG_EXCEPTION(libLog(), text::format("Failed to get %s silkScreen.", current.c_str()));
    }
    if (started) {
        bool ended = false;
        // Up to three stop notices go out until one is answered with code 0; a missing reply does
        // not compare equal to 0 and is tried again.
        for (int i = 0; i < 3 && !ended; ++i) ended = ipmiInfoBMCLightDisk("Stop") == 0;
        if (!ended)
            LOG_ERROR(libLog(), "Info Vemo Light Disk End failed.");
        else
            LOG_DEBUG(libLog(), "Info Vemo Light Disk End OK!");
    }
    return nullptr;
}

// Resolves the id into the helper drive object and the address list. The LED methods act on the
// drive parsed last, so this must run for the same id just before them.
bool DrivesSilkScreen::parseId(const std::string& id) {
    // Emptied first, so a failed parse leaves no address of the previous drive.
    bdfList_.clear();
    if (!drives_) drives_ = newDrivesObject();
    if (!drives_) return false;
    copyObjectKeys(*drives_);
    Json parsed = drives_->getDiskItemTypeAndId(id);
    if (!parsed.is_array() || parsed.empty() || parsed[0] != CommonMethods::OK) return false;
    auto parts = text::split(id, "_");
    // Keeps the parts between the first and the last: "PCH_0000:00:17.0_ata3" leaves just
    // "0000:00:17.0".
    for (size_t i = 1; i + 1 < parts.size(); ++i) bdfList_.push_back(parts[i]);
    return true;
}

std::optional<std::string> DrivesSilkScreen::getSpecifySilkScreenInfo(const std::string& id) {
    if (!parseId(id)) return std::nullopt;
    const Json kind = drives_->getDiskItemType();
    if (kind == "PCH") return getPchSilkScreen(id);
    // Software RAID members also report the kind "RAID", so the flag has to separate them here.
    if (kind == "RAID") return drives_->isSoftRaidDisk() ? getSoftAdSilkScreen(id) : getHardAdSilkScreen(id);
    return std::nullopt;
}

bool DrivesSilkScreen::ledOnByLibrary() {
    auto lib = StorageControllers::diskLib();
    const Json ids = drives_->getDiskCIDAndDID();
    if (!lib || ids[0].is_null() || ids[1].is_null()) return false;
    return lib->libStorelibCtrlPdLocateLedOn(ids[0].get<uint32_t>(), ids[1].get<uint32_t>());
}

// Pauses 0.2 s between tries but not after the last, so three tries wait 0.4 s at most. A final
// failure is only logged.
void DrivesSilkScreen::ledOffByLibrary(int tries) {
    auto lib = StorageControllers::diskLib();
    const Json ids = drives_->getDiskCIDAndDID();
    if (!lib || ids[0].is_null() || ids[1].is_null()) return;
    const uint32_t ad = ids[0].get<uint32_t>(), pd = ids[1].get<uint32_t>();
    for (int i = 1; i <= tries; ++i) {
        if (lib->libStorelibCtrlPdLocateLedOff(ad, pd)) return;
        LOG_DEBUG(libLog(), text::format("Failed to set locate Led off (%u/%u), try %d.", ad, pd, i));
        if (i < tries) pause(0.2);
    }
}

// The LED must be lit, given LedWait seconds to show and then asked about, and turned off whatever
// the answer.
std::optional<std::string> DrivesSilkScreen::getHardAdSilkScreen(const std::string& id) {
    const Json ids = drives_->getDiskCIDAndDID();
    if (ids[0].is_null() || ids[1].is_null()) return std::nullopt;
    if (!ledOnByLibrary()) {
        LOG_WARNING(libLog(), text::format("Failed to set locate Led on (%s/%s).", text::pyStr(ids[0]).c_str(),
                                           text::pyStr(ids[1]).c_str()));
        return std::nullopt;
    }
    std::optional<std::string> label;
    try {
        pause(LedWait);
        label = ipmiGetSingleSilkScreen(id);
    } catch (...) {
        // Without this an exception from the BMC request would leave the LED lit and disturb the
        // list comparison for later drives.
        ledOffByLibrary(3);
        throw;
    }
    ledOffByLibrary(3);
    return label;
}

std::optional<std::string> DrivesSilkScreen::getSoftAdSilkScreen(const std::string& id) {
    const Json ids = drives_->getDiskCIDAndDID();
    if (ids[0].is_null() || ids[1].is_null()) return std::nullopt;
    // Tried first because it needs neither an LED change nor a wait; it is asked again below when
    // the LED way yields no label.
    if (auto label = ipmiGetSilkScreenByBdfAndPort(id)) return label;
    if (!ledOnByLibrary()) return ipmiGetSilkScreenByBdfAndPort(id);
    pause(LedWait);
    auto label = ipmiGetSingleSilkScreen(id);
    auto lib = StorageControllers::diskLib();
    if (lib && !lib->libStorelibCtrlPdLocateLedOff(ids[0].get<uint32_t>(), ids[1].get<uint32_t>()))
        LOG_DEBUG(libLog(), "Hard Raid Drive setDrivesLocateLedOff failed!");
    if (label) return label;
    LOG_DEBUG(libLog(), "Failed to get silkscreen by BDF-port");
    return ipmiGetSilkScreenByBdfAndPort(id);
}

// Goes from cheap to costly: the port query, then the LED, then the board table. A drive without
// an address or on an IDE-mode controller stops after the query and does not reach the table.
std::optional<std::string> DrivesSilkScreen::getPchSilkScreen(const std::string& id) {
    if (auto label = ipmiGetSilkScreenByBdfAndPort(id)) return label;
    if (bdfList_.empty() || isIdeMode(bdfList_[0])) return std::nullopt;
    std::optional<std::string> label;
    if (setPchDriveLocateLedStatus(id, 0x80000)) {
        try {
            pause(LedWait);
            label = ipmiGetSingleSilkScreen(id);
        } catch (...) {
            setPchDriveLocateLedStatus(id, 0);
            throw;
        }
        // A failed turn-off is only logged; the label already read stays valid.
        if (!setPchDriveLocateLedStatus(id, 0))
            LOG_DEBUG(libLog(), text::format("PCH Drive{%s} setDrivesLocateLedOff failed!", id.c_str()));
    }
    if (label) return label;
    return getSilkScreenByConfigurationFile(id);
}

std::optional<std::string> DrivesSilkScreen::ipmiGetSilkScreenByBdfAndPort(const std::string& id) {
    auto port = getDrivesPortNumber(id);
    if (!port) {
        LOG_DEBUG(libLog(), text::format("Failed to get port for disk %s", id.c_str()));
        return std::nullopt;
    }
    // The query names one controller address, so an id with several address parts cannot be asked
    // this way.
    if (bdfList_.size() != 1) {
        LOG_DEBUG(libLog(), text::format("BDF %s is not supported", listText(bdfList_).c_str()));
        return std::nullopt;
    }
    const std::string text = bdfList_[0] + "_" + std::to_string(*port);
    // Both length bytes of the frame must stay below 256: 200 characters make a 212-byte frame
    // with length 210.
    if (text.size() > 200) return std::nullopt;
    return parseLabelReply(sendFrame(labelByPortFrame(text)));
}

// One attempt only. For RAID drives the target comes from the last parsed id, not from the
// argument, so the two must match.
bool DrivesSilkScreen::setDriveLedOff(const std::string& id) {
    if (drives_->getDiskItemType() == "RAID") {
        auto lib = StorageControllers::diskLib();
        const Json ids = drives_->getDiskCIDAndDID();
        if (!lib || ids[0].is_null() || ids[1].is_null()) return false;
        return lib->libStorelibCtrlPdLocateLedOff(ids[0].get<uint32_t>(), ids[1].get<uint32_t>());
    }
    if (bdfList_.empty() || isIdeMode(bdfList_[0])) return false;
    return setPchDriveLocateLedStatus(id, 0);
}

// Expects the drive's LED to have just been lit. With list support the label is the one that
// appeared: last {A1} and current {A1, B2} give B2. If none appeared, the LED is turned off and
// the label that vanishes is taken; without list support the BMC is asked for a single label.
std::optional<std::string> DrivesSilkScreen::ipmiGetSingleSilkScreen(const std::string& id) {
    if (ipmiSupportSilkScreenList()) {
        auto current = askLabelList();
        LOG_INFO_NOSYSLOG(libLog(), text::format("Last silkScreen list:%s, current:%s.",
                                                 listText(lastSilkScreenList_).c_str(), listText(current).c_str()));
        bool tryOff = !current || current->empty();
        if (current && !current->empty()) {
            std::vector<std::string> added;
            for (const auto& l : *current)
                if (!silkContains(lastSilkScreenList_, l)) added.push_back(l);
            lastSilkScreenList_ = *current;
            if (added.size() == 1) {
                LOG_INFO(libLog(), text::format("Get disk silkScreen %s with multiple Led on.", added[0].c_str()));
                // The caller turns this LED off next, so its label must leave the baseline, or
                // lighting the drive again would not show as a change.
                lastSilkScreenList_.erase(std::find(lastSilkScreenList_.begin(), lastSilkScreenList_.end(), added[0]));
                return added[0];
            }
            // With several new labels there is no telling which belongs to this drive, so the try
            // fails; the baseline already holds the new list.
            if (added.size() > 1) {
                LOG_ERROR(libLog(), text::format("Led state changed too fast, skipped %s.", id.c_str()));
                return std::nullopt;
            }
            LOG_INFO(libLog(), text::format("Maybe disk %s is already lighted.", text::pyRepr(Json(id)).c_str()));
            // No new label suggests the LED was lit beforehand, so the opposite change is used to
            // find it.
            tryOff = true;
        }
        if (tryOff) {
            LOG_INFO(libLog(), "Trying to turn off Led to get silkScreen list.");
            if (!setDriveLedOff(id)) {
                LOG_ERROR(libLog(), "Failed to light disk.");
                return std::nullopt;
            }
            pause(LedWait);
            auto after = askLabelList();
            LOG_INFO_NOSYSLOG(libLog(), text::format("Last silkScreen list:%s, current:%s.",
                                                     listText(lastSilkScreenList_).c_str(), listText(after).c_str()));
            if (after) {
                // With last {A1, B2} and now {A1}, B2 is the drive's label. None or several
                // vanished labels give no answer.
                std::vector<std::string> vanished;
                for (const auto& l : lastSilkScreenList_)
                    if (!silkContains(*after, l)) vanished.push_back(l);
                lastSilkScreenList_ = *after;
                if (vanished.size() == 1) {
                    LOG_INFO(libLog(), text::format("Get disk silkScreen %s here when set LED off.", vanished[0].c_str()));
                    return vanished[0];
                }
                LOG_ERROR(libLog(), text::format("Led state changed too fast, skipped %s.", id.c_str()));
                return std::nullopt;
            }
        }
    }
    auto label = parseLabelReply(sendFrame(singleLabelFrame()));
    if (!label) return std::nullopt;
    // Dropped from the baseline for the same reason as above: the LED is about to go out.
    auto it = std::find(lastSilkScreenList_.begin(), lastSilkScreenList_.end(), *label);
    if (it != lastSilkScreenList_.end()) lastSilkScreenList_.erase(it);
    return label;
}

// Works through a second resolver, so the id parsed in this instance stays intact. An exception on
// one drive is logged and the others still get their turn.
void DrivesSilkScreen::setAllDriveLocateLedOff(const std::vector<std::string>& ids) {
    auto other = newResolver();
    if (!other) return;
    copyObjectKeys(*other);
    for (const auto& id : ids) {
        try {
            if (other->parseId(id)) other->setDriveLedOff(id);
        } catch (const std::exception&) {
            LOG_EXCEPTION(libLog(), text::format("Failed to set %s Led off.", id.c_str()));
        }
    }
}

// ---------------------------------------------------------------- ports and the board table

std::optional<long long> DrivesSilkScreen::getDrivesPortNumber(const std::string& id) {
    // "Slot12" or "disk3" at the end gives the port directly, 12 or 3; ids ending in an ata or
    // host number are looked up through their single controller address.
    static const text::Regex tail("(?:Slot|disk)([0-9]+)$");
    if (auto m = tail.search(id)) return text::parseInt(m->group(1));
    if (bdfList_.size() != 1) return std::nullopt;
    return getDrivesPortById(id, bdfList_[0]);
}

// Gives each board of a shared key its own copy of the entry: "B1,B2" becomes "B1" and "B2". Empty
// names between commas are dropped.
Json DrivesSilkScreen::splitBoardKeys(const Json& table) {
    Json out = Json::object();
    for (const auto& [key, entry] : table.items()) {
        if (key.size() > 1 && key.find(',', 1) != std::string::npos) {
            for (const auto& one : text::split(key, ","))
                if (!one.empty()) out[one] = entry;
        } else {
            out[key] = entry;
        }
    }
    return out;
}

// True means only that loading is settled; the table may still be empty, which callers have to
// check.
bool DrivesSilkScreen::loadServerSilkScreenConfiguration() {
    std::lock_guard<std::mutex> g(ss().mutex);
    if (ss().ServerSilkScreenDict) return true;
    const std::string path = CommonMethods::joinRoot(ServerSilkScreenFile);
    try {
        auto loaded = JsonFile::load(path);
        if (!loaded) return false;  // tried again next time
        if (!loaded->is_object()) throw std::runtime_error("not an object");
        ss().ServerSilkScreenDict = splitBoardKeys(*loaded);
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to load %s", path.c_str()));
        // Content that cannot be used is remembered as an empty table, unlike a load that returned
        // nothing, which is repeated.
        ss().ServerSilkScreenDict = Json::object();
    }
    return true;
}

Json DrivesSilkScreen::boardName() {
    {
        std::lock_guard<std::mutex> g(ss().mutex);
        if (ss().ServerBoradName.is_string() && !ss().ServerBoradName.get<std::string>().empty())
            return ss().ServerBoradName;
    }
    // Asked without the lock, so two threads may both get here; each simply stores the name it
    // got. An empty name is not stored and is asked for again next time.
    const std::string name = getServerBoradName();
    if (name.empty()) return nullptr;
    {
        std::lock_guard<std::mutex> g(ss().mutex);
        ss().ServerBoradName = name;
    }
    Drives::setServerBoardName(name);
    return name;
}

void DrivesSilkScreen::refreshWN38PUZRSign() {
    auto list = sendFrame(fruListFrame());
    // Without a usable list the sign stays unset, so a later lookup scans again.
    if (!list || list->size() < 11) return;
    bool found = false;
    for (size_t i = 10; i < list->size() && !found; ++i) {
        auto fru = sendFrame(readFruFrame((*list)[i]));
        // Eight bytes from position 27 end at 35, hence the size check before the comparison.
        if (fru && fru->size() >= 35 && std::equal(std::begin(WN38PUZR_ASCLL), std::end(WN38PUZR_ASCLL), fru->begin() + 27))
            found = true;
    }
    std::lock_guard<std::mutex> g(ss().mutex);
    ss().IS_WN38PUZR = found;
}

std::optional<std::string> DrivesSilkScreen::getSilkScreenByConfigurationFile(const std::string& id) {
    if (bdfList_.size() != 1) return std::nullopt;
    if (!loadServerSilkScreenConfiguration()) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(ss().mutex);
        if (ss().ServerSilkScreenDict->empty()) return std::nullopt;
    }
    const Json board = boardName();
    // The table is keyed by the first eight characters of the board name; a shorter name is used
    // whole.
    const std::string shortName = board.is_string() ? board.get<std::string>().substr(0, 8) : std::string();
    bool variantUnknown = false;
    {
        std::lock_guard<std::mutex> g(ss().mutex);
        const Json& table = *ss().ServerSilkScreenDict;
        if (!table.contains(shortName) || !table[shortName].is_object()) {
            LOG_DEBUG(libLog(), text::format("Unsupported server : %s.", shortName.c_str()));
            return std::nullopt;
        }
        variantUnknown = shortName == "WN38KELT" && !ss().IS_WN38PUZR;
    }
    // The scan sends a frame per FRU id, so the need for it is noted under the lock and the work
    // done after its release.
    if (variantUnknown) refreshWN38PUZRSign();
    auto port = getDrivesPortNumber(id);
    std::lock_guard<std::mutex> g(ss().mutex);
    Json& entry = (*ss().ServerSilkScreenDict)[shortName];
    if (shortName == "WN38KELT" && ss().IS_WN38PUZR == true && entry.contains(WN38PUZR) &&
        entry[WN38PUZR].is_object()) {
        // Copied first, because adding keys to the entry while walking one of its own members is
        // unsafe. The variant's ports replace the common ones in the stored table, and doing so
        // again changes nothing.
        const Json variant = entry[WN38PUZR];
        for (const auto& [bdf, ports] : variant.items()) entry[bdf] = ports;
    }
    const std::string bdf = text::upper(bdfList_[0]);
    Json ports;
    if (entry.contains(bdf)) {
        ports = entry[bdf];
    } else if (!entry.empty()) {
        static const text::Regex literal("[A-Z0-9:.]*");
        // An exact address wins. Keys are tried as patterns only if the first one holds a
        // character outside those of a plain address.
        if (!literal.fullmatch(entry.begin().key())) {
            for (const auto& [key, value] : entry.items()) {
                if (key == WN38PUZR) continue;
                try {
                    // A match anywhere in the address is enough and the first matching key wins; a
                    // key that is no valid pattern is logged and passed over.
                    if (text::Regex(key).search(bdf)) {
                        ports = value;
                        break;
                    }
                } catch (const std::exception&) {
                    LOG_DEBUG(libLog(), text::format("Invalid pattern %s.", key.c_str()));
                }
            }
        }
    }
    if (!ports.is_object() || !port) return std::nullopt;
    // Port 3 is looked up as "Port3"; a missing or non-text value gives no label.
    const std::string key = "Port" + std::to_string(*port);
    if (!ports.contains(key) || !ports[key].is_string()) return std::nullopt;
    return ports[key].get<std::string>();
}
