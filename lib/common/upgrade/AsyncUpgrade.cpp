/*
 * Accepts asynchronous upgrade requests and, for software packages, works through the package's
 * manifest. A request passes the test of the simple-update slot and the task limit, then binding
 * and three checks; checkUpgTask comes last because it creates the task, which upgradeProc then
 * starts. Name changes along this path: a comma-separated string in the request, a list after
 * checkAsyncParams, reserved in the shared task dictionary by checkUpgTask and matched against the
 * manifest by checkXmlInfo. The task limit is shared by the whole process and read from the
 * configuration when first needed.
 */
#include "lib/common/upgrade/AsyncUpgrade.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/XmlFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace fs = std::filesystem;

namespace {


// The limit of counted asynchronous tasks; 0 until read.
std::atomic<int> g_maxUpgTaskNum{0};

// Uses lstat, so a symbolic link does not count as a regular file even when it points to one. A
// missing path gives false.
bool asyncIsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Anything but an array, null included, holds no names. checkUpgTask relies on this while no
// software task has been recorded yet.
bool listHas(const Json& list, const std::string& name) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v == name; });
}

}  // namespace

// checkXmlInfo reads these from each Package node. It acts on OutterName, FileType, SupportModel,
// UpgradeScript and MaxUpgradeTime; the other values just go into its log line.
const std::vector<std::string>& AsyncUpgrade::xmlKeyList() {
    static const std::vector<std::string> keys{"OutterName",    "Version",        "FileType",
                                               "Module",        "Vendor",         "UpgradeScript",
                                               "MaxUpgradeTime", "ActiveMode",    "SupportModel"};
    return keys;
}

// Both lists are inherited members, so they are assigned in the body rather than in an initializer
// list. checkUpgTask has one branch for each of the four types; a type added here needs a branch
// there too, or it is refused as not supported.
AsyncUpgrade::AsyncUpgrade() {
    upgSupportType = {UpgradeStatus::UPGRADE_TYPE_Olvu, UpgradeStatus::UPGRADE_TYPE_DRIVER,
                      UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL, UpgradeStatus::UPGRADE_TYPE_SOFTWARE};
    upgActiveType = {Command::m_OSRestart, Command::m_ServerRestart, Command::m_OlvuImmediately,
                     Command::m_WarmReboot, Command::m_ColdReboot};
}

const MethodTable& AsyncUpgrade::methods() const {
    static const MethodTable table = MethodTable().request("postRequest", &AsyncUpgrade::postRequest, 0, 1);
    return table;
}

// The worker has to be of this class, so that a virtual call such as checkXmlInfo reaches the
// version below.
std::shared_ptr<::Upgrade> AsyncUpgrade::newWorker() const { return std::make_shared<AsyncUpgrade>(); }

int AsyncUpgrade::maxUpgTaskNum() { return g_maxUpgTaskNum.load(); }

void AsyncUpgrade::resetMaxNumForTest() { g_maxUpgTaskNum = 0; }

// ---------------------------------------------------------------------------
// Acceptance
// ---------------------------------------------------------------------------

Json AsyncUpgrade::postRequest(const CallArgs& args) {
    // Held until the request is answered. Without it, two requests that both count 9 tasks under a
    // limit of 10 could both pass and make 11.
    std::lock_guard<std::mutex> lk(upgMutex());
    // A slot without a status counts as done.
    const std::string state = UpgradeStatus::getStatus(0).value_or(UpgradeStatus::s_done);
    if (state != UpgradeStatus::s_done)
        return pair(400, text::format("SimpleUpdate task is running. The status is %s.", state.c_str()));
    // Zero stands for "not read yet". A configured 0 is therefore read again on the next request,
    // and it refuses them all, since 0 >= 0.
    if (maxUpgTaskNum() == 0) getUpgMaxNum();
    const int running = getUpgTaskNum();
    // With a limit of 10, the request that finds 9 tasks running goes on and the one that finds 10
    // is refused.
    if (running >= maxUpgTaskNum())
        return pair(400, text::format("The number of upgrade tasks is up to %d.", running));
    // Binding comes before the checks because they read the request's values as attributes of this
    // object. Null means the body was accepted.
    Json r = bindRequest(args.data, requestKeys());
    if (!r.is_null()) return r;
    if (args.size() > 0) LOG_DEBUG(log(), "upgrade item2:" + text::pyStr(args.item(0)) + ".");
    r = checkUpgradeParams();
    if (r[0] == 200) r = checkAsyncParams();
    // Must stay the last check: it creates and counts the task, so a refusal by the earlier ones
    // leaves nothing to undo.
    if (r[0] == 200) r = checkUpgTask();
    if (r[0] != 200) {
        forgetCredentials();
        return r;
    }
    try {
        r = upgradeProc();
    } catch (...) {
        // The task was created and counted: give it back before the engine answers.
        clearAcceptedTask();
        forgetCredentials();
        throw;
    }
    forgetCredentials();  // the worker holds its own copy
    return r;
}

