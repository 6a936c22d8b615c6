/*
 * Packs and unpacks zip archives through libzip and tar archives through libarchive. The zip
 * writers add members to an open handle, and the file contents are read when closeZip has libzip
 * write the archive. Both extractions go over the whole archive twice: the first pass checks names
 * and types and may refuse the archive before a member is written, the second writes below the
 * resolved target directory. The zip writers throw on failure, while unzip_file, targz_file and
 * untargz_file log the exception and return false. Members extracted before a late failure stay on
 * disk.
 */
#include "lib/common/file/ZipFile.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/Logger.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDenied = "File access denied, illegal syntax used in filename: ";

// A member the extraction refuses; logged as an access denial.
struct Refused : std::runtime_error {
    explicit Refused(const std::string& name) : std::runtime_error(name) {}
};

// The message is built from errno, so no call that may change it should come between the failing
// call and this one.
[[noreturn]] void sysFail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Empty pieces are kept and left to the callers: "a//b/" gives "a", "", "b", "". The "<=" in the
// loop is what yields the last one, and an empty name gives a single empty piece.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        out.push_back(name.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

// A member name that stays inside the target: relative, without "..".
bool safeName(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    if (name.find('\0') != std::string::npos) return false;
    // The comparison is by whole component, so "a..b" is allowed and "a/../b" is not.
    for (const auto& c : components(name))
        if (c == "..") return false;
    return true;
}

// Creates the directories of `rel` below `base` (mode 0750), refusing to go
// through links that are already there.
void makeDirsBelow(const std::string& base, const std::string& rel) {
    std::string cur = base;
    for (const auto& c : components(rel)) {
        if (c.empty() || c == ".") continue;
        cur += "/" + c;
        struct stat st {};
        // lstat shows a link as itself. With stat, a link to a directory would look like a
        // directory and members would be written wherever it points.
        if (::lstat(cur.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) throw std::runtime_error("Path " + cur + " leads through a link.");
            if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Path " + cur + " is not a directory.");
            continue;
        }
        if (::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) sysFail("Cannot create directory", cur);
    }
}

// "a/b.txt" gives "a", and "b.txt" gives "", which the callers take as the root itself.
std::string parentOf(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// The target may itself be reached through links. Resolving it once lets the later checks apply
// only to what lies below it, and gives linkStaysInside a fixed path to compare absolute link
// targets with.
std::string realDir(const std::string& dir) {
    char buf[PATH_MAX];
    if (!::realpath(dir.c_str(), buf)) sysFail("Cannot resolve", dir);
    return buf;
}

void makeTargetDir(const std::string& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::path p(dir);
    // Parents are created first. The recursion ends at an existing directory, at a relative path
    // without a parent, or at "/", whose parent is itself.
    if (p.has_parent_path() && p.parent_path() != p) makeTargetDir(p.parent_path().string());
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) sysFail("Cannot create directory", dir);
}

// Follows a link target through the links of the archive, as the finished
// extraction will: `dir` is the member's directory relative to the root,
// `links` every link member of the archive (name to target). True when the
// path never climbs above the root; a cycle or a chain longer than 40 links
// counts as leaving it.
bool linkStaysInside(const std::map<std::string, std::string>& links, const std::string& dir,
                     const std::string& target, const std::string& root) {
    if (target.empty()) return false;
    // cur holds the directories entered so far, counted from the root, and pending the components
    // still to walk. With dir "d", target "../x" empties cur and then enters x, which is inside;
    // "../../x" meets an empty cur at the second ".." and is refused.
    std::vector<std::string> cur;
    std::deque<std::string> pending;
    auto queue = [&](const std::string& t) -> bool {
        std::string rel = t;
        // An absolute target is accepted only below the root and then restarts the walk there.
        // With root "/srv/out", "/srv/out/a" becomes "a", while "/etc" becomes "../../etc" and is
        // refused.
        if (!rel.empty() && rel[0] == '/') {
            fs::path r = fs::path(t).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
            if (r.empty() || *r.begin() == "..") return false;
            rel = r.string();
            cur.clear();
        }
        auto parts = components(rel);
        // The parts of a link target go in front of what is left of the path: with a link "a" to
        // "b/c", walking "a/d" continues as "b/c/d". The link's own name was not put into cur, so
        // a relative target starts from the directory that holds the link.
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return true;
    };
    for (const auto& c : components(dir))
        if (!c.empty() && c != ".") cur.push_back(c);
    if (!queue(target)) return false;
    int budget = 40;
    while (!pending.empty()) {
        std::string c = pending.front();
        pending.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (cur.empty()) return false;
            cur.pop_back();
            continue;
        }
        // The key is the full name from the root without a leading slash, the form memberName
        // gives to the names in links.
        std::string key;
        for (const auto& p : cur) key += p + "/";
        key += c;
        auto it = links.find(key);
        if (it == links.end()) {
            cur.push_back(c);
            continue;
        }
        // Stops a cycle such as "a" to "b" and "b" to "a", which would refill pending for ever.
        // The 40th link is still followed, the 41st makes the check fail.
        if (--budget < 0) return false;
        if (!queue(it->second)) return false;
    }
    return true;
}

