/*
 * Keeps one process-wide OAM configuration in memory and mirrored in a file, both guarded by a
 * single mutex. A start goes through initOAMCfg, which loads, checks and stores; readers then work
 * on copies from getOAMCfg. A change can be written to the file first with storeFile, after
 * storedText has kept the old text, and then ends in takeAppliedCfg or restoreFile. The mutex is
 * not recursive, so code that holds it must not call another function here that locks it.
 */
#include "lib/common/nic/OAMCfg.h"

#include <climits>
#include <exception>
#include <filesystem>

#include <openssl/evp.h>

#include "bin/TimerAction.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {


// Guarded by OlvuOAMCfgLock: the configuration, its file and the running list.
struct OamCfgState {
    std::mutex OlvuOAMCfgLock;
    // Empty until a configuration is loaded or set; initOAMCfg and effectiveCfg use this to decide
    // whether the file is still to be read.
    std::optional<Json> OlvuOAMCfg;
    std::vector<uint32_t> OlvuOAMRunningIdxList;
    std::shared_ptr<TimerAction> OAMAction;
};
// Built at the first call, which the language makes thread-safe, so the state is ready however
// early another static object asks for it.
OamCfgState& oamCfgSt() {
    static OamCfgState s;
    return s;
}

// Drives the attributes of the document and the comparison in sameCfg; a key added here also needs
// its rule in checkOAMCfg and its place in etagOf.
const char* const DOC_KEYS[] = {OAMCfg::ENABLE, OAMCfg::IFACE_LIST, OAMCfg::PASSIVE_MODE, OAMCfg::SEND_INTERVAL,
                                OAMCfg::LOST_TIME};

// An integer as the check counts it: booleans as 0 and 1.
std::optional<long long> intOf(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned values, so these are left to the next line,
    // which refuses those above LLONG_MAX instead of letting them wrap negative. Floats, strings
    // and null give nothing.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX))
        return static_cast<long long>(v.get<unsigned long long>());
    return std::nullopt;
}

const char* word(const Json& v) { return v.is_boolean() && v.get<bool>() ? "True" : "False"; }

std::string cfgPath() { return CommonMethods::joinRoot(OAMCfg::CFG_FILE); }

}  // namespace

OAMCfg::OAMCfg() : BaseLibClass(Bare{}) {
    setAttr("ETag", Json(nullptr));
    for (const char* k : DOC_KEYS) setAttr(k, Json(nullptr));
}

const MethodTable& OAMCfg::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &OAMCfg::getAllInfo, 0, 4);
    return t;
}

// The result travels in the attributes: a null return means they are ready to be read. Without a
// loaded configuration they are left untouched, which on a new object means the nulls of the
// constructor.
Json OAMCfg::getAllInfo(const CallArgs& args) {
    if (args.size() > 0) return Json::array({400, "Invalid arguments."});
    auto cfg = getOAMCfg();
    if (!cfg) return nullptr;
    setAttr("ETag", etagOf(*cfg));
    for (const char* k : DOC_KEYS) setAttr(k, cfg->contains(k) ? (*cfg)[k] : Json(nullptr));
    return nullptr;
}

Json OAMCfg::defaultCfg() {
    return Json{{ENABLE, false}, {IFACE_LIST, ""}, {PASSIVE_MODE, true}, {SEND_INTERVAL, 200}, {LOST_TIME, 1200}};
}

// The tests build on each other: types first, then sign, then the 100 ms grid, then the order of
// the two times. Because intOf counts booleans, an interval of true passes the type test as 1 and
// fails on the grid, while false becomes 0 and fails the sign test.
std::pair<bool, std::string> OAMCfg::checkOAMCfg(const Json& cfg) {
    if (!cfg.is_object()) return {false, "Invalid argument format."};
    auto member = [&](const char* k) { return cfg.contains(k) ? cfg[k] : Json(nullptr); };
    const Json enable = member(ENABLE), passive = member(PASSIVE_MODE), list = member(IFACE_LIST);
    const auto send = intOf(member(SEND_INTERVAL)), lost = intOf(member(LOST_TIME));
    if (!enable.is_boolean() || !passive.is_boolean() || !send || !lost || !list.is_string())
        return {false, "Invalid argument type."};
    if (*send <= 0 || *lost <= 0) return {false, "Invalid time argument."};
    if (*send % 100 != 0 || *lost % 100 != 0)
        return {false, text::format("OAM timer precision is 100ms, while intervals are %lld and %lld.", *send, *lost)};
    // Equal times are refused too, so the smallest accepted pair is 100 and 200.
    if (*send >= *lost)
        return {false, text::format("OAM send interval %lld is greater than or equal to lost link time %lld.", *send,
                                    *lost)};
    return {true, "OK"};
}

