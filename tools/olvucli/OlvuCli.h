#pragma once
// olvucli: control of the agent's system service "Olvu", the agent's
// versions, and a disk query over the local socket.
//
//   olvucli version
//   olvucli service {status,start,stop,restart}
//   olvucli disk {drives,nvme,volumes} [id]
//
// A handler answers nothing (exit 0, no output) or a pair [exit code, text]
// (the text printed on standard output with a line end).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class CommonFunc {
public:
    static constexpr const char* OS_TYPE_LINUX = "Linux";
    static constexpr const char* OS_TYPE_LINUX_SYSTEMCTL = "LinuxSystemctl";
    static constexpr int RET_OK = 0;
    static constexpr int RET_SERVICE_ERROR = 1;
    static constexpr int RET_INTERNAL_ERROR = 127;

    // The install root, taken once.
    static std::string workDir();
    // Decides the host type once ("Linux" with "/etc/init.d/Olvu", else
    // "LinuxSystemctl").
    static void getOSType();
    static std::string OS_TYPE();
    // [exit code, output] of an argument list.
    static Json execCmd(const std::vector<std::string>& argv);
};

// The parsed command line: the sub-command and its arguments by name.
struct CliArgs {
    std::string command;
    std::map<std::string, std::string> values;
};
using CliHandler = std::function<Json(const CliArgs&)>;

// One sub-command of the parser.
struct SubCommand {
    std::string name;
    std::string help;
    // Positional arguments in order: name, choices (empty: any text), required.
    struct Arg {
        std::string name;
        std::vector<std::string> choices;
        bool required = true;
        std::string help;
    };
    std::vector<Arg> args;
    CliHandler handler;
};
using SubCommands = std::vector<SubCommand>;

class Version {
public:
    static constexpr const char* NAME = "version";
    static void addParser(SubCommands& sub);
    static Json OlvuVersionHandle(const CliArgs& args);
};

class ServiceOp {
public:
    static constexpr const char* NAME = "service";
    static constexpr const char* CMD_STATUS = "status";
    static constexpr const char* CMD_START = "start";
    static constexpr const char* CMD_STOP = "stop";
    static constexpr const char* CMD_RESTART = "restart";
    // The service manager's argument list for a host type and operation.
    static std::vector<std::string> operateCmd(const std::string& osType, const std::string& op);
    static void addParser(SubCommands& sub);
    static Json serviceHandle(const CliArgs& args);
    static Json handleOlvu(const std::string& op);
};

class QueryDiskOp {
public:
    static constexpr const char* NAME = "disk";
    static void addParser(SubCommands& sub);
    // GET of Drives, NVME or Volumes over the local socket (the list, or
    // one item): the answer's message as JSON text, exit 0; a refusal
    // "Failed, <message>", exit 1; no usable answer, exit 3.
    static Json queryDiskHandle(const CliArgs& args);
};

// Runs the tool: parses argv and calls the handler; the exit code.
int olvucliMain(int argc, char** argv);
