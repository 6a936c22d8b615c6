/*
 * Reads, writes, edits and deletes files by path with POSIX calls, reporting failures with the
 * errno. store writes in place, so an error midway can leave a partial file; replaceFile,
 * replaceLinkedFile, copyFile and sedFileItem go through writeReplacing, which fills a temporary
 * file next to the target and renames it over, so a reader finds either the old or the new
 * content. cutFile follows the same pattern by itself. Most failures throw, but loadFirstLine and
 * cutFile log them at debug level and answer an empty optional or false. Text offsets and sizes
 * count UTF-8 characters, not bytes.
 */
#include "lib/common/file/CommonFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "lib/common/file/WriterLeftovers.h"
#include "lib/common/log/Logger.h"

namespace fs = std::filesystem;

namespace {

// The errno comes in as a value because building the message could change it. The text reads like
// "Cannot open /a/b: [Errno 2] No such file or directory".
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw std::runtime_error(what + " " + path + ": [Errno " + std::to_string(err) + "] " + std::strerror(err));
}

// `mode` matters only when the file is created, and the umask still reduces it. Without `append`,
// the old content is gone as soon as the open succeeds.
int openForWrite(const std::string& path, bool append, unsigned mode = 0640) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) fail("Cannot open", path, errno);
    return fd;
}

// Closes `fd` itself before it throws, so a caller must not close it again after a failure. The
// loop covers writes that take only part of the data.
void writeAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            fail("Cannot write", path, e);
        }
        done += static_cast<size_t>(n);
    }
}

// Some file systems report a failed write only at close, so the result counts. EINTR is let pass:
// on Linux the descriptor is already released by then, and a second close could hit one opened by
// another thread.
void closeChecked(int fd, const std::string& path) {
    if (::close(fd) != 0 && errno != EINTR) fail("Cannot write", path, errno);
}

