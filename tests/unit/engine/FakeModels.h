/*
 * Answers resource calls from memory, so the engine can be driven without real devices. A resource
 * name leads through fakeClassMap to a class path, and registerFakeClasses ties that path to a C++
 * class whose method table lists what can be called by name. Read and request handlers fill
 * attributes and return null, return a pair of code and message, or throw. The port class takes
 * its data from FakeHost, whose tables share one mutex, while clientSeen is a plain global without
 * a lock.
 */
#pragma once
// Fake resource classes that keep the contracts later subsystems follow: a
// list model of network ports, a single object model, configuration models
// with PATCH, service models with START/STOP, a class that raises, and the
// agent's own control models.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/thread/ClientWatch.h"
#include "tests/support/RecordingSink.h"

// The client socket (clientwatch) the last call of OS, OAMConfig or
// PlatformProc was made for: -1 when it is carried through whatever its
// client does.
inline int clientSeen = -2;

// The "host" the fakes read: port id -> attributes.
struct FakeHost {
    // A function-local static is built on first use and is one object for the whole test program,
    // though several test sources include this header.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Hands out a live reference and takes no lock itself, so the caller must hold mutex() for as
    // long as it uses the table.
    static Json& ports() {
        static Json p = Json::object();
        return p;
    }
    static Json& dynamic() {
        static Json d = Json::object();
        return d;
    }
    // Counts FakeNic objects built since the last reset. Nic, NicVlan and Sff map to that class,
    // so they add to the same number.
    static int& constructed() {
        static int n = 0;
        return n;
    }
    // Takes the lock itself, and std::mutex is not recursive, so it must not be called with
    // mutex() already held.
    static void reset() {
        std::lock_guard<std::mutex> g(mutex());
        ports() = Json::object();
        dynamic() = Json::object();
        constructed() = 0;
    }
};

inline Json notExist() { return Json::array({404, "The resource does not exist."}); }

class FakeNic : public BaseLibClass {
public:
    // Bare: the expectations name only the fake's own attributes, not the
    // common identity fields of the resource base class.
    FakeNic() : BaseLibClass(Bare{}) {
        // Building a FakeNic takes the host lock, so code that already holds it must not create
        // one on the same thread.
        std::lock_guard<std::mutex> g(FakeHost::mutex());
        FakeHost::constructed()++;
        setAttr("Name", Json());
        setAttr("LinkStatus", Json());
        setAttr("Speed", Json());
    }
    const MethodTable& methods() const override {
        // Built once and shared by the instances, since member pointers are not tied to an object.
        // getDynamicInfo reads item(0) without a size check, which is why its entry says 1, 1;
        // getAllInfo has its own branch for no arguments and says 0, 1.
        static const MethodTable t = MethodTable()
                                         .read("getAllInfo", &FakeNic::getAllInfo, 0, 1)
                                         .read("getDynamicInfo", &FakeNic::getDynamicInfo, 1, 1)
                                         .request("postRequest", &FakeNic::postRequest, 0, 1)
                                         .request("deleteRequest", &FakeNic::deleteRequest, 1, 1)
                                         .call("countArgs", &FakeNic::countArgs, 0, 4)
                                         .call("getBdfKeys", &FakeNic::getBdfKeys, 0, 0);
        return t;
    }
    // Without an argument it lists the port ids, with one it loads that port. For ports {"p1":
    // {"Speed": 10}} the list is ["p1"], a call for p1 sets Speed to 10, and a call for p2 gives
    // the 404 pair.
    Json getAllInfo(const CallArgs& a) {
        std::lock_guard<std::mutex> g(FakeHost::mutex());
        if (a.size() == 0) {
            Json ids = Json::array();
            for (auto& [id, v] : FakeHost::ports().items()) ids.push_back(id);
            setItems(ids);
            return nullptr;
        }
        std::string id = a.item(0).get<std::string>();
        // The test must come before the indexing below: operator[] on a missing key would insert a
        // null entry, and the port would then show up in later lists.
        if (!FakeHost::ports().contains(id)) return notExist();
        // Sets just the keys the host entry has; an attribute missing there is not touched by this
        // loop.
        for (auto& [k, v] : FakeHost::ports()[id].items()) setAttr(k, v);
        return nullptr;
    }
    // Looks in the dynamic table alone, so a port that is listed in ports() but has no dynamic
    // entry still gets the 404 pair.
    Json getDynamicInfo(const CallArgs& a) {
        std::lock_guard<std::mutex> g(FakeHost::mutex());
        std::string id = a.item(0).get<std::string>();
        if (!FakeHost::dynamic().contains(id)) return notExist();
        for (auto& [k, v] : FakeHost::dynamic()[id].items()) setAttr(k, v);
        return nullptr;
    }
    Json postRequest(const CallArgs& a) {
        // Null has to be caught first: contains() is merely false on null, but value() further
        // down would throw.
        if (a.data.is_null()) return Json::array({400, "The request data cannot be empty."});
        // The presence of the key decides, not its value, so {"Fail": false} fails too. Nothing
        // has been set on the object at this point.
        if (a.data.contains("Fail")) return Json::array({500, "Failed to create a task. Cause: busy"});
        setAttr("User", a.data.value("User", ""));
        setAttr("Password", a.data.value("Password", ""));
        setAttr("TaskId", "8002");
        // A post without a port leaves an explicit null here, not a missing attribute.
        setAttr("Port", a.size() ? a.item(0) : Json());
        return nullptr;
    }
    Json deleteRequest(const CallArgs& a) { return Json::array({0, "dropped"}); }
    Json countArgs(const CallArgs& a) { return Json::array({static_cast<int>(a.size()), a.items}); }
    Json getBdfKeys(const CallArgs&) { return Json::array({bdfKeys(), cyclesTimes()}); }
    // Public, but not in the method table: never reachable by name.
    Json secretMethod(const CallArgs&) { return "secret"; }
};

