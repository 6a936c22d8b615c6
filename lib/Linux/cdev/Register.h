#pragma once
// Linux registration service: the registration of the common layer, plus the
// unload of the agent's USB partition (when the installation left a note of
// it), and the RegInfo service that sets up the network mode.
#include <string>

#include "lib/common/cdev/Register.h"

namespace Linux {

class Register : public ::Register {
public:
    static constexpr const char* PARTITION_INFO_FILE = "partition_info";
    static constexpr const char* OLVU_USB_MODEL = "Olvu USB Device";

    Register();
    const MethodTable& methods() const override;
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);

    // True when the note names a mounted disk whose model is "Olvu USB
    // Device"; the note is consumed.
    bool isOlvuPartition();
    void unloadOlvuPartition();
    static void sendUnloadCmd();
    // A plain block-device name (no path, no partition syntax check).
    static bool isDiskName(const std::string& name);

    std::string mountPoint;
    std::string devicePath;
    std::string infoFilePath;

    // Waits for an unload in progress (service stop, tests).
    static void joinUnload();
};

class RegInfo : public ::RegInfo {
public:
    const MethodTable& methods() const override;
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);
};

}  // namespace Linux
