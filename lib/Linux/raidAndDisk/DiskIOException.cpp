/*
 * Follows the kernel log and picks out disk trouble: sense codes, command timeouts, failed soft
 * RAID members and tasks blocked on a disk. KmsgSource reads records, keeps those of the kernel
 * and hands them in chunks, with the last sequence number, to a callback. The parsers of
 * DiskIOException work on such text and record events by drive, using a map of drive names; three
 * of them do nothing while that map is empty. The sense code tables are loaded on first need and
 * shared by the whole process under a mutex.
 */
#include "lib/Linux/raidAndDisk/DiskIOException.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/LogRotate.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/raidAndDisk/DiskDetect.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace Linux {

namespace {


// Sense tables shared by all instances. Both maps are read and written under m, and an empty
// senseKeyMapping means they are still to be loaded.
struct SenseMaps {
    std::mutex m;
    Json senseKeyMapping = Json::object();
    Json addSenseMapping = Json::object();
};
SenseMaps& senseMaps() {
    static SenseMaps s;
    return s;
}

// The drive names of the name map as one escaped alternation ("" when none).
std::string namesAlternation(const std::map<std::string, std::string>& nameMap) {
    // Escaping keeps characters of a name from acting as pattern syntax. Callers must reject an
    // empty map first, because an empty alternation would match an empty name.
    std::vector<std::string> names;
    for (const auto& [name, id] : nameMap) names.push_back(text::Regex::escape(name));
    return text::join(names, "|");
}

// Digits that can't be parsed count as time 0.
long long toTime(const std::string& digits) { return text::parseInt(digits).value_or(0); }

}  // namespace

// ---------------------------------------------------------------- the kernel log

std::optional<std::string> KmsgSource::kernelLine(const std::string& record, long long& seq) {
    // Only the first line of a record holds the message. Lines that begin with a space are its
    // continuation, which arrive as records of their own when a regular file is split at newlines.
    const std::string first = record.substr(0, record.find('\n'));
    if (first.empty() || first[0] == ' ') return std::nullopt;
    const auto semi = first.find(';');
    if (semi == std::string::npos) return std::nullopt;
    const auto fields = text::split(first.substr(0, semi), ",");
    if (fields.size() < 4) return std::nullopt;
    auto pri = text::parseInt(fields[0]);
    auto sq = text::parseInt(fields[1]);
    if (!pri || !sq || *pri < 0) return std::nullopt;
    // seq is set before the facility test, so the caller can move past a user space record
    // although no line is returned. Malformed records return earlier and leave seq as it was.
    seq = *sq;
    // Records written from user space carry a facility other than 0.
    if ((*pri >> 3) != 0) return std::nullopt;
    // For "6,120,5000,-;sd error" seq becomes 120 and the line is "kernel: sd error". The timeout
    // patterns below look for the word "kernel" that is put in front here.
    return "kernel: " + first.substr(semi + 1);
}

