#pragma once
// The asynchronous update (Redfish "UpdateService.AsynchronousUpdate"): every
// accepted request becomes a task of its package type with its own status
// entry, directories, worker and watchers, and up to a configured number of
// such tasks run side by side under per-type rules:
//   - the agent's own package runs alone (task id 1001);
//   - one driver task and one firmware-shell task at a time;
//   - software tasks at once as long as they name different components.
// After acceptance the update engine does the rest. Software packages carry
// a manifest ("version.xml", else "software.xml") listing their components;
// a component may bring an information script, which is installed into
// "config/exresource" and listed in "ExternalResource.ini" for the inventory.
//
// The engine's lock serialises this request with SimpleUpdate and
// EffectiveUpdate from the first test to the start of the worker, so the
// slot test, the limit, the type gate and the counting cannot interleave.
#include <memory>
#include <string>
#include <vector>

#include "lib/common/upgrade/Upgrade.h"

class AsyncUpgrade : public virtual ::Upgrade {
public:
    // The limit when none is configured or it cannot be read.
    static constexpr int DEFAULT_MAX_NUM = 10;
    static constexpr const char* UPGRADE_RESOURCE_FILE = "lib/Linux/config/UpgradeResource.ini";
    static constexpr const char* VERSION_XML = "version.xml";
    static constexpr const char* SOFTWARE_XML = "software.xml";

    // The nine manifest elements read per component.
    static const std::vector<std::string>& xmlKeyList();

    AsyncUpgrade();
    const MethodTable& methods() const override;

    // The AsynchronousUpdate request: (200, "Start upgrade successfully.")
    // or (400, message). A refusal creates no task and changes no counter.
    Json postRequest(const CallArgs& args);
    // The Software manifest in upgradePath: fills Name-matched install
    // scripts (installFileList, packageNum), installs the information
    // scripts and adds the components' times to TimeOut.
    // (200, "Parse XML file successfully.") or (400, message).
    Json checkXmlInfo() override;
    // Installs the information script of one component when the package
    // carries one. Throws std::runtime_error when it cannot be installed.
    void preSoftwareUpgrade(const std::string& name);
    // Reads the limit into maxUpgTaskNum (kept while it is not 0).
    static int getUpgMaxNum();
    // The per-type gate and the task's creation: (200, "OK") or (400, message).
    Json checkUpgTask();
    // Name list, DownloadViaVemo and AllowStop: (200, text) or (400, message).
    Json checkAsyncParams();

    // The configured maximum, key "AsyncMaxNum" of "UpgradeResource.ini":
    // [200, n], [400, text] (no file, no key, not a whole number) or
    // [500, text] (not JSON).
    static Json askAsyncMaxNum();

    // The limit read so far (0: not read yet); tests reset it.
    static int maxUpgTaskNum();
    static void resetMaxNumForTest();

protected:
    std::shared_ptr<::Upgrade> newWorker() const override;

private:
    // Gives back a task created by checkUpgTask when its start failed.
    void clearAcceptedTask();
};
