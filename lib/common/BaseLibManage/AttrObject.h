#pragma once
// A resource object: an ordered table of named attributes. Each attribute
// holds either a plain value or another resource object (rendered in place by
// CommonMethods::getJsonInfo). Names beginning "_local_" or "__local__", and
// the name "items", are internal: they never appear in JSON output and are
// never bound from request data.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/common/text/Json.h"

// A request field that a class lets callers bind. An empty `types` list
// accepts a value of any type; otherwise the value's type must be one of them
// (integer kinds are one type; a float field also takes an integer).
struct FieldSpec {
    std::string name;
    std::vector<Json::value_t> types;
};

class AttrObject {
public:
    AttrObject() = default;
    AttrObject(const AttrObject&) = default;
    AttrObject& operator=(const AttrObject&) = default;
    AttrObject(AttrObject&&) = default;
    AttrObject& operator=(AttrObject&&) = default;
    virtual ~AttrObject();

    // Sets a plain value. A name keeps the place where it was first set.
    void setAttr(const std::string& name, Json value);
    // Sets a nested resource object (a null pointer stores a null value).
    // A template, so that setAttr(name, 0) and setAttr(name, nullptr) stay
    // plain values.
    template <class T, class = std::enable_if_t<std::is_base_of_v<AttrObject, T>>>
    void setAttr(const std::string& name, std::shared_ptr<T> nested) {
        setNested(name, std::static_pointer_cast<AttrObject>(std::move(nested)));
    }
    void setNested(const std::string& name, std::shared_ptr<AttrObject> nested);

    bool hasAttr(const std::string& name) const;
    // The plain value, or nullptr when the attribute is absent or nested.
    const Json* getAttr(const std::string& name) const;
    // The plain value, or `dflt` when absent or nested.
    Json attrOr(const std::string& name, Json dflt = nullptr) const;
    // The nested object, or nullptr when absent or plain.
    std::shared_ptr<AttrObject> getNested(const std::string& name) const;
    void delAttr(const std::string& name);
    // Names in first-set order.
    std::vector<std::string> attrNames() const;
    size_t attrCount() const { return slots_.size(); }

    // "_local_"/"__local__" prefix, or "items".
    static bool isInternalName(std::string_view name);

    // Request fields the class binds. nullopt: every non-internal plain
    // attribute the object holds, the value's type matching the held value's
    // type (integer and float interchangeable; a held null accepts any type).
    virtual std::optional<std::vector<FieldSpec>> bindableFields() const { return std::nullopt; }
    // An object with a rendering of its own returns it here; getJsonInfo then
    // returns it unchanged instead of walking the attributes.
    virtual std::optional<Json> getObjDict() const { return std::nullopt; }

private:
    struct Slot {
        std::string name;
        Json value;
        std::shared_ptr<AttrObject> nested;
    };
    Slot* find(const std::string& name);
    const Slot* find(const std::string& name) const;
    Slot& slotFor(const std::string& name);

    std::vector<Slot> slots_;
    std::unordered_map<std::string, size_t> index_;
};
