// Stand-in of the closed disk-management library.
//
// Fixture: the JSON file named by OLVU_SIM_DISKLIB_FIXTURE, else
// $OLVU_SIM_FIXTURES/disklib.json, else no controllers. It is read again
// whenever the file (or the variable) changes. Records are written through
// this file's own byte-offset tables, never through the agent's headers, so
// a layout mistake on either side shows as wrong values.
//
//   {"initResult": 0,                     disk_init's result (default 0)
//    "processLibCommand": 0|1,            get_processLib_command (default:
//                                         1 after a successful init)
//    "adapters": [{"ad_id": 0,
//        "pci": {bus_num, device_num, function_num},
//        "info": {DISK_ADAPTOR_INFO_S fields}, "battery": {...},
//        "driverVersion": {...},
//        "pds": [{"map": {DISK_PD_DEDICATE_S}, "info": {...}, "alarm": {...},
//                 "productId": "text", "rotate": n, "prediction": n,
//                 "senseKey": [asc, ascq], "sataSelfTest": n, "scsiSelfTest": n}],
//        "lds": [{"map": {DISK_LD_DEDICATE_S}, "info": {...}, "distribution": {...}}],
//        "arrays": {"<array id>": {DISK_ARRAY_INFO}},
//        "phy": {AD_PHY_ERR_COUNTERS_S}, "expanders": {EX_PHYLIST_S},
//        "expanderPhys": [{EX_PHYS_ERR_COUNTER_S}, ...]}],
//    "direct": {"/dev/sda": {"info": {...}, "state": n, "rotate": n,
//               "smart": n, "selfTest": n}},
//    "events": [{SL_EVENT_DETAIL_T}],      handed out one per call
//    "ieStrings": {"<asc>_<ascq>": "text"},
//    "faults": {"<function>": {"result": n, "delayMs": n, "hang": true,
//               "ad_id": n, "device": "/dev/x"}}}
// A text field takes a string, or a list of byte values for raw bytes.
// A hanging call waits until the fixture no longer asks it to hang.
//
// Call log: with OLVU_SIM_DISKLIB_LOG set, one JSON line per call
// {"fn", "args", "begin", "end" (monotonic ns), "overlap"}; "overlap" is true
// when the call began while another call was inside the library
// (get_processLib_command and disk_set_timeout_type, which the agent makes
// without its library lock, are left out of that check).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// C linkage keeps each exported name unmangled, so a program that loads the library can look it up
// by its plain name, and default visibility keeps it exported even when the build hides symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------
// Byte-offset tables of the records
// ---------------------------------------------------------------------------

enum Kind { U8, U16, U32, U64, I16, I32, TXT, REC };

struct Table;
// One row of a layout: `count` elements of `kind` lie back to back from byte `off` of the record.
// For REC the elements are records laid out by `sub`, with `sub->size` as the stride. Example:
// "span" in LD_INFO starts at 64 with 8 entries of 24 bytes, so entry 3 starts at 64 + 3 * 24 =
// 136.
struct Field {
    const char* name;
    size_t off;
    Kind kind;
    size_t count;  // elements (bytes for TXT)
    const Table* sub = nullptr;
};
// `size` serves as the stride when the record sits in an array of another record. It is not a
// bound check: writeRecord trusts that the caller's buffer holds the whole record.
struct Table {
    size_t size;
    std::vector<Field> fields;
};

// disk_get_pd_map repeats this layout by hand, with a stride of 16 and the pd_id at byte 4, so a
// change here must be made there as well.
const Table PD_DEDICATE{16,
                        {{"ad_id", 0, U32, 1},
                         {"pd_id", 4, U16, 1},
                         {"encl_id", 6, U16, 1},
                         {"ad_index", 8, U32, 1},
                         {"slot_num", 12, U8, 1},
                         {"encl_index", 13, U8, 1}}};
// disk_get_ld_map relies on the 8-byte size and on ld_id at byte 4 and spells both out itself;
// keep them in step.
const Table LD_DEDICATE{8, {{"ad_id", 0, U32, 1}, {"ld_id", 4, U8, 1}, {"state", 5, U8, 1}}};
// The last field ends at byte 19, but the size is 24 so that the 64-bit block numbers of the next
// span in the array start at a multiple of 8 again.
const Table LD_SPAN{24,
                    {{"start_block", 0, U64, 1},
                     {"block_num", 8, U64, 1},
                     {"array_ref", 16, U16, 1},
                     {"span_state", 18, U8, 1}}};
const Table ARRAY_PD_CONF{4, {{"device_id", 0, U16, 1}, {"seq_num", 2, U16, 1}}};
// Bytes 2 to 7 are a gap that puts start_block at a multiple of 8. No row covers them, so they
// keep whatever the caller's buffer held.
const Table ARRAY_LD_CONF{24,
                          {{"target_id", 0, U8, 1}, {"PRL", 1, U8, 1}, {"start_block", 8, U64, 1}, {"block_num", 16, U64, 1}}};
// Five 32-bit counters, shared by AD_PHY and EX_PHYS. Both sizes follow from these 20 bytes: 4 +
// 24 * 20 = 484 and 100 * 20 = 2000.
const Table PHY_ERR{20,
                    {{"ulPhyNumb", 0, U32, 1},
                     {"ulInvalidDwordCount", 4, U32, 1},
                     {"ulRunningDisparityErrorCount", 8, U32, 1},
                     {"ulLossDwordSynchCount", 12, U32, 1},
                     {"ulPhyResetProblemCount", 16, U32, 1}}};