// Discarding drops the pending changes, so an exception before closeZip has finished does not
// write a half-built archive.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

std::string zipError(zip_t* z) { return z ? zip_strerror(z) : "unknown zip error"; }

// Adds a source as one deflated member with the file's Unix mode.
void addSourceToZip(zip_t* z, zip_source_t* src, const std::string& path, const std::string& member, mode_t mode) {
    // ZIP_FL_OVERWRITE replaces a member of the same name instead of failing. On success the
    // archive owns src; on failure the caller still does, hence the zip_source_free below.
    zip_int64_t idx = zip_file_add(z, member.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error("Cannot add " + path + ": " + zipError(z));
    }
    // Unix modes sit in the upper 16 bits of the external attributes: a regular file with 0644 is
    // 0x81A4 and is stored as 0x81A40000. unzip_file shifts it back.
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16) != 0)
        throw std::runtime_error("Cannot add " + path + ": " + zipError(z));
}

void addFileToZip(zip_t* z, const std::string& path, const std::string& member) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) sysFail("Cannot read", path);
    // Length -1 takes the file to its end. libzip reads it when the archive is closed, so the file
    // has to stay in place until closeZip returns.
    zip_source_t* src = zip_source_file(z, path.c_str(), 0, -1);
    if (!src) throw std::runtime_error("Cannot add " + path + ": " + zipError(z));
    addSourceToZip(z, src, path, member, st.st_mode);
}

// A member read from a file found by a descriptor walk: the file is opened
// (through its directory's descriptor, without following a link) only when
// the archive is written, so that a big tree holds one file open at a time.
// A file that is gone or is no longer that regular file is stored empty.
struct FdSource {
    SafeDir::FileRef ref;
    // Open only between the OPEN and CLOSE commands, otherwise -1. READ, CLOSE and FREE rely on
    // that value.
    int fd;
    std::string shown;
    zip_error_t err;
};

// libzip drives this with one command at a time, and userdata is the FdSource made in zip_files.
// It stays valid until ZIP_SOURCE_FREE, which deletes it.
zip_int64_t fdSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FdSource*>(userdata);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->fd = SafeDir::openFile(s->ref);
            if (s->fd < 0)
                LOG_INFO(Logger::getCommonLogger(), s->shown + " is not a regular file any more, stored empty.");
            // Success is reported even when the file could not be opened, since an error here
            // would fail the whole archive. READ then returns 0 at once, which means end of data.
            return 0;
        case ZIP_SOURCE_READ: {
            if (s->fd < 0) return 0;
            for (;;) {
                ssize_t n = ::read(s->fd, data, len);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                zip_error_set(&s->err, ZIP_ER_READ, errno);
                return -1;
            }
        }
        case ZIP_SOURCE_CLOSE:
            if (s->fd >= 0) ::close(s->fd);
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // Only the modification time is marked valid. No size is promised, so a file that grew
            // or shrank since it was listed is stored with the bytes READ delivers.
            st->mtime = s->ref.mtime;
            st->valid |= ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->err, data, len);
        case ZIP_SOURCE_FREE:
            // Closes a descriptor that is still open when libzip drops the source without a CLOSE.
            if (s->fd >= 0) ::close(s->fd);
            zip_error_fini(&s->err);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

