/*
 * Ties chipset disks to ports, drives their locate LED and reads the board name. A port number is
 * the distance between a disk's own host id and the smallest id under the same controller, which
 * is found by expanding sysfs patterns with globHostPaths. The board name comes from dmidecode and
 * is adjusted by the same kind of pattern search. Failures are reported as an empty, false or
 * missing value.
 */
#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"

#include <fnmatch.h>

#include <atomic>
#include <fstream>

#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


// The smallest numeric unique id among the files matching the pattern.
std::optional<long long> smallestUniqueId(const std::string& pattern) {
    std::optional<long long> low;
    for (const auto& path : DrivesSilkScreen::globHostPaths(pattern)) {
        auto content = CommonFile::load(HostPath::get(path));
        // Files that cannot be read or hold anything but digits are passed over, so one bad host
        // does not spoil the minimum; with no usable file the result is empty.
        if (!content) continue;
        const std::string t = text::strip(*content);
        if (!text::isDigits(t)) continue;
        auto v = text::parseInt(t);
        if (v && (!low || *v < *low)) low = v;
    }
    return low;
}

}  // namespace

// Expands the pattern one component at a time, keeping the paths that exist so far. The start
// value "" makes the first component an entry of the root directory. For "/a/b*" the list goes
// from "" to "/a" and then to the entries of "/a" that begin with "b".
std::vector<std::string> DrivesSilkScreen::globHostPaths(const std::string& pattern) {
    std::vector<std::string> current{""};
    for (const auto& part : text::split(pattern, "/")) {
        if (part.empty()) continue;
        std::vector<std::string> next;
        for (const auto& base : current) {
            if (part.find_first_of("*?[") == std::string::npos) {
                if (pathExists(base + "/" + part)) next.push_back(base + "/" + part);
                continue;
            }
            auto names = listDir(base.empty() ? "/" : base);
            if (!names) continue;
            for (const auto& n : *names)
                if (::fnmatch(part.c_str(), n.c_str(), FNM_PERIOD) == 0) next.push_back(base + "/" + n);
        }
        current = std::move(next);
        if (current.empty()) break;
    }
    return current;
}

std::shared_ptr<::Drives> DrivesSilkScreen::newDrivesObject() { return std::make_shared<Linux::Drives>(); }

// Inside this class the plain name means the Linux type, so the new resolver carries these
// overrides behind the common pointer.
std::unique_ptr<::DrivesSilkScreen> DrivesSilkScreen::newResolver() { return std::make_unique<DrivesSilkScreen>(); }

std::optional<long long> DrivesSilkScreen::getDrivesPortById(const std::string& id, const std::string& bdf) {
    if (!isPciAddress(bdf)) return std::nullopt;
    const std::string dir = std::string(PCI_PATH) + bdf;
    const std::string word = id.substr(id.rfind('_') + 1);
    if (!isDiskPortWord(word)) return std::nullopt;
    long long own = 0;
    if (text::startsWith(word, "ata")) {
        // An "ata" word carries its number itself, while a "host" word has to be looked up in
        // unique_id. An unreadable number becomes -1, which is below any id made of digits and so
        // ends in no port.
        own = text::parseInt(word.substr(3)).value_or(-1);
    } else if (text::startsWith(word, "host")) {
        const std::string file = dir + "/" + word + "/scsi_host/" + word + "/unique_id";
        auto content = getFileContent(HostPath::get(file));
        if (!content) {
            LOG_DEBUG(libLog(), text::format("Failed to open %s", file.c_str()));
            return std::nullopt;
        }
        const std::string t = text::strip(*content);
        if (!text::isDigits(t)) {
            LOG_DEBUG(libLog(), text::format("Invalid content: %s", t.c_str()));
            return std::nullopt;
        }
        own = *text::parseInt(t);
    } else {
        return std::nullopt;
    }
    // Starting one above the own id makes "own >= base" true only once a file has supplied an id
    // no greater than it. With own 3 and a smallest id of 1, base goes from 4 to 1 and the port is
    // 2.
    long long base = own + 1;
    if (auto low = smallestUniqueId(dir + "/ata*/host*/scsi_host/host*/unique_id")) base = std::min(base, *low);
    if (own >= base) return own - base;
    // Second try for hosts that sit directly under the controller, without an "ata" level.
    if (auto low = smallestUniqueId(dir + "/host*/scsi_host/host*/unique_id")) base = std::min(base, *low);
    if (own >= base) return own - base;
    return std::nullopt;
}

bool DrivesSilkScreen::isIdeMode(const std::string& bdf) {
    if (!isPciAddress(bdf)) return false;
    auto content = getFileContent(HostPath::get(std::string(PCI_PATH) + bdf + "/class"));
    // PCI class 01 with subclass 01 is an IDE controller, so "0x01018a" matches. An unreadable
    // class file counts as not IDE.
    return content && text::contains(*content, "0x0101");
}

bool DrivesSilkScreen::setPchDriveLocateLedStatus(const std::string& id, long long value) {
    try {
        auto parts = text::split(id, "_");
        // The second and third parts of the id are the controller and the port word; a shorter id
        // has no host directory to look for.
        if (parts.size() < 3) return false;
        const std::string hostDir = getDiskFullHostPath(parts[1], parts[2]);
        if (hostDir.empty()) return false;
        const std::string host = hostDir.substr(hostDir.rfind('/') + 1);
        const std::string file = hostDir + "/scsi_host/" + host + "/em_message";
        if (!pathExists(file)) {
            LOG_DEBUG(libLog(), text::format("%s does not exist.", file.c_str()));
            return false;
        }
        std::ofstream out(HostPath::get(file), std::ios::trunc);
        // The number goes out in decimal: LED_ON, 0x80000, is written as 524288.
        out << value;
        // The stream buffers the number, so a refused write shows only after the flush. Without it
        // the test below would pass and the call would report success.
        out.flush();
        if (!out) throw std::runtime_error("write failed");
        return true;
    } catch (const std::exception& e) {
        LOG_DEBUG(libLog(), text::format("Failed to set Led of %s: %s", id.c_str(), e.what()));
        return false;
    }
}

std::string DrivesSilkScreen::getServerBoradName() {
    Json out = execCommand({"dmidecode", "-t2"}, {"grep", "Product Name:"});
    if (!out.is_array() || out.size() < 2 || out[0] != 0 || !out[1].is_string()) {
        // Asked again at every pass while unknown: the error once, then quietly.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            LOG_ERROR(libLog(), "Failed to get server board name.");
        else
            LOG_DEBUG(libLog(), "Failed to get server board name.");
        return "";
    }
    std::string name;
    for (const auto& line : text::splitLines(out[1].get<std::string>())) {
        const auto pos = line.find("Product Name:");
        if (pos == std::string::npos) continue;
        // 13 is the length of "Product Name:". Upper case makes the prefix test below independent
        // of how the firmware spells the name.
        name = text::upper(text::strip(line.substr(pos + 13)));
        break;
    }
    // This board name is kept only if the controller at b4:02.0 shows phy entries; otherwise the
    // first eight characters are exchanged and the rest stays, so "JX61FOTY-A" becomes
    // "JX61FOTW-A".
    if (text::startsWith(name, "JX61FOTY") &&
        globHostPaths(std::string(PCI_PATH) + "0000:b4:02.0/host*/port*/phy*").empty()) {
        const std::string translated = "JX61FOTW" + name.substr(8);
        LOG_INFO(libLog(), text::format("Translate board name from %s to %s", name.c_str(), translated.c_str()));
        name = translated;
    }
    return name;
}

}  // namespace Linux