// The offsets can be checked against each other: the eight 64-bit port addresses from 280 end at
// 344, where the memory fields begin, and serialNo (366 + 32) ends at 398, where productName
// starts. The last field ends at 481, and the size is rounded up to 488.
const Table AD_INFO{488,
                    {{"ad_id", 0, U32, 1},
                     {"vendor_id", 4, U16, 1},
                     {"dev_id", 6, U16, 1},
                     {"sub_vendor_id", 8, U16, 1},
                     {"sub_dev_id", 10, U16, 1},
                     {"fw_pack_ver", 12, TXT, 96},
                     {"app_image_ver", 108, TXT, 96},
                     {"bios_image_ver", 204, TXT, 32},
                     {"nvdata_image_ver", 236, TXT, 32},
                     {"bbu_present", 268, U32, 1},
                     {"portCount", 272, U8, 1},
                     {"portAddr", 280, U64, 8},
                     {"memory_ecc_bucket_size", 344, U8, 1},
                     {"memory_ce_count", 346, U16, 1},
                     {"memory_uce_count", 348, U16, 1},
                     {"memory_ecc_count", 350, U16, 1},
                     {"nvram_uce_count", 352, U16, 1},
                     {"jbod_enabled", 354, U8, 1},
                     {"memory_size", 356, U16, 1},
                     {"maintain_pd_fail_history", 358, U8, 1},
                     {"device_interface", 359, U8, 1},
                     {"copyback_enabled", 360, U8, 1},
                     {"smarter_copyback_enabled", 361, U8, 1},
                     {"cache_pinned", 362, U8, 1},
                     {"min_strip", 363, U8, 1},
                     {"max_strip", 364, U8, 1},
                     {"ctrl_temperature", 365, U8, 1},
                     {"serialNo", 366, TXT, 32},
                     {"productName", 398, TXT, 80},
                     {"memory_ecc_Bucket_Leak_Rate", 478, U16, 1},
                     {"supportTemperature", 480, U8, 1}}};
const Table AD_PCI{8, {{"ad_id", 0, U32, 1}, {"bus_num", 4, U8, 1}, {"device_num", 5, U8, 1}, {"function_num", 6, U8, 1}}};
// battery_current is the signed field here, so the fixture may give it a negative number: -120 is
// stored as the 16-bit pattern 0xFF88.
const Table BATTERY{92,
                    {{"ad_id", 0, U32, 1},
                     {"battery_manufacturer", 4, TXT, 32},
                     {"battery_devicename", 36, TXT, 32},
                     {"battery_type", 68, U8, 1},
                     {"battery_serial_number", 70, U16, 1},
                     {"battery_design_capacity", 72, U16, 1},
                     {"battery_design_voltage", 74, U16, 1},
                     {"battery_current", 76, I16, 1},
                     {"battery_voltage", 78, U16, 1},
                     {"battery_remaining_capacity", 80, U16, 1},
                     {"battery_charge_cycle_count", 82, U16, 1},
                     {"battery_temperature", 84, U16, 1},
                     {"battery_gas_guage_status", 86, U16, 1},
                     {"battery_fwstatus", 88, U32, 1}}};
const Table DRIVER_VERSION{112,
                           {{"driver_signature", 0, TXT, 12},
                            {"os_name", 12, TXT, 16},
                            {"os_version", 28, TXT, 12},
                            {"driver_name", 40, TXT, 20},
                            {"driver_version", 60, TXT, 32},
                            {"driver_releaseDate", 92, TXT, 20}}};
const Table PD_MAP{1036, {{"pd_cnt", 0, U32, 1}, {"resv", 4, U32, 1}, {"index", 8, U32, 1}, {"pd", 12, REC, 64, &PD_DEDICATE}}};
// guid_buf is a U8 field with 16 elements, not TXT, so it takes a list of numbers and ignores a
// string. The unlisted bytes, such as 161 to 163 before rebuild_progress, are left as the caller
// had them.
const Table PD_INFO{272,
                    {{"dev_id", 0, U16, 1},
                     {"fw_state", 2, U16, 1},
                     {"size", 8, U64, 1},
                     {"dev_type", 16, U8, 1},
                     {"intf_type", 17, U8, 1},
                     {"media_type", 18, U8, 1},
                     {"max_speed", 19, U8, 1},
                     {"link_speed", 20, U8, 1},
                     {"foreign_state", 21, U8, 1},
                     {"power_state", 22, U8, 1},
                     {"hd_no", 23, U8, 1},
                     {"resv", 24, U8, 1},
                     {"sas_addr", 32, U64, 2},
                     {"inquiry_data", 48, TXT, 96},
                     {"sas_path_count", 144, U8, 1},
                     {"os_disk_name", 145, TXT, 16},
                     {"rebuild_progress", 164, U32, 1},
                     {"rebuild_state", 168, U8, 1},
                     {"patrol_state", 169, U8, 1},
                     {"hotspare_state", 170, U8, 1},
                     {"guid_buf", 171, U8, 16},
                     {"media_wearout", 187, U8, 1},
                     {"mediaErrCount", 188, U32, 1},
                     {"otherErrCount", 192, U32, 1},
                     {"predFailCount", 196, U32, 1},
                     {"temperature", 200, U8, 1},
                     {"manufacturer", 201, TXT, 64},
                     {"blockSize", 268, U32, 1}}};
const Table PD_ALARM{32,
                     {{"mediaErrCount", 0, U32, 1},
                      {"otherErrCount", 4, U32, 1},
                      {"predFailCount", 8, U32, 1},
                      {"enclDeviceId", 12, U16, 1},
                      {"fwState", 14, U16, 1},
                      {"isForeign", 16, U8, 1},
                      {"powerState", 17, U8, 1},
                      {"temperature", 18, U8, 1},
                      {"notCertified", 19, U8, 1},
                      {"mediaType", 20, U8, 1},
                      {"interfaceType", 21, U8, 1},
                      {"inVD", 22, U8, 1},
                      {"slotNumber", 23, U8, 1},
                      {"coercedSize", 24, U64, 1}}};
const Table PD_DIRECT{328,
                      {{"dev_name", 0, TXT, 32},
                       {"manufacturer", 32, TXT, 64},
                       {"product", 96, TXT, 64},
                       {"fw_rev", 160, TXT, 64},
                       {"serial", 224, TXT, 64},
                       {"wwn", 288, TXT, 24},
                       {"size", 312, U64, 1},
                       {"blockSize", 320, U32, 1},
                       {"slot_num", 324, U8, 1},
                       {"intf_type", 325, U8, 1}}};
