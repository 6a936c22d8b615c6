/*
 * Implements a command-line tool that shows version details, drives the Olvu service and queries
 * drives or volumes. Each sub-command adds a descriptor with its arguments and handler to a shared
 * list; olvucliMain matches the words of the command line against that list, fills the argument
 * map and calls the chosen handler. Handlers answer with a two-element JSON array of exit code and
 * text, which olvucliMain prints and returns. The service handler picks its command from a host
 * type worked out once per process. The install root must be entered and the loggers set up before
 * that, because the detection itself may log.
 */
#include "tools/olvucli/OlvuCli.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "bin/LibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "tools/ToolSetup.h"

namespace {

NamedLogger& cli() { return Logger::getCliLogger(); }

const char* const PROG = "olvucli";

// The flag and its result live together in a function-local static, built on first use, so no
// static initialisation order matters.
struct OsTypeState {
    std::once_flag once;
    std::string osType;
};
OsTypeState& osState() {
    static OsTypeState s;
    return s;
}

// Index 0 is the exit code and index 1 the text; olvucliMain reads both by position.
Json pairOf(int code, const std::string& textOut) { return Json::array({code, textOut}); }

}  // namespace

// ---------------------------------------------------------------------------
// CommonFunc
// ---------------------------------------------------------------------------

std::string CommonFunc::workDir() {
    // Computed on the first call only, so later calls give the same path even after the working
    // directory has changed.
    static const std::string dir = CommonMethods::getProjectAbsolutePath();
    return dir;
}

// The first call fixes the type for the whole process. If the detection throws, the once-flag
// stays unset and the next call tries again.
void CommonFunc::getOSType() {
    std::call_once(osState().once, [] {
        // Only the Linux layer is built: an install root of the form
        // "/opt/*olvu" (or any other) is a Linux host, told apart by the
        // service script of the older service manager.
        const std::string root = workDir();
        // With flags 0 the star also matches slashes, so "/opt/a/olvu" fits the pattern. The
        // outcome only decides the debug line, not the host type.
        if (fnmatch("/opt/*olvu", root.c_str(), 0) != 0 && root != "/opt/olvu")
            LOG_DEBUG(cli(), "Install root " + root + " is not of the form /opt/*olvu; taken as a Linux host.");
        osState().osType =
            ::access(HostPath::get("/etc/init.d/Olvu").c_str(), F_OK) == 0 ? OS_TYPE_LINUX : OS_TYPE_LINUX_SYSTEMCTL;
    });
}

// Triggers the detection itself, so callers need no earlier getOSType call.
std::string CommonFunc::OS_TYPE() {
    getOSType();
    return osState().osType;
}

Json CommonFunc::execCmd(const std::vector<std::string>& argv) { return CommandManage::execCommand(argv); }

// ---------------------------------------------------------------------------
// version
// ---------------------------------------------------------------------------

void Version::addParser(SubCommands& sub) {
    // The empty argument list makes olvucliMain reject extra words after this sub-command, apart
    // from -h.
    sub.push_back(SubCommand{NAME, "show Olvu version information", {}, &Version::OlvuVersionHandle});
}

Json Version::OlvuVersionHandle(const CliArgs&) {
    registerOlvuClasses(LibAdapter::registry());
    LibAdapter::initResources();
    Json ret = LibAdapter::getResourceInfo("Olvu", "All");
    // A missing status falls back to null, which differs from 200 and so counts as a failure.
    if (!ret.is_object() || ret.value("status", Json()) != 200)
        return pairOf(CommonFunc::RET_INTERNAL_ERROR, "Failed to get Olvu application and driver information.");
    const Json msg = ret.value("message", Json());
    const Json fw = msg.is_object() ? msg.value("FirmwareVersion", Json()) : Json();
    // This also stops a message that is not an object: fw is null then, so the msg.value call
    // below, which would throw on a non-object, is not reached.
    if (!fw.is_string()) return pairOf(CommonFunc::RET_INTERNAL_ERROR, "Olvu application version is invalid.");
    // Padding the label to 30 columns lines up the colons: this label has 24 characters and gets 6
    // spaces, the driver label has 19 and gets 11.
    std::string out = text::format("%-30s: %s", "Olvu application version", fw.get<std::string>().c_str());
    const Json drivers = msg.value("DriverInfo", Json());
    if (!drivers.is_array() || drivers.empty())
        return pairOf(CommonFunc::RET_INTERNAL_ERROR, "Failed to get Olvu driver information.");
    // Only the first driver entry is reported. An empty list is an error above, but an entry
    // without a string version just prints a blank value.
    const Json first = drivers[0].is_object() ? drivers[0].value("DriverVersion", Json()) : Json();
    const std::string drv = first.is_string() ? first.get<std::string>() : "";
    out += "\n" + text::format("%-30s: %s", "Olvu driver version", drv.c_str());
    return pairOf(CommonFunc::RET_OK, out);
}

// ---------------------------------------------------------------------------
// service
// ---------------------------------------------------------------------------

