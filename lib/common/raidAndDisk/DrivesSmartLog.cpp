// The per-drive part of the SMART log collection: the rules of the drive's
// protocol are applied group by group; each item sends a CDB through the
// controller (twice when the first answer gives the length of the page) or
// runs a built-in read, and leaves its bytes in a file named by the item and
// a section in "info.ini".
#include <sys/stat.h>
#include "bin/ObjectOwner.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {


// A directory the task owns (0750); an existing link is refused.
void smartMakeDir(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself and does not follow it, so a symbolic link fails S_ISDIR even
    // when it points to a directory. A directory that is already there is accepted and keeps its
    // present mode.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is not a directory");
        return;
    }
    // EEXIST is tolerated because the directory can appear between the lstat and this call. The
    // umask can strip bits from the mode given to mkdir, so the chmod afterwards sets 0750
    // exactly.
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
        throw std::runtime_error(text::format("%s: %s", path.c_str(), std::strerror(errno)));
    ::chmod(path.c_str(), 0750);
}

// Turns a rule's list of byte positions into integers. A null list counts as empty, while a value
// of another type throws. Ranges are left to the callers, so negative positions come through
// unchanged.
std::vector<long long> positionsOf(const Json& list) {
    std::vector<long long> out;
    if (list.is_null()) return out;
    if (!list.is_array()) throw std::invalid_argument("a position list is not a list");
    for (const auto& p : list) {
        if (!p.is_number_integer()) throw std::invalid_argument("a position is not an integer");
        out.push_back(p.get<long long>());
    }
    return out;
}

// Parses comma-separated hexadecimal numbers with an optional 0x prefix and blanks around them:
// "0x0A, 1f" gives 10 and 31. An empty part throws, because the pattern needs at least one digit.
std::vector<long long> hexList(const Json& text) {
    std::vector<long long> out;
    if (!text.is_string()) throw std::invalid_argument("not a text");
    for (const auto& part : text::split(text.get<std::string>(), ",")) {
        const std::string t = text::strip(part);
        static const text::Regex hex("(?:0[xX])?[0-9a-fA-F]+");
        if (!hex.fullmatch(t)) throw std::invalid_argument("not hexadecimal: " + t);
        out.push_back(std::stoll(t, nullptr, 16));
    }
    return out;
}

std::string smartTextOf(const Json& v) { return v.is_null() ? "None" : text::pyStr(v); }

// The sign goes after the prefix: 255 becomes "0xff" and -5 becomes "0x-5".
std::string hexSigned(long long v) { return v < 0 ? text::format("0x-%llx", -v) : text::format("0x%llx", v); }

// Null takes the fallback. A negative number, a fraction or a text throws instead of being
// replaced by it, so a malformed rule is not run with a default.
uint64_t numberOf(const Json& v, uint64_t fallback) {
    if (v.is_null()) return fallback;
    if (!v.is_number_integer() || v.get<long long>() < 0) throw std::invalid_argument("not a count");
    return v.get<uint64_t>();
}

}  // namespace

// Builds the command one byte per comma-separated part, so "12,0x00,ff" becomes 0x12, 0x00, 0xff.
// One bad part rejects the whole text, since leaving it out would shift the bytes behind it.
std::optional<std::vector<uint8_t>> Drives::constructCDB(const std::string& hexText) {
    std::vector<uint8_t> cdb;
    // At most two digits are accepted, so the narrowing to uint8_t below loses nothing.
    static const text::Regex hex("(?:0[xX])?[0-9a-fA-F]{1,2}");
    for (const auto& part : text::split(hexText, ",")) {
        const std::string t = text::strip(part);
        if (!hex.fullmatch(t)) {
            LOG_DEBUG(libLog(), "CDB is invalid, ignored.");
            return std::nullopt;
        }
        cdb.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
    }
    return cdb;
}

// Reads the length field of the command, most significant byte first, and scales it by the unit.
// With positions [7, 8] holding 0x02 and 0x00 and a unit of 1 the result is 512. An empty list or
// a position outside the command gives 0.
uint64_t Drives::getSasBufLenFromCmd(const std::vector<uint8_t>& cdb, const Json& positions, uint64_t unit) {
    uint64_t n = 0;
    for (long long p : positionsOf(positions)) {
        if (p < 0 || static_cast<size_t>(p) >= cdb.size()) return 0;
        n = (n << 8) | cdb[p];
    }
    return n * unit;
}

