/*
 * Gives the engine objects by class path and runs their methods by name. A ClassRegistry returns
 * the factory for a path; on the object made, setEngineContext stores the class-code keys and pass
 * count, then callMethod looks the name up in the table from the virtual methods(), checks the
 * argument count and runs the stored function. The settings and the item list live in the object's
 * attribute table under internal names, so they travel with it but stay out of its JSON.
 */
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include "lib/common/text/StrUtil.h"

// ---------------------------------------------------------------------------
// Engine part
// ---------------------------------------------------------------------------

std::vector<Json> leadingItems(const ItemLevels& items) {
    std::vector<Json> out;
    for (const Json& item : items) {
        // Levels after a gap are dropped: [5, null, 7, null] gives [5], since arguments are
        // matched by position.
        if (item.is_null()) break;
        out.push_back(item);
    }
    return out;
}

const Json& CallArgs::item(size_t i) const {
    // A static null, so that the returned reference stays valid after the call.
    static const Json none;
    return i < items.size() ? items[i] : none;
}

std::vector<std::string> MethodTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, spec] : methods_) out.push_back(name);
    return out;
}

BaseLibClass::BaseLibClass() {
    setAttr("items", Json::array());
    setAttr(BDF_KEYS_ATTR, "");
    setAttr(CYCLES_ATTR, Json(0));
    // During construction a virtual call reaches this class's version, not an override further
    // down; a derived class has to set its own fields in its own constructor.
    initCommonFields(false);
}

BaseLibClass::BaseLibClass(Bare) {
    setAttr("items", Json::array());
    setAttr(BDF_KEYS_ATTR, "");
    setAttr(CYCLES_ATTR, Json(0));
}

const MethodTable& BaseLibClass::methods() const {
    static const MethodTable empty;
    return empty;
}

void BaseLibClass::setEngineContext(const std::string& keys, int cycles) {
    setAttr(BDF_KEYS_ATTR, keys);
    setAttr(CYCLES_ATTR, cycles);
}

std::string BaseLibClass::bdfKeys() const {
    Json v = attrOr(BDF_KEYS_ATTR, "");
    return v.is_string() ? v.get<std::string>() : std::string();
}

int BaseLibClass::cyclesTimes() const {
    Json v = attrOr(CYCLES_ATTR, 0);
    return v.is_number_integer() ? v.get<int>() : 0;
}

Json BaseLibClass::items() const { return attrOr("items", Json::array()); }

void BaseLibClass::setItems(const Json& ids) { setAttr("items", ids); }

Json BaseLibClass::callMethod(const std::string& name, const CallArgs& args) {
    // The virtual methods() picks the table of the object's actual class, so a derived table
    // decides what can be reached.
    const MethodSpec* spec = methods().find(name);
    if (!spec || !spec->fn) throw std::out_of_range("'" + name + "' is not a method of this class");
    int given = static_cast<int>(args.items.size());
    if (given < spec->minArgs || given > spec->maxArgs) {
        std::string expected = spec->minArgs == spec->maxArgs
                                   ? std::to_string(spec->minArgs)
                                   : "from " + std::to_string(spec->minArgs) + " to " +
                                         std::to_string(spec->maxArgs);
        throw std::invalid_argument(name + "() takes " + expected + " item arguments but " +
                                    std::to_string(given) + " were given");
    }
    return spec->fn(*this, args);
}

// ---------------------------------------------------------------------------
// Common part
// ---------------------------------------------------------------------------

void BaseLibClass::initCommonFields(bool reInit) {}

// ---------------------------------------------------------------------------
// Class registry
// ---------------------------------------------------------------------------

void ClassRegistry::add(const std::string& classPath, ResourceFactory factory) {
    std::lock_guard<std::mutex> g(mutex_);
    factories_[classPath] = std::move(factory);
}

ResourceFactory ClassRegistry::find(const std::string& classPath) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = factories_.find(classPath);
    // Returns a copy, so the caller runs the factory after the lock is released.
    return it == factories_.end() ? ResourceFactory() : it->second;
}

bool ClassRegistry::contains(const std::string& classPath) const {
    std::lock_guard<std::mutex> g(mutex_);
    return factories_.count(classPath) != 0;
}

std::vector<std::string> ClassRegistry::classPaths() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, f] : factories_) out.push_back(path);
    return out;
}
