/*
 * Creates controller objects, answers a few Linux queries for the shared controller logic, moves
 * the storelib libraries out of or back into lib64 according to the RAID hardware found, and fills
 * the class registry for the disk models. create() also sees to the shared controller object and
 * its disk-library binding, whose registration it guards with a mutex. The registration function
 * at the end wires the models together as well: volumes pull slow-disk, I/O-exception and md
 * failure states through callbacks, and drive removals seen by DiskEvent are pushed to both
 * detectors.
 */
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/raidAndDisk/DiskSmartCollect.h"

#include <glob.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/Linux/raidAndDisk/DiskIOException.h"
#include "lib/Linux/raidAndDisk/DiskEvent.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/raidAndDisk/ErrorCodes.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace fs = std::filesystem;

namespace Linux {

namespace {


// Paths that match the pattern, in the sorted order glob gives by default. No match is a nonzero
// result from glob and ends in an empty list.
std::vector<std::string> globReal(const std::string& pattern) {
    std::vector<std::string> out;
    // Zeroed first, because globfree below also runs after a failed glob.
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

}  // namespace

std::shared_ptr<StorageControllers> StorageControllers::create() {
    static std::mutex registerMutex;
    auto obj = std::make_shared<StorageControllers>();
    // The check and the registration sit under one lock, so two first callers at the same time
    // cannot register two bindings. The object returned is made outside it, since no other thread
    // knows it yet.
    std::lock_guard<std::mutex> g(registerMutex);
    if (!getRaidObj()) {
        // The registered object is one of its own, never handed to the
        // engine, so the shared queries that use its working fields cannot
        // meet an engine call on the same object.
        std::shared_ptr<::DiskCLib> lib = std::make_shared<Linux::DiskCLib>();
        // The binding is turned into a void pointer from a ::DiskCLib pointer, so code that casts
        // it back must name ::DiskCLib and not the Linux class.
        setRaidObjInfo(std::make_shared<StorageControllers>(), std::static_pointer_cast<void>(lib));
    }
    return obj;
}

// Looks for an array line in the cached mdstat text: "md0 : active raid1" matches, a lone
// "Personalities" line does not. A cache value that is not text counts as no array.
bool StorageControllers::mdArrayExists() {
    Json mdstat = getMdstatFileCache();
    if (!mdstat.is_string()) return false;
    static const text::Regex mdLine("md[0-9]+[ \\t]*:");
    return mdLine.search(mdstat.get<std::string>()).has_value();
}

// Tries the hosts below bdfPath() in glob order and returns the first file that can be read; an
// empty path or no readable file gives nullopt.
std::optional<std::string> StorageControllers::scsiHostFile(const std::string& name) {
    const std::string dir = bdfPath();
    if (dir.empty()) return std::nullopt;
    for (const auto& path : globReal(HostPath::get(dir) + "/host*/scsi_host/host*/" + name)) {
        if (auto content = getFileContent(path)) return content;
    }
    return std::nullopt;
}

// Decides from the PCI class files whether a RAID controller is there, then puts the storelib
// files where that answer wants them. A repeated call with the same answer finds nothing left to
// move, and a failure while moving is logged, not thrown.
void StorageControllers::checkRaidExist() {
    std::vector<std::string> argv{"grep", "-E", "0x0104|0x0107"};
    for (const auto& f : globReal(HostPath::get(PCI_PATH) + "*/class")) argv.push_back(f);
    bool present = false;
    // The first three entries are the grep call itself, so a size above 3 means at least one class
    // file was found. Without a file, grep would read standard input instead.
    if (argv.size() > 3) {
        Json ret = execCommand(argv);
        if (ret[0] == 0 && ret[1].is_string() && !ret[1].get<std::string>().empty()) {
            auto lines = text::splitLines(ret[1].get<std::string>());
            // Two or more matching devices count as present without a look at their drivers.
            if (lines.size() > 1) {
                present = true;
            } else {
                const std::string& line = lines.front();
                // Given several files, grep puts the file name before the match:
                // "/0000:17:00.0/class:0x010400" is cut before "class:", which leaves the device
                // directory with its closing slash.
                auto pos = line.find("class:");
                std::string device = pos == std::string::npos ? line : line.substr(0, pos);
                std::error_code ec;
                auto target = fs::read_symlink(device + "driver", ec);
                // A driver link that cannot be read, as when no driver is bound, still counts as a
                // controller; only a link target containing "vmd" rules the single device out.
                present = ec || !text::contains(target.string(), "vmd");
            }
        }
    }
    const fs::path lib64 = CommonMethods::joinRoot("lib64");
    const fs::path backup = lib64 / BACKUP_DIR;
    if (present) {
        std::error_code ec;
        if (!fs::is_directory(backup, ec)) return;
        try {
            // The list is complete before the first rename, because it is unspecified whether an
            // iterator sees changes made to its directory meanwhile.
            std::vector<fs::path> parked;
            for (const auto& entry : fs::directory_iterator(backup)) parked.push_back(entry.path());
            for (const auto& p : parked) fs::rename(p, lib64 / p.filename());
        } catch (const std::exception& e) {
            LOG_ERROR(libLog(), text::format("Recover storelib failed, exception: %s", e.what()));
        }
        return;
    }
    try {
        if (!fs::exists(backup)) {
            fs::create_directory(backup);
            ::chmod(backup.c_str(), 0750);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(lib64)) {
            const std::string name = entry.path().filename().string();
            // The backup directory lies in lib64 too, but its name "storelib_bakcup" does not
            // contain "libstorelib", so it is not moved into itself.
            if (text::contains(name, "libstorelib")) names.push_back(name);
        }
        for (const auto& name : names) {
            // An older parked copy is removed first, so that a non-empty directory of that name
            // cannot make the rename fail.
            fs::remove_all(backup / name);
            fs::rename(lib64 / name, backup / name);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Backup storelib failed, exception: %s", e.what()));
    }
}

}  // namespace Linux

void registerRaidAndDiskClasses(ClassRegistry& registry) {
    // Goes through create() and not the plain constructor, so that a controller made by the
    // registry also brings the disk-library binding with it.
    registry.add("lib.Linux.raidAndDisk.StorageControllers.StorageControllers",
                 [] { return std::static_pointer_cast<BaseLibClass>(Linux::StorageControllers::create()); });
    registry.add<Linux::Battery>("lib.Linux.raidAndDisk.Battery.Battery");
    registry.add<Linux::Drives>("lib.Linux.raidAndDisk.Drives.Drives");
    registry.add<Linux::RebuildState>("lib.Linux.raidAndDisk.RebuildState.RebuildState");
    registry.add<Linux::Volumes>("lib.Linux.raidAndDisk.Volumes.Volumes");
    registry.add<ErrorCodes>("lib.common.raidAndDisk.ErrorCodes.ErrorCodes");
    registry.add<Linux::DiskEvent>("lib.Linux.raidAndDisk.DiskEvent.DiskEvent");
    registry.add<Linux::DrivesSilkScreen>("lib.Linux.raidAndDisk.DrivesSilkScreen.DrivesSilkScreen");
    registry.add<DiskSmartCollect>("lib.common.raidAndDisk.DiskSmartCollect.DiskSmartCollect");
    registry.add<Linux::SlowDisk>("lib.Linux.raidAndDisk.SlowDisk.SlowDisk");
    registry.add<Linux::DiskIOException>("lib.Linux.raidAndDisk.DiskIOException.DiskIOException");
    // Volumes take bits 4 and 5 and the md member failures from the detectors.
    ::Volumes::setSlowDiskSource([](const std::string& id) { return Json(::SlowDisk::getSlowDiskStatus(id)); });
    ::Volumes::setDiskIOExceptionSource([](const std::string& id) {
        // When the detector has no status for the drive, Volumes gets null.
        auto status = ::DiskIOException::getDiskStatus(id);
        return status ? Json(*status) : Json(nullptr);
    });
    ::Volumes::setMdFailureSource([](const std::string& driveId) { return ::Drives::isMdDriveFailure(driveId); });
    // Both detectors hear of every drive a controller event removed.
    ::DiskEvent::addDriveRemovedListener([](const std::string& driveId) {
        ::SlowDisk::setDiskChangeDict(driveId, "Del");
        ::DiskIOException::setDiskIOChangeDict(driveId, "Del");
    });
}