// Field order and the surrounding quotes are part of the hashed text, so altering either changes
// every tag. An integer and its equal boolean form hash alike, and a missing time counts as 0.
std::string OAMCfg::etagOf(const Json& cfg) {
    auto member = [&](const char* k) { return cfg.contains(k) ? cfg[k] : Json(nullptr); };
    std::string t = "\"";
    t += word(member(ENABLE));
    t += word(member(PASSIVE_MODE));
    t += std::to_string(intOf(member(SEND_INTERVAL)).value_or(0));
    t += "'" + text::pyStr(member(IFACE_LIST)) + "'";
    t += std::to_string(intOf(member(LOST_TIME)).value_or(0));
    t += "\"";
    // The tag hashes the formed text itself (its UTF-8 bytes), not the
    // printed form of that text, which would add a second pair of quotes.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(t.data(), t.size(), md, &len, EVP_sha256(), nullptr);
    static const char* const digits = "0123456789abcdef";
    std::string tag;
    // Only the last 8 of the 32 SHA-256 bytes are used, indexes 24 to 31, which gives a tag of 16
    // hex digits.
    for (unsigned int i = len - 8; i < len; ++i) {
        tag += digits[md[i] >> 4];
        tag += digits[md[i] & 0xf];
    }
    return tag;
}

// A missing key equals an explicit null, and members outside the five keys are ignored. Signed 200
// equals unsigned 200, but true differs from 1.
bool OAMCfg::sameCfg(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object()) return false;
    for (const char* k : DOC_KEYS) {
        const Json va = a.contains(k) ? a[k] : Json(nullptr);
        const Json vb = b.contains(k) ? b[k] : Json(nullptr);
        // Booleans and integers stay apart, as the values' types do.
        if (va.type() != vb.type() && !(va.is_number_integer() && vb.is_number_integer())) return false;
        if (va != vb) return false;
    }
    return true;
}

// For example "eth0, eth1,,eth0" gives eth0 and eth1: the empty piece and the second eth0 are
// logged and skipped. Names are compared after trimming, so spaces cannot hide a repeat.
std::vector<std::string> OAMCfg::interfaceNames(const std::string& list) {
    std::vector<std::string> names;
    for (const auto& raw : text::split(list, ",")) {
        const std::string name = text::strip(raw);
        bool taken = false;
        for (const auto& n : names) taken = taken || n == name;
        if (name.empty() || taken) {
            LOG_DEBUG(libLog(), text::format("NIC %s is duplicated or empty.", name.c_str()));
            continue;
        }
        names.push_back(name);
    }
    return names;
}

std::optional<Json> OAMCfg::getOAMCfg() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    return oamCfgSt().OlvuOAMCfg;
}

// Unlike initOAMCfg, a file that fails the check leads to the default here and not to an error,
// and neither memory nor the file is changed.
Json OAMCfg::effectiveCfg() {
    if (auto cur = getOAMCfg()) return *cur;
    std::optional<Json> cfg;
    try {
        cfg = JsonFile::load(cfgPath());
    } catch (const std::exception&) {
        cfg.reset();
    }
    if (!cfg || !checkOAMCfg(*cfg).first) return defaultCfg();
    return *cfg;
}

Json OAMCfg::initOAMCfg() {
    // Once a configuration is in memory the file is not read again, so later edits to the file go
    // unnoticed by this call.
    if (getOAMCfg()) return Json::array({200, "OK."});
    std::optional<Json> cfg;
    try {
        cfg = JsonFile::load(cfgPath());
    } catch (const std::exception&) {
        LOG_EXCEPTION(libLog(), "Load OAM configuration failed.");
        cfg.reset();
    }
    if (!cfg) {
        LOG_INFO(libLog(), "Use default OAM configuration.");
        cfg = defaultCfg();
    }
    // A file that parses but fails the check is not replaced by the default: memory stays empty,
    // and the next call reads the file again.
    auto [ok, msg] = checkOAMCfg(*cfg);
    if (!ok) {
        LOG_ERROR(libLog(), "OAM config check failed:" + msg);
        return Json::array({400, "OAM config check failed."});
    }
    // This also writes the file, so a start without one creates it with the default. The call
    // stands outside the try block, so a write failure reaches the caller as an exception.
    setOAMCfg(*cfg);
    return Json::array({200, "OK."});
}

