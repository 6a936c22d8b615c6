/*
 * Extends the common registration with a one-time unload of an installation USB disk. After the
 * common start has run, startRequest reads the note, checks the disk's model and the mount table,
 * and leaves the unmount, power off and BMC commands to a background thread. That thread lives in
 * process-wide state under a mutex, so a later start or stop can wait for it. isOlvuPartition
 * fills mountPoint and devicePath and must come before unloadOlvuPartition, which uses them
 * unchecked.
 */
#include "lib/Linux/cdev/Register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace Linux {

namespace {


struct UnloadState {
    std::mutex mutex;
    std::thread thread;
};

UnloadState& ust() {
    // Never deleted, because destroying a std::thread that is still joinable at exit would
    // terminate the process.
    static UnloadState* s = new UnloadState();
    return *s;
}

// The note, read through a descriptor that is not a link and belongs to root.
std::optional<std::string> readNote(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps
    // it from hanging on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat sb {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read below.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0 || sb.st_size > 65536) {
        LOG_ERROR(logger(), text::format("%s is not a regular file owned by root.", path.c_str()));
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
}

// Octal escapes of /proc/self/mounts (\040 for a space, ...).
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // For \040 the sum is 0*64 + 4*8 + 0 = 32, a space; i then moves 3 and the loop adds 1,
        // past all four characters.
        if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1]) &&
            isdigit((unsigned char)s[i + 2]) && isdigit((unsigned char)s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// True when mountPoint is mounted now from the disk or one of its partitions.
bool isMountOf(const std::string& mountPoint, const std::string& disk) {
    std::ifstream f(HostPath::get("/proc/self/mounts"));
    std::string line;
    std::string dev = "/dev/" + disk;
    while (std::getline(f, line)) {
        // Splitting comes before unescaping, since an unescaped blank in a path would cut the
        // field in two.
        auto fields = text::split(line);
        if (fields.size() < 2) continue;
        std::string source = unescapeMountField(fields[0]);
        std::string target = unescapeMountField(fields[1]);
        if (target != mountPoint || source.rfind(dev, 0) != 0) continue;
        // For disk sdb, /dev/sdb and /dev/sdb1 match, while /dev/sdba1 leaves "a1" and does not.
        // For nvme0n1, /dev/nvme0n1p2 leaves "p2", and the p is dropped before the digit test.
        std::string rest = source.substr(dev.size());
        if (!rest.empty() && rest[0] == 'p') rest = rest.substr(1);
        if (rest.empty() || text::isDigits(rest)) return true;
    }
    return false;
}

}  // namespace

Register::Register() {
    std::string name = "log/";
    name += PARTITION_INFO_FILE;
    infoFilePath = CommonMethods::joinRoot(name);
}

const MethodTable& Register::methods() const {
    static const MethodTable t = MethodTable::inherit(::Register::methods())
                                     .request("startRequest", &Register::startRequest, 0, 4)
                                     .request("stopRequest", &Register::stopRequest, 0, 4);
    return t;
}

