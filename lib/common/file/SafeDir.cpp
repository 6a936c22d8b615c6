/*
 * Opens, creates, lists and removes directories through descriptors instead of full paths, so that
 * a name swapped during the work does not lead it elsewhere. Each step down opens one component
 * relative to the directory already held. removeBelow and listBelow recurse for removeTreeAt and
 * listFiles, and both carry the device number of the start to stay on its file system.
 * openRootOnly adds an owner and mode check at each level. Descriptors returned as int belong to
 * the caller, who has to close them. The step hook is the one piece of shared state and is guarded
 * by a mutex.
 */
#include "lib/common/file/SafeDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_hookMutex;
SafeDir::StepHook g_hook;

// With these flags a link in the last place fails with ELOOP or ENOTDIR, depending on the system,
// which is why callers test for both.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empty and "." components drop out: "a//b/./c/" gives a, b, c. A ".." is kept so that the callers
// can refuse it.
std::vector<std::string> parts(const std::string& rel) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        std::string c = rel.substr(pos, slash - pos);
        if (!c.empty() && c != ".") out.push_back(c);
        pos = slash + 1;
    }
    return out;
}

// The names in a directory (without "." and ".."); the descriptor stays ours.
bool readNames(int fd, std::vector<std::string>& names) {
    // closedir also closes the descriptor under the stream, so the stream gets a duplicate. That
    // duplicate shares its read position with fd, hence the rewind before reading.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return false;
    }
    ::rewinddir(d);
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    // Saved because closedir may change it, and removeBelow reads errno after a false answer.
    int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

// Empties the directory behind fd and leaves the directory itself to the caller. It goes on after
// a failure to remove as much as it can; firstErr keeps the first cause, so that a later ENOTEMPTY
// on a parent does not hide it.
bool removeBelow(int fd, dev_t dev, const std::string& rel, int& firstErr) {
    std::vector<std::string> names;
    if (!readNames(fd, names)) {
        if (!firstErr) firstErr = errno;
        return false;
    }
    bool ok = true;
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Another process removed the entry first; the goal is reached, so this is no failure.
            if (errno == ENOENT) continue;
            if (!firstErr) firstErr = errno;
            ok = false;
            continue;
        }
        // For a link, unlinkat removes the link itself and leaves its target alone.
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
                if (!firstErr) firstErr = errno;
                ok = false;
            }
            continue;
        }
        if (st.st_dev != dev) {  // a mount point: left as it is
            if (!firstErr) firstErr = EBUSY;
            ok = false;
            continue;
        }
        const std::string childRel = rel.empty() ? n : rel + "/" + n;
        // The hook runs between the look and the open, the gap in which a test can swap the entry.
        SafeDir::step("enter " + childRel);
        UniqueFd child(::openat(fd, n.c_str(), kDirFlags));
        if (child.get() < 0) {
            // Swapped for a link (or a file) since the look: that entry is
            // removed as it now is, never followed.
            if (errno == ELOOP || errno == ENOTDIR) {
                if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
                    if (!firstErr) firstErr = errno;
                    ok = false;
                }
            } else if (errno != ENOENT) {
                if (!firstErr) firstErr = errno;
                ok = false;
            }
            continue;
        }
        // The look above went by name, so the directory now open may be a different one; its
        // device is compared again on the descriptor.
        struct stat cs {};
        if (::fstat(child.get(), &cs) != 0 || cs.st_dev != dev) {
            if (!firstErr) firstErr = cs.st_dev != dev ? EBUSY : errno;
            ok = false;
            continue;
        }
        if (!removeBelow(child.get(), dev, childRel, firstErr)) ok = false;
        if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            if (!firstErr) firstErr = errno;
            ok = false;
        }
    }
    return ok;
}

