/*
 * Keeps one process-wide record of the BMC's address, port, token, switch id, SMS id and offline
 * state, guarded by a single mutex. The registration code fills it through the setters, and
 * request and heartbeat code reads it back. getAllInfo copies part of it into the instance's
 * attributes. An offline report of 1 also starts a detached thread that puts the state back to 0
 * unless cancelTimer wakes it first.
 */
#include <memory>
#include <mutex>
#include <thread>

#include "bin/BaseLibAdapter.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace {


// The initial port and SMS id are repeated in RegInfo::reset, so a new default has to be changed
// in both places.
struct RegInfoState {
    std::mutex mutex;
    std::string VemoIpStr;
    std::string VemoPortStr = "40443";
    std::string VemoToken;
    int VemoSwID = 0;
    std::string VemoSmsID = "/Sms/1";
    int restfulOffLine = 0;
    std::shared_ptr<Interrupt> timer;  // the newest pending reset
};

// Allocated once and never freed, so a detached reset thread can still lock the mutex while the
// process exits.
RegInfoState& regInfoSt() {
    static RegInfoState* s = new RegInfoState();
    return *s;
}

}  // namespace

RegInfo::RegInfo() : BaseLibClass(BaseLibClass::Bare{}) {
    setAttr("registered", false);
    setAttr("heartStatus", 0);
    setAttr("VemoID", nullptr);
    setAttr("VemoIP", nullptr);
    setAttr("VemoPort", nullptr);
    setAttr("VemoSmsID", nullptr);
    setAttr("flagFilePath", nullptr);
}

const MethodTable& RegInfo::methods() const {
    static const MethodTable t = MethodTable::inherit(BaseLibClass::methods())
                                     .read("getAllInfo", &RegInfo::getAllInfo, 0, 4)
                                     .read("getOfflineInfo", &RegInfo::getOfflineInfoRead, 0, 4);
    return t;
}

// Copies the fields under one lock, so address and port belong together. The switch id is not
// included; getBmcSwID gives it.
Json RegInfo::getRegInfo() {
    auto& s = regInfoSt();
    std::lock_guard<std::mutex> g(s.mutex);
    Json j = Json::object();
    j["VemoIpStr"] = s.VemoIpStr;
    j["VemoPortStr"] = s.VemoPortStr;
    j["VemoToken"] = s.VemoToken;
    j["VemoSmsID"] = s.VemoSmsID;
    j["restfulOffLine"] = s.restfulOffLine;
    return j;
}

// Also used to clear the record: ("", "", 0) leaves the port empty, not at 40443.
void RegInfo::setBmcReginfo(const std::string& ip, const std::string& port, int swId) {
    auto& s = regInfoSt();
    std::lock_guard<std::mutex> g(s.mutex);
    s.VemoIpStr = ip;
    s.VemoPortStr = port;
    s.VemoSwID = swId;
}

int RegInfo::getBmcSwID() {
    std::lock_guard<std::mutex> g(regInfoSt().mutex);
    return regInfoSt().VemoSwID;
}

// The heartbeat frame carries this value in byte 10.
int RegInfo::getRestfulState() {
    std::lock_guard<std::mutex> g(regInfoSt().mutex);
    return regInfoSt().restfulOffLine;
}

void RegInfo::setBmcToken(const std::string& token) {
    std::lock_guard<std::mutex> g(regInfoSt().mutex);
    regInfoSt().VemoToken = token;
}

void RegInfo::setBmcSmsID(const std::string& smsId) {
    {
        // Released before the adapter call below, so the mutex is not held during it.
        std::lock_guard<std::mutex> g(regInfoSt().mutex);
        regInfoSt().VemoSmsID = smsId;
    }
    // Both "/Sms/1" and "Sms/1" give ["Sms", "1"]; a text such as "a/b/c/d" falls back to that
    // same pair, while the stored id keeps the text as given.
    auto parts = text::split(smsId, "/");
    Json pairValue;
    if (parts.size() == 3)
        pairValue = Json::array({parts[1], parts[2]});
    else if (parts.size() == 2)
        pairValue = Json::array({parts[0], parts[1]});
    else
        pairValue = Json::array({"Sms", "1"});
    BaseLibAdapter::setVEMOSmsInfo(pairValue);
}

