// Stand-in of the closed OAM link-detection library. It keeps, per process,
// the state of each port the agent registers (interface index, discovery
// times, mode, enabled) and fills the two records through its own byte
// offsets (x86-64 layout of the library's structures). It sends no frames.
//
// Fixture: the file named by OLVU_SIM_TREVO_FIXTURE, else
// $OLVU_SIM_FIXTURES/trevo.json; read again at every call.
//   {"results": {"<function>": <code>},          forced result of a setter
//    "ports": {"<interface index>": {
//        "discovery": {"result": 0, "discovery_state": 1, "pkt_state": 1, "lost_link_alarm_state": 0},
//        "statistic": {"result": 0, "send_pkt_cnt": 10, "send_short_pkt_cnt": 10, "send_middle_pkt_cnt": 0,
//                      "send_long_pkt_cnt": 0, "recv_pkt_cnt": 9, "recv_short_pkt_cnt": 9,
//                      "recv_middle_pkt_cnt": 0, "recv_long_pkt_cnt": 0, "err_pkt_cnt": 0}}}}
// Without a "result" the getters answer 0 for a registered port and 2 (not
// registered) for any other; missing states follow the port's enabled flag,
// missing counters are 0. Every call is appended to OLVU_SIM_TREVO_LOG when
// set ("<function> <arguments>").
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "../SimFixture.h"

namespace {

using nlohmann::json;

// OAM_DISCOVERY_INFO_S
enum : size_t {
    ENABLE_STATE = 0, RUN_STATE = 4, WORK_MODE = 8, SEND_PKT_INTERVAL = 12, LOST_LINK_TIME = 16,
    DISCOVERY_STATE = 20, PKT_STATE = 24, LOST_LINK_ALARM_STATE = 28
};
// OAM_STATISTIC_INFO_S: nine u64 counters from offset 0.
const char* const COUNTERS[] = {"send_pkt_cnt",       "send_short_pkt_cnt",  "send_middle_pkt_cnt",
                                "send_long_pkt_cnt",  "recv_pkt_cnt",        "recv_short_pkt_cnt",
                                "recv_middle_pkt_cnt", "recv_long_pkt_cnt", "err_pkt_cnt"};
constexpr int NOT_REGISTERED = 2;

struct Port {
    bool enabled = false;
    uint32_t mode = 0;
    uint32_t sendInterval = 0;
    uint32_t lostTime = 0;
};

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
std::map<uint32_t, Port>& ports() {
    static std::map<uint32_t, Port> p;
    return p;
}

json loadFixture() { return simfixture::load("OLVU_SIM_TREVO_FIXTURE", "trevo.json"); }

void logCall(const std::string& line) { simfixture::logLine("OLVU_SIM_TREVO_LOG", line); }

std::string args(std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values) s += " " + std::to_string(v);
    return s;
}

// A forced setter result from the fixture, or 0.
int forced(const char* fn) {
    json doc = loadFixture();
    if (doc.contains("results") && doc["results"].is_object() && doc["results"].contains(fn) &&
        doc["results"][fn].is_number_integer())
        return doc["results"][fn].get<int>();
    return 0;
}

json portSection(uint32_t idx, const char* name) {
    json doc = loadFixture();
    const std::string key = std::to_string(idx);
    if (!doc.contains("ports") || !doc["ports"].is_object() || !doc["ports"].contains(key)) return nullptr;
    const json& p = doc["ports"][key];
    if (!p.is_object() || !p.contains(name) || !p[name].is_object()) return nullptr;
    return p[name];
}

[[maybe_unused]] void putU32(uint8_t* rec, size_t at, uint32_t v) { std::memcpy(rec + at, &v, sizeof v); }
void putU64(uint8_t* rec, size_t at, uint64_t v) { std::memcpy(rec + at, &v, sizeof v); }

uint64_t numberOr(const json& s, const char* key, uint64_t dflt) {
    if (s.is_object() && s.contains(key) && s[key].is_number_unsigned()) return s[key].get<uint64_t>();
    if (s.is_object() && s.contains(key) && s[key].is_number_integer()) return static_cast<uint64_t>(s[key].get<int64_t>());
    return dflt;
}

