/*
 * Defines plain data records that the library reads and writes in memory, and decodeText, which
 * turns their byte arrays into strings. The constants size the arrays, small records are embedded
 * by value in larger ones, so the order of declaration matters, and the static_asserts at the end
 * stop the build when a layout moves. Map records pair a count with a fixed array of entries.
 * Event records nest: SL_EVENT_DETAIL_T holds MR_EVT_DETAIL, which holds MR_EVT_ARGS.
 * SCSI_CDB_PASSTHROUGH_S is the one record that refers to memory outside itself.
 */
#pragma once
// Records exchanged with the disk-management library: the binding allocates
// each record, passes its address, and the library fills it. The layouts are
// the library's (x86-64, little-endian) byte for byte; every offset and size
// is checked at compile time below. Text fields are NUL-terminated ASCII byte
// arrays (no terminator when the text fills the array), decoded with
// decodeText.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace disklib {

// The constants from here to MAX_DEVICE_DES_LEN are array dimensions in the records below, so they
// belong to the library's layout and are no tuning values. MAX_ADAPTOR_NUMS gives
// DISK_ADAPTOR_MAP_S its 4 + 64 * 4 = 260 bytes; another value fails the size check.
constexpr int MAX_ADAPTOR_NUMS = 64;
constexpr int MAX_PD_NUM_PER_ADAPTOR = 64;
constexpr int MAX_PD_NUM_PER_LD = 64;
// Used twice, for the entries of DISK_LD_MAP_S and for ld_conf in DISK_ARRAY_INFO, so a change
// moves both records.
constexpr int MAX_LD_NUM_PER_ADAPTOR = 64;
constexpr int MAX_LD_SPAN_DEPTH = 8;
constexpr int DISK_AD_PHY_NUM = 24;
constexpr int DISK_AD_EX_MAX_NUM = 5;
constexpr int DISK_EX_PER_MAX_NUM = 100;
constexpr int MAX_PD_INQ_DATA_LEN = 96;
// Drive records give a disk name 16 bytes, DISK_LD_DISTRIBUTION_S gives it 32, so the two lengths
// are not interchangeable.
constexpr int MAX_OS_DISK_NAME_LEN = 16;
constexpr int MAX_LD_OS_DISK_NAME_LEN = 32;
constexpr int MAX_LD_NAME_SIZE = 16;
constexpr int DISK_AD_FW_PACK_VER_LEN = 96;
constexpr int DISK_AD_IMAGE_VER_LEN = 32;
constexpr int MAX_DEVICE_NAME_LEN = 32;
constexpr int MAX_DEVICE_DES_LEN = 64;

// Markers of unused entries.
constexpr uint32_t AD_ID_UNUSED = 0xFFFFFFFFu;
// Compare this with an unsigned 16-bit value: the same bits kept in an int16_t read as -1 and do
// not equal 65535.
constexpr uint16_t PD_ID_UNUSED = 0xFFFF;
constexpr uint8_t LD_ID_UNUSED = 255;

// ---- controller records ----

struct DISK_ADAPTOR_MAP_S {
    // A loop that takes its limit from this count must also stop at MAX_ADAPTOR_NUMS, since the
    // array has 64 places whatever is written here.
    uint32_t ad_cnt;
    uint32_t ad_id[MAX_ADAPTOR_NUMS];
};

// Natural alignment leaves gaps where a wide field follows a narrow one: portCount ends at 273,
// but portAddr starts at 280. Inserting or reordering fields can shift everything behind them.
struct DISK_ADAPTOR_INFO_S {
    uint32_t ad_id;
    uint16_t vendor_id;
    uint16_t dev_id;
    uint16_t sub_vendor_id;
    uint16_t sub_dev_id;
    int8_t fw_pack_ver[DISK_AD_FW_PACK_VER_LEN];
    int8_t app_image_ver[DISK_AD_FW_PACK_VER_LEN];
    int8_t bios_image_ver[DISK_AD_IMAGE_VER_LEN];
    int8_t nvdata_image_ver[DISK_AD_IMAGE_VER_LEN];
    uint32_t bbu_present;
    uint8_t portCount;
    uint64_t portAddr[8];
    uint8_t memory_ecc_bucket_size;
    // Starts at 346, not 345, because a 16-bit field needs an even offset.
    uint16_t memory_ce_count;
    uint16_t memory_uce_count;
    uint16_t memory_ecc_count;
    uint16_t nvram_uce_count;
    uint8_t jbod_enabled;
    uint16_t memory_size;
    uint8_t maintain_pd_fail_history;
    uint8_t device_interface;
    uint8_t copyback_enabled;
    uint8_t smarter_copyback_enabled;
    uint8_t cache_pinned;
    uint8_t min_strip;
    uint8_t max_strip;
    uint8_t ctrl_temperature;
    int8_t serialNo[32];
    int8_t productName[80];
    uint16_t memory_ecc_Bucket_Leak_Rate;
    // The last byte in use, at offset 480. Seven bytes of tail padding follow, because the 64-bit
    // portAddr makes the record size a multiple of eight, 488.
    uint8_t supportTemperature;
};

