/*
 * Answers read requests about installed software and firmware, and about the progress of update
 * tasks. The configuration is loaded once into a process-wide copy behind a mutex; each request
 * then narrows that copy to the section named by type_, and only after that can ids be listed or
 * resolved. Device data comes from LibAdapter and component data from ExternalResource. Configured
 * rules copy the wanted members into the attributes of the object, so an answer of null means that
 * the result, if there is one, is found there. StatusInquiry works apart from this and reads the
 * task records through UpgradeStatus.
 */
#include "lib/common/upgrade/UpgradeResource.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "bin/LibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {

// The loaded "UpgradeResource.ini" (none while the file is missing).
std::mutex g_resourceMutex;
// Filled by initCfg and emptied again only by resetForTest. While it is empty, each initCfg call
// tries to load the file once more.
std::optional<Json> g_upgradeCfg;

// Hands out a copy so that callers can walk the JSON without holding the lock, and a reset in
// between cannot invalidate what they read.
std::optional<Json> upgradeCfgCopy() {
    std::lock_guard<std::mutex> lk(g_resourceMutex);
    return g_upgradeCfg;
}


// The model names that read a member with a different name in the firmware
// inventory.
std::string firmwareName(const std::string& model) { return model == "Nic" ? "NIC" : model; }

// Truth value of a field: null, false, 0, "" and empty containers are unset.
bool isSet(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Part of an id before its first underscore: "Nic_1_2" gives "Nic". Without an underscore, find
// returns npos and the whole id comes back.
std::string rootOf(const std::string& id) { return id.substr(0, id.find('_')); }

}  // namespace

// ---------------------------------------------------------------------------
// UpgradeResource
// ---------------------------------------------------------------------------

UpgradeResource::UpgradeResource(std::string type) : type_(std::move(type)) {
    // Every field starts as null, so one that no rule or query fills later is present and null
    // rather than absent.
    for (const char* f : {"Name", "Version", "Description", "SoftwareId", "Status"}) setAttr(f, Json(nullptr));
    setAttr("asyncMaxNum", Json(nullptr));
    setAttr("resourceList", Json::array());
}

const MethodTable& UpgradeResource::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &UpgradeResource::getAllInfo, 0, 1);
    return t;
}

void UpgradeResource::initCfg(const std::string& relPath) {
    {
        std::lock_guard<std::mutex> lk(g_resourceMutex);
        // The test and the load share one lock, so two first requests cannot both read the file.
        // Once loaded, later edits of the file are not seen by this process.
        if (!g_upgradeCfg) {
            // Throws for a file that is not JSON: nothing is kept, the next
            // request reads it again.
            g_upgradeCfg = JsonFile::load(CommonMethods::joinRoot(relPath));
        }
    }
    // The component list, read once per process (none without the file).
    ExternalResource::getExternalCfg();
}

// Rebuilds the section's rules, classes and component names, on which setID, getItems and
// replaceValue depend. A missing configuration or section is no error and leaves everything empty;
// a malformed section throws after the old values were cleared. resourceList holds the class names
// first, then the components.
void UpgradeResource::parseCfg() {
    rules_ = Json::object();
    classes_ = Json::object();
    external_.clear();
    std::optional<Json> cfg = upgradeCfgCopy();
    Json list = Json::array();
    if (cfg && cfg->is_object() && cfg->contains(type_)) {
        const Json& section = (*cfg)[type_];
        if (!section.is_object() || !section.contains("rules") || !section.contains("classes"))
            throw std::runtime_error(text::format("Section %s of UpgradeResource.ini needs 'rules' and 'classes'.",
                                                  type_.c_str()));
        if (!section["rules"].is_object() || !section["classes"].is_object())
            throw std::runtime_error(text::format("'rules' and 'classes' of section %s of UpgradeResource.ini "
                                                  "must be objects.",
                                                  type_.c_str()));
        rules_ = section["rules"];
        classes_ = section["classes"];
        external_ = ExternalResource::listNames(type_);
        for (auto it = classes_.begin(); it != classes_.end(); ++it) list.push_back(it.key());
        for (const auto& name : external_) list.push_back(name);
    }
    setAttr("resourceList", list);
}