// The result of a getter: the fixture's, else 0 for a registered port.
int getterResult(const json& s, bool registered) {
    if (s.is_object() && s.contains("result") && s["result"].is_number_integer()) return s["result"].get<int>();
    return registered ? 0 : NOT_REGISTERED;
}

// A setter on a registered port: the forced result, else 2 for a port not
// registered, else 0 after the change.
template <class Change>
int onPort(const char* fn, uint32_t idx, Change change) {
    int r = forced(fn);
    std::lock_guard<std::mutex> g(stateMutex());
    auto it = ports().find(idx);
    if (r == 0 && it == ports().end()) r = NOT_REGISTERED;
    if (r == 0) change(it->second);
    return r;
}

}  // namespace

extern "C" {

int oam_api_log_init(void) {
    logCall("oam_api_log_init");
    return 0;
}

int oam_api_eth_port_register(uint32_t idx) {
    logCall("oam_api_eth_port_register" + args({idx}));
    int r = forced("oam_api_eth_port_register");
    if (r == 0) {
        std::lock_guard<std::mutex> g(stateMutex());
        ports()[idx] = Port{};
    }
    return r;
}

int oam_api_port_unregister(uint32_t idx) {
    logCall("oam_api_port_unregister" + args({idx}));
    int r = forced("oam_api_port_unregister");
    std::lock_guard<std::mutex> g(stateMutex());
    if (r == 0 && ports().erase(idx) == 0) r = NOT_REGISTERED;
    return r;
}

int oam_api_set_discovery_time_config(uint32_t idx, uint32_t sendInterval, uint32_t lostTime) {
    logCall("oam_api_set_discovery_time_config" + args({idx, sendInterval, lostTime}));
    return onPort("oam_api_set_discovery_time_config", idx, [&](Port& p) {
        p.sendInterval = sendInterval;
        p.lostTime = lostTime;
    });
}

int oam_api_set_mode_by_port(uint32_t idx, uint32_t mode) {
    logCall("oam_api_set_mode_by_port" + args({idx, mode}));
    return onPort("oam_api_set_mode_by_port", idx, [&](Port& p) { p.mode = mode; });
}

int oam_api_set_enable_by_port(uint32_t idx, uint32_t enable) {
    logCall("oam_api_set_enable_by_port" + args({idx, enable}));
    return onPort("oam_api_set_enable_by_port", idx, [&](Port& p) { p.enabled = enable != 0; });
}

int oam_api_get_discovery_info(uint32_t idx, void* record) {
    logCall("oam_api_get_discovery_info" + args({idx}));
    json s = portSection(idx, "discovery");
    Port p;
    bool registered = false;
    {
        std::lock_guard<std::mutex> g(stateMutex());
        auto it = ports().find(idx);
        registered = it != ports().end();
        if (registered) p = it->second;
    }
    int r = getterResult(s, registered);
    if (r != 0) return r;
    auto* rec = static_cast<uint8_t*>(record);
    putU32(rec, ENABLE_STATE, p.enabled ? 1 : 0);
    putU32(rec, RUN_STATE, p.enabled ? 1 : 0);
    putU32(rec, WORK_MODE, p.mode);
    putU32(rec, SEND_PKT_INTERVAL, p.sendInterval);
    putU32(rec, LOST_LINK_TIME, p.lostTime);
    const uint32_t on = p.enabled ? 1 : 0;
    putU32(rec, DISCOVERY_STATE, static_cast<uint32_t>(numberOr(s, "discovery_state", on)));
    putU32(rec, PKT_STATE, static_cast<uint32_t>(numberOr(s, "pkt_state", on)));
    putU32(rec, LOST_LINK_ALARM_STATE, static_cast<uint32_t>(numberOr(s, "lost_link_alarm_state", 0)));
    return 0;
}

int oam_api_get_statistic_info(uint32_t idx, void* record) {
    logCall("oam_api_get_statistic_info" + args({idx}));
    json s = portSection(idx, "statistic");
    bool registered = false;
    {
        std::lock_guard<std::mutex> g(stateMutex());
        registered = ports().count(idx) > 0;
    }
    int r = getterResult(s, registered);
    if (r != 0) return r;
    auto* rec = static_cast<uint8_t*>(record);
    for (size_t i = 0; i < std::size(COUNTERS); ++i) putU64(rec, 8 * i, numberOr(s, COUNTERS[i], 0));
    return 0;
}

}  // extern "C"