// Checks the fields special to asynchronous requests and, for software, replaces the Name string
// by a list. That makes it a one-time step for a software request: on a second call Name is no
// longer a string and would be refused.
Json AsyncUpgrade::checkAsyncParams() {
    if (field("ImageType") == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        const Json name = attrOr("Name");
        if (!name.is_string() || name.get<std::string>().empty())
            return pair(400, text::format("Name:%s is invalid. Type of Name must be string and Name can not be "
                                          "empty during software upgrade.",
                                          text::pyStr(name).c_str()));
        Json names = Json::array();
        // "a,b" becomes ["a", "b"]; the names are compared one by one from here on.
        for (const auto& n : text::split(name.get<std::string>(), ",")) names.push_back(n);
        LOG_INFO(log(), text::format("Software name list:%s.", text::pyRepr(names).c_str()));
        for (const auto& n : names)
            if (!checkFormat(n.get<std::string>()))
                return pair(400,
                            text::format("Checking the format of name[%s] failed.", n.get<std::string>().c_str()));
        // Stored after the whole list has passed, so a refused name leaves the original string in
        // place.
        setAttr("Name", names);
    }
    const Json via = attrOr("DownloadViaVemo");
    // For the CDROM protocol DownloadViaVemo may be missing or of another type; for the others it
    // must be a boolean.
    if (field("TransferProtocol") != TransferPortocol::t_CDROM && !via.is_boolean())
        return pair(400, text::format("Type of DownloadViaVemo is %s, not bool.", via.type_name()));
    const Json allowStop = attrOr("AllowStop");
    if (!allowStop.is_boolean())
        return pair(400, text::format("Type of AllowStop is %s, not bool.", allowStop.type_name()));
    return pair(200, "checkAsyncParams return OK.");
}

// Decides by package type whether the request may run beside the tasks already there, and creates
// the task with applyForTask when it may. It relies on the caller holding the engine's lock, since
// the counters are read first and raised later.
Json AsyncUpgrade::checkUpgTask() {
    // A running Olvu upgrade blocks every type. The Olvu branch below is the counterpart: it
    // starts when no other task is counted.
    if (isOlvuUpgrading()) return pair(400, "Olvu is upgrading. Please try it later.");
    const std::string type = field("ImageType");
    Json r;
    if (type == UpgradeStatus::UPGRADE_TYPE_Olvu) {
        const int running = getUpgTaskNum();
        if (running > 0)
            return pair(400, text::format("%d upgrade tasks are running. Please try it later.", running));
        r = applyForTask(type);
    } else if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        if (getDrvTaskNum() > 0) return pair(400, "Driver is upgrading. Please try it later.");
        r = applyForTask(type);
    } else if (type == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) {
        if (getFpgaTaskNum() > 0) return pair(400, "FPGA is upgrading. Please try it later.");
        r = applyForTask(type);
    } else if (type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        const Json requested = attrOr("Name");
        // Covers the search, the creation of the task and the recording of its names as one step.
        // applyForTask runs with this mutex held, so it must not lock it again.
        std::lock_guard<std::mutex> lk(taskCollLock());
        // A reference into the shared dictionary, so the push_back below changes the stored list.
        // The first access creates the entry as null, which listHas treats as empty and push_back
        // turns into an array.
        Json& running = upgTaskCollDict()[UpgradeStatus::UPGRADE_TYPE_SOFTWARE]["Name"];
        // One name in common refuses the whole request: with "a" running, a request for "a" and
        // "b" starts neither.
        for (const auto& n : requested)
            if (listHas(running, n.get<std::string>()))
                return pair(400, text::format("%s are upgrading. Can not upgrade %s again. Please try it later.",
                                              text::pyRepr(running).c_str(), text::pyRepr(requested).c_str()));
        r = applyForTask(type);
        // Names are recorded once the task exists; a refusal by applyForTask must not leave them
        // blocked.
        if (r[0] == 200)
            for (const auto& n : requested) running.push_back(n);
    } else {
        return pair(400, "ImageType is not supported.");
    }
    if (r[0] != 200) return r;
    return pair(200, "OK");
}