void closeZip(std::unique_ptr<zip_t, ZipCloser>& z, const std::string& zipFileName) {
    // zip_close frees the handle only when it succeeds. After a failure z still owns it, so the
    // error text can be read and ZipCloser discards it during unwinding; after success it must be
    // released, or it would be freed twice.
    if (zip_close(z.get()) != 0) throw std::runtime_error("Cannot write " + zipFileName + ": " + zipError(z.get()));
    z.release();
    ::chmod(zipFileName.c_str(), 0640);
}

}  // namespace

void ZipFile::zip_dir(const std::string& dirName, const std::string& zipFileName) {
    // The descriptor stays open until zip_dir_at returns, and by then closeZip has already read
    // the files.
    UniqueFd dir(SafeDir::openDirNoFollow(dirName));
    if (dir.get() < 0) sysFail("Cannot read", dirName);
    zip_dir_at(dir.get(), dirName, zipFileName);
}

void ZipFile::zip_dir_at(int dirFd, const std::string& dirName, const std::string& zipFileName) {
    // Regular files only, found and read through descriptors (never through
    // a link, and never into a file system mounted below the directory: a
    // disc image left mounted there).
    zip_files(SafeDir::listFiles(dirFd), dirName, zipFileName);
}

void ZipFile::zip_files(std::vector<SafeDir::FileRef> files, const std::string& dirName,
                        const std::string& zipFileName) {
    int err = 0;
    // ZIP_TRUNCATE starts from an empty archive even if the file exists, unlike addFile, which
    // keeps the members already there.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipFileName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("Cannot create " + zipFileName + ": " + msg);
    }
    for (auto& ref : files) {
        // The name, path and mode are copied out first because ref is moved into the source state
        // just below.
        const std::string shown = dirName + "/" + ref.rel;
        const std::string member = ref.rel;
        const mode_t mode = ref.mode;
        auto* state = new FdSource{std::move(ref), -1, shown, {}};
        zip_error_init(&state->err);
        zip_source_t* src = zip_source_function(z.get(), fdSourceCallback, state);
        // Until this call succeeds the state belongs to this function and is deleted by hand.
        // Afterwards it belongs to the source and goes with ZIP_SOURCE_FREE, also when
        // addSourceToZip fails.
        if (!src) {
            zip_error_fini(&state->err);
            delete state;
            throw std::runtime_error("Cannot add " + shown + ": " + zipError(z.get()));
        }
        addSourceToZip(z.get(), src, shown, member, mode);
    }
    closeZip(z, zipFileName);
}

void ZipFile::addFile(const std::string& zipFileName, const std::string& filePath, const std::string& memberName) {
    int err = 0;
    // Without ZIP_TRUNCATE an existing archive is extended, and a missing one is created.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipFileName.c_str(), ZIP_CREATE, &err));
    if (!z) throw std::runtime_error("Cannot open " + zipFileName + " (libzip error " + std::to_string(err) + ").");
    addFileToZip(z.get(), filePath, memberName);
    closeZip(z, zipFileName);
}

