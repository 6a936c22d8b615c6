/*
 * Puts handlers behind authentication and keeps the table that decides which route groups the web
 * application gets. A handler is a plain function; GroupRoutes ties it to the template root, wraps
 * it in the group's token check if it needs one, and adds it to the group under the common prefix.
 * The table is built on first use and guarded by one mutex. Builders replaced through
 * setGroupBuilder take effect only in a registerBluePrint call that comes later, because that call
 * works on a copy of the table.
 */
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"

#include <mutex>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/SubApp/Olvu_EventURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_LogURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_GPUURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_ManagerURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_NPUURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_IBURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_NicURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_StorageURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_SystemURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_TaskURIs.h"
#include "bin/RedfishServer/SubApp/Olvu_UpdateURIs.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

// One authentication object serves the whole group, so its routes differ only in the TokenJudge
// they pass.
GroupRoutes::GroupRoutes(const std::string& name, std::shared_ptr<const RfResource> root)
    : group_(std::make_shared<RouteGroup>(name)),
      auth_(std::make_shared<RfHTTPBasicOrTokenAuth>()),
      root_(std::move(root)) {}

// The lambda holds its own shared pointer to the template root, so the tree stays alive as long as
// a registered handler does, even after the GroupRoutes object is gone.
RfHandler GroupRoutes::bind(Fn fn) const {
    return [root = root_, fn](const RfRequest& rq) { return fn(*root, rq); };
}

void GroupRoutes::add(std::vector<std::string> methods, const std::string& tail, Fn fn) {
    group_->route(std::move(methods), RF_PLUGIN_PREFIX + tail, auth_->rfAuthRequired(bind(fn), TokenJudge::Wrapper));
}

void GroupRoutes::addTokenForwarding(std::vector<std::string> methods, const std::string& tail, Fn fn) {
    group_->route(std::move(methods), RF_PLUGIN_PREFIX + tail, auth_->rfAuthRequired(bind(fn), TokenJudge::Handler));
}

// Registers the bound handler without the wrapper, so no token check runs before it.
void GroupRoutes::addOpen(std::vector<std::string> methods, const std::string& tail, Fn fn) {
    group_->route(std::move(methods), RF_PLUGIN_PREFIX + tail, bind(fn));
}

namespace {

std::mutex g_listMutex;

// Callers must hold g_listMutex while they read or change the entries, since the reference leads
// to the one shared table.
std::vector<RegisteredApp>& list() {
    static std::vector<RegisteredApp> apps = [] {
        std::vector<RegisteredApp> v{
            {"NicURIs", "Nic", [](std::shared_ptr<const RfResource> root) { return NicURIs::create(root); }},
            {"EventURIs", "Event", [](std::shared_ptr<const RfResource> root) { return EventURIs::create(root); }},
            {"GPUURIs", "GPU", [](std::shared_ptr<const RfResource> root) { return GPUURIs::create(root); }},
            {"IBURIs", "InfiniBand", [](std::shared_ptr<const RfResource> root) { return IBURIs::create(root); }},
            {"LogURIs", "Log", [](std::shared_ptr<const RfResource> root) { return LogURIs::create(root); }},
            {"ManagerURIs", "Manager", [](std::shared_ptr<const RfResource> root) { return ManagerURIs::create(root); }},
            {"NPUURIs", "NPU", [](std::shared_ptr<const RfResource> root) { return NPUURIs::create(root); }},
            {"StorageURIs", "Storage",
             [](std::shared_ptr<const RfResource> root) { return StorageURIs::create(root); }},
            {"SystemURIs", "System", [](std::shared_ptr<const RfResource> root) { return SystemURIs::create(root); }},
            {"TaskURIs", "Task", [](std::shared_ptr<const RfResource> root) { return TaskURIs::create(root); }},
            {"UpdateURIs", "Update", [](std::shared_ptr<const RfResource> root) { return UpdateURIs::create(root); }},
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
    // Only the builder is exchanged; the entry keeps its position and group name, so the
    // registration order does not change.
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
        // The copy lets the builders run without the lock. The mutex is not recursive, so a
        // builder that called back into RegisterApp while it was held would deadlock.
        apps = list();
    }
    for (const auto& app : apps) {
        RedfishURIs::registerBluePrint(app.make(root));
    }
}