// A null or empty list passes with any count, and a negative count fails every other list. The
// upper bound is inclusive, so the loop in collectOneSmart that reads the bytes makes its own
// strict check.
bool Drives::verifyIndexList(const Json& positions, long long count) {
    for (long long p : positionsOf(positions))
        if (p < 0 || p > count) return false;
    return true;
}

// A key missing from the item sets no restriction; when both are present, both must match.
bool Drives::checkDiskProperty(const Json& item) const {
    for (const auto& [key, attr] : {std::pair<const char*, const char*>{"AllowedMediaType", "MediaType"},
                                    {"AllowedManufacturer", "Manufacturer"}}) {
        if (!item.contains(key)) continue;
        const Json own = attrOr(attr);
        // The drive's attribute is required only when the rule restricts it. The exception is not
        // caught per item, so it ends the whole rule group.
        if (!own.is_string()) throw std::invalid_argument(std::string("the drive has no ") + attr);
        const Json allowed = item[key];
        // The drive's value is searched for inside the allowed text, not the other way round, so
        // "ssd" matches "HDD,SSD". It is escaped so that dots or brackets in a manufacturer name
        // are taken literally.
        const text::Regex re(text::Regex::escape(own.get<std::string>()), text::Regex::ICASE);
        if (!allowed.is_string() || !re.search(allowed.get<std::string>())) return false;
    }
    return true;
}

Drives::SmartItemResult Drives::collectExtentErrorLog(uint32_t adId, uint32_t pdId, std::vector<uint8_t>& buf,
                                                      uint64_t unit) {
    auto lib = StorageControllers::diskLib();
    if (!lib) throw std::runtime_error("the disk library is not loaded");
    DiskPassthruInfo info = lib->libStorelibGetExtentErrorLog(adId, pdId, buf, static_cast<uint32_t>(unit));
    return SmartItemResult{info.result, info.MaxSize, info.Result, info.SCSIStatus, info.Truncated != 0};
}