const Table LD_MAP{520, {{"ld_cnt", 0, U32, 1}, {"resv", 4, U32, 1}, {"ld", 8, REC, 64, &LD_DEDICATE}}};
// The eight spans of 24 bytes fill 64 to 255, so ssd_caching_enable follows at 256. Bytes 37 to 41
// have no row and cannot be set from a fixture.
const Table LD_INFO{284,
                    {{"ld_name", 0, TXT, 16},
                     {"size", 16, U64, 1},
                     {"ld_id", 24, U8, 1},
                     {"PRL", 25, U8, 1},
                     {"RLQ", 26, U8, 1},
                     {"SRL", 27, U8, 1},
                     {"strip_size", 28, U8, 1},
                     {"isConsistent", 29, U8, 1},
                     {"state", 30, U8, 1},
                     {"init_state", 31, U8, 1},
                     {"span_depth", 32, U8, 1},
                     {"noBGI", 33, U8, 1},
                     {"ld_cache_policy", 34, U8, 1},
                     {"ld_access_policy", 35, U8, 1},
                     {"hd_cache_policy", 36, U8, 1},
                     {"default_read_policy", 42, U8, 1},
                     {"default_write_policy", 43, U8, 1},
                     {"default_cache_policy", 44, U8, 1},
                     {"current_read_policy", 45, U8, 1},
                     {"current_write_policy", 46, U8, 1},
                     {"current_cache_policy", 47, U8, 1},
                     {"access_policy", 48, U8, 1},
                     {"consistent_check", 49, U8, 1},
                     {"bgi_enabled", 50, U8, 1},
                     {"is_sscd", 51, U8, 1},
                     {"bootable", 52, U8, 1},
                     {"reconstruction_process", 56, U32, 1},
                     {"resv2", 60, U8, 1},
                     {"span", 64, REC, 8, &LD_SPAN},
                     {"ssd_caching_enable", 256, U8, 1},
                     {"block_size", 258, U16, 1},
                     {"wwid_buf", 260, TXT, 24}}};
// The two lists touch: 64 disks of 4 bytes from 32 end at 288, and 64 logical drives of 24 bytes
// from there end at 1824, the size of the record.
const Table ARRAY_INFO{1824,
                       {{"array_id", 0, U16, 1},
                        {"pd_num", 2, U8, 1},
                        {"ld_num", 3, U8, 1},
                        {"total_blocks", 8, U64, 1},
                        {"used_blocks", 16, U64, 1},
                        {"size", 24, U64, 1},
                        {"pd_conf", 32, REC, 64, &ARRAY_PD_CONF},
                        {"ld_conf", 288, REC, 64, &ARRAY_LD_CONF}}};
const Table LD_DISTRIBUTION{48,
                            {{"ld_number", 0, U32, 1},
                             {"os_drive_number", 4, U32, 1},
                             {"os_drive_channel", 8, U32, 1},
                             {"os_drive_channel_b", 12, U32, 1},
                             {"os_disk_name", 16, TXT, 32}}};
const Table AD_PHY{484, {{"ad_phys", 0, U32, 1}, {"ad_phy_errs", 4, REC, 24, &PHY_ERR}}};
const Table EX_LIST{12, {{"ex_cnt", 0, U32, 1}, {"ex_phyNumb", 4, U8, 5}}};
// The record is nothing but the list, yet a fixture entry must still be an object with the key
// "phy_errs"; a bare list would be ignored by writeRecord.
const Table EX_PHYS{2000, {{"phy_errs", 0, REC, 100, &PHY_ERR}}};
// The event: flag bits at byte 2, the controller's event record at 12
// (argument type at 28, arguments at 44, description at 140).
const Table EVENT{268,
                  {{"status", 0, U16, 1},
                   {"flags", 2, U8, 1},
                   {"ctrlId", 4, U32, 1},
                   {"registrationId", 8, U32, 1},
                   {"seqNum", 12, U32, 1},
                   {"timeStamp", 16, U32, 1},
                   {"code", 20, U32, 1},
                   {"cl", 24, U32, 1},
                   {"argType", 28, U8, 1},
                   {"targetId", 44, U16, 1},    // args.ld.mrEvtArgLd.targetId
                   {"deviceId", 44, U16, 1},    // args.pd.mrEvtArgPd.deviceId
                   {"enclIndex", 46, U8, 1},    // args.pd.mrEvtArgPd.u1
                   {"slotNumber", 47, U8, 1},   // args.pd.mrEvtArgPd.u2
                   {"argBytes", 44, U8, 96},
                   {"description", 140, TXT, 128}}};

// Unsigned is tested first because the library's integer test also accepts unsigned values.
// Negative numbers wrap to two's complement, which putScalar then cuts to width. Strings are read
// with base 0, so "0x1F" gives 31 and "010" gives 8; one that does not start with a number makes
// std::stoull throw. Null, fractions, lists and objects give 0.
uint64_t asU64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    return 0;
}

// Writes the low bytes of the value in the machine's byte order and drops the rest, so 300 in a U8
// becomes 44. Signed and unsigned kinds share a case because their bit patterns are equal. memcpy
// is used since `at` need not be aligned for the type.
void putScalar(uint8_t* at, Kind kind, const json& v) {
    uint64_t n = asU64(v);
    switch (kind) {
        case U8: at[0] = static_cast<uint8_t>(n); break;
        case U16: case I16: { uint16_t x = static_cast<uint16_t>(n); std::memcpy(at, &x, 2); break; }
        case U32: case I32: { uint32_t x = static_cast<uint32_t>(n); std::memcpy(at, &x, 4); break; }
        case U64: std::memcpy(at, &n, 8); break;
        default: break;
    }
}

// The distance between elements of a scalar list; it must agree with the number of bytes putScalar
// writes for the same kind.
size_t width(Kind kind) {
    switch (kind) {
        case U8: return 1;
        case U16: case I16: return 2;
        case U32: case I32: return 4;
        case U64: return 8;
        default: return 1;
    }
}

