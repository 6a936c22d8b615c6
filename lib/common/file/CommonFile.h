#pragma once
// Text file operations of the agent. Files it creates get mode 0640.
// "Characters" are UTF-8 code points; "bytes" are bytes.
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class CommonFile {
public:
    // Writes a text, or a list of texts one after the other, replacing the
    // content (or appending). Any other kind of `data` still creates or
    // empties the file (when not appending) and gives false. Throws
    // std::runtime_error when the file cannot be opened or written.
    static bool store(const std::string& filePath, const std::string& data, bool isAppend = false);
    static bool store(const std::string& filePath, const char* data, bool isAppend = false);
    static bool store(const std::string& filePath, const std::vector<std::string>& data, bool isAppend = false);
    static bool store(const std::string& filePath, const Json& data, bool isAppend = false);

    // The whole content, or `size` characters (bytes with asBytes) from
    // `offset`. Nothing when the file is not readable or offset < 0. Throws on
    // a read failure (for example a directory).
    static std::optional<std::string> load(const std::string& filePath, bool asBytes = false, long long offset = 0,
                                           std::optional<long long> size = std::nullopt);

    // The first line without its line end; nothing (logged at DEBUG) when the
    // file cannot be read.
    static std::optional<std::string> loadFirstLine(const std::string& filePath);

    // Removes the tree when it exists; failures throw unless ignoreErrors.
    static void deleteDir(const std::string& directory, bool ignoreErrors = false);

    // Copies the content (not the mode) into newFile, creating it or replacing
    // it whole (an existing newFile keeps its mode; see replaceFile).
    static void copyFile(const std::string& oldFile, const std::string& newFile);

    // When names are given and the file exists: drops every line that contains
    // one of the names (literal text, case ignored) with the line feeds that
    // follow it. Then `infoString` is added at the end. Without names the text
    // alone is stored (after the old content with isAppend). The file is
    // always replaced whole (replaceLinkedFile): a full disk or a crash leaves
    // the old content. Throws std::runtime_error on failure.
    static bool sedFileItem(const std::string& fullFilePath, const std::vector<std::string>& deleteNameList = {},
                            const std::optional<std::string>& infoString = std::nullopt, bool isAppend = false);

    // Replaces the file whole: the content goes to a new temporary file in the
    // same directory, which is synced and renamed over the file (then the
    // directory is synced), so the file holds the old or the new content,
    // never an empty or half one. An existing file keeps its mode (and, for
    // root, its owner) unless keepMode is false; a new one gets `mode`. A symbolic link at the path is
    // replaced, not followed. Throws std::runtime_error on failure, leaving the
    // old file as it was and no temporary file behind.
    static void replaceFile(const std::string& filePath, const std::string& content, unsigned mode = 0640,
                            bool keepMode = true);

    // replaceFile for a file the host may keep behind a symbolic link: a link
    // at the path stays, and the file it leads to is replaced whole in its own
    // directory, keeping its mode and owner. A link that leads nowhere throws.
    static void replaceLinkedFile(const std::string& filePath, const std::string& content, unsigned mode = 0640);

    // Adds `data` at the end of the file (created with mode 0640; a link at
    // the path is not followed), whole or not at all: when the write fails
    // part way (a full disk), what it wrote is cut off again, so the file
    // never ends in half a line. Throws std::runtime_error on failure.
    static bool appendWhole(const std::string& filePath, const std::string& data);

    // Keeps the content from character `offset` on. The kept part is written to
    // a temporary file beside it (mode 0600) which then replaces the file, so
    // no content is lost when a step fails. False on any failure.
    static bool cutFile(const std::string& filePath, long long offset);

    // Makes the file writable and deletes it; a missing file is no error.
    static void deleteFile(const std::string& filePath);

    // Removes the whole tree, making entries writable where a removal fails.
    static void removeDir(const std::string& dirPath);

    // Creates an empty file with `mode` unless it exists.
    static void createFileWithMode(const std::string& filePath, unsigned mode);

    // False when not a directory; true when no file lies anywhere below it.
    static bool isEmptyDir(const std::string& dirPath);
};