// An empty return means the item was not run to an answer. A command that ran and failed still
// returns a result, with a negative byte count that collectSmartItems handles. A missing disk
// library on the CDB path throws and so ends the group.
std::optional<Drives::SmartItemResult> Drives::collectOneSmart(const std::string& name, const Json& item,
                                                               const Json& reqPos, const Json& respPos, uint64_t unit,
                                                               uint64_t header, std::vector<uint8_t>& buf) {
    const Json ids = getDiskCIDAndDID();
    const uint32_t ad = ids[0].get<uint32_t>(), pd = ids[1].get<uint32_t>();
    // A named built-in read takes precedence: CDBHexStr is not looked at when FunctionName is
    // present.
    if (item.contains("FunctionName")) {
        const Json fn = item["FunctionName"];
        if (fn != "collectExtentErrorLog" && fn != "Drives::collectExtentErrorLog") {
            LOG_DEBUG(libLog(), text::format("Function %s is not found.", smartTextOf(fn).c_str()));
            return std::nullopt;
        }
        // Exceptions are turned into an empty return here, so a failing built-in read costs this
        // item alone and the group goes on.
        try {
            return collectExtentErrorLog(ad, pd, buf, unit);
        } catch (const std::exception&) {
            LOG_EXCEPTION(libLog(), text::format("Failed to collect %s", name.c_str()));
            return std::nullopt;
        }
    }
    const Json cdbText = item.value("CDBHexStr", Json());
    auto cdb = cdbText.is_string() ? constructCDB(cdbText.get<std::string>()) : std::nullopt;
    if (!cdb) {
        LOG_WARNING(libLog(), text::format("CDB for %s is invalid, ignored.", name.c_str()));
        return std::nullopt;
    }
    auto lib = StorageControllers::diskLib();
    if (!lib) throw std::runtime_error("the disk library is not loaded");
    // The length told to the library is taken from the command's own length field, so the two
    // agree on the first send.
    const uint64_t firstLen = getSasBufLenFromCmd(*cdb, reqPos, unit);
    DiskPassthruInfo first = lib->libStorelibSendPassthruCmd(ad, pd, *cdb, buf, static_cast<uint32_t>(firstLen));
    SmartItemResult out{first.result, first.MaxSize, first.Result, first.SCSIStatus, first.Truncated != 0};
    // A rule without NeedTwiceProcess gets the second send; it has to be set to false to stop
    // after the first.
    const bool twice = item.value("NeedTwiceProcess", Json(true)) != false;
    if (!twice || !verifyIndexList(respPos, first.result)) return out;

    // The length field is read only where the first answer put bytes and
    // the buffer holds them: the answer's count may pass the buffer when the
    // rule's allocation length is larger than its maximum raw count.
    uint64_t avail = 0;
    // The bytes are joined most significant first: 0x01, 0xF4 gives 500. One position that cannot
    // be read discards the whole length, as a partial number would be wrong.
    for (long long p : positionsOf(respPos)) {
        if (p >= first.result || static_cast<uint64_t>(p) >= buf.size()) {
            avail = 0;
            break;
        }
        avail = (avail << 8) | buf[static_cast<size_t>(p)];
    }
    avail *= unit;
    // The header is counted in bytes and added after the scaling: 500 units of 1 byte with a
    // header of 4 request 504 bytes.
    uint64_t second = avail + header;
    LOG_INFO_NOSYSLOG(libLog(), text::format("name:%s, respLen:%llu, bufLen:%llu/%llu, maxLen:%zu", name.c_str(),
                                             (unsigned long long)avail, (unsigned long long)firstLen,
                                             (unsigned long long)second, buf.size()));
    bool cut = false;
    // The request must not pass the buffer, which collectSmartItems sized from MaxRawCount. The
    // cut flag makes the result report truncation even if the library sees the shorter request as
    // complete.
    if (second > buf.size()) {
        LOG_WARNING(libLog(), text::format("Data size %llu reduced to %zu.", (unsigned long long)second, buf.size()));
        second = buf.size();
        cut = true;
    }
    LOG_DEBUG(libLog(), "Try second.");
    const auto req = positionsOf(reqPos);
    // A unit of 0 cannot be divided by, so the length bytes of the command then stay as the rule
    // gave them.
    if (unit != 0) {
        uint64_t v = second / unit;
        // Walks the positions backwards because the last one holds the lowest byte: 504 is 0x1F8,
        // so positions [7, 8] receive 0x01 and 0xF8.
        for (auto it = req.rbegin(); it != req.rend(); ++it) {
            if (*it < 0 || static_cast<size_t>(*it) >= cdb->size())
                throw std::out_of_range("a length position is outside the CDB");
            (*cdb)[static_cast<size_t>(*it)] = static_cast<uint8_t>(v & 0xFF);
            v >>= 8;
        }
    }
    // Optional byte replacements for the second command, applied after the length so that they win
    // on a shared position. Both texts are hexadecimal: index "0a" means byte 10. They are paired
    // by order, hence the equal sizes.
    const Json ti = item.value("TransIndex", Json("")), tv = item.value("TransValue", Json(""));
    if (ti.is_string() && tv.is_string() && !ti.get<std::string>().empty() && !tv.get<std::string>().empty()) {
        auto idx = hexList(ti), val = hexList(tv);
        if (idx.size() != val.size()) throw std::invalid_argument("TransIndex and TransValue differ in length");
        for (size_t i = 0; i < idx.size(); ++i) {
            if (idx[i] < 0 || static_cast<size_t>(idx[i]) >= cdb->size())
                throw std::out_of_range("a TransIndex position is outside the CDB");
            (*cdb)[static_cast<size_t>(idx[i])] = static_cast<uint8_t>(val[i] & 0xFF);
        }
    }
    // The buffer of the first answer is reused, so the first bytes are not kept separately.
    DiskPassthruInfo again = lib->libStorelibSendPassthruCmd(ad, pd, *cdb, buf, static_cast<uint32_t>(second));
    return SmartItemResult{again.result, again.MaxSize, again.Result, again.SCSIStatus, again.Truncated != 0 || cut};
}

