#pragma once
// Linux layer of the update engine: ISO images are mounted and copied out,
// and the free space of a file system comes from "df".
#include "lib/common/upgrade/Upgrade.h"
#include "lib/common/upgrade/Upload.h"

namespace Linux {

class Upgrade : public virtual ::Upgrade {
public:
    Upgrade();
    const MethodTable& methods() const override;

    // Mounts the ".iso" image on the task's mount point (releasing a mount
    // left there by an earlier run), copies its whole tree into upgradePath
    // and unmounts it. [200, text] or the failing step's pair; a failed copy
    // still unmounts, a failed unmount detaches the mount ("umount -l").
    Json unzipUpgradeFile() override;

    // Available KB (text) of the "/dev/" file system with the longest mount
    // point that holds `path`, or null. A mount point holds a path only on
    // a path-component boundary.
    static Json getLocalDiskFree(const std::string& path);

    // Runs the installer of the package type: the driver's "install.sh", the
    // agent's "Olvu2.0/install.sh -u" with its result watch, or the
    // component scripts; ends with stopWatch.
    void execUpgrade() override;
    // "OSRestart": reboot; "ServerRestart": shutdown -r now; "Immediately":
    // nothing to send.
    Json execActive() override;

protected:
    std::shared_ptr<::Upgrade> newWorker() const override;

private:
    Json callLocalDiskFree(const CallArgs& args);
    void execDriverUpgrade();
    void execOlvuUpgrade();
};

class Upload : public ::Upload {};

}  // namespace Linux

class ClassRegistry;
// Registers models "Upgrade" and "Upload" (and the asynchronous requests).
void registerUpgradeClasses(ClassRegistry& registry);
