#include "bin/TestModels.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"

namespace {

// A missing file, malformed JSON or a top-level value that is not an object all yield an empty
// object, so the caller can iterate and look up ids without checking for failure.
Json loadNicWorld() {
    try {
        std::ifstream in(CommonMethods::joinRoot("config/TestNic.json"));
        if (!in) return Json::object();
        std::stringstream ss;
        ss << in.rdbuf();
        // With exceptions turned off, a syntax error gives a discarded value, which then fails
        // is_object().
        Json v = Json::parse(ss.str(), nullptr, false);
        return v.is_object() ? v : Json::object();
    } catch (...) {
        return Json::object();
    }
}

class FakeNic : public BaseLibClass {
public:
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .read("getAllInfo", &FakeNic::getAllInfo, 0, 1)
                                         .read("getDynamicInfo", &FakeNic::getAllInfo, 0, 1);
        return t;
    }
    Json getAllInfo(const CallArgs& args) {
        Json world = loadNicWorld();
        if (args.size() == 0) {
            Json ids = Json::array();
            for (auto& [id, v] : world.items()) ids.push_back(id);
            setItems(ids);
            return nullptr;
        }
        const Json& first = args.item(0);
        // The lookup uses a fresh copy of the file, so an id listed earlier may be gone by now.
        if (!first.is_string() || !world.contains(first.get<std::string>())) return resourceNotExist();
        std::string id = first.get<std::string>();
        setAttr("Id", id);
        const Json& props = world[id];
        if (props.is_object()) {
            for (auto& [k, v] : props.items()) setAttr(k, v);
        }
        // A port behind a root port, as the real model reads one: its name,
        // slot and silkscreen label are asked of the BMC on every read until
        // it has answered.
        if (props.is_object() && props.contains("RootBDF")) setDeviceNameAndSlot();
        return nullptr;
    }
};

class FakeRegister : public BaseLibClass {
public:
    FakeRegister() : BaseLibClass(BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable()
                                         .read("getAllInfo", &FakeRegister::getAllInfo, 0, 0)
                                         .call("isVethMode", &FakeRegister::isVethMode, 0, 4);
        return t;
    }
    Json getAllInfo(const CallArgs&) { return nullptr; }
    Json isVethMode(const CallArgs&) { return false; }
};

}  // namespace

bool testModelsWanted() {
    const char* v = std::getenv("OLVU_TEST_MODELS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

void registerTestModels(ClassRegistry& registry) {
    if (!testModelsWanted()) return;
    registry.add<FakeNic>("test.FakeNic.FakeNic");
    registry.add<FakeRegister>("test.FakeRegister.FakeRegister");
}