struct DISK_ADAPTOR_PCI_INFO_S {
    uint32_t ad_id;
    uint8_t bus_num;
    uint8_t device_num;
    uint8_t function_num;
};

struct DISK_BATTERY_INFO_S {
    uint32_t ad_id;
    int8_t battery_manufacturer[32];
    int8_t battery_devicename[32];
    uint8_t battery_type;
    uint16_t battery_serial_number;
    uint16_t battery_design_capacity;
    uint16_t battery_design_voltage;
    // The one signed number in this record: bits that mean -5 here would read as 65531 in a
    // uint16_t.
    int16_t battery_current;
    uint16_t battery_voltage;
    uint16_t battery_remaining_capacity;
    uint16_t battery_charge_cycle_count;
    uint16_t battery_temperature;
    uint16_t battery_gas_guage_status;
    uint32_t battery_fwstatus;
};

// Made of byte arrays alone, so it has no padding: 12 + 16 + 12 + 20 + 32 + 20 = 112. Being
// uint8_t, the arrays select the unsigned decodeText.
struct MR_DRV_DRIVER_VERSION_S {
    uint8_t driver_signature[12];
    uint8_t os_name[16];
    uint8_t os_version[12];
    uint8_t driver_name[20];
    uint8_t driver_version[32];
    uint8_t driver_releaseDate[20];
};

// ---- drive records ----

struct DISK_PD_DEDICATE_S {
    uint32_t ad_id;
    uint16_t pd_id;
    uint16_t encl_id;
    uint32_t ad_index;
    uint8_t slot_num;
    // The fields end at 14; two bytes of tail padding make the step between entries in
    // DISK_PD_MAP_S 16.
    uint8_t encl_index;
};

// Three words and 64 entries of 16 bytes make 12 + 1024 = 1036. The entries need four-byte
// alignment only, so pd follows index without a gap.
struct DISK_PD_MAP_S {
    uint32_t pd_cnt;
    uint32_t resv;
    uint32_t index;
    DISK_PD_DEDICATE_S pd[MAX_PD_NUM_PER_ADAPTOR];
};

// Has four gaps: bytes 4 to 7 before size, 25 to 31 before sas_addr, 161 to 163 before
// rebuild_progress and 265 to 267 before blockSize. A new byte field placed in a gap would leave
// the size unchanged, so the size check alone does not notice it.
struct DISK_PD_INFO_S {
    uint16_t dev_id;
    uint16_t fw_state;
    uint64_t size;
    uint8_t dev_type;
    uint8_t intf_type;
    uint8_t media_type;
    uint8_t max_speed;
    uint8_t link_speed;
    uint8_t foreign_state;
    uint8_t power_state;
    uint8_t hd_no;
    uint8_t resv;
    uint64_t sas_addr[2];
    int8_t inquiry_data[MAX_PD_INQ_DATA_LEN];
    uint8_t sas_path_count;
    // Starts at the odd offset 145, as byte arrays need no alignment. A name of 16 characters
    // leaves no room for a terminator, so read it with its size and not as a C string.
    int8_t os_disk_name[MAX_OS_DISK_NAME_LEN];
    uint32_t rebuild_progress;
    uint8_t rebuild_state;
    uint8_t patrol_state;
    uint8_t hotspare_state;
    uint8_t guid_buf[16];
    uint8_t media_wearout;
    uint32_t mediaErrCount;
    uint32_t otherErrCount;
    uint32_t predFailCount;
    uint8_t temperature;
    // Unsigned, while manufacturer in DISK_PD_DIRECT_INFO_S is signed, so the two fields decode
    // bytes from 0x80 to 0xFE differently.
    uint8_t manufacturer[64];
    uint32_t blockSize;
};