std::string readAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            fail("Cannot read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Byte position of the `chars`-th UTF-8 character of `s` (s.size() past end).
size_t charOffset(const std::string& s, long long chars) {
    size_t i = 0;
    long long seen = 0;
    while (i < s.size()) {
        // Compared before stepping, so 0 gives offset 0. In "aéb", where the é takes two bytes,
        // character 2 is at byte 3: one step for a, then one for é that also skips its
        // continuation byte.
        if (seen == chars) return i;
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return s.size();
}

std::string asciiLower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The one atomic writer: `fill` writes the content into a new temporary file
// in the directory of `filePath`; the file is synced, renamed over the path
// and the directory synced. See CommonFile::replaceFile.
void writeReplacing(const std::string& filePath, unsigned mode, bool keepMode, const std::function<void(int)>& fill) {
    fs::path p(filePath);
    // The temporary file must be in the target's own directory, because rename cannot cross file
    // systems; a bare file name means the current one.
    const std::string dir = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    std::string name = dir + "/." + p.filename().string() + leftovers::WRITER_MARK + "XXXXXX";
    // mkostemp replaces the X's in `name` with the characters it chose and creates the file
    // readable by its owner alone.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail("Cannot write", filePath, errno);
    const std::string tmp = name;
    // Cleans up and throws, so no step after a call to it runs. The errno is passed in before
    // close and unlink can overwrite it.
    auto abandon = [&](const char* step, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot write " + filePath + ": " + step + ": [Errno " + std::to_string(err) + "] " +
                                 std::strerror(err));
    };
    struct stat st {};
    // lstat looks at the path itself: a symbolic link does not count as an existing file here, and
    // the rename below replaces the link, not its target.
    const bool exists = keepMode && ::lstat(filePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // fchmod is not subject to the umask, so the file gets exactly the old mode or the one asked
    // for.
    if (::fchmod(fd, exists ? (st.st_mode & 07777) : mode) != 0) abandon("chmod", errno);
    // Giving a file to another owner takes root. For any other user the replacement belongs to the
    // process's user.
    if (exists && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        abandon("chown", errno);
    try {
        fill(fd);
    } catch (const std::system_error& e) {
        // Write errors from writeOrThrow arrive as system_error without a path, so they are
        // reworded with it. Other exceptions, such as copyFile's read error, already name their
        // file and pass on unchanged after the cleanup.
        abandon("write", e.code().value());
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // The data has to be on disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(fd) != 0) abandon("fsync", errno);
    // abandon is not used from here on, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail("Cannot write", filePath, e);
    }
    if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail("Cannot write", filePath, e);
    }
    // The rename itself reaches the disk with the directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so a failure to sync the directory is not
    // reported.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Writes all of `data` to `fd`; a failure throws std::system_error with the
// errno (the descriptor stays open).
void writeOrThrow(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// The file a chain of symbolic links at `path` ends at (the path itself when
// it is no link). Throws when a link leads nowhere.
std::string linkTarget(const std::string& path) {
    struct stat st {};
    // A path that does not exist is answered as it is, which lets the caller create a new file
    // there.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) fail("Cannot resolve", path, errno);
    return buf;
}

}  // namespace

// The content is not synced to disk, unlike in the replacing writers.
bool CommonFile::store(const std::string& filePath, const std::string& data, bool isAppend) {
    int fd = openForWrite(filePath, isAppend);
    writeAll(fd, data, filePath);
    closeChecked(fd, filePath);
    return true;
}

bool CommonFile::store(const std::string& filePath, const char* data, bool isAppend) {
    // A null pointer is taken as empty text, which without `isAppend` still empties the file.
    return store(filePath, std::string(data ? data : ""), isAppend);
}

bool CommonFile::store(const std::string& filePath, const std::vector<std::string>& data, bool isAppend) {
    std::string all;
    for (const auto& s : data) all += s;
    return store(filePath, all, isAppend);
}

bool CommonFile::store(const std::string& filePath, const Json& data, bool isAppend) {
    if (data.is_string()) return store(filePath, data.get<std::string>(), isAppend);
    // An array counts as text only if its elements are all strings; they are joined without
    // separators. An empty array qualifies and writes nothing, answering true.
    bool allTexts = data.is_array();
    if (allTexts)
        for (const auto& x : data) allTexts = allTexts && x.is_string();
    if (allTexts) {
        std::string all;
        for (const auto& x : data) all += x.get<std::string>();
        return store(filePath, all, isAppend);
    }
    // Any other JSON is not written, yet the file is still created, or emptied when not appending,
    // and the answer is false.
    int fd = openForWrite(filePath, isAppend);
    closeChecked(fd, filePath);
    return false;
}

// A file that is missing or not readable and a negative offset give an empty optional; an error
// during the read itself throws.
std::optional<std::string> CommonFile::load(const std::string& filePath, bool asBytes, long long offset,
                                            std::optional<long long> size) {
    if (::access(filePath.c_str(), R_OK) != 0) return std::nullopt;
    if (offset < 0) return std::nullopt;
    std::string all = readAll(filePath);
    if (!size) return all;
    if (*size < 0) {
        // A negative size reads to the end, from the offset.
        size_t b = asBytes ? std::min(all.size(), static_cast<size_t>(offset)) : charOffset(all, offset);
        return all.substr(b);
    }
    if (asBytes) {
        // Clamped because substr throws for a start past the end; an offset beyond the file gives
        // empty text.
        size_t b = std::min(all.size(), static_cast<size_t>(offset));
        return all.substr(b, static_cast<size_t>(*size));
    }
    // Both steps count characters. For "aéb" with offset 1 and size 1, `rest` is "éb", its first
    // character ends at byte 2, and "é" is the answer.
    size_t b = charOffset(all, offset);
    std::string rest = all.substr(b);
    return rest.substr(0, charOffset(rest, *size));
}

// Reads in blocks only until the first line feed, so a large file is not loaded whole. An empty
// file gives an empty string, which differs from the empty optional of a failure.
std::optional<std::string> CommonFile::loadFirstLine(const std::string& filePath) {
    try {
        int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("Cannot open", filePath, errno);
        std::string line;
        char buf[4096];
        bool done = false;
        while (!done) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                fail("Cannot read", filePath, e);
            }
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    done = true;
                    break;
                }
                line += buf[i];
            }
        }
        ::close(fd);
        // Drops the carriage return of a CRLF ending: "abc\r\n" gives "abc".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    } catch (const std::exception& e) {
        LOG_DEBUG(Logger::getCommonLogger(), "File:" + filePath + " get content failed, message:" + e.what() + ".");
        return std::nullopt;
    }
}

void CommonFile::deleteDir(const std::string& directory, bool ignoreErrors) {
    if (directory.empty()) return;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // removed. A missing path is no error.
    if (!fs::exists(fs::symlink_status(directory, ec))) return;
    try {
        removeDir(directory);
    } catch (...) {
        if (!ignoreErrors) throw;
    }
}