std::vector<std::string> ServiceOp::operateCmd(const std::string& osType, const std::string& op) {
    // The two managers take their words in opposite order: "service Olvu start" against "systemctl
    // start Olvu".
    if (osType == CommonFunc::OS_TYPE_LINUX) return {"service", "Olvu", op};
    return {"systemctl", op, "Olvu"};
}

void ServiceOp::addParser(SubCommands& sub) {
    sub.push_back(SubCommand{NAME,
                             "service sub-command help",
                             {{"operate", {CMD_STATUS, CMD_START, CMD_STOP, CMD_RESTART}, true, "service operation"}},
                             &ServiceOp::serviceHandle});
}

// The argument is declared as required, so olvucliMain has stored a value from the listed choices
// before this runs; at() would throw otherwise.
Json ServiceOp::serviceHandle(const CliArgs& args) { return handleOlvu(args.values.at("operate")); }

Json ServiceOp::handleOlvu(const std::string& op) {
    // The replacement word is for messages only; the command itself still gets op.
    const std::string word = op == CMD_STATUS ? "query" : op;
    Json result;
    std::string message;
    try {
        const std::string osType = CommonFunc::OS_TYPE();
        // Without the service script, the service is a systemd unit; a host
        // whose init is not systemd (a container, a local run) has none.
        if (osType == CommonFunc::OS_TYPE_LINUX_SYSTEMCTL &&
            ::access(HostPath::get("/run/systemd/system").c_str(), F_OK) != 0) {
            message = text::format("Failed to %s Olvu service: it is not installed as a service on this host "
                                   "(systemd does not run here and there is no /etc/init.d/Olvu).",
                                   word.c_str());
            // This early return bypasses the log call at the end, so it logs here under the same
            // rule: changes to the service are logged, status queries are not.
            if (op != CMD_STATUS) LOG_INFO(cli(), message);
            return pairOf(CommonFunc::RET_SERVICE_ERROR, message);
        }
        Json ret = CommonFunc::execCmd(operateCmd(osType, op));
        // A result without an integer code is treated as a failed command.
        const int code = ret[0].is_number_integer() ? ret[0].get<int>() : CommonFunc::RET_SERVICE_ERROR;
        std::string output = ret[1].is_string() ? ret[1].get<std::string>() : "";
        // A non-zero code need not mean a broken call: systemctl status exits with 3 for a stopped
        // unit, which gets the failure wording here while its own output is still what the user
        // sees.
        message = code == 0 ? text::format("Olvu service %s successfully.", word.c_str())
                            : text::format("Failed to %s Olvu service.", word.c_str());
        // systemd without the unit: say so before the manager's own text.
        if (code != 0 && osType == CommonFunc::OS_TYPE_LINUX_SYSTEMCTL &&
            (text::contains(output, "Olvu.service could not be found") ||
             text::contains(output, "Unit Olvu.service not found"))) {
            message = text::format("Failed to %s Olvu service: it is not installed as a systemd unit (Olvu.service).",
                                   word.c_str());
            // Joined to the output because the line below prints the message alone only when the
            // output is empty.
            output = message + "\n" + output;
        }
        // The command's own text wins. A successful "systemctl start" normally prints nothing, so
        // the user then sees the success message.
        result = pairOf(code, output.empty() ? message : output);
    } catch (const std::exception& e) {
        message = text::format("Failed to %s Olvu service, %s.", word.c_str(), e.what());
        result = pairOf(CommonFunc::RET_SERVICE_ERROR, message);
    }
    if (op != CMD_STATUS) LOG_INFO(cli(), message);
    return result;
}

// ---------------------------------------------------------------------------
// disk query
// ---------------------------------------------------------------------------

void QueryDiskOp::addParser(SubCommands& sub) {
    // Words are assigned by position, so the optional id has to stay behind the required kind.
    sub.push_back(SubCommand{NAME,
                             "query the agent's drives, NVMe drives or volumes",
                             {{"kind", {"drives", "nvme", "volumes"}, true, "what to list"},
                              {"id", {}, false, "one item instead of the list"}},
                             &QueryDiskOp::queryDiskHandle});
}