bool ZipFile::unzip_file(const std::string& zipFileName, const std::string& unzipToDir) {
    NamedLogger& log = Logger::getCommonLogger();
    std::unique_ptr<zip_t, ZipCloser> z;
    // Names a temporary file that has not been renamed yet and is empty otherwise. The handler at
    // the end unlinks whatever it names.
    std::string tmp;
    try {
        makeTargetDir(unzipToDir);
        std::string root = realDir(unzipToDir);
        int err = 0;
        z.reset(zip_open(zipFileName.c_str(), ZIP_RDONLY, &err));
        if (!z) throw std::runtime_error("Cannot open " + zipFileName + " (libzip error " + std::to_string(err) + ").");

        struct Member {
            // Members are opened by index later, since name may differ from the stored one once
            // its backslashes have been replaced.
            zip_uint64_t index;
            std::string name;
            unsigned mode;  // stored Unix mode, 0 when none
        };
        std::vector<Member> members;
        zip_int64_t count = zip_get_num_entries(z.get(), 0);
        // Check every member before anything is written.
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            if (!raw) throw std::runtime_error("Cannot read member name: " + zipError(z.get()));
            std::string name = raw;
            // Done before the check, so that "..\x" is judged as "../x" and refused.
            std::replace(name.begin(), name.end(), '\\', '/');
            zip_uint8_t opsys = 0;
            zip_uint32_t attr = 0;
            if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) != 0)
                attr = 0;
            unsigned mode = attr >> 16;
            if (!safeName(name)) {
                LOG_ERROR(log, kDenied + name);
                return false;
            }
            // Type 0 means the archive stored no file type. Such a member is accepted, and a
            // trailing slash in its name then decides whether it is a directory.
            unsigned type = mode & S_IFMT;
            if (mode != 0 && type != 0 && type != S_IFREG && type != S_IFDIR) {
                LOG_ERROR(log, "File access denied, links and special files are not extracted: " + name);
                return false;
            }
            members.push_back({static_cast<zip_uint64_t>(i), name, mode});
        }

        for (const auto& m : members) {
            // back() is valid here because safeName has refused empty names.
            if (m.name.back() == '/' || (m.mode & S_IFMT) == S_IFDIR) {
                makeDirsBelow(root, m.name);
                continue;
            }
            makeDirsBelow(root, parentOf(m.name));
            std::string dest = root + "/" + m.name;
            struct stat st {};
            // A link at dest is no directory for lstat and passes. The rename below then replaces
            // the link itself, not the file it points to.
            if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw std::runtime_error("Cannot replace directory " + dest + " with a file.");
            std::string dir = root + (parentOf(m.name).empty() ? "" : "/" + parentOf(m.name));
            // The temporary file lies in the directory of its destination, so the rename stays
            // within one file system and readers see either the old file or the complete new one.
            std::string pattern = dir + "/.unzipXXXXXX";
            std::vector<char> tmpl(pattern.begin(), pattern.end());
            // mkostemp writes the chosen name into the buffer, so it must be writable and end in a
            // zero byte.
            tmpl.push_back('\0');
            int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd < 0) sysFail("Cannot create file in", dir);
            tmp = tmpl.data();
            zip_file_t* zf = zip_fopen_index(z.get(), m.index, 0);
            if (!zf) {
                ::close(fd);
                throw std::runtime_error("Cannot read member " + m.name + ": " + zipError(z.get()));
            }
            char buf[65536];
            zip_int64_t n;
            bool ok = true;
            // Ends with n at 0 after the last byte or negative on a read error, such as a damaged
            // member. Both this and a failed write are examined after the loop.
            while ((n = zip_fread(zf, buf, sizeof buf)) > 0) {
                const char* p = buf;
                zip_int64_t left = n;
                while (left > 0) {
                    ssize_t w = ::write(fd, p, static_cast<size_t>(left));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        ok = false;
                        break;
                    }
                    // write may take fewer bytes than asked: if 4096 of 65536 are taken, p moves
                    // on by 4096 and 61440 are left for the next round.
                    p += w;
                    left -= w;
                }
                if (!ok) break;
            }
            // Fetched before zip_fclose, which frees zf together with its error text.
            std::string zerr = n < 0 ? zip_file_strerror(zf) : "";
            zip_fclose(zf);
            if (!ok || n < 0) {
                int e = errno;
                ::close(fd);
                throw std::runtime_error("Cannot extract " + m.name + ": " + (n < 0 ? zerr : std::strerror(e)));
            }
            // mkostemp creates the file with 0600, so the mode has to be set. The mask drops
            // set-id and sticky bits, 04755 becoming 0755, and a member without permission bits
            // gets 0640.
            unsigned perm = (m.mode & 0777) ? (m.mode & 0777) : 0640;
            if (::fchmod(fd, perm) != 0) LOG_DEBUG(log, "Failed to restore permission.");
            // A delayed write error may show up only at close. It is checked before the rename, so
            // such a file never replaces the destination.
            if (::close(fd) != 0) sysFail("Cannot write", tmp);
            if (::rename(tmp.c_str(), dest.c_str()) != 0) sysFail("Cannot write", dest);
            // The temporary name is gone after the rename. Clearing it keeps the handler from
            // unlinking that path when a later member fails.
            tmp.clear();
        }
        return true;
    } catch (const std::exception&) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        LOG_EXCEPTION(log, "unzip_file exception zipFileName:" + zipFileName + ", unzipToDir:" + unzipToDir);
        return false;
    }
}

