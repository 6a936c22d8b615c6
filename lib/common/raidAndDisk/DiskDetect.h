#pragma once
// What the two disk detectors (slow disks, I/O exceptions) share: the drive
// and volume name tables they follow, the routing of their marks to the
// drive and volume resources, the member list of the volumes and the file
// of persisted marks "log/disk_abnormal_record".
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

namespace diskdetect {

// The record file of persisted marks, under the install root.
inline constexpr const char* ABNORMAL_RECORD = "log/disk_abnormal_record";

// Copy of the drive table: drive id -> [device base name, media type, serial].
Json driveTable();
// Copy of the volume table: volume id -> [device base name, media type,
// null, member drive ids].
Json volumeTable();
// The software RAID volume id of an md array name ("md0"), or null when
// the name is none or no volume collector exists.
Json softRaidVolumeId(const std::string& mdName);

// Republishes one mark: a "PCH" id in Drives and Volumes, an id holding
// "Slot" in Drives, any other id in Volumes (engine refresh with funcKey).
void refreshResource(const std::string& id, const std::string& funcKey);
// Refresh of one model only (no routing).
void refreshModel(const std::string& model, const std::string& id, const std::string& funcKey);

// True when the entry of this id is judged by its volume record: an id from
// the volume table that is not a direct-attached "PCH" disk (RAID volumes
// and md arrays alike).
bool isVolumeRecordId(const std::string& id, bool fromVolumeTable);

// One row of the drive or volume table as the detectors take it.
struct TableRow {
    std::string id;
    std::optional<std::string> name;  // device base name
    std::optional<std::string> mediaType;
    std::optional<std::string> serial;  // drives only
    bool volume = false;
};
// The rows of both tables: drives first, then volumes.
std::vector<TableRow> tableRows(const Json& drives, const Json& volumes);
// True when the entry of this id has left its table (an id holding "Slot"
// the drive table, any other the volume table).
bool vanished(const std::string& id, const Json& drives, const Json& volumes);

// The entry of an id in a detector's table (id -> entry, in insertion order).
template <class Entry>
typename std::vector<std::pair<std::string, Entry>>::iterator findEntry(std::vector<std::pair<std::string, Entry>>& table,
                                                                        const std::string& id) {
    return std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first == id; });
}

// Brings a detector's table (id -> entry, in insertion order) in line with
// the two tables: entries that left are dropped, every row updates its
// entry through `update(entry, row, isNew)`, new entries are appended.
template <class Entry, class Update>
void syncTable(std::vector<std::pair<std::string, Entry>>& table, const Json& drives, const Json& volumes,
               Update update) {
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const auto& p) { return vanished(p.first, drives, volumes); }),
                table.end());
    for (const auto& row : tableRows(drives, volumes)) {
        auto it = findEntry(table, row.id);
        const bool isNew = it == table.end();
        if (isNew) {
            table.emplace_back(row.id, Entry{});
            it = std::prev(table.end());
        }
        update(it->second, row, isNew);
    }
}

struct Member {
    std::string memberId;
    std::string volumeName;  // device base name of the volume ("" when none)
    std::string volumeId;
};
// [member id, volume's device name, volume id] for every member of every volume.
std::vector<Member> memberList(const Json& volumes);

// Last path component ("/dev/sda" -> "sda").
std::string baseName(const std::string& path);
// The text of a table field, "" for anything else.
std::string textField(const Json& row, size_t index);

// One key of the persisted record ({} for a missing file or key). Throws
// on a file that cannot be parsed.
Json readRecordKey(const std::string& key);
// Rewrites one key of the persisted record (removed when `map` is empty),
// then sets the file mode. Throws on failure.
void writeRecordKey(const std::string& key, const Json& map, unsigned mode);

}  // namespace diskdetect