Json QueryDiskOp::queryDiskHandle(const CliArgs& args) {
    // The keys must match the choices in addParser: a kind added only there would pass the parser
    // and make at() throw.
    static const std::map<std::string, std::string> models{{"drives", "Drives"}, {"nvme", "NVME"}, {"volumes", "Volumes"}};
    // Must come before the request is sent, as it sets up the socket client or the reduced-port
    // route.
    toolsetup::connectToAgent();
    SocketModel rq;
    rq.method = "olvucli";
    rq.modelName = models.at(args.values.at("kind"));
    rq.requestType = "GET";
    auto id = args.values.find("id");
    // Without an id the whole list is requested; "drives 3" sends needList false and item1 "3".
    rq.needList = id == args.values.end();
    if (id != args.values.end()) rq.item1 = id->second;
    Json answer = LibRESTfulAdapter::sendAndParseResult(rq);
    // An answer with no status gives code 3, kept apart from an agent that answered with an error.
    if (!answer.is_object() || !answer.contains("status"))
        return pairOf(3, "Invalid response from socket server, try again later.");
    if (answer["status"] == 200) return pairOf(CommonFunc::RET_OK, text::jsonDumps(answer.value("message", Json())));
    return pairOf(CommonFunc::RET_SERVICE_ERROR, "Failed, " + text::pyStr(answer.value("message", Json())));
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

namespace {

std::string choicesText(const SubCommands& subs) {
    std::vector<std::string> names;
    for (const auto& s : subs) names.push_back(s.name);
    return "{" + text::join(names, ",") + "}";
}

std::string usage(const SubCommands& subs) { return std::string("usage: ") + PROG + " [-h] " + choicesText(subs) + " ..."; }

// Choices stand in for the argument name and optional arguments get brackets, so the disk query
// ends in "{drives,nvme,volumes} [id]".
std::string subUsage(const SubCommand& s) {
    std::string u = std::string("usage: ") + PROG + " " + s.name + " [-h]";
    for (const auto& a : s.args) {
        std::string shown = a.choices.empty() ? a.name : "{" + text::join(a.choices, ",") + "}";
        u += " " + (a.required ? shown : "[" + shown + "]");
    }
    return u;
}

int parseError(const std::string& usageLine, const std::string& message) {
    std::fprintf(stderr, "%s\n%s: error: %s\n", usageLine.c_str(), PROG, message.c_str());
    return 2;
}

std::string quotedList(const std::vector<std::string>& v) {
    std::vector<std::string> q;
    for (const auto& s : v) q.push_back("'" + s + "'");
    return text::join(q, ", ");
}

}  // namespace

int olvucliMain(int argc, char** argv) {
    HostPath::setRootFromEnvironment();
    // Enters the root first, since the logging path is relative to it.
    toolsetup::enterInstallRoot(CommonFunc::workDir(), "./config/logging_cli.cfg");
    CommonFunc::getOSType();

    SubCommands subs;
    Version::addParser(subs);
    ServiceOp::addParser(subs);
    QueryDiskOp::addParser(subs);

    std::vector<std::string> words(argv + 1, argv + argc);
    // Without a sub-command the usage is printed, as for -h.
    if (words.empty() || words[0] == "-h" || words[0] == "--help") {
        std::printf("%s\n\npositional arguments:\n  %s\n                        sub-command help\n", usage(subs).c_str(),
                    choicesText(subs).c_str());
        for (const auto& s : subs) std::printf("    %-20s%s\n", s.name.c_str(), s.help.c_str());
        std::printf("\noptions:\n  -h, --help            show this help message and exit\n");
        return 0;
    }
    // Points into subs, so the list must not grow from here on.
    const SubCommand* sub = nullptr;
    for (const auto& s : subs)
        if (s.name == words[0]) sub = &s;
    if (!sub) {
        if (!words[0].empty() && words[0][0] == '-')
            return parseError(usage(subs), "unrecognized arguments: " + words[0]);
        std::vector<std::string> names;
        for (const auto& s : subs) names.push_back(s.name);
        return parseError(usage(subs), "argument command: invalid choice: '" + words[0] + "' (choose from " +
                                           quotedList(names) + ")");
    }
    CliArgs args{sub->name, {}};
    // Index of the first unread word; word 0 is the sub-command.
    size_t next = 1;
    for (const auto& a : sub->args) {
        // Checked before the required test, so help works with arguments still missing.
        if (next < words.size() && words[next] == "-h") break;
        if (next >= words.size()) {
            if (a.required) return parseError(subUsage(*sub), "the following arguments are required: " + a.name);
            // An omitted optional argument gets no map entry at all, which is how queryDiskHandle
            // recognises it.
            continue;
        }
        const std::string& v = words[next++];
        if (!a.choices.empty()) {
            bool known = false;
            for (const auto& c : a.choices) known = known || c == v;
            if (!known)
                return parseError(subUsage(*sub), "argument " + a.name + ": invalid choice: '" + v + "' (choose from " +
                                                      quotedList(a.choices) + ")");
        }
        args.values[a.name] = v;
    }
    // Reached both by the break above and when -h follows a full set of arguments.
    if (next < words.size() && words[next] == "-h") {
        std::printf("%s\n\n%s\n", subUsage(*sub).c_str(), sub->help.c_str());
        for (const auto& a : sub->args) std::printf("  %-22s%s\n", a.name.c_str(), a.help.c_str());
        return 0;
    }
    if (next < words.size()) {
        std::vector<std::string> rest(words.begin() + static_cast<long>(next), words.end());
        return parseError(usage(subs), "unrecognized arguments: " + text::join(rest, " "));
    }
    Json result = sub->handler(args);
    // A null result means there is nothing to print and counts as success.
    if (result.is_null()) return 0;
    std::printf("%s\n", text::pyStr(result[1]).c_str());
    std::fflush(stdout);
    return result[0].is_number_integer() ? result[0].get<int>() : CommonFunc::RET_INTERNAL_ERROR;
}