// Runs until interrupted, until a regular file is replaced, or until a read or stat error throws.
// position is the last sequence number already handled, negative on a first start. A path that
// can't be opened, or is neither a regular file nor a character device, ends the call at once.
void KmsgSource::follow(long long position, const Callback& cb, double interval, Interrupt* intr) {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))) return;
    const bool regular = S_ISREG(st.st_mode);
    const ino_t inode = st.st_ino;
    const dev_t device = st.st_dev;
    long long last = position;
    std::string pending;

    // Reads what is there now (at most about `limit` bytes of kept lines);
    // the lines of records after `last` are appended to `chunk`.
    auto readAvailable = [&](std::string& chunk, size_t limit) {
        char buf[16384];
        // The limit is tested before each read, so a chunk may exceed it by what one read adds.
        // What is left stays in the file for the next round.
        while (chunk.size() < limit) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE) continue;  // the kernel overwrote records we had not read yet
                if (errno == EAGAIN) return;
                throw std::system_error(errno, std::generic_category(), "Cannot read " + path_);
            }
            if (n == 0) return;
            std::vector<std::string> records;
            // One read may end in the middle of a line of a regular file, so the unfinished tail
            // waits in pending for its newline. The kernel's log device hands over one record per
            // read, which needs no joining.
            if (regular) {
                pending.append(buf, static_cast<size_t>(n));
                size_t start = 0, nl;
                while ((nl = pending.find('\n', start)) != std::string::npos) {
                    records.push_back(pending.substr(start, nl - start));
                    start = nl + 1;
                }
                pending.erase(0, start);
            } else {
                records.emplace_back(buf, static_cast<size_t>(n));
            }
            for (const auto& r : records) {
                long long seq = -1;
                auto line = kernelLine(r, seq);
                // Opening the log starts at its oldest record, so those already handled come again
                // and are dropped by number. With last at 120, record 120 is skipped and 121 is
                // taken. A record without a valid number keeps seq at -1 and is dropped too.
                if (seq < 0 || seq <= last) continue;
                last = seq;
                if (line) chunk += *line + "\n";
            }
        }
    };

    if (last < 0) {
        // First start: begin at the end of what the kernel holds now.
        std::string skipped;
        // The text is thrown away; the call is made to move last to the newest record.
        readAvailable(skipped, static_cast<size_t>(-1));
        if (last < 0) last = 0;
    }
    for (;;) {
        // A true result means the wait was interrupted, which ends the loop.
        if (Clock::get()->waitFor(interval, intr)) return;
        std::string chunk;
        readAvailable(chunk, CHUNK_LIMIT);
        // The callback also runs with an empty chunk when only the number moved, as after user
        // space records or the initial skip, so that it learns the new position.
        if (!chunk.empty() || last != position) {
            try {
                cb(LogRotate::filterLargeLog(chunk), last);
            } catch (const std::exception& e) {
                LOG_DEBUG(libLog(), text::format("Failed to invoke callback function, reason is: %s.", e.what()));
            }
            // The position advances even when the callback threw, so the same lines are not
            // delivered again.
            position = last;
        }
        if (regular) {
            struct stat now {};
            if (::stat(path_.c_str(), &now) != 0)
                throw std::system_error(errno, std::generic_category(), "Cannot examine " + path_);
            // The open descriptor still points to the old file after a replacement, so device and
            // inode of the path are compared with those noted at opening.
            if (now.st_ino != inode || now.st_dev != device) {
                // Replaced: hand over what the old file still held, then end.
                std::string rest;
                readAvailable(rest, static_cast<size_t>(-1));
                if (!rest.empty()) {
                    try {
                        cb(LogRotate::filterLargeLog(rest), last);
                    } catch (const std::exception& e) {
                        LOG_DEBUG(libLog(), text::format("Failed to invoke callback function, reason is: %s.", e.what()));
                    }
                }
                return;
            }
        }
    }
}

std::optional<std::string> DiskIOException::checkLogFilePath() {
    const std::string path = HostPath::get(KMSG);
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    LOG_DEBUG(libLog(), text::format("Check sense code info in %s", path.c_str()));
    return path;
}

std::shared_ptr<DiskLogSource> DiskIOException::makeLogSource() {
    // No readable log yields a null source, which the caller has to expect.
    auto path = checkLogFilePath();
    if (!path) return nullptr;
    return std::make_shared<KmsgSource>(*path);
}

void DiskIOException::parseHungTaskFile() {
    auto content = getFileContent(HostPath::get(HUNG_TASK_FILE), false);
    if (!content) return;
    const std::string value = text::strip(*content);
    // Only plain digits within the range are accepted; otherwise the timeout held so far is left
    // alone. The upper bound also makes the later cast to int fit.
    auto seconds = text::isDigits(value) ? text::parseDigits(value) : std::nullopt;
    if (!seconds || *seconds < MIN_HUNG_TASK_TIMEOUT || *seconds > 1000000000LL) {
        LOG_INFO(libLog(), text::format("Config file hung_task_timeout_secs value is %s, does not process response time out.",
                                        value.c_str()));
        return;
    }
    setHungTaskTimeout(static_cast<int>(*seconds));
}

