#pragma once
// Follower of one growing text file (for example the system log). Every
// piece of newly appended text goes to the registered callbacks together
// with the byte offset after it. The follower notices when the file is cut
// shorter than its read offset (and then reads on from the start) and when
// it is replaced by another file (and then returns, so that its owner can
// start again on the new file).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Interrupt;

class LogRotate {
public:
    using Callback = std::function<void(const std::string& text, long long offset)>;
    using CallbackFn = void (*)(const std::string& text, long long offset);

    // Lines of this many characters or more are dropped from long pieces.
    static constexpr size_t SizeThreshold = 1024;
    // Empty reads past the end of the file before reading restarts at 0.
    static constexpr int MaxFileSeekCount = 5;
    // Counter of such reads, shared by every follower of the process.
    static std::atomic<int> FileSeekCount;

    explicit LogRotate(bool reInit = false);

    void setFilePath(const std::string& filePath);
    // Byte offset to start at; 0 means the current end of the file.
    void setCurPostion(long long position);
    long long curPosition() const { return position_; }

    // A callback is held once: registering the same function (or the same
    // shared callback object) again changes nothing.
    void registerCallbackFunc(CallbackFn callbackFunc);
    void registerCallbackFunc(const std::shared_ptr<Callback>& callbackFunc);
    void unregisterCallbackFunc(CallbackFn callbackFunc);
    void unregisterCallbackFunc(const std::shared_ptr<Callback>& callbackFunc);
    size_t callbackCount() const { return callbacks_.size(); }

    // Follows the file until it is replaced by another (returns) or can no
    // longer be examined (throws std::system_error). Returns at once when
    // the file cannot be read, and when `intr` is triggered. Waits go through
    // Clock::get().
    void follow(double interval = 10, size_t chunkSize = 1048576, Interrupt* intr = nullptr);

    // A text longer than SizeThreshold characters without its lines of
    // SizeThreshold characters or more; shorter texts unchanged.
    static std::string filterLargeLog(const std::string& logContent);
    // Calls every callback with the text and the current offset; a failing
    // callback is logged and the others are still called.
    void doCallbackFunc(const std::string& logLine);

private:
    std::map<const void*, std::shared_ptr<Callback>> callbacks_;
    std::string filePath_;
    long long position_ = 0;
};