// Has no padding: three words, two 16-bit fields and eight single bytes fill 12 + 4 + 8 = 24
// bytes, just where the 64-bit coercedSize may start.
struct DISK_PD_ALARM_INFO_S {
    uint32_t mediaErrCount;
    uint32_t otherErrCount;
    uint32_t predFailCount;
    uint16_t enclDeviceId;
    uint16_t fwState;
    uint8_t isForeign;
    uint8_t powerState;
    uint8_t temperature;
    uint8_t notCertified;
    uint8_t mediaType;
    uint8_t interfaceType;
    uint8_t inVD;
    uint8_t slotNumber;
    uint64_t coercedSize;
};

// The first five texts take 32 + 4 * 64 = 288 bytes and wwn 24 more, which puts size at 312, a
// multiple of eight, without a gap. The fields end at 326 and are padded to 328.
struct DISK_PD_DIRECT_INFO_S {
    int8_t dev_name[MAX_DEVICE_NAME_LEN];
    int8_t manufacturer[MAX_DEVICE_DES_LEN];
    int8_t product[MAX_DEVICE_DES_LEN];
    int8_t fw_rev[MAX_DEVICE_DES_LEN];
    int8_t serial[MAX_DEVICE_DES_LEN];
    int8_t wwn[24];
    uint64_t size;
    uint32_t blockSize;
    uint8_t slot_num;
    uint8_t intf_type;
};

// ---- volume records ----

struct DISK_LD_DEDICATE_S {
    uint32_t ad_id;
    uint8_t ld_id;
    uint8_t state;
    // Written-out filler that makes an entry eight bytes, so DISK_LD_MAP_S measures 8 + 64 * 8 =
    // 520.
    uint8_t resv[2];
};

struct DISK_LD_MAP_S {
    uint32_t ld_cnt;
    uint32_t resv;
    DISK_LD_DEDICATE_S ld[MAX_LD_NUM_PER_ADAPTOR];
};

// The reserve at the end completes 8 + 8 + 2 + 1 + 5 = 24 bytes, so the array of these in
// DISK_LD_INFO_S has no hidden padding between its elements.
struct DISK_LD_INFO_APAN_S {
    uint64_t start_block;
    uint64_t block_num;
    uint16_t array_ref;
    uint8_t span_state;
    uint8_t resv[5];
};

#pragma pack(push, 4)
// The packing takes away tail padding: the fields end at 284, which natural alignment would round
// up to 288. It also lowers the alignment of the whole record to four, so a 64-bit field such as
// size may lie at an address that is no multiple of eight; copy it by value rather than keep a
// uint64_t pointer to it.
struct DISK_LD_INFO_S {
    int8_t ld_name[MAX_LD_NAME_SIZE];
    uint64_t size;
    uint8_t ld_id;
    uint8_t PRL;
    uint8_t RLQ;
    uint8_t SRL;
    uint8_t strip_size;
    uint8_t isConsistent;
    uint8_t state;
    uint8_t init_state;
    // A loop over span that is limited by this value must also stop at MAX_LD_SPAN_DEPTH.
    uint8_t span_depth;
    uint8_t noBGI;
    uint8_t ld_cache_policy;
    uint8_t ld_access_policy;
    uint8_t hd_cache_policy;
    uint8_t resv[5];
    uint8_t default_read_policy;
    uint8_t default_write_policy;
    uint8_t default_cache_policy;
    uint8_t current_read_policy;
    uint8_t current_write_policy;
    uint8_t current_cache_policy;
    uint8_t access_policy;
    uint8_t consistent_check;
    uint8_t bgi_enabled;
    uint8_t is_sscd;
    uint8_t bootable;
    // Packing to four still aligns 32-bit fields, so three bytes stay unused between bootable at
    // 52 and this field at 56.
    uint32_t reconstruction_process;
    uint8_t resv2;
    // Three unused bytes follow resv2 at 60; the eight elements of 24 bytes then fill offsets 64
    // to 255.
    DISK_LD_INFO_APAN_S span[MAX_LD_SPAN_DEPTH];
    uint8_t ssd_caching_enable;
    uint16_t block_size;
    uint8_t wwid_buf[24];
};
#pragma pack(pop)

struct DISK_ARRAY_INFO_PD_CONF_S {
    uint16_t device_id;
    uint16_t seq_num;
};