// Declared ahead because writeField and writeRecord call each other for nested records.
void writeRecord(uint8_t* base, const Table& t, const json& obj);

void writeField(uint8_t* base, const Field& f, const json& v) {
    uint8_t* at = base + f.off;
    if (f.kind == TXT) {
        // The whole field is cleared first, so "abc" in a 16-byte field is followed by 13 zero
        // bytes and nothing of the old content stays. A value that is neither string nor list
        // leaves the field all zero.
        std::memset(at, 0, f.count);
        if (v.is_string()) {
            const std::string s = v.get<std::string>();
            std::memcpy(at, s.data(), std::min(s.size(), f.count));  // no terminator when it fills
        } else if (v.is_array()) {
            // A list of numbers can put bytes into a text field that a JSON string could not
            // carry, such as invalid UTF-8.
            for (size_t i = 0; i < v.size() && i < f.count; ++i) at[i] = static_cast<uint8_t>(asU64(v[i]));
        }
        return;
    }
    if (f.kind == REC) {
        if (!v.is_array()) return;
        // Elements beyond `count` are dropped, which keeps the write inside the field. With fewer
        // elements the remaining entries are not touched, so they show what was in the buffer
        // before the call.
        for (size_t i = 0; i < v.size() && i < f.count; ++i) writeRecord(at + i * f.sub->size, *f.sub, v[i]);
        return;
    }
    // A single-element field takes the value itself. A list given here is not unpacked: asU64
    // turns it into 0, and 0 is written.
    if (f.count == 1) {
        putScalar(at, f.kind, v);
        return;
    }
    // Fields of several elements accept just a list; a lone number is ignored rather than put in
    // the first element. Example: element 2 of portAddr goes to 280 + 2 * 8 = 296.
    if (!v.is_array()) return;
    for (size_t i = 0; i < v.size() && i < f.count; ++i) putScalar(at + i * width(f.kind), f.kind, v[i]);
}

// Writes the fields that the object names and leaves all other bytes alone, so defaults set
// beforehand survive. Keys without a row are ignored. Fields are written in table order, which
// matters where rows overlap: in EVENT, targetId and deviceId share byte 44, so deviceId wins when
// both are given, and argBytes is written over them later.
void writeRecord(uint8_t* base, const Table& t, const json& obj) {
    if (!obj.is_object()) return;
    for (const auto& f : t.fields) {
        auto it = obj.find(f.name);
        if (it != obj.end()) writeField(base, f, *it);
    }
}

// ---------------------------------------------------------------------------
// Fixture, faults, call log
// ---------------------------------------------------------------------------

struct State {
    // Guards the fixture, its file stamp, the event position and the init flag. It is not
    // recursive and fixture() takes it, so code that holds it must not call fixture().
    std::mutex m;
    std::string path;
    struct timespec mtime{};
    // No real file has size -1, so this value makes the next file that is found count as changed.
    off_t size = -1;
    ino_t inode = 0;
    json fixture = json::object();
    size_t nextEvent = 0;
    // Set by disk_init when its result is not negative and cleared by disk_cleanup. It feeds the
    // default answer of get_processLib_command; the query functions do not check it.
    bool initialised = false;
    int timeoutType = -1;
    // Separate from `m`, so writing a log line does not hold up calls that read the fixture, while
    // lines from several threads cannot mix.
    std::mutex logMutex;
    // The number of calls now inside the library, including those that are sleeping or hanging in
    // Call::fault.
    std::atomic<int> inFlight{0};
    std::atomic<long> overlaps{0};
};

// Allocated once and never freed, so a thread that is still inside a call while the process exits
// does not find the mutexes destroyed.
State& S() {
    static State* s = new State();
    return *s;
}

// A variable that is set but empty counts as not set. An empty result means there is no fixture,
// which fixture() turns into an empty object.
std::string fixturePath() {
    if (const char* p = std::getenv("OLVU_SIM_DISKLIB_FIXTURE"); p && *p) return p;
    if (const char* d = std::getenv("OLVU_SIM_FIXTURES"); d && *d) return std::string(d) + "/disklib.json";
    return "";
}

// The current fixture (read again when the file or the variable changed).
json fixture() {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.m);
    const std::string path = fixturePath();
    struct stat st{};
    const bool ok = !path.empty() && ::stat(path.c_str(), &st) == 0;
    // A missing file counts as changed on every call, so the old content is dropped at once. The
    // inode catches a file replaced by renaming another over it, even when size and time agree,
    // and the nanoseconds catch two edits within one second.
    const bool changed = path != s.path || !ok || st.st_mtim.tv_sec != s.mtime.tv_sec ||
                         st.st_mtim.tv_nsec != s.mtime.tv_nsec || st.st_size != s.size || st.st_ino != s.inode;
    if (changed) {
        s.path = path;
        // Reset before the read, so a missing or malformed file gives an empty object instead of
        // the previous content. The event position goes back to 0 too, so after any reload the
        // events are handed out from the first again.
        s.fixture = json::object();
        s.nextEvent = 0;
        s.size = -1;
        if (ok) {
            std::ifstream in(path);
            // With exceptions turned off, a syntax error yields a discarded value. That is not an
            // object, so the empty fixture stays in place.
            json j = json::parse(in, nullptr, false);
            if (j.is_object()) s.fixture = j;
            // The stamp comes from the stat made before the read. If the file is written in
            // between, the next call sees a different stamp and reads again. A malformed file is
            // stamped as well, so it is not parsed again until it changes.
            s.mtime = st.st_mtim;
            s.size = st.st_size;
            s.inode = st.st_ino;
        }
    }
    // Returned by value while the lock is held, so the caller can walk its own copy while another
    // thread reloads the file.
    return s.fixture;
}