void OAMCfg::setOAMCfg(const Json& cfg) {
    auto& s = oamCfgSt();
    std::lock_guard<std::mutex> g(s.OlvuOAMCfgLock);
    LOG_INFO(libLog(), text::format("OAM configuration: %s -> %s.",
                                    text::pyRepr(s.OlvuOAMCfg ? *s.OlvuOAMCfg : Json(nullptr)).c_str(),
                                    text::pyRepr(cfg).c_str()));
    // The file comes first: if the store throws, memory still holds the previous configuration.
    JsonFile::store(cfgPath(), cfg, true);
    s.OlvuOAMCfg = cfg;
}

// Reads raw text and not parsed JSON, so restoreFile can put back the same content even when it
// would not parse.
std::optional<std::string> OAMCfg::storedText() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    try {
        return CommonFile::load(cfgPath());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Until takeAppliedCfg runs, getOAMCfg keeps answering with the old configuration although the
// file already holds the new one.
bool OAMCfg::storeFile(const Json& cfg) {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    try {
        JsonFile::store(cfgPath(), cfg, true);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to save OAM configuration %s: %s", text::pyRepr(cfg).c_str(), e.what()));
        return false;
    }
}

void OAMCfg::restoreFile(const std::optional<std::string>& content) {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    try {
        if (content) {
            CommonFile::replaceFile(cfgPath(), *content);
        } else {
            std::error_code ec;
            // The error_code form does not throw, and a file that is already gone is no error.
            std::filesystem::remove(cfgPath(), ec);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Failed to restore OAM configuration file: %s", e.what()));
    }
}

// In contrast to setOAMCfg, a failed write does not stop the update: the change is already in
// effect on the ports, so memory has to follow it.
void OAMCfg::takeAppliedCfg(const Json& cfg) {
    auto& s = oamCfgSt();
    std::lock_guard<std::mutex> g(s.OlvuOAMCfgLock);
    LOG_INFO(libLog(), text::format("OAM configuration: %s -> %s.",
                                    text::pyRepr(s.OlvuOAMCfg ? *s.OlvuOAMCfg : Json(nullptr)).c_str(),
                                    text::pyRepr(cfg).c_str()));
    try {
        JsonFile::store(cfgPath(), cfg, true);
    } catch (const std::exception& e) {
        // The file holds the change as it was asked for, which a start
        // applies the same way.
        LOG_ERROR(libLog(), text::format("Failed to save the applied OAM configuration: %s", e.what()));
    }
    s.OlvuOAMCfg = cfg;
}

// Needs both a whole-name match in the list and Enable set to true; "eth1" does not match an entry
// "eth10". Without a loaded configuration the answer is false, as the file is not consulted.
bool OAMCfg::getEnableStatus(const std::string& name) {
    auto cfg = getOAMCfg();
    if (!cfg || !cfg->is_object() || !cfg->contains(ENABLE) || !cfg->contains(IFACE_LIST)) return false;
    const Json& list = (*cfg)[IFACE_LIST];
    if (!list.is_string()) return false;
    std::string compact;
    // Drops every space, so "eth0, eth1" splits into names that compare directly.
    for (char c : list.get<std::string>())
        if (c != ' ') compact += c;
    bool found = false;
    for (const auto& n : text::split(compact, ",")) found = found || n == name;
    if (!found) return false;
    const Json& enable = (*cfg)[ENABLE];
    return enable.is_boolean() && enable.get<bool>();
}

// Swapping under one lock hands each index to a single caller, even when two threads take the list
// at once.
std::vector<uint32_t> OAMCfg::takeRunningIdxList() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    std::vector<uint32_t> taken;
    taken.swap(oamCfgSt().OlvuOAMRunningIdxList);
    return taken;
}

void OAMCfg::setRunningIdxList(std::vector<uint32_t> idxList) {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    oamCfgSt().OlvuOAMRunningIdxList = std::move(idxList);
}

std::vector<uint32_t> OAMCfg::getRunningIdxList() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    return oamCfgSt().OlvuOAMRunningIdxList;
}

void OAMCfg::setOAMAction(std::shared_ptr<TimerAction> action) {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    oamCfgSt().OAMAction = std::move(action);
}

// The returned shared pointer keeps the action alive for the caller even if setOAMAction replaces
// it meanwhile.
std::shared_ptr<TimerAction> OAMCfg::getOAMAction() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    return oamCfgSt().OAMAction;
}

// The file on disk stays, so a following initOAMCfg reads it again.
void OAMCfg::resetForTest() {
    std::lock_guard<std::mutex> g(oamCfgSt().OlvuOAMCfgLock);
    oamCfgSt().OlvuOAMCfg.reset();
    oamCfgSt().OlvuOAMRunningIdxList.clear();
    oamCfgSt().OAMAction.reset();
}
