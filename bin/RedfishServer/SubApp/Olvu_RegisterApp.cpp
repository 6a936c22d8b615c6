#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"

#include <mutex>

#include "bin/RedfishServer/SubApp/Olvu_EventURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_NicURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_SystemURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_TaskURIs.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

namespace {

std::mutex g_listMutex;

std::vector<RegisteredApp>& list() {
    static std::vector<RegisteredApp> apps = [] {
        // Groups whose routes are not built here start empty.
        auto empty = [](const std::string& name) {
            return [name](std::shared_ptr<const RfResource>) { return std::make_shared<RouteGroup>(name); };
        };
        std::vector<RegisteredApp> v{
            {"NicURIs", "Nic", [](std::shared_ptr<const RfResource> root) { return NicURIs::create(root); }},
            {"EventURIs", "Event", [](std::shared_ptr<const RfResource> root) { return EventURIs::create(root); }},
            {"GPUURIs", "GPU", empty("GPU")},
            {"IBURIs", "InfiniBand", empty("InfiniBand")},
            {"LogURIs", "Log", empty("Log")},
            {"ManagerURIs", "Manager", empty("Manager")},
            {"NPUURIs", "NPU", empty("NPU")},
            {"StorageURIs", "Storage", empty("Storage")},
            {"SystemURIs", "System", [](std::shared_ptr<const RfResource> root) { return SystemURIs::create(root); }},
            {"TaskURIs", "Task", [](std::shared_ptr<const RfResource> root) { return TaskURIs::create(root); }},
            {"UpdateURIs", "Update", empty("Update")},
        };
        return v;
    }();
    return apps;
}

}  // namespace

const std::vector<RegisteredApp>& RegisterApp::registerAppList() {
    std::lock_guard<std::mutex> lock(g_listMutex);
    return list();
}

bool RegisterApp::setGroupBuilder(const std::string& className,
                                  std::function<std::shared_ptr<RouteGroup>(std::shared_ptr<const RfResource>)> make) {
    std::lock_guard<std::mutex> lock(g_listMutex);
    for (auto& app : list()) {
        if (app.className == className) {
            app.make = std::move(make);
            return true;
        }
    }
    return false;
}

void RegisterApp::registerBluePrint(std::shared_ptr<const RfResource> root) {
    std::vector<RegisteredApp> apps;
    {
        std::lock_guard<std::mutex> lock(g_listMutex);
        apps = list();
    }
    for (const auto& app : apps) {
        RedfishURIs::registerBluePrint(app.make(root));
    }
}
