#pragma once
// The effective update (Redfish "UpdateService.EffectiveUpdate"): makes
// installed updates take effect by restarting the operating system or the
// whole server, on request and only while no update runs (the SimpleUpdate
// slot is "done" and no asynchronous task is counted). It creates no task,
// writes nothing into the status table and changes no counter; the test and
// the restart command run under the engine's lock, so no update request is
// accepted in between. The restart is the engine's activation command
// (`execActive`).
#include <string>
#include <vector>

#include "lib/common/upgrade/AsyncUpgrade.h"

class AsyncEffect : public ::AsyncUpgrade {
public:
    AsyncEffect();
    const MethodTable& methods() const override;
    std::optional<std::vector<FieldSpec>> bindableFields() const override;

    // The only keys a request body may hold.
    static const std::vector<std::string>& effectKeys();

    // Nothing when the restart command was sent, or (400, message).
    Json postRequest(const CallArgs& args);
    // (200, "checkEffectParams return OK.") or (400, message).
    Json checkEffectParams();
    // (200, "Allow effective") or (400, "Upgrading task is running. Please try it later.").
    Json isAllowEffect();

    std::vector<std::string> effectSupportType{"Driver", "Firmware_Shell", "Software"};
    std::vector<std::string> commonActiveMode{"OSRestart", "ServerRestart"};

};