void listBelow(int fd, dev_t dev, const std::string& rel, std::vector<SafeDir::FileRef>& out) {
    // One duplicate is shared by the FileRefs of this directory. It keeps the directory open after
    // the walk has closed its own descriptor, until the last FileRef is gone.
    auto self = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (self->get() < 0) return;
    std::vector<std::string> names;
    // A directory that cannot be read adds nothing to the list, and the walk goes on with the
    // others.
    if (!readNames(fd, names)) return;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string childRel = rel.empty() ? n : rel + "/" + n;
        if (S_ISREG(st.st_mode)) {
            SafeDir::FileRef ref;
            ref.dir = self;
            ref.name = n;
            ref.rel = childRel;
            ref.dev = st.st_dev;
            ref.ino = st.st_ino;
            ref.mtime = st.st_mtime;
            ref.mode = st.st_mode;
            out.push_back(std::move(ref));
            continue;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != dev) continue;
        SafeDir::step("enter " + childRel);
        UniqueFd child(::openat(fd, n.c_str(), kDirFlags));
        if (child.get() < 0) continue;  // a link now: not entered
        struct stat cs {};
        if (::fstat(child.get(), &cs) != 0 || cs.st_dev != dev) continue;
        listBelow(child.get(), dev, childRel, out);
    }
}

}  // namespace

void SafeDir::setStepHook(StepHook hook) {
    std::lock_guard<std::mutex> lk(g_hookMutex);
    g_hook = std::move(hook);
}

void SafeDir::step(const std::string& what) {
    StepHook hook;
    {
        // The hook is copied under the lock but called outside it, so it may itself call
        // setStepHook without a deadlock.
        std::lock_guard<std::mutex> lk(g_hookMutex);
        hook = g_hook;
    }
    if (hook) hook(what);
}

std::string SafeDir::rootOnlyProblem(int fd) {
    struct stat st {};
    // Asking the descriptor makes the answer hold for the directory that is open, whatever its
    // path names by now.
    if (::fstat(fd, &st) != 0) return "cannot be read";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    // Read access for others is accepted: 0755 passes, while 0770 fails on the group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return "";
}

std::vector<std::string> SafeDir::names(int dirFd) {
    std::vector<std::string> out;
    if (!readNames(dirFd, out)) out.clear();
    std::sort(out.begin(), out.end());
    return out;
}