struct DISK_ARRAY_INFO_LD_CONF_S {
    uint8_t target_id;
    uint8_t PRL;
    // Brings start_block to offset 8, its natural alignment, with named bytes in place of hidden
    // padding.
    uint8_t resv[6];
    uint64_t start_block;
    uint64_t block_num;
};

// The head takes 32 bytes, pd_conf 64 * 4 = 256 and ld_conf 64 * 24 = 1536, together 1824. Both
// arrays have their full length whatever pd_num and ld_num say, so ld_conf starts at 288 even for
// an array of two drives.
struct DISK_ARRAY_INFO {
    uint16_t array_id;
    uint8_t pd_num;
    uint8_t ld_num;
    uint8_t resv[4];
    uint64_t total_blocks;
    uint64_t used_blocks;
    uint64_t size;
    DISK_ARRAY_INFO_PD_CONF_S pd_conf[MAX_PD_NUM_PER_LD];
    DISK_ARRAY_INFO_LD_CONF_S ld_conf[MAX_LD_NUM_PER_ADAPTOR];
};

// Both members start at the same byte. On this little-endian layout device_id is the low half of
// ld_number: 0x00010002 reads as device_id 2. Nothing in the union tells which member was written,
// so the reader has to know it from elsewhere.
union DISK_LD_DISTRIBUTION_U {
    uint32_t ld_number;
    uint16_t device_id;
};

struct DISK_LD_DISTRIBUTION_S {
    DISK_LD_DISTRIBUTION_U distribution;
    uint32_t os_drive_number;
    uint32_t os_drive_channel;
    uint32_t os_drive_channel_b;
    int8_t os_disk_name[MAX_LD_OS_DISK_NAME_LEN];
};

// ---- SAS PHY records ----

struct PHY_ERR_COUNTER_S {
    // Five 32-bit words make 20 bytes; the controller and the expander tables below both use this
    // element.
    uint32_t ulPhyNumb;
    uint32_t ulInvalidDwordCount;
    uint32_t ulRunningDisparityErrorCount;
    uint32_t ulLossDwordSynchCount;
    uint32_t ulPhyResetProblemCount;
};

// One count and 24 elements of 20 bytes make 484. The array ends at DISK_AD_PHY_NUM even if
// ad_phys holds a larger number.
struct AD_PHY_ERR_COUNTERS_S {
    uint32_t ad_phys;
    PHY_ERR_COUNTER_S ad_phy_errs[DISK_AD_PHY_NUM];
};

// Nine bytes of data, padded to 12 for the alignment of ex_cnt. The array has five places, which
// limits any loop driven by ex_cnt.
struct EX_PHYLIST_S {
    uint32_t ex_cnt;
    uint8_t ex_phyNumb[DISK_AD_EX_MAX_NUM];
};

// Has no count field: it is always 100 elements, 2000 bytes, and does not say how many of them
// were filled.
struct EX_PHYS_ERR_COUNTER_S {
    PHY_ERR_COUNTER_S phy_errs[DISK_EX_PER_MAX_NUM];
};

// ---- event records ----

struct _S_ARG_PD {
    // The record is four bytes long: this field, then one byte for u1 and one for u2. The members
    // inside each union are different names for the same byte, so writing one changes the others.
    uint16_t deviceId;
    union {
        uint8_t enclIndex;
        uint8_t enclDeviceId;
        uint8_t enclPosition;
    } u1;
    union {
        uint8_t slotNumber;
        uint8_t enclConnectorIndex;
    } u2;
};

// Here w is a second view of the same four bytes. With deviceId 0x0102, enclIndex 3 and slotNumber
// 4 it reads 0x04030102, because the lowest byte comes first in memory.
union MR_EVT_ARG_PD {
    _S_ARG_PD mrEvtArgPd;
    uint32_t w;
};

struct _S_ARG_LD {
    uint16_t targetId;
    // Signed, so a stored 0xFF reads as -1; check the sign before using it as an index.
    int8_t ldIndex;
    uint8_t isRemote;
};

// A struct, unlike the union MR_EVT_ARG_PD: w is a word of its own at offset 4 and does not mirror
// the fields of mrEvtArgLd, which makes the record eight bytes long.
struct MR_EVT_ARG_LD {
    _S_ARG_LD mrEvtArgLd;
    uint32_t w;
};