Json UpgradeResource::getAsyncMaxNum() {
    std::optional<Json> cfg = upgradeCfgCopy();
    if (!cfg) return pair(CommonMethods::ERROR, "Please init cfg first.");
    if (!cfg->is_object() || !cfg->contains(ASYNC_MAX_NUM))
        return pair(CommonMethods::ERROR, "UpgradeResource.ini has not configed AsyncMaxNum.");
    const Json& n = (*cfg)[ASYNC_MAX_NUM];
    // Only a JSON integer passes: 5 is accepted, while "5" and 5.0 are refused.
    if (!n.is_number_integer()) return pair(CommonMethods::ERROR, "AsyncMaxNum is not integer.");
    setAttr("asyncMaxNum", n);
    return pair(CommonMethods::OK, n);
}

std::optional<Json> UpgradeResource::getExternalCfg() { return ExternalResource::getExternalCfg(); }

void UpgradeResource::setExternalCfg(const Json& cfg) { ExternalResource::setExternalCfg(cfg); }

// Works on a temporary object, so no caller's attributes change. Exceptions from loading or
// parsing become an INTERNAL_ERROR pair here, whereas getAllInfo lets them pass to its caller.
Json UpgradeResource::askSoftwareList() {
    try {
        initCfg();
        UpgradeResource sw(SOFTWARE);
        sw.parseCfg();
        return pair(CommonMethods::OK, sw.attrOr("resourceList", Json::array()));
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Get the software list failed: %s", e.what()));
        return pair(CommonMethods::INTERNAL_ERROR, e.what());
    }
}

Json UpgradeResource::askAsyncMaxNum() {
    try {
        initCfg();
        UpgradeResource sw(SOFTWARE);
        sw.parseCfg();
        return sw.getAsyncMaxNum();
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Get AsyncMaxNum failed: %s", e.what()));
        return pair(CommonMethods::INTERNAL_ERROR, e.what());
    }
}

// The configuration must be loaded before it is parsed, and parsed before any id is looked up. No
// argument lists the members; otherwise the argument is a keyword or an id.
Json UpgradeResource::getAllInfo(const CallArgs& args) {
    initCfg();
    parseCfg();
    const Json& arg = args.item(0);
    if (arg.is_null()) {
        setItems(getItems());
        return nullptr;
    }
    // The two keywords are tested before the id lookup and count for the software type only; for
    // another type the same text is treated as an ordinary id.
    if (type_ == SOFTWARE && arg == GET_SOFTWARE_LIST) return pair(CommonMethods::OK, attrOr("resourceList"));
    if (type_ == SOFTWARE && arg == GET_ASYNC_MAX_NUM) return getAsyncMaxNum();
    if (!arg.is_string()) return resourceNotExist();
    return getResourceInfo(arg.get<std::string>());
}

// An unknown model, or a "hasList" that is missing or not a boolean (the string "true", for
// example), counts as a single resource.
bool UpgradeResource::isListModel(const std::string& model) const {
    auto it = classes_.find(model);
    if (it == classes_.end() || !it->is_object()) return false;
    auto has = it->find("hasList");
    return has != it->end() && has->is_boolean() && has->get<bool>();
}

Json UpgradeResource::getItems() {
    Json ids = Json::array();
    for (auto it = classes_.begin(); it != classes_.end(); ++it) {
        const std::string model = it.key();
        if (!isListModel(model)) {
            ids.push_back(model);
            // This one model can stand for two members: the driver gets an id of its own when the
            // answer carries a DriverInfo array.
            if (model == Olvu_Name) {
                Json ans = LibAdapter::getResourceInfo(model, "All", false, true);
                if (ans.value("status", Json()) == CommonMethods::OK && ans["message"].is_object() &&
                    ans["message"].value("DriverInfo", Json()).is_array())
                    ids.push_back(Olvu_DriverName);
            }
            continue;
        }
        Json ans = LibAdapter::getResourceInfo(model, "All", true, true);
        // A failed query drops only this model from the list; the remaining models and components
        // are still collected.
        if (ans.value("status", Json()) != CommonMethods::OK || !ans["message"].is_array()) continue;
        std::vector<std::string> items;
        for (const auto& v : ans["message"])
            if (v.is_string()) items.push_back(v.get<std::string>());
        std::sort(items.begin(), items.end());
        std::string lastRoot;
        bool first = true;
        for (const auto& id : items) {
            const std::string root = rootOf(id);
            // Of neighbouring ids with the same root only the first is listed, with its full text:
            // "1_1", "1_2", "2_1" of model "Nic" give "Nic_1_1" and "Nic_2_1". The `first` flag
            // keeps an empty root from looking like a repeat at the start.
            if (!first && root == lastRoot) continue;
            first = false;
            lastRoot = root;
            ids.push_back(model + "_" + id);
        }
    }
    for (const auto& name : external_) {
        Json ret = getVersionByCmd(name);
        // Only a component reported as not existing is left out. One whose query failed in another
        // way stays listed.
        if (ret[0] == CommonMethods::NOT_EXIST) {
            LOG_INFO(log(), text::pyStr(ret[1]));
            continue;
        }
        ids.push_back(std::string(SOFTWARE) + "_" + name);
    }
    return ids;
}

