#pragma once
// The Linux side of the I/O-exception detector: the kernel log source
// (/dev/kmsg: only records the kernel wrote itself are taken, so a line that
// a local user writes to the log cannot mark a drive), the hung-task set-up
// and the four parsers (sense codes, command time-outs, md member failures,
// hung XFS writeback).
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskIOException.h"

namespace Linux {

// Follows the kernel's record device ("pri,seq,ts,flags;message" records).
// Every record the kernel itself wrote (facility 0) becomes one line
// "kernel: <message>"; the position handed on is the sequence number of the
// last record read, so a follower started again goes on right after it. At
// the first start the records already there are skipped. A regular file in
// the same format (a recorded log) is followed the same way, and a file
// replaced by another ends the follow.
class KmsgSource : public DiskLogSource {
public:
    static constexpr size_t CHUNK_LIMIT = 1048576;
    explicit KmsgSource(std::string path) : path_(std::move(path)) {}
    void follow(long long position, const Callback& cb, double interval, Interrupt* intr) override;

    // The line of one record, or nothing for a record the kernel did not
    // write, a continuation line or text that is not a record. `seq` gets
    // the record's sequence number.
    static std::optional<std::string> kernelLine(const std::string& record, long long& seq);

private:
    std::string path_;
};

class DiskIOException : public ::DiskIOException, public Linux::BaseLibClass {
public:
    static constexpr const char* KMSG = "/dev/kmsg";
    static constexpr const char* HUNG_TASK_FILE = "/proc/sys/kernel/hung_task_timeout_secs";

    DiskIOException() = default;
    const MethodTable& methods() const override { return ::DiskIOException::methods(); }

    void parseHungTaskFile() override;
    void parseLogContent(const std::string& content) override;
    std::shared_ptr<DiskLogSource> makeLogSource() override;

    static std::optional<std::string> checkLogFilePath();
    static void parseLogContent4SenseCode(const std::string& content);
    static void parseLogContent4Timeout(const std::string& content);
    static void parseLogContent4FWFailure(const std::string& content);
    static void parseLogContent4RespTimeout(const std::string& content);
    static void resetSenseMappingForTest();
};

}  // namespace Linux