// Several views of one 96-byte area: 96 * 1, 48 * 2, 24 * 4 and 12 * 8 bytes all come to the same
// size. The union does not record which view applies; argType lies beside it in MR_EVT_DETAIL.
union MR_EVT_ARGS {
    MR_EVT_ARG_PD pd;
    MR_EVT_ARG_LD ld;
    uint8_t b[96];
    uint16_t s[48];
    uint32_t w[24];
    uint64_t d[12];
};

// Bit-fields fill a byte from its lowest bit on x86-64, so isNonPersistent is mask 0x01,
// isStorelibGenerated 0x02 and reserved 0xFC. A raw byte of 0x03 therefore has both flags set.
struct _S1 {
    uint8_t isNonPersistent : 1;
    uint8_t isStorelibGenerated : 1;
    uint8_t reserved : 6;
};

#pragma pack(push, 4)
// Four words, argType and 15 reserved bytes put args at 32; its 96 bytes put description at 128,
// and the record ends at 256.
struct MR_EVT_DETAIL {
    uint32_t seqNum;
    uint32_t timeStamp;
    uint32_t code;
    uint32_t cl;
    uint8_t argType;
    uint8_t reserved1[15];
    MR_EVT_ARGS args;
    int8_t description[128];
};

// Packing decides this layout. MR_EVT_ARGS contains 64-bit members, so natural alignment
// throughout would move evtDetail from 12 to 16 and the size from 268 to 272. The price is that
// args starts at 12 + 32 = 44, no multiple of eight, so its d values should be copied out rather
// than accessed through uint64_t pointers.
struct SL_EVENT_DETAIL_T {
    uint16_t status;
    _S1 s1;
    uint8_t reserved1;
    uint32_t ctrlId;
    uint32_t registrationId;
    MR_EVT_DETAIL evtDetail;
};
#pragma pack(pop)

// ---- pass-through record ----

struct SCSI_CDB_PASSTHROUGH_S {
    // The record stores addresses only, so the memory behind CDB and Buffer must stay valid for as
    // long as the library uses it. CDBLen and BufLen are separate fields, and nothing here ties
    // them to the real lengths.
    uint8_t* CDB;
    uint8_t* Buffer;
    uint32_t CDBLen;
    uint32_t BufLen;
    int32_t Result;
    int32_t SCSIStatus;
    // Ends at 36; the eight-byte alignment of the pointers pads the record to 40.
    uint32_t Truncated;
};

// ---- records no operation uses (part of the library's interface) ----

struct SERVER_DISK_SLOT_INFO_S {
    uint32_t max_pd_nums;
    uint32_t slot_base;
    uint32_t max_pch_pd_nums;
    uint8_t direct_support_pd_nums;
    uint8_t direct_host_base;
};

struct SL_LIST_ELEMENT_T_S {
    uint64_t sasAddr;
    uint8_t numPhy;
    uint8_t deviceType;
    // Two padding bytes after deviceType bring this word to offset 12.
    uint32_t devBitMap;
};

// The fields before lbaFirstFailure add up to 1 + 1 + 2 + 1 + 15 = 20 bytes, so that word is
// aligned without a gap and an element takes 24.
struct DISK_SELFTESTLOG_STRUCT {
    uint8_t selftestNum;
    uint8_t selftestStatus;
    uint16_t timeStamp;
    uint8_t selftestFailureCheckPoint;
    uint8_t vendorSpecific[15];
    uint32_t lbaFirstFailure;
};

// The fields add up to 512 bytes, but the 32-bit member of the elements forces two bytes of
// padding after revNumber and two at the end, 516 in all. A tightly packed 512-byte log therefore
// cannot be copied over this record in one piece.
struct DISK_ATA_SMART_SELFTESTLOG {
    uint16_t revNumber;
    DISK_SELFTESTLOG_STRUCT selftestStruct[21];
    uint8_t vendorSpecific[2];
    uint8_t mostRecentTest;
    uint8_t reserved[2];
    uint8_t chkSum;
};

// ---- text fields ----

// Decodes a text array: bytes up to the first zero, i8 bytes 0x80..0xFF
// dropped, u8 byte 0xFF dropped, white space trimmed; absent when empty.
std::optional<std::string> decodeText(const int8_t* bytes, size_t size);
// Changing a field between int8_t and uint8_t switches the overload and with it the result: a byte
// 0xB0 is dropped as signed but kept as unsigned.
std::optional<std::string> decodeText(const uint8_t* bytes, size_t size);
// Takes the array by reference, so N comes from the field's own type and the caller cannot pass a
// wrong size. A plain pointer does not match and needs the overload with a size.
template <size_t N>
std::optional<std::string> decodeText(const int8_t (&a)[N]) {
    return decodeText(a, N);
}
// The call inside passes two arguments, so it reaches the uint8_t function above and not this
// template again.
template <size_t N>
std::optional<std::string> decodeText(const uint8_t (&a)[N]) {
    return decodeText(a, N);
}

