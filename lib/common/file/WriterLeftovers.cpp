/*
 * Deletes the temporary files that an interrupted file rewrite leaves beside its target.
 * removeWriterTemps reads the clock once and passes that time with each directory to removeIn,
 * which picks entries through isWriterTempName and unlinks the regular files last changed before
 * it. A directory that cannot be opened counts as zero, and an entry that cannot be examined or
 * unlinked is passed over without a log line.
 */
#include "lib/common/file/WriterLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "lib/common/log/Logger.h"
#include "lib/common/text/StrUtil.h"

namespace leftovers {

namespace {

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int removeIn(const std::string& dir, const struct timespec& before) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return 0;
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // dfd stays usable for fstatat and unlinkat.
    int listFd = ::dup(dfd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        ::close(dfd);
        return 0;
    }
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!isWriterTempName(name)) continue;
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!earlier(st.st_mtim, before)) continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0) {
            ++removed;
            LOG_INFO(Logger::getCommonLogger(),
                     text::format("Removed %s/%s, a rewrite left unfinished by an ended process.", dir.c_str(),
                                  name.c_str()));
        }
    }
    ::closedir(d);
    ::close(dfd);
    return removed;
}

}  // namespace

bool isWriterTempName(const std::string& name) {
    // "." + target + mark + six letters or digits.
    constexpr size_t kRandom = 6;
    if (name.size() < 1 + kRandom || name[0] != '.') return false;
    for (size_t i = name.size() - kRandom; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    const std::string rest = name.substr(0, name.size() - kRandom);
    for (const char* mark : {WRITER_MARK, CUTTER_MARK}) {
        // A target name between the leading dot and the mark.
        const size_t len = std::strlen(mark);
        // Both marks are 10 characters long, so rest needs at least 12: ".x.olvu-new-" passes,
        // while ".olvu-new-" after a lone dot (11) has no target name and fails.
        if (rest.size() > 1 + len && text::endsWith(rest, mark)) return true;
    }
    return false;
}

int removeWriterTemps(const std::vector<std::string>& dirs) {
    // Read before the first directory is listed, so a temporary file written while the directories
    // are being worked through is not older and stays.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int removed = 0;
    for (const auto& dir : dirs) {
        try {
            removed += removeIn(dir, now);
        } catch (const std::exception&) {
            LOG_EXCEPTION(Logger::getCommonLogger(), text::format("Failed to clear unfinished rewrites in %s.", dir.c_str()));
        }
    }
    return removed;
}

}  // namespace leftovers