namespace {

// One rule group on one drive (throws when the group is malformed).
void collectSmartItems(Drives& drive, const std::string& id, const Json& group, const std::string& dir) {
    if (!group.is_object() || !group.contains("Details") || !group["Details"].is_object() ||
        !group.contains("LenIndexBE"))
        throw std::invalid_argument("a rule group lacks Details or LenIndexBE");
    // Count2Size takes precedence over the drive's block size, and with neither the unit is 0,
    // which makes the buffers empty. The inner call runs first in either case, so a malformed
    // BlockSizeBytes throws even when Count2Size is given.
    const uint64_t unit = numberOf(group.value("Count2Size", Json()), numberOf(drive.attrOr("BlockSizeBytes"), 0));
    const uint64_t header = numberOf(group.value("MoreBytes2Buf", Json()), 0);
    const Json reqPos = group["LenIndexBE"];
    LOG_INFO(libLog(), text::format("Begin to collect in %s, header length is %llu.", dir.c_str(),
                                    (unsigned long long)header));
    const Json ids = drive.getDiskCIDAndDID();
    // A malformed item throws and leaves the rest of the group uncollected, while files already
    // written stay. An item that merely fails to collect is skipped.
    for (const auto& [name, item] : group["Details"].items()) {
        if (!item.is_object() || !item.contains("MaxRawCount")) throw std::invalid_argument("a malformed item: " + name);
        // The name becomes a file inside the drive's directory, so it must not lead elsewhere or
        // collide with info.ini. The explicit length 2 keeps the NUL character in the searched
        // set; without it the literal would end after the slash.
        if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos || name == "." || name == ".." ||
            name == "info.ini")
            throw std::invalid_argument("an item name is not a file name: " + name);
        if (!drive.checkDiskProperty(item)) continue;
        // A position list on the group overrides the one on the item.
        const Json respPos = group.contains("LenIndexRespBE") ? group["LenIndexRespBE"]
                                                              : item.value("LenIndexRespBE", Json());
        // MaxRawCount is counted in units: 8 with a unit of 512 gives a 4096-byte buffer.
        const uint64_t size = numberOf(item["MaxRawCount"], 0) * unit;
        if (size > (64u << 20)) throw std::invalid_argument("a buffer above 64 MiB: " + name);
        std::vector<uint8_t> buf(size, 0);
        const std::string out = dir + "/" + name;
        // The file is emptied before the command is sent, so a failed item leaves an empty file
        // and not data from an earlier run.
        CommonFile::replaceFile(out, std::string());
        LOG_INFO(libLog(), text::format("begin to collect %s, maxLen %llu", name.c_str(), (unsigned long long)size));
        auto r = drive.collectOneSmart(name, item, reqPos, respPos, unit, header, buf);
        if (!r) {
            LOG_ERROR(libLog(), text::format("Failed to collect %s", name.c_str()));
            continue;
        }
        const std::string info = text::format("Result=%s, SCSIStatus=0x%x, MaxSize=%u, Truncate=%s",
                                              hexSigned(r->result).c_str(), r->scsiStatus, r->maxSize,
                                              r->truncated ? "true" : "false");
        LOG_INFO(libLog(), text::format("Collected %d bytes for %s, info -> %s", r->bytes, name.c_str(), info.c_str()));
        // The section is written before the byte count is checked, so a failed command still
        // leaves its result and SCSI status on record.
        CommonFile::appendWhole(dir + "/info.ini",
                                text::format("[%s]\nResult=%s\nSCSIStatus=%s\nMaxSize=%u\nTruncate=%s\n\n", name.c_str(),
                                             hexSigned(r->result).c_str(), hexSigned(r->scsiStatus).c_str(), r->maxSize,
                                             r->truncated ? "true" : "false"));
        if (r->bytes < 0) {
            LOG_INFO_NOSYSLOG(libLog(), text::format("Failed to collect SMART log (%s) for %s/%s, result: %s, status: %s.",
                                                     name.c_str(), smartTextOf(ids[0]).c_str(), smartTextOf(ids[1]).c_str(),
                                                     hexSigned(r->result).c_str(), hexSigned(r->scsiStatus).c_str()));
            continue;
        }
        // The reported count can exceed the buffer, and without this limit the write would read
        // past its end: 6000 reported bytes in a 4096-byte buffer save 4096.
        const size_t n = std::min(static_cast<size_t>(r->bytes), buf.size());
        CommonFile::replaceFile(out, std::string(reinterpret_cast<const char*>(buf.data()), n));
    }
}

}  // namespace