// ---- layout checks ----
#define DISKLIB_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)

static_assert(sizeof(DISK_ADAPTOR_MAP_S) == 260);
// The macro turns its arguments into the message, so a failure here is reported as
// DISK_ADAPTOR_MAP_S.ad_id.
DISKLIB_AT(DISK_ADAPTOR_MAP_S, ad_id, 4);

static_assert(sizeof(DISK_ADAPTOR_INFO_S) == 488);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, vendor_id, 4);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, dev_id, 6);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, sub_vendor_id, 8);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, sub_dev_id, 10);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, fw_pack_ver, 12);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, app_image_ver, 108);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, bios_image_ver, 204);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, nvdata_image_ver, 236);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, bbu_present, 268);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, portCount, 272);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, portAddr, 280);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_ecc_bucket_size, 344);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_ce_count, 346);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_uce_count, 348);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_ecc_count, 350);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, nvram_uce_count, 352);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, jbod_enabled, 354);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_size, 356);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, maintain_pd_fail_history, 358);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, device_interface, 359);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, copyback_enabled, 360);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, smarter_copyback_enabled, 361);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, cache_pinned, 362);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, min_strip, 363);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, max_strip, 364);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, ctrl_temperature, 365);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, serialNo, 366);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, productName, 398);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, memory_ecc_Bucket_Leak_Rate, 478);
DISKLIB_AT(DISK_ADAPTOR_INFO_S, supportTemperature, 480);

static_assert(sizeof(DISK_ADAPTOR_PCI_INFO_S) == 8);
DISKLIB_AT(DISK_ADAPTOR_PCI_INFO_S, bus_num, 4);
DISKLIB_AT(DISK_ADAPTOR_PCI_INFO_S, device_num, 5);
DISKLIB_AT(DISK_ADAPTOR_PCI_INFO_S, function_num, 6);

static_assert(sizeof(DISK_BATTERY_INFO_S) == 92);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_manufacturer, 4);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_devicename, 36);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_type, 68);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_serial_number, 70);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_design_capacity, 72);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_design_voltage, 74);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_current, 76);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_voltage, 78);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_remaining_capacity, 80);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_charge_cycle_count, 82);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_temperature, 84);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_gas_guage_status, 86);
DISKLIB_AT(DISK_BATTERY_INFO_S, battery_fwstatus, 88);

static_assert(sizeof(MR_DRV_DRIVER_VERSION_S) == 112);
DISKLIB_AT(MR_DRV_DRIVER_VERSION_S, os_name, 12);
DISKLIB_AT(MR_DRV_DRIVER_VERSION_S, os_version, 28);
DISKLIB_AT(MR_DRV_DRIVER_VERSION_S, driver_name, 40);
DISKLIB_AT(MR_DRV_DRIVER_VERSION_S, driver_version, 60);
DISKLIB_AT(MR_DRV_DRIVER_VERSION_S, driver_releaseDate, 92);

static_assert(sizeof(DISK_PD_DEDICATE_S) == 16);
DISKLIB_AT(DISK_PD_DEDICATE_S, pd_id, 4);
DISKLIB_AT(DISK_PD_DEDICATE_S, encl_id, 6);
DISKLIB_AT(DISK_PD_DEDICATE_S, ad_index, 8);
DISKLIB_AT(DISK_PD_DEDICATE_S, slot_num, 12);
DISKLIB_AT(DISK_PD_DEDICATE_S, encl_index, 13);
static_assert(sizeof(DISK_PD_MAP_S) == 1036);
DISKLIB_AT(DISK_PD_MAP_S, index, 8);
DISKLIB_AT(DISK_PD_MAP_S, pd, 12);

