#pragma once
// Model "DiskSmartCollect": collects the raw SMART and log pages of every
// drive behind a RAID controller, packs them into "smart.tar.gz" and posts
// the archive, as hexadecimal text, to the BMC's Redfish service. Started by
// log collection (request Type "SMART"); runs as a task of type "Log" with
// three phases (collect, pack, upload), one collection at a time. The rules
// (which CDBs, which drives, which buffer sizes) come from
// "lib/common/config/DiskSmartRules.json".
#include <memory>
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Task;

class DiskSmartCollect : public BaseLibClass {
public:
    static constexpr const char* RULES_FILE = "lib/common/config/DiskSmartRules.json";
    static constexpr const char* TASK_TYPE = "Log";
    static constexpr const char* DRIVE_LOG = "drivelog";
    static constexpr const char* ARCHIVE = "smart.tar.gz";

    DiskSmartCollect() = default;
    const MethodTable& methods() const override;

    // The request body (as the POST body, or as the first item when log
    // collection calls it by name): [code, message(, task id)].
    Json postRequest(const CallArgs& args);
    static Json start(const Json& request);

    // True for a plain Redfish path under "/redfish/v1/".
    static bool isValidLogPath(const Json& path);
    // Collection phase into the directory: [0, ...] or [500, ...].
    static Json collectSmart(const std::string& driveLogDir);
    // Upload phase: [0, ...] or [500, ...].
    static Json postFile(const std::string& archive, const std::string& logPath);
    // The loaded rules, loading them when not yet loaded.
    static std::optional<Json> loadRules();

    static std::shared_ptr<Task> runningTask();
    // Waits until no collection runs, at most `seconds`; false when one
    // still runs then.
    static bool waitIdle(double seconds = 60);
    // Back to the start state (the rules read again) once no collection
    // runs; false, and nothing reset, when one still runs after the wait.
    static bool resetForTest();

private:
    static void managerThread(std::shared_ptr<Task> task, std::string logPath);
};
