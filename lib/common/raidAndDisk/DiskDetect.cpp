/*
 * Reshapes the drive and volume tables into flat rows and member lists for the detectors, routes
 * refreshes of single ids to the resource engine and keeps marks in a record file. It holds no
 * state: callers pass the tables in, and a field of the wrong type or beyond the row's end reads
 * as absent. The text of an id decides both where a refresh goes and which table an entry belongs
 * to.
 */
#include "lib/common/raidAndDisk/DiskDetect.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/Volumes.h"
#include "lib/common/text/StrUtil.h"

namespace diskdetect {

Json driveTable() { return Drives::getDriveInfoDict(); }

Json volumeTable() { return Volumes::getDriveInfoDict(); }

Json softRaidVolumeId(const std::string& mdName) {
    if (!Volumes::isMdName(mdName)) return nullptr;
    // The volume collector that serves the list names the array.
    if (!LibAdapter::getClassObjectByItems("Volumes")) return nullptr;
    return Volumes::getSoftAdVolumeName(mdName);
}

void refreshModel(const std::string& model, const std::string& id, const std::string& funcKey) {
    LibAdapter::libTimerInterface(model, funcKey, false, nullptr, nullptr, ItemLevels{Json(id), nullptr, nullptr, nullptr});
}

void refreshResource(const std::string& id, const std::string& funcKey) {
    // The prefix is tested before "Slot", so a PCH id reaches both models whatever else it
    // contains.
    if (text::startsWith(id, "PCH")) {
        refreshModel("Drives", id, funcKey);
        refreshModel("Volumes", id, funcKey);
    } else if (text::contains(id, "Slot")) {
        refreshModel("Drives", id, funcKey);
    } else {
        refreshModel("Volumes", id, funcKey);
    }
}

bool isVolumeRecordId(const std::string& id, bool fromVolumeTable) {
    if (text::startsWith(id, "PCH")) return false;
    return fromVolumeTable || text::contains(id, "Volume");
}

std::vector<TableRow> tableRows(const Json& drives, const Json& volumes) {
    std::vector<TableRow> rows;
    // Unlike textField, this keeps a missing field apart from an empty string. The lambda hides
    // the text namespace for the rest of the function.
    auto text = [](const Json& row, size_t i) -> std::optional<std::string> {
        if (!row.is_array() || row.size() <= i || !row[i].is_string()) return std::nullopt;
        return row[i].get<std::string>();
    };
    // An id present in both tables yields two rows with the volume row last, so syncTable updates
    // that entry twice, the second time with isNew false.
    for (const Json* table : {&drives, &volumes}) {
        if (!table->is_object()) continue;
        const bool volume = table == &volumes;
        for (const auto& [id, row] : table->items()) {
            TableRow r;
            r.id = id;
            r.name = text(row, 0);
            if (r.name) r.name = baseName(*r.name);
            r.mediaType = text(row, 1);
            if (!volume) r.serial = text(row, 2);
            r.volume = volume;
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

bool vanished(const std::string& id, const Json& drives, const Json& volumes) {
    return text::contains(id, "Slot") ? !drives.contains(id) : !volumes.contains(id);
}

std::vector<Member> memberList(const Json& volumes) {
    std::vector<Member> out;
    if (!volumes.is_object()) return out;
    for (const auto& [volumeId, row] : volumes.items()) {
        // Members are in the fourth column, so a shorter row, or one without a list there, adds
        // nothing. A drive listed by two volumes gives two entries.
        if (!row.is_array() || row.size() < 4 || !row[3].is_array()) continue;
        for (const auto& member : row[3])
            if (member.is_string()) out.push_back({member.get<std::string>(), baseName(textField(row, 0)), volumeId});
    }
    return out;
}

std::string baseName(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string textField(const Json& row, size_t index) {
    if (!row.is_array() || row.size() <= index || !row[index].is_string()) return "";
    return row[index].get<std::string>();
}

Json readRecordKey(const std::string& key) {
    Json value = JsonFile::loadFile(CommonMethods::joinRoot(ABNORMAL_RECORD), key);
    return value.is_object() ? value : Json::object();
}

void writeRecordKey(const std::string& key, const Json& map, unsigned mode) {
    const std::string path = CommonMethods::joinRoot(ABNORMAL_RECORD);
    // The other detector may have left the file read-only.
    if (std::filesystem::exists(path)) ::chmod(path.c_str(), 0640);
    if (!JsonFile::storeFile(path, map, key)) throw std::runtime_error("cannot write " + path);
    // The requested mode is set last because it may take the write permission away again, as 0440
    // would.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw std::runtime_error("cannot set the mode of " + path);
}

}  // namespace diskdetect