// The source is opened first, so a missing one leaves the target untouched. An existing regular
// target keeps its mode; a new one gets 0640.
void CommonFile::copyFile(const std::string& oldFile, const std::string& newFile) {
    int in = ::open(oldFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("Cannot open", oldFile, errno);
    try {
        writeReplacing(newFile, 0640, true, [&](int out) {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(in, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail("Cannot read", oldFile, errno);
                }
                if (n == 0) break;
                writeOrThrow(out, buf, static_cast<size_t>(n));
            }
        });
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

// Drops each line that contains one of the names, in any case, and then adds `infoString` at the
// end. With the name "foo" and the info "c\n", the content "a\nFoo=1\n\nb\n" becomes "a\nb\nc\n".
bool CommonFile::sedFileItem(const std::string& fullFilePath, const std::vector<std::string>& deleteNameList,
                             const std::optional<std::string>& infoString, bool isAppend) {
    std::string content;
    std::vector<std::string> names;
    for (const auto& n : deleteNameList)
        if (!n.empty()) names.push_back(asciiLower(n));  // an empty name would match every line
    // When lines are filtered the remaining ones stay whatever `isAppend` says. Without names,
    // `isAppend` decides whether the old content is kept or `infoString` alone becomes the file.
    if (!names.empty() && fs::exists(fullFilePath)) {
        std::string old = readAll(fullFilePath);
        size_t pos = 0;
        bool dropping = false;  // line feeds right after a dropped line go with it
        while (pos < old.size()) {
            size_t nl = old.find('\n', pos);
            std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            size_t next = nl == std::string::npos ? old.size() : nl + 1;
            if (dropping && line.empty() && nl != std::string::npos) {
                pos = next;
                continue;
            }
            std::string low = asciiLower(line);
            bool hit = false;
            for (const auto& n : names) hit = hit || low.find(n) != std::string::npos;
            if (hit) {
                dropping = true;
            } else {
                dropping = false;
                // Copied from the original text, not the lowered line, together with its line
                // feed, so kept lines stay byte for byte the same.
                content.append(old, pos, next - pos);
            }
            pos = next;
        }
    } else if (isAppend && fs::exists(fullFilePath)) {
        content = readAll(fullFilePath);
    }
    if (infoString) content += *infoString;
    // Written whole through a link: the host's link stays and its target
    // keeps its mode and owner.
    replaceLinkedFile(fullFilePath, content);
    return true;
}

// Removes the first `offset` characters and keeps the rest; an offset past the end empties the
// file.
bool CommonFile::cutFile(const std::string& filePath, long long offset) {
    std::string tmp;
    try {
        if (::access(filePath.c_str(), R_OK) != 0 || offset < 0) return false;
        std::string all = readAll(filePath);
        std::string kept = all.substr(charOffset(all, offset));
        fs::path p(filePath);
        tmp = (p.parent_path().empty() ? fs::path(".") : p.parent_path()) / ("." + p.filename().string() + leftovers::CUTTER_MARK + "XXXXXX");
        std::vector<char> name(tmp.begin(), tmp.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            tmp.clear();
            return false;
        }
        // From here `tmp` is the real name of the temporary file, which the handler below needs to
        // remove it.
        tmp = name.data();
        ::fchmod(fd, 0600);
        writeAll(fd, kept, tmp);
        // The only failure that closes the descriptor here; writeAll and closeChecked deal with it
        // themselves.
        if (::fsync(fd) != 0) {
            ::close(fd);
            throw std::runtime_error("fsync failed");
        }
        closeChecked(fd, tmp);
        if (::rename(tmp.c_str(), filePath.c_str()) != 0) throw std::runtime_error("rename failed");
        return true;
    } catch (const std::exception& e) {
        LOG_DEBUG(Logger::getCommonLogger(), "Cut file " + filePath + " failed, message:" + e.what() + ".");
        if (!tmp.empty()) ::unlink(tmp.c_str());
        return false;
    }
}

void CommonFile::replaceFile(const std::string& filePath, const std::string& content, unsigned mode, bool keepMode) {
    writeReplacing(filePath, mode, keepMode,
                   [&](int fd) { writeOrThrow(fd, content.data(), content.size()); });
}

void CommonFile::replaceLinkedFile(const std::string& filePath, const std::string& content, unsigned mode) {
    // The link is resolved first, since a rename onto the link's own path would put a regular file
    // in its place.
    replaceFile(linkTarget(filePath), content, mode, true);
}

// Appends all of `data` or, on a write error, tries to take its part back. A symbolic link at the
// path makes the open fail.
bool CommonFile::appendWhole(const std::string& filePath, const std::string& data) {
    int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) fail("Cannot open", filePath, errno);
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err != 0) {
        // With O_APPEND the offset is the end of what this call wrote: cut
        // exactly that part off again, so the file ends where it ended.
        off_t end = ::lseek(fd, 0, SEEK_CUR);
        // If a file of 100 bytes gets 12 bytes of a 30-byte record before the disk is full, `end`
        // is 112 and the file is cut back to 100.
        if (done > 0 && end >= static_cast<off_t>(done)) (void)::ftruncate(fd, end - static_cast<off_t>(done));
        ::close(fd);
        fail("Cannot write", filePath, err);
    }
    closeChecked(fd, filePath);
    return true;
}

