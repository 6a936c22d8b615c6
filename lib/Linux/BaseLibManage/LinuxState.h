#pragma once
// Process-wide state of the Linux layer of the resource base class (internal
// to lib/Linux/BaseLibManage).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

namespace Linux {

struct LinuxState {
    // Class-value snapshot: one line per PCI function, "<class file>:<value>".
    std::mutex getBdfLock;
    std::shared_ptr<const std::string> bdfString = std::make_shared<const std::string>();
    double refreshTime = 0;  // time of the last snapshot (under getBdfLock)

    std::mutex timeMutex;
    double bdfRefreshTime = 0;  // time of the last PCI change

    // RAID-class controllers bound to the AHCI driver, once found.
    std::mutex ahciMutex;
    std::optional<std::vector<std::string>> AhciBdfs;

    // Position of the controller's address in a disk's resolved path.
    std::atomic<int> PCHBdfIndex{-1};

    std::mutex mdstatMutex;
    Json mdstatFileCache;
    std::optional<double> mdstatCacheTime;
};

LinuxState& linuxState();
// The snapshot as last taken (possibly empty).
std::shared_ptr<const std::string> snapshotText();
// The snapshot, renewed first when a PCI change was reported since it was
// taken; null when a needed renewal failed.
std::shared_ptr<const std::string> currentSnapshot();
double bdfRefreshTime();
// Snapshot lines that one of the comma-separated key fragments matches.
std::vector<std::string> matchingLines(const std::string& snapshot, const std::string& keyList);

}  // namespace Linux