// The steady clock does not jump when the system time is set, so begin and end of different calls
// can be compared, but the values are not dates.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One call: counts the calls inside the library and logs the call at its end.
class Call {
public:
    // `lockFree`: a query the agent may make without its library lock; it
    // neither counts as inside the library nor is checked.
    Call(const char* fn, json args, bool lockFree = false)
        : fn_(fn), args_(std::move(args)), begin_(nowNs()), lockFree_(lockFree) {
        if (lockFree_) return;
        // fetch_add returns the count before this call: 0 for a call that enters an idle library,
        // 1 for a second one that enters while the first is still inside. The later call is the
        // one marked; the line of the earlier one keeps "overlap" false.
        overlap_ = S().inFlight.fetch_add(1) > 0;
        if (overlap_) ++S().overlaps;
    }
    // Runs on every return path of an export, so calls cut short by a forced result or an error
    // are logged too. The count goes down before the line is written, so time spent on the log
    // does not cause overlaps.
    ~Call() {
        if (!lockFree_) --S().inFlight;
        const char* log = std::getenv("OLVU_SIM_DISKLIB_LOG");
        if (!log || !*log) return;
        // The end time is taken before waiting for the log mutex. Lines land in the order in which
        // calls finish, so a reader who needs the order of entry must sort by "begin".
        json line = {{"fn", fn_}, {"args", args_}, {"begin", begin_}, {"end", nowNs()}, {"overlap", overlap_}};
        if (!extra_.is_null()) line["extra"] = extra_;
        std::lock_guard<std::mutex> g(S().logMutex);
        // The file is opened for appending and closed again for each line, so a test can read it
        // right after the call returns or move it between calls.
        std::ofstream(log, std::ios::app) << line.dump() << "\n";
    }
    void note(json extra) { extra_ = std::move(extra); }
    // Applies the fixture's fault for this function: a delay, a hang until
    // the fixture stops asking for it, and a forced result.
    std::optional<int> fault(const json& adId = nullptr, const std::string& device = "") {
        // Each round fetches the fixture anew, which is how a hanging call notices an edit. No
        // lock is held during the sleeps, so other calls go on meanwhile.
        for (;;) {
            json f = fixture();
            auto faults = f.find("faults");
            // The key is the exported function's own name. An empty optional tells the caller to
            // go on with its normal answer, and that is also how a hang ends when its fault entry
            // is removed.
            if (faults == f.end() || !faults->is_object() || !faults->contains(fn_)) return std::nullopt;
            const json& spec = (*faults)[fn_];
            // Limits the fault to one adapter: with "ad_id": 1 the call for adapter 1 is hit and
            // the one for adapter 0 is not. Functions without an adapter pass null, which equals
            // no number, so such an entry does not affect them.
            if (spec.contains("ad_id") && spec["ad_id"] != adId) return std::nullopt;
            if (spec.contains("device") && spec["device"] != device) return std::nullopt;
            // A hang comes before delay and result. Once "hang" is false, the other two still
            // apply in the same call: {"delayMs": 200, "result": -1} then sleeps 200 ms and
            // returns -1.
            if (spec.value("hang", false)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (spec.contains("delayMs"))
                std::this_thread::sleep_for(std::chrono::milliseconds(spec["delayMs"].get<int>()));
            if (spec.contains("result")) return spec["result"].get<int>();
            return std::nullopt;
        }
    }

private:
    std::string fn_;
    json args_;
    json extra_;
    int64_t begin_;
    bool lockFree_ = false;
    bool overlap_ = false;
};

// Returns a copy of the first entry with this id, or JSON null, which callers must test. An entry
// without "ad_id" is treated as having -1.
json adapterOf(const json& f, int adId) {
    auto it = f.find("adapters");
    if (it == f.end() || !it->is_array()) return nullptr;
    for (const auto& a : *it)
        if (a.is_object() && a.value("ad_id", -1) == adId) return a;
    return nullptr;
}

// Accepts the null that adapterOf returns for an unknown adapter, so callers can nest the two and
// test once.
json pdOf(const json& ad, int pdId) {
    if (!ad.is_object() || !ad.contains("pds")) return nullptr;
    for (const auto& pd : ad["pds"]) {
        // The id in "map" takes precedence, and "info" is asked just when "map" has none. A disk
        // with pd_id 8 and dev_id 12 is therefore found under 8 and not under 12.
        json id = pd.contains("map") && pd["map"].contains("pd_id") ? pd["map"]["pd_id"]
                  : pd.contains("info") && pd["info"].contains("dev_id") ? pd["info"]["dev_id"] : json(nullptr);
        if (id.is_number() && id.get<int>() == pdId) return pd;
    }
    return nullptr;
}

// Works like pdOf: a null adapter gives null, and ld_id comes from "map" before "info".
json ldOf(const json& ad, int ldId) {
    if (!ad.is_object() || !ad.contains("lds")) return nullptr;
    for (const auto& ld : ad["lds"]) {
        json id = ld.contains("map") && ld["map"].contains("ld_id") ? ld["map"]["ld_id"]
                  : ld.contains("info") && ld["info"].contains("ld_id") ? ld["info"]["ld_id"] : json(nullptr);
        if (id.is_number() && id.get<int>() == ldId) return ld;
    }
    return nullptr;
}

// The device must match the fixture key exactly. A null pointer is turned away before it is used
// as a key.
json directOf(const json& f, const char* device) {
    auto it = f.find("direct");
    if (it == f.end() || !it->is_object() || !device || !it->contains(device)) return nullptr;
    return (*it)[device];
}

// A record of the adapter (or of a sub-object) written into `out`.
int fillFrom(const json& obj, const char* key, void* out, const Table& t) {
    // A missing section is an error and leaves `out` untouched. A section that is present but
    // incomplete still returns 0, and the fields it lacks keep the caller's bytes.
    if (!obj.is_object() || !obj.contains(key)) return -1;
    writeRecord(static_cast<uint8_t*>(out), t, obj[key]);
    return 0;
}

// Whether a storelib file lies beside this library.
bool storelibBeside() {
    Dl_info info{};
    // dladdr maps the address of this very function to the file it was loaded from, so the search
    // takes place beside the library and not in the working directory.
    if (!::dladdr(reinterpret_cast<void*>(&storelibBeside), &info) || !info.dli_fname) return false;
    // With an error code instead of exceptions, a directory that cannot be opened gives an empty
    // loop and the answer false.
    std::error_code ec;
    auto dir = std::filesystem::path(info.dli_fname).parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().find("libstorelib") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------

SIM_EXPORT int disk_init(int registerAEN, const char* root) {
    Call c("disk_init", {registerAEN, root ? root : ""});
    const char* ini = std::getenv("STORELIB_INI_FILE_PATH");
    c.note({{"STORELIB_INI_FILE_PATH", ini ? json(ini) : json(nullptr)}});
    // The forced result comes first and skips the checks of the environment and of the
    // neighbouring file, so a test can set any result without preparing them.
    if (auto r = c.fault()) return *r;
    if (!ini || !*ini) return -2;  // storelib finds no configuration
    if (!storelibBeside()) return -3;
    int result = fixture().value("initResult", 0);
    // Zero and positive results count as success. A negative one leaves the flag as it was, so a
    // failed second init does not undo an earlier good one.
    if (result >= 0) {
        std::lock_guard<std::mutex> g(S().m);
        S().initialised = true;
    }
    return result;
}

SIM_EXPORT int get_processLib_command() {
    Call c("get_processLib_command", json::array(), true);
    json f = fixture();
    // The fixture's value overrides the init flag, so a test can report either state whatever
    // disk_init did.
    if (f.contains("processLibCommand")) return f["processLibCommand"].get<int>();
    std::lock_guard<std::mutex> g(S().m);
    return S().initialised ? 1 : 0;
}

SIM_EXPORT int disk_set_timeout_type(int type) {
    Call c("disk_set_timeout_type", {type}, true);
    std::lock_guard<std::mutex> g(S().m);
    S().timeoutType = type;
    return 0;
}

SIM_EXPORT int disk_cleanup() {
    Call c("disk_cleanup", json::array());
    // A forced result returns before the flag is cleared, so get_processLib_command goes on
    // reporting the library as initialised.
    if (auto r = c.fault()) return *r;
    std::lock_guard<std::mutex> g(S().m);
    S().initialised = false;
    return 0;
}

SIM_EXPORT int disk_get_ad_map(void* out) {
    Call c("disk_get_ad_map", json::array());
    if (auto r = c.fault()) return *r;
    json f = fixture();
    auto* b = static_cast<uint8_t*>(out);
    uint32_t n = 0;
    // The record is a 32-bit count followed by 64 ids of 32 bits. Unused slots become 0xFFFFFFFF,
    // since 0 would look like adapter 0. With adapters 0 and 3, the ids go to bytes 4 and 8 and
    // the count at byte 0 is 2.
    std::memset(b + 4, 0xFF, 64 * 4);
    if (f.contains("adapters") && f["adapters"].is_array()) {
        for (const auto& a : f["adapters"]) {
            if (n >= 64) break;
            putScalar(b + 4 + 4 * n, U32, a.value("ad_id", 0));
            ++n;
        }
    }
    putScalar(b, U32, n);
    return 0;
}

// #fname makes the function name serve as both log name and fault key. The fault is asked before
// the lookup, so a result can be forced even for an adapter the fixture does not have.
#define SIM_AD_RECORD(fname, key, table)                          \
    SIM_EXPORT int fname(int adId, void* out) {                   \
        Call c(#fname, {adId});                                   \
        if (auto r = c.fault(adId)) return *r;                    \
        json ad = adapterOf(fixture(), adId);                     \
        if (ad.is_null()) return -1;                              \
        return fillFrom(ad, key, out, table);                     \
    }

// Each line pairs a section of the adapter's fixture object with the table that lays it out. An
// adapter without the section answers -1, so leaving out "battery" stands for a controller that
// reports none.
SIM_AD_RECORD(disk_get_ad_info, "info", AD_INFO)
SIM_AD_RECORD(disk_get_ad_pci_info, "pci", AD_PCI)
SIM_AD_RECORD(disk_get_ad_driver_version, "driverVersion", DRIVER_VERSION)
SIM_AD_RECORD(disk_get_battery_info, "battery", BATTERY)
SIM_AD_RECORD(disk_get_ad_phy_link, "phy", AD_PHY)
SIM_AD_RECORD(disk_get_ad_ex_info, "expanders", EX_LIST)

SIM_EXPORT int disk_get_pd_map(int adId, void* out) {
    Call c("disk_get_pd_map", {adId});
    if (auto r = c.fault(adId)) return *r;
    json ad = adapterOf(fixture(), adId);
    if (ad.is_null()) return -1;
    auto* b = static_cast<uint8_t*>(out);
    uint32_t n = 0;
    // Marks all 64 entries as empty before any is filled; the pd_id of entry 2 lies at 12 + 2 * 16
    // + 4 = 48.
    for (int i = 0; i < 64; ++i) putScalar(b + 12 + 16 * i + 4, U16, 0xFFFF);
    for (const auto& pd : ad.value("pds", json::array())) {
        if (n >= 64) break;
        // A disk without "map" still takes a slot and is counted, and its pd_id stays 0xFFFF.
        writeRecord(b + 12 + 16 * n, PD_DEDICATE, pd.value("map", json::object()));
        ++n;
    }
    putScalar(b, U32, n);
    return 0;
}

SIM_EXPORT int disk_get_ld_map(int adId, void* out) {
    Call c("disk_get_ld_map", {adId});
    if (auto r = c.fault(adId)) return *r;
    json ad = adapterOf(fixture(), adId);
    if (ad.is_null()) return -1;
    auto* b = static_cast<uint8_t*>(out);
    uint32_t n = 0;
    for (int i = 0; i < 64; ++i) b[8 + 8 * i + 4] = 0xFF;  // ld_id 255: an empty entry
    for (const auto& ld : ad.value("lds", json::array())) {
        if (n >= 64) break;
        writeRecord(b + 8 + 8 * n, LD_DEDICATE, ld.value("map", json::object()));
        ++n;
    }
    putScalar(b, U32, n);
    return 0;
}

// An unknown adapter and an unknown disk give the same -1, because pdOf passes the null of
// adapterOf on.
#define SIM_PD_RECORD(fname, key, table)                         \
    SIM_EXPORT int fname(int adId, int pdId, void* out) {        \
        Call c(#fname, {adId, pdId});                            \
        if (auto r = c.fault(adId)) return *r;                   \
        json pd = pdOf(adapterOf(fixture(), adId), pdId);        \
        if (pd.is_null()) return -1;                             \
        return fillFrom(pd, key, out, table);                    \
    }

SIM_PD_RECORD(disk_get_pd_info, "info", PD_INFO)
SIM_PD_RECORD(disk_get_pd_alarm_info, "alarm", PD_ALARM)

SIM_EXPORT int disk_get_ld_info(int adId, int ldId, void* out) {
    Call c("disk_get_ld_info", {adId, ldId});
    if (auto r = c.fault(adId)) return *r;
    json ld = ldOf(adapterOf(fixture(), adId), ldId);
    if (ld.is_null()) return -1;
    return fillFrom(ld, "info", out, LD_INFO);
}

SIM_EXPORT int disk_get_ld_distribution(int adId, int ldId, void* out) {
    Call c("disk_get_ld_distribution", {adId, ldId});
    if (auto r = c.fault(adId)) return *r;
    json ld = ldOf(adapterOf(fixture(), adId), ldId);
    if (ld.is_null()) return -1;
    return fillFrom(ld, "distribution", out, LD_DISTRIBUTION);
}

SIM_EXPORT int disk_get_array_info(int adId, int arrayId, void* out) {
    Call c("disk_get_array_info", {adId, arrayId});
    if (auto r = c.fault(adId)) return *r;
    json ad = adapterOf(fixture(), adId);
    if (ad.is_null()) return -1;
    // JSON keys are strings, so array 2 is looked up as "2" in decimal.
    return fillFrom(ad.value("arrays", json::object()), std::to_string(arrayId).c_str(), out, ARRAY_INFO);
}

SIM_EXPORT int disk_get_ad_ex_phy_link(int adId, int exId, void* out) {
    Call c("disk_get_ad_ex_phy_link", {adId, exId});
    if (auto r = c.fault(adId)) return *r;
    json ad = adapterOf(fixture(), adId);
    // An unknown adapter becomes an empty list, so the single range test below covers it together
    // with a negative or too large id. exId is a position in the list: with three entries, 0 to 2
    // are valid.
    json phys = ad.is_object() ? ad.value("expanderPhys", json::array()) : json::array();
    if (exId < 0 || static_cast<size_t>(exId) >= phys.size()) return -1;
    writeRecord(static_cast<uint8_t*>(out), EX_PHYS, phys[exId]);
    return 0;
}

SIM_EXPORT int disk_get_sata_pd_product_id(int adId, int pdId, char* buf, int len) {
    Call c("disk_get_sata_pd_product_id", {adId, pdId, len});
    if (auto r = c.fault(adId)) return *r;
    json pd = pdOf(adapterOf(fixture(), adId), pdId);
    if (pd.is_null() || !pd.contains("productId")) return -1;
    const std::string s = pd["productId"].get<std::string>();
    // Copies the text without a terminator and does not clear the rest, so the caller must zero
    // the buffer first. The copy stops at `len`, and a zero or negative `len` copies nothing
    // though the call still returns 0.
    std::memcpy(buf, s.data(), std::min<size_t>(s.size(), len > 0 ? len : 0));
    return 0;
}

// For single numbers instead of records. The value is read as 64 bits and narrowed to the output
// type; when the disk or the key is missing, `*out` is not written.
#define SIM_PD_VALUE(fname, key, type)                             \
    SIM_EXPORT int fname(int adId, int pdId, type* out) {          \
        Call c(#fname, {adId, pdId});                              \
        if (auto r = c.fault(adId)) return *r;                     \
        json pd = pdOf(adapterOf(fixture(), adId), pdId);          \
        if (pd.is_null() || !pd.contains(key)) return -1;          \
        *out = static_cast<type>(pd[key].get<int64_t>());          \
        return 0;                                                  \
    }

SIM_PD_VALUE(disk_get_pd_rotate_rate, "rotate", uint16_t)
SIM_PD_VALUE(disk_get_pd_prediction, "prediction", uint32_t)
SIM_PD_VALUE(disk_get_sata_self_test_result, "sataSelfTest", int32_t)
SIM_PD_VALUE(disk_get_scsi_self_test_result, "scsiSelfTest", int32_t)

SIM_EXPORT int disk_get_pd_smart_sense_key(int adId, int pdId, uint8_t* asc, uint8_t* ascq) {
    Call c("disk_get_pd_smart_sense_key", {adId, pdId});
    if (auto r = c.fault(adId)) return *r;
    json pd = pdOf(adapterOf(fixture(), adId), pdId);
    if (pd.is_null() || !pd.contains("senseKey")) return -1;
    *asc = static_cast<uint8_t>(pd["senseKey"][0].get<int>());
    *ascq = static_cast<uint8_t>(pd["senseKey"][1].get<int>());
    return 0;
}

SIM_EXPORT const char* disk_get_pd_smart_ie_string(int asc, int ascq) {
    Call c("disk_get_pd_smart_ie_string", {asc, ascq});
    // The returned pointer refers to this string, so it stays valid until the same thread asks for
    // another text. Other threads have their own copy.
    static thread_local std::string text;
    json f = fixture();
    // Both codes are written in decimal, also where documents give them in hex: 0x5D and 0x10 are
    // looked up as "93_16".
    const std::string key = std::to_string(asc) + "_" + std::to_string(ascq);
    if (!f.contains("ieStrings") || !f["ieStrings"].contains(key)) return nullptr;
    text = f["ieStrings"][key].get<std::string>();
    return text.c_str();
}

SIM_EXPORT int disk_set_pd_locate_led_on(int adId, int pdId, int duration) {
    Call c("disk_set_pd_locate_led_on", {adId, pdId, duration});
    if (auto r = c.fault(adId)) return *r;
    // No LED state is kept. The answer tells whether the disk exists, and the duration appears
    // only in the log.
    return pdOf(adapterOf(fixture(), adId), pdId).is_null() ? -1 : 0;
}

SIM_EXPORT int disk_set_pd_locate_led_off(int adId, int pdId) {
    Call c("disk_set_pd_locate_led_off", {adId, pdId});
    if (auto r = c.fault(adId)) return *r;
    return pdOf(adapterOf(fixture(), adId), pdId).is_null() ? -1 : 0;
}

namespace {

// The pass-through record: CDB address at 0, buffer address at 8, CDB length
// at 16, buffer length at 20, result at 24, SCSI status at 28, truncated at 32.
int passthrough(const char* fn, int adId, int pdId, void* rec, int blockSize) {
    Call c(fn, {adId, pdId, blockSize});
    if (auto r = c.fault(adId)) return *r;
    auto* b = static_cast<uint8_t*>(rec);
    uint8_t* buf = nullptr;
    uint32_t bufLen = 0;
    // The record carries the address of the caller's buffer, which must point to at least as many
    // writable bytes as the length at 20 states.
    std::memcpy(&buf, b + 8, 8);
    std::memcpy(&bufLen, b + 20, 4);
    json pd = pdOf(adapterOf(fixture(), adId), pdId);
    if (pd.is_null()) return -1;
    // Both exports share this body, and the function name picks the fixture key that holds the
    // reply bytes. Without the key the reply is empty and the call returns 0.
    const json reply = pd.value(std::string(fn) == "disk_scsi_send_passthru_cmd" ? "passthru" : "extentLog", json::array());
    uint32_t n = 0;
    for (; n < reply.size() && n < bufLen; ++n) buf[n] = static_cast<uint8_t>(asU64(reply[n]));
    putScalar(b + 24, U32, 0);
    putScalar(b + 28, U32, 0);
    // A reply of 600 bytes for a 512-byte buffer copies 512, sets this flag to 1 and returns 512.
    // Unlike most exports here, success is a byte count and not 0.
    putScalar(b + 32, U32, reply.size() > bufLen ? 1 : 0);
    return static_cast<int>(n);
}

}  // namespace

SIM_EXPORT int disk_scsi_send_passthru_cmd(int adId, int pdId, void* rec) {
    return passthrough("disk_scsi_send_passthru_cmd", adId, pdId, rec, 0);
}

SIM_EXPORT int disk_get_extent_error_log(int adId, int pdId, void* rec, int blockSize) {
    return passthrough("disk_get_extent_error_log", adId, pdId, rec, blockSize);
}

SIM_EXPORT int disk_get_single_event(void* out) {
    Call c("disk_get_single_event", json::array());
    if (auto r = c.fault()) return *r;
    // Fetched before the lock is taken, because fixture() locks the same mutex and would deadlock
    // after it.
    json f = fixture();
    std::lock_guard<std::mutex> g(S().m);
    json events = f.value("events", json::array());
    // Once all events are handed out, every further call returns this code and leaves `out` alone
    // until the fixture is reloaded.
    if (S().nextEvent >= events.size()) return -8311;
    writeRecord(static_cast<uint8_t*>(out), EVENT, events[S().nextEvent++]);
    return 0;
}

SIM_EXPORT int disk_printf_pd_smart_info(int adId, int pdId) {
    Call c("disk_printf_pd_smart_info", {adId, pdId});
    if (auto r = c.fault(adId)) return *r;
    return pdOf(adapterOf(fixture(), adId), pdId).is_null() ? -1 : 0;
}

SIM_EXPORT int disk_printf_soft_raid_pd_smart_info(int adId, int pdId) {
    Call c("disk_printf_soft_raid_pd_smart_info", {adId, pdId});
    if (auto r = c.fault(adId)) return *r;
    // Neither the adapter nor the disk is looked up, so any ids succeed unless a fault says
    // otherwise.
    return 0;
}

// The direct counterpart of SIM_PD_VALUE, keyed by device path. A null device is logged and
// matched against faults as an empty string, then ends in -1. Fault entries for these functions
// select by "device", as no adapter id is passed.
#define SIM_DIRECT_VALUE(fname, key, type)                          \
    SIM_EXPORT int fname(const char* device, type* out) {           \
        Call c(#fname, {device ? device : ""});                     \
        if (auto r = c.fault(nullptr, device ? device : "")) return *r; \
        json d = directOf(fixture(), device);                       \
        if (d.is_null() || !d.contains(key)) return -1;             \
        *out = static_cast<type>(d[key].get<int64_t>());            \
        return 0;                                                   \
    }

SIM_DIRECT_VALUE(disk_get_direct_pd_rotate, "rotate", uint16_t)
SIM_DIRECT_VALUE(disk_get_direct_pd_state, "state", uint8_t)
SIM_DIRECT_VALUE(disk_get_direct_pd_smart, "smart", uint32_t)
SIM_DIRECT_VALUE(disk_get_direct_pd_self_test, "selfTest", int32_t)

SIM_EXPORT int disk_get_direct_pd_info(const char* device, void* out) {
    Call c("disk_get_direct_pd_info", {device ? device : ""});
    if (auto r = c.fault(nullptr, device ? device : "")) return *r;
    json d = directOf(fixture(), device);
    if (d.is_null()) return -1;
    return fillFrom(d, "info", out, PD_DIRECT);
}

SIM_EXPORT int disk_printf_direct_pd_smart_info(const char* device, void* info) {
    Call c("disk_printf_direct_pd_smart_info", {device ? device : ""});
    if (auto r = c.fault(nullptr, device ? device : "")) return *r;
    // `info` is neither read nor written; the result just tells whether the fixture lists the
    // device.
    return directOf(fixture(), device).is_null() ? -1 : 0;
}
