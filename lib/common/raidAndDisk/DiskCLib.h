#pragma once
// The binding of the closed disk-management library "libtavrin_mid_disk",
// the agent's only access to it. The library drives the RAID and SAS
// controllers through the controller vendor's storelib (files whose names
// hold "storelib" beside it) and reads directly attached disks by their
// block-device path.
//
// One binding per process (created by the first StorageControllers object and
// published through BaseLibClass::setRaidObjInfo). It loads the library once,
// points storelib at the install root's "config" directory, initialises the
// library and wraps every library function in an operation with a fixed
// result convention:
//   - every library call runs under one process-wide, non-recursive lock;
//   - every call that can block runs in a worker thread and is awaited for a
//     limited time (controller calls `CtrlCallWaitTime`, direct-disk calls
//     `PchDiskThreadWaitTime`). A worker that outlives its wait keeps its
//     controller (or device) busy: later calls for it fail at once, without
//     a library call, until the worker ends, while the other controllers and
//     devices go on;
//   - operations that call the library while it is not loaded throw
//     std::runtime_error (the four whose failure value covers an error answer
//     that value instead).
// The library is loaded only from an absolute path in the install root
// ("lib64", else "lib") whose file and directory are owned by root and not
// writable by group or others.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/raidAndDisk/DiskLibRecords.h"
#include "lib/common/text/Json.h"

// [library result, record] of the operations that hand both back.
template <class R>
struct DiskLibResult {
    int result = -1;
    R record{};
};

// Outcome of the two pass-through operations: the call's result (response
// bytes, negative on failure) and the record's fields after the call.
struct DiskPassthruInfo {
    int result = -1;
    uint32_t MaxSize = 0;
    int32_t Result = 0;
    uint32_t Truncated = 0;
    int32_t SCSIStatus = 0;
};

// [result, asc, ascq] of the SMART sense-key query.
struct DiskSenseKey {
    int result = 1;
    int asc = 0;
    int ascq = 0;
};

class DiskCLib {
public:
    static constexpr int TIMEOUT_TYPE_APP = 0;
    static constexpr int TIMEOUT_TYPE_LIB = 255;
    static constexpr int maxInitFailedCnt = 10;
    // Results the binding gives for a call it did not let reach the library.
    static constexpr int CALL_BUSY = -16;      // the controller's last call still runs
    static constexpr int CALL_TIMEOUT = -110;  // the call did not end within its limit
    static constexpr int CALL_FAILED = -5;     // the call raised an error
    // The library's result when no controller event is queued.
    static constexpr int NO_EVENT = -8311;
    static constexpr const char* LIB_NAME = "libtavrin_mid_disk";
    static constexpr const char* STORELIB_ENV = "STORELIB_INI_FILE_PATH";

    // Loads the library unless an earlier object did (never unloaded).
    DiskCLib();
    virtual ~DiskCLib() = default;

    // ---- set-up ----
    bool libDiskInit(bool registerAEN = false, bool isMainProcess = true);
    int libGetProcessLibCommand();
    int libDiskSetTimeoutType(int timeoutType);
    void libDiskCleanUp();
    void* getHandle() const;
    static bool isExistStorelib();
    // Storelib counts as present only through its parking directory (the
    // storage controllers park it there on a host without a RAID
    // controller): the library cannot initialise, which is no fault.
    static bool isStorelibParked();
    static constexpr const char* STORELIB_PARKING_DIR = "storelib_bakcup";
    // Sets STORELIB_INI_FILE_PATH to the install root's "config" directory.
    static void initStorelibEnv();