namespace {

// Also used for the disk reader in targz_file, which libarchive frees through the same call.
struct ArchiveReadCloser {
    void operator()(struct archive* a) const {
        if (a) archive_read_free(a);
    }
};
struct ArchiveWriteCloser {
    void operator()(struct archive* a) const {
        if (a) archive_write_free(a);
    }
};
using ReadPtr = std::unique_ptr<struct archive, ArchiveReadCloser>;
using WritePtr = std::unique_ptr<struct archive, ArchiveWriteCloser>;

std::string archiveError(struct archive* a) {
    const char* e = archive_error_string(a);
    // The error string is null when no error was recorded, and a std::string must not be built
    // from null.
    return e ? e : "unknown archive error";
}

// Accepts plain tar as well as gzip, bzip2 and xz compression. untargz_file calls it once for each
// pass, since the archive is read from front to back.
ReadPtr openTar(const std::string& path) {
    ReadPtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
        throw std::runtime_error("Cannot open " + path + ": " + archiveError(a.get()));
    return a;
}

// The one form of a member name that every check and the extraction use:
// relative, without empty or "." components and without a trailing slash
// ("./d//x/." is "d/x"). Nothing for a name that is empty, absolute, holds
// ".." or names the target directory itself.
std::optional<std::string> memberName(const char* raw) {
    if (!raw || !*raw || raw[0] == '/') return std::nullopt;
    std::string out;
    for (const auto& c : components(raw)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        out += (out.empty() ? "" : "/") + c;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// True when some leading part of `name` is a link member of the archive.
bool throughLink(const std::string& name, const std::map<std::string, std::string>& links) {
    std::string prefix;
    auto parts = components(name);
    // The last component is left out, because a member may itself be a link: for "a/b/c" the
    // prefixes "a" and "a/b" are looked up.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == ".") continue;
        prefix += (prefix.empty() ? "" : "/") + parts[i];
        if (links.count(prefix)) return true;
    }
    return false;
}

// Writes one entry and, for a directory, its children by recursion. path is where the data lies on
// disk and name is what the archive records, so a tree can be stored under another top name.
void writeTree(struct archive* out, struct archive* disk, const std::string& path, const std::string& name) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_copy_sourcepath(e.get(), path.c_str());
    if (archive_read_disk_entry_from_file(disk, e.get(), -1, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("Cannot read " + path + ": " + archiveError(disk));
    // Replaces the path on disk with the member name; the source path was needed only to read the
    // metadata.
    archive_entry_copy_pathname(e.get(), name.c_str());
    if (archive_write_header(out, e.get()) != ARCHIVE_OK)
        throw std::runtime_error("Cannot write " + name + ": " + archiveError(out));
    // Types other than regular files and directories have no data to copy. A symbolic link is
    // complete with its header, which holds the target.
    mode_t type = archive_entry_filetype(e.get());
    if (type == AE_IFREG) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) sysFail("Cannot read", path);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            if (archive_write_data(out, buf, static_cast<size_t>(n)) < 0) {
                ::close(fd);
                throw std::runtime_error("Cannot write " + name + ": " + archiveError(out));
            }
        }
        // Saved because close may change errno before the message is built.
        int e2 = errno;
        ::close(fd);
        if (n < 0) throw std::runtime_error("Cannot read " + path + ": " + std::strerror(e2));
    } else if (type == AE_IFDIR) {
        std::vector<std::string> children;
        for (const auto& c : fs::directory_iterator(path)) children.push_back(c.path().filename().string());
        // directory_iterator has no defined order; sorting makes the member order depend on the
        // names alone.
        std::sort(children.begin(), children.end());
        for (const auto& c : children) writeTree(out, disk, path + "/" + c, name + "/" + c);
    }
}

}  // namespace