void RegInfo::setVEMORegInfo(bool registered, bool offline) {
    BaseLibAdapter::setVEMORegInfo(Json{{"registered", registered}, {"offline", offline}});
}

void RegInfo::setRestartRedfishInfo(bool restart) {
    BaseLibAdapter::setRestartRedfishInfo(restart);
    LOG_INFO(logger(), text::format("Set Redfish restart flag: %s", restart ? "True" : "False"));
}

// Sets the offline state, despite its name.
void RegInfo::getOfflineInfo(int state) {
    try {
        auto& s = regInfoSt();
        std::lock_guard<std::mutex> g(s.mutex);
        s.restfulOffLine = state;
        if (state == 1) {
            // Each report starts a reset of its own; earlier ones still run.
            auto intr = std::make_shared<Interrupt>();
            // Only the newest reset can be cancelled. The thread captures its own reference, so
            // replacing this one never destroys an Interrupt still being waited on.
            s.timer = intr;
            const bool started = threads::tryStartDetached([intr] {
                try {
                    // False means the time ran out uninterrupted. The nested call passes 0, so it
                    // starts no further reset.
                    if (!Clock::get()->waitFor(OFFLINE_RESET_SECONDS, intr.get())) getOfflineInfo(0);
                } catch (...) {
                    LOG_EXCEPTION(logger(), "Offline reset failed.");
                }
            });
            if (!started) {
                // Nothing would clear it: the state is not kept.
                s.restfulOffLine = 0;
                s.timer.reset();
                LOG_ERROR(logger(), "Failed to start the offline reset, offline status not kept.");
                return;
            }
            LOG_INFO(logger(), "Olvu is in offline status, clear state after 5 minutes.");
        }
    } catch (const std::exception& e) {
        LOG_DEBUG(logger(), text::format("Failed to set offline status, message: %s", e.what()));
    }
}

// Leaves the offline state untouched. The pointer is moved out, so a second call finds nothing to
// trigger.
void RegInfo::cancelTimer() {
    std::shared_ptr<Interrupt> t;
    {
        std::lock_guard<std::mutex> g(regInfoSt().mutex);
        t = std::move(regInfoSt().timer);
    }
    if (t) t->trigger();
}

void RegInfo::reset() {
    // Must come before the lock below: cancelTimer takes the same non-recursive mutex.
    cancelTimer();
    auto& s = regInfoSt();
    std::lock_guard<std::mutex> g(s.mutex);
    s.VemoIpStr.clear();
    s.VemoPortStr = "40443";
    s.VemoToken.clear();
    s.VemoSwID = 0;
    s.VemoSmsID = "/Sms/1";
    s.restfulOffLine = 0;
}

Json RegInfo::getAllInfo(const CallArgs&) {
    auto& s = regInfoSt();
    // Register publishes an address while holding its own mutex and then takes this one. Nothing
    // called under this lock may take Register's mutex; the two getters below read atomics only.
    std::lock_guard<std::mutex> g(s.mutex);
    setAttr("heartStatus", Register::heartStatus());
    setAttr("registered", Register::registered());
    setAttr("VemoIP", s.VemoIpStr);
    setAttr("VemoPort", s.VemoPortStr);
    setAttr("VemoID", s.VemoSwID);
    setAttr("VemoSmsID", s.VemoSmsID);
    return nullptr;
}

// A missing or non-integer argument counts as 0 and so clears the offline state.
Json RegInfo::getOfflineInfoRead(const CallArgs& args) {
    int state = 0;
    if (!args.items.empty() && args.items[0].is_number_integer()) state = args.items[0].get<int>();
    getOfflineInfo(state);
    return nullptr;
}
