#pragma once
// The inventory and progress models in the engine of this process, over a
// temporary install root (its UpgradeResource.ini and component scripts),
// with stand-ins of the models the inventory reads: "Nic" (a list of ports
// with their PCI ids) and "Olvu" (the agent with its driver list).
#include <map>
#include <mutex>
#include <string>

#include "lib/Linux/upgrade/UpgradeResource.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace invtest {

// What the stand-in models answer; tests set it.
struct FakeModels {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Port id -> its properties.
    static std::map<std::string, Json>& ports() {
        static std::map<std::string, Json> p;
        return p;
    }
    static Json& agent() {
        static Json a;
        return a;
    }
};

class FakeNic : public BaseLibClass {
public:
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakeNic::getAllInfo, 0, 1);
        return t;
    }
    Json getAllInfo(const CallArgs& args) {
        std::lock_guard<std::mutex> lk(FakeModels::mutex());
        if (args.item(0).is_null()) {
            Json ids = Json::array();
            // Not in text order: the inventory sorts them.
            for (auto it = FakeModels::ports().rbegin(); it != FakeModels::ports().rend(); ++it) ids.push_back(it->first);
            setItems(ids);
            return nullptr;
        }
        auto it = FakeModels::ports().find(args.item(0).get<std::string>());
        if (it == FakeModels::ports().end()) return resourceNotExist();
        for (auto f = it->second.begin(); f != it->second.end(); ++f) setAttr(f.key(), f.value());
        return nullptr;
    }
};

class FakeOlvu : public BaseLibClass {
public:
    FakeOlvu() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakeOlvu::getAllInfo, 0, 0);
        return t;
    }
    Json getAllInfo(const CallArgs&) {
        std::lock_guard<std::mutex> lk(FakeModels::mutex());
        for (auto f = FakeModels::agent().begin(); f != FakeModels::agent().end(); ++f) setAttr(f.key(), f.value());
        return nullptr;
    }
};

// The shipped model map's entries of the three models, and the stand-ins.
inline Json inventoryClassMap() {
    return Json::parse(R"({
        "Upgrade": {"class": "lib.Linux.upgrade.Upgrade.Upgrade", "keys": ""},
        "Upload": {"class": "lib.Linux.upgrade.Upload.Upload", "keys": ""},
        "FirmwareInventory": {"class": "lib.Linux.upgrade.UpgradeResource.FirmwareInventory", "keys": ""},
        "SoftwareInventory": {"class": "lib.Linux.upgrade.UpgradeResource.SoftwareInventory", "keys": ""},
        "StatusInquiry": {"class": "lib.Linux.upgrade.StatusInquiry.StatusInquiry", "keys": ""},
        "Nic": {"class": "test.inventory.Nic", "keys": ""},
        "Olvu": {"class": "test.inventory.Olvu", "keys": ""}
    })");
}

// The configuration of the Part's example: the agent and the network ports.
inline const char* kExampleCfg = R"({
    "Firmware": {"rules": {"FirmwareVersion": "Version", "VendorID": "VendorID", "DeviceID": "DeviceID",
                           "SubsystemVendorID": "SubsystemVendorID", "SubsystemDeviceID": "SubsystemDeviceID"},
                 "classes": {"Olvu": {}, "Nic": {"hasList": true}}},
    "Software": {"rules": {"DriverVersion": "Version", "VendorID": "VendorID", "DeviceID": "DeviceID"},
                 "classes": {"Olvu": {"hasList": false, "rules": {"FirmwareVersion": "Version"}},
                             "Nic": {"hasList": true, "rules": {"DriverName": "Name"}}}},
    "AsyncMaxNum": 3
})";

class InventoryTest : public UpdateEngineTest {
protected:
    void SetUp() override {
        UpdateEngineTest::SetUp();
        LibAdapter::setOLVUClassPath(inventoryClassMap());
        registerInventoryClasses(LibAdapter::registry());
        LibAdapter::registry().add<FakeNic>("test.inventory.Nic");
        LibAdapter::registry().add<FakeOlvu>("test.inventory.Olvu");
        ::UpgradeResource::resetForTest();
        ExternalResource::resetForTest();
        {
            std::lock_guard<std::mutex> lk(FakeModels::mutex());
            FakeModels::ports().clear();
            FakeModels::agent() = Json{{"FirmwareVersion", "3.1.0"}, {"DriverInfo", Json::array()}};
        }
    }
    void TearDown() override {
        ::UpgradeResource::resetForTest();
        ExternalResource::resetForTest();
        UpdateEngineTest::TearDown();
    }
    void config(const std::string& text) { write("lib/Linux/config/UpgradeResource.ini", text); }
    static void port(const std::string& id, const Json& props) {
        std::lock_guard<std::mutex> lk(FakeModels::mutex());
        FakeModels::ports()[id] = props;
    }
    static void agent(const Json& props) {
        std::lock_guard<std::mutex> lk(FakeModels::mutex());
        FakeModels::agent() = props;
    }
    // A component information script "<name>.sh" in the package directory
    // "pkg" that runs `body`, installed as a package's component would be.
    void installComponent(const std::string& name, const std::string& body) {
        writeScript(path("pkg/" + ExternalResource::componentName(name) + ".sh"), body);
        ASSERT_EQ(ExternalResource::installScript(path("pkg"), name)[0], 200);
    }
    // Engine reads as the Redfish service asks them.
    static Json list(const std::string& model) { return LibAdapter::libRESTfulGetInterface(model, true); }
    static Json item(const std::string& model, const Json& id) {
        return LibAdapter::libRESTfulGetInterface(model, false, {id, nullptr, nullptr, nullptr});
    }
};

}  // namespace invtest
