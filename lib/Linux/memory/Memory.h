#pragma once
// Linux layer of the memory model: modules from "dmidecode -t memory", soft
// offlining through /sys/devices/system/memory/soft_offline_page, and the
// kernel's verdict read from the kernel log (/dev/kmsg, from its end, with a
// read position of the agent's own) while requests are in progress.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/memory/Memory.h"

namespace Linux {

class Memory : public ::Memory, public Linux::BaseLibClass {
public:
    static constexpr const char* softOfflinePath = "/sys/devices/system/memory/soft_offline_page";
    static constexpr const char* kmsgPath = "/dev/kmsg";
    static constexpr const char* CAPTURE_FILE = "log/tmp_kmsg_log";
    static constexpr const char* CONFIG_FILE = "lib/Linux/config/MemoryIsolate.ini";
    static constexpr size_t readSize = 1048576;
    static constexpr double WRITER_WAIT = 5.0;
    static constexpr double RESULT_WAIT = 0.5;
    static constexpr double CAPTURE_PACE = 0.1;

    Memory() = default;
    const MethodTable& methods() const override { return ::Memory::methods(); }

    Json getAllInfo(const CallArgs& args) override;
    Json checkOSSupport() override;
    Json softOffLine(uint64_t address) override;

    // The installed modules' names of a "dmidecode -t memory" output.
    static std::vector<std::string> parseMemItems(const std::string& dmidecode);
    // The block of the module whose Locator is exactly `locator`.
    static std::optional<std::string> findModuleBlock(const std::string& dmidecode, const std::string& locator);
    // Fills the module fields from its block. Throws std::runtime_error for
    // a value that does not convert.
    void fillModule(const std::string& block);
    // The first run of digits as a whole number, or null.
    static Json filterDigitFromStr(const std::optional<std::string>& value);

    // (code, (code, text)): the configured verdict of the first kernel
    // message about the page, or (4, (4, "Failed to get isolate result.")).
    Json checkResult(uint64_t address);
    // Lines of kernel records as the capture file keeps them: "<prio>text".
    static std::string formatKmsg(const std::string& raw);

    // The module names of the last successful list read.
    static std::vector<std::string> memItemList();

    // Writes the page address into the soft-offline file (a host path):
    // true when it counts as written. Replaceable for tests (the stand-in of
    // the kernel's reaction); null restores the real writer.
    using PageWriter = std::function<bool(const std::string& hostPath, uint64_t address)>;
    static void setPageWriter(PageWriter writer);
    static bool writeSoftOfflinePage(const std::string& hostPath, uint64_t address);

    // Test seam: forgets the module list, the verdict table and the capture.
    static void resetForTest();

protected:
    void increaseReqCnt() override;

private:
    void getMemItems();
    Json getOneMemInfo(const std::string& name);
};

}  // namespace Linux