// Fields without a line of their own, such as max_speed at 19 and link_speed at 20, are held only
// through their neighbours. Two of equal size could trade places and still compile, so keep their
// order by hand.
static_assert(sizeof(DISK_PD_INFO_S) == 272);
DISKLIB_AT(DISK_PD_INFO_S, fw_state, 2);
DISKLIB_AT(DISK_PD_INFO_S, size, 8);
DISKLIB_AT(DISK_PD_INFO_S, intf_type, 17);
DISKLIB_AT(DISK_PD_INFO_S, media_type, 18);
DISKLIB_AT(DISK_PD_INFO_S, power_state, 22);
DISKLIB_AT(DISK_PD_INFO_S, resv, 24);
DISKLIB_AT(DISK_PD_INFO_S, sas_addr, 32);
DISKLIB_AT(DISK_PD_INFO_S, inquiry_data, 48);
DISKLIB_AT(DISK_PD_INFO_S, sas_path_count, 144);
DISKLIB_AT(DISK_PD_INFO_S, os_disk_name, 145);
DISKLIB_AT(DISK_PD_INFO_S, rebuild_progress, 164);
DISKLIB_AT(DISK_PD_INFO_S, rebuild_state, 168);
DISKLIB_AT(DISK_PD_INFO_S, guid_buf, 171);
DISKLIB_AT(DISK_PD_INFO_S, media_wearout, 187);
DISKLIB_AT(DISK_PD_INFO_S, mediaErrCount, 188);
DISKLIB_AT(DISK_PD_INFO_S, predFailCount, 196);
DISKLIB_AT(DISK_PD_INFO_S, temperature, 200);
DISKLIB_AT(DISK_PD_INFO_S, manufacturer, 201);
DISKLIB_AT(DISK_PD_INFO_S, blockSize, 268);

static_assert(sizeof(DISK_PD_ALARM_INFO_S) == 32);
DISKLIB_AT(DISK_PD_ALARM_INFO_S, enclDeviceId, 12);
DISKLIB_AT(DISK_PD_ALARM_INFO_S, isForeign, 16);
DISKLIB_AT(DISK_PD_ALARM_INFO_S, slotNumber, 23);
DISKLIB_AT(DISK_PD_ALARM_INFO_S, coercedSize, 24);

static_assert(sizeof(DISK_PD_DIRECT_INFO_S) == 328);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, manufacturer, 32);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, product, 96);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, fw_rev, 160);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, serial, 224);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, wwn, 288);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, size, 312);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, blockSize, 320);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, slot_num, 324);
DISKLIB_AT(DISK_PD_DIRECT_INFO_S, intf_type, 325);

static_assert(sizeof(DISK_LD_DEDICATE_S) == 8);
DISKLIB_AT(DISK_LD_DEDICATE_S, ld_id, 4);
static_assert(sizeof(DISK_LD_MAP_S) == 520);
DISKLIB_AT(DISK_LD_MAP_S, ld, 8);
static_assert(sizeof(DISK_LD_INFO_APAN_S) == 24);
DISKLIB_AT(DISK_LD_INFO_APAN_S, array_ref, 16);
DISKLIB_AT(DISK_LD_INFO_APAN_S, span_state, 18);

// Fails with 288 if the pack(4) around the record is lost, although the offsets below would still
// hold.
static_assert(sizeof(DISK_LD_INFO_S) == 284);
DISKLIB_AT(DISK_LD_INFO_S, size, 16);
DISKLIB_AT(DISK_LD_INFO_S, ld_id, 24);
DISKLIB_AT(DISK_LD_INFO_S, strip_size, 28);
DISKLIB_AT(DISK_LD_INFO_S, state, 30);
DISKLIB_AT(DISK_LD_INFO_S, span_depth, 32);
DISKLIB_AT(DISK_LD_INFO_S, resv, 37);
DISKLIB_AT(DISK_LD_INFO_S, default_read_policy, 42);
DISKLIB_AT(DISK_LD_INFO_S, current_cache_policy, 47);
DISKLIB_AT(DISK_LD_INFO_S, bootable, 52);
DISKLIB_AT(DISK_LD_INFO_S, reconstruction_process, 56);
DISKLIB_AT(DISK_LD_INFO_S, resv2, 60);
DISKLIB_AT(DISK_LD_INFO_S, span, 64);
DISKLIB_AT(DISK_LD_INFO_S, ssd_caching_enable, 256);
DISKLIB_AT(DISK_LD_INFO_S, block_size, 258);
DISKLIB_AT(DISK_LD_INFO_S, wwid_buf, 260);

