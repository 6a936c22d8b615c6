// The URL table of the change events ("lib/common/config/URLModule.ini")
// against the Redfish route tables: every model that a GET route of the
// agent's Redfish tree reads has its template, and the template gives the
// URL of a route that reads that model with the same ids, so the BMC can
// read back what an event names. A model added to the routes later without
// a template fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/web/FakeBackend.h"

namespace {

const std::string kTemplates = std::string(OLVU_SOURCE_DIR) + "/bin/RedfishServer/MockupData/OlvuServerV1";
const std::string kUrlTable = std::string(OLVU_SOURCE_DIR) + "/lib/common/config/URLModule.ini";
const std::string kMonitorIni = std::string(OLVU_SOURCE_DIR) + "/config/Monitor.ini";

// One model read of a GET route: the path asked for and the ids the route
// handed to the model.
struct Read {
    std::string path;
    Json item1, item2;
};

// A route pattern with its variables filled: the plug-in path "Sms/1" and a
// distinct sample id per variable.
std::string fill(const std::string& pattern) {
    std::string out;
    int n = 0;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '<') {
            out += pattern[i++];
            continue;
        }
        size_t end = pattern.find('>', i);
        std::string var = pattern.substr(i + 1, end - i - 1);
        if (var == "sms")
            out += "Sms";
        else if (var == "smsID")
            out += "1";
        else
            out += "id" + std::to_string(++n);
        i = end + 1;
    }
    return out;
}

std::string noSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The shipped timer configuration with every timer and action effective: a
// route that a timer or action shields answers 404 without reading its model
// when the configuration lacks it, and its model would escape the check.
Json everyTimerEffective() {
    auto shipped = JsonFile::load(std::string(OLVU_SOURCE_DIR) + "/config/Monitor.ini");
    EXPECT_TRUE(shipped && shipped->is_object());
    Json timers = shipped && shipped->is_object() ? *shipped : Json::object();
    for (auto& [name, timer] : timers.items()) {
        if (!timer.is_object()) continue;
        timer.erase("disableResource");
        if (timer.contains("action") && timer["action"].is_object())
            for (auto& [action, conf] : timer["action"].items())
                if (conf.is_object()) conf.erase("disableResource");
    }
    return timers;
}

// Every model read by a GET route, with the reads that name it.
std::map<std::string, std::vector<Read>> modelReads() {
    FakeBackendScope scope;
    scope.fake->timersCfg = everyTimerEffective();
    auto root = RfResource::loadServiceRoot(kTemplates);
    auto app = buildRedfishApp(kTemplates);
    std::map<std::string, std::vector<Read>> reads;
    for (const auto& reg : RegisterApp::registerAppList()) {
        auto group = reg.make(root);
        for (const auto& route : group->routes()) {
            bool get = false;
            for (const auto& m : route.methods) get = get || m == "GET";
            if (!get) continue;
            const std::string path = fill(route.pattern);
            size_t before = scope.fake->calls().size();
            callRedfishApp(*app, "GET", path, scope.fake->goodToken);
            auto calls = scope.fake->calls();
            for (size_t i = before; i < calls.size(); ++i) {
                const auto& c = calls[i];
                if (c.model.empty() || c.rqtType != "GET") continue;
                reads[c.model].push_back(Read{path, c.item1, c.item2});
            }
        }
    }
    RfResource::resetVendorForTest();
    return reads;
}

TEST(bmclinkUrlTable, EveryModelOfTheRedfishTreeHasTheUrlItIsReadAt) {
    auto table = JsonFile::load(kUrlTable);
    ASSERT_TRUE(table && table->is_object()) << kUrlTable;
    auto reads = modelReads();
    ASSERT_FALSE(reads.empty());
    std::vector<std::string> missing, unreadable;
    for (const auto& [model, list] : reads) {
        auto it = table->find(model);
        if (it == table->end() || !it->is_string()) {
            std::string routes;
            for (const auto& r : list)
                routes += "\n  " + r.path + " item1=" + r.item1.dump() + " item2=" + r.item2.dump();
            ADD_FAILURE() << model << " has no event URL; its GET routes:" << routes;
            missing.push_back(model);
            continue;
        }
        bool found = false;
        std::string tried;
        for (const auto& r : list) {
            std::string url = EventRequest::genRealUrl(it->get<std::string>(), "/Sms/1", r.item1, r.item2);
            found = found || noSlash(url) == noSlash(r.path);
            tried += "\n  " + url + " (route " + r.path + ")";
        }
        if (!found) unreadable.push_back(model + ":" + tried);
    }
    EXPECT_TRUE(missing.empty()) << "models without an event URL: " << Json(missing).dump();
    for (const auto& u : unreadable) ADD_FAILURE() << "event URL is not a route that reads the model: " << u;
}

// Every template of the table names a route of the tree (no stale entries).
TEST(bmclinkUrlTable, EveryTemplateIsReadByItsModel) {
    auto table = JsonFile::load(kUrlTable);
    ASSERT_TRUE(table && table->is_object());
    auto reads = modelReads();
    for (const auto& [model, templ] : table->items()) {
        EXPECT_TRUE(templ.is_string()) << model;
        EXPECT_TRUE(reads.count(model)) << model << " is read by no GET route of the Redfish tree";
        if (templ.is_string()) {
            EXPECT_EQ(templ.get<std::string>().rfind("/redfish/v1/_SoftwareName/_SoftwareID/", 0), 0u) << model;
        }
    }
}

// Every change event of the shipped timers can be posted: a timer that is
// not local caches what its actions read and raises events at the action's
// parent path, else at the action's model; each such model needs a template,
// or its every event ends in a post that cannot be made and, after the
// resends, in a "dropped it" error line. A timer whose model has no
// resource of the Redfish tree is local (nothing reads its cache).
TEST(bmclinkUrlTable, EveryEventOfTheShippedTimersHasAUrl) {
    auto table = JsonFile::load(kUrlTable);
    auto timers = JsonFile::load(kMonitorIni);
    ASSERT_TRUE(table && table->is_object()) << kUrlTable;
    ASSERT_TRUE(timers && timers->is_object()) << kMonitorIni;
    std::set<std::string> eventModels;
    for (const auto& [name, cfg] : timers->items()) {
        if (!cfg.is_object() || cfg.value("isLocal", false) == true) continue;
        if (!cfg.contains("action") || !cfg["action"].is_object()) continue;
        for (const auto& [key, action] : cfg["action"].items()) {
            size_t cut = key.find('_');
            if (cut == std::string::npos || cut == 0) continue;
            std::string model = key.substr(0, cut);
            if (model == "local") continue;  // the resend of pending events
            if (action.is_object() && action.contains("pPath") && action["pPath"].is_string())
                model = action["pPath"].get<std::string>();
            eventModels.insert(model);
        }
    }
    ASSERT_FALSE(eventModels.empty());
    std::vector<std::string> missing;
    for (const auto& model : eventModels)
        if (!table->contains(model) || !(*table)[model].is_string()) missing.push_back(model);
    EXPECT_TRUE(missing.empty()) << "timers raise events of models without an event URL: " << Json(missing).dump();
}

}  // namespace
