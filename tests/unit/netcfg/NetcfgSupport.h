/*
 * Gives a test case one engine state that it may fill, act on and drop again. A test sends a
 * change through request(), then hands the answer to waitTask(), which polls the task until it
 * ends and then waits for the workers of the watched ports. Those ports come from watch(), so a
 * test registers them before the request that starts a worker. Results are read back as text from
 * the files that the tools and the engine leave under the install root. Because the engine state
 * is process-wide, TearDown empties it after the workers have stopped.
 */
#pragma once
// Shared set-up of the network configuration tests, on top of the Ethernet
// port fixtures (fake host tree, fake clock, transceiver stand-in): the
// configuration models in the class map, the cached OS facts that the
// support check reads, the BMC registration that the location of a new item
// needs, the task store, and the fake tools of sim/tools (nmcli, teamnl,
// dhclient, the VLAN-aware ip) first on PATH with their state in the test's
// install root.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Team.h"
#include "lib/Linux/nic/Vlan.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/JsonText.h"
#include "tests/unit/nic/NicNetnsSupport.h"

namespace netcfgtest {

namespace fs = std::filesystem;

inline const char* kConfigClassMap = R"({
    "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
    "Sff": {"class": "lib.Linux.nic.Sff.Sff", "keys": ""},
    "Diag": {"class": "lib.Linux.nic.Sff.Diag", "keys": ""},
    "Team": {"class": "lib.Linux.nic.Team.Team", "keys": ""},
    "Bridge": {"class": "lib.Linux.nic.Bridge.Bridge", "keys": ""},
    "NicVlan": {"class": "lib.Linux.nic.NicVlan.NicVlan", "keys": "0x0200"},
    "TeamVlan": {"class": "lib.Linux.nic.NicVlan.VirtualVlan", "keys": ""},
    "BridgeVlan": {"class": "lib.Linux.nic.NicVlan.VirtualVlan", "keys": ""}
})";

inline const char* kTimers = R"({
    "OS": {"action": {"OS_Dynamic": {}}},
    "Nic": {"action": {
        "Nic_All": {"hasList": true, "childResourcePath": "Sff;NicVlan"},
        "Nic_Dynamic": {"hasList": true},
        "NicVlan_Dynamic": {"params": "Nic,items", "hasList": true},
        "Team_Dynamic": {"hasList": true, "childResourcePath": "TeamVlan"},
        "TeamVlan_Dynamic": {"params": "Team,items", "hasList": true},
        "Bridge_Dynamic": {"hasList": true, "childResourcePath": "BridgeVlan"},
        "BridgeVlan_Dynamic": {"params": "Bridge,items", "hasList": true}}}
})";