class FakeOS : public BaseLibClass {
public:
    FakeOS() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakeOS::getAllInfo, 0, 0);
        return t;
    }
    Json getAllInfo(const CallArgs&) {
        // DiskEvent, DrivesSilkScreen and NoKeys map to this class as well, so a read of those
        // also overwrites clientSeen.
        clientSeen = clientwatch::current();
        setAttr("HostName", "host1");
        setAttr("Vendor", "Linux");
        setAttr("FaultDetailStatus", Json(0));
        return nullptr;
    }
};

class FakeStatistics : public BaseLibClass {
public:
    FakeStatistics() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakeStatistics::getAllInfo, 1, 2);
        return t;
    }
    Json getAllInfo(const CallArgs& a) {
        setAttr("_local_counter", Json(5));
        setAttr("RxPackets", 10);
        return nullptr;
    }
    // Puts the dictionary together by hand, so _local_counter stays inside the object. After a
    // read the result is {"Name": "eth0", "RxPackets": 10}.
    std::optional<Json> getObjDict() const override { return Json{{"Name", "eth0"}, {"RxPackets", attrOr("RxPackets")}}; }
};

class FakeService : public BaseLibClass {
public:
    FakeService() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .request("startRequest", &FakeService::startRequest, 0, 4)
                                         .read("getAllInfo", &FakeService::getAllInfo, 0, 0);
        return t;
    }
    // Returns a code and message although it also sets attributes, unlike the port's postRequest,
    // which returns null on success. The request data is kept as it came, null included.
    Json startRequest(const CallArgs& a) {
        setAttr("Started", true);
        setAttr("Data", a.data);
        return Json::array({200, "Initialize disk library successfully."});
    }
    // Throws on each call, so a read of StorageControllers shows how the engine deals with an
    // exception from a collector.
    Json getAllInfo(const CallArgs&) { throw std::runtime_error("device vanished"); }
};

class FakeOAMConfig : public BaseLibClass {
public:
    FakeOAMConfig() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().request("patchRequest", &FakeOAMConfig::patchRequest, 0, 1);
        return t;
    }
    Json patchRequest(const CallArgs& a) {
        // Recorded before the data is checked, so a refused request leaves its client here too.
        clientSeen = clientwatch::current();
        // Tests for the key alone: {"Enable": false} gets 200, while {} or null data gets 400.
        if (!a.data.contains("Enable")) return Json::array({400, "OAM config check failed."});
        return Json::array({200, "OK, configuration not changed."});
    }
};

class FakePlatformProc : public BaseLibClass {
public:
    FakePlatformProc() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakePlatformProc::getAllInfo, 0, 4);
        return t;
    }
    Json getAllInfo(const CallArgs& a) {
        clientSeen = clientwatch::current();
        // Echoes the arguments, so a test can see what arrived: for "a" and "b" the items are
        // ["a", "b"] and Command is "a".
        setItems(Json::array({a.item(0), a.item(1)}));
        setAttr("Command", a.item(0));
        return nullptr;
    }
};