void AsyncUpgrade::clearAcceptedTask() {
    // Without a task nothing was accepted, and there is no status entry to set back to done.
    if (!task) return;
    clearUpgData();
    UpgradeStatus::setStatus(UpgradeStatus::s_done, taskId(), task.get());
}

// ---------------------------------------------------------------------------
// The limit
// ---------------------------------------------------------------------------

Json AsyncUpgrade::askAsyncMaxNum() {
    try {
        std::optional<Json> cfg = JsonFile::load(CommonMethods::joinRoot(UPGRADE_RESOURCE_FILE));
        if (!cfg) return pair(400, "Please init cfg first.");
        if (!cfg->is_object() || !cfg->contains("AsyncMaxNum"))
            return pair(400, "UpgradeResource.ini has not configed AsyncMaxNum.");
        const Json& n = (*cfg)["AsyncMaxNum"];
        // The type has to be a JSON integer: 10 is accepted, 10.0 and "10" are not.
        if (!n.is_number_integer()) return pair(400, "AsyncMaxNum is not integer.");
        return pair(200, n);
    } catch (const std::exception& e) {
        return pair(500, e.what());
    }
}

// Fetches the limit and stores it for the process. A failed read is logged and not passed on: the
// default is stored instead, and as it is not 0, later requests do not try the file again.
int AsyncUpgrade::getUpgMaxNum() {
    const Json ans = askAsyncMaxNum();
    int limit = DEFAULT_MAX_NUM;
    if (ans[0] != 200) {
        LOG_ERROR(log(), text::format("Get the maximum number of parallel tasks failed:%s, set it to 10.",
                                      text::pyStr(ans).c_str()));
    } else if (ans[1].is_number_integer()) {
        // Clamped before the cast so that the value fits an int: 5000000 becomes 1000000 and -5
        // becomes -1. A limit of -1 refuses every request, because even 0 running tasks reach it.
        limit = static_cast<int>(std::clamp<long long>(ans[1].get<long long>(), -1, 1000000));
    }
    LOG_INFO(log(), text::format("Set the maximum number of parallel tasks to %d.", limit));
    g_maxUpgTaskNum = limit;
    return limit;
}

// ---------------------------------------------------------------------------
// Software manifest
// ---------------------------------------------------------------------------