static_assert(sizeof(DISK_ARRAY_INFO_PD_CONF_S) == 4);
static_assert(sizeof(DISK_ARRAY_INFO_LD_CONF_S) == 24);
DISKLIB_AT(DISK_ARRAY_INFO_LD_CONF_S, start_block, 8);
static_assert(sizeof(DISK_ARRAY_INFO) == 1824);
DISKLIB_AT(DISK_ARRAY_INFO, pd_num, 2);
DISKLIB_AT(DISK_ARRAY_INFO, total_blocks, 8);
DISKLIB_AT(DISK_ARRAY_INFO, used_blocks, 16);
DISKLIB_AT(DISK_ARRAY_INFO, pd_conf, 32);
DISKLIB_AT(DISK_ARRAY_INFO, ld_conf, 288);

static_assert(sizeof(DISK_LD_DISTRIBUTION_U) == 4);
static_assert(sizeof(DISK_LD_DISTRIBUTION_S) == 48);
DISKLIB_AT(DISK_LD_DISTRIBUTION_S, os_drive_number, 4);
DISKLIB_AT(DISK_LD_DISTRIBUTION_S, os_disk_name, 16);

static_assert(sizeof(PHY_ERR_COUNTER_S) == 20);
static_assert(sizeof(AD_PHY_ERR_COUNTERS_S) == 484);
DISKLIB_AT(AD_PHY_ERR_COUNTERS_S, ad_phy_errs, 4);
static_assert(sizeof(EX_PHYLIST_S) == 12);
DISKLIB_AT(EX_PHYLIST_S, ex_phyNumb, 4);
static_assert(sizeof(EX_PHYS_ERR_COUNTER_S) == 2000);

static_assert(sizeof(_S_ARG_PD) == 4);
DISKLIB_AT(_S_ARG_PD, u1, 2);
DISKLIB_AT(_S_ARG_PD, u2, 3);
static_assert(sizeof(MR_EVT_ARG_PD) == 4);
static_assert(sizeof(MR_EVT_ARG_LD) == 8);
DISKLIB_AT(MR_EVT_ARG_LD, w, 4);
static_assert(sizeof(MR_EVT_ARGS) == 96);
static_assert(sizeof(_S1) == 1);
static_assert(sizeof(MR_EVT_DETAIL) == 256);
DISKLIB_AT(MR_EVT_DETAIL, argType, 16);
DISKLIB_AT(MR_EVT_DETAIL, args, 32);
DISKLIB_AT(MR_EVT_DETAIL, description, 128);
static_assert(sizeof(SL_EVENT_DETAIL_T) == 268);
DISKLIB_AT(SL_EVENT_DETAIL_T, s1, 2);
DISKLIB_AT(SL_EVENT_DETAIL_T, ctrlId, 4);
DISKLIB_AT(SL_EVENT_DETAIL_T, registrationId, 8);
DISKLIB_AT(SL_EVENT_DETAIL_T, evtDetail, 12);

// Holds for eight-byte pointers only; a 32-bit build would stop here.
static_assert(sizeof(SCSI_CDB_PASSTHROUGH_S) == 40);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, Buffer, 8);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, CDBLen, 16);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, BufLen, 20);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, Result, 24);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, SCSIStatus, 28);
DISKLIB_AT(SCSI_CDB_PASSTHROUGH_S, Truncated, 32);

static_assert(sizeof(SERVER_DISK_SLOT_INFO_S) == 16);
DISKLIB_AT(SERVER_DISK_SLOT_INFO_S, direct_host_base, 13);
static_assert(sizeof(SL_LIST_ELEMENT_T_S) == 16);
DISKLIB_AT(SL_LIST_ELEMENT_T_S, devBitMap, 12);
static_assert(sizeof(DISK_SELFTESTLOG_STRUCT) == 24);
DISKLIB_AT(DISK_SELFTESTLOG_STRUCT, lbaFirstFailure, 20);
// The 516 covers 2 + 2 + 21 * 24 + 6 + 2 bytes, where both single twos outside the products are
// padding except the first, which is revNumber.
static_assert(sizeof(DISK_ATA_SMART_SELFTESTLOG) == 516);
DISKLIB_AT(DISK_ATA_SMART_SELFTESTLOG, selftestStruct, 4);
DISKLIB_AT(DISK_ATA_SMART_SELFTESTLOG, vendorSpecific, 508);
DISKLIB_AT(DISK_ATA_SMART_SELFTESTLOG, chkSum, 513);

#undef DISKLIB_AT

}  // namespace disklib
