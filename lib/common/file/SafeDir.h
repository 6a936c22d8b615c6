#pragma once
// Directory work that cannot be redirected by a link. Root reads, packs, runs
// and removes in trees that other users may have been able to write into (the
// log directory holds what the service user wrote), so every step below a
// starting directory is an `openat` with `O_NOFOLLOW` on the descriptor of the
// step before: a directory swapped for a link between two steps, or between
// the walk and the read, is never entered and never read through.
//
// Workspaces of root (task directories, update and mount areas, counters) are
// opened with `openRootOnly`: every directory of the chain must belong to the
// process's own user (root in production) and be writable by nobody else, so
// that nothing below it can change under root's feet.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/file/UniqueFd.h"

class SafeDir {
public:
    // Why the directory behind `fd` is no root workspace ("owned by uid 1000",
    // "writable by group or others", "not a directory"); empty when it is one.
    static std::string rootOnlyProblem(int fd);

    // Opens `base` (a directory; the start of the chain, named by
    // configuration) and below it each component of `rel` (relative, no "..")
    // without following links; with `create` missing directories are made
    // (mode 0750, set on the descriptor). Every directory of the chain, `base`
    // included, must pass `rootOnlyProblem`. Answers the descriptor of the
    // last one, or -1 with `error` naming the directory and the reason
    // ("The directory <path> is not a root-only directory (writable by group
    // or others): refused.").
    static int openRootOnly(const std::string& base, const std::string& rel, bool create, std::string& error);

    // The same check for a workspace given as one absolute path below `base`
    // (`path` must lie below or be `base`). The descriptor is closed again:
    // a true answer says the chain is root's alone, so that its paths can be
    // used afterwards.
    static bool checkRootOnly(const std::string& base, const std::string& path, bool create, std::string& error);

    // Opens the directory `rel` below `dirFd` step by step with O_NOFOLLOW
    // (rel "" or "." answers a new descriptor of dirFd itself). -1 with errno
    // set on failure (ELOOP for a link on the way).
    static int openDirAt(int dirFd, const std::string& rel);

    // The names in the directory behind `dirFd` (no "." or ".."), sorted;
    // empty when it cannot be read.
    static std::vector<std::string> names(int dirFd);

    // Opens the file `rel` below the directory `base` for reading, every
    // component (the last too) with O_NOFOLLOW; -1 with errno on failure.
    static int openFileBelow(const std::string& base, const std::string& rel);

    // Opens a directory by absolute or relative path; only the last component
    // is refused when it is a link. -1 with errno on failure.
    static int openDirNoFollow(const std::string& path);

    // Removes the entry `name` of `dirFd` and, when it is a directory, the tree
    // below it, entering directories only through O_NOFOLLOW descriptors and
    // never into another file system (a mount point below stays, with its
    // directory). False (errno of the first failure) when something stayed.
    static bool removeTreeAt(int dirFd, const std::string& name);
    // removeTreeAt for a path: its parent is opened, then the last component.
    static bool removeTree(const std::string& path);

    // A regular file found by `listFiles`: the directory that holds it (kept
    // open), its name there and its path relative to the walk's start.
    struct FileRef {
        std::shared_ptr<UniqueFd> dir;
        std::string name;
        std::string rel;
        dev_t dev = 0;
        ino_t ino = 0;
        time_t mtime = 0;
        mode_t mode = 0;
    };
    // Every regular file below `dirFd`, sorted by relative path. Directories
    // are entered through O_NOFOLLOW descriptors and never across a file
    // system boundary; links, devices, FIFOs and sockets are skipped.
    static std::vector<FileRef> listFiles(int dirFd);

    // Opens a listed file for reading (O_NOFOLLOW on its directory's
    // descriptor); refuses (-1, errno ELOOP or ESTALE) what is no longer the
    // regular file the walk found.
    static int openFile(const FileRef& ref);

    // Tests: called with "enter <rel>" before each directory is entered by a
    // walk (listFiles, removeTreeAt), and with "listed <count>" when a
    // listFiles walk is complete. Empty to switch off.
    using StepHook = std::function<void(const std::string&)>;
    static void setStepHook(StepHook hook);
    static void step(const std::string& what);
};
