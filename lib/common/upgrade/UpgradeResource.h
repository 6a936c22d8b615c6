#pragma once
// The update service's read-only models: the firmware and software inventory
// (`UpgradeResource`, whose Linux classes FirmwareInventory and
// SoftwareInventory only pick the inventory type) and the progress of the one
// SimpleUpdate slot (`StatusInquiry`).
//
// An inventory lists the updatable parts of the host named by
// "lib/Linux/config/UpgradeResource.ini" (JSON):
//   {"Firmware": {"rules": {...}, "classes": {...}},
//    "Software": {"rules": {...}, "classes": {...}},
//    "AsyncMaxNum": 5}
// `classes` maps model names of the engine, in listing order, to
// {"hasList": bool, "rules": {...}}; `rules` map a property of the model's
// resource to the member field that receives its value (the section's rules
// first, then the model's). A model without list is one member named after
// it (the agent "Olvu" adds "Olvu_Driver" for its driver); a model with list
// gives one member "<model>_<item id>" per root port (the first id of each
// root, ids in text order). Installed software components (their information
// scripts, see ExternalResource) are the members "Software_<name>".
//
// Nothing of a read outlives the request: models are read through the engine
// (from its cache where a timer keeps them) and component scripts are run
// once per listed component.
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class UpgradeResource : public virtual BaseLibClass {
public:
    static constexpr const char* CFG_FILE = "lib/Linux/config/UpgradeResource.ini";
    static constexpr const char* FIRMWARE = "Firmware";
    static constexpr const char* SOFTWARE = "Software";
    static constexpr const char* ASYNC_MAX_NUM = "AsyncMaxNum";
    // The agent's own model and the member of its driver.
    static constexpr const char* Olvu_Name = "Olvu";
    static constexpr const char* Olvu_DriverName = "Olvu_Driver";
    // Item words of the software inventory (the asynchronous update asks them).
    static constexpr const char* GET_SOFTWARE_LIST = "getSoftwareList";
    static constexpr const char* GET_ASYNC_MAX_NUM = "getAsyncMaxNum";

    // `type` is FIRMWARE or SOFTWARE.
    explicit UpgradeResource(std::string type);

    const MethodTable& methods() const override;

    // The read of both inventories: none -> the collection (member ids in
    // `items`); a member id -> that member; in the software inventory also
    // the two item words.
    Json getAllInfo(const CallArgs& args);

    // ---- configuration ----
    // Loads the file (path below the install root) once per process; while
    // it is missing it is tried again on every call. Throws
    // std::runtime_error when it is not valid JSON (nothing is kept).
    static void initCfg(const std::string& relPath = CFG_FILE);
    // Selects this object's section: its rules, classes and the copy of the
    // component list of this type; `resourceList` = model names, then the
    // component names. Throws std::runtime_error for a section without
    // `rules` or `classes`.
    void parseCfg();
    // [200, n] with `asyncMaxNum` = n, or [400, text].
    Json getAsyncMaxNum();

    // The shared "ExternalResource.ini" object (none when the file does not
    // exist), and its replacement (written back).
    static std::optional<Json> getExternalCfg();
    static void setExternalCfg(const Json& cfg);

    // ---- the two questions of the asynchronous update, as plain calls ----
    // [200, names]: the model names of the software section, then the
    // components listed in "ExternalResource.ini"; [500, text] for a broken
    // configuration.
    static Json askSoftwareList();
    // As getAsyncMaxNum: [200, n] or [400, text]; [500, text] for a broken
    // configuration.
    static Json askAsyncMaxNum();

    // ---- reads ----
    // The member ids of the collection.
    Json getItems();
    // Fills this object as member `id`: null, or a failure pair.
    Json getResourceInfo(const std::string& id);
    // Runs the component's "show_info" and fills Name, Description, Version
    // and Status from it: [200, ...], [404, ...] or [500, ...].
    Json getVersionByCmd(const std::string& name);

    // Tests: forget the loaded file.
    static void resetForTest();

protected:
    std::string type_;

private:
    // What a member id names.
    struct Target {
        enum Kind { Unknown, Model, Component } kind = Unknown;
        std::string model;
        Json item;  // null: none
        std::string component;
    };
    Target setID(const std::string& id) const;
    // Copies the source's properties by the section's, then the model's rules.
    void replaceValue(const Json& source, const std::string& model);
    void replaceValueByRules(const Json& source, const Json& rules);
    void setSoftwareId(const std::string& id);
    void setFirmwareId(const std::string& id, const std::string& model);
    bool isListModel(const std::string& model) const;

    Json rules_ = Json::object();
    Json classes_ = Json::object();
    std::vector<std::string> external_;
};

// The progress of the SimpleUpdate slot: Object, Type, Status, Progress,
// Message and Log of update task 0 (or of the task id given).
class StatusInquiry : public BaseLibClass {
public:
    StatusInquiry();
    const MethodTable& methods() const override;
    Json getAllInfo(const CallArgs& args);
};
