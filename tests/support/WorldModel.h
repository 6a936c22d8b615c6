#pragma once
// A test model over a host that the test changes while the timers read it:
// its "All" read lists the world's ids, and reads one id's value.

#include <mutex>

#include "lib/common/BaseLibManage/BaseLibClass.h"

// The world: item id -> value, read and replaced whole under its lock.
struct TestWorld {
    std::mutex m;
    Json values = Json::object();
    Json get() {
        std::lock_guard<std::mutex> g(m);
        return values;
    }
    void set(Json v) {
        std::lock_guard<std::mutex> g(m);
        values = std::move(v);
    }
};

// The one world of a test program.
inline TestWorld& testWorld() {
    static TestWorld w;
    return w;
}

class WorldModel : public BaseLibClass {
public:
    const MethodTable& methods() const override {
        static const MethodTable t = MethodTable().read("getAllInfo", &WorldModel::getAllInfo, 0, 1);
        return t;
    }
    Json getAllInfo(const CallArgs& args) {
        Json world = testWorld().get();
        if (args.size() == 0) {
            Json ids = Json::array();
            for (auto& [id, v] : world.items()) ids.push_back(id);
            setItems(ids);
            return nullptr;
        }
        std::string id = args.item(0).get<std::string>();
        if (!world.contains(id)) return resourceNotExist();
        setAttr("Id", id);
        setAttr("Value", world[id]);
        return nullptr;
    }
};
