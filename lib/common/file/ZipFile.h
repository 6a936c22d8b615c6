#pragma once
// Zip (deflate) and gzip-compressed tar archives.
//
// Extraction never leaves its target: members with absolute paths or ".."
// components, links that lead out, device files, FIFOs and sockets are
// refused before anything is written; set-id bits are dropped and owners are
// not restored. Files are written to a temporary name and renamed into
// place, so no file is ever left half-written.
#include <string>
#include <vector>

#include "lib/common/file/SafeDir.h"

class ZipFile {
public:
    // A new zip (replacing an existing one) with every file below dirName
    // under its relative path; directories are not stored. Throws on failure.
    // The directory and everything below it are opened through descriptors
    // without following links (see SafeDir); files are read from those.
    static void zip_dir(const std::string& dirName, const std::string& zipFileName);
    // The same for a directory already open (`dirName` names it in messages).
    static void zip_dir_at(int dirFd, const std::string& dirName, const std::string& zipFileName);
    // The files of one walk (SafeDir::listFiles of `dirName`), each read
    // through its directory's descriptor when the zip is written.
    static void zip_files(std::vector<SafeDir::FileRef> files, const std::string& dirName,
                          const std::string& zipFileName);

    // Adds (or replaces) one deflated member in a zip, creating the zip when
    // missing. Throws on failure.
    static void addFile(const std::string& zipFileName, const std::string& filePath, const std::string& memberName);

    // Extracts a zip into unzipToDir (created with mode 0750 when missing; an
    // existing directory is fine). File permissions come from the stored Unix
    // mode when there is one. False (logged) on any failure or refusal.
    static bool unzip_file(const std::string& zipFileName, const std::string& unzipToDir);

    // A gzip-compressed tar in GNU format holding srcFile (a directory with
    // its whole tree) under arcName (default: the base name of srcFile).
    // False (logged) on failure; no partial archive stays.
    static bool targz_file(const std::string& srcFile, const std::string& tarGzFilePathName,
                           const std::string& arcName = "");

    // Extracts a tar archive (gzip, bzip2, xz or uncompressed) into the
    // directory (created when missing). False (logged) on failure or refusal.
    static bool untargz_file(const std::string& unTarGzFileName, const std::string& unTarGzToDir);
};