// ---------------------------------------------------------------- parsers

void DiskIOException::parseLogContent(const std::string& content) {
    parseLogContent4SenseCode(content);
    parseLogContent4Timeout(content);
    parseLogContent4FWFailure(content);
    parseLogContent4RespTimeout(content);
}

void DiskIOException::resetSenseMappingForTest() {
    std::lock_guard<std::mutex> g(senseMaps().m);
    senseMaps().senseKeyMapping = Json::object();
    senseMaps().addSenseMapping = Json::object();
}

// Pairs a "Sense Key" line with the "Add. Sense" line after it, turns both texts into codes
// through the tables, and records the code and its time for the named drive.
void DiskIOException::parseLogContent4SenseCode(const std::string& content) {
    const auto nameMap = getDriveName2BdfDict();
    if (nameMap.empty()) return;
    Json keys, adds;
    {
        auto& sm = senseMaps();
        std::lock_guard<std::mutex> g(sm.m);
        if (sm.senseKeyMapping.empty()) {
            try {
                auto k = loadConfigSection("senseKeyMapping");
                auto a = loadConfigSection("addSenseMapping");
                // Both sections must be objects before either is stored. After a failure the map
                // stays empty, so the next call tries to load again.
                if (!k || !a || !k->is_object() || !a->is_object()) return;
                sm.senseKeyMapping = *k;
                sm.addSenseMapping = *a;
            } catch (const std::exception&) {
                LOG_EXCEPTION(libLog(), text::format("Error parsing file %s.", CommonMethods::joinRoot(CONFIG_FILE).c_str()));
                return;
            }
        }
        // The copies let the matching below run without holding the mutex.
        keys = sm.senseKeyMapping;
        adds = sm.addSenseMapping;
    }
    std::vector<std::string> keyAlt;
    for (const auto& [k, v] : keys.items()) keyAlt.push_back(text::Regex::escape(k));
    if (keyAlt.empty()) return;
    // The \s+ may cross the line end while the dots may not, so a match can span two neighbouring
    // lines.
    static const text::Regex span("^.*Sense Key.*\\s+.*Add\\. Sense.*$", text::Regex::MULTILINE | text::Regex::ICASE);
    // Built anew on each call, since it holds the current drive names. The brackets around the
    // name keep "sda" from matching "[sdab]".
    const text::Regex keyLine(".*\\[(" + namesAlternation(nameMap) + ")\\].*Sense Key *: *(" + text::join(keyAlt, "|") + ")",
                              text::Regex::ICASE);
    static const text::Regex addLine("^\\[(\\d+)\\].*Add.*Sense\\s?:\\s?(.*)$", text::Regex::MULTILINE | text::Regex::ICASE);
    for (const auto& m : span.finditer(content)) {
        const std::string text0 = m.group(0);
        auto k = keyLine.search(text0);
        auto a = addLine.search(text0);
        if (!k || !a) continue;
        const std::string name = k->group(1);
        // Matching ignores case but the table lookup does not, so the found texts are put in upper
        // case first.
        const std::string senseKey = text::upper(k->group(2));
        const long long time = toTime(a->group(1));
        const std::string addSense = text::upper(a->group(2));
        const Json keyCode = keys.value(senseKey, Json());
        if (!keyCode.is_string()) continue;
        const Json pairCode = adds.value(addSense, Json());
        // An additional sense text missing from the table becomes "*,*": key code K then gives
        // "K,*,*". An unknown sense key has already dropped the entry.
        const std::string code = keyCode.get<std::string>() + "," + (pairCode.is_string() ? pairCode.get<std::string>() : "*,*");
        addSenseCodeSetForDriveDict(code, name);
        addSenseCodeEventTimestamp(code, name, time);
    }
}