// Null means the drive was passed over, for example for an unsupported protocol, a missing label
// or hibernation. An error pair is returned when the directory cannot be made.
Json Drives::getSmartExtraInfo(const std::string& id, const Json& rules, const std::string& logDir) {
    if (!StorageControllers::getDiskInitOK()) return nullptr;
    if (!text::startsWith(id, "RAID")) return nullptr;
    // A copy of the drive's collector, never the live one.
    auto obj = owner::snapshot<Drives>("Drives", ItemLevels{Json(id), nullptr, nullptr, nullptr});
    Drives* drive = obj.get();
    if (!drive) {
        LOG_INFO(libLog(), text::format("Failed to get object for disk %s.", id.c_str()));
        return nullptr;
    }
    const Json protocol = drive->attrOr("Protocol");
    const Json groups = protocol.is_string() && rules.is_object() ? rules.value(protocol.get<std::string>(), Json())
                                                                   : Json();
    if (!groups.is_object()) {
        LOG_INFO(libLog(), text::format("Protocol %s is not supported.", smartTextOf(protocol).c_str()));
        return nullptr;
    }
    const Json ids = drive->getDiskCIDAndDID();
    // collectOneSmart converts both ids to integers without checking, so null has to be stopped
    // here.
    if (ids[0].is_null() || ids[1].is_null()) return nullptr;
    const Json label = drive->attrOr("OEM_SilkScreen");
    LOG_INFO_NOSYSLOG(libLog(), text::format("Disk info: %s(%s), ad/pd: %s/%s, manufacturer:%s, protocol:%s, media type:%s.",
                                             id.c_str(), smartTextOf(label).c_str(), smartTextOf(ids[0]).c_str(),
                                             smartTextOf(ids[1]).c_str(), smartTextOf(drive->attrOr("Manufacturer")).c_str(),
                                             smartTextOf(protocol).c_str(), smartTextOf(drive->attrOr("MediaType")).c_str()));
    // The label becomes a directory name under logDir, so one that is empty, contains a slash or
    // NUL, or is "." or ".." is handled as if the drive had none.
    const std::string name = label.is_string() ? label.get<std::string>() : "";
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos) {
        LOG_INFO(libLog(), text::format("Disk %s does not have silkScreen.", id.c_str()));
        return nullptr;
    }
    // Checked before the directory is made and the rules are run, so a sleeping drive gets neither
    // files nor log commands from them.
    if (drive->isDiskSpunDown()) {
        LOG_INFO(libLog(), text::format("Disk %s is in hibernation.", id.c_str()));
        return nullptr;
    }
    const std::string dir = logDir + "/" + name;
    try {
        smartMakeDir(dir);
    } catch (const std::exception& e) {
        return pair(CommonMethods::INTERNAL_ERROR, text::format("Failed to create directory: %s", e.what()));
    }
    CommonFile::appendWhole(dir + "/info.ini",
                            text::format("[Base]\nInterfaceType=%s\nSerialNumber=%s\nBlockSize=%s\n\n",
                                         smartTextOf(protocol).c_str(), smartTextOf(drive->attrOr("SerialNumber")).c_str(),
                                         smartTextOf(drive->attrOr("BlockSizeBytes")).c_str()));
    for (const auto& [groupName, group] : groups.items()) {
        // Each group has its own try block, so a malformed one does not stop the groups after it.
        try {
            collectSmartItems(*drive, id, group, dir);
        } catch (const std::exception&) {
            LOG_EXCEPTION(libLog(), text::format("Failed to collect disk log: %s.", groupName.c_str()));
        }
    }
    // OK says that the groups were gone through. Failures of single groups or items show up in the
    // log and in info.ini, not in this answer.
    return pair(CommonMethods::OK, "OK");
}
