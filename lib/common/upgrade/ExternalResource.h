#pragma once
// The component information scripts of installed software components and
// their list "ExternalResource.ini", both in "config/exresource" below the
// install root.
//
// A component is named after its package's description with every blank
// made "_"; its script is "<name>.sh" (mode 0540). The list file is one JSON
// object on one line whose "Software" member lists the component names in the
// order of their first installation ("Firmware" is read the same way and
// never written here). The list is read once per process and kept; every
// change is written back whole under one lock.
//
// Names reach file names and commands, so they are checked against a strict
// grammar when a script is installed, when a request names one and when a
// name is read back from the list. Files are created beside a descriptor of
// the script directory (O_NOFOLLOW) and renamed into place.
//
// The scripts are run without a shell, as argument lists, and waited for
// without a time-out:
//   <script> show_info                          -> 0 installed, 127 not
//                                                  installed, 2 removed
//   <script> collect_log <directory> [<param>]  -> 0 collected, 100 no space,
//                                                  101 not supported
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class ExternalResource {
public:
    static constexpr const char* SCRIPT_DIR = "config/exresource";
    static constexpr const char* LIST_FILE = "ExternalResource.ini";
    static constexpr const char* SOFTWARE = "Software";
    static constexpr const char* FIRMWARE = "Firmware";
    static constexpr const char* SHOW_INFO = "show_info";
    static constexpr const char* COLLECT_LOG = "collect_log";
    static constexpr mode_t SCRIPT_MODE = 0540;
    static constexpr mode_t LIST_MODE = 0640;
    static constexpr mode_t DIR_MODE = 0750;

    // Exit codes of the scripts.
    static constexpr int SHOW_NOT_INSTALLED = 127;
    static constexpr int SHOW_REMOVED = 2;
    static constexpr int COLLECT_NO_SPACE = 100;
    static constexpr int COLLECT_NOT_SUPPORTED = 101;

    // ---- names and paths ----
    // `^[A-Za-z0-9][A-Za-z0-9._-]*$`.
    static bool isValidName(const std::string& name);
    // The component name of a package's component: blanks become "_".
    static std::string componentName(const std::string& outterName);
    static std::string scriptDir();
    static std::string listPath();
    // "<scriptDir>/<name>.sh"; the name is not checked here.
    static std::string scriptPath(const std::string& name);
    // True when a valid name has a script file (not a link) in the directory.
    static bool hasScript(const std::string& name);

    // ---- the list ----
    // The list object, loaded on first use; nothing when the file does not
    // exist. Throws std::runtime_error when the file is not valid JSON.
    static std::optional<Json> getExternalCfg();
    // Replaces the kept object and writes the file (0640). Throws on failure.
    static void setExternalCfg(const Json& cfg);
    // The valid names of a list ("Software" or "Firmware"), in file order;
    // invalid entries are logged and left out.
    static std::vector<std::string> listNames(const std::string& key = SOFTWARE);

    // ---- install and removal ----
    // Installs "<component>.sh" from the package's top directory and lists the
    // component: [200, text], [404, text] when the package has no such
    // script, [400, text] for an invalid name or a failed write.
    static Json installScript(const std::string& packageDir, const std::string& outterName);
    // Deletes the script and removes the name from "Software" (written back).
    static void removeComponent(const std::string& name);

    // ---- runs ----
    struct ShowInfo {
        // [200, "getVersionByCmd return OK."], [404, text] or [500, text].
        Json result;
        Json Name;
        Json Description;
        Json Version;
        Json Status;
    };
    // "show_info" of a listed component; exit code 2 removes the component.
    static ShowInfo showInfo(const std::string& name);
    // The argument list of "collect_log" (script path first).
    static std::vector<std::string> collectLogCommand(const std::string& name, const std::string& outDir,
                                                      const std::optional<std::string>& parameter);

    // An argument list as it is printed in messages: ['/x/a.sh', 'show_info'].
    static std::string printCommand(const std::vector<std::string>& argv);

    // Test seam: forgets the kept list.
    static void resetForTest();

private:
    static std::mutex& mutex();
};
