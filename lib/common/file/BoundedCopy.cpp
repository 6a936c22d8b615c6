#include "lib/common/file/BoundedCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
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
            const int err = errno;
            throw ReadError("Cannot read " + what + ": " + std::strerror(err), err);
        }
        if (n == 0) break;  // shortened meanwhile: what is there is copied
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
