// Stand-in of the closed transceiver library. It answers the agent's three
// calls from a JSON fixture and writes the records through its own byte
// offsets (x86-64 layout of the library's structures).
//
// Fixture: the file named by OLVU_SIM_SENKA_FIXTURE, else
// $OLVU_SIM_FIXTURES/senka.json; read again at every call.
//   {"ports": {"<interface>": {
//       "port":   {"result": 0, "support_sff": 1, "support_speed": 16},
//       "type":   {"result": 0, "dev_type": "SFP/SFP+/SFP28"},
//       "module": {"result": 0, "dev_type": "...", "vendor_name": "...", "part_number": "...",
//                  "serial_number": "...", "manufacture_date": "...", "transceive_type": "10GBASE-SR;",
//                  "wavelength": "850nm", "medium_mode": "MM", "support_flag": 1,
//                  "sff_diag_status": [0, 0, 0, 0],
//                  "diag_curr":  {"support_flag": 1, "temp": [..], "vcc": [..], "tx_bias": [..],
//                                 "tx_power": [..], "rx_power": [..]},
//                  "diag_thres": {"support_flag": 1, "temp": [hi alarm, lo alarm, hi warn, lo warn], ...}}}}}
// A text field may also be a list of byte values (to write bytes from 0x80).
// A missing port or section answers -19 (no such device); "result" sets the
// code of a present section. Every call is appended to OLVU_SIM_SENKA_LOG when set
// ("<call> <driver> <interface>").
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "../SimFixture.h"

namespace {

using nlohmann::json;

// Byte offsets of the records, as the library writes them.
constexpr size_t PORT_SUPPORT_SFF = 16, PORT_SUPPORT_SPEED = 20;
constexpr size_t DEV_TYPE = 32, VENDOR_NAME = 56, PART_NUMBER = 88, SERIAL_NUMBER = 120, MANUFACTURE_DATE = 152,
                 TRANSCEIVE_TYPE = 184, WAVELENGTH = 248, MEDIUM_MODE = 256, SUPPORT_FLAG = 264, DIAG_STATUS = 268,
                 DIAG_CURR = 288, DIAG_THRES = 456;
constexpr size_t DIAG_TEMP = 8, DIAG_VCC = 40, DIAG_TX_BIAS = 72, DIAG_TX_POWER = 104, DIAG_RX_POWER = 136;
constexpr int NO_DEVICE = -19;

json loadFixture() { return simfixture::load("OLVU_SIM_SENKA_FIXTURE", "senka.json"); }

void logCall(const char* call, const char* drv, const char* dev) {
    simfixture::logLine("OLVU_SIM_SENKA_LOG",
                        std::string(call) + " " + (drv ? drv : "-") + " " + (dev ? dev : "-"));
}

// The fixture section of one interface, or null.
json section(const char* dev, const char* name) {
    json doc = loadFixture();
    if (!dev || !doc.contains("ports") || !doc["ports"].is_object() || !doc["ports"].contains(dev)) return nullptr;
    const json& port = doc["ports"][dev];
    if (!port.is_object() || !port.contains(name) || !port[name].is_object()) return nullptr;
    return port[name];
}

int resultOf(const json& s) { return s.contains("result") && s["result"].is_number_integer() ? s["result"].get<int>() : 0; }

void putText(uint8_t* rec, size_t at, size_t len, const json& v) {
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        std::memcpy(rec + at, t.data(), std::min(t.size(), len));
    } else if (v.is_array()) {
        size_t i = 0;
        for (const auto& b : v) {
            if (i >= len) break;
            if (b.is_number_integer()) rec[at + i++] = static_cast<uint8_t>(b.get<int>());
        }
    }
}

void putU32(uint8_t* rec, size_t at, const json& v) {
    uint32_t x = v.is_number_integer() ? static_cast<uint32_t>(v.get<long long>()) : 0;
    std::memcpy(rec + at, &x, sizeof x);
}

void putDoubles(uint8_t* rec, size_t at, const json& v) {
    if (!v.is_array()) return;
    for (size_t i = 0; i < v.size() && i < 4; ++i) {
        double d = v[i].is_number() ? v[i].get<double>() : 0.0;
        std::memcpy(rec + at + 8 * i, &d, sizeof d);
    }
}

void putDiag(uint8_t* rec, size_t base, const json& d) {
    if (!d.is_object()) return;
    putU32(rec, base, d.value("support_flag", json(0)));
    putDoubles(rec, base + DIAG_TEMP, d.value("temp", json::array()));
    putDoubles(rec, base + DIAG_VCC, d.value("vcc", json::array()));
    putDoubles(rec, base + DIAG_TX_BIAS, d.value("tx_bias", json::array()));
    putDoubles(rec, base + DIAG_TX_POWER, d.value("tx_power", json::array()));
    putDoubles(rec, base + DIAG_RX_POWER, d.value("rx_power", json::array()));
}

}  // namespace

extern "C" {

int log_init(void) {
    logCall("log_init", nullptr, nullptr);
    return 0;
}

int eth_get_all_info(void* record) {
    auto* rec = static_cast<uint8_t*>(record);
    char dev[17] = {0};
    std::memcpy(dev, rec, 16);
    logCall("eth_get_all_info", nullptr, dev);
    json s = section(dev, "port");
    if (s.is_null()) return NO_DEVICE;
    rec[PORT_SUPPORT_SFF] = static_cast<uint8_t>(s.value("support_sff", 0));
    putU32(rec, PORT_SUPPORT_SPEED, s.value("support_speed", json(0)));
    return resultOf(s);
}

int sff_get_dev_type(const char* drv, const char* dev, char* buf, uint32_t len) {
    logCall("sff_get_dev_type", drv, dev);
    json s = section(dev, "type");
    if (s.is_null()) return NO_DEVICE;
    putText(reinterpret_cast<uint8_t*>(buf), 0, len, s.value("dev_type", json("")));
    return resultOf(s);
}

int sff_get_all_info(const char* drv, const char* dev, void* record) {
    logCall("sff_get_all_info", drv, dev);
    json s = section(dev, "module");
    if (s.is_null()) return NO_DEVICE;
    auto* rec = static_cast<uint8_t*>(record);
    putText(rec, DEV_TYPE, 16, s.value("dev_type", json("")));
    putText(rec, VENDOR_NAME, 32, s.value("vendor_name", json("")));
    putText(rec, PART_NUMBER, 32, s.value("part_number", json("")));
    putText(rec, SERIAL_NUMBER, 32, s.value("serial_number", json("")));
    putText(rec, MANUFACTURE_DATE, 32, s.value("manufacture_date", json("")));
    putText(rec, TRANSCEIVE_TYPE, 64, s.value("transceive_type", json("")));
    putText(rec, WAVELENGTH, 8, s.value("wavelength", json("")));
    putText(rec, MEDIUM_MODE, 8, s.value("medium_mode", json("")));
    putU32(rec, SUPPORT_FLAG, s.value("support_flag", json(0)));
    json status = s.value("sff_diag_status", json::array());
    for (size_t i = 0; status.is_array() && i < status.size() && i < 4; ++i) putU32(rec, DIAG_STATUS + 4 * i, status[i]);
    putDiag(rec, DIAG_CURR, s.value("diag_curr", json::object()));
    putDiag(rec, DIAG_THRES, s.value("diag_thres", json::object()));
    return resultOf(s);
}

}  // extern "C"