// Resolves an id without querying any device. An exact class name is tried first, so a class name
// that contains an underscore is not split; then a component, then "<model>_<item>". Whatever
// matches none of these stays Unknown.
UpgradeResource::Target UpgradeResource::setID(const std::string& id) const {
    Target t;
    if (id.empty()) return t;
    if (classes_.contains(id)) {
        t.kind = Target::Model;
        t.model = id;
        return t;
    }
    const std::string prefix = std::string(SOFTWARE) + "_";
    const bool prefixed = id.starts_with(prefix);
    const std::string name = prefixed ? id.substr(prefix.size()) : id;
    if (std::find(external_.begin(), external_.end(), name) != external_.end()) {
        // A component is read under its prefixed id only.
        if (prefixed) {
            t.kind = Target::Component;
            t.component = name;
        }
        // A bare component name ends here as Unknown and is not tried as a model id.
        return t;
    }
    const std::string model = rootOf(id);
    if (!classes_.contains(model)) return t;
    t.kind = Target::Model;
    t.model = model;
    // "Nic_1_2" gives model "Nic" and item "1_2", the text after the first underscore. For
    // Olvu_Name no item is set, because its suffixed ids are answered from the data of the whole
    // model.
    if (model != Olvu_Name) t.item = id.size() > model.size() ? id.substr(model.size() + 1) : std::string();
    return t;
}

// Each rule maps a member of the source to an attribute: {"FwVer": "Version"} with {"FwVer":
// "1.2"} sets Version to "1.2". Rules that are not strings are skipped, and a member missing from
// the source leaves its attribute as it was.
void UpgradeResource::replaceValueByRules(const Json& source, const Json& rules) {
    if (!rules.is_object() || !source.is_object()) return;
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!it->is_string()) continue;
        auto found = source.find(it.key());
        if (found != source.end()) setAttr(it->get<std::string>(), *found);
    }
}

// The model's own rules run after those of the section, so they win when both write the same
// attribute.
void UpgradeResource::replaceValue(const Json& source, const std::string& model) {
    replaceValueByRules(source, rules_);
    auto entry = classes_.find(model);
    if (entry != classes_.end() && entry->is_object() && entry->contains("rules"))
        replaceValueByRules(source, (*entry)["rules"]);
}

namespace {

// "<prefix>-<VendorID>.<DeviceID>.<SubsystemVendorID>.<SubsystemDeviceID>"
// when VendorID is set, else "<prefix>-<member id>".
std::string pcieId(const BaseLibClass& obj, const std::string& prefix, const std::string& id) {
    // Reads attributes that replaceValue has filled, so it must run after it. With the four values
    // aa, 01, bb, 02 and prefix "PCIeFW" the result is "PCIeFW-aa.01.bb.02"; without a VendorID,
    // id "Nic_1" gives "PCIeFW-Nic_1".
    if (!isSet(obj.attrOr("VendorID"))) return prefix + "-" + id;
    std::string out = prefix + "-";
    bool first = true;
    for (const char* f : {"VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID"}) {
        if (!first) out += ".";
        first = false;
        out += text::pyStr(obj.attrOr(f));
    }
    return out;
}

}  // namespace

void UpgradeResource::setSoftwareId(const std::string& id) {
    setAttr("SoftwareId", id == Olvu_Name ? std::string(Olvu_Name) : pcieId(*this, "PCIeDriver", id));
}

// Name is taken from the model and replaces whatever the rules may have written there.
void UpgradeResource::setFirmwareId(const std::string& id, const std::string& model) {
    setAttr("SoftwareId", pcieId(*this, "PCIeFW", id));
    setAttr("Name", firmwareName(model));
}

