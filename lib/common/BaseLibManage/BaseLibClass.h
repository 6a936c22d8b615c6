#pragma once
// Base of every resource class that the resource engine creates by model name.
//
// Engine part (this file's first section): the method table through which the
// engine calls a class by method name, the hidden per-call settings, and the
// item levels. Only methods listed in a class's table can be reached by name.
//
// Common part (second section): the common identity fields and shared helpers
// of resource objects (PCI identity, paced reads, lookup tables, ...).
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/AttrObject.h"
#include "lib/common/text/Json.h"

// ---------------------------------------------------------------------------
// Engine part
// ---------------------------------------------------------------------------

// The four item levels of a request or timer read; null stands for an absent
// level.
using ItemLevels = std::array<Json, 4>;

// The item levels that are passed to a method: item1 up to, but not
// including, the first absent one.
std::vector<Json> leadingItems(const ItemLevels& items);

// What a method called by name receives.
struct CallArgs {
    // Request methods: the request body (a parsed JSON object, or null).
    // Reads and other named methods: null.
    Json data;
    // The leading item levels, item1 first (0 to 4 of them).
    std::vector<Json> items;

    size_t size() const { return items.size(); }
    // The i-th argument (0-based), null when not given.
    const Json& item(size_t i) const;
};

class BaseLibClass;

// How a method is reached.
enum class MethodKind {
    Read,     // "get" + function key + "Info": items only
    Request,  // postRequest, patchRequest, deleteRequest, startRequest,
              // stopRequest: request body, then items
    Call,     // any other method reached by name: items only
};

// One entry of a class's method table. A method returns:
//  - null for "no value" (success for reads and requests),
//  - a two-element list [code, message] as its result pair,
//  - for named calls any value, passed back to the caller unchanged.
struct MethodSpec {
    std::string name;
    MethodKind kind = MethodKind::Call;
    int minArgs = 0;  // item arguments; the request body is not counted
    int maxArgs = 4;
    std::function<Json(BaseLibClass&, const CallArgs&)> fn;
};

// The callable methods of a class, by name. Build it once per class (a
// function-local static in the class's methods() override), starting from
// the table of the class it derives from when that one has methods to keep.
class MethodTable {
public:
    MethodTable() = default;
    static MethodTable inherit(const MethodTable& base) { return base; }

    // Adds (or replaces) a method. C is the class that defines `fn`.
    template <class C>
    MethodTable& add(const std::string& name, Json (C::*fn)(const CallArgs&), MethodKind kind,
                     int minArgs = 0, int maxArgs = 4) {
        MethodSpec spec;
        spec.name = name;
        spec.kind = kind;
        spec.minArgs = minArgs;
        spec.maxArgs = maxArgs;
        spec.fn = [fn, name](BaseLibClass& obj, const CallArgs& args) -> Json {
            C* self = dynamic_cast<C*>(&obj);
            if (!self) throw std::logic_error(name + " called on an object of another class");
            return (self->*fn)(args);
        };
        methods_[name] = std::move(spec);
        return *this;
    }
    // Shorthands for the three kinds.
    template <class C>
    MethodTable& read(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                      int maxArgs = 4) {
        return add(name, fn, MethodKind::Read, minArgs, maxArgs);
    }
    template <class C>
    MethodTable& request(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                         int maxArgs = 4) {
        return add(name, fn, MethodKind::Request, minArgs, maxArgs);
    }
    template <class C>
    MethodTable& call(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                      int maxArgs = 4) {
        return add(name, fn, MethodKind::Call, minArgs, maxArgs);
    }
    MethodTable& remove(const std::string& name) {
        methods_.erase(name);
        return *this;
    }

    const MethodSpec* find(const std::string& name) const {
        auto it = methods_.find(name);
        return it == methods_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const;

private:
    std::map<std::string, MethodSpec> methods_;
};

class BaseLibClass : public AttrObject {
public:
    // Names of the hidden per-call settings the engine sets before each call.
    static constexpr const char* BDF_KEYS_ATTR = "_local__bdfKeys";
    static constexpr const char* CYCLES_ATTR = "_local__CyclesTimes";

    // A resource object with the common fields of the resource base class.
    BaseLibClass();
    // Service and control classes that stand alone (no common identity
    // fields; their JSON holds only their own attributes).
    struct Bare {};
    explicit BaseLibClass(Bare);
    ~BaseLibClass() override = default;

    // The methods the engine may call by name. The base table is empty.
    virtual const MethodTable& methods() const;

    // Settings the engine gives the object before every call: the model's
    // PCI class-code keys and the calling timer's pass count (0 outside a
    // timer).
    void setEngineContext(const std::string& bdfKeys, int cyclesTimes);
    std::string bdfKeys() const;
    int cyclesTimes() const;

    // The member list of a list read (attribute "items").
    Json items() const;
    void setItems(const Json& ids);

    // Calls a method of the table with its arity checked. Throws
    // std::out_of_range when the table has no such method and
    // std::invalid_argument when the number of items does not fit.
    Json callMethod(const std::string& name, const CallArgs& args);
    bool hasMethod(const std::string& name) const { return methods().find(name) != nullptr; }

    // ------------------------------------------------------------------
    // Common part: common fields and helpers of resource objects.
    // ------------------------------------------------------------------
protected:
    // Sets the common identity fields (all but the hidden ones and items).
    // reInit keeps SerialNumber, PartNumber and PCIeTypeAndLanes.
    virtual void initCommonFields(bool reInit);
};

// Factory of a resource class, by its class path text from ClassMap.ini.
using ResourceFactory = std::function<std::shared_ptr<BaseLibClass>()>;

// The table from class path text (the "class" of a ClassMap.ini entry, such
// as "lib.Linux.nic.Nic.Nic") to the factory of that class. Filled by
// explicit registration calls per domain, made from each program's main (and
// from test fixtures); nothing registers itself.
class ClassRegistry {
public:
    void add(const std::string& classPath, ResourceFactory factory);
    template <class C>
    void add(const std::string& classPath) {
        add(classPath, [] { return std::static_pointer_cast<BaseLibClass>(std::make_shared<C>()); });
    }
    // The factory for a class path, or an empty function.
    ResourceFactory find(const std::string& classPath) const;
    bool contains(const std::string& classPath) const;
    std::vector<std::string> classPaths() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ResourceFactory> factories_;
};
