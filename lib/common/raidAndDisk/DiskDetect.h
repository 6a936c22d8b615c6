#pragma once
// What the two disk detectors (slow disks, I/O exceptions) share: the drive
// and volume name tables they follow, the routing of their marks to the
// drive and volume resources, the member list of the volumes and the file
// of persisted marks "log/disk_abnormal_record".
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