    // ---- controllers and their drives ----
    DiskLibResult<disklib::DISK_ADAPTOR_MAP_S> libDiskGetAdMap();
    DiskLibResult<disklib::DISK_ADAPTOR_INFO_S> libDiskGetAdInfo(uint32_t adId);
    DiskLibResult<disklib::DISK_ADAPTOR_PCI_INFO_S> libDiskGetAdPciInfo(uint32_t adId);
    DiskLibResult<disklib::MR_DRV_DRIVER_VERSION_S> libDiskGetAdDriverVersion(uint32_t adId);
    // Empty when the result is negative or the call fails.
    std::optional<disklib::DISK_BATTERY_INFO_S> libDiskGetBatteryInfo(uint32_t adId);
    std::optional<disklib::DISK_PD_MAP_S> libDiskGetPdMap(uint32_t adId);
    std::optional<disklib::DISK_LD_MAP_S> libDiskGetLdMap(uint32_t adId);
    std::optional<disklib::DISK_PD_INFO_S> libDiskGetPdInfo(uint32_t adId, uint32_t pdId);
    std::optional<disklib::DISK_PD_ALARM_INFO_S> libDiskGetPdAlarmInfo(uint32_t adId, uint32_t pdId);
    std::optional<disklib::DISK_LD_INFO_S> libDiskGetLdInfo(uint32_t adId, uint32_t ldId);
    // Only a result of exactly 0 counts.
    std::optional<disklib::DISK_ARRAY_INFO> libDiskGetArrayInfo(uint32_t adId, uint32_t arrayId);
    DiskLibResult<disklib::DISK_LD_DISTRIBUTION_S> libDiskGetLdDistribution(uint32_t adId, uint32_t ldId);
    DiskLibResult<std::vector<uint8_t>> libDiskGetSataPdProductId(uint32_t adId, uint32_t pdId);
    // The rotation rate as the library reports it (1: not rotating); -1 on failure.
    int libDiskGetPdRotateRate(uint32_t ctrlId, uint32_t devId);
    std::optional<uint32_t> libDiskGetPdPrediction(uint32_t adId, uint32_t pdId);
    // [1, 0, 0] without a library call when either id is absent.
    DiskSenseKey libStorelibScsiGetSmart(std::optional<uint32_t> adId, std::optional<uint32_t> pdId);
    // True when the library knows a text for that sense pair.
    bool libStorelibScsiGetIeString(int asc, int ascq);
    std::optional<std::string> libGetSataPdLastSelfTestStatus(uint32_t adId, uint32_t pdId);
    std::optional<std::string> libGetScsiLastSelfTestStatus(uint32_t adId, uint32_t pdId);
    bool libStorelibCtrlPdLocateLedOn(uint32_t adId, uint32_t pdId);
    bool libStorelibCtrlPdLocateLedOff(uint32_t adId, uint32_t pdId);
    // The buffers belong to the caller and stay valid until the call returns.
    DiskPassthruInfo libStorelibSendPassthruCmd(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& cdb,
                                                std::vector<uint8_t>& buf, uint32_t bufLen);
    DiskPassthruInfo libStorelibGetExtentErrorLog(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& buf,
                                                  uint32_t blockSize);
    DiskLibResult<disklib::SL_EVENT_DETAIL_T> libDiskGetSingleEvent();
    DiskLibResult<disklib::AD_PHY_ERR_COUNTERS_S> libDiskGetAdPhyErrorInfo(uint32_t adId);
    DiskLibResult<disklib::EX_PHYLIST_S> libDiskGetExpanderMap(uint32_t adId);
    DiskLibResult<disklib::EX_PHYS_ERR_COUNTER_S> libDiskGetExpanderPhyInfo(uint32_t adId, uint32_t exId);
    int libDiskPrintfPdSmartInfo(uint32_t adId, uint32_t pdId);
    int libDiskPrintfSoftRaidPdSmartInfo(uint32_t adId, uint32_t pdId);

    // ---- directly attached disks (device path "/dev/<name>") ----
    // Each answers nothing when the device is busy, the worker did not end
    // within PchDiskThreadWaitTime or the library call failed.
    std::optional<int> libDiskGetDirectPdRotate(const std::string& device);  // rpm; 0 = not rotating
    std::optional<uint8_t> libDiskGetDirectPdState(const std::string& device);
    std::optional<disklib::DISK_PD_DIRECT_INFO_S> libDiskGetDirectPdInfo(const std::string& device);
    std::optional<uint32_t> libDiskGetDirectPdSmart(const std::string& device);
    std::optional<std::string> libGetDirectPdSelfTestStatus(const std::string& device);
    std::optional<int> libDiskPrintfDirectPdSmartInfo(const std::string& device,
                                                      const disklib::DISK_PD_DIRECT_INFO_S& pdInfo);

    // ---- self-test texts (none for codes without a text) ----
    static std::optional<std::string> selfTestResultSATA(int code);
    static std::optional<std::string> selfTestResultPCH(int code);
    static std::optional<std::string> selfTestResultSAS(int code);

    // ---- limits (seconds) ----
    static double PchDiskThreadWaitTime();
    static double CtrlCallWaitTime();
    static void setWaitTimesForTest(double pchSeconds, double ctrlSeconds);
    // Pause before an init with event registration (3 s).
    static void setInitPauseForTest(double seconds);

    // The library file this process would load, or "" when no candidate is
    // acceptable (also when the file or its directory fails the ownership
    // and mode check).
    static std::string findLibrary(int* timeoutType = nullptr);

    // Test seam: forgets the handle and every class-wide state.
    static void resetForTest();
    // Test seam: the failure count and the last init outcome (null, true, false).
    static int initFailedCountForTest();
    static Json initStateForTest();

private:
    // Resolves a library function; throws when the library is not loaded or
    // lacks it.
    static void* symbol(const char* name);
    // Runs `body` in a worker while holding the library lock, awaited for at
    // most `limit` seconds. The key's worker still running: answers `busy`
    // without a call.
    template <class R>
    static R limitedCall(const std::string& key, const char* fnName, double limit, R failure,
                         std::function<R()> body);
    static void loadLibrary();
};