bool ZipFile::targz_file(const std::string& srcFile, const std::string& tarGzFilePathName, const std::string& arcName) {
    bool created = false;
    try {
        std::string name = arcName;
        if (name.empty()) {
            std::string s = srcFile;
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            name = fs::path(s).filename().string();
        }
        WritePtr out(archive_write_new());
        archive_write_add_filter_gzip(out.get());
        archive_write_set_format_gnutar(out.get());
        if (archive_write_open_filename(out.get(), tarGzFilePathName.c_str()) != ARCHIVE_OK)
            throw std::runtime_error("Cannot create " + tarGzFilePathName + ": " + archiveError(out.get()));
        // Set once the output is open, so that the handler does not delete an existing file that
        // could not be opened for writing.
        created = true;
        ReadPtr disk(archive_read_disk_new());
        archive_read_disk_set_standard_lookup(disk.get());
        // Links are recorded as links. Following them could pull in files from outside the tree or
        // run in circles.
        archive_read_disk_set_symlink_physical(disk.get());
        writeTree(out.get(), disk.get(), srcFile, name);
        // Closing writes the remaining compressed data and the end of the archive. It is done here
        // because the deleter would drop the error.
        if (archive_write_close(out.get()) != ARCHIVE_OK)
            throw std::runtime_error("Cannot write " + tarGzFilePathName + ": " + archiveError(out.get()));
        ::chmod(tarGzFilePathName.c_str(), 0640);
        return true;
    } catch (const std::exception&) {
        if (created) ::unlink(tarGzFilePathName.c_str());
        LOG_EXCEPTION(Logger::getCommonLogger(),
                      "targz_file exception dirName:" + srcFile + ", tarGzFilePathName:" + tarGzFilePathName);
        return false;
    }
}