// Fills the attributes for one id and returns null, or a pair when the query fails. A component is
// passed on to getVersionByCmd, whose pair is returned on success as well.
Json UpgradeResource::getResourceInfo(const std::string& id) {
    Target t = setID(id);
    if (t.kind == Target::Unknown) return resourceNotExist();
    if (t.kind == Target::Component) {
        setAttr("SoftwareId", t.component);
        setAttr("Name", t.component);
        return getVersionByCmd(t.component);
    }
    // The item goes into the first level only; it is empty when the id names a whole model.
    ItemLevels items{t.item, nullptr, nullptr, nullptr};
    Json ans = LibAdapter::getResourceInfo(t.model, "All", false, true, items);
    const Json status = ans.value("status", Json());
    // A status that is not an integer is replaced by ERROR, so the pair has a usable code; the
    // message is passed on as received.
    if (status != CommonMethods::OK)
        return pair(status.is_number_integer() ? status.get<int>() : CommonMethods::ERROR, ans.value("message", Json()));
    const Json source = ans.value("message", Json::object());
    // Must come before the SoftwareId is set, which is built from the vendor and device attributes
    // copied here.
    replaceValue(source, t.model);
    if (type_ == FIRMWARE) {
        setFirmwareId(id, t.model);
    } else {
        setSoftwareId(id);
    }
    // Compares the id and not t.model, since the agent and its driver both resolve to the same
    // model.
    if (id == Olvu_Name) {
        setAttr("Name", std::string(Olvu_Name));
    } else if (id.starts_with(std::string(Olvu_Name) + "_")) {
        const Json driverInfo = source.is_object() ? source.value("DriverInfo", Json()) : Json();
        if (!driverInfo.is_array() || driverInfo.empty()) return resourceNotExist();
        setAttr("Name", std::string(Olvu_DriverName));
        // The first DriverInfo entry alone supplies the version; if it is not an object or has no
        // DriverVersion, Version becomes null.
        const Json& firstEntry = driverInfo[0];
        setAttr("Version", firstEntry.is_object() ? firstEntry.value("DriverVersion", Json()) : Json());
    }
    return nullptr;
}

// Success copies all four fields. A component that does not exist leaves the attributes untouched,
// while any other failure sets Version to null so that no earlier value is shown as current. The
// pair from the query is returned unchanged.
Json UpgradeResource::getVersionByCmd(const std::string& name) {
    ExternalResource::ShowInfo info = ExternalResource::showInfo(name);
    if (info.result[0] == CommonMethods::OK) {
        setAttr("Name", info.Name);
        setAttr("Description", info.Description);
        setAttr("Version", info.Version);
        setAttr("Status", info.Status);
    } else if (info.result[0] != CommonMethods::NOT_EXIST) {
        setAttr("Version", Json(nullptr));
    }
    return info.result;
}

// Forgets this file's configuration only; the component list kept by ExternalResource is not
// touched.
void UpgradeResource::resetForTest() {
    std::lock_guard<std::mutex> lk(g_resourceMutex);
    g_upgradeCfg.reset();
}

// ---------------------------------------------------------------------------
// StatusInquiry
// ---------------------------------------------------------------------------

namespace {
// Used both to create the attributes and to copy them from a task record, so the two sets of names
// cannot drift apart.
const char* const kProgressFields[] = {"Object", "Type", "Status", "Progress", "Message", "Log"};
}

StatusInquiry::StatusInquiry() : BaseLibClass(Bare{}) {
    for (const char* f : kProgressFields) setAttr(f, Json(nullptr));
}

const MethodTable& StatusInquiry::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &StatusInquiry::getAllInfo, 0, 1);
    return t;
}

// No argument means task 0. The number 7 and the string "7" read the same task; text that is no
// integer, or a value of another type, is answered as a resource that does not exist.
Json StatusInquiry::getAllInfo(const CallArgs& args) {
    const Json& arg = args.item(0);
    long long taskId = 0;
    if (arg.is_number_integer()) {
        taskId = arg.get<long long>();
    } else if (arg.is_string()) {
        auto n = text::parseInt(arg.get<std::string>());
        if (!n) return resourceNotExist();
        taskId = *n;
    } else if (!arg.is_null()) {
        return resourceNotExist();
    }
    std::optional<Json> record = UpgradeStatus::getUpgradeInfo(taskId);
    // A task without a record is not an error: the request succeeds and the fields keep their null
    // values.
    if (!record || !record->is_object()) return nullptr;
    for (const char* f : kProgressFields) {
        auto it = record->find(f);
        // Only the listed fields are copied, so other members of the record do not reach the
        // answer.
        if (it != record->end()) setAttr(f, *it);
    }
    return nullptr;
}
