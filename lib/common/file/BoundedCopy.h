#pragma once
// Copies root makes of a file that another user can write. That user
// chooses its size (a sparse file of gigabytes takes a few blocks on disk
// and reads back as zeros) and its names (a second hard link to a file of
// root's makes root's file look like the user's), so such a file is taken
// only when it is a regular file with one link, through a descriptor, and
// copied once, stopping at a bound while it copies: the newest `limit`
// bytes, where a log keeps what matters.
#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

class BoundedCopy {
public:
    // Why the file behind `fd` is not taken ("is not a regular file", "has
    // 2 links"); empty when it is a regular file with one link.
    static std::string refusal(int fd);

    // Whether a user other than the process's own can write the file behind
    // `fd` (it belongs to another user, or its mode lets group or others
    // write). An unreadable status counts as foreign.
    static bool foreign(int fd);

    // A read of the source failed (a failed write of the copy is a plain
    // std::runtime_error); `error` is the errno of the read.
    struct ReadError : std::runtime_error {
        ReadError(const std::string& what, int error) : std::runtime_error(what), error(error) {}
        int error;
    };

    // Copies the last `limit` bytes of the regular file behind `in` (all of
    // it when it is smaller; `limit` <= 0: no bound) to `out` at its
    // present offset. Reads with pread from the size the file had when the
    // copy began, so a file that grows meanwhile adds nothing past the
    // bound and the offset of `in` is left as it was. Answers the number of
    // bytes copied; throws ReadError or std::runtime_error naming `what`
    // when a read or a write fails.
    static long long copyTail(int in, int out, long long limit, const std::string& what);

    // Copies the bytes from offset `from` up to `to` of the file behind `in`
    // to `out` at its present offset, with pread (the offset of `in` stays);
    // stops early where the file ends sooner. Answers the number of bytes
    // copied; throws as copyTail.
    static long long copyRange(int in, int out, long long from, long long to, const std::string& what);

    // Opens the entry `name` of the directory behind `dirFd` for reading,
    // taken only when it is a regular file with one link that belongs to one
    // of `owners`. It is opened with O_NOFOLLOW and O_NONBLOCK: a link is
    // never followed and a FIFO never waited on. Answers the descriptor, or
    // -1 with `why` saying why it was not taken ("is a symbolic link", "is
    // not a regular file", "has 2 links", "belongs to uid 1000", "cannot be
    // read (...)").
    static int openOwnedAt(int dirFd, const std::string& name, const std::vector<uid_t>& owners, std::string& why);

    // Reads the first `limit` bytes of the entry `name` of the directory
    // behind `dirFd` into `text`, taken as openOwnedAt takes it. Answers why
    // it was not taken; empty when `text` holds its start.
    static std::string readHeadAt(int dirFd, const std::string& name, const std::vector<uid_t>& owners, size_t limit,
                                  std::string& text);
};