// Base must supply SetUp and TearDown, the install path and the host tree; members of it are
// reached through this-> because a dependent base is not searched for plain names.
template <class Base>
class ConfigFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        // A skip inside Base::SetUp only returns from that function, so it has to be asked for
        // here. ready then stays false and TearDown leaves the engine state alone.
        if (::testing::Test::IsSkipped()) return;
        Linux::Team::resetTeamStateForTest();
        Linux::Bridge::resetBridgeStateForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kConfigClassMap));
        LibAdapter::initResourceLock(Json::parse(kTimers));
        seedOS(Json{{"Vendor", "Red Hat"}, {"MajorVersion", "8"}, {"KernelVersion", "4.18.0-425.3.1.el8.x86_64"}});
        RegInfo::setBmcReginfo("127.0.0.1", "8443", 1);
        RegInfo::setBmcSmsID("/Sms/1");
        // Without overwrite_existing, copy_file throws when the target is already there.
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "lib/common/config/URLModule.ini",
                      this->install / "lib/common/config/URLModule.ini", fs::copy_options::overwrite_existing);
        UrlResource::setUrlResourceDict();
        fs::create_directories(this->install / "log");
        Task::setLogPath((this->install / "log").string());
        for (const char* t : {"nmcli", "teamnl", "dhclient", "ip"}) {
            // create_symlink throws on an existing name, so whatever Base put there is removed
            // first; remove() accepts a missing file.
            fs::remove(this->install / "tools" / t);
            fs::create_symlink(fs::path(OLVU_SOURCE_DIR) / "sim/tools" / t, this->install / "tools" / t);
        }
        nmState = this->install / "nmcli";
        fs::create_directories(nmState / "conn");
        setenv("OLVU_SIM_NMCLI_STATE", nmState.c_str(), 1);
        setenv("OLVU_SIM_DHCLIENT_LOG", (this->install / "dhclient.log").c_str(), 1);
        setenv("OLVU_SIM_VLAN_LOG", (this->install / "vlan.log").c_str(), 1);
        // Two heading lines and no entry: the table starts without any VLAN.
        this->host->write("/proc/net/vlan/config",
                          "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n");
        setenv("OLVU_SIM_VLAN_TABLE", this->host->real("/proc/net/vlan/config").c_str(), 1);
        this->host->write("/etc/sysconfig/network-scripts/ifcfg-lo", "DEVICE=lo\nONBOOT=yes\n");
        ready = true;
    }
    // The order matters: workers must be idle before the task store, the registration and the
    // locks they may use are reset, and Base::TearDown comes last because the steps before it
    // still need its set-up.
    void TearDown() override {
        if (ready) {
            waitIdle();
            Task::resetForTest();
            RegInfo::reset();
            UrlResource::setUrlResourceDictForTest(Json::object());
            LibAdapter::initResourceLock(Json::object());
            Linux::Team::resetTeamStateForTest();
            Linux::Bridge::resetBridgeStateForTest();
            // The last two names are not set by SetUp; a test that sets them is covered here, so
            // the value cannot leak into the next test.
            for (const char* e : {"OLVU_SIM_NMCLI_STATE", "OLVU_SIM_DHCLIENT_LOG", "OLVU_SIM_VLAN_LOG",
                                  "OLVU_SIM_VLAN_TABLE", "OLVU_SIM_DHCLIENT_FAIL", "OLVU_SIM_FIXTURES"})
                unsetenv(e);
        }
        Base::TearDown();
    }

    void seedOS(const Json& os) { LibAdapter::setResource(os, "OS", "All", false); }

    // A request through the engine as the Redfish process sends it.
    Json request(const std::string& model, const std::string& type, const Json& body, const ItemLevels& items) {
        // A null body stays null, while any other body travels as a JSON string holding its
        // serialized text, not as an object.
        return LibAdapter::libRequestInterface(model, type, body.is_null() ? Json() : Json(text::jsonDumps(body)),
                                               items);
    }
    // Fills the levels from the left and leaves the fourth null: items("a") gives {"a", null,
    // null, null}.
    static ItemLevels items(const Json& a = nullptr, const Json& b = nullptr, const Json& c = nullptr) {
        return ItemLevels{a, b, c, nullptr};
    }

    // Waits (in real time, bounded) until the task has ended; its fields.
    Json waitTask(const Json& answer) {
        // A missing status counts as 0 and so fails. The check does not stop the function, and an
        // answer without a TaskId returns null, which callers have to expect.
        EXPECT_EQ(answer.value("status", Json(0)), 200) << answer.dump();
        if (!answer.contains("message") || !answer["message"].contains("TaskId")) return nullptr;
        const std::string id = std::to_string(answer["message"]["TaskId"].get<long long>());
        // 2000 rounds of 10 ms bound the wait to roughly 20 seconds; a task not found yet just
        // costs a round.
        for (int i = 0; i < 2000; ++i) {
            auto task = Task::getTaskById(id);
            if (task) {
                Json state = task->getField("TaskState");
                // Both conditions are needed, since a final state seen with Progress below 100
                // means the task is still being written.
                if ((state == "Completed" || state == "Exception") && task->getField("Progress") == 100) {
                    waitIdle();
                    return Json{{"TaskState", state},
                                {"Severity", task->getField("Severity")},
                                {"MessageArgs", task->getField("MessageArgs")},
                                {"Progress", task->getField("Progress")}};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "task " << id << " did not end";
        return nullptr;
    }
    // The worker empties the slot right after the task's end: wait for it.
    // A task that deleted its resource took the object out of the tree
    // while its worker still had the task to finish; the object met last
    // is waited on then, so no worker outlives the test.
    void waitIdle() {
        // A fresh lookup replaces the stored object only when it finds one, so a deleted resource
        // keeps its last known object. A slot that never had an object is passed over.
        for (auto& slot : slots) {
            if (auto found = std::dynamic_pointer_cast<Linux::Nic>(
                    LibAdapter::getClassObjectByItems(slot.model, slot.items)))
                slot.object = found;
            if (!slot.object) continue;
            bool busy = true;
            for (int i = 0; i < 2000 && busy; ++i) {
                {
                    // The lock covers just the read. Sleeping while holding it would keep the
                    // worker from taking the mutex to clear its task.
                    std::lock_guard<std::mutex> g(slot.object->getTaskMutex());
                    busy = slot.object->getConfigTaskInfo() != nullptr;
                }
                if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_FALSE(busy) << slot.model << ": the worker did not end its task";
        }
    }
    // Call it while the resource is still in the tree if the test deletes it. An object not found
    // now is looked up again by waitIdle().
    void watch(const std::string& model, const ItemLevels& it) {
        slots.push_back(Slot{model, it,
                             std::dynamic_pointer_cast<Linux::Nic>(LibAdapter::getClassObjectByItems(model, it))});
    }

    // A missing file reads as an empty string, the same as an empty file.
    std::string readFile(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string ifcfg(const std::string& name) {
        return readFile(this->host->real("/etc/sysconfig/network-scripts/ifcfg-" + name));
    }
    std::string nmCalls() { return readFile(nmState / "calls.log"); }
    // Appends, so repeated calls collect one prefix per line.
    void nmFail(const std::string& prefix) { std::ofstream(nmState / "fail", std::ios::app) << prefix << "\n"; }
    // Replaces an earlier file of that name; the content is the bare device name without a
    // newline.
    void nmConn(const std::string& name, const std::string& device) { std::ofstream(nmState / "conn" / name) << device; }

    fs::path nmState;
    bool ready = false;
    struct Slot {
        std::string model;
        ItemLevels items;
        // Shared ownership keeps the object and its mutex alive after the tree has dropped it.
        std::shared_ptr<Linux::Nic> object;
    };
    std::vector<Slot> slots;
};

}  // namespace netcfgtest
