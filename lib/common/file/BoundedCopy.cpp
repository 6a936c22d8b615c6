/*
 * Vets files through an open descriptor and copies or reads a limited part of them. Because the
 * checks use fstat on the descriptor and not the path, the file that was checked is the one then
 * read, even if its name is swapped meanwhile. copyTail turns a limit into a range for copyRange,
 * and readHeadAt reads what openOwnedAt accepted. The two copy methods do not call refusal, so
 * that check is up to their caller.
 */
#include "lib/common/file/BoundedCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <string>
#include <stdexcept>
#include <vector>

std::string BoundedCopy::refusal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links";
    return "";
}

bool BoundedCopy::foreign(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

long long BoundedCopy::copyTail(int in, int out, long long limit, const std::string& what) {
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        throw ReadError("Cannot read " + what + ": " + std::strerror(err), err);
    }
    const long long size = static_cast<long long>(st.st_size);
    // With size 1000 and limit 300, `want` is 300 and the range 700 to 1000 is copied; with limit
    // 0 it is 0 to 1000.
    const long long want = limit > 0 && size > limit ? limit : size;
    return copyRange(in, out, size - want, size, what);
}

long long BoundedCopy::copyRange(int in, int out, long long from, long long to, const std::string& what) {
    off_t at = static_cast<off_t>(from);
    long long copied = 0;
    std::vector<char> buf(65536);
    while (from + copied < to) {
        const size_t ask =
            static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), to - from - copied));
        ssize_t n = ::pread(in, buf.data(), ask, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first, since building the message may change it.
            const int err = errno;
            throw ReadError("Cannot read " + what + ": " + std::strerror(err), err);
        }
        if (n == 0) break;  // shortened meanwhile: what is there is copied
        // write may take less than it was given, so the chunk is finished before the source
        // position moves on.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw std::runtime_error("Cannot write the copy of " + what + ": " + std::strerror(errno));
            done += w;
        }
        at += n;
        copied += n;
    }
    return copied;
}

int BoundedCopy::openOwnedAt(int dirFd, const std::string& name, const std::vector<uid_t>& owners,
                             std::string& why) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP is how open reports a link at the last component under O_NOFOLLOW.
        why = errno == ELOOP ? "is a symbolic link" : std::string("cannot be read (") + std::strerror(errno) + ")";
        return -1;
    }
    why = refusal(fd);
    struct stat st {};
    // The owner is looked at only when refusal had no objection, so the first reason found stands.
    // An empty `owners` accepts nothing.
    if (why.empty() && ::fstat(fd, &st) == 0 && std::find(owners.begin(), owners.end(), st.st_uid) == owners.end())
        why = "belongs to uid " + std::to_string(st.st_uid);
    if (why.empty()) return fd;
    ::close(fd);
    return -1;
}

std::string BoundedCopy::readHeadAt(int dirFd, const std::string& name, const std::vector<uid_t>& owners,
                                    size_t limit, std::string& text) {
    text.clear();
    std::string why;
    const int fd = openOwnedAt(dirFd, name, owners, why);
    if (fd < 0) return why;
    std::vector<char> buf(65536);
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot be read (") + std::strerror(errno) + ")";
        if (n <= 0) break;
        text.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    // A read that fails midway drops the part already read, so a reason never comes with partial
    // text.
    if (!why.empty()) text.clear();
    return why;
}