int SafeDir::openFileBelow(const std::string& base, const std::string& rel) {
    UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return -1;
    const size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    // For rel "a/b/c.log", openDirAt walks "a/b" and name is "c.log". A ".." on the way is refused
    // there, one in the last place by the check above.
    UniqueFd dir(openDirAt(top.get(), slash == std::string::npos ? "" : rel.substr(0, slash)));
    if (dir.get() < 0) return -1;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Unlike in openFile, the
    // flag stays set on the returned descriptor.
    return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int SafeDir::openDirNoFollow(const std::string& path) {
    return ::open(path.c_str(), kDirFlags);
}

int SafeDir::openDirAt(int dirFd, const std::string& rel) {
    int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    for (const auto& c : parts(rel)) {
        if (fd < 0) break;
        if (c == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        int next = ::openat(fd, c.c_str(), kDirFlags);
        // Closing the parent may change errno, and the caller needs the reason why openat failed.
        int err = errno;
        ::close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

int SafeDir::openRootOnly(const std::string& base, const std::string& rel, bool create, std::string& error) {
    auto refuse = [&](const std::string& path, const std::string& why) {
        error = "The directory " + path + " is not a root-only directory (" + why + "): refused.";
        return -1;
    };
    std::string path = base;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without O_NOFOLLOW base may itself be a link; the check then applies to the directory it
    // leads to.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
    std::string why = rootOnlyProblem(fd);
    if (!why.empty()) {
        ::close(fd);
        return refuse(path, why);
    }
    for (const auto& c : parts(rel)) {
        if (c == "..") {
            ::close(fd);
            return refuse(path + "/" + c, "leaves its parent");
        }
        path += "/" + c;
        int next = ::openat(fd, c.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            // Starting with 0700 keeps other users out until the mode is final. The fchmod below
            // then sets 0750 regardless of the umask.
            const bool made = ::mkdirat(fd, c.c_str(), 0700) == 0;
            // EEXIST means another process made the directory first; it is then opened and checked
            // like one that was there before.
            if (!made && errno != EEXIST) {
                int err = errno;
                ::close(fd);
                return refuse(path, std::string("cannot be created: ") + std::strerror(err));
            }
            next = ::openat(fd, c.c_str(), kDirFlags);
            // Only a directory this call made gets its mode, on the descriptor.
            if (next >= 0 && made) ::fchmod(next, 0750);
        }
        int err = errno;
        ::close(fd);
        if (next < 0) {
            return refuse(path, err == ELOOP || err == ENOTDIR ? "a link or not a directory"
                                                               : std::string("cannot be opened: ") + std::strerror(err));
        }
        fd = next;
        why = rootOnlyProblem(fd);
        if (!why.empty()) {
            ::close(fd);
            return refuse(path, why);
        }
    }
    return fd;
}

bool SafeDir::checkRootOnly(const std::string& base, const std::string& path, bool create, std::string& error) {
    std::string b = base;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    std::string rel;
    if (path != b) {
        // The slash test stops a mere common prefix: with base "/srv/a", "/srv/ab/x" is refused,
        // while "/srv/a/x" gives rel "x".
        if (path.size() <= b.size() || path.compare(0, b.size(), b) != 0 || path[b.size()] != '/') {
            error = "The directory " + path + " is not below " + b + ": refused.";
            return false;
        }
        rel = path.substr(b.size() + 1);
    }
    int fd = openRootOnly(b, rel, create, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool SafeDir::removeTreeAt(int dirFd, const std::string& name) {
    struct stat st {};
    // An entry that is already missing counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    struct stat parent {};
    if (::fstat(dirFd, &parent) != 0) return false;
    // A different device means that name is itself a mount point, which is left alone.
    if (st.st_dev != parent.st_dev) {
        errno = EBUSY;
        return false;
    }
    UniqueFd fd(::openat(dirFd, name.c_str(), kDirFlags));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    int firstErr = 0;
    bool ok = removeBelow(fd.get(), st.st_dev, name, firstErr);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (!firstErr) firstErr = errno;
        ok = false;
    }
    if (!ok) errno = firstErr ? firstErr : EIO;
    return ok;
}

bool SafeDir::removeTree(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    // "/a/b/" gives parent "/a" and name "b", "/b" gives "/" and "b", and a bare "b" is looked up
    // in the current directory. For "/" the name is empty and the call is refused.
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno == ENOENT;
    return removeTreeAt(dir.get(), name);
}

std::vector<SafeDir::FileRef> SafeDir::listFiles(int dirFd) {
    std::vector<FileRef> out;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    listBelow(dirFd, st.st_dev, "", out);
    // The walk does not yield full path order: it enters directory "a" before it reaches "a.txt",
    // yet "a.txt" sorts before "a/x" because '.' is less than '/'.
    std::sort(out.begin(), out.end(), [](const FileRef& a, const FileRef& b) { return a.rel < b.rel; });
    step("listed " + std::to_string(out.size()));
    return out;
}

int SafeDir::openFile(const FileRef& ref) {
    if (!ref.dir || ref.dir->get() < 0) {
        errno = EBADF;
        return -1;
    }
    // O_NONBLOCK lets the open return even if a FIFO now has this name; the type check below then
    // refuses it.
    int fd = ::openat(ref.dir->get(), ref.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != ref.dev) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    // A log that was rotated in the meantime is read as it now is: the same
    // directory, the same name, still a regular file of that file system.
    int flags = ::fcntl(fd, F_GETFL);
    // The flag was needed only for the open, so the reader gets an ordinary blocking descriptor.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
