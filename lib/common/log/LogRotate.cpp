/*
 * Follows a text file by polling it and hands newly appended text to callbacks. An owner sets the
 * path and start offset and registers callbacks, then calls follow, which blocks and loops: wait,
 * check that the path still names the opened file, read from position_, trim to whole characters,
 * advance position_, filter and call back. The class takes no lock of its own, so settings and
 * callbacks belong in place before follow starts.
 */
#include "lib/common/log/LogRotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "lib/common/file/UniqueFd.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/text/Utf8.h"
#include "lib/common/time/Clock.h"

std::atomic<int> LogRotate::FileSeekCount{0};

namespace {


size_t rotateCharCount(std::string_view s) {
    size_t n = 0;
    for (size_t pos = 0; pos < s.size(); ++n) text::utf8::next(s, pos);
    return n;
}

// Length of `buf` without a trailing UTF-8 sequence that is still incomplete
// (its rest has not been written yet), so no character is split between two
// pieces.
size_t completeLength(const std::string& buf) {
    // The lead byte tells how long the last character must be. A buffer ending in E2 82 gives need
    // 3 at back 2, so both bytes are held back; with E2 82 AC need equals back and all is kept.
    size_t n = buf.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(buf[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? n - back : n;
    }
    // A complete four-byte character also ends up here, because its three continuation bytes use
    // up the loop.
    return n;
}

}  // namespace

LogRotate::LogRotate(bool) {}

void LogRotate::setFilePath(const std::string& filePath) { filePath_ = filePath; }

void LogRotate::setCurPostion(long long position) { position_ = position; }

void LogRotate::registerCallbackFunc(CallbackFn callbackFunc) {
    if (!callbackFunc || callbacks_.count(reinterpret_cast<const void*>(callbackFunc))) return;
    callbacks_[reinterpret_cast<const void*>(callbackFunc)] = std::make_shared<Callback>(callbackFunc);
}

void LogRotate::registerCallbackFunc(const std::shared_ptr<Callback>& callbackFunc) {
    if (callbackFunc) callbacks_.emplace(callbackFunc.get(), callbackFunc);
}

void LogRotate::unregisterCallbackFunc(CallbackFn callbackFunc) {
    callbacks_.erase(reinterpret_cast<const void*>(callbackFunc));
}

void LogRotate::unregisterCallbackFunc(const std::shared_ptr<Callback>& callbackFunc) {
    callbacks_.erase(callbackFunc.get());
}

std::string LogRotate::filterLargeLog(const std::string& logContent) {
    // A character takes at least one byte, so a small byte count settles the question without
    // counting characters.
    if (logContent.size() <= SizeThreshold || rotateCharCount(logContent) <= SizeThreshold) return logContent;
    std::vector<std::string> kept;
    for (const auto& line : text::split(logContent, "\n"))
        if (line.size() < SizeThreshold || rotateCharCount(line) < SizeThreshold) kept.push_back(line);
    return text::join(kept, "\n");
}

void LogRotate::doCallbackFunc(const std::string& logLine) {
    for (const auto& [key, cb] : callbacks_) {
        try {
            (*cb)(logLine, position_);
        } catch (const std::exception& e) {
            LOG_DEBUG(log(), text::format("Failed to invoke callback function: %p, reason is: %s.", key, e.what()));
        } catch (...) {
            LOG_DEBUG(log(), text::format("Failed to invoke callback function: %p, reason is: %s.", key, "unknown"));
        }
    }
}

void LogRotate::follow(double interval, size_t chunkSize, Interrupt* intr) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check below can
    // refuse it.
    UniqueFd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const ino_t inode = st.st_ino;
    const dev_t device = st.st_dev;
    // A start offset beyond the end, say 5000 in a file of 1200 bytes, cannot belong to the
    // present content, so reading begins at 0.
    if (position_ == 0)
        position_ = st.st_size;
    else if (position_ > st.st_size || position_ < 0)
        position_ = 0;

    if (chunkSize == 0) chunkSize = 1;
    std::string buf;
    for (;;) {
        if (Clock::get()->waitFor(interval, intr)) return;
        struct stat now {};
        if (::stat(filePath_.c_str(), &now) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot examine " + filePath_);
        if (now.st_ino != inode || now.st_dev != device) return;

        buf.resize(chunkSize);
        ssize_t n;
        do {
            n = ::pread(fd.get(), buf.data(), chunkSize, static_cast<off_t>(position_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + filePath_);
        buf.resize(static_cast<size_t>(n));
        size_t len = completeLength(buf);
        // Without this, a chunk of 1 byte on a multi-byte character would give length 0 each time
        // and never advance.
        if (len == 0 && n > 0 && static_cast<size_t>(n) == chunkSize) len = buf.size();  // chunk too small for one character
        buf.resize(len);

        if (!buf.empty()) {
            // Moves by the unfiltered byte count and before the callbacks, which receive position_
            // as the offset after this piece.
            position_ += static_cast<long long>(buf.size());
            doCallbackFunc(filterLargeLog(buf));
            continue;
        }
        struct stat cur {};
        long long size = ::fstat(fd.get(), &cur) == 0 ? cur.st_size : 0;
        if (position_ <= size) {
            FileSeekCount = 0;
            continue;
        }
        // With one follower and the default interval of 10 seconds, a file that stays shorter is
        // read from 0 after about 50 seconds.
        if (++FileSeekCount >= MaxFileSeekCount) {
            LOG_DEBUG(log(), text::format("File modified without appending, reopen log file %s.", filePath_.c_str()));
            position_ = 0;
            FileSeekCount = 0;
        }
    }
}