void CommonFile::deleteFile(const std::string& filePath) {
    struct stat st {};
    if (::lstat(filePath.c_str(), &st) != 0) return;
    // chmod follows links and would change the target's mode, so a link is left out.
    if (!S_ISLNK(st.st_mode)) ::chmod(filePath.c_str(), 0200);
    // ENOENT means the file vanished after the lstat, which is the result wanted anyway.
    if (::unlink(filePath.c_str()) != 0 && errno != ENOENT) fail("Cannot delete", filePath, errno);
}

// Each step is tried with the permissions as they are; only after a failure are modes loosened and
// the step repeated, and a second failure throws. Whatever was deleted by then stays deleted.
void CommonFile::removeDir(const std::string& dirPath) {
    struct stat st {};
    if (::lstat(dirPath.c_str(), &st) != 0) fail("Cannot remove", dirPath, errno);
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::directory_iterator it(dirPath, ec);
        if (ec) {
            ::chmod(dirPath.c_str(), 0700);
            it = fs::directory_iterator(dirPath);  // throws on a second failure
        }
        std::vector<std::string> children;
        // The names are collected before anything is deleted, because removing entries during a
        // directory walk makes it unspecified which ones are still seen.
        for (const auto& e : it) children.push_back(e.path().string());
        for (const auto& c : children) {
            struct stat cs {};
            if (::lstat(c.c_str(), &cs) != 0) continue;
            // Judged by lstat, so a link to a directory is unlinked and the tree it points to is
            // not entered.
            if (S_ISDIR(cs.st_mode)) {
                removeDir(c);
            } else if (::unlink(c.c_str()) != 0) {
                ::chmod(dirPath.c_str(), 0700);
                if (!S_ISLNK(cs.st_mode)) ::chmod(c.c_str(), 0200);
                if (::unlink(c.c_str()) != 0) fail("Cannot remove", c, errno);
            }
        }
        if (::rmdir(dirPath.c_str()) != 0) {
            ::chmod(dirPath.c_str(), 0700);
            // Removing a directory takes write permission on its parent, so the parent's mode is
            // changed too before the last try.
            fs::path parent = fs::path(dirPath).parent_path();
            if (!parent.empty()) ::chmod(parent.c_str(), 0700);
            if (::rmdir(dirPath.c_str()) != 0) fail("Cannot remove", dirPath, errno);
        }
    } else if (::unlink(dirPath.c_str()) != 0) {
        if (!S_ISLNK(st.st_mode)) ::chmod(dirPath.c_str(), 0200);
        if (::unlink(dirPath.c_str()) != 0) fail("Cannot remove", dirPath, errno);
    }
}

// O_EXCL makes this create only: an existing file keeps its content and mode and counts as
// success. The umask still reduces `mode` for a new file.
void CommonFile::createFileWithMode(const std::string& filePath, unsigned mode) {
    int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return;
        fail("Cannot create", filePath, errno);
    }
    ::close(fd);
}

// Directories do not count as content: a tree of nothing but nested directories is empty, and the
// first entry of another kind ends the walk with false. A path that is no directory is not empty
// either.
bool CommonFile::isEmptyDir(const std::string& dirPath) {
    std::error_code ec;
    if (!fs::is_directory(dirPath, ec)) return false;
    for (auto it = fs::recursive_directory_iterator(dirPath, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory(ec)) return false;
    }
    return true;
}
