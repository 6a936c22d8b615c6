#pragma once
// Model "EthtoolLog": keeps, for every physical Ethernet port, a snapshot of
// the outputs of ten ethtool queries in "ethtool_log" of the log directory,
// and logs every output that changed since the last pass. It answers no
// resource data of its own. Timer key "Period" runs one pass per port id.
//
// Snapshot file (named by the port id): ten sections in the order of the
// queries, each a line of 80 "-", the title ("ethtool [option] <name>:"),
// the trimmed output and a newline.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

namespace Linux {

class EthtoolLog : public ::BaseLibClass {
public:
    static constexpr const char* ethtoolLogDir = "ethtool_log";
    static constexpr unsigned FILE_RIGHT = 0640;
    // Directories get owner, group read and traverse (a directory of mode
    // 0640 cannot be entered).
    static constexpr unsigned DIR_RIGHT = 0750;
    static constexpr const char* PHYSICAL = "Physical";
    static constexpr size_t QUERY_COUNT = 10;
    static const std::array<const char*, QUERY_COUNT>& ethtoolCmdList();
    static std::string separator();

    EthtoolLog();
    const MethodTable& methods() const override;
    // One pass for one port id; returns nothing in every case.
    Json getPeriodInfo(const CallArgs& args);

    // The ten previous results of a snapshot text (all empty when the text
    // is absent or its sections cannot be recognised).
    static std::array<std::string, QUERY_COUNT> previousResults(const std::optional<std::string>& old);
    // "ethtool", the option and the name joined by single spaces.
    static std::string commandText(const std::string& option, const std::string& name);
    // One section of a snapshot.
    static std::string section(const std::string& command, const std::string& result);
    // Lines of `a` that `b` lacks, joined by ", " and trimmed.
    static std::string linesOnlyIn(const std::string& a, const std::string& b);
    // The snapshot directory (inside the log directory).
    static std::string logDir();

    // Test seam: the next pass is a process's first again, and the tool is
    // checked again.
    static void resetForTest();

private:
    static bool checkTool();
    static void prepareDirOnce();
    static void ensureDir();
};

}  // namespace Linux

class ClassRegistry;
// Registers "lib.Linux.nic.EthtoolLog.EthtoolLog".
void registerEthtoolLogClasses(ClassRegistry& registry);