class FakeUpgrade : public BaseLibClass {
public:
    FakeUpgrade() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().call("isUpgAllowStop", &FakeUpgrade::isUpgAllowStop, 0, 0);
        return t;
    }
    // A bare boolean, not a code and message pair, which is why it is entered with call() and not
    // with read().
    Json isUpgAllowStop(const CallArgs&) { return true; }
};

class FakeDrives : public BaseLibClass {
public:
    FakeDrives() : BaseLibClass(Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &FakeDrives::getAllInfo, 0, 1);
        return t;
    }
    // Accepts whatever id it is given and has no 404 case; without an id it lists one fixed drive.
    Json getAllInfo(const CallArgs& a) {
        if (a.size() == 0) setItems(Json::array({"PCH_0000:00:17.0_ata1"}));
        else setAttr("Protocol", "SATA");
        return nullptr;
    }
};

class FailingCtor : public BaseLibClass {
public:
    FailingCtor() { throw std::runtime_error("cannot construct"); }
};

// Parsed anew on each call, so a test can add entries to its own copy. The odd entries are
// deliberate cases: Missing names a class that registerFakeClasses does not add, Broken a
// constructor that throws, NoKeys has no "keys" field, and the two timer entries are strings
// instead of objects.
inline Json fakeClassMap() {
    return Json::parse(R"({
        "Nic": {"class": "tests.fake.FakeNic", "keys": "0x0200"},
        "NicVlan": {"class": "tests.fake.FakeNic", "keys": "0x0200"},
        "Sff": {"class": "tests.fake.FakeNic", "keys": "0x0200"},
        "OS": {"class": "tests.fake.FakeOS", "keys": ""},
        "Statistics": {"class": "tests.fake.FakeStatistics", "keys": ""},
        "StorageControllers": {"class": "tests.fake.FakeService", "keys": ""},
        "DiskEvent": {"class": "tests.fake.FakeOS", "keys": ""},
        "DrivesSilkScreen": {"class": "tests.fake.FakeOS", "keys": ""},
        "OAMConfig": {"class": "tests.fake.FakeOAMConfig", "keys": ""},
        "PlatformProc": {"class": "tests.fake.FakePlatformProc", "keys": ""},
        "Upgrade": {"class": "tests.fake.FakeUpgrade", "keys": ""},
        "Drives": {"class": "tests.fake.FakeDrives", "keys": ""},
        "OlvuToken": {"class": "lib.Linux.Olvu.OlvuToken.OlvuToken", "keys": ""},
        "Missing": {"class": "lib.Linux.nowhere.Nowhere", "keys": ""},
        "Broken": {"class": "tests.fake.FailingCtor", "keys": ""},
        "NoKeys": {"class": "tests.fake.FakeOS"},
        "BeforeTimer": "StorageControllers",
        "AfterTimer": ""
    })");
}

// The strings must match the "class" values in fakeClassMap letter for letter; a name whose path
// differs would end up like Missing.
inline void registerFakeClasses(ClassRegistry& r) {
    r.add<FakeNic>("tests.fake.FakeNic");
    r.add<FakeOS>("tests.fake.FakeOS");
    r.add<FakeStatistics>("tests.fake.FakeStatistics");
    r.add<FakeService>("tests.fake.FakeService");
    r.add<FakeOAMConfig>("tests.fake.FakeOAMConfig");
    r.add<FakePlatformProc>("tests.fake.FakePlatformProc");
    r.add<FakeUpgrade>("tests.fake.FakeUpgrade");
    r.add<FakeDrives>("tests.fake.FakeDrives");
    r.add<FailingCtor>("tests.fake.FailingCtor");
}

// Fills the four levels, with null for those not given: items("md0") is "md0", null, null, null.
inline ItemLevels items(Json a = nullptr, Json b = nullptr, Json c = nullptr, Json d = nullptr) {
    ItemLevels l;
    l[0] = a;
    l[1] = b;
    l[2] = c;
    l[3] = d;
    return l;
}

// The answer in the form the engine returns it, for comparing whole: res(404, "x") is {"status":
// 404, "message": "x"}.
inline Json res(int status, Json message) { return Json{{"status", status}, {"message", message}}; }