Json AsyncUpgrade::checkXmlInfo() {
    // Standard exceptions from the steps below, including those of preSoftwareUpgrade, are turned
    // into a 400 pair at the end.
    try {
        std::string xmlPath = (fs::path(upgradePath) / VERSION_XML).string();
        std::error_code ec;
        // software.xml is tried when version.xml is missing, not when version.xml is faulty. The
        // error_code form of exists reports failure as false instead of throwing.
        if (!fs::exists(xmlPath, ec)) xmlPath = (fs::path(upgradePath) / SOFTWARE_XML).string();
        if (!fs::exists(xmlPath, ec)) {
            LOG_ERROR(log(), "version or software xml not exist.");
            return pair(400, "version or software xml not exist.");
        }
        const std::vector<XmlNode> packages = XmlFile::getRootList(xmlPath, "Package");
        if (packages.empty()) return pair(400, "Package node is not exist.");
        packageNum = static_cast<int>(packages.size());
        // Emptied first so that a repeated call does not list scripts twice. On success the list
        // holds one script per Package node, in manifest order, and its length equals packageNum.
        installFileList.clear();
        const std::string type = field("ImageType");
        const Json names = attrOr("Name");
        const Json given = attrOr("TimeOut", 0);
        if (!given.is_number_integer())
            throw std::runtime_error(text::format("TimeOut %s is not a whole number", text::pyRepr(given).c_str()));
        long long timeOut = given.get<long long>();
        for (size_t i = 0; i < packages.size(); ++i) {
            Json info = Json::object();
            for (const auto& key : xmlKeyList()) info[key] = XmlFile::getNodeValueByName(packages[i], key);
            LOG_INFO(log(), text::format("Get [%d]th info from %s:%s", static_cast<int>(i), xmlPath.c_str(),
                                         text::pyStr(info).c_str()));
            const std::string fileType = info["FileType"].get<std::string>();
            // A single component of another type refuses the whole package.
            if (fileType != type)
                return pair(400, text::format("File type:%s not match %s.", fileType.c_str(), type.c_str()));
            Json models = Json::array();
            // SupportModel is a list separated by semicolons, and osType must equal one entry
            // exactly; part of an entry is not enough.
            for (const auto& m : text::split(info["SupportModel"].get<std::string>(), ";")) models.push_back(m);
            if (!listHas(models, osType))
                return pair(400, text::format("%s not in support OS list: %s.", osType.c_str(),
                                              text::pyRepr(models).c_str()));
            const std::string outterName = info["OutterName"].get<std::string>();
            // Each component in the package must have been requested. The reverse is not tested
            // here: a requested name without a Package node causes no refusal.
            if (!listHas(names, outterName))
                return pair(400, text::format("OutterName:%s not in %s", outterName.c_str(),
                                              text::pyRepr(names).c_str()));
            // The script is a file of the package: relative to its top
            // directory, without "..", reached through no link. An absolute
            // name is not joined to the package (it names that path itself)
            // and is refused, even one that points into the package.
            const std::string given = info["UpgradeScript"].get<std::string>();
            const bool absolute = !given.empty() && given[0] == '/';
            const std::string script = absolute ? given : upgradePath + "/" + given;
            if (absolute || !installerInside(upgradePath, script))
                return pair(400, text::format("Upgrade script:%s not exist.", script.c_str()));
            installFileList.push_back(script);
            // Comes after the checks of type, system, name and upgrade script, because it writes
            // outside the package directory.
            preSoftwareUpgrade(outterName);
            const std::string maxTime = info["MaxUpgradeTime"].get<std::string>();
            std::optional<long long> seconds = text::parseInt(maxTime);
            if (!seconds)
                throw std::runtime_error(
                    text::format("MaxUpgradeTime %s is not a whole number", text::pyRepr(Json(maxTime)).c_str()));
            // The component times are added to the requested one: a TimeOut of 100 with components
            // of 300 and 600 gives 1000.
            timeOut += *seconds;
        }
        // Set after the last component, so a refused manifest leaves TimeOut as it was.
        setAttr("TimeOut", timeOut);
        return pair(200, "Parse XML file successfully.");
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to parse XML file: %s.", e.what()));
        return pair(400, text::format("Failed to parse XML file: %s.", e.what()));
    }
}

void AsyncUpgrade::preSoftwareUpgrade(const std::string& name) {
    // The script is looked up under the component name, in which blanks are underscores: "Fan
    // Tool" needs Fan_Tool.sh at the top of the package.
    const std::string scriptName = ExternalResource::componentName(name) + ".sh";
    const std::string source = (fs::path(upgradePath) / scriptName).string();
    // The information script is optional, so its absence is logged and is no error.
    if (!asyncIsRegularFile(source)) {
        LOG_INFO_NOSYSLOG(log(), text::format("%s has not script %s.", text::pyRepr(Json(upgradePath)).c_str(),
                                              text::pyRepr(Json(scriptName)).c_str()));
        return;
    }
    // A stored list without its "Software" member is not ours to repair.
    std::optional<Json> cfg = ExternalResource::getExternalCfg();
    // This test has to precede installScript, which would replace a malformed list by an empty one
    // and store it. A list that does not exist yet passes and is created there.
    if (cfg && !(cfg->is_object() && cfg->contains(ExternalResource::SOFTWARE) &&
                 (*cfg)[ExternalResource::SOFTWARE].is_array()))
        throw std::runtime_error(text::format("%s has no %s list", ExternalResource::LIST_FILE,
                                              ExternalResource::SOFTWARE));
    Json r = ExternalResource::installScript(upgradePath, name);
    // Anything but OK is thrown, NOT_EXIST included, as the script was present a moment ago.
    // checkXmlInfo answers it with 400.
    if (r[0] != CommonMethods::OK) throw std::runtime_error(r[1].get<std::string>());
    const std::string target = ExternalResource::scriptDir() + "/" + scriptName;
    LOG_INFO_NOSYSLOG(log(), text::format("Copy %s to %s successfully.", text::pyRepr(Json(source)).c_str(),
                                          text::pyRepr(Json(target)).c_str()));
}
