#pragma once
// The update service's shared vocabulary and the process-wide table of
// update state per task id (entry 0 is the one SimpleUpdate slot). Every
// write can be mirrored into the task record of that update.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

class Task;

class UpgradeStatus {
public:
    // ---- state words ----
    static constexpr const char* s_done = "done";
    static constexpr const char* s_uploading = "uploading";
    static constexpr const char* s_uploaded = "uploaded";
    static constexpr const char* s_upgrading = "upgrading";
    static constexpr const char* s_tobeactived = "tobeactived";
    static constexpr const char* s_activing = "activing";
    static constexpr const char* s_error = "error";
    static constexpr const char* s_exception = "Exception";
    static constexpr const char* s_finished = "finished";

    // ---- package types (the first five task types) ----
    static constexpr const char* UPGRADE_TYPE_Olvu = "Olvu";
    static constexpr const char* UPGRADE_TYPE_DRIVER = "Driver";
    static constexpr const char* UPGRADE_TYPE_FIRMWARE_SHELL = "Firmware_Shell";
    static constexpr const char* UPGRADE_TYPE_SOFTWARE = "Software";
    static constexpr const char* UPGRADE_TYPE_Firmware = "Firmware";

    // ---- fixed values ----
    static constexpr int OlvuAsyncID = 1001;
    static constexpr double activeTimeOut = 30.0;
    static constexpr double clearTimeOut = 30.0;
    static constexpr const char* progressName = "progress.txt";
    static constexpr const char* resultName = "result.txt";
    static constexpr const char* OlvuUpgradeSuccessFlag = "Olvu upgraded successfully";
    static constexpr const char* OlvuUpgradeVerNoChange = "The same version of Olvu is already installed";
    static constexpr const char* OlvuUpgradeFailed = "Olvu upgraded failed";
    static constexpr const char* OlvuUpgradeTimeout = "Olvu upgraded timeout";
    static constexpr const char* OlvuUpgradeNoSupport = "The Olvu version is not supported";
    static constexpr const char* NoSpaceLeftInfo = "No space left on device";
    static constexpr const char* NeedRebootInfo = "You need to reboot the OS for the new Olvu version to take effect";
    static constexpr const char* NotAllowedUpgrade =
        "You need to reboot the OS for the previous operation to take effect before upgrade";

    // A copy of the record with "Status" refreshed; nothing when the id is
    // neither 0 nor in the state map.
    static std::optional<Json> getUpgradeInfo(long long taskId);
    // Creates the empty record of a task id (the update service, when it
    // takes a task); an existing record is kept.
    static void initUpgradeInfo(long long taskId);
    // Sets "Object" and "Type" of 0 or of an id with a record.
    static void setObjectAndType(const Json& object, const Json& type, long long taskId);
    // Stores progress (cut before its first "."; none for none or ""),
    // message and log. Throws std::out_of_range for an id without a record.
    static void setProgressInfo(long long taskId, const Json& progress, const Json& message = "",
                                const Json& log = "", Task* task = nullptr);
    static std::optional<std::string> getStatus(long long taskId);
    static void setStatus(const std::string& status, long long taskId, Task* task = nullptr);
    static void setErrorMsg(const std::string& status, const Json& message, long long taskId, Task* task,
                            const Json& msgArgs = nullptr);

    // The progress as it is stored: none, or its text cut before the first ".".
    static Json cutProgress(const Json& progress);
    // Back to {0: "done"} and {0: {}} (tests).
    static void resetForTest();
};

// Activation and command words.
struct Command {
    static constexpr const char* m_OSRestart = "OSRestart";
    static constexpr const char* m_ServerRestart = "ServerRestart";
    static constexpr const char* m_OlvuImmediately = "Immediately";
    static constexpr const char* m_WarmReboot = "WarmReboot";
    static constexpr const char* m_ColdReboot = "ColdReboot";
};

// Transfer protocols and their default ports.
struct TransferPortocol {
    static constexpr const char* t_SFTP = "SFTP";
    static constexpr const char* t_CDROM = "CDROM";
    // 22 for "SFTP", -1 for anything else.
    static int getDefaultPort(const std::string& protocol);
};
