#pragma once
// JSON files in the agent's JSON text form (one line, ", " and ": ", non-ASCII
// escaped), or indented one member per line.
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

class JsonFile {
public:
    // Nothing when the file does not exist; throws on invalid JSON.
    static std::optional<Json> load(const std::string& filePath);

    // {} when the file does not exist; the content, or with strKey that
    // member ({} when absent). Throws on invalid JSON.
    static Json loadFile(const std::string& filePath, const std::optional<std::string>& strKey = std::nullopt);

    // Writes `data` as JSON text (no final line end), replacing the file whole
    // (CommonFile::replaceFile): a value that cannot be written or a write
    // that fails leaves the old file untouched. Throws on failure.
    static bool store(const std::string& filePath, const Json& data, bool sort = false,
                      std::optional<int> indent = std::nullopt);

    // Replaces the top-level member `strKey` of the JSON object in the file
    // (removed when `data` is empty: null, false, 0, "", [], {}), and writes the
    // object followed by a line feed, replacing the file whole; a new file
    // gets mode 0640.
    static bool storeFile(const std::string& filePath, const Json& data, const std::string& strKey, bool sort = false,
                          std::optional<int> indent = std::nullopt);

    // The text that store writes.
    static std::string dumps(const Json& data, bool sort = false, std::optional<int> indent = std::nullopt);
};