bool ZipFile::untargz_file(const std::string& unTarGzFileName, const std::string& unTarGzToDir) {
    NamedLogger& log = Logger::getCommonLogger();
    try {
        makeTargetDir(unTarGzToDir);
        std::string root = realDir(unTarGzToDir);
        struct Member {
            // raw is the stored spelling, for messages and the comparison of spellings. name and
            // hard are in the form of memberName, relative to the root, while symlink stays as
            // stored because it is relative to the link's own directory.
            std::string raw, name, hard, symlink;
            mode_t type = 0;
            bool isHard = false, isSymlink = false;
        };
        std::vector<Member> members;

        // Pass 1: check every member; nothing is written yet. Links are
        // judged against every link of the archive, whatever their order, so
        // a chain of links that each look harmless cannot climb out.
        {
            // Holds symbolic links only, each normalised member name with its target as stored.
            std::map<std::string, std::string> links;
            // Every name as normalised, with the raw name first seen for it.
            std::map<std::string, std::pair<std::string, bool>> names;
            ReadPtr in = openTar(unTarGzFileName);
            struct archive_entry* e = nullptr;
            int rc;
            auto deny = [&](const std::string& raw) {
                LOG_ERROR(log, kDenied + raw);
                return false;
            };
            while ((rc = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
                Member m;
                const char* raw = archive_entry_pathname(e);
                m.raw = raw ? raw : "";
                m.type = archive_entry_filetype(e);
                // Names are normalised once, before any check: "d/./up" and
                // "d//up" are "d/up" for the link checks and on disk alike.
                auto name = memberName(raw);
                if (!name) return deny(m.raw);
                m.name = *name;
                // Asked before the entry type, so a hard link is handled as one whatever type its
                // header gives. Its target is the name of another member and therefore goes
                // through memberName too.
                if (const char* hard = archive_entry_hardlink(e)) {
                    m.isHard = true;
                    auto target = memberName(hard);
                    if (!target) return deny(m.raw);
                    m.hard = *target;
                } else if (m.type == AE_IFLNK) {
                    m.isSymlink = true;
                    const char* t = archive_entry_symlink(e);
                    if (!t) return deny(m.raw);
                    m.symlink = t;
                }
                const std::string& n = m.name;
                // Two spellings of one name (other than of a directory) would
                // let one member stand in for another: refused.
                std::string rawKey = m.raw;
                while (rawKey.size() > 1 && rawKey.back() == '/') rawKey.pop_back();
                const bool isDir = m.type == AE_IFDIR && !m.isHard;
                // After a file "a/b", another file "a/./b" is refused, while "a/b" given twice in
                // the same spelling passes. Directories may repeat in different spellings, such as
                // "./d/" and "d".
                auto [seen, first] = names.emplace(n, std::make_pair(rawKey, isDir));
                if (!first && seen->second.first != rawKey && !(isDir && seen->second.second)) return deny(m.raw);
                // A name that is a link and also something else (or two
                // different links) has no single meaning.
                if (m.isSymlink) {
                    auto [it, fresh] = links.emplace(n, m.symlink);
                    // Refuses a second link with another target, and a link whose name was already
                    // taken by a member that is no link. The branch below covers the opposite
                    // order.
                    if ((!fresh && it->second != m.symlink) || (fresh && !first)) return deny(m.raw);
                } else if (links.count(n)) {
                    return deny(m.raw);
                }
                members.push_back(std::move(m));
                archive_read_data_skip(in.get());
            }
            // Anything but a clean end of the archive, a libarchive warning included, leads to
            // refusal.
            if (rc != ARCHIVE_EOF) throw std::runtime_error("Cannot read " + unTarGzFileName + ": " + archiveError(in.get()));
            // Runs after the last header because links must be complete: a link may stand behind
            // the members whose path leads through it.
            for (const auto& m : members) {
                bool ok = !throughLink(m.name, links);
                if (ok && m.isHard) {
                    // With "/x" added, the target itself becomes a leading part and is looked up
                    // along with its parents. A hard link may therefore neither lead through a
                    // symbolic link nor name one.
                    ok = !throughLink(m.hard + "/x", links) && !links.count(m.hard);
                } else if (ok && m.isSymlink) {
                    ok = linkStaysInside(links, parentOf(m.name), m.symlink, root);
                } else if (ok && !m.isHard && m.type != AE_IFREG && m.type != AE_IFDIR) {
                    LOG_ERROR(log, "File access denied, links and special files are not extracted: " + m.name);
                    return false;
                }
                if (!ok) return deny(m.raw);
            }
        }

        // Pass 2: extract below the resolved target, each member under the
        // name it was checked by; an archive that reads differently now is
        // refused.
        ReadPtr in = openTar(unTarGzFileName);
        size_t index = 0;
        WritePtr outDisk(archive_write_disk_new());
        // Paths handed over are absolute, which is why absolute paths are not forbidden here. The
        // symlink option refuses to write through links found on disk, and the root from realDir
        // has none in its own path. Without ARCHIVE_EXTRACT_PERM the umask still applies to the
        // modes.
        archive_write_disk_set_options(outDisk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        struct archive_entry* e = nullptr;
        int rc;
        while ((rc = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
            // The archive is opened anew, so each header is matched by position, normalised name
            // and type with the member checked in pass 1.
            auto checked = memberName(archive_entry_pathname(e));
            if (!checked || index >= members.size() || *checked != members[index].name ||
                archive_entry_filetype(e) != members[index].type)
                throw std::runtime_error("The archive changed while it was extracted.");
            const Member& m = members[index++];
            const std::string& name = m.name;
            archive_entry_copy_pathname(e, (root + "/" + name).c_str());
            // The stored target is relative to the archive. Left so, it would be looked up from
            // the working directory of the process.
            if (m.isHard) archive_entry_copy_hardlink(e, (root + "/" + m.hard).c_str());
            archive_entry_set_perm(e, archive_entry_perm(e) & 0777);  // no set-id or sticky bits
            if (archive_write_header(outDisk.get(), e) != ARCHIVE_OK)
                throw std::runtime_error("Cannot extract " + name + ": " + archiveError(outDisk.get()));
            const void* buf;
            size_t size;
            la_int64_t off;
            int r;
            // Blocks carry their offset, so the gaps of a sparse file are kept instead of being
            // closed up.
            while ((r = archive_read_data_block(in.get(), &buf, &size, &off)) == ARCHIVE_OK) {
                if (archive_write_data_block(outDisk.get(), buf, size, off) != ARCHIVE_OK)
                    throw std::runtime_error("Cannot extract " + name + ": " + archiveError(outDisk.get()));
            }
            if (r != ARCHIVE_EOF) throw std::runtime_error("Cannot read " + name + ": " + archiveError(in.get()));
            // Finishes the member now, so an error in completing it is reported under its own
            // name.
            if (archive_write_finish_entry(outDisk.get()) != ARCHIVE_OK)
                throw std::runtime_error("Cannot extract " + name + ": " + archiveError(outDisk.get()));
        }
        if (rc != ARCHIVE_EOF) throw std::runtime_error("Cannot read " + unTarGzFileName + ": " + archiveError(in.get()));
        // Closing also applies what libarchive puts off, such as directory times that later writes
        // would have changed, so it can still fail.
        if (archive_write_close(outDisk.get()) != ARCHIVE_OK)
            throw std::runtime_error("Cannot extract: " + archiveError(outDisk.get()));
        return true;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log, "untargz_file exception unTarGzFileName:" + unTarGzFileName + ", unTarGzToDir:" + unTarGzToDir);
        return false;
    }
}