bool Register::isDiskName(const std::string& name) {
    // The name is appended to /dev/ and /sys/block/, so slashes and dots are refused: sdb and
    // nvme0n1 pass, ../sda does not.
    if (name.empty() || name.size() > 32 || !isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

Json Register::startRequest(const CallArgs& args) {
    Json r = ::Register::startService(args.data);
    try {
        if (isOlvuPartition()) {
            auto& s = ust();
            std::lock_guard<std::mutex> g(s.mutex);
            // An earlier unload must be joined first, because assigning to a joinable std::thread
            // terminates the process.
            if (s.thread.joinable()) s.thread.join();
            // The thread gets an object of its own, so it does not depend on how long this one
            // lives.
            Register copy;
            copy.mountPoint = mountPoint;
            copy.devicePath = devicePath;
            auto t = threads::tryStart([copy]() mutable {
                try {
                    copy.unloadOlvuPartition();
                } catch (const std::exception& e) {
                    LOG_ERROR(logger(), text::format("Unload Olvu partition failed: %s", e.what()));
                }
            });
            if (t)
                s.thread = std::move(*t);
            else
                LOG_ERROR(logger(), "Unload Olvu partition failed: no thread could be started.");
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to check partition. %s", e.what()));
    }
    return r;
}

Json Register::stopRequest(const CallArgs& args) {
    Json r = ::Register::stopService(args.data);
    joinUnload();
    return r;
}

void Register::joinUnload() {
    auto& s = ust();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.thread.joinable()) s.thread.join();
}

// Gives a note one attempt: it is removed before it is parsed. mountPoint and devicePath are set
// as soon as the line parses, so they can hold values even when the result is false.
bool Register::isOlvuPartition() {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link also counts as present and is
    // removed below.
    if (!fs::exists(fs::symlink_status(infoFilePath, ec))) return false;
    auto content = readNote(infoFilePath);
    if (!content) {
        LOG_ERROR(logger(), text::format("Failed to load %s.", infoFilePath.c_str()));
        // A note that is not ours is not read again either.
        fs::remove(infoFilePath, ec);
        return false;
    }
    LOG_INFO(logger(), text::format("Content of %s is %s.", infoFilePath.c_str(), content->c_str()));
    fs::remove(infoFilePath, ec);
    LOG_INFO(logger(), text::format("Remove %s successfully.", infoFilePath.c_str()));
    try {
        std::string firstLine = content->substr(0, content->find('\n'));
        // The line "/media/usb,/dev/sdb" splits at the comma: pos + 6 skips ",/dev/" and leaves
        // sdb, and the part before is /media/usb. Searching from the end allows a mount point that
        // contains ",/dev/" itself.
        size_t pos = firstLine.rfind(",/dev/");
        std::string disk = pos == std::string::npos ? "" : text::strip(firstLine.substr(pos + 6));
        std::string mount = pos == std::string::npos ? "" : firstLine.substr(0, pos);
        if (disk.empty() || mount.empty() || mount[0] != '/' || !isDiskName(disk)) {
            LOG_ERROR(logger(), text::format("Failed to parse %s.", infoFilePath.c_str()));
            return false;
        }
        mountPoint = mount;
        devicePath = "/dev/" + disk;
        LOG_INFO(logger(), text::format("Get mount point:%s, device path:%s.", mountPoint.c_str(), devicePath.c_str()));
        std::string link = HostPath::get("/sys/block/" + disk);
        auto target = fs::read_symlink(link, ec);
        if (ec) {
            LOG_ERROR(logger(), text::format("Model file %s not exists.", (link + "/../../model").c_str()));
            return false;
        }
        fs::path dir = target.is_absolute() ? target : fs::path(link).parent_path() / target;
        // Two levels up from the block entry lies the device: .../6:0:0:0/block/sdb with
        // ../../model becomes .../6:0:0:0/model. The path is shortened as text, without following
        // further links.
        fs::path model = (dir / "../../model").lexically_normal();
        if (!fs::exists(model, ec)) {
            LOG_INFO(logger(), text::format("Model file %s not exists.", model.string().c_str()));
            return false;
        }
        std::ifstream mf(model);
        std::stringstream ss;
        ss << mf.rdbuf();
        std::string modelText = text::rstrip(ss.str());
        if (modelText != OLVU_USB_MODEL) {
            LOG_ERROR(logger(), text::format("Model of %s is %s, not %s.", devicePath.c_str(), modelText.c_str(),
                                             OLVU_USB_MODEL));
            return false;
        }
        // Last check before the unmount: a stale note must not detach a file system that now sits
        // at that path from another disk.
        if (!isMountOf(mountPoint, disk)) {
            LOG_ERROR(logger(), text::format("%s is not a mount of %s.", mountPoint.c_str(), devicePath.c_str()));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to check partition. %s", e.what()));
        return false;
    }
}

void Register::unloadOlvuPartition() {
    // -l detaches the mount even if files on it are open, and -- ends the options, so the mount
    // point is taken as a path.
    Json r = CommandManage::execCommand({"umount", "-l", "--", mountPoint});
    if (r[0] != 0) {
        LOG_ERROR(logger(), text::format("Failed to unmount %s: %s.", mountPoint.c_str(), text::pyStr(r[1]).c_str()));
        // With the disk still mounted, neither the power off nor the BMC command is tried.
        return;
    }
    LOG_INFO(logger(), text::format("Unmount %s successfully.", mountPoint.c_str()));
    // devicePath is "/dev/" and a checked disk name: it cannot pass for an option.
    r = CommandManage::execCommand({"udiskctl", "power-off", "-b", devicePath});
    if (r[0] != 0)
        LOG_WARNING(logger(), text::format("Failed to power off %s: %s.", devicePath.c_str(), text::pyStr(r[1]).c_str()));
    else
        LOG_INFO(logger(), text::format("Power off %s successfully.", devicePath.c_str()));
    sendUnloadCmd();
}

// Sends the unload frame, pauses, then sends a query frame; only the query's reply decides whether
// success is logged. A bad first reply is logged and the query still follows.
void Register::sendUnloadCmd() {
    const auto& v = productInfo::kMakerVendorIpmi;
    Frame req = {0x01, 0x09, 0xC0, 0x00, 0x92, v[0], v[1], v[2], 0x25, 0x03, 0x00};
    // Bytes 5 to 7 hold the vendor bytes and may be exchanged here, so the copy for the reply
    // check is taken afterwards.
    req = ProductInfo::replaceVendorIpmiCmd(std::move(req), 5, 8);
    Frame vendor(req.begin() + 5, req.begin() + 8);
    auto r = CharDevice::sendCmd(req);
    // The length is tested first because bytes up to index 9 are read; the vendor bytes are
    // expected at 6 to 8, one place later than in the request.
    if (!r || r->size() < 10 || (*r)[5] != 0 || !std::equal(vendor.begin(), vendor.end(), r->begin() + 6) ||
        (*r)[9] != 0)
        LOG_ERROR(logger(), text::format("BMC response of unload command is failed: %s.", text::pyRepr(frameJson(r)).c_str()));
    Clock::get()->waitFor(5);
    Frame q = {0x01, 0x09, 0xC0, 0x00, 0x92, v[0], v[1], v[2], 0x25, 0x01, 0x00};
    q = ProductInfo::replaceVendorIpmiCmd(std::move(q), 5, 8);
    r = CharDevice::sendCmd(q);
    if (!r || r->size() < 11 || (*r)[5] != 0 || !std::equal(vendor.begin(), vendor.end(), r->begin() + 6) ||
        (*r)[9] != 0 || (*r)[10] != 0)
        LOG_ERROR(logger(), text::format("BMC response of query command is failed: %s.", text::pyRepr(frameJson(r)).c_str()));
    else
        LOG_INFO(logger(), "Unload Olvu partition successfully.");
}

// ------------------------------------------------------------ RegInfo

const MethodTable& RegInfo::methods() const {
    static const MethodTable t = MethodTable::inherit(::RegInfo::methods())
                                     .request("startRequest", &RegInfo::startRequest, 0, 4)
                                     .request("stopRequest", &RegInfo::stopRequest, 0, 4);
    return t;
}

// The request data is not used here.
Json RegInfo::startRequest(const CallArgs&) { return startNetwork(); }
Json RegInfo::stopRequest(const CallArgs&) { return stopNetwork(); }

}  // namespace Linux