void DiskIOException::parseLogContent4Timeout(const std::string& content) {
    const auto nameMap = getDriveName2BdfDict();
    if (nameMap.empty()) return;
    const text::Regex line("^\\[(\\d+)\\].*kernel.*sd.*\\[(" + namesAlternation(nameMap) + ")\\].*TIMEOUT.*$",
                           text::Regex::MULTILINE);
    // Group 1 is the number in brackets at the start of the line, taken as the event time; group 2
    // is the drive name.
    for (const auto& m : line.finditer(content)) addTimeoutEventTimestamp(m.group(2), toTime(m.group(1)), "TO", TIMEOUT_BATCH);
}

void DiskIOException::parseLogContent4FWFailure(const std::string& content) {
    // The whole disk name: "sdab1" is the disk "sdab".
    static const text::Regex failure("(md[\\d]+): Disk failure on (s[dg][a-z]+)",
                                     text::Regex::ICASE | text::Regex::MULTILINE);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& m : failure.finditer(content)) {
        std::pair<std::string, std::string> p{m.group(1), m.group(2)};
        // The same array and disk may be reported several times in one text; each pair is handled
        // once, in order of first appearance.
        if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
    }
    std::vector<std::string> taken;
    for (const auto& [md, disk] : pairs) {
        LOG_ERROR(libLog(), text::format("Detected %s is DEGRADED, disk %s is FAILURE", md.c_str(), disk.c_str()));
        auto list = LibAdapter::getExistResource("Drives", "items");
        if (!list || !list->is_array()) continue;
        std::string matchedId;
        bool refresh = false;
        for (const auto& idJson : *list) {
            if (!idJson.is_string()) continue;
            const std::string id = idJson.get<std::string>();
            auto doc = LibAdapter::getExistResource("Drives", "All", ItemLevels{Json(id), nullptr, nullptr, nullptr});
            if (!doc || !doc->is_object()) continue;
            const Json osName = doc->value("OSDriveName", Json()), serial = doc->value("SerialNumber", Json());
            if (!osName.is_string() || !serial.is_string()) continue;
            // Whole names are compared, so a failure of "sda" does not touch "sdab".
            if (diskdetect::baseName(osName.get<std::string>()) != disk) continue;
            recordMdDiskFailure(disk, id, serial.get<std::string>());
            LOG_INFO(libLog(), text::format("Disk %s/%s/%s becomes failure, last status is %s", disk.c_str(),
                                            serial.get<std::string>().c_str(), id.c_str(),
                                            text::pyStr(doc->value("Status", Json())).c_str()));
            if (std::find(taken.begin(), taken.end(), id) == taken.end()) {
                taken.push_back(id);
                matchedId = id;
                refresh = true;
            }
            break;
        }
        // Without a newly matched drive there is no volume refresh for this pair.
        if (!refresh) continue;
        const Json volumeId = diskdetect::softRaidVolumeId(md);
        if (!volumeId.is_string()) continue;
        LOG_INFO(libLog(), text::format("Refresh status for %s/%s", matchedId.c_str(), volumeId.get<std::string>().c_str()));
        diskdetect::refreshModel("Volumes", volumeId.get<std::string>(), "MdStatus");
    }
}

// Needs a timeout of at least MIN_HUNG_TASK_TIMEOUT, which parseHungTaskFile takes from the kernel
// setting.
void DiskIOException::parseLogContent4RespTimeout(const std::string& content) {
    const int hung = hungTaskTimeout();
    const auto nameMap = getDriveName2BdfDict();
    if (hung < MIN_HUNG_TASK_TIMEOUT || nameMap.empty()) return;
    // The kernel prints its configured timeout in the message, so the pattern asks for that very
    // number: with 120 it matches "blocked for more than 120 seconds" but not 240. The drive name
    // must be followed directly by a colon.
    const text::Regex line("^\\[(\\d+)\\].*kernel.*xfsaild\\/(" + namesAlternation(nameMap) +
                               "):.*blocked for more than " + std::to_string(hung) + " seconds.*$",
                           text::Regex::MULTILINE);
    for (const auto& m : line.finditer(content))
        addTimeoutEventTimestamp(m.group(2), toTime(m.group(1)), "RTO", TIMEOUT_BATCH, hung);
}

}  // namespace Linux
